// The physical map's memory from the VM system once it runs: address space
// for the extra L1 tables, physically contiguous pages behind them, their
// descriptors, and the pv-entry pool's pages before pmap_init.

#include <machine/pmap.h>

#include "arch/arm/pmap_internal.h"
#include "sys/kmem.h"
#include "sys/pool.h"
#include "sys/systm.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_page.h"

struct l1_ttable* pmap_md_l1_descriptors(int n) {
    auto* l1s = static_cast<struct l1_ttable*>(kmem_zalloc(static_cast<size_t>(n) * sizeof(struct l1_ttable), KM_SLEEPOK));
    if (l1s == nullptr) panic("Cannot allocate L1 descriptors");
    return l1s;
}

vaddr_t pmap_md_kva_alloc(vsize_t size) { return uvm_km_alloc(kernel_map, size, 0, UVM_KMF_VAONLY); }

bool pmap_md_contig_alloc(psize_t size, psize_t align, paddr_t* pap) {
    struct pglist plist = {nullptr, &plist.tqh_first};
    if (uvm_pglistalloc(size, 0, ~static_cast<paddr_t>(0), align, 0, &plist, 1, 1) != 0) return false;
    *pap = VM_PAGE_TO_PHYS(plist.tqh_first);
    return true;
}
