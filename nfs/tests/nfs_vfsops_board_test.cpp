// The NFS client's file-system type on the board: the built-in module's
// own description, the type with the 72-byte argument record, the
// vfs.nfs nodes with the 332-byte statistics block as the 32-bit build
// lays them out, and a root over NFS refused on an interface the boot
// cannot find.

#include "kern/kern_module_standin.h"
#include "kern/tests/sysctl_test_support.h"
#include "lib/libkern/libkern.h"
#include "nfs/nfs.h"
#include "nfs/nfs_bio.h"
#include "nfs/nfsmount.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

KTEST_AT(nfs_module, the_type_and_its_nodes_are_the_clients, KTEST_POINT_ROOT) {
    KT_EXPECT_TRUE(modinfo_nfs.mi_modcmd == nfs_modcmd);
    KT_EXPECT_EQ(modinfo_nfs.mi_class, MODULE_CLASS_VFS);
    KT_EXPECT_EQ(strcmp(modinfo_nfs.mi_name, "nfs"), 0);
    struct vfsops* v = vfs_getopsbyname("nfs");
    KT_ASSERT_TRUE(v == &nfs_vfsops);
    KT_EXPECT_EQ(v->vfs_min_mount_data, 72u);
    KT_EXPECT_TRUE(v->vfs_mountroot != nullptr);
    vfs_delref(v);

    const int vfs[] = {CTL_VFS};
    KT_ASSERT_EQ(sysctl_test::child_number(vfs, 1, "nfs"), 2);
    const int nfs[] = {CTL_VFS, 2};
    KT_EXPECT_EQ(sysctl_test::child_number(nfs, 2, "nfsstats"), 1);
    KT_EXPECT_EQ(sysctl_test::child_number(nfs, 2, "iothreads"), 2);
    int stats[] = {CTL_VFS, 2, 1};
    size_t len = 0;
    KT_ASSERT_EQ(old_sysctl(stats, 3, nullptr, &len, nullptr, 0, nullptr), 0);
    KT_EXPECT_EQ(len, 332u);
    int threads[] = {CTL_VFS, 2, 2};
    int n = 0;
    len = sizeof n;
    KT_EXPECT_EQ(old_sysctl(threads, 3, &n, &len, nullptr, 0, nullptr), 0);
    KT_EXPECT_EQ(n, nfs_niothreads);
}

// Start-up's root loop on an interface: the diskless boot finds no
// interface of the device's (empty) name, so ENXIO comes back before
// anything is sent, and nothing is mounted.
KTEST_AT(nfs_module, a_root_on_an_interface_needs_a_boot_method, KTEST_POINT_ROOT) {
    device_t saved = root_device;
    struct device dv{};
    struct mount* first = mountlist.tqh_first;
    dv.dv_class = DEVCLASS_IFNET;
    root_device = &dv;
    KT_EXPECT_EQ(nfs_vfsops.vfs_mountroot(), ENXIO);
    dv.dv_class = DEVCLASS_DISK;
    KT_EXPECT_EQ(nfs_vfsops.vfs_mountroot(), ENODEV);
    root_device = saved;
    KT_EXPECT_TRUE(mountlist.tqh_first == first);
}

// Unloading takes the type and its nodes away (the node pools, the event
// poller and the I/O threads with them); loading brings them back.
KTEST_AT(nfs_module, unloading_and_loading_again, KTEST_POINT_ROOT) {
    const int vfs[] = {CTL_VFS};
    KT_ASSERT_EQ(nfs_modcmd(MODULE_CMD_FINI, nullptr), 0);
    KT_EXPECT_TRUE(vfs_getopsbyname("nfs") == nullptr);
    KT_EXPECT_EQ(sysctl_test::child_number(vfs, 1, "nfs"), -1);
    KT_ASSERT_EQ(nfs_modcmd(MODULE_CMD_INIT, nullptr), 0);
    KT_EXPECT_EQ(sysctl_test::child_number(vfs, 1, "nfs"), 2);
    struct vfsops* v = vfs_getopsbyname("nfs");
    KT_ASSERT_TRUE(v == &nfs_vfsops);
    vfs_delref(v);
    KT_EXPECT_EQ(nfs_modcmd(MODULE_CMD_INIT, nullptr), EEXIST);
}
