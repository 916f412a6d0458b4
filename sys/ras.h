// Restartable atomic sequences: short user instruction runs that the
// kernel starts over when an LWP is switched back in strictly inside one
// (kern/kern_ras.cpp).  The context switch reads a process's list without
// a lock.
#pragma once

#include <stddef.h>

#include <machine/types.h>

#include "sys/syscallargs_time.h"

struct lwp;
struct proc;

// One sequence [ras_startaddr, ras_endaddr) of a process, on p_raslist,
// newest first.  Writers hold p_auxlock; a record leaves the list before
// ras_sync and is freed after it.
struct ras {
    struct ras* ras_next;
    void* ras_startaddr;
    void* ras_endaddr;  // the first address after the sequence
};

#define RAS_INSTALL 0
#define RAS_PURGE 1
#define RAS_PURGE_ALL 2

// The most sequences one process may hold.
#define RAS_PER_PROC 16

struct sys_rasctl_args {
    syscallarg(void*) addr;
    syscallarg(size_t) len;
    syscallarg(int) op;
};

extern "C" {
extern int ras_per_proc;

// The start of p's sequence that strictly contains addr (start < addr <
// end), or (void *)-1.  Takes no lock; called with preemption disabled
// (the context switch).
void* ras_lookup(struct proc* p, void* addr);
// Gives child a copy of each of parent's sequences; 0.
int ras_fork(struct proc* parent, struct proc* child);
// Removes every sequence of the calling process; 0.
int ras_purgeall(void);
int sys_rasctl(struct lwp* l, const struct sys_rasctl_args* uap, register_t* retval);
}
