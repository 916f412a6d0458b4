// Test seam of the socket layer's page lending, private to
// net/uipc_socket.cpp and its host tests, which have no kernel pmap: when
// set, lent pages are mapped and unmapped through these instead of
// pmap_kenter_pa and pmap_kremove.  NULL in the kernel.
#pragma once

#include <machine/types.h>

#include "sys/test_hooks.h"

#ifdef KERNEL_TEST_HOOKS
extern "C" void (*sokva_kenter_test_hook)(vaddr_t va, paddr_t pa, int prot);
extern "C" void (*sokva_kremove_test_hook)(vaddr_t va, vsize_t len);
#endif
