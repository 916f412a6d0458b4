// The cost of mapping file clusters on the board: an empty FAT32 volume
// (4 KiB clusters, made by mkfs.fat; fs/msdosfs/tests/fmt.ktests.cmake) on
// wd0 gets a 4 MiB file's chain from the allocator, the buffer cache is
// emptied, and every cluster of the file is mapped in order, as a cold
// sequential read maps them.  tools/bench-kernel.sh boots this case with
// "msdosfs_fat_bench" on the command line and profiles pcbmap and
// bench_msdosfs_map_4m for instructions.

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
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/tests/ffs_board_support.h"
#include "vfs/vfs_internal.h"

namespace {

constexpr uint32_t kFileBytes = 4u << 20;
const char kDevPath[] = "/wd0d";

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
