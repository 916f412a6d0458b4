// Stand-ins for the machine model string of the machine-independent CPU
// layer, which the CPU identification sets.  Weak: the real definitions
// replace them, and this file goes when they have landed.

#include <stdarg.h>

#include "lib/libkern/libkern.h"
#include "sys/systm.h"

// stand-in: idle threads and CPU control (the machine model string)
__attribute__((weak)) char cpu_model[128];

__attribute__((weak)) void cpu_setmodel(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kern::vsnprintf(cpu_model, sizeof cpu_model, fmt, ap);
    va_end(ap);
}

__attribute__((weak)) const char* cpu_getmodel(void) { return cpu_model; }
