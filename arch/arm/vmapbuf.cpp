// Raw I/O's window onto a user buffer: the buffer's pages entered in the
// kernel map at a fresh address of phys_map, so a driver can reach them
// whichever address space is current.

#include <machine/param.h>
#include <machine/pmap.h>

#include "arch/arm/exception_standin.h"
#include "sys/buf.h"
#include "sys/systm.h"
#include "uvm/uvm_extern.h"

int vmapbuf(struct buf* bp, vsize_t len) {
    if ((bp->b_flags & B_PHYS) == 0) panic("vmapbuf");

    const vaddr_t uva = reinterpret_cast<vaddr_t>(bp->b_data);
    bp->b_saveaddr = bp->b_data;
    const vaddr_t off = uva & PAGE_MASK;
    vaddr_t faddr = uva - off;
    len = (off + len + PAGE_MASK) & ~static_cast<vsize_t>(PAGE_MASK);
    // Same colour as the user address, so the kernel alias shares its
    // cache lines.
    const vaddr_t taddr = uvm_km_alloc(phys_map, len, (faddr >> PAGE_SHIFT) & uvmexp.color_mask,
                                       UVM_KMF_VAONLY | UVM_KMF_WAITVA | UVM_KMF_COLORMATCH);
    bp->b_data = reinterpret_cast<void*>(taddr + off);

    struct pmap* upmap = fault_proc_pmap(bp->b_proc);
    for (vaddr_t va = taddr; va < taddr + len; va += PAGE_SIZE, faddr += PAGE_SIZE) {
        paddr_t pa = 0;
        (void)pmap_extract(upmap, faddr, &pa);
        pmap_kenter_pa(va, pa, VM_PROT_READ | VM_PROT_WRITE, PMAP_WIRED);
    }
    pmap_update(pmap_kernel());
    return 0;
}

void vunmapbuf(struct buf* bp, vsize_t len) {
    if ((bp->b_flags & B_PHYS) == 0) panic("vunmapbuf");

    const vaddr_t kva = reinterpret_cast<vaddr_t>(bp->b_data);
    const vaddr_t off = kva & PAGE_MASK;
    const vaddr_t addr = kva - off;
    len = (off + len + PAGE_MASK) & ~static_cast<vsize_t>(PAGE_MASK);
    pmap_kremove(addr, len);
    pmap_update(pmap_kernel());
    uvm_km_free(phys_map, addr, len, UVM_KMF_VAONLY);
    bp->b_data = bp->b_saveaddr;
    bp->b_saveaddr = nullptr;
}
