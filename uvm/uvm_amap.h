// Amaps: the anonymous layer of map entries.  An amap is an array of anon
// pointers, one slot per page, reached from an entry's aref at slot
// ar_pageoff; amaps are reference counted, may count references per page
// so that parts of one can be released on their own, and are copied
// lazily (needs-copy entries).
//
// Locks: an amap's `lock` (a mutex object, shared by amaps that share
// anons) guards every field of the amap and of its anons; amap_list and
// the markers on it are guarded by amap_list_lock, which is never held
// while sleeping for an amap lock.
#pragma once

#include <machine/types.h>

#include "sys/mutex.h"
#include "uvm/uvm_prot.h"

struct vm_anon;
struct vm_aref;
struct vm_map;
struct vm_map_entry;

// Link on amap_list.
struct vm_amap_link {
    struct vm_amap* next;
    struct vm_amap** prev;  // the previous element's next (or the head)
};

struct vm_amap {
    kmutex_t* lock;
    int ref_count;
    int flags;              // AMAPF_*
    int slot_capacity;      // slots allocated in each array
    int slot_count;         // slots of the amap's extent (<= slot_capacity)
    int used_count;         // slots holding an anon
    int* used_slots;        // the slots holding anons, dense in [0, used_count)
    int* slot_backref;      // per occupied slot: its index in used_slots
    struct vm_anon** anons; // per slot, or NULL
    int* page_refs;         // per-page counts (run-length), NULL, or PAGE_REFS_OFF
    struct vm_amap_link all_link;
};

// flags
#define AMAPF_SHARED 0x1   // shared between address spaces
#define AMAPF_SWAPOFF 0x4  // swap-off is paging anons in: a wipe-out leaves it
// (0x2 is the list-walk marker, never a real amap)

// page_refs when per-page counting could not be set up: partial releases
// then keep the anons until the amap itself goes.
#define PAGE_REFS_OFF (reinterpret_cast<int*>(~static_cast<uintptr_t>(0)))

// amap_ref flags.
#define AMAP_SHARED 0x1  // the reference is shared (fork's share)
// (AMAP_REFALL, uvm/uvm_map.h: every slot of the amap)

// amap_extend flags (backwards without AMAP_EXTEND_FORWARDS).
#define AMAP_EXTEND_BACKWARDS 0x0
#define AMAP_EXTEND_FORWARDS 0x1
#define AMAP_EXTEND_NOWAIT 0x2

// amap_copy flags.
#define AMAP_COPY_NOWAIT 0x2
#define AMAP_COPY_NOCHUNK 0x4
#define AMAP_COPY_NOMERGE 0x8

// Sizes, in pages: big entries get amaps chunk by chunk; amap_extend
// refuses to grow an amap to AMAP_LARGE slots.
#define UVM_AMAP_CHUNK 16
#define AMAP_LARGE 256

extern kmutex_t amap_list_lock;

extern "C" {
void uvm_amap_init(void);

// Creation and release.  waitf: UMF_NOWAIT or 0.  NULL when memory is
// short (no-wait only).
struct vm_amap* amap_alloc(vsize_t sz, vsize_t padsz, int waitf);
void amap_free(struct vm_amap* amap);
// Locked, last reference gone; unlocks (and frees unless swap-off holds it).
void amap_wipeout(struct vm_amap* amap) RELEASE(*amap->lock);

// References; offset and len in pages (slot offset of the reference).
void amap_ref(struct vm_amap* amap, vaddr_t offset, vsize_t len, int flags);
void amap_unref(struct vm_amap* amap, vaddr_t offset, vsize_t len, bool all);
// The entry of origref is split at offset bytes; splitref is the second piece.
void amap_splitref(struct vm_aref* origref, struct vm_aref* splitref, vaddr_t offset);

// Slot access, amap locked; offset in bytes from the aref's start.
struct vm_anon* amap_lookup(struct vm_aref* aref, vaddr_t offset);
void amap_lookups(struct vm_aref* aref, vaddr_t offset, struct vm_anon** anons, int npages);
void amap_add(struct vm_aref* aref, vaddr_t offset, struct vm_anon* anon, bool replace);
void amap_unadd(struct vm_aref* aref, vaddr_t offset);
void amap_share_protect(struct vm_map_entry* entry, vm_prot_t prot);

// Copying and growth (map write-locked).  amap_copy leaves VMET_NEEDSCOPY
// set when it could not give the entry a private amap.
void amap_copy(struct vm_map* map, struct vm_map_entry* entry, int flags, vaddr_t startva, vaddr_t endva);
void amap_cow_now(struct vm_map* map, struct vm_map_entry* entry);
// 0, ENOMEM or E2BIG (AMAP_LARGE slots or more).
int amap_extend(struct vm_map_entry* entry, vsize_t addsize, int flags);

// Swap-off of the slots [startslot, endslot): true when a page-in failed.
bool amap_swap_off(int startslot, int endslot);

void amap_lock(struct vm_amap* amap) ACQUIRE(*amap->lock);
bool amap_lock_try(struct vm_amap* amap) TRY_ACQUIRE(true, *amap->lock);
void amap_unlock(struct vm_amap* amap) RELEASE(*amap->lock);
int amap_refs(const struct vm_amap* amap);
bool amap_shared_p(const struct vm_amap* amap);
}
