// Physical map of the SA-110: table maintenance, address spaces and the
// mapping operations.
#include <machine/pmap.h>

#include <machine/armreg.h>
#include <machine/blockio.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/intr.h>
#include <machine/atomic.h>

#include "arch/arm/pmap_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

struct pmap kernel_pmap_store;
struct pmap* const kernel_pmap_ptr = &kernel_pmap_store;
kmutex_t pmap_lock;
kmutex_t l1_lru_lock;
struct l1_ttable* l1_list;
struct l1_ttable* l1_lru_head;
struct l1_ttable** l1_lru_tail = &l1_lru_head;
struct pmap* pmap_pmaps;
vaddr_t virtual_avail, virtual_end;
vaddr_t pmap_curmaxkvaddr;
vaddr_t pmap_kernel_l2dtable_kva, pmap_kernel_l2ptp_kva;
paddr_t pmap_kernel_l2ptp_phys;
static paddr_t pmap_kernel_l2dtable_phys;  // where the directory carve is, for the direct hook
vaddr_t vector_page;
int block_userspace_access;
int pmap_kmpages;
bool pmap_initialized;

// ---------------------------------------------------------------------------
// Shared maintenance rules.

void pmap_pte_sync(const void* p, size_t n) {
    if (pmap_needs_pte_sync) cpu_dcache_wb_range((vaddr_t)p, n);
}

// Stores one descriptor (16 copies for a large page) and writes it back.
void pmap_pte_store(pt_entry_t* ptep, pt_entry_t pte) {
    if ((pte & L2_TYPE_MASK) == L2_TYPE_L) {
        pt_entry_t* first = (pt_entry_t*)((uintptr_t)ptep & ~(uintptr_t)(16 * sizeof(pt_entry_t) - 1));
        for (int i = 0; i < 16; i++) first[i] = pte;
        pmap_pte_sync(first, 16 * sizeof(pt_entry_t));
    } else {
        *ptep = pte;
        pmap_pte_sync(ptep, sizeof *ptep);
    }
}

bool pmap_is_current(struct pmap* pm) {
    return pm == pmap_kernel() || pm == pmap_md_curpmap();
}

bool pmap_is_cached(struct pmap* pm) {
    struct pmap* last = curcpu()->ci_pmap_lastuser;
    return pm == pmap_kernel() || last == NULL || last == pm;
}

// A user pmap's tables are written back only while they may be in use.
void pmap_pte_store_cur(struct pmap* pm, pt_entry_t* ptep, pt_entry_t pte) {
    if ((pte & L2_TYPE_MASK) == L2_TYPE_L) {
        pt_entry_t* first = (pt_entry_t*)((uintptr_t)ptep & ~(uintptr_t)(16 * sizeof(pt_entry_t) - 1));
        for (int i = 0; i < 16; i++) first[i] = pte;
        if (pmap_is_cached(pm)) pmap_pte_sync(first, 16 * sizeof(pt_entry_t));
    } else {
        *ptep = pte;
        if (pmap_is_cached(pm)) pmap_pte_sync(ptep, sizeof *ptep);
    }
}

void pmap_tlb_flushID_SE(struct pmap* pm, vaddr_t va, u_int flags) {
    if (pm->pm_cstate.cs_tlb_id == 0) return;
    if ((flags & (PVF_EXEC | PVF_REF)) == (PVF_EXEC | PVF_REF))
        cpu_tlb_flushID_SE(va);
    else if (flags & PVF_REF)
        cpu_tlb_flushD_SE(va);
}

void pmap_tlb_flushID(struct pmap* pm) {
    if (pm->pm_cstate.cs_tlb_id) {
        cpu_tlb_flushID();
        pm->pm_cstate.cs_tlb = 0;
    }
}

void pmap_cache_wbinv_page(struct pmap* pm, vaddr_t va, bool do_inv, u_int flags) {
    if ((flags & (PVF_EXEC | PVF_REF)) == (PVF_EXEC | PVF_REF) && pm->pm_cstate.cs_cache_id) {
        cpu_idcache_wbinv_range(va, PAGE_SIZE);
    } else if ((flags & PVF_REF) && pm->pm_cstate.cs_cache_d) {
        if (do_inv) {
            if (flags & PVF_WRITE)
                cpu_dcache_wbinv_range(va, PAGE_SIZE);
            else
                cpu_dcache_inv_range(va, PAGE_SIZE);
        } else if (flags & PVF_WRITE) {
            cpu_dcache_wb_range(va, PAGE_SIZE);
        }
    }
}

void pmap_cache_wbinv_all(struct pmap* pm, u_int flags) {
    if ((flags & (PVF_EXEC | PVF_REF)) == (PVF_EXEC | PVF_REF)) {
        if (pm->pm_cstate.cs_cache_id) {
            cpu_idcache_wbinv_all();
            pm->pm_cstate.cs_cache = 0;
        }
    } else if (pm->pm_cstate.cs_cache_d) {
        cpu_dcache_wbinv_all();
        pm->pm_cstate.cs_cache_d = 0;
    }
}

// ---------------------------------------------------------------------------
// L2 tables.

struct l2_bucket* pmap_get_l2_bucket(struct pmap* pm, vaddr_t va) {
    struct l2_dtable* l2 = pm->pm_l2[L2_DIR_IDX(va)];
    if (l2 == NULL) return NULL;
    struct l2_bucket* l2b = &l2->l2d_bucket[L2_BUCKET_IDX(va)];
    return l2b->l2b_va == NULL ? NULL : l2b;
}

struct l2_bucket* pmap_alloc_l2_bucket(struct pmap* pm, vaddr_t va) {
    u_int di = L2_DIR_IDX(va);
    struct l2_dtable* l2 = pm->pm_l2[di];
    if (l2 == NULL) {
        l2 = pmap_md_l2dtable_alloc();
        if (l2 == NULL) return NULL;
        pm->pm_l2[di] = l2;
    }
    struct l2_bucket* l2b = &l2->l2d_bucket[L2_BUCKET_IDX(va)];
    if (l2b->l2b_va == NULL) {
        paddr_t pa;
        pt_entry_t* ptep = pmap_md_l2ptp_alloc(&pa);
        if (ptep == NULL) {
            if (l2->l2d_occupancy == 0) {
                pm->pm_l2[di] = NULL;
                pmap_md_l2dtable_free(l2);
            }
            return NULL;
        }
        l2->l2d_occupancy++;
        l2b->l2b_va = ptep;
        l2b->l2b_pa = pa;
        l2b->l2b_slot = (uint16_t)L1_IDX(va);
    }
    return l2b;
}

// Called once a user bucket holds no mapping any more.
void pmap_free_l2_bucket(struct pmap* pm, struct l2_bucket* l2b) {
    if (pm == pmap_kernel() || l2b->l2b_count != 0) return;
    pt_entry_t* ptep = l2b->l2b_va;
    l2b->l2b_va = NULL;
    pd_entry_t* pl1 = &pm->pm_l1->l1t_va[l2b->l2b_slot];
    if ((*pl1 & (L1_C_DOM_MASK | L1_TYPE_MASK)) == (L1_C_DOM(pm->pm_domain) | L1_TYPE_C)) {
        *pl1 = 0;
        pmap_pte_sync(pl1, sizeof *pl1);
    }
    if (!pmap_is_cached(pm)) pmap_pte_sync(ptep, L2_TABLE_SIZE_REAL);
    pmap_md_l2ptp_free(ptep, l2b->l2b_pa);
    u_int di = l2b->l2b_slot >> 4;
    struct l2_dtable* l2 = pm->pm_l2[di];
    if (--l2->l2d_occupancy == 0) {
        pm->pm_l2[di] = NULL;
        pmap_md_l2dtable_free(l2);
    }
}

// ---------------------------------------------------------------------------
// Shared L1 tables and domains.

static l1_lru_queue l1_lru() { return l1_lru_queue(l1_lru_head, l1_lru_tail); }

static void l1_lru_remove(struct l1_ttable* l1) {
    if (!l1->l1t_on_lru) return;
    l1_lru().remove(l1);
    l1->l1t_on_lru = false;
}

void l1_lru_insert_tail(struct l1_ttable* l1) {
    l1_lru().insert_tail(l1);
    l1->l1t_on_lru = true;
}

static void l1_lru_insert_head(struct l1_ttable* l1) {
    l1_lru().insert_head(l1);
    l1->l1t_on_lru = true;
}

static void pmap_alloc_l1(struct pmap* pm) {
    mutex_spin_enter(&l1_lru_lock);
    struct l1_ttable* l1 = l1_lru().first();
    if (l1 == NULL) panic("pmap_alloc_l1: no L1 table with a free domain");
    l1_lru_remove(l1);
    u_int slot = l1->l1t_free_first;
    if (slot >= PMAP_DOMAINS) panic("pmap_alloc_l1: L1 table without a free domain");
    l1->l1t_free_first = l1->l1t_free_next[slot];
    l1->l1t_use_count++;
    if (l1->l1t_use_count < PMAP_DOMAINS) l1_lru_insert_tail(l1);
    mutex_spin_exit(&l1_lru_lock);
    pm->pm_l1 = l1;
    pm->pm_domain = (uint8_t)(slot + 1);
}

static void pmap_free_l1(struct pmap* pm) {
    struct l1_ttable* l1 = pm->pm_l1;
    mutex_spin_enter(&l1_lru_lock);
    if (l1->l1t_use_count < PMAP_DOMAINS) l1_lru_remove(l1);
    l1->l1t_free_next[pm->pm_domain - 1] = l1->l1t_free_first;
    l1->l1t_free_first = (uint8_t)(pm->pm_domain - 1);
    l1->l1t_use_count--;
    if (l1->l1t_use_count == 0)
        l1_lru_insert_head(l1);
    else
        l1_lru_insert_tail(l1);
    mutex_spin_exit(&l1_lru_lock);
}

static void pmap_use_l1(struct pmap* pm) {
    if (pm == pmap_kernel() || cpu_intr_p()) return;
    struct l1_ttable* l1 = pm->pm_l1;
    if (l1->l1t_use_count == PMAP_DOMAINS) return;
    mutex_spin_enter(&l1_lru_lock);
    if (l1->l1t_use_count != PMAP_DOMAINS) {
        l1_lru_remove(l1);
        l1_lru_insert_tail(l1);
    }
    mutex_spin_exit(&l1_lru_lock);
}

u_int pmap_domain_value(const struct pmap* pm) {
    return (1u << (2 * pm->pm_domain)) | 1u;
}

// ---------------------------------------------------------------------------
// Address spaces.

struct pmap* pmap_create(void) {
    struct pmap* pm = pmap_md_pmap_alloc();
    *pm = pmap{};
    mutex_init(&pm->pm_obj_lock, MUTEX_DEFAULT, SPL_NONE);
    pm->pm_obj.vmobjlock = &pm->pm_obj_lock;
    pm->pm_obj.uo_refs = 1;
    pm->pm_stats.resident_count = 1;
    pm->pm_stats.wired_count = 0;
    pm->pm_cstate.cs_all = 0;
    pmap_alloc_l1(pm);
    if (vector_page < KERNEL_BASE) {
        pmap_enter(pm, vector_page, systempage.bc_pa, VM_PROT_READ | VM_PROT_EXECUTE,
                   VM_PROT_READ | VM_PROT_EXECUTE | PMAP_WIRED);
        pmap_update(pm);
        pm->pm_pl1vec = &pm->pm_l1->l1t_va[L1_IDX(vector_page)];
        struct l2_bucket* l2b = pmap_get_l2_bucket(pm, vector_page);
        if (l2b == NULL) panic("pmap_create: vector page without an L2 table");
        pm->pm_l1vec = (pd_entry_t)(l2b->l2b_pa | L1_C_PROTO | L1_C_DOM(pm->pm_domain));
    } else {
        pm->pm_pl1vec = NULL;
    }
    pmap_list(pmap_pmaps).insert_head(pm);
    return pm;
}

void pmap_reference(struct pmap* pm) {
    if (pm == NULL) return;
    pmap_use_l1(pm);
    mutex_enter(&pm->pm_obj_lock);
    pm->pm_obj.uo_refs++;
    mutex_exit(&pm->pm_obj_lock);
}

void pmap_destroy(struct pmap* pm) {
    if (pm == NULL) return;
    if (pm->pm_remove_all) {
        pmap_tlb_flushID(pm);
        pm->pm_remove_all = false;
    }
    mutex_enter(&pm->pm_obj_lock);
    int refs = --pm->pm_obj.uo_refs;
    mutex_exit(&pm->pm_obj_lock);
    if (refs > 0) {
        if (pmap_is_current(pm)) {
            pmap_use_l1(pm);
            pm->pm_cstate.cs_all = 0xffffffffu;
        }
        return;
    }
    if (vector_page < KERNEL_BASE) {
        pmap_remove(pm, vector_page, vector_page + PAGE_SIZE);
        pmap_update(pm);
    }
    pmap_list::remove(pm);
    pmap_free_l1(pm);
    if (curcpu()->ci_pmap_lastuser == pm) curcpu()->ci_pmap_lastuser = NULL;
    mutex_destroy(&pm->pm_obj_lock);
    pmap_md_pmap_free(pm);
}

namespace {

// The translation-table switch of pmap_activate, for a space other than the
// one that ran last.  Apart from the fast path so that a same-space switch
// saves no more registers than it uses.
__attribute__((noinline)) void pmap_activate_switch(struct cpu_info* ci, struct pmap* npm, struct pmap* opm) {
    u_int ndacr = pmap_domain_value(npm);
    if (opm != NULL && opm->pm_l1 == npm->pm_l1 && pmap_domain_value(opm) == ndacr) return;
    block_userspace_access = 1;
    struct pmap* last = ci->ci_pmap_lastuser;
    if (last != NULL) {
        last->pm_cstate.cs_cache = 0;
        if (npm == pmap_kernel()) ci->ci_pmap_lastuser = NULL;
        cpu_idcache_wbinv_all();
    }
    // IRQ and FIQ off in the CPSR, not just a raised level: between
    // the vector slot's store and the domain register's write, the
    // vectors are in a domain the CPU may not yet reach, and any
    // exception would fault on its own vector fetch.
    const u_int psr = SetCPSR(I32_bit | F32_bit, I32_bit | F32_bit);
    if (npm->pm_pl1vec != NULL) {
        cpu_tlb_flushID_SE(vector_page);
        *npm->pm_pl1vec = npm->pm_l1vec;
        pmap_pte_sync(npm->pm_pl1vec, sizeof(pd_entry_t));
    }
    cpu_domains(ndacr);
    if (npm == pmap_kernel() || npm == ci->ci_pmap_lastuser) {
        cpu_setttb(npm->pm_l1->l1t_pa, false);
    } else {
        cpu_context_switch(npm->pm_l1->l1t_pa);
        if (ci->ci_pmap_lastuser != NULL) ci->ci_pmap_lastuser->pm_cstate.cs_tlb = 0;
    }
    SetCPSR(I32_bit | F32_bit, psr & (I32_bit | F32_bit));
    block_userspace_access = 0;
}

}  // namespace

void pmap_activate(struct lwp* l) {
    struct cpu_info* ci = curcpu();
    if (l != ci->ci_curlwp) return;
    struct pmap* npm = pmap_md_lwp_pmap(l);
    if (npm == NULL) npm = pmap_kernel();
    if (npm->pm_activated) return;
    struct lwp* last = ci->ci_lastlwp;
    struct pmap* opm = last != NULL ? pmap_md_lwp_pmap(last) : NULL;
    if (opm == NULL && last != NULL) opm = pmap_kernel();
    // When the space that ran last is this one (two threads of one process,
    // or two kernel threads) the MMU and the caches hold it already.
    if (opm != npm) {
        pmap_activate_switch(ci, npm, opm);
        if (opm != NULL) opm->pm_activated = false;
    }
    if (npm != pmap_kernel()) ci->ci_pmap_lastuser = npm;
    npm->pm_cstate.cs_all = 0xffffffffu;
    npm->pm_activated = true;
    ci->ci_pmap_cur = npm;
}

void pmap_deactivate(struct lwp* l) {
    struct pmap* pm = pmap_md_lwp_pmap(l);
    if (pmap_md_lwp_exiting(l)) curcpu()->ci_lastlwp = NULL;
    if (pm != NULL) pm->pm_activated = false;
}

void pmap_update(struct pmap* pm) {
    if (pm->pm_remove_all) {
        pmap_tlb_flushID(pm);
        pm->pm_remove_all = false;
    }
    if (pmap_is_current(pm)) {
        pmap_use_l1(pm);
        pm->pm_cstate.cs_all = 0xffffffffu;
    }
}

void pmap_remove_all(struct pmap* pm) {
    if (pm->pm_cstate.cs_cache_d) {
        cpu_dcache_wbinv_all();
        pm->pm_cstate.cs_cache_d = 0;
    }
    pm->pm_remove_all = true;
}

void pmap_virtual_space(vaddr_t* start, vaddr_t* end) {
    *start = virtual_avail;
    *end = virtual_end;
}

u_int arm32_mmap_flags(paddr_t cookie) { return (u_int)(cookie & 0xff000000u); }

paddr_t pmap_kernel_L1_addr(void) { return pmap_kernel()->pm_l1->l1t_pa; }

// A fresh zeroed kernel page mapped at va; panics when memory is gone.
static void pmap_grow_map(vaddr_t va, paddr_t* pap) {
    paddr_t pa = pmap_md_page_alloc();
    if (pa == (paddr_t)-1) panic("pmap_grow_map: no free pages");
    if (pmap_initialized) pmap_kenter_pa(va, pa, VM_PROT_READ | VM_PROT_WRITE, PMAP_KMPAGE | PMAP_PTE);
    else pmap_kenter_pa(va, pa, VM_PROT_READ | VM_PROT_WRITE, PMAP_PTE);
    bzero_page(va);
    pmap_pte_sync(pmap_md_direct(va, pa), PAGE_SIZE);
    if (pap) *pap = pa;
}

vaddr_t pmap_growkernel(vaddr_t maxkvaddr) {
    struct pmap* kpm = pmap_kernel();
    if (maxkvaddr <= pmap_curmaxkvaddr) return pmap_curmaxkvaddr;
    int s = splhigh();
    mutex_enter(&kpm->pm_obj_lock);
    while (pmap_curmaxkvaddr < maxkvaddr) {
        vaddr_t va = pmap_curmaxkvaddr;
        u_int di = L2_DIR_IDX(va);
        if (kpm->pm_l2[di] == NULL) {
            if ((pmap_kernel_l2dtable_kva & PAGE_MASK) == 0)
                pmap_grow_map(pmap_kernel_l2dtable_kva, &pmap_kernel_l2dtable_phys);
            kpm->pm_l2[di] = (struct l2_dtable*)pmap_md_direct(pmap_kernel_l2dtable_kva,
                                                                pmap_kernel_l2dtable_phys);
            pmap_kernel_l2dtable_kva += sizeof(struct l2_dtable);
            pmap_kernel_l2dtable_phys += sizeof(struct l2_dtable);
        }
        struct l2_dtable* l2 = kpm->pm_l2[di];
        struct l2_bucket* l2b = &l2->l2d_bucket[L2_BUCKET_IDX(va)];
        if (l2b->l2b_va == NULL) {
            if ((pmap_kernel_l2ptp_kva & PAGE_MASK) == 0)
                pmap_grow_map(pmap_kernel_l2ptp_kva, &pmap_kernel_l2ptp_phys);
            l2->l2d_occupancy++;
            l2b->l2b_va = (pt_entry_t*)pmap_md_direct(pmap_kernel_l2ptp_kva, pmap_kernel_l2ptp_phys);
            l2b->l2b_pa = pmap_kernel_l2ptp_phys;
            l2b->l2b_slot = (uint16_t)L1_IDX(va);
            pmap_kernel_l2ptp_kva += L2_TABLE_SIZE_REAL;
            pmap_kernel_l2ptp_phys += L2_TABLE_SIZE_REAL;
        }
        for (struct l1_ttable* l1 : l1_table_list(l1_list)) {
            pd_entry_t* pl1 = &l1->l1t_va[l2b->l2b_slot];
            *pl1 = (pd_entry_t)(l2b->l2b_pa | L1_C_PROTO);
            pmap_pte_sync(pl1, sizeof *pl1);
        }
        pmap_curmaxkvaddr += L1_S_SIZE;
    }
    cpu_dcache_wbinv_all();
    cpu_tlb_flushD();
    mutex_exit(&kpm->pm_obj_lock);
    splx(s);
    return pmap_curmaxkvaddr;
}

// machdep.kmpages: the pages the kernel memory allocators hold.
SYSCTL_SETUP(sysctl_machdep_pmap_setup, "machdep.kmpages") {
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "machdep", nullptr, nullptr,
                         0, nullptr, 0, 7, SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_INT, "kmpages",
                         "count of pages allocated to kernel memory allocators", nullptr, 0, &pmap_kmpages, 0, 7,
                         SYSCTL_OP_CREATE);
}
