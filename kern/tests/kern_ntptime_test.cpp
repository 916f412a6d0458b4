// NTP clock discipline: the status a fresh system reports, the clamps of
// offset and frequency, the leap second at midnight through the windup,
// the adjtime slew rates, and the clock states.  Host and in-kernel.

#include "kern/tests/time_test_support.h"

using namespace time_test;

namespace {

struct timex request(uint32_t modes) {
    struct timex t;
    memset(&t, 0, sizeof t);
    t.modes = modes;
    return t;
}

}  // namespace

KTEST(ntp, fresh_system_is_unsynchronised) {
    ntp_state saved;
    inittimecounter();
    struct timex t = request(0);
    ntp_adjtime1(&t);
    KT_EXPECT_EQ(t.status, 0x0040);
    KT_EXPECT_EQ(t.maxerror >= 500000, true);
    KT_EXPECT_EQ(t.esterror, 500000);
    KT_EXPECT_EQ(t.precision, 0);
    KT_EXPECT_EQ(t.tolerance, 32500000);
    KT_EXPECT_EQ(ntp_timestatus(), TIME_ERROR);
    KT_EXPECT_EQ(time_state, TIME_OK);
    // Clearing STA_UNSYNC leaves the state machine's own state.
    t = request(MOD_STATUS);
    ntp_adjtime1(&t);
    KT_EXPECT_EQ(ntp_timestatus(), TIME_OK);
}

KTEST(ntp, offset_is_clamped_to_half_a_second) {
    ntp_state saved;
    inittimecounter();
    struct Case {
        int32_t status;
        bool nano;
        int32_t offset;
        long monitor;
        int32_t readback;
    };
    static const Case kCases[] = {
        {STA_PLL, true, 1000000000, 500000000, 500000000},
        {STA_PLL, true, -1000000000, -500000000, -500000000},
        {STA_PLL, true, 1234, 1234, 1234},
        {STA_PLL, false, 2000000, 500000000, 500000},  // microseconds
        {STA_PLL, false, -300, -300000, -300},
        {0, true, 1000, 0, 0},  // without the loop nothing is taken
    };
    for (const Case& c : kCases) {
        time_monitor = 0;
        time_offset = 0;
        struct timex t = request(MOD_STATUS | MOD_OFFSET | (c.nano ? MOD_NANO : MOD_MICRO));
        t.status = c.status | STA_NANO;  // read-only: no effect
        t.offset = c.offset;
        ntp_adjtime1(&t);
        KT_EXPECT_EQ(time_monitor, c.monitor);
        KT_EXPECT_EQ(t.offset, c.readback);
        KT_EXPECT_EQ(t.precision, c.nano ? 1 : 0);
        KT_EXPECT_EQ((t.status & STA_NANO) != 0, c.nano);
    }
}

KTEST(ntp, frequency_is_clamped_to_500_ppm) {
    ntp_state saved;
    inittimecounter();
    struct Case {
        int32_t freq, readback;
    };
    static const Case kCases[] = {
        {600 * 65536, 500 * 65536},
        {-600 * 65536, -500 * 65536},
        {500 * 65536, 500 * 65536},
        {100 * 65536, 100 * 65536},
        {0, 0},
    };
    for (const Case& c : kCases) {
        struct timex t = request(MOD_FREQUENCY);
        t.freq = c.freq;
        ntp_adjtime1(&t);
        KT_EXPECT_EQ(t.freq, c.readback);
    }
    KT_EXPECT_EQ(time_freq, 0);
}

// With STA_INS the windup that crosses midnight repeats 23:59:59.
KTEST(ntp, inserted_leap_second_repeats_the_last_second_of_the_day) {
    ntp_state saved;
    driven_clock clk;
    const time_t midnight = 20000 * 86400LL;
    struct timex t = request(MOD_STATUS);
    t.status = STA_PLL | STA_INS;
    ntp_adjtime1(&t);
    const long tai = time_tai;
    clk.set_utc(midnight - 2, 500000000);
    static const time_t kSeconds[] = {midnight - 1, midnight - 1, midnight, midnight + 1};
    for (time_t want : kSeconds) {
        clk.advance(1000000);
        struct timeval tv;
        getmicrotime(&tv);
        KT_EXPECT_EQ(tv.tv_sec, want);
        KT_EXPECT_EQ(time_second, want);
    }
    KT_EXPECT_EQ(time_tai, tai + 1);
    KT_EXPECT_EQ(time_state, TIME_WAIT);
    struct ntptimeval ntv;
    ntp_gettime(&ntv);
    KT_EXPECT_EQ(ntv.tai, static_cast<int32_t>(tai + 1));
    KT_EXPECT_EQ(ntv.time_state, TIME_WAIT);
    KT_EXPECT_EQ(ntv.time.tv_sec, midnight + 1);
    // Disarmed, the state machine goes back to OK.
    t = request(MOD_STATUS);
    t.status = STA_PLL;
    ntp_adjtime1(&t);
    clk.advance(1000000);
    KT_EXPECT_EQ(time_state, TIME_OK);
}

KTEST(ntp, deleted_leap_second_skips_the_last_second_of_the_day) {
    ntp_state saved;
    driven_clock clk;
    const time_t midnight = 20001 * 86400LL;
    struct timex t = request(MOD_STATUS);
    t.status = STA_PLL | STA_DEL;
    ntp_adjtime1(&t);
    const long tai = time_tai;
    clk.set_utc(midnight - 3, 500000000);
    static const time_t kSeconds[] = {midnight - 2, midnight, midnight + 1};
    for (time_t want : kSeconds) {
        clk.advance(1000000);
        KT_EXPECT_EQ(time_second, want);
    }
    KT_EXPECT_EQ(time_tai, tai - 1);
}

// adjtime's slew: 5 ms a second while more than a second is left, then
// 0.5 ms a second, then the remainder at once.
KTEST(ntp, adjtime_slews_at_five_then_half_a_millisecond_a_second) {
    ntp_state saved;
    struct Case {
        int64_t adjtime;
        int n5000, n500;
        int64_t remainder;
    };
    static const Case kCases[] = {
        {2300000, 260, 2000, 0},   // 1.3 s at 5 ms, then 1 s at 0.5 ms
        {-2300000, 260, 2000, 0},
        {1000001, 1, 1990, 1},
        {1300, 0, 2, 300},
    };
    for (const Case& c : kCases) {
        time_offset = 0;
        time_freq = 0;
        time_adjtime = c.adjtime;
        int n5000 = 0, n500 = 0, other = 0;
        int64_t remainder = 0, total = 0;
        for (int s = 0; s < 3000; s++) {
            int64_t adj;
            time_t sec = 100;
            ntp_update_second(&adj, &sec);
            KT_EXPECT_EQ(adj % (1000LL << 32), 0);
            const int64_t us = (adj >> 32) / 1000;
            const int64_t mag = us < 0 ? -us : us;
            total += us;
            if (mag == 5000)
                n5000++;
            else if (mag == 500)
                n500++;
            else if (mag != 0) {
                other++;
                remainder = mag;
            }
        }
        KT_EXPECT_EQ(n5000, c.n5000);
        KT_EXPECT_EQ(n500, c.n500);
        KT_EXPECT_EQ(other, c.remainder != 0 ? 1 : 0);
        KT_EXPECT_EQ(remainder, c.remainder);
        KT_EXPECT_EQ(total, c.adjtime);
        KT_EXPECT_EQ(time_adjtime, 0);
    }
}

// The phase offset is removed a sixteenth at a time (time constant 0),
// and the maximum error grows by 500 us each second.
KTEST(ntp, second_processing_spreads_the_offset_and_grows_the_error) {
    ntp_state saved;
    time_freq = 0;
    time_adjtime = 0;
    time_constant = 0;
    time_offset = 16000LL << 32;
    time_maxerror = 0;
    int64_t adj;
    time_t sec = 5;
    ntp_update_second(&adj, &sec);
    KT_EXPECT_EQ(adj, 1000LL << 32);
    KT_EXPECT_EQ(time_offset, 15000LL << 32);
    ntp_update_second(&adj, &sec);
    KT_EXPECT_EQ(time_maxerror, 1000);
    KT_EXPECT_EQ(sec, 5);
    // Negative offsets shift towards zero.
    time_offset = -(16LL << 32) - 15;
    ntp_update_second(&adj, &sec);
    KT_EXPECT_EQ(adj, -(1LL << 32));
}

KTEST(ntp, clock_state_reports_errors_of_the_status) {
    ntp_state saved;
    inittimecounter();
    struct Case {
        int status;
        int state;
    };
    static const Case kCases[] = {
        {0, TIME_OK},
        {STA_PLL, TIME_OK},
        {STA_UNSYNC, TIME_ERROR},
        {STA_CLOCKERR, TIME_ERROR},
        {STA_PPSFREQ, TIME_ERROR},
        {STA_PPSTIME, TIME_ERROR},
        {STA_PPSTIME | STA_PPSSIGNAL, TIME_OK},
        {STA_PPSTIME | STA_PPSSIGNAL | STA_PPSJITTER, TIME_ERROR},
        {STA_PPSFREQ | STA_PPSSIGNAL | STA_PPSWANDER, TIME_ERROR},
        {STA_PPSFREQ | STA_PPSSIGNAL | STA_PPSERROR, TIME_ERROR},
        {STA_PPSFREQ | STA_PPSSIGNAL | STA_PPSJITTER, TIME_OK},
    };
    time_state = TIME_OK;
    for (const Case& c : kCases) {
        time_status = c.status;
        KT_EXPECT_EQ(ntp_timestatus(), c.state);
    }
    // Clearing STA_PLL resets the state machine and the status; the
    // read-only bits stay only from what is kept.
    time_status = STA_PLL | STA_INS;
    time_state = TIME_INS;
    struct timex t = request(MOD_STATUS);
    t.status = STA_PPSSIGNAL | STA_FLL;  // read-only bit ignored
    ntp_adjtime1(&t);
    KT_EXPECT_EQ(time_state, TIME_OK);
    KT_EXPECT_EQ(t.status, STA_FLL);
}

// Microsecond offsets beyond a 32-bit long once scaled to nanoseconds are
// clamped to the half second first, not wrapped.
KTEST(ntp, large_microsecond_offset_is_clamped_before_scaling) {
    ntp_state saved;
    inittimecounter();
    static const struct {
        int32_t offset;
        long monitor;
    } kCases[] = {{3000000, 500000000}, {-3000000, -500000000}, {2147483647, 500000000}, {-2147483647, -500000000}};
    for (const auto& c : kCases) {
        struct timex t = request(MOD_STATUS | MOD_OFFSET | MOD_MICRO);
        t.status = STA_PLL;
        t.offset = c.offset;
        ntp_adjtime1(&t);
        KT_EXPECT_EQ(time_monitor, c.monitor);
    }
}
