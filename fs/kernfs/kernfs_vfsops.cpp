// kernfs as a mountable type: mount (nothing to read from any device),
// root, unmount and the module with its control node.

#include "fs/kernfs/kernfs.h"

#include "sys/errno.h"
#include "sys/extattr.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "kern/kern_module_standin.h"
#include "vfs/miscfs/genfs/genfs.h"

extern "C" {
// Makes kernfs mountable by handing the mount layer one table of entry points. The module command
// attaches the table and the control node, kernfs_init sets up kfs_lock, and each mount then
// allocates a kernfs_mount that stays in mnt_data until unmount frees it. The root vnode is not
// made at mount time but fetched from the vnode cache, keyed by the address of the first row of
// kern_targets. Mounting takes kfs_lock, so initialization must come first.
extern const struct vnodeopv_desc* const kernfs_vnodeopv_descs[];
}

namespace {

constexpr int kSysctlVfs = 3;
constexpr int kSysctlKernfs = 11;

struct sysctllog* kernfs_sysctl_log;

}  // namespace

extern "C" {

int kernfs_mount(struct mount* mp, const char* path, void*, size_t* data_len) {
    // A query for mount arguments is answered before anything is allocated; there are none, so the
    // length is zero. An update is refused just as early, which leaves nothing to undo.
    if (mp->mnt_flag & MNT_GETARGS) {
        *data_len = 0;
        return 0;
    }
    if (mp->mnt_flag & MNT_UPDATE) return EOPNOTSUPP;
    auto* kmp = static_cast<struct kernfs_mount*>(kmem_zalloc(sizeof(struct kernfs_mount), KM_SLEEPOK));
    {
        mutex_guard g(&kfs_lock);
        kernfs_node_list(kmp->nodelist).init();
    }
    mp->mnt_data = kmp;
    mp->mnt_flag |= MNT_LOCAL;
    mp->mnt_stat.f_namemax = 255;
    vfs_getnewfsid(mp);
    // A null path stands for a mount made within the kernel: the mount point is then recorded as
    // /kern from system space, while a given path is read from user space.
    const int error = path != nullptr
                          ? set_statvfs_info(path, UIO_USERSPACE, "kernfs", UIO_SYSSPACE, mp->mnt_op->vfs_name, mp,
                                             curlwp)
                          : set_statvfs_info("/kern", UIO_SYSSPACE, "kernfs", UIO_SYSSPACE, mp->mnt_op->vfs_name,
                                             mp, curlwp);
    if (error != 0) {
        // A failure here undoes the allocation and clears mnt_data, so the mount keeps no pointer
        // to freed memory.
        kmem_free(kmp, sizeof *kmp);
        mp->mnt_data = nullptr;
        return error;
    }
    (void)kernfs_get_rrootdev();
    return 0;
}

int kernfs_start(struct mount*, int) { return 0; }

int kernfs_unmount(struct mount* mp, int mntflags) {
    // Vnodes go first, because reclaiming one hands its node back together with the mount. If the
    // flush fails, for instance on a busy vnode without MNT_FORCE, mnt_data stays and the mount
    // remains usable.
    const int error = vflush(mp, nullptr, (mntflags & MNT_FORCE) ? FORCECLOSE : 0);
    if (error != 0) return error;
    kmem_free(mp->mnt_data, sizeof(struct kernfs_mount));
    mp->mnt_data = nullptr;
    return 0;
}

int kernfs_root(struct mount* mp, struct vnode** vpp) {
    const struct kernfs_target* kt = &kern_targets[0];
    struct vnode* vp = nullptr;
    // The key is the pointer's own bytes, not the row it points to, and must match the key that
    // lookups and reclaim use.
    int error = vcache_get(mp, &kt, sizeof kt, &vp);
    if (error != 0) return error;
    error = vn_lock(vp, LK_EXCLUSIVE);
    if (error != 0) {
        // The cache returned a reference, which has to be dropped when the lock cannot be had; on
        // success the caller gets the vnode both referenced and locked.
        vrele(vp);
        return error;
    }
    *vpp = vp;
    return 0;
}

int kernfs_sync(struct mount*, int, kauth_cred_t) { return 0; }

int kernfs_vget(struct mount*, uint64_t, struct vnode**) { return EOPNOTSUPP; }

void kernfs_init(void) { mutex_init(&kfs_lock, MUTEX_DEFAULT, SPL_NONE); }

void kernfs_reinit(void) {}

void kernfs_done(void) { mutex_destroy(&kfs_lock); }

struct vfsops kernfs_vfsops = {
    .vfs_name = "kernfs",
    .vfs_min_mount_data = 0,
    .vfs_mount = kernfs_mount,
    .vfs_start = kernfs_start,
    .vfs_unmount = kernfs_unmount,
    .vfs_root = kernfs_root,
    .vfs_quotactl = eopnotsupp<int, struct mount*, struct quotactl_args*>,
    .vfs_statvfs = genfs_statvfs,
    .vfs_sync = kernfs_sync,
    .vfs_vget = kernfs_vget,
    .vfs_loadvnode = kernfs_loadvnode,
    .vfs_fhtovp = eopnotsupp<int, struct mount*, struct fid*, struct vnode**>,
    .vfs_vptofh = eopnotsupp<int, struct vnode*, struct fid*, size_t*>,
    .vfs_init = kernfs_init,
    .vfs_reinit = kernfs_reinit,
    .vfs_done = kernfs_done,
    .vfs_mountroot = nullptr,
    .vfs_snapshot = eopnotsupp<int, struct mount*, struct vnode*, struct timespec*>,
    .vfs_extattrctl = vfs_stdextattrctl,
    .vfs_suspendctl = eopnotsupp<int, struct mount*, int>,
    .vfs_renamelock_enter = genfs_renamelock_enter,
    .vfs_renamelock_exit = genfs_renamelock_exit,
    .vfs_fsync = eopnotsupp<int, struct vnode*, int>,
    .vfs_opv_descs = kernfs_vnodeopv_descs,
    .vfs_refcount = 0,
    .vfs_list = {nullptr, nullptr},
};

}  // extern "C"

namespace {

void kernfs_sysctl_setup(struct sysctllog** log) {
    (void)sysctl_createv(log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "kernfs", "/kern file system",
                         nullptr, 0, nullptr, 0, kSysctlVfs, kSysctlKernfs, SYSCTL_PATH_END);
}

int kernfs_modcmd_entry(modcmd_t cmd, void* arg) { return kernfs_modcmd(static_cast<int>(cmd), arg); }

}  // namespace

extern "C" int kernfs_modcmd(int cmd, void*) {
    return vfs_modcmd(cmd, &kernfs_vfsops, &kernfs_sysctl_log, kernfs_sysctl_setup);
}

extern const modinfo_t modinfo_kernfs = {MODULE_API_VERSION, MODULE_CLASS_VFS, kernfs_modcmd_entry, "kernfs", nullptr};
