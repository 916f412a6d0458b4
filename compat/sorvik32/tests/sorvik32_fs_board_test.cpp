// The vector, status and mount calls of an old-convention program on the
// board (tests/user32/fs32.c), run by the native launcher with the
// environment's formats registered as its module does: the program checks
// each record at its offsets and ends with its failure count.

#include "compat/sorvik32/sorvik32.h"
#include "kern/tests/user_launch.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "lib/libkern/libkern.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/uio.h"

extern "C" const char user_exec32_elf[], user_exec32_elf_end[];
extern "C" const char user32_fs32[], user32_fs32_end[];

KTEST_AT(sorvik32_fs, old_convention_calls, KTEST_POINT_ROOT) {
    const int init = compat_sorvik32_modcmd(MODULE_CMD_INIT, nullptr);
    KT_ASSERT_EQ(init, 0);
    struct vnode* const saved = user_scratch_enter("/s32fs");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_ASSERT_EQ(user_make_file("/s32fs/fs32", user32_fs32, static_cast<size_t>(user32_fs32_end - user32_fs32), 0755),
                 0);
    static const char* const argv[] = {"exec32", "-o", "fs32: failures 0", "/s32fs/fs32", "fs32", nullptr};
    static const char* const envp[] = {nullptr};
    // As the ordinary test user, then as the superuser (handles, mounts).
    for (int root = 0; root < 2; root++) {
        struct user_result r;
        const size_t size = static_cast<size_t>(user_exec32_elf_end - user_exec32_elf);
        const int error = root ? user_launch_as(user_exec32_elf, size, argv, envp, 0, &r)
                               : user_launch(user_exec32_elf, size, argv, envp, &r);
        KT_EXPECT_EQ(error, 0);
        KT_EXPECT_TRUE(r.reported);
        KT_EXPECT_EQ(r.failures, 0);
    }
    // Without the no-SIGPIPE flag the broken pipe ends the program.
    static const char* const killed[] = {"exec32", "-k", "13", "/s32fs/fs32", "fs32", "sigpipe", nullptr};
    struct user_result r;
    KT_EXPECT_EQ(user_launch(user_exec32_elf, static_cast<size_t>(user_exec32_elf_end - user_exec32_elf), killed,
                             envp, &r),
                 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(do_sys_unlink("/s32fs/fs32", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
    (void)compat_sorvik32_modcmd(MODULE_CMD_FINI, nullptr);
}
