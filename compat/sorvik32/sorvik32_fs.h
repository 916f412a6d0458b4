// The file, file-system, vector and mount records of sorvik32 programs
// (64-bit fields aligned to 4, records not padded to 8), and the
// converters the wrappers of those calls share with their tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "compat/sorvik32/sorvik32_types.h"
#include "sys/file.h"  // its f_ macros rename statvfs fields alike here and natively
#include "sys/uio.h"

struct file;
struct iovec;
struct lwp;
struct stat;
struct statvfs;
struct timespec;
struct timeval;

// The most vector entries one call takes.
#define SORVIK32_IOV_MAX 1024
// Entries converted on the stack.
#define SORVIK32_SMALLIOV 8

struct sorvik32_stat {
    sorvik32_uint64_t st_dev;
    uint32_t st_mode;
    sorvik32_uint64_t st_ino;
    uint32_t st_nlink;
    uint32_t st_uid;
    uint32_t st_gid;
    sorvik32_uint64_t st_rdev;
    struct sorvik32_timespec st_atimespec;
    struct sorvik32_timespec st_mtimespec;
    struct sorvik32_timespec st_ctimespec;
    struct sorvik32_timespec st_birthtimespec;
    sorvik32_int64_t st_size;
    sorvik32_int64_t st_blocks;
    uint32_t st_blksize;
    uint32_t st_flags;
    uint32_t st_gen;
    uint32_t st_spare[2];
};
static_assert(sizeof(struct sorvik32_stat) == 124);
static_assert(offsetof(struct sorvik32_stat, st_mode) == 8 && offsetof(struct sorvik32_stat, st_ino) == 12);
static_assert(offsetof(struct sorvik32_stat, st_nlink) == 20 && offsetof(struct sorvik32_stat, st_uid) == 24);
static_assert(offsetof(struct sorvik32_stat, st_gid) == 28 && offsetof(struct sorvik32_stat, st_rdev) == 32);
static_assert(offsetof(struct sorvik32_stat, st_atimespec) == 40 &&
              offsetof(struct sorvik32_stat, st_mtimespec) == 52);
static_assert(offsetof(struct sorvik32_stat, st_ctimespec) == 64 &&
              offsetof(struct sorvik32_stat, st_birthtimespec) == 76);
static_assert(offsetof(struct sorvik32_stat, st_size) == 88 && offsetof(struct sorvik32_stat, st_blocks) == 96);
static_assert(offsetof(struct sorvik32_stat, st_blksize) == 104 && offsetof(struct sorvik32_stat, st_flags) == 108);
static_assert(offsetof(struct sorvik32_stat, st_gen) == 112 && offsetof(struct sorvik32_stat, st_spare) == 116);

// The native record without its 4 trailing alignment bytes.
struct sorvik32_statvfs {
    uint32_t f_flag;
    uint32_t f_bsize;
    uint32_t f_frsize;
    uint32_t f_iosize;
    sorvik32_uint64_t f_blocks;
    sorvik32_uint64_t f_bfree;
    sorvik32_uint64_t f_bavail;
    sorvik32_uint64_t f_bresvd;
    sorvik32_uint64_t f_files;
    sorvik32_uint64_t f_ffree;
    sorvik32_uint64_t f_favail;
    sorvik32_uint64_t f_fresvd;
    sorvik32_uint64_t f_syncreads;
    sorvik32_uint64_t f_syncwrites;
    sorvik32_uint64_t f_asyncreads;
    sorvik32_uint64_t f_asyncwrites;
    uint32_t f_fsidx[2];
    uint32_t f_fsid;
    uint32_t f_namemax;
    uint32_t f_owner;
    uint32_t f_spare[4];
    char f_fstypename[32];
    char f_mntonname[1024];
    char f_mntfromname[1024];
};
static_assert(sizeof(struct sorvik32_statvfs) == 2228);
static_assert(offsetof(struct sorvik32_statvfs, f_blocks) == 16);
static_assert(offsetof(struct sorvik32_statvfs, f_asyncwrites) == 104);
static_assert(offsetof(struct sorvik32_statvfs, f_fsidx) == 112 && offsetof(struct sorvik32_statvfs, f_fsid) == 120);
static_assert(offsetof(struct sorvik32_statvfs, f_namemax) == 124 &&
              offsetof(struct sorvik32_statvfs, f_owner) == 128);
static_assert(offsetof(struct sorvik32_statvfs, f_spare) == 132 &&
              offsetof(struct sorvik32_statvfs, f_fstypename) == 148);
static_assert(offsetof(struct sorvik32_statvfs, f_mntonname) == 180 &&
              offsetof(struct sorvik32_statvfs, f_mntfromname) == 1204);

struct sorvik32_quotactl_args {
    int32_t qc_op;
    int32_t qc_arg[5];
};
static_assert(sizeof(struct sorvik32_quotactl_args) == 24);
static_assert(offsetof(struct sorvik32_quotactl_args, qc_arg) == 4);

// ---- Mount argument records, by file-system type name.
#define SORVIK32_EXPORT_SIZE 108
#define SORVIK32_FSTYPE_MAX 90

struct sorvik32_ufs_args {
    sorvik32_uptr_t fspec;
};
static_assert(sizeof(struct sorvik32_ufs_args) == 4);

struct sorvik32_mfs_args {
    sorvik32_uptr_t fspec;
    uint8_t export_args[SORVIK32_EXPORT_SIZE];
    sorvik32_uptr_t base;
    int32_t size;
};
static_assert(sizeof(struct sorvik32_mfs_args) == 120);
static_assert(offsetof(struct sorvik32_mfs_args, base) == 112 && offsetof(struct sorvik32_mfs_args, size) == 116);

struct sorvik32_iso_args {
    sorvik32_uptr_t fspec;
    uint8_t export_args[SORVIK32_EXPORT_SIZE];
    int32_t flags;
};
static_assert(sizeof(struct sorvik32_iso_args) == 116);
static_assert(offsetof(struct sorvik32_iso_args, flags) == 112);

struct sorvik32_msdosfs_args {
    sorvik32_uptr_t fspec;
    uint8_t export_args[SORVIK32_EXPORT_SIZE];
    uint32_t uid;
    uint32_t gid;
    uint32_t mask;
    uint32_t flags;
    uint32_t version;
    uint32_t dirmask;
    int32_t gmtoff;
};
static_assert(sizeof(struct sorvik32_msdosfs_args) == 140);
static_assert(offsetof(struct sorvik32_msdosfs_args, uid) == 112 &&
              offsetof(struct sorvik32_msdosfs_args, flags) == 124);
static_assert(offsetof(struct sorvik32_msdosfs_args, version) == 128 &&
              offsetof(struct sorvik32_msdosfs_args, gmtoff) == 136);

struct sorvik32_nfs_args {
    int32_t version;
    sorvik32_uptr_t addr;
    int32_t addrlen;
    int32_t sotype;
    int32_t proto;
    sorvik32_uptr_t fh;
    int32_t fhsize;
    int32_t flags;
    int32_t wsize;
    int32_t rsize;
    int32_t readdirsize;
    int32_t timeo;
    int32_t retrans;
    int32_t maxgrouplist;
    int32_t readahead;
    int32_t leaseterm;
    int32_t deadthresh;
    sorvik32_uptr_t hostname;
};
static_assert(sizeof(struct sorvik32_nfs_args) == 72);
static_assert(offsetof(struct sorvik32_nfs_args, fh) == 20 && offsetof(struct sorvik32_nfs_args, hostname) == 68);

extern "C" {

// ---- Vectors.
// The native array of a 32-bit vector: small (stack entries of ssize)
// when it fits, else allocated (free with kmem_free, 16-byte entries on a
// 64-bit host); null for more than 1024 entries or a copy error.
struct iovec* sorvik32_get_iov(const struct sorvik32_iovec* iov32, int iovcnt, struct iovec* small, int ssize);
// A vector transfer on fp (held at fd, released here): count and length
// checks, the transfer, the partial-transfer and SIGPIPE rules, tracing.
int dofilereadv32(int fd, struct file* fp, const struct sorvik32_iovec* iov32, int iovcnt, off_t* offset,
                  int flags, register_t* retval);
int dofilewritev32(int fd, struct file* fp, const struct sorvik32_iovec* iov32, int iovcnt, off_t* offset,
                   int flags, register_t* retval);

// ---- Status records.
void sorvik32_from_stat(const struct stat* sb, struct sorvik32_stat* sb32);
void sorvik32_from_statvfs(const struct statvfs* sv, struct sorvik32_statvfs* sv32);
// getvfsstat's copy function: the 2228-byte record of sv, in one copy.
int sorvik32_copyout_statvfs(const void* sv, void* uaddr, size_t unused);
// Two user times into tv (or tsp), *out pointing there; a null user
// pointer gives a null *out.  The copy's error.
int get_utimes32(const struct sorvik32_timeval* utv, struct timeval* tv, const struct timeval** out);
int get_utimens32(const struct sorvik32_timespec* uts, struct timespec* ts, const struct timespec** out);

}  // extern "C"
