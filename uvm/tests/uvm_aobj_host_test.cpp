// Anonymous objects on the host, over stand-in physical memory and the
// recording swap double: the slot store (array and cluster hash), get and
// put, dropping swap, detach, swap-off, and object-wide wiring.

#include <gtest/gtest.h>
#include <stdarg.h>
#include <string.h>

#include <string>
#include <vector>

#include <machine/cpu.h>

#include "sys/lwp.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_swap.h"
#include "uvm/tests/uvm_page_fixture.h"

namespace {

// Anonymous objects over fresh pages. The helpers take and drop the object's lock themselves, so a
// test must not hold it when it calls them.
struct aobj_fixture : uvm_page_fixture {
    int free_at_start = 0;

    void SetUp() override {
        uvm_page_fixture::SetUp();
        // 0x200 - 0x100 = 256 frames, enough for the largest resident set here, 64 pages. Objects
        // may be far larger, since a page costs nothing until it is asked for.
        uvm_page_physload(0x100, 0x200, 0x100, 0x200, 0);
        uvm_page_init(&kvm_start, &kvm_end);
        uao_init();
        // The baseline for leak checks: after the last detach of an object the free count must be
        // back at this value.
        free_at_start = uvmexp.free;
        (void)host::console_take();
    }

    // The cast holds as long as ao_obj is the first member of uvm_aobj.
    static uvm_aobj* aobj(uvm_object* o) { return reinterpret_cast<uvm_aobj*>(o); }
    static bool listed(uvm_object* o) {
        for (uvm_aobj* a = uao_list.lh_first; a != nullptr; a = a->ao_link.le_next)
            if (&a->ao_obj == o) return true;
        return false;
    }
    // Takes an object a panic left half-way off uao_list, for the tests
    // that may follow in this process; it is never touched again.
    static void forget(uvm_object* o) {
        // le_prev is the address of the pointer that leads here, either the list head or the
        // previous element's le_next, so the first element needs no special case.
        uvm_aobj* a = aobj(o);
        *a->ao_link.le_prev = a->ao_link.le_next;
        if (a->ao_link.le_next != nullptr) a->ao_link.le_next->ao_link.le_prev = a->ao_link.le_prev;
    }

    // Resident, unbusied pages at the given indices (locked get).
    std::vector<vm_page*> make_resident(uvm_object* o, std::initializer_list<int> idx) {
        std::vector<vm_page*> v;
        mutex_enter(o->vmobjlock);
        for (int i : idx) {
            vm_page* pg = nullptr;
            int n = 1;
            // With PGO_LOCKED the call does no I/O and keeps the lock. It therefore works for
            // pages that are resident or were never used, but not for an index whose page is out
            // in swap.
            EXPECT_EQ(uao_get(o, static_cast<voff_t>(i) * PAGE_SIZE, &pg, &n, 0, VM_PROT_READ | VM_PROT_WRITE, 0,
                              PGO_LOCKED),
                      0);
            EXPECT_NE(pg, nullptr);
            // The page comes back busy for the caller. It must be released before other calls can
            // take, free or wire it.
            uvm_page_unbusy(&pg, 1);
            v.push_back(pg);
        }
        mutex_exit(o->vmobjlock);
        return v;
    }
    // Stores a slot as the page daemon and swap-off would: a page that is
    // not resident has its only copy in swap (swpgonly).
    int set_slot(uvm_object* o, int idx, int slot) {
        mutex_enter(o->vmobjlock);
        const int old = uao_set_swslot(o, idx, slot);
        // swpgonly counts pages whose sole copy is in swap. Storing 5 over 0 adds one, 7 over 6
        // changes nothing, and 0 over 7 takes one away. SWSLOT_BAD is negative, so it does not
        // count as a copy.
        if (uvm_pagelookup(o, static_cast<voff_t>(idx) * PAGE_SIZE) == nullptr)
            uvmexp.swpgonly += (slot > 0) - (old > 0);
        mutex_exit(o->vmobjlock);
        return old;
    }
    int find_slot(uvm_object* o, int idx) {
        mutex_enter(o->vmobjlock);
        const int s = uao_find_swslot(o, idx);
        mutex_exit(o->vmobjlock);
        return s;
    }
    // Elements in every bucket of a hash object.
    static int elements(uvm_aobj* a) {
        int n = 0;
        // The mask is the number of buckets less one, so the loop includes it: a mask of 3 means
        // buckets 0 to 3.
        for (unsigned long b = 0; b <= a->ao_slothashmask; b++)
            for (uao_swhash_elt* e = a->ao_slothash[b].lh_first; e != nullptr; e = e->list.le_next) n++;
        return n;
    }
};

// A global, because the print callback has no argument through which a buffer could be passed.
std::string print_out;
void print_to_string(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    // A single call yields at most 255 characters, and longer output is cut. The printer is
    // expected to write its text in several short calls.
    kern::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    print_out += buf;
}

}  // namespace

TEST_F(aobj_fixture, slots_in_an_array_up_to_64_pages_then_a_hash_of_clusters) {
    // size is in bytes and rounds up to whole pages, so one byte more than 64 pages gives 65 and
    // the hash. mask is the number of buckets less one, and is not checked for the array form.
    const struct {
        vsize_t size;
        int64_t pages;
        bool hash;
        unsigned long mask;
    } cases[] = {
        {64 * PAGE_SIZE, 64, false, 0},
        {64 * PAGE_SIZE + 1, 65, true, 3},      // 65 / 16 = 4 buckets
        {100 * PAGE_SIZE, 100, true, 7},        // 6, rounded up
        {8192 * PAGE_SIZE, 8192, true, 255},    // at most 256
        {1, 1, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pages);
        uvm_object* o = uao_create(c.size, 0);
        uvm_aobj* a = aobj(o);
        EXPECT_EQ(a->ao_pages, c.pages);
        EXPECT_EQ(o->uo_refs, 1u);
        EXPECT_EQ(o->pgops, &aobj_pager);
        // One past the last free list stands for no preference.
        EXPECT_EQ(a->ao_freelist, VM_NFREELIST);
        EXPECT_EQ(uao_list.lh_first, a);  // newest first
        if (c.hash) {
            EXPECT_EQ(a->ao_slots, nullptr);
            ASSERT_NE(a->ao_slothash, nullptr);
            EXPECT_EQ(a->ao_slothashmask, c.mask);
        } else {
            EXPECT_EQ(a->ao_slothash, nullptr);
            ASSERT_NE(a->ao_slots, nullptr);
        }
        // The last page and the first store and give back their slots.
        EXPECT_EQ(set_slot(o, static_cast<int>(c.pages - 1), 40), 0);
        // In an object of one page the first and the last page are the same, so this store finds
        // 40 there and replaces it with 41.
        EXPECT_EQ(set_slot(o, 0, 41), c.pages == 1 ? 40 : 0);
        EXPECT_EQ(find_slot(o, static_cast<int>(c.pages - 1)), c.pages == 1 ? 41 : 40);
        // Clearing returns the old slot as well. In the larger objects slot 40 is still stored at
        // the last page, and the detach has to give it back.
        EXPECT_EQ(set_slot(o, 0, 0), 41);
        uao_detach(o);
        EXPECT_FALSE(listed(o));
    }
}

TEST_F(aobj_fixture, a_cluster_is_made_for_a_nonzero_slot_and_freed_with_its_last) {
    // 65 pages is the smallest object that uses the hash.
    uvm_object* o = uao_create(65 * PAGE_SIZE, 0);
    uvm_aobj* a = aobj(o);
    // Clearing where nothing is stored makes nothing.
    EXPECT_EQ(set_slot(o, 17, 0), 0);
    EXPECT_EQ(elements(a), 0);
    EXPECT_EQ(set_slot(o, 17, 5), 0);
    ASSERT_EQ(elements(a), 1);
    uao_swhash_elt* e = a->ao_slothash[1].lh_first;  // tag 1, bucket 1 & 3
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->tag, 1);
    EXPECT_EQ(e->count, 1);
    // A cluster covers 16 pages: page 17 has tag 17 / 16 = 1 and index 17 % 16 = 1 within it.
    EXPECT_EQ(e->slots[1], 5);
    // A second page of the cluster shares it; rewriting a slot does not count twice.
    EXPECT_EQ(set_slot(o, 30, 6), 0);
    // Page 30 is in the same cluster, at index 14. The count is the number of nonzero slots and
    // not of stores, so changing 6 to 7 must leave it at two.
    EXPECT_EQ(set_slot(o, 30, 7), 6);
    EXPECT_EQ(e->count, 2);
    // Page 64 is tag 4: bucket 0.
    EXPECT_EQ(set_slot(o, 64, 8), 0);
    EXPECT_EQ(a->ao_slothash[0].lh_first->tag, 4);
    EXPECT_EQ(find_slot(o, 17), 5);
    // Page 16 shares the cluster with pages 17 and 30 but has no slot of its own, which reads as
    // 0.
    EXPECT_EQ(find_slot(o, 16), 0);
    EXPECT_EQ(find_slot(o, 64), 8);
    EXPECT_EQ(set_slot(o, 17, 0), 5);
    EXPECT_EQ(e->count, 1);
    // This clears the last slot of the cluster and frees it, so e must not be used below this
    // line.
    EXPECT_EQ(set_slot(o, 30, 0), 7);
    EXPECT_EQ(a->ao_slothash[1].lh_first, nullptr);
    EXPECT_EQ(elements(a), 1);
    EXPECT_EQ(set_slot(o, 64, 0), 8);
    EXPECT_EQ(elements(a), 0);
    uao_detach(o);
}

TEST_F(aobj_fixture, the_kernel_object_is_made_in_two_steps_and_never_counted) {
    // This size is not a multiple of the page size: 0x0fffefff rounds up to 0x0ffff000, which is
    // 0xffff pages.
    uvm_object* k = uao_create(0x0fffefff, UAO_FLAG_KERNOBJ);
    uvm_aobj* a = aobj(k);
    EXPECT_EQ(a->ao_pages, 0x10000 - 1);
    // A special value in place of a count. Taking and dropping references leaves it alone, so the
    // kernel object cannot reach zero and be freed.
    EXPECT_EQ(k->uo_refs, UVM_OBJ_KERN);
    // The object is needed before swap is, so it starts without a slot store and refuses slots
    // until the second step.
    EXPECT_EQ(a->ao_flags, UAO_FLAG_NOSWAP);
    ASSERT_NE(k->vmobjlock, nullptr);
    // No swap yet: nothing is stored.
    EXPECT_EQ(set_slot(k, 3, 9), 0);
    EXPECT_EQ(find_slot(k, 3), 0);
    uao_reference(k);
    EXPECT_EQ(k->uo_refs, UVM_OBJ_KERN);
    uao_detach(k);
    EXPECT_EQ(k->uo_refs, UVM_OBJ_KERN);
    EXPECT_EQ(uao_list.lh_first, a);
    // Second step: the same object gains its slot store.
    EXPECT_EQ(uao_create(0x0fffefff, UAO_FLAG_KERNSWAP), k);
    EXPECT_EQ(a->ao_flags, 0);
    // 65535 / 16 would ask for 4095 buckets, so the limit of 256 applies.
    EXPECT_EQ(a->ao_slothashmask, 255ul);
    EXPECT_EQ(set_slot(k, 3, 9), 0);
    EXPECT_EQ(find_slot(k, 3), 9);
    EXPECT_EQ(set_slot(k, 3, 0), 9);
    // A free with the kernel's reference count never frees.
    std::vector<vm_page*> pgs = make_resident(k, {0});
    mutex_enter(k->vmobjlock);
    // UVM_OBJ_KERN is not a count of one, so the request to free is treated as for an object with
    // other holders, and the page stays.
    EXPECT_EQ(uao_put(k, 0, PAGE_SIZE, PGO_FREE), 0);
    EXPECT_EQ(k->uo_npages, 1);
    HOST_EXPECT_PANIC(uao_create(PAGE_SIZE, UAO_FLAG_KERNOBJ), "created twice");
    forget(k);  // it outlives this test's pages
}

TEST_F(aobj_fixture, put_frees_only_for_the_last_reference_and_deactivates_otherwise) {
    // Each row gives the request, the number of references, and what must happen to pages 0 and 1,
    // which lie inside the range.
    const struct {
        int flags;
        unsigned refs;
        bool freed, deactivated;
    } cases[] = {
        {PGO_FREE, 2, false, true},  // another holder may still map the pages
        {PGO_FREE, 1, true, false},
        {PGO_DEACTIVATE, 1, false, true},
        {PGO_CLEANIT | PGO_DEACTIVATE, 1, false, true},
        {PGO_CLEANIT | PGO_FREE, 1, false, true},
        {PGO_CLEANIT, 1, false, false},  // anonymous pages are never written here
        {0, 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        uvm_object* o = uao_create(8 * PAGE_SIZE, 0);
        std::vector<vm_page*> pgs = make_resident(o, {0, 1, 5});
        // Page 1 is resident and has a swap slot too, so freeing it must also give back the slot.
        EXPECT_EQ(set_slot(o, 1, 3), 0);
        // Starts at one because creation already gave the object its first reference.
        for (unsigned r = 1; r < c.refs; r++) uao_reference(o);
        mutex_enter(&uvm_pageqlock);
        // Activated first, so that a deactivation shows as a change from PQ_PRIVATE2 to
        // PQ_PRIVATE1.
        for (vm_page* pg : pgs) uvm_pageactivate(pg);
        uvm_pagewire(pgs[2]);  // wired pages stay active
        mutex_exit(&uvm_pageqlock);
        host::uvm_swap_calls.clear();
        mutex_enter(o->vmobjlock);
        // [0, 2 pages): page 5 is outside.
        EXPECT_EQ(uao_put(o, 0, 2 * PAGE_SIZE, c.flags), 0);
        // uao_put is entered with the object locked and returns with it unlocked. That is why the
        // lock is taken again before every call.
        EXPECT_FALSE(mutex_owned(o->vmobjlock));
        EXPECT_EQ(o->uo_npages, c.freed ? 1 : 3);
        if (c.freed) {
            EXPECT_EQ(uvmexp.free, free_at_start - 1);
            // Slot 3 of page 1 is given back, one slot long; page 0 had none.
            EXPECT_EQ(host::uvm_swap_calls, (std::vector<host::swap_call>{{'f', 3, 1}}));
            EXPECT_EQ(find_slot(o, 1), 0);
        } else {
            EXPECT_TRUE(host::uvm_swap_calls.empty());
            for (int i = 0; i < 2; i++)
                EXPECT_EQ(pgs[i]->pqflags & (PQ_PRIVATE1 | PQ_PRIVATE2), c.deactivated ? PQ_PRIVATE1 : PQ_PRIVATE2);
        }
        EXPECT_EQ(pgs[2]->pqflags & (PQ_PRIVATE1 | PQ_PRIVATE2), 0);  // wired: off the queues
        mutex_enter(&uvm_pageqlock);
        // The wiring made above must be undone before the last detach frees the page.
        uvm_pageunwire(pgs[2]);
        mutex_exit(&uvm_pageqlock);
        for (unsigned r = 1; r < c.refs; r++) uao_detach(o);
        uao_detach(o);
        EXPECT_EQ(uvmexp.free, free_at_start);
    }
}

TEST_F(aobj_fixture, put_walks_the_list_or_looks_up_and_clamps_an_overlong_range) {
    // 64 pages resident of 64: a one-page range looks pages up; the whole
    // range walks the list (with its end marker).
    uvm_object* o = uao_create(64 * PAGE_SIZE, 0);
    std::vector<vm_page*> pgs;
    // One page per call, so the vector index equals the page index.
    for (int i = 0; i < 64; i++) pgs.push_back(make_resident(o, {i})[0]);
    mutex_enter(o->vmobjlock);
    // The range lies inside page 3 and is widened to page boundaries, so the whole page goes and
    // no other.
    EXPECT_EQ(uao_put(o, 3 * PAGE_SIZE + 100, 3 * PAGE_SIZE + 200, PGO_FREE), 0);
    EXPECT_EQ(o->uo_npages, 63);
    EXPECT_EQ(uvm_pagelookup(o, 3 * PAGE_SIZE), nullptr);
    EXPECT_EQ(host::console_take(), "");
    mutex_enter(o->vmobjlock);
    // The object ends at page 64, so the range is cut to pages 60 to 63: 63 - 4 = 59 pages remain.
    EXPECT_EQ(uao_put(o, 60 * PAGE_SIZE, 80 * PAGE_SIZE, PGO_FREE), 0);
    EXPECT_EQ(host::console_take(), "uao_flush: strange, got an out of range flush (fixed)\n");
    EXPECT_EQ(o->uo_npages, 59);
    mutex_enter(o->vmobjlock);
    // PGO_ALLPAGES makes the two offsets meaningless; without it, 0 to 0 would not cover the
    // object.
    EXPECT_EQ(uao_put(o, 0, 0, PGO_ALLPAGES | PGO_FREE), 0);
    EXPECT_EQ(o->uo_npages, 0);
    // The list must be truly empty, with no marker of the walk left in it.
    EXPECT_EQ(o->memq.tqh_first, nullptr);
    EXPECT_EQ(uvmexp.free, free_at_start);
    // Deactivate and free at once is no request of any caller.
    (void)make_resident(o, {9});
    mutex_enter(o->vmobjlock);
    HOST_EXPECT_PANIC(uao_put(o, 9 * PAGE_SIZE, 10 * PAGE_SIZE, PGO_DEACTIVATE | PGO_FREE), "uao_put: impossible");
    forget(o);
}

TEST_F(aobj_fixture, locked_get_takes_resident_or_new_zero_pages_and_reports_the_centre) {
    uvm_object* o = uao_create(8 * PAGE_SIZE, 0);
    EXPECT_EQ(set_slot(o, 1, 12), 0);  // swapped out: not available without I/O
    std::vector<vm_page*> resident = make_resident(o, {2});
    // centre is the index of the page the caller really needs, and the others are extras. Page 1
    // is in swap, so needing it gives EBUSY, and so does PGO_ALLPAGES, which needs them all. Pages
    // 0, 2 and 3 are handed over in every row.
    const struct {
        int centre, flags, err, got;
    } cases[] = {
        {1, PGO_LOCKED, EBUSY, 3},
        {0, PGO_LOCKED, 0, 3},
        {0, PGO_LOCKED | PGO_ALLPAGES, EBUSY, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.centre * 100 + c.flags);
        // PGO_DONTCARE tells uao_get to skip that position, so page 4 is not made and does not
        // count.
        vm_page* pps[5] = {nullptr, nullptr, nullptr, nullptr, PGO_DONTCARE};
        int n = 5;
        mutex_enter(o->vmobjlock);
        EXPECT_EQ(uao_get(o, 0, pps, &n, c.centre, VM_PROT_READ, 0, c.flags), c.err);
        EXPECT_TRUE(mutex_owned(o->vmobjlock));
        EXPECT_EQ(n, c.got);
        EXPECT_EQ(pps[1], nullptr);
        EXPECT_EQ(pps[2], resident[0]);
        EXPECT_EQ(pps[4], PGO_DONTCARE);
        for (int i : {0, 2, 3}) {
            ASSERT_NE(pps[i], nullptr);
            // Busy, because the caller now owns the page, but no longer fake, because its contents
            // are valid.
            EXPECT_EQ(pps[i]->flags & (PG_BUSY | PG_FAKE), PG_BUSY);
            EXPECT_NE(pps[i]->pqflags & PQ_AOBJ, 0);
            EXPECT_EQ(pps[i]->offset, static_cast<voff_t>(i) * PAGE_SIZE);
        }
        EXPECT_EQ(host::uvm_phys(pps[3]->pa)[100], 0);  // zero-filled
        // A busy page is not taken again.
        vm_page* again = nullptr;
        int one = 1;
        // Page 2 is still busy from the call above. A locked get may not sleep, so it reports
        // EBUSY and zero pages.
        EXPECT_EQ(uao_get(o, 2 * PAGE_SIZE, &again, &one, 0, VM_PROT_READ, 0, PGO_LOCKED), EBUSY);
        EXPECT_EQ(one, 0);
        // Covers pps[1] too, which is null, and stops before the PGO_DONTCARE entry.
        uvm_page_unbusy(pps, 4);
        mutex_exit(o->vmobjlock);
    }
    // A locked get must not start I/O, not even for the page that was in swap.
    EXPECT_TRUE(host::uvm_swap_calls.empty());
    uao_detach(o);
}

TEST_F(aobj_fixture, synchronous_get_reads_swap_and_a_failed_read_loses_the_slot) {
    uvm_object* o = uao_create(8 * PAGE_SIZE, 0);
    EXPECT_EQ(set_slot(o, 2, 7), 0);
    EXPECT_EQ(set_slot(o, 3, 9), 0);
    vm_page* pps[2] = {};
    int n = 2;
    mutex_enter(o->vmobjlock);
    // Unlike the locked get, this one may sleep for the swap read, so it returns with the object
    // unlocked.
    EXPECT_EQ(uao_get(o, 2 * PAGE_SIZE, pps, &n, 0, VM_PROT_READ, 0, PGO_SYNCIO | PGO_ALLPAGES), 0);
    EXPECT_FALSE(mutex_owned(o->vmobjlock));
    ASSERT_NE(pps[0], nullptr);
    // The swap double puts the slot number into the page, which shows that each page was read from
    // its own slot.
    EXPECT_EQ(host::uvm_phys(pps[0]->pa)[0], 7);  // the slot's contents
    EXPECT_EQ(host::uvm_phys(pps[1]->pa)[0], 9);
    // The swap copy is still valid and the caller only reads, so the page can stay clean.
    EXPECT_EQ(pps[0]->flags & (PG_BUSY | PG_CLEAN | PG_FAKE), PG_BUSY | PG_CLEAN);  // read access: clean
    EXPECT_GE(host::uvm_count.clear_modify, 2);
    EXPECT_EQ(find_slot(o, 2), 7);  // the swap copy stays
    mutex_enter(o->vmobjlock);
    uvm_page_unbusy(pps, 2);
    // Releases the lock taken above, so set_slot can take it on the next line. That set_slot then
    // finds 0 where 9 was stored.
    uao_put(o, 0, 0, PGO_ALLPAGES | PGO_FREE);  // drops the slots too
    EXPECT_EQ(set_slot(o, 3, 9), 0);

    host::uvm_swap_calls.clear();
    // Makes every swap read fail from here on.
    host::uvm_swap_get_hook = [](vm_page*, int, int) { return EIO; };
    vm_page* pg = nullptr;
    n = 1;
    mutex_enter(o->vmobjlock);
    EXPECT_EQ(uao_get(o, 3 * PAGE_SIZE, &pg, &n, 0, VM_PROT_READ | VM_PROT_WRITE, 0, PGO_SYNCIO), EIO);
    EXPECT_FALSE(mutex_owned(o->vmobjlock));
    // One read of slot 9, then the slot is marked bad and not freed, so that swap will not hand it
    // out again.
    EXPECT_EQ(host::uvm_swap_calls, (std::vector<host::swap_call>{{'g', 9, 1}, {'b', 9, 1}}));
    // The object remembers that the data is lost. With 0 here, a later get would take the page for
    // one never used and return zeros as if nothing had happened.
    EXPECT_EQ(find_slot(o, 3), SWSLOT_BAD);
    // The page allocated for the read is freed as well, because it holds nothing valid.
    EXPECT_EQ(o->uo_npages, 0);
    EXPECT_EQ(uvmexp.free, free_at_start);
    uao_detach(o);
}

// A lost slot (-1) in a dropped range must not survive it: a file cut
// short and grown again reads zeros where the lost page was.
TEST_F(aobj_fixture, a_dropped_range_reads_zeros_after_growing_again) {
    // 16 pages keep their slots in the array and 80 in the hash, so both ways of dropping a range
    // are run.
    for (int pages : {16, 80}) {
        SCOPED_TRACE(pages);
        uvm_object* o = uao_create(static_cast<vsize_t>(pages) * PAGE_SIZE, 0);
        EXPECT_EQ(set_slot(o, 4, 11), 0);
        EXPECT_EQ(set_slot(o, 5, SWSLOT_BAD), 0);
        EXPECT_EQ(set_slot(o, 3, 13), 0);  // before the range: kept
        // A known starting value. Of the two slots dropped below, only slot 11 is a real copy, so
        // the count falls by one, to 9.
        uvmexp.swpgonly = 10;
        host::uvm_swap_calls.clear();
        mutex_enter(o->vmobjlock);
        // An end of 0 means up to the end of the object.
        uao_dropswap_range(o, 4, 0);
        mutex_exit(o->vmobjlock);
        // The bad slot is forgotten by the object but not given back to swap.
        EXPECT_EQ(host::uvm_swap_calls, (std::vector<host::swap_call>{{'f', 11, 1}}));
        EXPECT_EQ(uvmexp.swpgonly, 9);
        EXPECT_EQ(find_slot(o, 4), 0);
        EXPECT_EQ(find_slot(o, 5), 0);
        EXPECT_EQ(find_slot(o, 3), 13);
        host::uvm_swap_calls.clear();
        for (int idx : {4, 5}) {
            vm_page* pg = nullptr;
            int n = 1;
            mutex_enter(o->vmobjlock);
            ASSERT_EQ(uao_get(o, static_cast<voff_t>(idx) * PAGE_SIZE, &pg, &n, 0, VM_PROT_READ, 0, PGO_SYNCIO), 0);
            ASSERT_NE(pg, nullptr);
            EXPECT_EQ(host::uvm_phys(pg->pa)[0], 0);
            EXPECT_EQ(host::uvm_phys(pg->pa)[PAGE_SIZE - 1], 0);
            // The synchronous get dropped the lock, and releasing the page needs it again.
            mutex_enter(o->vmobjlock);
            uvm_page_unbusy(&pg, 1);
            mutex_exit(o->vmobjlock);
        }
        // Zeros came from new pages and not from a read, so no trace of the old slots was left.
        EXPECT_TRUE(host::uvm_swap_calls.empty());
        EXPECT_EQ(set_slot(o, 3, 0), 13);
        uao_detach(o);
    }
}

TEST_F(aobj_fixture, the_last_detach_frees_pages_and_slots) {
    uvm_object* o = uao_create(80 * PAGE_SIZE, 0);
    std::vector<vm_page*> pgs = make_resident(o, {0, 70});
    // Page 70 is resident, so this slot is a second copy and is not counted in swpgonly.
    EXPECT_EQ(set_slot(o, 70, 5), 0);
    EXPECT_EQ(set_slot(o, 33, 8), 0);  // swapped out only
    EXPECT_EQ(uvmexp.swpgonly, 1);
    uao_reference(o);
    // This drops one of two references, and nothing may be freed yet.
    uao_detach(o);
    EXPECT_EQ(o->uo_npages, 2);
    EXPECT_EQ(host::uvm_count.ubc_purge, 0);
    uao_detach(o);
    EXPECT_EQ(uvmexp.free, free_at_start);
    // One for each resident page: mappings are removed before a page is freed, so no one can still
    // reach it.
    EXPECT_EQ(host::uvm_count.page_protect_none, 2);
    EXPECT_EQ(host::uvm_count.ubc_purge, 1);
    // Slot 5 goes together with its resident page, and slot 8, which had no page in memory, is
    // found afterwards in the slot store.
    EXPECT_EQ(host::uvm_swap_calls, (std::vector<host::swap_call>{{'f', 5, 1}, {'f', 8, 1}}));
    EXPECT_EQ(uvmexp.swpgonly, 0);
    EXPECT_FALSE(listed(o));
}

TEST_F(aobj_fixture, swap_off_brings_in_the_pages_of_the_range_as_dirty_pages) {
    uvm_object* a = uao_create(8 * PAGE_SIZE, 0);
    uvm_object* b = uao_create(70 * PAGE_SIZE, 0);
    EXPECT_EQ(set_slot(a, 1, 10), 0);
    EXPECT_EQ(set_slot(a, 2, 25), 0);  // outside [10, 20)
    EXPECT_EQ(set_slot(b, 66, 19), 0);
    EXPECT_EQ(set_slot(b, 3, 12), 0);
    // False means that the whole range was emptied. The end is exclusive: slots 10, 12 and 19 are
    // in it and slot 25 is not.
    EXPECT_FALSE(uao_swap_off(10, 20));
    // The slot each page must have afterwards. 0 means it was brought into memory; page 2 of the
    // first object keeps slot 25.
    const struct {
        uvm_object* o;
        int idx, slot;
    } after[] = {{a, 1, 0}, {a, 2, 25}, {b, 66, 0}, {b, 3, 0}};
    for (auto [o, idx, slot] : after) {
        SCOPED_TRACE(idx);
        EXPECT_EQ(find_slot(o, idx), slot);
        vm_page* pg = uvm_pagelookup(o, static_cast<voff_t>(idx) * PAGE_SIZE);
        if (slot != 0) {
            EXPECT_EQ(pg, nullptr);
            continue;
        }
        ASSERT_NE(pg, nullptr);
        // The slot is gone, so memory has the sole copy. If the page were marked clean, it could
        // be dropped and its data lost.
        EXPECT_EQ(pg->flags & (PG_BUSY | PG_CLEAN | PG_FAKE | PG_WANTED), 0);
        // The page must be on one of the paging queues, or the page daemon would not find it
        // again.
        EXPECT_NE(pg->pqflags & (PQ_PRIVATE1 | PQ_PRIVATE2), 0);
    }
    // Any reference that swap-off takes while it works on an object must be given back, also when
    // it stops early, as checked below.
    EXPECT_EQ(a->uo_refs, 1u);
    EXPECT_EQ(b->uo_refs, 1u);
    // A page-in error other than EIO stops swap-off.
    EXPECT_EQ(set_slot(a, 4, 15), 0);
    host::uvm_swap_get_hook = [](vm_page*, int, int) { return ENOMEM; };
    EXPECT_TRUE(uao_swap_off(10, 20));
    EXPECT_EQ(a->uo_refs, 1u);
    EXPECT_EQ(b->uo_refs, 1u);
    uao_detach(a);
    uao_detach(b);
}

TEST_F(aobj_fixture, wiring_drops_the_slots_of_the_wired_pages_only) {
    uvm_object* o = uao_create(40 * PAGE_SIZE, 0);
    EXPECT_EQ(set_slot(o, 1, 21), 0);   // outside [16, 36): kept
    EXPECT_EQ(set_slot(o, 17, 22), 0);  // second page of the range
    EXPECT_EQ(set_slot(o, 33, 23), 0);  // second batch
    pglist l;
    // An empty tail queue points tqh_last at its own head. The first insertion writes through that
    // pointer, so it has to be set.
    l.tqh_first = nullptr;
    l.tqh_last = &l.tqh_first;
    // Pages 16 to 35 are taken 16 at a time, so page 33 falls in the second batch.
    ASSERT_EQ(uvm_obj_wirepages(o, 16 * PAGE_SIZE, 36 * PAGE_SIZE, &l), 0);
    EXPECT_EQ(find_slot(o, 1), 21);
    EXPECT_EQ(find_slot(o, 17), 0);
    EXPECT_EQ(find_slot(o, 33), 0);
    int i = 16;
    for (vm_page* pg = l.tqh_first; pg != nullptr; pg = pg->pageq.next, i++) {
        EXPECT_EQ(pg->offset, static_cast<voff_t>(i) * PAGE_SIZE);
        EXPECT_EQ(pg->wire_count, 1);
        // The pages are dirty because their slots were dropped; a wired page stays in memory and
        // needs no copy in swap.
        EXPECT_EQ(pg->flags & (PG_BUSY | PG_CLEAN), 0);
    }
    // Starting from 16, this shows that the list held exactly 20 pages, in the order of their
    // offsets.
    EXPECT_EQ(i, 36);
    // The caller's list is the caller's to empty.
    while (vm_page* pg = l.tqh_first) {
        // The links are cleared as well as the head, because the paging queues use the same pageq
        // field once the pages are unwired.
        l.tqh_first = pg->pageq.next;
        pg->pageq.next = nullptr;
        pg->pageq.prev = nullptr;
    }
    // Page 17 was read from slot 22 before that slot was dropped.
    EXPECT_EQ(host::uvm_phys(uvm_pagelookup(o, 17 * PAGE_SIZE)->pa)[0], 22);
    EXPECT_EQ(uvmexp.wired, 20);
    uvm_obj_unwirepages(o, 16 * PAGE_SIZE, 36 * PAGE_SIZE);
    EXPECT_EQ(uvmexp.wired, 0);
    EXPECT_EQ(uvm_pagelookup(o, 20 * PAGE_SIZE)->wire_count, 0);
    // A failing read unwires what the call wired before it.
    EXPECT_EQ(set_slot(o, 37, 24), 0);
    host::uvm_swap_get_hook = [](vm_page*, int, int) { return EIO; };
    // Pages 20 to 35 are wired as the first batch; page 37 then fails in the second, so the first
    // has to be undone. The list is optional, and null is passed here.
    EXPECT_EQ(uvm_obj_wirepages(o, 20 * PAGE_SIZE, 40 * PAGE_SIZE, nullptr), EIO);
    EXPECT_EQ(uvmexp.wired, 0);
    // The page the failed batch took before the bad one is not left busy.
    vm_page* taken = uvm_pagelookup(o, 36 * PAGE_SIZE);
    // Page 36 was never used, so the batch made it as a zero page. It may stay in the object, as
    // long as it is not wired or busy.
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->flags & PG_BUSY, 0);
    uao_detach(o);
}

TEST_F(aobj_fixture, the_printer_names_the_kernel_reference_and_lists_pages_by_three) {
    uvm_object* o = uao_create(8 * PAGE_SIZE, 0);
    // Four pages give one full row of three and a second row with a single page.
    std::vector<vm_page*> pgs = make_resident(o, {0, 1, 2, 3});
    // print_out is shared by the whole process, so earlier text has to go first.
    print_out.clear();
    uvm_object_printit(o, true, print_to_string);
    char want[512];
    // The expected text is built with the kernel's own formatter, so that pointers are written in
    // the same way on both sides.
    kern::snprintf(want, sizeof want,
                   "OBJECT %p: locked=0, pgops=%p, npages=4, refs=1\n  PAGES <pg,offset>:\n  "
                   "<%p,0x0> <%p,0x1000> <%p,0x2000> \n  <%p,0x3000> \n",
                   o, &aobj_pager, pgs[0], pgs[1], pgs[2], pgs[3]);
    EXPECT_EQ(print_out, want);
    uao_detach(o);
}
