// The union file system's name-space operations and its vector
// (fs/union/union.h): names are looked up in both layers, lower-only
// directories get shadow directories, every change goes to the upper
// layer, and removed names that the lower layer still has are whited out.

#include "fs/union/union.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/vfs_internal.h"

namespace {

// A lookup pass's answer asking for another pass; no file system's error.
constexpr int kLookupAgain = -1000;

bool read_only(struct vnode* vp) { return (vp->v_mount->mnt_flag & MNT_RDONLY) != 0; }

bool is_union(struct vnode* vp) { return vp != nullptr && vp->v_op == union_vnodeop_p; }

bool is_opaque(struct vnode* vp, kauth_cred_t cred) {
    struct vattr va;
    return VOP_GETATTR(vp, &va, cred) == 0 && (va.va_flags & UF_OPAQUE) != 0;
}

// ".." from the root of a mount inside a layer goes on in the directory the
// mount covers, never above the layer's root.
void cross_up(struct vnode* udvp, struct vnode** dvpp) {
    struct vnode* dvp = *dvpp;
    while (dvp != udvp && (dvp->v_vflag & VV_ROOT) && dvp->v_mount->mnt_vnodecovered != nullptr) {
        struct vnode* tdvp = dvp;
        dvp = dvp->v_mount->mnt_vnodecovered;
        (void)VOP_UNLOCK(tdvp);
        *dvpp = dvp;
        (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    }
}

// A result with a file system mounted on it stands for that file system's
// root.  *vpp locked (not dvp) on entry and on success.  A mount that
// cannot be made busy is going away, and its unmount waits for the lock
// held here on the covered directory: that directory is the answer.
int cross_down(struct vnode* udvp, struct vnode* dvp, struct vnode** vpp) {
    struct vnode* vp = *vpp;
    struct mount* mp;
    while (vp != udvp && vp != dvp && vp->v_type == VDIR && (mp = vp->v_mountedhere) != nullptr) {
        if (vfs_busy(mp, nullptr) != 0) break;
        vput(vp);
        const int error = VFS_ROOT(mp, &vp);
        vfs_unbusy(mp, false, nullptr);
        if (error != 0) {
            *vpp = nullptr;
            return error;
        }
    }
    *vpp = vp;
    return 0;
}

// The state of one union lookup between its steps.
struct lookup_state {
    struct vnode* upperdvp;
    struct vnode* lowerdvp;
    struct vnode* uppervp;
    struct vnode* lowervp;
    int uerror;
    int lerror;
};

// Looks cnp up in the lower directory; the result comes back referenced
// and unlocked.  Below the mount the caller looks up with its own
// credential and the mounter must have the search right too.
void lookup_lower(struct union_mount* um, struct componentname* cnp, lookup_state* st) {
    st->lerror = 0;
    (void)vn_lock(st->lowerdvp, LK_EXCLUSIVE | LK_RETRY);
    if (um->um_op == UNMNT_BELOW) st->lerror = VOP_ACCESS(st->lowerdvp, VEXEC, um->um_cred);
    if (st->lerror == 0) {
        const uint32_t saved_op = cnp->op;
        // What the lower layer says of whiteouts is not the upper
        // directory's business.
        const uint32_t saved_whiteout = cnp->flags & NL_WHITEOUT_FOUND;
        cnp->op = NL_OP_LOOKUP;
        st->lerror = union_lookup1(um->um_lowervp, &st->lowerdvp, &st->lowervp, cnp);
        cnp->op = saved_op;
        cnp->flags = (cnp->flags & ~NL_WHITEOUT_FOUND) | saved_whiteout;
    }
    if (st->lowervp != nullptr) (void)VOP_UNLOCK(st->lowervp);
    if (st->lowervp != st->lowerdvp) (void)VOP_UNLOCK(st->lowerdvp);
}

// The upper layer of a union lookup; true when the lower layer is hidden.
bool lookup_upper(struct union_mount* um, struct componentname* cnp, lookup_state* st) {
    st->uerror = union_lookup1(um->um_uppervp, &st->upperdvp, &st->uppervp, cnp);
    if (st->uerror != ENOENT && st->uerror != EJUSTRETURN) return false;
    if (cnp->flags & NL_WHITEOUT_FOUND) return true;
    return st->lowerdvp != nullptr && is_opaque(st->upperdvp, cnp->cred);
}

void put_result(struct vnode* vp, struct vnode* dvp) {
    if (vp == nullptr) return;
    if (vp == dvp)
        vrele(vp);
    else
        vput(vp);
}

// A name found only below: a directory gets a shadow in the
// upper directory (unlocked around the creation).  0 to go on; kLookupAgain
// when the lookup must start again because it will change the directory;
// otherwise the error, nothing held.
int shadow_lower_dir(struct union_mount* um, struct vnode* dvp, struct componentname* cnp, lookup_state* st) {
    if (st->lowervp->v_type != VDIR) return 0;
    // A read-only union makes nothing in the upper layer: the directory is
    // shown from below alone.
    if (read_only(dvp)) return 0;
    if (st->upperdvp == nullptr) {
        vrele(st->lowervp);
        return st->uerror;
    }
    (void)VOP_UNLOCK(st->upperdvp);
    int error = union_mkshadow(um, st->upperdvp, cnp, &st->uppervp);
    (void)vn_lock(st->upperdvp, LK_EXCLUSIVE | LK_RETRY);
    if (error != 0) {
        vrele(st->lowervp);
        return error;
    }
    if ((cnp->op & NL_OP_MASK) != NL_OP_LOOKUP) {
        vrele(st->uppervp);
        vrele(st->lowervp);
        return kLookupAgain;
    }
    return 0;
}

// A consumed count: the upper or lower file system took more of the path,
// and its answer is the lookup's.
int lookup_consumed(struct vnode** vpp, struct vnode* vp, struct vnode* dvp, int error) {
    if (vp != nullptr && vp != dvp) (void)VOP_UNLOCK(vp);
    *vpp = vp;
    return error;
}

// One pass of the lookup; kLookupAgain asks for another.
int union_lookup_pass(struct vnode* dvp, struct vnode** vpp, struct componentname* cnp) {
    struct union_node* dun = VTOUNION(dvp);
    struct union_mount* um = MOUNTTOUNIONMOUNT(dvp->v_mount);
    lookup_state st{dun->un_uppervp, dun->un_lowervp, nullptr, nullptr, ENOENT, ENOENT};
    bool hidden = false;
    if (st.upperdvp != nullptr) {
        hidden = lookup_upper(um, cnp, &st);
        if (cnp->consumed != 0) return lookup_consumed(vpp, st.uppervp, st.upperdvp, st.uerror);
    }
    if (st.lowerdvp != nullptr && !hidden) {
        lookup_lower(um, cnp, &st);
        if (cnp->consumed != 0) {
            put_result(st.uppervp, st.upperdvp);
            *vpp = st.lowervp;
            return st.lerror;
        }
    } else if ((cnp->flags & NL_DOTDOT) && dun->un_pvp != nullptr && LOWERVP(dun->un_pvp) != nullptr) {
        st.lowervp = LOWERVP(dun->un_pvp);
        vref(st.lowervp);
        st.lerror = 0;
    }
    const uint32_t op = cnp->op & NL_OP_MASK;
    if (st.uerror == EJUSTRETURN && (cnp->flags & NL_LAST) && read_only(dvp) &&
        (op == NL_OP_CREATE || op == NL_OP_RENAME))
        st.uerror = EROFS;

    if (st.uerror != 0 && st.lerror != 0) return st.uerror;
    if (st.uerror != 0) {
        const int error = shadow_lower_dir(um, dvp, cnp, &st);
        if (error != 0) return error;
    } else if (st.uppervp != st.upperdvp) {
        (void)VOP_UNLOCK(st.uppervp);
    }
    if (st.upperdvp != dun->un_uppervp) {
        // ".." crossed a mount inside the upper layer: the caller's lock is
        // the union directory's.
        (void)VOP_UNLOCK(st.upperdvp);
        (void)vn_lock(dun->un_uppervp, LK_EXCLUSIVE | LK_RETRY);
        st.upperdvp = dun->un_uppervp;
    }
    return union_allocvp(vpp, dvp->v_mount, dvp, st.upperdvp, cnp, st.uppervp, st.lowervp, 1);
}

struct union_mount* mount_of(struct vnode* vp) { return MOUNTTOUNIONMOUNT(vp->v_mount); }

// Removal of fvp's name from dvp (both locked, both consumed) with remove
// or rmdir of the upper layer.
int remove_name(struct vnode* dvp, struct vnode* vp, struct componentname* cnp,
                int (*upper_op)(struct vnode*, struct vnode*, struct componentname*)) {
    struct union_node* dun = VTOUNION(dvp);
    struct union_node* un = VTOUNION(vp);
    int error;
    if (un->un_uppervp != nullptr) {
        struct vnode* udvp = dun->un_uppervp;
        struct vnode* uvp = un->un_uppervp;
        vref(udvp);
        vref(uvp);
        if (union_dowhiteout(un, cnp->cred)) cnp->flags |= NL_DO_WHITEOUT;
        // The upper operation unlocks both: their locks are dvp's and vp's.
        error = upper_op(udvp, uvp, cnp);
        if (error == 0) union_removed_upper(un);
        vrele(dvp);
        vrele(vp);
        return error;
    }
    // Only the lower layer has the name: hide it.  The whiteout locks the
    // upper directory itself.
    (void)VOP_UNLOCK(vp);
    (void)VOP_UNLOCK(dvp);
    error = union_mkwhiteout(mount_of(dvp), dun->un_uppervp, cnp, un);
    vrele(vp);
    vrele(dvp);
    return error;
}

int upper_remove(struct vnode* dvp, struct vnode* vp, struct componentname* cnp) { return VOP_REMOVE(dvp, vp, cnp); }
int upper_rmdir(struct vnode* dvp, struct vnode* vp, struct componentname* cnp) { return VOP_RMDIR(dvp, vp, cnp); }

// A lower-only vnode to link to is copied up first; vp locked here.
int link_copyup(struct vnode* dvp, struct vnode* vp, struct componentname* cnp) {
    struct union_node* dun = VTOUNION(dvp);
    struct union_node* un = VTOUNION(vp);
    if (dun->un_uppervp != un->un_dirvp) return union_copyup(un, 1, cnp->cred, curlwp);
    // The copy-up creates the file in the directory the caller holds.
    (void)VOP_UNLOCK(dvp);
    int error = union_copyup(un, 1, cnp->cred, curlwp);
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    if (error != 0) return error;
    // The directory was unlocked: the target name may have appeared.
    struct vnode* xvp = nullptr;
    error = relookup(dvp, &xvp, cnp, 0);
    if (error == EJUSTRETURN) return 0;
    if (error != 0) return EROFS;
    if (xvp != nullptr) {
        if (xvp == dvp)
            vrele(xvp);
        else
            vput(xvp);
    }
    return EEXIST;
}

// One vnode of a rename replaced by its upper vnode (with a new
// reference).  A target without one stands for no target.
struct rename_slot {
    struct vnode* orig;
    struct vnode* cur;
    bool replaced;
};

int rename_replace(rename_slot* s, bool target) {
    s->cur = s->orig;
    s->replaced = false;
    if (!is_union(s->orig)) return 0;
    struct vnode* uvp = UPPERVP(s->orig);
    if (uvp == nullptr && !target) return EXDEV;
    if (uvp == nullptr) (void)VOP_UNLOCK(s->orig);  // its own lock: the upper rename never sees it
    if (uvp != nullptr) vref(uvp);
    s->cur = uvp;
    s->replaced = true;
    return 0;
}

void rename_release_exdev(rename_slot* s) {
    // Target directory and target: locked; sources: referenced only.
    if (s[2].cur != nullptr) vput(s[2].cur);
    if (s[3].cur != nullptr) {
        if (s[3].cur == s[2].cur)
            vrele(s[3].cur);
        else
            vput(s[3].cur);
    }
    if (s[0].cur != nullptr) vrele(s[0].cur);
    if (s[1].cur != nullptr) vrele(s[1].cur);
}

}  // namespace

extern "C" {

int union_lookup1(struct vnode* udvp, struct vnode** dvpp, struct vnode** vpp, struct componentname* cnp) {
    const bool dotdot = (cnp->flags & NL_DOTDOT) != 0;
    if (dotdot) cross_up(udvp, dvpp);
    struct vnode* dvp = *dvpp;
    struct vnode* tdvp = nullptr;
    int error = VOP_LOOKUP(dvp, &tdvp, cnp);
    if (error != 0) {
        *vpp = nullptr;
        return error;
    }
    if (tdvp != dvp) {
        if (dotdot) (void)VOP_UNLOCK(dvp);
        error = vn_lock(tdvp, LK_EXCLUSIVE);
        if (dotdot) (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
        if (error != 0) {
            vrele(tdvp);
            *vpp = nullptr;
            return error;
        }
    }
    *vpp = tdvp;
    return cross_down(udvp, dvp, vpp);
}

int union_lookup(void* v) {
    auto* ap = static_cast<struct vop_lookup_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct componentname* cnp = ap->a_cnp;
    const uint32_t op = cnp->op & NL_OP_MASK;
    *ap->a_vpp = nullptr;
    if ((cnp->flags & NL_LAST) && read_only(dvp) && (op == NL_OP_DELETE || op == NL_OP_RENAME)) return EROFS;
    int error;
    do {
        *ap->a_vpp = nullptr;
        error = union_lookup_pass(dvp, ap->a_vpp, cnp);
    } while (error == kLookupAgain);
    return error;
}

int union_create(void* v) {
    auto* ap = static_cast<struct vop_create_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* udvp = UPPERVP(dvp);
    *ap->a_vpp = nullptr;
    if (udvp == nullptr) return EROFS;
    struct vnode* vp = nullptr;
    const int error = VOP_CREATE(udvp, &vp, ap->a_cnp, ap->a_vap);
    if (error != 0) return error;
    return union_allocvp(ap->a_vpp, dvp->v_mount, nullptr, nullptr, ap->a_cnp, vp, nullptr, 1);
}

int union_mknod(void* v) {
    auto* ap = static_cast<struct vop_mknod_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* udvp = UPPERVP(dvp);
    *ap->a_vpp = nullptr;
    if (udvp == nullptr) return EROFS;
    struct vnode* vp = nullptr;
    const int error = VOP_MKNOD(udvp, &vp, ap->a_cnp, ap->a_vap);
    if (error != 0) return error;
    return union_allocvp(ap->a_vpp, dvp->v_mount, nullptr, nullptr, ap->a_cnp, vp, nullptr, 1);
}

int union_mkdir(void* v) {
    auto* ap = static_cast<struct vop_mkdir_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* udvp = UPPERVP(dvp);
    *ap->a_vpp = nullptr;
    if (udvp == nullptr) return EROFS;
    struct vnode* vp = nullptr;
    const int error = VOP_MKDIR(udvp, &vp, ap->a_cnp, ap->a_vap);
    if (error != 0) return error;
    return union_allocvp(ap->a_vpp, dvp->v_mount, dvp, nullptr, ap->a_cnp, vp, nullptr, 1);
}

// The result is the upper layer's own vnode, not a union vnode.
int union_symlink(void* v) {
    auto* ap = static_cast<struct vop_symlink_args*>(v);
    struct vnode* udvp = UPPERVP(ap->a_dvp);
    if (udvp == nullptr) {
        *ap->a_vpp = nullptr;
        return EROFS;
    }
    return VOP_SYMLINK(udvp, ap->a_vpp, ap->a_cnp, ap->a_vap, ap->a_target);
}

int union_whiteout(void* v) {
    auto* ap = static_cast<struct vop_whiteout_args*>(v);
    struct vnode* udvp = UPPERVP(ap->a_dvp);
    if (udvp == nullptr) return EOPNOTSUPP;
    return VOP_WHITEOUT(udvp, ap->a_cnp, ap->a_flags);
}

int union_abortop(void* v) {
    auto* ap = static_cast<struct vop_abortop_args*>(v);
    struct vnode* udvp = UPPERVP(ap->a_dvp);
    if (udvp == nullptr) return 0;
    return VOP_ABORTOP(udvp, ap->a_cnp);
}

int union_remove(void* v) {
    auto* ap = static_cast<struct vop_remove_args*>(v);
    if (UPPERVP(ap->a_dvp) == nullptr) panic("union remove: null upper vnode");
    return remove_name(ap->a_dvp, ap->a_vp, ap->a_cnp, upper_remove);
}

int union_rmdir(void* v) {
    auto* ap = static_cast<struct vop_rmdir_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    if (UPPERVP(dvp) == nullptr) panic("union rmdir: null upper vnode");
    const int error = union_check_rmdir(VTOUNION(vp), ap->a_cnp->cred);
    if (error != 0) {
        if (vp == dvp)
            vrele(vp);
        else
            vput(vp);
        vput(dvp);
        return error;
    }
    return remove_name(dvp, vp, ap->a_cnp, upper_rmdir);
}

int union_link(void* v) {
    auto* ap = static_cast<struct vop_link_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    struct componentname* cnp = ap->a_cnp;
    int error = 0;
    if (is_union(vp)) {
        if (UPPERVP(vp) == nullptr) {
            (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
            error = link_copyup(dvp, vp, cnp);
            (void)VOP_UNLOCK(vp);
        }
        vp = UPPERVP(vp);
    }
    struct vnode* udvp = UPPERVP(dvp);
    if (error == 0 && udvp == nullptr) error = EROFS;
    if (error == 0 && vp == nullptr) error = EROFS;
    if (error != 0) {
        vput(dvp);
        return error;
    }
    vref(udvp);
    error = VOP_LINK(udvp, vp, cnp);  // unlocks and releases udvp: dvp's lock
    vrele(dvp);
    return error;
}

int union_rename(void* v) {
    auto* ap = static_cast<struct vop_rename_args*>(v);
    rename_slot s[4] = {{ap->a_fdvp, nullptr, false},
                        {ap->a_fvp, nullptr, false},
                        {ap->a_tdvp, nullptr, false},
                        {ap->a_tvp, nullptr, false}};
    int error = 0;
    for (int i = 0; i < 4; i++) {
        const int e = rename_replace(&s[i], i == 3);
        if (e != 0 && error == 0) error = e;
    }
    // The upper file systems' renames leave no whiteout of their own: the
    // old name of a source the lower layer also has is whited out here.
    const bool whiteout = error == 0 && is_union(ap->a_fvp) && LOWERVP(ap->a_fvp) != nullptr;
    if (error == 0) {
        error = VOP_RENAME(s[0].cur, s[1].cur, ap->a_fcnp, s[2].cur, s[3].cur, ap->a_tcnp);
        if (error == 0 && whiteout)
            error = union_mkwhiteout(mount_of(ap->a_fdvp), UPPERVP(ap->a_fdvp), ap->a_fcnp, VTOUNION(ap->a_fvp));
    } else {
        rename_release_exdev(s);
    }
    for (auto& slot : s)
        if (slot.replaced) vrele(slot.orig);
    return error;
}

}  // extern "C"

extern "C" {

int (**union_vnodeop_p)(void*);

// Every operation not listed fails (vn_default_error).
const struct vnodeopv_entry_desc union_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, union_lookup},
    {&vop_create_desc, union_create},
    {&vop_whiteout_desc, union_whiteout},
    {&vop_mknod_desc, union_mknod},
    {&vop_open_desc, union_open},
    {&vop_close_desc, union_close},
    {&vop_access_desc, union_access},
    {&vop_getattr_desc, union_getattr},
    {&vop_setattr_desc, union_setattr},
    {&vop_read_desc, union_read},
    {&vop_write_desc, union_write},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, genfs_eopnotsupp},
    {&vop_ioctl_desc, union_ioctl},
    {&vop_poll_desc, union_poll},
    {&vop_revoke_desc, union_revoke},
    {&vop_mmap_desc, union_mmap},
    {&vop_fsync_desc, union_fsync},
    {&vop_seek_desc, union_seek},
    {&vop_remove_desc, union_remove},
    {&vop_link_desc, union_link},
    {&vop_rename_desc, union_rename},
    {&vop_mkdir_desc, union_mkdir},
    {&vop_rmdir_desc, union_rmdir},
    {&vop_symlink_desc, union_symlink},
    {&vop_readdir_desc, union_readdir},
    {&vop_readlink_desc, union_readlink},
    {&vop_abortop_desc, union_abortop},
    {&vop_inactive_desc, union_inactive},
    {&vop_reclaim_desc, union_reclaim},
    {&vop_lock_desc, union_lock},
    {&vop_unlock_desc, union_unlock},
    {&vop_bmap_desc, union_bmap},
    {&vop_strategy_desc, union_strategy},
    {&vop_bwrite_desc, union_bwrite},
    {&vop_print_desc, union_print},
    {&vop_islocked_desc, union_islocked},
    {&vop_pathconf_desc, union_pathconf},
    {&vop_advlock_desc, union_advlock},
    {&vop_getpages_desc, union_getpages},
    {&vop_putpages_desc, union_putpages},
    {&vop_kqfilter_desc, union_kqfilter},
    {nullptr, nullptr},
};
static_assert(sizeof union_vnodeop_entries / sizeof union_vnodeop_entries[0] == 44, "43 operations and the end");

const struct vnodeopv_desc union_vnodeop_opv_desc = {&union_vnodeop_p, union_vnodeop_entries};
const struct vnodeopv_desc* const union_vnodeopv_descs[] = {&union_vnodeop_opv_desc, nullptr};

}  // extern "C"
