// Bitmap block allocator: tree geometry, run allocation, fill and resize.

#include <stdint.h>

#include "sys/blist.h"
#include "sys/ktest.h"

KTEST(blist, geometry_by_block_count) {
    struct {
        blist_blkno_t blocks, radix, skip, nodes;
    } cases[] = {
        {1, 32, 0, 1},
        {32, 32, 0, 1},
        {33, 512, 16, 4},       // root, two leaves, a terminator
        {512, 512, 16, 17},     // every child exists: no terminator
        {1000, 8192, 272, 36},  // one full child, one of 16 leaves, a terminator
    };
    for (const auto& c : cases) {
        blist_t bl = blist_create(c.blocks);
        KT_EXPECT_EQ(bl->bl_radix, c.radix);
        KT_EXPECT_EQ(bl->bl_skip, c.skip);
        KT_EXPECT_EQ(bl->bl_rootblks, c.nodes);
        KT_EXPECT_EQ(bl->bl_free, 0u);
        KT_EXPECT_EQ(blist_alloc(bl, 1), BLIST_NONE);  // created wholly allocated
        blist_destroy(bl);
    }
    blist_t bl = blist_create(33);
    KT_EXPECT_EQ(bl->bl_root[3].bm_bighint, BLIST_NONE);
    blist_destroy(bl);
}

KTEST(blist, runs_stay_within_one_leaf) {
    blist_t bl = blist_create(64);
    blist_free(bl, 0, 64);
    KT_EXPECT_EQ(bl->bl_free, 64u);
    KT_EXPECT_EQ(blist_alloc(bl, 32), 0u);
    KT_EXPECT_EQ(blist_alloc(bl, 32), 32u);
    KT_EXPECT_EQ(blist_alloc(bl, 1), BLIST_NONE);
    KT_EXPECT_EQ(bl->bl_free, 0u);
    // Freeing across the leaf border makes a 2-block run that no single leaf
    // holds: a 2-block request fails, two single ones succeed.
    blist_free(bl, 31, 2);
    KT_EXPECT_EQ(blist_alloc(bl, 2), BLIST_NONE);
    KT_EXPECT_EQ(blist_alloc(bl, 1), 31u);
    KT_EXPECT_EQ(blist_alloc(bl, 1), 32u);
    blist_destroy(bl);
}

KTEST(blist, allocation_takes_the_lowest_fitting_run) {
    struct {
        blist_blkno_t free_start[3], free_count[3];
        blist_blkno_t count, want;
    } cases[] = {
        {{3, 7, 0}, {1, 1, 0}, 1, 3},      // lowest free bit
        {{3, 7, 0}, {1, 4, 0}, 2, 7},      // first run long enough
        {{0, 10, 0}, {5, 22, 0}, 20, 10},
        {{0, 10, 0}, {5, 22, 0}, 23, BLIST_NONE},
        {{0, 0, 0}, {32, 0, 0}, 32, 0},    // a whole leaf
    };
    for (const auto& c : cases) {
        blist_t bl = blist_create(32);
        for (int i = 0; i < 3; i++)
            if (c.free_count[i]) blist_free(bl, c.free_start[i], c.free_count[i]);
        blist_blkno_t before = bl->bl_free;
        KT_EXPECT_EQ(blist_alloc(bl, c.count), c.want);
        KT_EXPECT_EQ(bl->bl_free, c.want == BLIST_NONE ? before : before - c.count);
        blist_destroy(bl);
    }
}

KTEST(blist, fill_counts_the_blocks_it_took) {
    blist_t bl = blist_create(1000);
    blist_free(bl, 0, 1000);
    KT_EXPECT_EQ(blist_alloc(bl, 1), 0u);
    // [0, 600) now holds 599 free blocks; fill it whatever its state.
    KT_EXPECT_EQ(blist_fill(bl, 0, 600), 599u);
    KT_EXPECT_EQ(bl->bl_free, 400u);
    KT_EXPECT_EQ(blist_alloc(bl, 1), 600u);
    blist_free(bl, 100, 5);
    KT_EXPECT_EQ(blist_fill(bl, 90, 30), 5u);  // exactly the 5 free ones
    KT_EXPECT_EQ(bl->bl_free, 399u);
    blist_destroy(bl);
    // A one-leaf blist fills its root directly.
    bl = blist_create(32);
    blist_free(bl, 4, 8);
    KT_EXPECT_EQ(blist_fill(bl, 0, 10), 6u);
    KT_EXPECT_EQ(bl->bl_free, 2u);
    blist_destroy(bl);
}

KTEST(blist, resize_keeps_the_free_blocks) {
    blist_t bl = blist_create(100);
    blist_free(bl, 0, 100);
    KT_EXPECT_EQ(blist_alloc(bl, 10), 0u);
    KT_EXPECT_EQ(blist_alloc(bl, 1), 10u);
    blist_resize(&bl, 2000, 1);
    KT_EXPECT_EQ(bl->bl_blocks, 2000u);
    KT_EXPECT_EQ(bl->bl_free, 2000u - 11);
    KT_EXPECT_EQ(blist_alloc(bl, 1), 11u);  // the allocated ones stay allocated
    blist_resize(&bl, 50, 0);
    KT_EXPECT_EQ(bl->bl_free, 50u - 12);
    blist_resize(&bl, 100, 0);  // growing without freenew: the new blocks stay allocated
    KT_EXPECT_EQ(bl->bl_free, 50u - 12);
    blist_destroy(bl);
}

KTEST(blist, null_blist_is_inert) {
    KT_EXPECT_EQ(blist_alloc(nullptr, 1), BLIST_NONE);
    KT_EXPECT_EQ(blist_fill(nullptr, 0, 1), 0u);
    blist_free(nullptr, 0, 1);
}
