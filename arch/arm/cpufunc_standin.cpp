// STAND-IN for the machine model string of the machine-independent CPU
// layer, which the CPU identification sets.  Weak, so the real one
// replaces it; this file goes when it has landed.

#include <stdarg.h>

#include "lib/libkern/libkern.h"
#include "sys/systm.h"

__attribute__((weak)) char cpu_model[128];

__attribute__((weak)) void cpu_setmodel(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kern::vsnprintf(cpu_model, sizeof cpu_model, fmt, ap);
    va_end(ap);
}

__attribute__((weak)) const char* cpu_getmodel(void) { return cpu_model; }
