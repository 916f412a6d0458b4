// The cost of mapping file clusters on the board, over an empty FAT32
// volume (4 KiB clusters, made by mkfs.fat; fs/msdosfs/tests/
// fmt.ktests.cmake) on wd0.  "msdosfs_fat_bench" on the command line: a
// 4 MiB chain from the allocator, the buffer cache emptied, every cluster
// mapped in order as a cold sequential read maps them.
// "msdosfs_fat_read_bench": the volume mounted, a 4 MiB file written and
// synced, then read back cold after a remount.  Profile pcbmap and the
// bench_msdosfs_* functions for instructions.

#include <stdint.h>

#include "dev/ata/wdvar.h"
#include "fs/msdosfs/bpb.h"
#include "fs/msdosfs/denode.h"
#include "fs/msdosfs/direntry.h"
#include "fs/msdosfs/fat.h"
#include "fs/msdosfs/msdosfsmount.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/disklabel.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/iostat.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "kern/kern_module_standin.h"
#include "ufs/tests/ffs_board_support.h"
#include "vfs/vfs_internal.h"

namespace {

constexpr uint32_t kFileBytes = 4u << 20;
const char kDevPath[] = "/wd0d";
const char kMountPoint[] = "/fatbench";
const char kFilePath[] = "/fatbench/seq";
constexpr int kChunk = 65536;
// 64 runs of 64 KiB and the FAT block.
constexpr uint64_t kMaxReads = 70;

int mount_msdos(int flags, struct mount** mpp) {
    struct msdosfs_args args{};
    args.mask = args.dirmask = 0755;
    args.flags = FATMNT_VERSIONED;
    args.version = MSDOSFSMNT_VERSION;
    return ffs_board::mount_with("msdos", kDevPath, kMountPoint, flags, &args, sizeof args, mpp);
}

using ffs_board::io_counts;

struct bench_volume {
    struct msdosfs_volume vol;
    uint32_t* map = nullptr;
    size_t map_bytes = 0;
};

int open_volume(struct vnode* devvp, bench_volume* bv) NO_THREAD_SAFETY_ANALYSIS {
    memset(static_cast<void*>(&bv->vol), 0, sizeof bv->vol);
    bv->vol.devvp = devvp;
    mutex_init(&bv->vol.alloc_lock, MUTEX_DEFAULT, SPL_NONE);
    int error = msdosfs_read_bootsector(&bv->vol, false);
    if (error != 0) return error;
    bv->map_bytes = (bv->vol.max_cluster + 32) / 32 * sizeof(uint32_t);
    bv->map = static_cast<uint32_t*>(kmem_alloc(bv->map_bytes, KM_SLEEPOK));
    bv->vol.inuse_map = bv->map;
    return fillinusemap(&bv->vol);
}

int empty_cache(struct vnode* devvp) {
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    const int error = vinvalbuf(devvp, V_SAVE, NOCRED, curlwp, false, 0);
    (void)VOP_UNLOCK(devvp);
    return error;
}

}  // namespace

// Maps file clusters 0 .. n - 1 of dep in order; the number of clusters
// that did not follow their predecessor on disk, or -1 on an error.
extern "C" __attribute__((noinline)) int bench_msdosfs_map_4m(struct denode* dep, uint32_t n) {
    int jumps = 0;
    uint32_t prev = 0;
    for (uint32_t cn = 0; cn < n; cn++) {
        int64_t bn = 0;
        uint32_t vcn = 0;
        int size = 0;
        if (pcbmap(dep, cn, &bn, &vcn, &size) != 0) return -1;
        if (cn != 0 && vcn != prev + 1) jumps++;
        prev = vcn;
    }
    return jumps;
}

KTEST_AT(msdosfs_fat_bench, map_4m_cold, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("msdosfs_fat_bench")) return;
    ktest_clock::running_clock clock;
    struct wd_softc* wd = ffs_board::configure({}) ? ffs_board::wd_unit(0) : nullptr;
    KT_ASSERT_TRUE(wd != nullptr);
    struct iostat_entry* st = iostat_find("wd0");
    KT_ASSERT_TRUE(st != nullptr);
    struct vnode* devvp = nullptr;
    KT_ASSERT_EQ(bdevvp(wd_makedev(16, 0, RAW_PART), &devvp), 0);
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    KT_ASSERT_EQ(VOP_OPEN(devvp, FREAD | FWRITE, NOCRED), 0);
    (void)VOP_UNLOCK(devvp);

    auto* bv = static_cast<bench_volume*>(kmem_zalloc(sizeof(bench_volume), KM_SLEEPOK));
    KT_ASSERT_EQ(open_volume(devvp, bv), 0);
    KT_ASSERT_TRUE(FAT32(&bv->vol));
    const uint32_t clusters = kFileBytes / bv->vol.cluster_bytes;
    kern::printf("# msdosfs_fat_bench: cluster %lu bytes, %lu clusters\n", static_cast<unsigned long>(bv->vol.cluster_bytes),
                 static_cast<unsigned long>(clusters));

    auto* dep = static_cast<struct denode*>(kmem_zalloc(sizeof(struct denode), KM_SLEEPOK));
    dep->volume = &bv->vol;
    dep->devvp = devvp;
    dep->attributes = ATTR_ARCHIVE;
    fc_purge(dep, 0);
    KT_ASSERT_EQ(extendfile(dep, clusters, nullptr, nullptr, 0), 0);
    dep->file_size = kFileBytes;

    // Cold: the FAT is read again from the disk.
    KT_ASSERT_EQ(empty_cache(devvp), 0);
    fc_purge(dep, 0);
    const io_counts before = ffs_board::io_sample(st);
    const int jumps = bench_msdosfs_map_4m(dep, clusters);
    const io_counts rd = ffs_board::io_since(before, ffs_board::io_sample(st));
    ffs_board::io_show("msdosfs_fat_bench", "map 4 MiB cold", rd);
    KT_EXPECT_GE(jumps, 0);
    // One 64 KiB FAT block holds the whole chain's entries.
    KT_EXPECT_LE(rd.rxfer, 2u);
    KT_EXPECT_EQ(rd.wxfer, 0u);

    KT_EXPECT_EQ(freeclusterchain(&bv->vol, dep->start_cluster), 0);
    KT_EXPECT_EQ(empty_cache(devvp), 0);
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    (void)VOP_CLOSE(devvp, FREAD | FWRITE, NOCRED);
    vput(devvp);
    mutex_destroy(&bv->vol.alloc_lock);
    kmem_free(bv->map, bv->map_bytes);
    kmem_free(dep, sizeof(struct denode));
    kmem_free(bv, sizeof(bench_volume));
}

// A program's write of the whole file in 64 KiB calls, then its fsync.
extern "C" __attribute__((noinline)) int bench_msdosfs_write_4m(struct vnode* vp, const unsigned char* buf) {
    return ffs_board::write_and_fsync(vp, buf, static_cast<int>(kFileBytes), kChunk);
}

// A program's read of the whole file in 64 KiB calls.
extern "C" __attribute__((noinline)) int bench_msdosfs_read_4m(struct vnode* vp, unsigned char* buf) {
    return ffs_board::read_whole(vp, buf, static_cast<int>(kFileBytes), kChunk);
}

KTEST_AT(msdosfs_fat_bench, read_4m_cold, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("msdosfs_fat_read_bench")) return;
    ktest_clock::running_clock clock;
    struct wd_softc* wd = ffs_board::configure({}) ? ffs_board::wd_unit(0) : nullptr;
    KT_ASSERT_TRUE(wd != nullptr);
    if (vfs_getopsbyname("msdos") == nullptr) KT_ASSERT_EQ(modinfo_msdos.mi_modcmd(MODULE_CMD_INIT, nullptr), 0);
    struct iostat_entry* st = iostat_find("wd0");
    KT_ASSERT_TRUE(st != nullptr);
    ffs_board::make_node(kDevPath + 1, VBLK, wd_makedev(16, 0, RAW_PART));
    ffs_board::make_node(kMountPoint + 1, VDIR, 0);
    struct mount* mounted = nullptr;
    KT_ASSERT_EQ(mount_msdos(0, &mounted), 0);

    auto* src = static_cast<unsigned char*>(kmem_alloc(kFileBytes, KM_SLEEPOK));
    auto* dst = static_cast<unsigned char*>(kmem_alloc(kFileBytes, KM_SLEEPOK));
    ffs_board::fill_pattern(src, kFileBytes);
    struct vnode* vp = ffs_board::create_in_root(mounted, "seq");
    KT_ASSERT_TRUE(vp != nullptr);
    io_counts before = ffs_board::io_sample(st);
    KT_EXPECT_EQ(bench_msdosfs_write_4m(vp, src), 0);
    ffs_board::io_show("msdosfs_fat_bench", "write 4 MiB + fsync", ffs_board::io_since(before, ffs_board::io_sample(st)));
    vrele(vp);

    // Cold: nothing of the file or the FAT is cached after the remount.
    KT_ASSERT_EQ(ffs_board::unmount_ffs(mounted), 0);
    KT_ASSERT_EQ(mount_msdos(MNT_RDONLY, &mounted), 0);
    vp = nullptr;
    KT_ASSERT_EQ(namei_simple_kernel(kFilePath, NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
    memset(dst, 0, kFileBytes);
    before = ffs_board::io_sample(st);
    KT_EXPECT_EQ(bench_msdosfs_read_4m(vp, dst), 0);
    const io_counts rd = ffs_board::io_since(before, ffs_board::io_sample(st));
    ffs_board::io_show("msdosfs_fat_bench", "cold read 4 MiB", rd);
    KT_EXPECT_MEMEQ(dst, src, kFileBytes);
    KT_EXPECT_EQ(rd.wxfer, 0u);
    KT_EXPECT_LE(rd.rxfer, kMaxReads);
    vrele(vp);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mounted), 0);
    kmem_free(src, kFileBytes);
    kmem_free(dst, kFileBytes);
}
