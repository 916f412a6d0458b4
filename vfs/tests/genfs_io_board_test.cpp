// The generic page I/O on the board over the block-mapped test file system
// (vfs/tests/blkfs.h): the pages reach the data through real pager
// mappings, paging completions run on the "aiodoned" work queue's thread,
// and a remount reads back from the RAM block device what page-out wrote.

#include "kern/tests/ktest_cpu.h"
#include "kern/tests/lent_space.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/workqueue.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/tests/blkfs.h"
#include "vfs/tests/genfs_io_test_support.h"
#include "vfs/tests/ramdev.h"

namespace {

constexpr int kShift = 13;

// Page i of [lo, lo + n pages) holds byte (seed + i) all through.
uint8_t pattern(int seed, int i) { return static_cast<uint8_t>(seed + i * 7); }

}  // namespace

KTEST(genio, a_hole_reads_zero_and_what_a_write_fault_stores_survives_a_remount) {
    ktest_cpu::fixture f;  // threads: the paging completions run on "aiodoned"
    genio_test::setup(512 * 1024, kShift);
    blkfs::truncate(0, 4 << kShift);
    struct vnode* vp = blkfs::vnode_of(0);
    struct vm_page* pgs[8];
    KT_ASSERT_EQ(genio_test::get(vp, 0, 8, VM_PROT_READ, pgs), 0);
    uint8_t buf[PAGE_SIZE];
    for (int i = 0; i < 8; i++) {
        KT_EXPECT_TRUE((pgs[i]->flags & PG_RDONLY) != 0);
        genio_test::copy_from(pgs[i], buf);
        uint8_t zero[PAGE_SIZE] = {};
        KT_EXPECT_MEMEQ(buf, zero, PAGE_SIZE);
    }
    genio_test::unbusy(vp, pgs, 8);
    KT_EXPECT_EQ(ramdev::dev.reads, 0);

    for (int i = 0; i < 8; i++) {
        KT_ASSERT_EQ(genio_test::get(vp, static_cast<off_t>(i) * PAGE_SIZE, 1, VM_PROT_READ | VM_PROT_WRITE, pgs), 0);
        memset(buf, pattern(3, i), sizeof buf);
        genio_test::copy_to(pgs[0], buf);
        genio_test::unbusy(vp, pgs, 1);
    }
    KT_EXPECT_EQ(blkfs::st.allocs, 4);
    blkfs::unmount();
    KT_EXPECT_EQ(blkfs::st.writes, 1);  // one cluster of 8 pages
    KT_EXPECT_EQ(blkfs::st.write_pages_last, 8);
    for (int i = 0; i < 8; i++) KT_EXPECT_EQ(blkfs::disk_byte(0, i * PAGE_SIZE + 100), pattern(3, i));

    blkfs::mount();
    vp = blkfs::vnode_of(0);
    ramdev::dev.reads = 0;
    KT_ASSERT_EQ(genio_test::get(vp, 0, 8, VM_PROT_READ, pgs), 0);
    KT_EXPECT_EQ(ramdev::dev.reads, 1);  // contiguous blocks: one transfer
    for (int i = 0; i < 8; i++) {
        genio_test::copy_from(pgs[i], buf);
        KT_EXPECT_EQ(buf[0], pattern(3, i));
        KT_EXPECT_EQ(buf[PAGE_SIZE - 1], pattern(3, i));
    }
    genio_test::unbusy(vp, pgs, 8);
    genio_test::teardown();
}

KTEST(genio, a_sequential_megabyte_read_issues_at_most_24_strategy_calls) {
    ktest_cpu::fixture f;  // threads: the paging completions run on "aiodoned"
    const int calls = genio_test::sequential_megabyte_read();
    printf("# genio: a sequential 1 MiB read of a contiguous file issued %d strategy calls\n", calls);
    KT_EXPECT_GT(calls, 0);
    KT_EXPECT_LE(calls, 24);
}

// Direct I/O between a user address space's wired pages and the device:
// a read and a write of whole blocks go straight through, without the
// page cache, and a dirty cached page is written before the read, so that
// the read sees it.  At the root point: faulting the user pages in
// runs deeper than the early point's stack allows.
KTEST_AT(genio, direct_io_moves_user_pages_straight_to_and_from_the_device, KTEST_POINT_ROOT) {
    ktest_cpu::fixture f;
    genio_test::setup(512 * 1024, kShift);
    blkfs::truncate(0, 4 << kShift);
    blkfs::allocate(0, 0, 4, 10);
    for (int b = 0; b < 4; b++) memset(blkfs::disk_block(10 + b), 0x40 + b, 1 << kShift);
    struct vnode* vp = blkfs::vnode_of(0);
    // A dirty page of block 2 in the cache.
    struct vm_page* pg;
    KT_ASSERT_EQ(genio_test::get(vp, 2 << kShift, 1, VM_PROT_READ | VM_PROT_WRITE, &pg), 0);
    uint8_t page[PAGE_SIZE];
    memset(page, 0x77, sizeof page);
    genio_test::copy_to(pg, page);
    genio_test::unbusy(vp, &pg, 1);

    lent::lent_space space(false);
    KT_ASSERT_TRUE(space.ok());
    struct transfer {
        struct iovec iov;
        struct uio uio;
        void start(struct vmspace* vm, off_t off, size_t len, enum uio_rw rw) {
            iov = {reinterpret_cast<void*>(lent::kUser), len};
            uio = {};
            uio.uio_iov = &iov;
            uio.uio_iovcnt = 1;
            uio.uio_offset = off;
            uio.uio_resid = len;
            uio.uio_rw = rw;
            uio.uio_vmspace = vm;
        }
    } t;

    // Read blocks 1 and 2: block 2's first page as the cache had it.
    ramdev::dev.reads = ramdev::dev.writes = 0;
    t.start(space.vm(), 1 << kShift, 2 << kShift, UIO_READ);
    genfs_directio(vp, &t.uio, 0);
    KT_EXPECT_EQ(t.uio.uio_resid, 0u);
    KT_EXPECT_EQ(t.uio.uio_offset, 3 << kShift);
    KT_EXPECT_EQ(ramdev::dev.writes, 1);  // the dirty page, first
    KT_EXPECT_EQ(ramdev::dev.reads, 1);
    static uint8_t got[2 << kShift];
    KT_ASSERT_TRUE(space.user_bytes(lent::kUser, got, sizeof got, false));
    KT_EXPECT_EQ(got[0], 0x41);
    KT_EXPECT_EQ(got[(1 << kShift) - 1], 0x41);
    KT_EXPECT_EQ(got[1 << kShift], 0x77);
    KT_EXPECT_EQ(got[(1 << kShift) + PAGE_SIZE], 0x42);

    // Write block 3 from the user's pages.
    static uint8_t put[1 << kShift];
    for (size_t i = 0; i < sizeof put; i++) put[i] = static_cast<uint8_t>(i * 5 + 1);
    KT_ASSERT_TRUE(space.user_bytes(lent::kUser, put, sizeof put, true));
    ramdev::dev.reads = ramdev::dev.writes = 0;
    t.start(space.vm(), 3 << kShift, sizeof put, UIO_WRITE);
    genfs_directio(vp, &t.uio, 0);
    KT_EXPECT_EQ(t.uio.uio_resid, 0u);
    KT_EXPECT_EQ(ramdev::dev.writes, 1);
    KT_EXPECT_EQ(ramdev::dev.reads, 0);
    KT_EXPECT_MEMEQ(blkfs::disk_block(13), put, sizeof put);
    KT_EXPECT_EQ(vp->v_numoutput, 0);
    // The read wrote block 2's pages out without dropping them; nothing
    // else was cached on the way.
    KT_EXPECT_EQ(vp->v_uobj.uo_npages, 2);
    KT_EXPECT_TRUE((pg->flags & (PG_CLEAN | PG_BUSY)) == PG_CLEAN);
    genio_test::teardown();
}
