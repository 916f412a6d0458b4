// The fast per-CPU generator: ChaCha8 keyed from kern_cprng, served a word
// at a time from the last block.  A CPU's state is reached through the
// per-CPU reference (preemption off) with the level raised to SPL_VM, so
// handlers at or below that level on this CPU cannot interleave.

#include "sys/cprng.h"

#include "crypto/chacha_core.h"
#include "kern/kern_rnd_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/endian.h"
#include "sys/intr.h"
#include "sys/percpu.h"
#include "sys/spl.h"
#include "sys/systm.h"

// Null until cprng_fast_init has finished, which is how cprng_fast_ready and cprng_fast_get tell
// whether the generator can be used.
percpu_t* cprng_fast_percpu;
void* cprng_fast_softint;

namespace {

constexpr uint8_t sigma[16] = {'e', 'x', 'p', 'a', 'n', 'd', ' ', '3', '2', '-', 'b', 'y', 't', 'e', ' ', 'k'};

// ChaCha8 for the zero key and zero input, all 64 bytes.
constexpr uint8_t zero_block[64] = {
    0x3e, 0x00, 0xef, 0x2f, 0x89, 0x5f, 0x40, 0xd6, 0x7f, 0x5b, 0xb8, 0xe8, 0x1f, 0x09, 0xa5, 0xa1,
    0x2c, 0x84, 0x0e, 0xc3, 0xce, 0x9a, 0x7f, 0x3b, 0x18, 0x1b, 0xe1, 0x88, 0xef, 0x71, 0x1a, 0x1e,
    0x98, 0x4c, 0xe1, 0x72, 0xb9, 0x21, 0x6f, 0x41, 0x9f, 0x44, 0x53, 0x67, 0x45, 0x6d, 0x56, 0x19,
    0x31, 0x4a, 0x42, 0xa3, 0xda, 0x86, 0xb0, 0x01, 0x38, 0x7b, 0xfd, 0xb8, 0x0e, 0x0c, 0xfe, 0x42};

// Checks the constants and one block against known values before any state is set up, and panics
// on a mismatch.
void cprng_fast_self_test() {
    static const char* const constant_checks[4] = {
        "crypto_core_constant32[0] == le32dec(&sigma[0])", "crypto_core_constant32[1] == le32dec(&sigma[4])",
        "crypto_core_constant32[2] == le32dec(&sigma[8])", "crypto_core_constant32[3] == le32dec(&sigma[12])"};
    for (int i = 0; i < 4; ++i)
        if (crypto_core_constant32[i] != le32dec(sigma + 4 * i))
            panic("crypto self-test failed: %s", constant_checks[i]);
    const uint32_t key[8] = {}, in[4] = {};
    uint32_t block[16];
    crypto_core(block, in, key, crypto_core_constant32);
    for (int i = 0; i < 16; ++i)
        if (block[i] != le32dec(zero_block + 4 * i))
            panic("crypto self-test failed: %s", "block[i] == le32dec(&out[i*4])");
}

// Reseeding is left to a soft interrupt, because callers hold the level raised and kern_cprng's
// lock must not be taken there.
void cprng_fast_schedule_reseed() { softint_schedule(cprng_fast_softint); }

// The CPU's state with the level raised; cprng_fast_put undoes it.
cprng_fast_cpu* cprng_fast_get(int* s) {
    if (cprng_fast_percpu == nullptr) panic("cprng_fast: used before cprng_fast_init");
    cprng_fast_cpu* f = static_cast<cprng_fast_cpu*>(percpu_getref(cprng_fast_percpu));
    *s = splvm();
    return f;
}

void cprng_fast_put(int s) {
    // Undone in reverse order: the level drops while the reference still keeps the thread on this
    // CPU.
    splx(s);
    percpu_putref(cprng_fast_percpu);
}

// Word 15 of the buffer doubles as the count of unused words. A refill returns word 15 itself and
// stores 15; the following calls hand out words 14 down to 0, so a block serves 16 calls.
uint32_t cprng_fast_word(cprng_fast_cpu* f) {
    // An unseeded state still gives output, but each word asks again for a reseed.
    if (__predict_false(!f->seeded)) cprng_fast_schedule_reseed();
    uint32_t n = f->buffer[15];
    if (n > 0) {
        f->buffer[15] = n - 1;
        return f->buffer[n - 1];
    }
    crypto_core(f->buffer, f->nonce, f->key, crypto_core_constant32);
    // The first two nonce words form a 64-bit block counter. When the low one wraps, the carry
    // goes up and a new key is requested.
    if (++f->nonce[0] == 0) {
        f->nonce[1]++;
        cprng_fast_schedule_reseed();
    }
    // Must be read before the next line overwrites the slot with the count.
    uint32_t w = f->buffer[15];
    f->buffer[15] = 15;
    return w;
}

void cprng_fast_buf_short(cprng_fast_cpu* f, uint8_t* p, size_t len) {
    for (; len >= 4; len -= 4, p += 4) {
        uint32_t w = cprng_fast_word(f);
        memcpy(p, &w, 4);
    }
    if (len > 0) {
        // The last one to three bytes use a whole word, low byte first, and the rest of it is
        // dropped.
        uint32_t w = cprng_fast_word(f);
        for (size_t i = 0; i < len; ++i, w >>= 8) p[i] = static_cast<uint8_t>(w);
    }
}

// Keystream straight into the buffer from a one-time key taken under the
// protection; the rest runs without it.
void cprng_fast_buf_long(uint8_t* p, size_t len) {
    uint32_t key[8];
    int s;
    cprng_fast_cpu* f = cprng_fast_get(&s);
    // Only these eight words come from the shared state, so the time at raised level does not grow
    // with len.
    for (uint32_t& k : key) k = cprng_fast_word(f);
    cprng_fast_put(s);

    uint32_t in[4] = {0, 0, 0, 0};
    uint32_t block[16];
    // The block function writes 32-bit words, so p is aligned first. With an address of 1 modulo
    // 4, three bytes are copied from a separate block. The caller passes more than 64 bytes, so
    // len cannot go below zero.
    size_t mis = reinterpret_cast<uintptr_t>(p) & 3;
    if (mis != 0) {
        size_t head = 4 - mis;
        crypto_core(block, in, key, crypto_core_constant32);
        in[0]++;
        memcpy(p, block, head);
        p += head;
        len -= head;
    }
    for (; len >= 64; len -= 64, p += 64) {
        crypto_core(reinterpret_cast<uint32_t*>(p), in, key, crypto_core_constant32);
        // Each block needs its own counter value, or the same keystream would be repeated.
        in[0]++;
    }
    if (len > 0) {
        crypto_core(block, in, key, crypto_core_constant32);
        memcpy(p, block, len);
    }
    explicit_memset(block, 0, sizeof block);
    explicit_memset(key, 0, sizeof key);
}

}  // namespace

extern "C" {

void cprng_fast_seed(cprng_fast_cpu* f, const void* seed) {
    // Zeroing also sets the count in word 15 to 0, so leftover output of the old key is discarded
    // and the next word comes from the new one.
    memset(f->buffer, 0, sizeof f->buffer);
    memcpy(f->key, seed, sizeof f->key);
    memset(f->nonce, 0, sizeof f->nonce);
}

void cprng_fast_init_cpu(cprng_fast_cpu* f) {
    uint8_t seed[32];
    cprng_strong(kern_cprng, seed, sizeof seed, 0);
    cprng_fast_seed(f, seed);
    // If there is no initial entropy yet the state stays marked unseeded, and its use keeps
    // scheduling cprng_fast_intr until this changes.
    f->seeded = rnd_initial_entropy != 0;
    explicit_memset(seed, 0, sizeof seed);
}

// Draws from kern_cprng before raising the level: its lock is never taken
// inside this generator's protection.
void cprng_fast_intr(void*) {
    uint8_t seed[32];
    cprng_strong(kern_cprng, seed, sizeof seed, 0);
    int s;
    cprng_fast_cpu* f = cprng_fast_get(&s);
    cprng_fast_seed(f, seed);
    f->seeded = rnd_initial_entropy != 0;
    cprng_fast_put(s);
    explicit_memset(seed, 0, sizeof seed);
}

// kern_cprng must exist before this is called, since each CPU's first key is drawn from it.
void cprng_fast_init(void) {
    cprng_fast_self_test();
    percpu_t* pc = percpu_alloc(sizeof(cprng_fast_cpu));
    if (pc == nullptr) panic("cprng_fast_init: no per-CPU state");
    percpu_foreach(
        pc, [](void* p, void*, struct cpu_info*) { cprng_fast_init_cpu(static_cast<cprng_fast_cpu*>(p)); }, nullptr);
    cprng_fast_softint = softint_establish(SOFTINT_SERIAL | SOFTINT_MPSAFE, cprng_fast_intr, nullptr);
    // Published last: from here on other code may draw words, which needs seeded states and the
    // soft interrupt in place.
    cprng_fast_percpu = pc;
}

int cprng_fast_ready(void) { return cprng_fast_percpu != nullptr; }

uint32_t cprng_fast32(void) {
    int s;
    cprng_fast_cpu* f = cprng_fast_get(&s);
    uint32_t w = cprng_fast_word(f);
    cprng_fast_put(s);
    return w;
}

uint64_t cprng_fast64(void) {
    int s;
    // Both words are taken under one reference, so they come from the same CPU's state.
    cprng_fast_cpu* f = cprng_fast_get(&s);
    uint64_t hi = cprng_fast_word(f);
    uint64_t lo = cprng_fast_word(f);
    cprng_fast_put(s);
    return hi << 32 | lo;
}

size_t cprng_fast(void* buf, size_t len) {
    // Up to 64 bytes are copied at raised level. Longer requests pay for a one-time key instead
    // and run unprotected. A length of 0 takes the short path and writes nothing.
    if (len > 64) {
        cprng_fast_buf_long(static_cast<uint8_t*>(buf), len);
        return len;
    }
    int s;
    cprng_fast_cpu* f = cprng_fast_get(&s);
    cprng_fast_buf_short(f, static_cast<uint8_t*>(buf), len);
    cprng_fast_put(s);
    return len;
}

}  // extern "C"
