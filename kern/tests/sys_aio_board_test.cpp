// Asynchronous I/O on the board: the calls from a program of its own
// (tests/user/aio_calls.c) on a tmpfs scratch directory, across an exec,
// and the module's refusal to finish while a process uses it.

#include "kern/tests/ktest_vm_setup.h"
#include "kern/tests/user_launch.h"
#include "sys/hook.h"
#include "kern/sys_aio_internal.h"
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

// The image's start-up initialises no built-in module: start this one
// (its calls, settings and hooks) before any program of the root point
// runs, the rows programs among them.  The module framework itself stays
// down, as the other tests of the point expect.
void aio_up() {
    if (sysent[SYS_aio_read].sy_call != sys_nomodule) return;
    ktest_early_setup();
    sysctl_basenode_init();
    if (const int error = aio_modcmd(MODULE_CMD_INIT, nullptr); error != 0)
        printf("# aio: the module does not start: %d\n", error);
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
    // As the superuser, who may open the device node made here.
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

// The program in one of its modes, as an ordinary process in a scratch
// directory of its own (with a copy of itself at `again` to execute); it
// must report no failure and leave no job queued.
static void run_mode(const char* mode, const char* dir, const char* again) {
    aio_up();
    const char* const argv[] = {"aio_calls", mode, nullptr};
    static const char* const envp[] = {nullptr};
    struct vnode* const saved = user_scratch_enter(dir);
    KT_ASSERT_TRUE(saved != nullptr);
    if (again != nullptr) KT_ASSERT_EQ(user_write_program(again, user_aio_calls_elf, user_aio_calls_elf_end), 0);
    struct user_result r;
    const int error = user_launch(user_aio_calls_elf, (size_t)(user_aio_calls_elf_end - user_aio_calls_elf), argv,
                                  envp, &r);
    user_scratch_leave(saved);
    KT_ASSERT_EQ(error, 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(aio_jobs_count, 0u);
}

// A program that used the facility and then replaced itself: the new
// image's requests are carried out (the old worker went with the old
// image, and so did the record that named it).
KTEST_AT(aio, across_exec, KTEST_POINT_ROOT) {
    run_mode("exec", "/aio-exec", "/aio-exec/again");
}

// A signal that dumps core while the worker sleeps between jobs: the
// worker is suspended and then taken by exit, and the kernel's locking
// stays balanced through it.
KTEST_AT(aio, core_signal_with_worker, KTEST_POINT_ROOT) {
    run_mode("core", "/aio-core", nullptr);
}

// The module does not finish while a process has the facility (its calls
// stay); with none it finishes (its calls leave their slots) and starts
// again.
KTEST_AT(aio, module_finish_and_restart, KTEST_POINT_ROOT) {
    aio_up();
    KT_ASSERT_TRUE(sysent[SYS_aio_read].sy_call != sys_nomodule);
    struct proc* p = curlwp->l_proc;
    KT_ASSERT_TRUE(p->p_aio == nullptr);
    p->p_aio = aioproc_alloc();
    KT_EXPECT_EQ(aio_modcmd(MODULE_CMD_FINI, nullptr), EBUSY);
    KT_EXPECT_TRUE(sysent[SYS_aio_read].sy_call != sys_nomodule);
    KT_EXPECT_TRUE(sysent[SYS_lio_listio].sy_call != sys_nomodule);
    aio_exit(p, p->p_aio);
    KT_ASSERT_EQ(aio_modcmd(MODULE_CMD_FINI, nullptr), 0);
    KT_EXPECT_TRUE(sysent[SYS_aio_read].sy_call == sys_nomodule);
    KT_EXPECT_TRUE(sysent[SYS___aio_suspend50].sy_call == sys_nomodule);
    KT_ASSERT_EQ(aio_modcmd(MODULE_CMD_INIT, nullptr), 0);
    KT_EXPECT_TRUE(sysent[SYS_aio_read].sy_call != sys_nomodule);
    KT_EXPECT_EQ(aio_modcmd(MODULE_CMD_INIT, nullptr), EEXIST);
    KT_EXPECT_EQ(aio_modcmd(MODULE_CMD_STAT, nullptr), ENOTTY);
}
