// Stand-ins for the services the kernel printf writes to, each with the
// behaviour of "the service is absent" (see subr_prf_seam.h).  Weak, so
// the real service replaces its stand-in; delete the stand-in here when
// it arrives.

#include "kern/subr_prf_seam.h"

#include <machine/cpu.h>

// stand-in: debugger.  Its output is not copied to the log, and a panic
// does not stop in it.
__attribute__((weak)) int db_tee_msgbuf;
__attribute__((weak)) void db_panic(void) {}
