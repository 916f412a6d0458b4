// The kernel's side of the physical map's surroundings that the host tests
// replace (tests/host/host_pmap_env.cpp): the kernel reaches the memory
// it mapped at its own virtual address.
#include <machine/pmap.h>

#include "arch/arm/pmap_internal.h"

void* pmap_md_direct(vaddr_t va, paddr_t) { return reinterpret_cast<void*>(va); }
vaddr_t pmap_md_kva_of(const void* p) { return reinterpret_cast<vaddr_t>(p); }

// The kernel's default page allocator serves the L2 table cache.
struct pool_allocator* pmap_md_l2ptp_allocator(void) { return nullptr; }
