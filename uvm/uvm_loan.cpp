// Page loaning.  A loaned page is read-only in every pmap and counted in
// its loan_count; the owner's next write copies it (uvm_loanbreak,
// uvm_loanbreak_anon), so the borrower keeps the old contents.  One zero
// page, in its own object, serves loans of never-used private memory.

#include "uvm/uvm_loan.h"

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/time.h"
#include "sys/systm.h"
#include "uvm/uvm_amap.h"
#include "uvm/uvm_anon.h"
#include "uvm/uvm_fault.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pdpolicy.h"
#include "uvm/uvm_pmap_ops.h"

struct uvm_object uvm_loanzero_object;
kmutex_t uvm_loanzero_lock;

namespace {

// The zero page is never given back.
int ulz_put(struct uvm_object* uobj, voff_t, voff_t, int flags) RELEASE(*uobj->vmobjlock) {
    if ((flags & PGO_FREE) != 0) {
        struct vm_page* pg = uvm_pagelookup(uobj, 0);
        if (pg != nullptr) {
            mutex_enter(&uvm_pageqlock);
            if (pg->uanon != nullptr)
                uvm_pageactivate(pg);
            else
                uvm_pagedequeue(pg);
            mutex_exit(&uvm_pageqlock);
        }
    }
    mutex_exit(uobj->vmobjlock);
    return 0;
}

const struct uvm_pagerops ulz_pager = {nullptr, nullptr, nullptr, nullptr, nullptr, ulz_put};

// What loaning one page did.
enum loan_step {
    LOAN_DONE,      // stored; the map stays read-locked
    LOAN_RELOOKUP,  // everything unlocked: look the address up again
    LOAN_FAIL,      // everything unlocked: the loan fails with EINVAL
};

// uvmfault_anonget keeps the amap locked on success only, and the lender's
// lock is held only when the page has one.
loan_step loan_anon(struct vm_map* map, struct vm_amap* amap, struct vm_anon* anon, void** out, int flags)
    RELEASE(*amap->lock) NO_THREAD_SAFETY_ANALYSIS {
    if ((flags & UVM_LOAN_TOANON) != 0) {
        struct vm_page* pg = anon->page;
        if (pg != nullptr && (pg->pqflags & PQ_ANON) != 0 && anon->refs == 1) {
            if (pg->wire_count != 0) {
                amap_unlock(amap);
                vm_map_unlock_read(map);
                return LOAN_FAIL;
            }
            uvm_pmap_ops.page_protect(pg, VM_PROT_READ);
        }
        // The loan holds the anon and its lock object: the amap may go first.
        anon->refs++;
        mutex_obj_hold(anon->lock);
        *out = anon;
        amap_unlock(amap);
        return LOAN_DONE;
    }
    const int error = uvmfault_anonget(nullptr, amap, anon);
    if (error == ERESTART) {
        vm_map_unlock_read(map);
        return LOAN_RELOOKUP;
    }
    if (error == EAGAIN) {
        vm_map_unlock_read(map);
        (void)kpause("loanagain", false, hz / 2, nullptr);
        return LOAN_RELOOKUP;
    }
    if (error != 0) {
        vm_map_unlock_read(map);
        return LOAN_FAIL;
    }
    struct vm_page* pg = anon->page;
    struct uvm_object* lender = pg->uobject;  // locked by the page-in when set
    if (pg->wire_count != 0) {
        if (lender != nullptr) mutex_exit(lender->vmobjlock);
        amap_unlock(amap);
        vm_map_unlock_read(map);
        return LOAN_FAIL;
    }
    mutex_enter(&uvm_pageqlock);
    if (pg->loan_count == 0) uvm_pmap_ops.page_protect(pg, VM_PROT_READ);
    pg->loan_count++;
    uvm_pageactivate(pg);
    mutex_exit(&uvm_pageqlock);
    *out = pg;
    if (lender != nullptr) mutex_exit(lender->vmobjlock);
    amap_unlock(amap);
    return LOAN_DONE;
}

// pgo_get (PGO_SYNCIO) lets go the object's lock, and the page's owner
// relocked afterwards may be another object.
loan_step loan_uobj(struct vm_map* map, struct vm_map_entry* entry, vaddr_t va, void** out, int flags)
    NO_THREAD_SAFETY_ANALYSIS {
    struct uvm_object* uobj = entry->object.uvm_obj;
    struct vm_amap* amap = entry->aref.ar_amap;
    const voff_t off = entry->offset + (va - entry->start);
    if ((flags & UVM_LOAN_TOANON) != 0) {
        // Object pages are lent to the kernel only.
        vm_map_unlock_read(map);
        return LOAN_FAIL;
    }
    mutex_enter(uobj->vmobjlock);
    struct vm_page* pg = nullptr;
    int npages = 1;
    int error = uobj->pgops->pgo_get(uobj, off, &pg, &npages, 0, VM_PROT_READ, UVM_ADV_NORMAL, PGO_LOCKED);
    if (error == 0 && pg == nullptr) error = EBUSY;
    if (error != 0 && error != EBUSY) {
        mutex_exit(uobj->vmobjlock);
        vm_map_unlock_read(map);
        return LOAN_FAIL;
    }
    if (error == EBUSY) {
        // Not at hand: fetch it unlocked, then relock as a fault does.
        const unsigned int ts = map->timestamp;
        vm_map_unlock_read(map);
        pg = nullptr;
        npages = 1;
        error = uobj->pgops->pgo_get(uobj, off, &pg, &npages, 0, VM_PROT_READ, UVM_ADV_NORMAL, PGO_SYNCIO);
        if (error == EAGAIN) {
            (void)kpause("fltagain2", false, hz / 2, nullptr);
            return LOAN_RELOOKUP;
        }
        if (error != 0 || pg == nullptr) return LOAN_FAIL;
        vm_map_lock_read(map);
        bool ok = map->timestamp == ts;
        if (ok && amap != nullptr) {
            amap_lock(amap);
            ok = amap_lookup(&entry->aref, va - entry->start) == nullptr;
            amap_unlock(amap);
        }
        struct uvm_object* owner = pg->uobject;
        mutex_enter(owner->vmobjlock);
        if (!ok || (pg->flags & PG_RELEASED) != 0) {
            if ((pg->flags & PG_WANTED) != 0) wakeup(pg);
            if ((pg->flags & PG_RELEASED) != 0) {
                mutex_enter(&uvm_pageqlock);
                uvm_pagefree(pg);
                mutex_exit(&uvm_pageqlock);
            } else {
                pg->flags &= ~(PG_BUSY | PG_WANTED);
            }
            mutex_exit(owner->vmobjlock);
            vm_map_unlock_read(map);
            return LOAN_RELOOKUP;
        }
        mutex_enter(&uvm_pageqlock);
        uvm_pageactivate(pg);
        mutex_exit(&uvm_pageqlock);
        uobj = owner;
    }
    // Busy, its owner and the map locked.
    if (uvm_loanpage(&pg, 1) != 0) {
        mutex_exit(uobj->vmobjlock);
        vm_map_unlock_read(map);
        return LOAN_FAIL;
    }
    mutex_exit(uobj->vmobjlock);
    *out = pg;
    return LOAN_DONE;
}

// The map stays locked on LOAN_DONE only: the result decides.
loan_step loan_zero(struct vm_map* map, void** out, int flags) NO_THREAD_SAFETY_ANALYSIS {
    if ((flags & UVM_LOAN_TOANON) != 0) {
        vm_map_unlock_read(map);
        return LOAN_FAIL;
    }
    mutex_enter(&uvm_loanzero_lock);
    struct vm_page* pg = uvm_pagelookup(&uvm_loanzero_object, 0);
    if (pg == nullptr) {
        pg = uvm_pagealloc(&uvm_loanzero_object, 0, nullptr, UVM_PGA_ZERO);
        if (pg == nullptr) {
            mutex_exit(&uvm_loanzero_lock);
            vm_map_unlock_read(map);
            uvm_wait("loanzero");
            return LOAN_RELOOKUP;
        }
        pg->flags |= PG_RDONLY;
        pg->flags &= ~(PG_BUSY | PG_WANTED | PG_FAKE);
        mutex_enter(&uvm_pageqlock);
        uvm_pageactivate(pg);
        mutex_exit(&uvm_pageqlock);
    }
    mutex_enter(&uvm_pageqlock);
    pg->loan_count++;
    mutex_exit(&uvm_pageqlock);
    mutex_exit(&uvm_loanzero_lock);
    *out = pg;
    return LOAN_DONE;
}

// Loans the page at va of entry (map read-locked) from its first layer.
// Not analysed: the map stays locked on LOAN_DONE only.
loan_step loan_one(struct vm_map* map, struct vm_map_entry* entry, vaddr_t va, void** out, int flags)
    NO_THREAD_SAFETY_ANALYSIS {
    struct vm_amap* amap = entry->aref.ar_amap;
    if (amap != nullptr) {
        amap_lock(amap);
        struct vm_anon* anon = amap_lookup(&entry->aref, va - entry->start);
        if (anon != nullptr) return loan_anon(map, amap, anon, out, flags);
        amap_unlock(amap);
    }
    if ((entry->etype & VMET_OBJ) != 0 && entry->object.uvm_obj != nullptr)
        return loan_uobj(map, entry, va, out, flags);
    if ((entry->etype & VMET_COPYONWRITE) != 0) return loan_zero(map, out, flags);
    // A shared mapping with nothing behind it.
    vm_map_unlock_read(map);
    return LOAN_FAIL;
}

void unloan_anons(struct vm_anon** aloans, int nanons) {
    for (int i = 0; i < nanons; i++) {
        struct vm_anon* anon = aloans[i];
        kmutex_t* lock = anon->lock;
        mutex_enter(lock);
        KASSERT(anon->refs > 0);
        if (--anon->refs == 0 && uvm_anon_dispose(anon)) {
            anon->lock = nullptr;
            mutex_exit(lock);
            uvm_anon_free(anon);
        } else {
            mutex_exit(lock);
        }
        (void)mutex_obj_free(lock);
    }
}

}  // namespace

extern "C" {

void uvm_loan_init(void) {
    mutex_init(&uvm_loanzero_lock, MUTEX_DEFAULT, SPL_NONE);
    uvm_obj_init(&uvm_loanzero_object, &ulz_pager, false, 0);
    uvm_loanzero_object.vmobjlock = &uvm_loanzero_lock;
}

// The lock moves to each submap's as the lookup descends, and loan_one
// keeps it on LOAN_DONE only.
int uvm_loan(struct vm_map* map, vaddr_t start, vsize_t len, void* v, int flags) NO_THREAD_SAFETY_ANALYSIS {
    KASSERT(((flags & UVM_LOAN_TOANON) == 0) != ((flags & UVM_LOAN_TOPAGE) == 0));
    KASSERT((start & PAGE_MASK) == 0 && (len & PAGE_MASK) == 0);
    void** output = static_cast<void**>(v);
    const vaddr_t end = start + len;
    int ndone = 0;
    int error = 0;
    vaddr_t va = start;
    while (va < end) {
        struct vm_map* m = map;
        struct vm_map_entry* entry;
        vm_map_lock_read(m);
        for (;;) {
            if (!uvm_map_lookup_entry(m, va, &entry)) {
                vm_map_unlock_read(m);
                error = ENOENT;
                goto fail;
            }
            if ((entry->etype & VMET_SUBMAP) == 0) break;
            struct vm_map* sub = entry->object.sub_map;
            vm_map_lock_read(sub);
            vm_map_unlock_read(m);
            m = sub;
        }
        const vaddr_t stop = end < entry->end ? end : entry->end;
        loan_step step = LOAN_DONE;
        while (va < stop) {
            step = loan_one(m, entry, va, &output[ndone], flags);
            if (step != LOAN_DONE) break;
            ndone++;
            va += PAGE_SIZE;
        }
        if (step == LOAN_DONE) vm_map_unlock_read(m);
        if (step == LOAN_FAIL) {
            error = EINVAL;
            goto fail;
        }
    }
    return 0;
fail:
    if (ndone != 0) uvm_unloan(output, ndone, flags);
    return error;
}

void uvm_unloan(void* v, int npages, int flags) {
    if ((flags & UVM_LOAN_TOANON) != 0)
        unloan_anons(static_cast<struct vm_anon**>(v), npages);
    else
        uvm_unloanpage(static_cast<struct vm_page**>(v), npages);
}

// pgo_get (PGO_SYNCIO) lets go the object's lock; each run of pages is
// loaned under its own owner's lock, chosen at run time.
int uvm_loanuobjpages(struct uvm_object* uobj, voff_t pgoff, int npages, struct vm_page** pgpp)
    NO_THREAD_SAFETY_ANALYSIS {
    int ndone = 0;
    while (ndone < npages) {
        int chunk = npages - ndone < UVM_LOAN_CHUNK ? npages - ndone : UVM_LOAN_CHUNK;
        struct vm_page** pgs = pgpp + ndone;
        memset(pgs, 0, chunk * sizeof *pgs);
        mutex_enter(uobj->vmobjlock);
        int got = chunk;
        int error = uobj->pgops->pgo_get(uobj, pgoff + static_cast<voff_t>(ndone) * PAGE_SIZE, pgs, &got, 0,
                                         VM_PROT_READ, UVM_ADV_NORMAL, PGO_SYNCIO);
        if (error == EAGAIN) {
            (void)kpause("loanuopg", false, hz / 2, nullptr);
            continue;
        }
        if (error != 0) {
            if (ndone != 0) uvm_unloanpage(pgpp, ndone);
            return error;
        }
        // Layered objects may hand back pages of other owners: loan each
        // run of one owner under that owner's lock.
        bool released = false;
        int i = 0;
        while (i < chunk) {
            kmutex_t* slock = pgs[i]->uobject->vmobjlock;
            int j = i;
            while (j < chunk && pgs[j]->uobject->vmobjlock == slock) j++;
            mutex_enter(slock);
            for (int k = i; k < j; k++)
                if ((pgs[k]->flags & PG_RELEASED) != 0) released = true;
            if (released) {
                // Retry the chunk: unbusy what is still ours.
                mutex_exit(slock);
                for (int k = i; k < chunk; k++) {
                    kmutex_t* l = pgs[k]->uobject->vmobjlock;
                    mutex_enter(l);
                    if ((pgs[k]->flags & PG_RELEASED) != 0) {
                        mutex_enter(&uvm_pageqlock);
                        uvm_pagefree(pgs[k]);
                        mutex_exit(&uvm_pageqlock);
                    } else {
                        uvm_page_unbusy(&pgs[k], 1);
                    }
                    mutex_exit(l);
                }
                if (i != 0) uvm_unloanpage(pgs, i);
                break;
            }
            error = uvm_loanpage(pgs + i, j - i);
            mutex_exit(slock);
            if (error != 0) {
                // The rest of the chunk is still busy.
                for (int k = j; k < chunk; k++) {
                    kmutex_t* l = pgs[k]->uobject->vmobjlock;
                    mutex_enter(l);
                    uvm_page_unbusy(&pgs[k], 1);
                    mutex_exit(l);
                }
                if (ndone + i != 0) uvm_unloanpage(pgpp, ndone + i);
                return error;
            }
            i = j;
        }
        if (released) continue;
        ndone += chunk;
    }
    return 0;
}

// The owner's lock (object or anon) held by the caller is chosen at run time.
int uvm_loanpage(struct vm_page** pgpp, int npages) NO_THREAD_SAFETY_ANALYSIS {
    int error = 0;
    int i;
    for (i = 0; i < npages; i++) {
        struct vm_page* pg = pgpp[i];
        KASSERT((pg->flags & PG_BUSY) != 0);
        KASSERT(pg->uobject != nullptr || pg->uanon != nullptr);
        mutex_enter(&uvm_pageqlock);
        if (pg->wire_count != 0) {
            mutex_exit(&uvm_pageqlock);
            error = EBUSY;
            break;
        }
        if (pg->loan_count == 0) uvm_pmap_ops.page_protect(pg, VM_PROT_READ);
        pg->loan_count++;
        uvm_pageactivate(pg);
        mutex_exit(&uvm_pageqlock);
    }
    uvm_page_unbusy(pgpp, npages);
    if (error != 0 && i != 0) {
        // Ending loans takes the owner's lock itself.
        kmutex_t* slock = pgpp[0]->uobject != nullptr ? pgpp[0]->uobject->vmobjlock : pgpp[0]->uanon->lock;
        mutex_exit(slock);
        uvm_unloanpage(pgpp, i);
        mutex_enter(slock);
    }
    return error;
}

// Each page's owner lock (object, anon or none) is chosen at run time.
void uvm_unloanpage(struct vm_page** pgpp, int npages) NO_THREAD_SAFETY_ANALYSIS {
    mutex_enter(&uvm_pageqlock);
    for (int i = 0; i < npages; i++) {
        struct vm_page* pg = pgpp[i];
        kmutex_t* slock;
        // The owner's lock comes before ours: only try.
        for (;;) {
            if (pg->uobject != nullptr)
                slock = pg->uobject->vmobjlock;
            else if (pg->uanon != nullptr)
                slock = pg->uanon->lock;
            else
                slock = nullptr;
            if (slock == nullptr || mutex_tryenter(slock)) break;
            mutex_exit(&uvm_pageqlock);
            (void)kpause("livelock", false, 1, nullptr);
            mutex_enter(&uvm_pageqlock);
        }
        KASSERT(pg->loan_count > 0);
        pg->loan_count--;
        if (pg->uobject == nullptr && pg->uanon != nullptr && (pg->pqflags & PQ_ANON) == 0) {
            // The object dropped the page while an anon held it on loan.
            KASSERT(pg->loan_count > 0);
            pg->loan_count--;
            pg->pqflags |= PQ_ANON;
            atomic_inc_uint(&uvmexp.anon_pages);
        }
        if (pg->loan_count == 0 && pg->uobject == nullptr && pg->uanon == nullptr) {
            KASSERT((pg->flags & PG_BUSY) == 0);
            uvm_pagefree(pg);
        }
        if (slock != nullptr) mutex_exit(slock);
    }
    mutex_exit(&uvm_pageqlock);
}

struct vm_page* uvm_loanbreak(struct vm_page* uobjpage) {
    struct uvm_object* uobj = uobjpage->uobject;
    KASSERT(uobj != nullptr && mutex_owned(uobj->vmobjlock));
    KASSERT((uobjpage->flags & PG_BUSY) != 0 && uobjpage->loan_count != 0);
    struct vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, 0);
    if (pg == nullptr) return nullptr;
    uvm_pagecopy(uobjpage, pg);
    pg->flags &= ~PG_FAKE;
    uvm_pmap_ops.page_protect(uobjpage, VM_PROT_NONE);
    if ((uobjpage->flags & PG_CLEAN) != 0 && !uvm_pmap_ops.clear_modify(uobjpage)) {
        (void)uvm_pmap_ops.clear_modify(pg);
        pg->flags |= PG_CLEAN;
    } else {
        pg->flags &= ~PG_CLEAN;
    }
    if ((uobjpage->flags & PG_WANTED) != 0) wakeup(uobjpage);
    uobjpage->flags &= ~(PG_BUSY | PG_WANTED);
    mutex_enter(&uvm_pageqlock);
    uvm_pagereplace(uobjpage, pg);
    // The borrowers keep the old page; the last uvm_unloanpage frees it.
    if (uobjpage->uanon == nullptr) uvm_pagedequeue(uobjpage);
    uvm_pageactivate(pg);
    mutex_exit(&uvm_pageqlock);
    return pg;
}

// The lending object's lock is let go only when there is one.
int uvm_loanbreak_anon(struct vm_anon* anon, struct uvm_object* uobj) NO_THREAD_SAFETY_ANALYSIS {
    KASSERT(mutex_owned(anon->lock));
    struct vm_page* old = anon->page;
    KASSERT(old != nullptr && old->loan_count != 0);
    struct vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, 0);
    if (pg == nullptr) return ENOMEM;
    uvm_pagecopy(old, pg);
    uvm_pmap_ops.page_protect(old, VM_PROT_NONE);
    mutex_enter(&uvm_pageqlock);
    old->uanon = nullptr;
    if (uobj != nullptr) {
        // The anon held the object's page on loan: drop that loan.
        KASSERT(old->uobject == uobj && (old->pqflags & PQ_ANON) == 0);
        old->loan_count--;
    } else {
        // The anon lent its own page: the borrowers keep it, unowned.
        KASSERT((old->pqflags & PQ_ANON) != 0);
        old->pqflags &= ~PQ_ANON;
        atomic_dec_uint(&uvmexp.anon_pages);
        uvm_pagedequeue(old);
    }
    anon->page = pg;
    pg->uanon = anon;
    pg->pqflags |= PQ_ANON;
    atomic_inc_uint(&uvmexp.anon_pages);
    uvm_pageactivate(pg);
    mutex_exit(&uvm_pageqlock);
    if (uobj != nullptr) mutex_exit(uobj->vmobjlock);
    pg->flags &= ~(PG_BUSY | PG_FAKE);
    return 0;
}

}  // extern "C"
