// Stand-ins for the VM system's wiring of user ranges (uvm/uvm_extern.h),
// for raw I/O until it exists; weak.

#include "uvm/uvm_extern.h"

extern "C" {
// stand-in: VM system (wiring).  Nothing pages out yet: every page
// counts as wired.
__attribute__((weak)) int uvm_vslock(struct vmspace*, void*, size_t, vm_prot_t) { return 0; }
__attribute__((weak)) void uvm_vsunlock(struct vmspace*, void*, size_t) {}
}
