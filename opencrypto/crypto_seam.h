// Test seam of the crypto framework, private to opencrypto/crypto.cpp and
// its host tests: drops the driver table, the queues and the statistics,
// so that the next use initialises the framework again (the pools are
// kept).
#pragma once

#include "sys/test_hooks.h"

#if defined(KERNEL_TEST_HOOKS)
extern "C" void crypto_test_reset(void);
#endif
