// The interval timers from a user program (tests/user/itimer_calls.c)
// through the real system-call entry, timed on the emulated clock.

#include "kern/tests/user_launch.h"
#include "sys/ktest.h"
#include "sys/systm.h"
#include "sys/wait.h"

extern "C" const char user_itimer_calls_elf[];
extern "C" const char user_itimer_calls_elf_end[];

KTEST(itimer, user_calls) {
    const char* const argv[] = {"itimer_calls", nullptr};
    const char* const envp[] = {nullptr};
    struct user_result r = {};
    KT_ASSERT_EQ(user_launch(user_itimer_calls_elf,
                             static_cast<size_t>(user_itimer_calls_elf_end - user_itimer_calls_elf), argv, envp, &r),
                 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.status, W_EXITCODE(r.failures & 0xff, 0));
}
