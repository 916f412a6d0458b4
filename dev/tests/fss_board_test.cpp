// The snapshot device on the board over the real disk path: a fast file
// system on wd0 (M5229, channel 0, drive 0) mounted on a tmpfs directory,
// frozen by fss0 with its backing store a file of the tmpfs root.  The
// files change after the snapshot; the unit must still show every cluster
// as it was, while the live disk differs.  The frozen image is then copied
// onto wd1 (drive 1) and, once the unit is unconfigured, the backing store
// onto wd2 (channel 1); the file system is left mounted so that the live
// disk stays as the snapshot left it.  dev/tests/fss_board_check.py holds
// the copy against the original image's tree with the image checker and
// the independent readers, and rebuilds it from the store and the live
// disk.  Runs only with "fss_board" on the command line.

#include <stdint.h>

#include <machine/bootconfig.h>
#include <machine/intr.h>

#include "arch/arm/tests/user_window.h"
#include "dev/ata/wdvar.h"
#include "dev/fssvar.h"
#include "fs/tmpfs/tests/tmpfs_test_nodes.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disklabel.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/fstrans.h"
#include "sys/iostat.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pserialize.h"
#include "sys/rnd.h"
#include "sys/stat.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vfs_hooks.h"
#include "sys/vnode.h"
#include "sys/workqueue.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/tests/ffs_board_support.h"
#include "ufs/ufs/ufs_mountargs.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_readahead.h"

namespace {

constexpr int kChunk = 65536;
const char kDevPath[] = "/wd0d";
const char kCopyPath[] = "/wd1d";
const char kStorePath[] = "/wd2d";
const char kMountPoint[] = "/fsssnap";

// The strings of the mount and configuration calls come from a program:
// a page lent to user mode.
struct alignas(4096) user_page {
    char type[8];
    char path[32];
    char fspec[32];
    char store[32];
};
user_page upage;

struct mount* mounted;

// The snapshot unit attaches once the device tree is up.
bool configure(int ndrives) {
    ffs_board::setup disks;
    disks.ndrives = ndrives;
    disks.serialize = true;
    disks.attach = [] { fssattach(1); };
    return ffs_board::configure(disks);
}

int configure_snapshot(dev_t dev) {
    ktest_user::user_window w(&upage);
    strlcpy(upage.path, kMountPoint, sizeof upage.path);
    strlcpy(upage.store, "/fss.bs", sizeof upage.store);
    struct fss_set fs{};
    fs.fss_mount = upage.path;
    fs.fss_bstore = upage.store;
    fs.fss_csize = 0;
    return fss_ioctl(dev, FSSIOCSET, &fs, FREAD | FWRITE, curlwp);
}

// One read of a block device straight through its strategy routine.
int dev_read(dev_t dev, int64_t blkno, void* data, int len, void (*strategy)(struct buf*)) {
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_flags = B_READ;
    bp->b_cflags = BC_BUSY;
    bp->b_dev = dev;
    bp->b_blkno = bp->b_rawblkno = blkno;
    bp->b_data = data;
    bp->b_bcount = bp->b_resid = len;
    strategy(bp);
    const int error = biowait(bp);
    putiobuf(bp);
    return error;
}

// Opens a disk node of the tmpfs root for writing: its vnode, locked.
struct vnode* open_disk(const char* path) {
    ktest_user::user_window w(&upage);
    strlcpy(upage.fspec, path, sizeof upage.fspec);
    struct pathbuf* pb = nullptr;
    if (pathbuf_copyin(upage.fspec, &pb) != 0) return nullptr;
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.cred = kauth_cred_get();
    const int error = vn_open(&nd, FREAD | FWRITE, 0);
    pathbuf_destroy(pb);
    return error == 0 ? nd.result_vp : nullptr;
}

int close_disk(struct vnode* vp) {
    int error = VOP_FSYNC(vp, kauth_cred_get(), FSYNC_WAIT, 0, 0);
    (void)VOP_UNLOCK(vp);
    const int cerror = vn_close(vp, FREAD | FWRITE, kauth_cred_get());
    return error != 0 ? error : cerror;
}

uint64_t fnv1a(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// A file of the mounted file system written with a pattern and synced.
void write_file(const char* name, int len, int seed) {
    struct vnode* root = nullptr;
    KT_ASSERT_EQ(VFS_ROOT(mounted, &root), 0);
    (void)VOP_UNLOCK(root);
    struct vnode* vp = tmpfs_test::make(root, name, VREG);
    vrele(root);
    KT_ASSERT_TRUE(vp != nullptr);
    auto* buf = static_cast<uint8_t*>(kmem_alloc(static_cast<size_t>(len), KM_SLEEPOK));
    for (int i = 0; i < len; i++) buf[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 9));
    KT_EXPECT_EQ(vn_rdwr(UIO_WRITE, vp, buf, len, 0, UIO_SYSSPACE, 0, kauth_cred_get(), nullptr, curlwp), 0);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    KT_EXPECT_EQ(VOP_FSYNC(vp, kauth_cred_get(), FSYNC_WAIT, 0, 0), 0);
    (void)VOP_UNLOCK(vp);
    vrele(vp);
    kmem_free(buf, static_cast<size_t>(len));
}

}  // namespace

KTEST_AT(fss, frozen_image_of_a_disk_file_system, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("fss_board")) return;
    ktest_clock::running_clock clock;
    KT_ASSERT_TRUE(configure(3));
    KT_ASSERT_EQ(ffs_board::load_ffs(), 0);
    ffs_board::make_node(kDevPath + 1, VBLK, wd_makedev(16, 0, RAW_PART));
    ffs_board::make_node(kCopyPath + 1, VBLK, wd_makedev(16, 1, RAW_PART));
    ffs_board::make_node(kStorePath + 1, VBLK, wd_makedev(16, 2, RAW_PART));
    ffs_board::make_node(kMountPoint + 1, VDIR, 0);
    KT_ASSERT_EQ(ffs_board::mount_ffs(kDevPath, kMountPoint, 0, &mounted), 0);
    // The test point's root was mounted by hand: its statistics (the I/O
    // size of a store on it) were never taken.
    KT_ASSERT_EQ(VFS_STATVFS(rootvnode->v_mount, &rootvnode->v_mount->mnt_stat), 0);
    struct vnode* store = tmpfs_test::make(rootvnode, "fss.bs", VREG);
    KT_ASSERT_TRUE(store != nullptr);
    vrele(store);

    const dev_t fss0 = devsw_dev(163, 0);
    const dev_t wd0 = wd_makedev(16, 0, RAW_PART);
    KT_ASSERT_EQ(fss_open(fss0, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    KT_ASSERT_EQ(configure_snapshot(fss0), 0);
    auto* sc = static_cast<struct fss_softc*>(device_lookup_private(&fss_cd, 0));
    KT_ASSERT_TRUE(sc != nullptr);
    KT_EXPECT_EQ(sc->sc_clmask + 1, static_cast<uint32_t>(kChunk));
    const uint32_t nchunks = sc->sc_clcount;
    const size_t bytes = static_cast<size_t>(nchunks) * kChunk;

    auto* buf = static_cast<uint8_t*>(kmem_alloc(kChunk, KM_SLEEPOK));
    auto* frozen = static_cast<uint64_t*>(kmem_alloc(nchunks * sizeof(uint64_t), KM_SLEEPOK));
    for (uint32_t i = 0; i < nchunks; i++) {
        KT_ASSERT_EQ(dev_read(fss0, static_cast<int64_t>(i) * (kChunk / 512), buf, kChunk, fss_strategy), 0);
        frozen[i] = fnv1a(buf, kChunk);
    }

    write_file("after-snapshot", 300000, 3);
    write_file("second", 20000, 9);
    // Everything the file system still holds goes out while the snapshot
    // is there to see it.
    KT_EXPECT_EQ(VFS_SYNC(mounted, MNT_WAIT, kauth_cred_get()), 0);

    uint32_t live_changed = 0, snap_changed = 0;
    for (uint32_t i = 0; i < nchunks; i++) {
        KT_ASSERT_EQ(dev_read(wd0, static_cast<int64_t>(i) * (kChunk / 512), buf, kChunk, bdev_strategy), 0);
        if (fnv1a(buf, kChunk) != frozen[i]) live_changed++;
        KT_ASSERT_EQ(dev_read(fss0, static_cast<int64_t>(i) * (kChunk / 512), buf, kChunk, fss_strategy), 0);
        if (fnv1a(buf, kChunk) != frozen[i]) snap_changed++;
    }
    struct fss_get st{};
    KT_ASSERT_EQ(fss_ioctl(fss0, FSSIOCGET, &st, FREAD, curlwp), 0);
    kern::printf("# fss: %u clusters, %u changed on the disk, %u changed in the snapshot, %u in the store\n",
                 static_cast<unsigned>(nchunks), static_cast<unsigned>(live_changed),
                 static_cast<unsigned>(snap_changed), static_cast<unsigned>(st.fsg_bs_size));
    KT_EXPECT_GT(live_changed, 0u);
    KT_EXPECT_EQ(snap_changed, 0u);
    KT_EXPECT_GT(st.fsg_bs_size, 1u);
    KT_EXPECT_EQ(st.fsg_mount_size, static_cast<uint64_t>(nchunks));

    // The frozen image onto the second drive, through its node.
    {
        struct vnode* cvp = open_disk(kCopyPath);
        KT_ASSERT_TRUE(cvp != nullptr);
        int werror = 0;
        for (size_t off = 0; off < bytes && werror == 0; off += kChunk) {
            werror = dev_read(fss0, static_cast<int64_t>(off / 512), buf, kChunk, fss_strategy);
            if (werror == 0)
                werror = vn_rdwr(UIO_WRITE, cvp, buf, kChunk, static_cast<off_t>(off), UIO_SYSSPACE, IO_NODELOCKED,
                                 kauth_cred_get(), nullptr, curlwp);
        }
        KT_EXPECT_EQ(werror, 0);
        KT_EXPECT_EQ(close_disk(cvp), 0);
    }
    kern::printf("# fss: copied %u bytes of the snapshot to wd1\n", static_cast<unsigned>(bytes));

    KT_EXPECT_EQ(fss_ioctl(fss0, FSSIOCCLR, nullptr, FWRITE, curlwp), 0);
    KT_EXPECT_EQ(fss_close(fss0, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    KT_EXPECT_TRUE(device_lookup_private(&fss_cd, 0) == nullptr);

    // The backing store, whole, onto the third drive.
    {
        struct vnode* svp = nullptr;
        KT_ASSERT_EQ(namei_simple_kernel("/fss.bs", NSM_NOFOLLOW_NOEMULROOT, &svp), 0);
        struct vnode* dvp = open_disk(kStorePath);
        KT_ASSERT_TRUE(dvp != nullptr);
        const size_t store_bytes = static_cast<size_t>(st.fsg_bs_size) * kChunk;
        int error = 0;
        for (size_t off = 0; off < store_bytes && error == 0; off += kChunk) {
            (void)vn_lock(svp, LK_EXCLUSIVE | LK_RETRY);
            error = vn_rdwr(UIO_READ, svp, buf, kChunk, static_cast<off_t>(off), UIO_SYSSPACE, IO_NODELOCKED,
                            kauth_cred_get(), nullptr, curlwp);
            (void)VOP_UNLOCK(svp);
            if (error == 0)
                error = vn_rdwr(UIO_WRITE, dvp, buf, kChunk, static_cast<off_t>(off), UIO_SYSSPACE, IO_NODELOCKED,
                                kauth_cred_get(), nullptr, curlwp);
        }
        KT_EXPECT_EQ(error, 0);
        KT_EXPECT_EQ(close_disk(dvp), 0);
        vrele(svp);
        kern::printf("# fss: copied the %u-byte store to wd2\n", static_cast<unsigned>(store_bytes));
    }
    kmem_free(frozen, nchunks * sizeof(uint64_t));
    kmem_free(buf, kChunk);
}

// A persistent snapshot on the board: the store is a file of the mounted
// file system, which takes its own snapshot into it; a block overwritten
// afterwards still reads as it was through the unit.  Runs only with
// "fss_persistent" on the command line (the disk is copy-on-write).
KTEST_AT(fss, persistent_snapshot_reads_the_file_systems_own, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("fss_persistent")) return;
    ktest_clock::running_clock clock;
    KT_ASSERT_TRUE(configure(1));
    KT_ASSERT_EQ(ffs_board::load_ffs(), 0);
    ffs_board::make_node(kDevPath + 1, VBLK, wd_makedev(16, 0, RAW_PART));
    ffs_board::make_node(kMountPoint + 1, VDIR, 0);
    KT_ASSERT_EQ(ffs_board::mount_ffs(kDevPath, kMountPoint, 0, &mounted), 0);
    const int bsize = static_cast<int>(mounted->mnt_stat.f_iosize);

    write_file("data", 3 * bsize, 5);
    struct vnode* vp = nullptr;
    KT_ASSERT_EQ(namei_simple_kernel("/fsssnap/data", NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
    auto* before = static_cast<uint8_t*>(kmem_alloc(static_cast<size_t>(bsize), KM_SLEEPOK));
    auto* seen = static_cast<uint8_t*>(kmem_alloc(static_cast<size_t>(bsize), KM_SLEEPOK));
    int64_t bn = -1;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    KT_EXPECT_EQ(VOP_BMAP(vp, 1, nullptr, &bn, nullptr), 0);
    KT_EXPECT_EQ(vn_rdwr(UIO_READ, vp, before, bsize, bsize, UIO_SYSSPACE, IO_NODELOCKED, kauth_cred_get(), nullptr,
                         curlwp),
                 0);
    (void)VOP_UNLOCK(vp);
    KT_ASSERT_GT(bn, 0);

    struct vnode* root = nullptr;
    KT_ASSERT_EQ(VFS_ROOT(mounted, &root), 0);
    (void)VOP_UNLOCK(root);
    struct vnode* snap = tmpfs_test::make(root, "snapfile", VREG);
    vrele(root);
    KT_ASSERT_TRUE(snap != nullptr);
    vrele(snap);

    const dev_t fss0 = devsw_dev(163, 0);
    KT_ASSERT_EQ(fss_open(fss0, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    {
        ktest_user::user_window w(&upage);
        strlcpy(upage.path, kMountPoint, sizeof upage.path);
        strlcpy(upage.store, "/fsssnap/snapfile", sizeof upage.store);
        struct fss_set fs{};
        fs.fss_mount = upage.path;
        fs.fss_bstore = upage.store;
        KT_ASSERT_EQ(fss_ioctl(fss0, FSSIOCSET, &fs, FREAD | FWRITE, curlwp), 0);
    }
    auto* sc = static_cast<struct fss_softc*>(device_lookup_private(&fss_cd, 0));
    KT_ASSERT_TRUE(sc != nullptr);
    KT_EXPECT_TRUE(FSS_ISPERSISTENT(sc));

    // Overwrite the block in place and push it to the disk.
    memset(seen, 0x5a, static_cast<size_t>(bsize));
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    KT_EXPECT_EQ(vn_rdwr(UIO_WRITE, vp, seen, bsize, bsize, UIO_SYSSPACE, IO_NODELOCKED, kauth_cred_get(), nullptr,
                         curlwp),
                 0);
    KT_EXPECT_EQ(VOP_FSYNC(vp, kauth_cred_get(), FSYNC_WAIT, 0, 0), 0);
    (void)VOP_UNLOCK(vp);
    vrele(vp);

    KT_ASSERT_EQ(dev_read(wd_makedev(16, 0, RAW_PART), bn, seen, bsize, bdev_strategy), 0);
    KT_EXPECT_EQ(seen[0], 0x5a);
    KT_ASSERT_EQ(dev_read(fss0, bn, seen, bsize, fss_strategy), 0);
    KT_EXPECT_MEMEQ(seen, before, static_cast<size_t>(bsize));

    KT_EXPECT_EQ(fss_ioctl(fss0, FSSIOCCLR, nullptr, FWRITE, curlwp), 0);
    KT_EXPECT_EQ(fss_close(fss0, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    kmem_free(before, static_cast<size_t>(bsize));
    kmem_free(seen, static_cast<size_t>(bsize));
}
