// The time-sharing policy's arithmetic: priorities from nice and CPU use,
// decay by load, the wake-up reset and the round-robin tick.

#include <stdint.h>

#include <machine/cpu.h>
#include <machine/ktest.h>

#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/syncobj.h"

namespace {

// A thread that is not on any queue: priority changes are plain stores.
struct lone_thread {
    struct proc p = {};
    struct lwp l = {};
    lone_thread(int nice, fixpt_t estcpu, int cls = SCHED_OTHER) {
        p.p_nice = (u_char)nice;
        l.l_proc = &p;
        l.l_estcpu = estcpu;
        l.l_class = cls;
        l.l_priority = 100;
        l.l_inheritedprio = PRI_NONE;
        l.l_syncobj = &sleep_syncobj;  // not queued: just stores
        l.l_stat = LSSLEEP;
    }
};

KTEST(sched_4qel, priority_from_nice_and_estcpu) {
    struct {
        int nice;
        fixpt_t estcpu;
        int pri;
    } table[] = {
        {20, 0, 43},           // nice 0, no CPU use
        {20, 36864, 25},       // at the estimate limit
        {20, 2047, 43},        // fractions do not count
        {20, 2048, 42},
        {0, 0, 63},            // nice -20
        {39, 0, 24},
        {39, 36864, 6},
        {39, 100000, 0},       // beyond the limit (collected): never below 0
        {0, 36864, 45},
    };
    for (const auto& c : table) {
        lone_thread t(c.nice, c.estcpu);
        resetpriority(&t.l);
        KT_EXPECT_EQ(t.l.l_priority, c.pri);
    }
}

KTEST(sched_4qel, decay_matches_the_formula) {
    struct {
        fixpt_t loadfac, e, want;
    } table[] = {
        {0, 36864, 0},              // no load: everything is forgotten
        {2048, 2048, 1024},         // loadfac 1.0: halves
        {4096, 3072, 2048},         // 4096*3072/6144
        {116508, 36864, 36227},     // the 32-bit limit, exact
        {116509, 36864, 36227},     // first 64-bit case
        {1000000, 36864, 36788},
    };
    for (const auto& c : table) KT_EXPECT_EQ(sched_decay(c.loadfac, c.e), c.want);
    // n - 1 steps: 2048 -> 1024 -> 512 -> 256 with loadfac 2048.
    KT_EXPECT_EQ(sched_decay_batch(2048, 2048, 4), 256u);
    KT_EXPECT_EQ(sched_decay_batch(2048, 2048, 1), 2048u);
    KT_EXPECT_EQ(sched_decay_batch(2048, 0, 9), 0u);
}

KTEST(sched_4qel, wakeup_after_a_long_sleep_resets_the_estimate) {
    struct loadavg saved = averunnable;
    const u_int saved_ncpu = ncpu;
    ncpu = 1;  // the board's CPU, attached or not yet
    averunnable.ldavg[0] = 1024;  // loadfac 2048: 7 x 2048 = 14336 = 7 seconds
    struct {
        u_int slptime;
        fixpt_t want;
    } table[] = {
        {1, 8192},  // a second or less: nothing changes
        {8, 0},     // 7 after the decrement: reset
        {7, 8192 >> 5},  // 6 after the decrement: decayed 5 times
        {2, 8192},  // 1 after the decrement: decay_batch(.., 1) is the identity
    };
    for (const auto& c : table) {
        lone_thread t(20, 8192);
        t.l.l_slptime = c.slptime;
        sched_setrunnable(&t.l);
        KT_EXPECT_EQ(t.l.l_estcpu, c.want);
    }
    averunnable = saved;
    ncpu = saved_ncpu;
}

// On wake-up the load is shared among the CPUs: with more of them a
// shorter sleep forgets the estimate.
KTEST(sched_4qel, wakeup_divides_the_load_among_the_cpus) {
    struct loadavg saved = averunnable;
    u_int saved_ncpu = ncpu;
    averunnable.ldavg[0] = 1024;  // loadfac 2048, per CPU 2048 / ncpu
    struct {
        u_int ncpu, slptime;
        fixpt_t want;
    } table[] = {
        {1, 5, 8192 >> 3},  // 7 x 2048 > 4 x 2048: decayed 3 times by 1.0
        {2, 5, 0},          // 7 x 1024 <= 4 x 2048: reset
        {2, 3, 2730},       // 7 x 1024 > 2 x 2048: decayed once, 1024 x 8192 / 3072
        {4, 3, 0},          // 7 x 512 <= 2 x 2048: reset
    };
    for (const auto& c : table) {
        ncpu = c.ncpu;
        lone_thread t(20, 8192);
        t.l.l_slptime = c.slptime;
        sched_setrunnable(&t.l);
        KT_EXPECT_EQ(t.l.l_estcpu, c.want);
    }
    ncpu = saved_ncpu;
    averunnable = saved;
}

KTEST(sched_4qel, once_a_second_decay_with_no_load_clears_the_estimate) {
    struct loadavg saved = averunnable;
    averunnable.ldavg[0] = 0;
    lone_thread t(20, 30000);
    t.l.l_stat = LSONPROC;
    sched_pstats_hook(&t.l, 0);
    KT_EXPECT_EQ(t.l.l_estcpu, 0u);
    KT_EXPECT_EQ(t.l.l_priority, 43);
    // A long sleeper is skipped.
    lone_thread s(20, 30000);
    s.l.l_slptime = 2;
    sched_pstats_hook(&s.l, 0);
    KT_EXPECT_EQ(s.l.l_estcpu, 30000u);
    averunnable = saved;
}

KTEST(sched_4qel, real_time_priorities_are_left_alone) {
    const int classes[] = {SCHED_FIFO, SCHED_RR};
    for (int cls : classes) {
        lone_thread t(20, 0, cls);
        resetpriority(&t.l);
        KT_EXPECT_EQ(t.l.l_priority, 100);
        t.l.l_slptime = 30;
        sched_setrunnable(&t.l);
        KT_EXPECT_EQ(t.l.l_priority, 100);
    }
}

}  // namespace
