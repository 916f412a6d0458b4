// The LWP system calls, and park/unpark: a cheap sleep and wake for
// user-level synchronisation, keyed by a hint.
//
// Locks: a park chain's lock and p_lock are never held together; an LWP
// lock is taken inside one of them.

#include "sys/syscallargs_lwp.h"

#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>

#include "lib/libkern/libkern.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sleepq.h"
#include "sys/syncobj.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucontext.h"
#include "uvm/uvm_extern.h"

namespace {

sleeptab_t lwp_park_tab;
bool lwp_park_tab_ready;

// The wait channel of hint h in process p; its chain is bits 8-14.
const void* park_wchan(struct proc* p, const void* hint) {
    return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(hint) ^ reinterpret_cast<uintptr_t>(p));
}

sleepq_t* park_chain(const void* wchan, kmutex_t** mp) { return sleeptab_lookup(&lwp_park_tab, wchan, mp); }

// The LWP of p with id lid sleeping on chain sq, or NULL (chain lock held).
struct lwp* park_find(sleepq_t* sq, struct proc* p, int32_t lid) {
    for (struct lwp* t = sq->tqh_first; t != nullptr; t = t->l_sleepchain.tqe_next)
        if (t->l_proc == p && t->l_lid == lid) return t;
    return nullptr;
}

// LWP lid of p with p_lock taken, or null with p_lock not held.
struct lwp* find_holding(struct proc* p, int32_t lid) TRY_ACQUIRE(true, *p->p_lock) {
    mutex_enter(p->p_lock);
    struct lwp* t = lwp_find(p, lid);
    if (t == nullptr) mutex_exit(p->p_lock);
    return t;
}

// An unpark of lid that did not find it on the hint's chain (no lock
// held): wakes it if it is parked under another hint, else leaves the
// mark that makes its next park return at once.
int unpark_off_chain(struct proc* p, int32_t lid) {
    struct lwp* t = find_holding(p, lid);
    if (t == nullptr) return ESRCH;
    lwp_lock(t);
    if (t->l_syncobj == &lwp_park_sobj) {
        lwp_unsleep(t, true);
    } else {
        t->l_flag |= LW_UNPARKED;
        lwp_unlock(t);
    }
    mutex_exit(p->p_lock);
    return 0;
}

// The target of an id argument: 0 names the caller.
int32_t target_of(struct lwp* l, int32_t lid) { return lid == 0 ? l->l_lid : lid; }

}  // namespace

extern "C" {

void lwp_sys_init(void) {
    if (lwp_park_tab_ready) return;
    sleeptab_init(&lwp_park_tab);
    lwp_park_tab_ready = true;
}

// The chain's lock becomes the thread's and is let go by the sleep.
int lwp_park(int clock_id, int flags, struct timespec* ts, const void* hint) NO_THREAD_SAFETY_ANALYSIS {
    struct lwp* l = curlwp;
    struct proc* p = l->l_proc;
    int timo = 0;
    if (ts != nullptr) {
        struct timespec start;
        int error = ts2timo(clock_id, flags, ts, &timo, &start);
        if (error != 0) return error;
    }

    const void* wchan = park_wchan(p, hint);
    kmutex_t* mp;
    sleepq_t* sq = park_chain(wchan, &mp);
    mutex_spin_enter(mp);
    lwp_lock(l);
    if (l->l_flag & (LW_CANCELLED | LW_UNPARKED)) {
        l->l_flag &= ~(LW_CANCELLED | LW_UNPARKED);
        lwp_unlock(l);
        mutex_spin_exit(mp);
        return EALREADY;
    }
    lwp_unlock_to(l, mp);
    l->l_biglocks = 0;
    sleepq_enqueue(sq, wchan, "parked", &lwp_park_sobj);
    int error = sleepq_block(timo, true);
    switch (error) {
        case EWOULDBLOCK:
            return ETIMEDOUT;
        case ERESTART:
            return EINTR;
        case EINTR:
            // A wakeup that interrupted this park is used up by it.
            lwp_lock(l);
            l->l_flag &= ~(LW_CANCELLED | LW_UNPARKED);
            lwp_unlock(l);
            return EINTR;
        default:
            return error;
    }
}

int lwp_unpark(int32_t lid, const void* hint) {
    struct proc* p = curlwp->l_proc;
    const void* wchan = park_wchan(p, hint);
    kmutex_t* mp;
    sleepq_t* sq = park_chain(wchan, &mp);
    mutex_spin_enter(mp);
    if (struct lwp* t = park_find(sq, p, lid); t != nullptr) {
        sleepq_remove(sq, t);
        mutex_spin_exit(mp);
        return 0;
    }
    mutex_spin_exit(mp);
    return unpark_off_chain(p, lid);
}

int do_lwp_create(struct lwp* l, void* uc, unsigned long flags, int32_t* new_lwp) {
    struct proc* p = l->l_proc;
    const vaddr_t uaddr = uvm_uarea_alloc();
    if (uaddr == 0) return ENOMEM;
    struct lwp* l2;
    int error = lwp_create(l, p, uaddr, static_cast<int>(flags & LWP_DETACHED), nullptr, 0, p->p_emul->e_startlwp,
                           uc, &l2, l->l_class);
    if (error != 0) {
        uvm_uarea_free(uaddr);
        return error;
    }
    *new_lwp = l2->l_lid;

    // lwp_create counted it as running; a thread that starts suspended or
    // stopped is not, and waits on its CPU's LWP lock.
    mutex_enter(p->p_lock);
    lwp_lock(l2);
    if ((flags & LWP_SUSPENDED) != 0 || (l->l_flag & (LW_WREBOOT | LW_WSUSPEND | LW_WEXIT)) != 0) {
        p->p_nrlwps--;
        l2->l_stat = LSSUSPENDED;
        lwp_unlock_to(l2, l2->l_cpu->ci_schedstate.spc_lwplock);
    } else if (p->p_stat == SSTOP || (p->p_sflag & PS_STOPPING) != 0) {
        p->p_nrlwps--;
        l2->l_stat = LSSTOP;
        lwp_unlock_to(l2, l2->l_cpu->ci_schedstate.spc_lwplock);
    } else {
        l2->l_stat = LSRUN;
        sched_enqueue(l2, false);
        lwp_unlock(l2);
    }
    mutex_exit(p->p_lock);
    return 0;
}

int sys__lwp_create(struct lwp* l, const struct sys__lwp_create_args* uap, register_t*) {
    static_assert(sizeof(ucontext_t) == LWP_UCONTEXT_SIZE);
    auto* uc = static_cast<ucontext_t*>(kmem_alloc(sizeof(ucontext_t), KM_SLEEPOK));
    int error = copyin(SCARG(uap, ucp), uc, sizeof(*uc));
    if (error == 0 && ((uc->uc_flags & _UC_CPU) == 0 || cpu_mcontext_validate(l, &uc->uc_mcontext) != 0))
        error = EINVAL;
    int32_t lid = 0;
    if (error == 0) error = do_lwp_create(l, uc, SCARG(uap, flags), &lid);
    if (error != 0) {
        kmem_free(uc, sizeof(*uc));
        return error;
    }
    // From here the context is the new thread's, which may already run.
    return copyout(&lid, SCARG(uap, new_lwp), sizeof(lid));
}

int sys__lwp_kill(struct lwp* l, const struct sys__lwp_kill_args* uap, register_t*) {
    struct proc* p = l->l_proc;
    const int signo = SCARG(uap, signo);
    if (signo < 0 || signo >= NSIG) return EINVAL;
    ksiginfo_t ksi;
    memset(&ksi, 0, sizeof(ksi));
    ksi.ksi_signo = signo;
    ksi.ksi_code = SI_LWP;
    ksi.ksi_pid = p->p_pid;
    ksi.ksi_uid = kauth_cred_geteuid(l->l_cred);
    ksi.ksi_lid = SCARG(uap, target);

    mutex_enter(proc_lock);
    mutex_enter(p->p_lock);
    int error = 0;
    if (lwp_find(p, ksi.ksi_lid) == nullptr)
        error = ESRCH;
    else if (signo != 0)
        kpsignal2(p, &ksi);
    mutex_exit(p->p_lock);
    mutex_exit(proc_lock);
    return error;
}

int sys__lwp_exit(struct lwp* l, const void*, register_t*) {
    lwp_exit(l);
    return 0;
}

int sys__lwp_self(struct lwp* l, const void*, register_t* retval) {
    retval[0] = l->l_lid;
    return 0;
}

int sys__lwp_getprivate(struct lwp* l, const void*, register_t* retval) {
    retval[0] = static_cast<register_t>(reinterpret_cast<uintptr_t>(l->l_private));
    return 0;
}

int sys__lwp_setprivate(struct lwp* l, const struct sys__lwp_setprivate_args* uap, register_t*) {
    return lwp_setprivate(l, SCARG(uap, ptr));
}

int sys__lwp_wait(struct lwp* l, const struct sys__lwp_wait_args* uap, register_t*) {
    struct proc* p = l->l_proc;
    int32_t departed = 0;
    mutex_enter(p->p_lock);
    int error = lwp_wait(l, SCARG(uap, wait_for), &departed, false);
    mutex_exit(p->p_lock);
    if (error == 0 && SCARG(uap, departed) != nullptr)
        error = copyout(&departed, SCARG(uap, departed), sizeof(departed));
    return error;
}

int sys__lwp_suspend(struct lwp* l, const struct sys__lwp_suspend_args* uap, register_t*) {
    struct proc* p = l->l_proc;
    const int32_t lid = SCARG(uap, target);
    struct lwp* t = find_holding(p, lid);
    if (t == nullptr) return ESRCH;
    lwp_lock(t);
    if ((t == l && p->p_nrlwps == 1) || (l->l_flag & (LW_WCORE | LW_WEXIT)) != 0) {
        lwp_unlock(t);
        mutex_exit(p->p_lock);
        return EDEADLK;
    }
    int error = lwp_suspend(l, t);  // releases t's lock
    if (error != 0) {
        mutex_exit(p->p_lock);
        return error;
    }
    // Wait until it has really stopped, or no longer means to.
    while (t->l_stat != LSSUSPENDED && (t->l_flag & LW_WSUSPEND) != 0) {
        if (t == l) break;  // the caller stops at its way out to user mode
        error = cv_wait_sig(&p->p_lwpcv, p->p_lock);
        if (error != 0) {
            error = ERESTART;
            break;
        }
        if (lwp_find(p, lid) != t) {
            error = ESRCH;
            break;
        }
        if ((l->l_flag | t->l_flag) & (LW_WCORE | LW_WEXIT)) {
            error = ERESTART;
            break;
        }
    }
    mutex_exit(p->p_lock);
    return error;
}

int sys__lwp_continue(struct lwp* l, const struct sys__lwp_continue_args* uap, register_t*) {
    struct proc* p = l->l_proc;
    struct lwp* t = find_holding(p, SCARG(uap, target));
    if (t == nullptr) return ESRCH;
    lwp_lock(t);
    lwp_continue(t);  // releases t's lock
    mutex_exit(p->p_lock);
    return 0;
}

int sys__lwp_wakeup(struct lwp* l, const struct sys__lwp_wakeup_args* uap, register_t*) {
    struct proc* p = l->l_proc;
    struct lwp* t = find_holding(p, SCARG(uap, target));
    if (t == nullptr) return ESRCH;
    lwp_lock(t);
    t->l_flag |= LW_CANCELLED | LW_UNPARKED;
    int error;
    if (t->l_stat != LSSLEEP) {
        lwp_unlock(t);
        error = ENODEV;
    } else if ((t->l_flag & LW_SINTR) == 0) {
        lwp_unlock(t);
        error = EBUSY;
    } else {
        lwp_unsleep(t, true);
        error = 0;
    }
    mutex_exit(p->p_lock);
    return error;
}

// lwp_free lets go p_lock, which it does only for a thread that is not the last.
int sys__lwp_detach(struct lwp* l, const struct sys__lwp_detach_args* uap, register_t*) NO_THREAD_SAFETY_ANALYSIS {
    struct proc* p = l->l_proc;
    const int32_t lid = target_of(l, SCARG(uap, target));
    mutex_enter(p->p_lock);
    struct lwp* t = p->p_lwps;
    while (t != nullptr && t->l_lid != lid) t = t->l_sibling.le_next;
    if (t == nullptr || t->l_stat == LSIDL) {
        mutex_exit(p->p_lock);
        return ESRCH;
    }
    if (t->l_prflag & LPR_DETACHED) {
        mutex_exit(p->p_lock);
        return EINVAL;
    }
    p->p_ndlwps++;
    t->l_prflag |= LPR_DETACHED;
    if (t->l_stat == LSZOMB) {
        lwp_free(t, false, false);  // releases p_lock
        return 0;
    }
    // Waiters re-check whether waiting has become a deadlock.
    cv_broadcast(&p->p_lwpcv);
    mutex_exit(p->p_lock);
    return 0;
}

int sys____lwp_park60(struct lwp*, const struct sys____lwp_park60_args* uap, register_t*) {
    struct timespec ts;
    struct timespec* tsp = nullptr;
    if (SCARG(uap, ts) != nullptr) {
        int error = copyin(SCARG(uap, ts), &ts, sizeof(ts));
        if (error != 0) return error;
        tsp = &ts;
    }
    if (SCARG(uap, unpark) != 0) {
        int error = lwp_unpark(SCARG(uap, unpark), SCARG(uap, unparkhint));
        if (error != 0) return error;
    }
    return lwp_park(SCARG(uap, clock_id), SCARG(uap, flags), tsp, SCARG(uap, hint));
}

int sys__lwp_unpark(struct lwp*, const struct sys__lwp_unpark_args* uap, register_t*) {
    return lwp_unpark(SCARG(uap, target), SCARG(uap, hint));
}

int sys__lwp_unpark_all(struct lwp* l, const struct sys__lwp_unpark_all_args* uap, register_t* retval) {
    if (SCARG(uap, targets) == nullptr) {
        retval[0] = LWP_UNPARK_MAX;
        return 0;
    }
    const size_t ntargets = SCARG(uap, ntargets);
    if (ntargets == 0 || ntargets > LWP_UNPARK_MAX) return EINVAL;

    int32_t stackbuf[LWP_UNPARK_STACK];
    const size_t sz = ntargets * sizeof(int32_t);
    int32_t* tp = stackbuf;
    if (ntargets > LWP_UNPARK_STACK) {
        tp = static_cast<int32_t*>(kmem_alloc(sz, KM_NONBLOCK));
        if (tp == nullptr) return ENOMEM;
    }
    int error = copyin(SCARG(uap, targets), tp, sz);
    if (error == 0) {
        struct proc* p = l->l_proc;
        const void* wchan = park_wchan(p, SCARG(uap, hint));
        kmutex_t* mp;
        sleepq_t* sq = park_chain(wchan, &mp);
        mutex_spin_enter(mp);
        for (size_t i = 0; i < ntargets; i++) {
            if (struct lwp* t = park_find(sq, p, tp[i]); t != nullptr) {
                sleepq_remove(sq, t);
                continue;
            }
            // p_lock may not be taken under the chain lock.
            mutex_spin_exit(mp);
            (void)unpark_off_chain(p, tp[i]);  // an id of no LWP is skipped
            mutex_spin_enter(mp);
        }
        mutex_spin_exit(mp);
    }
    if (tp != stackbuf) kmem_free(tp, sz);
    return error;
}

int sys__lwp_setname(struct lwp* l, const struct sys__lwp_setname_args* uap, register_t*) {
    struct proc* p = l->l_proc;
    const int32_t lid = target_of(l, SCARG(uap, target));
    auto* name = static_cast<char*>(kmem_alloc(LWP_NAME_MAX, KM_NONBLOCK));
    if (name == nullptr) return ENOMEM;
    int error = copyinstr(SCARG(uap, name), name, LWP_NAME_MAX, nullptr);
    if (error == ENAMETOOLONG) {
        name[LWP_NAME_MAX - 1] = '\0';  // a long name is cut to 15 characters
        error = 0;
    }
    if (error != 0) {
        kmem_free(name, LWP_NAME_MAX);
        return error;
    }
    struct lwp* t = find_holding(p, lid);
    if (t == nullptr) {
        kmem_free(name, LWP_NAME_MAX);
        return ESRCH;
    }
    lwp_lock(t);
    char* old = t->l_name;
    t->l_name = name;
    lwp_unlock(t);
    mutex_exit(p->p_lock);
    // LWP names share their size with command names: lwp_free frees them
    // as such.
    static_assert(LWP_NAME_MAX == MAXCOMLEN);
    if (old != nullptr) kmem_free(old, LWP_NAME_MAX);
    return 0;
}

int sys__lwp_getname(struct lwp* l, const struct sys__lwp_getname_args* uap, register_t*) {
    struct proc* p = l->l_proc;
    const int32_t lid = target_of(l, SCARG(uap, target));
    char name[LWP_NAME_MAX];
    struct lwp* t = find_holding(p, lid);
    if (t == nullptr) return ESRCH;
    lwp_lock(t);
    if (t->l_name != nullptr)
        strlcpy(name, t->l_name, sizeof(name));
    else
        name[0] = '\0';
    lwp_unlock(t);
    mutex_exit(p->p_lock);
    size_t len = SCARG(uap, len);
    if (len > sizeof(name)) len = sizeof(name);
    return copyoutstr(name, SCARG(uap, name), len, nullptr);
}

int sys__lwp_ctl(struct lwp*, const struct sys__lwp_ctl_args* uap, register_t*) {
    if (SCARG(uap, features) & ~(LWPCTL_FEATURE_CURCPU | LWPCTL_FEATURE_PCTR)) return ENODEV;
    vaddr_t vaddr = 0;
    int error = lwp_ctl_alloc(&vaddr);
    if (error != 0) return error;
    void* uptr = reinterpret_cast<void*>(vaddr);
    return copyout(&uptr, SCARG(uap, address), sizeof(uptr));
}

}  // extern "C"
