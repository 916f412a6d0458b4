// The generic page I/O on the board over the block-mapped test file system
// (vfs/tests/blkfs.h): the pages reach the data through real pager
// mappings, paging completions run on the "aiodoned" work queue's thread,
// and a remount reads back from the RAM block device what page-out wrote.

#include "kern/tests/ktest_cpu.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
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
