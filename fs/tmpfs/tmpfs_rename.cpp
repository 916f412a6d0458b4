// tmpfs rename: the callbacks through which the generic rename engine
// checks, looks up and moves entries.  The engine locks both directories;
// entries reach it as opaque pointers.

#include "fs/tmpfs/tmpfs.h"
#include "sys/extattr.h"
#include "vfs/miscfs/genfs/genfs_rename.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/systm.h"
#include "sys/namei.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/vfs_internal.h"

namespace {

inline struct tmpfs_node* NODE(struct vnode* vp) { return VP_TO_TMPFS_NODE(vp); }

bool tmpfs_gro_directory_empty_p(struct mount*, kauth_cred_t, struct vnode* vp, struct vnode*) {
    // Whiteouts count as entries here.
    return NODE(vp)->tn_size == 0;
}

int tmpfs_gro_rename_check_possible(struct mount*, struct vnode* fdvp, struct vnode* fvp, struct vnode* tdvp,
                                    struct vnode* tvp) {
    return genfs_ufslike_rename_check_possible(NODE(fdvp)->tn_flags, NODE(fvp)->tn_flags, NODE(tdvp)->tn_flags,
                                               tvp != nullptr ? NODE(tvp)->tn_flags : 0, tvp != nullptr,
                                               TMPFS_IMMUTABLE, TMPFS_APPEND);
}

int tmpfs_gro_rename_check_permitted(struct mount*, kauth_cred_t cred, struct vnode* fdvp, struct vnode* fvp,
                                     struct vnode* tdvp, struct vnode* tvp) {
    return genfs_ufslike_rename_check_permitted(cred, fdvp, NODE(fdvp)->tn_mode, NODE(fdvp)->tn_uid, fvp,
                                                NODE(fvp)->tn_uid, tdvp, NODE(tdvp)->tn_mode, NODE(tdvp)->tn_uid,
                                                tvp, tvp != nullptr ? NODE(tvp)->tn_uid : 0);
}

int tmpfs_gro_remove_check_possible(struct mount*, struct vnode* dvp, struct vnode* vp) {
    return genfs_ufslike_remove_check_possible(NODE(dvp)->tn_flags, NODE(vp)->tn_flags, TMPFS_IMMUTABLE,
                                               TMPFS_APPEND);
}

int tmpfs_gro_remove_check_permitted(struct mount*, kauth_cred_t cred, struct vnode* dvp, struct vnode* vp) {
    return genfs_ufslike_remove_check_permitted(cred, dvp, NODE(dvp)->tn_mode, NODE(dvp)->tn_uid, vp,
                                                NODE(vp)->tn_uid);
}

// Moves the source entry itself instead of building a new one, so its node stays bound to the same
// entry. Allocating the new name is the one step that can fail, and it comes before any change;
// after it no error is returned.
int tmpfs_gro_rename(struct mount* mp, kauth_cred_t, struct vnode* fdvp, struct componentname* fcnp, void* fde_,
                     struct vnode* fvp, struct vnode* tdvp, struct componentname* tcnp, void* tde_,
                     struct vnode* tvp) {
    struct tmpfs_mount_state* tmp = VFS_TO_TMPFS(mp);
    // The hints are the slots gro_lookup filled.
    struct tmpfs_dirent* fde = *static_cast<struct tmpfs_dirent**>(fde_);
    struct tmpfs_dirent* tde = *static_cast<struct tmpfs_dirent**>(tde_);
    struct tmpfs_node* fdnode = NODE(fdvp);
    struct tmpfs_node* tdnode = NODE(tdvp);

    // The new name's storage first, so that a refusal changes nothing.
    char* newname = nullptr;
    if (tmpfs_strname_neqlen(fcnp, tcnp)) {
        if (tcnp->namelen == 0 || tcnp->namelen > NAME_MAX) return ENAMETOOLONG;
        newname = tmpfs_strname_alloc(tmp, tcnp->namelen);
        if (newname == nullptr) return ENOSPC;
    }

    if (fdvp != tdvp) {
        // Saved because tmpfs_dir_detach clears td_node. The move gives the entry a new number in
        // the target directory and, if it names a directory, shifts the ".." link from the old
        // parent to the new one.
        struct tmpfs_node* fnode = fde->td_node;
        tmpfs_dir_detach(fdnode, fde);
        tmpfs_dir_attach(tdnode, fde, fnode);
    } else if (tvp == nullptr) {
        // Detach and attach send this note themselves, but a rename within one directory that
        // replaces nothing goes through neither.
        knote(&fdvp->v_klist, TMPFS_NOTE_WRITE);
    }

    if (tvp != nullptr) {
        struct tmpfs_node* tnode = NODE(tvp);
        // An empty directory being replaced holds 2 links, its entry and its ".". Dropping one
        // here lets the detach below bring the count to 0, which is what makes tmpfs_inactive
        // recycle the vnode and tmpfs_reclaim free the node.
        if (tnode->tn_type == VDIR) tnode->tn_links--;  // its "."
        tmpfs_dir_detach(tdnode, tde);
        tmpfs_free_dirent(tmp, tde);
    }

    if (newname != nullptr) {
        // The old length fixes the size of the old charge, so td_namelen must not change before
        // this call.
        tmpfs_strname_free(tmp, fde->td_name, fde->td_namelen);
        fde->td_namelen = static_cast<uint16_t>(tcnp->namelen);
        memcpy(newname, tcnp->name, tcnp->namelen);
        fde->td_name = newname;
    }

    tmpfs_update(fdvp, TMPFS_UPDATE_MTIME | TMPFS_UPDATE_CTIME);
    if (tdvp != fdvp) tmpfs_update(tdvp, TMPFS_UPDATE_MTIME | TMPFS_UPDATE_CTIME);
    tmpfs_update(fvp, TMPFS_UPDATE_CTIME);
    knote(&fvp->v_klist, TMPFS_NOTE_RENAME);
    genfs_rename_cache_purge(fdvp, fvp, tdvp, tvp);
    return 0;
}

// Unlinks and frees the entry but not its node; a node left without links is freed when its vnode
// is reclaimed.
int tmpfs_gro_remove(struct mount* mp, kauth_cred_t, struct vnode* dvp, struct componentname*, void* de_,
                     struct vnode*) {
    struct tmpfs_dirent* de = *static_cast<struct tmpfs_dirent**>(de_);
    tmpfs_dir_detach(NODE(dvp), de);
    tmpfs_free_dirent(VFS_TO_TMPFS(mp), de);
    tmpfs_update(dvp, TMPFS_UPDATE_MTIME | TMPFS_UPDATE_CTIME);
    return 0;
}

// Hands back the entry, in the slot that tmpfs_gro_rename and tmpfs_gro_remove read later, and a
// vnode that is referenced but unlocked. A whiteout hides the name and so counts as not found.
int tmpfs_gro_lookup(struct mount* mp, struct vnode* dvp, struct componentname* cnp, void* de_ret,
                     struct vnode** vp_ret) {
    struct tmpfs_dirent* de = tmpfs_dir_lookup(NODE(dvp), cnp);
    if (de == nullptr || de->td_node == TMPFS_NODE_WHITEOUT) return ENOENT;
    // tmpfs_vnode_get expects tn_nlock held and releases it on success and failure alike.
    mutex_enter(&de->td_node->tn_nlock);
    struct vnode* vp = nullptr;
    const int error = tmpfs_vnode_get(mp, de->td_node, &vp);
    if (error != 0) return error;
    (void)VOP_UNLOCK(vp);
    *static_cast<struct tmpfs_dirent**>(de_ret) = de;
    *vp_ret = vp;
    return 0;
}

// Returns with the directory locked on success and unlocked on error. The parent is tested after
// locking because the directory may be removed while this waits.
int tmpfs_gro_lock_directory(struct mount*, struct vnode* vp) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    if (NODE(vp)->tn_spec.tn_dir.tn_parent == nullptr) {
        (void)VOP_UNLOCK(vp);
        return ENOENT;
    }
    return 0;
}

// Climbs from tdvp towards the root: the child of fdvp on the way, or
// none when fdvp is not an ancestor of tdvp.
int tmpfs_gro_genealogy(struct mount* mp, kauth_cred_t, struct vnode* fdvp, struct vnode* tdvp,
                        struct vnode** intermediate_node_ret) {
    *intermediate_node_ret = nullptr;
    vref(tdvp);
    struct vnode* vp = tdvp;
    int error = tmpfs_gro_lock_directory(mp, vp);
    if (error != 0) {
        vrele(vp);
        return error;
    }
    for (;;) {
        struct tmpfs_node* dnode = NODE(vp);
        struct tmpfs_node* parent = dnode->tn_spec.tn_dir.tn_parent;
        if (parent == nullptr) {
            vput(vp);
            return ENOENT;
        }
        // The root is its own parent, which ends the climb: fdvp was not met, so the result stays
        // null and the call succeeds.
        if (parent == dnode) {  // the root
            vput(vp);
            return 0;
        }
        // The vnode is returned unlocked but still referenced, for the caller to release. With
        // fdvp at /a and tdvp at /a/b/c, the climb moves from c to b and stops there, since the
        // parent of b is /a.
        if (parent == NODE(fdvp)) {
            (void)VOP_UNLOCK(vp);
            *intermediate_node_ret = vp;
            return 0;
        }
        // Taking the parent's node lock while the child is still locked keeps the parent's node in
        // place once the child is let go. The child is unlocked before the parent's vnode is
        // locked, so the climb does not hold a child while waiting for its parent.
        mutex_enter(&parent->tn_nlock);
        struct vnode* pvp = nullptr;
        vput(vp);
        error = tmpfs_vnode_get(mp, parent, &pvp);
        if (error != 0) return error;
        vp = pvp;
        // The parent may have been removed in the gap when neither vnode was locked.
        if (NODE(vp)->tn_spec.tn_dir.tn_parent == nullptr) {
            vput(vp);
            return ENOENT;
        }
    }
}

const struct genfs_rename_ops tmpfs_genfs_rename_ops = {
    tmpfs_gro_directory_empty_p,      tmpfs_gro_rename_check_possible, tmpfs_gro_rename_check_permitted,
    tmpfs_gro_remove_check_possible,  tmpfs_gro_remove_check_permitted, tmpfs_gro_rename,
    tmpfs_gro_remove,                 tmpfs_gro_lookup,                tmpfs_gro_genealogy,
    tmpfs_gro_lock_directory,
};

}  // namespace

// fde and tde are the slots the engine passes to the callbacks as opaque pointers. They live on
// this stack frame, so they are valid only during the call.
int tmpfs_sane_rename(struct vnode* fdvp, struct componentname* fcnp, struct vnode* tdvp,
                      struct componentname* tcnp, kauth_cred_t cred, bool posixly_correct) {
    struct tmpfs_dirent* fde = nullptr;
    struct tmpfs_dirent* tde = nullptr;
    return genfs_sane_rename(&tmpfs_genfs_rename_ops, fdvp, fcnp, &fde, tdvp, tcnp, &tde, cred, posixly_correct);
}

extern "C" bool tmpfs_strname_neqlen(const struct componentname* a, const struct componentname* b) {
    return a->namelen != b->namelen || memcmp(a->name, b->name, a->namelen) != 0;
}
