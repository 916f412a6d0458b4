// Time driven by the clock interrupt on the board: timer 1 at hz through
// the interrupt entry, the host bridge's counter as the timecounter, and
// threads that sleep on the clock (the idle thread runs meanwhile).  The
// tick count and uptime follow the emulator's virtual time; callouts and
// sleep timeouts end on their tick.

#include "arch/arm/tests/user_window.h"
#include "arch/cats/tests/intr_fixture.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/pserialize.h"
#include "sys/syscallargs_time.h"
#include "sys/timetc.h"


namespace {

int64_t ns(const struct timespec& ts) { return ts.tv_sec * 1000000000LL + ts.tv_nsec; }

int64_t uptime_ns() {
    struct timespec ts;
    nanouptime(&ts);
    return ns(ts);
}

struct probe {
    callout_t ch;
    volatile int fired_at = -1;
};

void note_tick(void* arg) { static_cast<probe*>(arg)->fired_at = hardclock_ticks; }

struct alignas(4096) user_page {
    struct timespec rq, rm;
};
user_page upage;

}  // namespace

KTEST(clock_time, ticks_and_uptime_follow_virtual_time) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    const int t0 = hardclock_ticks;
    const int64_t u0 = uptime_ns();
    delay(300000);  // timer 3: virtual time
    const int ticks = hardclock_ticks - t0;
    const int64_t up = uptime_ns() - u0;
    KT_EXPECT_GE(ticks, 29);
    KT_EXPECT_LE(ticks, 31);
    KT_EXPECT_GE(up, 300000000LL);
    KT_EXPECT_LT(up, 301000000LL);
    // The cheap reader is at most a tick behind.
    struct timespec cheap;
    getnanouptime(&cheap);
    KT_EXPECT_LE(ns(cheap), uptime_ns());
    KT_EXPECT_GE(ns(cheap) + 10000000LL, uptime_ns() - 1000000LL);
}

KTEST(clock_time, callout_and_sleep_timeout_end_on_their_tick) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    probe p;
    callout_init(&p.ch, 0);
    const int t0 = hardclock_ticks;
    callout_reset(&p.ch, 5, note_tick, &p);
    static int chan;
    const int error = tsleep(&chan, 0, "tmo", 8);
    const int t1 = hardclock_ticks;
    KT_EXPECT_EQ(error, EWOULDBLOCK);
    // Armed between ticks t0 and t0 + 1: due on tick t0 + 5 (or t0 + 6 when
    // a tick came in between).
    KT_EXPECT_GE(p.fired_at, t0 + 5);
    KT_EXPECT_LE(p.fired_at, t0 + 6);
    KT_EXPECT_GE(t1 - t0, 8);
    KT_EXPECT_LE(t1 - t0, 9);
    callout_destroy(&p.ch);
}

KTEST(clock_time, nanosleep_sleeps_at_least_what_was_asked) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    ktest_user::user_window w(&upage);
    KT_ASSERT_TRUE(w.ok());
    struct proc p{};
    struct lwp l{};
    l.l_proc = &p;
    register_t rv[2];
    upage.rq = {0, 50000000};
    upage.rm = {9, 9};
    struct sys___nanosleep50_args a{};
    a.rqtp.datum = &upage.rq;
    a.rmtp.datum = &upage.rm;
    const int64_t u0 = uptime_ns();
    KT_ASSERT_EQ(sys___nanosleep50(&l, &a, rv), 0);
    const int64_t slept = uptime_ns() - u0;
    KT_EXPECT_GE(slept, 50000000LL);
    KT_EXPECT_LT(slept, 80000000LL);  // one tick of rounding, not more
    KT_EXPECT_EQ(ns(upage.rm), 0);
    // An absolute deadline 30 ms ahead on the real-time clock.
    struct timespec now;
    nanotime(&now);
    upage.rq = now;
    upage.rq.tv_nsec += 30000000;
    if (upage.rq.tv_nsec >= 1000000000L) {
        upage.rq.tv_nsec -= 1000000000L;
        upage.rq.tv_sec++;
    }
    struct sys_clock_nanosleep_args c{};
    c.clock_id.datum = CLOCK_REALTIME;
    c.flags.datum = TIMER_ABSTIME;
    c.rqtp.datum = &upage.rq;
    c.rmtp.datum = nullptr;
    KT_ASSERT_EQ(sys_clock_nanosleep(&l, &c, rv), 0);
    nanotime(&now);
    KT_EXPECT_GE(ns(now), ns(upage.rq));
}

// The writer of passive serialization sleeps a tick at a time until every
// CPU has passed two switch points; the clock ends each sleep.
KTEST(clock_time, pserialize_writer_waits_out_ticks) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    static bool psz_up;  // main's step 19, which the tests run before
    if (!psz_up) pserialize_init();
    psz_up = true;
    pserialize_t psz = pserialize_create();
    const int t0 = hardclock_ticks;
    pserialize_perform(psz);
    const int waited = hardclock_ticks - t0;
    KT_EXPECT_GE(waited, 1);
    KT_EXPECT_LE(waited, 4);
    // Again at once: a request is reusable when perform returns.
    pserialize_perform(psz);
    KT_EXPECT_GE(hardclock_ticks - t0, waited + 1);
    pserialize_destroy(psz);
}
