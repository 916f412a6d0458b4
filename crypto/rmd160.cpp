// RIPEMD-160 as its designers published it: two parallel lines of five
// rounds over the same sixteen little-endian words.

#include "crypto/rmd160.h"

#include "crypto/endian_internal.h"
#include "crypto/md_common_internal.h"
#include "lib/libkern/libkern.h"

using namespace crypto_internal;

namespace {

// Computes RIPEMD-160 incrementally: RMD160Init sets the chaining state, RMD160Update feeds data
// to RMD160Transform in 64-byte blocks, and RMD160Final pads, writes the digest and wipes the
// context. The tables drive the 80 steps of the transform, R and RP choosing the message word and
// S and SP the rotation for the left and right lines. The bit count in the context also tells how
// many bytes are waiting in its buffer, so it must stay in step with the data fed in.
constexpr uint8_t R[80] = {
    0, 1, 2,  3,  4,  5,  6,  7,  8, 9, 10, 11, 12, 13, 14, 15, 7,  4,  13, 1,  10, 6,  15, 3, 12, 0, 9,
    5, 2, 14, 11, 8,  3,  10, 14, 4, 9, 15, 8,  1,  2,  7,  0,  6,  13, 11, 5,  12, 1,  9,  11, 10, 0, 8,
    12, 4, 13, 3, 7, 15, 14, 5,  6, 2, 4,  0,  5,  9,  7,  12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
constexpr uint8_t RP[80] = {
    5,  14, 7, 0, 9, 2,  11, 4, 13, 6,  15, 8,  1,  10, 3,  12, 6,  11, 3,  7, 0,  13, 5,  10, 14, 15, 8,
    12, 4,  9, 1, 2, 15, 5,  1, 3,  7,  14, 6,  9,  11, 8,  12, 2,  10, 0,  4, 13, 8,  6,  4,  1,  3,  11,
    15, 0,  5, 12, 2, 13, 9, 7, 10, 14, 12, 15, 10, 4,  1,  5,  8,  7,  6,  2, 13, 14, 0,  3,  9,  11};
constexpr uint8_t S[80] = {
    11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9, 8,  7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15,
    9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15, 14, 8, 13, 6,  5,  12, 7,  5,  11, 12, 14, 15, 14, 15,
    9,  8,  9,  14, 5,  6,  8,  6,  5,  12, 9,  15, 5,  11, 6, 8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr uint8_t SP[80] = {
    8,  9, 9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7, 12, 8, 9,  11, 7,  7,  12,
    7,  6, 15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7, 5,  15, 5, 8,  11, 14, 14,
    6,  14, 6, 9,  12, 9,  12, 5,  15, 8,  8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6, 5,  15, 13, 11, 11};
constexpr uint32_t K[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e};
constexpr uint32_t KP[5] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0x00000000};

inline uint32_t f(int round, uint32_t x, uint32_t y, uint32_t z) {
    switch (round) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    case 3: return (x & z) | (y & ~z);
    default: return x ^ (y | ~z);
    }
}

}  // namespace

extern "C" {

void RMD160Transform(uint32_t state[5], const uint8_t block[RMD160_BLOCK_LENGTH]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = le32dec(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    // Both lines start from the same chaining value and do not meet until the end.
    uint32_t ap = a, bp = b, cp = c, dp = d, ep = e;
    for (int j = 0; j < 80; ++j) {
        int round = j / 16;
        // t is worked out from the old words before the shift below replaces them.
        uint32_t t = rotl32(a + f(round, b, c, d) + x[R[j]] + K[round], S[j]) + e;
        a = e;
        e = d;
        d = rotl32(c, 10);
        c = b;
        b = t;
        t = rotl32(ap + f(4 - round, bp, cp, dp) + x[RP[j]] + KP[round], SP[j]) + ep;
        ap = ep;
        ep = dp;
        dp = rotl32(cp, 10);
        cp = bp;
        bp = t;
    }
    // Each new word adds an old one to one from each line, shifted by a place. The new state[0]
    // waits in t because state[4] still needs the old one.
    uint32_t t = state[1] + c + dp;
    state[1] = state[2] + d + ep;
    state[2] = state[3] + e + ap;
    state[3] = state[4] + a + bp;
    state[4] = state[0] + b + cp;
    state[0] = t;
    libkern::explicit_memset(x, 0, sizeof x);
}

// The buffer needs no clearing, as a count of 0 means that nothing in it is pending.
void RMD160Init(RMD160_CTX* ctx) {
    ctx->count = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
}

void RMD160Update(RMD160_CTX* ctx, const void* data, uint32_t len) {
    // Taken before the count rises, so it is the fill left by earlier calls: after 70 bytes the
    // count is 560 and have is 6.
    uint32_t have = static_cast<uint32_t>(ctx->count >> 3) & 63;
    // Widened before the shift, so that a len of 2^29 or more loses no bits.
    ctx->count += uint64_t{len} << 3;
    md_absorb<RMD160Transform>(ctx->state, ctx->buffer, have, data, len);
}

void RMD160Final(uint8_t digest[RMD160_DIGEST_LENGTH], RMD160_CTX* ctx) {
    uint8_t bits[8];
    // The length is saved before padding because md_pad is given RMD160Update, which raises the
    // count.
    le64enc(bits, ctx->count);
    md_pad<RMD160_CTX, RMD160Update>(ctx, static_cast<uint32_t>(ctx->count >> 3) & 63, bits);
    // A null digest skips the output, but the context is still wiped.
    if (digest != nullptr)
        for (int i = 0; i < 5; ++i) le32enc(digest + 4 * i, ctx->state[i]);
    // Leaves the state all zero, so RMD160Init is needed before the context is used again.
    libkern::explicit_memset(ctx, 0, sizeof *ctx);
}

}  // extern "C"
