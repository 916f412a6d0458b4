// Physical map of the SA-110: per-page records, per-address-space
// structures and the pmap interface.
#pragma once

#include <machine/param.h>
#include <machine/types.h>
#include <machine/pte.h>

#include "sys/mutex.h"
#include "uvm/uvm_prot.h"

struct pmap;
struct lwp;
struct proc;
struct vm_page;

// Attribute bits shared by pv entries (pve_flags) and pages (ppi_attrs).
#define PVF_MOD 0x01      // modified through this mapping / page modified
#define PVF_REF 0x02      // referenced (the PTE is valid)
#define PVF_WIRED 0x04
#define PVF_WRITE 0x08    // protection allows writing
#define PVF_EXEC 0x10
#define PVF_UNC 0x20      // user mapping uncached because of aliasing
#define PVF_KNC 0x40      // kernel mapping uncached because of aliasing
#define PVF_NC (PVF_UNC | PVF_KNC)
#define PVF_KMPAGE 0x200  // page used by a kernel memory allocator

struct pv_entry {
    struct pv_entry* pve_next;
    struct pmap* pve_pmap;
    vaddr_t pve_va;
    u_int pve_flags;
};

// The pmap's record of one managed physical page, embedded in its
// struct vm_page.  The VM system reads PVF_MOD and PVF_REF of ppi_attrs.
struct pmap_page_info {
    struct pv_entry* ppi_pvlist;  // newest first
    uint32_t ppi_attrs;
    uint32_t ppi_uro;             // user read-only mappings
    uint32_t ppi_urw;             // user writable mappings
    union {
        struct {
            uint16_t ppi_kro_;    // kernel read-only mappings
            uint16_t ppi_krw_;    // kernel writable mappings
        } ppi_k;
        uint32_t ppi_kall;        // non-zero: some kernel mapping
    } ppi_ku;
};
#define ppi_kro ppi_ku.ppi_k.ppi_kro_
#define ppi_krw ppi_ku.ppi_k.ppi_krw_

// The machine-dependent part of struct vm_page.
struct vm_page_md {
    struct pmap_page_info pvh;
};

#define VM_MDPAGE_INIT(pg) \
    do { (pg)->mdpage.pvh = pmap_page_info{}; } while (0)
#define VM_PAGE_TO_PPI(pg) (&(pg)->mdpage.pvh)

// pmap_enter / pmap_kenter_pa flags.
#define PMAP_WIRED 0x10
#define PMAP_CANFAIL 0x20
#define PMAP_KMPAGE 0x40
#define PMAP_NOCACHE 0x100
#define PMAP_PTE 0x10000000
#define ARM32_MMAP_CACHEABLE 0x20000000
#define ARM32_MMAP_WRITECOMBINE 0x40000000

struct l2_bucket {
    pt_entry_t* l2b_va;   // the 1 KB table, NULL when none
    paddr_t l2b_pa;
    uint16_t l2b_slot;    // L1 slot (va >> 20) it serves
    uint16_t l2b_count;   // non-zero PTEs
};

#define L2_BUCKET_PER_DTABLE 16
struct l2_dtable {
    uint32_t l2d_occupancy;
    struct l2_bucket l2d_bucket[L2_BUCKET_PER_DTABLE];
};
#define L2_SIZE 256  // directories per address space

#define PMAP_DOMAINS 15
struct l1_ttable {
    struct l1_ttable* l1t_link;               // l1_list
    struct l1_ttable* l1t_lru_next;           // l1_lru_list, LRU first
    struct l1_ttable** l1t_lru_prev;
    bool l1t_on_lru;
    uint32_t l1t_use_count;
    uint8_t l1t_free_first;
    uint8_t l1t_free_next[PMAP_DOMAINS];
    paddr_t l1t_pa;
    pd_entry_t* l1t_va;
};

union pmap_cache_state {
    struct {
        union {
            uint8_t csu_cache_b[2];  // [0] I and D caches, [1] D cache
            uint16_t csu_cache;
        } cs_cache_u;
        union {
            uint8_t csu_tlb_b[2];    // [0] both TLBs, [1] D TLB
            uint16_t csu_tlb;
        } cs_tlb_u;
    } cs_s;
    uint32_t cs_all;
};
#define cs_cache_id cs_s.cs_cache_u.csu_cache_b[0]
#define cs_cache_d cs_s.cs_cache_u.csu_cache_b[1]
#define cs_cache cs_s.cs_cache_u.csu_cache
#define cs_tlb_id cs_s.cs_tlb_u.csu_tlb_b[0]
#define cs_tlb_d cs_s.cs_tlb_u.csu_tlb_b[1]
#define cs_tlb cs_s.cs_tlb_u.csu_tlb

struct pmap_statistics {
    int32_t resident_count;
    int32_t wired_count;
};

// Only the lock and the reference count of the VM object are used.
struct pmap_obj {
    kmutex_t* vmobjlock;
    int uo_refs;
};

struct pmap {
    struct pmap_obj pm_obj;
    kmutex_t pm_obj_lock;
    pd_entry_t* pm_pl1vec;
    pd_entry_t pm_l1vec;
    struct l2_dtable* pm_l2[L2_SIZE];
    struct pmap_statistics pm_stats;
    struct pmap* pm_list_next;
    struct pmap** pm_list_prev;
    struct l1_ttable* pm_l1;
    union pmap_cache_state pm_cstate;
    uint8_t pm_domain;
    bool pm_activated;
    bool pm_remove_all;
};
typedef struct pmap* pmap_t;

extern struct pmap kernel_pmap_store;
extern struct pmap* const kernel_pmap_ptr;
#define pmap_kernel() (&kernel_pmap_store)

// Board device windows, mapped at boot.
struct pmap_devmap {
    vaddr_t pd_va;
    paddr_t pd_pa;
    psize_t pd_size;
    uint32_t pd_prot;
    uint32_t pd_cache;  // 0 uncached, 1 cacheable, 2 page-table mode
};
#define PTE_NOCACHE 0
#define PTE_CACHE 1
#define PTE_PAGETABLE 2

// Boot chunk record: a physically contiguous piece of memory and where the
// boot code mapped it.
struct bootmem_chunk {
    struct bootmem_chunk* bc_link = nullptr;
    paddr_t bc_pa = 0;
    vaddr_t bc_va = 0;
    vsize_t bc_size = 0;  // bytes
    int bc_cache = 0;     // PTE_NOCACHE, PTE_CACHE or PTE_PAGETABLE
    int bc_prot = 0;      // VM_PROT_* bits
};
extern struct bootmem_chunk* kernel_pt_list;
extern struct bootmem_chunk kernel_l1pt;
extern struct bootmem_chunk systempage;
extern vaddr_t vector_page;

extern struct l1_ttable static_l1;
extern vaddr_t virtual_avail, virtual_end;
extern vaddr_t pmap_curmaxkvaddr;
extern vaddr_t csrcp, cdstp, memhook;
extern pt_entry_t *csrc_pte, *cdst_pte;
extern bool pmap_initialized;
extern int pmap_kmpages;
struct sysctllog;
// Creates machdep.kmpages (run by sysctl_init through the set-up link set).
extern "C" void sysctl_machdep_pmap_setup(struct sysctllog** clog);
extern int block_userspace_access;
extern kmutex_t pmap_lock;
extern const int32_t pmap_vac_flags[4][4];
extern const struct pmap_devmap* pmap_devmap_table;
extern void (*pmap_zero_page_func)(paddr_t);
extern void (*pmap_copy_page_func)(paddr_t, paddr_t);

// Descriptor templates.
void pmap_pte_init_generic(void);
void pmap_pte_init_sa1(void);

// Boot-time helpers.
void pmap_map_section(vaddr_t l1pt, vaddr_t va, paddr_t pa, int prot, int cache);
void pmap_map_entry(vaddr_t l1pt, vaddr_t va, paddr_t pa, int prot, int cache);
void pmap_link_l2pt(vaddr_t l1pt, vaddr_t va, struct bootmem_chunk* chunk);
vsize_t pmap_map_chunk(vaddr_t l1pt, vaddr_t va, paddr_t pa, vsize_t size, int prot, int cache);
void pmap_devmap_register(const struct pmap_devmap* table);
void pmap_devmap_bootstrap(vaddr_t l1pt, const struct pmap_devmap* table);
const struct pmap_devmap* pmap_devmap_find_pa(paddr_t pa, psize_t size);
const struct pmap_devmap* pmap_devmap_find_va(vaddr_t va, vsize_t size);
void pmap_bootstrap(vaddr_t vstart, vaddr_t vend);
void pmap_init_l1(struct l1_ttable* l1, pd_entry_t* l1pt);
void pmap_alloc_specials(int pages, vaddr_t* vap, pt_entry_t** ptep);
bool pmap_set_pt_cache_mode(pd_entry_t* l1, vaddr_t va, size_t npages);
void pmap_init(void);
void pmap_postinit(void);

// Address spaces.
struct pmap* pmap_create(void);
void pmap_reference(struct pmap* pm);
void pmap_destroy(struct pmap* pm);
void pmap_activate(struct lwp* l);
void pmap_deactivate(struct lwp* l);
void pmap_update(struct pmap* pm);
void pmap_remove_all(struct pmap* pm);
vaddr_t pmap_growkernel(vaddr_t maxkvaddr);
void pmap_virtual_space(vaddr_t* start, vaddr_t* end);
paddr_t pmap_kernel_L1_addr(void);
u_int arm32_mmap_flags(paddr_t cookie);

// Mappings.
int pmap_enter(struct pmap* pm, vaddr_t va, paddr_t pa, int prot, u_int flags);
void pmap_remove(struct pmap* pm, vaddr_t sva, vaddr_t eva);
void pmap_protect(struct pmap* pm, vaddr_t sva, vaddr_t eva, int prot);
void pmap_unwire(struct pmap* pm, vaddr_t va);
bool pmap_extract(struct pmap* pm, vaddr_t va, paddr_t* pap);
void pmap_kenter_pa(vaddr_t va, paddr_t pa, int prot, u_int flags);
void pmap_kremove(vaddr_t va, vsize_t len);
void pmap_icache_sync_range(struct pmap* pm, vaddr_t sva, vaddr_t eva);
bool pmap_get_pde_pte(struct pmap* pm, vaddr_t va, pd_entry_t** pdp, pt_entry_t** ptp);
bool pmap_get_pde(struct pmap* pm, vaddr_t va, pd_entry_t** pdp);
void vector_page_setprot(int prot);

// Page tracking.
bool pmap_clear_modify(struct pmap_page_info* md);
bool pmap_clear_reference(struct pmap_page_info* md);
void pmap_page_protect(struct pmap_page_info* md, int prot);
int pmap_fault_fixup(struct pmap* pm, vaddr_t va, int ftype, int user);
void pmap_zero_page_generic(paddr_t pa);
void pmap_copy_page_generic(paddr_t src, paddr_t dst);
struct pv_entry* pmap_remove_pv(struct pmap_page_info* md, struct pmap* pm, vaddr_t va);
u_int pmap_modify_pv(struct pmap_page_info* md, struct pmap* pm, vaddr_t va, u_int clr, u_int set);
void pmap_vac_me_harder(struct pmap_page_info* md, struct pmap* pm, vaddr_t va);
void pmap_vac_me_user(struct pmap_page_info* md, struct pmap* pm, vaddr_t va);
bool pmap_clean_page(struct pmap_page_info* md, bool is_src);
void pmap_clearbit(struct pmap_page_info* md, u_int bits);

bool pmap_pageidlezero(paddr_t pa);
extern int kernel_debug;
void pmap_procwr(struct proc* p, vaddr_t va, vsize_t len);
extern paddr_t avail_start, avail_end;
extern vaddr_t msgbufaddr;
void pmap_dump(struct pmap* pm);
void pmap_dump_all(void);
