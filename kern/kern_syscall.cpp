// The system-call table's registration, the trace hooks around a call,
// the indirect calls, reboot and the performance-counter calls, and the
// native emulation.

#include "sys/signalvar.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/ptrace.h"
#include "sys/syscallargs.h"
#include "sys/syscallvar.h"
#include "sys/systm.h"
#include "sys/ucontext.h"
#include "sys/xcall.h"
#include "kern/kern_sig_standin.h"
#include "sys/ktrace.h"
#include "sys/kauth.h"
#include "uvm/uvm_extern.h"

#include <machine/cpu.h>

extern "C" {

// Fills and empties slots of the table that maps call numbers to functions, and runs calls that
// name their target by number. A free slot holds sys_nomodule: syscall_establish claims such
// slots, and syscall_disestablish puts it back unless a thread is still inside. That test rests on
// l_sysent, which indirect sets before a call and clears after it. When p_trace_enabled is set,
// indirect also puts the call between trace_enter and trace_exit, and a nonzero result from
// trace_enter means that the call is skipped.
extern int ktrace_on;

// Its e_sysent is the same table that table_of falls back to, so a null emulation and this one
// reach the same slots.
struct emul emul_sorvik = {
    .e_name = "sorvik",
    .e_path = nullptr,
    .e_sysent = sysent,
    .e_syscallnames = syscallnames,
    .e_sendsig = sendsig,
    .e_trapsignal = trapsignal,
    .e_tracesig = nullptr,
    .e_sigcode = nullptr,
    .e_esigcode = nullptr,
    .e_sigobject = nullptr,
    .e_setregs = setregs,
    .e_proc_exec = nullptr,
    .e_proc_fork = nullptr,
    .e_proc_exit = nullptr,
    .e_lwp_fork = nullptr,
    .e_lwp_exit = nullptr,
    .e_syscall_intern = syscall_intern,
    .e_sysctlovly = nullptr,
    .e_fault = nullptr,
    .e_vm_default_addr = uvm_default_mapaddr,
    .e_usertrap = nullptr,
    .e_ucsize = 400,
    .e_startlwp = startlwp,
};

int sys_nosys(struct lwp* l, const void*, register_t*) {
    mutex_enter(proc_lock);
    psignal(l->l_proc, SIGSYS_NUM);
    mutex_exit(proc_lock);
    return ENOSYS;
}

// Its address marks a free slot, so it must stay a function of its own even though it behaves like
// sys_nosys.
int sys_nomodule(struct lwp* l, const void* args, register_t* retval) { return sys_nosys(l, args, retval); }

// Not the same function as sys_nosys: a test tells the two apart.
int sys_notbuilt(struct lwp*, const void*, register_t*) { return ENOSYS; }

}  // extern "C"

namespace {

struct sysent* table_of(const struct emul* em) { return em != nullptr ? em->e_sysent : sysent; }

// Empty on purpose: what counts is that each CPU has run it, not what it does.
void barrier(void*, void*) {}

}  // namespace

extern "C" {

int syscall_establish(const struct emul* em, const struct syscall_package* pkg) {
    struct sysent* sy = table_of(em);
    // The whole package, which ends at a null sp_call, is checked before any slot is written, so
    // EBUSY leaves the table as it was.
    for (const struct syscall_package* e = pkg; e->sp_call != nullptr; ++e)
        if (e->sp_code >= SYS_NSYSENT || sy[e->sp_code].sy_call != sys_nomodule) return EBUSY;
    for (const struct syscall_package* e = pkg; e->sp_call != nullptr; ++e) sy[e->sp_code].sy_call = e->sp_call;
    return 0;
}

// proc_lock is taken only once it exists.
int syscall_disestablish(const struct emul* em, const struct syscall_package* pkg) NO_THREAD_SAFETY_ANALYSIS {
    struct sysent* sy = table_of(em);
    for (const struct syscall_package* e = pkg; e->sp_call != nullptr; ++e) {
        if (e->sp_code >= SYS_NSYSENT) panic("syscall_disestablish: call %u out of range", e->sp_code);
        sy[e->sp_code].sy_call = sys_nomodule;
    }
    // Once every CPU has passed the barrier, no thread can newly enter one
    // of the calls, and each one inside has its l_sysent set.
    xc_wait(xc_broadcast(0, barrier, nullptr, nullptr));
    bool busy = false;
    // (No lock before the process code makes it.)
    if (proc_lock != nullptr) mutex_enter(proc_lock);
    for (const struct syscall_package* e = pkg; e->sp_call != nullptr && !busy; ++e)
        busy = syscall_lwp_inside(&sy[e->sp_code]);
    if (proc_lock != nullptr) mutex_exit(proc_lock);
    if (!busy) return 0;
    // A thread was still inside one of the calls, so the whole package goes back in and the caller
    // may try again later.
    for (const struct syscall_package* e = pkg; e->sp_call != nullptr; ++e) sy[e->sp_code].sy_call = e->sp_call;
    return EBUSY;
}

bool trace_is_enabled(struct proc* p) {
    return (p->p_traceflag & (KTRFAC_SYSCALL | KTRFAC_SYSRET)) != 0 || (p->p_slflag & PSL_SYSCALL) != 0;
}

int trace_enter(int code, const register_t* args, int narg) {
    struct lwp* l = curlwp;
    struct proc* p = l->l_proc;
    if (ktrace_on) ktr_syscall(code, args, narg);
    if ((p->p_slflag & (PSL_TRACED | PSL_SYSCALL)) == (PSL_TRACED | PSL_SYSCALL)) {
        process_stoptrace();
        // Read after process_stoptrace returns, so a flag set during the stop counts. EJUSTRETURN
        // then makes indirect leave without running the call.
        if ((p->p_slflag & PSL_SYSCALLEMU) != 0) return EJUSTRETURN;
    }
    return 0;
}

void trace_exit(int code, const register_t* rval, int error) {
    struct lwp* l = curlwp;
    struct proc* p = l->l_proc;
    if (ktrace_on) ktr_sysret(code, error, rval);
    // The exit stop needs both trace flags set and PSL_SYSCALLEMU clear.
    if ((p->p_slflag & (PSL_TRACED | PSL_SYSCALL | PSL_SYSCALLEMU)) == (PSL_TRACED | PSL_SYSCALL))
        process_stoptrace();
    p->p_slflag &= ~PSL_SYSCALLEMU;
}

}  // extern "C"

namespace {

// The indirect call's common part: code names the entry, args the words
// after the code.
int indirect(struct lwp* l, register_t code, const register_t* args, register_t* retval) {
    struct proc* p = l->l_proc;
    const struct sysent* sy = &p->p_emul->e_sysent[code & SYSCALL_MASK];
    // An indirect entry may not name another one, which keeps this path from calling itself again
    // and again.
    if ((sy->sy_flags & SYCALL_INDIRECT) != 0) return ENOSYS;
    if (!p->p_trace_enabled) {
        // syscall_lwp_inside looks for this pointer, so it must cover the whole call; without it a
        // package could be removed under a running thread.
        l->l_sysent = sy;
        const int error = sy->sy_call(l, args, retval);
        l->l_sysent = nullptr;
        return error;
    }
    int error = trace_enter((int)(code & SYSCALL_MASK), args, sy->sy_narg);
    if (error != 0) return error;
    l->l_sysent = sy;
    error = sy->sy_call(l, args, retval);
    l->l_sysent = nullptr;
    trace_exit((int)(code & SYSCALL_MASK), retval, error);
    return error;
}

}  // namespace

extern "C" {

int sys_syscall(struct lwp* l, const struct sys_syscall_args* uap, register_t* retval) {
    static_assert(sizeof uap->args[0] == sizeof(register_t), "the arguments are register words");
    return indirect(l, SCARG(uap, code), &uap->args[0].pad, retval);
}

int sys___syscall(struct lwp* l, const struct sys___syscall_args* uap, register_t* retval) {
    // Just the low 32 bits of the wider code select the entry.
    return indirect(l, (register_t)(SCARG(uap, code) & 0xffffffff), &uap->args[0].pad, retval);
}

int sys_reboot(struct lwp* l, const struct sys_reboot_args* uap, register_t*) {
    int error = kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_REBOOT, 0, nullptr, nullptr, nullptr);
    if (error != 0) return error;
    char bootstr[REBOOT_STRLEN];
    char* str = nullptr;
    // A string that cannot be copied in does not stop the reboot: str stays null and the reboot
    // goes on without it.
    if ((SCARG(uap, opt) & RB_STRING) != 0 &&
        copyinstr(SCARG(uap, bootstr), bootstr, sizeof bootstr, nullptr) == 0)
        str = bootstr;
    // No return statement follows, so cpu_reboot must not come back.
    cpu_reboot(SCARG(uap, opt), str);
}

// This processor has no performance counters.
int sys_pmc_get_info(struct lwp*, const struct sys_pmc_get_info_args*, register_t*) { return ENXIO; }

int sys_pmc_control(struct lwp*, const struct sys_pmc_control_args*, register_t*) { return ENXIO; }

}  // extern "C"
