// The signal, context, thread, time, limit and wait calls of an
// old-convention program on the board, through the real dispatcher and
// the sorvik32 table: tests/user32/sigtime32.c checks its records (and
// that nothing is written past them) and exits with its failure count;
// the native launcher (tests/user/exec32.c) judges the run.

#include "compat/sorvik32/sorvik32.h"
#include "kern/tests/user_launch.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/module.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/uio.h"

extern "C" const char user_exec32_elf[], user_exec32_elf_end[];
extern "C" const char user32_sigtime[], user32_sigtime_end[];

KTEST_AT(sorvik32_sig, calls_of_an_old_convention_program, KTEST_POINT_ROOT) {
    const int init = compat_sorvik32_modcmd(MODULE_CMD_INIT, nullptr);
    KT_ASSERT_EQ(init, 0);
    struct vnode* const saved = user_scratch_enter("/s32sig");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_ASSERT_EQ(user_make_file("/s32sig/sigtime32", user32_sigtime,
                                static_cast<size_t>(user32_sigtime_end - user32_sigtime), 0755),
                 0);
    static const char* const argv[] = {"exec32", "-o", "sigtime32: 0 failures", "/s32sig/sigtime32", "sigtime32",
                                       nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_EXPECT_EQ(user_launch(user_exec32_elf, static_cast<size_t>(user_exec32_elf_end - user_exec32_elf), argv, envp,
                             &r),
                 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(do_sys_unlink("/s32sig/sigtime32", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
    (void)compat_sorvik32_modcmd(MODULE_CMD_FINI, nullptr);
}
