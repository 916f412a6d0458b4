// Bitmap block allocator: randomized runs against a shadow bitmap, and
// the panics of its caller errors.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sys/blist.h"
#include "tests/host/host_kernel.h"

// Randomized runs drive an allocator through allocations and frees while a bitmap and a list of
// live runs record what it should hold. Any block handed out twice, run past the end or drift in
// bl_free fails the run. A second test feeds it bad calls one at a time and checks the panic
// message of each.
TEST(blist_host, randomized_runs_match_a_shadow_bitmap) {
    for (blist_blkno_t blocks : {32u, 100u, 5000u, 70000u}) {
        SCOPED_TRACE(blocks);
        // Seeding with the size makes each size repeat the same sequence of steps on every run.
        std::mt19937 rng(blocks);
        blist_t bl = blist_create(blocks);
        // A new blist has nothing to hand out until its blocks are freed into it.
        blist_free(bl, 0, blocks);
        std::vector<bool> used(blocks);
        std::vector<std::pair<blist_blkno_t, blist_blkno_t>> live;
        for (int step = 0; step < 20000; step++) {
            if (live.empty() || rng() % 2) {
                // Counts run from 1 to 32; 33 would panic, as the next test shows.
                blist_blkno_t count = rng() % 32 + 1;
                blist_blkno_t b = blist_alloc(bl, count);
                if (b == BLIST_NONE) continue;
                ASSERT_LE(b + count, blocks);
                for (blist_blkno_t i = b; i < b + count; i++) {
                    ASSERT_FALSE(used[i]) << "block " << i << " handed out twice";
                    used[i] = true;
                }
                live.push_back({b, count});
            } else {
                size_t k = rng() % live.size();
                // The pair is copied out, since the next line overwrites its slot with the last
                // run.
                auto [b, count] = live[k];
                live[k] = live.back();
                live.pop_back();
                blist_free(bl, b, count);
                for (blist_blkno_t i = b; i < b + count; i++) used[i] = false;
            }
        }
        blist_blkno_t nused = 0;
        for (bool u : used) nused += u;
        // Checked with runs still live, so a miscount cannot cancel out once everything is freed.
        EXPECT_EQ(bl->bl_free, blocks - nused);
        for (auto [b, count] : live) blist_free(bl, b, count);
        // Every block is reusable again.
        for (blist_blkno_t i = 0; i < blocks; i++) ASSERT_NE(blist_alloc(bl, 1), BLIST_NONE);
        EXPECT_EQ(blist_alloc(bl, 1), BLIST_NONE);
        EXPECT_EQ(bl->bl_free, 0u);
        blist_destroy(bl);
    }
}

TEST(blist_host, caller_errors_panic) {
    blist_t bl = blist_create(64);
    blist_free(bl, 0, 64);
    HOST_EXPECT_PANIC(blist_alloc(bl, 33), "blist_meta_alloc: allocation too large");
    HOST_EXPECT_PANIC(blist_alloc(bl, 0), "blist_alloc: zero count");
    // Blocks 60 to 64 are asked for, and 63 is the last one managed.
    HOST_EXPECT_PANIC(blist_free(bl, 60, 5), "blist_free: blocks 60+5 outside the 64 managed");
    HOST_EXPECT_PANIC(blist_fill(bl, 64, 1), "blist_fill");
    HOST_EXPECT_PANIC(blist_free(bl, 0, 64), "blst_radix_free: freeing free block");
    blist_destroy(bl);
    bl = blist_create(512);
    blist_free(bl, 0, 512);
    HOST_EXPECT_PANIC(blist_free(bl, 7, 1), "blst_meta_free: freeing already free blocks (1) 513/512");
    blist_destroy(bl);
    bl = blist_create(64);
    blist_free(bl, 0, 10);
    HOST_EXPECT_PANIC(blist_free(bl, 5, 1), "blst_radix_free: freeing free block");
    blist_destroy(bl);
    bl = blist_create(32);
    blist_free(bl, 0, 4);
    // Block 3 is free and block 4 is not; one free block in the range is enough to panic.
    HOST_EXPECT_PANIC(blist_free(bl, 3, 2), "blst_radix_free: freeing free block");
    blist_destroy(bl);
}
