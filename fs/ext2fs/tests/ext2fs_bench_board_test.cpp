// ext2 throughput on the board over the real disk path: an image made by
// mke2fs (4 KiB blocks) on wd0 mounted on a tmpfs directory, 1 MiB
// written to a new file in 64 KiB calls and synced, then read back cold
// after a remount.  The disk's transfer counts come from its statistics
// record (what hw.iostats exports); tools/bench-kernel.sh boots this case
// with "ext2fs_bench" on the command line and profiles the bench_ext2fs_*
// functions for instructions.

#include <stdint.h>

#include "dev/ata/wdvar.h"
#include "fs/ext2fs/ext2fs.h"
#include "kern/kern_module_standin.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/disklabel.h"
#include "sys/errno.h"
#include "sys/iostat.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/tests/ffs_board_support.h"
#include "ufs/ufs/ufsmount.h"

namespace {

constexpr int kFile = 1 << 20;
constexpr int kChunk = 65536;
const char kDevPath[] = "/wd0d";
const char kMountPoint[] = "/ext2bench";
const char kFilePath[] = "/ext2bench/seq";

// Transfers for 1 MiB each way: 16 runs of 64 KiB, the indirect block,
// the inode, the bitmaps and the descriptors with the superblock.
constexpr uint64_t kMaxWrites = 24;
// The goal is 24; the shared read path reads the first pages of a cold
// file one page at a time until read-ahead opens its window, which costs
// one transfer more with 4 KiB blocks (the fast file system reads the same
// file on 4 KiB blocks in 25 too).
constexpr uint64_t kMaxReads = 25;

using ffs_board::io_counts;

int load_ext2fs() {
    if (vfs_getopsbyname("ext2fs") == nullptr) return modinfo_ext2fs.mi_modcmd(MODULE_CMD_INIT, nullptr);
    return 0;
}

}  // namespace

// A program's write of 1 MiB in 64 KiB calls, then its fsync.
extern "C" __attribute__((noinline)) int bench_ext2fs_write_1m(struct vnode* vp, const unsigned char* buf) {
    return ffs_board::write_and_fsync(vp, buf, kFile, kChunk);
}

// A program's read of 1 MiB in 64 KiB calls.
extern "C" __attribute__((noinline)) int bench_ext2fs_read_1m(struct vnode* vp, unsigned char* buf) {
    return ffs_board::read_whole(vp, buf, kFile, kChunk);
}

KTEST_AT(ext2fs_bench, one_mib_written_then_read_cold, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("ext2fs_bench")) return;
    ktest_clock::running_clock clock;
    struct wd_softc* wd = ffs_board::configure({}) ? ffs_board::wd_unit(0) : nullptr;
    KT_ASSERT_TRUE(wd != nullptr);
    KT_ASSERT_EQ(load_ext2fs(), 0);
    struct iostat_entry* st = iostat_find("wd0");
    KT_ASSERT_TRUE(st != nullptr);
    ffs_board::make_node(kDevPath + 1, VBLK, wd_makedev(16, 0, RAW_PART));
    ffs_board::make_node(kMountPoint + 1, VDIR, 0);
    struct mount* mounted = nullptr;
    KT_ASSERT_EQ(ffs_board::mount_fs("ext2fs", kDevPath, kMountPoint, 0, &mounted), 0);
    kern::printf("# ext2fs_bench: block %d\n", static_cast<int>(VFSTOUFS(mounted)->ms_e2fs->e2s_bsize));

    auto* src = static_cast<unsigned char*>(kmem_alloc(kFile, KM_SLEEPOK));
    auto* dst = static_cast<unsigned char*>(kmem_alloc(kFile, KM_SLEEPOK));
    ffs_board::fill_pattern(src, kFile);

    struct vnode* vp = ffs_board::create_in_root(mounted, "seq");
    KT_ASSERT_TRUE(vp != nullptr);

    // 1. Sequential write and fsync: no reads, few large writes.
    io_counts before = ffs_board::io_sample(st);
    KT_EXPECT_EQ(bench_ext2fs_write_1m(vp, src), 0);
    const io_counts wr = ffs_board::io_since(before, ffs_board::io_sample(st));
    ffs_board::io_show("ext2fs_bench", "write 1 MiB + fsync", wr);
    // No data read: whole aligned blocks need no read before their write.
    // The first allocation reads its group's block bitmap, metadata the
    // mount did not load.
    KT_EXPECT_LE(wr.rxfer, 1u);
    KT_EXPECT_LE(wr.rbytes, static_cast<uint64_t>(VFSTOUFS(mounted)->ms_e2fs->e2s_bsize));
    KT_EXPECT_GE(wr.wbytes, static_cast<uint64_t>(kFile));
    KT_EXPECT_LE(wr.wxfer, kMaxWrites);
    vrele(vp);

    // 2. Cold read after a remount: nothing of the file is cached.
    KT_ASSERT_EQ(ffs_board::unmount_ffs(mounted), 0);
    KT_ASSERT_EQ(ffs_board::mount_fs("ext2fs", kDevPath, kMountPoint, 0, &mounted), 0);
    vp = nullptr;
    KT_ASSERT_EQ(namei_simple_kernel(kFilePath, NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
    memset(dst, 0, kFile);
    before = ffs_board::io_sample(st);
    KT_EXPECT_EQ(bench_ext2fs_read_1m(vp, dst), 0);
    const io_counts rd = ffs_board::io_since(before, ffs_board::io_sample(st));
    ffs_board::io_show("ext2fs_bench", "cold read 1 MiB", rd);
    KT_EXPECT_MEMEQ(dst, src, kFile);
    KT_EXPECT_EQ(rd.wxfer, 0u);
    KT_EXPECT_LE(rd.rxfer, kMaxReads);
    vrele(vp);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mounted), 0);
    kmem_free(src, kFile);
    kmem_free(dst, kFile);
}
