// STAND-IN for the kernel memory allocator, replaced by kmem and the pool
// caches: a static arena handed out in 32-byte aligned pieces and never
// reused.  Enough for the lock objects, turnstiles and queues made before
// the allocator exists.
#include <stdint.h>

#include "sys/kmem.h"
#include "sys/systm.h"

namespace {
constexpr size_t ARENA_SIZE = 64 * 1024;
alignas(32) uint8_t arena[ARENA_SIZE];
size_t arena_used;
}  // namespace

void* kmem_alloc(size_t size, int flags) {
    size = (size + 31) & ~size_t{31};
    if (size > ARENA_SIZE - arena_used) {
        if (flags & KM_NONBLOCK) return nullptr;
        panic("kmem_alloc: stand-in arena exhausted");
    }
    void* p = &arena[arena_used];
    arena_used += size;
    return p;
}

void* kmem_zalloc(size_t size, int flags) {
    auto* p = static_cast<uint8_t*>(kmem_alloc(size, flags));
    if (p != nullptr)
        for (size_t i = 0; i < size; i++) p[i] = 0;
    return p;
}

void kmem_free(void* p, size_t size) {}
