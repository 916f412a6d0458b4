// System V message queues between real processes: the user program
// (tests/user/sysv_calls.c) forks children that block in msgrcv and msgsnd
// and exchange messages with it through the system-call entry.

#include "kern/tests/user_launch.h"
#include "sys/ktest.h"
#include "sys/wait.h"

extern "C" const char user_sysv_calls_elf[];
extern "C" const char user_sysv_calls_elf_end[];

KTEST(sysv_msg, removal_wakes_sleepers_and_messages_pass_between_processes) {
    static const char* const argv[] = {"sysv_calls", nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_ASSERT_EQ(user_launch(user_sysv_calls_elf, (size_t)(user_sysv_calls_elf_end - user_sysv_calls_elf), argv,
                             envp, &r),
                 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.status, W_EXITCODE(r.failures & 0xff, 0));
    KT_EXPECT_EQ(r.nenosys, 0);
}
