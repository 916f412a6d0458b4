// Extent maps: randomized use against a shadow record, and the panics.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>

#include <machine/cpu.h>

#include "sys/extent.h"
#include "sys/lwp.h"
#include "tests/host/host_kernel.h"

namespace {

// Each test runs with extent_init done and a zeroed lwp of its own as the current one. The saved
// initializer reads curlwp at construction, before SetUp replaces it, and TearDown puts it back so
// the CPU is not left pointing into a destroyed fixture.
struct extent_fixture : ::testing::Test {
    struct lwp* saved = curlwp;
    struct lwp me{};
    void SetUp() override {
        extent_init();
        curcpu()->ci_curlwp = &me;
    }
    void TearDown() override { curcpu()->ci_curlwp = saved; }
};

}  // namespace

TEST_F(extent_fixture, randomized_use_matches_the_shadow_record) {
    struct {
        int create_flags, alloc_flags;
    } cases[] = {{0, 0}, {0, EX_FIRSTFIT}, {EX_NOMERGE, 0}, {0, EX_ZEROBOUND}};
    // Fixed seeds, 7 to 10 over the four cases, make a failing sequence repeat exactly.
    unsigned seed = 7;
    for (const auto& c : cases) {
        std::mt19937 rng(seed++);
        const unsigned long lo = 0x1000, hi = 0x40fff;
        struct extent* ex = extent_create("stress", lo, hi, nullptr, 0, c.create_flags | EX_SLEEPOK);
        std::map<unsigned long, unsigned long> live;  // start -> size
        for (int step = 0; step < 3000; step++) {
            // About two steps in three allocate. An empty record forces an allocation, since the
            // free branch takes a remainder by live.size().
            if (live.empty() || rng() % 3) {
                unsigned long size = rng() % 0x800 + 1;
                unsigned long align = 1ul << (rng() % 8);
                unsigned long boundary = (rng() % 2) ? 0x1000ul << (rng() % 3) : 0;
                if (boundary && size > boundary) size = boundary;
                unsigned long got;
                int error = extent_alloc(ex, size, align, boundary, c.alloc_flags, &got);
                if (error != 0) {
                    // Error 35 is the one failure accepted; the shadow record then stays as it
                    // was.
                    ASSERT_EQ(error, 35);
                    continue;
                }
                ASSERT_GE(got, lo);
                ASSERT_LE(got + size - 1, hi);
                ASSERT_EQ(got % align, 0u);
                if (boundary) {
                    // Boundary lines count from the extent's start, or from 0 with EX_ZEROBOUND.
                    // With boundary 0x2000, the range 0x1f00 to 0x20ff is fine counted from lo
                    // (0xf00 and 0x10ff both divide to 0) but crosses a line counted from 0
                    // (quotients 0 and 1).
                    unsigned long base = (c.alloc_flags & EX_ZEROBOUND) ? 0 : lo;
                    ASSERT_EQ((got - base) / boundary, (got + size - 1 - base) / boundary);
                }
                // Live ranges are disjoint, so checking the neighbour on each side is enough to
                // rule out any overlap.
                auto next = live.lower_bound(got);
                ASSERT_TRUE(next == live.end() || next->first > got + size - 1) << std::hex << got;
                if (next != live.begin()) {
                    ASSERT_LT(std::prev(next)->first + std::prev(next)->second - 1, got);
                }
                live[got] = size;
            } else {
                auto it = live.begin();
                std::advance(it, rng() % live.size());
                // The record keeps allocations apart even where the map has merged them, so a free
                // may cut a piece out of a larger region.
                ASSERT_EQ(extent_free(ex, it->first, it->second, 0), 0);
                live.erase(it);
            }
            // The list stays sorted and disjoint.
            unsigned long prev_end = 0;
            bool first = true;
            for (struct ex_region* rp = ex->ex_regions.lh_first; rp; rp = rp->er_link.le_next) {
                ASSERT_LE(rp->er_start, rp->er_end);
                if (!first) {
                    ASSERT_GT(rp->er_start, prev_end);
                }
                prev_end = rp->er_end;
                first = false;
            }
        }
        for (auto& [s, n] : live) ASSERT_EQ(extent_free(ex, s, n, 0), 0);
        EXPECT_EQ(ex->ex_regions.lh_first, nullptr);
        // Everything freed is reusable: the whole extent in one piece.
        ASSERT_EQ(extent_alloc_region(ex, lo, hi - lo + 1, 0), 0);
        extent_destroy(ex);
    }
}

TEST_F(extent_fixture, frees_outside_one_region_panic) {
    struct extent* ex = extent_create("bad", 0, 0xffff, nullptr, 0, EX_SLEEPOK);
    ASSERT_EQ(extent_alloc_region(ex, 0, 0x100, 0), 0);
    ASSERT_EQ(extent_alloc_region(ex, 0x200, 0x100, 0), 0);
    (void)host::console_take();
    // The range 0x80 to 0x27f starts in one region and ends in the other, across the free gap
    // between them.
    HOST_EXPECT_PANIC((void)extent_free(ex, 0x80, 0x200, 0), "extent_free: region not found");
    // Region ends are inclusive: 0x100 is the first address past 0 to 0xff.
    HOST_EXPECT_PANIC((void)extent_free(ex, 0x100, 0x10, 0), "extent_free: region not found");
    HOST_EXPECT_PANIC(extent_print(nullptr), "extent_print: NULL extent");
    HOST_EXPECT_PANIC((void)extent_alloc_region(ex, 0x1000, 0, 0), "extent_alloc_region: bad: zero size");
    HOST_EXPECT_PANIC((void)extent_alloc(ex, 0x10, 3, 0, 0, nullptr), "extent_alloc_subregion1");
    // The map is intact: both regions still there.
    EXPECT_EQ(extent_free(ex, 0, 0x100, 0), 0);
    EXPECT_EQ(extent_free(ex, 0x200, 0x100, 0), 0);
    extent_destroy(ex);

    // With NOMERGE a free must equal one allocation.
    ex = extent_create("nm", 0, 0xffff, nullptr, 0, EX_SLEEPOK | EX_NOMERGE);
    ASSERT_EQ(extent_alloc_region(ex, 0, 0x100, 0), 0);
    // The start matches but the size is only half of the allocation.
    HOST_EXPECT_PANIC((void)extent_free(ex, 0, 0x80, 0), "extent_free: region not found");
    EXPECT_EQ(extent_free(ex, 0, 0x100, 0), 0);
    extent_destroy(ex);
}

TEST_F(extent_fixture, a_fixed_extent_may_borrow_pool_descriptors) {
    alignas(8) static char storage[EXTENT_FIXED_STORAGE_SIZE(1)];
    struct extent* ex = extent_create("borrow", 0, 0xffff, storage, sizeof storage, 0);
    ASSERT_EQ(extent_alloc_region(ex, 0, 0x10, 0), 0);
    // The storage holds one descriptor, used by the first region. The range at 0x100 does not
    // touch 0 to 0xf, so it needs a second one and fails with 12 until EX_POOLOK is given.
    EXPECT_EQ(extent_alloc_region(ex, 0x100, 0x10, 0), 12);
    EXPECT_EQ(extent_alloc_region(ex, 0x100, 0x10, EX_POOLOK), 0);
    EXPECT_EQ(extent_free(ex, 0x100, 0x10, EX_POOLOK), 0);
    EXPECT_EQ(extent_free(ex, 0, 0x10, EX_POOLOK), 0);
    extent_destroy(ex);
}
