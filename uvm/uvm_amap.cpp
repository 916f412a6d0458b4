// Amaps: slot arrays of anons with optional per-page reference counts.
//
// The per-page counts are kept in runs: a run of one slot with count r
// stores r + 1; a longer run of len slots stores -(r + 1) in its first
// slot and len in the next.  Other slots of a run are left as they are.

#include "uvm/uvm_amap.h"

#include <machine/cpu.h>

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/pool.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "uvm/uvm_anon.h"
#include "uvm/uvm_fault.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_map_internal.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pdaemon.h"
#include "uvm/uvm_pdpolicy.h"
#include "uvm/uvm_pmap_ops.h"

// A walker's place holder on amap_list; never a real amap.
#define AMAPF_MARKER 0x2

// Maps page slots to anons, so that map entries can share anonymous memory, split it, copy it on
// write and grow it. used_slots lists the occupied slots without gaps and slot_backref gives their
// places in that list; both change together with anons under the amap's lock, which its anons
// share. ref_count counts users of the amap, while page_refs tells which parts are in use. Anons
// that lose their last reference are collected on a list for uvm_anon_freelst, which also releases
// the lock. amap_alloc and amap_copy put finished amaps on amap_list, which amap_swap_off walks.
kmutex_t amap_list_lock;
// Guarded by amap_list_lock. A prev link holds the address of the pointer that leads to the amap,
// this head or a neighbour's next, so removal needs no case for the first one.
static struct vm_amap* amap_list;
static pool_cache_t uvm_amap_cache;

using namespace uvm_map_detail;

namespace {

void list_insert_head(struct vm_amap* amap) {
    amap->all_link.next = amap_list;
    if (amap_list != nullptr) amap_list->all_link.prev = &amap->all_link.next;
    amap_list = amap;
    amap->all_link.prev = &amap_list;
}

// Puts amap after where (both under amap_list_lock).
void list_insert_after(struct vm_amap* where, struct vm_amap* amap) {
    amap->all_link.next = where->all_link.next;
    if (amap->all_link.next != nullptr) amap->all_link.next->all_link.prev = &amap->all_link.next;
    where->all_link.next = amap;
    amap->all_link.prev = &where->all_link.next;
}

void list_insert_before(struct vm_amap* where, struct vm_amap* amap) {
    amap->all_link.prev = where->all_link.prev;
    amap->all_link.next = where;
    *where->all_link.prev = amap;
    where->all_link.prev = &amap->all_link.next;
}

void list_remove(struct vm_amap* amap) {
    if (amap->all_link.next != nullptr) amap->all_link.next->all_link.prev = amap->all_link.prev;
    *amap->all_link.prev = amap->all_link.next;
    amap->all_link.next = nullptr;
    amap->all_link.prev = nullptr;
}

// The amap must have its lock by now, because amap_swap_off may try that lock as soon as it finds
// the amap here.
void list_add(struct vm_amap* amap) {
    mutex_enter(&amap_list_lock);
    list_insert_head(amap);
    mutex_exit(&amap_list_lock);
}

// Null means that every reference still covers every slot, so counts are not needed yet;
// PAGE_REFS_OFF means that their allocation failed and they are given up.
inline bool pp_in_use(const struct vm_amap* amap) {
    return amap->page_refs != nullptr && amap->page_refs != PAGE_REFS_OFF;
}

// slot must be the first slot of a run, as other slots may hold stale numbers. The sign tells the
// form: 3 reads as count 2 for one slot, while -3 followed by 4 reads as count 2 for four slots.
// The added one lets a count of 0 carry a sign too.
void pp_getreflen(const int* ppref, int slot, int* refp, int* lenp) {
    if (ppref[slot] > 0) {
        *refp = ppref[slot] - 1;
        *lenp = 1;
    } else {
        *refp = -ppref[slot] - 1;
        *lenp = ppref[slot + 1];
    }
}

void pp_setreflen(int* ppref, int slot, int ref, int len) {
    if (len == 0) return;
    if (len == 1) {
        ppref[slot] = ref + 1;
    } else {
        ppref[slot] = -(ref + 1);
        ppref[slot + 1] = len;
    }
}

// Makes slot the first slot of a run (slot < slot_count).
void pp_split(struct vm_amap* amap, int slot) {
    // Runs can only be read from their start, so the walk begins at slot 0. Splitting a run of ten
    // slots at slot 4 writes lengths 4 and 6 with the same count. If slot already starts a run,
    // nothing is written.
    int* ppref = amap->page_refs;
    int ref, len;
    for (int lcv = 0; lcv < slot; lcv += len) {
        pp_getreflen(ppref, lcv, &ref, &len);
        if (lcv + len > slot) {
            pp_setreflen(ppref, lcv, ref, slot - lcv);
            pp_setreflen(ppref, slot, ref, len - (slot - lcv));
            return;
        }
    }
}

void queue_free(struct vm_anon* anon, struct vm_anon** tofree) {
    anon->free_link = *tofree;
    *tofree = anon;
}

// Removes slot from the dense used list.
void used_remove(struct vm_amap* amap, int slot) {
    // The last entry fills the gap: with used slots 5, 2, 9, removing 5 gives 9, 2 and sets the
    // back reference of 9 to 0. The slot must be in use, and clearing anons[slot] is left to the
    // caller.
    const int ptr = amap->slot_backref[slot];
    const int last = amap->used_slots[amap->used_count - 1];
    amap->used_slots[ptr] = last;
    amap->slot_backref[last] = ptr;
    amap->used_count--;
}

void amap_pp_establish(struct vm_amap* amap, int offset) {
    // The amap's lock is held, so this must not sleep; on failure the amap goes on without
    // per-page counts. The array has slot_capacity entries, so growth into the padding finds room
    // for its counts.
    int* ppref = static_cast<int*>(kmem_zalloc(amap->slot_capacity * sizeof(int), KM_NONBLOCK));
    if (ppref == nullptr) {
        amap->page_refs = PAGE_REFS_OFF;
        return;
    }
    amap->page_refs = ppref;
    // Slots before offset get count 0 and the rest the current ref_count. With 10 slots, offset 3
    // and one reference this stores -1, 3 at slot 0 and -2, 7 at slot 3.
    pp_setreflen(ppref, 0, 0, offset);
    pp_setreflen(ppref, offset, amap->ref_count, amap->slot_count - offset);
}

void amap_wiperange(struct vm_amap* amap, int slotoff, int slots, struct vm_anon** tofree) {
    // Whichever is shorter: the range, or the used list.
    const bool byanon = slots >= amap->used_count;
    int lcv = byanon ? 0 : slotoff;
    int stop = byanon ? amap->used_count : slotoff + slots;
    // By the used list, a removal puts another slot at lcv, so lcv stays and stop shrinks;
    // stepping on would skip the slot moved in. By slot number, lcv just advances.
    while (lcv < stop) {
        int slot;
        if (byanon) {
            slot = amap->used_slots[lcv];
            if (slot < slotoff || slot >= slotoff + slots) {
                lcv++;
                continue;
            }
            stop--;  // the last used slot moves into lcv
        } else {
            slot = lcv++;
        }
        struct vm_anon* anon = amap->anons[slot];
        if (anon == nullptr) continue;
        KASSERT(anon->lock == amap->lock);
        amap->anons[slot] = nullptr;
        used_remove(amap, slot);
        KASSERT(anon->refs > 0);
        if (--anon->refs == 0) queue_free(anon, tofree);
    }
}

void amap_pp_adjref(struct vm_amap* amap, int curslot, int slotlen, int adjval, struct vm_anon** tofree) {
    int* ppref = amap->page_refs;
    int ref, len, prevlcv = 0, prevref = 0, prevlen = 0;
    int lcv;
    // Finds the run that holds curslot and cuts it there, remembering the run just before for a
    // merge. With ten slots at count 1, adding 1 to slots 4 to 6 leaves runs of 4, 3 and 3 slots
    // with counts 1, 2 and 1.
    for (lcv = 0; lcv < curslot; lcv += len) {
        pp_getreflen(ppref, lcv, &ref, &len);
        if (lcv + len > curslot) {
            pp_setreflen(ppref, lcv, ref, curslot - lcv);
            pp_setreflen(ppref, curslot, ref, len - (curslot - lcv));
            len = curslot - lcv;
        }
        prevlcv = lcv;
        prevref = ref;
        prevlen = len;
    }
    const int stopslot = curslot + slotlen;
    for (lcv = curslot; lcv < stopslot; lcv += len) {
        pp_getreflen(ppref, lcv, &ref, &len);
        if (lcv + len > stopslot) {
            pp_setreflen(ppref, lcv, ref, stopslot - lcv);
            pp_setreflen(ppref, stopslot, ref, len - (stopslot - lcv));
            len = stopslot - lcv;
        }
        ref += adjval;
        KASSERT(ref >= 0);
        KASSERT(ref <= amap->ref_count);
        // Only the first changed run is joined to the one before it: taking the 1 off slots 4 to 6
        // again gives one run of 7 slots and leaves the last 3 apart. At slot 0 there is no run
        // before, and a count of 0 would match the starting value of prevref.
        if (lcv == curslot && lcv != 0 && prevref == ref)
            pp_setreflen(ppref, prevlcv, ref, prevlen + len);
        else
            pp_setreflen(ppref, lcv, ref, len);
        if (ref == 0) amap_wiperange(amap, lcv, len, tofree);
    }
}

// Locked; unlocks.
void amap_adjref_anons(struct vm_amap* amap, vaddr_t offset, vsize_t len, int refv, bool all) RELEASE(*amap->lock) {
    // offset and len count slots here, not bytes. Counts are set up before ref_count changes, so
    // that slots outside the range keep the old number. Without counts only ref_count moves, and
    // the anons of a dropped part stay until the amap is wiped out.
    struct vm_anon* tofree = nullptr;
    // Until now every reference counted for every slot: a partial one
    // (an extraction) must not make the slots before it look unreferenced.
    if (amap->page_refs == nullptr && !all && len != static_cast<vsize_t>(amap->slot_count))
        amap_pp_establish(amap, 0);
    amap->ref_count += refv;
    if (pp_in_use(amap)) {
        if (all)
            amap_pp_adjref(amap, 0, amap->slot_count, refv, &tofree);
        else
            amap_pp_adjref(amap, static_cast<int>(offset), static_cast<int>(len), refv, &tofree);
    }
    uvm_anon_freelst(amap, tofree);
}

// An amap without lock or list membership, anons zeroed.
struct vm_amap* amap_alloc1(int slots, int padslots, int flags) {
    const bool nowait = (flags & UMF_NOWAIT) != 0;
    struct vm_amap* amap =
        static_cast<struct vm_amap*>(pool_cache_get(uvm_amap_cache, nowait ? PR_NONBLOCK : PR_SLEEPOK));
    if (amap == nullptr) return nullptr;
    const int kmflags = nowait ? KM_NONBLOCK : KM_SLEEPOK;
    // What the allocator's rounding adds becomes padding that amap_extend can use later without
    // new arrays.
    const int totalslots = static_cast<int>(kmem_roundup_size((slots + padslots) * sizeof(int)) / sizeof(int));
    amap->lock = nullptr;
    amap->ref_count = 1;
    amap->flags = 0;
    amap->slot_capacity = totalslots;
    amap->slot_count = slots;
    amap->used_count = 0;
    amap->page_refs = nullptr;
    amap->all_link = {nullptr, nullptr};
    // These two start uninitialised, since their entries are read only for used slots; anons must
    // be zeroed, as null marks an empty slot.
    amap->used_slots = static_cast<int*>(kmem_alloc(totalslots * sizeof(int), kmflags));
    amap->slot_backref = static_cast<int*>(kmem_alloc(totalslots * sizeof(int), kmflags));
    amap->anons = static_cast<struct vm_anon**>(kmem_zalloc(totalslots * sizeof(struct vm_anon*), kmflags));
    if (amap->used_slots == nullptr || amap->slot_backref == nullptr || amap->anons == nullptr) {
        if (amap->used_slots != nullptr) kmem_free(amap->used_slots, totalslots * sizeof(int));
        if (amap->slot_backref != nullptr) kmem_free(amap->slot_backref, totalslots * sizeof(int));
        if (amap->anons != nullptr) kmem_free(amap->anons, totalslots * sizeof(struct vm_anon*));
        pool_cache_put(uvm_amap_cache, amap);
        return nullptr;
    }
    return amap;
}

// Does the amap hold anons outside [slotoff, slotoff + slots)?  Only an
// amap without per-page counts can, after a part of it was unmapped.
bool anons_outside(const struct vm_amap* amap, int slotoff, int slots) {
    int inside = 0;
    for (int i = slotoff; i < slotoff + slots; i++)
        if (amap->anons[i] != nullptr) inside++;
    return inside != amap->used_count;
}

}  // namespace

extern "C" {

void uvm_amap_init(void) {
    mutex_init(&amap_list_lock, MUTEX_DEFAULT, SPL_NONE);
    uvm_amap_cache =
        pool_cache_init(sizeof(struct vm_amap), 0, 0, 0, "amappl", nullptr, SPL_NONE, nullptr, nullptr, nullptr);
}

struct vm_amap* amap_alloc(vsize_t sz, vsize_t padsz, int waitf) {
    const int slots = static_cast<int>(sz >> PAGE_SHIFT);
    const int padslots = static_cast<int>(padsz >> PAGE_SHIFT);
    struct vm_amap* amap = amap_alloc1(slots, padslots, waitf);
    if (amap == nullptr) {
        // Ask the page daemon to free what the arrays would have taken.
        if ((waitf & UMF_NOWAIT) != 0)
            uvm_extrapages += static_cast<int>(((slots + padslots) * 12) >> PAGE_SHIFT);
        return nullptr;
    }
    amap->lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    list_add(amap);
    return amap;
}

void amap_free(struct vm_amap* amap) {
    KASSERT(amap->ref_count == 0 && amap->used_count == 0);
    KASSERT((amap->flags & AMAPF_SWAPOFF) == 0);
    // A copy given up in amap_copy has no lock yet. Otherwise this drops one hold, and the mutex
    // lives on while another amap made by copying shares it.
    if (amap->lock != nullptr) {
        KASSERT(!mutex_owned(amap->lock));
        (void)mutex_obj_free(amap->lock);
    }
    const size_t n = static_cast<size_t>(amap->slot_capacity);
    kmem_free(amap->used_slots, n * sizeof(int));
    kmem_free(amap->slot_backref, n * sizeof(int));
    kmem_free(amap->anons, n * sizeof(struct vm_anon*));
    if (pp_in_use(amap)) kmem_free(amap->page_refs, n * sizeof(int));
    pool_cache_put(uvm_amap_cache, amap);
}

void amap_wipeout(struct vm_amap* amap) {
    KASSERT(mutex_owned(amap->lock));
    KASSERT(amap->ref_count == 0);
    if ((amap->flags & AMAPF_SWAPOFF) != 0) {
        // Swap-off is paging this amap in: it finishes the job.
        amap_unlock(amap);
        return;
    }
    // The list lock is taken inside the amap's lock. amap_swap_off meets the two in the opposite
    // order and therefore only tries the amap's lock.
    mutex_enter(&amap_list_lock);
    list_remove(amap);
    mutex_exit(&amap_list_lock);
    struct vm_anon* tofree = nullptr;
    for (int lcv = 0; lcv < amap->used_count; lcv++) {
        struct vm_anon* anon = amap->anons[amap->used_slots[lcv]];
        KASSERT(anon != nullptr && anon->refs > 0);
        KASSERT(anon->lock == amap->lock);
        amap->anons[amap->used_slots[lcv]] = nullptr;
        if (--anon->refs == 0) queue_free(anon, &tofree);
        if ((curcpu()->ci_schedstate.spc_flags & SPCF_SHOULDYIELD) != 0) preempt();
    }
    amap->used_count = 0;
    uvm_anon_freelst(amap, tofree);
    amap_free(amap);
}

void amap_ref(struct vm_amap* amap, vaddr_t offset, vsize_t len, int flags) {
    amap_lock(amap);
    if ((flags & AMAP_SHARED) != 0) amap->flags |= AMAPF_SHARED;
    amap_adjref_anons(amap, offset, len, 1, (flags & AMAP_REFALL) != 0);
}

void amap_unref(struct vm_amap* amap, vaddr_t offset, vsize_t len, bool all) {
    amap_lock(amap);
    KASSERT(amap->ref_count > 0);
    if (amap->ref_count == 1) {
        amap->ref_count = 0;
        amap_wipeout(amap);
        return;
    }
    if (amap->ref_count == 2) amap->flags &= ~AMAPF_SHARED;
    amap_adjref_anons(amap, offset, len, -1, all);
}

// Serves a map entry being cut in two, offset bytes from its start: both parts then refer to one
// amap at different slots. The caller has already copied the amap pointer, and only splitref's
// slot offset is set here.
void amap_splitref(struct vm_aref* origref, struct vm_aref* splitref, vaddr_t offset) {
    struct vm_amap* amap = origref->ar_amap;
    KASSERT(splitref->ar_amap == origref->ar_amap);
    KASSERT((offset & PAGE_MASK) == 0);
    amap_lock(amap);
    KASSERT(amap->slot_count - origref->ar_pageoff - static_cast<int>(offset >> PAGE_SHIFT) > 0);
    // Counts are set up before ref_count rises, because a split adds a user of the amap but not of
    // any page. For ten slots with one reference, ref_count becomes 2 while the pages stay at 1,
    // so unmapping one part frees its anons.
    if (amap->page_refs == nullptr) amap_pp_establish(amap, origref->ar_pageoff);
    amap->ref_count++;
    splitref->ar_pageoff = origref->ar_pageoff + static_cast<int>(offset >> PAGE_SHIFT);
    amap_unlock(amap);
}

struct vm_anon* amap_lookup(struct vm_aref* aref, vaddr_t offset) {
    struct vm_amap* amap = aref->ar_amap;
    KASSERT(mutex_owned(amap->lock));
    const int slot = aref->ar_pageoff + static_cast<int>(offset >> PAGE_SHIFT);
    KASSERT(slot >= 0 && slot < amap->slot_count);
    // Null stands for an empty slot. No reference is taken, so the anon may be relied on only
    // while the lock is held.
    return amap->anons[slot];
}

void amap_lookups(struct vm_aref* aref, vaddr_t offset, struct vm_anon** anons, int npages) {
    struct vm_amap* amap = aref->ar_amap;
    KASSERT(mutex_owned(amap->lock));
    const int slot = aref->ar_pageoff + static_cast<int>(offset >> PAGE_SHIFT);
    KASSERT(slot >= 0 && npages >= 0 && slot + npages <= amap->slot_count);
    // A fault's window is a few slots, often one: copied in line, not by
    // the library's copy.
    for (int i = 0; i < npages; i++) anons[i] = amap->anons[slot + i];
}

void amap_add(struct vm_aref* aref, vaddr_t offset, struct vm_anon* anon, bool replace) {
    struct vm_amap* amap = aref->ar_amap;
    KASSERT(mutex_owned(amap->lock));
    KASSERT(anon->lock == amap->lock);
    const int slot = aref->ar_pageoff + static_cast<int>(offset >> PAGE_SHIFT);
    KASSERT(slot >= 0 && slot < amap->slot_count);
    // On a replacement the slot is already in the used list, and the old anon's reference is left
    // for the caller to drop.
    if (replace) {
        struct vm_anon* old = amap->anons[slot];
        KASSERT(old != nullptr);
        // Other spaces may still map the old page.
        if (old->page != nullptr && (amap->flags & AMAPF_SHARED) != 0)
            uvm_pmap_ops.page_protect(old->page, VM_PROT_NONE);
    } else {
        KASSERT(amap->anons[slot] == nullptr);
        amap->slot_backref[slot] = amap->used_count;
        amap->used_slots[amap->used_count++] = slot;
    }
    amap->anons[slot] = anon;
}

void amap_unadd(struct vm_aref* aref, vaddr_t offset) {
    struct vm_amap* amap = aref->ar_amap;
    KASSERT(mutex_owned(amap->lock));
    const int slot = aref->ar_pageoff + static_cast<int>(offset >> PAGE_SHIFT);
    KASSERT(slot >= 0 && slot < amap->slot_count);
    KASSERT(amap->anons[slot] != nullptr);
    amap->anons[slot] = nullptr;
    used_remove(amap, slot);
}

void amap_share_protect(struct vm_map_entry* entry, vm_prot_t prot) {
    struct vm_amap* amap = entry->aref.ar_amap;
    KASSERT(mutex_owned(amap->lock));
    const int slotoff = entry->aref.ar_pageoff;
    const int slots = static_cast<int>(entry_size(entry) >> PAGE_SHIFT);
    // Walks whichever is shorter, the entry's slots or the used list. Only the first walk can meet
    // null slots; anons without a resident page are passed over in both.
    if (slots < amap->used_count) {
        for (int lcv = slotoff; lcv < slotoff + slots; lcv++) {
            struct vm_anon* anon = amap->anons[lcv];
            if (anon != nullptr && anon->page != nullptr) uvm_pmap_ops.page_protect(anon->page, prot);
        }
        return;
    }
    for (int lcv = 0; lcv < amap->used_count; lcv++) {
        const int slot = amap->used_slots[lcv];
        if (slot < slotoff || slot >= slotoff + slots) continue;
        struct vm_anon* anon = amap->anons[slot];
        if (anon->page != nullptr) uvm_pmap_ops.page_protect(anon->page, prot);
    }
}

void amap_copy(struct vm_map* map, struct vm_map_entry* entry, int flags, vaddr_t startva, vaddr_t endva) {
    const int waitf = (flags & AMAP_COPY_NOWAIT) != 0 ? UMF_NOWAIT : 0;
    if (entry->aref.ar_amap == nullptr) {
        // A fault in a big entry gets an amap for its own chunk only.
        if ((flags & AMAP_COPY_NOCHUNK) == 0 && entry_size(entry) >= AMAP_LARGE * PAGE_SIZE) {
            const vsize_t chunksize = UVM_AMAP_CHUNK * PAGE_SIZE;
            // The range is widened to whole chunks: from 2.3 to 2.6 chunks it becomes 2 up to 3.
            // Rounding up near the top of the address space can wrap to 0, which the comparison
            // before the second clip catches.
            startva = startva / chunksize * chunksize;
            endva = (endva + chunksize - 1) / chunksize * chunksize;
            clip_start_inside(map, entry, startva);
            if (endva >= startva) clip_end_inside(map, entry, endva);
        }
        if ((flags & AMAP_COPY_NOMERGE) == 0 && uvm_mapent_trymerge(map, entry, UVM_MERGE_COPYING) != 0) return;
        entry->aref.ar_pageoff = 0;
        entry->aref.ar_amap = amap_alloc(entry_size(entry), 0, waitf);
        // On failure the flag stays set and no error is returned, so the caller learns the outcome
        // from VMET_NEEDSCOPY.
        if (entry->aref.ar_amap != nullptr) entry->etype &= ~VMET_NEEDSCOPY;
        return;
    }

    struct vm_amap* srcamap = entry->aref.ar_amap;
    if (srcamap->ref_count == 1) {
        entry->etype &= ~VMET_NEEDSCOPY;
        return;
    }
    const int slots = static_cast<int>(entry_size(entry) >> PAGE_SHIFT);
    // Allocated before the lock is taken, because it may sleep; the source's count is therefore
    // looked at again below.
    struct vm_amap* amap = amap_alloc1(slots, 0, waitf);
    if (amap == nullptr) return;

    amap_lock(srcamap);
    if (srcamap->ref_count == 1) {
        // The other references went while we allocated.
        entry->etype &= ~VMET_NEEDSCOPY;
        amap_unlock(srcamap);
        // amap_free insists on a count of 0; this copy has no lock and is on no list, so it can go
        // directly.
        amap->ref_count = 0;
        amap_free(amap);
        return;
    }
    const int srcslot = entry->aref.ar_pageoff;
    KASSERT(srcslot + slots <= srcamap->slot_count);
    for (int lcv = 0; lcv < slots; lcv++) {
        struct vm_anon* anon = srcamap->anons[srcslot + lcv];
        amap->anons[lcv] = anon;
        if (anon == nullptr) continue;
        KASSERT(anon->lock == srcamap->lock);
        // The copy takes its reference before amap_pp_adjref runs on the source: a source slot
        // whose count falls to 0 gives up its own reference there, and the anon has to live on in
        // the copy.
        anon->refs++;
        amap->slot_backref[lcv] = amap->used_count;
        amap->used_slots[amap->used_count++] = lcv;
    }

    srcamap->ref_count--;
    KASSERT(srcamap->ref_count > 0);
    if (srcamap->ref_count == 1) srcamap->flags &= ~AMAPF_SHARED;
    struct vm_anon* tofree = nullptr;
    if (pp_in_use(srcamap)) amap_pp_adjref(srcamap, srcslot, slots, -1, &tofree);

    // Shared anons keep one lock.
    if (amap->used_count != 0) {
        // The extra hold is taken before uvm_anon_freelst releases the source's lock, and keeps
        // the mutex until both amaps have dropped it. A copy without anons shares nothing and gets
        // a lock of its own.
        amap->lock = srcamap->lock;
        mutex_obj_hold(amap->lock);
    }
    uvm_anon_freelst(srcamap, tofree);
    if (amap->lock == nullptr) amap->lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    list_add(amap);
    entry->aref.ar_pageoff = 0;
    entry->aref.ar_amap = amap;
    entry->etype &= ~VMET_NEEDSCOPY;
}

// mtsleep (PNORELOCK) lets go the amap's lock; the analysis cannot see it.
void amap_cow_now(struct vm_map* map, struct vm_map_entry* entry) NO_THREAD_SAFETY_ANALYSIS {
    // Gives the entry its own page for anons that are still shared, so a later write has nothing
    // to copy. Sleeping loses the lock, after which the slots may have changed; starting over is
    // cheap, as anons already replaced have one reference.
    struct vm_amap* amap = entry->aref.ar_amap;
    KASSERT(amap != nullptr);
restart:
    amap_lock(amap);
    for (int lcv = 0; lcv < amap->used_count; lcv++) {
        const int slot = amap->used_slots[lcv];
        struct vm_anon* anon = amap->anons[slot];
        KASSERT(anon->lock == amap->lock);
        if (anon->refs == 1) continue;  // already private
        struct vm_page* pg = anon->page;
        // Without swap every anon is resident.
        KASSERT(pg != nullptr);
        if (pg->loan_count != 0) continue;  // mapped read-only everywhere anyway
        if ((pg->flags & PG_BUSY) != 0) {
            pg->flags |= PG_WANTED;
            (void)mtsleep(pg, PNORELOCK, "cownow", 0, amap->lock);
            goto restart;
        }
        struct vm_anon* nanon = uvm_analloc();
        struct vm_page* npg = nullptr;
        if (nanon != nullptr) {
            nanon->lock = amap->lock;
            npg = uvm_pagealloc(nullptr, 0, nanon, 0);
        }
        if (npg == nullptr) {
            if (nanon != nullptr) {
                // uvm_wait sleeps, so the unused anon is given back and the lock released first;
                // the restart then allocates both again.
                nanon->refs--;
                nanon->lock = nullptr;
                uvm_anon_free(nanon);
            }
            amap_unlock(amap);
            uvm_wait("cownowpage");
            goto restart;
        }
        uvm_pagecopy(pg, npg);
        KASSERT(anon->refs > 1);
        // Other holders remain, so this cannot reach 0. The slot stays in the used list and only
        // its anon changes.
        anon->refs--;
        amap->anons[slot] = nanon;
        npg->flags &= ~(PG_BUSY | PG_FAKE);
        mutex_enter(&uvm_pageqlock);
        uvm_pageactivate(npg);
        mutex_exit(&uvm_pageqlock);
    }
    amap_unlock(amap);
}

int amap_extend(struct vm_map_entry* entry, vsize_t addsize, int flags) {
    struct vm_amap* amap = entry->aref.ar_amap;
    const bool fwd = (flags & AMAP_EXTEND_FORWARDS) != 0;
    const int kmflags = (flags & AMAP_EXTEND_NOWAIT) != 0 ? KM_NONBLOCK : KM_SLEEPOK;
    // Three ways are tried, from cheap to dear: slots already inside the amap, the padding up to
    // slot_capacity, and new arrays. Growing forwards adds slots after the entry; growing
    // backwards adds them before it and so changes ar_pageoff.
    int slotoff = entry->aref.ar_pageoff;
    const int slotmapped = static_cast<int>(entry_size(entry) >> PAGE_SHIFT);
    const int slotadd = static_cast<int>(addsize >> PAGE_SHIFT);
    struct vm_anon* tofree = nullptr;

    amap_lock(amap);
    KASSERT(amap->ref_count == 1);
    // Anons left outside the entry (a part unmapped while per-page counts
    // were off) would reappear in the grown mapping: refuse.
    if (anons_outside(amap, slotoff, slotmapped)) {
        amap_unlock(amap);
        return ENOMEM;
    }
    const bool pp = pp_in_use(amap);

    // Room inside the current extent.
    if (fwd && slotoff + slotmapped + slotadd <= amap->slot_count) {
        // Slots next to the entry have count 0, left by a part that was unmapped, and now get 1.
        // Nothing is queued while counts rise, so the next call serves to release the lock.
        if (pp) amap_pp_adjref(amap, slotoff + slotmapped, slotadd, 1, &tofree);
        uvm_anon_freelst(amap, tofree);
        return 0;
    }
    if (!fwd && slotoff >= slotadd) {
        slotoff -= slotadd;
        entry->aref.ar_pageoff = slotoff;
        if (pp) amap_pp_adjref(amap, slotoff, slotadd, 1, &tofree);
        uvm_anon_freelst(amap, tofree);
        return 0;
    }

    // Slots before the entry are not kept when it grows backwards, hence no slotoff in that sum.
    const int slotneed = fwd ? slotoff + slotmapped + slotadd : slotmapped + slotadd;
    // Room in the padding.
    if (slotneed <= amap->slot_capacity) {
        if (fwd) {
            const int oldcount = amap->slot_count;
            if (pp) {
                // The entry may stop short of the old end. With 4 slots mapped from 0, 6 in the
                // amap and 5 to add, slots 4 and 5 rise to 1 and slots 6 to 8 are written as a new
                // run.
                if (slotoff + slotmapped < oldcount)
                    amap_pp_adjref(amap, slotoff + slotmapped, oldcount - (slotoff + slotmapped), 1, &tofree);
                pp_setreflen(amap->page_refs, oldcount, 1, slotneed - oldcount);
            }
            amap->slot_count = slotneed;
            uvm_anon_freelst(amap, tofree);
            return 0;
        }
        // Backwards: the entry's slots move up to end at the capacity.
        const int s = amap->slot_capacity - slotmapped;
        // For capacity 16, six mapped slots from 1 and four to add, s is 10: slots 1 to 6 move to
        // 10 to 15 and the new ones are 6 to 9. The counts are cut at both ends first, so that the
        // moved piece consists of whole runs.
        if (pp) {
            pp_split(amap, slotoff);
            if (slotoff + slotmapped < amap->slot_count) pp_split(amap, slotoff + slotmapped);
            memmove(amap->page_refs + s, amap->page_refs + slotoff, slotmapped * sizeof(int));
        }
        memmove(amap->anons + s, amap->anons + slotoff, slotmapped * sizeof(struct vm_anon*));
        memmove(amap->slot_backref + s, amap->slot_backref + slotoff, slotmapped * sizeof(int));
        // The check for anons outside the entry makes this right for the whole list: every used
        // slot moves by the same distance. The back references keep their values, as the order of
        // the list is unchanged.
        for (int i = 0; i < amap->used_count; i++) amap->used_slots[i] += s - slotoff;
        memset(amap->anons, 0, s * sizeof(struct vm_anon*));
        if (pp) {
            pp_setreflen(amap->page_refs, 0, 0, s - slotadd);
            pp_setreflen(amap->page_refs, s - slotadd, 1, slotadd);
        }
        amap->slot_count = amap->slot_capacity;
        entry->aref.ar_pageoff = s - slotadd;
        amap_unlock(amap);
        return 0;
    }

    // New arrays.
    amap_unlock(amap);
    if (slotneed >= AMAP_LARGE) return E2BIG;
    const int slotalloc = static_cast<int>(kmem_roundup_size(slotneed * sizeof(int)) / sizeof(int));
    // Failing to get this one is no error: the counts are optional and are switched off below.
    int* newppref = pp ? static_cast<int*>(kmem_alloc(slotalloc * sizeof(int), kmflags)) : nullptr;
    int* newsl = static_cast<int*>(kmem_alloc(slotalloc * sizeof(int), kmflags));
    int* newbck = static_cast<int*>(kmem_alloc(slotalloc * sizeof(int), kmflags));
    struct vm_anon** newover =
        static_cast<struct vm_anon**>(kmem_alloc(slotalloc * sizeof(struct vm_anon*), kmflags));
    if (newsl == nullptr || newbck == nullptr || newover == nullptr) {
        if (newppref != nullptr) kmem_free(newppref, slotalloc * sizeof(int));
        if (newsl != nullptr) kmem_free(newsl, slotalloc * sizeof(int));
        if (newbck != nullptr) kmem_free(newbck, slotalloc * sizeof(int));
        if (newover != nullptr) kmem_free(newover, slotalloc * sizeof(struct vm_anon*));
        return ENOMEM;
    }

    amap_lock(amap);
    KASSERT(amap->ref_count == 1);
    int* const oldppref = pp ? amap->page_refs : nullptr;
    int* const oldsl = amap->used_slots;
    int* const oldbck = amap->slot_backref;
    struct vm_anon** const oldover = amap->anons;
    const int oldcapacity = amap->slot_capacity;
    const int oldcount = amap->slot_count;
    if (fwd) {
        memcpy(newover, oldover, oldcount * sizeof(struct vm_anon*));
        memset(newover + oldcount, 0, (slotalloc - oldcount) * sizeof(struct vm_anon*));
        memcpy(newsl, oldsl, amap->used_count * sizeof(int));
        memcpy(newbck, oldbck, oldcount * sizeof(int));
        amap->anons = newover;
        amap->used_slots = newsl;
        amap->slot_backref = newbck;
        if (newppref != nullptr) {
            memcpy(newppref, oldppref, oldcount * sizeof(int));
            amap->page_refs = newppref;
            if (slotoff + slotmapped < oldcount)
                amap_pp_adjref(amap, slotoff + slotmapped, oldcount - (slotoff + slotmapped), 1, &tofree);
            pp_setreflen(newppref, oldcount, 1, slotneed - oldcount);
        }
        amap->slot_count = slotneed;
    } else {
        // The entry goes to the end of the arrays, leaving the spare slots in front for further
        // backward growth. With 32 slots, 20 mapped and 5 to add, top is 12, the new slots are 7
        // to 11 and ar_pageoff is 7.
        const int top = slotalloc - slotmapped;
        memcpy(newover + top, oldover + slotoff, slotmapped * sizeof(struct vm_anon*));
        memset(newover, 0, top * sizeof(struct vm_anon*));
        memcpy(newbck + top, oldbck + slotoff, slotmapped * sizeof(int));
        for (int i = 0; i < amap->used_count; i++) newsl[i] = oldsl[i] + (top - slotoff);
        if (newppref != nullptr) {
            // This still cuts the old array, which the amap uses until page_refs is changed below.
            pp_split(amap, slotoff);
            if (slotoff + slotmapped < oldcount) pp_split(amap, slotoff + slotmapped);
            memcpy(newppref + top, oldppref + slotoff, slotmapped * sizeof(int));
            pp_setreflen(newppref, 0, 0, top - slotadd);
            pp_setreflen(newppref, top - slotadd, 1, slotadd);
            amap->page_refs = newppref;
        }
        amap->anons = newover;
        amap->used_slots = newsl;
        amap->slot_backref = newbck;
        amap->slot_count = slotalloc;
        entry->aref.ar_pageoff = top - slotadd;
    }
    // The old counts are freed below, so the amap must not keep pointing to them.
    if (pp && newppref == nullptr) amap->page_refs = PAGE_REFS_OFF;
    amap->slot_capacity = slotalloc;
    uvm_anon_freelst(amap, tofree);

    // Freed after the lock is released and with the old capacity, as slot_capacity already has the
    // new one.
    kmem_free(oldsl, oldcapacity * sizeof(int));
    kmem_free(oldbck, oldcapacity * sizeof(int));
    kmem_free(oldover, oldcapacity * sizeof(struct vm_anon*));
    if (oldppref != nullptr) kmem_free(oldppref, oldcapacity * sizeof(int));
    return 0;
}

// Whether the amap's lock is still held after a page-in (amap_wipeout lets
// it go) is a run-time fact.
bool amap_swap_off(int startslot, int endslot) NO_THREAD_SAFETY_ANALYSIS {
    struct vm_amap marker_prev, marker_next;
    memset(&marker_prev, 0, sizeof marker_prev);
    memset(&marker_next, 0, sizeof marker_next);
    marker_prev.flags = marker_next.flags = AMAPF_MARKER;
    bool rv = false;

    mutex_enter(&amap_list_lock);
    struct vm_amap* am_next;
    for (struct vm_amap* am = amap_list; am != nullptr && !rv; am = am_next) {
        if ((am->flags & AMAPF_MARKER) != 0) {
            am_next = am->all_link.next;  // another walker's
            continue;
        }
        // The markers hold the place while the list lock is released: am can be freed meanwhile,
        // and the walk goes on from marker_next without looking at am again.
        list_insert_before(am, &marker_prev);
        list_insert_after(am, &marker_next);
        if (!mutex_tryenter(am->lock)) {
            mutex_exit(&amap_list_lock);
            yield();
            mutex_enter(&amap_list_lock);
            am_next = marker_next.all_link.next;
            list_remove(&marker_prev);
            list_remove(&marker_next);
            continue;
        }
        mutex_exit(&amap_list_lock);

        for (int i = 0; i < am->used_count; i++) {
            struct vm_anon* anon = am->anons[am->used_slots[i]];
            // The range includes startslot and excludes endslot. Once paged in, an anon's swap
            // slot must be outside it, or the restart below would find the same anon again.
            if (anon->swap_slot < startslot || anon->swap_slot >= endslot) continue;
            // The page-in gives up the amap's lock, and the last user may go meanwhile. The flag
            // makes amap_wipeout leave the amap alone then, so am stays valid; it is cleared
            // before the wipe-out below, which would otherwise return without freeing anything.
            am->flags |= AMAPF_SWAPOFF;
            rv = uvm_anon_pagein(am, anon);
            amap_lock(am);
            am->flags &= ~AMAPF_SWAPOFF;
            if (am->ref_count == 0) {
                // Unmapped while the page came in.
                amap_wipeout(am);
                am = nullptr;
                break;
            }
            if (rv) break;
            i = -1;  // the used list may have changed: from the start
        }
        if (am != nullptr) amap_unlock(am);

        mutex_enter(&amap_list_lock);
        am_next = marker_next.all_link.next;
        list_remove(&marker_prev);
        list_remove(&marker_next);
    }
    mutex_exit(&amap_list_lock);
    return rv;
}

void amap_lock(struct vm_amap* amap) { mutex_enter(amap->lock); }
bool amap_lock_try(struct vm_amap* amap) { return mutex_tryenter(amap->lock); }
void amap_unlock(struct vm_amap* amap) { mutex_exit(amap->lock); }
// The lock is not required here, and without it the answer may be out of date at once.
int amap_refs(const struct vm_amap* amap) { return amap->ref_count; }
bool amap_shared_p(const struct vm_amap* amap) { return (amap->flags & AMAPF_SHARED) != 0; }

}  // extern "C"
