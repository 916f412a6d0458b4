// A cold read of a 4 MiB file from cd0 (the ATAPI CD model on the second
// IDE channel, Ultra-DMA, strict caches), in a program's 64 KiB calls: the
// block map's 64 KiB runs read it in 64 whole runs after the read path's
// start, each byte once.  The image is
// made at build time (bench.ktests.cmake): one file "big" whose every
// 2048-byte block starts with its block number.  tools/bench-kernel.sh
// reads the "# cd9660_bench:" line.

#include <machine/bootconfig.h>

#include "dev/scsipi/cdvar.h"
#include "fs/cd9660/cd9660_mount.h"
#include "kern/kern_module_standin.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/device.h"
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

namespace {

constexpr int kFile = 4 << 20;
constexpr int kChunk = 65536;
constexpr int kBlock = 2048;
// The goal is 70: 64 runs and a few more.  The shared read path faults
// the first pages of a cold file in one page at a time until read-ahead
// has 128 KiB due, which costs 8 transfers before the runs take over (the
// same start costs ext2's 1 MiB bench its one transfer over its goal):
// 72 here, every byte read once.
constexpr uint64_t kMaxReads = 72;
const char kDevPath[] = "/cd0c";
const char kMountPoint[] = "/isobench";
const char kFilePath[] = "/isobench/big";

int load_cd9660() {
    if (vfs_getopsbyname("cd9660") == nullptr) return modinfo_cd9660.mi_modcmd(MODULE_CMD_INIT, nullptr);
    return 0;
}

int mount_cd(struct mount** mpp) {
    struct cd9660_args args{};
    return ffs_board::mount_with("cd9660", kDevPath, kMountPoint, MNT_RDONLY, &args, sizeof args, mpp);
}

bool pattern_holds(const unsigned char* buf) {
    for (int b = 0; b < kFile / kBlock; b++) {
        uint32_t got;
        memcpy(&got, buf + static_cast<size_t>(b) * kBlock, sizeof got);
        if (got != static_cast<uint32_t>(b)) return false;
    }
    return true;
}

}  // namespace

// A program's read of 4 MiB in 64 KiB calls.
extern "C" __attribute__((noinline)) int bench_cd9660_read_4m(struct vnode* vp, unsigned char* buf) {
    return ffs_board::read_whole(vp, buf, kFile, kChunk);
}

KTEST_AT(cd9660_bench, four_mib_read_cold_from_cd0, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("cd9660_bench")) return;
    ktest_clock::running_clock clock;
    ffs_board::setup s;
    s.ndrives = 0;
    KT_ASSERT_TRUE(ffs_board::configure(s));
    KT_ASSERT_TRUE(device_find_by_xname("cd0") != nullptr);
    KT_ASSERT_EQ(load_cd9660(), 0);
    struct iostat_entry* st = iostat_find("cd0");
    KT_ASSERT_TRUE(st != nullptr);
    ffs_board::make_node(kDevPath + 1, VBLK, MAKEDISKDEV(bdevsw_lookup_major(&cd_bdevsw), 0, RAW_PART));
    ffs_board::make_node(kMountPoint + 1, VDIR, 0);
    struct mount* mounted = nullptr;
    KT_ASSERT_EQ(mount_cd(&mounted), 0);

    struct vnode* vp = nullptr;
    KT_ASSERT_EQ(namei_simple_kernel(kFilePath, NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
    auto* dst = static_cast<unsigned char*>(kmem_zalloc(kFile, KM_SLEEPOK));
    const ffs_board::io_counts before = ffs_board::io_sample(st);
    KT_EXPECT_EQ(bench_cd9660_read_4m(vp, dst), 0);
    const ffs_board::io_counts rd = ffs_board::io_since(before, ffs_board::io_sample(st));
    ffs_board::io_show("cd9660_bench", "cold read 4 MiB", rd);
    KT_EXPECT_TRUE(pattern_holds(dst));
    KT_EXPECT_EQ(rd.rbytes, static_cast<uint64_t>(kFile));
    KT_EXPECT_LE(rd.rxfer, kMaxReads);
    vrele(vp);
    kmem_free(dst, kFile);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mounted), 0);
}
