// Declarations of the kernel debugger's entry points that start-up calls
// before the debugger exists; the definitions are the weak stand-ins of
// ddb_standin.cpp.  The debugger's own headers replace this one.
#pragma once

#include <machine/types.h>

// stand-in: debugger
void db_machine_init(void);
extern "C" void cpu_Debugger(void);
extern u_int cpu_Debugger_entries;  // calls of the stand-in so far
