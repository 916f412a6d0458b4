// Shared inside the physical map only.
#pragma once

#include <machine/pmap.h>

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
