// Entering mappings (with merging into compatible neighbours), clipping,
// reserving and replacing placeholders, and removal into dead-entry lists
// that are released once the map lock is dropped.

#include <machine/param.h>
#include <machine/pmap.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "uvm/uvm_amap.h"
#include "uvm/uvm_fault.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_map_internal.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"  // uvm_maxkaddr

using namespace uvm_map_detail;

namespace {

// The attributes a merge compares, from the mapping word.
struct attrs {
    int etype;
    vm_prot_t prot, maxprot;
    vm_inherit_t inh;
    int advice;
};

// Tells whether a new mapping could be absorbed by e. The etype comparison is exact, so an entry
// whose VMET_NEEDSCOPY is already cleared does not match a mapping that still has it set. The new
// range starts unwired, so a wired neighbour is refused: its single wired_count would otherwise
// cover pages nobody wired.
bool same_attrs(const struct vm_map_entry* e, const attrs& a, struct uvm_object* uobj) {
    return e->etype == a.etype && (e->flags & VMEF_NOMERGE) == 0 && e->object.uvm_obj == uobj &&
           e->protection == a.prot && e->max_protection == a.maxprot && e->inheritance == a.inh &&
           e->advice == a.advice && e->wired_count == 0;
}

// Drops one reference on uobj when a merge leaves two references where one entry remains.
// Anonymous memory has no object, hence the null test.
void drop_object_ref(struct uvm_object* uobj) {
    if (uobj != nullptr) uobj->pgops->pgo_detach(uobj);
}

}  // namespace

extern "C" {

// Maps size bytes in two steps: uvm_map_prepare finds the room and returns with the map
// write-locked, then uvm_map_enter fills it and unlocks. On success the caller's reference on uobj
// is consumed, either kept by a new entry or dropped by a merge; on an error it is still the
// caller's.
int uvm_map(struct vm_map* map, vaddr_t* startp, vsize_t size, struct uvm_object* uobj, voff_t uoffset,
            vsize_t align, uint32_t flags) {
    if ((flags & UMF_FIXED) != 0 && *startp == 0 && map->pmap != pmap_kernel() && user_va0_disable != 0)
        return EACCES;
    struct vm_map_entry* new_entry = nullptr;
    // For pager_map the entry is allocated before the map lock is taken. UMF_NOMERGE then sends
    // uvm_map_enter straight to the path that uses this entry.
    if (map == pager_map && pager_map != nullptr) {
        new_entry = uvm_mapent_alloc(map, flags & UMF_NOWAIT);
        if (new_entry == nullptr) return ENOMEM;
        flags |= UMF_NOMERGE;
    }
    struct map_prepared args;
    int error = uvm_map_prepare(map, *startp, size, uobj, uoffset, align, flags, &args);
    if (error != 0) {
        // A failed prepare leaves the map unlocked, so only the preallocated entry has to be given
        // back.
        if (new_entry != nullptr) uvm_mapent_free(new_entry);
        return error;
    }
    // From here uvm_map_enter owns both the lock and new_entry: on each path it unlocks, and it
    // links or frees the entry.
    error = uvm_map_enter(map, &args, new_entry);
    *startp = args.start;
    return error;
}

// Returns 0 with the map write-locked and args filled in, or an error with the map unlocked. The
// address in args stays valid only while that lock is held, so uvm_map_enter must follow without
// an unlock between.
int uvm_map_prepare(struct vm_map* map, vaddr_t start, vsize_t size, struct uvm_object* uobj, voff_t uoffset,
                    vsize_t align, uint32_t flags, struct map_prepared* args) {
    const vm_prot_t prot = UVM_PROTECTION(flags);
    const vm_prot_t maxprot = UVM_MAXPROTECTION(flags);
    // The initial protection must be a subset of the maximum: prot 3 with maxprot 1 gives 3 & 1 =
    // 1, which is not 3, so EACCES.
    if ((prot & maxprot) != prot) return EACCES;
    // An empty entry would break the map's ordering; nothing maps nothing.
    if (size == 0) return EINVAL;

    struct vm_map_entry* prev;
    for (;;) {
        if (!vm_map_lock_try(map)) {
            if ((flags & UMF_TRYLOCK) != 0) return EAGAIN;
            vm_map_lock(map);
        }
        prev = uvm_map_findspace(map, start, size, &start, uobj, uoffset, align, flags);
        if (prev != nullptr) break;
        // The timestamp is read while the lock is still held, so a later change to the map shows
        // up as a different value in the wait below.
        const unsigned timestamp = map->timestamp;
        map->flags |= VMMF_WANTVA;
        vm_map_unlock(map);
        mutex_enter(&map->misc_lock);
        // Loops back to search again once uvm_unmap_remove has cleared VMMF_WANTVA or the
        // timestamp has moved. If either happened before misc_lock was taken, even a caller
        // without UMF_WAITVA gets another try instead of ENOMEM. The wait is limited to hz ticks
        // because a timestamp change alone need not signal cv.
        while ((map->flags & VMMF_WANTVA) != 0 && map->timestamp == timestamp) {
            if ((flags & UMF_WAITVA) == 0) {
                mutex_exit(&map->misc_lock);
                return ENOMEM;
            }
            (void)cv_timedwait(&map->cv, &map->misc_lock, hz);
        }
        mutex_exit(&map->misc_lock);
    }

    // The kernel's page tables must reach the end of the range before anything is mapped there;
    // uvm_maxkaddr records how far they already go.
    if (map == kernel_map && kernel_map != nullptr && start + size > uvm_maxkaddr)
        uvm_maxkaddr = pmap_growkernel(start + size);

    // Anonymous mappings carry offset 0. An unknown offset is derived from the address: a start
    // 0x5000 above the bottom of kernel_map yields offset 0x5000, so each kernel address has its
    // own place in the object.
    if (uobj == nullptr)
        uoffset = 0;
    else if (uoffset == UVM_UNKNOWN_OFFSET)
        uoffset = start - vm_map_min(kernel_map);

    args->prev_entry = prev;
    args->start = start;
    args->size = size;
    args->uobj = uobj;
    args->uoffset = uoffset;
    args->flags = flags;
    return 0;
}

// Enters the prepared range by growing prev, growing next, joining all three, or linking a new
// entry. It is called with the map write-locked and unlocks it before returning, also on ENOMEM.
int uvm_map_enter(struct vm_map* map, const struct map_prepared* args, struct vm_map_entry* new_entry) {
    struct vm_map_entry* const header = &map->header;
    struct vm_map_entry* prev = args->prev_entry;
    const vaddr_t start = args->start;
    const vsize_t size = args->size;
    struct uvm_object* const uobj = args->uobj;
    const voff_t uoffset = args->uoffset;
    const uint32_t flags = args->flags;
    const bool nowait = (flags & UMF_NOWAIT) != 0;

    attrs a;
    a.prot = UVM_PROTECTION(flags);
    a.maxprot = UVM_MAXPROTECTION(flags);
    a.inh = UVM_INHERIT(flags);
    a.advice = UVM_ADVICE(flags);
    a.etype = 0;
    if (uobj != nullptr) a.etype |= VMET_OBJ;
    // With UMF_OVERLAY the amap is allocated below, so there is nothing left to copy later;
    // without it VMET_NEEDSCOPY defers that work.
    if ((flags & UMF_COPYONW) != 0) {
        a.etype |= VMET_COPYONWRITE;
        if ((flags & UMF_OVERLAY) == 0) a.etype |= VMET_NEEDSCOPY;
    }

    struct vm_map_entry* dead = nullptr;
    const int ext_nowait = nowait ? AMAP_EXTEND_NOWAIT : 0;
    bool back = false;
    bool fwd = false;
    if ((flags & UMF_NOMERGE) != 0) goto new_entry_path;

    // Backward: prev grows over the new range.
    if (prev != header && prev->end == start && same_attrs(prev, a, uobj) &&
        (uobj == nullptr || prev->offset + entry_size(prev) == uoffset) &&
        (prev->aref.ar_amap == nullptr || amap_refs(prev->aref.ar_amap) == 1)) {
        // The amap is extended before prev is touched, so a failure can still fall through to a
        // separate entry. The amap must have a single reference, since its slots are about to
        // serve a larger range.
        if (prev->aref.ar_amap != nullptr && amap_extend(prev, size, AMAP_EXTEND_FORWARDS | ext_nowait) != 0)
            goto new_entry_path;
        drop_object_ref(uobj);  // prev holds one already
        prev->end += size;
        // For example, prev 0x1000-0x3000 with its successor at 0x6000 has a gap of 0x3000; adding
        // 0x1000 bytes leaves 0x2000, and the maxgap values above it must follow.
        gap_changed(map, prev);
        back = true;
    }

    // Forward: the next entry begins where the new range ends.
    {
        struct vm_map_entry* next = prev->next;
        if (next != header && next->start == start + size && same_attrs(next, a, uobj) &&
            (uobj == nullptr || next->offset == uoffset + size) &&
            (next->aref.ar_amap == nullptr || amap_refs(next->aref.ar_amap) == 1)) {
            fwd = true;
            if (next->aref.ar_amap != nullptr) {
                // The new range already belongs to prev, so a failure here only cancels the
                // forward merge; taking the new entry path would map the range twice. Two amaps
                // are not joined. If only next has one, it is extended down over all of prev: with
                // prev at 2 pages, the new range at 1 and next at 4, it grows by 3 pages.
                if (back) {
                    if (prev->aref.ar_amap != nullptr ||
                        amap_extend(next, entry_size(prev), AMAP_EXTEND_BACKWARDS | ext_nowait) != 0)
                        fwd = false;
                } else if (amap_extend(next, size, AMAP_EXTEND_BACKWARDS | ext_nowait) != 0) {
                    // Nothing has been changed yet in this case, so a separate entry is still
                    // possible.
                    goto new_entry_path;
                }
            } else if (back && prev->aref.ar_amap != nullptr) {
                // Only prev has an amap, already covering the new range, so it is extended over
                // next's pages as well.
                if (amap_extend(prev, entry_size(next), AMAP_EXTEND_FORWARDS | ext_nowait) != 0) fwd = false;
            }
        }
        if (fwd) {
            // After a backward merge this is next's reference; otherwise
            // the caller's (next holds one already).
            drop_object_ref(uobj);
            if (back) {
                // The amap reference moves to prev along with next's slot offset, which the
                // backward extension has set for the larger range.
                if (next->aref.ar_amap != nullptr) {
                    prev->aref = next->aref;
                    next->aref.ar_amap = nullptr;
                }
                hint_off(map, next);
                prev->end = next->end;
                entry_unlink(map, next);
                gap_changed(map, prev);
                dead = next;
            } else {
                // Lowering the start keeps the tree ordered, because the range was free and still
                // lies above prev. The gap that shrinks is stored in prev, so prev is the entry to
                // refresh.
                next->start -= size;
                if (uobj != nullptr) next->offset = uoffset;
                gap_changed(map, prev);
            }
        }
    }

    // Only the new bytes are added, even when three ranges became one, since next's bytes were
    // already counted. Both spare entries are freed after the unlock.
    if (back || fwd) {
        map->size += size;
        vm_map_unlock(map);
        if (new_entry != nullptr) uvm_mapent_free(new_entry);
        if (dead != nullptr) uvm_mapent_free(dead);
        return 0;
    }

new_entry_path:
    // Reached with the map locked and neither neighbour changed, so both failure exits below need
    // only unlock and free.
    if (new_entry == nullptr) {
        new_entry = uvm_mapent_alloc(map, nowait ? UMF_NOWAIT : 0);
        if (new_entry == nullptr) {
            vm_map_unlock(map);
            return ENOMEM;
        }
    }
    new_entry->start = start;
    new_entry->end = start + size;
    new_entry->object.uvm_obj = uobj;
    new_entry->offset = uoffset;
    new_entry->etype = a.etype;
    new_entry->protection = a.prot;
    new_entry->max_protection = a.maxprot;
    new_entry->inheritance = a.inh;
    new_entry->advice = a.advice;
    new_entry->wired_count = 0;
    new_entry->map_attrib = 0;
    new_entry->flags = (flags & UMF_NOMERGE) != 0 ? VMEF_NOMERGE : 0;
    new_entry->aref.ar_pageoff = 0;
    new_entry->aref.ar_amap = nullptr;
    // UMF_AMAPPAD asks for 16 spare pages of amap, 64 KiB with 4 KiB pages, as room for later
    // growth of the mapping.
    if ((flags & UMF_OVERLAY) != 0) {
        const vsize_t pad = (flags & UMF_AMAPPAD) != 0 ? 16 * PAGE_SIZE : 0;
        struct vm_amap* amap = amap_alloc(size, pad, nowait ? UMF_NOWAIT : 0);
        if (amap == nullptr) {
            vm_map_unlock(map);
            uvm_mapent_free(new_entry);
            return ENOMEM;
        }
        new_entry->aref.ar_amap = amap;
    }
    entry_link(map, prev, new_entry);
    // first_free moves on only if the new entry touches it. With first_free ending at 0x3000, a
    // mapping at 0x3000 becomes first_free, while one at 0x5000 leaves the hole and first_free
    // alone. The test also works when prev is the header, whose end is the map's lower bound.
    if (map->first_free == prev && prev->end >= start) map->first_free = new_entry;
    map->size += size;
    vm_map_unlock(map);
    return 0;
}

// Enters a placeholder with no access, object or amap, for uvm_map_replace to fill later.
// UMF_NOMERGE keeps its boundaries from dissolving into a neighbour. Returns false on any uvm_map
// error, including a size of 0.
bool uvm_map_reserve(struct vm_map* map, vsize_t size, vaddr_t offset, vsize_t align, vaddr_t* raddr,
                     uint32_t flags) {
    // Rounds up to whole pages: with 4 KiB pages 0x1234 becomes 0x2000.
    size = (size + PAGE_MASK) & ~static_cast<vsize_t>(PAGE_MASK);
    return uvm_map(map, raddr, size, nullptr, offset, align,
                   UVM_MAPFLAG(VM_PROT_NONE, VM_PROT_NONE, UVM_INH_NONE, UVM_ADV_RANDOM, UMF_NOMERGE | flags)) ==
           0;
}

// Swaps the placeholder at start for a chain of nnewents entries, or for nothing if newents is
// null. The chain must be in address order with newents->prev pointing at its last entry. On
// success the placeholder goes back to the caller through oldentryp; after a chain swap its own
// prev and next are still set, so it is one entry and not a list for uvm_unmap_detach.
bool uvm_map_replace(struct vm_map* map, vaddr_t start, vaddr_t end, struct vm_map_entry* newents, int nnewents,
                     vsize_t nsize, struct vm_map_entry** oldentryp) {
    struct vm_map_entry* old;
    if (!uvm_map_lookup_entry(map, start, &old)) return false;
    // A placeholder longer than needed loses its tail, which stays in the map as a separate entry.
    // There is no such trimming at the front: start must match exactly.
    if (end > old->start && end < old->end) uvm_map_clip_end(map, old, end);
    if (old->start != start || old->end != end || old->object.uvm_obj != nullptr || old->aref.ar_amap != nullptr)
        return false;

    if (newents != nullptr) {
        struct vm_map_entry* last = newents->prev;
        map->hint = newents;
        // Noted before the relinking, because first_free must not keep pointing at an entry that
        // leaves the map.
        const bool was_first_free = map->first_free == old;
        // Out of the tree while still in the list (the gap upkeep reads
        // its neighbours), then the chain in its place, indexed in order.
        struct vm_map_entry* before = old->prev;
        struct vm_map_entry* after = old->next;
        uvm_rb_remove(map, old);
        before->next = newents;
        newents->prev = before;
        last->next = after;
        after->prev = last;
        map->nentries += nnewents - 1;
        struct vm_map_entry* e = newents;
        for (int i = 0; i < nnewents; i++, e = e->next) uvm_rb_insert(map, e);
        // The chain may leave holes of its own (an extraction over holes):
        // the lowest free space then begins inside it, not after it.
        if (was_first_free) {
            map->first_free = last;
            for (e = newents; e != last; e = e->next) {
                if (e->end < e->next->start) {
                    map->first_free = e;
                    break;
                }
            }
        }
    } else {
        hint_off(map, old);
        entry_unlink(map, old);
    }
    // nsize is what the chain really maps, which may be less than the placeholder: 0x6000 bytes
    // replacing 0x8000 shrink the size by 0x2000.
    map->size += nsize;
    map->size -= end - start;
    *oldentryp = old;
    return true;
}

// Merges entry with its next and then its previous neighbour, returning how many were absorbed, 0
// to 2. The neighbours are freed and entry survives, so the caller's pointer stays valid but
// pointers to neighbours may not. Entry must have no amap; with UVM_MERGE_COPYING it takes over a
// neighbour's singly referenced amap, extended to cover it.
int uvm_mapent_trymerge(struct vm_map* map, struct vm_map_entry* entry, int flags) {
    if (entry->aref.ar_amap != nullptr || (entry->flags & VMEF_NOMERGE) != 0) return 0;
    const bool copying = (flags & UVM_MERGE_COPYING) != 0;
    // A neighbour that already has its amap no longer carries VMET_NEEDSCOPY, so that bit is
    // masked for the comparison: an entry of type 0x0d matches a neighbour of type 0x05.
    const int type = copying ? (entry->etype & ~VMET_NEEDSCOPY) : entry->etype;
    struct vm_map_entry* const header = &map->header;
    struct uvm_object* uobj = (entry->etype & VMET_OBJ) != 0 ? entry->object.uvm_obj : nullptr;
    auto fits = [&](const struct vm_map_entry* o) {
        return o->etype == type && (o->flags & VMEF_NOMERGE) == (entry->flags & VMEF_NOMERGE) &&
               o->object.uvm_obj == entry->object.uvm_obj && o->protection == entry->protection &&
               o->max_protection == entry->max_protection && o->inheritance == entry->inheritance &&
               o->advice == entry->advice && o->wired_count == entry->wired_count;
    };
    int merged = 0;

    struct vm_map_entry* next = entry->next;
    // amap_extend stands last because it alone changes something; it must run only when every
    // other condition holds.
    if (next != header && next->start == entry->end && fits(next) &&
        (copying ? next->aref.ar_amap != nullptr && amap_refs(next->aref.ar_amap) == 1
                 : next->aref.ar_amap == nullptr) &&
        (uobj == nullptr || entry->offset + entry_size(entry) == next->offset) &&
        (!copying || amap_extend(next, entry_size(entry), AMAP_EXTEND_BACKWARDS | AMAP_EXTEND_NOWAIT) == 0)) {
        drop_object_ref(uobj);
        hint_off(map, next);
        entry->end = next->end;
        entry_unlink(map, next);
        gap_changed(map, entry);
        // entry takes over the amap reference before next is freed, and with a private amap in
        // place it no longer needs a copy.
        if (copying) {
            entry->aref = next->aref;
            entry->etype &= ~VMET_NEEDSCOPY;
        }
        uvm_mapent_free(next);
        merged++;
    }

    struct vm_map_entry* prev = entry->prev;
    // When copying, a merge with next has already given entry an amap, and a second one from prev
    // could not be joined to it, hence merged == 0.
    if (prev != header && prev->end == entry->start && fits(prev) &&
        (copying ? merged == 0 && prev->aref.ar_amap != nullptr && amap_refs(prev->aref.ar_amap) == 1
                 : prev->aref.ar_amap == nullptr) &&
        (uobj == nullptr || prev->offset + entry_size(prev) == entry->offset) &&
        (!copying || amap_extend(prev, entry_size(entry), AMAP_EXTEND_FORWARDS | AMAP_EXTEND_NOWAIT) == 0)) {
        drop_object_ref(uobj);
        hint_off(map, prev);
        // entry takes prev's offset along with its start: prev 0x1000-0x3000 at offset 0 and entry
        // 0x3000-0x4000 at offset 0x2000 become 0x1000-0x4000 at offset 0. The end does not move,
        // so the gap after entry is unchanged.
        entry->offset = prev->offset;
        entry->start = prev->start;
        entry_unlink(map, prev);
        if (copying) {
            entry->aref = prev->aref;
            entry->etype &= ~VMET_NEEDSCOPY;
        }
        uvm_mapent_free(prev);
        merged++;
    }
    return merged;
}

// Divides one range between e1 (below address) and e2 (from address on). Both must hold the same
// field values on entry, with e1 still at the old start, because adj is measured from it.
void uvm_mapent_splitadj(struct vm_map_entry* e1, struct vm_map_entry* e2, vaddr_t address) {
    const vaddr_t adj = address - e1->start;
    e2->start = address;
    e1->end = address;
    if (e1->aref.ar_amap != nullptr) amap_splitref(&e1->aref, &e2->aref, adj);
    if ((e1->etype & VMET_SUBMAP) != 0) {
        uvm_map_reference(e1->object.sub_map);
    } else if ((e1->etype & VMET_OBJ) != 0 && e1->object.uvm_obj != nullptr) {
        // The upper half begins further into the object: splitting 0x1000-0x5000 at offset 0x8000
        // at address 0x3000 gives adj 0x2000 and offset 0xa000 for e2. Two entries now name the
        // object, so it gains a reference.
        e2->offset += adj;
        e1->object.uvm_obj->pgops->pgo_reference(e1->object.uvm_obj);
    }
}

// Splits entry at address; entry keeps the upper part and a new entry in front takes the lower
// one. An address on either edge panics, as it would leave an empty half.
void uvm_map_clip_start(struct vm_map* map, struct vm_map_entry* entry, vaddr_t address) {
    if (!strictly_inside(entry, address)) panic("uvm_map_clip_start: %#lx outside entry", static_cast<unsigned long>(address));
    struct vm_map_entry* front = uvm_mapent_alloc(map, 0);
    // Copies the fields that precede flags, which is the last member; flags is set by hand, so
    // VMEF_NOMERGE stays with the original entry only.
    memcpy(front, entry, offsetof(struct vm_map_entry, flags));
    front->flags = 0;
    uvm_mapent_splitadj(front, entry, address);
    // entry's start moved up: the tree keys stay ordered, front goes
    // before it.
    entry_link(map, entry->prev, front);
}

// The mirror of uvm_map_clip_start: entry keeps the lower part, so a loop walking the range finds
// the rest as entry->next.
void uvm_map_clip_end(struct vm_map* map, struct vm_map_entry* entry, vaddr_t address) {
    if (!strictly_inside(entry, address)) panic("uvm_map_clip_end: %#lx outside entry", static_cast<unsigned long>(address));
    struct vm_map_entry* back = uvm_mapent_alloc(map, 0);
    memcpy(back, entry, offsetof(struct vm_map_entry, flags));
    back->flags = 0;
    uvm_mapent_splitadj(entry, back, address);
    entry_link(map, entry, back);
}

// Takes all mappings in the range out of the map, splitting entries that straddle its edges, and
// returns them through deadp as a list in address order. Their amap and object references are
// still held; the caller drops them with uvm_unmap_detach after unlocking. Holes in the range are
// skipped, and an empty range yields a null list.
void uvm_unmap_remove(struct vm_map* map, vaddr_t start, vaddr_t end, struct vm_map_entry** deadp, int flags) {
    struct vm_map_entry* const header = &map->header;
    clamp_range(map, &start, &end);
    struct vm_map_entry* entry;
    if (uvm_map_lookup_entry(map, start, &entry)) {
        clip_start_inside(map, entry, start);
        if (map->hint == entry) map->hint = entry->prev;
    } else {
        // When start lies in a hole, the lookup gives the entry before it, so the first candidate
        // is the one after.
        entry = entry->next;
    }
    // The space about to be freed lies below the old first_free, so the lowest hole now follows
    // the entry before the range.
    if (map->first_free != header && map->first_free->start >= start) map->first_free = entry->prev;

    struct vm_map_entry* dead = nullptr;
    struct vm_map_entry** tail = &dead;
    while (entry != header && entry->start < end) {
        clip_end_inside(map, entry, end);
        // Read after the clip, which may have put a new remainder behind entry, and before the
        // links are cleared below.
        struct vm_map_entry* next = entry->next;
        // Unwiring comes before the translations are removed, while the wired pages are still
        // mapped.
        if (entry->wired_count != 0) {
            entry->wired_count = 0;
            uvm_fault_unwire_locked(map, entry->start, entry->end);
        }
        if ((flags & UMF_VAONLY) == 0) {
            if ((map->flags & VMMF_PAGEABLE) != 0) {
                if ((entry->etype & VMET_OBJ) != 0 && entry->object.uvm_obj != nullptr &&
                    entry->object.uvm_obj == uvm_kernel_object)
                    panic("%s: kernel object %p %p\n", "uvm_unmap_remove", map, entry);
                // An entry with neither object nor amap has no pages to unmap, so the pmap call is
                // skipped.
                if ((entry->etype & VMET_SUBMAP) == 0 &&
                    ((entry->etype & VMET_OBJ) != 0 || entry->aref.ar_amap != nullptr)) {
                    uvm_map_lock_entry(entry);
                    pmap_remove(map->pmap, entry->start, entry->end);
                    uvm_map_unlock_entry(entry);
                }
            } else {
                uvm_km_pgremove_intrsafe(map, entry->start, entry->end);
            }
        }
        hint_off(map, entry);
        entry_unlink(map, entry);
        map->size -= entry_size(entry);
        // entry_unlink needed these links; now next serves the dead list, and null marks its end
        // until another entry is appended.
        entry->prev = nullptr;
        entry->next = nullptr;
        *tail = entry;
        tail = &entry->next;
        entry = next;
    }
    // Completes the deferred pmap work before the caller can drop the references that keep the
    // pages alive. A dying map skips it here.
    if ((map->flags & VMMF_DYING) == 0) pmap_update(map->pmap);
    *deadp = dead;
    // Wakes the waiters in uvm_map_prepare. The flag is cleared under misc_lock, which a waiter
    // holds from its test until it sleeps, so the broadcast cannot slip in between.
    if ((map->flags & VMMF_WANTVA) != 0) {
        mutex_enter(&map->misc_lock);
        map->flags &= ~VMMF_WANTVA;
        cv_broadcast(&map->cv);
        mutex_exit(&map->misc_lock);
    }
}

// Drops the references held by a list from uvm_unmap_remove and frees its entries. Nonzero flags,
// such as AMAP_REFALL, release all of an amap's slots rather than just this entry's pages.
void uvm_unmap_detach(struct vm_map_entry* dead, int flags) {
    while (dead != nullptr) {
        // Saved first, as uvm_mapent_free gives up the entry that holds the link.
        struct vm_map_entry* next = dead->next;
        if (dead->aref.ar_amap != nullptr)
            amap_unref(dead->aref.ar_amap, dead->aref.ar_pageoff, entry_size(dead) >> PAGE_SHIFT, flags != 0);
        if ((dead->etype & VMET_SUBMAP) == 0 && (dead->etype & VMET_OBJ) != 0 && dead->object.uvm_obj != nullptr)
            dead->object.uvm_obj->pgops->pgo_detach(dead->object.uvm_obj);
        uvm_mapent_free(dead);
        dead = next;
    }
}

// The detach comes after the unlock because it calls into the amap and pager code, which then runs
// without holding up other users of the map.
void uvm_unmap1(struct vm_map* map, vaddr_t start, vaddr_t end, int flags) {
    struct vm_map_entry* dead;
    vm_map_lock(map);
    uvm_unmap_remove(map, start, end, &dead, flags);
    vm_map_unlock(map);
    uvm_unmap_detach(dead, 0);
}

}  // extern "C"
