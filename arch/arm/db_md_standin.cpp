// Stand-ins for the debugger services the machine layer calls before
// their owners exist.  Weak, so the owners' definitions replace them; this
// file goes when they land.

#include "ddb/db_proc.h"

// stand-in: debugger.  No process walker yet: a trace by process id finds
// none ("not found").
__attribute__((weak)) struct proc* db_proc_find(pid_t_k) { return nullptr; }
