// Host stand-in of the page operations of the physical map and of the VM
// services the physical-page layer calls (replacement policy, pagers,
// vnode holds): what tests can see and steer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <utility>
#include <vector>

#include <machine/types.h>

struct uvm_object;
struct vm_page;

namespace host {

// With tests/host/host_km_heap.cpp (kernel memory from the host heap): the
// pager's set-up, its pages remembered, and their release at an
// environment's end.
void pager_init_recorded();
void pager_pages_free();

// Frees the boot allocator windows and "physical" pages and clears the
// counters and knobs below.
// Makes the amap, anon and loan layers' pools and locks, once per run.
void uvm_anon_layer();
void uvm_reset();

// The 4096 bytes of "physical" memory at page address pa; fresh pages
// read as 0xa5.
uint8_t* uvm_phys(paddr_t pa);

struct uvm_counts {
    int zero_page;     // pmap_zero_page_generic calls
    int copy_page;
    int idle_zero;     // pmap_pageidlezero calls that zeroed
    int kenter;        // pmap_kenter_pa calls
    int update;        // pmap_update calls
    int wait;          // uvm_wait calls
    int page_protect_none;  // pmap_page_protect(VM_PROT_NONE) calls
    int clear_modify;
    int pageout_done;  // pages reported to uvm_pageout_done
    int ubc_purge;
    int putiobuf;
    int buf_drain;
};
extern uvm_counts uvm_count;

// What uvm_wait does (it stands for the page daemon); unset, it panics,
// as there is nobody to wait for.
extern void (*uvm_wait_hook)();

// What uvm_reclaimable answers (the page daemon could free memory).
extern bool uvm_reclaimable_answer;

// pmap_pageidlezero refuses (work arrived) from its n-th call on (1-based;
// 0: never).
extern int uvm_idlezero_refuse_from;
// Pages of kernel virtual space pmap_virtual_space hands out.
extern size_t uvm_kva_pages;
// pmap_growkernel stops at this address (0: grows as asked).
extern vaddr_t uvm_growkernel_limit;

// Puts the stand-in page operations below under the page layer (on) or
// gives it back the physical map's own (off).
void uvm_pmap_standin(bool on);

// Swap calls in order: kind 'f' free, 'b' mark bad, 'g' get, 'a' alloc,
// 'p' put.
struct swap_call {
    char kind;
    int slot, n;
    bool operator==(const swap_call&) const = default;
};
extern std::vector<swap_call> uvm_swap_calls;
// Free slots of the swap double (0: no swap, which is then full) and the
// next one uvm_swap_alloc hands out.
extern int uvm_swap_slots;
extern int uvm_swap_next;
// What uvm_swap_get does; unset, it fills the page with the slot's low
// byte and succeeds.
extern int (*uvm_swap_get_hook)(struct vm_page* pg, int slot, int flags);
// The kernel mappings made through pmap_kenter_pa: va -> pa | prot.
extern std::map<vaddr_t, paddr_t> kmappings;
// Next address of the address-space double of uvm_km_alloc, and the
// double itself (fresh, aligned, never reused; address space only).
extern vaddr_t km_next;
vaddr_t uvm_km_va_alloc(vsize_t size, vsize_t align, int flags);

// Kernel mappings that copy: a page mapped through pmap_kenter_pa is copied
// in and, when the mapping goes, copied back, so that I/O through the
// pager's windows reaches the pages.  Installed over the current
// operations, once until they are set again.
void uvm_copying_kmappings();
// Marks an object as a program-text vnode for uvn_text_p.
void uvm_set_text(struct uvm_object* uobj, bool text);

// The kernel's anonymous mappings into a process (uvm_mmap_anon), which
// here hand out fresh zeroed host memory: the regions still mapped, in
// order, the calls made, and whether to hand out instead an address that
// copyout cannot reach.  uvm_munmap_anon of anything else is EINVAL.
struct anon_mapping {
    vaddr_t addr;
    vsize_t size;
};
extern std::vector<anon_mapping> uvm_anon_mapped;
extern int uvm_anon_mmap_calls;
extern bool uvm_anon_map_faulting;

// What uvm_vslock answers (0: it wires, host memory being always there),
// and the ranges it wired that uvm_vsunlock has not unwired yet.
extern int uvm_vslock_error;
extern std::vector<std::pair<const void*, size_t>> uvm_vslocked;

}  // namespace host
