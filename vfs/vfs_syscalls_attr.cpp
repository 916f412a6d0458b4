// The calls that change a file's attributes: flags, mode, owner, times
// and size.  Each fills only the fields it changes (the rest hold the
// no-value marker) and leaves permission to the file system's setattr.

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/stat.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "sys/filedesc.h"
#include "sys/syscallargs_vfs1.h"

namespace {

// Bits other than AT_SYMLINK_NOFOLLOW are ignored, so a flag word of 0 follows a final symbolic
// link.
namei_simple_flags_t follow_of(int flag) {
    return (flag & AT_SYMLINK_NOFOLLOW) ? NSM_NOFOLLOW_TRYEMULROOT : NSM_FOLLOW_TRYEMULROOT;
}

// The vnode of descriptor fd, its use count held.
int getvnode(int fd, struct file** fpp, struct vnode** vpp) {
    // On error nothing is held and *vpp keeps the caller's value, so callers return at once
    // without calling putvnode.
    const int error = fd_getvnode(static_cast<unsigned>(fd), fpp);
    if (error == 0) *vpp = static_cast<struct vnode*>((*fpp)->f_object);
    return error;
}

// Release goes by descriptor number, so callers keep fd until they finish. Call it once for each
// getvnode that returned 0, after the vnode is unlocked, and do not use the vnode pointer
// afterwards.
void putvnode(int fd) { fd_putfile(static_cast<unsigned>(fd)); }

// The no-value marker narrowed to the width of an id: a uid or gid of -1 compares equal to it,
// which is how change_owner recognises an id that is to stay as it is.
constexpr uint32_t kNoId = static_cast<uint32_t>(VNOVAL);

// A sub-second value a caller may give: in range, or one of the two
// markers.  Anything else would reach the file system as a time.
bool subsecond_ok(long v, long limit) { return (v >= 0 && v < limit) || v == UTIME_NOW || v == UTIME_OMIT; }

// The lookup hands back a referenced but unlocked vnode; change_flags takes the lock itself.
int chflags_path(struct lwp* l, const char* path, unsigned long flags, namei_simple_flags_t how) {
    struct vnode* vp = nullptr;
    int error = namei_simple_user(path, how, &vp);
    if (error != 0) return error;
    error = change_flags(vp, flags, l);
    // change_flags returns with the vnode still locked, so vput drops lock and reference together.
    // A plain vrele here would leave the lock held.
    vput(vp);
    return error;
}

// The how argument decides whether a final link is followed, and posix picks the set-id rule in
// change_owner; the two are independent.
int chown_path(struct lwp* l, const char* path, uid_t uid, gid_t gid, namei_simple_flags_t how, int posix) {
    struct vnode* vp = nullptr;
    int error = namei_simple_user(path, how, &vp);
    if (error != 0) return error;
    error = change_owner(vp, uid, gid, l, posix);
    // Unlike change_flags, change_owner has already unlocked the vnode on every return, so only
    // the reference is left to drop.
    vrele(vp);
    return error;
}

int chown_fd(struct lwp* l, int fd, uid_t uid, gid_t gid, int posix) {
    struct file* fp = nullptr;
    struct vnode* vp = nullptr;
    int error = getvnode(fd, &fp, &vp);
    if (error != 0) return error;
    error = change_owner(vp, uid, gid, l, posix);
    putvnode(fd);
    return error;
}

// The spec argument says how the user array is laid out: timespec when true, timeval when false.
// The pointer is passed on unread, because the callee does the copyin and gives null its meaning
// of "now".
int futimes_common(struct lwp* l, int fd, const void* tptr, bool spec) {
    struct file* fp = nullptr;
    struct vnode* vp = nullptr;
    int error = getvnode(fd, &fp, &vp);
    if (error != 0) return error;
    // With a vnode supplied no lookup takes place, so the null path and AT_FDCWD are never used,
    // and the callee leaves the descriptor's hold for putvnode to drop.
    error = spec ? do_sys_utimensat(l, AT_FDCWD, vp, nullptr, 0, static_cast<const struct timespec*>(tptr),
                                    UIO_USERSPACE)
                 : do_sys_utimes(l, vp, nullptr, 0, static_cast<const struct timeval*>(tptr), UIO_USERSPACE);
    putvnode(fd);
    return error;
}

}  // namespace

extern "C" {

// ---- flags ----

int change_flags(struct vnode* vp, unsigned long flags, struct lwp* l) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    struct vattr va;
    // This has to precede the assignment below, since it resets every field to the no-value
    // marker; a field left unset would reach setattr as a requested change.
    vattr_null(&va);
    va.va_flags = static_cast<uint32_t>(flags);
    // The lock is still held on return, whether setattr succeeds or fails. Each caller must drop
    // it: chflags_path through vput, sys_fchflags through VOP_UNLOCK.
    return VOP_SETATTR(vp, &va, l->l_cred);
}

int sys_chflags(struct lwp* l, const struct sys_chflags_args* uap, register_t*) {
    return chflags_path(l, SCARG(uap, path), SCARG(uap, flags), NSM_FOLLOW_TRYEMULROOT);
}

int sys_lchflags(struct lwp* l, const struct sys_lchflags_args* uap, register_t*) {
    return chflags_path(l, SCARG(uap, path), SCARG(uap, flags), NSM_NOFOLLOW_TRYEMULROOT);
}

int sys_fchflags(struct lwp* l, const struct sys_fchflags_args* uap, register_t*) {
    struct file* fp = nullptr;
    struct vnode* vp = nullptr;
    int error = getvnode(SCARG(uap, fd), &fp, &vp);
    if (error != 0) return error;
    error = change_flags(vp, SCARG(uap, flags), l);
    (void)VOP_UNLOCK(vp);
    // The unlock comes first, because after this call the descriptor no longer keeps the vnode in
    // use for us.
    putvnode(SCARG(uap, fd));
    return error;
}

// ---- mode ----

int change_mode(struct vnode* vp, int mode, struct lwp* l) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    struct vattr va;
    vattr_null(&va);
    // File-type and other high bits are cut off, so only permission, set-id and sticky bits
    // remain: 0100644 becomes 0644.
    va.va_mode = static_cast<uint32_t>(mode) & ALLPERMS;
    const int error = VOP_SETATTR(vp, &va, l->l_cred);
    (void)VOP_UNLOCK(vp);
    return error;
}

int do_sys_chmodat(struct lwp* l, int fdat, const char* path, int mode, int flags) {
    struct vnode* vp = nullptr;
    int error = fd_nameiat_simple_user(l, fdat, path, follow_of(flags), &vp);
    if (error != 0) return error;
    // change_mode locks and unlocks the vnode itself, so the vnode must be passed unlocked and
    // needs only vrele afterwards.
    error = change_mode(vp, mode, l);
    vrele(vp);
    return error;
}

int sys_chmod(struct lwp* l, const struct sys_chmod_args* uap, register_t*) {
    return do_sys_chmodat(l, AT_FDCWD, SCARG(uap, path), static_cast<int>(SCARG(uap, mode)), 0);
}

int sys_lchmod(struct lwp* l, const struct sys_lchmod_args* uap, register_t*) {
    return do_sys_chmodat(l, AT_FDCWD, SCARG(uap, path), static_cast<int>(SCARG(uap, mode)), AT_SYMLINK_NOFOLLOW);
}

int sys_fchmodat(struct lwp* l, const struct sys_fchmodat_args* uap, register_t*) {
    return do_sys_chmodat(l, SCARG(uap, fd), SCARG(uap, path), static_cast<int>(SCARG(uap, mode)),
                          SCARG(uap, flag));
}

int sys_fchmod(struct lwp* l, const struct sys_fchmod_args* uap, register_t*) {
    struct file* fp = nullptr;
    struct vnode* vp = nullptr;
    int error = getvnode(SCARG(uap, fd), &fp, &vp);
    if (error != 0) return error;
    error = change_mode(vp, static_cast<int>(SCARG(uap, mode)), l);
    putvnode(SCARG(uap, fd));
    return error;
}

// ---- owner ----

int change_owner(struct vnode* vp, uid_t uid, gid_t gid, struct lwp* l, int posix_semantics) {
    kauth_cred_t cred = l->l_cred;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    struct vattr va;
    // The present mode and ids are needed to work out which set-id bits survive. If they cannot be
    // read, nothing is changed.
    int error = VOP_GETATTR(vp, &va, cred);
    if (error != 0) {
        (void)VOP_UNLOCK(vp);
        return error;
    }
    uint32_t newmode = va.va_mode;
    if (posix_semantics) {
        // Under the POSIX rule a set-id bit is lost unless the credential is authorised to retain
        // it, even when the ids stay the same: 04755 becomes 0755 for an unauthorised caller.
        if ((newmode & S_ISUID) && kauth_authorize_vnode(cred, KAUTH_VNODE_RETAIN_SUID, vp, nullptr, EPERM) != 0)
            newmode &= ~S_ISUID;
        if ((newmode & S_ISGID) && kauth_authorize_vnode(cred, KAUTH_VNODE_RETAIN_SGID, vp, nullptr, EPERM) != 0)
            newmode &= ~S_ISGID;
    } else {
        // Only an id that really changes takes its set-id bit away.
        if (uid != kNoId && uid != va.va_uid) newmode &= ~S_ISUID;
        // For a file owned 10:20 with mode 06755, a change to 10:30 keeps the set-user bit and
        // clears the set-group bit, leaving 04755.
        if (gid != kNoId && gid != va.va_gid) newmode &= ~S_ISGID;
    }
    // Saved now because vattr_null below wipes va, and the comparison after it still needs the old
    // value.
    const uint32_t oldmode = va.va_mode;
    vattr_null(&va);
    va.va_uid = uid;  // -1 is the no-value marker already
    va.va_gid = gid;
    // The mode is sent only when a bit was cleared; otherwise setattr would be asked for a mode
    // change that nobody requested.
    if (newmode != oldmode) va.va_mode = newmode;
    error = VOP_SETATTR(vp, &va, cred);
    (void)VOP_UNLOCK(vp);
    return error;
}

int do_sys_chownat(struct lwp* l, int fdat, const char* path, uid_t uid, gid_t gid, int flags) {
    struct vnode* vp = nullptr;
    int error = fd_nameiat_simple_user(l, fdat, path, follow_of(flags), &vp);
    if (error != 0) return error;
    error = change_owner(vp, uid, gid, l, 0);
    vrele(vp);
    return error;
}

int sys_chown(struct lwp* l, const struct sys_chown_args* uap, register_t*) {
    return do_sys_chownat(l, AT_FDCWD, SCARG(uap, path), SCARG(uap, uid), SCARG(uap, gid), 0);
}

int sys_fchownat(struct lwp* l, const struct sys_fchownat_args* uap, register_t*) {
    return do_sys_chownat(l, SCARG(uap, fd), SCARG(uap, path), SCARG(uap, owner), SCARG(uap, group),
                          SCARG(uap, flag));
}

int sys_lchown(struct lwp* l, const struct sys_lchown_args* uap, register_t*) {
    // This goes through chown_path rather than do_sys_chownat, but ends in the same change_owner
    // call with the non-POSIX rule.
    return chown_path(l, SCARG(uap, path), SCARG(uap, uid), SCARG(uap, gid), NSM_NOFOLLOW_TRYEMULROOT, 0);
}

int sys___posix_chown(struct lwp* l, const struct sys___posix_chown_args* uap, register_t*) {
    return chown_path(l, SCARG(uap, path), SCARG(uap, uid), SCARG(uap, gid), NSM_FOLLOW_TRYEMULROOT, 1);
}

int sys___posix_lchown(struct lwp* l, const struct sys___posix_lchown_args* uap, register_t*) {
    return chown_path(l, SCARG(uap, path), SCARG(uap, uid), SCARG(uap, gid), NSM_NOFOLLOW_TRYEMULROOT, 1);
}

int sys_fchown(struct lwp* l, const struct sys_fchown_args* uap, register_t*) {
    return chown_fd(l, SCARG(uap, fd), SCARG(uap, uid), SCARG(uap, gid), 0);
}

int sys___posix_fchown(struct lwp* l, const struct sys___posix_fchown_args* uap, register_t*) {
    return chown_fd(l, SCARG(uap, fd), SCARG(uap, uid), SCARG(uap, gid), 1);
}

// ---- times ----

int do_sys_utimensat(struct lwp* l, int fdat, struct vnode* vp, const char* path, int flag,
                     const struct timespec* tptr, enum uio_seg seg) {
    // Entry 0 is the access time and entry 1 the modification time.
    struct timespec ts[2];
    bool vanull = false;
    if (tptr == nullptr) {
        // One clock reading serves both entries, so the two times come out identical.
        nanotime(&ts[0]);
        ts[1] = ts[0];
        vanull = true;
    } else {
        if (seg == UIO_SYSSPACE) {
            memcpy(ts, tptr, sizeof ts);
        } else {
            const int error = copyin(tptr, ts, sizeof ts);
            if (error != 0) return error;
        }
        // Checked before the lookup, so a bad value gives EINVAL even when the path does not
        // exist: 999999999 passes and 1000000000 is refused.
        if (!subsecond_ok(ts[0].tv_nsec, 1000000000) || !subsecond_ok(ts[1].tv_nsec, 1000000000)) return EINVAL;
        if (ts[0].tv_nsec == UTIME_NOW) {
            nanotime(&ts[0]);
            if (ts[1].tv_nsec == UTIME_NOW) {
                ts[1] = ts[0];
                // Set only when both entries ask for the current time. One UTIME_NOW beside an
                // explicit or omitted time does not count as a null request.
                vanull = true;
            }
        } else if (ts[1].tv_nsec == UTIME_NOW) {
            nanotime(&ts[1]);
        }
    }

    // Records who owns the reference: a vnode found here is released at the end, while one passed
    // in stays the caller's.
    bool looked_up = false;
    if (vp == nullptr) {
        const int error = fd_nameiat_simple_user(l, fdat, path, follow_of(flag), &vp);
        if (error != 0) return error;
        looked_up = true;
    }

    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    struct vattr va;
    bool birth = false;
    // The attributes are read before va is cleared for the update. A failed read only leaves birth
    // false, and an omitted modification time has nothing to compare.
    if (ts[1].tv_nsec != UTIME_OMIT && VOP_GETATTR(vp, &va, l->l_cred) == 0) {
        // A file cannot be born after it was last modified, so an earlier modification time pulls
        // the birth time back. With a birth at 1000 s and a new time of 900 s, both become 900 s;
        // with 1100 s the birth time stays.
        birth = ts[1].tv_sec < va.va_birthtime.tv_sec ||
                (ts[1].tv_sec == va.va_birthtime.tv_sec && ts[1].tv_nsec < va.va_birthtime.tv_nsec);
    }
    vattr_null(&va);
    if (ts[0].tv_nsec != UTIME_OMIT) {
        va.va_atime.tv_sec = ts[0].tv_sec;
        va.va_atime.tv_nsec = static_cast<int32_t>(ts[0].tv_nsec);
    }
    if (ts[1].tv_nsec != UTIME_OMIT) {
        va.va_mtime.tv_sec = ts[1].tv_sec;
        va.va_mtime.tv_nsec = static_cast<int32_t>(ts[1].tv_nsec);
        if (birth) va.va_birthtime = va.va_mtime;
    }
    // Tells setattr that both times were given as "now" rather than chosen by the caller.
    if (vanull) va.va_vaflags |= VA_UTIMES_NULL;
    const int error = VOP_SETATTR(vp, &va, l->l_cred);
    (void)VOP_UNLOCK(vp);
    if (looked_up) vrele(vp);
    return error;
}

int do_sys_utimens(struct lwp* l, struct vnode* vp, const char* path, int flag, const struct timespec* tptr,
                   enum uio_seg seg) {
    return do_sys_utimensat(l, AT_FDCWD, vp, path, flag, tptr, seg);
}

int do_sys_utimes(struct lwp* l, struct vnode* vp, const char* path, int flag, const struct timeval* tptr,
                  enum uio_seg seg) {
    struct timespec ts[2];
    // A null pointer skips the conversion and is passed on as null below, so the "now" handling
    // stays in do_sys_utimensat.
    if (tptr != nullptr) {
        struct timeval tv[2];
        if (seg == UIO_SYSSPACE) {
            memcpy(tv, tptr, sizeof tv);
        } else {
            const int error = copyin(tptr, tv, sizeof tv);
            if (error != 0) return error;
        }
        for (int i = 0; i < 2; i++) {
            // Out-of-range microseconds would overflow the conversion.
            if (!subsecond_ok(tv[i].tv_usec, 1000000)) return EINVAL;
            ts[i].tv_sec = tv[i].tv_sec;
            // The markers pass through unscaled, or the next stage would not recognise them.
            // Ordinary values are scaled: 250000 microseconds become 250000000 nanoseconds, and
            // the largest, 999999, gives 999999000, still below a second.
            ts[i].tv_nsec = (tv[i].tv_usec == UTIME_NOW || tv[i].tv_usec == UTIME_OMIT) ? tv[i].tv_usec
                                                                                        : tv[i].tv_usec * 1000;
        }
    }
    // The converted array lies in kernel memory, hence UIO_SYSSPACE whatever seg was on entry.
    return do_sys_utimensat(l, AT_FDCWD, vp, path, flag, tptr != nullptr ? ts : nullptr, UIO_SYSSPACE);
}

int sys___utimes50(struct lwp* l, const struct sys___utimes50_args* uap, register_t*) {
    return do_sys_utimes(l, nullptr, SCARG(uap, path), 0, SCARG(uap, tptr), UIO_USERSPACE);
}

int sys___lutimes50(struct lwp* l, const struct sys___lutimes50_args* uap, register_t*) {
    return do_sys_utimes(l, nullptr, SCARG(uap, path), AT_SYMLINK_NOFOLLOW, SCARG(uap, tptr), UIO_USERSPACE);
}

int sys___futimes50(struct lwp* l, const struct sys___futimes50_args* uap, register_t*) {
    return futimes_common(l, SCARG(uap, fd), SCARG(uap, tptr), false);
}

int sys_utimensat(struct lwp* l, const struct sys_utimensat_args* uap, register_t*) {
    // Flag bits other than AT_SYMLINK_NOFOLLOW are dropped here without an error.
    return do_sys_utimensat(l, SCARG(uap, fd), nullptr, SCARG(uap, path), SCARG(uap, flag) & AT_SYMLINK_NOFOLLOW,
                            SCARG(uap, tptr), UIO_USERSPACE);
}

int sys_futimens(struct lwp* l, const struct sys_futimens_args* uap, register_t*) {
    return futimes_common(l, SCARG(uap, fd), SCARG(uap, tptr), true);
}

// ---- size ----

int sys_truncate(struct lwp* l, const struct sys_truncate_args* uap, register_t*) {
    const off_t length = SCARG(uap, length);
    // Must come before the cast to unsigned below, which would turn -1 into the largest possible
    // size.
    if (length < 0) return EINVAL;
    struct vnode* vp = nullptr;
    int error = namei_simple_user(SCARG(uap, path), NSM_FOLLOW_TRYEMULROOT, &vp);
    if (error != 0) return error;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    // From here each check runs only while error is still 0, so the first failure is the one
    // reported and every path reaches the vput that unlocks and releases.
    if (vp->v_type == VDIR) error = EISDIR;
    if (error == 0) error = vn_writechk(vp);
    if (error == 0) error = VOP_ACCESS(vp, VWRITE, l->l_cred);
    if (error == 0) {
        struct vattr va;
        vattr_null(&va);
        va.va_size = static_cast<uint64_t>(length);
        error = VOP_SETATTR(vp, &va, l->l_cred);
    }
    vput(vp);
    return error;
}

int sys_ftruncate(struct lwp*, const struct sys_ftruncate_args* uap, register_t*) {
    const off_t length = SCARG(uap, length);
    if (length < 0) return EINVAL;
    struct file* fp = nullptr;
    struct vnode* vp = nullptr;
    int error = getvnode(SCARG(uap, fd), &fp, &vp);
    if (error != 0) return error;
    // Write permission comes from how the descriptor was opened, so there is no VOP_ACCESS call as
    // in sys_truncate. The vnode is not locked yet, so only the descriptor is given back.
    if ((fp->f_openflags & FWRITE) == 0) {
        putvnode(SCARG(uap, fd));
        return EINVAL;
    }
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    if (vp->v_type == VDIR) error = EISDIR;
    if (error == 0) error = vn_writechk(vp);
    if (error == 0) {
        struct vattr va;
        vattr_null(&va);
        va.va_size = static_cast<uint64_t>(length);
        // Uses the credential stored in the open file, not that of the calling thread, so the
        // right to resize stays with the descriptor.
        error = VOP_SETATTR(vp, &va, fp->f_credential);
    }
    (void)VOP_UNLOCK(vp);
    putvnode(SCARG(uap, fd));
    return error;
}

}  // extern "C"
