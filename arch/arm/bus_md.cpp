// The kernel's side of arch/arm/bus_md.h: the VM system and the physical
// map as they are.

#include "arch/arm/bus_md.h"

#include <machine/bootconfig.h>
#include <machine/cpu.h>
#include <machine/pmap.h>
#include <machine/pte.h>

#include "arch/arm/pmap_internal.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_page.h"

namespace bus_md {

vaddr_t kva_alloc(vsize_t size, vsize_t align, bool nowait) {
    return uvm_km_alloc(kernel_map, size, align, UVM_KMF_VAONLY | (nowait ? UVM_KMF_NOWAIT : 0));
}
void kva_free(vaddr_t va, vsize_t size) { uvm_km_free(kernel_map, va, size, UVM_KMF_VAONLY); }
void kenter(vaddr_t va, paddr_t pa, bool cacheable) {
    pmap_kenter_pa(va, pa, VM_PROT_READ | VM_PROT_WRITE, cacheable ? 0 : PMAP_NOCACHE);
}
void kremove(vaddr_t va, vsize_t size) { pmap_kremove(va, size); }
void kupdate() { pmap_update(pmap_kernel()); }

// Every load of a kernel buffer asks this once a page: the first-level
// entry is read once, the second-level table found without the general
// lookup's out-parameters.
bool kernel_pa(vaddr_t va, paddr_t* pap, bool* uncachedp) {
    struct pmap* pm = pmap_kernel();
    if (pm->pm_l1 == nullptr) return false;
    const pd_entry_t pde = pm->pm_l1->l1t_va[L1_IDX(va)];
    if ((pde & L1_TYPE_MASK) == L1_TYPE_S) {
        *pap = (pde & L1_S_FRAME) | (va & L1_S_OFFSET);
        *uncachedp = (pde & (L1_S_C | L1_S_B)) == 0;
        return true;
    }
    const struct l2_bucket* l2b = pmap_get_l2_bucket(pm, va);
    if (l2b == nullptr) return false;
    const pt_entry_t pte = l2b->l2b_va[L2_IDX(va)];
    if (pte == 0) return false;
    if ((pte & L2_TYPE_MASK) == L2_TYPE_L)
        *pap = (pte & L2_L_FRAME) | (va & L2_L_OFFSET);
    else
        *pap = (pte & L2_S_FRAME) | (va & L2_S_OFFSET);
    *uncachedp = (pte & (L2_C | L2_B)) == 0;
    return true;
}
bool user_pa(struct vmspace* vm, vaddr_t va, paddr_t* pap) {
    return pmap_extract(vm_map_pmap(&vm->vm_map), va, pap);
}
struct vmspace* kernel_vmspace() { return proc0.p_vmspace; }
bool vmspace_cached(struct vmspace* vm) { return vm_map_pmap(&vm->vm_map)->pm_cstate.cs_cache_d != 0; }

void physical_range(paddr_t* startp, paddr_t* endp) {
    *startp = physical_start;
    *endp = physical_end;
}
int pglistalloc(psize_t size, paddr_t low, paddr_t high, paddr_t alignment, paddr_t boundary, struct pglist* list,
                int nsegs, bool waitok) {
    return uvm_pglistalloc(size, low, high, alignment, boundary, list, nsegs, waitok ? 1 : 0);
}
void pglistfree(struct pglist* list) { uvm_pglistfree(list); }
struct vm_page* phys_to_page(paddr_t pa) { return PHYS_TO_VM_PAGE(pa); }

bool want_resched() { return (curcpu()->ci_schedstate.spc_flags & SPCF_SHOULDYIELD) != 0; }
void preempt_now() { preempt(); }

}  // namespace bus_md
