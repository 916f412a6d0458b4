// The entropy pool's mixing, accounting and SHA-1 extraction.  No locking
// here: rndpool_mtx (kern/kern_rndq.cpp) guards every call.

#include "sys/rndpool.h"

#include "crypto/sha1.h"
#include "kern/kern_rnd_internal.h"
#include "lib/libkern/libkern.h"

namespace {

// The tap positions of the mixing function, relative to the cursor.
constexpr uint32_t kTaps[5] = {99, 59, 31, 9, 7};

void add_credit(rndpool_t* rp, uint32_t bits) {
    rp->stats.added += bits;
    rp->stats.curentropy += bits;
    if (rp->stats.curentropy > RND_POOLBITS) {
        rp->stats.discarded += rp->stats.curentropy - RND_POOLBITS;
        rp->stats.curentropy = RND_POOLBITS;
    }
}

// In line, the taps unrolled: every word of every sample buffer and digest
// comes through here.
__attribute__((always_inline)) inline void mix_word(rndpool_t* rp, uint32_t w) {
    uint32_t i = rp->cursor;
    uint32_t t = w;
    const uint32_t* const pool = rp->pool;
#pragma GCC unroll 5
    for (uint32_t tap : kTaps) t ^= pool[(i + tap) % RND_POOLWORDS];
    uint32_t r = rp->rotate;
    if (r != 0) t = (t << r) | (t >> (32 - r));
    rp->pool[i] ^= t;
    if (++rp->cursor == RND_POOLWORDS) {
        rp->cursor = 0;
        rp->rotate = (rp->rotate + 7) % 32;
    }
}

void mix_bytes(rndpool_t* rp, const uint8_t* p, uint32_t len) {
    for (; len >= 4; p += 4, len -= 4) mix_word(rp, rnd_word_at(p));
    // The tail is read big-endian, first byte most significant.
    if (len > 0) {
        uint32_t w = 0;
        for (uint32_t k = 0; k < len; ++k) w = (w << 8) | p[k];
        mix_word(rp, w);
    }
}

}  // namespace

extern "C" {

void rndpool_init(rndpool_t* rp) {
    rp->cursor = 0;
    rp->rotate = 1;
    memset(&rp->stats, 0, sizeof rp->stats);
    rp->stats.poolsize = RND_POOLWORDS;
    rp->stats.threshold = RND_ENTROPY_THRESHOLD;
    rp->stats.maxentropy = RND_POOLBITS;
}

uint32_t rndpool_get_entropy_count(rndpool_t* rp) { return rp->stats.curentropy; }

void rndpool_set_entropy_count(rndpool_t* rp, uint32_t bits) {
    if (bits > rp->stats.curentropy) rp->stats.added += bits - rp->stats.curentropy;
    if (bits > RND_POOLBITS) {
        rp->stats.discarded += bits - RND_POOLBITS;
        bits = RND_POOLBITS;
    }
    rp->stats.curentropy = bits;
}

void rndpool_get_stats(rndpool_t* rp, void* buf, int len) {
    if (len > static_cast<int>(sizeof rp->stats)) len = sizeof rp->stats;
    if (len > 0) memcpy(buf, &rp->stats, static_cast<size_t>(len));
}

void rndpool_increment_entropy_count(rndpool_t* rp, uint32_t bits) { add_credit(rp, bits); }

uint32_t* rndpool_get_pool(rndpool_t* rp) { return rp->pool; }

uint32_t rndpool_get_poolsize(void) { return RND_POOLWORDS; }

void rndpool_add_data(rndpool_t* rp, const void* data, uint32_t len, uint32_t entropy) {
    mix_bytes(rp, static_cast<const uint8_t*>(data), len);
    add_credit(rp, entropy);
}

// Each digest is stirred back and folded in half, so no digest value
// leaves the pool whole.
uint32_t rndpool_extract_data(rndpool_t* rp, void* buf, uint32_t len, uint32_t mode) {
    uint8_t* out = static_cast<uint8_t*>(buf);
    uint32_t remain = len;
    SHA1_CTX hash;
    uint8_t digest[SHA1_DIGEST_LENGTH];
    while (remain > 0 && !(mode == RND_EXTRACT_GOOD && uint64_t{remain} * 8 > rp->stats.curentropy)) {
        SHA1Init(&hash);
        SHA1Update(&hash, rp->pool, sizeof rp->pool);
        SHA1Final(digest, &hash);
        mix_bytes(rp, digest, sizeof digest);
        uint32_t n = remain < RND_ENTROPY_THRESHOLD ? remain : RND_ENTROPY_THRESHOLD;
        for (uint32_t k = 0; k < n; ++k) out[k] = digest[k] ^ digest[k + RND_ENTROPY_THRESHOLD];
        uint32_t taken = 8 * n < rp->stats.curentropy ? 8 * n : rp->stats.curentropy;
        rp->stats.removed += taken;
        rp->stats.curentropy -= taken;
        if (rp->stats.curentropy == 0) rp->stats.generated += 8 * n - taken;
        remain -= n;
        out += n;
    }
    explicit_memset(&hash, 0, sizeof hash);
    explicit_memset(digest, 0, sizeof digest);
    return len - remain;
}

}  // extern "C"
