// Instruction cost of a notification nobody waits for (no note, no named
// poller, no collision), profiled by tools/bench-kernel.sh: the common
// case of every object's state change.

#include "sys/ktest.h"
#include "sys/poll.h"
#include "sys/select.h"

KTEST(bench, selnotify_idle) {
    static struct selinfo si;
    selinit(&si);
    for (int i = 0; i < 1000; i++) selnotify(&si, POLLIN | POLLRDNORM, 0);
    KT_EXPECT_TRUE(si.sel_lwp == nullptr);
    KT_EXPECT_EQ(si.sel_collision, 0u);
}
