// Checksums of the log: 16-bit little-endian words XORed together.  A
// range needs no alignment, and the sum is the same on any host.
#include <stddef.h>
#include <stdint.h>

#include "fs/lfs/lfs_extern.h"

namespace {

uint32_t cksum_bytes(const uint8_t* b, size_t len, uint32_t sum) {
    for (size_t i = 0; i + 1 < len; i += 2)
        sum ^= static_cast<uint32_t>(b[i]) | static_cast<uint32_t>(b[i + 1]) << 8;
    return sum;
}

}  // namespace

// A summary or superblock is summed at every write: an aligned range goes
// four bytes at a time, the two halves of each being two of the words.
uint32_t lfs_cksum_part(const void* p, size_t len, uint32_t sum) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    if ((reinterpret_cast<uintptr_t>(b) & 3) != 0 || len < 16) return cksum_bytes(b, len, sum);
    const size_t words = len / 4;
    const uint32_t* w = reinterpret_cast<const uint32_t*>(b);
    uint32_t x0 = 0, x1 = 0, x2 = 0, x3 = 0;
    size_t i = 0;
    for (; i + 4 <= words; i += 4) {
        x0 ^= w[i];
        x1 ^= w[i + 1];
        x2 ^= w[i + 2];
        x3 ^= w[i + 3];
    }
    for (; i < words; i++) x0 ^= w[i];
    uint32_t x = x0 ^ x1 ^ x2 ^ x3;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    x = __builtin_bswap32(x);
#endif
    sum ^= (x ^ (x >> 16)) & 0xffffu;
    return cksum_bytes(b + words * 4, len - words * 4, sum);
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
