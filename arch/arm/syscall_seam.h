// Test seam of the return to user mode, private to arch/arm/syscall.cpp
// and the board tests of the exit's AST loop: called first by ast with its
// frame when set.  NULL in the kernel.
#pragma once

#include "sys/test_hooks.h"

struct trapframe;

#ifdef KERNEL_TEST_HOOKS
extern "C" void (*ast_test_hook)(struct trapframe* tf);
#endif
