// Extent maps.  See sys/extent.h.
//
// Descriptors are obtained before the lock is taken and given back after
// failures, so the pool is never entered with an extent lock held.
#include "sys/extent.h"

#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/pool.h"
#include "sys/systm.h"

namespace {

// Supplies the descriptors of extents without fixed storage and, under EX_POOLOK, those of fixed
// extents whose own slots have run out.
struct pool expool;
bool expool_ready;

// Rounds x up to the next value that is s more than a multiple of a, which must be a power of two.
// For x = 0x1003, a = 0x10, s = 4 the result is 0x1004. Near the top of the range it can wrap to a
// value below x, so callers compare the result with where they started.
inline unsigned long ex_align(unsigned long x, unsigned long a, unsigned long s) {
    return (((x - s) + (a - 1)) & -a) + s;
}

// Valid only for an extent with EXS_FIXED set; the cast relies on fex_extent being at the very
// start of extent_fixed.
inline struct extent_fixed* fixed_of(struct extent* ex) { return reinterpret_cast<struct extent_fixed*>(ex); }

// Regions in address order, and a fixed extent's spare descriptors.
using region_list = ilist<&ex_region::er_link>;
inline struct ex_region* next_of(struct ex_region* rp) { return region_list::next(rp); }

// The descriptors an insertion did not use, for the caller to give back
// once the lock is dropped: one way through er_link, being on no list.
using leftover_list = islist<&ex_region::er_link>;
struct ex_region* leftovers(struct ex_region* a, struct ex_region* b = nullptr) {
    struct ex_region* chain = nullptr;
    leftover_list l(chain);
    if (b != nullptr) l.insert_head(b);
    l.insert_head(a);
    return chain;
}

// A wait for room or a descriptor; 0 or the error of an interrupted wait.
int ex_wait(struct extent* ex, int flags) {
    // Both waits release ex_lock while asleep and hold it again on return. The region list may
    // have changed meanwhile, so callers scan afresh and keep no region pointers across the call.
    if (flags & EX_INTR) return cv_wait_sig(&ex->ex_cv, &ex->ex_lock);
    cv_wait(&ex->ex_cv, &ex->ex_lock);
    return 0;
}

// Gives null before extent_init has run, or when the pool has nothing at once and the caller may
// not sleep.
struct ex_region* pool_descriptor(int flags) {
    if (!expool_ready) return nullptr;
    auto* rp = static_cast<struct ex_region*>(pool_get(&expool, (flags & EX_SLEEPOK) ? PR_SLEEPOK : PR_NONBLOCK));
    // Records that the descriptor came from the pool, so that a fixed extent can later tell it
    // from a slot of its own storage.
    if (rp != nullptr) rp->er_flags = ER_ALLOC;
    return rp;
}

// Called without the lock. A fixed extent tries its own free list first, then the pool if
// EX_POOLOK allows it, then sleeps until a descriptor comes back. Null means that no descriptor
// was to be had or that the wait was interrupted; callers turn it into ENOMEM.
struct ex_region* extent_alloc_region_descriptor(struct extent* ex, int flags) {
    if (!(ex->ex_flags & EXS_FIXED)) return pool_descriptor(flags);
    struct extent_fixed* fex = fixed_of(ex);
    mutex_enter(&ex->ex_lock);
    for (;;) {
        if (struct ex_region* rp = region_list(fex->fex_freelist).remove_head()) {
            mutex_exit(&ex->ex_lock);
            return rp;
        }
        if (flags & EX_POOLOK) {
            // The lock goes first because the pool may sleep and is never entered with it held.
            mutex_exit(&ex->ex_lock);
            return pool_descriptor(flags);
        }
        if (!(flags & EX_SLEEPOK)) {
            mutex_exit(&ex->ex_lock);
            return nullptr;
        }
        // Set under the lock before sleeping, so that the next descriptor given back goes to the
        // free list even if it belongs to the pool.
        ex->ex_flags |= EXS_WANTED;
        if (ex_wait(ex, flags) != 0) {
            mutex_exit(&ex->ex_lock);
            return nullptr;
        }
    }
}

// Lock not held.
void extent_free_region_descriptor(struct extent* ex, struct ex_region* rp) {
    if (!(ex->ex_flags & EXS_FIXED)) {
        pool_put(&expool, rp);
        return;
    }
    struct extent_fixed* fex = fixed_of(ex);
    mutex_enter(&ex->ex_lock);
    if (rp->er_flags & ER_ALLOC) {
        if (ex->ex_flags & EXS_WANTED) {
            region_list(fex->fex_freelist).insert_head(rp);  // lent on, keeping its pool bit
        } else {
            ex->ex_flags &= ~EXS_WANTED;
            cv_broadcast(&ex->ex_cv);
            mutex_exit(&ex->ex_lock);
            pool_put(&expool, rp);
            return;
        }
    } else {
        // A slot of the fixed storage returns to the free list and never to the pool, which did
        // not allocate it.
        rp->er_flags = 0;
        region_list(fex->fex_freelist).insert_head(rp);
    }
    // Cleared for all sleepers at once, which is why the broadcast wakes them all; one that finds
    // the list empty again sets the flag anew before it sleeps.
    ex->ex_flags &= ~EXS_WANTED;
    cv_broadcast(&ex->ex_cv);
    mutex_exit(&ex->ex_lock);
}

// Lock held.  Returns the descriptors it did not use (merged), or null.
struct ex_region* extent_insert_and_optimize(struct extent* ex, unsigned long start, unsigned long size,
                                             struct ex_region* after, struct ex_region* rp) {
    // The range must be free already, and after must be the last region below it, or null if there
    // is none. Without merging, rp becomes a region of its own, so that extent_free can later
    // match the allocation exactly.
    bool nomerge = (ex->ex_flags & EXS_NOMERGE) != 0;
    if (after == nullptr) {
        struct ex_region* first = region_list(ex->ex_regions).first();
        // The new range ends right where the first region begins, so that region is extended
        // downwards and rp is not needed.
        if (!nomerge && first != nullptr && first->er_start == start + size) {
            first->er_start = start;
            return leftovers(rp);
        }
        rp->er_start = start;
        rp->er_end = start + size - 1;
        region_list(ex->ex_regions).insert_head(rp);
        return nullptr;
    }
    if (!nomerge) {
        bool grew = false;
        // Tries the lower neighbour, then the upper. With regions 0x100-0x1ff and 0x300-0x3ff,
        // inserting 0x100 units at 0x200 first grows the lower one to 0x2ff, then finds the upper
        // one adjacent and absorbs it, leaving 0x100-0x3ff and two spare descriptors.
        if (start == after->er_end + 1) {
            after->er_end = start + size - 1;
            grew = true;
        }
        struct ex_region* next = next_of(after);
        bool merged_next = false;
        if (next != nullptr && next->er_start == start + size) {
            if (grew) {
                after->er_end = next->er_end;
                region_list::remove(next);
                // Freed by the caller after the lock is dropped, with rp.
                return leftovers(rp, next);
            }
            // Only the upper neighbour touches the range. Moving its start down keeps the list in
            // order, since the space between it and after was free.
            next->er_start = start;
            merged_next = true;
        }
        if (grew || merged_next) return leftovers(rp);
    }
    rp->er_start = start;
    rp->er_end = start + size - 1;
    region_list::insert_after(after, rp);
    return nullptr;
}

// Gives back what extent_insert_and_optimize left over; lock not held.
void free_leftovers(struct extent* ex, struct ex_region* chain) {
    leftover_list l(chain);
    while (struct ex_region* rp = l.remove_head()) extent_free_region_descriptor(ex, rp);
}

// The boundary check of a candidate: may move *newstart past a boundary;
// false when the candidate fails.  limit_exclusive: the start of the next
// region (fits when end < limit) or, for the final gap, subend + 1.
bool boundary_ok(struct extent* ex, unsigned long* newstart, unsigned long size, unsigned long alignment,
                 unsigned long boundary, int flags, unsigned long limit_last) {
    if (boundary == 0) return true;
    // Boundaries are counted from address 0 under EX_ZEROBOUND, otherwise from the start of the
    // extent.
    unsigned long base = (flags & EX_ZEROBOUND) ? 0 : ex->ex_start;
    // The last address before the next boundary. The + 1 makes a candidate that sits on a boundary
    // look to the following one: with boundary 0x1000 and base 0, 0x1000 gives 0x1fff and 0xf80
    // gives 0xfff.
    unsigned long dontcross = ex_align(*newstart + 1, boundary, base) - 1;
    // Rounding up can wrap and leave a value below the extent; no further boundary exists then,
    // and the extent's end takes its place.
    if (dontcross < ex->ex_start) {
        dontcross = ex->ex_end;
    } else if (*newstart + size - 1 > dontcross) {
        *newstart = dontcross + 1;
        dontcross += boundary;
        // The moved candidate must neither wrap nor reach past the gap it was found in, since the
        // caller tested only the old position.
        if (*newstart + size - 1 < *newstart || *newstart + size - 1 > limit_last) return false;
    }
    if (*newstart + size - 1 > ex->ex_end || *newstart > dontcross) return false;
    return true;
}

}  // namespace

// Once at start-up; later calls change nothing.
void extent_init(void) {
    if (expool_ready) return;
    pool_init(&expool, sizeof(struct ex_region), 0, 0, 0, "extent", nullptr, SPL_VM);
    expool_ready = true;
}

// Sets up an empty extent covering start to end, both included. With storage given, header and
// descriptors live in it and no memory is allocated; otherwise null is possible when kmem_alloc
// fails. The name is kept as a pointer and must outlive the extent.
struct extent* extent_create(const char* name, unsigned long start, unsigned long end, void* storage,
                             size_t storagesize, int flags) {
    if (end < start) panic("extent_create: %s: end 0x%lx before start 0x%lx", name, end, start);
    struct extent* ex;
    if (storage != nullptr) {
        if (storagesize < EXTENT_FIXED_HDRSIZE)
            panic("extent_create: %s: fixed storage of %zu bytes is too small", name, storagesize);
        // Zeroing also empties the free list and clears the flags of the slots, so none of them
        // carries ER_ALLOC.
        libkern::memset(storage, 0, storagesize);
        struct extent_fixed* fex = static_cast<struct extent_fixed*>(storage);
        fex->fex_storage = storage;
        fex->fex_storagesize = storagesize;
        char* slot = static_cast<char*>(storage) + EXTENT_FIXED_HDRSIZE;
        // Cuts the space behind the header into descriptors and ignores a remainder too small for
        // one. Storage of exactly the header size is accepted but yields no descriptors.
        while (storagesize - (slot - static_cast<char*>(storage)) >= EXTENT_FIXED_SLOTSIZE) {
            region_list(fex->fex_freelist).insert_head(reinterpret_cast<struct ex_region*>(slot));
            slot += EXTENT_FIXED_SLOTSIZE;
        }
        ex = &fex->fex_extent;
        ex->ex_flags = EXS_FIXED;
    } else {
        ex = static_cast<struct extent*>(kmem_alloc(sizeof *ex, (flags & EX_SLEEPOK) ? KM_SLEEPOK : KM_NONBLOCK));
        if (ex == nullptr) return nullptr;
        ex->ex_flags = 0;
    }
    mutex_init(&ex->ex_lock, MUTEX_DEFAULT, SPL_VM);
    cv_init(&ex->ex_cv, "extent");
    ex->ex_name = name;
    ex->ex_start = start;
    ex->ex_end = end;
    region_list(ex->ex_regions).init();
    if (flags & EX_NOMERGE) ex->ex_flags |= EXS_NOMERGE;
    return ex;
}

// The caller must make sure that nobody uses or waits on the extent any more. Fixed storage is
// left to the caller.
void extent_destroy(struct extent* ex) {
    // Comes before the lock and condition variable are destroyed, because giving back a descriptor
    // of a fixed extent uses both.
    while (struct ex_region* rp = region_list(ex->ex_regions).remove_head())
        extent_free_region_descriptor(ex, rp);
    cv_destroy(&ex->ex_cv);
    mutex_destroy(&ex->ex_lock);
    if (!(ex->ex_flags & EXS_FIXED)) kmem_free(ex, sizeof *ex);
}

// Claims exactly the given range. An overlap gives EAGAIN, or a wait under EX_WAITROOM until the
// range is free.
int extent_alloc_region(struct extent* ex, unsigned long start, unsigned long size, int flags) {
    if (size == 0) panic("extent_alloc_region: %s: zero size", ex->ex_name);
    unsigned long end = start + size - 1;
    // The last test catches a size so large that end wrapped round below start.
    if (start < ex->ex_start || end > ex->ex_end || end < start) return EINVAL;
    // Taken even though a merge may make it unnecessary, since that is known only once the lock is
    // held.
    struct ex_region* myrp = extent_alloc_region_descriptor(ex, flags);
    if (myrp == nullptr) return ENOMEM;
    mutex_enter(&ex->ex_lock);
    struct ex_region* last;
    for (;;) {
        // Reset on each pass, as the region it pointed to may have been freed during the wait.
        last = nullptr;
        bool overlap = false;
        for (struct ex_region* rp : region_list(ex->ex_regions)) {
            if (rp->er_start > end) break;
            // The list is in address order, so a region that starts no later than end and ends at
            // or after start must overlap. For a request of 0x180-0x27f, a region 0x100-0x1ff
            // does.
            if (rp->er_end >= start) {
                overlap = true;
                break;
            }
            last = rp;
        }
        if (!overlap) break;
        if (!(flags & EX_WAITROOM)) {
            mutex_exit(&ex->ex_lock);
            extent_free_region_descriptor(ex, myrp);
            return EAGAIN;
        }
        int error = ex_wait(ex, flags);
        if (error != 0) {
            mutex_exit(&ex->ex_lock);
            extent_free_region_descriptor(ex, myrp);
            return error;
        }
    }
    struct ex_region* left = extent_insert_and_optimize(ex, start, size, last, myrp);
    mutex_exit(&ex->ex_lock);
    free_leftovers(ex, left);
    return 0;
}

// Looks for size units between substart and subend. The scan walks the gaps in address order and
// keeps the one with the least space behind the candidate; EX_FIRSTFIT or an exact fit ends it
// early. Without room it returns EAGAIN, or sleeps and starts over under EX_WAITROOM.
int extent_alloc_subregion1(struct extent* ex, unsigned long substart, unsigned long subend, unsigned long size,
                            unsigned long alignment, unsigned long skew, unsigned long boundary, int flags,
                            unsigned long* result) {
    if (size == 0) panic("extent_alloc_subregion1: %s: zero size", ex->ex_name);
    if (alignment == 0 || (alignment & (alignment - 1)) != 0)
        panic("extent_alloc_subregion1: %s: alignment 0x%lx is not a power of two", ex->ex_name, alignment);
    if ((boundary & (boundary - 1)) != 0)
        panic("extent_alloc_subregion1: %s: boundary 0x%lx is not a power of two", ex->ex_name, boundary);
    if (subend > ex->ex_end || substart > subend) return EINVAL;
    struct ex_region* myrp = extent_alloc_region_descriptor(ex, flags);
    if (myrp == nullptr) return ENOMEM;

    mutex_enter(&ex->ex_lock);
    for (;;) {
        unsigned long newstart = ex_align(substart, alignment, skew);
        // Catches a substart below the extent as well as an alignment step that wrapped.
        if (ex->ex_start > newstart || newstart < substart) {
            mutex_exit(&ex->ex_lock);
            extent_free_region_descriptor(ex, myrp);
            return EINVAL;
        }
        // Finds the last region that starts below newstart. It is the only earlier one that can
        // still cover newstart, and it becomes the insertion point if the first gap is taken.
        struct ex_region* last = nullptr;
        for (struct ex_region* rp = region_list(ex->ex_regions).first(); rp != nullptr && rp->er_start < newstart;
             rp = next_of(rp))
            last = rp;
        bool ok = true;
        if (last != nullptr && last->er_end >= newstart) {
            newstart = ex_align(last->er_end + 1, alignment, skew);
            if (newstart <= last->er_end) ok = false;  // wrapped
        }
        unsigned long exend = ex->ex_end;
        bool have_best = false;
        unsigned long best_start = 0, best_ovh = 0;
        struct ex_region* best_last = nullptr;
        bool taken = false;
        unsigned long take_start = 0;
        struct ex_region* take_last = nullptr;

        for (struct ex_region* rp = last ? next_of(last) : region_list(ex->ex_regions).first(); ok && rp != nullptr;
             rp = next_of(rp)) {
            if (rp->er_start > subend) {
                exend = rp->er_start;
                break;
            }
            // Works on a copy because boundary_ok may move it, while newstart must stay put for
            // the rest of the scan.
            unsigned long cand = newstart;
            if (cand + size - 1 >= cand && cand + size <= rp->er_start &&
                boundary_ok(ex, &cand, size, alignment, boundary, flags, rp->er_start - 1)) {
                // Counts only what remains behind the candidate: at 0x2000 with size 0x1000 and
                // the next region at 0x5000, it is 0x2000. Space skipped in front for alignment is
                // not included.
                unsigned long ovh = rp->er_start - cand - size;
                if ((flags & EX_FIRSTFIT) || ovh == 0) {
                    taken = true;
                    take_start = cand;
                    take_last = last;
                    break;
                }
                // The strict comparison keeps the lowest address among gaps that leave equally
                // much.
                if (!have_best || ovh < best_ovh) {
                    have_best = true;
                    best_ovh = ovh;
                    best_start = cand;
                    best_last = last;
                }
            }
            newstart = ex_align(rp->er_end + 1, alignment, skew);
            // A region at the very top leaves nothing behind it, and the next start wraps. The
            // scan ends, but a gap remembered earlier can still be used below.
            if (newstart < rp->er_end) {
                ok = false;
                break;
            }
            last = rp;
        }
        // The space behind the last region visited has no region to close it, so it is limited by
        // subend instead.
        if (!taken && ok) {
            unsigned long cand = newstart;
            if (cand + (size - 1) >= cand && cand + (size - 1) <= subend &&
                boundary_ok(ex, &cand, size, alignment, boundary, flags, subend)) {
                unsigned long ovh = exend - cand - (size - 1);
                if ((flags & EX_FIRSTFIT) || ovh == 0 || !have_best || ovh < best_ovh) {
                    taken = true;
                    take_start = cand;
                    take_last = last;
                }
            }
        }
        if (!taken && !(flags & EX_FIRSTFIT) && have_best) {
            taken = true;
            take_start = best_start;
            take_last = best_last;
        }
        if (taken) {
            // The lock has been held since the scan, so take_last is still on the list and still
            // directly below the chosen range.
            struct ex_region* left = extent_insert_and_optimize(ex, take_start, size, take_last, myrp);
            mutex_exit(&ex->ex_lock);
            free_leftovers(ex, left);
            *result = take_start;
            return 0;
        }
        if (!(flags & EX_WAITROOM)) break;
        int error = ex_wait(ex, flags);
        if (error != 0) {
            mutex_exit(&ex->ex_lock);
            extent_free_region_descriptor(ex, myrp);
            return error;
        }
    }
    mutex_exit(&ex->ex_lock);
    extent_free_region_descriptor(ex, myrp);
    return EAGAIN;
}

int extent_alloc_subregion(struct extent* ex, unsigned long substart, unsigned long subend, unsigned long size,
                           unsigned long alignment, unsigned long boundary, int flags, unsigned long* result) {
    return extent_alloc_subregion1(ex, substart, subend, size, alignment, 0, boundary, flags, result);
}

int extent_alloc(struct extent* ex, unsigned long size, unsigned long alignment, unsigned long boundary, int flags,
                 unsigned long* result) {
    // Skew 0 aligns to absolute addresses, not to the extent's start: in an extent from 0x1008,
    // alignment 0x10 gives 0x1010 as the lowest candidate.
    return extent_alloc_subregion1(ex, ex->ex_start, ex->ex_end, size, alignment, 0, boundary, flags, result);
}

int extent_alloc1(struct extent* ex, unsigned long size, unsigned long alignment, unsigned long skew,
                  unsigned long boundary, int flags, unsigned long* result) {
    return extent_alloc_subregion1(ex, ex->ex_start, ex->ex_end, size, alignment, skew, boundary, flags, result);
}

// Frees a whole region or, unless the extent is marked EXS_NOMERGE, a part of one. A range that
// does not lie within a single region ends in a panic.
int extent_free(struct extent* ex, unsigned long start, unsigned long size, int flags) {
    if (size == 0) panic("extent_free: %s: zero size", ex->ex_name);
    unsigned long end = start + size - 1;
    bool nomerge = (ex->ex_flags & EXS_NOMERGE) != 0;
    struct ex_region* nrp = nullptr;
    if (!nomerge) {
        // Freeing from the middle splits a region and needs a second descriptor, which must be in
        // hand before the lock is taken. So a free can fail with ENOMEM, with nothing changed.
        nrp = extent_alloc_region_descriptor(ex, flags);
        if (nrp == nullptr) return ENOMEM;
    }
    mutex_enter(&ex->ex_lock);
    struct ex_region* gone = nullptr;
    bool found = false;
    for (struct ex_region* rp : region_list(ex->ex_regions)) {
        if (rp->er_end < start) continue;
        if (rp->er_start > end) break;
        if (rp->er_start == start && rp->er_end == end) {
            region_list::remove(rp);
            gone = rp;
            found = true;
            break;
        }
        // Unmerged regions match one allocation each, so only the exact match above counts, and
        // nrp is null here.
        if (nomerge) continue;
        if (rp->er_start == start && end < rp->er_end) {
            rp->er_start = end + 1;
            found = true;
            break;
        }
        if (start > rp->er_start && end == rp->er_end) {
            rp->er_end = start - 1;
            found = true;
            break;
        }
        if (start > rp->er_start && end < rp->er_end) {
            // Freeing 0x200-0x2ff from 0x100-0x4ff leaves 0x100-0x1ff in rp and puts 0x300-0x4ff
            // in nrp. The old end has to be copied before rp is cut short.
            nrp->er_start = end + 1;
            nrp->er_end = rp->er_end;
            rp->er_end = start - 1;
            region_list::insert_after(rp, nrp);
            // Now on the list, so it must not be given back below.
            nrp = nullptr;
            found = true;
            break;
        }
    }
    if (!found) {
        // Released first because extent_print takes the lock itself.
        mutex_exit(&ex->ex_lock);
        if (nrp != nullptr) extent_free_region_descriptor(ex, nrp);
        extent_print(ex);
        printf("extent_free: start 0x%lx, end 0x%lx\n", start, end);
        panic("extent_free: region not found");
    }
    // Sleepers waiting for room and for descriptors share this variable, so all are woken and each
    // checks its own condition again.
    cv_broadcast(&ex->ex_cv);
    mutex_exit(&ex->ex_lock);
    if (gone != nullptr) extent_free_region_descriptor(ex, gone);
    if (nrp != nullptr) extent_free_region_descriptor(ex, nrp);
    return 0;
}

// Must be called without the extent's lock. The ends it prints are inclusive.
void extent_print(struct extent* ex) {
    if (ex == nullptr) panic("extent_print: NULL extent");
    mutex_enter(&ex->ex_lock);
    printf("extent `%s' (0x%lx - 0x%lx), flags = 0x%x\n", ex->ex_name, ex->ex_start, ex->ex_end, ex->ex_flags);
    for (struct ex_region* rp : region_list(ex->ex_regions))
        printf("     0x%lx - 0x%lx\n", rp->er_start, rp->er_end);
    mutex_exit(&ex->ex_lock);
}
