// File status, file-system statistics, directory entries and file handles
// in the layouts of earlier releases: the old records, the converters from
// the current ones, and the handlers of the old calls.  Every record here
// crosses to user space and has a fixed little-endian layout.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "compat/common/kern_time_compat.h"
#include "sys/syscallarg.h"
#include "sys/uio.h"

struct lwp;
struct stat;
struct statvfs;
struct vnode;

// File status of the 3.0 calls (104 bytes).
struct stat30 {
    uint32_t st_dev;
    uint32_t st_mode;
    uint64_t st_ino;
    uint32_t st_nlink;
    uint32_t st_uid;
    uint32_t st_gid;
    uint32_t st_rdev;
    struct timespec50 st_atimespec;
    struct timespec50 st_mtimespec;
    struct timespec50 st_ctimespec;
    struct timespec50 st_birthtimespec;
    int64_t st_size;
    int64_t st_blocks;
    uint32_t st_blksize;
    uint32_t st_flags;
    uint32_t st_gen;
    uint32_t st_spare[2];
    uint32_t st_pad;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct stat30) == 104);
static_assert(offsetof(struct stat30, st_ino) == 8 && offsetof(struct stat30, st_nlink) == 16);
static_assert(offsetof(struct stat30, st_rdev) == 28 && offsetof(struct stat30, st_atimespec) == 32);
static_assert(offsetof(struct stat30, st_birthtimespec) == 56 && offsetof(struct stat30, st_size) == 64);
static_assert(offsetof(struct stat30, st_blocks) == 72 && offsetof(struct stat30, st_blksize) == 80);
static_assert(offsetof(struct stat30, st_gen) == 88 && offsetof(struct stat30, st_spare) == 92);
static_assert(offsetof(struct stat30, st_pad) == 100);

// File status of the 1.3 calls (104 bytes): a 32-bit inode number and the
// birth time after the spare word.
struct stat13 {
    uint32_t st_dev;
    uint32_t st_ino;
    uint32_t st_mode;
    uint32_t st_nlink;
    uint32_t st_uid;
    uint32_t st_gid;
    uint32_t st_rdev;
    struct timespec50 st_atimespec;
    struct timespec50 st_mtimespec;
    struct timespec50 st_ctimespec;
    uint32_t st_pad;
    int64_t st_size;
    int64_t st_blocks;
    uint32_t st_blksize;
    uint32_t st_flags;
    uint32_t st_gen;
    uint32_t st_spare0;
    struct timespec50 st_birthtimespec;
    uint32_t st_spare1[2];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct stat13) == 104);
static_assert(offsetof(struct stat13, st_mode) == 8 && offsetof(struct stat13, st_rdev) == 24);
static_assert(offsetof(struct stat13, st_atimespec) == 28 && offsetof(struct stat13, st_ctimespec) == 44);
static_assert(offsetof(struct stat13, st_pad) == 52 && offsetof(struct stat13, st_size) == 56);
static_assert(offsetof(struct stat13, st_blksize) == 72 && offsetof(struct stat13, st_gen) == 80);
static_assert(offsetof(struct stat13, st_spare0) == 84 && offsetof(struct stat13, st_birthtimespec) == 88);
static_assert(offsetof(struct stat13, st_spare1) == 96);

// File-system statistics of the 1.2 calls (256 bytes).
#define STATFS12_TYPENAMELEN 16
#define STATFS12_MNAMELEN 90
struct statfs12 {
    int16_t f_fstype;
    uint16_t f_oflags;
    int32_t f_bsize;
    int32_t f_iosize;
    int32_t f_blocks;
    int32_t f_bfree;
    int32_t f_bavail;
    int32_t f_files;
    int32_t f_ffree;
    uint32_t f_fsid[2];
    uint32_t f_owner;
    int32_t f_flags;
    int32_t f_syncwrites;
    int32_t f_asyncwrites;
    int32_t f_spare;
    char f_fstypename[STATFS12_TYPENAMELEN];
    char f_mntonname[STATFS12_MNAMELEN];
    char f_mntfromname[STATFS12_MNAMELEN];
};
static_assert(sizeof(struct statfs12) == 256);
static_assert(offsetof(struct statfs12, f_bsize) == 4 && offsetof(struct statfs12, f_bavail) == 20);
static_assert(offsetof(struct statfs12, f_fsid) == 32 && offsetof(struct statfs12, f_owner) == 40);
static_assert(offsetof(struct statfs12, f_syncwrites) == 48 && offsetof(struct statfs12, f_spare) == 56);
static_assert(offsetof(struct statfs12, f_fstypename) == 60 && offsetof(struct statfs12, f_mntonname) == 76);
static_assert(offsetof(struct statfs12, f_mntfromname) == 166);

// Directory entry of the old directory read; a record is (namlen + 12)
// rounded down to 4, so at least one NUL follows the name.
#define DIRENT12_MAXNAMLEN 255
struct dirent12 {
    uint32_t d_fileno;
    uint16_t d_reclen;
    uint8_t d_type;
    uint8_t d_namlen;
    char d_name[DIRENT12_MAXNAMLEN + 1];
};
static_assert(sizeof(struct dirent12) == 264);
static_assert(offsetof(struct dirent12, d_type) == 6 && offsetof(struct dirent12, d_name) == 8);
#define DIRENT12_RECLEN(namlen) ((static_cast<size_t>(namlen) + 12) & ~static_cast<size_t>(3))

// The fixed-size handle of the old handle calls.
#define COMPAT_FHANDLE_SIZE 28

// The largest buffer the old directory read works with.
#define COMPAT_GETDENTS_MAX 65536u

extern "C" {

// Converters from the current records; the old record is zeroed first.
void stat_to_stat30(const struct stat* st, struct stat30* ost);
void stat_to_stat13(const struct stat* st, struct stat13* ost);
// The 1.2 type number of a file-system type name (0 when not listed).
int statfs12_type(const char* fstypename);
void statvfs_to_statfs12(const struct statvfs* sv, struct statfs12* osf);

// The vnode of a 28-byte user handle, referenced and locked: the
// file-handle right first, then ESTALE when no mount has its id,
// EOPNOTSUPP when the file system has no handles.
[[nodiscard]] int old_fhtovp(struct lwp* l, const void* ufhp, struct vnode** vpp);

// One native directory read for the old read: fills buf (at most *len
// bytes) from offset, sets *len to the bytes read, the cookies (kmem,
// ncookies entries, or none) and *eof at the directory's end.
typedef int (*compat_readdir_fn)(void* arg, off_t offset, char* buf, size_t* len, off_t** cookies,
                                 int* ncookies, int* eof);
// The old read's walk over native reads: copies old entries to the user
// buffer ubuf (count bytes) from *offp, which it moves past the last entry
// taken; *done is the bytes copied.  vp names the directory in the log line
// of an offset past 32 bits.
[[nodiscard]] int compat_getdents_walk(struct vnode* vp, off_t* offp, char* ubuf, size_t count,
                                       compat_readdir_fn rd, void* arg, size_t* done);

struct compat_50_sys___stat30_args {
    syscallarg(const char*) path;
    syscallarg(struct stat30*) ub;
};
struct compat_50_sys___lstat30_args {
    syscallarg(const char*) path;
    syscallarg(struct stat30*) ub;
};
struct compat_50_sys___fstat30_args {
    syscallarg(int) fd;
    syscallarg(struct stat30*) sb;
};
struct compat_50_sys___fhstat40_args {
    syscallarg(const void*) fhp;
    syscallarg(size_t) fh_size;
    syscallarg(struct stat30*) sb;
};
struct compat_30_sys___stat13_args {
    syscallarg(const char*) path;
    syscallarg(struct stat13*) ub;
};
struct compat_30_sys___lstat13_args {
    syscallarg(const char*) path;
    syscallarg(struct stat13*) ub;
};
struct compat_30_sys___fstat13_args {
    syscallarg(int) fd;
    syscallarg(struct stat13*) sb;
};
struct compat_30_sys___fhstat30_args {
    syscallarg(const void*) fhp;
    syscallarg(struct stat13*) sb;
};
struct compat_30_sys_fhstat_args {
    syscallarg(const void*) fhp;
    syscallarg(struct stat13*) sb;
};
struct compat_30_sys_fhopen_args {
    syscallarg(const void*) fhp;
    syscallarg(int) flags;
};
struct compat_30_sys_fhstatvfs1_args {
    syscallarg(const void*) fhp;
    syscallarg(struct statvfs*) buf;
    syscallarg(int) flags;
};
struct compat_30_sys_getfh_args {
    syscallarg(const char*) fname;
    syscallarg(void*) fhp;
};
struct compat_30_sys_getdents_args {
    syscallarg(int) fd;
    syscallarg(char*) buf;
    syscallarg(size_t) count;
};
struct compat_20_sys_statfs_args {
    syscallarg(const char*) path;
    syscallarg(struct statfs12*) buf;
};
struct compat_20_sys_fstatfs_args {
    syscallarg(int) fd;
    syscallarg(struct statfs12*) buf;
};
struct compat_20_sys_fhstatfs_args {
    syscallarg(const void*) fhp;
    syscallarg(struct statfs12*) buf;
};
struct compat_20_sys_getfsstat_args {
    syscallarg(struct statfs12*) buf;
    syscallarg(long) bufsize;
    syscallarg(int) flags;
};
struct compat_40_sys_mount_args {
    syscallarg(const char*) type;
    syscallarg(const char*) path;
    syscallarg(int) flags;
    syscallarg(void*) data;
};
struct compat_50_sys_mknod_args {
    syscallarg(const char*) path;
    syscallarg(uint32_t) mode;
    syscallarg(uint32_t) dev;
};
struct compat_50_sys_utimes_args {
    syscallarg(const char*) path;
    syscallarg(const struct timeval50*) tptr;
};
struct compat_50_sys_lutimes_args {
    syscallarg(const char*) path;
    syscallarg(const struct timeval50*) tptr;
};
struct compat_50_sys_futimes_args {
    syscallarg(int) fd;
    syscallarg(const struct timeval50*) tptr;
};
struct compat_50_sys_quotactl_args {
    syscallarg(const char*) path;
    syscallarg(int) cmd;
    syscallarg(int) uid;
    syscallarg(void*) arg;
};
struct compat_50_sys_lfs_segwait_args {
    syscallarg(const void*) fsidp;
    syscallarg(const struct timeval50*) tv;
};

// The old quota commands: the operation above the low 8 bits (the id type).
#define COMPAT_Q_QUOTAON 0x0100
#define COMPAT_Q_QUOTAOFF 0x0200
#define COMPAT_Q_GETQUOTA 0x0300
#define COMPAT_Q_SETQUOTA 0x0400
#define COMPAT_Q_SYNC 0x0600
#define COMPAT_Q_IDTYPE_MASK 0x00ff

int compat_50_sys___stat30(struct lwp* l, const struct compat_50_sys___stat30_args* uap, register_t* retval);
int compat_50_sys___lstat30(struct lwp* l, const struct compat_50_sys___lstat30_args* uap, register_t* retval);
int compat_50_sys___fstat30(struct lwp* l, const struct compat_50_sys___fstat30_args* uap, register_t* retval);
int compat_50_sys___fhstat40(struct lwp* l, const struct compat_50_sys___fhstat40_args* uap, register_t* retval);
int compat_30_sys___stat13(struct lwp* l, const struct compat_30_sys___stat13_args* uap, register_t* retval);
int compat_30_sys___lstat13(struct lwp* l, const struct compat_30_sys___lstat13_args* uap, register_t* retval);
int compat_30_sys___fstat13(struct lwp* l, const struct compat_30_sys___fstat13_args* uap, register_t* retval);
int compat_30_sys___fhstat30(struct lwp* l, const struct compat_30_sys___fhstat30_args* uap, register_t* retval);
int compat_30_sys_fhstat(struct lwp* l, const struct compat_30_sys_fhstat_args* uap, register_t* retval);
int compat_30_sys_fhopen(struct lwp* l, const struct compat_30_sys_fhopen_args* uap, register_t* retval);
int compat_30_sys_fhstatvfs1(struct lwp* l, const struct compat_30_sys_fhstatvfs1_args* uap, register_t* retval);
int compat_30_sys_getfh(struct lwp* l, const struct compat_30_sys_getfh_args* uap, register_t* retval);
int compat_30_sys_getdents(struct lwp* l, const struct compat_30_sys_getdents_args* uap, register_t* retval);
int compat_20_sys_statfs(struct lwp* l, const struct compat_20_sys_statfs_args* uap, register_t* retval);
int compat_20_sys_fstatfs(struct lwp* l, const struct compat_20_sys_fstatfs_args* uap, register_t* retval);
int compat_20_sys_fhstatfs(struct lwp* l, const struct compat_20_sys_fhstatfs_args* uap, register_t* retval);
int compat_20_sys_getfsstat(struct lwp* l, const struct compat_20_sys_getfsstat_args* uap, register_t* retval);
int compat_40_sys_mount(struct lwp* l, const struct compat_40_sys_mount_args* uap, register_t* retval);
int compat_50_sys_mknod(struct lwp* l, const struct compat_50_sys_mknod_args* uap, register_t* retval);
int compat_50_sys_utimes(struct lwp* l, const struct compat_50_sys_utimes_args* uap, register_t* retval);
int compat_50_sys_lutimes(struct lwp* l, const struct compat_50_sys_lutimes_args* uap, register_t* retval);
int compat_50_sys_futimes(struct lwp* l, const struct compat_50_sys_futimes_args* uap, register_t* retval);
int compat_50_sys_quotactl(struct lwp* l, const struct compat_50_sys_quotactl_args* uap, register_t* retval);
int compat_50_sys_lfs_segwait(struct lwp* l, const struct compat_50_sys_lfs_segwait_args* uap, register_t* retval);

}  // extern "C"
