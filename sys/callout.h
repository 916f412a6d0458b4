// Callouts: one-shot timed calls, run by the clock soft interrupt after a
// number of clock ticks.  Callers embed the opaque callout_t; its first
// eight words are the private callout_impl of kern/kern_timeout.cpp.
#pragma once

#include <stdint.h>
#include <machine/types.h>

struct cpu_info;
struct kmutex;

typedef struct callout {
    void* _c_store[10];
} callout_t;

#define CALLOUT_MPSAFE 0x0100  // the only flag callers pass

extern "C" {
void callout_startup(void);
void callout_init_cpu(struct cpu_info* ci);
void callout_hardclock(void);
void callout_softclock(void* arg);

void callout_init(callout_t* c, u_int flags);
void callout_destroy(callout_t* c);
void callout_setfunc(callout_t* c, void (*func)(void*), void* arg);
void callout_reset(callout_t* c, int ticks, void (*func)(void*), void* arg);
void callout_schedule(callout_t* c, int ticks);
// Both return whether the callout had fired since it was last armed.
bool callout_stop(callout_t* c);
bool callout_halt(callout_t* c, void* interlock);
bool callout_pending(callout_t* c);
bool callout_expired(callout_t* c);
bool callout_active(callout_t* c);
bool callout_invoking(callout_t* c);
void callout_ack(callout_t* c);

void db_show_callout(long addr, bool haddr, long count, const char* modif);

extern void* callout_sih;
}

extern "C" int mstohz(int64_t ms);

// Milliseconds as callout ticks, never fewer than one: a callout due at
// once would run again in the same soft-clock pass, and a limit below a
// tick would expire before the event it waits for.  Exact in 64 bits
// (mstohz), so no time-out a caller hands in wraps to a short wait.
inline int ms_to_ticks(int64_t ms) {
    const int t = mstohz(ms);
    return t > 0 ? t : 1;
}
