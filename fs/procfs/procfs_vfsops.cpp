// procfs mounts: the argument record, the root, the statistics, loading
// a node for a cache key, and the module with vfs.procfs.

#include "fs/procfs/procfs.h"

#include "kern/kern_module_standin.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/extattr.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/hook.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/genfs/genfs.h"

namespace {

struct sysctllog* procfs_sysctl_log;

int procfs_getargs(struct mount* mp, struct procfs_args* args, size_t* data_len) {
    if (*data_len < sizeof *args) return EINVAL;
    struct procfs_mount* pmnt = VFSTOPROC(mp);
    if (pmnt == nullptr) return EIO;
    args->version = PROCFS_ARGSVERSION;
    args->flags = pmnt->pmnt_flags;
    *data_len = sizeof *args;
    return 0;
}

}  // namespace

extern "C" {

int procfs_mount(struct mount* mp, const char* path, void* data, size_t* data_len) {
    auto* args = static_cast<struct procfs_args*>(data);
    if (args == nullptr) return EINVAL;
    if (mp->mnt_flag & MNT_GETARGS) return procfs_getargs(mp, args, data_len);
    if (mp->mnt_flag & MNT_UPDATE) return EOPNOTSUPP;
    const bool short_args = *data_len < sizeof *args;
    if (!short_args && args->version != PROCFS_ARGSVERSION) return EINVAL;

    auto* pmnt = static_cast<struct procfs_mount*>(kmem_zalloc(sizeof(struct procfs_mount), KM_SLEEPOK));
    mp->mnt_stat.f_namemax = 255;
    mp->mnt_flag |= MNT_LOCAL;
    mp->mnt_data = pmnt;
    vfs_getnewfsid(mp);
    const int error = set_statvfs_info(path, UIO_USERSPACE, "procfs", UIO_SYSSPACE, mp->mnt_op->vfs_name, mp, curlwp);
    if (error != 0) {
        // The mount is abandoned without an unmount: nothing may outlive it.
        mp->mnt_data = nullptr;
        kmem_free(pmnt, sizeof(struct procfs_mount));
        return error;
    }
    pmnt->pmnt_exechook = exechook_establish(procfs_revoke_vnodes, mp);
    pmnt->pmnt_flags = short_args ? 0 : args->flags;
    mp->mnt_iflag |= IMNT_MPSAFE;
    return 0;
}

int procfs_start(struct mount*, int) { return 0; }

int procfs_unmount(struct mount* mp, int mntflags) {
    const int error = vflush(mp, nullptr, (mntflags & MNT_FORCE) ? FORCECLOSE : 0);
    if (error != 0) return error;
    struct procfs_mount* pmnt = VFSTOPROC(mp);
    exechook_disestablish(pmnt->pmnt_exechook);
    kmem_free(pmnt, sizeof *pmnt);
    mp->mnt_data = nullptr;
    return 0;
}

int procfs_root(struct mount* mp, struct vnode** vpp) {
    int error = procfs_allocvp(mp, vpp, 0, PFSroot, -1);
    if (error != 0) return error;
    error = vn_lock(*vpp, LK_EXCLUSIVE);
    if (error != 0) {
        vrele(*vpp);
        *vpp = nullptr;
    }
    return error;
}

int procfs_statvfs(struct mount* mp, struct statvfs* sbp) {
    (void)genfs_statvfs(mp, sbp);
    sbp->f_bsize = 4096;
    sbp->f_frsize = 4096;
    sbp->f_iosize = 4096;
    sbp->f_blocks = 1;
    sbp->f_files = static_cast<uint64_t>(maxproc);
    const uint64_t left = maxproc > static_cast<int>(nprocs) ? static_cast<uint64_t>(maxproc) - nprocs : 0;
    sbp->f_ffree = left;
    sbp->f_favail = left;
    return 0;
}

int procfs_sync(struct mount*, int, kauth_cred_t) { return 0; }
int procfs_vget(struct mount*, uint64_t, struct vnode**) { return EOPNOTSUPP; }
int procfs_quotactl(struct mount*, struct quotactl_args*) { return EOPNOTSUPP; }
int procfs_fhtovp(struct mount*, struct fid*, struct vnode**) { return EOPNOTSUPP; }
int procfs_vptofh(struct vnode*, struct fid*, size_t*) { return EOPNOTSUPP; }
int procfs_snapshot(struct mount*, struct vnode*, struct timespec*) { return EOPNOTSUPP; }
int procfs_suspendctl(struct mount*, int) { return EOPNOTSUPP; }
int procfs_fsync(struct vnode*, int) { return EOPNOTSUPP; }
void procfs_init(void) {}
void procfs_reinit(void) {}
void procfs_done(void) {}

}  // extern "C"

namespace {

// Type and mode of a node by kind.  Descriptor nodes are typed from their
// open file by the loader.
void procfs_kind_attr(enum pfstype type, int32_t fd, struct vnode* vp, uint32_t* mode) {
    switch (type) {
    case PFSroot:
        vp->v_vflag |= VV_ROOT;
        [[fallthrough]];
    case PFSproc:
        vp->v_type = VDIR;
        *mode = 0555;
        return;
    case PFStask:
        vp->v_type = fd == -1 ? VDIR : VLNK;
        *mode = 0555;
        return;
    case PFSfd:
        vp->v_type = VDIR;
        *mode = 0500;
        return;
    case PFScurproc:
    case PFSself:
    case PFSexe:
    case PFScwd:
    case PFSchroot:
        vp->v_type = VLNK;
        *mode = 0555;
        return;
    case PFSfile:
    case PFSmem:
    case PFSregs:
    case PFSfpregs:
        vp->v_type = VREG;
        *mode = 0600;
        return;
    case PFSctl:
    case PFSnote:
    case PFSnotepg:
        vp->v_type = VREG;
        *mode = 0200;
        return;
    case PFSstat:
    case PFSstatus:
    case PFSmap:
    case PFScmdline:
    case PFSmeminfo:
    case PFScpuinfo:
    case PFSmaps:
    case PFSuptime:
    case PFSmounts:
    case PFSemul:
    case PFSdevices:
    case PFScpustat:
    case PFSloadavg:
    case PFSstatm:
    case PFSversion:
        vp->v_type = VREG;
        *mode = 0444;
        return;
    }
    panic("procfs_allocvp");
}

// A descriptor node takes its type from the open file it stands for.
int procfs_fd_attr(int32_t pid, int32_t fd, enum vtype* vtype, uint32_t* mode) {
    // proc_lock keeps the process (and its table) until the file is held.
    mutex_enter(proc_lock);
    struct proc* p = proc_find(pid);
    struct file* fp = p != nullptr ? fd_getfile2(p, static_cast<unsigned>(fd)) : nullptr;
    mutex_exit(proc_lock);
    if (p == nullptr) return ENOENT;
    if (fp == nullptr) return EBADF;
    int error = 0;
    *mode = 0600;
    switch (fp->f_type) {
    case FTYPE_VNODE: {
        const auto* fvp = static_cast<const struct vnode*>(fp->f_data);
        if (fvp->v_type == VDIR) {
            *vtype = VLNK;
            *mode = 0555;
        } else {
            *vtype = fvp->v_type;
        }
        break;
    }
    case FTYPE_SOCKET:
        *vtype = VSOCK;
        break;
    case FTYPE_PIPE:
        *vtype = VFIFO;
        break;
    case FTYPE_KQUEUE:
    case FTYPE_DEVICE:
    case FTYPE_SEM:
        *vtype = VLNK;
        *mode = 0555;
        break;
    default:
        error = EOPNOTSUPP;
        break;
    }
    (void)closef(fp);
    return error;
}

}  // namespace

extern "C" {

int procfs_loadvnode(struct mount*, struct vnode* vp, const void* key, size_t key_len, const void** new_key) {
    if (key_len != sizeof(struct procfs_key)) panic("procfs_allocvp");
    struct procfs_key pk;
    memcpy(&pk, key, sizeof pk);
    if (static_cast<uint32_t>(pk.pk_type) > PFS_KIND_MAX) panic("procfs_allocvp");
    const enum pfstype type = pk.pk_type;

    uint32_t mode = 0;
    enum vtype vtype = VNON;
    if (type == PFSfd && pk.pk_fd != -1) {
        const int error = procfs_fd_attr(pk.pk_pid, pk.pk_fd, &vtype, &mode);
        if (error != 0) return error;
    }

    auto* pfs = static_cast<struct procfs_node*>(kmem_zalloc(sizeof(struct procfs_node), KM_SLEEPOK));
    pfs->pfs_vnode = vp;
    pfs->pfs_key = pk;
    pfs->pfs_flags = 0;
    pfs->pfs_fileno = PROCFS_FILENO(pk.pk_pid, pk.pk_type, pk.pk_fd);
    vp->v_tag = VT_PROCFS;
    vp->v_op = procfs_vnodeop_p;
    vp->v_data = pfs;
    if (vtype != VNON) {
        vp->v_type = vtype;
    } else {
        procfs_kind_attr(type, pk.pk_fd, vp, &mode);
    }
    pfs->pfs_mode = mode;
    uvm_vnp_setsize(vp, 0);
    *new_key = &pfs->pfs_key;
    return 0;
}

const struct vnodeopv_desc* const procfs_vnodeopv_descs[] = {&procfs_vnodeop_opv_desc, nullptr};

struct vfsops procfs_vfsops = {
    .vfs_name = "procfs",
    .vfs_min_mount_data = sizeof(struct procfs_args),
    .vfs_mount = procfs_mount,
    .vfs_start = procfs_start,
    .vfs_unmount = procfs_unmount,
    .vfs_root = procfs_root,
    .vfs_quotactl = procfs_quotactl,
    .vfs_statvfs = procfs_statvfs,
    .vfs_sync = procfs_sync,
    .vfs_vget = procfs_vget,
    .vfs_loadvnode = procfs_loadvnode,
    .vfs_fhtovp = procfs_fhtovp,
    .vfs_vptofh = procfs_vptofh,
    .vfs_init = procfs_init,
    .vfs_reinit = procfs_reinit,
    .vfs_done = procfs_done,
    .vfs_mountroot = nullptr,
    .vfs_snapshot = procfs_snapshot,
    .vfs_extattrctl = vfs_stdextattrctl,
    .vfs_suspendctl = procfs_suspendctl,
    .vfs_renamelock_enter = genfs_renamelock_enter,
    .vfs_renamelock_exit = genfs_renamelock_exit,
    .vfs_fsync = procfs_fsync,
    .vfs_opv_descs = procfs_vnodeopv_descs,
    .vfs_refcount = 0,
    .vfs_list = {nullptr, nullptr},
};

static int procfs_modcmd(modcmd_t cmd, void*) {
    int error;
    switch (cmd) {
    case MODULE_CMD_INIT:
        error = vfs_attach(&procfs_vfsops);
        if (error != 0) return error;
        (void)sysctl_createv(&procfs_sysctl_log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "procfs",
                             "Process file system", nullptr, 0, nullptr, 0, CTL_VFS, 12, SYSCTL_PATH_END);
        procfs_listener_attach();
        return 0;
    case MODULE_CMD_FINI:
        error = vfs_detach(&procfs_vfsops);
        if (error != 0) return error;
        sysctl_teardown(&procfs_sysctl_log);
        procfs_listener_detach();
        return 0;
    default:
        return ENOTTY;
    }
}

}  // extern "C"

extern const modinfo_t modinfo_procfs = {MODULE_API_VERSION, MODULE_CLASS_VFS, procfs_modcmd, "procfs", nullptr};
