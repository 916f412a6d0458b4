// The private side of callouts, shared with their tests and the host
// thread double: the record inside callout_t and the per-CPU state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/callout.h"
#include "sys/evcnt.h"
#include "sys/icircq.h"
#include "sys/sleepq.h"

struct callout_cpu;

// A circular doubly linked queue; a head is a pair of links too.
struct callout_circq {
    struct callout_circq* cq_next;
    struct callout_circq* cq_prev;
};

#define CALLOUT_BOUND 0x0001
#define CALLOUT_PENDING 0x0002
#define CALLOUT_FIRED 0x0004
#define CALLOUT_INVOKING 0x0008
#define CALLOUT_FLAG_MASK CALLOUT_MPSAFE  // what callout_init keeps of the caller's flags
#define CALLOUT_MAGIC 0x11DEEBA1

#define BUCKETS 1024
#define WHEELSIZE 256
#define WHEELMASK 255
#define WHEELBITS 8

// Every field is guarded by c_cpu->cc_lock; c_cpu itself changes only
// while the callout is idle, under both CPUs' locks.
struct callout_impl {
    struct callout_circq c_list;  // first: a queue link is the callout
    void (*c_func)(void*);
    void* c_arg;
    struct callout_cpu* volatile c_cpu;
    int c_time;      // due, on the owner's cc_ticks
    u_int c_flags;
    u_int c_magic;
};

static_assert(offsetof(callout_impl, c_list) == 0, "a queue link is the start of its callout");

// The to-do list and the wheel's buckets.
using callout_queue = icircq<&callout_impl::c_list, &callout_circq::cq_next, &callout_circq::cq_prev>;
static_assert(sizeof(callout_impl) <= sizeof(callout_t), "the record fits the caller's store");
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(callout_t) == 40 && sizeof(callout_impl) == 32, "the 32-bit layout");
#endif

// Everything here is guarded by cc_lock.
struct callout_cpu {
    struct kmutex* cc_lock;       // SPL_SCHED spin mutex
    sleepq_t cc_sleepq;           // callout_halt's waiters
    u_int cc_nwait;
    u_int cc_ticks;
    struct lwp* cc_lwp;           // running callout_softclock
    struct callout_impl* cc_active;  // whose handler runs now
    struct evcnt cc_ev_late;
    struct evcnt cc_ev_block;
    struct callout_circq cc_todo;
    struct callout_circq cc_wheel[BUCKETS];
    char cc_name1[12];
    char cc_name2[12];
};

extern "C" {
extern struct callout_cpu callout_cpu0;
}

static inline callout_impl* callout_impl_of(callout_t* c) { return reinterpret_cast<callout_impl*>(c); }

// The wheel bucket of a callout due at t, d ticks from now (d > 0).
static inline u_int callout_bucket(int d, int t) {
    u_int ut = static_cast<u_int>(t);
    if (d <= WHEELSIZE) return ut & WHEELMASK;
    if (d <= (1 << (2 * WHEELBITS))) return WHEELSIZE + ((ut >> WHEELBITS) & WHEELMASK);
    if (d <= (1 << (3 * WHEELBITS))) return 2 * WHEELSIZE + ((ut >> (2 * WHEELBITS)) & WHEELMASK);
    return 3 * WHEELSIZE + ((ut >> (3 * WHEELBITS)) & WHEELMASK);
}
