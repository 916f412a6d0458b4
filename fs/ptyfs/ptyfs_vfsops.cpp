// ptyfs mounts, the multiplexer's handler while any is mounted, vnode
// loading and the module (fs/ptyfs/ptyfs.h).

#include "fs/ptyfs/ptyfs.h"

#include "kern/kern_module_standin.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/rwlock.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/vattr.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/specfs/specdev.h"

namespace {

// The mounts, in mount order.  Writers are mount and unmount; the
// multiplexer's handler reads it, possibly sleeping in the walk up from a
// mount point, so the lock is a reader/writer lock.
krwlock_t ptyfs_list_lock;
struct {
    struct ptyfs_mount* tqh_first;
    struct ptyfs_mount** tqh_last;
} ptyfs_head;
// Counts the mounts in the list. Going from 0 to 1 installs ptm_ptyfspty and going from 1 to 0
// puts the earlier handler back, so it has to change in the same write-locked section as the list.
int ptyfs_count;                   // ptyfs_list_lock
// What pty_sethandler returned at the first mount. ptyfs__makename falls back on it for terminals
// that are not in the mount's bitmap, and the last unmount reinstalls and clears it.
struct ptm_pty* ptyfs_save_ptm;    // ptyfs_list_lock
using mount_list = itailq<&ptyfs_mount::pmnt_le>;

struct sysctllog* ptyfs_sysctl_log;

// The path buffer is twice the limit given to getcwd_common.
constexpr size_t kChrootPathBuf = 1056;
constexpr int kChrootPathLimit = 528;

// ---- the multiplexer's handler

int ptyfs__allocvp(struct mount* mp, struct lwp*, struct vnode** vpp, dev_t dev, char ms) {
    enum ptyfstype type;
    switch (ms) {
    case 'p':
        type = PTYFSptc;
        break;
    case 't':
        type = PTYFSpts;
        break;
    default:
        return EINVAL;
    }
    const int pty = static_cast<int>(devsw_minor(dev));
    int error = ptyfs_allocvp(mp, vpp, type, pty);
    if (error != 0) return error;
    // ptyfs_allocvp gives a referenced but unlocked vnode, while this handler returns it locked.
    // When the lock fails, the reference goes back and the caller sees a null vnode.
    if ((error = vn_lock(*vpp, LK_EXCLUSIVE)) != 0) {
        vrele(*vpp);
        *vpp = nullptr;
        return error;
    }
    // Only a master marks its terminal, and only after the last step that can fail. ptyfs_inactive
    // clears the bit when the master vnode goes idle, so a bit set without such a vnode would keep
    // the terminal's name in the directory.
    if (type == PTYFSptc) ptyfs_set_active(mp, pty);
    return 0;
}

// The mount point as the chrooted caller sees it: the name less the path
// of the caller's root.  NULL when that path cannot be built.
const char* chroot_relative_name(struct mount* mp, struct lwp* l, char* buf) {
    struct cwdinfo* cwdi = l->l_proc->p_cwdi;
    // getcwd_common builds the path backwards: bp starts at the terminating NUL in the last byte
    // and moves down to the path's first character.
    char* bp = buf + kChrootPathBuf - 1;
    *bp = '\0';
    // Held across the walk so that root_dir cannot be changed while its path is being built.
    rw_enter(&cwdi->dirs_lock, RW_READER);
    const int error = getcwd_common(cwdi->root_dir, rootvnode, &bp, buf, kChrootPathLimit, 0, l);
    rw_exit(&cwdi->dirs_lock);
    if (error != 0) return nullptr;
    const size_t len = strlen(bp);
    const char* name = mp->mnt_stat.f_mntonname;
    // With the caller's root at "/jail" and the mount on "/jail/dev/pts", len is 5 and the result
    // is "/dev/pts". A root path as long as the whole name array yields the full name, which keeps
    // the pointer inside the array. The result points into the mount, not into buf, so buf may be
    // freed independently of it.
    return len >= sizeof mp->mnt_stat.f_mntonname ? name : name + len;
}

int ptyfs__makename(struct mount* mp, struct lwp* l, char* buf, size_t bufsiz, dev_t dev, char ms) {
    const int pty = static_cast<int>(devsw_minor(dev));
    int len;
    switch (ms) {
    case 'p':
        // A master has no name in the file system, since ptyfs_lookup produces slaves only; this
        // fixed name stands in.
        len = kern::snprintf(buf, bufsiz, "/dev/null");
        break;
    case 't':
        // Without a root directory of its own the caller sees the mount point under its recorded
        // name; otherwise the part above the caller's root has to be cut off first.
        // ptyfs_next_active returning pty itself means exactly that the bit of pty is set.
        if (l->l_proc->p_cwdi->root_dir == nullptr) {
            // A terminal this mount did not hand out keeps its earlier name.
            if (ptyfs_save_ptm != nullptr && ptyfs_next_active(mp, pty) != pty)
                return ptyfs_save_ptm->makename(mp, l, buf, bufsiz, dev, ms);
            len = kern::snprintf(buf, bufsiz, "%s/%llu", mp->mnt_stat.f_mntonname,
                                 static_cast<unsigned long long>(pty));
        } else {
            auto* path = static_cast<char*>(kmem_alloc(kChrootPathBuf, KM_SLEEPOK));
            const char* name = chroot_relative_name(mp, l, path);
            if (name == nullptr) {
                kmem_free(path, kChrootPathBuf);
                return EOPNOTSUPP;
            }
            len = kern::snprintf(buf, bufsiz, "%s/%llu", name, static_cast<unsigned long long>(pty));
            kmem_free(path, kChrootPathBuf);
        }
        break;
    default:
        return EINVAL;
    }
    // snprintf returns the length the full name needs, without the NUL. "/dev/pts/12" needs 11, so
    // a buffer of 11 bytes gives ENOSPC and one of 12 succeeds.
    return len < 0 || static_cast<size_t>(len) >= bufsiz ? ENOSPC : 0;
}

// Attributes for a new slave: the caller's real user ID, with the group and mode the mount was
// given. The other fields keep the unset value from vattr_null, which ptyfs_setattr skips.
void ptyfs__getvattr(struct mount* mp, struct lwp* l, struct vattr* vap) {
    struct ptyfs_mount* pmnt = VFSTOPTY(mp);
    vattr_null(vap);
    vap->va_uid = kauth_cred_getuid(l->l_cred);
    vap->va_gid = pmnt->pmnt_gid;
    vap->va_mode = pmnt->pmnt_mode;
}

// Picks the mount that serves this caller: the oldest one when the caller has no root directory of
// its own, otherwise the oldest whose covered vnode lies under that root. A chrooted caller with
// no ptyfs inside its root gets EOPNOTSUPP.
int ptyfs__getmp(struct lwp* l, struct mount** mpp) {
    struct vnode* rvp = l->l_proc->p_cwdi->root_dir;
    rw_enter(&ptyfs_list_lock, RW_READER);
    for (struct ptyfs_mount* pmnt : mount_list(ptyfs_head)) {
        if (rvp == nullptr || vn_isunder(pmnt->pmnt_mp->mnt_vnodecovered, rvp, l)) {
            *mpp = pmnt->pmnt_mp;
            rw_exit(&ptyfs_list_lock);
            return 0;
        }
    }
    rw_exit(&ptyfs_list_lock);
    *mpp = nullptr;
    return EOPNOTSUPP;
}

// ---- mounts

int mount_getargs(struct mount* mp, struct ptyfs_args* args, size_t* data_len) {
    struct ptyfs_mount* pmnt = VFSTOPTY(mp);
    if (pmnt == nullptr) return EIO;
    args->gid = pmnt->pmnt_gid;
    args->mode = pmnt->pmnt_mode;
    // The version comes from the caller's buffer and selects the layout: version 1 has no room for
    // flags, so only 12 bytes are reported.
    if (args->version > 1) {
        args->flags = pmnt->pmnt_flags;
        *data_len = sizeof *args;
    } else {
        *data_len = PTYFS_ARGS_V1_SIZE;
    }
    return 0;
}

// The caller must be the record's only user: ptyfs_mount calls this before the record is listed,
// ptyfs_unmount after it is unlinked. That is why the bitmap is read without pmnt_lock.
void free_mount(struct ptyfs_mount* pmnt) NO_THREAD_SAFETY_ANALYSIS {
    if (pmnt->pmnt_bitmap_size != 0) kmem_free(pmnt->pmnt_bitmap, pmnt->pmnt_bitmap_size);
    mutex_destroy(&pmnt->pmnt_lock);
    kern_free(pmnt);
}

// The record is not yet visible to anyone.
struct ptyfs_mount* new_mount(struct mount* mp, const struct ptyfs_args* args) NO_THREAD_SAFETY_ANALYSIS {
    auto* pmnt = static_cast<struct ptyfs_mount*>(kern_malloc(sizeof(struct ptyfs_mount), M_ZEROFILL));
    mutex_init(&pmnt->pmnt_lock, MUTEX_DEFAULT, SPL_NONE);
    pmnt->pmnt_mp = mp;
    pmnt->pmnt_gid = args->gid;
    pmnt->pmnt_mode = args->mode;
    pmnt->pmnt_flags = args->version >= 2 ? args->flags : 0;
    pmnt->pmnt_bitmap_size = 0;
    pmnt->pmnt_bitmap = nullptr;
    return pmnt;
}

}  // namespace

extern "C" {

struct ptm_pty ptm_ptyfspty = {ptyfs__allocvp, ptyfs__makename, ptyfs__getvattr, ptyfs__getmp};

int ptyfs_mount(struct mount* mp, const char* path, void* data, size_t* data_len) {
    auto* args = static_cast<struct ptyfs_args*>(data);
    if (args == nullptr) return EINVAL;
    // Accepts 16 bytes, or 12 when the version is at most 1. A 12-byte buffer claiming version 2
    // is refused here, before anything touches the flags that would lie past its end.
    if (*data_len != sizeof *args && (*data_len != PTYFS_ARGS_V1_SIZE || args->version > 1)) return EINVAL;
    if (mp->mnt_flag & MNT_GETARGS) return mount_getargs(mp, args, data_len);
    if (mp->mnt_flag & MNT_UPDATE) return EOPNOTSUPP;
    if (args->version > PTYFS_ARGSVERSION) return EINVAL;

    struct ptyfs_mount* pmnt = new_mount(mp, args);
    mp->mnt_data = pmnt;
    mp->mnt_flag |= MNT_LOCAL;
    vfs_getnewfsid(mp);
    const int error = set_statvfs_info(path, UIO_USERSPACE, "ptyfs", UIO_SYSSPACE, mp->mnt_op->vfs_name, mp, curlwp);
    if (error != 0) {
        // The record is not in the list yet, so it can be freed directly.
        free_mount(pmnt);
        mp->mnt_data = nullptr;
        return error;
    }

    rw_enter(&ptyfs_list_lock, RW_WRITER);
    mount_list(ptyfs_head).insert_tail(pmnt);
    // The handler goes in after the record is complete and listed; ptyfs__getmp then waits on the
    // list lock until this section ends.
    if (ptyfs_count++ == 0) ptyfs_save_ptm = pty_sethandler(&ptm_ptyfspty);
    rw_exit(&ptyfs_list_lock);
    return 0;
}

int ptyfs_start(struct mount*, int) { return 0; }

int ptyfs_unmount(struct mount* mp, int mntflags) {
    // Vnodes go first, because ptyfs_inactive and the directory operations reach the bitmap
    // through mnt_data. If vflush fails, the mount stays listed and usable.
    const int error = vflush(mp, nullptr, (mntflags & MNT_FORCE) ? FORCECLOSE : 0);
    if (error != 0) return error;
    struct ptyfs_mount* pmnt = VFSTOPTY(mp);

    rw_enter(&ptyfs_list_lock, RW_WRITER);
    if (--ptyfs_count == 0) {
        (void)pty_sethandler(ptyfs_save_ptm);
        ptyfs_save_ptm = nullptr;
    }
    mount_list(ptyfs_head).remove(pmnt);
    rw_exit(&ptyfs_list_lock);

    // Taking the write lock above waited out walkers in ptyfs__getmp, and new ones no longer find
    // the record, so it can be freed now.
    free_mount(pmnt);
    mp->mnt_data = nullptr;
    return 0;
}

int ptyfs_root(struct mount* mp, struct vnode** vpp) {
    int error = ptyfs_allocvp(mp, vpp, PTYFSroot, 0);
    if (error != 0) return error;
    if ((error = vn_lock(*vpp, LK_EXCLUSIVE)) != 0) {
        vrele(*vpp);
        *vpp = nullptr;
        return error;
    }
    return 0;
}

int ptyfs_loadvnode(struct mount*, struct vnode* vp, const void* key, size_t key_len, const void** new_key) {
    if (key_len != sizeof(struct ptyfskey)) return EINVAL;
    struct ptyfskey k;
    // The key arrives as untyped bytes; copying it out avoids relying on their alignment.
    memcpy(&k, key, sizeof k);
    struct ptyfs_node* ptyfs = ptyfs_get_node(static_cast<enum ptyfstype>(k.ptk_type), k.ptk_pty);

    switch (ptyfs->ptyfs_type) {
    case PTYFSpts:
    case PTYFSptc:
        vp->v_type = VCHR;
        // The reverse of the mapping in ptyfs__allocvp: 't' is the slave's device and 'p' the
        // master's.
        spec_node_init(vp, pty_makedev(ptyfs->ptyfs_type == PTYFSpts ? 't' : 'p', ptyfs->ptyfs_pty));
        break;
    case PTYFSroot:
        vp->v_type = VDIR;
        vp->v_vflag |= VV_ROOT;
        break;
    default:
        panic("ptyfs_loadvnode");
    }
    vp->v_tag = VT_PTYFS;
    vp->v_op = ptyfs_vnodeop_p;
    // The node outlives the vnode, so its embedded key can serve as the cache's key for as long as
    // the vnode exists.
    vp->v_data = ptyfs;
    uvm_vnp_setsize(vp, 0);
    *new_key = &ptyfs->ptyfs_key;
    return 0;
}

// Nodes live only in memory, so there is nothing to write back.
int ptyfs_sync(struct mount*, int, kauth_cred_t) { return 0; }
int ptyfs_vget(struct mount*, uint64_t, struct vnode**) { return EOPNOTSUPP; }
int ptyfs_quotactl(struct mount*, struct quotactl_args*) { return EOPNOTSUPP; }
int ptyfs_fhtovp(struct mount*, struct fid*, struct vnode**) { return EOPNOTSUPP; }
int ptyfs_vptofh(struct vnode*, struct fid*, size_t*) { return EOPNOTSUPP; }
int ptyfs_snapshot(struct mount*, struct vnode*, struct timespec*) { return EOPNOTSUPP; }
int ptyfs_extattrctl(struct mount*, int, struct vnode*, int, const char*) { return EOPNOTSUPP; }
int ptyfs_suspendctl(struct mount*, int) { return EOPNOTSUPP; }
int ptyfs_fsync(struct vnode*, int) { return EOPNOTSUPP; }

void ptyfs_init(void) {
    rw_init(&ptyfs_list_lock);
    mount_list(ptyfs_head).init();
    ptyfs_hashinit();
}

void ptyfs_reinit(void) {}

void ptyfs_done(void) {
    ptyfs_hashdone();
    rw_destroy(&ptyfs_list_lock);
}

const struct vnodeopv_desc* const ptyfs_vnodeopv_descs[] = {&ptyfs_vnodeop_opv_desc, nullptr};

struct vfsops ptyfs_vfsops = {
    .vfs_name = "ptyfs",
    .vfs_min_mount_data = sizeof(struct ptyfs_args),
    .vfs_mount = ptyfs_mount,
    .vfs_start = ptyfs_start,
    .vfs_unmount = ptyfs_unmount,
    .vfs_root = ptyfs_root,
    .vfs_quotactl = ptyfs_quotactl,
    .vfs_statvfs = genfs_statvfs,
    .vfs_sync = ptyfs_sync,
    .vfs_vget = ptyfs_vget,
    .vfs_loadvnode = ptyfs_loadvnode,
    .vfs_fhtovp = ptyfs_fhtovp,
    .vfs_vptofh = ptyfs_vptofh,
    .vfs_init = ptyfs_init,
    .vfs_reinit = ptyfs_reinit,
    .vfs_done = ptyfs_done,
    .vfs_mountroot = nullptr,
    .vfs_snapshot = ptyfs_snapshot,
    .vfs_extattrctl = ptyfs_extattrctl,
    .vfs_suspendctl = ptyfs_suspendctl,
    .vfs_renamelock_enter = genfs_renamelock_enter,
    .vfs_renamelock_exit = genfs_renamelock_exit,
    .vfs_fsync = ptyfs_fsync,
    .vfs_opv_descs = ptyfs_vnodeopv_descs,
    .vfs_refcount = 0,
    .vfs_list = {nullptr, nullptr},
};

}  // extern "C"

namespace {

int ptyfs_modcmd(modcmd_t cmd, void*) {
    int error;
    switch (cmd) {
    case MODULE_CMD_INIT:
        if ((error = vfs_attach(&ptyfs_vfsops)) != 0) return error;
        (void)sysctl_createv(&ptyfs_sysctl_log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "ptyfs",
                             "Pty file system", nullptr, 0, nullptr, 0, CTL_VFS, 23, SYSCTL_PATH_END);
        return 0;
    case MODULE_CMD_FINI:
        // Detach comes first because it can fail; the sysctl node then stays in place along with
        // the file system.
        if ((error = vfs_detach(&ptyfs_vfsops)) != 0) return error;
        sysctl_teardown(&ptyfs_sysctl_log);
        return 0;
    default:
        return ENOTTY;
    }
}

}  // namespace

extern const modinfo_t modinfo_ptyfs = {MODULE_API_VERSION, MODULE_CLASS_VFS, ptyfs_modcmd, "ptyfs", nullptr};
