// The buffer cache on the board over the RAM block device, whose requests
// the "ramdevd" thread completes once the requester sleeps: readers and
// writers really wait in biowait and bbusy, and a completion played as
// from an interrupt goes through the real "bio" soft interrupt.

#include "kern/tests/ktest_cpu.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "vfs/tests/ramdev.h"
#include "vfs/vfs_internal.h"

namespace {

// Setup runs once for the whole run of tests: the sysctl base nodes are made before the first
// open, and bufinit2 is called only after it.
struct vnode* cache_vnode() {
    static bool up;
    if (!up) {
        up = true;
        sysctl_basenode_init();  // bufinit's nodes go under vm and kern
    }
    struct vnode* vp = ramdev::open();
    static bool soft_up;
    if (!soft_up) {
        soft_up = true;
        bufinit2();
    }
    // Set on each call, after the open, so a test starts with thread completion whatever mode was
    // left there before.
    ramdev::dev.mode = ramdev::completion::thread;
    return vp;
}

// Gives up after 10000 yields, so a lost wakeup shows as a failed expectation and not as a hang.
// The condition is evaluated once more for the result, so it must be repeatable.
template <class F>
bool wait_for(F done) {
    for (int i = 0; i < 10000 && !done(); i++) yield();
    return done();
}

// Lives on the test's stack and is filled in by the thread, so the test has to see done before it
// returns.
struct reader {
    struct vnode* vp;
    int64_t blkno;
    uint8_t seen;
    int error;
    bool done;
};

void read_thread(void* arg) {
    auto* r = static_cast<reader*>(arg);
    struct buf* bp = nullptr;
    r->error = bread(r->vp, r->blkno, DEV_BSIZE, nullptr, 0, &bp);
    if (bp != nullptr) {
        // Copied while the buffer is still held, because after brelse the cache may give the
        // memory to another block.
        r->seen = static_cast<uint8_t*>(bp->b_data)[DEV_BSIZE - 1];
        brelse(bp, 0);
    }
    // Set after the result fields, since the test reads them as soon as it sees this. The thread
    // leaves r alone from here on.
    r->done = true;
    kthread_exit(0);
}

}  // namespace

KTEST(buf, a_read_sleeps_until_the_device_completes_it) {
    ktest_cpu::fixture f;
    struct vnode* vp = cache_vnode();
    memset(ramdev::dev.data + 4 * DEV_BSIZE, 0x6b, DEV_BSIZE);
    struct buf* bp = nullptr;
    KT_ASSERT_EQ(bread(vp, 4, DEV_BSIZE, nullptr, 0, &bp), 0);
    KT_EXPECT_EQ(ramdev::dev.reads, 1);
    KT_EXPECT_EQ(ramdev::dev.completed, 1);  // by the thread, while this one slept
    KT_EXPECT_EQ(static_cast<uint8_t*>(bp->b_data)[0], 0x6b);
    memset(bp->b_data, 0x2c, DEV_BSIZE);
    // bwrite also releases the buffer, so the checks that follow look at the device and the vnode
    // and not at bp.
    KT_EXPECT_EQ(bwrite(bp), 0);  // sleeps likewise
    KT_EXPECT_EQ(ramdev::dev.completed, 2);
    KT_EXPECT_EQ(ramdev::block(4)[DEV_BSIZE - 1], 0x2c);
    // The count of writes in flight must be back to zero, which shows that the completion was
    // charged to this vnode.
    KT_EXPECT_EQ(vp->v_numoutput, 0);
    ramdev::close(vp);
}

KTEST(buf, racing_readers_share_one_header) {
    ktest_cpu::fixture f;
    struct vnode* vp = cache_vnode();
    memset(ramdev::dev.data + 8 * DEV_BSIZE, 0x19, DEV_BSIZE);
    // The error starts at -1, so a thread that did not finish cannot pass for a successful read.
    reader r[2] = {{vp, 8, 0, -1, false}, {vp, 8, 0, -1, false}};
    for (reader& x : r)
        KT_ASSERT_EQ(kthread_create(PRI_KERNEL, KTHREAD_MPSAFE, nullptr, read_thread, &x, nullptr, "reader"), 0);
    KT_EXPECT_TRUE(wait_for([&] { return r[0].done && r[1].done; }));
    for (reader& x : r) {
        KT_EXPECT_EQ(x.error, 0);
        KT_EXPECT_EQ(x.seen, 0x19);
    }
    // The second reader either sleeps on the busy header or finds the block cached. In both cases
    // it starts no request of its own.
    KT_EXPECT_EQ(ramdev::dev.reads, 1);
    int headers = 0;
    // The clean list is enough here, as nothing dirties block 8. A second header for the block
    // would raise the count to 2.
    for (struct buf* bp = vp->v_cleanblkhd.lh_first; bp != nullptr; bp = bp->b_vnbufs.le_next)
        if (bp->b_lblkno == 8) headers++;
    KT_EXPECT_EQ(headers, 1);
    ramdev::close(vp);
}

KTEST(buf, interrupt_completions_finish_in_the_bio_soft_interrupt) {
    ktest_cpu::fixture f;
    struct vnode* vp = cache_vnode();
    ramdev::dev.as_interrupt = true;
    memset(ramdev::dev.data + 12 * DEV_BSIZE, 0x5e, DEV_BSIZE);
    struct buf* bp = nullptr;
    // Returns only once the soft interrupt has finished the buffer, so the empty per-CPU queue and
    // BO_DONE can be checked straight away.
    KT_ASSERT_EQ(bread(vp, 12, DEV_BSIZE, nullptr, 0, &bp), 0);
    KT_EXPECT_EQ(ramdev::dev.completed, 1);
    KT_EXPECT_NE(bp->b_oflags & BO_DONE, 0u);
    KT_EXPECT_TRUE(curcpu()->ci_data.cpu_biodone.tqh_first == nullptr);
    KT_EXPECT_EQ(static_cast<uint8_t*>(bp->b_data)[3], 0x5e);
    brelse(bp, 0);
    ramdev::close(vp);
}

namespace {

struct invalidator {
    struct vnode* vp;
    int error;
    bool done;
};

void invalidate_thread(void* arg) {
    auto* v = static_cast<invalidator*>(arg);
    // V_SAVE asks for dirty buffers to be written before they are discarded, and the final 0 sets
    // no limit on the sleep.
    v->error = vinvalbuf(v->vp, V_SAVE, nullptr, curlwp, false, 0);
    v->done = true;
    kthread_exit(0);
}

}  // namespace

KTEST(buf, a_buffer_dirtied_while_invalidation_sleeps_is_written_first) {
    ktest_cpu::fixture f;
    struct vnode* vp = cache_vnode();
    // getblk hands the buffer over busy and without I/O. Holding it is what forces the
    // invalidating thread to sleep.
    struct buf* bp = getblk(vp, 20, DEV_BSIZE, 0, 0);
    KT_ASSERT_TRUE(bp != nullptr);
    memset(bp->b_data, 0x71, DEV_BSIZE);
    invalidator v = {vp, -1, false};
    KT_ASSERT_EQ(kthread_create(PRI_KERNEL, KTHREAD_MPSAFE, nullptr, invalidate_thread, &v, nullptr, "inval"), 0);
    KT_EXPECT_TRUE(wait_for([&] { return (bp->b_cflags & BC_WANTED) != 0; }));  // asleep in bbusy
    KT_EXPECT_FALSE(v.done);
    mutex_enter(bp->b_objlock);
    // Only the flag changes, so the buffer is dirty while still on the clean list. An invalidation
    // that trusted the list, or flags read before its sleep, would lose the bytes.
    bp->b_oflags |= BO_DELWRI;
    mutex_exit(bp->b_objlock);
    brelse(bp, 0);
    KT_EXPECT_TRUE(wait_for([&] { return v.done; }));
    KT_EXPECT_EQ(v.error, 0);
    KT_EXPECT_EQ(ramdev::dev.writes, 1);
    KT_EXPECT_EQ(ramdev::block(20)[0], 0x71);
    KT_EXPECT_TRUE(vp->v_cleanblkhd.lh_first == nullptr);
    ramdev::close(vp);
}

// A request to a block device with no driver is completed with ENXIO, so
// its waiter wakes (it used to be marked failed and never completed).
KTEST(buf, a_request_to_a_missing_block_device_completes_with_enxio) {
    (void)cache_vnode();
    static uint8_t data[DEV_BSIZE];
    struct buf* bp = getiobuf(nullptr, true);
    KT_ASSERT_TRUE(bp != nullptr);
    bp->b_dev = static_cast<dev_t>(4000u << 8);  // major 4000: beyond every switch array
    bp->b_flags = B_READ;
    bp->b_bcount = DEV_BSIZE;
    bp->b_data = data;
    bp->b_blkno = 0;
    bdev_strategy(bp);
    // Checked with an assertion before biowait, which would otherwise sleep for good on a request
    // that nobody completes.
    KT_ASSERT_TRUE((bp->b_oflags & BO_DONE) != 0);
    KT_EXPECT_EQ(biowait(bp), ENXIO);
    // The full count is left over, as no byte was transferred.
    KT_EXPECT_EQ(bp->b_resid, DEV_BSIZE);
    putiobuf(bp);
}
