// The anonymous-memory layer as the map code calls it, until amaps exist
// (the weak definitions are in uvm/uvm_amap_standin.cpp).  No amap is ever
// made before then: amap_alloc fails, so every entry's aref stays empty and
// the calls that take an amap are never reached with one.
#pragma once

#include <machine/types.h>

struct vm_amap;
struct vm_anon;
struct vm_aref;
struct vm_map;
struct vm_map_entry;

// amap_ref flags.
#define AMAP_SHARED 0x1   // the reference is shared (fork's share)
// (AMAP_REFALL, uvm/uvm_map.h: every slot of the amap)

// amap_extend flags.
#define AMAP_EXTEND_BACKWARDS 0x1
#define AMAP_EXTEND_FORWARDS 0x2
#define AMAP_EXTEND_NOWAIT 0x4

// amap_copy flags.
#define AMAP_COPY_NOWAIT 0x2
#define AMAP_COPY_NOCHUNK 0x4
#define AMAP_COPY_NOMERGE 0x8

extern "C" {
void uvm_amap_init(void);
void uvm_anon_init(void);
struct vm_amap* amap_alloc(vsize_t sz, vsize_t padsz, int waitf);
void amap_ref(struct vm_amap* amap, vaddr_t offset, vsize_t len, int flags);
void amap_unref(struct vm_amap* amap, vaddr_t offset, vsize_t len, bool all);
void amap_splitref(struct vm_aref* origref, struct vm_aref* splitref, vaddr_t offset);
// 0 or ENOMEM.
int amap_extend(struct vm_map_entry* entry, vsize_t addsize, int flags);
// Gives the entry a private amap over [startva, endva); the entry stays
// VMET_NEEDSCOPY when that was not possible.
void amap_copy(struct vm_map* map, struct vm_map_entry* entry, int flags, vaddr_t startva, vaddr_t endva);
void amap_cow_now(struct vm_map* map, struct vm_map_entry* entry);
int amap_refs(const struct vm_amap* amap);
bool amap_shared_p(const struct vm_amap* amap);
void amap_lock(struct vm_amap* amap);
void amap_unlock(struct vm_amap* amap);
// The anon at byte offset offset of the range aref describes, or NULL.
struct vm_anon* amap_lookup(struct vm_aref* aref, vaddr_t offset);
void amap_unadd(struct vm_aref* aref, vaddr_t offset);
// Frees a list of anons chained through their page pointers, then drops
// the amap lock.
void uvm_anon_freelst(struct vm_amap* amap, struct vm_anon* anonlst);
}
