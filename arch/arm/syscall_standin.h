// Declarations of the services the return to user mode calls
// (arch/arm/syscall_standin.cpp) until their owners exist.
#pragma once

struct lwp;

extern "C" {
// Signals, suspension and exit requests of l on its way to user mode.
void lwp_userret(struct lwp* l);
}
