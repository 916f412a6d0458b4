// Interrupt priority levels of the ARM kernel, held in ci_cpl; the levels
// themselves and the named raise operations are in sys/spl.h.
//
// STAND-IN: the levels are plain stores to ci_cpl (sys/spl_var.h); nothing
// is masked or re-enabled in the host bridge and no soft interrupt is run,
// because no interrupt is taken yet.  The host bridge's interrupt code
// replaces _splraise, _spllower and splx here, with the same names and
// results.
#pragma once

#include <machine/cpu.h>

#include "sys/spl_var.h"

static inline bool cpu_intr_p(void) { return curcpu()->ci_intr_depth != 0; }
