// Directory entries.  A directory is a row of 512-byte blocks; entries are
// 4-byte aligned, never cross a block, and the last one of a block reaches
// its end.  On old-format file systems (ms_maxsymlinklen 0, no IMNT_DTYPE)
// bytes 6-7 are one 16-bit name length and there is no type; entries are
// built in the new layout and bytes 6 and 7 swapped just before writing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/dirent.h"  // DT_* type values

#define DIRBLKSIZ 512
#define UFS_MAXNAMLEN 255
#define UFS_DIRBLKSIZ DIRBLKSIZ

struct direct {
    uint32_t d_ino;     // 0 = empty, UFS_WINO = whiteout
    uint16_t d_reclen;  // a multiple of 4
    uint8_t d_type;     // new format only
    uint8_t d_namlen;   // new format; byte 6 holds it on old-format disks
    char d_name[UFS_MAXNAMLEN + 1];
};
static_assert(offsetof(struct direct, d_reclen) == 4 && offsetof(struct direct, d_type) == 6);
static_assert(offsetof(struct direct, d_namlen) == 7 && offsetof(struct direct, d_name) == 8);
static_assert(sizeof(struct direct) == 264);

#define DIRECT_HDRSIZE 8

// Bytes of an entry for a name of length n: header, name, NUL, padding.
constexpr uint32_t UFS_DIRECTSIZ(uint32_t namlen) { return ((namlen + 4) & ~3u) + DIRECT_HDRSIZE; }
static_assert(UFS_DIRECTSIZ(1) == 12 && UFS_DIRECTSIZ(3) == 12 && UFS_DIRECTSIZ(4) == 16);
static_assert(UFS_DIRECTSIZ(UFS_MAXNAMLEN) == 264);

// The name length of an entry as the mount's format has it.
inline uint8_t ufs_dir_namlen(const struct direct* dp, bool oldfmt) {
    return oldfmt ? dp->d_type : dp->d_namlen;
}
inline uint8_t ufs_dir_type(const struct direct* dp, bool oldfmt) { return oldfmt ? DT_UNKNOWN : dp->d_type; }
// DIRSIZ as printed: entry size of dp's name under the given format.
inline uint32_t DIRSIZ(bool oldfmt, const struct direct* dp) { return UFS_DIRECTSIZ(ufs_dir_namlen(dp, oldfmt)); }

// File type <-> directory-entry type.
constexpr uint8_t IFTODT(uint32_t mode) { return (uint8_t)((mode & 0170000) >> 12); }
constexpr uint32_t DTTOIF(uint8_t dt) { return (uint32_t)dt << 12; }

// The first block of a new directory: "." and "..".
struct dirtemplate {
    uint32_t dot_ino;
    int16_t dot_reclen;
    uint8_t dot_type;
    uint8_t dot_namlen;
    char dot_name[4];
    uint32_t dotdot_ino;
    int16_t dotdot_reclen;
    uint8_t dotdot_type;
    uint8_t dotdot_namlen;
    char dotdot_name[4];
};
static_assert(sizeof(struct dirtemplate) == 24 && offsetof(struct dirtemplate, dotdot_ino) == 12);

extern "C" const struct dirtemplate mastertemplate;
