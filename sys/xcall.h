// Cross-calls: run a function on every CPU (xc_broadcast) or on one
// (xc_unicast) and wait for it (xc_wait).  Low-priority calls run in each
// CPU's "xcall/%u" thread and may sleep; high-priority ones (XC_HIGHPRI)
// run from a serial-level soft interrupt and must not.
#pragma once

#include <stdint.h>

#include <machine/types.h>

struct cpu_info;

#define XC_HIGHPRI 0x1
// Set in every high-priority ticket.
#define XC_HIGHPRI_TICKET (UINT64_C(1) << 63)

typedef void (*xcfunc_t)(void* arg1, void* arg2);

extern "C" {
// Per CPU, from mi_cpu_attach; the boot CPU's call sets up the shared state.
void xc_init_cpu(struct cpu_info* ci);
// Both may sleep (a low-priority request waits until every earlier one
// was picked up).  They return a ticket for xc_wait.
uint64_t xc_broadcast(u_int flags, xcfunc_t func, void* arg1, void* arg2);
// ci NULL means every CPU.
uint64_t xc_unicast(u_int flags, xcfunc_t func, void* arg1, void* arg2, struct cpu_info* ci);
// Returns once every run the ticket counts has completed; may sleep.
void xc_wait(uint64_t where);
// Entry of a hardware cross-call interrupt (there is none on this board).
void xc_ipi_handler(void);
}
