// TEST FIXTURE ONLY: a small amap and anon layer for the fault handler's
// host tests while the real one is not in the tree.  Whole-amap reference
// counts (no per-page counts), chunked and copying amap_copy, one lock
// object shared by an amap and its copies.  Weak: the real layer's
// definitions replace every one of them.

#include <map>

#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "uvm/uvm_amap.h"
#include "uvm/uvm_anon.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pmap_ops.h"

namespace {

constexpr vsize_t PG = PAGE_SIZE;
// Counts the amaps that use each lock. lock_new starts at 1, amap_copy adds one when the copy
// takes over its source's lock, and amap_free takes one away.
std::map<kmutex_t*, int> lock_holds;

kmutex_t* lock_new() {
    auto* m = new kmutex_t;
    mutex_init(m, MUTEX_DEFAULT, SPL_NONE);
    lock_holds[m] = 1;
    return m;
}
void lock_hold(kmutex_t* m) { lock_holds[m]++; }
// The last drop destroys the mutex, so the caller must have released it first and must not touch
// it afterwards.
void lock_drop(kmutex_t* m) {
    if (--lock_holds[m] == 0) {
        lock_holds.erase(m);
        mutex_destroy(m);
        delete m;
    }
}

// The anons array starts out all null, which slot_set relies on to tell a free slot. The two index
// arrays need no clearing, since slot_set writes their elements before it reads them. The lock
// stays null: amap_alloc makes a new one, amap_copy shares the source's.
struct vm_amap* shim_alloc(int slots) {
    auto* a = new vm_amap{};
    a->ref_count = 1;
    a->slot_capacity = a->slot_count = slots;
    a->used_slots = new int[slots];
    a->slot_backref = new int[slots];
    a->anons = new vm_anon*[slots]();
    return a;
}

void shim_free(struct vm_amap* a) {
    delete[] a->used_slots;
    delete[] a->slot_backref;
    delete[] a->anons;
    delete a;
}

// Gives up one reference; the anon and its page go only with the last one.
void anon_drop(struct vm_anon* anon) {
    if (--anon->refs != 0) return;
    if (anon->page != nullptr) {
        // Every mapping must go before the page is freed, or an old translation would still reach
        // it after its next allocation.
        uvm_pmap_ops.page_protect(anon->page, VM_PROT_NONE);
        mutex_enter(&uvm_pageqlock);
        uvm_pagefree(anon->page);
        mutex_exit(&uvm_pageqlock);
    }
    anon->lock = nullptr;
    delete anon;
}

// Keeps used_slots dense and slot_backref pointing into it. With slots 3, 7 and 9 in use, clearing
// 3 moves the last entry into its place: used_slots becomes 9, 7 and slot_backref[9] becomes 0.
// Exchanging one anon for another leaves both arrays alone. Reference counts are the caller's
// business.
void slot_set(struct vm_amap* a, int slot, struct vm_anon* anon) {
    if (a->anons[slot] == nullptr && anon != nullptr) {
        a->slot_backref[slot] = a->used_count;
        a->used_slots[a->used_count++] = slot;
    } else if (a->anons[slot] != nullptr && anon == nullptr) {
        const int idx = a->slot_backref[slot];
        const int last = a->used_slots[--a->used_count];
        a->used_slots[idx] = last;
        a->slot_backref[last] = idx;
    }
    a->anons[slot] = anon;
}

}  // namespace

__attribute__((weak)) kmutex_t amap_list_lock;

extern "C" {

__attribute__((weak)) void uvm_amap_init(void) {}
__attribute__((weak)) void uvm_anon_init(void) {}

// The padding raises only the capacity: four pages with two of padding give slot_capacity 6 and
// slot_count 4.
__attribute__((weak)) struct vm_amap* amap_alloc(vsize_t sz, vsize_t padsz, int) {
    struct vm_amap* a = shim_alloc(static_cast<int>((sz + padsz) / PG));
    a->slot_count = static_cast<int>(sz / PG);
    a->lock = lock_new();
    return a;
}

__attribute__((weak)) void amap_free(struct vm_amap* amap) {
    lock_drop(amap->lock);
    shim_free(amap);
}

// Entered with the amap's lock held; on return the lock is released and the amap gone.
__attribute__((weak)) void amap_wipeout(struct vm_amap* amap) {
    for (int i = 0; i < amap->slot_count; i++)
        if (amap->anons[i] != nullptr) anon_drop(amap->anons[i]);
    // amap_free may destroy this lock, so it has to be released before.
    mutex_exit(amap->lock);
    amap_free(amap);
}

__attribute__((weak)) void amap_ref(struct vm_amap* amap, vaddr_t, vsize_t, int flags) {
    mutex_enter(amap->lock);
    if (flags & AMAP_SHARED) amap->flags |= AMAPF_SHARED;
    amap->ref_count++;
    mutex_exit(amap->lock);
}

__attribute__((weak)) void amap_unref(struct vm_amap* amap, vaddr_t, vsize_t, bool) {
    mutex_enter(amap->lock);
    if (--amap->ref_count == 0) {
        // The wipeout has already released the lock and freed the amap, so nothing may follow it
        // here.
        amap_wipeout(amap);
        return;
    }
    if (amap->ref_count == 1) amap->flags &= ~AMAPF_SHARED;
    mutex_exit(amap->lock);
}

// Both arefs now name one amap and differ only in where they start: a page offset of 2, split
// three pages in, gives the new aref 5.
__attribute__((weak)) void amap_splitref(struct vm_aref* origref, struct vm_aref* splitref, vaddr_t offset) {
    mutex_enter(origref->ar_amap->lock);
    origref->ar_amap->ref_count++;
    mutex_exit(origref->ar_amap->lock);
    splitref->ar_amap = origref->ar_amap;
    splitref->ar_pageoff = origref->ar_pageoff + static_cast<int>(offset / PG);
}

__attribute__((weak)) int amap_extend(struct vm_map_entry*, vsize_t, int) { return ENOMEM; }

__attribute__((weak)) struct vm_anon* amap_lookup(struct vm_aref* aref, vaddr_t offset) {
    return aref->ar_amap->anons[aref->ar_pageoff + static_cast<int>(offset / PG)];
}

__attribute__((weak)) void amap_lookups(struct vm_aref* aref, vaddr_t offset, struct vm_anon** anons, int npages) {
    const int slot = aref->ar_pageoff + static_cast<int>(offset / PG);
    for (int i = 0; i < npages; i++) anons[i] = aref->ar_amap->anons[slot + i];
}

// With replace, the slot must already hold an anon. The slot stays in use, so the index arrays
// need no change, and the old anon's count is not touched here.
__attribute__((weak)) void amap_add(struct vm_aref* aref, vaddr_t offset, struct vm_anon* anon, bool replace) {
    struct vm_amap* a = aref->ar_amap;
    const int slot = aref->ar_pageoff + static_cast<int>(offset / PG);
    if (replace) {
        struct vm_anon* old = a->anons[slot];
        // Other users of a shared amap may still map the old page; removing those mappings makes
        // them fault and find the new anon.
        if (old->page != nullptr && (a->flags & AMAPF_SHARED)) uvm_pmap_ops.page_protect(old->page, VM_PROT_NONE);
        a->anons[slot] = anon;
    } else {
        if (a->anons[slot] != nullptr) panic("amap_add: slot %d taken", slot);
        slot_set(a, slot, anon);
    }
}

__attribute__((weak)) void amap_unadd(struct vm_aref* aref, vaddr_t offset) {
    slot_set(aref->ar_amap, aref->ar_pageoff + static_cast<int>(offset / PG), nullptr);
}

// Walks the entry's own slots only, since after a split other entries may use the rest of the
// amap.
__attribute__((weak)) void amap_share_protect(struct vm_map_entry* entry, vm_prot_t prot) {
    struct vm_amap* a = entry->aref.ar_amap;
    const int n = static_cast<int>((entry->end - entry->start) / PG);
    for (int i = 0; i < n; i++) {
        struct vm_anon* anon = a->anons[entry->aref.ar_pageoff + i];
        if (anon != nullptr && anon->page != nullptr) uvm_pmap_ops.page_protect(anon->page, prot);
    }
}

// An entry without an amap gets an empty one, perhaps for one chunk only. A sole user keeps its
// amap. Otherwise the entry gets a new amap that points to the same anons, each with one more
// reference, and no page is copied.
__attribute__((weak)) void amap_copy(struct vm_map* map, struct vm_map_entry* entry, int flags, vaddr_t startva,
                                     vaddr_t endva) {
    if (entry->aref.ar_amap == nullptr) {
        if ((flags & AMAP_COPY_NOCHUNK) == 0 && entry->end - entry->start >= AMAP_LARGE * PG) {
            const vaddr_t chunk = UVM_AMAP_CHUNK * PG;
            // With 64 KB chunks, 0x164000 to 0x165000 widens to 0x160000 to 0x170000.
            startva = startva & ~(chunk - 1);
            endva = (endva + chunk - 1) & ~(chunk - 1);
            if (startva > entry->start) uvm_map_clip_start(map, entry, startva);
            // Rounding up at the top of the address space can wrap endva to 0; the first test then
            // skips the clip.
            if (endva > startva && endva < entry->end) uvm_map_clip_end(map, entry, endva);
        }
        entry->aref.ar_pageoff = 0;
        // The length is read after the clips, so the amap covers just what is left of the entry.
        entry->aref.ar_amap = amap_alloc(entry->end - entry->start, 0, flags & AMAP_COPY_NOWAIT ? UMF_NOWAIT : 0);
        if (entry->aref.ar_amap != nullptr) entry->etype &= ~VMET_NEEDSCOPY;
        return;
    }
    struct vm_amap* src = entry->aref.ar_amap;
    if (src->ref_count == 1) {
        entry->etype &= ~VMET_NEEDSCOPY;
        return;
    }
    const int n = static_cast<int>((entry->end - entry->start) / PG);
    struct vm_amap* a = shim_alloc(n);
    mutex_enter(src->lock);
    for (int i = 0; i < n; i++) {
        struct vm_anon* anon = src->anons[entry->aref.ar_pageoff + i];
        if (anon == nullptr) continue;
        anon->refs++;
        slot_set(a, i, anon);
    }
    // The entry's reference leaves the source, which survives because its count was above 1.
    if (--src->ref_count == 1) src->flags &= ~AMAPF_SHARED;
    lock_hold(src->lock);
    // The anons are now reachable from both amaps, so one lock has to guard them all.
    a->lock = src->lock;
    mutex_exit(src->lock);
    entry->aref.ar_amap = a;
    entry->aref.ar_pageoff = 0;
    entry->etype &= ~VMET_NEEDSCOPY;
}

__attribute__((weak)) void amap_cow_now(struct vm_map*, struct vm_map_entry*) {
    panic("amap_cow_now: not in the fault tests' amap layer");
}

__attribute__((weak)) bool amap_swap_off(int, int) { return false; }

// An amap and its copies share this mutex, so a thread holding one must not enter another.
__attribute__((weak)) void amap_lock(struct vm_amap* amap) { mutex_enter(amap->lock); }
__attribute__((weak)) bool amap_lock_try(struct vm_amap* amap) { return mutex_tryenter(amap->lock); }
__attribute__((weak)) void amap_unlock(struct vm_amap* amap) { mutex_exit(amap->lock); }
__attribute__((weak)) int amap_refs(const struct vm_amap* amap) { return amap->ref_count; }
__attribute__((weak)) bool amap_shared_p(const struct vm_amap* amap) { return (amap->flags & AMAPF_SHARED) != 0; }

__attribute__((weak)) struct vm_anon* uvm_analloc(void) {
    auto* anon = new vm_anon{};
    anon->refs = 1;
    return anon;
}
__attribute__((weak)) void uvm_anon_free(struct vm_anon* anon) { delete anon; }
__attribute__((weak)) bool uvm_anon_dispose(struct vm_anon*) { return true; }
__attribute__((weak)) void uvm_anon_freelst(struct vm_amap* amap, struct vm_anon*) { mutex_exit(amap->lock); }
__attribute__((weak)) struct vm_page* uvm_anon_lockloanpg(struct vm_anon* anon) { return anon->page; }
__attribute__((weak)) bool uvm_anon_pagein(struct vm_amap*, struct vm_anon*) { return true; }
__attribute__((weak)) void uvm_anon_dropswap(struct vm_anon* anon) { anon->swap_slot = 0; }
__attribute__((weak)) int uvm_loanbreak_anon(struct vm_anon*, struct uvm_object*) {
    panic("uvm_loanbreak_anon: no loans in the fault tests");
}

}  // extern "C"
