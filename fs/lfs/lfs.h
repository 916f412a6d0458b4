// On-disk formats of the log-structured file system: the superblock and its
// areas, the ifile records, the 128-byte dinode and the partial-segment
// summary.  Every multi-byte field is little-endian; the board and the host
// are little-endian too, so the records are read in place.  Version 1 and
// version 2 differ where noted; the mount fills the version 1 gaps.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define LFS_MAGIC 0x070162u
#define LFS_VERSION 2u  // the newest version the mount accepts

// Byte offsets and sizes of the partition layout.
#define LFS_LABELPAD 8192u     // bytes 0-8191 are never read nor written
#define LFS_SBPAD 8192u        // a superblock area: 512 bytes, then zeros
#define LFS_SBSIZE 512u
#define LFS_SB_CKSUM_LEN 508u  // the checksum covers everything before it
#define LFS_MAXNUMSB 10
#define LFS_SB_SECTOR (LFS_LABELPAD / 512u)  // where the mount looks first
#define LFS_V1_SUMMARY_SIZE 512u

// Block pointers and inode numbers with a meaning of their own.
#define LFS_UNUSED_DADDR 0      // a hole; in a map entry, a free inode
#define LFS_UNASSIGNED (-1)     // what the block map answers for a hole
#define LFS_UNWRITTEN (-2)      // reserved, waiting for the segment writer
#define LFS_UNUSED_INUM 0u      // never used; ends the free list
#define LFS_IFILE_INUM 1u
#define ULFS_ROOTINO 2u
#define LFS_ORPHAN_NEXTFREE 0xffffffffu

#define LFS_PF_CLEAN 0x0001u  // persistent_flags: unmounted cleanly

// Superblock.  Fields named unused_* are written by the image builder,
// mean nothing here and survive because the whole image is written back.
struct lfs_superblock {
    uint32_t magic;
    uint32_t version;
    uint32_t fs_size;
    uint32_t seg_size;  // version 1 in blocks, version 2 in bytes
    uint32_t disk_size;
    uint32_t block_size;
    uint32_t frag_size;
    uint32_t frags_per_block;
    uint32_t free_head;
    int32_t free_frags;
    uint32_t file_count;
    int32_t avail_frags;
    int32_t uncommitted_inodes;
    int32_t ifile_addr;
    uint32_t unused_ifile_ino;
    int32_t last_seg;
    int32_t next_seg;
    int32_t cur_seg;
    int32_t log_offset;
    int32_t last_pseg;
    uint32_t v1_tstamp;
    uint32_t min_free_pct;
    uint64_t max_file_size;
    uint32_t frags_per_seg;
    uint32_t inodes_per_block;
    uint32_t ifile_per_block;
    uint32_t segusage_per_block;
    uint32_t addrs_per_block;
    uint32_t seg_count;
    uint32_t unused_120;
    uint32_t cleaner_info_blocks;
    uint32_t seg_table_blocks;
    uint32_t unused_132;
    uint32_t unused_136;
    uint32_t block_shift;
    uint32_t frag_shift;
    uint32_t frags_per_block_shift;
    uint64_t block_mask;
    uint64_t frag_mask;
    uint64_t unused_168;
    uint32_t v1_addr_shift;
    uint32_t unused_180;
    int32_t max_symlink_len;
    int32_t sb_addrs[LFS_MAXNUMSB];  // version 1 in sectors, version 2 in fragments
    uint32_t clean_segs;
    char mount_path[90];
    uint16_t persistent_flags;
    int32_t dirty_meta;
    uint32_t min_free_segs;
    uint32_t summary_size;  // version 1: 512, set at mount
    uint64_t serial;
    uint32_t inode_block_size;  // version 1: block_size, set at mount
    int32_t seg0_addr;          // version 1: sb_addrs[0], set at mount
    uint64_t tstamp;            // version 1: v1_tstamp, set at mount
    uint32_t inode_format;
    uint32_t interleave;
    uint32_t ident;
    uint32_t v1_frag_addr_shift;
    uint32_t reserved_segs;
    uint8_t pad[128];
    uint32_t checksum;
};

static_assert(sizeof(struct lfs_superblock) == LFS_SBSIZE);
static_assert(offsetof(struct lfs_superblock, magic) == 0);
static_assert(offsetof(struct lfs_superblock, version) == 4);
static_assert(offsetof(struct lfs_superblock, fs_size) == 8);
static_assert(offsetof(struct lfs_superblock, seg_size) == 12);
static_assert(offsetof(struct lfs_superblock, disk_size) == 16);
static_assert(offsetof(struct lfs_superblock, block_size) == 20);
static_assert(offsetof(struct lfs_superblock, frag_size) == 24);
static_assert(offsetof(struct lfs_superblock, frags_per_block) == 28);
static_assert(offsetof(struct lfs_superblock, free_head) == 32);
static_assert(offsetof(struct lfs_superblock, free_frags) == 36);
static_assert(offsetof(struct lfs_superblock, file_count) == 40);
static_assert(offsetof(struct lfs_superblock, avail_frags) == 44);
static_assert(offsetof(struct lfs_superblock, uncommitted_inodes) == 48);
static_assert(offsetof(struct lfs_superblock, ifile_addr) == 52);
static_assert(offsetof(struct lfs_superblock, unused_ifile_ino) == 56);
static_assert(offsetof(struct lfs_superblock, last_seg) == 60);
static_assert(offsetof(struct lfs_superblock, next_seg) == 64);
static_assert(offsetof(struct lfs_superblock, cur_seg) == 68);
static_assert(offsetof(struct lfs_superblock, log_offset) == 72);
static_assert(offsetof(struct lfs_superblock, last_pseg) == 76);
static_assert(offsetof(struct lfs_superblock, v1_tstamp) == 80);
static_assert(offsetof(struct lfs_superblock, min_free_pct) == 84);
static_assert(offsetof(struct lfs_superblock, max_file_size) == 88);
static_assert(offsetof(struct lfs_superblock, frags_per_seg) == 96);
static_assert(offsetof(struct lfs_superblock, inodes_per_block) == 100);
static_assert(offsetof(struct lfs_superblock, ifile_per_block) == 104);
static_assert(offsetof(struct lfs_superblock, segusage_per_block) == 108);
static_assert(offsetof(struct lfs_superblock, addrs_per_block) == 112);
static_assert(offsetof(struct lfs_superblock, seg_count) == 116);
static_assert(offsetof(struct lfs_superblock, unused_120) == 120);
static_assert(offsetof(struct lfs_superblock, cleaner_info_blocks) == 124);
static_assert(offsetof(struct lfs_superblock, seg_table_blocks) == 128);
static_assert(offsetof(struct lfs_superblock, unused_132) == 132);
static_assert(offsetof(struct lfs_superblock, unused_136) == 136);
static_assert(offsetof(struct lfs_superblock, block_shift) == 140);
static_assert(offsetof(struct lfs_superblock, frag_shift) == 144);
static_assert(offsetof(struct lfs_superblock, frags_per_block_shift) == 148);
static_assert(offsetof(struct lfs_superblock, block_mask) == 152);
static_assert(offsetof(struct lfs_superblock, frag_mask) == 160);
static_assert(offsetof(struct lfs_superblock, unused_168) == 168);
static_assert(offsetof(struct lfs_superblock, v1_addr_shift) == 176);
static_assert(offsetof(struct lfs_superblock, unused_180) == 180);
static_assert(offsetof(struct lfs_superblock, max_symlink_len) == 184);
static_assert(offsetof(struct lfs_superblock, sb_addrs) == 188);
static_assert(offsetof(struct lfs_superblock, clean_segs) == 228);
static_assert(offsetof(struct lfs_superblock, mount_path) == 232);
static_assert(offsetof(struct lfs_superblock, persistent_flags) == 322);
static_assert(offsetof(struct lfs_superblock, dirty_meta) == 324);
static_assert(offsetof(struct lfs_superblock, min_free_segs) == 328);
static_assert(offsetof(struct lfs_superblock, summary_size) == 332);
static_assert(offsetof(struct lfs_superblock, serial) == 336);
static_assert(offsetof(struct lfs_superblock, inode_block_size) == 344);
static_assert(offsetof(struct lfs_superblock, seg0_addr) == 348);
static_assert(offsetof(struct lfs_superblock, tstamp) == 352);
static_assert(offsetof(struct lfs_superblock, inode_format) == 360);
static_assert(offsetof(struct lfs_superblock, interleave) == 364);
static_assert(offsetof(struct lfs_superblock, ident) == 368);
static_assert(offsetof(struct lfs_superblock, v1_frag_addr_shift) == 372);
static_assert(offsetof(struct lfs_superblock, reserved_segs) == 376);
static_assert(offsetof(struct lfs_superblock, pad) == 380);
static_assert(offsetof(struct lfs_superblock, checksum) == 508);

// Cleaner information: the first seven words of ifile block 0.
#define LFS_CLEANER_MUST_CLEAN 0x1u  // the writer is blocked on clean segments
struct lfs_cleaner_info {
    uint32_t clean;
    uint32_t dirty;
    int32_t bfree;
    int32_t avail;
    uint32_t free_head;  // version 2 only
    uint32_t free_tail;
    uint32_t flags;
};
static_assert(sizeof(struct lfs_cleaner_info) == 28);
static_assert(offsetof(struct lfs_cleaner_info, dirty) == 4);
static_assert(offsetof(struct lfs_cleaner_info, bfree) == 8);
static_assert(offsetof(struct lfs_cleaner_info, avail) == 12);
static_assert(offsetof(struct lfs_cleaner_info, free_head) == 16);
static_assert(offsetof(struct lfs_cleaner_info, free_tail) == 20);
static_assert(offsetof(struct lfs_cleaner_info, flags) == 24);

// Segment-usage flags.
#define SEGUSE_ACTIVE 0x01u
#define SEGUSE_DIRTY 0x02u
#define SEGUSE_SUPERBLOCK 0x04u
#define SEGUSE_EMPTY 0x10u
#define SEGUSE_INVAL 0x20u

// A version 1 record is the first 16 bytes of the version 2 one.
struct lfs_segusage {
    uint32_t su_nbytes;
    uint32_t su_olastmod;  // version 1 only
    uint16_t su_nsums;
    uint16_t su_ninos;
    uint32_t su_flags;
    uint64_t su_lastmod;  // version 2 only
};
#define LFS_SEGUSAGE_V1_SIZE 16u
#define LFS_SEGUSAGE_V2_SIZE 24u
static_assert(sizeof(struct lfs_segusage) == LFS_SEGUSAGE_V2_SIZE);
static_assert(offsetof(struct lfs_segusage, su_olastmod) == 4);
static_assert(offsetof(struct lfs_segusage, su_nsums) == 8);
static_assert(offsetof(struct lfs_segusage, su_ninos) == 10);
static_assert(offsetof(struct lfs_segusage, su_flags) == 12);
static_assert(offsetof(struct lfs_segusage, su_lastmod) == LFS_SEGUSAGE_V1_SIZE);

// Inode-map entry; version 1 stops before the access time.
struct lfs_ifile_entry {
    uint32_t if_version;
    int32_t if_daddr;
    uint32_t if_nextfree;
    uint32_t if_atime_sec;   // version 2 only
    uint32_t if_atime_nsec;  // version 2 only
};
#define LFS_IFILE_V1_SIZE 12u
#define LFS_IFILE_V2_SIZE 20u
static_assert(sizeof(struct lfs_ifile_entry) == LFS_IFILE_V2_SIZE);
static_assert(offsetof(struct lfs_ifile_entry, if_daddr) == 4);
static_assert(offsetof(struct lfs_ifile_entry, if_nextfree) == 8);
static_assert(offsetof(struct lfs_ifile_entry, if_atime_sec) == LFS_IFILE_V1_SIZE);
static_assert(offsetof(struct lfs_ifile_entry, if_atime_nsec) == 16);

// The on-disk inode.
#define ULFS_NDADDR 12
#define ULFS_NIADDR 3
#define LFS_DINODE_SIZE 128u
#define LFS_MAXSYMLINKLEN ((ULFS_NDADDR + ULFS_NIADDR) * 4)
struct lfs_dinode {
    uint16_t di_mode;
    int16_t di_nlink;
    uint32_t di_inumber;
    uint64_t di_size;
    int32_t di_atime;
    int32_t di_atimensec;
    int32_t di_mtime;
    int32_t di_mtimensec;
    int32_t di_ctime;
    int32_t di_ctimensec;
    int32_t di_db[ULFS_NDADDR];
    int32_t di_ib[ULFS_NIADDR];
    uint32_t di_flags;
    uint32_t di_blocks;  // fragments of data and indirect blocks
    int32_t di_gen;
    uint32_t di_uid;
    uint32_t di_gid;
    uint64_t di_modrev;
};
static_assert(sizeof(struct lfs_dinode) == LFS_DINODE_SIZE);
static_assert(offsetof(struct lfs_dinode, di_nlink) == 2);
static_assert(offsetof(struct lfs_dinode, di_inumber) == 4);
static_assert(offsetof(struct lfs_dinode, di_size) == 8);
static_assert(offsetof(struct lfs_dinode, di_atime) == 16);
static_assert(offsetof(struct lfs_dinode, di_atimensec) == 20);
static_assert(offsetof(struct lfs_dinode, di_mtime) == 24);
static_assert(offsetof(struct lfs_dinode, di_mtimensec) == 28);
static_assert(offsetof(struct lfs_dinode, di_ctime) == 32);
static_assert(offsetof(struct lfs_dinode, di_ctimensec) == 36);
static_assert(offsetof(struct lfs_dinode, di_db) == 40);
static_assert(offsetof(struct lfs_dinode, di_ib) == 88);
static_assert(offsetof(struct lfs_dinode, di_flags) == 100);
static_assert(offsetof(struct lfs_dinode, di_blocks) == 104);
static_assert(offsetof(struct lfs_dinode, di_gen) == 108);
static_assert(offsetof(struct lfs_dinode, di_uid) == 112);
static_assert(offsetof(struct lfs_dinode, di_gid) == 116);
static_assert(offsetof(struct lfs_dinode, di_modrev) == 120);

// Partial-segment summary.
#define SUM_MAGIC 0x061561u
#define SUM_DIROP 0x01u
#define SUM_CONT 0x02u
#define SUM_CLEAN 0x04u
#define SUM_RECLAIM 0x10u

// Version 1 ends the header at sum_reclaim_ino's offset.
struct lfs_summary {
    uint32_t sum_cksum;
    uint32_t sum_data_cksum;
    uint32_t sum_magic;
    int32_t sum_next_seg;
    uint32_t sum_ident;  // version 1: creation time
    uint16_t sum_nfinfo;
    uint16_t sum_ninos;
    uint16_t sum_flags;
    uint16_t sum_pad;
    uint32_t sum_reclaim_ino;  // version 2 only
    uint64_t sum_serial;       // version 2 only
    uint64_t sum_create;       // version 2 only
};
#define LFS_SUMMARY_V1_SIZE 28u
#define LFS_SUMMARY_V2_SIZE 48u
static_assert(sizeof(struct lfs_summary) == LFS_SUMMARY_V2_SIZE);
static_assert(offsetof(struct lfs_summary, sum_data_cksum) == 4);
static_assert(offsetof(struct lfs_summary, sum_magic) == 8);
static_assert(offsetof(struct lfs_summary, sum_next_seg) == 12);
static_assert(offsetof(struct lfs_summary, sum_ident) == 16);
static_assert(offsetof(struct lfs_summary, sum_nfinfo) == 20);
static_assert(offsetof(struct lfs_summary, sum_ninos) == 22);
static_assert(offsetof(struct lfs_summary, sum_flags) == 24);
static_assert(offsetof(struct lfs_summary, sum_pad) == 26);
static_assert(offsetof(struct lfs_summary, sum_reclaim_ino) == LFS_SUMMARY_V1_SIZE);
static_assert(offsetof(struct lfs_summary, sum_serial) == 32);
static_assert(offsetof(struct lfs_summary, sum_create) == 40);

// File-information record: 16 bytes, then finfo_nblocks logical block
// numbers (indirect blocks negative).
struct lfs_finfo {
    uint32_t finfo_nblocks;
    uint32_t finfo_version;
    uint32_t finfo_ino;
    uint32_t finfo_lastlength;
    int32_t finfo_blocks[];
};
#define LFS_FINFO_SIZE 16u
static_assert(sizeof(struct lfs_finfo) == LFS_FINFO_SIZE);
static_assert(offsetof(struct lfs_finfo, finfo_version) == 4);
static_assert(offsetof(struct lfs_finfo, finfo_ino) == 8);
static_assert(offsetof(struct lfs_finfo, finfo_lastlength) == 12);
static_assert(offsetof(struct lfs_finfo, finfo_blocks) == LFS_FINFO_SIZE);
