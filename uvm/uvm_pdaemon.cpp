// The page daemon: when free memory falls below its targets it frees
// clean inactive pages, sends dirty anonymous pages to swap in clusters,
// asks object pagers to clean and free theirs, refills the inactive queue
// from the active one and, still short, drains the buffer cache and the
// pools.  Threads that find no free page wait here for it.
//
// Locks: the scan runs with uvm_pageqlock held and reaches the owners'
// locks only by trying them (their normal order is before the page
// queues); it drops uvm_pageqlock around pager calls and cluster writes.
// uvm_pagedaemon_waiters, uvmexp.paging and every wake-up are under
// uvm_fpageqlock, swpgonly under uvm_swap_data_lock.

#include "uvm/uvm_pdaemon.h"

#include <stdint.h>

#include <machine/atomic.h>
#include <machine/cpu.h>

#include "sys/buf.h"
#include "sys/condvar.h"
#include "sys/cpu.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/pool.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "uvm/uvm_anon.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pdpolicy.h"
#include "uvm/uvm_pmap_ops.h"
#include "uvm/uvm_swap.h"

int uvm_pagedaemon_waiters;
int uvm_extrapages;

namespace {

// The daemon sleeps on a condition variable (uvm.pagedaemon) rather than
// on a bare wait channel: it starts while start-up may still be cold, when
// tsleep would return at once (the daemon would spin) and wakeup would do
// nothing.  Zero until the daemon starts: cv_broadcast then finds no
// sleeper.

// Starts a pass of the daemon; uvm_fpageqlock held.
void pagedaemon_wake() { cv_broadcast(&uvm.pagedaemon); }

constexpr int kSwapClusterPages = 16;
constexpr int kMaxDirtyReacts = 16;
constexpr int kMaxLockFailures = 16;

// Consecutive swap slots filled by one pass and written by one request.
struct swapcluster {
    int swc_slot;  // first slot; 0: none allocated
    int swc_nallocated;
    int swc_nused;
    struct vm_page* swc_pages[kSwapClusterPages];
};

void swapcluster_init(swapcluster* swc) {
    swc->swc_slot = 0;
    swc->swc_nallocated = 0;
    swc->swc_nused = 0;
}

int swapcluster_allocslots(swapcluster* swc) {
    if (swc->swc_slot != 0) return 0;
    int npages = kSwapClusterPages;
    const int slot = uvm_swap_alloc(&npages, true);
    if (slot <= 0) return ENOMEM;
    swc->swc_slot = slot;
    swc->swc_nallocated = npages;
    swc->swc_nused = 0;
    return 0;
}

// Gives pg the next slot of the cluster; the owner locked.
int swapcluster_add(swapcluster* swc, struct vm_page* pg) {
    const int slot = swc->swc_slot + swc->swc_nused;
    if (pg->uobject == nullptr) {
        pg->uanon->swap_slot = slot;
    } else if (uao_set_swslot(pg->uobject, static_cast<int>(pg->offset >> PAGE_SHIFT), slot) == -1) {
        return ENOMEM;
    }
    swc->swc_pages[swc->swc_nused++] = pg;
    return 0;
}

// Writes the cluster when it is full, or whatever it holds when final
// (its unused slots are given back then).  uvm_pageqlock not held.
void swapcluster_flush(swapcluster* swc, bool final) {
    if (swc->swc_slot == 0) return;
    if (swc->swc_nused < swc->swc_nallocated) {
        if (!final) return;
        uvm_swap_free(swc->swc_slot + swc->swc_nused, swc->swc_nallocated - swc->swc_nused);
    }
    if (swc->swc_nused > 0) {
        uvmexp.pageouts++;
        uvm_pageout_start(swc->swc_nused);
        // The completion (the "aiodoned" queue) puts the pages back.
        (void)uvm_swap_put(swc->swc_slot, swc->swc_pages, swc->swc_nused, 0);
    }
    swapcluster_init(swc);
}

// One sweep of the inactive queue; uvm_pageqlock held (dropped around
// pager calls and cluster writes).
// Each victim's owner lock is the object's or the anon's, chosen at run time.
void uvmpd_scan_queue() REQUIRES(uvm_pageqlock) NO_THREAD_SAFETY_ANALYSIS {
    swapcluster swc;
    swapcluster_init(&swc);
    int dirtyreacts = 0;
    int lockfail = 0;
    uvmpdpol_scaninit();

    while (uvmexp.free + uvmexp.paging + swc.swc_nused < 4 * uvmexp.free_target && dirtyreacts < kMaxDirtyReacts) {
        struct vm_page* pg = uvmpdpol_selectvictim();
        if (pg == nullptr) break;

        kmutex_t* slock = uvmpd_trylockowner(pg);
        if (slock == nullptr) {
            // Owners hold their lock while they wait for the page queues:
            // give them the CPU now and then.
            if (++lockfail > kMaxLockFailures) {
                mutex_exit(&uvm_pageqlock);
                (void)kpause("livelock", false, 1, nullptr);
                mutex_enter(&uvm_pageqlock);
                lockfail = 0;
            }
            continue;
        }
        lockfail = 0;
        if (pg->flags & PG_BUSY) {
            mutex_exit(slock);
            uvmexp.busy++;
            continue;
        }
        struct uvm_object* uobj = pg->uobject;
        struct vm_anon* anon = pg->uanon;
        if (uobj != nullptr)
            uvmexp.obscans++;
        else
            uvmexp.anscans++;

        if ((pg->pqflags & (PQ_ANON | PQ_AOBJ)) == 0) {
            // The object's pager writes and frees its own pages; it
            // releases the object's lock.
            if (uobj == nullptr) panic("uvmpd_scan_queue: page %p without an owner", pg);
            if (uobj->pgops->pgo_put == nullptr) {
                mutex_exit(slock);
                continue;
            }
            mutex_exit(&uvm_pageqlock);
            (void)uobj->pgops->pgo_put(uobj, pg->offset, pg->offset + PAGE_SIZE, PGO_CLEANIT | PGO_FREE);
            mutex_enter(&uvm_pageqlock);
            continue;
        }

        // Swap-backed: once unmapped nobody can dirty it behind our back.
        uvm_pmap_ops.page_protect(pg, VM_PROT_NONE);
        if ((pg->flags & PG_CLEAN) && uvm_pmap_ops.clear_modify(pg)) pg->flags &= static_cast<uint16_t>(~PG_CLEAN);

        if (pg->flags & PG_CLEAN) {
            const int pageidx = static_cast<int>(pg->offset >> PAGE_SHIFT);
            uvm_pagefree(pg);
            uvmexp.freed++;
            const int slot = anon != nullptr ? anon->swap_slot : uao_find_swslot(uobj, pageidx);
            mutex_exit(slock);
            if (slot > 0) {
                // The data now lives only in swap.
                mutex_enter(&uvm_swap_data_lock);
                uvmexp.swpgonly++;
                mutex_exit(&uvm_swap_data_lock);
            }
            continue;
        }

        // Dirty: to swap, if the pass still needs pages and swap has room.
        if (uvmexp.free + uvmexp.paging > 4 * uvmexp.free_target) {
            mutex_exit(slock);
            continue;
        }
        (void)uvmpd_dropswap(pg);
        if (swapcluster_allocslots(&swc) != 0) {
            dirtyreacts++;
            uvm_pageactivate(pg);
            mutex_exit(slock);
            continue;
        }
        pg->flags |= PG_BUSY | PG_PAGEOUT;
        uvm_pagedequeue(pg);
        uvmexp.swap_outs++;
        mutex_exit(&uvm_pageqlock);
        if (swapcluster_add(&swc, pg) != 0) {
            pg->flags &= static_cast<uint16_t>(~(PG_BUSY | PG_PAGEOUT));
            mutex_enter(&uvm_pageqlock);
            uvm_pageactivate(pg);
            dirtyreacts++;
            mutex_exit(slock);
            continue;
        }
        mutex_exit(slock);
        swapcluster_flush(&swc, false);
        mutex_enter(&uvm_pageqlock);
        uvmexp.pending++;
    }

    mutex_exit(&uvm_pageqlock);
    swapcluster_flush(&swc, true);
    mutex_enter(&uvm_pageqlock);
}

// One pass; uvm_pageqlock held.
void uvmpd_scan() REQUIRES(uvm_pageqlock) {
    uvmexp.revs++;
    const int freed = uvmexp.freed;
    uvmpd_scan_queue();
    // Swap full of copies of resident pages: free some of those slots.
    int swap_shortage = 0;
    if (uvmexp.free < uvmexp.free_target && uvmexp.swpginuse >= uvmexp.swpgavail && !uvm_swapisfull() &&
        uvmexp.freed == freed)
        swap_shortage = uvmexp.free_target - uvmexp.free;
    uvmpdpol_balancequeue(swap_shortage);
    if (uvmexp.free < uvmexp.freemin) module_thread_kick();
}

}  // namespace

extern "C" {

void uvmpd_tune(void) REQUIRES(uvm_fpageqlock) {
    int val = uvmexp.npages / 200;
    if (val < 32) val = 32;
    if (val > 256) val = 256;
    val *= static_cast<int>(ncpu > 0 ? ncpu : 1);
    if (val <= uvmexp.reserve_kernel) val = uvmexp.reserve_kernel + 1;
    uvmexp.freemin = val;

    val = (4 * uvmexp.freemin) / 3;
    if (val <= uvmexp.freemin) val = uvmexp.freemin + 1;
    uvmexp.free_target =
        val + static_cast<int>(atomic_swap_uint(reinterpret_cast<volatile unsigned*>(&uvm_extrapages), 0));

    uvmexp.wired_max = uvmexp.npages / 3;
}

void uvm_pageout(void*) {
    uvm.pagedaemon_lwp = curlwp;
    cv_init(&uvm.pagedaemon, "pgdaemon");
    mutex_enter(&uvm_pageqlock);
    int npages = uvmexp.npages;
    mutex_spin_enter(&uvm_fpageqlock);
    uvmpd_tune();
    mutex_spin_exit(&uvm_fpageqlock);
    mutex_exit(&uvm_pageqlock);

    for (;;) {
        const bool kmem_starved = uvm_km_va_starved_p();

        mutex_spin_enter(&uvm_fpageqlock);
        if ((uvm_pagedaemon_waiters == 0 || uvmexp.paging > 0) && !kmem_starved) {
            cv_wait(&uvm.pagedaemon, &uvm_fpageqlock);
            mutex_spin_exit(&uvm_fpageqlock);
            uvmexp.woke++;
        } else {
            mutex_spin_exit(&uvm_fpageqlock);
        }

        mutex_enter(&uvm_pageqlock);
        if (npages != uvmexp.npages || uvm_extrapages != 0) {
            npages = uvmexp.npages;
            mutex_spin_enter(&uvm_fpageqlock);
            uvmpd_tune();
            mutex_spin_exit(&uvm_fpageqlock);
        }
        uvmpdpol_tune();

        mutex_spin_enter(&uvm_fpageqlock);
        const int free = uvmexp.free;
        const int free_target = uvmexp.free_target;
        const bool needsfree = free + uvmexp.paging < free_target;
        if (needsfree || uvmpdpol_needsscan_p()) {
            mutex_spin_exit(&uvm_fpageqlock);
            uvmpd_scan();
            mutex_spin_enter(&uvm_fpageqlock);
        }
        // Whoever waits for memory tries again, unless only the kernel
        // reserve is left and a page-out will bring more.
        if (uvmexp.free > uvmexp.reserve_kernel || uvmexp.paging == 0) {
            wakeup(&uvmexp.free);
            uvm_pagedaemon_waiters = 0;
        }
        mutex_spin_exit(&uvm_fpageqlock);
        mutex_exit(&uvm_pageqlock);

        if (!needsfree && !kmem_starved) continue;
        const int bufcnt = free_target > free ? free_target - free : 0;
        mutex_enter(&bufcache_lock);
        (void)buf_drain(bufcnt << PAGE_SHIFT);
        mutex_exit(&bufcache_lock);
        (void)pool_drain(nullptr);
    }
}

void uvm_kick_pdaemon(void) {
    if (uvmexp.free + uvmexp.paging < uvmexp.freemin ||
        (uvmexp.free + uvmexp.paging < uvmexp.free_target && uvmpdpol_needsscan_p()) || uvm_km_va_starved_p())
        pagedaemon_wake();
}

// mtsleep (PNORELOCK) lets go uvm_fpageqlock; the analysis cannot see it.
void uvm_wait(const char* wmsg) NO_THREAD_SAFETY_ANALYSIS {
    int timo = 0;
    mutex_spin_enter(&uvm_fpageqlock);
    if (curlwp == uvm.pagedaemon_lwp && uvmexp.paging == 0) {
        // Nothing in flight would wake the daemon: look again soon.
        kern::printf("pagedaemon: deadlock detected!\n");
        timo = hz >> 3;
    }
    uvm_pagedaemon_waiters++;
    pagedaemon_wake();
    (void)mtsleep(&uvmexp.free, PNORELOCK, wmsg, timo, &uvm_fpageqlock);
}

void uvm_pageout_start(int npages) {
    mutex_spin_enter(&uvm_fpageqlock);
    uvmexp.paging += npages;
    mutex_spin_exit(&uvm_fpageqlock);
}

void uvm_pageout_done(int npages) {
    mutex_spin_enter(&uvm_fpageqlock);
    uvmexp.paging -= npages;
    if (uvmexp.free <= uvmexp.reserve_kernel) {
        pagedaemon_wake();
    } else {
        wakeup(&uvmexp.free);
        uvm_pagedaemon_waiters = 0;
    }
    mutex_spin_exit(&uvm_fpageqlock);
}

bool uvm_reclaimable(void) {
    if (!uvm_swapisfull()) return true;
    int active, inactive;
    uvm_estimatepageable(&active, &inactive);
    const int filepages = static_cast<int>(uvmexp.file_pages + uvmexp.exec_pages) - uvmexp.wired;
    const int enough = (active + inactive) / 16 < 1280 ? (active + inactive) / 16 : 1280;  // 5 MB at most
    return filepages >= enough;
}

void uvm_estimatepageable(int* active, int* inactive) { uvmpdpol_estimatepageable(active, inactive); }

// Returns the owner's lock held; which lock (object or anon) is a run-time fact.
kmutex_t* uvmpd_trylockowner(struct vm_page* pg) NO_THREAD_SAFETY_ANALYSIS {
    struct uvm_object* uobj = pg->uobject;
    kmutex_t* slock;
    if (uobj != nullptr) {
        slock = uobj->vmobjlock;
    } else {
        if (pg->uanon == nullptr) panic("uvmpd_trylockowner: page %p without an owner", pg);
        slock = pg->uanon->lock;
    }
    if (!mutex_tryenter(slock)) return nullptr;
    if (uobj == nullptr && (pg->pqflags & PQ_ANON) == 0) {
        // A loaned page whose object let go of it: the anon takes it over
        // and it counts as anonymous from now on (freeing it uncounts it).
        if (pg->loan_count == 0) panic("uvmpd_trylockowner: anon page %p neither anonymous nor loaned", pg);
        pg->loan_count--;
        pg->pqflags |= PQ_ANON;
        atomic_inc_uint(&uvmexp.anon_pages);
    }
    return slock;
}

bool uvmpd_dropswap(struct vm_page* pg) {
    struct vm_anon* anon = pg->uanon;
    if ((pg->pqflags & PQ_ANON) && anon->swap_slot != 0) {
        if (anon->swap_slot > 0) uvm_swap_free(anon->swap_slot, 1);
        anon->swap_slot = 0;
        pg->flags &= static_cast<uint16_t>(~PG_CLEAN);
        return true;
    }
    if (pg->pqflags & PQ_AOBJ) {
        const int slot = uao_set_swslot(pg->uobject, static_cast<int>(pg->offset >> PAGE_SHIFT), 0);
        if (slot != 0) {
            if (slot > 0) uvm_swap_free(slot, 1);
            pg->flags &= static_cast<uint16_t>(~PG_CLEAN);
            return true;
        }
    }
    return false;
}

// The owner's lock comes from uvmpd_trylockowner, chosen at run time.
bool uvmpd_trydropswap(struct vm_page* pg) NO_THREAD_SAFETY_ANALYSIS {
    if (pg->flags & PG_BUSY) return false;
    kmutex_t* slock = uvmpd_trylockowner(pg);
    if (slock == nullptr) return false;
    if (pg->flags & PG_BUSY) {
        mutex_exit(slock);
        return false;
    }
    const bool dropped = uvmpd_dropswap(pg);
    mutex_exit(slock);
    return dropped;
}

}  // extern "C"
