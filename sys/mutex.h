// Mutexes: `kmutex_t`, one word that is the whole state of the lock.
//
// An adaptive mutex is owned by a thread; contenders block on the lock's
// turnstile with priority lending.  A spin mutex, used from interrupt
// handlers, only raises the interrupt priority level: on this one CPU it
// never spins.  Adaptive mutexes are taken in thread context only, never
// while a spin mutex is held or the level is raised; spin mutex critical
// sections never sleep.
//
// The uncontended adaptive enter and exit are inline (one compare-and-swap
// plus the preemption counter); everything else is in kern/kern_mutex.cpp.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/atomic.h>
#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/cdefs.h"
#include "sys/lock_annotations.h"
#include "sys/lwp.h"

struct syncobj;

// Adaptive: 0 when free, else the owner's address | MUTEX_BIT_WAITERS.
// Spin: byte 0 holds the spin marker, byte 1 the level, byte 2 the lock
// byte (unused on one CPU), byte 3 zero.
struct CAPABILITY("mutex") kmutex {
    union {
        volatile unsigned long mtxa_owner;
        struct {
            volatile uint8_t mtxs_dummy;
            volatile uint8_t mtxs_ipl;
            volatile uint8_t mtxs_lock;
            volatile uint8_t mtxs_unused;
        } s;
    } u;
};
typedef struct kmutex kmutex_t;

// Types of mutex_init: 0 and MUTEX_SPIN make spin mutexes, MUTEX_ADAPTIVE
// adaptive ones; MUTEX_DEFAULT and MUTEX_DRIVER choose by the level (spin
// above SPL_SOFTSERIAL).
#define MUTEX_ADAPTIVE 1
#define MUTEX_DEFAULT 2
#define MUTEX_DRIVER 3
#define MUTEX_SPIN 4

#define MUTEX_BIT_SPIN 0x1UL
#define MUTEX_BIT_WAITERS 0x2UL
#define MUTEX_THREAD (~0xfUL)
#define MUTEX_DESTROYED 0xfffffff0UL

// Lock-kind record of lock error reports (shared by every lock kind).
struct lockops {
    const char* lo_name;
    int lo_type;  // 0 sleep lock, 1 spin lock, 2 condition variable
    void (*lo_dump)(const volatile void*);
};

// Count of lock errors reported; after the first, lockdebug_abort panics
// at once.
extern volatile uint32_t ld_panic;

extern const struct lockops mutex_adaptive_lockops;
extern const struct lockops mutex_spin_lockops;
extern struct syncobj mutex_syncobj;

extern "C" {
void mutex_init(kmutex_t* mtx, int type, int ipl);
void mutex_destroy(kmutex_t* mtx);
// The out-of-line enter and exit, for every kind and every case.
void mutex_vector_enter(kmutex_t* mtx) ACQUIRE(*mtx);
void mutex_vector_exit(kmutex_t* mtx) RELEASE(*mtx);
[[nodiscard]] int mutex_tryenter(kmutex_t* mtx) TRY_ACQUIRE(1, *mtx);
bool mutex_owned(const kmutex_t* mtx);
struct lwp* mutex_owner(const volatile void* mtx);

void mutex_obj_init(void);
kmutex_t* mutex_obj_alloc(int type, int ipl);
void mutex_obj_hold(kmutex_t* mtx);
bool mutex_obj_free(kmutex_t* mtx);

// Reports a lock error (a second one panics at once) and panics "lock error".
[[noreturn]] void lockdebug_abort(const volatile void* lock, const struct lockops* ops,
                                  const char* func, const char* msg);
void lockdebug_lock_print(void* addr, void (*pr)(const char*, ...));
}

static inline bool mutex_spin_p(const kmutex_t* mtx) {
    return (mtx->u.mtxa_owner & MUTEX_BIT_SPIN) != 0;
}

// Spin mutex enter and exit: a level change and the CPU's nesting count;
// the level saved by the outermost enter is restored by the last exit.
static inline void mutex_spin_enter_inline(kmutex_t* mtx) ACQUIRE(*mtx) NO_THREAD_SAFETY_ANALYSIS {
    int s = _splraise(mtx->u.s.mtxs_ipl);
    struct cpu_info* ci = curcpu();
    if (ci->ci_mtx_count-- == 0) ci->ci_mtx_oldspl = s;
}

static inline void mutex_spin_exit_inline(kmutex_t* mtx) RELEASE(*mtx) NO_THREAD_SAFETY_ANALYSIS {
    struct cpu_info* ci = curcpu();
    int s = ci->ci_mtx_oldspl;
    // The saved level is read before the count reaches 0: from then on an
    // interrupt's outermost spin enter overwrites it with its own level,
    // which this exit would restore and leave the CPU at.
    __asm volatile("" ::: "memory");
    if (++ci->ci_mtx_count == 0) splx(s);
}

// The same operations as mutex_enter and mutex_exit, for callers that know
// the mutex is a spin mutex: that case is inline.
static inline void mutex_spin_enter(kmutex_t* mtx) ACQUIRE(*mtx) NO_THREAD_SAFETY_ANALYSIS {
    if (__predict_true(mutex_spin_p(mtx)))
        mutex_spin_enter_inline(mtx);
    else
        mutex_vector_enter(mtx);
}
static inline void mutex_spin_exit(kmutex_t* mtx) RELEASE(*mtx) NO_THREAD_SAFETY_ANALYSIS {
    if (__predict_true(mutex_spin_p(mtx)))
        mutex_spin_exit_inline(mtx);
    else
        mutex_vector_exit(mtx);
}

// May sleep (adaptive).  The fast path takes a free adaptive mutex; any
// other word (held, spin, destroyed) goes to the slow path.
static inline void mutex_enter(kmutex_t* mtx) ACQUIRE(*mtx) NO_THREAD_SAFETY_ANALYSIS {
    struct lwp* l = curlwp;
    kpreempt_hold(l);
    if (__predict_true(atomic_cas_ulong(&mtx->u.mtxa_owner, 0, (unsigned long)l) == 0)) {
        kpreempt_release(l);
        return;
    }
    l->l_nopreempt--;
    mutex_vector_enter(mtx);
}

// The caller holds mtx.  Without waiters the word goes back to 0 with one
// compare-and-swap; with waiters (or a spin mutex) the slow path runs.
static inline void mutex_exit(kmutex_t* mtx) RELEASE(*mtx) NO_THREAD_SAFETY_ANALYSIS {
    unsigned long l = (unsigned long)curlwp;
    membar_exit();
    if (__predict_true(atomic_cas_ulong(&mtx->u.mtxa_owner, l, 0) == l)) return;
    mutex_vector_exit(mtx);
}

// Holds a mutex for a scope: the lock's extent is the block.  The bodies
// are not analysed (they call through the template's arguments); the
// annotations on the constructor and destructor are what callers see.
template <void (*Enter)(kmutex_t*), void (*Exit)(kmutex_t*)>
class SCOPED_CAPABILITY kmutex_scope {
    kmutex_t* m_;

public:
    explicit kmutex_scope(kmutex_t* m) ACQUIRE(m) NO_THREAD_SAFETY_ANALYSIS : m_(m) { Enter(m_); }
    ~kmutex_scope() RELEASE() NO_THREAD_SAFETY_ANALYSIS { Exit(m_); }
    kmutex_scope(const kmutex_scope&) = delete;
    kmutex_scope& operator=(const kmutex_scope&) = delete;
};
// An adaptive mutex (mutex_enter and mutex_exit).
using mutex_guard = kmutex_scope<mutex_enter, mutex_exit>;
// A spin mutex (mutex_spin_enter and mutex_spin_exit).
using spin_guard = kmutex_scope<mutex_spin_enter, mutex_spin_exit>;
