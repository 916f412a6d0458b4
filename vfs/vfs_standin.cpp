// Stand-ins for the file-system services the vnode layer calls before they
// exist (vfs/vfs_standin.h, sys/mount.h).  Weak, so each owner's code
// replaces them.

#include "vfs/vfs_standin.h"

#include <machine/atomic.h>

#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/vnode.h"

extern "C" {

// stand-in: mounts (set-up: the two locks the vnode layer uses).
__attribute__((weak)) kmutex_t mntvnode_lock;
__attribute__((weak)) void vfs_mount_sysinit(void) {
    mutex_init(&mntvnode_lock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&vfs_list_lock, MUTEX_DEFAULT, SPL_NONE);
}

// stand-in: mounts (the mount record, its reference and busy counts and
// its vnode list, without the mount list or specific data).
__attribute__((weak)) struct mount* vfs_mountalloc(struct vfsops* vfsops, struct vnode* vp) {
    auto* mp = static_cast<struct mount*>(kmem_zalloc(sizeof(struct mount), KM_SLEEPOK));
    mp->mnt_op = vfsops;
    mp->mnt_refcnt = 1;
    mp->mnt_vnodelist.tqh_first = nullptr;
    mp->mnt_vnodelist.tqh_last = &mp->mnt_vnodelist.tqh_first;
    mutex_init(&mp->mnt_unmounting, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&mp->mnt_renamelock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&mp->mnt_updating, MUTEX_DEFAULT, SPL_NONE);
    (void)vfs_busy(mp, nullptr);
    mp->mnt_vnodecovered = vp;
    return mp;
}
__attribute__((weak)) void vfs_destroy(struct mount* mp) {
    if (atomic_dec_uint_nv(reinterpret_cast<volatile unsigned*>(&mp->mnt_refcnt)) > 0) return;
    mutex_destroy(&mp->mnt_unmounting);
    mutex_destroy(&mp->mnt_renamelock);
    mutex_destroy(&mp->mnt_updating);
    if (mp->mnt_op != nullptr && mp->mnt_op != &dead_vfsops) vfs_delref(mp->mnt_op);
    kmem_free(mp, sizeof(struct mount));
}
__attribute__((weak)) int vfs_busy(struct mount* mp, struct mount**) {
    mutex_enter(&mp->mnt_unmounting);
    if (mp->mnt_iflag & IMNT_GONE) {
        mutex_exit(&mp->mnt_unmounting);
        return ENOENT;
    }
    mp->mnt_busynest++;
    mutex_exit(&mp->mnt_unmounting);
    atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&mp->mnt_refcnt));
    return 0;
}
__attribute__((weak)) void vfs_unbusy(struct mount* mp, bool keepref, struct mount**) {
    mutex_enter(&mp->mnt_unmounting);
    mp->mnt_busynest--;
    mutex_exit(&mp->mnt_unmounting);
    if (!keepref) vfs_destroy(mp);
}
__attribute__((weak)) void vfs_insmntque(struct vnode* vp, struct mount* mp) {
    struct mount* old = vp->v_mount;
    mutex_enter(&mntvnode_lock);
    if (old != nullptr) {
        auto* next = vp->v_mntvnodes.tqe_next;
        if (next != nullptr)
            next->v_mntvnodes.tqe_prev = vp->v_mntvnodes.tqe_prev;
        else
            old->mnt_vnodelist.tqh_last = vp->v_mntvnodes.tqe_prev;
        *vp->v_mntvnodes.tqe_prev = next;
        vp->v_mntvnodes.tqe_next = nullptr;
        vp->v_mntvnodes.tqe_prev = nullptr;
    }
    vp->v_mount = mp;
    if (mp != nullptr) {
        vp->v_mntvnodes.tqe_next = nullptr;
        vp->v_mntvnodes.tqe_prev = mp->mnt_vnodelist.tqh_last;
        *mp->mnt_vnodelist.tqh_last = vp;
        mp->mnt_vnodelist.tqh_last = &vp->v_mntvnodes.tqe_next;
    }
    mutex_exit(&mntvnode_lock);
    if (old != nullptr) vfs_destroy(old);
}

// stand-in: mounts (the mount listener: it decides nothing).
__attribute__((weak)) int mount_listener_cb(kauth_cred_t, kauth_action_t, void*, void*, void*, void*, void*) {
    return KAUTH_RESULT_DEFER;
}

// stand-in: vnode and buffer utilities (set-up: mounts and vnodes only,
// no syncer).
__attribute__((weak)) void vntblinit(void) {
    vfs_mount_sysinit();
    vfs_vnode_sysinit();
}

// stand-in: buffer cache (a vnode has no buffers yet).
__attribute__((weak)) int vinvalbuf(struct vnode*, int, kauth_cred_t, struct lwp*, bool, int) { return 0; }

// stand-in: journal (no mount has one).
__attribute__((weak)) void wapbl_discard(struct wapbl*) {}

// stand-in: special devices (no device vnodes: none is mounted on, none
// is found by its number).
__attribute__((weak)) struct mount* spec_node_getmountedfs(struct vnode*) { return nullptr; }
__attribute__((weak)) void spec_node_revoke(struct vnode*) {}
__attribute__((weak)) void spec_node_destroy(struct vnode*) {}
__attribute__((weak)) dev_t spec_node_getrdev(struct vnode*) { return ~static_cast<dev_t>(0); }
__attribute__((weak)) int spec_node_lookup_by_dev(enum vtype, dev_t, struct vnode**) { return ENOENT; }
__attribute__((weak)) int (**spec_vnodeop_p)(void*);
static const struct vnodeopv_entry_desc spec_standin_entries[] = {
    {&vop_default_desc, vn_default_error},
    {nullptr, nullptr},
};
__attribute__((weak)) extern const struct vnodeopv_desc spec_vnodeop_opv_desc = {&spec_vnodeop_p,
                                                                                 spec_standin_entries};

// stand-in: FIFO vnodes (every operation EOPNOTSUPP).
__attribute__((weak)) int (**fifo_vnodeop_p)(void*);
__attribute__((weak)) extern const struct vnodeopv_desc fifo_vnodeop_opv_desc = {&fifo_vnodeop_p,
                                                                                 spec_standin_entries};

// stand-in: syncer (every operation EOPNOTSUPP).
__attribute__((weak)) int (**sync_vnodeop_p)(void*);
__attribute__((weak)) extern const struct vnodeopv_desc sync_vnodeop_opv_desc = {&sync_vnodeop_p,
                                                                                 spec_standin_entries};

// stand-in: dead vnodes (EBADF, except the lock, unlock, islocked and
// inactive operations, which reclaimed vnodes need).
static int dead_standin_error(void*) { return EBADF; }
static int dead_standin_lock(void* v) {
    auto* ap = static_cast<struct vop_lock_args*>(v);
    struct vnode* vp = ap->a_vp;
    const krw_t op = (ap->a_flags & LK_EXCLUSIVE) ? RW_WRITER : RW_READER;
    if (ap->a_flags & LK_NOWAIT) {
        if (!rw_tryenter(&vp->v_lock, op)) return EBUSY;
        if (!mutex_tryenter(vp->v_interlock)) {
            rw_exit(&vp->v_lock);
            return EBUSY;
        }
        int error = vdead_check(vp, VDEAD_NOWAIT);
        if (error == ENOENT && (ap->a_flags & LK_RETRY)) error = 0;
        mutex_exit(vp->v_interlock);
        if (error != 0) rw_exit(&vp->v_lock);
        return error;
    }
    rw_enter(&vp->v_lock, op);
    mutex_enter(vp->v_interlock);
    if (vdead_check(vp, VDEAD_NOWAIT) == EBUSY) {
        rw_exit(&vp->v_lock);
        (void)vdead_check(vp, 0);
        mutex_exit(vp->v_interlock);
        rw_enter(&vp->v_lock, op);
        mutex_enter(vp->v_interlock);
    }
    mutex_exit(vp->v_interlock);
    if (ap->a_flags & LK_RETRY) return 0;
    rw_exit(&vp->v_lock);
    return ENOENT;
}
static int dead_standin_unlock(void* v) {
    rw_exit(&static_cast<struct vop_unlock_args*>(v)->a_vp->v_lock);
    return 0;
}
static int dead_standin_islocked(void* v) {
    struct vnode* vp = static_cast<struct vop_islocked_args*>(v)->a_vp;
    return rw_write_held(&vp->v_lock) ? LK_EXCLUSIVE : rw_read_held(&vp->v_lock) ? LK_SHARED : 0;
}
static int dead_standin_inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    *ap->a_recycle = false;
    rw_exit(&ap->a_vp->v_lock);
    return 0;
}
static const struct vnodeopv_entry_desc dead_standin_entries[] = {
    {&vop_default_desc, dead_standin_error},   {&vop_lock_desc, dead_standin_lock},
    {&vop_unlock_desc, dead_standin_unlock},   {&vop_islocked_desc, dead_standin_islocked},
    {&vop_inactive_desc, dead_standin_inactive}, {nullptr, nullptr},
};
__attribute__((weak)) int (**dead_vnodeop_p)(void*);
__attribute__((weak)) extern const struct vnodeopv_desc dead_vnodeop_opv_desc = {&dead_vnodeop_p,
                                                                                 dead_standin_entries};
static const struct vnodeopv_desc* const dead_standin_descs[] = {&dead_vnodeop_opv_desc, nullptr};
static constexpr struct vfsops dead_standin_vfsops() {
    struct vfsops v{};
    v.vfs_name = "dead";
    v.vfs_opv_descs = dead_standin_descs;
    return v;
}
__attribute__((weak)) struct vfsops dead_vfsops = dead_standin_vfsops();

// stand-in: directory hash.
__attribute__((weak)) void dirhash_init(void) {}

// stand-in: VFS hooks.
__attribute__((weak)) void vfs_hooks_init(void) {}

// stand-in: file-system transactions (no mount is ever suspended).
__attribute__((weak)) int _fstrans_start(struct mount*, int, int) { return 0; }
__attribute__((weak)) void fstrans_done(struct mount*) {}

// stand-in: vnode file operations (locking with retry).
__attribute__((weak)) int vn_lock(struct vnode* vp, int flags) {
    int error = VOP_LOCK(vp, flags);
    if (error == ENOENT && (flags & LK_RETRY)) error = VOP_LOCK(vp, flags);
    return error;
}

// stand-in: VM system (vnode pager read-ahead; no context is made yet).
__attribute__((weak)) void uvm_ra_freectx(struct uvm_ractx*) {}

}  // extern "C"
