// Stand-ins for the services tmpfs uses before their owners exist; weak,
// so the real ones replace them.  Declarations: the owners' headers where
// they exist, else fs/tmpfs/tmpfs_standin.h.

#include "fs/tmpfs/tmpfs_standin.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/rwlock.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/vfs_standin.h"

extern "C" {

// stand-in: vnode and buffer utilities (file times)
__attribute__((weak)) void vfs_timestamp(struct timespec* ts) { getnanotime(ts); }

// stand-in: special devices (no device node is kept yet)
__attribute__((weak)) void spec_node_init(struct vnode*, dev_t) {}

// stand-in: mounts (recycles the mount's vnodes one at a time from the
// head of its list, until none but skipvp is left)
__attribute__((weak)) int vflush(struct mount* mp, struct vnode* skipvp, int flags) {
    vrele_flush();
    for (;;) {
        struct vnode* vp = nullptr;
        mutex_enter(&mntvnode_lock);
        for (struct vnode* v = mp->mnt_vnodelist.tqh_first; v != nullptr; v = v->v_mntvnodes.tqe_next) {
            if (v == skipvp || (v->v_iflag & VI_MARKER)) continue;
            if ((flags & SKIPSYSTEM) && (v->v_vflag & VV_SYSTEM)) continue;
            mutex_enter(v->v_interlock);
            if (v->v_iflag & VI_CLEAN) {
                mutex_exit(v->v_interlock);
                continue;
            }
            vp = v;
            break;
        }
        mutex_exit(&mntvnode_lock);
        if (vp == nullptr) return 0;
        if (vget(vp, 0) != 0) continue;
        if (vrecycle(vp)) continue;
        if (flags & FORCECLOSE) {
            vgone(vp);
            continue;
        }
        vrele(vp);
        return EBUSY;
    }
}

// stand-in: vnode and buffer utilities (the names of the statistics record)
__attribute__((weak)) int set_statvfs_info(const char* onp, int ukon, const char* fromp, int ukfrom,
                                           const char* vfsname, struct mount* mp, struct lwp*) {
    struct statvfs* sfs = &mp->mnt_stat;
    size_t len = 0;
    int error = ukon == UIO_USERSPACE ? copyinstr(onp, sfs->f_mntonname, sizeof sfs->f_mntonname, &len)
                                      : copystr(onp, sfs->f_mntonname, sizeof sfs->f_mntonname, &len);
    if (error != 0) return error;
    error = ukfrom == UIO_USERSPACE ? copyinstr(fromp, sfs->f_mntfromname, sizeof sfs->f_mntfromname, &len)
                                    : copystr(fromp, sfs->f_mntfromname, sizeof sfs->f_mntfromname, &len);
    if (error != 0) return error;
    strlcpy(sfs->f_fstypename, vfsname, sizeof sfs->f_fstypename);
    return 0;
}

// stand-in: vnode and buffer utilities (an identity from a counter)
__attribute__((weak)) void vfs_getnewfsid(struct mount* mp) {
    static uint32_t next = 0x100;
    mp->mnt_stat.f_fsidx[0] = next++;
    mp->mnt_stat.f_fsidx[1] = 0;
    mp->mnt_stat.f_fsid = mp->mnt_stat.f_fsidx[0];
}

// stand-in: mounts (no extended attributes)
__attribute__((weak)) int vfs_stdextattrctl(struct mount*, int, struct vnode*, int, const char*) {
    return EOPNOTSUPP;
}

// stand-in: advisory locks
__attribute__((weak)) int lf_advlock(void*, struct lockf**, off_t) { return EOPNOTSUPP; }

// stand-in: name cache (nothing is cached: every lookup searches)
__attribute__((weak)) int cache_lookup(struct vnode*, const char*, size_t, uint32_t, uint32_t, int* iswht_ret,
                                       struct vnode** vpp) {
    if (iswht_ret != nullptr) *iswht_ret = 0;
    *vpp = nullptr;
    return 0;
}
__attribute__((weak)) void cache_enter(struct vnode*, struct vnode*, const char*, size_t, uint32_t) {}

// stand-in: generic rename (the engine: renames are refused)
__attribute__((weak)) int genfs_insane_rename(void* v, int (*)(struct vnode*, struct componentname*, struct vnode*,
                                                               struct componentname*, kauth_cred_t, bool)) {
    auto* ap = static_cast<struct vop_rename_args*>(v);
    vrele(ap->a_fdvp);
    vrele(ap->a_fvp);
    if (ap->a_tvp != nullptr) {
        if (ap->a_tvp == ap->a_tdvp) vrele(ap->a_tvp);
        else vput(ap->a_tvp);
    }
    vput(ap->a_tdvp);
    return EOPNOTSUPP;
}
__attribute__((weak)) int genfs_sane_rename(const struct genfs_rename_ops*, struct vnode*, struct componentname*,
                                            void*, struct vnode*, struct componentname*, void*, kauth_cred_t, bool) {
    return EOPNOTSUPP;
}
__attribute__((weak)) void genfs_rename_cache_purge(struct vnode* fdvp, struct vnode* fvp, struct vnode* tdvp,
                                                    struct vnode* tvp) {
    cache_purge1(fdvp, nullptr, 0, PURGE_PARENTS | PURGE_CHILDREN);
    cache_purge1(fvp, nullptr, 0, PURGE_PARENTS | PURGE_CHILDREN);
    cache_purge1(tdvp, nullptr, 0, PURGE_PARENTS | PURGE_CHILDREN);
    if (tvp != nullptr) cache_purge1(tvp, nullptr, 0, PURGE_PARENTS | PURGE_CHILDREN);
}
__attribute__((weak)) int genfs_ufslike_rename_check_possible(uint32_t, uint32_t, uint32_t, uint32_t, bool, uint32_t,
                                                              uint32_t) {
    return EOPNOTSUPP;
}
__attribute__((weak)) int genfs_ufslike_rename_check_permitted(kauth_cred_t, struct vnode*, uint32_t, uid_t,
                                                               struct vnode*, uid_t, struct vnode*, uint32_t, uid_t,
                                                               struct vnode*, uid_t) {
    return EOPNOTSUPP;
}
__attribute__((weak)) int genfs_ufslike_remove_check_possible(uint32_t, uint32_t, uint32_t, uint32_t) {
    return EOPNOTSUPP;
}
__attribute__((weak)) int genfs_ufslike_remove_check_permitted(kauth_cred_t, struct vnode*, uint32_t, uid_t,
                                                               struct vnode*, uid_t) {
    return EOPNOTSUPP;
}

// stand-in: generic vnode operations (the vnode lock; a cleaned vnode
// gives ENOENT)
__attribute__((weak)) int genfs_lock(void* v) {
    auto* ap = static_cast<struct vop_lock_args*>(v);
    struct vnode* vp = ap->a_vp;
    const krw_t op = (ap->a_flags & LK_EXCLUSIVE) ? RW_WRITER : RW_READER;
    if (ap->a_flags & LK_NOWAIT) {
        if (!rw_tryenter(&vp->v_lock, op)) return EBUSY;
    } else {
        rw_enter(&vp->v_lock, op);
    }
    mutex_enter(vp->v_interlock);
    int error = vdead_check(vp, VDEAD_NOWAIT);
    if (error != 0 && (ap->a_flags & LK_NOWAIT) == 0) {
        rw_exit(&vp->v_lock);
        error = vdead_check(vp, 0);
        mutex_exit(vp->v_interlock);
        return error;
    }
    mutex_exit(vp->v_interlock);
    if (error != 0) rw_exit(&vp->v_lock);
    return error;
}
// stand-in: generic vnode operations
__attribute__((weak)) int genfs_unlock(void* v) {
    rw_exit(&static_cast<struct vop_unlock_args*>(v)->a_vp->v_lock);
    return 0;
}
__attribute__((weak)) int genfs_islocked(void* v) {
    struct vnode* vp = static_cast<struct vop_islocked_args*>(v)->a_vp;
    return rw_write_held(&vp->v_lock) ? LK_EXCLUSIVE : rw_read_held(&vp->v_lock) ? LK_SHARED : 0;
}
__attribute__((weak)) int genfs_nullop(void*) { return 0; }
__attribute__((weak)) int genfs_eopnotsupp(void*) { return EOPNOTSUPP; }
__attribute__((weak)) int genfs_einval(void*) { return EINVAL; }
__attribute__((weak)) int genfs_enoioctl(void*) { return EPASSTHROUGH; }
__attribute__((weak)) int genfs_badop(void*) { panic("genfs: bad op"); }
__attribute__((weak)) int genfs_seek(void*) { return 0; }
__attribute__((weak)) int genfs_fcntl(void*) { return EOPNOTSUPP; }
__attribute__((weak)) int genfs_poll(void*) { return 0; }
__attribute__((weak)) int genfs_kqfilter(void*) { return EOPNOTSUPP; }
__attribute__((weak)) int genfs_mmap(void*) { return 0; }
__attribute__((weak)) int genfs_abortop(void*) { return 0; }
__attribute__((weak)) int genfs_revoke(void* v) {
    vrevoke(static_cast<struct vop_revoke_args*>(v)->a_vp);
    return 0;
}
__attribute__((weak)) int genfs_renamelock_enter(struct mount* mp) {
    mutex_enter(&mp->mnt_renamelock);
    return 0;
}
__attribute__((weak)) void genfs_renamelock_exit(struct mount* mp) { mutex_exit(&mp->mnt_renamelock); }

// stand-in: generic vnode operations (permission rules: the owner may
// change what it owns; access by the owner, group and other bits)
__attribute__((weak)) int genfs_can_access(enum vtype, mode_t file_mode, uid_t uid, gid_t gid, mode_t acc_mode,
                                           kauth_cred_t cred) {
    mode_t mask = 0;
    if (kauth_cred_geteuid(cred) == uid) {
        if (acc_mode & VEXEC) mask |= 0100;
        if (acc_mode & VREAD) mask |= 0400;
        if (acc_mode & VWRITE) mask |= 0200;
    } else if (kauth_cred_getegid(cred) == gid) {
        if (acc_mode & VEXEC) mask |= 0010;
        if (acc_mode & VREAD) mask |= 0040;
        if (acc_mode & VWRITE) mask |= 0020;
    } else {
        if (acc_mode & VEXEC) mask |= 0001;
        if (acc_mode & VREAD) mask |= 0004;
        if (acc_mode & VWRITE) mask |= 0002;
    }
    return (file_mode & mask) == mask ? 0 : EACCES;
}
__attribute__((weak)) int genfs_can_chmod(enum vtype, kauth_cred_t cred, uid_t cur_uid, gid_t, mode_t) {
    return kauth_cred_geteuid(cred) == cur_uid ? 0 : EPERM;
}
__attribute__((weak)) int genfs_can_chown(kauth_cred_t cred, uid_t cur_uid, gid_t, uid_t new_uid, gid_t) {
    return kauth_cred_geteuid(cred) == cur_uid && new_uid == cur_uid ? 0 : EPERM;
}
__attribute__((weak)) int genfs_can_chtimes(struct vnode*, unsigned int, uid_t owner_uid, kauth_cred_t cred) {
    return kauth_cred_geteuid(cred) == owner_uid ? 0 : EPERM;
}
__attribute__((weak)) int genfs_can_chflags(kauth_cred_t cred, enum vtype, uid_t owner_uid, bool changing_sysflags) {
    return !changing_sysflags && kauth_cred_geteuid(cred) == owner_uid ? 0 : EPERM;
}
__attribute__((weak)) int genfs_can_sticky(kauth_cred_t cred, uid_t dir_uid, uid_t file_uid) {
    const uid_t euid = kauth_cred_geteuid(cred);
    return euid == dir_uid || euid == file_uid ? 0 : EPERM;
}

}  // extern "C"

extern "C" {
// stand-in: mounts (the root file system's root directory, set by the
// test images' tmpfs root until start-up mounts a root)
__attribute__((weak)) struct vnode* rootvnode;
}
