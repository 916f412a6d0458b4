// Stand-ins (weak) for the services of later subsystems that board
// start-up calls: the ISA glue, bus DMA and bus space.  Each real
// definition replaces its stand-in; this file goes once all have landed.

#include <machine/bootconfig.h>
#include <machine/types.h>

#include "arch/cats/boot_standin.h"

// stand-in: ISA glue.  The ISA DMA window is the first 16 MiB of RAM, at
// the same bus address.  (The real one also sets up the ISA I/O and
// memory tags.)
__attribute__((weak)) struct arm32_dma_range machdep_isa_dma_ranges[1];
__attribute__((weak)) struct arm32_dma_range* footbridge_isa_dma_ranges;
__attribute__((weak)) int footbridge_isa_dma_nranges;
__attribute__((weak)) void isa_footbridge_init(u_int, u_int) {
    machdep_isa_dma_ranges[0] = {bootconfig.dram[0].address, bootconfig.dram[0].address, 0x1000000, 0};
    footbridge_isa_dma_ranges = machdep_isa_dma_ranges;
    footbridge_isa_dma_nranges = 1;
}

// stand-in: bus space (the host bridge's PCI tags)
__attribute__((weak)) void footbridge_pci_bs_tag_init(void) {}

// stand-in: bus DMA.  The first range overlapping [pa, pa + size),
// page-rounded.
__attribute__((weak)) int arm32_dma_range_intersect(struct arm32_dma_range* ranges, int nranges, paddr_t pa,
                                                    psize_t size, paddr_t* pap, psize_t* sizep) {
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
