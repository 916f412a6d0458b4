// The physical-map operations the page layer calls, through one table so
// that host tests can put their own under it (tests/host/host_uvm.cpp).
// Private to the VM system's own files and that host environment.
#pragma once

#include <machine/types.h>

struct pmap;
struct vm_page;

struct uvm_pmap_ops {
    void (*virtual_space)(vaddr_t* vstartp, vaddr_t* vendp);
    vaddr_t (*growkernel)(vaddr_t maxkvaddr);
    void (*kenter_pa)(vaddr_t va, paddr_t pa, int prot, u_int flags);
    void (*update)(struct pmap* pm);
    void (*zero_page)(paddr_t pa);
    void (*copy_page)(paddr_t src, paddr_t dst);
    bool (*pageidlezero)(paddr_t pa);  // false: stopped, work arrived
    // Of a managed page's mappings: lower them to prot, clear the
    // modified bit.
    void (*page_protect)(struct vm_page* pg, int prot);
    bool (*clear_modify)(struct vm_page* pg);
    // The kernel's own mappings (pmap_kenter_pa's).
    void (*kremove)(vaddr_t va, vsize_t len);
    bool (*extract)(struct pmap* pm, vaddr_t va, paddr_t* pap);
};
extern struct uvm_pmap_ops uvm_pmap_ops;
extern const struct uvm_pmap_ops uvm_pmap_ops_default;
