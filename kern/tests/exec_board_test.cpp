// Programs run from a file: the runtime's programs written into a tmpfs
// file of mode 0755, then a launched program forks and execs them
// (tests/user/exec_run.c).  hello prints its arguments and environment
// (the console lines are matched by the CTest); exec_layout checks the
// start exec gave it, by an absolute and by a relative path.

#include <machine/cpu.h>

#include "kern/tests/user_launch.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

extern "C" const char user_hello_elf[];
extern "C" const char user_hello_elf_end[];
extern "C" const char user_exec_run_elf[];
extern "C" const char user_exec_run_elf_end[];
extern "C" const char user_exec_layout_elf[];
extern "C" const char user_exec_layout_elf_end[];
extern "C" const char user_exec_bench_elf[];
extern "C" const char user_exec_bench_elf_end[];

namespace {

int run(const char* const* argv) {
    static const char* const envp[] = {nullptr};
    struct user_result r;
    const int error = user_launch(user_exec_run_elf, static_cast<size_t>(user_exec_run_elf_end - user_exec_run_elf),
                                  argv, envp, &r);
    if (error != 0) return error;
    if (!r.reported) return -1;
    return r.failures;
}

}  // namespace

KTEST_AT(exec, programs_from_tmpfs, KTEST_POINT_ROOT) {
    struct vnode* const saved = user_scratch_enter("/exec");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_ASSERT_EQ(user_write_program("/exec/hello", user_hello_elf, user_hello_elf_end), 0);
    KT_ASSERT_EQ(user_write_program("/exec/layout", user_exec_layout_elf, user_exec_layout_elf_end), 0);

    static const char* const hello[] = {"exec_run", "/exec/hello", "hello", "one", "two words", nullptr};
    KT_EXPECT_EQ(run(hello), 0);
    static const char* const absolute[] = {"exec_run", "/exec/layout", "layout", "abs", "/exec/layout", nullptr};
    KT_EXPECT_EQ(run(absolute), 0);
    static const char* const relative[] = {"exec_run", "layout", "layout", "rel", nullptr};
    KT_EXPECT_EQ(run(relative), 0);

    KT_EXPECT_EQ(do_sys_unlink("/exec/hello", UIO_SYSSPACE), 0);
    KT_EXPECT_EQ(do_sys_unlink("/exec/layout", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
}

// execve of a small image from a tmpfs file, twenty times over
// (tests/user/exec_bench.c), profiled by tools/bench-kernel.sh.  A
// benchmark: it runs only when selected by name.
KTEST_AT(bench, execve_small_image, KTEST_POINT_ROOT) {
    struct vnode* const saved = user_scratch_enter("/exec-bench");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_ASSERT_EQ(user_write_program("/exec-bench/self", user_exec_bench_elf, user_exec_bench_elf_end), 0);
    static const char* const argv[] = {"exec_bench", "/exec-bench/self", "20", nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    const int error = user_launch(user_exec_bench_elf,
                                  static_cast<size_t>(user_exec_bench_elf_end - user_exec_bench_elf), argv, envp, &r);
    KT_EXPECT_EQ(do_sys_unlink("/exec-bench/self", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
    KT_ASSERT_EQ(error, 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.status, 0);
}
