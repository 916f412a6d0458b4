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

// stand-in: clocks (the clock interrupt's tick count and rates)
__attribute__((weak)) volatile int hardclock_ticks;
__attribute__((weak)) int hz = 100;
__attribute__((weak)) int stathz;

// stand-in: callouts.  With no clock interrupt nothing fires.
__attribute__((weak)) void callout_init(callout_t* c, u_int) { *c = callout_t{}; }
__attribute__((weak)) void callout_setfunc(callout_t* c, void (*func)(void*), void* arg) {
    c->c_func = func;
    c->c_arg = arg;
}
__attribute__((weak)) void callout_schedule(callout_t* c, int ticks) {
    c->c_time = hardclock_ticks + ticks;
    c->c_flags = CALLOUT_PENDING;
}
__attribute__((weak)) bool callout_stop(callout_t* c) {
    bool fired = (c->c_flags & CALLOUT_FIRED) != 0;
    c->c_flags = 0;
    return fired;
}
__attribute__((weak)) bool callout_halt(callout_t* c, void*) { return callout_stop(c); }
