// The board's ISA glue as start-up and the machine layer see it: the ISA
// windows, the DMA range below 16 MiB, and the interrupt controllers'
// set-up.  Drivers use dev/isa/isavar.h.
#pragma once

#include <machine/types.h>

struct arm32_dma_range;

extern "C" {
// ISA DMA reaches the first 16 MiB of RAM, at the same bus addresses.
extern struct arm32_dma_range* footbridge_isa_dma_ranges;
extern int footbridge_isa_dma_nranges;

// Early boot, before any ISA access: the DMA range and both tags' windows.
void isa_footbridge_init(u_int iobase, u_int membase);
void isa_io_init(vaddr_t iobase, vaddr_t membase);
// Once, from cpu_configure, after the host bridge's queues exist and before
// autoconfiguration.
void isa_intr_init(void);
}
