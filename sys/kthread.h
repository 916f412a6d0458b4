// Kernel threads: threads of process 0 that run one kernel function and
// never return to user mode.
#pragma once

#include <stdarg.h>

#include <machine/types.h>

#include "sys/cdefs.h"
#include "sys/sched.h"

struct lwp;
struct cpu_info;

// kthread_create flags.
#define KTHREAD_IDLE 0x01     // not started: the creator starts it (idle threads)
#define KTHREAD_MPSAFE 0x02   // runs without the big kernel lock
#define KTHREAD_INTR 0x04     // soft-interrupt service thread
#define KTHREAD_TS 0x08       // time-sharing class, default priority 63
#define KTHREAD_MUSTJOIN 0x10 // kthread_join will wait for it

#define MAXCOMLEN 16

extern "C" {
// The join state, before any thread is made (start-up).
void kthread_sysinit(void);
// Ends a thread made with KTHREAD_IDLE that never ran.
void kthread_destroy(struct lwp* l);
// Creates a thread of proc0 running func(arg) at priority pri (-1: the
// class's default), bound to ci when given; stores it through lp when not
// NULL.  0, ENOMEM or lwp_create's error.  The name (cut at 15
// characters) comes from fmt.
int kthread_create(pri_t pri, int flags, struct cpu_info* ci, void (*func)(void*), void* arg,
                   struct lwp** lp, const char* fmt, ...) __printflike(7, 8);
// Waits for a thread made with KTHREAD_MUSTJOIN to exit; 0 or an error
// number.
int kthread_join(struct lwp* l);
// Ends the calling kernel thread.
[[noreturn]] void kthread_exit(int ecode);
// The first machine-independent code a new thread runs, after its first
// switch onto the CPU from prev (NULL when prev exited).
void lwp_startup(struct lwp* prev, struct lwp* l);
}
