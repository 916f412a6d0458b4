// The syncer over the buffer cache on the host, in virtual time: a delayed
// write on the RAM block device reaches the device within filedelay + 1
// seconds with nobody asking, and not before its delay.

#include <gtest/gtest.h>

#include <string.h>

#include "sys/buf.h"
#include "sys/clock_intr.h"
#include "sys/lwp.h"
#include "sys/syncer.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode_if.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/tests/ramdev.h"

namespace {

TEST(SyncerBufTest, ADelayedWriteReachesTheDiskWithinFiledelayAndASecond) {
    host::softints_enable(true);
    sysctl_basenode_init();
    vn_initialize_syncerd();
    struct vnode* vp = ramdev::open();
    bufinit2();
    // The syncer locks what it writes back: give the device's vnode the
    // no-op locks of a vnode without a lock of its own.
    static int (*ops[VNODE_OPS_COUNT])(void*);
    for (int i = 0; i < VNODE_OPS_COUNT; i++) ops[i] = vp->v_op[i];
    ops[VOP_LOCK_OFFSET] = genfs_nolock;
    ops[VOP_UNLOCK_OFFSET] = genfs_nounlock;
    ops[VOP_ISLOCKED_OFFSET] = genfs_noislocked;
    vp->v_op = ops;

    (void)host::thread_start("ioflush", sched_sync, nullptr, 124);
    host::run_ready();  // its first pass, over an empty slot
    struct buf* bp = getblk(vp, 5, DEV_BSIZE, 0, 0);
    ASSERT_NE(bp, nullptr);
    memset(bp->b_data, 0x3c, DEV_BSIZE);
    bdwrite(bp);
    EXPECT_TRUE(vp->v_iflag & VI_ONWORKLST);

    int written_at = -1;
    for (int s = 1; s <= filedelay + 2 && written_at < 0; s++) {
        host::clock_advance(hz);
        host::run_ready();
        if (ramdev::dev.writes > 0) written_at = s;
    }
    EXPECT_GE(written_at, filedelay);
    EXPECT_LE(written_at, filedelay + 1);
    EXPECT_EQ(ramdev::dev.writes, 1);
    EXPECT_EQ(ramdev::dev.fsync_calls, 1);
    EXPECT_EQ(ramdev::block(5)[0], 0x3c);
    EXPECT_EQ(ramdev::block(5)[DEV_BSIZE - 1], 0x3c);
    EXPECT_FALSE(vp->v_iflag & VI_ONWORKLST);  // clean, off the wheel
    // Keep the thread off the vnode while it goes.
    mutex_enter(&syncer_mutex);
    ramdev::close(vp);
    mutex_exit(&syncer_mutex);
}

}  // namespace
