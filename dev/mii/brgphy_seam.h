// Test seam of the Broadcom PHY driver, private to dev/mii/brgphy.cpp and
// its host tests: given the DSP list a reset chose, returns the list to
// write instead (the shipped lists hold no writes, so a test substitutes
// its own to see the choice).  NULL in the kernel.
#pragma once

#include "dev/mii/brgphyreg.h"
#include "sys/test_hooks.h"

#ifdef KERNEL_TEST_HOOKS
extern const struct brgphy_dsp* (*brgphy_dsp_test_hook)(const struct brgphy_dsp* list);
#endif
