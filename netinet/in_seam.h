// Test seam of the group records, private to netinet/in.cpp and its host
// tests: when set, a new group's IGMP join goes through this instead of
// igmp_joingroup, so that a test can make the join fail.  NULL in the
// kernel.
#pragma once

#include "sys/test_hooks.h"

struct in_multi;

#ifdef KERNEL_TEST_HOOKS
extern "C" int (*in_igmp_join_test_hook)(struct in_multi* inm);
#endif
