// The file-system operations every layer mount shares, and the layerfs
// module (fs/layerfs/layer.h).  Each asks the lower mount and wraps what
// comes back.

#include "fs/layerfs/layer.h"

#include "kern/kern_module_standin.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/module.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

// The lower vnode from a lower lookup, locked: unlocked, wrapped and the
// layer vnode locked in its place.  On failure *vpp is NULL.
int wrap_locked(struct mount* mp, struct vnode* lowervp, struct vnode** vpp) {
    (void)VOP_UNLOCK(lowervp);
    // The lower lock has to go before this point: locking a layer vnode locks its lower vnode
    // (layer_lock), so vn_lock below would otherwise wait for a lock this thread already holds.
    struct vnode* vp;
    int error = layer_node_create(mp, lowervp, &vp);
    if (error != 0) {
        // A failed create leaves the lower reference with us. A successful one hands it to the
        // layer node, and layer_reclaim drops it.
        vrele(lowervp);
        *vpp = nullptr;
        return error;
    }
    error = vn_lock(vp, LK_EXCLUSIVE);
    if (error != 0) {
        // Releasing the layer vnode is enough here, since the lower reference now belongs to it; a
        // vrele of lowervp as well would drop that reference twice.
        vrele(vp);
        *vpp = nullptr;
        return error;
    }
    *vpp = vp;
    return 0;
}

}  // namespace

extern "C" {

int layerfs_start(struct mount*, int) { return 0; }

// Hands out the root vnode locked and with a reference of the caller's own. layer_reclaim clears
// layerm_rootvp when the root vnode goes, and from then on this returns EINVAL.
int layerfs_root(struct mount* mp, struct vnode** vpp) {
    struct vnode* vp = MOUNTTOLAYERMOUNT(mp)->layerm_rootvp;
    if (vp == nullptr) {
        *vpp = nullptr;
        return EINVAL;
    }
    vref(vp);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    *vpp = vp;
    return 0;
}

int layerfs_quotactl(struct mount* mp, struct quotactl_args* args) {
    return VFS_QUOTACTL(MOUNTTOLAYERMOUNT(mp)->layerm_vfs, args);
}

// The lower mount fills a scratch record, so a failing call leaves *sbp untouched. Sizes, counts
// and flags are then copied field by field.
int layerfs_statvfs(struct mount* mp, struct statvfs* sbp) {
    auto* sbuf = static_cast<struct statvfs*>(kmem_zalloc(sizeof(struct statvfs), KM_SLEEPOK));
    if (sbuf == nullptr) return ENOMEM;
    const int error = VFS_STATVFS(MOUNTTOLAYERMOUNT(mp)->layerm_vfs, sbuf);
    if (error == 0) {
        sbp->f_flag = sbuf->f_flag;
        sbp->f_bsize = sbuf->f_bsize;
        sbp->f_frsize = sbuf->f_frsize;
        sbp->f_iosize = sbuf->f_iosize;
        sbp->f_blocks = sbuf->f_blocks;
        sbp->f_bfree = sbuf->f_bfree;
        sbp->f_bavail = sbuf->f_bavail;
        sbp->f_bresvd = sbuf->f_bresvd;
        sbp->f_files = sbuf->f_files;
        sbp->f_ffree = sbuf->f_ffree;
        sbp->f_favail = sbuf->f_favail;
        sbp->f_fresvd = sbuf->f_fresvd;
        sbp->f_namemax = sbuf->f_namemax;
        // What identifies the mount comes from the layer mount itself, not from the lower record.
        copy_statvfs_info(sbp, mp);
    }
    kmem_free(sbuf, sizeof *sbuf);
    return error;
}

// The layer keeps no file data of its own (page operations go to the lower vnode), so there is
// nothing to write here.
int layerfs_sync(struct mount*, int, kauth_cred_t) { return 0; }

int layerfs_vget(struct mount* mp, uint64_t ino, struct vnode** vpp) {
    struct mount* lmp = MOUNTTOLAYERMOUNT(mp)->layerm_vfs;
    struct vnode* lowervp;
    const int error = lmp->mnt_op->vfs_vget(lmp, ino, &lowervp);
    if (error != 0) {
        *vpp = nullptr;
        return error;
    }
    // The locked and referenced lower vnode is given up to wrap_locked, which releases it on
    // failure too.
    return wrap_locked(mp, lowervp, vpp);
}

// Takes a handle made by layerfs_vptofh: the lower mount turns it back into its own vnode, which
// is then wrapped for this mount.
int layerfs_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp) {
    struct vnode* lowervp;
    const int error = VFS_FHTOVP(MOUNTTOLAYERMOUNT(mp)->layerm_vfs, fhp, &lowervp);
    if (error != 0) {
        *vpp = nullptr;
        return error;
    }
    return wrap_locked(mp, lowervp, vpp);
}

// A layer mount's handles are the lower file system's.
int layerfs_vptofh(struct vnode* vp, struct fid* fhp, size_t* fh_size) {
    return VFS_VPTOFH(LAYERVPTOLOWERVP(vp), fhp, fh_size);
}

void layerfs_init(void) {}
void layerfs_done(void) {}

int layerfs_snapshot(struct mount*, struct vnode*, struct timespec*) { return EOPNOTSUPP; }
int layerfs_suspendctl(struct mount*, int) { return EOPNOTSUPP; }
int layerfs_fsync(struct vnode*, int) { return EOPNOTSUPP; }

// The lower mount's rename lock is used, so a rename through the layer and one made directly below
// exclude each other. Pair it with layerfs_renamelock_exit only after a return of 0.
int layerfs_renamelock_enter(struct mount* mp) {
    struct mount* lmp = MOUNTTOLAYERMOUNT(mp)->layerm_vfs;
    return lmp->mnt_op->vfs_renamelock_enter(lmp);
}

void layerfs_renamelock_exit(struct mount* mp) {
    struct mount* lmp = MOUNTTOLAYERMOUNT(mp)->layerm_vfs;
    lmp->mnt_op->vfs_renamelock_exit(lmp);
}

}  // extern "C"

SYSCTL_SETUP(sysctl_vfs_layerfs_setup, "vfs.layerfs") {
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "layerfs",
                         "Generic layered file system", nullptr, 0, nullptr, 0, CTL_VFS, SYSCTL_OP_CREATE,
                         SYSCTL_PATH_END);
}

namespace {

// Nothing to set up or tear down: the framework is code for the layer
// file systems that require it.
int layerfs_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
    case MODULE_CMD_FINI:
        return 0;
    default:
        return ENOTTY;
    }
}

}  // namespace

// A const at namespace scope is local to its file in C++ unless declared extern, and other files
// refer to this record by name.
extern const modinfo_t modinfo_layerfs = {MODULE_API_VERSION, MODULE_CLASS_MISC, layerfs_modcmd, "layerfs", nullptr};
