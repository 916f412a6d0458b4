// The stand-in itself: what tests of kernel code rely on it for.

#include <gtest/gtest.h>

#include <machine/atomic.h>
#include <machine/intr.h>
#include <machine/param.h>

#include "sys/early_cons.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"

// Pins down the host machine's behaviour that kernel tests build on: panic and reset arrive as C++
// exceptions, console output lands in a buffer, and interrupt levels, atomics, pages and char
// behave as kernel code expects.
TEST(HostMachine, PanicFailsWithTheKernelMessage) {
    HOST_EXPECT_PANIC(panic("pool_get: %s: page empty", "mbpl"), "panic: pool_get: mbpl: page empty");
    try {
        panic("x %d", 3);
    } catch (const host::kernel_panic& e) {
        EXPECT_STREQ(e.what(), "panic: x 3");
    }
}

TEST(HostMachine, ResetIsObservable) { EXPECT_THROW(cpu_reset(), host::machine_reset); }

TEST(HostMachine, ConsoleIsCapturedAndTaken) {
    early_puts("one\n");
    early_printf("%s %u\n", "two", 2u);
    EXPECT_EQ(host::console_take(), "one\ntwo 2\n");
    // The first take emptied the buffer, so nothing is returned twice.
    EXPECT_EQ(host::console_take(), "");
}

// Each raise returns the level before it, so levels are restored in reverse order: t brings back
// SPL_VM, then s SPL_NONE.
TEST(HostMachine, InterruptLevelsNestAndRestore) {
    EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);
    int s = splvm();
    EXPECT_EQ(s, SPL_NONE);
    int t = splhigh();
    EXPECT_EQ(t, SPL_VM);
    EXPECT_EQ(curcpu()->ci_cpl, SPL_HIGH);
    splx(t);
    EXPECT_EQ(curcpu()->ci_cpl, SPL_VM);
    splx(s);
    EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);
}

// The steps share w, so each expected value depends on the one before.
TEST(HostMachine, AtomicResults) {
    volatile uint32_t w = 5;
    EXPECT_EQ(atomic_cas_32(&w, 4, 9), 5u);  // no match: unchanged, old value
    EXPECT_EQ(w, 5u);
    EXPECT_EQ(atomic_cas_32(&w, 5, 9), 5u);
    EXPECT_EQ(w, 9u);
    EXPECT_EQ(atomic_swap_32(&w, 1), 9u);
    EXPECT_EQ(atomic_inc_32_nv(&w), 2u);
    EXPECT_EQ(atomic_dec_32_nv(&w), 1u);
    EXPECT_EQ(atomic_or_32_nv(&w, 0x10), 0x11u);
    EXPECT_EQ(atomic_and_32_nv(&w, 0x10), 0x10u);
    // 0x10 + 0xfffffff0 is 2^32, which leaves 0 in 32 bits.
    EXPECT_EQ(atomic_add_32_nv(&w, 0xfffffff0u), 0u);  // wraps
}

TEST(HostMachine, PagesAreAlignedAndZeroed) {
    auto* p = static_cast<unsigned char*>(host::page_alloc(2));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) & PAGE_MASK, 0u);
    for (size_t i = 0; i < 2 * PAGE_SIZE; ++i) ASSERT_EQ(p[i], 0) << i;
    host::page_free(p, 2);
}

// With a signed 8-bit char, 0x80 would be -128 and fail here.
TEST(HostMachine, CharIsUnsignedAsOnTheTarget) { EXPECT_GT(static_cast<char>(0x80), 0); }
