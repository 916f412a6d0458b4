// The union file system's operations on existing vnodes (fs/union/union.h):
// each is served by the upper vnode when the node has one, else by the
// lower vnode, which is locked around the call where the operation needs
// a lock (the union vnode's lock is only the upper vnode's).

#include "fs/union/union.h"

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/vfs_internal.h"

namespace {

bool read_only(struct vnode* vp) { return (vp->v_mount->mnt_flag & MNT_RDONLY) != 0; }

bool is_device(enum vtype t) { return t == VBLK || t == VCHR; }

bool is_special(enum vtype t) { return t == VBLK || t == VCHR || t == VSOCK || t == VFIFO; }

bool nodev_refuses(struct vnode* vp, struct vnode* tvp) {
    return is_device(tvp->v_type) && (vp->v_mount->mnt_flag & MNT_NODEV) != 0;
}

// The operation of record ap (whose first vnode is a_vp) on the serving
// vnode; a lower serving vnode is locked around it when lock_lower.
template <class Args>
int forward(Args* ap, bool lock_lower) {
    struct vnode* vp = ap->a_vp;
    struct vnode* tvp = OTHERVP(vp);
    const bool lock = lock_lower && tvp != UPPERVP(vp);
    if (lock) (void)vn_lock(tvp, LK_EXCLUSIVE | LK_RETRY);
    ap->a_vp = tvp;
    const int error = VCALL(tvp, ap->a_desc->vdesc_offset, ap);
    ap->a_vp = vp;
    if (lock) (void)VOP_UNLOCK(tvp);
    return error;
}

// The permission check of a lower object.  Writing to it means writing to
// its copy-up, so a read-only lower file system does not refuse a write by
// its mount alone: the object's own permissions decide.
int lower_access(struct vnode* lvp, int mode, kauth_cred_t cred) {
    const bool plain = lvp->v_type == VREG || lvp->v_type == VDIR || lvp->v_type == VLNK;
    if ((mode & VWRITE) == 0 || !plain || !read_only(lvp)) return VOP_ACCESS(lvp, mode, cred);
    struct vattr va;
    int error = VOP_GETATTR(lvp, &va, cred);
    if (error != 0) return error;
    if (va.va_flags & (SF_IMMUTABLE | UF_IMMUTABLE)) return EPERM;
    kauth_action_t action = kauth_mode_to_action(static_cast<uint32_t>(mode));
    if (lvp->v_type == VDIR || (va.va_mode & 0111)) action |= KAUTH_VNODE_IS_EXEC;
    error = genfs_can_access(lvp->v_type, static_cast<mode_t>(va.va_mode), static_cast<uid_t>(va.va_uid),
                             static_cast<gid_t>(va.va_gid), static_cast<mode_t>(mode), cred);
    return kauth_authorize_vnode(cred, action, lvp, nullptr, error);
}

// A directory in both layers: 2 and 2 stay 2 (both empty), a 1 on either
// side (a file system without counts) gives 1, otherwise the sum.
uint32_t merged_nlink(uint32_t upper, uint32_t lower) {
    if (upper == 2 && lower == 2) return 2;
    if (upper == 1 || lower == 1) return 1;
    return upper + lower;
}

int getattr_lower(struct vnode* lvp, struct vattr* vap, kauth_cred_t cred) {
    (void)vn_lock(lvp, LK_SHARED | LK_RETRY);
    const int error = VOP_GETATTR(lvp, vap, cred);
    (void)VOP_UNLOCK(lvp);
    return error;
}

void record_upper_size(struct vnode* vp, int64_t size) NO_THREAD_SAFETY_ANALYSIS {
    mutex_enter(&VTOUNION(vp)->un_lock);
    union_newsize(vp, size, -1);
}

void record_lower_size(struct vnode* vp, int64_t size) NO_THREAD_SAFETY_ANALYSIS {
    mutex_enter(&VTOUNION(vp)->un_lock);
    union_newsize(vp, -1, size);
}

// After I/O that ended at offset off on tvp: a file that grew (as far as
// the node knows) gets the new size.
void note_offset(struct vnode* vp, struct vnode* tvp, int64_t off) NO_THREAD_SAFETY_ANALYSIS {
    struct union_node* un = VTOUNION(vp);
    mutex_enter(&un->un_lock);
    if (tvp == un->un_uppervp) {
        if (off > un->un_uppersz)
            union_newsize(vp, off, -1);
        else
            mutex_exit(&un->un_lock);
    } else if (off > un->un_lowersz) {
        union_newsize(vp, -1, off);
    } else {
        mutex_exit(&un->un_lock);
    }
}

bool any_but_size(const struct vattr* vap) {
    const uint32_t none = static_cast<uint32_t>(VNOVAL);
    return vap->va_flags != none || vap->va_uid != none || vap->va_gid != none || vap->va_atime.tv_sec != VNOVAL ||
           vap->va_mtime.tv_sec != VNOVAL || vap->va_mode != none;
}

bool size_given(const struct vattr* vap) { return vap->va_size != static_cast<uint64_t>(VNOVAL); }

}  // namespace

extern "C" {

int union_open(void* v) {
    auto* ap = static_cast<struct vop_open_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct union_node* un = VTOUNION(vp);
    struct vnode* tvp = un->un_uppervp;
    if (tvp != nullptr) {
        if (nodev_refuses(vp, tvp)) return ENXIO;
        return VOP_OPEN(tvp, ap->a_mode, ap->a_cred);
    }
    tvp = un->un_lowervp;
    if ((ap->a_mode & FWRITE) && tvp->v_type == VREG) {
        const int error = union_copyup(un, (ap->a_mode & O_TRUNC) == 0, ap->a_cred, curlwp);
        if (error != 0) return error;
        return VOP_OPEN(un->un_uppervp, ap->a_mode, ap->a_cred);
    }
    if (nodev_refuses(vp, tvp)) return ENXIO;
    // Counted before the open so that a copy-up racing with it moves it too.
    un->un_openl++;
    (void)vn_lock(tvp, LK_EXCLUSIVE | LK_RETRY);
    const int error = VOP_OPEN(tvp, ap->a_mode, ap->a_cred);
    (void)VOP_UNLOCK(tvp);
    return error;
}

int union_close(void* v) {
    auto* ap = static_cast<struct vop_close_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct union_node* un = VTOUNION(vp);
    if (un->un_uppervp != nullptr) return forward(ap, false);
    un->un_openl--;
    return forward(ap, true);
}

// Below the mount a lower object also needs the mounter's rights.
int union_access(void* v) {
    auto* ap = static_cast<struct vop_access_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct union_node* un = VTOUNION(vp);
    if ((ap->a_mode & VWRITE) && (vp->v_type == VREG || vp->v_type == VDIR || vp->v_type == VLNK) && read_only(vp))
        return EROFS;
    if (un->un_uppervp != nullptr) return VOP_ACCESS(un->un_uppervp, ap->a_mode, ap->a_cred);
    struct vnode* lvp = un->un_lowervp;
    if (lvp == nullptr) return EACCES;
    (void)vn_lock(lvp, LK_EXCLUSIVE | LK_RETRY);
    int error = lower_access(lvp, ap->a_mode, ap->a_cred);
    struct union_mount* um = MOUNTTOUNIONMOUNT(vp->v_mount);
    if (error == 0 && um->um_op == UNMNT_BELOW) error = lower_access(lvp, ap->a_mode, um->um_cred);
    (void)VOP_UNLOCK(lvp);
    return error;
}

int union_getattr(void* v) {
    auto* ap = static_cast<struct vop_getattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct union_node* un = VTOUNION(vp);
    struct vattr* vap = ap->a_vap;
    int error;
    if (un->un_uppervp != nullptr) {
        error = VOP_GETATTR(un->un_uppervp, vap, ap->a_cred);
        if (error != 0) return error;
        record_upper_size(vp, static_cast<int64_t>(vap->va_size));
        if (un->un_uppervp->v_type == VDIR && un->un_lowervp != nullptr) {
            struct vattr lva;
            error = getattr_lower(un->un_lowervp, &lva, ap->a_cred);
            if (error != 0) return error;
            record_lower_size(vp, static_cast<int64_t>(lva.va_size));
            vap->va_nlink = merged_nlink(vap->va_nlink, lva.va_nlink);
        }
    } else {
        error = getattr_lower(un->un_lowervp, vap, ap->a_cred);
        if (error != 0) return error;
        record_lower_size(vp, static_cast<int64_t>(vap->va_size));
    }
    vap->va_fsid = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(vp->v_mount->mnt_stat.f_fsidx[0])));
    return 0;
}

int union_setattr(void* v) {
    auto* ap = static_cast<struct vop_setattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct union_node* un = VTOUNION(vp);
    struct vattr* vap = ap->a_vap;
    if (any_but_size(vap) && read_only(vp)) return EROFS;
    if (size_given(vap)) {
        if (vp->v_type == VDIR) return EISDIR;
        if (!is_special(vp->v_type) && read_only(vp)) return EROFS;
    }
    if (un->un_uppervp == nullptr && un->un_lowervp->v_type == VREG) {
        // An open that truncates an existing lower file comes here first.
        const int error = union_copyup(un, vap->va_size != 0, ap->a_cred, curlwp);
        if (error != 0) return error;
    }
    if (un->un_uppervp != nullptr) {
        const int error = VOP_SETATTR(un->un_uppervp, vap, ap->a_cred);
        if (error == 0 && size_given(vap)) record_upper_size(vp, static_cast<int64_t>(vap->va_size));
        return error;
    }
    if (!any_but_size(vap) && (!size_given(vap) || vap->va_size == 0) && is_special(un->un_lowervp->v_type)) return 0;
    return EROFS;
}

int union_read(void* v) {
    auto* ap = static_cast<struct vop_read_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct vnode* tvp = OTHERVP(vp);
    const int error = forward(ap, true);
    if (error != 0) return error;
    note_offset(vp, tvp, ap->a_uio->uio_offset);
    return 0;
}

int union_write(void* v) {
    auto* ap = static_cast<struct vop_write_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct vnode* uvp = UPPERVP(vp);
    if (uvp != nullptr) {
        const int error = forward(ap, false);
        if (error == 0) note_offset(vp, uvp, ap->a_uio->uio_offset);
        return error;
    }
    // Opens for writing copy regular files up: only special files are
    // written below.
    if (!is_special(LOWERVP(vp)->v_type)) panic("union: missing upper layer in write");
    return forward(ap, true);
}

int union_ioctl(void* v) { return forward(static_cast<struct vop_ioctl_args*>(v), false); }
int union_poll(void* v) { return forward(static_cast<struct vop_poll_args*>(v), false); }
int union_mmap(void* v) { return forward(static_cast<struct vop_mmap_args*>(v), false); }
int union_seek(void* v) { return forward(static_cast<struct vop_seek_args*>(v), false); }
int union_advlock(void* v) { return forward(static_cast<struct vop_advlock_args*>(v), false); }
int union_readlink(void* v) { return forward(static_cast<struct vop_readlink_args*>(v), true); }
int union_bmap(void* v) { return forward(static_cast<struct vop_bmap_args*>(v), true); }
int union_pathconf(void* v) { return forward(static_cast<struct vop_pathconf_args*>(v), true); }

int union_strategy(void* v) {
    auto* ap = static_cast<struct vop_strategy_args*>(v);
    return VOP_STRATEGY(OTHERVP(ap->a_vp), ap->a_bp);
}

int union_bwrite(void* v) {
    auto* ap = static_cast<struct vop_bwrite_args*>(v);
    return VOP_BWRITE(OTHERVP(ap->a_vp), ap->a_bp);
}

int union_kqfilter(void* v) {
    auto* ap = static_cast<struct vop_kqfilter_args*>(v);
    struct vnode* tvp = OTHERVP(ap->a_vp);
    if (tvp == nullptr) return EOPNOTSUPP;
    return VOP_KQFILTER(tvp, ap->a_kn);
}

int union_fsync(void* v) {
    auto* ap = static_cast<struct vop_fsync_args*>(v);
    struct vnode* vp = ap->a_vp;
    if (is_device(vp->v_type)) {
        const int error = spec_fsync(v);
        if (error != 0) return error;
    }
    if (ap->a_flags & FSYNC_RECLAIM) return 0;
    if (OTHERVP(vp) == nullptr) return 0;
    return forward(ap, true);
}

// The union vnode goes first: once its upper vnode is revoked, its lock
// (the upper's) could no longer be taken to clean it.
int union_revoke(void* v) {
    auto* ap = static_cast<struct vop_revoke_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct vnode* uvp = UPPERVP(vp);
    struct vnode* lvp = LOWERVP(vp);
    if (uvp != nullptr) vref(uvp);
    if (lvp != nullptr) vref(lvp);
    vref(vp);
    vgone(vp);
    if (uvp != nullptr) {
        (void)VOP_REVOKE(uvp, ap->a_flags);
        vrele(uvp);
    }
    if (lvp != nullptr) {
        (void)VOP_REVOKE(lvp, ap->a_flags);
        vrele(lvp);
    }
    return 0;
}

// Without an upper directory nothing is read here: the continuation then
// goes on in the lower directory.
int union_readdir(void* v) {
    auto* ap = static_cast<struct vop_readdir_args*>(v);
    if (UPPERVP(ap->a_vp) == nullptr) {
        if (ap->a_eofflag != nullptr) *ap->a_eofflag = 1;
        return 0;
    }
    return forward(ap, false);
}

// The caller holds the shared interlock, which the serving operation lets go.
int union_getpages(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_getpages_args*>(v);
    if (ap->a_flags & PGO_LOCKED) return EBUSY;
    return forward(ap, false);
}

int union_putpages(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_putpages_args*>(v);
    struct vnode* vp = ap->a_vp;
    if (ap->a_flags & PGO_RECLAIM) {
        mutex_exit(vp->v_interlock);
        return 0;
    }
    return forward(ap, false);
}

}  // extern "C"
