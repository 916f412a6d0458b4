// Stand-ins for the services the system-call layer calls
// (kern/kern_syscall_standin.h).  Each is weak, so the owner's definition
// replaces it.

#include "kern/kern_syscall_standin.h"

#include <machine/cpu.h>

#include "sys/lwp.h"

extern "C" {

// stand-in: processes (the walk of alllwp).  Only thread 0 and the
// current thread are known.
__attribute__((weak)) bool syscall_lwp_inside(const struct sysent* sy) {
    return lwp0.l_sysent == sy || (curlwp != nullptr && curlwp->l_sysent == sy);
}

// stand-in: kernel tracing.  Nothing is traced, so no record is written.
__attribute__((weak)) void ktr_syscall(int, const register_t*, int) {}
// stand-in: kernel tracing
__attribute__((weak)) void ktr_sysret(int, int, const register_t*) {}

}  // extern "C"
