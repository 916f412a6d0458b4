// Condition variables: `kcondvar_t`.  A thread holding a mutex (the
// interlock) waits until another signals a change of the state the mutex
// protects.  The waiters are on a sleep queue inside the condition
// variable, guarded by the sleeptab bucket lock of its address; the
// address is the wait channel.
//
// Signal while holding the interlock when a wakeup must not be lost: the
// emptiness test of cv_signal and cv_broadcast is made without a lock.
#pragma once

#include <stdint.h>

#include "sys/lwp.h"

struct kmutex;
struct syncobj;
struct lockops;

// Words 0 and 1: the sleep queue head (first waiter, pointer to the last
// link); word 2: the wait message.
struct kcondvar {
    void* cv_opaque[3];
};
typedef struct kcondvar kcondvar_t;

static_assert(sizeof(kcondvar_t) == sizeof(struct cv_storage), "cv_storage must be a kcondvar_t");

extern struct syncobj cv_syncobj;
extern const struct lockops cv_lockops;

extern "C" {
void cv_init(kcondvar_t* cv, const char* wmesg);
void cv_destroy(kcondvar_t* cv);
// The caller holds mtx; it is released while waiting and held again on
// return.  May sleep.
void cv_wait(kcondvar_t* cv, struct kmutex* mtx);
// 0, EINTR or ERESTART.
[[nodiscard]] int cv_wait_sig(kcondvar_t* cv, struct kmutex* mtx);
// 0 or EWOULDBLOCK; timo in clock ticks, 0 for no limit.
[[nodiscard]] int cv_timedwait(kcondvar_t* cv, struct kmutex* mtx, int timo);
// 0, EWOULDBLOCK, EINTR or ERESTART.
[[nodiscard]] int cv_timedwait_sig(kcondvar_t* cv, struct kmutex* mtx, int timo);
void cv_signal(kcondvar_t* cv);
void cv_broadcast(kcondvar_t* cv);
bool cv_has_waiters(kcondvar_t* cv);
bool cv_is_valid(kcondvar_t* cv);
void cv_unsleep(struct lwp* l, bool cleanup);
}
