// Anons: allocation, disposal and the loan and page-in helpers.

#include "uvm/uvm_anon.h"

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/pool.h"
#include "sys/systm.h"
#include "uvm/uvm_amap.h"
#include "uvm/uvm_fault.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pdaemon.h"
#include "uvm/uvm_pdpolicy.h"
#include "uvm/uvm_pmap_ops.h"
#include "uvm/uvm_swap.h"

static pool_cache_t uvm_anon_cache;

static int uvm_anon_ctor(void*, void* object, int) {
    memset(object, 0, sizeof(struct vm_anon));
    return 0;
}

extern "C" {

void uvm_anon_init(void) {
    uvm_anon_cache = pool_cache_init(sizeof(struct vm_anon), 0, 0, PR_BIGGROUPS, "anonpl", nullptr, SPL_NONE,
                                     uvm_anon_ctor, nullptr, nullptr);
}

struct vm_anon* uvm_analloc(void) {
    struct vm_anon* anon = static_cast<struct vm_anon*>(pool_cache_get(uvm_anon_cache, PR_NONBLOCK));
    if (anon == nullptr) return nullptr;
    KASSERT(anon->page == nullptr && anon->swap_slot == 0 && anon->lock == nullptr);
    anon->refs = 1;
    return anon;
}

void uvm_anon_free(struct vm_anon* anon) {
    KASSERT(anon->refs == 0);
    KASSERT(anon->lock == nullptr);
    KASSERT(anon->page == nullptr);
    KASSERT(anon->swap_slot == 0);
    pool_cache_put(uvm_anon_cache, anon);
}

// The lending object's lock, taken by uvm_anon_lockloanpg, is held only when
// the page is on loan from one.
bool uvm_anon_dispose(struct vm_anon* anon) NO_THREAD_SAFETY_ANALYSIS {
    KASSERT(mutex_owned(anon->lock));
    KASSERT(anon->refs == 0);
    struct vm_page* pg = anon->page;
    // Only a slot without a resident page counts in swpgonly; freeing the
    // page below must not make it look swapped-only.
    const bool swapped_only = pg == nullptr;
    if (pg != nullptr) {
        if (pg->loan_count != 0) pg = uvm_anon_lockloanpg(anon);
        if (pg != nullptr && pg->uobject != nullptr) {
            // On loan from an object: the page stays the object's.
            struct uvm_object* uobj = pg->uobject;
            mutex_enter(&uvm_pageqlock);
            KASSERT(pg->loan_count > 0);
            pg->loan_count--;
            pg->uanon = nullptr;
            mutex_exit(&uvm_pageqlock);
            mutex_exit(uobj->vmobjlock);
            anon->page = nullptr;
        } else if (pg != nullptr) {
            uvm_pmap_ops.page_protect(pg, VM_PROT_NONE);
            if ((pg->flags & PG_BUSY) != 0) {
                // Its owner frees the page and the anon (uvm_anon_release).
                pg->flags |= PG_RELEASED;
                mutex_obj_hold(anon->lock);
                return false;
            }
            mutex_enter(&uvm_pageqlock);
            uvm_pagefree(pg);
            mutex_exit(&uvm_pageqlock);
            KASSERT(anon->page == nullptr);
        }
    }
    if (swapped_only && anon->swap_slot > 0) {
        mutex_enter(&uvm_swap_data_lock);
        KASSERT(uvmexp.swpgonly > 0);
        uvmexp.swpgonly--;
        mutex_exit(&uvm_swap_data_lock);
    }
    uvm_anon_dropswap(anon);
    uvmpdpol_anfree(anon);
    return true;
}

void uvm_anon_freelst(struct vm_amap* amap, struct vm_anon* anonlst) {
    KASSERT(mutex_owned(amap->lock));
    struct vm_anon* keep = nullptr;
    struct vm_anon* next;
    for (struct vm_anon* anon = anonlst; anon != nullptr; anon = next) {
        next = anon->free_link;
        anon->refs = 0;
        if (uvm_anon_dispose(anon)) {
            anon->free_link = keep;
            keep = anon;
        }
    }
    amap_unlock(amap);
    for (struct vm_anon* anon = keep; anon != nullptr; anon = next) {
        next = anon->free_link;
        anon->refs = 0;
        anon->lock = nullptr;
        uvm_anon_free(anon);
    }
}

// Returns with the lending object's lock held only when there is one.
struct vm_page* uvm_anon_lockloanpg(struct vm_anon* anon) NO_THREAD_SAFETY_ANALYSIS {
    KASSERT(mutex_owned(anon->lock));
    struct vm_page* pg;
    while ((pg = anon->page) != nullptr && pg->loan_count != 0) {
        mutex_enter(&uvm_pageqlock);
        if (pg->uobject != nullptr && !mutex_tryenter(pg->uobject->vmobjlock)) {
            // The object lock comes after ours: only try, and back off.
            mutex_exit(&uvm_pageqlock);
            (void)kpause("livelock", false, 1, anon->lock);
            continue;
        }
        if (pg->uobject == nullptr && (pg->pqflags & PQ_ANON) == 0) {
            // The object dropped the page: the anon takes it over.
            pg->pqflags |= PQ_ANON;
            pg->loan_count--;
        }
        mutex_exit(&uvm_pageqlock);
        break;
    }
    return pg;
}

// The anon's lock is the amap's under another name, and the lender's lock is
// held only when the page is on loan from an object.
bool uvm_anon_pagein(struct vm_amap* amap, struct vm_anon* anon) NO_THREAD_SAFETY_ANALYSIS {
    KASSERT(mutex_owned(anon->lock));
    const int error = uvmfault_anonget(nullptr, amap, anon);
    switch (error) {
    case 0:
        break;
    case EIO:
    case ERESTART:
        // The slot is bad or the anon went away: nothing left to page in.
        return false;
    default:
        return true;
    }
    struct vm_page* pg = anon->page;
    struct uvm_object* uobj = pg->uobject;
    uvm_anon_dropswap(anon);
    pg->flags &= ~PG_CLEAN;
    mutex_enter(&uvm_pageqlock);
    if (pg->wire_count == 0) uvm_pagedeactivate(pg);
    mutex_exit(&uvm_pageqlock);
    if ((pg->flags & PG_WANTED) != 0) {
        pg->flags &= ~PG_WANTED;
        wakeup(pg);
    }
    mutex_exit(anon->lock);
    if (uobj != nullptr) mutex_exit(uobj->vmobjlock);
    return false;
}

void uvm_anon_dropswap(struct vm_anon* anon) {
    // -1 is a slot that was marked bad: nothing to give back.
    if (anon->swap_slot > 0) uvm_swap_free(anon->swap_slot, 1);
    anon->swap_slot = 0;
}

void uvm_anon_release(struct vm_anon* anon) {
    KASSERT(mutex_owned(anon->lock));
    struct vm_page* pg = anon->page;
    KASSERT(pg != nullptr && (pg->flags & PG_RELEASED) != 0 && (pg->flags & PG_BUSY) != 0);
    KASSERT(pg->uobject == nullptr && pg->loan_count == 0);
    KASSERT(anon->refs == 0);
    mutex_enter(&uvm_pageqlock);
    uvm_pagefree(pg);
    mutex_exit(&uvm_pageqlock);
    KASSERT(anon->page == nullptr);
    const bool freed = uvm_anon_dispose(anon);
    KASSERT(freed);
    (void)freed;
    kmutex_t* lock = anon->lock;
    mutex_exit(anon->lock);
    (void)mutex_obj_free(lock);
    anon->lock = nullptr;
    uvm_anon_free(anon);
}

}  // extern "C"
