// The log-structured segment writer's cost on the board over the real
// disk path: an empty image of ufs/tests/ffs_bench.manifest's tree
// (8 KiB blocks, 1 KiB fragments, 1 MiB segments) on wd0 mounted on a
// tmpfs directory, 1 MiB written to a new file in 64 KiB calls and
// fsynced.  The fsync returns once a checkpoint holding the file is on the
// disk, both superblocks included, so every transfer the write costs is
// counted: data, summaries, inode and indirect blocks, ifile, superblocks.
// tools/bench-kernel.sh boots this case with "lfs_bench" on the command
// line and profiles bench_lfs_write_1m for instructions.

#include <stdint.h>

#include "dev/ata/wdvar.h"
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
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/tests/ffs_board_support.h"

namespace {

constexpr int kFile = 1 << 20;
constexpr int kChunk = 65536;
const char kDevPath[] = "/wd0d";
const char kMountPoint[] = "/lfsbench";

// The log's cost of 1 MiB: at most 22 write transfers and 1.1 MiB on the
// device, whatever the writer adds to the data.
constexpr uint64_t kMaxWrites = 22;
constexpr uint64_t kMaxWriteBytes = kFile + kFile / 10;

using ffs_board::io_counts;

int load_lfs() {
    if (vfs_getopsbyname("lfs") == nullptr) return modinfo_lfs.mi_modcmd(MODULE_CMD_INIT, nullptr);
    return 0;
}

}  // namespace

// A program's write of 1 MiB in 64 KiB calls, then its fsync.
extern "C" __attribute__((noinline)) int bench_lfs_write_1m(struct vnode* vp, const unsigned char* buf) {
    return ffs_board::write_and_fsync(vp, buf, kFile, kChunk);
}

KTEST_AT(lfs_bench, one_mib_written_and_fsynced, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("lfs_bench")) return;
    ktest_clock::running_clock clock;
    struct wd_softc* wd = ffs_board::configure({}) ? ffs_board::wd_unit(0) : nullptr;
    KT_ASSERT_TRUE(wd != nullptr);
    KT_ASSERT_EQ(load_lfs(), 0);
    struct iostat_entry* st = iostat_find("wd0");
    KT_ASSERT_TRUE(st != nullptr);
    ffs_board::make_node(kDevPath + 1, VBLK, wd_makedev(16, 0, RAW_PART));
    ffs_board::make_node(kMountPoint + 1, VDIR, 0);
    // The mount's data is the device path alone.
    char* fspec = nullptr;
    struct mount* mounted = nullptr;
    KT_ASSERT_EQ(ffs_board::mount_with("lfs", kDevPath, kMountPoint, 0, &fspec, sizeof fspec, &mounted), 0);

    auto* src = static_cast<unsigned char*>(kmem_alloc(kFile, KM_SLEEPOK));
    ffs_board::fill_pattern(src, kFile);
    struct vnode* vp = ffs_board::create_in_root(mounted, "seq");
    KT_ASSERT_TRUE(vp != nullptr);

    const io_counts before = ffs_board::io_sample(st);
    KT_EXPECT_EQ(bench_lfs_write_1m(vp, src), 0);
    const io_counts wr = ffs_board::io_since(before, ffs_board::io_sample(st));
    ffs_board::io_show("lfs_bench", "write 1 MiB + fsync", wr);
    KT_EXPECT_GE(wr.wbytes, static_cast<uint64_t>(kFile));
    KT_EXPECT_LE(wr.wbytes, kMaxWriteBytes);
    KT_EXPECT_LE(wr.wxfer, kMaxWrites);
    vrele(vp);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mounted), 0);
    kmem_free(src, kFile);
}
