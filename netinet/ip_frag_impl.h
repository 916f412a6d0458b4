// The fragment cache's private seam for its host tests.
#pragma once

#include <stddef.h>

#include "sys/test_hooks.h"

#ifdef KERNEL_TEST_HOOKS
// When set, consulted before every allocation of the cache; true makes
// that allocation fail.
extern bool (*ipf_frag_alloc_fails)(size_t size);
#endif
