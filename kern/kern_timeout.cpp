// Callouts on a hierarchical timing wheel of 4 x 256 buckets per CPU.
// The clock interrupt moves due buckets onto the to-do list; the clock
// soft interrupt re-files what is not yet due and runs the rest.
//
// Lock order: cc_lock is an SPL_SCHED spin mutex, so callouts can be armed
// from interrupt handlers up to that level; callout_halt drops it before
// its interlock, never the other way round.

#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>

#include "kern/kern_timeout_internal.h"
#include "sys/intr.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/sleepq.h"
#include "sys/syncobj.h"
#include "sys/systm.h"

extern "C" {
struct callout_cpu callout_cpu0;
void* callout_sih;
}

namespace {

void callout_cpu_setup(callout_cpu* cc) {
    cc->cc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_SCHED);
    callout_queue(cc->cc_todo).init();
    for (callout_circq& b : cc->cc_wheel) callout_queue(b).init();
}

// Takes the owner's lock; the owner may change until we hold it.
// Inline: every operation starts here, a driver arms and stops a
// callout for each command.  The lock is the owner's at the time, read
// in a retry loop, so the body is not analysed; callers name it
// c->c_cpu->cc_lock and give it back through callout_unlock.
__attribute__((always_inline)) inline kmutex_t* callout_lock(callout_impl* c) ACQUIRE(c->c_cpu->cc_lock)
    NO_THREAD_SAFETY_ANALYSIS {
    for (;;) {
        callout_cpu* cc = c->c_cpu;
        kmutex_t* lock = cc->cc_lock;
        mutex_spin_enter(lock);
        if (c->c_cpu == cc) return lock;
        mutex_spin_exit(lock);
    }
}

// Releases lock, which callout_lock(c) returned.
__attribute__((always_inline)) inline void callout_unlock(callout_impl* c, kmutex_t* lock)
    RELEASE(c->c_cpu->cc_lock) NO_THREAD_SAFETY_ANALYSIS {
    mutex_spin_exit(lock);
}

// Under the owner's lock; releases it.
__attribute__((always_inline)) inline void callout_schedule_locked(callout_impl* c, kmutex_t* lock, int ticks)
    RELEASE(c->c_cpu->cc_lock) {
    c->c_flags &= ~(CALLOUT_FIRED | CALLOUT_INVOKING);
    callout_cpu* occ = c->c_cpu;
    if (c->c_flags & CALLOUT_PENDING) {
        int old = c->c_time;
        c->c_time = static_cast<int>(static_cast<u_int>(ticks) + occ->cc_ticks);
        // Later: left where it is; the soft clock re-files it when its
        // old bucket comes due.
        if (static_cast<int>(static_cast<u_int>(c->c_time) - static_cast<u_int>(old)) < 0) {
            callout_queue::remove(c);
            callout_queue(occ->cc_todo).insert_tail(c);
        }
        callout_unlock(c, lock);
        return;
    }
    callout_cpu* cc = static_cast<callout_cpu*>(curcpu()->ci_data.cpu_callout);
    if ((c->c_flags & CALLOUT_BOUND) || cc == occ || cc == nullptr || !mutex_tryenter(cc->cc_lock)) {
        c->c_time = static_cast<int>(static_cast<u_int>(ticks) + occ->cc_ticks);
        c->c_flags |= CALLOUT_PENDING;
        callout_queue(occ->cc_todo).insert_tail(c);
    } else {
        c->c_cpu = cc;
        c->c_time = static_cast<int>(static_cast<u_int>(ticks) + cc->cc_ticks);
        c->c_flags |= CALLOUT_PENDING;
        callout_queue(cc->cc_todo).insert_tail(c);
        mutex_spin_exit(cc->cc_lock);
    }
    callout_unlock(c, lock);
}

// Under the callout lock: cancels, returning the fired bit.
bool callout_cancel_locked(callout_impl* c) REQUIRES(c->c_cpu->cc_lock) {
    bool expired = (c->c_flags & CALLOUT_FIRED) != 0;
    if (c->c_flags & CALLOUT_PENDING) callout_queue::remove(c);
    c->c_flags &= ~(CALLOUT_PENDING | CALLOUT_FIRED);
    return expired;
}

}  // namespace

extern "C" {

void callout_startup(void) {
    callout_cpu_setup(&callout_cpu0);
    curcpu()->ci_data.cpu_callout = &callout_cpu0;
}

void callout_init_cpu(struct cpu_info* ci) {
    // The boot CPU's state is callout_cpu0 even when its CPU is attached
    // before main has reached callout_startup (the in-kernel tests).
    if (CPU_IS_PRIMARY(ci) && ci->ci_data.cpu_callout == nullptr) callout_startup();
    callout_cpu* cc = static_cast<callout_cpu*>(ci->ci_data.cpu_callout);
    if (cc == nullptr) {
        cc = static_cast<callout_cpu*>(kmem_zalloc(sizeof(*cc), KM_SLEEPOK));
        if (cc == nullptr) panic("callout_init_cpu (1)");
        callout_cpu_setup(cc);
    } else {
        callout_sih = softint_establish(SOFTINT_CLOCK | SOFTINT_MPSAFE, callout_softclock, nullptr);
        if (callout_sih == nullptr) panic("callout_init_cpu (2)");
    }
    sleepq_init(&cc->cc_sleepq);
    kern::snprintf(cc->cc_name1, sizeof(cc->cc_name1), "late/%u", ci->ci_index);
    evcnt_attach_dynamic(&cc->cc_ev_late, EVCNT_KIND_MISC, nullptr, "callout", cc->cc_name1);
    kern::snprintf(cc->cc_name2, sizeof(cc->cc_name2), "wait/%u", ci->ci_index);
    evcnt_attach_dynamic(&cc->cc_ev_block, EVCNT_KIND_MISC, nullptr, "callout", cc->cc_name2);
    ci->ci_data.cpu_callout = cc;
}

void callout_init(callout_t* cs, u_int flags) {
    callout_impl* c = callout_impl_of(cs);
    callout_queue::new_entry(c);  // the caller's storage may hold anything
    callout_cpu* cc = static_cast<callout_cpu*>(curcpu()->ci_data.cpu_callout);
    flags &= CALLOUT_FLAG_MASK;
    c->c_func = nullptr;
    c->c_magic = CALLOUT_MAGIC;
    if ((flags & CALLOUT_MPSAFE) && cc != nullptr) {
        c->c_flags = flags;
        c->c_cpu = cc;
    } else {
        c->c_flags = flags | CALLOUT_BOUND;
        c->c_cpu = &callout_cpu0;
    }
}

void callout_destroy(callout_t* cs) {
    callout_impl* c = callout_impl_of(cs);
    c->c_magic = 0;
}

void callout_setfunc(callout_t* cs, void (*func)(void*), void* arg) {
    callout_impl* c = callout_impl_of(cs);
    kmutex_t* lock = callout_lock(c);
    c->c_func = func;
    c->c_arg = arg;
    callout_unlock(c, lock);
}

void callout_reset(callout_t* cs, int ticks, void (*func)(void*), void* arg) {
    callout_impl* c = callout_impl_of(cs);
    kmutex_t* lock = callout_lock(c);
    c->c_func = func;
    c->c_arg = arg;
    callout_schedule_locked(c, lock, ticks);
}

void callout_schedule(callout_t* cs, int ticks) {
    callout_impl* c = callout_impl_of(cs);
    callout_schedule_locked(c, callout_lock(c), ticks);
}

bool callout_stop(callout_t* cs) {
    callout_impl* c = callout_impl_of(cs);
    kmutex_t* lock = callout_lock(c);
    bool expired = callout_cancel_locked(c);
    callout_unlock(c, lock);
    return expired;
}

// The interlock is let go only on a run-time condition and the callout
// lock is handed to the sleep queue, neither of which the analysis follows.
bool callout_halt(callout_t* cs, void* interlock) NO_THREAD_SAFETY_ANALYSIS {
    callout_impl* c = callout_impl_of(cs);
    kmutex_t* relock = nullptr;
    kmutex_t* lock = callout_lock(c);
    bool expired = callout_cancel_locked(c);
    struct lwp* l = curlwp;
    for (;;) {
        callout_cpu* cc = c->c_cpu;
        if (cc->cc_active != c || cc->cc_lwp == l) break;
        if (interlock != nullptr) {
            // The callout lock first: it ranks below the interlock.
            mutex_spin_exit(lock);
            relock = static_cast<kmutex_t*>(interlock);
            mutex_exit(relock);
            interlock = nullptr;
        } else {
            cc->cc_nwait++;
            cc->cc_ev_block.ev_count++;
            l->l_kpriority = true;
            lwp_lock(l);
            lwp_unlock_to(l, cc->cc_lock);
            sleepq_enqueue(&cc->cc_sleepq, cc, "callout", &sleep_syncobj);
            (void)sleepq_block(0, false);
        }
        lock = callout_lock(c);
    }
    mutex_spin_exit(lock);
    if (relock != nullptr) mutex_enter(relock);
    return expired;
}

bool callout_pending(callout_t* cs) {
    callout_impl* c = callout_impl_of(cs);
    kmutex_t* lock = callout_lock(c);
    bool r = (c->c_flags & CALLOUT_PENDING) != 0;
    callout_unlock(c, lock);
    return r;
}

bool callout_expired(callout_t* cs) {
    callout_impl* c = callout_impl_of(cs);
    kmutex_t* lock = callout_lock(c);
    bool r = (c->c_flags & CALLOUT_FIRED) != 0;
    callout_unlock(c, lock);
    return r;
}

bool callout_active(callout_t* cs) {
    callout_impl* c = callout_impl_of(cs);
    kmutex_t* lock = callout_lock(c);
    bool r = (c->c_flags & (CALLOUT_PENDING | CALLOUT_FIRED)) != 0;
    callout_unlock(c, lock);
    return r;
}

bool callout_invoking(callout_t* cs) {
    callout_impl* c = callout_impl_of(cs);
    kmutex_t* lock = callout_lock(c);
    bool r = (c->c_flags & CALLOUT_INVOKING) != 0;
    callout_unlock(c, lock);
    return r;
}

void callout_ack(callout_t* cs) {
    callout_impl* c = callout_impl_of(cs);
    kmutex_t* lock = callout_lock(c);
    c->c_flags &= ~CALLOUT_INVOKING;
    callout_unlock(c, lock);
}

void callout_hardclock(void) {
    callout_cpu* cc = static_cast<callout_cpu*>(curcpu()->ci_data.cpu_callout);
    if (cc == nullptr) return;  // a tick before callout_startup
    mutex_spin_enter(cc->cc_lock);
    u_int t = ++cc->cc_ticks;
    callout_queue todo(cc->cc_todo);
    callout_queue due(cc->cc_wheel[t & WHEELMASK]);
    todo.concat(due);
    // A level's bucket comes due when every level below has wrapped.
    for (u_int level = 1; level < 4 && ((t >> ((level - 1) * WHEELBITS)) & WHEELMASK) == 0; level++) {
        callout_queue up(cc->cc_wheel[level * WHEELSIZE + ((t >> (level * WHEELBITS)) & WHEELMASK)]);
        todo.concat(up);
    }
    const bool any = !todo.empty();
    mutex_spin_exit(cc->cc_lock);
    // The soft clock exists once callout_init_cpu has run.
    if (any && callout_sih != nullptr) softint_schedule(callout_sih);
}

void callout_softclock(void*) {
    callout_cpu* cc = static_cast<callout_cpu*>(curcpu()->ci_data.cpu_callout);
    mutex_spin_enter(cc->cc_lock);
    cc->cc_lwp = curlwp;
    callout_queue todo(cc->cc_todo);
    while (callout_impl* c = todo.first()) {
        callout_queue::remove(c);
        int d = static_cast<int>(static_cast<u_int>(c->c_time) - cc->cc_ticks);
        if (d > 0) {
            callout_queue(cc->cc_wheel[callout_bucket(d, c->c_time)]).insert_tail(c);
            continue;
        }
        if (d < 0) cc->cc_ev_late.ev_count++;
        c->c_flags = (c->c_flags & ~(CALLOUT_PENDING | CALLOUT_FIRED | CALLOUT_INVOKING)) | CALLOUT_FIRED |
                     CALLOUT_INVOKING;
        void (*func)(void*) = c->c_func;
        void* arg = c->c_arg;
        cc->cc_active = c;
        mutex_spin_exit(cc->cc_lock);
        (*func)(arg);
        mutex_spin_enter(cc->cc_lock);
        // c is not read again: the handler may have freed it.
        cc->cc_active = nullptr;
        if (cc->cc_nwait != 0) {
            u_int n = cc->cc_nwait;
            cc->cc_nwait = 0;
            sleepq_wake(&cc->cc_sleepq, cc, n, cc->cc_lock);
            mutex_spin_enter(cc->cc_lock);
        }
    }
    cc->cc_lwp = nullptr;
    mutex_spin_exit(cc->cc_lock);
}

}  // extern "C"

namespace {

void db_show_callout_bucket(callout_cpu* cc, callout_circq* q, int index) {
    for (callout_impl* c : callout_queue(*q)) {
        // The symbol table is not loaded into the kernel yet.
        db_printf("%9d %2d/%-4d %16lx  %s\n", c->c_time - static_cast<int>(cc->cc_ticks), index < 0 ? -1 : index / WHEELSIZE,
                  index < 0 ? -WHEELSIZE : index, reinterpret_cast<unsigned long>(c->c_arg), "?");
    }
}

}  // namespace

extern "C" void db_show_callout(long, bool, long, const char*) {
    callout_cpu* cc = &callout_cpu0;
    db_printf("hardclock_ticks now: %d\n", hardclock_ticks);
    db_printf("    ticks  wheel               arg  func\n");
    db_show_callout_bucket(cc, &cc->cc_todo, -1);
    for (int b = 0; b < BUCKETS; b++) db_show_callout_bucket(cc, &cc->cc_wheel[b], b);
}
