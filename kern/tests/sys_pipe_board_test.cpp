// Pipes between user processes through the real system-call entry
// (tests/user/pipe_calls.c), and the pipe caches the test images' user
// programs need, made as start-up step 82 makes them.

#include "kern/tests/ktest_vm_setup.h"
#include "kern/tests/user_launch.h"
#include "net/tests/socket_setup.h"
#include "sys/ktest.h"
#include "sys/ktest_ktap.h"
#include "sys/ktest_points.h"
#include "sys/pipe.h"
#include "sys/wait.h"

extern "C" const char user_pipe_calls_elf[];
extern "C" const char user_pipe_calls_elf_end[];
extern "C" const char user_pipe_bench_elf[];
extern "C" const char user_pipe_bench_elf_end[];

namespace {

void pipe_setup() {
    static bool done;
    ktest_early_setup();
    if (done) return;
    done = true;
    pipe_init();
}

}  // namespace

KTEST_SETUP(pipe_early, KTEST_POINT_EARLY, pipe_setup);
KTEST_SETUP(pipe_root, KTEST_POINT_ROOT, pipe_setup);

KTEST(pipe_user, two_processes) {
    static const char* const argv[] = {"pipe_calls", nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_ASSERT_EQ(user_launch(user_pipe_calls_elf, (size_t)(user_pipe_calls_elf_end - user_pipe_calls_elf), argv,
                             envp, &r),
                 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
}

// The pipe's and a local stream pair's data paths for
// tools/bench-kernel.sh, which profiles the program's passes
// (tests/user/pipe_bench.c), once the root and the socket layer are there.
KTEST_AT(bench, pipe_64k_in_4k_steps, KTEST_POINT_ROOT) {
    socket_test_setup();
    static const char* const argv[] = {"pipe_bench", nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_ASSERT_EQ(user_launch(user_pipe_bench_elf, (size_t)(user_pipe_bench_elf_end - user_pipe_bench_elf), argv,
                             envp, &r),
                 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
}
