// kmem: the size classes, zeroing, and kern_malloc's header.

#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>

#include "kern/tests/ktest_thread.h"
#include "lib/libkern/libkern.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/pool.h"

namespace {

// Exercises the kernel allocators by writing through the blocks they return and checking
// addresses, stale bytes and the word in front of a block. Each test builds this fixture first, so
// kmem_init has run before anything is allocated. Blocks from the kmem calls go back with the size
// they were requested with, while kern_free gets just the pointer and relies on the size kept
// ahead of the block.
struct thread_fixture : ktest_some_thread {
    thread_fixture() { kmem_init(); }
};

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Repeats the two-table lookup by rounded size. A size of 17 rounds to 24, and (24 - 1) / 8 picks
// slot 2; subtracting one keeps an exact multiple such as 8 in its own slot. With 128 and 2 slots,
// the tables end at 1024 and 4096 bytes.
const char* class_name(size_t size) {
    size_t r = kmem_roundup_size(size);
    if ((r - 1) / 8 < kmem_cache_maxidx) return kmem_cache[(r - 1) / 8]->pc_pool.pr_wchan;
    if ((r - 1) / 2048 < kmem_cache_big_maxidx) return kmem_cache_big[(r - 1) / 2048]->pc_pool.pr_wchan;
    return "pages";
}

}  // namespace

KTEST(kmem, sizes_map_to_their_classes) {
    thread_fixture tf;
    KT_EXPECT_EQ(kmem_cache_maxidx, (size_t)128);
    KT_EXPECT_EQ(kmem_cache_big_maxidx, (size_t)2);
    struct {
        size_t size;
        const char* cls;
        uintptr_t align;
    } cases[] = {
        {1, "kmem-8", 8},        {8, "kmem-8", 8},         {9, "kmem-16", 8},      {72, "kmem-80", 8},
        {100, "kmem-112", 8},    {128, "kmem-128", 64},    {600, "kmem-768", 64},  {1024, "kmem-1024", 64},
        {1025, "kmem-2048", 64}, {4096, "kmem-4096", 64},  {4097, "pages", 4096},  {20000, "pages", 4096},
    };
    for (const auto& c : cases) {
        KT_EXPECT_STREQ(class_name(c.size), c.cls);
        void* p = kmem_alloc(c.size, KM_SLEEPOK);
        KT_ASSERT_NE(p, (void*)nullptr);
        KT_EXPECT_EQ(addr(p) % c.align, (uintptr_t)0);
        libkern::memset(p, 0xa5, c.size);  // the whole size is usable
        kmem_free(p, c.size);
    }
    KT_EXPECT_EQ(kmem_roundup_size(1), (size_t)8);
    KT_EXPECT_EQ(kmem_roundup_size(17), (size_t)24);
}

KTEST(kmem, zalloc_zeroes_exactly_the_requested_bytes) {
    thread_fixture tf;
    auto* p = static_cast<uint8_t*>(kmem_alloc(24, KM_SLEEPOK));
    libkern::memset(p, 0xff, 24);
    kmem_free(p, 24);
    // Asking for 20 bytes lands in the same 24-byte class as the block just freed, so the old 0xff
    // fill is still there to be cleared.
    auto* q = static_cast<uint8_t*>(kmem_zalloc(20, KM_SLEEPOK));
    KT_ASSERT_EQ(q, p);  // the cache hands the last freed block back first
    bool zero = true;
    for (int i = 0; i < 20; i++) zero = zero && q[i] == 0;
    KT_EXPECT_TRUE(zero);
    // Bytes 20 to 23 belong to the block but not to the request, so they must keep the old fill.
    KT_EXPECT_EQ(q[20], 0xffu);
    KT_EXPECT_EQ(q[23], 0xffu);
    kmem_free(q, 20);
}

KTEST(kmem, kern_malloc_keeps_the_size_before_the_block) {
    thread_fixture tf;
    // The stored field is the requested size plus the 8 header bytes, so 4095 gives 4103.
    struct {
        size_t size;
        uint32_t field;
        bool page_aligned;
    } cases[] = {
        {0, 8, false}, {1, 9, false}, {4095, 4103, false}, {4096, 4104, true}, {8192, 8200, true},
    };
    for (const auto& c : cases) {
        auto* p = static_cast<uint8_t*>(kern_malloc(c.size, M_ZEROFILL));
        KT_ASSERT_NE(p, (uint8_t*)nullptr);
        KT_EXPECT_EQ(*reinterpret_cast<uint32_t*>(p - 8), c.field);
        KT_EXPECT_EQ(addr(p) % 4096 == 0, c.page_aligned);
        bool zero = true;
        for (size_t i = 0; i < c.size; i++) zero = zero && p[i] == 0;
        KT_EXPECT_TRUE(zero);
        kern_free(p);
    }
    kern_free(nullptr);
}

KTEST(kmem, kern_realloc_grows_by_copying_and_never_shrinks) {
    thread_fixture tf;
    auto* p = static_cast<uint8_t*>(kern_malloc(100, 0));
    for (int i = 0; i < 100; i++) p[i] = static_cast<uint8_t>(i);
    KT_EXPECT_EQ(kern_realloc(p, 50, 0), (void*)p);
    auto* q = static_cast<uint8_t*>(kern_realloc(p, 5000, 0));
    KT_ASSERT_NE(q, (uint8_t*)nullptr);
    bool same = true;
    for (int i = 0; i < 100; i++) same = same && q[i] == i;
    KT_EXPECT_TRUE(same);
    KT_EXPECT_EQ(*reinterpret_cast<uint32_t*>(q - 8), 5008u);
    // Size zero releases q and yields null, so q must not be freed again.
    KT_EXPECT_EQ(kern_realloc(q, 0, 0), (void*)nullptr);
    // A null block makes this a plain allocation, with 10 + 8 = 18 in the header.
    auto* r = static_cast<uint8_t*>(kern_realloc(nullptr, 10, 0));
    KT_EXPECT_EQ(*reinterpret_cast<uint32_t*>(r - 8), 18u);
    kern_free(r);
}

KTEST(kmem, asprintf_allocates_exactly_the_string) {
    thread_fixture tf;
    char* s = kmem_asprintf("%s-%d", "cpu", 12);
    KT_EXPECT_STREQ(s, "cpu-12");
    // Six characters and the terminator make 7, the size the free must name.
    kmem_free(s, 7);
}
