// A fresh start for the log lines a peer can provoke: each place that
// writes one keeps its own once-a-second state, out of a test's reach, and
// the host clock stands still, so a line logged by an earlier test in the
// same process would keep a later one from appearing.  Moving the uptime
// on by over a second lets every such line out once more.
#pragma once

#include "kern/tests/time_test_support.h"

inline void log_rate_reset() {
    time_test::driven_clock clock;
    clock.advance(1100000);
}
