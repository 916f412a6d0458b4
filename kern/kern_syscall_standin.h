// Declarations of the services the system-call layer calls
// (kern/kern_syscall_standin.cpp) until their owners exist.
#pragma once

#include <machine/types.h>

#include "sys/ktrace.h"  // ktr_syscall, ktr_sysret

struct sysent;

extern "C" {
// Whether some LWP is inside the call of slot sy (its l_sysent is sy);
// proc_lock held.  Walks alllwp.
bool syscall_lwp_inside(const struct sysent* sy);
}
