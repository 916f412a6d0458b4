// Test seam of the signal code, private to kern/kern_sig.cpp and the board
// tests of the traps: when set, trapsignal hands each trap signal to it in
// place of posting it.  NULL in the kernel.
#pragma once

#include "sys/signalvar.h"
#include "sys/test_hooks.h"

#ifdef KERNEL_TEST_HOOKS
extern "C" void (*trapsignal_test_hook)(struct lwp* l, ksiginfo_t* ksi);
#endif
