// kmem: randomized use against a shadow record, exhaustion, caller
// errors, and a host benchmark of the small-size fast path.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/pool.h"
#include "tests/host/host_kernel.h"

namespace host {
void uvm_km_set_page_limit(size_t pages);
size_t uvm_km_pages_in_use();
}  // namespace host

namespace {

struct kmem_fixture : ::testing::Test {
    struct lwp* saved = curlwp;
    struct lwp me{};
    void SetUp() override {
        curcpu()->ci_curlwp = &me;
        kmem_init();
    }
    void TearDown() override {
        host::uvm_km_set_page_limit(SIZE_MAX);
        curcpu()->ci_curlwp = saved;
    }
};

}  // namespace

TEST_F(kmem_fixture, randomized_blocks_never_overlap) {
    std::mt19937 rng(4242);
    struct block {
        uint8_t* p;
        size_t size;
        uint8_t tag;
    };
    std::vector<block> live;
    for (int step = 0; step < 20000; step++) {
        if (live.empty() || rng() % 2) {
            size_t size = (rng() % 4 == 0) ? rng() % 12000 + 1 : rng() % 300 + 1;
            auto* p = static_cast<uint8_t*>(kmem_alloc(size, KM_SLEEPOK));
            ASSERT_NE(p, nullptr);
            uint8_t tag = static_cast<uint8_t>(rng());
            memset(p, tag, size);  // ASan catches a block shorter than asked
            live.push_back({p, size, tag});
        } else {
            size_t k = rng() % live.size();
            block b = live[k];
            // Another block written over this one would show here.
            for (size_t i = 0; i < b.size; i++) ASSERT_EQ(b.p[i], b.tag) << "overwritten at " << i;
            kmem_free(b.p, b.size);
            live[k] = live.back();
            live.pop_back();
        }
    }
    for (auto& b : live) kmem_free(b.p, b.size);
}

TEST_F(kmem_fixture, non_sleeping_requests_fail_cleanly_when_pages_run_out) {
    size_t in_use = host::uvm_km_pages_in_use();
    host::uvm_km_set_page_limit(in_use + 1);
    EXPECT_EQ(kmem_alloc(8192, KM_NONBLOCK), nullptr);    // two pages
    EXPECT_EQ(kern_malloc(5000, M_NONBLOCK), nullptr);    // 9096 bytes: three pages
    void* one = kmem_alloc(4097 + 4095, KM_NONBLOCK);     // still two pages
    EXPECT_EQ(one, nullptr);
    // Fill the classes until their pool pages run out too.
    std::vector<void*> got;
    for (int i = 0; i < 10000; i++) {
        void* p = kmem_alloc(2048, KM_NONBLOCK);
        if (p == nullptr) break;
        got.push_back(p);
    }
    EXPECT_LT(got.size(), 10000u);
    EXPECT_EQ(kmem_alloc(2000, KM_NONBLOCK), nullptr);
    for (void* p : got) kmem_free(p, 2048);
    host::uvm_km_set_page_limit(SIZE_MAX);
    // Still consistent: the same blocks come back and work.
    void* p = kmem_alloc(2048, KM_NONBLOCK);
    ASSERT_NE(p, nullptr);
    memset(p, 1, 2048);
    kmem_free(p, 2048);
}

TEST_F(kmem_fixture, large_blocks_take_and_return_whole_pages) {
    struct {
        size_t size, pages;
    } cases[] = {{4097, 2}, {8192, 2}, {8193, 3}, {65536, 16}};
    for (const auto& c : cases) {
        size_t before = host::uvm_km_pages_in_use();
        void* p = kmem_alloc(c.size, KM_SLEEPOK);
        EXPECT_EQ(host::uvm_km_pages_in_use(), before + c.pages) << c.size;
        kmem_free(p, c.size);
        EXPECT_EQ(host::uvm_km_pages_in_use(), before) << c.size;
    }
    // kern_malloc of 8192: 12288 bytes starting one page below the block.
    size_t before = host::uvm_km_pages_in_use();
    void* p = kern_malloc(8192, 0);
    EXPECT_EQ(host::uvm_km_pages_in_use(), before + 3);
    kern_free(p);
    EXPECT_EQ(host::uvm_km_pages_in_use(), before);
}

TEST_F(kmem_fixture, caller_errors_panic) {
    HOST_EXPECT_PANIC(kmem_alloc(0, KM_SLEEPOK), "kmem_intr_alloc: zero size");
    HOST_EXPECT_PANIC(kmem_zalloc(0, KM_NONBLOCK), "kmem_intr_alloc: zero size");
    HOST_EXPECT_PANIC(kmem_free(nullptr, 8), "kmem_intr_free: NULL block");
    void* p = kmem_alloc(16, KM_SLEEPOK);
    HOST_EXPECT_PANIC(kmem_free(p, 0), "kmem_intr_free:");
    kmem_free(p, 16);
    // A large block freed from the middle is not one of kmem's.
    char* big = static_cast<char*>(kmem_alloc(3 * 4096, KM_SLEEPOK));
    HOST_EXPECT_PANIC(kmem_free(big + 8, 2 * 4096), "kmem_intr_free:");
    kmem_free(big, 3 * 4096);
}

// A free kmem cannot take panics in the checked builds rather than leaving
// a block that is handed out twice (two kmem_alloc(16) returned one
// address after a double kmem_free).  Each case starts from one block got
// with its size.
TEST_F(kmem_fixture, bad_frees_of_class_blocks_panic) {
    alignas(64) static char foreign[64];
    struct {
        const char* what;
        size_t size;
        void (*bad)(void* p, size_t size);
        bool freed;  // the case freed the block once, correctly
        const char* says;
    } cases[] = {
        {"freed twice, the first still cached", 16, [](void* p, size_t n) {
             kmem_free(p, n);
             kmem_free(p, n);
         }, true, "kmem_intr_free: kmem-16: "},
        {"freed twice, the first gone back to the pool", 16, [](void* p, size_t n) {
             kmem_free(p, n);
             pool_cache_invalidate(kmem_cache[(n - 1) / 8]);
             kmem_free(p, n);
         }, true, "kmem_intr_free: kmem-16: "},
        {"freed twice, a large class", 2048, [](void* p, size_t n) {
             kmem_free(p, n);
             kmem_free(p, n);
         }, true, "kmem_intr_free: kmem-2048: "},
        {"freed with another class's size", 16, [](void* p, size_t) { kmem_free(p, 24); }, false,
         "kmem_intr_free: kmem-24: "},
        {"freed with a smaller class's size", 256, [](void* p, size_t) { kmem_free(p, 64); }, false,
         "kmem_intr_free: kmem-64: "},
        {"a foreign pointer", 16, [](void*, size_t n) { kmem_free(foreign, n); }, false, "kmem_intr_free: kmem-16: "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        void* p = kmem_alloc(c.size, KM_SLEEPOK);
        ASSERT_NE(p, nullptr);
        try {
            c.bad(p, c.size);
            ADD_FAILURE() << "no panic";
        } catch (const host::kernel_panic& e) {
            std::string m = e.what();
            EXPECT_NE(m.find(c.says), std::string::npos) << m;
            EXPECT_NE(m.find(c.freed ? "freed twice" : "is not one of its objects"), std::string::npos) << m;
        }
        if (!c.freed) kmem_free(p, c.size);
    }
    void* a = kmem_alloc(16, KM_SLEEPOK);
    void* b = kmem_alloc(16, KM_SLEEPOK);
    EXPECT_NE(a, b);
    kmem_free(a, 16);
    kmem_free(b, 16);
}

// Not a test: host operations per second of small kmem_alloc/kmem_free.
// Run with --gtest_also_run_disabled_tests --gtest_filter='*bench*'.
TEST_F(kmem_fixture, DISABLED_bench_small_alloc_free) {
    for (size_t size : {16u, 64u, 256u}) {
        constexpr int N = 2000000;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < N; i++) {
            void* p = kmem_alloc(size, KM_SLEEPOK);
            kmem_free(p, size);
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        printf("kmem_alloc+kmem_free(%zu): %.1f M pairs/s\n", size, N / s / 1e6);
    }
}
