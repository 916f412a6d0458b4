// Stand-in for making a kernel submap, until kernel memory exists: the
// address space comes from uvm_km_alloc of the parent, and the submap is a
// real map over it on the kernel pmap.  Weak, so kernel memory's own
// replaces it.  Built into the kernel and into the host tests.

#include "uvm/uvm_map_standin.h"

#include <machine/pmap.h>

#include "sys/kmem.h"
#include "sys/systm.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_page.h"

extern "C" {

// stand-in: VM system (kernel memory: submaps)
__attribute__((weak)) struct vm_map* uvm_km_suballoc(struct vm_map* map, vaddr_t* vmin, vaddr_t* vmax,
                                                     vsize_t size, int flags, bool fixed, struct vm_map* submap) {
    size = (size + PAGE_MASK) & ~static_cast<vsize_t>(PAGE_MASK);
    if (fixed) panic("uvm_km_suballoc: the stand-in places submaps itself");
    const vaddr_t va = uvm_km_alloc(map, size, 0, UVM_KMF_VAONLY);
    if (va == 0) panic("%s: unable to allocate space in parent map", "uvm_km_suballoc");
    if (submap == nullptr) submap = static_cast<struct vm_map*>(kmem_zalloc(sizeof *submap, KM_SLEEPOK));
    uvm_map_setup(submap, va, va + size, flags);
    submap->pmap = pmap_kernel();
    *vmin = va;
    *vmax = va + size;
    return submap;
}

}  // extern "C"
