// The buffer cache on the host over the RAM block device
// (vfs/tests/ramdev.h) and the host's threads: reads, delayed and
// synchronous writes, the free queues, completion from a played
// interrupt, nested I/O, the vnode-list routines, and the sysctl nodes.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "kern/kern_proc_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/sysctl_test_support.h"
#include "sys/buf.h"
#include "sys/clock_intr.h"
#include "sys/early_cons.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/syncer.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_pager.h"
#include "vfs/tests/ramdev.h"
#include "vfs/vfs_internal.h"

namespace {

// Each round sleeps for one tick, which lets other threads run and time pass for completions that
// come from callouts. The limit turns a lost wakeup into a failed test.
template <class F>
bool wait_until(F done, int max_ticks) {
    for (int i = 0; i < max_ticks && !done(); i++) (void)kpause("test", false, 1, nullptr);
    return done();
}

// Calls the system call's handler directly as the current lwp, so the result is the error number
// itself, such as EINVAL, and not -1 with errno set.
int sysctl(std::vector<int> name, void* oldv, size_t* oldlenp, const void* newv, size_t newlen) {
    const struct sys___sysctl_args a = {name.data(), static_cast<u_int>(name.size()), oldv, oldlenp, newv, newlen};
    register_t rv = 0;
    return sys___sysctl(curlwp, &a, &rv);
}

// How many headers of the cache's hash hold (vp, blkno), busy or not.
int headers_of(struct vnode* vp, int64_t blkno) {
    // A header is on the clean or the dirty list, so both are walked. Counting on past the first
    // match is what exposes a duplicate, which a lookup with incore would hide.
    int n = 0;
    for (struct buf* bp = vp->v_cleanblkhd.lh_first; bp != nullptr; bp = bp->b_vnbufs.le_next)
        if (bp->b_lblkno == blkno) n++;
    for (struct buf* bp = vp->v_dirtyblkhd.lh_first; bp != nullptr; bp = bp->b_vnbufs.le_next)
        if (bp->b_lblkno == blkno) n++;
    return n;
}

// The caller holds bufcache_lock, since the free queues change under it.
bool on_queue(int q, const struct buf* bp) {
    for (struct buf* x = bufqueues[q].bq_queue.tqh_first; x != nullptr; x = x->b_freelist.tqe_next)
        if (x == bp) return true;
    return false;
}

// The free queues and the water marks are global and outlast a test, so a test that changes a
// setting puts it back, and one that needs empty queues drains them itself.
class BufTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::softints_enable(true);
        // The pid table is also global and is set up only by the first test that finds it missing.
        if (pid_table == nullptr) pid_table_setup(nullptr);
        sysctl_basenode_init();
        vn_initialize_syncerd();  // the wheel delayed writes join
        vp = ramdev::open();
        bufinit2();  // the soft interrupts were reset with the machine
    }
    void TearDown() override { ramdev::close(vp); }

    // A busy buffer of block blkno filled with byte c.
    struct buf* filled(int64_t blkno, uint8_t c) {
        // The buffer comes back busy and no read is made for it. The caller must give it up
        // through brelse, bdwrite, bawrite or bwrite.
        struct buf* bp = getblk(vp, blkno, DEV_BSIZE, 0, 0);
        EXPECT_NE(bp, nullptr);
        memset(bp->b_data, c, DEV_BSIZE);
        return bp;
    }

    struct vnode* vp = nullptr;
};

TEST_F(BufTest, ReadOfADelayedWriteGivesTheDirtyBytesWithoutIO) {
    memset(ramdev::dev.data + 3 * DEV_BSIZE, 0x11, DEV_BSIZE);
    bdwrite(filled(3, 0x5a));
    EXPECT_EQ(ramdev::dev.writes, 0);
    EXPECT_EQ(vp->v_dirtyblkhd.lh_first != nullptr, true);
    // The first dirty buffer puts the vnode on the syncer's work list. Writing the last one,
    // below, takes it off again.
    EXPECT_TRUE(vp->v_iflag & VI_ONWORKLST);

    struct buf* bp = nullptr;
    // A delayed write counts as valid contents, so bread returns the cached bytes 0x5a and not the
    // device's older 0x11.
    ASSERT_EQ(bread(vp, 3, DEV_BSIZE, nullptr, 0, &bp), 0);
    EXPECT_EQ(ramdev::dev.reads, 0);
    EXPECT_EQ(static_cast<uint8_t*>(bp->b_data)[0], 0x5a);
    EXPECT_EQ(ramdev::block(3)[0], 0x11);  // still only in the cache
    ASSERT_EQ(bwrite(bp), 0);
    EXPECT_EQ(ramdev::dev.writes, 1);
    EXPECT_EQ(ramdev::block(3)[DEV_BSIZE - 1], 0x5a);
    EXPECT_EQ(vp->v_dirtyblkhd.lh_first, nullptr);
    EXPECT_FALSE(vp->v_iflag & VI_ONWORKLST);
}

TEST_F(BufTest, ReadsComeFromTheDeviceOnceAndErrorsAreNotCached) {
    memset(ramdev::dev.data + 5 * DEV_BSIZE, 0x77, DEV_BSIZE);
    struct buf* bp = nullptr;
    // Only the next request fails, so the second bread of the same block can succeed.
    ramdev::dev.fail_next = EIO;
    EXPECT_EQ(bread(vp, 5, DEV_BSIZE, nullptr, 0, &bp), EIO);
    EXPECT_EQ(bp, nullptr);
    ASSERT_EQ(bread(vp, 5, DEV_BSIZE, nullptr, 0, &bp), 0);  // read again, not the failed copy
    EXPECT_EQ(ramdev::dev.reads, 2);
    EXPECT_EQ(static_cast<uint8_t*>(bp->b_data)[7], 0x77);
    // The failed read is counted as well, which gives 2.
    EXPECT_EQ(vp->v_mount->mnt_stat.f_syncreads, 2u);
    brelse(bp, 0);
    ASSERT_EQ(bread(vp, 5, DEV_BSIZE, nullptr, 0, &bp), 0);
    EXPECT_EQ(ramdev::dev.reads, 2);  // cached
    brelse(bp, 0);
}

// Two threads after one block while its first reader sleeps on the
// device: one header, both see the block.
struct reader {
    struct vnode* vp;
    struct buf* bp;
    int error;
    bool done;
};
void read_in_thread(void* arg) {
    auto* r = static_cast<reader*>(arg);
    r->error = bread(r->vp, 9, DEV_BSIZE, nullptr, 0, &r->bp);
    uint8_t c = static_cast<uint8_t*>(r->bp->b_data)[0];
    brelse(r->bp, 0);
    // A read error is kept as it is, and a good read with the wrong byte becomes -1. The starting
    // value -2 therefore still marks a thread that did not get this far.
    r->error = r->error != 0 ? r->error : c == 0x42 ? 0 : -1;
    r->done = true;
}

TEST_F(BufTest, RacingReadersOfOneBlockShareOneHeader) {
    memset(ramdev::dev.data + 9 * DEV_BSIZE, 0x42, DEV_BSIZE);
    // Completion comes later from a callout, so the first reader is still asleep on the device
    // when the second one asks for block 9.
    ramdev::dev.mode = ramdev::completion::callout;
    reader r[2] = {{vp, nullptr, -2, false}, {vp, nullptr, -2, false}};
    host::thread_start("reader0", read_in_thread, &r[0], PRI_KERNEL);
    host::thread_start("reader1", read_in_thread, &r[1], PRI_KERNEL);
    ASSERT_TRUE(wait_until([&] { return r[0].done && r[1].done; }, 100));
    EXPECT_EQ(r[0].error, 0);
    EXPECT_EQ(r[1].error, 0);
    // Both threads have released the buffer by now, so the pointers serve only to compare
    // identity.
    EXPECT_EQ(r[0].bp, r[1].bp);
    EXPECT_EQ(ramdev::dev.reads, 1);
    EXPECT_EQ(headers_of(vp, 9), 1);
    mutex_enter(&bufcache_lock);
    EXPECT_EQ(incore(vp, 9), r[0].bp);
    mutex_exit(&bufcache_lock);
}

TEST_F(BufTest, ReleaseFlagsChooseTheQueue) {
    // A buffer put at the head is the next to be reused, which suits contents that are no longer
    // valid. Plain and aged buffers go to the tail and stay findable through their vnode.
    struct row {
        const char* what;
        int set;
        int queue;
        bool head;
        bool keeps_vnode;
    } rows[] = {
        {"plain", 0, BQ_LRU, false, true},
        {"age", BC_AGE, BQ_AGE, false, true},
        {"nocache", BC_NOCACHE, BQ_AGE, true, false},
        {"inval", BC_INVAL, BQ_AGE, true, false},
    };
    // Something already on each queue, so head and tail differ.
    struct buf* lru = filled(100, 1);
    brelse(lru, 0);
    struct buf* aged = filled(101, 1);
    brelse(aged, BC_AGE);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        struct buf* bp = filled(20, 2);
        brelse(bp, r.set);
        mutex_enter(&bufcache_lock);
        EXPECT_TRUE(on_queue(r.queue, bp));
        EXPECT_EQ(bp->b_freelistindex, r.queue);
        if (r.head) {
            EXPECT_EQ(bufqueues[r.queue].bq_queue.tqh_first, bp);
        } else {
            // No successor means the tail. The buffers queued before the loop make this differ
            // from being at the head.
            EXPECT_EQ(bp->b_freelist.tqe_next, nullptr);
        }
        // An invalid buffer loses its vnode along with its place in the hash, so incore must miss
        // exactly where b_vp was cleared.
        EXPECT_EQ(bp->b_vp == vp, r.keeps_vnode);
        EXPECT_EQ(incore(vp, 20) == bp, r.keeps_vnode);
        EXPECT_EQ(bp->b_cflags & (BC_BUSY | BC_AGE | BC_NOCACHE), 0u);
        mutex_exit(&bufcache_lock);
        // Takes block 20 back and discards it, so the next row gets a header without contents or
        // flags from this one.
        if (r.keeps_vnode) brelse(getblk(vp, 20, DEV_BSIZE, 0, 0), BC_INVAL);
    }
}

TEST_F(BufTest, AFlushedBufferReleasedCleanKeepsItsLruPlace) {
    struct buf* a = filled(30, 1);
    // bdwrite queues a before b is released, which gives the order a, b that the test follows
    // through the flush.
    bdwrite(a);
    struct buf* b = filled(31, 1);
    brelse(b, 0);
    mutex_enter(&bufcache_lock);
    ASSERT_TRUE(on_queue(BQ_LRU, a));
    ASSERT_EQ(a->b_freelist.tqe_next, b);
    mutex_exit(&bufcache_lock);
    // The write stays unfinished until complete_held, so the state in the middle of the flush can
    // be looked at.
    ramdev::dev.mode = ramdev::completion::held;
    ASSERT_EQ(vflushbuf(vp, 0), 0);  // a written where it lies
    ASSERT_EQ(ramdev::dev.nheld, 1);
    mutex_enter(&bufcache_lock);
    EXPECT_TRUE(on_queue(BQ_LRU, a));
    // A busy buffer is normally off the free queues. BC_VFLUSH marks the exception: it is being
    // written while it keeps its place.
    EXPECT_EQ(a->b_cflags & (BC_BUSY | BC_VFLUSH), BC_BUSY | BC_VFLUSH);
    mutex_exit(&bufcache_lock);
    // With false the completion is played from thread context, so it finishes here without a soft
    // interrupt. The release then sees BC_VFLUSH and does not queue the buffer a second time.
    EXPECT_EQ(ramdev::complete_held(false), 1);
    mutex_enter(&bufcache_lock);
    EXPECT_TRUE(on_queue(BQ_LRU, a));
    EXPECT_EQ(a->b_freelist.tqe_next, b);  // still before b
    EXPECT_EQ(a->b_cflags & (BC_BUSY | BC_VFLUSH), 0u);
    mutex_exit(&bufcache_lock);
    EXPECT_EQ(ramdev::block(30)[0], 1);
}

// A waiter in biowait sleeps until a played interrupt's completion has
// gone through the "bio" soft interrupt.
struct waiter {
    struct buf* bp;
    int error;
    bool done;
};
void wait_in_thread(void* arg) {
    auto* w = static_cast<waiter*>(arg);
    // The thread only waits. The buffer stays the test's, which releases it at the end.
    w->error = biowait(w->bp);
    w->done = true;
}

TEST_F(BufTest, InterruptCompletionIsFinishedByTheSoftInterrupt) {
    ramdev::dev.mode = ramdev::completion::held;
    struct buf* bp = getblk(vp, 40, DEV_BSIZE, 0, 0);
    bp->b_flags |= B_READ;
    // The request goes to the device directly and not through bread, which would put the test
    // itself to sleep.
    ASSERT_EQ(VOP_STRATEGY(vp, bp), 0);
    waiter w = {bp, -1, false};
    host::thread_start("waiter", wait_in_thread, &w, PRI_KERNEL);
    // Lets the waiter run until it sleeps in biowait, so the completion has a sleeper to wake.
    host::run_ready();
    EXPECT_FALSE(w.done);
    // With true the completion comes as from an interrupt, where biodone may not take sleeping
    // locks. It only queues the buffer on the CPU and schedules the soft interrupt.
    EXPECT_EQ(ramdev::complete_held(true), 1);
    // Queued on the CPU, not done yet.
    EXPECT_EQ(bp->b_oflags & BO_DONE, 0u);
    EXPECT_EQ(curcpu()->ci_data.cpu_biodone.tqh_first, bp);
    EXPECT_EQ(host::softints_pending(), 1);
    host::softints_run();
    EXPECT_NE(bp->b_oflags & BO_DONE, 0u);
    ASSERT_TRUE(wait_until([&] { return w.done; }, 10));
    EXPECT_EQ(w.error, 0);
    EXPECT_EQ(curcpu()->ci_data.cpu_biodone.tqh_first, nullptr);
    brelse(bp, 0);
}

TEST_F(BufTest, ASecondCompletionPanics) {
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_flags = B_READ;
    // With a callback set, biodone hands the buffer to it and wakes no waiter, so the test still
    // owns bp for the second call.
    bp->b_iodone = [](struct buf*) {};
    biodone(bp);
    EXPECT_EQ(bp->b_iodone, nullptr);  // cleared before it ran
    // The inner catch checks the message and throws again, so that the outer macro can check the
    // type.
    EXPECT_THROW(
        {
            try {
                biodone(bp);
            } catch (const host::kernel_panic& e) {
                EXPECT_NE(std::string(e.what()).find("biodone2 already"), std::string::npos) << e.what();
                throw;
            }
        },
        host::kernel_panic);
    mutex_exit(bp->b_objlock);  // the panic left it held
    putiobuf(bp);
}

TEST_F(BufTest, NestedPiecesCompleteTheMaster) {
    // A piece that reports no error but leaves 100 bytes is treated as EIO. Once a piece has
    // failed, the master reports its whole count of 1024 as left over, not 100 or 512.
    struct row {
        const char* what;
        int resid[2];   // what each piece's driver leaves untransferred
        int error[2];
        int master_error;
        int master_resid;
    } rows[] = {
        {"whole", {0, 0}, {0, 0}, 0, 0},
        {"short piece", {0, 100}, {0, 0}, EIO, 1024},
        {"failed piece", {512, 0}, {ENXIO, 0}, ENXIO, 1024},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        struct buf* mbp = getiobuf(nullptr, true);
        static char data[1024];
        mbp->b_data = data;
        // The remaining count starts at the full size, as each finished piece takes its share off
        // it: 1024, 512, 0.
        mbp->b_bcount = mbp->b_resid = 1024;
        mbp->b_flags = B_READ;
        struct buf* piece[2];
        for (int i = 0; i < 2; i++) {
            piece[i] = getiobuf(nullptr, true);
            // Piece 0 covers bytes 0 to 511 and piece 1 bytes 512 to 1023, both pointing into the
            // master's own data.
            nestiobuf_setup(mbp, piece[i], 512 * i, 512);
            EXPECT_EQ(piece[i]->b_data, data + 512 * i);
            EXPECT_TRUE(piece[i]->b_flags & B_READ);
        }
        for (int i = 0; i < 2; i++) {
            piece[i]->b_resid = r.resid[i];
            piece[i]->b_error = r.error[i];
            // The completion of a piece also frees it, so piece[i] must not be used afterwards and
            // only the master is released below.
            biodone(piece[i]);
        }
        // Nothing here calls biodone on the master; the last piece to finish does that.
        EXPECT_NE(mbp->b_oflags & BO_DONE, 0u);
        EXPECT_EQ(mbp->b_error, r.master_error);
        EXPECT_EQ(mbp->b_resid, r.master_resid);
        putiobuf(mbp);
    }
}

TEST_F(BufTest, InvalidatingWithoutSaveDiscardsDirtyBuffersUnwritten) {
    bdwrite(filled(50, 3));
    bdwrite(filled(51, 3));
    brelse(filled(52, 3), 0);
    ASSERT_EQ(vinvalbuf(vp, 0, nullptr, curlwp, false, 0), 0);
    EXPECT_EQ(ramdev::dev.writes, 0);
    EXPECT_EQ(vp->v_dirtyblkhd.lh_first, nullptr);
    EXPECT_EQ(vp->v_cleanblkhd.lh_first, nullptr);
    // The vnode's pages are freed as well, and without PGO_CLEANIT they are not written either.
    EXPECT_EQ(ramdev::dev.putpages_flags, PGO_ALLPAGES | PGO_SYNCIO | PGO_FREE);
    EXPECT_FALSE(vp->v_iflag & VI_ONWORKLST);
    // Buffers tied to a vnode hold it, so a zero count shows that all three let go.
    EXPECT_EQ(vp->v_holdcnt, 0);
}

TEST_F(BufTest, InvalidatingWithSaveWritesDirtyBuffersFirst) {
    bdwrite(filled(55, 4));
    bdwrite(filled(56, 4));
    ASSERT_EQ(vinvalbuf(vp, V_SAVE, nullptr, curlwp, false, 0), 0);
    EXPECT_EQ(ramdev::dev.writes, 2);
    EXPECT_EQ(ramdev::block(55)[0], 4);
    EXPECT_EQ(ramdev::block(56)[0], 4);
    // The writes are made through the vnode's fsync, called once for both buffers.
    EXPECT_EQ(ramdev::dev.fsync_calls, 1);
    // Written buffers move to the clean list, and the invalidation must then discard them from
    // there too.
    EXPECT_EQ(vp->v_cleanblkhd.lh_first, nullptr);
}

// The holder dirties a clean-list buffer while vinvalbuf sleeps for it.
struct invalidator {
    struct vnode* vp;
    int error;
    bool done;
};
void invalidate_in_thread(void* arg) {
    auto* v = static_cast<invalidator*>(arg);
    v->error = vinvalbuf(v->vp, V_SAVE, nullptr, curlwp, false, 0);
    v->done = true;
}

TEST_F(BufTest, ACleanBufferDirtiedDuringTheWaitIsWrittenWithSave) {
    struct buf* bp = filled(60, 6);  // busy, on the clean list
    invalidator v = {vp, -1, false};
    host::thread_start("invalidator", invalidate_in_thread, &v, PRI_KERNEL);
    // Runs the invalidator until it sleeps for the busy buffer. BC_WANTED is the mark it leaves
    // for brelse to wake it by.
    host::run_ready();
    ASSERT_FALSE(v.done);  // asleep in bbusy
    EXPECT_TRUE(bp->b_cflags & BC_WANTED);
    mutex_enter(bp->b_objlock);
    bp->b_oflags |= BO_DELWRI;  // dirtied in place, as a file system may
    mutex_exit(bp->b_objlock);
    brelse(bp, 0);
    // After waking, the invalidator has to look at the buffer again. The one write shows that it
    // found BO_DELWRI set during its sleep.
    ASSERT_TRUE(wait_until([&] { return v.done; }, 10));
    EXPECT_EQ(v.error, 0);
    EXPECT_EQ(ramdev::dev.writes, 1);
    EXPECT_EQ(ramdev::block(60)[0], 6);
    EXPECT_EQ(vp->v_cleanblkhd.lh_first, nullptr);
}

TEST_F(BufTest, TruncatingDiscardsFromTheBlockOn) {
    // The given block itself is discarded: 71 keeps only 70, while 73 lies past the last block and
    // keeps all three.
    struct row {
        int64_t lbn;
        std::vector<int64_t> kept;
    } rows[] = {{0, {}}, {71, {70}}, {73, {70, 71, 72}}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.lbn);
        // Blocks 70 and 72 are dirty and 71 is clean, so the truncation has to go through both of
        // the vnode's lists.
        bdwrite(filled(70, 1));
        brelse(filled(71, 1), 0);
        bdwrite(filled(72, 1));
        ASSERT_EQ(vtruncbuf(vp, r.lbn, false, 0), 0);
        mutex_enter(&bufcache_lock);
        for (int64_t b = 70; b <= 72; b++) {
            bool kept = false;
            for (int64_t k : r.kept) kept |= k == b;
            EXPECT_EQ(incore(vp, b) != nullptr, kept) << b;
        }
        mutex_exit(&bufcache_lock);
        EXPECT_EQ(ramdev::dev.putpages_flags, PGO_FREE | PGO_SYNCIO);
        // Drops the blocks this row kept, so the next one starts with an empty vnode. Without
        // V_SAVE they are not written, which the final count of zero relies on.
        ASSERT_EQ(vinvalbuf(vp, 0, nullptr, curlwp, false, 0), 0);
    }
    EXPECT_EQ(ramdev::dev.writes, 0);
}

TEST_F(BufTest, BufcacheSettingIsBoundedAndForcedIntoRange) {
    const int saved = bufcache;
    kauth_test::acting_as root(kauth_test::kRoot);
    const int num = sysctl_test::child_number({CTL_VM}, "bufcache");
    ASSERT_GT(num, 0);
    // The setting is a percentage of memory, so 101 is refused outright and the old value stays.
    int v = 101;
    EXPECT_EQ(sysctl({CTL_VM, num}, nullptr, nullptr, &v, sizeof v), EINVAL);
    EXPECT_EQ(bufcache, saved);
    (void)host::console_take();
    void (*const saved_putc)(int) = v_putc;
    v_putc = early_putchar;  // the console is the captured one
    // A value that is too low is accepted but raised to 5, with a message on the console, so the
    // call itself succeeds.
    v = 2;
    ASSERT_EQ(sysctl({CTL_VM, num}, nullptr, nullptr, &v, sizeof v), 0);
    v_putc = saved_putc;
    EXPECT_NE(host::console_take().find("forcing bufcache 2 -> 5\n"), std::string::npos);
    EXPECT_EQ(bufcache, 5);
    // The low mark is derived from the high one, so a change of the percentage moves both.
    EXPECT_EQ(bufmem_lowater, bufmem_hiwater / 8);
    int got = 0;
    size_t len = sizeof got;
    ASSERT_EQ(sysctl({CTL_VM, num}, &got, &len, nullptr, 0), 0);
    EXPECT_EQ(got, 5);
    bufcache = saved;
}

TEST_F(BufTest, WaterMarksStaySixteenApartInOrder) {
    const u_long lo = bufmem_lowater, hi = bufmem_hiwater;
    kauth_test::acting_as root(kauth_test::kRoot);
    const int nlo = sysctl_test::child_number({CTL_VM}, "bufmem_lowater");
    const int nhi = sysctl_test::child_number({CTL_VM}, "bufmem_hiwater");
    ASSERT_GT(nlo, 0);
    ASSERT_GT(nhi, 0);
    // The rows run in order and build on each other. A gap of 15 is refused and one of 16
    // accepted, so the third row moves the low mark to hi - 16, and the high mark is then tried
    // against that.
    struct row {
        bool low;
        long long value;
        int error;
    } rows[] = {
        {true, static_cast<long long>(hi) - 15, EINVAL},
        {true, static_cast<long long>(hi) + 4096, EINVAL},  // above the high mark
        {true, static_cast<long long>(hi) - 16, 0},
        {false, static_cast<long long>(hi) - 16 + 15, EINVAL},
        {false, static_cast<long long>(hi) - 16 - 4096, EINVAL},  // below the low mark
        {false, static_cast<long long>(hi), 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.value);
        int v = static_cast<int>(r.value);
        const u_long before = r.low ? bufmem_lowater : bufmem_hiwater;
        EXPECT_EQ(sysctl({CTL_VM, r.low ? nlo : nhi}, nullptr, nullptr, &v, sizeof v), r.error);
        // A refused value must leave the mark as it was, so the expected result is the one read
        // before the call.
        EXPECT_EQ(r.low ? bufmem_lowater : bufmem_hiwater, r.error == 0 ? static_cast<u_long>(v) : before);
    }
    bufmem_lowater = lo;
    bufmem_hiwater = hi;
}

TEST_F(BufTest, KernBufNeedsPrivilegeAndReportsTheRoomNeeded) {
    brelse(filled(80, 1), 0);
    brelse(filled(81, 1), 0);
    int queued = 0;
    mutex_enter(&bufcache_lock);
    // Buffers left by earlier tests are counted as well, because the node reports whatever is on
    // the queues.
    for (const struct bqueue& q : bufqueues)
        for (struct buf* bp = q.bq_queue.tqh_first; bp != nullptr; bp = bp->b_freelist.tqe_next) queued++;
    mutex_exit(&bufcache_lock);
    const size_t rec = sizeof(struct buf_sysctl);
    {
        // The size query and the copying of records are both refused. The identity applies to this
        // block only, and root is taken on after it.
        kauth_test::acting_as user(kauth_test::kUser);
        size_t len = 0;
        EXPECT_EQ(sysctl({1, KERN_BUF, 0, 0, static_cast<int>(rec), 100}, nullptr, &len, nullptr, 0), EPERM);
        struct buf_sysctl out[1];
        len = sizeof out;
        EXPECT_EQ(sysctl({1, KERN_BUF, 0, 0, static_cast<int>(rec), 1}, out, &len, nullptr, 0), EPERM);
    }
    kauth_test::acting_as root(kauth_test::kRoot);
    size_t len = 0;
    ASSERT_EQ(sysctl({1, KERN_BUF, 0, 0, static_cast<int>(rec), 100}, nullptr, &len, nullptr, 0), 0);
    // A query without a buffer adds slack to the size, to leave room for buffers queued before the
    // next call.
    EXPECT_EQ(len, queued * rec + KERN_BUF_SLOP);
    // A record size of zero is refused, and so is a name that lacks its last component, the record
    // count.
    EXPECT_EQ(sysctl({1, KERN_BUF, 0, 0, 0, 100}, nullptr, &len, nullptr, 0), EINVAL);
    EXPECT_EQ(sysctl({1, KERN_BUF, 0, 0, static_cast<int>(rec)}, nullptr, &len, nullptr, 0), EINVAL);

    // One record asked for: one written, the whole need reported.
    std::vector<struct buf_sysctl> out(queued + 1);
    len = out.size() * rec;
    ASSERT_EQ(sysctl({1, KERN_BUF, 0, 0, static_cast<int>(rec), 1}, out.data(), &len, nullptr, 0), 0);
    EXPECT_EQ(len, queued * rec);
    mutex_enter(&bufcache_lock);
    // The first record comes from the first queue that is not empty, in the order locked, LRU,
    // age.
    struct buf* first = bufqueues[BQ_LOCKED].bq_queue.tqh_first;
    if (first == nullptr) first = bufqueues[BQ_LRU].bq_queue.tqh_first;
    if (first == nullptr) first = bufqueues[BQ_AGE].bq_queue.tqh_first;
    mutex_exit(&bufcache_lock);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(out[0].b_vp, reinterpret_cast<uintptr_t>(first->b_vp));
    EXPECT_EQ(out[0].b_lblkno, static_cast<uint64_t>(first->b_lblkno));
    EXPECT_EQ(out[0].b_bufsize, static_cast<uint64_t>(first->b_bufsize));
    EXPECT_EQ(out[1].b_vp, 0u);  // nothing past the count
}

TEST_F(BufTest, MemoryFollowsTheSizeClass) {
    // Memory comes in powers of two from 512 bytes up: 513 takes 1024 and 4097 takes 8192.
    // b_bcount keeps the size that was asked for.
    struct row {
        int size;
        int bufsize;
    } rows[] = {{1, 512}, {512, 512}, {513, 1024}, {4096, 4096}, {4097, 8192}, {65536, 65536}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.size);
        const u_long before = bufmem;
        struct buf* bp = getblk(vp, 90, r.size, 0, 0);
        ASSERT_NE(bp, nullptr);
        EXPECT_EQ(bp->b_bufsize, r.bufsize);
        EXPECT_EQ(bp->b_bcount, r.size);
        EXPECT_GE(bufmem, before);
        // Fills the whole allocation and not just the requested bytes, so all of b_bufsize has to
        // be usable memory.
        memset(bp->b_data, 0xe5, static_cast<size_t>(r.bufsize));
        brelse(bp, BC_INVAL);
    }
    // Growing keeps the bytes already there.
    struct buf* bp = getblk(vp, 91, 512, 0, 0);
    memset(bp->b_data, 0x3c, 512);
    brelse(bp, 0);
    // The cached 512-byte buffer is found and enlarged. Byte 511 is the last old one, so it shows
    // that the copy was complete.
    bp = getblk(vp, 91, 2048, 0, 0);
    EXPECT_EQ(bp->b_bufsize, 2048);
    EXPECT_EQ(static_cast<uint8_t*>(bp->b_data)[511], 0x3c);
    brelse(bp, BC_INVAL);
    // One byte more than the largest size class panics. By then the header has already been
    // entered for block 92, so it has to be found and released below.
    EXPECT_THROW((void)getblk(vp, 92, 65537, 0, 0), host::kernel_panic);
    mutex_enter(&bufcache_lock);
    bp = incore(vp, 92);  // left busy by the panic
    mutex_exit(&bufcache_lock);
    ASSERT_NE(bp, nullptr);
    brelse(bp, BC_INVAL);
}

TEST_F(BufTest, ReadAheadStartsOnlyTheBlocksNotCached) {
    // Each block is filled with its own number, so a buffer holding the wrong block is noticed.
    for (int b = 110; b <= 113; b++) memset(ramdev::dev.data + b * DEV_BSIZE, b, DEV_BSIZE);
    struct buf* bp = nullptr;
    ASSERT_EQ(bread(vp, 112, DEV_BSIZE, nullptr, 0, &bp), 0);
    brelse(bp, 0);
    int64_t ra[] = {111, 112, 113};
    int rasize[] = {DEV_BSIZE, DEV_BSIZE, DEV_BSIZE};
    ASSERT_EQ(breadn(vp, 110, DEV_BSIZE, ra, rasize, 3, nullptr, 0, &bp), 0);
    // The first 1 is the earlier read of block 112, which is cached and therefore skipped in the
    // read-ahead.
    EXPECT_EQ(ramdev::dev.reads, 1 + 3);  // 110, then 111 and 113 ahead
    EXPECT_EQ(vp->v_mount->mnt_stat.f_asyncreads, 2u);
    EXPECT_EQ(static_cast<uint8_t*>(bp->b_data)[0], 110);
    brelse(bp, 0);
    ASSERT_EQ(bread(vp, 113, DEV_BSIZE, nullptr, 0, &bp), 0);  // came ahead: no new read
    EXPECT_EQ(ramdev::dev.reads, 4);
    EXPECT_EQ(static_cast<uint8_t*>(bp->b_data)[0], 113);
    brelse(bp, 0);
}

TEST_F(BufTest, ReusingADelayedWriteWritesItFirst) {
    const u_long lo = bufmem_lowater, hi = bufmem_hiwater;
    // Nothing of other tests' left on the queues to be taken first.
    mutex_enter(&bufcache_lock);
    // With the low mark at zero the drain is not cut short, and the request of 1 << 30 bytes is
    // meant to empty the queues.
    bufmem_lowater = 0;
    (void)buf_drain(1 << 30);
    bufmem_lowater = lo;
    mutex_exit(&bufcache_lock);
    bdwrite(filled(120, 0x33));
    ASSERT_EQ(ramdev::dev.writes, 0);
    // No more headers: the getblk below recycles from the queues.
    bufmem_lowater = 0;
    // The cache now counts as over its limit, so getblk must recycle, and the delayed write of
    // block 120 is what the queues have to offer.
    bufmem_hiwater = bufmem - 1;
    struct buf* bp = getblk(vp, 121, DEV_BSIZE, 0, 0);
    ASSERT_NE(bp, nullptr);
    // The dirty bytes reach the device before the header is given to block 121. Reusing it without
    // the write would lose them.
    EXPECT_EQ(ramdev::dev.writes, 1);
    EXPECT_EQ(ramdev::block(120)[0], 0x33);
    mutex_enter(&bufcache_lock);
    EXPECT_EQ(incore(vp, 120), nullptr);
    mutex_exit(&bufcache_lock);
    EXPECT_EQ(vp->v_dirtyblkhd.lh_first, nullptr);
    brelse(bp, 0);
    bufmem_lowater = lo;
    bufmem_hiwater = hi;
}

TEST_F(BufTest, DrainingGivesMemoryBackDownToTheLowMark) {
    for (int b = 130; b < 134; b++) brelse(filled(b, 1), 0);
    const u_long lo = bufmem_lowater;
    mutex_enter(&bufcache_lock);
    bufmem_lowater = 0;
    const u_long before = bufmem;
    const int freed = buf_drain(2 * DEV_BSIZE);
    // Whole buffers are freed, so the result may exceed the request. The drop in bufmem must match
    // it exactly.
    EXPECT_GE(freed, 2 * DEV_BSIZE);
    EXPECT_EQ(bufmem, before - static_cast<u_long>(freed));
    // Raising the mark to the present use leaves nothing above it, so the next drain frees 0
    // bytes.
    bufmem_lowater = bufmem;  // at the low mark: nothing more
    EXPECT_EQ(buf_drain(DEV_BSIZE), 0);
    bufmem_lowater = lo;
    mutex_exit(&bufcache_lock);
}

TEST_F(BufTest, SyncWaitWaitsForTheWritesInFlight) {
    ramdev::dev.mode = ramdev::completion::callout;
    // bawrite starts the write and returns. The buffer stays busy until the callout completes it,
    // which is what buf_syncwait looks for.
    bawrite(filled(140, 9));
    bawrite(filled(141, 9));
    (void)host::console_take();
    void (*const saved_putc)(int) = v_putc;
    v_putc = early_putchar;
    // Returns the number of buffers still busy when it stops waiting, so 0 means that both writes
    // finished.
    EXPECT_EQ(buf_syncwait(), 0);
    v_putc = saved_putc;
    // The count is printed once for each round that finds busy buffers: the first sees 2, and a
    // later one sees none and prints nothing.
    EXPECT_EQ(host::console_take(), "2 ");
    EXPECT_EQ(ramdev::dev.writes, 2);
    EXPECT_EQ(ramdev::block(141)[0], 9);
}

TEST_F(BufTest, WaitsForABusyBufferEndAtTheirTimeout) {
    struct buf* held = filled(150, 5);  // busy for the whole test
    brelse(filled(151, 5), 0);
    const int before = hardclock_ticks;
    // Nobody releases the buffer, so the wait of 3 ticks runs out and getblk returns null instead
    // of a buffer.
    EXPECT_EQ(getblk(vp, 150, DEV_BSIZE, 0, 3), nullptr);
    EXPECT_GE(hardclock_ticks - before, 3);
    // The invalidation discards the others, then stops at the busy buffer
    // and reports the time-out, leaving it in place.
    bdwrite(filled(152, 5));
    EXPECT_EQ(vinvalbuf(vp, 0, nullptr, curlwp, false, 2), EWOULDBLOCK);
    mutex_enter(&bufcache_lock);
    EXPECT_EQ(incore(vp, 150), held);
    EXPECT_EQ(held->b_cflags & BC_BUSY, BC_BUSY);
    // A sleeper takes a reference to keep the header from being freed. One left behind after a
    // time-out would keep it alive for good.
    EXPECT_EQ(held->b_refcnt, 1u);  // the waiters' references are gone
    mutex_exit(&bufcache_lock);
    // Block 150 lies past 140, so the truncation meets the same busy buffer and passes on its
    // time-out.
    EXPECT_EQ(vtruncbuf(vp, 140, false, 1), EWOULDBLOCK);
    brelse(held, 0);
    EXPECT_EQ(ramdev::dev.writes, 0);
}

TEST_F(BufTest, ThePrinterNamesTheFlagsOfAllThreeWords) {
    // getblk sets BUSY in b_cflags, and the test adds DONE in b_oflags and READ in b_flags, so
    // each of the three words contributes one name.
    struct buf* bp = filled(10, 0);
    bp->b_flags |= B_READ;
    mutex_enter(bp->b_objlock);
    bp->b_oflags |= BO_DONE;
    mutex_exit(bp->b_objlock);
    // The captured output is global and may still hold text from an earlier print.
    host::pr_output.clear();
    vfs_buf_print(bp, 0, host::pr_capture);
    const std::string& out = host::pr_output;
    // Block 10 prints as 0xa, and the size of 512 below as 0x200. The device number with all bits
    // set means that none is assigned.
    EXPECT_NE(out.find(" lblkno 0xa blkno 0xa rawblkno 0xa dev 0xffffffff\n"), std::string::npos) << out;
    EXPECT_NE(out.find("<BUSY,DONE,READ>"), std::string::npos) << out;
    EXPECT_NE(out.find("  bufsize 0x200 bcount 0x200 resid 0x0\n"), std::string::npos) << out;
    brelse(bp, 0);
}

}  // namespace
