// The inode layer's vnode operations that the log-structured file system's
// vectors use directly or wrap: open, access, attributes, name removal,
// links, whiteouts, rmdir, directory listing, symbolic links, print, path
// limits, advisory locks, the device and pipe read/write wrappers, and the
// making of a new inode with its first name.
//
// Callers hold the vnode locks the vnode interface prescribes; the name
// changes run in a shared file-system transaction, inside the directory-
// operation accounting of the layer above.

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/ulfs_extern.h"
#include "lib/libkern/libkern.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/fstrans.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lockf.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/ufs/ufs_mode.h"
#include "vfs/miscfs/fifofs/fifo.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/specfs/specdev.h"

namespace {

// Carries out vnode calls on inodes and directory entries. Name changes work on the slot that the
// last lookup left in the directory's i_lookup, so that lookup must have been made for the same
// kind of change; ulfs_link and ulfs_makeinode enter a name through enter_name, while ulfs_remove
// and ulfs_rmdir use ulfs_dirremove. ulfs_setattr passes through setattr_body, which orders the
// flag change against the other attributes. The inode fields changed here have a second copy in
// the dinode, and i_state records that the inode has to be updated.
constexpr uint32_t kSnapshot = SF_SNAPSHOT;
constexpr uint32_t kSnapInval = 0x00800000u;
constexpr uint32_t kImmutable = UF_IMMUTABLE | SF_IMMUTABLE;
constexpr uint32_t kAppend = UF_APPEND | SF_APPEND;
constexpr uint32_t kImmutableOrAppend = kImmutable | kAppend;
static_assert(kImmutableOrAppend == 0x60006);
// The upper half of the flag word holds the system flags, the lower half those of the owner;
// chflags_check treats the two apart.
constexpr uint32_t kSysFlags = 0xffff0000u;
// The largest value of the signed 16-bit link count. ulfs_link refuses at this count, so its
// increment cannot wrap in set_nlink.
constexpr int kLinkMax = 32767;
constexpr uint32_t kAllPerms = 07777;
constexpr int kWhiteoutLookup = 0;
constexpr int kWhiteoutCreate = 1;
constexpr int kWhiteoutDelete = 2;
constexpr long kNoteDelete = 0x1;
constexpr long kNoteWrite = 0x2;
constexpr long kNoteAttrib = 0x8;
constexpr long kNoteLink = 0x10;
// Bytes of a listing record before its name; records stay 8-aligned.
constexpr size_t kDirentHeader = offsetof(struct dirent, d_name);
// Room kept free at the end of a listing for the terminating record.
constexpr size_t kDirentMin = 16;
// A listing is made in bounded kernel buffers: a larger request gets a
// shorter answer.
constexpr size_t kReaddirMax = 64 * 1024;
// The direct and indirect block pointers together, 60 bytes, which hold the text of a short
// symbolic link instead.
constexpr size_t kShortLinkArea = sizeof(((struct lfs_dinode*)nullptr)->di_db) +
                                  sizeof(((struct lfs_dinode*)nullptr)->di_ib);
static_assert(kShortLinkArea == 60);

// VNOVAL is -1 and marks an attribute that was not supplied. It is cast to the field's own type
// because a narrow unsigned field would otherwise never compare equal to it.
template <class T>
bool given(T field) {
    return field != static_cast<T>(VNOVAL);
}

inline bool rdonly(const struct vnode* vp) { return (vp->v_mount->mnt_flag & MNT_RDONLY) != 0; }
inline bool is_snapshot(const struct lfs_inode* ip) { return (ip->i_flags & kSnapshot) != 0; }

// Like set_mode and set_flags below, this changes the in-core field and the dinode copy together
// but does not mark the inode; the callers set IN_CHANGE.
void set_nlink(struct lfs_inode* ip, int n) {
    ip->i_nlink = static_cast<int16_t>(n);
    ip->i_din->di_nlink = ip->i_nlink;
}

void set_mode(struct lfs_inode* ip, uint32_t mode) {
    ip->i_mode = static_cast<uint16_t>(mode);
    ip->i_din->di_mode = ip->i_mode;
}

void set_flags(struct lfs_inode* ip, uint32_t flags) {
    ip->i_flags = flags;
    ip->i_din->di_flags = flags;
}

// The operation in the device or pipe layer's own vector.
int bypass_to(int (**vec)(void*), void* v) {
    // An operation's argument block begins with a pointer to its descriptor, whose offset is the
    // index into any operation vector. This finds the right function without knowing which
    // operation v belongs to.
    const struct vnodeop_desc* desc = *static_cast<const struct vnodeop_desc* const*>(v);
    return vec[desc->vdesc_offset](v);
}

// Enters cnp's name for vp in dvp at the slot the last lookup prepared.
int enter_name(struct vnode* dvp, struct vnode* vp, struct componentname* cnp) {
    // The entry comes from the pool with old contents. ulfs_makedirentry fills it except for the
    // record length, which ulfs_direnter sees to.
    auto* newdir = static_cast<struct lfs_direct*>(pool_cache_get(ulfs_direct_cache, PR_SLEEPOK));
    ulfs_makedirentry(LFS_VTOI(vp), cnp, newdir);
    const int error = ulfs_direnter(dvp, &LFS_VTOI(dvp)->i_lookup, vp, newdir, cnp, nullptr);
    pool_cache_put(ulfs_direct_cache, newdir);
    return error;
}

// Decides a flags change; *newflags: what the inode would then carry.
int chflags_check(struct vnode* vp, uint32_t flags, kauth_cred_t cred, uint32_t* newflags) {
    const struct lfs_inode* ip = LFS_VTOI(vp);
    if (rdonly(vp)) return EROFS;
    // The exclusive-or leaves the bits that would change. The two snapshot bits cannot be set or
    // cleared by this route, whatever the credential.
    if ((ip->i_flags ^ flags) & (kSnapshot | kSnapInval)) return EPERM;
    // Only a difference in the upper half counts: going from 0x00020000 to 0x00020002 changes an
    // owner flag alone and does not ask for the right to change system flags.
    const bool sysflags = ((ip->i_flags ^ flags) & kSysFlags) != 0;
    kauth_action_t action = KAUTH_VNODE_WRITE_FLAGS;
    if (sysflags) action |= KAUTH_VNODE_CHANGE_FLAGS;
    // A file that already has system flags set needs a stronger permission, even for a change to
    // its owner flags.
    if (ip->i_flags & (SF_IMMUTABLE | SF_APPEND)) action |= KAUTH_VNODE_HAS_SYSFLAGS;
    const int error = kauth_authorize_vnode(cred, action, vp, nullptr,
                                            genfs_can_chflags(cred, vp->v_type, ip->i_uid, sysflags));
    if (error != 0) return error;
    *newflags = sysflags ? flags : (ip->i_flags & kSysFlags) | (flags & ~kSysFlags);
    return 0;
}

// A set-id bit the credential may not keep across an ownership change is
// cleared: the file must not go on running with the old owner's rights
// for the new owner, nor the new group's for the old one.
void drop_setids(struct vnode* vp, kauth_cred_t cred) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    uint32_t mode = ip->i_mode;
    // The file system's own answer is EPERM, so the bit stays only if the authorisation layer
    // expressly allows it.
    if ((mode & S_ISUID) && kauth_authorize_vnode(cred, KAUTH_VNODE_RETAIN_SUID, vp, nullptr, EPERM) != 0)
        mode &= ~uint32_t(S_ISUID);
    if ((mode & S_ISGID) && kauth_authorize_vnode(cred, KAUTH_VNODE_RETAIN_SGID, vp, nullptr, EPERM) != 0)
        mode &= ~uint32_t(S_ISGID);
    if (mode != ip->i_mode) set_mode(ip, mode);
}

int do_chown(struct vnode* vp, uint32_t uid, uint32_t gid, kauth_cred_t cred) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    if (rdonly(vp)) return EROFS;
    // A half that was not supplied becomes the current value, so the permission check sees the
    // complete new pair.
    if (!given(uid)) uid = ip->i_uid;
    if (!given(gid)) gid = ip->i_gid;
    const int error = kauth_authorize_vnode(cred, KAUTH_VNODE_CHANGE_OWNERSHIP, vp, nullptr,
                                            genfs_can_chown(cred, ip->i_uid, ip->i_gid, uid, gid));
    if (error != 0) return error;
    (void)fstrans_start(vp->v_mount, FSTRANS_SHARED);
    // Must be worked out before the fields are overwritten. A chown to the same owner and group
    // leaves the set-id bits alone.
    const bool changed = uid != ip->i_uid || gid != ip->i_gid;
    ip->i_gid = gid;
    ip->i_din->di_gid = gid;
    ip->i_uid = uid;
    ip->i_din->di_uid = uid;
    // Runs with the new ownership already in place, so the right to retain a set-id bit is judged
    // against the new owner.
    if (changed) drop_setids(vp, cred);
    ip->i_state |= IN_CHANGE;
    fstrans_done(vp->v_mount);
    return 0;
}

int do_chsize(struct vnode* vp, uint64_t size, kauth_cred_t cred) {
    switch (vp->v_type) {
    case VDIR:
        return EISDIR;
    case VCHR:
    case VBLK:
    case VFIFO:
        // Devices and pipes have no length here, so setting one succeeds and does nothing.
        return 0;
    case VREG:
        if (rdonly(vp)) return EROFS;
        if (is_snapshot(LFS_VTOI(vp))) return EPERM;
        // The requested size is unsigned; a larger value would turn negative as an off_t.
        if (size > static_cast<uint64_t>(INT64_MAX)) return EFBIG;
        return lfs_truncate(vp, static_cast<off_t>(size), 0, cred);
    default:
        return EOPNOTSUPP;
    }
}

int do_chtimes(struct vnode* vp, const struct vattr* vap, kauth_cred_t cred) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct mount* mp = vp->v_mount;
    if (rdonly(vp)) return EROFS;
    if (is_snapshot(ip)) return EPERM;
    const int error = kauth_authorize_vnode(cred, KAUTH_VNODE_WRITE_TIMES, vp, nullptr,
                                            genfs_can_chtimes(vp, vap->va_vaflags, ip->i_uid, cred));
    if (error != 0) return error;
    struct timespec atime, mtime;
    // A null pointer tells lfs_update that this time was not supplied.
    const struct timespec* acc = nullptr;
    const struct timespec* mod = nullptr;
    if (given(vap->va_atime.tv_sec)) {
        // On a mount without access times the flag is not raised, though an explicitly given time
        // is still handed to lfs_update.
        if ((mp->mnt_flag & MNT_NOATIME) == 0) ip->i_state |= IN_ACCESS;
        atime = {vap->va_atime.tv_sec, vap->va_atime.tv_nsec};
        acc = &atime;
    }
    if (given(vap->va_mtime.tv_sec)) {
        ip->i_state |= IN_CHANGE | IN_UPDATE;
        if (mp->mnt_flag & MNT_RELATIME) ip->i_state |= IN_ACCESS;
        mtime = {vap->va_mtime.tv_sec, vap->va_mtime.tv_nsec};
        mod = &mtime;
    }
    // A birth time is accepted; the dinode has no place for it.
    return lfs_update(vp, acc, mod, 0);
}

// *refused: the mode change was refused by the authorisation, which still
// reports the attribute change attempt.
int do_chmod(struct vnode* vp, uint32_t mode, kauth_cred_t cred, bool* refused) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    if (rdonly(vp)) return EROFS;
    // A snapshot may not be given write or execute bits: 0444 passes, while 0644 & 0333 leaves
    // 0200 and is refused.
    if (is_snapshot(ip) && (mode & 0333)) return EPERM;
    const int error = kauth_authorize_vnode(cred, KAUTH_VNODE_CHANGE_MODE, vp, nullptr,
                                            genfs_can_chmod(vp->v_type, cred, ip->i_uid, ip->i_gid, mode));
    if (error != 0) {
        *refused = true;
        return error;
    }
    (void)fstrans_start(vp->v_mount, FSTRANS_SHARED);
    // The file type stays and only the permission bits are replaced: 0100644 with a request for
    // 0755 becomes 0100755.
    set_mode(ip, (ip->i_mode & S_IFMT) | (mode & kAllPerms));
    ip->i_state |= IN_CHANGE;
    fstrans_done(vp->v_mount);
    return 0;
}

// Must name the same attributes that apply_others handles. One missing here would be dropped
// silently when it comes together with a flags change.
bool others_given(const struct vattr* vap) {
    return given(vap->va_uid) || given(vap->va_gid) || given(vap->va_size) || given(vap->va_atime.tv_sec) ||
           given(vap->va_mtime.tv_sec) || given(vap->va_birthtime.tv_sec) || given(vap->va_mode);
}

// Every attribute but the flags, on a file the current flags let change.
int apply_others(struct vnode* vp, const struct vattr* vap, kauth_cred_t cred, bool* refused) {
    // Tests the flags as they are now, which is why setattr_body has to choose when it calls this.
    if (LFS_VTOI(vp)->i_flags & kImmutableOrAppend) return EPERM;
    int error = 0;
    if (given(vap->va_uid) || given(vap->va_gid)) error = do_chown(vp, vap->va_uid, vap->va_gid, cred);
    // Each step runs only if those before it succeeded, but a later failure does not undo the
    // earlier ones.
    if (error == 0 && given(vap->va_size)) error = do_chsize(vp, vap->va_size, cred);
    if (error == 0 && (given(vap->va_atime.tv_sec) || given(vap->va_mtime.tv_sec) || given(vap->va_birthtime.tv_sec)))
        error = do_chtimes(vp, vap, cred);
    if (error == 0 && given(vap->va_mode)) error = do_chmod(vp, vap->va_mode, cred, refused);
    return error;
}

// Flags first, then the rest, except that flags making the file immutable
// or append-only come last: set first, they would refuse the rest of the
// same request, which would then report success for changes not made.
int setattr_body(struct vnode* vp, const struct vattr* vap, kauth_cred_t cred, bool* refused) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    if (!given(vap->va_flags)) return apply_others(vp, vap, cred, refused);
    uint32_t newflags = 0;
    int error = chflags_check(vp, vap->va_flags, cred, &newflags);
    if (error != 0) return error;
    const bool locks = (newflags & kImmutableOrAppend) != 0;
    // A request for mode 0600 plus immutable sets the mode first, under the old flags. If that
    // fails, the flags stay unchanged. A file that is already immutable refuses here.
    if (locks && others_given(vap)) {
        error = apply_others(vp, vap, cred, refused);
        if (error != 0) return error;
    }
    set_flags(ip, newflags);
    ip->i_state |= IN_CHANGE;
    if (locks) return 0;
    // Flags that lock nothing are in force by now, so one request can clear immutable and change
    // the mode.
    return others_given(vap) ? apply_others(vp, vap, cred, refused) : 0;
}

// When both are the same vnode it has two references but one lock, so the first is dropped without
// unlocking and vput gives up the other with the lock.
void release_pair(struct vnode* dvp, struct vnode* vp) {
    if (dvp == vp) vrele(vp);
    else vput(vp);
    vput(dvp);
}

int rmdir_body(struct vnode* dvp, struct vnode* vp, struct componentname* cnp) {
    struct lfs_inode* dp = LFS_VTOI(dvp);
    struct lfs_inode* ip = LFS_VTOI(vp);
    // An empty directory has exactly two links, its name in the parent and its own "."; each
    // subdirectory would add one through its "..".
    if (ip->i_nlink != 2 || !ulfs_dirempty(ip, dp->i_number, cnp->cred)) return ENOTEMPTY;
    if ((dp->i_flags & kAppend) || (ip->i_flags & kImmutableOrAppend)) return EPERM;
    // This takes ip's count from 2 to 1 and the code below takes it to 0. If the removal fails,
    // neither count has been touched.
    int error = ulfs_dirremove(dvp, &dp->i_lookup, ip, int(cnp->flags), 1);
    if (error != 0) return error;
    ulfs_vn_knote(dvp, kNoteWrite | kNoteLink);
    // Cached names for the parent can still lead to the removed directory and have to go.
    cache_purge(dvp);
    // The parent loses our "..", we lose our "."; the removal dropped
    // the count of the name itself.
    set_nlink(dp, dp->i_nlink - 1);
    dp->i_state |= IN_CHANGE;
    // Once this reaches 0, a lookup for a create in the directory answers ENOENT, so nothing can
    // be entered in it any more.
    set_nlink(ip, ip->i_nlink - 1);
    ip->i_state |= IN_CHANGE;
    // Frees the directory's blocks, "." and ".." with them. An error here is returned although the
    // name is already gone.
    error = lfs_truncate(vp, 0, IO_SYNC, cnp->cred);
    cache_purge(vp);
    return error;
}

// One directory entry in the listing buffer; false when it does not fit
// with room left for the terminating record.
bool emit_dirent(char* obuf, size_t count, size_t* opos, const uint8_t* raw, size_t namlen, uint8_t type) {
    // Header, name and terminating zero byte, rounded up to a multiple of 8.
    const size_t orec = (kDirentHeader + namlen + 1 + 7) & ~size_t(7);
    if (*opos + orec + kDirentMin > count) return false;
    auto* d = reinterpret_cast<struct dirent*>(obuf + *opos);
    // Put together byte by byte, lowest first, so that the result does not depend on alignment or
    // on the machine's byte order.
    d->d_fileno = uint32_t(raw[0]) | uint32_t(raw[1]) << 8 | uint32_t(raw[2]) << 16 | uint32_t(raw[3]) << 24;
    d->d_reclen = static_cast<uint16_t>(orec);
    d->d_namlen = static_cast<uint16_t>(namlen);
    d->d_type = type;
    // The zero byte and the padding are not written, because ulfs_readdir hands over a cleared
    // buffer.
    memcpy(d->d_name, raw + 8, namlen);
    *opos += orec;
    return true;
}

// State of one listing. opos is the number of bytes filled in obuf; off is the directory offset
// behind the last entry taken, which ulfs_readdir returns as the new position. The cookies array
// is owned here until hand_cookies or the error path frees it.
struct listing {
    char* obuf;
    size_t count;
    size_t opos = 0;
    int64_t* cookies = nullptr;
    size_t ncookies = 0;
    int64_t off;
};

// Converts the on-disk entries of rbuf[0, readcnt), which start at
// directory offset l->off, skipping the first skip bytes.
int convert_entries(listing* l, const char* rbuf, size_t readcnt, size_t skip, bool old) {
    for (size_t pos = 0; pos + 8 <= readcnt;) {
        const auto* raw = reinterpret_cast<const uint8_t*>(rbuf + pos);
        const size_t reclen = size_t(raw[4]) | size_t(raw[5]) << 8;
        if (reclen == 0) {
            // A zeroed record of length 0 ends the listing.
            if (l->opos + kDirentMin <= l->count) l->opos += kDirentMin;
            return 0;
        }
        // The old layout has the name length in byte 6 and the type in byte 7; the new one has
        // them the other way round.
        const size_t namlen = old ? raw[6] : raw[7];
        // An entry cut off by the end of the data ends the listing without an error. off still
        // points at it, so a later call can begin there.
        if (pos + 8 + namlen > readcnt || reclen > readcnt - pos) return 0;
        if (skip > 0) {
            // The starting offset must fall on an entry boundary. With 24 bytes to skip, entries
            // of 12 and 12 are passed over; with 12 and 16 the second reaches past the mark, and
            // the offset is refused.
            if (reclen > skip) return EINVAL;
            skip -= reclen;
        } else {
            // If the buffer is full, off is not advanced, so the next call starts with this entry.
            // Free entries are passed on too, with file number 0.
            if (!emit_dirent(l->obuf, l->count, &l->opos, raw, namlen, old ? raw[7] : raw[6])) return 0;
            // A cookie is the offset at which to resume after its entry, not the start of the
            // entry itself.
            if (l->cookies != nullptr) l->cookies[l->ncookies++] = l->off + int64_t(reclen);
        }
        l->off += int64_t(reclen);
        pos += reclen;
    }
    return 0;
}

// Reads through VOP_READ into a kernel buffer. *got falls short of len at the end of the
// directory.
int read_dir_bytes(struct vnode* vp, int64_t start, char* buf, size_t len, kauth_cred_t cred, size_t* got) {
    struct iovec iov = {buf, len};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = start;
    uio.uio_resid = len;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    const int error = VOP_READ(vp, &uio, 0, cred);
    *got = len - uio.uio_resid;
    return error;
}

void hand_cookies(listing* l, size_t maxcookies, int64_t** cookiesp, int* ncookiesp) {
    if (l->cookies == nullptr) return;
    // The caller frees the array by the count handed back.
    if (l->ncookies > 0) {
        auto* exact = static_cast<int64_t*>(kmem_alloc(l->ncookies * sizeof(int64_t), KM_SLEEPOK));
        memcpy(exact, l->cookies, l->ncookies * sizeof(int64_t));
        *cookiesp = exact;
        *ncookiesp = static_cast<int>(l->ncookies);
    }
    // The working array is freed with the size it was allocated with, not with the number of
    // cookies used.
    kmem_free(l->cookies, maxcookies * sizeof(int64_t));
    l->cookies = nullptr;
}

}  // namespace

void ulfs_vn_knote(struct vnode* vp, long hint) {
    // The interlock guards the list of listeners while it is tested and walked.
    mutex_enter(vp->v_interlock);
    if (vp->v_klist.slh_first != nullptr) knote(&vp->v_klist, hint);
    mutex_exit(vp->v_interlock);
}

int ulfs_open(void* v) {
    auto* ap = static_cast<struct vop_open_args*>(v);
    const struct lfs_inode* ip = LFS_VTOI(ap->a_vp);
    // An append-only file may be opened for writing only together with FAPPEND; opening it just
    // for reading passes.
    if ((ip->i_flags & kAppend) && (ap->a_mode & (FWRITE | FAPPEND)) == FWRITE) return EPERM;
    return 0;
}

int ulfs_access(void* v) {
    auto* ap = static_cast<struct vop_access_args*>(v);
    struct vnode* vp = ap->a_vp;
    const struct lfs_inode* ip = LFS_VTOI(vp);
    const int mode = ap->a_mode;
    // Writing to a device or pipe does not change the file system, so a read-only mount refuses
    // only directories, links and regular files.
    if ((mode & VWRITE) && rdonly(vp) && (vp->v_type == VDIR || vp->v_type == VLNK || vp->v_type == VREG))
        return EROFS;
    if (is_snapshot(ip)) return EPERM;
    if ((mode & VWRITE) && (ip->i_flags & kImmutable)) return EPERM;
    kauth_action_t action = kauth_mode_to_action(static_cast<uint32_t>(mode));
    // Execution is put to the authorisation layer as possible if the vnode is a directory or has
    // any execute bit at all.
    if (vp->v_type == VDIR || (ip->i_mode & 0111)) action |= KAUTH_VNODE_IS_EXEC;
    return kauth_authorize_vnode(ap->a_cred, action, vp, nullptr,
                                 genfs_can_access(vp->v_type, ip->i_mode & kAllPerms, ip->i_uid, ip->i_gid,
                                                  static_cast<mode_t>(mode), ap->a_cred));
}

int ulfs_setattr(void* v) {
    auto* ap = static_cast<struct vop_setattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    const struct vattr* vap = ap->a_vap;
    // These attributes cannot be changed by a caller, so supplying one fails the whole request
    // before anything is touched. A type of VNON counts as not supplied.
    if ((given(vap->va_type) && vap->va_type != VNON) || given(vap->va_nlink) || given(vap->va_fsid) ||
        given(vap->va_fileid) || given(vap->va_blocksize) || given(vap->va_rdev) || given(vap->va_bytes) ||
        given(vap->va_gen))
        return EINVAL;
    (void)fstrans_start(vp->v_mount, FSTRANS_SHARED);
    bool refused = false;
    const int error = setattr_body(vp, vap, ap->a_cred, &refused);
    // Listeners also hear of a mode change that the authorisation refused; other failures stay
    // silent.
    if (error == 0 || refused) ulfs_vn_knote(vp, kNoteAttrib);
    fstrans_done(vp->v_mount);
    return error;
}

int ulfs_remove(void* v) {
    auto* ap = static_cast<struct vop_remove_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct mount* mp = dvp->v_mount;
    (void)fstrans_start(mp, FSTRANS_SHARED);
    int error;
    if (vp->v_type == VDIR || (ip->i_flags & kImmutableOrAppend) || (LFS_VTOI(dvp)->i_flags & kAppend))
        error = EPERM;
    else
        error = ulfs_dirremove(dvp, &LFS_VTOI(dvp)->i_lookup, ip, int(ap->a_cnp->flags), 0);
    // Both notices go out even if the removal failed, and they have to come before release_pair
    // gives up the vnodes.
    ulfs_vn_knote(vp, kNoteDelete);
    ulfs_vn_knote(dvp, kNoteWrite);
    release_pair(dvp, vp);
    fstrans_done(mp);
    return error;
}

int ulfs_link(void* v) {
    auto* ap = static_cast<struct vop_link_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    struct componentname* cnp = ap->a_cnp;
    struct mount* mp = dvp->v_mount;
    (void)fstrans_start(mp, FSTRANS_SHARED);
    // The directory arrives locked and the file does not, so the file is locked here and unlocked
    // again at the end. The caller keeps its reference.
    int error = vn_lock(vp, LK_EXCLUSIVE);
    if (error != 0) {
        (void)VOP_ABORTOP(dvp, cnp);
    } else {
        struct lfs_inode* ip = LFS_VTOI(vp);
        if (ip->i_nlink >= kLinkMax) error = EMLINK;
        else if (ip->i_flags & kImmutableOrAppend) error = EPERM;
        if (error != 0) {
            (void)VOP_ABORTOP(dvp, cnp);
        } else {
            // The raised count is written before the name is entered. A stop in between leaves a
            // count that is too high, which does no harm to the file; the other order could leave
            // a name without a link to cover it.
            set_nlink(ip, ip->i_nlink + 1);
            ip->i_state |= IN_CHANGE;
            error = lfs_update(vp, nullptr, nullptr, UPDATE_DIROP);
            if (error == 0) error = enter_name(dvp, vp, cnp);
            if (error != 0) {
                // Neither a failed inode write nor a failed entry left a name, so the extra link
                // is taken back.
                set_nlink(ip, ip->i_nlink - 1);
                ip->i_state |= IN_CHANGE;
            }
        }
        (void)VOP_UNLOCK(vp);
    }
    ulfs_vn_knote(vp, kNoteLink);
    ulfs_vn_knote(dvp, kNoteWrite);
    vput(dvp);
    fstrans_done(mp);
    return error;
}

int ulfs_whiteout(void* v) {
    auto* ap = static_cast<struct vop_whiteout_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct componentname* cnp = ap->a_cnp;
    struct mount* mp = dvp->v_mount;
    int error = 0;
    switch (ap->a_flags) {
    case kWhiteoutLookup:
        // Just a question whether whiteouts are supported, answered without a transaction. A file
        // system with um_maxsymlinklen 0 says no.
        return LFS_VTOI(dvp)->i_lfs->um_maxsymlinklen > 0 ? 0 : EOPNOTSUPP;
    case kWhiteoutCreate: {
        (void)fstrans_start(mp, FSTRANS_SHARED);
        auto* newdir = static_cast<struct lfs_direct*>(pool_cache_get(ulfs_direct_cache, PR_SLEEPOK));
        // This entry does not go through ulfs_makedirentry, so it is cleared here to keep old pool
        // contents out of the padding that reaches the disk.
        memset(newdir, 0, sizeof *newdir);
        newdir->d_ino = ULFS_WINO;
        newdir->d_namlen = static_cast<uint8_t>(cnp->namelen);
        memcpy(newdir->d_name, cnp->name, cnp->namelen);
        newdir->d_type = LFS_DT_WHT;
        error = ulfs_direnter(dvp, &LFS_VTOI(dvp)->i_lookup, nullptr, newdir, cnp, nullptr);
        pool_cache_put(ulfs_direct_cache, newdir);
        break;
    }
    case kWhiteoutDelete:
        (void)fstrans_start(mp, FSTRANS_SHARED);
        // With this flag still set, ulfs_dirremove would write a whiteout again instead of
        // removing the entry.
        cnp->flags &= ~NL_DO_WHITEOUT;
        error = ulfs_dirremove(dvp, &LFS_VTOI(dvp)->i_lookup, nullptr, int(cnp->flags), 0);
        break;
    default:
        panic("ulfs_whiteout: unknown op");
    }
    fstrans_done(mp);
    return error;
}

int ulfs_rmdir(void* v) {
    auto* ap = static_cast<struct vop_rmdir_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    struct mount* mp = dvp->v_mount;
    // Removing "." gives the same vnode twice: one reference is dropped by vrele, and the lock
    // goes with the other. A directory with something mounted on it is refused as well.
    if (dvp == vp || vp->v_mountedhere != nullptr) {
        if (dvp == vp) vrele(dvp);
        else vput(dvp);
        vput(vp);
        return EINVAL;
    }
    (void)fstrans_start(mp, FSTRANS_SHARED);
    const int error = rmdir_body(dvp, vp, ap->a_cnp);
    // Sent while the vnode is still held, whether or not the removal succeeded.
    ulfs_vn_knote(vp, kNoteDelete);
    vput(vp);
    fstrans_done(mp);
    vput(dvp);
    return error;
}

int ulfs_readdir(void* v) {
    auto* ap = static_cast<struct vop_readdir_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct uio* uio = ap->a_uio;
    const struct lfs_inode* ip = LFS_VTOI(vp);
    const int64_t dbs = ULFS_DIRBLKSIZ;
    // Cleared before the first return, so the caller never finds stale cookies after an error.
    if (ap->a_ncookies != nullptr) *ap->a_ncookies = 0;
    if (ap->a_cookies != nullptr) *ap->a_cookies = nullptr;
    if (uio->uio_offset < 0) return EINVAL;
    const size_t count = uio->uio_resid < kReaddirMax ? uio->uio_resid : kReaddirMax;
    // The read is arranged to start and end on directory block boundaries. With offset 1048 and
    // count 4096, the end 5144 is 24 past a boundary, so tail is 24; start is 1024, skip is 24,
    // and the 4096 bytes read end at 5120.
    const size_t tail = static_cast<size_t>((uio->uio_offset + static_cast<int64_t>(count)) & (dbs - 1));
    // The test of count against tail comes before the subtraction, which is unsigned and would
    // wrap. What is left must hold at least the smallest entry.
    if (count < kDirentMin || count < tail || count - tail < LFS_DIRECTSIZ(0)) return EINVAL;
    const int64_t start = uio->uio_offset & ~(dbs - 1);
    const size_t skip = static_cast<size_t>(uio->uio_offset - start);
    const size_t rcount = count - tail + skip;

    auto* rbuf = static_cast<char*>(kmem_alloc(rcount, KM_SLEEPOK));
    size_t readcnt = 0;
    int error = read_dir_bytes(vp, start, rbuf, rcount, ap->a_cred, &readcnt);
    if (error != 0) {
        kmem_free(rbuf, rcount);
        return error;
    }
    // Cleared because names are copied without their terminating zero, and so that padding carries
    // no old kernel memory out to the caller.
    listing l{static_cast<char*>(kmem_zalloc(count, KM_SLEEPOK)), count, 0, nullptr, 0, start};
    const size_t maxcookies = readcnt / LFS_DIRECTSIZ(0);
    if (ap->a_cookies != nullptr && maxcookies > 0)
        l.cookies = static_cast<int64_t*>(kmem_alloc(maxcookies * sizeof(int64_t), KM_SLEEPOK));
    error = convert_entries(&l, rbuf, readcnt, skip, (vp->v_mount->mnt_iflag & IMNT_DTYPE) == 0);
    kmem_free(rbuf, rcount);
    // Copies only the bytes that were filled in, not the whole buffer.
    if (error == 0) error = uiomove(l.obuf, l.opos, uio);
    kmem_free(l.obuf, count);
    if (error != 0) {
        if (l.cookies != nullptr) kmem_free(l.cookies, maxcookies * sizeof(int64_t));
        return error;
    }
    if (ap->a_cookies != nullptr) hand_cookies(&l, maxcookies, ap->a_cookies, ap->a_ncookies);
    // uiomove moved the offset on by the bytes of the listing, but the position must be one in the
    // directory, whose records have other lengths.
    uio->uio_offset = l.off;
    if (ap->a_eofflag != nullptr) *ap->a_eofflag = ip->i_size <= static_cast<uint64_t>(l.off);
    return 0;
}

// A link in the dinode's pointer area must fit the area: a larger size
// there only comes from a damaged file system.
int ulfs_readlink(void* v) {
    auto* ap = static_cast<struct vop_readlink_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct lfs_inode* ip = LFS_VTOI(vp);
    const int32_t maxlen = ip->i_lfs->um_maxsymlinklen;
    // A link shorter than um_maxsymlinklen lies in the dinode: with a limit of 60, 59 bytes are
    // stored there and 60 in a data block. If the limit is 0, a link that has no blocks is taken
    // to be in the dinode.
    const bool inline_link = ip->i_size < static_cast<uint64_t>(maxlen > 0 ? maxlen : 0) ||
                             (maxlen == 0 && ip->i_din->di_blocks == 0);
    if (!inline_link) return VOP_READ(vp, ap->a_uio, 0, ap->a_cred);
    if (ip->i_size > kShortLinkArea) return EIO;
    // The copy starts at di_db and may run on into di_ib, which is why the size was held against
    // both areas together.
    return uiomove(ip->i_din->di_db, static_cast<size_t>(ip->i_size), ap->a_uio);
}

int ulfs_print(void* v) {
    struct vnode* vp = static_cast<struct vop_print_args*>(v)->a_vp;
    const struct lfs_inode* ip = LFS_VTOI(vp);
    // The major number is bits 8 to 19; the minor is the low 8 bits plus bits 20 to 31 moved down
    // by 12. For 0x00100203 this gives major 2 and minor 0x103.
    const uint64_t dev = ip->i_dev;
    kern::printf("tag VT_ULFS, ino %llu, on dev %llu, %llu", static_cast<unsigned long long>(ip->i_number),
                 static_cast<unsigned long long>((dev >> 8) & 0xfff),
                 static_cast<unsigned long long>((dev & 0xff) | ((dev >> 12) & 0xfff00)));
    kern::printf(" flags 0x%x, nlink %d\n", static_cast<unsigned>(ip->i_state), static_cast<int>(ip->i_nlink));
    kern::printf("\tmode 0%o, owner %d, group %d, size %qd", static_cast<unsigned>(ip->i_mode),
                 static_cast<int>(ip->i_uid), static_cast<int>(ip->i_gid), static_cast<long long>(ip->i_size));
    // The pipe layer adds its own part to the unfinished line before the newline.
    if (vp->v_type == VFIFO) (void)bypass_to(fifo_vnodeop_p, v);
    kern::printf("\n");
    return 0;
}

int ulfs_pathconf(void* v) {
    auto* ap = static_cast<struct vop_pathconf_args*>(v);
    register_t value;
    switch (ap->a_name) {
    case 1: value = kLinkMax; break;   // links
    case 4: value = 255; break;        // name length
    case 5: value = 1024; break;       // path length
    case 6: value = 512; break;        // pipe buffer
    case 7: value = 1; break;          // ownership change restricted
    case 8: value = 1; break;          // no truncation
    case 10: value = 1; break;         // synchronous I/O
    case 11: value = 42; break;        // file size bits
    case 12: value = 1024; break;      // symbolic-link length
    case 13: value = 1; break;         // symbolic links supported
    default: return EINVAL;
    }
    *ap->a_retval = value;
    return 0;
}

int ulfs_advlock(void* v) {
    struct lfs_inode* ip = LFS_VTOI(static_cast<struct vop_advlock_args*>(v)->a_vp);
    // The current file size lets the lock code resolve ranges given relative to the end of the
    // file.
    return lf_advlock(v, &ip->i_lockf, static_cast<off_t>(ip->i_size));
}

int ulfsspec_read(void* v) {
    struct vnode* vp = static_cast<struct vop_read_args*>(v)->a_vp;
    // The inode belongs to this layer and the data to the device layer, so the access is noted
    // here before the call is passed on, even if the device then fails. MNT_NODEVMTIME turns the
    // marking off.
    if ((vp->v_mount->mnt_flag & MNT_NODEVMTIME) == 0) LFS_VTOI(vp)->i_state |= IN_ACCESS;
    return bypass_to(spec_vnodeop_p, v);
}

int ulfsspec_write(void* v) {
    struct vnode* vp = static_cast<struct vop_write_args*>(v)->a_vp;
    if ((vp->v_mount->mnt_flag & MNT_NODEVMTIME) == 0) LFS_VTOI(vp)->i_state |= IN_MODIFY;
    return bypass_to(spec_vnodeop_p, v);
}

int ulfsfifo_read(void* v) {
    // Unlike the device wrappers, the pipe wrappers mark the inode whatever the mount flags say.
    LFS_VTOI(static_cast<struct vop_read_args*>(v)->a_vp)->i_state |= IN_ACCESS;
    return bypass_to(fifo_vnodeop_p, v);
}

int ulfsfifo_write(void* v) {
    LFS_VTOI(static_cast<struct vop_write_args*>(v)->a_vp)->i_state |= IN_MODIFY;
    return bypass_to(fifo_vnodeop_p, v);
}

// *vpp comes in holding the vnode the caller prepared for the allocator.
int ulfs_makeinode(int mode, struct vnode* dvp, const struct ulfs_lookup_results* ulr, struct vnode** vpp,
                   struct componentname* cnp) {
    (void)ulr;
    // A mode without a file type makes a regular file.
    if ((mode & S_IFMT) == 0) mode |= S_IFREG;
    int error = lfs_valloc(dvp, mode, cnp->cred, vpp);
    if (error != 0) return error;
    struct vnode* tvp = *vpp;
    struct lfs_inode* ip = LFS_VTOI(tvp);
    // The group comes from the directory and the owner from the credential. Both are set before
    // the authorisation below, which judges by them.
    ip->i_gid = LFS_VTOI(dvp)->i_gid;
    ip->i_din->di_gid = ip->i_gid;
    ip->i_uid = kauth_cred_geteuid(cnp->cred);
    ip->i_din->di_uid = ip->i_uid;
    ip->i_state |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
    set_mode(ip, static_cast<uint32_t>(mode));
    tvp->v_type = ufs_mode_to_type(static_cast<uint32_t>(mode));
    set_nlink(ip, 1);
    // The group was inherited and the creator need not be a member of it, so the set-group-id bit
    // stays only if the creator would be allowed to set it.
    if ((ip->i_mode & S_ISGID) &&
        kauth_authorize_vnode(cnp->cred, KAUTH_VNODE_CHANGE_MODE, tvp, nullptr,
                              genfs_can_chmod(tvp->v_type, cnp->cred, ip->i_uid, ip->i_gid, ip->i_mode)) != 0)
        set_mode(ip, ip->i_mode & ~uint32_t(S_ISGID));
    // The new name replaces a whiteout, so the inode is marked opaque to keep hiding what the
    // whiteout hid.
    if (cnp->flags & NL_WHITEOUT_FOUND) set_flags(ip, ip->i_flags | UF_OPAQUE);

    // The inode is written before the name that points at it.
    error = lfs_update(tvp, nullptr, nullptr, UPDATE_DIROP);
    // On success the new vnode stays in *vpp for the caller; a failure of either step leads to the
    // clean-up below.
    if (error == 0) error = enter_name(dvp, tvp, cnp);
    if (error == 0) return 0;
    // Inactivation frees the inode that never got a name.
    set_nlink(ip, 0);
    ip->i_state |= IN_CHANGE;
    lfs_unmark_vnode(tvp);
    tvp->v_type = VNON;
    // Drops the last use made here after the link count has become 0. *vpp is cleared next, so the
    // caller does not touch the released vnode.
    vput(tvp);
    *vpp = nullptr;
    return error;
}
