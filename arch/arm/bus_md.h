// What bus space and bus DMA need of the VM system and the physical map,
// in one place: the kernel's definitions are arch/arm/bus_md.cpp, the
// host tests' tests/host/host_bus_md.cpp (fake memory, recorded
// mappings).  Private to the bus code and its tests.
#pragma once

#include <machine/types.h>

struct pglist;
struct vm_page;
struct vmspace;

namespace bus_md {

// Kernel virtual space only, no pages; 0 when none is free.  align 0 is a
// page.  nowait: never sleep for it.
vaddr_t kva_alloc(vsize_t size, vsize_t align, bool nowait);
void kva_free(vaddr_t va, vsize_t size);
// Enters a wired kernel mapping, read and write; uncached unless cacheable.
void kenter(vaddr_t va, paddr_t pa, bool cacheable);
void kremove(vaddr_t va, vsize_t size);
// pmap_update of the kernel pmap.
void kupdate();

// The physical page behind kernel address va and whether its mapping is
// uncached (no C or B bit); false when nothing maps it.
bool kernel_pa(vaddr_t va, paddr_t* pap, bool* uncachedp);
// The same in another address space (its mappings count as cached).
bool user_pa(struct vmspace* vm, vaddr_t va, paddr_t* pap);
// The kernel's address space (proc0's).
struct vmspace* kernel_vmspace();
// Whether anything of vm's address space may be in the data cache now.
bool vmspace_cached(struct vmspace* vm);

// The managed RAM, [*startp, *endp).
void physical_range(paddr_t* startp, paddr_t* endp);
// uvm_pglistalloc and uvm_pglistfree, and a page's record.
[[nodiscard]] int pglistalloc(psize_t size, paddr_t low, paddr_t high, paddr_t alignment, paddr_t boundary,
                              struct pglist* list, int nsegs, bool waitok);
void pglistfree(struct pglist* list);
struct vm_page* phys_to_page(paddr_t pa);

// The scheduler asked this CPU to yield; yield.
bool want_resched();
void preempt_now();

}  // namespace bus_md
