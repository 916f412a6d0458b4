// Address maps over the physical map as its host tests run it: random
// mappings, removals, protection, inheritance and advice checked page by
// page against a naive model with both consistency checkers after every
// step, then the edges of lookup and search, merging, wiring through a
// fault double, extraction, and address spaces.  The property test prints
// its seed; MAP_SEED=<n> replays it.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <vector>

#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/pmap.h>

#include "sys/kauth.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/errno.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_pmap.h"
#include "tests/host/host_threads.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_amap.h"
#include "uvm/uvm_anon.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_pager.h"

// The fault handler's wiring, recorded; a test can make one range fail.
namespace {
// Runs the address map operations over the host's physical map, with doubles for fault wiring and
// for the pager that log their calls in global vectors. The fixture boots the physical map, makes
// one user pmap and hands it to the maps from make_map, each with its own reference; teardown
// unmaps them before dropping those references. The property test applies the same random
// operations to a map and to a page-by-page model and compares them after each step, while the
// other tests pin down single edges. Object reference counts in uo_refs show whether splitting,
// merging and removal keep the books.
struct wire_call {
    vaddr_t start, end;
    bool wire;
};
// Cleared for each test by SetUp, while put_calls and readaheads are cleared by the test that
// reads them.
std::vector<wire_call> wire_calls;
// The default is not page-aligned, so no wired range starts there and nothing fails until a test
// sets it.
vaddr_t wire_fail_at = ~0ul;
}  // namespace

// Records the call even when it fails. The failure depends on the start address alone, so a test
// picks the entry that is to fail by its first page.
extern "C" int uvm_fault_wire(struct vm_map*, vaddr_t start, vaddr_t end, vm_prot_t, int) {
    wire_calls.push_back({start, end, true});
    return start == wire_fail_at ? EFAULT : 0;
}
extern "C" void uvm_fault_unwire_locked(struct vm_map*, vaddr_t start, vaddr_t end) {
    wire_calls.push_back({start, end, false});
}

// The pager's put and read-ahead, recorded.
namespace {
// Also used for read-ahead. The range is in byte offsets within the object, not in addresses.
struct put_call {
    struct uvm_object* uobj;
    voff_t start, end;
    int flags;
};
std::vector<put_call> put_calls;
std::vector<put_call> readaheads;
}  // namespace

// The test objects' pager: references counted in uo_refs, puts recorded.
namespace {
void test_reference(struct uvm_object* uobj) { uobj->uo_refs++; }
// Reaching zero frees nothing: the objects are fixture members, so a test can still read the count
// after the last entry is gone.
void test_detach(struct uvm_object* uobj) { uobj->uo_refs--; }
int test_put(struct uvm_object* uobj, voff_t start, voff_t end, int flags) {
    // A put is called with the object locked and has to return with it unlocked, so the double
    // keeps both halves of that rule.
    EXPECT_TRUE(mutex_owned(uobj->vmobjlock));
    mutex_exit(uobj->vmobjlock);
    put_calls.push_back({uobj, start, end, flags});
    return 0;
}
// Read-ahead asks for no pages: recorded, nothing read.
int test_get(struct uvm_object* uobj, voff_t off, struct vm_page** pps, int* npagesp, int, vm_prot_t, int, int flags) {
    EXPECT_EQ(pps, nullptr);
    // With PGO_LOCKED the caller keeps the lock; otherwise the pager gives it up before returning.
    if ((flags & PGO_LOCKED) == 0) mutex_exit(uobj->vmobjlock);
    // The count arrives in pages and is turned into an end offset in bytes, which the tests
    // compare with 64 KB boundaries.
    readaheads.push_back({uobj, off, off + (static_cast<voff_t>(*npagesp) << PAGE_SHIFT), flags});
    return 0;
}
const struct uvm_pagerops* test_pager() {
    static struct uvm_pagerops ops = [] {
        struct uvm_pagerops o;
        // Hooks that are not filled in below stay null, so calling one crashes at once instead of
        // jumping to garbage.
        memset(&o, 0, sizeof o);
        o.pgo_reference = test_reference;
        o.pgo_detach = test_detach;
        o.pgo_put = test_put;
        o.pgo_get = test_get;
        return o;
    }();
    return &ops;
}
}  // namespace

namespace {

// Typed as an address so that products and comparisons with map sizes stay in one unsigned type.
constexpr vaddr_t PG = PAGE_SIZE;

// A user pmap on a booted physical map, and maps over it.
struct map_fixture : ::testing::Test {
    pmap* pm = nullptr;
    // Kept in an array so that a test can turn an entry's object pointer into an index by
    // subtracting objs.
    struct uvm_object objs[3];
    kmutex_t objlocks[3];

    // The physical map has to be up before the map caches and the pmap are made. The caches are
    // set up once and then kept, while the physical map is booted afresh for each test.
    void SetUp() override {
        host::pmap_boot_up();
        (void)host::cpu_ops_take();
        if (uvm_map_entry_cache == nullptr) {
            uvm_map_init();
            uvm_map_init_caches();
        }
        pm = pmap_create();
        for (int i = 0; i < 3; i++) {
            // Brings uo_refs back to 0, so a test's reference counts start from nothing.
            memset(&objs[i], 0, sizeof objs[i]);
            mutex_init(&objlocks[i], MUTEX_DEFAULT, SPL_NONE);
            objs[i].vmobjlock = &objlocks[i];
            objs[i].pgops = test_pager();
        }
        wire_calls.clear();
        // A wiring test may have left an address here, which would make a later test's wiring
        // fail.
        wire_fail_at = ~0ul;
        kauth_test::models_up();  // what nobody allows is refused
        (void)host::console_take();
    }
    // The order matters: entries go first, while their pmap still exists, then each map's own pmap
    // reference, then the fixture's, and the physical map is shut down last.
    void TearDown() override {
        for (struct vm_map* m : maps) {
            uvm_unmap(m, vm_map_min(m), vm_map_max(m));
            pmap_destroy(m->pmap);
        }
        maps.clear();
        pmap_destroy(pm);
        host::pmap_boot_down();
        // A global that the switch test turns off; put back even if that test stopped half-way.
        user_va0_disable = 1;
    }

    std::vector<struct vm_map*> maps;
    // A fixed array because a map must not move: its entry list runs back to the address of its
    // own header, so growing a vector of maps would leave dangling links.
    struct vm_map store[16];
    // A pageable map over [lo, hi) on its own reference to the user pmap.
    struct vm_map* make_map(vaddr_t lo, vaddr_t hi, int flags = 0) {
        if (maps.size() == 16) throw std::runtime_error("make_map: out of maps");
        struct vm_map* m = &store[maps.size()];
        uvm_map_setup(m, lo, hi, VMMF_PAGEABLE | flags);
        // TearDown destroys m->pmap once per map, and this is the reference it drops.
        pmap_reference(pm);
        m->pmap = pm;
        maps.push_back(m);
        return m;
    }

    // uvm_map with the caller's object reference taken as callers do.
    int map_at(struct vm_map* m, vaddr_t* va, vsize_t size, struct uvm_object* uobj, voff_t off, uint32_t word,
               vsize_t align = 0) {
        // uvm_map takes over the caller's reference when it succeeds, even if the mapping merges
        // into a neighbour. On failure the caller still owns it and drops it here.
        if (uobj != nullptr) uobj->uo_refs++;
        int error = uvm_map(m, va, size, uobj, off, align, word);
        if (error != 0 && uobj != nullptr) uobj->uo_refs--;
        return error;
    }

    // Runs the list checker and the tree checker. Their console text is fetched only when a check
    // fails, so the failure says what was wrong.
    static void expect_sane(struct vm_map* m) {
        EXPECT_EQ(_uvm_map_sanity(m), 0) << host::console_take();
        EXPECT_EQ(_uvm_tree_sanity(m), 0) << host::console_take();
    }
};

// The protection, inheritance and advice part of a mapping word, with no UMF_ flags; tests or
// those in.
constexpr uint32_t RW = UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL, 0);

// The list is circular and ends at the header, so an empty map gives an empty vector. The pointers
// go stale once an entry is removed or merged away.
std::vector<struct vm_map_entry*> entries(struct vm_map* m) {
    std::vector<struct vm_map_entry*> v;
    for (struct vm_map_entry* e = m->header.next; e != &m->header; e = e->next) v.push_back(e);
    return v;
}

// ---- The property test.

// What a page of the model holds.
struct cell {
    int obj;  // -1 anonymous
    // In bytes. Anonymous pages store 0, and the comparison also forces 0 for them, so their
    // entries' offsets are not checked.
    voff_t off;
    vm_prot_t prot, maxprot;
    vm_inherit_t inh;
    int adv;
    // The default lets a new mapping be written with six values, which also resets a page that was
    // wired before it was removed.
    int wired = 0;
    bool operator==(const cell& o) const {
        // Every field takes part, so a change that reaches one page too many or too few is caught
        // at that page.
        return obj == o.obj && off == o.off && prot == o.prot && maxprot == o.maxprot && inh == o.inh &&
               adv == o.adv && wired == o.wired;
    }
};

struct model {
    vaddr_t lo, hi;
    std::map<vaddr_t, cell> pages;
    bool free_range(vaddr_t s, vsize_t len) const {
        // The last test rejects a length that wraps past the top of the address space.
        if (s < lo || s + len > hi || s + len < s) return false;
        for (vaddr_t a = s; a < s + len; a += PG)
            if (pages.count(a) != 0) return false;
        return true;
    }
    // The lowest start at or above from where len fits (aligned), or 0.
    vaddr_t first_fit(vaddr_t from, vsize_t len, vsize_t align) const {
        // Tries each page in turn, so it is slow but has no gaps or tree of its own to get wrong.
        for (vaddr_t s = from; s + len <= hi; s += PG) {
            if (align != 0 && s % align != 0) continue;
            if (free_range(s, len)) return s;
        }
        return 0;
    }
    // The highest start at or below from where len fits, or 0.
    vaddr_t last_fit(vaddr_t from, vsize_t len) const {
        // Stops at lo, which is well above 0 here, so the unsigned step down cannot wrap, and 0 is
        // free to mean no fit.
        for (vaddr_t s = from; s >= lo; s -= PG)
            if (free_range(s, len)) return s;
        return 0;
    }
};

class map_property : public map_fixture, public ::testing::WithParamInterface<bool> {};

TEST_P(map_property, random_operations_match_the_model) {
    const bool topdown = GetParam();
    // A new seed for each run unless MAP_SEED is set. Base 0 lets the variable be written in
    // decimal or in hex with 0x.
    unsigned seed = std::random_device{}();
    if (const char* s = getenv("MAP_SEED")) seed = static_cast<unsigned>(strtoul(s, nullptr, 0));
    printf("map_property seed=%u (MAP_SEED=%u replays)\n", seed, seed);
    RecordProperty("seed", static_cast<int>(seed));
    std::mt19937 rng(seed);
    // Plain modulo and not a library distribution: the generator's sequence is fixed by the C++
    // standard, the distributions' results are not, so a seed replays the same elsewhere.
    auto rnd = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };

    constexpr vaddr_t LO = 0x100000, NPAGES = 384;
    struct vm_map* m = make_map(LO, LO + NPAGES * PG, topdown ? VMMF_TOPDOWN : 0);
    model mod{LO, LO + NPAGES * PG, {}};
    const vsize_t aligns[] = {0, 4 * PG, 16 * PG};

    int most_entries = 0, searched = 0;
    for (int step = 0; step < 3000; step++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step);
        // The draw picks the operation: 0 to 3 map, 4 and 5 unmap, 6 and 7 protect, 8 inherit, 9
        // advise, 10 wire and 11 unwire.
        const unsigned op = rnd(12);
        // Ranges start from 4 pages below the map to 3 pages past its end, so clamping at both
        // edges is exercised too.
        const vaddr_t a = LO + rnd(NPAGES + 8) * PG - 4 * PG;
        // Whole pages, at least one, so empty ranges do not come up here; they have a test of
        // their own.
        const vsize_t len = (1 + rnd(topdown ? 12 : 20)) * PG;
        if (op < 4) {
            // A mapping: searched or fixed, object or anonymous.
            const int obj = rnd(3) == 0 ? -1 : static_cast<int>(rnd(2));
            // Offsets are multiples of 16 pages, so neighbouring mappings of one object sometimes
            // line up and may merge, but mostly do not.
            const voff_t off = obj < 0 ? 0 : static_cast<voff_t>(rnd(8)) * PG * 16;
            // Gives 1, 2 or 3: read, write or both. A page without access comes about later,
            // through a protection change.
            const vm_prot_t prot = static_cast<vm_prot_t>(1 + rnd(3));
            const bool fixed = rnd(3) == 0;
            const vsize_t align = fixed ? 0 : aligns[rnd(3)];
            const uint32_t word = UVM_MAPFLAG(prot, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL,
                                              (fixed ? UMF_FIXED : 0) | (rnd(4) == 0 ? UMF_NOMERGE : 0));
            vaddr_t va = rnd(4) == 0 ? LO : a;
            // Saved because a successful search overwrites va with the address it chose.
            const vaddr_t hint = va;
            const int error = map_at(m, &va, len, obj < 0 ? nullptr : &objs[obj], off, word, align);
            if (fixed) {
                // A fixed request must succeed exactly when the model has the whole range free and
                // inside the map; a wrong refusal fails as surely as a wrong success.
                ASSERT_EQ(error == 0, mod.free_range(hint, len)) << "fixed at " << std::hex << hint;
            } else if (error == 0) {
                ASSERT_TRUE(mod.free_range(va, len)) << std::hex << va;
                if (align != 0) {
                    EXPECT_EQ(va % align, 0u);
                }
                if (!topdown) {
                    const vaddr_t from = hint < LO ? LO : hint;
                    // Bottom-up, the result must be the lowest fit from the hint, not just a free
                    // one. A hint below the map counts as its first address.
                    EXPECT_EQ(va, mod.first_fit(from, len, align)) << "hint " << std::hex << hint;
                } else if (align == 0 && hint > LO && hint <= LO + NPAGES * PG) {
                    // Top-down, the exact address is checked for unaligned requests with a hint
                    // inside the map or at its end. Otherwise the result must be free and, where
                    // asked, aligned.
                    EXPECT_EQ(va, mod.last_fit(hint, len)) << "hint " << std::hex << hint;
                }
            } else {
                ASSERT_EQ(error, ENOMEM);
                // A refusal is checked against the model for bottom-up requests without alignment;
                // for the rest the error code is all that is asserted.
                if (!topdown && align == 0) {
                    const vaddr_t from = hint < LO ? LO : hint;
                    EXPECT_EQ(mod.first_fit(from, len, 0), 0u) << "hint " << std::hex << hint;
                }
            }
            // Counted to prove at the end that the search itself was reached, as fixed requests do
            // not use it.
            if (error == 0 && !fixed) searched++;
            if (error == 0)
                for (vaddr_t p = 0; p < len; p += PG)
                    mod.pages[va + p] = {obj, obj < 0 ? 0 : off + p, prot, VM_PROT_ALL, UVM_INH_COPY, 0};
        } else if (op < 6) {
            uvm_unmap(m, a, a + len);
            // The range may stick out of the map or cover holes; erasing a page the model does not
            // hold does nothing, as the removal should.
            for (vaddr_t p = a; p < a + len; p += PG) mod.pages.erase(p);
        } else if (op < 8) {
            const vm_prot_t prot = static_cast<vm_prot_t>(rnd(8));
            const bool set_max = rnd(4) == 0;
            // A single page whose maximum is too low refuses the whole call, and the model then
            // changes no page. Holes in the range do not count against it.
            bool allowed = true;
            for (vaddr_t p = a; p < a + len; p += PG) {
                auto it = mod.pages.find(p);
                if (it != mod.pages.end() && (it->second.maxprot & prot) != prot) allowed = false;
            }
            ASSERT_EQ(uvm_map_protect(m, a, a + len, prot, set_max), allowed ? 0 : EACCES);
            if (allowed) {
                for (vaddr_t p = a; p < a + len; p += PG) {
                    auto it = mod.pages.find(p);
                    if (it == mod.pages.end()) continue;
                    // Lowering the maximum also cuts the current protection: with 3 now and a new
                    // maximum of 1, the page ends at 1 and 1.
                    if (set_max) {
                        it->second.prot &= prot;
                        it->second.maxprot = prot;
                    } else {
                        it->second.prot = prot;
                    }
                }
            }
        } else if (op < 9) {
            const vm_inherit_t inh = static_cast<vm_inherit_t>(rnd(5));
            // Value 3 is not an inheritance the map accepts, and it is refused even if nothing is
            // mapped in the range.
            ASSERT_EQ(uvm_map_inherit(m, a, a + len, inh), inh == 3 ? EINVAL : 0);
            if (inh != 3)
                for (vaddr_t p = a; p < a + len; p += PG)
                    if (auto it = mod.pages.find(p); it != mod.pages.end()) it->second.inh = inh;
        } else if (op >= 10) {
            // Wiring through the fault double, or unwiring.
            const bool unwire = op == 11;
            // The model clamps as the map does. A range wholly below the map collapses to an empty
            // one at its own end, and one that starts past the end keeps its start, where nothing
            // is mapped.
            const vaddr_t e0 = a + len > mod.hi ? mod.hi : a + len;
            const vaddr_t s0 = a < LO ? (LO < e0 ? LO : e0) : a;  // clamped as the map clamps
            int want = 0;
            // Two different errors: nothing at the start is EFAULT, a hole further on is EINVAL.
            if (mod.pages.count(s0) == 0) {
                want = EFAULT;
            } else {
                for (vaddr_t p = s0; p < e0; p += PG) {
                    auto it = mod.pages.find(p);
                    // Wiring needs some access on each page and unwiring needs each page wired;
                    // one bad page refuses the whole range.
                    if (it == mod.pages.end() || (unwire ? it->second.wired == 0 : it->second.prot == VM_PROT_NONE))
                        want = EINVAL;
                }
            }
            ASSERT_EQ(uvm_map_pageable(m, a, a + len, unwire, 0), want) << (unwire ? "unwire " : "wire ") << std::hex
                                                                         << a << "+" << len;
            // Wiring adds one to each page, but one unwiring takes the count straight to 0 however
            // often the page was wired.
            if (want == 0)
                for (vaddr_t p = s0; p < e0; p += PG) mod.pages[p].wired = unwire ? 0 : mod.pages[p].wired + 1;
        } else {
            const int adv = static_cast<int>(rnd(4));
            bool any = false;
            for (vaddr_t p = a; p < a + len; p += PG) any = any || mod.pages.count(p) != 0;
            // Unlike inheritance, a bad advice value goes unnoticed when the range holds no entry,
            // because it is looked at entry by entry.
            ASSERT_EQ(uvm_map_advice(m, a, a + len, adv), adv > 2 && any ? EINVAL : 0);
            if (adv <= 2)
                for (vaddr_t p = a; p < a + len; p += PG)
                    if (auto it = mod.pages.find(p); it != mod.pages.end()) it->second.adv = adv;
        }

        // The map against the model, page by page.
        ASSERT_EQ(_uvm_map_sanity(m), 0) << host::console_take();
        ASSERT_EQ(_uvm_tree_sanity(m), 0) << host::console_take();
        // The map's size counts mapped bytes and not the span between its bounds, so holes must
        // not show up in it.
        ASSERT_EQ(m->size, mod.pages.size() * PG);
        if (m->nentries > most_entries) most_entries = m->nentries;
        // Each entry with an object owns one reference, so counting entries per object gives the
        // expected count after splits and merges.
        int refs[2] = {0, 0};
        for (struct vm_map_entry* e : entries(m))
            if (e->object.uvm_obj != nullptr) refs[e->object.uvm_obj - objs]++;
        ASSERT_EQ(objs[0].uo_refs, static_cast<unsigned>(refs[0]));
        ASSERT_EQ(objs[1].uo_refs, static_cast<unsigned>(refs[1]));
        for (vaddr_t p = LO; p < LO + NPAGES * PG; p += PG) {
            struct vm_map_entry* e;
            const bool in = uvm_map_lookup_entry(m, p, &e);
            auto it = mod.pages.find(p);
            ASSERT_EQ(in, it != mod.pages.end()) << std::hex << p;
            if (!in) continue;
            const int obj = e->object.uvm_obj == nullptr ? -1 : static_cast<int>(e->object.uvm_obj - objs);
            // The page's own offset is the entry's offset plus the distance into the entry: the
            // third page of an entry at offset 0x10000 has 0x12000. A split that forgot to move
            // the offset fails here.
            const cell got{obj,          obj < 0 ? 0 : e->offset + (p - e->start),
                           e->protection, e->max_protection,
                           e->inheritance, e->advice,
                           e->wired_count};
            ASSERT_TRUE(got == it->second) << std::hex << p;
        }
    }
    // The runs reached the tree and the searches.
    EXPECT_GT(most_entries, 16);
    // Guards against a run that passes because it did little. The entry count above must pass 16,
    // since lookups use the tree from 16 entries on.
    EXPECT_GT(searched, 100);
}

// Runs the test once in each search direction, with a readable name so that one direction can be
// selected alone.
INSTANTIATE_TEST_SUITE_P(both_directions, map_property, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "topdown" : "bottomup"; });

// ---- Lookup, search and the checkers.

TEST_F(map_fixture, empty_map_lookup_and_search) {
    for (bool topdown : {false, true}) {
        struct vm_map* m = make_map(0x10000, 0x20000, topdown ? VMMF_TOPDOWN : 0);
        struct vm_map_entry* e = nullptr;
        EXPECT_FALSE(uvm_map_lookup_entry(m, 0x12000, &e));
        // With no entries, the entry before any address is the header itself.
        EXPECT_EQ(e, &m->header);
        vaddr_t got = 0;
        EXPECT_EQ(uvm_map_findspace(m, 0x10000, 3 * PG, &got, nullptr, 0, 0, 0), &m->header);
        // The top-down map is given its lowest address as the hint, where nothing fits below, and
        // still finds the space under its top: 0x20000 less three pages is 0x1d000.
        EXPECT_EQ(got, topdown ? 0x20000 - 3 * PG : 0x10000);
    }
}

TEST_F(map_fixture, address_at_an_entry_end_is_after_that_entry) {
    struct vm_map* m = make_map(0x10000, 0x40000);
    vaddr_t va = 0x12000;
    ASSERT_EQ(map_at(m, &va, 2 * PG, nullptr, 0, RW | UMF_FIXED), 0);
    va = 0x20000;
    ASSERT_EQ(map_at(m, &va, PG, nullptr, 0, RW | UMF_FIXED), 0);
    struct vm_map_entry* first = m->header.next;
    // Lookup starts from the hint, so the same question is asked with the hint before, on and
    // after the entry; the answer must not depend on it.
    for (struct vm_map_entry* hint : {&m->header, first, first->next}) {
        m->hint = hint;
        struct vm_map_entry* e = nullptr;
        // The first entry covers 0x12000 up to but not including 0x14000, so its end address is a
        // miss that still names it as the entry before.
        EXPECT_FALSE(uvm_map_lookup_entry(m, 0x14000, &e));
        EXPECT_EQ(e, first);
        EXPECT_TRUE(uvm_map_lookup_entry(m, 0x13fff, &e));
        EXPECT_EQ(e, first);
    }
}

// Up to 15 entries the lookup walks the list; from 16 it asks the tree.
// With the tree hidden only the list walk can still find an entry.
TEST_F(map_fixture, fifteen_entries_walk_the_list_sixteen_use_the_tree) {
    for (int n : {15, 16}) {
        struct vm_map* m = make_map(0x10000, 0x100000);
        for (int i = 0; i < n; i++) {
            vaddr_t va = 0x10000 + 2 * i * PG;
            ASSERT_EQ(map_at(m, &va, PG, nullptr, 0, RW | UMF_FIXED), 0);
        }
        ASSERT_EQ(m->nentries, n);
        // Put back before the first check that can fail, since teardown removes the entries
        // through this same tree.
        struct rb_node* root = m->rb_tree.rbt_root;
        m->rb_tree.rbt_root = nullptr;
        m->hint = m->header.next;
        struct vm_map_entry* e = nullptr;
        // Asks for the eleventh entry while the hint is on the first, so the hint alone cannot
        // answer.
        const bool found = uvm_map_lookup_entry(m, 0x10000 + 2 * 10 * PG, &e);
        m->rb_tree.rbt_root = root;
        EXPECT_EQ(found, n == 15) << n << " entries";
        m->hint = &m->header;
    }
}

TEST_F(map_fixture, fixed_request_that_wraps_fails) {
    // The highest page-aligned address, so the map ends one page short of the wrap.
    const vaddr_t top = ~static_cast<vaddr_t>(PAGE_MASK);
    struct vm_map* m = make_map(top - 64 * PG, top);
    // Four pages from here end at 2 * PG after the wrap. That is below the map's end, so a check
    // of the end alone would accept the request.
    vaddr_t va = top - PG;
    EXPECT_EQ(map_at(m, &va, 4 * PG, nullptr, 0, RW | UMF_FIXED), ENOMEM);
    EXPECT_EQ(m->nentries, 0);
    vaddr_t got;
    EXPECT_EQ(uvm_map_findspace(m, top - PG, 4 * PG, &got, nullptr, 0, 0, UMF_FIXED), nullptr);
    // The same request that fits is taken.
    va = top - 4 * PG;
    EXPECT_EQ(map_at(m, &va, 4 * PG, nullptr, 0, RW | UMF_FIXED), 0);
}

TEST_F(map_fixture, bad_requests_change_nothing) {
    struct vm_map* m = make_map(0x10000, 0x40000);
    vaddr_t va = 0x20000;
    // Protection beyond the maximum.
    EXPECT_EQ(map_at(m, &va, PG, nullptr, 0,
                     UVM_MAPFLAG(VM_PROT_ALL, VM_PROT_READ, UVM_INH_COPY, UVM_ADV_NORMAL, UMF_FIXED)),
              EACCES);
    // Nothing to map.
    EXPECT_EQ(map_at(m, &va, 0, nullptr, 0, RW | UMF_FIXED), EINVAL);
    EXPECT_EQ(map_at(m, &va, 0, nullptr, 0, RW), EINVAL);
    // Reserve reports failure as false, not as an error number.
    EXPECT_FALSE(uvm_map_reserve(m, 0, 0, 0, &va, 0));
    // Below the map, or running past its end.
    va = 0x8000;
    EXPECT_EQ(map_at(m, &va, PG, nullptr, 0, RW | UMF_FIXED), ENOMEM);
    va = 0x3f000;
    // Two pages from 0x3f000 end at 0x41000, one page past the map.
    EXPECT_EQ(map_at(m, &va, 2 * PG, nullptr, 0, RW | UMF_FIXED), ENOMEM);
    EXPECT_EQ(m->nentries, 0);
    EXPECT_EQ(m->size, 0u);
    expect_sane(m);
}

TEST_F(map_fixture, corrupted_gap_is_reported) {
    struct vm_map* m = make_map(0x10000, 0x40000);
    for (vaddr_t a : {0x10000ul, 0x14000ul, 0x20000ul}) {
        vaddr_t va = a;
        // No-merge keeps three entries with known gaps between them.
        ASSERT_EQ(map_at(m, &va, PG, nullptr, 0, RW | UMF_FIXED | UMF_NOMERGE), 0);
    }
    expect_sane(m);
    struct vm_map_entry* mid = m->header.next->next;
    // The middle entry ends at 0x15000 and the next starts at 0x20000, so the true gap is 0xb000;
    // one page more gives the 0xc000 in the message.
    mid->gap += PG;
    EXPECT_EQ(_uvm_tree_sanity(m), -1);
    EXPECT_EQ(host::console_take(), "1/3 gap c000 != b000 \n");
    // Each damaged field is repaired before the next one is tried, so a report can only be about
    // the field just changed, and teardown gets a sound tree.
    mid->gap -= PG;
    m->header.prev->maxgap++;
    EXPECT_EQ(_uvm_tree_sanity(m), -1);
    EXPECT_NE(host::console_take().find("maxgap"), std::string::npos);
    m->header.prev->maxgap--;
    // A first_free past an entry with space after it.
    m->first_free = m->header.prev;
    EXPECT_EQ(_uvm_map_sanity(m), -1);
    EXPECT_NE(host::console_take().find("first_free"), std::string::npos);
    // The header comes before every gap, so it is a valid place for the free-space search to
    // begin.
    m->first_free = &m->header;
    expect_sane(m);
}

// A colour request: with one page colour the colour is ignored; with four
// the chosen page has the wanted colour.
TEST_F(map_fixture, colour_matched_requests) {
    // Globals of the whole kernel, put back at the end so that later tests see the colours they
    // booted with.
    const int saved_n = uvmexp.ncolors, saved_mask = uvmexp.color_mask;
    // The colour is the page number modulo the number of colours. Page 0x41 has colour 1, so going
    // up colour 2 is 0x42 and colour 0 is 0x44; from 0x4f going down, colour 1 is 0x4d.
    struct row {
        int ncolors;
        vsize_t colour;
        bool topdown;
        vaddr_t want;
    } rows[] = {
        {1, 3, false, 0x41000}, {4, 2, false, 0x42000}, {4, 0, false, 0x44000},
        {1, 3, true, 0x4f000},  {4, 2, true, 0x4e000},  {4, 1, true, 0x4d000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.ncolors << " colours, colour " << r.colour << (r.topdown ? " top-down" : ""));
        uvmexp.ncolors = r.ncolors;
        // The mask works because the colour counts used are powers of two.
        uvmexp.color_mask = r.ncolors - 1;
        struct vm_map* m = make_map(0x40000, 0x50000, r.topdown ? VMMF_TOPDOWN : 0);
        vaddr_t va = 0x40000;
        ASSERT_EQ(map_at(m, &va, PG, nullptr, 0, RW | UMF_FIXED), 0);
        va = r.topdown ? 0x4f000 : 0x41000;
        // With UMF_COLORMATCH the alignment argument carries the wanted colour instead.
        ASSERT_EQ(map_at(m, &va, PG, nullptr, 0, RW | UMF_COLORMATCH | UMF_NOMERGE, r.colour), 0);
        EXPECT_EQ(va, r.want) << std::hex << va;
        uvm_unmap(m, vm_map_min(m), vm_map_max(m));
    }
    uvmexp.ncolors = saved_n;
    uvmexp.color_mask = saved_mask;
}

// ---- The lock and its busy mark.

TEST_F(map_fixture, busy_map_refuses_other_writers_and_lets_readers_in) {
    struct vm_map* m = make_map(0x40000, 0x80000);
    vm_map_lock(m);
    EXPECT_TRUE(vm_map_locked_p(m));
    // The timestamp goes up with each exclusive lock. Refused attempts and read locks leave it
    // alone, so it stands at 3 after three successes.
    EXPECT_EQ(m->timestamp, 1u);
    vm_map_busy(m);
    vm_map_unlock(m);
    EXPECT_FALSE(vm_map_locked_p(m));
    // Even the thread that set the mark cannot try the lock...
    EXPECT_FALSE(vm_map_lock_try(m));
    // ... but it can take it, and readers are not held up.
    vm_map_lock(m);
    EXPECT_EQ(m->timestamp, 2u);
    vm_map_unlock(m);
    vm_map_lock_read(m);
    struct vm_map_entry* e;
    EXPECT_FALSE(uvm_map_lookup_entry(m, 0x40000, &e));
    vm_map_unlock_read(m);
    // Another thread's mark: a try-lock mapping gives up at once.
    struct lwp other;
    // The mark is set by hand, as only its address matters and that thread does not run.
    m->busy = &other;
    vaddr_t va = 0x40000;
    EXPECT_EQ(map_at(m, &va, PG, nullptr, 0, RW | UMF_TRYLOCK), EAGAIN);
    // Giving up must happen before an entry is linked in, so the map is still empty.
    EXPECT_EQ(m->nentries, 0);
    vm_map_unbusy(m);
    EXPECT_EQ(m->busy, nullptr);
    EXPECT_TRUE(vm_map_lock_try(m));
    EXPECT_EQ(m->timestamp, 3u);
    vm_map_unlock(m);
    EXPECT_EQ(map_at(m, &va, PG, nullptr, 0, RW | UMF_TRYLOCK), 0);
}

TEST_F(map_fixture, a_writer_sleeps_until_the_busy_mark_clears) {
    struct vm_map* m = make_map(0x40000, 0x80000);
    host::trace.clear();
    vm_map_lock(m);
    vm_map_busy(m);
    vm_map_unlock(m);
    // Has no captures so that it converts to a plain thread function; the map travels through the
    // argument.
    auto writer = [](void* arg) {
        auto* map = static_cast<struct vm_map*>(arg);
        vm_map_lock(map);
        host::trace.push_back("writer");
        vm_map_unlock(map);
    };
    struct lwp* t = host::thread_start("writer", writer, m, 30);
    // Lets the writer run as far as it can. It must stop at the lock, since the mark is still set.
    host::run_ready();
    EXPECT_FALSE(host::thread_done(t));
    // Readers are not held up by the mark.
    vm_map_lock_read(m);
    vm_map_unlock_read(m);
    // Traced before the mark is cleared, so a writer that got through early would appear ahead of
    // it.
    host::trace.push_back("unbusy");
    vm_map_unbusy(m);
    host::run_all();
    EXPECT_TRUE(host::thread_done(t));
    EXPECT_EQ(host::trace, (std::vector<std::string>{"unbusy", "writer"}));
}

// A request that may wait for space sleeps until a removal frees some.
TEST_F(map_fixture, waiting_for_space_until_a_removal) {
    struct vm_map* m = make_map(0x40000, 0x44000);
    vaddr_t va = 0x40000;
    ASSERT_EQ(map_at(m, &va, 4 * PG, nullptr, 0, RW | UMF_FIXED), 0);
    host::trace.clear();
    struct request {
        struct vm_map* m;
        vaddr_t va;
        // Starts at -1, which uvm_map does not return here, so a request that did not finish
        // cannot pass for a success.
        int error;
    } req = {m, 0x40000, -1};
    auto waiter = [](void* arg) {
        auto* r = static_cast<request*>(arg);
        r->error = uvm_map(r->m, &r->va, 2 * PG, nullptr, 0, 0,
                           UVM_MAPFLAG(VM_PROT_READ, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL, UMF_WAITVA));
        host::trace.push_back("mapped");
    };
    struct lwp* t = host::thread_start("waiter", waiter, &req, 30);
    host::run_ready();
    EXPECT_FALSE(host::thread_done(t));
    // The sleeper leaves this flag in the map, which is how a removal knows that someone is
    // waiting.
    EXPECT_NE(m->flags & VMMF_WANTVA, 0);
    host::trace.push_back("unmap");
    uvm_unmap(m, 0x42000, 0x44000);
    // The removal itself clears the flag, before the waiter has had a chance to run.
    EXPECT_EQ(m->flags & VMMF_WANTVA, 0);
    host::run_all();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"unmap", "mapped"}));
    EXPECT_EQ(req.error, 0);
    // The two pages just removed are the only room in the map, so the request must land there.
    EXPECT_EQ(req.va, 0x42000u);
}

// Entries of the pager map come before its lock and never merge.
TEST_F(map_fixture, pager_map_entries_never_merge) {
    struct vm_map* m = make_map(0x40000, 0x80000);
    // The pager map is known by its address, so pointing the global at this map is enough; it is
    // put back before the entries are removed.
    struct vm_map* saved = pager_map;
    pager_map = m;
    for (int i = 0; i < 3; i++) {
        vaddr_t va = 0x40000;
        EXPECT_EQ(map_at(m, &va, PG, nullptr, 0, RW), 0);
        // The same hint three times gives three pages in a row. They would be one entry if merging
        // were allowed.
        EXPECT_EQ(va, 0x40000 + i * PG);
    }
    pager_map = saved;
    EXPECT_EQ(m->nentries, 3);
    // The caller did not pass the no-merge flag, so the map code has added it.
    for (struct vm_map_entry* e : entries(m)) EXPECT_EQ(e->flags, VMEF_NOMERGE);
}

TEST_F(map_fixture, starved_past_fifteen_sixteenths_or_when_waiting) {
    struct vm_map* m = make_map(0x40000, 0x50000);  // 16 pages
    vaddr_t va = 0x40000;
    ASSERT_EQ(map_at(m, &va, 15 * PG, nullptr, 0, RW | UMF_FIXED), 0);
    // Exactly 15 of 16 pages in use is not yet starved; the sixteenth tips it over below.
    EXPECT_FALSE(vm_map_starved_p(m));
    // A waiter alone counts as starvation, whatever the fill, so the flag is set by hand at a fill
    // that was fine a moment ago.
    m->flags |= VMMF_WANTVA;
    EXPECT_TRUE(vm_map_starved_p(m));
    // A removal wakes the waiters and clears the mark.
    uvm_unmap(m, 0x40000, 0x41000);
    EXPECT_EQ(m->flags & VMMF_WANTVA, 0);
    va = 0x40000;
    ASSERT_EQ(map_at(m, &va, PG, nullptr, 0, RW | UMF_FIXED), 0);
    EXPECT_FALSE(vm_map_starved_p(m));
    va = 0x4f000;
    ASSERT_EQ(map_at(m, &va, PG, nullptr, 0, RW | UMF_FIXED), 0);
    EXPECT_TRUE(vm_map_starved_p(m));
    // No room left: the search fails without waiting.
    va = 0x40000;
    EXPECT_EQ(map_at(m, &va, PG, nullptr, 0, RW), ENOMEM);
}

TEST_F(map_fixture, printers) {
    struct vm_map* m = make_map(0x40000, 0x80000);
    vaddr_t va = 0x41000;
    // Copy-on-write with an object sets both marks, printed below as cow=T and nc=T.
    ASSERT_EQ(map_at(m, &va, 2 * PG, &objs[0], 0x3000, RW | UMF_FIXED | UMF_COPYONW), 0);
    host::pr_output.clear();
    uvm_map_printit(m, true, host::pr_capture);
    struct vm_map_entry* e = m->header.next;
    char want[1024];
    // Pointers, the version and the pmap counts are filled in from the live structures, so the
    // text does not depend on how often the map was locked.
    snprintf(want, sizeof want,
             "MAP %p: [0x40000->0x80000]\n\t#ent=1, sz=8192, ref=1, version=%u, flags=0x1\n"
             "\tpmap=%p(resident=%ld, wired=%ld)\n - %p: 0x41000->0x43000: obj=%p/0x3000, amap=(nil)/0\n"
             "\tsubmap=F, cow=T, nc=T, prot(max)=3/7, inh=1, wc=0, adv=0\n",
             static_cast<void*>(m), m->timestamp, static_cast<void*>(pm),
             static_cast<long>(pm->pm_stats.resident_count), static_cast<long>(pm->pm_stats.wired_count),
             static_cast<void*>(e),
             static_cast<void*>(&objs[0]));
    EXPECT_EQ(host::pr_output, want);

    struct vm_map* saved = kernel_map;
    // uvm_whatis starts from the kernel map, so this map takes its place for one call.
    kernel_map = m;
    host::pr_output.clear();
    uvm_whatis(0x42010, host::pr_capture);
    kernel_map = saved;
    // 0x42010 lies 0x1010 bytes into the entry that starts at 0x41000; the distance is from the
    // entry and not from its page.
    snprintf(want, sizeof want, "%p is %p+%zu from VMMAP %p\n", reinterpret_cast<void*>(0x42010),
             reinterpret_cast<void*>(0x41000), static_cast<size_t>(0x1010), static_cast<void*>(m));
    EXPECT_EQ(host::pr_output, want);
}

// ---- user_va0_disable.

int va0_node() {
    // The node gets its number when it is created, so it is looked up by name. Both a failed query
    // and a missing node give -1.
    struct sysctlnode q;
    memset(&q, 0, sizeof q);
    q.sysctl_flags = SYSCTL_VERSION;
    int path[] = {2, SYSCTL_OP_QUERY};
    static struct sysctlnode kids[64];
    size_t sz = sizeof kids;
    if (old_sysctl(path, 2, kids, &sz, &q, sizeof q, nullptr) != 0) return -1;
    // The size comes back as the number of bytes filled in, so this visits just the nodes
    // returned.
    for (size_t i = 0; i < sz / sizeof kids[0]; i++)
        if (strcmp(kids[i].sysctl_name, "user_va0_disable") == 0) return kids[i].sysctl_num;
    return -1;
}

TEST_F(map_fixture, user_va0_disable_switch) {
    sysctl_basenode_init();
    // The sysctl tree outlives the fixture, so the node is added only when it is not there yet.
    if (va0_node() < 0) sysctl_uvmmap_setup(nullptr);
    int path[] = {2, va0_node()};
    ASSERT_GT(path[1], 0);
    auto write = [&](int v) { return old_sysctl(path, 2, nullptr, nullptr, &v, sizeof v, nullptr); };
    auto read = [&] {
        int v = -1;
        size_t len = sizeof v;
        EXPECT_EQ(old_sysctl(path, 2, &v, &len, nullptr, 0, nullptr), 0);
        return v;
    };
    EXPECT_EQ(read(), 1);
    // A value other than 0 or 1 is accepted and stored as 1.
    EXPECT_EQ(write(5), 0);
    EXPECT_EQ(read(), 1);
    EXPECT_EQ(user_va0_disable, 1);
    // Turning it off needs the privilege.
    EXPECT_EQ(write(0), EPERM);
    EXPECT_EQ(read(), 1);

    struct vm_map* m = make_map(0, 0x100000);
    vaddr_t va = 0;
    // A fixed mapping at address 0 is refused while the switch is on, even though the map itself
    // begins at 0.
    EXPECT_EQ(map_at(m, &va, PG, nullptr, 0, RW | UMF_FIXED), EACCES);
    // Grants this one privilege from here to the end of the test, when the object goes out of
    // scope.
    kauth_test::answering allow(KA_ALLOW, KAUTH_SYSTEM_MAP_VA_ZERO);
    EXPECT_EQ(write(0), 0);
    EXPECT_EQ(read(), 0);
    va = 0;
    EXPECT_EQ(map_at(m, &va, PG, nullptr, 0, RW | UMF_FIXED), 0);
    EXPECT_EQ(write(7), 0);
    // Switching back on stores 1 again, whatever nonzero value was written.
    EXPECT_EQ(read(), 1);
}

// ---- Merging without amaps.

struct piece {
    vaddr_t at;  // pages from the map's start
    vsize_t pages;
    voff_t off;  // object offset in pages
    uint32_t flags;
};
// An expected entry, in pages like piece, so the table can be read without converting addresses.
struct span {
    vaddr_t at, pages;
    voff_t off;
};

TEST_F(map_fixture, object_mappings_merge_with_compatible_neighbours) {
    struct merge_case {
        const char* what;
        std::vector<piece> maps;
        std::vector<span> want;
    };
    // Pieces are mapped in the order written, and that order matters: the hole case maps pages 0
    // and 2 first, so page 1 has to join both sides at once.
    const merge_case cases[] = {
        {"contiguous offsets join", {{0, 2, 0, 0}, {2, 2, 2, 0}}, {{0, 4, 0}}},
        {"in front joins too", {{4, 2, 4, 0}, {2, 2, 2, 0}}, {{2, 4, 2}}},
        {"a gap in the offsets keeps them apart", {{0, 2, 0, 0}, {2, 2, 3, 0}}, {{0, 2, 0}, {2, 2, 3}}},
        {"filling a hole joins three", {{0, 1, 0, 0}, {2, 1, 2, 0}, {1, 1, 1, 0}}, {{0, 3, 0}}},
        {"no-merge never joins", {{0, 2, 0, 0}, {2, 2, 2, UMF_NOMERGE}}, {{0, 2, 0}, {2, 2, 2}}},
        {"later mappings skip a no-merge entry",
         {{0, 2, 0, UMF_NOMERGE}, {2, 2, 2, 0}},
         {{0, 2, 0}, {2, 2, 2}}},
        {"different protection keeps them apart",
         {{0, 2, 0, 0}, {2, 2, 2, 0x1000000}},
         {{0, 2, 0}, {2, 2, 2}}},
    };
    for (const merge_case& c : cases) {
        SCOPED_TRACE(c.what);
        struct vm_map* m = make_map(0x40000, 0x80000);
        for (const piece& p : c.maps) {
            vaddr_t va = 0x40000 + p.at * PG;
            // 0x1000000 in the table: read-only instead of read-write.
            uint32_t word = (p.flags & 0x1000000) != 0
                                ? UVM_MAPFLAG(VM_PROT_READ, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL, 0)
                                : RW;
            // Only the no-merge bit goes on to the map; the table's own read-only bit must not
            // reach the mapping word.
            ASSERT_EQ(map_at(m, &va, p.pages * PG, &objs[0], p.off * PG, word | UMF_FIXED | (p.flags & UMF_NOMERGE)),
                      0);
        }
        std::vector<struct vm_map_entry*> got = entries(m);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i]->start, 0x40000 + c.want[i].at * PG) << i;
            EXPECT_EQ(got[i]->end, 0x40000 + (c.want[i].at + c.want[i].pages) * PG) << i;
            EXPECT_EQ(got[i]->offset, c.want[i].off * PG) << i;
        }
        // Each entry holds exactly one object reference.
        EXPECT_EQ(objs[0].uo_refs, got.size());
        // Merging must not change the bytes mapped, so the expected size is the sum over the table
        // row.
        EXPECT_EQ(m->size, [&] {
            vsize_t s = 0;
            for (const span& w : c.want) s += w.pages * PG;
            return s;
        }());
        expect_sane(m);
        uvm_unmap(m, vm_map_min(m), vm_map_max(m));
        EXPECT_EQ(objs[0].uo_refs, 0u);
    }
}

TEST_F(map_fixture, anonymous_mappings_merge_without_amaps) {
    struct vm_map* m = make_map(0x40000, 0x80000);
    // The last address fills the hole between the first two and joins both neighbours, leaving one
    // entry of three pages.
    for (vaddr_t at : {0x40000ul, 0x42000ul, 0x41000ul}) {
        vaddr_t va = at;
        ASSERT_EQ(map_at(m, &va, PG, nullptr, 0, RW | UMF_FIXED), 0);
    }
    EXPECT_EQ(m->nentries, 1);
    EXPECT_EQ(m->header.next->end, 0x43000u);
    expect_sane(m);
}

TEST_F(map_fixture, removing_the_middle_keeps_offsets) {
    struct vm_map* m = make_map(0x40000, 0x80000);
    vaddr_t va = 0x40000;
    ASSERT_EQ(map_at(m, &va, 4 * PG, &objs[1], 0x10000, RW | UMF_FIXED), 0);
    uvm_unmap(m, 0x41000, 0x42000);
    std::vector<struct vm_map_entry*> got = entries(m);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->start, 0x40000u);
    EXPECT_EQ(got[0]->end, 0x41000u);
    EXPECT_EQ(got[0]->offset, 0x10000u);
    EXPECT_EQ(got[1]->start, 0x42000u);
    EXPECT_EQ(got[1]->end, 0x44000u);
    // The second piece starts two pages into the old entry, so its offset is 0x10000 + 0x2000.
    EXPECT_EQ(got[1]->offset, 0x12000u);
    // One mapping became two entries, so the split has taken a second reference.
    EXPECT_EQ(objs[1].uo_refs, 2u);
    EXPECT_EQ(m->size, 3 * PG);
    // A removal across holes takes only what is inside.
    uvm_unmap(m, 0x3f000, 0x43000);
    // That range began below the map and ran over the hole. It took the first piece and one page
    // of the second, whose last page is left with its offset moved on to 0x13000.
    got = entries(m);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->start, 0x43000u);
    EXPECT_EQ(got[0]->offset, 0x13000u);
    EXPECT_EQ(objs[1].uo_refs, 1u);
    expect_sane(m);
}

// Splits left by range operations are undone only by an explicit merge.
TEST_F(map_fixture, trymerge_joins_split_neighbours_back) {
    struct vm_map* m = make_map(0x40000, 0x80000);
    vaddr_t va = 0x40000;
    ASSERT_EQ(map_at(m, &va, 4 * PG, &objs[0], 0x6000, RW | UMF_FIXED), 0);
    // Cuts the four-page entry into one, two and one. The next call makes the three alike again
    // but leaves them apart.
    ASSERT_EQ(uvm_map_protect(m, 0x41000, 0x43000, VM_PROT_READ, false), 0);
    ASSERT_EQ(uvm_map_protect(m, 0x41000, 0x43000, VM_PROT_READ | VM_PROT_WRITE, false), 0);
    ASSERT_EQ(m->nentries, 3);
    EXPECT_EQ(objs[0].uo_refs, 3u);
    // The merge edits the list and the tree in place and expects the map to be locked by its
    // caller.
    vm_map_lock(m);
    struct vm_map_entry* mid = m->header.next->next;
    m->hint = mid->next;  // the merge must move it off the entry it frees
    // The result is the number of neighbours absorbed, here one on each side.
    EXPECT_EQ(uvm_mapent_trymerge(m, mid, 0), 2);
    vm_map_unlock(m);
    ASSERT_EQ(m->nentries, 1);
    // The entry passed in is the one that survives and grows, so the caller's pointer stays good
    // while its neighbours are freed.
    EXPECT_EQ(m->header.next, mid);
    EXPECT_EQ(mid->start, 0x40000u);
    EXPECT_EQ(mid->end, 0x44000u);
    EXPECT_EQ(mid->offset, 0x6000u);
    // Both absorbed entries gave up their object reference.
    EXPECT_EQ(objs[0].uo_refs, 1u);
    expect_sane(m);
    // A no-merge entry stays as it is.
    va = 0x44000;
    // Offset 0xa000 follows on from 0x6000 plus four pages, so nothing but the flag keeps this
    // entry apart.
    ASSERT_EQ(map_at(m, &va, PG, &objs[0], 0xa000, RW | UMF_FIXED | UMF_NOMERGE), 0);
    vm_map_lock(m);
    EXPECT_EQ(uvm_mapent_trymerge(m, m->header.prev, 0), 0);
    vm_map_unlock(m);
    EXPECT_EQ(m->nentries, 2);
}

// ---- Wiring through the fault double.

struct wiring : map_fixture {
    struct vm_map* m = nullptr;
    // Three entries side by side, then a gap, then one more.
    void SetUp() override {
        map_fixture::SetUp();
        m = make_map(0x40000, 0x80000);
        // Neighbours differ in protection, which is what keeps the three from merging into one
        // entry.
        const vm_prot_t prots[] = {VM_PROT_READ, VM_PROT_READ | VM_PROT_WRITE, VM_PROT_READ};
        for (int i = 0; i < 3; i++) {
            vaddr_t va = 0x40000 + i * 2 * PG;
            ASSERT_EQ(map_at(m, &va, 2 * PG, nullptr, 0,
                             UVM_MAPFLAG(prots[i], VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL, UMF_FIXED)),
                      0);
        }
        vaddr_t va = 0x50000;
        ASSERT_EQ(map_at(m, &va, PG, nullptr, 0, RW | UMF_FIXED), 0);
    }
    // In address order, so the fourth number belongs to the entry beyond the gap.
    std::vector<int> counts() {
        std::vector<int> v;
        for (struct vm_map_entry* e : entries(m)) v.push_back(e->wired_count);
        return v;
    }
};

TEST_F(wiring, twice_counts_two_and_one_unwire_clears) {
    ASSERT_EQ(uvm_map_pageable(m, 0x40000, 0x46000, false, 0), 0);
    // The entries are already wired, so this round raises the counts and faults nothing in.
    ASSERT_EQ(uvm_map_pageable(m, 0x40000, 0x46000, false, 0), 0);
    EXPECT_EQ(counts(), (std::vector<int>{2, 2, 2, 0}));
    // Only the first wiring faults pages in.
    EXPECT_EQ(wire_calls.size(), 3u);
    // Wiring marks the map busy while it faults pages in; the mark must be gone when the call
    // returns.
    EXPECT_EQ(m->busy, nullptr);
    wire_calls.clear();
    ASSERT_EQ(uvm_map_pageable(m, 0x40000, 0x46000, true, 0), 0);
    EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0}));
    // One call for each entry, although each had been wired twice.
    ASSERT_EQ(wire_calls.size(), 3u);
    for (const wire_call& w : wire_calls) EXPECT_FALSE(w.wire);
    // Unwiring what is not wired is refused.
    EXPECT_EQ(uvm_map_pageable(m, 0x40000, 0x42000, true, 0), EINVAL);
    expect_sane(m);
}

TEST_F(wiring, part_of_an_entry_is_clipped) {
    // The range starts in the middle of the first entry and ends in the middle of the second. Both
    // are cut in two, which makes six entries with the inner two wired.
    ASSERT_EQ(uvm_map_pageable(m, 0x41000, 0x43000, false, 0), 0);
    EXPECT_EQ(counts(), (std::vector<int>{0, 1, 1, 0, 0, 0}));
    expect_sane(m);
}

TEST_F(wiring, protection_none_or_a_hole_fails_with_counts_unchanged) {
    ASSERT_EQ(uvm_map_pageable(m, 0x40000, 0x42000, false, 0), 0);
    wire_calls.clear();
    ASSERT_EQ(uvm_map_protect(m, 0x44000, 0x46000, VM_PROT_NONE, false), 0);
    // The first two entries are fit to wire, but the third allows no access. The whole range is
    // checked before a count is raised, so nothing has to be undone.
    EXPECT_EQ(uvm_map_pageable(m, 0x40000, 0x46000, false, 0), EINVAL);
    EXPECT_EQ(counts(), (std::vector<int>{1, 0, 0, 0}));
    // The range runs into the hole after the third entry.
    EXPECT_EQ(uvm_map_pageable(m, 0x40000, 0x48000, false, 0), EINVAL);
    EXPECT_EQ(counts(), (std::vector<int>{1, 0, 0, 0}));
    // Both refusals came before the fault handler was called.
    EXPECT_TRUE(wire_calls.empty());
    // Nothing mapped at the start.
    EXPECT_EQ(uvm_map_pageable(m, 0x46000, 0x51000, false, 0), EFAULT);
    // 0x46000 is the end of the third entry, so the range starts in the gap and both directions
    // report EFAULT.
    EXPECT_EQ(uvm_map_pageable(m, 0x46000, 0x51000, true, 0), EFAULT);
}

TEST_F(wiring, a_failing_fault_undoes_the_wiring) {
    ASSERT_EQ(uvm_map_pageable(m, 0x40000, 0x42000, false, 0), 0);
    wire_calls.clear();
    // The start of the third entry, so the failure comes after the second has been wired.
    wire_fail_at = 0x44000;
    EXPECT_EQ(uvm_map_pageable(m, 0x40000, 0x46000, false, 0), EFAULT);
    EXPECT_EQ(counts(), (std::vector<int>{1, 0, 0, 0}));
    // The second entry was wired in this call and is unwired again; the
    // first keeps its earlier wiring.
    ASSERT_EQ(wire_calls.size(), 3u);
    // The first entry was wired beforehand and needs no fault, so the log reads: wire the second,
    // wire the third and fail, unwire the second.
    EXPECT_TRUE(wire_calls[0].wire);
    EXPECT_EQ(wire_calls[0].start, 0x42000u);
    EXPECT_TRUE(wire_calls[1].wire);
    EXPECT_FALSE(wire_calls[2].wire);
    EXPECT_EQ(wire_calls[2].start, 0x42000u);
    EXPECT_EQ(m->busy, nullptr);
}

TEST_F(wiring, wire_future_wires_an_entry_raised_from_none) {
    ASSERT_EQ(uvm_map_protect(m, 0x42000, 0x44000, VM_PROT_NONE, false), 0);
    // Marks the map for later mappings without wiring what is there, so the counts stay at 0.
    ASSERT_EQ(uvm_map_pageable_all(m, UVM_WIRE_FUTURE, 0), 0);
    EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0}));
    ASSERT_EQ(uvm_map_protect(m, 0x42000, 0x44000, VM_PROT_READ, false), 0);
    // Only the entry that went from no access to readable is wired. The others were accessible
    // before and are left alone.
    EXPECT_EQ(counts(), (std::vector<int>{0, 1, 0, 0}));
    // With no flags this unwires whatever is wired and takes the future mark off the map.
    ASSERT_EQ(uvm_map_pageable_all(m, 0, 0), 0);
    EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(m->flags & VMMF_WIREFUTURE, 0);
}

// An empty range inside an entry changes nothing: no split, no count, and
// above all no empty entry, which fork's amap copy would ask 0 slots for.
TEST_F(map_fixture, an_empty_range_inside_an_entry_changes_nothing) {
    if (uvm_vmspace_cache == nullptr) GTEST_SKIP();
    // Pairs a call with its expected result. The calls are plain function pointers, which the
    // capture-less lambdas below turn into.
    struct range_case {
        const char* name;
        int (*call)(struct vm_map*, vaddr_t);
        int result;
    };
    const range_case cases[] = {
        {"wire", [](struct vm_map* m, vaddr_t a) { return uvm_map_pageable(m, a, a, false, 0); }, 0},
        {"unwire", [](struct vm_map* m, vaddr_t a) { return uvm_map_pageable(m, a, a, true, 0); }, 0},
        {"protect", [](struct vm_map* m, vaddr_t a) { return uvm_map_protect(m, a, a, VM_PROT_READ, false); }, 0},
        {"protect max", [](struct vm_map* m, vaddr_t a) { return uvm_map_protect(m, a, a, VM_PROT_READ, true); }, 0},
        {"inherit", [](struct vm_map* m, vaddr_t a) { return uvm_map_inherit(m, a, a, UVM_INH_SHARE); }, 0},
        {"advice", [](struct vm_map* m, vaddr_t a) { return uvm_map_advice(m, a, a, UVM_ADV_RANDOM); }, 0},
        {"clean free", [](struct vm_map* m, vaddr_t a) { return uvm_map_clean(m, a, a, PGO_FREE); }, 0},
        {"clean deactivate", [](struct vm_map* m, vaddr_t a) { return uvm_map_clean(m, a, a, PGO_DEACTIVATE); }, 0},
        {"willneed", [](struct vm_map* m, vaddr_t a) { return uvm_map_willneed(m, a, a); }, 0},
        {"submap", [](struct vm_map* m, vaddr_t a) { return uvm_map_submap(m, a, a, m); }, EINVAL},
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(c.name);
        struct vmspace* vm = uvmspace_alloc(0x10000, 0x800000, false);
        struct vm_map* m = &vm->vm_map;
        vaddr_t va = 0x20000;
        // Private anonymous memory: no amap yet, so wiring would make one.
        ASSERT_EQ(uvm_map(m, &va, 4 * PG, nullptr, 0, 0, RW | UMF_FIXED | UMF_COPYONW), 0);
        // The address is in the middle of the entry, so a careless clip there would show up as a
        // second entry.
        EXPECT_EQ(c.call(m, va + 2 * PG), c.result);
        std::vector<struct vm_map_entry*> got = entries(m);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->start, va);
        EXPECT_EQ(got[0]->end, va + 4 * PG);
        EXPECT_EQ(got[0]->wired_count, 0);
        EXPECT_EQ(got[0]->inheritance, UVM_INH_COPY);
        EXPECT_EQ(got[0]->protection, VM_PROT_READ | VM_PROT_WRITE);
        EXPECT_TRUE(wire_calls.empty());
        expect_sane(m);
        // Fork walks the entries and copies their amaps, so an empty entry that the checks above
        // had missed would fail here.
        struct vmspace* child = uvmspace_fork(vm);
        EXPECT_EQ(entries(&child->vm_map).size(), 1u);
        uvmspace_free(child);
        uvmspace_free(vm);
    }
}

// Clipping at an entry's own edge would leave an empty piece.
TEST_F(map_fixture, clipping_at_an_entry_edge_panics) {
    struct vm_map* m = make_map(0x40000, 0x80000);
    vaddr_t va = 0x40000;
    ASSERT_EQ(map_at(m, &va, 2 * PG, nullptr, 0, RW | UMF_FIXED), 0);
    struct vm_map_entry* e = m->header.next;
    // The end is moved to the entry's own start, or below the start to its own end; either would
    // leave a piece of length 0. The panic comes before the list is changed.
    HOST_EXPECT_PANIC(uvm_map_clip_end(m, e, e->start), "uvm_map_clip_end");
    HOST_EXPECT_PANIC(uvm_map_clip_start(m, e, e->end), "uvm_map_clip_start");
    EXPECT_EQ(entries(m).size(), 1u);
    expect_sane(m);
}

TEST_F(map_fixture, checkprot_needs_every_byte_with_the_protection) {
    struct vm_map* m = make_map(0x40000, 0x80000);
    vaddr_t va = 0x40000;
    ASSERT_EQ(map_at(m, &va, 2 * PG, nullptr, 0, RW | UMF_FIXED), 0);
    va = 0x42000;
    ASSERT_EQ(map_at(m, &va, 2 * PG, nullptr, 0,
                     UVM_MAPFLAG(VM_PROT_READ, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL, UMF_FIXED)),
              0);
    // A range fails if it touches an entry without the protection, runs past the last entry or
    // starts below the first. An empty range asks for nothing and passes.
    struct {
        vaddr_t s, e;
        vm_prot_t p;
        bool want;
    } rows[] = {
        {0x40000, 0x44000, VM_PROT_READ, true},   {0x40000, 0x44000, VM_PROT_WRITE, false},
        {0x40000, 0x42000, VM_PROT_WRITE, true},  {0x43000, 0x45000, VM_PROT_READ, false},
        {0x3f000, 0x41000, VM_PROT_READ, false},  {0x41000, 0x41000, VM_PROT_WRITE, true},
    };
    // The check walks the entries and so needs the map held, though a read lock is enough.
    vm_map_lock_read(m);
    for (auto& r : rows) EXPECT_EQ(uvm_map_checkprot(m, r.s, r.e, r.p), r.want) << std::hex << r.s << "-" << r.e;
    vm_map_unlock_read(m);
}

TEST_F(map_fixture, clean_and_willneed_reach_each_objects_pages) {
    struct vm_map* m = make_map(0x40000, 0x80000);
    vaddr_t va = 0x40000;
    ASSERT_EQ(map_at(m, &va, 2 * PG, &objs[0], 0x10000, RW | UMF_FIXED), 0);
    va = 0x42000;
    ASSERT_EQ(map_at(m, &va, 2 * PG, nullptr, 0, RW | UMF_FIXED), 0);
    va = 0x44000;
    ASSERT_EQ(map_at(m, &va, 2 * PG, &objs[1], 0x20000, RW | UMF_FIXED), 0);
    put_calls.clear();
    // Clean (1) plus deactivate (4): each object over the part in range,
    // always with clean.
    ASSERT_EQ(uvm_map_clean(m, 0x41000, 0x45000, 0x4), 0);
    // The anonymous entry in the middle of the range has no object and no amap, so two puts
    // remain.
    ASSERT_EQ(put_calls.size(), 2u);
    EXPECT_EQ(put_calls[0].uobj, &objs[0]);
    // 0x41000 is one page into the entry, so the put starts one page past the entry's offset
    // 0x10000; the second starts at its own offset because the range covers its first page.
    EXPECT_EQ(put_calls[0].start, 0x11000u);
    EXPECT_EQ(put_calls[0].end, 0x12000u);
    EXPECT_EQ(put_calls[0].flags, 0x5);
    EXPECT_EQ(put_calls[1].uobj, &objs[1]);
    EXPECT_EQ(put_calls[1].start, 0x20000u);
    EXPECT_EQ(put_calls[1].end, 0x21000u);
    readaheads.clear();
    EXPECT_EQ(uvm_map_willneed(m, 0x41000, 0x45000), 0);
    // One read-ahead per object, from the range's start up to the next
    // 64 KB boundary of the object.
    ASSERT_EQ(readaheads.size(), 2u);
    EXPECT_EQ(readaheads[0].uobj, &objs[0]);
    EXPECT_EQ(readaheads[0].start, 0x11000u);
    EXPECT_EQ(readaheads[0].end, 0x20000u);
    EXPECT_EQ(readaheads[1].uobj, &objs[1]);
    EXPECT_EQ(readaheads[1].start, 0x20000u);
    // This one starts on a boundary, so it runs a full 64 KB, while the first stopped short at
    // 0x20000.
    EXPECT_EQ(readaheads[1].end, 0x30000u);

    // Refusals, before any page is touched.
    ASSERT_EQ(uvm_map_pageable(m, 0x44000, 0x46000, false, 0), 0);
    put_calls.clear();
    struct {
        vaddr_t s, e;
        int flags;
        int want;
    } rows[] = {
        {0x40000, 0x46000, 0x8, EBUSY},   // freeing wired pages
        {0x40000, 0x47000, 0x1, EFAULT},  // runs into a hole
        {0x46000, 0x47000, 0x1, EFAULT},  // starts in one
    };
    for (auto& r : rows) EXPECT_EQ(uvm_map_clean(m, r.s, r.e, r.flags), r.want) << std::hex << r.s;
    // The whole range is examined first. Even the range whose first entries are fine sends nothing
    // to the pager when a hole or a wired entry follows.
    EXPECT_TRUE(put_calls.empty());
}

// ---- Extraction.

TEST_F(map_fixture, extraction_copies_object_ranges) {
    struct vm_map* src = make_map(0x40000, 0x80000);
    struct vm_map* dst = make_map(0x100000, 0x200000);
    vaddr_t va = 0x40000;
    ASSERT_EQ(map_at(src, &va, 4 * PG, &objs[0], 0x8000, RW | UMF_FIXED), 0);
    // Serves as the hint and then receives the address. 0 is below the destination map, so the
    // search starts at its lowest address.
    vaddr_t dva = 0;
    ASSERT_EQ(uvm_map_extract(src, 0x41000, 2 * PG, dst, &dva, 0), 0);
    EXPECT_EQ(dva, 0x100000u);
    std::vector<struct vm_map_entry*> got = entries(dst);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->end - got[0]->start, 2 * PG);
    // One page into the source mapping: 0x8000 + 0x1000.
    EXPECT_EQ(got[0]->offset, 0x9000u);
    EXPECT_EQ(got[0]->object.uvm_obj, &objs[0]);
    EXPECT_EQ(dst->size, 2 * PG);
    // The source was split around the range; every piece holds a reference.
    EXPECT_EQ(src->nentries, 3);
    // Three pieces in the source and one entry in the destination.
    EXPECT_EQ(objs[0].uo_refs, 4u);
    expect_sane(src);
    expect_sane(dst);
    // Moving takes the range out of the source.
    ASSERT_EQ(uvm_map_extract(src, 0x41000, 2 * PG, dst, &dva, UVM_EXTRACT_REMOVE), 0);
    EXPECT_EQ(src->size, 2 * PG);
    EXPECT_EQ(dst->size, 4 * PG);
    // The source loses its middle piece and the destination gains an entry, so the total stays at
    // four: two on each side.
    EXPECT_EQ(objs[0].uo_refs, 4u);
    expect_sane(src);
    expect_sane(dst);
}

TEST_F(map_fixture, contiguous_extraction_over_a_hole_leaves_no_reservation) {
    struct vm_map* src = make_map(0x40000, 0x80000);
    struct vm_map* dst = make_map(0x100000, 0x200000);
    for (vaddr_t a : {0x40000ul, 0x43000ul}) {
        vaddr_t va = a;
        // Two mappings with a one-page hole at 0x42000 between them.
        ASSERT_EQ(map_at(src, &va, 2 * PG, &objs[0], 0, RW | UMF_FIXED), 0);
    }
    const unsigned refs = objs[0].uo_refs;
    // The first range meets the hole in its middle, the second starts in it.
    for (vaddr_t from : {0x40000ul, 0x42000ul}) {
        SCOPED_TRACE(from);
        vaddr_t dva = 0;
        EXPECT_EQ(uvm_map_extract(src, from, 4 * PG, dst, &dva, UVM_EXTRACT_CONTIG), EINVAL);
        EXPECT_EQ(dst->nentries, 0);
        EXPECT_EQ(dst->size, 0u);
        // The first range would end inside the second source entry, so an unchanged count also
        // shows that no entry was clipped before the refusal.
        EXPECT_EQ(objs[0].uo_refs, refs);
        expect_sane(dst);
    }
    // Without the flag the hole is simply skipped.
    vaddr_t dva = 0;
    EXPECT_EQ(uvm_map_extract(src, 0x40000, 5 * PG, dst, &dva, 0), 0);
    // Five pages of source with one missing. The copy keeps the hole, so it has two entries and
    // four mapped pages.
    EXPECT_EQ(dst->size, 4 * PG);
    EXPECT_EQ(dst->nentries, 2);
    expect_sane(dst);
}

// ---- Reserve and replace, submaps.

TEST_F(map_fixture, reserved_space_is_a_placeholder_until_replaced) {
    struct vm_map* m = make_map(0x40000, 0x80000);
    vaddr_t va = 0;
    // Rounded up to three whole pages, as the entry's length shows.
    ASSERT_TRUE(uvm_map_reserve(m, 3 * PG - 100, 0, 0, &va, 0));
    EXPECT_EQ(va, 0x40000u);
    struct vm_map_entry* e = m->header.next;
    EXPECT_EQ(e->end - e->start, 3 * PG);
    EXPECT_EQ(e->protection, VM_PROT_NONE);
    EXPECT_EQ(e->max_protection, VM_PROT_NONE);
    EXPECT_EQ(e->inheritance, UVM_INH_NONE);
    EXPECT_EQ(e->advice, UVM_ADV_RANDOM);
    EXPECT_EQ(e->flags, VMEF_NOMERGE);
    // Replacing anything but the whole placeholder is refused.
    struct vm_map_entry* old = nullptr;
    vm_map_lock(m);
    // A replacement has to match the placeholder's start and end exactly; this one starts a page
    // late.
    EXPECT_FALSE(uvm_map_replace(m, 0x41000, 0x43000, nullptr, 0, 0, &old));
    vm_map_unlock(m);

    struct vm_map submap;
    // The submap has the same bounds as the placeholder it will take over.
    uvm_map_setup(&submap, 0x40000, 0x43000, 0);
    submap.pmap = pm;
    EXPECT_EQ(uvm_map_submap(m, 0x40000, 0x43000, &submap), 0);
    EXPECT_EQ(m->header.next->etype, VMET_SUBMAP);
    // One reference from the setup and one for the entry that now points to it.
    EXPECT_EQ(submap.ref_count, 2);
    // Protection changes do not reach into a submap.
    EXPECT_EQ(uvm_map_protect(m, 0x40000, 0x43000, VM_PROT_NONE, false), EINVAL);
    uvm_unmap(m, 0x40000, 0x43000);
    expect_sane(m);
}

// ---- Address spaces.

TEST_F(map_fixture, fork_follows_each_entrys_inheritance) {
    if (uvm_vmspace_cache == nullptr) GTEST_SKIP();
    struct vmspace* vm = uvmspace_alloc(0x10000, 0x800000, false);
    struct vm_map* m = &vm->vm_map;
    const vm_inherit_t inh[] = {UVM_INH_SHARE, UVM_INH_COPY, UVM_INH_NONE, UVM_INH_ZERO};
    for (int i = 0; i < 4; i++) {
        vaddr_t va = 0x20000 + i * 4 * PG;
        // These tests call uvm_map directly, so the reference that map_at would take is taken by
        // hand.
        objs[0].uo_refs++;
        ASSERT_EQ(uvm_map(m, &va, 2 * PG, &objs[0], i * 2 * PG, 0,
                          UVM_MAPFLAG(VM_PROT_READ, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL, UMF_FIXED)),
                  0);
        // The mapping word has no room for zero inheritance.
        ASSERT_EQ(uvm_map_inherit(m, va, va + 2 * PG, inh[i]), 0);
    }
    vm->vm_dsize = 7;
    vm->vm_aslr_delta_mmap = 0x3000;
    struct vmspace* child = uvmspace_fork(vm);
    std::vector<struct vm_map_entry*> got = entries(&child->vm_map);
    // Share, copy and zero give the child an entry; the range with no inheritance is simply
    // absent.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(child->vm_map.size, 6 * PG);
    EXPECT_EQ(child->vm_refcnt, 1);
    EXPECT_EQ(child->vm_dsize, 7);
    EXPECT_EQ(child->vm_aslr_delta_mmap, 0x3000u);
    EXPECT_EQ(got[0]->etype, VMET_OBJ);
    // The copied range keeps the object but is marked to be copied on the first write, so the
    // child's writes do not reach the parent's object.
    EXPECT_EQ(got[1]->etype, VMET_OBJ | VMET_COPYONWRITE | VMET_NEEDSCOPY);
    EXPECT_EQ(got[1]->offset, 2 * PG);
    // The zero-inherited range keeps its place and protection, not its object.
    EXPECT_EQ(got[2]->start, 0x2c000u);
    // The fourth mapping sits at 0x20000 plus 12 pages. In the child it is fresh anonymous memory
    // whose amap is still to be made.
    EXPECT_EQ(got[2]->etype, VMET_COPYONWRITE | VMET_NEEDSCOPY);
    EXPECT_EQ(got[2]->object.uvm_obj, nullptr);
    EXPECT_EQ(got[2]->protection, VM_PROT_READ);
    // Four entries in the parent, plus the shared and the copied one in the child; the zero range
    // holds no object.
    EXPECT_EQ(objs[0].uo_refs, 6u);
    expect_sane(&child->vm_map);
    uvmspace_free(child);
    EXPECT_EQ(objs[0].uo_refs, 4u);
    // With two references the first free only lowers the count. The entries, and their hold on the
    // object, go with the second.
    uvmspace_addref(vm);
    uvmspace_free(vm);
    EXPECT_EQ(objs[0].uo_refs, 4u);
    uvmspace_free(vm);
    EXPECT_EQ(objs[0].uo_refs, 0u);
}

// Anonymous memory that already has an amap: a copy-inherited entry
// shares it lazily, a share-inherited one for good.
TEST_F(map_fixture, fork_shares_amaps_by_inheritance) {
    if (uvm_vmspace_cache == nullptr) GTEST_SKIP();
    host::uvm_anon_layer();
    struct fork_case {
        vm_inherit_t inh;
        bool shared_flag;
        bool parent_needs_copy;
    };
    const fork_case cases[] = {
        {UVM_INH_COPY, false, true},
        {UVM_INH_SHARE, true, false},
    };
    for (const fork_case& c : cases) {
        SCOPED_TRACE(c.inh == UVM_INH_COPY ? "copy" : "share");
        struct vmspace* vm = uvmspace_alloc(0x10000, 0x800000, false);
        struct vm_map* m = &vm->vm_map;
        vaddr_t va = 0x20000;
        // The overlay flag has the amap made at once, so there is one to share before any page is
        // touched.
        ASSERT_EQ(uvm_map(m, &va, 2 * PG, nullptr, 0, 0, RW | UMF_FIXED | UMF_OVERLAY | UMF_COPYONW), 0);
        ASSERT_EQ(uvm_map_inherit(m, va, va + 2 * PG, c.inh), 0);
        struct vm_map_entry* pe = m->header.next;
        struct vm_amap* amap = pe->aref.ar_amap;
        ASSERT_NE(amap, nullptr);
        struct vm_anon* anon = uvm_analloc();
        // The anon is put under the amap's lock before it is added, so that holding the one covers
        // the other.
        anon->lock = amap->lock;
        amap_lock(amap);
        // Puts the anon in the second page's slot; PG is the offset within the entry, not an
        // address.
        amap_add(&pe->aref, PG, anon, false);
        amap_unlock(amap);

        struct vmspace* child = uvmspace_fork(vm);
        struct vm_map_entry* ce = child->vm_map.header.next;
        // Fork hands over the same amap for both kinds of inheritance. They differ in the shared
        // flag and in the needs-copy marks.
        EXPECT_EQ(ce->aref.ar_amap, amap);
        EXPECT_EQ(amap_refs(amap), 2);
        EXPECT_EQ(amap_shared_p(amap), c.shared_flag);
        EXPECT_EQ((pe->etype & VMET_NEEDSCOPY) != 0, c.parent_needs_copy);
        EXPECT_EQ((ce->etype & VMET_NEEDSCOPY) != 0, c.inh == UVM_INH_COPY);
        // The child's hold is on the amap, so the anon itself has gained no reference.
        EXPECT_EQ(anon->refs, 1u);
        if (c.inh == UVM_INH_COPY) {
            // The child's first write fault copies the amap, not the pages.
            vm_map_lock(&child->vm_map);
            amap_copy(&child->vm_map, ce, 0, ce->start, ce->end);
            vm_map_unlock(&child->vm_map);
            EXPECT_NE(ce->aref.ar_amap, amap);
            EXPECT_EQ(amap_refs(amap), 1);
            // Both amaps now hold the same anon, one reference each, so the page is still shared.
            EXPECT_EQ(anon->refs, 2u);
        }
        uvmspace_free(child);
        // Freeing the child drops what it had: its own amap and one anon reference in the copy
        // case, just a reference to the shared amap in the other.
        EXPECT_EQ(anon->refs, 1u);
        uvmspace_free(vm);
    }
}

TEST_F(map_fixture, exec_reuses_an_unshared_space_and_replaces_a_shared_one) {
    struct proc p;
    struct lwp l;
    memset(&p, 0, sizeof p);
    memset(&l, 0, sizeof l);
    l.l_proc = &p;
    struct vmspace* vm = uvmspace_alloc(0x10000, 0x800000, false);
    p.p_vmspace = vm;
    vaddr_t va = 0x20000;
    objs[0].uo_refs++;
    ASSERT_EQ(uvm_map(&vm->vm_map, &va, 2 * PG, &objs[0], 0, 0, RW | UMF_FIXED), 0);
    // Exec has to clear this mark, or the new program would inherit wiring that it did not ask
    // for.
    vm->vm_map.flags |= VMMF_WIREFUTURE;
    uvmspace_exec(&l, 0x1000, 0x400000, false);
    // The process is the only user, so its space is emptied and given the new bounds in place.
    EXPECT_EQ(p.p_vmspace, vm);
    EXPECT_EQ(vm->vm_map.nentries, 0);
    EXPECT_EQ(vm->vm_map.size, 0u);
    EXPECT_EQ(objs[0].uo_refs, 0u);
    EXPECT_EQ(vm->vm_map.flags & VMMF_WIREFUTURE, 0);
    EXPECT_EQ(vm_map_min(&vm->vm_map), 0x1000u);
    EXPECT_EQ(vm_map_max(&vm->vm_map), 0x400000u);

    // Shared with another process: that one keeps the old space whole.
    va = 0x20000;
    objs[0].uo_refs++;
    ASSERT_EQ(uvm_map(&vm->vm_map, &va, 2 * PG, &objs[0], 0, 0, RW | UMF_FIXED), 0);
    struct proc p2;
    memset(&p2, 0, sizeof p2);
    uvmspace_share(&p, &p2);
    EXPECT_EQ(vm->vm_refcnt, 2);
    uvmspace_exec(&l, 0x1000, 0x400000, true);
    // With a second user the old space cannot be emptied, so the process moves to a new one and
    // gives up its reference; p2 keeps the mappings.
    ASSERT_NE(p.p_vmspace, vm);
    EXPECT_EQ(p2.p_vmspace, vm);
    EXPECT_EQ(vm->vm_refcnt, 1);
    EXPECT_EQ(vm->vm_map.nentries, 1);
    EXPECT_EQ(objs[0].uo_refs, 1u);
    // The new space takes its search direction from the last argument of exec.
    EXPECT_NE(p.p_vmspace->vm_map.flags & VMMF_TOPDOWN, 0);
    EXPECT_EQ(p.p_vmspace->vm_map.nentries, 0);
    uvmspace_free(p.p_vmspace);
    uvmspace_free(vm);
    EXPECT_EQ(objs[0].uo_refs, 0u);
}

TEST_F(map_fixture, process_fork_and_exit_move_between_spaces) {
    const unsigned krefs = pmap_kernel()->pm_obj.uo_refs;
    uvmspace_init(&vmspace0, pmap_kernel(), 0x1000, 0xeffff000, false);
    EXPECT_EQ(vmspace0.vm_map.pmap, pmap_kernel());
    // The address space holds its own reference to the kernel pmap.
    EXPECT_EQ(pmap_kernel()->pm_obj.uo_refs, krefs + 1);
    EXPECT_EQ(vmspace0.vm_map.flags, VMMF_PAGEABLE);
    EXPECT_EQ(vm_map_min(&vmspace0.vm_map), 0x1000u);
    EXPECT_EQ(vm_map_max(&vmspace0.vm_map), 0xeffff000u);

    struct proc p1, p2, p3;
    memset(&p1, 0, sizeof p1);
    memset(&p2, 0, sizeof p2);
    memset(&p3, 0, sizeof p3);
    p1.p_vmspace = uvmspace_alloc(0x1000, 0x800000, false);
    vaddr_t va = 0x20000;
    objs[1].uo_refs++;
    ASSERT_EQ(uvm_map(&p1.p_vmspace->vm_map, &va, PG, &objs[1], 0, 0, RW | UMF_FIXED), 0);
    // With the shared flag the child uses the same space and only the count goes up; without it,
    // below, the child gets a copy.
    uvm_proc_fork(&p1, &p2, true);
    EXPECT_EQ(p2.p_vmspace, p1.p_vmspace);
    EXPECT_EQ(p1.p_vmspace->vm_refcnt, 2);
    uvm_proc_fork(&p1, &p3, false);
    ASSERT_NE(p3.p_vmspace, p1.p_vmspace);
    EXPECT_EQ(p3.p_vmspace->vm_map.nentries, 1);
    // The copy has its own entry on the object, which adds the second reference.
    EXPECT_EQ(objs[1].uo_refs, 2u);

    struct vmspace* shared = p1.p_vmspace;
    uvm_proc_exit(&p2);
    // An exiting process is moved to vmspace0 before its old space is released, so it still has a
    // valid space afterwards.
    EXPECT_EQ(p2.p_vmspace, &vmspace0);
    EXPECT_EQ(shared->vm_refcnt, 1);
    uvm_proc_exit(&p2);  // already on vmspace0: nothing
    EXPECT_EQ(p2.p_vmspace, &vmspace0);
    uvm_proc_exit(&p1);
    uvm_proc_exit(&p3);
    // The space shared with p2 goes with p1, the last user, and the copy goes with p3.
    EXPECT_EQ(objs[1].uo_refs, 0u);
    // vmspace0 is never freed.
    EXPECT_EQ(vmspace0.vm_refcnt, 1);
}

TEST_F(map_fixture, removing_kernel_object_pages_from_a_pageable_map_panics) {
    struct vm_map* m = make_map(0x40000, 0x80000);
    vaddr_t va = 0x40000;
    ASSERT_EQ(map_at(m, &va, PG, &objs[2], 0, RW | UMF_FIXED), 0);
    struct uvm_object* saved = uvm_kernel_object;
    // Swapped in after the mapping is made, so the entry suddenly refers to the kernel object,
    // which a pageable map must not hold.
    uvm_kernel_object = &objs[2];
    HOST_EXPECT_PANIC(uvm_unmap(m, 0x40000, 0x41000), "uvm_unmap_remove: kernel object");
    // Restored before teardown, which unmaps this same entry and would otherwise panic again.
    uvm_kernel_object = saved;
    vm_map_unlock(m);  // the panic left it locked
}

}  // namespace
