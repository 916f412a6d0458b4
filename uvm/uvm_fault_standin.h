// The fault handler's wiring calls as the map code uses them, until the
// fault handler exists (weak definitions in uvm/uvm_fault_standin.cpp).
#pragma once

#include <machine/types.h>

#include "uvm/uvm_prot.h"

struct vm_map;
struct vm_map_entry;

// The fault description handed to pagers' fault routines.
struct uvm_faultinfo {
    struct vm_map* fault_map;      // the map the fault happened in
    vaddr_t fault_va;              // the faulting address, page-rounded
    vsize_t fault_size;            // one page
    struct vm_map* cur_map;        // the map holding the entry (a submap, maybe); read-locked
    unsigned int cur_map_version;  // cur_map's timestamp at the lookup
    struct vm_map_entry* cur_entry;
    vsize_t cur_size;              // fault_size clipped to the entry's end
};

extern "C" {
// Faults the pages of [start, end) in and wires them; 0 or an error
// number.  The map is busy and not locked.
int uvm_fault_wire(struct vm_map* map, vaddr_t start, vaddr_t end, vm_prot_t access_type, int maxprot);
// Unwires the pages of [start, end): uvm_fault_unwire read-locks the map,
// uvm_fault_unwire_locked is called with it locked.
void uvm_fault_unwire(struct vm_map* map, vaddr_t start, vaddr_t end);
void uvm_fault_unwire_locked(struct vm_map* map, vaddr_t start, vaddr_t end);
}
