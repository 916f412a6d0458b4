// Mutexes: initialisation, the contended and spin paths, mutex objects and
// the lock error report shared by every lock kind.
//
// The adaptive-mutex word and the turnstile chain meet as follows: a
// contender sets MUTEX_BIT_WAITERS with the chain lock held and blocks
// without releasing it; the releasing owner clears the word with the same
// chain lock held.  So an exit either sees the waiter's turnstile or the
// contender sees the word change, and no wakeup is lost.

#include "sys/mutex.h"

#include <machine/atomic.h>
#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/lwp.h"
#include "sys/pool.h"
#include "sys/syncobj.h"
#include "sys/systm.h"
#include "sys/turnstile.h"

namespace {

// The mutex object: the lock first, so that the object's address is the
// mutex's.
struct kmutexobj {
    kmutex_t mo_lock;
    volatile uint32_t mo_magic;
    volatile uint32_t mo_refcnt;
};

constexpr uint32_t MUTEX_OBJ_MAGIC = 0x5aa3c85d;

// "mutex": the objects, cache-line aligned against false sharing.
pool_cache_t mutex_obj_cache;

int mutex_obj_ctor(void*, void* obj, int) {
    static_cast<kmutexobj*>(obj)->mo_magic = MUTEX_OBJ_MAGIC;
    return 0;
}

inline struct lwp* owner_of(unsigned long word) {
    return reinterpret_cast<struct lwp*>(word & MUTEX_THREAD);
}

void mutex_dump(const volatile void* cookie) {
    auto* mtx = static_cast<const volatile kmutex_t*>(cookie);
    unsigned long w = mtx->u.mtxa_owner;
    printf_nolog("owner field  : %#018lx wait/spin: %16d/%d\n", w & MUTEX_THREAD,
                 (w & MUTEX_BIT_WAITERS) != 0, (w & MUTEX_BIT_SPIN) != 0);
}

// Re-enables preemption after an adaptive enter, honouring a request made
// while it was off.
inline void preempt_enable(struct lwp* l) {
    if (--l->l_nopreempt == 0 && l->l_dopreempt != 0) kpreempt(0);
}

}  // namespace

volatile uint32_t ld_panic;

const struct lockops mutex_adaptive_lockops = {"Mutex", 0, mutex_dump};
const struct lockops mutex_spin_lockops = {"Mutex", 1, mutex_dump};

struct syncobj mutex_syncobj = {
    SOBJ_SLEEPQ_SORTED, turnstile_unsleep, turnstile_changepri, sleepq_lendpri, mutex_owner,
};

void mutex_init(kmutex_t* mtx, int type, int ipl) {
    mtx->u.mtxa_owner = 0;
    bool spin;
    switch (type) {
    case 0:
    case MUTEX_SPIN:
        spin = true;
        break;
    case MUTEX_ADAPTIVE:
        spin = false;
        break;
    case MUTEX_DEFAULT:
    case MUTEX_DRIVER:
        spin = ipl > SPL_SOFTSERIAL;
        break;
    default:
        panic("mutex_init: impossible type");
    }
    if (spin) {
        mtx->u.s.mtxs_dummy = MUTEX_BIT_SPIN;
        mtx->u.s.mtxs_ipl = static_cast<uint8_t>(ipl);
    }
}

void mutex_destroy(kmutex_t* mtx) { mtx->u.mtxa_owner = MUTEX_DESTROYED; }

// The lock's own implementation is not analysed: it is what the enter and
// exit annotations (sys/mutex.h) describe.
void mutex_vector_enter(kmutex_t* mtx) NO_THREAD_SAFETY_ANALYSIS {
    if (mutex_spin_p(mtx)) {
        mutex_spin_enter_inline(mtx);
        return;
    }

    struct lwp* l = curlwp;
    l->l_nopreempt++;
    for (;;) {
        unsigned long owner = mtx->u.mtxa_owner;
        if (owner == 0) {
            if (atomic_cas_ulong(&mtx->u.mtxa_owner, 0, reinterpret_cast<unsigned long>(l)) == 0)
                break;
            continue;
        }
        // The panic path must never sleep on a lock.
        if (panicstr != nullptr) {
            preempt_enable(l);
            return;
        }
        if (owner_of(owner) == l)
            lockdebug_abort(mtx, &mutex_adaptive_lockops, "mutex_vector_enter",
                            "locking against myself");

        struct turnstile* ts = turnstile_lookup(mtx);
        if (atomic_cas_ulong(&mtx->u.mtxa_owner, owner, owner | MUTEX_BIT_WAITERS) != owner) {
            turnstile_exit(mtx);
            continue;
        }
        turnstile_block(ts, TS_WRITER_Q, mtx, &mutex_syncobj);
    }
    membar_enter();
    preempt_enable(l);
}

void mutex_vector_exit(kmutex_t* mtx) NO_THREAD_SAFETY_ANALYSIS {
    if (mutex_spin_p(mtx)) {
        mutex_spin_exit_inline(mtx);
        return;
    }
    membar_exit();
    if (cold || panicstr != nullptr) {
        mtx->u.mtxa_owner = 0;
        return;
    }
    struct turnstile* ts = turnstile_lookup(mtx);
    mtx->u.mtxa_owner = 0;
    if (ts == nullptr)
        turnstile_exit(mtx);
    else
        turnstile_wakeup(ts, TS_WRITER_Q, TS_WAITERS(ts, TS_WRITER_Q), nullptr);
}

int mutex_tryenter(kmutex_t* mtx) NO_THREAD_SAFETY_ANALYSIS {
    if (mutex_spin_p(mtx)) {
        mutex_spin_enter_inline(mtx);
        return 1;
    }
    unsigned long l = reinterpret_cast<unsigned long>(curlwp);
    if (atomic_cas_ulong(&mtx->u.mtxa_owner, 0, l) == 0) {
        membar_enter();
        return 1;
    }
    return 0;
}

bool mutex_owned(const kmutex_t* mtx) {
    if (mtx == nullptr) return false;
    if (mutex_spin_p(mtx)) return true;
    return owner_of(mtx->u.mtxa_owner) == curlwp;
}

struct lwp* mutex_owner(const volatile void* obj) {
    auto* mtx = static_cast<const volatile kmutex_t*>(obj);
    return owner_of(mtx->u.mtxa_owner);
}

// Once; an object wanted before start-up reaches this step creates the
// cache first.
void mutex_obj_init(void) {
    if (mutex_obj_cache != nullptr) return;
    mutex_obj_cache = pool_cache_init(sizeof(kmutexobj), COHERENCY_UNIT, 0, 0, "mutex", nullptr, SPL_NONE,
                                      mutex_obj_ctor, nullptr, nullptr);
}

kmutex_t* mutex_obj_alloc(int type, int ipl) {
    if (__predict_false(mutex_obj_cache == nullptr)) mutex_obj_init();
    auto* mo = static_cast<kmutexobj*>(pool_cache_get(mutex_obj_cache, PR_SLEEPOK));
    mutex_init(&mo->mo_lock, type, ipl);
    mo->mo_refcnt = 1;
    return &mo->mo_lock;
}

void mutex_obj_hold(kmutex_t* mtx) {
    auto* mo = reinterpret_cast<kmutexobj*>(mtx);
    atomic_inc_32(&mo->mo_refcnt);
}

bool mutex_obj_free(kmutex_t* mtx) {
    auto* mo = reinterpret_cast<kmutexobj*>(mtx);
    membar_exit();
    if (atomic_dec_32_nv(&mo->mo_refcnt) > 0) return false;
    mutex_destroy(&mo->mo_lock);
    pool_cache_put(mutex_obj_cache, mo);
    return true;
}

void lockdebug_abort(const volatile void* lock, const struct lockops* ops, const char* func,
                     const char* msg) {
    if (atomic_inc_32_nv(&ld_panic) != 1) panic("lock error");
    printf_nolog("%s error: %s: %s\n\nlock address : %#018lx\ncurrent cpu  : %18d\n"
                 "current lwp  : %#018lx\n",
                 ops->lo_name, func, msg, reinterpret_cast<unsigned long>(lock),
                 static_cast<int>(curcpu()->ci_cpuid), reinterpret_cast<unsigned long>(curlwp));
    if (ops->lo_dump != nullptr) ops->lo_dump(lock);
    printf_nolog("\n");
    panic("lock error");
}

void lockdebug_lock_print(void* addr, void (*pr)(const char*, ...)) {
    pr("Sorry, kernel not built with the LOCKDEBUG option.\n");
}
