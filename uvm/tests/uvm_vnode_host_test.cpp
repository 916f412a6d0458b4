// The vnode pager on the host: the page finder's flags over real pages,
// the vnode predicates, the pager's read path feeding read-ahead, and the
// read-ahead window against a recording pager.

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "sys/errno.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "sys/systm.h"
#include "tests/host/host_threads.h"
#include "tests/host/host_uvm.h"
#include "uvm/tests/uvm_page_fixture.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pmap_ops.h"
#include "uvm/uvm_readahead.h"
#include "uvm/uvm_vnode.h"

namespace {

// Drives the vnode pager and the read-ahead window over real page structures, with the calls that
// would reach a file system or the physical map replaced by recorders. A test_vnode supplies an
// object, its lock and an operation vector; the vnode_pager fixture loads page memory and empties
// the recorders before each test. The page-finder tests set page flags by hand and compare the
// slots and flags that come back. The read-ahead tests use recording_pager, send requests through
// a context and compare the recorded offsets and page counts.
constexpr voff_t PG = PAGE_SIZE;

// What pages the physical map reports modified (cleared as it is asked).
std::set<vm_page*> modified;
// Erasing answers and resets in one step: a page in the set is reported modified once, and then no
// more until a test inserts it again.
bool test_clear_modify(vm_page* pg) { return modified.erase(pg) != 0; }

// A pager that records its reads and starts none.
struct get_call {
    voff_t off;
    int npages;
    bool no_pages;
    int advice;
    bool operator==(const get_call&) const = default;
};
std::vector<get_call> gets;
std::vector<int> get_errors;  // the n-th call's answer (0 past the end)
int recording_get(uvm_object* uobj, voff_t off, vm_page** pps, int* npagesp, int, vm_prot_t, int advice, int flags) {
    // The index is taken before the push, so the first call answers with get_errors[0]; with {0,
    // EBUSY, 0} the second call fails and the later ones succeed.
    const size_t n = gets.size();
    gets.push_back({off, *npagesp, pps == nullptr, advice});
    // An unlocked get ends with the object's lock released, so the caller has to take it again
    // before touching the object.
    if ((flags & PGO_LOCKED) == 0) mutex_exit(uobj->vmobjlock);
    return n < get_errors.size() ? get_errors[n] : 0;
}
const uvm_pagerops recording_pager = {nullptr, nullptr, nullptr, nullptr, recording_get, nullptr};

// A vnode whose pager is the vnode pager, with an operation vector that
// only records VOP_GETPAGES.
std::vector<vop_getpages_args> vop_gets;
int record_getpages(void* v) {
    auto* ap = static_cast<vop_getpages_args*>(v);
    vop_gets.push_back(*ap);
    if ((ap->a_flags & PGO_LOCKED) == 0) mutex_exit(ap->a_vp->v_interlock);
    return 0;
}
int (*test_vnodeop[VOP_PUTPAGES_OFFSET + 1])(void*);

// A regular file of 1 MB with one use reference and an empty object, built by hand. It owns the
// object's lock, and o refers into vn, so an instance must not be copied.
struct test_vnode {
    struct vnode vn{};
    uvm_object& o = vn.v_uobj;
    kmutex_t lock;
    explicit test_vnode(const uvm_pagerops* ops) {
        vn.v_usecount = 1;
        vn.v_type = VREG;
        vn.v_size = vn.v_writesize = 1 << 20;
        o.pgops = ops;
        o.memq.tqh_first = nullptr;
        o.memq.tqh_last = &o.memq.tqh_first;
        rb_tree_init(&o.rb_tree, &uvm_page_tree_ops);
        mutex_init(&lock, MUTEX_DEFAULT, SPL_NONE);
        o.vmobjlock = &lock;
        test_vnodeop[VOP_GETPAGES_OFFSET] = record_getpages;
        vn.v_op = test_vnodeop;
    }
    ~test_vnode() {
        if (vn.v_ractx != nullptr) uvm_ra_freectx(vn.v_ractx);
        while (vm_page* pg = o.memq.tqh_first) uvm_pagefree(pg);
    }
};

struct vnode_pager : uvm_page_fixture {
    void SetUp() override {
        uvm_page_fixture::SetUp();
        // Gives the page allocator 64 frames, 0x100 up to 0x140. This has to come before
        // uvm_page_init, which sets up the pages of the loaded ranges.
        uvm_page_physload(0x100, 0x140, 0x100, 0x140, 0);
        uvm_page_init(&kvm_start, &kvm_end);
        uvm_pmap_ops.clear_modify = test_clear_modify;
        modified.clear();
        gets.clear();
        get_errors.clear();
        vop_gets.clear();
        static bool ra_up;
        if (!ra_up) uvm_ra_init();
        ra_up = true;
    }
    // n resident pages from offset 0, neither busy nor clean.
    std::vector<vm_page*> resident(test_vnode& v, int n) {
        std::vector<vm_page*> pgs;
        for (int i = 0; i < n; i++) {
            vm_page* pg = uvm_pagealloc(&v.o, i * PG, nullptr, 0);
            // uvm_pagealloc hands out pages busy, clean and fake; with the three flags cleared
            // they look like file pages that were read in and then written.
            pg->flags &= ~(PG_BUSY | PG_CLEAN | PG_FAKE);
            pgs.push_back(pg);
        }
        return pgs;
    }
    // n goes in as the number of slots and may come back smaller; the return value is the number
    // of pages taken. The finder expects the object's lock and holds it again on return, even
    // after a sleep.
    int find(test_vnode& v, voff_t off, int* n, vm_page** pgs, int flags) {
        mutex_enter(v.o.vmobjlock);
        const int found = uvn_findpages(&v.o, off, n, pgs, flags);
        mutex_exit(v.o.vmobjlock);
        return found;
    }
};

TEST_F(vnode_pager, findpages_dirty_only_stops_at_the_first_clean_page) {
    test_vnode v(&uvm_vnodeops);
    std::vector<vm_page*> r = resident(v, 4);
    r[1]->flags |= PG_CLEAN;
    modified.insert(r[1]);  // clean by its flag, written through a mapping
    r[2]->flags |= PG_CLEAN;
    vm_page* pgs[4] = {};
    int n = 4;
    // Page 0 is dirty by its flag and page 1 by the physical map's answer, so both are taken; page
    // 2 is clean both ways and ends the scan, which cuts n from 4 to 2.
    EXPECT_EQ(find(v, 0, &n, pgs, UFP_DIRTYONLY), 2);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(pgs[0], r[0]);
    EXPECT_EQ(pgs[1], r[1]);
    EXPECT_EQ(pgs[2], nullptr);
    // An empty set shows that the finder asked about page 1, which also reset its mark.
    EXPECT_TRUE(modified.empty());
    // Taken pages are busy and now clean (their data goes out); the clean
    // page is left alone, the one after it never looked at.
    EXPECT_EQ(r[0]->flags & (PG_BUSY | PG_CLEAN), PG_BUSY | PG_CLEAN);
    EXPECT_EQ(r[1]->flags & (PG_BUSY | PG_CLEAN), PG_BUSY | PG_CLEAN);
    EXPECT_EQ(r[2]->flags & PG_BUSY, 0);
    EXPECT_EQ(r[3]->flags & (PG_BUSY | PG_CLEAN), 0);
}

TEST_F(vnode_pager, findpages_backward_fills_from_the_last_slot) {
    test_vnode v(&uvm_vnodeops);
    vm_page* pgs[4] = {};
    int n = 4;
    // Backward, the offset names the last slot: 3 * PG goes to pgs[3] and offset 0 to pgs[0]. The
    // object is empty, so the four pages are allocated.
    EXPECT_EQ(find(v, 3 * PG, &n, pgs, UFP_BACKWARD), 4);
    EXPECT_EQ(n, 4);
    for (int i = 0; i < 4; i++) {
        ASSERT_NE(pgs[i], nullptr);
        EXPECT_EQ(pgs[i]->offset, i * PG) << i;
        EXPECT_EQ(pgs[i]->flags & (PG_BUSY | PG_FAKE | PG_CLEAN), PG_BUSY | PG_FAKE | PG_CLEAN);
        pgs[i]->flags &= ~(PG_BUSY | PG_FAKE);
    }
    // Backward and dirty only: from the top down to the first clean page.
    pgs[1]->flags |= PG_CLEAN;
    for (int i : {0, 2, 3}) pgs[i]->flags &= ~PG_CLEAN;
    vm_page* again[4] = {};
    n = 4;
    // Pages 3 and 2 are taken and clean page 1 stops the scan, so dirty page 0 is not reached. The
    // two pages stay in the top slots instead of moving down to slot 0.
    EXPECT_EQ(find(v, 3 * PG, &n, again, UFP_BACKWARD | UFP_DIRTYONLY), 2);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(again[3], pgs[3]);
    EXPECT_EQ(again[2], pgs[2]);
    EXPECT_EQ(again[1], nullptr);
    EXPECT_EQ(again[0], nullptr);
}

TEST_F(vnode_pager, findpages_flags_decide_which_pages_count) {
    enum setup { absent, resident_page, busy_page, rdonly_page, slot_filled };
    const struct {
        const char* what;
        setup s;
        int flags;
        int found;
        int npages_after;  // object pages afterwards
    } cases[] = {
        {"absent page is allocated", absent, UFP_ALL, 1, 1},
        {"no allocation leaves it absent", absent, UFP_NOALLOC, 0, 0},
        {"no cache takes only new pages", absent, UFP_NOCACHE, 1, 1},
        {"no cache skips a resident page", resident_page, UFP_NOCACHE, 0, 1},
        {"resident page is taken", resident_page, UFP_ALL, 1, 1},
        {"no wait skips a busy page", busy_page, UFP_NOWAIT, 0, 1},
        {"read-only page skipped", rdonly_page, UFP_NORDONLY, 0, 1},
        {"read-only page taken otherwise", rdonly_page, UFP_ALL, 1, 1},
        {"a filled slot is left alone", slot_filled, UFP_ALL, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_vnode v(&uvm_vnodeops);
        vm_page* pg = nullptr;
        if (c.s != absent) pg = resident(v, 1)[0];
        if (c.s == busy_page) pg->flags |= PG_BUSY;
        if (c.s == rdonly_page) pg->flags |= PG_RDONLY;
        vm_page* dummy = reinterpret_cast<vm_page*>(0x10);
        vm_page* slot = c.s == slot_filled ? dummy : nullptr;
        int n = 1;
        EXPECT_EQ(find(v, 0, &n, &slot, c.flags), c.found);
        // n keeps its value even where nothing is taken, unlike in the dirty-only scans, so here
        // only the return value and the slot tell the outcome.
        EXPECT_EQ(n, 1);
        EXPECT_EQ(v.o.uo_npages, c.npages_after);
        if (c.s == slot_filled) { EXPECT_EQ(slot, dummy); }
        if (c.found) {
            ASSERT_NE(slot, nullptr);
            EXPECT_TRUE(slot->flags & PG_BUSY);
            if (pg != nullptr) { EXPECT_EQ(slot, pg); }
        } else if (c.s != slot_filled) {
            EXPECT_EQ(slot, nullptr);
            if (pg != nullptr && c.s != busy_page) { EXPECT_EQ(pg->flags & PG_BUSY, 0); }
        }
        if (c.s == busy_page) { EXPECT_EQ(pg->flags & PG_WANTED, 0); }  // never slept
        if (c.s != slot_filled && slot != nullptr) slot->flags &= ~PG_BUSY;
        if (pg != nullptr) pg->flags &= ~PG_BUSY;
    }
}

TEST_F(vnode_pager, findpages_sleeps_on_a_busy_page_until_it_is_released) {
    curcpu()->ci_curlwp = saved_lwp;  // real threads from here on
    static test_vnode* v;
    static vm_page* got;
    static int found;
    test_vnode tv(&uvm_vnodeops);
    v = &tv;
    got = nullptr;
    found = -1;
    vm_page* pg = resident(tv, 1)[0];
    pg->flags |= PG_BUSY;
    struct lwp* t = host::thread_start(
        "finder",
        [](void*) {
            int n = 1;
            mutex_enter(v->o.vmobjlock);
            found = uvn_findpages(&v->o, 0, &n, &got, UFP_ALL);
            mutex_exit(v->o.vmobjlock);
        },
        nullptr, 100);
    // The finder runs until it blocks on the page. Its sleep has to let go the object's lock,
    // because this thread takes that lock next.
    host::run_ready();
    ASSERT_FALSE(host::thread_done(t));
    EXPECT_STREQ(t->l_wmesg, "uvn_fp2");
    EXPECT_TRUE(pg->flags & PG_WANTED);
    // The owner lets go of the page: the finder wakes and takes it.
    mutex_enter(tv.o.vmobjlock);
    // Both flags are cleared under the object's lock and before the wakeup, so the finder, which
    // takes that lock again before it looks, sees the page idle.
    pg->flags &= ~(PG_BUSY | PG_WANTED);
    wakeup(pg);
    mutex_exit(tv.o.vmobjlock);
    host::run_all();
    EXPECT_EQ(found, 1);
    EXPECT_EQ(got, pg);
    EXPECT_TRUE(pg->flags & PG_BUSY);
    pg->flags &= ~PG_BUSY;
}

TEST_F(vnode_pager, predicates_follow_the_vnode_flags) {
    // In these rows clean means not on the work list. A write fault is needed when the vnode is
    // clean, or when it is mapped writable and not yet marked dirty through a mapping; so
    // VI_WRMAPDIRTY matters only together with VI_ONWORKLST. Text follows VI_EXECMAP alone.
    const struct {
        int iflag;
        bool clean, writefault, text;
    } cases[] = {
        {0, true, true, false},
        {VI_ONWORKLST, false, false, false},
        {VI_ONWORKLST | VI_WRMAP, false, true, false},
        {VI_ONWORKLST | VI_WRMAP | VI_WRMAPDIRTY, false, false, false},
        {VI_WRMAP | VI_WRMAPDIRTY, true, true, false},
        {VI_ONWORKLST | VI_EXECMAP, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iflag);
        test_vnode v(&uvm_vnodeops);
        v.vn.v_iflag = c.iflag;
        EXPECT_EQ(uvn_clean_p(&v.o), c.clean);
        EXPECT_EQ(uvn_needs_writefault_p(&v.o), c.writefault);
        EXPECT_EQ(uvn_text_p(&v.o), c.text);
    }
}

TEST_F(vnode_pager, only_unlocked_reads_of_regular_files_feed_read_ahead) {
    const struct {
        const char* what;
        enum vtype type;
        vm_prot_t access;
        int flags;
        bool context;
    } cases[] = {
        {"read", VREG, VM_PROT_READ, 0, true},
        {"write", VREG, VM_PROT_READ | VM_PROT_WRITE, 0, false},
        {"locked read", VREG, VM_PROT_READ, PGO_LOCKED, false},
        {"directory read", VDIR, VM_PROT_READ, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vop_gets.clear();
        test_vnode v(&uvm_vnodeops);
        v.vn.v_type = c.type;
        vm_page* pgs[2] = {};
        int n = 2;
        mutex_enter(v.o.vmobjlock);
        EXPECT_EQ(uvm_vnodeops.pgo_get(&v.o, 3 * PG, pgs, &n, 1, c.access, UVM_ADV_NORMAL, c.flags), 0);
        // An unlocked get has already given the lock up in record_getpages; a locked one leaves it
        // with the caller.
        if (c.flags & PGO_LOCKED) mutex_exit(v.o.vmobjlock);
        ASSERT_EQ(vop_gets.size(), 1u);
        EXPECT_EQ(vop_gets[0].a_offset, 3 * PG);
        EXPECT_EQ(vop_gets[0].a_m, pgs);
        EXPECT_EQ(vop_gets[0].a_centeridx, 1);
        EXPECT_EQ(vop_gets[0].a_access_type, c.access);
        EXPECT_EQ(vop_gets[0].a_flags, c.flags);
        ASSERT_EQ(v.vn.v_ractx != nullptr, c.context);
        if (c.context) {
            // The request set the window just past it.
            EXPECT_EQ(v.vn.v_ractx->ra_flags, RA_VALID);
            EXPECT_EQ(v.vn.v_ractx->ra_winstart, static_cast<int64_t>(5 * PG));
            EXPECT_EQ(v.vn.v_ractx->ra_winsize, static_cast<vsize_t>(RA_WINSIZE_INIT));
        }
    }
}

// Keeps its own context instead of hanging it on the vnode, so TearDown frees it and the vnode's
// destructor, finding v_ractx null, does not free it again.
struct read_ahead : vnode_pager {
    test_vnode v{&recording_pager};
    uvm_ractx* ra = nullptr;
    void SetUp() override {
        vnode_pager::SetUp();
        ra = uvm_ra_allocctx();
        ASSERT_NE(ra, nullptr);
        EXPECT_EQ(ra->ra_flags, 0);
    }
    void TearDown() override {
        uvm_ra_freectx(ra);
        vnode_pager::TearDown();
    }
    // The lock is held on entry and again on return, although recording_get releases it in
    // between: the read-ahead code has to take it back after its reads.
    void request(int advice, off_t off, size_t size) {
        mutex_enter(v.o.vmobjlock);
        uvm_ra_request(ra, advice, &v.o, off, size);
        mutex_exit(v.o.vmobjlock);
    }
};

TEST_F(read_ahead, sequential_4k_reads_grow_the_window_and_start_io_in_64k_chunks) {
    request(UVM_ADV_NORMAL, 0, 4096);
    EXPECT_TRUE(gets.empty());
    EXPECT_EQ(ra->ra_winstart, 4096);
    EXPECT_EQ(ra->ra_winsize, 65536u);
    // Each read grows the window by its size and moves next up to it;
    // nothing is read ahead until 128 KB would be asked for: read 17 (at
    // 69632), whose window has grown to 64 KB + 16 x 4 KB.
    for (int i = 1; i < 17; i++) {
        request(UVM_ADV_NORMAL, i * 4096, 4096);
        EXPECT_TRUE(gets.empty()) << i;
        EXPECT_EQ(ra->ra_winstart, (i + 1) * 4096);
        EXPECT_EQ(ra->ra_winsize, 65536u + i * 4096u);
    }
    request(UVM_ADV_NORMAL, 17 * 4096, 4096);
    // The 128 KB from 69632 end at 200704, which is rounded up to the 64 KB line at 262144. The
    // first chunk only fills up to the line at 131072, (131072 - 69632) / 4096 = 15 pages; the
    // other two are whole chunks of 16.
    const std::vector<get_call> first = {
        {69632, 15, true, UVM_ADV_RANDOM}, {131072, 16, true, UVM_ADV_RANDOM}, {196608, 16, true, UVM_ADV_RANDOM}};
    EXPECT_EQ(gets, first);
    EXPECT_EQ(ra->ra_next, 262144);
    // The next reads are covered: no more I/O until the window passes next
    // by 128 KB again.
    gets.clear();
    for (int i = 18; i < 24; i++) request(UVM_ADV_NORMAL, i * 4096, 4096);
    EXPECT_TRUE(gets.empty());
    // The window stops growing at 512 KB.
    for (int i = 24; i < 200; i++) request(UVM_ADV_NORMAL, i * 4096, 4096);
    EXPECT_EQ(ra->ra_winsize, static_cast<vsize_t>(RA_WINSIZE_MAX));
    for (const get_call& g : gets) EXPECT_EQ((g.off + g.npages * PG) % 65536, 0u) << g.off;
}

TEST_F(read_ahead, rereading_the_block_before_the_window_changes_nothing) {
    for (int i = 0; i < 4; i++) request(UVM_ADV_NORMAL, i * 4096, 4096);
    // Four reads leave the window at 16384, so the repeated block, 12288 up to 16384, ends exactly
    // where the window starts. It counts as a repeat and not as a miss.
    const uvm_ractx before = *ra;
    request(UVM_ADV_NORMAL, 3 * 4096, 4096);
    EXPECT_EQ(memcmp(&before, ra, sizeof before), 0);
    // A real miss starts a new window there.
    request(UVM_ADV_NORMAL, 1 << 20, 4096);
    EXPECT_EQ(ra->ra_winstart, (1 << 20) + 4096);
    EXPECT_EQ(ra->ra_winsize, 65536u);
    EXPECT_TRUE(gets.empty());
}

TEST_F(read_ahead, random_advice_never_reads_ahead_and_sequential_reads_512k_at_once) {
    for (int i = 0; i < 300; i++) request(UVM_ADV_RANDOM, i * 4096, 4096);
    EXPECT_TRUE(gets.empty());
    EXPECT_EQ(ra->ra_flags, 0);
    request(UVM_ADV_SEQUENTIAL, 0, 4096);
    ASSERT_EQ(gets.size(), 8u);
    // The full window is opened at the first request instead of growing, and the reads begin with
    // the requested page itself.
    for (int i = 0; i < 8; i++) EXPECT_EQ(gets[i], (get_call{i * 65536u, 16, true, UVM_ADV_RANDOM}));
    EXPECT_EQ(ra->ra_winsize, static_cast<vsize_t>(RA_WINSIZE_MAX));
    // No context: nothing at all.
    uvm_ra_request(nullptr, UVM_ADV_SEQUENTIAL, &v.o, 0, 4096);
    EXPECT_EQ(gets.size(), 8u);
}

TEST_F(read_ahead, explicit_read_ahead_is_capped_and_stops_at_errors_but_busy) {
    const struct {
        const char* what;
        // The unaligned case starts at 4196, which is cut down to 4096; 15 pages reach the 64 KB
        // line and the rest needs a second chunk.
        off_t off, size;
        std::vector<int> errors;
        size_t calls;
        voff_t first_off;
        int first_npages;
    } cases[] = {
        {"capped at 512 KB", 0, 1 << 20, {}, 8, 0, 16},
        {"unaligned start", 4096 + 100, 65536, {}, 2, 4096, 15},
        {"busy goes on", 0, 1 << 20, {0, EBUSY, 0}, 8, 0, 16},
        {"past the end stops", 0, 1 << 20, {0, 0, 0, EINVAL}, 4, 0, 16},
        {"an I/O error stops", 0, 1 << 20, {EIO}, 1, 0, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gets.clear();
        get_errors = c.errors;
        // The answer is 0 even when a read failed: errors only decide how far the loop goes. EBUSY
        // from the second chunk leaves all 8 calls, EINVAL from the fourth ends at 4.
        EXPECT_EQ(uvm_readahead(&v.o, c.off, c.size), 0);
        ASSERT_EQ(gets.size(), c.calls);
        EXPECT_EQ(gets[0].off, c.first_off);
        EXPECT_EQ(gets[0].npages, c.first_npages);
        EXPECT_TRUE(gets[0].no_pages);
    }
}

}  // namespace
