// Tick conversions, timer value checks, the clocks by id, sleeps against
// a deadline, and the rate limits, at hz 100.  Host and in-kernel.

#include "kern/tests/time_test_support.h"
#include "sys/callout.h"
#include "sys/errno.h"

using namespace time_test;

KTEST(time, tvtohz_never_waits_less_than_asked) {
    KT_ASSERT_EQ(hz, 100);
    KT_ASSERT_EQ(tick, 10000);
    struct Case {
        int64_t sec;
        long usec;
        int ticks;
    };
    static const Case kCases[] = {
        {0, 0, 0},
        {0, 1, 2},
        {0, 10000, 2},
        {0, 10001, 3},
        {1, 0, 101},
        {-1, 0, 0},
        {-1, 999999, 0},
        {3000, 0, 300001},
        {2147, 999999, 214801},            // the last in 32-bit microseconds
        {2148, 1, 214802},                 // the first counted in seconds
        {21474836, 0, 2147483601},         // 0x7fffffff / hz
        {21474837, 0, 0x7fffffff},
        {0x7fffffffLL, 0, 0x7fffffff},
        {0x80000000LL, 0, 0x7fffffff},
        {0x7fffffffffffffffLL, 0, 0x7fffffff},
    };
    for (const Case& c : kCases) {
        const struct timeval tv = {c.sec, static_cast<suseconds_t>(c.usec)};
        KT_EXPECT_EQ(tvtohz(&tv), c.ticks);
    }
    const struct timespec ts = {1, 999};  // nanoseconds below a microsecond are dropped
    KT_EXPECT_EQ(tstohz(&ts), 101);
    const struct timespec ts2 = {0, 1000};
    KT_EXPECT_EQ(tstohz(&ts2), 2);
}

// Exact in 64 bits on the 32-bit board: a router's 32-bit retransmit
// timer or a user's seconds never wrap to a short or negative wait.
KTEST(time, mstohz_and_sectohz_never_wrap) {
    KT_ASSERT_EQ(hz, 100);
    struct Case {
        int64_t v;
        int ms_ticks, sec_ticks;
    };
    static const Case kCases[] = {
        {0, 0, 0},
        {-1, 0, 0},
        {INT64_MIN, 0, 0},
        {9, 0, 900},
        {10, 1, 1000},
        {131071, 13107, 13107100},
        {131072, 13100, 13107200},         // whole seconds from here
        {21474836, 2147400, 2147483600},   // 0x7fffffff / hz seconds
        {21474837, 2147400, 0x7fffffff},   // ms x hz beyond 2^31; seconds clamped
        {30000000, 3000000, 0x7fffffff},
        {0xffffffffLL, 429496700, 0x7fffffff},
        {0x100000000LL, 429496700, 0x7fffffff},
        {214748364799LL, 0x7fffffff, 0x7fffffff},
        {INT64_MAX, 0x7fffffff, 0x7fffffff},
    };
    for (const Case& c : kCases) {
        KT_EXPECT_EQ(mstohz(c.v), c.ms_ticks);
        KT_EXPECT_EQ(sectohz(c.v), c.sec_ticks);
    }
}

// The callers' time-outs: never an immediate expiry, and the same ticks
// as mstohz wherever it gives one or more.  The driver range runs from
// 0 and negative ms through the first whole tick to the largest int and
// the largest unsigned repeat delay.
KTEST(time, ms_to_ticks_waits_at_least_one_tick) {
    KT_ASSERT_EQ(hz, 100);
    struct Case {
        int64_t ms;
        int ticks;
    };
    static const Case kCases[] = {
        {-1, 1},
        {INT64_MIN, 1},
        {0, 1},
        {1, 1},
        {9, 1},
        {10, 1},
        {19, 1},
        {20, 2},
        {131071, 13107},
        {131072, 13100},
        {0x7fffffffLL, 214748300},
        {0xffffffffLL, 429496700},
        {INT64_MAX, 0x7fffffff},
    };
    for (const Case& c : kCases) KT_EXPECT_EQ(ms_to_ticks(c.ms), c.ticks);
}

KTEST(time, itimerfix_checks_and_rounds_up_to_a_tick) {
    struct Case {
        int64_t sec;
        long usec;
        int error;
        long usec_after;
    };
    static const Case kCases[] = {
        {0, 1, 0, 10000},
        {0, 9999, 0, 10000},
        {0, 10000, 0, 10000},
        {0, 0, 0, 0},
        {1, 1, 0, 1},  // only a value below one tick in total is raised
        {0, 1000000, EINVAL, 1000000},
        {0, -1, EINVAL, -1},
        {-1, 0, ETIMEDOUT, 0},
        {-1, 1000000, EINVAL, 1000000},  // the fraction is checked first
    };
    for (const Case& c : kCases) {
        struct timeval tv = {c.sec, static_cast<suseconds_t>(c.usec)};
        KT_EXPECT_EQ(itimerfix(&tv), c.error);
        KT_EXPECT_EQ(tv.tv_sec, c.sec);
        KT_EXPECT_EQ(static_cast<long>(tv.tv_usec), c.usec_after);
    }
    struct Case2 {
        int64_t sec;
        long nsec;
        int error;
        long nsec_after;
    };
    static const Case2 kCases2[] = {
        {0, 1, 0, 10000000},
        {0, 0, 0, 0},
        {2, 5, 0, 5},
        {0, 1000000000, EINVAL, 1000000000},
        {0, -1, EINVAL, -1},
        {-1, 5, ETIMEDOUT, 5},
    };
    for (const Case2& c : kCases2) {
        struct timespec ts = {c.sec, c.nsec};
        KT_EXPECT_EQ(itimespecfix(&ts), c.error);
        KT_EXPECT_EQ(ts.tv_nsec, c.nsec_after);
    }
}

KTEST(time, clocks_by_id_and_sleep_timeouts) {
    ntp_state saved;
    driven_clock clk;
    clk.set_utc(1500000000, 0);
    clk.advance(2000000);
    struct timespec ts;
    KT_EXPECT_EQ(clock_gettime1(CLOCK_REALTIME, &ts), 0);
    KT_EXPECT_EQ(ts.tv_sec, 1500000001);
    struct timespec up;
    KT_EXPECT_EQ(clock_gettime1(CLOCK_MONOTONIC, &up), 0);
    KT_EXPECT_EQ(up.tv_sec, time_uptime);
    KT_EXPECT_EQ(clock_gettime1(1, &ts), EINVAL);
    KT_EXPECT_EQ(clock_gettime1(2, &ts), EINVAL);

    struct Case {
        int id, flags;
        int64_t sec;
        long nsec;
        int error, timo;
    };
    static const Case kCases[] = {
        {CLOCK_REALTIME, 0, 1, 0, 0, 101},
        {CLOCK_REALTIME, 0, 0, 1, 0, 2},  // raised to one tick, plus the one in progress
        {CLOCK_REALTIME, 0, 0, 0, ETIMEDOUT, -1},
        {CLOCK_REALTIME, 0, -1, 0, ETIMEDOUT, -1},
        {CLOCK_REALTIME, 0, 0, 1000000000, EINVAL, -1},
        {7, TIMER_ABSTIME, 1, 0, EINVAL, -1},
        {7, 0, 1, 0, 0, 101},  // a relative wait reads no clock
        // Absolute: 1 s after the present UTC (a nanosecond short of
        // 1500000002: the scale truncates), then in the past.
        {CLOCK_REALTIME, TIMER_ABSTIME, 1500000003, 0, 0, 101},
        {CLOCK_REALTIME, TIMER_ABSTIME, 1500000000, 0, ETIMEDOUT, -1},
        // Extreme seconds: a deadline long past never wraps into one far
        // ahead, one far ahead waits the longest wait there is.
        {CLOCK_REALTIME, TIMER_ABSTIME, INT64_MIN, 0, ETIMEDOUT, -1},
        {CLOCK_REALTIME, TIMER_ABSTIME, INT64_MIN, 999999999, ETIMEDOUT, -1},
        {CLOCK_MONOTONIC, TIMER_ABSTIME, INT64_MIN, 0, ETIMEDOUT, -1},
        {CLOCK_REALTIME, TIMER_ABSTIME, -1, 0, ETIMEDOUT, -1},
        {CLOCK_REALTIME, TIMER_ABSTIME, INT64_MAX, 999999999, 0, 0x7fffffff},
        {CLOCK_MONOTONIC, TIMER_ABSTIME, INT64_MAX, 0, 0, 0x7fffffff},
        {CLOCK_REALTIME, 0, INT64_MAX, 999999999, 0, 0x7fffffff},
        {CLOCK_REALTIME, 0, INT64_MIN, 0, ETIMEDOUT, -1},
        // Just past now (a nanosecond short of 1500000002): one tick.
        {CLOCK_REALTIME, TIMER_ABSTIME, 1500000002, 0, 0, 2},
        {CLOCK_REALTIME, TIMER_ABSTIME, 1500000001, 999999999, ETIMEDOUT, -1},
        // A fraction out of range is refused before the subtraction could
        // bring it into range.
        {CLOCK_REALTIME, TIMER_ABSTIME, 1500000003, 1500000000, EINVAL, -1},
        {CLOCK_REALTIME, TIMER_ABSTIME, 1500000003, -1, EINVAL, -1},
    };
    for (const Case& c : kCases) {
        struct timespec t = {c.sec, c.nsec};
        int timo = -1;
        KT_EXPECT_EQ(ts2timo(c.id, c.flags, &t, &timo, nullptr), c.error);
        KT_EXPECT_EQ(timo, c.timo);
    }
    // Uptime deadlines and the start time given back.
    struct timespec start, t = {0, 500000000};
    int timo = 0;
    KT_EXPECT_EQ(ts2timo(CLOCK_MONOTONIC, 0, &t, &timo, &start), 0);
    KT_EXPECT_EQ(start.tv_sec, up.tv_sec);
    KT_EXPECT_EQ(timo, 51);
    struct timespec deadline = {up.tv_sec + 3, up.tv_nsec};
    KT_EXPECT_EQ(tshztoup(&deadline), 301);
    struct timespec utc_deadline = {1500000004, 0};
    KT_EXPECT_EQ(tshzto(&utc_deadline), 201);
    struct timeval utc_tv = {1500000000, 0};
    KT_EXPECT_EQ(tvhzto(&utc_tv), 0);  // in the past
    // Deadlines at the ends of the seconds.
    struct timespec far_past = {INT64_MIN, 0}, far_ahead = {INT64_MAX, 999999999};
    KT_EXPECT_EQ(tshzto(&far_past), 0);
    KT_EXPECT_EQ(tshztoup(&far_past), 0);
    KT_EXPECT_EQ(tshzto(&far_ahead), 0x7fffffff);
    struct timeval tv_past = {INT64_MIN, 0}, tv_ahead = {INT64_MAX, 999999};
    KT_EXPECT_EQ(tvhzto(&tv_past), 0);
    KT_EXPECT_EQ(tvhzto(&tv_ahead), 0x7fffffff);
}

// A wait of 3 s against one deadline, slept in steps.
KTEST(time, gettimeleft_counts_down_the_time_slept) {
    ntp_state saved;
    driven_clock clk;
    struct timespec left = {3, 0}, sleepts;
    KT_ASSERT_EQ(inittimeleft(&left, &sleepts), 0);
    clk.advance(1000000);
    KT_EXPECT_EQ(gettimeleft(&left, &sleepts), 201);
    KT_EXPECT_EQ(left.tv_sec, 2);
    clk.advance(1500000);
    KT_EXPECT_EQ(gettimeleft(&left, &sleepts), 51);
    KT_EXPECT_EQ(left.tv_sec, 0);
    struct timespec bad = {0, -1};
    KT_EXPECT_EQ(inittimeleft(&bad, &sleepts), -1);
}

KTEST(time, ratecheck_passes_the_first_and_then_once_an_interval) {
    ntp_state saved;
    driven_clock clk;
    struct timeval last = {0, 0};
    const struct timeval interval = {0, 300000};
    KT_EXPECT_EQ(ratecheck(&last, &interval), 1);
    clk.advance(100000);
    KT_EXPECT_EQ(ratecheck(&last, &interval), 0);
    clk.advance(199999);
    KT_EXPECT_EQ(ratecheck(&last, &interval), 0);
    clk.advance(2);
    KT_EXPECT_EQ(ratecheck(&last, &interval), 1);
    KT_EXPECT_EQ(ratecheck(&last, &interval), 0);
}

// maxpps 3: three events a second pass, the later ones fail and are still
// counted; a second later the count starts again.
KTEST(time, ppsratecheck_limits_events_per_second) {
    ntp_state saved;
    driven_clock clk;
    struct timeval last = {0, 0};
    int count = 0;
    static const int kFirstSecond[] = {1, 1, 1, 0, 0};
    for (int i = 0; i < 5; i++) {
        KT_EXPECT_EQ(ppsratecheck(&last, &count, 3), kFirstSecond[i]);
        KT_EXPECT_EQ(count, i + 1);
        clk.advance(100000);
    }
    clk.advance(400000);  // 0.9 s after the first
    KT_EXPECT_EQ(ppsratecheck(&last, &count, 3), 0);
    KT_EXPECT_EQ(count, 6);
    clk.advance(200000);  // more than a second
    KT_EXPECT_EQ(ppsratecheck(&last, &count, 3), 1);
    KT_EXPECT_EQ(count, 1);
    // No limit; and the count stops short of overflowing.
    KT_EXPECT_EQ(ppsratecheck(&last, &count, -1), 1);
    count = 0x7fffffff;
    KT_EXPECT_EQ(ppsratecheck(&last, &count, 3), 0);
    KT_EXPECT_EQ(count, 0x7fffffff);
    KT_EXPECT_EQ(ppsratecheck(&last, &count, 0), 0);
}
