// The machine side of signals: the user frames a handler runs on, the
// machine context between the trap frame and a user context, the old
// sigreturns and the start of a thread made from a user context.
//
// Locks: the frame builders are entered with p_lock held and drop it only
// around reading the registers and the copy-out; the alternate-stack mark
// (l_sigstk.ss_flags) changes under p_lock.

#include <machine/armreg.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/mcontext.h>

#include "arch/arm/syscall.h"
#include "compat/common/kern_sig_compat.h"
#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/ras.h"
#include "sys/siginfo.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/ucontext.h"

namespace {

// The native frame, as the handler finds it at its sp.
struct sigframe_siginfo {
    siginfo_t sf_si;
    ucontext_t sf_uc;
};
static_assert(sizeof(siginfo_t) == SIGFRAME_SIGINFO_SIZE);
static_assert(sizeof(struct sigframe_siginfo) == SIGFRAME_SIZE);
static_assert(offsetof(struct sigframe_siginfo, sf_uc) == SIGFRAME_SIGINFO_SIZE);

constexpr uint32_t kStackAlign = 8;

inline uint32_t uaddr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
inline void* uptr(uint32_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

inline bool cpsr_is_user(uint32_t cpsr) { return (cpsr & MCONTEXT_CPSR_CHECK_MASK) == MCONTEXT_CPSR_USER; }

inline void set_onstack(struct lwp* l, bool on) {
    if (on)
        l->l_sigstk.ss_flags |= SS_ONSTACK;
    else
        l->l_sigstk.ss_flags &= ~SS_ONSTACK;
}

// Loads the frame from an old context (the first len bytes of sc are
// valid; the registers come before sc_mask in both forms).  EINVAL when
// its cpsr is not a user one, nothing changed then.
int load_sigcontext(struct lwp* l, const struct sigcontext* sc) {
    if (!cpsr_is_user(sc->sc_spsr)) return EINVAL;
    struct trapframe* tf = l->l_md.md_tf;
    const uint32_t* r = &sc->sc_r0;
    for (unsigned i = 0; i < 13; i++) *tf_reg(tf, i) = static_cast<register_t>(r[i]);
    tf->tf_usr_sp = static_cast<register_t>(sc->sc_usr_sp);
    tf->tf_usr_lr = static_cast<register_t>(sc->sc_usr_lr);
    tf->tf_svc_lr = static_cast<register_t>(sc->sc_svc_lr);
    tf->tf_pc = static_cast<register_t>(sc->sc_pc);
    tf->tf_spsr = static_cast<register_t>(sc->sc_spsr);
    return 0;
}

// The stack state and mask an old sigreturn restores, under p_lock.
int restore_sigstate(struct lwp* l, const struct sigcontext* sc, const sigset_t* mask) {
    struct proc* p = l->l_proc;
    mutex_enter(p->p_lock);
    set_onstack(l, (sc->sc_onstack & 1) != 0);
    const int error = sigprocmask1(l, SIG_SETMASK, mask, nullptr);
    mutex_exit(p->p_lock);
    return error;
}

}  // namespace

extern "C" {

uint32_t getframe(struct lwp* l, int sig, bool* onstack) {
    const struct sigacts* ps = l->l_proc->p_sigacts;
    // Neither in use nor disabled, and asked for by the action.
    if ((l->l_sigstk.ss_flags & (SS_ONSTACK | SS_DISABLE)) == 0 &&
        (ps->sa_sigdesc[sig].sd_sigact.sa_flags & SA_ONSTACK) != 0) {
        *onstack = true;
        return uaddr(l->l_sigstk.ss_sp) + static_cast<uint32_t>(l->l_sigstk.ss_size);
    }
    *onstack = false;
    return static_cast<uint32_t>(l->l_md.md_tf->tf_usr_sp);
}

// Entered with p_lock held, which callers name through their own pointer to the process.
void sendsig_siginfo(const struct ksiginfo* ksi, const sigset_t* mask) NO_THREAD_SAFETY_ANALYSIS {
    struct lwp* l = curlwp;
    struct proc* p = l->l_proc;
    struct trapframe* tf = l->l_md.md_tf;
    const int sig = ksi->ksi_signo;
    // Read before sendsig_reset: a reset-on-delivery action loses both.
    const struct sigact_sigdesc* sd = &p->p_sigacts->sa_sigdesc[sig];
    const uint32_t handler = sd->sd_sigact.sa_handler;
    const uint32_t tramp = sd->sd_tramp;

    bool onstack;
    const uint32_t fp = (getframe(l, sig, &onstack) - sizeof(struct sigframe_siginfo)) & ~(kStackAlign - 1);

    struct sigframe_siginfo frame;
    memset(&frame, 0, sizeof(frame));
    frame.sf_si._info = ksi->ksi_info;
    ucontext_t* uc = &frame.sf_uc;
    // The interrupted code's stack state, which the return restores.
    uc->uc_flags = _UC_SIGMASK | ((l->l_sigstk.ss_flags & SS_ONSTACK) ? _UC_SETSTACK : _UC_CLRSTACK);
    uc->uc_link = uaddr(l->l_ctxlink);
    uc->uc_sigmask = *mask;
    sendsig_reset(l, sig);

    mutex_exit(p->p_lock);
    cpu_getmcontext(l, &uc->uc_mcontext, &uc->uc_flags);
    const int error = copyout(&frame, uptr(fp), sizeof(frame));
    mutex_enter(p->p_lock);

    if (error != 0) sigexit(l, SIGILL);

    tf->tf_r0 = sig;
    tf->tf_r1 = static_cast<register_t>(fp + offsetof(struct sigframe_siginfo, sf_si));
    tf->tf_r2 = static_cast<register_t>(fp + offsetof(struct sigframe_siginfo, sf_uc));
    // The runtime's trampoline finds the context in r5, which the handler
    // preserves.
    tf->tf_r5 = tf->tf_r2;
    tf->tf_usr_sp = static_cast<register_t>(fp);
    tf->tf_pc = static_cast<register_t>(handler);
    tf->tf_usr_lr = static_cast<register_t>(tramp);
    if (onstack) set_onstack(l, true);
}

// Entered with p_lock held, which callers name through their own pointer to the process.
void sendsig_sigcontext(const struct ksiginfo* ksi, const sigset_t* mask) NO_THREAD_SAFETY_ANALYSIS {
    struct lwp* l = curlwp;
    struct proc* p = l->l_proc;
    struct trapframe* tf = l->l_md.md_tf;
    const int sig = ksi->ksi_signo;
    const struct sigact_sigdesc* sd = &p->p_sigacts->sa_sigdesc[sig];
    const uint32_t handler = sd->sd_sigact.sa_handler;

    uint32_t ret;
    switch (sd->sd_vers) {
        case 0:
            ret = proc_sigctx(p)->ps_sigcode;
            break;
        case 1:
            ret = sd->sd_tramp;
            break;
        default:
            sigexit(l, SIGILL);
    }

    bool onstack;
    const uint32_t fp = (getframe(l, sig, &onstack) - sizeof(struct sigcontext)) & ~(kStackAlign - 1);

    struct sigcontext sc;
    memset(&sc, 0, sizeof(sc));
    sc.sc_onstack = (l->l_sigstk.ss_flags & SS_ONSTACK) ? 1 : 0;
    native_sigset_to_sigset13(mask, &sc.__sc_mask13);
    sc.sc_spsr = static_cast<uint32_t>(tf->tf_spsr);
    uint32_t* r = &sc.sc_r0;
    for (unsigned i = 0; i < 13; i++) r[i] = static_cast<uint32_t>(*tf_reg(tf, i));
    sc.sc_usr_sp = static_cast<uint32_t>(tf->tf_usr_sp);
    sc.sc_usr_lr = static_cast<uint32_t>(tf->tf_usr_lr);
    sc.sc_svc_lr = static_cast<uint32_t>(tf->tf_svc_lr);
    sc.sc_pc = static_cast<uint32_t>(tf->tf_pc);
    memcpy(sc.sc_mask, mask->__bits, sizeof(sc.sc_mask));
    sendsig_reset(l, sig);

    mutex_exit(p->p_lock);
    const int error = copyout(&sc, uptr(fp), sizeof(sc));
    mutex_enter(p->p_lock);

    if (error != 0) sigexit(l, SIGILL);

    tf->tf_r0 = sig;
    tf->tf_r1 = (ksi->ksi_flags & KSI_TRAP) ? ksi->ksi_trap : 0;
    tf->tf_r2 = static_cast<register_t>(fp);
    tf->tf_usr_sp = static_cast<register_t>(fp);
    tf->tf_pc = static_cast<register_t>(handler);
    tf->tf_usr_lr = static_cast<register_t>(ret);
    // The copied trampoline must be what the processor fetches.
    if (sd->sd_vers == 0) cpu_icache_sync_all();
    if (onstack) set_onstack(l, true);
}

int compat_13_sys_sigreturn(struct lwp* l, const struct compat_13_sys_sigreturn_args* uap, register_t*) {
    struct sigcontext sc;
    memset(&sc, 0, sizeof(sc));
    if (copyin(SCARG(uap, sigcntxp), &sc, SIGCONTEXT13_SIZE) != 0) return EFAULT;
    const int error = load_sigcontext(l, &sc);
    if (error != 0) return error;
    sigset_t mask;
    native_sigset13_to_sigset(&sc.__sc_mask13, &mask);
    (void)restore_sigstate(l, &sc, &mask);
    return EJUSTRETURN;
}

int compat_16_sys___sigreturn14(struct lwp* l, const struct compat_16_sys___sigreturn14_args* uap, register_t*) {
    struct sigcontext sc;
    if (copyin(SCARG(uap, sigcntxp), &sc, sizeof(sc)) != 0) return EFAULT;
    const int error = load_sigcontext(l, &sc);
    if (error != 0) return error;
    sigset_t mask;
    memcpy(mask.__bits, sc.sc_mask, sizeof(mask.__bits));
    (void)restore_sigstate(l, &sc, &mask);
    return EJUSTRETURN;
}

void cpu_getmcontext(struct lwp* l, mcontext_t* mcp, uint32_t* flags) {
    struct trapframe* tf = l->l_md.md_tf;
    uint32_t* gr = mcp->__gregs;
    for (unsigned i = 0; i < 13; i++) gr[_REG_R0 + i] = static_cast<uint32_t>(*tf_reg(tf, i));
    gr[_REG_SP] = static_cast<uint32_t>(tf->tf_usr_sp);
    gr[_REG_LR] = static_cast<uint32_t>(tf->tf_usr_lr);
    gr[_REG_PC] = static_cast<uint32_t>(tf->tf_pc);
    gr[_REG_CPSR] = static_cast<uint32_t>(tf->tf_spsr);
    // Resuming inside a restartable sequence must restart it.
    void* ras = ras_lookup(l->l_proc, uptr(gr[_REG_PC]));
    if (ras != reinterpret_cast<void*>(-1)) gr[_REG_PC] = uaddr(ras);
    *flags |= _UC_CPU;
    mcp->_mc_tlsbase = uaddr(l->l_private);
    *flags |= _UC_TLSBASE;
}

int cpu_mcontext_validate(struct lwp*, const mcontext_t* mcp) {
    return cpsr_is_user(mcp->__gregs[_REG_CPSR]) ? 0 : EINVAL;
}

int cpu_setmcontext(struct lwp* l, const mcontext_t* mcp, uint32_t flags) {
    if (flags & _UC_CPU) {
        if (cpu_mcontext_validate(l, mcp) != 0) return EINVAL;
        struct trapframe* tf = l->l_md.md_tf;
        const uint32_t* gr = mcp->__gregs;
        for (unsigned i = 0; i < 13; i++) *tf_reg(tf, i) = static_cast<register_t>(gr[_REG_R0 + i]);
        tf->tf_usr_sp = static_cast<register_t>(gr[_REG_SP]);
        tf->tf_usr_lr = static_cast<register_t>(gr[_REG_LR]);
        tf->tf_pc = static_cast<register_t>(gr[_REG_PC]);
        tf->tf_spsr = static_cast<register_t>(gr[_REG_CPSR]);
    }
    if (flags & _UC_TLSBASE) (void)lwp_setprivate(l, uptr(mcp->_mc_tlsbase));
    if (flags & (_UC_SETSTACK | _UC_CLRSTACK)) {
        struct proc* p = l->l_proc;
        mutex_enter(p->p_lock);
        if (flags & _UC_SETSTACK) set_onstack(l, true);
        if (flags & _UC_CLRSTACK) set_onstack(l, false);
        mutex_exit(p->p_lock);
    }
    return 0;
}

void startlwp(void* arg) {
    ucontext_t* uc = static_cast<ucontext_t*>(arg);
    struct lwp* l = curlwp;
    const int error = cpu_setmcontext(l, &uc->uc_mcontext, uc->uc_flags);
    KASSERT(error == 0);
    (void)error;
    kmem_free(uc, sizeof(*uc));
    userret(l);
}
}
