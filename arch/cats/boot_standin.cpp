// Stand-ins (weak) for the services of later subsystems that board
// start-up calls: the ISA glue.  Each real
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
