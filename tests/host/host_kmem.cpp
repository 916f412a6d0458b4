// Host stand-in of the kernel memory allocator: malloc, with the size
// checked against the allocation's on free so that a wrong size is caught.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <unordered_map>

#include "sys/kmem.h"
#include "sys/systm.h"

namespace {
std::mutex kmem_lock;
std::unordered_map<void*, size_t>& sizes() {
    static std::unordered_map<void*, size_t> m;
    return m;
}
}  // namespace

void* kmem_alloc(size_t size, int flags) {
    void* p = aligned_alloc(32, (size + 31) & ~size_t{31});
    if (p == nullptr) {
        if (flags & KM_NONBLOCK) return nullptr;
        throw std::bad_alloc();
    }
    std::lock_guard<std::mutex> g(kmem_lock);
    sizes()[p] = size;
    return p;
}

void* kmem_zalloc(size_t size, int flags) {
    void* p = kmem_alloc(size, flags);
    if (p != nullptr) memset(p, 0, size);
    return p;
}

void kmem_free(void* p, size_t size) {
    {
        std::lock_guard<std::mutex> g(kmem_lock);
        auto it = sizes().find(p);
        if (it == sizes().end()) panic("kmem_free: %p was not allocated", p);
        if (it->second != size) panic("kmem_free: %p freed with size %zu, allocated with %zu", p, size, it->second);
        sizes().erase(it);
    }
    free(p);
}
