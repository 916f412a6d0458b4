// RIPEMD-160.  The context is the caller's; nothing is allocated.
#pragma once

#include <stdint.h>

#define RMD160_DIGEST_LENGTH 20
#define RMD160_BLOCK_LENGTH 64

struct RMD160_CTX {
    uint32_t state[5];
    uint64_t count;  // message bits
    uint8_t buffer[RMD160_BLOCK_LENGTH];
};

extern "C" {
void RMD160Init(RMD160_CTX* ctx);
void RMD160Update(RMD160_CTX* ctx, const void* data, uint32_t len);
// Pads, writes the digest unless digest is NULL, and clears the context.
void RMD160Final(uint8_t digest[RMD160_DIGEST_LENGTH], RMD160_CTX* ctx);
// One block of 64 bytes (any alignment) into the five state words.
void RMD160Transform(uint32_t state[5], const uint8_t block[RMD160_BLOCK_LENGTH]);
}
