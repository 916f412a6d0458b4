// select and poll from a user program (tests/user/select_calls.c) on the
// tmpfs root, in a scratch directory holding a urandom node made here
// (making it takes privilege).

#include "dev/rnd.h"
#include "kern/tests/user_launch.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/select.h"
#include "sys/sysctl.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uio.h"

extern "C" const char user_select_calls_elf[];
extern "C" const char user_select_calls_elf_end[];

extern "C" void sysctl_select_setup(struct sysctllog**);

// Once as the system starts, once with direct delivery on.  The program
// reads kern.direct_select, which the tests' early point comes before.
static void run_select_calls(int direct) {
    sysctl_basenode_init();
    sysctl_select_setup(nullptr);
    const char* const argv[] = {"select_calls", direct ? "1" : "0", nullptr};
    static const char* const envp[] = {nullptr};
    const int saved = direct_select;
    direct_select = direct;
    if (!rnd_attached()) rndattach(1);
    struct vnode* const saved_dir = user_scratch_enter("/select");
    KT_ASSERT_TRUE(saved_dir != nullptr);
    register_t rv[2];
    KT_ASSERT_EQ(do_sys_mknod(curlwp, "/select/urandom", 0x2000 | 0666, 52u * 256u + 1, rv, UIO_SYSSPACE), 0);
    struct user_result r;
    const int launched =
        user_launch(user_select_calls_elf, (size_t)(user_select_calls_elf_end - user_select_calls_elf), argv, envp, &r);
    KT_EXPECT_EQ(do_sys_unlink("/select/urandom", UIO_SYSSPACE), 0);
    (void)do_sys_unlink("/select/plain", UIO_SYSSPACE);
    user_scratch_leave(saved_dir);
    direct_select = saved;
    KT_ASSERT_EQ(launched, 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
}

KTEST_AT(select, user_calls, KTEST_POINT_ROOT) { run_select_calls(0); }
KTEST_AT(select, user_calls_direct, KTEST_POINT_ROOT) { run_select_calls(1); }

extern "C" const char user_select_bench_elf[];
extern "C" const char user_select_bench_elf_end[];

// The program tools/bench-kernel.sh profiles: poll of one readable pipe.
KTEST_AT(bench, select_poll_one_ready, KTEST_POINT_ROOT) {
    static const char* const argv[] = {"select_bench", nullptr};
    static const char* const envp[] = {nullptr};
    struct vnode* const saved = user_scratch_enter("/select-bench");
    KT_ASSERT_TRUE(saved != nullptr);
    struct user_result r;
    const int error =
        user_launch(user_select_bench_elf, (size_t)(user_select_bench_elf_end - user_select_bench_elf), argv, envp, &r);
    user_scratch_leave(saved);
    KT_ASSERT_EQ(error, 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
}
