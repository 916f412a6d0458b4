// Stand-in for the process service the cross-space copies use
// (sys/uio.h).  Weak, replaced by its owner.

#include "sys/proc.h"
#include "sys/uio.h"
#include "uvm/uvm_map.h"

// stand-in: processes.  The process's address space with a reference
// taken, which the copy drops with uvmspace_free.
__attribute__((weak)) int proc_vmspace_getref(struct proc* p, struct vmspace** vm) {
    uvmspace_addref(p->p_vmspace);
    *vm = p->p_vmspace;
    return 0;
}
