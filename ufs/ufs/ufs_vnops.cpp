// The UFS vnode operations other than data transfer and lookup: making and
// removing names, links and whiteouts, open, close, access, attributes,
// directory listing, symbolic links, the strategy routine, path limits,
// advisory locks and the wrappers of the device and named-pipe vectors.
//
// Callers hold the vnode locks the vnode interface prescribes.  Every
// namespace change runs in one shared file-system transaction and at most
// one journal transaction; a change that fails after moving a link count
// puts it back before returning.

#include <machine/param.h>

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/fstrans.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lockf.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_mode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"
#include "ufs/ufs/ufs_wapbl.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/fifofs/fifo.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/vfs_internal.h"
#include "vfs/miscfs/specfs/specdev.h"

namespace {

// File flags as the inode keeps them.
constexpr uint32_t kImmutable = UF_IMMUTABLE | SF_IMMUTABLE;
constexpr uint32_t kAppend = UF_APPEND | SF_APPEND;

// This is the largest value the int16_t link count can hold. ufs_link and ufs_mkdir test against
// it before raising a count, so set_nlink never narrows 32768 to a negative number on those paths.
constexpr int kLinkMax = 32767;
constexpr uint32_t kAllPerms = 07777;
constexpr uint32_t kAccessPerms = 0777;
constexpr uint32_t kImmutableOrAppend = kImmutable | kAppend;
static_assert(kImmutableOrAppend == 0x60006);
// The upper 16 bits hold the SF_ flags and the lower 16 the UF_ flags. do_chflags splits a request
// along this line to decide which authorization it needs.
constexpr uint32_t kSysFlags = 0xffff0000u;
constexpr int kWhiteoutLookup = 0;
constexpr int kWhiteoutCreate = 1;
constexpr int kWhiteoutDelete = 2;
// Bytes of a listing record before its name; records stay 8-aligned.
constexpr size_t kDirentHeader = offsetof(struct dirent, d_name);
// The sum is header, one byte for the terminating NUL, and 7 to round up. With a 13-byte header
// that is 21, masked down to 16. ufs_readdir uses this both as the smallest request it accepts and
// as the space it holds back at the end of a listing.
constexpr size_t kDirentMin = (kDirentHeader + 1 + 7) & ~static_cast<size_t>(7);
static_assert(kDirentMin == 16);
constexpr size_t kReaddirMax = 64 * 1024;

// Tells whether the caller supplied an attribute. VNOVAL is converted to the field's own type
// first, so a 32-bit unsigned field is compared with 0xffffffff and a signed 64-bit one with -1.
// Comparing without the cast would make narrow unsigned fields look supplied.
template <class T>
bool given(T field) {
    return field != static_cast<T>(VNOVAL);
}

inline bool rdonly(struct vnode* vp) { return (vp->v_mount->mnt_flag & MNT_RDONLY) != 0; }
inline bool is_ufs1(const struct inode* ip) { return I_IS_UFS1(ip); }
inline bool is_snapshot(const struct inode* ip) { return (ip->i_flags & SF_SNAPSHOT) != 0; }

// The mode type bits of a vnode type.

void set_nlink(struct inode* ip, int n) {
    // The in-core count and the dinode copy must change together. Code here reads i_nlink, while
    // the dinode copy is what goes to disk. set_mode, set_flags and set_owner keep the same
    // pairing, so change these fields through the helpers. They only touch memory: the caller
    // still sets IN_CHANGE and updates the inode.
    ip->i_nlink = static_cast<int16_t>(n);
    DIP_ASSIGN(ip, nlink, ip->i_nlink);
}

void set_mode(struct inode* ip, uint32_t mode) {
    ip->i_mode = static_cast<uint16_t>(mode);
    DIP_ASSIGN(ip, mode, ip->i_mode);
}

void set_flags(struct inode* ip, uint32_t flags) {
    ip->i_flags = flags;
    DIP_ASSIGN(ip, flags, ip->i_flags);
}

void set_owner(struct inode* ip, uid_t uid, gid_t gid) {
    ip->i_uid = uid;
    DIP_ASSIGN(ip, uid, uid);
    ip->i_gid = gid;
    DIP_ASSIGN(ip, gid, gid);
}

void stamp_times(struct vnode* vp) {
    struct inode* ip = VTOI(vp);
    // The null times let UFS_ITIMES choose the current time for whatever is pending. With no
    // pending flag the inode is left alone.
    if (ip->i_flag & IN_TIMES_PENDING) UFS_ITIMES(ip, nullptr, nullptr, nullptr);
}

// Where a short symbolic link's target lives: the block-pointer area.
char* SHORTLINK(struct inode* ip) {
    return I_IS_UFS1(ip) ? reinterpret_cast<char*>(ip->i_din.ffs1_din->di_db)
                         : reinterpret_cast<char*>(ip->i_din.ffs2_din->di_db);
}
// The room covers the direct and the indirect pointers, which lie next to each other in the
// dinode: 15 pointers of 4 bytes make 60 bytes on UFS1, and 15 of 8 bytes make 120 on UFS2.
// ufs_readlink uses it as the upper bound for an inline target.
size_t shortlink_room(const struct inode* ip) {
    return I_IS_UFS1(ip) ? sizeof ip->i_din.ffs1_din->di_db + sizeof ip->i_din.ffs1_din->di_ib
                         : sizeof ip->i_din.ffs2_din->di_db + sizeof ip->i_din.ffs2_din->di_ib;
}

// The operation in the device or pipe layer's own vector.
int bypass_to(int (**vec)(void*), void* v) {
    // Each vnode operation's argument structure begins with a pointer to its descriptor, so the
    // operation can be identified without knowing the structure's type. The descriptor's offset
    // then indexes the other layer's vector, and the same argument block is passed on unchanged.
    const struct vnodeop_desc* desc = *static_cast<const struct vnodeop_desc* const*>(v);
    return vec[desc->vdesc_offset](v);
}

// Enters cnp's name for ip in dvp at the slot the last lookup prepared.
int enter_name(struct vnode* dvp, struct vnode* vp, struct componentname* cnp) {
    struct inode* ip = VTOI(vp);
    // The entry is built in a pool buffer because a struct direct with a full-length name is large
    // for a kernel stack. PR_SLEEPOK waits for memory, so there is no null case, and the buffer
    // goes back to the pool whether or not the entry was made.
    auto* newdir = static_cast<struct direct*>(pool_cache_get(ufs_direct_cache, PR_SLEEPOK));
    ufs_makedirentry(ip, cnp, newdir);
    const int error = ufs_direnter(dvp, &VTOI(dvp)->i_lookup, vp, newdir, cnp, nullptr);
    pool_cache_put(ufs_direct_cache, newdir);
    return error;
}

void to_timespec(const struct vattr_timespec& in, struct timespec* out) {
    out->tv_sec = in.tv_sec;
    out->tv_nsec = in.tv_nsec;
}

// Runs inside the journal transaction its caller opened, since it updates the inode without
// beginning one. do_chown has the same precondition, while do_chflags and do_chtimes open their
// own.
int do_chmod(struct vnode* vp, uint32_t mode, kauth_cred_t cred) {
    struct inode* ip = VTOI(vp);
    const int error = kauth_authorize_vnode(cred, KAUTH_VNODE_CHANGE_MODE, vp, nullptr,
                                            genfs_can_chmod(vp->v_type, cred, ip->i_uid, ip->i_gid, mode));
    if (error != 0) return error;
    // The file type is kept from the inode and only the low 12 bits come from the request. Mode
    // 0100644 with a request of 04755 becomes 0104755, and type bits in the request are dropped.
    set_mode(ip, (ip->i_mode & S_IFMT) | (mode & kAllPerms));
    ip->i_flag |= IN_CHANGE;
    UFS_WAPBL_UPDATE(vp, nullptr, nullptr, 0);
    return 0;
}

// Moves a file and its quota usage to a new owner or group. The quota calls take the inode rather
// than ids, so the order matters: usage is released while the old ids are in place, then the ids
// change, then the usage is charged again. If either charge is refused, the ids and the old
// charges are put back.
int do_chown(struct vnode* vp, uid_t uid, gid_t gid, kauth_cred_t cred) {
    struct inode* ip = VTOI(vp);
    // Either id may be missing, because ufs_setattr calls here when just one was given. The
    // current id is filled in before authorization, so the check sees the real outcome and not the
    // no-value marker.
    if (uid == static_cast<uid_t>(VNOVAL)) uid = ip->i_uid;
    if (gid == static_cast<gid_t>(VNOVAL)) gid = ip->i_gid;
    int error = kauth_authorize_vnode(cred, KAUTH_VNODE_CHANGE_OWNERSHIP, vp, nullptr,
                                      genfs_can_chown(cred, ip->i_uid, ip->i_gid, uid, gid));
    if (error != 0) return error;
    const uid_t ouid = ip->i_uid;
    const gid_t ogid = ip->i_gid;
    const int64_t blocks = static_cast<int64_t>(DIP(ip, blocks));
    (void)chkdq(ip, -blocks, cred, 0);
    (void)chkiq(ip, -1, cred, 0);
    set_owner(ip, uid, gid);
    // Blocks are charged before the inode. If the block charge succeeds and the inode charge
    // fails, the blocks must be released while the new ids are still set. The undo calls pass
    // FORCE so that restoring the old state is not itself refused by a limit.
    error = chkdq(ip, blocks, cred, 0);
    if (error == 0) {
        error = chkiq(ip, 1, cred, 0);
        if (error == 0) {
            ip->i_flag |= IN_CHANGE;
            UFS_WAPBL_UPDATE(vp, nullptr, nullptr, 0);
            return 0;
        }
        (void)chkdq(ip, -blocks, cred, FORCE);
    }
    // The new owner cannot take the file: it stays with the old one.
    set_owner(ip, ouid, ogid);
    (void)chkdq(ip, blocks, cred, FORCE);
    (void)chkiq(ip, 1, cred, FORCE);
    return error;
}

int do_chflags(struct vnode* vp, uint32_t flags, kauth_cred_t cred) {
    struct inode* ip = VTOI(vp);
    if (rdonly(vp)) return EROFS;
    // XOR leaves the bits that differ, so a request fails only if it would turn a snapshot flag on
    // or off. Passing back the value already stored is allowed.
    if ((ip->i_flags ^ flags) & (SF_SNAPSHOT | SF_SNAPINVAL)) return EPERM;
    const bool changing_sysflags = ((ip->i_flags ^ flags) & kSysFlags) != 0;
    kauth_action_t action = KAUTH_VNODE_WRITE_FLAGS;
    if (changing_sysflags) action |= KAUTH_VNODE_CHANGE_FLAGS;
    // A system immutable or append-only flag already on the file adds a stricter action, even when
    // the request changes only user flags.
    if (ip->i_flags & (SF_IMMUTABLE | SF_APPEND)) action |= KAUTH_VNODE_HAS_SYSFLAGS;
    int error = kauth_authorize_vnode(cred, action, vp, nullptr,
                                      genfs_can_chflags(cred, vp->v_type, ip->i_uid, changing_sysflags));
    if (error != 0) return error;
    error = UFS_WAPBL_BEGIN(vp->v_mount);
    if (error != 0) return error;
    // A request that leaves the system half alone takes only the user half from the caller. Stored
    // 0x20002 with a request of 0x20004 differs in 0x6, so the result is 0x20000 | 0x4 = 0x20004.
    if (changing_sysflags) set_flags(ip, flags);
    else set_flags(ip, (ip->i_flags & kSysFlags) | (flags & ~kSysFlags));
    ip->i_flag |= IN_CHANGE;
    UFS_WAPBL_UPDATE(vp, nullptr, nullptr, 0);
    UFS_WAPBL_END(vp->v_mount);
    return 0;
}

int do_chsize(struct vnode* vp, uint64_t size, kauth_cred_t cred) {
    struct inode* ip = VTOI(vp);
    // ufs_setattr calls this outside any transaction of its own, unlike do_chown and do_chmod.
    // Devices and pipes have no stored length, so a size for them is accepted and ignored, while a
    // directory and the remaining types are refused.
    switch (vp->v_type) {
    case VDIR:
        return EISDIR;
    case VCHR:
    case VBLK:
    case VFIFO:
        return 0;
    case VREG:
        if (rdonly(vp)) return EROFS;
        if (is_snapshot(ip)) return EPERM;
        // The requested size is unsigned and off_t is signed. Without this test a value of 2^63 or
        // more would become a negative length in the cast below.
        if (size > static_cast<uint64_t>(INT64_MAX)) return EFBIG;
        return ufs_truncate(vp, static_cast<off_t>(size), cred);
    default:
        return EOPNOTSUPP;
    }
}

int do_chtimes(struct vnode* vp, const struct vattr* vap, kauth_cred_t cred) {
    struct inode* ip = VTOI(vp);
    struct mount* mp = vp->v_mount;
    if (rdonly(vp)) return EROFS;
    if (is_snapshot(ip)) return EPERM;
    int error = kauth_authorize_vnode(cred, KAUTH_VNODE_WRITE_TIMES, vp, nullptr,
                                      genfs_can_chtimes(vp, vap->va_vaflags, ip->i_uid, cred));
    if (error != 0) return error;
    error = UFS_WAPBL_BEGIN(mp);
    if (error != 0) return error;
    // A time not given is stamped "now" if it is pending at all, never
    // with the no-value marker.
    struct timespec atime, mtime;
    // A null pointer stands for a time that was not given. The pointers refer to the locals above,
    // which are filled only on the matching branch and stay valid through the UFS_UPDATE call.
    const struct timespec* acc = nullptr;
    const struct timespec* mod = nullptr;
    if (given(vap->va_atime.tv_sec)) {
        // The flag marks the access time as due for writing. On a mount without access times it is
        // not raised here, although the requested value is still passed on.
        if ((mp->mnt_flag & MNT_NOATIME) == 0) ip->i_flag |= IN_ACCESS;
        to_timespec(vap->va_atime, &atime);
        acc = &atime;
    }
    if (given(vap->va_mtime.tv_sec)) {
        // A new modification time also counts as an inode change, so the change time becomes
        // pending too. On a relatime mount the access time is marked along with it.
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
        if (mp->mnt_flag & MNT_RELATIME) ip->i_flag |= IN_ACCESS;
        to_timespec(vap->va_mtime, &mtime);
        mod = &mtime;
    }
    // Only the UFS2 dinode has a birth time, so on UFS1 the request is ignored without an error.
    // The value goes straight into the dinode, and the update below carries it out with the rest.
    if (given(vap->va_birthtime.tv_sec) && !is_ufs1(ip)) {
        ip->i_din.ffs2_din->di_birthtime = vap->va_birthtime.tv_sec;
        ip->i_din.ffs2_din->di_birthnsec = vap->va_birthtime.tv_nsec;
    }
    error = UFS_UPDATE(vp, acc, mod, 0);
    UFS_WAPBL_END(mp);
    return error;
}

}  // namespace

extern "C" {

void VN_KNOTE(struct vnode* vp, long hint) {
    // A quick exit for the common case of no listeners, tested without the lock. The list itself
    // is walked only under the vnode interlock.
    if (vp->v_klist.slh_first == nullptr) return;
    mutex_enter(vp->v_interlock);
    knote(&vp->v_klist, hint);
    mutex_exit(vp->v_interlock);
}

// Makes an inode of the given mode and enters its name in dvp. On success the new vnode is
// returned locked, the journal transaction is still open, and a journaled mount holds an extra
// reference on dvp. The caller can therefore add to the inode in the same transaction, and must
// then call end_create and unlock the vnode. On failure the transaction, the reference and the
// vnode have all been given up and *vpp is null.
int ufs_makeinode(int mode, struct vnode* dvp, const struct dirlookup_result* ulr, struct vnode** vpp,
                  struct componentname* cnp) {
    (void)ulr;
    *vpp = nullptr;
    if ((mode & S_IFMT) == 0) mode |= S_IFREG;
    struct mount* mp = dvp->v_mount;
    struct inode* pdir = VTOI(dvp);
    struct vnode* tvp = nullptr;
    int error = UFS_VALLOC(dvp, mode, cnp->cred, &tvp);
    if (error != 0) return error;
    struct inode* ip = VTOI(tvp);
    // The owner is the creator's effective user, but the group comes from the parent directory.
    // This has to precede chkiq, so that the new inode is charged to the right ids.
    set_owner(ip, kauth_cred_geteuid(cnp->cred), pdir->i_gid);

    if (journaled(mp)) {
        // The reference keeps the directory alive until the transaction has ended. It is taken
        // only on a journaled mount, so each release is guarded by the same journaled test.
        vref(dvp);
        error = UFS_WAPBL_BEGIN(mp);
        if (error != 0) {
            vrele(dvp);
            vput(tvp);
            return error;
        }
    }
    // When the quota refuses the inode, no name or mode has been set yet. It is freed directly
    // with UFS_VFREE, without the link-count route used for later failures.
    error = chkiq(ip, 1, cnp->cred, 0);
    if (error != 0) {
        UFS_VFREE(tvp, ip->i_number, mode);
        UFS_WAPBL_END(mp);
        if (journaled(mp)) vrele(dvp);
        vput(tvp);
        return error;
    }
    ip->i_flag |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
    set_mode(ip, static_cast<uint32_t>(mode));
    tvp->v_type = ufs_mode_to_type(static_cast<uint32_t>(mode));
    set_nlink(ip, 1);
    // Set-group-id survives only for a creator allowed to set it on a file
    // of this owner and group.
    if ((ip->i_mode & S_ISGID) &&
        kauth_authorize_vnode(cnp->cred, KAUTH_VNODE_CHANGE_MODE, tvp, nullptr,
                              genfs_can_chmod(tvp->v_type, cnp->cred, ip->i_uid, ip->i_gid, ip->i_mode)) != 0)
        set_mode(ip, ip->i_mode & ~S_ISGID);
    // The name replaces a whiteout, which was hiding an object of that name in a lower layer.
    // Marking the new object opaque keeps the lower one hidden.
    if (cnp->flags & NL_WHITEOUT_FOUND) set_flags(ip, ip->i_flags | UF_OPAQUE);

    // The inode is written before the name that refers to it, so that a directory entry does not
    // reach the disk ahead of the inode it points to.
    error = UFS_UPDATE(tvp, nullptr, nullptr, UPDATE_DIROP);
    if (error == 0) error = enter_name(dvp, tvp, cnp);
    if (error == 0) {
        *vpp = tvp;
        return 0;
    }
    // Inactivation frees the inode that never got a name.
    set_nlink(ip, 0);
    // The zero link count must be recorded inside the still open transaction, and vput comes last
    // because dropping the reference is what triggers the inactivation.
    ip->i_flag |= IN_CHANGE;
    UFS_WAPBL_UPDATE(tvp, nullptr, nullptr, 0);
    tvp->v_type = VNON;
    UFS_WAPBL_END(mp);
    if (journaled(mp)) vrele(dvp);
    vput(tvp);
    return error;
}

// The common end of a creation that ufs_makeinode began.
static void end_create(struct vnode* dvp) {
    // The mount pointer is fetched first because dvp must not be touched after vrele, which may
    // drop its last reference. The transaction ends before that release.
    struct mount* mp = dvp->v_mount;
    UFS_WAPBL_END(mp);
    if (journaled(mp)) vrele(dvp);
}

int ufs_create(void* v) {
    auto* ap = static_cast<struct vop_create_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct mount* mp = dvp->v_mount;
    fstrans_start(mp, FSTRANS_SHARED);
    // The type bits come from va_type alone. Masking va_mode with 07777 keeps stray type bits in
    // it from mixing with them.
    const int mode = static_cast<int>(ufs_type_to_mode(ap->a_vap->va_type) | (ap->a_vap->va_mode & kAllPerms));
    const int error = ufs_makeinode(mode, dvp, &VTOI(dvp)->i_lookup, ap->a_vpp, ap->a_cnp);
    if (error == 0) {
        // end_create may drop the extra directory reference, but the caller still holds its own,
        // so dvp remains usable for the event and for the caller. The new vnode is handed back
        // referenced and unlocked.
        end_create(dvp);
        VN_KNOTE(dvp, NOTE_WRITE);
        (void)VOP_UNLOCK(*ap->a_vpp);
    }
    fstrans_done(mp);
    return error;
}

int ufs_mknod(void* v) {
    auto* ap = static_cast<struct vop_mknod_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode** vpp = ap->a_vpp;
    struct vattr* vap = ap->a_vap;
    struct mount* mp = dvp->v_mount;
    fstrans_start(mp, FSTRANS_SHARED);
    const int mode = static_cast<int>(ufs_type_to_mode(vap->va_type) | (vap->va_mode & kAllPerms));
    int error = ufs_makeinode(mode, dvp, &VTOI(dvp)->i_lookup, vpp, ap->a_cnp);
    if (error != 0) {
        fstrans_done(mp);
        return error;
    }
    VN_KNOTE(dvp, NOTE_WRITE);
    struct vnode* vp = *vpp;
    struct inode* ip = VTOI(vp);
    // The number is copied now because the vnode and its inode are torn down by vgone, and
    // vcache_get needs it as the key to load the file again.
    const uint64_t ino = ip->i_number;
    ip->i_flag |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
    // A device node has no data blocks, so its device number is kept in the first direct block
    // pointer, 32 bits wide on UFS1 and 64 on UFS2. A pipe normally has no number and leaves the
    // slot alone.
    if (given(vap->va_rdev)) {
        if (is_ufs1(ip)) ip->i_din.ffs1_din->di_db[0] = static_cast<int32_t>(vap->va_rdev);
        else ip->i_din.ffs2_din->di_db[0] = static_cast<int64_t>(vap->va_rdev);
    }
    // The device number must be in the stored inode before the vnode is discarded, because the
    // reload below builds the new vnode from there.
    UFS_WAPBL_UPDATE(vp, nullptr, nullptr, 0);
    end_create(dvp);
    // The vnode was made as a plain file; loading it again sets it up as
    // the device node or pipe it is.
    vp->v_type = VNON;
    (void)VOP_UNLOCK(vp);
    // The lock is released first and the vnode is then destroyed together with its reference, so
    // *vpp is cleared at once. If the reload fails, the caller gets an error and a null vnode, but
    // the name and inode stay on disk.
    vgone(vp);
    *vpp = nullptr;
    error = vcache_get(mp, &ino, sizeof ino, vpp);
    if (error != 0) *vpp = nullptr;
    fstrans_done(mp);
    return error;
}

int ufs_open(void* v) {
    auto* ap = static_cast<struct vop_open_args*>(v);
    struct inode* ip = VTOI(ap->a_vp);
    // The mask looks at the two bits together. Opening with FWRITE alone fails on an append-only
    // file, while FWRITE | FAPPEND and a plain read both pass.
    if ((ip->i_flags & kAppend) && (ap->a_mode & (FWRITE | FAPPEND)) == FWRITE) return EPERM;
    return 0;
}

int ufs_close(void* v) {
    struct vnode* vp = static_cast<struct vop_close_args*>(v)->a_vp;
    if (vp->v_usecount > 1) {
        fstrans_start(vp->v_mount, FSTRANS_SHARED);
        stamp_times(vp);
        fstrans_done(vp->v_mount);
    }
    return 0;
}

int ufs_access(void* v) {
    auto* ap = static_cast<struct vop_access_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct inode* ip = VTOI(vp);
    const int mode = ap->a_mode;
    switch (vp->v_type) {
    case VDIR:
    case VLNK:
    case VREG: {
        // Only objects whose contents live in this file system are refused on a read-only mount.
        // Writing through a device node or pipe stores nothing here, so those types skip both this
        // test and the quota call.
        if ((mode & VWRITE) && rdonly(vp)) return EROFS;
        // A change of zero blocks adds no usage. The call is made for its error result alone.
        const int error = chkdq(ip, 0, ap->a_cred, 0);
        if (error != 0) return error;
        break;
    }
    default:
        break;
    }
    // A snapshot is refused for every access mode, reads included, before any permission bits are
    // consulted.
    if (is_snapshot(ip)) return EPERM;
    if ((mode & VWRITE) && (ip->i_flags & kImmutable)) return EPERM;
    kauth_action_t action = kauth_mode_to_action(static_cast<uint32_t>(mode));
    // Tells the authorizer that the object is executable in principle: a directory, or a file with
    // at least one execute bit. Mode 0644 & 0111 is 0, so the action is not added, while 0100
    // gives a nonzero result.
    if (vp->v_type == VDIR || (ip->i_mode & 0111)) action |= KAUTH_VNODE_IS_EXEC;
    return kauth_authorize_vnode(ap->a_cred, action, vp, nullptr,
                                 genfs_can_access(vp->v_type, ip->i_mode & kAllPerms, ip->i_uid, ip->i_gid,
                                                  static_cast<mode_t>(mode), ap->a_cred));
}

int ufs_getattr(void* v) {
    auto* ap = static_cast<struct vop_getattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct inode* ip = VTOI(vp);
    struct vattr* vap = ap->a_vap;
    fstrans_start(vp->v_mount, FSTRANS_SHARED);
    // Pending times are settled first, so the values copied out of the dinode below include
    // accesses and changes that were only flagged so far.
    stamp_times(vp);

    // Fills every field with the no-value marker, so an attribute this function does not set reads
    // as absent and not as leftover memory.
    vattr_null(vap);
    vap->va_fsid = ip->i_dev;
    vap->va_fileid = ip->i_number;
    vap->va_mode = ip->i_mode & kAllPerms;
    vap->va_nlink = static_cast<uint32_t>(ip->i_nlink);
    vap->va_uid = ip->i_uid;
    vap->va_gid = ip->i_gid;
    vap->va_size = static_cast<uint64_t>(vp->v_size);
    const bool dev = vp->v_type == VBLK || vp->v_type == VCHR;
    if (is_ufs1(ip)) {
        const struct ufs1_dinode* d = ip->i_din.ffs1_din;
        vap->va_atime = {d->di_atime, d->di_atimensec};
        vap->va_mtime = {d->di_mtime, d->di_mtimensec};
        vap->va_ctime = {d->di_ctime, d->di_ctimensec};
        vap->va_birthtime = {0, 0};
        // The slot for the device number holds an ordinary block pointer in other files, so it is
        // reported only for block and character devices.
        vap->va_rdev = dev ? ufs_rdev(ip) : static_cast<uint64_t>(VNOVAL);
    } else {
        const struct ufs2_dinode* d = ip->i_din.ffs2_din;
        vap->va_atime = {d->di_atime, d->di_atimensec};
        vap->va_mtime = {d->di_mtime, d->di_mtimensec};
        vap->va_ctime = {d->di_ctime, d->di_ctimensec};
        vap->va_birthtime = {d->di_birthtime, d->di_birthnsec};
        vap->va_rdev = dev ? ufs_rdev(ip) : static_cast<uint64_t>(VNOVAL);
    }
    vap->va_flags = ip->i_flags;
    vap->va_gen = static_cast<uint32_t>(ip->i_gen);
    // The inode counts allocated space in units of DEV_BSIZE, 512 bytes, so a count of 16 is
    // reported as 8192. This can be less than va_size for a file with holes.
    vap->va_bytes = static_cast<uint64_t>(DIP(ip, blocks)) * DEV_BSIZE;
    vap->va_filerev = ip->i_modrev;
    vap->va_type = vp->v_type;
    if (vp->v_type == VBLK) vap->va_blocksize = 2048;
    else if (vp->v_type == VCHR) vap->va_blocksize = 65536;
    else vap->va_blocksize = static_cast<int32_t>(vp->v_mount->mnt_stat.f_iosize);
    vap->va_vaflags = 0;
    fstrans_done(vp->v_mount);
    return 0;
}

// Applies the given attributes in a fixed order: flags, owner and group, size, times, mode. The
// steps use separate transactions and the first error ends the call, so changes made before a
// failing step remain in effect.
int ufs_setattr(void* v) {
    auto* ap = static_cast<struct vop_setattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct vattr* vap = ap->a_vap;
    kauth_cred_t cred = ap->a_cred;
    struct inode* ip = VTOI(vp);
    struct mount* mp = vp->v_mount;

    // These attributes describe the file and cannot be set. The test runs before fstrans_start, so
    // it may return directly, whereas every later exit must go through out.
    if ((given(vap->va_type) && vap->va_type != VNON) || given(vap->va_nlink) || given(vap->va_fsid) ||
        given(vap->va_fileid) || given(vap->va_blocksize) || given(vap->va_rdev) || given(vap->va_bytes) ||
        given(vap->va_gen))
        return EINVAL;

    fstrans_start(mp, FSTRANS_SHARED);
    int error = 0;
    if (given(vap->va_flags)) {
        error = do_chflags(vp, vap->va_flags, cred);
        // A file made immutable or append-only takes no other change in
        // the same call.
        if (error != 0 || (ip->i_flags & kImmutableOrAppend)) goto out;
    }
    // The flags are read again after do_chflags, so one call may clear the immutable flag and then
    // change the mode. Without a flags change in the call, a file that is already protected fails
    // here.
    if (ip->i_flags & kImmutableOrAppend) {
        error = EPERM;
        goto out;
    }
    if (given(vap->va_uid) || given(vap->va_gid)) {
        if (rdonly(vp)) {
            error = EROFS;
            goto out;
        }
        error = UFS_WAPBL_BEGIN(mp);
        if (error != 0) goto out;
        error = do_chown(vp, vap->va_uid, vap->va_gid, cred);
        UFS_WAPBL_END(mp);
        if (error != 0) goto out;
    }
    if (given(vap->va_size)) {
        error = do_chsize(vp, vap->va_size, cred);
        if (error != 0) goto out;
    }
    if (given(vap->va_atime.tv_sec) || given(vap->va_mtime.tv_sec) || given(vap->va_birthtime.tv_sec)) {
        error = do_chtimes(vp, vap, cred);
        if (error != 0) goto out;
    }
    if (given(vap->va_mode)) {
        if (rdonly(vp)) {
            error = EROFS;
            goto out;
        }
        // A snapshot may only be given read permission. 0444 & 0333 is 0 and passes, while 0644 &
        // 0333 is 0200 and fails.
        if (is_snapshot(ip) && (vap->va_mode & 0333)) {
            error = EPERM;
            goto out;
        }
        error = UFS_WAPBL_BEGIN(mp);
        if (error != 0) goto out;
        error = do_chmod(vp, vap->va_mode, cred);
        UFS_WAPBL_END(mp);
    }
out:
    VN_KNOTE(vp, NOTE_ATTRIB);
    fstrans_done(mp);
    return error;
}

int ufs_remove(void* v) {
    auto* ap = static_cast<struct vop_remove_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    struct inode* ip = VTOI(vp);
    struct mount* mp = dvp->v_mount;
    fstrans_start(mp, FSTRANS_SHARED);
    int error;
    // An append-only directory may gain names but not lose them, so the parent's flags count as
    // well as the file's own.
    if (vp->v_type == VDIR || (ip->i_flags & kImmutableOrAppend) || (VTOI(dvp)->i_flags & kAppend)) {
        error = EPERM;
    } else {
        error = UFS_WAPBL_BEGIN(mp);
        if (error == 0) {
            // The entry is found through the position that the last lookup left in the directory's
            // i_lookup, so no other lookup in dvp may come between the two. Passing ip lets the
            // link count drop together with the name.
            error = ufs_dirremove(dvp, &VTOI(dvp)->i_lookup, ip, ap->a_cnp->flags, 0);
            UFS_WAPBL_END(mp);
        }
    }
    // Events are posted while both vnodes are still referenced, because either release below may
    // be the last one.
    VN_KNOTE(vp, NOTE_DELETE);
    VN_KNOTE(dvp, NOTE_WRITE);
    // When both pointers name the same vnode it carries two references but one lock. vrele drops
    // just a reference, and the vput of dvp that follows drops the other and the lock.
    if (dvp == vp) vrele(vp);
    else vput(vp);
    vput(dvp);
    fstrans_done(mp);
    return error;
}

int ufs_link(void* v) {
    auto* ap = static_cast<struct vop_link_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    struct componentname* cnp = ap->a_cnp;
    struct mount* mp = dvp->v_mount;
    fstrans_start(mp, FSTRANS_SHARED);
    // The target arrives unlocked, unlike the directory, and is locked only for this operation. It
    // is unlocked but not released at the end, since its reference belongs to the caller.
    int error = vn_lock(vp, LK_EXCLUSIVE);
    if (error != 0) {
        (void)VOP_ABORTOP(dvp, cnp);
    } else {
        struct inode* ip = VTOI(vp);
        // The count must leave room for one more link: 32766 becomes 32767 and passes, 32767 is
        // refused.
        if (ip->i_nlink >= kLinkMax) error = EMLINK;
        else if (ip->i_flags & kImmutableOrAppend) error = EPERM;
        if (error != 0) {
            (void)VOP_ABORTOP(dvp, cnp);
        } else {
            error = UFS_WAPBL_BEGIN(mp);
            if (error == 0) {
                // The higher count is written before the name is entered. An interruption between
                // the two leaves a count that is too large, which loses space at worst. The other
                // order could free a file that still has a name.
                set_nlink(ip, ip->i_nlink + 1);
                ip->i_flag |= IN_CHANGE;
                error = UFS_UPDATE(vp, nullptr, nullptr, UPDATE_DIROP);
                if (error == 0) error = enter_name(dvp, vp, cnp);
                if (error != 0) {
                    // Covers a failure of either the update or the entry, since the count was
                    // raised before both. It is lowered within the same transaction.
                    set_nlink(ip, ip->i_nlink - 1);
                    ip->i_flag |= IN_CHANGE;
                    UFS_WAPBL_UPDATE(vp, nullptr, nullptr, UPDATE_DIROP);
                }
                UFS_WAPBL_END(mp);
            }
        }
        (void)VOP_UNLOCK(vp);
    }
    VN_KNOTE(vp, NOTE_LINK);
    VN_KNOTE(dvp, NOTE_WRITE);
    vput(dvp);
    fstrans_done(mp);
    return error;
}

int ufs_whiteout(void* v) {
    auto* ap = static_cast<struct vop_whiteout_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct componentname* cnp = ap->a_cnp;
    struct mount* mp = dvp->v_mount;
    struct ufs_mount_state* ump = VTOI(dvp)->i_mstate;
    // Directory entries hold a type byte only in the new format, and a positive inline
    // symbolic-link limit is how the mount marks that format. ufs_mkdir and ufs_readdir make the
    // same distinction.
    const bool new_format = ump->ms_maxsymlinklen > 0;

    switch (ap->a_flags) {
    case kWhiteoutLookup:
        // This request only asks whether whiteouts are supported. It changes nothing, so it
        // returns before the transaction starts.
        return new_format ? 0 : EOPNOTSUPP;
    case kWhiteoutCreate:
    case kWhiteoutDelete:
        break;
    default:
        panic("ufs_whiteout: unknown op");
    }
    // Old-format entries carry no type: a whiteout there would read as a
    // link to inode 1.
    if (!new_format) return EOPNOTSUPP;

    fstrans_start(mp, FSTRANS_SHARED);
    int error = UFS_WAPBL_BEGIN(mp);
    if (error != 0) {
        fstrans_done(mp);
        return error;
    }
    if (ap->a_flags == kWhiteoutCreate) {
        auto* newdir = static_cast<struct direct*>(pool_cache_get(ufs_direct_cache, PR_SLEEPOK));
        // The pool buffer may hold an earlier entry. Clearing it keeps old name bytes out of the
        // part of the record beyond the new name.
        memset(newdir, 0, sizeof *newdir);
        newdir->d_ino = UFS_WINO;
        newdir->d_namlen = static_cast<uint8_t>(cnp->namelen);
        memcpy(newdir->d_name, cnp->name, cnp->namelen);
        newdir->d_name[cnp->namelen] = '\0';
        newdir->d_type = DT_WHT;
        // A whiteout has no inode behind it, so no vnode is passed here, and the removal below
        // passes no inode for the same reason.
        error = ufs_direnter(dvp, &VTOI(dvp)->i_lookup, nullptr, newdir, cnp, nullptr);
        pool_cache_put(ufs_direct_cache, newdir);
    } else {
        // The flag asks for a whiteout to be left in place of a removed name. It is cleared before
        // the flags are passed on, or deleting a whiteout would request another one.
        cnp->flags &= ~NL_DO_WHITEOUT;
        error = ufs_dirremove(dvp, &VTOI(dvp)->i_lookup, nullptr, cnp->flags, 0);
    }
    UFS_WAPBL_END(mp);
    fstrans_done(mp);
    return error;
}

int ufs_mkdir(void* v) {
    auto* ap = static_cast<struct vop_mkdir_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct componentname* cnp = ap->a_cnp;
    struct inode* dp = VTOI(dvp);
    struct ufs_mount_state* ump = dp->i_mstate;
    struct mount* mp = dvp->v_mount;
    *ap->a_vpp = nullptr;

    fstrans_start(mp, FSTRANS_SHARED);
    // The new directory's ".." adds a link to the parent, so the parent must have room for it.
    // This is checked before an inode is allocated and needs no cleanup.
    if (dp->i_nlink >= kLinkMax) {
        fstrans_done(mp);
        return EMLINK;
    }
    // Only the nine permission bits are taken, so set-id and sticky bits are dropped: a request of
    // 01777 makes a directory of mode 0777.
    const int dmode = static_cast<int>((ap->a_vap->va_mode & kAccessPerms) | S_IFDIR);
    struct vnode* tvp = nullptr;
    int error = UFS_VALLOC(dvp, dmode, cnp->cred, &tvp);
    if (error != 0) {
        fstrans_done(mp);
        return error;
    }
    struct inode* ip = VTOI(tvp);
    error = UFS_WAPBL_BEGIN(mp);
    if (error != 0) {
        UFS_VFREE(tvp, ip->i_number, dmode);
        vput(tvp);
        fstrans_done(mp);
        return error;
    }
    set_owner(ip, kauth_cred_geteuid(cnp->cred), dp->i_gid);
    error = chkiq(ip, 1, cnp->cred, 0);
    if (error != 0) {
        UFS_VFREE(tvp, ip->i_number, dmode);
        UFS_WAPBL_END(mp);
        vput(tvp);
        fstrans_done(mp);
        return error;
    }
    ip->i_flag |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
    set_mode(ip, static_cast<uint32_t>(dmode));
    tvp->v_type = VDIR;
    // One link is the name in the parent and the other is the directory's own ".". ufs_rmdir
    // relies on this number.
    set_nlink(ip, 2);
    if (cnp->flags & NL_WHITEOUT_FOUND) set_flags(ip, ip->i_flags | UF_OPAQUE);

    // The parent gains the new directory's "..".
    set_nlink(dp, dp->i_nlink + 1);
    dp->i_flag |= IN_CHANGE;
    error = UFS_UPDATE(dvp, nullptr, nullptr, UPDATE_DIROP);
    if (error == 0) {
        // The template is copied because it is shared by all new directories, and the inode
        // numbers and record lengths below are specific to this one.
        struct dirtemplate dirt = mastertemplate;
        dirt.dot_ino = static_cast<uint32_t>(ip->i_number);
        dirt.dotdot_ino = static_cast<uint32_t>(dp->i_number);
        // The ".." record takes the rest of the block, because records must fill a directory block
        // completely. With a 512-byte block and a 12-byte "." record its length is 500.
        dirt.dotdot_reclen = static_cast<uint16_t>(ump->ms_dirblksiz - dirt.dot_reclen);
        if (ump->ms_maxsymlinklen <= 0) {
            // Old format: bytes 6-7 are a 16-bit name length.
            dirt.dot_type = dirt.dot_namlen;
            // The length moves to byte 6 and byte 7 becomes zero, which is a 16-bit length with
            // its low byte first. ufs_readdir takes the old-format length from byte 6 accordingly.
            dirt.dot_namlen = 0;
            dirt.dotdot_type = dirt.dotdot_namlen;
            dirt.dotdot_namlen = 0;
        }
        struct buf* bp = nullptr;
        // B_CLRBUF asks for a zeroed buffer. The template covers only the start of the block, and
        // the rest would otherwise carry stale memory to the disk.
        error = UFS_BALLOC(tvp, 0, ump->ms_dirblksiz, cnp->cred, B_CLRBUF, &bp);
        if (error == 0) {
            ip->i_size = static_cast<uint64_t>(ump->ms_dirblksiz);
            DIP_ASSIGN(ip, size, ip->i_size);
            ip->i_flag |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
            uvm_vnp_setsize(tvp, static_cast<int64_t>(ip->i_size));
            memcpy(bp->b_data, &dirt, sizeof dirt);
            error = VOP_BWRITE(bp->b_vp, bp);
        }
        // The order is contents, then inode, then name, so the directory becomes reachable only
        // once its "." and ".." and its size are in place. Each step runs only if the one before
        // it succeeded.
        if (error == 0) error = UFS_UPDATE(tvp, nullptr, nullptr, UPDATE_DIROP);
        if (error == 0) error = enter_name(dvp, tvp, cnp);
    }
    if (error == 0) {
        VN_KNOTE(dvp, NOTE_WRITE | NOTE_LINK);
        (void)VOP_UNLOCK(tvp);
        UFS_WAPBL_END(mp);
        *ap->a_vpp = tvp;
    } else {
        // The parent's count was raised before the first step that can fail, so it is lowered on
        // every path that arrives here. Both counts are corrected before the transaction ends.
        set_nlink(dp, dp->i_nlink - 1);
        dp->i_flag |= IN_CHANGE;
        UFS_WAPBL_UPDATE(dvp, nullptr, nullptr, UPDATE_DIROP);
        // Inactivation frees the half-made directory and its block.
        set_nlink(ip, 0);
        ip->i_flag |= IN_CHANGE;
        UFS_WAPBL_UPDATE(tvp, nullptr, nullptr, UPDATE_DIROP);
        UFS_WAPBL_END(mp);
        vput(tvp);
    }
    fstrans_done(mp);
    return error;
}

int ufs_rmdir(void* v) {
    auto* ap = static_cast<struct vop_rmdir_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    struct componentname* cnp = ap->a_cnp;
    struct inode* dp = VTOI(dvp);
    struct inode* ip = VTOI(vp);
    struct mount* mp = dvp->v_mount;

    // Removing "." or a directory with something mounted on it is refused before the shared
    // transaction starts. In the first case both pointers name one vnode with a single lock, so
    // one reference goes by vrele and the other by vput.
    if (dp == ip || vp->v_mountedhere != nullptr) {
        VN_KNOTE(vp, NOTE_DELETE);
        if (dp == ip) vrele(dvp);
        else vput(dvp);
        vput(vp);
        return EINVAL;
    }
    fstrans_start(mp, FSTRANS_SHARED);
    int error = 0;
    // Each subdirectory adds a link through its "..", so a count other than 2 already shows the
    // directory is in use. Only with exactly 2 are the entries themselves examined.
    if (ip->i_nlink != 2 || !ufs_dirempty(ip, dp->i_number, cnp->cred)) {
        error = ENOTEMPTY;
    } else if ((dp->i_flags & kAppend) || (ip->i_flags & kImmutableOrAppend)) {
        error = EPERM;
    } else {
        error = UFS_WAPBL_BEGIN(mp);
    }
    if (error == 0) {
        error = ufs_dirremove(dvp, &dp->i_lookup, ip, cnp->flags, 1);
        if (error == 0) {
            VN_KNOTE(dvp, NOTE_WRITE | NOTE_LINK);
            // Cached names under the parent are dropped, so that later lookups do not find the
            // removed directory. The directory's own cached names go after its contents are
            // truncated.
            cache_purge(dvp);
            // The parent loses our "..", we lose our ".".
            set_nlink(dp, dp->i_nlink - 1);
            dp->i_flag |= IN_CHANGE;
            UFS_WAPBL_UPDATE(dvp, nullptr, nullptr, UPDATE_DIROP);
            // This accounts for "." only. The link for the name itself is left to ufs_dirremove,
            // which was handed ip, and together they take the count from 2 to 0.
            set_nlink(ip, ip->i_nlink - 1);
            ip->i_flag |= IN_CHANGE;
            error = UFS_TRUNCATE(vp, 0, IO_SYNC, cnp->cred);
            cache_purge(vp);
        }
        UFS_WAPBL_END(mp);
    }
    VN_KNOTE(vp, NOTE_DELETE);
    vput(dvp);
    vput(vp);
    fstrans_done(mp);
    return error;
}

int ufs_symlink(void* v) {
    auto* ap = static_cast<struct vop_symlink_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode** vpp = ap->a_vpp;
    struct componentname* cnp = ap->a_cnp;
    struct mount* mp = dvp->v_mount;
    fstrans_start(mp, FSTRANS_SHARED);
    const int mode = static_cast<int>(S_IFLNK | (ap->a_vap->va_mode & kAllPerms));
    int error = ufs_makeinode(mode, dvp, &VTOI(dvp)->i_lookup, vpp, cnp);
    if (error != 0) {
        fstrans_done(mp);
        return error;
    }
    VN_KNOTE(dvp, NOTE_WRITE);
    struct vnode* vp = *vpp;
    struct inode* ip = VTOI(vp);
    const size_t len = strlen(ap->a_target);
    // The comparison is strict, and ufs_readlink uses the same one to tell where the target is.
    // With a limit of 60, a target of 59 bytes goes into the inode and one of 60 bytes goes into a
    // data block. The two tests must stay in step.
    if (len < static_cast<size_t>(ip->i_mstate->ms_maxsymlinklen)) {
        // No terminating NUL is stored. The length is known only from the inode size, which is why
        // the size is set in the same transaction.
        memcpy(SHORTLINK(ip), ap->a_target, len);
        ip->i_size = len;
        DIP_ASSIGN(ip, size, len);
        uvm_vnp_setsize(vp, static_cast<int64_t>(len));
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
        if (mp->mnt_flag & MNT_RELATIME) ip->i_flag |= IN_ACCESS;
        UFS_WAPBL_UPDATE(vp, nullptr, nullptr, 0);
    } else {
        // The vnode is already locked and the transaction ufs_makeinode opened is still running.
        // The two flags say so, and without them the write would try to take both again.
        error = vn_rdwr(UIO_WRITE, vp, ap->a_target, static_cast<int>(len), 0, UIO_SYSSPACE,
                        IO_NODELOCKED | IO_JOURNALLOCKED, cnp->cred, nullptr, curlwp);
    }
    end_create(dvp);
    (void)VOP_UNLOCK(vp);
    if (error != 0) {
        // The vnode has been unlocked above, so vrele is used here and not vput.
        vrele(vp);
        *vpp = nullptr;
    }
    fstrans_done(mp);
    return error;
}

int ufs_readdir(void* v) {
    auto* ap = static_cast<struct vop_readdir_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct uio* uio = ap->a_uio;
    struct inode* ip = VTOI(vp);
    struct ufs_mount_state* ump = ip->i_mstate;
    const int64_t dirblksiz = ump->ms_dirblksiz;
    const bool old_format = ump->ms_maxsymlinklen <= 0;

    if (ap->a_ncookies != nullptr) *ap->a_ncookies = 0;
    if (ap->a_cookies != nullptr) *ap->a_cookies = nullptr;
    if (uio->uio_offset < 0) return EINVAL;
    // The caller's count comes from user space: a listing is made in
    // bounded kernel buffers, a larger request just gets a shorter answer.
    const size_t count = uio->uio_resid < kReaddirMax ? uio->uio_resid : kReaddirMax;
    // The read must end on a directory block boundary, so the part of the request beyond the last
    // boundary is cut off. With 512-byte blocks, offset 12 and count 1000, the end 1012 leaves a
    // tail of 500. That gives 500 usable bytes, a start of 0, a skip of 12 and a read of 512. The
    // mask needs a block size that is a power of two.
    const size_t tail = static_cast<size_t>((uio->uio_offset + static_cast<int64_t>(count)) & (dirblksiz - 1));
    // The test against tail comes before the subtraction because both values are unsigned. A
    // request that does not reach the next boundary, such as offset 600 with count 100 and tail
    // 188, would otherwise wrap around.
    if (count < kDirentMin || count < tail || count - tail < UFS_DIRECTSIZ(1)) return EINVAL;
    const size_t usable = count - tail;
    // Reading starts at the beginning of the block even when the offset lies inside it, since
    // record boundaries can only be found by walking from there.
    const int64_t startoff = uio->uio_offset & ~(dirblksiz - 1);
    const size_t skip = static_cast<size_t>(uio->uio_offset - startoff);
    const size_t rcount = usable + skip;

    auto* rbuf = static_cast<char*>(kmem_alloc(rcount, KM_SLEEPOK));
    struct iovec riov = {rbuf, rcount};
    struct uio ruio = {};
    ruio.uio_iov = &riov;
    ruio.uio_iovcnt = 1;
    ruio.uio_offset = startoff;
    ruio.uio_resid = rcount;
    ruio.uio_rw = UIO_READ;
    uio_setup_sysspace(&ruio);
    int error = VOP_READ(vp, &ruio, 0, ap->a_cred);
    if (error != 0) {
        kmem_free(rbuf, rcount);
        return error;
    }
    // The read may be shorter than asked near the end of the directory. Only these bytes are
    // parsed, as the rest of rbuf was never written.
    const size_t readcnt = rcount - ruio.uio_resid;

    // The buffer is zeroed because listing records contain padding and a terminating NUL that the
    // loop does not write. The whole range is copied out, and unzeroed memory would expose kernel
    // data.
    auto* obuf = static_cast<char*>(kmem_zalloc(count, KM_SLEEPOK));
    // No valid record is smaller than UFS_DIRECTSIZ(1), so this bounds the number of cookies the
    // loop can store. A 512-byte block with a 12-byte minimum holds at most 42.
    const size_t maxcookies = readcnt / UFS_DIRECTSIZ(1);
    int64_t* cookies = nullptr;
    size_t ncookies = 0;
    if (ap->a_cookies != nullptr && maxcookies > 0)
        cookies = static_cast<int64_t*>(kmem_alloc(maxcookies * sizeof(int64_t), KM_SLEEPOK));

    int64_t off = startoff;
    size_t pos = 0;   // into rbuf
    size_t opos = 0;  // into obuf
    while (pos < readcnt) {
        // Every field read from the disk is checked against the 512-byte
        // block it lives in before it is trusted.
        const size_t inblock = static_cast<size_t>(off & (dirblksiz - 1));
        const size_t room = static_cast<size_t>(dirblksiz) - inblock;
        if (readcnt - pos < 8) {
            error = EIO;
            break;
        }
        const auto* dp = reinterpret_cast<const struct direct*>(rbuf + pos);
        const size_t reclen = dp->d_reclen;
        if (reclen == 0) {
            if (opos + kDirentMin <= count) opos += kDirentMin;  // a zeroed record of length 0 ends the list
            break;
        }
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(rbuf + pos);
        const size_t namlen = old_format ? raw[6] : raw[7];
        // A record must be a multiple of 4 long, end inside its directory block and inside the
        // bytes read, and be large enough for its name. The last test is what bounds the name copy
        // below.
        if ((reclen & 3) != 0 || reclen > room || reclen > readcnt - pos || reclen < UFS_DIRECTSIZ(namlen)) {
            ufs_dirbad(ip, static_cast<off_t>(off), "mangled entry");
            error = EIO;
            break;
        }
        // Entries before the requested offset are stepped over without output. If one of them
        // extends past the offset, the offset points into the middle of a record and the request
        // is refused.
        if (off < uio->uio_offset) {
            if (off + static_cast<int64_t>(reclen) > uio->uio_offset) {
                error = EINVAL;
                break;
            }
        } else {
            // A listing record has its own header and 8-byte alignment, so it can be longer than
            // the disk record. With a 13-byte header, a 3-character name needs 17 bytes and takes
            // 24.
            const size_t orec = (kDirentHeader + namlen + 1 + 7) & ~static_cast<size_t>(7);
            // Space for one smallest record is always kept free, so the end marker still fits.
            // Stopping here leaves off at the entry that did not fit, and the next call resumes
            // with it.
            if (opos + orec + kDirentMin > count) break;
            auto* d = reinterpret_cast<struct dirent*>(obuf + opos);
            d->d_fileno = dp->d_ino;
            d->d_reclen = static_cast<uint16_t>(orec);
            d->d_namlen = static_cast<uint16_t>(namlen);
            d->d_type = old_format ? DT_UNKNOWN : raw[6];
            memcpy(d->d_name, raw + 8, namlen);
            opos += orec;
        }
        off += static_cast<int64_t>(reclen);
        pos += reclen;
        // A cookie is the offset just after an entry, where a later call can resume. An entry
        // ending exactly at the requested offset was skipped, and the strict comparison gives it
        // no cookie.
        if (cookies != nullptr && off > uio->uio_offset) cookies[ncookies++] = off;
    }
    kmem_free(rbuf, rcount);

    if (error == 0) error = uiomove(obuf, opos, uio);
    kmem_free(obuf, count);
    if (error != 0) {
        if (cookies != nullptr) kmem_free(cookies, maxcookies * sizeof(int64_t));
        return error;
    }
    if (cookies != nullptr) {
        // The caller frees the array by the count handed back.
        if (ncookies > 0) {
            // The working array is sized for the worst case, but the caller knows only the number
            // of cookies. The result is therefore copied into an allocation of exactly that size.
            // With no cookies, the null pointer and zero count set at the start stand.
            auto* exact = static_cast<int64_t*>(kmem_alloc(ncookies * sizeof(int64_t), KM_SLEEPOK));
            memcpy(exact, cookies, ncookies * sizeof(int64_t));
            *ap->a_cookies = exact;
            *ap->a_ncookies = static_cast<int>(ncookies);
        }
        kmem_free(cookies, maxcookies * sizeof(int64_t));
    }
    // uiomove advanced the offset by the number of listing bytes, which differ from disk bytes. It
    // is replaced with the position in the directory, so that the next call starts at a record
    // boundary.
    uio->uio_offset = off;
    if (ap->a_eofflag != nullptr) *ap->a_eofflag = static_cast<uint64_t>(off) >= ip->i_size;
    return 0;
}

int ufs_readlink(void* v) {
    auto* ap = static_cast<struct vop_readlink_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct inode* ip = VTOI(vp);
    struct ufs_mount_state* ump = ip->i_mstate;
    // The size is narrowed to 32 bits here, and the inline branch compares it with the full value
    // again. A size of 2^32 + 5 would become 5 and look like a short link, but the comparison
    // rejects it with EIO.
    const int32_t isize = static_cast<int32_t>(ip->i_size);
    const bool inline_link =
        isize < ump->ms_maxsymlinklen || (ump->ms_maxsymlinklen == 0 && DIP(ip, blocks) == 0);
    if (inline_link) {
        // The size comes from the disk: never copy past the pointer area.
        const size_t area = shortlink_room(ip);
        if (isize < 0 || static_cast<uint64_t>(isize) != ip->i_size || static_cast<size_t>(isize) > area)
            return EIO;
        return uiomove(SHORTLINK(ip), static_cast<size_t>(isize), ap->a_uio);
    }
    // A longer target is stored like file data, so an ordinary read returns it.
    return VOP_READ(vp, ap->a_uio, 0, ap->a_cred);
}

int ufs_strategy(void* v) {
    auto* ap = static_cast<struct vop_strategy_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct buf* bp = ap->a_bp;
    struct inode* ip = VTOI(vp);
    if (vp->v_type == VBLK || vp->v_type == VCHR) panic("ufs_strategy: spec");
    // Equal block numbers mean the buffer still carries the logical number and needs translating.
    // A buffer mapped earlier skips the lookup.
    if (bp->b_blkno == bp->b_lblkno) {
        const int error = VOP_BMAP(vp, bp->b_lblkno, nullptr, &bp->b_blkno, nullptr);
        if (error != 0) {
            bp->b_error = error;
            biodone(bp);
            return error;
        }
        // A block number of -1 marks a hole in the file. The buffer is filled with zeros in place
        // of a device read, and the negative-number test below completes it.
        if (bp->b_blkno == -1) {
            memset(bp->b_data, 0, static_cast<size_t>(bp->b_bcount));
            bp->b_resid = 0;
        }
    }
    if (bp->b_blkno < 0) {
        biodone(bp);
        return 0;
    }
    // A read-only mount holding a replay reads the journaled contents over
    // what the device has.  Only a read waited for here can be overlaid:
    // an asynchronous one may be gone once it completes.
    struct vnode* devvp = ip->i_devvp;
    struct mount* mp = spec_node_getmountedfs(devvp);
    struct wapbl_replay* wr = mp != nullptr ? mp->mnt_wapbl_replay : nullptr;
    const struct wapbl_ops* ops = mp != nullptr ? mp->mnt_wapbl_op : nullptr;
    // Each condition that fails sends the buffer straight to the device: writes, asynchronous
    // requests, buffers with a completion callback, and ranges the replay cannot supply. The null
    // tests precede the calls through ops.
    if ((bp->b_flags & B_READ) == 0 || (bp->b_flags & B_ASYNC) != 0 || bp->b_iodone != nullptr || wr == nullptr ||
        ops == nullptr || !ops->wo_wapbl_replay_isopen(wr) ||
        !ops->wo_wapbl_replay_can_read(wr, bp->b_blkno, bp->b_bcount))
        return VOP_STRATEGY(devvp, bp);
    int error = VOP_STRATEGY(devvp, bp);
    if (error != 0) return error;
    // The device contents must have arrived before the journaled blocks are copied over them, or
    // the transfer would overwrite the newer data.
    error = biowait(bp);
    if (error == 0) error = ops->wo_wapbl_replay_read(wr, bp->b_data, bp->b_blkno, bp->b_bcount);
    if (error != 0) {
        // Marking the buffer invalid keeps a block with failed or partly overlaid contents from
        // being found in the cache and reused.
        bp->b_cflags |= BC_INVAL;
        bp->b_error = error;
    }
    return error;
}

int ufs_print(void* v) {
    struct vnode* vp = static_cast<struct vop_print_args*>(v)->a_vp;
    struct inode* ip = VTOI(vp);
    const uint32_t dev = static_cast<uint32_t>(ip->i_dev);
    const bool ext2 = I_IS_EXT2FS(ip);
    kern::printf("tag %s, ino %llu, on dev %llu, %llu", ext2 ? "VT_EXT2FS" : "VT_UFS",
                 static_cast<unsigned long long>(ip->i_number), static_cast<unsigned long long>(devsw_major(dev)),
                 static_cast<unsigned long long>(cn_minor(dev)));
    // An ext2 inode keeps mode, links and size in its own dinode copy only.
    if (ext2) {
        kern::printf(" flags 0x%x, owner %d, group %d", static_cast<unsigned>(ip->i_flag), static_cast<int>(ip->i_uid),
                     static_cast<int>(ip->i_gid));
        if (vp->v_type == VFIFO) (void)bypass_to(fifo_vnodeop_p, v);
        kern::printf("\n");
        return 0;
    }
    kern::printf(" flags 0x%x, nlink %d\n", static_cast<unsigned>(ip->i_flag), static_cast<int>(ip->i_nlink));
    kern::printf("\tmode 0%o, owner %d, group %d, size %qd", static_cast<unsigned>(ip->i_mode), static_cast<int>(ip->i_uid),
                 static_cast<int>(ip->i_gid), static_cast<long long>(ip->i_size));
    if (vp->v_type == VFIFO) (void)bypass_to(fifo_vnodeop_p, v);
    kern::printf("\n");
    return 0;
}

int ufs_pathconf(void* v) {
    auto* ap = static_cast<struct vop_pathconf_args*>(v);
    register_t value;
    switch (ap->a_name) {
    case 1: value = kLinkMax; break;   // links
    // This matches the directory entry format, whose name length is a single byte.
    case 4: value = 255; break;        // name length
    case 5: value = 1024; break;       // path length
    case 6: value = 512; break;        // pipe buffer
    case 7: value = 1; break;          // ownership change restricted
    case 8: value = 1; break;          // no truncation
    case 10: value = 1; break;         // synchronous I/O
    case 11: value = 42; break;        // file size bits
    case 12: value = 1024; break;      // symbolic-link length
    case 13: value = 1; break;         // symbolic links supported
    // An unknown name returns without touching a_retval, so the result is meaningful only when the
    // call returns 0.
    default: return EINVAL;
    }
    *ap->a_retval = value;
    return 0;
}

int ufs_advlock(void* v) {
    struct inode* ip = VTOI(static_cast<struct vop_advlock_args*>(v)->a_vp);
    // The list of locks is kept in the inode, so all opens of the file share it. The current size
    // is passed for lock ranges counted from the end of the file.
    return lf_advlock(v, &ip->i_lockf, static_cast<off_t>(ip->i_size));
}

int ufsspec_read(void* v) {
    struct vnode* vp = static_cast<struct vop_read_args*>(v)->a_vp;
    // The access is only flagged here; stamp_times turns the flag into a time later.
    // MNT_NODEVMTIME suppresses this for device nodes, so using a device need not cause inode
    // writes. The transfer itself belongs to the device layer.
    if ((vp->v_mount->mnt_flag & MNT_NODEVMTIME) == 0) VTOI(vp)->i_flag |= IN_ACCESS;
    return bypass_to(spec_vnodeop_p, v);
}

int ufsspec_write(void* v) {
    struct vnode* vp = static_cast<struct vop_write_args*>(v)->a_vp;
    if ((vp->v_mount->mnt_flag & MNT_NODEVMTIME) == 0) VTOI(vp)->i_flag |= IN_MODIFY;
    return bypass_to(spec_vnodeop_p, v);
}

int ufsspec_close(void* v) {
    struct vnode* vp = static_cast<struct vop_close_args*>(v)->a_vp;
    // Pending times are settled before the device layer closes the node, and only while other
    // references remain. ufsfifo_close does the same for pipes.
    if (vp->v_usecount > 1) stamp_times(vp);
    return bypass_to(spec_vnodeop_p, v);
}

int ufsfifo_read(void* v) {
    // Pipes take no notice of MNT_NODEVMTIME: reads flag the access time and writes the
    // modification time on every mount. The flag is set before the call, so it stands even if the
    // pipe layer returns an error.
    VTOI(static_cast<struct vop_read_args*>(v)->a_vp)->i_flag |= IN_ACCESS;
    return bypass_to(fifo_vnodeop_p, v);
}

int ufsfifo_write(void* v) {
    VTOI(static_cast<struct vop_write_args*>(v)->a_vp)->i_flag |= IN_MODIFY;
    return bypass_to(fifo_vnodeop_p, v);
}

int ufsfifo_close(void* v) {
    struct vnode* vp = static_cast<struct vop_close_args*>(v)->a_vp;
    if (vp->v_usecount > 1) stamp_times(vp);
    return bypass_to(fifo_vnodeop_p, v);
}

}  // extern "C"
