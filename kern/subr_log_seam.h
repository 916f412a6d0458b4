// Test seam of the message buffer, private to kern/subr_log.cpp and the
// tests that read what is logged: when set, also gets every character
// logputchar is given, whether or not a message buffer stores it.  NULL in
// the kernel.
#pragma once

#include "sys/test_hooks.h"

#ifdef KERNEL_TEST_HOOKS
extern void (*prf_log_tap)(int c);
#endif
