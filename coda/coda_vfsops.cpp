// The file-system type "coda": a Coda name space mounted over an open
// vcoda channel.  The kernel holds no data of its own, so there is little
// to mount: the root and control nodes.  The root's real fid is asked of
// venus at the first root call, and only venus's departure (the device
// close) unmounts.

#include "coda/coda_vfsops.h"

#include "lib/libkern/libkern.h"

#include "coda/cnode.h"
#include "coda/coda.h"
#include "coda/coda_psdev.h"
#include "coda/coda_venus.h"
#include "coda/coda_vnops.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/extattr.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/specfs/specdev.h"

struct vnode* coda_ctlvp;
struct coda_op_stats coda_vfsopstats[CODA_VFSOPS_SIZE];
int coda_vfsop_print_entry = 0;

namespace {

constexpr struct CodaFid kRootFid = {{0, 0, 0, 0}};
constexpr struct CodaFid kCtlFid = {{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}};
constexpr int kMountTrace = 1 << 1;
constexpr int kRootTrace = 1 << CODA_ROOT;
constexpr uint32_t kCodaBlockSize = 8192;

// The counters are statistics only; racing updates may lose a count.
void entered(int op, const char* name) {
    if (coda_vfsop_print_entry) coda_printf("Entered %s\n", name);
    coda_vfsopstats[op].entries++;
}
int succeeded(int op) {
    coda_vfsopstats[op].sat_intrn++;
    return 0;
}
int failed(int op, int error) {
    coda_vfsopstats[op].unsat_intrn++;
    return error;
}

void vfsopstats_init() {
    for (int i = 0; i < CODA_VFSOPS_SIZE; i++) coda_vfsopstats[i] = {i, 0, 0, 0, 0};
}

struct coda_mntrec* mntrec(struct mount* mp) { return static_cast<struct coda_mntrec*>(mp->mnt_data); }

// The unit whose device node the mount data names: ENXIO for anything but
// the vcoda device, minor 0.
int device_unit(char* path, size_t len, struct coda_mntrec** mip) {
    path[len - 1] = '\0';
    struct vnode* dvp;
    int error = namei_simple_kernel(path, NSM_FOLLOW_NOEMULROOT, &dvp);
    if (error != 0) return error;
    if (dvp->v_type != VCHR) {
        vrele(dvp);
        return ENXIO;
    }
    const dev_t dev = spec_node_getrdev(dvp);
    vrele(dvp);
    if (cdevsw_lookup(dev) != &vcoda_cdevsw || devsw_minor(dev) != 0) return ENXIO;
    *mip = &coda_mnttbl[devsw_minor(dev)];
    return 0;
}

// Claims the unit for mp: its channel must be open (a running venus) and
// nothing mounted through it yet.
int claim_unit(struct coda_mntrec* mi, struct mount* mp) EXCLUDES(coda_lock) {
    mutex_guard g(&coda_lock);
    if (!VC_OPEN(&mi->mi_vcomm)) return ENODEV;
    if (mi->mi_started || mi->mi_vfsp != nullptr) return EBUSY;
    mi->mi_vfsp = mp;
    return 0;
}

void release_unit(struct coda_mntrec* mi, struct mount* mp) EXCLUDES(coda_lock) {
    mutex_guard g(&coda_lock);
    if (mi->mi_vfsp == mp) mi->mi_vfsp = nullptr;
    mi->mi_rootvp = nullptr;
}

// The control file's vnode, shared by every mount and never released.
int control_node() {
    struct cnode* cp = make_coda_node(&kCtlFid, nullptr, VCHR);
    if (cp == nullptr) return ENODEV;
    if (coda_ctlvp == nullptr)
        coda_ctlvp = CTOV(cp);
    else if (coda_ctlvp != CTOV(cp))
        panic("coda_mount: a second control vnode");
    return 0;
}

// Root and control nodes, and the unit's record filled in.  The channel
// may have closed meanwhile; then nothing stays.
int make_nodes(struct coda_mntrec* mi, struct mount* mp) {
    struct cnode* rcp = make_coda_node(&kRootFid, mp, VDIR);
    if (rcp == nullptr) return ENODEV;
    struct vnode* rvp = CTOV(rcp);
    rvp->v_vflag |= VV_ROOT;
    int error = control_node();
    mutex_enter(&coda_lock);
    if (error == 0 && !VC_OPEN(&mi->mi_vcomm)) error = ENODEV;
    if (error == 0) mi->mi_rootvp = rvp;
    mutex_exit(&coda_lock);
    if (error != 0) {
        rvp->v_vflag &= ~VV_ROOT;
        vrele(rvp);
    }
    return error;
}

void undo_mount(struct coda_mntrec* mi, struct mount* mp) {
    mutex_enter(&coda_lock);
    struct vnode* rvp = mi->mi_rootvp;
    mutex_exit(&coda_lock);
    if (rvp != nullptr) {
        rvp->v_vflag &= ~VV_ROOT;
        vrele(rvp);
    }
    release_unit(mi, mp);
    mp->mnt_data = nullptr;
}

}  // namespace

extern "C" {

int coda_mount(struct mount* mp, const char* path, void* data, size_t* data_len) {
    if (data == nullptr || *data_len == 0) return EINVAL;
    if (mp->mnt_flag & MNT_GETARGS) return EINVAL;
    vfsopstats_init();
    coda_vnodeopstats_init();
    entered(CODA_MOUNT_STATS, "coda_mount");
    struct coda_mntrec* mi = mntrec(mp);
    if (mi != nullptr) {
        mutex_guard g(&coda_lock);
        if (mi->mi_started) return failed(CODA_MOUNT_STATS, EBUSY);
    }
    int error = device_unit(static_cast<char*>(data), *data_len, &mi);
    if (error == 0) error = claim_unit(mi, mp);
    if (error != 0) return failed(CODA_MOUNT_STATS, error);
    mp->mnt_data = mi;
    mp->mnt_stat.f_fsidx[0] = 0;
    mp->mnt_stat.f_fsidx[1] = static_cast<uint32_t>(makefstype(coda_vfsops.vfs_name));
    mp->mnt_stat.f_fsid = 0;
    mp->mnt_stat.f_namemax = 255;
    error = make_nodes(mi, mp);
    if (error != 0) {
        release_unit(mi, mp);
        mp->mnt_data = nullptr;
        return failed(CODA_MOUNT_STATS, error);
    }
    mp->mnt_stat.f_bsize = kCodaBlockSize;
    mp->mnt_stat.f_frsize = kCodaBlockSize;
    if (codadebug & kMountTrace) coda_printf("coda_mount returned %d\n", 0);
    // The real mounted-on path, not a fixed name: statvfs must tell where.
    error = set_statvfs_info(path, UIO_USERSPACE, "CODA", UIO_SYSSPACE, coda_vfsops.vfs_name, mp, curlwp);
    if (error != 0) {
        undo_mount(mi, mp);
        return failed(CODA_MOUNT_STATS, error);
    }
    return succeeded(CODA_MOUNT_STATS);
}

int coda_start(struct mount* mp, int) {
    struct coda_mntrec* mi = mntrec(mp);
    mutex_guard g(&coda_lock);
    mi->mi_started = 1;
    return 0;
}

// A user's unmount is refused while venus runs: only the device close,
// which marks the root unmounting first, gets through.
int coda_unmount(struct mount* mp, int) {
    entered(CODA_UMOUNT_STATS, "coda_unmount");
    struct coda_mntrec* mi = mntrec(mp);
    if (mi == nullptr) return failed(CODA_UMOUNT_STATS, EINVAL);
    mutex_enter(&coda_lock);
    int error = 0;
    // A mount the mount call takes down again before starting it was never
    // seen by anyone: it goes whether venus runs or not.
    if (mi->mi_vfsp != mp || mi->mi_rootvp == nullptr)
        error = EINVAL;
    else if (mi->mi_started && (VTOC(mi->mi_rootvp)->c_flags & C_UNMOUNTING) == 0)
        error = EBUSY;
    struct vnode* rvp = mi->mi_rootvp;
    if (error == 0) mi->mi_started = 0;
    mutex_exit(&coda_lock);
    if (error != 0) return failed(CODA_UMOUNT_STATS, error);
    rvp->v_vflag &= ~VV_ROOT;
    vrele(rvp);
    const int active = coda_kill(mp, NOT_DOWNCALL);
    const int flushed = vflush(mp, nullptr, FORCECLOSE);
    coda_printf("coda_unmount: active = %d, vflush active %d\n", active, flushed);
    mutex_enter(&coda_lock);
    mi->mi_vfsp = nullptr;
    mi->mi_rootvp = nullptr;
    mutex_exit(&coda_lock);
    return succeeded(CODA_UMOUNT_STATS);
}

int coda_root(struct mount* mp, struct vnode** vpp) {
    entered(CODA_ROOT_STATS, "coda_root");
    struct coda_mntrec* mi = mntrec(mp);
    mutex_enter(&coda_lock);
    struct vnode* rvp = mi->mi_vfsp == mp ? mi->mi_rootvp : nullptr;
    const bool known = rvp != nullptr && !coda_fid_is_zero(&VTOC(rvp)->c_fid);
    if (rvp != nullptr) vref(rvp);
    mutex_exit(&coda_lock);
    if (rvp == nullptr) return failed(CODA_ROOT_STATS, ENODEV);
    bool answered = known;
    if (!known) {
        struct CodaFid fid;
        const int error = venus_root(mi, curlwp->l_cred, curlwp->l_proc, &fid);
        answered = error == 0;
        if (answered) {
            coda_rehash(VTOC(rvp), &fid);
        } else if (error != ENODEV && error != EINTR) {
            if (codadebug & kRootTrace) coda_printf("error %d in CODA_ROOT\n", error);
            vrele(rvp);
            return failed(CODA_ROOT_STATS, error);
        }
        // Otherwise venus is absent or silent: the placeholder root will
        // do, and its upcalls fail until venus answers a root call.
    }
    (void)vn_lock(rvp, LK_EXCLUSIVE | LK_RETRY);
    *vpp = rvp;
    return answered ? succeeded(CODA_ROOT_STATS) : failed(CODA_ROOT_STATS, 0);
}

int coda_nb_statvfs(struct mount* mp, struct statvfs* sbp) {
    entered(CODA_STATFS_STATS, "coda_nb_statvfs");
    struct coda_mntrec* mi = mntrec(mp);
    {
        mutex_guard g(&coda_lock);
        if (mi == nullptr || !mi->mi_started) return failed(CODA_STATFS_STATS, EINVAL);
    }
    struct coda_statfs fs;
    const int error = venus_statfs(mi, curlwp->l_cred, curlwp, &fs);
    if (error == 0) {
        sbp->f_bsize = sbp->f_frsize = sbp->f_iosize = kCodaBlockSize;
        sbp->f_blocks = static_cast<uint64_t>(static_cast<int64_t>(fs.f_blocks));
        sbp->f_bfree = static_cast<uint64_t>(static_cast<int64_t>(fs.f_bfree));
        sbp->f_bavail = static_cast<uint64_t>(static_cast<int64_t>(fs.f_bavail));
        sbp->f_files = static_cast<uint64_t>(static_cast<int64_t>(fs.f_files));
        sbp->f_ffree = static_cast<uint64_t>(static_cast<int64_t>(fs.f_ffree));
        sbp->f_favail = sbp->f_ffree;
        sbp->f_bresvd = sbp->f_fresvd = 0;
        copy_statvfs_info(sbp, mp);
    }
    (void)succeeded(CODA_STATFS_STATS);
    return error;
}

// Coda files keep their data in containers, which their own file system
// syncs.
int coda_sync(struct mount*, int, kauth_cred_t) {
    entered(CODA_SYNC_STATS, "coda_sync");
    return succeeded(CODA_SYNC_STATS);
}

int coda_vget(struct mount*, uint64_t, struct vnode**) {
    entered(CODA_VGET_STATS, "coda_vget");
    return EOPNOTSUPP;
}

int coda_fhtovp(struct mount*, struct fid*, struct vnode**) { return EOPNOTSUPP; }
int coda_vptofh(struct vnode*, struct fid*, size_t*) { return EOPNOTSUPP; }
int coda_quotactl(struct mount*, struct quotactl_args*) { return EOPNOTSUPP; }
int coda_mountroot(void) { return EOPNOTSUPP; }
int coda_snapshot(struct mount*, struct vnode*, struct timespec*) { return EOPNOTSUPP; }
int coda_suspendctl(struct mount*, int) { return EOPNOTSUPP; }
int coda_vfs_fsync(struct vnode*, int) { return EOPNOTSUPP; }

void coda_init(void) {
    if (coda_vfsop_print_entry) coda_printf("Entered %s\n", "coda_init");
}
void coda_done(void) {
    if (coda_vfsop_print_entry) coda_printf("Entered %s\n", "coda_done");
}

const struct vnodeopv_desc* const coda_vnodeopv_descs[] = {
    &coda_vnodeop_opv_desc,
    nullptr,
};

struct vfsops coda_vfsops = {
    .vfs_name = "coda",
    .vfs_min_mount_data = CODA_MOUNT_DATA_MIN,
    .vfs_mount = coda_mount,
    .vfs_start = coda_start,
    .vfs_unmount = coda_unmount,
    .vfs_root = coda_root,
    .vfs_quotactl = coda_quotactl,
    .vfs_statvfs = coda_nb_statvfs,
    .vfs_sync = coda_sync,
    .vfs_vget = coda_vget,
    .vfs_loadvnode = nullptr,
    .vfs_fhtovp = coda_fhtovp,
    .vfs_vptofh = coda_vptofh,
    .vfs_init = coda_init,
    .vfs_reinit = nullptr,
    .vfs_done = coda_done,
    .vfs_mountroot = coda_mountroot,
    .vfs_snapshot = coda_snapshot,
    .vfs_extattrctl = vfs_stdextattrctl,
    .vfs_suspendctl = coda_suspendctl,
    .vfs_renamelock_enter = genfs_renamelock_enter,
    .vfs_renamelock_exit = genfs_renamelock_exit,
    .vfs_fsync = coda_vfs_fsync,
    .vfs_opv_descs = coda_vnodeopv_descs,
    .vfs_refcount = 0,
    .vfs_list = {nullptr, nullptr},
};

int coda_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
        return vfs_attach(&coda_vfsops);
    case MODULE_CMD_FINI:
        return vfs_detach(&coda_vfsops);
    default:
        return ENOTTY;
    }
}

}  // extern "C"

SYSCTL_SETUP(sysctl_vfs_coda_setup, "vfs.coda") {
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "coda", "code vfs options",
                         nullptr, 0, nullptr, 0, CTL_VFS, CODA_VFS_SYSCTL, SYSCTL_PATH_END);
}

extern const modinfo_t modinfo_coda = {MODULE_API_VERSION, MODULE_CLASS_VFS, coda_modcmd, "coda", "vcoda"};
