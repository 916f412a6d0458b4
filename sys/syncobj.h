// Synchronisation objects: how a thread waiting on a sleep queue is
// queued, taken off early, re-prioritised and asked for its lock's owner.
// Every waiting thread records its object in l_syncobj; a thread that is
// not asleep has sched_syncobj.
#pragma once

#include "sys/sched.h"

struct lwp;

// sobj_flag: the queueing discipline.
#define SOBJ_SLEEPQ_SORTED 0x01  // by effective priority
#define SOBJ_SLEEPQ_FIFO 0x02
#define SOBJ_SLEEPQ_LIFO 0x04

struct syncobj {
    u_int sobj_flag;
    void (*sobj_unsleep)(struct lwp* l, bool cleanup);
    void (*sobj_changepri)(struct lwp* l, pri_t pri);
    void (*sobj_lendpri)(struct lwp* l, pri_t pri);
    struct lwp* (*sobj_owner)(const volatile void* wchan);
};
typedef struct syncobj syncobj_t;

extern "C" {
struct lwp* syncobj_noowner(const volatile void* wchan);

extern struct syncobj sleep_syncobj;
extern struct syncobj sched_syncobj;
extern struct syncobj lwp_park_sobj;
extern struct syncobj select_sobj;
// cv_syncobj, mutex_syncobj, rw_syncobj: with their locks
// (sys/condvar.h, sys/mutex.h, sys/rwlock.h).

void sched_unsleep(struct lwp* l, bool cleanup);
void sched_changepri(struct lwp* l, pri_t pri);
void sched_lendpri(struct lwp* l, pri_t pri);
}
