// The board's memory map as the processor layer's start-up sees it: the
// RAM ranges initarm builds for initarm_common, which hands their pages to
// the VM system, and the fixed device windows (cats_devmap.cpp).
#pragma once

#include <machine/pmap.h>
#include <machine/types.h>

// A range of physical memory and the free list its pages go to (1: reached
// by ISA DMA, 0: ordinary memory), in pages.
struct cats_physmem_range {
    paddr_t first_page;
    psize_t npages;
    int free_list;
};

extern const struct pmap_devmap cats_devmap[];
