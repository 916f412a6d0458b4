// Stand-ins for the address-space services the cross-space copies use
// (sys/uio.h).  Weak, replaced by their owners.

#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/uio.h"

// stand-in: processes.  The process's address space, without counting
// references (nothing tears one down yet).
__attribute__((weak)) int proc_vmspace_getref(struct proc* p, struct vmspace** vm) {
    *vm = p->p_vmspace;
    return 0;
}

// stand-in: VM system (address spaces).
__attribute__((weak)) void uvmspace_free(struct vmspace*) {}

// stand-in: VM system (cross-space I/O).  No other address space can be
// reached yet.
__attribute__((weak)) int uvm_io(struct vm_map*, struct uio*, int) { return EFAULT; }
