// The kernel's side of the physical map's surroundings that the host tests
// replace (tests/host/host_pmap_env.cpp): the kernel reaches the memory
// it mapped at its own virtual address, and an LWP's address space is its
// process's.
#include <machine/pmap.h>

#include "arch/arm/pmap_internal.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "uvm/uvm_map.h"

void* pmap_md_direct(vaddr_t va, paddr_t) { return reinterpret_cast<void*>(va); }
vaddr_t pmap_md_kva_of(const void* p) { return reinterpret_cast<vaddr_t>(p); }

// The kernel's default page allocator serves the L2 table cache.
struct pool_allocator* pmap_md_l2ptp_allocator(void) { return nullptr; }

// Kernel threads run on proc0's space, whose pmap is the kernel's.  NULL
// only for an LWP without a process or space (none once start-up has made
// thread 0).
struct pmap* pmap_md_lwp_pmap(struct lwp* l) {
    if (l == nullptr || l->l_proc == nullptr || l->l_proc->p_vmspace == nullptr) return nullptr;
    return l->l_proc->p_vmspace->vm_map.pmap;
}

struct pmap* pmap_md_curpmap(void) { return pmap_md_lwp_pmap(curlwp); }

bool pmap_md_lwp_exiting(struct lwp* l) { return l->l_proc != nullptr && (l->l_proc->p_sflag & PS_WEXIT) != 0; }

int pmap_md_maxproc(void) { return maxproc; }
