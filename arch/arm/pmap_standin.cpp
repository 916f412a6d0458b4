// STAND-IN for what the physical map will get from the VM system
// (uvm_km_alloc, uvm_pglistalloc), until it lands and replaces this file.
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/pmap.h>

#include "arch/arm/pmap_standin.h"
#include "sys/lwp.h"
#include "sys/systm.h"

namespace {
struct lwp* given_lwp;
struct pmap* given_pmap;
}  // namespace

void pmap_standin_give_lwp_pmap(struct lwp* l, struct pmap* pm) {
    given_lwp = l;
    given_pmap = pm;
}

void* pmap_md_direct(vaddr_t va, paddr_t) { return reinterpret_cast<void*>(va); }
vaddr_t pmap_md_kva_of(const void* p) { return reinterpret_cast<vaddr_t>(p); }
struct pmap* pmap_md_curpmap(void) { return nullptr; }
struct pmap* pmap_md_lwp_pmap(struct lwp* l) { return l != nullptr && l == given_lwp ? given_pmap : nullptr; }
bool pmap_md_lwp_exiting(struct lwp*) { return false; }
int pmap_md_maxproc(void) { return 15; }
struct l1_ttable* pmap_md_l1_descriptors(int) { return nullptr; }
vaddr_t pmap_md_kva_alloc(vsize_t) { return 0; }
bool pmap_md_contig_alloc(psize_t, psize_t, paddr_t*) { return false; }

// The kernel's default page allocator serves the L2 table cache.
struct pool_allocator* pmap_md_l2ptp_allocator(void) { return nullptr; }
