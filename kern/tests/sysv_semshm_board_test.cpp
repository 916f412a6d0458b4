// System V shared memory and semaphores from real processes: the program
// (tests/user/sysvshm_calls.c) forks children that share segments and
// semaphores with it and reports its checks; its exit status is its
// failure count.

#include "kern/tests/user_launch.h"
#include "sys/ktest.h"
#include "sys/ktest_ktap.h"
#include "sys/ktest_points.h"
#include "sys/sem.h"
#include "sys/shm.h"
#include "sys/wait.h"

extern "C" const char user_sysvshm_calls_elf[];
extern "C" const char user_sysvshm_calls_elf_end[];

namespace {

// The test image runs no start-up steps of its own: the tables once, after
// exec_init has made the lock of the exit-hook list.
void sysv_up() {
    static bool up;
    if (up) return;
    user_fork_ready();
    shminit();
    seminit();
    up = true;
}

}  // namespace

// The rows programs run after the root mount, as processes of their own.
KTEST_SETUP(sysvsemshm, KTEST_POINT_ROOT, sysv_up);

KTEST(sysvsemshm, segments_and_semaphores_between_processes) {
    sysv_up();
    static const char* const argv[] = {"sysvshm_calls", nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_ASSERT_EQ(user_launch(user_sysvshm_calls_elf,
                             static_cast<size_t>(user_sysvshm_calls_elf_end - user_sysvshm_calls_elf), argv, envp,
                             &r),
                 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
    KT_EXPECT_EQ(r.status, W_EXITCODE(r.failures & 0xff, 0));
}
