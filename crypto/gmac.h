// AES-GMAC: GHASH and GCTR of NIST SP 800-38D with the key-and-salt
// convention of RFC 4543.  The caller feeds the lengths block itself.
#pragma once

#include <stdint.h>

#include "crypto/rijndael.h"

#define GMAC_BLOCK_LEN 16
#define GMAC_DIGEST_LEN 16
#define AESCTR_NONCESIZE 4

struct GHASH_CTX {
    uint32_t H[4];  // the hash subkey, most significant word first
    uint8_t Z[GMAC_BLOCK_LEN];  // scratch
    uint8_t S[GMAC_BLOCK_LEN];  // the running GHASH value
};

struct AES_GMAC_CTX {
    GHASH_CTX ghash;
    uint32_t K[AES_SCHEDULE_WORDS];
    uint8_t J[GMAC_BLOCK_LEN];  // salt (4), IV (8), counter (4)
    int rounds;
};

extern "C" {
void AES_GMAC_Init(AES_GMAC_CTX* ctx);
// klen: 16, 24 or 32 bytes of AES key followed by the 4-byte salt.
void AES_GMAC_Setkey(AES_GMAC_CTX* ctx, const uint8_t* key, uint16_t klen);
// The IV (at most 8 bytes) follows the salt in J.
void AES_GMAC_Reinit(AES_GMAC_CTX* ctx, const uint8_t* iv, uint16_t ivlen);
// Whole blocks into GHASH; a final partial block is padded with zeros.
int AES_GMAC_Update(AES_GMAC_CTX* ctx, const uint8_t* data, uint16_t len);
// AES(K, J with counter 1) XOR S.
void AES_GMAC_Final(uint8_t digest[GMAC_DIGEST_LEN], AES_GMAC_CTX* ctx);
}
