// VM start-up, in its one order: physical pages, then maps and the kernel
// object, kernel memory, the caches that need kernel memory, the pmap's
// own set-up, pagers, and the caches of the VM layers above.

#include <machine/pmap.h>

#include "lib/libkern/libkern.h"
#include "sys/pool.h"
#include "sys/vmem.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "uvm/uvm_amap.h"
#include "uvm/uvm_anon.h"
#include "uvm/uvm_loan.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pdpolicy.h"
#include "uvm/uvm_readahead.h"

void uvm_init(void) {
    if (uvmexp.pagesize == 0) panic("uvm_init: page size not set");

    memset(&uvm, 0, sizeof uvm);
    averunnable.fscale = 2048;

    vaddr_t kvm_start, kvm_end;
    uvm_page_init(&kvm_start, &kvm_end);

    uvm_map_init();
    uao_init();
    uvm_km_bootstrap(kvm_start, kvm_end);

    uvm_map_init_caches();
    uvm_amap_init();

    pmap_init();
    uvm_km_init();

    uvm_pager_init();
    uvm_loan_init();
    uvm_emap_sysinit();

    // The kernel object can now take swap slots.
    (void)uao_create(UVM_KERNEL_OBJECT_SIZE, UAO_FLAG_KERNSWAP);

    uvmpdpol_reinit();
    uvm_anon_init();
    uvm_uarea_init();
    uvm_ra_init();
}

// The page-cache windows' history buffer is not kept.
void ubchist_init(void) {}

namespace {
enum class meta_source : uint8_t { unset, arena, pages };
}

struct vmem* pool_meta_arena(struct pool_allocator* pa) {
    static meta_source meta, vmem_meta;
    meta_source& from = pa == &pool_allocator_vmem_meta ? vmem_meta : meta;
    if (from == meta_source::unset) from = kmem_meta_arena != nullptr ? meta_source::arena : meta_source::pages;
    return from == meta_source::arena ? kmem_meta_arena : nullptr;
}
