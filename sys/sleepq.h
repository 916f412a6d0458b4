// Sleep queues: the threads waiting on one wait channel, kept in the
// hashed table `sleeptab` (tsleep, condition variables) or inside a
// turnstile.
//
// A bucket's lock (an SPL_SCHED spin mutex) guards its queue; a thread on
// the queue has that lock as its l_mutex, so locking the thread locks its
// queue.
#pragma once

#include <stdint.h>

#include "sys/lock_annotations.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/syncobj.h"

struct kmutex;

// Tail queue of threads linked through l_sleepchain.
struct sleepq {
    struct lwp* tqh_first;
    struct lwp** tqh_last;
};
typedef struct sleepq sleepq_t;

#define SLEEPTAB_HASH_SHIFT 8
#define SLEEPTAB_HASH_SIZE 128
#define SLEEPTAB_HASH_MASK (SLEEPTAB_HASH_SIZE - 1)
#define SLEEPTAB_HASH(wchan) \
    ((((uintptr_t)(wchan)) >> SLEEPTAB_HASH_SHIFT) & SLEEPTAB_HASH_MASK)

struct sleeptab {
    struct {
        struct kmutex* st_mutex;
        sleepq_t st_queue;
    } st_queues[SLEEPTAB_HASH_SIZE];
};
typedef struct sleeptab sleeptab_t;

extern "C" {
extern sleeptab_t sleeptab;

void sleeptab_init(sleeptab_t* st);
void sleepq_init(sleepq_t* sq);
// Queues curlwp; the caller holds the queue's lock and made it curlwp's.
void sleepq_enqueue(sleepq_t* sq, const void* wchan, const char* wmesg, struct syncobj* sobj);
// Switches away; returns 0, EWOULDBLOCK, EINTR or ERESTART.  May sleep.
[[nodiscard]] int sleepq_block(int timo, bool catch_p);
void sleepq_remove(sleepq_t* sq, struct lwp* l);
// Wakes up to `expected` threads on wchan (u_int -1: all), releases mp.
void sleepq_wake(sleepq_t* sq, const void* wchan, u_int expected, struct kmutex* mp) RELEASE(*mp);
void sleepq_unsleep(struct lwp* l, bool cleanup);
void sleepq_timeout(void* arg);
void sleepq_changepri(struct lwp* l, pri_t pri);
void sleepq_lendpri(struct lwp* l, pri_t pri);
int sleepq_abort(struct kmutex* mtx, int unlock);
// Inserts l by the discipline of sobj (exported for the turnstiles).
void sleepq_insert(sleepq_t* sq, struct lwp* l, struct syncobj* sobj);
}

// The queue and lock of wchan's bucket.
static inline sleepq_t* sleeptab_lookup(sleeptab_t* st, const void* wchan, struct kmutex** mp) {
    auto& b = st->st_queues[SLEEPTAB_HASH(wchan)];
    *mp = b.st_mutex;
    return &b.st_queue;
}

static inline bool sleepq_empty(const sleepq_t* sq) { return sq->tqh_first == nullptr; }
