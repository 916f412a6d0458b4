// Stand-ins for the kernel debugger's start-up entry points.  Weak, so the
// debugger's definitions replace them; this file goes when it lands.

#include "arch/arm/ddb_standin.h"

// stand-in: debugger.  Entries into it are counted, so that a boot test
// can see where start-up asked for it.
__attribute__((weak)) void db_machine_init(void) {}
__attribute__((weak)) u_int cpu_Debugger_entries;
extern "C" __attribute__((weak)) void cpu_Debugger(void) { cpu_Debugger_entries++; }
