// Reader/writer locks: `krwlock_t`, one word `rw_owner`.
//
// Many readers or one writer.  Contenders block on the lock's turnstile
// (readers on TS_READER_Q, writers on TS_WRITER_Q) with priority lending
// to a writing owner; a releasing holder hands the lock directly to the
// threads it wakes.  Holders may sleep; the lock is never taken from
// interrupt context.
//
// The uncontended enter and exit are inline; kern/kern_rwlock.cpp has the
// rest.
#pragma once

#include <stdint.h>

#include <machine/atomic.h>
#include <machine/cpu.h>

#include "sys/cdefs.h"
#include "sys/lock_annotations.h"
#include "sys/lwp.h"

struct syncobj;
struct lockops;

struct CAPABILITY("rwlock") krwlock {
    volatile unsigned long rw_owner;
};
typedef struct krwlock krwlock_t;

typedef int krw_t;
#define RW_READER 0
#define RW_WRITER 1

#define RW_HAS_WAITERS 0x1UL
#define RW_WRITE_WANTED 0x2UL
#define RW_WRITE_LOCKED 0x4UL
#define RW_NODEBUG 0x8UL
#define RW_FLAGMASK 0xfUL
#define RW_THREAD (~RW_FLAGMASK)  // owner, or the read count times 16
#define RW_READ_INCR 16UL
#define RW_READ_COUNT_SHIFT 4

extern const struct lockops rwlock_lockops;
extern struct syncobj rw_syncobj;

extern "C" {
void rw_init(krwlock_t* rw);
void rw_destroy(krwlock_t* rw);
// The out-of-line enter and exit, for every case.
void rw_vector_enter(krwlock_t* rw, const krw_t op) ACQUIRE(*rw);
void rw_vector_exit(krwlock_t* rw) RELEASE_GENERIC(*rw);
[[nodiscard]] int rw_vector_tryenter(krwlock_t* rw, const krw_t op) TRY_ACQUIRE(1, *rw);
void rw_downgrade(krwlock_t* rw);
[[nodiscard]] int rw_tryupgrade(krwlock_t* rw);
int rw_read_held(krwlock_t* rw);
int rw_write_held(krwlock_t* rw);
int rw_lock_held(krwlock_t* rw);
struct lwp* rw_owner(const volatile void* rw);

void rw_obj_init(void);
krwlock_t* rw_obj_alloc(void);
void rw_obj_hold(krwlock_t* rw);
bool rw_obj_free(krwlock_t* rw);
}

// May sleep.  Fast path: a reader adds one hold when nobody writes or
// wants to; a writer takes a free lock.
static inline void rw_enter(krwlock_t* rw, const krw_t op) ACQUIRE(*rw) NO_THREAD_SAFETY_ANALYSIS {
    struct lwp* l = curlwp;
    unsigned long o = rw->rw_owner, n;
    if (op == RW_READER) {
        if (__predict_false((o & (RW_WRITE_LOCKED | RW_WRITE_WANTED)) != 0)) goto slow;
        n = o + RW_READ_INCR;
    } else {
        if (__predict_false(o != 0)) goto slow;
        n = reinterpret_cast<unsigned long>(l) | RW_WRITE_LOCKED;
    }
    kpreempt_hold(l);
    if (__predict_true(atomic_cas_ulong(&rw->rw_owner, o, n) == o)) {
        membar_enter();
        kpreempt_release(l);
        return;
    }
    l->l_nopreempt--;
slow:
    rw_vector_enter(rw, op);
}

// Fast path: a release that leaves no waiter to wake.
static inline void rw_exit(krwlock_t* rw) RELEASE_GENERIC(*rw) NO_THREAD_SAFETY_ANALYSIS {
    unsigned long o = rw->rw_owner, n;
    if (o & RW_WRITE_LOCKED)
        n = 0, o = reinterpret_cast<unsigned long>(curlwp) | RW_WRITE_LOCKED;
    else if (__predict_true((o & RW_HAS_WAITERS) == 0 && o >= RW_READ_INCR))
        n = o - RW_READ_INCR;
    else
        goto slow;
    membar_exit();
    if (__predict_true(atomic_cas_ulong(&rw->rw_owner, o, n) == o)) return;
slow:
    rw_vector_exit(rw);
}

static inline int rw_tryenter(krwlock_t* rw, const krw_t op) TRY_ACQUIRE(1, *rw) NO_THREAD_SAFETY_ANALYSIS {
    return rw_vector_tryenter(rw, op);
}

// Holds a reader/writer lock for a scope, as a reader or a writer.  The
// analysis treats both as exclusive: the mode is a run-time argument.
class SCOPED_CAPABILITY rw_guard {
    krwlock_t* rw_;

public:
    rw_guard(krwlock_t* rw, krw_t op) ACQUIRE(rw) : rw_(rw) { rw_enter(rw_, op); }
    ~rw_guard() RELEASE() { rw_exit(rw_); }
    rw_guard(const rw_guard&) = delete;
    rw_guard& operator=(const rw_guard&) = delete;
};
