// CPU-level globals of the ARM kernel.

#include <machine/cpu.h>

#include "sys/pcu.h"

// The one CPU's record; `start` stores the identification register here
// before anything else runs.
struct cpu_info cpu_info_store;

// The per-CPU units: the processor has no floating-point unit, so the one
// slot is empty.
const pcu_ops_t* const pcu_ops_md_defs[PCU_UNIT_COUNT] = {nullptr};
