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

bool boot_word(const char* w) {
    int on = 0;
    return get_bootconf_option(boot_args, w, BOOTOPT_TYPE_BOOLEAN, &on) && on;
}

// What start-up makes after the root point that a mounted disk needs (the
// statistics, the buffer cache, wedges, the entropy soft interrupt, the
// transactions' records, read-ahead, page write-back's queue, the device
// tree with wd0).
struct wd_softc* configure() {
    ktest_cpu::fixture f;
    prop_test_init();
    iostat_init();
    sysctl_basenode_init();
    bufinit();
    bufinit2();
    dkwedge_init();
    if (rnd_process == nullptr) rnd_init_softint();
    lwpinit_specificdata();
    fstrans_init();
    uvm_ra_init();
    if (uvm.aiodone_queue == nullptr) {
        struct workqueue* wq = nullptr;
        if (workqueue_create(&wq, "aiodoned", uvm_aiodone_worker, nullptr, 125, SPL_NONE, WQ_MPSAFE) != 0)
            return nullptr;
        uvm.aiodone_queue = wq;
    }
    config_init();
    SetCPSR(I32_bit, 0);
    cpu_configure();
    device_t d = nullptr;
    for (int i = 0; i < 1000; i++) {
        d = device_find_by_xname("wd0");
        if (d != nullptr && static_cast<struct wd_softc*>(device_private(d))->sc_capacity != 0 &&
            config_pending <= 0)
            break;
        kpause("eawait", false, 1, nullptr);
    }
    return d != nullptr ? static_cast<struct wd_softc*>(device_private(d)) : nullptr;
}

int make_node(const char* name, enum vtype type, dev_t rdev) {
    struct componentname cn{};
    cn.op = NL_OP_CREATE;
    cn.flags = NL_LAST;
    cn.cred = kauth_cred_get();
    cn.name = name;
    cn.namelen = strlen(name);
    struct vattr va;
    vattr_null(&va);
    va.va_type = type;
    va.va_mode = type == VDIR ? 0755 : 0600;
    if (type == VBLK) va.va_rdev = rdev;
    struct vnode* vp = nullptr;
    (void)vn_lock(rootvnode, LK_EXCLUSIVE | LK_RETRY);
    const int error = type == VDIR ? VOP_MKDIR(rootvnode, &vp, &cn, &va) : VOP_MKNOD(rootvnode, &vp, &cn, &va);
    (void)VOP_UNLOCK(rootvnode);
    if (error == 0) vrele(vp);
    return error;
}

// The mount call's strings come from a program: a page lent to user mode.
struct alignas(4096) user_page {
    char type[8];
    char path[32];
    char fspec[32];
};
user_page upage;

struct mount* mount_ffs(int flags) {
    ktest_user::user_window w(&upage);
    strlcpy(upage.type, "ffs", sizeof upage.type);
    strlcpy(upage.path, kMountPoint, sizeof upage.path);
    strlcpy(upage.fspec, kDevPath, sizeof upage.fspec);
    struct ufs_args args{};
    args.fspec = upage.fspec;
    register_t retval = 0;
    if (do_sys_mount(curlwp, nullptr, upage.type, upage.path, flags, &args, UIO_SYSSPACE, sizeof args, &retval) != 0)
        return nullptr;
    struct mount* found = nullptr;
    mutex_enter(&mountlist_lock);
    for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
        if (strcmp(m->mnt_stat.f_mntonname, kMountPoint) == 0) found = m;
    mutex_exit(&mountlist_lock);
    return found;
}

int unmount_ffs(struct mount* mp) {
    atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&mp->mnt_refcnt));
    const int error = dounmount(mp, 0, curlwp);
    if (error != 0) vfs_destroy(mp);
    return error;
}

int root_vnode_cb(kauth_cred_t cred, kauth_action_t, void*, void*, void*, void*, void*) {
    return cred != nullptr && kauth_cred_geteuid(cred) == 0 ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
}

}  // namespace

KTEST_AT(ufs_extattr_board, values_set_through_the_calls_land_in_the_backing_files, KTEST_POINT_ROOT) {
    if (!boot_word("ufs_extattr_board")) return;
    // Root passes the vnode scope, as the superuser model lets it in the
    // kernel proper: the system namespace is its.
    kauth_listener_t root_vnode = kauth_listen_scope(KAUTH_SCOPE_VNODE, root_vnode_cb, nullptr);
    KT_ASSERT_TRUE(root_vnode != nullptr);
    struct mount* mp = nullptr;
    {
        // The launcher runs a clock of its own: this one only around the
        // disk work outside the program.
        ktest_clock::running_clock clock;
        struct wd_softc* wd = configure();
        KT_ASSERT_TRUE(wd != nullptr);
        if (vfs_getopsbyname("ffs") == nullptr) {
            KT_ASSERT_EQ(ffs_modcmd(MODULE_CMD_INIT, nullptr), 0);
        } else {
            vfs_delref(&ffs_vfsops);
        }
        KT_ASSERT_EQ(make_node(kDevPath + 1, VBLK, wd_makedev(16, 0, RAW_PART)), 0);
        KT_ASSERT_EQ(make_node(kMountPoint + 1, VDIR, 0), 0);
        mp = mount_ffs(MNT_EXTATTR);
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
    KT_EXPECT_EQ(unmount_ffs(mp), 0);
    kauth_unlisten_scope(root_vnode);
}
