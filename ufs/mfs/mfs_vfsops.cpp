// The memory file system as a mountable type: the fast file system laid
// out in a region of the mounting process's memory, served through a
// pseudo block device by that process, which stays in the kernel (the
// start operation) until the file system is unmounted; and the miniroot,
// an image loaded with the kernel and mounted as the root.

#include <machine/atomic.h>

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/errno.h"
#include "sys/extattr.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/syncer.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/mfs/mfs_extern.h"
#include "ufs/mfs/mfsnode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/specfs/specdev.h"

extern "C" {
int mfs_minor;
int mfs_initcnt;
void* mfs_rootbase;
int32_t mfs_rootsize;
}

namespace {

struct sysctllog* mfs_sysctl_log;
bool miniroot_seen;

constexpr int kCtlVfs = 3;
constexpr int kVfsMfs = 3;
constexpr int kVfsFfs = 1;
// The root mount's name in the superblock stays within this many bytes,
// NUL included.
constexpr size_t kRootMntNameLen = 90;
constexpr int32_t kMinBsize = 1376;

// Suspension, snapshots and the file-system fsync hook are not offered.
int mfs_snapshot(struct mount*, struct vnode*, struct timespec*) { return EOPNOTSUPP; }
int mfs_suspendctl(struct mount*, int) { return EOPNOTSUPP; }
int mfs_vfs_fsync(struct vnode*, int) { return EOPNOTSUPP; }

const struct vnodeopv_desc* const mfs_vnodeopv_descs[] = {&mfs_vnodeop_opv_desc, nullptr};

struct proc* current_proc() { return curlwp != nullptr ? curlwp->l_proc : nullptr; }

struct mfs_device_state* state_of(struct mount* mp) {
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    if (ump == nullptr || ump->ms_devvp == nullptr) return nullptr;
    return VTOMFS(ump->ms_devvp);
}

int mfs_getargs(struct mount* mp, struct mfs_args* args, size_t* data_len) {
    const struct mfs_device_state* mfsp = state_of(mp);
    if (mfsp == nullptr) return EIO;
    memset(args, 0, sizeof *args);
    args->base = mfsp->image_base;
    args->size = mfsp->image_size;
    *data_len = sizeof *args;
    return 0;
}

int mfs_update(struct mount* mp, const struct mfs_args* args) {
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    if (ump == nullptr) return EIO;
    struct fs* fs = ump->ms_fs;
    if (fs->fs_ronly == 0 && (mp->mnt_flag & MNT_RDONLY)) {
        int flags = WRITECLOSE;
        if (mp->mnt_flag & MNT_FORCE) flags |= FORCECLOSE;
        const int error = ffs_flushfiles(mp, flags, curlwp);
        if (error != 0) return error;
        fs->fs_fmod = 0;
        fs->fs_ronly = 1;
    }
    if (fs->fs_ronly && (mp->mnt_iflag & IMNT_WANTRDWR)) fs->fs_ronly = 0;
    return args->fspec == nullptr ? EINVAL : 0;
}

// A new pseudo block device over the caller's image.
int mfs_newdev(const struct mfs_args* args, struct vnode** vpp) {
    struct vnode* devvp = nullptr;
    const int error = getnewvnode(VT_MFS, nullptr, mfs_vnodeop_p, nullptr, &devvp);
    if (error != 0) return error;
    devvp->v_vflag |= VV_MPSAFE;
    devvp->v_type = VBLK;
    mutex_enter(&mfs_lock);
    const int minor = mfs_minor++;
    mutex_exit(&mfs_lock);
    spec_node_init(devvp, mfs_makedev(minor));
    devvp->v_data = mfs_state_new(devvp, args->base, args->size, current_proc(), "mfsidl");
    *vpp = devvp;
    return 0;
}

void set_stopping(struct mfs_device_state* mfsp) {
    mutex_enter(&mfs_lock);
    mfsp->stopping = 1;
    cv_broadcast(&mfsp->wakeup_cv);
    mutex_exit(&mfs_lock);
}

// An unmount starts by taking the syncer's lock, and whoever holds it
// (the syncer's pass, another unmount) may be waiting for this very
// server: it keeps serving until the lock is free.
void wait_for_syncer(struct mfs_device_state* mfsp) {
    while (!mutex_tryenter(&syncer_mutex)) {
        mutex_enter(&mfs_lock);
        mfs_serve_queue(mfsp);
        mutex_exit(&mfs_lock);
        (void)kpause("mfsidl", false, 1, nullptr);
    }
    mutex_exit(&syncer_mutex);
}

// After a signal: an unmount when nothing on the volume is in use; else
// the process's pending signals go, so that the next sleep waits again.
void mfs_try_unmount(struct mount* mp, struct mfs_device_state* mfsp) {
    struct lwp* l = curlwp;
    wait_for_syncer(mfsp);
    atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&mp->mnt_refcnt));
    if (dounmount(mp, 0, l) == 0) return;
    vfs_destroy(mp);
    struct proc* p = l->l_proc;
    struct ksiginfoq kq;
    ksiginfo_queue_init(&kq);
    mutex_enter(p->p_lock);
    sigclearall(p, nullptr, &kq);
    mutex_exit(p->p_lock);
    ksiginfo_queue_drain(&kq);
}

void mfs_sysctl_setup(struct sysctllog** clog) {
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_ALIAS, SYSCTL_T_NODE, "mfs",
                         "Memory based file system", nullptr, kVfsFfs, nullptr, 0, kCtlVfs, kVfsMfs,
                         SYSCTL_PATH_END);
}

}  // namespace

extern "C" {

int mfs_mount(struct mount* mp, const char* path, void* data, size_t* data_len) {
    struct lwp* l = curlwp;
    auto* args = static_cast<struct mfs_args*>(data);
    if (args == nullptr || *data_len < sizeof *args) return EINVAL;
    if (mp->mnt_flag & MNT_GETARGS) return mfs_getargs(mp, args, data_len);

    // Writes to memory cost nothing worth deferring.
    mp->mnt_flag &= ~MNT_ASYNC;
    mp->mnt_flag |= MNT_SYNCHRONOUS;
    if (mp->mnt_flag & MNT_UPDATE) return mfs_update(mp, args);

    struct vnode* devvp = nullptr;
    int error = mfs_newdev(args, &devvp);
    if (error != 0) return error;
    struct mfs_device_state* mfsp = VTOMFS(devvp);
    error = ffs_mountfs(devvp, mp, l);
    if (error != 0) {
        set_stopping(mfsp);
        vrele(devvp);
        return error;
    }
    error = set_statvfs_info(path, UIO_USERSPACE, args->fspec, UIO_USERSPACE, mp->mnt_op->vfs_name, mp, l);
    if (error != 0) {
        // The caller takes a failed mount for one that never happened:
        // nothing may stay behind on it.
        (void)ffs_unmount(mp, MNT_FORCE);
        return error;
    }
    struct fs* fs = VFSTOUFS(mp)->ms_fs;
    // strlcpy leaves the last byte 0.
    strlcpy(fs->fs_fsmnt, mp->mnt_stat.f_mntonname, sizeof fs->fs_fsmnt);
    return 0;
}

int mfs_start(struct mount* mp, int) {
    struct mfs_device_state* mfsp = state_of(mp);
    int error = vfs_busy(mp, nullptr);
    if (error != 0) return error;
    mutex_enter(&mfs_lock);
    mfsp->users++;
    mutex_exit(&mfs_lock);
    vfs_unbusy(mp, false, nullptr);

    mutex_enter(&mfs_lock);
    for (;;) {
        mfs_serve_queue(mfsp);
        // A closer in another process waits for the queue to drain.
        cv_broadcast(&mfsp->wakeup_cv);
        if (mfsp->stopping != 0) break;
        if (cv_wait_sig(&mfsp->wakeup_cv, &mfs_lock) != 0) {
            mutex_exit(&mfs_lock);
            mfs_try_unmount(mp, mfsp);
            mutex_enter(&mfs_lock);
        }
    }
    mutex_exit(&mfs_lock);
    mfs_state_release(mfsp);
    return 0;
}

int mfs_statvfs(struct mount* mp, struct statvfs* sbp) {
    const int error = ffs_statvfs(mp, sbp);
    if (error != 0) return error;
    strlcpy(sbp->f_fstypename, mfs_vfsops.vfs_name, sizeof sbp->f_fstypename);
    return 0;
}

void mfs_init(void) {
    if (mfs_initcnt++ > 0) return;
    mutex_init(&mfs_lock, MUTEX_DEFAULT, SPL_NONE);
    ffs_init();
}

void mfs_reinit(void) { ffs_reinit(); }

void mfs_done(void) {
    if (--mfs_initcnt > 0) return;
    ffs_done();
    mutex_destroy(&mfs_lock);
}

int32_t mfs_initminiroot(void* base) {
    if (miniroot_seen) panic("mfs_initminiroot() called more than once");
    miniroot_seen = true;
    const auto* fs = reinterpret_cast<const struct fs*>(static_cast<const char*>(base) + SBLOCK_UFS1);
    if (fs->fs_magic != FS_UFS1_MAGIC || fs->fs_bsize > MAXBSIZE || fs->fs_bsize < kMinBsize) return 0;
    const uint64_t size =
        static_cast<uint64_t>(static_cast<uint32_t>(fs->fs_size)) * static_cast<uint64_t>(fs->fs_fsize);
    // The size is a signed 32-bit count of bytes.
    if (fs->fs_fsize <= 0 || size == 0 || size > static_cast<uint64_t>(INT32_MAX)) return 0;
    mfs_rootbase = base;
    mfs_rootsize = static_cast<int32_t>(size);
    rootfstype = mfs_vfsops.vfs_name;
    rootdev = mfs_makedev(0);
    return mfs_rootsize;
}

int mfs_mountroot(void) {
    struct mount* mp = nullptr;
    int error = vfs_rootmountalloc(mfs_vfsops.vfs_name, "mfs_root", &mp);
    if (error != 0) {
        vrele(rootvp);
        rootvp = nullptr;
        return error;
    }
    int (**saved_op)(void*) = rootvp->v_op;
    const enum vtagtype saved_tag = rootvp->v_tag;
    struct mfs_device_state* mfsp = mfs_state_new(rootvp, mfs_rootbase, mfs_rootsize, nullptr, "mfs");
    rootvp->v_data = mfsp;
    rootvp->v_op = mfs_vnodeop_p;
    rootvp->v_tag = VT_MFS;
    error = ffs_mountfs(rootvp, mp, curlwp);
    if (error != 0) {
        rootvp->v_data = nullptr;
        rootvp->v_op = saved_op;
        rootvp->v_tag = saved_tag;
        mfs_state_release(mfsp);
        vfs_unbusy(mp, false, nullptr);
        vfs_destroy(mp);
        return error;
    }
    mountlist_append(mp);
    mp->mnt_vnodecovered = nullptr;
    struct fs* fs = VFSTOUFS(mp)->ms_fs;
    memset(fs->fs_fsmnt, 0, sizeof fs->fs_fsmnt);
    static_assert(kRootMntNameLen <= sizeof fs->fs_fsmnt);
    strlcpy(fs->fs_fsmnt, mp->mnt_stat.f_mntonname, kRootMntNameLen);
    (void)mfs_statvfs(mp, &mp->mnt_stat);
    vfs_unbusy(mp, false, nullptr);
    return 0;
}

struct vfsops mfs_vfsops = {
    .vfs_name = "mfs",
    .vfs_min_mount_data = sizeof(struct mfs_args),
    .vfs_mount = mfs_mount,
    .vfs_start = mfs_start,
    .vfs_unmount = ffs_unmount,
    .vfs_root = ufs_root,
    .vfs_quotactl = ufs_quotactl,
    .vfs_statvfs = mfs_statvfs,
    .vfs_sync = ffs_sync,
    .vfs_vget = ufs_vget,
    .vfs_loadvnode = ffs_loadvnode,
    .vfs_fhtovp = ffs_fhtovp,
    .vfs_vptofh = ffs_vptofh,
    .vfs_init = mfs_init,
    .vfs_reinit = mfs_reinit,
    .vfs_done = mfs_done,
    .vfs_mountroot = nullptr,
    .vfs_snapshot = mfs_snapshot,
    .vfs_extattrctl = vfs_stdextattrctl,
    .vfs_suspendctl = mfs_suspendctl,
    .vfs_renamelock_enter = genfs_renamelock_enter,
    .vfs_renamelock_exit = genfs_renamelock_exit,
    .vfs_fsync = mfs_vfs_fsync,
    .vfs_opv_descs = mfs_vnodeopv_descs,
    .vfs_refcount = 0,
    .vfs_list = {nullptr, nullptr},
};

int mfs_modcmd(int cmd, void*) { return vfs_modcmd(cmd, &mfs_vfsops, &mfs_sysctl_log, mfs_sysctl_setup); }

}  // extern "C"

static int mfs_modcmd_entry(modcmd_t cmd, void* arg) { return mfs_modcmd(static_cast<int>(cmd), arg); }

extern const modinfo_t modinfo_mfs = {MODULE_API_VERSION, MODULE_CLASS_VFS, mfs_modcmd_entry, "mfs", "ffs"};
