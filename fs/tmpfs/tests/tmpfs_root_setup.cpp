// The test images' root file system: a tmpfs mounted on "/" at the root
// point, as a successful root mount leaves things (the mount flagged as
// the root and on the mount list, rootvnode its referenced, unlocked root
// directory), so that
// board tests can run on a tmpfs root.

#include "fs/tmpfs/tmpfs.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/ktest_vm_setup.h"
#include "sys/cprng.h"
#include "sys/rnd.h"
#include "sys/ktest_ktap.h"
#include "sys/ktest_points.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vfs/vfs_internal.h"
#include "uvm/uvm_swap.h"
#include "vfs/tests/namecache_test_support.h"
#include "kern/tests/cprng_test_support.h"

namespace {

void root_setup() {
    ktest_early_setup();
    // The CPU and the fast generator (node generations) as start-up steps
    // 30, 40, 55 and 64 leave them, which this point comes before.
    ktest_rnd::generators_up();
    // The vnode layer as vfsinit makes it, unless an earlier test did.
    vfs_test::board_layer_up();
    if (vfs_getopsbyname("tmpfs") == nullptr) {
        if (vfs_attach(&tmpfs_vfsops) != 0) panic("tmpfs root: the type does not attach");
    } else {
        vfs_delref(&tmpfs_vfsops);
    }
    struct tmpfs_args args{};
    args.ta_version = TMPFS_ARGS_VERSION;
    args.ta_root_mode = 0755;
    size_t len = sizeof args;
    struct mount* mp = vfs_mountalloc(&tmpfs_vfsops, nullptr);
    const int error = mp->mnt_op->vfs_mount(mp, nullptr, &args, &len);
    if (error != 0) panic("tmpfs root: mount error %d", error);
    mp->mnt_flag |= MNT_ROOTFS;
    // On the mount list as a root mount is, so that later mounts get
    // file-system ids of their own and the list's walkers see it.
    mountlist_append(mp);
    vfs_unbusy(mp, false, nullptr);
    struct vnode* vp = nullptr;
    if (mp->mnt_op->vfs_root(mp, &vp) != 0) panic("tmpfs root: no root directory");
    (void)VOP_UNLOCK(vp);
    rootvnode = vp;
    // As start-up does once its root is mounted.
    uvm_swap_init();
}

}  // namespace

KTEST_SETUP(tmpfs_root, KTEST_POINT_ROOT, root_setup);
