// Cross-calls.  See sys/xcall.h.
//
// Low priority: one request at a time is published in xc_low_pri (func and
// arguments) and each target CPU's thread is signalled; a new request
// waits until every thread picked up the previous one (head = tail).
// High priority: the request is run by the serial-level soft interrupt
// xc_sih; a new one waits until the previous one completed (head = done).
// A ticket is the head count after the request; xc_wait waits until the
// done count reaches it.

#include "sys/xcall.h"

#include <machine/cpu.h>
#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "sys/condvar.h"
#include "sys/cpu.h"
#include "sys/evcnt.h"
#include "sys/intr.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/sched.h"
#include "sys/systm.h"


struct evcnt xc_unicast_ev;
struct evcnt xc_broadcast_ev;

namespace {

constexpr u_int XC_SOFTINT_FLAGS = SOFTINT_SERIAL | SOFTINT_MPSAFE;
constexpr pri_t XC_THREAD_PRI = 127;

// One priority's state; xc_lock guards every field.
struct xc_state {
    kmutex_t xc_lock;
    kcondvar_t xc_busy;   // "xclocv" / "xchicv": a request can be taken or completed
    xcfunc_t xc_func;
    void* xc_arg1;
    void* xc_arg2;
    uint64_t xc_headp;    // CPU runs requested
    uint64_t xc_donep;    // CPU runs completed
};

alignas(COHERENCY_UNIT) xc_state xc_low_pri;
alignas(COHERENCY_UNIT) xc_state xc_high_pri;
uint64_t xc_tailp;  // low priority: runs picked up by the threads (xc_low_pri.xc_lock)
void* xc_sih;

inline kcondvar_t* cpu_xcall_cv(struct cpu_info* ci) {
    return reinterpret_cast<kcondvar_t*>(&ci->ci_data.cpu_xcall);
}

inline bool cpu_running(const struct cpu_info* ci) {
    return (ci->ci_schedstate.spc_flags & SPCF_RUNNING) != 0;
}

// Called with xc_low_pri.xc_lock held.
void xc_post_low(struct cpu_info* ci) {
    xc_low_pri.xc_headp++;
    ci->ci_data.cpu_xcall_pending = 1;
    cv_signal(cpu_xcall_cv(ci));
}

uint64_t xc_lowpri(xcfunc_t func, void* arg1, void* arg2, struct cpu_info* ci) {
    xc_state* xc = &xc_low_pri;
    mutex_enter(&xc->xc_lock);
    while (xc->xc_headp != xc_tailp) cv_wait(&xc->xc_busy, &xc->xc_lock);
    xc->xc_func = func;
    xc->xc_arg1 = arg1;
    xc->xc_arg2 = arg2;
    if (ci != nullptr) {
        xc_unicast_ev.ev_count++;
        xc_post_low(ci);
    } else {
        xc_broadcast_ev.ev_count++;
        // This kernel has one CPU.
        struct cpu_info* c = &cpu_info_store;
        if (cpu_running(c)) xc_post_low(c);
    }
    uint64_t where = xc->xc_headp;
    mutex_exit(&xc->xc_lock);
    return where;
}

uint64_t xc_highpri(xcfunc_t func, void* arg1, void* arg2, struct cpu_info* ci) {
    xc_state* xc = &xc_high_pri;
    mutex_enter(&xc->xc_lock);
    while (xc->xc_headp != xc->xc_donep) cv_wait(&xc->xc_busy, &xc->xc_lock);
    xc->xc_func = func;
    xc->xc_arg1 = arg1;
    xc->xc_arg2 = arg2;
    xc->xc_headp += ci != nullptr ? 1 : ncpu;
    uint64_t where = xc->xc_headp;
    mutex_exit(&xc->xc_lock);
    softint_schedule(xc_sih);
    return where | XC_HIGHPRI_TICKET;
}

// The thread of one CPU: picks up the low-priority requests posted to it.
void xc_thread(void*) {
    xc_state* xc = &xc_low_pri;
    struct cpu_info* ci = curcpu();
    mutex_enter(&xc->xc_lock);
    for (;;) {
        while (!ci->ci_data.cpu_xcall_pending) {
            if (xc->xc_headp == xc_tailp) cv_broadcast(&xc->xc_busy);
            cv_wait(cpu_xcall_cv(ci), &xc->xc_lock);
        }
        ci->ci_data.cpu_xcall_pending = 0;
        xcfunc_t func = xc->xc_func;
        void* arg1 = xc->xc_arg1;
        void* arg2 = xc->xc_arg2;
        xc_tailp++;
        mutex_exit(&xc->xc_lock);
        func(arg1, arg2);
        mutex_enter(&xc->xc_lock);
        xc->xc_donep++;
    }
}

// xc_sih, at the serial soft-interrupt level; must not sleep.
void xc__highpri_intr(void*) {
    xc_state* xc = &xc_high_pri;
    xc->xc_func(xc->xc_arg1, xc->xc_arg2);
    mutex_enter(&xc->xc_lock);
    if (++xc->xc_donep == xc->xc_headp) cv_broadcast(&xc->xc_busy);
    mutex_exit(&xc->xc_lock);
}

}  // namespace

void xc_init_cpu(struct cpu_info* ci) {
    // The boot CPU attaches first.
    if (ci->ci_index == 0) {
        libkern::memset(&xc_low_pri, 0, sizeof xc_low_pri);
        libkern::memset(&xc_high_pri, 0, sizeof xc_high_pri);
        mutex_init(&xc_low_pri.xc_lock, MUTEX_DEFAULT, SPL_NONE);
        cv_init(&xc_low_pri.xc_busy, "xclocv");
        mutex_init(&xc_high_pri.xc_lock, MUTEX_DEFAULT, SPL_SOFTSERIAL);
        cv_init(&xc_high_pri.xc_busy, "xchicv");
        xc_tailp = 0;
        xc_sih = softint_establish(XC_SOFTINT_FLAGS, xc__highpri_intr, nullptr);
        evcnt_attach_dynamic(&xc_unicast_ev, EVCNT_KIND_MISC, nullptr, "crosscall", "unicast");
        evcnt_attach_dynamic(&xc_broadcast_ev, EVCNT_KIND_MISC, nullptr, "crosscall", "broadcast");
    }
    cv_init(cpu_xcall_cv(ci), "xcall");
    // Without its thread the CPU's low-priority calls never run; nothing
    // at attach time can do better than carry on.
    (void)kthread_create(XC_THREAD_PRI, KTHREAD_MPSAFE, ci, xc_thread, nullptr, nullptr, "xcall/%u",
                         ci->ci_index);
}

uint64_t xc_broadcast(u_int flags, xcfunc_t func, void* arg1, void* arg2) {
    if (flags & XC_HIGHPRI) return xc_highpri(func, arg1, arg2, nullptr);
    return xc_lowpri(func, arg1, arg2, nullptr);
}

uint64_t xc_unicast(u_int flags, xcfunc_t func, void* arg1, void* arg2, struct cpu_info* ci) {
    if (flags & XC_HIGHPRI) return xc_highpri(func, arg1, arg2, ci);
    return xc_lowpri(func, arg1, arg2, ci);
}

void xc_wait(uint64_t where) {
    xc_state* xc = &xc_low_pri;
    if (where & XC_HIGHPRI_TICKET) {
        xc = &xc_high_pri;
        where &= ~XC_HIGHPRI_TICKET;
    }
    // The done count only grows; a stale read can only send us to the lock.
    if (xc->xc_donep >= where) return;
    mutex_enter(&xc->xc_lock);
    while (where > xc->xc_donep) cv_wait(&xc->xc_busy, &xc->xc_lock);
    mutex_exit(&xc->xc_lock);
}

void xc_ipi_handler(void) { softint_schedule(xc_sih); }
