#pragma once

// A task a host test holds inside its function (on the task thread) until
// the test lets it go: run(&held) blocks there, release() ends it.

#include "sys/condvar.h"
#include "sys/mutex.h"

struct held_task {
    kmutex_t lock;
    kcondvar_t cv;
    bool released = false;

    held_task() {
        mutex_init(&lock, MUTEX_DEFAULT, SPL_NONE);
        cv_init(&cv, "held");
    }
    ~held_task() {
        cv_destroy(&cv);
        mutex_destroy(&lock);
    }
    held_task(const held_task&) = delete;
    held_task& operator=(const held_task&) = delete;

    // The task's function; arg is the held_task.
    static void run(void* arg) {
        auto* h = static_cast<held_task*>(arg);
        mutex_enter(&h->lock);
        while (!h->released) cv_wait(&h->cv, &h->lock);
        mutex_exit(&h->lock);
    }
    void release() {
        mutex_enter(&lock);
        released = true;
        cv_broadcast(&cv);
        mutex_exit(&lock);
    }
};
