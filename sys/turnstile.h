// Turnstiles: the sleep queues of contended adaptive mutexes and
// reader/writer locks, with priority lending along the chain of owners.
//
// Every thread owns one turnstile (l_ts) while it is not blocked on a lock.
// The first thread to block on a lock attaches its own turnstile to the
// lock; later ones donate theirs to its ts_free list, and each woken thread
// takes one back (the last one the lock's turnstile itself).
//
// Locking: the chain lock (a spin mutex at SPL_SCHED) of the lock's hash
// chain guards the chain, every turnstile on it and their queues; while a
// thread is blocked on a turnstile its l_mutex is that chain lock.
#pragma once

#include <stdint.h>

#include "sys/lwp.h"
#include "sys/sleepq.h"

struct kmutex;
struct syncobj;

#define TS_READER_Q 0
#define TS_WRITER_Q 1

#define TS_HASH_SIZE 64

struct turnstile {
    struct {
        struct turnstile* le_next;
        struct turnstile** le_prev;
    } ts_chain;                     // hash chain link while attached
    struct turnstile* ts_free;      // turnstiles donated by other waiters
    const volatile void* ts_obj;    // the lock it is attached to
    sleepq_t ts_sleepq[2];          // TS_READER_Q, TS_WRITER_Q
    u_int ts_waiters[2];
    pri_t ts_eprio;                 // priority lent to ts_inheritor
    struct lwp* ts_inheritor;       // receiver of the lent priority, or NULL
    struct {
        struct turnstile* sle_next;
    } ts_pichain;                   // link on the inheritor's l_pi_lenders
};
typedef struct turnstile turnstile_t;

#define TS_WAITERS(ts, q) ((ts)->ts_waiters[(q)])
#define TS_ALL_WAITERS(ts) ((ts)->ts_waiters[TS_READER_Q] + (ts)->ts_waiters[TS_WRITER_Q])
#define TS_FIRST(ts, q) ((ts)->ts_sleepq[(q)].tqh_first)

// The hash chains: ((address >> 3) mod 64).
struct tschain {
    struct kmutex* tc_mutex;
    struct {
        struct turnstile* lh_first;
    } tc_chain;
};
typedef struct tschain tschain_t;

extern tschain_t turnstile_tab[TS_HASH_SIZE];
extern turnstile_t turnstile0;  // the boot thread's

extern "C" {
void turnstile_init(void);
// A constructed turnstile for a new thread, from the pool cache
// "tstilepl" (may sleep); turnstile_free gives it back.
turnstile_t* turnstile_alloc(void);
void turnstile_free(turnstile_t* ts);
// Locks obj's chain and returns obj's turnstile or NULL; the chain stays
// locked either way.
turnstile_t* turnstile_lookup(const volatile void* obj);
// Releases obj's chain lock.
void turnstile_exit(const volatile void* obj);
// Blocks the current thread on queue q of obj (ts from turnstile_lookup,
// chain locked); returns with the chain unlocked, after a wakeup.
void turnstile_block(turnstile_t* ts, int q, const volatile void* obj, struct syncobj* sobj);
// Wakes nl, or the first count threads of queue q; releases the chain lock.
void turnstile_wakeup(turnstile_t* ts, int q, int count, struct lwp* nl);
void turnstile_unsleep(struct lwp* l, bool cleanup);
void turnstile_changepri(struct lwp* l, pri_t pri);
}
