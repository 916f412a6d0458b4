// Stand-ins for kernel-thread creation and exit and for a new thread's
// first steps, until the process and LWP code exists.  A kernel thread is
// a detached LWP of proc0 whose kernel stack the machine layer builds
// (cpu_lwp_fork); weak, so the real code replaces each one.

#include <stdarg.h>

#include <machine/atomic.h>
#include <machine/cpu.h>
#include <machine/intr.h>
#include <machine/pmap.h>

#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sleepq.h"
#include "sys/syncobj.h"
#include "sys/systm.h"
#include "sys/turnstile.h"
#include "uvm/uvm_extern.h"

extern "C" void pserialize_switchpoint(void) __attribute__((weak));

extern "C" {

// stand-in: processes and threads (kernel threads)
__attribute__((weak)) int kthread_create(pri_t pri, int flags, struct cpu_info* ci, void (*func)(void*),
                                         void* arg, struct lwp** lp, const char* fmt, ...) {
    vaddr_t uarea = uvm_uarea_system_alloc(ci);
    if (uarea == 0) return ENOMEM;
    auto* l = static_cast<struct lwp*>(kmem_zalloc(sizeof(struct lwp), KM_SLEEPOK));
    struct cpu_info* home = ci != nullptr ? ci : curcpu();
    uvm_lwp_setuarea(l, uarea);
    l->l_cpu = home;
    l->l_stat = LSIDL;
    l->l_flag = LW_SYSTEM;
    l->l_class = (flags & KTHREAD_TS) ? SCHED_OTHER : SCHED_RR;
    l->l_priority = pri != PRI_NONE ? pri : (flags & KTHREAD_TS) ? MAXPRI_USER : PRI_KERNEL_LOCK;
    l->l_inheritedprio = PRI_NONE;
    l->l_kpribase = PRI_KERNEL;
    l->l_syncobj = &sched_syncobj;
    l->l_proc = &proc0;
    l->l_refcnt = 1;
    l->l_lid = ++proc0.p_nlwpid + 1;
    l->l_pflag = ((flags & KTHREAD_MPSAFE) ? LP_MPSAFE : 0) | ((flags & KTHREAD_INTR) ? LP_INTR : 0) |
                 ((flags & KTHREAD_MUSTJOIN) ? 0x100 : 0) | (ci != nullptr ? LP_BOUND : 0);
    l->l_ts = turnstile_alloc();
    callout_init(&l->l_timeout_ch, 0);
    callout_setfunc(&l->l_timeout_ch, sleepq_timeout, l);
    if (fmt != nullptr) {
        l->l_name = static_cast<char*>(kmem_alloc(MAXCOMLEN, KM_SLEEPOK));
        va_list ap;
        va_start(ap, fmt);
        kern::vsnprintf(l->l_name, MAXCOMLEN, fmt, ap);
        va_end(ap);
    }
    cpu_lwp_fork(&lwp0, l, nullptr, 0, func, arg);

    l->l_sibling.le_next = proc0.p_lwps;
    proc0.p_lwps = l;
    proc0.p_nlwps++;

    struct schedstate_percpu* spc = &home->ci_schedstate;
    if (flags & KTHREAD_IDLE) {
        l->l_mutex = spc->spc_lwplock;
    } else {
        mutex_spin_enter(spc->spc_mutex);
        l->l_mutex = spc->spc_mutex;
        l->l_stat = LSRUN;
        sched_enqueue(l, false);
        resched_cpu(l);
        mutex_spin_exit(spc->spc_mutex);
    }
    if (lp != nullptr) *lp = l;
    return 0;
}

// The u-area and the record stay: the thread runs on them until its last
// switch, and nothing here reaps zombies.
__attribute__((weak)) void kthread_exit(int ecode) {
    struct lwp* l = curlwp;
    if (ecode != 0)
        printf("WARNING: kthread `%s' (%d) exits with status %d\n", l->l_name ? l->l_name : "unnamed",
               (int)l->l_lid, ecode);
    lwp_lock(l);
    l->l_stat = LSZOMB;
    lwp_unlock(l);
    lwp_exit_switchaway(l);
}

// stand-in: processes and threads (joining kernel threads)
__attribute__((weak)) int kthread_join(struct lwp* l) {
    // The exited thread's record stays (nothing reaps zombies here).
    while (l->l_stat != LSZOMB) yield();
    return 0;
}

// stand-in: processes and threads (a new thread's first run)
__attribute__((weak)) void lwp_startup(struct lwp* prev, struct lwp* l) {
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

}  // extern "C"
