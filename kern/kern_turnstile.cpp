// Turnstiles: blocking on contended adaptive mutexes and reader/writer
// locks, with transitive priority lending to the owners.
//
// The lending walk takes other threads' locks only by trying, and never
// drops the blocking thread's own lock (the chain lock), so it needs no
// lock order between threads.

#include "sys/turnstile.h"

#include <stddef.h>

#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/ilist.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/sched.h"
#include "sys/sleepq.h"
#include "sys/syncobj.h"
#include "sys/systm.h"

tschain_t turnstile_tab[TS_HASH_SIZE];
turnstile_t turnstile0;

namespace {

inline tschain_t* chain_of(const volatile void* obj) {
    return &turnstile_tab[(reinterpret_cast<uintptr_t>(obj) >> 3) % TS_HASH_SIZE];
}

// "tstilepl": every thread's turnstile but the boot thread's.
pool_cache_t turnstile_cache;

// The constructor of turnstile_cache, also run on turnstile0.
int turnstile_ctor(void*, void* obj, int) {
    auto* ts = static_cast<turnstile_t*>(obj);
    *ts = turnstile_t{};
    sleepq_init(&ts->ts_sleepq[TS_READER_Q]);
    sleepq_init(&ts->ts_sleepq[TS_WRITER_Q]);
    return 0;
}

// The turnstiles attached on a hash chain; those lending to a thread
// (l_pi_lenders); those donated to a lock's turnstile (its ts_free, a list
// whose head is the turnstile's own field).
using chain_list = ilist<&turnstile::ts_chain>;
using lender_list = islist<&turnstile::ts_pichain>;
using donated_list = islist<&turnstile::ts_free>;

void chain_insert(tschain_t* tc, turnstile_t* ts) { chain_list(tc->tc_chain).insert_head(ts); }

void chain_remove(turnstile_t* ts) { chain_list::remove(ts); }

// Calls the lend operation of l's synchronisation object.
inline void lendpri(struct lwp* l, pri_t pri) { (*l->l_syncobj->sobj_lendpri)(l, pri); }

// Lends the current thread's effective priority along the chain of lock
// owners, starting with the lock it is about to sleep on.  The current
// thread's lock (`mine`) is held throughout.
// Each owner's lock is taken only when it is not one already held.
void turnstile_lendpri(struct lwp* l) NO_THREAD_SAFETY_ANALYSIS {
    kmutex_t* mine = l->l_mutex;
    kmutex_t* held = nullptr;  // cur's lock when taken here
    pri_t prio = lwp_eprio(l);
    struct lwp* cur = l;

    for (;;) {
        if (cur->l_wchan == nullptr) break;
        struct lwp* owner = (*cur->l_syncobj->sobj_owner)(cur->l_wchan);
        // The owner being the lender itself is a deadlock the lock's own
        // checks report; the owner being cur cannot make progress either.
        if (owner == nullptr || owner == l || owner == cur) break;

        kmutex_t* olock = owner->l_mutex;
        kmutex_t* taken = nullptr;
        if (olock != mine && olock != held) {
            if (!mutex_tryenter(olock)) {
                // Start over from the current thread.
                if (held != nullptr) mutex_spin_exit(held);
                held = nullptr;
                cur = l;
                prio = lwp_eprio(l);
                continue;
            }
            taken = olock;
        }
        if (lwp_eprio(owner) >= prio) {
            if (taken != nullptr) mutex_spin_exit(taken);
            break;
        }

        turnstile_t* ts = cur->l_ts;
        if (ts->ts_inheritor == nullptr) {
            ts->ts_inheritor = owner;
            ts->ts_eprio = prio;
            lender_list(owner->l_pi_lenders).insert_head(ts);
            if (prio != owner->l_inheritedprio) lendpri(owner, prio);
        } else if (ts->ts_eprio < prio) {
            ts->ts_eprio = prio;
            if (prio != owner->l_inheritedprio) lendpri(owner, prio);
        }

        if (held != nullptr && held != olock) {
            mutex_spin_exit(held);
            held = nullptr;
        }
        if (taken != nullptr) held = taken;
        cur = owner;
    }
    if (held != nullptr) mutex_spin_exit(held);
}

// The releasing owner gives back what ts lent it: its inherited priority
// drops to the highest of the turnstiles still lending to it.
// The thread's lock is taken only while it is its CPU's.
void turnstile_unlendpri(turnstile_t* ts) NO_THREAD_SAFETY_ANALYSIS {
    struct lwp* l = curlwp;
    ts->ts_inheritor = nullptr;

    kmutex_t* lock = l->l_mutex;
    bool dolock = lock == l->l_cpu->ci_schedstate.spc_lwplock;
    if (dolock) mutex_spin_enter(lock);

    pri_t prio = PRI_NONE;
    lender_list lenders(l->l_pi_lenders);
    (void)lenders.remove_if([ts](turnstile_t* t) { return t == ts; });
    for (turnstile_t* t : lenders)
        if (t->ts_eprio > prio) prio = t->ts_eprio;
    if (prio != l->l_inheritedprio) lendpri(l, prio);

    if (dolock) mutex_spin_exit(lock);
}

}  // namespace

// The chain locks live as long as the kernel, so they are static rather
// than mutex objects.  Initialisation creates the cache once and may be
// repeated while no thread is blocked.
namespace {
kmutex_t turnstile_chain_locks[TS_HASH_SIZE];

void turnstile_cache_init() {
    if (turnstile_cache != nullptr) return;
    turnstile_cache = pool_cache_init(sizeof(turnstile_t), 0, 0, 0, "tstilepl", nullptr, SPL_NONE, turnstile_ctor,
                                      nullptr, nullptr);
}
}  // namespace

void turnstile_init(void) {
    for (size_t i = 0; i < TS_HASH_SIZE; i++) {
        tschain_t& tc = turnstile_tab[i];
        chain_list(tc.tc_chain).init();
        mutex_init(&turnstile_chain_locks[i], MUTEX_DEFAULT, SPL_SCHED);
        tc.tc_mutex = &turnstile_chain_locks[i];
    }
    turnstile_cache_init();
    (void)turnstile_ctor(nullptr, &turnstile0, 0);
}

// A thread made before turnstile_init creates the cache first.
turnstile_t* turnstile_alloc(void) {
    if (__predict_false(turnstile_cache == nullptr)) turnstile_cache_init();
    return static_cast<turnstile_t*>(pool_cache_get(turnstile_cache, PR_SLEEPOK));
}

void turnstile_free(turnstile_t* ts) {
    if (ts != &turnstile0) pool_cache_put(turnstile_cache, ts);
}

// The chain's lock, chosen by obj's hash, is let go by the caller.
turnstile_t* turnstile_lookup(const volatile void* obj) NO_THREAD_SAFETY_ANALYSIS {
    tschain_t* tc = chain_of(obj);
    mutex_spin_enter(tc->tc_mutex);
    for (turnstile_t* ts : chain_list(tc->tc_chain))
        if (ts->ts_obj == obj) return ts;
    return nullptr;
}

// Lets go the chain lock turnstile_lookup took, chosen by obj's hash.
void turnstile_exit(const volatile void* obj) NO_THREAD_SAFETY_ANALYSIS { mutex_spin_exit(chain_of(obj)->tc_mutex); }

void turnstile_block(turnstile_t* ts, int q, const volatile void* obj, struct syncobj* sobj) {
    struct lwp* l = curlwp;
    tschain_t* tc = chain_of(obj);
    kmutex_t* lock = tc->tc_mutex;
    turnstile_t* ots = l->l_ts;

    if (ts == nullptr) {
        ts = ots;
        ts->ts_obj = obj;
        ts->ts_inheritor = nullptr;
        chain_insert(tc, ts);
    } else {
        donated_list(ts->ts_free).insert_head(ots);
        l->l_ts = ts;
    }
    ts->ts_waiters[q]++;

    lwp_lock(l);
    lwp_unlock_to(l, lock);

    pri_t obase = l->l_kpribase;
    l->l_kpriority = true;
    if (l->l_kpribase < PRI_KERNEL_LOCK) l->l_kpribase = PRI_KERNEL_LOCK;

    sleepq_enqueue(&ts->ts_sleepq[q], const_cast<const void*>(obj), "tstile", sobj);

    l->l_nopreempt++;
    turnstile_lendpri(l);
    (void)sleepq_block(0, false);

    l->l_kpribase = obase;
    if (--l->l_nopreempt == 0 && l->l_dopreempt != 0) kpreempt(0);
}

// Lets go the chain lock turnstile_lookup took, chosen by the lock's hash.
void turnstile_wakeup(turnstile_t* ts, int q, int count, struct lwp* nl) NO_THREAD_SAFETY_ANALYSIS {
    tschain_t* tc = chain_of(ts->ts_obj);
    kmutex_t* lock = tc->tc_mutex;

    if (ts->ts_inheritor != nullptr) turnstile_unlendpri(ts);

    auto wake = [&](struct lwp* l) {
        if (turnstile_t* nts = donated_list(ts->ts_free).remove_head()) {
            donated_list(nts->ts_free).init();  // its own list, empty until it is attached
            l->l_ts = nts;
        } else {
            // The last waiter takes the lock's turnstile with it.
            chain_remove(ts);
            ts->ts_obj = nullptr;
            l->l_ts = ts;
        }
        ts->ts_waiters[q]--;
        sleepq_remove(&ts->ts_sleepq[q], l);
    };

    if (nl != nullptr) {
        wake(nl);
    } else {
        while (count-- > 0) {
            struct lwp* l = TS_FIRST(ts, q);
            if (l == nullptr) break;
            wake(l);
        }
    }
    mutex_spin_exit(lock);
}

void turnstile_unsleep(struct lwp* l, bool cleanup) {
    lwp_unlock(l);
    panic("turnstile_unsleep");
}

void turnstile_changepri(struct lwp* l, pri_t pri) { sleepq_changepri(l, pri); }
