// LWPs that user programs make from contexts of their own, and signals
// sent to one of them (tests/user/lwp_create.c, tests/user/lwp_kill.c);
// each program checks what it sees and reports its failures.  Then the
// system-call entry's cost with tracing off, as benchmarks: with nothing
// traced, and while another process is.

#include "kern/tests/user_launch.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/vnode.h"

extern "C" const char user_lwp_create_elf[];
extern "C" const char user_lwp_create_elf_end[];
extern "C" const char user_lwp_kill_elf[];
extern "C" const char user_lwp_kill_elf_end[];
extern "C" const char user_syscall_bench_elf[];
extern "C" const char user_syscall_bench_elf_end[];

namespace {

void run(const char* name, const char* start, const char* end, const char* arg = nullptr) {
    const char* const argv[] = {name, arg, nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_ASSERT_EQ(user_launch(start, (size_t)(end - start), argv, envp, &r), 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
    KT_EXPECT_EQ(r.status, 0);
}

}  // namespace

KTEST(lwp_create, threads_from_user_contexts) {
    run("lwp_create", user_lwp_create_elf, user_lwp_create_elf_end);
}

KTEST(lwp_create, signals_to_one_lwp) { run("lwp_kill", user_lwp_kill_elf, user_lwp_kill_elf_end); }

// A cheap call, many times (tests/user/syscall_bench.c), profiled by
// tools/bench-kernel.sh.  Benchmarks: they run only when selected by name.
KTEST(bench, syscall_entry_untraced) {
    run("syscall_bench", user_syscall_bench_elf, user_syscall_bench_elf_end);
}

// The same while a child of the program traces itself into a file; the
// file shows that it did.  Needs the kernel tracer.
KTEST_AT(bench, syscall_entry_traced_elsewhere, KTEST_POINT_ROOT) {
    struct vnode* const saved = user_scratch_enter("/syscall-bench");
    KT_ASSERT_TRUE(saved != nullptr);
    run("syscall_bench", user_syscall_bench_elf, user_syscall_bench_elf_end, "traced");
    static char head[64];
    struct vattr va;
    KT_EXPECT_EQ(user_read_file("/syscall-bench/syscall_bench.ktrace", head, sizeof head, &va), 0);
    KT_EXPECT_GT(va.va_size, 0u);
    (void)do_sys_unlink("/syscall-bench/syscall_bench.ktrace", UIO_SYSSPACE);
    user_scratch_leave(saved);
}
