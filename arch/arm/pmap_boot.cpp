// Physical map: descriptor templates, boot-time table construction, the
// device map and the kernel pmap's bootstrap.
#include <machine/pmap.h>

#include <machine/cpu.h>
#include <machine/cpufunc.h>

#include "arch/arm/pmap_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/systm.h"

pt_entry_t pte_l1_s_cache_mode, pte_l1_s_cache_mode_pt, pte_l1_s_cache_mask;
pt_entry_t pte_l2_l_cache_mode, pte_l2_l_cache_mode_pt, pte_l2_l_cache_mask;
pt_entry_t pte_l2_s_cache_mode, pte_l2_s_cache_mode_pt, pte_l2_s_cache_mask;
pt_entry_t pte_l1_s_wc_mode, pte_l2_l_wc_mode, pte_l2_s_wc_mode;
pt_entry_t pte_l1_s_prot_u, pte_l1_s_prot_w, pte_l1_s_prot_ro, pte_l1_s_prot_mask;
pt_entry_t pte_l2_s_prot_u, pte_l2_s_prot_w, pte_l2_s_prot_ro, pte_l2_s_prot_mask;
pt_entry_t pte_l2_l_prot_u, pte_l2_l_prot_w, pte_l2_l_prot_ro, pte_l2_l_prot_mask;
pt_entry_t pte_l1_s_proto, pte_l1_c_proto, pte_l2_s_proto, pte_l1_ss_proto;
int pmap_needs_pte_sync;

struct bootmem_chunk* kernel_pt_list;
struct bootmem_chunk kernel_l1pt;
struct bootmem_chunk systempage;
struct l1_ttable static_l1;
static struct l2_dtable static_l2[16];

// The boot L2 tables, newest first.
using boot_pt_list = islist<&bootmem_chunk::bc_link>;
const struct pmap_devmap* pmap_devmap_table;
vaddr_t memhook;
vaddr_t msgbufaddr;  // set by the boot code when it placed the message buffer
paddr_t avail_start, avail_end;
kmutex_t memlock;

void pmap_pte_init_generic(void) {
    pte_l1_s_cache_mode = L1_S_B | L1_S_C;
    pte_l1_s_cache_mask = L1_S_B | L1_S_C;
    pte_l2_l_cache_mode = L2_B | L2_C;
    pte_l2_l_cache_mask = L2_B | L2_C;
    pte_l2_s_cache_mode = L2_B | L2_C;
    pte_l2_s_cache_mask = L2_B | L2_C;
    // Tables are walked from memory: write-through unless the data cache
    // has nothing to write back.
    if (cpufuncs.cf_dcache_wb_range == (void (*)(vaddr_t, vsize_t))cpufunc_nullop) {
        pte_l1_s_cache_mode_pt = L1_S_B | L1_S_C;
        pte_l2_l_cache_mode_pt = L2_B | L2_C;
        pte_l2_s_cache_mode_pt = L2_B | L2_C;
    } else {
        pte_l1_s_cache_mode_pt = L1_S_C;
        pte_l2_l_cache_mode_pt = L2_C;
        pte_l2_s_cache_mode_pt = L2_C;
    }
    pte_l1_s_wc_mode = L1_S_B;
    pte_l2_l_wc_mode = L2_B;
    pte_l2_s_wc_mode = L2_B;
    pte_l1_s_prot_u = L1_S_AP(AP_KRWUR);
    pte_l1_s_prot_w = L1_S_AP(AP_KRW);
    pte_l1_s_prot_ro = 0;
    pte_l1_s_prot_mask = L1_S_AP(3);
    pte_l2_s_prot_u = L2_AP(AP_KRWUR);
    pte_l2_s_prot_w = L2_AP(AP_KRW);
    pte_l2_s_prot_ro = 0;
    pte_l2_s_prot_mask = L2_AP(3);
    pte_l2_l_prot_u = L2_AP(AP_KRWUR);
    pte_l2_l_prot_w = L2_AP(AP_KRW);
    pte_l2_l_prot_ro = 0;
    pte_l2_l_prot_mask = L2_AP(3);
    pte_l1_s_proto = L1_S_PROTO;
    pte_l1_c_proto = L1_C_PROTO;
    pte_l2_s_proto = L2_TYPE_S;
    pte_l1_ss_proto = 0;
    pmap_copy_page_func = pmap_copy_page_generic;
    pmap_zero_page_func = pmap_zero_page_generic;
}

void pmap_pte_init_sa1(void) {
    pmap_pte_init_generic();
    // The SA-110 walks tables through the cache's backing memory only after
    // an explicit write-back, which every descriptor store does.
    pmap_needs_pte_sync = 1;
    pte_l1_s_cache_mode_pt = L1_S_B | L1_S_C;
    pte_l2_l_cache_mode_pt = L2_B | L2_C;
    pte_l2_s_cache_mode_pt = L2_B | L2_C;
}

static pt_entry_t l1_cache_bits(int cache) {
    return cache == PTE_CACHE ? pte_l1_s_cache_mode : cache == PTE_PAGETABLE ? pte_l1_s_cache_mode_pt : 0;
}
static pt_entry_t l2_l_cache_bits(int cache) {
    return cache == PTE_CACHE ? pte_l2_l_cache_mode : cache == PTE_PAGETABLE ? pte_l2_l_cache_mode_pt : 0;
}
static pt_entry_t l2_s_cache_bits(int cache) {
    return cache == PTE_CACHE ? pte_l2_s_cache_mode : cache == PTE_PAGETABLE ? pte_l2_s_cache_mode_pt : 0;
}

// The boot L2 table behind a coarse descriptor, through kernel_pt_list.
static pt_entry_t* kernel_pt_lookup(pd_entry_t pde) {
    paddr_t page = pde & L2_S_FRAME;
    for (struct bootmem_chunk* c : boot_pt_list(kernel_pt_list))
        if (c->bc_pa == page)
            return (pt_entry_t*)pmap_md_direct(c->bc_va + (pde & 0xc00), c->bc_pa + (pde & 0xc00));
    return NULL;
}

static pd_entry_t* boot_l1(vaddr_t l1pt) { return (pd_entry_t*)pmap_md_direct(l1pt, kernel_l1pt.bc_pa); }

void pmap_map_section(vaddr_t l1pt, vaddr_t va, paddr_t pa, int prot, int cache) {
    pd_entry_t* pde = boot_l1(l1pt);
    pd_entry_t fl = l1_cache_bits(cache);
    pd_entry_t ap = (prot & VM_PROT_WRITE) ? L1_S_AP(AP_KRW) : 0;
    pd_entry_t* p = &pde[L1_IDX(va)];
    *p = (pd_entry_t)((pa & L1_S_FRAME) | L1_S_PROTO | fl | ap);
    pmap_pte_sync(p, sizeof *p);
}

void pmap_map_entry(vaddr_t l1pt, vaddr_t va, paddr_t pa, int prot, int cache) {
    pd_entry_t* pde = boot_l1(l1pt);
    pd_entry_t d = pde[L1_IDX(va)];
    if ((d & L1_TYPE_MASK) != L1_TYPE_C) panic("pmap_map_entry: no L2 table for VA 0x%08lx", (u_long)va);
    pt_entry_t* pte = kernel_pt_lookup(d);
    if (pte == NULL) panic("pmap_map_entry: can't find L2 table for VA 0x%08lx", (u_long)va);
    pt_entry_t ap = (prot & VM_PROT_WRITE) ? L2_AP(AP_KRW) : 0;
    pt_entry_t* p = &pte[L2_IDX(va)];
    *p = (pt_entry_t)((pa & L2_S_FRAME) | L2_TYPE_S | l2_s_cache_bits(cache) | ap);
    pmap_pte_sync(p, sizeof *p);
}

void pmap_link_l2pt(vaddr_t l1pt, vaddr_t va, struct bootmem_chunk* chunk) {
    pd_entry_t* pde = boot_l1(l1pt);
    u_int slot = L1_IDX(va);
    pd_entry_t d = (pd_entry_t)(chunk->bc_pa | L1_C_PROTO);
    pde[slot] = d;
    u_int n = 1;
    if ((chunk->bc_pa & 0x2) == 0) {
        pde[slot + 1] = d + 0x400;
        pde[slot + 2] = d + 0x800;
        pde[slot + 3] = d + 0xc00;
        n = 4;
    }
    pmap_pte_sync(&pde[slot], n * sizeof(pd_entry_t));
    boot_pt_list(kernel_pt_list).insert_head(chunk);
}

vsize_t pmap_map_chunk(vaddr_t l1pt, vaddr_t va, paddr_t pa, vsize_t size, int prot, int cache) {
    if (l1pt == 0) panic("pmap_map_chunk: no L1 table provided");
    pd_entry_t* pde = boot_l1(l1pt);
    vsize_t resid = (size + PAGE_MASK) & ~(vsize_t)PAGE_MASK;
    size = resid;
    while (resid > 0) {
        if (((va | pa) & L1_S_OFFSET) == 0 && resid >= L1_S_SIZE) {
            pd_entry_t* p = &pde[L1_IDX(va)];
            *p = (pd_entry_t)((pa & L1_S_FRAME) | L1_S_PROTO | l1_cache_bits(cache) |
                              ((prot & VM_PROT_WRITE) ? L1_S_AP(AP_KRW) : 0));
            pmap_pte_sync(p, sizeof *p);
            va += L1_S_SIZE;
            pa += L1_S_SIZE;
            resid -= L1_S_SIZE;
            continue;
        }
        pd_entry_t d = pde[L1_IDX(va)];
        if ((d & L1_TYPE_MASK) != L1_TYPE_C)
            panic("%s: no L2 table for VA %#lx", "pmap_map_chunk", (u_long)va);
        pt_entry_t* pte = kernel_pt_lookup(d);
        if (pte == NULL) panic("%s: can't find L2 table for VA %#lx", "pmap_map_chunk", (u_long)va);
        pt_entry_t ap = (prot & VM_PROT_WRITE) ? L2_AP(AP_KRW) : 0;
        if (((va | pa) & L2_L_OFFSET) == 0 && resid >= L2_L_SIZE) {
            pt_entry_t e = (pt_entry_t)((pa & L2_L_FRAME) | L2_TYPE_L | l2_l_cache_bits(cache) | ap);
            pt_entry_t* p = &pte[L2_IDX(va)];
            for (int i = 0; i < 16; i++) p[i] = e;
            pmap_pte_sync(p, 16 * sizeof(pt_entry_t));
            va += L2_L_SIZE;
            pa += L2_L_SIZE;
            resid -= L2_L_SIZE;
            continue;
        }
        pt_entry_t* p = &pte[L2_IDX(va)];
        *p = (pt_entry_t)((pa & L2_S_FRAME) | L2_TYPE_S | l2_s_cache_bits(cache) | ap);
        pmap_pte_sync(p, sizeof *p);
        va += PAGE_SIZE;
        pa += PAGE_SIZE;
        resid -= PAGE_SIZE;
    }
    return size;
}

void pmap_devmap_register(const struct pmap_devmap* table) { pmap_devmap_table = table; }

void pmap_devmap_bootstrap(vaddr_t l1pt, const struct pmap_devmap* table) {
    pmap_devmap_table = table;
    for (const struct pmap_devmap* d = table; d->pd_size != 0; d++)
        pmap_map_chunk(l1pt, d->pd_va, d->pd_pa, d->pd_size, (int)d->pd_prot, (int)d->pd_cache);
}

// Containment with the end computed in 64 bits, so a range that runs past
// the top of the address space never wraps into a match.
static bool range_in(uint64_t base, uint64_t bsize, uint64_t a, uint64_t size) {
    if (size == 0) size = 1;
    return base <= a && a + size - 1 <= base + bsize - 1;
}

const struct pmap_devmap* pmap_devmap_find_pa(paddr_t pa, psize_t size) {
    if (pmap_devmap_table == NULL) return NULL;
    for (const struct pmap_devmap* d = pmap_devmap_table; d->pd_size != 0; d++)
        if (range_in(d->pd_pa, d->pd_size, (uint32_t)pa, size)) return d;
    return NULL;
}

const struct pmap_devmap* pmap_devmap_find_va(vaddr_t va, vsize_t size) {
    if (pmap_devmap_table == NULL) return NULL;
    for (const struct pmap_devmap* d = pmap_devmap_table; d->pd_size != 0; d++)
        if (range_in(d->pd_va, d->pd_size, (uint32_t)va, size)) return d;
    return NULL;
}

bool pmap_set_pt_cache_mode(pd_entry_t* l1, vaddr_t va, size_t npages) {
    if (pte_l1_s_cache_mode == pte_l1_s_cache_mode_pt && pte_l2_s_cache_mode == pte_l2_s_cache_mode_pt)
        return false;
    bool changed = false;
    for (; npages > 0; npages--, va += PAGE_SIZE) {
        pd_entry_t* pl1 = &l1[L1_IDX(va)];
        if ((*pl1 & L1_TYPE_MASK) == L1_TYPE_S) {
            pd_entry_t d = (*pl1 & ~pte_l1_s_cache_mask) | pte_l1_s_cache_mode_pt;
            if (d != *pl1) {
                *pl1 = d;
                pmap_pte_sync(pl1, sizeof *pl1);
                cpu_dcache_wbinv_range((vaddr_t)pl1, sizeof *pl1);
                changed = true;
            }
            break;
        }
        pt_entry_t* pte = kernel_pt_lookup(*pl1);
        if (pte == NULL) panic("pmap_bootstrap: No PTP for va %#lx\n", (u_long)va);
        pt_entry_t* p = &pte[L2_IDX(va)];
        bool large = (*p & L2_TYPE_MASK) == L2_TYPE_L;
        pt_entry_t mask = large ? pte_l2_l_cache_mask : pte_l2_s_cache_mask;
        pt_entry_t mode = large ? pte_l2_l_cache_mode_pt : pte_l2_s_cache_mode_pt;
        pt_entry_t e = (*p & ~mask) | mode;
        if (e != *p) {
            pmap_pte_store(p, e);
            cpu_dcache_wbinv_range((vaddr_t)p, sizeof *p);
            changed = true;
        }
    }
    return changed;
}

void pmap_alloc_specials(int pages, vaddr_t* vap, pt_entry_t** ptep) {
    vaddr_t va = virtual_avail;
    if (ptep != NULL) {
        struct l2_bucket* l2b = pmap_get_l2_bucket(pmap_kernel(), va);
        if (l2b == NULL) panic("pmap_alloc_specials: no l2b for 0x%lx", (u_long)va);
        *ptep = &l2b->l2b_va[L2_IDX(va)];
    }
    *vap = va;
    virtual_avail = va + (vaddr_t)pages * PAGE_SIZE;
}

void pmap_init_l1(struct l1_ttable* l1, pd_entry_t* l1pt) {
    l1->l1t_va = l1pt;
    l1->l1t_use_count = 0;
    l1->l1t_free_first = 0;
    for (int i = 0; i < PMAP_DOMAINS; i++) l1->l1t_free_next[i] = (uint8_t)(i + 1);
    if (pmap_initialized) memcpy(l1pt, pmap_kernel()->pm_l1->l1t_va, L1_TABLE_SIZE);
    paddr_t pa;
    if (!pmap_extract(pmap_kernel(), (vaddr_t)pmap_md_kva_of(l1pt), &pa))
        panic("pmap_init_l1: can't get PA of L1 at %p", (void*)l1pt);
    l1->l1t_pa = pa;
    l1_table_list(l1_list).insert_head(l1);
    l1_lru_queue::new_entry(l1);  // a new table, or one set up again
    l1_lru_insert_tail(l1);
}

void pmap_bootstrap(vaddr_t vstart, vaddr_t vend) {
    struct pmap* kpm = pmap_kernel();
    kpm->pm_l1 = &static_l1;
    curcpu()->ci_pmap_cur = kpm;
    mutex_init(&pmap_lock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&kpm->pm_obj_lock, MUTEX_DEFAULT, SPL_NONE);
    kpm->pm_obj.vmobjlock = &kpm->pm_obj_lock;
    kpm->pm_obj.uo_refs = 1;
    // Loaded from the first instruction: anything of it may be cached.
    kpm->pm_cstate.cs_all = 0xffffffffu;

    pd_entry_t* l1pt = (pd_entry_t*)pmap_md_direct(kernel_l1pt.bc_va, kernel_l1pt.bc_pa);
    u_int nstatic = 0;
    for (u_int slot = 0; slot < L1_ENTRIES; slot++) {
        pd_entry_t d = l1pt[slot];
        if ((d & L1_TYPE_MASK) != L1_TYPE_C) continue;
        paddr_t tpa = d & L1_C_ADDR_MASK;
        pt_entry_t* ptep = tpa != 0 ? kernel_pt_lookup(d) : NULL;
        if (ptep == NULL)
            panic("pmap_bootstrap: No L2 for va 0x%x, pa 0x%lx", slot << L1_S_SHIFT, (u_long)tpa);
        struct l2_dtable* l2 = kpm->pm_l2[slot >> 4];
        if (l2 == NULL) {
            if (nstatic == 16) panic("pmap_bootstrap: out of static L2s");
            // Fresh each time: a second bootstrap (host tests) must not
            // count the first one's tables again.
            static_l2[nstatic] = l2_dtable{};
            l2 = kpm->pm_l2[slot >> 4] = &static_l2[nstatic++];
        }
        l2->l2d_occupancy++;
        struct l2_bucket* l2b = &l2->l2d_bucket[slot & 15];
        l2b->l2b_va = ptep;
        l2b->l2b_pa = tpa;
        l2b->l2b_slot = (uint16_t)slot;
        u_int n = 0;
        for (u_int i = 0; i < L2_ENTRIES; i++)
            if ((ptep[i] & L2_TYPE_MASK) != L2_TYPE_INV) n++;
        l2b->l2b_count = (uint16_t)n;
        if (pmap_set_pt_cache_mode(l1pt, (vaddr_t)pmap_md_kva_of(ptep) & ~(vaddr_t)PAGE_MASK, 1))
            kern::printf("pmap_bootstrap: WARNING! wrong cache mode for L2 pte @ %p\n", (void*)ptep);
    }
    if (pmap_set_pt_cache_mode(l1pt, kernel_l1pt.bc_va, L1_TABLE_SIZE / PAGE_SIZE))
        kern::printf("pmap_bootstrap: WARNING! wrong cache mode for primary L1 @ 0x%lx\n",
                     (u_long)kernel_l1pt.bc_va);
    cpu_dcache_wbinv_all();
    cpu_tlb_flushID();

    virtual_avail = vstart;
    virtual_end = vend;
    pmap_alloc_specials(1, &csrcp, &csrc_pte);
    pmap_set_pt_cache_mode(l1pt, (vaddr_t)pmap_md_kva_of(csrc_pte) & ~(vaddr_t)PAGE_MASK, 1);
    pmap_alloc_specials(1, &cdstp, &cdst_pte);
    pmap_set_pt_cache_mode(l1pt, (vaddr_t)pmap_md_kva_of(cdst_pte) & ~(vaddr_t)PAGE_MASK, 1);
    pmap_alloc_specials(1, &memhook, NULL);
    if (msgbufaddr == 0) pmap_alloc_specials(2, &msgbufaddr, NULL);
    pmap_curmaxkvaddr = (vstart + L1_S_OFFSET) & ~(vaddr_t)L1_S_OFFSET;
    for (vaddr_t va = vstart & ~(vaddr_t)L1_S_OFFSET; va < virtual_end; va += L1_S_SIZE) {
        if (pmap_get_l2_bucket(kpm, va) == NULL) {
            pmap_curmaxkvaddr = va;
            break;
        }
        pmap_curmaxkvaddr = va + L1_S_SIZE;
        if (va + L1_S_SIZE == 0) break;
    }
    vsize_t nl2 = (virtual_end - pmap_curmaxkvaddr + L1_S_OFFSET) / L1_S_SIZE;
    pmap_alloc_specials((int)((nl2 * L2_TABLE_SIZE_REAL + PAGE_MASK) / PAGE_SIZE),
                        &pmap_kernel_l2ptp_kva, NULL);
    vsize_t ndir = (nl2 + L2_BUCKET_PER_DTABLE - 1) / L2_BUCKET_PER_DTABLE;
    pmap_alloc_specials((int)((ndir * sizeof(struct l2_dtable) + PAGE_MASK) / PAGE_SIZE),
                        &pmap_kernel_l2dtable_kva, NULL);

    mutex_init(&l1_lru_lock, MUTEX_DEFAULT, SPL_VM);
    l1_table_list(l1_list).init();
    l1_lru_queue(l1_lru_head, l1_lru_tail).init();
    pmap_init_l1(&static_l1, l1pt);

    if (vector_page > 0xefffffffu) {
        kpm->pm_pl1vec = NULL;
    } else {
        kpm->pm_pl1vec = &static_l1.l1t_va[L1_IDX(vector_page)];
        struct l2_bucket* l2b = pmap_get_l2_bucket(kpm, vector_page);
        kpm->pm_l1vec = l2b != NULL ? (pd_entry_t)(l2b->l2b_pa | L1_C_PROTO | L1_C_DOM(kpm->pm_domain)) : 0;
    }
    pmap_list(pmap_pmaps).init();
    pmap_list::new_entry(kpm);
    pmap_list(pmap_pmaps).insert_head(kpm);
    pmap_md_bootstrap_pools();
    mutex_init(&memlock, MUTEX_DEFAULT, SPL_NONE);
    cpu_dcache_wbinv_all();
}

void pmap_init(void) {
    pmap_md_phys_range(&avail_start, &avail_end);
    pmap_md_pools_init();
    pmap_initialized = true;
}

void pmap_postinit(void) {
    pmap_md_pools_postinit();
    int maxproc = pmap_md_maxproc();
    int extra = (maxproc + PMAP_DOMAINS - 1) / PMAP_DOMAINS - 1;
    if (extra <= 0) return;
    struct l1_ttable* l1s = pmap_md_l1_descriptors(extra);
    for (int i = 0; i < extra; i++) {
        vaddr_t va = pmap_md_kva_alloc(L1_TABLE_SIZE);
        if (va == 0) panic("Cannot allocate L1 KVM");
        paddr_t pa;
        if (!pmap_md_contig_alloc(L1_TABLE_SIZE, L1_TABLE_SIZE, &pa)) panic("Cannot allocate L1 physical pages");
        for (vaddr_t off = 0; off < L1_TABLE_SIZE; off += PAGE_SIZE)
            pmap_kenter_pa(va + off, pa + off, VM_PROT_READ | VM_PROT_WRITE, PMAP_KMPAGE | PMAP_PTE);
        pmap_init_l1(&l1s[i], (pd_entry_t*)pmap_md_direct(va, pa));
    }
}
