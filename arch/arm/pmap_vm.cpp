// The physical map's side of the VM system: managed pages are the
// vm_pages of the physical segments; pv entries, pmaps, L2 directories
// and L2 tables come from their pools.
#include <machine/cpufunc.h>
#include <machine/pmap.h>

#include <stddef.h>

#include "arch/arm/pmap_internal.h"
#include "sys/pool.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_page.h"

struct pool pmap_pv_pool;
struct pool_cache pmap_cache;
struct pool_cache pmap_l2dtable_cache;
struct pool_cache pmap_l2ptp_cache;

// Objects come back to their cache in the state they left it, so the
// zeroing is paid once per object.
static int pmap_pmap_ctor(void*, void* obj, int) {
    __builtin_memset(obj, 0, sizeof(struct pmap));
    return 0;
}
static int pmap_l2dtable_ctor(void*, void* obj, int) {
    __builtin_memset(obj, 0, sizeof(struct l2_dtable));
    return 0;
}
// Tables go back to the cache empty, so the zeroing and the write-back
// from the data cache (which the table walk does not see) hold for them.
static int pmap_l2ptp_ctor(void*, void* obj, int) {
    __builtin_memset(obj, 0, L2_TABLE_SIZE_REAL);
    if (pmap_needs_pte_sync) cpu_dcache_wb_range(pmap_md_kva_of(obj), L2_TABLE_SIZE_REAL);
    return 0;
}

struct pmap_page_info* pmap_md_page(paddr_t pa) {
    struct vm_page* pg = uvm_phys_to_vm_page(pa);
    return pg != NULL ? VM_PAGE_TO_PPI(pg) : NULL;
}

paddr_t pmap_md_page_pa(struct pmap_page_info* md) {
    // md is the mdpage.pvh of a vm_page: step back to the page.
    const size_t off = offsetof(struct vm_page, mdpage) + offsetof(struct vm_page_md, pvh);
    struct vm_page* pg = reinterpret_cast<struct vm_page*>(reinterpret_cast<char*>(md) - off);
    return VM_PAGE_TO_PHYS(pg);
}

// Before the VM system is up its free lists do not exist yet: the page is
// taken from the segments directly.
paddr_t pmap_md_page_alloc(void) {
    paddr_t pa;
    if (!uvm.page_init_done) return uvm_page_physget(&pa) ? pa : (paddr_t)-1;
    struct vm_page* pg = uvm_pagealloc_strat(NULL, 0, NULL, UVM_PGA_USERESERVE, UVM_PGA_STRAT_NORMAL, 0);
    return pg != NULL ? VM_PAGE_TO_PHYS(pg) : (paddr_t)-1;
}

struct pv_entry* pmap_md_pv_alloc(void) {
    return static_cast<struct pv_entry*>(pool_get(&pmap_pv_pool, PR_NONBLOCK));
}

void pmap_md_pv_free(struct pv_entry* pv) { pool_put(&pmap_pv_pool, pv); }

// pv entries are wanted before pmap_init: their pages then are wired
// kernel pages, and those given back are kept for the pool's later
// requests.  Once pmap_init has run the pool uses the normal allocator.
namespace {
void* free_bootstrap_pages;  // linked through each page's first word
vaddr_t last_bootstrap_page;

void* pmap_bootstrap_pv_page_alloc(struct pool* pp, int flags) {
    if (pmap_initialized) return pool_allocator_kmem.pa_alloc(pp, flags);
    if (void* page = free_bootstrap_pages) {
        free_bootstrap_pages = *static_cast<void**>(page);
        return page;
    }
    const int kmflags = UVM_KMF_WIRED | ((flags & PR_SLEEPOK) ? 0 : UVM_KMF_NOWAIT);
    const vaddr_t va = uvm_km_alloc(kernel_map, PAGE_SIZE, 0, kmflags);
    if (va > last_bootstrap_page) last_bootstrap_page = va;
    return reinterpret_cast<void*>(va);
}

void pmap_bootstrap_pv_page_free(struct pool* pp, void* page) {
    if (reinterpret_cast<vaddr_t>(page) <= last_bootstrap_page) {
        *static_cast<void**>(page) = free_bootstrap_pages;
        free_bootstrap_pages = page;
        return;
    }
    if (pmap_initialized) pool_allocator_kmem.pa_free(pp, page);
}
}  // namespace

struct pool_allocator pmap_bootstrap_pv_allocator = {pmap_bootstrap_pv_page_alloc, pmap_bootstrap_pv_page_free,
                                                     0, {}, {}, 0, 0, 0};

struct pmap* pmap_md_pmap_alloc(void) {
    return static_cast<struct pmap*>(pool_cache_get(&pmap_cache, PR_SLEEPOK));
}
void pmap_md_pmap_free(struct pmap* pm) { pool_cache_put(&pmap_cache, pm); }

struct l2_dtable* pmap_md_l2dtable_alloc(void) {
    return static_cast<struct l2_dtable*>(pool_cache_get(&pmap_l2dtable_cache, PR_NONBLOCK));
}
void pmap_md_l2dtable_free(struct l2_dtable* l2) { pool_cache_put(&pmap_l2dtable_cache, l2); }

pt_entry_t* pmap_md_l2ptp_alloc(paddr_t* pap) {
    pt_entry_t* t = static_cast<pt_entry_t*>(pool_cache_get(&pmap_l2ptp_cache, PR_NONBLOCK));
    if (t == NULL) return NULL;
    if (!pmap_extract(pmap_kernel(), pmap_md_kva_of(t), pap)) panic("pmap_md_l2ptp_alloc: table unmapped");
    return t;
}
void pmap_md_l2ptp_free(pt_entry_t* va, paddr_t pa) { pool_cache_put_paddr(&pmap_l2ptp_cache, va, pa); }

void pmap_md_bootstrap_pools(void) {
    pool_cache_bootstrap(&pmap_cache, sizeof(struct pmap), 0, 0, 0, "pmappl", NULL, SPL_NONE, pmap_pmap_ctor,
                         NULL, NULL);
    pool_init(&pmap_pv_pool, sizeof(struct pv_entry), 0, 0, 0, "pvepl", &pmap_bootstrap_pv_allocator, SPL_NONE);
    pool_cache_bootstrap(&pmap_l2dtable_cache, sizeof(struct l2_dtable), 0, 0, 0, "l2dtblpl", NULL, SPL_NONE,
                         pmap_l2dtable_ctor, NULL, NULL);
    pool_cache_bootstrap(&pmap_l2ptp_cache, L2_TABLE_SIZE_REAL, L2_TABLE_SIZE_REAL, 0, 0, "l2ptppl",
                         pmap_md_l2ptp_allocator(), SPL_NONE, pmap_l2ptp_ctor, NULL, NULL);
}

void pmap_md_pools_init(void) { pool_setlowat(&pmap_pv_pool, 512); }

void pmap_md_pools_postinit(void) {
    pool_cache_setlowat(&pmap_l2ptp_cache, 16);
    pool_cache_setlowat(&pmap_l2dtable_cache, 40);
}

void pmap_md_phys_range(paddr_t* start, paddr_t* end) {
    if (vm_nphysseg == 0) {
        *start = *end = 0;
        return;
    }
    *start = ptoa(vm_physmem[0].avail_start);
    *end = ptoa(vm_physmem[vm_nphysseg - 1].avail_end);
}
