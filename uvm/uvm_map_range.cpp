// Operations on every entry of an address range: protection, inheritance,
// advice, protection checks, wiring, cleaning, read-ahead, extraction into
// another map and installing a submap.  Each clamps the range, clips the
// first entry at the start and the last at the end (only where the address
// lies strictly inside), then walks the entries that begin below the end.

#include <machine/param.h>
#include <machine/pmap.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "uvm/uvm_amap.h"
#include "uvm/uvm_anon.h"
#include "uvm/uvm_fault.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_map_internal.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_readahead.h"
#include "uvm/uvm_vnode.h"

using namespace uvm_map_detail;

namespace {

// Pager flags of uvm_map_clean.
constexpr int CLEAN_CLEANIT = 0x1;
// The caller's flags word is also handed to the object's pgo_put, so these bits have to agree with
// what the pagers test there.
constexpr int CLEAN_DEACTIVATE = 0x4;
constexpr int CLEAN_FREE = 0x8;

// The entry holding start, clipped to begin there, or the first entry
// after it; the header for an empty range, which changes nothing, not even
// by a split.
struct vm_map_entry* range_first(struct vm_map* map, vaddr_t start, vaddr_t end) REQUIRES(map->lock) {
    // Every walk in this file that starts here stops at the header, so returning it makes the loop
    // body run zero times.
    if (start == end) return &map->header;
    struct vm_map_entry* e;
    if (uvm_map_lookup_entry(map, start, &e)) {
        clip_start_inside(map, e, start);
        return e;
    }
    // A failed lookup leaves e at the entry before start, possibly the header itself. Its
    // successor is the first entry past the hole, and that can be the header again, so callers
    // test for the header and for a start at or beyond end.
    return e->next;
}

inline bool entry_needs_private_amap(const struct vm_map_entry* e) {
    // A deferred copy has to be settled before wiring if the entry could ever be written or has no
    // object behind it. An object mapping whose max_protection lacks write keeps reading the
    // object's own pages, so it needs no amap.
    return (e->etype & VMET_SUBMAP) == 0 && (e->etype & VMET_NEEDSCOPY) != 0 &&
           ((e->max_protection & VM_PROT_WRITE) != 0 || (e->etype & VMET_OBJ) == 0);
}

// Callers cast uvm_obj to a vnode or pass it to uvn_* code on the strength of this test, so the
// null check and the object type check belong together.
inline bool is_vnode_entry(const struct vm_map_entry* e) {
    return (e->etype & VMET_OBJ) != 0 && e->object.uvm_obj != nullptr && UVM_OBJ_IS_VNODE(e->object.uvm_obj);
}

}  // namespace

extern "C" {

// Works in two walks under the write lock: the first only tests, the second changes. A refused
// request therefore leaves every protection as it was, though the split at start made by
// range_first stays. Holes in the range are skipped without an error.
int uvm_map_protect(struct vm_map* map, vaddr_t start, vaddr_t end, vm_prot_t new_prot, bool set_max) {
    struct vm_map_entry* const header = &map->header;
    int error = 0;
    vm_map_lock(map);
    clamp_range(map, &start, &end);
    struct vm_map_entry* first = range_first(map, start, end);
    if (first == header || first->start >= end) {
        pmap_update(map->pmap);
        vm_map_unlock(map);
        return 0;
    }
    // Check everything before changing anything.
    for (struct vm_map_entry* e = first; e != header && e->start < end; e = e->next) {
        if ((e->etype & VMET_SUBMAP) != 0) {
            error = EINVAL;
            goto out;
        }
        // All requested bits must lie within the entry's maximum. Asking for read and write (3)
        // where the maximum is read (1) gives 3 & 1 = 1, which is not 3, so EACCES. With set_max
        // the same test means a maximum can shrink but never grow.
        if ((new_prot & e->max_protection) != new_prot) {
            error = EACCES;
            goto out;
        }
        if ((new_prot & VM_PROT_EXECUTE) != 0 && is_vnode_entry(e) && uvn_mount_noexec(e->object.uvm_obj)) {
            error = EACCES;
            goto out;
        }
    }
    for (struct vm_map_entry* e = first; e != header && e->start < end; e = e->next) {
        clip_end_inside(map, e, end);
        const vm_prot_t old = e->protection;
        if (set_max) {
            e->max_protection = new_prot;
            // Lowering the maximum also trims the current protection, but never adds to it: with
            // old = read|write (3) and a new maximum of read|execute (5), the result is 5 & 3 = 1,
            // read only.
            e->protection = new_prot & old;
        } else {
            e->protection = new_prot;
        }
        if (e->protection != old) {
            uvm_map_lock_entry(e);
            vm_prot_t p = e->protection;
            // The hardware mapping of a copy-on-write entry stays write-protected even if the
            // entry allows writing. The first write must fault so that the page gets copied; a
            // writable mapping would let it reach the shared page.
            if ((e->etype & VMET_COPYONWRITE) != 0) p &= ~VM_PROT_WRITE;
            pmap_protect(map->pmap, e->start, e->end, p);
            uvm_map_unlock_entry(e);
            if (is_vnode_entry(e) && (e->protection & VM_PROT_EXECUTE) != 0)
                vn_markexec(reinterpret_cast<struct vnode*>(e->object.uvm_obj));
        }
        // uvm_map_pageable_all passes over entries with no access, so under VMMF_WIREFUTURE such
        // an entry is wired here, at the moment it first becomes accessible.
        if ((map->flags & VMMF_WIREFUTURE) != 0 && e->wired_count == 0 && old == VM_PROT_NONE &&
            e->protection != VM_PROT_NONE) {
            // Both lock flags are passed because this walk holds the lock and goes on holding it.
            // The call drops it while faulting pages in, with the map marked busy so that e and
            // its neighbours stay in place. A failure is remembered as ENOMEM, but the walk goes
            // on and the new protection is kept.
            if (uvm_map_pageable(map, e->start, e->end, false, UVM_LK_ENTER | UVM_LK_EXIT) != 0) error = ENOMEM;
        }
    }
out:
    pmap_update(map->pmap);
    vm_map_unlock(map);
    return error;
}

int uvm_map_inherit(struct vm_map* map, vaddr_t start, vaddr_t end, vm_inherit_t new_inheritance) {
    // Checked before the lock is taken and before any entry is split, so a bad value changes
    // nothing.
    switch (new_inheritance) {
        case UVM_INH_SHARE:
        case UVM_INH_COPY:
        case UVM_INH_NONE:
        case UVM_INH_ZERO:
            break;
        default:
            return EINVAL;
    }
    vm_map_lock(map);
    clamp_range(map, &start, &end);
    for (struct vm_map_entry* e = range_first(map, start, end); e != &map->header && e->start < end; e = e->next) {
        clip_end_inside(map, e, end);
        e->inheritance = new_inheritance;
    }
    vm_map_unlock(map);
    return 0;
}

int uvm_map_advice(struct vm_map* map, vaddr_t start, vaddr_t end, int new_advice) {
    vm_map_lock(map);
    clamp_range(map, &start, &end);
    for (struct vm_map_entry* e = range_first(map, start, end); e != &map->header && e->start < end; e = e->next) {
        clip_end_inside(map, e, end);
        // The value is tested only once an entry has been found, so a range with no entries
        // returns 0 for any advice. The value is the same on each turn, so a bad one fails on the
        // first entry, before any advice is stored.
        if (new_advice < UVM_ADV_NORMAL || new_advice > UVM_ADV_SEQUENTIAL) {
            vm_map_unlock(map);
            return EINVAL;
        }
        e->advice = new_advice;
    }
    vm_map_unlock(map);
    return 0;
}

// Takes no lock itself: the caller must keep the map from changing during the walk. For an empty
// range the answer is only whether start is mapped.
bool uvm_map_checkprot(struct vm_map* map, vaddr_t start, vaddr_t end, vm_prot_t protection) {
    struct vm_map_entry* e;
    if (!uvm_map_lookup_entry(map, start, &e)) return false;
    // at is the first address not yet proved. An entry that begins above it reveals a hole, which
    // counts as a refusal. With entries [0x1000, 0x3000) and [0x4000, 0x5000) and a range of
    // [0x1000, 0x5000), at becomes 0x3000, the second entry starts at 0x4000, and the result is
    // false.
    for (vaddr_t at = start; at < end; e = e->next) {
        if (e == &map->header || e->start > at) return false;
        if ((e->protection & protection) != protection) return false;
        at = e->end;
    }
    return true;
}

}  // extern "C"

namespace {

// Unlocks by the caller's UVM_LK_EXIT flag, a run-time fact.
void unlock_unless(struct vm_map* map, int lockflags) NO_THREAD_SAFETY_ANALYSIS {
    if ((lockflags & UVM_LK_EXIT) == 0) vm_map_unlock(map);
}

// Undoes the pass-1 increments of the entries [from, upto).
void unwire_counts(struct vm_map_entry* from, struct vm_map_entry* upto) {
    // upto is not touched, so a caller that wants the entry it stopped at included passes that
    // entry's next.
    for (struct vm_map_entry* e = from; e != upto; e = e->next) e->wired_count--;
}

}  // namespace

extern "C" {

// Enters and leaves locked or not by the UVM_LK_* flags, a run-time fact.
int uvm_map_pageable(struct vm_map* map, vaddr_t start, vaddr_t end, bool new_pageable, int lockflags)
    NO_THREAD_SAFETY_ANALYSIS {
    // wired_count counts wirings per entry, and pages are faulted in only when it goes from 0 to
    // 1. Wiring counts the whole range first and faults afterwards; unwiring clears the count to 0
    // however many wirings there were.
    struct vm_map_entry* const header = &map->header;
    if ((lockflags & UVM_LK_ENTER) == 0) vm_map_lock(map);
    clamp_range(map, &start, &end);
    struct vm_map_entry* first;
    // A start that lies in a hole is refused with EFAULT, while a hole further on gives EINVAL.
    if (!uvm_map_lookup_entry(map, start, &first)) {
        unlock_unless(map, lockflags);
        return EFAULT;
    }
    if (start == end) {
        // Nothing to wire or unwire; clipping here would split at start
        // and count the whole back piece as wired.
        unlock_unless(map, lockflags);
        return 0;
    }

    if (new_pageable) {
        clip_start_inside(map, first, start);
        // Every entry of the range must be wired and the range whole.
        for (struct vm_map_entry* e = first; e != header && e->start < end; e = e->next) {
            // The second part finds a hole: this entry ends before the range does and nothing
            // follows directly. An entry ending at 0x3000 with end at 0x5000 needs a successor
            // starting at 0x3000.
            if (e->wired_count == 0 || (e->end < end && (e->next == header || e->next->start > e->end))) {
                unlock_unless(map, lockflags);
                return EINVAL;
            }
        }
        for (struct vm_map_entry* e = first; e != header && e->start < end; e = e->next) {
            clip_end_inside(map, e, end);
            if (e->wired_count != 0) {
                // Cleared before the pages are released, whatever the count was, so one unwire
                // call cancels nested wirings.
                e->wired_count = 0;
                uvm_fault_unwire_locked(map, e->start, e->end);
            }
        }
        unlock_unless(map, lockflags);
        return 0;
    }

    // Pass 1, under the write lock: private amaps, clipping, counts.
    struct vm_map_entry* e = first;
    for (; e != header && e->start < end; e = e->next) {
        // Done before the map is unlocked, because amap_copy may alter the entry and needs the
        // write lock. Once wired_count is above 0, an earlier wiring has already been through this
        // step.
        if (e->wired_count == 0 && entry_needs_private_amap(e))
            amap_copy(map, e, 0, start, end);
        // Clipping comes before the increment, so only the piece inside the range is counted.
        // Otherwise the neighbouring piece would be marked as wired as well.
        clip_start_inside(map, e, start);
        clip_end_inside(map, e, end);
        e->wired_count++;
        const bool hole = e->end < end && (e->next == header || e->next->start > e->end);
        if (e->protection == VM_PROT_NONE || hole) {
            // The current entry has already been counted, so the undo runs up to e->next and
            // includes it. No page has been faulted in yet, so the counts are all there is to
            // restore.
            unwire_counts(first, e->next);
            unlock_unless(map, lockflags);
            return EINVAL;
        }
    }
    // Pass 2 and its undo use this mark instead of comparing addresses again. It is the header or
    // the first entry at or beyond end.
    struct vm_map_entry* const stop = e;

    // Pass 2: fault the newly wired entries in with the map busy but
    // unlocked, so faults and readers can proceed.
    vm_map_busy(map);
    // The map must be marked busy before the lock is dropped; the other order would leave a moment
    // in which another thread could change the entries that first and stop point to.
    vm_map_unlock(map);
    int error = 0;
    for (e = first; e != stop; e = e->next) {
        // A count of 1 means that pass 1 made the first wiring. A higher count means the pages are
        // wired already, and only the count had to rise.
        if (e->wired_count == 1) {
            // Uses max_protection rather than the current protection, so a later protection change
            // within the maximum need not fault the wired pages again.
            error = uvm_fault_wire(map, e->start, e->end, e->max_protection, 1);
            if (error != 0) break;
        }
    }
    if (error != 0) {
        vm_map_lock(map);
        vm_map_unbusy(map);
        // The undo splits here. From the failed entry onward only the count is taken back; the
        // entries before it also give up their pages, but only if their count returns to 0, since
        // others were wired before this call.
        struct vm_map_entry* failed = e;
        unwire_counts(failed, stop);
        for (e = first; e != failed; e = e->next) {
            e->wired_count--;
            if (e->wired_count == 0) uvm_fault_unwire_locked(map, e->start, e->end);
        }
        unlock_unless(map, lockflags);
        return error;
    }
    // The caller expects the lock back, so it is retaken before the busy mark goes, which leaves
    // no gap for another writer. Without the flag the map is already unlocked and only the mark
    // remains.
    if ((lockflags & UVM_LK_EXIT) != 0) {
        vm_map_lock(map);
        vm_map_unbusy(map);
    } else {
        vm_map_unbusy(map);
    }
    return 0;
}

// Zero flags unwire everything and cancel future wiring. Otherwise UVM_WIRE_FUTURE sets a flag for
// later and UVM_WIRE_CURRENT wires what exists now; either can be given alone. The lock is taken
// here and not held on return.
int uvm_map_pageable_all(struct vm_map* map, int flags, vsize_t limit) {
    struct vm_map_entry* const header = &map->header;
    vm_map_lock(map);
    if (flags == 0) {
        for (struct vm_map_entry* e = header->next; e != header; e = e->next) {
            if (e->wired_count != 0) {
                e->wired_count = 0;
                uvm_fault_unwire_locked(map, e->start, e->end);
            }
        }
        map->flags &= ~VMMF_WIREFUTURE;
        vm_map_unlock(map);
        return 0;
    }
    if ((flags & UVM_WIRE_FUTURE) != 0) map->flags |= VMMF_WIREFUTURE;
    if ((flags & UVM_WIRE_CURRENT) == 0) {
        vm_map_unlock(map);
        return 0;
    }

    // Only entries that would be newly wired add to the size, so memory already wired is not
    // charged twice.
    vsize_t size = 0;
    for (struct vm_map_entry* e = header->next; e != header; e = e->next)
        if (e->protection != VM_PROT_NONE && e->wired_count == 0) size += entry_size(e);
    const long wired_pages = static_cast<long>(uvmexp.wired) + static_cast<long>(size >> PAGE_SHIFT);
    const long wired_bytes = map->pmap != nullptr ? static_cast<long>(map->pmap->pm_stats.wired_count) * PAGE_SIZE : 0;
    // Two ceilings apply: system-wide in pages and per map in bytes. With 10 pages wired and 3 to
    // add, 13 is compared with wired_max, and reaching it exactly is allowed. A limit of 0 means
    // no per-map limit. Refusing here leaves the counts untouched, but a VMMF_WIREFUTURE set above
    // stays.
    if (wired_pages > uvmexp.wired_max || (limit != 0 && size + static_cast<vsize_t>(wired_bytes) > limit)) {
        vm_map_unlock(map);
        return ENOMEM;
    }

    for (struct vm_map_entry* e = header->next; e != header; e = e->next) {
        // Entries without access are never counted, so each later loop, the undo included, must
        // skip them too or their counts would go wrong.
        if (e->protection == VM_PROT_NONE) continue;
        if (e->wired_count == 0 && entry_needs_private_amap(e)) amap_copy(map, e, 0, e->start, e->end);
        e->wired_count++;
    }

    vm_map_busy(map);
    vm_map_unlock(map);
    int error = 0;
    struct vm_map_entry* e = header->next;
    for (; e != header; e = e->next) {
        if (e->protection != VM_PROT_NONE && e->wired_count == 1) {
            error = uvm_fault_wire(map, e->start, e->end, e->max_protection, 1);
            if (error != 0) break;
        }
    }
    if (error != 0) {
        vm_map_lock(map);
        vm_map_unbusy(map);
        struct vm_map_entry* failed = e;
        // From the failed entry to the end nothing is held beyond the count; the entries before it
        // also release pages that this call wired.
        for (e = failed; e != header; e = e->next)
            if (e->protection != VM_PROT_NONE) e->wired_count--;
        for (e = header->next; e != failed; e = e->next) {
            if (e->protection == VM_PROT_NONE) continue;
            e->wired_count--;
            if (e->wired_count == 0) uvm_fault_unwire_locked(map, e->start, e->end);
        }
        vm_map_unlock(map);
        return error;
    }
    vm_map_unbusy(map);
    return 0;
}

// Each object's lock is released by its pager's put, through a pointer the analysis cannot see.
int uvm_map_clean(struct vm_map* map, vaddr_t start, vaddr_t end, int flags) NO_THREAD_SAFETY_ANALYSIS {
    // Checks the whole range under the read lock first, so a submap, a hole or a wired entry under
    // CLEAN_FREE is reported before any page is touched. Then each entry's anons are handled,
    // followed by its object.
    struct vm_map_entry* const header = &map->header;
    vm_map_lock_read(map);
    clamp_range(map, &start, &end);
    struct vm_map_entry* first;
    if (!uvm_map_lookup_entry(map, start, &first)) {
        vm_map_unlock_read(map);
        return EFAULT;
    }
    for (struct vm_map_entry* e = first; e != header && e->start < end; e = e->next) {
        int error = 0;
        if ((e->etype & VMET_SUBMAP) != 0)
            error = EINVAL;
        else if ((flags & CLEAN_FREE) != 0 && e->wired_count != 0)
            error = EBUSY;
        else if (e->end < end && (e->next == header || e->next->start > e->end))
            error = EFAULT;
        if (error != 0) {
            vm_map_unlock_read(map);
            return error;
        }
    }

    int error = 0;
    vaddr_t at = start;
    for (struct vm_map_entry* e = first; e != header && e->start < end; e = e->next) {
        // The map is only read-locked, so entries cannot be clipped; at and until bound the part
        // to clean instead. The first pass ruled out holes, so at equals e->start from the second
        // entry on.
        const vaddr_t until = end < e->end ? end : e->end;
        struct vm_amap* amap = e->aref.ar_amap;
        if (amap != nullptr && (flags & (CLEAN_DEACTIVATE | CLEAN_FREE)) != 0) {
            amap_lock(amap);
            struct vm_anon* freelist = nullptr;
            int mode = flags & (CLEAN_CLEANIT | CLEAN_DEACTIVATE | CLEAN_FREE);
            // Freeing anons another process shares would take its data.
            if (mode == CLEAN_FREE && amap_refs(amap) > 1) mode = CLEAN_DEACTIVATE;
            for (vaddr_t va = at; va < until; va += PAGE_SIZE) {
                struct vm_anon* anon = amap_lookup(&e->aref, va - e->start);
                if (anon == nullptr) continue;
                struct vm_page* pg = anon->page;
                // Anons without a resident page and pages busy in someone else's hands are passed
                // over, not waited for.
                if (pg == nullptr || (pg->flags & PG_BUSY) != 0) continue;
                if (mode == CLEAN_FREE) {
                    if (pg->wire_count != 0) continue;
                    amap_unadd(&e->aref, va - e->start);
                    // The anon leaves the amap first, then loses that reference. Only anons with
                    // no references left go on the list, to be freed together after the scan.
                    if (--anon->refs == 0) {
                        anon->free_link = freelist;
                        freelist = anon;
                    }
                } else if ((mode & CLEAN_DEACTIVATE) != 0 || mode == (CLEAN_CLEANIT | CLEAN_FREE)) {
                    if (pg->loan_count != 0 || pg->wire_count != 0) continue;
                    mutex_enter(&uvm_pageqlock);
                    uvm_pagedeactivate(pg);
                    mutex_exit(&uvm_pageqlock);
                }
            }
            // Called even with an empty list, since nothing else in this loop releases the amap
            // lock.
            uvm_anon_freelst(amap, freelist);
        }
        if ((e->etype & VMET_OBJ) != 0 && e->object.uvm_obj != nullptr) {
            struct uvm_object* uobj = e->object.uvm_obj;
            // Translates the address to an object offset: with e->start 0x1000, offset 0x8000 and
            // at 0x3000, the put begins at 0xa000.
            const voff_t off = e->offset + (at - e->start);
            mutex_enter(uobj->vmobjlock);
            error = uobj->pgops->pgo_put(uobj, off, off + (until - at), flags | CLEAN_CLEANIT);
        }
        at = until;
    }
    vm_map_unlock_read(map);
    return error;
}

// Purely a hint: holes are skipped and the result is always 0. Entries with an amap are left out,
// because their data may no longer be the object's.
int uvm_map_willneed(struct vm_map* map, vaddr_t start, vaddr_t end) {
    vm_map_lock_read(map);
    clamp_range(map, &start, &end);
    struct vm_map_entry* e;
    if (!uvm_map_lookup_entry(map, start, &e)) e = e->next;
    for (; e != &map->header && e->start < end; e = e->next) {
        if ((e->etype & VMET_OBJ) == 0 || e->object.uvm_obj == nullptr || e->aref.ar_amap != nullptr) continue;
        const vaddr_t s = start > e->start ? start : e->start;
        const vaddr_t t = end < e->end ? end : e->end;
        uvm_readahead(e->object.uvm_obj, e->offset + (s - e->start), t - s);
    }
    vm_map_unlock_read(map);
    return 0;
}

// The destination is locked only when it is another map and can be had
// without sleeping: a run-time fact.
int uvm_map_extract(struct vm_map* srcmap, vaddr_t start, vsize_t len, struct vm_map* dstmap, vaddr_t* dstaddrp,
                    int flags) NO_THREAD_SAFETY_ANALYSIS {
    struct vm_map_entry* const sheader = &srcmap->header;
    // With QREF the source entries are left unsplit and whole amaps are referenced; the first copy
    // then needs an offset correction, and any later release must use AMAP_REFALL as well.
    const bool qref = (flags & UVM_EXTRACT_QREF) != 0;
    vaddr_t dstaddr;
    if ((flags & UVM_EXTRACT_RESERVED) != 0) {
        dstaddr = *dstaddrp;
    } else {
        dstaddr = vm_map_min(dstmap);
        // Keeps the page colour of the source: start in page 13 with a colour mask of 3 asks for
        // colour 13 & 3 = 1.
        const vsize_t colour = (start >> PAGE_SHIFT) & static_cast<vsize_t>(uvmexp.color_mask);
        if (!uvm_map_reserve(dstmap, len, start, colour, &dstaddr, UMF_COLORMATCH)) return ENOMEM;
    }
    const vaddr_t end = start + len;

    struct vm_map_entry* chain = nullptr;  // first copy; its prev is the last
    int nchain = 0;
    vsize_t nsize = 0;  // bytes the copies cover: holes stay holes
    struct vm_map_entry* first = nullptr;  // first extracted source entry
    struct vm_map_entry* oldentry = nullptr;
    struct vm_map_entry* deadsrc = nullptr;
    bool dst_locked = false;
    bool deferred = false;
    int error = 0;

    vm_map_lock(srcmap);
    vaddr_t fudge = 0;
    struct vm_map_entry* e;
    if (uvm_map_lookup_entry(srcmap, start, &e)) {
        if (!qref) {
            clip_start_inside(srcmap, e, start);
            if (srcmap->hint == e) srcmap->hint = e->prev;
        } else {
            // The distance from the entry's start to the wanted start. It applies to the first
            // entry only and is reset to 0 after it.
            fudge = start - e->start;
        }
    } else {
        if ((flags & UVM_EXTRACT_CONTIG) != 0) {
            error = EINVAL;
            goto fail_unlock;
        }
        e = e->next;
        fudge = 0;
    }
    first = e;

    for (; e != sheader && e->start < end; e = e->next) {
        if (!qref) clip_end_inside(srcmap, e, end);
        if ((e->etype & VMET_NEEDSCOPY) != 0) {
            amap_copy(srcmap, e, AMAP_COPY_NOWAIT | AMAP_COPY_NOMERGE, start, end);
            // With AMAP_COPY_NOWAIT the copy can fail for lack of memory, and the flag still being
            // set is the sign of that.
            if ((e->etype & VMET_NEEDSCOPY) != 0) {
                error = ENOMEM;
                goto fail_unlock;
            }
        }
        struct vm_map_entry* c = uvm_mapent_alloc(dstmap, UMF_NOWAIT);
        if (c == nullptr) {
            error = ENOMEM;
            goto fail_unlock;
        }
        // For start 0x3000 and a QREF entry [0x1000, 0x5000), fudge is 0x2000: the copy starts at
        // dstaddr, ends at dstaddr + 0x2000, and its offset moves on by 0x2000. An entry starting
        // at 0x5000 then lands at dstaddr + 0x2000.
        c->start = dstaddr + (e->start + fudge - start);
        c->end = c->start + (e->end - (e->start + fudge));
        // Needed for QREF, where the last source entry may run past end.
        if (c->end > dstaddr + len) c->end = dstaddr + len;
        c->object = e->object;
        c->offset = e->offset + fudge;
        if ((e->etype & VMET_OBJ) != 0 && e->object.uvm_obj != nullptr) e->object.uvm_obj->pgops->pgo_reference(e->object.uvm_obj);
        c->etype = e->etype;
        c->protection = (flags & UVM_EXTRACT_FIXPROT) != 0 ? e->max_protection : e->protection;
        c->max_protection = e->max_protection;
        c->inheritance = e->inheritance;
        c->advice = e->advice;
        c->wired_count = 0;
        c->map_attrib = 0;
        c->flags = qref ? VMEF_NOMERGE : 0;
        c->aref.ar_amap = e->aref.ar_amap;
        c->aref.ar_pageoff = e->aref.ar_pageoff + static_cast<int>(fudge >> PAGE_SHIFT);
        if (c->aref.ar_amap != nullptr)
            amap_ref(c->aref.ar_amap, c->aref.ar_pageoff, (c->end - c->start) >> PAGE_SHIFT,
                     AMAP_SHARED | (qref ? AMAP_REFALL : 0));
        // The copy is linked in as soon as it holds its references, so that a failure further down
        // releases them through the chain.
        if (chain == nullptr) {
            chain = c;
            c->prev = c;
        } else {
            struct vm_map_entry* last = chain->prev;
            last->next = c;
            c->prev = last;
            chain->prev = c;
        }
        c->next = nullptr;
        nchain++;
        nsize += c->end - c->start;
        if ((flags & UVM_EXTRACT_CONTIG) != 0 && e->end < end && (e->next == sheader || e->next->start > e->end)) {
            error = EINVAL;
            goto fail_unlock;
        }
        fudge = 0;
    }
    if ((flags & UVM_EXTRACT_CONTIG) != 0 && chain == nullptr) {
        error = EINVAL;
        goto fail_unlock;
    }

    // The copies replace the placeholder now if the destination lock can
    // be had without sleeping while the source is held; else later.
    if (srcmap == dstmap || vm_map_lock_try(dstmap)) {
        // When both maps are the same, the source lock already covers the destination, and
        // unlocking it here would release it twice.
        dst_locked = srcmap != dstmap;
        if (!uvm_map_replace(dstmap, dstaddr, dstaddr + len, chain, nchain, nsize, &oldentry)) {
            if (dst_locked) vm_map_unlock(dstmap);
            error = EIO;
            goto fail_unlock;
        }
        chain = nullptr;
    } else {
        deferred = true;
    }

    if ((flags & UVM_EXTRACT_REMOVE) != 0 && first != sheader) {
        hint_off(srcmap, first);
        struct vm_map_entry** tail = &deadsrc;
        for (e = first; e != sheader && e->start < end;) {
            // Saved first, because unlinking and the list of dead entries reuse e->next.
            struct vm_map_entry* next = e->next;
            uvm_map_lock_entry(e);
            pmap_remove(srcmap->pmap, e->start, e->end);
            uvm_map_unlock_entry(e);
            // Must run before entry_unlink and the clearing of e->prev, since the hint moves to
            // the predecessor.
            hint_off(srcmap, e);
            entry_unlink(srcmap, e);
            srcmap->size -= entry_size(e);
            e->prev = nullptr;
            e->next = nullptr;
            *tail = e;
            tail = &e->next;
            e = next;
        }
        pmap_update(srcmap->pmap);
    }
    if (dst_locked) vm_map_unlock(dstmap);
    vm_map_unlock(srcmap);
    // Object and amap references are dropped only after the map locks are gone, as releasing them
    // may sleep.
    uvm_unmap_detach(deadsrc, 0);

    if (deferred) {
        vm_map_lock(dstmap);
        const bool ok = uvm_map_replace(dstmap, dstaddr, dstaddr + len, chain, nchain, nsize, &oldentry);
        vm_map_unlock(dstmap);
        if (!ok) {
            error = EIO;
            goto fail;
        }
        chain = nullptr;
    }
    if (oldentry != nullptr) uvm_mapent_free(oldentry);
    *dstaddrp = dstaddr;
    return 0;

fail_unlock:
    vm_map_unlock(srcmap);
fail:
    if (chain != nullptr) {
        chain->prev->next = nullptr;
        // Gives back the references of copies that never reached the destination, in the same
        // manner as they were taken.
        uvm_unmap_detach(chain, qref ? AMAP_REFALL : 0);
    }
    if (oldentry != nullptr) uvm_mapent_free(oldentry);
    // The address range is released only if this call reserved it; a range passed in with
    // UVM_EXTRACT_RESERVED stays the caller's.
    if ((flags & UVM_EXTRACT_RESERVED) == 0) uvm_unmap(dstmap, dstaddr, dstaddr + len);
    return error;
}

int uvm_map_submap(struct vm_map* map, vaddr_t start, vaddr_t end, struct vm_map* submap) {
    vm_map_lock(map);
    clamp_range(map, &start, &end);
    struct vm_map_entry* e;
    int error = EINVAL;
    if (start < end && uvm_map_lookup_entry(map, start, &e)) {
        clip_start_inside(map, e, start);
        clip_end_inside(map, e, end);
        // After clipping, a single blank entry must cover exactly the range. If the range spans
        // two entries, e->end falls short of end and EINVAL is returned. A refusal can leave the
        // entry split, with its attributes unchanged.
        if (e->start == start && e->end == end && e->object.uvm_obj == nullptr && e->aref.ar_amap == nullptr &&
            (e->etype & (VMET_COPYONWRITE | VMET_NEEDSCOPY)) == 0) {
            e->etype |= VMET_SUBMAP;
            e->object.sub_map = submap;
            e->offset = 0;
            // The entry holds its own reference on the submap, taken before the lock is dropped
            // and the entry becomes visible to others.
            uvm_map_reference(submap);
            error = 0;
        }
    }
    vm_map_unlock(map);
    return error;
}

}  // extern "C"
