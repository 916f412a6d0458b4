// Memory objects: set-up and tear-down, lock objects, object-wide wiring
// and the debugger printer.

#include "uvm/uvm_object.h"

#include "sys/ilist.h"
#include "sys/systm.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_bio.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pdpolicy.h"

namespace {

using memq_view = itailq<&vm_page::objlist>;
using page_list = itailq<&vm_page::pageq>;
using obj_windows = ilist<&ubc_map::um_objlink>;

// Pages fetched and wired per pager call.
constexpr int WIRE_BATCH = 16;

}  // namespace

extern "C" {

// Not analysed: a new object, which no other thread can see yet.
void uvm_obj_init(struct uvm_object* uobj, const struct uvm_pagerops* ops, bool alloclock, unsigned refs)
    NO_THREAD_SAFETY_ANALYSIS {
    // With alloclock false the pointer stays null until uvm_obj_setlock stores a shared lock;
    // before that uvm_obj_wirepages and uvm_obj_unwirepages must not be called, as they enter the
    // lock at once.
    uobj->vmobjlock = alloclock ? mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE) : nullptr;
    uobj->pgops = ops;
    // The list heads and the tree are started afresh, so an object that still has pages must not
    // pass here again: its pages would drop out of memq and the tree.
    memq_view(uobj->memq).init();
    obj_windows(uobj->uo_ubc).init();
    rb_tree_init(&uobj->rb_tree, &uvm_page_tree_ops);
    uobj->uo_npages = 0;
    uobj->uo_refs = refs;
}

// Not analysed: nobody else holds the object any more.
void uvm_obj_destroy(struct uvm_object* uobj, bool dlock) NO_THREAD_SAFETY_ANALYSIS {
    // The count and the list are both tested, so a page left on memq is caught even when uo_npages
    // has come down to zero.
    if (uobj->uo_npages != 0 || !memq_view(uobj->memq).empty())
        panic("uvm_obj_destroy: object %p still has %d pages", uobj, uobj->uo_npages);
    // The windows are purged while the object still has its lock, which is released only below.
    ubc_purge(uobj);
    if (dlock && uobj->vmobjlock != nullptr) {
        (void)mutex_obj_free(uobj->vmobjlock);
        // mutex_obj_free drops one reference, so a lock shared with another object lives on;
        // clearing the pointer ends this object's use of it.
        uobj->vmobjlock = nullptr;
    }
}

// The old lock goes before the new one is stored, so the caller must know that nobody holds or
// waits for it by way of this object.
void uvm_obj_setlock(struct uvm_object* uobj, kmutex_t* lock) {
    if (uobj->vmobjlock != nullptr) (void)mutex_obj_free(uobj->vmobjlock);
    uobj->vmobjlock = lock != nullptr ? lock : mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
}

// Not analysed: the pager's get, called through its operations table,
// releases the object's lock.
int uvm_obj_wirepages(struct uvm_object* uobj, int64_t start, int64_t end, struct pglist* list)
    NO_THREAD_SAFETY_ANALYSIS {
    // pgo_get is entered with the lock held. Without PGO_LOCKED it returns with the lock released,
    // so the loop takes it again after a successful call.
    mutex_enter(uobj->vmobjlock);
    int64_t left = (end - start) >> PAGE_SHIFT;
    int64_t offset = start;
    while (left > 0) {
        // A range of 40 pages goes to the pager as batches of 16, 16 and 8.
        const int npages = left < WIRE_BATCH ? static_cast<int>(left) : WIRE_BATCH;
        vm_page* pgs[WIRE_BATCH] = {};
        int got = npages;
        const int error = uobj->pgops->pgo_get(uobj, static_cast<voff_t>(offset), pgs, &got, 0,
                                               VM_PROT_READ | VM_PROT_WRITE, UVM_ADV_SEQUENTIAL,
                                               PGO_ALLPAGES | PGO_SYNCIO);
        if (error != 0) {
            // The failed batch wired nothing, so the range undone ends at offset: a failure in the
            // third batch of 40 pages unwires the first 32. The pager has released the lock, which
            // uvm_obj_unwirepages takes itself.
            uvm_obj_unwirepages(uobj, start, offset);
            return error;
        }
        mutex_enter(uobj->vmobjlock);
        for (int i = 0; i < npages; i++) {
            vm_page* pg = pgs[i];
            if (pg == nullptr || pg == PGO_DONTCARE)
                panic("uvm_obj_wirepages: pager left page %d of %p unfilled", i, uobj);
            // A loaned page is swapped for one of the object's own before wiring. When
            // uvm_loanbreak finds no memory, the lock is dropped for the wait and the same page is
            // tried again.
            while (pg->loan_count != 0) {
                vm_page* npg = uvm_loanbreak(pg);
                if (npg == nullptr) {
                    mutex_exit(uobj->vmobjlock);
                    uvm_wait("uobjwirepg");
                    mutex_enter(uobj->vmobjlock);
                    continue;
                }
                pg = npg;
                pgs[i] = pg;
            }
            if (pg->pqflags & PQ_AOBJ) {
                // The only copy is now this dirty page.
                pg->flags &= ~PG_CLEAN;
                // The slot is the page's index in the object: with 4096-byte pages, offset 0x10000
                // and i = 3 give 16 + 3 = 19.
                uao_dropswap(uobj, static_cast<int>(offset >> PAGE_SHIFT) + i);
            }
        }
        // The loan breaks, which may wait for memory, are finished by now, so the whole batch is
        // wired under one hold of this lock, taken inside the object's lock.
        mutex_enter(&uvm_pageqlock);
        for (int i = 0; i < npages; i++) {
            uvm_pagewire(pgs[i]);
            if (list != nullptr) page_list(*list).insert_tail(pgs[i]);
        }
        mutex_exit(&uvm_pageqlock);
        // The pages have been busy since the pager returned them and are let go once wired; pgs
        // holds the replacements of broken loans, so those are released too.
        uvm_page_unbusy(pgs, npages);
        left -= npages;
        offset += static_cast<int64_t>(npages) << PAGE_SHIFT;
    }
    mutex_exit(uobj->vmobjlock);
    return 0;
}

void uvm_obj_unwirepages(struct uvm_object* uobj, int64_t start, int64_t end) {
    mutex_enter(uobj->vmobjlock);
    mutex_enter(&uvm_pageqlock);
    // The lookup matches offsets exactly, so start must be page-aligned and each page in the range
    // must still be resident from its wiring.
    for (int64_t off = start; off < end; off += PAGE_SIZE) {
        vm_page* pg = uvm_pagelookup(uobj, static_cast<voff_t>(off));
        if (pg == nullptr) panic("uvm_obj_unwirepages: no page at 0x%llx of %p", (unsigned long long)off, uobj);
        uvm_pageunwire(pg);
    }
    mutex_exit(&uvm_pageqlock);
    mutex_exit(uobj->vmobjlock);
}

// Not analysed: the debugger prints without taking locks.
void uvm_object_printit(struct uvm_object* uobj, bool full, void (*pr)(const char*, ...)) NO_THREAD_SAFETY_ANALYSIS {
    (*pr)("OBJECT %p: locked=%d, pgops=%p, npages=%d, ", uobj,
          uobj->vmobjlock != nullptr && mutex_owned(uobj->vmobjlock), uobj->pgops, uobj->uo_npages);
    if (UVM_OBJ_IS_KERN_OBJECT(uobj))
        (*pr)("refs=<SYSTEM>\n");
    else
        (*pr)("refs=%d\n", uobj->uo_refs);
    if (!full) return;
    (*pr)("  PAGES <pg,offset>:\n  ");
    int cnt = 0;
    for (vm_page* pg : memq_view(uobj->memq)) {
        (*pr)("<%p,0x%llx> ", pg, (unsigned long long)pg->offset);
        if ((++cnt % 3) == 0) (*pr)("\n  ");
    }
    // A row holds three pages, so the last line is closed here only when it is partly filled: 7
    // pages need it, 6 do not.
    if ((cnt % 3) != 0) (*pr)("\n");
}

}  // extern "C"
