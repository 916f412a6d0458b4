// The fault handler's wiring calls as the map code uses them, until the
// fault handler exists (weak definitions in uvm/uvm_fault_standin.cpp).
#pragma once

#include <machine/types.h>

#include "uvm/uvm_prot.h"

struct vm_map;

extern "C" {
// Faults the pages of [start, end) in and wires them; 0 or an error
// number.  The map is busy and not locked.
int uvm_fault_wire(struct vm_map* map, vaddr_t start, vaddr_t end, vm_prot_t access_type, int maxprot);
// Unwires the pages of [start, end): uvm_fault_unwire read-locks the map,
// uvm_fault_unwire_locked is called with it locked.
void uvm_fault_unwire(struct vm_map* map, vaddr_t start, vaddr_t end);
void uvm_fault_unwire_locked(struct vm_map* map, vaddr_t start, vaddr_t end);
}
