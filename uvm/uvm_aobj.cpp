// Anonymous objects: creation (the kernel object in two steps),
// references, the per-page swap-slot store, the pager's get and put,
// swap dropping and swap-off.

#include "uvm/uvm_aobj.h"

#include <machine/atomic.h>

#include "lib/libkern/hash.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/pool.h"
#include "sys/systm.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pdpolicy.h"
#include "uvm/uvm_pmap_ops.h"
#include "uvm/uvm_swap.h"

// Backs memory objects whose pages start as zeros and can move out to swap. Each object keeps a
// swap slot per page index, in a flat array when small and in a hash of clusters when large.
// uao_get fills a page from its slot, or with zeros when there is none; uao_put deactivates or
// frees pages and starts no write itself. Swap-off walks uao_list and pulls pages back through
// uao_get. uao_init must run before the first uao_create. Pages and slots are worked on under the
// object's vmobjlock, the list under uao_list_lock.
const struct uvm_pagerops aobj_pager = {
    nullptr, uao_reference, uao_detach, nullptr, uao_get, uao_put,
};

// Guards uao_list and its links. uao_detach takes it for a last reference, so it must not be held
// across that call.
kmutex_t uao_list_lock;
decltype(uao_list) uao_list;

namespace {

// Clusters of the hashed slot store come from here; an element goes back as soon as its last
// nonzero slot is cleared.
struct pool uao_swhash_elt_pool;
bool uao_initialized;

// The kernel object lives from start-up on and is never freed.
struct uvm_aobj kernel_object_store;
// A static lock for the kernel object, which is set up without one from uvm_obj_init.
kmutex_t kernel_object_lock;

using elt_list = ilist<&uao_swhash_elt::list>;
using aobj_list = ilist<&uvm_aobj::ao_link>;
using memq_view = itailq<&vm_page::objlist>;

// The cast needs ao_obj to sit at the very start of uvm_aobj.
inline uvm_aobj* to_aobj(uvm_object* uobj) { return reinterpret_cast<uvm_aobj*>(uobj); }

// Chooses the slot store. ao_pages must not change once the store exists, because lookup, update
// and teardown each ask again and would take the wrong form.
inline bool uses_swhash(const uvm_aobj* aobj) { return aobj->ao_pages > UAO_SWHASH_THRESHOLD; }

// Splits a page index into a cluster tag and a place inside the cluster. If a cluster held 16
// pages, page 35 would have tag 2 and index 3.
inline int64_t elt_tag(int64_t pageidx) { return pageidx >> UAO_SWHASH_CLUSTER_SHIFT; }
inline int elt_index(int64_t pageidx) { return static_cast<int>(pageidx & (UAO_SWHASH_CLUSTER_SIZE - 1)); }

// The mask picks the bucket, so different tags can share one and the caller still has to compare
// tags.
uao_swhash* elt_bucket(uvm_aobj* aobj, int64_t tag) {
    return &aobj->ao_slothash[static_cast<unsigned long>(tag) & aobj->ao_slothashmask];
}

// The cluster of pageidx; with create, a missing one is made (without
// sleeping; NULL when the pool is empty).
uao_swhash_elt* find_swhash_elt(uvm_aobj* aobj, int pageidx, bool create) {
    // The element returned stays owned by the bucket list. It is only good while the object stays
    // locked, since clearing its last slot returns it to the pool.
    const int64_t tag = elt_tag(pageidx);
    uao_swhash* bucket = elt_bucket(aobj, tag);
    for (uao_swhash_elt* elt : elt_list(*bucket))
        if (elt->tag == tag) return elt;
    if (!create) return nullptr;
    auto* elt = static_cast<uao_swhash_elt*>(pool_get(&uao_swhash_elt_pool, PR_NONBLOCK));
    if (elt == nullptr) return nullptr;
    *elt = uao_swhash_elt{};
    // A new element has every slot 0 and a count of 0; the caller must store a nonzero slot in it,
    // because elements are freed only when a count drops back to 0.
    elt->tag = tag;
    elt_list(*bucket).insert_head(elt);
    return elt;
}

// VM_NFREELIST stands for no preference. With a particular list set, only that list is tried, so
// this can return NULL while other lists still have pages.
vm_page* uao_pagealloc(uvm_object* uobj, voff_t offset, int flags) {
    const int fl = to_aobj(uobj)->ao_freelist;
    if (fl == VM_NFREELIST) return uvm_pagealloc_strat(uobj, offset, nullptr, flags, UVM_PGA_STRAT_NORMAL, 0);
    return uvm_pagealloc_strat(uobj, offset, nullptr, flags, UVM_PGA_STRAT_ONLY, fl);
}

// Sleeps on a busy page with the object lock released, and takes it back.
// mtsleep (PNORELOCK) lets go the lock; the analysis cannot see it.
void wait_for_page(uvm_object* uobj, vm_page* pg, const char* wmesg) REQUIRES(*uobj->vmobjlock)
    NO_THREAD_SAFETY_ANALYSIS {
    // Set under the object lock, so the page's owner sees it and issues the wakeup. After the
    // sleep pg may have been freed, so callers look the page up again or step on from a marker.
    pg->flags |= PG_WANTED;
    (void)mtsleep(pg, PNORELOCK, wmesg, 0, uobj->vmobjlock);
    mutex_enter(uobj->vmobjlock);
}

// Takes n slots out of the count of pages that live only in swap. Going below zero means the
// accounting is already broken, hence the panic.
void swpgonly_drop(int n) {
    if (n == 0) return;
    mutex_enter(&uvm_swap_data_lock);
    if (uvmexp.swpgonly < n) panic("uao_dropswap_range: swpgonly %d below %d", uvmexp.swpgonly, n);
    uvmexp.swpgonly -= n;
    mutex_exit(&uvm_swap_data_lock);
}

// Brings one page in from swap and drops its slot: the page becomes the
// only copy.  true on a failure that stops swap-off.
// uao_get (PGO_SYNCIO) lets go the object's lock, taken back after it.
bool uao_pagein_page(uvm_aobj* aobj, int pageidx) REQUIRES(*aobj->ao_obj.vmobjlock) NO_THREAD_SAFETY_ANALYSIS {
    uvm_object* uobj = &aobj->ao_obj;
    // Must start as NULL, because uao_get skips entries that are already filled.
    vm_page* pg = nullptr;
    int npages = 1;
    const int rv = uao_get(uobj, static_cast<voff_t>(pageidx) << PAGE_SHIFT, &pg, &npages, 0,
                           VM_PROT_READ | VM_PROT_WRITE, 0, PGO_SYNCIO);
    mutex_enter(uobj->vmobjlock);
    switch (rv) {
    case 0:
        break;
    case EIO:
    case ERESTART:
        // The slot was marked bad, or the object went away: nothing to bring in.
        return false;
    default:
        return true;
    }
    // The page comes back busy, which keeps it ours between uao_get's unlock and the relock here.
    // With the slot gone memory holds the only copy, so PG_CLEAN is cleared below; a page left
    // clean could be discarded as if swap still had it.
    uao_dropswap(uobj, pageidx);
    mutex_enter(&uvm_pageqlock);
    if (pg->wire_count == 0) uvm_pageenqueue(pg);
    mutex_exit(&uvm_pageqlock);
    // The wakeup must follow from the flag before the flag is cleared, and sleepers cannot look at
    // the page until the object lock is released.
    if (pg->flags & PG_WANTED) wakeup(pg);
    pg->flags &= ~(PG_WANTED | PG_BUSY | PG_CLEAN | PG_FAKE);
    return false;
}

// Pages in every page of one object whose slot lies in [startslot,
// endslot); object locked.  true on failure.
bool uao_pagein(uvm_aobj* aobj, int startslot, int endslot) REQUIRES(*aobj->ao_obj.vmobjlock) {
    // startslot has to be above 0: an empty entry holds 0 and would otherwise count as inside the
    // range.
    if (aobj->ao_flags & UAO_FLAG_NOSWAP) return false;
    if (uses_swhash(aobj)) {
    restart:
        // Each page brought in has its slot cleared, and one lost to a read error has SWSLOT_BAD,
        // so neither matches again after the restart.
        for (long b = static_cast<long>(aobj->ao_slothashmask); b >= 0; b--) {
            for (uao_swhash_elt* elt : elt_list(aobj->ao_slothash[b])) {
                for (int i = 0; i < UAO_SWHASH_CLUSTER_SIZE; i++) {
                    const int slot = elt->slots[i];
                    if (slot < startslot || slot >= endslot) continue;
                    // Rebuilds the page index from the cluster, the reverse of elt_tag and
                    // elt_index.
                    const int pageidx = static_cast<int>(elt->tag * UAO_SWHASH_CLUSTER_SIZE) + i;
                    if (uao_pagein_page(aobj, pageidx)) return true;
                    // Elements may have gone while the lock was dropped.
                    goto restart;
                }
            }
        }
        return false;
    }
    // The array neither moves nor shrinks while the object is referenced, so the walk can go on
    // after the lock was dropped, with no restart.
    for (int i = 0; i < aobj->ao_pages; i++) {
        const int slot = aobj->ao_slots[i];
        if (slot < startslot || slot >= endslot) continue;
        if (uao_pagein_page(aobj, i)) return true;
    }
    return false;
}

}  // namespace

extern "C" {

// Later calls return at once. The flag is tested without a lock, so the first call must not race
// with another.
void uao_init(void) {
    if (uao_initialized) return;
    uao_initialized = true;
    aobj_list(uao_list).init();
    mutex_init(&uao_list_lock, MUTEX_DEFAULT, SPL_NONE);
    pool_init(&uao_swhash_elt_pool, sizeof(uao_swhash_elt), 0, 0, 0, "uaoeltpl", nullptr, SPL_VM);
}

// Makes one of three things: with UAO_FLAG_KERNOBJ the kernel object without swap, with
// UAO_FLAG_KERNSWAP the slot store for that same object, and with flags 0 an ordinary object
// holding one reference. The kernel steps must come in that order, each once; otherwise it panics.
struct uvm_object* uao_create(vsize_t size, int flags) {
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes make 2 pages.
    const int64_t pages = static_cast<int64_t>((size + PAGE_MASK) >> PAGE_SHIFT);
    const bool kernobj = (flags & UAO_FLAG_KERNOBJ) != 0;
    const bool kernswap = (flags & UAO_FLAG_KERNSWAP) != 0;
    uvm_aobj* aobj;
    unsigned refs;
    if (kernobj) {
        aobj = &kernel_object_store;
        if (aobj->ao_obj.pgops != nullptr) panic("uao_create: kernel object %p created twice", aobj);
        aobj->ao_pages = pages;
        aobj->ao_flags = UAO_FLAG_NOSWAP;
        refs = UVM_OBJ_KERN;
    } else if (kernswap) {
        aobj = &kernel_object_store;
        // The second step needs an object that is set up and still marked UAO_FLAG_NOSWAP; it
        // keeps the size given in the first step.
        if (aobj->ao_obj.pgops == nullptr || (aobj->ao_flags & UAO_FLAG_NOSWAP) == 0)
            panic("uao_create: swap for kernel object %p, which has none to gain", aobj);
        refs = UVM_OBJ_KERN;
    } else {
        aobj = static_cast<uvm_aobj*>(kmem_alloc(sizeof *aobj, KM_SLEEPOK));
        *aobj = uvm_aobj{};
        aobj->ao_pages = pages;
        aobj->ao_flags = 0;
        refs = 1;
    }
    aobj->ao_freelist = VM_NFREELIST;

    // The first kernel step skips this and has no slot store. UAO_FLAG_NOSWAP keeps the slot
    // functions from touching the missing store.
    if (flags == 0 || kernswap) {
        if (uses_swhash(aobj)) {
            // One bucket per cluster's worth of pages, up to the cap; beyond that, chains grow
            // longer.
            int64_t nbuckets = aobj->ao_pages / UAO_SWHASH_CLUSTER_SIZE;
            if (nbuckets > UAO_SWHASH_MAXBUCKETS) nbuckets = UAO_SWHASH_MAXBUCKETS;
            aobj->ao_slothash = static_cast<uao_swhash*>(
                hashinit(static_cast<u_int>(nbuckets), HT_LIST, !kernswap, &aobj->ao_slothashmask));
            if (aobj->ao_slothash == nullptr) panic("uao_create: hashinit swhash failed");
        } else {
            // Zeroed memory means no page has a slot yet. The kernel's second step may not sleep
            // here, so a shortage ends in the panic below.
            aobj->ao_slots = static_cast<int*>(
                kmem_zalloc(static_cast<size_t>(aobj->ao_pages) * sizeof(int), kernswap ? KM_NONBLOCK : KM_SLEEPOK));
            if (aobj->ao_slots == nullptr) panic("uao_create: swslots allocation failed");
        }
        if (kernswap) {
            // Cleared only once the store exists, since from here on the slot functions use it.
            // The early return avoids setting up the object and linking it into uao_list a second
            // time.
            aobj->ao_flags &= ~UAO_FLAG_NOSWAP;
            return &aobj->ao_obj;
        }
    }

    uvm_obj_init(&aobj->ao_obj, &aobj_pager, !kernobj, refs);
    if (kernobj) {
        mutex_init(&kernel_object_lock, MUTEX_DEFAULT, SPL_NONE);
        uvm_obj_setlock(&aobj->ao_obj, &kernel_object_lock);
    }
    // Linked last, when the object is complete, because swap-off can find and lock it from then
    // on.
    mutex_enter(&uao_list_lock);
    aobj_list(uao_list).insert_head(aobj);
    mutex_exit(&uao_list_lock);
    return &aobj->ao_obj;
}

// The kernel object is not counted. For others the count is atomic, so no object lock is needed.
void uao_reference(struct uvm_object* uobj) {
    if (UVM_OBJ_IS_KERN_OBJECT(uobj)) return;
    atomic_inc_uint(&uobj->uo_refs);
}

// Drops a reference; the last one tears the object down and may sleep on busy pages. Call it
// without the object lock or uao_list_lock, as it takes both.
void uao_detach(struct uvm_object* uobj) {
    if (UVM_OBJ_IS_KERN_OBJECT(uobj)) return;
    if (atomic_dec_uint_nv(&uobj->uo_refs) > 0) return;
    uvm_aobj* aobj = to_aobj(uobj);
    // Unlinked before anything is freed, so that a later swap-off walk does not come upon a
    // half-dismantled object.
    mutex_enter(&uao_list_lock);
    aobj_list::remove(aobj);
    mutex_exit(&uao_list_lock);

    mutex_enter(uobj->vmobjlock);
    mutex_enter(&uvm_pageqlock);
    vm_page* pg;
    // Starts from the head each time, because the page list can change while the lock is dropped
    // for a busy page.
    while ((pg = memq_view(uobj->memq).first()) != nullptr) {
        uvm_pmap_ops.page_protect(pg, VM_PROT_NONE);
        if (pg->flags & PG_BUSY) {
            // The page queue lock must be let go before sleeping; wait_for_page handles only the
            // object lock.
            mutex_exit(&uvm_pageqlock);
            wait_for_page(uobj, pg, "uao_det");
            mutex_enter(&uvm_pageqlock);
            continue;
        }
        // Slots of resident pages go first, through the call that leaves swpgonly alone. The range
        // call below then finds only slots without a resident page, which are the ones swpgonly
        // counts.
        uao_dropswap(uobj, static_cast<int>(pg->offset >> PAGE_SHIFT));
        uvm_pagefree(pg);
    }
    mutex_exit(&uvm_pageqlock);
    uao_dropswap_range(uobj, 0, 0);
    mutex_exit(uobj->vmobjlock);

    if (uses_swhash(aobj))
        hashdone(aobj->ao_slothash, HT_LIST, aobj->ao_slothashmask);
    else
        kmem_free(aobj->ao_slots, static_cast<size_t>(aobj->ao_pages) * sizeof(int));
    uvm_obj_destroy(uobj, true);
    kmem_free(aobj, sizeof *aobj);
}

// Gives the page's slot, 0 when it has none, or SWSLOT_BAD when its data was lost. A missing
// cluster also reads as 0. The index is range-checked only for the array store.
int uao_find_swslot(struct uvm_object* uobj, int pageidx) {
    uvm_aobj* aobj = to_aobj(uobj);
    if (aobj->ao_flags & UAO_FLAG_NOSWAP) return 0;
    if (uses_swhash(aobj)) {
        const uao_swhash_elt* elt = find_swhash_elt(aobj, pageidx, false);
        return elt != nullptr ? elt->slots[elt_index(pageidx)] : 0;
    }
    if (pageidx < 0 || pageidx >= aobj->ao_pages)
        panic("uao_find_swslot: page %d of %p out of range", pageidx, uobj);
    return aobj->ao_slots[pageidx];
}

// Stores a slot and returns the one it replaces, which the caller must then free. Storing 0 clears
// the entry. The result is -1 when a new slot needs a cluster and none can be allocated, and
// nothing is stored then.
int uao_set_swslot(struct uvm_object* uobj, int pageidx, int slot) {
    uvm_aobj* aobj = to_aobj(uobj);
    if (aobj->ao_flags & UAO_FLAG_NOSWAP) return 0;
    if (uses_swhash(aobj)) {
        // Clearing a slot never creates a cluster: with none there, the entry is already 0.
        uao_swhash_elt* elt = find_swhash_elt(aobj, pageidx, slot != 0);
        if (elt == nullptr) return slot != 0 ? -1 : 0;
        const int i = elt_index(pageidx);
        const int oldslot = elt->slots[i];
        elt->slots[i] = slot;
        // count follows the nonzero entries, SWSLOT_BAD included. Replacing slot 7 with 9 leaves
        // it alone; replacing 7 with 0 lowers it, and at 0 the element is freed.
        if (oldslot == 0 && slot != 0) {
            elt->count++;
        } else if (oldslot != 0 && slot == 0) {
            if (--elt->count == 0) {
                elt_list::remove(elt);
                pool_put(&uao_swhash_elt_pool, elt);
            }
        }
        return oldslot;
    }
    if (pageidx < 0 || pageidx >= aobj->ao_pages)
        panic("uao_set_swslot: page %d of %p out of range", pageidx, uobj);
    const int oldslot = aobj->ao_slots[pageidx];
    aobj->ao_slots[pageidx] = slot;
    return oldslot;
}

void uao_dropswap(struct uvm_object* uobj, int pageidx) {
    const int slot = uao_set_swslot(uobj, pageidx, 0);
    // A lost slot is negative and has nothing to give back to swap.
    if (slot > 0) uvm_swap_free(slot, 1);
}

// Clears the slots of pages start up to but not including end, counted in pages and not bytes; an
// end of 0 means through the last page. Each slot freed here lowers swpgonly, so slots of resident
// pages must have been dropped already.
void uao_dropswap_range(struct uvm_object* uobj, voff_t start, voff_t end) {
    uvm_aobj* aobj = to_aobj(uobj);
    if (aobj->ao_flags & UAO_FLAG_NOSWAP) return;
    const int64_t s = static_cast<int64_t>(start);
    const int64_t e = end == 0 ? INT64_MAX : static_cast<int64_t>(end);
    int freed = 0;
    // A lost slot (-1) goes too: the range no longer holds that data, and
    // a page made there later must read as zeros, not fail.
    if (uses_swhash(aobj)) {
        // With 16-page clusters, the range 20 to 40 covers tags 1 and 2: entries 4 to 15 of the
        // first and 0 to 7 of the second. An end of 32 gives tag 2 with index 0, so nothing there
        // is touched.
        const int64_t starttag = elt_tag(s), endtag = elt_tag(e);
        for (unsigned long b = 0; b <= aobj->ao_slothashmask; b++) {
            // The safe form of the walk is needed because the current element may be unlinked and
            // freed below.
            for (uao_swhash_elt* elt : elt_list(aobj->ao_slothash[b]).safe()) {
                if (elt->tag < starttag || elt->tag > endtag) continue;
                const int from = elt->tag == starttag ? elt_index(s) : 0;
                const int to = elt->tag == endtag ? elt_index(e) : UAO_SWHASH_CLUSTER_SIZE;
                for (int i = from; i < to; i++) {
                    const int slot = elt->slots[i];
                    if (slot == 0) continue;
                    if (slot > 0) {
                        uvm_swap_free(slot, 1);
                        freed++;
                    }
                    elt->slots[i] = 0;
                    elt->count--;
                }
                if (elt->count == 0) {
                    elt_list::remove(elt);
                    pool_put(&uao_swhash_elt_pool, elt);
                }
            }
        }
    } else {
        // Clips the open end to the array: for 10 pages, start 4 and end 0, entries 4 to 9 are
        // cleared.
        const int64_t last = e < aobj->ao_pages ? e : aobj->ao_pages;
        for (int64_t i = s; i < last; i++) {
            const int slot = aobj->ao_slots[i];
            if (slot > 0) {
                uvm_swap_free(slot, 1);
                freed++;
            }
            aobj->ao_slots[i] = 0;
        }
    }
    swpgonly_drop(freed);
}

// The object's lock is kept (PGO_LOCKED) or let go by the flags.
int uao_get(struct uvm_object* uobj, voff_t offset, struct vm_page** pps, int* npagesp, int centeridx,
            vm_prot_t access_type, int advice, int flags) NO_THREAD_SAFETY_ANALYSIS {
    const int maxpages = *npagesp;
    // The no-sleep pass: it takes resident idle pages and makes zero pages where no slot exists,
    // but starts no swap read. EBUSY tells the caller that the centre page, or any wanted page
    // under PGO_ALLPAGES, was not available; pages already taken stay in pps.
    if (flags & PGO_LOCKED) {
        bool done = true;
        int gotpages = 0;
        for (int i = 0; i < maxpages; i++) {
            if (pps[i] == PGO_DONTCARE) continue;
            const voff_t curoff = offset + (static_cast<voff_t>(i) << PAGE_SHIFT);
            vm_page* pg = uvm_pagelookup(uobj, curoff);
            // A page with a slot must not be zero-filled here, since its data is still in swap.
            if (pg == nullptr && uao_find_swslot(uobj, static_cast<int>(curoff >> PAGE_SHIFT)) == 0) {
                pg = uao_pagealloc(uobj, curoff, UVM_FLAG_COLORMATCH | UVM_PGA_ZERO);
                if (pg != nullptr) {
                    pg->flags &= ~PG_FAKE;
                    pg->pqflags |= PQ_AOBJ;
                    pps[i] = pg;
                    gotpages++;
                    continue;
                }
            }
            if (pg == nullptr || (pg->flags & PG_BUSY)) {
                if (i == centeridx || (flags & PGO_ALLPAGES)) done = false;
                continue;
            }
            pg->flags |= PG_BUSY;
            pps[i] = pg;
            gotpages++;
        }
        *npagesp = gotpages;
        return done ? 0 : EBUSY;
    }
    // Neither locked nor synchronous: nothing is fetched, and the object is simply unlocked.
    if ((flags & PGO_SYNCIO) == 0) {
        mutex_exit(uobj->vmobjlock);
        return 0;
    }

    // The pages this call has taken, given back busy-free if a later one fails.
    constexpr int MAXGET = 64;
    if (maxpages > MAXGET) panic("uao_get: %d pages in one call", maxpages);
    bool mine[MAXGET] = {};
    for (int i = 0; i < maxpages; i++) {
        if (pps[i] != nullptr) continue;  // filled, or don't-care
        if (i != centeridx && (flags & PGO_ALLPAGES) == 0) continue;
        const voff_t curoff = offset + (static_cast<voff_t>(i) << PAGE_SHIFT);
        const int pageidx = static_cast<int>(curoff >> PAGE_SHIFT);
        vm_page* pg;
        for (;;) {
            pg = uvm_pagelookup(uobj, curoff);
            if (pg == nullptr) {
                pg = uao_pagealloc(uobj, curoff, 0);
                if (pg == nullptr) {
                    // Waiting for memory needs the lock released, and someone else may add the
                    // page meanwhile, so the loop looks it up again.
                    mutex_exit(uobj->vmobjlock);
                    uvm_wait("uao_getpage");
                    mutex_enter(uobj->vmobjlock);
                    continue;
                }
                pg->pqflags |= PQ_AOBJ;
                break;
            }
            if (pg->flags & PG_BUSY) {
                wait_for_page(uobj, pg, "uao_get");
                continue;
            }
            pg->flags |= PG_BUSY;
            pps[i] = pg;
            mine[i] = true;
            // NULL marks a page that was already resident, which must skip the fill below.
            pg = nullptr;
            break;
        }
        if (pg == nullptr) continue;

        // A new page: from swap, or zero-filled.
        const int swslot = uao_find_swslot(uobj, pageidx);
        if (swslot == 0) {
            uvm_pagezero(pg);
        } else {
            // The read sleeps, so the lock is dropped. The page is already in the object and busy,
            // so others who look it up wait for it.
            mutex_exit(uobj->vmobjlock);
            const int error = uvm_swap_get(pg, swslot, PGO_SYNCIO);
            mutex_enter(uobj->vmobjlock);
            if (error != 0) {
                // The page is about to be freed, so its sleepers are woken now to look it up
                // afresh.
                if (pg->flags & PG_WANTED) wakeup(pg);
                // The nonzero mark keeps a later fault from taking the page for one never written
                // and handing out zeros in place of the lost data.
                const int old = uao_set_swslot(uobj, pageidx, SWSLOT_BAD);
                if (old > 0) uvm_swap_markbad(old, 1);
                mutex_enter(&uvm_pageqlock);
                uvm_pagefree(pg);
                mutex_exit(&uvm_pageqlock);
                // Only pages taken by this call are released; entries the caller had filled in are
                // left as they were.
                for (int j = 0; j < i; j++) {
                    if (!mine[j]) continue;
                    uvm_page_unbusy(&pps[j], 1);
                    pps[j] = nullptr;
                }
                mutex_exit(uobj->vmobjlock);
                return error;
            }
        }
        // For a read, the contents still match the slot, or are zeros that can be made again, so
        // the page counts as clean. A write is about to change it, so it does not.
        if ((access_type & VM_PROT_WRITE) == 0) {
            pg->flags |= PG_CLEAN;
            (void)uvm_pmap_ops.clear_modify(pg);
        }
        pg->flags &= ~PG_FAKE;
        pps[i] = pg;
        mine[i] = true;
    }
    mutex_exit(uobj->vmobjlock);
    return 0;
}

// Entered with the object locked and returns with it unlocked, on every path. start and stop are
// byte offsets, widened to whole pages; a stop of 0 means the end of the object.
int uao_put(struct uvm_object* uobj, voff_t start, voff_t stop, int flags) {
    uvm_aobj* aobj = to_aobj(uobj);
    const voff_t objend = static_cast<voff_t>(aobj->ao_pages) << PAGE_SHIFT;
    bool by_list;
    if (flags & PGO_ALLPAGES) {
        start = 0;
        stop = objend;
        by_list = true;
    } else {
        start &= ~static_cast<voff_t>(PAGE_MASK);
        stop = stop == 0 ? objend : (stop + PAGE_MASK) & ~static_cast<voff_t>(PAGE_MASK);
        if (stop > objend) {
            kern::printf("uao_flush: strange, got an out of range flush (fixed)\n");
            stop = objend;
        }
        // Walks the page list when it is at most four times as long as the range, and otherwise
        // looks up each offset. For a 16-page range, 64 resident pages are walked but 100 are not.
        by_list = stop > start &&
                  static_cast<voff_t>(uobj->uo_npages) <= 4 * ((stop - start) >> PAGE_SHIFT);
    }
    // A request only to clean has nothing to do here and succeeds at once.
    if ((flags & (PGO_DEACTIVATE | PGO_FREE)) == 0 || stop <= start) {
        mutex_exit(uobj->vmobjlock);
        return 0;
    }

    // Deactivates or frees one page (not busy); object lock held.
    auto act = [&](vm_page* pg) {
        // PGO_CLEANIT with PGO_FREE merely deactivates, so the contents are kept. PGO_FREE alone
        // discards both page and slot. Freeing and deactivating together is refused.
        switch (flags & (PGO_CLEANIT | PGO_FREE | PGO_DEACTIVATE)) {
        case PGO_CLEANIT | PGO_FREE:
        case PGO_CLEANIT | PGO_DEACTIVATE:
        case PGO_DEACTIVATE:
            break;
        case PGO_FREE:
            // Another reference may still map the page: only the last
            // holder frees (never the kernel object).
            if (uobj->uo_refs <= 1) {
                uvm_pmap_ops.page_protect(pg, VM_PROT_NONE);
                uao_dropswap(uobj, static_cast<int>(pg->offset >> PAGE_SHIFT));
                mutex_enter(&uvm_pageqlock);
                uvm_pagefree(pg);
                mutex_exit(&uvm_pageqlock);
                return;
            }
            break;
        default:
            panic("%s: impossible", "uao_put");
        }
        mutex_enter(&uvm_pageqlock);
        if (pg->wire_count == 0) uvm_pagedeactivate(pg);
        mutex_exit(&uvm_pageqlock);
    };

    if (by_list) {
        // Markers on the stack: endmp bounds the walk to pages present at its start, and curmp
        // holds the place during a sleep. Both must be off the list before this returns.
        vm_page endmp{}, curmp{};
        endmp.flags = PG_MARKER;
        curmp.flags = PG_MARKER;
        memq_view q(uobj->memq);
        q.insert_tail(&endmp);
        vm_page* pg = q.first();
        while (pg != &endmp) {
            // Read before act, which may free pg.
            vm_page* next = memq_view::next(pg);
            if ((pg->flags & PG_MARKER) || pg->offset < start || pg->offset >= stop) {
                pg = next;
                continue;
            }
            if (pg->flags & PG_BUSY) {
                // Placed before pg, so if the page is still there after the sleep it is the next
                // one examined, and if it is gone the walk goes on from its old place.
                q.insert_before(pg, &curmp);
                wait_for_page(uobj, pg, "uao_put");
                next = memq_view::next(&curmp);
                q.remove(&curmp);
                pg = next;
                continue;
            }
            act(pg);
            pg = next;
        }
        q.remove(&endmp);
    } else {
        for (voff_t off = start; off < stop;) {
            vm_page* pg = uvm_pagelookup(uobj, off);
            if (pg == nullptr) {
                off += PAGE_SIZE;
                continue;
            }
            if (pg->flags & PG_BUSY) {
                wait_for_page(uobj, pg, "uao_put");
                continue;  // the same offset again
            }
            act(pg);
            off += PAGE_SIZE;
        }
    }
    mutex_exit(uobj->vmobjlock);
    return 0;
}

// Brings back every object's pages whose slots lie from startslot up to but not including endslot.
// True means a page could not be brought in, and the walk stopped there.
bool uao_swap_off(int startslot, int endslot) {
    mutex_enter(&uao_list_lock);
    uvm_aobj* aobj = aobj_list(uao_list).first();
    if (aobj != nullptr) uao_reference(&aobj->ao_obj);
    while (aobj != nullptr) {
        uvm_aobj* next = aobj_list::next(aobj);
        // The next object is referenced before the list lock is dropped, because the walk resumes
        // from it after paging in and detaching the current one.
        if (next != nullptr) uao_reference(&next->ao_obj);
        mutex_exit(&uao_list_lock);

        mutex_enter(aobj->ao_obj.vmobjlock);
        const bool failed = uao_pagein(aobj, startslot, endslot);
        mutex_exit(aobj->ao_obj.vmobjlock);
        uao_detach(&aobj->ao_obj);
        if (failed) {
            // Gives back the reference taken ahead on an object that will not be visited.
            if (next != nullptr) uao_detach(&next->ao_obj);
            return true;
        }
        aobj = next;
        mutex_enter(&uao_list_lock);
    }
    mutex_exit(&uao_list_lock);
    return false;
}

// Affects later allocations only; resident pages stay where they are. VM_NFREELIST itself is
// accepted and removes the restriction.
void uao_set_pgfl(struct uvm_object* uobj, int free_list) {
    if (free_list < 0 || free_list > VM_NFREELIST) panic("uao_set_pgfl: bad free list %d", free_list);
    to_aobj(uobj)->ao_freelist = free_list;
}

}  // extern "C"
