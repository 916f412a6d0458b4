// AES-GMAC.  GHASH multiplies bit by bit in GF(2^128) with SP 800-38D's
// bit order (the first bit of a block is the coefficient of x^0) and its
// reduction constant R = 0xe1 followed by 120 zero bits.

#include "crypto/gmac.h"

#include "crypto/endian_internal.h"
#include "lib/libkern/libkern.h"

using namespace crypto_internal;

namespace {

// S = (S XOR block) * H.
void ghash_block(GHASH_CTX* g, const uint8_t* block) {
    // x is the value to multiply, v is H times a growing power of x, and z collects the product.
    uint32_t x[4], v[4], z[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        x[i] = be32dec(g->S + 4 * i) ^ be32dec(block + 4 * i);
        v[i] = g->H[i];
    }
    for (int i = 0; i < 128; ++i) {
        // Bits are taken from the top of each word: i = 33 tests 0x40000000 in x[1].
        if (x[i >> 5] & (0x80000000u >> (i & 31))) {
            for (int k = 0; k < 4; ++k) z[k] ^= v[k];
        }
        // Read before the shift loses it. The shifts run from v[3] to v[0] because each word needs
        // its neighbour's old low bit.
        uint32_t lsb = v[3] & 1;
        v[3] = (v[3] >> 1) | (v[2] << 31);
        v[2] = (v[2] >> 1) | (v[1] << 31);
        v[1] = (v[1] >> 1) | (v[0] << 31);
        v[0] >>= 1;
        if (lsb) v[0] ^= 0xe1000000u;
    }
    for (int i = 0; i < 4; ++i) be32enc(g->S + 4 * i, z[i]);
}

}  // namespace

extern "C" {

// Zeroing S is what starts a message, and neither Setkey nor Reinit does it. The order is Init,
// Setkey, Reinit, Updates, Final.
void AES_GMAC_Init(AES_GMAC_CTX* ctx) { libkern::memset(ctx, 0, sizeof *ctx); }

void AES_GMAC_Setkey(AES_GMAC_CTX* ctx, const uint8_t* key, uint16_t klen) {
    // klen counts the salt too: 20 gives (20 - 4) * 8 = 128 key bits.
    ctx->rounds = rijndaelKeySetupEnc(ctx->K, key, (klen - AESCTR_NONCESIZE) * 8);
    libkern::memcpy(ctx->J, key + klen - AESCTR_NONCESIZE, AESCTR_NONCESIZE);
    uint8_t zero[16] = {}, h[16];
    rijndaelEncrypt(ctx->K, ctx->rounds, zero, h);
    for (int i = 0; i < 4; ++i) ctx->ghash.H[i] = be32dec(h + 4 * i);
    libkern::explicit_memset(h, 0, sizeof h);
}

void AES_GMAC_Reinit(AES_GMAC_CTX* ctx, const uint8_t* iv, uint16_t ivlen) {
    libkern::memcpy(ctx->J + AESCTR_NONCESIZE, iv, ivlen);
}

int AES_GMAC_Update(AES_GMAC_CTX* ctx, const uint8_t* data, uint16_t len) {
    for (; len >= GMAC_BLOCK_LEN; data += GMAC_BLOCK_LEN, len -= GMAC_BLOCK_LEN) ghash_block(&ctx->ghash, data);
    // Padding happens per call, so only the last call of a run of data may have a length that is
    // not a multiple of 16.
    if (len > 0) {
        libkern::memset(ctx->ghash.Z, 0, sizeof ctx->ghash.Z);
        libkern::memcpy(ctx->ghash.Z, data, len);
        ghash_block(&ctx->ghash, ctx->ghash.Z);
    }
    return 0;
}

void AES_GMAC_Final(uint8_t digest[GMAC_DIGEST_LEN], AES_GMAC_CTX* ctx) {
    // Init left the three bytes before this one zero, so the big-endian counter reads 1.
    ctx->J[GMAC_BLOCK_LEN - 1] = 1;
    uint8_t keystream[16];
    rijndaelEncrypt(ctx->K, ctx->rounds, ctx->J, keystream);
    for (int i = 0; i < GMAC_DIGEST_LEN; ++i) digest[i] = keystream[i] ^ ctx->ghash.S[i];
    libkern::explicit_memset(keystream, 0, sizeof keystream);
}

}  // extern "C"
