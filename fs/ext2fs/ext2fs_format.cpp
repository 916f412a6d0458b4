// The ext2 on-disk format: the superblock check run before a superblock
// is used, the geometry derived from it, the groups holding superblock
// copies, and the accessors of an inode's size and block count.
//
// A superblock is outside input: besides the revision and feature rules,
// every field later used as a divisor, an array bound or a disk address
// of the descriptor table is bounded here (ext2fs_checkgeom), so a damaged
// image gives EINVAL at mount, never a division by zero or a read past
// the in-core arrays.

#include "lib/libkern/format.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/systm.h"
#include "fs/ext2fs/ext2fs.h"
#include "fs/ext2fs/ext2fs_dinode.h"
#include "fs/ext2fs/ext2fs_extern.h"
#include "ufs/ufs/inode.h"

namespace {

constexpr uint64_t kLow32 = 0xffffffffULL;
constexpr uint64_t kLow48 = 0xffffffffffffULL;
constexpr uint64_t kLargeFile = 1ULL << 31;  // sizes from here on need LARGEFILE
constexpr size_t kFeatureText = 256;

void print_features(const char* fmt, const char* bits, uint32_t val) {
    char buf[kFeatureText];
    (void)snprintb(buf, sizeof buf, bits, val);
    kern::printf(fmt, buf);
}

bool power_of(uint32_t n, uint32_t base) {
    while (n % base == 0) n /= base;
    return n == 1;
}

struct ext2fs_dinode* din(const struct inode* ip) { return ip->i_din.e2fs_din; }

bool has_huge_file(const struct inode* ip) { return EXT2F_HAS_ROCOMPAT(ip->i_e2fs, EXT2F_ROCOMPAT_HUGE_FILE); }

}  // namespace

extern "C" {

int ext2fs_checksb(const struct ext2fs_superblock* sb, int ronly) {
    if (sb->s_magic != E2FS_MAGIC) return EINVAL;
    if (sb->s_rev_level > E2FS_REV1) return EINVAL;
    if (sb->s_log_block_size > EXT2_MAXLOGBSIZE) return EINVAL;
    // Revision 0 has no feature words: whatever they hold is not examined.
    if (sb->s_rev_level == E2FS_REV0) return 0;
    if (sb->s_first_ino != EXT2_FIRSTINO) {
        kern::printf("ext2fs: unsupported first inode position\n");
        return EINVAL;
    }
    const uint32_t incompat = sb->s_feature_incompat & ~static_cast<uint32_t>(EXT2F_INCOMPAT_SUPP);
    if (incompat != 0) {
        print_features("ext2fs: unsupported incompat features: %s\n", EXT2F_INCOMPAT_BITS, incompat);
        return EINVAL;
    }
    const uint32_t rocompat = sb->s_feature_ro_compat & ~static_cast<uint32_t>(EXT2F_ROCOMPAT_SUPP);
    if (!ronly && rocompat != 0) {
        print_features("ext2fs: unsupported ro-incompat features: %s\n", EXT2F_ROCOMPAT_BITS, rocompat);
        return EROFS;
    }
    return 0;
}

int ext2fs_checkgeom(const struct ext2fs_superblock* sb, uint64_t devsize) {
    const uint64_t bsize = 1024ULL << sb->s_log_block_size;
    const uint32_t bpg = sb->s_blocks_per_group;
    const uint32_t ipg = sb->s_inodes_per_group;
    // Each group's two maps are one block each.
    if (bpg == 0 || ipg == 0 || bpg > bsize * 8 || ipg > bsize * 8) return EINVAL;
    // Allocation converts with the fragment count, the rest with the block
    // count: they must be the same groups.
    if (sb->s_frags_per_group != bpg) return EINVAL;
    const uint32_t isize = ext2fs_sb_inode_size(sb);
    if (isize < EXT2_DINODE_SIZE || isize > bsize || (isize & (isize - 1)) != 0) return EINVAL;
    if (sb->s_first_data_block >= sb->s_blocks_count) return EINVAL;
    const uint64_t ncg = (static_cast<uint64_t>(sb->s_blocks_count) - sb->s_first_data_block + bpg - 1) / bpg;
    // Every inode number up to s_inodes_count must have its group.
    if (ncg == 0 || static_cast<uint64_t>(sb->s_inodes_count) > ncg * ipg) return EINVAL;
    const uint64_t gdpb = bsize / E2FS_GD_SIZE;
    const uint64_t ngdb = (ncg + gdpb - 1) / gdpb;
    const uint64_t gdend = static_cast<uint64_t>(sb->s_first_data_block) + 1 + ngdb;  // first block past the table
    if (devsize != 0 && gdend * (bsize / 512) > devsize) return EINVAL;
    return 0;
}

void ext2fs_compute_geometry(struct ext2fs_state* fs) {
    const struct ext2fs_superblock* sb = &fs->e2s_sb;
    fs->e2s_bshift = static_cast<int32_t>(sb->s_log_block_size) + 10;
    fs->e2s_bsize = 1 << fs->e2s_bshift;
    fs->e2s_bmask = ~(fs->e2s_bsize - 1);
    fs->e2s_qbmask = fs->e2s_bsize - 1;
    fs->e2s_fsbtodb = static_cast<int32_t>(sb->s_log_block_size) + 1;
    // In 64 bits: a block count near 2^32 must not wrap the rounding up.
    const uint64_t bpg = sb->s_blocks_per_group;
    fs->e2s_ncg = static_cast<int32_t>((uint64_t{sb->s_blocks_count} - sb->s_first_data_block + bpg - 1) / bpg);
    const int32_t gdpb = fs->e2s_bsize / E2FS_GD_SIZE;
    fs->e2s_ngdb = (fs->e2s_ncg + gdpb - 1) / gdpb;
    fs->e2s_isize = static_cast<int32_t>(ext2fs_sb_inode_size(sb));
    fs->e2s_ipb = fs->e2s_bsize / fs->e2s_isize;
    fs->e2s_itpg = static_cast<int32_t>(sb->s_inodes_per_group / static_cast<uint32_t>(fs->e2s_ipb));
}

bool ext2fs_cg_has_sb(const struct ext2fs_state* fs, uint32_t g) {
    if (!EXT2F_HAS_ROCOMPAT(fs, EXT2F_ROCOMPAT_SPARSESUPER)) return true;
    if (g <= 1) return true;
    return power_of(g, 3) || power_of(g, 5) || power_of(g, 7);
}

uint32_t ext2fs_sb_copies(const struct ext2fs_state* fs, uint32_t ncg) {
    uint32_t n = 0;
    for (uint32_t g = 0; g < ncg; g++)
        if (ext2fs_cg_has_sb(fs, g)) n++;
    return n;
}

uint64_t ext2fs_size(const struct inode* ip) {
    const struct ext2fs_dinode* dp = din(ip);
    uint64_t size = dp->i_size;
    if ((dp->i_mode & EXT2_IFMT) == EXT2_IFREG) size |= static_cast<uint64_t>(dp->i_size_high) << 32;
    return size;
}

int ext2fs_setsize(struct inode* ip, uint64_t size) {
    struct ext2fs_dinode* dp = din(ip);
    struct ext2fs_state* fs = ip->i_e2fs;
    const uint16_t fmt = dp->i_mode & EXT2_IFMT;
    if (fmt != EXT2_IFREG && dp->i_mode != 0) {
        if (size >= kLargeFile) return EFBIG;
        dp->i_size = static_cast<uint32_t>(size);
        return 0;
    }
    // Refused before anything is stored: a failed grow leaves the size as it was.
    if (size >= kLargeFile) {
        if (!ext2fs_rev1(fs)) return EFBIG;
        if ((fs->e2s_sb.s_feature_ro_compat & EXT2F_ROCOMPAT_LARGEFILE) == 0) {
            fs->e2s_sb.s_feature_ro_compat |= EXT2F_ROCOMPAT_LARGEFILE;
            fs->e2s_modified = 1;
        }
    }
    dp->i_size_high = static_cast<uint32_t>(size >> 32);
    dp->i_size = static_cast<uint32_t>(size);
    return 0;
}

uint64_t ext2fs_nblock(const struct inode* ip) {
    const struct ext2fs_dinode* dp = din(ip);
    uint64_t n = dp->i_blocks;
    if (has_huge_file(ip)) {
        n |= static_cast<uint64_t>(dp->l_i_blocks_hi) << 32;
        if (dp->i_flags & EXT2_HUGE_FILE_FL) n <<= ip->i_e2fs->e2s_fsbtodb;
    }
    return n;
}

int ext2fs_setnblock(struct inode* ip, uint64_t nblock) {
    struct ext2fs_dinode* dp = din(ip);
    if (nblock <= kLow32) {
        dp->i_flags &= ~EXT2_HUGE_FILE_FL;
        dp->i_blocks = static_cast<uint32_t>(nblock);
        return 0;
    }
    if (!has_huge_file(ip)) return EFBIG;
    if (nblock <= kLow48) {
        dp->i_flags &= ~EXT2_HUGE_FILE_FL;
        dp->i_blocks = static_cast<uint32_t>(nblock);
        dp->l_i_blocks_hi = static_cast<uint16_t>(nblock >> 32);
        return 0;
    }
    const uint64_t m = nblock >> ip->i_e2fs->e2s_fsbtodb;
    if (m > kLow48) return EFBIG;
    dp->i_flags |= EXT2_HUGE_FILE_FL;
    dp->i_blocks = static_cast<uint32_t>(m);
    dp->l_i_blocks_hi = static_cast<uint16_t>(m >> 32);
    return 0;
}

}  // extern "C"
