// Address maps in the kernel itself, before the VM system starts: a map the
// test makes on the kernel pmap (no pages are ever entered, so nothing
// reaches the MMU), its entries from the real pool cache.

#include <machine/param.h>
#include <machine/pmap.h>

#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/pool.h"
#include "uvm/uvm_map.h"

namespace {

constexpr vaddr_t LO = 0x10000000, HI = 0x10400000;
constexpr uint32_t RW = UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL, 0);

struct test_map {
    struct vm_map map;
    test_map() {
        if (uvm_map_entry_cache == nullptr) uvm_map_init_caches();
        uvm_map_setup(&map, LO, HI, VMMF_PAGEABLE);
        map.pmap = pmap_kernel();
    }
    ~test_map() { uvm_unmap(&map, LO, HI); }
    bool sane() { return _uvm_map_sanity(&map) == 0 && _uvm_tree_sanity(&map) == 0; }
};

}  // namespace

KTEST_TARGET(uvm_map, enter_merge_clip_and_remove) {
    test_map t;
    const vaddr_t at[] = {LO, LO + 2 * PAGE_SIZE, LO + PAGE_SIZE};
    for (vaddr_t a : at) {
        vaddr_t va = a;
        KT_ASSERT_EQ(uvm_map(&t.map, &va, PAGE_SIZE, nullptr, 0, 0, RW | UMF_FIXED), 0);
    }
    // The third filled the hole: one entry.
    KT_EXPECT_EQ(t.map.nentries, 1);
    KT_EXPECT_EQ(t.map.size, (vsize_t)(3 * PAGE_SIZE));
    vaddr_t va = LO;
    KT_ASSERT_EQ(uvm_map(&t.map, &va, 4 * PAGE_SIZE, nullptr, 0, 16 * PAGE_SIZE, RW | UMF_NOMERGE), 0);
    KT_EXPECT_EQ(va, LO + 16 * PAGE_SIZE);
    KT_EXPECT_EQ(uvm_map_protect(&t.map, LO + PAGE_SIZE, LO + 2 * PAGE_SIZE, VM_PROT_READ, false), 0);
    KT_EXPECT_EQ(t.map.nentries, 4);
    KT_EXPECT_TRUE(t.sane());
    uvm_unmap(&t.map, LO + PAGE_SIZE, LO + 2 * PAGE_SIZE);
    KT_EXPECT_EQ(t.map.nentries, 3);
    KT_EXPECT_EQ(t.map.size, (vsize_t)(6 * PAGE_SIZE));
    struct vm_map_entry* e = nullptr;
    KT_EXPECT_FALSE(uvm_map_lookup_entry(&t.map, LO + PAGE_SIZE, &e));
    KT_EXPECT_EQ(e->start, LO);
    KT_EXPECT_TRUE(t.sane());
}

KTEST_TARGET(uvm_map, many_entries_through_the_tree) {
    test_map t;
    for (int i = 0; i < 40; i++) {
        vaddr_t va = LO + (vaddr_t)i * 2 * PAGE_SIZE;
        KT_ASSERT_EQ(uvm_map(&t.map, &va, PAGE_SIZE, nullptr, 0, 0, RW | UMF_FIXED), 0);
    }
    KT_EXPECT_EQ(t.map.nentries, 40);
    KT_EXPECT_TRUE(t.sane());
    // A two-page request fits only after the last entry.
    vaddr_t va = LO;
    KT_ASSERT_EQ(uvm_map(&t.map, &va, 2 * PAGE_SIZE, nullptr, 0, 0, RW), 0);
    KT_EXPECT_EQ(va, LO + 79 * PAGE_SIZE);
    // ... and joins the last entry.
    KT_EXPECT_EQ(t.map.nentries, 40);
    struct vm_map_entry* e = nullptr;
    KT_EXPECT_TRUE(uvm_map_lookup_entry(&t.map, LO + 30 * PAGE_SIZE + 12, &e));
    KT_EXPECT_EQ(e->start, LO + 30 * PAGE_SIZE);
    uvm_unmap(&t.map, LO + 10 * PAGE_SIZE, LO + 50 * PAGE_SIZE);
    KT_EXPECT_EQ(t.map.nentries, 20);
    KT_EXPECT_TRUE(t.sane());
    // A fixed request over an entry is refused.
    va = LO;
    KT_EXPECT_EQ(uvm_map(&t.map, &va, PAGE_SIZE, nullptr, 0, 0, RW | UMF_FIXED), ENOMEM);
}
