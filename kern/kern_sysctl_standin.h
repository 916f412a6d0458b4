// Declarations of the stand-ins the sysctl tree calls
// (kern/kern_sysctl_standin.cpp) until their owners exist.  Authorisation
// and the entropy pool are reached through kern/kern_tc_standin.h.
#pragma once

#include <stddef.h>

extern "C" {
// Non-zero while any process may be traced.
extern int ktrace_on;
// Trace records of a sysctl path and of a transfer (direction 1 in, 0 out).
void ktr_mib(const int* name, unsigned namelen);
void ktr_mibio(int fd, int rw, const void* addr, size_t len, int error);
}
