// Stand-ins for the kernel-memory services the map code calls
// (declared in uvm/uvm_map.h).  Each is weak, so the real one replaces it.

#include "sys/systm.h"
#include "uvm/uvm_map.h"

extern "C" {

// stand-in: kernel memory (kernel_map, the kernel object, the removal of
// wired kernel pages)
__attribute__((weak)) struct vm_map* kernel_map;
__attribute__((weak)) struct uvm_object* uvm_kernel_object;
// Until kernel memory exists no map of this kind holds kernel pages of
// its own (the pager map's windows are unmapped before their removal).
__attribute__((weak)) void uvm_km_pgremove_intrsafe(struct vm_map*, vaddr_t, vaddr_t) {}

}  // extern "C"
