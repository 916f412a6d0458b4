// Interrupt priority levels of the ARM kernel, held in ci_cpl; the levels
// themselves and the named raise operations are in sys/spl.h.
//
// STAND-IN: the levels are plain stores to ci_cpl; nothing is masked or
// re-enabled in the host bridge and no soft interrupt is run, because no
// interrupt is taken yet.  The host bridge's interrupt code replaces
// _splraise, _spllower and splx here, with the same names and results.
#pragma once

#include <machine/cpu.h>

// Raises the level to ipl (never lowers it) and returns the previous one.
static inline int _splraise(int ipl) {
    struct cpu_info* ci = curcpu();
    int old = ci->ci_cpl;
    if (ipl > old) ci->ci_cpl = ipl;
    return old;
}
// Sets the level to ipl and returns the previous one.
static inline int _spllower(int ipl) {
    struct cpu_info* ci = curcpu();
    int old = ci->ci_cpl;
    ci->ci_cpl = ipl;
    return old;
}
static inline void splx(int ipl) { curcpu()->ci_cpl = ipl; }

#include "sys/spl.h"

static inline bool cpu_intr_p(void) { return curcpu()->ci_intr_depth != 0; }
