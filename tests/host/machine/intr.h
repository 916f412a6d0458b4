// Host stand-in: interrupt priority levels.  There are no interrupts; the
// level is the variable ci_cpl of the one CPU (sys/spl_var.h), so code that
// raises and restores it can be checked for doing so in pairs.
#pragma once

#include <machine/cpu.h>

#include "sys/spl_var.h"

// As on the board: inside an interrupt handler while ci_intr_depth is
// non-zero, which only a test that plays an interrupt sets.
static inline bool cpu_intr_p(void) { return curcpu()->ci_intr_depth != 0; }
