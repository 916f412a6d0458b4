// The RC4 stream cipher.  The context is the caller's, arc4_ctxlen() bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct arc4_ctx {
    uint32_t x, y;  // the indices i and j
    uint32_t state[256];
};

extern "C" {
size_t arc4_ctxlen(void);
// The standard key schedule over len key bytes (1 to 256), reused in turn.
void arc4_setkey(void* ctx, const uint8_t* key, unsigned int len);
// dst = src XOR keystream; dst may be src.
void arc4_encrypt(void* ctx, uint8_t* dst, const uint8_t* src, int len);
void arc4_decrypt(void* ctx, uint8_t* dst, const uint8_t* src, int len);
// The raw keystream.
void arc4_stream(void* ctx, uint8_t* dst, size_t len);
}
