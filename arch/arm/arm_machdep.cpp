// CPU-level globals of the ARM kernel.

#include <machine/cpu.h>

// The one CPU's record; `start` stores the identification register here
// before anything else runs.
struct cpu_info cpu_info_store;
