// Stand-ins for the anonymous mappings of a process, replaced when the VM
// system manages process address spaces; weak, like every stand-in.
// Without address spaces there is nowhere to map: ENOMEM.
#include "sys/errno.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_mmap_standin.h"

extern "C" {
// stand-in: VM system (process address spaces)
__attribute__((weak)) int uvm_mmap_anon(struct proc*, vaddr_t*, vsize_t) { return ENOMEM; }
__attribute__((weak)) int uvm_munmap_anon(struct proc*, vaddr_t, vsize_t) { return 0; }
}

extern "C" {
// stand-in: VM system (memory calls: stack growth)
// No stack size is recorded yet: nothing is counted as stack.
__attribute__((weak)) int uvm_grow(struct proc*, vaddr_t) { return 0; }
}
