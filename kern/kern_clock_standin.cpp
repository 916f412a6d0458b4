// Stand-ins for the services the clock interrupts call, until the code
// that owns them exists.  Each is weak, so the real one replaces it.

#include <stdint.h>

#include "kern/kern_clock_standin.h"

// stand-in: profiling.  No profiling buffer exists, so samples are dropped.
extern "C" __attribute__((weak)) void addupc_intr(struct lwp*, uintptr_t) {}
