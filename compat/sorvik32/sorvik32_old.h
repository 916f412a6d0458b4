// Records of the older-release calls of sorvik32 programs
// (compat/sorvik32/sorvik32_old.cpp): the file-status records of releases
// 1.3 and 3.0 and the file-system record of release 2.0 as these
// programs lay them out.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "compat/sorvik32/sorvik32_types.h"

// Fixes the byte layout of three older records and declares the converters that fill them from the
// native stat and statvfs. The 64-bit fields use the sorvik32 integer types, which need only
// 4-byte alignment, and the static asserts stop the build if a field moves. A converter writes the
// kernel's copy of a record, and its caller then copies that out whole. The last three
// declarations are copy callbacks for sigtimedwait and use none of these records.
struct stat;
struct statvfs;

// Eight bytes, both halves signed, so times before 1970 can be expressed.
struct sorvik32_timespec32 {
    int32_t tv_sec;
    int32_t tv_nsec;
};

// Release 1.3: the size follows the change time; one spare word ends it.
struct sorvik32_stat13 {
    uint32_t st_dev;
    uint32_t st_ino;
    uint32_t st_mode;
    uint32_t st_nlink;
    uint32_t st_uid;
    uint32_t st_gid;
    uint32_t st_rdev;
    struct sorvik32_timespec32 st_atimespec;
    struct sorvik32_timespec32 st_mtimespec;
    struct sorvik32_timespec32 st_ctimespec;
    // Starts at byte 52, which is not a multiple of 8. A plain int64_t with 8-byte alignment would
    // move it to 56 and shift everything after it.
    sorvik32_int64_t st_size;
    sorvik32_int64_t st_blocks;
    uint32_t st_blksize;
    uint32_t st_flags;
    uint32_t st_gen;
    // Not set by the converter; it reaches the program as the zero left by its memset.
    uint32_t st_spare0;
    struct sorvik32_timespec32 st_birthtimespec;
    uint32_t st_spare1;
};
// The sum is 28 bytes of words, 24 of times, 16 of size and blocks, 16 of words, 8 of birth time
// and 4 spare: 96.
static_assert(sizeof(struct sorvik32_stat13) == 96);
static_assert(offsetof(struct sorvik32_stat13, st_atimespec) == 28 &&
              offsetof(struct sorvik32_stat13, st_size) == 52 && offsetof(struct sorvik32_stat13, st_blocks) == 60 &&
              offsetof(struct sorvik32_stat13, st_blksize) == 68 &&
              offsetof(struct sorvik32_stat13, st_birthtimespec) == 84 &&
              offsetof(struct sorvik32_stat13, st_spare1) == 92);

// Release 3.0: 64-bit inode number, no trailing alignment.
struct sorvik32_stat30 {
    uint32_t st_dev;
    uint32_t st_mode;
    // Sits after st_mode, so the order of the first three fields differs from the 1.3 record.
    sorvik32_uint64_t st_ino;
    uint32_t st_nlink;
    uint32_t st_uid;
    uint32_t st_gid;
    uint32_t st_rdev;
    struct sorvik32_timespec32 st_atimespec;
    struct sorvik32_timespec32 st_mtimespec;
    struct sorvik32_timespec32 st_ctimespec;
    struct sorvik32_timespec32 st_birthtimespec;
    sorvik32_int64_t st_size;
    sorvik32_int64_t st_blocks;
    uint32_t st_blksize;
    uint32_t st_flags;
    uint32_t st_gen;
    uint32_t st_spare[2];
};
// 100 is not a multiple of 8; with 8-byte alignment the compiler would pad the record to 104, and
// copyout would write 4 bytes too many.
static_assert(sizeof(struct sorvik32_stat30) == 100);
static_assert(offsetof(struct sorvik32_stat30, st_ino) == 8 && offsetof(struct sorvik32_stat30, st_nlink) == 16 &&
              offsetof(struct sorvik32_stat30, st_rdev) == 28 &&
              offsetof(struct sorvik32_stat30, st_atimespec) == 32 &&
              offsetof(struct sorvik32_stat30, st_birthtimespec) == 56 &&
              offsetof(struct sorvik32_stat30, st_size) == 64 && offsetof(struct sorvik32_stat30, st_blksize) == 80 &&
              offsetof(struct sorvik32_stat30, st_spare) == 92);

// Release 2.0 file-system record.
struct sorvik32_statfs20 {
    // Shares the first four bytes with f_flags, which is why f_bsize starts at 4.
    int16_t f_type;
    uint16_t f_flags;
    uint32_t f_bsize;
    uint32_t f_iosize;
    uint32_t f_blocks;
    uint32_t f_bfree;
    uint32_t f_bavail;
    uint32_t f_files;
    uint32_t f_ffree;
    uint32_t f_fsid[2];
    uint32_t f_owner;
    uint32_t f_spare[4];
    char f_fstypename[16];
    // The two 90-byte names start at 76 and 166; char arrays need no alignment, so the record ends
    // at exactly 256.
    char f_mntonname[90];
    char f_mntfromname[90];
};
static_assert(sizeof(struct sorvik32_statfs20) == 256);
static_assert(offsetof(struct sorvik32_statfs20, f_bsize) == 4 && offsetof(struct sorvik32_statfs20, f_fsid) == 32 &&
              offsetof(struct sorvik32_statfs20, f_owner) == 40 &&
              offsetof(struct sorvik32_statfs20, f_fstypename) == 60 &&
              offsetof(struct sorvik32_statfs20, f_mntonname) == 76 &&
              offsetof(struct sorvik32_statfs20, f_mntfromname) == 166);

extern "C" {
// o may be uninitialised: the converter clears it before filling it.
void sorvik32_from_stat13(const struct stat* sb, struct sorvik32_stat13* o);
void sorvik32_from_stat30(const struct stat* sb, struct sorvik32_stat30* o);
void sorvik32_from_statfs20(const struct statvfs* sv, struct sorvik32_statfs20* o);
// Release-5.0 sigtimedwait's 8-byte time-outs: seconds sign-extended in,
// truncated out.
int compat_50_sorvik32_sigtimedwait_fetch_timeout(const void* uaddr, void* kaddr, size_t len);
// Despite the len parameter, a fixed 8-byte record is written.
int compat_50_sorvik32_sigtimedwait_put_timeout(const void* kaddr, void* uaddr, size_t len);
// The siginfo record is the same as in the current call, so this passes its arguments on
// unchanged.
int compat_50_sorvik32_sigtimedwait_put_info(const void* kaddr, void* uaddr, size_t len);
}
