// MD5 as RFC 1321 gives it.

#include "crypto/md5.h"

#include "crypto/endian_internal.h"
#include "crypto/md_common_internal.h"
#include "lib/libkern/libkern.h"

using namespace crypto_internal;

namespace {

// T[i] = floor(2^32 * |sin(i + 1)|), RFC 1321 section 3.4.
constexpr uint32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// One step: a receives the new value while b, c and d are only read. The arguments are pasted in
// as text and a is assigned, so the first four must be plain variables; callers rotate their order
// instead of moving values.
#define MD5_STEP(f, a, b, c, d, x, t, s) a = b + rotl32(a + f(b, c, d) + (x) + (t), s)
// Picks y where x has a 1 and z where it has a 0, the same as (x & y) | (~x & z) with one
// operation less.
#define MD5_F(x, y, z) (z ^ (x & (y ^ z)))
// The same selection with z choosing: x where z is 1, y where it is 0.
#define MD5_G(x, y, z) (y ^ (z & (x ^ y)))
#define MD5_H(x, y, z) (x ^ y ^ z)
#define MD5_I(x, y, z) (y ^ (x | ~z))

// Reads the block as sixteen little-endian words, in place.
void md5_transform(uint32_t* state, const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = le32dec(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Four steps bring the registers back to their starting roles, so the loop advances by 4.
    // Every step reads the result of the one before, so their order is fixed.
    for (int i = 0; i < 16; i += 4) {
        MD5_STEP(MD5_F, a, b, c, d, x[i], T[i], 7);
        MD5_STEP(MD5_F, d, a, b, c, x[i + 1], T[i + 1], 12);
        MD5_STEP(MD5_F, c, d, a, b, x[i + 2], T[i + 2], 17);
        MD5_STEP(MD5_F, b, c, d, a, x[i + 3], T[i + 3], 22);
    }
    for (int i = 16; i < 32; i += 4) {
        // The word index moves on by 5 per step, modulo 16: i = 16 gives 81 & 15 = 1, then 6, 11
        // and 0.
        MD5_STEP(MD5_G, a, b, c, d, x[(5 * i + 1) & 15], T[i], 5);
        MD5_STEP(MD5_G, d, a, b, c, x[(5 * i + 6) & 15], T[i + 1], 9);
        MD5_STEP(MD5_G, c, d, a, b, x[(5 * i + 11) & 15], T[i + 2], 14);
        MD5_STEP(MD5_G, b, c, d, a, x[(5 * i + 16) & 15], T[i + 3], 20);
    }
    for (int i = 32; i < 48; i += 4) {
        // Here the stride is 3: i = 32 gives 101 & 15 = 5, then 8, 11 and 14.
        MD5_STEP(MD5_H, a, b, c, d, x[(3 * i + 5) & 15], T[i], 4);
        MD5_STEP(MD5_H, d, a, b, c, x[(3 * i + 8) & 15], T[i + 1], 11);
        MD5_STEP(MD5_H, c, d, a, b, x[(3 * i + 11) & 15], T[i + 2], 16);
        MD5_STEP(MD5_H, b, c, d, a, x[(3 * i + 14) & 15], T[i + 3], 23);
    }
    for (int i = 48; i < 64; i += 4) {
        // Here the stride is 7: i = 48 gives 336 & 15 = 0, then 7, 14 and 5.
        MD5_STEP(MD5_I, a, b, c, d, x[(7 * i) & 15], T[i], 6);
        MD5_STEP(MD5_I, d, a, b, c, x[(7 * i + 7) & 15], T[i + 1], 10);
        MD5_STEP(MD5_I, c, d, a, b, x[(7 * i + 14) & 15], T[i + 2], 15);
        MD5_STEP(MD5_I, b, c, d, a, x[(7 * i + 21) & 15], T[i + 3], 21);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    // x is a copy of message words, which may be secret, so it is wiped in a way the optimiser
    // keeps.
    libkern::explicit_memset(x, 0, sizeof x);
}

}  // namespace

extern "C" {

void MD5Init(MD5_CTX* ctx) {
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX* ctx, const void* data, uint32_t len) {
    md_update32<MD5_CTX, md5_transform>(ctx, data, len);
}

void MD5Final(uint8_t digest[MD5_DIGEST_LENGTH], MD5_CTX* ctx) {
    uint8_t bits[8];
    le32enc(bits, ctx->count[0]);
    le32enc(bits + 4, ctx->count[1]);
    // With 60 bytes waiting the count no longer fits in the block, so 120 - 60 = 60 padding bytes
    // run into a second one, and the 8 count bytes end it at 128.
    md_pad<MD5_CTX, MD5Update>(ctx, (ctx->count[0] >> 3) & 63, bits);
    // A null digest skips only the output; the padding has run and the context is still cleared.
    if (digest != nullptr)
        for (int i = 0; i < 4; ++i) le32enc(digest + 4 * i, ctx->state[i]);
    libkern::explicit_memset(ctx, 0, sizeof *ctx);
}

}  // extern "C"
