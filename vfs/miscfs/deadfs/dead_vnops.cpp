// Dead vnodes (vfs/miscfs/deadfs/deadfs.h).  Each operation keeps its
// descriptor's contract on the references and locks it is handed, so that
// holders of a revoked vnode can go on calling and closing it.

#include "vfs/miscfs/deadfs/deadfs.h"

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/systm.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/genfs/genfs.h"

extern "C" {

int (**dead_vnodeop_p)(void*);

int dead_default_error(void*) { return EBADF; }

int dead_lookup(void* v) {
    *static_cast<struct vop_lookup_args*>(v)->a_vpp = nullptr;
    return ENOENT;
}

int dead_open(void*) { return ENXIO; }

// A revoked terminal reads end-of-file, so that its readers finish.
int dead_read(void* v) { return (static_cast<struct vop_read_args*>(v)->a_vp->v_vflag & VV_ISTTY) ? 0 : EIO; }

int dead_write(void*) { return EIO; }

int dead_ioctl(void*) { return EBADF; }

int dead_poll(void* v) { return static_cast<struct vop_poll_args*>(v)->a_events; }

int dead_remove(void* v) {
    auto* ap = static_cast<struct vop_remove_args*>(v);
    if (ap->a_vp == ap->a_dvp) vrele(ap->a_vp);
    else vput(ap->a_vp);
    vput(ap->a_dvp);
    return EIO;
}

int dead_rmdir(void* v) {
    auto* ap = static_cast<struct vop_rmdir_args*>(v);
    if (ap->a_vp == ap->a_dvp) vrele(ap->a_vp);
    else vput(ap->a_vp);
    vput(ap->a_dvp);
    return EIO;
}

int dead_link(void* v) {
    vput(static_cast<struct vop_link_args*>(v)->a_dvp);
    return EIO;
}

int dead_rename(void* v) {
    auto* ap = static_cast<struct vop_rename_args*>(v);
    vrele(ap->a_fdvp);
    vrele(ap->a_fvp);
    // A target that is its own directory holds one lock, dropped by the
    // vput of the directory.
    if (ap->a_tvp != nullptr && ap->a_tvp != ap->a_tdvp) (void)VOP_UNLOCK(ap->a_tvp);
    vput(ap->a_tdvp);
    if (ap->a_tvp != nullptr) vrele(ap->a_tvp);
    return EIO;
}

int dead_inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    *ap->a_recycle = false;
    (void)VOP_UNLOCK(ap->a_vp);
    return 0;
}

int dead_bmap(void*) { return EIO; }

int dead_strategy(void* v) {
    struct buf* bp = static_cast<struct vop_strategy_args*>(v)->a_bp;
    bp->b_error = EIO;
    bp->b_resid = bp->b_bcount;
    biodone(bp);
    return EIO;
}

int dead_print(void*) {
    printf("tag VT_NON, dead vnode\n");
    return 0;
}

// The operation comes with the interlock held (unless PGO_LOCKED) and lets it go.
int dead_getpages(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_getpages_args*>(v);
    if ((ap->a_flags & PGO_LOCKED) == 0) mutex_exit(ap->a_vp->v_interlock);
    return EFAULT;
}

// The operation comes with the interlock held and lets it go.
int dead_putpages(void* v) NO_THREAD_SAFETY_ANALYSIS {
    mutex_exit(static_cast<struct vop_putpages_args*>(v)->a_vp->v_interlock);
    return EFAULT;
}

[[noreturn]] void dead_panic(void) { panic("dead fs operation used"); }

}  // extern "C"

namespace {

const struct vnodeopv_entry_desc dead_vnodeop_entries[] = {
    {&vop_default_desc, dead_default_error},
    {&vop_bwrite_desc, genfs_nullop},
    {&vop_close_desc, genfs_nullop},
    {&vop_fcntl_desc, genfs_nullop},
    {&vop_fsync_desc, genfs_nullop},
    {&vop_seek_desc, genfs_nullop},
    {&vop_reclaim_desc, genfs_nullop},
    {&vop_revoke_desc, genfs_nullop},
    {&vop_lookup_desc, dead_lookup},
    {&vop_open_desc, dead_open},
    {&vop_read_desc, dead_read},
    {&vop_write_desc, dead_write},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, genfs_eopnotsupp},
    {&vop_ioctl_desc, dead_ioctl},
    {&vop_poll_desc, dead_poll},
    {&vop_remove_desc, dead_remove},
    {&vop_link_desc, dead_link},
    {&vop_rename_desc, dead_rename},
    {&vop_rmdir_desc, dead_rmdir},
    {&vop_inactive_desc, dead_inactive},
    {&vop_lock_desc, genfs_deadlock},
    {&vop_unlock_desc, genfs_deadunlock},
    {&vop_bmap_desc, dead_bmap},
    {&vop_strategy_desc, dead_strategy},
    {&vop_print_desc, dead_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_getpages_desc, dead_getpages},
    {&vop_putpages_desc, dead_putpages},
    {nullptr, nullptr},
};

// dead_panic in the shape of any file-system operation slot.
template <typename F>
struct dead_slot;
template <typename R, typename... A>
struct dead_slot<R (*)(A...)> {
    static R fn(A...) { dead_panic(); }
};
#define DEAD(slot) dead_slot<decltype(vfsops::slot)>::fn

int dead_fsync(struct vnode*, int) { return EOPNOTSUPP; }

}  // namespace

extern "C" const struct vnodeopv_desc dead_vnodeop_opv_desc = {&dead_vnodeop_p, dead_vnodeop_entries};

namespace {
const struct vnodeopv_desc* const dead_vnodeopv_descs[] = {&dead_vnodeop_opv_desc, nullptr};
}

// Never on vfs_list: only dead_mount has this type.
struct vfsops dead_vfsops = {
    .vfs_name = "dead",
    .vfs_min_mount_data = 0,
    .vfs_mount = DEAD(vfs_mount),
    .vfs_start = DEAD(vfs_start),
    .vfs_unmount = DEAD(vfs_unmount),
    .vfs_root = DEAD(vfs_root),
    .vfs_quotactl = DEAD(vfs_quotactl),
    .vfs_statvfs = DEAD(vfs_statvfs),
    .vfs_sync = DEAD(vfs_sync),
    .vfs_vget = DEAD(vfs_vget),
    .vfs_loadvnode = nullptr,
    .vfs_fhtovp = DEAD(vfs_fhtovp),
    .vfs_vptofh = DEAD(vfs_vptofh),
    .vfs_init = DEAD(vfs_init),
    .vfs_reinit = DEAD(vfs_reinit),
    .vfs_done = DEAD(vfs_done),
    .vfs_mountroot = DEAD(vfs_mountroot),
    .vfs_snapshot = DEAD(vfs_snapshot),
    .vfs_extattrctl = DEAD(vfs_extattrctl),
    .vfs_suspendctl = DEAD(vfs_suspendctl),
    .vfs_renamelock_enter = DEAD(vfs_renamelock_enter),
    .vfs_renamelock_exit = DEAD(vfs_renamelock_exit),
    .vfs_fsync = dead_fsync,
    .vfs_opv_descs = dead_vnodeopv_descs,
    .vfs_refcount = 0,
    .vfs_list = {nullptr, nullptr},
};
