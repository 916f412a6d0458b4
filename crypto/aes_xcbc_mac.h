// AES-XCBC-MAC (RFC 3566).  The full 16-byte tag; callers that want the
// 96-bit form keep its first 12 bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "crypto/rijndael.h"

#define AES_XCBC_MAC_KEYLEN 16
#define AES_XCBC_MAC_BLOCKLEN 16

struct aes_xcbc_ctx {
    uint8_t e[AES_XCBC_MAC_BLOCKLEN];    // the running block E
    uint8_t buf[AES_XCBC_MAC_BLOCKLEN];  // pending data, held back in case it is the last
    size_t buflen;                       // 0 to 16
    uint32_t r_k1s[AES_SCHEDULE_WORDS];  // AES schedule of K1
    int r_nr;
    uint8_t k2[AES_XCBC_MAC_BLOCKLEN];
    uint8_t k3[AES_XCBC_MAC_BLOCKLEN];
};

extern "C" {
// K1, K2, K3 from the key, whose length (16, 24 or 32 bytes) sets the AES
// key size.  Returns 0, or -1 for a length AES does not take.
int aes_xcbc_mac_init(aes_xcbc_ctx* ctx, const uint8_t* key, unsigned int keylen);
int aes_xcbc_mac_loop(aes_xcbc_ctx* ctx, const uint8_t* data, unsigned int len);
void aes_xcbc_mac_result(uint8_t out[AES_XCBC_MAC_BLOCKLEN], aes_xcbc_ctx* ctx);
}
