// The kernel-memory call through which the pager map is made, until kernel
// memory exists; the stand-in is in uvm/uvm_map_standin.cpp.
#pragma once

#include <machine/types.h>

struct vm_map;

extern "C" {
struct vm_map* uvm_km_suballoc(struct vm_map* map, vaddr_t* vmin, vaddr_t* vmax, vsize_t size, int flags,
                               bool fixed, struct vm_map* submap);
}
