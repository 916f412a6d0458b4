// Bitmap block allocator.  See sys/blist.h.
//
// A wholly free or wholly allocated subtree is represented by its top node
// alone; its children are rewritten from that node's state when an
// operation has to descend into it.
#include "sys/blist.h"

#include "sys/kmem.h"
#include "sys/systm.h"

namespace {

// This is a whole bitmap word with its bits set: a leaf holding it has 32 free blocks, since a set
// bit means free and a clear bit means allocated.
constexpr blist_bitmap_t ALL = ~(blist_bitmap_t)0;

// The mask of count bits (1..32) starting at bit n.
inline blist_bitmap_t run_mask(unsigned n, unsigned count) {
    // Shifting a 32-bit value by 32 is undefined, so a full word is picked separately. For
    // example, n = 4 and count = 3 give 7, then 0x70. Callers keep n + count within 32, or the
    // high bits would be shifted out.
    blist_bitmap_t m = (count >= 32) ? ALL : ((blist_bitmap_t)1 << count) - 1;
    return m << n;
}

// The mark is written by blst_radix_init in the slot after the last child that covers managed
// blocks. Loops over children must test it before they read anything else in the slot.
inline bool is_terminator(const blmeta_t* node) { return node->bm_bighint == BLIST_NONE; }

// Lays the tree out in preorder, each node followed by the subtrees of its children, with every
// block allocated. It returns the highest index used relative to node. With a null node it writes
// nothing and only measures, which is how blist_create sizes the array before filling it.
blist_blkno_t blst_radix_init(blmeta_t* node, blist_blkno_t radix, blist_blkno_t skip, blist_blkno_t count) {
    if (radix == BLIST_BMAP_RADIX) {
        if (node != nullptr) {
            node->u.bmu_bitmap = 0;
            node->bm_bighint = 0;
        }
        return 0;
    }
    if (node != nullptr) {
        node->u.bmu_avail = 0;
        node->bm_bighint = 0;
    }
    // Each child covers r blocks and takes n slots, itself included, so the children sit at 1, 1 +
    // n, 1 + 2n and so on. A child's own skip is therefore n - 1.
    blist_blkno_t r = radix / BLIST_META_RADIX, n = skip / BLIST_META_RADIX;
    blist_blkno_t memindex = 0;
    for (blist_blkno_t i = 1; i <= skip; i += n) {
        blist_blkno_t idx;
        if (count >= r) {
            idx = blst_radix_init(node ? &node[i] : nullptr, r, n - 1, r);
            count -= r;
        } else if (count > 0) {
            idx = blst_radix_init(node ? &node[i] : nullptr, r, n - 1, count);
            count = 0;
        } else {
            // The terminator needs a slot of its own, so it counts towards memindex. A node whose
            // children are all in use gets none, and the bound i <= skip ends its loops instead.
            if (node != nullptr) node[i].bm_bighint = BLIST_NONE;
            if (i > memindex) memindex = i;
            break;
        }
        if (idx + i > memindex) memindex = idx + i;
    }
    return memindex;
}

// Gives the existing children of a wholly free (free) or wholly allocated
// node that state.
void set_children(blmeta_t* node, blist_blkno_t radix, blist_blkno_t skip, bool free) {
    // Only one level is rewritten. Deeper nodes may stay out of date, because each child now reads
    // as wholly free or wholly allocated and is expanded in turn when an operation enters it.
    blist_blkno_t n = skip / BLIST_META_RADIX, r = radix / BLIST_META_RADIX;
    for (blist_blkno_t i = 1; i <= skip; i += n) {
        if (is_terminator(&node[i])) break;
        if (n == 1) {
            node[i].u.bmu_bitmap = free ? ALL : 0;
            node[i].bm_bighint = free ? BLIST_BMAP_RADIX : 0;
        } else {
            node[i].u.bmu_avail = free ? r : 0;
            node[i].bm_bighint = free ? r : 0;
        }
    }
}

// Takes the lowest run of count free blocks in the leaf and returns its absolute number, blk being
// the leaf's first block. A success leaves the hint alone, so the hint may be larger than the
// longest run left.
blist_blkno_t blst_leaf_alloc(blmeta_t* leaf, blist_blkno_t blk, blist_blkno_t count) {
    blist_bitmap_t orig = leaf->u.bmu_bitmap;
    if (orig == 0) {
        leaf->bm_bighint = 0;
        return BLIST_NONE;
    }
    if (count == 1) {
        unsigned r = 0;
        blist_bitmap_t m = orig;
        // Binary search for the lowest set bit. With 0x00500000 the low 16 bits are clear, so m
        // becomes 0x50 and r 16; the low 8 are not clear; the low 4 are, so m becomes 5 and r 20;
        // bit 20 is taken.
        for (unsigned width = 16; width > 0; width >>= 1)
            if ((m & run_mask(0, width)) == 0) {
                m >>= width;
                r += width;
            }
        leaf->u.bmu_bitmap &= ~((blist_bitmap_t)1 << r);
        return blk + r;
    }
    if (count <= BLIST_BMAP_RADIX) {
        // Stopping at 32 - count keeps the whole mask inside the word. A run that continues into
        // the next leaf is not seen.
        for (unsigned j = 0; j <= BLIST_BMAP_RADIX - count; j++) {
            blist_bitmap_t mask = run_mask(j, count);
            if ((orig & mask) == mask) {
                leaf->u.bmu_bitmap &= ~mask;
                return blk + j;
            }
        }
    }
    // No run of count blocks exists here, so count - 1 is a valid upper bound, and later requests
    // of this size pass the leaf by without scanning it.
    leaf->bm_bighint = count - 1;
    return BLIST_NONE;
}

// Walks the children in block order and serves the request from a single one of them, so a free
// run that crosses a child boundary is not used as one piece.
blist_blkno_t blst_meta_alloc(blmeta_t* node, blist_blkno_t blk, blist_blkno_t count, blist_blkno_t radix,
                              blist_blkno_t skip) {
    // With nothing free the children may be out of date, so the request is refused before they are
    // read.
    if (node->u.bmu_avail == 0) {
        node->bm_bighint = count;
        return BLIST_NONE;
    }
    if (node->u.bmu_avail == radix) set_children(node, radix, skip, true);
    blist_blkno_t r = radix / BLIST_META_RADIX, n = skip / BLIST_META_RADIX;
    for (blist_blkno_t i = 1; i <= skip; i += n) {
        if (is_terminator(&node[i])) break;
        if (count <= node[i].bm_bighint) {
            blist_blkno_t got = (n == 1) ? blst_leaf_alloc(&node[i], blk, count)
                                         : blst_meta_alloc(&node[i], blk, count, r, n - 1);
            if (got != BLIST_NONE) {
                // A child has already taken the blocks, so the count of this node follows on the
                // way back up. The hint is capped because no run can be longer than the number of
                // free blocks.
                node->u.bmu_avail -= count;
                if (node->bm_bighint > node->u.bmu_avail) node->bm_bighint = node->u.bmu_avail;
                return got;
            }
        } else if (count > r) {
            panic("blist_meta_alloc: allocation too large");
        }
        // Keeps blk at the first block of the child that i points to, also when that child was
        // skipped because of its hint.
        blk += r;
    }
    if (count <= node->bm_bighint) node->bm_bighint = count - 1;
    return BLIST_NONE;
}

// The caller must have cut the range to this leaf. The test comes before the bitmap changes, and a
// single block that is already free is enough to panic.
void blst_leaf_free(blmeta_t* leaf, blist_blkno_t blk, blist_blkno_t count) {
    blist_bitmap_t mask = run_mask(blk & (BLIST_BMAP_RADIX - 1), count);
    if (leaf->u.bmu_bitmap & mask) panic("blst_radix_free: freeing free block");
    leaf->u.bmu_bitmap |= mask;
    // The longest run is not measured here. The largest possible value is stored, and a later
    // failed allocation lowers it.
    leaf->bm_bighint = BLIST_BMAP_RADIX;
}

// Here blk is the first block the node covers and freeblk the start of the range to free. Counts
// are raised on the way down, and the range is split among the children it touches.
void blst_meta_free(blmeta_t* node, blist_blkno_t freeblk, blist_blkno_t count, blist_blkno_t radix,
                    blist_blkno_t skip, blist_blkno_t blk) {
    if (node->u.bmu_avail == 0) {
        node->u.bmu_avail = count;
        node->bm_bighint = count;
        if (count == radix) return;
        // The children of a wholly allocated node may still hold older bits, so they are cleared
        // first. Otherwise blst_leaf_free could take such bits for a double free.
        set_children(node, radix, skip, false);
    } else {
        // More free blocks than the node covers means that some of them were free before.
        if (node->u.bmu_avail + count > radix)
            panic("blst_meta_free: freeing already free blocks (%llu) %llu/%llu", (unsigned long long)count,
                  (unsigned long long)(node->u.bmu_avail + count), (unsigned long long)radix);
        node->u.bmu_avail += count;
    }
    if (node->u.bmu_avail == radix) return;
    blist_blkno_t r = radix / BLIST_META_RADIX, n = skip / BLIST_META_RADIX;
    // Finds the first child touched. With r = 32, blk = 0 and freeblk = 70, i is 2 and blk becomes
    // 64; with n = 1 the child's slot is then 3.
    blist_blkno_t i = (freeblk - blk) / r;
    blk += i * r;
    i = i * n + 1;
    while (i <= skip && blk < freeblk + count) {
        // v is the part of the range that lies in this child. Continuing with freeblk = 70, 96 -
        // 70 gives 26, so a count of 40 is split into 26 here and 14 in the next child.
        blist_blkno_t v = blk + r - freeblk;
        if (v > count) v = count;
        // The child, not this node, tells whether the range runs past the
        // managed blocks.
        if (is_terminator(&node[i])) panic("blst_meta_free: freeing unexpected range");
        if (n == 1)
            blst_leaf_free(&node[i], freeblk, v);
        else
            blst_meta_free(&node[i], freeblk, v, r, n - 1, blk);
        if (node->bm_bighint < node[i].bm_bighint) node->bm_bighint = node[i].bm_bighint;
        count -= v;
        freeblk += v;
        blk += r;
        i += n;
    }
}

// The free bits must be counted before they are cleared. Blocks already allocated are accepted and
// add nothing to the result.
blist_blkno_t blst_leaf_fill(blmeta_t* leaf, blist_blkno_t blk, blist_blkno_t count) {
    blist_bitmap_t mask = run_mask(blk & (BLIST_BMAP_RADIX - 1), count);
    blist_blkno_t nblks = static_cast<blist_blkno_t>(__builtin_popcount(leaf->u.bmu_bitmap & mask));
    leaf->u.bmu_bitmap &= ~mask;
    return nblks;
}

blist_blkno_t blst_meta_fill(blmeta_t* node, blist_blkno_t allocblk, blist_blkno_t count, blist_blkno_t radix,
                             blist_blkno_t skip, blist_blkno_t blk) {
    // When the node is covered completely, or has nothing free, its own count is the answer and
    // the children can be left as they are.
    if (count == radix || node->u.bmu_avail == 0) {
        blist_blkno_t nblks = node->u.bmu_avail;
        node->u.bmu_avail = 0;
        node->bm_bighint = count;
        return nblks;
    }
    if (count > radix) panic("blist_meta_fill: allocation too large");
    if (node->u.bmu_avail == radix) set_children(node, radix, skip, true);
    blist_blkno_t r = radix / BLIST_META_RADIX, n = skip / BLIST_META_RADIX;
    blist_blkno_t i = (allocblk - blk) / r;
    blk += i * r;
    i = i * n + 1;
    blist_blkno_t nblks = 0;
    while (i <= skip && blk < allocblk + count) {
        blist_blkno_t v = blk + r - allocblk;
        if (v > count) v = count;
        if (is_terminator(&node[i])) panic("blst_meta_fill: filling unexpected range");
        nblks += (n == 1) ? blst_leaf_fill(&node[i], allocblk, v) : blst_meta_fill(&node[i], allocblk, v, r, n - 1, blk);
        count -= v;
        allocblk += v;
        blk += r;
        i += n;
    }
    // Only the blocks that were free are subtracted, not the length of the range, so overlapping
    // fills keep the count right.
    node->u.bmu_avail -= nblks;
    return nblks;
}

// Carries the state over by freeing in dest each block that is free in the source. The blocks
// copied must still be allocated in dest, or blist_free panics.
void blst_copy(blmeta_t* node, blist_blkno_t blk, blist_blkno_t radix, blist_blkno_t skip, blist_t dest,
               blist_blkno_t count) {
    if (radix == BLIST_BMAP_RADIX) {
        blist_bitmap_t v = node->u.bmu_bitmap;
        if (v == ALL) {
            blist_free(dest, blk, count);
        } else if (v != 0 && count != 0) {
            for (blist_blkno_t i = 0; i < BLIST_BMAP_RADIX && i < count; i++)
                if (v & ((blist_bitmap_t)1 << i)) blist_free(dest, blk + i, 1);
        }
        return;
    }
    if (node->u.bmu_avail == 0) return;
    if (node->u.bmu_avail == radix) {
        blist_free(dest, blk, count < radix ? count : radix);
        return;
    }
    blist_blkno_t r = radix / BLIST_META_RADIX, n = skip / BLIST_META_RADIX;
    // count bounds the copy to blocks that both lists have, so the walk ends early when the new
    // list is smaller.
    for (blist_blkno_t i = 1; count != 0 && i <= skip; i += n) {
        if (is_terminator(&node[i])) break;
        blist_blkno_t v = count < r ? count : r;
        blst_copy(&node[i], blk, r, n - 1, dest, v);
        count -= v;
        blk += r;
    }
}

void check_range(blist_t bl, const char* who, blist_blkno_t blkno, blist_blkno_t count) {
    // The subtraction cannot wrap, because blkno < bl_blocks is tested first, whereas blkno +
    // count could. With 100 blocks, 90+10 passes and 90+11 panics.
    if (count == 0 || blkno >= bl->bl_blocks || count > bl->bl_blocks - blkno)
        panic("%s: blocks %u+%u outside the %u managed", who, (unsigned)blkno, (unsigned)count,
              (unsigned)bl->bl_blocks);
}

}  // namespace

// The new list has every block allocated and bl_free zero; the owner makes blocks available with
// blist_free. Both allocations may sleep.
blist_t blist_create(blist_blkno_t blocks) {
    uint64_t radix = BLIST_BMAP_RADIX, skip = 0;
    // The sums are done in 64 bits so that radix can pass the limit tested below without wrapping.
    // skip ends up as the number of nodes below the root of a full tree.
    while (radix < blocks) {
        radix *= BLIST_META_RADIX;
        skip = (skip + 1) * BLIST_META_RADIX;
    }
    if (radix > 0x80000000u) panic("blist_create: %u blocks are too many", (unsigned)blocks);
    auto* bl = static_cast<blist_t>(kmem_zalloc(sizeof(struct blist), KM_SLEEPOK));
    bl->bl_blocks = blocks;
    bl->bl_radix = static_cast<blist_blkno_t>(radix);
    bl->bl_skip = static_cast<blist_blkno_t>(skip);
    bl->bl_rootblks = 1 + blst_radix_init(nullptr, bl->bl_radix, bl->bl_skip, blocks);
    bl->bl_root = static_cast<blmeta_t*>(kmem_alloc(sizeof(blmeta_t) * bl->bl_rootblks, KM_SLEEPOK));
    blst_radix_init(bl->bl_root, bl->bl_radix, bl->bl_skip, blocks);
    return bl;
}

void blist_destroy(blist_t bl) {
    // The root array goes first, because its size is read from the header.
    kmem_free(bl->bl_root, sizeof(blmeta_t) * bl->bl_rootblks);
    kmem_free(bl, sizeof(struct blist));
}

blist_blkno_t blist_alloc(blist_t bl, blist_blkno_t count) {
    if (bl == nullptr) return BLIST_NONE;
    if (count == 0) panic("blist_alloc: zero count");
    blist_blkno_t blk = (bl->bl_radix == BLIST_BMAP_RADIX)
                            ? blst_leaf_alloc(bl->bl_root, 0, count)
                            : blst_meta_alloc(bl->bl_root, 0, count, bl->bl_radix, bl->bl_skip);
    // bl_free changes only on success. A null list fails like a full one, while a zero count is a
    // caller's error and panics.
    if (blk != BLIST_NONE) bl->bl_free -= count;
    return blk;
}

void blist_free(blist_t bl, blist_blkno_t blkno, blist_blkno_t count) {
    if (bl == nullptr) return;
    check_range(bl, "blist_free", blkno, count);
    if (bl->bl_radix == BLIST_BMAP_RADIX)
        blst_leaf_free(bl->bl_root, blkno, count);
    else
        blst_meta_free(bl->bl_root, blkno, count, bl->bl_radix, bl->bl_skip, 0);
    bl->bl_free += count;
}

// Allocates a given range whether or not parts of it are taken already, and returns how many
// blocks were newly taken.
blist_blkno_t blist_fill(blist_t bl, blist_blkno_t blkno, blist_blkno_t count) {
    if (bl == nullptr) return 0;
    check_range(bl, "blist_fill", blkno, count);
    blist_blkno_t filled = (bl->bl_radix == BLIST_BMAP_RADIX)
                               ? blst_leaf_fill(bl->bl_root, blkno, count)
                               : blst_meta_fill(bl->bl_root, blkno, count, bl->bl_radix, bl->bl_skip, 0);
    bl->bl_free -= filled;
    return filled;
}

// Builds a second list, copies the state and destroys the old one, so pointers to the old list
// become invalid. Going from 100 to 160 blocks, blocks 100 to 159 stay allocated unless freenew is
// set.
void blist_resize(blist_t* pbl, blist_blkno_t count, int freenew) {
    blist_t save = *pbl;
    blist_t newbl = blist_create(count);
    *pbl = newbl;
    blist_blkno_t keep = count < save->bl_blocks ? count : save->bl_blocks;
    blst_copy(save->bl_root, 0, save->bl_radix, save->bl_skip, newbl, keep);
    if (freenew && count > save->bl_blocks) blist_free(newbl, save->bl_blocks, count - save->bl_blocks);
    blist_destroy(save);
}
