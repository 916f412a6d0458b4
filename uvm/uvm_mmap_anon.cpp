// Anonymous memory mapped by the kernel into a process (the property-list
// copy-out hands its text to a process this way).  A file of its own,
// kernel images only: on the host these hand out host memory that the
// host's copyout reaches (tests/host/host_uvm.h).

#include <machine/param.h>

#include "sys/mman.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"

extern "C" {

int uvm_mmap_anon(struct proc* p, vaddr_t* addrp, vsize_t len) {
    int flags = MAP_PRIVATE | MAP_ANON;
    const vsize_t size = (len + PAGE_MASK) & ~static_cast<vsize_t>(PAGE_MASK);
    if (*addrp != 0)
        flags |= MAP_FIXED;
    else
        *addrp = uvm_mmap_default_addr(p, size);
    return uvm_mmap(&p->p_vmspace->vm_map, addrp, size, VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, flags,
                    UVM_ADV_NORMAL, nullptr, 0, static_cast<vsize_t>(p->p_limit->pl_rlimit[RLIMIT_MEMLOCK].rlim_cur));
}

int uvm_munmap_anon(struct proc* p, vaddr_t addr, vsize_t size) {
    uvm_deallocate(&p->p_vmspace->vm_map, addr, size);
    return 0;
}

}  // extern "C"
