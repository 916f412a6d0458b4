// The pager framework on the host, over stand-in physical memory, the
// recording kernel mappings and swap doubles: colour-matched pager
// mappings, the emergency window, and the completion of paging I/O on
// the "aiodoned" work queue.

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include <machine/cpu.h>

#include "sys/buf.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/workqueue.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_anon.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_pager.h"
#include "uvm/tests/uvm_page_fixture.h"

namespace {

const uvm_pagerops plain_ops = {};  // an object with a pager of its own (a vnode's, say)

struct pager_fixture : uvm_page_fixture {
    int free_at_start = 0;

    void SetUp() override {
        uvm_page_fixture::SetUp();
        uvm_page_physload(0x100, 0x200, 0x100, 0x200, 0);
        uvm_page_recolor(4);
        uvm_page_init(&kvm_start, &kvm_end);
        uao_init();
        emergva = 0;
        emerg_ncolors = 0;
        emerginuse = false;
        pager_map_size = 16 * PAGE_SIZE;  // 4 places for each colour
        if (uvm_map_entry_cache == nullptr) uvm_map_init_caches();  // as start-up does first
        uvm_pager_init();
        host::kmappings.clear();  // the page descriptors' boot-time mappings
        free_at_start = uvmexp.free;
    }
    void TearDown() override {
        pager_map_size = PAGER_MAP_SIZE_DEFAULT;
        uvm_page_fixture::TearDown();
    }

    // A page of the given colour, owned by nobody.
    static vm_page* page_of_colour(int colour) {
        vm_page* pg = uvm_pagealloc(nullptr, static_cast<voff_t>(colour) * PAGE_SIZE, nullptr, UVM_FLAG_COLORMATCH);
        EXPECT_NE(pg, nullptr);
        EXPECT_EQ(static_cast<int>(atop(pg->pa) & 3), colour);
        return pg;
    }
    static int colour_of(vaddr_t va) { return static_cast<int>(atop(va) & 3); }
};

}  // namespace

TEST_F(pager_fixture, mappings_take_the_colour_of_the_first_page_and_map_each_page) {
    EXPECT_NE(pager_map, nullptr);
    EXPECT_NE(emergva, 0u);
    EXPECT_EQ(emerg_ncolors, 4);
    EXPECT_EQ(emergva % (4 * PAGE_SIZE), 0u);
    const struct {
        int flags, prot;
    } cases[] = {{0, VM_PROT_READ}, {UVMPAGER_MAPIN_READ, VM_PROT_READ | VM_PROT_WRITE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        vm_page* pgs[3] = {page_of_colour(2), page_of_colour(0), page_of_colour(3)};
        const vaddr_t kva = uvm_pagermapin(pgs, 3, c.flags);
        ASSERT_NE(kva, 0u);
        EXPECT_EQ(colour_of(kva), 2);
        EXPECT_EQ(host::kmappings.size(), 3u);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(host::kmappings[kva + i * PAGE_SIZE], pgs[i]->pa | static_cast<paddr_t>(c.prot));
            EXPECT_EQ(uvm_pageratop(kva + i * PAGE_SIZE + 123), pgs[i]);
        }
        uvm_pagermapout(kva, 3);
        EXPECT_TRUE(host::kmappings.empty());
        for (vm_page* pg : pgs) uvm_pagefree(pg);
    }
    HOST_EXPECT_PANIC(uvm_pageratop(0x1000), "uvm_pageratop");
}

TEST_F(pager_fixture, a_full_map_gives_0_except_to_the_page_daemon_which_takes_the_emergency_window) {
    vm_page* pg = page_of_colour(1);
    std::vector<vaddr_t> got;
    for (;;) {
        const vaddr_t kva = uvm_pagermapin(&pg, 1, 0);
        if (kva == 0) break;
        EXPECT_EQ(colour_of(kva), 1);
        got.push_back(kva);
    }
    EXPECT_EQ(got.size(), 4u);  // 16 pages, 4 of each colour
    // The page daemon never fails.
    uvm.pagedaemon_lwp = &me;
    const vaddr_t ekva = uvm_pagermapin(&pg, 1, 0);
    EXPECT_EQ(ekva, emergva + PAGE_SIZE);
    EXPECT_TRUE(emerginuse);
    EXPECT_EQ(uvm_pageratop(ekva), pg);
    // Unmapping the window frees the window, not a place in the map.
    uvm_pagermapout(ekva, 1);
    EXPECT_FALSE(emerginuse);
    EXPECT_EQ(host::kmappings.size(), 4u);
    uvm.pagedaemon_lwp = nullptr;
    EXPECT_EQ(uvm_pagermapin(&pg, 1, 0), 0u);
    uvm_pagermapout(got[2], 1);
    EXPECT_EQ(uvm_pagermapin(&pg, 1, 0), got[2]);
    // One window transfer is at most 64 KB.
    uvm.pagedaemon_lwp = &me;
    std::vector<vm_page*> many(17, pg);
    HOST_EXPECT_PANIC(uvm_pagermapin(many.data(), 17, 0), "emergency window");
}

TEST_F(pager_fixture, the_window_grows_with_the_colours) {
    const vaddr_t old = emergva;
    uvm_pager_realloc_emerg();  // enough already
    EXPECT_EQ(emergva, old);
    uvmexp.ncolors = 8;
    uvmexp.color_mask = 7;
    uvm_pager_realloc_emerg();
    EXPECT_NE(emergva, old);
    EXPECT_EQ(emerg_ncolors, 8);
    EXPECT_EQ(emergva % (8 * PAGE_SIZE), 0u);
}

// Swap writes of anonymous-object pages.  Any failed write keeps the pages
// dirty and active with no slot: nothing the pages hold is lost.
TEST_F(pager_fixture, finished_swap_writes_free_the_pages_and_failed_ones_keep_them) {
    const struct {
        int error;
        bool freed;
        std::vector<host::swap_call> swap;
        int swpgonly;
    } cases[] = {
        {0, true, {}, 3},
        {ENOMEM, false, {{'f', 30, 3}}, 0},
        {EIO, false, {{'b', 30, 3}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        uvm_object* o = uao_create(8 * PAGE_SIZE, 0);
        vm_page* pgs[3] = {};
        int n = 3;
        mutex_enter(o->vmobjlock);
        ASSERT_EQ(uao_get(o, 0, pgs, &n, 0, VM_PROT_READ | VM_PROT_WRITE, 0, PGO_LOCKED | PGO_ALLPAGES), 0);
        // As the page daemon leaves them: busy, clean, being paged out, a slot each.
        for (int i = 0; i < 3; i++) {
            pgs[i]->flags |= PG_PAGEOUT | PG_CLEAN;
            EXPECT_EQ(uao_set_swslot(o, i, 30 + i), 0);
        }
        mutex_exit(o->vmobjlock);
        uvmexp.pending = 3;
        uvmexp.swpgonly = 0;
        uvmexp.freed = 0;
        host::uvm_swap_calls.clear();
        host::uvm_count.pageout_done = 0;

        uvm_aio_aiodone_pages(pgs, 3, true, c.error);

        EXPECT_EQ(host::uvm_count.pageout_done, 3);
        EXPECT_EQ(uvmexp.pending, 0);
        EXPECT_EQ(uvmexp.swpgonly, c.swpgonly);
        EXPECT_EQ(host::uvm_swap_calls, c.swap);
        EXPECT_EQ(uvmexp.freed, c.freed ? 3 : 0);
        EXPECT_EQ(o->uo_npages, c.freed ? 0 : 3);
        mutex_enter(o->vmobjlock);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(uao_find_swslot(o, i), c.freed ? 30 + i : 0);
            if (c.freed) continue;
            vm_page* pg = uvm_pagelookup(o, static_cast<voff_t>(i) * PAGE_SIZE);
            ASSERT_EQ(pg, pgs[i]);
            EXPECT_EQ(pg->flags & (PG_BUSY | PG_CLEAN | PG_PAGEOUT | PG_RELEASED), 0);
            EXPECT_EQ(pg->pqflags & (PQ_PRIVATE1 | PQ_PRIVATE2), PQ_PRIVATE2);
        }
        mutex_exit(o->vmobjlock);
        if (c.freed) {
            // Their only copies are in swap now; the test hands the slots back.
            mutex_enter(o->vmobjlock);
            for (int i = 0; i < 3; i++) (void)uao_set_swslot(o, i, 0);
            mutex_exit(o->vmobjlock);
        }
        uao_detach(o);
        EXPECT_EQ(uvmexp.free, free_at_start);
    }
}

TEST_F(pager_fixture, a_disposed_anons_page_goes_back_through_the_anon) {
    host::uvm_anon_layer();
    const int free_at_start = uvmexp.free;
    vm_anon* anon = uvm_analloc();
    ASSERT_NE(anon, nullptr);
    // Disposed while the page-out held the page: the anon holds its lock
    // object for the releaser.
    anon->lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    anon->refs = 0;
    vm_page* pg = uvm_pagealloc(nullptr, 0, anon, 0);
    ASSERT_NE(pg, nullptr);
    anon->swap_slot = 44;
    pg->flags |= PG_PAGEOUT | PG_RELEASED;  // the anon lost its last reference meanwhile
    uvm_aio_aiodone_pages(&pg, 1, true, ENOMEM);
    // The releaser freed the page and the anon, and dropped the lock.
    EXPECT_EQ(uvmexp.free, free_at_start);
    EXPECT_EQ(host::uvm_swap_calls, (std::vector<host::swap_call>{{'f', 44, 1}}));
    vm_anon* again = uvm_analloc();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->lock, nullptr);
    EXPECT_EQ(again->page, nullptr);
    again->refs = 0;
    uvm_anon_free(again);
}

TEST_F(pager_fixture, buffers_complete_on_the_aiodoned_queue) {
    curcpu()->ci_curlwp = saved_lwp;  // a real thread: the queue's worker is another
    const struct {
        bool read;
        int error;
        bool resident, age_wakeup;
    } cases[] = {
        {false, 0, false, true},   // a page-out: the pages go
        {false, EIO, true, true},  // kept dirty and active
        {true, 0, true, false},    // a read fills fake pages
        {true, EIO, false, false}, // a failed read releases them
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.read * 100 + c.error);
        uvm_object obj{};
        uvm_obj_init(&obj, &plain_ops, true, 1);
        vm_page* pgs[2];
        mutex_enter(obj.vmobjlock);
        for (int i = 0; i < 2; i++) {
            pgs[i] = uvm_pagealloc(&obj, static_cast<voff_t>(i) * PAGE_SIZE, nullptr, 0);
            ASSERT_NE(pgs[i], nullptr);
            if (!c.read) pgs[i]->flags = static_cast<uint16_t>((pgs[i]->flags & ~PG_FAKE) | PG_PAGEOUT);
        }
        mutex_exit(obj.vmobjlock);
        host::uvm_count = {};
        buf b{};
        b.b_flags = c.read ? B_READ : 0;
        b.b_cflags = BC_AGE;
        b.b_error = c.error;
        b.b_bufsize = 2 * PAGE_SIZE;
        b.b_objlock = obj.vmobjlock;
        // The write the buffer's vnode waits for.
        struct vnode vn{};
        cv_init(&vn.v_cv, "vnode");
        vn.v_numoutput = 1;
        b.b_vp = &vn;
        b.b_data = reinterpret_cast<void*>(uvm_pagermapin(pgs, 2, c.read ? UVMPAGER_MAPIN_READ : 0));
        ASSERT_NE(b.b_data, nullptr);

        struct workqueue* wq = nullptr;
        ASSERT_EQ(workqueue_create(&wq, "aiodoned", uvm_aiodone_worker, nullptr, 125, SPL_NONE, WQ_MPSAFE), 0);
        uvm.aiodone_queue = wq;
        uvm_aio_biodone(&b);
        EXPECT_EQ(b.b_iodone, uvm_aio_aiodone);
        EXPECT_EQ(host::uvm_count.putiobuf, 0);  // not in the caller's context
        host::run_ready();
        workqueue_destroy(wq);

        EXPECT_TRUE(host::kmappings.empty());
        EXPECT_EQ(host::uvm_count.putiobuf, 1);
        EXPECT_EQ(vn.v_numoutput, c.age_wakeup ? 0 : 1);
        EXPECT_EQ(host::uvm_count.pageout_done, c.read ? 0 : 2);
        EXPECT_EQ(obj.uo_npages, c.resident ? 2 : 0);
        mutex_enter(obj.vmobjlock);
        for (int i = 0; c.resident && i < 2; i++) {
            EXPECT_EQ(pgs[i]->flags & (PG_BUSY | PG_FAKE | PG_PAGEOUT | PG_RELEASED), 0);
            EXPECT_EQ(pgs[i]->pqflags & (PQ_PRIVATE1 | PQ_PRIVATE2), PQ_PRIVATE2);
            if (!c.read) {
                EXPECT_EQ(pgs[i]->flags & PG_CLEAN, 0);
            }
        }
        if (c.read && c.error == 0) {
            EXPECT_EQ(host::uvm_count.clear_modify, 2);
        }
        mutex_enter(&uvm_pageqlock);
        while (vm_page* pg = uvm_pagelookup(&obj, 0)) uvm_pagefree(pg);
        while (vm_page* pg = uvm_pagelookup(&obj, PAGE_SIZE)) uvm_pagefree(pg);
        mutex_exit(&uvm_pageqlock);
        mutex_exit(obj.vmobjlock);
        uvm_obj_destroy(&obj, true);
        EXPECT_EQ(uvmexp.free, free_at_start);
    }
}

// A larger window waits for the transfer in the old one: its pages are
// still mapped there until that transfer's mapout.
TEST_F(pager_fixture, a_new_window_waits_for_the_transfer_in_the_old_one) {
    curcpu()->ci_curlwp = saved_lwp;  // real threads from here on
    vm_page* pg = page_of_colour(0);
    uvm.pagedaemon_lwp = curlwp;
    std::vector<vaddr_t> full;
    while (vaddr_t kva = uvm_pagermapin(&pg, 1, 0)) {
        if (kva == emergva) break;
        full.push_back(kva);
    }
    const vaddr_t old = emergva;
    ASSERT_TRUE(emerginuse);
    uvm.pagedaemon_lwp = nullptr;
    uvmexp.ncolors = 8;
    uvmexp.color_mask = 7;
    struct lwp* t = host::thread_start("recolor", [](void*) { uvm_pager_realloc_emerg(); }, nullptr, 100);
    host::run_ready();
    EXPECT_FALSE(host::thread_done(t));
    EXPECT_EQ(emergva, old);
    uvmexp.color_mask = 3;  // the old window's address as mapped
    uvm_pagermapout(old, 1);
    uvmexp.color_mask = 7;
    host::run_all();
    EXPECT_TRUE(host::thread_done(t));
    EXPECT_NE(emergva, old);
    EXPECT_EQ(emerg_ncolors, 8);
}
