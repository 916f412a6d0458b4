// Stand-ins for the services the return to user mode calls
// (arch/arm/syscall_standin.h).  Each is weak, so the owner's definition
// replaces it.

#include "arch/arm/syscall_standin.h"

extern "C" {

// stand-in: processes (the return to user mode).  No signal, suspension
// or exit request can be posted yet.
__attribute__((weak)) void lwp_userret(struct lwp*) {}

}  // extern "C"
