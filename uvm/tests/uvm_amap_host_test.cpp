// Amaps, anons and page loans over the host page layer, with maps whose
// pmap is an idle placeholder (no mapping is ever entered: the layers
// below the fault handler are what is tested here).

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "sys/errno.h"
#include "sys/kmem.h"
#include "tests/host/host_uvm.h"
#include "uvm/tests/uvm_page_fixture.h"
#include "uvm/uvm_amap.h"
#include "uvm/uvm_anon.h"
#include "uvm/uvm_loan.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_pager.h"

namespace {

constexpr vaddr_t PG = PAGE_SIZE;
// Room for 0x700000 / 0x1000 = 1792 pages. Every mapping the tests make has to fit in here,
// because the teardown unmaps exactly this range.
constexpr vaddr_t LO = 0x100000, HI = 0x800000;
// Copy inheritance is the default for all mappings here, so changing part of an entry to
// UVM_INH_SHARE makes its two halves differ and forces a split.
constexpr uint32_t RW = UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL, 0);

// Fresh page layer and map for each test, so a test may compare uvmexp.free before and after a
// step without seeing another test's pages. The helpers build the state that faults would normally
// build: map_anon makes the entry and put_anon fills its amap slots.
struct amap_fixture : uvm_page_fixture {
    struct pmap idle_pmap{};
    struct vm_map map{};

    // The order matters: physical memory is loaded before the page layer starts, the anon layer
    // and the map caches need pages to draw on, and the map is set up last.
    void SetUp() override {
        uvm_page_fixture::SetUp();
        // Frames 0x100 up to 0x180 are 128 pages in all. Larger mappings, such as the one of 300
        // pages, work because address space alone takes no page from here.
        uvm_page_physload(0x100, 0x180, 0x100, 0x180, 0);
        uvm_page_init(&kvm_start, &kvm_end);
        host::uvm_anon_layer();
        // The entry cache outlives a single test, so a null pointer marks the first test of the
        // process and the map layer is started once.
        if (uvm_map_entry_cache == nullptr) {
            uvm_map_init();
            uvm_map_init_caches();
        }
        // The zero page went with the previous test's memory.
        uvm_obj_init(&uvm_loanzero_object, uvm_loanzero_object.pgops, false, 0);
        // The object was initialised with false for its lock argument, so the lock has to be
        // attached by hand before any loan of the zero page takes it.
        uvm_loanzero_object.vmobjlock = &uvm_loanzero_lock;
        // Not pageable: removal leaves the (idle) pmap alone.
        uvm_map_setup(&map, LO, HI, 0);
        map.pmap = &idle_pmap;
    }
    // Drops whatever a test left mapped while the page layer still exists; the base teardown takes
    // the memory away afterwards.
    void TearDown() override {
        uvm_unmap(&map, LO, HI);
        uvm_page_fixture::TearDown();
    }

    // With UMF_OVERLAY the entry has its amap at once, which put_anon depends on. With UMF_COPYONW
    // it starts without one and is marked VMET_NEEDSCOPY. The entry returned is the one containing
    // va; if the new range merged with a neighbour, it may begin below va.
    struct vm_map_entry* map_anon(vaddr_t va, vsize_t pages, uint32_t flags) {
        EXPECT_EQ(uvm_map(&map, &va, pages * PG, nullptr, 0, 0, RW | UMF_FIXED | flags), 0);
        return entry_at(va);
    }
    // A failed lookup is reported but does not stop the test, since gtest's ASSERT macros cannot
    // be used in a function that returns a value.
    struct vm_map_entry* entry_at(vaddr_t va) {
        struct vm_map_entry* e = nullptr;
        EXPECT_TRUE(uvm_map_lookup_entry(&map, va, &e));
        return e;
    }
    // An anon in slot va of e, with a page filled with fill unless no page.
    struct vm_anon* put_anon(struct vm_map_entry* e, vaddr_t va, int fill = 0x5a) {
        struct vm_amap* amap = e->aref.ar_amap;
        struct vm_anon* anon = uvm_analloc();
        EXPECT_NE(anon, nullptr);
        // The amap and its anons share one lock. Setting it first means that amap_lock below also
        // covers the anon when the page is allocated for it and when it enters the slot.
        anon->lock = amap->lock;
        amap_lock(amap);
        // A negative fill leaves the anon without a page. It still occupies its slot, which is
        // enough where a test follows slots and not contents.
        if (fill >= 0) {
            struct vm_page* pg = uvm_pagealloc(nullptr, 0, anon, 0);
            EXPECT_NE(pg, nullptr);
            memset(host::uvm_phys(pg->pa), fill, PAGE_SIZE);
            // A new page comes back busy and fake. Left busy, it would be treated as under I/O by
            // the unmap and loan paths; with PG_CLEAN gone it counts as holding data that exists
            // nowhere else.
            pg->flags &= ~(PG_BUSY | PG_FAKE | PG_CLEAN);
        }
        // The offset is relative to the entry; the amap code adds ar_pageoff to find the slot. The
        // false says that this is no replacement, so the slot must be empty.
        amap_add(&e->aref, va - e->start, anon, false);
        amap_unlock(amap);
        return anon;
    }
};

// ---- References.

TEST_F(amap_fixture, unmapping_one_half_of_a_split_entry) {
    // With per-page counts the half's anons go at once; without them they
    // stay until the amap itself goes.
    for (const bool counted : {true, false}) {
        SCOPED_TRACE(counted ? "per-page counts" : "counts off");
        const vaddr_t va = LO;
        struct vm_map_entry* e = map_anon(va, 8, UMF_OVERLAY);
        struct vm_amap* amap = e->aref.ar_amap;
        ASSERT_NE(amap, nullptr);
        for (int i = 0; i < 8; i++) put_anon(e, va + i * PG);
        // Switched off before the split, so both references are made and dropped without per-page
        // counts.
        if (!counted) amap->page_refs = PAGE_REFS_OFF;
        // Taken after the eight pages were allocated, so later differences count only pages given
        // back.
        const int free_before = uvmexp.free;
        // The inheritance change splits the entry in two pieces of one amap.
        ASSERT_EQ(uvm_map_inherit(&map, va + 4 * PG, va + 8 * PG, UVM_INH_SHARE), 0);
        // One reference for each piece: the split shares the amap and copies nothing.
        ASSERT_EQ(amap_refs(amap), 2);
        uvm_unmap(&map, va + 4 * PG, va + 8 * PG);
        EXPECT_EQ(amap_refs(amap), 1);
        EXPECT_EQ(amap->used_count, counted ? 4 : 8);
        // With counts, slots 0 to 3 stay and 4 to 7 are empty. Without them all eight stay,
        // because nothing records that the upper four lost their user.
        for (int i = 0; i < 8; i++) EXPECT_EQ(amap->anons[i] != nullptr, !counted || i < 4) << i;
        EXPECT_EQ(uvmexp.free, free_before + (counted ? 4 : 0));
        uvm_unmap(&map, va, va + 4 * PG);
        // The last reference is gone, so all eight pages are back in both rounds, whether four of
        // them went early or not.
        EXPECT_EQ(uvmexp.free, free_before + 8);
    }
}

TEST_F(amap_fixture, per_page_runs_survive_uneven_releases) {
    // Three references over different parts: each slot's anon goes when
    // the last reference covering it does.
    const vaddr_t va = LO;
    struct vm_map_entry* e = map_anon(va, 12, UMF_OVERLAY);
    struct vm_amap* amap = e->aref.ar_amap;
    for (int i = 0; i < 12; i++) put_anon(e, va + i * PG);
    amap_ref(amap, 2, 6, 0);  // slots [2, 8)
    amap_ref(amap, 5, 6, 0);  // slots [5, 11)
    ASSERT_EQ(amap_refs(amap), 3);
    // The counts for slots 0 to 11 are now 1 1 2 2 2 3 3 3 2 2 2 1. Taking one from each brings
    // slots 0, 1 and 11 to zero, and their anons go.
    uvm_unmap(&map, va, va + 12 * PG);  // the entry's own reference: all slots
    std::vector<int> left;
    for (int i = 0; i < 12; i++)
        if (amap->anons[i] != nullptr) left.push_back(i);
    EXPECT_EQ(left, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // Slots 2 to 4 had one reference left and are emptied. Slots 5 to 7 are also covered by the
    // third reference and go from two to one.
    amap_unref(amap, 2, 6, false);
    left.clear();
    for (int i = 0; i < 12; i++)
        if (amap->anons[i] != nullptr) left.push_back(i);
    EXPECT_EQ(left, (std::vector<int>{5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(amap->used_count, 6);
    const int free_before = uvmexp.free;
    // This is the last reference, so the amap goes too. From here on only the free page count may
    // be looked at, not the amap.
    amap_unref(amap, 5, 6, false);
    EXPECT_EQ(uvmexp.free, free_before + 6);
}

TEST_F(amap_fixture, cleaning_with_free_gives_the_anons_pages_back) {
    const vaddr_t va = LO;
    struct vm_map_entry* e = map_anon(va, 3, UMF_OVERLAY);
    for (int i = 0; i < 3; i++) put_anon(e, va + i * PG);
    const int free_before = uvmexp.free;
    ASSERT_EQ(uvm_map_clean(&map, va, va + 2 * PG, PGO_FREE), 0);
    EXPECT_EQ(uvmexp.free, free_before + 2);
    // The mapping and its amap survive the clean; what remains is the anon of the third page,
    // which was outside the range.
    EXPECT_EQ(e->aref.ar_amap->used_count, 1);
}

TEST_F(amap_fixture, an_anon_whose_page_is_busy_is_released_by_the_pages_owner) {
    const vaddr_t va = LO;
    struct vm_map_entry* e = map_anon(va, 1, UMF_OVERLAY);
    struct vm_anon* anon = put_anon(e, va);
    struct vm_page* pg = anon->page;
    // The page and lock pointers are saved now because the entry and the amap that lead to them
    // are gone after the unmap.
    kmutex_t* lock = anon->lock;
    pg->flags |= PG_BUSY;  // a page-out holds it
    const int free_before = uvmexp.free;
    uvm_unmap(&map, va, va + PG);
    // The amap is gone; the anon waits, holding its lock object.
    EXPECT_NE(pg->flags & PG_RELEASED, 0);
    EXPECT_EQ(anon->page, pg);
    EXPECT_EQ(anon->lock, lock);
    EXPECT_EQ(uvmexp.free, free_before);
    mutex_enter(lock);
    // Called with the anon's lock held, as the owner of the busy page would do on finishing.
    // Neither the anon nor the lock is touched after this.
    uvm_anon_release(anon);
    EXPECT_EQ(uvmexp.free, free_before + 1);
}

// ---- Growth.

struct vm_map_entry hand_entry(struct vm_amap* amap, int pageoff, int pages) {
    // This entry is not linked into any map, so the amap functions can be driven directly. Fields
    // not set here, etype among them, are zero.
    struct vm_map_entry e{};
    // Slot s lies at address LO + s pages whatever pageoff is, which keeps slot numbers and
    // addresses easy to compare.
    e.start = LO + pageoff * PG;
    e.end = e.start + pages * PG;
    e.aref.ar_amap = amap;
    e.aref.ar_pageoff = pageoff;
    return e;
}

TEST_F(amap_fixture, extending_forwards) {
    // One growth request: an amap of slots pages, allocated with pad spare ones, is asked for add
    // more. same_arrays is also true for a refused request, because a refusal must leave the amap
    // as it was.
    struct extend_case {
        const char* what;
        int slots, pad, add;
        int error;
        bool same_arrays;
    };
    // An amap holds at most 255 slots: 100 + 155 is accepted and 100 + 156 is refused with E2BIG.
    // In the first case 4 + 8 = 12 slots fit in the 4 + 16 allocated, so nothing moves.
    const extend_case cases[] = {
        {"inside the padding", 4, 16, 8, 0, true},
        {"past the capacity", 4, 0, 40, 0, false},
        {"to 255 slots", 100, 0, 155, 0, false},
        {"to 256 slots", 100, 0, 156, E2BIG, true},
    };
    for (const extend_case& c : cases) {
        SCOPED_TRACE(c.what);
        struct vm_amap* amap = amap_alloc(c.slots * PG, c.pad * PG, 0);
        ASSERT_NE(amap, nullptr);
        struct vm_map_entry e = hand_entry(amap, 0, c.slots);
        // An anon in slot 1 is the witness that used slots keep their place, also when the arrays
        // are replaced.
        struct vm_anon* anon = put_anon(&e, e.start + PG);
        // Kept for comparison only; once the amap has new arrays, this pointer must not be
        // followed.
        struct vm_anon** const arrays = amap->anons;
        const int capacity = amap->slot_capacity;
        EXPECT_EQ(amap_extend(&e, c.add * PG, AMAP_EXTEND_FORWARDS), c.error);
        EXPECT_EQ(amap->anons == arrays, c.same_arrays);
        if (c.same_arrays) {
            EXPECT_EQ(amap->slot_capacity, capacity);
        }
        EXPECT_EQ(amap->slot_count, c.error == 0 ? c.slots + c.add : c.slots);
        amap_lock(amap);
        EXPECT_EQ(amap_lookup(&e.aref, PG), anon);
        if (c.error == 0) {
            // The last of the new slots must read as empty. In the first case that is slot 4 + 8 -
            // 1 = 11.
            EXPECT_EQ(amap_lookup(&e.aref, (c.slots + c.add - 1) * PG), nullptr);
        }
        amap_unlock(amap);
        // The entry is a local variable that no unmap will find, so its reference is dropped by
        // hand.
        amap_unref(amap, 0, amap->slot_count, true);
    }
}

TEST_F(amap_fixture, extending_backwards_renumbers_the_used_slots) {
    // Room in the arrays moves the slots up; no room makes new arrays with
    // the entry's slots at their top.
    for (const int pad : {12, 0}) {
        SCOPED_TRACE(pad != 0 ? "in the capacity" : "new arrays");
        struct vm_amap* amap = amap_alloc(4 * PG, pad * PG, 0);
        ASSERT_NE(amap, nullptr);
        struct vm_map_entry e = hand_entry(amap, 0, 4);
        struct vm_anon* a0 = put_anon(&e, e.start);
        // Slots 0 and 2 are used and slot 1 is left empty, so the gap between them must survive
        // the move as well.
        struct vm_anon* a2 = put_anon(&e, e.start + 2 * PG);
        struct vm_anon** const arrays = amap->anons;
        ASSERT_EQ(amap_extend(&e, 2 * PG, AMAP_EXTEND_BACKWARDS), 0);
        EXPECT_EQ(amap->anons == arrays, pad != 0);
        // amap_extend changes the amap and ar_pageoff but not the entry's start; its caller moves
        // that. From the new start, the anon at page 0 is found at page 2 and the one at page 2 at
        // page 4.
        e.start -= 2 * PG;
        const int base = e.aref.ar_pageoff;
        // The entry now covers 2 + 4 = 6 slots, and they end at the top of the arrays. With a
        // capacity of 16, base would be 10.
        EXPECT_EQ(base + 6, amap->slot_capacity);
        EXPECT_EQ(amap->slot_count, amap->slot_capacity);
        amap_lock(amap);
        EXPECT_EQ(amap_lookup(&e.aref, 2 * PG), a0);
        EXPECT_EQ(amap_lookup(&e.aref, 4 * PG), a2);
        EXPECT_EQ(amap_lookup(&e.aref, 0), nullptr);
        ASSERT_EQ(amap->used_count, 2);
        // The used list names the slots where the anons are now.
        for (int i = 0; i < amap->used_count; i++) {
            const int slot = amap->used_slots[i];
            EXPECT_TRUE(slot == base + 2 || slot == base + 4) << slot;
            // used_slots and slot_backref are inverses of each other. If a move updated one and
            // not the other, a later removal would take out the wrong slot.
            EXPECT_EQ(amap->slot_backref[slot], i);
        }
        // Slots below the entry are free for another backwards growth.
        for (int s = 0; s < base; s++) EXPECT_EQ(amap->anons[s], nullptr) << s;
        amap_unlock(amap);
        // Removing an anon by its new slot keeps the list dense.
        amap_lock(amap);
        amap_unadd(&e.aref, 2 * PG);
        EXPECT_EQ(amap->used_count, 1);
        // Whichever index the removed slot had, the remaining one must be at index 0, since walks
        // over the used list stop at used_count.
        EXPECT_EQ(amap->used_slots[0], base + 4);
        amap_unlock(amap);
        // amap_unadd empties the slot but leaves the anon's reference alone. The count is set to
        // zero by hand because the free list takes anons nobody refers to.
        a0->refs = 0;
        amap_lock(amap);
        // Ends the list after this one anon.
        a0->free_link = nullptr;
        // The amap is locked on entry and there is no unlock after it: the call gives up the lock
        // itself.
        uvm_anon_freelst(amap, a0);
        amap_unref(amap, 0, amap->slot_count, true);
    }
}

TEST_F(amap_fixture, growth_never_resurrects_anons_left_outside_the_entry) {
    // Counts off: unmapping the tail kept its anon in the amap; growing
    // back over that slot would map the old data again.
    const vaddr_t va = LO;
    struct vm_map_entry* e = map_anon(va, 4, UMF_OVERLAY);
    struct vm_amap* amap = e->aref.ar_amap;
    // The one anon sits in the last slot, inside the part that is unmapped next.
    put_anon(e, va + 3 * PG, 0x77);
    amap->page_refs = PAGE_REFS_OFF;
    uvm_unmap(&map, va + 2 * PG, va + 4 * PG);
    // Looked up again because the unmap had to split the entry at page 2.
    e = entry_at(va);
    ASSERT_EQ(amap->used_count, 1);
    // Growing by two pages would cover slots 2 and 3, and slot 3 still holds the page filled with
    // 0x77, so the request is refused.
    EXPECT_EQ(amap_extend(e, 2 * PG, AMAP_EXTEND_FORWARDS), ENOMEM);
    // The mapping code then makes a separate entry instead of merging.
    vaddr_t at = va + 2 * PG;
    ASSERT_EQ(uvm_map(&map, &at, 2 * PG, nullptr, 0, 0, RW | UMF_FIXED | UMF_OVERLAY), 0);
    struct vm_map_entry* fresh = entry_at(at);
    // A different amap means the new mapping cannot reach the old page in slot 3.
    EXPECT_NE(fresh->aref.ar_amap, amap);
}

// ---- Merging.

TEST_F(amap_fixture, anonymous_mappings_with_amaps_merge_by_growing_them) {
    // Starts 16 pages into the map to leave room for the mapping in front.
    const vaddr_t va = LO + 16 * PG;
    struct vm_map_entry* e = map_anon(va, 2, UMF_OVERLAY);
    struct vm_amap* amap = e->aref.ar_amap;
    struct vm_anon* anon = put_anon(e, va + PG, -1);
    // Behind: the entry grows forwards over the new range.
    map_anon(va + 2 * PG, 2, UMF_OVERLAY);
    // In front: the entry grows backwards.
    map_anon(va - 2 * PG, 2, UMF_OVERLAY);
    ASSERT_EQ(map.nentries, 1);
    // Looked up again after the merges, as the entry from the first mapping need not be the one
    // that survived.
    e = entry_at(va);
    EXPECT_EQ(e->start, va - 2 * PG);
    EXPECT_EQ(e->end, va + 4 * PG);
    EXPECT_EQ(e->aref.ar_amap, amap);
    amap_lock(amap);
    // The anon was at page 1 of the entry; the start moved down by two pages, so it is now at page
    // 3, in the same amap.
    EXPECT_EQ(amap_lookup(&e->aref, 3 * PG), anon);
    for (int i = 0; i < 6; i++)
        if (i != 3) { EXPECT_EQ(amap_lookup(&e->aref, i * PG), nullptr) << i; }
    amap_unlock(amap);
    // A second reference keeps the amap from growing: a separate entry.
    amap_ref(amap, e->aref.ar_pageoff, 6, 0);
    map_anon(va + 4 * PG, 1, UMF_OVERLAY);
    EXPECT_EQ(map.nentries, 2);
    // The amap still ends where the first entry ends. Growing it would have changed the slots
    // under the second reference too.
    EXPECT_EQ(amap->slot_count - e->aref.ar_pageoff, 6);
    // Gives back the extra reference, so that the unmap in the teardown can free the amap.
    amap_unref(amap, e->aref.ar_pageoff, 6, false);
}

// ---- Copies.

TEST_F(amap_fixture, a_fault_in_a_big_entry_copies_one_chunk) {
    const vaddr_t va = LO;
    struct vm_map_entry* e = map_anon(va, 300, UMF_COPYONW);
    ASSERT_EQ(e->etype & VMET_NEEDSCOPY, VMET_NEEDSCOPY);
    // amap_copy may split the entry, which changes the map, so the map is locked around the call.
    vm_map_lock(&map);
    amap_copy(&map, e, 0, va + 100 * PG, va + 101 * PG);
    vm_map_unlock(&map);
    struct vm_map_entry* c = entry_at(va + 100 * PG);
    // Chunks are 16 pages: page 100 lies in the chunk that starts at 100 / 16 * 16 = 96 and ends
    // before 112. The entry is clipped to it, so a single fault does not need an amap for 300
    // pages.
    EXPECT_EQ(c->start, va + 96 * PG);
    EXPECT_EQ(c->end, va + 112 * PG);
    ASSERT_NE(c->aref.ar_amap, nullptr);
    EXPECT_EQ(c->aref.ar_amap->slot_count, 16);
    EXPECT_EQ(c->etype & VMET_NEEDSCOPY, 0);
    for (vaddr_t other : {va, va + 112 * PG}) {
        struct vm_map_entry* o = entry_at(other);
        EXPECT_EQ(o->aref.ar_amap, nullptr);
        // The pieces on either side, pages 0 to 95 and 112 to 299, still wait for their own first
        // fault.
        EXPECT_EQ(o->etype & VMET_NEEDSCOPY, VMET_NEEDSCOPY);
    }
    // Without chunking the whole entry gets its amap.
    struct vm_map_entry* rest = entry_at(va + 200 * PG);
    vm_map_lock(&map);
    // The range names one page only, but with AMAP_COPY_NOCHUNK the entry is not clipped to it.
    amap_copy(&map, rest, AMAP_COPY_NOCHUNK | AMAP_COPY_NOMERGE, rest->start, rest->start + PG);
    vm_map_unlock(&map);
    EXPECT_EQ(rest->start, va + 112 * PG);
    // From page 112 up to 300 is 188 slots.
    EXPECT_EQ(rest->aref.ar_amap->slot_count, 188);
}

TEST_F(amap_fixture, copying_a_shared_amap_then_copying_every_page_now) {
    const vaddr_t va = LO;
    struct vm_map_entry* e = map_anon(va, 3, UMF_OVERLAY);
    struct vm_amap* src = e->aref.ar_amap;
    struct vm_anon* anons[2] = {put_anon(e, va, 0x11), put_anon(e, va + 2 * PG, 0x22)};
    // A second entry over the same amap, as a fork's copy leaves it.
    struct vm_map_entry child = hand_entry(src, 0, 3);
    child.etype = VMET_COPYONWRITE | VMET_NEEDSCOPY;
    // The child entry was filled in by hand, so the reference it stands for has to be added
    // separately.
    amap_ref(src, 0, 3, AMAP_SHARED);
    ASSERT_TRUE(amap_shared_p(src));

    amap_copy(&map, &child, 0, child.start, child.end);
    struct vm_amap* copy = child.aref.ar_amap;
    // The amap had two references, so the child could not take it over and got its own.
    ASSERT_NE(copy, src);
    EXPECT_EQ(child.etype & VMET_NEEDSCOPY, 0);
    // The child's reference moved from the source to the copy, leaving the parent as the only
    // user.
    EXPECT_EQ(amap_refs(src), 1);
    EXPECT_FALSE(amap_shared_p(src));
    EXPECT_EQ(copy->lock, src->lock);  // shared anons keep one lock
    amap_lock(copy);
    EXPECT_EQ(amap_lookup(&child.aref, 0), anons[0]);
    EXPECT_EQ(amap_lookup(&child.aref, 2 * PG), anons[1]);
    EXPECT_EQ(amap_lookup(&child.aref, PG), nullptr);
    EXPECT_EQ(copy->used_count, 2);
    amap_unlock(copy);
    // The copy takes over the anons, not the pages: each is now counted once by either amap, and
    // no page has been copied yet.
    EXPECT_EQ(anons[0]->refs, 2u);
    EXPECT_EQ(anons[1]->refs, 2u);

    const int free_before = uvmexp.free;
    // Does at once what later write faults would do one page at a time: every anon of the child
    // that is still shared is replaced by a private one with a copied page.
    amap_cow_now(&map, &child);
    EXPECT_EQ(uvmexp.free, free_before - 2);
    amap_lock(copy);
    for (int i = 0; i < 2; i++) {
        // i * 2 gives the used slots, 0 and 2.
        struct vm_anon* mine = amap_lookup(&child.aref, i * 2 * PG);
        ASSERT_NE(mine, anons[i]);
        EXPECT_EQ(mine->refs, 1u);
        EXPECT_EQ(anons[i]->refs, 1u);
        EXPECT_EQ(mine->lock, copy->lock);
        EXPECT_EQ(host::uvm_phys(mine->page->pa)[100], i == 0 ? 0x11 : 0x22);
        // The new pages must be left neither busy nor fake, or the next user would wait for an I/O
        // that nobody is doing.
        EXPECT_EQ(mine->page->flags & (PG_BUSY | PG_FAKE), 0);
    }
    amap_unlock(copy);
    // Each side frees only its own pages.
    amap_unref(copy, 0, 3, false);
    // free_before dates from before the copying, so the two private pages are back and the
    // parent's two are still in use.
    EXPECT_EQ(uvmexp.free, free_before);
    amap_lock(src);
    EXPECT_NE(amap_lookup(&e->aref, 0)->page, nullptr);
    amap_unlock(src);
}

// ---- Loans.

TEST_F(amap_fixture, two_loans_count_two_and_both_end_before_an_unowned_page_is_freed) {
    const vaddr_t va = LO;
    struct vm_map_entry* e = map_anon(va, 2, UMF_OVERLAY);
    put_anon(e, va);
    put_anon(e, va + PG);
    struct vm_page* first[2] = {};
    struct vm_page* second[2] = {};
    ASSERT_EQ(uvm_loan(&map, va, 2 * PG, first, UVM_LOAN_TOPAGE), 0);
    ASSERT_EQ(uvm_loan(&map, va, 2 * PG, second, UVM_LOAN_TOPAGE), 0);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(first[i], second[i]);
        // Lending a page again raises the count on the same page; no copy is made for the second
        // borrower.
        EXPECT_EQ(first[i]->loan_count, 2);
    }
    // The owner goes: the pages stay with the borrowers.
    const int free_before = uvmexp.free;
    uvm_unmap(&map, va, va + 2 * PG);
    // The anons are gone but no page was freed. A page with loans loses its owner and stays until
    // the last loan ends.
    EXPECT_EQ(uvmexp.free, free_before);
    EXPECT_EQ(first[0]->uanon, nullptr);
    // The count goes from two to one on both pages, so they must still exist afterwards.
    uvm_unloan(first, 2, UVM_LOAN_TOPAGE);
    EXPECT_EQ(uvmexp.free, free_before);
    uvm_unloan(second, 2, UVM_LOAN_TOPAGE);
    // The last loan of a page without an owner frees it, here two pages.
    EXPECT_EQ(uvmexp.free, free_before + 2);
}

TEST_F(amap_fixture, never_used_private_memory_lends_one_zero_page) {
    const vaddr_t va = LO;
    map_anon(va, 3, UMF_COPYONW);
    struct vm_page* pgs[3] = {};
    ASSERT_EQ(uvm_loan(&map, va, 3 * PG, pgs, UVM_LOAN_TOPAGE), 0);
    EXPECT_EQ(pgs[0], pgs[1]);
    EXPECT_EQ(pgs[1], pgs[2]);
    // The zero page belongs to this object and not to the mapping. That owner is why it is not
    // freed when its loans end.
    EXPECT_EQ(pgs[0]->uobject, &uvm_loanzero_object);
    EXPECT_EQ(pgs[0]->loan_count, 3);
    EXPECT_NE(pgs[0]->flags & PG_RDONLY, 0);
    // Steps of 511 bytes sample nine places, from byte 0 to byte 4088, spread over the page.
    for (int b = 0; b < static_cast<int>(PAGE_SIZE); b += 511) EXPECT_EQ(host::uvm_phys(pgs[0]->pa)[b], 0) << b;
    // Taken after the loan, so the zero page itself is already counted as used.
    const int free_before = uvmexp.free;
    uvm_unloan(pgs, 3, UVM_LOAN_TOPAGE);
    // The zero page lives on for the next loan.
    EXPECT_EQ(pgs[0]->loan_count, 0);
    EXPECT_EQ(uvmexp.free, free_before);
    struct vm_page* again = nullptr;
    // Asks for another address of the range and must get the same page.
    ASSERT_EQ(uvm_loan(&map, va + PG, PG, &again, UVM_LOAN_TOPAGE), 0);
    EXPECT_EQ(again, pgs[0]);
    uvm_unloan(&again, 1, UVM_LOAN_TOPAGE);
}

TEST_F(amap_fixture, an_owner_write_breaks_the_loan_and_the_kernel_keeps_the_old_bytes) {
    const vaddr_t va = LO;
    struct vm_map_entry* e = map_anon(va, 1, UMF_OVERLAY);
    struct vm_anon* anon = put_anon(e, va, 0x11);
    struct vm_page* loaned = nullptr;
    ASSERT_EQ(uvm_loan(&map, va, PG, &loaned, UVM_LOAN_TOPAGE), 0);
    ASSERT_EQ(loaned, anon->page);
    // What the write fault does for an anon with one reference.
    amap_lock(e->aref.ar_amap);
    // Gives the anon a new page with the same bytes and leaves the old page to its borrower. It
    // runs under the anon's lock, because anon->page changes.
    ASSERT_EQ(uvm_loanbreak_anon(anon, nullptr), 0);
    struct vm_page* mine = anon->page;
    amap_unlock(e->aref.ar_amap);
    ASSERT_NE(mine, loaned);
    EXPECT_EQ(mine->uanon, anon);
    EXPECT_NE(mine->pqflags & PQ_ANON, 0);
    // The old page now has a loan but no owner, so ending that loan will free it.
    EXPECT_EQ(loaned->uanon, nullptr);
    memset(host::uvm_phys(mine->pa), 0x22, PAGE_SIZE);
    EXPECT_EQ(host::uvm_phys(loaned->pa)[7], 0x11);
    EXPECT_EQ(host::uvm_phys(mine->pa)[7], 0x22);
    // The kernel's end of the loan frees the unowned old page.
    const int free_before = uvmexp.free;
    uvm_unloan(&loaned, 1, UVM_LOAN_TOPAGE);
    EXPECT_EQ(uvmexp.free, free_before + 1);
}

TEST_F(amap_fixture, failing_loans_end_the_loans_already_made) {
    // A loan request that fails part of the way. With the third page wired, two loans exist when
    // it stops; with the hole, three do. Either way none may be left over.
    struct fail_case {
        const char* what;
        bool wire_third;
        vsize_t len;
        int error;
    };
    const fail_case cases[] = {
        {"a wired page", true, 3 * PG, EINVAL},
        {"a hole after the entry", false, 4 * PG, ENOENT},
    };
    for (const fail_case& c : cases) {
        SCOPED_TRACE(c.what);
        const vaddr_t va = LO;
        struct vm_map_entry* e = map_anon(va, 3, UMF_OVERLAY);
        struct vm_anon* anons[3];
        for (int i = 0; i < 3; i++) anons[i] = put_anon(e, va + i * PG);
        if (c.wire_third) {
            // Wiring changes the state of the paging queues, which uvm_pageqlock protects.
            mutex_enter(&uvm_pageqlock);
            uvm_pagewire(anons[2]->page);
            mutex_exit(&uvm_pageqlock);
        }
        struct vm_page* pgs[4] = {};
        EXPECT_EQ(uvm_loan(&map, va, c.len, pgs, UVM_LOAN_TOPAGE), c.error);
        for (int i = 0; i < 3; i++) EXPECT_EQ(anons[i]->page->loan_count, 0) << i;
        if (c.wire_third) {
            mutex_enter(&uvm_pageqlock);
            // Unwired again before the unmap, so that an ordinary page is freed.
            uvm_pageunwire(anons[2]->page);
            mutex_exit(&uvm_pageqlock);
        }
        // Both cases use the same addresses, so the range has to be empty before the next round.
        uvm_unmap(&map, va, va + 3 * PG);
    }
}

TEST_F(amap_fixture, loans_to_anons_hold_the_anon_until_ended) {
    const vaddr_t va = LO;
    struct vm_map_entry* e = map_anon(va, 1, UMF_OVERLAY);
    struct vm_anon* anon = put_anon(e, va);
    struct vm_anon* got = nullptr;
    ASSERT_EQ(uvm_loan(&map, va, PG, &got, UVM_LOAN_TOANON), 0);
    // The anon belongs to a single amap, so it is lent as it is, with one more reference, and no
    // new one is made.
    EXPECT_EQ(got, anon);
    EXPECT_EQ(anon->refs, 2u);
    const int free_before = uvmexp.free;
    uvm_unmap(&map, va, va + PG);
    // The amap and its lock went; the loan still holds the anon and lock.
    EXPECT_EQ(anon->refs, 1u);
    EXPECT_EQ(uvmexp.free, free_before);
    // Drops the last reference, which frees the anon together with its page.
    uvm_unloan(&got, 1, UVM_LOAN_TOANON);
    EXPECT_EQ(uvmexp.free, free_before + 1);
}

}  // namespace
