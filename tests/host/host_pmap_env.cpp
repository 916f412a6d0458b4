// Host stand-in of what the physical map needs from the VM system and the
// pools (see host_pmap.h).
#include <machine/cpu.h>
#include <machine/pmap.h>

#include <stdlib.h>
#include <string.h>

#include <map>
#include <stdexcept>
#include <set>

#include "tests/host/host_pmap.h"

namespace {
constexpr unsigned long npages = host::phys_size / PAGE_SIZE;
constexpr unsigned long nmanaged = (host::phys_size - host::managed_base) / PAGE_SIZE;
constexpr unsigned long alloc_base = 2ul << 20;

unsigned char* mem() {
    static unsigned char* m = static_cast<unsigned char*>(aligned_alloc(PAGE_SIZE, host::phys_size));
    return m;
}
pmap_page_info mds[nmanaged];
unsigned long next_page = alloc_base;
std::vector<paddr_t> free_l2;  // 1 KB table slots
pmap* curpm;
std::map<lwp*, pmap*> lwp_pmaps;
bool fail_pv;
int pv_out;
int maxproc = 15;

// Everything handed out, so a reset frees what a test left mapped.
template <typename T>
std::set<T*>& live() {
    static std::set<T*> s;
    return s;
}
template <typename T>
T* make() {
    T* p = new T{};
    live<T>().insert(p);
    return p;
}
template <typename T>
void unmake(T* p) {
    if (live<T>().erase(p) != 1) throw std::logic_error("freeing an object the pmap never got");
    delete p;
}
template <typename T>
void unmake_all() {
    for (T* p : live<T>()) delete p;
    live<T>().clear();
}
std::vector<l1_ttable*> l1_arrays;
}  // namespace

void* host::phys(unsigned long pa) {
    if (pa >= host::phys_size) throw std::out_of_range("fake physical address out of range");
    return mem() + pa;
}
unsigned long host::phys_pages_used() { return (next_page - alloc_base) / PAGE_SIZE; }

void host::pmap_env_set_curpmap(pmap* pm) { curpm = pm; }
void host::pmap_env_set_lwp_pmap(lwp* l, pmap* pm) { lwp_pmaps[l] = pm; }
void host::pmap_env_fail_pv(bool f) { fail_pv = f; }
int host::pmap_env_pv_outstanding() { return pv_out; }
void host::pmap_env_set_maxproc(int n) { maxproc = n; }

void host::pmap_env_reset() {
    memset(mem(), 0, host::phys_size);
    for (auto& md : mds) md = pmap_page_info{};
    next_page = alloc_base;
    free_l2.clear();
    curpm = nullptr;
    lwp_pmaps.clear();
    fail_pv = false;
    pv_out = 0;
    maxproc = 15;
    unmake_all<l2_dtable>();
    unmake_all<pv_entry>();
    unmake_all<pmap>();
    for (l1_ttable* a : l1_arrays) delete[] a;
    l1_arrays.clear();
    (void)host::cpu_ops_take();
}

struct pmap_page_info* pmap_md_page(paddr_t pa) {
    if (pa < host::managed_base || pa >= host::phys_size) return nullptr;
    return &mds[(pa - host::managed_base) / PAGE_SIZE];
}
paddr_t pmap_md_page_pa(struct pmap_page_info* md) {
    return host::managed_base + (paddr_t)(md - mds) * PAGE_SIZE;
}
void* pmap_md_direct(vaddr_t, paddr_t pa) { return host::phys(pa); }
vaddr_t pmap_md_kva_of(const void* p) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    if (c >= mem() && c < mem() + host::phys_size) return host::kva_base + (vaddr_t)(c - mem());
    return (vaddr_t)p;
}

paddr_t pmap_md_page_alloc(void) {
    if (next_page >= host::managed_base) return (paddr_t)-1;
    paddr_t pa = next_page;
    next_page += PAGE_SIZE;
    return pa;
}

pt_entry_t* pmap_md_l2ptp_alloc(paddr_t* pap) {
    if (free_l2.empty()) {
        paddr_t pa = pmap_md_page_alloc();
        if (pa == (paddr_t)-1) return nullptr;
        for (int i = 3; i >= 0; i--) free_l2.push_back(pa + i * L2_TABLE_SIZE_REAL);
    }
    paddr_t pa = free_l2.back();
    free_l2.pop_back();
    memset(host::phys(pa), 0, L2_TABLE_SIZE_REAL);
    *pap = pa;
    return static_cast<pt_entry_t*>(host::phys(pa));
}
void pmap_md_l2ptp_free(pt_entry_t* va, paddr_t pa) {
    for (int i = 0; i < L2_ENTRIES; i++)
        if (va[i] != 0) throw std::logic_error("L2 table freed with live entries");
    free_l2.push_back(pa);
}
struct l2_dtable* pmap_md_l2dtable_alloc(void) { return make<l2_dtable>(); }
void pmap_md_l2dtable_free(struct l2_dtable* l2) { unmake(l2); }
struct pv_entry* pmap_md_pv_alloc(void) {
    if (fail_pv) return nullptr;
    pv_out++;
    return make<pv_entry>();
}
void pmap_md_pv_free(struct pv_entry* pv) {
    pv_out--;
    unmake(pv);
}
struct pmap* pmap_md_pmap_alloc(void) { return make<pmap>(); }
void pmap_md_pmap_free(struct pmap* pm) { unmake(pm); }
struct pmap* pmap_md_curpmap(void) { return curpm; }
struct pmap* pmap_md_lwp_pmap(struct lwp* l) {
    auto it = lwp_pmaps.find(l);
    return it == lwp_pmaps.end() ? nullptr : it->second;
}
bool pmap_md_lwp_exiting(struct lwp*) { return false; }
void pmap_md_bootstrap_pools(void) {}
void pmap_md_pools_init(void) {}
void pmap_md_pools_postinit(void) {}
void pmap_md_phys_range(paddr_t* start, paddr_t* end) {
    *start = host::managed_base;
    *end = host::phys_size;
}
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
