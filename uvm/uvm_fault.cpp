// The page-fault handler.  A fault runs as: a check step (look the address
// up, check the protection, give a needs-copy entry its private amap, pick
// the neighbourhood), an upper lookup that maps resident anon neighbours,
// then either the upper case (an anon holds the page) or the lower case
// (the object's page, or a zero fill), each ending in pmap_enter.  Any
// step that has to sleep gives up every lock and answers ERESTART, and the
// fault starts over from the lookup; only the spare anon and the
// single-page choice survive a restart.
//
// Locks: map (read), amap, object, uvm_pageqlock, in that order.

#include "uvm/uvm_fault.h"

#include <machine/cpu.h>
#include <machine/param.h>
#include <machine/pmap.h>

#include "kern/init_main.h"  // start_init_exec
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/rnd.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "uvm/uvm_amap.h"
#include "uvm/uvm_anon.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_loan.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pdpolicy.h"
#include "uvm/uvm_pmap_ops.h"
#include "uvm/uvm_swap.h"
#include "uvm/uvm_readahead.h"
#include "uvm/uvm_vnode.h"

namespace {

constexpr int UVM_MAXRANGE = 16;  // pages in a neighbourhood at most
constexpr int ENTROPY_EVERY = 503;

// Neighbours by advice: pages behind and ahead of the faulting one.
struct uvm_advice {
    int nback;
    int nforw;
};
constexpr uvm_advice uvmadvice[] = {
    {3, 4},  // normal
    {0, 0},  // random
    {8, 7},  // sequential
};
static_assert(uvmadvice[UVM_ADV_NORMAL].nback + uvmadvice[UVM_ADV_NORMAL].nforw + 1 <= UVM_MAXRANGE);
static_assert(uvmadvice[UVM_ADV_SEQUENTIAL].nback + uvmadvice[UVM_ADV_SEQUENTIAL].nforw + 1 <= UVM_MAXRANGE);

struct uvm_faultctx {
    vm_prot_t access;
    vaddr_t window_start;
    int window_pages;
    int center_slot;
    bool single_page;
    bool wire_map;
    bool wire_pages;
    bool break_cow;
    vm_prot_t map_prot;
    struct vm_anon* spare_anon;
    bool to_anon;
    bool check_max;
};

inline vaddr_t trunc_pg(vaddr_t va) { return va & ~static_cast<vaddr_t>(PAGE_MASK); }
inline bool real_page(const struct vm_page* pg) { return pg != nullptr && pg != PGO_DONTCARE; }

struct uvm_object* entry_object(const struct vm_map_entry* entry) {
    return (entry->etype & VMET_SUBMAP) ? nullptr : entry->object.uvm_obj;
}

inline bool entry_cow(const struct vm_map_entry* entry) { return (entry->etype & VMET_COPYONWRITE) != 0; }

// The object wants to see the first write to each of its pages.
bool needs_writefault(struct uvm_object* uobj) {
    return uobj != nullptr && UVM_OBJ_IS_VNODE(uobj) && uvn_needs_writefault_p(uobj);
}

void page_wakeup_unbusy(struct vm_page* pg, int extra) {
    if (pg->flags & PG_WANTED) wakeup(pg);
    pg->flags &= ~(PG_BUSY | PG_WANTED | extra);
}

// Swap-off pages in without a map (ufi NULL): nothing to unlock then.
void unlockmaps(struct uvm_faultinfo* ufi, bool write_locked) NO_THREAD_SAFETY_ANALYSIS {
    if (ufi == nullptr) return;
    if (write_locked) {
        vm_map_unlock(ufi->cur_map);
    } else {
        vm_map_unlock_read(ufi->cur_map);
    }
}

// Looks fault_va up from fault_map down through submaps; true with
// cur_map locked (written or read) and cur_entry set, false with nothing
// locked when no entry holds the address.  Not analysed: the lock moves to
// each submap's as the walk descends.
bool uvmfault_lookup(struct uvm_faultinfo* ufi, bool write_lock) NO_THREAD_SAFETY_ANALYSIS {
    ufi->cur_map = ufi->fault_map;
    ufi->cur_size = ufi->fault_size;
    for (;;) {
        if (write_lock)
            vm_map_lock(ufi->cur_map);
        else
            vm_map_lock_read(ufi->cur_map);
        if (!uvm_map_lookup_entry(ufi->cur_map, ufi->fault_va, &ufi->cur_entry)) {
            unlockmaps(ufi, write_lock);
            return false;
        }
        if (ufi->cur_entry->end - ufi->fault_va < ufi->cur_size) ufi->cur_size = ufi->cur_entry->end - ufi->fault_va;
        if (ufi->cur_entry->etype & VMET_SUBMAP) {
            struct vm_map* sub = ufi->cur_entry->object.sub_map;
            unlockmaps(ufi, write_lock);
            ufi->cur_map = sub;
            continue;
        }
        ufi->cur_map_version = ufi->cur_map->timestamp;
        return true;
    }
}

// Read-locks cur_map again after a sleep: true while nothing changed it.
bool uvmfault_relock(struct uvm_faultinfo* ufi) TRY_ACQUIRE(true, ufi->cur_map->lock) {
    uvmexp.flt_relck++;
    vm_map_lock_read(ufi->cur_map);
    if (ufi->cur_map->timestamp != ufi->cur_map_version) {
        vm_map_unlock_read(ufi->cur_map);
        return false;
    }
    uvmexp.flt_relckok++;
    return true;
}

struct lwp* fault_lwp() { return curlwp; }
void count_major() {
    if (struct lwp* l = fault_lwp()) l->l_ru.ru_majflt++;
}
void count_minor() {
    if (struct lwp* l = fault_lwp()) l->l_ru.ru_minflt++;
}

// Gives a needs-copy entry its private amap for the faulting address,
// waiting for memory while there is something to reclaim; 0 or ENOMEM.
int uvmfault_amapcopy(struct uvm_faultinfo* ufi) {
    for (;;) {
        if (!uvmfault_lookup(ufi, true)) return 0;  // gone: the restart finds out
        struct vm_map_entry* entry = ufi->cur_entry;
        if (entry->etype & VMET_NEEDSCOPY)
            amap_copy(ufi->cur_map, entry, AMAP_COPY_NOWAIT, ufi->fault_va, ufi->fault_va + 1);
        if (entry->etype & VMET_NEEDSCOPY) {
            unlockmaps(ufi, true);
            if (!uvm_reclaimable()) return ENOMEM;
            uvm_wait("fltamapcopy");
            continue;
        }
        unlockmaps(ufi, true);
        return 0;
    }
}

// The check step: on 0 the map is read-locked, the amap (if any) locked
// and anons[] holds the window's anons.  Not analysed: the amap lock is
// taken only when there is one, and pgo_put lets go the object's lock.
int uvm_fault_check(struct uvm_faultinfo* ufi, struct uvm_faultctx* flt, struct vm_anon*** ranons,
                    struct vm_anon** anons_store) NO_THREAD_SAFETY_ANALYSIS {
    if (!uvmfault_lookup(ufi, false)) return EFAULT;
    struct vm_map_entry* entry = ufi->cur_entry;

    const vm_prot_t check_prot = flt->check_max ? entry->max_protection : entry->protection;
    if ((check_prot & flt->access) != flt->access) {
        unlockmaps(ufi, false);
        return EACCES;
    }

    flt->map_prot = entry->protection;
    if (entry->wired_count != 0) flt->wire_map = true;
    if (flt->wire_map) {
        // Wired memory is entered with every access it allows, so that it
        // never faults again.
        flt->access = entry->protection;
        flt->break_cow = (check_prot & VM_PROT_WRITE) != 0;
    } else {
        flt->break_cow = (flt->access & VM_PROT_WRITE) != 0;
    }

    if (entry->etype & VMET_NEEDSCOPY) {
        if (flt->break_cow || entry_object(entry) == nullptr) {
            unlockmaps(ufi, false);
            if (int error = uvmfault_amapcopy(ufi); error != 0) return error;
            uvmexp.flt_amcopy++;
            return ERESTART;
        }
        flt->map_prot &= ~VM_PROT_WRITE;  // a read: the shared pages stay shared
    }

    struct vm_amap* amap = entry->aref.ar_amap;
    struct uvm_object* uobj = entry_object(entry);
    if (amap == nullptr && uobj == nullptr) {
        unlockmaps(ufi, false);
        return EFAULT;
    }

    int nback = 0;
    if (!flt->single_page) {
        const uvm_advice& adv = uvmadvice[entry->advice <= UVM_ADV_SEQUENTIAL ? entry->advice : UVM_ADV_NORMAL];
        nback = adv.nback;
        const int behind = static_cast<int>((ufi->fault_va - entry->start) >> PAGE_SHIFT);
        if (nback > behind) nback = behind;
        int nforw = adv.nforw;
        const int ahead = static_cast<int>(((entry->end - ufi->fault_va) >> PAGE_SHIFT) - 1);
        if (nforw > ahead) nforw = ahead;
        flt->window_start = ufi->fault_va - static_cast<vaddr_t>(nback) * PAGE_SIZE;
        flt->window_pages = nback + nforw + 1;
        flt->center_slot = nback;
        flt->single_page = true;  // a restarted fault considers its page alone
    } else {
        flt->window_start = ufi->fault_va;
        flt->window_pages = 1;
        flt->center_slot = 0;
    }

    struct vm_anon** anons = anons_store;
    if (amap != nullptr) {
        amap_lock(amap);
        amap_lookups(&entry->aref, flt->window_start - entry->start, anons, flt->window_pages);
    } else {
        for (int i = 0; i < flt->window_pages; i++) anons[i] = nullptr;
    }

    if (entry->advice == UVM_ADV_SEQUENTIAL && nback != 0) {
        // Read once and left behind: the pages behind go first when memory
        // is short.
        mutex_enter(&uvm_pageqlock);
        for (int i = 0; i < nback; i++) {
            struct vm_anon* anon = anons[i];
            if (anon == nullptr || anon->page == nullptr) continue;
            struct vm_page* pg = anon->page;
            if ((pg->flags & PG_BUSY) == 0 && pg->wire_count == 0) uvm_pagedeactivate(pg);
        }
        mutex_exit(&uvm_pageqlock);
        if (uobj != nullptr && uobj->pgops->pgo_put != nullptr) {
            const voff_t uoff = entry->offset + (flt->window_start - entry->start);
            mutex_enter(uobj->vmobjlock);
            (void)uobj->pgops->pgo_put(uobj, uoff, uoff + static_cast<voff_t>(nback) * PAGE_SIZE, PGO_DEACTIVATE);
        }
        anons += nback;
        flt->window_start += static_cast<vaddr_t>(nback) * PAGE_SIZE;
        flt->window_pages -= nback;
        flt->center_slot = 0;
    }
    *ranons = anons;
    return 0;
}

// Maps the resident anon neighbours; marks in pages[] what the lower
// layer must leave alone.  True when the centre has an anon.
bool uvm_fault_upper_lookup(struct uvm_faultinfo* ufi, struct uvm_faultctx* flt, struct vm_anon** anons,
                            struct vm_page** pages) {
    struct vm_amap* amap = ufi->cur_entry->aref.ar_amap;
    struct pmap* pm = vm_map_pmap(ufi->fault_map);
    bool shadowed = false;
    bool entered = false;
    vaddr_t va = flt->window_start;
    for (int i = 0; i < flt->window_pages; i++, va += PAGE_SIZE) {
        if (i != flt->center_slot && pmap_extract(pm, va, nullptr)) {
            pages[i] = PGO_DONTCARE;
            continue;
        }
        if (amap == nullptr || anons[i] == nullptr) {
            pages[i] = nullptr;
            continue;
        }
        pages[i] = PGO_DONTCARE;
        if (i == flt->center_slot) {
            shadowed = true;
            continue;
        }
        struct vm_anon* anon = anons[i];
        struct vm_page* pg = anon->page;
        if (pg == nullptr || pg->loan_count != 0 || (pg->flags & PG_BUSY)) continue;
        mutex_enter(&uvm_pageqlock);
        uvm_pageenqueue(pg);
        mutex_exit(&uvm_pageqlock);
        uvmexp.flt_namap++;
        const vm_prot_t prot = anon->refs > 1 ? (flt->map_prot & ~VM_PROT_WRITE) : flt->map_prot;
        (void)pmap_enter(pm, va, VM_PAGE_TO_PHYS(pg), prot,
                         PMAP_CANFAIL | (flt->wire_map ? PMAP_WIRED : 0));
        entered = true;
    }
    if (entered) pmap_update(pm);
    return shadowed;
}

// Upper case: an anon holds the faulting page.
int uvm_fault_upper(struct uvm_faultinfo* ufi, struct uvm_faultctx* flt, struct vm_anon** anons) {
    struct vm_amap* amap = ufi->cur_entry->aref.ar_amap;
    struct vm_anon* const anon = anons[flt->center_slot];

    int error = uvmfault_anonget(ufi, amap, anon);
    if (error == EAGAIN) {
        (void)kpause("fltagain1", false, hz / 2, nullptr);
        return ERESTART;
    }
    if (error != 0) return error;

    // A page lent by an object: anonget locked that object.
    struct uvm_object* uobj = anon->page->uobject;
    if (anon->page->loan_count != 0) {
        if (!flt->break_cow) {
            flt->map_prot &= ~VM_PROT_WRITE;
        } else if (anon->refs == 1) {
            if (uvm_loanbreak_anon(anon, uobj) != 0) {
                uvmfault_unlockall(ufi, amap, uobj);
                uvm_wait("flt_noram2");
                return ERESTART;
            }
            uobj = nullptr;  // the loan is over: the object is out of it
        }
    }

    struct vm_anon* use = anon;
    if (flt->break_cow && anon->refs > 1) {
        // Copy on write: the other references keep the old page.
        uvmexp.flt_acow++;
        struct vm_anon* nanon;
        error = uvmfault_promote(ufi, anon, PGO_DONTCARE, &nanon, &flt->spare_anon);
        if (error != 0) return error;
        struct vm_page* npg = nanon->page;
        mutex_enter(&uvm_pageqlock);
        uvm_pageenqueue(npg);
        mutex_exit(&uvm_pageqlock);
        npg->flags &= ~(PG_BUSY | PG_FAKE);
        anon->refs--;  // the amap's reference moved to the copy; others remain
        use = nanon;
    } else {
        uvmexp.flt_anon++;
        if (anon->refs > 1) flt->map_prot &= ~VM_PROT_WRITE;  // never written in place while shared
    }
    struct vm_page* pg = use->page;

    struct pmap* pm = vm_map_pmap(ufi->fault_map);
    if (pmap_enter(pm, ufi->fault_va, VM_PAGE_TO_PHYS(pg), flt->map_prot,
                   flt->access | PMAP_CANFAIL | (flt->wire_map ? PMAP_WIRED : 0)) != 0) {
        uvmfault_unlockall(ufi, amap, uobj);
        if (!uvm_reclaimable()) return ENOMEM;
        uvm_wait("flt_pmfail1");
        return ERESTART;
    }

    mutex_enter(&uvm_pageqlock);
    if (flt->wire_pages) {
        uvm_pagewire(pg);
        pg->flags &= ~PG_CLEAN;  // wired pages never go to swap: the slot is no copy
    } else {
        uvm_pageactivate(pg);
    }
    mutex_exit(&uvm_pageqlock);
    if (flt->wire_pages) uvm_anon_dropswap(use);
    pmap_update(pm);
    uvmfault_unlockall(ufi, amap, uobj);
    return 0;
}

// Maps the object's resident neighbours found without sleeping; returns
// the centre page (busy) or NULL.
// Returns with the entry's object locked, an object the attributes cannot
// name.
struct vm_page* uvm_fault_lower_lookup(struct uvm_faultinfo* ufi, struct uvm_faultctx* flt,
                                       struct vm_page** pages) NO_THREAD_SAFETY_ANALYSIS {
    struct vm_map_entry* entry = ufi->cur_entry;
    struct uvm_object* uobj = entry_object(entry);
    mutex_enter(uobj->vmobjlock);
    uvmexp.flt_lget++;
    int gotpages = flt->window_pages;
    const vm_prot_t access = entry_cow(entry) ? (flt->access & (VM_PROT_READ | VM_PROT_EXECUTE)) : flt->access;
    (void)uobj->pgops->pgo_get(uobj, entry->offset + (flt->window_start - entry->start), pages, &gotpages,
                               flt->center_slot, access, entry->advice, PGO_LOCKED);
    if (gotpages == 0) return nullptr;

    struct pmap* pm = vm_map_pmap(ufi->fault_map);
    struct vm_page* center = nullptr;
    bool entered = false;
    vaddr_t va = flt->window_start;
    for (int i = 0; i < flt->window_pages; i++, va += PAGE_SIZE) {
        struct vm_page* pg = pages[i];
        if (!real_page(pg)) continue;
        if (i == flt->center_slot) {
            center = pg;
            continue;
        }
        mutex_enter(&uvm_pageqlock);
        uvm_pageenqueue(pg);
        mutex_exit(&uvm_pageqlock);
        uvmexp.flt_nomap++;
        page_wakeup_unbusy(pg, 0);
        vm_prot_t prot = flt->map_prot;
        if ((pg->flags & PG_RDONLY) || pg->loan_count != 0 || needs_writefault(uobj))
            prot &= ~VM_PROT_WRITE;
        else if (entry_cow(entry))
            prot &= VM_PROT_READ | VM_PROT_EXECUTE;
        (void)pmap_enter(pm, va, VM_PAGE_TO_PHYS(pg), prot, PMAP_CANFAIL | (flt->wire_map ? PMAP_WIRED : 0));
        entered = true;
    }
    if (entered) pmap_update(pm);
    return center;
}

// Lower case: no anon at the address; the object's page or a zero fill.
// The amap and the object are locked when present, and the object may
// change under the pager.
int uvm_fault_lower(struct uvm_faultinfo* ufi, struct uvm_faultctx* flt, struct vm_page** pages)
    NO_THREAD_SAFETY_ANALYSIS {
    struct vm_map_entry* entry = ufi->cur_entry;
    struct vm_amap* amap = entry->aref.ar_amap;
    struct uvm_object* uobj = entry_object(entry);

    struct vm_page* uobjpage = nullptr;
    if (uobj != nullptr) uobjpage = uvm_fault_lower_lookup(ufi, flt, pages);

    flt->to_anon = uobj == nullptr || (flt->break_cow && entry_cow(entry));

    if (uobj != nullptr && uobjpage == nullptr) {
        // Not resident: read the one page, with only the object locked.
        count_major();
        uvmfault_unlockall(ufi, amap, nullptr);
        uvmexp.flt_get++;
        int gotpages = 1;
        const vm_prot_t access =
            entry_cow(entry) ? (flt->access & (VM_PROT_READ | VM_PROT_EXECUTE)) : flt->access;
        const voff_t uoff = entry->offset + (ufi->fault_va - entry->start);
        int error = uobj->pgops->pgo_get(uobj, uoff, &uobjpage, &gotpages, 0, access, entry->advice, PGO_SYNCIO);
        if (error != 0) {
            if (error == EAGAIN) {
                (void)kpause("fltagain2", false, hz / 2, nullptr);
                return ERESTART;
            }
            return error == ERESTART ? EIO : error;
        }
        const bool locked = uvmfault_relock(ufi);
        if (locked && amap != nullptr) amap_lock(amap);
        uobj = uobjpage->uobject;  // the pager may have moved it
        mutex_enter(uobj->vmobjlock);
        mutex_enter(&uvm_pageqlock);
        uvm_pageactivate(uobjpage);
        mutex_exit(&uvm_pageqlock);
        if (!locked || (uobjpage->flags & PG_RELEASED) ||
            (amap != nullptr && amap_lookup(&entry->aref, ufi->fault_va - entry->start) != nullptr)) {
            if (uobjpage->flags & PG_WANTED) wakeup(uobjpage);
            if (uobjpage->flags & PG_RELEASED) {
                uvmexp.flt_pgrele++;
                mutex_enter(&uvm_pageqlock);
                uvm_pagefree(uobjpage);
                mutex_exit(&uvm_pageqlock);
            } else {
                uobjpage->flags &= ~(PG_BUSY | PG_WANTED);
            }
            if (locked) uvmfault_unlockall(ufi, amap, nullptr);
            mutex_exit(uobj->vmobjlock);
            return ERESTART;
        }
    } else if (uobj != nullptr) {
        count_minor();
    }

    struct vm_anon* anon = nullptr;
    struct vm_page* pg;
    if (!flt->to_anon) {
        uvmexp.flt_obj++;
        if (entry_cow(entry) || needs_writefault(uobj)) flt->map_prot &= ~VM_PROT_WRITE;
        if (uobjpage->loan_count != 0) {
            if (!flt->break_cow) {
                flt->map_prot &= ~VM_PROT_WRITE;
            } else {
                struct vm_page* npg = uvm_loanbreak(uobjpage);
                if (npg == nullptr) {
                    page_wakeup_unbusy(uobjpage, 0);
                    uvmfault_unlockall(ufi, amap, uobj);
                    uvmexp.flt_noram++;
                    uvm_wait("flt_noram4");
                    return ERESTART;
                }
                uobjpage = npg;
            }
        }
        pg = uobjpage;
    } else {
        // The check step gave every entry that can promote its amap.
        if (amap == nullptr) panic("uvm_fault_lower: promotion without an amap at 0x%lx", (u_long)ufi->fault_va);
        int error = uvmfault_promote(ufi, nullptr, uobjpage, &anon, &flt->spare_anon);
        if (error != 0) return error;
        pg = anon->page;
        if (uobjpage != nullptr) {
            uvmexp.flt_prcopy++;
            // Other address spaces sharing the amap may still map the
            // object's page where the copy now belongs.
            if (amap_shared_p(amap)) uvm_pmap_ops.page_protect(uobjpage, VM_PROT_NONE);
            page_wakeup_unbusy(uobjpage, 0);
        } else {
            uvmexp.flt_przero++;
        }
    }

    struct pmap* pm = vm_map_pmap(ufi->fault_map);
    const vm_prot_t prot = (pg->flags & PG_RDONLY) ? (flt->map_prot & ~VM_PROT_WRITE) : flt->map_prot;
    if (pmap_enter(pm, ufi->fault_va, VM_PAGE_TO_PHYS(pg), prot,
                   flt->access | PMAP_CANFAIL | (flt->wire_map ? PMAP_WIRED : 0)) != 0) {
        mutex_enter(&uvm_pageqlock);
        uvm_pageenqueue(pg);
        mutex_exit(&uvm_pageqlock);
        page_wakeup_unbusy(pg, PG_FAKE);
        uvmfault_unlockall(ufi, amap, uobj);
        if (!uvm_reclaimable()) return ENOMEM;
        uvm_wait("flt_pmfail2");
        return ERESTART;
    }

    const bool aobj_page = pg->uobject != nullptr && UVM_OBJ_IS_AOBJ(pg->uobject);
    mutex_enter(&uvm_pageqlock);
    if (flt->wire_pages) {
        uvm_pagewire(pg);
        if (aobj_page) pg->flags &= ~PG_CLEAN;
    } else {
        uvm_pageactivate(pg);
    }
    mutex_exit(&uvm_pageqlock);
    if (flt->wire_pages && aobj_page) uao_dropswap(pg->uobject, static_cast<int>(pg->offset >> PAGE_SHIFT));
    page_wakeup_unbusy(pg, PG_FAKE);
    pmap_update(pm);
    uvmfault_unlockall(ufi, amap, uobj);
    return 0;
}

void fault_entropy(vaddr_t vaddr) {
    struct cpu_info* ci = curcpu();
    if (++ci->ci_data.cpu_nfault % ENTROPY_EVERY != 0 || !start_init_exec) return;
    kpreempt_disable();
    auto* ucpu = static_cast<struct uvm_cpu_state*>(curcpu()->ci_data.cpu_uvm);
    if (ucpu != nullptr && ucpu->rs != nullptr) rnd_add_uint32(ucpu->rs, static_cast<uint32_t>(vaddr));
    kpreempt_enable();
}

}  // namespace

extern "C" {

// Which locks are held (object, amap) is known at run time only.
void uvmfault_unlockall(struct uvm_faultinfo* ufi, struct vm_amap* amap, struct uvm_object* uobj)
    NO_THREAD_SAFETY_ANALYSIS {
    if (uobj != nullptr) mutex_exit(uobj->vmobjlock);
    if (amap != nullptr) amap_unlock(amap);
    unlockmaps(ufi, false);
}

// Keeps or lets go its locks by outcome, and sleeps on the lender's or the
// anon's lock (mtsleep PNORELOCK), chosen at run time.
int uvmfault_anonget(struct uvm_faultinfo* ufi, struct vm_amap* amap, struct vm_anon* anon)
    NO_THREAD_SAFETY_ANALYSIS {
    uvmexp.flt_anget++;
    if (anon->page != nullptr)
        count_minor();
    else
        count_major();

    for (;;) {
        struct vm_page* pg = anon->page;
        if (pg != nullptr && pg->loan_count != 0) pg = uvm_anon_lockloanpg(anon);
        bool we_own = false;
        int error = 0;
        if (pg != nullptr) {
            if ((pg->flags & PG_BUSY) == 0) return 0;
            pg->flags |= PG_WANTED;
            uvmexp.flt_pgwait++;
            if (pg->uobject != nullptr) {
                uvmfault_unlockall(ufi, amap, nullptr);
                (void)mtsleep(pg, PNORELOCK, "anonget1", 0, pg->uobject->vmobjlock);
            } else {
                uvmfault_unlockall(ufi, nullptr, nullptr);
                (void)mtsleep(pg, PNORELOCK, "anonget2", 0, anon->lock);
            }
        } else {
            pg = uvm_pagealloc(nullptr, ufi != nullptr ? ufi->fault_va : 0, anon,
                               ufi != nullptr ? UVM_FLAG_COLORMATCH : 0);
            if (pg == nullptr) {
                uvmfault_unlockall(ufi, amap, nullptr);
                uvmexp.flt_noram++;
                if (!uvm_reclaimable()) return ENOMEM;
                uvm_wait("flt_noram1");
            } else {
                we_own = true;
                uvmfault_unlockall(ufi, amap, nullptr);
                error = uvm_swap_get(pg, anon->swap_slot, PGO_SYNCIO);
            }
        }

        const bool locked = ufi != nullptr ? uvmfault_relock(ufi) : true;
        const bool anon_locked = locked || we_own;
        if (anon_locked) mutex_enter(anon->lock);

        if (we_own) {
            if (pg->flags & PG_WANTED) wakeup(pg);
            if (error != 0) {
                // The slot cannot be read: never hand it out again.
                if (anon->swap_slot > 0) uvm_swap_markbad(anon->swap_slot, 1);
                anon->swap_slot = -1;
                if ((pg->flags & PG_RELEASED) == 0) {
                    mutex_enter(&uvm_pageqlock);
                    uvm_pagefree(pg);
                    mutex_exit(&uvm_pageqlock);
                    if (locked) unlockmaps(ufi, false);
                    mutex_exit(anon->lock);
                    return error;
                }
            }
            if (pg->flags & PG_RELEASED) {
                // The anon lost its last reference during the read.
                if (locked) unlockmaps(ufi, false);
                uvm_anon_release(anon);
                return error != 0 ? error : ERESTART;
            }
            mutex_enter(&uvm_pageqlock);
            uvm_pageactivate(pg);
            mutex_exit(&uvm_pageqlock);
            pg->flags &= ~(PG_WANTED | PG_BUSY | PG_FAKE);
        }

        if (!locked) {
            if (anon_locked) mutex_exit(anon->lock);
            return ERESTART;
        }
        if (ufi != nullptr &&
            amap_lookup(&ufi->cur_entry->aref, ufi->fault_va - ufi->cur_entry->start) != anon) {
            uvmfault_unlockall(ufi, amap, nullptr);
            return ERESTART;
        }
        uvmexp.flt_anretry++;
    }
}

int uvmfault_promote(struct uvm_faultinfo* ufi, struct vm_anon* oanon, struct vm_page* uobjpage,
                     struct vm_anon** nanon, struct vm_anon** spare) {
    struct vm_map_entry* entry = ufi->cur_entry;
    struct vm_amap* amap = entry->aref.ar_amap;
    struct vm_page* opg = nullptr;
    struct uvm_object* uobj = nullptr;
    if (oanon != nullptr) {
        opg = oanon->page;
        if (opg != nullptr && opg->loan_count != 0) uobj = opg->uobject;  // the lender, locked by anonget
    } else if (real_page(uobjpage)) {
        opg = uobjpage;
        uobj = uobjpage->uobject;
    } else {
        uobjpage = nullptr;
    }

    struct vm_anon* anon;
    if (*spare != nullptr) {
        anon = *spare;
        *spare = nullptr;
    } else {
        anon = uvm_analloc();
    }
    struct vm_page* pg = nullptr;
    if (anon != nullptr) {
        anon->lock = amap->lock;
        pg = uvm_pagealloc(nullptr, ufi->fault_va, anon, UVM_FLAG_COLORMATCH | (opg == nullptr ? UVM_PGA_ZERO : 0));
    }
    if (anon == nullptr || pg == nullptr) {
        if (anon != nullptr) {
            anon->lock = nullptr;
            *spare = anon;
        }
        if (oanon == nullptr && uobjpage != nullptr) page_wakeup_unbusy(uobjpage, 0);
        uvmfault_unlockall(ufi, amap, uobj);
        if (!uvm_reclaimable()) {
            uvmexp.flt_noanon++;
            return ENOMEM;
        }
        uvmexp.flt_noram++;
        uvm_wait("flt_noram5");
        return ERESTART;
    }

    if (opg != nullptr) uvm_pagecopy(opg, pg);
    amap_add(&entry->aref, ufi->fault_va - entry->start, anon, oanon != nullptr);
    *nanon = anon;
    return 0;
}

// The pager's pgo_fault lets go the object's lock taken for it.
int uvm_fault_internal(struct vm_map* orig_map, vaddr_t vaddr, vm_prot_t access_type, int fault_flag)
    NO_THREAD_SAFETY_ANALYSIS {
    fault_entropy(vaddr);
    if (orig_map == nullptr) return EFAULT;

    struct uvm_faultinfo ufi = {};
    ufi.fault_map = orig_map;
    ufi.fault_va = trunc_pg(vaddr);
    ufi.fault_size = PAGE_SIZE;

    struct uvm_faultctx flt = {};
    flt.single_page = flt.wire_map = flt.wire_pages = (fault_flag & UFF_WIRE) != 0;
    flt.check_max = (fault_flag & UFF_MAXPROT) != 0;

    int error;
    do {
        // What a restart keeps: the spare anon and single_page.
        flt.access = access_type;
        flt.wire_map = flt.wire_pages;
        struct vm_anon* anons_store[UVM_MAXRANGE];
        struct vm_anon** anons;
        struct vm_page* pages[UVM_MAXRANGE];
        error = uvm_fault_check(&ufi, &flt, &anons, anons_store);
        if (error != 0) continue;
        if (uvm_fault_upper_lookup(&ufi, &flt, anons, pages)) {
            error = uvm_fault_upper(&ufi, &flt, anons);
            continue;
        }
        struct uvm_object* uobj = entry_object(ufi.cur_entry);
        if (uobj != nullptr && uobj->pgops->pgo_fault != nullptr) {
            mutex_enter(uobj->vmobjlock);
            error = uobj->pgops->pgo_fault(&ufi, flt.window_start, pages, flt.window_pages, flt.center_slot,
                                           flt.access, PGO_LOCKED | PGO_SYNCIO);
            continue;
        }
        error = uvm_fault_lower(&ufi, &flt, pages);
    } while (error == ERESTART);

    if (flt.spare_anon != nullptr) {
        flt.spare_anon->refs = 0;
        uvm_anon_free(flt.spare_anon);
    }
    return error;
}

int uvm_fault_wire(struct vm_map* map, vaddr_t start, vaddr_t end, vm_prot_t access_type, int maxprot) {
    if (end < start) return EFAULT;
    const int flags = UFF_WIRE | (maxprot ? UFF_MAXPROT : 0);
    for (vaddr_t va = start; va < end; va += PAGE_SIZE) {
        if (int error = uvm_fault_internal(map, va, access_type, flags); error != 0) {
            if (va != start) uvm_fault_unwire(map, start, va);
            return error;
        }
    }
    return 0;
}

void uvm_fault_unwire(struct vm_map* map, vaddr_t start, vaddr_t end) {
    vm_map_lock_read(map);
    uvm_fault_unwire_locked(map, start, end);
    vm_map_unlock_read(map);
}

// uvm_pageqlock is held from the first entry with a mapping on, and the
// entry's locks are those it has.
void uvm_fault_unwire_locked(struct vm_map* map, vaddr_t start, vaddr_t end) NO_THREAD_SAFETY_ANALYSIS {
    struct pmap* pm = vm_map_pmap(map);
    struct vm_map_entry* entry;
    if (!uvm_map_lookup_entry(map, start, &entry)) panic("uvm_fault_unwire_locked: address not in map");
    struct vm_map_entry* oentry = nullptr;
    for (vaddr_t va = start; va < end; va += PAGE_SIZE) {
        paddr_t pa;
        if (!pmap_extract(pm, va, &pa)) continue;
        while (va >= entry->end && entry->next != &map->header) entry = entry->next;
        if (va < entry->start || va >= entry->end)
            panic("uvm_fault_unwire_locked: mapping at 0x%lx outside its entry", static_cast<u_long>(va));
        if (entry != oentry) {
            if (oentry != nullptr) {
                mutex_exit(&uvm_pageqlock);
                uvm_map_unlock_entry(oentry);
            }
            uvm_map_lock_entry(entry);
            mutex_enter(&uvm_pageqlock);
            oentry = entry;
        }
        if (entry->wired_count == 0) pmap_unwire(pm, va);
        if (struct vm_page* pg = PHYS_TO_VM_PAGE(pa); pg != nullptr) uvm_pageunwire(pg);
    }
    if (oentry != nullptr) {
        mutex_exit(&uvm_pageqlock);
        uvm_map_unlock_entry(oentry);
    }
}

}  // extern "C"
