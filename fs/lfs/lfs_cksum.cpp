// Checksums of the log: 16-bit little-endian words XORed together.  Read
// byte by byte, so ranges need no alignment and the sum is the same on any
// host.
#include <stddef.h>
#include <stdint.h>

#include "fs/lfs/lfs_extern.h"

uint32_t lfs_cksum_part(const void* p, size_t len, uint32_t sum) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    len &= ~static_cast<size_t>(1);  // a trailing odd byte is not summed
    for (size_t i = 0; i < len; i += 2)
        sum ^= static_cast<uint32_t>(b[i]) | static_cast<uint32_t>(b[i + 1]) << 8;
    return sum;
}

uint32_t cksum(const void* p, size_t len) { return lfs_cksum_part(p, len, 0); }

uint32_t lfs_sb_cksum(const struct lfs_superblock* sb) { return cksum(sb, LFS_SB_CKSUM_LEN); }

uint32_t lfs_summary_cksum(const struct lfs_superblock* sb, const void* summary) {
    const uint8_t* b = static_cast<const uint8_t*>(summary);
    return cksum(b + sizeof(uint32_t), sb->summary_size - sizeof(uint32_t));
}

// The data checksum takes the first word of every block-sized step of each
// described block, in log order; the caller carries sum from block to block.
uint32_t lfs_data_cksum_block(const struct lfs_superblock* sb, const void* data, size_t bytes, uint32_t sum) {
    const uint8_t* b = static_cast<const uint8_t*>(data);
    for (size_t off = 0; off < bytes; off += sb->block_size)
        sum = lfs_cksum_part(b + off, sizeof(uint32_t), sum);
    return sum;
}
