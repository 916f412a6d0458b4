// The cost of a precise clock reading on the host bridge's counter, measured
// on the board: tools/bench-kernel.sh profiles binuptime while this case
// reads it.  A benchmark, not a test: it runs only when selected by name
// (ktest=bench.binuptime*).

#include <machine/cpu.h>
#include <machine/frame.h>

#include "arch/cats/dc21285_clock.h"
#include "kern/kern_clock.h"
#include "sys/callout.h"
#include "sys/clock_intr.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/syncobj.h"
#include "sys/timetc.h"

extern u_int dc21285_fclk;

KTEST(bench, binuptime_fb_tc) {
    calibrate_delay();
    inittimecounter();
    fb_tc.tc_frequency = dc21285_fclk;
    tc_init(&fb_tc);
    KT_ASSERT_TRUE(timehands->th_counter == &fb_tc);
    struct bintime bt;
    for (int i = 0; i < 1000; i++) binuptime(&bt);
    KT_EXPECT_GT(bt.sec, 0);
    KT_EXPECT_EQ(tc_detach(&fb_tc), 0);
}

// hardclock as the board's clock interrupt would run it, counting on the
// interrupt timecounter so that every hundredth tick crosses a second
// (the NTP second processing).  The scheduler's clocks are kept out: its
// locks are not set up at this point of start-up.  The cheapest tick is
// the quiet one, the dearest the second's.
KTEST(bench, hardclock_ticks) {
    struct cpu_info* ci = curcpu();
    struct schedstate_percpu* spc = &ci->ci_schedstate;
    struct lwp* onproc = ci->ci_onproc;
    const int stathz0 = stathz, div0 = hardscheddiv;
    ci->ci_onproc = &lwp0;
    lwp0.l_proc = &proc0;
    if (ci->ci_data.cpu_callout == nullptr) callout_startup();
    inittimecounter();
    intr_timecounter.tc_frequency = static_cast<uint64_t>(hz);
    tc_init(&intr_timecounter);
    stathz = hz;  // its own statistics clock, as the board has
    const u_int schedticks0 = spc->spc_schedticks;
    const int ticks0 = spc->spc_ticks;
    spc->spc_schedticks = 1u << 30;
    spc->spc_ticks = 1 << 30;
    struct trapframe tf{};
    tf.tf_spsr = 0x13;
    const int t0 = hardclock_ticks;
    for (int i = 0; i < 300; i++) hardclock(&tf);
    KT_EXPECT_EQ(hardclock_ticks - t0, 300);
    KT_EXPECT_TRUE(timehands->th_counter == &intr_timecounter);
    KT_EXPECT_EQ(tc_detach(&intr_timecounter), 0);
    stathz = stathz0;
    hardscheddiv = div0;
    spc->spc_schedticks = schedticks0;
    spc->spc_ticks = ticks0;
    ci->ci_onproc = onproc;
}

// hardclock ticks that each run the scheduler clock (its countdown kept at
// one) for a user thread of the bench's own; 50 ticks on the interrupt
// timecounter cross at most one second.  The cheapest is the
// scheduler-clock tick without the NTP second.
KTEST(bench, schedclock_ticks) {
    struct cpu_info* ci = curcpu();
    struct schedstate_percpu* spc = &ci->ci_schedstate;
    struct lwp* onproc = ci->ci_onproc;
    const int stathz0 = stathz, div0 = hardscheddiv;
    static kmutex_t lock;
    static struct lwp me;
    mutex_init(&lock, MUTEX_SPIN, SPL_SCHED);
    me.l_mutex = &lock;
    me.l_proc = &proc0;
    me.l_cpu = ci;
    me.l_stat = LSONPROC;
    me.l_syncobj = &sched_syncobj;
    me.l_class = SCHED_OTHER;
    me.l_priority = MAXPRI_USER;
    ci->ci_onproc = &me;
    if (ci->ci_data.cpu_callout == nullptr) callout_startup();
    inittimecounter();
    intr_timecounter.tc_frequency = static_cast<uint64_t>(hz);
    tc_init(&intr_timecounter);
    stathz = hz;
    const u_int schedticks0 = spc->spc_schedticks;
    const int ticks0 = spc->spc_ticks;
    spc->spc_ticks = 1 << 30;
    struct trapframe tf{};
    tf.tf_spsr = 0x10;  // from user mode
    for (int i = 0; i < 50; i++) {
        spc->spc_schedticks = 1;
        hardclock(&tf);
    }
    KT_EXPECT_GT(me.l_estcpu, 0u);
    KT_EXPECT_EQ(tc_detach(&intr_timecounter), 0);
    stathz = stathz0;
    hardscheddiv = div0;
    spc->spc_schedticks = schedticks0;
    spc->spc_ticks = ticks0;
    ci->ci_onproc = onproc;
}
