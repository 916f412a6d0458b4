// Stand-ins for the page functions of the pools' metadata allocators,
// until the resource arenas provide kmem_meta_arena.  Weak, so the real
// ones replace them; they then use vmem_alloc/vmem_free on that arena (the
// vmem_meta variant without boundary-tag refill), with the same flags.

#include "sys/pool.h"

void* pool_page_alloc(struct pool* pp, int flags);
void pool_page_free(struct pool* pp, void* page);

// stand-in: resource arenas (kmem_meta_arena): pages come from the kernel
// virtual arena's page service meanwhile.
__attribute__((weak)) void* pool_page_alloc_meta(struct pool* pp, int flags) { return pool_page_alloc(pp, flags); }
__attribute__((weak)) void pool_page_free_meta(struct pool* pp, void* page) { pool_page_free(pp, page); }
__attribute__((weak)) void* pool_page_alloc_vmem_meta(struct pool* pp, int flags) { return pool_page_alloc(pp, flags); }
__attribute__((weak)) void pool_page_free_vmem_meta(struct pool* pp, void* page) { pool_page_free(pp, page); }
