// Instruction cost of cprng_fast32 beside what it is built from: one
// ChaCha8 block in the plain loop form (four double rounds of quarter
// rounds over a 16-word state) and the empty per-CPU reference and SPL_VM
// bracket around it.  A word costs a sixteenth of a block plus the
// bracket; tools/bench-kernel.sh profiles the three by name and compares.

#include <machine/intr.h>

#include "crypto/chacha_core.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "sys/cprng.h"
#include "sys/ktest.h"
#include "sys/percpu.h"
#include "sys/rnd.h"
#include "sys/spl.h"

namespace {

constexpr int kRounds = 320;  // a multiple of 16: whole blocks of words

constexpr uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

void quarter(uint32_t* x, int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 7);
}

uint32_t g_key[8], g_in[4], g_out[16], g_ref_out[16];
percpu_t* g_pc;
volatile uint32_t g_sink;

}  // namespace

extern "C" {

__attribute__((noinline)) void bench_ref_chacha8_block(uint32_t out[16], const uint32_t in[4], const uint32_t key[8]) {
    uint32_t x[16];
    for (int i = 0; i < 4; ++i) x[i] = crypto_core_constant32[i];
    for (int i = 0; i < 8; ++i) x[4 + i] = key[i];
    for (int i = 0; i < 4; ++i) x[12 + i] = in[i];
    for (int r = 0; r < 8; r += 2) {
        quarter(x, 0, 4, 8, 12);
        quarter(x, 1, 5, 9, 13);
        quarter(x, 2, 6, 10, 14);
        quarter(x, 3, 7, 11, 15);
        quarter(x, 0, 5, 10, 15);
        quarter(x, 1, 6, 11, 12);
        quarter(x, 2, 7, 8, 13);
        quarter(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 4; ++i) out[i] = x[i] + crypto_core_constant32[i];
    for (int i = 0; i < 8; ++i) out[4 + i] = x[4 + i] + key[i];
    for (int i = 0; i < 4; ++i) out[12 + i] = x[12 + i] + in[i];
}

__attribute__((noinline)) void bench_cprng_bracket(void) {
    (void)percpu_getref(g_pc);
    const int s = splvm();
    splx(s);
    percpu_putref(g_pc);
}

}  // extern "C"

// The tests run before main: its steps 30, 55 and 64 as main takes them.
// The figure is the steady state of a full pool; with an empty one every
// word also schedules a rekey.
static void bring_up_cprng() {
    if (cprng_fast_percpu != nullptr) return;
    rnd_initial_entropy = 1;
    rnd_init();
    cprng_init();
    kern_cprng = cprng_strong_create("kernel", SPL_VM, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
    cprng_fast_init();
}

KTEST(bench, cprng_fast32) {
    ktest_cpu::fixture cf;
    bring_up_cprng();
    for (int i = 0; i < kRounds; ++i) g_sink = cprng_fast32();
}

KTEST(bench, cprng_ref_chacha8_block) {
    for (int i = 0; i < 8; ++i) g_key[i] = 0x01010101u * static_cast<uint32_t>(i + 1);
    g_in[0] = 7;
    for (int i = 0; i < kRounds / 16; ++i) bench_ref_chacha8_block(g_ref_out, g_in, g_key);
    crypto_core(g_out, g_in, g_key, crypto_core_constant32);
    KT_EXPECT_MEMEQ(g_out, g_ref_out, sizeof g_out);
}

KTEST(bench, cprng_bracket) {
    g_pc = percpu_alloc(sizeof(uint32_t));
    KT_ASSERT_TRUE(g_pc != nullptr);
    for (int i = 0; i < kRounds; ++i) bench_cprng_bracket();
    percpu_free(g_pc, sizeof(uint32_t));
}
