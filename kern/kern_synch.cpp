// Sleep, wakeup and context switching: the classic sleep interface on the
// hashed sleep table, mi_switch, yielding and preemption requests, making
// threads runnable, and the once-a-second statistics pass.

#include <stddef.h>
#include <stdint.h>

#include <machine/atomic.h>
#include <machine/cpu.h>
#include <machine/intr.h>
#include <machine/pmap.h>

#include "kern/kern_resource_internal.h"
#include "kern/kern_runq_internal.h"
#include "kern/kern_sig_standin.h"
#include "sys/condvar.h"
#include "sys/count64.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/pcu.h"
#include "sys/pserialize.h"
#include "sys/sched.h"
#include "sys/sleepq.h"
#include "sys/syncobj.h"
#include "sys/systm.h"
#include "sys/tty.h"

static_assert(sizeof(struct cv_storage) == sizeof(kcondvar_t));

int cold = 1;
// doing_shutdown: kern/subr_prf.cpp.


kcondvar_t lbolt;
u_int sched_pstats_ticks;
struct loadavg averunnable = {{0, 0, 0}, FSCALE};
// exp(-1/20): the once-a-second decay of the CPU shares, so that 95% of
// a share is forgotten in 60 seconds (kern.ccpu shows it).
const fixpt_t ccpu = 1948;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wbuiltin-declaration-mismatch"
const fixpt_t cexp[3] = {1884, 2014, 2036};
#pragma GCC diagnostic pop

namespace {

struct synch_evcnt {
    uint64_t ev_count;
    const char* ev_group;
    const char* ev_name;
};
synch_evcnt kpreempt_ev_crit = {0, "kpreempt", "defer: critical section"};
synch_evcnt kpreempt_ev_klock = {0, "kpreempt", "defer: kernel_lock"};
synch_evcnt kpreempt_ev_immed = {0, "kpreempt", "immediate"};

// lwp_lock with the common case inline: the lock did not move meanwhile.
// The thread's lock is whichever l_mutex names once it stops moving.
[[gnu::always_inline]] inline void lwp_lock_inline(struct lwp* l) NO_THREAD_SAFETY_ANALYSIS {
    kmutex_t* old = l->l_mutex;
    mutex_spin_enter(old);
    if (__predict_false(l->l_mutex != old)) {
        mutex_spin_exit(old);
        lwp_lock(l);
    }
}

// Whether a sleep has to be abandoned: nothing can switch.
bool sleep_impossible() {
    return cold || (doing_shutdown && (panicstr != nullptr || (curlwp->l_flag & LW_IDLE)));
}

// Waits until newl has finished switching out elsewhere.
void wait_ctxswtch(struct lwp* newl) {
    for (u_int count = 4; newl->l_ctxswtch != 0;) {
        for (u_int i = 0; i < count; i++) __asm__ volatile("" ::: "memory");
        if (count < 128) count *= 2;
    }
}

// Picks the next thread of ci (run-queue lock held): the best queued one,
// taken off its queue, or the idle thread.  Inline: the switch's own path.
[[gnu::always_inline]] inline struct lwp* pick_next(struct cpu_info* ci) {
    struct schedstate_percpu* spc = &ci->ci_schedstate;
    struct lwp* newl = kern_runq::nextlwp(ci);  // sched_nextlwp
    pri_t eprio;
    if (newl != nullptr) {
        // A queued thread sits in the queue of its effective priority,
        // and sched_nextlwp takes it from the highest one, of ci's queue.
        eprio = spc->spc_maxpriority;
        kern_runq::dequeue_on<true>(ci, newl, eprio);  // sched_dequeue
        newl->l_stat = LSONPROC;
        lwp_setlock(newl, spc->spc_lwplock);
    } else {
        newl = ci->ci_data.cpu_idlelwp;
        newl->l_stat = LSONPROC;
        eprio = lwp_eprio(newl);
    }
    newl->l_pflag |= LP_RUNNING;
    spc->spc_flags &= ~(SPCF_SEENRR | SPCF_SHOULDYIELD);
    ci->ci_want_resched = (int)ci->ci_data.cpu_softints;
    spc->spc_curpriority = eprio;
    return newl;
}

__attribute__((noinline, cold)) void clear_pfail(struct lwp* l) {
    l->l_pfailaddr = 0;
    l->l_pfailtime = 0;
    l->l_pfaillock = 0;
}

// Takes a runnable thread off its run queue around a priority change.
template <typename F>
void change_runnable(struct lwp* l, F set) {
    if (l->l_stat == LSRUN) {
        sched_dequeue(l);
        set();
        sched_enqueue(l, false);
    } else {
        set();
    }
    resched_cpu(l);
}

// Sleeps curlwp on ident's bucket; mtx (when given) is released after
// queuing.
// mtx is let go only when given, and the bucket's lock by the sleep.
int sleep_on(const void* ident, const char* wmesg, int timo, bool intr, kmutex_t* mtx) NO_THREAD_SAFETY_ANALYSIS {
    struct lwp* l = curlwp;
    kmutex_t* mp;
    sleepq_t* sq = sleeptab_lookup(&sleeptab, ident, &mp);
    mutex_spin_enter(mp);
    lwp_lock_inline(l);
    lwp_unlock_to(l, mp);
    sleepq_enqueue(sq, ident, wmesg, &sleep_syncobj);
    if (mtx != nullptr) mutex_exit(mtx);
    return sleepq_block(timo, intr);
}

}  // namespace

struct syncobj sleep_syncobj = {SOBJ_SLEEPQ_SORTED, sleepq_unsleep, sleepq_changepri,
                                sleepq_lendpri, syncobj_noowner};
struct syncobj sched_syncobj = {SOBJ_SLEEPQ_SORTED, sched_unsleep, sched_changepri,
                                sched_lendpri, syncobj_noowner};

// ---- Thread lock hand-off.

// The thread's lock is whichever l_mutex names once it stops moving.
void lwp_lock(struct lwp* l) NO_THREAD_SAFETY_ANALYSIS {
    kmutex_t* old = l->l_mutex;
    mutex_spin_enter(old);
    while (__predict_false(l->l_mutex != old)) {
        mutex_spin_exit(old);
        old = l->l_mutex;
        mutex_spin_enter(old);
    }
}

// The thread's lock is whichever l_mutex names at the moment.
void lwp_unlock(struct lwp* l) NO_THREAD_SAFETY_ANALYSIS { mutex_spin_exit(l->l_mutex); }

void lwp_setlock(struct lwp* l, kmutex_t* mtx) {
    membar_exit();
    l->l_mutex = mtx;
}

// Lets go the lock l_mutex named before the hand-off.
void lwp_unlock_to(struct lwp* l, kmutex_t* mtx) NO_THREAD_SAFETY_ANALYSIS {
    kmutex_t* old = l->l_mutex;
    membar_exit();
    l->l_mutex = mtx;
    mutex_spin_exit(old);
}

bool lwp_locked(struct lwp* l, kmutex_t* mtx) {
    kmutex_t* cur = l->l_mutex;
    return (mtx == nullptr || cur == mtx) && mutex_owned(cur);
}

void lwp_unsleep(struct lwp* l, bool cleanup) { (*l->l_syncobj->sobj_unsleep)(l, cleanup); }

// ---- Sleeping.

int tsleep(const void* ident, int priority, const char* wmesg, int timo) {
    if (sleep_impossible()) return sleepq_abort(nullptr, 0);
    curlwp->l_kpriority = true;
    return sleep_on(ident, wmesg, timo, (priority & PCATCH) != 0, nullptr);
}

// mtx is taken back only without PNORELOCK.
int mtsleep(const void* ident, int priority, const char* wmesg, int timo, kmutex_t* mtx) NO_THREAD_SAFETY_ANALYSIS {
    if (sleep_impossible()) return sleepq_abort(mtx, priority & PNORELOCK);
    curlwp->l_kpriority = true;
    int error = sleep_on(ident, wmesg, timo, (priority & PCATCH) != 0, mtx);
    if ((priority & PNORELOCK) == 0) mutex_enter(mtx);
    return error;
}

// mtx is let go and taken back only when given.
int kpause(const char* wmesg, bool intr, int timo, kmutex_t* mtx) NO_THREAD_SAFETY_ANALYSIS {
    if (sleep_impossible()) return sleepq_abort(nullptr, 0);
    struct lwp* l = curlwp;
    l->l_kpriority = true;
    if (mtx != nullptr) mutex_exit(mtx);
    int error = sleep_on(l, wmesg, timo, intr, nullptr);
    if (mtx != nullptr) mutex_enter(mtx);
    return error;
}

void wakeup(const void* ident) {
    if (cold) return;
    kmutex_t* mp;
    sleepq_t* sq = sleeptab_lookup(&sleeptab, ident, &mp);
    mutex_spin_enter(mp);
    sleepq_wake(sq, ident, (u_int)-1, mp);
}

// ---- Switching.

void updatertime(struct lwp* l, const struct bintime* now) {
    if (l->l_flag & LW_IDLE) return;
    // l_rtime += now - l_stime, carrying between fraction and seconds:
    // the borrow and the carry straight from the flags.
    uint64_t frac, sum;
    const bool borrow = __builtin_sub_overflow(now->frac, l->l_stime.frac, &frac);
    const bool carry = __builtin_add_overflow(l->l_rtime.frac, frac, &sum);
    l->l_rtime.frac = sum;
    l->l_rtime.sec += now->sec - l->l_stime.sec + ((int64_t)carry - (int64_t)borrow);
}

// The run-queue lock and the thread's lock are held across the switch and let
// go by the thread that runs next.
int mi_switch(struct lwp* l) NO_THREAD_SAFETY_ANALYSIS {
    struct bintime bt;
    binuptime(&bt);
    struct lwp* newl = l->l_switchto;
    struct cpu_info* ci = l->l_cpu;
    struct schedstate_percpu* spc = &ci->ci_schedstate;
    bool returning = false;

    if (newl != nullptr && (l->l_pflag & LP_INTR)) {
        softint_block(l);
        if (l->l_pflag & LP_TIMEINTR) updatertime(l, &bt);
        newl = l->l_switchto;
        l->l_switchto = nullptr;
        returning = true;
    } else {
        if (newl != nullptr) l->l_switchto = nullptr;
        updatertime(l, &bt);
    }

    // The run-queue lock is a spin mutex (sched_cpuattach).
    mutex_spin_enter_inline(spc->spc_mutex);

    if (l != newl && __predict_true(l->l_stat == LSONPROC)) {
        if (__predict_false(l->l_flag & LW_IDLE)) {
            l->l_stat = LSIDL;
        } else {
            l->l_stat = LSRUN;
            lwp_setlock(l, spc->spc_mutex);
            kern_runq::enqueue<true>(l);  // sched_enqueue (l, true)
            if (l->l_target_cpu != nullptr) spc->spc_migrating = l;
        }
    }

    if (newl == nullptr) newl = pick_next(ci);

    if (!returning) {
        ci->ci_data.cpu_onproc = newl;
        newl->l_stime = bt;
    }

    l->l_dopreempt = 0;
    if (__predict_false(l->l_pfailaddr != 0)) clear_pfail(l);

    if (newl == l) {
        mutex_spin_exit(spc->spc_mutex);
        lwp_unlock(l);
        return 0;
    }

    // Keep only l's own lock (release the run-queue lock, or spc_lwplock
    // when l's lock is now the run-queue lock), then drop that too with one
    // extra spin count so that the level stays raised across the switch.
    // Thread locks and the run-queue locks are all spin mutexes, which on
    // this one CPU are the nesting count and the level: two releases and
    // the extra count, none reaching 0, are one increment of the count.
    count64(&l->l_ncsw);
    l->l_pflag &= ~LP_RUNNING;
    l->l_ctxswtch = 1;
    const int oldspl = ci->ci_mtx_oldspl;
    __asm volatile("" ::: "memory");  // read before the count moves, as a spin exit does
    if (__predict_false(++ci->ci_mtx_count >= 0)) panic("mi_switch: spin count %d", ci->ci_mtx_count);
    count64(&ci->ci_data.cpu_nswtch);
    if (l->l_lwpctl != nullptr) reinterpret_cast<int*>(l->l_lwpctl)[0] = -1;

    // A thread of the same process runs in the space l leaves: the map
    // stays active, and newl's pmap_activate finds it so and returns.
    if (!returning && newl->l_proc != l->l_proc) pmap_deactivate(l);
    wait_ctxswtch(newl);

    struct lwp* prev = cpu_switchto(l, newl, returning);

    // l runs again, possibly after a long time.
    ci = curcpu();
    pmap_activate(l);
    // Without unit state pcu_switchpoint has nothing to do: its first test.
    if (l->l_pcu_valid != 0) pcu_switchpoint(l);
    if (prev != nullptr) {
        ci->ci_mtx_count++;
        membar_exit();
        prev->l_ctxswtch = 0;
    }
    if (l->l_lwpctl != nullptr) {
        reinterpret_cast<int*>(l->l_lwpctl)[0] = (int)ci->ci_index;
        reinterpret_cast<int*>(l->l_lwpctl)[1]++;
    }
    pserialize_switchpoint();
    splx(oldspl);
    return 1;
}

void yield(void) {
    struct lwp* l = curlwp;
    lwp_lock_inline(l);
    l->l_kpriority = false;
    mi_switch(l);
}

void preempt(void) {
    struct lwp* l = curlwp;
    lwp_lock_inline(l);
    l->l_kpriority = false;
    l->l_nivcsw++;
    mi_switch(l);
}

void lwp_exit_switchaway(struct lwp* l) {
    struct bintime bt;
    binuptime(&bt);
    updatertime(l, &bt);
    struct cpu_info* ci = l->l_cpu;
    struct schedstate_percpu* spc = &ci->ci_schedstate;
    (void)splsched();
    mutex_spin_enter(spc->spc_mutex);
    struct lwp* newl = pick_next(ci);
    newl->l_stime = bt;
    l->l_pflag &= ~LP_RUNNING;
    ci->ci_data.cpu_onproc = newl;
    mutex_spin_exit(spc->spc_mutex);
    ci->ci_data.cpu_nswtch++;
    if (l->l_lwpctl != nullptr) reinterpret_cast<int*>(l->l_lwpctl)[0] = -2;
    wait_ctxswtch(newl);
    cpu_switchto(nullptr, newl, false);
    panic("lwp_exit_switchaway: returned");
}

// ---- Preemption.

void kpreempt_disable(void) { curlwp->l_nopreempt++; }

void kpreempt_enable(void) {
    struct lwp* l = curlwp;
    if (--l->l_nopreempt == 0 && l->l_dopreempt != 0) kpreempt(0);
}

bool kpreempt_disabled(void) {
    struct lwp* l = curlwp;
    return l->l_nopreempt != 0 || l->l_stat == LSZOMB || (l->l_flag & LW_IDLE) ||
           cpu_kpreempt_disabled();
}

bool kpreempt(uintptr_t where) {
    struct lwp* l = curlwp;
    while (l->l_dopreempt != 0) {
        if (l->l_stat != LSONPROC || (l->l_flag & LW_IDLE)) {
            l->l_dopreempt = 0;
            return true;
        }
        if (l->l_nopreempt != 0) {
            if ((l->l_dopreempt & DOPREEMPT_COUNTED) == 0) kpreempt_ev_crit.ev_count++;
            atomic_or_uint(&l->l_dopreempt, DOPREEMPT_COUNTED);
            return true;
        }
        if (l->l_pflag & LP_INTR) {
            l->l_dopreempt = 0;
            atomic_or_uint(&l->l_dopreempt, DOPREEMPT_COUNTED);
            return true;
        }
        int s = splsched();
        if (l->l_blcnt != 0 || curcpu()->ci_data.cpu_biglock_wanted != nullptr) {
            splx(s);
            if ((l->l_dopreempt & DOPREEMPT_COUNTED) == 0) kpreempt_ev_klock.ev_count++;
            atomic_or_uint(&l->l_dopreempt, DOPREEMPT_COUNTED);
            return true;
        }
        if (!cpu_kpreempt_enter(where, s)) {
            splx(s);
            atomic_or_uint(&l->l_dopreempt, DOPREEMPT_COUNTED);
            return true;
        }
        if ((l->l_dopreempt & DOPREEMPT_COUNTED) == 0) kpreempt_ev_immed.ev_count++;
        lwp_lock(l);
        mi_switch(l);
        l->l_nopreempt++;
        splx(s);
        cpu_kpreempt_exit(where);
        l->l_nopreempt--;
    }
    return false;
}

// ---- Making threads runnable.

void resched_cpu(struct lwp* l) {
    struct cpu_info* ci = l->l_cpu;
    if (lwp_eprio(l) > ci->ci_schedstate.spc_curpriority) cpu_need_resched(ci, 0);
}

// The run-queue lock is taken only when it is not already the thread's, and
// let go as the thread's.
void setrunnable(struct lwp* l) NO_THREAD_SAFETY_ANALYSIS {
    struct proc* p = l->l_proc;
    switch (l->l_stat) {
    case LSSTOP:
        // A traced process with a stop signal would be told (signotify)
        // here once signals exist.
        p->p_nrlwps++;
        break;
    case LSSUSPENDED:
        l->l_flag &= ~LW_WSUSPEND;
        p->p_nrlwps++;
        cv_broadcast(reinterpret_cast<kcondvar_t*>(&p->p_lwpcv));
        break;
    case LSSLEEP:
        break;
    default:
        panic("setrunnable: lwp %p state was %d", (void*)l, l->l_stat);
    }

    if (l->l_wchan != nullptr) {
        l->l_stat = LSSLEEP;
        lwp_unsleep(l, true);
        return;
    }
    if (l->l_pflag & LP_RUNNING) {
        l->l_slptime = 0;
        l->l_stat = LSONPROC;
        lwp_unlock(l);
        return;
    }

    struct cpu_info* ci = sched_takecpu(l);
    l->l_cpu = ci;
    kmutex_t* rq = ci->ci_schedstate.spc_mutex;
    if (l->l_mutex != rq) {
        mutex_spin_enter(rq);
        lwp_unlock_to(l, rq);
    }
    sched_setrunnable(l);
    l->l_stat = LSRUN;
    l->l_slptime = 0;
    sched_enqueue(l, false);
    resched_cpu(l);
    lwp_unlock(l);
}

void sched_unsleep(struct lwp* l, bool cleanup) {
    lwp_unlock(l);
    panic("sched_unsleep");
}

void sched_changepri(struct lwp* l, pri_t pri) {
    change_runnable(l, [&] { l->l_priority = pri; });
}

void sched_lendpri(struct lwp* l, pri_t pri) {
    change_runnable(l, [&] { l->l_inheritedprio = pri; });
}

// The process locks are taken only once they exist.
void suspendsched(void) NO_THREAD_SAFETY_ANALYSIS {
    if (proc_lock != nullptr) mutex_enter(proc_lock);
    for (struct proc* p : ilist<&proc::p_list>(allproc_head)) {
        if ((p->p_flag & (PK_MARKER | PK_SYSTEM)) != 0 || (p->p_sflag & 0x2000) != 0) continue;
        if (p->p_lock != nullptr) mutex_enter(p->p_lock);
        if (p->p_stat != SSTOP) {
            if (p->p_stat != SZOMB && p->p_stat != SDEAD) {
                if (p->p_pptr != nullptr) p->p_pptr->p_nstopchild++;
                p->p_waited = 0;
            }
            p->p_stat = SSTOP;
        }
        for (struct lwp* l : ilist<&lwp::l_sibling>(p->p_lwps)) {
            if (l == curlwp) continue;
            lwp_lock(l);
            l->l_flag |= LW_WSUSPEND | LW_WREBOOT;
            if (l->l_stat == LSSLEEP && (l->l_flag & LW_SINTR))
                setrunnable(l);  // releases the lock
            else
                lwp_unlock(l);
        }
        if (p->p_lock != nullptr) mutex_exit(p->p_lock);
    }
    if (proc_lock != nullptr) mutex_exit(proc_lock);
    struct cpu_info* ci = &cpu_info_store;
    mutex_spin_enter(ci->ci_schedstate.spc_mutex);
    cpu_need_resched(ci, RESCHED_IMMED);
    mutex_spin_exit(ci->ci_schedstate.spc_mutex);
}

// ---- Once a second.

namespace {

constexpr int kSigKill = 9;
constexpr int kSigXcpu = 24;

// The signal p's CPU-time limit calls for after runtm seconds, or 0; p_lock
// held.  Past the soft limit the process is warned and given five more
// seconds, each time, until the hard limit ends it.
int cpu_limit_check(struct proc* p, rlim_t runtm) {
    const struct rlimit* rlim = &p->p_limit->pl_rlimit[RLIMIT_CPU];
    if (runtm < rlim->rlim_cur) return 0;
    if (runtm >= rlim->rlim_max) {
        const char* why = "exceeded RLIMIT_CPU";
        log(LOG_NOTICE, "pid %d is killed: %s\n", static_cast<int>(p->p_pid), why);
        tpr_t tpr = tprintf_open(p);
        if (struct tty* tp = tpr != nullptr ? prf_session_tty(tpr) : nullptr)
            ttyprintf(tp, "pid %d, command %s, is killed: %s\n", static_cast<int>(p->p_pid), p->p_comm, why);
        tprintf_close(tpr);
        return kSigKill;
    }
    // A record shared with other processes is theirs too: the extra time
    // goes into a private copy, or, with no memory for one, is not given.
    if (rlim->rlim_cur < rlim->rlim_max && lim_privatise_nowait(p)) {
        struct plimit* lim = p->p_limit;
        mutex_enter(&lim->pl_lock);
        struct rlimit* cpu = &lim->pl_rlimit[RLIMIT_CPU];
        cpu->rlim_cur = cpu->rlim_max - cpu->rlim_cur > 5 ? cpu->rlim_cur + 5 : cpu->rlim_max;
        mutex_exit(&lim->pl_lock);
    }
    return kSigXcpu;
}

}  // namespace

// The process locks are taken only once they exist.
void sched_pstats(void) NO_THREAD_SAFETY_ANALYSIS {
    static int lavg_count;
    const int clkhz = stathz != 0 ? stathz : hz;
    sched_pstats_ticks++;
    bool lavg = ++lavg_count == 5;
    if (lavg) lavg_count = 0;
    int nrun = 0;

    if (proc_lock != nullptr) mutex_enter(proc_lock);
    for (struct proc* p : ilist<&proc::p_list>(allproc_head)) {
        if (p->p_flag & (PK_MARKER | PK_SYSTEM)) continue;
        if (p->p_lock != nullptr) mutex_enter(p->p_lock);
        int64_t runtm = p->p_rtime.sec;
        for (struct lwp* l : ilist<&lwp::l_sibling>(p->p_lwps)) {
            if (l->l_flag & LW_IDLE) continue;
            lwp_lock(l);
            runtm += l->l_rtime.sec;
            l->l_swtime++;
            sched_lwp_stats(l);
            if (lavg) {
                if ((l->l_flag & (LW_SINTR | LW_SYSTEM)) == 0 &&
                    (l->l_stat == LSIDL || l->l_stat == LSRUN || l->l_stat == LSONPROC))
                    nrun++;
                else if (l->l_stat == LSSLEEP && l->l_slptime <= 1)
                    nrun++;
            }
            lwp_unlock(l);
            l->l_pctcpu = (fixpt_t)(((uint64_t)l->l_pctcpu * ccpu) >> FSHIFT);
            if (l->l_slptime == 0) {
                u_int ticks = atomic_swap_uint(&l->l_cpticks, 0);
                l->l_pctcpu += (fixpt_t)((100 * (((uint64_t)ticks << FSHIFT) / clkhz)) >> FSHIFT);
            }
        }
        p->p_pctcpu = (fixpt_t)(((uint64_t)p->p_pctcpu * ccpu) >> FSHIFT);
        int sig = 0;
        if (runtm < 0) {
            static bool warned;
            if (!warned) {
                warned = true;
                kern::printf("WARNING: negative runtime; monotonic clock has gone backwards\n");
            }
        } else if (p->p_limit != nullptr) {
            sig = cpu_limit_check(p, static_cast<rlim_t>(runtm));
        }
        if (p->p_lock != nullptr) mutex_exit(p->p_lock);
        if (sig != 0) psignal(p, sig);
    }
    if (proc_lock != nullptr) mutex_exit(proc_lock);

    if (lavg) {
        for (int i = 0; i < 3; i++)
            averunnable.ldavg[i] =
                (fixpt_t)(((uint64_t)cexp[i] * averunnable.ldavg[i] +
                           (uint64_t)nrun * FSCALE * (FSCALE - cexp[i])) >> FSHIFT);
    }
    cv_broadcast(&lbolt);
}

void synch_init(void) { cv_init(&lbolt, "lbolt"); }
