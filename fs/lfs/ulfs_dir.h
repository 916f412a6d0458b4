// Directory entries: 512-byte directory blocks of 4-byte-aligned records.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ULFS_MAXNAMLEN 255
#define ULFS_WINO 1u  // the inode number of a whiteout

// File types of the new format: the mode's type bits >> 12, and a whiteout.
#define LFS_DT_UNKNOWN 0
#define LFS_DT_FIFO 1
#define LFS_DT_CHR 2
#define LFS_DT_DIR 4
#define LFS_DT_BLK 6
#define LFS_DT_REG 8
#define LFS_DT_LNK 10
#define LFS_DT_SOCK 12
#define LFS_DT_WHT 14

// Without the type format, byte 6 is the low byte of a 16-bit name length
// and byte 7 its high byte (0).
struct lfs_direct {
    uint32_t d_ino;  // 0: free slot
    uint16_t d_reclen;
    uint8_t d_type;
    uint8_t d_namlen;
    char d_name[ULFS_MAXNAMLEN + 1];
};
static_assert(offsetof(struct lfs_direct, d_reclen) == 4);
static_assert(offsetof(struct lfs_direct, d_type) == 6);
static_assert(offsetof(struct lfs_direct, d_namlen) == 7);
static_assert(offsetof(struct lfs_direct, d_name) == 8);
static_assert(sizeof(struct lfs_direct) == 264);  // the "ulfsdir" objects

// Bytes an entry with a name of namlen characters needs.
inline constexpr size_t LFS_DIRECTSIZ(size_t namlen) { return 8 + ((namlen + 4) & ~size_t{3}); }
static_assert(LFS_DIRECTSIZ(0) == 12 && LFS_DIRECTSIZ(3) == 12 && LFS_DIRECTSIZ(4) == 16);
static_assert(LFS_DIRECTSIZ(ULFS_MAXNAMLEN) == 264);

// The first block of a new directory: "." and "..", 512 bytes.  Without
// the type format bytes 6 and 7 of each entry are swapped on the disk.
struct lfs_dirtemplate {
    uint32_t dot_ino;
    uint16_t dot_reclen;
    uint8_t dot_type;
    uint8_t dot_namlen;
    char dot_name[4];
    uint32_t dotdot_ino;
    uint16_t dotdot_reclen;
    uint8_t dotdot_type;
    uint8_t dotdot_namlen;
    char dotdot_name[4];
};
static_assert(sizeof(struct lfs_dirtemplate) == 24);
static_assert(offsetof(struct lfs_dirtemplate, dotdot_ino) == 12);
