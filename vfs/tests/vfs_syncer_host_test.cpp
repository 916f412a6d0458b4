// The syncer on the host, in virtual time: where delays land on the wheel,
// "ioflush" writing each slot when its second comes, busy vnodes retried,
// the thread frozen by syncer_mutex, the syncer vnodes' spread and their
// fsync, and the vfs.sync tunables.

#include <gtest/gtest.h>

#include <machine/cpu.h>

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/sysctl.h"
#include "sys/syncer.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/tests/syncer_testfs.h"

namespace {

// Is vp queued on slot?
bool on_slot(struct vnode* vp, int slot) {
    // The walk follows v_synclist links straight from the slot's head and takes no lock itself, so
    // it suits moments when the syncer thread is not running.
    for (struct vnode* v = syncer_workitem_pending[slot].tqh_first; v != nullptr; v = v->v_synclist.tqe_next)
        if (v == vp) return true;
    return false;
}

// Finds the slot by searching the lists instead of reading v_synclist_slot, so a test can hold the
// recorded slot against where the vnode really is. A vnode on no list gives -1.
int slot_of(struct vnode* vp) {
    for (int s = 0; s < syncer_last; s++)
        if (on_slot(vp, s)) return s;
    return -1;
}

// Starts each test with a freshly set up vnode layer and one mount. The syncer thread is left to
// start_syncer, so a test can queue vnodes first and know which slot the first pass will find them
// on.
class SyncerTest : public ::testing::Test {
protected:
    // The mount comes last because it needs the vnode tables and operation vectors set up before
    // it.
    void SetUp() override {
        sysctl_basenode_init();  // vfs, where the tunables go
        vntblinit();
        vfs_opv_init(vfs_special_vnodeopv_descs);
        vfs_test::lookup_up();  // vgone purges the name cache
        host::run_ready();
        mp = synctest::mount("/sync", false);
        // The four delays are globals that outlive a test. One test sets syncdelay to 4 and
        // another sets all four to 7, and without the restore in TearDown the next test would
        // start from those values.
        saved[0] = syncdelay;
        saved[1] = filedelay;
        saved[2] = dirdelay;
        saved[3] = metadelay;
    }
    void TearDown() override {
        syncdelay = saved[0];
        filedelay = saved[1];
        dirdelay = saved[2];
        metadelay = saved[3];
        // Pairs with vfs_opv_init in SetUp, which builds the vectors again for the next test.
        vfs_opv_free(vfs_special_vnodeopv_descs);
    }

    // "ioflush" as main starts it; its first pass runs at once.
    void start_syncer() {
        // run_ready lets the new thread go until it sleeps, so whatever was queued for slot 0 has
        // been handled, at the current tick, when this returns.
        syncer = host::thread_start("ioflush", sched_sync, nullptr, 124);
        host::run_ready();
    }
    // One second of virtual time, and whatever it wakes.
    void second() {
        // Advancing by hz ticks makes the sleeping syncer runnable and run_ready then runs it.
        // Each call therefore accounts for one pass, which handles one slot.
        host::clock_advance(hz);
        host::run_ready();
    }
    // The worklist call is made with the vnode's interlock held. The delay counts slots from
    // syncer_delayno, the slot the next pass takes, so 0 means that very pass.
    void queue(struct vnode* vp, int delay) {
        mutex_enter(vp->v_interlock);
        vn_syncer_add_to_worklist(vp, delay);
        mutex_exit(vp->v_interlock);
    }

    struct mount* mp = nullptr;
    struct lwp* syncer = nullptr;
    time_t saved[4] = {};
};

// One vnode is moved through all the rows. The slot is syncer_delayno plus the delay, with the
// delay held between 0 and 30, modulo the 34 slots: from slot 33 a delay of 1 gives 34 mod 34 = 0,
// and from slot 5 a delay of -5 stays at 5.
TEST_F(SyncerTest, ADelayLandsThatManySlotsAheadCutAtThirtyAndNeverBehind) {
    EXPECT_EQ(syncer_last, 34);
    struct vnode* vp = synctest::vnode(mp);
    const struct {
        int delayno;
        int delay;
        int slot;
    } table[] = {
        {0, 0, 0}, {0, 7, 7}, {0, 30, 30}, {0, 100, 30}, {10, 100, 6},  // (10 + 30) mod 34
        // A tunable set below zero: the next pass, not a slot behind it nor
        // one before the wheel.
        {33, 1, 0}, {5, -5, 5}, {2, -10, 2},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(testing::Message() << "delayno " << c.delayno << " delay " << c.delay);
        // No syncer thread runs in this test, so the wheel's position can be set by hand and
        // nothing drains the slot before it is checked.
        syncer_delayno = c.delayno;
        queue(vp, c.delay);
        EXPECT_TRUE(vp->v_iflag & VI_ONWORKLST);
        EXPECT_EQ(vp->v_synclist_slot, c.slot);
        // Requeueing moves it: it is on exactly one slot.
        EXPECT_EQ(slot_of(vp), c.slot);
    }
    vn_syncer_remove_from_worklist(vp);
    EXPECT_FALSE(vp->v_iflag & VI_ONWORKLST);
    EXPECT_EQ(slot_of(vp), -1);
    vn_syncer_remove_from_worklist(vp);  // off already: nothing
    syncer_delayno = 0;
    vgone(vp);
}

// With the wheel at 0 the two vnodes land on slots 0 and 3. Starting the thread handles slot 0 at
// tick 0, and seconds one to three handle slots 1 to 3, so the second vnode is written at 3 * hz
// and not a pass sooner.
TEST_F(SyncerTest, EachSlotIsWrittenLazilyWhenItsSecondComes) {
    // Makes the test file system's fsync leave the vnode clean. Without it the vnode would still
    // count as dirty and be put back on the wheel after its pass.
    synctest::st.fsync_cleans = true;
    struct vnode* now = synctest::vnode(mp);
    struct vnode* later = synctest::vnode(mp);
    queue(now, 0);
    queue(later, 3);
    start_syncer();
    ASSERT_EQ(synctest::st.nfsyncs, 1);
    EXPECT_EQ(synctest::st.fsyncs[0].vp, now);
    EXPECT_EQ(synctest::st.fsyncs[0].flags, FSYNC_LAZY);
    EXPECT_EQ(synctest::st.fsyncs[0].tick, 0);
    EXPECT_FALSE(now->v_iflag & VI_ONWORKLST);  // written clean, so off the wheel
    second();
    second();
    EXPECT_EQ(synctest::fsyncs_of(later), 0);
    second();
    ASSERT_EQ(synctest::fsyncs_of(later), 1);
    EXPECT_EQ(synctest::st.fsyncs[1].tick, 3 * hz);
    EXPECT_EQ(synctest::st.fsyncs[1].flags, FSYNC_LAZY);
    EXPECT_EQ(later->v_usecount, 1u);  // the pass's reference is gone again
    vgone(now);
    vgone(later);
}

// The wheel has moved on to 1 before slot 0 is worked through, so the requeue counts from there: 1
// + 4 = slot 5. Seconds one to four pass slots 1 to 4, and the fifth writes the vnode again at 5 *
// hz.
TEST_F(SyncerTest, AVnodeLeftDirtyComesBackAfterSyncdelayEvenWhenTheFsyncFails) {
    // Write-back errors do not keep a vnode from its next turn, nor does
    // the syncer stop over one.
    synctest::st.fsync_error = EIO;
    syncdelay = 4;
    struct vnode* vp = synctest::vnode(mp);
    queue(vp, 0);
    start_syncer();
    ASSERT_EQ(synctest::fsyncs_of(vp), 1);
    // Requeued from the pass of slot 0, whose successor is already next.
    EXPECT_EQ(vp->v_synclist_slot, 1 + 4);
    for (int s = 1; s <= 4; s++) second();
    EXPECT_EQ(synctest::fsyncs_of(vp), 1);
    second();
    EXPECT_EQ(synctest::fsyncs_of(vp), 2);
    EXPECT_EQ(synctest::st.fsyncs[1].tick, 5 * hz);
    vgone(vp);
}

// The first pass leaves the wheel at 1, so the vnode is queued on slot 1. The next second finds it
// busy with the wheel already at 2 and moves it to slot 3. The second after that passes slot 2
// with nothing to do, and the third writes it, hence t0 + 3 * hz.
TEST_F(SyncerTest, AVnodeBusyAtItsPassIsRetriedAfterLockdelay) {
    synctest::st.fsync_cleans = true;
    start_syncer();  // slot 0: empty
    enum class busy { interlock, vnode_lock };
    for (busy b : {busy::interlock, busy::vnode_lock}) {
        SCOPED_TRACE(b == busy::interlock ? "interlock" : "vnode lock");
        struct vnode* vp = synctest::vnode(mp);
        synctest::st.nfsyncs = 0;
        // The second round begins with the wheel and clock where the first left them, so times are
        // measured from here and the fsync count is cleared each round.
        const int t0 = hardclock_ticks;
        queue(vp, 0);
        if (b == busy::interlock) {
            mutex_enter(vp->v_interlock);
        } else {
            // The test's own thread holds the lock while the syncer runs as another thread, so the
            // pass has to give the vnode up instead of sleeping on it.
            ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
        }
        second();
        EXPECT_EQ(synctest::st.nfsyncs, 0);
        EXPECT_TRUE(vp->v_iflag & VI_ONWORKLST);
        // Off the slot it was found on, lockdelay past the one now next.
        EXPECT_EQ(vp->v_synclist_slot, (syncer_delayno + lockdelay) % syncer_last);
        if (b == busy::interlock) {
            mutex_exit(vp->v_interlock);
        } else {
            (void)VOP_UNLOCK(vp);
        }
        second();
        EXPECT_EQ(synctest::st.nfsyncs, 0);
        second();
        ASSERT_EQ(synctest::fsyncs_of(vp), 1);
        EXPECT_EQ(synctest::st.fsyncs[0].tick, t0 + 3 * hz);
        vgone(vp);
    }
}

// The vnode waits on slot 1. Three seconds go by with the mutex held, yet on release the pass
// resumes at slot 1, so time spent frozen skips no slot.
TEST_F(SyncerTest, HoldingSyncerMutexFreezesThePassesUntilItIsReleased) {
    struct vnode* vp = synctest::vnode(mp);
    queue(vp, 1);
    start_syncer();  // slot 0: empty
    mutex_enter(&syncer_mutex);
    for (int s = 0; s < 3; s++) second();
    EXPECT_EQ(synctest::st.nfsyncs, 0);
    // The pass over slot 0 left the wheel at 1, and no pass has moved it since.
    EXPECT_EQ(syncer_delayno, 1);
    mutex_exit(&syncer_mutex);
    host::run_ready();
    EXPECT_EQ(synctest::fsyncs_of(vp), 1);
    vgone(vp);
}

// The expected slots come from halving a span of 32: first its middle, 16, then the middles of the
// halves, 8 and 24, then 4, 12, 20 and 28, then 2 and 6. Mounts made one after another thus do not
// all sync in the same second.
TEST_F(SyncerTest, SyncerVnodesSpreadOverTheWheelAndJournaledOnesUseMetadelay) {
    const int expect[] = {16, 8, 24, 4, 12, 20, 28, 2, 6};
    struct mount* mounts[9];
    for (int i = 0; i < 9; i++) {
        SCOPED_TRACE(i);
        mounts[i] = synctest::mount("/m", false);
        ASSERT_EQ(vfs_allocate_syncvnode(mounts[i]), 0);
        struct vnode* vp = mounts[i]->mnt_syncer;
        ASSERT_NE(vp, nullptr);
        EXPECT_EQ(vp->v_tag, VT_VFS);
        EXPECT_EQ(vp->v_type, VNON);
        EXPECT_EQ(vp->v_writecount, 1);
        EXPECT_EQ(vp->v_op, sync_vnodeop_p);
        EXPECT_EQ(vp->v_synclist_slot, expect[i] % 30);
    }
    for (struct mount* m : mounts) {
        // The pointer is read before the call because mnt_syncer is null afterwards. From then on
        // it serves only as an address to look for on the lists and is not followed.
        struct vnode* vp = m->mnt_syncer;
        vfs_deallocate_syncvnode(m);
        EXPECT_EQ(m->mnt_syncer, nullptr);
        EXPECT_EQ(slot_of(vp), -1);
    }

    // A fresh wheel starts the spread again; a journaled mount takes it
    // modulo metadelay: 16 mod 10.
    vntblinit();
    struct mount* journaled = synctest::mount("/j", false);
    // Only its address is used, since a non-null mnt_wapbl is what marks the mount as journaled
    // here. The pointer is cleared before the syncer vnode goes, as there is no journal behind it.
    int fake_journal;
    journaled->mnt_wapbl = reinterpret_cast<struct wapbl*>(&fake_journal);
    ASSERT_EQ(vfs_allocate_syncvnode(journaled), 0);
    EXPECT_EQ(journaled->mnt_syncer->v_synclist_slot, 6);
    journaled->mnt_wapbl = nullptr;
    vfs_deallocate_syncvnode(journaled);
}

// Calls the vnode's fsync directly, with no syncer thread, from slot 3. A lazy call moves the
// vnode to 3 + 30 = slot 33, even when the mount is going away and no sync is made. Other calls
// leave it on slot 3.
TEST_F(SyncerTest, TheSyncerVnodeSyncsItsFileSystemOnlyOnTheLazyPass) {
    ASSERT_EQ(vfs_allocate_syncvnode(mp), 0);
    struct vnode* svp = mp->mnt_syncer;
    const struct {
        const char* name;
        int flags;
        bool gone;
        int syncs;
        bool requeued;
    } table[] = {
        {"a user's sync", FSYNC_WAIT, false, 0, false},
        {"no flags", 0, false, 0, false},
        {"the lazy pass", FSYNC_LAZY, false, 1, true},
        {"the lazy pass on a mount going away", FSYNC_LAZY, true, 0, true},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        synctest::st.syncs = 0;
        syncer_delayno = 3;
        mutex_enter(svp->v_interlock);
        vn_syncer_add_to_worklist(svp, 0);
        mutex_exit(svp->v_interlock);
        if (c.gone) mp->mnt_iflag |= IMNT_GONE;
        EXPECT_EQ(VOP_FSYNC(svp, curlwp->l_cred, c.flags, 0, 0), 0);
        // Cleared after each row so the mark does not reach the next row or the release of the
        // syncer vnode at the end.
        mp->mnt_iflag &= ~IMNT_GONE;
        EXPECT_EQ(synctest::st.syncs, c.syncs);
        if (c.syncs > 0) {
            EXPECT_EQ(synctest::st.sync_waitfor, MNT_LAZY);
        }
        EXPECT_EQ(svp->v_synclist_slot, c.requeued ? 3 + 30 % 34 : 3);
    }
    syncer_delayno = 0;
    vfs_deallocate_syncvnode(mp);
}

// Starting the thread handles slot 0 and the next fifteen seconds slots 1 to 15, so the sixteenth
// is the first to meet the vnode. The wheel is then at 17, and 47 mod 34 puts the vnode on slot
// 13.
TEST_F(SyncerTest, TheRealPassReachesTheFileSystemThroughItsSyncerVnode) {
    ASSERT_EQ(vfs_allocate_syncvnode(mp), 0);  // 16 slots ahead
    start_syncer();
    for (int s = 1; s < 16; s++) second();
    EXPECT_EQ(synctest::st.syncs, 0);
    second();
    EXPECT_EQ(synctest::st.syncs, 1);
    EXPECT_EQ(synctest::st.sync_waitfor, MNT_LAZY);
    // And again syncdelay after the slot that follows.
    EXPECT_EQ(mp->mnt_syncer->v_synclist_slot, (17 + 30) % 34);
    mutex_enter(&syncer_mutex);  // keep the pass away while it goes
    vfs_deallocate_syncvnode(mp);
    mutex_exit(&syncer_mutex);
}

// The child of parent named name, or null; sysctl_treelock held.
const struct sysctlnode* child(const struct sysctlnode* parent, const char* name) {
    // A null parent gives null, so a failed step can be passed straight to the next lookup. The
    // result points into the parent's own child array, which is why the tree lock must stay held
    // while it is used.
    for (u_int i = 0; parent != nullptr && i < parent->sysctl_clen; i++)
        if (strcmp(parent->sysctl_child[i].sysctl_name, name) == 0) return &parent->sysctl_child[i];
    return nullptr;
}

// Finds each node by name, checks its type and flags, then writes 7 through the sysctl code and
// looks at the variable itself, which shows that the node is bound to that variable and not to a
// copy.
TEST_F(SyncerTest, TheDelaysAreTunableUnderVfsSync) {
    const struct {
        const char* name;
        time_t* var;
        time_t dflt;
        const char* desc;
    } table[] = {
        {"delay", &syncdelay, 30, "max time to delay syncing data"},
        {"filedelay", &filedelay, 30, "time to delay syncing files"},
        {"dirdelay", &dirdelay, 15, "time to delay syncing directories"},
        {"metadelay", &metadelay, 10, "time to delay syncing metadata"},
    };
    const int vfs_path[] = {3};
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(*c.var, c.dflt);
        // Held across the search, the checks and the write, since the node pointers found on the
        // way are used until the last of them.
        sysctl_lock(true);
        const struct sysctlnode* vfs = nullptr;
        ASSERT_EQ(sysctl_locate(curlwp, vfs_path, 1, &vfs, nullptr), 0);
        const struct sysctlnode* sync = child(vfs, "sync");
        ASSERT_NE(sync, nullptr);
        EXPECT_EQ(SYSCTL_TYPE(sync->sysctl_flags), static_cast<uint32_t>(SYSCTL_T_NODE));
        const struct sysctlnode* node = child(sync, c.name);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(SYSCTL_TYPE(node->sysctl_flags), static_cast<uint32_t>(SYSCTL_T_QUAD));
        EXPECT_EQ(node->sysctl_flags & SYSCTL_F_READWRITE, SYSCTL_F_READWRITE);
        EXPECT_EQ(node->sysctl_flags & SYSCTL_F_PERMANENT, SYSCTL_F_PERMANENT);
        // The text is compared only when the node carries one.
        if (node->sysctl_desc != nullptr) {
            EXPECT_STREQ(node->sysctl_desc, c.desc);
        }
        // A quad node takes eight bytes, so the new value is an int64_t and its size is passed
        // along. The numbers of the lower two nodes are read from the nodes found above instead of
        // being assumed.
        const int64_t v = 7;
        const int path[] = {3, sync->sysctl_num, node->sysctl_num};
        EXPECT_EQ(sysctl_lookup(nullptr, 0, nullptr, nullptr, &v, sizeof v, path, nullptr, node), 0);
        sysctl_unlock();
        EXPECT_EQ(*c.var, 7);
    }
}

}  // namespace
