// The kernel memory allocator: variable-size blocks without headers.
//
// Sizes up to 4096 bytes come from size-class pool caches ("kmem-8" ...
// "kmem-4096", all at SPL_VM), larger ones as whole pages of
// kmem_va_arena.  The caller passes the allocation's size back to
// kmem_free.  kmem may be called from any context that may use SPL_VM.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include "sys/cdefs.h"

#define KM_SLEEPOK 1   // may sleep until it succeeds
#define KM_NONBLOCK 2  // must not sleep; may fail (NULL)

#define KMEM_ALIGN 8       // the granule of kmem
#define KMEM_MAXSIZE 4096  // largest size served by a size-class cache

struct pool_cache;

// Index arrays, written only by kmem_init: kmem_cache[k] serves rounded
// sizes 8k+1 .. 8k+8, kmem_cache_big[k] sizes 2048k+1 .. 2048(k+1).
extern struct pool_cache* kmem_cache[128];
extern struct pool_cache* kmem_cache_big[8];
extern size_t kmem_cache_maxidx;
extern size_t kmem_cache_big_maxidx;

extern "C" {
// Creates the size classes.  A kmem call before it creates them first.
void kmem_init(void);

// A block of at least size bytes, or NULL (only with KM_NONBLOCK).  The
// memory is aligned to 8 bytes, to 64 for sizes that are multiples of 64
// and to the page above 4096.  A zero size panics.
void* kmem_alloc(size_t size, int flags);
void* kmem_zalloc(size_t size, int flags);  // the first size bytes zeroed
// size is the size the block was allocated with.
void kmem_free(void* p, size_t size);
void* kmem_intr_alloc(size_t size, int flags);
void* kmem_intr_zalloc(size_t size, int flags);
void kmem_intr_free(void* p, size_t size);

size_t kmem_roundup_size(size_t size);
// A new string in a block of exactly strlen + 1 bytes; may sleep.
char* kmem_asprintf(const char* fmt, ...) __printflike(1, 2);
}
