// Work queues: a function run on work items by a dedicated kernel thread
// (one per CPU with WQ_PERCPU), so that interrupt handlers and holders of
// spin locks can hand on work that may sleep.
#pragma once

#include <machine/types.h>

#include "sys/sched.h"

struct cpu_info;

#define WQ_MPSAFE 0x1
#define WQ_PERCPU 0x2

// A work item: one link word, the first word of the caller's record while
// it is queued.
struct work {
    void* wk_dummy;
};

struct workqueue;

extern "C" {
// May sleep.  0 and *wqp set, or the error of thread creation.
int workqueue_create(struct workqueue** wqp, const char* name, void (*func)(struct work*, void*), void* arg,
                     pri_t prio, int ipl, int flags);
// Queues wk (not queued already) on ci's worker (the current CPU's when ci
// is NULL); callable from interrupt context up to the queue's level.
void workqueue_enqueue(struct workqueue* wq, struct work* wk, struct cpu_info* ci);
// Waits for the items queued before it, stops the workers, frees the queue.
void workqueue_destroy(struct workqueue* wq);
}
