// Physical page lists: runs of free pages between given bounds, for DMA
// memory and the physical map; contiguous with alignment and boundary, or
// gathered page by page.

#include <machine/cpu.h>

#include "sys/cpu_data.h"
#include "sys/ilist.h"
#include "sys/systm.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pdpolicy.h"

namespace {

// A caller's page list, through pageq.
using page_list = itailq<&vm_page::pageq>;

// uvm_pglist_add clears pqflags as it takes a page, so a page already on a caller's list fails
// this test and cannot be taken twice.
inline bool page_free_p(const vm_page* pg) { return (pg->pqflags & PQ_FREE) != 0; }

// Takes a free page off its queues onto rlist; uvm_fpageqlock held.
void uvm_pglist_add(vm_page* pg, pglist* rlist) {
    // PG_ZERO must be read before flags is overwritten below: it names the free queue the page
    // sits on and decides whether zeroed_free drops along with free.
    const int queue = (pg->flags & PG_ZERO) ? PGFL_ZEROS : PGFL_UNKNOWN;
    uvm_page_free_dequeue(pg, queue);
    uvmexp.free--;
    if (queue == PGFL_ZEROS) uvmexp.zeroed_free--;
    pg->flags = PG_CLEAN;
    pg->pqflags = 0;
    pg->uobject = nullptr;
    pg->uanon = nullptr;
    page_list(*rlist).insert_tail(pg);
}

// Works for powers of two only, and a value already aligned stays put: with align 4, 5 becomes 8
// and 8 remains 8.
inline paddr_t roundup_pow2(paddr_t v, paddr_t align) { return (v + align - 1) & ~(align - 1); }

// One segment, all or nothing; true with the run on rlist.
bool pglist_contig_seg(vm_physseg* ps, paddr_t low, paddr_t high, paddr_t num, paddr_t alignp,
                       paddr_t boundp, pglist* rlist) {
    // The search starts at the hint, just past the last run taken here, so that repeated calls
    // don't rescan pages already handed out.
    paddr_t limit = high < ps->avail_end ? high : ps->avail_end;
    paddr_t first = ps->avail_start + ps->search_hint;
    paddr_t tryf = roundup_pow2(low > first ? low : first, alignp);
    paddr_t skip = 0;
    bool second_pass = false;
    for (;;) {
        // The candidate runs past the limit. The first time, the search wraps to the start of the
        // segment and stops at the hint; a hint of zero means the first pass already began there,
        // so there is nothing to wrap to.
        if (tryf + num > limit) {
            if (ps->search_hint == 0 || second_pass) return false;
            second_pass = true;
            tryf = roundup_pow2(low > ps->avail_start ? low : ps->avail_start, alignp);
            const paddr_t hint_end = ps->avail_start + ps->search_hint;
            if (hint_end < limit) limit = hint_end;
            skip = 0;
            continue;
        }
        // The run crosses a boundary if its first and last frames differ above the boundary bits.
        // With boundp 16, frames 14 to 17 cross, and the next candidate is frame 16, rounded up to
        // the alignment.
        if (boundp != 0 && ((tryf ^ (tryf + num - 1)) & ~(boundp - 1)) != 0) {
            tryf = roundup_pow2((tryf + num - 1) & ~(boundp - 1), alignp);
            skip = 0;
            continue;
        }
        // Pages before try + skip are known free from the last candidate.
        paddr_t idx = tryf + num;
        bool all_free = true;
        // Scanning from the end finds the last busy page first, which allows the longest jump
        // forward.
        while (idx > tryf + skip) {
            idx--;
            if (!page_free_p(&ps->pages[idx - ps->start])) {
                all_free = false;
                break;
            }
        }
        if (all_free) break;
        // The next candidate starts past the busy page. With num 8 and alignp 4, a busy page at
        // offset 2 gives cnt 4 and skip 4, since old offsets 4 to 7 were just seen free; one at
        // offset 5 gives cnt 8 and skip 0.
        const paddr_t cnt = roundup_pow2(idx + 1 - tryf, alignp);
        skip = num > cnt ? num - cnt : 0;
        tryf += cnt;
    }
    // No page is taken before the whole run is known free, so a failed search has nothing to undo.
    for (paddr_t f = tryf; f < tryf + num; f++) uvm_pglist_add(&ps->pages[f - ps->start], rlist);
    ps->search_hint = static_cast<unsigned>(tryf + num - ps->avail_start);
    return true;
}

// One segment, page by page; returns the pages taken.
paddr_t pglist_simple_seg(vm_physseg* ps, paddr_t low, paddr_t high, paddr_t num, pglist* rlist) {
    // Unlike the contiguous search, a partial result counts: the pages found go onto rlist and the
    // caller asks another segment for the rest.
    paddr_t taken = 0;
    paddr_t limit = high < ps->avail_end ? high : ps->avail_end;
    paddr_t first = ps->avail_start + ps->search_hint;
    paddr_t f = low > first ? low : first;
    paddr_t last = f;
    bool examined = false;
    for (; f < limit && taken < num; f++) {
        examined = true;
        last = f;
        vm_page* pg = &ps->pages[f - ps->start];
        if (page_free_p(pg)) {
            uvm_pglist_add(pg, rlist);
            taken++;
        }
    }
    // Still short, so wrap round to the pages below the hint, which the first loop passed over.
    if (taken < num && ps->search_hint != 0) {
        const paddr_t hint_end = ps->avail_start + ps->search_hint;
        if (hint_end < limit) limit = hint_end;
        for (f = low > ps->avail_start ? low : ps->avail_start; f < limit && taken < num; f++) {
            examined = true;
            last = f;
            vm_page* pg = &ps->pages[f - ps->start];
            if (page_free_p(pg)) {
                uvm_pglist_add(pg, rlist);
                taken++;
            }
        }
    }
    // Without a page examined, last means nothing and the old hint stays.
    if (examined) ps->search_hint = static_cast<unsigned>(last + 1 - ps->avail_start);
    return taken;
}

inline bool seg_meets(const vm_physseg* ps, paddr_t low, paddr_t high) {
    // Both ranges are half-open, so a segment ending exactly at low does not meet the request.
    return ps->avail_start < high && low < ps->avail_end;
}

inline bool reserve_refuses() { return uvmexp.free <= uvmexp.reserve_daemon + uvmexp.reserve_kernel; }

}  // namespace

extern "C" {

int uvm_pglistalloc(psize_t size, paddr_t low, paddr_t high, paddr_t alignment, paddr_t boundary,
                    struct pglist* rlist, int nsegs, int waitok) {
    // A run longer than the boundary would cross it wherever it were placed.
    if (boundary != 0 && boundary < size) return EINVAL;
    if (alignment < PAGE_SIZE) alignment = PAGE_SIZE;
    // A partly used last page counts whole: one byte more than a page gives two frames.
    const paddr_t num = atop(size + PAGE_MASK);
    low = roundup_pow2(low, alignment);
    page_list(*rlist).init();
    // Frames from here on.
    const paddr_t flow = atop(low), fhigh = atop(high), alignp = atop(alignment),
                  boundp = atop(boundary);

    // The page-by-page path may return as many pieces as there are pages, so it serves only
    // callers that accept that many. Three pages with nsegs 2 take the contiguous path, as does
    // any alignment above a page or any boundary.
    if (static_cast<psize_t>(nsegs) < size / PAGE_SIZE || alignment != PAGE_SIZE || boundary != 0) {
        mutex_spin_enter(&uvm_fpageqlock);
        bool found = false;
        if (!reserve_refuses()) {
            for (int fl = 0; fl < VM_NFREELIST && !found; fl++)
                for (int i = 0; i < vm_nphysseg && !found; i++) {
                    vm_physseg* ps = &vm_physmem[i];
                    if (ps->free_list != fl || !seg_meets(ps, flow, fhigh)) continue;
                    found = pglist_contig_seg(ps, flow, fhigh, num, alignp, boundp, rlist);
                }
        }
        uvm_kick_pdaemon();
        mutex_spin_exit(&uvm_fpageqlock);
        return found ? 0 : ENOMEM;
    }

    paddr_t taken = 0;
    // Pages taken in one round stay on rlist while the caller waits, and the next round asks for
    // num - taken only.
    for (;;) {
        mutex_spin_enter(&uvm_fpageqlock);
        if (!reserve_refuses()) {
            for (int fl = 0; fl < VM_NFREELIST && taken < num; fl++)
                for (int i = 0; i < vm_nphysseg && taken < num; i++) {
                    vm_physseg* ps = &vm_physmem[i];
                    if (ps->free_list != fl || !seg_meets(ps, flow, fhigh)) continue;
                    taken += pglist_simple_seg(ps, flow, fhigh, num - taken, rlist);
                }
        }
        uvm_kick_pdaemon();
        mutex_spin_exit(&uvm_fpageqlock);
        if (taken == num) return 0;
        if (!waitok) {
            // A caller that won't wait gets the whole request or nothing, so a partial list goes
            // back. The lock is already released here, as uvm_pglistfree takes it itself.
            uvm_pglistfree(rlist);
            return ENOMEM;
        }
        uvm_wait("pglalloc");
    }
}

void uvm_pglistfree(struct pglist* list) {
    mutex_spin_enter(&uvm_fpageqlock);
    uvm_cpu_state* ucpu = static_cast<uvm_cpu_state*>(curcpu()->ci_data.cpu_uvm);
    vm_page* pg;
    while ((pg = page_list(*list).remove_head()) != nullptr) {
        // The page returns to the queue its PG_ZERO flag names, and the counters follow, mirroring
        // uvm_pglist_add.
        const int queue = (pg->flags & PG_ZERO) ? PGFL_ZEROS : PGFL_UNKNOWN;
        uvm_page_free_enqueue(pg, ucpu, uvm_page_lookup_freelist(pg), queue);
        uvmexp.free++;
        if (queue == PGFL_ZEROS) uvmexp.zeroed_free++;
    }
    // With fewer zeroed than unzeroed pages on this CPU's count, idle-time zeroing is switched
    // back on, if it is enabled at all.
    if (ucpu->pages[PGFL_ZEROS] < ucpu->pages[PGFL_UNKNOWN]) ucpu->page_idle_zero = vm_page_zero_enable;
    mutex_spin_exit(&uvm_fpageqlock);
}

}  // extern "C"
