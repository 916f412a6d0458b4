// Profiling on the host: the profil call's bounds, the counter a pc
// charges, wrapping, and ticks owed at interrupt time and charged on the
// way back to user mode.

#include <stdint.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <machine/cpu.h>

#include "kern/kern_clock.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "tests/host/host_kernel.h"

namespace {

class prof_test : public ::testing::Test {
protected:
    void SetUp() override {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        mutex_init(&p_.p_stmutex, MUTEX_SPIN, SPL_HIGH);
        p_.p_stats = &stats_;
        l_.l_proc = &p_;
        memset(counters_, 0, sizeof counters_);
        curcpu()->ci_astpending = 0;
    }
    void TearDown() override {
        host::fusu_intr_fault = false;
        mutex_spin_enter(&p_.p_stmutex);
        stopprofclock(&p_);
        mutex_spin_exit(&p_.p_stmutex);
    }
    int profil(void* buf, size_t size, u_long off, u_int scale) {
        struct sys_profil_args a{};
        SCARG(&a, samples) = static_cast<char*>(buf);
        SCARG(&a, size) = size;
        SCARG(&a, offset) = off;
        SCARG(&a, scale) = scale;
        return sys_profil(&l_, &a, nullptr);
    }
    // One statistics-clock tick at pc, called as the clock calls it.
    void tick(uintptr_t pc) {
        mutex_spin_enter(&p_.p_stmutex);
        addupc_intr(&l_, pc);
        EXPECT_TRUE(mutex_owned(&p_.p_stmutex));
        mutex_spin_exit(&p_.p_stmutex);
    }
    bool profiling() const { return (p_.p_stflag & PST_PROFIL) != 0; }

    struct proc p_ = {};
    struct lwp l_ = {};
    struct pstats stats_ = {};
    uint16_t counters_[8];
};

TEST_F(prof_test, ScaleAboveOneIsRefused) {
    EXPECT_EQ(profil(counters_, sizeof counters_, 0x1000, 0x10001), EINVAL);
    EXPECT_FALSE(profiling());
    EXPECT_EQ(stats_.p_prof.pr_scale, 0u);
    EXPECT_EQ(profil(counters_, sizeof counters_, 0x1000, 0x10000), 0);
    EXPECT_TRUE(profiling());
    EXPECT_EQ(stats_.p_prof.pr_off, 0x1000u);
    EXPECT_EQ(profil(counters_, sizeof counters_, 0x1000, 0), 0);
    EXPECT_FALSE(profiling());
}

// Which counter a tick charges, for both ends of the buffer and beyond.
TEST_F(prof_test, TickChargesTheCounterOfItsAddress) {
    const struct {
        u_int scale;
        uintptr_t pc;
        int counter;  // -1: none
    } rows[] = {
        {0x10000, 0x1000, 0}, {0x10000, 0x1001, 0}, {0x10000, 0x1002, 1}, {0x10000, 0x100e, 7},
        {0x10000, 0x1010, -1},  // past the 16-byte buffer
        {0x10000, 0x0fff, -1},  // below the offset
        {0x8000, 0x1004, 1},    {0x8000, 0x101f, 7},   {0x8000, 0x1020, -1},
        {0x4000, 0x103f, 7},
        {0x10000, 0x1000 + 0x10000, -1},  // a 32-bit product would wrap to counter 0
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << r.scale << " " << r.pc);
        memset(counters_, 0, sizeof counters_);
        ASSERT_EQ(profil(counters_, sizeof counters_, 0x1000, r.scale), 0);
        tick(r.pc);
        for (int i = 0; i < 8; i++) EXPECT_EQ(counters_[i], i == r.counter ? 1 : 0) << i;
        EXPECT_EQ(stats_.p_prof.pr_ticks, 0u);
    }
}

TEST_F(prof_test, CounterWraps) {
    ASSERT_EQ(profil(counters_, sizeof counters_, 0x1000, 0x10000), 0);
    counters_[2] = 0xffff;
    tick(0x1004);
    EXPECT_EQ(counters_[2], 0);
    // The same through the deferred charge.
    counters_[3] = 0xfffe;
    addupc_task(&l_, 0x1006, 3);
    EXPECT_EQ(counters_[3], 1);
    EXPECT_TRUE(profiling());
}

// Ticks the interrupt could not charge are owed; the return to user mode
// charges them together, to the last owed address only.
TEST_F(prof_test, OwedTicksGoToTheLastAddress) {
    ASSERT_EQ(profil(counters_, sizeof counters_, 0x1000, 0x10000), 0);
    host::fusu_intr_fault = true;
    tick(0x1002);
    tick(0x1004);
    tick(0x100c);
    tick(0x2000);  // out of range: not owed
    EXPECT_EQ(stats_.p_prof.pr_ticks, 3u);
    EXPECT_EQ(stats_.p_prof.pr_addr, 0x100cu);
    EXPECT_EQ(l_.l_pflag & LP_OWEUPC, LP_OWEUPC);
    EXPECT_EQ(curcpu()->ci_astpending, 1);
    EXPECT_EQ(std::vector<uint16_t>(counters_, counters_ + 8), std::vector<uint16_t>(8, 0));
    host::fusu_intr_fault = false;
    l_.l_pflag &= ~LP_OWEUPC;  // as the return to user mode does
    addupc_owed(&l_);
    EXPECT_EQ(std::vector<uint16_t>(counters_, counters_ + 8), (std::vector<uint16_t>{0, 0, 0, 0, 0, 0, 3, 0}));
    EXPECT_EQ(stats_.p_prof.pr_ticks, 0u);
    addupc_owed(&l_);  // nothing owed any more
    EXPECT_EQ(counters_[6], 3);
}

// A deferred charge that cannot reach the buffer ends profiling; one for a
// process no longer profiled changes nothing.
TEST_F(prof_test, UnwritableBufferEndsProfiling) {
    ASSERT_EQ(profil(counters_, sizeof counters_, 0x1000, 0x10000), 0);
    addupc_task(&l_, 0x1002, 0);
    EXPECT_TRUE(profiling());
    ASSERT_EQ(profil(counters_, sizeof counters_, 0x1000, 0), 0);
    addupc_task(&l_, 0x1002, 2);
    EXPECT_EQ(counters_[1], 0);
    ASSERT_EQ(profil(reinterpret_cast<void*>(16), 64, 0x1000, 0x10000), 0);
    addupc_task(&l_, 0x1002, 1);
    EXPECT_FALSE(profiling());
}

}  // namespace
