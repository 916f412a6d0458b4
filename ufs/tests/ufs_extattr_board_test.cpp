// Extended attributes on the board: a UFS1 image with a .attribute tree on
// wd0 (M5229, channel 0, drive 0) mounted on a tmpfs directory with its
// attributes started by the mount, and a user program
// (tests/user/extattr_calls.c) that sets, gets, lists and deletes values
// through the extattr calls and prints what must remain.  The mount is
// then undone, so that the host finds the same values in the backing files
// of the written image (ufs/tests/ufs_extattr_board_check.py).  Runs only
// with the boot word "ufs_extattr_board", which the check passes.

#include <stdint.h>

#include <machine/bootconfig.h>
#include <machine/intr.h>

#include "arch/arm/tests/user_window.h"
#include "dev/ata/wdvar.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "kern/tests/user_launch.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/buf.h"
#include "sys/device.h"
#include "sys/disklabel.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/iostat.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/rnd.h"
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

extern "C" const char user_extattr_calls_elf[];
extern "C" const char user_extattr_calls_elf_end[];

namespace {

const char kDevPath[] = "/wd0d";
const char kMountPoint[] = "/ea";

int root_vnode_cb(kauth_cred_t cred, kauth_action_t, void*, void*, void*, void*, void*) {
    return cred != nullptr && kauth_cred_geteuid(cred) == 0 ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
}

}  // namespace

KTEST_AT(ufs_extattr_board, values_set_through_the_calls_land_in_the_backing_files, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("ufs_extattr_board")) return;
    // Root passes the vnode scope, as the superuser model lets it in the
    // kernel proper: the system namespace is its.
    kauth_listener_t root_vnode = kauth_listen_scope(KAUTH_SCOPE_VNODE, root_vnode_cb, nullptr);
    KT_ASSERT_TRUE(root_vnode != nullptr);
    struct mount* mp = nullptr;
    {
        // The launcher runs a clock of its own: this one only around the
        // disk work outside the program.
        ktest_clock::running_clock clock;
        struct wd_softc* wd = ffs_board::configure({}) ? ffs_board::wd_unit(0) : nullptr;
        KT_ASSERT_TRUE(wd != nullptr);
        KT_ASSERT_EQ(ffs_board::load_ffs(), 0);
        KT_ASSERT_EQ(ffs_board::make_node_error(kDevPath + 1, VBLK, wd_makedev(16, 0, RAW_PART)), 0);
        KT_ASSERT_EQ(ffs_board::make_node_error(kMountPoint + 1, VDIR, 0), 0);
        (void)ffs_board::mount_ffs(kDevPath, kMountPoint, MNT_EXTATTR, &mp);
        KT_ASSERT_TRUE(mp != nullptr);
        KT_ASSERT_EQ(VFSTOUFS(mp)->ms_fstype, static_cast<unsigned long>(UFS1));
        // The mount started them: .attribute is on the image.
        KT_EXPECT_TRUE((VFSTOUFS(mp)->ms_extattr.ea_flags & EA_STARTED) != 0);
        KT_EXPECT_TRUE((mp->mnt_flag & MNT_EXTATTR) != 0);
    }

    const char* const argv[] = {"extattr_calls", kMountPoint, nullptr};
    const char* const envp[] = {nullptr};
    struct user_result r;
    const int error = user_launch_as(user_extattr_calls_elf,
                                     static_cast<size_t>(user_extattr_calls_elf_end - user_extattr_calls_elf), argv,
                                     envp, 0, &r);
    KT_EXPECT_EQ(error, 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.status, 0);

    ktest_clock::running_clock clock;
    // For the host: whose slots the values are in.
    static const char* const kFiles[] = {"/etc/motd", "/etc/rc"};
    for (const char* rel : kFiles) {
        char path[64];
        snprintf(path, sizeof path, "%s%s", kMountPoint, rel);
        struct vnode* vp = nullptr;
        KT_ASSERT_EQ(namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
        kern::printf("# extattr-inode %s %llu %d\n", rel, static_cast<unsigned long long>(VTOI(vp)->i_number),
                     static_cast<int>(VTOI(vp)->i_gen));
        vrele(vp);
    }
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mp), 0);
    kauth_unlisten_scope(root_vnode);
}
