// Test seam of the message layer, private to kern/subr_ipi.cpp and its
// host tests: called once per back-off round while a sender waits for a
// mailbox slot or for its message to be run, so a test can play the other
// CPU taking its interrupt.  NULL in the kernel.
#pragma once

#include "sys/test_hooks.h"

#ifdef KERNEL_TEST_HOOKS
extern "C" void (*ipi_backoff_hook)(void);
#endif
