// tmpfs vnode operations: names (lookup, creation, removal, links,
// whiteouts, rename through the generic engine), contents (read, write,
// page-in and page-out through the anonymous object), attributes, and the
// three operation vectors.

#include <machine/atomic.h>
#include <machine/param.h>

#include "fs/tmpfs/tmpfs.h"
#include "sys/extattr.h"
#include "vfs/miscfs/genfs/genfs_rename.h"
#include "lib/libkern/libkern.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/lockf.h"
#include "sys/namei.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/vfs_internal.h"

extern "C" {
// The three vectors are tied to their entry tables by the descriptors at the end of the file. The
// VFS layer builds the arrays from those when the type is attached, so they are not usable before
// that.
int (**tmpfs_vnodeop_p)(void*);
int (**tmpfs_specop_p)(void*);
int (**tmpfs_fifoop_p)(void*);
}

namespace {

// Shorthand for the tmpfs node behind a vnode.
inline struct tmpfs_node* NODE(struct vnode* vp) { return VP_TO_TMPFS_NODE(vp); }
// True for the final component of a path, the one the requested operation applies to.
inline bool is_last(const struct componentname* cnp) { return (cnp->flags & NL_LAST) != 0; }
inline uint32_t op_of(const struct componentname* cnp) { return cnp->op & NL_OP_MASK; }
inline bool rdonly(struct vnode* vp) { return (vp->v_mount->mnt_flag & MNT_RDONLY) != 0; }

// Releases a vnode an operation consumed: dvp may also be vp.
void put_pair(struct vnode* dvp, struct vnode* vp) {
    // When both are the same vnode there are two references but one lock. vrele drops a reference
    // without unlocking, and the vput that follows unlocks once and drops the other.
    if (dvp == vp) vrele(dvp);
    else vput(dvp);
    vput(vp);
}

// The operation in its slot of another vector (the special-device or
// FIFO layer's).
int bypass_to(int (**vec)(void*), void* v) {
    // Each argument record begins with a pointer to its operation's descriptor, so the slot can be
    // found without knowing which operation v belongs to.
    const struct vnodeop_desc* desc = *static_cast<const struct vnodeop_desc* const*>(v);
    return vec[desc->vdesc_offset](v);
}

// ---- names ----

int tmpfs_lookup(void* v) {
    // Resolves one name in dvp. The name cache is asked first, then "..", "." and ordinary entries
    // are told apart. dvp stays locked for the caller, and a found vnode is returned referenced
    // but unlocked. A missing last name that may be created gives EJUSTRETURN instead of ENOENT.
    auto* ap = static_cast<struct vop_lookup_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode** vpp = ap->a_vpp;
    struct componentname* cnp = ap->a_cnp;
    struct tmpfs_node* dnode = NODE(dvp);
    const bool last = is_last(cnp);
    const uint32_t op = op_of(cnp);
    *vpp = nullptr;

    // Search permission is checked before the cache is asked, so a cached name gives no way round
    // it.
    int error = VOP_ACCESS(dvp, VEXEC, cnp->cred);
    if (error != 0) return error;
    if (last && rdonly(dvp) && (op == NL_OP_DELETE || op == NL_OP_RENAME)) return EROFS;

    int iswhiteout = 0;
    // A true result means the cache knows the answer, which may be that the name does not exist:
    // then *vpp is null.
    if (cache_lookup(dvp, cnp->name, cnp->namelen, op, cnp->flags, &iswhiteout, vpp)) {
        if (iswhiteout) cnp->flags |= NL_WHITEOUT_FOUND;
        return *vpp == nullptr ? ENOENT : 0;
    }
    // A directory without links has been removed, so it has no names left, not even "..".
    if (dnode->tn_links == 0) return ENOENT;

    if (cnp->flags & NL_DOTDOT) {
        if (last && op == NL_OP_RENAME) return EINVAL;
        struct tmpfs_node* pnode = dnode->tn_spec.tn_dir.tn_parent;
        if (pnode == nullptr) return ENOENT;
        if (pnode == dnode) {
            // The root is its own parent: asked when the caller does not
            // cross to the covered directory.  It is dvp, already locked.
            vref(dvp);
            *vpp = dvp;
            return 0;
        }
        // The child (dvp) is unlocked before the parent is locked.
        mutex_enter(&pnode->tn_nlock);
        (void)VOP_UNLOCK(dvp);
        // The parent's node lock was taken while dvp was still locked, so the parent is not left
        // unheld in between. dvp is locked again whether or not this succeeds, because the caller
        // expects it so.
        error = tmpfs_vnode_get(dvp->v_mount, pnode, vpp);
        (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    } else if (cnp->namelen == 1 && cnp->name[0] == '.') {
        // "." names the directory itself, so it cannot be the subject of a rename.
        if (last && op == NL_OP_RENAME) return EISDIR;
        vref(dvp);
        *vpp = dvp;
        error = 0;
    } else {
        struct tmpfs_dirent* de = tmpfs_dir_lookup(dnode, cnp);
        // The flag tells construct_node later that a whiteout has to be replaced.
        if (de != nullptr && de->td_node == TMPFS_NODE_WHITEOUT) cnp->flags |= NL_WHITEOUT_FOUND;
        if (de == nullptr || de->td_node == TMPFS_NODE_WHITEOUT) {
            // A whiteout asked for by name (undelete) is there to be
            // removed: it is answered like a name to be made.
            const bool whiteout_delete = op == NL_OP_DELETE && (cnp->flags & NL_DO_WHITEOUT) &&
                                         (cnp->flags & NL_WHITEOUT_FOUND);
            // For a last name about to be made, write permission on the directory is checked now
            // and EJUSTRETURN tells the caller to go ahead. Creating "a" in a writable directory
            // without it ends here with *vpp null and nothing cached.
            if (last && (op == NL_OP_CREATE || op == NL_OP_RENAME || whiteout_delete)) {
                error = VOP_ACCESS(dvp, VWRITE, cnp->cred);
                if (error == 0) error = EJUSTRETURN;
            } else {
                error = ENOENT;
            }
        } else {
            struct tmpfs_node* tnode = de->td_node;
            // A component in the middle of a path must lead on: a directory directly, or a
            // symbolic link by way of its target.
            if (!last && tnode->tn_type != VDIR && tnode->tn_type != VLNK) {
                error = ENOTDIR;
            } else {
                // Taking a name away changes the directory, so it needs write permission there,
                // not on the file.
                if (last && (op == NL_OP_DELETE || op == NL_OP_RENAME)) error = VOP_ACCESS(dvp, VWRITE, cnp->cred);
                if (error == 0) {
                    mutex_enter(&tnode->tn_nlock);
                    error = tmpfs_vnode_get(dvp->v_mount, tnode, vpp);
                }
                // Sticky directories: only the owners of the directory or
                // the file may take a name away.
                if (error == 0 && last && (op == NL_OP_DELETE || op == NL_OP_RENAME) && (dnode->tn_mode & S_ISTXT)) {
                    // genfs_can_sticky compares the caller with both owners, and its result is
                    // handed to kauth as the file system's own opinion. On refusal the vnode is
                    // given back, and the caller sees EPERM whatever kauth returned.
                    const int serr =
                        kauth_authorize_vnode(cnp->cred, KAUTH_VNODE_DELETE, *vpp, dvp,
                                              genfs_can_sticky(cnp->cred, dnode->tn_uid, tnode->tn_uid));
                    if (serr != 0) {
                        vput(*vpp);
                        *vpp = nullptr;
                        error = EPERM;
                    }
                }
            }
        }
    }

    // A found name is cached, and ENOENT is cached as a negative entry. Creation is left out
    // because the name is about to change state, and EJUSTRETURN is not cached either.
    if (op != NL_OP_CREATE && (error == 0 || error == ENOENT))
        cache_enter(dvp, error == 0 ? *vpp : nullptr, cnp->name, cnp->namelen, cnp->flags);
    // tmpfs_vnode_get returns the vnode locked. When the answer is dvp itself, the lock is the
    // caller's own and must stay.
    if (error == 0 && *vpp != dvp) (void)VOP_UNLOCK(*vpp);
    return error;
}

// Creates a node and its entry in dvp; the vnode comes back unlocked.
int construct_node(struct vnode* dvp, struct vnode** vpp, struct vattr* vap, struct componentname* cnp,
                   const char* target) {
    // Node, entry and vnode are all obtained before the directory is touched. A failure at any
    // step therefore needs just the earlier allocations released, and the directory never shows a
    // half-made name.
    struct tmpfs_mount_state* tmp = VFS_TO_TMPFS(dvp->v_mount);
    struct tmpfs_node* dnode = NODE(dvp);
    *vpp = nullptr;
    // Nothing may be created in a directory that has been removed but is still held open.
    if (dnode->tn_links == 0) return ENOENT;
    // A new subdirectory refers to its parent through "..", so it counts against the parent's link
    // limit. Other types do not.
    if (vap->va_type == VDIR && dnode->tn_links >= TMPFS_LINK_MAX) return EMLINK;
    // This bound also makes the cast of namelen to 16 bits below lossless.
    if (cnp->namelen == 0 || cnp->namelen > NAME_MAX) return ENAMETOOLONG;

    struct tmpfs_node* node = nullptr;
    // The owner is the caller's effective user, but the group comes from the directory, as is
    // usual on BSD systems. The mode is cut to the permission, set-id and sticky bits.
    int error = tmpfs_alloc_node(tmp, vap->va_type, kauth_cred_geteuid(cnp->cred), dnode->tn_gid,
                                 vap->va_mode & 07777, target, vap->va_rdev, &node);
    if (error != 0) return error;
    struct tmpfs_dirent* de = nullptr;
    error = tmpfs_alloc_dirent(tmp, cnp->name, static_cast<uint16_t>(cnp->namelen), &de);
    if (error != 0) {
        // The node has no entry and no vnode yet, so it can be freed directly.
        tmpfs_free_node(tmp, node);
        return error;
    }
    mutex_enter(&node->tn_nlock);
    error = tmpfs_vnode_get(dvp->v_mount, node, vpp);
    if (error != 0) {
        tmpfs_free_dirent(tmp, de);
        tmpfs_free_node(tmp, node);
        return error;
    }
    // Lookup saw a whiteout under this name. It is looked up again and removed before the new
    // entry goes in, as otherwise the name would have two entries. The new node is marked opaque
    // because the whiteout had been hiding the name.
    if (cnp->flags & NL_WHITEOUT_FOUND) {
        struct tmpfs_dirent* wde = tmpfs_dir_lookup(dnode, cnp);
        if (wde != nullptr && wde->td_node == TMPFS_NODE_WHITEOUT) {
            tmpfs_dir_detach(dnode, wde);
            tmpfs_free_dirent(tmp, wde);
        }
        node->tn_flags |= TMPFS_UF_OPAQUE;
    }
    // From here on the name is visible, and no later step can fail.
    tmpfs_dir_attach(dnode, de, node);
    tmpfs_update(dvp, TMPFS_UPDATE_MTIME | TMPFS_UPDATE_CTIME);
    (void)VOP_UNLOCK(*vpp);
    return 0;
}

int tmpfs_create(void* v) {
    auto* ap = static_cast<struct vop_create_args*>(v);
    // The null target says that this is not a symbolic link; the type comes from the attributes.
    return construct_node(ap->a_dvp, ap->a_vpp, ap->a_vap, ap->a_cnp, nullptr);
}

int tmpfs_mknod(void* v) {
    auto* ap = static_cast<struct vop_mknod_args*>(v);
    const enum vtype t = ap->a_vap->va_type;
    // Devices and FIFOs are the types accepted here. *vpp is cleared on refusal because
    // construct_node, which would clear it, is not reached.
    if (t != VBLK && t != VCHR && t != VFIFO) {
        *ap->a_vpp = nullptr;
        return EINVAL;
    }
    return construct_node(ap->a_dvp, ap->a_vpp, ap->a_vap, ap->a_cnp, nullptr);
}

int tmpfs_mkdir(void* v) {
    auto* ap = static_cast<struct vop_mkdir_args*>(v);
    return construct_node(ap->a_dvp, ap->a_vpp, ap->a_vap, ap->a_cnp, nullptr);
}

int tmpfs_symlink(void* v) {
    auto* ap = static_cast<struct vop_symlink_args*>(v);
    // A target of exactly MAXPATHLEN characters is still accepted.
    if (strlen(ap->a_target) > MAXPATHLEN) {
        *ap->a_vpp = nullptr;
        return ENAMETOOLONG;
    }
    return construct_node(ap->a_dvp, ap->a_vpp, ap->a_vap, ap->a_cnp, ap->a_target);
}

int tmpfs_remove(void* v) {
    auto* ap = static_cast<struct vop_remove_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    struct componentname* cnp = ap->a_cnp;
    // Removes one name of a non-directory. Both vnodes are consumed on success and on error alike,
    // so each path ends at put_pair.
    struct tmpfs_mount_state* tmp = VFS_TO_TMPFS(vp->v_mount);
    struct tmpfs_node* dnode = NODE(dvp);
    struct tmpfs_node* node = NODE(vp);
    int error = 0;

    if (vp->v_type == VDIR) {
        // Directories have to go through tmpfs_rmdir, which checks that they are empty and settles
        // the link of ".".
        error = EPERM;
    } else if ((node->tn_flags & TMPFS_IMMUTABLE_OR_APPEND) || (dnode->tn_flags & TMPFS_APPEND)) {
        // An immutable or append-only file keeps its names, and an append-only directory gains
        // names but loses none.
        error = EPERM;
    } else {
        // The entry may still be remembered from the lookup; if not, it is searched for by name.
        // Either way it must point at this node. Going on with another entry would remove the
        // wrong name, hence the panic.
        struct tmpfs_dirent* de = tmpfs_dir_cached(node);
        if (de == nullptr) de = tmpfs_dir_lookup(dnode, cnp);
        if (de == nullptr || de->td_node != node) panic("tmpfs_remove: %p has no entry in %p", node, dnode);
        tmpfs_dir_detach(dnode, de);
        // The detached entry is reused as the whiteout. It already holds the right name, and since
        // nothing is allocated this step cannot run out of memory.
        if (cnp->flags & NL_DO_WHITEOUT) tmpfs_dir_attach(dnode, de, TMPFS_NODE_WHITEOUT);
        else tmpfs_free_dirent(tmp, de);
        // The change time matters only while another name remains.
        if (node->tn_links > 0) tmpfs_update(vp, TMPFS_UPDATE_CTIME);
        tmpfs_update(dvp, TMPFS_UPDATE_MTIME | TMPFS_UPDATE_CTIME);
    }
    put_pair(dvp, vp);
    return error;
}

int tmpfs_link(void* v) {
    auto* ap = static_cast<struct vop_link_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    struct componentname* cnp = ap->a_cnp;
    // Adds a second name for an existing node. dvp arrives locked and is unlocked and released
    // here; vp arrives unlocked, is locked for the change, and keeps the caller's reference.
    struct tmpfs_node* dnode = NODE(dvp);
    struct tmpfs_node* node = NODE(vp);
    struct tmpfs_dirent* de = nullptr;

    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    int error = 0;
    // Cheap checks come first and the allocation last, so no error path has an entry to free.
    if (node->tn_links >= TMPFS_LINK_MAX) error = EMLINK;
    else if (node->tn_flags & TMPFS_IMMUTABLE_OR_APPEND) error = EPERM;
    else if (cnp->namelen == 0 || cnp->namelen > NAME_MAX) error = ENAMETOOLONG;
    else error = tmpfs_alloc_dirent(VFS_TO_TMPFS(vp->v_mount), cnp->name, static_cast<uint16_t>(cnp->namelen), &de);
    if (error == 0) {
        tmpfs_dir_attach(dnode, de, node);
        tmpfs_update(dvp, TMPFS_UPDATE_MTIME | TMPFS_UPDATE_CTIME);
        knote(&vp->v_klist, TMPFS_NOTE_LINK);
        tmpfs_update(vp, TMPFS_UPDATE_CTIME);
    }
    (void)VOP_UNLOCK(vp);
    vput(dvp);
    return error;
}

int tmpfs_rmdir(void* v) {
    auto* ap = static_cast<struct vop_rmdir_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    struct componentname* cnp = ap->a_cnp;
    // Removes an empty directory. Checks run first and set error; the changes start once none has
    // failed. Both vnodes are consumed in either case.
    struct tmpfs_mount_state* tmp = VFS_TO_TMPFS(dvp->v_mount);
    struct tmpfs_node* dnode = NODE(dvp);
    struct tmpfs_node* node = NODE(vp);
    int error = 0;

    // Only whiteouts may remain.
    if (node->tn_size > 0) {
        // A non-empty directory without the TMPFS_WHITEOUTS flag must hold real names, so the walk
        // over the entries is skipped. With the flag set, the walk stops at the first entry that
        // is not a whiteout.
        bool only_whiteouts = (node->tn_gen & TMPFS_WHITEOUTS) != 0;
        for (struct tmpfs_dirent* de = node->tn_spec.tn_dir.tn_dir.tqh_first; only_whiteouts && de != nullptr;
             de = de->td_entries.tqe_next)
            if (de->td_node != TMPFS_NODE_WHITEOUT) only_whiteouts = false;
        if (!only_whiteouts) error = ENOTEMPTY;
    }
    struct tmpfs_dirent* de = nullptr;
    if (error == 0) {
        // As in tmpfs_remove, the remembered entry is tried before the search by name, and a
        // mismatch is fatal.
        de = tmpfs_dir_cached(node);
        if (de == nullptr) de = tmpfs_dir_lookup(dnode, cnp);
        if (de == nullptr || de->td_node != node) panic("tmpfs_rmdir: %p has no entry in %p", node, dnode);
        if ((dnode->tn_flags & TMPFS_APPEND) || (node->tn_flags & TMPFS_IMMUTABLE_OR_APPEND)) error = EPERM;
    }
    if (error == 0) {
        // This link belongs to the directory itself and not to its name, so detaching the entry
        // does not account for it.
        node->tn_links--;  // its "."
        tmpfs_dir_detach(dnode, de);
        // Names cached around the parent could still lead to the removed directory, so they are
        // purged.
        cache_purge1(dvp, nullptr, 0, PURGE_PARENTS | PURGE_CHILDREN);
        // The entry is turned into a whiteout if one is wanted, which needs no new memory.
        if (cnp->flags & NL_DO_WHITEOUT) tmpfs_dir_attach(dnode, de, TMPFS_NODE_WHITEOUT);
        else tmpfs_free_dirent(tmp, de);
        // Whiteouts left inside are freed now. The loop takes the head again each time, as
        // detaching changes the list.
        while (struct tmpfs_dirent* wde = node->tn_spec.tn_dir.tn_dir.tqh_first) {
            tmpfs_dir_detach(node, wde);
            tmpfs_free_dirent(tmp, wde);
        }
        tmpfs_update(dvp, TMPFS_UPDATE_MTIME | TMPFS_UPDATE_CTIME);
    }
    put_pair(dvp, vp);
    return error;
}

int tmpfs_whiteout(void* v) {
    auto* ap = static_cast<struct vop_whiteout_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct componentname* cnp = ap->a_cnp;
    struct tmpfs_mount_state* tmp = VFS_TO_TMPFS(dvp->v_mount);
    struct tmpfs_node* dnode = NODE(dvp);
    // The flag picks one of three actions. Create and delete leave the switch by break to share
    // the time update at the end, while the others return at once.
    switch (ap->a_flags) {
    case 0:  // look-up
        // Success here merely says that whiteouts are supported; no name is looked at.
        return 0;
    case 1: {  // create
        if (cnp->namelen == 0 || cnp->namelen > NAME_MAX) return ENAMETOOLONG;
        struct tmpfs_dirent* de = nullptr;
        const int error = tmpfs_alloc_dirent(tmp, cnp->name, static_cast<uint16_t>(cnp->namelen), &de);
        if (error != 0) return error;
        // The entry gets the whiteout mark in place of a node, so no node is allocated.
        tmpfs_dir_attach(dnode, de, TMPFS_NODE_WHITEOUT);
        break;
    }
    case 2: {  // delete
        // The request flag is cleared so that deleting the whiteout does not ask for another one.
        cnp->flags &= ~NL_DO_WHITEOUT;
        struct tmpfs_dirent* de = tmpfs_dir_lookup(dnode, cnp);
        if (de == nullptr) return ENOENT;
        tmpfs_dir_detach(dnode, de);
        tmpfs_free_dirent(tmp, de);
        break;
    }
    default:
        return EINVAL;
    }
    tmpfs_update(dvp, TMPFS_UPDATE_MTIME | TMPFS_UPDATE_CTIME);
    return 0;
}

int tmpfs_readdir(void* v) {
    auto* ap = static_cast<struct vop_readdir_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct uio* uio = ap->a_uio;
    if (vp->v_type != VDIR) return ENOTDIR;
    struct tmpfs_node* node = NODE(vp);
    // The results are cleared before any early return, so a caller that gets no entries does not
    // read stale counts or a stale cookie pointer.
    if (ap->a_eofflag != nullptr) *ap->a_eofflag = 0;
    if (ap->a_ncookies != nullptr) *ap->a_ncookies = 0;
    if (ap->a_cookies != nullptr) *ap->a_cookies = nullptr;
    if (node->tn_links == 0) return 0;

    const off_t startoff = uio->uio_offset;
    off_t cnt = 0;
    // Copies out as many records as fit, moves the offset on and counts them in cnt.
    int error = tmpfs_dir_getdents(node, uio, &cnt);
    // The end is reported when the listing stopped at the end mark, not when the buffer merely
    // filled up.
    if (ap->a_eofflag != nullptr) *ap->a_eofflag = error == 0 && uio->uio_offset == TMPFS_DIRSEQ_EOF;
    if (error != 0 || ap->a_ncookies == nullptr || cnt == 0) return error;

    // Each record's cookie is the offset that follows it.
    auto* cookies = static_cast<int64_t*>(kmem_alloc(static_cast<size_t>(cnt) * sizeof(int64_t), KM_SLEEPOK));
    // The walk just made is repeated from the starting offset to find the position after each
    // record. For a directory with one entry of sequence s, read from the start, cnt is 3 and the
    // cookies are DOTDOT, s and EOF.
    off_t off = startoff;
    struct tmpfs_dirent* de = nullptr;
    struct tmpfs_dir* d = &node->tn_spec.tn_dir;
    for (off_t i = 0; i < cnt; i++) {
        switch (off) {
        case TMPFS_DIRSEQ_DOT:
            off = TMPFS_DIRSEQ_DOTDOT;
            break;
        case TMPFS_DIRSEQ_DOTDOT:
            de = d->tn_dir.tqh_first;
            off = de != nullptr ? tmpfs_dir_getseq(node, de) : TMPFS_DIRSEQ_EOF;
            break;
        default:
            // Needed when the read began in the middle of the directory; later rounds already have
            // the entry and just step on.
            if (de == nullptr) de = tmpfs_dir_lookupbyseq(node, off);
            // tmpfs_dir_getdents has just passed this position, so a missing entry means the list
            // and its sequence numbers disagree.
            if (de == nullptr) panic("tmpfs_readdir: no entry at cookie %lld", static_cast<long long>(off));
            de = de->td_entries.tqe_next;
            off = de != nullptr ? tmpfs_dir_getseq(node, de) : TMPFS_DIRSEQ_EOF;
            break;
        }
        // A caller can resume after record i by passing this value as the offset.
        cookies[i] = off;
    }
    *ap->a_cookies = cookies;
    *ap->a_ncookies = static_cast<int>(cnt);
    return 0;
}

// The generic wrapper deals with the locking and reference rules of the rename operation and calls
// tmpfs_sane_rename for the work itself.
int tmpfs_rename(void* v) { return genfs_insane_rename(v, tmpfs_sane_rename); }

// ---- contents ----

int tmpfs_open(void* v) {
    auto* ap = static_cast<struct vop_open_args*>(v);
    struct tmpfs_node* node = NODE(ap->a_vp);
    // An append-only file may be opened for writing together with FAPPEND, but not for plain
    // writing. Masking with both bits and comparing with FWRITE catches exactly that case.
    if ((node->tn_flags & TMPFS_APPEND) && (ap->a_mode & (FWRITE | FAPPEND)) == FWRITE) return EPERM;
    return 0;
}

int tmpfs_close(void*) { return 0; }

int tmpfs_access(void* v) {
    auto* ap = static_cast<struct vop_access_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct tmpfs_node* node = NODE(vp);
    // Facts that no credential can override, a read-only mount and the immutable flag, are tested
    // first. The mode bits are then evaluated by genfs_can_access and passed to kauth, which
    // decides.
    const bool writing = (ap->a_mode & VWRITE) != 0;
    switch (vp->v_type) {
    case VDIR:
    case VLNK:
    case VREG:
        // Device, socket and FIFO nodes escape this test because writing through them does not
        // change the file system.
        if (writing && rdonly(vp)) return EROFS;
        break;
    case VBLK:
    case VCHR:
    case VSOCK:
    case VFIFO:
        break;
    default:
        return EINVAL;
    }
    if (writing && (node->tn_flags & TMPFS_IMMUTABLE)) return EPERM;
    kauth_action_t action = kauth_mode_to_action(static_cast<uint32_t>(ap->a_mode));
    // Tells kauth that execution makes sense here: for a directory it means search, for other
    // types at least one execute bit must be set.
    if (vp->v_type == VDIR || (node->tn_mode & 0111)) action |= KAUTH_VNODE_IS_EXEC;
    return kauth_authorize_vnode(ap->a_cred, action, vp, nullptr,
                                 genfs_can_access(vp->v_type, node->tn_mode, node->tn_uid, node->tn_gid,
                                                  static_cast<mode_t>(ap->a_mode), ap->a_cred));
}

// Copies a node time into the attribute record's own time type.
void to_vattr(const struct tmpfs_time* t, struct vattr_timespec* ts) {
    ts->tv_sec = t->tv_sec;
    ts->tv_nsec = t->tv_nsec;
}

int tmpfs_getattr(void* v) {
    auto* ap = static_cast<struct vop_getattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct vattr* vap = ap->a_vap;
    struct tmpfs_node* node = NODE(vp);
    // Every field starts out as "not given", so one that is not filled in below cannot be taken
    // for a real value.
    vattr_null(vap);
    vap->va_type = vp->v_type;
    vap->va_mode = node->tn_mode;
    vap->va_nlink = node->tn_links;
    vap->va_uid = node->tn_uid;
    vap->va_gid = node->tn_gid;
    vap->va_fsid = static_cast<uint32_t>(vp->v_mount->mnt_stat.f_fsidx[0]);
    vap->va_fileid = node->tn_id;
    vap->va_size = node->tn_size;
    vap->va_blocksize = TMPFS_PAGE_SIZE;
    to_vattr(&node->tn_atime, &vap->va_atime);
    to_vattr(&node->tn_mtime, &vap->va_mtime);
    to_vattr(&node->tn_ctime, &vap->va_ctime);
    to_vattr(&node->tn_birthtime, &vap->va_birthtime);
    // The mask hides the flag bits kept in the same word and matches the generation put into file
    // handles.
    vap->va_gen = node->tn_gen & TMPFS_NODE_GEN_MASK;
    vap->va_flags = node->tn_flags;
    // A device number exists for device nodes alone; tn_spec holds other data for the other types.
    vap->va_rdev = (vp->v_type == VBLK || vp->v_type == VCHR) ? node->tn_spec.tn_dev.tn_rdev
                                                             : static_cast<uint64_t>(VNOVAL);
    // Size rounded up to whole pages: with 4096-byte pages, 5000 bytes give 8192. Holes are
    // counted as if they were filled.
    vap->va_bytes = (node->tn_size + PAGE_MASK) & ~static_cast<uint64_t>(PAGE_MASK);
    vap->va_filerev = static_cast<uint64_t>(VNOVAL);
    vap->va_vaflags = 0;
    return 0;
}

// VNOVAL marks a field the caller left unset. It is cast to the field's own type first, as fields
// differ in width and sign and a direct comparison could miss the mark in a narrow unsigned one.
template <class T>
bool given(T field) {
    return field != static_cast<T>(VNOVAL);
}

int tmpfs_setattr(void* v) {
    auto* ap = static_cast<struct vop_setattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct vattr* vap = ap->a_vap;
    kauth_cred_t cred = ap->a_cred;
    struct lwp* l = curlwp;
    // Splits a request into the helpers for flags, size, owner, mode and times. Fields that cannot
    // be set make the whole request fail before anything is changed.
    if (given(vap->va_type) && vap->va_type != VNON) return EINVAL;
    if (given(vap->va_nlink) || given(vap->va_fsid) || given(vap->va_fileid) || given(vap->va_blocksize) ||
        given(vap->va_ctime.tv_sec) || given(vap->va_gen) || given(vap->va_rdev) || given(vap->va_bytes))
        return EINVAL;

    // The steps run in a fixed order and stop at the first error. Steps already done are not
    // undone, so a failed mode change can follow a successful size change.
    int error = 0;
    if (given(vap->va_flags)) error = tmpfs_chflags(vp, static_cast<int>(vap->va_flags), cred, l);
    if (error == 0 && given(vap->va_size)) error = tmpfs_chsize(vp, vap->va_size, cred, l);
    // If one id is given, the other goes along as VNOVAL, so tmpfs_chown has to accept that as
    // "leave alone".
    if (error == 0 && (given(vap->va_uid) || given(vap->va_gid)))
        error = tmpfs_chown(vp, vap->va_uid, vap->va_gid, cred, l);
    if (error == 0 && given(vap->va_mode)) error = tmpfs_chmod(vp, vap->va_mode, cred, l);
    // One given time is enough to call the helper; the missing ones are passed as VNOVAL in the
    // same way.
    if (error == 0 && (given(vap->va_atime.tv_sec) || given(vap->va_mtime.tv_sec) || given(vap->va_birthtime.tv_sec))) {
        const struct tmpfs_time at = {vap->va_atime.tv_sec, vap->va_atime.tv_nsec};
        const struct tmpfs_time mt = {vap->va_mtime.tv_sec, vap->va_mtime.tv_nsec};
        const struct tmpfs_time bt = {vap->va_birthtime.tv_sec, vap->va_birthtime.tv_nsec};
        error = tmpfs_chtimes(vp, &at, &mt, &bt, static_cast<int>(vap->va_vaflags), cred, l);
    }
    return error;
}

// A snapshot of VI_EXECMAP: it may change just after, under the interlock
// or not, and the one word reads whole, so every read and write call is
// spared the lock.  Not analysed: v_iflag is read without its lock.
inline int ubc_flags(struct vnode* vp, int base) NO_THREAD_SAFETY_ANALYSIS {
    // For a file mapped executable the cache window is to be unmapped after the copy.
    return base | ((vp->v_iflag & VI_EXECMAP) ? UBC_UNMAP : 0);
}

int tmpfs_read(void* v) {
    auto* ap = static_cast<struct vop_read_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct uio* uio = ap->a_uio;
    // Reads copy straight from the file's anonymous memory object through the kernel's cache
    // window, one stretch per round, until the request or the file ends.
    if (vp->v_type == VDIR) return EISDIR;
    if (uio->uio_offset < 0 || vp->v_type != VREG) return EINVAL;
    if (uio->uio_resid == 0) return 0;
    struct tmpfs_node* node = NODE(vp);
    struct uvm_object* uobj = node->tn_spec.tn_reg.tn_aobj;
    int error = 0;
    while (error == 0 && uio->uio_resid > 0) {
        // Starting at or past the end is not an error: nothing is copied and the caller sees an
        // unchanged residue. The test also guards the unsigned subtraction below.
        if (static_cast<uint64_t>(uio->uio_offset) >= node->tn_size) break;
        uint64_t len = node->tn_size - static_cast<uint64_t>(uio->uio_offset);
        // The length is the smaller of what is left in the file and what is asked for. With size
        // 10000, offset 9000 and a request of 4096, it is 1000.
        if (len > uio->uio_resid) len = uio->uio_resid;
        if (len == 0) break;
        error = ubc_uiomove(uobj, uio, static_cast<vsize_t>(len), IO_ADV_DECODE(ap->a_ioflag),
                            ubc_flags(vp, UBC_READ | UBC_PARTIALOK));
    }
    // Reached after a copy error too, because part of the data may have been read.
    tmpfs_update(vp, TMPFS_UPDATE_ATIME);
    return error;
}

int tmpfs_write(void* v) {
    auto* ap = static_cast<struct vop_write_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct uio* uio = ap->a_uio;
    const int ioflag = ap->a_ioflag;
    // A write works in three steps: fix the range, grow the file to cover it, then copy into the
    // memory object. The old size is kept so that the growth can be taken back.
    if (uio->uio_offset < 0 || vp->v_type != VREG) return EINVAL;
    if (uio->uio_resid == 0) return 0;
    struct tmpfs_node* node = NODE(vp);
    struct uvm_object* uobj = node->tn_spec.tn_reg.tn_aobj;
    const uint64_t oldsize = node->tn_size;

    // The append position is the size at this moment, whatever offset the caller brought.
    if (ioflag & IO_APPEND) uio->uio_offset = static_cast<off_t>(node->tn_size);
    // The sum is unsigned, so an overflow wraps to a value below the offset, which the next check
    // catches.
    const uint64_t end = static_cast<uint64_t>(uio->uio_offset) + uio->uio_resid;
    // Sizes past the signed range cannot be files.
    if (end < static_cast<uint64_t>(uio->uio_offset) || end > static_cast<uint64_t>(INT64_MAX)) return EFBIG;
    int error = 0;
    if (end > node->tn_size) {
        // The file is enlarged before the copy because the loop takes its lengths from tn_size.
        // Without this, a write at the end would find a length of 0 and stop.
        error = tmpfs_reg_resize(vp, static_cast<off_t>(end));
        if (error != 0) return error;
    }
    while (error == 0 && uio->uio_resid > 0) {
        uint64_t len = node->tn_size - static_cast<uint64_t>(uio->uio_offset);
        if (len > uio->uio_resid) len = uio->uio_resid;
        if (len == 0) break;
        error = ubc_uiomove(uobj, uio, static_cast<vsize_t>(len), IO_ADV_DECODE(ioflag), ubc_flags(vp, UBC_WRITE));
    }
    // Puts the former size back after a failed copy. Bytes already written below the old size
    // stay.
    if (error != 0) (void)tmpfs_reg_resize(vp, static_cast<off_t>(oldsize));
    // The times and the event are set even after an error, since some data may have changed.
    tmpfs_update(vp, TMPFS_UPDATE_MTIME | TMPFS_UPDATE_CTIME);
    knote(&vp->v_klist, TMPFS_NOTE_WRITE);
    return error;
}

int tmpfs_fsync(void*) { return 0; }

int tmpfs_readlink(void* v) {
    auto* ap = static_cast<struct vop_readlink_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct tmpfs_node* node = NODE(vp);
    int error = 0;
    if (node->tn_size > 0) {
        // The copy is cut to the caller's buffer, so a short buffer gets a truncated target
        // without an error.
        size_t n = static_cast<size_t>(node->tn_size);
        if (n > ap->a_uio->uio_resid) n = ap->a_uio->uio_resid;
        error = uiomove(node->tn_spec.tn_lnk.tn_link, n, ap->a_uio);
    }
    tmpfs_update(vp, TMPFS_UPDATE_ATIME);
    return error;
}

// The operation comes with the interlock held (unless PGO_LOCKED) and lets it go.
int tmpfs_getpages(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_getpages_args*>(v);
    struct vnode* vp = ap->a_vp;
    const uint64_t offset = ap->a_offset;
    const bool locked = (ap->a_flags & PGO_LOCKED) != 0;
    // The page asked for in particular, the centre one, must begin before the end of the file. The
    // interlock is released on this path too, unless PGO_LOCKED leaves it with the caller.
    if (vp->v_size <= 0 || static_cast<uint64_t>(vp->v_size) <= offset + (static_cast<uint64_t>(ap->a_centeridx) << PAGE_SHIFT)) {
        if (!locked) mutex_exit(vp->v_interlock);
        return EINVAL;
    }
    int count = *ap->a_count;
    const uint64_t size = static_cast<uint64_t>(vp->v_size);
    // Neighbouring pages past the end are trimmed. With 4096-byte pages, size 10000, offset 4096
    // and count 4, the end rounds up to 12288 and (12288 - 4096) / 4096 leaves 2 pages.
    if (offset + (static_cast<uint64_t>(count) << PAGE_SHIFT) > size) {
        count = static_cast<int>((((size + PAGE_MASK) & ~static_cast<uint64_t>(PAGE_MASK)) - offset) >> PAGE_SHIFT);
        *ap->a_count = count;
    }
    // Under PGO_LOCKED the call may not let the interlock go, so the fast path is declined here
    // and the fault code has to ask again without the flag.
    if (locked) return EBUSY;

    if ((ap->a_flags & PGO_NOTIMESTAMP) == 0) {
        struct tmpfs_node* node = NODE(vp);
        const int mflag = vp->v_mount->mnt_flag;
        unsigned tflags = 0;
        if ((mflag & MNT_NOATIME) == 0) tflags |= TMPFS_UPDATE_ATIME;
        // Write access through a mapping does not pass tmpfs_write, so this is where the
        // modification time follows it.
        if (ap->a_access_type & VM_PROT_WRITE) {
            tflags |= TMPFS_UPDATE_MTIME;
            if (mflag & MNT_RELATIME) tflags |= TMPFS_UPDATE_ATIME;
        }
        // Times are node fields only: no lock beyond the interlock held.
        tmpfs_update(vp, tflags);
        (void)node;
    }
    struct uvm_object* uobj = NODE(vp)->tn_spec.tn_reg.tn_aobj;
    // The slots are cleared so that pgo_get finds no leftover page pointers.
    if (ap->a_m != nullptr) memset(ap->a_m, 0, static_cast<size_t>(count) * sizeof(struct vm_page*));
    *ap->a_count = count;
    // The pages belong to the anonymous object, so its pager does the work and also releases the
    // interlock. PGO_ALLPAGES asks for the whole range and not just the centre page.
    return uobj->pgops->pgo_get(uobj, offset, ap->a_m, ap->a_count, ap->a_centeridx, ap->a_access_type,
                                ap->a_advice, ap->a_flags | PGO_ALLPAGES);
}

// The operation comes with the interlock held and lets it go.
int tmpfs_putpages(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_putpages_args*>(v);
    struct vnode* vp = ap->a_vp;
    // Other types have no pages here, but the interlock must still be released as the operation
    // promises.
    if (vp->v_type != VREG) {
        mutex_exit(vp->v_interlock);
        return 0;
    }
    // The object's pager takes over the range, the flags and the duty to release the interlock.
    struct uvm_object* uobj = NODE(vp)->tn_spec.tn_reg.tn_aobj;
    return uobj->pgops->pgo_put(uobj, static_cast<voff_t>(ap->a_offlo), static_cast<voff_t>(ap->a_offhi),
                                ap->a_flags);
}

int tmpfs_pathconf(void* v) {
    auto* ap = static_cast<struct vop_pathconf_args*>(v);
    // The selector values are the system's pathconf name numbers; one not listed is answered with
    // EINVAL.
    switch (ap->a_name) {
    case 1: *ap->a_retval = TMPFS_LINK_MAX; return 0;  // link maximum
    case 4: *ap->a_retval = NAME_MAX; return 0;         // name maximum
    case 5: *ap->a_retval = MAXPATHLEN; return 0;       // path maximum
    case 6: *ap->a_retval = 512; return 0;              // pipe buffer
    case 7: *ap->a_retval = 1; return 0;                // ownership change restricted
    case 8: *ap->a_retval = 1; return 0;                // no truncation
    case 10: *ap->a_retval = 1; return 0;               // synchronous I/O
    case 11: *ap->a_retval = 64; return 0;              // file size bits
    default: return EINVAL;
    }
}

int tmpfs_advlock(void* v) {
    auto* ap = static_cast<struct vop_advlock_args*>(v);
    struct tmpfs_node* node = NODE(ap->a_vp);
    // The locks hang off the node, so they are shared by all who open the file. The size is needed
    // for ranges counted from the end of the file.
    return lf_advlock(v, &node->tn_lockf, static_cast<off_t>(node->tn_size));
}

int tmpfs_print(void* v) {
    struct vnode* vp = static_cast<struct vop_print_args*>(v)->a_vp;
    struct tmpfs_node* node = NODE(vp);
    kern::printf("tag VT_TMPFS, tmpfs_node %p, flags 0x%x, links %d\n\tmode 0%o, owner %d, group %d, size %lld",
                 node, static_cast<u_int>(node->tn_flags), static_cast<int>(node->tn_links),
                 static_cast<u_int>(node->tn_mode), static_cast<int>(node->tn_uid),
                 static_cast<int>(node->tn_gid), static_cast<long long>(node->tn_size));
    // The FIFO layer adds its own part to the same line, so the newline waits until after it.
    if (vp->v_type == VFIFO) (void)bypass_to(fifo_vnodeop_p, v);
    kern::printf("\n");
    return 0;
}

// ---- device and FIFO wrappers ----

int tmpfs_spec_bypass(void* v) { return bypass_to(spec_vnodeop_p, v); }
// Hands an operation on a FIFO node to the FIFO layer unchanged.
int tmpfs_fifo_bypass(void* v) { return bypass_to(fifo_vnodeop_p, v); }

int tmpfs_spec_close(void* v) { return tmpfs_spec_bypass(v); }
int tmpfs_spec_read(void* v) {
    // The node's times belong to tmpfs, while the transfer is the device layer's work. The time is
    // marked first, and thus also when the transfer then fails.
    tmpfs_update(static_cast<struct vop_read_args*>(v)->a_vp, TMPFS_UPDATE_ATIME);
    return tmpfs_spec_bypass(v);
}
int tmpfs_spec_write(void* v) {
    tmpfs_update(static_cast<struct vop_write_args*>(v)->a_vp, TMPFS_UPDATE_MTIME);
    return tmpfs_spec_bypass(v);
}
int tmpfs_fifo_close(void* v) { return tmpfs_fifo_bypass(v); }
int tmpfs_fifo_read(void* v) {
    tmpfs_update(static_cast<struct vop_read_args*>(v)->a_vp, TMPFS_UPDATE_ATIME);
    return tmpfs_fifo_bypass(v);
}
int tmpfs_fifo_write(void* v) {
    // Same order as for devices: mark the time, then let the FIFO layer move the data.
    tmpfs_update(static_cast<struct vop_write_args*>(v)->a_vp, TMPFS_UPDATE_MTIME);
    return tmpfs_fifo_bypass(v);
}


// Operations on regular files, directories and symbolic links. One that is missing here falls to
// the default entry, vn_default_error. The null pair ends the table.
const struct vnodeopv_entry_desc tmpfs_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, tmpfs_lookup},
    {&vop_create_desc, tmpfs_create},
    {&vop_mknod_desc, tmpfs_mknod},
    {&vop_open_desc, tmpfs_open},
    {&vop_close_desc, tmpfs_close},
    {&vop_access_desc, tmpfs_access},
    {&vop_getattr_desc, tmpfs_getattr},
    {&vop_setattr_desc, tmpfs_setattr},
    {&vop_read_desc, tmpfs_read},
    {&vop_write_desc, tmpfs_write},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, genfs_eopnotsupp},
    {&vop_ioctl_desc, genfs_enoioctl},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_poll_desc, genfs_poll},
    {&vop_kqfilter_desc, genfs_kqfilter},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, genfs_mmap},
    {&vop_fsync_desc, tmpfs_fsync},
    {&vop_seek_desc, genfs_seek},
    {&vop_remove_desc, tmpfs_remove},
    {&vop_link_desc, tmpfs_link},
    {&vop_rename_desc, tmpfs_rename},
    {&vop_mkdir_desc, tmpfs_mkdir},
    {&vop_rmdir_desc, tmpfs_rmdir},
    {&vop_symlink_desc, tmpfs_symlink},
    {&vop_readdir_desc, tmpfs_readdir},
    {&vop_readlink_desc, tmpfs_readlink},
    {&vop_abortop_desc, genfs_abortop},
    {&vop_inactive_desc, tmpfs_inactive},
    {&vop_reclaim_desc, tmpfs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, genfs_eopnotsupp},
    {&vop_strategy_desc, genfs_eopnotsupp},
    {&vop_print_desc, tmpfs_print},
    {&vop_pathconf_desc, tmpfs_pathconf},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_advlock_desc, tmpfs_advlock},
    {&vop_bwrite_desc, genfs_nullop},
    {&vop_getpages_desc, tmpfs_getpages},
    {&vop_putpages_desc, tmpfs_putpages},
    {&vop_whiteout_desc, tmpfs_whiteout},
    {nullptr, nullptr},
};

// For device nodes the default entry sends whatever is not listed to the device layer. Attributes,
// access, locking and the end of the vnode's life stay with tmpfs or genfs. Directory operations
// map to genfs_badop, as a device node cannot be the directory they work on.
const struct vnodeopv_entry_desc tmpfs_specop_entries[] = {
    {&vop_default_desc, tmpfs_spec_bypass},
    {&vop_create_desc, genfs_badop},
    {&vop_mknod_desc, genfs_badop},
    {&vop_remove_desc, genfs_badop},
    {&vop_link_desc, genfs_badop},
    {&vop_rename_desc, genfs_badop},
    {&vop_mkdir_desc, genfs_badop},
    {&vop_rmdir_desc, genfs_badop},
    {&vop_symlink_desc, genfs_badop},
    {&vop_readdir_desc, genfs_badop},
    {&vop_readlink_desc, genfs_badop},
    {&vop_abortop_desc, genfs_badop},
    {&vop_seek_desc, genfs_nullop},
    {&vop_close_desc, tmpfs_spec_close},
    {&vop_access_desc, tmpfs_access},
    {&vop_getattr_desc, tmpfs_getattr},
    {&vop_setattr_desc, tmpfs_setattr},
    {&vop_read_desc, tmpfs_spec_read},
    {&vop_write_desc, tmpfs_spec_write},
    {&vop_inactive_desc, tmpfs_inactive},
    {&vop_reclaim_desc, tmpfs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_print_desc, tmpfs_print},
    {nullptr, nullptr},
};

// For FIFOs the default is the FIFO layer. The attribute and life-cycle entries are the same as
// for devices, so a change to those functions affects all three tables.
const struct vnodeopv_entry_desc tmpfs_fifoop_entries[] = {
    {&vop_default_desc, tmpfs_fifo_bypass},
    {&vop_close_desc, tmpfs_fifo_close},
    {&vop_access_desc, tmpfs_access},
    {&vop_getattr_desc, tmpfs_getattr},
    {&vop_setattr_desc, tmpfs_setattr},
    {&vop_read_desc, tmpfs_fifo_read},
    {&vop_write_desc, tmpfs_fifo_write},
    {&vop_inactive_desc, tmpfs_inactive},
    {&vop_reclaim_desc, tmpfs_reclaim},
    {&vop_print_desc, tmpfs_print},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_bwrite_desc, genfs_nullop},
    {&vop_getpages_desc, genfs_badop},
    {nullptr, nullptr},
};

}  // namespace

extern "C" {
// extern gives these const objects external linkage, which the list in tmpfs_vfsops.cpp needs to
// link against them.
extern const struct vnodeopv_desc tmpfs_vnodeop_opv_desc = {&tmpfs_vnodeop_p, tmpfs_vnodeop_entries};
extern const struct vnodeopv_desc tmpfs_specop_opv_desc = {&tmpfs_specop_p, tmpfs_specop_entries};
extern const struct vnodeopv_desc tmpfs_fifoop_opv_desc = {&tmpfs_fifoop_p, tmpfs_fifoop_entries};
}
