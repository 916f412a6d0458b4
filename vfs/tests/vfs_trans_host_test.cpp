// File-system transactions on the host's threads: the grant table, a
// nested start on a suspending mount, a suspension waiting for a shared
// transaction and one interrupted by a signal, changers of two mounts
// waiting at once, vfs_suspend through a file system's suspendctl, the
// copy-on-write handlers and the debugger listing.

#include <gtest/gtest.h>

#include <string>

#include <machine/cpu.h>

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/ilist.h"
#include "sys/kcpuset.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/pserialize.h"
#include "sys/syncer.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/xcall.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/tests/syncer_testfs.h"

extern "C" int (*sleepq_signal_hook)(struct lwp* l);

namespace {

// A thread that enters a transaction and stays inside until released,
// optionally trying a nested one first.
struct holder {
    struct mount* mp;
    int type;
    bool nest = false;
    volatile bool release = false;
    int entered = -1;
    int nested = -1;
    bool done = false;
};
void hold(void* arg) {
    auto* h = static_cast<holder*>(arg);
    h->entered = _fstrans_start(h->mp, h->type, 1);
    while (!h->release) (void)kpause("hold", false, 1, nullptr);
    if (h->nest) {
        h->nested = _fstrans_start(h->mp, FSTRANS_SHARED, 0);
        if (h->nested == 0) fstrans_done(h->mp);
    }
    if (h->entered == 0) fstrans_done(h->mp);
    h->done = true;
}

// A thread that tries one transaction.
struct prober {
    struct mount* mp;
    int type;
    int wait;
    int result = -1;
    bool done = false;
};
void probe(void* arg) {
    auto* p = static_cast<prober*>(arg);
    p->result = _fstrans_start(p->mp, p->type, p->wait);
    if (p->result == 0) fstrans_done(p->mp);
    p->done = true;
}

// A thread that moves a mount to state and, once released, back to normal.
struct changer {
    struct mount* mp;
    int state;
    volatile bool release = false;
    int error = -1;
    int state_after = -1;
    bool owner_after = false;
    bool done = false;
};
void change(void* arg) {
    auto* c = static_cast<changer*>(arg);
    c->error = fstrans_setstate(c->mp, c->state);
    c->state_after = fstrans_getstate(c->mp);
    c->owner_after = fstrans_is_owner(c->mp);
    if (c->error == 0) {
        while (!c->release) (void)kpause("change", false, 1, nullptr);
        (void)fstrans_setstate(c->mp, FSTRANS_NORMAL);
    }
    c->done = true;
}

int interrupted(struct lwp*) { return EINTR; }

class TransTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kc_initialised) kcpuset_sysinit();
        host::softints_enable(/*deferred=*/false);
        xc_init_cpu(curcpu());
        pserialize_init();
        lwpinit_specificdata();
        vntblinit();
        fstrans_init();
        vfs_test::lookup_up();  // vgone purges the name cache
        host::run_ready();
        mp = synctest::mount("/trans", true);
    }
    void TearDown() override { sleepq_signal_hook = nullptr; }

    // Lets time pass (pserialize_perform waits for ticks) until nothing
    // more happens.
    void settle() {
        for (int i = 0; i < 8; i++) {
            host::clock_advance(1);
            host::run_ready();
        }
    }
    void signal(struct lwp* l) {
        sleepq_signal_hook = interrupted;
        lwp_lock(l);
        l->l_flag |= LW_PENDSIG;
        ASSERT_NE(l->l_wchan, nullptr) << "not asleep";
        lwp_unsleep(l, true);
    }

    struct mount* mp = nullptr;
};

TEST_F(TransTest, GrantTable) {
    const int types[] = {FSTRANS_LAZY, FSTRANS_SHARED, FSTRANS_EXCL};
    const struct {
        int state;
        int result[3];  // lazy, shared, exclusive, without waiting
    } table[] = {
        {FSTRANS_NORMAL, {0, 0, 0}},
        {FSTRANS_SUSPENDING, {0, EBUSY, 0}},
        {FSTRANS_SUSPENDED, {EBUSY, EBUSY, 0}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(testing::Message() << "state " << row.state);
        // The test thread walks the mount to the state (and so holds the
        // exclusive transaction meanwhile).
        if (row.state >= FSTRANS_SUSPENDING) {
            ASSERT_EQ(fstrans_setstate(mp, FSTRANS_SUSPENDING), 0);
        }
        if (row.state == FSTRANS_SUSPENDED) {
            ASSERT_EQ(fstrans_setstate(mp, FSTRANS_SUSPENDED), 0);
        }
        EXPECT_EQ(fstrans_getstate(mp), row.state);
        EXPECT_EQ(fstrans_is_owner(mp), row.state != FSTRANS_NORMAL);
        prober waiting[3] = {};
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(testing::Message() << "type " << types[i]);
            prober p{mp, types[i], 0};
            host::thread_start("probe", probe, &p, 50);
            settle();
            ASSERT_TRUE(p.done);
            EXPECT_EQ(p.result, row.result[i]);
            // Refused: with wait it blocks until the mount is normal again.
            waiting[i] = prober{mp, types[i], 1};
            if (row.result[i] != 0) host::thread_start("wait", probe, &waiting[i], 50);
        }
        settle();
        for (int i = 0; i < 3; i++) {
            if (row.result[i] != 0) {
                EXPECT_FALSE(waiting[i].done) << "type " << types[i] << " did not wait";
            }
        }
        if (row.state != FSTRANS_NORMAL) {
            ASSERT_EQ(fstrans_setstate(mp, FSTRANS_NORMAL), 0);
        }
        EXPECT_FALSE(fstrans_is_owner(mp));
        settle();
        for (int i = 0; i < 3; i++) {
            if (row.result[i] == 0) continue;
            EXPECT_TRUE(waiting[i].done);
            EXPECT_EQ(waiting[i].result, 0);
        }
    }
}

TEST_F(TransTest, ANestedStartOnASuspendingMountIsGrantedAtOnce) {
    holder h{mp, FSTRANS_SHARED};
    h.nest = true;
    host::thread_start("holder", hold, &h, 50);
    host::run_ready();
    ASSERT_EQ(h.entered, 0);

    changer c{mp, FSTRANS_SUSPENDING};
    host::thread_start("suspender", change, &c, 50);
    settle();
    EXPECT_FALSE(c.done) << "did not wait for the shared transaction";
    EXPECT_EQ(fstrans_getstate(mp), FSTRANS_SUSPENDING);

    // Meanwhile a fresh shared one is refused and a lazy one granted.
    prober shared{mp, FSTRANS_SHARED, 0}, lazy{mp, FSTRANS_LAZY, 0};
    host::thread_start("shared", probe, &shared, 50);
    host::thread_start("lazy", probe, &lazy, 50);
    settle();
    EXPECT_EQ(shared.result, EBUSY);
    EXPECT_EQ(lazy.result, 0);

    h.release = true;
    settle();
    EXPECT_TRUE(h.done);
    EXPECT_EQ(h.nested, 0);
    ASSERT_TRUE(c.error == 0 && c.state_after == FSTRANS_SUSPENDING) << c.error;
    EXPECT_TRUE(c.owner_after);
    c.release = true;
    settle();
    EXPECT_TRUE(c.done);
    EXPECT_EQ(fstrans_getstate(mp), FSTRANS_NORMAL);
}

TEST_F(TransTest, ASignalWhileWaitingForASharedTransactionLeavesTheMountNormal) {
    const struct {
        const char* name;
        int from;  // the state the changer starts from
    } table[] = {
        {"normal to suspending", FSTRANS_NORMAL},
        {"suspending to suspended", FSTRANS_SUSPENDING},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // A lazy transaction holds off suspended, a shared one suspending.
        holder h{mp, row.from == FSTRANS_NORMAL ? FSTRANS_SHARED : FSTRANS_LAZY};
        host::thread_start("holder", hold, &h, 50);
        host::run_ready();
        ASSERT_EQ(h.entered, 0);

        struct changer_two {
            struct mount* mp;
            int from;
            int error = -1;
            int state_after = -1;
            bool owner_after = true;
            bool done = false;
        } c{mp, row.from};
        auto run = [](void* arg) {
            auto* c = static_cast<changer_two*>(arg);
            if (c->from == FSTRANS_SUSPENDING) (void)fstrans_setstate(c->mp, FSTRANS_SUSPENDING);
            c->error = fstrans_setstate(c->mp, c->from + 1);
            c->state_after = fstrans_getstate(c->mp);
            c->owner_after = fstrans_is_owner(c->mp);
            c->done = true;
        };
        struct lwp* l = host::thread_start("suspender", run, &c, 50);
        settle();
        ASSERT_FALSE(c.done);
        EXPECT_EQ(fstrans_getstate(mp), row.from + 1);

        // Others waiting for the change are let go too.
        prober waiter{mp, FSTRANS_SHARED, 1};
        host::thread_start("waiter", probe, &waiter, 50);
        settle();
        EXPECT_FALSE(waiter.done);

        signal(l);
        settle();
        ASSERT_TRUE(c.done);
        EXPECT_EQ(c.error, EINTR);
        EXPECT_EQ(c.state_after, FSTRANS_NORMAL);
        EXPECT_FALSE(c.owner_after) << "kept the exclusive transaction";
        EXPECT_TRUE(waiter.done);
        EXPECT_EQ(waiter.result, 0);
        EXPECT_FALSE(h.done);  // the holder was never disturbed
        sleepq_signal_hook = nullptr;
        h.release = true;
        settle();
        EXPECT_TRUE(h.done);
    }
}

TEST_F(TransTest, ChangersOfTwoMountsWaitingAtOnceAreEachWokenByTheirOwn) {
    struct mount* other = synctest::mount("/other", true);
    holder ha{mp, FSTRANS_SHARED}, hb{other, FSTRANS_SHARED};
    host::thread_start("holder a", hold, &ha, 50);
    host::thread_start("holder b", hold, &hb, 50);
    host::run_ready();
    // b's changer waits first, then a's.
    changer cb{other, FSTRANS_SUSPENDING}, ca{mp, FSTRANS_SUSPENDING};
    host::thread_start("changer b", change, &cb, 50);
    settle();
    host::thread_start("changer a", change, &ca, 50);
    settle();
    ASSERT_FALSE(ca.done || cb.done);
    // a's transaction ends: a's changer must go on although b's waits too.
    ha.release = true;
    settle();
    EXPECT_EQ(ca.error, 0) << "the end of a's transaction did not reach a's changer";
    EXPECT_EQ(ca.state_after, FSTRANS_SUSPENDING);
    EXPECT_EQ(cb.error, -1);
    hb.release = true;
    settle();
    EXPECT_EQ(cb.error, 0);
    ca.release = true;
    cb.release = true;
    settle();
    EXPECT_TRUE(ca.done && cb.done);
}

TEST_F(TransTest, VfsSuspendHoldsTheSyncerUntilResume) {
    // Through the file system's suspendctl to suspended; the suspender's
    // own work still runs, the syncer is frozen, a second suspension
    // without waiting is refused.
    ASSERT_EQ(vfs_suspend(mp, 0), 0);
    EXPECT_EQ(fstrans_getstate(mp), FSTRANS_SUSPENDED);
    EXPECT_TRUE(mutex_owned(&syncer_mutex));
    EXPECT_EQ(_fstrans_start(mp, FSTRANS_SHARED, 0), 0);  // nested in its exclusive one
    fstrans_done(mp);
    struct second_try {
        struct mount* mp;
        int error = -1;
    } t{mp};
    host::thread_start("second", [](void* a) {
        auto* t = static_cast<second_try*>(a);
        t->error = vfs_suspend(t->mp, 1);
    }, &t, 50);
    host::run_ready();
    EXPECT_EQ(t.error, EWOULDBLOCK);
    vfs_resume(mp);
    EXPECT_EQ(fstrans_getstate(mp), FSTRANS_NORMAL);
    EXPECT_FALSE(mutex_owned(&syncer_mutex));
    EXPECT_FALSE(fstrans_is_owner(mp));

    // A file system that refuses leaves both locks free.
    synctest::st.suspendctl_error = EOPNOTSUPP;
    EXPECT_EQ(vfs_suspend(mp, 0), EOPNOTSUPP);
    EXPECT_FALSE(mutex_owned(&syncer_mutex));
    synctest::st.suspendctl_error = 0;
    ASSERT_EQ(vfs_suspend(mp, 1), 0);
    vfs_resume(mp);
}

TEST_F(TransTest, MountsWithoutTransactionsGrantEverything) {
    struct mount* plain = synctest::mount("/plain", false);
    EXPECT_EQ(_fstrans_start(plain, FSTRANS_SHARED, 0), 0);
    fstrans_done(plain);
    EXPECT_EQ(_fstrans_start(nullptr, FSTRANS_SHARED, 0), 0);
    fstrans_done(nullptr);
    EXPECT_EQ(fstrans_getstate(plain), FSTRANS_NORMAL);
    EXPECT_EQ(fscow_establish(plain, nullptr, nullptr), EINVAL);
    EXPECT_EQ(fscow_disestablish(plain, nullptr, nullptr), EINVAL);
}

TEST_F(TransTest, TheMountRecordOutlivesTheUnmountUntilTheLastLwpRecordLetsGo) {
    ASSERT_EQ(_fstrans_start(mp, FSTRANS_SHARED, 0), 0);
    fstrans_done(mp);
    auto* fmi = static_cast<struct fstrans_mount_record*>(mp->mnt_transinfo);
    EXPECT_EQ(fmi->references, 2u);  // the mount's and this LWP's record's
    mp->mnt_refcnt++;                // the test's own, to look at it after
    mp->mnt_iflag |= IMNT_GONE;
    fstrans_unmount(mp);
    EXPECT_EQ(fmi->references, 1u);
    EXPECT_TRUE(mp->mnt_iflag & IMNT_HAS_TRANS);
    EXPECT_EQ(mp->mnt_transinfo, fmi);

    // The next lookup of this LWP's records lets the gone mount go and
    // reuses the record for the other mount.
    struct mount* other = synctest::mount("/other", true);
    const int refs = mp->mnt_refcnt;
    ASSERT_EQ(_fstrans_start(other, FSTRANS_SHARED, 0), 0);
    EXPECT_EQ(mp->mnt_transinfo, nullptr);
    EXPECT_FALSE(mp->mnt_iflag & IMNT_HAS_TRANS);
    EXPECT_EQ(mp->mnt_refcnt, refs - 1);
    EXPECT_EQ(static_cast<struct fstrans_mount_record*>(other->mnt_transinfo)->references, 2u);
    fstrans_done(other);
}

// Copy-on-write handlers record their calls.
struct cow_log {
    std::string calls;
    int fail_b = 0;  // "b" returns this
};
cow_log cowlog;
int cow_a(void* arg, struct buf*, bool valid) {
    cowlog.calls += std::string("a") + static_cast<const char*>(arg) + (valid ? "+" : "-");
    return 0;
}
int cow_b(void* arg, struct buf*, bool) {
    cowlog.calls += std::string("b") + static_cast<const char*>(arg);
    return cowlog.fail_b;
}

TEST_F(TransTest, CopyOnWriteHandlersRunNewestFirstUntilOneFailsAndNotOnceDone) {
    cowlog = {};
    static char one[] = "1", two[] = "2";
    ASSERT_EQ(fscow_establish(mp, cow_a, one), 0);
    ASSERT_EQ(fscow_establish(mp, cow_b, two), 0);
    struct vnode* vp = synctest::vnode(mp);
    struct buf b{};
    b.b_vp = vp;

    const struct {
        const char* name;
        unsigned flags;  // b_flags before
        int fail_b;
        int error;
        const char* calls;
        bool cowdone;    // after
    } table[] = {
        {"a handler fails: no more run, not done", 0, EIO, EIO, "b2", false},
        {"all succeed", 0, 0, 0, "b2a1+", true},
        {"already done: none runs", B_COWDONE, EIO, 0, "", true},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        cowlog.calls.clear();
        cowlog.fail_b = c.fail_b;
        b.b_flags = c.flags;
        EXPECT_EQ(fscow_run(&b, true), c.error);
        EXPECT_EQ(cowlog.calls, c.calls);
        EXPECT_EQ((b.b_flags & B_COWDONE) != 0, c.cowdone);
    }

    // Only the pair that was established goes.
    EXPECT_EQ(fscow_disestablish(mp, cow_a, two), EINVAL);
    EXPECT_EQ(fscow_disestablish(mp, cow_b, two), 0);
    EXPECT_EQ(fscow_disestablish(mp, cow_b, two), EINVAL);
    cowlog.calls.clear();
    b.b_flags = 0;
    EXPECT_EQ(fscow_run(&b, false), 0);
    EXPECT_EQ(cowlog.calls, "a1-");
    EXPECT_EQ(fscow_disestablish(mp, cow_a, one), 0);

    // Without a vnode, or on a mount without transactions: just marked done.
    struct mount* plain = synctest::mount("/plain", false);
    struct vnode* pvp = synctest::vnode(plain);
    struct buf nb{};
    EXPECT_EQ(fscow_run(&nb, true), 0);
    EXPECT_TRUE(nb.b_flags & B_COWDONE);
    nb.b_flags = 0;
    nb.b_vp = pvp;
    EXPECT_EQ(fscow_run(&nb, true), 0);
    EXPECT_TRUE(nb.b_flags & B_COWDONE);
    vgone(pvp);
    vgone(vp);
}

TEST_F(TransTest, TheDumpListsTransactionsByLwpAndStatesByMount) {
    mountlist_append(mp);
    struct mount* plain = synctest::mount("/plain", false);
    mountlist_append(plain);
    holder h{mp, FSTRANS_LAZY};
    struct lwp* l = host::thread_start("holder", hold, &h, 50);
    host::run_ready();
    ASSERT_EQ(fstrans_setstate(mp, FSTRANS_SUSPENDING), 0);
    // The holder as the only LWP of process 7, behind a marker that names
    // it too and must be skipped.
    struct proc marker{}, p7{};
    marker.p_flag = PK_MARKER;
    marker.p_lwps = l;
    marker.p_list.le_next = &p7;
    p7.p_pid = 7;
    p7.p_lwps = l;
    ASSERT_EQ(l->l_sibling.le_next, nullptr);
    struct proc* const saved_allproc = allproc_head;
    allproc_head = &marker;
    // The host's printf is the C library's.
    testing::internal::CaptureStdout();
    fstrans_dump(0);
    const std::string brief = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    fstrans_dump(1);
    const std::string full = testing::internal::GetCapturedStdout();
    allproc_head = saved_allproc;

    const std::string who = "7." + std::to_string(l->l_lid);
    char line[64];
    snprintf(line, sizeof line, "%-8s (/trans) lazy 1 cow 0\n", who.c_str());
    EXPECT_EQ(brief, std::string("Fstrans locks by lwp:\n") + line +
                         "Fstrans state by mount:\n"
                         "/trans           state suspending\n");
    // In full also the record's address and every mount, with or without
    // transactions.
    char at[32];
    snprintf(at, sizeof at, "%-8s @0x", who.c_str());
    EXPECT_EQ(full.find(at), full.find('\n') + 1) << full;
    EXPECT_NE(full.find(" (/trans) lazy 1 cow 0\n"), std::string::npos) << full;
    EXPECT_NE(full.find("/plain           (null)\n"), std::string::npos) << full;
    EXPECT_NE(full.find("/trans           state suspending\n"), std::string::npos) << full;

    ASSERT_EQ(fstrans_setstate(mp, FSTRANS_NORMAL), 0);
    h.release = true;
    settle();
    mutex_enter(&mountlist_lock);
    itailq<&mount::mnt_list>(mountlist).remove(mp);
    itailq<&mount::mnt_list>(mountlist).remove(plain);
    mutex_exit(&mountlist_lock);
}

}  // namespace
