// Asynchronous I/O on the board: the calls from a program of its own
// (tests/user/aio_calls.c) on a tmpfs scratch directory, and the module's
// own finish and restart once no process uses it.

#include "kern/tests/kauth_test_support.h"
#include "kern/tests/ktest_vm_setup.h"
#include "kern/tests/user_launch.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/hook.h"
#include "sys/aio.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/ktest_ktap.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/syscall.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/uio.h"
#include "sys/syscallvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

// The image's start-up does not initialise the built-in modules: set the
// framework up as start-up would (unless the module tests did) and load
// "aio" through it, before any program of the root point runs (the rows
// programs among them), so its calls and the module control call find it.
void aio_up() {
    if (sysent[SYS_aio_read].sy_call != sys_nomodule) return;
    ktest_early_setup();
    if (module_builtinlist == 0) {
        kauth_test::models_up();
        kernconfig_lock_init();
        prop_test_init();
        sysctl_basenode_init();
        module_init();
    }
    const int error = module_load("aio", MODCTL_LOAD_FORCE, nullptr, MODULE_CLASS_ANY);
    if (error != 0) printf("# aio: module_load: %d\n", error);
}

// A character device whose reads wait until the reader is interrupted:
// it holds the program's worker in a job for as long as the program needs
// a job in progress.
kmutex_t hold_mtx;
kcondvar_t hold_cv;

int hold_open(dev_t, int, int, struct lwp*) { return 0; }
int hold_read(dev_t, struct uio*, int) {
    mutex_enter(&hold_mtx);
    int error = 0;
    while (error == 0) error = cv_wait_sig(&hold_cv, &hold_mtx);
    mutex_exit(&hold_mtx);
    return error;
}
int hold_none() { return ENODEV; }
const struct cdevsw hold_cdevsw = {
    hold_open,
    hold_open,
    hold_read,
    [](dev_t, struct uio*, int) { return hold_none(); },
    [](dev_t, unsigned long, void*, int, struct lwp*) { return hold_none(); },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    DEVSW_MPSAFE,
};

}  // namespace

KTEST_SETUP(aio_module, KTEST_POINT_ROOT, aio_up);

extern "C" const char user_aio_calls_elf[];
extern "C" const char user_aio_calls_elf_end[];

KTEST_AT(aio, calls, KTEST_POINT_ROOT) {
    aio_up();
    KT_ASSERT_TRUE(sysent[SYS_aio_read].sy_call != sys_nomodule);
    static const char* const argv[] = {"aio_calls", nullptr};
    static const char* const envp[] = {nullptr};
    mutex_init(&hold_mtx, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&hold_cv, "aiohold");
    int bmajor = -1, cmajor = -1;
    KT_ASSERT_EQ(devsw_attach("aiohold", nullptr, &bmajor, &hold_cdevsw, &cmajor), 0);
    struct vnode* const saved = user_scratch_enter("/aio-calls");
    KT_ASSERT_TRUE(saved != nullptr);
    register_t rv[2];
    KT_ASSERT_EQ(do_sys_mknod(curlwp, "/aio-calls/hold", 0x2000 | 0666, static_cast<dev_t>(cmajor) << 8, rv,
                              UIO_SYSSPACE),
                 0);
    struct user_result r;
    const int error = user_launch_as(user_aio_calls_elf, (size_t)(user_aio_calls_elf_end - user_aio_calls_elf),
                                     argv, envp, 0, &r);
    KT_EXPECT_EQ(do_sys_unlink("/aio-calls/hold", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
    (void)devsw_detach(nullptr, &hold_cdevsw);
    KT_ASSERT_EQ(error, 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    // Exit took the worker and the record; nothing is left queued.
    KT_EXPECT_EQ(aio_jobs_count, 0u);
}

// With no process holding the facility the module finishes (its calls
// leave their slots) and starts again.
KTEST_AT(aio, module_finish_and_restart, KTEST_POINT_ROOT) {
    aio_up();
    KT_ASSERT_TRUE(sysent[SYS_aio_read].sy_call != sys_nomodule);
    KT_ASSERT_EQ(aio_modcmd(MODULE_CMD_FINI, nullptr), 0);
    KT_EXPECT_TRUE(sysent[SYS_aio_read].sy_call == sys_nomodule);
    KT_EXPECT_TRUE(sysent[SYS___aio_suspend50].sy_call == sys_nomodule);
    KT_ASSERT_EQ(aio_modcmd(MODULE_CMD_INIT, nullptr), 0);
    KT_EXPECT_TRUE(sysent[SYS_aio_read].sy_call != sys_nomodule);
    KT_EXPECT_EQ(aio_modcmd(MODULE_CMD_STAT, nullptr), ENOTTY);
}
