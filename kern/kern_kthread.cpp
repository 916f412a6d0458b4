// Kernel threads: detached LWPs of proc0 that run one kernel function.
// A joinable thread meets its joiner at an exit barrier before it becomes
// proc0's cached zombie; one join is in progress at a time.

#include "sys/kthread.h"

#include <stdarg.h>

#include <machine/cpu.h>

#include "sys/condvar.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "uvm/uvm_extern.h"

namespace {
// Guards kthread_jtarget. Joiners waiting for the slot and threads waiting to be named all sleep
// on kthread_cv, so every change is a broadcast and each waiter rechecks its own condition.
kmutex_t kthread_lock;
kcondvar_t kthread_cv;
struct lwp* kthread_jtarget;  // the thread a joiner waits for (kthread_lock)
}  // namespace

extern "C" {

void kthread_sysinit(void) {
    mutex_init(&kthread_lock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&kthread_cv, "kthrwait");
    kthread_jtarget = nullptr;
}

// Returns 0, ENOMEM or the error of lwp_create. *lp is written only on success, and by then the
// thread may already be running, so func must not count on finding it set.
int kthread_create(pri_t pri, int flags, struct cpu_info* ci, void (*func)(void*), void* arg, struct lwp** lp,
                   const char* fmt, ...) {
    vaddr_t uaddr = uvm_uarea_system_alloc(ci);
    if (uaddr == 0) return ENOMEM;
    struct lwp* l;
    int error = lwp_create(&lwp0, &proc0, uaddr, LWP_DETACHED, nullptr, 0, func, arg, &l,
                           (flags & KTHREAD_TS) ? SCHED_OTHER : SCHED_RR);
    if (error != 0) {
        uvm_uarea_system_free(uaddr);
        return error;
    }
    if (fmt != nullptr) {
        l->l_name = static_cast<char*>(kmem_alloc(MAXCOMLEN, KM_NONBLOCK));
        if (l->l_name == nullptr) {
            kthread_destroy(l);
            return ENOMEM;
        }
        va_list ap;
        va_start(ap, fmt);
        kern::vsnprintf(l->l_name, MAXCOMLEN, fmt, ap);
        va_end(ap);
    }
    if (pri == PRI_NONE) pri = (flags & KTHREAD_TS) ? MAXPRI_USER : PRI_KERNEL_LOCK;

    mutex_enter(proc0.p_lock);
    lwp_lock(l);
    l->l_priority = pri;
    if (ci != nullptr) {
        if (ci != l->l_cpu) {
            // The LWP's lock changes to the target CPU's mutex before l_cpu does; retaking it
            // means the code below holds the new lock.
            lwp_unlock_to(l, ci->ci_schedstate.spc_mutex);
            lwp_lock(l);
        }
        l->l_pflag |= LP_BOUND;
        l->l_cpu = ci;
    }
    if (flags & KTHREAD_MUSTJOIN) l->l_pflag |= LP_MUSTJOIN;
    if (flags & KTHREAD_INTR) l->l_pflag |= LP_INTR;
    if ((flags & KTHREAD_MPSAFE) == 0) l->l_pflag &= ~LP_MPSAFE;

    // With KTHREAD_IDLE the thread is left off the run queue and is not started here.
    if ((flags & KTHREAD_IDLE) == 0) {
        l->l_stat = LSRUN;
        sched_enqueue(l, false);
        resched_cpu(l);
        lwp_unlock(l);
    } else if (ci != nullptr) {
        lwp_unlock_to(l, ci->ci_schedstate.spc_lwplock);
    } else {
        lwp_unlock(l);
    }
    mutex_exit(proc0.p_lock);
    if (lp != nullptr) *lp = l;
    return 0;
}

void kthread_exit(int ecode) {
    struct lwp* l = curlwp;
    if (ecode != 0)
        kern::printf("WARNING: kthread `%s' (%d) exits with status %d\n",
                     l->l_name != nullptr ? l->l_name : "unnamed", static_cast<int>(l->l_lid), ecode);
    // A joinable thread sleeps here until a joiner names it, however long that takes. Clearing the
    // target releases that joiner and frees the slot for the next.
    if (l->l_pflag & LP_MUSTJOIN) {
        mutex_enter(&kthread_lock);
        while (kthread_jtarget != l) cv_wait(&kthread_cv, &kthread_lock);
        kthread_jtarget = nullptr;
        cv_broadcast(&kthread_cv);
        mutex_exit(&kthread_lock);
    }
    lwp_exit(l);
    panic("kthread_exit");
}

void kthread_destroy(struct lwp* l) { lwp_exit(l); }

// If A joins t1 while B joins t2, B sleeps in the first loop until t1 clears the slot. l needs
// KTHREAD_MUSTJOIN, as only such a thread clears it.
int kthread_join(struct lwp* l) {
    mutex_enter(&kthread_lock);
    while (kthread_jtarget != nullptr) cv_wait(&kthread_cv, &kthread_lock);
    kthread_jtarget = l;
    cv_broadcast(&kthread_cv);
    while (kthread_jtarget == l) cv_wait(&kthread_cv, &kthread_lock);
    mutex_exit(&kthread_lock);
    return 0;
}

}  // extern "C"
