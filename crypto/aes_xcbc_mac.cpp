// AES-XCBC-MAC-96 as RFC 3566 gives it.

#include "crypto/aes_xcbc_mac.h"

#include "crypto/rijndael_api.h"
#include "lib/libkern/libkern.h"

extern "C" {

int aes_xcbc_mac_init(aes_xcbc_ctx* ctx, const uint8_t* key, unsigned int keylen) {
    uint32_t k[AES_SCHEDULE_WORDS];
    int nr = rijndaelKeySetupEnc(k, key, static_cast<int>(keylen * 8));
    if (nr == 0) return -1;
    // K1, K2 and K3 are the encryptions, under the caller's key, of blocks filled with 0x01, 0x02
    // and 0x03.
    uint8_t k1[16], c[16];
    libkern::memset(c, 0x01, 16);
    rijndaelEncrypt(k, nr, c, k1);
    libkern::memset(c, 0x02, 16);
    rijndaelEncrypt(k, nr, c, ctx->k2);
    libkern::memset(c, 0x03, 16);
    rijndaelEncrypt(k, nr, c, ctx->k3);
    // K1 is one 16-byte cipher block, so the MAC itself runs with a 128-bit schedule even when the
    // caller's key is longer.
    ctx->r_nr = rijndaelKeySetupEnc(ctx->r_k1s, k1, 128);
    libkern::memset(ctx->e, 0, sizeof ctx->e);
    ctx->buflen = 0;
    libkern::explicit_memset(k, 0, sizeof k);
    libkern::explicit_memset(k1, 0, sizeof k1);
    return 0;
}

// A full pending block is only chained once more data shows it is not the
// last one.
int aes_xcbc_mac_loop(aes_xcbc_ctx* ctx, const uint8_t* data, unsigned int len) {
    while (len > 0) {
        if (ctx->buflen == AES_XCBC_MAC_BLOCKLEN) {
            xor16(ctx->e, ctx->e, ctx->buf);
            rijndaelEncrypt(ctx->r_k1s, ctx->r_nr, ctx->e, ctx->e);
            ctx->buflen = 0;
        }
        // With an empty buffer, 20 bytes take two passes: 16 fill buf, then the next pass chains
        // them and stores the remaining 4.
        size_t n = AES_XCBC_MAC_BLOCKLEN - ctx->buflen;
        if (n > len) n = len;
        libkern::memcpy(ctx->buf + ctx->buflen, data, n);
        ctx->buflen += n;
        data += n;
        len -= static_cast<unsigned int>(n);
    }
    return 0;
}

void aes_xcbc_mac_result(uint8_t out[AES_XCBC_MAC_BLOCKLEN], aes_xcbc_ctx* ctx) {
    uint8_t last[AES_XCBC_MAC_BLOCKLEN];
    // A full last block takes K2 unpadded; a shorter or empty one is padded and takes K3, so a
    // message and its padded form get different tags.
    if (ctx->buflen == AES_XCBC_MAC_BLOCKLEN) {
        xor16(last, ctx->buf, ctx->k2);
    } else {
        libkern::memset(last, 0, sizeof last);
        libkern::memcpy(last, ctx->buf, ctx->buflen);
        // buflen is at most 15 here, so the marker byte fits.
        last[ctx->buflen] = 0x80;
        xor16(last, last, ctx->k3);
    }
    xor16(last, last, ctx->e);
    rijndaelEncrypt(ctx->r_k1s, ctx->r_nr, last, out);
}

}  // extern "C"
