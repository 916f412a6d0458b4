// Host stand-in for the physical map's surroundings: a recording CPU
// operation table, fake physical memory under the real physical-page
// layer and pools, and the allocators still to come from the VM system.
#pragma once

#include <machine/pmap.h>

#include "arch/arm/pmap_internal.h"  // the hooks this environment defines

#include <string>
#include <vector>

namespace host {

// One CPU operation as called through cpufuncs.
struct cpu_op {
    std::string name;
    unsigned long a = 0;  // address, table base or register value
    unsigned long len = 0;
    bool operator==(const cpu_op& o) const { return name == o.name && a == o.a && len == o.len; }
};
// The operations since the last take, in order.  Write-backs of the
// pmap's own tables (host addresses, above 4 GB) only on request.
std::vector<cpu_op> cpu_ops_take(bool with_table_syncs = false);
// Called by the page routines' stand-ins with the destination before
// they clear or copy, while the windows map the pages; null: none.
extern void (*page_routine_hook)(unsigned long dst);

// Fake physical memory: [0, phys_size).  The boot region [0, 4 MB) appears
// at kernel virtual KVA_BASE + pa; [managed_base, phys_size) is loaded as
// the VM system's one physical segment, so its pages are managed (the
// topmost hold their own page records).
constexpr unsigned long phys_size = 8ul << 20;
constexpr unsigned long managed_base = 4ul << 20;
constexpr unsigned long kva_base = 0xf0000000ul;
void* phys(unsigned long pa);
// Where a kernel virtual address leads through the kernel pmap's entry
// at this moment, as the MMU would go; throws when nothing maps it.
void* kva_phys(unsigned long va);
// Pages for L2 tables and L1 tables handed out after this, from
// [2 MB, 4 MB); growkernel's pages come from the VM system.
unsigned long phys_pages_used();

// Resets everything above and the pmap's own globals to a pristine state.
void pmap_env_reset();
// The pmap as the board's start-up leaves it, over the fake physical
// memory (after pmap_env_reset): the kernel L1 table, the L2 tables of the
// vector page and of kernel VM from boot_kvm, the system page at 0, then
// pmap_init.  pmap_boot_down resets the environment and clears the boot
// tables, which live in fake physical memory and outlive the test, so the
// next boot finds them as the boot code leaves them.
constexpr unsigned long boot_kvm = 0xf1000000ul;
void pmap_boot_up();
void pmap_boot_down();
// The current process's pmap as the pmap sees it.
void pmap_env_set_curpmap(struct pmap* pm);
void pmap_env_set_lwp_pmap(struct lwp* l, struct pmap* pm);
// Makes the next pv allocations fail.
void pmap_env_fail_pv(bool fail);
int pmap_env_pv_outstanding();
void pmap_env_set_maxproc(int n);

}  // namespace host
