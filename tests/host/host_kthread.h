// The host test build's kernel threads and soft interrupts, for the code
// that creates its own threads (cross-calls, work queues) and schedules
// soft interrupts.
//
// kthread_create makes a host thread (tests/host/host_threads.h) and,
// unless created idle, puts it on the run queue; kthread_exit ends it.
// Soft interrupts are off unless a test turns them on: softint_establish
// then returns a handle, and softint_schedule runs the handler at once at
// its level when the current level is below it, as the interrupt exit
// would; otherwise (or while deferred) it stays pending until
// softints_run.
#pragma once

#include <string>
#include <vector>

struct lwp;

namespace host {

// Every kthread_create since the test began.
struct kthread_record {
    std::string name;
    int pri;
    int flags;
    struct lwp* l;
};
extern std::vector<kthread_record> kthreads_created;

// Between tests: soft interrupts off, none pending, no records.  Handles
// given out stay valid (and may be scheduled) for the life of the process.
void softints_reset();
void softints_enable(bool deferred);
// Runs every pending handler, in scheduling order.
void softints_run();
int softints_pending();

}  // namespace host
