// The arena the pools' metadata allocators take their pages from
// (kern/subr_pool_standin.cpp until the VM system's start-up makes
// kmem_meta_arena before any pool takes a page).
#pragma once

struct pool_allocator;
struct vmem;

// kmem_meta_arena, or NULL: pa's pages come from the kernel virtual
// arena's page service.  The answer never changes for one allocator, so
// every page goes back where it came from.
struct vmem* pool_meta_arena(struct pool_allocator* pa);
