// Shared inside the physical map only, and with its tests and the host
// environment it runs over.
#pragma once

#include <machine/pmap.h>

#include "sys/ilist.h"

// The board's layout, also where the host's stand-in machine has none.
#ifndef KERNEL_BASE
#define KERNEL_BASE 0xf0000000ul
#endif

#define L2_DIR_IDX(va) ((uint32_t)(va) >> 24)
#define L2_BUCKET_IDX(va) (((uint32_t)(va) >> 20) & 15)
#define L2_PTE_VALID(pte) (((pte) & L2_TYPE_MASK) != L2_TYPE_INV)
#define L2_S_WRITABLE(pte) (((pte) & pte_l2_s_prot_w) == pte_l2_s_prot_w)

extern kmutex_t l1_lru_lock;
extern struct l1_ttable* l1_list;
extern struct l1_ttable* l1_lru_head;
extern struct l1_ttable** l1_lru_tail;
extern struct pmap* pmap_pmaps;

// Every L1 table; those with a free domain, least used first; every pmap.
using l1_table_list = islist<&l1_ttable::l1t_link>;
using l1_lru_queue = itailq<&l1_ttable::l1t_lru_next, &l1_ttable::l1t_lru_prev>;
using pmap_list = ilist<&pmap::pm_list_next, &pmap::pm_list_prev>;
extern vaddr_t pmap_kernel_l2dtable_kva, pmap_kernel_l2ptp_kva;
extern paddr_t pmap_kernel_l2ptp_phys;

void pmap_pte_sync(const void* p, size_t n);
void pmap_pte_store(pt_entry_t* ptep, pt_entry_t pte);
void pmap_pte_store_cur(struct pmap* pm, pt_entry_t* ptep, pt_entry_t pte);
bool pmap_is_current(struct pmap* pm);
bool pmap_is_cached(struct pmap* pm);
void pmap_tlb_flushID_SE(struct pmap* pm, vaddr_t va, u_int flags);
void pmap_tlb_flushID(struct pmap* pm);
void pmap_cache_wbinv_page(struct pmap* pm, vaddr_t va, bool do_inv, u_int flags);
void pmap_cache_wbinv_all(struct pmap* pm, u_int flags);
struct l2_bucket* pmap_get_l2_bucket(struct pmap* pm, vaddr_t va);
void pmap_free_l2_bucket(struct pmap* pm, struct l2_bucket* l2b);
void l1_lru_insert_tail(struct l1_ttable* l1);
u_int pmap_domain_value(const struct pmap* pm);
void pmap_enter_pv(struct pmap_page_info* md, struct pv_entry* pv, struct pmap* pm, vaddr_t va,
                   u_int flags);
struct l2_bucket* pmap_alloc_l2_bucket(struct pmap* pm, vaddr_t va);
// Whether pm's mapping of va (to pa) is on the page's pv list, as
// pmap_enter's are; pmap_kenter_pa's and start-up's are not.  Takes no
// lock (the debugger's question, asked with the kernel stopped).
bool pmap_pv_mapped(struct pmap* pm, vaddr_t va, paddr_t pa);

// What the pmap needs from its surroundings: the VM system's page records
// and allocators and a way to reach physical memory.  Page records, pv
// entries and the pmap's pools are the VM system's and the pools' in both
// builds (pmap_vm.cpp); the rest the kernel (pmap_md.cpp and the stand-ins
// of pmap_standin.cpp) and the host tests (tests/host/host_pmap_env.cpp)
// provide.  Private to the pmap, its tests and that host environment.
//
// The managed page record of pa, or NULL when pa is not managed.
struct pmap_page_info* pmap_md_page(paddr_t pa);
// Physical address of a managed page record.
paddr_t pmap_md_page_pa(struct pmap_page_info* md);
// Memory that the pmap itself mapped at va (pa): where the CPU reaches it.
void* pmap_md_direct(vaddr_t va, paddr_t pa);
// A fresh page for kernel tables: pa, or (paddr_t)-1 when none is left.
paddr_t pmap_md_page_alloc(void);
// Zeroed, 1 KB aligned L2 table memory and its physical address.
pt_entry_t* pmap_md_l2ptp_alloc(paddr_t* pap);
void pmap_md_l2ptp_free(pt_entry_t* va, paddr_t pa);
// The page allocator under the L2 table cache: NULL for the kernel's
// default.  Its pages must be mapped by the kernel pmap.
struct pool_allocator* pmap_md_l2ptp_allocator(void);
struct l2_dtable* pmap_md_l2dtable_alloc(void);
void pmap_md_l2dtable_free(struct l2_dtable* l2);
struct pv_entry* pmap_md_pv_alloc(void);
void pmap_md_pv_free(struct pv_entry* pv);
struct pmap* pmap_md_pmap_alloc(void);
void pmap_md_pmap_free(struct pmap* pm);
// The address space of the current lwp's process (NULL: kernel only).
struct pmap* pmap_md_curpmap(void);
// The address space of an lwp.
struct pmap* pmap_md_lwp_pmap(struct lwp* l);
// Whether the lwp's process is on its way out.
bool pmap_md_lwp_exiting(struct lwp* l);
// The kernel virtual address of memory reached through pmap_md_direct.
vaddr_t pmap_md_kva_of(const void* p);
// Creating the pmap's pools at bootstrap, their low-water marks later.
// The pv-entry pool's pages: wired kernel pages until pmap_init.
extern struct pool_allocator pmap_bootstrap_pv_allocator;
void pmap_md_bootstrap_pools(void);
void pmap_md_pools_init(void);
void pmap_md_pools_postinit(void);
// First and end address of managed physical memory.
void pmap_md_phys_range(paddr_t* start, paddr_t* end);
int pmap_md_maxproc(void);
struct l1_ttable* pmap_md_l1_descriptors(int n);
// Kernel virtual space only, no pages; 0 when exhausted.
vaddr_t pmap_md_kva_alloc(vsize_t size);
// Physically contiguous, aligned memory: false when none can be had.
bool pmap_md_contig_alloc(psize_t size, psize_t align, paddr_t* pap);
