// A fixture for the thread-safety check's own test: a function that leaves
// a mutex it never took, one that returns with a mutex still held, and a
// guarded field written without its lock.  Each must be reported.
#include "sys/lock_annotations.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"

struct counter {
    kmutex_t lock;
    int value GUARDED_BY(lock);
};

void leaves_unheld(struct counter* c) { mutex_exit(&c->lock); }

void returns_held(struct counter* c, bool early) {
    mutex_enter(&c->lock);
    if (early) return;
    mutex_exit(&c->lock);
}

void writes_unlocked(struct counter* c) { c->value++; }

void guard_scope_ends(struct counter* c, krwlock_t* rw) {
    {
        mutex_guard g(&c->lock);
        c->value = 1;
    }
    c->value = 2;
    rw_guard r(rw, RW_WRITER);
    rw_exit(rw);
    rw_exit(rw);
}
