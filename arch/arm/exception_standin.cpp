// Stand-ins for the services the exception entry and the trap handlers
// call before their owners exist.  Each is weak, so the owner's definition
// replaces it; the file goes once they all exist.  The host tests define
// their own (arch/arm/tests/trap_host_env.cpp).

#include <machine/frame.h>

#include "arch/arm/exception_standin.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/wait.h"

extern "C" {

// stand-in: debugger
// No debugger: never deals with the trap.
__attribute__((weak)) int kdb_trap(int, struct trapframe*) { return 0; }
}
