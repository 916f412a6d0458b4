// Declarations of the services of later subsystems that board start-up
// calls; their weak definitions are the stand-ins of boot_standin.cpp.
// Each goes when its owner's header provides it.
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "sys/bus.h"  // struct arm32_dma_range

// stand-in: ISA glue (the ISA DMA window below 16 MiB)
extern struct arm32_dma_range machdep_isa_dma_ranges[1];
extern struct arm32_dma_range* footbridge_isa_dma_ranges;
extern int footbridge_isa_dma_nranges;
void isa_footbridge_init(u_int iobase, u_int membase);
