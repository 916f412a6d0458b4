// The cost of a precise clock reading on the host bridge's counter, measured
// on the board: tools/bench-kernel.sh profiles binuptime while this case
// reads it.  A benchmark, not a test: it runs only when selected by name
// (ktest=bench.binuptime*).

#include "arch/cats/dc21285_clock.h"
#include "sys/ktest.h"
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
