// The big kernel lock: a recursive spin lock counted per CPU and per
// thread, changed at SPL_VM.  Nothing in this uniprocessor kernel takes it;
// it is complete for code that takes it explicitly.  A holder must not
// switch away (the count is per CPU).
#pragma once

#include <stdint.h>

#include "sys/mutex.h"

extern volatile uint8_t kernel_lock;  // 0 free, 1 held
extern uint8_t kernel_lock_dodebug;
extern const struct lockops _kernel_lock_ops;

extern "C" {
void kernel_lock_init(void);
void _kernel_lock(int nlocks);
// nlocks 0: every hold the thread has; -1: exactly one.  *countp (when
// not NULL) gets the holds the thread had before the call.
void _kernel_unlock(int nlocks, int* countp);
bool _kernel_locked_p(void);
// Panics when the caller may not sleep (idle thread, interrupt, soft
// interrupt).
void assert_sleepable(void);
}

#define KERNEL_LOCK(count, lwp) _kernel_lock(count)
#define KERNEL_UNLOCK_ALL(lwp, p) _kernel_unlock(0, (p))
#define KERNEL_UNLOCK_ONE(lwp) _kernel_unlock(-1, NULL)
