// Stand-ins for the fault handler's wiring calls (uvm/uvm_fault_standin.h).
// Each is weak, so the real one replaces it.  Until faults can bring pages
// in, wiring fails: reporting success would promise resident pages that
// are not there.

#include "uvm/uvm_fault_standin.h"

#include "sys/errno.h"

extern "C" {

// stand-in: page faults (wiring)
__attribute__((weak)) int uvm_fault_wire(struct vm_map*, vaddr_t, vaddr_t, vm_prot_t, int) { return EFAULT; }
__attribute__((weak)) void uvm_fault_unwire(struct vm_map*, vaddr_t, vaddr_t) {}
__attribute__((weak)) void uvm_fault_unwire_locked(struct vm_map*, vaddr_t, vaddr_t) {}

}  // extern "C"
