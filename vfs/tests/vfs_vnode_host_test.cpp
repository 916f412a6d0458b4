// Vnodes, the vnode cache and the operation vectors on the host, over the
// test file system (vfs/tests/vnode_testfs.h) and the host's threads with
// virtual time: loads racing, failing and meeting a reclaim, deferred last
// releases, the population limit, re-keying, and the vectors' building.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <machine/cpu.h>
#include <stdio.h>
#include <string.h>

#include "sys/buf.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"
#include "uvm/uvm_page.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/tests/vnode_testfs.h"
#include "vfs/vfs_internal.h"

namespace {

// Sleeps a tick at a time (letting the other threads run and the clock
// move) until done() holds or max_ticks have passed.
template <class F>
bool wait_until(F done, int max_ticks) {
    // done() is tested before each pause and once more after the last one, so a condition met in
    // the final tick still counts. The one-tick time-out is what moves virtual time; a loop
    // without it would starve the threads it waits for.
    for (int i = 0; i < max_ticks && !done(); i++) (void)kpause("test", false, 1, nullptr);
    return done();
}

// A request and its answer, shared with the thread that runs get_in_thread. The tests start error
// at -1, so a thread that has not finished cannot be mistaken for a success, which is 0. The
// object lives on the test's stack, so the test has to see done before it leaves.
struct getter {
    struct mount* mp;
    uint32_t key;
    struct vnode* vp;
    int error;
    bool done;
};

void get_in_thread(void* arg) {
    auto* g = static_cast<getter*>(arg);
    // The reference that a successful get returns passes to the test through vp, which must vrele
    // it.
    g->error = testfs::get(g->mp, g->key, &g->vp);
    // Stored last, so that whoever sees done may read error and vp.
    g->done = true;
}

// A type with only a name; tests fill in what they need.
struct vfsops named_type(const char* name) {
    // Value-initialised, so the hooks a test does not set are null. The tests keep the result in
    // static objects, because the registry hands back the address it was given.
    struct vfsops v{};
    v.vfs_name = name;
    return v;
}

// Sets the vnode layer up afresh for each test, which is why the tests can compare numvnodes and
// the mount's counts with absolute numbers.
class VnodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_desired_ = desiredvnodes;
        // Set before vntblinit so that the layer starts with this limit. It is also large enough
        // that one deferred release does not wake "vrele" at once: 778 / 256 is 3 and one pending
        // is not more than that, so the release waits for the thread's one-second time-out.
        desiredvnodes = 778;
        vntblinit();
        vfs_opv_init(vfs_special_vnodeopv_descs);
        vfs_test::namecache_up();  // reclaims purge the vnode's names
        host::run_ready();  // "vdrain" and "vrele" reach their waits
        mp = testfs::mount();
    }
    void TearDown() override {
        // The vectors and the limit are globals that outlive the fixture, so both are put back for
        // the tests that follow.
        vfs_opv_free(vfs_special_vnodeopv_descs);
        desiredvnodes = saved_desired_;
    }

    // Returns the vnode with one reference, owned by the caller. A failed get is reported with
    // EXPECT because gtest's ASSERT cannot be used in a function that returns a value; the test
    // then goes on.
    struct vnode* load(uint32_t key) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(testfs::get(mp, key, &vp), 0);
        return vp;
    }

    struct mount* mp = nullptr;

private:
    int saved_desired_ = 0;
};

TEST_F(VnodeTest, TwoRacersForANewKeyLoadItOnce) {
    // The load sleeps for five ticks, long enough for the second racer to arrive while the key is
    // still being loaded.
    testfs::st.load_ticks = 5;
    getter g[2] = {{mp, 1, nullptr, -1, false}, {mp, 1, nullptr, -1, false}};
    host::thread_start("racer0", get_in_thread, &g[0], PRI_KERNEL);
    host::thread_start("racer1", get_in_thread, &g[1], PRI_KERNEL);
    ASSERT_TRUE(wait_until([&] { return g[0].done && g[1].done; }, 100));
    EXPECT_EQ(g[0].error, 0);
    EXPECT_EQ(g[1].error, 0);
    EXPECT_EQ(testfs::st.loads, 1);
    ASSERT_NE(g[0].vp, nullptr);
    EXPECT_EQ(g[0].vp, g[1].vp);
    // Both gets ended on the same vnode and each added a reference. The first vrele below takes
    // the count from 2 to 1; the second is the last release and makes the one inactive call.
    EXPECT_EQ(g[0].vp->v_usecount, 2u);
    EXPECT_EQ(numvnodes, 1);
    vrele(g[0].vp);
    vrele(g[1].vp);
    EXPECT_EQ(testfs::st.inactive_calls, 1);
    // Cached: found again without a load.
    struct vnode* again = load(1);
    EXPECT_EQ(again, g[0].vp);
    EXPECT_EQ(testfs::st.loads, 1);
    vrele(again);
}

TEST_F(VnodeTest, AFailedLoadLeavesTheKeyToTheWaiter) {
    testfs::st.load_ticks = 5;
    // The error is used up by the first load: the waiter's own load, made after it, succeeds.
    testfs::st.load_error = EIO;
    getter first = {mp, 7, nullptr, -1, false}, waiter = {mp, 7, nullptr, -1, false};
    host::thread_start("loader", get_in_thread, &first, PRI_KERNEL);
    (void)kpause("test", false, 1, nullptr);  // the loader now sleeps in its load
    // Started one tick into the five-tick load, so this get finds the key taken and has to wait
    // for the outcome.
    host::thread_start("waiter", get_in_thread, &waiter, PRI_KERNEL);
    ASSERT_TRUE(wait_until([&] { return first.done && waiter.done; }, 100));
    EXPECT_EQ(first.error, EIO);
    EXPECT_EQ(first.vp, nullptr);
    EXPECT_EQ(waiter.error, 0);
    ASSERT_NE(waiter.vp, nullptr);
    // One failed load and one good one. The waiter does not inherit EIO from the loader; it finds
    // the key free again and loads it itself.
    EXPECT_EQ(testfs::st.loads, 2);
    EXPECT_EQ(numvnodes, 1);          // the failed vnode is gone
    EXPECT_EQ(mp->mnt_refcnt, 2);     // the mount's own and the vnode's
    // Neither the failed nor the successful get left the mount busy.
    EXPECT_EQ(mp->mnt_busynest, 0u);
    vrele(waiter.vp);
}

TEST_F(VnodeTest, AGetMeetingAReclaimLoadsAFreshVnode) {
    struct vnode* vp = load(3);
    testfs::st.reclaim_ticks = 5;
    // vgone consumes the reference that load returned, so the test has no vrele for vp. The lambda
    // captures nothing and therefore converts to the plain function pointer a thread start takes.
    host::thread_start("gone", [](void* arg) { vgone(static_cast<struct vnode*>(arg)); }, vp, PRI_KERNEL);
    (void)kpause("test", false, 1, nullptr);  // vgone now sleeps in the reclaim
    // Reading vp is still valid here because the reclaim has four ticks to go. After the wait
    // below it has been destroyed and the test no longer follows the pointer.
    ASSERT_NE(vp->v_iflag & VI_CHANGING, 0);
    getter g = {mp, 3, nullptr, -1, false};
    host::thread_start("getter", get_in_thread, &g, PRI_KERNEL);
    ASSERT_TRUE(wait_until([&] { return g.done; }, 100));
    EXPECT_EQ(g.error, 0);
    ASSERT_NE(g.vp, nullptr);
    EXPECT_EQ(testfs::st.reclaims, 1);
    // The second load shows that the getter waited for the key to come free and was not given the
    // vnode being reclaimed.
    EXPECT_EQ(testfs::st.loads, 2);
    EXPECT_EQ(g.vp->v_iflag & VI_CLEAN, 0);
    // The live operation vector and mount tell the new vnode from a reclaimed one, which would
    // carry the dead ones.
    EXPECT_EQ(g.vp->v_op, testfs::vnodeop_p);
    EXPECT_EQ(g.vp->v_mount, mp);
    EXPECT_EQ(numvnodes, 1);  // the reclaimed one was destroyed
    vrele(g.vp);
}

TEST_F(VnodeTest, ALastReleaseThatCannotDeactivateIsDeferredAndDoneWithinASecond) {
    enum class how { page_daemon, lock_held_elsewhere, async };
    const how cases[] = {how::page_daemon, how::lock_held_elsewhere, how::async};
    // Counted up per case so that each case loads a vnode of its own; key - 1 at the end of the
    // loop is then the current case's key.
    uint32_t key = 10;
    for (how c : cases) {
        SCOPED_TRACE(static_cast<int>(c));
        struct vnode* vp = load(key++);
        testfs::st.inactive_calls = 0;
        // Arguments and result of the releasing thread. inactive_at_return starts at -1, so a
        // releaser that did not run cannot pass for one that returned with no inactive call, which
        // is 0.
        struct release {
            struct vnode* vp;
            bool as_pdaemon;
            int inactive_at_return;
            bool done;
        } r = {vp, c == how::page_daemon, -1, false};
        auto releaser = [](void* arg) {
            auto* rr = static_cast<release*>(arg);
            // Makes this thread pass for the page daemon while it releases. The field is cleared
            // before done is set, so no later release in the test is taken for the daemon's.
            if (rr->as_pdaemon) uvm.pagedaemon_lwp = curlwp;
            vrele(rr->vp);
            // Sampled as soon as vrele returns: 0 means the release was handed over and not
            // carried out in this thread.
            rr->inactive_at_return = testfs::st.inactive_calls;
            uvm.pagedaemon_lwp = nullptr;
            rr->done = true;
        };
        switch (c) {
            case how::page_daemon:
                host::thread_start("pdaemon", releaser, &r, PRI_KERNEL);
                ASSERT_TRUE(wait_until([&] { return r.done; }, 10));
                break;
            case how::lock_held_elsewhere:
                // The test thread holds the vnode lock during the whole release, so the releaser
                // cannot get it. It is dropped once the releaser is done, since the "vrele" thread
                // needs it for the deactivation.
                ASSERT_EQ(VOP_LOCK(vp, LK_EXCLUSIVE), 0);
                host::thread_start("releaser", releaser, &r, PRI_KERNEL);
                ASSERT_TRUE(wait_until([&] { return r.done; }, 10));
                (void)VOP_UNLOCK(vp);
                break;
            case how::async:
                // Needs neither a second thread nor a held lock: vrele_async hands the release
                // over even when it could be done here.
                vrele_async(vp);
                r.inactive_at_return = testfs::st.inactive_calls;
                break;
        }
        EXPECT_EQ(r.inactive_at_return, 0);
        // The delay is measured from here, after the hand-over.
        const int released = hardclock_ticks;
        // Waits up to three seconds for something due within one, so that a late deactivation
        // fails on the comparison below, which prints the delay, and not on the wait.
        ASSERT_TRUE(wait_until([] { return testfs::st.inactive_calls == 1; }, 3 * hz));
        EXPECT_LE(testfs::st.inactive_tick - released, hz);
        EXPECT_EQ(testfs::st.inactive_lwp, vrele_lwp);
        EXPECT_EQ(vp->v_usecount, 0u);  // cached, and found again
        // This get takes the count from 0 back to 1 on the same vnode, so the deferred release
        // left it cached under its key.
        struct vnode* again = load(key - 1);
        EXPECT_EQ(again, vp);
        vrele(again);
    }
}

TEST_F(VnodeTest, VreleFlushWaitsForTheDeferredReleases) {
    struct vnode* vp = load(30);
    vrele_async(vp);
    // The test thread has not slept since the hand-over, and one pending release is too few to
    // wake "vrele" early.
    EXPECT_EQ(testfs::st.inactive_calls, 0);
    // Returns once the pending release has been carried out, without the test letting the clock
    // run for a second.
    vrele_flush();
    EXPECT_EQ(testfs::st.inactive_calls, 1);
}

TEST_F(VnodeTest, VdrainWakesAboveTheAllowanceNotAtIt) {
    desiredvnodes = 20;  // allowance 22
    // Each vnode is released before the next is loaded, so all 22 are cached, with key 100 the
    // oldest and key 121 the newest.
    for (uint32_t k = 0; k < 22; k++) vrele(load(100 + k));
    host::run_ready();
    EXPECT_EQ(numvnodes, 22);
    EXPECT_EQ(testfs::st.reclaims, 0);
    struct vnode* vp = load(200);  // the 23rd wakes "vdrain"
    host::run_ready();
    // Once awake, "vdrain" goes down to the limit and does not stop at the allowance: 23 vnodes
    // less 3 reclaims leaves 20.
    EXPECT_EQ(numvnodes, 20);
    EXPECT_EQ(testfs::st.reclaims, 3);
    EXPECT_EQ(vp->v_iflag & VI_CLEAN, 0);  // in use: not taken
    // The oldest cached ones went first.
    const uint64_t before = testfs::st.loads;
    // Key 121, the newest cached vnode, is still there and costs no load.
    vrele(load(122 - 1));
    EXPECT_EQ(testfs::st.loads, static_cast<int>(before));
    // Key 100 was among the three reclaimed, so getting it loads it again.
    vrele(load(100));
    EXPECT_EQ(testfs::st.loads, static_cast<int>(before) + 1);
    vrele(vp);
}

TEST_F(VnodeTest, RekeyOntoAnExistingKeyIsRefusedAndChangesNothing) {
    struct vnode* a = load(1);
    struct vnode* b = load(2);
    uint32_t k1 = 1, k2 = 2;
    // Key 2 belongs to b. A refused enter leaves nothing open, so no vcache_rekey_exit follows it.
    EXPECT_EQ(vcache_rekey_enter(mp, a, &k1, sizeof k1, &k2, sizeof k2), EEXIST);
    getter g1 = {mp, 1, nullptr, -1, false}, g2 = {mp, 2, nullptr, -1, false};
    // The gets run in threads of their own so that a key left blocked by the refused rekey would
    // show as a wait that runs out after 20 ticks, and would not hang the test itself.
    host::thread_start("get1", get_in_thread, &g1, PRI_KERNEL);
    host::thread_start("get2", get_in_thread, &g2, PRI_KERNEL);
    ASSERT_TRUE(wait_until([&] { return g1.done && g2.done; }, 20));
    EXPECT_EQ(g1.vp, a);
    EXPECT_EQ(g2.vp, b);
    EXPECT_EQ(testfs::st.loads, 2);
    vrele(g1.vp);
    vrele(g2.vp);

    // A rekey to a free key moves the vnode; the old key loads anew.
    auto* n = static_cast<testfs::node*>(a->v_data);
    uint32_t k5 = 5;
    // Starts a change of key that vcache_rekey_exit finishes; the file system updates its own node
    // between the two calls.
    ASSERT_EQ(vcache_rekey_enter(mp, a, &k1, sizeof k1, &k5, sizeof k5), 0);
    n->key = 5;
    // The new key is passed as the address of the node's field, not of the local k5, which ends
    // with the test.
    vcache_rekey_exit(mp, a, &k1, sizeof k1, &n->key, sizeof n->key);
    // Finds a under its new key and adds a second reference to it, which is why a is released
    // twice below.
    EXPECT_EQ(load(5), a);
    EXPECT_EQ(testfs::st.loads, 2);
    struct vnode* fresh = load(1);
    EXPECT_NE(fresh, nullptr);
    EXPECT_EQ(testfs::st.loads, 3);
    vrele(a);
    vrele(a);
    vrele(b);
    vrele(fresh);
}

TEST_F(VnodeTest, AReclaimedVnodeIsDeadOnTheDeadMount) {
    struct vnode* vp = load(40);
    // A second reference keeps the vnode in memory after vgone, so that its dead state can be
    // looked at.
    vref(vp);
    vgone(vp);  // consumes one reference; the other keeps it
    EXPECT_NE(vp->v_iflag & VI_CLEAN, 0);
    EXPECT_EQ(vp->v_op, dead_vnodeop_p);
    EXPECT_EQ(vp->v_mount, dead_mount);
    EXPECT_EQ(vp->v_tag, VT_NON);
    struct vattr va;
    EXPECT_EQ(VOP_GETATTR(vp, &va, nullptr), EBADF);
    // The call was answered by the dead vector and did not reach the test file system.
    EXPECT_EQ(testfs::st.getattr_calls, 0);
    // A reclaimed vnode still counts in the population until its last reference goes.
    EXPECT_EQ(numvnodes, 1);
    vrele(vp);  // the last reference destroys it
    EXPECT_EQ(numvnodes, 0);
    EXPECT_EQ(mp->mnt_refcnt, 1);
}

TEST_F(VnodeTest, GetnewvnodeAndUngetnewvnode) {
    struct vnode* vp = nullptr;
    // Makes a vnode without a key or a load: it comes back with one reference, entered on the
    // mount's list and counted in the mount's references.
    ASSERT_EQ(getnewvnode(VT_UFS, mp, testfs::vnodeop_p, nullptr, &vp), 0);
    EXPECT_EQ(vp->v_usecount, 1u);
    EXPECT_EQ(vp->v_mount, mp);
    EXPECT_EQ(mp->mnt_vnodelist.tqh_first, vp);
    EXPECT_EQ(mp->mnt_refcnt, 2);
    EXPECT_EQ(mp->mnt_busynest, 0u);
    EXPECT_EQ(vp->v_size, -1);
    EXPECT_EQ(numvnodes, 1);
    // Undoes getnewvnode completely. The vnode is destroyed at once and not cached, and the file
    // system's inactive operation is not called for it.
    ungetnewvnode(vp);
    EXPECT_EQ(numvnodes, 0);
    EXPECT_EQ(mp->mnt_refcnt, 1);
    EXPECT_EQ(mp->mnt_vnodelist.tqh_first, nullptr);
    EXPECT_EQ(testfs::st.inactive_calls, 0);
}

TEST_F(VnodeTest, HoldsMoveACachedVnodeBetweenTheLists) {
    struct vnode* vp = load(50);
    vrele(vp);
    // vholdl and holdrelel are both called with the interlock held.
    mutex_enter(vp->v_interlock);
    vholdl(vp);
    EXPECT_EQ(vp->v_holdcnt, 1);
    EXPECT_NE(vp->v_freelisthd, nullptr);
    struct vnodelst* hold = vp->v_freelisthd;
    // The hold count falls back to 0 and the vnode moves off the list for held ones, but it stays
    // on a list because it is still cached.
    holdrelel(vp);
    EXPECT_NE(vp->v_freelisthd, hold);
    EXPECT_NE(vp->v_freelisthd, nullptr);
    HOST_EXPECT_PANIC(holdrelel(vp), "holdrelel: holdcnt vp");
    // The panic left holdrelel with the interlock still held, so the test lets it go.
    mutex_exit(vp->v_interlock);
}

TEST_F(VnodeTest, BadReleasesPanic) {
    struct vnode* vp = load(60);
    // The only reference is about to go while a writer is still counted, a state the last release
    // refuses.
    vp->v_writecount = 1;
    HOST_EXPECT_PANIC(vrele(vp), "vrelel: bad ref count");
    // vrele had taken the interlock before it panicked; without this exit the next vrele would
    // block on it.
    mutex_exit(vp->v_interlock);
    vp->v_writecount = 0;
    vrele(vp);
    // A release with no reference at all must not wrap the count.
    EXPECT_EQ(vp->v_usecount, 0u);
    HOST_EXPECT_PANIC(vrele(vp), "vrelel: bad ref count");
    mutex_exit(vp->v_interlock);
    EXPECT_EQ(vp->v_usecount, 0u);
}

TEST_F(VnodeTest, VwakeupCountsWritesDown) {
    struct buf bp{};
    vwakeup(&bp);  // no vnode: nothing to do
    struct vnode* vp = load(70);
    bp.b_vp = vp;
    // Stands for one write in progress, so the first vwakeup counts 1 down to 0 and the second
    // would go below it.
    vp->v_numoutput = 1;
    vwakeup(&bp);
    EXPECT_EQ(vp->v_numoutput, 0);
    HOST_EXPECT_PANIC(vwakeup(&bp), "vwakeup: neg numoutput, vp");
    // Set back in case the refused call had already lowered the count.
    vp->v_numoutput = 0;
    vrele(vp);
}

// ---- Operation vectors and the type registry.

int op_a(void*) { return 101; }
int op_b(void*) { return 102; }
// The three stubs return different numbers, so the result of a call tells which function its slot
// holds.
int op_default(void*) { return 100; }
// The vector under construction: vfs_opv_init stores it here and vfs_opv_free sets it back to
// null. The tests below share it, so each has to free it before the next builds one.
int (**test_vec)(void*);

TEST(VnodeOpVectors, BuiltFromSparseLists) {
    // A list of entries without its end marker, and what the two operations called below must
    // return.
    struct Case {
        const char* what;
        std::vector<vnodeopv_entry_desc> entries;
        int getattr_result, read_result;
    };
    const Case cases[] = {
        {"only the default", {{&vop_default_desc, op_default}}, 100, 100},
        {"one operation", {{&vop_default_desc, op_default}, {&vop_getattr_desc, op_a}}, 101, 100},
        {"the later entry wins",
         {{&vop_default_desc, op_default}, {&vop_getattr_desc, op_a}, {&vop_getattr_desc, op_b}}, 102, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<vnodeopv_entry_desc> e = c.entries;
        // The end marker is added to a copy, since the cases are const. The pointer from e.data()
        // is taken after this push, which may move the elements.
        e.push_back({nullptr, nullptr});
        const vnodeopv_desc d = {&test_vec, e.data()};
        const vnodeopv_desc* const list[] = {&d, nullptr};
        vfs_opv_init(list);
        ASSERT_NE(test_vec, nullptr);
        struct vnode vn{};
        // The stubs ignore their argument, so a vnode with nothing but its vector is enough to go
        // through the real calls.
        vn.v_op = test_vec;
        struct vattr va;
        EXPECT_EQ(VOP_GETATTR(&vn, &va, nullptr), c.getattr_result);
        EXPECT_EQ(VOP_READ(&vn, nullptr, 0, nullptr), c.read_result);
        for (int slot = 1; slot < VNODE_OPS_COUNT; slot++) {
            if (slot != VOP_GETATTR_OFFSET) {
                // Operations the list does not name hold the default function, not null.
                EXPECT_EQ(test_vec[slot], op_default) << slot;
            }
        }
        vfs_opv_free(list);
        EXPECT_EQ(test_vec, nullptr);
    }
}

TEST(VnodeOpVectors, FaultyListsPanic) {
    // Has a name but is not one of the descriptors in vfs_op_descs; the name is what the printed
    // message must show.
    const vnodeop_desc bogus = {0, "vop_bogus", 0, nullptr, -1, -1, -1};
    const vnodeopv_entry_desc no_default[] = {{&vop_getattr_desc, op_a}, {nullptr, nullptr}};
    const vnodeopv_entry_desc unlisted[] = {{&vop_default_desc, op_default}, {&bogus, op_a}, {nullptr, nullptr}};
    const vnodeopv_desc d1 = {&test_vec, no_default}, d2 = {&test_vec, unlisted};
    const vnodeopv_desc* const l1[] = {&d1, nullptr};
    const vnodeopv_desc* const l2[] = {&d2, nullptr};
    HOST_EXPECT_PANIC(vfs_opv_init(l1), "vfs_opv_init: operation vector without default routine.");
    // Both lists build into test_vec, so what the first attempt left is released before the
    // second.
    vfs_opv_free(l1);
    // The host build's printf is the C library's.
    ::testing::internal::CaptureStdout();
    HOST_EXPECT_PANIC(vfs_opv_init(l2), "vfs_opv_init: bad operation");
    // Captured output goes to a file, where the C library buffers it; the text has to be flushed
    // before it is read back.
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "operation vop_bogus not listed in vfs_op_descs.\n");
    vfs_opv_free(l2);
}

TEST(VnodeOpVectors, DescriptorsDescribeTheirRecords) {
    // Slot order and the consume flags the callers and generic code rely on.
    for (int i = 0; vfs_op_descs[i] != nullptr; i++) EXPECT_EQ(vfs_op_descs[i]->vdesc_offset, i);
    // VNODE_OPS_COUNT agrees with the table: the null entry comes right after the last descriptor.
    EXPECT_EQ(vfs_op_descs[VNODE_OPS_COUNT], nullptr);
    EXPECT_EQ(vop_rename_desc.vdesc_flags, 0xc0f);
    const int* r = vop_rename_desc.vdesc_vp_offsets;
    EXPECT_EQ(r[0], static_cast<int>(offsetof(vop_rename_args, a_fdvp)));
    EXPECT_EQ(r[1], static_cast<int>(offsetof(vop_rename_args, a_fvp)));
    EXPECT_EQ(r[2], static_cast<int>(offsetof(vop_rename_args, a_tdvp)));
    EXPECT_EQ(r[3], static_cast<int>(offsetof(vop_rename_args, a_tvp)));
    // The offsets stand in the order of the arguments and end with this mark, so code that walks
    // them needs no count.
    EXPECT_EQ(r[4], VDESC_NO_OFFSET);
    EXPECT_EQ(vop_lookup_desc.vdesc_vpp_offset, static_cast<int>(offsetof(vop_lookup_args, a_vpp)));
    EXPECT_EQ(vop_lookup_desc.vdesc_componentname_offset, static_cast<int>(offsetof(vop_lookup_args, a_cnp)));
    EXPECT_EQ(vop_getattr_desc.vdesc_cred_offset, static_cast<int>(offsetof(vop_getattr_args, a_cred)));
    EXPECT_EQ(vop_inactive_desc.vdesc_flags, 0x100);
    EXPECT_EQ(vop_remove_desc.vdesc_flags, 0x303);
    EXPECT_EQ(vop_link_desc.vdesc_flags, 0x101);
}

// At namespace scope because the hooks are lambdas turned into plain function pointers, which
// cannot capture. The test zeroes them itself.
int inits, dones, reinits;
TEST(VfsRegistry, AttachDetachAndLookup) {
    mutex_init(&vfs_list_lock, MUTEX_DEFAULT, SPL_NONE);
    // Static, like the types below, since an attached type refers to its descriptors until it is
    // detached.
    static const vnodeopv_entry_desc entries[] = {{&vop_default_desc, op_default}, {nullptr, nullptr}};
    static const vnodeopv_desc d = {&test_vec, entries};
    static const vnodeopv_desc* const list[] = {&d, nullptr};
    // Two different objects with one name: attaching is refused by name, detaching by identity.
    static struct vfsops a = named_type("regfs"), twin = named_type("regfs");
    a.vfs_init = [] { inits++; };
    a.vfs_reinit = [] { reinits++; };
    a.vfs_done = [] { dones++; };
    a.vfs_opv_descs = list;
    inits = dones = reinits = 0;
    ASSERT_EQ(vfs_attach(&a), 0);
    EXPECT_EQ(inits, 1);
    EXPECT_NE(test_vec, nullptr);
    EXPECT_EQ(vfs_attach(&twin), EEXIST);
    EXPECT_EQ(vfs_getopsbyname("REGFS"), nullptr);
    // The lookup takes a reference. It is the reason the detach below reports EBUSY until
    // vfs_delref gives it back.
    ASSERT_EQ(vfs_getopsbyname("regfs"), &a);
    EXPECT_EQ(a.vfs_refcount, 1);
    EXPECT_EQ(vfs_detach(&a), EBUSY);
    vfs_reinit();
    EXPECT_EQ(reinits, 1);
    // Whatever reference vfs_reinit takes while it calls the hook, it has returned: the one left
    // is the lookup's.
    EXPECT_EQ(a.vfs_refcount, 1);
    vfs_delref(&a);
    // Its name is registered, but by the other object, so twin itself is not found.
    EXPECT_EQ(vfs_detach(&twin), ESRCH);
    EXPECT_EQ(vfs_detach(&a), 0);
    EXPECT_EQ(dones, 1);
    EXPECT_EQ(test_vec, nullptr);
    EXPECT_EQ(vfs_getopsbyname("regfs"), nullptr);
}

TEST(VfsGenericFstypes, NamesSplitBySpacesAndCutWhereTheBufferEnds) {
    mutex_init(&vfs_list_lock, MUTEX_DEFAULT, SPL_NONE);
    // The list is emptied so that types attached by other tests do not appear in the text; the
    // head is put back at the end.
    struct vfsops* const saved = vfs_list.lh_first;  // only the two below
    vfs_list.lh_first = nullptr;
    static struct vfsops alpha = named_type("alpha"), bee = named_type("bee");
    ASSERT_EQ(vfs_attach(&alpha), 0);
    ASSERT_EQ(vfs_attach(&bee), 0);  // newest first
    sysctl_lock(false);
    struct Case {
        size_t room;
        const char* text;
        size_t len;
    };
    // "bee alpha" is 9 characters and needs 10 bytes with its NUL. With room for 9 the second name
    // is dropped whole, not cut short; "bee" needs 4, so with 3 nothing fits. The returned length
    // leaves out the NUL.
    const Case cases[] = {{64, "bee alpha", 9}, {10, "bee alpha", 9}, {9, "bee", 3}, {4, "bee", 3}, {3, "", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        char buf[64];
        // Filled with a visible character so that a missing NUL makes the string comparison fail.
        memset(buf, '#', sizeof buf);
        size_t len = c.room;
        EXPECT_EQ(sysctl_vfs_generic_fstypes(nullptr, 0, buf, &len, nullptr, 0, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(len, c.len);
        if (c.len > 0) {
            EXPECT_STREQ(buf, c.text);
        }
        // References taken while the list is walked are given back, or the detaches below would be
        // refused.
        EXPECT_EQ(alpha.vfs_refcount, 0);
        EXPECT_EQ(bee.vfs_refcount, 0);
    }
    size_t len = 0;
    EXPECT_EQ(sysctl_vfs_generic_fstypes(nullptr, 0, nullptr, &len, nullptr, 0, nullptr, nullptr, nullptr), 0);
    // Asking for the size without a buffer counts the NUL, unlike the lengths above: 4 for "bee"
    // and its space, 6 for "alpha" and its NUL.
    EXPECT_EQ(len, 10u);  // each name and a separator or the NUL
    const int one = 1, sub[] = {1};
    // The names are read-only: passing a new value is refused.
    EXPECT_EQ(sysctl_vfs_generic_fstypes(nullptr, 0, nullptr, &len, &one, sizeof one, nullptr, nullptr, nullptr),
              EPERM);
    // The node has nothing below it, so a leftover name component is an error.
    EXPECT_EQ(sysctl_vfs_generic_fstypes(sub, 1, nullptr, &len, nullptr, 0, nullptr, nullptr, nullptr), EINVAL);
    sysctl_unlock();
    // Both types are taken off before the old head returns, while the list still holds just these
    // two.
    EXPECT_EQ(vfs_detach(&bee), 0);
    EXPECT_EQ(vfs_detach(&alpha), 0);
    vfs_list.lh_first = saved;
}

TEST(Vattr, NullMarksEveryFieldButTypeRevisionAndHints) {
    struct vattr va;
    // A pattern that is neither zero nor all ones, so a field that vattr_null skips would show.
    memset(&va, 0x5a, sizeof va);
    vattr_null(&va);
    EXPECT_EQ(va.va_type, VNON);
    EXPECT_EQ(va.va_mode, 0xffffffffu);
    EXPECT_EQ(va.va_size, ~0ull);
    EXPECT_EQ(va.va_blocksize, -1);
    EXPECT_EQ(va.va_mtime.tv_sec, -1);
    EXPECT_EQ(va.va_mtime.tv_nsec, -1);
    EXPECT_EQ(va.va_birthtime.tv_nsec, -1);
    EXPECT_EQ(va.va_rdev, ~0ull);
    EXPECT_EQ(va.va_bytes, ~0ull);
    // These are set to zero, where the fields above get all ones as the mark for "no value".
    EXPECT_EQ(va.va_filerev, 0u);
    EXPECT_EQ(va.va_vaflags, 0u);
    EXPECT_EQ(va.va_spare, 0);
}

}  // namespace
