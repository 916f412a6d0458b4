// A snapshot of a mounted UFS2 file system on the board: wd0 (M5229,
// channel 0, drive 0) holds a scratch image, mounted on a tmpfs directory.
// Files are written, a snapshot is taken into /snapfs/snap and the tree of
// the files as they are then is printed (name, size, SHA-256); the files
// are changed and removed, synced and unmounted.  The host
// (ufs/tests/ffs_snapshot_board_check.py) rebuilds the frozen image from
// the disk and holds it against the printed tree.  On the way, a second
// overwrite of a block the snapshot already saved must read nothing from
// the disk (the statistics hw.iostats exports); the counts are printed
// for tools/bench-kernel.sh.

#include <stdint.h>

#include <machine/bootconfig.h>
#include <machine/intr.h>

#include "arch/arm/tests/user_window.h"
#include "crypto/sha2.h"
#include "dev/ata/wdvar.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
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
#include "sys/pserialize.h"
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

const char kDevPath[] = "/wd0d";
const char kMountPoint[] = "/snapfs";

struct mount* mounted;

struct file_spec {
    const char* name;
    int size;
    unsigned char seed;
};
// A file of whole blocks and a fragment tail, one to change, one to remove.
constexpr file_spec kFiles[] = {{"keep", 3 * 8192 + 700, 11}, {"change", 2 * 8192, 23}, {"gone", 8192 + 1500, 37}};

void fill(unsigned char* buf, int n, unsigned char seed) {
    for (int i = 0; i < n; i++) buf[i] = static_cast<unsigned char>(seed + i * 7 + (i >> 9));
}

void print_entry(const char* name, const unsigned char* data, int n) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, data, static_cast<uint32_t>(n));
    uint8_t d[SHA256_DIGEST_LENGTH];
    SHA256_Final(d, &ctx);
    char hex[2 * SHA256_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA256_DIGEST_LENGTH; i++) {
        hex[2 * i] = "0123456789abcdef"[d[i] >> 4];
        hex[2 * i + 1] = "0123456789abcdef"[d[i] & 15];
    }
    hex[2 * SHA256_DIGEST_LENGTH] = '\0';
    kern::printf("# ffs_snapshot: tree /%s f %d %s\n", name, n, hex);
}

int write_at(struct vnode* vp, const unsigned char* buf, int n, off_t off) {
    return vn_rdwr(UIO_WRITE, vp, const_cast<unsigned char*>(buf), n, off, UIO_SYSSPACE, 0, kauth_cred_get(), nullptr,
                   curlwp);
}

int fsync_file(struct vnode* vp) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    const int error = VOP_FSYNC(vp, kauth_cred_get(), FSYNC_WAIT, 0, 0);
    (void)VOP_UNLOCK(vp);
    return error;
}

// A new regular file in dvp: the lookup first, so that the directory
// knows where the entry goes.
struct vnode* make_file(struct vnode* dvp, const char* name) {
    struct componentname cn{};
    cn.op = NL_OP_CREATE;
    cn.flags = NL_LAST;
    cn.cred = kauth_cred_get();
    cn.name = name;
    cn.namelen = strlen(name);
    struct vattr va;
    vattr_null(&va);
    va.va_type = VREG;
    va.va_mode = 0644;
    struct vnode* vp = nullptr;
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    int error = VOP_LOOKUP(dvp, &vp, &cn);
    if (error == EJUSTRETURN) error = VOP_CREATE(dvp, &vp, &cn, &va);
    else if (error == 0) error = EEXIST;
    (void)VOP_UNLOCK(dvp);
    return error == 0 ? vp : nullptr;
}

}  // namespace

KTEST_AT(ffs_snapshot, frozen_tree_survives_changes_and_removal, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("ffs_snapshot")) return;
    ktest_clock::running_clock clock;
    ffs_board::setup disks;
    disks.serialize = true;
    struct wd_softc* wd = ffs_board::configure(disks) ? ffs_board::wd_unit(0) : nullptr;
    KT_ASSERT_TRUE(wd != nullptr);
    KT_ASSERT_EQ(ffs_board::load_ffs(), 0);
    struct iostat_entry* st = iostat_find("wd0");
    KT_ASSERT_TRUE(st != nullptr);
    ffs_board::make_node(kDevPath + 1, VBLK, wd_makedev(16, 0, RAW_PART));
    ffs_board::make_node(kMountPoint + 1, VDIR, 0);
    KT_ASSERT_EQ(ffs_board::mount_ffs(kDevPath, kMountPoint, 0, &mounted), 0);
    KT_ASSERT_EQ(VFSTOUFS(mounted)->ms_fs->fs_bsize, 8192);

    constexpr int kMax = 4 * 8192;
    auto* buf = static_cast<unsigned char*>(kmem_alloc(kMax, KM_SLEEPOK));
    struct vnode* root = nullptr;
    KT_ASSERT_EQ(VFS_ROOT(mounted, &root), 0);
    (void)VOP_UNLOCK(root);
    struct vnode* files[3] = {};
    for (int i = 0; i < 3; i++) {
        const file_spec& f = kFiles[i];
        files[i] = make_file(root, f.name);
        KT_ASSERT_TRUE(files[i] != nullptr);
        fill(buf, f.size, f.seed);
        KT_EXPECT_EQ(write_at(files[i], buf, f.size, 0), 0);
        KT_EXPECT_EQ(fsync_file(files[i]), 0);
    }
    struct vnode* svp = make_file(root, "snap");
    vrele(root);
    KT_ASSERT_TRUE(svp != nullptr);
    KT_ASSERT_EQ(VFS_SYNC(mounted, MNT_WAIT, kauth_cred_get()), 0);

    struct timespec ts{};
    (void)vn_lock(svp, LK_EXCLUSIVE | LK_RETRY);
    const int serr = VFS_SNAPSHOT(mounted, svp, &ts);
    (void)VOP_UNLOCK(svp);
    KT_ASSERT_EQ(serr, 0);
    kern::printf("# ffs_snapshot: taken into /snap, inode %llu\n",
                 static_cast<unsigned long long>(VTOI(svp)->i_number));
    for (const file_spec& f : kFiles) {
        fill(buf, f.size, f.seed);
        print_entry(f.name, buf, f.size);
    }
    vrele(svp);

    // Overwriting a block the snapshot still reads from the file system
    // saves it; a second overwrite finds the copy and reads nothing.
    struct vnode* vp = files[0];
    fill(buf, 8192, 101);
    struct iostat_entry before = *st;
    KT_EXPECT_EQ(write_at(vp, buf, 8192, 0), 0);
    KT_EXPECT_EQ(fsync_file(vp), 0);
    const uint64_t first_reads = st->io_reads - before.io_reads;
    fill(buf, 8192, 102);
    before = *st;
    KT_EXPECT_EQ(write_at(vp, buf, 8192, 0), 0);
    KT_EXPECT_EQ(fsync_file(vp), 0);
    const uint64_t second_reads = st->io_reads - before.io_reads;
    kern::printf("# ffs_snapshot: first overwrite: %llu read transfers, second overwrite: %llu read transfers\n",
                 static_cast<unsigned long long>(first_reads), static_cast<unsigned long long>(second_reads));
    KT_EXPECT_EQ(second_reads, 0u);

    // Change one file, remove another, add a third.
    vp = files[1];
    fill(buf, 3 * 8192, 55);
    KT_EXPECT_EQ(write_at(vp, buf, 3 * 8192, 4096), 0);
    KT_EXPECT_EQ(fsync_file(vp), 0);
    for (struct vnode* f : files) vrele(f);
    {
        // The directory's lookup records where the entry is for the removal.
        struct componentname cn{};
        cn.op = NL_OP_DELETE;
        cn.flags = NL_LAST;
        cn.cred = kauth_cred_get();
        cn.name = "gone";
        cn.namelen = 4;
        KT_ASSERT_EQ(VFS_ROOT(mounted, &root), 0);
        struct vnode* gvp = nullptr;
        KT_ASSERT_EQ(VOP_LOOKUP(root, &gvp, &cn), 0);
        (void)vn_lock(gvp, LK_EXCLUSIVE | LK_RETRY);
        KT_EXPECT_EQ(VOP_REMOVE(root, gvp, &cn), 0);
    }
    KT_ASSERT_EQ(VFS_ROOT(mounted, &root), 0);
    (void)VOP_UNLOCK(root);
    vp = make_file(root, "new");
    vrele(root);
    KT_ASSERT_TRUE(vp != nullptr);
    KT_EXPECT_EQ(write_at(vp, buf, 2 * 8192, 0), 0);
    vrele(vp);
    KT_EXPECT_EQ(VFS_SYNC(mounted, MNT_WAIT, kauth_cred_get()), 0);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mounted), 0);
    kern::printf("# ffs_snapshot: unmounted\n");
    kmem_free(buf, kMax);
}
