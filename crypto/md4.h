// MD4 (RFC 1320).  The context is the caller's; nothing is allocated.
#pragma once

#include <stdint.h>

#define MD4_DIGEST_LENGTH 16
#define MD4_BLOCK_LENGTH 64

struct MD4_CTX {
    uint32_t state[4];
    uint32_t count[2];  // message bits, low word first
    uint8_t buffer[MD4_BLOCK_LENGTH];
};

extern "C" {
void MD4Init(MD4_CTX* ctx);
void MD4Update(MD4_CTX* ctx, const void* data, uint32_t len);
// Always writes the digest (callers always give a buffer), then clears the
// context.
void MD4Final(uint8_t digest[MD4_DIGEST_LENGTH], MD4_CTX* ctx);
}
