// The signal calls of earlier releases over the native bodies
// (kern/sys_sig.cpp): each converts the old records, calls the body on
// kernel copies and converts back.  Actions installed here have no
// trampoline and version 0, so they are delivered in the old
// signal-context frame by the builder the compatibility rows install.

#include "compat/common/kern_sig_compat.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/ucontext.h"

namespace {

// Old actions have the signal-context frame and the process's sigcode.
constexpr int kOldVersion = __SIGTRAMP_SIGCODE_VERSION;

}  // namespace

extern "C" {

// Emptying the set first matters because the assignment fills word 0 alone; without it words 1 to
// 3 would keep whatever the caller's storage held. An old value of 0x00000002 becomes a native set
// holding just signal 2.
void native_sigset13_to_sigset(const sigset13_t* oss, sigset_t* ss) {
    sigemptyset_k(ss);
    ss->__bits[0] = *oss;
}

void native_sigset_to_sigset13(const sigset_t* ss, sigset13_t* oss) { *oss = ss->__bits[0]; }

// Clearing the whole record first leaves no byte undefined in it. The mask goes through the set
// converter, so the resulting action blocks no signal above 32.
void native_sigaction13_to_sigaction(const struct sigaction13* osa, struct sigaction* sa) {
    memset(sa, 0, sizeof *sa);
    sa->sa_handler = osa->osa_handler;
    native_sigset13_to_sigset(&osa->osa_mask, &sa->sa_mask);
    sa->sa_flags = osa->osa_flags;
}

void native_sigaction_to_sigaction13(const struct sigaction* sa, struct sigaction13* osa) {
    memset(osa, 0, sizeof *osa);
    osa->osa_handler = sa->sa_handler;
    native_sigset_to_sigset13(&sa->sa_mask, &osa->osa_mask);
    osa->osa_flags = sa->sa_flags;
}

// A null new action makes this a query, and a null old action skips the copy back. The one record
// osa13 serves both directions, which works because the new action has been converted into nsa
// before osa13 is filled again.
int compat_13_sys_sigaction(struct lwp* l, const struct compat_13_sys_sigaction_args* uap, register_t*) {
    struct sigaction13 osa13;
    struct sigaction nsa, osa;
    int error;
    if (SCARG(uap, nsa) != nullptr) {
        error = copyin(SCARG(uap, nsa), &osa13, sizeof osa13);
        if (error != 0) return error;
        native_sigaction13_to_sigaction(&osa13, &nsa);
    }
    error = sigaction1(l, SCARG(uap, signum), SCARG(uap, nsa) != nullptr ? &nsa : nullptr,
                       SCARG(uap, osa) != nullptr ? &osa : nullptr, nullptr, kOldVersion);
    if (error != 0) return error;
    if (SCARG(uap, osa) == nullptr) return 0;
    native_sigaction_to_sigaction13(&osa, &osa13);
    return copyout(&osa13, SCARG(uap, osa), sizeof osa13);
}

// The user records already have the native layout, so they are copied straight through. What sets
// this call apart is the null trampoline and the version passed to sigaction1.
int compat_16_sys___sigaction14(struct lwp* l, const struct compat_16_sys___sigaction14_args* uap, register_t*) {
    struct sigaction nsa, osa;
    int error;
    if (SCARG(uap, nsa) != nullptr) {
        error = copyin(SCARG(uap, nsa), &nsa, sizeof nsa);
        if (error != 0) return error;
    }
    // Zeroed ahead of the call so that the full-size copyout cannot carry leftover stack bytes.
    memset(&osa, 0, sizeof osa);
    error = sigaction1(l, SCARG(uap, signum), SCARG(uap, nsa) != nullptr ? &nsa : nullptr,
                       SCARG(uap, osa) != nullptr ? &osa : nullptr, nullptr, kOldVersion);
    if (error != 0) return error;
    if (SCARG(uap, osa) == nullptr) return 0;
    return copyout(&osa, SCARG(uap, osa), sizeof osa);
}

// The mask arrives by value and the previous one leaves in the return register, so no user memory
// is touched and no copy can fault.
int compat_13_sys_sigprocmask(struct lwp* l, const struct compat_13_sys_sigprocmask_args* uap,
                              register_t* retval) {
    struct proc* const p = l->l_proc;
    const sigset13_t mask13 = SCARG(uap, mask);
    sigset_t nss, oss;
    native_sigset13_to_sigset(&mask13, &nss);
    // The process lock is held across the change of mask. The error is tested after the release,
    // so both outcomes leave the lock free.
    mutex_enter(p->p_lock);
    const int error = sigprocmask1(l, SCARG(uap, how), &nss, &oss);
    mutex_exit(p->p_lock);
    if (error != 0) return error;
    sigset13_t old13;
    native_sigset_to_sigset13(&oss, &old13);
    retval[0] = static_cast<register_t>(old13);
    return 0;
}

int compat_13_sys_sigpending(struct lwp* l, const void*, register_t* retval) {
    sigset_t ss;
    sigpending1(l, &ss);
    sigset13_t ss13;
    native_sigset_to_sigset13(&ss, &ss13);
    retval[0] = static_cast<register_t>(ss13);
    return 0;
}

// The mask is widened into a local set, which stays valid for the whole sleep because this frame
// is still live.
int compat_13_sys_sigsuspend(struct lwp* l, const struct compat_13_sys_sigsuspend_args* uap, register_t*) {
    const sigset13_t mask13 = SCARG(uap, mask);
    sigset_t ss;
    native_sigset13_to_sigset(&mask13, &ss);
    return sigsuspend1(l, &ss);
}

int compat_13_sys_sigaltstack(struct lwp* l, const struct compat_13_sys_sigaltstack_args* uap, register_t*) {
    struct sigaltstack13 ss13;
    stack_t nss, oss;
    int error;
    if (SCARG(uap, nss) != nullptr) {
        error = copyin(SCARG(uap, nss), &ss13, sizeof ss13);
        if (error != 0) return error;
        memset(&nss, 0, sizeof nss);
        nss.ss_sp = ss13.ss_sp;
        nss.ss_size = ss13.ss_size;
        nss.ss_flags = ss13.ss_flags;
    }
    // Filled with zeros before the body runs, so the fields narrowed below are defined.
    memset(&oss, 0, sizeof oss);
    error = sigaltstack1(l, SCARG(uap, nss) != nullptr ? &nss : nullptr, SCARG(uap, oss) != nullptr ? &oss : nullptr);
    if (error != 0) return error;
    if (SCARG(uap, oss) == nullptr) return 0;
    // ss13 still holds the caller's new stack here when one was given; it is cleared and reused
    // for the previous one.
    memset(&ss13, 0, sizeof ss13);
    ss13.ss_sp = oss.ss_sp;
    ss13.ss_size = oss.ss_size;
    ss13.ss_flags = oss.ss_flags;
    return copyout(&ss13, SCARG(uap, oss), sizeof ss13);
}

}  // extern "C"
