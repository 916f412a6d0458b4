// Physical pages on the host: start-up over stand-in physical memory,
// allocation by list, colour and queue, the reserves, freeing, owners,
// loans, wiring, idle zeroing, the boot-time panics and messages, and a
// randomized run against a shadow record.

#include <gtest/gtest.h>
#include <stdarg.h>
#include <string.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "lib/libkern/rb.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_anon.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/tests/uvm_page_fixture.h"

namespace {

struct seg {
    paddr_t start, end, avail_start, avail_end;
    int free_list;
};

// A vnode pager's object is the first member of its vnode, whose hold
// count the first page raises and the last one drops; the vnode holds a
// use reference so that it is on no free list.
struct test_object {
    struct vnode vn{};
    uvm_object& o = vn.v_uobj;
    kmutex_t lock;
    explicit test_object(const uvm_pagerops* ops) {
        vn.v_usecount = 1;
        o.pgops = ops;
        o.memq.tqh_first = nullptr;
        o.memq.tqh_last = &o.memq.tqh_first;
        rb_tree_init(&o.rb_tree, &uvm_page_tree_ops);
        mutex_init(&lock, MUTEX_DEFAULT, SPL_NONE);
        o.vmobjlock = &lock;
    }
    std::vector<vm_page*> memq() const {
        std::vector<vm_page*> v;
        for (vm_page* p = o.memq.tqh_first; p != nullptr; p = p->objlist.next) v.push_back(p);
        return v;
    }
};

struct page_fixture : uvm_page_fixture {
    void SetUp() override {
        uvm_page_fixture::SetUp();
        vm_page_reserve_kernel = 5;
        vm_page_zero_enable = false;
        (void)host::console_take();
    }

    void boot(std::initializer_list<seg> segs, int ncolors = 0) {
        for (const seg& s : segs) uvm_page_physload(s.start, s.end, s.avail_start, s.avail_end, s.free_list);
        if (ncolors) uvm_page_recolor(ncolors);
        uvm_page_init(&kvm_start, &kvm_end);
    }
    uvm_cpu_state* ucpu() { return static_cast<uvm_cpu_state*>(curcpu()->ci_data.cpu_uvm); }
    vm_page* alloc(int flags = 0) { return uvm_pagealloc(nullptr, 0, nullptr, flags); }
    // Allocates until `free` is down to n (kernel reserve allowed).
    std::vector<vm_page*> drain_to(int n) {
        std::vector<vm_page*> v;
        while (uvmexp.free > n) v.push_back(alloc(UVM_PGA_USERESERVE));
        return v;
    }
};

std::string print_out;
void print_to_string(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    kern::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    print_out += buf;
}

}  // namespace

TEST_F(page_fixture, start_up_builds_descriptors_free_lists_and_counters) {
    // The loader kept frames 0x100-0x103 of the first segment.
    boot({{0x100, 0x180, 0x104, 0x180, 0}, {0x400, 0x440, 0x400, 0x440, 1}});
    EXPECT_TRUE(uvm.page_init_done);
    EXPECT_EQ(uvmexp.ncolors, 1);
    EXPECT_EQ(uvmexp.color_mask, 0);
    EXPECT_EQ(uvmexp.reserve_kernel, 5);
    EXPECT_EQ(uvmexp.reserve_daemon, 1);
    EXPECT_EQ(uvmexp.pagesize, 4096);
    EXPECT_EQ(uvmexp.pageshift, 12);
    // The descriptor array (80 bytes a page on the board, wider here) was
    // stolen from the end of segment 0, whose avail_end equals its end.
    const int stolen = 0x180 - static_cast<int>(vm_physmem[0].end);
    EXPECT_GT(stolen, 0);
    EXPECT_EQ(host::uvm_count.kenter, stolen);
    EXPECT_GE(host::uvm_count.update, 1);
    EXPECT_EQ(uvmexp.npages, (0x7c - stolen) + 0x40);
    EXPECT_EQ(uvmexp.free, uvmexp.npages);
    EXPECT_EQ(uvmexp.zeroed_free, 0);
    EXPECT_EQ(ucpu()->pages[PGFL_UNKNOWN], uvmexp.free);
    EXPECT_EQ(kvm_start, virtual_space_start);
    EXPECT_EQ(kvm_end % PAGE_SIZE, 0u);

    // Descriptor per frame; loader-kept frames are managed but not free.
    const struct {
        paddr_t pa;
        bool managed;
        uint16_t pqflags;
    } cases[] = {
        {0x100000, true, 0},        {0x103fff, true, 0},         {0x104000, true, PQ_FREE},
        {0x100000 - 1, false, 0},   {0x400000, true, PQ_FREE},   {0x43f000, true, PQ_FREE},
        {0x440000, false, 0},       {0x200000, false, 0},        {0x17f000, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pa);
        vm_page* pg = uvm_phys_to_vm_page(c.pa);
        ASSERT_EQ(pg != nullptr, c.managed);
        if (!pg) continue;
        EXPECT_EQ(uvm_vm_page_to_phys(pg), c.pa & ~static_cast<paddr_t>(PAGE_MASK));
        EXPECT_EQ(pg->pqflags, c.pqflags);
    }
    EXPECT_EQ(uvm_page_lookup_freelist(uvm_phys_to_vm_page(0x400000)), 1);
    EXPECT_EQ(uvm_page_lookup_freelist(uvm_phys_to_vm_page(0x104000)), 0);
    HOST_EXPECT_PANIC(uvm_page_physget(&kvm_start), "uvm_page_physget: called _after_ bootstrap");
}

TEST_F(page_fixture, strategies_choose_the_free_list) {
    boot({{0x100, 0x140, 0x100, 0x140, 0}, {0x400, 0x404, 0x400, 0x404, 1}});
    // Normal: list 0 first, whatever free_list says.
    vm_page* pg = uvm_pagealloc_strat(nullptr, 0, nullptr, 0, UVM_PGA_STRAT_NORMAL, 1);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(uvm_page_lookup_freelist(pg), 0);
    // Only list 1, until it is empty; then it fails although list 0 has pages.
    std::vector<vm_page*> l1;
    while ((pg = uvm_pagealloc_strat(nullptr, 0, nullptr, 0, UVM_PGA_STRAT_ONLY, 1)) != nullptr) {
        EXPECT_EQ(uvm_page_lookup_freelist(pg), 1);
        l1.push_back(pg);
    }
    EXPECT_EQ(l1.size(), 4u);
    EXPECT_GT(uvmexp.free, uvmexp.reserve_kernel);
    // Fallback: list 1 is empty, so list 0.
    pg = uvm_pagealloc_strat(nullptr, 0, nullptr, 0, UVM_PGA_STRAT_FALLBACK, 1);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(uvm_page_lookup_freelist(pg), 0);
    // Fallback with pages on the chosen list takes them first.
    uvm_pagefree(l1[0]);
    pg = uvm_pagealloc_strat(nullptr, 0, nullptr, 0, UVM_PGA_STRAT_FALLBACK, 1);
    EXPECT_EQ(pg, l1[0]);
    HOST_EXPECT_PANIC(uvm_pagealloc_strat(nullptr, 0, nullptr, 0, 3, 0), "uvm_pagealloc_strat: bad strat 3");
    // The panic left the free-list lock released.
    EXPECT_NE(alloc(), nullptr);
}

TEST_F(page_fixture, kernel_and_daemon_reserves) {
    boot({{0x100, 0x140, 0x100, 0x140, 0}});
    std::vector<vm_page*> held = drain_to(5);
    struct lwp kthread{};
    kthread.l_flag = LW_SYSTEM;
    kthread.l_inheritedprio = -1;
    struct lwp boosted{};  // slept in the kernel: 60 / 2 + 80
    boosted.l_priority = 60;
    boosted.l_kpriority = 1;
    boosted.l_kpribase = 80;
    boosted.l_inheritedprio = -1;
    struct lwp lent{};
    lent.l_priority = 10;
    lent.l_inheritedprio = 120;
    const struct {
        const char* who;
        struct lwp* l;
        pri_t prio;
        int flags;
        bool gets;
    } cases[] = {
        {"ordinary thread", &me, 10, 0, false},
        {"ordinary thread with the reserve flag", &me, 10, UVM_PGA_USERESERVE, true},
        {"kernel thread at 95", &kthread, 95, 0, false},
        {"kernel thread at 96", &kthread, 96, 0, true},
        {"boosted after a kernel sleep", &boosted, 60, 0, true},
        {"priority lent through a lock", &lent, 10, 0, true},
        {"no thread", nullptr, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        ASSERT_EQ(uvmexp.free, 5);
        if (c.l) c.l->l_priority = c.prio;
        curcpu()->ci_curlwp = c.l;
        vm_page* pg = alloc(c.flags);
        EXPECT_EQ(pg != nullptr, c.gets);
        if (pg) uvm_pagefree(pg);
    }
    curcpu()->ci_curlwp = &me;
    std::vector<vm_page*> more = drain_to(1);
    EXPECT_EQ(more.size(), 4u);
    EXPECT_EQ(alloc(UVM_PGA_USERESERVE), nullptr);
    struct lwp daemon{};
    daemon.l_inheritedprio = -1;
    uvm.pagedaemon_lwp = &daemon;
    EXPECT_EQ(alloc(UVM_PGA_USERESERVE), nullptr);  // still not the daemon
    curcpu()->ci_curlwp = &daemon;
    vm_page* last = alloc(UVM_PGA_USERESERVE);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(uvmexp.free, 0);
    EXPECT_EQ(alloc(UVM_PGA_USERESERVE), nullptr);  // exhausted: NULL, no panic
    EXPECT_EQ(uvmexp.free, 0);
}

TEST_F(page_fixture, colours_round_robin_and_colour_match) {
    // 4 colours, 8 free frames per colour after the boot allocation.
    boot({{0x100, 0x160, 0x100, 0x160, 0}}, 4);
    ASSERT_EQ(uvmexp.ncolors, 4);
    ASSERT_EQ(uvmexp.color_mask, 3);
    // Round robin: each allocation takes the next colour.
    int first = static_cast<int>(atop(alloc()->pa) & 3);
    for (int i = 1; i <= 6; i++) EXPECT_EQ(static_cast<int>(atop(alloc()->pa) & 3), (first + i) & 3);
    EXPECT_EQ(uvmexp.color_hits, 7);
    EXPECT_EQ(uvmexp.color_misses, 0);
    EXPECT_EQ(uvmexp.cpu_hits, 7);  // the boot CPU freed every page

    // Colour match on the offset: drain colour 2 with it, then it misses
    // to the next colour that has pages.
    int taken = 0;
    vm_page* pg;
    while (true) {
        pg = uvm_pagealloc(nullptr, 0x2000 + 0x4000 * taken, nullptr, UVM_FLAG_COLORMATCH);
        ASSERT_NE(pg, nullptr);
        if ((atop(pg->pa) & 3) != 2) break;
        taken++;
    }
    EXPECT_EQ(atop(pg->pa) & 3, 3u);
    EXPECT_EQ(uvmexp.color_misses, 1);
    EXPECT_EQ(ucpu()->page_free_nextcolor, 0);  // after the found colour
    // A freed page goes back to its own colour's queue.
    uvm_pagefree(pg);
    EXPECT_EQ(uvm_pagealloc(nullptr, 0x3000, nullptr, UVM_FLAG_COLORMATCH), pg);
}

TEST_F(page_fixture, recolouring_after_start_up_moves_the_free_pages) {
    boot({{0x100, 0x140, 0x100, 0x140, 0}});
    const int free_before = uvmexp.free;
    uvm_page_recolor(2);
    EXPECT_EQ(uvmexp.ncolors, 2);
    EXPECT_EQ(uvmexp.free, free_before);
    for (int i = 0; i < 6; i++) {
        vm_page* pg = uvm_pagealloc(nullptr, 0x1000, nullptr, UVM_FLAG_COLORMATCH);
        ASSERT_NE(pg, nullptr);
        EXPECT_EQ(atop(pg->pa) & 1, 1u);
    }
    uvm_page_recolor(4);  // frees the array of the first re-colouring
    EXPECT_EQ(uvmexp.ncolors, 4);
    uvm_page_recolor(2);  // never fewer
    EXPECT_EQ(uvmexp.ncolors, 4);
    EXPECT_EQ(uvmexp.free, free_before - 6);
}

TEST_F(page_fixture, zero_fill_requests_and_idle_zeroing) {
    vm_page_zero_enable = true;
    boot({{0x100, 0x120, 0x100, 0x120, 0}});
    // Served from the unknown queue: zeroed on the way out, not CLEAN.
    vm_page* pg = alloc(UVM_PGA_ZERO);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(uvmexp.zero_misses, 1);
    EXPECT_EQ(host::uvm_count.zero_page, 1);
    EXPECT_EQ(pg->flags, PG_BUSY | PG_FAKE);
    static const uint8_t zero[PAGE_SIZE] = {};
    EXPECT_EQ(memcmp(host::uvm_phys(pg->pa), zero, PAGE_SIZE), 0);
    uvm_pagefree(pg);

    // The idle loop zeroes every unknown page, then turns itself off.
    const int nfree = uvmexp.free;
    EXPECT_TRUE(ucpu()->page_idle_zero);
    uvm_pageidlezero();
    EXPECT_EQ(host::uvm_count.idle_zero, nfree);
    EXPECT_EQ(uvmexp.zeroed_free, nfree);
    EXPECT_EQ(uvmexp.free, nfree);
    EXPECT_EQ(ucpu()->pages[PGFL_ZEROS], nfree);
    EXPECT_EQ(ucpu()->pages[PGFL_UNKNOWN], 0);
    EXPECT_FALSE(ucpu()->page_idle_zero);

    // Now a zero-fill request needs no zeroing.
    pg = alloc(UVM_PGA_ZERO);
    EXPECT_EQ(uvmexp.zero_hits, 1);
    EXPECT_EQ(host::uvm_count.zero_page, 1);
    EXPECT_EQ(memcmp(host::uvm_phys(pg->pa), zero, PAGE_SIZE), 0);
    EXPECT_EQ(uvmexp.zeroed_free, nfree - 1);
    // An ordinary request takes a zeroed page when no unknown one is left.
    vm_page* pg2 = alloc();
    ASSERT_NE(pg2, nullptr);
    EXPECT_EQ(uvmexp.zeroed_free, nfree - 2);
    // A dirty page comes back to the unknown queue; zeroed pages still
    // outnumber unknown ones, so idle zeroing stays off.
    memset(host::uvm_phys(pg2->pa), 0x5a, PAGE_SIZE);
    uvm_pagefree(pg2);
    EXPECT_EQ(ucpu()->pages[PGFL_UNKNOWN], 1);
    EXPECT_FALSE(ucpu()->page_idle_zero);
    // An ordinary request prefers it over the zeroed ones.
    EXPECT_EQ(alloc(), pg2);
}

TEST_F(page_fixture, idle_zeroing_that_is_interrupted_puts_the_page_back) {
    vm_page_zero_enable = true;
    boot({{0x100, 0x120, 0x100, 0x120, 0}});
    const int nfree = uvmexp.free;
    host::uvm_idlezero_refuse_from = 3;
    uvm_pageidlezero();
    EXPECT_EQ(host::uvm_count.idle_zero, 2);
    EXPECT_EQ(uvmexp.zero_aborts, 1);
    EXPECT_EQ(uvmexp.free, nfree);
    EXPECT_EQ(uvmexp.zeroed_free, 2);
    EXPECT_EQ(ucpu()->pages[PGFL_UNKNOWN], nfree - 2);
    EXPECT_TRUE(ucpu()->page_idle_zero);  // more to do later
    // The refused page is still a proper free page: all are allocatable.
    std::set<vm_page*> got;
    while (vm_page* pg = alloc(UVM_PGA_USERESERVE)) got.insert(pg);
    EXPECT_EQ(static_cast<int>(got.size()), nfree - 1);
    // Off, or fewer unknown pages than colours: nothing is zeroed.
    for (vm_page* pg : got) uvm_pagefree(pg);
    vm_page_zero_enable = false;
    ucpu()->page_idle_zero = false;
    host::uvm_idlezero_refuse_from = 0;
    uvm_pageidlezero();
    EXPECT_EQ(host::uvm_count.idle_zero, 2);
}

TEST_F(page_fixture, freeing_reuses_the_page_and_keeps_counters) {
    boot({{0x100, 0x140, 0x100, 0x140, 0}});
    const int nfree = uvmexp.free;
    vm_page* pg = alloc();
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->flags, PG_BUSY | PG_CLEAN | PG_FAKE);
    EXPECT_EQ(pg->pqflags, 0);
    EXPECT_EQ(uvmexp.free, nfree - 1);
    uvm_pagewire(pg);
    EXPECT_EQ(uvmexp.wired, 1);
    uvm_pagefree(pg);
    EXPECT_EQ(uvmexp.wired, 0);
    EXPECT_EQ(pg->wire_count, 0);
    EXPECT_EQ(pg->pqflags, PQ_FREE);
    EXPECT_EQ(uvmexp.free, nfree);
    EXPECT_EQ(alloc(), pg);  // head of the queue: handed out next

    // A queued page leaves the policy's queues when freed.
    uvm_pageactivate(pg);
    EXPECT_EQ(pg->pqflags, PQ_PRIVATE2);
    uvm_pagefree(pg);
    EXPECT_EQ(pg->pqflags, PQ_FREE);
}

TEST_F(page_fixture, object_and_anon_owners_and_kind_counters) {
    boot({{0x100, 0x140, 0x100, 0x140, 0}});
    test_object vn(&uvm_vnodeops), text(&uvm_vnodeops), aobj(&aobj_pager);
    host::uvm_set_text(&text.o, true);
    const struct {
        test_object* obj;
        unsigned uvmexp::*counter;
    } cases[] = {{&vn, &uvmexp::file_pages}, {&text, &uvmexp::exec_pages}, {&aobj, &uvmexp::anon_pages}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counter == &uvmexp::file_pages ? "file" : c.counter == &uvmexp::exec_pages ? "text" : "aobj");
        host::uvm_count = {};
        const unsigned before = uvmexp.*c.counter;
        vm_page* a = uvm_pagealloc(&c.obj->o, 0x3000, nullptr, 0);
        vm_page* b = uvm_pagealloc(&c.obj->o, 0x1000, nullptr, 0);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->flags & PG_TABLED, PG_TABLED);
        EXPECT_EQ(a->uobject, &c.obj->o);
        EXPECT_EQ(c.obj->o.uo_npages, 2);
        EXPECT_EQ(uvmexp.*c.counter, before + 2);
        EXPECT_EQ(uvm_pagelookup(&c.obj->o, 0x1000), b);
        EXPECT_EQ(uvm_pagelookup(&c.obj->o, 0x3000), a);
        EXPECT_EQ(uvm_pagelookup(&c.obj->o, 0x2000), nullptr);
        EXPECT_EQ(c.obj->memq(), (std::vector<vm_page*>{a, b}));
        const bool vnode = c.obj != &aobj;
        EXPECT_EQ(c.obj->vn.v_holdcnt, vnode ? 1 : 0);  // only for the first page
        uvm_pagefree(a);
        EXPECT_EQ(c.obj->vn.v_holdcnt, vnode ? 1 : 0);
        uvm_pagefree(b);
        EXPECT_EQ(c.obj->vn.v_holdcnt, 0);
        EXPECT_EQ(c.obj->o.uo_npages, 0);
        EXPECT_EQ(uvmexp.*c.counter, before);
        EXPECT_EQ(uvm_pagelookup(&c.obj->o, 0x1000), nullptr);
        EXPECT_EQ(c.obj->o.memq.tqh_first, nullptr);
    }

    vm_anon anon{};
    vm_page* pg = uvm_pagealloc(nullptr, 0, &anon, 0);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(anon.page, pg);
    EXPECT_EQ(pg->uanon, &anon);
    EXPECT_EQ(pg->pqflags, PQ_ANON);
    EXPECT_EQ(uvmexp.anon_pages, 1u);
    uvm_pagefree(pg);
    EXPECT_EQ(anon.page, nullptr);
    EXPECT_EQ(uvmexp.anon_pages, 0u);
}

TEST_F(page_fixture, replace_and_realloc_keep_list_order_and_counts) {
    boot({{0x100, 0x140, 0x100, 0x140, 0}});
    test_object obj(&uvm_vnodeops), other(&aobj_pager);
    vm_page* p[3];
    for (int i = 0; i < 3; i++) p[i] = uvm_pagealloc(&obj.o, 0x1000 * i, nullptr, 0);
    vm_page* fresh = alloc();
    uvm_pagereplace(p[1], fresh);
    EXPECT_EQ(obj.memq(), (std::vector<vm_page*>{p[0], fresh, p[2]}));
    EXPECT_EQ(uvm_pagelookup(&obj.o, 0x1000), fresh);
    EXPECT_EQ(fresh->offset, 0x1000u);
    EXPECT_EQ(fresh->flags & PG_TABLED, PG_TABLED);
    EXPECT_EQ(p[1]->uobject, nullptr);
    EXPECT_EQ(p[1]->flags & PG_TABLED, 0);
    EXPECT_EQ(obj.o.uo_npages, 3);
    EXPECT_EQ(uvmexp.file_pages, 3u);
    // The last page of the list, replaced: the tail pointer must follow.
    vm_page* tail = alloc();
    uvm_pagereplace(p[2], tail);
    vm_page* after = uvm_pagealloc(&obj.o, 0x9000, nullptr, 0);
    EXPECT_EQ(obj.memq(), (std::vector<vm_page*>{p[0], fresh, tail, after}));

    uvm_pagerealloc(fresh, &other.o, 0x5000);
    EXPECT_EQ(uvm_pagelookup(&obj.o, 0x1000), nullptr);
    EXPECT_EQ(uvm_pagelookup(&other.o, 0x5000), fresh);
    EXPECT_EQ(obj.o.uo_npages, 3);
    EXPECT_EQ(other.o.uo_npages, 1);
    EXPECT_EQ(uvmexp.file_pages, 3u);
    EXPECT_EQ(uvmexp.anon_pages, 1u);
    uvm_pagerealloc(fresh, nullptr, 0);
    EXPECT_EQ(fresh->uobject, nullptr);
    EXPECT_EQ(other.o.uo_npages, 0);
    EXPECT_EQ(uvmexp.anon_pages, 0u);
}

TEST_F(page_fixture, loaned_pages_outliving_their_owner) {
    boot({{0x100, 0x140, 0x100, 0x140, 0}});
    const int nfree = uvmexp.free;
    test_object obj(&uvm_vnodeops);
    vm_anon anon{};

    // An object's page that an anon also owns: leaves the object, stays
    // allocated and queued for the anon.
    vm_page* shared = uvm_pagealloc(&obj.o, 0, nullptr, 0);
    shared->loan_count = 1;
    shared->uanon = &anon;
    anon.page = shared;
    uvm_pageactivate(shared);
    shared->flags |= PG_WANTED;
    uvm_pagefree(shared);
    EXPECT_EQ(shared->uobject, nullptr);
    EXPECT_EQ(obj.o.uo_npages, 0);
    EXPECT_EQ(shared->flags & (PG_CLEAN | PG_BUSY | PG_WANTED), 0);
    EXPECT_EQ(shared->pqflags, PQ_PRIVATE2);
    EXPECT_EQ(shared->loan_count, 1);
    EXPECT_EQ(anon.page, shared);

    // A loaned page with no other owner: not freed, off the queues.
    vm_page* loaned = uvm_pagealloc(&obj.o, 0x1000, nullptr, 0);
    loaned->loan_count = 1;
    uvm_pageactivate(loaned);
    uvm_pagefree(loaned);
    EXPECT_EQ(loaned->pqflags, 0);
    EXPECT_EQ(loaned->uobject, nullptr);

    // The anon lets go of the shared page: its last loan ends, so freed.
    uvm_pagefree(shared);
    EXPECT_EQ(anon.page, nullptr);
    EXPECT_EQ(shared->pqflags, PQ_FREE);
    EXPECT_EQ(uvmexp.free, nfree - 1);  // only `loaned` is still out
}

TEST_F(page_fixture, wiring_takes_pages_off_the_queues) {
    boot({{0x100, 0x140, 0x100, 0x140, 0}});
    vm_page* pg = alloc();
    uvm_pageactivate(pg);
    uvm_pagewire(pg);
    EXPECT_EQ(pg->pqflags, 0);
    uvm_pagewire(pg);
    EXPECT_EQ(pg->wire_count, 2);
    EXPECT_EQ(uvmexp.wired, 1);
    uvm_pageactivate(pg);  // wired: stays off the queues
    uvm_pageenqueue(pg);
    EXPECT_EQ(pg->pqflags, 0);
    uvm_pageunwire(pg);
    EXPECT_EQ(pg->pqflags, 0);
    EXPECT_EQ(uvmexp.wired, 1);
    uvm_pageunwire(pg);
    EXPECT_EQ(pg->pqflags, PQ_PRIVATE2);  // activated on the last unwire
    EXPECT_EQ(uvmexp.wired, 0);
    uvm_pagedeactivate(pg);
    EXPECT_EQ(pg->pqflags, PQ_PRIVATE1);
    uvm_pagedequeue(pg);
    EXPECT_EQ(pg->pqflags, 0);
}

TEST_F(page_fixture, unbusy_skips_holes_and_frees_released_pages) {
    boot({{0x100, 0x140, 0x100, 0x140, 0}});
    const int nfree = uvmexp.free;
    vm_page* a = alloc();
    vm_page* b = alloc();
    a->flags |= PG_WANTED;
    b->flags |= PG_RELEASED;
    vm_page* pgs[] = {nullptr, a, PGO_DONTCARE, b};
    uvm_page_unbusy(pgs, 4);
    EXPECT_EQ(a->flags & (PG_BUSY | PG_WANTED), 0);
    EXPECT_EQ(b->pqflags, PQ_FREE);
    EXPECT_EQ(uvmexp.free, nfree - 1);
}

TEST_F(page_fixture, zero_and_copy_clear_clean) {
    boot({{0x100, 0x140, 0x100, 0x140, 0}});
    vm_page* src = alloc();
    vm_page* dst = alloc();
    memset(host::uvm_phys(src->pa), 0x3c, PAGE_SIZE);
    uvm_pagecopy(src, dst);
    EXPECT_EQ(dst->flags & PG_CLEAN, 0);
    EXPECT_EQ(src->flags & PG_CLEAN, PG_CLEAN);
    EXPECT_EQ(memcmp(host::uvm_phys(src->pa), host::uvm_phys(dst->pa), PAGE_SIZE), 0);
    uvm_pagezero(src);
    EXPECT_EQ(src->flags & PG_CLEAN, 0);
    EXPECT_EQ(host::uvm_phys(src->pa)[PAGE_SIZE - 1], 0);
}

TEST_F(page_fixture, segment_loading_errors_and_the_33rd_segment) {
    uvmexp.pagesize = 0;
    HOST_EXPECT_PANIC(uvm_page_physload(1, 2, 1, 2, 0), "uvm_page_physload: page size not set!");
    uvm_setpagesize();
    HOST_EXPECT_PANIC(uvm_page_physload(1, 2, 1, 2, 2), "uvm_page_physload: bad free list 2");
    HOST_EXPECT_PANIC(uvm_page_physload(1, 2, 1, 2, -1), "uvm_page_physload: bad free list -1");
    HOST_EXPECT_PANIC(uvm_page_physload(2, 2, 2, 2, 0), "uvm_page_physload: start >= end");
    for (int i = 0; i < VM_PHYSSEG_MAX; i++) uvm_page_physload(0x100 * (i + 1), 0x100 * (i + 1) + 8, 0x100 * (i + 1), 0x100 * (i + 1) + 8, 0);
    (void)host::console_take();
    uvm_page_physload(0x10, 0x20, 0x10, 0x20, 0);
    EXPECT_EQ(host::console_take(),
              "uvm_page_physload: unable to load physical memory segment\n"
              "\t32 segments allocated, ignoring 0x10 -> 0x20\n"
              "\tincrease VM_PHYSSEG_MAX\n");
    EXPECT_EQ(vm_nphysseg, VM_PHYSSEG_MAX);
    EXPECT_EQ(vm_physmem[0].start, 0x100u);

    uvmexp.pagesize = 3000;
    HOST_EXPECT_PANIC(uvm_setpagesize(), "uvm_setpagesize: page size 3000 (0xbb8) not a power of two");
}

TEST_F(page_fixture, start_up_and_stealing_panics) {
    HOST_EXPECT_PANIC(uvm_page_init(&kvm_start, &kvm_end), "uvm_page_bootstrap: no memory pre-allocated");
    uvm_page_physload(0x10, 0x12, 0x10, 0x12, 0);
    paddr_t pa;
    EXPECT_TRUE(uvm_page_physget(&pa));
    HOST_EXPECT_PANIC(uvm_page_physget(&pa), "uvm_page_physget: out of memory!");
}

TEST_F(page_fixture, adding_ram_after_start_up_panics) {
    boot({{0x100, 0x140, 0x100, 0x140, 0}});
    HOST_EXPECT_PANIC(uvm_page_physload(0x200, 0x240, 0x200, 0x240, 0),
                      "uvm_page_physload: tried to add RAM after vm_mem_init");
}

TEST_F(page_fixture, boot_allocation_panics) {
    host::uvm_kva_pages = 2;
    uvm_page_physload(0x100, 0x140, 0x100, 0x140, 0);
    HOST_EXPECT_PANIC(uvm_pageboot_alloc(3 * PAGE_SIZE), "uvm_pageboot_alloc: out of virtual space");
    host::uvm_growkernel_limit = 1;  // any end is beyond it
    uvm_maxkaddr = 0;
    HOST_EXPECT_PANIC(uvm_pageboot_alloc(PAGE_SIZE), "uvm_pageboot_alloc: pmap_growkernel() failed");
}

TEST_F(page_fixture, printing_a_page) {
    boot({{0x100, 0x140, 0x100, 0x140, 0}});
    test_object obj(&aobj_pager);
    vm_page* pg = uvm_pagealloc(&obj.o, 0x2000, nullptr, 0);
    print_out.clear();
    auto pr = print_to_string;
    std::string& out = print_out;
    uvm_page_printit(pg, true, pr);
    EXPECT_NE(out.find("  flags=0x4d<BUSY,TABLED,CLEAN,FAKE>, pqflags=0x0, wire_count=0, pa=0x"), std::string::npos) << out;
    EXPECT_NE(out.find("  checking object list\n  page found on object list\n"), std::string::npos) << out;
    out.clear();
    vm_page* fr = alloc();
    uvm_pagefree(fr);
    uvm_page_printit(fr, true, pr);
    EXPECT_NE(out.find("pqflags=0x1<FREE>"), std::string::npos) << out;
    EXPECT_NE(out.find("  page found on pageq list\n"), std::string::npos) << out;
}

TEST_F(page_fixture, randomized_alloc_and_free_against_a_shadow) {
    vm_page_zero_enable = true;
    boot({{0x100, 0x180, 0x100, 0x180, 0}, {0x300, 0x320, 0x300, 0x320, 1}, {0x800, 0x840, 0x810, 0x840, 0}}, 4);
    const int npages = uvmexp.npages;
    std::mt19937 rng(1234);
    std::set<vm_page*> held;
    std::map<vm_page*, test_object*> owner;
    test_object objs[2] = {test_object(&uvm_vnodeops), test_object(&aobj_pager)};
    voff_t next_off = 0;
    int failures = 0;
    for (int step = 0; step < 20000; step++) {
        const unsigned r = rng() % 100;
        if (r < 55) {
            const int strat = static_cast<int>(rng() % 3);
            const int fl = static_cast<int>(rng() % 2);
            const int flags = (rng() % 4 == 0 ? UVM_PGA_ZERO : 0) | (rng() % 2 ? UVM_PGA_USERESERVE : 0);
            test_object* o = rng() % 3 == 0 ? &objs[rng() % 2] : nullptr;
            const int free_before = uvmexp.free;
            vm_page* pg = uvm_pagealloc_strat(o ? &o->o : nullptr, next_off, nullptr, flags, strat, fl);
            if (pg == nullptr) {
                failures++;
                // Refused only at the reserve or with the chosen list empty.
                if (strat != UVM_PGA_STRAT_ONLY) {
                    ASSERT_LE(free_before, (flags & UVM_PGA_USERESERVE) ? 1 : 5) << step;
                }
                continue;
            }
            next_off += PAGE_SIZE;
            ASSERT_TRUE(held.insert(pg).second) << "page handed out twice at step " << step;
            ASSERT_TRUE(uvm_pageismanaged(pg->pa));
            ASSERT_EQ(uvm_phys_to_vm_page(pg->pa), pg);
            ASSERT_EQ(pg->pqflags, 0);
            if (strat == UVM_PGA_STRAT_ONLY) {
                ASSERT_EQ(uvm_page_lookup_freelist(pg), fl);
            }
            if (flags & UVM_PGA_ZERO) {
                ASSERT_EQ(host::uvm_phys(pg->pa)[rng() % PAGE_SIZE], 0);
            }
            memset(host::uvm_phys(pg->pa), 0xee, 16);
            if (o) owner[pg] = o;
        } else if (r < 95 && !held.empty()) {
            auto it = held.begin();
            std::advance(it, rng() % held.size());
            vm_page* pg = *it;
            held.erase(it);
            owner.erase(pg);
            uvm_pagefree(pg);
            ASSERT_EQ(pg->pqflags, PQ_FREE);
        } else {
            uvm_pageidlezero();
        }
        ASSERT_EQ(uvmexp.free, npages - static_cast<int>(held.size())) << step;
        ASSERT_EQ(ucpu()->pages[PGFL_UNKNOWN] + ucpu()->pages[PGFL_ZEROS], uvmexp.free);
        ASSERT_EQ(ucpu()->pages[PGFL_ZEROS], uvmexp.zeroed_free);
        ASSERT_EQ(objs[0].o.uo_npages + objs[1].o.uo_npages, static_cast<int>(owner.size()));
    }
    EXPECT_GT(failures, 0);  // the run reached exhaustion
    EXPECT_GT(uvmexp.zero_hits, 0);
    EXPECT_GT(uvmexp.color_misses, 0);
    // Zeroed-queue pages really are zero.
    while (vm_page* pg = alloc(UVM_PGA_USERESERVE | UVM_PGA_ZERO)) {
        ASSERT_EQ(host::uvm_phys(pg->pa)[0], 0);
        held.insert(pg);
    }
    EXPECT_EQ(static_cast<int>(held.size()), npages - 1);
    for (vm_page* pg : held) uvm_pagefree(pg);
    EXPECT_EQ(uvmexp.free, npages);
    EXPECT_EQ(uvmexp.file_pages + uvmexp.anon_pages, 0u);
}

namespace {

std::vector<vm_page*> list_pages(const pglist& l) {
    std::vector<vm_page*> v;
    for (vm_page* p = l.tqh_first; p != nullptr; p = p->pageq.next) v.push_back(p);
    return v;
}

}  // namespace

TEST_F(page_fixture, page_lists_contiguous_with_alignment_and_boundary) {
    // Segment 0 (list 0) loses its tail to the boot allocation; segment 1
    // (list 1) is [0x400, 0x440) whole.
    boot({{0x100, 0x140, 0x100, 0x140, 0}, {0x400, 0x440, 0x400, 0x440, 1}});
    pglist l;
    EXPECT_EQ(uvm_pglistalloc(8192, 0, ~0ul, 0, 4096, &l, 1, 0), 22);  // boundary below size
    // Take 0x402 and 0x408 from list 1 so that free runs there are broken.
    pglist hole1, hole2;
    ASSERT_EQ(uvm_pglistalloc(PAGE_SIZE, ptoa(0x402), ptoa(0x403), 0, 0, &hole1, 1, 0), 0);
    ASSERT_EQ(uvm_pglistalloc(PAGE_SIZE, ptoa(0x408), ptoa(0x409), 0, 0, &hole2, 1, 0), 0);
    EXPECT_EQ(list_pages(hole1)[0]->pa, ptoa(0x402));
    const int free_before = uvmexp.free;
    const struct {
        psize_t size;
        paddr_t align, boundary;
        paddr_t first;  // frame of the run, 0: ENOMEM
    } cases[] = {
        {3 * PAGE_SIZE, 0, 0, 0x403},          // first run of 3 after the hole
        {4 * PAGE_SIZE, 4 * PAGE_SIZE, 0, 0x40c},  // 0x404 is taken by the case above
        {4 * PAGE_SIZE, 0, 8 * PAGE_SIZE, 0x410},  // 0x409-0x40b is short, 0x40e.. crosses 0x410
        {0x41 * PAGE_SIZE, 0, 0, 0},           // longer than the segment
    };
    std::vector<pglist> got;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        vm_physmem[1].search_hint = 0;  // first fit; the hint is checked below
        pglist r;
        const int err = uvm_pglistalloc(c.size, ptoa(0x400), ptoa(0x440), c.align, c.boundary, &r, 1, 0);
        if (c.first == 0) {
            EXPECT_EQ(err, 12);
            EXPECT_EQ(r.tqh_first, nullptr);
            continue;
        }
        ASSERT_EQ(err, 0);
        std::vector<vm_page*> v = list_pages(r);
        ASSERT_EQ(v.size(), c.size / PAGE_SIZE);
        for (size_t i = 0; i < v.size(); i++) {
            EXPECT_EQ(v[i]->pa, ptoa(c.first + i));
            EXPECT_EQ(v[i]->flags, PG_CLEAN);
            EXPECT_EQ(v[i]->pqflags, 0);
        }
        got.push_back(r);
    }
    EXPECT_EQ(uvmexp.free, free_before - 11);
    for (pglist& r : got) uvm_pglistfree(&r);
    uvm_pglistfree(&hole1);
    uvm_pglistfree(&hole2);
    EXPECT_EQ(uvmexp.free, free_before + 2);
    EXPECT_EQ(ucpu()->pages[PGFL_UNKNOWN], uvmexp.free);
    // Outside every segment.
    EXPECT_EQ(uvm_pglistalloc(PAGE_SIZE, ptoa(0x200), ptoa(0x300), 0, 0, &l, 1, 0), 12);

    // The hint: the next search starts after the last run and wraps
    // round to the segment's start for a second pass.
    vm_physmem[1].search_hint = 0;
    pglist a, b, c2;
    ASSERT_EQ(uvm_pglistalloc(0x3c * PAGE_SIZE, ptoa(0x400), ptoa(0x440), 0, 0, &a, 1, 0), 0);
    EXPECT_EQ(vm_physmem[1].search_hint, 0x3cu);
    ASSERT_EQ(uvm_pglistalloc(2 * PAGE_SIZE, ptoa(0x400), ptoa(0x440), 0, 0, &b, 1, 0), 0);
    EXPECT_EQ(list_pages(b)[0]->pa, ptoa(0x43c));
    uvm_pglistfree(&a);
    ASSERT_EQ(uvm_pglistalloc(4 * PAGE_SIZE, ptoa(0x400), ptoa(0x440), 0, 0, &c2, 1, 0), 0);
    EXPECT_EQ(list_pages(c2)[0]->pa, ptoa(0x400));  // 0x43e.. is too short: wrapped
    uvm_pglistfree(&b);
    uvm_pglistfree(&c2);
}

TEST_F(page_fixture, page_lists_gathered_page_by_page_and_the_reserve) {
    // The boot allocation comes out of the first segment.
    boot({{0x10, 0x20, 0x10, 0x20, 0}, {0x100, 0x120, 0x100, 0x120, 0}});
    const int nfree = uvmexp.free;
    pglist l;
    // nsegs >= pages, no alignment or boundary: pages need not be adjacent.
    vm_page* busy = uvm_phys_to_vm_page(ptoa(0x101));
    ASSERT_EQ(busy->pqflags, PQ_FREE);
    std::vector<vm_page*> out;
    while (vm_page* pg = alloc(UVM_PGA_USERESERVE)) out.push_back(pg);
    for (vm_page* pg : out)
        if (pg != busy) uvm_pagefree(pg);
    ASSERT_EQ(uvm_phys_to_vm_page(ptoa(0x100))->pqflags, PQ_FREE);
    ASSERT_EQ(uvm_pglistalloc(3 * PAGE_SIZE, ptoa(0x100), ptoa(0x104), 0, 0, &l, 3, 0), 0);
    std::vector<vm_page*> v = list_pages(l);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0]->pa, ptoa(0x100));
    EXPECT_EQ(v[1]->pa, ptoa(0x102));
    EXPECT_EQ(v[2]->pa, ptoa(0x103));
    EXPECT_EQ(vm_physmem[1].search_hint, 4u);
    // Short without waiting: what was taken goes back.
    pglist l2;
    const int before = uvmexp.free;
    EXPECT_EQ(uvm_pglistalloc(2 * PAGE_SIZE, ptoa(0x100), ptoa(0x105), 0, 0, &l2, 2, 0), 12);
    EXPECT_EQ(uvmexp.free, before);
    // Short with waiting: the wait frees a page and the search goes on.
    static vm_page* freed_by_wait;
    freed_by_wait = busy;
    host::uvm_wait_hook = [] { uvm_pagefree(freed_by_wait); };
    EXPECT_EQ(uvm_pglistalloc(2 * PAGE_SIZE, ptoa(0x100), ptoa(0x105), 0, 0, &l2, 2, 1), 0);
    EXPECT_EQ(host::uvm_count.wait, 1);
    uvm_pglistfree(&l2);
    uvm_pglistfree(&l);
    EXPECT_EQ(uvmexp.free, nfree);
    // Refused while free is at the two reserves together.
    std::vector<vm_page*> held = drain_to(uvmexp.reserve_kernel + uvmexp.reserve_daemon);
    EXPECT_EQ(uvm_pglistalloc(PAGE_SIZE, 0, ~0ul, 0, 0, &l, 1, 0), 12);
    EXPECT_EQ(uvm_pglistalloc(PAGE_SIZE, 0, ~0ul, 0, 4096, &l, 1, 0), 12);
}

TEST_F(page_fixture, page_lists_pick_the_search_by_segment_count_alignment_and_boundary) {
    // Segment 1 is [0x400, 0x410) whole; 0x401 and 0x403 are taken, so the
    // first two free pages are apart and the first free run of two is 0x404.
    boot({{0x10, 0x30, 0x10, 0x30, 0}, {0x400, 0x410, 0x400, 0x410, 0}});
    pglist hole1, hole2;
    ASSERT_EQ(uvm_pglistalloc(PAGE_SIZE, ptoa(0x401), ptoa(0x402), 0, 0, &hole1, 1, 0), 0);
    ASSERT_EQ(uvm_pglistalloc(PAGE_SIZE, ptoa(0x403), ptoa(0x404), 0, 0, &hole2, 1, 0), 0);
    const struct {
        int nsegs;
        paddr_t align, boundary;
        paddr_t frames[2];
    } cases[] = {
        {2, 0, 0, {0x400, 0x402}},                     // page by page
        {1, 0, 0, {0x404, 0x405}},                     // one run
        {2, 2 * PAGE_SIZE, 0, {0x404, 0x405}},         // aligned: one run
        {2, 0, 4 * PAGE_SIZE, {0x404, 0x405}},         // bounded: one run
        {2, 0, 2 * PAGE_SIZE, {0x404, 0x405}},         // the run inside one 2-page block
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nsegs * 1000 + c.align + c.boundary);
        vm_physmem[1].search_hint = 0;
        pglist l;
        ASSERT_EQ(uvm_pglistalloc(2 * PAGE_SIZE, ptoa(0x400), ptoa(0x410), c.align, c.boundary, &l, c.nsegs, 0), 0);
        std::vector<vm_page*> v = list_pages(l);
        ASSERT_EQ(v.size(), 2u);
        EXPECT_EQ(v[0]->pa, ptoa(c.frames[0]));
        EXPECT_EQ(v[1]->pa, ptoa(c.frames[1]));
        uvm_pglistfree(&l);
    }
    // Page by page, a search that starts at the hint wraps round to the
    // segment's start for what it still lacks.
    vm_physmem[1].search_hint = 0xe;
    pglist l;
    ASSERT_EQ(uvm_pglistalloc(3 * PAGE_SIZE, ptoa(0x400), ptoa(0x410), 0, 0, &l, 3, 0), 0);
    std::vector<vm_page*> v = list_pages(l);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0]->pa, ptoa(0x40e));
    EXPECT_EQ(v[1]->pa, ptoa(0x40f));
    EXPECT_EQ(v[2]->pa, ptoa(0x400));
    EXPECT_EQ(vm_physmem[1].search_hint, 1u);
    uvm_pglistfree(&l);
    uvm_pglistfree(&hole1);
    uvm_pglistfree(&hole2);
}
