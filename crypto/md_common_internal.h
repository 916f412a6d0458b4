// The Update shared by the digests whose bit count is two 32-bit words and
// whose transform reads whole blocks of bytes in place.
#pragma once

#include <stdint.h>

#include "lib/libkern/libkern.h"

namespace crypto_internal {

template <typename Ctx, void (*Transform)(uint32_t*, const uint8_t*)>
inline void md_update32(Ctx* ctx, const void* data, uint32_t len) {
    const uint8_t* in = static_cast<const uint8_t*>(data);
    uint32_t have = (ctx->count[0] >> 3) & 63;
    uint32_t lo = ctx->count[0] + (len << 3);
    if (lo < ctx->count[0]) ctx->count[1]++;
    ctx->count[0] = lo;
    ctx->count[1] += len >> 29;
    if (have != 0) {
        uint32_t need = 64 - have;
        if (len < need) {
            libkern::memcpy(ctx->buffer + have, in, len);
            return;
        }
        libkern::memcpy(ctx->buffer + have, in, need);
        Transform(ctx->state, ctx->buffer);
        in += need;
        len -= need;
    }
    for (; len >= 64; in += 64, len -= 64) Transform(ctx->state, in);
    libkern::memcpy(ctx->buffer, in, len);
}

}  // namespace crypto_internal
