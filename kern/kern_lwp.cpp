// Light-weight processes: creation and ids, exit, wait and free,
// suspension, references, migration, the boot LWP and kern.maxlwp.
//
// Locks, in order: proc_lock (alllwp), then p_lock (p_lwps, the LWP
// counts, l_prflag, l_refcnt, p_zomblwp), then the LWP's current lock
// l_mutex (l_stat, l_flag, l_cpu, l_target_cpu, l_affinity, l_psid).

#include "sys/lwp.h"

#include <machine/cpu.h>
#include <machine/intr.h>
#include <machine/pmap.h>

#include "kern/kern_lwp_internal.h"
#include "kern/kern_proc_internal.h"
#include "kern/kern_sig_standin.h"
#include "lib/libkern/libkern.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kcpuset.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/mutex.h"
#include "sys/pcu.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/sleepq.h"
#include "sys/specificdata.h"
#include "sys/syncobj.h"
#include "sys/syscallargs_lwp.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/turnstile.h"
#include "sys/uidinfo.h"
#include "sys/wait.h"
#include "sys/xcall.h"
#include "uvm/uvm_extern.h"

extern "C" void pserialize_switchpoint(void) __attribute__((weak));

// sys/lwp.h keeps the reference as plain storage: sys/mutex.h includes it.
static_assert(sizeof(((struct lwp*)nullptr)->l_specdataref) == sizeof(specificdata_reference));

extern "C" {
// GCC 12 warns on members a designated initializer leaves out; they start zeroed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct lwp lwp0 = {
    .l_flag = LW_SYSTEM,
    .l_stat = LSONPROC,
    .l_kpribase = PRI_KERNEL,
    .l_priority = MAXPRI_USER,
    .l_inheritedprio = PRI_NONE,
    .l_ts = &turnstile0,
    .l_syncobj = &sched_syncobj,
    .l_proc = &proc0,
    .l_refcnt = 1,
    .l_lid = 1,
    .l_fd = &filedesc0,
    .l_pflag = LP_MPSAFE,
};
#pragma GCC diagnostic pop
struct lwp* alllwp_head;
int maxlwp = 2048;
}

namespace {

constexpr int MAXLWP_LIMIT = 2048;
constexpr int32_t LID_MAX = 0x7fffffff;
constexpr u_int LID_SCAN = 0x80000000u;  // p_nlwpid: ids come from the scan

pool_cache_t lwp_cache;
specificdata_domain_t lwp_specificdata_domain;

using lwp_siblings = ilist<&lwp::l_sibling>;
using lwp_all = ilist<&lwp::l_list>;

void lwp_dtor_xc(void*, void*) {}

// No CPU may still look at an LWP whose memory leaves the cache.
void lwp_dtor(void*, void*) { xc_wait(xc_broadcast(0, lwp_dtor_xc, nullptr, nullptr)); }

int sysctl_kern_maxlwp(SYSCTLFN_ARGS) {
    int nmaxlwp = maxlwp;
    struct sysctlnode node = *rnode;
    node.sysctl_data = &nmaxlwp;
    int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error || newp == nullptr) return error;
    if (nmaxlwp < 0 || nmaxlwp > MAXLWP_LIMIT) return EINVAL;
    maxlwp = nmaxlwp;
    return 0;
}

}  // namespace

// p_lock held.  See sys/lwp.h; the scan keeps p_lwps in decreasing id
// order once the counter has wrapped.
void lwp_assign_lid(struct proc* p, struct lwp* l) {
    const u_int counter = static_cast<u_int>(p->p_nlwpid) + 1;  // wraps into bit 31
    p->p_nlwpid = static_cast<int>(counter);
    if ((counter & LID_SCAN) == 0) {
        l->l_lid = static_cast<int32_t>(counter);
        lwp_siblings(p->p_lwps).insert_head(l);
        return;
    }
    int32_t lid = static_cast<int32_t>(counter & static_cast<u_int>(LID_MAX));
    if (lid < 2) lid = 2;
    struct lwp* prev = nullptr;
    struct lwp* gap = nullptr;  // the last entry with a free id directly above
    struct lwp* l3 = p->p_lwps;
    for (; l3 != nullptr; prev = l3, l3 = l3->l_sibling.le_next) {
        bool free_above = prev == nullptr ? l3->l_lid < LID_MAX : l3->l_lid != prev->l_lid - 1;
        if (free_above) {
            gap = l3;
            if (lid > l3->l_lid) break;
        }
        if (l3->l_lid == lid) {
            if (gap != nullptr) {
                lid = gap->l_lid + 1;
                break;
            }
            lid = 2;
        }
    }
    if (l3 == nullptr || gap == nullptr) {
        if (prev == nullptr)
            lwp_siblings(p->p_lwps).insert_head(l);
        else
            lwp_siblings::insert_after(prev, l);
    } else {
        lwp_siblings::insert_before(gap, l);
    }
    l->l_lid = lid;
    p->p_nlwpid = static_cast<int>(static_cast<u_int>(lid) | LID_SCAN);
}

extern "C" {

void lwpinit_specificdata(void) { lwp_specificdata_domain = specificdata_domain_create(); }

int lwp_specific_key_create(unsigned int* keyp, void (*dtor)(void*)) {
    return specificdata_key_create(lwp_specificdata_domain, keyp, dtor);
}
void lwp_specific_key_delete(unsigned int key) { specificdata_key_delete(lwp_specificdata_domain, key); }
void lwp_initspecific(struct lwp* l) { (void)specificdata_init(lwp_specificdata_domain, lwp_specref(l)); }
void lwp_finispecific(struct lwp* l) { specificdata_fini(lwp_specificdata_domain, lwp_specref(l)); }
void* lwp_getspecific(unsigned int key) { return specificdata_peek(lwp_specref(curlwp), key); }
void lwp_setspecific(unsigned int key, void* data) {
    specificdata_setspecific(lwp_specificdata_domain, lwp_specref(curlwp), key, data);
}
void* _lwp_getspecific_by_lwp(struct lwp* l, unsigned int key) {
    return specificdata_getspecific_unlocked(lwp_specificdata_domain, lwp_specref(l), key);
}

void lwpinit(void) {
    alllwp_head = nullptr;
    lwpinit_specificdata();
    lwp_cache = pool_cache_init(sizeof(struct lwp), 32, 0, 0, "lwppl", nullptr, SPL_NONE, nullptr, lwp_dtor,
                                nullptr);
    maxlwp = MAXLWP_LIMIT;
    lwp_sys_init();
}

}  // extern "C"

// kern.maxlwp, made with the rest of the sysctl tree.
SYSCTL_SETUP(sysctl_kern_lwp_setup, "kern.maxlwp") {
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "maxlwp", "Maximum number of simultaneous threads", sysctl_kern_maxlwp, 0, nullptr, 0,
                         1, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
}

extern "C" {

void lwp0_init(void) {
    struct lwp* l = &lwp0;
    mutex_enter(proc_lock);
    lwp_all(alllwp_head).insert_head(l);
    mutex_exit(proc_lock);
    callout_init(&l->l_timeout_ch, 0);
    callout_setfunc(&l->l_timeout_ch, sleepq_timeout, l);
    cv_init(reinterpret_cast<kcondvar_t*>(&l->l_sigcv), "sigwait");
    cv_init(reinterpret_cast<kcondvar_t*>(&l->l_waitcv), "vfork");
    l->l_cred = proc0.p_cred;
    if (l->l_cred != nullptr) kauth_cred_hold(l->l_cred);
    lwp_initspecific(l);
}

// lwp_free lets go p_lock, which it does only for a thread that is not the last.
int lwp_create(struct lwp* l1, struct proc* p2, vaddr_t uaddr, int flags, void* stack, size_t stacksize,
               void (*func)(void*), void* arg, struct lwp** rnewlwpp, int sclass) NO_THREAD_SAFETY_ANALYSIS {
    // Every LWP but a process's first counts for the creator's real user,
    // within the target's thread limit unless a model lets it pass;
    // lwp_free takes the count back.
    if (p2->p_nlwps != 0 && p2 != &proc0) {
        const uid_t uid = kauth_cred_getuid(l1->l_cred);
        const int count = chglwpcnt(uid, 1);
        if (static_cast<rlim_t>(count) > p2->p_limit->pl_rlimit[RLIMIT_NTHR].rlim_cur &&
            kauth_authorize_process(l1->l_cred, KAUTH_PROCESS_RLIMIT, p2,
                                    reinterpret_cast<void*>(static_cast<intptr_t>(KAUTH_REQ_PROCESS_RLIMIT_BYPASS)),
                                    &p2->p_limit, reinterpret_cast<void*>(static_cast<intptr_t>(RLIMIT_NTHR))) != 0) {
            (void)chglwpcnt(uid, -1);
            return EAGAIN;
        }
    }
    // Reuse the cached zombie: its object and turnstile stay.
    struct lwp* l2 = nullptr;
    mutex_enter(p2->p_lock);
    struct lwp* isfree = p2->p_zomblwp;
    if (isfree != nullptr) {
        p2->p_zomblwp = nullptr;
        lwp_free(isfree, true, false);  // releases p_lock
        turnstile_t* ts = isfree->l_ts;
        memset(isfree, 0, sizeof *isfree);
        isfree->l_ts = ts;
        l2 = isfree;
    } else {
        mutex_exit(p2->p_lock);
        l2 = static_cast<struct lwp*>(pool_cache_get(lwp_cache, PR_SLEEPOK));
        memset(l2, 0, sizeof *l2);
        l2->l_ts = turnstile_alloc();
    }

    l2->l_stat = LSIDL;
    l2->l_proc = p2;
    l2->l_refcnt = 1;
    l2->l_class = sclass;
    l2->l_kpriority = (flags & LWP_VFORK) != 0;
    l2->l_kpribase = PRI_KERNEL;
    l2->l_priority = l1->l_priority;
    l2->l_inheritedprio = PRI_NONE;
    l2->l_flag = 0;
    l2->l_pflag = LP_MPSAFE;
    if ((flags & LWP_VFORK) && l1->l_lwpctl != nullptr) {
        l2->l_lwpctl = l1->l_lwpctl;
        l2->l_flag |= LW_WUSERRET;
    }
    l2->l_fd = p2->p_fd;
    if (p2->p_nlwps != 0) fd_hold(l2);  // the first LWP has fork's reference
    if (p2->p_flag & PK_SYSTEM) l2->l_flag |= LW_SYSTEM;

    kpreempt_disable();
    l2->l_cpu = l1->l_cpu;
    l2->l_mutex = l1->l_cpu->ci_schedstate.spc_mutex;
    kpreempt_enable();

    lwp_initspecific(l2);
    sched_lwp_fork(l1, l2);
    lwp_update_creds(l2);
    callout_init(&l2->l_timeout_ch, 0);
    callout_setfunc(&l2->l_timeout_ch, sleepq_timeout, l2);
    cv_init(reinterpret_cast<kcondvar_t*>(&l2->l_sigcv), "sigwait");
    cv_init(reinterpret_cast<kcondvar_t*>(&l2->l_waitcv), "vfork");
    l2->l_syncobj = &sched_syncobj;
    if (rnewlwpp != nullptr) *rnewlwpp = l2;

    pcu_save_all(l1);
    uvm_lwp_setuarea(l2, uaddr);
    uvm_lwp_fork(l1, l2, stack, stacksize, func, arg != nullptr ? arg : l2);

    if (flags & LWP_PIDLID) {
        l2->l_lid = proc_alloc_pid(nullptr);
        l2->l_pflag |= LP_PIDLID;
    }

    mutex_enter(p2->p_lock);
    if (flags & LWP_DETACHED) {
        l2->l_prflag = LPR_DETACHED;
        p2->p_ndlwps++;
    }
    l2->l_sigstk = l1->l_sigstk;
    memcpy(l2->l_sigmask, l1->l_sigmask, sizeof l2->l_sigmask);
    if (l2->l_pflag & LP_PIDLID) {
        lwp_siblings(p2->p_lwps).insert_head(l2);
    } else {
        lwp_assign_lid(p2, l2);
    }
    p2->p_nlwps++;
    p2->p_nrlwps++;
    if ((p2->p_flag & PK_SYSTEM) == 0) {
        lwp_lock(l1);
        if (l1->l_affinity != nullptr) {
            kcpuset_use(l1->l_affinity);
            l2->l_affinity = l1->l_affinity;
        }
        lwp_unlock(l1);
        l2->l_psid = l1->l_psid;
        lwp_lock(l2);
        l2->l_cpu = sched_takecpu(l2);
        lwp_unlock_to(l2, l2->l_cpu->ci_schedstate.spc_mutex);
    }
    mutex_exit(p2->p_lock);

    mutex_enter(proc_lock);
    lwp_all(alllwp_head).insert_head(l2);
    mutex_exit(proc_lock);
    return 0;
}

void lwp_startup(struct lwp* prev, struct lwp* l) {
    if (prev != nullptr) {
        curcpu()->ci_mtx_count++;
        membar_exit();
        prev->l_ctxswtch = 0;
    }
    kpreempt_disable();
    spl0();
    if (l->l_proc->p_vmspace != nullptr) pmap_activate(l);
    if (pserialize_switchpoint != nullptr) pserialize_switchpoint();
    kpreempt_enable();
}

namespace {

// The kernel's workers of p that have not exited.  p_lock held.
int live_kernel_workers(struct proc* p) {
    int n = 0;
    for (struct lwp* l2 = p->p_lwps; l2 != nullptr; l2 = l2->l_sibling.le_next)
        if ((l2->l_prflag & LPR_KWORKER) != 0 && l2->l_stat != LSZOMB) n++;
    return n;
}

}  // namespace

// lwp_free lets go p_lock, which it does only for a thread that is not the last.
void lwp_exit(struct lwp* l) NO_THREAD_SAFETY_ANALYSIS {
    struct proc* p = l->l_proc;
    const bool current = l == curlwp;
    mutex_enter(p->p_lock);
    // The last LWP ends the process, and so does the last of the user's:
    // the kernel's workers (asynchronous I/O) serve the user's threads
    // only, and a process left with them alone could never be reaped.
    const int live = p->p_nlwps - p->p_nzlwps;
    if (live == 1 || ((l->l_prflag & LPR_KWORKER) == 0 && (p->p_sflag & PS_WEXIT) == 0 &&
                      live - live_kernel_workers(p) == 1)) {
        exit1(l, 0);  // entered with p_lock held
    }
    p->p_nzlwps++;
    mutex_exit(p->p_lock);

    if (current) fd_free();  // the process keeps its table
    lwp_finispecific(l);
    if (l->l_cred != nullptr) kauth_cred_free(l->l_cred);
    l->l_cred = nullptr;
    callout_destroy(&l->l_timeout_ch);

    mutex_enter(proc_lock);
    lwp_all::remove(l);
    if ((l->l_pflag & LP_PIDLID) != 0 && l->l_lid != p->p_pid) pid_table_release(l->l_lid);
    mutex_exit(proc_lock);

    mutex_enter(p->p_lock);
    lwp_drainrefs(l);
    if (l->l_prflag & LPR_DETACHED) {
        while (struct lwp* l2 = p->p_zomblwp) {
            p->p_zomblwp = nullptr;
            lwp_free(l2, false, false);  // releases p_lock
            mutex_enter(p->p_lock);
            l->l_refcnt++;
            lwp_drainrefs(l);
        }
        p->p_zomblwp = l;
    }
    if ((l->l_flag & LW_PENDSIG) != 0 && p->p_sigpend.sp_set[0] != 0) {
        for (struct lwp* l2 = p->p_lwps; l2 != nullptr; l2 = l2->l_sibling.le_next) {
            lwp_lock(l2);
            l2->l_flag |= LW_PENDSIG;
            lwp_unlock(l2);
        }
    }
    pcu_discard_all(l);
    // Nothing else runs on this CPU until the switch below: a reaper must
    // not free the stack this LWP still stands on.
    if (current) kpreempt_disable();
    lwp_lock(l);
    l->l_stat = LSZOMB;
    if (l->l_name != nullptr) strlcpy(l->l_name, "(zombie)", MAXCOMLEN);
    lwp_unlock(l);
    p->p_nrlwps--;
    cv_broadcast(&p->p_lwpcv);
    if (l->l_lwpctl != nullptr) l->l_lwpctl->lc_curcpu = LWPCTL_CPU_EXITED;
    mutex_exit(p->p_lock);

    cpu_lwp_free(l, 0);
    if (!current) return;
    pmap_deactivate(l);
    lwp_exit_switchaway(l);
}

// p_lock is let go only when l is not the last thread.
void lwp_free(struct lwp* l, bool recycle, bool last) NO_THREAD_SAFETY_ANALYSIS {
    struct proc* p = l->l_proc;
    // The count lwp_create added, which a process's only LWP never had.
    if (p != &proc0 && p->p_nlwps > 1) (void)chglwpcnt(kauth_cred_getuid(p->p_cred), -1);
    if (!last) {
        bintime_add(&p->p_rtime, &l->l_rtime);
        p->p_pctcpu += l->l_pctcpu;
        lwp_siblings::remove(l);
        p->p_nlwps--;
        p->p_nzlwps--;
        if (l->l_prflag & LPR_DETACHED) p->p_ndlwps--;
        cv_broadcast(&p->p_lwpcv);
        mutex_exit(p->p_lock);
    }
    // An exiting LWP stays on its CPU until its last switch.
    if (l->l_pflag & LP_RUNNING) panic("lwp_free: %p still running", l);
    cv_destroy(reinterpret_cast<kcondvar_t*>(&l->l_sigcv));
    cv_destroy(reinterpret_cast<kcondvar_t*>(&l->l_waitcv));
    if (l->l_lwpctl != nullptr) lwp_ctl_free(l);
    if (l->l_affinity != nullptr) {
        kcpuset_unuse(l->l_affinity, nullptr);
        l->l_affinity = nullptr;
    }
    if (!recycle && l->l_ts != &turnstile0) turnstile_free(l->l_ts);
    if (l->l_name != nullptr) {
        kmem_free(l->l_name, MAXCOMLEN);
        l->l_name = nullptr;
    }
    cpu_lwp_free2(l);
    uvm_lwp_exit(l);
    if (!recycle) pool_cache_put(lwp_cache, l);
}

// lwp_free lets go p_lock, which it does only for a thread that is not the last.
int lwp_wait(struct lwp* l, int32_t lid, int32_t* departed, bool exiting) NO_THREAD_SAFETY_ANALYSIS {
    struct proc* p = l->l_proc;
    int error = 0;
    p->p_nlwpwait++;
    l->l_waitingfor = lid;
    for (;;) {
        if (p->p_sflag & PS_WCORE) {
            mutex_exit(p->p_lock);
            lwp_userret(l);
            mutex_enter(p->p_lock);
        }
        if (struct lwp* z = p->p_zomblwp) {
            p->p_zomblwp = nullptr;
            lwp_free(z, false, false);
            mutex_enter(p->p_lock);
        }
        if (p->p_lwps == nullptr) {
            error = ESRCH;
            break;
        }
        int nfound = 0;
        struct lwp* found = nullptr;
        for (struct lwp* l2 = p->p_lwps; l2 != nullptr; l2 = l2->l_sibling.le_next) {
            if (l2 == l) continue;
            if (l2->l_prflag & LPR_DETACHED) {
                nfound += exiting;
                continue;
            }
            if (lid != 0) {
                if (l2->l_lid != lid) continue;
                if (l2->l_waitingfor == l->l_lid) {
                    error = EDEADLK;
                    break;
                }
                l2->l_waiter = l->l_lid;
            } else if (l2->l_waiter != 0) {
                continue;  // another LWP waits for this one
            }
            nfound++;
            if (l2->l_stat == LSZOMB) {
                found = l2;
                break;
            }
        }
        if (found != nullptr) {
            l->l_waitingfor = 0;
            found->l_waiter = 0;
            p->p_nlwpwait--;
            if (departed != nullptr) *departed = found->l_lid;
            sched_lwp_collect(found);
            lwp_free(found, false, false);
            mutex_enter(p->p_lock);
            return 0;
        }
        if (error != 0) break;
        if (nfound == 0) {
            error = ESRCH;
            break;
        }
        if (exiting) {
            cv_wait(&p->p_lwpcv, p->p_lock);
            error = EAGAIN;
            break;
        }
        if ((p->p_sflag & PS_WEXIT) != 0 || p->p_nlwpwait >= p->p_nzlwps + p->p_nrlwps - p->p_ndlwps) {
            error = EDEADLK;
            break;
        }
        if ((error = cv_wait_sig(&p->p_lwpcv, p->p_lock)) != 0) break;
    }
    if (lid != 0) {
        for (struct lwp* l2 = p->p_lwps; l2 != nullptr; l2 = l2->l_sibling.le_next)
            if (l2->l_lid == lid && l2->l_waiter == l->l_lid) l2->l_waiter = 0;
    }
    p->p_nlwpwait--;
    l->l_waitingfor = 0;
    cv_broadcast(&p->p_lwpcv);
    return error;
}

int lwp_suspend(struct lwp* curl, struct lwp* t) {
    if (curl->l_flag & (LW_WEXIT | LW_WCORE)) {
        lwp_unlock(t);
        return EDEADLK;
    }
    int error = 0;
    switch (t->l_stat) {
        case LSRUN:
        case LSONPROC:
            t->l_flag |= LW_WSUSPEND;
            lwp_need_userret(t);
            lwp_unlock(t);
            break;
        case LSSLEEP:
            t->l_flag |= LW_WSUSPEND;
            // An interruptible sleeper wakes to suspend at the user boundary.
            if (t->l_flag & LW_SINTR)
                setrunnable(t);
            else
                lwp_unlock(t);
            break;
        case LSSTOP:
            t->l_flag |= LW_WSUSPEND;
            setrunnable(t);
            break;
        case LSSUSPENDED:
            lwp_unlock(t);
            break;
        default:
            lwp_unlock(t);
            error = EINTR;
            break;
    }
    return error;
}

void lwp_continue(struct lwp* l) {
    if (l->l_flag & LW_WREBOOT) {
        lwp_unlock(l);
        return;
    }
    l->l_flag &= ~LW_WSUSPEND;
    if (l->l_stat != LSSUSPENDED) {
        lwp_unlock(l);
        return;
    }
    setrunnable(l);  // releases the LWP lock
}

void lwp_unstop(struct lwp* l) {
    struct proc* p = l->l_proc;
    lwp_lock(l);
    if (l->l_stat != LSSTOP) {
        lwp_unlock(l);
        return;
    }
    p->p_stat = SACTIVE;
    p->p_sflag &= ~PS_STOPPING;
    if (!p->p_waited && p->p_pptr != nullptr) p->p_pptr->p_nstopchild--;
    if (l->l_wchan == nullptr || ((l->l_flag & LW_SINTR) && p->p_xstat != 0)) {
        setrunnable(l);
    } else {
        l->l_stat = LSSLEEP;
        p->p_nrlwps++;
        lwp_unlock(l);
    }
}

bool lwp_alive(struct lwp* l) {
    switch (l->l_stat) {
        case LSRUN:
        case LSSLEEP:
        case LSSTOP:
        case LSONPROC:
        case LSSUSPENDED:
            return true;
        default:
            return false;
    }
}

struct lwp* lwp_find_first(struct proc* p) {
    for (struct lwp* l = p->p_lwps; l != nullptr; l = l->l_sibling.le_next)
        if (lwp_alive(l)) return l;
    return nullptr;
}

struct lwp* lwp_find(struct proc* p, int32_t lid) {
    for (struct lwp* l = p->p_lwps; l != nullptr; l = l->l_sibling.le_next)
        if (l->l_lid == lid) return l->l_stat == LSIDL || l->l_stat == LSZOMB ? nullptr : l;
    return nullptr;
}

// Returns with the found thread's process lock held, a lock the caller names
// through the thread.
struct lwp* lwp_find2(int32_t pid, int32_t lid) NO_THREAD_SAFETY_ANALYSIS {
    struct proc* p;
    if (pid != 0) {
        mutex_enter(proc_lock);
        p = proc_find(pid);
        if (p == nullptr) {
            mutex_exit(proc_lock);
            return nullptr;
        }
        mutex_enter(p->p_lock);
        mutex_exit(proc_lock);
    } else {
        p = curlwp->l_proc;
        mutex_enter(p->p_lock);
    }
    struct lwp* l = lid != 0 ? lwp_find(p, lid) : lwp_find_first(p);
    if (l == nullptr) mutex_exit(p->p_lock);
    return l;
}

// The thread's lock is whichever l_mutex names once it stops moving.
int lwp_trylock(struct lwp* l) NO_THREAD_SAFETY_ANALYSIS {
    for (;;) {
        kmutex_t* old = l->l_mutex;
        if (!mutex_tryenter(old)) return 0;
        if (l->l_mutex == old) return 1;
        mutex_spin_exit(old);
    }
}

void lwp_need_userret(struct lwp* l) {
    membar_producer();
    l->l_cpu->ci_astpending = 1;
}

void lwp_addref(struct lwp* l) { l->l_refcnt++; }

void lwp_delref(struct lwp* l) {
    struct proc* p = l->l_proc;
    mutex_enter(p->p_lock);
    lwp_delref2(l);
    mutex_exit(p->p_lock);
}

void lwp_delref2(struct lwp* l) {
    if (--l->l_refcnt == 0) cv_broadcast(&l->l_proc->p_lwpcv);
}

void lwp_drainrefs(struct lwp* l) {
    struct proc* p = l->l_proc;
    l->l_refcnt--;
    while (l->l_refcnt != 0) cv_wait(&p->p_lwpcv, p->p_lock);
}

void lwp_migrate(struct lwp* l, struct cpu_info* tci) {
    struct schedstate_percpu* tspc = &tci->ci_schedstate;
    int lstat = l->l_stat;
    if (l->l_pflag & LP_RUNNING) lstat = LSONPROC;
    if (l->l_target_cpu != nullptr) {
        l->l_target_cpu = tci;
        lwp_unlock(l);
        return;
    }
    if (l->l_cpu == tci) {
        lwp_unlock(l);
        return;
    }
    switch (lstat) {
        case LSIDL:
            l->l_cpu = tci;
            lwp_unlock_to(l, tspc->spc_mutex);
            return;
        case LSRUN:
            l->l_target_cpu = tci;
            break;
        case LSSLEEP:
            l->l_cpu = tci;
            break;
        case LSSTOP:
        case LSSUSPENDED:
            l->l_cpu = tci;
            if (l->l_wchan == nullptr) {
                lwp_unlock_to(l, tspc->spc_lwplock);
                return;
            }
            break;
        case LSONPROC: {
            l->l_target_cpu = tci;
            struct cpu_info* ci = l->l_cpu;
            lwp_unlock(l);
            mutex_spin_enter(ci->ci_schedstate.spc_mutex);
            cpu_need_resched(ci, RESCHED_KPREEMPT);
            mutex_spin_exit(ci->ci_schedstate.spc_mutex);
            return;
        }
        default:
            break;
    }
    lwp_unlock(l);
}

void lwp_userret(struct lwp* l) {
    struct proc* p = l->l_proc;
    while ((l->l_flag & LW_USERRET) != 0) {
        if (l->l_flag & LW_WSUSPEND) {
            pcu_save_all(l);
            mutex_enter(p->p_lock);
            p->p_nrlwps--;
            cv_broadcast(&p->p_lwpcv);
            lwp_lock(l);
            l->l_stat = LSSUSPENDED;
            lwp_unlock(l);
            mutex_exit(p->p_lock);
            lwp_lock(l);
            mi_switch(l);
        }
        if (l->l_flag & LW_WEXIT) lwp_exit(l);
        if (l->l_flag & LW_WUSERRET) {
            lwp_lock(l);
            l->l_flag &= ~LW_WUSERRET;
            lwp_unlock(l);
            if (l->l_lwpctl != nullptr) {
                l->l_lwpctl->lc_curcpu = static_cast<int>(curcpu()->ci_index);
                l->l_lwpctl->lc_pctr = l->l_lwpctl->lc_pctr + 1;
            }
        }
        if (l->l_flag & LW_PENDSIG) {
            mutex_enter(p->p_lock);
            while (int sig = issignal(l)) postsig(sig);
            mutex_exit(p->p_lock);
        }
        if (l->l_flag & (LW_WCORE | LW_WREBOOT)) break;
    }
}

uint64_t lwp_pctr(void) { return curlwp->l_ncsw; }

int lwp_setprivate(struct lwp* l, void* ptr) {
    l->l_private = ptr;
    return cpu_lwp_setprivate(l, ptr);
}

// Thread 0 is asked apart: it joins alllwp only with lwp0_init.
bool syscall_lwp_inside(const struct sysent* sy) {
    if (lwp0.l_sysent == sy) return true;
    for (struct lwp* l = alllwp_head; l != nullptr; l = l->l_list.le_next)
        if (l->l_sysent == sy && l->l_stat != LSZOMB) return true;
    return false;
}

// proc_lock is taken only once it exists.
bool tc_lwp_reading(unsigned removals) NO_THREAD_SAFETY_ANALYSIS {
    auto reading = [removals](const struct lwp* l) {
        const int gen = __atomic_load_n(&l->l_tcgen, __ATOMIC_RELAXED);
        return gen != 0 && static_cast<unsigned>(gen) <= removals;
    };
    if (reading(&lwp0)) return true;
    bool any = false;
    // (No lock before the process code makes it: thread 0 alone runs.)
    if (proc_lock != nullptr) mutex_enter(proc_lock);
    for (struct lwp* l = alllwp_head; l != nullptr && !any; l = l->l_list.le_next) any = reading(l);
    if (proc_lock != nullptr) mutex_exit(proc_lock);
    return any;
}

void lwp_whatis(uintptr_t addr, void (*pr)(const char*, ...)) {
    for (struct lwp* l = alllwp_head; l != nullptr; l = l->l_list.le_next) {
        uintptr_t stack = (reinterpret_cast<uintptr_t>(l->l_addr) + 615) & ~static_cast<uintptr_t>(7);
        if (addr >= stack && addr < stack + 7584)
            pr("%p is %p+%zu, LWP %p's stack\n", reinterpret_cast<void*>(addr), reinterpret_cast<void*>(stack),
               static_cast<size_t>(addr - stack), l);
    }
}

}  // extern "C"
