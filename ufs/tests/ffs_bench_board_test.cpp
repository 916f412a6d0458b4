// File-system throughput on the board over the real disk path: a fast
// file system image on wd0 (M5229, channel 0, drive 0) mounted on a tmpfs
// directory, 1 MiB written to a new file and synced, read back cold after
// a remount, then read again warm beside a kcopy of the same size.  The
// disk's transfer counts come from its statistics record (what hw.iostats
// exports); tools/bench-kernel.sh boots this case with "ffs_bench" on the
// command line and profiles the bench_ffs_* functions for instructions.

#include <stdint.h>

#include <machine/bootconfig.h>
#include <machine/intr.h>

#include "arch/arm/tests/user_window.h"
#include "dev/ata/wdvar.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/buf.h"
#include "sys/device.h"
#include "sys/disklabel.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/iostat.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/rnd.h"
#include "sys/stat.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/workqueue.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/tests/ffs_board_support.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_mountargs.h"
#include "ufs/ufs/ufsmount.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_readahead.h"

namespace {

constexpr int kFile = 1 << 20;
constexpr int kChunk = 65536;
constexpr int kWarmRounds = 4;
const char kDevPath[] = "/wd0d";
const char kMountPoint[] = "/ffsbench";
const char kFilePath[] = "/ffsbench/seq";

// The limits: transfers for 1 MiB each way; the warm read's instructions
// are judged by the benchmark script from the profiles.
constexpr uint64_t kMaxWrites = 24;
constexpr uint64_t kMaxReads = 24;

struct mount* mounted;

using ffs_board::io_counts;

// The runs of contiguous disk blocks the file's logical blocks map to,
// each shown as its first logical block, disk address and length.
int extents(struct vnode* vp, int bsize) {
    int runs = 0;
    int64_t next = -1, start = 0, first = 0;
    (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    for (int64_t lbn = 0; lbn <= kFile / bsize; lbn++) {
        int64_t bn = -1;
        if (lbn < kFile / bsize && (VOP_BMAP(vp, lbn, nullptr, &bn, nullptr) != 0 || bn < 0)) {
            runs = -1;
            break;
        }
        if (bn == next) {
            next = bn + bsize / DEV_BSIZE;
            continue;
        }
        if (lbn > 0)
            kern::printf("# ffs_bench: blocks %lld-%lld at sector %lld\n", static_cast<long long>(first),
                         static_cast<long long>(lbn - 1), static_cast<long long>(start));
        runs++;
        first = lbn;
        start = bn;
        next = bn + bsize / DEV_BSIZE;
    }
    (void)VOP_UNLOCK(vp);
    return runs - 1;
}

}  // namespace

// A program's write of 1 MiB in 64 KiB calls, then its fsync.
extern "C" __attribute__((noinline)) int bench_ffs_write_1m(struct vnode* vp, const unsigned char* buf) {
    return ffs_board::write_and_fsync(vp, buf, kFile, kChunk);
}

// A program's read of 1 MiB in 64 KiB calls.
extern "C" __attribute__((noinline)) int bench_ffs_read_1m(struct vnode* vp, unsigned char* buf) {
    return ffs_board::read_whole(vp, buf, kFile, kChunk);
}

extern "C" __attribute__((noinline)) int bench_ffs_warm_read_1m(struct vnode* vp, unsigned char* buf) {
    const int error = bench_ffs_read_1m(vp, buf);
    // Keeps the call a call, so that the profile window closes here.
    __asm__ volatile("" ::: "memory");
    return error;
}

extern "C" __attribute__((noinline)) int bench_kcopy_1m(const unsigned char* from, unsigned char* to) {
    return kcopy(from, to, kFile);
}

KTEST_AT(ffs_bench, one_mib_written_then_read_cold_and_warm, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("ffs_bench")) return;
    ktest_clock::running_clock clock;
    struct wd_softc* wd = ffs_board::configure({}) ? ffs_board::wd_unit(0) : nullptr;
    KT_ASSERT_TRUE(wd != nullptr);
    KT_ASSERT_EQ(ffs_board::load_ffs(), 0);
    struct iostat_entry* st = iostat_find("wd0");
    KT_ASSERT_TRUE(st != nullptr);
    ffs_board::make_node(kDevPath + 1, VBLK, wd_makedev(16, 0, RAW_PART));
    ffs_board::make_node(kMountPoint + 1, VDIR, 0);
    KT_ASSERT_EQ(ffs_board::mount_ffs(kDevPath, kMountPoint, 0, &mounted), 0);
    const int bsize = VFSTOUFS(mounted)->ms_fs->fs_bsize;
    kern::printf("# ffs_bench: block %d, fragment %d, maxcontig %d\n", bsize,
                 static_cast<int>(VFSTOUFS(mounted)->ms_fs->fs_fsize),
                 static_cast<int>(VFSTOUFS(mounted)->ms_fs->fs_maxcontig));

    auto* src = static_cast<unsigned char*>(kmem_alloc(kFile, KM_SLEEPOK));
    auto* dst = static_cast<unsigned char*>(kmem_alloc(kFile, KM_SLEEPOK));
    ffs_board::fill_pattern(src, kFile);

    struct vnode* vp = ffs_board::create_in_root(mounted, "seq");
    KT_ASSERT_TRUE(vp != nullptr);

    // 1. Sequential write and fsync: no reads, few large writes.
    io_counts before = ffs_board::io_sample(st);
    KT_EXPECT_EQ(bench_ffs_write_1m(vp, src), 0);
    const io_counts wr = ffs_board::io_since(before, ffs_board::io_sample(st));
    ffs_board::io_show("ffs_bench", "write 1 MiB + fsync", wr);
    KT_EXPECT_EQ(wr.rxfer, 0u);
    KT_EXPECT_GE(wr.wbytes, static_cast<uint64_t>(kFile));
    KT_EXPECT_LE(wr.wxfer, kMaxWrites);
    // Beyond the data: the indirect block (new, then filled) and the inode.
    KT_EXPECT_LE(wr.wbytes, static_cast<uint64_t>(kFile + 4 * bsize));
    const int runs = extents(vp, bsize);
    kern::printf("# ffs_bench: the file lies in %d extent(s)\n", runs);
    // The first indirect block sits between the direct blocks and the rest.
    KT_EXPECT_GE(runs, 1);
    KT_EXPECT_LE(runs, 2);
    vrele(vp);

    // 2. Cold read after a remount: nothing of the file is cached.
    KT_ASSERT_EQ(ffs_board::unmount_ffs(mounted), 0);
    KT_ASSERT_EQ(ffs_board::mount_ffs(kDevPath, kMountPoint, 0, &mounted), 0);
    vp = nullptr;
    KT_ASSERT_EQ(namei_simple_kernel(kFilePath, NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
    memset(dst, 0, kFile);
    before = ffs_board::io_sample(st);
    KT_EXPECT_EQ(bench_ffs_read_1m(vp, dst), 0);
    const io_counts rd = ffs_board::io_since(before, ffs_board::io_sample(st));
    ffs_board::io_show("ffs_bench", "cold read 1 MiB", rd);
    KT_EXPECT_MEMEQ(dst, src, kFile);
    KT_EXPECT_EQ(rd.wxfer, 0u);
    KT_EXPECT_LE(rd.rxfer, kMaxReads);
    // Each block once, and the indirect block: read-ahead stops at the end.
    KT_EXPECT_LE(rd.rbytes, static_cast<uint64_t>(kFile + bsize));

    // 3. Warm reads beside plain copies of the same size.
    before = ffs_board::io_sample(st);
    int errors = 0;
    for (int i = 0; i < kWarmRounds; i++) {
        errors |= bench_ffs_warm_read_1m(vp, dst);
        errors |= bench_kcopy_1m(src, dst);
    }
    KT_EXPECT_EQ(errors, 0);
    const io_counts warm = ffs_board::io_since(before, ffs_board::io_sample(st));
    ffs_board::io_show("ffs_bench", "warm reads", warm);
    KT_EXPECT_EQ(warm.rxfer, 0u);
    KT_EXPECT_MEMEQ(dst, src, kFile);
    vrele(vp);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mounted), 0);
    kmem_free(src, kFile);
    kmem_free(dst, kFile);
}
