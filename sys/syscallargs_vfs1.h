// The file-system calls on whole file systems, file handles, directories
// and masks, opening, status and seeking (vfs/vfs_syscalls_mount.cpp,
// vfs/vfs_fh.cpp, vfs/vfs_syscalls.cpp): their argument records, handlers
// and the kernel entry points other layers share with them.
//
// A record holds one register-wide slot per argument word, in order, as
// the system-call entry gathers them; a 64-bit value follows a padding
// word where the record would otherwise misalign it.  The records are
// packed to words so that a 64-bit slot followed by another argument
// (lseek's whence) adds no tail padding the entry would have to copy.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/kauth.h"
#include "sys/syscallarg.h"
#include "sys/uio.h"

struct lwp;
struct file;
struct mount;
struct vnode;
struct vfsops;
struct statvfs;
struct stat;
struct cwdinfo;
struct pathbuf;
struct namei_request;
struct iovec;
struct fhandle;
struct namei_simple_flags_type;
struct quotactl_user_args;

#pragma pack(push, 4)

// Mounts, sync, quotas and statistics.
struct sys___mount50_args {
    syscallarg(const char*) type;
    syscallarg(const char*) path;
    syscallarg(int) flags;
    syscallarg(void*) data;
    syscallarg(size_t) data_len;
};
struct sys_unmount_args {
    syscallarg(const char*) path;
    syscallarg(int) flags;
};
struct sys___quotactl_args {
    syscallarg(const char*) path;
    syscallarg(struct quotactl_user_args*) args;
};
struct sys_statvfs1_args {
    syscallarg(const char*) path;
    syscallarg(struct statvfs*) buf;
    syscallarg(int) flags;
};
struct sys_fstatvfs1_args {
    syscallarg(int) fd;
    syscallarg(struct statvfs*) buf;
    syscallarg(int) flags;
};
struct sys_getvfsstat_args {
    syscallarg(struct statvfs*) buf;
    syscallarg(size_t) bufsize;
    syscallarg(int) flags;
};

// File handles.
struct sys___getfh30_args {
    syscallarg(const char*) fname;
    syscallarg(void*) fhp;
    syscallarg(size_t*) fh_size;
};
struct sys___fhopen40_args {
    syscallarg(const void*) fhp;
    syscallarg(size_t) fh_size;
    syscallarg(int) flags;
};
struct sys___fhstatvfs140_args {
    syscallarg(const void*) fhp;
    syscallarg(size_t) fh_size;
    syscallarg(struct statvfs*) buf;
    syscallarg(int) flags;
};
struct sys___fhstat50_args {
    syscallarg(const void*) fhp;
    syscallarg(size_t) fh_size;
    syscallarg(struct stat*) sb;
};

// Directories and the mask.
struct sys_chdir_args {
    syscallarg(const char*) path;
};
struct sys_fchdir_args {
    syscallarg(int) fd;
};
struct sys_chroot_args {
    syscallarg(const char*) path;
};
struct sys_fchroot_args {
    syscallarg(int) fd;
};
struct sys_umask_args {
    syscallarg(uint32_t) newmask;
};

// Opening.
struct sys_open_args {
    syscallarg(const char*) path;
    syscallarg(int) flags;
    syscallarg(uint32_t) mode;
};
struct sys_openat_args {
    syscallarg(int) fd;
    syscallarg(const char*) path;
    syscallarg(int) oflags;
    syscallarg(uint32_t) mode;
};

// Status, access, path configuration, links.
struct sys___stat50_args {
    syscallarg(const char*) path;
    syscallarg(struct stat*) ub;
};
struct sys___lstat50_args {
    syscallarg(const char*) path;
    syscallarg(struct stat*) ub;
};
struct sys_fstatat_args {
    syscallarg(int) fd;
    syscallarg(const char*) path;
    syscallarg(struct stat*) buf;
    syscallarg(int) flag;
};
struct sys_access_args {
    syscallarg(const char*) path;
    syscallarg(int) flags;
};
struct sys_faccessat_args {
    syscallarg(int) fd;
    syscallarg(const char*) path;
    syscallarg(int) amode;
    syscallarg(int) flag;
};
struct sys_pathconf_args {
    syscallarg(const char*) path;
    syscallarg(int) name;
};
struct sys_readlink_args {
    syscallarg(const char*) path;
    syscallarg(char*) buf;
    syscallarg(size_t) count;
};
struct sys_readlinkat_args {
    syscallarg(int) fd;
    syscallarg(const char*) path;
    syscallarg(char*) buf;
    syscallarg(size_t) bufsize;
};

// Seek, positioned and vector I/O, sync, directories, space, revoke.
struct sys_lseek_args {
    syscallarg(int) fd;
    syscallarg(int) pad;
    syscallarg(off_t) offset;
    syscallarg(int) whence;
};
struct sys_pread_args {
    syscallarg(int) fd;
    syscallarg(void*) buf;
    syscallarg(size_t) nbyte;
    syscallarg(int) pad;
    syscallarg(off_t) offset;
};
struct sys_pwrite_args {
    syscallarg(int) fd;
    syscallarg(const void*) buf;
    syscallarg(size_t) nbyte;
    syscallarg(int) pad;
    syscallarg(off_t) offset;
};
struct sys_preadv_args {
    syscallarg(int) fd;
    syscallarg(const struct iovec*) iovp;
    syscallarg(int) iovcnt;
    syscallarg(int) pad;
    syscallarg(off_t) offset;
};
struct sys_pwritev_args {
    syscallarg(int) fd;
    syscallarg(const struct iovec*) iovp;
    syscallarg(int) iovcnt;
    syscallarg(int) pad;
    syscallarg(off_t) offset;
};
struct sys_fsync_args {
    syscallarg(int) fd;
};
struct sys_fdatasync_args {
    syscallarg(int) fd;
};
struct sys_fsync_range_args {
    syscallarg(int) fd;
    syscallarg(int) flags;
    syscallarg(off_t) start;
    syscallarg(off_t) length;
};
struct sys___getdents30_args {
    syscallarg(int) fd;
    syscallarg(char*) buf;
    syscallarg(size_t) count;
};
struct sys_posix_fallocate_args {
    syscallarg(int) fd;
    syscallarg(int) pad;
    syscallarg(off_t) pos;
    syscallarg(off_t) len;
};
struct sys_fdiscard_args {
    syscallarg(int) fd;
    syscallarg(int) pad;
    syscallarg(off_t) pos;
    syscallarg(off_t) len;
};
struct sys_revoke_args {
    syscallarg(const char*) path;
};

#pragma pack(pop)

// Handle sizes accepted from user space; the smallest handle.
#define FHANDLE_SIZE_MIN 28
#define FHANDLE_SIZE_MAX 1024
// A version-2 network handle: a smaller handle padded to this size.
#define FHANDLE_SIZE_COMPAT 32

// A file handle: the file system's id, then its file identifier (whose
// 4-byte header fid_len counts).  Little-endian, as user space sees it.
struct fid {
    uint16_t fid_len;
    uint16_t fid_reserved;
    char fid_data[16];  // at least; a handle may be longer
};
struct fhandle {
    uint32_t fh_fsid[2];
    struct fid fh_fid;
};
typedef struct fhandle fhandle_t;
static_assert(sizeof(struct fhandle) == FHANDLE_SIZE_MIN, "file handle");
static_assert(offsetof(struct fhandle, fh_fid) == 8, "file handle");

// __quotactl's argument record (24 bytes on the board): an operation and
// up to five operands, each a word (a pointer or a number).
struct quotactl_user_args {
    register_t qc_op;
    register_t qc_arg[5];
};
static_assert(sizeof(register_t) != 4 || sizeof(struct quotactl_user_args) == 24, "quota argument record");
// Quota records moved by __quotactl, in bytes.
#define QUOTA_STAT_SIZE 44
#define QUOTA_IDTYPESTAT_SIZE 32
#define QUOTA_OBJTYPESTAT_SIZE 36
#define QUOTA_KEY_SIZE 12
#define QUOTA_VAL_SIZE 40
#define QUOTA_CURSOR_SIZE 64
// The most entries one cursor get returns; how many live on the stack.
#define QUOTA_CURSORGET_MAX 128
#define QUOTA_CURSORGET_STACK 8

// statvfs flags (0 and 1 refresh, 2 and 3 use the cached record).
#ifndef ST_WAIT
#define ST_WAIT 1
#endif
#ifndef ST_NOWAIT
#define ST_NOWAIT 2
#endif

// lseek's whence.
#ifndef SEEK_SET
#define SEEK_SET 0
#endif
#ifndef SEEK_CUR
#define SEEK_CUR 1
#endif
#ifndef SEEK_END
#define SEEK_END 2
#endif

// The directory descriptor of the current directory; the *at flags.
#ifndef AT_FDCWD
#define AT_FDCWD (-100)
#endif
#ifndef AT_EACCESS
#define AT_EACCESS 0x100
#endif
#ifndef AT_SYMLINK_NOFOLLOW
#define AT_SYMLINK_NOFOLLOW 0x200
#endif

// fsync_range flags.
#ifndef FDATASYNC
#define FDATASYNC 0x10
#endif
#ifndef FFILESYNC
#define FFILESYNC 0x20
#endif
#ifndef FDISKSYNC
#define FDISKSYNC 0x40
#endif

// Open modes handled here (the rest are in sys/file.h).
#ifndef O_ACCMODE
#define O_ACCMODE 0x00000003
#endif
#ifndef O_SHLOCK
#define O_SHLOCK 0x00000010
#endif
#ifndef O_EXLOCK
#define O_EXLOCK 0x00000020
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0x00400000
#endif
#ifndef O_SEARCH
#define O_SEARCH 0x00800000
#endif

extern "C" {
// Mounts, sync and statistics.
[[nodiscard]] int do_sys_mount(struct lwp* l, struct vfsops* vfsops, const char* type, const char* path, int flags,
                               void* data, enum uio_seg data_seg, size_t data_len, register_t* retval);
// Writes back every mount that is not read-only; always 0.
int do_sys_sync(struct lwp* l);
// Fills sp for the calling process: refreshed for flags 0 and 1, else the
// cached record; mount points relative to a chroot.  Without root, a mount
// outside the process's root is EPERM.
[[nodiscard]] int dostatvfs(struct mount* mp, struct statvfs* sp, struct lwp* l, int flags, int root);
[[nodiscard]] int do_sys_pstatvfs(struct lwp* l, const char* path, int flags, struct statvfs* sp);
[[nodiscard]] int do_sys_fstatvfs(struct lwp* l, int fd, int flags, struct statvfs* sp);
[[nodiscard]] int do_sys_getvfsstat(struct lwp* l, void* sfsp, size_t bufsize, int flags,
                                    int (*copyfn)(const void*, void*, size_t), size_t entry_sz,
                                    register_t* retval);

int sys___mount50(struct lwp* l, const struct sys___mount50_args* uap, register_t* retval);
int sys_unmount(struct lwp* l, const struct sys_unmount_args* uap, register_t* retval);
int sys_sync(struct lwp* l, const void* uap, register_t* retval);
// Dispatches one quota request on path's file system (args copied in).
[[nodiscard]] int do_sys_quotactl(const char* path, const struct quotactl_user_args* args);
int sys___quotactl(struct lwp* l, const struct sys___quotactl_args* uap, register_t* retval);
int sys_statvfs1(struct lwp* l, const struct sys_statvfs1_args* uap, register_t* retval);
int sys_fstatvfs1(struct lwp* l, const struct sys_fstatvfs1_args* uap, register_t* retval);
int sys_getvfsstat(struct lwp* l, const struct sys_getvfsstat_args* uap, register_t* retval);

// File handles.
[[nodiscard]] int vfs_composefh(struct vnode* vp, fhandle_t* fhp, size_t* fh_size);
[[nodiscard]] int vfs_composefh_alloc(struct vnode* vp, fhandle_t** fhpp);
void vfs_composefh_free(fhandle_t* fhp);
// The vnode of a handle, referenced and locked.
[[nodiscard]] int vfs_fhtovp(fhandle_t* fhp, struct vnode** vpp);
[[nodiscard]] int vfs_copyinfh_alloc(const void* ufhp, size_t fhlen, fhandle_t** fhpp);
void vfs_copyinfh_free(fhandle_t* fhp);
// A handle's own size: max(28, fid_len + 8).
size_t fhandle_size(const fhandle_t* fhp);

// The handle calls' work, the handle in user space (fh_size bytes); each
// checks the file-handle right.  dofhopen's flags are open(2)'s.
[[nodiscard]] int dofhopen(struct lwp* l, const void* ufhp, size_t fh_size, int flags, register_t* retval);
[[nodiscard]] int do_fhstat(struct lwp* l, const void* ufhp, size_t fh_size, struct stat* sb);
[[nodiscard]] int do_fhstatvfs(struct lwp* l, const void* ufhp, size_t fh_size, struct statvfs* sb, int flags);

int sys___getfh30(struct lwp* l, const struct sys___getfh30_args* uap, register_t* retval);
int sys___fhopen40(struct lwp* l, const struct sys___fhopen40_args* uap, register_t* retval);
int sys___fhstatvfs140(struct lwp* l, const struct sys___fhstatvfs140_args* uap, register_t* retval);
int sys___fhstat50(struct lwp* l, const struct sys___fhstat50_args* uap, register_t* retval);

// Directories and the mask.  chdir_lookup: a searchable directory,
// referenced and unlocked.  change_root consumes one reference on vp.
[[nodiscard]] int chdir_lookup(const char* path, enum uio_seg seg, struct vnode** vpp, struct lwp* l);
void change_root(struct cwdinfo* cwdi, struct vnode* vp, struct lwp* l);
int sys_chdir(struct lwp* l, const struct sys_chdir_args* uap, register_t* retval);
int sys_fchdir(struct lwp* l, const struct sys_fchdir_args* uap, register_t* retval);
int sys_chroot(struct lwp* l, const struct sys_chroot_args* uap, register_t* retval);
int sys_fchroot(struct lwp* l, const struct sys_fchroot_args* uap, register_t* retval);
int sys_umask(struct lwp* l, const struct sys_umask_args* uap, register_t* retval);

// Opening and directory-relative lookup.
[[nodiscard]] int fd_nameiat(struct lwp* l, int fdat, struct namei_request* ndp);
[[nodiscard]] int fd_nameiat_simple_user(struct lwp* l, int fdat, const char* path, const struct namei_simple_flags_type* sflags,
                                         struct vnode** vpp);
// Fills fp for the locked vnode vp; on failure everything is released.
[[nodiscard]] int open_setfp(struct lwp* l, struct file* fp, struct vnode* vp, int indx, int flags);
[[nodiscard]] int do_open(struct lwp* l, struct vnode* dvp, struct pathbuf* pb, int open_flags, int open_mode,
                          int* fd);
[[nodiscard]] int do_sys_openat(struct lwp* l, int fdat, const char* path, int flags, int mode, int* fd);
// Opens a kernel-space path for the current thread.
[[nodiscard]] int fd_open(const char* path, int open_flags, int open_mode, int* fd);
int sys_open(struct lwp* l, const struct sys_open_args* uap, register_t* retval);
int sys_openat(struct lwp* l, const struct sys_openat_args* uap, register_t* retval);

// Status, access, path configuration, links.
[[nodiscard]] int do_sys_statat(struct lwp* l, int fdat, const char* userpath, unsigned int nd_flag,
                                struct stat* sb);
[[nodiscard]] int do_sys_stat(const char* userpath, unsigned int nd_flag, struct stat* sb);
[[nodiscard]] int do_sys_accessat(struct lwp* l, int fdat, const char* path, int mode, int flags);
int sys___stat50(struct lwp* l, const struct sys___stat50_args* uap, register_t* retval);
int sys___lstat50(struct lwp* l, const struct sys___lstat50_args* uap, register_t* retval);
int sys_fstatat(struct lwp* l, const struct sys_fstatat_args* uap, register_t* retval);
int sys_access(struct lwp* l, const struct sys_access_args* uap, register_t* retval);
int sys_faccessat(struct lwp* l, const struct sys_faccessat_args* uap, register_t* retval);
int sys_pathconf(struct lwp* l, const struct sys_pathconf_args* uap, register_t* retval);
int sys_readlink(struct lwp* l, const struct sys_readlink_args* uap, register_t* retval);
int sys_readlinkat(struct lwp* l, const struct sys_readlinkat_args* uap, register_t* retval);

// Seek, positioned and vector I/O, sync, directories, space, revoke.
[[nodiscard]] int dorevoke(struct vnode* vp, kauth_cred_t cred);
int sys_lseek(struct lwp* l, const struct sys_lseek_args* uap, register_t* retval);
int sys_pread(struct lwp* l, const struct sys_pread_args* uap, register_t* retval);
int sys_pwrite(struct lwp* l, const struct sys_pwrite_args* uap, register_t* retval);
int sys_preadv(struct lwp* l, const struct sys_preadv_args* uap, register_t* retval);
int sys_pwritev(struct lwp* l, const struct sys_pwritev_args* uap, register_t* retval);
int sys_fsync(struct lwp* l, const struct sys_fsync_args* uap, register_t* retval);
int sys_fdatasync(struct lwp* l, const struct sys_fdatasync_args* uap, register_t* retval);
int sys_fsync_range(struct lwp* l, const struct sys_fsync_range_args* uap, register_t* retval);
int sys___getdents30(struct lwp* l, const struct sys___getdents30_args* uap, register_t* retval);
int sys_posix_fallocate(struct lwp* l, const struct sys_posix_fallocate_args* uap, register_t* retval);
int sys_fdiscard(struct lwp* l, const struct sys_fdiscard_args* uap, register_t* retval);
int sys_revoke(struct lwp* l, const struct sys_revoke_args* uap, register_t* retval);
}
