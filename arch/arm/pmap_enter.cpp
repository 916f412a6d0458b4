// Physical map: entering, changing and removing mappings.
#include <machine/pmap.h>

#include <machine/armreg.h>
#include <machine/atomic.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>

#include "arch/arm/pmap_internal.h"
#include "sys/lwp.h"
#include "sys/systm.h"

// Creates, changes, removes and looks up page mappings in the L2 tables, keeping table entries, pv
// lists, bucket counts, cache and TLB in step. pmap_enter, pmap_remove and pmap_protect work on
// managed mappings recorded by pv entries, while pmap_kenter_pa and pmap_kremove handle kernel
// mappings without them. The pmap's own lock is taken first and pmap_lock, which covers the pv
// lists, inside it. A nonzero entry may still be invalid to the hardware: it holds a mapping whose
// first access has yet to fault, and it counts in its bucket like a live one.
static inline vaddr_t trunc_page_va(vaddr_t va) { return va & ~(vaddr_t)PAGE_MASK; }

// End of the part of [va, eva) that one L1 entry (one L2 table) covers.
static inline vaddr_t l1_segment_end(vaddr_t va, vaddr_t eva) {
    // From va 0x10345000 the next boundary is 0x10400000, or eva if that comes first. In the last
    // megabyte the sum wraps to 0, which also means eva.
    vaddr_t next = (va & ~(vaddr_t)L1_S_OFFSET) + L1_S_SIZE;
    return (next > eva || next == 0) ? eva : next;
}

// Only a user pmap is locked (the kernel pmap has no lock taken): a run-time test.
int pmap_enter(struct pmap* pm, vaddr_t va, paddr_t pa, int prot, u_int flags) NO_THREAD_SAFETY_ANALYSIS {
    struct pmap* kpm = pmap_kernel();
    va = trunc_page_va(va);
    // Until the pmap is initialized, pages are treated as unmanaged and get no pv entry.
    struct pmap_page_info* pg = pmap_initialized ? pmap_md_page(pa) : NULL;
    u_int nflags = 0;
    if (prot & VM_PROT_WRITE) nflags |= PVF_WRITE;
    if (prot & VM_PROT_EXECUTE) nflags |= PVF_EXEC;
    if (flags & PMAP_WIRED) nflags |= PVF_WIRED;

    struct l2_bucket* l2b;
    if (pm != kpm) {
        mutex_enter(&pm->pm_obj_lock);
        l2b = pmap_get_l2_bucket(pm, va);
        // Only a user pmap gets a new table on demand; a kernel address must already have one.
        if (l2b == NULL) l2b = pmap_alloc_l2_bucket(pm, va);
    } else {
        if (va < KERNEL_BASE && va != vector_page)
            panic("pmap_enter: kernel mapping at user address 0x%lx", (u_long)va);
        l2b = pmap_get_l2_bucket(pm, va);
    }
    if (l2b == NULL) {
        if (flags & PMAP_CANFAIL) {
            if (pm != kpm) mutex_exit(&pm->pm_obj_lock);
            return ENOMEM;
        }
        panic("pmap_enter: failed to allocate L2 bucket");
    }
    pt_entry_t* ptep = &l2b->l2b_va[L2_IDX(va)];
    pt_entry_t opte = *ptep;
    pt_entry_t npte = (pt_entry_t)pa;
    struct pmap_page_info* opg;
    // opg is the managed page mapped here before, if there was one. When the frame is unchanged it
    // equals pg, which selects the path below that only changes flags.
    if (opte == 0) opg = NULL;
    else if (pg != NULL && (opte & L2_S_FRAME) == (pa & L2_S_FRAME)) opg = pg;
    else opg = pmap_initialized ? pmap_md_page(opte & L2_S_FRAME) : NULL;
    // With no pv entry to tell, assume the old mapping was used for both data and instructions, so
    // that the TLB flush covers both.
    u_int oflags = PVF_REF | PVF_EXEC;  // an unmanaged old mapping

    if (pg != NULL) {
        mutex_enter(&pmap_lock);
        // The entry becomes valid only if this call reports an access or the page is already
        // marked referenced. Otherwise it stays invalid, and the first access faults so that the
        // reference can be recorded.
        if ((flags & VM_PROT_ALL) || (pg->ppi_attrs & PVF_REF)) {
            npte |= L2_TYPE_S;
            nflags |= PVF_REF;
            // Writes are tracked the same way. With prot read and write, flags read and an
            // unmodified page, the entry is valid but read-only: the pv flags hold PVF_WRITE
            // without PVF_MOD, and the first write faults.
            if ((prot & VM_PROT_WRITE) &&
                ((flags & VM_PROT_WRITE) || (pg->ppi_attrs & PVF_MOD))) {
                npte |= pte_l2_s_prot_w;
                nflags |= PVF_MOD;
            }
        }
        pt_entry_t cache = (flags & ARM32_MMAP_WRITECOMBINE) ? pte_l2_s_wc_mode : pte_l2_s_cache_mode;
        if (pg == opg) {
            oflags = pmap_modify_pv(pg, pm, va, PVF_MOD | PVF_REF | PVF_WIRED | PVF_WRITE | PVF_EXEC,
                                    nflags);
            // Write access is being taken away, so dirty lines go back to memory now, while va
            // still translates through the old writable entry.
            if (pm->pm_cstate.cs_cache_d && (oflags & PVF_NC) == 0 && L2_S_WRITABLE(opte) &&
                (prot & VM_PROT_WRITE) == 0)
                cpu_dcache_wb_range(va, PAGE_SIZE);
        } else {
            struct pv_entry* pv = NULL;
            if (opg != NULL) {
                // A different managed page was mapped here. Its pv entry is unlinked and reused
                // for the new page, so this path needs no allocation and can't fail for lack of
                // one.
                pv = pmap_remove_pv(opg, pm, va);
                if (pv == NULL)
                    panic("pmap_enter: no pv entry for the page mapped at va 0x%lx", (u_long)va);
                pmap_vac_me_harder(opg, pm, 0);
                oflags = pv->pve_flags;
                // This must come before the entry changes, since the cache is cleaned by virtual
                // address and va still has to reach the old page.
                if ((oflags & PVF_NC) == 0 && L2_PTE_VALID(opte))
                    pmap_cache_wbinv_page(pm, va, true, oflags);
            } else {
                // pmap_lock is not held across the allocation. For a user pmap the object lock
                // still is, so the slot read above can't change meanwhile.
                mutex_exit(&pmap_lock);
                pv = pmap_md_pv_alloc();
                mutex_enter(&pmap_lock);
                if (pv == NULL) {
                    mutex_exit(&pmap_lock);
                    if (pm != kpm) {
                        // A count of 0 means the table holds no mapping, as when it was allocated
                        // just above, so it is given back rather than left empty.
                        if ((flags & PMAP_CANFAIL) && l2b->l2b_count == 0) pmap_free_l2_bucket(pm, l2b);
                        mutex_exit(&pm->pm_obj_lock);
                    }
                    if (!(flags & PMAP_CANFAIL)) panic("pmap_enter: no pv entries");
                    return ENOMEM;
                }
            }
            pmap_enter_pv(pg, pv, pm, va, nflags);
        }
        mutex_exit(&pmap_lock);
        npte |= cache;
    } else {
        // An unmanaged page has no reference or modified state to track, so the entry gets its
        // full rights at once.
        npte |= L2_TYPE_S;
        if (prot & VM_PROT_WRITE) npte |= pte_l2_s_prot_w;
        // Unmanaged memory is uncached unless a flag asks otherwise; the vector page in a user
        // pmap is the exception.
        if ((pm != kpm && va == vector_page) || (flags & ARM32_MMAP_CACHEABLE))
            npte |= pte_l2_s_cache_mode;
        else if (flags & ARM32_MMAP_WRITECOMBINE)
            npte |= pte_l2_s_wc_mode;
        if (opg != NULL) {
            mutex_enter(&pmap_lock);
            // The new mapping is not recorded on a pv list, so the old page's pv entry is unlinked
            // here and freed after the cache work.
            struct pv_entry* pv = pmap_remove_pv(opg, pm, va);
            if (pv == NULL) panic("pmap_enter: no pv entry for the page mapped at va 0x%lx", (u_long)va);
            pmap_vac_me_harder(opg, pm, 0);
            mutex_exit(&pmap_lock);
            oflags = pv->pve_flags;
            if ((oflags & PVF_NC) == 0 && L2_PTE_VALID(opte)) pmap_cache_wbinv_page(pm, va, true, oflags);
            pmap_md_pv_free(pv);
        }
    }
    // Replacing an entry leaves the counts alone. An invalid but nonzero entry was already counted
    // when it was entered.
    if (opte == 0) {
        l2b->l2b_count++;
        pm->pm_stats.resident_count++;
    }
    if (pm != kpm && va != vector_page) npte |= pte_l2_s_prot_u;
    if (npte != opte) {
        // Break before make only over a live entry: an invalid one is in
        // no TLB, and its slot takes the new entry directly.
        if (L2_PTE_VALID(opte)) {
            pmap_pte_store_cur(pm, ptep, 0);
            pmap_tlb_flushID_SE(pm, va, oflags);
        }
        pmap_pte_store_cur(pm, ptep, npte);
        // An address space that is in use may still lack this L2 table in its L1 slot, and the
        // access would then fault in spite of the new entry. The slot is rewritten and synced only
        // if it differs.
        if (pmap_is_cached(pm) && va != vector_page && L2_PTE_VALID(npte)) {
            pd_entry_t* pl1 = &pm->pm_l1->l1t_va[L1_IDX(va)];
            pd_entry_t want = (pd_entry_t)(l2b->l2b_pa | L1_C_PROTO | L1_C_DOM(pm->pm_domain));
            if (*pl1 != want) {
                *pl1 = want;
                pmap_pte_sync(pl1, sizeof *pl1);
            }
        }
    }
    // This waits until the new entry is in the table, and unlike the calls above it passes va.
    if (pg != NULL) {
        mutex_enter(&pmap_lock);
        pmap_vac_me_harder(pg, pm, va);
        mutex_exit(&pmap_lock);
    }
    if (pm != kpm) mutex_exit(&pm->pm_obj_lock);
    return 0;
}

// A removal put off until the end of the current megabyte; the table entry is still in place. The
// page-aligned va leaves its low bits free to carry PVF_EXEC.
struct clean_ent {
    vaddr_t va;  // with the executable bit of the mapping's flags
    pt_entry_t* ptep;
};
#define PMAP_REMOVE_CLEAN_LIST_SIZE 3

// Only a user pmap is locked (the kernel pmap has no lock taken): a run-time test.
void pmap_remove(struct pmap* pm, vaddr_t sva, vaddr_t eva) NO_THREAD_SAFETY_ANALYSIS {
    struct pmap* kpm = pmap_kernel();
    if (pm != kpm) mutex_enter(&pm->pm_obj_lock);
    struct clean_ent list[PMAP_REMOVE_CLEAN_LIST_SIZE];
    // idx is also the state. From 0 to 2 the list has room, 3 means it is full, and 4 means that
    // entries are cleared directly without listing them.
    u_int idx, total = 0;
    if (pm->pm_remove_all || !pmap_is_cached(pm)) {
        idx = PMAP_REMOVE_CLEAN_LIST_SIZE + 1;
        // With nothing of this pmap in the TLB, the single-page flushes below can be skipped.
        if (pm->pm_cstate.cs_tlb == 0) pm->pm_remove_all = true;
    } else {
        idx = 0;
    }
    sva = trunc_page_va(sva);
    while (sva < eva) {
        vaddr_t next = l1_segment_end(sva, eva);
        struct l2_bucket* l2b = pmap_get_l2_bucket(pm, sva);
        if (l2b == NULL) {
            sva = next;
            continue;
        }
        u_int mappings = 0;
        for (vaddr_t va = sva; va < next; va += PAGE_SIZE) {
            pt_entry_t* ptep = &l2b->l2b_va[L2_IDX(va)];
            pt_entry_t pte = *ptep;
            if (pte == 0) continue;
            u_int flags = PVF_REF;
            struct pmap_page_info* md = pmap_md_page(pte & L2_S_FRAME);
            if (md != NULL) {
                mutex_enter(&pmap_lock);
                struct pv_entry* pv = pmap_remove_pv(md, pm, va);
                pmap_vac_me_harder(md, pm, 0);
                mutex_exit(&pmap_lock);
                if (pv != NULL) {
                    if (!pm->pm_remove_all) flags = pv->pve_flags;
                    pmap_md_pv_free(pv);
                }
            }
            // Invalid entries count too, because pmap_enter counted them. They need no cache or
            // TLB work and are cleared on the spot.
            mappings++;
            if (!L2_PTE_VALID(pte)) {
                pmap_pte_store_cur(pm, ptep, 0);
                continue;
            }
            if (idx < PMAP_REMOVE_CLEAN_LIST_SIZE) {
                list[idx].va = va | (flags & PVF_EXEC);
                list[idx].ptep = ptep;
                idx++;
            } else if (idx == PMAP_REMOVE_CLEAN_LIST_SIZE) {
                // The fourth live page in a batch makes one whole-cache flush replace the
                // page-by-page work. Pages one to three were listed, the fourth comes here, and
                // all four entries are cleared after the flush; a fifth takes the branch below.
                if (pm->pm_cstate.cs_cache_d) {
                    cpu_dcache_wbinv_all();
                    pm->pm_cstate.cs_cache_d = 0;
                }
                for (u_int i = 0; i < PMAP_REMOVE_CLEAN_LIST_SIZE; i++) pmap_pte_store(list[i].ptep, 0);
                pmap_pte_store(ptep, 0);
                pm->pm_remove_all = true;
                idx++;
            } else {
                pmap_pte_store(ptep, 0);
                if (!pm->pm_remove_all) pmap_tlb_flushID_SE(pm, va, flags);
            }
        }
        // The list is emptied before moving on, because its pointers lead into this L2 table,
        // which may be freed below.
        if (idx <= PMAP_REMOVE_CLEAN_LIST_SIZE) {
            total += idx;
            for (u_int i = 0; i < idx; i++) {
                vaddr_t cva = list[i].va & ~(vaddr_t)PAGE_MASK;
                u_int xbit = (u_int)(list[i].va & PVF_EXEC);
                pmap_pte_store_cur(pm, list[i].ptep, 0);
                // If neither cache nor TLB holds anything of this pmap, clearing the entry is
                // enough.
                if (pm->pm_cstate.cs_all != 0) {
                    // The list doesn't record whether the page was writable, so it is treated as
                    // possibly dirty.
                    pmap_cache_wbinv_page(pm, cva, true, PVF_REF | PVF_WRITE | xbit);
                    pmap_tlb_flushID_SE(pm, cva, PVF_REF | xbit);
                }
            }
            // total runs across megabytes. Two pages in the first and two in the second make 4,
            // above the limit of 3, so the rest of the range goes without a list.
            if (total <= PMAP_REMOVE_CLEAN_LIST_SIZE) {
                idx = 0;
            } else {
                if (pm->pm_cstate.cs_cache_d) {
                    cpu_dcache_wbinv_all();
                    pm->pm_cstate.cs_cache_d = 0;
                }
                pm->pm_remove_all = true;
                idx = PMAP_REMOVE_CLEAN_LIST_SIZE + 1;
            }
        }
        // Without this check the 16-bit count would wrap, and the table would never look empty.
        if (mappings > l2b->l2b_count) panic("pmap_remove: bucket count below its mappings");
        l2b->l2b_count = (uint16_t)(l2b->l2b_count - mappings);
        pm->pm_stats.resident_count -= (int32_t)mappings;
        if (l2b->l2b_count == 0) pmap_free_l2_bucket(pm, l2b);
        sva = next;
    }
    if (pm != kpm) mutex_exit(&pm->pm_obj_lock);
}

// Only a user pmap is locked (the kernel pmap has no lock taken): a run-time test.
void pmap_protect(struct pmap* pm, vaddr_t sva, vaddr_t eva, int prot) NO_THREAD_SAFETY_ANALYSIS {
    if ((prot & VM_PROT_READ) == 0) {
        pmap_remove(pm, sva, eva);
        return;
    }
    // This function only takes rights away, so a request that keeps write access changes nothing.
    if (prot & VM_PROT_WRITE) return;
    struct pmap* kpm = pmap_kernel();
    if (pm != kpm) mutex_enter(&pm->pm_obj_lock);
    // Up to three pages are flushed from the TLB one by one. From 0x4000 bytes, four pages, the
    // flags are gathered in acc for one flush at the end.
    bool per_page = eva - sva < 0x4000;
    u_int acc = 0;
    sva = trunc_page_va(sva);
    while (sva < eva) {
        vaddr_t next = l1_segment_end(sva, eva);
        struct l2_bucket* l2b = pmap_get_l2_bucket(pm, sva);
        if (l2b == NULL) {
            sva = next;
            continue;
        }
        for (vaddr_t va = sva; va < next; va += PAGE_SIZE) {
            pt_entry_t* ptep = &l2b->l2b_va[L2_IDX(va)];
            pt_entry_t pte = *ptep;
            if (pte == 0) continue;
            if (!L2_S_WRITABLE(pte)) {
                // Read-only in the table but writable by its pv entry (not
                // written yet, or dormant): the next write would be emulated
                // as the first write of a writable mapping and succeed.  No
                // table or TLB work: nothing translates it writable.
                struct pmap_page_info* md = pmap_md_page(pte & L2_S_FRAME);
                if (md != NULL) {
                    mutex_enter(&pmap_lock);
                    u_int of = pmap_modify_pv(md, pm, va, PVF_WRITE | ((prot & VM_PROT_EXECUTE) ? 0 : PVF_EXEC), 0);
                    if (of & PVF_WRITE) pmap_vac_me_harder(md, pm, va);
                    mutex_exit(&pmap_lock);
                }
                continue;
            }
            bool valid = L2_PTE_VALID(pte);
            if (valid) {
                // Dirty lines are written back before the entry is cleared, while va still
                // translates.
                if (pm->pm_cstate.cs_cache_d) cpu_dcache_wb_range(va, PAGE_SIZE);
                pmap_pte_store_cur(pm, ptep, 0);
            }
            pmap_pte_store_cur(pm, ptep, pte & ~pte_l2_s_prot_w);
            u_int f;
            struct pmap_page_info* md = pmap_md_page(pte & L2_S_FRAME);
            // pmap_kenter_pa's mappings of managed pages have no pv entry
            // to say whether the TLB holds them: flush as for unmanaged.
            if (md != NULL && pmap_pv_mapped(pm, va, pte & L2_S_FRAME)) {
                mutex_enter(&pmap_lock);
                f = pmap_modify_pv(md, pm, va, PVF_WRITE | ((prot & VM_PROT_EXECUTE) ? 0 : PVF_EXEC), 0);
                pmap_vac_me_harder(md, pm, va);
                mutex_exit(&pmap_lock);
            } else {
                f = PVF_REF | PVF_EXEC;
            }
            if (valid) {
                if (per_page) pmap_tlb_flushID_SE(pm, va, f);
                else acc |= f;
            }
        }
        sva = next;
    }
    if (!per_page) {
        // The gathered old flags choose the flush: both TLBs if a referenced mapping was
        // executable, the data TLB if none was, and nothing if no mapping was referenced.
        if ((acc & (PVF_EXEC | PVF_REF)) == (PVF_EXEC | PVF_REF)) {
            if (pm->pm_cstate.cs_tlb_id) {
                cpu_tlb_flushID();
                pm->pm_cstate.cs_tlb = 0;
            }
        } else if (acc & PVF_REF) {
            if (pm->pm_cstate.cs_tlb_d) {
                cpu_tlb_flushD();
                pm->pm_cstate.cs_tlb_d = 0;
            }
        }
    }
    if (pm != kpm) mutex_exit(&pm->pm_obj_lock);
}

// Returns the bucket for a kernel address and panics rather than return NULL. The vector page is
// accepted even when it lies below KERNEL_BASE.
static struct l2_bucket* pmap_kernel_bucket(const char* who, vaddr_t va) {
    if (va < KERNEL_BASE && trunc_page_va(va) != vector_page)
        panic("%s: va 0x%lx outside the kernel's address space", who, (u_long)va);
    struct l2_bucket* l2b = pmap_get_l2_bucket(pmap_kernel(), va);
    if (l2b == NULL) panic("%s: no L2 table for kernel va 0x%lx", who, (u_long)va);
    return l2b;
}

// Enters a kernel mapping without a pv entry or a lock. The entry is valid at once, with no
// tracking of first use.
void pmap_kenter_pa(vaddr_t va, paddr_t pa, int prot, u_int flags) {
    va = trunc_page_va(va);
    struct l2_bucket* l2b = pmap_kernel_bucket("pmap_kenter_pa", va);
    pt_entry_t* ptep = &l2b->l2b_va[L2_IDX(va)];
    pt_entry_t opte = *ptep;
    if (flags & PMAP_KMPAGE) {
        struct pmap_page_info* md = pmap_md_page(pa);
        if (md != NULL) {
            md->ppi_attrs |= PVF_KMPAGE;
            atomic_inc_uint((volatile u_int*)&pmap_kmpages);
        }
    }
    if (opte == 0) {
        l2b->l2b_count++;
    } else if (L2_PTE_VALID(opte)) {
        // The old page's cache lines and translation must be gone before the new entry goes in, or
        // va could still reach the old page.
        pmap_pte_store(ptep, 0);
        cpu_dcache_wbinv_range(va, PAGE_SIZE);
        cpu_tlb_flushD_SE(va);
    }
    pt_entry_t npte = (pt_entry_t)(pa & L2_S_FRAME) | L2_TYPE_S;
    if (prot & VM_PROT_WRITE) npte |= pte_l2_s_prot_w;
    // PMAP_NOCACHE wins over PMAP_PTE and adds no cache bits.
    if (flags & PMAP_NOCACHE) {
    } else if (flags & PMAP_PTE) {
        npte |= pte_l2_s_cache_mode_pt;
    } else {
        npte |= pte_l2_s_cache_mode;
    }
    pmap_pte_store(ptep, npte);
}

void pmap_kremove(vaddr_t va, vsize_t len) {
    // The end is taken before va is rounded down. From 0xf0001800 with length 0x1000 it is
    // 0xf0002800, so both pages touched are removed.
    vaddr_t eva = va + len;
    va = trunc_page_va(va);
    while (va < eva) {
        vaddr_t next = (va & ~(vaddr_t)L1_S_OFFSET) + L1_S_SIZE;
        if (next > eva || next == 0) next = eva;
        struct l2_bucket* l2b = pmap_kernel_bucket("pmap_kremove", va);
        u_int n = 0;
        for (; va < next; va += PAGE_SIZE) {
            pt_entry_t* ptep = &l2b->l2b_va[L2_IDX(va)];
            pt_entry_t opte = *ptep;
            if (opte == 0) continue;
            struct pmap_page_info* md = pmap_md_page(opte & L2_S_FRAME);
            if (md != NULL && (md->ppi_attrs & PVF_KMPAGE)) {
                md->ppi_attrs &= ~PVF_KMPAGE;
                atomic_dec_uint((volatile u_int*)&pmap_kmpages);
            }
            if (L2_PTE_VALID(opte)) {
                pmap_pte_store(ptep, 0);
                cpu_dcache_wbinv_range(va, PAGE_SIZE);
                cpu_tlb_flushD_SE(va);
                // Only entries cleared here lower the count; an invalid one stays in the table and
                // stays counted.
                n++;
            }
        }
        if (n > l2b->l2b_count) panic("pmap_kremove: bucket count below its mappings");
        l2b->l2b_count = (uint16_t)(l2b->l2b_count - n);
    }
}

// Only a user pmap is locked (the kernel pmap has no lock taken): a run-time test.
bool pmap_extract(struct pmap* pm, vaddr_t va, paddr_t* pap) NO_THREAD_SAFETY_ANALYSIS {
    struct pmap* kpm = pmap_kernel();
    bool locked = pm != kpm;
    if (locked) mutex_enter(&pm->pm_obj_lock);
    paddr_t pa = 0;
    bool ok = false;
    pd_entry_t pde = pm->pm_l1 != NULL ? pm->pm_l1->l1t_va[L1_IDX(va)] : 0;
    if ((pde & L1_TYPE_MASK) == L1_TYPE_S) {
        // A section maps a whole megabyte without an L2 table. With its base at 0x80000000, va
        // 0xf0012345 gives 0x80012345.
        pa = (pde & L1_S_ADDR_MASK) | (va & L1_S_OFFSET);
        ok = true;
    } else {
        struct l2_bucket* l2b = pmap_get_l2_bucket(pm, va);
        pt_entry_t pte = l2b != NULL ? l2b->l2b_va[L2_IDX(va)] : 0;
        // The test is for nonzero, not for valid, so a mapping still waiting for its first access
        // is found too.
        if (pte != 0) {
            if ((pte & L2_TYPE_MASK) == L2_TYPE_L)
                pa = (pte & L2_L_FRAME) | (va & L2_L_OFFSET);
            else
                pa = (pte & L2_S_FRAME) | (va & L2_S_OFFSET);
            ok = true;
        }
    }
    if (locked) mutex_exit(&pm->pm_obj_lock);
    // pap may be NULL when the caller only asks whether va is mapped; on failure it is left
    // unwritten.
    if (ok && pap != NULL) *pap = pa;
    return ok;
}

void pmap_unwire(struct pmap* pm, vaddr_t va) {
    mutex_enter(&pm->pm_obj_lock);
    struct l2_bucket* l2b = pmap_get_l2_bucket(pm, va);
    if (l2b != NULL) {
        pt_entry_t pte = l2b->l2b_va[L2_IDX(va)];
        struct pmap_page_info* md = pte != 0 ? pmap_md_page(pte & L2_S_FRAME) : NULL;
        if (md != NULL) {
            mutex_enter(&pmap_lock);
            // Wiring is recorded only in the pv flags, so the table entry and the TLB stay as they
            // are. An unmanaged page has nothing to change.
            pmap_modify_pv(md, pm, trunc_page_va(va), PVF_WIRED, 0);
            mutex_exit(&pmap_lock);
        }
    }
    mutex_exit(&pm->pm_obj_lock);
}

void pmap_icache_sync_range(struct pmap* pm, vaddr_t sva, vaddr_t eva) {
    mutex_enter(&pm->pm_obj_lock);
    for (vaddr_t va = sva; va < eva;) {
        struct l2_bucket* l2b = pmap_get_l2_bucket(pm, va);
        // A megabyte without a table has no page to sync.  The last page
        // and the last megabyte of the address space end at 0: stop there
        // rather than start again from the bottom.
        vaddr_t next = l2b != NULL ? trunc_page_va(va) + PAGE_SIZE : (va & ~L1_S_OFFSET) + L1_S_SIZE;
        if (next > eva || next <= va) next = eva;
        // The sync works by virtual address and needs a live translation, so invalid pages are
        // skipped. The range 0x10000f80 to 0x10001040 is done as 0x80 bytes and then 0x40.
        if (l2b != NULL && L2_PTE_VALID(l2b->l2b_va[L2_IDX(va)])) cpu_icache_sync_range(va, next - va);
        va = next;
    }
    mutex_exit(&pm->pm_obj_lock);
}

void pmap_procwr(struct proc* p, vaddr_t va, vsize_t len) {
    // The address means something only in the running process's address space, so for another
    // process nothing is done.
    if (curlwp != NULL && curlwp->l_proc == p) cpu_icache_sync_range(va, len);
}

// Success with a NULL *ptp means a section mapping. When the L2 table is missing the result is
// false, although *pdp has been set.
bool pmap_get_pde_pte(struct pmap* pm, vaddr_t va, pd_entry_t** pdp, pt_entry_t** ptp) {
    if (pm->pm_l1 == NULL) return false;
    pd_entry_t* pl1 = &pm->pm_l1->l1t_va[L1_IDX(va)];
    *pdp = pl1;
    if ((*pl1 & L1_TYPE_MASK) == L1_TYPE_S) {
        *ptp = NULL;
        return true;
    }
    struct l2_bucket* l2b = pmap_get_l2_bucket(pm, va);
    if (l2b == NULL) return false;
    *ptp = &l2b->l2b_va[L2_IDX(va)];
    return true;
}

// Returns true whenever the pmap has an L1 table, even if the slot itself is empty.
bool pmap_get_pde(struct pmap* pm, vaddr_t va, pd_entry_t** pdp) {
    if (pm->pm_l1 == NULL) return false;
    *pdp = &pm->pm_l1->l1t_va[L1_IDX(va)];
    return true;
}

void vector_page_setprot(int prot) {
    struct l2_bucket* l2b = pmap_get_l2_bucket(pmap_kernel(), vector_page);
    if (l2b == NULL) panic("vector_page_setprot: no L2 table for the vector page 0x%lx", (u_long)vector_page);
    pt_entry_t* ptep = &l2b->l2b_va[L2_IDX(vector_page)];
    pt_entry_t pte = *ptep & ~pte_l2_s_prot_mask;
    // AP 0 is kernel read-only only while the control register has the
    // system-protection bit; before the CPU set-up sets it, AP 0 is no
    // access at all and the next exception could not fetch its vector.
    // Until then the page stays kernel-writable.
    const bool kernel_ro = (cpu_control(0, 0) & CPU_CONTROL_SYST_ENABLE) != 0;
    if ((prot & VM_PROT_WRITE) || !kernel_ro) pte |= pte_l2_s_prot_w;
    pmap_pte_store(ptep, pte);
    // The entry was changed in place, so the TLB could go on applying the old protection until
    // this flush.
    cpu_tlb_flushD_SE(vector_page);
}
