// The clock interrupts' machine-independent side on the host: what
// hardclock and statclock charge, and initclocks' rates.

#include <stdint.h>

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include <machine/cpu.h>
#include <machine/frame.h>

#include "kern/kern_clock.h"
#include "kern/tests/time_test_support.h"
#include "sys/clock_intr.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/timetc.h"
#include "tests/host/host_kernel.h"

// The board's clock hooks (tests/host/host_machine.cpp): the rates a test
// asks cpu_initclocks to set, the last setstatclockrate.
namespace host {
extern int board_stathz, board_profhz, statclock_rate;
}
using host::board_profhz;
using host::board_stathz;
using host::statclock_rate;

namespace {

class Clock : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = {hz, stathz, profhz, psratio, psdiv, schedhz, hardscheddiv, profprocs};
        mutex_init(&proc0.p_stmutex, MUTEX_SPIN, SPL_HIGH);
        spc()->spc_psdiv = spc()->spc_pscnt = psdiv = 1;
        spc()->spc_schedticks = static_cast<u_int>(hardscheddiv = 6);
        spc()->spc_ticks = 1000;
        for (uint64_t& c : spc()->spc_cp_time) c = 0;
        stathz = 0;
        schedhz = 0;
        lwp0.l_md.md_tf = &saved_tf_;
        statclock_rate = -1;
    }
    void TearDown() override {
        hz = saved_[0], stathz = saved_[1], profhz = saved_[2], psratio = saved_[3];
        psdiv = saved_[4], schedhz = saved_[5], hardscheddiv = saved_[6], profprocs = saved_[7];
        proc0.p_stflag = 0;
        proc0.p_nice = NZERO;
    }
    static schedstate_percpu* spc() { return &curcpu()->ci_schedstate; }
    static uint64_t charged() {
        uint64_t n = 0;
        for (uint64_t c : spc()->spc_cp_time) n += c;
        return n;
    }
    static trapframe frame(bool user) {
        trapframe tf{};
        tf.tf_spsr = user ? 0x10 : 0x13;
        tf.tf_pc = 0x8000;
        return tf;
    }

private:
    std::array<int, 8> saved_;
    trapframe saved_tf_{};
};

TEST_F(Clock, InitclocksRates) {
    struct row {
        int hz, stathz, profhz;
        int div, psratio;
    } rows[] = {{100, 0, 0, 6, 1}, {100, 128, 1024, 6, 8}, {1024, 0, 0, 64, 1}, {16, 0, 0, 1, 1}};
    for (const row& r : rows) {
        time_test::registry reg;
        hz = r.hz;
        board_stathz = r.stathz;
        board_profhz = r.profhz;
        profhz = 0;
        initclocks();
        EXPECT_EQ(hardscheddiv, r.div) << r.hz;
        EXPECT_EQ(psratio, r.psratio) << r.hz;
        EXPECT_EQ(psdiv, 1);
        EXPECT_EQ(intr_timecounter.tc_frequency, static_cast<uint64_t>(r.hz));
        (void)tc_detach(&intr_timecounter);
    }
    time_test::registry reg;
    hz = 15;
    board_stathz = board_profhz = 0;
    HOST_EXPECT_PANIC(initclocks(), "hardscheddiv");
    (void)tc_detach(&intr_timecounter);
}

// No statistics clock of its own: every tick charges one; with one,
// hardclock charges nothing.  The scheduler clock runs every sixth tick.
TEST_F(Clock, HardclockChargesAndRunsTheSchedulerClock) {
    for (int own_stathz : {0, 128}) {
        stathz = own_stathz;
        for (uint64_t& c : spc()->spc_cp_time) c = 0;
        spc()->spc_schedticks = 6;
        lwp0.l_estcpu = 0;
        int ticks0 = hardclock_ticks;
        trapframe tf = frame(false);
        std::vector<int> sched_ticks;
        for (int i = 1; i <= 13; i++) {
            fixpt_t e = lwp0.l_estcpu;
            hardclock(&tf);
            if (lwp0.l_estcpu != e) sched_ticks.push_back(i);
        }
        EXPECT_EQ(hardclock_ticks - ticks0, 13);
        EXPECT_EQ(charged(), own_stathz == 0 ? 13u : 0u) << own_stathz;
        EXPECT_EQ(sched_ticks, (std::vector<int>{6, 12})) << own_stathz;
    }
}

TEST_F(Clock, StatclockColumns) {
    struct lwp idle{};
    idle.l_flag = LW_IDLE;
    struct row {
        const char* name;
        bool user;
        int nice;
        int depth;
        bool idle_thread;
        int softint;
        int column;
    } rows[] = {
        {"user", true, NZERO, 1, false, 0, CP_USER},
        {"nice", true, NZERO + 1, 1, false, 0, CP_NICE},
        {"negative nice is user", true, NZERO - 5, 1, false, 0, CP_USER},
        {"system", false, NZERO, 1, false, 0, CP_SYS},
        {"nested interrupt", false, NZERO, 2, false, 0, CP_INTR},
        {"soft interrupt thread", false, NZERO, 1, false, LP_INTR, CP_INTR},
        {"idle", false, NZERO, 1, true, 0, CP_IDLE},
    };
    for (const row& r : rows) {
        for (uint64_t& c : spc()->spc_cp_time) c = 0;
        proc0.p_nice = static_cast<u_char>(r.nice);
        curcpu()->ci_intr_depth = r.depth;
        int pflag = lwp0.l_pflag;
        lwp0.l_pflag |= r.softint;
        curcpu()->ci_onproc = r.idle_thread ? &idle : &lwp0;
        u_int cpticks = lwp0.l_cpticks;
        trapframe tf = frame(r.user);
        statclock(&tf);
        curcpu()->ci_onproc = &lwp0;
        lwp0.l_pflag = pflag;
        curcpu()->ci_intr_depth = 0;
        EXPECT_EQ(spc()->spc_cp_time[r.column], 1u) << r.name;
        EXPECT_EQ(charged(), 1u) << r.name;
        EXPECT_EQ(lwp0.l_cpticks - cpticks, r.idle_thread ? 0u : 1u) << r.name;
    }
}

// Profiling speeds the statistics timer up by psratio and charges every
// psratio-th tick only; a second profiled process changes nothing.
TEST_F(Clock, ProfilingDividesTheStatisticsClock) {
    stathz = 128;
    profhz = 512;
    psratio = 4;
    struct proc other{};
    // Profiled ticks are charged to the process's (empty) profiling buffer.
    struct pstats stats{};
    struct pstats* const saved_stats = proc0.p_stats;
    if (saved_stats == nullptr) proc0.p_stats = &stats;
    startprofclock(&proc0);
    startprofclock(&other);
    startprofclock(&other);
    EXPECT_EQ(profprocs, 2);
    EXPECT_EQ(psdiv, 4);
    trapframe tf = frame(true);
    statclock(&tf);
    EXPECT_EQ(statclock_rate, 512);
    EXPECT_EQ(charged(), 0u);
    for (int i = 0; i < 3; i++) statclock(&tf);
    EXPECT_EQ(charged(), 1u);
    stopprofclock(&other);
    EXPECT_EQ(psdiv, 4);
    stopprofclock(&proc0);
    stopprofclock(&proc0);
    EXPECT_EQ(psdiv, 1);
    EXPECT_EQ(profprocs, 0);
    statclock(&tf);
    EXPECT_EQ(statclock_rate, 128);
    EXPECT_EQ(charged(), 2u);
    proc0.p_stats = saved_stats;
}

}  // namespace
