// SHA-224, SHA-256, SHA-384 and SHA-512 (FIPS 180-4).  Contexts are the
// caller's; nothing is allocated.  Every routine returns 1.
#pragma once

#include <stdint.h>

#define SHA224_DIGEST_LENGTH 28
#define SHA256_DIGEST_LENGTH 32
#define SHA384_DIGEST_LENGTH 48
#define SHA512_DIGEST_LENGTH 64
#define SHA256_BLOCK_LENGTH 64
#define SHA512_BLOCK_LENGTH 128

// Also SHA-224's.  The buffer doubles as the block transform's message
// schedule, so its contents do not survive a transform.
struct SHA256_CTX {
    uint32_t state[8];
    uint64_t bitcount;
    alignas(8) uint8_t buffer[SHA256_BLOCK_LENGTH];
};

// Also SHA-384's; the buffer likewise.
struct SHA512_CTX {
    uint64_t state[8];
    uint64_t bitcount[2];  // low word first
    alignas(8) uint8_t buffer[SHA512_BLOCK_LENGTH];
};

extern "C" {
// Init does nothing for a NULL context.  Final pads, writes the digest
// unless digest is NULL, and clears the whole context either way.
int SHA224_Init(SHA256_CTX* ctx);
int SHA224_Update(SHA256_CTX* ctx, const void* data, uint32_t len);
int SHA224_Final(uint8_t digest[SHA224_DIGEST_LENGTH], SHA256_CTX* ctx);
int SHA256_Init(SHA256_CTX* ctx);
int SHA256_Update(SHA256_CTX* ctx, const void* data, uint32_t len);
int SHA256_Final(uint8_t digest[SHA256_DIGEST_LENGTH], SHA256_CTX* ctx);
int SHA384_Init(SHA512_CTX* ctx);
int SHA384_Update(SHA512_CTX* ctx, const void* data, uint32_t len);
int SHA384_Final(uint8_t digest[SHA384_DIGEST_LENGTH], SHA512_CTX* ctx);
int SHA512_Init(SHA512_CTX* ctx);
int SHA512_Update(SHA512_CTX* ctx, const void* data, uint32_t len);
int SHA512_Final(uint8_t digest[SHA512_DIGEST_LENGTH], SHA512_CTX* ctx);

// One block of sixteen words stored big-endian, from memory aligned for
// the word size (4 bytes for SHA-256, 8 for SHA-512).  data may be the
// context's own buffer.
int SHA224_Transform(SHA256_CTX* ctx, const uint32_t* data);
int SHA256_Transform(SHA256_CTX* ctx, const uint32_t* data);
int SHA384_Transform(SHA512_CTX* ctx, const uint64_t* data);
int SHA512_Transform(SHA512_CTX* ctx, const uint64_t* data);
}
