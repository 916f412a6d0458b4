// The event-queue object behind a kqueue descriptor (f_object).
#pragma once

#include "sys/condvar.h"
#include "sys/event.h"
#include "sys/mutex.h"
#include "sys/select.h"

struct filedesc;

// kq_mutex (a spin lock at the scheduler level, so activation may run from
// interrupts) guards the queue, kq_nqueued and the knotes' status bits.
struct kqueue {
    struct {
        struct knote* tqh_first;
        struct knote** tqh_last;
    } kq_queue;                  // activated knotes, in activation order
    kmutex_t kq_mutex;
    struct filedesc* kq_table;   // the creator's table: where its knotes hang
    struct selinfo kq_selinfo;   // pollers and knotes watching the queue
    kcondvar_t kq_waitcv;        // "kqueue": scanners waiting for an event
    int kq_nqueued;
};

extern "C" {
// The kqueue descriptor's operations.
extern const struct fileops kqueueops;
}
