// Stand-ins for the machine and clock services the scheduler calls, until
// the code that owns them exists.  Each is weak, so the real one replaces
// it.

#include <stdint.h>

#include <machine/cpu.h>

#include "sys/lwp.h"
#include "sys/sched.h"
#include "sys/systm.h"

// stand-in: system calls (the return path's AST request)
__attribute__((weak)) void cpu_need_resched(struct cpu_info* ci, int flags) {
    ci->ci_want_resched = ci->ci_want_resched | flags;
    ci->ci_astpending = 1;
}

