// Inter-processor messages: handler ids raised on a CPU (ipi_register,
// ipi_trigger) and synchronous messages through per-CPU mailboxes.  With
// one CPU and no hardware inter-processor interrupt, a message for the
// current CPU is a direct call and ipi_cpu_handler is never taken.
#pragma once

#include <machine/types.h>

#include "sys/kcpuset.h"

struct cpu_info;

#define IPI_MAXREG 32        // registered handler ids, entry 0 the mailbox
#define IPI_MSG_SLOTS 16     // messages a CPU's mailbox holds

typedef void (*ipi_func_t)(void* arg);

// A message: the sender sets func and arg and waits with ipi_wait until
// every target CPU ran it (_pending drops to 0).
typedef struct {
    ipi_func_t func;
    void* arg;
    volatile u_int _pending;
} ipi_msg_t;

extern "C" {
// Start-up (after the CPUs attached): empties the table, allocates the
// mailboxes.  May sleep.
void ipi_sysinit(void);
// The id of the first free entry, 0 when the table is full.
u_int ipi_register(ipi_func_t func, void* arg);
// Returns once no CPU can still be running the old handler.
void ipi_unregister(u_int id);
void ipi_trigger(u_int id, struct cpu_info* ci);
// Runs the current CPU's pending handlers, lowest id first.
void ipi_cpu_handler(void);
void ipi_unicast(ipi_msg_t* msg, struct cpu_info* ci);
void ipi_multicast(ipi_msg_t* msg, const kcpuset_t* target);
void ipi_broadcast(ipi_msg_t* msg);
void ipi_wait(ipi_msg_t* msg);
}
