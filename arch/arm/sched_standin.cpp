// STAND-IN: the machine and clock services the scheduler calls, until the
// code that owns them exists.  Each piece names what replaces it.  Nothing
// switches threads yet on the board: the kernel runs as thread 0 alone.

#include <stdint.h>

#include <machine/cpu.h>

#include "sys/lwp.h"
#include "sys/sched.h"
#include "sys/systm.h"

// Replaced by the register-level context switch.
struct lwp* cpu_switchto(struct lwp* oldl, struct lwp* newl, bool returning) {
    panic("cpu_switchto: no context switch yet (%p to %p)", (void*)oldl, (void*)newl);
}

// Replaced by the system-call return path's version (the AST request).
void cpu_need_resched(struct cpu_info* ci, int flags) {
    ci->ci_want_resched = ci->ci_want_resched | flags;
    ci->ci_astpending = 1;
}

// Replaced by the clock interrupt and the timecounters.
volatile int hardclock_ticks;
int hz = 100;
int stathz;

void binuptime(struct bintime* bt) {
    int t = hardclock_ticks;
    bt->sec = t / hz;
    bt->frac = (uint64_t)(t % hz) * (UINT64_MAX / (uint64_t)hz);
}

// Replaced by the callout code.  With no clock interrupt nothing fires.
void callout_init(callout_t* c, u_int) { *c = callout_t{}; }
void callout_setfunc(callout_t* c, void (*func)(void*), void* arg) {
    c->c_func = func;
    c->c_arg = arg;
}
void callout_schedule(callout_t* c, int ticks) {
    c->c_time = hardclock_ticks + ticks;
    c->c_flags = CALLOUT_PENDING;
}
bool callout_stop(callout_t* c) {
    bool fired = (c->c_flags & CALLOUT_FIRED) != 0;
    c->c_flags = 0;
    return fired;
}
bool callout_halt(callout_t* c, void*) { return callout_stop(c); }
