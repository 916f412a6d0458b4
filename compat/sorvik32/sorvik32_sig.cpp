// Signal actions, alternate stacks, signal waits and user contexts of
// sorvik32 programs.  Actions, sets and stacks have the native layout;
// the information record and the user context have their own, and a
// context is always handled in a whole native buffer so that the machine
// layer, which fills a 360-byte machine context, never writes past the
// 392 bytes the program passed.

#include "compat/sorvik32/sorvik32_sig.h"

#include "compat/common/kern_sig_compat.h"
#include "compat/sorvik32/sorvik32.h"
#include "compat/sorvik32/sorvik32_conv.h"
#include "compat/sorvik32/sorvik32_syscallargs.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/syscallargs_sig.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"

// Turns the signal and context calls of 32-bit programs into calls of the native signal routines.
// A handler widens the 32-bit user addresses in its argument slots, copies input into zeroed
// kernel locals, runs the native routine and copies results out only after that succeeds. The
// signal wait instead hands its copy hooks to the native code, which moves the records through
// them. The context calls take p_lock around a pair of helpers that drop and retake it for the
// machine layer. Nothing is kept here between calls; lasting state belongs to the thread and its
// process.
static_assert(sizeof(struct sigaction) == 24 && sizeof(sigset_t) == 16);
// The alternate-stack call copies sizeof(stack_t) bytes straight to and from the program's 12-byte
// record, so a larger native type would overrun it.
static_assert(sizeof(stack_t) == sizeof(struct sorvik32_sigaltstack));

namespace {

// Narrows a hook's pointer back to the 32-bit form the timespec helpers take. The time-out pointer
// was widened from a 32-bit slot, so no address bits are lost.
inline sorvik32_uptr_t uaddr_of(const void* p) { return (sorvik32_uptr_t)(uintptr_t)p; }

// Either address may be zero: no new action makes this a pure query, and no old one skips the
// copy-out. The new action is already in force when the old one is copied out, so an error from
// that last copy does not undo it.
[[nodiscard]] int sigaction_common(struct lwp* l, int signum, sorvik32_uptr_t unsa, sorvik32_uptr_t uosa,
                                   const void* tramp, int vers) {
    struct sigaction nsa, osa;
    memset(&nsa, 0, sizeof nsa);
    memset(&osa, 0, sizeof osa);
    if (unsa != 0) {
        const int error = copyin(sorvik32_ptr<const void*>(unsa), &nsa, sizeof nsa);
        if (error != 0) return error;
    }
    const int error = sigaction1(l, signum, unsa != 0 ? &nsa : nullptr, uosa != 0 ? &osa : nullptr, tramp, vers);
    if (error != 0) return error;
    if (uosa != 0) return copyout(&osa, sorvik32_ptr<void*>(uosa), sizeof osa);
    return 0;
}

}  // namespace

extern "C" {

// Clearing all 128 bytes first lets each case store only the words its signal uses; the rest,
// padding included, reach the program as zero. Addresses and times are cut to their low 32 bits.
void sorvik32_si_to_si32(struct sorvik32_siginfo* dst, const struct _ksiginfo* si) {
    memset(dst, 0, sizeof *dst);
    dst->si_signo = si->_signo;
    dst->si_code = si->_code;
    dst->si_errno = si->_errno;
    uint32_t* const w = dst->si_reason;
    switch (si->_signo) {
        case 4:   // illegal instruction
        case 5:   // trap
        case 8:   // arithmetic
        case 10:  // bus
        case 11:  // segmentation
            w[0] = (uint32_t)(uintptr_t)si->_reason._fault._addr;
            w[1] = (uint32_t)si->_reason._fault._trap;
            break;
        case 16:  // urgent data
        case 23:  // I/O
            w[0] = (uint32_t)si->_reason._poll._band;
            w[1] = (uint32_t)si->_reason._poll._fd;
            break;
        case 14:  // the three alarms
        case 26:
        case 27:
            w[0] = (uint32_t)si->_reason._rt._pid;
            w[1] = si->_reason._rt._uid;
            w[2] = (uint32_t)si->_reason._rt._value.sival_int;
            break;
        case 20:  // child status
            w[0] = (uint32_t)si->_reason._child._pid;
            w[1] = si->_reason._child._uid;
            w[2] = (uint32_t)si->_reason._child._status;
            w[3] = (uint32_t)si->_reason._child._utime;
            w[4] = (uint32_t)si->_reason._child._stime;
            break;
        // Only the value is passed on, in the same word as for the alarms: w[2], at offset 12 + 2
        // * 4 = 20. The process and user words stay zero.
        case 0:
            w[2] = (uint32_t)si->_reason._rt._value.sival_int;
            break;
        default:
            break;
    }
}

void getucontext32(struct lwp* l, ucontext_t* uc) {
    struct proc* const p = l->l_proc;
    uc->uc_flags = 0;
    uc->uc_link = (uint32_t)(uintptr_t)l->l_ctxlink;
    uc->uc_sigmask = *l_sigmask_of(l);
    uc->uc_flags = _UC_SIGMASK;
    if ((l->l_sigstk.ss_flags & SS_ONSTACK) != 0) {
        uc->uc_stack.ss_sp = (uint32_t)(uintptr_t)l->l_sigstk.ss_sp;
        uc->uc_stack.ss_size = (uint32_t)l->l_sigstk.ss_size;
        uc->uc_stack.ss_flags = l->l_sigstk.ss_flags;
    } else {
        uc->uc_stack.ss_sp = SORVIK32_USRSTACK;
        // The size is counted in 4096-byte pages and multiplied in 32 bits: 512 pages give 2097152
        // bytes.
        uc->uc_stack.ss_size = p->p_vmspace != nullptr ? (uint32_t)p->p_vmspace->vm_ssize * 4096u : 0;
        uc->uc_stack.ss_flags = 0;
    }
    // Starts with the two parts filled above and goes to the machine layer by address. The _UC_CPU
    // bit that sorvik32_setcontext insists on can only be added there.
    uint32_t flags = _UC_SIGMASK | _UC_STACK;
    // State guarded by p_lock can change while it is dropped. It is retaken because the caller
    // still expects to hold it and releases it itself.
    mutex_exit(l->l_proc->p_lock);
    cpu_getmcontext32(l, &uc->uc_mcontext, &flags);
    mutex_enter(l->l_proc->p_lock);
    uc->uc_flags = flags;
}

// Applies the mask, then the registers, then the link and stack state. If the registers are
// refused, the link and stack state are untouched but a new mask stays set. The lock is held again
// on every return.
int setucontext32(struct lwp* l, const ucontext_t* uc) {
    if ((uc->uc_flags & _UC_SIGMASK) != 0) {
        const int error = sigprocmask1(l, SIG_SETMASK, &uc->uc_sigmask, nullptr);
        if (error != 0) return error;
    }
    mutex_exit(l->l_proc->p_lock);
    const int error = cpu_setmcontext32(l, &uc->uc_mcontext, uc->uc_flags);
    mutex_enter(l->l_proc->p_lock);
    if (error != 0) return error;
    // Stored whatever uc_flags says, so a zero link clears the thread's previous one.
    l->l_ctxlink = reinterpret_cast<void*>((uintptr_t)uc->uc_link);
    if ((uc->uc_flags & _UC_STACK) != 0) {
        // Only the on-stack bit is taken from the context. Its stack address and size are ignored,
        // so loading a context never moves the registered alternate stack.
        if ((uc->uc_stack.ss_flags & SS_ONSTACK) != 0)
            l->l_sigstk.ss_flags |= SS_ONSTACK;
        else
            l->l_sigstk.ss_flags &= ~SS_ONSTACK;
    }
    return 0;
}

int sorvik32_sigtimedwait_fetch_timeout(const void* uaddr, void* kaddr, size_t) {
    return sorvik32_copyin_timespec(uaddr_of(uaddr), static_cast<struct timespec*>(kaddr));
}

int sorvik32_sigtimedwait_put_timeout(const void* kaddr, void* uaddr, size_t) {
    return sorvik32_copyout_timespec(static_cast<const struct timespec*>(kaddr), uaddr_of(uaddr));
}

// The length argument is ignored, since what goes out is always the converted 128-byte record and
// not the native one.
int sorvik32_sigtimedwait_put_info(const void* kaddr, void* uaddr, size_t) {
    struct sorvik32_siginfo si32;
    sorvik32_si_to_si32(&si32, static_cast<const struct _ksiginfo*>(kaddr));
    return copyout(&si32, uaddr, sizeof si32);
}

// The 12-byte action has a 32-bit mask, so it is converted field by field instead of going through
// sigaction_common. Any failed copy is reported as EFAULT.
int sorvik32_sigaction(struct lwp* l, const struct sorvik32_sigaction_args* uap, register_t*) {
    struct sigaction nsa, osa;
    memset(&nsa, 0, sizeof nsa);
    memset(&osa, 0, sizeof osa);
    const sorvik32_uptr_t unsa = SCARG32(uap, nsa), uosa = SCARG32(uap, osa);
    if (unsa != 0) {
        struct sorvik32_sigaction13 sa13;
        if (copyin(sorvik32_ptr<const void*>(unsa), &sa13, sizeof sa13) != 0) return EFAULT;
        nsa.sa_handler = sa13.sa_handler;
        const sigset13_t mask13 = sa13.sa_mask;
        native_sigset13_to_sigset(&mask13, &nsa.sa_mask);
        nsa.sa_flags = sa13.sa_flags;
    }
    const int error =
        sigaction1(l, SCARG32(uap, signum), unsa != 0 ? &nsa : nullptr, uosa != 0 ? &osa : nullptr, nullptr, 0);
    if (error != 0) return error;
    if (uosa != 0) {
        struct sorvik32_sigaction13 sa13;
        memset(&sa13, 0, sizeof sa13);
        sa13.sa_handler = osa.sa_handler;
        sigset13_t mask13;
        // Narrows the 16-byte set to 32 bits; blocked signals beyond the first 32 do not show in
        // the old action.
        native_sigset_to_sigset13(&osa.sa_mask, &mask13);
        sa13.sa_mask = mask13;
        sa13.sa_flags = osa.sa_flags;
        if (copyout(&sa13, sorvik32_ptr<void*>(uosa), sizeof sa13) != 0) return EFAULT;
    }
    return 0;
}

int sorvik32___sigaction14(struct lwp* l, const struct sorvik32___sigaction14_args* uap, register_t*) {
    return sigaction_common(l, SCARG32(uap, signum), SCARG32(uap, nsa), SCARG32(uap, osa), nullptr, 0);
}

// Differs from the plain call only in passing on the program's trampoline address and version,
// where that one gives null and 0.
int sorvik32___sigaction_sigtramp(struct lwp* l, const struct sorvik32___sigaction_sigtramp_args* uap,
                                  register_t*) {
    return sigaction_common(l, SCARG32(uap, signum), SCARG32(uap, nsa), SCARG32(uap, osa),
                            sorvik32_ptr<const void*>(SCARG32(uap, tramp)), SCARG32(uap, vers));
}

int sorvik32___sigaltstack14(struct lwp* l, const struct sorvik32___sigaltstack14_args* uap, register_t*) {
    stack_t nss, oss;
    memset(&nss, 0, sizeof nss);
    memset(&oss, 0, sizeof oss);
    const sorvik32_uptr_t unss = SCARG32(uap, nss), uoss = SCARG32(uap, oss);
    if (unss != 0) {
        const int error = copyin(sorvik32_ptr<const void*>(unss), &nss, sizeof nss);
        if (error != 0) return error;
    }
    const int error = sigaltstack1(l, unss != 0 ? &nss : nullptr, uoss != 0 ? &oss : nullptr);
    if (error != 0) return error;
    if (uoss != 0) return copyout(&oss, sorvik32_ptr<void*>(uoss), sizeof oss);
    return 0;
}

int sorvik32_____sigtimedwait50(struct lwp* l, const struct sorvik32_____sigtimedwait50_args* uap,
                                register_t* retval) {
    struct sys_____sigtimedwait50_args nuap;
    memset(&nuap, 0, sizeof nuap);
    // The native pointer types are nominal here: info and timeout address 32-bit records, so they
    // must be reached only through the hooks below. The set has the same 16 bytes in both forms
    // and needs just copyin.
    SCARG(&nuap, set) = sorvik32_ptr<const void*>(SCARG32(uap, set));
    SCARG(&nuap, info) = sorvik32_ptr<struct _ksiginfo*>(SCARG32(uap, info));
    SCARG(&nuap, timeout) = sorvik32_ptr<struct timespec*>(SCARG32(uap, timeout));
    return sigtimedwait1(l, &nuap, retval, copyin, sorvik32_sigtimedwait_put_info,
                         sorvik32_sigtimedwait_fetch_timeout, sorvik32_sigtimedwait_put_timeout);
}

int sorvik32_getcontext(struct lwp* l, const struct sorvik32_getcontext_args* uap, register_t*) {
    ucontext_t uc;
    memset(&uc, 0, sizeof uc);
    mutex_enter(l->l_proc->p_lock);
    getucontext32(l, &uc);
    mutex_exit(l->l_proc->p_lock);
    // Sends 392 of the native context's 400 bytes, leaving off the last 8 of the machine context.
    // It runs after the unlock because a user copy can fault.
    return copyout(&uc, sorvik32_ptr<void*>(SCARG32(uap, ucp)), SORVIK32_UCONTEXT_SIZE);
}

int sorvik32_setcontext(struct lwp* l, const struct sorvik32_setcontext_args* uap, register_t*) {
    ucontext_t uc;
    memset(&uc, 0, sizeof uc);
    // The last 8 bytes of the native context are not read from the program and keep the zeros set
    // above, so the machine layer never sees stale stack contents.
    int error = copyin(sorvik32_ptr<const void*>(SCARG32(uap, ucp)), &uc, SORVIK32_UCONTEXT_SIZE);
    if (error != 0) return error;
    // Checked before anything is changed. Success returns EJUSTRETURN, which leaves the registers
    // as loaded, so a context without registers cannot be accepted.
    if ((uc.uc_flags & _UC_CPU) == 0) return EINVAL;
    mutex_enter(l->l_proc->p_lock);
    error = setucontext32(l, &uc);
    mutex_exit(l->l_proc->p_lock);
    if (error != 0) return error;
    // The registers just loaded are the return.
    return EJUSTRETURN;
}

}  // extern "C"
