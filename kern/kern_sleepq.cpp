// Sleep queues and the hashed sleep table.
//
// A sleeping thread's l_mutex is its queue's lock (a bucket lock here, a
// turnstile chain lock for turnstile sleeps), so whoever holds the thread
// lock may take it off the queue.

#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/ilist.h"
#include "sys/ktrace.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sleepq.h"
#include "sys/syncobj.h"
#include "sys/systm.h"

#include "kern/kern_runq_internal.h"
#include "sys/test_hooks.h"

sleeptab_t sleeptab;

// TEST HOOK: tests of sleeping without real signals set this; it reports
// the result for a pending signal (0 none, EINTR, or ERESTART) in place of
// sigispending and issignal.  Null otherwise.
#ifdef KERNEL_TEST_HOOKS
extern "C" int (*sleepq_signal_hook)(struct lwp* l);
int (*sleepq_signal_hook)(struct lwp* l);
#endif

namespace {

// The bucket locks of the one sleep table.
kmutex_t sleeptab_locks[SLEEPTAB_HASH_SIZE];

bool signal_pending(struct lwp* l) {
    if ((l->l_flag & LW_PENDSIG) == 0) return false;
#ifdef KERNEL_TEST_HOOKS
    if (sleepq_signal_hook != nullptr) return sleepq_signal_hook(l) != 0;
#endif
    return sigispending(l, 0) != 0;
}

// The sleep's result for the signal that ended it: ERESTART when its
// action restarts, EINTR otherwise, 0 when none is to be acted on (a stop
// is taken here, so the sleep resumes once the process continues).
int signal_result(struct lwp* l) {
#ifdef KERNEL_TEST_HOOKS
    if (sleepq_signal_hook != nullptr) return sleepq_signal_hook(l);
#endif
    struct proc* p = l->l_proc;
    mutex_enter(p->p_lock);
    int sig = sigispending(l, 0);
    if (sig == 0 || (sigprop[sig] & SIGPROP_STOP) != 0) sig = issignal(l);
    int error = 0;
    if (sig != 0) error = (SIGACTION(p, sig).sa_flags & SA_RESTART) != 0 ? ERESTART : EINTR;
    mutex_exit(p->p_lock);
    return error;
}

// A queue's threads, linked through l_sleepchain.
using sleepq_view = itailq<&lwp::l_sleepchain>;

// Re-sorts l after a priority change, when its object sorts and it has
// company.
void sq_reinsert(struct lwp* l) {
    sleepq_t* sq = l->l_sleepq;
    if (sq == nullptr || (l->l_syncobj->sobj_flag & SOBJ_SLEEPQ_SORTED) == 0) return;
    sleepq_view q(*sq);
    if (q.first() == l && q.next(l) == nullptr) return;
    q.remove(l);
    sleepq_insert(sq, l, l->l_syncobj);
}

}  // namespace

void sleeptab_init(sleeptab_t* st) {
    for (int i = 0; i < SLEEPTAB_HASH_SIZE; i++) {
        kmutex_t* m = st == &sleeptab ? &sleeptab_locks[i] : mutex_obj_alloc(MUTEX_DEFAULT, SPL_SCHED);
        if (st == &sleeptab) mutex_init(m, MUTEX_DEFAULT, SPL_SCHED);
        st->st_queues[i].st_mutex = m;
        sleepq_init(&st->st_queues[i].st_queue);
    }
}

void sleepq_init(sleepq_t* sq) { sleepq_view(*sq).init(); }

void sleepq_insert(sleepq_t* sq, struct lwp* l, struct syncobj* sobj) {
    sleepq_view q(*sq);
    if (sobj->sobj_flag & SOBJ_SLEEPQ_SORTED) {
        pri_t pri = lwp_eprio(l);
        for (struct lwp* l2 : q) {
            if (lwp_eprio(l2) < pri) {
                q.insert_before(l2, l);
                return;
            }
        }
        q.insert_tail(l);
    } else if (sobj->sobj_flag & SOBJ_SLEEPQ_LIFO) {
        q.insert_head(l);
    } else {
        q.insert_tail(l);
    }
}

void sleepq_enqueue(sleepq_t* sq, const void* wchan, const char* wmesg, struct syncobj* sobj) {
    struct lwp* l = curlwp;
    l->l_syncobj = sobj;
    l->l_wchan = wchan;
    l->l_sleepq = sq;
    l->l_wmesg = wmesg;
    l->l_stat = LSSLEEP;
    l->l_slptime = 0;
    l->l_sleeperr = 0;
    sleepq_insert(sq, l, sobj);
    l->l_slpticks = (u_int)hardclock_ticks;
    sched_slept(l);
}

int sleepq_block(int timo, bool catch_p) {
    struct lwp* l = curlwp;
    int error = 0;
    bool early = false;

    // A sleep is a switch inside the kernel: both records say so.  Lock
    // waits get none, and the lock's sync object is gone by the time this
    // LWP is back, so that is settled now for both.
    const bool lock_wait = l->l_syncobj == &mutex_syncobj || l->l_syncobj == &rw_syncobj;
    if (!lock_wait && ktrace_on && ktr_point(KTRFAC_CSW)) ktr_csw(1, 0);

    if (catch_p) {
        l->l_flag |= LW_SINTR;
        if (l->l_flag & LW_EXITREQ_MASK) {
            l->l_flag &= ~LW_CANCELLED;
            lwp_unsleep(l, true);
            return EINTR;
        }
        if (signal_pending(l)) {
            lwp_unsleep(l, true);
            early = true;
        }
    }

    if (!early) {
        if (timo != 0) {
            callout_schedule(&l->l_timeout_ch, timo);
            mi_switch(l);
            // A timeout wins over a signal that came with it.
            if (callout_halt(&l->l_timeout_ch, nullptr)) {
                error = EWOULDBLOCK;
                catch_p = false;
            }
        } else {
            mi_switch(l);
        }
    }

    if (catch_p) {
        if (l->l_flag & LW_EXITREQ_MASK)
            error = EINTR;
        else if (l->l_flag & LW_PENDSIG)
            error = signal_result(l);
    }
    if (!lock_wait && ktrace_on && ktr_point(KTRFAC_CSW)) ktr_csw(0, 0);
    return error;
}

void sleepq_remove(sleepq_t* sq, struct lwp* l) {
    sleepq_view(*sq).remove(l);
    l->l_flag &= ~LW_SINTR;
    l->l_syncobj = &sched_syncobj;
    l->l_wchan = nullptr;
    l->l_sleepq = nullptr;

    struct cpu_info* ci = l->l_cpu;
    struct schedstate_percpu* spc = &ci->ci_schedstate;

    if (l->l_stat != LSSLEEP) {
        lwp_setlock(l, spc->spc_lwplock);
        return;
    }
    if (l->l_pflag & LP_RUNNING) {
        // Not yet switched away: back on the CPU without the run queue.
        l->l_slptime = 0;
        l->l_stat = LSONPROC;
        lwp_setlock(l, spc->spc_lwplock);
        return;
    }

    l->l_slpticksum += (u_int)hardclock_ticks - l->l_slpticks;
    sched_wakeup(l);
    ci = sched_takecpu(l);
    l->l_cpu = ci;
    spc = &ci->ci_schedstate;
    // The run-queue lock is a spin mutex (sched_cpuattach).
    mutex_spin_enter_inline(spc->spc_mutex);
    lwp_setlock(l, spc->spc_mutex);
    sched_setrunnable(l);
    l->l_slptime = 0;
    l->l_stat = LSRUN;
    kern_runq::enqueue<false>(l);  // sched_enqueue (l, false)
    mutex_spin_exit_inline(spc->spc_mutex);
}

void sleepq_wake(sleepq_t* sq, const void* wchan, u_int expected, kmutex_t* mp) {
    for (struct lwp* l : sleepq_view(*sq).safe()) {
        if (expected == 0) break;
        if (l->l_wchan != wchan) continue;
        sleepq_remove(sq, l);
        expected--;
    }
    mutex_spin_exit(mp);
}

// The caller's lwp lock is let go only when cleanup asks.
void sleepq_unsleep(struct lwp* l, bool cleanup) NO_THREAD_SAFETY_ANALYSIS {
    kmutex_t* mp = l->l_mutex;
    sleepq_remove(l->l_sleepq, l);
    if (cleanup) mutex_spin_exit(mp);
}

void sleepq_timeout(void* arg) {
    struct lwp* l = static_cast<struct lwp*>(arg);
    lwp_lock(l);
    if (l->l_wchan == nullptr) {
        lwp_unlock(l);
        return;
    }
    lwp_unsleep(l, true);
}

void sleepq_changepri(struct lwp* l, pri_t pri) {
    l->l_priority = pri;
    sq_reinsert(l);
}

void sleepq_lendpri(struct lwp* l, pri_t pri) {
    l->l_inheritedprio = pri;
    sq_reinsert(l);
}

// The mutex is let go only when the caller asks.
int sleepq_abort(kmutex_t* mtx, int unlock) NO_THREAD_SAFETY_ANALYSIS {
    int s = splhigh();
    splx(SPL_NONE);  // lets pending interrupts and soft interrupts run
    splx(s);
    if (mtx != nullptr && unlock != 0) mutex_exit(mtx);
    return 0;
}

struct lwp* syncobj_noowner(const volatile void*) { return nullptr; }

struct syncobj lwp_park_sobj = {SOBJ_SLEEPQ_LIFO, sleepq_unsleep, sleepq_changepri,
                                sleepq_lendpri, syncobj_noowner};
struct syncobj select_sobj = {SOBJ_SLEEPQ_FIFO, sleepq_unsleep, sleepq_changepri,
                              sleepq_lendpri, syncobj_noowner};
