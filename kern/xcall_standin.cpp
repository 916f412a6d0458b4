// Stand-ins for cross-calls and inter-processor messages, until they
// exist.  With one CPU a cross-call is a call on this CPU, done when it
// returns; no message can be registered.  Weak, so the real code replaces
// each one.

#include "kern/xcall_standin.h"

extern "C" {
// stand-in: cross-calls (xc_broadcast and xc_wait: kern/kern_tc_standin.cpp)
__attribute__((weak)) uint64_t xc_unicast(u_int, xcfunc_t func, void* arg1, void* arg2, struct cpu_info*) {
    (*func)(arg1, arg2);
    return 0;
}
__attribute__((weak)) void xc_init_cpu(struct cpu_info*) {}

// stand-in: inter-processor messages
__attribute__((weak)) u_int ipi_register(ipi_func_t, void*) { return 0; }
__attribute__((weak)) void ipi_unregister(u_int) {}
__attribute__((weak)) void ipi_trigger(u_int, struct cpu_info*) {}
}
