// The page finder of the vnode pager (uvm/uvm_vnode.h), until the pager's
// own lands.  Weak, so the real one replaces it.

#include "uvm/uvm_vnode.h"

#include <machine/pmap.h>

#include "sys/systm.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pdpolicy.h"
#include "uvm/uvm_pmap_ops.h"

namespace {

// One slot: the page at off made busy, or null (not found).
vm_page* find_one(uvm_object* uobj, voff_t off, int flags) {
    // Both waits below drop vmobjlock, so each retry looks the page up again: it may have been
    // freed, replaced or made busy meanwhile.
    for (;;) {
        vm_page* pg = uvm_pagelookup(uobj, off);
        if (pg == nullptr) {
            if (flags & UFP_NOALLOC) return nullptr;
            pg = uvm_pagealloc_strat(uobj, off, nullptr, UVM_FLAG_COLORMATCH, UVM_PGA_STRAT_NORMAL, 0);
            if (pg == nullptr) {
                if (flags & UFP_NOWAIT) return nullptr;
                mutex_exit(uobj->vmobjlock);
                uvm_wait("uvn_fp1");
                mutex_enter(uobj->vmobjlock);
                continue;
            }
            pg->flags |= PG_BUSY | PG_FAKE | PG_CLEAN;
            return pg;
        }
        // A resident page counts as a miss here, even a busy one, so this test comes before any
        // sleep.
        if (flags & UFP_NOCACHE) return nullptr;
        if (pg->flags & PG_BUSY) {
            if (flags & UFP_NOWAIT) return nullptr;
            pg->flags |= PG_WANTED;
            (void)mtsleep(pg, PNORELOCK, "uvn_fp2", 0, uobj->vmobjlock);
            // PNORELOCK makes mtsleep return with the lock released, and the next lookup needs it
            // held.
            mutex_enter(uobj->vmobjlock);
            continue;
        }
        if ((flags & UFP_NORDONLY) && (pg->flags & PG_RDONLY)) return nullptr;
        if (flags & UFP_DIRTYONLY) {
            // clear_modify goes first so that the short circuit cannot skip it; a page already
            // lacking PG_CLEAN still gets its pmap modified state reset.
            const bool dirty = uvm_pmap_ops.clear_modify(pg) || (pg->flags & PG_CLEAN) == 0;
            pg->flags |= PG_CLEAN;
            if (!dirty) return nullptr;
        }
        pg->flags |= PG_BUSY;
        return pg;
    }
}

}  // namespace

extern "C" {

// stand-in: vnode pager (page finder)
__attribute__((weak)) int uvn_findpages(struct uvm_object* uobj, voff_t offset, int* npages, struct vm_page** pgs,
                                        int flags) {
    const int n = *npages;
    int found = 0, done = 0;
    for (int k = 0; k < n; k++) {
        // With n = 4 going backward, k = 0 fills slot 3 at offset and k = 1 fills slot 2 one page
        // lower, so pgs stays in ascending order.
        const int i = (flags & UFP_BACKWARD) ? n - 1 - k : k;
        const voff_t off = (flags & UFP_BACKWARD) ? offset - static_cast<voff_t>(k) * PAGE_SIZE
                                                  : offset + static_cast<voff_t>(k) * PAGE_SIZE;
        bool ok = false;
        // A slot the caller already filled is left alone and counts as processed, not found.
        if (pgs[i] == nullptr) {
            pgs[i] = find_one(uobj, off, flags);
            ok = pgs[i] != nullptr;
        }
        // Dirty pages must form an unbroken run: dirty, dirty, clean gives *npages = 2 and returns
        // 2.
        if (!ok && (flags & UFP_DIRTYONLY)) break;
        done++;
        if (ok) found++;
    }
    *npages = done;
    return found;
}

}  // extern "C"
