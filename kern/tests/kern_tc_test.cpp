// Timecounters: the dummy counter's readings, which registered counter
// becomes the active one, the windup across a counter's wrap and across
// clock steps, and the counter list as the sysctl handlers show it.
// Host and in-kernel.

#include "sys/kauth.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/time_test_support.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"

using namespace time_test;

namespace {

int copyout_kernel(const void* from, void* to, size_t len) {
    memcpy(to, from, len);
    return 0;
}

}  // namespace

KTEST(timecounter, dummy_readings_one_microsecond_apart) {
    registry reg;
    KT_ASSERT_TRUE(dummy_alone());
    struct bintime a, b, c;
    binuptime(&a);
    binuptime(&b);
    binuptime(&c);
    // One count per reading, each count 2^64 / 10^6 (its scale may be one
    // unit less after a windup recomputed it).
    const uint64_t scale = timehands->th_scale;
    KT_EXPECT_GE(scale, BINTIME_USEC - 1);
    KT_EXPECT_LE(scale, BINTIME_USEC);
    struct bintime d1 = b, d2 = c;
    bintime_sub(&d1, &a);
    bintime_sub(&d2, &b);
    KT_EXPECT_EQ(d1.sec, 0);
    KT_EXPECT_EQ(d1.frac, scale);
    KT_EXPECT_EQ(d2.frac, scale);
    struct timespec t1, t2;
    nanouptime(&t1);
    nanouptime(&t2);
    const long ns = (t2.tv_sec - t1.tv_sec) * 1000000000L + t2.tv_nsec - t1.tv_nsec;
    KT_EXPECT_GE(ns, 999L);
    KT_EXPECT_LE(ns, 1000L);
    // Nothing is reading a counter outside a reading.
    KT_EXPECT_EQ(curlwp->l_tcgen, 0);
}

// Each registration in order and the counter active after it.
KTEST(timecounter, registration_picks_by_quality_then_frequency) {
    registry reg;
    KT_ASSERT_TRUE(dummy_alone());
    fake_counter a("a", 0, 1000), same("same", 0, 1000), faster("faster", 0, 2000),
        worse("worse", -1, 1000000000), better("better", 5, 100);
    struct Case {
        fake_counter* tc;
        const fake_counter* active;
    };
    const Case kCases[] = {
        {&a, &a},            // beats the dummy's -1000000
        {&same, &a},         // equal quality and frequency: the first stays
        {&faster, &faster},  // equal quality, higher frequency
        {&worse, &faster},   // negative: never chosen automatically
        {&better, &better},  // higher quality, whatever the frequency
    };
    for (const Case& c : kCases) {
        reg.add(&c.tc->tc);
        KT_EXPECT_TRUE(timecounter == &c.active->tc);
        KT_EXPECT_TRUE(timehands->th_counter == &c.active->tc);
    }
    KT_EXPECT_TRUE(timecounters == &better.tc);
    KT_EXPECT_EQ(tc_getfrequency(), 100u);
    // Detaching the active one picks the best of the rest; of two in a
    // full tie, the newer registration.
    KT_EXPECT_EQ(tc_detach(&better.tc), 0);
    KT_EXPECT_TRUE(timecounter == &faster.tc);
    KT_EXPECT_EQ(tc_detach(&faster.tc), 0);
    KT_EXPECT_TRUE(timecounter == &same.tc);
    KT_EXPECT_TRUE(timehands->th_counter == &same.tc);
    KT_EXPECT_EQ(tc_detach(&better.tc), ESRCH);
}

KTEST(timecounter, too_slow_a_counter_is_demoted_but_selectable_by_name) {
    registry reg;
    log_capture log;
    // 1 MHz through 8 bits wraps 3921 times a second: at hz 100 it would
    // wrap between windups.
    fake_counter slow("slow", 100, 1000000, 0xff);
    reg.add(&slow.tc);
    KT_EXPECT_EQ(slow.tc.tc_quality, -2000);
    KT_EXPECT_TRUE(timecounter != &slow.tc);
    KT_EXPECT_STREQ(log.text(),
                    "timecounter: Timecounter \"slow\" frequency 1000000 Hz -- Insufficient hz, needs at least 4313\n");

    char old[64];
    // A thread asking for a change needs the authorisation: an ordinary
    // user is refused.
    {
        kauth_test::acting_as user(kauth_test::kUser);
        KT_EXPECT_EQ(sysctl_kern_timecounter_hardware(curlwp, "slow", old), EPERM);
    }
    // The active name again is no change and needs nothing.
    KT_EXPECT_EQ(sysctl_kern_timecounter_hardware(curlwp, "dummy", old), 0);
    KT_EXPECT_STREQ(old, "dummy");
    KT_EXPECT_EQ(sysctl_kern_timecounter_hardware(nullptr, "nonesuch", old), EINVAL);
    {
        kauth_test::acting_as root(kauth_test::kRoot);
        KT_EXPECT_EQ(sysctl_kern_timecounter_hardware(curlwp, "slow", old), 0);
    }
    KT_EXPECT_STREQ(old, "dummy");
    KT_EXPECT_TRUE(timecounter == &slow.tc);
    // The next windup switches to it.
    mutex_spin_enter(&timecounter_lock);
    tc_windup();
    mutex_spin_exit(&timecounter_lock);
    KT_EXPECT_TRUE(timehands->th_counter == &slow.tc);
    KT_EXPECT_EQ(sysctl_kern_timecounter_hardware(nullptr, nullptr, old), 0);
    KT_EXPECT_STREQ(old, "slow");
}

KTEST(timecounter, choice_lists_every_counter_in_one_string) {
    registry reg;
    KT_ASSERT_TRUE(dummy_alone());
    fake_counter a("a", 0, 1000);
    reg.add(&a.tc);
    char buf[256];
    memset(buf, 'x', sizeof buf);
    size_t len = sizeof buf;
    KT_EXPECT_EQ(sysctl_kern_timecounter_choice(buf, &len, false, 0, copyout_kernel), 0);
    KT_EXPECT_STREQ(buf, "a(q=0, f=1000 Hz) dummy(q=-1000000, f=1000000 Hz)");
    KT_EXPECT_EQ(len, strlen(buf));
    // Without a buffer: room for two entries of 112.
    len = 0;
    KT_EXPECT_EQ(sysctl_kern_timecounter_choice(nullptr, &len, false, 0, copyout_kernel), 0);
    KT_EXPECT_EQ(len, 224u);
    // A buffer too short for the second entry gets the first only.
    memset(buf, 'x', sizeof buf);
    len = 20;
    KT_EXPECT_EQ(sysctl_kern_timecounter_choice(buf, &len, false, 0, copyout_kernel), 0);
    KT_EXPECT_STREQ(buf, "a(q=0, f=1000 Hz)");
    KT_EXPECT_EQ(len, 17u);
    KT_EXPECT_EQ(sysctl_kern_timecounter_choice(buf, &len, true, 0, copyout_kernel), EPERM);
    KT_EXPECT_EQ(sysctl_kern_timecounter_choice(buf, &len, false, 1, copyout_kernel), EINVAL);
}

// A 16-bit counter wound up more often than it wraps (and than once a
// second, as every counter is): uptime advances by exactly the counts
// elapsed, across the wrap.
KTEST(timecounter, windup_carries_the_count_across_wraps) {
    ntp_state saved;
    registry reg;
    fake_counter c("c16", 10, 1000, 0xffff);
    c.count = 0xff00;
    reg.add(&c.tc);
    KT_ASSERT_TRUE(timehands->th_counter == &c.tc);
    struct bintime start, now, last;
    binuptime(&start);
    last = start;
    for (int i = 1; i <= 8; i++) {
        c.count = (c.count + 900) & 0xffff;  // 0.9 s per step
        tc_ticktock();
        binuptime(&now);
        KT_EXPECT_TRUE(now.sec > last.sec || (now.sec == last.sec && now.frac > last.frac));
        last = now;
    }
    struct bintime d = now;
    bintime_sub(&d, &start);
    KT_EXPECT_LT(c.count, 0xff00u);  // it wrapped
    // 7.2 s, to the truncation of the scale.
    struct timespec ts;
    bintime2timespec(&d, &ts);
    KT_EXPECT_EQ(ts.tv_sec, 7);
    KT_EXPECT_GE(ts.tv_nsec, 199999999L);
    KT_EXPECT_LE(ts.tv_nsec, 200000000L);
}

// A step of UTC by more than 200 s counts as two second boundaries, not
// one per second stepped over; each NTP second adds 500 us to the maximum
// error.
KTEST(timecounter, clock_step_runs_the_ntp_second_at_most_twice) {
    ntp_state saved;
    driven_clock clk;
    struct Case {
        time_t step;
        long seconds;
    };
    static const Case kCases[] = {{1, 1}, {150, 150}, {200, 200}, {201, 2}, {1000, 2}, {100000, 2}};
    for (const Case& c : kCases) {
        clk.set_utc(1000000000, 0);
        time_maxerror = 0;
        clk.set_utc(1000000000 + c.step, 0);
        KT_EXPECT_EQ(time_maxerror, c.seconds * 500);
    }
    // Backwards: none.
    time_maxerror = 0;
    clk.set_utc(1000000000, 0);
    KT_EXPECT_EQ(time_maxerror, 0);
}

KTEST(timecounter, clock_step_is_logged_only_when_asked) {
    ntp_state saved;
    driven_clock clk;
    clk.set_utc(1000000000, 5);
    log_capture log;
    clk.set_utc(1000000001, 0);
    KT_EXPECT_STREQ(log.text(), "");
    timestepwarnings = 1;
    clk.set_utc(1234, 5);
    timestepwarnings = 0;
    KT_EXPECT_STREQ(log.text(), "<6>Time stepped from 1000000001.000000000 to 1234.000000005\n");
    struct timespec ts;
    nanotime(&ts);
    KT_EXPECT_EQ(ts.tv_sec, 1234);
    KT_EXPECT_EQ(ts.tv_nsec, 4L);  // 5 ns there and back, truncated twice
}

KTEST(timecounter, tick_period_follows_hz) {
    struct Case {
        int hz;
        int tc_tick;
        const char* line;
    };
    static const Case kCases[] = {
        {100, 1, "timecounter: Timecounters tick every 10.000 msec\n"},
        {1024, 1, "timecounter: Timecounters tick every 0.976 msec\n"},
        {2000, 2, "timecounter: Timecounters tick every 1.000 msec\n"},
    };
    const int saved_hz = hz;
    for (const Case& c : kCases) {
        log_capture log;
        hz = c.hz;
        inittimecounter();
        KT_EXPECT_EQ(tc_tick, c.tc_tick);
        KT_EXPECT_STREQ(log.text(), c.line);
    }
    hz = saved_hz;
    inittimecounter();
}

KTEST(timecounter, a_counter_gone_bad_is_replaced_at_the_next_tick) {
    registry reg;
    fake_counter good("good", 5, 1000), bad("bad", 10, 1000);
    reg.add(&good.tc);
    reg.add(&bad.tc);
    KT_ASSERT_TRUE(timecounter == &bad.tc);
    tc_gonebad(&bad.tc);
    KT_EXPECT_EQ(bad.tc.tc_quality, -100);
    KT_EXPECT_TRUE(timecounter == &bad.tc);
    tc_ticktock();
    KT_EXPECT_TRUE(timecounter == &good.tc);
    KT_EXPECT_TRUE(timehands->th_counter == &good.tc);
}

// The cheap readers return the last windup; the precise ones read on.
KTEST(timecounter, cheap_readers_hold_the_last_windup) {
    ntp_state saved;
    driven_clock clk;
    clk.set_utc(2000000000, 0);
    clk.advance(250000);
    struct timespec cheap, precise;
    struct timeval cheap_tv;
    getnanotime(&cheap);
    getmicrotime(&cheap_tv);
    KT_EXPECT_EQ(cheap.tv_sec, 2000000000);
    KT_EXPECT_EQ(cheap.tv_nsec, 249999999L);  // the scale truncates
    KT_EXPECT_EQ(cheap_tv.tv_usec, 249999);
    clk.count() += 500000;
    getnanotime(&cheap);
    nanotime(&precise);
    KT_EXPECT_EQ(cheap.tv_nsec, 249999999L);
    KT_EXPECT_EQ(precise.tv_nsec, 749999999L);
    KT_EXPECT_EQ(time_second, 2000000000);
    struct timespec up, cheap_up;
    nanouptime(&up);
    getnanouptime(&cheap_up);
    KT_EXPECT_EQ(time_uptime, cheap_up.tv_sec);
    const long behind = (up.tv_sec - cheap_up.tv_sec) * 1000000000L + up.tv_nsec - cheap_up.tv_nsec;
    KT_EXPECT_GE(behind, 499999999L);
    KT_EXPECT_LE(behind, 500000001L);
}

namespace {

int tcgen_seen;
uint32_t tcgen_get(struct timecounter*) {
    tcgen_seen = curlwp->l_tcgen;
    return 0;
}

}  // namespace

// A thread shows in l_tcgen, while it reads a counter, the number of
// removals when its reading began, so that tc_detach can wait for it.
KTEST(timecounter, readers_show_their_removal_generation) {
    registry reg;
    struct timecounter probe = {tcgen_get, nullptr, 0xffffffffu, 1000, "probe", 1000, nullptr, nullptr};
    reg.add(&probe);
    KT_ASSERT_TRUE(timehands->th_counter == &probe);
    const unsigned removals = timecounter_removals;
    tcgen_seen = -1;
    struct bintime bt;
    binuptime(&bt);
    KT_EXPECT_EQ(tcgen_seen, static_cast<int>(removals));
    KT_EXPECT_EQ(curlwp->l_tcgen, 0);
    // A nested reading keeps the outer one's.
    curlwp->l_tcgen = 7;
    binuptime(&bt);
    KT_EXPECT_EQ(tcgen_seen, 7);
    KT_EXPECT_EQ(curlwp->l_tcgen, 7);
    curlwp->l_tcgen = 0;
    // Each detach moves the generation on.
    fake_counter other("other", 0, 1000);
    tc_init(&other.tc);
    KT_EXPECT_EQ(tc_detach(&other.tc), 0);
    KT_EXPECT_EQ(timecounter_removals, removals + 1);
    binuptime(&bt);
    KT_EXPECT_EQ(tcgen_seen, static_cast<int>(removals + 1));
}

namespace {

int polls;
struct timecounter* polled;
void count_poll(struct timecounter* tc) {
    polls++;
    polled = tc;
}

}  // namespace

// A counter with a PPS input is polled at every windup while it is the
// counter being wound up.
KTEST(timecounter, windup_polls_the_pps_input) {
    registry reg;
    fake_counter c("pps", 1000, 1000);
    c.tc.tc_poll_pps = count_poll;
    polls = 0;
    reg.add(&c.tc);
    KT_EXPECT_EQ(polls, 0);  // the windup that switched to it wound up the dummy
    for (int i = 1; i <= 3; i++) {
        c.count += 10;
        tc_ticktock();
        KT_EXPECT_EQ(polls, i);
    }
    KT_EXPECT_TRUE(polled == &c.tc);
}

// Every thread counts as a reader of a detached counter, not only thread 0:
// one on the thread list with the removal count it began under holds the
// detach back until it has finished.
KTEST(timecounter, any_thread_reading_holds_a_detach_back) {
    static struct lwp other;
    other = {};
    other.l_tcgen = 5;
    if (proc_lock != nullptr) mutex_enter(proc_lock);
    struct lwp* const saved_head = alllwp_head;
    other.l_list.le_next = alllwp_head;
    alllwp_head = &other;
    if (proc_lock != nullptr) mutex_exit(proc_lock);
    KT_EXPECT_TRUE(tc_lwp_reading(5));
    KT_EXPECT_TRUE(tc_lwp_reading(9));
    KT_EXPECT_FALSE(tc_lwp_reading(4));  // it began after that removal
    other.l_tcgen = 0;
    KT_EXPECT_FALSE(tc_lwp_reading(9));
    if (proc_lock != nullptr) mutex_enter(proc_lock);
    alllwp_head = saved_head;
    if (proc_lock != nullptr) mutex_exit(proc_lock);
}
