// RC4: the published key schedule and output generator.

#include "crypto/arc4.h"

namespace {

// Swapping two entries keeps state a permutation of 0 to 255; the output is picked after the swap,
// by the sum of the two swapped values.
inline uint8_t next_byte(arc4_ctx* c) {
    c->x = (c->x + 1) & 0xff;
    uint32_t sx = c->state[c->x];
    c->y = (c->y + sx) & 0xff;
    uint32_t sy = c->state[c->y];
    c->state[c->x] = sy;
    c->state[c->y] = sx;
    return static_cast<uint8_t>(c->state[(sx + sy) & 0xff]);
}

}  // namespace

extern "C" {

size_t arc4_ctxlen(void) { return sizeof(arc4_ctx); }

void arc4_setkey(void* ctxp, const uint8_t* key, unsigned int len) {
    arc4_ctx* c = static_cast<arc4_ctx*>(ctxp);
    for (uint32_t i = 0; i < 256; ++i) c->state[i] = i;
    uint32_t j = 0;
    unsigned int k = 0;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t t = c->state[i];
        // With len 0 the key is never read and zero is added instead.
        j = (j + t + (len != 0 ? key[k] : 0)) & 0xff;
        // For len 3, k runs 0, 1, 2, 0 and so on.
        if (++k >= len) k = 0;
        c->state[i] = c->state[j];
        c->state[j] = t;
    }
    c->x = c->y = 0;
}

// The keystream position carries over between calls, so a message may be split; decrypting must
// start from the same position.
void arc4_encrypt(void* ctxp, uint8_t* dst, const uint8_t* src, int len) {
    arc4_ctx* c = static_cast<arc4_ctx*>(ctxp);
    for (int i = 0; i < len; ++i) dst[i] = src[i] ^ next_byte(c);
}

void arc4_decrypt(void* ctxp, uint8_t* dst, const uint8_t* src, int len) { arc4_encrypt(ctxp, dst, src, len); }

void arc4_stream(void* ctxp, uint8_t* dst, size_t len) {
    arc4_ctx* c = static_cast<arc4_ctx*>(ctxp);
    for (size_t i = 0; i < len; ++i) dst[i] = next_byte(c);
}

}  // extern "C"
