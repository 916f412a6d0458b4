// The kernel memory allocator.  See sys/kmem.h.
//
// The class is found by one shift and one array load; all locking is in
// the pool caches and the arena.
#include "sys/kmem.h"

#include <machine/intr.h>
#include <machine/param.h>

#include "lib/libkern/libkern.h"
#include "sys/pool.h"
#include "sys/systm.h"
#include "sys/vmem.h"
#include "uvm/uvm_extern.h"


// Hands out kernel memory by size and takes it back by that same size, since no size is stored
// with a block. A request is rounded up and tried against two tables of pool caches, one with an
// entry per 8 bytes and one with an entry per 2048 bytes; what neither covers becomes whole pages
// from kmem_va_arena. The free side repeats the same rounding and index steps, so the two sides
// must change together. kmem_init fills the tables once, at the latest on the first allocation.
struct pool_cache* kmem_cache[128];
struct pool_cache* kmem_cache_big[8];
size_t kmem_cache_maxidx;
size_t kmem_cache_big_maxidx;

namespace {

struct kmem_cache_info {
    size_t kc_size;
    const char* kc_name;
};

const struct kmem_cache_info kmem_cache_sizes[] = {
    {8, "kmem-8"},     {16, "kmem-16"},   {24, "kmem-24"},   {32, "kmem-32"},   {40, "kmem-40"},
    {48, "kmem-48"},   {56, "kmem-56"},   {64, "kmem-64"},   {80, "kmem-80"},   {96, "kmem-96"},
    {112, "kmem-112"}, {128, "kmem-128"}, {160, "kmem-160"}, {192, "kmem-192"}, {224, "kmem-224"},
    {256, "kmem-256"}, {320, "kmem-320"}, {384, "kmem-384"}, {448, "kmem-448"}, {512, "kmem-512"},
    {768, "kmem-768"}, {1024, "kmem-1024"}, {0, nullptr},
};

const struct kmem_cache_info kmem_cache_big_sizes[] = {
    {2048, "kmem-2048"}, {4096, "kmem-4096"}, {8192, "kmem-8192"}, {16384, "kmem-16384"}, {0, nullptr},
};

bool kmem_initialised;

// Fills alloc_table so that entry j serves sizes from j * table_unit + 1 to (j + 1) * table_unit,
// and returns the number of entries filled. The array must ascend and end with size 0, as each
// class starts where the last one stopped. With shift 3, kmem-112 takes entries 12 and 13, so a
// rounded size of 104 gives (104 - 1) >> 3 = 12 and gets a 112-byte block.
size_t kmem_create_caches(const struct kmem_cache_info* array, struct pool_cache** alloc_table, size_t maxsize,
                          int shift) {
    size_t maxidx = 0;
    size_t table_unit = size_t{1} << shift;
    for (int i = 0; array[i].kc_size != 0; i++) {
        size_t size = array[i].kc_size;
        // With maxsize 4096 the 8192 and 16384 classes are not made, and such sizes take the page
        // path.
        if (size > maxsize || size > KMEM_MAXSIZE) break;
        unsigned align = (size % 64 == 0) ? 64 : KMEM_ALIGN;
        int flags = size < 64 ? (PR_NOTOUCH | PR_UNALIGNED) : PR_UNALIGNED;
        pool_cache_t pc = pool_cache_init(size, align, 0, flags, array[i].kc_name, &pool_allocator_kmem, SPL_VM,
                                          nullptr, nullptr, nullptr);
        for (size_t j = maxidx; j < size / table_unit; j++) alloc_table[j] = pc;
        maxidx = size / table_unit;
    }
    return maxidx;
}

// Page flags of the large path: sleep or not, instant fit.
inline int large_vmflags(int flags) { return ((flags & KM_SLEEPOK) ? VM_SLEEPOK : VM_NONBLOCK) | VM_QUICKFIT; }

// A block back to its class.  The checked images check the free first, in
// kmem's name: a block freed twice, with another class's size or never
// kmem's panics here instead of being handed out twice.
inline void kmem_cache_put(pool_cache_t pc, void* p) {
#ifdef KERNEL_ALLOC_CHECK
    pool_cache_check_put(pc, p, "kmem_intr_free");
#endif
    pool_cache_put_unchecked(pc, p, POOL_PADDR_INVALID);
}

inline size_t round_page(size_t n) { return (n + PAGE_SIZE - 1) & ~static_cast<size_t>(PAGE_SIZE - 1); }

}  // namespace

void kmem_init(void) {
    if (kmem_initialised) return;
    // Set before the caches are made, so that an allocation from inside pool_cache_init would not
    // start the set-up again.
    kmem_initialised = true;
    kmem_cache_maxidx = kmem_create_caches(kmem_cache_sizes, kmem_cache, 1024, 3);
    kmem_cache_big_maxidx = kmem_create_caches(kmem_cache_big_sizes, kmem_cache_big, 4096, 11);
}

size_t kmem_roundup_size(size_t size) { return (size + (KMEM_ALIGN - 1)) & ~static_cast<size_t>(KMEM_ALIGN - 1); }

void* kmem_intr_alloc(size_t size, int flags) {
    if (size == 0) panic("kmem_intr_alloc: zero size");
    // Early callers (locks and queues made during start-up) may come first.
    if (__predict_false(!kmem_initialised)) kmem_init();
    size_t r = kmem_roundup_size(size);
    // Rounding a size close to the top of size_t wraps to a small number, which would otherwise
    // select a tiny class.
    if (r < size) return nullptr;  // no block is that large
    size_t k = (r - 1) >> 3;
    if (k < kmem_cache_maxidx) return pool_cache_get_paddr(kmem_cache[k], flags, nullptr);
    k = (r - 1) >> 11;
    if (k < kmem_cache_big_maxidx) return pool_cache_get_paddr(kmem_cache_big[k], flags, nullptr);
    size_t pages = round_page(r);
    if (pages < r) return nullptr;
    uintptr_t va;
    if (uvm_km_kmem_alloc(kmem_va_arena, pages, large_vmflags(flags), &va) != 0) return nullptr;
    return reinterpret_cast<void*>(va);
}

void* kmem_intr_zalloc(size_t size, int flags) {
    void* p = kmem_intr_alloc(size, flags);
    // Clears only the bytes asked for; the slack up to the class size keeps its old contents.
    if (p != nullptr) libkern::memset(p, 0, size);
    return p;
}

void kmem_intr_free(void* p, size_t size) {
    if (p == nullptr) panic("kmem_intr_free: NULL block of size %zu", size);
    if (size == 0) panic("kmem_intr_free: %p freed with size 0", p);
    // The size must lead to the class the block came from: a 100-byte block lives in kmem-112, but
    // freeing it as 200 would select kmem-224.
    size_t r = kmem_roundup_size(size);
    size_t k = (r - 1) >> 3;
    if (k < kmem_cache_maxidx) {
        kmem_cache_put(kmem_cache[k], p);
        return;
    }
    k = (r - 1) >> 11;
    if (k < kmem_cache_big_maxidx) {
        kmem_cache_put(kmem_cache_big[k], p);
        return;
    }
    if ((reinterpret_cast<uintptr_t>(p) & (PAGE_SIZE - 1)) != 0)
        panic("kmem_intr_free: %p of size %zu is not a page-sized block", p, size);
    uvm_km_kmem_free(kmem_va_arena, reinterpret_cast<uintptr_t>(p), round_page(r));
}

void* kmem_alloc(size_t size, int flags) { return kmem_intr_alloc(size, flags); }
void* kmem_zalloc(size_t size, int flags) { return kmem_intr_zalloc(size, flags); }
void kmem_free(void* p, size_t size) { kmem_intr_free(p, size); }

char* kmem_asprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    // The block is len + 1 bytes, which is the size a later kmem_free has to be given.
    auto* str = static_cast<char*>(kmem_alloc(static_cast<size_t>(len) + 1, KM_SLEEPOK));
    va_start(ap, fmt);
    vsnprintf(str, static_cast<size_t>(len) + 1, fmt, ap);
    va_end(ap);
    return str;
}
