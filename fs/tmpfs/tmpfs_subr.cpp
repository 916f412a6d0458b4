// tmpfs nodes: allocation and release, the binding of nodes to vnodes,
// file-data resizing and the attribute changes of setattr.

#include <machine/atomic.h>
#include <machine/param.h>

#include "fs/tmpfs/tmpfs.h"
#include "sys/extattr.h"
#include "vfs/miscfs/genfs/genfs_rename.h"
#include "uvm/uvm_extern.h"
#include "lib/libkern/libkern.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/vfs_internal.h"

namespace {

using dirent_queue = itailq<&tmpfs_dirent::td_entries>;
using node_list = ilist<&tmpfs_node::tn_entries>;

inline uint64_t round_page64(uint64_t x) { return (x + PAGE_MASK) & ~static_cast<uint64_t>(PAGE_MASK); }

void now(struct tmpfs_time* t) {
    struct timespec ts;
    vfs_timestamp(&ts);
    t->tv_sec = ts.tv_sec;
    t->tv_nsec = static_cast<int32_t>(ts.tv_nsec);
}

inline bool rdonly(struct vnode* vp) { return (vp->v_mount->mnt_flag & MNT_RDONLY) != 0; }

}  // namespace

extern "C" {

// Creates a node with no entry and no vnode; tmpfs_dir_attach and tmpfs_vnode_get supply those.
// Links start at 0, or at 1 for a directory, whose "." counts. The node joins the mount's list
// last, so others cannot find it there half built.
int tmpfs_alloc_node(struct tmpfs_mount_state* tmp, enum vtype type, uid_t uid, gid_t gid, uint32_t mode,
                     const char* target, dev_t rdev, struct tmpfs_node** node) {
    struct tmpfs_node* nnode = tmpfs_node_get(tmp);
    if (nnode == nullptr) return ENOSPC;
    memset(nnode, 0, sizeof *nnode);

    nnode->tn_links = 0;
    nnode->tn_vnode = nullptr;
    nnode->tn_dirent_hint = nullptr;
    uint32_t gen;
    // Zero is kept for dead nodes: tmpfs_inactive clears these bits once no links remain, so a
    // live node must not draw it.
    do gen = cprng_fast32() & TMPFS_NODE_GEN_MASK;
    while (gen == 0);
    nnode->tn_gen = gen;
    nnode->tn_size = 0;
    nnode->tn_flags = 0;
    nnode->tn_type = type;
    now(&nnode->tn_atime);
    nnode->tn_mtime = nnode->tn_ctime = nnode->tn_birthtime = nnode->tn_atime;
    nnode->tn_uid = uid;
    nnode->tn_gid = gid;
    nnode->tn_mode = mode;
    nnode->tn_lockf = nullptr;

    switch (type) {
    case VREG:
        // The object is created at its full permitted size with no pages charged; tmpfs_reg_resize
        // charges them as the file grows.
        nnode->tn_spec.tn_reg.tn_aobj = uao_create(TMPFS_AOBJ_SIZE, 0);
        nnode->tn_spec.tn_reg.tn_aobj_pages = 0;
        break;
    case VDIR: {
        struct tmpfs_dir* d = &nnode->tn_spec.tn_dir;
        d->tn_parent = nullptr;
        dirent_queue(d->tn_dir).init();
        d->tn_next_seq = TMPFS_DIRSEQ_START;
        d->tn_seq_arena = nullptr;
        d->tn_readdir_lastp = nullptr;
        nnode->tn_links++;  // its own "."
        break;
    }
    case VLNK: {
        const size_t len = target != nullptr ? strlen(target) : 0;
        // tmpfs_free_node later passes this size to tmpfs_strname_free, so it must equal the
        // length allocated. An empty target has no storage to free.
        nnode->tn_size = len;
        if (len == 0) {
            nnode->tn_spec.tn_lnk.tn_link = nullptr;
            break;
        }
        char* s = tmpfs_strname_alloc(tmp, len);
        if (s == nullptr) {
            // Returning the node is enough here, as its mutex is not yet initialised and it is not
            // on the list.
            tmpfs_node_put(tmp, nnode);
            return ENOSPC;
        }
        memcpy(s, target, len);
        nnode->tn_spec.tn_lnk.tn_link = s;
        break;
    }
    case VBLK:
    case VCHR:
        nnode->tn_spec.tn_dev.tn_rdev = rdev;
        break;
    case VSOCK:
    case VFIFO:
        break;
    default:
        panic("tmpfs_alloc_node: type %d", type);
    }

    mutex_init(&nnode->tn_nlock, MUTEX_DEFAULT, SPL_NONE);
    // tm_lock covers both the id counter and the node list, so concurrent creations get different
    // ids.
    mutex_enter(&tmp->tm_lock);
    nnode->tn_id = tmp->tm_nextid++;
    node_list(tmp->tm_nodes).insert_head(nnode);
    mutex_exit(&tmp->tm_lock);
    *node = nnode;
    return 0;
}

// Releases what the node's type owns, then the node itself. tn_nlock must not be held, as it is
// destroyed here, and a directory must already be empty.
void tmpfs_free_node(struct tmpfs_mount_state* tmp, struct tmpfs_node* node) {
    mutex_enter(&tmp->tm_lock);
    node_list::remove(node);
    mutex_exit(&tmp->tm_lock);

    switch (node->tn_type) {
    case VREG:
        // tn_aobj_pages records what tmpfs_reg_resize has charged, so the file's data is uncharged
        // from it.
        if (node->tn_spec.tn_reg.tn_aobj_pages != 0)
            tmpfs_mem_decr(tmp, node->tn_spec.tn_reg.tn_aobj_pages << PAGE_SHIFT);
        if (node->tn_spec.tn_reg.tn_aobj != nullptr) uao_detach(node->tn_spec.tn_reg.tn_aobj);
        break;
    case VLNK:
        if (node->tn_size > 0) tmpfs_strname_free(tmp, node->tn_spec.tn_lnk.tn_link, node->tn_size);
        break;
    case VDIR:
        if (!dirent_queue(node->tn_spec.tn_dir.tn_dir).empty())
            panic("tmpfs_free_node: directory %p still has entries", node);
        if (node->tn_spec.tn_dir.tn_seq_arena != nullptr) vmem_destroy(node->tn_spec.tn_dir.tn_seq_arena);
        break;
    default:
        break;
    }
    mutex_destroy(&node->tn_nlock);
    tmpfs_node_put(tmp, node);
}

// Returns the node's vnode locked and referenced, making one if there is none. It is entered with
// tn_nlock held and releases it on every return. When a vnode is made, the lock is held from the
// test of tn_vnode to its assignment, so two callers cannot each bind one.
int tmpfs_vnode_get(struct mount* mp, struct tmpfs_node* node, struct vnode** vpp) {
    struct vnode* vp;
    for (;;) {
        vp = node->tn_vnode;
        if (vp == nullptr) break;
        // A reclaim running meanwhile must leave the node to us.
        atomic_or_uint(&node->tn_gen, TMPFS_RECLAIMING);
        // The interlock is taken before tn_nlock is dropped, so that the vnode cannot go away
        // between reading the pointer and vget.
        mutex_enter(vp->v_interlock);
        mutex_exit(&node->tn_nlock);
        const int error = vget(vp, LK_EXCLUSIVE);
        // ENOENT means the vnode is being reclaimed. With tn_nlock retaken, the loop either finds
        // tn_vnode cleared by tmpfs_reclaim and goes on to make a new vnode, or tries again.
        if (error == ENOENT) {
            mutex_enter(&node->tn_nlock);
            continue;
        }
        atomic_and_uint(&node->tn_gen, ~TMPFS_RECLAIMING);
        *vpp = error == 0 ? vp : nullptr;
        return error;
    }
    if (node->tn_gen & TMPFS_RECLAIMING) atomic_and_uint(&node->tn_gen, ~TMPFS_RECLAIMING);

    // A regular file's vnode shares its anonymous object's lock, so the
    // pager operations can go straight to the object.
    kmutex_t* slock = node->tn_type == VREG ? node->tn_spec.tn_reg.tn_aobj->vmobjlock : nullptr;
    int error = getnewvnode(VT_TMPFS, mp, tmpfs_vnodeop_p, slock, &vp);
    if (error != 0) {
        mutex_exit(&node->tn_nlock);
        *vpp = nullptr;
        return error;
    }
    error = vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    if (error != 0) panic("tmpfs_vnode_get: new vnode %p: lock error %d", vp, error);
    vp->v_type = node->tn_type;
    switch (node->tn_type) {
    case VBLK:
    case VCHR:
        vp->v_op = tmpfs_specop_p;
        spec_node_init(vp, node->tn_spec.tn_dev.tn_rdev);
        break;
    case VFIFO:
        vp->v_op = tmpfs_fifoop_p;
        break;
    case VDIR:
        // The root is recognised by being its own parent, so tn_parent must be set before its
        // vnode is first requested.
        if (node->tn_spec.tn_dir.tn_parent == node) vp->v_vflag |= VV_ROOT;
        break;
    default:
        break;
    }
    uvm_vnp_setsize(vp, static_cast<int64_t>(node->tn_size));
    vp->v_data = node;
    node->tn_vnode = vp;
    mutex_exit(&node->tn_nlock);
    *vpp = vp;
    return 0;
}

void tmpfs_update(struct vnode* vp, unsigned tflags) {
    if (tflags == 0) return;
    struct tmpfs_node* node = VP_TO_TMPFS_NODE(vp);
    struct tmpfs_time t;
    now(&t);
    if (tflags & TMPFS_UPDATE_ATIME) node->tn_atime = t;
    if (tflags & TMPFS_UPDATE_MTIME) node->tn_mtime = t;
    if (tflags & TMPFS_UPDATE_CTIME) node->tn_ctime = t;
}

// Changes a regular file's size and its page charge together. Growth is charged before anything
// changes, so ENOSPC leaves the file as it was. With 4096-byte pages, going from 10000 to 5000
// bytes takes 3 pages to 2, zeroes bytes 5000 to 8191 and gives back 4096 bytes of charge.
int tmpfs_reg_resize(struct vnode* vp, off_t newsize) {
    struct tmpfs_mount_state* tmp = VFS_TO_TMPFS(vp->v_mount);
    struct tmpfs_node* node = VP_TO_TMPFS_NODE(vp);
    struct uvm_object* uobj = node->tn_spec.tn_reg.tn_aobj;
    if (vp->v_type != VREG || newsize < 0) panic("tmpfs_reg_resize: vnode %p, size %lld", vp, (long long)newsize);

    const uint64_t oldsize = node->tn_size;
    const uint64_t nsize = static_cast<uint64_t>(newsize);
    // The object holds no page past its size; nothing is charged for a
    // size it cannot hold.
    if (nsize > TMPFS_AOBJ_SIZE) return EFBIG;
    const uint64_t oldpages = round_page64(oldsize) >> PAGE_SHIFT;
    const uint64_t newpages = round_page64(nsize) >> PAGE_SHIFT;

    if (newpages > oldpages) {
        if (!tmpfs_mem_incr(tmp, (newpages - oldpages) << PAGE_SHIFT)) return ENOSPC;
    } else if (nsize < oldsize) {
        // The tail of the last page stays in the object: it must read as
        // zeroes when the file grows again.
        uint64_t end = round_page64(nsize);
        // Zeroing stops at the old size. Going from 10000 to 9000 bytes, the last page ends at
        // 12288, but 1000 bytes are cleared, not 3288.
        if (end > oldsize) end = oldsize;
        if (end > nsize)
            ubc_zerorange(uobj, static_cast<int64_t>(nsize), static_cast<size_t>(end - nsize),
                          UBC_WRITE | (vn_iflag_isset(vp, VI_EXECMAP) ? UBC_UNMAP : 0));
    }
    node->tn_spec.tn_reg.tn_aobj_pages = newpages;
    node->tn_size = nsize;
    uvm_vnp_setsize(vp, newsize);

    if (newpages < oldpages) {
        mutex_enter(uobj->vmobjlock);
        uao_dropswap_range(uobj, static_cast<voff_t>(newpages), static_cast<voff_t>(oldpages));
        mutex_exit(uobj->vmobjlock);
        tmpfs_mem_decr(tmp, (oldpages - newpages) << PAGE_SHIFT);
    }
    if (nsize > oldsize) knote(&vp->v_klist, TMPFS_NOTE_EXTEND);
    return 0;
}

// A request that leaves the system flags as they are replaces the other flags and keeps the system
// bits. One that alters them asks for an extra authorisation and then replaces the whole word.
int tmpfs_chflags(struct vnode* vp, int flags, kauth_cred_t cred, struct lwp*) {
    struct tmpfs_node* node = VP_TO_TMPFS_NODE(vp);
    if (rdonly(vp)) return EROFS;
    const uint32_t nflags = static_cast<uint32_t>(flags);
    const bool changing_sysflags = (node->tn_flags & TMPFS_SF_MASK) != (nflags & TMPFS_SF_MASK);
    kauth_action_t action = KAUTH_VNODE_WRITE_FLAGS;
    if (changing_sysflags) action |= KAUTH_VNODE_CHANGE_FLAGS;
    // This looks at the flags already set, so changing just the user flags of a system-immutable
    // or system-append file is also put to the authorisation check.
    if (node->tn_flags & (TMPFS_SF_IMMUTABLE | TMPFS_SF_APPEND)) action |= KAUTH_VNODE_HAS_SYSFLAGS;
    const int error = kauth_authorize_vnode(cred, action, vp, nullptr,
                                            genfs_can_chflags(cred, vp->v_type, node->tn_uid, changing_sysflags));
    if (error != 0) return error;
    if (changing_sysflags) node->tn_flags = nflags;
    else node->tn_flags = (node->tn_flags & TMPFS_SF_MASK) | (nflags & ~TMPFS_SF_MASK);
    tmpfs_update(vp, TMPFS_UPDATE_CTIME);
    knote(&vp->v_klist, TMPFS_NOTE_ATTRIB);
    return 0;
}

int tmpfs_chmod(struct vnode* vp, uint32_t mode, kauth_cred_t cred, struct lwp*) {
    struct tmpfs_node* node = VP_TO_TMPFS_NODE(vp);
    if (rdonly(vp)) return EROFS;
    if (node->tn_flags & TMPFS_IMMUTABLE_OR_APPEND) return EPERM;
    const int error =
        kauth_authorize_vnode(cred, KAUTH_VNODE_CHANGE_MODE, vp, nullptr,
                              genfs_can_chmod(vp->v_type, cred, node->tn_uid, node->tn_gid, mode));
    if (error != 0) return error;
    // Keeps the permission, set-id and sticky bits; file type bits in mode are dropped.
    node->tn_mode = mode & 07777;
    tmpfs_update(vp, TMPFS_UPDATE_CTIME);
    knote(&vp->v_klist, TMPFS_NOTE_ATTRIB);
    return 0;
}

int tmpfs_chown(struct vnode* vp, uid_t uid, gid_t gid, kauth_cred_t cred, struct lwp*) {
    struct tmpfs_node* node = VP_TO_TMPFS_NODE(vp);
    // VNOVAL means not given: the current owner or group is filled in, so the permission check
    // sees it as unchanged.
    if (uid == static_cast<uid_t>(VNOVAL)) uid = node->tn_uid;
    if (gid == static_cast<gid_t>(VNOVAL)) gid = node->tn_gid;
    if (rdonly(vp)) return EROFS;
    if (node->tn_flags & TMPFS_IMMUTABLE_OR_APPEND) return EPERM;
    const int error = kauth_authorize_vnode(cred, KAUTH_VNODE_CHANGE_OWNERSHIP, vp, nullptr,
                                            genfs_can_chown(cred, node->tn_uid, node->tn_gid, uid, gid));
    if (error != 0) return error;
    node->tn_uid = uid;
    node->tn_gid = gid;
    tmpfs_update(vp, TMPFS_UPDATE_CTIME);
    knote(&vp->v_klist, TMPFS_NOTE_ATTRIB);
    return 0;
}

// Resizes regular files. Devices and fifos report success with nothing done, while directories and
// the remaining types fail.
int tmpfs_chsize(struct vnode* vp, uint64_t size, kauth_cred_t, struct lwp*) {
    struct tmpfs_node* node = VP_TO_TMPFS_NODE(vp);
    switch (vp->v_type) {
    case VDIR:
        return EISDIR;
    case VREG:
        if (rdonly(vp)) return EROFS;
        break;
    case VBLK:
    case VCHR:
    case VFIFO:
        return 0;
    default:
        return EOPNOTSUPP;
    }
    if (node->tn_flags & TMPFS_IMMUTABLE_OR_APPEND) return EPERM;
    // A value beyond the signed range would turn negative in the cast to off_t, and
    // tmpfs_reg_resize panics on a negative size.
    if (static_cast<int64_t>(size) < 0) return EINVAL;
    if (size == node->tn_size) return 0;
    const int error = tmpfs_reg_resize(vp, static_cast<off_t>(size));
    if (error != 0) return error;
    tmpfs_update(vp, TMPFS_UPDATE_MTIME | TMPFS_UPDATE_CTIME);
    return 0;
}

// Each time is set independently: VNOVAL in its tv_sec leaves that time alone, whatever tv_nsec
// holds.
int tmpfs_chtimes(struct vnode* vp, const struct tmpfs_time* atime, const struct tmpfs_time* mtime,
                  const struct tmpfs_time* btime, int vaflags, kauth_cred_t cred, struct lwp*) {
    struct tmpfs_node* node = VP_TO_TMPFS_NODE(vp);
    if (rdonly(vp)) return EROFS;
    if (node->tn_flags & TMPFS_IMMUTABLE_OR_APPEND) return EPERM;
    const int error = kauth_authorize_vnode(cred, KAUTH_VNODE_WRITE_TIMES, vp, nullptr,
                                            genfs_can_chtimes(vp, vaflags, node->tn_uid, cred));
    if (error != 0) return error;
    // The change time is left as it is: only the times asked for move.
    if (atime->tv_sec != VNOVAL) node->tn_atime = *atime;
    if (mtime->tv_sec != VNOVAL) node->tn_mtime = *mtime;
    if (btime->tv_sec != VNOVAL) node->tn_birthtime = *btime;
    knote(&vp->v_klist, TMPFS_NOTE_ATTRIB);
    return 0;
}

// Decides what becomes of a vnode no longer in use. A node without links asks for it to be
// recycled, which leads to tmpfs_reclaim; a node still linked lets it stay.
int tmpfs_inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct tmpfs_node* node = VP_TO_TMPFS_NODE(vp);
    if (node->tn_links == 0) {
        // Handles taken before the removal must not find it again.
        atomic_and_uint(&node->tn_gen, ~TMPFS_NODE_GEN_MASK);
        *ap->a_recycle = true;
    } else {
        *ap->a_recycle = false;
    }
    (void)VOP_UNLOCK(vp);
    return 0;
}

// Parts the vnode from its node, and frees the node if no link remains and no tmpfs_vnode_get is
// waiting for it. A linked node lives on with its data and gets a new vnode when next looked up.
int tmpfs_reclaim(void* v) {
    struct vnode* vp = static_cast<struct vop_reclaim_args*>(v)->a_vp;
    struct tmpfs_mount_state* tmp = VFS_TO_TMPFS(vp->v_mount);
    struct tmpfs_node* node = VP_TO_TMPFS_NODE(vp);
    mutex_enter(&node->tn_nlock);
    node->tn_vnode = nullptr;
    vp->v_data = nullptr;
    // Read under tn_nlock, which tmpfs_vnode_get holds when it sets the bit. Freeing the node
    // regardless would leave that caller looping on freed memory.
    const bool racing = (node->tn_gen & TMPFS_RECLAIMING) != 0;
    if (node->tn_links == 0 && !racing) {
        // Unlocked first because tmpfs_free_node destroys this mutex.
        mutex_exit(&node->tn_nlock);
        tmpfs_free_node(tmp, node);
    } else {
        mutex_exit(&node->tn_nlock);
    }
    return 0;
}

}  // extern "C"
