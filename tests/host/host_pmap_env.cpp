// Host stand-in of what the physical map needs from the VM system and the
// pools (see host_pmap.h).  Managed pages and pv entries are the real
// ones: the managed range is loaded as a physical segment, as at boot.
#include <machine/cpu.h>
#include <machine/pmap.h>

#include <stdlib.h>
#include <string.h>

#include <map>
#include <stdexcept>

#include "sys/pool.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_pmap.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_page.h"

extern struct pool pmap_pv_pool;
extern struct pool_cache pmap_cache, pmap_l2dtable_cache, pmap_l2ptp_cache;

namespace {
constexpr unsigned long npages = host::phys_size / PAGE_SIZE;
constexpr unsigned long alloc_base = 2ul << 20;

unsigned char* mem() {
    static unsigned char* m = static_cast<unsigned char*>(aligned_alloc(PAGE_SIZE, host::phys_size));
    return m;
}
unsigned long next_page = alloc_base;
pmap* curpm;
std::map<lwp*, pmap*> lwp_pmaps;
int maxproc = 15;

std::vector<l1_ttable*> l1_arrays;
}  // namespace

void* host::phys(unsigned long pa) {
    if (pa >= host::phys_size) throw std::out_of_range("fake physical address out of range");
    return mem() + pa;
}
void* host::kva_phys(unsigned long va) {
    paddr_t pa;
    if (!pmap_extract(pmap_kernel(), va, &pa)) throw std::out_of_range("kernel address not mapped");
    return host::phys(pa);
}
unsigned long host::phys_pages_used() { return (next_page - alloc_base) / PAGE_SIZE; }

void host::pmap_env_set_curpmap(pmap* pm) { curpm = pm; }
void host::pmap_env_set_lwp_pmap(lwp* l, pmap* pm) { lwp_pmaps[l] = pm; }
void host::pmap_env_fail_pv(bool f) {
    pool_sethardlimit(&pmap_pv_pool, f ? (int)pmap_pv_pool.pr_nout : -1, nullptr, 0);
}
int host::pmap_env_pv_outstanding() { return (int)pmap_pv_pool.pr_nout; }

namespace {
// Gives back the pv entries a test left on managed pages and takes the
// pmap's pools down; the next pmap_bootstrap creates them afresh.
void pools_reset() {
    // Objects a test left behind stay with their pages.
    for (pool_cache* pc : {&pmap_cache, &pmap_l2dtable_cache, &pmap_l2ptp_cache}) {
        if (pc->pc_pool.pr_wchan == nullptr) continue;
        pool_cache_bootstrap_destroy(pc);
        memset(static_cast<void*>(pc), 0, sizeof *pc);
    }
    if (pmap_pv_pool.pr_wchan == nullptr) return;
    for (paddr_t pa = host::managed_base; pa < host::phys_size; pa += PAGE_SIZE) {
        vm_page* pg = vm_nphysseg != 0 ? uvm_phys_to_vm_page(pa) : nullptr;
        if (pg == nullptr) continue;
        pmap_page_info* md = VM_PAGE_TO_PPI(pg);
        while (pv_entry* pv = md->ppi_pvlist) {
            md->ppi_pvlist = pv->pve_next;
            pool_put(&pmap_pv_pool, pv);
        }
    }
    // What is still out was dropped by a test that stopped at a panic;
    // the pool keeps those pages.
    pool_destroy(&pmap_pv_pool);
    pmap_pv_pool = pool{};
}

// The boot's loading of the managed range as the one physical segment.
void uvm_segments_reset() {
    host::uvm_reset();
    uvm = {};
    uvmexp = {};
    memset(vm_physmem, 0, sizeof vm_physmem);
    vm_nphysseg = 0;
    virtual_space_start = virtual_space_end = 0;
    uvm_maxkaddr = 0;
    uvm_setpagesize();
    // The first page is held back from the free lists, so the boot
    // allocation of the page records comes from the top and the whole
    // range keeps its records.
    uvm_page_physload(atop(host::managed_base), atop(host::phys_size), atop(host::managed_base) + 1,
                      atop(host::phys_size), VM_FREELIST_DEFAULT);
    // The page records live in host memory, not in the fake physical map.
    host::uvm_pmap_standin(true);
    vaddr_t s, e;
    uvm_page_init(&s, &e);
    host::uvm_pmap_standin(false);
}
}  // namespace
void host::pmap_env_set_maxproc(int n) { maxproc = n; }

void host::pmap_env_reset() {
    memset(mem(), 0, host::phys_size);
    pools_reset();
    (void)host::console_take();
    uvm_segments_reset();
    next_page = alloc_base;
    curpm = nullptr;
    lwp_pmaps.clear();
    maxproc = 15;
    for (l1_ttable* a : l1_arrays) delete[] a;
    l1_arrays.clear();
    (void)host::cpu_ops_take();
}

void* pmap_md_direct(vaddr_t, paddr_t pa) { return host::phys(pa); }
vaddr_t pmap_md_kva_of(const void* p) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    if (c >= mem() && c < mem() + host::phys_size) return host::kva_base + (vaddr_t)(c - mem());
    return (vaddr_t)p;
}

namespace {
// Pages for the pmap's own tables below the managed range.
paddr_t table_page_alloc() {
    if (next_page >= host::managed_base) return (paddr_t)-1;
    paddr_t pa = next_page;
    next_page += PAGE_SIZE;
    return pa;
}
}  // namespace

// L2 table pages come from the fake physical memory the kernel pmap maps
// (page-table pages are never given back: a reset reclaims them).
namespace {
void* l2ptp_page_alloc(pool*, int) {
    paddr_t pa = table_page_alloc();
    return pa == (paddr_t)-1 ? nullptr : host::phys(pa);
}
void l2ptp_page_free(pool*, void*) {}
pool_allocator l2ptp_pages = {l2ptp_page_alloc, l2ptp_page_free, 0, {}, {}, 0, 0, 0};
}  // namespace
struct pool_allocator* pmap_md_l2ptp_allocator(void) { return &l2ptp_pages; }
struct pmap* pmap_md_curpmap(void) { return curpm; }
struct pmap* pmap_md_lwp_pmap(struct lwp* l) {
    auto it = lwp_pmaps.find(l);
    return it == lwp_pmaps.end() ? nullptr : it->second;
}
bool pmap_md_lwp_exiting(struct lwp*) { return false; }
int pmap_md_maxproc(void) { return maxproc; }
struct l1_ttable* pmap_md_l1_descriptors(int n) {
    l1_arrays.push_back(new l1_ttable[n]{});
    return l1_arrays.back();
}
vaddr_t pmap_md_kva_alloc(vsize_t size) {
    static vaddr_t next = 0xf1200000;  // inside the boot tables of the test fixture
    vaddr_t va = next;
    next += size;
    return va;
}
bool pmap_md_contig_alloc(psize_t size, psize_t align, paddr_t* pap) {
    next_page = (next_page + align - 1) & ~(align - 1);
    if (next_page + size > host::managed_base) return false;
    *pap = next_page;
    next_page += size;
    return true;
}

namespace {
constexpr paddr_t kBootL1 = 0x4000;
constexpr paddr_t kBootL2Vec = 0x8000;
constexpr paddr_t kBootL2Kvm = 0x9000;
bootmem_chunk boot_l2[2];  // linked into kernel_pt_list
}  // namespace

void host::pmap_boot_up() {
    pmap_env_reset();
    kernel_pmap_store = pmap{};
    static_l1 = l1_ttable{};
    kernel_pt_list = nullptr;
    pmap_devmap_table = nullptr;
    pmap_initialized = false;
    msgbufaddr = 0;
    vector_page = 0;
    pmap_kmpages = 0;
    pmap_pte_init_sa1();
    kernel_l1pt = {nullptr, kBootL1, kva_base + kBootL1};
    const vaddr_t l1va = kernel_l1pt.bc_va;
    pmap_map_chunk(l1va, kva_base, 0, phys_size, VM_PROT_READ | VM_PROT_WRITE, PTE_CACHE);
    const paddr_t pas[2] = {kBootL2Vec, kBootL2Kvm};
    const vaddr_t vas[2] = {0, boot_kvm};
    for (int i = 0; i < 2; i++) {
        boot_l2[i] = {nullptr, pas[i], kva_base + pas[i]};
        pmap_link_l2pt(l1va, vas[i], &boot_l2[i]);
    }
    systempage = {nullptr, 0x1000, kva_base + 0x1000};
    pmap_map_entry(l1va, 0, systempage.bc_pa, VM_PROT_READ | VM_PROT_WRITE, PTE_CACHE);
    pmap_bootstrap(boot_kvm, 0xfd000000);
    pmap_init();
}

void host::pmap_boot_down() {
    pmap_env_reset();
    memset(phys(kBootL1), 0, 0x4000);
    memset(phys(kBootL2Vec), 0, PAGE_SIZE);
    memset(phys(kBootL2Kvm), 0, PAGE_SIZE);
}

