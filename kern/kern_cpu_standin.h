// Declarations of the CPU-control and start-up globals that cross-calls,
// messages and passive serialization read, until their owners exist; the
// weak definitions are the stand-ins of kern_cpu_standin.cpp.
#pragma once

#include <machine/types.h>

#include "sys/kcpuset.h"
#include "sys/sched.h"  // ncpu

extern "C" {
extern kcpuset_t* kcpuset_running;   // CPUs that run threads
extern bool mp_online;               // every CPU runs (start-up step 71)
}
