// posix_spawn from a user program (tests/user/spawn_parent.c) of a program
// file on the tmpfs root (tests/user/spawn_child.c, written here): the
// parent's errors and, through the spawned program's exit codes, the file
// actions and attributes as the child saw them; then, launched as the
// superuser acting as another user, the reset of the effective ids.

#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

extern "C" const char user_spawn_parent_elf[];
extern "C" const char user_spawn_parent_elf_end[];
extern "C" const char user_spawn_child_elf[];
extern "C" const char user_spawn_child_elf_end[];

namespace {

constexpr const char* kChild = "/spawn/child";

}  // namespace

KTEST_AT(spawn, from_a_program, KTEST_POINT_ROOT) {
    struct vnode* const saved = user_scratch_enter("/spawn");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_ASSERT_EQ(user_write_program(kChild, user_spawn_child_elf, user_spawn_child_elf_end), 0);
    static const char* const envp[] = {nullptr};
    const size_t size = static_cast<size_t>(user_spawn_parent_elf_end - user_spawn_parent_elf);

    static const char* const argv[] = {"spawn-parent", kChild, nullptr};
    struct user_result r;
    KT_EXPECT_EQ(user_launch(user_spawn_parent_elf, size, argv, envp, &r), 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);

    static const char* const priv_argv[] = {"spawn-parent", kChild, "priv", nullptr};
    struct user_result pr;
    KT_EXPECT_EQ(user_launch_as(user_spawn_parent_elf, size, priv_argv, envp, 0, &pr), 0);
    KT_EXPECT_TRUE(pr.reported);
    KT_EXPECT_EQ(pr.failures, 0);

    KT_EXPECT_EQ(do_sys_unlink(kChild, UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
}
