// Layout of a partial segment's summary block and of a superblock area:
// finfo records grow forwards from the header, inode-block addresses
// backwards from the end, and the checksums go in last.
#include <stddef.h>
#include <stdint.h>

#include "fs/lfs/lfs_extern.h"
#include "lib/libkern/libkern.h"

struct lfs_finfo* lfs_sum_first_finfo(const struct lfs_superblock* sb, void* summary) {
    return reinterpret_cast<struct lfs_finfo*>(static_cast<uint8_t*>(summary) + lfs_summary_header_size(sb));
}

struct lfs_finfo* lfs_finfo_next(struct lfs_finfo* fip) {
    return reinterpret_cast<struct lfs_finfo*>(reinterpret_cast<uint8_t*>(fip) + lfs_finfo_size(fip->finfo_nblocks));
}

uint32_t lfs_finfo_lastlength(const struct lfs_superblock* sb, uint32_t bcount) {
    return static_cast<uint32_t>(((bcount - 1) & sb->block_mask) + 1);
}

uint32_t lfs_sum_ninoblocks(const struct lfs_superblock* sb, uint32_t ninos) {
    return (ninos + sb->inodes_per_block - 1) / sb->inodes_per_block;
}

// Bytes left between the finfo records (finfo_bytes from the header's end)
// and the inode-block addresses; negative once they would meet.
int64_t lfs_sum_free_bytes(const struct lfs_superblock* sb, size_t finfo_bytes, uint32_t ninoblocks) {
    return static_cast<int64_t>(sb->summary_size) - static_cast<int64_t>(lfs_summary_header_size(sb)) -
           static_cast<int64_t>(finfo_bytes) - 4 * static_cast<int64_t>(ninoblocks);
}

// The version 2 serial is the superblock's, raised first; the checksums
// come after every other field is final.
void lfs_sum_finish(struct lfs_superblock* sb, void* summary, uint32_t data_cksum, uint64_t now) {
    struct lfs_summary* ssp = static_cast<struct lfs_summary*>(summary);
    if (sb->version == 1) {
        ssp->sum_ident = static_cast<uint32_t>(now);
    } else {
        ssp->sum_create = now;
        ssp->sum_serial = ++sb->serial;
        ssp->sum_ident = sb->ident;
    }
    ssp->sum_data_cksum = data_cksum;
    ssp->sum_cksum = lfs_summary_cksum(sb, summary);
}

void lfs_sb_to_area(struct lfs_superblock* sb, void* area) {
    sb->checksum = lfs_sb_cksum(sb);
    memcpy(area, sb, LFS_SBSIZE);
    memset(static_cast<uint8_t*>(area) + LFS_SBSIZE, 0, LFS_SBPAD - LFS_SBSIZE);
}
