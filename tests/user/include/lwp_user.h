// The test runtime's threads: the LWP calls as the table has them, and a
// user context that starts a new LWP in a function of the program.  errno
// is one word for the whole process: a thread that checks it must be the
// only one making calls that can fail.
#pragma once

#include "sorvik_user.h"

// _lwp_create flags.
#define LWP_DETACHED 0x00000040
#define LWP_SUSPENDED 0x00000080

// The code of a signal sent to one LWP.
#define SI_LWP (-5)

int _lwp_create(const ucontext_t* ucp, unsigned long flags, int32_t* new_lwp);
__attribute__((noreturn)) void _lwp_exit(void);
int32_t _lwp_self(void);
int _lwp_wait(int32_t wait_for, int32_t* departed);
int _lwp_suspend(int32_t target);
int _lwp_continue(int32_t target);
int _lwp_wakeup(int32_t target);
void* _lwp_getprivate(void);
int _lwp_setprivate(void* ptr);
int _lwp_kill(int32_t target, int signo);
int _lwp_detach(int32_t target);

// Fills uc so that an LWP made from it runs start(arg) on the stack
// [stack, stack + size) with private as its thread pointer, in user mode
// with the caller's signal mask; when start returns the LWP exits
// (_lwp_exit).  uc's other fields are zero.
void _lwp_makecontext(ucontext_t* uc, void (*start)(void*), void* arg, void* private_ptr, void* stack,
                      size_t size);
