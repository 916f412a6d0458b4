// AES (FIPS 197) on caller-supplied memory: no allocation, no sleeping;
// every block operation accepts the same buffer as input and output.
#pragma once

#include <stdint.h>

#define AES_BLOCK_LEN 16
#define AES_MAXNR 14
#define AES_SCHEDULE_WORDS (4 * (AES_MAXNR + 1))

struct rijndael_ctx {
    int decrypt;  // not used by these operations
    int Nr;       // 10, 12 or 14
    uint32_t ek[AES_SCHEDULE_WORDS];
    uint32_t dk[AES_SCHEDULE_WORDS];
};

extern "C" {
// Builds both schedules.  Returns 0, or -1 (the context untouched) for a
// key length other than 128, 192 or 256 bits.
int rijndael_set_key(rijndael_ctx* ctx, const uint8_t* key, int bits);
void rijndael_encrypt(const rijndael_ctx* ctx, const uint8_t in[16], uint8_t out[16]);
void rijndael_decrypt(const rijndael_ctx* ctx, const uint8_t in[16], uint8_t out[16]);

// The schedules alone: return Nr, or 0 for any other key length.  The
// decryption schedule is the equivalent inverse cipher's.
int rijndaelKeySetupEnc(uint32_t rk[AES_SCHEDULE_WORDS], const uint8_t* key, int bits);
int rijndaelKeySetupDec(uint32_t rk[AES_SCHEDULE_WORDS], const uint8_t* key, int bits);
void rijndaelEncrypt(const uint32_t* rk, int Nr, const uint8_t in[16], uint8_t out[16]);
void rijndaelDecrypt(const uint32_t* rk, int Nr, const uint8_t in[16], uint8_t out[16]);
}
