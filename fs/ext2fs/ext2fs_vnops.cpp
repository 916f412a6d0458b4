// The ext2 operation vectors (files and directories, device nodes, named
// pipes) and the operations on a file's attributes and state: open,
// access, getattr, setattr, fsync, readlink and advisory locks.
//
// Every operation reads and changes the inode's 128-byte dinode copy
// (i_din.e2fs_din); of the shared inode fields only i_uid and i_gid (the
// assembled 32-bit owner and group), i_flag and the identity fields are
// used.  Callers hold the vnode lock the vnode interface prescribes
// (exclusive for setattr and fsync).

#include <machine/param.h>

#include "fs/ext2fs/ext2fs.h"
#include "fs/ext2fs/ext2fs_dinode.h"
#include "fs/ext2fs/ext2fs_extern.h"
#include "sys/buf.h"
#include "sys/dkio.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/lockf.h"
#include "sys/mount.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/specfs/specdev.h"

extern "C" {
// Each pointer is paired with its entry table in one of the descriptors near the end of the file,
// which carries the pointer's address so that the built vector can be stored here.
int (**ext2fs_vnodeop_p)(void*);
int (**ext2fs_specop_p)(void*);
int (**ext2fs_fifoop_p)(void*);
}

namespace {

// Each entry pairs an operation descriptor with the function that serves it, and the null pair
// ends the list. The entry count is asserted below, so adding or removing a line means changing
// that number too.
const struct vnodeopv_entry_desc ext2fs_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_lookup_desc, ext2fs_lookup},
    {&vop_create_desc, ext2fs_create},
    {&vop_mknod_desc, ext2fs_mknod},
    {&vop_open_desc, ext2fs_open},
    {&vop_close_desc, ufs_close},
    {&vop_access_desc, ext2fs_access},
    {&vop_getattr_desc, ext2fs_getattr},
    {&vop_setattr_desc, ext2fs_setattr},
    {&vop_read_desc, ext2fs_read},
    {&vop_write_desc, ext2fs_write},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, genfs_eopnotsupp},
    {&vop_ioctl_desc, genfs_enoioctl},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_poll_desc, genfs_poll},
    {&vop_kqfilter_desc, genfs_kqfilter},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, genfs_mmap},
    {&vop_fsync_desc, ext2fs_fsync},
    {&vop_seek_desc, genfs_seek},
    {&vop_remove_desc, ext2fs_remove},
    {&vop_link_desc, ext2fs_link},
    {&vop_rename_desc, ext2fs_rename},
    {&vop_mkdir_desc, ext2fs_mkdir},
    {&vop_rmdir_desc, ext2fs_rmdir},
    {&vop_symlink_desc, ext2fs_symlink},
    {&vop_readdir_desc, ext2fs_readdir},
    {&vop_readlink_desc, ext2fs_readlink},
    {&vop_abortop_desc, genfs_abortop},
    {&vop_inactive_desc, ext2fs_inactive},
    {&vop_reclaim_desc, ext2fs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, ext2fs_bmap},
    {&vop_strategy_desc, ufs_strategy},
    {&vop_print_desc, ufs_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, ufs_pathconf},
    {&vop_advlock_desc, ext2fs_advlock},
    {&vop_getpages_desc, genfs_getpages},
    {&vop_putpages_desc, genfs_putpages},
    {nullptr, nullptr},
};

// Attribute, fsync and reclaim operations stay with the ext2 code because a device node's inode
// still lives on this volume, while I/O goes to the device layer, for close, read and write
// through the ufsspec functions. Operations that make sense only on a directory or a symlink map
// to genfs_badop.
const struct vnodeopv_entry_desc ext2fs_specop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_lookup_desc, spec_lookup},
    {&vop_create_desc, genfs_badop},
    {&vop_mknod_desc, genfs_badop},
    {&vop_open_desc, spec_open},
    {&vop_close_desc, ufsspec_close},
    {&vop_access_desc, ext2fs_access},
    {&vop_getattr_desc, ext2fs_getattr},
    {&vop_setattr_desc, ext2fs_setattr},
    {&vop_read_desc, ufsspec_read},
    {&vop_write_desc, ufsspec_write},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, spec_fdiscard},
    {&vop_ioctl_desc, spec_ioctl},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_poll_desc, spec_poll},
    {&vop_kqfilter_desc, spec_kqfilter},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, spec_mmap},
    {&vop_fsync_desc, ext2fs_fsync},
    {&vop_seek_desc, genfs_nullop},
    {&vop_remove_desc, genfs_badop},
    {&vop_link_desc, genfs_badop},
    {&vop_rename_desc, genfs_badop},
    {&vop_mkdir_desc, genfs_badop},
    {&vop_rmdir_desc, genfs_badop},
    {&vop_symlink_desc, genfs_badop},
    {&vop_readdir_desc, genfs_badop},
    {&vop_readlink_desc, genfs_badop},
    {&vop_abortop_desc, genfs_badop},
    {&vop_inactive_desc, ext2fs_inactive},
    {&vop_reclaim_desc, ext2fs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, spec_bmap},
    {&vop_strategy_desc, spec_strategy},
    {&vop_print_desc, ufs_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, spec_pathconf},
    {&vop_advlock_desc, spec_advlock},
    {&vop_getpages_desc, genfs_getpages},
    {&vop_putpages_desc, genfs_putpages},
    {nullptr, nullptr},
};

// This follows the same split as the device table: the inode's attributes are handled here and the
// pipe's traffic goes to the fifo layer. It has no getpages entry, which is why its count below is
// one lower than the others.
const struct vnodeopv_entry_desc ext2fs_fifoop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_lookup_desc, vn_fifo_bypass},
    {&vop_create_desc, vn_fifo_bypass},
    {&vop_mknod_desc, vn_fifo_bypass},
    {&vop_open_desc, vn_fifo_bypass},
    {&vop_close_desc, ufsfifo_close},
    {&vop_access_desc, ext2fs_access},
    {&vop_getattr_desc, ext2fs_getattr},
    {&vop_setattr_desc, ext2fs_setattr},
    {&vop_read_desc, ufsfifo_read},
    {&vop_write_desc, ufsfifo_write},
    {&vop_fallocate_desc, vn_fifo_bypass},
    {&vop_fdiscard_desc, vn_fifo_bypass},
    {&vop_ioctl_desc, vn_fifo_bypass},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_poll_desc, vn_fifo_bypass},
    {&vop_kqfilter_desc, vn_fifo_bypass},
    {&vop_revoke_desc, vn_fifo_bypass},
    {&vop_mmap_desc, vn_fifo_bypass},
    {&vop_fsync_desc, ext2fs_fsync},
    {&vop_seek_desc, vn_fifo_bypass},
    {&vop_remove_desc, vn_fifo_bypass},
    {&vop_link_desc, vn_fifo_bypass},
    {&vop_rename_desc, vn_fifo_bypass},
    {&vop_mkdir_desc, vn_fifo_bypass},
    {&vop_rmdir_desc, vn_fifo_bypass},
    {&vop_symlink_desc, vn_fifo_bypass},
    {&vop_readdir_desc, vn_fifo_bypass},
    {&vop_readlink_desc, vn_fifo_bypass},
    {&vop_abortop_desc, vn_fifo_bypass},
    {&vop_inactive_desc, ext2fs_inactive},
    {&vop_reclaim_desc, ext2fs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, vn_fifo_bypass},
    {&vop_strategy_desc, vn_fifo_bypass},
    {&vop_print_desc, ufs_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, vn_fifo_bypass},
    {&vop_advlock_desc, vn_fifo_bypass},
    {&vop_putpages_desc, vn_fifo_bypass},
    {nullptr, nullptr},
};

// Entries besides the default and the terminator: whiteouts, extended
// attributes and (for named pipes) getpages take the default.
template <size_t N>
constexpr size_t ops_in(const struct vnodeopv_entry_desc (&)[N]) {
    return N - 2;
}
// The file table has 44 rows, and taking off the default and the terminator leaves 42. A row lost
// or added by accident stops the build here instead of silently sending an operation to the
// default.
static_assert(ops_in(ext2fs_vnodeop_entries) == 42, "file vector");
static_assert(ops_in(ext2fs_specop_entries) == 42, "device vector");
static_assert(ops_in(ext2fs_fifoop_entries) == 41, "named-pipe vector");

// The on-disk flags the chflags values map to, and back.
constexpr uint32_t kDiskFlags = EXT2_IMMUTABLE_FL | EXT2_APPEND_FL;
// Any immutable or append-only bit, user or system.
constexpr uint32_t kLockingFlags = UF_IMMUTABLE | UF_APPEND | SF_IMMUTABLE | SF_APPEND;
// The bits are 0x2 and 0x4 for the user flags and 0x20000 and 0x40000 for the system flags.
// setattr depends on this set to choose the order of its steps.
static_assert(kLockingFlags == 0x60006);
// Covers the nine permission bits plus set-user-id, set-group-id and sticky, but not the file type
// bits above them.
constexpr uint32_t kPerms = 07777;

inline struct ext2fs_dinode* din(const struct inode* ip) { return ITOE2DI(ip); }
inline bool rdonly(const struct vnode* vp) { return (vp->v_mount->mnt_flag & MNT_RDONLY) != 0; }

template <class T>
bool given(T field) {
    // VNOVAL is -1, so it is converted to the field's own type before the comparison: a 32-bit
    // unsigned field counts as unset when it holds 0xffffffff. Without the cast, an unsigned field
    // narrower than int could never equal -1.
    return field != static_cast<T>(VNOVAL);
}

// System bits have no counterpart in the result, so UF_APPEND with SF_IMMUTABLE gives
// EXT2_APPEND_FL alone, and a value without user lock bits gives 0.
uint32_t disk_flags_of(uint32_t flags) {
    uint32_t out = 0;
    if (flags & UF_APPEND) out |= EXT2_APPEND_FL;
    if (flags & UF_IMMUTABLE) out |= EXT2_IMMUTABLE_FL;
    return out;
}

uint32_t chflags_of(uint32_t diskflags) {
    uint32_t out = 0;
    if (diskflags & EXT2_APPEND_FL) out |= UF_APPEND;
    if (diskflags & EXT2_IMMUTABLE_FL) out |= UF_IMMUTABLE;
    return out;
}

// Repeats until no pending-time bit is left in i_flag, so the dinode's times are current when
// getattr copies them. The loop ends only because ext2fs_itimes clears those bits; a bit added to
// IN_TIMES_PENDING has to be cleared there as well.
void stamp_pending(struct inode* ip) {
    while (ip->i_flag & IN_TIMES_PENDING) ext2fs_itimes(ip, nullptr, nullptr, nullptr);
}

// Fields a caller may never set (a record with no type says VNON).
bool names_fixed_fields(const struct vattr* vap) {
    // va_bytes is cut to 32 bits first, so a record whose low half is all ones counts as unset
    // whether or not its upper half was filled too.
    return vap->va_type != VNON || given(vap->va_nlink) || given(vap->va_fsid) || given(vap->va_fileid) ||
           given(vap->va_blocksize) || given(vap->va_rdev) || given(static_cast<uint32_t>(vap->va_bytes)) ||
           given(vap->va_gen);
}

// This list must match the attributes apply_others handles. If a new one were added there but not
// here, a request that locks the file and sets that attribute would return early in setattr and
// skip it without an error. Times count by their seconds alone.
bool names_other_attributes(const struct vattr* vap) {
    return given(vap->va_uid) || given(vap->va_gid) || given(vap->va_size) || given(vap->va_atime.tv_sec) ||
           given(vap->va_mtime.tv_sec) || given(vap->va_mode);
}

// May the credential change the flags at all?
int check_chflags(struct vnode* vp, kauth_cred_t cred) {
    if (rdonly(vp)) return EROFS;
    // The last argument is the file system's own verdict, which decides when no security listener
    // does. The false says that no system flags are being changed, which holds because store_flags
    // drops them.
    return kauth_authorize_vnode(cred, KAUTH_VNODE_WRITE_FLAGS, vp, nullptr,
                                 genfs_can_chflags(cred, vp->v_type, VTOI(vp)->i_uid, false));
}

// Only the user immutable and append-only bits are kept; system flags are
// accepted and dropped.
void store_flags(struct inode* ip, uint32_t flags) {
    struct ext2fs_dinode* dp = din(ip);
    // Clears both lock bits before adding the requested ones, so flags of 0 unlock the file, and
    // every other on-disk flag bit keeps its value.
    dp->i_flags = (dp->i_flags & ~kDiskFlags) | disk_flags_of(flags);
    ip->i_flag |= IN_CHANGE;
}

// A set-id bit the credential may not keep across an ownership change or
// a write is cleared.
void drop_setid(struct vnode* vp, kauth_cred_t cred, uint16_t bit) {
    // The bit must be EXT2_ISUID or EXT2_ISGID, since anything but the first is authorized as
    // set-group-id. The file system's verdict is EPERM, so the bit survives only if a listener
    // grants it. IN_CHANGE is not raised here; do_chown has already done so.
    struct ext2fs_dinode* dp = din(VTOI(vp));
    if ((dp->i_mode & bit) == 0) return;
    const kauth_action_t action = bit == EXT2_ISUID ? KAUTH_VNODE_RETAIN_SUID : KAUTH_VNODE_RETAIN_SGID;
    if (kauth_authorize_vnode(cred, action, vp, nullptr, EPERM) != 0)
        dp->i_mode = static_cast<uint16_t>(dp->i_mode & ~bit);
}

int do_chown(struct vnode* vp, uint32_t uid, uint32_t gid, kauth_cred_t cred) {
    struct inode* ip = VTOI(vp);
    struct ext2fs_dinode* dp = din(ip);
    if (rdonly(vp)) return EROFS;
    const uint32_t ouid = ip->i_uid;
    const uint32_t ogid = ip->i_gid;
    // An id left unset becomes the current one before the authorization, so genfs_can_chown
    // compares real ids and a request for the group alone does not look like a change of owner.
    if (uid == static_cast<uint32_t>(VNOVAL)) uid = ouid;
    if (gid == static_cast<uint32_t>(VNOVAL)) gid = ogid;
    const int error = kauth_authorize_vnode(cred, KAUTH_VNODE_CHANGE_OWNERSHIP, vp, nullptr,
                                            genfs_can_chown(cred, ouid, ogid, uid, gid));
    if (error != 0) return error;
    // The dinode keeps each id in two 16-bit halves. Owner 70000 (0x11170) is stored as 0x1170
    // here and 1 in the high half on revision 1; on revision 0 it becomes 4464.
    dp->i_gid = static_cast<uint16_t>(gid);
    dp->i_uid = static_cast<uint16_t>(uid);
    // Revision 0 has no high halves: an id above 65535 keeps its low bits.
    const bool rev1 = ext2fs_rev1(ITOE2FS(ip));
    dp->l_i_gid_high = rev1 ? static_cast<uint16_t>(gid >> 16) : 0;
    dp->l_i_uid_high = rev1 ? static_cast<uint16_t>(uid >> 16) : 0;
    // Giving the ids the file already has succeeds without marking the inode changed and without
    // touching its set-id bits.
    if (uid == ouid && gid == ogid) return 0;
    // Rebuilds i_uid and i_gid from the halves just stored, so it must follow those assignments;
    // later permission checks read the shared fields, not the dinode.
    ext2fs_set_inode_guid(ip);
    ip->i_flag |= IN_CHANGE;
    // Each set-id bit is reviewed only when the id it refers to has changed, so a new group alone
    // leaves set-user-id in place.
    if (uid != ouid) drop_setid(vp, cred, EXT2_ISUID);
    if (gid != ogid) drop_setid(vp, cred, EXT2_ISGID);
    return 0;
}

int do_chsize(struct vnode* vp, uint64_t size, kauth_cred_t cred) {
    switch (vp->v_type) {
    case VDIR:
        return EISDIR;
    case VREG:
    case VLNK:
        // Only files and symlinks are refused on a read-only mount. Setting the size of a device
        // node or pipe changes nothing on the volume, so it passes even there.
        if (rdonly(vp)) return EROFS;
        break;
    default:
        break;  // device nodes, sockets and pipes: truncation leaves them alone
    }
    return ext2fs_truncate(vp, static_cast<off_t>(size), 0, cred);
}

int do_chtimes(struct vnode* vp, const struct vattr* vap, kauth_cred_t cred) {
    struct inode* ip = VTOI(vp);
    struct mount* mp = vp->v_mount;
    if (rdonly(vp)) return EROFS;
    const int error = kauth_authorize_vnode(cred, KAUTH_VNODE_WRITE_TIMES, vp, nullptr,
                                            genfs_can_chtimes(vp, vap->va_vaflags, ip->i_uid, cred));
    if (error != 0) return error;
    // Either of these stays uninitialized when its time was not given. They are reached only
    // through acc and mod, which are null in that case.
    struct timespec atime, mtime;
    const struct timespec* acc = nullptr;
    const struct timespec* mod = nullptr;
    if (given(vap->va_atime.tv_sec)) {
        // On a noatime mount the access flag is not raised even for an explicit time, though the
        // time is still passed on to ext2fs_update.
        if ((mp->mnt_flag & MNT_NOATIME) == 0) ip->i_flag |= IN_ACCESS;
        atime.tv_sec = vap->va_atime.tv_sec;
        atime.tv_nsec = vap->va_atime.tv_nsec;
        acc = &atime;
    }
    if (given(vap->va_mtime.tv_sec)) {
        // A new modification time also counts as an inode change, so the change time is marked
        // along with it. On a relatime mount the access time is marked too, even if the caller
        // gave none.
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
        if (mp->mnt_flag & MNT_RELATIME) ip->i_flag |= IN_ACCESS;
        mtime.tv_sec = vap->va_mtime.tv_sec;
        mtime.tv_nsec = vap->va_mtime.tv_nsec;
        mod = &mtime;
    }
    // Waits for the inode write, so an I/O error here becomes the result of the request.
    return ext2fs_update(vp, acc, mod, UPDATE_WAIT);
}

// A refusal is the caller's result, but the operation goes on.
int do_chmod(struct vnode* vp, uint32_t mode, kauth_cred_t cred) {
    struct inode* ip = VTOI(vp);
    struct ext2fs_dinode* dp = din(ip);
    // Read-only mounts are not checked here; apply_others does that before calling, because it
    // must report that case as a hard failure.
    const int error = kauth_authorize_vnode(cred, KAUTH_VNODE_CHANGE_MODE, vp, nullptr,
                                            genfs_can_chmod(vp->v_type, cred, ip->i_uid, ip->i_gid, mode));
    if (error != 0) return error;
    // The file type comes from the inode and only the low twelve bits from the caller: 0100644
    // with a requested 040755 becomes 0100755, still a regular file.
    dp->i_mode = static_cast<uint16_t>((dp->i_mode & EXT2_IFMT) | (mode & kPerms));
    ip->i_flag |= IN_CHANGE;
    return 0;
}

// Owner, size, times and mode, in that order.  A hard failure comes back
// in *hard and ends the request; a refused mode only sets the result.
int apply_others(struct vnode* vp, const struct vattr* vap, kauth_cred_t cred, bool* hard) {
    struct inode* ip = VTOI(vp);
    *hard = true;
    // Tests the flags as they are now, after setattr has stored any that unlock the file. Clearing
    // the flags and changing the mode in one call therefore works on an immutable file, while a
    // mode change alone gets EPERM.
    if (din(ip)->i_flags & kDiskFlags) return EPERM;
    int error = 0;
    if (given(vap->va_uid) || given(vap->va_gid)) {
        error = do_chown(vp, vap->va_uid, vap->va_gid, cred);
        if (error != 0) return error;
    }
    // Steps already taken are not undone: if the size change fails after a successful ownership
    // change, the new owner stays.
    if (given(vap->va_size)) {
        error = do_chsize(vp, vap->va_size, cred);
        if (error != 0) return error;
    }
    if (given(vap->va_atime.tv_sec) || given(vap->va_mtime.tv_sec)) {
        error = do_chtimes(vp, vap, cred);
        if (error != 0) return error;
    }
    *hard = false;
    // The mode comes last because its refusal is the one soft failure. By this point the other
    // attributes named have been applied, so the caller still has a change to announce.
    if (given(vap->va_mode)) {
        if (rdonly(vp)) {
            *hard = true;
            return EROFS;
        }
        return do_chmod(vp, vap->va_mode, cred);
    }
    return 0;
}

}  // namespace

extern "C" {

// A const object at namespace scope has internal linkage in C++, even inside a linkage block, so
// the explicit extern is what makes these descriptors visible to other files.
extern const struct vnodeopv_desc ext2fs_vnodeop_opv_desc = {&ext2fs_vnodeop_p, ext2fs_vnodeop_entries};
extern const struct vnodeopv_desc ext2fs_specop_opv_desc = {&ext2fs_specop_p, ext2fs_specop_entries};
extern const struct vnodeopv_desc ext2fs_fifoop_opv_desc = {&ext2fs_fifoop_p, ext2fs_fifoop_entries};

// The list ends with a null pointer, which has to stay last when a vector is added.
extern const struct vnodeopv_desc* const ext2fs_vnodeopv_descs[] = {
    &ext2fs_vnodeop_opv_desc,
    &ext2fs_specop_opv_desc,
    &ext2fs_fifoop_opv_desc,
    nullptr,
};

int ext2fs_open(void* v) {
    auto* ap = static_cast<struct vop_open_args*>(v);
    const struct ext2fs_dinode* dp = din(VTOI(ap->a_vp));
    // An append-only file may be opened for reading, or for writing with FAPPEND; FWRITE without
    // FAPPEND is refused. The immutable flag is not tested here, as ext2fs_access turns down write
    // access for it.
    if ((dp->i_flags & EXT2_APPEND_FL) && (ap->a_mode & (FWRITE | FAPPEND)) == FWRITE) return EPERM;
    return 0;
}

int ext2fs_access(void* v) {
    auto* ap = static_cast<struct vop_access_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct inode* ip = VTOI(vp);
    const struct ext2fs_dinode* dp = din(ip);
    const int mode = ap->a_mode;
    if (mode & VWRITE) {
        // Writing to a device, pipe or socket does not alter the volume, so a read-only mount
        // blocks only directories, links and regular files.
        switch (vp->v_type) {
        case VDIR:
        case VLNK:
        case VREG:
            if (rdonly(vp)) return EROFS;
            break;
        default:
            break;
        }
        // This comes before the credential is consulted, so no privilege gets past the immutable
        // flag.
        if (dp->i_flags & EXT2_IMMUTABLE_FL) return EPERM;
    }
    kauth_action_t action = kauth_mode_to_action(static_cast<uint32_t>(mode));
    // Tells the authorization code that execution is meaningful for this object: a directory, or a
    // file with at least one execute bit. Mode 0744 qualifies and 0644 does not, which keeps a
    // privileged user from executing a plain data file.
    if (vp->v_type == VDIR || (dp->i_mode & 0111)) action |= KAUTH_VNODE_IS_EXEC;
    return kauth_authorize_vnode(ap->a_cred, action, vp, nullptr,
                                 genfs_can_access(vp->v_type, dp->i_mode & kPerms, ip->i_uid, ip->i_gid,
                                                  static_cast<mode_t>(mode), ap->a_cred));
}

int ext2fs_getattr(void* v) {
    auto* ap = static_cast<struct vop_getattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct inode* ip = VTOI(vp);
    struct vattr* vap = ap->a_vap;
    // Has to run before the times are copied below, or a recent read or write would not yet show
    // in them.
    stamp_pending(ip);
    const struct ext2fs_dinode* dp = din(ip);

    // Every field not set here (the birth time) stays "not given".
    vattr_null(vap);
    vap->va_fsid = ip->i_dev;
    vap->va_fileid = ip->i_number;
    vap->va_mode = dp->i_mode & kPerms;
    vap->va_nlink = dp->i_links_count;
    vap->va_uid = ip->i_uid;
    vap->va_gid = ip->i_gid;
    // A device node keeps its number in the first block pointer. For other types the same word is
    // ordinary block data, so the value means something only for devices.
    vap->va_rdev = static_cast<uint64_t>(dp->i_block[0]);
    vap->va_size = static_cast<uint64_t>(vp->v_size);
    // The times copied here are whole seconds, so the nanoseconds are reported as zero.
    vap->va_atime = {static_cast<int64_t>(dp->i_atime), 0};
    vap->va_mtime = {static_cast<int64_t>(dp->i_mtime), 0};
    vap->va_ctime = {static_cast<int64_t>(dp->i_ctime), 0};
    vap->va_flags = chflags_of(dp->i_flags);
    vap->va_gen = dp->i_generation;
    if (vp->v_type == VBLK) vap->va_blocksize = 2048;
    else if (vp->v_type == VCHR) vap->va_blocksize = 65536;
    else vap->va_blocksize = static_cast<int32_t>(vp->v_mount->mnt_stat.f_iosize);
    // Converts a count of DEV_BSIZE units to bytes: with 512-byte units, a count of 8 gives 4096.
    vap->va_bytes = ext2fs_nblock(ip) * DEV_BSIZE;
    vap->va_type = vp->v_type;
    vap->va_filerev = ip->i_modrev;
    vap->va_vaflags = 0;
    return 0;
}

// A request that makes the file immutable or append-only applies its
// other attributes first and the flags last, so that no attribute it
// names is skipped while the call reports success; one that clears the
// flags applies them first, so that the rest may follow.
int ext2fs_setattr(void* v) {
    auto* ap = static_cast<struct vop_setattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct vattr* vap = ap->a_vap;
    kauth_cred_t cred = ap->a_cred;
    struct inode* ip = VTOI(vp);

    // Refuses the whole request before anything is changed.
    if (names_fixed_fields(vap)) return EINVAL;
    const bool flags = given(vap->va_flags);
    // Flags that are given but contain no lock bit, such as 0, make this an unlocking request,
    // because store_flags then clears both on-disk bits.
    const bool locking = flags && (vap->va_flags & kLockingFlags) != 0;
    if (flags) {
        const int error = check_chflags(vp, cred);
        if (error != 0) return error;
        // Must precede apply_others, which refuses every attribute while a lock bit is set.
        if (!locking) store_flags(ip, vap->va_flags);
    }
    // A request for flags alone must not reach apply_others, which returns EPERM for a file that
    // is already locked. This path lets an append-only file be made immutable.
    if (locking && !names_other_attributes(vap)) {
        store_flags(ip, vap->va_flags);
        return 0;
    }
    bool hard = false;
    const int error = apply_others(vp, vap, cred, &hard);
    if (hard) return error;
    // A refused mode leaves the file unlocked, so the caller can correct the request and repeat
    // it.
    if (locking && error == 0) store_flags(ip, vap->va_flags);
    // Reached even when the mode was refused, because the owner, size or times may have changed
    // before that.
    VN_KNOTE(vp, NOTE_ATTRIB);
    return error;
}

// A waiting fsync also writes the allocation maps (the device's dirty
// buffers) and the descriptors and superblock, so that a power cut after
// it returns never finds the file's blocks free on disk, where a later
// read-write mount of the unclean volume would hand them out again.  The
// inode goes into its table block first, so that the device's flush
// writes that block once with it.
int ext2fs_fsync(void* v) {
    auto* ap = static_cast<struct vop_fsync_args*>(v);
    struct vnode* vp = ap->a_vp;
    const int flags = ap->a_flags;
    struct inode* ip = VTOI(vp);
    // A block device's dirty buffers belong to the device layer, so the original argument block is
    // handed on; every other type flushes the buffers attached to this vnode. Data goes out before
    // any metadata.
    int error = vp->v_type == VBLK ? spec_fsync(v) : vflushbuf(vp, flags);
    if (error != 0) return error;
    if ((flags & FSYNC_DATAONLY) == 0) {
        struct ext2fs_state* fs = ITOE2FS(ip);
        if ((flags & FSYNC_WAIT) && !fs->e2s_read_only) {
            // No wait is asked for here, since the flush of the device's buffers on the next line
            // does the waiting.
            error = ext2fs_update(vp, nullptr, nullptr, 0);
            if (error == 0) error = vflushbuf(ip->i_devvp, FSYNC_WAIT);
            // Descriptors and superblock are written only when marked modified, and only after the
            // maps have been flushed without error.
            if (error == 0 && fs->e2s_modified) error = ext2fs_cgupdate(ip->i_mstate, MNT_WAIT);
            if (error != 0) return error;
        }
        // This is the only inode update for a call that does not wait or a read-only volume. A
        // waiting call repeats it synchronously, so an error still reaches the caller.
        error = ext2fs_update(vp, nullptr, nullptr, (flags & FSYNC_WAIT) ? UPDATE_WAIT : 0);
        if (error != 0) return error;
    }
    // Runs last, and also for data-only calls, so that everything written above is already in the
    // drive's cache when it is told to empty it. A failure of the device becomes the result of the
    // fsync.
    if (flags & FSYNC_CACHE) {
        int value = 0;
        return VOP_IOCTL(ip->i_devvp, DIOCCACHESYNC, &value, FWRITE, kauth_cred_get());
    }
    return 0;
}

int ext2fs_readlink(void* v) {
    auto* ap = static_cast<struct vop_readlink_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct inode* ip = VTOI(vp);
    const struct ufs_mount_state* ump = ip->i_mstate;
    const uint64_t size = ext2fs_size(ip);
    // A short target is kept in the inode in place of block pointers. With a limit of 60, an
    // 11-byte target is inline and a 60-byte one is not, since the test is strict. If the mount
    // gives no limit, a link that owns no blocks is taken as inline.
    const bool inline_link = size < static_cast<uint64_t>(ump->ms_maxsymlinklen) ||
                             (ump->ms_maxsymlinklen == 0 && ext2fs_nblock(ip) == 0);
    if (inline_link) {
        // The pointer area bounds the copy whatever the size says.
        if (size > sizeof din(ip)->i_block) return EIO;
        // The target is copied without a terminating null; its length is the inode's size.
        return uiomove(reinterpret_cast<char*>(din(ip)->i_block), static_cast<size_t>(size), ap->a_uio);
    }
    // A longer target sits in data blocks and is read like file contents, with the caller's uio
    // setting offset and length.
    return VOP_READ(vp, ap->a_uio, 0, ap->a_cred);
}

int ext2fs_advlock(void* v) {
    struct inode* ip = VTOI(static_cast<struct vop_advlock_args*>(v)->a_vp);
    // The inode holds the head of its own lock list, and the size is passed so that ranges given
    // relative to the end of the file can be resolved.
    return lf_advlock(v, &ip->i_lockf, static_cast<off_t>(ext2fs_size(ip)));
}

}  // extern "C"
