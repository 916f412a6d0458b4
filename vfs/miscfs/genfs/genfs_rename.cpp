// The generic rename engine.  VOP_RENAME arrives with vnodes looked up
// before any lock was held; the engine drops that state, locks both
// directories in an order that cannot deadlock (an ancestor before its
// descendants, otherwise the target side first), looks both names up
// again under the locks, checks the result and only then calls the file
// system's primitives.  The caller holds the mount's rename lock, so the
// genealogy found here stays true while the locks are taken.

#include "vfs/miscfs/genfs/genfs_rename.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/event.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/stat.h"
#include "sys/vnode.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/vfs_internal.h"

namespace {

// Notes posted on a rename's vnodes.
constexpr long kNoteDelete = 0x0001;
constexpr long kNoteWrite = 0x0002;
constexpr long kNoteExtend = 0x0004;
constexpr long kNoteLink = 0x0010;
constexpr long kNoteRename = 0x0020;

// The rename action of the vnode scope (a name arriving in a directory).
constexpr kauth_action_t kVnodeRename = KAUTH_VNODE_REPARENT;

bool mounted_on(struct vnode* vp) { return vp->v_type == VDIR && vp->v_mountedhere != nullptr; }

// Locks an entry found by gro_lookup; a directory somebody mounted on is
// EBUSY (left unlocked).
int lock_entry(struct vnode* vp) {
    const int error = vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    if (error != 0) return error;
    if (mounted_on(vp)) {
        (void)VOP_UNLOCK(vp);
        return EBUSY;
    }
    return 0;
}

// Locks the source entry, then the target entry if it is another vnode.
int lock_entries(struct vnode* fvp, struct vnode* tvp) {
    int error = lock_entry(fvp);
    if (error != 0) return error;
    if (tvp != nullptr && tvp != fvp) {
        error = lock_entry(tvp);
        if (error != 0) (void)VOP_UNLOCK(fvp);
    }
    return error;
}

// Locks dvp for the engine and looks name up in it.  missing_ok: a
// missing entry is not an error (*vpp null).  On failure nothing is held.
int lock_and_lookup(const struct genfs_rename_ops* ops, struct mount* mp, struct vnode* dvp,
                    struct componentname* cnp, void* de, struct vnode** vpp, bool missing_ok) {
    *vpp = nullptr;
    int error = ops->gro_lock_directory(mp, dvp);
    if (error != 0) return error;
    if (dvp->v_mountedhere != nullptr) {
        error = EBUSY;
    } else {
        error = ops->gro_lookup(mp, dvp, cnp, de, vpp);
        if (error == ENOENT && missing_ok) {
            *vpp = nullptr;
            return 0;
        }
    }
    if (error != 0) {
        *vpp = nullptr;
        (void)VOP_UNLOCK(dvp);
    }
    return error;
}

void drop(struct vnode* vp) {
    if (vp != nullptr) vrele(vp);
}

// Both names in one directory.
int enter_common(const struct genfs_rename_ops* ops, struct mount* mp, struct vnode* dvp,
                 struct componentname* fcnp, void* fde, struct vnode** fvpp, struct componentname* tcnp,
                 void* tde, struct vnode** tvpp) {
    struct vnode* fvp = nullptr;
    struct vnode* tvp = nullptr;
    int error = lock_and_lookup(ops, mp, dvp, fcnp, fde, &fvp, false);
    if (error != 0) return error;
    if (fvp == dvp) {
        error = EINVAL;
    } else {
        error = ops->gro_lookup(mp, dvp, tcnp, tde, &tvp);
        if (error == ENOENT) {
            tvp = nullptr;
            error = 0;
        } else if (error != 0) {
            tvp = nullptr;
        } else if (tvp == dvp) {
            error = EISDIR;
        }
    }
    if (error == 0) error = lock_entries(fvp, tvp);
    if (error != 0) {
        drop(tvp);
        drop(fvp);
        (void)VOP_UNLOCK(dvp);
        return error;
    }
    *fvpp = fvp;
    *tvpp = tvp;
    return 0;
}

// One side after the other: side a's directory is locked first.  overlap:
// the error when a's entry is b's directory.
struct side {
    struct vnode* dvp;
    struct componentname* cnp;
    void* de;
    bool missing_ok;
    struct vnode* vp;  // out
};

int enter_connectives(const struct genfs_rename_ops* ops, struct mount* mp, struct side* a, struct side* b,
                      int overlap) {
    int error = lock_and_lookup(ops, mp, a->dvp, a->cnp, a->de, &a->vp, a->missing_ok);
    if (error != 0) return error;
    if (a->vp == a->dvp) error = EISDIR;
    else if (a->vp != nullptr && a->vp == b->dvp) error = overlap;
    if (error == 0) {
        error = lock_and_lookup(ops, mp, b->dvp, b->cnp, b->de, &b->vp, b->missing_ok);
        if (error == 0) {
            if (b->vp == b->dvp) error = EINVAL;
            else if (b->vp != nullptr && b->vp == a->dvp) error = EIO;
            if (error != 0) {
                drop(b->vp);
                b->vp = nullptr;
                (void)VOP_UNLOCK(b->dvp);
            }
        }
    }
    if (error != 0) {
        drop(a->vp);
        a->vp = nullptr;
        (void)VOP_UNLOCK(a->dvp);
    }
    return error;
}

// Two directories.  On success both directories and both entries are
// locked; the entries referenced.
int enter_separate(const struct genfs_rename_ops* ops, struct mount* mp, kauth_cred_t cred, struct vnode* fdvp,
                   struct componentname* fcnp, void* fde, struct vnode** fvpp, struct vnode* tdvp,
                   struct componentname* tcnp, void* tde, struct vnode** tvpp) {
    struct vnode* intermediate = nullptr;
    int error = ops->gro_genealogy(mp, cred, fdvp, tdvp, &intermediate);
    if (error != 0) return error;

    struct side src = {fdvp, fcnp, fde, false, nullptr};
    struct side dst = {tdvp, tcnp, tde, true, nullptr};
    if (intermediate != nullptr) error = enter_connectives(ops, mp, &src, &dst, EINVAL);
    else error = enter_connectives(ops, mp, &dst, &src, ENOTEMPTY);
    if (error == 0 && intermediate != nullptr && src.vp == intermediate) {
        // The source directory lies on the way from fdvp to tdvp: moving
        // it there would put it below itself.
        error = EINVAL;
    }
    if (error == 0) error = lock_entries(src.vp, dst.vp);
    if (error != 0 && src.vp != nullptr) {
        drop(dst.vp);
        drop(src.vp);
        (void)VOP_UNLOCK(tdvp);
        (void)VOP_UNLOCK(fdvp);
    }
    drop(intermediate);
    if (error != 0) return error;
    *fvpp = src.vp;
    *tvpp = dst.vp;
    return 0;
}

void rename_exit(struct vnode* fdvp, struct vnode* fvp, struct vnode* tdvp, struct vnode* tvp) {
    if (tvp != nullptr) {
        if (tvp != fvp) vput(tvp);
        else vrele(tvp);  // the second lookup's reference; one lock
    }
    (void)VOP_UNLOCK(fvp);
    if (tdvp != fdvp) (void)VOP_UNLOCK(tdvp);
    vrele(fvp);
    (void)VOP_UNLOCK(fdvp);
}

bool same_name(const struct componentname* a, const struct componentname* b) {
    return a->namelen == b->namelen && memcmp(a->name, b->name, a->namelen) == 0;
}

}  // namespace

extern "C" {

int genfs_insane_rename(void* v, int (*sane_rename)(struct vnode* fdvp, struct componentname* fcnp,
                                                     struct vnode* tdvp, struct componentname* tcnp,
                                                     kauth_cred_t cred, bool posixly_correct)) {
    auto* ap = static_cast<struct vop_rename_args*>(v);
    struct vnode* fdvp = ap->a_fdvp;
    struct vnode* fvp = ap->a_fvp;
    struct vnode* tdvp = ap->a_tdvp;
    struct vnode* tvp = ap->a_tvp;
    struct mount* mp = fdvp->v_mount;

    (void)fstrans_start(mp, FSTRANS_SHARED);
    (void)VOP_UNLOCK(tdvp);
    if (tvp != nullptr && tvp != tdvp) (void)VOP_UNLOCK(tvp);
    vrele(fvp);
    if (tvp != nullptr) vrele(tvp);

    const int error = (*sane_rename)(fdvp, ap->a_fcnp, tdvp, ap->a_tcnp, ap->a_fcnp->cred, false);

    vrele(tdvp);
    vrele(fdvp);
    fstrans_done(mp);
    return error;
}

int genfs_sane_rename(const struct genfs_rename_ops* ops, struct vnode* fdvp, struct componentname* fcnp,
                      void* fde, struct vnode* tdvp, struct componentname* tcnp, void* tde, kauth_cred_t cred,
                      bool posixly_correct) {
    if (((fcnp->flags | tcnp->flags) & NL_DOTDOT) != 0) return EINVAL;

    struct mount* mp = fdvp->v_mount;
    struct vnode* fvp = nullptr;
    struct vnode* tvp = nullptr;
    int error = fdvp == tdvp ? enter_common(ops, mp, fdvp, fcnp, fde, &fvp, tcnp, tde, &tvp)
                             : enter_separate(ops, mp, cred, fdvp, fcnp, fde, &fvp, tdvp, tcnp, tde, &tvp);
    if (error != 0) return error;

    if (fvp == tvp) {
        // Two names of one file.  Renaming one onto the other takes the
        // source name away, unless the caller asked for POSIX's "do
        // nothing"; a directory has only one name, so this is itself.
        if (fvp->v_type == VDIR) {
            error = EINVAL;
        } else if (posixly_correct || (fdvp == tdvp && same_name(fcnp, tcnp))) {
            error = 0;
        } else {
            error = ops->gro_remove_check_possible(mp, fdvp, fvp);
            if (error == 0) {
                error = kauth_authorize_vnode(cred, KAUTH_VNODE_DELETE, fvp, fdvp,
                                              ops->gro_remove_check_permitted(mp, cred, fdvp, fvp));
            }
            if (error == 0) error = ops->gro_remove(mp, cred, fdvp, fcnp, fde, fvp);
        }
        rename_exit(fdvp, fvp, tdvp, tvp);
        return error;
    }

    if (tvp != nullptr) {
        const bool fdir = fvp->v_type == VDIR;
        const bool tdir = tvp->v_type == VDIR;
        if (fdir && tdir) {
            if (!ops->gro_directory_empty_p(mp, cred, tvp, tdvp)) error = ENOTEMPTY;
        } else if (fdir) {
            error = ENOTDIR;
        } else if (tdir) {
            error = EISDIR;
        }
    }
    if (error == 0) error = ops->gro_rename_check_possible(mp, fdvp, fvp, tdvp, tvp);
    if (error == 0) {
        error = ops->gro_rename_check_permitted(mp, cred, fdvp, fvp, tdvp, tvp);
        error = kauth_authorize_vnode(cred, KAUTH_VNODE_DELETE, fvp, fdvp, error);
        error = kauth_authorize_vnode(cred, kVnodeRename, tvp, tdvp, error);
    }
    if (error == 0) error = ops->gro_rename(mp, cred, fdvp, fcnp, fde, fvp, tdvp, tcnp, tde, tvp);
    rename_exit(fdvp, fvp, tdvp, tvp);
    return error;
}

void genfs_rename_knote(struct vnode* fdvp, struct vnode* fvp, struct vnode* tdvp, struct vnode* tvp,
                        bool tvp_new_nlink_zero) {
    const bool reparent = fvp->v_type == VDIR && fdvp != tdvp;
    auto post = [](struct vnode* vp, long hint) {
        mutex_enter(vp->v_interlock);
        knote(&vp->v_klist, hint);
        mutex_exit(vp->v_interlock);
    };
    post(fdvp, kNoteWrite | (reparent ? kNoteLink : 0));
    post(fvp, kNoteRename);
    if (tdvp != fdvp) post(tdvp, kNoteWrite | (tvp != nullptr ? 0 : kNoteExtend) | (reparent ? kNoteLink : 0));
    if (tvp != nullptr) post(tvp, tvp_new_nlink_zero ? kNoteDelete : kNoteLink);
}

void genfs_rename_cache_purge(struct vnode* fdvp, struct vnode* fvp, struct vnode* tdvp, struct vnode* tvp) {
    cache_purge1(fdvp, nullptr, 0, PURGE_PARENTS | PURGE_CHILDREN);
    if (fvp->v_type == VDIR) cache_purge1(fvp, nullptr, 0, PURGE_PARENTS | PURGE_CHILDREN);
    if (tdvp != fdvp) cache_purge1(tdvp, nullptr, 0, PURGE_PARENTS | PURGE_CHILDREN);
    if (tvp != nullptr && tvp->v_type == VDIR) cache_purge1(tvp, nullptr, 0, PURGE_PARENTS | PURGE_CHILDREN);
}

int genfs_ufslike_rename_check_possible(uint32_t fdflags, uint32_t fflags, uint32_t tdflags, uint32_t tflags,
                                        bool clobber, uint32_t immutable, uint32_t append) {
    const uint32_t either = immutable | append;
    if ((fdflags & either) != 0 || (fflags & either) != 0) return EPERM;
    // A new entry may go into an append-only directory; replacing one
    // would take the old one away.
    if ((tdflags & (clobber ? either : immutable)) != 0) return EPERM;
    if (clobber && (tflags & either) != 0) return EPERM;
    return 0;
}

int genfs_ufslike_rename_check_permitted(kauth_cred_t cred, struct vnode* fdvp, uint32_t fdmode, uid_t fduid,
                                         struct vnode* fvp, uid_t fuid, struct vnode* tdvp, uint32_t tdmode,
                                         uid_t tduid, struct vnode* tvp, uid_t tuid) {
    int error = VOP_ACCESS(fdvp, VWRITE, cred);
    if (error != 0) return error;
    if (fdvp != tdvp) {
        error = VOP_ACCESS(tdvp, VWRITE, cred);
        if (error != 0) return error;
        // A directory moving elsewhere gets a new "..".
        if (fvp->v_type == VDIR) {
            error = VOP_ACCESS(fvp, VWRITE, cred);
            if (error != 0) return error;
        }
    }
    if ((fdmode & S_ISTXT) != 0) {
        error = genfs_can_sticky(cred, fduid, fuid);
        if (error != 0) return error;
    }
    if (tvp != nullptr && (tdmode & S_ISTXT) != 0) return genfs_can_sticky(cred, tduid, tuid);
    return 0;
}

int genfs_ufslike_remove_check_possible(uint32_t dflags, uint32_t flags, uint32_t immutable, uint32_t append) {
    const uint32_t either = immutable | append;
    return ((dflags & either) != 0 || (flags & either) != 0) ? EPERM : 0;
}

int genfs_ufslike_remove_check_permitted(kauth_cred_t cred, struct vnode* dvp, uint32_t dmode, uid_t duid,
                                         struct vnode* vp, uid_t uid) {
    const int error = VOP_ACCESS(dvp, VWRITE, cred);
    if (error != 0) return error;
    if ((dmode & S_ISTXT) != 0) return genfs_can_sticky(cred, duid, uid);
    return 0;
}

}  // extern "C"
