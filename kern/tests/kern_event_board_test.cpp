// Event queues from a user program (tests/user/kevent_calls.c), run in a
// scratch directory on the tmpfs root with the urandom node made here
// (making it takes privilege).

#include <machine/cpu.h>

#include "dev/rnd.h"
#include "kern/tests/user_launch.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uio.h"

extern "C" const char user_kevent_calls_elf[];
extern "C" const char user_kevent_calls_elf_end[];
extern "C" const char user_kevent_bench_elf[];
extern "C" const char user_kevent_bench_elf_end[];

KTEST_AT(kevent, calls, KTEST_POINT_ROOT) {
    static const char* const argv[] = {"kevent_calls", nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    if (!rnd_attached()) rndattach(1);
    struct vnode* const saved = user_scratch_enter("/kev");
    KT_ASSERT_TRUE(saved != nullptr);
    register_t rv[2];
    KT_ASSERT_EQ(do_sys_mknod(curlwp, "/kev/urandom", 0x2000 | 0666, 52u * 256u + 1u, rv, UIO_SYSSPACE), 0);
    const int launched = user_launch(user_kevent_calls_elf,
                                     (size_t)(user_kevent_calls_elf_end - user_kevent_calls_elf), argv, envp, &r);
    KT_EXPECT_EQ(do_sys_unlink("/kev/urandom", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
    KT_ASSERT_EQ(launched, 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
}

// One queued event collected many times (tests/user/kevent_bench.c),
// profiled by tools/bench-kernel.sh.  A benchmark: it runs only when
// selected by name.
KTEST_AT(bench, kevent_one_event, KTEST_POINT_ROOT) {
    static const char* const argv[] = {"kevent_bench", nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    struct vnode* const saved = user_scratch_enter("/kev-bench");
    KT_ASSERT_TRUE(saved != nullptr);
    const int launched = user_launch(user_kevent_bench_elf,
                                     (size_t)(user_kevent_bench_elf_end - user_kevent_bench_elf), argv, envp, &r);
    user_scratch_leave(saved);
    KT_ASSERT_EQ(launched, 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
}
