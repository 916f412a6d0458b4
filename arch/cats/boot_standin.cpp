// STAND-IN definitions (weak) of the services of later subsystems that
// board start-up calls: the ISA glue, bus DMA, bus space, the VM system's
// u-area and the kernel debugger.  Each real definition replaces its
// stand-in; this file goes once all have landed.

#include <machine/types.h>

#include "arch/cats/cats_machdep.h"
#include "sys/lwp.h"

#define WEAK __attribute__((weak))

// ISA glue: the ISA DMA window is the first 16 MiB of RAM, at the same
// bus address.  (The real one also sets up the ISA I/O and memory tags.)
WEAK struct arm32_dma_range machdep_isa_dma_ranges[1];
WEAK struct arm32_dma_range* footbridge_isa_dma_ranges;
WEAK int footbridge_isa_dma_nranges;
WEAK void isa_footbridge_init(u_int, u_int) {
    machdep_isa_dma_ranges[0] = {bootconfig.dram[0].address, bootconfig.dram[0].address, 0x1000000, 0};
    footbridge_isa_dma_ranges = machdep_isa_dma_ranges;
    footbridge_isa_dma_nranges = 1;
}

// Bus space: the host bridge's PCI tags.
WEAK void footbridge_pci_bs_tag_init(void) {}

// Bus DMA: the first range overlapping [pa, pa + size), page-rounded.
WEAK int arm32_dma_range_intersect(struct arm32_dma_range* ranges, int nranges, paddr_t pa, psize_t size,
                                   paddr_t* pap, psize_t* sizep) {
    for (int i = 0; i < nranges; i++) {
        const struct arm32_dma_range* dr = &ranges[i];
        const uint64_t start = dr->rng_phys, end = start + dr->rng_len;
        uint64_t s, n;
        if (pa < start) {
            if ((uint64_t)pa + size <= start) continue;
            s = start;
            n = (uint64_t)pa + size - start;
            if (n > dr->rng_len) n = dr->rng_len;
        } else if (pa < end) {
            s = pa;
            n = end - pa;
            if (n > size) n = size;
        } else {
            continue;
        }
        *pap = (paddr_t)(s & ~(uint64_t)PAGE_MASK);
        *sizep = (psize_t)((n + PAGE_MASK) & ~(uint64_t)PAGE_MASK);
        return 1;
    }
    return 0;
}

// The VM system: the u-area, with the pcb at its start.
WEAK void uvm_lwp_setuarea(struct lwp* l, vaddr_t addr) { l->l_addr = reinterpret_cast<void*>(addr); }

// The kernel debugger.  Entries into it are counted, so that a boot test
// can see where start-up asked for it.
WEAK void db_machine_init(void) {}
WEAK void ddb_init(int, void*, void*) {}
WEAK u_int cpu_Debugger_entries;
extern "C" WEAK void cpu_Debugger(void) { cpu_Debugger_entries++; }
