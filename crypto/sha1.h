// SHA-1 (FIPS 180-4).  The context is the caller's; nothing is allocated.
#pragma once

#include <stdint.h>

#define SHA1_DIGEST_LENGTH 20
#define SHA1_BLOCK_LENGTH 64

struct SHA1_CTX {
    uint32_t state[5];
    uint32_t count[2];  // message bits, low word first
    uint8_t buffer[SHA1_BLOCK_LENGTH];
};

extern "C" {
void SHA1Init(SHA1_CTX* ctx);
void SHA1Update(SHA1_CTX* ctx, const void* data, uint32_t len);
// Pads and writes the digest unless digest is NULL.  The context is not
// cleared: it keeps the final state, so a context finished without a result
// can be copied and continued (the keyed SHA-1 transform relies on it).
void SHA1Final(uint8_t digest[SHA1_DIGEST_LENGTH], SHA1_CTX* ctx);
// One block of 64 bytes (any alignment) into the five state words.
void SHA1Transform(uint32_t state[5], const uint8_t block[SHA1_BLOCK_LENGTH]);
}
