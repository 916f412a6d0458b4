// The time system calls as a user program reaches them: the argument
// records point into a page lent to user mode, so every transfer goes
// through the real copyin/copyout; an address beyond RAM faults.  Board
// only.

#include <machine/cpu.h>
#include <machine/param.h>

#include "arch/arm/tests/user_window.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/kauth.h"
#include "kern/tests/time_test_support.h"
#include "kern/tests/user_launch.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/syscallargs_time.h"
#include "sys/timevar.h"

namespace {

using ktest_user::user_window;

// Mapped by nothing.
void* const kUnmapped = reinterpret_cast<void*>(KERNEL_BASE + 200u * 1024 * 1024);

struct alignas(4096) user_page {
    struct timespec ts[2];
    struct timeval tv;
    int32_t tz[2];
    struct itimerspec its[2];
    struct itimerval itv[2];
    struct sigevent ev;
    int timerid;
    struct ntptimeval ntv;
    struct timex tx;
};
user_page upage;

// A process of the test's own; the calls copy through thread 0's pcb.
struct caller {
    struct proc p {};
    struct lwp l {};
    register_t rv[2] = {};
    caller() {
        static bool ready = false;
        if (!ready) {
            // Tests run before start-up: the pools and the lock as
            // time_init and time_init2 make them (the soft interrupt only
            // once a user program has run; these tests let no timer
            // expire).
            user_timers_ready();
            mutex_init(&timer_lock, MUTEX_DEFAULT, SPL_SCHED);
            if (curcpu()->ci_data.cpu_callout == nullptr) callout_startup();
            ready = true;
        }
        p.p_pid = 7;
        l.l_proc = &p;
        // An ordinary user's process, refused what it is not granted.
        kauth_test::models_up();
        p.p_cred = l.l_cred = kauth_test::cred_of(kauth_test::kUser);
        kauth_cred_hold(p.p_cred);
        // Setting the clock asks the current thread's credential, which
        // thread 0 has (proc0's) once the first process exists.
        saved_cred = curlwp->l_cred;
        curlwp->l_cred = l.l_cred;
        memset(&upage, 0, sizeof upage);
    }
    struct kauth_cred* saved_cred = nullptr;
    ~caller() {
        curlwp->l_cred = saved_cred;
        timers_free(&p, TIMERS_ALL);
        kauth_cred_free(l.l_cred);
        kauth_cred_free(p.p_cred);
    }
};

int64_t ns(const struct timespec& ts) { return ts.tv_sec * 1000000000LL + ts.tv_nsec; }

}  // namespace

KTEST(timecalls, clocks_read_into_user_memory) {
    KT_ASSERT_TRUE(curlwp != nullptr && curlwp->l_addr != nullptr);
    time_test::driven_clock clock;
    clock.set_utc(1700000000, 0);
    clock.advance(250000);
    caller c;
    user_window w(&upage);
    KT_ASSERT_TRUE(w.ok());
    struct sys___clock_gettime50_args g{};
    g.clock_id.datum = CLOCK_REALTIME;
    g.tp.datum = &upage.ts[0];
    KT_ASSERT_EQ(sys___clock_gettime50(&c.l, &g, c.rv), 0);
    KT_EXPECT_EQ(upage.ts[0].tv_sec, 1700000000);
    KT_EXPECT_GE(upage.ts[0].tv_nsec, 249999000L);
    g.clock_id.datum = CLOCK_MONOTONIC;
    g.tp.datum = &upage.ts[1];
    KT_ASSERT_EQ(sys___clock_gettime50(&c.l, &g, c.rv), 0);
    KT_EXPECT_TRUE(upage.ts[1].tv_sec > 0 || upage.ts[1].tv_nsec > 0);
    g.clock_id.datum = CLOCK_VIRTUAL;
    KT_EXPECT_EQ(sys___clock_gettime50(&c.l, &g, c.rv), EINVAL);
    g.clock_id.datum = CLOCK_REALTIME;
    g.tp.datum = static_cast<struct timespec*>(kUnmapped);
    KT_EXPECT_EQ(sys___clock_gettime50(&c.l, &g, c.rv), EFAULT);

    struct sys___clock_getres50_args r{};
    r.clock_id.datum = CLOCK_MONOTONIC;
    r.tp.datum = &upage.ts[0];
    KT_ASSERT_EQ(sys___clock_getres50(&c.l, &r, c.rv), 0);
    KT_EXPECT_EQ(ns(upage.ts[0]), 1000);  // the 1 MHz counter

    upage.tz[0] = upage.tz[1] = -1;
    struct sys___gettimeofday50_args t{};
    t.tp.datum = &upage.tv;
    t.tzp.datum = upage.tz;
    KT_ASSERT_EQ(sys___gettimeofday50(&c.l, &t, c.rv), 0);
    KT_EXPECT_EQ(upage.tv.tv_sec, 1700000000);
    KT_EXPECT_EQ(upage.tz[0], 0);
    KT_EXPECT_EQ(upage.tz[1], 0);
    t.tzp.datum = kUnmapped;
    KT_EXPECT_EQ(sys___gettimeofday50(&c.l, &t, c.rv), EFAULT);

    // Setting needs a right an ordinary user lacks.
    upage.ts[0] = {1800000000, 0};
    struct sys___clock_settime50_args s{};
    s.clock_id.datum = CLOCK_REALTIME;
    s.tp.datum = &upage.ts[0];
    KT_EXPECT_EQ(sys___clock_settime50(&c.l, &s, c.rv), EPERM);
    s.tp.datum = static_cast<const struct timespec*>(kUnmapped);
    KT_EXPECT_EQ(sys___clock_settime50(&c.l, &s, c.rv), EFAULT);
}

KTEST(timecalls, sleeps_checked_and_past_deadlines) {
    time_test::driven_clock clock;
    clock.advance(3000000);
    caller c;
    user_window w(&upage);
    KT_ASSERT_TRUE(w.ok());
    // A bad fraction is refused before any sleep.
    upage.ts[0] = {0, 1000000000};
    struct sys___nanosleep50_args n{};
    n.rqtp.datum = &upage.ts[0];
    n.rmtp.datum = &upage.ts[1];
    KT_EXPECT_EQ(sys___nanosleep50(&c.l, &n, c.rv), EINVAL);
    n.rqtp.datum = static_cast<const struct timespec*>(kUnmapped);
    KT_EXPECT_EQ(sys___nanosleep50(&c.l, &n, c.rv), EFAULT);
    // An absolute deadline already passed: 0 at once, nothing left.
    upage.ts[0] = {1, 0};
    upage.ts[1] = {5, 5};
    struct sys_clock_nanosleep_args a{};
    a.clock_id.datum = CLOCK_MONOTONIC;
    a.flags.datum = TIMER_ABSTIME;
    a.rqtp.datum = &upage.ts[0];
    a.rmtp.datum = &upage.ts[1];
    KT_EXPECT_EQ(sys_clock_nanosleep(&c.l, &a, c.rv), 0);
    KT_EXPECT_EQ(ns(upage.ts[1]), 0);
    // The remaining time cannot be written back: the copy's error.
    a.rmtp.datum = static_cast<struct timespec*>(kUnmapped);
    KT_EXPECT_EQ(sys_clock_nanosleep(&c.l, &a, c.rv), EFAULT);
}

KTEST(timecalls, timers_through_user_memory) {
    time_test::driven_clock clock;
    caller c;
    user_window w(&upage);
    KT_ASSERT_TRUE(w.ok());
    upage.ev = {SIGEV_SIGNAL, 30, {77}, 0, 0};
    struct sys_timer_create_args cr{};
    cr.clock_id.datum = CLOCK_MONOTONIC;
    cr.evp.datum = &upage.ev;
    cr.timerid.datum = &upage.timerid;
    KT_ASSERT_EQ(sys_timer_create(&c.l, &cr, c.rv), 0);
    KT_EXPECT_EQ(upage.timerid, 4);
    cr.evp.datum = static_cast<struct sigevent*>(kUnmapped);
    KT_EXPECT_EQ(sys_timer_create(&c.l, &cr, c.rv), EFAULT);
    upage.ev.sigev_signo = 64;
    cr.evp.datum = &upage.ev;
    KT_EXPECT_EQ(sys_timer_create(&c.l, &cr, c.rv), EINVAL);

    // Armed for 2 s; the old setting comes back as the time left.
    upage.its[0] = {{0, 0}, {2, 0}};
    struct sys___timer_settime50_args st{};
    st.timerid.datum = 4;
    st.value.datum = &upage.its[0];
    st.ovalue.datum = &upage.its[1];
    KT_ASSERT_EQ(sys___timer_settime50(&c.l, &st, c.rv), 0);
    clock.advance(500000);
    upage.its[0] = {{0, 0}, {9, 0}};
    KT_ASSERT_EQ(sys___timer_settime50(&c.l, &st, c.rv), 0);
    KT_EXPECT_EQ(ns(upage.its[1].it_value), 1500000000LL);
    struct sys___timer_gettime50_args gt{};
    gt.timerid.datum = 4;
    gt.value.datum = &upage.its[1];
    KT_ASSERT_EQ(sys___timer_gettime50(&c.l, &gt, c.rv), 0);
    KT_EXPECT_EQ(ns(upage.its[1].it_value), 9000000000LL);
    gt.value.datum = static_cast<struct itimerspec*>(kUnmapped);
    KT_EXPECT_EQ(sys___timer_gettime50(&c.l, &gt, c.rv), EFAULT);
    gt.timerid.datum = 3;
    KT_EXPECT_EQ(sys___timer_gettime50(&c.l, &gt, c.rv), EINVAL);

    // The interval timers: set, then read back while setting again.
    upage.itv[0] = {{0, 0}, {1, 500000}};
    struct sys___setitimer50_args si{};
    si.which.datum = ITIMER_MONOTONIC;
    si.itv.datum = &upage.itv[0];
    si.oitv.datum = nullptr;
    KT_ASSERT_EQ(sys___setitimer50(&c.l, &si, c.rv), 0);
    upage.itv[0] = {{0, 0}, {0, 0}};
    si.oitv.datum = &upage.itv[1];
    KT_ASSERT_EQ(sys___setitimer50(&c.l, &si, c.rv), 0);
    KT_EXPECT_EQ(upage.itv[1].it_value.tv_sec, 1);
    KT_EXPECT_EQ(upage.itv[1].it_value.tv_usec, 500000);
    struct sys___getitimer50_args gi{};
    gi.which.datum = ITIMER_MONOTONIC;
    gi.itv.datum = &upage.itv[1];
    KT_ASSERT_EQ(sys___getitimer50(&c.l, &gi, c.rv), 0);
    KT_EXPECT_EQ(upage.itv[1].it_value.tv_sec, 0);
    KT_EXPECT_EQ(upage.itv[1].it_value.tv_usec, 0);
    gi.which.datum = 4;
    KT_EXPECT_EQ(sys___getitimer50(&c.l, &gi, c.rv), EINVAL);

    struct sys_timer_delete_args d{};
    d.timerid.datum = 4;
    KT_EXPECT_EQ(sys_timer_delete(&c.l, &d, c.rv), 0);
    KT_EXPECT_EQ(sys_timer_delete(&c.l, &d, c.rv), EINVAL);
}

KTEST(timecalls, ntp_records_through_user_memory) {
    time_test::ntp_state saved;
    inittimecounter();
    caller c;
    user_window w(&upage);
    KT_ASSERT_TRUE(w.ok());
    c.rv[0] = -1;
    struct sys___ntp_gettime50_args g{};
    g.ntvp.datum = &upage.ntv;
    KT_ASSERT_EQ(sys___ntp_gettime50(&c.l, &g, c.rv), 0);
    KT_EXPECT_EQ(c.rv[0], TIME_ERROR);
    KT_EXPECT_EQ(upage.ntv.esterror, 500000);
    g.ntvp.datum = static_cast<struct ntptimeval*>(kUnmapped);
    KT_EXPECT_EQ(sys___ntp_gettime50(&c.l, &g, c.rv), EFAULT);
    // Reading needs no right; changing does.
    struct sys_ntp_adjtime_args a{};
    a.tp.datum = &upage.tx;
    KT_ASSERT_EQ(sys_ntp_adjtime(&c.l, &a, c.rv), 0);
    KT_EXPECT_EQ(upage.tx.status, STA_UNSYNC);
    KT_EXPECT_EQ(upage.tx.tolerance, 32500000);
    upage.tx.modes = MOD_MAXERROR;
    KT_EXPECT_EQ(sys_ntp_adjtime(&c.l, &a, c.rv), EPERM);
}
