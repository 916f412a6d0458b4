// Host-only tests of pools and pool caches: randomized use against a
// shadow record, exhaustion of the page supply, caller errors, and a
// benchmark of the cached fast path.
//
// Benchmark (not run by default):
//   build-*/tests/kernel_host_tests --gtest_also_run_disabled_tests
//       --gtest_filter='*DISABLED_cached_get_put_rate*'

#include <gtest/gtest.h>
#include <stdint.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <string>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include "host_kernel.h"
#include "host_threads.h"
#include "sys/pool.h"
#include "sys/timetc.h"

// Drives pools and pool caches through their public calls and compares each outcome with
// independent bookkeeping. The randomized tests pass items through shadow, which finds overlap
// from the addresses and stray writes from a byte pattern. The exhaustion test narrows the host's
// page supply through page_limit, and the misuse tests catch the panic as a C++ exception. The
// sleeping test runs a second thread that shares file-level variables and host::trace with the
// test body. Page limit, trace, captured output and time_uptime are global, so tests clear or
// reset what they use.
struct vmem;
extern "C" void uvm_km_kmem_free(struct vmem* vm, uintptr_t addr, size_t size);

namespace host {
// Takes a total, not an allowance of further pages, so page_limit adds the pages already in use to
// its own count.
void uvm_km_set_page_limit(size_t pages);
size_t uvm_km_pages_in_use();
}  // namespace host

namespace {

// Live allocations by start address; a new one must not overlap a
// neighbour, and its bytes must be ours until freed (checked by pattern).
struct shadow {
    std::map<uintptr_t, size_t> live;
    // lower_bound gives the first live item at or above the new address, so two neighbours are
    // enough to find an overlap. An address handed out twice fails the first check, since a is
    // less than a + size. The assertions return from this helper only, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void add(void* p, size_t size) {
        auto a = reinterpret_cast<uintptr_t>(p);
        auto next = live.lower_bound(a);
        if (next != live.end()) {
            ASSERT_GE(next->first, a + size) << "overlaps the next item";
        }
        if (next != live.begin()) {
            auto prev = std::prev(next);
            ASSERT_LE(prev->first + prev->second, a) << "overlaps the previous item";
        }
        live[a] = size;
        // The pattern is bits 4 to 11 of the address: an item at 0x1230 is filled with 0x23.
        // Filling comes after the overlap checks, so a bad item does not overwrite a neighbour's
        // pattern.
        memset(p, static_cast<int>(a >> 4 & 0xff), size);
    }
    // Recomputes the pattern from the address, so no fill byte needs to be stored. A pointer that
    // is not the start of a live item fails before its bytes are read.
    void remove(void* p) {
        auto a = reinterpret_cast<uintptr_t>(p);
        auto it = live.find(a);
        ASSERT_NE(it, live.end());
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < it->second; i++) ASSERT_EQ(b[i], static_cast<uint8_t>(a >> 4 & 0xff));
        live.erase(it);
    }
};

// Allows n pages beyond those in use at construction. The destructor lifts the limit altogether
// instead of restoring an earlier one, so instances do not nest.
struct page_limit {
    explicit page_limit(size_t n) { host::uvm_km_set_page_limit(host::uvm_km_pages_in_use() + n); }
    ~page_limit() { host::uvm_km_set_page_limit(SIZE_MAX); }
};

}  // namespace

TEST(pool_host, random_get_put_against_a_shadow_record) {
    struct {
        size_t size;
        unsigned align;
        int flags;
    } cases[] = {{8, 0, 0}, {24, 0, 0}, {100, 4, PR_NOTOUCH}, {1000, 0, 0}, {72, 0, PR_UNALIGNED},
                 {4096, 0, 0}, {48, 16, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::mt19937 rng(1234);  // fixed seed: replayable
        struct pool p;
        pool_init(&p, c.size, c.align, 0, c.flags, "stress", nullptr, SPL_NONE);
        shadow sh;
        std::vector<void*> out;
        std::vector<uintptr_t> freed;
        for (int step = 0; step < 20000; step++) {
            // Gets outweigh puts 60 to 40 in the first half and the reverse in the second, so
            // about 2000 items are out at the midpoint before the count shrinks again. With
            // nothing out, a get is forced and no random number is drawn.
            bool get = out.empty() || rng() % 100 < (step < 10000 ? 60u : 40u);
            if (get) {
                void* it = pool_get(&p, PR_NONBLOCK);
                ASSERT_NE(it, nullptr);
                // The shadow uses pr_size, not the requested size, because pool_init may round an
                // item up and the whole rounded item belongs to the caller.
                ASSERT_NO_FATAL_FAILURE(sh.add(it, p.pr_size));
                out.push_back(it);
            } else {
                size_t k = rng() % out.size();
                void* it = out[k];
                // Removes entry k by moving the last one into its place: {A, B, C, D} with k = 1
                // becomes {A, D, C}. Order in out does not matter.
                out[k] = out.back();
                out.pop_back();
                // The pattern is checked before the put, because the pool may keep its free-list
                // words inside a freed item.
                ASSERT_NO_FATAL_FAILURE(sh.remove(it));
                pool_put(&p, it);
            }
            ASSERT_EQ(p.pr_nout, out.size());
            if (step % 1000 == 0) {
                ASSERT_EQ(pool_chk(&p, "stress"), 0);
                // Free items plus items out must account for the full capacity of the pages held.
                ASSERT_EQ(p.pr_nitems + p.pr_nout, p.pr_npages * p.pr_itemsperpage);
            }
        }
        // Every freed item is reusable: take back the whole free count.
        while (!out.empty()) {
            pool_put(&p, out.back());
            sh.remove(out.back());
            out.pop_back();
        }
        // Copied first, since pr_nitems falls with each get in the loop below.
        unsigned nitems = p.pr_nitems;
        for (unsigned i = 0; i < nitems; i++) {
            void* it = pool_get(&p, PR_NONBLOCK);
            ASSERT_NO_FATAL_FAILURE(sh.add(it, p.pr_size));
            out.push_back(it);
        }
        EXPECT_EQ(p.pr_npagealloc - p.pr_npagefree, p.pr_npages);
        EXPECT_EQ(p.pr_nitems, 0u);
        for (void* it : out) pool_put(&p, it);
        pool_destroy(&p);
    }
}

TEST(pool_host, random_cache_use_against_a_shadow_record) {
    std::mt19937 rng(99);
    pool_cache_t pc = pool_cache_init(56, 0, 0, 0, "pcstress", nullptr, SPL_NONE, nullptr, nullptr, nullptr);
    shadow sh;
    std::vector<void*> out;
    for (int step = 0; step < 30000; step++) {
        if (out.empty() || rng() % 2) {
            void* o = pool_cache_get(pc, PR_NONBLOCK);
            ASSERT_NE(o, nullptr);
            ASSERT_NO_FATAL_FAILURE(sh.add(o, 56));
            out.push_back(o);
        } else {
            size_t k = rng() % out.size();
            void* o = out[k];
            out[k] = out.back();
            out.pop_back();
            ASSERT_NO_FATAL_FAILURE(sh.remove(o));
            pool_cache_put(pc, o);
        }
        // Objects still held in out must survive this with their patterns intact; only cached ones
        // go back to the pool.
        if (step % 5000 == 0) pool_cache_invalidate(pc);
    }
    for (void* o : out) pool_cache_put(pc, o);
    // Cached objects still count as out in the underlying pool, so the cache has to be emptied
    // before pr_nout can reach 0.
    pool_cache_invalidate(pc);
    EXPECT_EQ(pc->pc_pool.pr_nout, 0u);
    pool_cache_destroy(pc);
}

TEST(pool_host, nonblocking_get_fails_cleanly_when_pages_run_out) {
    struct {
        size_t size;
        int flags;
        size_t pages;  // supply: with off-page headers the header pool needs some too
    } cases[] = {{64, 0, 2}, {2048, 0, 3}, {32, PR_NOTOUCH, 2}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.size);
        size_t pages_before = host::uvm_km_pages_in_use();
        struct pool p;
        pool_init(&p, c.size, 0, 0, c.flags, "exhaust", nullptr, SPL_NONE);
        std::vector<void*> out;
        {
            // The scope ends the shortage before the final puts and the last get.
            page_limit lim(c.pages);
            for (;;) {
                void* it = pool_get(&p, PR_NONBLOCK);
                if (it == nullptr) break;
                out.push_back(it);
                // Keeps the loop finite if the limit has no effect. Two pages of 32-byte items
                // hold at most 256, far below this bound.
                ASSERT_LT(out.size(), 100000u);
            }
            EXPECT_EQ(p.pr_nfail, 1u);
            EXPECT_EQ(p.pr_nout, out.size());
            EXPECT_EQ(p.pr_nitems, 0u);
            EXPECT_EQ(pool_chk(&p, nullptr), 0);
            // Still consistent: a freed item comes back, and still nothing new.
            pool_put(&p, out.back());
            // No other item is free, so the get must return the one just put. It stays listed in
            // out, which therefore still matches what is held.
            EXPECT_EQ(pool_get(&p, PR_NONBLOCK), out.back());
            EXPECT_EQ(pool_get(&p, PR_NONBLOCK), nullptr);
            EXPECT_EQ(p.pr_nfail, 2u);
        }
        for (void* it : out) pool_put(&p, it);
        void* back = pool_get(&p, PR_NONBLOCK);  // the supply is back
        EXPECT_NE(back, nullptr);
        pool_put(&p, back);
        pool_destroy(&p);
        // Only a header pool may keep a page.
        EXPECT_LE(host::uvm_km_pages_in_use(), pages_before + 1);
    }
}

// The three pools cover different bookkeeping: p has its header in the page, q has page-sized
// items with the header elsewhere, and n tracks untouched items by bitmap. One item of p and one
// of n stay out during the bad puts, so their pages never become empty.
TEST(pool_host, caller_errors_panic_with_the_routine_name) {
    struct pool p, q;
    pool_init(&p, 64, 0, 0, 0, "errs", nullptr, SPL_NONE);
    pool_init(&q, 4096, 0, 0, 0, "errs-off", nullptr, SPL_NONE);
    struct pool n;
    pool_init(&n, 16, 0, 0, PR_NOTOUCH, "errs-bits", nullptr, SPL_NONE);
    void* a = pool_get(&p, PR_NONBLOCK);
    void* b = pool_get(&p, PR_NONBLOCK);
    void* c = pool_get(&q, PR_NONBLOCK);
    void* d = pool_get(&n, PR_NONBLOCK);
    void* e = pool_get(&n, PR_NONBLOCK);
    pool_put(&p, a);
    HOST_EXPECT_PANIC(pool_put(&p, a), "pool_put: errs: ");
    pool_put(&n, d);
    HOST_EXPECT_PANIC(pool_put(&n, d), "pool_put: errs-bits: ");
    HOST_EXPECT_PANIC(pool_put(&p, static_cast<char*>(b) + 4), "pool_put: errs: ");
    // A page the pool does not own.
    HOST_EXPECT_PANIC(pool_put(&q, b), "pool_put: errs-off: page header missing");
    // Page-aligned and page-sized, so that rounding foreign + 64 down to its page, or looking for
    // a header at the page's end, stays inside this array.
    alignas(4096) static char foreign[4096];
    HOST_EXPECT_PANIC(pool_put(&p, foreign + 64), "pool_put: errs: page header missing");
    // These calls name the live pool p, so they must be rejected before p is changed; it is
    // checked and used again below.
    HOST_EXPECT_PANIC(pool_init(&p, 0, 0, 0, PR_NOTOUCH, "zero", nullptr, SPL_NONE), "pool_init: zero");
    HOST_EXPECT_PANIC(pool_init(&p, 8192, 0, 0, 0, "huge", nullptr, SPL_NONE), "pool_init: huge");
    HOST_EXPECT_PANIC(pool_init(&p, 16, 0, 0, PR_NOTOUCH | PR_HDRINPAGE, "bits-in-page", nullptr, SPL_NONE),
                      "pool_init: bits-in-page: PR_NOTOUCH needs an off-page header");
    // The pools are still whole.
    EXPECT_EQ(pool_chk(&p, nullptr), 0);
    // Only b is out: the good put of a counted once and the rejected puts not at all.
    EXPECT_EQ(p.pr_nout, 1u);
    pool_put(&p, b);
    pool_put(&q, c);
    pool_put(&n, e);
    pool_destroy(&p);
    pool_destroy(&q);
    pool_destroy(&n);
}

// A put the cache cannot take panics in the checked builds rather than
// leaving an object that is handed out twice.  Each case starts from one
// object got from "pcbad"; the cache is whole afterwards: every object
// went back exactly once.
TEST(pool_host, bad_cache_puts_panic_with_the_routine_name) {
    pool_cache_t pc = pool_cache_init(48, 0, 0, 0, "pcbad", nullptr, SPL_NONE, nullptr, nullptr, nullptr);
    pool_cache_t other = pool_cache_init(48, 0, 0, 0, "pcother", nullptr, SPL_NONE, nullptr, nullptr, nullptr);
    // Static, because the lambdas below must be captureless to convert to function pointers and so
    // cannot name automatic variables. It is assigned separately so that a repeated run of the
    // test fetches a new object.
    static void* other_obj;
    other_obj = pool_cache_get(other, PR_SLEEPOK);
    alignas(64) static char foreign[64];
    struct {
        const char* what;
        void (*bad)(pool_cache_t pc, void* obj);
        bool put;  // the case put the object back once, correctly
        const char* says;
    } cases[] = {
        {"put twice, the first still cached", [](pool_cache_t pc, void* o) {
             pool_cache_put(pc, o);
             pool_cache_put(pc, o);
         }, true, "freed twice"},
        {"put twice, the first gone back to the pool", [](pool_cache_t pc, void* o) {
             pool_cache_put(pc, o);
             pool_cache_invalidate(pc);
             pool_cache_put(pc, o);
         }, true, "freed twice"},
        {"another cache's object", [](pool_cache_t pc, void*) { pool_cache_put(pc, other_obj); }, false,
         "is not one of its objects"},
        {"a pointer into an object", [](pool_cache_t pc, void* o) { pool_cache_put(pc, static_cast<char*>(o) + 8); },
         false, "is not one of its objects"},
        {"a foreign pointer", [](pool_cache_t pc, void*) { pool_cache_put(pc, foreign); }, false,
         "is not one of its objects"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        void* o = pool_cache_get(pc, PR_SLEEPOK);
        ASSERT_NE(o, nullptr);
        try {
            c.bad(pc, o);
            ADD_FAILURE() << "no panic";
        } catch (const host::kernel_panic& e) {
            std::string m = e.what();
            // The message names pool_cache_put_paddr although the cases call pool_cache_put.
            EXPECT_NE(m.find("panic: pool_cache_put_paddr: pcbad: "), std::string::npos) << m;
            EXPECT_NE(m.find(c.says), std::string::npos) << m;
        }
        // Where the bad put involved some other pointer, o is still out and is returned here. In
        // the other cases this would be one put too many.
        if (!c.put) pool_cache_put(pc, o);
    }
    // No object was taken twice: after emptying the cache none is out.
    pool_cache_invalidate(pc);
    EXPECT_EQ(pc->pc_pool.pr_nout, 0u);
    pool_cache_put(other, other_obj);
    pool_cache_destroy(other);
    pool_cache_destroy(pc);
}

TEST(pool_host, destroy_with_items_out_releases_only_empty_pages) {
    struct pool p;
    pool_init(&p, 1024, 0, 0, 0, "leaky", nullptr, SPL_NONE);
    void* it[8];
    for (auto& i : it) i = pool_get(&p, PR_NONBLOCK);
    // Read after the gets, so it covers both item pages: eight items at four per page.
    size_t held = host::uvm_km_pages_in_use();
    for (int i = 0; i < 4; i++) pool_put(&p, it[i]);
    pool_destroy(&p);
    // The page still holding items stays allocated (the items may be in use).
    EXPECT_EQ(host::uvm_km_pages_in_use(), held - 1);
    // Frees the page that pool_destroy left, so it does not count against later tests. Masking the
    // low 12 bits gives the page start, for example 0x5400 becomes 0x5000.
    uvm_km_kmem_free(nullptr, reinterpret_cast<uintptr_t>(it[4]) & ~uintptr_t{4095}, 4096);
}


TEST(pool_host, printit_and_whatis) {
    struct pool p;
    pool_init(&p, 64, 0, 0, 0, "printme", nullptr, SPL_NONE);
    void* a = pool_get(&p, PR_NONBLOCK);
    void* b = pool_get(&p, PR_NONBLOCK);
    pool_put(&p, b);
    std::string& out = host::pr_output;
    out.clear();
    pool_printit(nullptr, "", host::pr_capture);
    EXPECT_EQ(out, "Must specify a pool to print.\n");
    out.clear();
    pool_printit(&p, "p", host::pr_capture);
    EXPECT_NE(out.find("POOL printme: size 64, align 8, ioff 0, roflags 0x00000040\n"), std::string::npos) << out;
    // One page of 63 items with a still out leaves 62 free.
    EXPECT_NE(out.find("\titemsperpage 63, nitems 62, nout 1, hardlimit 4294967295\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n\tpartial-page list:\n\t\tpage "), std::string::npos) << out;
    EXPECT_NE(out.find(", nmissing 1, time "), std::string::npos) << out;
    out.clear();
    // An address inside an item must be traced back to the item's start, with the distance
    // reported as +5.
    pool_whatis(reinterpret_cast<uintptr_t>(a) + 5, host::pr_capture);
    char want[128];
    snprintf(want, sizeof want, "%p is %p+5 in POOL 'printme' (allocated)\n", static_cast<char*>(a) + 5, a);
    EXPECT_NE(out.find(want), std::string::npos) << out;
    out.clear();
    pool_whatis(reinterpret_cast<uintptr_t>(b), host::pr_capture);
    snprintf(want, sizeof want, "%p is %p+0 in POOL 'printme' (free)\n", b, b);
    EXPECT_NE(out.find(want), std::string::npos) << out;
    pool_put(&p, a);
    pool_destroy(&p);
}

TEST(pool_host, DISABLED_cached_get_put_rate) {
    pool_cache_t pc = pool_cache_init(64, 0, 0, 0, "pcbench", nullptr, SPL_NONE, nullptr, nullptr, nullptr);
    void* batch[8];
    // Warms the cache before timing. Eight objects fit in one group of 14, so the timed rounds can
    // stay in the CPU layer.
    for (auto& o : batch) o = pool_cache_get(pc, PR_NONBLOCK);
    for (auto* o : batch) pool_cache_put(pc, o);
    const long rounds = 5000000;
    auto t0 = std::chrono::steady_clock::now();
    for (long r = 0; r < rounds; r++) {
        for (auto& o : batch) o = pool_cache_get(pc, PR_NONBLOCK);
        for (auto* o : batch) pool_cache_put(pc, o);
    }
    auto t1 = std::chrono::steady_clock::now();
    double secs = std::chrono::duration<double>(t1 - t0).count();
    // Eight gets and eight puts per round make 80 million operations; a run of 0.8 s would print
    // 10 ns each.
    double ops = 2.0 * 8 * rounds;
    std::printf("pool_cache_get/put: %.0f operations/s (%.1f ns each)\n", ops / secs, secs / ops * 1e9);
    pool_cache_destroy(pc);
}

namespace {
// Carries the pool to the thread and the item back; the thread's own argument is unused.
struct pool* sleeper_pool;
void* sleeper_item;
void sleeper(void*) {
    // The entries bracket the blocking call, so "get" without "got" means the thread is still
    // waiting inside pool_get.
    host::trace.push_back("get");
    sleeper_item = pool_get(sleeper_pool, PR_SLEEPOK);
    host::trace.push_back("got");
}
}  // namespace

TEST(pool_host, sleeping_get_at_the_hard_limit_waits_for_a_put) {
    struct pool p;
    pool_init(&p, 64, 0, 0, 0, "sleepy", nullptr, SPL_NONE);
    pool_sethardlimit(&p, 1, nullptr, 0);
    void* first = pool_get(&p, PR_NONBLOCK);
    ASSERT_NE(first, nullptr);
    sleeper_pool = &p;
    sleeper_item = nullptr;
    host::trace.clear();
    host::thread_start("sleeper", sleeper, nullptr, 100);
    host::run_ready();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"get"}));  // asleep at the limit
    // Waiting at the limit is not counted as a failure.
    EXPECT_EQ(p.pr_nfail, 0u);
    EXPECT_NE(p.pr_flags & PR_SLEEPERS, 0u);
    pool_put(&p, first);
    host::run_all();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"get", "got"}));
    EXPECT_EQ(sleeper_item, first);
    // The put and the sleeper's get balance, so the pool is at its limit of 1 again.
    EXPECT_EQ(p.pr_nout, 1u);
    pool_put(&p, sleeper_item);
    pool_destroy(&p);
}

TEST(pool_host, limit_warning_is_rate_capped) {
    struct pool p;
    pool_init(&p, 64, 0, 0, 0, "warny", nullptr, SPL_NONE);
    pool_sethardlimit(&p, 0, "warny: limit reached", 60);
    struct {
        // With a 60 s interval, 101 and 159 are 1 s and 59 s after the warning at 100 and stay
        // silent. 160 is exactly 60 s later and logs, which restarts the interval for 161.
        int64_t now;
        bool logged;
    } steps[] = {{100, true}, {101, false}, {159, false}, {160, true}, {161, false}};
    // Discards earlier console output, so the first step sees only its own.
    host::console_take();
    for (auto& s : steps) {
        SCOPED_TRACE(s.now);
        time_uptime = s.now;
        EXPECT_EQ(pool_get(&p, PR_NONBLOCK), nullptr);
        std::string out = host::console_take();
        EXPECT_EQ(out.find("warny: limit reached") != std::string::npos, s.logged) << out;
    }
    // Failures are counted even when the warning is suppressed.
    EXPECT_EQ(p.pr_nfail, 5u);
    time_uptime = 0;
    pool_destroy(&p);
}
