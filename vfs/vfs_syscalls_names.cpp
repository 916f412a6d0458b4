// The calls that add and remove directory entries (mknod, mkfifo, link,
// symlink, mkdir, rmdir, unlink, undelete and their *at forms) and the
// rename calls.  Each looks its names up, makes the checks that do not
// need the file system, and hands the locked and referenced vnodes to one
// directory operation, which consumes them as the vnode interface says.

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/ktrace.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/syscallargs_vfs1.h"

namespace {

// Whiteout operations of VOP_WHITEOUT.
constexpr int kWhiteoutCreate = 1;
constexpr int kWhiteoutDelete = 2;
// The bad-block marker's file type.
constexpr mode_t kIfBad = 0170000;
// Device number meaning "none".
constexpr dev_t kNoDev = ~static_cast<dev_t>(0);
// The access bits of a mode.
constexpr mode_t kAccessPerms = 0777;

mode_t file_mask() { return curlwp->l_proc->p_cwdi->file_mask; }

// A creating lookup's request for pb, relative to the caller's choice.
void create_request(struct namei_request* req, struct pathbuf* pb, uint32_t extra) {
    *req = {};
    req->pathbuf = pb;
    req->comp.op = NL_OP_CREATE;
    req->comp.flags = NL_LOCK_PARENT | NL_TRY_EMULROOT | extra;
    req->comp.cred = kauth_cred_get();
}

// The common abort of a creating call: the parent (locked) and the found
// vnode (unlocked unless it is the parent) are released.
void abort_create(struct namei_request* req) {
    struct vnode* dvp = req->parent_vp;
    struct vnode* vp = req->result_vp;
    (void)VOP_ABORTOP(dvp, &req->comp);
    vput(dvp);
    if (vp != nullptr) vrele(vp);
}

// After a successful creation: the new vnode and the parent go.
void finish_create(struct namei_request* req, int error, struct vnode* vp) {
    if (error == 0 && vp != nullptr) vrele(vp);
    vput(req->parent_vp);
}

// The creation path of a FIFO or a directory: the new name looked up
// (EEXIST when it is there), the node made with type and mode.  Takes pb.
int create_node(struct lwp* l, int fdat, struct pathbuf* pb, uint32_t extra, enum vtype type, mode_t mode,
                int (*make)(struct vnode*, struct vnode**, struct componentname*, struct vattr*)) {
    struct namei_request req;
    create_request(&req, pb, extra);
    int error = fd_nameiat(l, fdat, &req);
    if (error != 0) {
        pathbuf_destroy(pb);
        return error;
    }
    if (req.result_vp != nullptr) {
        abort_create(&req);
        pathbuf_destroy(pb);
        return EEXIST;
    }
    struct vattr va;
    vattr_null(&va);
    va.va_type = type;
    va.va_mode = mode & ~file_mask();
    struct vnode* vp = nullptr;
    error = make(req.parent_vp, &vp, &req.comp, &va);
    finish_create(&req, error, vp);
    pathbuf_destroy(pb);
    return error;
}

}  // namespace

extern "C" {

// ---- mknod, mkfifo ----

int do_sys_mknodat(struct lwp* l, int fdat, const char* pathname, mode_t mode, dev_t dev, register_t*,
                   enum uio_seg seg) {
    int error = kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_MKNOD, 0, nullptr, nullptr, nullptr);
    if (error != 0) return error;
    struct pathbuf* pb = nullptr;
    error = pathbuf_maybe_copyin(pathname, seg, &pb);
    if (error != 0) return error;
    struct namei_request req;
    create_request(&req, pb, 0);
    error = fd_nameiat(l, fdat, &req);
    if (error != 0) {
        pathbuf_destroy(pb);
        return error;
    }
    if (req.result_vp != nullptr) {
        abort_create(&req);
        pathbuf_destroy(pb);
        return EEXIST;
    }

    struct vattr va;
    vattr_null(&va);
    va.va_mode = (mode & ALLPERMS) & ~file_mask();
    va.va_rdev = dev;
    bool needs_dev = true;
    switch (mode & S_IFMT) {
    case S_IFCHR: va.va_type = VCHR; break;
    case S_IFBLK: va.va_type = VBLK; break;
    case kIfBad: va.va_type = VBAD; break;
    case S_IFREG:
        va.va_type = VREG;
        va.va_rdev = static_cast<uint64_t>(VNOVAL);
        needs_dev = false;
        break;
    case S_IFWHT: {
        error = VOP_WHITEOUT(req.parent_vp, &req.comp, kWhiteoutCreate);
        if (error != 0) (void)VOP_ABORTOP(req.parent_vp, &req.comp);
        vput(req.parent_vp);
        pathbuf_destroy(pb);
        return error;
    }
    default:
        abort_create(&req);
        pathbuf_destroy(pb);
        return EINVAL;
    }
    if (needs_dev && dev == kNoDev) {
        abort_create(&req);
        pathbuf_destroy(pb);
        return EINVAL;
    }
    struct vnode* vp = nullptr;
    error = va.va_type == VREG ? VOP_CREATE(req.parent_vp, &vp, &req.comp, &va)
                               : VOP_MKNOD(req.parent_vp, &vp, &req.comp, &va);
    finish_create(&req, error, vp);
    pathbuf_destroy(pb);
    return error;
}

int do_sys_mknod(struct lwp* l, const char* pathname, mode_t mode, dev_t dev, register_t* retval,
                 enum uio_seg seg) {
    return do_sys_mknodat(l, AT_FDCWD, pathname, mode, dev, retval, seg);
}

int sys___mknod50(struct lwp* l, const struct sys___mknod50_args* uap, register_t* retval) {
    return do_sys_mknodat(l, AT_FDCWD, SCARG(uap, path), SCARG(uap, mode), SCARG(uap, dev), retval,
                          UIO_USERSPACE);
}

int sys_mknodat(struct lwp* l, const struct sys_mknodat_args* uap, register_t* retval) {
    return do_sys_mknodat(l, SCARG(uap, fd), SCARG(uap, path), SCARG(uap, mode), SCARG(uap, dev), retval,
                          UIO_USERSPACE);
}

int do_sys_mkfifoat(struct lwp* l, int fdat, const char* path, mode_t mode) {
    struct pathbuf* pb = nullptr;
    const int error = pathbuf_copyin(path, &pb);
    if (error != 0) return error;
    return create_node(l, fdat, pb, 0, VFIFO, mode & ALLPERMS, VOP_MKNOD);
}

int sys_mkfifo(struct lwp* l, const struct sys_mkfifo_args* uap, register_t*) {
    return do_sys_mkfifoat(l, AT_FDCWD, SCARG(uap, path), SCARG(uap, mode));
}

int sys_mkfifoat(struct lwp* l, const struct sys_mkfifoat_args* uap, register_t*) {
    return do_sys_mkfifoat(l, SCARG(uap, fd), SCARG(uap, path), SCARG(uap, mode));
}

// ---- link, symlink ----

int do_sys_linkat(struct lwp* l, int fdpath, const char* path, int fdlink, const char* link, int follow,
                  register_t*) {
    struct vnode* vp = nullptr;
    int error = fd_nameiat_simple_user(l, fdpath, path,
                                       (follow & AT_SYMLINK_FOLLOW) ? NSM_FOLLOW_TRYEMULROOT
                                                                    : NSM_NOFOLLOW_TRYEMULROOT,
                                       &vp);
    if (error != 0) return error;
    struct pathbuf* pb = nullptr;
    error = pathbuf_copyin(link, &pb);
    if (error != 0) {
        vrele(vp);
        return error;
    }
    struct namei_request req;
    create_request(&req, pb, 0);
    error = fd_nameiat(l, fdlink, &req);
    if (error == 0) {
        if (req.result_vp != nullptr) error = EEXIST;
        else if (vp->v_type == VDIR) error = EPERM;
        else if (req.parent_vp->v_mount != vp->v_mount) error = EXDEV;
        if (error != 0) abort_create(&req);
        else error = VOP_LINK(req.parent_vp, vp, &req.comp);  // consumes the parent
    }
    pathbuf_destroy(pb);
    vrele(vp);
    return error;
}

int sys_link(struct lwp* l, const struct sys_link_args* uap, register_t* retval) {
    return do_sys_linkat(l, AT_FDCWD, SCARG(uap, path), AT_FDCWD, SCARG(uap, link), AT_SYMLINK_FOLLOW, retval);
}

int sys_linkat(struct lwp* l, const struct sys_linkat_args* uap, register_t* retval) {
    return do_sys_linkat(l, SCARG(uap, fd1), SCARG(uap, name1), SCARG(uap, fd2), SCARG(uap, name2),
                         SCARG(uap, flags) & AT_SYMLINK_FOLLOW, retval);
}

int do_sys_symlinkat(struct lwp* l, const char* patharg, int fdat, const char* link, enum uio_seg seg) {
    char* target = static_cast<char*>(pool_cache_get(pnbuf_cache, PR_SLEEPOK));
    if (target == nullptr) return ENOMEM;
    struct pathbuf* pb = nullptr;
    int error = 0;
    if (seg == UIO_USERSPACE) {
        error = copyinstr(patharg, target, MAXPATHLEN, nullptr);
        if (error == 0) error = pathbuf_copyin(link, &pb);
    } else {
        if (strlcpy(target, patharg, MAXPATHLEN) >= MAXPATHLEN) error = ENAMETOOLONG;
        if (error == 0) {
            pb = pathbuf_create(link);
            if (pb == nullptr) error = ENOMEM;
        }
    }
    if (error != 0) {
        pool_cache_put(pnbuf_cache, target);
        return error;
    }
    if (ktrace_on) ktr_kuser("symlink-target", target, strlen(target));

    struct namei_request req;
    create_request(&req, pb, 0);
    error = fd_nameiat(l, fdat, &req);
    if (error == 0) {
        if (req.result_vp != nullptr) {
            abort_create(&req);
            error = EEXIST;
        } else {
            struct vattr va;
            vattr_null(&va);
            va.va_type = VLNK;
            // Whatever the caller might want: a link's own mode means nothing.
            va.va_mode = kAccessPerms & ~file_mask();
            struct vnode* vp = nullptr;
            error = VOP_SYMLINK(req.parent_vp, &vp, &req.comp, &va, target);
            finish_create(&req, error, vp);
        }
    }
    pathbuf_destroy(pb);
    pool_cache_put(pnbuf_cache, target);
    return error;
}

int do_sys_symlink(const char* patharg, const char* link, enum uio_seg seg) {
    return do_sys_symlinkat(curlwp, patharg, AT_FDCWD, link, seg);
}

int sys_symlink(struct lwp* l, const struct sys_symlink_args* uap, register_t*) {
    return do_sys_symlinkat(l, SCARG(uap, path), AT_FDCWD, SCARG(uap, link), UIO_USERSPACE);
}

int sys_symlinkat(struct lwp* l, const struct sys_symlinkat_args* uap, register_t*) {
    return do_sys_symlinkat(l, SCARG(uap, path1), SCARG(uap, fd), SCARG(uap, path2), UIO_USERSPACE);
}

// ---- mkdir ----

int do_sys_mkdirat(struct lwp* l, int fdat, const char* path, mode_t mode, enum uio_seg seg) {
    struct pathbuf* pb = nullptr;
    const int error = pathbuf_maybe_copyin(path, seg, &pb);
    if (error != 0) return error;
    return create_node(l, fdat, pb, NL_CREATE_DIR, VDIR, mode & kAccessPerms, VOP_MKDIR);
}

int do_sys_mkdir(const char* path, mode_t mode, enum uio_seg seg) {
    return do_sys_mkdirat(curlwp, AT_FDCWD, path, mode, seg);
}

int sys_mkdir(struct lwp* l, const struct sys_mkdir_args* uap, register_t*) {
    return do_sys_mkdirat(l, AT_FDCWD, SCARG(uap, path), SCARG(uap, mode), UIO_USERSPACE);
}

int sys_mkdirat(struct lwp* l, const struct sys_mkdirat_args* uap, register_t*) {
    return do_sys_mkdirat(l, SCARG(uap, fd), SCARG(uap, path), SCARG(uap, mode), UIO_USERSPACE);
}

// ---- unlink, rmdir, undelete ----

int do_sys_unlinkat(struct lwp* l, int fdat, const char* arg, int flags, enum uio_seg seg) {
    struct pathbuf* pb = nullptr;
    int error = pathbuf_maybe_copyin(arg, seg, &pb);
    if (error != 0) return error;
    struct namei_request req = {};
    req.pathbuf = pb;
    req.comp.op = NL_OP_DELETE;
    req.comp.flags = NL_LOCK_PARENT | NL_LOCK_LEAF | NL_TRY_EMULROOT;
    req.comp.cred = kauth_cred_get();
    error = fd_nameiat(l, fdat, &req);
    if (error != 0) {
        pathbuf_destroy(pb);
        return error;
    }
    struct vnode* dvp = req.parent_vp;
    struct vnode* vp = req.result_vp;
    if ((vp->v_vflag & VV_ROOT) != 0) error = EBUSY;
    else if (vp->v_type == VDIR && vp->v_mountedhere != nullptr) error = EBUSY;
    else if (vp == dvp) error = EINVAL;
    else if (vp->v_type == VDIR && !(flags & AT_REMOVEDIR)) error = EPERM;
    else if (vp->v_type != VDIR && (flags & AT_REMOVEDIR)) error = ENOTDIR;
    if (error != 0) {
        (void)VOP_ABORTOP(dvp, &req.comp);
        if (dvp == vp) vrele(dvp);
        else vput(dvp);
        vput(vp);
    } else if (vp->v_type == VDIR) {
        error = VOP_RMDIR(dvp, vp, &req.comp);
    } else {
        error = VOP_REMOVE(dvp, vp, &req.comp);
    }
    pathbuf_destroy(pb);
    return error;
}

int do_sys_unlink(const char* path, enum uio_seg seg) { return do_sys_unlinkat(curlwp, AT_FDCWD, path, 0, seg); }

int sys_unlink(struct lwp* l, const struct sys_unlink_args* uap, register_t*) {
    return do_sys_unlinkat(l, AT_FDCWD, SCARG(uap, path), 0, UIO_USERSPACE);
}

int sys_rmdir(struct lwp* l, const struct sys_rmdir_args* uap, register_t*) {
    return do_sys_unlinkat(l, AT_FDCWD, SCARG(uap, path), AT_REMOVEDIR, UIO_USERSPACE);
}

int sys_unlinkat(struct lwp* l, const struct sys_unlinkat_args* uap, register_t*) {
    return do_sys_unlinkat(l, SCARG(uap, fd), SCARG(uap, path), SCARG(uap, flag), UIO_USERSPACE);
}

int sys_undelete(struct lwp*, const struct sys_undelete_args* uap, register_t*) {
    struct pathbuf* pb = nullptr;
    int error = pathbuf_copyin(SCARG(uap, path), &pb);
    if (error != 0) return error;
    struct namei_request req = {};
    req.pathbuf = pb;
    req.comp.op = NL_OP_DELETE;
    req.comp.flags = NL_LOCK_PARENT | NL_DO_WHITEOUT | NL_TRY_EMULROOT;
    req.comp.cred = kauth_cred_get();
    error = namei(&req);
    if (error != 0) {
        pathbuf_destroy(pb);
        return error;
    }
    if (req.result_vp != nullptr || !(req.comp.flags & NL_WHITEOUT_FOUND)) {
        // The parent is locked once even when the result is the parent
        // itself ("."), which holds a second reference: unlock once, drop
        // both.
        struct vnode* dvp = req.parent_vp;
        struct vnode* vp = req.result_vp;
        (void)VOP_ABORTOP(dvp, &req.comp);
        vput(dvp);
        if (vp != nullptr) vrele(vp);
        pathbuf_destroy(pb);
        return EEXIST;
    }
    error = VOP_WHITEOUT(req.parent_vp, &req.comp, kWhiteoutDelete);
    if (error != 0) (void)VOP_ABORTOP(req.parent_vp, &req.comp);
    vput(req.parent_vp);
    pathbuf_destroy(pb);
    return error;
}

// ---- rename ----

namespace {

bool dot_or_dotdot(const struct componentname* cnp) {
    return (cnp->namelen == 1 && cnp->name[0] == '.') ||
           (cnp->namelen == 2 && cnp->name[0] == '.' && cnp->name[1] == '.') || (cnp->flags & NL_DOTDOT);
}

}  // namespace

int do_sys_renameat(struct lwp* l, int fromfd, const char* from, int tofd, const char* to, enum uio_seg seg,
                    int retain) {
    struct pathbuf* fpb = nullptr;
    struct pathbuf* tpb = nullptr;
    int error = pathbuf_maybe_copyin(from, seg, &fpb);
    if (error != 0) return error;
    error = pathbuf_maybe_copyin(to, seg, &tpb);
    if (error != 0) {
        pathbuf_destroy(fpb);
        return error;
    }

    // The source: its directory stays referenced, unlocked.
    struct namei_request fnd = {};
    fnd.pathbuf = fpb;
    fnd.comp.op = NL_OP_DELETE;
    fnd.comp.flags = NL_LOCK_PARENT | NL_TRY_EMULROOT | NL_IN_RENAME;
    fnd.comp.cred = kauth_cred_get();
    error = fd_nameiat(l, fromfd, &fnd);
    if (error != 0) goto out;
    {
        struct vnode* fdvp = fnd.parent_vp;
        struct vnode* fvp = fnd.result_vp;
        (void)VOP_UNLOCK(fdvp);
        struct mount* mp = nullptr;
        struct namei_request tnd = {};
        struct vnode* tdvp = nullptr;
        struct vnode* tvp = nullptr;
        bool renamelocked = false;
        bool tdvp_locked = false;

        if (dot_or_dotdot(&fnd.comp)) {
            error = EINVAL;
            goto abort_source;
        }

        tnd.pathbuf = tpb;
        tnd.comp.op = NL_OP_RENAME;
        tnd.comp.flags = NL_LOCK_PARENT | NL_NO_CACHE | NL_TRY_EMULROOT | NL_IN_RENAME |
                         (fvp->v_type == VDIR ? NL_CREATE_DIR : 0);
        tnd.comp.cred = kauth_cred_get();
        error = fd_nameiat(l, tofd, &tnd);
        if (error != 0) goto abort_source;
        // Only "." names its own directory, and it is refused below: both
        // directories go unlocked from here.
        tdvp = tnd.parent_vp;
        tvp = tnd.result_vp;
        (void)VOP_UNLOCK(tdvp);

        if (dot_or_dotdot(&tnd.comp)) {
            error = EINVAL;
            goto abort_target;
        }
        if (fdvp->v_mount == nullptr || tdvp->v_mount == nullptr) {
            error = ENOENT;
            goto abort_target;
        }
        if (fdvp->v_mount != tdvp->v_mount) {
            error = EXDEV;
            goto abort_target;
        }
        mp = fdvp->v_mount;

        // Nothing is locked while the file system's rename lock is taken.
        error = mp->mnt_op->vfs_renamelock_enter(mp);
        if (error != 0) goto abort_target;
        renamelocked = true;

        // The target again, under its directory's lock: it may have
        // changed while nothing was locked.
        (void)vn_lock(tdvp, LK_EXCLUSIVE | LK_RETRY);
        tdvp_locked = true;
        {
            struct vnode* ntvp = nullptr;
            error = relookup(tdvp, &ntvp, &tnd.comp, 0);
            if (error == EJUSTRETURN) {
                ntvp = nullptr;
                error = 0;
            }
            if (error != 0) {
                (void)VOP_UNLOCK(tdvp);
                tdvp_locked = false;
                mp->mnt_op->vfs_renamelock_exit(mp);
                renamelocked = false;
                goto abort_target;
            }
            if (tvp != nullptr) vrele(tvp);
            tvp = ntvp;
        }

        // Across directories the file system answers mismatched types
        // itself, after asking whether the source lies above the target:
        // a directory moved below itself is EINVAL whatever it would land on.
        if (tvp != nullptr && fdvp == tdvp) {
            if (fvp->v_type == VDIR && tvp->v_type != VDIR) error = ENOTDIR;
            else if (fvp->v_type != VDIR && tvp->v_type == VDIR) error = EISDIR;
        }
        if (error == 0 && fvp == tdvp) error = EINVAL;
        if (error == 0 && fvp == tvp) {
            // Two names of one file, or one name twice.
            const bool same_entry = fdvp == tdvp && fnd.comp.namelen == tnd.comp.namelen &&
                                    memcmp(fnd.comp.name, tnd.comp.name, fnd.comp.namelen) == 0;
            if (retain || same_entry) {
                error = -1;  // succeed without change
            }
        }
        if (error != 0) goto abort_locked;

        error = VOP_RENAME(fdvp, fvp, &fnd.comp, tdvp, tvp, &tnd.comp);
        mp->mnt_op->vfs_renamelock_exit(mp);
        goto out;

    abort_locked:
        if (tvp != nullptr && tvp != tdvp) (void)VOP_UNLOCK(tvp);
        if (tdvp_locked) (void)VOP_UNLOCK(tdvp);
        if (renamelocked) mp->mnt_op->vfs_renamelock_exit(mp);
        if (error == -1) error = 0;
    abort_target:
        (void)VOP_ABORTOP(tdvp, &tnd.comp);
        vrele(tdvp);
        if (tvp != nullptr) vrele(tvp);
    abort_source:
        (void)VOP_ABORTOP(fdvp, &fnd.comp);
        vrele(fdvp);
        vrele(fvp);
    }
out:
    pathbuf_destroy(tpb);
    pathbuf_destroy(fpb);
    return error;
}

int do_sys_rename(const char* from, const char* to, enum uio_seg seg, int retain) {
    return do_sys_renameat(curlwp, AT_FDCWD, from, AT_FDCWD, to, seg, retain);
}

int sys_rename(struct lwp* l, const struct sys_rename_args* uap, register_t*) {
    return do_sys_renameat(l, AT_FDCWD, SCARG(uap, from), AT_FDCWD, SCARG(uap, to), UIO_USERSPACE, 0);
}

int sys___posix_rename(struct lwp* l, const struct sys___posix_rename_args* uap, register_t*) {
    return do_sys_renameat(l, AT_FDCWD, SCARG(uap, from), AT_FDCWD, SCARG(uap, to), UIO_USERSPACE, 1);
}

int sys_renameat(struct lwp* l, const struct sys_renameat_args* uap, register_t*) {
    return do_sys_renameat(l, SCARG(uap, fromfd), SCARG(uap, from), SCARG(uap, tofd), SCARG(uap, to),
                           UIO_USERSPACE, 0);
}

}  // extern "C"
