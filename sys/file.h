// Open-file objects: `struct file`, the operation vector every file type
// fills (`struct fileops`), the open-file flags, and the stub operations
// for slots a type does not support.  The descriptor tables that hold
// files live elsewhere; this is what the object layers (vnodes, sockets,
// pipes ...) share with them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/kauth.h"
#include "sys/mutex.h"
#include "sys/uio.h"
#include "uvm/uvm_prot.h"

struct file;
struct uio;
struct stat;
struct knote;
struct uvm_object;

struct fileops {
    int (*fo_read)(struct file* fp, off_t* offset, struct uio* uio, kauth_cred_t cred, int flags);
    int (*fo_write)(struct file* fp, off_t* offset, struct uio* uio, kauth_cred_t cred, int flags);
    int (*fo_ioctl)(struct file* fp, unsigned long com, void* data);
    int (*fo_fcntl)(struct file* fp, unsigned int com, void* data);
    int (*fo_poll)(struct file* fp, int events);
    int (*fo_stat)(struct file* fp, struct stat* sp);
    int (*fo_close)(struct file* fp);  // on the last reference only
    int (*fo_kqfilter)(struct file* fp, struct knote* kn);
    void (*fo_restart)(struct file* fp);
    // Vnode files only; NULL elsewhere (mmap then fails with ENODEV).
    int (*fo_mmap)(struct file* fp, off_t* offp, size_t size, vm_prot_t prot, int* flagsp, int* advicep,
                   struct uvm_object** uobjp, vm_prot_t* maxprotp);
};

// fo_read/fo_write flags: advance *offset by what was transferred; the
// iovec array is already in kernel memory.
#define FILEIO_ADVANCE_OFFSET 0x1
#define FILEIO_KERNEL_IOV 0x100

// The kern.file listing copies the object out whole, so on the board its
// layout is a user-visible format (64 bytes).  f_mutex guards f_refs and
// the f_openflags bits other threads test.
struct file {
    off_t f_position;
    kauth_cred_t f_credential;  // the opener's; one reference held
    const struct fileops* f_fileops;
    void* f_object;  // vnode, socket, pipe ... by f_filetype
    struct {
        struct file* le_next;
        struct file** le_prev;
    } f_all_link;  // on filehead
    kmutex_t f_mutex;
    uint32_t f_openflags;  // F* below
    uint32_t f_sysctl_mark;
    uint32_t f_filetype;     // FTYPE_*
    uint32_t f_access_hint;  // posix_fadvise advice
    uint32_t f_refs;
    uint32_t f_inflight;
    uint32_t f_gc_count;
    struct file* f_gc_link;
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct file) == 64, "file object");
static_assert(offsetof(struct file, f_credential) == 8 && offsetof(struct file, f_fileops) == 12);
static_assert(offsetof(struct file, f_object) == 16 && offsetof(struct file, f_all_link) == 20);
static_assert(offsetof(struct file, f_mutex) == 28 && offsetof(struct file, f_openflags) == 32);
static_assert(offsetof(struct file, f_sysctl_mark) == 36 && offsetof(struct file, f_filetype) == 40);
static_assert(offsetof(struct file, f_access_hint) == 44 && offsetof(struct file, f_refs) == 48);
static_assert(offsetof(struct file, f_inflight) == 52 && offsetof(struct file, f_gc_count) == 56);
static_assert(offsetof(struct file, f_gc_link) == 60);
#endif

// The names the object layers use.
#define f_offset f_position
#define f_cred f_credential
#define f_ops f_fileops
#define f_data f_object
#define f_flag f_openflags
#define f_type f_filetype
#define f_advice f_access_hint
#define f_count f_refs
#define f_vnode f_object

// f_filetype.
#define FTYPE_VNODE 1
#define FTYPE_SOCKET 2
#define FTYPE_PIPE 3
#define FTYPE_KQUEUE 4
#define FTYPE_DEVICE 5
#define FTYPE_MQUEUE 7
#define FTYPE_SEM 8
#define DTYPE_VNODE FTYPE_VNODE

// f_openflags (the open mode's file flags).
#define FREAD 0x00000001
#define FWRITE 0x00000002
#define FNONBLOCK 0x00000004
#define FAPPEND 0x00000008
#define FASYNC 0x00000040
#define FFSYNC 0x00000080
#define FILE_FLOCKED 0x00004000
#define FDSYNC 0x00010000
#define FRSYNC 0x00020000
#define FALTIO 0x00040000
#define FDIRECT 0x00080000
#define FILE_GC_SCAN 0x00100000
#define FILE_NOSIGPIPE 0x01000000
#define FMASK 0x010f00cf  // what an opener may pass
#define FNDELAY FNONBLOCK

// Open-mode bits that act only at open time (vn_open).
#define O_NOFOLLOW 0x00000100
#define O_CREAT 0x00000200
#define O_TRUNC 0x00000400
#define O_EXCL 0x00000800
#define O_DIRECTORY 0x00200000

// fcntl command the stubs and generic code accept.
#define F_SETFL 4

// File ioctls that vn_ioctl answers for regular files and directories.
#define FIOASYNC 0x8004667dUL
#define FIONBIO 0x8004667eUL
#define FIONREAD 0x4004667fUL
#define FIONSPACE 0x40046678UL
#define FIONWRITE 0x40046679UL
#define FIOGETBMAP 0xc008667aUL
#define OFIOGETBMAP 0xc004667aUL
#define TIOCSCTTY 0x20007461UL

// Owner commands that name a terminal process group (the owner is then the
// negated group id).
#define FOWN_TIOCSPGRP 0x80047476UL
#define FOWN_TIOCGPGRP 0x40047477UL

struct pool_cache;

extern "C" {
// Every constructed file object (idle cached ones included) is on
// filehead and counted in nfiles; filelist_lock guards both.  maxfiles
// bounds nfiles (kern.maxfiles).
struct filelist {
    struct file* lh_first;
};
extern struct filelist filehead;
extern unsigned int nfiles;
extern int maxfiles;
extern kmutex_t filelist_lock;
extern struct pool_cache* file_cache;

// A zeroed file object with its lock initialised, outside the cache and
// the count (socket-layer placeholders), or NULL; fputdummy frees it.
struct file* fgetdummy(void);
void fputdummy(struct file* fp);

// The owner of I/O signals: > 0 a process id, < 0 minus a process group
// id, 0 nobody.  fsetown sets *owner from the int at data (0, EINVAL,
// ESRCH, or the session check's error); fgetown stores it at data.
// fownsignal sends signo to the owner (nothing for 0, or when it has
// gone); fdescdata lets the signal carry the descriptor number.
int fsetown(int* owner, unsigned long cmd, const void* data);
int fgetown(int owner, unsigned long cmd, void* data);
void fownsignal(int owner, int signo, int code, int band, void* fdescdata);

// The stubs a file type puts in the slots it does not support: EOPNOTSUPP;
// fcntl 0 for F_SETFL, else EOPNOTSUPP; poll nothing ready; restart does
// nothing.
int fbadop_read(struct file* fp, off_t* offset, struct uio* uio, kauth_cred_t cred, int flags);
int fbadop_write(struct file* fp, off_t* offset, struct uio* uio, kauth_cred_t cred, int flags);
int fbadop_ioctl(struct file* fp, unsigned long com, void* data);
int fbadop_stat(struct file* fp, struct stat* sp);
int fbadop_close(struct file* fp);
int fnullop_fcntl(struct file* fp, unsigned int com, void* data);
int fnullop_poll(struct file* fp, int events);
int fnullop_kqfilter(struct file* fp, struct knote* kn);
void fnullop_restart(struct file* fp);

// The vnode file operations (vfs/vfs_vnops.cpp).
extern const struct fileops vnops;
}
