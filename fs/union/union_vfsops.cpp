// The union file system's mount and file-system operations, its module and
// vfs.union (fs/union/union.h).

#include "fs/union/union.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/extattr.h"
#include "sys/filedesc.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vfs/miscfs/genfs/genfs.h"

namespace {

struct sysctllog* union_sysctl_log;

// The mounted-from name lives in the first 90 bytes of f_mntfromname.
constexpr size_t kFromNameField = 90;

void release_roots(struct vnode* uppervp, struct vnode* lowervp) {
    if (uppervp != nullptr) vrele(uppervp);
    if (lowervp != nullptr) vrele(lowervp);
}

// The layers of mode op from the target and the mount point (both
// referenced): the unused one is released.  EINVAL for mode 0.
int choose_layers(struct union_mount* um, uint32_t op, struct vnode* targetvp, struct vnode* coveredvp) {
    switch (op) {
    case UNMNT_ABOVE:
        um->um_uppervp = targetvp;
        um->um_lowervp = coveredvp;
        return 0;
    case UNMNT_BELOW:
        um->um_uppervp = coveredvp;
        um->um_lowervp = targetvp;
        return 0;
    case UNMNT_REPLACE:
        vrele(coveredvp);
        um->um_uppervp = targetvp;
        um->um_lowervp = nullptr;
        return 0;
    default:
        return EINVAL;
    }
}

// A union whose layers contain each other would meet its own locks (a
// layer's lookup reaching the vnode the other layer holds locked) or its
// own mount: the target may lie neither at nor above the mount point, nor,
// with a lower layer, below it.  Both unlocked.
bool layers_overlap(struct vnode* targetvp, struct vnode* coveredvp, uint32_t op) {
    struct lwp* l = curlwp;
    if (vn_isunder(coveredvp, targetvp, l)) return true;
    return op != UNMNT_REPLACE && vn_isunder(targetvp, coveredvp, l);
}

// Whether the upper file system keeps whiteouts, which removing a lower
// name needs.  The mount point is locked by the mount call already; in
// mode below it is the upper root and is asked as it is.
int probe_whiteouts(struct mount* mp, struct vnode* uppervp) {
    const bool caller_locked = uppervp == mp->mnt_vnodecovered;
    if (!caller_locked) (void)vn_lock(uppervp, LK_EXCLUSIVE | LK_RETRY);
    const int error = VOP_WHITEOUT(uppervp, nullptr, 0);
    if (!caller_locked) (void)VOP_UNLOCK(uppervp);
    return error;
}

// "<above>:" or "<below>:" and the target path as passed, in 90 bytes.
void set_from_name(struct mount* mp, uint32_t op, const char* target) {
    char* from = mp->mnt_stat.f_mntfromname;
    memset(from, 0, sizeof mp->mnt_stat.f_mntfromname);
    const char* prefix = op == UNMNT_ABOVE ? "<above>:" : op == UNMNT_BELOW ? "<below>:" : "";
    const size_t plen = strlen(prefix);
    memcpy(from, prefix, plen);
    const size_t room = kFromNameField - 1 - plen;
    size_t copied = 0;
    const int error = copyinstr(target, from + plen, room, &copied);
    if (error == ENAMETOOLONG)
        from[plen + room - 1] = '\0';  // a longer path is cut to the field
    else if (error != 0)
        memset(from + plen, 0, kFromNameField - plen);
}

void count_vnode(struct vnode* vp, size_t* n) {
    if (!vn_is_marker(vp)) ++*n;
}

size_t mount_vnode_count(struct mount* mp) {
    size_t n = 0;
    mutex_enter(&mntvnode_lock);
    for (struct vnode* vp = mp->mnt_vnodelist.tqh_first; vp != nullptr; vp = vp->v_mntvnodes.tqe_next)
        count_vnode(vp, &n);
    mutex_exit(&mntvnode_lock);
    return n;
}

// Steps after the record hangs on the mount: id, names, the readdir hook.
int finish_mount(struct mount* mp, struct union_mount* um, const char* path, const char* target) {
    mp->mnt_data = um;
    vfs_getnewfsid(mp);
    // statvfs copies the name limit from the mount's own record.
    mp->mnt_stat.f_namemax = um->um_uppervp->v_mount->mnt_stat.f_namemax;
    const int error = set_statvfs_info(path, UIO_USERSPACE, nullptr, UIO_USERSPACE, mp->mnt_op->vfs_name, mp, curlwp);
    if (error != 0) {
        mp->mnt_data = nullptr;
        return error;
    }
    set_from_name(mp, um->um_op, target);
    if (vn_union_readdir_hook == nullptr) vn_union_readdir_hook = union_readdirhook;
    return 0;
}

}  // namespace

extern "C" {

int union_mount(struct mount* mp, const char* path, void* data, size_t* data_len) {
    auto* args = static_cast<struct union_args*>(data);
    if (args == nullptr || *data_len < sizeof *args) return EINVAL;
    if (mp->mnt_flag & MNT_GETARGS) {
        struct union_mount* um = MOUNTTOUNIONMOUNT(mp);
        if (um == nullptr) return EIO;
        args->target = nullptr;
        args->mntflags = um->um_op;
        *data_len = sizeof *args;
        return 0;
    }
    if (mp->mnt_flag & MNT_UPDATE) return EOPNOTSUPP;

    struct vnode* coveredvp = mp->mnt_vnodecovered;
    if (coveredvp == nullptr) return EINVAL;
    vref(coveredvp);
    // The mount call holds the mount point locked; a target reached through
    // it would wait for that lock.
    const bool covered_locked = VOP_ISLOCKED(coveredvp) == LK_EXCLUSIVE;
    if (covered_locked) (void)VOP_UNLOCK(coveredvp);
    struct vnode* targetvp = nullptr;
    int error = namei_simple_user(args->target, NSM_FOLLOW_NOEMULROOT, &targetvp);
    if (error == 0 && targetvp->v_type != VDIR) error = EINVAL;
    if (error == 0 && layers_overlap(targetvp, coveredvp, args->mntflags & UNMNT_OPMASK)) error = EINVAL;
    if (covered_locked) (void)vn_lock(coveredvp, LK_EXCLUSIVE | LK_RETRY);
    if (error != 0) {
        release_roots(targetvp, coveredvp);
        return error;
    }

    auto* um = static_cast<struct union_mount*>(kmem_zalloc(sizeof(struct union_mount), KM_SLEEPOK));
    um->um_op = args->mntflags & UNMNT_OPMASK;
    error = choose_layers(um, um->um_op, targetvp, coveredvp);
    if (error != 0) {
        release_roots(targetvp, coveredvp);
        kmem_free(um, sizeof *um);
        return error;
    }
    mp->mnt_iflag |= IMNT_MPSAFE;
    if ((mp->mnt_flag & MNT_RDONLY) == 0) error = probe_whiteouts(mp, um->um_uppervp);
    if (error == 0) {
        struct lwp* l = curlwp;
        um->um_cred = l->l_cred;
        kauth_cred_hold(um->um_cred);
        um->um_cmode = 0777u & ~static_cast<uint32_t>(l->l_proc->p_cwdi->file_mask);
        const int upper_flags = um->um_uppervp->v_mount->mnt_flag;
        if (um->um_op == UNMNT_ABOVE && (upper_flags & MNT_LOCAL) &&
            (um->um_lowervp == nullptr || (um->um_lowervp->v_mount->mnt_flag & MNT_LOCAL)))
            mp->mnt_flag |= MNT_LOCAL;
        mp->mnt_flag |= upper_flags & MNT_RDONLY;
        error = finish_mount(mp, um, path, args->target);
        if (error != 0) kauth_cred_free(um->um_cred);
    }
    if (error != 0) {
        release_roots(um->um_uppervp, um->um_lowervp);
        kmem_free(um, sizeof *um);
    }
    return error;
}

int union_start(struct mount*, int) { return 0; }

// Each union vnode holds its parent, so one flush frees only the leaves:
// flush again while the passes still free something.
int union_unmount(struct mount* mp, int mntflags) {
    size_t before = SIZE_MAX;
    int error;
    for (;;) {
        error = vflush(mp, nullptr, 0);
        if (error == 0) break;
        const size_t left = mount_vnode_count(mp);
        if (left == before) break;
        before = left;
    }
    if (mntflags & MNT_FORCE) error = vflush(mp, nullptr, FORCECLOSE);
    if (error != 0) return error;
    struct union_mount* um = MOUNTTOUNIONMOUNT(mp);
    release_roots(um->um_uppervp, um->um_lowervp);
    kauth_cred_free(um->um_cred);
    kmem_free(um, sizeof *um);
    mp->mnt_data = nullptr;
    return 0;
}

int union_root(struct mount* mp, struct vnode** vpp) {
    struct union_mount* um = MOUNTTOUNIONMOUNT(mp);
    vref(um->um_uppervp);
    if (um->um_lowervp != nullptr) vref(um->um_lowervp);
    struct vnode* vp = nullptr;
    const int error = union_allocvp(&vp, mp, nullptr, nullptr, nullptr, um->um_uppervp, um->um_lowervp, 1);
    if (error != 0) {
        *vpp = nullptr;
        return error;
    }
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    *vpp = vp;
    return 0;
}

// Totals are what the lower layer uses plus the whole upper layer; the
// free counts are the upper layer's, the only one written.
int union_statvfs(struct mount* mp, struct statvfs* sbp) {
    struct union_mount* um = MOUNTTOUNIONMOUNT(mp);
    auto* sbuf = static_cast<struct statvfs*>(kern_malloc(sizeof(struct statvfs), M_ZEROFILL));
    uint64_t lbsize = 0;
    uint64_t blocks = 0, files = 0;
    int error = 0;
    if (um->um_lowervp != nullptr) {
        error = VFS_STATVFS(um->um_lowervp->v_mount, sbuf);
        if (error == 0) {
            lbsize = sbuf->f_bsize;
            blocks = sbuf->f_blocks - sbuf->f_bfree;
            files = sbuf->f_files - sbuf->f_ffree;
        }
    }
    if (error == 0) error = VFS_STATVFS(um->um_uppervp->v_mount, sbuf);
    if (error == 0) {
        sbp->f_flag = sbuf->f_flag;
        sbp->f_bsize = sbuf->f_bsize;
        sbp->f_frsize = sbuf->f_frsize;
        sbp->f_iosize = sbuf->f_iosize;
        if (lbsize != sbuf->f_bsize && sbuf->f_bsize != 0) blocks = blocks * lbsize / sbuf->f_bsize;
        sbp->f_blocks = blocks + sbuf->f_blocks;
        sbp->f_files = files + sbuf->f_files;
        sbp->f_bfree = sbuf->f_bfree;
        sbp->f_bavail = sbuf->f_bavail;
        sbp->f_bresvd = sbuf->f_bresvd;
        sbp->f_ffree = sbuf->f_ffree;
        sbp->f_favail = sbuf->f_favail;
        sbp->f_fresvd = sbuf->f_fresvd;
        copy_statvfs_info(sbp, mp);
    }
    kern_free(sbuf);
    return error;
}

// The layers' own file systems sync themselves.
int union_sync(struct mount*, int, kauth_cred_t) { return 0; }

int union_vget(struct mount*, uint64_t, struct vnode** vpp) {
    *vpp = nullptr;
    return EOPNOTSUPP;
}

int union_renamelock_enter(struct mount* mp) {
    struct mount* ump = MOUNTTOUNIONMOUNT(mp)->um_uppervp->v_mount;
    return ump->mnt_op->vfs_renamelock_enter(ump);
}

void union_renamelock_exit(struct mount* mp) {
    struct mount* ump = MOUNTTOUNIONMOUNT(mp)->um_uppervp->v_mount;
    ump->mnt_op->vfs_renamelock_exit(ump);
}

}  // extern "C"

namespace {

int union_quotactl(struct mount*, struct quotactl_args*) { return EOPNOTSUPP; }
int union_fhtovp(struct mount*, struct fid*, struct vnode** vpp) {
    *vpp = nullptr;
    return EOPNOTSUPP;
}
int union_vptofh(struct vnode*, struct fid*, size_t*) { return EOPNOTSUPP; }
int union_snapshot(struct mount*, struct vnode*, struct timespec*) { return EOPNOTSUPP; }
int union_suspendctl(struct mount*, int) { return EOPNOTSUPP; }
int union_fsync(struct vnode*, int) { return EOPNOTSUPP; }

constexpr struct vfsops make_union_vfsops() {
    struct vfsops v{};
    v.vfs_name = "union";
    v.vfs_min_mount_data = sizeof(struct union_args);
    v.vfs_mount = union_mount;
    v.vfs_start = union_start;
    v.vfs_unmount = union_unmount;
    v.vfs_root = union_root;
    v.vfs_quotactl = union_quotactl;
    v.vfs_statvfs = union_statvfs;
    v.vfs_sync = union_sync;
    v.vfs_vget = union_vget;
    v.vfs_loadvnode = nullptr;
    v.vfs_fhtovp = union_fhtovp;
    v.vfs_vptofh = union_vptofh;
    v.vfs_init = union_init;
    v.vfs_reinit = union_reinit;
    v.vfs_done = union_done;
    v.vfs_mountroot = nullptr;
    v.vfs_snapshot = union_snapshot;
    v.vfs_extattrctl = vfs_stdextattrctl;
    v.vfs_suspendctl = union_suspendctl;
    v.vfs_renamelock_enter = union_renamelock_enter;
    v.vfs_renamelock_exit = union_renamelock_exit;
    v.vfs_fsync = union_fsync;
    v.vfs_opv_descs = union_vnodeopv_descs;
    return v;
}

void union_sysctl_setup(struct sysctllog** log) {
    (void)sysctl_createv(log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "union",
                         "Union file system", nullptr, 0, nullptr, 0, CTL_VFS, 15, SYSCTL_PATH_END);
}

int union_modcmd(modcmd_t cmd, void*) {
    return vfs_modcmd(cmd, &union_vfsops, &union_sysctl_log, union_sysctl_setup);
}

}  // namespace

extern "C" {
struct vfsops union_vfsops = make_union_vfsops();
}

extern const modinfo_t modinfo_union = {MODULE_API_VERSION, MODULE_CLASS_VFS, union_modcmd, "union", nullptr};
