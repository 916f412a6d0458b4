// Interrupt priority levels kept only as the variable ci_cpl of the
// current CPU: raising never lowers it, nothing is masked or unmasked.
// For machines (and stand-ins) where no interrupt is taken; a machine that
// takes interrupts provides its own _splraise, _spllower and splx.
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
