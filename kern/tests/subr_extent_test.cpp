// Extent maps: best and first fit, boundaries, trimming and splitting on
// free, and the fixed descriptor supply.

#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>

#include "kern/tests/ktest_thread.h"
#include "sys/extent.h"
#include "sys/ktest.h"
#include "sys/lwp.h"

namespace {

// Runs the extent allocator through whole create, allocate, free and destroy cycles, checking the
// returned codes and the exact region list left behind. A test that builds a map first constructs
// thread_fixture, so that extent_init has run before extent_create is called. Two table-driven
// tests make a new map for each row, so no row inherits regions from the one before. The bounds
// test keeps one map across its rows, and the fixed-storage test builds two maps in turn in one
// static buffer.
struct thread_fixture : ktest_some_thread {
    thread_fixture() { extent_init(); }
};

// Both ends are inclusive: {0, 0xff} covers 0x100 units, which is why sizes are computed as end -
// start + 1.
struct range {
    unsigned long start, end;
};

// Compares the region list with want[0..n).
bool regions_are(struct extent* ex, const range* want, int n) {
    int i = 0;
    for (struct ex_region* rp = ex->ex_regions.lh_first; rp != nullptr; rp = rp->er_link.le_next, i++)
        if (i >= n || rp->er_start != want[i].start || rp->er_end != want[i].end) return false;
    // A list shorter than want leaves the loop with i below n and fails here; a longer one already
    // failed on i >= n, before want[i] was read.
    return i == n;
}

int count_regions(struct extent* ex) {
    int n = 0;
    for (struct ex_region* rp = ex->ex_regions.lh_first; rp != nullptr; rp = rp->er_link.le_next) n++;
    return n;
}

alignas(8) char storage[EXTENT_FIXED_STORAGE_SIZE(8)];

}  // namespace

KTEST(extent, gap_search_best_first_and_boundary) {
    thread_fixture tf;
    struct {
        const char* what;
        range held[2];
        // With skew 4 and alignment 0x100, a start must be 4 past a multiple of 0x100. The first
        // free unit is 0x11, so the result is 0x104, ending at 0x113. With boundary 0x100, a block
        // at 0x180 would run to 0x27f and cross 0x200, so it starts at 0x200.
        unsigned long size, align, skew, boundary;
        int flags;
        unsigned long want;
        range after[3];
        int nafter;
    } cases[] = {
        {"exact fit between two merges all three", {{0, 0xff}, {0x200, 0x2ff}}, 0x100, 1, 0, 0, 0, 0x100,
         {{0, 0x2ff}}, 1},
        {"first fit takes the first, larger gap", {{0, 0xff}, {0x300, 0x3ff}}, 0x100, 1, 0, 0, EX_FIRSTFIT, 0x100,
         {{0, 0x1ff}, {0x300, 0x3ff}}, 2},
        {"best fit prefers the tight final gap", {{0, 0xff}, {0x300, 0xfeff}}, 0x100, 1, 0, 0, 0, 0xff00,
         {{0, 0xff}, {0x300, 0xffff}}, 2},
        {"a boundary moves 0x180 to 0x200", {{0, 0x17f}, {0x400, 0x4ff}}, 0x100, 1, 0, 0x100, EX_FIRSTFIT, 0x200,
         {{0, 0x17f}, {0x200, 0x2ff}, {0x400, 0x4ff}}, 3},
        {"alignment with a skew", {{0, 0x10}, {0x800, 0x8ff}}, 0x10, 0x100, 4, 0, EX_FIRSTFIT, 0x104,
         {{0, 0x10}, {0x104, 0x113}, {0x800, 0x8ff}}, 3},
    };
    for (const auto& c : cases) {
        struct extent* ex = extent_create("t", 0, 0xffff, nullptr, 0, EX_SLEEPOK);
        KT_ASSERT_NE(ex, (struct extent*)nullptr);
        // Asserted rather than expected, because the wanted address means nothing unless both held
        // ranges are in place.
        for (const auto& h : c.held) KT_ASSERT_EQ(extent_alloc_region(ex, h.start, h.end - h.start + 1, 0), 0);
        unsigned long got = 0;
        KT_EXPECT_EQ(extent_alloc1(ex, c.size, c.align, c.skew, c.boundary, c.flags, &got), 0);
        KT_EXPECT_EQ(got, c.want);
        // The list shows merging too: filling 0x100..0x1ff between two neighbours must leave the
        // single region 0..0x2ff, not three.
        KT_EXPECT_TRUE(regions_are(ex, c.after, c.nafter));
        extent_destroy(ex);
    }
}

KTEST(extent, free_trims_splits_or_removes) {
    thread_fixture tf;
    struct {
        unsigned long start, size;
        range after[2];
        int nafter;
    } cases[] = {
        {0x40, 0x40, {{0, 0x3f}, {0x80, 0xff}}, 2},  // from the middle
        {0, 0x40, {{0x40, 0xff}}, 1},                // from the front
        {0xc0, 0x40, {{0, 0xbf}}, 1},                // from the end
        {0, 0x100, {}, 0},                           // the whole region
    };
    for (const auto& c : cases) {
        struct extent* ex = extent_create("f", 0, 0xffff, nullptr, 0, EX_SLEEPOK);
        KT_ASSERT_EQ(extent_alloc_region(ex, 0, 0x100, 0), 0);
        KT_EXPECT_EQ(extent_free(ex, c.start, c.size, 0), 0);
        KT_EXPECT_TRUE(regions_are(ex, c.after, c.nafter));
        extent_destroy(ex);
    }
}

KTEST(extent, given_ranges_check_bounds_and_overlap) {
    thread_fixture tf;
    struct extent* ex = extent_create("r", 0x1000, 0x1fff, nullptr, 0, EX_SLEEPOK);
    KT_EXPECT_EQ(extent_alloc_region(ex, 0x1100, 0x100, 0), 0);
    struct {
        unsigned long start, size;
        int error;
    } cases[] = {
        {0xfff, 2, 22},      // below the extent
        {0x1f00, 0x101, 22}, // past its end
        {0x11ff, 1, 35},     // overlaps the last byte
        {0x10ff, 2, 35},     // overlaps the first byte
        {0x1000, 0x100, 0},  // right below: merges
        {0x1200, 0x10, 0},   // right above: merges
    };
    // The rows depend on their order. The four refused requests must leave 0x1100..0x11ff as it
    // was; the last two then extend it to 0x1000..0x11ff and to 0x1000..0x120f. The second row
    // fails by one unit: 0x1f00 + 0x101 - 1 is 0x2000.
    for (const auto& c : cases) KT_EXPECT_EQ(extent_alloc_region(ex, c.start, c.size, 0), c.error);
    const range merged[] = {{0x1000, 0x120f}};
    KT_EXPECT_TRUE(regions_are(ex, merged, 1));
    unsigned long got;
    KT_EXPECT_EQ(extent_alloc_subregion(ex, 0x1000, 0x120f, 1, 1, 0, 0, &got), 35);  // sub-range full
    KT_EXPECT_EQ(extent_alloc_subregion(ex, 0x1000, 0x1fff, 0x10, 0x10, 0, 0, &got), 0);
    KT_EXPECT_EQ(got, 0x1210ul);  // the only gap, at its aligned start
    extent_destroy(ex);
}

KTEST(extent, fixed_storage_carries_its_descriptors) {
    thread_fixture tf;
    // The length is one byte short of a fourth slot, so the partial slot must not be counted as a
    // descriptor.
    struct extent* ex =
        extent_create("fx", 0, 0xffff, storage, EXTENT_FIXED_STORAGE_SIZE(3) + EXTENT_FIXED_SLOTSIZE - 1, 0);
    KT_ASSERT_EQ(ex, (struct extent*)storage);
    KT_EXPECT_EQ(ex->ex_flags, EXS_FIXED);
    // Three descriptors: three separate regions, then ENOMEM without sleeping.
    for (unsigned long i = 0; i < 3; i++) KT_EXPECT_EQ(extent_alloc_region(ex, i * 0x100, 0x10, 0), 0);
    // 0x800 touches none of the held regions, so it cannot merge and would need a fourth
    // descriptor.
    KT_EXPECT_EQ(extent_alloc_region(ex, 0x800, 0x10, 0), 12);
    KT_EXPECT_EQ(count_regions(ex), 3);
    // A free may split a region, so it first needs a spare descriptor.
    KT_EXPECT_EQ(extent_free(ex, 0x100, 0x10, 0), 12);
    extent_destroy(ex);
    // With NOMERGE a free needs no spare.
    ex = extent_create("fx", 0, 0xffff, storage, EXTENT_FIXED_STORAGE_SIZE(1), EX_NOMERGE);
    KT_EXPECT_EQ(extent_alloc_region(ex, 0x10, 0x10, 0), 0);
    KT_EXPECT_EQ(extent_free(ex, 0x10, 0x10, 0), 0);
    // The storage has a single descriptor, so this succeeds only if the free above gave it back.
    KT_EXPECT_EQ(extent_alloc_region(ex, 0x20, 0x10, 0), 0);
    extent_destroy(ex);
}

// The storage formula is header plus slots: 48 + 3 * 24 = 120. A 20-byte region descriptor takes a
// 24-byte slot.
KTEST_TARGET(extent, layouts_of_the_32_bit_target) {
    KT_EXPECT_EQ(sizeof(struct extent), (size_t)36);
    KT_EXPECT_EQ(EXTENT_FIXED_HDRSIZE, (size_t)48);
    KT_EXPECT_EQ(sizeof(struct ex_region), (size_t)20);
    KT_EXPECT_EQ(EXTENT_FIXED_SLOTSIZE, (size_t)24);
    // 120 bytes of storage hold three descriptors.
    KT_EXPECT_EQ(EXTENT_FIXED_STORAGE_SIZE(3), (size_t)120);
}
