// Instruction costs of switching on the board: a yield to another thread
// of the same address space and back, a sleep/wakeup round trip, and a
// soft interrupt from its scheduling (at a low level, and from a hardware
// interrupt) to its handler's first instruction.  tools/bench-kernel.sh
// profiles the bench_ functions and ranges by name.  Benchmarks, not
// tests: the "bench" suite runs only when selected by name.

#include <machine/cpu.h>
#include <machine/intr.h>

#include "arch/cats/footbridge_intr.h"
#include "kern/tests/ktest_cpu.h"
#include "sys/intr.h"
#include "sys/ktest.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/sched.h"
#include "sys/systm.h"

namespace {

constexpr int kRounds = 200;

volatile bool partner_stop;
volatile int turn;  // 0: thread 0's, 1: the partner's
int chan_main, chan_partner;
unsigned partner_rounds;

void yield_partner(void*) {
    while (!partner_stop) {
        partner_rounds++;
        yield();
    }
    kthread_exit(0);
}

void sleep_partner(void*) {
    while (!partner_stop) {
        while (turn != 1) tsleep(&chan_partner, 0, "bench", 0);
        partner_rounds++;
        turn = 0;
        wakeup(&chan_main);
    }
    kthread_exit(0);
}

volatile unsigned soft_runs;
void* soft_cookie;
constexpr int kSource = 12;  // driven by nothing on the board

int schedule_from_irq(void*) {
    softint_schedule(soft_cookie);
    return 1;
}

}  // namespace

extern "C" {

// Thread 0 and the partner at one priority: a yield goes to the partner,
// whose yield comes straight back.  Two switches.
__attribute__((noinline)) void bench_yield_round_trip(void) { yield(); }

__attribute__((noinline)) void bench_sleep_wakeup_round_trip(void) {
    turn = 1;
    wakeup(&chan_partner);
    while (turn != 0) tsleep(&chan_main, 0, "bench", 0);
}

__attribute__((noinline)) void bench_softint_handler(void*) { soft_runs = soft_runs + 1; }

// Where the emulator raises source 12 for the soft interrupt's run.
__attribute__((noinline)) void bench_softint_irq_marker(void) { __asm volatile("" ::: "memory"); }

}  // extern "C"

KTEST(bench, switch_yield_round_trip) {
    ktest_cpu::fixture cf;
    partner_stop = false;
    partner_rounds = 0;
    struct lwp* p = nullptr;
    KT_ASSERT_EQ(kthread_create(lwp0.l_priority, KTHREAD_MPSAFE, nullptr, yield_partner, nullptr, &p, "partner"), 0);
    yield();  // its first run, outside the figure
    const unsigned before = partner_rounds;
    for (int i = 0; i < kRounds; i++) bench_yield_round_trip();
    KT_EXPECT_EQ(partner_rounds - before, (unsigned)kRounds);
    partner_stop = true;
    yield();
}

KTEST(bench, sleep_wakeup_round_trip) {
    ktest_cpu::fixture cf;
    partner_stop = false;
    partner_rounds = 0;
    turn = 0;
    struct lwp* p = nullptr;
    KT_ASSERT_EQ(kthread_create(100, KTHREAD_MPSAFE, nullptr, sleep_partner, nullptr, &p, "partner"), 0);
    yield();  // it goes to sleep
    for (int i = 0; i < kRounds; i++) bench_sleep_wakeup_round_trip();
    KT_EXPECT_EQ(partner_rounds, (unsigned)kRounds);
    partner_stop = true;
    bench_sleep_wakeup_round_trip();
}

KTEST(bench, softint_schedule_to_handler) {
    ktest_cpu::fixture cf;
    soft_cookie = softint_establish(SOFTINT_NET | SOFTINT_MPSAFE, bench_softint_handler, nullptr);
    KT_ASSERT_TRUE(soft_cookie != nullptr);
    soft_runs = 0;
    for (int i = 0; i < kRounds; i++) softint_schedule(soft_cookie);
    KT_EXPECT_EQ(soft_runs, (unsigned)kRounds);
    softint_disestablish(soft_cookie);
}

KTEST(bench, softint_irq_exit_to_handler) {
    ktest_cpu::fixture cf;
    soft_cookie = softint_establish(SOFTINT_NET | SOFTINT_MPSAFE, bench_softint_handler, nullptr);
    KT_ASSERT_TRUE(soft_cookie != nullptr);
    void* ih = footbridge_intr_claim(kSource, SPL_VM, "bench soft", schedule_from_irq, nullptr);
    KT_ASSERT_TRUE(ih != nullptr);
    soft_runs = 0;
    const u_int psr = SetCPSR(I32_bit, 0);
    for (int i = 0; i < kRounds; i++) bench_softint_irq_marker();
    SetCPSR(I32_bit, psr & I32_bit);
    footbridge_intr_disestablish(ih);
    KT_EXPECT_EQ(soft_runs, (unsigned)kRounds);
    softint_disestablish(soft_cookie);
}
