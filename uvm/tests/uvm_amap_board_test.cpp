// Amaps in the kernel itself: their pools, locks and slot arrays on the
// board, through a map on the kernel pmap that never enters a page.

#include <machine/param.h>
#include <machine/pmap.h>

#include "sys/errno.h"
#include "sys/ktest.h"
#include "uvm/uvm_amap.h"
#include "uvm/uvm_anon.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_page.h"

namespace {

constexpr vaddr_t LO = 0x10000000, HI = 0x10400000;
constexpr vsize_t PG = PAGE_SIZE;
constexpr uint32_t RW = UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL, 0);

struct test_map {
    struct vm_map map;
    test_map() {
        if (uvm_map_entry_cache == nullptr) uvm_map_init_caches();
        uvm_map_setup(&map, LO, HI, VMMF_PAGEABLE);
        map.pmap = pmap_kernel();
    }
    ~test_map() { uvm_unmap(&map, LO, HI); }
    struct vm_map_entry* at(vaddr_t va) {
        struct vm_map_entry* e = nullptr;
        return uvm_map_lookup_entry(&map, va, &e) ? e : nullptr;
    }
};

// An anon with a zeroed page in the slot of va.
struct vm_anon* put_anon(struct vm_map_entry* e, vaddr_t va) {
    struct vm_amap* amap = e->aref.ar_amap;
    struct vm_anon* anon = uvm_analloc();
    if (anon == nullptr) return nullptr;
    anon->lock = amap->lock;
    amap_lock(amap);
    struct vm_page* pg = uvm_pagealloc(nullptr, 0, anon, UVM_PGA_ZERO);
    if (pg != nullptr) pg->flags &= ~(PG_BUSY | PG_FAKE);
    amap_add(&e->aref, va - e->start, anon, false);
    amap_unlock(amap);
    return pg != nullptr ? anon : nullptr;
}

}  // namespace

KTEST(uvm_amap, alloc_copy_extend_and_wipe_out) {
    test_map t;
    vaddr_t va = LO;
    KT_ASSERT_EQ(uvm_map(&t.map, &va, 4 * PG, nullptr, 0, 0, RW | UMF_FIXED | UMF_OVERLAY | UMF_COPYONW), 0);
    struct vm_map_entry* e = t.at(LO);
    KT_ASSERT_NE(e, (struct vm_map_entry*)nullptr);
    struct vm_amap* amap = e->aref.ar_amap;
    KT_ASSERT_NE(amap, (struct vm_amap*)nullptr);
    KT_EXPECT_EQ(amap->slot_count, 4);
    struct vm_anon* a1 = put_anon(e, LO + PG);
    struct vm_anon* a3 = put_anon(e, LO + 3 * PG);
    KT_ASSERT_NE(a1, (struct vm_anon*)nullptr);
    KT_ASSERT_NE(a3, (struct vm_anon*)nullptr);
    struct vm_page* pages[2] = {a1->page, a3->page};

    // Growth: the next mapping merges by extending the amap.
    va = LO + 4 * PG;
    KT_ASSERT_EQ(uvm_map(&t.map, &va, 2 * PG, nullptr, 0, 0, RW | UMF_FIXED | UMF_OVERLAY | UMF_COPYONW), 0);
    KT_EXPECT_EQ(t.map.nentries, 1);
    KT_EXPECT_EQ(e->end, LO + 6 * PG);
    KT_EXPECT_EQ(e->aref.ar_amap, amap);
    KT_EXPECT_TRUE(amap->slot_count - e->aref.ar_pageoff >= 6);

    // A copy for a second, needs-copy reference shares the anons.
    struct vm_map_entry other = *e;
    other.etype |= VMET_NEEDSCOPY;
    amap_ref(amap, e->aref.ar_pageoff, 6, 0);
    amap_copy(&t.map, &other, AMAP_COPY_NOCHUNK, other.start, other.end);
    KT_EXPECT_NE(other.aref.ar_amap, amap);
    KT_EXPECT_EQ(other.etype & VMET_NEEDSCOPY, 0);
    KT_EXPECT_EQ(amap_refs(amap), 1);
    KT_EXPECT_EQ(a1->refs, 2u);
    KT_EXPECT_EQ(a3->refs, 2u);
    amap_lock(other.aref.ar_amap);
    KT_EXPECT_EQ(amap_lookup(&other.aref, PG), a1);
    KT_EXPECT_EQ(amap_lookup(&other.aref, 2 * PG), (struct vm_anon*)nullptr);
    amap_unlock(other.aref.ar_amap);
    KT_EXPECT_EQ(other.aref.ar_amap->lock, amap->lock);

    // Wiping the copy out leaves the original's pages; unmapping the
    // original gives them back.
    amap_unref(other.aref.ar_amap, 0, 6, true);
    KT_EXPECT_EQ(a1->refs, 1u);
    KT_EXPECT_EQ(pages[0]->uanon, a1);
    KT_EXPECT_EQ(pages[1]->uanon, a3);
    uvm_unmap(&t.map, LO, LO + 6 * PG);
    // (A freed page may be handed out again at once: only its anon is
    // certain to be gone.)
    for (struct vm_page* pg : pages) KT_EXPECT_EQ(pg->uanon, (struct vm_anon*)nullptr);
}

KTEST(uvm_amap, growth_to_256_slots_is_refused) {
    struct vm_amap* amap = amap_alloc(100 * PG, 0, 0);
    KT_ASSERT_NE(amap, (struct vm_amap*)nullptr);
    struct vm_map_entry e{};
    e.start = LO;
    e.end = LO + 100 * PG;
    e.aref.ar_amap = amap;
    KT_EXPECT_EQ(amap_extend(&e, 156 * PG, AMAP_EXTEND_FORWARDS), E2BIG);
    KT_EXPECT_EQ(amap_extend(&e, 155 * PG, AMAP_EXTEND_FORWARDS), 0);
    KT_EXPECT_EQ(amap->slot_count, 255);
    amap_unref(amap, 0, amap->slot_count, true);
}
