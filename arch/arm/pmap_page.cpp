// Physical map: per-page records, pv entries, cache-alias rules,
// referenced/modified emulation and page zero/copy.
#include <machine/pmap.h>

#include <machine/blockio.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>

#include "arch/arm/pmap_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/ilist.h"
#include "sys/sched.h"
#include "sys/systm.h"

// Target uncached state by [user index][kernel index]; -1: no mappings.
const int32_t pmap_vac_flags[4][4] = {
    {-1, 0, 0, PVF_KNC},
    {0, 0, PVF_NC, PVF_NC},
    {0, PVF_NC, PVF_NC, PVF_NC},
    {PVF_UNC, PVF_NC, PVF_NC, PVF_NC},
};

// One pair of kernel windows, at csrcp and cdstp, serves the zero, copy and idle-zero routines
// below, so two of those operations must not overlap: the second would remap the window under the
// first.
vaddr_t csrcp, cdstp;
pt_entry_t *csrc_pte, *cdst_pte;
void (*pmap_zero_page_func)(paddr_t);
void (*pmap_copy_page_func)(paddr_t, paddr_t);
int kernel_debug;

// A page's mappings, newest first.
using pv_list = islist<&pv_entry::pve_next>;

// Linear search for the exact pmap and address. va must be page-aligned as the entries are, which
// is why callers holding an arbitrary address mask it first.
static inline struct pv_entry* pmap_find_pv(struct pmap_page_info* md, struct pmap* pm, vaddr_t va) {
    for (struct pv_entry* pv : pv_list(md->ppi_pvlist))
        if (pv->pve_pmap == pm && pv->pve_va == va) return pv;
    return NULL;
}

// Any address within the page will do: with 4 KB pages, 0x1234 is looked up as 0x1000. A pa
// without a page record gives false.
bool pmap_pv_mapped(struct pmap* pm, vaddr_t va, paddr_t pa) {
    struct pmap_page_info* md = pmap_md_page(pa);
    // No lock: the debugger asks with the rest of the kernel stopped,
    // perhaps inside pmap_lock.
    return md != NULL && pmap_find_pv(md, pm, va & ~(vaddr_t)PAGE_MASK) != NULL;
}

// d is +1 or -1. The kernel and user counts, split by PVF_WRITE, must match the pv list exactly,
// because pmap_vac_me_harder chooses the cache state from them without walking it.
static void pmap_count_add(struct pmap_page_info* md, struct pmap* pm, u_int flags, int d) {
    if (pm == pmap_kernel()) {
        if (flags & PVF_WRITE) md->ppi_krw = (uint16_t)(md->ppi_krw + d);
        else md->ppi_kro = (uint16_t)(md->ppi_kro + d);
    } else {
        if (flags & PVF_WRITE) md->ppi_urw += d;
        else md->ppi_uro += d;
    }
}

// The caller supplies pv, which stays linked until a removal hands it back. Duplicates are not
// looked for, so the pmap must not already have an entry for va.
void pmap_enter_pv(struct pmap_page_info* md, struct pv_entry* pv, struct pmap* pm, vaddr_t va,
                   u_int flags) {
    pv->pve_pmap = pm;
    pv->pve_va = va;
    pv->pve_flags = flags;
    pv_list(md->ppi_pvlist).insert_head(pv);
    // Only the modified and referenced bits belong to the page as a whole; the rest describe this
    // one mapping.
    md->ppi_attrs |= flags & (PVF_MOD | PVF_REF);
    pmap_count_add(md, pm, flags, 1);
    if (flags & PVF_WIRED) pm->pm_stats.wired_count++;
}

// Unlinks the entry and returns it for the caller to dispose of, or NULL if the page is not mapped
// there. The page's attributes stay, so it still counts as modified after its last mapping has
// gone.
struct pv_entry* pmap_remove_pv(struct pmap_page_info* md, struct pmap* pm, vaddr_t va) {
    struct pv_entry* pv =
        pv_list(md->ppi_pvlist).remove_if([&](struct pv_entry* e) { return e->pve_pmap == pm && e->pve_va == va; });
    if (pv == NULL) return NULL;
    if (pv->pve_flags & PVF_WIRED) pm->pm_stats.wired_count--;
    // Pick the counter that pmap_count_add is about to lower; at zero it would wrap round to a
    // huge count.
    uint32_t before = pm == pmap_kernel()
                          ? (pv->pve_flags & PVF_WRITE ? md->ppi_krw : md->ppi_kro)
                          : (pv->pve_flags & PVF_WRITE ? md->ppi_urw : md->ppi_uro);
    if (before == 0) panic("pmap_remove_pv: mapping counts of the page disagree with its pv list");
    pmap_count_add(md, pm, pv->pve_flags, -1);
    return pv;
}

// Returns the flags from before the change, or 0 when there is no such mapping. Clearing PVF_WRITE
// on a user mapping, for example, moves one count from ppi_urw to ppi_uro.
u_int pmap_modify_pv(struct pmap_page_info* md, struct pmap* pm, vaddr_t va, u_int clr, u_int set) {
    struct pv_entry* pv = pmap_find_pv(md, pm, va);
    if (pv == NULL) return 0;
    u_int oflags = pv->pve_flags;
    // Page attributes are only added to here, and only when clr names one of the two bits; taking
    // them away is left to pmap_clearbit.
    if (clr & (PVF_MOD | PVF_REF)) md->ppi_attrs |= set & (PVF_MOD | PVF_REF);
    u_int nflags = (oflags & ~clr) | set;
    pv->pve_flags = nflags;
    if ((oflags ^ nflags) & PVF_WIRED) {
        if (nflags & PVF_WIRED) pm->pm_stats.wired_count++;
        else pm->pm_stats.wired_count--;
    }
    // The counts depend on PVF_WRITE alone, so other flag changes leave them as they are.
    if ((oflags ^ nflags) & PVF_WRITE) {
        pmap_count_add(md, pm, oflags, -1);
        pmap_count_add(md, pm, nflags, 1);
    }
    return oflags;
}

// Finds the PTE behind a pv entry, with its bucket if l2bp is given. NULL means that the address
// has no L2 table.
static pt_entry_t* pmap_pv_ptep(struct pv_entry* pv, struct l2_bucket** l2bp) {
    struct l2_bucket* l2b = pmap_get_l2_bucket(pv->pve_pmap, pv->pve_va);
    if (l2bp) *l2bp = l2b;
    if (l2b == NULL) return NULL;
    return &l2b->l2b_va[L2_IDX(pv->pve_va)];
}

// Settles cacheability for the mappings of pm together with the kernel's. Mappings in other user
// pmaps are not changed; they matter only through other_writable.
void pmap_vac_me_user(struct pmap_page_info* md, struct pmap* pm, vaddr_t va) {
    struct pmap* kpm = pmap_kernel();
    u_int entries = 0, cacheable = 0, writable = 0;
    bool other_writable = false;
    struct pv_entry* first = NULL;
    for (struct pv_entry* pv : pv_list(md->ppi_pvlist)) {
        if (pv->pve_pmap == pm || pv->pve_pmap == kpm) {
            if (first == NULL) first = pv;
            entries++;
            if ((pv->pve_flags & PVF_NC) == 0) cacheable++;
            if (pv->pve_flags & PVF_WRITE) writable++;
        } else if (pv->pve_flags & PVF_WRITE) {
            other_writable = true;
        }
    }
    // Several mappings conflict as soon as one of them is writable: a user read-only and a kernel
    // writable mapping give entries 2 and writable 1, so both lose caching. For the kernel pmap, a
    // single mapping already conflicts with a writer in a user pmap.
    if ((entries > 1 && writable) || (pm == kpm && entries > 0 && other_writable)) {
        // Every mapping concerned is uncached already.
        if (cacheable == 0) return;
        for (struct pv_entry* pv = first; pv != NULL; pv = pv_list::next(pv)) {
            if ((pv->pve_pmap != pm && pv->pve_pmap != kpm) || (pv->pve_flags & PVF_NC)) continue;
            pv->pve_flags |= PVF_NC;
            struct l2_bucket* l2b;
            pt_entry_t* ptep = pmap_pv_ptep(pv, &l2b);
            if (ptep == NULL) panic("pmap_vac_me_user: pv entry without an L2 table");
            pt_entry_t pte = *ptep & ~pte_l2_s_cache_mask;
            // The mapping being entered has had no use through its new PTE, so there is nothing of
            // it to flush.
            bool justentered = pv->pve_pmap == pm && pv->pve_va == va;
            if (!justentered && L2_PTE_VALID(*ptep)) {
                // The lines must leave the cache while the mapping still reaches them; once the
                // page is accessed uncached, a dirty line written back later would overwrite newer
                // data.
                pmap_cache_wbinv_page(pv->pve_pmap, pv->pve_va, true, pv->pve_flags);
                pmap_tlb_flushID_SE(pv->pve_pmap, pv->pve_va, pv->pve_flags);
            }
            pmap_pte_store_cur(pv->pve_pmap, ptep, pte);
        }
    } else if (entries > cacheable) {
        // No conflict is left, but some mappings are still uncached from an earlier one: give them
        // caching back.
        for (struct pv_entry* pv = first; pv != NULL; pv = pv_list::next(pv)) {
            if ((pv->pve_flags & PVF_NC) == 0) continue;
            // A kernel mapping stays uncached while some other user pmap can write the page.
            if (!(pv->pve_pmap == pm || (pv->pve_pmap == kpm && !other_writable))) continue;
            pv->pve_flags &= ~PVF_NC;
            pt_entry_t* ptep = pmap_pv_ptep(pv, NULL);
            if (ptep == NULL) panic("pmap_vac_me_user: pv entry without an L2 table");
            pt_entry_t opte = *ptep;
            pt_entry_t pte = (opte & ~pte_l2_s_cache_mask) | pte_l2_s_cache_mode;
            // An uncached mapping has left no lines behind, so dropping the old translation is
            // enough.
            if (L2_PTE_VALID(opte)) pmap_tlb_flushID_SE(pv->pve_pmap, pv->pve_va, pv->pve_flags);
            pmap_pte_store_cur(pv->pve_pmap, ptep, pte);
        }
    }
}

// Called when the set of mappings has changed: works out the state the page should have from its
// counts, then brings the individual PTEs into line with it.
void pmap_vac_me_harder(struct pmap_page_info* md, struct pmap* pm, vaddr_t va) {
    struct pmap* kpm = pmap_kernel();
    // Bit 0 means a read-only mapping or a second writable one, bit 1 a writable one. So one
    // writer gives 2, two writers 3, and readers alone 1. One user writer with a kernel reader is
    // row 2, column 1 of the table: PVF_NC.
    u_int ki = (md->ppi_kro > 0 || md->ppi_krw > 1 ? 1 : 0) | (md->ppi_krw > 0 ? 2 : 0);
    u_int ui = (md->ppi_uro > 0 || md->ppi_urw > 1 ? 1 : 0) | (md->ppi_urw > 0 ? 2 : 0);
    int32_t t = pmap_vac_flags[ui][ki];
    if (t == -1) {
        md->ppi_attrs &= ~PVF_NC;
        return;
    }
    // Cacheable before and cacheable now: no PTE needs a change.
    if (t == 0 && (md->ppi_attrs & PVF_NC) == 0) return;
    if (pm != kpm) {
        pmap_vac_me_user(md, pm, va);
    } else {
        // A kernel mapping affects each user pmap that maps the page, so the user mappings are
        // examined as well.
        u_int ucacheable = 0;
        for (struct pv_entry* pv : pv_list(md->ppi_pvlist))
            if (pv->pve_pmap != kpm && (pv->pve_flags & PVF_NC) == 0) ucacheable++;
        bool users = md->ppi_uro + md->ppi_urw != 0;
        if (!(md->ppi_ku.ppi_kall == 0 && ucacheable == md->ppi_uro + md->ppi_urw)) {
            if (users) {
                struct pmap* last = NULL;
                for (struct pv_entry* pv : pv_list(md->ppi_pvlist)) {
                    // One pmap_vac_me_user call handles all the entries of a pmap, so a run of
                    // entries from the same pmap needs one call.
                    if (pv->pve_pmap == kpm || pv->pve_pmap == last) continue;
                    bool w = pv->pve_flags & PVF_WRITE, nc = pv->pve_flags & PVF_NC;
                    // These are in their final state already: a writer that is uncached while the
                    // kernel maps the page, or a cached reader with no kernel writer.
                    if ((md->ppi_ku.ppi_kall != 0 && w && nc) || (md->ppi_krw == 0 && !w && !nc))
                        continue;
                    pmap_vac_me_user(md, pv->pve_pmap, 0);
                    last = pv->pve_pmap;
                }
            }
            if (md->ppi_ku.ppi_kall != 0 || !users) pmap_vac_me_user(md, kpm, va);
        }
    }
    md->ppi_attrs = (md->ppi_attrs & ~PVF_NC) | ((uint32_t)t & PVF_NC);
}

// Only a user pmap is locked (the kernel pmap has no lock taken): a run-time test.
void pmap_clearbit(struct pmap_page_info* md, u_int bits) REQUIRES(pmap_lock) NO_THREAD_SAFETY_ANALYSIS {
    // PVF_WRITE is no page attribute; it is taken from each mapping in the loop.
    md->ppi_attrs &= ~(bits & (PVF_MOD | PVF_REF));
    for (struct pv_entry* pv : pv_list(md->ppi_pvlist)) {
        struct pmap* pm = pv->pve_pmap;
        vaddr_t va = pv->pve_va;
        u_int oflags = pv->pve_flags;
        // A PTE is writable only while its entry has PVF_WRITE: a read-only
        // cached mapping has nothing to lose (a page lent again, say).
        if (bits == PVF_WRITE && (oflags & (PVF_WRITE | PVF_NC)) == 0) continue;
        pv->pve_flags &= ~bits;
        // A pmap's own lock comes before pmap_lock, as in pmap_fault_fixup. Taking it with
        // pmap_lock held could deadlock, so pmap_lock is released for the PTE work and retaken for
        // the next entry.
        mutex_exit(&pmap_lock);
        if (pm != pmap_kernel()) mutex_enter(&pm->pm_obj_lock);
        pt_entry_t* ptep = pmap_pv_ptep(pv, NULL);
        if (ptep != NULL) {
            pt_entry_t opte = *ptep, npte = opte;
            if (bits & (PVF_WRITE | PVF_MOD)) {
                if (oflags & PVF_NC) {
                    // With write access going from every mapping, aliases can no longer disagree,
                    // and this one may be cached again.
                    if (bits & PVF_WRITE) {
                        pv->pve_flags &= ~PVF_NC;
                        npte |= pte_l2_s_cache_mode;
                    }
                } else if (L2_S_WRITABLE(opte)) {
                    if ((oflags & (PVF_EXEC | PVF_REF)) == (PVF_EXEC | PVF_REF) && pm->pm_cstate.cs_cache_id)
                        cpu_idcache_wbinv_range(va, PAGE_SIZE);
                    else if ((oflags & PVF_REF) && pm->pm_cstate.cs_cache_d) {
                        // Clearing PVF_REF also makes the PTE invalid below, so the lines have to
                        // go too. Otherwise the page stays readable and writing them back is
                        // enough.
                        if (bits & PVF_REF) cpu_dcache_wbinv_range(va, PAGE_SIZE);
                        else cpu_dcache_wb_range(va, PAGE_SIZE);
                    }
                }
                mutex_enter(&pmap_lock);
                // The mapping is now counted as a reader. Clearing PVF_MOD alone leaves PVF_WRITE
                // set and the counts unchanged.
                if ((bits & PVF_WRITE) && (oflags & PVF_WRITE)) {
                    pmap_count_add(md, pm, PVF_WRITE, -1);
                    pmap_count_add(md, pm, 0, 1);
                }
                mutex_exit(&pmap_lock);
                // Without the write bit the next store faults. If the entry still has PVF_WRITE,
                // pmap_fault_fixup takes that as the first modification and sets PVF_MOD again.
                npte &= ~pte_l2_s_prot_w;
            }
            if (bits & PVF_REF) {
                // The branch above did not run for PVF_REF alone, so the cache is flushed here,
                // before the PTE stops being valid.
                if ((oflags & PVF_NC) == 0 && (bits & (PVF_WRITE | PVF_MOD)) == 0 && L2_PTE_VALID(npte))
                    pmap_cache_wbinv_page(pm, va, true, oflags);
                // Only the type is cleared. The frame and protection stay in the PTE, which lets
                // pmap_fault_fixup tell it from an empty one and revive it.
                npte &= ~L2_TYPE_MASK;
            }
            if (npte != opte) {
                // Going through an empty PTE keeps the old translation from being loaded again
                // between the flush and the new value.
                pmap_pte_store(ptep, 0);
                pmap_tlb_flushID_SE(pm, va, oflags);
                pmap_pte_store(ptep, npte);
            }
        }
        if (pm != pmap_kernel()) mutex_exit(&pm->pm_obj_lock);
        mutex_enter(&pmap_lock);
    }
}

bool pmap_clear_modify(struct pmap_page_info* md) {
    // A clear bit needs no lock to be seen clear: one set just after the
    // test would have been set just after the lock's release as well.
    if ((*static_cast<volatile uint32_t*>(&md->ppi_attrs) & PVF_MOD) == 0) return false;
    mutex_enter(&pmap_lock);
    // Test again under the lock: another caller may have cleared the bit since the unlocked look.
    bool rv = (md->ppi_attrs & PVF_MOD) != 0;
    if (rv) pmap_clearbit(md, PVF_MOD);
    mutex_exit(&pmap_lock);
    return rv;
}

// Returns whether the page had been referenced. If so, its PTEs are made invalid, and the next
// access through any of them faults and sets PVF_REF again.
bool pmap_clear_reference(struct pmap_page_info* md) {
    mutex_enter(&pmap_lock);
    bool rv = (md->ppi_attrs & PVF_REF) != 0;
    if (rv) pmap_clearbit(md, PVF_REF);
    mutex_exit(&pmap_lock);
    return rv;
}

// Cleans the cache ahead of a copy from the page (is_src) or the loss of its mappings. One
// relevant mapping costs a page-sized operation, a second one the whole cache. Returns true only
// in the latter case.
bool pmap_clean_page(struct pmap_page_info* md, bool is_src) {
    struct pmap* kpm = pmap_kernel();
    struct pmap* cur = pmap_md_curpmap();
    struct pmap* pm = NULL;
    vaddr_t va = 0;
    u_int flags = 0, pageflags = 0;
    bool whole = false;
    for (struct pv_entry* pv : pv_list(md->ppi_pvlist)) {
        if (pv->pve_pmap != kpm && pv->pve_pmap != cur) continue;
        flags |= pv->pve_flags;
        if (pv->pve_flags & PVF_NC) break;  // nothing of the page can be cached
        // A read-only mapping holds no dirty lines, so a copy source needs no cleaning for it. A
        // writer plus a reader is thus one mapping for a source, but two otherwise.
        if (is_src && (pv->pve_flags & PVF_WRITE) == 0) continue;
        if (pm == NULL) {
            pm = pv->pve_pmap;
            va = pv->pve_va;
            pageflags = pv->pve_flags;
        } else {
            whole = true;
            break;
        }
    }
    if (whole) {
        pmap_cache_wbinv_all(cur != NULL ? cur : kpm, flags);
        return true;
    }
    if (pm != NULL) {
        if ((pageflags & PVF_EXEC) && pm->pm_cstate.cs_cache_id)
            cpu_idcache_wbinv_range(va, PAGE_SIZE);
        else if (pm->pm_cstate.cs_cache_d) {
            if (!is_src) {
                // Lines of a read-only mapping hold nothing to save and are simply dropped.
                if (pageflags & PVF_WRITE) cpu_dcache_wbinv_range(va, PAGE_SIZE);
                else cpu_dcache_inv_range(va, PAGE_SIZE);
            } else if (pageflags & PVF_WRITE) {
                // The source stays mapped, so its lines may remain once memory has the data.
                cpu_dcache_wb_range(va, PAGE_SIZE);
            }
        }
    }
    return false;
}

// Only a user pmap is locked (the kernel pmap has no lock taken): a run-time test.
void pmap_page_protect(struct pmap_page_info* md, int prot) NO_THREAD_SAFETY_ANALYSIS {
    // Read access keeps the mappings but takes away writing; read-write access takes away nothing;
    // any other value removes every mapping.
    switch (prot) {
    case VM_PROT_READ:
    case VM_PROT_READ | VM_PROT_EXECUTE:
        mutex_enter(&pmap_lock);
        pmap_clearbit(md, PVF_WRITE);
        mutex_exit(&pmap_lock);
        return;
    case VM_PROT_READ | VM_PROT_WRITE:
    case VM_PROT_ALL:
        return;
    default:
        break;
    }
    // Likewise an empty mapping list (the file systems ask of every page
    // they write, mapped or not).
    if (*static_cast<struct pv_entry* volatile*>(&md->ppi_pvlist) == NULL) return;
    mutex_enter(&pmap_lock);
    // The list may have emptied between the unlocked look and taking the lock.
    if (md->ppi_pvlist == NULL) {
        mutex_exit(&pmap_lock);
        return;
    }
    // The whole list is going, so the counts are cleared at once and the entries are popped
    // without pmap_remove_pv.
    md->ppi_uro = md->ppi_urw = 0;
    md->ppi_kro = md->ppi_krw = 0;
    // This has to come before the loop: it finds the mappings through the pv list and cleans by
    // virtual address, which needs their PTEs.
    pmap_clean_page(md, false);
    bool flush = false;
    u_int flags = 0;
    struct pmap* cur = pmap_md_curpmap();
    struct pv_entry* pv;
    // Each entry is unlinked before pmap_lock is dropped, and the head is read afresh on every
    // pass, so the list may change while the lock is free.
    while ((pv = pv_list(md->ppi_pvlist).remove_head()) != NULL) {
        struct pmap* pm = pv->pve_pmap;
        // Only the kernel's and the current pmap's mappings call for a TLB flush, done once after
        // the loop instead of once per page.
        if (!flush && (pm == pmap_kernel() || pm == cur)) flush = true;
        mutex_exit(&pmap_lock);
        if (pm != pmap_kernel()) mutex_enter(&pm->pm_obj_lock);
        struct l2_bucket* l2b;
        pt_entry_t* ptep = pmap_pv_ptep(pv, &l2b);
        if (ptep == NULL)
            panic("pmap_page_protect: pv entry for va 0x%lx without an L2 table", (u_long)pv->pve_va);
        pm->pm_stats.resident_count--;
        if (pv->pve_flags & PVF_WIRED) pm->pm_stats.wired_count--;
        flags |= pv->pve_flags;
        *ptep = 0;
        if (pmap_needs_pte_sync && pmap_is_cached(pm)) pmap_pte_sync(ptep, sizeof *ptep);
        // Last use of the bucket: with its final PTE gone the L2 table is given back, so ptep must
        // not be touched after this.
        if (--l2b->l2b_count == 0) pmap_free_l2_bucket(pm, l2b);
        if (pm != pmap_kernel()) mutex_exit(&pm->pm_obj_lock);
        pmap_md_pv_free(pv);
        mutex_enter(&pmap_lock);
    }
    mutex_exit(&pmap_lock);
    if (flush) {
        // flags is the union over all removed mappings. An executable one and a referenced one
        // together choose the full flush even if they were different mappings, which costs time
        // but misses nothing.
        if ((flags & (PVF_EXEC | PVF_REF)) == (PVF_EXEC | PVF_REF)) cpu_tlb_flushID();
        else cpu_tlb_flushD();
    }
}

// Only a user pmap is locked (the kernel pmap has no lock taken): a run-time test.
int pmap_fault_fixup(struct pmap* pm, vaddr_t va, int ftype, int user) NO_THREAD_SAFETY_ANALYSIS {
    // Returns 1 when the access can be retried, because the fault came from referenced/modified
    // emulation or a stale table entry, and 0 when it is a real fault for the caller to deal with.
    bool locked = pm != pmap_kernel();
    if (locked) mutex_enter(&pm->pm_obj_lock);
    int rv = 0;
    struct l2_bucket* l2b = pmap_get_l2_bucket(pm, va);
    pt_entry_t* ptep;
    pt_entry_t pte;
    u_int tlbflags = PVF_REF | ((ftype & VM_PROT_EXECUTE) ? PVF_EXEC : 0);
    bool emulated = false;
    if (l2b == NULL) goto out;
    ptep = &l2b->l2b_va[L2_IDX(va)];
    pte = *ptep;
    // An empty PTE maps nothing, and large-page entries take no part in the emulation.
    if (pte == 0 || (pte & L2_TYPE_MASK) == L2_TYPE_L) goto out;
    // A user access to a page without user permission is a real fault.
    if (user && (pte & pte_l2_s_prot_u) == 0) goto out;
    if ((ftype & VM_PROT_WRITE) && !L2_S_WRITABLE(pte)) {
        struct pmap_page_info* md = pmap_md_page(pte & L2_S_FRAME);
        if (md == NULL) goto out;
        mutex_enter(&pmap_lock);
        struct pv_entry* pv = pmap_find_pv(md, pm, va & ~(vaddr_t)PAGE_MASK);
        // The PTE is read-only because the mapping is, not because a first write is awaited: a
        // true protection fault.
        if (pv == NULL || (pv->pve_flags & PVF_WRITE) == 0) {
            mutex_exit(&pmap_lock);
            goto out;
        }
        // A write is a reference too, so one fault records both.
        md->ppi_attrs |= PVF_MOD | PVF_REF;
        pv->pve_flags |= PVF_MOD | PVF_REF;
        mutex_exit(&pmap_lock);
        pmap_pte_store(ptep, 0);
        pmap_tlb_flushID_SE(pm, va, tlbflags);
        // Both the type and the write bits are cleared before the new ones go in, as either may be
        // a field of several bits.
        pmap_pte_store(ptep, (pte & ~(L2_TYPE_MASK | pte_l2_s_prot_w)) | pte_l2_s_prot_w | L2_TYPE_S);
        emulated = true;
    } else if ((pte & L2_TYPE_MASK) == L2_TYPE_INV) {
        struct pmap_page_info* md = pmap_md_page(pte & L2_S_FRAME);
        if (md == NULL) goto out;
        mutex_enter(&pmap_lock);
        struct pv_entry* pv = pmap_find_pv(md, pm, va & ~(vaddr_t)PAGE_MASK);
        if (pv == NULL) {
            mutex_exit(&pmap_lock);
            goto out;
        }
        md->ppi_attrs |= PVF_REF;
        pv->pve_flags |= PVF_REF;
        mutex_exit(&pmap_lock);
        pmap_pte_store(ptep, 0);
        pmap_tlb_flushID_SE(pm, va, tlbflags);
        // The write bit is left out on purpose: a page first read and then written faults twice,
        // the first time setting PVF_REF, the second PVF_MOD.
        pmap_pte_store(ptep, (pte & ~(L2_TYPE_MASK | pte_l2_s_prot_w)) | L2_TYPE_S);
        emulated = true;
    }
    {
        pd_entry_t* pl1 = &pm->pm_l1->l1t_va[L1_IDX(va)];
        // The L1 slot must point to this pmap's L2 table under this pmap's domain; a slot holding
        // anything else is rewritten, which by itself can explain the fault.
        pd_entry_t want = (pd_entry_t)(l2b->l2b_pa | L1_C_PROTO | L1_C_DOM(pm->pm_domain));
        bool slot_fixed = false;
        if (*pl1 != want) {
            *pl1 = want;
            pmap_pte_sync(pl1, sizeof *pl1);
            slot_fixed = true;
        }
        // Neither the PTE nor the L1 slot was out of date, so the fault has no visible cause. What
        // follows only reports it or turns on PTE syncing; the access is retried in any case.
        if (!emulated && !slot_fixed) {
            struct cpu_info* ci = curcpu();
            if (ci->ci_arm_cputype == 0x4401a100 && ci->ci_arm_cpurev < 3) {
                if (kernel_debug & 0x1) {
                    kern::printf("prefetch_abort: page is already mapped - pte=%p *pte=%08x\n",
                                 (void*)ptep, (u_int)*ptep);
                    kern::printf("prefetch_abort: far=%08x fs=%x\n", cpu_faultaddress(),
                                 cpu_faultstatus());
                }
            } else if (pm->pm_l1->l1t_use_count == 1) {
                // With a single user of the L1 table, a good PTE that still faults suggests that
                // the table walk reads memory the cache has not yet written. Syncing is switched
                // on from here on, and this PTE is pushed out at once.
                if (!pmap_needs_pte_sync) {
                    pmap_needs_pte_sync = 1;
                    pmap_pte_sync(ptep, sizeof *ptep);
                } else {
                    kern::printf("fixup: pm %p, va 0x%lx, ftype %d - nothing to do!\n", (void*)pm,
                                 (u_long)va, ftype);
                    kern::printf("fixup: l2 %p, l2b %p, ptep %p, pte %#x\n",
                                 (void*)pm->pm_l2[L2_DIR_IDX(va)], (void*)l2b, (void*)ptep,
                                 (u_int)*ptep);
                    kern::printf("fixup: pdep %p, pde %#x, fsr %#x\n", (void*)pl1, (u_int)*pl1,
                                 cpu_faultstatus());
                }
            }
        }
    }
    // Done even if nothing was changed, since a stale TLB entry may be the cause.
    pmap_tlb_flushID_SE(pm, va, tlbflags);
    rv = 1;
out:
    if (locked) mutex_exit(&pm->pm_obj_lock);
    return rv;
}

// The destination window is bufferable but not cacheable: its stores go
// through the write buffer and never allocate a line, so the page needs
// no cache clean afterwards, only the write buffer drained.  Nothing reads
// through the window.
namespace {
pt_entry_t dst_window_pte(paddr_t pa) { return (pt_entry_t)(pa | L2_B | pte_l2_s_prot_w | L2_TYPE_S); }
}  // namespace

void pmap_zero_page_generic(paddr_t pa) {
    // The new PTE must be followed by a TLB flush, or the stores could go to the page the window
    // showed last.
    pmap_pte_store(cdst_pte, dst_window_pte(pa));
    cpu_tlb_flushD_SE(cdstp);
    bzero_page(cdstp);
    pmap_pte_store(cdst_pte, 0);
    cpu_tlb_flushD_SE(cdstp);
    // The stores may still sit in the write buffer; the page is zero in memory only after the
    // drain.
    cpu_drain_writebuf();
}

// Both windows' entries at once: side by side (as the boot allocates
// them) they share one write-back.
static void pmap_store_windows(pt_entry_t src, pt_entry_t dst) {
    *csrc_pte = src;
    *cdst_pte = dst;
    if (cdst_pte == csrc_pte + 1) {
        // Two adjacent entries are written back as one range.
        pmap_pte_sync(csrc_pte, 2 * sizeof *csrc_pte);
    } else {
        pmap_pte_sync(csrc_pte, sizeof *csrc_pte);
        pmap_pte_sync(cdst_pte, sizeof *cdst_pte);
    }
}

// Copies one page through the two windows. The source is read through the cache, the destination
// written past it.
void pmap_copy_page_generic(paddr_t src, paddr_t dst) {
    struct pmap_page_info* md = pmap_md_page(src);
    if (md != NULL) {
        mutex_enter(&pmap_lock);
        // The window reads the source at an address of its own and would miss dirty lines held
        // under other mappings, so they are written back first. A page without a record has no pv
        // list to go by.
        pmap_clean_page(md, true);
        mutex_exit(&pmap_lock);
    }
    // Kernel read-write: AP 00 would be kernel read-only only with the
    // control register's system-protection bit, which the kernel does not
    // set, and no access at all without it.
    pmap_store_windows((pt_entry_t)(src | pte_l2_s_cache_mode | pte_l2_s_prot_w | L2_TYPE_S), dst_window_pte(dst));
    cpu_tlb_flushD_SE(csrcp);
    cpu_tlb_flushD_SE(cdstp);
    // Nothing writes through the source window and the source's writable
    // mappings are clean now: its lines are dropped as the copy reads them.
    bcopy_page_drop_src(csrcp, cdstp);
    cpu_drain_writebuf();
    pmap_store_windows(0, 0);
    cpu_tlb_flushD_SE(csrcp);
    cpu_tlb_flushD_SE(cdstp);
}

// Zeroes a page from idle time, giving up as soon as a thread can run. On false the page is only
// partly zeroed and must not be taken for a zero page.
bool pmap_pageidlezero(paddr_t pa) {
    pmap_pte_store(cdst_pte, (pt_entry_t)(pa | pte_l2_s_cache_mode | pte_l2_s_prot_w | L2_TYPE_S));
    cpu_tlb_flushD_SE(cdstp);
    volatile uint64_t* p = (volatile uint64_t*)pmap_md_direct(cdstp, pa);
    bool done = true;
    for (size_t i = 0; i < PAGE_SIZE / sizeof(uint64_t); i++) {
        // Tested before every 8-byte store, up to 512 times for a 4 KB page, to keep the delay for
        // a waiting thread short.
        if (sched_curcpu_runnable_p()) {
            done = false;
            break;
        }
        p[i] = 0;
    }
    // Stopped or not, no line of the page may outlive the window: a dirty
    // one written back later would put zeros over the page's next contents
    // (copies and zeroing come through the uncached window and miss it).
    cpu_dcache_wbinv_range(cdstp, PAGE_SIZE);
    // The window is closed only after the write-back above, which works on its virtual address.
    pmap_pte_store(cdst_pte, 0);
    cpu_tlb_flushD_SE(cdstp);
    return done;
}
