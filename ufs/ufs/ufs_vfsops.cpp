// The UFS layer's file-system operations: the root, inode lookup by
// number, file handles, quota control and the layer's initialisation.

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/pool.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "vfs/vfs_internal.h"
#include "sys/vnode.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufs_mountargs.h"
#include "ufs/ufs/ufsmount.h"

extern "C" {

// Turns inode numbers and file handles into vnodes, and manages the state the UFS layer shares.
// Root and handle lookups go through the mount's own vfs_vget, while ufs_vget asks the vnode cache
// directly. The directory-entry pool lives from the first ufs_init to the matching last ufs_done,
// and rename draws its new entries from it.
struct pool_cache* ufs_direct_cache;

int ufs_initcount;

int ufs_start(struct mount*, int) { return 0; }

int ufs_root(struct mount* mp, struct vnode** vpp) {
    struct vnode* nvp = nullptr;
    const int error = mp->mnt_op->vfs_vget(mp, UFS_ROOTINO, &nvp);
    if (error != 0) return error;
    *vpp = nvp;
    return 0;
}

int ufs_vget(struct mount* mp, uint64_t ino, struct vnode** vpp) {
    int error = vcache_get(mp, &ino, sizeof ino, vpp);
    if (error != 0) return error;
    // Without LK_RETRY this fails if the vnode was reclaimed meanwhile; the reference from
    // vcache_get must then be dropped, or it would leak.
    error = vn_lock(*vpp, LK_EXCLUSIVE);
    if (error != 0) {
        vrele(*vpp);
        *vpp = nullptr;
        return error;
    }
    return 0;
}

int ufs_quotactl(struct mount* mp, struct quotactl_args* args) {
    // Quota records charge the UFS dinode's block count: not for ext2.
    if (VFSTOUFS(mp)->ms_fstype == EXT2FS) return EOPNOTSUPP;
    struct lwp* l = curlwp;
    // Holds off an unmount while the command runs; mnt_updating nests inside and is released
    // first.
    int error = vfs_busy(mp, nullptr);
    if (error != 0) return error;
    mutex_enter(&mp->mnt_updating);
    error = quota_handle_cmd(mp, l, args);
    mutex_exit(&mp->mnt_updating);
    vfs_unbusy(mp, false, nullptr);
    return error;
}

int ufs_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp) {
    struct ufid ufh;
    memcpy(&ufh, fhp, sizeof ufh);
    struct vnode* nvp = nullptr;
    const int error = mp->mnt_op->vfs_vget(mp, ufh.ufid_ino, &nvp);
    if (error != 0) {
        *vpp = nullptr;
        return error;
    }
    struct inode* ip = VTOI(nvp);
    // Inode numbers get reused: a handle made at generation 7 is stale once the inode carries 8.
    // Mode 0 marks a free inode.
    if (ip->i_mode == 0 || ip->i_gen != ufh.ufid_gen) {
        vput(nvp);
        *vpp = nullptr;
        return ESTALE;
    }
    *vpp = nvp;
    return 0;
}

void ufs_init(void) {
    if (ufs_initcount++ > 0) return;
    ufs_direct_cache = pool_cache_init(sizeof(struct direct), 0, 0, 0, "ufsdir", nullptr, SPL_NONE, nullptr,
                                       nullptr, nullptr);
    dqinit();
    ufs_extattr_init();
}

void ufs_reinit(void) { dqreinit(); }

void ufs_done(void) {
    // With two users, 2 to 1 returns here and 1 to 0 tears down.
    if (--ufs_initcount > 0) return;
    dqdone();
    pool_cache_destroy(ufs_direct_cache);
    ufs_extattr_done();
}

}
