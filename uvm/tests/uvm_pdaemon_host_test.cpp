// The page daemon and the CLOCK policy on the host, over 1000 pages of
// stand-in physical memory: the targets, the share decisions of a pass,
// the percentage nodes, the daemon thread's passes over the inactive queue
// (clean pages freed, referenced ones reactivated, object pages handed to
// their pager, dirty ones to swap clusters), waiting for memory and the
// owner locking of loaned pages.

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include <machine/cpu.h>
#include <machine/pmap.h>

#include "lib/libkern/rb.h"
#include "sys/clock_intr.h"
#include "sys/cons.h"
#include "sys/early_cons.h"
#include "sys/cpu.h"
#include "sys/errno.h"
#include "sys/evcnt.h"
#include "sys/lwp.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_anon.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pdaemon.h"
#include "uvm/uvm_pdpolicy.h"
#include "uvm/tests/uvm_page_fixture.h"

extern const struct uvm_pagerops aobj_pager;

namespace {

// The console prints into the early console buffer that tests take.
int host_cngetc(dev_t) { return -1; }
void host_cnputc(dev_t, int c) {
    if (c != '\r') early_putchar(c);
}
struct consdev host_consdev = {
    nullptr, nullptr, host_cngetc, host_cnputc, nullptr, nullptr, nullptr, nullptr, NODEV, CN_NORMAL,
};
[[maybe_unused]] const bool host_console_installed = [] {
    cn_tab = &host_consdev;
    return true;
}();

// An object with a lock of its own and the given pager; a vnode pager's
// object is the first member of its vnode.
struct test_object {
    struct vnode vn{};
    uvm_object& o = vn.v_uobj;
    kmutex_t lock;
    explicit test_object(const uvm_pagerops* ops) {
        o.pgops = ops;
        o.memq.tqh_first = nullptr;
        o.memq.tqh_last = &o.memq.tqh_first;
        rb_tree_init(&o.rb_tree, &uvm_page_tree_ops);
        mutex_init(&lock, MUTEX_DEFAULT, SPL_NONE);
        o.vmobjlock = &lock;
        o.uo_refs = 1;
    }
};

struct test_anon {
    vm_anon a{};
    kmutex_t lock;
    test_anon() {
        mutex_init(&lock, MUTEX_DEFAULT, SPL_NONE);
        a.lock = &lock;
        a.refs = 1;
    }
};

// What the recording pager was asked to put back: the range and flags;
// it frees the page, as a vnode's pager cleaning a clean page does.
struct put_call {
    voff_t start, end;
    int flags;
    bool operator==(const put_call&) const = default;
};
std::vector<put_call> puts;
int recording_put(struct uvm_object* uobj, voff_t start, voff_t end, int flags) {
    puts.push_back({start, end, flags});
    mutex_enter(&uvm_pageqlock);
    if (struct vm_page* pg = uvm_pagelookup(uobj, start)) uvm_pagefree(pg);
    mutex_exit(&uvm_pageqlock);
    mutex_exit(uobj->vmobjlock);
    return 0;
}
const uvm_pagerops recording_pager = {nullptr, nullptr, nullptr, nullptr, nullptr, recording_put};

struct evcnt* find_evcnt(const char* group, const char* name) {
    for (struct evcnt* ev = allevents.tqh_first; ev != nullptr; ev = ev->ev_list.tqe_next)
        if (strcmp(ev->ev_group, group) == 0 && strcmp(ev->ev_name, name) == 0) return ev;
    return nullptr;
}

struct pdaemon_fixture : uvm_page_fixture {
    u_int saved_ncpu = ncpu;
    std::vector<vm_page*> held;  // pages taken off the free lists by the test

    void SetUp() override {
        uvm_page_fixture::SetUp();
        vm_page_reserve_kernel = 5;
        vm_page_zero_enable = false;
        ncpu = 1;
        uvm_page_physload(0x100, 0x100 + 1000, 0x100, 0x100 + 1000, 0);
        uvm_page_init(&kvm_start, &kvm_end);
        uao_init();
        uvm_extrapages = 0;
        uvm_pagedaemon_waiters = 0;
        puts.clear();
        (void)host::console_take();
    }
    void TearDown() override {
        ncpu = saved_ncpu;
        uvm_page_fixture::TearDown();
    }

    vm_page* page_of(uvm_object* o, voff_t off) {
        mutex_enter(o->vmobjlock);
        vm_page* pg = uvm_pagealloc(o, off, nullptr, 0);
        EXPECT_NE(pg, nullptr);
        pg->flags &= static_cast<uint16_t>(~(PG_BUSY | PG_FAKE));
        mutex_exit(o->vmobjlock);
        return pg;
    }
    vm_page* page_of(test_anon* an) {
        mutex_enter(an->a.lock);
        vm_page* pg = uvm_pagealloc(nullptr, 0, &an->a, 0);
        EXPECT_NE(pg, nullptr);
        pg->flags &= static_cast<uint16_t>(~(PG_BUSY | PG_FAKE));
        mutex_exit(an->a.lock);
        return pg;
    }
    static void deactivate(vm_page* pg) {
        mutex_enter(&uvm_pageqlock);
        uvm_pagedeactivate(pg);
        mutex_exit(&uvm_pageqlock);
    }
    static void activate(vm_page* pg) {
        mutex_enter(&uvm_pageqlock);
        uvm_pageactivate(pg);
        mutex_exit(&uvm_pageqlock);
    }
    static void reference(vm_page* pg) { VM_PAGE_TO_PPI(pg)->ppi_attrs |= PVF_REF; }
    // Takes free pages away until `free` is n.
    void hold_free_down_to(int n) {
        while (uvmexp.free > n) held.push_back(uvm_pagealloc(nullptr, 0, nullptr, UVM_PGA_USERESERVE));
    }
    static void tune() {
        mutex_spin_enter(&uvm_fpageqlock);
        uvmpd_tune();
        mutex_spin_exit(&uvm_fpageqlock);
    }
    static vm_page* select_one() {
        mutex_enter(&uvm_pageqlock);
        uvmpdpol_scaninit();
        vm_page* pg = uvmpdpol_selectvictim();
        mutex_exit(&uvm_pageqlock);
        return pg;
    }
};

// ---- Targets.

TEST_F(pdaemon_fixture, targets_follow_memory_size_reserve_and_extra_pages) {
    struct {
        int npages, reserve_kernel, extra;
        int freemin, free_target, wired_max;
    } const cases[] = {
        {1000, 5, 0, 32, 42, 333},             // 1000 / 200 = 5, raised to 32
        {1000, 5, 7, 32, 49, 333},             // the extra pages join the free target
        {20000, 5, 0, 100, 133, 6666},
        {100000, 5, 0, 256, 341, 33333},       // capped at 256
        {1000, 40, 0, 41, 54, 333},            // above the kernel reserve
        {1000, 32, 0, 33, 44, 333},            // 32 is not above a reserve of 32
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.npages * 1000 + c.reserve_kernel);
        uvmexp.npages = c.npages;
        uvmexp.reserve_kernel = c.reserve_kernel;
        uvm_extrapages = c.extra;
        tune();
        EXPECT_EQ(uvmexp.freemin, c.freemin);
        EXPECT_EQ(uvmexp.free_target, c.free_target);
        EXPECT_EQ(uvmexp.wired_max, c.wired_max);
        EXPECT_EQ(uvm_extrapages, 0);  // taken once
        tune();
        EXPECT_EQ(uvmexp.free_target, c.free_target - c.extra);
    }
}

TEST_F(pdaemon_fixture, targets_scale_with_the_processors) {
    ncpu = 2;
    uvmexp.npages = 1000;
    uvmexp.reserve_kernel = 5;
    tune();
    EXPECT_EQ(uvmexp.freemin, 64);
    EXPECT_EQ(uvmexp.free_target, 85);
}

// ---- The shares.

// The share decisions of a pass, seen through which page of each kind the
// policy hands out and which it moves back to the active queue.  The
// shares are taken of active + inactive + free pages.
TEST_F(pdaemon_fixture, shares_decide_which_kinds_a_pass_protects) {
    enum kind { ANON, FILE, TEXT };
    struct {
        const char* what;
        unsigned anon, file, exec;  // pages of each kind, per 1000 pages
        bool swap_full;
        kind k;
        bool protected_;
    } const cases[] = {
        // Everything under its minimum: protecting all would protect
        // nothing, so nothing is.
        {"all under", 0, 0, 0, true, ANON, false},
        {"all under", 0, 0, 0, true, FILE, false},
        {"all under", 0, 0, 0, true, TEXT, false},
        // File pages above their maximum give way to the others.
        {"file over", 0, 600, 0, true, ANON, true},
        {"file over", 0, 600, 0, true, FILE, false},
        {"file over", 0, 600, 0, true, TEXT, true},
        // Between minimum and maximum for all: nobody is protected.
        {"all between", 300, 200, 100, true, ANON, false},
        {"all between", 300, 200, 100, true, FILE, false},
        // Anonymous memory over its maximum protects files and programs,
        // unless swap is full, when anonymous pages cannot go anyway.
        {"anon over, swap full", 900, 200, 100, true, FILE, false},
        {"anon over, swap free", 900, 200, 100, false, FILE, true},
        {"anon over, swap free", 900, 200, 100, false, TEXT, true},
        {"anon over, swap free", 900, 200, 100, false, ANON, false},
    };
    test_object file(&uvm_vnodeops), text(&uvm_vnodeops);
    host::uvm_set_text(&text.o, true);
    test_anon an;
    evcnt_init();  // attaches the static counters, once
    struct evcnt* react[] = {find_evcnt("pdpolicy", "reactanon"), find_evcnt("pdpolicy", "reactfile"),
                             find_evcnt("pdpolicy", "reactexec")};
    for (struct evcnt* ev : react) ASSERT_NE(ev, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " kind " + std::to_string(c.k));
        vm_page* pg = c.k == ANON ? page_of(&an) : page_of(c.k == FILE ? &file.o : &text.o, 0);
        kmutex_t* owner = c.k == ANON ? an.a.lock : c.k == FILE ? file.o.vmobjlock : text.o.vmobjlock;
        deactivate(pg);
        const unsigned t = static_cast<unsigned>(uvmexp.free + 1);
        uvmexp.anon_pages = c.anon * t / 1000;
        uvmexp.file_pages = c.file * t / 1000;
        uvmexp.exec_pages = c.exec * t / 1000;
        host::uvm_swap_slots = c.swap_full ? 0 : 100;
        const uint64_t before = react[c.k]->ev_count;
        vm_page* victim = select_one();
        EXPECT_EQ(victim, c.protected_ ? nullptr : pg);
        EXPECT_EQ(react[c.k]->ev_count - before, c.protected_ ? 1u : 0u);
        EXPECT_EQ(pg->pqflags & (PQ_PRIVATE1 | PQ_PRIVATE2), c.protected_ ? PQ_PRIVATE2 : PQ_PRIVATE1);
        mutex_enter(owner);
        mutex_enter(&uvm_pageqlock);
        uvm_pagefree(pg);
        mutex_exit(&uvm_pageqlock);
        mutex_exit(owner);
    }
}

// A referenced page goes back to the active queue, but only when its
// owner could be locked to look; otherwise it stays a candidate.
TEST_F(pdaemon_fixture, referenced_page_is_reactivated_only_when_its_owner_can_be_locked) {
    test_anon an;
    vm_page* pg = page_of(&an);
    deactivate(pg);
    reference(pg);
    uvmexp.anon_pages = 300;  // between the shares: nothing protected
    uvmexp.file_pages = 200;
    uvmexp.exec_pages = 100;
    // The owner's lock held by another thread; the policy only tries it.
    struct lwp* saved = curlwp;
    struct lwp other{};
    other.l_priority = 10;
    other.l_inheritedprio = -1;
    curcpu()->ci_curlwp = &other;
    mutex_enter(an.a.lock);
    curcpu()->ci_curlwp = saved;
    const int reactivated = uvmexp.reactivate;
    EXPECT_EQ(select_one(), pg);
    EXPECT_EQ(uvmexp.reactivate, reactivated);
    EXPECT_EQ(pg->pqflags & PQ_PRIVATE1, PQ_PRIVATE1);
    curcpu()->ci_curlwp = &other;
    mutex_exit(an.a.lock);
    curcpu()->ci_curlwp = saved;

    EXPECT_EQ(select_one(), nullptr);  // the only page went back
    EXPECT_EQ(uvmexp.reactivate, reactivated + 1);
    EXPECT_EQ(pg->pqflags & PQ_PRIVATE2, PQ_PRIVATE2);
    // A page deactivated again starts unreferenced.
    deactivate(pg);
    EXPECT_EQ(VM_PAGE_TO_PPI(pg)->ppi_attrs & PVF_REF, 0u);
    EXPECT_EQ(select_one(), pg);
}

// ---- The percentage nodes.

int vm_node(const char* name) {
    int path[] = {2, SYSCTL_OP_QUERY};
    struct sysctlnode q = {};
    q.sysctl_flags = SYSCTL_VERSION;
    static struct sysctlnode kids[64];
    size_t len = sizeof kids;
    sysctl_lock(false);
    const int error = sysctl_dispatch(path, 2, kids, &len, &q, sizeof q, path, nullptr, nullptr);
    sysctl_unlock();
    if (error != 0) return -1;
    for (size_t i = 0; i < len / sizeof kids[0]; i++)
        if (strcmp(kids[i].sysctl_name, name) == 0) return kids[i].sysctl_num;
    return -1;
}

int vm_write(const char* name, int value) {
    int path[] = {2, vm_node(name)};
    sysctl_lock(true);
    const int error = sysctl_dispatch(path, 2, nullptr, nullptr, &value, sizeof value, path, nullptr, nullptr);
    sysctl_unlock();
    return error;
}

int vm_read(const char* name) {
    int path[] = {2, vm_node(name)};
    int value = -1;
    size_t len = sizeof value;
    sysctl_lock(false);
    const int error = sysctl_dispatch(path, 2, &value, &len, nullptr, 0, path, nullptr, nullptr);
    sysctl_unlock();
    return error == 0 ? value : -error;
}

TEST_F(pdaemon_fixture, percentage_nodes_keep_the_minima_below_96) {
    sysctl_basenode_init();
    uvmpdpol_sysctlsetup();
    for (const char* n : {"anonmin", "filemin", "execmin", "anonmax", "filemax", "execmax", "inactivepct"})
        EXPECT_GT(vm_node(n), 0) << n;
    EXPECT_EQ(vm_read("anonmin"), 10);
    EXPECT_EQ(vm_read("inactivepct"), 33);
    struct {
        const char* name;
        int value;
        int error;
        int after;  // the node's value afterwards
    } const cases[] = {
        {"anonmin", 86, EINVAL, 10},  // 86 + 10 + 5 = 101
        {"anonmin", 80, 0, 80},       // 80 + 10 + 5 = 95: its own old value does not count
        {"filemin", 11, EINVAL, 10},  // 80 + 11 + 5 = 96
        {"execmin", 0, 0, 0},
        {"filemin", 15, 0, 15},       // 80 + 15 + 0
        {"anonmax", 100, 0, 100},     // the maxima have no check
        {"inactivepct", 101, EINVAL, 33},
        {"inactivepct", -1, EINVAL, 33},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + std::to_string(c.value));
        EXPECT_EQ(vm_write(c.name, c.value), c.error);
        EXPECT_EQ(vm_read(c.name), c.after);
    }
    EXPECT_EQ(uvmpdpol_param("anonmin")->scaled, 80 * 256 / 100);
    uvmpdpol_init();  // the defaults back for the other tests
}

// ---- The daemon thread.

struct daemon_fixture : pdaemon_fixture {
    struct lwp* daemon = nullptr;
    void SetUp() override {
        pdaemon_fixture::SetUp();
        curcpu()->ci_curlwp = saved_lwp;  // real threads from here on
        daemon = host::thread_start("pgdaemon", uvm_pageout, nullptr, 126);
        host::run_ready();  // it tunes and waits to be kicked
    }
    static void kick() {
        mutex_spin_enter(&uvm_fpageqlock);
        uvm_kick_pdaemon();
        mutex_spin_exit(&uvm_fpageqlock);
        host::run_ready();
    }
};

TEST_F(daemon_fixture, starts_tuned_and_sleeps_until_memory_is_short) {
    EXPECT_EQ(uvm.pagedaemon_lwp, daemon);
    EXPECT_FALSE(host::thread_done(daemon));
    EXPECT_EQ(uvmexp.freemin, 32);
    EXPECT_EQ(uvmexp.free_target, 42);
    EXPECT_EQ(uvmexp.wired_max, uvmexp.npages / 3);
    kick();  // plenty free: the kick does not wake it
    EXPECT_EQ(uvmexp.woke, 0);
    hold_free_down_to(30);
    kick();
    EXPECT_EQ(uvmexp.woke, 1);
    EXPECT_EQ(uvmexp.revs, 1);
    // Nothing to free: the daemon drained what it could and sleeps again
    // rather than spinning; each kick is one more pass.
    EXPECT_EQ(host::uvm_count.buf_drain, 1);
    kick();
    EXPECT_EQ(uvmexp.woke, 2);
    EXPECT_EQ(uvmexp.revs, 2);
}

// A page-out finishing with only the kernel reserve left starts another
// pass instead of waking the waiters, who would find nothing.
TEST_F(daemon_fixture, finished_page_out_at_the_reserve_wakes_the_daemon_not_the_waiters) {
    struct {
        int free;
        bool daemon_woken;
    } const cases[] = {{5, true}, {6, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.free);
        hold_free_down_to(c.free);
        ASSERT_EQ(uvmexp.free, c.free);
        host::run_ready();  // the passes the allocations asked for
        const int woke = uvmexp.woke;
        uvm_pagedaemon_waiters = 3;
        uvmexp.paging = 1;
        uvm_pageout_done(1);
        EXPECT_EQ(uvm_pagedaemon_waiters, c.daemon_woken ? 3 : 0);
        host::run_ready();
        EXPECT_EQ(uvmexp.woke - woke, c.daemon_woken ? 1 : 0);
        uvm_pagedaemon_waiters = 0;
        mutex_enter(&uvm_pageqlock);
        for (vm_page* pg : held) uvm_pagefree(pg);
        mutex_exit(&uvm_pageqlock);
        held.clear();
        host::run_ready();
    }
}

// Start-up may still be cold when the daemon starts (tsleep returns at
// once then, and wakeup does nothing): it must still sleep, and a kick
// must still wake it.
TEST_F(pdaemon_fixture, daemon_sleeps_and_wakes_while_start_up_is_cold) {
    curcpu()->ci_curlwp = saved_lwp;
    cold = 1;
    struct lwp* daemon = host::thread_start("pgdaemon", uvm_pageout, nullptr, 126);
    host::run_ready();
    EXPECT_EQ(daemon->l_stat, LSSLEEP);
    EXPECT_EQ(uvmexp.woke, 0);
    hold_free_down_to(30);
    mutex_spin_enter(&uvm_fpageqlock);
    uvm_kick_pdaemon();
    mutex_spin_exit(&uvm_fpageqlock);
    host::run_ready();
    EXPECT_EQ(uvmexp.woke, 1);
    EXPECT_EQ(uvmexp.revs, 1);
    EXPECT_EQ(daemon->l_stat, LSSLEEP);
    cold = 0;
}

// One pass over the inactive queue: the clean swap-backed page is freed,
// the referenced one reactivated, the dirty one (no swap) reactivated as
// dirty, the page of an object with a pager of its own handed to it.
TEST_F(daemon_fixture, inactive_scan_frees_clean_pages_and_reactivates_referenced_ones) {
    struct uvm_object* aobj = uao_create(16 * PAGE_SIZE, 0);
    test_object file(&recording_pager);
    vm_page* clean = page_of(aobj, 0);
    vm_page* referenced = page_of(aobj, PAGE_SIZE);
    vm_page* dirty = page_of(aobj, 2 * PAGE_SIZE);
    vm_page* own = page_of(&file.o, 5 * PAGE_SIZE);
    for (vm_page* pg : {clean, referenced, dirty}) pg->pqflags |= PQ_AOBJ;  // as uao_get marks them
    dirty->flags &= static_cast<uint16_t>(~PG_CLEAN);
    for (vm_page* pg : {clean, referenced, dirty, own}) deactivate(pg);
    reference(referenced);
    hold_free_down_to(30);
    const int free_before = uvmexp.free;

    kick();
    EXPECT_EQ(uvmexp.woke, 1);
    EXPECT_EQ(uvmexp.scans, 4);
    EXPECT_EQ(uvmexp.freed, 1);
    EXPECT_EQ(uvm_pagelookup(aobj, 0), nullptr);
    EXPECT_EQ(uvm_pagelookup(aobj, PAGE_SIZE), referenced);
    EXPECT_EQ(uvm_pagelookup(aobj, 2 * PAGE_SIZE), dirty);
    EXPECT_EQ(uvmexp.reactivate, 1);
    EXPECT_EQ(puts, (std::vector<put_call>{{5 * PAGE_SIZE, 6 * PAGE_SIZE, PGO_CLEANIT | PGO_FREE}}));
    EXPECT_EQ(uvm_pagelookup(&file.o, 5 * PAGE_SIZE), nullptr);
    EXPECT_EQ(uvmexp.free, free_before + 2);
    EXPECT_EQ(uvmexp.obscans, 3);                     // the referenced page went back before
    EXPECT_EQ(host::uvm_count.page_protect_none, 2);  // unmapped before their state is read
    // The dirty page stayed (no swap slot to write it to); balancing then
    // refilled the inactive queue from the active one.
    EXPECT_EQ(dirty->flags & (PG_BUSY | PG_PAGEOUT), 0);
    EXPECT_EQ(uvmexp.deactivate, 2);
    EXPECT_TRUE(host::uvm_swap_calls.empty());
    int active = -1, inactive = -1;
    uvm_estimatepageable(&active, &inactive);
    EXPECT_EQ(active, 0);
    EXPECT_EQ(inactive, 2);
    uao_detach(aobj);
}

// Dirty anonymous pages leave in one cluster: slots for 16 asked, the
// pages busy under page-out with their slots, the unused slots given back,
// one asynchronous write.
TEST_F(daemon_fixture, dirty_anonymous_pages_go_to_swap_in_one_cluster) {
    host::uvm_swap_slots = 100;
    test_anon an[3];
    vm_page* pgs[3];
    for (int i = 0; i < 3; i++) {
        pgs[i] = page_of(&an[i]);
        pgs[i]->flags &= static_cast<uint16_t>(~PG_CLEAN);
        deactivate(pgs[i]);
    }
    hold_free_down_to(30);
    kick();
    using call = host::swap_call;
    EXPECT_EQ(host::uvm_swap_calls, (std::vector<call>{{'a', 1, 16}, {'f', 4, 13}, {'p', 1, 3}}));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(an[i].a.swap_slot, 1 + i);
        EXPECT_EQ(pgs[i]->flags & (PG_BUSY | PG_PAGEOUT), PG_BUSY | PG_PAGEOUT);
        EXPECT_FALSE(uvmpdpol_pageisqueued_p(pgs[i]));
    }
    EXPECT_EQ(uvmexp.paging, 3);
    EXPECT_EQ(uvmexp.pageouts, 1);
    EXPECT_EQ(uvmexp.swap_outs, 3);
    EXPECT_EQ(uvmexp.pending, 3);
    // The write finishing: the data lives in swap only, the pages are free.
    const int free_before = uvmexp.free;
    uvm_aio_aiodone_pages(pgs, 3, true, 0);
    EXPECT_EQ(uvmexp.paging, 0);
    EXPECT_EQ(uvmexp.pending, 0);
    EXPECT_EQ(uvmexp.swpgonly, 3);
    EXPECT_EQ(uvmexp.free, free_before + 3);
    for (auto& a : an) EXPECT_EQ(a.a.page, nullptr);
}

// ---- Waiting for memory.

struct wait_record {
    const char* msg;
    int slept = -1;  // ticks
};

void wait_thread(void* arg) {
    auto* r = static_cast<wait_record*>(arg);
    const int start = hardclock_ticks;
    uvm_wait(r->msg);
    r->slept = hardclock_ticks - start;
}

TEST_F(pdaemon_fixture, the_daemon_waiting_for_itself_is_told_and_looks_again_within_an_eighth_second) {
    curcpu()->ci_curlwp = saved_lwp;
    wait_record r{"plpg"};
    uvm.pagedaemon_lwp = host::thread_start("pgdaemon", wait_thread, &r, 126);
    host::run_all();
    EXPECT_EQ(host::console_take(), "pagedaemon: deadlock detected!\n");
    EXPECT_GE(r.slept, 1);
    EXPECT_LE(r.slept, hz / 8);
    EXPECT_EQ(uvm_pagedaemon_waiters, 1);
}

TEST_F(pdaemon_fixture, other_threads_sleep_until_a_page_out_finishes) {
    curcpu()->ci_curlwp = saved_lwp;
    wait_record r{"fltwait"};
    struct lwp* t = host::thread_start("user", wait_thread, &r, 50);
    host::run_ready();
    EXPECT_FALSE(host::thread_done(t));
    EXPECT_EQ(uvm_pagedaemon_waiters, 1);
    uvm_pageout_start(2);
    EXPECT_EQ(uvmexp.paging, 2);
    host::clock_advance(100);  // no time-out: still asleep
    EXPECT_FALSE(host::thread_done(t));
    uvm_pageout_done(2);
    host::run_all();
    EXPECT_TRUE(host::thread_done(t));
    EXPECT_EQ(uvmexp.paging, 0);
    EXPECT_EQ(uvm_pagedaemon_waiters, 0);
    EXPECT_EQ(host::console_take(), "");
}

// ---- Reclaimability and owners.

TEST_F(pdaemon_fixture, waiting_helps_only_with_swap_room_or_enough_file_pages) {
    // 64 queued pages: enough means 64 / 16 = 4 file pages beyond the wired.
    test_anon an[64];
    std::vector<vm_page*> pgs;
    for (auto& a : an) {
        pgs.push_back(page_of(&a));
        activate(pgs.back());
    }
    struct {
        int swap_slots;
        unsigned file, exec;
        int wired;
        bool reclaimable;
    } const cases[] = {
        {10, 0, 0, 0, true},   // swap has room
        {0, 0, 0, 0, false},
        {0, 3, 1, 0, true},
        {0, 3, 0, 0, false},
        {0, 6, 0, 2, true},
        {0, 6, 0, 3, false},   // wired pages do not count
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file * 100 + c.exec * 10 + c.wired);
        host::uvm_swap_slots = c.swap_slots;
        uvmexp.file_pages = c.file;
        uvmexp.exec_pages = c.exec;
        uvmexp.wired = c.wired;
        EXPECT_EQ(uvm_reclaimable(), c.reclaimable);
    }
    uvmexp.wired = 0;
}

// A loaned page whose object let go of it is taken over by its anon and
// counted as anonymous, so that freeing it leaves the count as it was.
TEST_F(pdaemon_fixture, loaned_page_taken_over_by_its_anon_keeps_the_anonymous_count) {
    test_anon an;
    vm_page* pg = page_of(&an);
    pg->pqflags &= static_cast<uint16_t>(~PQ_ANON);
    atomic_dec_uint(&uvmexp.anon_pages);
    pg->loan_count = 1;
    const unsigned anon_pages = uvmexp.anon_pages;
    mutex_enter(&uvm_pageqlock);
    kmutex_t* lock = uvmpd_trylockowner(pg);
    ASSERT_EQ(lock, an.a.lock);
    EXPECT_EQ(pg->loan_count, 0);
    EXPECT_EQ(pg->pqflags & PQ_ANON, PQ_ANON);
    uvm_pagefree(pg);
    mutex_exit(&uvm_pageqlock);
    mutex_exit(lock);
    EXPECT_EQ(uvmexp.anon_pages, anon_pages);
}

}  // namespace
