// Declarations of the stand-ins the sysctl tree calls
// (kern/kern_sysctl_standin.cpp) until their owners exist.  Authorisation
// and the entropy pool are reached through kern/kern_tc_standin.h.
#pragma once

#include <stddef.h>

#include "sys/ktrace.h"  // ktrace_on, ktr_mib, ktr_mibio
