// Directory entries on disk: a chain of records per directory block, each
// reaching the next, the last reaching the block's end.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define EXT2FS_MAXNAMLEN 255

// file_type; written only on revision 1 with INCOMPAT_FTYPE, never read.
#define EXT2_FT_UNKNOWN 0
#define EXT2_FT_REG_FILE 1
#define EXT2_FT_DIR 2
#define EXT2_FT_CHRDEV 3
#define EXT2_FT_BLKDEV 4
#define EXT2_FT_FIFO 5
#define EXT2_FT_SOCK 6
#define EXT2_FT_SYMLINK 7
#define EXT2_FT_MAX 8

struct ext2fs_direct {
    uint32_t inode;      // 0 = unused entry
    uint16_t rec_len;    // to the next entry
    uint8_t name_len;
    uint8_t file_type;
    char name[EXT2FS_MAXNAMLEN];  // not NUL-terminated
};
static_assert(offsetof(struct ext2fs_direct, rec_len) == 4);
static_assert(offsetof(struct ext2fs_direct, name_len) == 6);
static_assert(offsetof(struct ext2fs_direct, file_type) == 7);
static_assert(offsetof(struct ext2fs_direct, name) == 8);

// Bytes an entry with a name of n bytes needs: the 8-byte header and the
// name rounded up to 4.
constexpr uint32_t EXT2FS_DIRSIZ(uint32_t n) { return (n + 11) & ~3u; }
static_assert(EXT2FS_DIRSIZ(1) == 12 && EXT2FS_DIRSIZ(4) == 12 && EXT2FS_DIRSIZ(5) == 16);
#define EXT2FS_DIR_MINRECLEN EXT2FS_DIRSIZ(1)

// The first 24 bytes of a new directory: "." and "..".
struct ext2fs_dirtemplate {
    uint32_t dot_ino;
    uint16_t dot_reclen;  // 12
    uint8_t dot_namlen;   // 1
    uint8_t dot_type;
    char dot_name[4];     // ".\0\0\0"
    uint32_t dotdot_ino;
    uint16_t dotdot_reclen;  // block size - 12
    uint8_t dotdot_namlen;   // 2
    uint8_t dotdot_type;
    char dotdot_name[4];     // "..\0\0"
};
static_assert(sizeof(struct ext2fs_dirtemplate) == 24);
static_assert(offsetof(struct ext2fs_dirtemplate, dotdot_ino) == 12);
static_assert(offsetof(struct ext2fs_dirtemplate, dotdot_namlen) == 18);
static_assert(offsetof(struct ext2fs_dirtemplate, dotdot_name) == 20);

// File-type code of an i_mode's type nibble.
inline uint8_t ext2fs_ifmt_to_type(uint16_t mode) {
    switch (mode & 0xf000) {
    case 0x8000: return EXT2_FT_REG_FILE;
    case 0x4000: return EXT2_FT_DIR;
    case 0x2000: return EXT2_FT_CHRDEV;
    case 0x6000: return EXT2_FT_BLKDEV;
    case 0x1000: return EXT2_FT_FIFO;
    case 0xc000: return EXT2_FT_SOCK;
    case 0xa000: return EXT2_FT_SYMLINK;
    default: return EXT2_FT_UNKNOWN;
    }
}
