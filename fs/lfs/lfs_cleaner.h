// Records the cleaner exchanges with the kernel.  Native byte order; user
// addresses are 32-bit on the board and kept as such on the host.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define LFS_BLKINFO_INODE (-1)  // logical block naming the inode itself
#define LFS_BMAPV_MAX 65536u    // records one bmapv or markv call takes

struct lfs_block_info {
    uint32_t bi_inode;
    int32_t bi_lbn;
    int32_t bi_daddr;
    uint32_t bi_segcreate;
    int32_t bi_version;
    uint32_t bi_bp;  // user address of the contents, or of a dinode
    int32_t bi_size;
};
static_assert(sizeof(struct lfs_block_info) == 28);
static_assert(offsetof(struct lfs_block_info, bi_lbn) == 4);
static_assert(offsetof(struct lfs_block_info, bi_daddr) == 8);
static_assert(offsetof(struct lfs_block_info, bi_segcreate) == 12);
static_assert(offsetof(struct lfs_block_info, bi_version) == 16);
static_assert(offsetof(struct lfs_block_info, bi_bp) == 20);
static_assert(offsetof(struct lfs_block_info, bi_size) == 24);

struct lfs_block_info_wide {
    uint32_t bi_inode;
    int32_t bi_lbn;
    int32_t bi_daddr;
    uint32_t bi_pad0;
    uint64_t bi_segcreate;
    int32_t bi_version;
    uint32_t bi_bp;
    int32_t bi_size;
    uint32_t bi_pad1;
};
static_assert(sizeof(struct lfs_block_info_wide) == 40);
static_assert(offsetof(struct lfs_block_info_wide, bi_lbn) == 4);
static_assert(offsetof(struct lfs_block_info_wide, bi_daddr) == 8);
static_assert(offsetof(struct lfs_block_info_wide, bi_segcreate) == 16);
static_assert(offsetof(struct lfs_block_info_wide, bi_version) == 24);
static_assert(offsetof(struct lfs_block_info_wide, bi_bp) == 28);
static_assert(offsetof(struct lfs_block_info_wide, bi_size) == 32);

// The mounted file system's id, as vfs_getvfs looks it up.
struct lfs_fsid {
    int32_t val[2];
};
static_assert(sizeof(struct lfs_fsid) == 8);

// A file handle: 16 bytes.
struct lfs_file_handle {
    uint16_t lfid_len;  // 16
    uint16_t lfid_pad;
    uint32_t lfid_ino;
    int32_t lfid_gen;
    uint32_t lfid_ident;
};
static_assert(sizeof(struct lfs_file_handle) == 16);
