// The arena behind the pools' metadata allocators, until the VM system's
// start-up makes kmem_meta_arena before any pool takes a page.  Weak, so the
// real one (which returns kmem_meta_arena) replaces it.

#include "kern/subr_pool_standin.h"

#include <stdint.h>

#include "sys/pool.h"
#include "sys/vmem.h"

namespace {
enum class meta_source : uint8_t { unset, arena, pages };
}

// stand-in: VM system (start-up): an allocator whose first page is wanted
// before kmem_meta_arena exists takes all its pages from the page service.
__attribute__((weak)) struct vmem* pool_meta_arena(struct pool_allocator* pa) {
    static meta_source meta, vmem_meta;
    meta_source& from = pa == &pool_allocator_vmem_meta ? vmem_meta : meta;
    if (from == meta_source::unset) from = kmem_meta_arena != nullptr ? meta_source::arena : meta_source::pages;
    return from == meta_source::arena ? kmem_meta_arena : nullptr;
}
