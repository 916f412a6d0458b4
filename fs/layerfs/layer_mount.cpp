// The mount, unmount and module steps the layer file systems share
// (fs/layerfs/layer.h).

#include "fs/layerfs/layer.h"

#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/sysctl.h"
#include "sys/systm.h"


int layerfs_mount_root(struct mount* mp, struct layer_mount* lmp, struct vnode* lowerrootvp,
                       int (**vnodeop_p)(void*), int (*bypass)(void*), enum vtagtype tag, bool caller_locked) {
    lmp->layerm_vfs = lowerrootvp->v_mount;
    if (lmp->layerm_vfs->mnt_flag & MNT_LOCAL) mp->mnt_flag |= MNT_LOCAL;
    vfs_getnewfsid(mp);
    // statvfs copies the name length from the mount's own record, which
    // the mount call fills only after this routine.
    mp->mnt_stat.f_namemax = lmp->layerm_vfs->mnt_stat.f_namemax;
    lmp->layerm_size = sizeof(struct layer_node);
    lmp->layerm_tag = tag;
    lmp->layerm_bypass = bypass;
    lmp->layerm_vnodeop_p = vnodeop_p;

    struct vnode* vp;
    const int error = layer_node_create(mp, lowerrootvp, &vp);
    if (error != 0) {
        vrele(lowerrootvp);
        return error;
    }
    // The layer root's lock is the lower root's, which the caller may hold.
    if (!caller_locked) (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    vp->v_vflag |= VV_ROOT;
    lmp->layerm_rootvp = vp;  // the wrap's reference is the mount's
    if (!caller_locked) (void)VOP_UNLOCK(vp);
    return 0;
}

int layerfs_mount_args(struct mount* mp, struct layer_args* args, size_t* data_len) {
    if (args == nullptr || *data_len < sizeof *args) return EINVAL;
    if (mp->mnt_flag & MNT_GETARGS) {
        if (mp->mnt_data == nullptr) return EIO;
        args->la_target = nullptr;
        *data_len = sizeof *args;
        return 0;
    }
    return (mp->mnt_flag & MNT_UPDATE) ? EOPNOTSUPP : EJUSTRETURN;
}

int layerfs_lookup_target(struct mount* mp, const char* target, struct vnode** vpp) {
    // The mount call holds the covered directory locked, and a target
    // reached through it would lock it again.
    struct vnode* covered = mp->mnt_vnodecovered;
    const bool locked = covered != nullptr && VOP_ISLOCKED(covered) == LK_EXCLUSIVE;
    if (locked) (void)VOP_UNLOCK(covered);
    const int error = namei_simple_user(target, NSM_FOLLOW_NOEMULROOT, vpp);
    if (locked) (void)vn_lock(covered, LK_EXCLUSIVE | LK_RETRY);
    return error;
}

bool layerfs_target_is_covered(struct mount* mp, struct vnode* lowerrootvp) {
    return lowerrootvp == mp->mnt_vnodecovered && VOP_ISLOCKED(lowerrootvp) == LK_EXCLUSIVE;
}

int layerfs_mount_names(struct mount* mp, const char* path, const char* target) {
    return set_statvfs_info(path, UIO_USERSPACE, target, UIO_USERSPACE, mp->mnt_op->vfs_name, mp, curlwp);
}

int layerfs_unmount_common(struct mount* mp, int mntflags, size_t size) {
    struct layer_mount* lmp = MOUNTTOLAYERMOUNT(mp);
    struct vnode* rootvp = lmp->layerm_rootvp;
    if (rootvp != nullptr && (mntflags & MNT_FORCE) == 0 && rootvp->v_usecount > 1) return EBUSY;
    const int error = vflush(mp, rootvp, (mntflags & MNT_FORCE) ? FORCECLOSE : 0);
    if (error != 0) return error;
    // vgone of a root revoked meanwhile drops the mount's reference only.
    if (rootvp != nullptr) vgone(rootvp);
    kmem_free(lmp, size);
    mp->mnt_data = nullptr;
    return 0;
}

int layerfs_modcmd_common(modcmd_t cmd, struct vfsops* vfs, struct sysctllog** log, int num, const char* name,
                          const char* descr) {
    int error;
    switch (cmd) {
    case MODULE_CMD_INIT:
        error = vfs_attach(vfs);
        if (error != 0) return error;
        (void)sysctl_createv(log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, name, descr, nullptr, 0,
                             nullptr, 0, CTL_VFS, num, SYSCTL_PATH_END);
        return 0;
    case MODULE_CMD_FINI:
        error = vfs_detach(vfs);
        if (error != 0) return error;
        sysctl_teardown(log);
        return 0;
    default:
        return ENOTTY;
    }
}

