// Declarations of the cross-call and inter-processor message services
// that CPU control and the soft interrupts use, while stand-ins hold them
// (kern/xcall_standin.cpp, kern/kern_tc_standin.cpp).
#pragma once

#include <stdint.h>

#include <machine/types.h>

struct cpu_info;

typedef void (*xcfunc_t)(void*, void*);
typedef void (*ipi_func_t)(void*);

extern "C" {
uint64_t xc_broadcast(u_int flags, xcfunc_t func, void* arg1, void* arg2);
uint64_t xc_unicast(u_int flags, xcfunc_t func, void* arg1, void* arg2, struct cpu_info* ci);
void xc_wait(uint64_t where);
void xc_init_cpu(struct cpu_info* ci);
u_int ipi_register(ipi_func_t func, void* arg);
void ipi_unregister(u_int id);
void ipi_trigger(u_int id, struct cpu_info* ci);
}
