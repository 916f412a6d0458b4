// The block buffering and padding shared by the digests that take 64-byte
// blocks and end with an 8-byte bit count.
#pragma once

#include <stdint.h>

#include "lib/libkern/libkern.h"

namespace crypto_internal {

// Feeds len bytes through Transform, `have` bytes already waiting in buffer;
// whole blocks of the input are read in place.
template <void (*Transform)(uint32_t*, const uint8_t*)>
inline void md_absorb(uint32_t* state, uint8_t* buffer, uint32_t have, const void* data,
                      uint32_t len) {
    const uint8_t* in = static_cast<const uint8_t*>(data);
    if (have != 0) {
        uint32_t need = 64 - have;
        if (len < need) {
            libkern::memcpy(buffer + have, in, len);
            return;
        }
        libkern::memcpy(buffer + have, in, need);
        Transform(state, buffer);
        in += need;
        len -= need;
    }
    for (; len >= 64; in += 64, len -= 64) Transform(state, in);
    libkern::memcpy(buffer, in, len);
}

// Update for a bit count kept as two 32-bit words.
template <typename Ctx, void (*Transform)(uint32_t*, const uint8_t*)>
inline void md_update32(Ctx* ctx, const void* data, uint32_t len) {
    uint32_t have = (ctx->count[0] >> 3) & 63;
    uint32_t lo = ctx->count[0] + (len << 3);
    if (lo < ctx->count[0]) ctx->count[1]++;
    ctx->count[0] = lo;
    ctx->count[1] += len >> 29;
    md_absorb<Transform>(ctx->state, ctx->buffer, have, data, len);
}

// Pads to 56 bytes past a block boundary, then appends the encoded bit
// count; `bits` is taken before padding moves the count on.
template <typename Ctx, void (*Update)(Ctx*, const void*, uint32_t)>
inline void md_pad(Ctx* ctx, uint32_t have, const uint8_t (&bits)[8]) {
    static const uint8_t pad[64] = {0x80};
    Update(ctx, pad, have < 56 ? 56 - have : 120 - have);
    Update(ctx, bits, 8);
}

}  // namespace crypto_internal
