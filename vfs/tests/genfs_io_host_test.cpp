// The generic page I/O on the host over the block-mapped test file system
// (vfs/tests/blkfs.h) on the RAM block device, the real page layer, pager
// windows and buffer cache, and the host's threads.  A pager window here
// is a copy: mapping a page copies its "physical" memory into the window,
// unmapping copies it back, which is what a mapping looks like to code
// that only uses the window between the two.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <vector>

#include <machine/cpu.h>

#include "kern/kern_proc_internal.h"
#include "kern/tests/sysctl_test_support.h"
#include "sys/buf.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/mount.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/syncer.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "sys/wapbl.h"
#include "sys/workqueue.h"
#include "sys/syncer.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pmap_ops.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/tests/blkfs.h"
#include "vfs/tests/ramdev.h"

namespace {


constexpr int kFsShift = 13;  // 8 KiB blocks: two pages each
constexpr size_t kDisk = 2 * 1024 * 1024;

class GenioTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::uvm_reset();
        host::uvm_pmap_standin(true);
        host::uvm_copying_kmappings();
        uvm = {};
        uvmexp = {};
        memset(vm_physmem, 0, sizeof vm_physmem);
        vm_nphysseg = 0;
        virtual_space_start = virtual_space_end = 0;
        uvm_maxkaddr = 0;
        uvm_setpagesize();
        uvm_page_physload(0x1000, 0x1800, 0x1000, 0x1800, 0);  // 2048 pages
        vaddr_t s = 0, e = 0;
        uvm_page_init(&s, &e);
        emergva = 0;
        emerg_ncolors = 0;
        emerginuse = false;
        if (uvm_map_entry_cache == nullptr) uvm_map_init_caches();
        host::pager_init_recorded();
        host::kmappings.clear();
        host::softints_enable(true);
        if (pid_table == nullptr) pid_table_setup(nullptr);
        sysctl_basenode_init();
        blkfs::format(kDisk, kFsShift);
        bufinit2();
        vn_initialize_syncerd();  // the wheel delayed writes join
        ASSERT_EQ(workqueue_create(&wq, "aiodoned", uvm_aiodone_worker, nullptr, 125, SPL_NONE, WQ_MPSAFE), 0);
        uvm.aiodone_queue = wq;
        free_at_start = uvmexp.free;
    }
    void TearDown() override {
        if (blkfs::st.mounted) blkfs::unmount();
        EXPECT_EQ(uvmexp.free, free_at_start);  // every page given back
        ramdev::close(ramdev::open(kDisk));
        workqueue_destroy(wq);
        uvm.aiodone_queue = nullptr;
        host::uvm_reset();
        host::uvm_pmap_standin(false);
        host::pager_pages_free();
    }

    static struct vnode* vn(int id) { return blkfs::vnode_of(id); }
    // The random sequence of writes, truncations, page-outs and remounts
    // that `seed` picks, checked against a model.
    static void random_sequence(unsigned seed);
    static uint8_t* mem(struct vm_page* pg) { return host::uvm_phys(pg->pa); }

    // VOP_GETPAGES as the fault handler calls it: the lock taken, n pages
    // from off.
    static int get(struct vnode* vp, off_t off, int n, vm_prot_t prot, int flags, struct vm_page** pgs) {
        for (int i = 0; i < n; i++) pgs[i] = nullptr;
        mutex_enter(vp->v_interlock);
        int count = n;
        return VOP_GETPAGES(vp, static_cast<uint64_t>(off), pgs, &count, 0, prot, UVM_ADV_NORMAL, flags);
    }
    static void unbusy(struct vnode* vp, struct vm_page** pgs, int n) {
        mutex_enter(vp->v_interlock);
        mutex_enter(&uvm_pageqlock);
        uvm_page_unbusy(pgs, n);
        mutex_exit(&uvm_pageqlock);
        mutex_exit(vp->v_interlock);
    }
    static int put(struct vnode* vp, off_t lo, off_t hi, int flags) {
        mutex_enter(vp->v_interlock);
        return VOP_PUTPAGES(vp, static_cast<uint64_t>(lo), static_cast<uint64_t>(hi), flags);
    }
    // Writes bytes as a store through a writable mapping would: the page
    // faulted in for writing, changed, dirty.
    static int write_bytes(int id, off_t off, const uint8_t* data, size_t len) {
        if (off + static_cast<off_t>(len) > blkfs::st.files[id].size)
            blkfs::truncate(id, off + static_cast<off_t>(len));
        while (len > 0) {
            const off_t poff = off & ~static_cast<off_t>(PAGE_MASK);
            const size_t in = static_cast<size_t>(off - poff);
            const size_t n = len < PAGE_SIZE - in ? len : PAGE_SIZE - in;
            struct vm_page* pg;
            if (int error = get(vn(id), poff, 1, VM_PROT_READ | VM_PROT_WRITE, PGO_SYNCIO, &pg); error != 0)
                return error;
            memcpy(mem(pg) + in, data, n);
            pg->flags &= ~PG_CLEAN;
            unbusy(vn(id), &pg, 1);
            off += static_cast<off_t>(n);
            data += n;
            len -= n;
        }
        return 0;
    }
    static int read_bytes(int id, off_t off, uint8_t* out, size_t len) {
        while (len > 0) {
            const off_t poff = off & ~static_cast<off_t>(PAGE_MASK);
            const size_t in = static_cast<size_t>(off - poff);
            const size_t n = len < PAGE_SIZE - in ? len : PAGE_SIZE - in;
            struct vm_page* pg;
            if (int error = get(vn(id), poff, 1, VM_PROT_READ, PGO_SYNCIO, &pg); error != 0) return error;
            memcpy(out, mem(pg) + in, n);
            unbusy(vn(id), &pg, 1);
            off += static_cast<off_t>(n);
            out += n;
            len -= n;
        }
        return 0;
    }
    // The first of n bytes that differs from want(i), or -1.
    template <class F>
    static int first_other(const uint8_t* p, int n, F want) {
        for (int i = 0; i < n; i++)
            if (p[i] != want(i)) return i;
        return -1;
    }
    // Lets the "aiodoned" thread finish what was queued.
    template <class F>
    static bool wait_until(F done) {
        for (int i = 0; i < 200 && !done(); i++) (void)kpause("test", false, 1, nullptr);
        return done();
    }
    // Fills device block dblk with byte c.
    static void fill_disk(int64_t dblk, uint8_t c) { memset(blkfs::disk_block(dblk), c, 1u << kFsShift); }

    struct workqueue* wq = nullptr;
    int free_at_start = 0;
};

TEST_F(GenioTest, AReadFaultOnAHoleGivesZeroedReadOnlyPagesAndTheWriteFaultAllocates) {
    blkfs::truncate(0, 3 << kFsShift);
    blkfs::allocate(0, 0, 1, 10);  // block 0 on the disk; blocks 1 and 2 holes
    fill_disk(10, 0x11);
    fill_disk(11, 0xee);  // what a hole must never show
    struct vm_page* pgs[2];
    ASSERT_EQ(get(vn(0), 1 << kFsShift, 2, VM_PROT_READ, PGO_SYNCIO, pgs), 0);
    EXPECT_EQ(ramdev::dev.reads, 0);
    EXPECT_EQ(blkfs::st.allocs, 0);
    for (struct vm_page* pg : pgs) {
        ASSERT_NE(pg, nullptr);
        EXPECT_EQ(pg->flags & (PG_RDONLY | PG_FAKE | PG_BUSY), PG_RDONLY | PG_BUSY);
        EXPECT_EQ(first_other(mem(pg), PAGE_SIZE, [](int) { return 0; }), -1);
    }
    unbusy(vn(0), pgs, 2);
    EXPECT_EQ(blkfs::st.files[0].map[1], -1);

    // The write fault on the same page comes back with block allocation.
    ASSERT_EQ(get(vn(0), 1 << kFsShift, 1, VM_PROT_READ | VM_PROT_WRITE, PGO_SYNCIO, pgs), 0);
    EXPECT_EQ(blkfs::st.allocs, 1);
    EXPECT_EQ(blkfs::st.alloc_off, 1 << kFsShift);
    EXPECT_EQ(blkfs::st.alloc_len, 1 << kFsShift);  // the whole block, both its pages
    EXPECT_GE(blkfs::st.files[0].map[1], 0);
    EXPECT_EQ(pgs[0]->flags & (PG_RDONLY | PG_CLEAN), 0);
    EXPECT_TRUE(vn(0)->v_iflag & VI_ONWORKLST);
    struct vm_page* other = uvm_pagelookup(&vn(0)->v_uobj, (1 << kFsShift) + PAGE_SIZE);
    unbusy(vn(0), pgs, 1);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->flags & (PG_RDONLY | PG_CLEAN), 0);  // its block is allocated too: it goes out
    EXPECT_EQ(blkfs::st.files[0].map[2], -1);  // the third block stays a hole

    // What the pages held reaches the new block: zeros, not the old bytes.
    ASSERT_EQ(put(vn(0), 0, 0, PGO_CLEANIT | PGO_SYNCIO | PGO_ALLPAGES), 0);
    ASSERT_GE(blkfs::st.files[0].map[1], 0);
    const uint8_t* blk = blkfs::disk_block(blkfs::st.files[0].map[1]);
    EXPECT_EQ(first_other(blk, 1 << kFsShift, [](int) { return 0; }), -1);
}

TEST_F(GenioTest, PagesAtOrPastTheMemoryEndAreEinval) {
    blkfs::truncate(0, 5000);  // memory end: one 8 KiB block
    const struct {
        off_t off;
        int centre;
        int flags;
        int error;
    } cases[] = {
        {0, 0, PGO_SYNCIO, 0},
        {PAGE_SIZE, 0, PGO_SYNCIO, 0},        // past the size, inside the block
        {2 * PAGE_SIZE, 0, PGO_SYNCIO, EINVAL},
        {0, 2, PGO_SYNCIO, EINVAL},           // the centre page decides
        {2 * PAGE_SIZE, 0, PGO_SYNCIO | PGO_PASTEOF, 0},
        {2 * PAGE_SIZE, 0, PGO_LOCKED, EINVAL},  // the lock stays held
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.off + c.centre * PAGE_SIZE);
        struct vm_page* pgs[3] = {};
        mutex_enter(vn(0)->v_interlock);
        int count = 3;
        const int error =
            VOP_GETPAGES(vn(0), static_cast<uint64_t>(c.off), pgs, &count, c.centre, VM_PROT_READ, 0, c.flags);
        EXPECT_EQ(error, c.error);
        if (c.flags & PGO_LOCKED) {
            EXPECT_TRUE(mutex_owned(vn(0)->v_interlock));
            mutex_exit(vn(0)->v_interlock);
        }
        EXPECT_FALSE(mutex_owned(vn(0)->v_interlock));
        if (error == 0) unbusy(vn(0), pgs, 3);
    }
    // Pages made past the end for PASTEOF go with the truncation.
    blkfs::truncate(0, 0);
    EXPECT_EQ(vn(0)->v_uobj.uo_npages, 0);
}

TEST_F(GenioTest, ReadsCoverWholeBlocksInOneTransferAndStopAtTheDiskEnd) {
    blkfs::truncate(0, (1 << kFsShift) + 5000);
    blkfs::allocate(0, 0, 2, 20);
    fill_disk(20, 0x21);
    fill_disk(21, 0x5a);  // past the disk end (5000 rounded to 5120) these bytes are stale
    struct vm_page* pg;
    // One page of the second block: both its pages come in, in one transfer.
    ASSERT_EQ(get(vn(0), (1 << kFsShift) + PAGE_SIZE, 1, VM_PROT_READ, PGO_SYNCIO, &pg), 0);
    EXPECT_EQ(ramdev::dev.reads, 1);
    EXPECT_EQ(vn(0)->v_uobj.uo_npages, 2);
    // In the block, byte PAGE_SIZE + i.
    EXPECT_EQ(first_other(mem(pg), PAGE_SIZE, [](int i) { return PAGE_SIZE + i < 5120 ? 0x5a : 0; }), -1);
    struct vm_page* first = uvm_pagelookup(&vn(0)->v_uobj, 1 << kFsShift);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->flags & (PG_BUSY | PG_FAKE), 0);  // the extra page is cached, not handed out
    EXPECT_EQ(mem(first)[0], 0x5a);
    unbusy(vn(0), &pg, 1);
    // Cached pages are not read again.
    struct vm_page* both[2];
    ASSERT_EQ(get(vn(0), 1 << kFsShift, 2, VM_PROT_READ, PGO_SYNCIO, both), 0);
    EXPECT_EQ(ramdev::dev.reads, 1);
    EXPECT_EQ(both[0], first);
    unbusy(vn(0), both, 2);

    // Only the block's second page missing: the read starts inside the block.
    memset(blkfs::disk_block(21) + PAGE_SIZE, 0x6b, 1024);
    ASSERT_EQ(put(vn(0), (1 << kFsShift) + PAGE_SIZE, 2 << kFsShift, PGO_FREE | PGO_SYNCIO), 0);
    ramdev::dev.reads = 0;
    ASSERT_EQ(get(vn(0), 1 << kFsShift, 2, VM_PROT_READ, PGO_SYNCIO, both), 0);
    EXPECT_EQ(ramdev::dev.reads, 1);
    EXPECT_EQ(both[0], first);
    EXPECT_EQ(first_other(mem(both[1]), PAGE_SIZE, [](int i) { return i < 1024 ? 0x6b : 0; }), -1);
    unbusy(vn(0), both, 2);
}

TEST_F(GenioTest, TransfersSplitIntoNestedBuffersWhereTheBlockMapBreaks) {
    blkfs::truncate(0, 4 << kFsShift);
    blkfs::allocate(0, 0, 2, 30);  // blocks 0-1 at 30-31, block 2 a hole, block 3 at 40
    blkfs::allocate(0, 3, 1, 40);
    blkfs::allocate(1, 0, 1, 32);  // so that block 2, once allocated, is not next to block 1
    for (int b : {30, 31, 40}) fill_disk(b, static_cast<uint8_t>(b));
    struct vm_page* pgs[8];
    ASSERT_EQ(get(vn(0), 0, 8, VM_PROT_READ, PGO_SYNCIO, pgs), 0);
    EXPECT_EQ(ramdev::dev.reads, 2);  // 0-1 as one transfer, the hole in memory, 3 as another
    const uint8_t expect[] = {30, 30, 31, 31, 0, 0, 40, 40};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(mem(pgs[i])[0], expect[i]) << i;
        EXPECT_EQ(mem(pgs[i])[PAGE_SIZE - 1], expect[i]) << i;
        EXPECT_EQ((pgs[i]->flags & PG_RDONLY) != 0, expect[i] == 0) << i;
    }
    unbusy(vn(0), pgs, 8);

    // Written back, the same split: dirty pages 0-7 are one cluster, two writes.
    for (int i = 0; i < 8; i++) ASSERT_EQ(write_bytes(0, i * PAGE_SIZE + 7, expect + i, 1), 0);
    ramdev::dev.writes = 0;
    ASSERT_EQ(put(vn(0), 0, 0, PGO_CLEANIT | PGO_SYNCIO | PGO_ALLPAGES), 0);
    EXPECT_EQ(blkfs::st.writes, 1);
    EXPECT_EQ(blkfs::st.write_pages_last, 8);
    EXPECT_EQ(ramdev::dev.writes, 3);  // block 2 was allocated by the write fault
}

TEST_F(GenioTest, ABlockMapErrorFailsTheReadAndReleasesTheFreshPages) {
    blkfs::truncate(0, 2 << kFsShift);
    blkfs::allocate(0, 0, 1, 50);
    blkfs::allocate(0, 1, 1, 52);  // two transfers: the second block is mapped on its own
    fill_disk(52, 0x33);
    blkfs::st.bmap_fail_lbn = 1;
    struct vm_page* pgs[4];
    EXPECT_EQ(get(vn(0), 0, 4, VM_PROT_READ, PGO_SYNCIO, pgs), EIO);
    EXPECT_EQ(vn(0)->v_uobj.uo_npages, 0);
    blkfs::st.bmap_fail_lbn = -1;
    ASSERT_EQ(get(vn(0), 2 * PAGE_SIZE, 1, VM_PROT_READ, PGO_SYNCIO, pgs), 0);
    EXPECT_EQ(mem(pgs[0])[0], 0x33);
    unbusy(vn(0), pgs, 1);
}

TEST_F(GenioTest, ContiguousDirtyPagesGoOutAsOneClusterOfAtMost16WithAtMost8Behind) {
    blkfs::truncate(0, 32 * PAGE_SIZE);
    blkfs::allocate(0, 0, 16, 100);  // contiguous
    std::vector<uint8_t> one(1);
    for (int i = 0; i < 32; i++) {
        one[0] = static_cast<uint8_t>(i + 1);
        ASSERT_EQ(write_bytes(0, i * PAGE_SIZE, one.data(), 1), 0);
    }
    const struct {
        off_t lo, hi;
        int writes, first_page, pages;
    } cases[] = {
        // From page 0: 16 pages, one 64 KiB transfer, then the next 16.
        {0, 16 * PAGE_SIZE, 1, 0, 16},
        // Page 20 alone asked: 8 behind it, then up to 16 in all.
        {20 * PAGE_SIZE, 21 * PAGE_SIZE, 1, 12, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lo);
        // Every page dirty again, the disk blank.
        for (int i = 0; i < 32; i++) {
            struct vm_page* pg = uvm_pagelookup(&vn(0)->v_uobj, static_cast<voff_t>(i) * PAGE_SIZE);
            ASSERT_NE(pg, nullptr);
            pg->flags &= ~PG_CLEAN;
        }
        memset(ramdev::dev.data, 0, kDisk);
        ramdev::dev.writes = 0;
        blkfs::st.writes = 0;
        ASSERT_EQ(put(vn(0), c.lo, c.hi, PGO_CLEANIT | PGO_SYNCIO), 0);
        EXPECT_EQ(blkfs::st.writes, c.writes);
        EXPECT_EQ(blkfs::st.write_pages_last, c.pages);
        EXPECT_EQ(ramdev::dev.writes, 1);  // one strategy call: 64 KiB
        for (int i = 0; i < 32; i++)
            EXPECT_EQ(blkfs::disk_byte(0, i * PAGE_SIZE), i >= c.first_page && i < c.first_page + c.pages ? i + 1 : 0)
                << i;
    }
}

TEST_F(GenioTest, CleanAllTakesTheVnodeOffTheWorklistOnlyWhenNothingWasDirty) {
    blkfs::truncate(0, 4 * PAGE_SIZE);
    const uint8_t b = 7;
    ASSERT_EQ(write_bytes(0, 0, &b, 1), 0);
    ASSERT_TRUE(vn(0)->v_iflag & VI_ONWORKLST);
    // A pass that writes keeps it listed: it may have been dirtied again
    // while the write ran.
    ASSERT_EQ(put(vn(0), 0, 0, PGO_CLEANIT | PGO_SYNCIO | PGO_ALLPAGES), 0);
    EXPECT_TRUE(vn(0)->v_iflag & VI_ONWORKLST);
    EXPECT_EQ(blkfs::st.writes, 1);
    // A part of the file is not a clean-all.
    ASSERT_EQ(put(vn(0), 0, PAGE_SIZE, PGO_CLEANIT | PGO_SYNCIO), 0);
    EXPECT_TRUE(vn(0)->v_iflag & VI_ONWORKLST);
    // The whole file, all clean.
    ASSERT_EQ(put(vn(0), 0, 0, PGO_CLEANIT | PGO_SYNCIO | PGO_ALLPAGES), 0);
    EXPECT_FALSE(vn(0)->v_iflag & VI_ONWORKLST);
    EXPECT_EQ(blkfs::st.writes, 1);
    // Dirty again: listed, and the next pass writes.
    ASSERT_EQ(write_bytes(0, 1, &b, 1), 0);
    EXPECT_TRUE(vn(0)->v_iflag & VI_ONWORKLST);
    ASSERT_EQ(put(vn(0), 0, 0, PGO_CLEANIT | PGO_SYNCIO | PGO_ALLPAGES), 0);
    EXPECT_EQ(blkfs::st.writes, 2);
}

TEST_F(GenioTest, ABusyPageWithBusyFailIsEdeadlkAndTheCallerGetsThePage) {
    blkfs::truncate(0, 3 * PAGE_SIZE);
    const uint8_t b = 1;
    for (int i = 0; i < 3; i++) ASSERT_EQ(write_bytes(0, i * PAGE_SIZE, &b, 1), 0);
    struct vm_page* held;
    ASSERT_EQ(get(vn(0), PAGE_SIZE, 1, VM_PROT_READ, PGO_SYNCIO, &held), 0);  // busy
    struct vm_page* busy = nullptr;
    mutex_enter(vn(0)->v_interlock);
    EXPECT_EQ(genfs_do_putpages(vn(0), 0, 0, PGO_CLEANIT | PGO_ALLPAGES | PGO_BUSYFAIL | PGO_SYNCIO, &busy),
              EDEADLK);
    EXPECT_EQ(busy, held);
    EXPECT_FALSE(mutex_owned(vn(0)->v_interlock));
    unbusy(vn(0), &held, 1);
}

TEST_F(GenioTest, DirectIoThatIsMisalignedOrOverAHoleIsLeftToTheBufferedPath) {
    blkfs::truncate(0, 4 << kFsShift);
    blkfs::allocate(0, 0, 2, 60);  // blocks 2 and 3 holes
    static char user[3 * PAGE_SIZE] __attribute__((aligned(PAGE_SIZE)));
    struct vmspace other{};  // not the kernel's: a user transfer
    const struct {
        const char* what;
        off_t off;
        size_t uoff;
        size_t len;
        enum uio_rw rw;
    } cases[] = {
        {"odd user address", 0, 1, 4096, UIO_READ},
        {"unaligned offset", 100, 0, 4096, UIO_READ},
        {"shorter than a sector", 0, 0, 100, UIO_READ},
        {"past the end", (4 << kFsShift) - 512, 0, 4096, UIO_READ},
        {"write over a hole", 2 << kFsShift, 0, 4096, UIO_WRITE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        struct iovec iov = {user + c.uoff, c.len};
        struct uio uio = {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_offset = c.off;
        uio.uio_resid = c.len;
        uio.uio_rw = c.rw;
        uio.uio_vmspace = &other;
        const int reads = ramdev::dev.reads, writes = ramdev::dev.writes;
        genfs_directio(vn(0), &uio, 0);
        EXPECT_EQ(uio.uio_resid, c.len);
        EXPECT_EQ(uio.uio_offset, c.off);
        EXPECT_EQ(iov.iov_len, c.len);
        EXPECT_EQ(ramdev::dev.reads, reads);
        EXPECT_EQ(ramdev::dev.writes, writes);
        EXPECT_TRUE(host::uvm_vslocked.empty());
    }
}

TEST_F(GenioTest, AnAsynchronousReadWithoutAPageArrayFillsTheCacheFromTheCompletion) {
    blkfs::truncate(0, 2 << kFsShift);
    blkfs::allocate(0, 0, 2, 70);
    fill_disk(70, 0x41);
    fill_disk(71, 0x42);
    mutex_enter(vn(0)->v_interlock);
    int count = 4;
    // As read-ahead starts it: no pages wanted back, random advice.
    ASSERT_EQ(VOP_GETPAGES(vn(0), 0, nullptr, &count, 0, VM_PROT_READ, UVM_ADV_RANDOM, 0), 0);
    EXPECT_FALSE(mutex_owned(vn(0)->v_interlock));
    ASSERT_TRUE(wait_until([] {
        mutex_enter(vn(0)->v_interlock);
        bool idle = vn(0)->v_uobj.uo_npages == 4;
        for (int i = 0; idle && i < 4; i++) {
            struct vm_page* pg = uvm_pagelookup(&vn(0)->v_uobj, static_cast<voff_t>(i) * PAGE_SIZE);
            idle = pg != nullptr && (pg->flags & (PG_BUSY | PG_FAKE)) == 0;
        }
        mutex_exit(vn(0)->v_interlock);
        return idle;
    }));
    EXPECT_EQ(ramdev::dev.reads, 1);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(mem(uvm_pagelookup(&vn(0)->v_uobj, static_cast<voff_t>(i) * PAGE_SIZE))[9], i < 2 ? 0x41 : 0x42);
    // Later faults find them cached.
    struct vm_page* pgs[4];
    ASSERT_EQ(get(vn(0), 0, 4, VM_PROT_READ, PGO_SYNCIO, pgs), 0);
    EXPECT_EQ(ramdev::dev.reads, 1);
    unbusy(vn(0), pgs, 4);
}

TEST_F(GenioTest, AnAsynchronousPageOutCompletesOnTheWorkQueue) {
    blkfs::truncate(0, 2 * PAGE_SIZE);
    const uint8_t b[2] = {0x61, 0x62};
    ASSERT_EQ(write_bytes(0, 0, &b[0], 1), 0);
    ASSERT_EQ(write_bytes(0, PAGE_SIZE, &b[1], 1), 0);
    ASSERT_EQ(put(vn(0), 0, 0, PGO_CLEANIT | PGO_ALLPAGES), 0);
    ASSERT_TRUE(wait_until([] { return vn(0)->v_numoutput == 0; }));
    EXPECT_EQ(ramdev::dev.writes, 1);
    EXPECT_EQ(blkfs::disk_byte(0, 0), 0x61);
    EXPECT_EQ(blkfs::disk_byte(0, PAGE_SIZE), 0x62);
    for (int i = 0; i < 2; i++) {
        struct vm_page* pg = uvm_pagelookup(&vn(0)->v_uobj, static_cast<voff_t>(i) * PAGE_SIZE);
        ASSERT_NE(pg, nullptr);
        EXPECT_EQ(pg->flags & (PG_BUSY | PG_CLEAN), PG_CLEAN);
    }
}

TEST_F(GenioTest, AFailedPageOutReportsTheErrorAndKeepsThePagesDirty) {
    blkfs::truncate(0, PAGE_SIZE);
    const uint8_t b = 0x77;
    ASSERT_EQ(write_bytes(0, 5, &b, 1), 0);
    ramdev::dev.fail_next = EIO;
    EXPECT_EQ(put(vn(0), 0, 0, PGO_CLEANIT | PGO_SYNCIO | PGO_ALLPAGES), EIO);
    ASSERT_TRUE(wait_until([] { return vn(0)->v_numoutput == 0; }));
    struct vm_page* pg = uvm_pagelookup(&vn(0)->v_uobj, 0);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->flags & (PG_BUSY | PG_CLEAN), 0);
    EXPECT_TRUE(vn(0)->v_iflag & VI_ONWORKLST);
    EXPECT_EQ(blkfs::disk_byte(0, 5), 0);
    // The next pass writes what the failed one could not.
    ASSERT_EQ(put(vn(0), 0, 0, PGO_CLEANIT | PGO_SYNCIO | PGO_ALLPAGES), 0);
    EXPECT_EQ(blkfs::disk_byte(0, 5), 0x77);
}

TEST_F(GenioTest, LockedLookupsNeverSleepOrReadAndKeepTheLock) {
    blkfs::truncate(0, 2 << kFsShift);
    blkfs::allocate(0, 0, 2, 80);
    struct vm_page* pgs[2];
    ASSERT_EQ(get(vn(0), 0, 1, VM_PROT_READ, PGO_SYNCIO, pgs), 0);  // pages 0 and 1 cached
    unbusy(vn(0), pgs, 1);
    const int reads = ramdev::dev.reads;
    const struct {
        off_t off;
        int error;
    } cases[] = {{PAGE_SIZE, 0}, {2 * PAGE_SIZE, EBUSY}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.off);
        struct vm_page* got = nullptr;
        mutex_enter(vn(0)->v_interlock);
        int count = 1;
        EXPECT_EQ(VOP_GETPAGES(vn(0), static_cast<uint64_t>(c.off), &got, &count, 0, VM_PROT_READ, 0, PGO_LOCKED),
                  c.error);
        EXPECT_TRUE(mutex_owned(vn(0)->v_interlock));
        mutex_exit(vn(0)->v_interlock);
        EXPECT_EQ(got != nullptr, c.error == 0);
        if (got != nullptr) {
            EXPECT_TRUE(got->flags & PG_BUSY);
            unbusy(vn(0), &got, 1);
        }
    }
    EXPECT_EQ(ramdev::dev.reads, reads);
    EXPECT_EQ(uvm_pagelookup(&vn(0)->v_uobj, 2 * PAGE_SIZE), nullptr);  // nothing allocated
}

TEST_F(GenioTest, AnOverwriteTakesFreshPagesWithoutReadingThem) {
    blkfs::truncate(0, 1 << kFsShift);
    blkfs::allocate(0, 0, 1, 90);
    fill_disk(90, 0x99);
    struct vm_page* pgs[2];
    ASSERT_EQ(get(vn(0), 0, 2, VM_PROT_READ | VM_PROT_WRITE, PGO_SYNCIO | PGO_OVERWRITE, pgs), 0);
    EXPECT_EQ(ramdev::dev.reads, 0);
    for (struct vm_page* pg : pgs) EXPECT_EQ(pg->flags & (PG_BUSY | PG_RDONLY | PG_CLEAN), PG_BUSY);
    memset(mem(pgs[0]), 0x12, PAGE_SIZE);
    memset(mem(pgs[1]), 0x34, PAGE_SIZE);
    for (struct vm_page* pg : pgs) pg->flags &= ~PG_FAKE;  // as the overwriting copy does
    unbusy(vn(0), pgs, 2);
    ASSERT_EQ(put(vn(0), 0, 0, PGO_CLEANIT | PGO_SYNCIO | PGO_ALLPAGES), 0);
    EXPECT_EQ(blkfs::disk_byte(0, 0), 0x12);
    EXPECT_EQ(blkfs::disk_byte(0, PAGE_SIZE + 17), 0x34);
}

TEST_F(GenioTest, AScanThatYieldsLooksAtThePageAgain) {
    blkfs::truncate(0, 2 * PAGE_SIZE);
    struct vm_page* pgs[2];
    ASSERT_EQ(get(vn(0), 0, 2, VM_PROT_READ, PGO_SYNCIO, pgs), 0);
    unbusy(vn(0), pgs, 2);
    ASSERT_EQ(vn(0)->v_uobj.uo_npages, 2);
    curcpu()->ci_want_resched = 1;  // the scan yields at its first page
    ASSERT_EQ(put(vn(0), 0, 0, PGO_FREE | PGO_SYNCIO | PGO_ALLPAGES), 0);
    EXPECT_EQ(vn(0)->v_uobj.uo_npages, 0);
}

TEST_F(GenioTest, SuspendingTheMountWritesEveryDirtyPage) {
    const uint8_t b[2] = {0x51, 0x52};
    blkfs::truncate(0, PAGE_SIZE);
    blkfs::truncate(1, PAGE_SIZE);
    ASSERT_EQ(write_bytes(0, 3, &b[0], 1), 0);
    ASSERT_EQ(write_bytes(1, 4, &b[1], 1), 0);
    ASSERT_EQ(VFS_SUSPENDCTL(blkfs::mountp(), SUSPEND_SUSPEND), 0);
    EXPECT_EQ(blkfs::disk_byte(0, 3), 0x51);
    EXPECT_EQ(blkfs::disk_byte(1, 4), 0x52);
    EXPECT_EQ(VFS_SUSPENDCTL(blkfs::mountp(), SUSPEND_RESUME), 0);
    EXPECT_EQ(VFS_SUSPENDCTL(blkfs::mountp(), 0x4), EINVAL);
    EXPECT_EQ(blkfs::st.suspendctls, 3);
}

TEST_F(GenioTest, APageOutWaitsForABusyPageAndThenWritesIt) {
    blkfs::truncate(0, PAGE_SIZE);
    const uint8_t b = 0x5c;
    ASSERT_EQ(write_bytes(0, 9, &b, 1), 0);
    static struct vm_page* held;
    ASSERT_EQ(get(vn(0), 0, 1, VM_PROT_READ, PGO_SYNCIO, &held), 0);
    // Its holder gives it back a tick later.
    callout_t co;
    callout_init(&co, 0);
    callout_reset(&co, 1, [](void*) { unbusy(vn(0), &held, 1); }, nullptr);
    ASSERT_EQ(put(vn(0), 0, 0, PGO_CLEANIT | PGO_SYNCIO | PGO_ALLPAGES), 0);
    EXPECT_EQ(held->flags & (PG_BUSY | PG_WANTED), 0);
    EXPECT_EQ(blkfs::disk_byte(0, 9), 0x5c);
    (void)callout_halt(&co, nullptr);
    callout_destroy(&co);
}

TEST_F(GenioTest, AReclaimPassRepeatsUntilTheVnodeIsOffTheWorklist) {
    blkfs::truncate(0, 2 * PAGE_SIZE);
    const uint8_t b = 3;
    ASSERT_EQ(write_bytes(0, 0, &b, 1), 0);
    ASSERT_TRUE(vn(0)->v_iflag & VI_ONWORKLST);
    ASSERT_EQ(put(vn(0), 0, 0, PGO_CLEANIT | PGO_FREE | PGO_SYNCIO | PGO_ALLPAGES | PGO_RECLAIM), 0);
    EXPECT_FALSE(vn(0)->v_iflag & VI_ONWORKLST);
    EXPECT_EQ(vn(0)->v_uobj.uo_npages, 0);
    EXPECT_EQ(blkfs::disk_byte(0, 0), 3);
}

TEST_F(GenioTest, PageInsNoteAccessAndModificationUnlessTold) {
    blkfs::truncate(0, PAGE_SIZE);
    const struct {
        vm_prot_t prot;
        int flags;
        int mntflag;
        int calls, noted;
    } cases[] = {
        {VM_PROT_READ, PGO_SYNCIO, 0, 1, GOP_UPDATE_ACCESSED},
        {VM_PROT_READ | VM_PROT_WRITE, PGO_SYNCIO, 0, 1, GOP_UPDATE_ACCESSED | GOP_UPDATE_MODIFIED},
        {VM_PROT_READ | VM_PROT_WRITE, PGO_SYNCIO, MNT_NOATIME, 1, GOP_UPDATE_MODIFIED},
        {VM_PROT_READ, PGO_SYNCIO, MNT_NOATIME, 0, 0},
        {VM_PROT_READ | VM_PROT_WRITE, PGO_SYNCIO | PGO_NOTIMESTAMP, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.prot << " " << c.flags << " " << c.mntflag);
        blkfs::mountp()->mnt_flag = c.mntflag;
        blkfs::st.markupdates = 0;
        blkfs::st.markupdate_flags = 0;
        struct vm_page* pg;
        ASSERT_EQ(get(vn(0), 0, 1, c.prot, c.flags, &pg), 0);
        unbusy(vn(0), &pg, 1);
        EXPECT_EQ(blkfs::st.markupdates, c.calls);
        EXPECT_EQ(blkfs::st.markupdate_flags, c.noted);
    }
    blkfs::mountp()->mnt_flag = 0;
}

// A file of a file system without a block map: its pages move through
// VOP_READ and VOP_WRITE of the file's own bytes.
namespace compat {
uint8_t bytes[3 * PAGE_SIZE];
int64_t size;
int reads, writes;
struct node {
    struct genfs_node gn;
} node;
struct vnode vn;
int (*vops[VNODE_OPS_COUNT])(void*);

int rw(void* v, bool write) {
    auto* ap = static_cast<struct vop_read_args*>(v);  // the write record has the same shape
    struct uio* uio = ap->a_uio;
    (write ? writes : reads)++;
    const int64_t end = write ? static_cast<int64_t>(sizeof bytes) : size;
    if (uio->uio_offset >= end) return 0;
    const size_t n = std::min<size_t>(uio->uio_resid, static_cast<size_t>(end - uio->uio_offset));
    return uiomove(bytes + uio->uio_offset, n, uio);
}
int read(void* v) { return rw(v, false); }
int write(void* v) { return rw(v, true); }
void gsize(struct vnode*, off_t sz, off_t* eobp, int) { *eobp = (sz + PAGE_MASK) & ~static_cast<off_t>(PAGE_MASK); }
int galloc(struct vnode*, off_t, off_t, int, kauth_cred_t) { return 0; }
const struct genfsops gops = {gsize, galloc, genfs_compat_gop_write, nullptr};

struct vnode* make(int64_t sz) {
    for (auto& op : vops) op = vn_default_error;
    vops[VOP_READ_OFFSET] = read;
    vops[VOP_WRITE_OFFSET] = write;
    vops[VOP_GETPAGES_OFFSET] = genfs_compat_getpages;
    vops[VOP_PUTPAGES_OFFSET] = genfs_putpages;
    memset(&vn, 0, sizeof vn);
    uvm_obj_init(&vn.v_uobj, nullptr, true, 1);
    cv_init(&vn.v_cv, "vnode");
    vn.v_type = VREG;
    vn.v_op = vops;
    vn.v_mount = blkfs::mountp();
    vn.v_data = &node;
    vn.v_size = vn.v_writesize = size = sz;
    genfs_node_init(&vn, &gops);
    reads = writes = 0;
    return &vn;
}
void destroy() {
    genfs_node_destroy(&vn);
    cv_destroy(&vn.v_cv);
    uvm_obj_destroy(&vn.v_uobj, true);
}
}  // namespace compat

TEST_F(GenioTest, FilesWithoutABlockMapPageThroughTheirReadAndWrite) {
    for (size_t i = 0; i < sizeof compat::bytes; i++) compat::bytes[i] = static_cast<uint8_t>(i * 3);
    struct vnode* vp = compat::make(PAGE_SIZE + 100);
    struct vm_page* pgs[2];
    ASSERT_EQ(get(vp, 0, 2, VM_PROT_READ, PGO_SYNCIO, pgs), 0);
    EXPECT_EQ(compat::reads, 2);
    EXPECT_EQ(mem(pgs[0])[5], static_cast<uint8_t>(15));
    EXPECT_EQ(mem(pgs[1])[99], static_cast<uint8_t>((PAGE_SIZE + 99) * 3));
    EXPECT_EQ(mem(pgs[1])[100], 0);  // what the read did not return is zero
    for (struct vm_page* pg : pgs) EXPECT_EQ(pg->flags & (PG_BUSY | PG_FAKE), PG_BUSY);
    mem(pgs[1])[7] = 0xab;
    pgs[1]->flags &= ~PG_CLEAN;
    mutex_enter(vp->v_interlock);
    genfs_markdirty(vp);
    mutex_exit(vp->v_interlock);
    unbusy(vp, pgs, 2);
    // Past the size there are no pages.
    EXPECT_EQ(get(vp, 2 * PAGE_SIZE, 1, VM_PROT_READ, PGO_SYNCIO, pgs), EINVAL);
    ASSERT_EQ(put(vp, 0, 0, PGO_CLEANIT | PGO_SYNCIO | PGO_ALLPAGES | PGO_FREE), 0);
    EXPECT_EQ(compat::writes, 1);
    EXPECT_EQ(compat::bytes[PAGE_SIZE + 7], 0xab);
    EXPECT_EQ(compat::bytes[6], static_cast<uint8_t>(18));
    EXPECT_EQ(vp->v_uobj.uo_npages, 0);
    EXPECT_EQ(vp->v_numoutput, 0);
    compat::destroy();
}

// A block device's own pages: no genfs node behind v_data, no mount,
// 512-byte blocks mapped one to one onto the device.
namespace blkdev {
struct vnode vn;
int (*vops[VNODE_OPS_COUNT])(void*);
int bmap(void* v) {
    auto* ap = static_cast<struct vop_bmap_args*>(v);
    *ap->a_vpp = blkfs::device_vnode();
    *ap->a_bnp = ap->a_bn;
    if (ap->a_runp != nullptr) *ap->a_runp = MAXPHYS / DEV_BSIZE - 1;
    return 0;
}
}  // namespace blkdev

TEST_F(GenioTest, ABlockDevicesPagesAreItsSectors) {
    for (auto& op : blkdev::vops) op = vn_default_error;
    blkdev::vops[VOP_BMAP_OFFSET] = blkdev::bmap;
    blkdev::vops[VOP_GETPAGES_OFFSET] = genfs_getpages;
    blkdev::vops[VOP_PUTPAGES_OFFSET] = genfs_putpages;
    struct vnode* vp = &blkdev::vn;
    memset(vp, 0, sizeof *vp);
    uvm_obj_init(&vp->v_uobj, nullptr, true, 1);
    cv_init(&vp->v_cv, "vnode");
    vp->v_type = VBLK;
    vp->v_op = blkdev::vops;
    vp->v_size = vp->v_writesize = 64 * PAGE_SIZE;
    for (int i = 0; i < 8; i++) memset(ramdev::dev.data + i * PAGE_SIZE, 0x20 + i, PAGE_SIZE);

    struct vm_page* pgs[8];
    ASSERT_EQ(get(vp, 0, 8, VM_PROT_READ | VM_PROT_WRITE, PGO_SYNCIO, pgs), 0);
    EXPECT_EQ(ramdev::dev.reads, 1);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(mem(pgs[i])[511], 0x20 + i);
        EXPECT_EQ(pgs[i]->flags & PG_RDONLY, 0);
    }
    mem(pgs[2])[100] = 0xc2;
    mem(pgs[3])[200] = 0xc3;
    pgs[2]->flags &= ~PG_CLEAN;
    pgs[3]->flags &= ~PG_CLEAN;
    unbusy(vp, pgs, 8);
    EXPECT_TRUE(vp->v_iflag & VI_ONWORKLST);
    ASSERT_EQ(put(vp, 0, 0, PGO_CLEANIT | PGO_FREE | PGO_SYNCIO | PGO_ALLPAGES), 0);
    EXPECT_EQ(ramdev::dev.writes, 1);  // pages 2 and 3, one transfer
    EXPECT_EQ(ramdev::dev.data[2 * PAGE_SIZE + 100], 0xc2);
    EXPECT_EQ(ramdev::dev.data[3 * PAGE_SIZE + 200], 0xc3);
    EXPECT_EQ(ramdev::dev.data[4 * PAGE_SIZE], 0x24);
    EXPECT_EQ(vp->v_uobj.uo_npages, 0);
    // Past the device's end: EINVAL.
    EXPECT_EQ(get(vp, 64 * PAGE_SIZE, 1, VM_PROT_READ, PGO_SYNCIO, pgs), EINVAL);
    vn_syncer_remove_from_worklist(vp);
    cv_destroy(&vp->v_cv);
    uvm_obj_destroy(&vp->v_uobj, true);
}

// A seeded sequence of writes, truncations, page-outs and remounts against
// a model of the files; after the last unmount the device must hold every
// byte the model does.
void GenioTest::random_sequence(unsigned seed) {
    SCOPED_TRACE(testing::Message() << "GENIO_SEED=" << seed);
    printf("genio: random sequence, GENIO_SEED=%u replays it\n", seed);
    std::mt19937 rng(seed);
    auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    constexpr int kFilesUsed = 3;
    constexpr int64_t kMaxSize = 160 * 1024;
    std::vector<uint8_t> model[kFilesUsed];
    for (int step = 0; step < 300; step++) {
        const int id = static_cast<int>(pick(0, kFilesUsed - 1));
        auto& m = model[id];
        const int op = static_cast<int>(pick(0, 9));
        if (op < 5) {
            const int64_t off = pick(0, kMaxSize - 1);
            const int64_t len = pick(1, std::min<int64_t>(3 * PAGE_SIZE, kMaxSize - off));
            std::vector<uint8_t> data(static_cast<size_t>(len));
            for (auto& d : data) d = static_cast<uint8_t>(pick(1, 255));
            ASSERT_EQ(write_bytes(id, off, data.data(), data.size()), 0) << "step " << step;
            if (m.size() < static_cast<size_t>(off + len)) m.resize(static_cast<size_t>(off + len), 0);
            memcpy(m.data() + off, data.data(), data.size());
        } else if (op < 7) {
            const int64_t size = pick(0, static_cast<int64_t>(m.size()) + 2 * PAGE_SIZE);
            blkfs::truncate(id, size);
            m.resize(static_cast<size_t>(size), 0);
        } else if (op < 9) {
            const int64_t lo = pick(0, kMaxSize / PAGE_SIZE) * PAGE_SIZE;
            const int flags = PGO_CLEANIT | (pick(0, 1) ? PGO_SYNCIO : 0) | (pick(0, 1) ? PGO_FREE : 0);
            ASSERT_EQ(put(vn(id), lo, lo + pick(1, 24) * PAGE_SIZE, flags), 0) << "step " << step;
        } else {
            blkfs::unmount();
            blkfs::mount();
        }
        if (step % 50 == 49) {
            // Read back through the page cache.
            for (int f = 0; f < kFilesUsed; f++) {
                std::vector<uint8_t> got(model[f].size());
                ASSERT_EQ(read_bytes(f, 0, got.data(), got.size()), 0);
                ASSERT_EQ(got, model[f]) << "file " << f << " at step " << step;
            }
        }
    }
    blkfs::unmount();
    for (int f = 0; f < kFilesUsed; f++) {
        ASSERT_EQ(blkfs::st.files[f].size, static_cast<int64_t>(model[f].size()));
        for (size_t i = 0; i < model[f].size(); i++)
            ASSERT_EQ(blkfs::disk_byte(f, static_cast<int64_t>(i)), model[f][i]) << "file " << f << " byte " << i;
    }
}

TEST_F(GenioTest, RandomWritesTruncationsPageOutsAndRemountsMatchAModel) {
    const char* s = getenv("GENIO_SEED");
    random_sequence(s != nullptr ? static_cast<unsigned>(strtoul(s, nullptr, 0)) : std::random_device{}());
}

// Seeds that once failed, kept as they were found.
TEST_F(GenioTest, RandomSequencesThatOnceFailedMatchTheModel) {
    // A read-back caches a page past the disk's end over a hole; the file
    // grows over it and a store into it must still reach the disk.
    random_sequence(2153249772u);
}

// Reading a short last block caches its page past the disk's end; once a
// truncation grows the file over that page, a store there must allocate
// the block, or the page-out finds no block and the store is lost.
TEST_F(GenioTest, AStoreIntoACachedPagePastTheOldDiskEndAllocatesItsBlock) {
    blkfs::truncate(0, 3391);  // one page and a part, over a hole
    uint8_t got[3391];
    ASSERT_EQ(read_bytes(0, 0, got, sizeof got), 0);
    struct vm_page* past = uvm_pagelookup(&vn(0)->v_uobj, PAGE_SIZE);
    ASSERT_NE(past, nullptr);  // the whole block was read
    EXPECT_NE(past->flags & PG_RDONLY, 0);
    blkfs::truncate(0, 3 * PAGE_SIZE);
    const uint8_t b = 0x5a;
    ASSERT_EQ(write_bytes(0, PAGE_SIZE + 3614, &b, 1), 0);
    EXPECT_GE(blkfs::st.files[0].map[0], 0);
    blkfs::unmount();
    blkfs::mount();
    EXPECT_EQ(blkfs::disk_byte(0, PAGE_SIZE + 3614), b);
    uint8_t back = 0;
    ASSERT_EQ(read_bytes(0, PAGE_SIZE + 3614, &back, 1), 0);
    EXPECT_EQ(back, b);
}

TEST_F(GenioTest, ASequentialMegabyteReadOfAContiguousFileTakesFewStrategyCalls) {
    constexpr int64_t kSize = 1024 * 1024;
    blkfs::truncate(0, kSize);
    blkfs::allocate(0, 0, static_cast<int>(kSize >> kFsShift), 2);
    for (int64_t b = 0; b < (kSize >> kFsShift); b++) fill_disk(2 + b, static_cast<uint8_t>(b));
    // As read-ahead asks: 64 KiB at a time.
    for (int64_t off = 0; off < kSize; off += MAXPHYS) {
        struct vm_page* pgs[16];
        ASSERT_EQ(get(vn(0), off, 16, VM_PROT_READ, PGO_SYNCIO, pgs), 0);
        EXPECT_EQ(mem(pgs[15])[0], static_cast<uint8_t>((off + 15 * PAGE_SIZE) >> kFsShift));
        unbusy(vn(0), pgs, 16);
    }
    RecordProperty("strategy_calls", ramdev::dev.reads);
    printf("genio: a sequential 1 MiB read took %d strategy calls\n", ramdev::dev.reads);
    EXPECT_LE(ramdev::dev.reads, 24);
}


// On a journaled mount a page-out holds a journal transaction around its
// writes (not when the caller holds one), a page-in that may allocate
// holds one too, and a journal that cannot be entered fails the call.
struct journal_log {
    int begins, ends, fail_with;
} jlog;
int journal_begin(struct wapbl*, const char*, int) {
    if (jlog.fail_with != 0) return jlog.fail_with;
    jlog.begins++;
    return 0;
}
void journal_end(struct wapbl*) { jlog.ends++; }

TEST_F(GenioTest, JournaledMountsWriteAndAllocateInsideAJournalTransaction) {
    struct wapbl_ops ops {};
    ops.wo_wapbl_begin = journal_begin;
    ops.wo_wapbl_end = journal_end;
    struct mount* mp = blkfs::mountp();
    blkfs::truncate(0, 4 * PAGE_SIZE);
    const uint8_t b = 9;
    mp->mnt_wapbl_op = &ops;
    mp->mnt_wapbl = reinterpret_cast<struct wapbl*>(&jlog);
    struct {
        const char* what;
        bool dirty_first;
        std::function<int()> call;
        int begins;
    } rows[] = {
        {"page-out", true, [&] { return put(vn(0), 0, 0, PGO_CLEANIT | PGO_SYNCIO | PGO_ALLPAGES); }, 1},
        {"page-out, journal held", true,
         [&] { return put(vn(0), 0, 0, PGO_CLEANIT | PGO_SYNCIO | PGO_ALLPAGES | PGO_JOURNALLOCKED); }, 0},
        {"write fault", false, [&] { return write_bytes(0, PAGE_SIZE, &b, 1); }, 1},
        {"read fault", false,
         [&] {
             uint8_t c;
             return read_bytes(0, 2 * PAGE_SIZE, &c, 1);
         },
         0},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.dirty_first) { ASSERT_EQ(write_bytes(0, 0, &b, 1), 0); }
        const int writes = blkfs::st.writes;
        jlog = {};
        EXPECT_EQ(r.call(), 0);
        EXPECT_EQ(jlog.begins, r.begins);
        EXPECT_EQ(jlog.ends, r.begins);
        if (r.dirty_first) { EXPECT_GT(blkfs::st.writes, writes); }
    }
    // A journal that cannot be entered: the page-out fails with its error
    // and writes nothing; the pages stay dirty.
    ASSERT_EQ(write_bytes(0, 0, &b, 1), 0);
    jlog = {};
    jlog.fail_with = ENOSPC;
    const int writes = blkfs::st.writes;
    EXPECT_EQ(put(vn(0), 0, 0, PGO_CLEANIT | PGO_SYNCIO | PGO_ALLPAGES), ENOSPC);
    EXPECT_EQ(blkfs::st.writes, writes);
    EXPECT_EQ(jlog.ends, 0);
    jlog.fail_with = 0;
    mp->mnt_wapbl = nullptr;
    mp->mnt_wapbl_op = nullptr;
}

}  // namespace
