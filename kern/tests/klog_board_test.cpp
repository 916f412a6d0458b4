// The log device from a user program (tests/user/klog_calls.c) on the
// tmpfs root: a node for it made here, and a callout that logs a line
// every few ticks for the program's poll, kevent and blocking read to
// wake on.

#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "sys/callout.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/msgbuf.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uio.h"

extern "C" const char user_klog_calls_elf[];
extern "C" const char user_klog_calls_elf_end[];

namespace {

callout_t tick_ch;
volatile int ticks_logged;
volatile bool ticking;

constexpr int kTickInterval = 20;  // ticks between logged lines

void log_tick(void*) {
    if (!ticking) return;
    log(LOG_INFO, "klog tick %d\n", ticks_logged);
    ticks_logged = ticks_logged + 1;
    callout_schedule(&tick_ch, kTickInterval);
}

}  // namespace

KTEST_AT(klog, user_reader, KTEST_POINT_ROOT) {
    KT_ASSERT_EQ(log_open, 0);
    // The test points come before main's steps: the log device's lock,
    // condition variable and soft interrupt are made here.
    static bool log_made;
    if (!log_made) loginit();
    log_made = true;
    struct vnode* const saved_dir = user_scratch_enter("/klog");
    KT_ASSERT_TRUE(saved_dir != nullptr);
    register_t rv[2];
    KT_ASSERT_EQ(do_sys_mknod(curlwp, "/klog/klog", 0x2000 | 0666, 5u * 256u, rv, UIO_SYSSPACE), 0);

    // A buffer of the test's own, with something in it for the program
    // to drain first.
    struct msgbuf* const saved_p = msgbufp;
    const int saved_enabled = msgbufenabled, saved_mapped = msgbufmapped;
    alignas(8) static char area[4096];
    libkern::memset(area, 0, sizeof area);
    initmsgbuf(area, sizeof area);
    log(LOG_INFO, "klog before the reader\n");

    callout_init(&tick_ch, 0);
    callout_setfunc(&tick_ch, log_tick, nullptr);
    ticks_logged = 0;
    ticking = true;
    callout_schedule(&tick_ch, kTickInterval);

    static const char* const argv[] = {"klog_calls", "/klog/klog", nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    const int launched =
        user_launch(user_klog_calls_elf, (size_t)(user_klog_calls_elf_end - user_klog_calls_elf), argv, envp, &r);
    ticking = false;
    callout_halt(&tick_ch, nullptr);
    callout_destroy(&tick_ch);
    KT_EXPECT_EQ(do_sys_unlink("/klog/klog", UIO_SYSSPACE), 0);
    user_scratch_leave(saved_dir);

    msgbufp = saved_p;
    msgbufenabled = saved_enabled;
    msgbufmapped = saved_mapped;

    KT_ASSERT_EQ(launched, 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
    // The program waited for three lines at least: poll, kevent, read.
    KT_EXPECT_GE(ticks_logged, 3);
    // Its close gave the device back.
    KT_EXPECT_EQ(log_open, 0);
}
