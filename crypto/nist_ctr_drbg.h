// CTR_DRBG (NIST SP 800-90A section 10.2) over AES-128 with the derivation
// function.  No allocation, no locking: the caller serialises use of one
// state.
#pragma once

#include <stdint.h>

#include "crypto/rijndael.h"

#define NIST_BLOCK_OUTLEN_BYTES 16
#define NIST_KEYLEN_BYTES 16
#define NIST_SEEDLEN_BYTES 32
// A generate is refused once the reseed counter exceeds this.
#define NIST_CTR_DRBG_RESEED_INTERVAL 0x7FFFFFFEu

struct NIST_CTR_DRBG {
    uint32_t reseed_counter;  // 0xFFFFFFFF once destroyed
    rijndael_ctx ctx;         // the encryption schedule only
    uint8_t V[NIST_BLOCK_OUTLEN_BYTES];
};

extern "C" {
// The derivation function's two chaining blocks.  Returns 0.
int nist_ctr_initialize(void);
// All four return 0 on success.
int nist_ctr_drbg_instantiate(NIST_CTR_DRBG* drbg, const void* entropy, int entropy_len, const void* nonce,
                              int nonce_len, const void* pers, int pers_len);
int nist_ctr_drbg_reseed(NIST_CTR_DRBG* drbg, const void* entropy, int entropy_len, const void* input,
                         int input_len);
// 1 for a length of 0 or less, or a reseed counter above the interval.
int nist_ctr_drbg_generate(NIST_CTR_DRBG* drbg, void* output, int output_len, const void* input, int input_len);
// Wipes the state so that any later generate is refused; returns 1.
int nist_ctr_drbg_destroy(NIST_CTR_DRBG* drbg);
}
