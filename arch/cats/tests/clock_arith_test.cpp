// The clock's arithmetic: timer programming, the statistics clock's
// period, and the bookkeeping of `delay` over a scripted timer 3.

#include "arch/cats/dc21285_clock.h"
#include "sys/ktest.h"

using namespace dc21285_clock;

KTEST(clock, timer_setting_picks_the_prescaler) {
    struct Case {
        uint32_t fclk, rate;
        uint32_t count, control;
    };
    static const Case kCases[] = {
        {50000000, 100, 500000, 0xc0},      // the hard clock at 50 MHz
        {50000000, 1, 50000000 >> 4, 0xc4}, // too long for 24 bits at /1
        {0x00ffffff, 1, 0x00ffffff, 0xc0},  // the largest count at /1
        {0x01000000, 1, 0x00100000, 0xc4},
        {0x0ffffff0, 1, 0x00ffffff, 0xc4},  // the largest count at /16
        {0x0ffffff1, 1, 0x000fffff, 0xc8},  // more than 24 bits at /16: /256
        {0xffffffff, 1, 0x00ffffff, 0xc8},
    };
    for (const Case& c : kCases) {
        timer_setting t = timer_setting_for(c.fclk, c.rate);
        KT_EXPECT_EQ(t.count, c.count);
        KT_EXPECT_EQ(t.control, c.control);
        KT_EXPECT_LE(t.count, 0xffffffu);
    }
}

KTEST(clock, statistics_clock_rate_at_50mhz) {
    stat_rate r = stat_rate_for(500000, 100);
    KT_EXPECT_EQ(r.countperusec, 50);
    KT_EXPECT_EQ(r.min, 474400);
    // Timer 1 counts per 256 us at hz 100.
    KT_EXPECT_EQ(ticks_per_256us(500000, 100), 12800);
}

KTEST(clock, statistics_clock_next_period) {
    // min 474400, 50 counts/us, the last load 500000.
    struct Case {
        int prev, r, cur;
        int load;
        bool overrun;
        int calls;
    };
    static const Case kCases[] = {
        // 1000 counts after the reload: the period's remainder is loaded.
        {500000, 512, 499000, 474400 + 512 * 50 - (1000 + 50), false, 1},
        {500000, 1, 500000, 474400 + 50 - 50, false, 1},
        // The whole next period went by already: load it unchanged, two calls.
        {600000, 1, 0, 474450, true, 2},
        {474450, 1, 0, 474450, true, 2},
    };
    for (const Case& c : kCases) {
        stat_step s = stat_next(474400, 50, c.prev, c.r, c.cur);
        KT_EXPECT_EQ(s.load, c.load);
        KT_EXPECT_EQ(s.overrun, c.overrun);
        KT_EXPECT_EQ(s.calls, c.calls);
    }
    // An overrun with nothing elapsed owes only the one call.
    stat_step z = stat_next(0, 0, 0, 1, 0);
    KT_EXPECT_TRUE(z.overrun);
    KT_EXPECT_EQ(z.calls, 1);
}

namespace {

// Timer 3 as a script: each read returns the next value.
struct script {
    const uint32_t* v;
    unsigned n;
    unsigned i = 0;
    uint32_t operator()() { return v[i < n ? i++ : n - 1]; }
};

}  // namespace

KTEST(clock, delay_counts_across_the_wrap) {
    // 50 counts a microsecond.  Down from 60 through the wrap at 24 bits:
    // 60 counts to 0, then 0xffffff - 0xffffd4 + 1 more below the top.
    static const uint32_t kWrap[] = {60, 10, 0xffffd4, 0xffff00};
    script s{kWrap, 4};
    // 1 us: the second read (50 counts) is enough.
    KT_EXPECT_EQ(delay_wait(1, 50, s), 2u);
    script s2{kWrap, 4};
    // 2 us need the read after the wrap: 50 + 10 + 43 counts.
    KT_EXPECT_EQ(delay_wait(2, 50, s2), 3u);

    // Remainders carry: 30 counts at a time, 50 a microsecond.
    static const uint32_t kSteps[] = {300, 270, 240, 210, 180, 150};
    script s3{kSteps, 6};
    // 30, 60 (1 us, 10 left), 40, 70 (2 us, 20 left), 50 (3 us).
    KT_EXPECT_EQ(delay_wait(3, 50, s3), 6u);
}
