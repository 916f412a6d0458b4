// The private side of the CPU frequency framework, for its tests: the
// clock that times a switch and the cross-call runner, both replaceable.
#pragma once

#include "sys/cpufreq.h"
#include "sys/time.h"
#include "sys/xcall.h"

extern "C" {
// Reads the time around a switch; nanotime by default.
extern void (*cpufreq_clock)(struct timespec* ts);
// Runs func(a1, a2) on ci (NULL: every CPU) and waits for it; a
// low-priority cross-call by default.
extern void (*cpufreq_xcall)(xcfunc_t func, void* a1, void* a2, struct cpu_info* ci);
}
