// The cost of one interrupt with one handler, from the IRQ vector to the
// return to the interrupted code, measured on the board: the emulator
// raises host-bridge source 12 each time bench_irq_marker is reached
// (tools/bench-kernel.sh runs it with --irq-at bench_irq_marker:12 and
// profiles every IRQ).  A benchmark, not a test: it runs only when
// selected by name (ktest=bench.irq*).

#include <machine/intr.h>

#include "arch/cats/footbridge_intr.h"
#include "sys/ktest.h"

namespace {

constexpr int kSource = 12;  // driven by nothing on the board
constexpr int kRounds = 100;

volatile unsigned bench_irqs;

int bench_irq_handler(void*) {
    bench_irqs = bench_irqs + 1;
    return 1;
}

}  // namespace

// Where the emulator raises the source; the interrupt is taken before its
// first instruction.
extern "C" __attribute__((noinline)) void bench_irq_marker(void) { __asm volatile("" ::: "memory"); }

// Checks every marker call was interrupted, so a broken injection shows up
// as a failure rather than as a missing figure.
KTEST(bench, irq_one_handler) {
    void* ih = footbridge_intr_claim(kSource, SPL_VM, "bench irq", bench_irq_handler, nullptr);
    KT_ASSERT_TRUE(ih != nullptr);
    int s = _spllower(SPL_NONE);
    bench_irqs = 0;
    for (int i = 0; i < kRounds; ++i) bench_irq_marker();
    splx(s);
    footbridge_intr_disestablish(ih);
    KT_EXPECT_EQ(bench_irqs, (unsigned)kRounds);
}
