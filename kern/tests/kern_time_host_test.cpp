// Per-process timers and the time system calls on the host: a process of
// the test's own with its timer table, ticks charged by hand, the real
// timers' expiry run at a chosen time, and the handlers called with the
// host's memory as user space (below 4096 faults).

#include <string.h>

#include <gtest/gtest.h>

#include <machine/cpu.h>
#include <machine/frame.h>

#include "kern/kern_clock.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/kauth.h"
#include "kern/tests/time_test_support.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/syscallargs_time.h"
#include "sys/sysctl.h"
#include "sys/timevar.h"

extern "C" void sysctl_kern_ntptime_setup(struct sysctllog** clog);

namespace {

// What the signal double saw, and whether it reports a signal pending.
struct signal_log {
    int sent = 0;
    ksiginfo_t last{};
    bool pending = false;
};
signal_log signals;

void* const kFault = reinterpret_cast<void*>(16);

// A process of its own on a thread of its own, its timers freed at the
// end.
struct process {
    struct proc p {};
    struct lwp l {};
    process() {
        static bool ready = false;
        if (!ready) {
            time_init();
            time_init2();
            ready = true;
        }
        p.p_pid = 42;
        l.l_proc = &p;
        p.p_lwps = &l;
        // An ordinary user's process, refused what it is not granted.
        kauth_test::models_up();
        p.p_cred = l.l_cred = kauth_test::cred_of(kauth_test::kUser);
        kauth_cred_hold(p.p_cred);
        signals = {};
    }
    ~process() {
        timers_free(&p, TIMERS_ALL);
        kauth_cred_free(l.l_cred);
        kauth_cred_free(p.p_cred);
    }
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    struct ptimer* slot(int i) { return p.p_timers != nullptr ? p.p_timers->pts_timers[i] : nullptr; }
    int create(int clock_id, const struct sigevent* ev = nullptr) {
        int id = -1;
        const int error = timer_create1(&id, clock_id, ev, kcopy, &l);
        return error != 0 ? -error : id;
    }
    // A relative POSIX setting; returns the old one.
    struct itimerspec set(int id, long value_ns, long interval_ns = 0, int flags = 0) {
        struct itimerspec v = {{interval_ns / 1000000000, interval_ns % 1000000000},
                               {value_ns / 1000000000, value_ns % 1000000000}};
        struct itimerspec old{};
        EXPECT_EQ(dotimer_settime(id, &v, &old, flags, &p), 0);
        return old;
    }
    long left_ns(int id) {
        struct itimerspec its{};
        EXPECT_EQ(dotimer_gettime(id, &p, &its), 0);
        return its.it_value.tv_sec * 1000000000L + its.it_value.tv_nsec;
    }
    void ticks(int n, bool user) {
        for (int i = 0; i < n; i++) timer_tick(&l, user);
    }
};

int64_t ns(const struct timespec& ts) { return ts.tv_sec * 1000000000LL + ts.tv_nsec; }

}  // namespace

extern "C" void kpsignal(struct proc*, ksiginfo_t* ksi, void*) {
    signals.sent++;
    signals.last = *ksi;
}
extern "C" int sigispending(struct lwp*, int signo) { return signals.pending ? signo : 0; }

// Slots 4 .. 31 in order, then EAGAIN; the interval slots and anything
// outside the table are no POSIX timer ids.
TEST(Timers, PosixIdsRunFrom4To31) {
    process t;
    for (int i = 0; i < TIMER_MAX - TIMER_MIN; i++) ASSERT_EQ(t.create(CLOCK_MONOTONIC), TIMER_MIN + i);
    EXPECT_EQ(t.create(CLOCK_MONOTONIC), -EAGAIN);
    EXPECT_EQ(t.create(CLOCK_REALTIME), -EAGAIN);
    register_t rv[2] = {};
    const int bad[] = {0, 1, 2, 3, 32, -1};
    for (int id : bad) {
        struct itimerspec its{};
        EXPECT_EQ(dotimer_gettime(id, &t.p, &its), EINVAL) << id;
        EXPECT_EQ(dotimer_settime(id, &its, nullptr, 0, &t.p), EINVAL) << id;
        struct sys_timer_getoverrun_args go{};
        go.timerid.datum = id;
        EXPECT_EQ(sys_timer_getoverrun(&t.l, &go, rv), EINVAL) << id;
        struct sys_timer_delete_args del{};
        del.timerid.datum = id;
        EXPECT_EQ(sys_timer_delete(&t.l, &del, rv), EINVAL) << id;
    }
    // A deleted id is free again, and the lowest free one is taken.
    struct sys_timer_delete_args del{};
    del.timerid.datum = 9;
    EXPECT_EQ(sys_timer_delete(&t.l, &del, rv), 0);
    EXPECT_EQ(sys_timer_delete(&t.l, &del, rv), EINVAL);
    EXPECT_EQ(t.create(CLOCK_VIRTUAL), 9);
}

TEST(Timers, CreateChecksClockAndEvent) {
    process t;
    struct row {
        int clock_id;
        int32_t notify, signo;
        int result;  // id or minus the error
    } rows[] = {
        {4, 1, 14, -EINVAL}, {-1, 1, 14, -EINVAL}, {0, 4, 14, -EINVAL}, {0, -1, 14, -EINVAL},
        {0, 1, 0, -EINVAL},  {0, 1, 64, -EINVAL},  {0, 1, 63, 4},        {3, 0, 0, 5},
    };
    for (const row& r : rows) {
        struct sigevent ev{};
        ev.sigev_notify = r.notify;
        ev.sigev_signo = r.signo;
        EXPECT_EQ(t.create(r.clock_id, &ev), r.result) << r.clock_id << " " << r.notify << " " << r.signo;
    }
    // Without an event: a signal by clock, carrying the id.
    const int id = t.create(CLOCK_PROF);
    ASSERT_EQ(id, 6);
    EXPECT_EQ(t.slot(id)->pt_ev.sigev_signo, SIGPROF);
    EXPECT_EQ(t.slot(id)->pt_ev.sigev_value.sival_int, id);
    EXPECT_EQ(t.slot(id)->pt_info.ksi_pid, 42);
    int out;
    EXPECT_EQ(timer_create1(&out, CLOCK_REALTIME, static_cast<struct sigevent*>(kFault), kcopy, &t.l), EFAULT);
}

// 25 ms at 10 ms a tick: the third user tick expires it with 5 ms of the
// next period used, so it reloads with 20 ms.  System ticks do not count.
TEST(Timers, VirtualTimerFiresOnTheThirdUserTick) {
    process t;
    struct itimerval itv = {{0, 25000}, {0, 25000}};
    ASSERT_EQ(dosetitimer(&t.p, ITIMER_VIRTUAL, &itv), 0);
    struct ptimer* pt = t.slot(ITIMER_VIRTUAL);
    ASSERT_NE(pt, nullptr);
    t.ticks(5, false);
    t.ticks(2, true);
    EXPECT_EQ(pt->pt_queued, 0);
    t.ticks(1, true);
    EXPECT_EQ(pt->pt_queued, 1);
    struct itimerval now{};
    ASSERT_EQ(dogetitimer(&t.p, ITIMER_VIRTUAL, &now), 0);
    EXPECT_EQ(now.it_value.tv_sec, 0);
    EXPECT_EQ(now.it_value.tv_usec, 20000);
    EXPECT_EQ(now.it_interval.tv_usec, 25000);
    // The signal goes from the soft interrupt: SIGVTALRM with the slot.
    timer_intr(nullptr);
    EXPECT_EQ(signals.sent, 1);
    EXPECT_EQ(signals.last.ksi_signo, SIGVTALRM);
    EXPECT_EQ(signals.last.ksi_code, SI_TIMER);
    EXPECT_EQ(signals.last.ksi_value.sival_int, ITIMER_VIRTUAL);
    EXPECT_EQ(pt->pt_queued, 0);
}

// The clock interrupt charges the thread on the CPU: its process's
// virtual timer counts user ticks only, the profiling timer every tick.
TEST(Timers, HardclockChargesTheProcessOnTheCpu) {
    process t;
    struct cpu_info* ci = curcpu();
    struct schedstate_percpu* spc = &ci->ci_schedstate;
    struct lwp* onproc = ci->ci_onproc;
    const int stathz0 = stathz;
    const u_int schedticks0 = spc->spc_schedticks;
    const int ticks0 = spc->spc_ticks;
    stathz = hz;  // a statistics clock of its own: hardclock charges nothing
    spc->spc_schedticks = 1u << 30;
    spc->spc_ticks = 1 << 30;
    ci->ci_onproc = &t.l;
    struct itimerval v = {{0, 0}, {0, 100000}}, p = {{0, 0}, {0, 100000}};
    ASSERT_EQ(dosetitimer(&t.p, ITIMER_VIRTUAL, &v), 0);
    ASSERT_EQ(dosetitimer(&t.p, ITIMER_PROF, &p), 0);
    struct trapframe user{}, sys{};
    user.tf_spsr = 0x10;
    sys.tf_spsr = 0x13;
    for (int i = 0; i < 3; i++) hardclock(&user);
    for (int i = 0; i < 2; i++) hardclock(&sys);
    ci->ci_onproc = onproc;
    stathz = stathz0;
    spc->spc_schedticks = schedticks0;
    spc->spc_ticks = ticks0;
    struct itimerval now{};
    ASSERT_EQ(dogetitimer(&t.p, ITIMER_VIRTUAL, &now), 0);
    EXPECT_EQ(now.it_value.tv_usec, 70000);
    ASSERT_EQ(dogetitimer(&t.p, ITIMER_PROF, &now), 0);
    EXPECT_EQ(now.it_value.tv_usec, 50000);
}

// Timers on one delta list keep their own times whatever is inserted or
// removed around them.
TEST(Timers, DeltaListKeepsEachTimersTime) {
    process t;
    const long ms = 1000000;
    const int a = t.create(CLOCK_PROF), b = t.create(CLOCK_PROF), c = t.create(CLOCK_PROF),
              d = t.create(CLOCK_PROF);
    t.set(a, 30 * ms);
    t.set(b, 10 * ms);
    t.set(c, 50 * ms);
    t.set(d, 20 * ms);
    struct row {
        int id;
        long left;
    } before[] = {{a, 30 * ms}, {b, 10 * ms}, {c, 50 * ms}, {d, 20 * ms}};
    for (const row& r : before) EXPECT_EQ(t.left_ns(r.id), r.left) << r.id;
    register_t rv[2];
    struct sys_timer_delete_args del{};
    del.timerid.datum = d;
    ASSERT_EQ(sys_timer_delete(&t.l, &del, rv), 0);
    t.set(b, 40 * ms);  // moved behind a
    t.ticks(1, false);  // profiling counts system time too
    row after[] = {{a, 20 * ms}, {b, 30 * ms}, {c, 40 * ms}};
    for (const row& r : after) EXPECT_EQ(t.left_ns(r.id), r.left) << r.id;
    // Disarmed: reads 0, and the others are unchanged.
    t.set(a, 0);
    EXPECT_EQ(t.left_ns(a), 0);
    EXPECT_EQ(t.left_ns(b), 30 * ms);
    EXPECT_EQ(t.left_ns(c), 40 * ms);
}

// A 10 ms periodic timer whose callout ran 35 ms late: three expiries
// missed, and the next on its grid 40 ms after the one that fired.  A
// clock stepped back under it: one interval from now, no overrun.
TEST(Timers, LateRealTimerCountsOverrunsAndKeepsItsGrid) {
    time_test::driven_clock clock;
    clock.set_utc(1000000, 0);
    process t;
    const int id = t.create(CLOCK_REALTIME);
    const long ms = 1000000;
    t.set(id, 10 * ms, 10 * ms);
    struct ptimer* pt = t.slot(id);
    const struct timespec fired = pt->pt_time.it_value;
    clock.advance(10000 + 35000);
    realtimerexpire(pt);
    EXPECT_EQ(pt->pt_overruns, 3);
    EXPECT_EQ(ns(pt->pt_time.it_value) - ns(fired), 40 * ms);
    EXPECT_EQ(pt->pt_queued, 1);
    // On time: no overrun, one interval on.
    const struct timespec second = pt->pt_time.it_value;
    clock.advance(6000);
    realtimerexpire(pt);
    EXPECT_EQ(pt->pt_overruns, 3);
    EXPECT_EQ(ns(pt->pt_time.it_value) - ns(second), 10 * ms);
    // Stepped back a minute.
    struct timespec now;
    getnanotime(&now);
    clock.set_utc(now.tv_sec - 60, now.tv_nsec);
    clock.advance(1000);
    realtimerexpire(pt);
    getnanotime(&now);
    EXPECT_EQ(pt->pt_overruns, 3);
    EXPECT_EQ(ns(pt->pt_time.it_value), ns(now) + 10 * ms);
    // The signal carries the overruns counted up to it.
    timer_intr(nullptr);
    EXPECT_EQ(signals.sent, 1);
    EXPECT_EQ(signals.last.ksi_signo, SIGALRM);
    register_t rv[2] = {};
    struct sys_timer_getoverrun_args go{};
    go.timerid.datum = id;
    ASSERT_EQ(sys_timer_getoverrun(&t.l, &go, rv), 0);
    EXPECT_EQ(rv[0], 3);
    // A signal still pending is not sent again: one more overrun.
    signals.pending = true;
    realtimerexpire(pt);
    timer_intr(nullptr);
    EXPECT_EQ(signals.sent, 1);
    EXPECT_EQ(pt->pt_overruns, 1);
}

// Intervals at the end of the seconds: the next expiry stays ahead of
// now, nothing counted as overrun, whichever way the clock went.
TEST(Timers, LongestIntervalNeverWrapsTheNextExpiry) {
    time_test::driven_clock clock;
    clock.set_utc(1000000, 0);
    process t;
    const int id = t.create(CLOCK_REALTIME);
    struct itimerspec v = {{INT64_MAX, 999999999}, {0, 10000000}};
    ASSERT_EQ(dotimer_settime(id, &v, nullptr, 0, &t.p), 0);
    struct ptimer* pt = t.slot(id);
    clock.advance(20000);
    realtimerexpire(pt);
    struct timespec now;
    getnanotime(&now);
    EXPECT_EQ(pt->pt_overruns, 0);
    EXPECT_GT(pt->pt_time.it_value.tv_sec, now.tv_sec + (INT64_MAX / 4));
    // Stepped back under the timer.
    pt->pt_time.it_value = {now.tv_sec + 3600, 0};
    clock.advance(1000);
    realtimerexpire(pt);
    EXPECT_EQ(pt->pt_overruns, 0);
    EXPECT_GT(pt->pt_time.it_value.tv_sec, now.tv_sec + (INT64_MAX / 4));
}

// The old setting comes back as the time that was left, as timer_gettime
// reports it, not as the stored absolute expiry.
TEST(Timers, SettimeReportsTheOldValueAsTimeLeft) {
    time_test::driven_clock clock;
    process t;
    const long ms = 1000000;
    const int rt = t.create(CLOCK_MONOTONIC);
    t.set(rt, 1000 * ms, 500 * ms);
    clock.advance(300000);
    const struct itimerspec old = t.set(rt, 2000 * ms);
    EXPECT_EQ(ns(old.it_value), 700 * ms);
    EXPECT_EQ(ns(old.it_interval), 500 * ms);
    // An absolute request in the past for a virtual timer is 1 ns, armed.
    const int vt = t.create(CLOCK_VIRTUAL);
    t.set(vt, 1, 0, TIMER_ABSTIME);
    EXPECT_EQ(t.left_ns(vt), 1);
    // Bad values: EINVAL for the fraction, ETIMEDOUT for negative seconds.
    struct row {
        time_t sec;
        long nsec;
        int error;
    } rows[] = {{0, 1000000000, EINVAL}, {0, -1, EINVAL}, {-1, 0, ETIMEDOUT}};
    for (const row& r : rows) {
        struct itimerspec v = {{0, 0}, {r.sec, r.nsec}};
        EXPECT_EQ(dotimer_settime(rt, &v, nullptr, 0, &t.p), r.error) << r.sec << " " << r.nsec;
        v = {{r.sec, r.nsec}, {1, 0}};
        EXPECT_EQ(dotimer_settime(rt, &v, nullptr, 0, &t.p), r.error) << r.sec << " " << r.nsec;
    }
}

// exec keeps the interval timers: the virtual one keeps the time it had
// behind the POSIX timers ahead of it, the real one stays armed.
TEST(Timers, IntervalTimersSurviveExec) {
    time_test::driven_clock clock;
    process t;
    const long ms = 1000000;
    const int p1 = t.create(CLOCK_VIRTUAL), p2 = t.create(CLOCK_VIRTUAL);
    t.set(p1, 20 * ms);
    t.set(p2, 70 * ms);
    struct itimerval v = {{0, 0}, {0, 50000}}, r = {{1, 0}, {5, 0}};
    ASSERT_EQ(dosetitimer(&t.p, ITIMER_VIRTUAL, &v), 0);
    ASSERT_EQ(dosetitimer(&t.p, ITIMER_REAL, &r), 0);
    timers_free(&t.p, TIMERS_POSIX);
    ASSERT_NE(t.p.p_timers, nullptr);
    EXPECT_EQ(t.slot(p1), nullptr);
    EXPECT_EQ(t.slot(p2), nullptr);
    struct itimerspec its{};
    EXPECT_EQ(dotimer_gettime(p1, &t.p, &its), EINVAL);
    struct itimerval now{};
    ASSERT_EQ(dogetitimer(&t.p, ITIMER_VIRTUAL, &now), 0);
    EXPECT_EQ(now.it_value.tv_usec, 50000);
    EXPECT_EQ(t.slot(ITIMER_VIRTUAL)->pt_list.le_next, nullptr);
    t.ticks(5, true);
    EXPECT_EQ(t.slot(ITIMER_VIRTUAL)->pt_queued, 1);
    ASSERT_EQ(dogetitimer(&t.p, ITIMER_REAL, &now), 0);
    EXPECT_GT(now.it_value.tv_sec, 3);
    EXPECT_TRUE(callout_pending(&t.slot(ITIMER_REAL)->pt_ch));
    timers_free(&t.p, TIMERS_ALL);
    EXPECT_EQ(t.p.p_timers, nullptr);
}

// A zero setting of a slot never set allocates nothing; an exec with only
// POSIX timers gives the table back.
TEST(Timers, TablesComeAndGo) {
    process t;
    struct itimerval zero = {{0, 0}, {0, 0}};
    EXPECT_EQ(dosetitimer(&t.p, ITIMER_PROF, &zero), 0);
    EXPECT_EQ(t.p.p_timers, nullptr);
    struct itimerval bad = {{0, 0}, {-1, 0}};
    EXPECT_EQ(dosetitimer(&t.p, ITIMER_PROF, &bad), EINVAL);
    EXPECT_EQ(dosetitimer(&t.p, 4, &zero), EINVAL);
    ASSERT_EQ(t.create(CLOCK_REALTIME), 4);
    timers_free(&t.p, TIMERS_POSIX);
    EXPECT_EQ(t.p.p_timers, nullptr);
}

// ---- The NTP calls.

TEST(NtpCalls, AdjtimeNeedsAuthorisationOnlyToChange) {
    time_test::ntp_state saved;
    inittimecounter();
    process t;
    kauth_test::actor who(&t.l);
    who.set(kauth_test::kUser);
    struct timex tx{};
    register_t rv[2] = {-1, -1};
    struct sys_ntp_adjtime_args a{};
    a.tp.datum = &tx;
    ASSERT_EQ(sys_ntp_adjtime(&t.l, &a, rv), 0);
    EXPECT_EQ(rv[0], TIME_ERROR);  // STA_UNSYNC
    EXPECT_EQ(tx.tolerance, 32500000);
    tx = {};
    tx.modes = MOD_STATUS;
    EXPECT_EQ(sys_ntp_adjtime(&t.l, &a, rv), EPERM);
    EXPECT_EQ(time_status & STA_UNSYNC, STA_UNSYNC);
    who.set(kauth_test::kRoot);
    ASSERT_EQ(sys_ntp_adjtime(&t.l, &a, rv), 0);
    EXPECT_EQ(rv[0], TIME_OK);
    EXPECT_EQ(tx.status, 0);
    who.set(kauth_test::kUser);
    a.tp.datum = static_cast<struct timex*>(kFault);
    EXPECT_EQ(sys_ntp_adjtime(&t.l, &a, rv), EFAULT);
}

TEST(NtpCalls, GettimeAndTheSysctlNode) {
    time_test::ntp_state saved;
    inittimecounter();
    process t;
    time_tai = 37;
    register_t rv[2] = {-1, -1};
    struct sys___ntp_gettime50_args a{};
    ASSERT_EQ(sys___ntp_gettime50(&t.l, &a, rv), 0);
    EXPECT_EQ(rv[0], TIME_ERROR);
    struct ntptimeval ntv{};
    a.ntvp.datum = &ntv;
    ASSERT_EQ(sys___ntp_gettime50(&t.l, &a, rv), 0);
    EXPECT_EQ(ntv.tai, 37);
    EXPECT_EQ(ntv.esterror, 500000);
    a.ntvp.datum = static_cast<struct ntptimeval*>(kFault);
    EXPECT_EQ(sys___ntp_gettime50(&t.l, &a, rv), EFAULT);
    // kern.ntptime: 25, the same 32 bytes, read-only.
    sysctl_basenode_init();
    sysctl_kern_ntptime_setup(nullptr);
    int name[] = {1, 25};
    struct ntptimeval node{};
    size_t len = sizeof node;
    ASSERT_EQ(old_sysctl(name, 2, &node, &len, nullptr, 0, nullptr), 0);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(node.tai, 37);
    EXPECT_NE(old_sysctl(name, 2, nullptr, nullptr, &node, sizeof node, nullptr), 0);
}

// ---- The clock calls.

TEST(TimeCalls, ResolutionFollowsTheCounter) {
    process t;
    struct row {
        uint64_t freq;
        long nsec;
    } rows[] = {{1000000, 1000}, {2000000000ULL, 1}, {3, 333333333}};
    for (const row& r : rows) {
        time_test::registry reg;
        time_test::fake_counter c("res", 1000000, r.freq);
        reg.add(&c.tc);
        struct timespec ts{};
        struct sys___clock_getres50_args a{};
        a.clock_id.datum = CLOCK_MONOTONIC;
        a.tp.datum = &ts;
        register_t rv[2];
        ASSERT_EQ(sys___clock_getres50(&t.l, &a, rv), 0);
        EXPECT_EQ(ts.tv_sec, 0);
        EXPECT_EQ(ts.tv_nsec, r.nsec) << r.freq;
        a.clock_id.datum = CLOCK_VIRTUAL;
        EXPECT_EQ(sys___clock_getres50(&t.l, &a, rv), EINVAL);
        a.clock_id.datum = CLOCK_REALTIME;
        a.tp.datum = nullptr;
        EXPECT_EQ(sys___clock_getres50(&t.l, &a, rv), 0);
    }
}

TEST(TimeCalls, AdjtimeReadsBackNormalised) {
    time_test::ntp_state saved;
    process t;
    kauth_test::actor who(&t.l);
    who.set(kauth_test::kRoot);
    const int adjusted0 = time_adjusted;
    time_adjusted = 0;
    struct timeval delta = {-1, -500000}, old = {99, 99};
    struct sys___adjtime50_args a{};
    a.delta.datum = &delta;
    a.olddelta.datum = nullptr;
    register_t rv[2];
    ASSERT_EQ(sys___adjtime50(&t.l, &a, rv), 0);
    EXPECT_EQ(time_adjtime, -1500000);
    EXPECT_EQ(time_adjusted & 1, 1);
    a.delta.datum = nullptr;
    a.olddelta.datum = &old;
    ASSERT_EQ(sys___adjtime50(&t.l, &a, rv), 0);
    EXPECT_EQ(old.tv_sec, -2);
    EXPECT_EQ(old.tv_usec, 500000);
    EXPECT_EQ(time_adjtime, -1500000);  // only read
    // Seconds whose microseconds overflow are refused, and so is a
    // fraction of a second or more, which could take the largest seconds
    // past the end; nothing changes.
    struct bad {
        int64_t sec;
        suseconds_t usec;
    } const bads[] = {{INT64_MAX / 1000, 0},       {INT64_MAX, 999999}, {INT64_MIN, 0},
                      {INT64_MAX / 1000000 - 1, INT32_MAX}, {0, 1000000},    {0, -1000000},
                      {-(INT64_MAX / 1000000 - 1), INT32_MIN}};
    for (const bad& b : bads) {
        delta = {b.sec, b.usec};
        a.delta.datum = &delta;
        a.olddelta.datum = &old;
        old = {99, 99};
        EXPECT_EQ(sys___adjtime50(&t.l, &a, rv), EINVAL) << b.sec << " " << b.usec;
        EXPECT_EQ(time_adjtime, -1500000);
        EXPECT_EQ(old.tv_sec, 99);
    }
    // The largest accepted ends.
    delta = {INT64_MAX / 1000000 - 1, 999999};
    a.olddelta.datum = nullptr;
    ASSERT_EQ(sys___adjtime50(&t.l, &a, rv), 0);
    EXPECT_EQ(time_adjtime, (INT64_MAX / 1000000 - 1) * 1000000 + 999999);
    delta = {-(INT64_MAX / 1000000 - 1), -999999};
    ASSERT_EQ(sys___adjtime50(&t.l, &a, rv), 0);
    EXPECT_EQ(time_adjtime, -(INT64_MAX / 1000000 - 1) * 1000000 - 999999);
    delta = {INT64_MAX / 1000, 0};
    who.set(kauth_test::kUser);
    EXPECT_EQ(sys___adjtime50(&t.l, &a, rv), EPERM);
    time_adjusted = adjusted0;
}

TEST(TimeCalls, SettingStepsTheClockAndBoottime) {
    time_test::driven_clock clock;
    process t;
    // The calling thread's credential decides the clock setting.
    kauth_test::actor who(&t.l), self;
    time_test::log_capture log;
    who.set(kauth_test::kRoot);
    self.set(kauth_test::kRoot);
    clock.set_utc(5000, 0);
    const struct timespec boot0 = boottime;
    struct timeval tv = {7000, 250000};
    struct sys___settimeofday50_args a{};
    a.tv.datum = &tv;
    a.tzp.datum = reinterpret_cast<void*>(0x5000);
    register_t rv[2];
    ASSERT_EQ(sys___settimeofday50(&t.l, &a, rv), 0);
    EXPECT_STREQ(log.text(), "<4>pid 42 attempted to set the (obsolete) kernel time zone\n");
    struct timespec now;
    nanotime(&now);
    EXPECT_EQ(now.tv_sec, 7000);
    EXPECT_EQ(ns(boottime) - ns(boot0), 2000250000000LL);
    // Bad fractions, a clock near its wrap, the wrong clock, no right.
    struct row {
        int clock_id;
        time_t sec;
        long nsec;
        int allow, error;
    } rows[] = {{0, 1, 1000000000, 1, EINVAL}, {0, 1, -1, 1, EINVAL}, {0, INT64_MAX, 0, 1, EINVAL},
                {3, 1, 0, 1, EINVAL},          {0, 9000, 0, 0, EPERM}};
    for (const row& r : rows) {
        who.set(r.allow ? kauth_test::kRoot : kauth_test::kUser);
        self.set(r.allow ? kauth_test::kRoot : kauth_test::kUser);
        struct timespec ts = {r.sec, r.nsec};
        struct sys___clock_settime50_args c{};
        c.clock_id.datum = r.clock_id;
        c.tp.datum = &ts;
        EXPECT_EQ(sys___clock_settime50(&t.l, &c, rv), r.error) << r.sec << " " << r.nsec;
    }
    nanotime(&now);
    EXPECT_EQ(now.tv_sec, 7000);
}

// Requests that end at once: nothing slept, nothing left.
TEST(TimeCalls, SleepsThatNeedNoSleep) {
    time_test::driven_clock clock;
    clock.advance(2000000);
    process t;
    struct row {
        int flags;
        time_t sec;
        long nsec;
        int error;
    } rows[] = {{0, 0, 0, 0}, {0, -5, 0, 0}, {TIMER_ABSTIME, 1, 0, 0}, {0, 0, 1000000000, EINVAL},
                {0, 0, -1, EINVAL}};
    for (const row& r : rows) {
        struct timespec rq = {r.sec, r.nsec}, rm = {9, 9};
        struct sys_clock_nanosleep_args a{};
        a.clock_id.datum = CLOCK_MONOTONIC;
        a.flags.datum = r.flags;
        a.rqtp.datum = &rq;
        a.rmtp.datum = &rm;
        register_t rv[2];
        EXPECT_EQ(sys_clock_nanosleep(&t.l, &a, rv), r.error) << r.sec << " " << r.nsec;
        if (r.error == 0) {
            EXPECT_EQ(ns(rm), 0);
        }
    }
}
