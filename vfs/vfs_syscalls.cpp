// The path and descriptor calls of the file system that do not create or
// remove names: the current and root directories and the file mask;
// opening, with the directory-relative lookup every *at call shares;
// status, access checks, path configuration and link reading; seeking,
// positioned and vector I/O, sync, directory reading, space allocation and
// revoke.

#include <machine/atomic.h>
#include <machine/cpu.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/syscallargs_descrip.h"
#include "sys/buf.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/ktrace.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/rwlock.h"
#include "sys/stat.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/filedesc.h"
#include "sys/quotactl.h"
#include "sys/syscallargs_descrip.h"
#include "sys/vfs_hooks.h"

namespace {

constexpr off_t OFF_MAX = INT64_MAX;
// Access modes access(2) knows: read, write, execute.
constexpr int ACCESS_MODES = VREAD | VWRITE | VEXEC;
// VOP_FSYNC: flush the disk's write cache too.  VOP_REVOKE: every alias.
constexpr int FSYNC_CACHE = 0x100;
constexpr int REVOKEALL = 0x0001;

struct vnode* file_vp(struct file* fp) { return static_cast<struct vnode*>(fp->f_vnode); }

// A lookup request for path (a path buffer) with the thread's credential.
struct namei_request make_request(struct pathbuf* pb, uint32_t flags, kauth_cred_t cred) {
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.op = NL_OP_LOOKUP;
    nd.comp.flags = flags;
    nd.comp.cred = cred;
    return nd;
}

// The vnode file at fd for lseek and the positioned calls: ESPIPE for any
// other type and for FIFOs.  The use count is held on success only.
int seekable_file(unsigned fd, struct file** fpp) {
    struct file* fp = fd_getfile(fd);
    if (fp == nullptr) return EBADF;
    if (fp->f_type != FTYPE_VNODE || file_vp(fp)->v_type == VFIFO) {
        fd_putfile(fd);
        return ESPIPE;
    }
    *fpp = fp;
    return 0;
}

// The vnode file at fd open for writing: EBADF otherwise.
int writable_vnode(unsigned fd, struct file** fpp) {
    struct file* fp = nullptr;
    const int error = fd_getvnode(fd, &fp);
    if (error != 0) return error;
    if ((fp->f_flag & FWRITE) == 0) {
        fd_putfile(fd);
        return EBADF;
    }
    *fpp = fp;
    return 0;
}

int do_fsync(unsigned fd, struct file* fp, int flags, off_t start, off_t end) {
    struct vnode* vp = file_vp(fp);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    const int error = VOP_FSYNC(vp, fp->f_cred, flags, start, end);
    (void)VOP_UNLOCK(vp);
    fd_putfile(fd);
    return error;
}

// The space calls' range rule: neither part negative, the end within the
// largest offset.
bool space_range_ok(off_t pos, off_t len) { return pos >= 0 && len >= 0 && len <= OFF_MAX - pos; }

// posix_fallocate and fdiscard after the range check.
int do_space(unsigned fd, off_t pos, off_t len, bool allocate) {
    struct file* fp = nullptr;
    int error = writable_vnode(fd, &fp);
    if (error != 0) return error;
    struct vnode* vp = file_vp(fp);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    if (vp->v_type == VDIR)
        error = EISDIR;
    else
        error = allocate ? VOP_FALLOCATE(vp, pos, len) : VOP_FDISCARD(vp, pos, len);
    (void)VOP_UNLOCK(vp);
    fd_putfile(fd);
    return error;
}

int do_sys_readlinkat(struct lwp* l, int fdat, const char* path, char* buf, size_t count, register_t* retval) {
    struct pathbuf* pb = nullptr;
    int error = pathbuf_copyin(path, &pb);
    if (error != 0) return error;
    struct namei_request nd = make_request(pb, NL_LOCK_LEAF | NL_TRY_EMULROOT, l->l_cred);
    error = fd_nameiat(l, fdat, &nd);
    pathbuf_destroy(pb);
    if (error != 0) return error;
    struct vnode* vp = nd.result_vp;
    if (vp->v_type != VLNK) {
        error = EINVAL;
    } else if ((vp->v_mount->mnt_flag & MNT_SYMPERM) == 0 || (error = VOP_ACCESS(vp, VREAD, l->l_cred)) == 0) {
        struct iovec aiov = {buf, count};
        struct uio auio{};
        auio.uio_iov = &aiov;
        auio.uio_iovcnt = 1;
        auio.uio_offset = 0;
        auio.uio_rw = UIO_READ;
        auio.uio_resid = count;
        auio.uio_vmspace = l->l_proc->p_vmspace;
        error = VOP_READLINK(vp, &auio, l->l_cred);
        *retval = static_cast<register_t>(count - auio.uio_resid);
    }
    vput(vp);
    return error;
}

int do_pread_pwrite(struct lwp* l, int fd, void* buf, size_t nbyte, off_t offset, bool write,
                    register_t* retval) {
    const auto ufd = static_cast<unsigned>(fd);
    struct file* fp = fd_getfile(ufd);
    if (fp == nullptr) return EBADF;
    if ((fp->f_flag & (write ? FWRITE : FREAD)) == 0) {
        fd_putfile(ufd);
        return EBADF;
    }
    if (fp->f_type != FTYPE_VNODE || file_vp(fp)->v_type == VFIFO) {
        fd_putfile(ufd);
        return ESPIPE;
    }
    const int error = VOP_SEEK(file_vp(fp), fp->f_offset, offset, fp->f_cred);
    if (error != 0) {
        fd_putfile(ufd);
        return error;
    }
    (void)l;
    // The engines release the descriptor; the file offset stays.
    return write ? dofilewrite(fd, fp, buf, nbyte, &offset, 0, retval)
                 : dofileread(fd, fp, buf, nbyte, &offset, 0, retval);
}

}  // namespace

extern "C" {

// ---- The current and root directories, the file mask ----

int chdir_lookup(const char* path, enum uio_seg seg, struct vnode** vpp, struct lwp* l) {
    struct pathbuf* pb = nullptr;
    int error = pathbuf_maybe_copyin(path, seg, &pb);
    if (error != 0) return error;
    struct namei_request nd = make_request(pb, NL_FOLLOW | NL_LOCK_LEAF | NL_TRY_EMULROOT, l->l_cred);
    error = namei(&nd);
    pathbuf_destroy(pb);
    if (error != 0) return error;
    struct vnode* vp = nd.result_vp;
    error = vp->v_type != VDIR ? ENOTDIR : VOP_ACCESS(vp, VEXEC, l->l_cred);
    if (error != 0) {
        vput(vp);
        return error;
    }
    (void)VOP_UNLOCK(vp);
    *vpp = vp;
    return 0;
}

void change_root(struct cwdinfo* cwdi, struct vnode* vp, struct lwp* l) {
    kauth_cred_t ncred = kauth_cred_alloc();
    struct vnode* old_root = nullptr;
    struct vnode* old_cwd = nullptr;

    rw_enter(&cwdi->dirs_lock, RW_WRITER);
    old_root = cwdi->root_dir;
    cwdi->root_dir = vp;
    // A current directory outside the new root would let the process walk
    // back out of it.
    if (cwdi->cwd_dir == nullptr || !vn_isunder(cwdi->cwd_dir, vp, l)) {
        old_cwd = cwdi->cwd_dir;
        vref(vp);
        cwdi->cwd_dir = vp;
    }
    rw_exit(&cwdi->dirs_lock);
    if (old_root != nullptr) vrele(old_root);
    if (old_cwd != nullptr) vrele(old_cwd);

    struct proc* p = l->l_proc;
    proc_crmod_enter();
    kauth_cred_t ocred = p->p_cred;
    kauth_cred_clone(ocred, ncred);
    kauth_proc_chroot(ncred, cwdi);
    proc_crmod_leave(ncred, ocred, true);
}

int sys_chdir(struct lwp* l, const struct sys_chdir_args* uap, register_t*) {
    struct vnode* vp = nullptr;
    const int error = chdir_lookup(SCARG(uap, path), UIO_USERSPACE, &vp, l);
    if (error != 0) return error;
    struct cwdinfo* cwdi = l->l_proc->p_cwdi;
    rw_enter(&cwdi->dirs_lock, RW_WRITER);
    struct vnode* old = cwdi->cwd_dir;
    cwdi->cwd_dir = vp;
    rw_exit(&cwdi->dirs_lock);
    if (old != nullptr) vrele(old);
    return 0;
}

int sys_fchdir(struct lwp* l, const struct sys_fchdir_args* uap, register_t*) {
    const auto fd = static_cast<unsigned>(SCARG(uap, fd));
    struct file* fp = nullptr;
    int error = fd_getvnode(fd, &fp);
    if (error != 0) return error;
    struct vnode* vp = file_vp(fp);
    vref(vp);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    error = vp->v_type != VDIR ? ENOTDIR : VOP_ACCESS(vp, VEXEC, l->l_cred);
    if (error != 0) {
        vput(vp);
        fd_putfile(fd);
        return error;
    }
    // A mount point means the mounted file system's root.
    struct mount* mp;
    while ((mp = vp->v_mountedhere) != nullptr) {
        error = vfs_busy(mp, nullptr);
        if (error != 0) {
            vput(vp);
            fd_putfile(fd);
            return error;
        }
        vput(vp);
        struct vnode* tdp = nullptr;
        error = VFS_ROOT(mp, &tdp);
        vfs_unbusy(mp, false, nullptr);
        if (error != 0) {
            fd_putfile(fd);
            return error;
        }
        vp = tdp;
    }
    (void)VOP_UNLOCK(vp);

    struct cwdinfo* cwdi = l->l_proc->p_cwdi;
    struct vnode* old = nullptr;
    rw_enter(&cwdi->dirs_lock, RW_WRITER);
    if (cwdi->root_dir != nullptr && !vn_isunder(vp, cwdi->root_dir, l)) {
        old = vp;
        error = EPERM;
    } else {
        old = cwdi->cwd_dir;
        cwdi->cwd_dir = vp;
    }
    rw_exit(&cwdi->dirs_lock);
    if (old != nullptr) vrele(old);
    fd_putfile(fd);
    return error;
}

int sys_chroot(struct lwp* l, const struct sys_chroot_args* uap, register_t*) {
    int error = kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_CHROOT, KAUTH_REQ_SYSTEM_CHROOT_CHROOT, nullptr,
                                       nullptr, nullptr);
    if (error != 0) return error;
    struct vnode* vp = nullptr;
    error = chdir_lookup(SCARG(uap, path), UIO_USERSPACE, &vp, l);
    if (error != 0) return error;
    change_root(l->l_proc->p_cwdi, vp, l);
    return 0;
}

int sys_fchroot(struct lwp* l, const struct sys_fchroot_args* uap, register_t*) {
    int error = kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_CHROOT, KAUTH_REQ_SYSTEM_CHROOT_FCHROOT, nullptr,
                                       nullptr, nullptr);
    if (error != 0) return error;
    const auto fd = static_cast<unsigned>(SCARG(uap, fd));
    struct file* fp = nullptr;
    error = fd_getvnode(fd, &fp);
    if (error != 0) return error;
    struct vnode* vp = file_vp(fp);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    error = vp->v_type != VDIR ? ENOTDIR : VOP_ACCESS(vp, VEXEC, l->l_cred);
    (void)VOP_UNLOCK(vp);
    if (error == 0) {
        vref(vp);
        change_root(l->l_proc->p_cwdi, vp, l);
    }
    fd_putfile(fd);
    return error;
}

int sys_umask(struct lwp* l, const struct sys_umask_args* uap, register_t* retval) {
    struct cwdinfo* cwdi = l->l_proc->p_cwdi;
    rw_enter(&cwdi->dirs_lock, RW_WRITER);
    *retval = cwdi->file_mask;
    cwdi->file_mask = static_cast<uint16_t>(SCARG(uap, newmask) & ALLPERMS);
    rw_exit(&cwdi->dirs_lock);
    return 0;
}

// ---- Opening and directory-relative lookup ----

int fd_nameiat(struct lwp*, int fdat, struct namei_request* ndp) {
    if (fdat == AT_FDCWD) return namei(ndp);
    const auto fd = static_cast<unsigned>(fdat);
    struct file* dfp = nullptr;
    int error = fd_getvnode(fd, &dfp);
    if (error != 0) return error;
    ndp->start_dir = file_vp(dfp);
    error = namei(ndp);
    ndp->start_dir = nullptr;
    fd_putfile(fd);
    return error;
}

int fd_nameiat_simple_user(struct lwp*, int fdat, const char* path, const struct namei_simple_flags_type* sflags,
                           struct vnode** vpp) {
    if (fdat == AT_FDCWD) return nameiat_simple_user(nullptr, path, sflags, vpp);
    const auto fd = static_cast<unsigned>(fdat);
    struct file* dfp = nullptr;
    int error = fd_getvnode(fd, &dfp);
    if (error != 0) return error;
    error = nameiat_simple_user(file_vp(dfp), path, sflags, vpp);
    fd_putfile(fd);
    return error;
}

int open_setfp(struct lwp* l, struct file* fp, struct vnode* vp, int indx, int flags) {
    fp->f_flag = static_cast<uint32_t>(flags) & FMASK;
    fp->f_type = FTYPE_VNODE;
    fp->f_ops = &vnops;
    fp->f_data = vp;

    if (flags & (O_EXLOCK | O_SHLOCK)) {
        struct flock lf{};
        lf.l_whence = SEEK_SET;
        lf.l_start = 0;
        lf.l_len = 0;
        lf.l_type = (flags & O_EXLOCK) ? F_WRLCK : F_RDLCK;
        int type = F_FLOCK;
        if ((flags & FNONBLOCK) == 0) type |= F_WAIT;
        (void)VOP_UNLOCK(vp);
        const int error = VOP_ADVLOCK(vp, fp, F_SETLK, &lf, type);
        if (error != 0) {
            (void)vn_close(vp, static_cast<int>(fp->f_flag), fp->f_cred);
            fd_abort(l->l_proc, fp, static_cast<unsigned>(indx));
            return error;
        }
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        atomic_or_32(&fp->f_flag, FILE_FLOCKED);
    }
    if (flags & O_CLOEXEC) fd_set_exclose(l, indx, true);
    return 0;
}

int do_open(struct lwp* l, struct vnode* dvp, struct pathbuf* pb, int open_flags, int open_mode, int* fd) {
    if ((open_flags & O_ACCMODE) == O_ACCMODE) return EINVAL;
    const int flags = (open_flags & ~O_SEARCH) + 1;  // access mode to FREAD/FWRITE

    struct file* fp = nullptr;
    int indx = -1;
    int error = fd_allocfile(&fp, &indx);
    if (error != 0) return error;

    struct cwdinfo* cwdi = l->l_proc->p_cwdi;
    const int cmode = ((open_mode & ~cwdi->file_mask) & ALLPERMS) & ~S_ISTXT;

    struct namei_request nd = make_request(pb, NL_FOLLOW | NL_TRY_EMULROOT, l->l_cred);
    nd.start_dir = dvp;

    l->l_dupfd = -indx - 1;
    error = vn_open(&nd, flags, cmode);
    if (error != 0) {
        fd_abort(l->l_proc, fp, static_cast<unsigned>(indx));
        if ((error == E_DUP_OPEN || error == E_MOVE_OPEN) && l->l_dupfd >= 0) {
            int dupfd = -1;
            error = fd_dupopen(l->l_dupfd, &dupfd, flags, error);
            if (error == 0) *fd = dupfd;
            return error;
        }
        if (error == ERESTART) error = EINTR;
        return error;
    }
    l->l_dupfd = 0;
    struct vnode* vp = nd.result_vp;
    error = open_setfp(l, fp, vp, indx, flags);
    if (error != 0) return error;
    (void)VOP_UNLOCK(vp);
    *fd = indx;
    fd_affix(l->l_proc, fp, static_cast<unsigned>(indx));
    return 0;
}

int do_sys_openat(struct lwp* l, int fdat, const char* path, int flags, int mode, int* fd) {
    struct pathbuf* pb = nullptr;
    int error = pathbuf_copyin(path, &pb);
    if (error != 0) return error;
    struct file* dfp = nullptr;
    struct vnode* dvp = nullptr;
    if (fdat != AT_FDCWD) {
        error = fd_getvnode(static_cast<unsigned>(fdat), &dfp);
        if (error != 0) {
            pathbuf_destroy(pb);
            return error;
        }
        dvp = file_vp(dfp);
    }
    error = do_open(l, dvp, pb, flags, mode, fd);
    if (dfp != nullptr) fd_putfile(static_cast<unsigned>(fdat));
    pathbuf_destroy(pb);
    return error;
}

int fd_open(const char* path, int open_flags, int open_mode, int* fd) {
    if ((open_flags & O_ACCMODE) == O_ACCMODE) return EINVAL;
    struct pathbuf* pb = pathbuf_create(path);
    if (pb == nullptr) return ENOMEM;
    const int error = do_open(curlwp, nullptr, pb, open_flags, open_mode, fd);
    pathbuf_destroy(pb);
    return error;
}

int sys_open(struct lwp* l, const struct sys_open_args* uap, register_t* retval) {
    int fd = -1;
    const int error = do_sys_openat(l, AT_FDCWD, SCARG(uap, path), SCARG(uap, flags),
                                    static_cast<int>(SCARG(uap, mode)), &fd);
    if (error == 0) *retval = fd;
    return error;
}

int sys_openat(struct lwp* l, const struct sys_openat_args* uap, register_t* retval) {
    int fd = -1;
    const int error = do_sys_openat(l, SCARG(uap, fd), SCARG(uap, path), SCARG(uap, oflags),
                                    static_cast<int>(SCARG(uap, mode)), &fd);
    if (error == 0) *retval = fd;
    return error;
}

// ---- Status, access, path configuration, links ----

int do_sys_statat(struct lwp* l, int fdat, const char* userpath, unsigned int nd_flag, struct stat* sb) {
    struct pathbuf* pb = nullptr;
    int error = pathbuf_copyin(userpath, &pb);
    if (error != 0) return error;
    struct namei_request nd = make_request(pb, nd_flag | NL_LOCK_LEAF | NL_TRY_EMULROOT, l->l_cred);
    error = fd_nameiat(l, fdat, &nd);
    pathbuf_destroy(pb);
    if (error != 0) return error;
    error = vn_stat(nd.result_vp, sb);
    vput(nd.result_vp);
    return error;
}

int do_sys_stat(const char* userpath, unsigned int nd_flag, struct stat* sb) {
    return do_sys_statat(curlwp, AT_FDCWD, userpath, nd_flag, sb);
}

int sys___stat50(struct lwp* l, const struct sys___stat50_args* uap, register_t*) {
    struct stat sb;
    int error = do_sys_statat(l, AT_FDCWD, SCARG(uap, path), NL_FOLLOW, &sb);
    if (error == 0) error = copyout(&sb, SCARG(uap, ub), sizeof sb);
    return error;
}

int sys___lstat50(struct lwp* l, const struct sys___lstat50_args* uap, register_t*) {
    struct stat sb;
    int error = do_sys_statat(l, AT_FDCWD, SCARG(uap, path), 0, &sb);
    if (error == 0) error = copyout(&sb, SCARG(uap, ub), sizeof sb);
    return error;
}

int sys_fstatat(struct lwp* l, const struct sys_fstatat_args* uap, register_t*) {
    const unsigned nd_flag = (SCARG(uap, flag) & AT_SYMLINK_NOFOLLOW) ? 0 : NL_FOLLOW;
    struct stat sb;
    int error = do_sys_statat(l, SCARG(uap, fd), SCARG(uap, path), nd_flag, &sb);
    if (error == 0) error = copyout(&sb, SCARG(uap, buf), sizeof sb);
    return error;
}

int do_sys_accessat(struct lwp* l, int fdat, const char* path, int mode, int flags) {
    if (mode & ~ACCESS_MODES) return EINVAL;
    struct pathbuf* pb = nullptr;
    int error = pathbuf_copyin(path, &pb);
    if (error != 0) return error;

    // The check runs with the real ids unless asked for the effective ones.
    kauth_cred_t cred;
    if (flags & AT_EACCESS) {
        cred = l->l_cred;
        kauth_cred_hold(cred);
    } else {
        cred = kauth_cred_dup(l->l_cred);
        kauth_cred_seteuid(cred, kauth_cred_getuid(l->l_cred));
        kauth_cred_setegid(cred, kauth_cred_getgid(l->l_cred));
    }
    const uint32_t follow = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : NL_FOLLOW;
    struct namei_request nd = make_request(pb, follow | NL_LOCK_LEAF | NL_TRY_EMULROOT, cred);
    error = fd_nameiat(l, fdat, &nd);
    pathbuf_destroy(pb);
    if (error == 0) {
        struct vnode* vp = nd.result_vp;
        if (mode != 0) {
            error = VOP_ACCESS(vp, static_cast<uint32_t>(mode), cred);
            if (error == 0 && (mode & VWRITE)) error = vn_writechk(vp);
        }
        vput(vp);
    }
    kauth_cred_free(cred);
    return error;
}

int sys_access(struct lwp* l, const struct sys_access_args* uap, register_t*) {
    return do_sys_accessat(l, AT_FDCWD, SCARG(uap, path), SCARG(uap, flags), 0);
}

int sys_faccessat(struct lwp* l, const struct sys_faccessat_args* uap, register_t*) {
    return do_sys_accessat(l, SCARG(uap, fd), SCARG(uap, path), SCARG(uap, amode), SCARG(uap, flag));
}

int sys_pathconf(struct lwp* l, const struct sys_pathconf_args* uap, register_t* retval) {
    struct pathbuf* pb = nullptr;
    int error = pathbuf_copyin(SCARG(uap, path), &pb);
    if (error != 0) return error;
    struct namei_request nd = make_request(pb, NL_FOLLOW | NL_LOCK_LEAF | NL_TRY_EMULROOT, l->l_cred);
    error = namei(&nd);
    pathbuf_destroy(pb);
    if (error != 0) return error;
    error = VOP_PATHCONF(nd.result_vp, SCARG(uap, name), retval);
    vput(nd.result_vp);
    return error;
}

int sys_readlink(struct lwp* l, const struct sys_readlink_args* uap, register_t* retval) {
    return do_sys_readlinkat(l, AT_FDCWD, SCARG(uap, path), SCARG(uap, buf), SCARG(uap, count), retval);
}

int sys_readlinkat(struct lwp* l, const struct sys_readlinkat_args* uap, register_t* retval) {
    return do_sys_readlinkat(l, SCARG(uap, fd), SCARG(uap, path), SCARG(uap, buf), SCARG(uap, bufsize), retval);
}

// ---- Seek, positioned and vector I/O, sync, directories, space, revoke ----

int sys_lseek(struct lwp* l, const struct sys_lseek_args* uap, register_t* retval) {
    const auto fd = static_cast<unsigned>(SCARG(uap, fd));
    struct file* fp = nullptr;
    int error = seekable_file(fd, &fp);
    if (error != 0) return error;
    struct vnode* vp = file_vp(fp);
    const off_t offset = SCARG(uap, offset);
    off_t newoff;
    switch (SCARG(uap, whence)) {
    case SEEK_CUR:
        newoff = fp->f_offset + offset;
        break;
    case SEEK_END: {
        struct vattr va;
        (void)vn_lock(vp, LK_SHARED | LK_RETRY);
        error = VOP_GETATTR(vp, &va, l->l_cred);
        (void)VOP_UNLOCK(vp);
        if (error != 0) goto out;
        newoff = offset + static_cast<off_t>(va.va_size);
        break;
    }
    case SEEK_SET:
        newoff = offset;
        break;
    default:
        error = EINVAL;
        goto out;
    }
    error = VOP_SEEK(vp, fp->f_offset, newoff, l->l_cred);
    if (error == 0) {
        fp->f_offset = newoff;
        // The 64-bit result in the two result words, low word first.
        if constexpr (sizeof(register_t) == 4) {
            retval[0] = static_cast<register_t>(static_cast<uint64_t>(newoff) & 0xffffffffu);
            retval[1] = static_cast<register_t>(static_cast<uint64_t>(newoff) >> 32);
        } else {
            retval[0] = static_cast<register_t>(newoff);
        }
    }
out:
    fd_putfile(fd);
    return error;
}

int sys_pread(struct lwp* l, const struct sys_pread_args* uap, register_t* retval) {
    return do_pread_pwrite(l, SCARG(uap, fd), SCARG(uap, buf), SCARG(uap, nbyte), SCARG(uap, offset), false,
                           retval);
}

int sys_pwrite(struct lwp* l, const struct sys_pwrite_args* uap, register_t* retval) {
    return do_pread_pwrite(l, SCARG(uap, fd), const_cast<void*>(SCARG(uap, buf)), SCARG(uap, nbyte),
                           SCARG(uap, offset), true, retval);
}

int sys_preadv(struct lwp*, const struct sys_preadv_args* uap, register_t* retval) {
    off_t offset = SCARG(uap, offset);
    return do_filereadv(SCARG(uap, fd), SCARG(uap, iovp), SCARG(uap, iovcnt), &offset, 0, retval);
}

int sys_pwritev(struct lwp*, const struct sys_pwritev_args* uap, register_t* retval) {
    off_t offset = SCARG(uap, offset);
    return do_filewritev(SCARG(uap, fd), SCARG(uap, iovp), SCARG(uap, iovcnt), &offset, 0, retval);
}

int sys_fsync(struct lwp*, const struct sys_fsync_args* uap, register_t*) {
    const auto fd = static_cast<unsigned>(SCARG(uap, fd));
    struct file* fp = nullptr;
    const int error = fd_getvnode(fd, &fp);
    if (error != 0) return error;
    return do_fsync(fd, fp, FSYNC_WAIT, 0, 0);
}

int sys_fdatasync(struct lwp*, const struct sys_fdatasync_args* uap, register_t*) {
    const auto fd = static_cast<unsigned>(SCARG(uap, fd));
    struct file* fp = nullptr;
    const int error = writable_vnode(fd, &fp);
    if (error != 0) return error;
    return do_fsync(fd, fp, FSYNC_WAIT | FSYNC_DATAONLY, 0, 0);
}

int sys_fsync_range(struct lwp*, const struct sys_fsync_range_args* uap, register_t*) {
    const auto fd = static_cast<unsigned>(SCARG(uap, fd));
    struct file* fp = nullptr;
    int error = writable_vnode(fd, &fp);
    if (error != 0) return error;
    const int flags = SCARG(uap, flags);
    if (((flags & (FDATASYNC | FFILESYNC)) == 0) || ((~flags & (FDATASYNC | FFILESYNC)) == 0)) {
        fd_putfile(fd);
        return EINVAL;
    }
    int nflags = (flags & FDATASYNC) ? FSYNC_WAIT | FSYNC_DATAONLY : FSYNC_WAIT;
    if (flags & FDISKSYNC) nflags |= FSYNC_CACHE;
    off_t s = 0, e = 0;
    const off_t len = SCARG(uap, length);
    if (len != 0) {
        s = SCARG(uap, start);
        // The end computed without overflowing (a wrapped end lies below
        // the start).
        e = static_cast<off_t>(static_cast<uint64_t>(s) + static_cast<uint64_t>(len));
        if (e < s) {
            fd_putfile(fd);
            return EINVAL;
        }
    }
    return do_fsync(fd, fp, nflags, s, e);
}

int sys___getdents30(struct lwp* l, const struct sys___getdents30_args* uap, register_t* retval) {
    const auto fd = static_cast<unsigned>(SCARG(uap, fd));
    struct file* fp = nullptr;
    int error = fd_getvnode(fd, &fp);
    if (error != 0) return error;
    if ((fp->f_flag & FREAD) == 0) {
        fd_putfile(fd);
        return EBADF;
    }
    int done = 0;
    error = vn_readdir(fp, SCARG(uap, buf), UIO_USERSPACE, static_cast<unsigned>(SCARG(uap, count)), &done, l,
                       nullptr, nullptr);
    if (ktrace_on) ktr_genio(static_cast<int>(fd), UIO_READ, SCARG(uap, buf), static_cast<size_t>(done), error);
    *retval = done;
    fd_putfile(fd);
    return error;
}

int sys_posix_fallocate(struct lwp*, const struct sys_posix_fallocate_args* uap, register_t* retval) {
    const off_t pos = SCARG(uap, pos), len = SCARG(uap, len);
    // The error is the call's value; the call itself succeeds.
    *retval = space_range_ok(pos, len) ? do_space(static_cast<unsigned>(SCARG(uap, fd)), pos, len, true) : EINVAL;
    return 0;
}

int sys_fdiscard(struct lwp*, const struct sys_fdiscard_args* uap, register_t*) {
    const off_t pos = SCARG(uap, pos), len = SCARG(uap, len);
    if (!space_range_ok(pos, len)) return EINVAL;
    return do_space(static_cast<unsigned>(SCARG(uap, fd)), pos, len, false);
}

int dorevoke(struct vnode* vp, kauth_cred_t cred) {
    struct vattr va;
    (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    int error = VOP_GETATTR(vp, &va, cred);
    (void)VOP_UNLOCK(vp);
    if (error != 0) return error;
    const int fs_decision = kauth_cred_geteuid(cred) == va.va_uid ? 0 : EPERM;
    error = kauth_authorize_vnode(cred, KAUTH_VNODE_REVOKE, vp, nullptr, fs_decision);
    if (error != 0) return error;
    (void)VOP_REVOKE(vp, REVOKEALL);
    return 0;
}

int sys_revoke(struct lwp* l, const struct sys_revoke_args* uap, register_t*) {
    struct vnode* vp = nullptr;
    int error = namei_simple_user(SCARG(uap, path), NSM_FOLLOW_TRYEMULROOT, &vp);
    if (error != 0) return error;
    error = dorevoke(vp, l->l_cred);
    vrele(vp);
    return error;
}

}  // extern "C"
