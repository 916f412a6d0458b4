// The core-dump walk over a hand-built map: entries in a list, amaps as
// sets of present pages, a lock that the callback must never see held.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "sys/proc.h"
#include "uvm/uvm_amap.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_object.h"

// Runs uvm_coredump_walkmap and uvm_coredump_count_segs on one thread, with the map-lock,
// entry-lookup and amap functions defined here over plain data. The fixture links entries into a
// circular list headed by the map and passes itself as the cookie, so the callback can append each
// region to seen for the test to compare. The two lock counters are globals that SetUp resets; a
// nonzero value at a check means an unbalanced lock. The empty pager table serves only as an
// address that marks an object as a device.
extern const struct uvm_pagerops uvm_deviceops = {};

namespace {

// Travels as a struct vm_amap pointer: add casts it one way and amap_lookup casts it back. Offsets
// are in bytes from the start of the entry, and the set must outlive the walk.
struct fake_amap {
    std::set<vaddr_t> present;  // offsets of the pages that have an anon
};

int read_locks;
int amap_locks;
// Address 1 is no real object; it may be compared with null but not dereferenced.
struct vm_anon* const ANON = reinterpret_cast<struct vm_anon*>(0x1);

}  // namespace

extern "C" {
void vm_map_lock_read(struct vm_map*) { read_locks++; }
void vm_map_unlock_read(struct vm_map*) { read_locks--; }
bool uvm_map_lookup_entry(struct vm_map* map, vaddr_t address, struct vm_map_entry** entry) {
    // Starting at the header makes a miss below the first entry return the header, whose next is
    // that first entry.
    struct vm_map_entry* prev = &map->header;
    for (struct vm_map_entry* e = map->header.next; e != &map->header; e = e->next) {
        if (address >= e->start && address < e->end) {
            *entry = e;
            return true;
        }
        // Stopping early relies on entries in ascending order. With entries at 0x1000-0x2000 and
        // 0x5000-0x6000, address 0x2000 misses, since ends are exclusive, and yields the first
        // entry.
        if (e->start > address) break;
        prev = e;
    }
    *entry = prev;
    return false;
}
void amap_lock(struct vm_amap*) { amap_locks++; }
void amap_unlock(struct vm_amap*) { amap_locks--; }
struct vm_anon* amap_lookup(struct vm_aref* aref, vaddr_t offset) {
    EXPECT_EQ(amap_locks, 1);
    auto* a = reinterpret_cast<fake_amap*>(aref->ar_amap);
    return a->present.count(offset) ? ANON : nullptr;
}
}

namespace {

// The bytes from start to realend are to be written; those from realend to end are only described.
// Equal start and realend means nothing is written.
struct region {
    vaddr_t start, realend, end;
    vm_prot_t prot;
    int flags;
    bool operator==(const region&) const = default;
};

std::ostream& operator<<(std::ostream& os, const region& r) {
    return os << std::hex << "{" << r.start << " " << r.realend << " " << r.end << " prot " << r.prot << " flags "
              << r.flags << "}";
}

struct walk_fixture : ::testing::Test {
    struct vmspace vm {};
    struct proc p {};
    std::vector<struct vm_map_entry*> entries;
    std::vector<region> seen;
    struct uvm_object file_obj {};
    struct uvm_object dev_obj {};
    int fail_at = -1;

    void SetUp() override {
        // A header that points at itself is the empty list, and it is also where the lookup loop
        // ends.
        vm.vm_map.header.next = vm.vm_map.header.prev = &vm.vm_map.header;
        // Regions from this address on are expected to carry COREDUMP_STACK.
        vm.vm_maxsaddr = reinterpret_cast<char*>(0x70000000);
        p.p_vmspace = &vm;
        dev_obj.pgops = &uvm_deviceops;
        read_locks = amap_locks = 0;
    }
    void TearDown() override {
        for (auto* e : entries) delete e;
    }
    // Appends at the tail without sorting, so callers must add in ascending address order. The
    // entries vector owns the entry, so TearDown frees it even after a test unlinks it from the
    // map.
    struct vm_map_entry* add(vaddr_t start, vaddr_t end, vm_prot_t prot, struct uvm_object* obj, fake_amap* amap) {
        auto* e = new vm_map_entry{};
        e->start = start;
        e->end = end;
        e->protection = prot;
        e->object.uvm_obj = obj;
        e->etype = obj ? VMET_OBJ : 0;
        e->aref.ar_amap = reinterpret_cast<struct vm_amap*>(amap);
        struct vm_map_entry* last = vm.vm_map.header.prev;
        e->prev = last;
        e->next = &vm.vm_map.header;
        last->next = e;
        vm.vm_map.header.prev = e;
        entries.push_back(e);
        return e;
    }
    static int record(struct coredump_region* r) {
        auto* f = static_cast<walk_fixture*>(r->cookie);
        EXPECT_EQ(read_locks, 0) << "callback under the map lock";
        EXPECT_EQ(amap_locks, 0);
        f->seen.push_back({r->start, r->realend, r->end, r->prot, r->flags});
        // The region is pushed first, so the failing one is counted too: fail_at 1 leaves two in
        // seen. The default of -1 matches no index.
        if (static_cast<int>(f->seen.size()) - 1 == f->fail_at) return 28;
        return 0;
    }
    int walk() { return uvm_coredump_walkmap(&p, record, this); }
};

constexpr vm_prot_t RW = VM_PROT_READ | VM_PROT_WRITE;
constexpr vaddr_t PG = PAGE_SIZE;

TEST_F(walk_fixture, untouched_middle_pages_split_an_anonymous_region) {
    fake_amap amap;
    amap.present = {0, PG, 4 * PG, 5 * PG};  // pages 2 and 3 never accessed
    add(0x10000, 0x10000 + 6 * PG, RW, nullptr, &amap);
    ASSERT_EQ(walk(), 0);
    ASSERT_EQ(seen.size(), 2u);
    // The absent pages 2 and 3 belong to the tail of the first region, between its realend and
    // end, rather than forming a region of their own.
    EXPECT_EQ(seen[0], (region{0x10000, 0x10000 + 2 * PG, 0x10000 + 4 * PG, RW, 0}));
    EXPECT_EQ(seen[1], (region{0x10000 + 4 * PG, 0x10000 + 6 * PG, 0x10000 + 6 * PG, RW, 0}));
    EXPECT_EQ(uvm_coredump_count_segs(&p), 2);
    EXPECT_EQ(read_locks, 0);
}

TEST_F(walk_fixture, what_is_described_but_not_written) {
    fake_amap amap;
    amap.present = {0};
    add(0x1000, 0x3000, VM_PROT_READ | VM_PROT_EXECUTE, &file_obj, nullptr);  // program text
    add(0x3000, 0x4000, RW, nullptr, nullptr);                                // neither object nor amap
    // The amap has page 0 present, yet nothing is to be written, so the device object decides the
    // case. The unreadable entry below has the same amap and is left out for its protection.
    add(0x4000, 0x5000, RW, &dev_obj, &amap);                                 // a device
    add(0x5000, 0x6000, VM_PROT_WRITE, nullptr, &amap);                       // not readable
    add(0x6000, 0x8000, RW, &file_obj, nullptr);                              // writable file: written whole
    add(0x70000000, 0x70002000, RW, nullptr, &amap);                          // stack, first page only
    ASSERT_EQ(walk(), 0);
    const std::vector<region> want = {
        {0x1000, 0x1000, 0x3000, VM_PROT_READ | VM_PROT_EXECUTE, 0},
        {0x3000, 0x3000, 0x4000, RW, 0},
        {0x4000, 0x4000, 0x5000, RW, 0},
        {0x5000, 0x5000, 0x6000, VM_PROT_WRITE, 0},
        {0x6000, 0x8000, 0x8000, RW, 0},
        {0x70000000, 0x70001000, 0x70002000, RW, COREDUMP_STACK},
    };
    EXPECT_EQ(seen, want);
}

TEST_F(walk_fixture, the_first_callback_error_ends_the_walk) {
    add(0x6000, 0x8000, RW, &file_obj, nullptr);
    add(0x9000, 0xa000, RW, &file_obj, nullptr);
    add(0xb000, 0xc000, RW, &file_obj, nullptr);
    fail_at = 1;
    EXPECT_EQ(walk(), 28);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(read_locks, 0);
}

TEST_F(walk_fixture, an_entry_removed_during_the_callback_is_skipped) {
    add(0x1000, 0x2000, RW, &file_obj, nullptr);
    struct vm_map_entry* gone = add(0x2000, 0x3000, RW, &file_obj, nullptr);
    add(0x5000, 0x6000, RW, &file_obj, nullptr);
    // The callback for the first region unlinks the second entry, as a
    // concurrent unmap would while the map is unlocked.
    struct remover {
        static int cb(struct coredump_region* r) {
            auto* f = static_cast<walk_fixture*>(r->cookie);
            // seen is still empty only in the first call, so the unlinking happens once, before
            // the push.
            if (f->seen.empty()) {
                struct vm_map_entry* g = f->entries[1];
                // Only the neighbours change. A lookup of 0x2000 now misses and gives the 0x1000
                // entry, whose next is the one at 0x5000.
                g->prev->next = g->next;
                g->next->prev = g->prev;
            }
            f->seen.push_back({r->start, r->realend, r->end, r->prot, r->flags});
            return 0;
        }
    };
    ASSERT_EQ(uvm_coredump_walkmap(&p, remover::cb, this), 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].start, 0x5000u);
    (void)gone;
    EXPECT_EQ(uvm_coredump_count_segs(&p), 2);
}

}  // namespace
