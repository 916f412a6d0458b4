// SHA-1 as FIPS 180-4 section 6.1 gives it.

#include "crypto/sha1.h"

#include "crypto/endian_internal.h"
#include "crypto/md_common_internal.h"
#include "lib/libkern/libkern.h"

using namespace crypto_internal;

extern "C" {

// The block is copied into a local workspace of sixteen words, which holds
// the message schedule as it rolls.
void SHA1Transform(uint32_t state[5], const uint8_t block[SHA1_BLOCK_LENGTH]) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = be32dec(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t wt;
        if (t < 16) {
            wt = w[t];
        } else {
            // The indices are taken modulo 16, so t + 13, t + 8 and t + 2 stand for t - 3, t - 8
            // and t - 14. At t = 16 the slots read are 13, 8, 2 and 0; slot t & 15 still holds
            // word t - 16 until the next line replaces it.
            wt = rotl32(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
            w[t & 15] = wt;
        }
        uint32_t f, k;
        if (t < 20) {
            // Picks c where a bit of b is set and d where it is clear, without needing a
            // complement.
            f = d ^ (b & (c ^ d));
            k = 0x5a827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (t < 60) {
            f = (b & c) | (d & (b | c));
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        uint32_t tmp = rotl32(a, 5) + f + e + k + wt;
        e = d;
        d = c;
        c = rotl32(b, 30);
        b = a;
        a = tmp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    libkern::explicit_memset(w, 0, sizeof w);
}

void SHA1Init(SHA1_CTX* ctx) {
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
}

void SHA1Update(SHA1_CTX* ctx, const void* data, uint32_t len) {
    md_update32<SHA1_CTX, SHA1Transform>(ctx, data, len);
}

void SHA1Final(uint8_t digest[SHA1_DIGEST_LENGTH], SHA1_CTX* ctx) {
    uint8_t bits[8];
    // The length must be encoded before padding, because the SHA1Update calls below advance count.
    be32enc(bits, ctx->count[1]);
    be32enc(bits + 4, ctx->count[0]);
    uint32_t have = (ctx->count[0] >> 3) & 63;
    static const uint8_t pad[64] = {0x80};
    // Pads to 56 mod 64, leaving eight bytes for the length. With have = 55 one byte is enough;
    // with have = 56 it takes 64, the whole pad array, and a second block.
    SHA1Update(ctx, pad, have < 56 ? 56 - have : 120 - have);
    SHA1Update(ctx, bits, 8);
    if (digest != nullptr)
        for (int i = 0; i < 5; ++i) be32enc(digest + 4 * i, ctx->state[i]);
}

}  // extern "C"
