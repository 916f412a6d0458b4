// Journaled mounts on the board over the real disk path (M5229): wd0 has
// room for a log after its file system, wd1 none, so their logs go to the
// end of the partition and into a journal file.  Files are written
// through the journal, synced and unmounted; the host then holds the
// images against the checker and the independent readers
// (ufs/tests/ffs_wapbl_board_check.py).  wd2 is mounted journaled and
// left so, as a run cut short leaves it; the next boot (boot word
// "ffswapbl_replay") mounts it again and must replay the log.  The other
// cases run only when booted with "ffswapbl_write".

#include <stdint.h>

#include <machine/bootconfig.h>
#include <machine/intr.h>

#include "arch/arm/tests/user_window.h"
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
#include "sys/fcntl.h"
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
#include "sys/syscallargs_vfs2.h"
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

constexpr int kBig = 40 * 1024;
const char kHello[] = "written through the journal\n";

// The device nodes /wdNd and mount points /jN, once.
void set_up() {
    static bool done;
    if (done) return;
    done = true;
    ffs_board::setup disks;
    disks.ndrives = 3;
    KT_ASSERT_TRUE(ffs_board::configure(disks));
    KT_ASSERT_EQ(ffs_board::load_ffs(), 0);
    const char* devs[] = {"wd0d", "wd1d", "wd2d"};
    const char* dirs[] = {"j0", "j1", "j2"};
    for (int u = 0; u < 3; u++) {
        ffs_board::make_node(devs[u], VBLK, wd_makedev(16, u, RAW_PART));
        ffs_board::make_node(dirs[u], VDIR, 0);
    }
}

struct mount* mount_unit(int unit, int flags, int* errorp) {
    char fspec[16], path[8];
    snprintf(fspec, sizeof fspec, "/wd%dd", unit);
    snprintf(path, sizeof path, "/j%d", unit);
    struct mount* mp = nullptr;
    *errorp = ffs_board::mount_ffs(fspec, path, flags, &mp);
    return mp;
}

int write_file(const char* path, const void* data, int len) {
    struct pathbuf* pb = pathbuf_create(path);
    if (pb == nullptr) return ENOMEM;
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.cred = kauth_cred_get();
    int error = vn_open(&nd, FREAD | FWRITE | O_CREAT | O_TRUNC, 0644);
    pathbuf_destroy(pb);
    if (error != 0) return error;
    struct vnode* vp = nd.result_vp;
    error = vn_rdwr(UIO_WRITE, vp, const_cast<void*>(data), len, 0, UIO_SYSSPACE, IO_NODELOCKED | IO_UNIT,
                    kauth_cred_get(), nullptr, curlwp);
    (void)VOP_UNLOCK(vp);
    const int cerror = vn_close(vp, FREAD | FWRITE, kauth_cred_get());
    return error != 0 ? error : cerror;
}

int read_file(const char* path, void* data, int len) {
    struct vnode* vp = nullptr;
    int error = namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp);
    if (error != 0) return error;
    size_t resid = 0;
    error = vn_rdwr(UIO_READ, vp, data, len, 0, UIO_SYSSPACE, 0, kauth_cred_get(), &resid, curlwp);
    vrele(vp);
    return error != 0 ? error : resid != 0 ? EIO : 0;
}

unsigned char big_byte(int i) { return static_cast<unsigned char>(i * 7 + (i >> 9)); }

// The files every journaled disk gets: a short one, a directory and a
// file of several blocks in it.
void write_files(int unit) {
    char path[32];
    snprintf(path, sizeof path, "/j%d/hello", unit);
    KT_EXPECT_EQ(write_file(path, kHello, static_cast<int>(sizeof kHello - 1)), 0);
    snprintf(path, sizeof path, "/j%d/dir", unit);
    KT_EXPECT_EQ(do_sys_mkdir(path, 0755, UIO_SYSSPACE), 0);
    auto* big = static_cast<unsigned char*>(kmem_alloc(kBig, KM_SLEEPOK));
    for (int i = 0; i < kBig; i++) big[i] = big_byte(i);
    snprintf(path, sizeof path, "/j%d/dir/big", unit);
    KT_EXPECT_EQ(write_file(path, big, kBig), 0);
    kmem_free(big, kBig);
}

}  // namespace

KTEST_AT(ffs_wapbl, journaled_mounts_write_and_unmount, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("ffswapbl_write")) return;
    ktest_clock::running_clock clock;
    set_up();
    const uint8_t locations[] = {1, 2};
    for (int unit = 0; unit < 2; unit++) {
        int error = 0;
        struct mount* mp = mount_unit(unit, MNT_LOG, &error);
        KT_ASSERT_EQ(error, 0);
        KT_ASSERT_TRUE(mp != nullptr && mp->mnt_wapbl != nullptr);
        struct fs* fs = VFSTOUFS(mp)->ms_fs;
        KT_EXPECT_EQ(fs->fs_journal_location, locations[unit]);
        KT_EXPECT_NE(fs->fs_flags & FS_DOWAPBL, 0u);
        kern::printf("# ffs_wapbl: wd%d log at sector %llu, %llu sectors, inode %llu\n", unit,
                     static_cast<unsigned long long>(fs->fs_journallocs[0]),
                     static_cast<unsigned long long>(fs->fs_journallocs[1]),
                     static_cast<unsigned long long>(fs->fs_journallocs[3]));
        write_files(unit);
        KT_EXPECT_EQ(VFS_SYNC(mp, MNT_WAIT, kauth_cred_get()), 0);
        KT_EXPECT_EQ(ffs_board::unmount_ffs(mp), 0);
    }
}

// Mounted journaled, written and synced, never unmounted: the disk keeps
// the flag that asks for a replay, and the log what it committed.
KTEST_AT(ffs_wapbl, run_cut_short_leaves_a_log, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("ffswapbl_write")) return;
    ktest_clock::running_clock clock;
    set_up();
    int error = 0;
    struct mount* mp = mount_unit(2, MNT_LOG, &error);
    KT_ASSERT_EQ(error, 0);
    write_files(2);
    KT_EXPECT_EQ(VFS_SYNC(mp, MNT_WAIT, kauth_cred_get()), 0);
    kern::printf("# ffs_wapbl: wd2 left mounted\n");
}

KTEST_AT(ffs_wapbl, next_mount_replays_the_log, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("ffswapbl_replay")) return;
    ktest_clock::running_clock clock;
    set_up();
    int error = 0;
    struct mount* mp = mount_unit(2, 0, &error);
    KT_ASSERT_EQ(error, 0);
    KT_EXPECT_EQ(VFSTOUFS(mp)->ms_fs->fs_flags & FS_DOWAPBL, 0u);
    char got[sizeof kHello] = {};
    KT_EXPECT_EQ(read_file("/j2/hello", got, static_cast<int>(sizeof kHello - 1)), 0);
    KT_EXPECT_MEMEQ(got, kHello, sizeof kHello - 1);
    auto* big = static_cast<unsigned char*>(kmem_alloc(kBig, KM_SLEEPOK));
    KT_EXPECT_EQ(read_file("/j2/dir/big", big, kBig), 0);
    int bad = 0;
    for (int i = 0; i < kBig; i++) bad += big[i] != big_byte(i);
    KT_EXPECT_EQ(bad, 0);
    kmem_free(big, kBig);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mp), 0);
}
