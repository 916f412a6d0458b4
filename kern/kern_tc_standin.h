// Declarations of the stand-ins the time-keeping code calls
// (kern/kern_tc_standin.cpp) until their owners exist.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/kauth.h"  // the time code asks the system scope

extern "C" {
// Whether a thread still reads a counter detached at removals: its
// l_tcgen is nonzero and at most removals (walks alllwp under proc_lock).
bool tc_lwp_reading(unsigned removals);
}
