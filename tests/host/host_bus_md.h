// Host stand-in for what bus space and bus DMA need of the VM system
// (arch/arm/bus_md.h): host memory posing as kernel virtual memory, with
// physical addresses the test chooses, and every mapping recorded.
#pragma once

#include <stddef.h>

#include <machine/types.h>

#include <vector>

struct vmspace;

namespace host {

struct bus_md_kenter {
    vaddr_t va;
    paddr_t pa;
    bool cacheable;
    bool operator==(const bus_md_kenter&) const = default;
};

// Forgets every translation, mapping and allocation; physical memory for
// page allocations is [0, 64 MiB), nothing allocated.
void bus_md_reset();
// The pages of [p, p + len) (page-aligned host memory) translate to
// consecutive physical pages from pa, in address space vm (NULL: the
// kernel's); uncached mappings count as coherent.
void bus_md_map(const void* p, size_t len, paddr_t pa, bool uncached = false, struct vmspace* vm = nullptr);
// Host memory behind a physical address, as the device would reach it.
void* bus_md_pa_ptr(paddr_t pa);
// Virtual-space reservations fail from now on (or no longer).
void bus_md_fail_kva(bool fail);
// Page allocations come from [start, end) from now on.
void bus_md_set_phys(paddr_t start, paddr_t end);
// Whether vm's address space may be cached (default: yes).
void bus_md_set_cached(struct vmspace* vm, bool cached);
// What has been entered, removed and freed since the reset.
const std::vector<bus_md_kenter>& bus_md_kenters();
const std::vector<paddr_t>& bus_md_freed_pages();
size_t bus_md_kva_live();
int bus_md_updates();

}  // namespace host
