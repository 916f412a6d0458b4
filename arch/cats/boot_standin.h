// Declarations of the services of later subsystems that board start-up
// calls; their weak definitions are the stand-ins of boot_standin.cpp.
// Each goes when its owner's header provides it.
#pragma once

#include <stdint.h>

#include <machine/types.h>

// stand-in: bus DMA (one window of physical memory as a bus sees it)
struct arm32_dma_range {
    paddr_t rng_phys;  // physical start
    paddr_t rng_bus;   // bus address of that start
    psize_t rng_len;
    uint32_t rng_flags;
};
int arm32_dma_range_intersect(struct arm32_dma_range* ranges, int nranges, paddr_t pa, psize_t size,
                              paddr_t* pap, psize_t* sizep);

// stand-in: ISA glue (the ISA DMA window below 16 MiB)
extern struct arm32_dma_range machdep_isa_dma_ranges[1];
extern struct arm32_dma_range* footbridge_isa_dma_ranges;
extern int footbridge_isa_dma_nranges;
void isa_footbridge_init(u_int iobase, u_int membase);

// stand-in: bus space (the host bridge's PCI tags)
void footbridge_pci_bs_tag_init(void);
