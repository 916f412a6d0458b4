// The file status record that stat(2) and fstat(2) return, filled by
// vn_stat, with the file-type, permission and file-flag bits it carries.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/timespec.h>

typedef uint32_t mode_t;

// A user-space format: 152 bytes, little-endian, identical on every build.
// The padding is named so that a record zeroed and filled field by field
// carries no stray kernel bytes.
struct stat {
    uint64_t st_dev;   // file-system id
    uint32_t st_mode;  // permission bits and file type
    uint32_t st_pad0;
    uint64_t st_ino;
    uint32_t st_nlink;
    uint32_t st_uid;
    uint32_t st_gid;
    uint32_t st_pad1;
    uint64_t st_rdev;  // device number of a special file
    struct timespec st_atimespec;
    struct timespec st_mtimespec;
    struct timespec st_ctimespec;
    struct timespec st_birthtimespec;
    int64_t st_size;
    int64_t st_blocks;  // storage used, in 512-byte units
    uint32_t st_blksize;
    uint32_t st_flags;
    uint32_t st_gen;  // always 0
    uint32_t st_spare[3];
};
static_assert(sizeof(struct stat) == 152, "stat record");
static_assert(offsetof(struct stat, st_mode) == 8 && offsetof(struct stat, st_ino) == 16);
static_assert(offsetof(struct stat, st_nlink) == 24 && offsetof(struct stat, st_uid) == 28);
static_assert(offsetof(struct stat, st_gid) == 32 && offsetof(struct stat, st_rdev) == 40);
static_assert(offsetof(struct stat, st_atimespec) == 48 && offsetof(struct stat, st_mtimespec) == 64);
static_assert(offsetof(struct stat, st_ctimespec) == 80 && offsetof(struct stat, st_birthtimespec) == 96);
static_assert(offsetof(struct stat, st_size) == 112 && offsetof(struct stat, st_blocks) == 120);
static_assert(offsetof(struct stat, st_blksize) == 128 && offsetof(struct stat, st_flags) == 132);
static_assert(offsetof(struct stat, st_gen) == 136 && offsetof(struct stat, st_spare) == 140);

// File type in st_mode.
#define S_IFMT 0170000
#define S_IFIFO 0010000
#define S_IFCHR 0020000
#define S_IFDIR 0040000
#define S_IFBLK 0060000
#define S_IFREG 0100000
#define S_IFLNK 0120000
#define S_IFSOCK 0140000
#define S_IFWHT 0160000

#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)

// Permission bits.
#define S_ISUID 0004000
#define S_ISGID 0002000
#define S_ISTXT 0001000  // sticky
#define S_IRWXU 0000700
#define S_IRUSR 0000400
#define S_IWUSR 0000200
#define S_IXUSR 0000100
#define S_IRWXG 0000070
#define S_IRGRP 0000040
#define S_IWGRP 0000020
#define S_IXGRP 0000010
#define S_IRWXO 0000007
#define S_IROTH 0000004
#define S_IWOTH 0000002
#define S_IXOTH 0000001
#define ALLPERMS (S_ISUID | S_ISGID | S_ISTXT | S_IRWXU | S_IRWXG | S_IRWXO)

// File flags (st_flags, va_flags, chflags): the owner's, then the
// system's (changed only with privilege).
#define UF_SETTABLE 0x0000ffff
#define UF_NODUMP 0x00000001
#define UF_IMMUTABLE 0x00000002
#define UF_APPEND 0x00000004
#define UF_OPAQUE 0x00000008
#define SF_SETTABLE 0xffff0000
#define SF_ARCHIVED 0x00010000
#define SF_IMMUTABLE 0x00020000
#define SF_APPEND 0x00040000
#define SF_SNAPSHOT 0x00200000
