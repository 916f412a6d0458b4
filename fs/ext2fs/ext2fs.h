// The second-extended layout on disk: superblock, group descriptors and
// feature words, the per-mount in-core state and the geometry derived from
// the superblock, and the file handle given out for export.
//
// All multi-byte fields are little-endian on disk; the board's processor is
// little-endian too, so records are used exactly as read.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct inode;
struct ext2fs_dinode;

#define E2FS_MAGIC 0xef53
#define E2FS_SBOFF 1024  // byte offset of the superblock on the device
#define E2FS_SBSIZE 1024
#define E2FS_SBSECTOR 2  // the same in 512-byte sectors

#define E2FS_REV0 0
#define E2FS_REV1 1
#define E2FS_REV0_INODE_SIZE 128
#define EXT2_FIRSTINO 11  // the first ordinary inode of a revision-1 volume
#define EXT2_ROOTINO 2
#define EXT2_MAXLOGBSIZE 2  // block sizes 1024, 2048, 4096

// s_state
#define E2FS_STATE_CLEAN 0x01
#define E2FS_STATE_ERRORS 0x02

// s_feature_compat
#define EXT2F_COMPAT_PREALLOC 0x0001
#define EXT2F_COMPAT_AFS 0x0002
#define EXT2F_COMPAT_HASJOURNAL 0x0004
#define EXT2F_COMPAT_EXTATTR 0x0008
#define EXT2F_COMPAT_RESIZE_INODE 0x0010
#define EXT2F_COMPAT_DIRHASHINDEX 0x0020

// s_feature_incompat
#define EXT2F_INCOMPAT_COMP 0x0001
#define EXT2F_INCOMPAT_FTYPE 0x0002
#define EXT2F_INCOMPAT_REPLAY_JOURNAL 0x0004
#define EXT2F_INCOMPAT_USES_JOURNAL 0x0008
#define EXT2F_INCOMPAT_META_BG 0x0010
#define EXT2F_INCOMPAT_EXTENTS 0x0040
#define EXT2F_INCOMPAT_64BIT 0x0080
#define EXT2F_INCOMPAT_MMP 0x0100
#define EXT2F_INCOMPAT_FLEX_BG 0x0200

// s_feature_ro_compat
#define EXT2F_ROCOMPAT_SPARSESUPER 0x0001
#define EXT2F_ROCOMPAT_LARGEFILE 0x0002
#define EXT2F_ROCOMPAT_BTREE_DIR 0x0004
#define EXT2F_ROCOMPAT_HUGE_FILE 0x0008
#define EXT2F_ROCOMPAT_GDT_CSUM 0x0010
#define EXT2F_ROCOMPAT_DIR_NLINK 0x0020
#define EXT2F_ROCOMPAT_EXTRA_ISIZE 0x0040

// What this system handles: any other incompat bit refuses the mount, any
// other ro-compat bit a read-write mount.
#define EXT2F_INCOMPAT_SUPP EXT2F_INCOMPAT_FTYPE
#define EXT2F_ROCOMPAT_SUPP (EXT2F_ROCOMPAT_SPARSESUPER | EXT2F_ROCOMPAT_LARGEFILE | EXT2F_ROCOMPAT_HUGE_FILE)
static_assert(EXT2F_INCOMPAT_SUPP == 0x2 && EXT2F_ROCOMPAT_SUPP == 0xb);

// Bit names of the two words for snprintb (numbers in base 16).
#define EXT2F_INCOMPAT_BITS                                                                  \
    "\20"                                                                                    \
    "\1INCOMPAT_COMP\2INCOMPAT_FTYPE\3INCOMPAT_REPLAY_JOURNAL\4INCOMPAT_USES_JOURNAL"        \
    "\5INCOMPAT_META_BG\7INCOMPAT_EXTENTS\10INCOMPAT_64BIT\11INCOMPAT_MMP\12INCOMPAT_FLEX_BG"
#define EXT2F_ROCOMPAT_BITS                                                                          \
    "\20"                                                                                            \
    "\1ROCOMPAT_SPARSESUPER\2ROCOMPAT_LARGEFILE\3ROCOMPAT_BTREE_DIR\4ROCOMPAT_HUGE_FILE" \
    "\5ROCOMPAT_GDT_CSUM\6ROCOMPAT_DIR_NLINK\7ROCOMPAT_EXTRA_ISIZE"

// The superblock, 1024 bytes kept whole in memory; bytes this system does
// not set are written back as read.
struct ext2fs_superblock {
    uint32_t s_inodes_count;       // 0
    uint32_t s_blocks_count;       // 4
    uint32_t s_r_blocks_count;     // 8
    uint32_t s_free_blocks_count;  // 12
    uint32_t s_free_inodes_count;  // 16
    uint32_t s_first_data_block;   // 20
    uint32_t s_log_block_size;     // 24
    uint32_t s_log_frag_size;      // 28
    uint32_t s_blocks_per_group;   // 32
    uint32_t s_frags_per_group;    // 36
    uint32_t s_inodes_per_group;   // 40
    uint32_t s_mtime;              // 44
    uint32_t s_wtime;              // 48
    uint16_t s_mnt_count;          // 52
    uint16_t s_max_mnt_count;      // 54
    uint16_t s_magic;              // 56
    uint16_t s_state;              // 58
    uint16_t s_errors;             // 60
    uint16_t s_minor_rev_level;    // 62
    uint32_t s_lastcheck;          // 64
    uint32_t s_checkinterval;      // 68
    uint32_t s_creator_os;         // 72
    uint32_t s_rev_level;          // 76
    uint16_t s_def_resuid;         // 80
    uint16_t s_def_resgid;         // 82
    // Revision 1 only from here.
    uint32_t s_first_ino;                 // 84
    uint16_t s_inode_size;                // 88
    uint16_t s_block_group_nr;            // 90
    uint32_t s_feature_compat;            // 92
    uint32_t s_feature_incompat;          // 96
    uint32_t s_feature_ro_compat;         // 100
    uint8_t s_uuid[16];                   // 104
    char s_volume_name[16];               // 120
    char s_last_mounted[64];              // 136
    uint32_t s_algorithm_usage_bitmap;    // 200
    uint8_t s_prealloc_blocks;            // 204
    uint8_t s_prealloc_dir_blocks;        // 205
    uint16_t s_reserved_gdt_blocks;       // 206
    uint8_t s_journal_uuid[16];           // 208
    uint32_t s_journal_inum;              // 224
    uint32_t s_journal_dev;               // 228
    uint32_t s_last_orphan;               // 232
    uint32_t s_hash_seed[4];              // 236
    uint8_t s_def_hash_version;           // 252
    uint8_t s_jnl_backup_type;            // 253
    uint16_t s_desc_size;                 // 254
    uint32_t s_default_mount_opts;        // 256
    uint32_t s_first_meta_bg;             // 260
    uint32_t s_mkfs_time;                 // 264
    uint32_t s_jnl_blocks[17];            // 268
    uint8_t s_rest[E2FS_SBSIZE - 336];    // 336: kept as read
};
static_assert(sizeof(struct ext2fs_superblock) == 1024);
static_assert(offsetof(struct ext2fs_superblock, s_inodes_count) == 0);
static_assert(offsetof(struct ext2fs_superblock, s_blocks_count) == 4);
static_assert(offsetof(struct ext2fs_superblock, s_r_blocks_count) == 8);
static_assert(offsetof(struct ext2fs_superblock, s_free_blocks_count) == 12);
static_assert(offsetof(struct ext2fs_superblock, s_free_inodes_count) == 16);
static_assert(offsetof(struct ext2fs_superblock, s_first_data_block) == 20);
static_assert(offsetof(struct ext2fs_superblock, s_log_block_size) == 24);
static_assert(offsetof(struct ext2fs_superblock, s_log_frag_size) == 28);
static_assert(offsetof(struct ext2fs_superblock, s_blocks_per_group) == 32);
static_assert(offsetof(struct ext2fs_superblock, s_frags_per_group) == 36);
static_assert(offsetof(struct ext2fs_superblock, s_inodes_per_group) == 40);
static_assert(offsetof(struct ext2fs_superblock, s_mtime) == 44);
static_assert(offsetof(struct ext2fs_superblock, s_wtime) == 48);
static_assert(offsetof(struct ext2fs_superblock, s_magic) == 56);
static_assert(offsetof(struct ext2fs_superblock, s_state) == 58);
static_assert(offsetof(struct ext2fs_superblock, s_rev_level) == 76);
static_assert(offsetof(struct ext2fs_superblock, s_first_ino) == 84);
static_assert(offsetof(struct ext2fs_superblock, s_inode_size) == 88);
static_assert(offsetof(struct ext2fs_superblock, s_feature_compat) == 92);
static_assert(offsetof(struct ext2fs_superblock, s_feature_incompat) == 96);
static_assert(offsetof(struct ext2fs_superblock, s_feature_ro_compat) == 100);
static_assert(offsetof(struct ext2fs_superblock, s_uuid) == 104);
static_assert(offsetof(struct ext2fs_superblock, s_volume_name) == 120);
static_assert(offsetof(struct ext2fs_superblock, s_last_mounted) == 136);
static_assert(offsetof(struct ext2fs_superblock, s_reserved_gdt_blocks) == 206);
static_assert(offsetof(struct ext2fs_superblock, s_journal_uuid) == 208);
static_assert(offsetof(struct ext2fs_superblock, s_hash_seed) == 236);
static_assert(offsetof(struct ext2fs_superblock, s_desc_size) == 254);
static_assert(offsetof(struct ext2fs_superblock, s_jnl_blocks) == 268);
static_assert(offsetof(struct ext2fs_superblock, s_rest) == 336);

// A block-group descriptor; the table is an array of them, descriptor i at
// byte i * 32.
struct ext2fs_group_desc {
    uint32_t bg_block_bitmap;       // 0
    uint32_t bg_inode_bitmap;       // 4
    uint32_t bg_inode_table;        // 8
    uint16_t bg_free_blocks_count;  // 12
    uint16_t bg_free_inodes_count;  // 14
    uint16_t bg_used_dirs_count;    // 16
    uint8_t bg_rest[14];            // 18: kept as read
};
static_assert(sizeof(struct ext2fs_group_desc) == 32);
static_assert(offsetof(struct ext2fs_group_desc, bg_inode_bitmap) == 4);
static_assert(offsetof(struct ext2fs_group_desc, bg_inode_table) == 8);
static_assert(offsetof(struct ext2fs_group_desc, bg_free_blocks_count) == 12);
static_assert(offsetof(struct ext2fs_group_desc, bg_free_inodes_count) == 14);
static_assert(offsetof(struct ext2fs_group_desc, bg_used_dirs_count) == 16);
static_assert(offsetof(struct ext2fs_group_desc, bg_rest) == 18);

#define E2FS_GD_SIZE 32
#define E2FS_MNT_PATH_LEN 512

// One per mount, zero-filled at mount, owned by the mount's
// struct ufs_mount_state (ms_e2fs) and freed at unmount.  No lock of its
// own: its counters change under the vnode locks of the operation.
struct ext2fs_state {
    struct ext2fs_superblock e2s_sb;
    char e2s_mnt_path[E2FS_MNT_PATH_LEN];
    uint8_t e2s_read_only;
    uint8_t e2s_modified;  // superblock or descriptors to be written
    int32_t e2s_bsize;
    int32_t e2s_bshift;
    int32_t e2s_bmask;    // ~(block size - 1)
    int64_t e2s_qbmask;   // block size - 1
    int32_t e2s_fsbtodb;  // block number to 512-byte sector shift
    int32_t e2s_ncg;      // group count
    int32_t e2s_ngdb;     // descriptor blocks
    int32_t e2s_ipb;      // inodes per block
    int32_t e2s_itpg;     // inode-table blocks per group
    struct ext2fs_group_desc* e2s_gd;  // e2s_ngdb * e2s_bsize bytes
    int32_t e2s_isize;    // bytes per inode-table slot
};

// ---- features ----
inline bool ext2fs_rev1(const struct ext2fs_state* fs) { return fs->e2s_sb.s_rev_level >= E2FS_REV1; }
// Feature words count from revision 1 on.
inline bool EXT2F_HAS_COMPAT(const struct ext2fs_state* fs, uint32_t f) {
    return ext2fs_rev1(fs) && (fs->e2s_sb.s_feature_compat & f) != 0;
}
inline bool EXT2F_HAS_INCOMPAT(const struct ext2fs_state* fs, uint32_t f) {
    return ext2fs_rev1(fs) && (fs->e2s_sb.s_feature_incompat & f) != 0;
}
inline bool EXT2F_HAS_ROCOMPAT(const struct ext2fs_state* fs, uint32_t f) {
    return ext2fs_rev1(fs) && (fs->e2s_sb.s_feature_ro_compat & f) != 0;
}

// ---- geometry ----
inline uint32_t ext2fs_sb_inode_size(const struct ext2fs_superblock* sb) {
    return sb->s_rev_level == E2FS_REV0 ? E2FS_REV0_INODE_SIZE : sb->s_inode_size;
}
// Block number to 512-byte sector, in 64 bits.
inline int64_t EXT2_FSBTODB(const struct ext2fs_state* fs, uint64_t b) { return (int64_t)(b << fs->e2s_fsbtodb); }
inline int64_t EXT2_DBTOFSB(const struct ext2fs_state* fs, int64_t d) { return d >> fs->e2s_fsbtodb; }
// Logical block of a byte offset, offset within its block, bytes of n blocks.
inline int64_t ext2_lblkno(const struct ext2fs_state* fs, int64_t off) { return off >> fs->e2s_bshift; }
inline int64_t ext2_blkoff(const struct ext2fs_state* fs, int64_t off) { return off & fs->e2s_qbmask; }
inline int64_t ext2_lblktosize(const struct ext2fs_state* fs, int64_t blk) { return blk << fs->e2s_bshift; }
inline int64_t ext2_blkroundup(const struct ext2fs_state* fs, int64_t size) {
    return (size + fs->e2s_qbmask) & ~fs->e2s_qbmask;
}
// The descriptor of group g.
inline struct ext2fs_group_desc* ext2fs_gd(const struct ext2fs_state* fs, uint32_t g) { return &fs->e2s_gd[g]; }
// Inode number to group, inode-table block and byte offset in that block.
inline uint32_t ext2_ino_to_cg(const struct ext2fs_state* fs, uint64_t ino) {
    return (uint32_t)((ino - 1) / fs->e2s_sb.s_inodes_per_group);
}
inline uint64_t ext2_ino_to_fsba(const struct ext2fs_state* fs, uint64_t ino) {
    return (uint64_t)ext2fs_gd(fs, ext2_ino_to_cg(fs, ino))->bg_inode_table +
           ((ino - 1) % fs->e2s_sb.s_inodes_per_group) / (uint32_t)fs->e2s_ipb;
}
inline uint32_t ext2_ino_to_fsbo(const struct ext2fs_state* fs, uint64_t ino) {
    return (uint32_t)(((ino - 1) % (uint32_t)fs->e2s_ipb) * (uint32_t)fs->e2s_isize);
}
// Block number to group and index in the group (the allocation view).
inline uint32_t ext2_dtog(const struct ext2fs_state* fs, uint64_t b) {
    return (uint32_t)((b - fs->e2s_sb.s_first_data_block) / fs->e2s_sb.s_frags_per_group);
}
inline uint32_t ext2_dtogd(const struct ext2fs_state* fs, uint64_t b) {
    return (uint32_t)((b - fs->e2s_sb.s_first_data_block) % fs->e2s_sb.s_frags_per_group);
}
inline uint64_t ext2_cgbase(const struct ext2fs_state* fs, uint32_t g) {
    return (uint64_t)g * fs->e2s_sb.s_frags_per_group + fs->e2s_sb.s_first_data_block;
}
// The block of descriptor-table block i.
inline uint64_t ext2_gdblock(const struct ext2fs_state* fs, int i) {
    return (uint64_t)fs->e2s_sb.s_first_data_block + 1 + (uint64_t)i;
}

// ---- file handle ----
// 16 bytes, host byte order.
struct ext2fs_fid {
    uint16_t e2fid_len;  // 16
    uint16_t e2fid_reserved;
    uint32_t e2fid_gen;
    uint64_t e2fid_ino;
};
static_assert(sizeof(struct ext2fs_fid) == 16);
static_assert(offsetof(struct ext2fs_fid, e2fid_gen) == 4 && offsetof(struct ext2fs_fid, e2fid_ino) == 8);
