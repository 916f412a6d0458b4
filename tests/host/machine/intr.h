// Host stand-in: interrupt priority levels (sys/spl.h).  There are no
// interrupts; the level is the variable ci_cpl of the one CPU, so code that
// raises and restores it can be checked for doing so in pairs.
#pragma once

#include <machine/cpu.h>

// Raises the level to ipl, never lowering it, and returns the previous one.
static inline int _splraise(int ipl) {
    struct cpu_info* ci = curcpu();
    int old = ci->ci_cpl;
    if (ipl > old) ci->ci_cpl = ipl;
    return old;
}
// Sets the level and returns the previous one.
static inline int _spllower(int ipl) {
    struct cpu_info* ci = curcpu();
    int old = ci->ci_cpl;
    ci->ci_cpl = ipl;
    return old;
}
static inline void splx(int ipl) { curcpu()->ci_cpl = ipl; }

#include "sys/spl.h"

// Never in interrupt context on the host.
static inline bool cpu_intr_p(void) { return false; }
