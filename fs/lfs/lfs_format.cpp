// Arithmetic over the on-disk formats: segment and sector addresses, where
// the ifile keeps a record, and the superblock fields the mount must trust
// before it shifts, divides or loops by them.
#include <stddef.h>
#include <stdint.h>

#include "fs/lfs/lfs_extern.h"
#include "sys/errno.h"

// Version 1 images are taken in the version 2 address units (fragments);
// whether a version 1 image needs a conversion of its own is still open.
uint32_t lfs_seg_length(const struct lfs_superblock* sb) {
    if (sb->version == 1)
        return sb->seg_size << sb->v1_addr_shift;
    return sb->seg_size >> sb->frag_shift;
}

uint32_t lfs_dtosn(const struct lfs_superblock* sb, lfs_daddr_t daddr) {
    return (static_cast<uint32_t>(daddr) - static_cast<uint32_t>(sb->seg0_addr)) / lfs_seg_length(sb);
}

lfs_daddr_t lfs_sntod(const struct lfs_superblock* sb, uint32_t sn) {
    return static_cast<lfs_daddr_t>(sn * lfs_seg_length(sb) + static_cast<uint32_t>(sb->seg0_addr));
}

// Version 1 addresses are 512-byte sectors already.
int64_t lfs_fsbtodb(const struct lfs_superblock* sb, lfs_daddr_t daddr) {
    if (sb->version == 1) return daddr;
    return static_cast<int64_t>(daddr) << (sb->frag_shift - 9);
}

// Segment 0 of a version 2 image may start inside the label pad; the log
// begins at the pad's end and, when the segment holds a superblock area,
// after that area too, so the first summary never lands on either.
lfs_daddr_t lfs_seg_first_pseg(const struct lfs_superblock* sb, uint32_t sn, uint32_t su_flags) {
    lfs_daddr_t start = lfs_sntod(sb, sn);
    const lfs_daddr_t pad = static_cast<lfs_daddr_t>(LFS_LABELPAD >> sb->frag_shift);
    if (sb->version >= 2 && sn == 0 && start < pad)
        start = pad;
    if (su_flags & SEGUSE_SUPERBLOCK)
        start += static_cast<lfs_daddr_t>(LFS_SBPAD >> sb->frag_shift);
    return start;
}

size_t lfs_summary_header_size(const struct lfs_superblock* sb) {
    return sb->version == 1 ? LFS_SUMMARY_V1_SIZE : LFS_SUMMARY_V2_SIZE;
}

size_t lfs_segusage_size(const struct lfs_superblock* sb) {
    return sb->version == 1 ? LFS_SEGUSAGE_V1_SIZE : LFS_SEGUSAGE_V2_SIZE;
}

size_t lfs_ifile_entry_size(const struct lfs_superblock* sb) {
    return sb->version == 1 ? LFS_IFILE_V1_SIZE : LFS_IFILE_V2_SIZE;
}

void lfs_segusage_where(const struct lfs_superblock* sb, uint32_t sn, int64_t* lbn, uint32_t* idx) {
    const uint32_t per = sb->segusage_per_block;
    *lbn = sb->cleaner_info_blocks + sn / per;
    *idx = sb->version == 1 ? (sn & (per - 1)) : sn % per;
}

void lfs_ifile_where(const struct lfs_superblock* sb, uint64_t ino, int64_t* lbn, uint32_t* idx) {
    const uint32_t per = sb->ifile_per_block;
    *lbn = static_cast<int64_t>(sb->cleaner_info_blocks + sb->seg_table_blocks + ino / per);
    *idx = static_cast<uint32_t>(ino % per);
}

static bool pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

static bool log2_is(uint32_t v, uint32_t shift) { return shift < 32 && (uint64_t{1} << shift) == v; }

static bool sizes_ok(const struct lfs_superblock* sb) {
    if (!pow2(sb->block_size) || sb->block_size < 512 || sb->block_size > 65536)
        return false;
    if (!pow2(sb->frag_size) || sb->frag_size < 512 || sb->frag_size > sb->block_size)
        return false;
    if (sb->frags_per_block != sb->block_size / sb->frag_size)
        return false;
    if (!log2_is(sb->block_size, sb->block_shift) || !log2_is(sb->frag_size, sb->frag_shift) ||
        !log2_is(sb->frags_per_block, sb->frags_per_block_shift))
        return false;
    return sb->block_mask == sb->block_size - 1u && sb->frag_mask == sb->frag_size - 1u;
}

static bool log_ok(const struct lfs_superblock* sb) {
    if (sb->summary_size <= lfs_summary_header_size(sb))
        return false;
    if (sb->inodes_per_block == 0 || sb->inode_block_size / LFS_DINODE_SIZE < sb->inodes_per_block)
        return false;
    if (sb->addrs_per_block != sb->block_size / 4)
        return false;
    if (sb->version == 1 && sb->v1_addr_shift >= 32)
        return false;
    const uint64_t seglen = sb->version == 1 ? uint64_t{sb->seg_size} << sb->v1_addr_shift
                                             : uint64_t{sb->seg_size} >> sb->frag_shift;
    if (seglen == 0 || seglen > UINT32_MAX || sb->seg_count == 0)
        return false;
    return uint64_t{sb->seg_count} * sb->frags_per_seg <= sb->fs_size;
}

static bool ifile_ok(const struct lfs_superblock* sb) {
    const uint32_t su = sb->segusage_per_block, ie = sb->ifile_per_block;
    if (su == 0 || su > sb->block_size / lfs_segusage_size(sb) || (sb->version == 1 && !pow2(su)))
        return false;
    if (ie == 0 || ie > sb->block_size / lfs_ifile_entry_size(sb))
        return false;
    if (sb->cleaner_info_blocks == 0)
        return false;
    return sb->seg_table_blocks >= (uint64_t{sb->seg_count} + su - 1) / su;
}

// For an image whose version 1 gaps the mount has already filled.
int lfs_sb_fields_ok(const struct lfs_superblock* sb) {
    if (sb->magic != LFS_MAGIC || sb->version < 1 || sb->version > LFS_VERSION || sb->inode_format != 0)
        return EINVAL;
    if (!sizes_ok(sb) || !log_ok(sb) || !ifile_ok(sb))
        return EINVAL;
    if (sb->max_symlink_len > LFS_MAXSYMLINKLEN)
        return EINVAL;
    return 0;
}
