// The kernel memory allocator's interface, as far as the locks and the
// queues need it.
//
// STAND-IN: declared here until the kmem allocator and pool caches exist;
// their header replaces this one with the same names.  The host test build
// serves these from malloc (tests/host/host_kmem.cpp), the ARM kernel from
// a small static arena that never reuses memory (arch/arm/kmem_standin.cpp).
#pragma once

#include <stddef.h>

#define KM_SLEEPOK 1   // may sleep until it succeeds
#define KM_NONBLOCK 2  // must not sleep; may fail (NULL)

extern "C" {
// Memory aligned to at least 32 bytes (the coherency unit).
void* kmem_alloc(size_t size, int flags);
void* kmem_zalloc(size_t size, int flags);
// size is the size the memory was allocated with.
void kmem_free(void* p, size_t size);
}
