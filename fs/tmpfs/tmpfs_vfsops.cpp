// tmpfs mounts: the argument record, limits, unmount, the root, the
// statistics, file handles and the module that registers the type.

#include <machine/atomic.h>
#include <machine/param.h>

#include "fs/tmpfs/tmpfs.h"
#include "sys/extattr.h"
#include "vfs/miscfs/genfs/genfs_rename.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/systm.h"
#include "sys/kmem.h"
#include "kern/kern_module_standin.h"
#include "sys/module.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/genfs/genfs.h"

namespace {

using dirent_queue = itailq<&tmpfs_dirent::td_entries>;
using node_list = ilist<&tmpfs_node::tn_entries>;

constexpr uint32_t NODES_MAX = 0x7FFFFFFF;
// A byte limit of all ones means no limit; a size argument below one page selects it.
constexpr uint64_t NO_LIMIT = ~uint64_t{0};

// One entry point serves three requests, told apart by mnt_flag: report the current settings,
// change a live mount, or build a new one. The argument record is checked first for presence,
// length and version, and the same record carries the answer back for MNT_GETARGS.
int tmpfs_mount(struct mount* mp, const char* path, void* data, size_t* data_len) {
    auto* args = static_cast<struct tmpfs_args*>(data);
    if (args == nullptr || *data_len < sizeof *args || args->ta_version != TMPFS_ARGS_VERSION) return EINVAL;
    struct tmpfs_mount_state* tmp = VFS_TO_TMPFS(mp);

    // Reporting is handled before the memory check, so the settings can still be read when free
    // memory is short.
    if (mp->mnt_flag & MNT_GETARGS) {
        if (tmp == nullptr) return EIO;
        memset(args, 0, sizeof *args);
        args->ta_version = TMPFS_ARGS_VERSION;
        args->ta_nodes_max = tmp->tm_nodes_max;
        args->ta_size_max = static_cast<int64_t>(tmp->tm_mem_limit);
        struct tmpfs_node* root = tmp->tm_root;
        args->ta_root_uid = root->tn_uid;
        args->ta_root_gid = root->tn_gid;
        args->ta_root_mode = root->tn_mode;
        *data_len = sizeof *args;
        return 0;
    }

    // A new mount or an update is refused while memory is below the pager's free target. A
    // negative target counts as 0; cast directly to size_t it would become huge and refuse every
    // request.
    if (tmpfs_mem_info(true) < static_cast<size_t>(uvmexp.free_target > 0 ? uvmexp.free_target : 0)) return EINVAL;
    // VNOVAL is the "not given" mark for ids, so it cannot be stored as an owner.
    if (args->ta_root_uid == static_cast<uint32_t>(VNOVAL) || args->ta_root_gid == static_cast<uint32_t>(VNOVAL))
        return EINVAL;

    const uint64_t memlimit =
        args->ta_size_max >= static_cast<int64_t>(TMPFS_PAGE_SIZE) ? static_cast<uint64_t>(args->ta_size_max) : NO_LIMIT;
    // A node limit of 3 or less asks for a derived one: three nodes plus one for each 1024 bytes
    // of the limit. A limit of 1 MiB gives 3 + 1024 = 1027. With NO_LIMIT the sum is about 2^54,
    // which the next line cuts to NODES_MAX so that the cast to 32 bits loses nothing.
    uint64_t nodes = args->ta_nodes_max > 3 ? args->ta_nodes_max : 3 + memlimit / 1024;
    if (nodes > NODES_MAX) nodes = NODES_MAX;
    const uint32_t nodes_max = static_cast<uint32_t>(nodes);

    // Both steps that can fail, the node count test and tmpfs_mntmem_set, come before the first
    // field is changed. A refused update therefore leaves tm_nodes_max and the root's attributes
    // as they were.
    if (mp->mnt_flag & MNT_UPDATE) {
        if (tmp == nullptr) return EIO;
        // The limit may not drop below the nodes already in use; equal is accepted and leaves no
        // room for new ones.
        if (nodes_max < tmp->tm_nodes_cnt) return EBUSY;
        const int error = tmpfs_mntmem_set(tmp, memlimit);
        if (error != 0) return error;
        tmp->tm_nodes_max = nodes_max;
        struct tmpfs_node* root = tmp->tm_root;
        root->tn_uid = args->ta_root_uid;
        root->tn_gid = args->ta_root_gid;
        root->tn_mode = args->ta_root_mode;
        return 0;
    }

    // From here a new mount is built. The list, the lock and the memory accounting must be set up
    // before tmpfs_alloc_node is handed the mount state.
    tmp = static_cast<struct tmpfs_mount_state*>(kmem_zalloc(sizeof *tmp, KM_SLEEPOK));
    if (tmp == nullptr) return ENOMEM;
    tmp->tm_nodes_max = nodes_max;
    tmp->tm_nodes_cnt = 0;
    node_list(tmp->tm_nodes).init();
    // Id 1 stands for whiteouts in listings.
    tmp->tm_nextid = 2;
    mutex_init(&tmp->tm_lock, MUTEX_DEFAULT, SPL_NONE);
    tmpfs_mntmem_init(tmp, memlimit);

    struct tmpfs_node* root = nullptr;
    int error = tmpfs_alloc_node(tmp, VDIR, args->ta_root_uid, args->ta_root_gid, args->ta_root_mode & 07777,
                                 nullptr, static_cast<dev_t>(VNOVAL), &root);
    // The set-up is undone in reverse order. mnt_data has not been set yet, so the mount keeps no
    // pointer to the freed state.
    if (error != 0) {
        tmpfs_mntmem_destroy(tmp);
        mutex_destroy(&tmp->tm_lock);
        kmem_free(tmp, sizeof *tmp);
        return error;
    }
    // The root is its own parent and has no entry: one link stands for it.
    root->tn_spec.tn_dir.tn_parent = root;
    root->tn_links++;
    tmp->tm_root = root;

    // The state is published before set_statvfs_info, because the failure path below calls
    // unmount, which finds it through mnt_data.
    mp->mnt_data = tmp;
    mp->mnt_flag |= MNT_LOCAL;
    mp->mnt_iflag |= IMNT_MPSAFE;
    mp->mnt_stat.f_namemax = 255;
    mp->mnt_fs_bshift = TMPFS_PAGE_SHIFT;
    // Device blocks are given as a shift: 1 << 9 = 512 bytes.
    mp->mnt_dev_bshift = 9;
    // The id goes into mnt_stat, from which tmpfs_statvfs and tmpfs_getattr later read it.
    vfs_getnewfsid(mp);

    // No path: the root file system mounted at start-up, on "/".
    error = path != nullptr
                ? set_statvfs_info(path, UIO_USERSPACE, "tmpfs", UIO_SYSSPACE, mp->mnt_op->vfs_name, mp, nullptr)
                : set_statvfs_info("/", UIO_SYSSPACE, "tmpfs", UIO_SYSSPACE, mp->mnt_op->vfs_name, mp, nullptr);
    // By now the mount is complete, so a failure is undone by a forced unmount rather than by
    // hand. The error returned is the first one, not the unmount's.
    if (error != 0) (void)mp->mnt_op->vfs_unmount(mp, MNT_FORCE);
    return error;
}

int tmpfs_start(struct mount*, int) { return 0; }

// Forgets every vnode binding and every entry, then frees the nodes.
int tmpfs_unmount(struct mount* mp, int mntflags) {
    // vflush has to succeed before anything is taken apart: without MNT_FORCE a vnode in use makes
    // it fail, and the mount stays intact.
    const int error = vflush(mp, nullptr, (mntflags & MNT_FORCE) ? FORCECLOSE : 0);
    if (error != 0) return error;
    struct tmpfs_mount_state* tmp = VFS_TO_TMPFS(mp);

    // The first pass empties the directories but frees no node. Entries point at nodes anywhere in
    // the list, so freeing nodes here could leave a later directory with an entry to freed memory.
    for (struct tmpfs_node* node : node_list(tmp->tm_nodes)) {
        node->tn_vnode = nullptr;
        if (node->tn_type != VDIR) continue;
        struct tmpfs_dir* d = &node->tn_spec.tn_dir;
        while (struct tmpfs_dirent* de = dirent_queue(d->tn_dir).first()) {
            struct tmpfs_node* cnode = de->td_node;
            // The whiteout mark is not a real node and must not be dereferenced. For a real child
            // the vnode binding is cleared before the detach, since the loop may not have reached
            // that child yet.
            if (cnode != nullptr && cnode != TMPFS_NODE_WHITEOUT) cnode->tn_vnode = nullptr;
            tmpfs_dir_detach(node, de);
            tmpfs_free_dirent(tmp, de);
        }
        node->tn_links--;  // its "."
    }
    // Gives back the extra link tmpfs_mount added to the root, which has no entry whose removal
    // would drop it.
    tmp->tm_root->tn_links--;

    while (struct tmpfs_node* node = node_list(tmp->tm_nodes).first()) tmpfs_free_node(tmp, node);
    tmpfs_mntmem_destroy(tmp);
    mutex_destroy(&tmp->tm_lock);
    kmem_free(tmp, sizeof *tmp);
    mp->mnt_data = nullptr;
    return 0;
}

int tmpfs_root(struct mount* mp, struct vnode** vpp) {
    struct tmpfs_node* node = VFS_TO_TMPFS(mp)->tm_root;
    // The node lock is taken here and not released here: tmpfs_vnode_get takes it over. The other
    // callers follow the same rule.
    mutex_enter(&node->tn_nlock);
    return tmpfs_vnode_get(mp, node, vpp);
}

int tmpfs_vget(struct mount*, uint64_t, struct vnode**) { return EOPNOTSUPP; }

// Turns a file handle back into a vnode by walking the node list for the id, so the cost grows
// with the number of nodes. Since a handle can outlive its file, the generation must match as well
// as the id.
int tmpfs_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp) {
    struct tmpfs_fid tfh;
    // Just the length is copied at first, as the handle may be shorter than a tmpfs_fid. The full
    // copy follows once the length is known to match. This relies on tf_len being the first field.
    memcpy(&tfh, fhp, sizeof tfh.tf_len);
    if (tfh.tf_len != sizeof tfh) return EINVAL;
    memcpy(&tfh, fhp, sizeof tfh);
    struct tmpfs_mount_state* tmp = VFS_TO_TMPFS(mp);

    mutex_enter(&tmp->tm_lock);
    struct tmpfs_node* node = node_list(tmp->tm_nodes).first();
    while (node != nullptr && node->tn_id != tfh.tf_id) node = node_list::next(node);
    if (node == nullptr) {
        mutex_exit(&tmp->tm_lock);
        return ESTALE;
    }
    // The node is locked before the list lock is dropped, so there is no gap in which it is held
    // by neither.
    mutex_enter(&node->tn_nlock);
    mutex_exit(&tmp->tm_lock);
    const int error = tmpfs_vnode_get(mp, node, vpp);
    if (error != 0) return error;
    // tn_gen also carries the TMPFS_WHITEOUTS flag, so it is compared under the mask, just as
    // tmpfs_vptofh stored it. On a mismatch the vnode just obtained is unlocked and released.
    if ((node->tn_gen & TMPFS_NODE_GEN_MASK) != tfh.tf_gen) {
        vput(*vpp);
        *vpp = nullptr;
        return ESTALE;
    }
    return 0;
}

int tmpfs_vptofh(struct vnode* vp, struct fid* fhp, size_t* fh_size) {
    // The needed size is stored before the check, so a caller that gets E2BIG knows how large a
    // buffer to bring.
    const size_t have = *fh_size;
    *fh_size = sizeof(struct tmpfs_fid);
    if (have < sizeof(struct tmpfs_fid)) return E2BIG;
    struct tmpfs_node* node = VP_TO_TMPFS_NODE(vp);
    struct tmpfs_fid tfh;
    // Clearing the whole record gives any padding a fixed value, so stack contents do not leave
    // with the handle.
    memset(&tfh, 0, sizeof tfh);
    tfh.tf_len = sizeof tfh;
    tfh.tf_gen = node->tn_gen & TMPFS_NODE_GEN_MASK;
    tfh.tf_id = node->tn_id;
    memcpy(fhp, &tfh, sizeof tfh);
    return 0;
}

int tmpfs_statvfs(struct mount* mp, struct statvfs* sbp) {
    struct tmpfs_mount_state* tmp = VFS_TO_TMPFS(mp);
    sbp->f_iosize = sbp->f_frsize = sbp->f_bsize = TMPFS_PAGE_SIZE;

    // Page and node figures are taken under one hold of the accounting lock, so they belong
    // together.
    mutex_enter(&tmp->tm_acc_lock);
    const uint64_t avail = tmpfs_pages_avail(tmp);
    sbp->f_blocks = tmpfs_bytes_max(tmp) / TMPFS_PAGE_SIZE;
    sbp->f_bavail = sbp->f_bfree = avail;
    sbp->f_bresvd = 0;
    // Free nodes are the smaller of what the count limit and the remaining memory permit. With a
    // limit of 1000, 10 in use and memory for 500 more, by_count is 990, f_ffree is 500 and
    // f_files is 510. The comparison keeps the unsigned subtraction from wrapping.
    const uint64_t by_count = tmp->tm_nodes_max > tmp->tm_nodes_cnt ? tmp->tm_nodes_max - tmp->tm_nodes_cnt : 0;
    const uint64_t by_memory = avail * TMPFS_PAGE_SIZE / TMPFS_NODE_CHARGE;
    const uint64_t freenodes = by_count < by_memory ? by_count : by_memory;
    sbp->f_files = tmp->tm_nodes_cnt + freenodes;
    sbp->f_favail = sbp->f_ffree = freenodes;
    sbp->f_fresvd = 0;
    mutex_exit(&tmp->tm_acc_lock);

    sbp->f_flag = static_cast<uint32_t>(mp->mnt_flag);
    sbp->f_fsidx[0] = mp->mnt_stat.f_fsidx[0];
    sbp->f_fsidx[1] = mp->mnt_stat.f_fsidx[1];
    sbp->f_fsid = mp->mnt_stat.f_fsid;
    sbp->f_namemax = mp->mnt_stat.f_namemax;
    sbp->f_owner = mp->mnt_stat.f_owner;
    // The caller may pass the mount's own mnt_stat; copying the strings onto themselves would be
    // an overlapping memcpy.
    if (sbp != &mp->mnt_stat) {
        memcpy(sbp->f_fstypename, mp->mnt_stat.f_fstypename, sizeof sbp->f_fstypename);
        memcpy(sbp->f_mntonname, mp->mnt_stat.f_mntonname, sizeof sbp->f_mntonname);
        memcpy(sbp->f_mntfromname, mp->mnt_stat.f_mntfromname, sizeof sbp->f_mntfromname);
    }
    return 0;
}

// File data lives in memory objects, so there is nothing to write back.
int tmpfs_sync(struct mount*, int, kauth_cred_t) { return 0; }
int tmpfs_quotactl(struct mount*, struct quotactl_args*) { return EOPNOTSUPP; }
int tmpfs_snapshot(struct mount*, struct vnode*, struct timespec*) { return EOPNOTSUPP; }
int tmpfs_suspendctl(struct mount*, int) { return EOPNOTSUPP; }
int tmpfs_fsync_eopnotsupp(struct vnode*, int) { return EOPNOTSUPP; }

}  // namespace

extern "C" {

extern const struct vnodeopv_desc tmpfs_vnodeop_opv_desc;
extern const struct vnodeopv_desc tmpfs_specop_opv_desc;
extern const struct vnodeopv_desc tmpfs_fifoop_opv_desc;

// The null pointer ends the list; new vectors go before it.
const struct vnodeopv_desc* const tmpfs_vnodeopv_descs[] = {
    &tmpfs_vnodeop_opv_desc,
    &tmpfs_specop_opv_desc,
    &tmpfs_fifoop_opv_desc,
    nullptr,
};

// The table through which the VFS layer reaches this file system. Operations named here but not
// defined in this file, such as tmpfs_init and the genfs rename locks, are linked in from
// elsewhere.
struct vfsops tmpfs_vfsops = {
    .vfs_name = "tmpfs",
    .vfs_min_mount_data = sizeof(struct tmpfs_args),
    .vfs_mount = tmpfs_mount,
    .vfs_start = tmpfs_start,
    .vfs_unmount = tmpfs_unmount,
    .vfs_root = tmpfs_root,
    .vfs_quotactl = tmpfs_quotactl,
    .vfs_statvfs = tmpfs_statvfs,
    .vfs_sync = tmpfs_sync,
    .vfs_vget = tmpfs_vget,
    .vfs_loadvnode = nullptr,
    .vfs_fhtovp = tmpfs_fhtovp,
    .vfs_vptofh = tmpfs_vptofh,
    .vfs_init = tmpfs_init,
    .vfs_reinit = nullptr,
    .vfs_done = tmpfs_done,
    .vfs_mountroot = nullptr,
    .vfs_snapshot = tmpfs_snapshot,
    .vfs_extattrctl = vfs_stdextattrctl,
    .vfs_suspendctl = tmpfs_suspendctl,
    .vfs_renamelock_enter = genfs_renamelock_enter,
    .vfs_renamelock_exit = genfs_renamelock_exit,
    .vfs_fsync = tmpfs_fsync_eopnotsupp,
    .vfs_opv_descs = tmpfs_vnodeopv_descs,
    .vfs_refcount = 0,
    .vfs_list = {nullptr, nullptr},
};

// Loading and unloading come down to attaching and detaching the table, and the result of either
// call is passed on, so a refused detach also refuses the unload.
static int tmpfs_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
        return vfs_attach(&tmpfs_vfsops);
    case MODULE_CMD_FINI:
        return vfs_detach(&tmpfs_vfsops);
    default:
        return ENOTTY;
    }
}

}  // extern "C"

// A const object has internal linkage in C++ by default; extern makes the record visible outside
// this file.
extern const modinfo_t modinfo_tmpfs = {MODULE_API_VERSION, MODULE_CLASS_VFS, tmpfs_modcmd, "tmpfs", nullptr};
