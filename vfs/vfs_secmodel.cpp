// The mount and vnode facts the security models ask: see vfs/vfs_secmodel.h.

#include "vfs/vfs_secmodel.h"

#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/rwlock.h"
#include "sys/vnode.h"

extern "C" {

int usermount_common_policy(struct mount* mp, u_long flags) {
    if (flags & MNT_EXPORTED) return EPERM;
    if ((flags & MNT_NOSUID) == 0 || (flags & MNT_NODEV) == 0) return EPERM;
    if (mp != nullptr && (mp->mnt_flag & MNT_NOEXEC) && (flags & MNT_NOEXEC) == 0) return EPERM;
    return 0;
}

u_long secmodel_mount_flags(struct mount* mp) { return static_cast<u_long>(static_cast<uint32_t>(mp->mnt_flag)); }

uid_t secmodel_mount_owner(struct mount* mp) { return mp->mnt_stat.f_owner; }

int secmodel_vnode_owner(struct vnode* vp, kauth_cred_t cred, uid_t* uidp) {
    // A new mount asks with the covered directory locked by its lookup.
    // Asked of the vnode: a layer vnode's lock is its lower vnode's.
    const bool mine = rw_write_held(&vp->v_lock) != 0 || VOP_ISLOCKED(vp) == LK_EXCLUSIVE;
    if (!mine) (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    struct vattr va;
    const int error = VOP_GETATTR(vp, &va, cred);
    if (!mine) (void)VOP_UNLOCK(vp);
    if (error == 0) *uidp = va.va_uid;
    return error;
}

struct mount* secmodel_vnode_mount(struct vnode* vp) { return vp->v_mount; }

}  // extern "C"
