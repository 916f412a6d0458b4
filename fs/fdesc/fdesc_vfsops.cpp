// fdesc as a mountable type: the root vnode kept for the life of the
// mount, node loading by index, and the module with its control node.

#include "fs/fdesc/fdesc.h"

#include "lib/libkern/libkern.h"
#include "sys/conf.h"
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
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/genfs/genfs.h"

extern "C" {
// Mounts fdesc, builds its nodes and registers the type as a module. Mounting asks the vnode cache
// for index FD_ROOT; a miss calls fdesc_loadvnode, which turns an index into a typed node, and
// lookups of other names later reach it the same way through fdesc_allocvp. The mount's reference
// on the root vnode sits in mnt_data from a successful mount until unmount, and fdesc_root and
// fdesc_unmount both rely on it. fdesc_init sets devctty, which the "tty" operations use as their
// device.
extern const struct vnodeopv_desc* const fdesc_vnodeopv_descs[];
uint64_t devctty = NODEV;
}

namespace {

constexpr int kSysctlVfs = 3;
constexpr int kSysctlFdesc = 7;

// Records the control nodes made by fdesc_sysctl_setup, so that vfs_modcmd can remove them when
// the module goes.
struct sysctllog* fdesc_sysctl_log;

// Ordered by descriptor, as fdesc_loadvnode indexes it with ix - FD_STDIN. The texts are relative,
// so they resolve from the directory that holds the link.
const char* const link_texts[] = {"fd/0", "fd/1", "fd/2"};

struct vnode* mount_root(struct mount* mp) { return static_cast<struct vnode*>(mp->mnt_data); }

}  // namespace

extern "C" {

// The key is the four raw bytes of ix. Two lookups of one index on the same mount therefore meet
// in one vnode, whichever process asks.
int fdesc_allocvp(struct mount* mp, uint32_t ix, struct vnode** vpp) { return vcache_get(mp, &ix, sizeof ix, vpp); }

// Called by the vnode cache on a miss. The key handed back points at fd_ix inside the new node,
// not at the caller's buffer, so the node must outlive its cache entry; fdesc_reclaim removes the
// entry before it frees the node.
int fdesc_loadvnode(struct mount* mp, struct vnode* vp, const void* key, size_t key_len, const void** new_key) {
    if (key_len != sizeof(uint32_t)) panic("fdesc_loadvnode: key length %zu", key_len);
    uint32_t ix;
    memcpy(&ix, key, sizeof ix);
    // Zeroed memory leaves fd_link null for each node that is not a link; fd_fd needs its -1 set
    // by hand, because 0 is a real descriptor.
    auto* fd = static_cast<struct fdesc_node*>(kmem_zalloc(sizeof(struct fdesc_node), KM_SLEEPOK));
    fd->fd_fd = -1;
    fd->fd_ix = ix;
    switch (ix) {
    case FD_ROOT:
        fd->fd_type = Froot;
        vp->v_type = VDIR;
        vp->v_vflag |= VV_ROOT;
        break;
    case FD_DEVFD:
        fd->fd_type = Fdevfd;
        vp->v_type = VDIR;
        break;
    case FD_STDIN:
    case FD_STDOUT:
    case FD_STDERR:
        fd->fd_type = Flink;
        fd->fd_link = link_texts[ix - FD_STDIN];
        vp->v_type = VLNK;
        break;
    case FD_CTTY:
        fd->fd_type = Fctty;
        vp->v_type = VCHR;
        break;
    default:
        // Indexes 2 to 7 have cases above, so just 0 and 1 can end here. Index 13 passes and
        // becomes descriptor 13 - 8 = 5.
        if (ix < FD_DESC) panic("fdesc_loadvnode: index %u", static_cast<unsigned>(ix));
        fd->fd_type = Fdesc;
        fd->fd_fd = static_cast<int>(ix - FD_DESC);
        // The type is unknown until fdesc_getattr has looked at the file behind the descriptor.
        vp->v_type = VNON;
        break;
    }
    fd->fd_vnode = vp;
    vp->v_data = fd;
    vp->v_tag = VT_FDESC;
    vp->v_op = fdesc_vnodeop_p;
    uvm_vnp_setsize(vp, 0);
    (void)mp;
    *new_key = &fd->fd_ix;
    return 0;
}

int fdesc_mount(struct mount* mp, const char* path, void*, size_t* data_len) {
    // There are no mount arguments to report, hence a length of zero.
    if (mp->mnt_flag & MNT_GETARGS) {
        *data_len = 0;
        return 0;
    }
    if (mp->mnt_flag & MNT_UPDATE) return EOPNOTSUPP;
    struct vnode* rvp = nullptr;
    const int error = fdesc_allocvp(mp, FD_ROOT, &rvp);
    if (error != 0) return error;
    mp->mnt_flag |= MNT_LOCAL;
    mp->mnt_data = rvp;
    mp->mnt_stat.f_namemax = 255;
    // fixed_attr reports f_fsidx[0] as the file system id, so the id has to be assigned before the
    // mount is used.
    vfs_getnewfsid(mp);
    const int named =
        path != nullptr
            ? set_statvfs_info(path, UIO_USERSPACE, "fdesc", UIO_SYSSPACE, mp->mnt_op->vfs_name, mp, curlwp)
            : set_statvfs_info("/dev/fd", UIO_SYSSPACE, "fdesc", UIO_SYSSPACE, mp->mnt_op->vfs_name, mp, curlwp);
    // A mount that fails keeps no root: nothing would ever release it.
    if (named != 0) {
        mp->mnt_data = nullptr;
        vrele(rvp);
    }
    return named;
}

int fdesc_start(struct mount*, int) { return 0; }

int fdesc_unmount(struct mount* mp, int mntflags) {
    struct vnode* rvp = mount_root(mp);
    // The mount itself accounts for one use of the root; a count above 1 means somebody else holds
    // it. A forced unmount skips this test.
    if (!(mntflags & MNT_FORCE)) {
        mutex_enter(rvp->v_interlock);
        const bool busy = rvp->v_usecount > 1;
        mutex_exit(rvp->v_interlock);
        if (busy) return EBUSY;
    }
    // Flushes the vnodes of the mount except the root, which is still needed if the flush fails
    // and the mount stays.
    const int error = vflush(mp, rvp, (mntflags & MNT_FORCE) ? FORCECLOSE : 0);
    if (error != 0) return error;
    vgone(rvp);
    mp->mnt_data = nullptr;
    return 0;
}

// Hands out the root with a reference of the caller's own and an exclusive lock; the reference in
// mnt_data is untouched.
int fdesc_root(struct mount* mp, struct vnode** vpp) {
    struct vnode* vp = mount_root(mp);
    vref(vp);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    *vpp = vp;
    return 0;
}

int fdesc_sync(struct mount*, int, kauth_cred_t) { return 0; }

int fdesc_vget(struct mount*, uint64_t, struct vnode**) { return EOPNOTSUPP; }

// Without a "ctty" driver there is no terminal to open: NODEV, and the
// "tty" node's device calls then find no driver (ENXIO).
void fdesc_init(void) {
    const int maj = devsw_name2chr("ctty", nullptr, 0);
    devctty = maj >= 0 ? devsw_dev(static_cast<uint32_t>(maj), 0) : NODEV;
}

void fdesc_done(void) {}

struct vfsops fdesc_vfsops = {
    .vfs_name = "fdesc",
    .vfs_min_mount_data = 0,
    .vfs_mount = fdesc_mount,
    .vfs_start = fdesc_start,
    .vfs_unmount = fdesc_unmount,
    .vfs_root = fdesc_root,
    .vfs_quotactl = eopnotsupp<int, struct mount*, struct quotactl_args*>,
    .vfs_statvfs = genfs_statvfs,
    .vfs_sync = fdesc_sync,
    .vfs_vget = fdesc_vget,
    .vfs_loadvnode = fdesc_loadvnode,
    .vfs_fhtovp = eopnotsupp<int, struct mount*, struct fid*, struct vnode**>,
    .vfs_vptofh = eopnotsupp<int, struct vnode*, struct fid*, size_t*>,
    .vfs_init = fdesc_init,
    .vfs_reinit = nullptr,
    .vfs_done = fdesc_done,
    .vfs_mountroot = nullptr,
    .vfs_snapshot = eopnotsupp<int, struct mount*, struct vnode*, struct timespec*>,
    .vfs_extattrctl = vfs_stdextattrctl,
    .vfs_suspendctl = eopnotsupp<int, struct mount*, int>,
    .vfs_renamelock_enter = genfs_renamelock_enter,
    .vfs_renamelock_exit = genfs_renamelock_exit,
    .vfs_fsync = eopnotsupp<int, struct vnode*, int>,
    .vfs_opv_descs = fdesc_vnodeopv_descs,
    .vfs_refcount = 0,
    .vfs_list = {nullptr, nullptr},
};

}  // extern "C"

namespace {

void fdesc_sysctl_setup(struct sysctllog** log) {
    (void)sysctl_createv(log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "fdesc",
                         "File-descriptor file system", nullptr, 0, nullptr, 0, kSysctlVfs, kSysctlFdesc,
                         SYSCTL_PATH_END);
}

// Adapts the module system's enum argument to the plain int of fdesc_modcmd, whose declaration in
// fdesc.h then needs no module types.
int fdesc_modcmd_entry(modcmd_t cmd, void* arg) { return fdesc_modcmd(static_cast<int>(cmd), arg); }

}  // namespace

extern "C" int fdesc_modcmd(int cmd, void*) {
    return vfs_modcmd(cmd, &fdesc_vfsops, &fdesc_sysctl_log, fdesc_sysctl_setup);
}

// The extern is needed: a const object at namespace scope would otherwise be local to its source
// file in C++.
extern const modinfo_t modinfo_fdesc = {MODULE_API_VERSION, MODULE_CLASS_VFS, fdesc_modcmd_entry, "fdesc", nullptr};
