// kern_malloc: kmem with the size kept in a header in front of the block.
#include "sys/malloc.h"

#include <stdint.h>

#include <machine/param.h>

#include "kern/kern_malloc_fault.h"
#include "lib/libkern/libkern.h"
#include "sys/kmem.h"
#include "sys/systm.h"

namespace {

// Largest size field of a block with the header at its start.
constexpr size_t SMALL_MAX_FIELD = PAGE_SIZE - 1 + KERN_MALLOC_HDRSIZE;

inline uint32_t* header_of(void* p) {
    return reinterpret_cast<uint32_t*>(static_cast<char*>(p) - KERN_MALLOC_HDRSIZE);
}

}  // namespace

#ifdef KERNEL_ALLOC_CHECK
int kern_malloc_fail_after = -1;
#endif

void* kern_malloc(size_t size, int flags) {
#ifdef KERNEL_ALLOC_CHECK
    if (kern_malloc_fail_after == 0) return nullptr;
    if (kern_malloc_fail_after > 0) kern_malloc_fail_after--;
#endif
    int kmflags = (flags & M_NONBLOCK) ? KM_NONBLOCK : KM_SLEEPOK;
    size_t total, hdroffset;
    if (size >= PAGE_SIZE) {
        total = size + PAGE_SIZE;
        hdroffset = PAGE_SIZE - KERN_MALLOC_HDRSIZE;
    } else {
        total = size + KERN_MALLOC_HDRSIZE;
        hdroffset = 0;
    }
    if (total < size || size > UINT32_MAX - KERN_MALLOC_HDRSIZE) return nullptr;  // too large to record
    auto* p = static_cast<char*>(kmem_intr_alloc(total, kmflags));
    if (p == nullptr) return nullptr;
    if (flags & M_ZEROFILL) libkern::memset(p, 0, total);
    *reinterpret_cast<uint32_t*>(p + hdroffset) = static_cast<uint32_t>(total - hdroffset);
    return p + hdroffset + KERN_MALLOC_HDRSIZE;
}

void kern_free(void* p) {
    if (p == nullptr) return;
    size_t h = *header_of(p);
    if (h < KERN_MALLOC_HDRSIZE) panic("kern_free: %p has a bad size field %zu", p, h);
    if (h <= SMALL_MAX_FIELD)
        kmem_intr_free(static_cast<char*>(p) - KERN_MALLOC_HDRSIZE, h);
    else
        kmem_intr_free(static_cast<char*>(p) - PAGE_SIZE, h + PAGE_SIZE - KERN_MALLOC_HDRSIZE);
}

void* kern_realloc(void* p, size_t newsize, int flags) {
    if (p == nullptr) return kern_malloc(newsize, flags);
    if (newsize == 0) {
        kern_free(p);
        return nullptr;
    }
    size_t oldsize = *header_of(p) - KERN_MALLOC_HDRSIZE;
    if (newsize <= oldsize) return p;
    void* n = kern_malloc(newsize, flags);
    if (n == nullptr) return nullptr;
    libkern::memcpy(n, p, oldsize);
    kern_free(p);
    return n;
}
