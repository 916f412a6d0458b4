// The machine model string, set by the CPU identification.

#include <stdarg.h>

#include "sys/cpu.h"
#include "sys/systm.h"

char cpu_model[CPU_MODEL_LEN];

void cpu_setmodel(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kern::vsnprintf(cpu_model, sizeof cpu_model, fmt, ap);
    va_end(ap);
}

const char* cpu_getmodel(void) { return cpu_model; }
