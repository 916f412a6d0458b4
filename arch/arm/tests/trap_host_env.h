// The services around the trap handlers, for their host tests: the user
// instruction fetch, signals, the return to user, the debugger and the
// program status, each recorded or set here.  The definitions are weak, so
// the owners' host definitions win once they exist.
#pragma once

#include <map>
#include <vector>

#include <machine/types.h>

#include "arch/arm/exception_standin.h"

namespace trap_host {

extern std::map<u_int, u_int> user_text;  // what fuword reads; -1 elsewhere
extern std::vector<ksiginfo_t> signals;    // every trapsignal, in order
extern int userrets;
extern u_int cpsr_now;                     // what SetCPSR and GetCPSR work on
extern int kdb_result;                     // what kdb_trap returns
extern int kdb_traps;                      // its calls
extern register_t kdb_new_pc;              // non-zero: where it moves the pc

// Empties the records; SVC mode with interrupts off; kdb_trap deals with
// every trap.
void reset();

}  // namespace trap_host
