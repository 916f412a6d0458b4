// The signal system calls.  Each handler only copies: the bodies work on
// kernel copies, so that another ABI's layer can reuse them with its own
// copy routines (sigtimedwait1 takes them as arguments).
//
// Locks: proc_lock, then p_lock, then the LWP lock; sa_mutex (spin) only
// around a change of an action's descriptor.

#include "sys/syscallargs_sig.h"

#include <stddef.h>
#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/hook.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucontext.h"

// Sending, catching, blocking and waiting for signals, plus the user context calls. An entry point
// fetches the user records, hands kernel copies to a body that takes p_lock where it needs it
// (sigprocmask1 expects it already held), and copies results out after the lock is dropped. The
// bodies meet in the pending sets, the LWP's mask and the process's action table. Whenever a
// change may let a pending signal through, sigispending is asked and LW_PENDSIG raised on the
// calling LWP. sigsuspendsetup and sigsuspendteardown form a pair around a sleep under a temporary
// mask.
static_assert(sizeof(sigset_t) == 16 && sizeof(struct sigaction) == 24 && sizeof(stack_t) == 12,
              "the user records of the signal calls");

namespace {

// The old frame format (trampoline versions 0 and 1) has been seen to be
// usable: a 32-bit-ABI process, or the compatibility module's builder.
bool sigcontext_frames_valid;

// Marks the LWP as having a signal to take. l_flag is changed under the LWP lock, which comes last
// in the lock order, so callers may hold p_lock.
void set_pendsig(struct lwp* l) {
    lwp_lock(l);
    l->l_flag |= LW_PENDSIG;
    lwp_unlock(l);
}

// Indexes the table directly with no range check: the caller must have established 0 < signo <
// NSIG, as sigaction1 does first.
struct sigact_sigdesc* sigdesc(struct proc* p, int signo) { return &p->p_sigacts->sa_sigdesc[signo]; }

// Versions 0 and 1 need the old frame builder, which the compatibility
// module installs.  A native process asks for the module once, should it
// have been finalised since the boot started it.
bool sigcontext_usable(struct lwp* l) {
    // A PK_32 process is accepted at once, with neither a module load nor a look at the vector,
    // and its success is remembered for the whole kernel.
    struct proc* p = l->l_proc;
    if ((p->p_flag & PK_32) != 0) {
        sigcontext_frames_valid = true;
        return true;
    }
    // PL_SIGCOMPAT is set whether or not the load worked, so a process tries the autoload at most
    // once and later calls go straight to the final test.
    if ((p->p_lflag & PL_SIGCOMPAT) == 0) {
        // The configuration lock covers both looks at the vector and the load between them. It is
        // taken before proc_lock, which is held just for the flag update.
        kernconfig_lock();
        if (sendsig_sigcontext_vec == nullptr) (void)module_autoload("compat", MODULE_CLASS_ANY);
        if (sendsig_sigcontext_vec != nullptr) sigcontext_frames_valid = true;
        mutex_enter(proc_lock);
        p->p_lflag |= PL_SIGCOMPAT;
        mutex_exit(proc_lock);
        kernconfig_unlock();
    }
    // The remembered validity stands for a builder only while one is
    // installed: a native frame of version 0 or 1 without it would end the
    // process at its first delivery.
    return sigcontext_frames_valid && sendsig_sigcontext_vec != nullptr;
}

// Pairs the trampoline pointer with its version: 0 demands a null pointer, 1, 2 and 3 a non-null
// one, and other versions fail. For 0 and 1 the pointer is tested first, so a mismatched pair
// returns EINVAL without setting off a module load.
int check_tramp(struct lwp* l, const void* tramp, int vers) {
    switch (vers) {
    case 0:
        return tramp == nullptr && sigcontext_usable(l) ? 0 : EINVAL;
    case 1:
        return tramp != nullptr && sigcontext_usable(l) ? 0 : EINVAL;
    case 2:
    case 3:
        return tramp != nullptr ? 0 : EINVAL;
    default:
        return EINVAL;
    }
}

using sig_waiters = ilist<&lwp::l_sigwaiter>;

// The list runs through l_sigwaiter inside the LWP itself, so nothing is allocated, but an LWP can
// be on one such list at a time. sigtimedwait1 calls this with p_lock held.
void sigwaiter_insert(struct proc* p, struct lwp* l) { sig_waiters(p->p_sigwaiters).insert_head(l); }

// Needs no process argument because the embedded link is enough to unhook the LWP. It must be on
// the list: sigtimedwait1 calls this only when no poster has taken it off.
void sigwaiter_remove(struct lwp* l) { sig_waiters::remove(l); }

// a - b, in place.
void timespec_sub(struct timespec* a, const struct timespec* b) {
    a->tv_sec -= b->tv_sec;
    a->tv_nsec -= b->tv_nsec;
    // One borrow is enough when both fractions are below a second. 5 s 200000000 ns less 3 s
    // 700000000 ns gives 2 s and -500000000 ns, then 1 s 500000000 ns. A negative result shows as
    // a negative tv_sec.
    if (a->tv_nsec < 0) {
        a->tv_sec--;
        a->tv_nsec += 1000000000L;
    }
}

}  // namespace

extern "C" {

// Chooses the target from pid: positive is one process, -1 is the broadcast form of killpg1, 0
// passes group 0, and another negative value names a group, so -25 reaches killpg1 as 25.
int kill1(struct lwp* l, int pid, ksiginfo_t* ksi) {
    struct proc* const p = l->l_proc;
    const int signo = ksi->ksi_signo;
    // The unsigned comparison rejects negative numbers too: -1 becomes a huge value. Zero passes
    // on purpose, as the probe handled below.
    if (static_cast<u_int>(signo) >= NSIG) return EINVAL;

    // Only to itself may a process send a record naming another sender.
    if (pid != p->p_pid) {
        // A record for anyone else must carry the caller's own pid and effective uid and one of
        // the two user codes. sys_kill builds such a record itself; the one from sys_sigqueueinfo
        // comes from user space and is held to it here.
        if (ksi->ksi_pid != p->p_pid || ksi->ksi_uid != kauth_cred_geteuid(l->l_cred) ||
            (ksi->ksi_code != SI_USER && ksi->ksi_code != SI_QUEUE))
            return EPERM;
    }

    if (pid > 0) {
        mutex_enter(proc_lock);
        struct proc* t = proc_find_raw(pid);
        if (t == nullptr) {
            mutex_exit(proc_lock);
            return ESRCH;
        }
        // The process exists but is neither active nor stopped, so the call succeeds and nothing
        // is posted.
        if (t->p_stat != SACTIVE && t->p_stat != SSTOP) {
            mutex_exit(proc_lock);
            return 0;
        }
        // Authorisation and posting happen under one hold of p_lock, taken after proc_lock as the
        // lock order demands.
        mutex_enter(t->p_lock);
        const int error = kauth_authorize_process(l->l_cred, KAUTH_PROCESS_SIGNAL, t,
                                                  reinterpret_cast<void*>(static_cast<intptr_t>(signo)), nullptr,
                                                  nullptr);
        // Signal 0 stops after the permission check, so the caller learns whether the target
        // exists and may be signalled.
        if (error == 0 && signo != 0) kpsignal2(t, ksi);
        mutex_exit(t->p_lock);
        mutex_exit(proc_lock);
        return error;
    }
    if (pid == -1) return killpg1(l, ksi, 0, 1);
    if (pid == 0) return killpg1(l, ksi, 0, 0);
    return killpg1(l, ksi, -pid, 0);
}

// Reports the old action, installs the new one, then brings the process flags and the ignore and
// catch sets into line with it. With nsa null it is a pure query, allowed even for signals whose
// action cannot be changed.
int sigaction1(struct lwp* l, int signo, const struct sigaction* nsa, struct sigaction* osa, const void* tramp,
               int vers) {
    struct proc* const p = l->l_proc;
    if (signo <= 0 || signo >= NSIG) return EINVAL;

    // Only a real handler needs a trampoline. The check runs before p_lock is taken because it may
    // load a module and takes proc_lock, which must come before p_lock.
    if (nsa != nullptr && nsa->sa_handler != SIG_DFL && nsa->sa_handler != SIG_IGN) {
        const int error = check_tramp(l, tramp, vers);
        if (error != 0) return error;
    }

    struct sigacts* const ps = p->p_sigacts;
    struct sigctx* const ctx = p_sigctx_of(p);
    // Collects the queued records that sigclearall removes, so that they are disposed of at the
    // end, once p_lock has been released.
    struct ksiginfoq kq;
    ksiginfo_queue_init(&kq);

    mutex_enter(p->p_lock);
    if (osa != nullptr) *osa = sigdesc(p, signo)->sd_sigact;
    if (nsa == nullptr) {
        mutex_exit(p->p_lock);
        return 0;
    }
    const uint32_t prop = sigprop[signo];
    // Unknown flags and signals that cannot be masked are refused before anything is stored, so a
    // failure here leaves the old action whole.
    if ((nsa->sa_flags & ~SA_ALLBITS) != 0 || (prop & SIGPROP_CANTMASK) != 0) {
        mutex_exit(p->p_lock);
        return EINVAL;
    }

    const uint32_t handler = nsa->sa_handler;
    // The action, trampoline and version change together under sa_mutex, so a reader holding it
    // cannot pair a new handler with an old trampoline.
    mutex_enter(&ps->sa_mutex);
    struct sigact_sigdesc* sd = sigdesc(p, signo);
    sd->sd_sigact = *nsa;
    sd->sd_tramp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tramp));
    sd->sd_vers = vers;
    sigminusset_k(&sd->sd_sigact.sa_mask, &sigcantmask);
    if ((prop & SIGPROP_NORESET) != 0) sd->sd_sigact.sa_flags &= ~SA_RESETHAND;
    // Without SA_NODEFER the signal is blocked during its own handler. With it the signal is taken
    // out of the mask even if the caller had put it there.
    if ((nsa->sa_flags & SA_NODEFER) == 0)
        sigaddset_k(&sd->sd_sigact.sa_mask, signo);
    else
        sigdelset_k(&sd->sd_sigact.sa_mask, signo);
    mutex_exit(&ps->sa_mutex);

    // For SIGCHLD the flags are mirrored into process flags. Each is cleared as well as set, so a
    // later call without the flag undoes an earlier one.
    if (signo == SIGCHLD) {
        if ((nsa->sa_flags & SA_NOCLDSTOP) != 0)
            p->p_sflag |= PS_NOCLDSTOP;
        else
            p->p_sflag &= ~PS_NOCLDSTOP;
        // Process 1 always reaps its children.
        if ((nsa->sa_flags & SA_NOCLDWAIT) != 0 && p->p_pid != 1)
            p->p_flag |= PK_NOCLDWAIT;
        else
            p->p_flag &= ~PK_NOCLDWAIT;
        // Records an explicit SIG_IGN. The ignore set cannot show this, since a signal ignored by
        // default enters it under SIG_DFL as well.
        if (handler == SIG_IGN && p->p_pid != 1)
            p->p_flag |= PK_CLDSIGIGN;
        else
            p->p_flag &= ~PK_CLDSIGIGN;
    }

    // An ignored signal, by request or by default, also loses its pending instances; otherwise one
    // posted earlier could still be delivered under the new action.
    if (handler == SIG_IGN || (handler == SIG_DFL && (prop & SIGPROP_IGNORE) != 0)) {
        sigset_t one;
        sigemptyset_k(&one);
        sigaddset_k(&one, signo);
        sigclearall(p, &one, &kq);
        // A stopped process must still be continued.
        if (signo != SIGCONT) sigaddset_k(&ctx->ps_sigignore, signo);
        sigdelset_k(&ctx->ps_sigcatch, signo);
    } else {
        sigdelset_k(&ctx->ps_sigignore, signo);
        if (handler == SIG_DFL)
            sigdelset_k(&ctx->ps_sigcatch, signo);
        else
            sigaddset_k(&ctx->ps_sigcatch, signo);
    }

    if (sigispending(l, 0) != 0) set_pendsig(l);
    mutex_exit(p->p_lock);
    ksiginfo_queue_drain(&kq);
    return 0;
}

// Changes the calling LWP's mask; the caller holds p_lock. oss is written last from a saved copy,
// so it may be the same storage as nss.
int sigprocmask1(struct lwp* l, int how, const sigset_t* nss, sigset_t* oss) {
    sigset_t* const mask = l_sigmask_of(l);
    const sigset_t old = *mask;
    bool more = false;
    if (nss != nullptr) {
        switch (how) {
        case SIG_BLOCK:
            sigplusset_k(mask, nss);
            break;
        case SIG_UNBLOCK:
            sigminusset_k(mask, nss);
            // Only unblocking or replacing the mask can uncover a pending signal; adding to it
            // cannot, so SIG_BLOCK skips the check.
            more = true;
            break;
        case SIG_SETMASK:
            *mask = *nss;
            more = true;
            break;
        // An unknown how returns before the mask is touched and without writing oss.
        default:
            return EINVAL;
        }
        sigminusset_k(mask, &sigcantmask);
        if (more && sigispending(l, 0) != 0) set_pendsig(l);
    }
    if (oss != nullptr) *oss = old;
    return 0;
}

// The result joins the signals pending for this LWP with those pending for the process, both read
// under one hold of p_lock.
void sigpending1(struct lwp* l, sigset_t* ss) {
    struct proc* const p = l->l_proc;
    mutex_enter(p->p_lock);
    *ss = l_sigpend_of(l)->sp_set;
    sigplusset_k(ss, &p_sigpend_of(p)->sp_set);
    mutex_exit(p->p_lock);
}

// Installs a temporary mask and keeps the old one, with l_sigrestore noting that it is owed back.
// The select and poll scan uses this too. A signal already pending that the new mask lets through
// is flagged here, before the caller sleeps. There is one saved mask per LWP, so a second setup
// before the first is settled would overwrite it.
void sigsuspendsetup(struct lwp* l, const sigset_t* ss) {
    struct proc* const p = l->l_proc;
    mutex_enter(p->p_lock);
    l->l_sigrestore = 1;
    *l_sigoldmask_of(l) = *l_sigmask_of(l);
    *l_sigmask_of(l) = *ss;
    sigminusset_k(l_sigmask_of(l), &sigcantmask);
    if (sigispending(l, 0) != 0) set_pendsig(l);
    mutex_exit(p->p_lock);
}

void sigsuspendteardown(struct lwp* l) {
    struct proc* const p = l->l_proc;
    mutex_enter(p->p_lock);
    if (l->l_sigrestore != 0) {
        // A deliverable signal restores the old mask after its frame is
        // built (postsig); with none, it comes back now.
        if (sigispending(l, 0) != 0) {
            set_pendsig(l);
        } else {
            l->l_sigrestore = 0;
            *l_sigmask_of(l) = *l_sigoldmask_of(l);
        }
    }
    mutex_exit(p->p_lock);
}

// Sleeps with no time limit, going back to sleep as long as kpause returns 0. The only way out is
// an interrupted sleep, hence the fixed EINTR.
int sigsuspend1(struct lwp* l, const sigset_t* ss) {
    if (ss != nullptr) sigsuspendsetup(l, ss);
    while (kpause("pause", true, 0, nullptr) == 0) {
    }
    // Woken by a signal that another LWP took, the temporary mask would
    // otherwise stay in force after the call.
    if (ss != nullptr) sigsuspendteardown(l);
    return EINTR;
}

// Reports the old stack before changing anything, so oss is filled even when nss is then refused.
// A refused nss leaves the LWP's stack settings as they were.
int sigaltstack1(struct lwp* l, const struct sigaltstack* nss, struct sigaltstack* oss) {
    struct proc* const p = l->l_proc;
    mutex_enter(p->p_lock);
    const int oflags = l->l_sigstk.ss_flags;
    if (oss != nullptr) {
        oss->ss_sp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(l->l_sigstk.ss_sp));
        oss->ss_size = static_cast<uint32_t>(l->l_sigstk.ss_size);
        oss->ss_flags = oflags;
    }
    int error = 0;
    if (nss != nullptr) {
        // Unknown flags fail, and so does disabling the stack while the LWP is running on it. The
        // size minimum applies only when the stack is being enabled.
        if ((nss->ss_flags & ~(SS_ONSTACK | SS_DISABLE)) != 0)
            error = EINVAL;
        else if ((nss->ss_flags & SS_DISABLE) != 0 && (oflags & SS_ONSTACK) != 0)
            error = EINVAL;
        else if ((nss->ss_flags & SS_DISABLE) == 0 && nss->ss_size < MINSIGSTKSZ)
            error = ENOMEM;
        if (error == 0) {
            l->l_sigstk.ss_sp = reinterpret_cast<decltype(l->l_sigstk.ss_sp)>(static_cast<uintptr_t>(nss->ss_sp));
            l->l_sigstk.ss_size = nss->ss_size;
            l->l_sigstk.ss_flags = nss->ss_flags;
        }
    }
    mutex_exit(p->p_lock);
    return error;
}

// Takes a wanted signal that is already pending, or sleeps until a poster hands one over or the
// time runs out. User memory is reached only through the four routines passed in, and never with
// p_lock held.
int sigtimedwait1(struct lwp* l, const struct sys_____sigtimedwait50_args* uap, register_t* retval,
                  sig_copyin_t fetchss, sig_copyout_t storeinf, sig_copyin_t fetchts, sig_copyout_t storets) {
    struct proc* const p = l->l_proc;
    struct timespec ts{}, tsstart{};
    int timo = 0;
    bool poll = false;
    int error;

    if (SCARG(uap, timeout) != nullptr) {
        error = fetchts(SCARG(uap, timeout), &ts, sizeof ts);
        if (error != 0) return error;
        // A negative time is as bad a value as a bad fraction.
        if (itimespecfix(&ts) != 0) return EINVAL;
        timo = tstohz(&ts);
        // A tick count of 0 would make the wait below unlimited. A time-out of exactly zero
        // therefore becomes a poll, and a non-zero one that converts to 0 is raised to one tick.
        if (timo == 0) {
            if (ts.tv_sec == 0 && ts.tv_nsec == 0)
                poll = true;
            else
                timo = 1;
        }
        getnanouptime(&tsstart);
    }

    sigset_t want;
    error = fetchss(SCARG(uap, set), &want, sizeof want);
    if (error != 0) return error;
    sigminusset_k(&want, &sigcantmask);
    *l_sigwaitset_of(l) = want;

    ksiginfo_t ksi;
    memset(&ksi, 0, sizeof ksi);
    mutex_enter(p->p_lock);
    // The process's pending signals are searched before the LWP's own. The check and the entry on
    // the waiter list share one hold of p_lock, so no signal can be posted unseen between them.
    int signo = sigget(p_sigpend_of(p), &ksi, 0, &want);
    if (signo == 0) signo = sigget(l_sigpend_of(l), &ksi, 0, &want);
    if (signo == 0) {
        if (poll) {
            mutex_exit(p->p_lock);
            return EAGAIN;
        }
        // A wanted signal posted meanwhile is handed over by the poster,
        // which fills ksi and takes this LWP off the waiters.
        l->l_sigwaited = &ksi;
        sigwaiter_insert(p, l);
        error = cv_timedwait_sig(reinterpret_cast<kcondvar_t*>(&l->l_sigcv), p->p_lock, timo);
        // l_sigwaited tells who ended the sleep. Still set, no signal was handed over: the LWP
        // removes itself and drops the pointer to ksi, which lives on this stack. Null, the poster
        // has filled ksi, and that counts as success whatever the wait returned.
        if (l->l_sigwaited != nullptr) {
            if (error == EINTR)
                error = ECANCELED;
            else if (error == 0)
                error = ERESTART;
            l->l_sigwaited = nullptr;
            sigwaiter_remove(l);
        } else {
            error = 0;
            signo = ksi.ksi_signo;
        }
    }
    mutex_exit(p->p_lock);

    if (error == ECANCELED || error == ERESTART) {
        if (SCARG(uap, timeout) == nullptr) return error;
        // A restarted call waits only for the rest.
        struct timespec now;
        getnanouptime(&now);
        // now turns into the time spent and ts into what is left: with 5 s asked, a start at 100.7
        // and a wake at 103.9, 3.2 s have passed and 1.8 s are written back over the caller's
        // time-out. If nothing remains, the call ends as timed out.
        timespec_sub(&now, &tsstart);
        timespec_sub(&ts, &now);
        if (ts.tv_sec < 0) return EAGAIN;
        const int serror = storets(&ts, SCARG(uap, timeout), sizeof ts);
        return serror != 0 ? serror : error;
    }
    if (error != 0) return error;

    if (SCARG(uap, info) != nullptr) {
        error = storeinf(&ksi.ksi_info, SCARG(uap, info), sizeof ksi.ksi_info);
        if (error != 0) return error;
    }
    retval[0] = signo;
    return 0;
}

int sys_kill(struct lwp* l, const struct sys_kill_args* uap, register_t* retval) {
    ksiginfo_t ksi;
    // Zeroed first, so fields not set below do not carry stack contents to the receiver.
    memset(&ksi, 0, sizeof ksi);
    ksi.ksi_signo = SCARG(uap, signum);
    ksi.ksi_code = SI_USER;
    ksi.ksi_pid = l->l_proc->p_pid;
    ksi.ksi_uid = kauth_cred_geteuid(l->l_cred);
    return kill1(l, SCARG(uap, pid), &ksi);
}

int sys_sigqueueinfo(struct lwp* l, const struct sys_sigqueueinfo_args* uap, register_t* retval) {
    ksiginfo_t ksi;
    memset(&ksi, 0, sizeof ksi);
    // Signal number, code and sender all come from the user's record; kill1 checks them before
    // use.
    const int error = copyin(SCARG(uap, info), &ksi.ksi_info, sizeof ksi.ksi_info);
    if (error != 0) return error;
    return kill1(l, SCARG(uap, pid), &ksi);
}

int sys___sigaltstack14(struct lwp* l, const struct sys___sigaltstack14_args* uap, register_t* retval) {
    stack_t nss, oss;
    int error;
    if (SCARG(uap, nss) != nullptr) {
        error = copyin(SCARG(uap, nss), &nss, sizeof nss);
        if (error != 0) return error;
    }
    error = sigaltstack1(l, SCARG(uap, nss) != nullptr ? &nss : nullptr, SCARG(uap, oss) != nullptr ? &oss : nullptr);
    if (error != 0) return error;
    if (SCARG(uap, oss) != nullptr) return copyout(&oss, SCARG(uap, oss), sizeof oss);
    return 0;
}

int sys___sigpending14(struct lwp* l, const struct sys___sigpending14_args* uap, register_t* retval) {
    sigset_t ss;
    sigpending1(l, &ss);
    return copyout(&ss, SCARG(uap, set), sizeof ss);
}

int sys___sigprocmask14(struct lwp* l, const struct sys___sigprocmask14_args* uap, register_t* retval) {
    struct proc* const p = l->l_proc;
    sigset_t nss, oss;
    int error;
    if (SCARG(uap, set) != nullptr) {
        error = copyin(SCARG(uap, set), &nss, sizeof nss);
        if (error != 0) return error;
    }
    // Both user copies stay outside the lock, since touching user memory may fault and sleep.
    mutex_enter(p->p_lock);
    error = sigprocmask1(l, SCARG(uap, how), SCARG(uap, set) != nullptr ? &nss : nullptr,
                         SCARG(uap, oset) != nullptr ? &oss : nullptr);
    mutex_exit(p->p_lock);
    if (error != 0) return error;
    if (SCARG(uap, oset) != nullptr) return copyout(&oss, SCARG(uap, oset), sizeof oss);
    return 0;
}

int sys___sigsuspend14(struct lwp* l, const struct sys___sigsuspend14_args* uap, register_t* retval) {
    sigset_t ss;
    if (SCARG(uap, set) != nullptr) {
        const int error = copyin(SCARG(uap, set), &ss, sizeof ss);
        if (error != 0) return error;
    }
    return sigsuspend1(l, SCARG(uap, set) != nullptr ? &ss : nullptr);
}

int sys_getcontext(struct lwp* l, const struct sys_getcontext_args* uap, register_t* retval) {
    ucontext_t uc;
    // Parts of the context that getucontext does not fill reach the user as zeros rather than old
    // stack bytes.
    memset(&uc, 0, sizeof uc);
    mutex_enter(l->l_proc->p_lock);
    getucontext(l, &uc);
    mutex_exit(l->l_proc->p_lock);
    return copyout(&uc, SCARG(uap, ucp), sizeof uc);
}

int sys_setcontext(struct lwp* l, const struct sys_setcontext_args* uap, register_t* retval) {
    ucontext_t uc;
    int error = copyin(SCARG(uap, ucp), &uc, sizeof uc);
    if (error != 0) return error;
    // A context without registers is refused, because the call returns by way of the registers it
    // loads.
    if ((uc.uc_flags & _UC_CPU) == 0) return EINVAL;
    mutex_enter(l->l_proc->p_lock);
    error = setucontext(l, &uc);
    mutex_exit(l->l_proc->p_lock);
    if (error != 0) return error;
    // The registers just loaded are the return.
    return EJUSTRETURN;
}

int sys___sigaction_sigtramp(struct lwp* l, const struct sys___sigaction_sigtramp_args* uap, register_t* retval) {
    struct sigaction nsa, osa;
    int error;
    if (SCARG(uap, nsa) != nullptr) {
        error = copyin(SCARG(uap, nsa), &nsa, sizeof nsa);
        if (error != 0) return error;
    }
    error = sigaction1(l, SCARG(uap, signum), SCARG(uap, nsa) != nullptr ? &nsa : nullptr,
                       SCARG(uap, osa) != nullptr ? &osa : nullptr, SCARG(uap, tramp), SCARG(uap, vers));
    if (error != 0) return error;
    // The new action is already in force here; a failed copy of the old one returns the error
    // without undoing it.
    if (SCARG(uap, osa) != nullptr) return copyout(&osa, SCARG(uap, osa), sizeof osa);
    return 0;
}

int sys_____sigtimedwait50(struct lwp* l, const struct sys_____sigtimedwait50_args* uap, register_t* retval) {
    // The native call uses the plain copy routines for the set, the signal information and the
    // time-out alike.
    return sigtimedwait1(l, uap, retval, copyin, copyout, copyin, copyout);
}

}  // extern "C"
