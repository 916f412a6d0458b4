// The on-disk inode: the first 128 bytes of an inode-table slot, the only
// part read and written (the rest of a larger slot stays as it was).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct inode;

#define EXT2_NDADDR 12  // direct block pointers
#define EXT2_NIADDR 3   // single, double, triple indirect
#define EXT2_IND_BLOCK EXT2_NDADDR
#define EXT2_DIND_BLOCK (EXT2_NDADDR + 1)
#define EXT2_TIND_BLOCK (EXT2_NDADDR + 2)
#define EXT2_N_BLOCKS (EXT2_NDADDR + EXT2_NIADDR)
#define EXT2_DINODE_SIZE 128
// Targets shorter than this live in i_block (a fast link).
#define EXT2_MAXSYMLINKLEN (EXT2_N_BLOCKS * 4)

// Type nibble and permission bits of i_mode.
#define EXT2_IFMT 0xf000
#define EXT2_IFIFO 0x1000
#define EXT2_IFCHR 0x2000
#define EXT2_IFDIR 0x4000
#define EXT2_IFBLK 0x6000
#define EXT2_IFREG 0x8000
#define EXT2_IFLNK 0xa000
#define EXT2_IFSOCK 0xc000
#define EXT2_ISUID 0x0800
#define EXT2_ISGID 0x0400
#define EXT2_ISVTX 0x0200
#define EXT2_IPERM 07777

// i_flags; other bits are kept as read.
#define EXT2_SECRM_FL 0x00000001
#define EXT2_UNRM_FL 0x00000002
#define EXT2_COMPR_FL 0x00000004
#define EXT2_SYNC_FL 0x00000008
#define EXT2_IMMUTABLE_FL 0x00000010
#define EXT2_APPEND_FL 0x00000020
#define EXT2_NODUMP_FL 0x00000040
#define EXT2_NOATIME_FL 0x00000080
#define EXT2_INDEX_FL 0x00001000
#define EXT2_HUGE_FILE_FL 0x00040000

struct ext2fs_dinode {
    uint16_t i_mode;                 // 0
    uint16_t i_uid;                  // 2: low half
    uint32_t i_size;                 // 4: low word
    uint32_t i_atime;                // 8
    uint32_t i_ctime;                // 12
    uint32_t i_mtime;                // 16
    uint32_t i_dtime;                // 20: non-zero = deleted
    uint16_t i_gid;                  // 24: low half
    uint16_t i_links_count;          // 26
    uint32_t i_blocks;               // 28: low word (sectors, or blocks with EXT2_HUGE_FILE_FL)
    uint32_t i_flags;                // 32
    uint32_t i_osd1;                 // 36: kept as read
    uint32_t i_block[EXT2_N_BLOCKS]; // 40: direct, then single, double, triple indirect
    uint32_t i_generation;           // 100
    uint32_t i_file_acl;             // 104: kept as read
    uint32_t i_size_high;            // 108: regular files only
    uint32_t i_faddr;                // 112: kept as read
    uint16_t l_i_blocks_hi;          // 116: with ROCOMPAT_HUGE_FILE
    uint16_t l_i_file_acl_high;      // 118: kept as read
    uint16_t l_i_uid_high;           // 120: revision 1
    uint16_t l_i_gid_high;           // 122: revision 1
    uint32_t l_i_reserved;           // 124: kept as read
};
static_assert(sizeof(struct ext2fs_dinode) == EXT2_DINODE_SIZE);
static_assert(offsetof(struct ext2fs_dinode, i_uid) == 2);
static_assert(offsetof(struct ext2fs_dinode, i_size) == 4);
static_assert(offsetof(struct ext2fs_dinode, i_atime) == 8);
static_assert(offsetof(struct ext2fs_dinode, i_ctime) == 12);
static_assert(offsetof(struct ext2fs_dinode, i_mtime) == 16);
static_assert(offsetof(struct ext2fs_dinode, i_dtime) == 20);
static_assert(offsetof(struct ext2fs_dinode, i_gid) == 24);
static_assert(offsetof(struct ext2fs_dinode, i_links_count) == 26);
static_assert(offsetof(struct ext2fs_dinode, i_blocks) == 28);
static_assert(offsetof(struct ext2fs_dinode, i_flags) == 32);
static_assert(offsetof(struct ext2fs_dinode, i_block) == 40);
static_assert(offsetof(struct ext2fs_dinode, i_generation) == 100);
static_assert(offsetof(struct ext2fs_dinode, i_file_acl) == 104);
static_assert(offsetof(struct ext2fs_dinode, i_size_high) == 108);
static_assert(offsetof(struct ext2fs_dinode, l_i_blocks_hi) == 116);
static_assert(offsetof(struct ext2fs_dinode, l_i_uid_high) == 120);
static_assert(offsetof(struct ext2fs_dinode, l_i_gid_high) == 122);

extern "C" {
// Size and block count of the in-core inode's dinode copy; the setters
// change only that copy (and the in-core superblock for LARGEFILE), and
// store nothing when they refuse.
uint64_t ext2fs_size(const struct inode* ip);
[[nodiscard]] int ext2fs_setsize(struct inode* ip, uint64_t size);
// In 512-byte sectors.
uint64_t ext2fs_nblock(const struct inode* ip);
[[nodiscard]] int ext2fs_setnblock(struct inode* ip, uint64_t nblock);
}
