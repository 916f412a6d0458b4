// Resource arenas under a randomized workload checked against a shadow
// record, exhaustion, and the caller errors that panic.

#include <gtest/gtest.h>

#include <stdarg.h>

#include <map>
#include <random>
#include <vector>

#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/lwp.h"
#include "sys/pool.h"
#include "sys/vmem.h"
#include "tests/host/host_kernel.h"

namespace {

// The page size used as quantum. The panic and dump texts below spell out addresses worked out
// from Q and BASE, so changing either means changing those strings.
constexpr vmem_size_t Q = 4096;
constexpr vmem_addr_t BASE = 0x20000000;

struct vmem_fixture : ::testing::Test {
    // Initialised when the fixture is constructed, before SetUp replaces the current lwp, so it
    // holds the one to give back in TearDown.
    struct lwp* saved = curlwp;
    struct lwp me{};
    void SetUp() override {
        curcpu()->ci_curlwp = &me;
        curcpu()->ci_cpl = SPL_NONE;
    }
    void TearDown() override { curcpu()->ci_curlwp = saved; }
};

// Live allocations by start; checks that a new one overlaps none.
struct shadow {
    std::map<vmem_addr_t, vmem_size_t> live;
    // The ranges held never overlap one another, so only the two neighbours of a new one can
    // collide with it. lower_bound finds the first start at or after a, which also catches a
    // duplicate start. Ranges that just touch are accepted: with 0x1000 to 0x2000 live, a new one
    // may begin at 0x2000.
    bool add(vmem_addr_t a, vmem_size_t s) {
        auto next = live.lower_bound(a);
        if (next != live.end() && next->first < a + s) return false;
        if (next != live.begin()) {
            auto prev = std::prev(next);
            if (prev->first + prev->second > a) return false;
        }
        live[a] = s;
        return true;
    }
};

// Makes 4000 random allocations and frees, checks each result against the shadow, then frees the
// rest and expects nothing left in use. The quantum must be a power of two for the rounding below.
// A failed ASSERT leaves only this function, and the caller goes on.
void stress(vmem_t* vm, vmem_addr_t lo, vmem_size_t total, vmem_size_t quantum, unsigned seed, bool constrained) {
    std::mt19937 rng(seed);
    shadow sh;
    std::map<vmem_addr_t, vmem_size_t> asked;  // size as requested
    for (int step = 0; step < 4000; step++) {
        // Two steps in three allocate, so the arena tends to fill up and failures get exercised
        // too.
        if (sh.live.empty() || rng() % 3 != 0) {
            // Gives 1 to 8 * quantum bytes, mostly not a multiple of the quantum. It cannot give
            // zero, which would panic.
            vmem_size_t size = (rng() % 8 + 1) * quantum - rng() % quantum;
            vmem_addr_t a = 0;
            int error;
            vmem_size_t align = 0, nocross = 0;
            if (constrained && rng() % 2) {
                // Alignment is 1, 2 or 4 quanta and the boundary 16, 32 or 64. As a request is at
                // most 8 quanta, it can always fit between two boundaries.
                align = quantum << (rng() % 3);
                nocross = quantum << (4 + rng() % 3);
                error = vmem_xalloc(vm, size, align, 0, nocross, VMEM_ADDR_MIN, VMEM_ADDR_MAX, VM_NONBLOCK, &a);
            } else {
                error = vmem_alloc(vm, size, VM_NONBLOCK | ((rng() & 1) ? VM_QUICKFIT : 0), &a);
            }
            if (error != 0) {
                // 12 is ENOMEM, the one failure a request that may not sleep is allowed to have
                // here.
                ASSERT_EQ(error, 12);
                continue;
            }
            // The arena hands out whole quanta: 5000 bytes at a quantum of 4096 occupy 8192.
            // Bounds and overlap are checked on this size, while the frees pass the size as
            // requested.
            vmem_size_t rounded = (size + quantum - 1) & ~(quantum - 1);
            ASSERT_GE(a, lo);
            ASSERT_LE(a + rounded, lo + total);
            if (align) {
                ASSERT_EQ(a % align, 0u);
            }
            if (nocross) {
                // Compares the blocks of the first and last byte. The - 1 matters: a range that
                // ends exactly on a boundary does not cross it.
                ASSERT_EQ(a / nocross, (a + rounded - 1) / nocross);
            }
            ASSERT_TRUE(sh.add(a, rounded)) << "overlap at " << std::hex << a;
            asked[a] = size;
        } else {
            auto it = sh.live.begin();
            std::advance(it, rng() % sh.live.size());
            vmem_addr_t a = it->first;
            // Larger sizes bypass the quantum caches and go back directly. The tests here ask for
            // constraints only on arenas made with a qcache_max of 0, so ranges from vmem_xalloc
            // do not end up in a cache.
            if (asked[a] > vm->vm_qcache_max)
                vmem_xfree(vm, a, asked[a]);
            else
                vmem_free(vm, a, asked[a]);
            sh.live.erase(it);
            asked.erase(a);
        }
        if (step % 256 == 0) {
            ASSERT_EQ(vmem_check(vm), 0) << "step " << step;
        }
    }
    for (auto& [a, s] : asked) vmem_free(vm, a, s);
    // Empty the quantum caches so their pages go back too.
    int saved = pool_inactive_time;
    // With no idle time required, pages that have just become empty can be reclaimed at once. The
    // setting is global, hence the restore below.
    pool_inactive_time = 0;
    for (auto& qc : vm->vm_qcache_store)
        if (qc.qc_cache != nullptr) {
            // Invalidating comes first: it moves the cached items back to the pool, and only then
            // are there empty pages for pool_reclaim, which is called until it finds no more.
            pool_cache_invalidate(qc.qc_cache);
            while (pool_reclaim(&qc.qc_cache->pc_pool)) {
            }
        }
    pool_inactive_time = saved;
    EXPECT_EQ(vmem_check(vm), 0);
    // The caches take their pages from the arena, so a page still held by one would be counted as
    // allocated here.
    EXPECT_EQ(vmem_size(vm, VMEM_ALLOC), 0u);
}

std::string& out = host::pr_output;

}  // namespace

// The tag pool and its meta arenas, made as the kernel-memory bootstrap
// would (by the host stand-in, before the first test), so that arenas can
// hold more segments than the static tags.
static vmem_t* boot_arenas() { return host::uvm_km_bootstrap(); }

// The pools' internal pools and the tag pool "vmembt" take their pages
// from kmem_meta_arena and give them back to it.
TEST_F(vmem_fixture, pool_meta_pages_come_from_the_meta_arena) {
    boot_arenas();
    vmem_size_t before = vmem_size(kmem_meta_arena, VMEM_ALLOC);
    struct pool p;
    pool_init(&p, 100, 0, 0, 0, "metauser", &pool_allocator_meta, SPL_VM);
    void* it = pool_get(&p, PR_NONBLOCK);
    ASSERT_NE(it, nullptr);
    // A 100-byte item costs the meta arena one whole page, which comes back no later than
    // pool_destroy.
    EXPECT_EQ(vmem_size(kmem_meta_arena, VMEM_ALLOC), before + Q);
    pool_put(&p, it);
    pool_destroy(&p);
    EXPECT_EQ(vmem_size(kmem_meta_arena, VMEM_ALLOC), before);

    // More segments than the static tags: the rest come from "vmembt".
    before = vmem_size(kmem_meta_arena, VMEM_ALLOC);
    vmem_t* vm = vmem_create("many", BASE, 1000 * Q, Q, nullptr, nullptr, nullptr, 0, VM_SLEEPOK, SPL_VM);
    std::vector<vmem_addr_t> got(500);
    for (auto& a : got) ASSERT_EQ(vmem_alloc(vm, Q, VM_NONBLOCK, &a), 0);
    // No exact figure, as the number of pages depends on the size of a tag and on how many static
    // ones are left.
    EXPECT_GT(vmem_size(kmem_meta_arena, VMEM_ALLOC), before);
    for (auto a : got) vmem_free(vm, a, Q);
    vmem_destroy(vm);
}

TEST_F(vmem_fixture, randomized_allocation_matches_the_shadow_record) {
    boot_arenas();
    struct {
        const char* what;
        vmem_size_t quantum, qcache_max;
        bool constrained;
    } cases[] = {
        {"page arena", Q, 0, false},
        {"page arena with constraints", Q, 0, true},
        {"quantum caches", Q, 4 * Q, false},
        {"byte-granular", 8, 0, true},
    };
    unsigned seed = 1234;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vmem_size_t total = 2048 * c.quantum;
        vmem_t* vm = vmem_create("stress", BASE, total, c.quantum, nullptr, nullptr, nullptr, c.qcache_max,
                                 VM_SLEEPOK, SPL_VM);
        ASSERT_NE(vm, nullptr);
        stress(vm, BASE, total, c.quantum, seed++, c.constrained);
        // Every freed range is reusable: the whole arena comes back as one.
        vmem_addr_t a;
        // Succeeds only if all freed pieces have merged and no cache holds a page: a single
        // leftover would split the arena.
        ASSERT_EQ(vmem_xalloc(vm, total, 0, 0, 0, VMEM_ADDR_MIN, VMEM_ADDR_MAX, VM_NONBLOCK, &a), 0);
        EXPECT_EQ(a, BASE);
        vmem_xfree(vm, a, total);
        vmem_destroy(vm);
    }
}

TEST_F(vmem_fixture, imported_spans_under_stress_all_go_back) {
    boot_arenas();
    vmem_t* src = vmem_create("src", BASE, 4096 * Q, Q, nullptr, nullptr, nullptr, 0, VM_SLEEPOK, SPL_VM);
    // Starts with no memory of its own and imports spans from src through vmem_alloc and
    // vmem_free, so its addresses lie within the range of src.
    vmem_t* vm = vmem_create("child", 0, 0, Q, vmem_alloc, vmem_free, src, 0, VM_SLEEPOK, SPL_VM);
    stress(vm, BASE, 4096 * Q, Q, 99, false);
    // Both flags together give the total size. Zero means the imported spans were handed back, not
    // merely left free in the child.
    EXPECT_EQ(vmem_size(vm, VMEM_ALLOC | VMEM_FREE), 0u);
    EXPECT_EQ(vmem_size(src, VMEM_ALLOC), 0u);
    EXPECT_EQ(vmem_check(src), 0);
    // The child goes first, since it still names src as its source.
    vmem_destroy(vm);
    vmem_destroy(src);
}

TEST_F(vmem_fixture, exhaustion_fails_cleanly_without_sleeping) {
    vmem_t* vm = vmem_create("full", BASE, 4 * Q, Q, nullptr, nullptr, nullptr, 0, VM_SLEEPOK, SPL_VM);
    vmem_addr_t a, b;
    ASSERT_EQ(vmem_alloc(vm, 3 * Q, VM_NONBLOCK, &a), 0);
    // A constrained request neither sleeps nor imports, even when allowed to sleep.
    struct {
        vmem_size_t size, align;
        int flags;
    } cases[] = {
        {2 * Q, 0, VM_NONBLOCK},
        {2 * Q, 0, VM_NONBLOCK | VM_QUICKFIT},
        {Q, 2 * Q, VM_SLEEPOK},
        {5 * Q, 0, VM_NONBLOCK},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vmem_xalloc(vm, c.size, c.align, 0, 0, VMEM_ADDR_MIN, VMEM_ADDR_MAX, c.flags, &b), 12);
        EXPECT_EQ(vmem_check(vm), 0);
        EXPECT_EQ(vmem_size(vm, VMEM_ALLOC), 3 * Q);
    }
    // The refused requests must not have used up or split the last page.
    ASSERT_EQ(vmem_alloc(vm, Q, VM_NONBLOCK, &b), 0);
    EXPECT_EQ(b, BASE + 3 * Q);
    vmem_free(vm, b, Q);
    vmem_free(vm, a, 3 * Q);
    vmem_destroy(vm);
}

TEST_F(vmem_fixture, an_import_failure_is_enomem) {
    vmem_t* src = vmem_create("tiny", BASE, 2 * Q, Q, nullptr, nullptr, nullptr, 0, VM_SLEEPOK, SPL_VM);
    vmem_t* vm = vmem_create("child", 0, 0, Q, vmem_alloc, vmem_free, src, 0, VM_SLEEPOK, SPL_VM);
    vmem_addr_t a;
    // Three pages cannot come from a source of two, and the failed import may leave no span behind
    // in either arena.
    EXPECT_EQ(vmem_alloc(vm, 3 * Q, VM_NONBLOCK, &a), 12);
    EXPECT_EQ(vmem_size(vm, VMEM_ALLOC | VMEM_FREE), 0u);
    EXPECT_EQ(vmem_size(src, VMEM_ALLOC), 0u);
    vmem_destroy(vm);
    vmem_destroy(src);
}

TEST_F(vmem_fixture, caller_errors_panic_with_the_routine_name) {
    vmem_t* vm = vmem_create("err", BASE, 8 * Q, Q, nullptr, nullptr, nullptr, 0, VM_SLEEPOK, SPL_VM);
    vmem_addr_t a;
    ASSERT_EQ(vmem_alloc(vm, 2 * Q, VM_NONBLOCK, &a), 0);
    HOST_EXPECT_PANIC((void)vmem_alloc(vm, 0, VM_NONBLOCK, &a), "vmem_alloc: err: zero size");
    HOST_EXPECT_PANIC((void)vmem_xalloc(vm, 0, 0, 0, 0, 0, VMEM_ADDR_MAX, VM_NONBLOCK, &a), "vmem_xalloc");
    // a + Q lies inside the two-page allocation but is not its start, and only a start can be
    // freed.
    HOST_EXPECT_PANIC(vmem_free(vm, a + Q, Q), "vmem_xfree: err: 0x20001000 is not allocated");
    HOST_EXPECT_PANIC(vmem_free(vm, BASE + 64 * Q, Q), "vmem_xfree: err:");
    HOST_EXPECT_PANIC(vmem_free(vm, a, Q), "vmem_xfree: err: 0x20000000 freed with size 4096, allocated with 8192");
    HOST_EXPECT_PANIC((void)vmem_size(vm, 4), "vmem_size");
    // An alignment has to be a power of two, which 3 * Q is not.
    HOST_EXPECT_PANIC((void)vmem_xalloc(vm, Q, 3 * Q, 0, 0, 0, VMEM_ADDR_MAX, VM_NONBLOCK, &a), "vmem_xalloc");
    // Nothing was damaged by the refused calls; a double free is caught.
    EXPECT_EQ(vmem_check(vm), 0);
    // The panics are thrown out of the arena code, so this checks that the interrupt priority
    // level is back where the test began.
    EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);
    vmem_free(vm, a, 2 * Q);
    HOST_EXPECT_PANIC(vmem_free(vm, a, 2 * Q), "is not allocated");
    EXPECT_EQ(vmem_check(vm), 0);
    ASSERT_EQ(vmem_alloc(vm, Q, VM_NONBLOCK, &a), 0);
    // The refused destroy leaves the arena usable: the page can still be freed and the arena then
    // destroyed.
    HOST_EXPECT_PANIC(vmem_destroy(vm), "vmem_destroy: err: 1 allocations still outstanding");
    vmem_free(vm, a, Q);
    vmem_destroy(vm);
}

TEST_F(vmem_fixture, debugger_dump_and_whatis) {
    vmem_t* vm = vmem_create("dump", BASE, 4 * Q, Q, nullptr, nullptr, nullptr, 0, VM_SLEEPOK, SPL_VM);
    vmem_addr_t a;
    ASSERT_EQ(vmem_alloc(vm, Q, VM_NONBLOCK, &a), 0);
    out.clear();
    vmem_print(reinterpret_cast<uintptr_t>(vm), "", host::pr_capture);
    EXPECT_NE(out.find("'dump'\n"), std::string::npos) << out;
    // BASE is 536870912 in decimal. The span covers 16384 bytes, of which the first 4096 are busy
    // and the 12288 from 536875008 on are free.
    EXPECT_NE(out.find(": 536870912, 16384, 2(static span)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(": 536870912, 4096, 4(busy)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(": 536875008, 12288, 3(free)\nfreelist[1]\n"), std::string::npos) << out;
    out.clear();
    // 5000 is 4096 + 904, so the address falls 904 bytes into the free segment that starts at the
    // second page.
    vmem_whatis(BASE + 5000, host::pr_capture);
    EXPECT_NE(out.find("0x20001388 is 0x20001000+904 in VMEM 'dump' (free)\n"), std::string::npos) << out;
    vmem_free(vm, a, Q);
    vmem_destroy(vm);
}

TEST_F(vmem_fixture, rehash_resizes_the_busy_hash_and_keeps_every_tag) {
    boot_arenas();
    vmem_t* vm = vmem_create("hash", BASE, 1024 * Q, Q, nullptr, nullptr, nullptr, 0, VM_SLEEPOK, SPL_VM);
    std::vector<vmem_addr_t> got(300);
    for (auto& a : got) ASSERT_EQ(vmem_alloc(vm, Q, VM_NONBLOCK, &a), 0);
    EXPECT_EQ(vm->vm_hashsize, 1u);
    // One bucket for each busy tag: 300. The frees that follow look their tags up in the new table
    // and would panic if one had been lost.
    vmem_rehash_all();
    EXPECT_EQ(vm->vm_hashsize, 300u);
    EXPECT_EQ(vmem_check(vm), 0);
    for (size_t i = 0; i < got.size(); i += 2) vmem_free(vm, got[i], Q);
    vmem_rehash_all();  // 150 busy in 300 buckets: within a factor of two, kept
    EXPECT_EQ(vm->vm_hashsize, 300u);
    for (size_t i = 1; i < got.size(); i += 2) vmem_free(vm, got[i], Q);
    vmem_rehash_all();
    // With nothing busy the table shrinks to one bucket, not to none.
    EXPECT_EQ(vm->vm_hashsize, 1u);
    EXPECT_EQ(vmem_check(vm), 0);
    vmem_destroy(vm);
}
