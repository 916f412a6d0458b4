// The syncer on the board with the real clock: "ioflush" turns the wheel a
// slot a second, and a delayed write on the RAM block device reaches the
// device within filedelay + 1 seconds, with no one asking for it.

#include "arch/cats/tests/intr_fixture.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/sysctl.h"
#include "sys/syncer.h"
#include "sys/timetc.h"
#include "sys/vnode_if.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/tests/ramdev.h"


namespace {

// "ioflush" as main's step 98 starts it, once, over the vnode layer's
// wheel.
struct lwp* ioflush() {
    static struct lwp* l;
    vfs_test::board_layer_up();
    if (l == nullptr &&
        kthread_create(127 - 3, KTHREAD_MPSAFE, nullptr, sched_sync, nullptr, &l, "ioflush") != 0)
        return nullptr;
    return l;
}

// The RAM device's vnode, lockable as the syncer's vget needs.
struct vnode* lockable_ramdev() {
    static bool up;
    if (!up) {
        up = true;
        sysctl_basenode_init();
    }
    struct vnode* vp = ramdev::open();
    static bool soft_up;
    if (!soft_up) {
        soft_up = true;
        bufinit2();
    }
    static int (*ops[VNODE_OPS_COUNT])(void*);
    for (int i = 0; i < VNODE_OPS_COUNT; i++) ops[i] = vp->v_op[i];
    ops[VOP_LOCK_OFFSET] = genfs_nolock;
    ops[VOP_UNLOCK_OFFSET] = genfs_nounlock;
    ops[VOP_ISLOCKED_OFFSET] = genfs_noislocked;
    vp->v_op = ops;
    return vp;
}

// Sleeps in tenths of a second until done() or limit ticks have passed;
// the ticks waited.
template <class F>
int wait_ticks(F done, int limit) {
    const int t0 = hardclock_ticks;
    while (!done() && hardclock_ticks - t0 < limit) (void)kpause("synwait", false, hz / 10, nullptr);
    return hardclock_ticks - t0;
}

}  // namespace

// Emulated seconds cost the whole image's instruction budget (the idle
// thread runs meanwhile), so one short delay serves both checks.
KTEST(syncer, ioflush_turns_the_wheel_and_a_delayed_write_reaches_the_disk_within_filedelay_and_a_second) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    struct lwp* l = ioflush();
    KT_ASSERT_TRUE(l != nullptr);
    KT_EXPECT_STREQ(l->l_name, "ioflush");
    KT_EXPECT_EQ(l->l_priority, 124);
    const time_t saved = filedelay;
    filedelay = 1;
    struct vnode* vp = lockable_ramdev();
    struct buf* bp = getblk(vp, 7, DEV_BSIZE, 0, 0);
    KT_ASSERT_TRUE(bp != nullptr);
    memset(bp->b_data, 0x5e, DEV_BSIZE);
    const int d0 = syncer_delayno;
    bdwrite(bp);
    KT_EXPECT_TRUE(vp->v_iflag & VI_ONWORKLST);
    KT_EXPECT_EQ(ramdev::dev.writes, 0);

    const int waited = wait_ticks([] { return ramdev::dev.writes > 0; }, static_cast<int>(filedelay + 3) * hz);
    KT_EXPECT_EQ(ramdev::dev.writes, 1);
    KT_EXPECT_EQ(ramdev::dev.fsync_calls, 1);
    KT_EXPECT_LE(waited, static_cast<int>(filedelay + 1) * hz + hz / 10);
    KT_EXPECT_EQ(ramdev::block(7)[0], 0x5e);
    KT_EXPECT_EQ(ramdev::block(7)[DEV_BSIZE - 1], 0x5e);
    KT_EXPECT_FALSE(vp->v_iflag & VI_ONWORKLST);  // clean now, off the wheel
    // Queued filedelay slots past the next pass: the wheel turned that far
    // (and one more when the write went out late in its second).
    const int turned = (syncer_delayno - d0 + syncer_last) % syncer_last;
    KT_EXPECT_GE(turned, static_cast<int>(filedelay) + 1);
    KT_EXPECT_LE(turned, static_cast<int>(filedelay) + 2);
    filedelay = saved;
    ramdev::close(vp);
}
