// ptyfs vnode operations: the root's lookup and listing, attributes of the
// root and the terminals, and the terminals' device operations, which go
// to the pty driver (fs/ptyfs/ptyfs.h).

#include "fs/ptyfs/ptyfs.h"

#include "fs/procfs/procfs.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/specfs/specdev.h"

extern "C" {
int (**ptyfs_vnodeop_p)(void*);
}

namespace {

// Size of a directory record. It is also the smallest buffer ptyfs_readdir accepts and the unit in
// which it counts room.
constexpr size_t kDirentSize = 32;
constexpr int kNoteAttrib = 0x0008;
// Flags that set_flags refuses with EINVAL, whoever asks.
constexpr uint32_t kNoChangeFlags = UF_IMMUTABLE | UF_APPEND | SF_IMMUTABLE | SF_APPEND;

inline bool rdonly(struct vnode* vp) { return (vp->v_mount->mnt_flag & MNT_RDONLY) != 0; }
inline bool is_tty(const struct ptyfs_node* p) { return p->ptyfs_type == PTYFSpts || p->ptyfs_type == PTYFSptc; }
inline dev_t rdev(struct vnode* vp) { return spec_node_getrdev(vp); }

struct vattr_timespec to_vattr(const struct timespec& ts) { return {ts.tv_sec, static_cast<int32_t>(ts.tv_nsec)}; }
struct timespec from_vattr(const struct vattr_timespec& ts) { return {ts.tv_sec, ts.tv_nsec}; }

// ---- names

// A name of decimal digits ("" counting as 0) as a terminal index; -1 for
// anything else, and for a number no terminal can have (the digits stop
// counting past the largest index, so no name wraps onto a real one).
int name_to_pty(const char* name, size_t len) {
    // The bound is tested after each digit, so pty is below the limit before every multiplication
    // and the 64-bit value cannot overflow however long the name is. With a limit of 256, "255"
    // gives 255, while "256" runs 2, 25, 256 and gives -1. Leading zeros are accepted: "007" is 7.
    const int64_t limit = pty_maxptys(0, false);
    int64_t pty = 0;
    for (size_t i = 0; i < len; i++) {
        if (name[i] < '0' || name[i] > '9') return -1;
        pty = pty * 10 + (name[i] - '0');
        if (pty >= limit) return -1;
    }
    return static_cast<int>(pty);
}

// Resolves a name in the root to a slave vnode, returned referenced and unlocked. A name exists
// only while the terminal's bit is set in this mount's bitmap, so a terminal opened through
// another mount is not found here.
int ptyfs_lookup(void* v) {
    auto* ap = static_cast<struct vop_lookup_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct componentname* cnp = ap->a_cnp;
    const uint32_t op = cnp->op & NL_OP_MASK;
    *ap->a_vpp = nullptr;

    // Names come and go with the masters, so removing or renaming is refused before the name is
    // even looked at.
    if (op == NL_OP_DELETE || op == NL_OP_RENAME) return EROFS;
    if (cnp->namelen == 1 && cnp->name[0] == '.') {
        vref(dvp);
        *ap->a_vpp = dvp;
        return 0;
    }
    if (VTOPTYFS(dvp)->ptyfs_type != PTYFSroot) return ENOTDIR;
    if (cnp->flags & NL_DOTDOT) return EIO;

    // Tells a number that is too large from a name that is no number, as name_to_pty returns -1
    // for both. The number is ENOENT for every remaining operation; a name such as "abc" is ENOENT
    // for a plain lookup but EROFS for a create.
    bool digits = true;
    for (size_t i = 0; i < cnp->namelen; i++) digits = digits && cnp->name[i] >= '0' && cnp->name[i] <= '9';
    const int pty = name_to_pty(cnp->name, cnp->namelen);
    if (pty < 0 && digits) return ENOENT;
    if (pty < 0 || ptyfs_next_active(dvp->v_mount, pty) != pty) return op == NL_OP_LOOKUP ? ENOENT : EROFS;

    const int error = ptyfs_allocvp(dvp->v_mount, ap->a_vpp, PTYFSpts, pty);
    if (error != 0) return error;
    // The master may have gone while the vnode was made.
    if (ptyfs_next_active(dvp->v_mount, pty) != pty) {
        // ptyfs_allocvp may sleep, and ptyfs_inactive on the master can clear the bit meanwhile.
        // The reference is dropped so that no vnode is returned for a name that has vanished.
        vrele(*ap->a_vpp);
        *ap->a_vpp = nullptr;
        return ENOENT;
    }
    return 0;
}

// Entry i (0 ".", 1 "..", then terminal i - 3 at i ≥ 3) at 32 bytes each;
// the offset is the entry index and each entry's cookie the index after.
int emit_entry(struct uio* uio, uint64_t fileno, uint8_t type, const char* name) {
    struct dirent d;
    // Clears the whole record, since all 32 bytes are copied out and the part behind a short name
    // would otherwise carry old stack contents.
    memset(&d, 0, kDirentSize);
    d.d_fileno = fileno;
    d.d_reclen = kDirentSize;
    d.d_type = type;
    d.d_namlen = static_cast<uint16_t>(strlcpy(d.d_name, name, kDirentSize - offsetof(struct dirent, d_name)));
    return uiomove(&d, kDirentSize, uio);
}

// Gives back the cookies actually made, in an array of their own size
// (the caller frees ncookies of them).
void hand_cookies(struct vop_readdir_args* ap, int64_t* cookies, size_t room, size_t n) {
    // The caller frees the array by the count it receives, so the allocation must match n exactly.
    // With room for 10 and 4 entries made, the 4 are copied to a new array and the larger one is
    // freed; a full array is handed over as it is.
    if (n == 0 || n == room) {
        if (n == 0 && room != 0) kmem_free(cookies, room * sizeof *cookies);
        *ap->a_cookies = n == 0 ? nullptr : cookies;
        *ap->a_ncookies = static_cast<int>(n);
        return;
    }
    auto* exact = static_cast<int64_t*>(kmem_alloc(n * sizeof(int64_t), KM_SLEEPOK));
    memcpy(exact, cookies, n * sizeof *exact);
    kmem_free(cookies, room * sizeof *cookies);
    *ap->a_cookies = exact;
    *ap->a_ncookies = static_cast<int>(n);
}

// Lists the two dots, then the terminals whose bits are set in this mount's bitmap. uio_offset
// counts entries, not bytes: 0 and 1 are the dots, and from 2 on the search starts at terminal
// offset - 2.
int ptyfs_readdir(void* v) {
    auto* ap = static_cast<struct vop_readdir_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct uio* uio = ap->a_uio;
    // Set before any check, so that error returns leave no stale cookie pointer or count with the
    // caller.
    if (ap->a_ncookies != nullptr) *ap->a_ncookies = 0;
    if (ap->a_cookies != nullptr) *ap->a_cookies = nullptr;
    if (ap->a_eofflag != nullptr) *ap->a_eofflag = 0;
    if (uio->uio_resid < kDirentSize || uio->uio_offset < 0) return EINVAL;
    if (VTOPTYFS(vp)->ptyfs_type != PTYFSroot) return ENOTDIR;

    // Every terminal index has a place: npty terminals after the two dots.
    const int64_t places = static_cast<int64_t>(npty) + 2;
    int64_t i = uio->uio_offset;
    if (i >= places) {
        if (ap->a_eofflag != nullptr) *ap->a_eofflag = 1;
        return 0;
    }
    const int64_t by_room = static_cast<int64_t>(uio->uio_resid / kDirentSize);
    // At least 1, because the buffer holds one record and i is below places. With npty 256, offset
    // 0 and a 100-byte buffer, 258 places remain but only 3 records fit, so room is 3.
    const size_t room = static_cast<size_t>(places - i < by_room ? places - i : by_room);
    int64_t* cookies =
        ap->a_ncookies != nullptr ? static_cast<int64_t*>(kmem_alloc(room * sizeof(int64_t), KM_SLEEPOK)) : nullptr;
    size_t n = 0;
    int error = 0;
    for (; i < 2 && uio->uio_resid >= kDirentSize && error == 0; i++) {
        if ((error = emit_entry(uio, PTYFS_FILENO(PTYFSroot, 0), DT_DIR, i == 0 ? "." : "..")) == 0 &&
            cookies != nullptr)
            cookies[n++] = i + 1;
    }
    bool eof = true;
    while (error == 0 && i >= 2) {
        // Unused indexes are skipped in one step. With terminals 0 and 5 in use, offset 2 finds 0
        // and moves i to 3; the next search starts at 1, finds 5 and moves i to 8.
        const int pty = ptyfs_next_active(vp->v_mount, static_cast<int>(i - 2));
        if (pty < 0) break;
        // Checked only once another terminal is known to exist, so a buffer that fills exactly on
        // the last one still reports the end.
        if (uio->uio_resid < kDirentSize || n == room) {
            eof = false;
            break;
        }
        char name[16];
        (void)kern::snprintf(name, sizeof name, "%lld", static_cast<long long>(pty));
        if ((error = emit_entry(uio, PTYFS_FILENO(PTYFSpts, pty), DT_CHR, name)) != 0) break;
        i = pty + 3;
        if (cookies != nullptr) cookies[n++] = i;
    }
    // uiomove advances the offset by bytes; this puts back the entry index that the next call
    // resumes from.
    uio->uio_offset = i;
    // The test on i covers a buffer too small for both dots: 32 bytes at offset 0 yield only ".",
    // the terminal loop never runs and eof is still true, but i is 1 and the listing is not
    // finished.
    if (ap->a_eofflag != nullptr) *ap->a_eofflag = error == 0 && eof && i >= 2;
    if (cookies == nullptr) return error;
    if (error != 0) {
        kmem_free(cookies, room * sizeof *cookies);
        return error;
    }
    hand_cookies(ap, cookies, room, n);
    return 0;
}

// ---- attributes

int ptyfs_getattr(void* v) {
    auto* ap = static_cast<struct vop_getattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct vattr* vap = ap->a_vap;
    struct ptyfs_node* ptyfs = VTOPTYFS(vp);
    // Pending marks are turned into times first, so the values reported below are current.
    ptyfs_itimes(ptyfs, nullptr, nullptr, nullptr);

    vattr_null(vap);
    vap->va_type = vp->v_type;
    vap->va_fsid = vp->v_mount->mnt_stat.f_fsidx[0];
    vap->va_fileid = ptyfs->ptyfs_fileno;
    vap->va_gen = 0;
    vap->va_blocksize = 4096;
    vap->va_atime = to_vattr(ptyfs->ptyfs_atime);
    vap->va_mtime = to_vattr(ptyfs->ptyfs_mtime);
    vap->va_ctime = to_vattr(ptyfs->ptyfs_ctime);
    vap->va_birthtime = to_vattr(ptyfs->ptyfs_birthtime);
    vap->va_mode = ptyfs->ptyfs_mode;
    vap->va_flags = ptyfs->ptyfs_flags;
    vap->va_uid = ptyfs->ptyfs_uid;
    vap->va_gid = ptyfs->ptyfs_gid;
    switch (ptyfs->ptyfs_type) {
    case PTYFSroot:
        vap->va_nlink = 2;
        vap->va_rdev = 0;
        vap->va_size = vap->va_bytes = 512;
        return 0;
    case PTYFSpts:
    case PTYFSptc:
        // The node outlives its terminal, so a vnode may still be at hand after the pty driver has
        // released the pair; its attributes are then refused.
        if (pty_isfree(ptyfs->ptyfs_pty, 1)) return ENOENT;
        vap->va_nlink = 1;
        vap->va_size = vap->va_bytes = 0;
        vap->va_rdev = rdev(vp);
        return 0;
    default:
        return EOPNOTSUPP;
    }
}

int set_flags(struct vnode* vp, uint32_t flags, kauth_cred_t cred) {
    struct ptyfs_node* ptyfs = VTOPTYFS(vp);
    if (rdonly(vp)) return EROFS;
    if (flags & kNoChangeFlags) return EINVAL;
    // The exclusive or shows a difference in either direction: the snapshot flag can be neither
    // set nor cleared here.
    if ((ptyfs->ptyfs_flags ^ flags) & SF_SNAPSHOT) return EPERM;
    // True when the request would alter a superuser flag, which needs the stronger action below.
    // If not, only the user half is taken from the request and the stored superuser half is kept.
    const bool sys = (ptyfs->ptyfs_flags & SF_SETTABLE) != (flags & SF_SETTABLE);
    const kauth_action_t action = KAUTH_VNODE_WRITE_FLAGS | (sys ? KAUTH_VNODE_CHANGE_FLAGS : 0);
    // genfs_can_chflags works out the file system's own view from the owner and passes it in; the
    // result of the kauth call is what decides. The owner, time and mode changes follow the same
    // pattern.
    const int error = kauth_authorize_vnode(cred, action, vp, nullptr,
                                            genfs_can_chflags(cred, vp->v_type, ptyfs->ptyfs_uid, sys));
    if (error != 0) return error;
    ptyfs->ptyfs_flags = sys ? flags : (ptyfs->ptyfs_flags & SF_SETTABLE) | (flags & UF_SETTABLE);
    ptyfs->ptyfs_status |= PTYFS_CHANGE;
    return 0;
}

int set_owner(struct vnode* vp, uint32_t uid, uint32_t gid, kauth_cred_t cred) {
    struct ptyfs_node* ptyfs = VTOPTYFS(vp);
    if (rdonly(vp)) return EROFS;
    if (ptyfs->ptyfs_type == PTYFSroot) return EPERM;
    // An ID left unset is replaced by the current one before the check, so changing only the group
    // is authorized and stored with the owner unchanged.
    if (uid == static_cast<uint32_t>(VNOVAL)) uid = ptyfs->ptyfs_uid;
    if (gid == static_cast<uint32_t>(VNOVAL)) gid = ptyfs->ptyfs_gid;
    const int error = kauth_authorize_vnode(cred, KAUTH_VNODE_CHANGE_OWNERSHIP, vp, nullptr,
                                            genfs_can_chown(cred, ptyfs->ptyfs_uid, ptyfs->ptyfs_gid, uid, gid));
    if (error != 0) return error;
    ptyfs->ptyfs_uid = uid;
    ptyfs->ptyfs_gid = gid;
    return 0;
}

int set_times(struct vnode* vp, const struct vattr* vap, kauth_cred_t cred) {
    struct ptyfs_node* ptyfs = VTOPTYFS(vp);
    if (rdonly(vp)) return EROFS;
    if (ptyfs->ptyfs_flags & SF_SNAPSHOT) return EPERM;
    const int error = kauth_authorize_vnode(cred, KAUTH_VNODE_WRITE_TIMES, vp, nullptr,
                                            genfs_can_chtimes(vp, vap->va_vaflags, ptyfs->ptyfs_uid, cred));
    if (error != 0) return error;
    // These choose which times are marked; ptyfs_itimes writes marked times only. If just the
    // modification time T is given on a relative-atime mount, all three marks are set and mtime
    // becomes T, while atime and ctime become now. On a no-atime mount a given access time is
    // ignored.
    const bool atime = vap->va_atime.tv_sec != VNOVAL;
    const bool mtime = vap->va_mtime.tv_sec != VNOVAL;
    const int mflag = vp->v_mount->mnt_flag;
    if (atime && (mflag & MNT_NOATIME) == 0) ptyfs->ptyfs_status |= PTYFS_ACCESS;
    if (mtime) {
        ptyfs->ptyfs_status |= PTYFS_CHANGE | PTYFS_MODIFY;
        if (mflag & MNT_RELATIME) ptyfs->ptyfs_status |= PTYFS_ACCESS;
    }
    // Birth time has no pending mark, so it is stored directly.
    if (vap->va_birthtime.tv_sec != VNOVAL) ptyfs->ptyfs_birthtime = from_vattr(vap->va_birthtime);
    ptyfs->ptyfs_status |= PTYFS_CHANGE;
    // A mark without its time given (the access time on a relative-atime
    // mount) takes now.
    const struct timespec acc = from_vattr(vap->va_atime);
    const struct timespec mod = from_vattr(vap->va_mtime);
    return ptyfs_update(vp, atime ? &acc : nullptr, mtime ? &mod : nullptr);
}

int set_mode(struct vnode* vp, uint32_t mode, kauth_cred_t cred) {
    struct ptyfs_node* ptyfs = VTOPTYFS(vp);
    if (rdonly(vp)) return EROFS;
    if (ptyfs->ptyfs_type == PTYFSroot) return EPERM;
    // On a snapshot node, a mode with any write or execute bit is refused.
    if ((ptyfs->ptyfs_flags & SF_SNAPSHOT) && (mode & 0333)) return EPERM;
    const int error =
        kauth_authorize_vnode(cred, KAUTH_VNODE_CHANGE_MODE, vp, nullptr,
                              genfs_can_chmod(vp->v_type, cred, ptyfs->ptyfs_uid, ptyfs->ptyfs_gid, mode));
    if (error != 0) return error;
    // Drops file-type bits: 0100620 is stored as 0620.
    ptyfs->ptyfs_mode = mode & 07777;
    return 0;
}

// Applies the fields that are set, in a fixed order: flags, owner, times, mode. Each takes effect
// at once, so when a later one fails the earlier ones remain and no event is sent. The mode check
// runs against the owner just stored.
int ptyfs_setattr(void* v) {
    auto* ap = static_cast<struct vop_setattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct vattr* vap = ap->a_vap;
    kauth_cred_t cred = ap->a_cred;
    struct ptyfs_node* ptyfs = VTOPTYFS(vp);
    int error;

    // A size on a terminal is accepted and has no effect, so opening one with truncation does not
    // fail here.
    if (vap->va_size != static_cast<uint64_t>(VNOVAL)) {
        if (ptyfs->ptyfs_type == PTYFSroot) return EISDIR;
        if (!is_tty(ptyfs)) return EINVAL;
    }
    if (vap->va_flags != static_cast<uint32_t>(VNOVAL) && (error = set_flags(vp, vap->va_flags, cred)) != 0)
        return error;
    if ((vap->va_uid != static_cast<uint32_t>(VNOVAL) || vap->va_gid != static_cast<uint32_t>(VNOVAL)) &&
        (error = set_owner(vp, vap->va_uid, vap->va_gid, cred)) != 0)
        return error;
    if ((vap->va_atime.tv_sec != VNOVAL || vap->va_mtime.tv_sec != VNOVAL || vap->va_birthtime.tv_sec != VNOVAL) &&
        (error = set_times(vp, vap, cred)) != 0)
        return error;
    if (vap->va_mode != static_cast<uint32_t>(VNOVAL) && (error = set_mode(vp, vap->va_mode, cred)) != 0)
        return error;
    // Reached only when every requested change succeeded; the watchers' list is walked with the
    // interlock held.
    mutex_enter(vp->v_interlock);
    knote(&vp->v_klist, kNoteAttrib);
    mutex_exit(vp->v_interlock);
    return 0;
}


// ---- contents and the device

// Terminal I/O may sleep for long: the vnode is unlocked meanwhile.
int tty_io(struct vnode* vp, struct uio* uio, int ioflag, bool write) {
    (void)VOP_UNLOCK(vp);
    // The result is kept across the relock because the vnode must be locked again on return,
    // whether or not the transfer failed.
    const int error = write ? cdev_write(rdev(vp), uio, ioflag) : cdev_read(rdev(vp), uio, ioflag);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    return error;
}

int ptyfs_read(void* v) {
    auto* ap = static_cast<struct vop_read_args*>(v);
    struct vnode* vp = ap->a_vp;
    if (vp->v_type == VDIR) return EISDIR;
    struct ptyfs_node* ptyfs = VTOPTYFS(vp);
    // The time is applied before the transfer, while the vnode lock still guards the node; tty_io
    // lets go of that lock.
    ptyfs->ptyfs_status |= PTYFS_ACCESS;
    ptyfs_itimes(ptyfs, nullptr, nullptr, nullptr);
    if (!is_tty(ptyfs)) return EOPNOTSUPP;
    return tty_io(vp, ap->a_uio, ap->a_ioflag, false);
}

int ptyfs_write(void* v) {
    auto* ap = static_cast<struct vop_write_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct ptyfs_node* ptyfs = VTOPTYFS(vp);
    // As in ptyfs_read, the node is updated before tty_io unlocks the vnode.
    ptyfs->ptyfs_status |= PTYFS_MODIFY;
    ptyfs_itimes(ptyfs, nullptr, nullptr, nullptr);
    if (!is_tty(ptyfs)) return EOPNOTSUPP;
    return tty_io(vp, ap->a_uio, ap->a_ioflag, true);
}

int ptyfs_open(void* v) {
    struct ptyfs_node* ptyfs = VTOPTYFS(static_cast<struct vop_open_args*>(v)->a_vp);
    if (is_tty(ptyfs)) return spec_open(v);
    return ptyfs->ptyfs_type == PTYFSroot ? 0 : EINVAL;
}

int ptyfs_close(void* v) {
    struct vnode* vp = static_cast<struct vop_close_args*>(v)->a_vp;
    struct ptyfs_node* ptyfs = VTOPTYFS(vp);
    mutex_enter(vp->v_interlock);
    // The interlock keeps the use count steady for this test. Pending times are applied here only
    // while other users of the vnode remain.
    if (vp->v_usecount > 1) ptyfs_itimes(ptyfs, nullptr, nullptr, nullptr);
    mutex_exit(vp->v_interlock);
    if (is_tty(ptyfs)) return spec_close(v);
    return ptyfs->ptyfs_type == PTYFSroot ? 0 : EINVAL;
}

int ptyfs_ioctl(void* v) {
    auto* ap = static_cast<struct vop_ioctl_args*>(v);
    if (!is_tty(VTOPTYFS(ap->a_vp))) return EOPNOTSUPP;
    // Goes straight to the driver by device number, as polling and event filters do for terminals;
    // the root has no device and takes another path in each.
    return cdev_ioctl(rdev(ap->a_vp), ap->a_command, ap->a_data, ap->a_fflag, curlwp);
}

int ptyfs_poll(void* v) {
    auto* ap = static_cast<struct vop_poll_args*>(v);
    if (!is_tty(VTOPTYFS(ap->a_vp))) return genfs_poll(v);
    return cdev_poll(rdev(ap->a_vp), ap->a_events, curlwp);
}

int ptyfs_kqfilter(void* v) {
    auto* ap = static_cast<struct vop_kqfilter_args*>(v);
    if (!is_tty(VTOPTYFS(ap->a_vp))) return genfs_kqfilter(v);
    return cdev_kqfilter(rdev(ap->a_vp), ap->a_kn);
}

int ptyfs_advlock(void* v) {
    if (!is_tty(VTOPTYFS(static_cast<struct vop_advlock_args*>(v)->a_vp))) return EOPNOTSUPP;
    return spec_advlock(v);
}

// ---- life cycle

int ptyfs_inactive(void* v) {
    struct vnode* vp = static_cast<struct vop_inactive_args*>(v)->a_vp;
    struct ptyfs_node* ptyfs = VTOPTYFS(vp);
    // Undoes the mark made in ptyfs__allocvp: from here on ptyfs_lookup and ptyfs_readdir no
    // longer show the terminal. An idle slave leaves the bit alone, as the master may still be in
    // use.
    if (ptyfs->ptyfs_type == PTYFSptc) ptyfs_clr_active(vp->v_mount, ptyfs->ptyfs_pty);
    return spec_inactive(v);
}

// The node stays in the hash for the next vnode of its terminal.
int ptyfs_reclaim(void* v) {
    struct vnode* vp = static_cast<struct vop_reclaim_args*>(v)->a_vp;
    struct ptyfs_node* ptyfs = VTOPTYFS(vp);
    // Uses the same key bytes that ptyfs_loadvnode handed to the cache.
    vcache_remove(vp->v_mount, &ptyfs->ptyfs_key, sizeof ptyfs->ptyfs_key);
    vp->v_data = nullptr;
    return 0;
}

int ptyfs_print(void* v) {
    struct ptyfs_node* ptyfs = VTOPTYFS(static_cast<struct vop_print_args*>(v)->a_vp);
    kern::printf("tag VT_PTYFS, type %d, pty %d\n", static_cast<int>(ptyfs->ptyfs_type), static_cast<int>(ptyfs->ptyfs_pty));
    return 0;
}

}  // namespace

extern "C" {

int ptyfs_update(struct vnode* vp, const struct timespec* acc, const struct timespec* mod) {
    // On a read-only mount the call succeeds without touching the node, and the marks stay
    // pending.
    if (rdonly(vp)) return 0;
    ptyfs_itimes(VTOPTYFS(vp), acc, mod, nullptr);
    return 0;
}

// Pairs each operation with its handler, up to the null pair. The first entry serves operations
// that are not listed. Creating, removing and linking are unsupported, since names follow the
// bitmap.
const struct vnodeopv_entry_desc ptyfs_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, ptyfs_lookup},
    {&vop_create_desc, genfs_eopnotsupp},
    {&vop_mknod_desc, genfs_eopnotsupp},
    {&vop_open_desc, ptyfs_open},
    {&vop_close_desc, ptyfs_close},
    {&vop_access_desc, procfs_access},
    {&vop_getattr_desc, ptyfs_getattr},
    {&vop_setattr_desc, ptyfs_setattr},
    {&vop_read_desc, ptyfs_read},
    {&vop_write_desc, ptyfs_write},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, genfs_eopnotsupp},
    {&vop_ioctl_desc, ptyfs_ioctl},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_poll_desc, ptyfs_poll},
    {&vop_kqfilter_desc, ptyfs_kqfilter},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, genfs_eopnotsupp},
    {&vop_fsync_desc, genfs_nullop},
    {&vop_seek_desc, genfs_nullop},
    {&vop_remove_desc, genfs_eopnotsupp},
    {&vop_link_desc, genfs_eopnotsupp},
    {&vop_rename_desc, genfs_eopnotsupp},
    {&vop_mkdir_desc, genfs_eopnotsupp},
    {&vop_rmdir_desc, genfs_eopnotsupp},
    {&vop_symlink_desc, genfs_eopnotsupp},
    {&vop_readdir_desc, ptyfs_readdir},
    {&vop_readlink_desc, genfs_eopnotsupp},
    {&vop_abortop_desc, genfs_abortop},
    {&vop_inactive_desc, ptyfs_inactive},
    {&vop_reclaim_desc, ptyfs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, genfs_badop},
    {&vop_strategy_desc, genfs_badop},
    {&vop_print_desc, ptyfs_print},
    {&vop_pathconf_desc, procfs_pathconf},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_advlock_desc, ptyfs_advlock},
    {&vop_bwrite_desc, genfs_eopnotsupp},
    {&vop_putpages_desc, genfs_null_putpages},
    {nullptr, nullptr},
};

// Ties the table to ptyfs_vnodeop_p, the vector that ptyfs_loadvnode stores in each vnode.
const struct vnodeopv_desc ptyfs_vnodeop_opv_desc = {&ptyfs_vnodeop_p, ptyfs_vnodeop_entries};

}  // extern "C"
