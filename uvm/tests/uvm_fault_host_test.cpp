// The fault handler over the physical map as its host tests run it, with
// real maps, amaps, anons and pages in fake physical memory: zero fill,
// copy on write of object pages and of anons shared by fork, the errors,
// wiring, the neighbourhood, the relock after a pager sleep and running
// out of memory.  "Memory" is read and written through the pmap's own
// translation, as the MMU would.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/pmap.h>

#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_pmap.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_amap.h"
#include "uvm/uvm_anon.h"
#include "uvm/uvm_fault.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"

// Start-up has not released process 1: no fault feeds the entropy pool.
extern "C" int start_init_exec;
int start_init_exec;

// Wired kernel pages for the pmap's and the allocators' pools are host
// pages; any other request is address space only (the VM double).
vaddr_t uvm_km_alloc(struct vm_map*, vsize_t size, vsize_t align, int flags) {
    if ((flags & 0x7) == UVM_KMF_WIRED) return reinterpret_cast<vaddr_t>(aligned_alloc(PAGE_SIZE, size));
    return host::uvm_km_va_alloc(size, align, flags);
}
void uvm_km_free(struct vm_map*, vaddr_t addr, vsize_t, int flags) {
    if ((flags & 0x7) == UVM_KMF_WIRED) free(reinterpret_cast<void*>(addr));
}

namespace {

constexpr vaddr_t PG = PAGE_SIZE;
constexpr vaddr_t BASE = 0x100000;  // 64 KB aligned

// ---- A test pager: pages filled with (offset >> 12) + 0x40, counted gets,
// and a hook that runs during the synchronous get (the "I/O").
struct test_obj {
    struct uvm_object o;
    kmutex_t lock;
    int sync_gets = 0;
    int locked_gets = 0;
    void (*during_io)(test_obj*) = nullptr;
    struct vm_map* map = nullptr;  // for during_io
};

uint8_t fill_of(voff_t off) { return static_cast<uint8_t>((off >> PAGE_SHIFT) + 0x40); }

int test_get(struct uvm_object* uobj, voff_t offset, struct vm_page** pps, int* npagesp, int centeridx,
             vm_prot_t, int, int flags) {
    auto* t = reinterpret_cast<test_obj*>(uobj);
    EXPECT_TRUE(mutex_owned(uobj->vmobjlock));
    if (flags & PGO_LOCKED) {
        t->locked_gets++;
        int got = 0;
        for (int i = 0; i < *npagesp; i++) {
            if (pps[i] == PGO_DONTCARE) continue;
            struct vm_page* pg = uvm_pagelookup(uobj, offset + static_cast<voff_t>(i) * PG);
            if (pg == nullptr || (pg->flags & PG_BUSY)) continue;
            pg->flags |= PG_BUSY;
            pps[i] = pg;
            got++;
        }
        *npagesp = got;
        return pps[centeridx] != nullptr && pps[centeridx] != PGO_DONTCARE ? 0 : EBUSY;
    }
    t->sync_gets++;
    struct vm_page* pg = uvm_pagelookup(uobj, offset);
    if (pg == nullptr) {
        pg = uvm_pagealloc(uobj, offset, nullptr, 0);
        if (pg == nullptr) {
            mutex_exit(uobj->vmobjlock);
            return ENOMEM;
        }
        memset(host::phys(VM_PAGE_TO_PHYS(pg)), fill_of(offset), PAGE_SIZE);
        pg->flags &= ~PG_FAKE;
    } else {
        pg->flags |= PG_BUSY;
    }
    mutex_exit(uobj->vmobjlock);
    if (t->during_io != nullptr) t->during_io(t);
    pps[0] = pg;
    *npagesp = 1;
    return 0;
}

void test_reference(struct uvm_object* uobj) { uobj->uo_refs++; }
void test_detach(struct uvm_object* uobj) { uobj->uo_refs--; }

const struct uvm_pagerops* test_pager() {
    static struct uvm_pagerops ops = [] {
        struct uvm_pagerops o;
        memset(&o, 0, sizeof o);
        o.pgo_reference = test_reference;
        o.pgo_detach = test_detach;
        o.pgo_get = test_get;
        return o;
    }();
    return &ops;
}

// What the pmap holds at an address.
struct mapping {
    bool valid = false;
    paddr_t pa = 0;
    u_int flags = 0;  // the pv entry's PVF_*
};

struct fault_fixture : ::testing::Test {
    struct vmspace* vm = nullptr;
    struct vm_map* map = nullptr;
    struct pmap* pm = nullptr;
    test_obj obj;

    void SetUp() override {
        host::pmap_boot_up();
        (void)host::cpu_ops_take();
        static bool vm_up = false;
        if (!vm_up) {
            uvm_map_init();
            uvm_map_init_caches();
            uvm_amap_init();
            uvm_anon_init();
            vm_up = true;
        }
        host::uvm_reclaimable_answer = false;
        vm = uvmspace_alloc(0x10000, 0x10000000, false);
        map = &vm->vm_map;
        pm = map->pmap;
        memset(&obj.o, 0, sizeof obj.o);
        mutex_init(&obj.lock, MUTEX_DEFAULT, SPL_NONE);
        uvm_obj_init(&obj.o, test_pager(), false, 1);
        obj.o.vmobjlock = &obj.lock;
        obj.sync_gets = obj.locked_gets = 0;
        obj.during_io = nullptr;
        obj.map = map;
    }
    void TearDown() override {
        if (vm != nullptr) uvmspace_free(vm);
        // The object's pages go with it.
        mutex_enter(obj.o.vmobjlock);
        while (struct vm_page* pg = obj.o.memq.tqh_first) uvm_pagefree(pg);
        mutex_exit(obj.o.vmobjlock);
        host::pmap_boot_down();
        host::uvm_reclaimable_answer = false;
        host::uvm_wait_hook = nullptr;
    }

    // A private anonymous region (copy on write, as mmap makes one).
    void map_anon(vaddr_t va, vsize_t npages, vm_prot_t prot = VM_PROT_READ | VM_PROT_WRITE,
                  vm_prot_t maxprot = VM_PROT_ALL, int advice = UVM_ADV_NORMAL) {
        ASSERT_EQ(uvm_map(map, &va, npages * PG, nullptr, 0, 0,
                          UVM_MAPFLAG(prot, maxprot, UVM_INH_COPY, advice, UMF_FIXED | UMF_COPYONW)),
                  0);
    }
    void map_obj_private(vaddr_t va, vsize_t npages, voff_t off) {
        obj.o.uo_refs++;
        ASSERT_EQ(uvm_map(map, &va, npages * PG, &obj.o, off, 0,
                          UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL,
                                      UMF_FIXED | UMF_COPYONW)),
                  0);
    }

    static mapping at(struct pmap* p, vaddr_t va) {
        mapping m;
        m.valid = pmap_extract(p, va, &m.pa);
        if (!m.valid) return m;
        struct vm_page* pg = PHYS_TO_VM_PAGE(m.pa);
        if (pg == nullptr) return m;
        for (pv_entry* pv = VM_PAGE_TO_PPI(pg)->ppi_pvlist; pv != nullptr; pv = pv->pve_next)
            if (pv->pve_pmap == p && pv->pve_va == (va & ~(PG - 1))) m.flags = pv->pve_flags;
        return m;
    }
    mapping at(vaddr_t va) const { return at(pm, va); }
    // The byte at va through the translation (which must exist).
    static uint8_t* mem(struct pmap* p, vaddr_t va) {
        paddr_t pa;
        if (!pmap_extract(p, va, &pa)) throw std::runtime_error("mem: no translation");
        return static_cast<uint8_t*>(host::phys(pa & ~(PG - 1))) + (va & (PG - 1));
    }
    // A store: faults as the MMU would when the page is not writable.
    int store(struct vm_map* m, vaddr_t va, uint8_t v) {
        mapping cur = at(m->pmap, va);
        if (!cur.valid || (cur.flags & PVF_WRITE) == 0)
            if (int e = uvm_fault_internal(m, va, VM_PROT_WRITE, 0); e != 0) return e;
        *mem(m->pmap, va) = v;
        return 0;
    }
    int load(struct vm_map* m, vaddr_t va, uint8_t* v) {
        if (!at(m->pmap, va).valid)
            if (int e = uvm_fault_internal(m, va, VM_PROT_READ, 0); e != 0) return e;
        *v = *mem(m->pmap, va);
        return 0;
    }
    struct vm_map_entry* entry_at(vaddr_t va) {
        struct vm_map_entry* e = nullptr;
        vm_map_lock_read(map);
        EXPECT_TRUE(uvm_map_lookup_entry(map, va, &e));
        vm_map_unlock_read(map);
        return e;
    }
    struct vm_anon* anon_at(struct vm_map* m, vaddr_t va) {
        struct vm_map_entry* e = nullptr;
        vm_map_lock_read(m);
        EXPECT_TRUE(uvm_map_lookup_entry(m, va, &e));
        struct vm_anon* a = nullptr;
        if (e->aref.ar_amap != nullptr) {
            amap_lock(e->aref.ar_amap);
            a = amap_lookup(&e->aref, va - e->start);
            amap_unlock(e->aref.ar_amap);
        }
        vm_map_unlock_read(m);
        return a;
    }
};

// ---- Zero fill and copy on write.

TEST_F(fault_fixture, a_write_in_a_big_anonymous_entry_gets_a_chunk_amap_and_a_zeroed_page) {
    map_anon(BASE, 300);
    const vaddr_t va = BASE + 100 * PG + 12;
    // The fresh page must be zeroed, not merely taken: dirty the free pages.
    for (paddr_t pa = host::managed_base + PG; pa < host::phys_size; pa += PG) memset(host::phys(pa), 0xee, PG);
    ASSERT_EQ(uvm_fault_internal(map, va, VM_PROT_WRITE, 0), 0);
    struct vm_map_entry* e = entry_at(va);
    // Only the 64 KB chunk around the address was given an amap.
    EXPECT_EQ(e->start, BASE + 96 * PG);
    EXPECT_EQ(e->end, BASE + 112 * PG);
    ASSERT_NE(e->aref.ar_amap, nullptr);
    EXPECT_EQ(e->aref.ar_amap->slot_count, 16);
    EXPECT_EQ(e->etype & VMET_NEEDSCOPY, 0);
    mapping m = at((va & ~(PG - 1)));
    ASSERT_TRUE(m.valid);
    EXPECT_NE(m.flags & PVF_WRITE, 0u);
    const uint8_t* p = mem(pm, (va & ~(PG - 1)));
    for (size_t i = 0; i < PG; i++) ASSERT_EQ(p[i], 0) << "byte " << i;
    EXPECT_EQ(uvmexp.flt_amcopy, 1);
    EXPECT_EQ(uvmexp.flt_przero, 1);
    // The neighbours had nothing behind them: nothing else is mapped.
    for (int i = -3; i <= 4; i++) {
        if (i != 0) { EXPECT_FALSE(at((va & ~(PG - 1)) + i * PG).valid) << i; }
    }
}

TEST_F(fault_fixture, a_private_object_page_is_mapped_read_only_then_copied_on_write) {
    map_obj_private(BASE, 4, 2 * PG);
    uint8_t v = 0;
    ASSERT_EQ(load(map, BASE + PG + 5, &v), 0);
    EXPECT_EQ(v, fill_of(3 * PG));
    mapping r = at(BASE + PG);
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.flags & PVF_WRITE, 0u);
    struct vm_page* objpg = uvm_pagelookup(&obj.o, 3 * PG);
    ASSERT_NE(objpg, nullptr);
    EXPECT_EQ(r.pa, VM_PAGE_TO_PHYS(objpg));
    EXPECT_EQ(objpg->flags & PG_BUSY, 0);
    EXPECT_EQ(uvmexp.flt_obj, 1);

    ASSERT_EQ(store(map, BASE + PG + 5, 0x99), 0);
    mapping w = at(BASE + PG);
    ASSERT_TRUE(w.valid);
    EXPECT_NE(w.flags & PVF_WRITE, 0u);
    EXPECT_NE(w.pa, VM_PAGE_TO_PHYS(objpg));
    EXPECT_EQ(mem(pm, BASE + PG)[0], fill_of(3 * PG));  // copied
    EXPECT_EQ(mem(pm, BASE + PG)[5], 0x99);
    // The file's page never saw the write.
    EXPECT_EQ(static_cast<uint8_t*>(host::phys(VM_PAGE_TO_PHYS(objpg)))[5], fill_of(3 * PG));
    EXPECT_NE(anon_at(map, BASE + PG), nullptr);
    EXPECT_EQ(uvmexp.flt_prcopy, 1);
}

TEST_F(fault_fixture, after_fork_a_write_copies_only_that_page_and_the_other_space_keeps_the_old_one) {
    map_anon(BASE, 4);
    for (int i = 0; i < 2; i++) ASSERT_EQ(store(map, BASE + i * PG, static_cast<uint8_t>(0x10 + i)), 0);
    struct vmspace* child = uvmspace_fork(vm);
    struct vm_map* cmap = &child->vm_map;
    struct vm_anon* a0 = anon_at(map, BASE);
    struct vm_anon* a1 = anon_at(map, BASE + PG);
    ASSERT_NE(a0, nullptr);
    // Both spaces share the amap until one of them writes.
    EXPECT_EQ(anon_at(cmap, BASE), a0);

    ASSERT_EQ(store(map, BASE, 0x77), 0);
    EXPECT_EQ(uvmexp.flt_acow, 1);
    struct vm_anon* n0 = anon_at(map, BASE);
    EXPECT_NE(n0, a0);
    EXPECT_EQ(a0->refs, 1u);
    // The untouched page is still the one anon, shared.
    EXPECT_EQ(anon_at(map, BASE + PG), a1);
    EXPECT_EQ(anon_at(cmap, BASE + PG), a1);
    EXPECT_EQ(a1->refs, 2u);

    uint8_t v = 0;
    ASSERT_EQ(load(cmap, BASE, &v), 0);
    EXPECT_EQ(v, 0x10);
    EXPECT_EQ(at(cmap->pmap, BASE).pa, VM_PAGE_TO_PHYS(a0->page));
    EXPECT_EQ(*mem(pm, BASE), 0x77);
    ASSERT_EQ(load(cmap, BASE + PG, &v), 0);
    EXPECT_EQ(v, 0x11);
    // The child's read of a shared anon maps it read-only.
    EXPECT_EQ(at(cmap->pmap, BASE + PG).flags & PVF_WRITE, 0u);
    uvmspace_free(child);
    EXPECT_EQ(a1->refs, 1u);
}

// ---- Errors and wiring.

TEST_F(fault_fixture, protection_and_holes_decide_the_error) {
    struct fault_case {
        const char* what;
        vm_prot_t prot, maxprot;
        vm_prot_t access;
        int flags;
        int want;
    };
    const fault_case cases[] = {
        {"read of a read-write entry", VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, VM_PROT_READ, 0, 0},
        {"write of a read-only entry", VM_PROT_READ, VM_PROT_ALL, VM_PROT_WRITE, 0, EACCES},
        {"execute of a read-only entry", VM_PROT_READ, VM_PROT_ALL, VM_PROT_EXECUTE, 0, EACCES},
        {"wiring write, maximum allows it", VM_PROT_READ, VM_PROT_ALL, VM_PROT_WRITE, UFF_WIRE | UFF_MAXPROT, 0},
        {"wiring write without UFF_MAXPROT", VM_PROT_READ, VM_PROT_ALL, VM_PROT_WRITE, UFF_WIRE, EACCES},
        {"wiring write, maximum read-only", VM_PROT_READ, VM_PROT_READ, VM_PROT_WRITE, UFF_WIRE | UFF_MAXPROT,
         EACCES},
    };
    vaddr_t va = BASE;
    for (const fault_case& c : cases) {
        map_anon(va, 1, c.prot, c.maxprot);
        EXPECT_EQ(uvm_fault_internal(map, va, c.access, c.flags), c.want) << c.what;
        if (c.want == 0) {
            EXPECT_TRUE(at(va).valid) << c.what;
        }
        va += 2 * PG;
    }
    // Nothing mapped: in the gap between two entries and beyond the last.
    EXPECT_EQ(uvm_fault_internal(map, BASE + PG, VM_PROT_READ, 0), EFAULT);
    EXPECT_EQ(uvm_fault_internal(map, 0x8000000, VM_PROT_WRITE, 0), EFAULT);
}

TEST_F(fault_fixture, wiring_with_the_maximum_protection_breaks_copy_on_write_and_maps_read_only) {
    map_obj_private(BASE, 1, 0);
    ASSERT_EQ(uvm_map_protect(map, BASE, BASE + PG, VM_PROT_READ, false), 0);
    ASSERT_EQ(uvm_fault_internal(map, BASE, VM_PROT_WRITE, UFF_WIRE | UFF_MAXPROT), 0);
    // The page is the private copy, so a later upgrade never reaches the file.
    struct vm_anon* a = anon_at(map, BASE);
    ASSERT_NE(a, nullptr);
    mapping m = at(BASE);
    EXPECT_EQ(m.pa, VM_PAGE_TO_PHYS(a->page));
    EXPECT_EQ(m.flags & PVF_WRITE, 0u);
    EXPECT_NE(m.flags & PVF_WIRED, 0u);
    EXPECT_EQ(a->page->wire_count, 1);
}

TEST_F(fault_fixture, wire_and_unwire_a_range) {
    map_anon(BASE, 4);
    const int wired0 = uvmexp.wired;
    ASSERT_EQ(uvm_fault_wire(map, BASE, BASE + 3 * PG, VM_PROT_READ | VM_PROT_WRITE, 0), 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_NE(at(BASE + i * PG).flags & PVF_WIRED, 0u) << i;
        EXPECT_EQ(anon_at(map, BASE + i * PG)->page->wire_count, 1) << i;
    }
    EXPECT_FALSE(at(BASE + 3 * PG).valid);
    EXPECT_EQ(uvmexp.wired, wired0 + 3);
    uvm_fault_unwire(map, BASE, BASE + 3 * PG);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(at(BASE + i * PG).flags & PVF_WIRED, 0u) << i;
        EXPECT_EQ(anon_at(map, BASE + i * PG)->page->wire_count, 0) << i;
    }
    EXPECT_EQ(uvmexp.wired, wired0);
    EXPECT_EQ(uvm_fault_wire(map, BASE + PG, BASE, VM_PROT_READ, 0), EFAULT);
}

TEST_F(fault_fixture, a_failed_wiring_unwires_what_it_had_done) {
    map_anon(BASE, 2);
    // The third page is a hole.
    const int wired0 = uvmexp.wired;
    EXPECT_EQ(uvm_fault_wire(map, BASE, BASE + 3 * PG, VM_PROT_READ | VM_PROT_WRITE, 0), EFAULT);
    EXPECT_EQ(uvmexp.wired, wired0);
    EXPECT_EQ(at(BASE).flags & PVF_WIRED, 0u);
    EXPECT_EQ(at(BASE + PG).flags & PVF_WIRED, 0u);
}

// ---- The neighbourhood.

// 24 resident anon pages, then every translation removed: a fault at page
// 12 maps what its advice allows of the rest.
TEST_F(fault_fixture, the_neighbourhood_follows_the_advice) {
    struct nb_case {
        int advice;
        int fault_page;
        int first, last;   // pages mapped afterwards: [first, last]
        int deactivated;   // pages behind deactivated
    };
    const nb_case cases[] = {
        {UVM_ADV_NORMAL, 12, 9, 16, 0},
        {UVM_ADV_RANDOM, 12, 12, 12, 0},
        {UVM_ADV_SEQUENTIAL, 12, 12, 19, 8},
        {UVM_ADV_NORMAL, 1, 0, 5, 0},       // clipped at the entry's start
        {UVM_ADV_NORMAL, 22, 19, 23, 0},    // and at its end
        {UVM_ADV_SEQUENTIAL, 3, 3, 10, 3},  // only 3 pages behind exist
    };
    for (const nb_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "advice " << c.advice << " page " << c.fault_page);
        map_anon(BASE, 24);
        for (int i = 0; i < 24; i++) ASSERT_EQ(store(map, BASE + i * PG, 1), 0);
        ASSERT_EQ(uvm_map_advice(map, BASE, BASE + 24 * PG, c.advice), 0);
        pmap_remove(pm, BASE, BASE + 24 * PG);
        pmap_update(pm);
        std::vector<uint16_t> before;
        for (int i = 0; i < 24; i++) {
            struct vm_page* pg = anon_at(map, BASE + i * PG)->page;
            mutex_enter(&uvm_pageqlock);
            uvm_pageactivate(pg);
            mutex_exit(&uvm_pageqlock);
            before.push_back(pg->pqflags);
        }
        ASSERT_EQ(uvm_fault_internal(map, BASE + c.fault_page * PG, VM_PROT_READ, 0), 0);
        for (int i = 0; i < 24; i++) {
            EXPECT_EQ(at(BASE + i * PG).valid, i >= c.first && i <= c.last) << "page " << i;
            const bool behind = i < c.fault_page && i >= c.fault_page - c.deactivated;
            EXPECT_EQ(anon_at(map, BASE + i * PG)->page->pqflags != before[i], behind) << "page " << i;
        }
        uvm_unmap(map, BASE, BASE + 24 * PG);
    }
}

TEST_F(fault_fixture, a_wiring_fault_maps_no_neighbour) {
    map_anon(BASE, 8);
    for (int i = 0; i < 8; i++) ASSERT_EQ(store(map, BASE + i * PG, 1), 0);
    pmap_remove(pm, BASE, BASE + 8 * PG);
    pmap_update(pm);
    ASSERT_EQ(uvm_fault_internal(map, BASE + 4 * PG, VM_PROT_READ, UFF_WIRE), 0);
    for (int i = 0; i < 8; i++) EXPECT_EQ(at(BASE + i * PG).valid, i == 4) << i;
    EXPECT_NE(at(BASE + 4 * PG).flags & PVF_WIRED, 0u);
    // Wired memory is entered with all the access it allows.
    EXPECT_NE(at(BASE + 4 * PG).flags & PVF_WRITE, 0u);
}

TEST_F(fault_fixture, object_neighbours_are_mapped_read_only_in_a_private_mapping) {
    map_obj_private(BASE, 8, 0);
    for (int i = 0; i < 8; i++) {
        uint8_t v;
        ASSERT_EQ(load(map, BASE + i * PG, &v), 0);
    }
    pmap_remove(pm, BASE, BASE + 8 * PG);
    pmap_update(pm);
    ASSERT_EQ(uvm_fault_internal(map, BASE + 4 * PG, VM_PROT_READ, 0), 0);
    for (int i = 1; i < 8; i++) {
        mapping m = at(BASE + i * PG);
        EXPECT_TRUE(m.valid) << i;
        EXPECT_EQ(m.flags & PVF_WRITE, 0u) << i;
        EXPECT_EQ(uvm_pagelookup(&obj.o, i * PG)->flags & PG_BUSY, 0) << i;
    }
    EXPECT_FALSE(at(BASE).valid);  // four behind is beyond the window
    // The first loads found no resident neighbour; this fault mapped the
    // window's six.
    EXPECT_EQ(uvmexp.flt_nomap, 6);
}

// ---- Sleeping and running out.

// A map writer during the pager's read: the fault must not trust the
// entry it looked up before, and starts over.
TEST_F(fault_fixture, a_map_change_during_a_pager_sleep_restarts_the_fault) {
    map_obj_private(BASE, 2, 0);
    obj.during_io = [](test_obj* t) {
        t->during_io = nullptr;
        vm_map_lock(t->map);  // bumps the timestamp
        vm_map_unlock(t->map);
    };
    uint8_t v = 0;
    ASSERT_EQ(load(map, BASE, &v), 0);
    EXPECT_EQ(v, fill_of(0));
    // The relock after the read failed; the restarted fault found the
    // page resident and needed no second read.
    EXPECT_EQ(uvmexp.flt_relck, 1);
    EXPECT_EQ(uvmexp.flt_relckok, 0);
    EXPECT_EQ(obj.locked_gets, 2);
    EXPECT_EQ(obj.sync_gets, 1);
    EXPECT_TRUE(at(BASE).valid);
    EXPECT_EQ(uvm_pagelookup(&obj.o, 0)->flags & (PG_BUSY | PG_WANTED), 0);
}

TEST_F(fault_fixture, a_read_without_a_map_change_relocks_once) {
    map_obj_private(BASE, 2, 0);
    uint8_t v = 0;
    ASSERT_EQ(load(map, BASE + PG, &v), 0);
    EXPECT_EQ(v, fill_of(PG));
    EXPECT_EQ(uvmexp.flt_relck, 1);
    EXPECT_EQ(uvmexp.flt_relckok, 1);
    EXPECT_EQ(obj.locked_gets, 1);
    EXPECT_EQ(obj.sync_gets, 1);
}

// An anon whose page went to swap: the fault reads it back from its slot;
// a read error marks the slot bad, loses it (-1) and fails the fault.
TEST_F(fault_fixture, a_swapped_anon_is_read_back_and_a_read_error_loses_its_slot) {
    struct swap_case {
        int (*get)(struct vm_page*, int, int);
        int want;
    };
    const swap_case cases[] = {
        // The read fills the page with the slot's low byte.
        {[](struct vm_page* pg, int slot, int) {
             memset(host::phys(VM_PAGE_TO_PHYS(pg)), slot & 0xff, PAGE_SIZE);
             return 0;
         },
         0},
        {[](struct vm_page*, int, int) { return EIO; }, EIO},
    };
    for (const swap_case& c : cases) {
        SCOPED_TRACE(c.want);
        map_anon(BASE, 1);
        ASSERT_EQ(store(map, BASE, 1), 0);
        struct vm_anon* anon = anon_at(map, BASE);
        // "Page it out": the translation and the page go, the slot stays.
        pmap_remove(pm, BASE, BASE + PG);
        pmap_update(pm);
        mutex_enter(anon->lock);
        mutex_enter(&uvm_pageqlock);
        uvm_pagefree(anon->page);
        mutex_exit(&uvm_pageqlock);
        anon->swap_slot = 0x25;
        uvmexp.swpgonly++;  // as a page-out counts it
        mutex_exit(anon->lock);
        host::uvm_swap_calls.clear();
        host::uvm_swap_get_hook = c.get;

        EXPECT_EQ(uvm_fault_internal(map, BASE, VM_PROT_READ, 0), c.want);
        if (c.want == 0) {
            EXPECT_EQ(*mem(pm, BASE), 0x25);
            EXPECT_EQ(anon->swap_slot, 0x25);
            EXPECT_EQ(host::uvm_swap_calls, (std::vector<host::swap_call>{{'g', 0x25, 1}}));
            EXPECT_EQ(anon->page->flags & (PG_BUSY | PG_FAKE), 0);
        } else {
            EXPECT_FALSE(at(BASE).valid);
            EXPECT_EQ(anon->swap_slot, -1);
            EXPECT_EQ(anon->page, nullptr);
            EXPECT_EQ(host::uvm_swap_calls,
                      (std::vector<host::swap_call>{{'g', 0x25, 1}, {'b', 0x25, 1}}));
        }
        host::uvm_swap_get_hook = nullptr;
        uvm_unmap(map, BASE, BASE + PG);
    }
}

// Every free page taken.
std::vector<struct vm_page*> exhaust() {
    std::vector<struct vm_page*> v;
    while (struct vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, 0)) v.push_back(pg);
    return v;
}

TEST_F(fault_fixture, promotion_with_nothing_reclaimable_fails_with_enomem_and_keeps_the_spare_anon) {
    map_anon(BASE, 2);
    ASSERT_EQ(store(map, BASE, 1), 0);  // the entry has its amap now
    std::vector<struct vm_page*> held = exhaust();

    struct uvm_faultinfo ufi = {};
    ufi.fault_map = ufi.cur_map = map;
    ufi.fault_va = BASE + PG;
    ufi.fault_size = ufi.cur_size = PG;
    vm_map_lock_read(map);
    ASSERT_TRUE(uvm_map_lookup_entry(map, ufi.fault_va, &ufi.cur_entry));
    ufi.cur_map_version = map->timestamp;
    struct vm_amap* amap = ufi.cur_entry->aref.ar_amap;
    amap_lock(amap);
    struct vm_anon* nanon = nullptr;
    struct vm_anon* spare = nullptr;
    EXPECT_EQ(uvmfault_promote(&ufi, nullptr, nullptr, &nanon, &spare), ENOMEM);
    ASSERT_NE(spare, nullptr);
    EXPECT_EQ(spare->lock, nullptr);
    EXPECT_EQ(uvmexp.flt_noanon, 1);
    // Everything was unlocked.
    EXPECT_FALSE(mutex_owned(amap->lock));
    EXPECT_TRUE(rw_tryenter(&map->lock, RW_WRITER));
    rw_exit(&map->lock);
    amap_lock(amap);
    EXPECT_EQ(amap_lookup(&ufi.cur_entry->aref, PG), nullptr);
    amap_unlock(amap);

    // With memory back, the next try takes the spare.
    uvm_pagefree(held.back());
    held.pop_back();
    vm_map_lock_read(map);
    amap_lock(amap);
    struct vm_anon* const kept = spare;
    ASSERT_EQ(uvmfault_promote(&ufi, nullptr, nullptr, &nanon, &spare), 0);
    EXPECT_EQ(nanon, kept);
    EXPECT_EQ(spare, nullptr);
    EXPECT_EQ(amap_lookup(&ufi.cur_entry->aref, PG), kept);
    uvmfault_unlockall(&ufi, amap, nullptr);
    for (struct vm_page* pg : held) uvm_pagefree(pg);
}

TEST_F(fault_fixture, out_of_memory_is_enomem_without_anything_reclaimable_and_a_wait_with) {
    map_anon(BASE, 2);
    ASSERT_EQ(store(map, BASE, 1), 0);
    std::vector<struct vm_page*> held = exhaust();
    EXPECT_EQ(uvm_fault_internal(map, BASE + PG, VM_PROT_WRITE, 0), ENOMEM);
    EXPECT_FALSE(at(BASE + PG).valid);

    // With something reclaimable the fault waits, and the "page daemon"
    // frees one page.
    host::uvm_reclaimable_answer = true;
    static std::vector<struct vm_page*>* pool;
    pool = &held;
    host::uvm_wait_hook = [] {
        uvm_pagefree(pool->back());
        pool->pop_back();
    };
    const int waits = host::uvm_count.wait;
    EXPECT_EQ(uvm_fault_internal(map, BASE + PG, VM_PROT_WRITE, 0), 0);
    EXPECT_EQ(host::uvm_count.wait, waits + 1);
    EXPECT_TRUE(at(BASE + PG).valid);
    for (struct vm_page* pg : held) uvm_pagefree(pg);
}

}  // namespace
