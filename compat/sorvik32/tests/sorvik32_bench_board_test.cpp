// getpid, __fstat50 and __kevent50 of 20 events, the same program built
// for this system's convention and for the older one
// (tests/user/abi_bench.c), each in a scratch directory of the tmpfs
// root; tools/bench-kernel.sh profiles each build's calls and compares
// them.  Benchmarks: they run only when selected by name.

#include "compat/sorvik32/sorvik32.h"
#include "kern/tests/user_launch.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/module.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/uio.h"

extern "C" const char user_abi_bench_elf[], user_abi_bench_elf_end[];
extern "C" const char user_exec32_elf[], user_exec32_elf_end[];
extern "C" const char user32_abi_bench[], user32_abi_bench_end[];

KTEST_AT(bench, abi_calls_native, KTEST_POINT_ROOT) {
    static const char* const argv[] = {"abi_bench", nullptr};
    static const char* const envp[] = {nullptr};
    struct vnode* const saved = user_scratch_enter("/abi-bench");
    KT_ASSERT_TRUE(saved != nullptr);
    struct user_result r;
    const int launched =
        user_launch(user_abi_bench_elf, static_cast<size_t>(user_abi_bench_elf_end - user_abi_bench_elf), argv, envp, &r);
    user_scratch_leave(saved);
    KT_ASSERT_EQ(launched, 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
}

KTEST_AT(bench, abi_calls_sorvik32, KTEST_POINT_ROOT) {
    const int init = compat_sorvik32_modcmd(MODULE_CMD_INIT, nullptr);
    KT_ASSERT_TRUE(init == 0 || init == EEXIST);
    struct vnode* const saved = user_scratch_enter("/abi-bench32");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_EXPECT_EQ(user_make_file("/abi-bench32/abi_bench", user32_abi_bench,
                                static_cast<size_t>(user32_abi_bench_end - user32_abi_bench), 0755),
                 0);
    static const char* const argv[] = {"exec32", "-o", "abi_bench: 0 failures", "/abi-bench32/abi_bench", "abi_bench",
                                       nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    const int launched =
        user_launch(user_exec32_elf, static_cast<size_t>(user_exec32_elf_end - user_exec32_elf), argv, envp, &r);
    KT_EXPECT_EQ(do_sys_unlink("/abi-bench32/abi_bench", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
    if (init == 0) (void)compat_sorvik32_modcmd(MODULE_CMD_FINI, nullptr);
    KT_ASSERT_EQ(launched, 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
}
