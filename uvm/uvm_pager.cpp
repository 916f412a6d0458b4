// The pager framework: pager_map and its emergency window, mapping pages
// for I/O, and the completion of asynchronous paging I/O.

#include "uvm/uvm_pager.h"

#include <stddef.h>

#include "sys/buf.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "sys/workqueue.h"
#include "uvm/uvm_anon.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_pdpolicy.h"
#include "uvm/uvm_pmap_ops.h"
#include "uvm/uvm_swap.h"

// Maps runs of pages into kernel address space for I/O and finishes asynchronous transfers.
// uvm_pagermapin takes space from pager_map, or from one reserved window when the page daemon
// finds that map full, and uvm_pagermapout returns it and wakes sleepers. At completion,
// uvm_aio_biodone queues the buffer, and a worker runs uvm_aio_aiodone, which recovers the pages
// from their mappings, unmaps them and passes them to uvm_aio_aiodone_pages. uvm_pager_init must
// run before any of this, since it creates the map, the lock and the window.
struct vm_map* pager_map;
vsize_t pager_map_size = PAGER_MAP_SIZE_DEFAULT;
bool pager_map_wanted;
// Guards pager_map_wanted, emerginuse and replacement of the window. Sleepers drop it inside
// mtsleep and don't get it back on waking.
kmutex_t pager_map_wanted_lock;
vaddr_t emergva;
int emerg_ncolors;
bool emerginuse;

const struct uvm_pagerops* const uvmpagerops[] = {&aobj_pager, &uvm_deviceops, &uvm_vnodeops, &ubc_pager};

namespace {

constexpr int EMERG_MAXPAGES = MAXPHYS / PAGE_SIZE;

// The spare ncolors pages let a transfer start at its own colour and still fit: with 4 colours, a
// start up to 3 pages in leaves room for all of MAXPHYS.
inline vsize_t emerg_size(int ncolors) { return MAXPHYS + ptoa(static_cast<vsize_t>(ncolors)); }

}  // namespace

extern "C" {

void uvm_pager_init(void) {
    vaddr_t sva = 0, eva = 0;
    pager_map = uvm_km_suballoc(kernel_map, &sva, &eva, pager_map_size, 0, false, nullptr);
    mutex_init(&pager_map_wanted_lock, MUTEX_DEFAULT, SPL_NONE);
    pager_map_wanted = false;
    uvm_pager_realloc_emerg();
    for (const uvm_pagerops* ops : uvmpagerops)
        if (ops->pgo_init != nullptr) ops->pgo_init();
}

// mtsleep (PNORELOCK) lets go pager_map_wanted_lock; the analysis cannot see it.
void uvm_pager_realloc_emerg(void) NO_THREAD_SAFETY_ANALYSIS {
    // A window built for at least as many colours still fits, so a later call with no more colours
    // does nothing.
    if (emergva != 0 && emerg_ncolors >= uvmexp.ncolors) return;
    const int ncolors = uvmexp.ncolors;
    // Aligned to ncolors pages, so that uvm_pagermapout can mask the colour bits off an address
    // and get the window's base back.
    const vaddr_t nva = uvm_km_alloc(kernel_map, emerg_size(ncolors), ptoa(static_cast<vsize_t>(ncolors)),
                                     UVM_KMF_VAONLY);
    if (nva == 0) panic("uvm_pager_realloc_emerg: no address space for the window");
    mutex_enter(&pager_map_wanted_lock);
    // The transfer using the old window still has its pages mapped there.
    while (emerginuse) {
        (void)mtsleep(&emergva, PNORELOCK, "emergva", 0, &pager_map_wanted_lock);
        // PNORELOCK returns with the lock dropped, so it is retaken before emerginuse is tested
        // again.
        mutex_enter(&pager_map_wanted_lock);
    }
    const vaddr_t ova = emergva;
    const int oncolors = emerg_ncolors;
    emergva = nva;
    emerg_ncolors = ncolors;
    mutex_exit(&pager_map_wanted_lock);
    // Freed with the old colour count, because the size must match what was allocated for that
    // window.
    if (ova != 0) uvm_km_free(kernel_map, ova, emerg_size(oncolors), UVM_KMF_VAONLY);
}

// mtsleep (PNORELOCK) lets go pager_map_wanted_lock; the analysis cannot see it.
vaddr_t uvm_pagermapin(struct vm_page** pps, int npages, int flags) NO_THREAD_SAFETY_ANALYSIS {
    // A read from the device stores into the pages, so only that direction needs a writable
    // mapping.
    const int prot = VM_PROT_READ | ((flags & UVMPAGER_MAPIN_READ) ? VM_PROT_WRITE : 0);
    // Colour of the first frame: frame 0x1235 with color_mask 3 gives colour 1.
    const vsize_t color = atop(VM_PAGE_TO_PHYS(pps[0])) & static_cast<vsize_t>(uvmexp.color_mask);
    const vsize_t size = ptoa(static_cast<vsize_t>(npages));
    // The page daemon must not sleep for pager_map space, since its own work is what frees memory;
    // it falls back to the window instead.
    const bool pdaemon = curlwp != nullptr && curlwp == uvm.pagedaemon_lwp;
    vaddr_t kva;
    for (;;) {
        kva = 0;
        const uint32_t mflags = static_cast<uint32_t>(prot | (prot << 8)) | UMF_NOMERGE | UMF_COLORMATCH |
                                (pdaemon ? UMF_NOWAIT : 0);
        if (uvm_map(pager_map, &kva, size, nullptr, UVM_UNKNOWN_OFFSET, color, mflags) == 0) break;
        if (pdaemon) {
            if (npages > EMERG_MAXPAGES)
                panic("uvm_pagermapin: %d pages will not fit the emergency window", npages);
            mutex_enter(&pager_map_wanted_lock);
            if (emerginuse) {
                (void)mtsleep(&emergva, PNORELOCK, "emergva", 0, &pager_map_wanted_lock);
                // The lock is already dropped here, and pager_map may have space by now, so the
                // ordinary mapping is tried first again.
                continue;
            }
            emerginuse = true;
            mutex_exit(&pager_map_wanted_lock);
            // Reading emergva without the lock holds because emerginuse is set, and
            // uvm_pager_realloc_emerg waits for it to clear before swapping windows.
            kva = emergva + ptoa(color);
            break;
        }
        if ((flags & UVMPAGER_MAPIN_WAITOK) == 0) return 0;
        mutex_enter(&pager_map_wanted_lock);
        pager_map_wanted = true;
        (void)mtsleep(pager_map, PNORELOCK, "pager_map", 0, &pager_map_wanted_lock);
    }
    for (int i = 0; i < npages; i++)
        uvm_pmap_ops.kenter_pa(kva + ptoa(static_cast<vaddr_t>(i)), VM_PAGE_TO_PHYS(pps[i]), prot, 0);
    uvm_pmap_ops.update(pmap_kernel());
    return kva;
}

void uvm_pagermapout(vaddr_t kva, int npages) {
    const vsize_t size = ptoa(static_cast<vsize_t>(npages));
    // Mappings go before the range is given up; otherwise the next user could enter its pages over
    // live ones.
    uvm_pmap_ops.kremove(kva, size);
    uvm_pmap_ops.update(pmap_kernel());
    // For a window at base E with 4 colours and 4 KB pages, a run of colour 3 starts at E +
    // 0x3000, and masking 0x3000 off yields E.
    if ((kva & ~ptoa(static_cast<vaddr_t>(uvmexp.color_mask))) == emergva) {
        mutex_enter(&pager_map_wanted_lock);
        emerginuse = false;
        wakeup(&emergva);
        mutex_exit(&pager_map_wanted_lock);
        return;
    }
    struct vm_map_entry* dead = nullptr;
    vm_map_lock(pager_map);
    uvm_unmap_remove(pager_map, kva, kva + size, &dead, 0);
    mutex_enter(&pager_map_wanted_lock);
    if (pager_map_wanted) {
        pager_map_wanted = false;
        wakeup(pager_map);
    }
    mutex_exit(&pager_map_wanted_lock);
    vm_map_unlock(pager_map);
    // Entries unlinked under the map lock are detached only after it is dropped.
    if (dead != nullptr) uvm_unmap_detach(dead, 0);
}

struct vm_page* uvm_pageratop(vaddr_t kva) {
    paddr_t pa;
    if (!uvm_pmap_ops.extract(pmap_kernel(), kva, &pa)) panic("uvm_pageratop: nothing mapped at %#lx", (u_long)kva);
    vm_page* pg = PHYS_TO_VM_PAGE(pa);
    if (pg == nullptr) panic("uvm_pageratop: %#lx maps no managed page", (u_long)kva);
    return pg;
}

void uvm_aio_biodone(struct buf* bp) {
    // Redirects the callback so that the worker's call through b_iodone lands in uvm_aio_aiodone.
    bp->b_iodone = uvm_aio_aiodone;
    workqueue_enqueue(static_cast<struct workqueue*>(uvm.aiodone_queue), &bp->b_work, nullptr);
}

void uvm_aiodone_worker(struct work* wk, void*) {
    static_assert(offsetof(struct buf, b_work) == 0, "a queued buffer is its work item");
    struct buf* bp = reinterpret_cast<struct buf*>(wk);
    (*bp->b_iodone)(bp);
}

void uvm_aio_aiodone(struct buf* bp) {
    const int npages = static_cast<int>(bp->b_bufsize >> PAGE_SHIFT);
    // Also bounds the pgs array below, which has EMERG_MAXPAGES slots.
    if (npages <= 0 || npages > EMERG_MAXPAGES)
        panic("uvm_aio_aiodone: buffer %p of %d bytes", bp, bp->b_bufsize);
    vm_page* pgs[EMERG_MAXPAGES];
    const vaddr_t kva = reinterpret_cast<vaddr_t>(bp->b_data);
    // The kernel mapping is the source for the page list, so it must be read before
    // uvm_pagermapout removes it.
    for (int i = 0; i < npages; i++) pgs[i] = uvm_pageratop(kva + ptoa(static_cast<vaddr_t>(i)));
    uvm_pagermapout(kva, npages);
    const bool write = (bp->b_flags & B_READ) == 0;
    uvm_aio_aiodone_pages(pgs, npages, write, bp->b_error);
    if (write && (bp->b_cflags & BC_AGE)) {
        mutex_enter(bp->b_objlock);
        vwakeup(bp);
        mutex_exit(bp->b_objlock);
    }
    putiobuf(bp);
}

// A failed write keeps every page dirty and active: with ENOMEM the slots
// are freed, with any other error they are marked bad, and the page daemon
// will try again with a new slot.  Nothing the pages hold is lost.
// Object pages are done under one lock for the run, swap pages each under
// its owner's lock, chosen at run time: the analysis cannot follow that.
void uvm_aio_aiodone_pages(struct vm_page** pgs, int npages, bool write, int error) NO_THREAD_SAFETY_ANALYSIS {
    vm_page* first = pgs[0];
    // The first page decides for the whole run, so a run must not mix swap-backed and other pages.
    const bool swap = (first->uobject == nullptr && first->uanon != nullptr) || (first->pqflags & PQ_AOBJ);
    kmutex_t* slock = nullptr;
    int swslot = 0;
    if (!swap) {
        slock = first->uobject->vmobjlock;
        mutex_enter(slock);
        mutex_enter(&uvm_pageqlock);
    } else {
        if (!write) panic("uvm_aio_aiodone_pages: swap read of %d pages completed asynchronously", npages);
        // The first slot is saved now because the loop sets each page's slot to 0; the run is
        // later freed or marked bad from here.
        if (error != 0) {
            if (first->uobject != nullptr) {
                mutex_enter(first->uobject->vmobjlock);
                swslot = uao_find_swslot(first->uobject, static_cast<int>(first->offset >> PAGE_SHIFT));
                mutex_exit(first->uobject->vmobjlock);
            } else {
                mutex_enter(first->uanon->lock);
                swslot = first->uanon->swap_slot;
                mutex_exit(first->uanon->lock);
            }
        }
    }

    int pageouts = 0;
    for (int i = 0; i < npages; i++) {
        vm_page* pg = pgs[i];
        bool disposed = false;
        if (swap) {
            slock = pg->uobject != nullptr ? pg->uobject->vmobjlock : pg->uanon->lock;
            mutex_enter(slock);
            mutex_enter(&uvm_pageqlock);
            // Sampled before the pageout step below sets PG_RELEASED itself, so it tells only of a
            // release requested during the I/O.
            disposed = (pg->flags & PG_RELEASED) != 0;
        }
        if (error != 0) {
            if (!write) {
                pg->flags |= PG_RELEASED;
                // Reached only for object pages, as swap reads panic above, so no per-page lock is
                // left held.
                continue;
            }
            if (pg->flags & PG_PAGEOUT) {
                // Clearing this here keeps the later pageout step from releasing a page whose data
                // was not written.
                pg->flags &= ~PG_PAGEOUT;
                pageouts++;
            }
            pg->flags &= ~PG_CLEAN;
            uvm_pageactivate(pg);
            if (swap) {
                if (pg->uobject != nullptr)
                    (void)uao_set_swslot(pg->uobject, static_cast<int>(pg->offset >> PAGE_SHIFT), 0);
                else
                    pg->uanon->swap_slot = 0;
            }
        }
        if (pg->flags & PG_FAKE) {
            pg->flags &= ~PG_FAKE;
            uvm_pageenqueue(pg);
            (void)uvm_pmap_ops.clear_modify(pg);
        }
        if (pg->flags & PG_PAGEOUT) {
            pg->flags &= ~PG_PAGEOUT;
            pageouts++;
            uvmexp.freed++;
            // The contents are on backing store now, so unbusying should free the page rather than
            // keep it.
            pg->flags |= PG_RELEASED;
        }
        if (swap) {
            if (pg->uobject == nullptr && disposed) {
                mutex_exit(&uvm_pageqlock);
                // Entered with the anon's lock still held; this path doesn't drop it itself.
                uvm_anon_release(pg->uanon);
            } else {
                uvm_page_unbusy(&pg, 1);
                mutex_exit(&uvm_pageqlock);
                mutex_exit(slock);
            }
        }
    }
    uvm_pageout_done(pageouts);
    if (!swap) {
        // Object pages, including those of failed reads, are unbusied together under the locks
        // taken before the loop.
        uvm_page_unbusy(pgs, npages);
        mutex_exit(&uvm_pageqlock);
        mutex_exit(slock);
        return;
    }
    mutex_enter(&uvm_swap_data_lock);
    if (error != ENOMEM) uvmexp.swpgonly += npages;
    mutex_exit(&uvm_swap_data_lock);
    if (error == ENOMEM)
        uvm_swap_free(swslot, npages);
    else if (error != 0)
        uvm_swap_markbad(swslot, npages);
    mutex_enter(&uvm_swap_data_lock);
    uvmexp.pending -= npages;
    mutex_exit(&uvm_swap_data_lock);
}

}  // extern "C"
