// The module "compat": installs the handlers of the older releases' call
// numbers in the native table, gives native processes the version-0
// trampoline that handlers installed without one return through, hooks
// the old signal-context frame into signal delivery, and publishes the
// boot time in the old layout.

#include "compat/common/compat_mod.h"

#include <machine/mcontext.h>

#include "compat/common/if_compat.h"
#include "compat/common/kern_sig_compat.h"
#include "compat/common/kern_time_compat.h"
#include "compat/common/sysv_ipc_compat.h"
#include "compat/common/vfs_compat.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/proc.h"
#include "sys/rwlock.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/timevar.h"
#include "sys/ucontext.h"
#include "uvm/uvm_object.h"

#define COMPAT_CALL(code, handler) {(code), 0, compat_entry<handler>}

extern "C" {

const struct syscall_package compat_syscalls[] = {
    COMPAT_CALL(46, compat_13_sys_sigaction),
    COMPAT_CALL(53, compat_13_sys_sigaltstack),
    COMPAT_CALL(52, compat_13_sys_sigpending),
    COMPAT_CALL(48, compat_13_sys_sigprocmask),
    COMPAT_CALL(103, compat_13_sys_sigreturn),
    COMPAT_CALL(111, compat_13_sys_sigsuspend),
    COMPAT_CALL(220, compat_14_sys___semctl),
    COMPAT_CALL(224, compat_14_sys_msgctl),
    COMPAT_CALL(229, compat_14_sys_shmctl),
    COMPAT_CALL(291, compat_16_sys___sigaction14),
    COMPAT_CALL(295, compat_16_sys___sigreturn14),
    COMPAT_CALL(300, compat_20_sys_fhstatfs),
    COMPAT_CALL(158, compat_20_sys_fstatfs),
    COMPAT_CALL(18, compat_20_sys_getfsstat),
    COMPAT_CALL(157, compat_20_sys_statfs),
    COMPAT_CALL(392, compat_30_sys___fhstat30),
    COMPAT_CALL(279, compat_30_sys___fstat13),
    COMPAT_CALL(280, compat_30_sys___lstat13),
    COMPAT_CALL(278, compat_30_sys___stat13),
    COMPAT_CALL(298, compat_30_sys_fhopen),
    COMPAT_CALL(299, compat_30_sys_fhstat),
    COMPAT_CALL(359, compat_30_sys_fhstatvfs1),
    COMPAT_CALL(272, compat_30_sys_getdents),
    COMPAT_CALL(161, compat_30_sys_getfh),
    COMPAT_CALL(97, compat_30_sys_socket),
    COMPAT_CALL(21, compat_40_sys_mount),
    COMPAT_CALL(7, compat_50_sys_wait4),
    COMPAT_CALL(14, compat_50_sys_mknod),
    COMPAT_CALL(83, compat_50_sys_setitimer),
    COMPAT_CALL(86, compat_50_sys_getitimer),
    COMPAT_CALL(93, compat_50_sys_select),
    COMPAT_CALL(116, compat_50_sys_gettimeofday),
    COMPAT_CALL(117, compat_50_sys_getrusage),
    COMPAT_CALL(122, compat_50_sys_settimeofday),
    COMPAT_CALL(138, compat_50_sys_utimes),
    COMPAT_CALL(140, compat_50_sys_adjtime),
    COMPAT_CALL(206, compat_50_sys_futimes),
    COMPAT_CALL(232, compat_50_sys_clock_gettime),
    COMPAT_CALL(233, compat_50_sys_clock_settime),
    COMPAT_CALL(234, compat_50_sys_clock_getres),
    COMPAT_CALL(237, compat_50_sys_timer_settime),
    COMPAT_CALL(238, compat_50_sys_timer_gettime),
    COMPAT_CALL(240, compat_50_sys_nanosleep),
    COMPAT_CALL(244, compat_50_sys___sigtimedwait),
    COMPAT_CALL(265, compat_50_sys_mq_timedsend),
    COMPAT_CALL(266, compat_50_sys_mq_timedreceive),
    COMPAT_CALL(276, compat_50_sys_lutimes),
    COMPAT_CALL(301, compat_50_sys_____semctl13),
    COMPAT_CALL(302, compat_50_sys___msgctl13),
    COMPAT_CALL(303, compat_50_sys___shmctl13),
    COMPAT_CALL(320, compat_50_sys__lwp_park),
    COMPAT_CALL(345, compat_50_sys_kevent),
    COMPAT_CALL(373, compat_50_sys_pselect),
    COMPAT_CALL(374, compat_50_sys_pollts),
    COMPAT_CALL(387, compat_50_sys___stat30),
    COMPAT_CALL(388, compat_50_sys___fstat30),
    COMPAT_CALL(389, compat_50_sys___lstat30),
    COMPAT_CALL(393, compat_50_sys___ntp_gettime30),
    COMPAT_CALL(398, compat_50_sys___fhstat40),
    COMPAT_CALL(404, compat_50_sys_aio_suspend),
    COMPAT_CALL(148, compat_50_sys_quotactl),
    COMPAT_CALL(434, compat_60_sys__lwp_park),
    {0, 0, nullptr},
};
static_assert(sizeof compat_syscalls / sizeof compat_syscalls[0] == 62 + 1);

struct sysctllog* compat_clog;
struct boottime50_rec boottime50;
struct uvm_object* emul_sorvik_object;

void compat_sysctl_time(struct sysctllog** log) {
    boottime50.tv_sec = static_cast<int32_t>(boottime.tv_sec);
    boottime50.tv_usec = static_cast<int32_t>(boottime.tv_nsec / 1000);
    (void)sysctl_createv(log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "oboottime",
                         "System boot time", nullptr, 0, &boottime50, sizeof boottime50, 1, 21, SYSCTL_PATH_END);
}

void compat_sysctl_init(void) { compat_sysctl_time(&compat_clog); }

void compat_sysctl_fini(void) { sysctl_teardown(&compat_clog); }

}  // extern "C"

namespace {

int compat_init() {
    if (const int error = syscall_establish(nullptr, compat_syscalls); error != 0) return error;
    rw_enter(&exec_lock, RW_WRITER);
    emul_sorvik.e_sigcode = sigcode;
    emul_sorvik.e_esigcode = esigcode;
    emul_sorvik.e_sigobject = &emul_sorvik_object;
    rw_exit(&exec_lock);
    sendsig_sigcontext_vec = sendsig_sigcontext;
    compat_sysctl_init();
    return 0;
}

bool old_frames_in_use() {
    for (struct proc* p = allproc_head; p != nullptr; p = p->p_list.le_next) {
        if ((p->p_flag & PK_MARKER) != 0) continue;
        if ((p->p_lflag & PL_SIGCOMPAT) != 0) return true;
    }
    return false;
}

int compat_fini() {
    mutex_enter(proc_lock);
    const bool busy = old_frames_in_use();
    mutex_exit(proc_lock);
    if (busy) return EBUSY;
    // The calls go first: while one of them may still run (and 291 still
    // installs old-frame handlers), signals must keep their frame builder.
    if (const int error = syscall_disestablish(nullptr, compat_syscalls); error != 0) return error;
    sendsig_sigcontext_vec = nullptr;
    rw_enter(&exec_lock, RW_WRITER);
    // The processes that mapped the trampoline hold references of their own.
    if (emul_sorvik_object != nullptr) emul_sorvik_object->pgops->pgo_detach(emul_sorvik_object);
    emul_sorvik_object = nullptr;
    emul_sorvik.e_sigcode = nullptr;
    emul_sorvik.e_esigcode = nullptr;
    emul_sorvik.e_sigobject = nullptr;
    rw_exit(&exec_lock);
    compat_sysctl_fini();
    return 0;
}

}  // namespace

extern "C" int compat_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
        return compat_init();
    case MODULE_CMD_FINI:
        return compat_fini();
    default:
        return ENOTTY;
    }
}

extern const modinfo_t modinfo_compat = {MODULE_API_VERSION, MODULE_CLASS_EXEC, compat_modcmd, "compat", nullptr};
