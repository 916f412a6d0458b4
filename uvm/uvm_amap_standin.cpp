// Stand-ins for the anonymous-memory layer (uvm/uvm_amap.h).
// Each is weak, so the real one replaces it.  Without amaps, a mapping
// that asks for one fails for want of memory and copies keep their
// needs-copy mark; the calls on an existing amap cannot be reached.

#include "uvm/uvm_amap.h"
#include "uvm/uvm_anon.h"

#include "sys/errno.h"
#include "sys/systm.h"

extern "C" {

// stand-in: anonymous memory (amaps and anons)
__attribute__((weak)) void uvm_amap_init(void) {}
__attribute__((weak)) void uvm_anon_init(void) {}
__attribute__((weak)) struct vm_amap* amap_alloc(vsize_t, vsize_t, int) { return nullptr; }
__attribute__((weak)) void amap_ref(struct vm_amap*, vaddr_t, vsize_t, int) { panic("amap_ref: no amaps yet"); }
__attribute__((weak)) void amap_unref(struct vm_amap*, vaddr_t, vsize_t, bool) {
    panic("amap_unref: no amaps yet");
}
__attribute__((weak)) void amap_splitref(struct vm_aref*, struct vm_aref*, vaddr_t) {
    panic("amap_splitref: no amaps yet");
}
__attribute__((weak)) int amap_extend(struct vm_map_entry*, vsize_t, int) { return ENOMEM; }
__attribute__((weak)) void amap_copy(struct vm_map*, struct vm_map_entry*, int, vaddr_t, vaddr_t) {}
__attribute__((weak)) void amap_cow_now(struct vm_map*, struct vm_map_entry*) { panic("amap_cow_now: no amaps yet"); }
__attribute__((weak)) int amap_refs(const struct vm_amap*) { panic("amap_refs: no amaps yet"); }
__attribute__((weak)) bool amap_shared_p(const struct vm_amap*) { panic("amap_shared_p: no amaps yet"); }
__attribute__((weak)) void amap_lock(struct vm_amap*) { panic("amap_lock: no amaps yet"); }
__attribute__((weak)) void amap_unlock(struct vm_amap*) { panic("amap_unlock: no amaps yet"); }
__attribute__((weak)) struct vm_anon* amap_lookup(struct vm_aref*, vaddr_t) { panic("amap_lookup: no amaps yet"); }
__attribute__((weak)) void amap_unadd(struct vm_aref*, vaddr_t) { panic("amap_unadd: no amaps yet"); }
__attribute__((weak)) void uvm_anon_freelst(struct vm_amap*, struct vm_anon*) {
    panic("uvm_anon_freelst: no amaps yet");
}
// The fault handler's calls: without amaps no anon exists, and the fault
// of an anonymous entry ends before it would make one (its amap copy
// fails: out of memory).
__attribute__((weak)) void amap_lookups(struct vm_aref*, vaddr_t, struct vm_anon**, int) {
    panic("amap_lookups: no amaps yet");
}
__attribute__((weak)) void amap_add(struct vm_aref*, vaddr_t, struct vm_anon*, bool) { panic("amap_add: no amaps yet"); }
__attribute__((weak)) struct vm_anon* uvm_analloc(void) { return nullptr; }
__attribute__((weak)) void uvm_anon_free(struct vm_anon* anon) { panic("uvm_anon_free: anon %p before anons exist", anon); }
__attribute__((weak)) void uvm_anon_dropswap(struct vm_anon* anon) {
    panic("uvm_anon_dropswap: anon %p before anons exist", anon);
}
__attribute__((weak)) struct vm_page* uvm_anon_lockloanpg(struct vm_anon* anon) {
    panic("uvm_anon_lockloanpg: anon %p before anons exist", anon);
}

}  // extern "C"
