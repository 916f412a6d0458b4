// The address-map and kernel-memory calls through which the pager map is
// made and used, until address maps exist; the stand-ins are in
// uvm/uvm_map_standin.cpp and serve only a submap they made themselves.
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "uvm/uvm_extern.h"

struct vm_map;
struct vm_map_entry;

// Mapping flags of uvm_map used by the pager.
#define UMF_NOMERGE 0x40000
#define UMF_NOWAIT 0x400000
#define UMF_COLORMATCH 0x4000000
#define UVM_UNKNOWN_OFFSET ((voff_t)-1)

extern "C" {
extern struct vm_map* kernel_map;
struct vm_map* uvm_km_suballoc(struct vm_map* map, vaddr_t* vmin, vaddr_t* vmax, vsize_t size, int flags,
                               bool fixed, struct vm_map* submap);
int uvm_map(struct vm_map* map, vaddr_t* startp, vsize_t size, struct uvm_object* uobj, voff_t uoffset,
            vsize_t align, uint32_t flags);
void uvm_unmap_remove(struct vm_map* map, vaddr_t start, vaddr_t end, struct vm_map_entry** deadp, int flags);
void uvm_unmap_detach(struct vm_map_entry* dead, int flags);
void vm_map_lock(struct vm_map* map);
void vm_map_unlock(struct vm_map* map);
}
