// MD5 (RFC 1321).  The context is the caller's; nothing is allocated.
#pragma once

#include <stdint.h>

#define MD5_DIGEST_LENGTH 16
#define MD5_BLOCK_LENGTH 64

struct MD5_CTX {
    uint32_t state[4];
    uint32_t count[2];  // message bits, low word first
    uint8_t buffer[MD5_BLOCK_LENGTH];
};

extern "C" {
void MD5Init(MD5_CTX* ctx);
void MD5Update(MD5_CTX* ctx, const void* data, uint32_t len);
// Pads, writes the digest unless digest is NULL, and clears the context.
void MD5Final(uint8_t digest[MD5_DIGEST_LENGTH], MD5_CTX* ctx);
}
