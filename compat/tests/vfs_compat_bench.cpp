// The old status and directory calls beside their current forms
// (tests/user/oldfs_bench.c) in a scratch directory of the tmpfs root,
// profiled by tools/bench-kernel.sh.  A benchmark: it runs only when
// selected by name; at the root point, so that the old numbers are in.

#include "kern/tests/user_launch.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"

extern "C" const char user_oldfs_bench_elf[];
extern "C" const char user_oldfs_bench_elf_end[];

KTEST_AT(bench, oldfs_calls, KTEST_POINT_ROOT) {
    static const char* const argv[] = {"oldfs_bench", nullptr};
    static const char* const envp[] = {nullptr};
    struct vnode* const saved = user_scratch_enter("/oldfs-bench");
    KT_ASSERT_TRUE(saved != nullptr);
    struct user_result r;
    const int error =
        user_launch(user_oldfs_bench_elf, (size_t)(user_oldfs_bench_elf_end - user_oldfs_bench_elf), argv, envp, &r);
    user_scratch_leave(saved);
    KT_ASSERT_EQ(error, 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
}
