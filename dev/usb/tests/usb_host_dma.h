// A DMA tag over host memory for the USB host tests: one segment per
// allocation at a running bus address (allocations of a page or more
// start on a page, as a real one would), maps marked coherent.
#pragma once

#include <stddef.h>

#include <machine/bus_funcs.h>

namespace usbhostdma {

bus_dma_tag_t tag();
int allocs();  // allocations so far
// The host memory behind n bytes at a bus address, or null when they are
// not all inside one allocation.
void* host_of(bus_addr_t bus, size_t n);

}  // namespace usbhostdma
