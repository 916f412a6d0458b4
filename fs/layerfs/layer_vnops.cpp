// The layer operations that cannot simply be forwarded
// (fs/layerfs/layer.h).  Whatever forwards does so through the mount's
// bypass, so umap's credential mapping covers these too.

#include "fs/layerfs/layer.h"

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/namei.h"
#include "sys/systm.h"
#include "uvm/uvm_pager.h"
#include "vfs/vfs_internal.h"

namespace {

// Here vp serves only to find the mount, so it must be a vnode of the layer, not a lower one; the
// operation itself is described by v.
int bypass_of(struct vnode* vp, void* v) { return MOUNTTOLAYERMOUNT(vp->v_mount)->layerm_bypass(v); }

bool read_only(struct vnode* vp) { return (vp->v_mount->mnt_flag & MNT_RDONLY) != 0; }

bool is_device(enum vtype t) { return t == VBLK || t == VCHR; }

// Removal of vp's name through the layer, by the bypass: on success the
// next inactivation recycles vp, so its lower vnode goes at once.
int forward_removing(struct vnode* dvp, struct vnode* vp, void* v) {
    // The remove operation consumes the caller's reference on vp. Without this extra one vp could
    // be inactivated inside the bypass, before the flag is set, and its node could be gone when
    // the flag is written.
    vref(vp);
    const int error = bypass_of(dvp, v);
    if (error == 0) VTOLAYER(vp)->layer_flags |= LAYERFS_REMOVED;
    // If this is the last reference, inactivation runs now, and layer_inactive sees the flag and
    // asks for the vnode to be recycled.
    vrele(vp);
    return error;
}

}  // namespace

extern "C" {

// Looks the name up in the lower directory and returns the layer's vnode for the result,
// referenced but not locked. A missing name gives no vnode, and the lower error is passed on.
int layer_lookup(void* v) {
    auto* ap = static_cast<struct vop_lookup_args*>(v);
    struct componentname* cnp = ap->a_cnp;
    struct vnode* dvp = ap->a_dvp;
    const uint32_t op = cnp->op & NL_OP_MASK;
    const bool last = (cnp->flags & NL_LAST) != 0;

    // Deleting or renaming on a read-only mount is refused before the lower file system is asked.
    // Creation can't be refused yet, as the name may already exist.
    if (last && read_only(dvp) && (op == NL_OP_DELETE || op == NL_OP_RENAME)) {
        *ap->a_vpp = nullptr;
        return EROFS;
    }
    struct vnode* ldvp = LAYERVPTOLOWERVP(dvp);
    // The lower file system must see its own directory vnode. The argument record belongs to the
    // caller, so a_dvp is put back straight after the call.
    ap->a_dvp = ldvp;
    int error = VCALL(ldvp, ap->a_desc->vdesc_offset, v);
    ap->a_dvp = dvp;
    struct vnode* vp = *ap->a_vpp;
    *ap->a_vpp = nullptr;

    // EJUSTRETURN means the name is missing but could be made. On a read-only layer, a create
    // lookup of an existing file thus succeeds, while one of a missing file gives EROFS even if
    // the lower mount is writable.
    if (error == EJUSTRETURN && last && read_only(dvp) && (op == NL_OP_CREATE || op == NL_OP_RENAME)) error = EROFS;

    if (vp == ldvp) {
        // "." (or ".." at the lower root): the layer directory itself.
        vref(dvp);
        *ap->a_vpp = dvp;
        // The lower lookup's reference was on ldvp; the caller has one on dvp in its place.
        vrele(vp);
    } else if (vp != nullptr) {
        // On success the new or found layer node takes over the lookup's reference to the lower
        // vnode; on failure it is still ours to drop.
        error = layer_node_create(dvp->v_mount, vp, ap->a_vpp);
        if (error != 0) vrele(vp);
    }
    return error;
}

int layer_setattr(void* v) {
    auto* ap = static_cast<struct vop_setattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    const struct vattr* vap = ap->a_vap;
    // A field holding VNOVAL is not to be changed. The value is cast to the width of the fields it
    // is compared with.
    const uint32_t none = static_cast<uint32_t>(VNOVAL);
    if ((vap->va_flags != none || vap->va_uid != none || vap->va_gid != none || vap->va_atime.tv_sec != VNOVAL ||
         vap->va_mtime.tv_sec != VNOVAL || vap->va_mode != none) &&
        read_only(vp))
        return EROFS;
    if (vap->va_size != static_cast<uint64_t>(VNOVAL)) {
        // A size change means something for regular files. For devices, sockets and FIFOs it is
        // accepted and ignored, before any read-only check on the size, so truncating a device
        // node on a read-only layer does not fail for that reason.
        switch (vp->v_type) {
        case VDIR:
            return EISDIR;
        case VCHR:
        case VBLK:
        case VSOCK:
        case VFIFO:
            return 0;
        default:
            if (read_only(vp)) return EROFS;
            break;
        }
    }
    return bypass_of(vp, v);
}

int layer_getattr(void* v) {
    auto* ap = static_cast<struct vop_getattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    const int error = bypass_of(vp, v);
    if (error != 0) return error;
    // The lower file system filled in its own id, which must be replaced or files here would seem
    // to live on the lower mount. The 32-bit id is sign-extended: 0x80000001 becomes
    // 0xffffffff80000001.
    ap->a_vap->va_fsid = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(vp->v_mount->mnt_stat.f_fsidx[0])));
    return 0;
}

int layer_access(void* v) {
    auto* ap = static_cast<struct vop_access_args*>(v);
    struct vnode* vp = ap->a_vp;
    // Writing to a device, socket or FIFO does not change the file system, so a read-only mount
    // refuses writes just to files, directories and links.
    if ((ap->a_mode & VWRITE) && (vp->v_type == VREG || vp->v_type == VDIR || vp->v_type == VLNK) && read_only(vp))
        return EROFS;
    return bypass_of(vp, v);
}

int layer_open(void* v) {
    auto* ap = static_cast<struct vop_open_args*>(v);
    struct vnode* vp = ap->a_vp;
    // MNT_NODEV is checked on the layer's own mount, because the lower mount may allow devices
    // where this one does not.
    if (is_device(LAYERVPTOLOWERVP(vp)->v_type) && (vp->v_mount->mnt_flag & MNT_NODEV)) return ENXIO;
    return bypass_of(vp, v);
}

int layer_fsync(void* v) {
    auto* ap = static_cast<struct vop_fsync_args*>(v);
    // Reclaiming the layer vnode does not reclaim the lower one, which keeps its data and writes
    // it in its own time.
    if (ap->a_flags & FSYNC_RECLAIM) return 0;
    struct vnode* vp = ap->a_vp;
    if (is_device(vp->v_type)) {
        const int error = spec_fsync(v);
        if (error != 0) return error;
    }
    return bypass_of(vp, v);
}

// After a removal through the layer the vnode is recycled at once, which leads to layer_reclaim
// and the release of the lower vnode. Otherwise it may stay cached, still holding its lower
// reference.
int layer_inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    struct vnode* vp = ap->a_vp;
    // The lower vnode is inactivated when reclaim lets it go.
    *ap->a_recycle = (VTOLAYER(vp)->layer_flags & LAYERFS_REMOVED) != 0;
    (void)VOP_UNLOCK(vp);
    return 0;
}

int layer_reclaim(void* v) {
    struct vnode* vp = static_cast<struct vop_reclaim_args*>(v)->a_vp;
    struct layer_mount* lmp = MOUNTTOLAYERMOUNT(vp->v_mount);
    struct layer_node* xp = VTOLAYER(vp);
    struct vnode* lowervp = xp->layer_lowervp;
    if (vp == lmp->layerm_rootvp) lmp->layerm_rootvp = nullptr;
    // The cache key is the lower vnode's pointer, read from the node itself, so the entry must go
    // before the pointer is cleared and the node freed.
    vcache_remove(vp->v_mount, &xp->layer_lowervp, sizeof xp->layer_lowervp);
    xp->layer_lowervp = nullptr;
    // The size comes from the mount because layer file systems may use nodes larger than struct
    // layer_node; it must match the allocation.
    kmem_free(xp, lmp->layerm_size);
    vp->v_data = nullptr;
    // Last, as this may inactivate the lower vnode: by now nothing in the layer points to it.
    vrele(lowervp);
    return 0;
}

// The layer vnode's lock is its lower vnode's; what is left to check is
// whether the layer vnode itself died while the caller waited.  Cleaning
// marks the vnode (VI_XLOCK) before it lets the lock go, and cannot start
// while the lock is held: with the lock taken and neither mark seen, the
// vnode lives, and the interlocked check is needed only otherwise.
int layer_lock(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_lock_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct vnode* lowervp = LAYERVPTOLOWERVP(vp);
    const int flags = ap->a_flags;
    int error = VOP_LOCK(lowervp, flags);
    if (error != 0) return error;
    // Read without the interlock, and volatile so that the load is really made after the lock is
    // taken.
    if ((*const_cast<volatile int*>(&vp->v_iflag) & (VI_XLOCK | VI_CLEAN)) == 0) return 0;
    if (flags & LK_NOWAIT) {
        // A caller that asked not to wait must not block on the interlock either, so contention
        // counts as EBUSY and the lower lock is given back.
        if (!mutex_tryenter(vp->v_interlock)) {
            error = EBUSY;
        } else {
            error = vdead_check(vp, VDEAD_NOWAIT);
            mutex_exit(vp->v_interlock);
        }
        if (error != 0) (void)VOP_UNLOCK(lowervp);
        return error;
    }
    mutex_enter(vp->v_interlock);
    error = vdead_check(vp, VDEAD_NOWAIT);
    // The lock is released before the waiting check. The thread cleaning vp may need that lock to
    // finish, and waiting with it held could block both for good.
    if (error != 0) {
        (void)VOP_UNLOCK(lowervp);
        error = vdead_check(vp, 0);
    }
    mutex_exit(vp->v_interlock);
    return error;
}

int layer_print(void* v) {
    struct vnode* vp = static_cast<struct vop_print_args*>(v)->a_vp;
    printf("\ttag VT_LAYERFS, vp=%p, lowervp=%p\n", vp, LAYERVPTOLOWERVP(vp));
    return 0;
}

int layer_remove(void* v) {
    auto* ap = static_cast<struct vop_remove_args*>(v);
    return forward_removing(ap->a_dvp, ap->a_vp, v);
}

int layer_rmdir(void* v) {
    auto* ap = static_cast<struct vop_rmdir_args*>(v);
    return forward_removing(ap->a_dvp, ap->a_vp, v);
}

// The target is treated as removed only if there is one and it lies on this mount, since VTOLAYER
// makes sense for layer vnodes alone.
int layer_rename(void* v) {
    auto* ap = static_cast<struct vop_rename_args*>(v);
    struct vnode* tvp = ap->a_tvp;
    if (tvp != nullptr && tvp->v_mount == ap->a_fdvp->v_mount) return forward_removing(ap->a_fdvp, tvp, v);
    return bypass_of(ap->a_fdvp, v);
}

int layer_revoke(void* v) {
    auto* ap = static_cast<struct vop_revoke_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct vnode* lowervp = LAYERVPTOLOWERVP(vp);
    // Revoking can clean the layer vnode, which drops its lower reference. Ours keeps the lower
    // vnode in use until the bypass has returned, and the pointer is read beforehand because
    // reclaim clears it.
    vref(lowervp);
    const int error = bypass_of(vp, v);
    vrele(lowervp);
    return error;
}

// The lower vnode is swapped in for the call and back out afterwards. Block numbers and any device
// vnode returned are the lower file system's, unwrapped.
int layer_bmap(void* v) {
    auto* ap = static_cast<struct vop_bmap_args*>(v);
    struct vnode* vp = ap->a_vp;
    ap->a_vp = LAYERVPTOLOWERVP(vp);
    const int error = VCALL(ap->a_vp, ap->a_desc->vdesc_offset, v);
    ap->a_vp = vp;
    return error;
}

// The caller holds the shared interlock, which the lower operation lets go.
int layer_getpages(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_getpages_args*>(v);
    struct vnode* vp = ap->a_vp;
    // With PGO_LOCKED the caller expects the interlock still held on return, so this refuses
    // without touching it.
    if (ap->a_flags & PGO_LOCKED) return EBUSY;
    ap->a_vp = LAYERVPTOLOWERVP(vp);
    const int error = VCALL(ap->a_vp, ap->a_desc->vdesc_offset, v);
    ap->a_vp = vp;
    return error;
}

int layer_putpages(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_putpages_args*>(v);
    struct vnode* vp = ap->a_vp;
    // The pages belong to the lower vnode, which outlives this reclaim, so nothing is flushed. The
    // interlock must still be released, as the lower operation would have done.
    if (ap->a_flags & PGO_RECLAIM) {
        mutex_exit(vp->v_interlock);
        return 0;
    }
    ap->a_vp = LAYERVPTOLOWERVP(vp);
    const int error = VCALL(ap->a_vp, ap->a_desc->vdesc_offset, v);
    ap->a_vp = vp;
    return error;
}

// Operations not listed go to the default entry, the bypass. The null pair ends the table, and
// LAYER_VNODEOP_ENTRIES must count it: a new operation needs the constant raised as well.
const struct vnodeopv_entry_desc layer_vnodeop_entries[LAYER_VNODEOP_ENTRIES] = {
    {&vop_default_desc, layer_bypass},   {&vop_lookup_desc, layer_lookup},     {&vop_setattr_desc, layer_setattr},
    {&vop_getattr_desc, layer_getattr},  {&vop_access_desc, layer_access},     {&vop_fsync_desc, layer_fsync},
    {&vop_inactive_desc, layer_inactive}, {&vop_reclaim_desc, layer_reclaim},  {&vop_lock_desc, layer_lock},
    {&vop_print_desc, layer_print},      {&vop_remove_desc, layer_remove},     {&vop_rename_desc, layer_rename},
    {&vop_revoke_desc, layer_revoke},    {&vop_rmdir_desc, layer_rmdir},       {&vop_open_desc, layer_open},
    {&vop_bmap_desc, layer_bmap},        {&vop_getpages_desc, layer_getpages}, {&vop_putpages_desc, layer_putpages},
    {nullptr, nullptr},
};

}  // extern "C"
