// Bitmap block allocator: runs of consecutive blocks out of a fixed
// number, kept in a radix tree of bitmaps.  Leaves are 32-block bitmaps;
// inner nodes hold the free count below them and a hint (an upper bound
// of the longest free run below), so full or empty subtrees are skipped.
//
// No locking: the caller serialises every call on one blist.
#pragma once

#include <stdint.h>

typedef uint32_t blist_blkno_t;

#define BLIST_NONE ((blist_blkno_t)~0u)  // no block; also a node terminator hint
#define BLIST_BMAP_RADIX 32
#define BLIST_META_RADIX 16

typedef uint32_t blist_bitmap_t;

struct blist_node {
    union {
        blist_bitmap_t bmu_bitmap;  // leaf: bit i set = block base + i free
        blist_blkno_t bmu_avail;    // inner: free blocks below
    } u;
    blist_blkno_t bm_bighint;  // longest free run below (upper bound); BLIST_NONE: terminator
};
typedef struct blist_node blmeta_t;

struct blist {
    blist_blkno_t bl_blocks;  // managed blocks
    blist_blkno_t bl_radix;   // blocks covered by the root: 32 x 16^k
    blist_blkno_t bl_skip;    // nodes below the root in a full tree
    blist_blkno_t bl_free;
    blmeta_t* bl_root;
    blist_blkno_t bl_rootblks;  // nodes in bl_root
};
typedef struct blist* blist_t;

extern "C" {
// Every block starts allocated.  May sleep.
blist_t blist_create(blist_blkno_t blocks);
void blist_destroy(blist_t bl);
// The first block of a free run of count blocks, now allocated, or
// BLIST_NONE.  A run never spans two children of a node: a count larger
// than a leaf's 32 blocks that cannot fit in one child panics.
blist_blkno_t blist_alloc(blist_t bl, blist_blkno_t count);
// Freeing a free block panics.
void blist_free(blist_t bl, blist_blkno_t blkno, blist_blkno_t count);
// Marks the run allocated whatever its state; returns how many were free.
blist_blkno_t blist_fill(blist_t bl, blist_blkno_t blkno, blist_blkno_t count);
void blist_resize(blist_t* pbl, blist_blkno_t count, int freenew);
}
