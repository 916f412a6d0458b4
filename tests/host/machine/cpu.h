// Host stand-in: the target's per-CPU record and machine entry points, so
// that machine-independent code sees the same names and layout.  The host
// defines the functions: cpu_reset throws host::machine_reset (a test can
// see that the kernel reset), cpu_need_resched ORs the flags into
// ci_want_resched and counts them (tests/host/host_threads.h), and
// cpu_switchto is the uniprocessor switch of tests/host/host_threads.cpp.
// Tests may inspect and set the record, ci_curlwp included.
#pragma once

#include "arch/arm/include/machine/cpu.h"
