// Condition variables.
//
// A waiter is queued while it still holds the interlock and releases the
// interlock only once it is on the queue, so a signaller that takes the
// interlock first cannot miss it.

#include "sys/condvar.h"

#include "sys/ilist.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/sleepq.h"
#include "sys/syncobj.h"
#include "sys/systm.h"

namespace {

const char deadcv[] = "deadcv";

inline sleepq_t* cv_sleepq(kcondvar_t* cv) { return reinterpret_cast<sleepq_t*>(&cv->cv_opaque[0]); }
inline const char* cv_wmesg(kcondvar_t* cv) { return static_cast<const char*>(cv->cv_opaque[2]); }

inline kmutex_t* cv_lock(kcondvar_t* cv) {
    kmutex_t* mp;
    (void)sleeptab_lookup(&sleeptab, cv, &mp);
    return mp;
}

static_assert(sizeof(sleepq_t) == 2 * sizeof(void*), "the queue head is two words");

// The sleep queue's lock is handed to sleepq_block, which lets it go; mtx is held on entry and return.
int cv_enter_and_block(kcondvar_t* cv, kmutex_t* mtx, int timo, bool catch_p) NO_THREAD_SAFETY_ANALYSIS {
    struct lwp* l = curlwp;
    l->l_kpriority = true;

    kmutex_t* mp = cv_lock(cv);
    mutex_spin_enter(mp);
    lwp_lock(l);
    lwp_unlock_to(l, mp);
    sleepq_enqueue(cv_sleepq(cv), cv, cv_wmesg(cv), &cv_syncobj);

    mutex_exit(mtx);
    int error = sleepq_block(timo, catch_p);
    mutex_enter(mtx);

    // Leaving for another reason than a wakeup: a cv_signal that chose
    // this thread goes to the next waiter instead of being lost.
    if (error != 0 && !sleepq_empty(cv_sleepq(cv))) cv_signal(cv);
    return error;
}

}  // namespace

struct syncobj cv_syncobj = {
    SOBJ_SLEEPQ_SORTED, cv_unsleep, sleepq_changepri, sleepq_lendpri, syncobj_noowner,
};

const struct lockops cv_lockops = {"Condition variable", 2, nullptr};

void cv_init(kcondvar_t* cv, const char* wmesg) {
    sleepq_init(cv_sleepq(cv));
    cv->cv_opaque[2] = const_cast<char*>(wmesg);
}

void cv_destroy(kcondvar_t* cv) {}

void cv_wait(kcondvar_t* cv, kmutex_t* mtx) { (void)cv_enter_and_block(cv, mtx, 0, false); }

int cv_wait_sig(kcondvar_t* cv, kmutex_t* mtx) { return cv_enter_and_block(cv, mtx, 0, true); }

int cv_timedwait(kcondvar_t* cv, kmutex_t* mtx, int timo) {
    return cv_enter_and_block(cv, mtx, timo, false);
}

int cv_timedwait_sig(kcondvar_t* cv, kmutex_t* mtx, int timo) {
    return cv_enter_and_block(cv, mtx, timo, true);
}

void cv_signal(kcondvar_t* cv) {
    sleepq_t* sq = cv_sleepq(cv);
    if (sleepq_empty(sq)) return;
    kmutex_t* mp = cv_lock(cv);
    mutex_spin_enter(mp);
    if (struct lwp* l = itailq<&lwp::l_sleepchain>(*sq).first()) sleepq_remove(sq, l);
    mutex_spin_exit(mp);
}

void cv_broadcast(kcondvar_t* cv) {
    sleepq_t* sq = cv_sleepq(cv);
    if (sleepq_empty(sq)) return;
    kmutex_t* mp = cv_lock(cv);
    mutex_spin_enter(mp);
    while (struct lwp* l = itailq<&lwp::l_sleepchain>(*sq).first()) sleepq_remove(sq, l);
    mutex_spin_exit(mp);
}

bool cv_has_waiters(kcondvar_t* cv) { return !sleepq_empty(cv_sleepq(cv)); }

bool cv_is_valid(kcondvar_t* cv) {
    const char* w = cv_wmesg(cv);
    return w != nullptr && w != deadcv;
}

void cv_unsleep(struct lwp* l, bool cleanup) { sleepq_unsleep(l, cleanup); }
