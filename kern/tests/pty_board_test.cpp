// Pseudo-terminals between user processes (tests/user/pty_calls.c): the
// pair request, a job with the slave as its controlling terminal, the
// controlling-terminal device and the hang-up.  The root gets the device
// nodes a system's /dev holds for them, made here.

#include "kern/tests/kauth_test_support.h"
#include "kern/tests/pty_board_support.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/ktest_vm_setup.h"
#include "kern/tests/user_launch.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/tty.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

extern "C" const char user_pty_calls_elf[];
extern "C" const char user_pty_calls_elf_end[];

namespace {


}  // namespace

KTEST_AT(pty_user, job_on_a_pair, KTEST_POINT_ROOT) {
    ktest_root_owns_nodes root;
    KT_ASSERT_EQ(ktest_pty_ready(), 0);
    static const char* const argv[] = {"pty_calls", nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_ASSERT_EQ(
        user_launch(user_pty_calls_elf, (size_t)(user_pty_calls_elf_end - user_pty_calls_elf), argv, envp, &r), 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
}
