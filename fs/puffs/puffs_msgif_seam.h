// Test seam of the message layer (host tests only).
#pragma once

#include "sys/test_hooks.h"

#ifdef KERNEL_TEST_HOOKS
// Message records handed out and not yet freed.
extern "C" unsigned puffs_msgif_parks_outstanding(void);
#endif
