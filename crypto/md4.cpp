// MD4 as RFC 1320 gives it.

#include "crypto/md4.h"

#include "crypto/endian_internal.h"
#include "crypto/md_common_internal.h"
#include "lib/libkern/libkern.h"

using namespace crypto_internal;

namespace {

// Computes MD4 over a message given in pieces of any length. MD4Init sets the chaining state,
// MD4Update passes data through the shared buffering code, which calls md4_transform for each full
// 64-byte block, and MD4Final pads, writes the state out little-endian and wipes the context. A
// context must therefore be initialised again before it is reused.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
// Bitwise majority: a result bit is 1 when at least two of the inputs have it set.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }

// Reads the block as sixteen little-endian words, in place.
void md4_transform(uint32_t* state, const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = le32dec(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    static constexpr uint8_t s1[4] = {3, 7, 11, 19};
    // Each line uses the register the line before just changed, so the four cannot be reordered.
    for (int i = 0; i < 16; i += 4) {
        a = rotl32(a + F(b, c, d) + x[i], s1[0]);
        d = rotl32(d + F(a, b, c) + x[i + 1], s1[1]);
        c = rotl32(c + F(d, a, b) + x[i + 2], s1[2]);
        b = rotl32(b + F(c, d, a) + x[i + 3], s1[3]);
    }
    static constexpr uint8_t s2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 4; ++i) {
        a = rotl32(a + G(b, c, d) + x[i] + 0x5a827999, s2[0]);
        d = rotl32(d + G(a, b, c) + x[i + 4] + 0x5a827999, s2[1]);
        c = rotl32(c + G(d, a, b) + x[i + 8] + 0x5a827999, s2[2]);
        b = rotl32(b + G(c, d, a) + x[i + 12] + 0x5a827999, s2[3]);
    }
    static constexpr uint8_t s3[4] = {3, 9, 11, 15};
    // With the offsets 0, 8, 4, 12 below, this visits the words as 0, 8, 4, 12, 2, 10, 6, 14, 1, 9
    // and so on.
    static constexpr uint8_t order3[4] = {0, 2, 1, 3};
    for (int k = 0; k < 4; ++k) {
        int i = order3[k];
        a = rotl32(a + H(b, c, d) + x[i] + 0x6ed9eba1, s3[0]);
        d = rotl32(d + H(a, b, c) + x[i + 8] + 0x6ed9eba1, s3[1]);
        c = rotl32(c + H(d, a, b) + x[i + 4] + 0x6ed9eba1, s3[2]);
        b = rotl32(b + H(c, d, a) + x[i + 12] + 0x6ed9eba1, s3[3]);
    }
    // Adding to the old state instead of replacing it keeps the block step from being simply
    // reversible.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    libkern::explicit_memset(x, 0, sizeof x);
}

}  // namespace

extern "C" {

void MD4Init(MD4_CTX* ctx) {
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

void MD4Update(MD4_CTX* ctx, const void* data, uint32_t len) {
    md_update32<MD4_CTX, md4_transform>(ctx, data, len);
}

void MD4Final(uint8_t digest[MD4_DIGEST_LENGTH], MD4_CTX* ctx) {
    uint8_t bits[8];
    le32enc(bits, ctx->count[0]);
    le32enc(bits + 4, ctx->count[1]);
    // A 3-byte message has count 24, so have is 3: 53 padding bytes reach 56, and the 8 count
    // bytes complete one block.
    md_pad<MD4_CTX, MD4Update>(ctx, (ctx->count[0] >> 3) & 63, bits);
    for (int i = 0; i < 4; ++i) le32enc(digest + 4 * i, ctx->state[i]);
    libkern::explicit_memset(ctx, 0, sizeof *ctx);
}

}  // extern "C"
