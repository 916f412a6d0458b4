// Hostile input for the terminals from a program of its own
// (tests/user/tty_fuzz.c): bad requests, records and buffers on a pty
// pair and the character devices beside it, and hang-ups under a reader.
// The kernel must come through every call, the program's own checks must
// hold, and no file it had open may stay behind.

#include "dev/mm.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/pty_board_support.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/ktest_vm_setup.h"
#include "kern/tests/user_launch.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/tty.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "sys/wait.h"

extern "C" const char user_tty_fuzz_elf[];
extern "C" const char user_tty_fuzz_elf_end[];

namespace {

int terminals_ready() {
    static int error = -1;
    if (error != -1) return error;
    ktest_early_setup();
    user_fork_ready();
    if (dev_zero_page == 0) mm_init();
    user_dev_nodes();  // the memory and clock nodes
    error = ktest_pty_ready();
    return error;
}

}  // namespace

// Each seed its own run, as a user of the clock group so that the clock
// device's requests get past its open.
KTEST_AT(tty_fuzz, hostile_requests, KTEST_POINT_ROOT) {
    static const char* const seeds[] = {"1", "2", "3", "17", "4242"};
    static const char* const envp[] = {nullptr};
    ktest_root_owns_nodes root;
    KT_ASSERT_EQ(terminals_ready(), 0);
    for (const char* seed : seeds) {
        const char* const argv[] = {"tty_fuzz", seed, "600", nullptr};
        const unsigned files = user_files_in_use();
        struct user_result r;
        const int error = user_launch_as(user_tty_fuzz_elf, (size_t)(user_tty_fuzz_elf_end - user_tty_fuzz_elf),
                                         argv, envp, USER_CLOCKCTL_GID, &r);
        KT_ASSERT_EQ(error, 0);
        KT_ASSERT_TRUE(r.reported);
        KT_EXPECT_EQ(r.failures, 0);
        KT_EXPECT_EQ(r.nenosys, 0);
        KT_EXPECT_EQ(r.status, W_EXITCODE(r.failures & 0xff, 0));
        KT_EXPECT_EQ(user_files_in_use(), files);
    }
}
