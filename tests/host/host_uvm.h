// Host stand-in of the page operations of the physical map and of the VM
// services the physical-page layer calls (replacement policy, pagers,
// vnode holds): what tests can see and steer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <vector>

#include <machine/types.h>

struct uvm_object;
struct vm_page;

namespace host {

// Frees the boot allocator windows and "physical" pages and clears the
// counters and knobs below.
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
    int vhold;         // vholdl calls
    int holdrele;      // holdrelel calls
    int wait;          // uvm_wait calls
    int page_protect_none;  // pmap_page_protect(VM_PROT_NONE) calls
    int clear_modify;
    int pageout_done;  // pages reported to uvm_pageout_done
    int anon_release;
    int ubc_purge;
    int putiobuf;
    int vwakeup;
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

// Swap calls in order: kind 'f' free, 'b' mark bad, 'g' get.
struct swap_call {
    char kind;
    int slot, n;
    bool operator==(const swap_call&) const = default;
};
extern std::vector<swap_call> uvm_swap_calls;
// What uvm_swap_get does; unset, it fills the page with the slot's low
// byte and succeeds.
extern int (*uvm_swap_get_hook)(struct vm_page* pg, int slot, int flags);
// The kernel mappings made through pmap_kenter_pa: va -> pa | prot.
extern std::map<vaddr_t, paddr_t> kmappings;
// Next address of the address-space double of uvm_km_alloc, and the
// double itself (fresh, aligned, never reused; address space only).
extern vaddr_t km_next;
vaddr_t uvm_km_va_alloc(vsize_t size, vsize_t align, int flags);

// Marks an object as a program-text vnode for uvn_text_p.
void uvm_set_text(struct uvm_object* uobj, bool text);

}  // namespace host
