// The file-status, file-system-status, directory, working-directory,
// time-stamp, file-handle and quota calls of sorvik32 programs: the
// common routines with native records, converted on the way out (stat
// 124 bytes, statvfs 2228) or in (times, quota arguments).

#include "compat/sorvik32/sorvik32_fs.h"

#include <machine/cpu.h>

#include "compat/sorvik32/sorvik32_syscallargs.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/ktrace.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/syscallargs_descrip.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"

namespace {

void from_timespec(const struct timespec& ts, struct sorvik32_timespec* ts32) {
    ts32->tv_sec = ts.tv_sec;  // whole: the status record keeps 64 bits
    ts32->tv_nsec = static_cast<int32_t>(ts.tv_nsec);
}

int copyout_stat(const struct stat& sb, sorvik32_uptr_t usb) {
    struct sorvik32_stat sb32;
    sorvik32_from_stat(&sb, &sb32);
    return copyout(&sb32, sorvik32_ptr<void*>(usb), sizeof sb32);
}

// A native statvfs record, allocated: it is too large for the stack.
struct statvfs_buf {
    struct statvfs* sv = static_cast<struct statvfs*>(kmem_zalloc(sizeof(struct statvfs), KM_SLEEPOK));
    ~statvfs_buf() {
        if (sv != nullptr) kmem_free(sv, sizeof *sv);
    }
};

int authorize(struct lwp* l) {
    return kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_FILEHANDLE, 0, nullptr, nullptr, nullptr);
}

// The vnode of a user handle, referenced and locked.
int user_fhtovp(sorvik32_uptr_t ufhp, uint32_t fh_size, struct vnode** vpp) {
    fhandle_t* fh = nullptr;
    int error = vfs_copyinfh_alloc(sorvik32_ptr<const void*>(ufhp), fh_size, &fh);
    if (error != 0) return error;
    error = vfs_fhtovp(fh, vpp);
    vfs_copyinfh_free(fh);
    return error;
}

int stat_path(struct lwp* l, int fdat, sorvik32_uptr_t path, unsigned nd_flag, sorvik32_uptr_t usb) {
    struct stat sb;
    memset(&sb, 0, sizeof sb);
    const int error = do_sys_statat(l, fdat, sorvik32_ptr<const char*>(path), nd_flag, &sb);
    return error != 0 ? error : copyout_stat(sb, usb);
}

int statvfs_out(int error, const struct statvfs* sv, sorvik32_uptr_t ubuf) {
    return error != 0 ? error : sorvik32_copyout_statvfs(sv, sorvik32_ptr<void*>(ubuf), 0);
}

int utimes_path(struct lwp* l, sorvik32_uptr_t path, int flag, sorvik32_uptr_t tptr) {
    struct timeval tv[2];
    const struct timeval* tvp = nullptr;
    const int error = get_utimes32(sorvik32_ptr<const struct sorvik32_timeval*>(tptr), tv, &tvp);
    if (error != 0) return error;
    return do_sys_utimes(l, nullptr, sorvik32_ptr<const char*>(path), flag, tvp, UIO_SYSSPACE);
}

// The current-directory marker of the directory-relative calls.
constexpr int kFdCwd = -100;
constexpr int kNoFollow = 0x200;

}  // namespace

extern "C" {

// Every byte of the record is written (its offsets, asserted beside it,
// leave no padding), so it is not cleared first: the status calls are hot.
void sorvik32_from_stat(const struct stat* sb, struct sorvik32_stat* sb32) {
    sb32->st_dev = sb->st_dev;
    sb32->st_mode = sb->st_mode;
    sb32->st_ino = sb->st_ino;
    sb32->st_nlink = sb->st_nlink;
    sb32->st_uid = sb->st_uid;
    sb32->st_gid = sb->st_gid;
    sb32->st_rdev = sb->st_rdev;
    from_timespec(sb->st_atimespec, &sb32->st_atimespec);
    from_timespec(sb->st_mtimespec, &sb32->st_mtimespec);
    from_timespec(sb->st_ctimespec, &sb32->st_ctimespec);
    from_timespec(sb->st_birthtimespec, &sb32->st_birthtimespec);
    sb32->st_size = sb->st_size;
    sb32->st_blocks = sb->st_blocks;
    sb32->st_blksize = sb->st_blksize;
    sb32->st_flags = sb->st_flags;
    sb32->st_gen = sb->st_gen;
    sb32->st_spare[0] = 0;
    sb32->st_spare[1] = 0;
}

void sorvik32_from_statvfs(const struct statvfs* sv, struct sorvik32_statvfs* sv32) {
    memset(sv32, 0, sizeof *sv32);
    sv32->f_flag = sv->f_flag;
    sv32->f_bsize = sv->f_bsize;
    sv32->f_frsize = sv->f_frsize;
    sv32->f_iosize = sv->f_iosize;
    sv32->f_blocks = sv->f_blocks;
    sv32->f_bfree = sv->f_bfree;
    sv32->f_bavail = sv->f_bavail;
    sv32->f_bresvd = sv->f_bresvd;
    sv32->f_files = sv->f_files;
    sv32->f_ffree = sv->f_ffree;
    sv32->f_favail = sv->f_favail;
    sv32->f_fresvd = sv->f_fresvd;
    sv32->f_syncreads = sv->f_syncreads;
    sv32->f_syncwrites = sv->f_syncwrites;
    sv32->f_asyncreads = sv->f_asyncreads;
    sv32->f_asyncwrites = sv->f_asyncwrites;
    sv32->f_fsidx[0] = sv->f_fsidx[0];
    sv32->f_fsidx[1] = sv->f_fsidx[1];
    sv32->f_fsid = sv->f_fsid;
    sv32->f_namemax = sv->f_namemax;
    sv32->f_owner = sv->f_owner;
    memcpy(sv32->f_fstypename, sv->f_fstypename, sizeof sv32->f_fstypename);
    memcpy(sv32->f_mntonname, sv->f_mntonname, sizeof sv32->f_mntonname);
    memcpy(sv32->f_mntfromname, sv->f_mntfromname, sizeof sv32->f_mntfromname);
}

int sorvik32_copyout_statvfs(const void* sv, void* uaddr, size_t) {
    auto* sv32 = static_cast<struct sorvik32_statvfs*>(kmem_alloc(sizeof(struct sorvik32_statvfs), KM_SLEEPOK));
    if (sv32 == nullptr) return ENOMEM;
    sorvik32_from_statvfs(static_cast<const struct statvfs*>(sv), sv32);
    const int error = copyout(sv32, uaddr, sizeof *sv32);
    kmem_free(sv32, sizeof *sv32);
    return error;
}

int get_utimes32(const struct sorvik32_timeval* utv, struct timeval* tv, const struct timeval** out) {
    *out = nullptr;
    if (utv == nullptr) return 0;
    struct sorvik32_timeval tv32[2];
    if (const int error = copyin(utv, tv32, sizeof tv32); error != 0) return error;
    for (int i = 0; i < 2; i++) {
        tv[i].tv_sec = tv32[i].tv_sec;
        tv[i].tv_usec = tv32[i].tv_usec;
    }
    *out = tv;
    return 0;
}

int get_utimens32(const struct sorvik32_timespec* uts, struct timespec* ts, const struct timespec** out) {
    *out = nullptr;
    if (uts == nullptr) return 0;
    struct sorvik32_timespec ts32[2];
    if (const int error = copyin(uts, ts32, sizeof ts32); error != 0) return error;
    for (int i = 0; i < 2; i++) {
        ts[i].tv_sec = ts32[i].tv_sec;
        ts[i].tv_nsec = ts32[i].tv_nsec;
    }
    *out = ts;
    return 0;
}

int sorvik32___stat50(struct lwp* l, const struct sorvik32___stat50_args* uap, register_t*) {
    return stat_path(l, kFdCwd, SCARG32(uap, path), NL_FOLLOW, SCARG32(uap, ub));
}

int sorvik32___lstat50(struct lwp* l, const struct sorvik32___lstat50_args* uap, register_t*) {
    return stat_path(l, kFdCwd, SCARG32(uap, path), 0, SCARG32(uap, ub));
}

int sorvik32_fstatat(struct lwp* l, const struct sorvik32_fstatat_args* uap, register_t*) {
    const unsigned nd_flag = (SCARG32(uap, flag) & kNoFollow) != 0 ? 0 : NL_FOLLOW;
    return stat_path(l, SCARG32(uap, fd), SCARG32(uap, path), nd_flag, SCARG32(uap, buf));
}

int sorvik32___fstat50(struct lwp*, const struct sorvik32___fstat50_args* uap, register_t*) {
    struct stat sb;
    memset(&sb, 0, sizeof sb);
    const int error = do_sys_fstat(SCARG32(uap, fd), &sb);
    return error != 0 ? error : copyout_stat(sb, SCARG32(uap, sb));
}

int sorvik32___fhstat50(struct lwp* l, const struct sorvik32___fhstat50_args* uap, register_t*) {
    int error = authorize(l);
    if (error != 0) return error;
    struct vnode* vp = nullptr;
    error = user_fhtovp(SCARG32(uap, fhp), SCARG32(uap, fh_size), &vp);
    if (error != 0) return error;
    struct stat sb;
    memset(&sb, 0, sizeof sb);
    error = vn_stat(vp, &sb);
    vput(vp);
    return error != 0 ? error : copyout_stat(sb, SCARG32(uap, sb));
}

int sorvik32_statvfs1(struct lwp* l, const struct sorvik32_statvfs1_args* uap, register_t*) {
    statvfs_buf b;
    if (b.sv == nullptr) return ENOMEM;
    const int error = do_sys_pstatvfs(l, sorvik32_ptr<const char*>(SCARG32(uap, path)), SCARG32(uap, flags), b.sv);
    return statvfs_out(error, b.sv, SCARG32(uap, buf));
}

int sorvik32_fstatvfs1(struct lwp* l, const struct sorvik32_fstatvfs1_args* uap, register_t*) {
    statvfs_buf b;
    if (b.sv == nullptr) return ENOMEM;
    const int error = do_sys_fstatvfs(l, SCARG32(uap, fd), SCARG32(uap, flags), b.sv);
    return statvfs_out(error, b.sv, SCARG32(uap, buf));
}

int sorvik32___fhstatvfs140(struct lwp* l, const struct sorvik32___fhstatvfs140_args* uap, register_t*) {
    int error = authorize(l);
    if (error != 0) return error;
    struct vnode* vp = nullptr;
    error = user_fhtovp(SCARG32(uap, fhp), SCARG32(uap, fh_size), &vp);
    if (error != 0) return error;
    statvfs_buf b;
    error = b.sv == nullptr ? ENOMEM : dostatvfs(vp->v_mount, b.sv, l, SCARG32(uap, flags), 1);
    vput(vp);
    return statvfs_out(error, b.sv, SCARG32(uap, buf));
}

int sorvik32_getvfsstat(struct lwp* l, const struct sorvik32_getvfsstat_args* uap, register_t* retval) {
    return do_sys_getvfsstat(l, sorvik32_ptr<void*>(SCARG32(uap, buf)), SCARG32(uap, bufsize), SCARG32(uap, flags),
                             sorvik32_copyout_statvfs, sizeof(struct sorvik32_statvfs), retval);
}

int sorvik32___getdents30(struct lwp* l, const struct sorvik32___getdents30_args* uap, register_t* retval) {
    const auto fd = static_cast<unsigned>(SCARG32(uap, fd));
    struct file* fp = nullptr;
    int error = fd_getvnode(fd, &fp);
    if (error != 0) return error;
    if ((fp->f_flag & FREAD) == 0) {
        fd_putfile(fd);
        return EBADF;
    }
    char* buf = sorvik32_ptr<char*>(SCARG32(uap, buf));
    int done = 0;
    error = vn_readdir(fp, buf, UIO_USERSPACE, SCARG32(uap, count), &done, l, nullptr, nullptr);
    if (ktrace_on) ktr_genio(static_cast<int>(fd), UIO_READ, buf, static_cast<size_t>(done), error);
    *retval = done;
    fd_putfile(fd);
    return error;
}

int sorvik32___getcwd(struct lwp* l, const struct sorvik32___getcwd_args* uap, register_t* retval) {
    uint32_t len = SCARG32(uap, length);
    if (len > MAX_GETCWD_BUF)
        len = MAX_GETCWD_BUF;
    else if (len < 2)
        return ERANGE;
    auto* path = static_cast<char*>(kmem_alloc(len, KM_SLEEPOK));
    if (path == nullptr) return ENOMEM;
    char* const bend = &path[len - 1];
    char* bp = bend;
    *bp = '\0';
    struct cwdinfo* cwdi = l->l_proc->p_cwdi;
    rw_enter(&cwdi->dirs_lock, RW_READER);
    int error = cwdi->cwd_dir == nullptr ? ENOENT
                                         : getcwd_common(cwdi->cwd_dir, nullptr, &bp, path,
                                                         static_cast<int>(len / 2), GETCWD_CHECK_ACCESS, l);
    rw_exit(&cwdi->dirs_lock);
    if (error == 0) {
        const size_t used = static_cast<size_t>(bend - bp) + 1;
        error = copyout(bp, sorvik32_ptr<void*>(SCARG32(uap, bufp)), used);
        if (error == 0) *retval = static_cast<register_t>(used);
    }
    kmem_free(path, len);
    return error;
}

int sorvik32___utimes50(struct lwp* l, const struct sorvik32___utimes50_args* uap, register_t*) {
    return utimes_path(l, SCARG32(uap, path), 0, SCARG32(uap, tptr));
}

int sorvik32___lutimes50(struct lwp* l, const struct sorvik32___lutimes50_args* uap, register_t*) {
    return utimes_path(l, SCARG32(uap, path), AT_SYMLINK_NOFOLLOW, SCARG32(uap, tptr));
}

int sorvik32___futimes50(struct lwp* l, const struct sorvik32___futimes50_args* uap, register_t*) {
    struct timeval tv[2];
    const struct timeval* tvp = nullptr;
    int error = get_utimes32(sorvik32_ptr<const struct sorvik32_timeval*>(SCARG32(uap, tptr)), tv, &tvp);
    if (error != 0) return error;
    const auto fd = static_cast<unsigned>(SCARG32(uap, fd));
    struct file* fp = nullptr;
    error = fd_getvnode(fd, &fp);
    if (error != 0) return error;
    error = do_sys_utimes(l, static_cast<struct vnode*>(fp->f_data), nullptr, 0, tvp, UIO_SYSSPACE);
    fd_putfile(fd);
    return error;
}

int sorvik32_utimensat(struct lwp* l, const struct sorvik32_utimensat_args* uap, register_t*) {
    struct timespec ts[2];
    const struct timespec* tsp = nullptr;
    const int error = get_utimens32(sorvik32_ptr<const struct sorvik32_timespec*>(SCARG32(uap, tptr)), ts, &tsp);
    if (error != 0) return error;
    return do_sys_utimensat(l, SCARG32(uap, fd), nullptr, sorvik32_ptr<const char*>(SCARG32(uap, path)),
                            SCARG32(uap, flag) & kNoFollow, tsp, UIO_SYSSPACE);
}

int sorvik32_futimens(struct lwp* l, const struct sorvik32_futimens_args* uap, register_t*) {
    struct timespec ts[2];
    const struct timespec* tsp = nullptr;
    int error = get_utimens32(sorvik32_ptr<const struct sorvik32_timespec*>(SCARG32(uap, tptr)), ts, &tsp);
    if (error != 0) return error;
    const auto fd = static_cast<unsigned>(SCARG32(uap, fd));
    struct file* fp = nullptr;
    error = fd_getvnode(fd, &fp);
    if (error != 0) return error;
    error = do_sys_utimensat(l, kFdCwd, static_cast<struct vnode*>(fp->f_data), nullptr, 0, tsp, UIO_SYSSPACE);
    fd_putfile(fd);
    return error;
}

int sorvik32___mknod50(struct lwp* l, const struct sorvik32___mknod50_args* uap, register_t* retval) {
    return do_sys_mknod(l, sorvik32_ptr<const char*>(SCARG32(uap, path)), SCARG32(uap, mode),
                        static_cast<dev_t>(SCARG32_64(uap, dev)), retval, UIO_USERSPACE);
}

int sorvik32___getfh30(struct lwp* l, const struct sorvik32___getfh30_args* uap, register_t*) {
    int error = authorize(l);
    if (error != 0) return error;
    struct pathbuf* pb = nullptr;
    error = pathbuf_copyin(sorvik32_ptr<const char*>(SCARG32(uap, fname)), &pb);
    if (error != 0) return error;
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.op = NL_OP_LOOKUP;
    nd.comp.flags = NL_FOLLOW | NL_LOCK_LEAF | NL_TRY_EMULROOT;
    nd.comp.cred = l->l_cred;
    error = namei(&nd);
    pathbuf_destroy(pb);
    if (error != 0) return error;
    struct vnode* vp = nd.result_vp;
    fhandle_t* fh = nullptr;
    error = vfs_composefh_alloc(vp, &fh);
    vput(vp);
    if (error != 0) return error;

    // The needed size is never below 28, whatever the handle's own
    // allocation holds: the bytes past it go out as zeros.
    const size_t own = fhandle_size(fh);
    const size_t fid = static_cast<size_t>(fh->fh_fid.fid_len) + offsetof(struct fhandle, fh_fid);
    const uint32_t needed = static_cast<uint32_t>(own);
    uint32_t usz = 0;
    error = copyin(sorvik32_ptr<const void*>(SCARG32(uap, fh_size)), &usz, sizeof usz);
    if (error == 0) error = copyout(&needed, sorvik32_ptr<void*>(SCARG32(uap, fh_size)), sizeof needed);
    if (error == 0 && usz < needed) error = E2BIG;
    if (error == 0) {
        auto* out = static_cast<uint8_t*>(kmem_zalloc(needed, KM_SLEEPOK));
        if (out == nullptr) {
            error = ENOMEM;
        } else {
            memcpy(out, fh, fid < needed ? fid : needed);
            error = copyout(out, sorvik32_ptr<void*>(SCARG32(uap, fhp)), needed);
            kmem_free(out, needed);
        }
    }
    vfs_composefh_free(fh);
    return error;
}

int sorvik32___quotactl(struct lwp*, const struct sorvik32___quotactl_args* uap, register_t*) {
    struct sorvik32_quotactl_args a32;
    int error = copyin(sorvik32_ptr<const void*>(SCARG32(uap, args)), &a32, sizeof a32);
    if (error != 0) return error;
    struct quotactl_user_args na;
    memset(&na, 0, sizeof na);
    na.qc_op = a32.qc_op;
    int words;
    switch (a32.qc_op) {
    case 1: case 2: case 3: case 4: case 8: case 10: case 12:
        words = 2;
        break;
    case 0: case 5: case 6: case 7: case 11: case 13:
        words = 1;
        break;
    case 9:
        words = 5;
        break;
    default:
        return EINVAL;
    }
    // Every argument word is a 32-bit value or user address.
    for (int i = 0; i < words; i++) na.qc_arg[i] = static_cast<register_t>(static_cast<uint32_t>(a32.qc_arg[i]));
    return do_sys_quotactl(sorvik32_ptr<const char*>(SCARG32(uap, path)), &na);
}

}  // extern "C"
