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

}  // extern "C"
