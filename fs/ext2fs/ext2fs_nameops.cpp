// Making and removing names in ext2 directories: files, device nodes and
// pipes, symbolic links, directories, hard links and removal.  Rename is
// in ext2fs_rename.cpp.
//
// The caller holds the directory locked and its lookup results fresh in
// the directory's inode (i_lookup).  Each operation that fails after
// moving a link count puts it back; an inode that never got its name goes
// back to the free pool through a zero link count and the last release.

#include "fs/ext2fs/ext2fs.h"
#include "fs/ext2fs/ext2fs_dinode.h"
#include "fs/ext2fs/ext2fs_dir.h"
#include "fs/ext2fs/ext2fs_extern.h"
#include "fs/ext2fs/ext2fs_names.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_mode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/genfs/genfs.h"

namespace {

constexpr uint32_t kAllPerms = 07777;
constexpr uint32_t kDirPerms = 0777;
constexpr uint32_t kImmutableOrAppend = EXT2_IMMUTABLE_FL | EXT2_APPEND_FL;

// The type bits of a vnode type.

// Owner and group of a new inode, stored as the revision allows: a
// revision-0 inode has no high halves, so ids above 65535 lose them.
void set_owner(struct inode* ip, uid_t uid, gid_t gid) {
    struct ext2fs_dinode* dp = ITOE2DI(ip);
    const bool rev1 = ext2fs_rev1(ip->i_e2fs);
    dp->i_uid = uint16_t(uid);
    dp->i_gid = uint16_t(gid);
    dp->l_i_uid_high = rev1 ? uint16_t(uid >> 16) : 0;
    dp->l_i_gid_high = rev1 ? uint16_t(gid >> 16) : 0;
    ext2fs_set_inode_guid(ip);
}

// Takes the just-made name of vp out of dvp again: a fresh delete lookup
// finds where it landed, which the slot of the creating lookup no longer
// says.  0 when the name is gone.
int unenter(struct vnode* dvp, struct vnode* vp, const struct componentname* cnp) {
    struct componentname cn = *cnp;
    cn.op = NL_OP_DELETE;
    cn.flags = NL_LAST | NL_LOCK_PARENT;
    struct vnode* found = nullptr;
    int error = VOP_LOOKUP(dvp, &found, &cn);
    if (error != 0) return error;
    if (found == vp) error = ext2fs_dirremove(dvp, &VTOI(dvp)->i_lookup, &cn);
    else error = EIO;
    vrele(found);
    return error;
}

// The target of a link that cannot be stored inline, written as its data.
int write_target(struct vnode* vp, const char* target, size_t len, kauth_cred_t cred) {
    return vn_rdwr(UIO_WRITE, vp, const_cast<char*>(target), int(len), 0, UIO_SYSSPACE, IO_NODELOCKED, cred,
                   nullptr, curlwp);
}

// The first 24 bytes of a new directory.
struct ext2fs_dirtemplate dir_template(const struct inode* ip, const struct inode* dp) {
    const struct ext2fs_state* fs = ip->i_e2fs;
    const uint8_t ft = EXT2F_HAS_INCOMPAT(fs, EXT2F_INCOMPAT_FTYPE) ? EXT2_FT_DIR : EXT2_FT_UNKNOWN;
    struct ext2fs_dirtemplate t = {};
    t.dot_ino = uint32_t(ip->i_number);
    t.dot_reclen = 12;
    t.dot_namlen = 1;
    t.dot_type = ft;
    t.dot_name[0] = '.';
    t.dotdot_ino = uint32_t(dp->i_number);
    t.dotdot_reclen = uint16_t(fs->e2s_bsize - 12);
    t.dotdot_namlen = 2;
    t.dotdot_type = ft;
    t.dotdot_name[0] = '.';
    t.dotdot_name[1] = '.';
    return t;
}

// mkdir from the parent's extra link on: the new directory's first block,
// its size, its inode and its name.
int fill_directory(struct vnode* dvp, struct vnode* tvp, struct componentname* cnp) {
    struct inode* dp = VTOI(dvp);
    struct inode* ip = VTOI(tvp);
    int error = ext2fs_update(dvp, nullptr, nullptr, UPDATE_DIROP);
    if (error != 0) return error;
    struct ext2fs_dirtemplate t = dir_template(ip, dp);
    error = vn_rdwr(UIO_WRITE, tvp, &t, int(sizeof t), 0, UIO_SYSSPACE, IO_NODELOCKED | IO_SYNC, cnp->cred,
                    nullptr, curlwp);
    if (error != 0) return error;
    const int32_t bsize = ip->i_e2fs->e2s_bsize;
    if (uint32_t(bsize) > dvp->v_mount->mnt_stat.f_bsize) panic("ext2fs_mkdir: blksize");
    error = ext2fs_setsize(ip, uint64_t(bsize));
    if (error != 0) return error;
    ip->i_flag |= IN_CHANGE;
    uvm_vnp_setsize(tvp, bsize);
    // The inode goes out with its full size before the name that makes it
    // reachable: a cut between the two leaves an orphan, never a named
    // directory shorter than its block.
    error = ext2fs_update(tvp, nullptr, nullptr, UPDATE_DIROP);
    if (error != 0) return error;
    return ext2fs_direnter(ip, dvp, &dp->i_lookup, cnp);
}

}  // namespace

extern "C" {

int ext2fs_makeinode(int mode, struct vnode* dvp, struct vnode** vpp, struct componentname* cnp) {
    *vpp = nullptr;
    if ((mode & S_IFMT) == 0) mode |= S_IFREG;
    struct inode* pdir = VTOI(dvp);
    struct vnode* tvp = nullptr;
    int error = ext2fs_valloc(dvp, mode, cnp->cred, &tvp);
    if (error != 0) return error;
    struct inode* ip = VTOI(tvp);
    set_owner(ip, kauth_cred_geteuid(cnp->cred), pdir->i_gid);
    ip->i_flag |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
    ITOE2DI(ip)->i_mode = uint16_t(mode);
    tvp->v_type = ufs_mode_to_type(uint32_t(mode));
    ext2fs_set_nlink(ip, 1);
    // Set-group-id survives only for a creator allowed to set it on a file
    // of this owner and group.
    if ((ITOE2DI(ip)->i_mode & EXT2_ISGID) &&
        kauth_authorize_vnode(cnp->cred, KAUTH_VNODE_CHANGE_MODE, tvp, nullptr,
                              genfs_can_chmod(tvp->v_type, cnp->cred, ip->i_uid, ip->i_gid, mode)) != 0)
        ITOE2DI(ip)->i_mode &= uint16_t(~EXT2_ISGID);

    error = ext2fs_update(tvp, nullptr, nullptr, UPDATE_WAIT);
    if (error == 0) error = ext2fs_direnter(ip, dvp, &pdir->i_lookup, cnp);
    if (error == 0) {
        *vpp = tvp;
        return 0;
    }
    // Reclaim frees the inode that never got a name.
    tvp->v_type = VNON;
    ext2fs_set_nlink(ip, 0);
    vput(tvp);
    return error;
}

int ext2fs_create(void* v) {
    auto* ap = static_cast<struct vop_create_args*>(v);
    const int mode = int(ufs_type_to_mode(ap->a_vap->va_type) | (ap->a_vap->va_mode & kAllPerms));
    const int error = ext2fs_makeinode(mode, ap->a_dvp, ap->a_vpp, ap->a_cnp);
    if (error != 0) return error;
    VN_KNOTE(ap->a_dvp, NOTE_WRITE);
    (void)VOP_UNLOCK(*ap->a_vpp);
    return 0;
}

int ext2fs_mknod(void* v) {
    auto* ap = static_cast<struct vop_mknod_args*>(v);
    struct vattr* vap = ap->a_vap;
    struct vnode** vpp = ap->a_vpp;
    struct mount* mp = ap->a_dvp->v_mount;
    const int mode = int(ufs_type_to_mode(vap->va_type) | (vap->va_mode & kAllPerms));
    int error = ext2fs_makeinode(mode, ap->a_dvp, vpp, ap->a_cnp);
    if (error != 0) return error;
    VN_KNOTE(ap->a_dvp, NOTE_WRITE);
    struct vnode* vp = *vpp;
    struct inode* ip = VTOI(vp);
    ip->i_flag |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
    if (vap->va_rdev != uint64_t(VNOVAL)) ITOE2DI(ip)->i_block[0] = uint32_t(vap->va_rdev);
    // Made as a plain file: loaded again, the vnode gets the device or
    // pipe vector its type asks for.
    const ino_t ino = ip->i_number;
    vp->v_type = VNON;
    (void)VOP_UNLOCK(vp);
    vgone(vp);
    *vpp = nullptr;
    error = vcache_get(mp, &ino, sizeof ino, vpp);
    if (error != 0) *vpp = nullptr;
    return error;
}

int ext2fs_symlink(void* v) {
    auto* ap = static_cast<struct vop_symlink_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode** vpp = ap->a_vpp;
    struct componentname* cnp = ap->a_cnp;
    const int mode = int(S_IFLNK | (ap->a_vap->va_mode & kAllPerms));
    int error = ext2fs_makeinode(mode, dvp, vpp, cnp);
    if (error != 0) return error;
    VN_KNOTE(dvp, NOTE_WRITE);
    struct vnode* vp = *vpp;
    struct inode* ip = VTOI(vp);
    const size_t len = strlen(ap->a_target);
    if (len < size_t(ip->i_mstate->ms_maxsymlinklen)) {
        memcpy(ITOE2DI(ip)->i_block, ap->a_target, len);
        error = ext2fs_setsize(ip, len);
        if (error == 0) {
            ip->i_flag |= IN_CHANGE | IN_UPDATE;
            if (vp->v_mount->mnt_flag & MNT_RELATIME) ip->i_flag |= IN_ACCESS;
            uvm_vnp_setsize(vp, int64_t(len));
        }
    } else {
        error = write_target(vp, ap->a_target, len, cnp->cred);
    }
    if (error == 0) {
        (void)VOP_UNLOCK(vp);
        return 0;
    }
    // A link without its target is no link: the name and the inode go.
    if (unenter(dvp, vp, cnp) == 0) ext2fs_set_nlink(ip, 0);
    vput(vp);
    *vpp = nullptr;
    return error;
}

int ext2fs_mkdir(void* v) {
    auto* ap = static_cast<struct vop_mkdir_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct componentname* cnp = ap->a_cnp;
    struct inode* dp = VTOI(dvp);
    *ap->a_vpp = nullptr;
    if (ext2fs_nlink(dp) >= EXT2FS_LINK_MAX) return EMLINK;
    const int dmode = int((ap->a_vap->va_mode & kDirPerms) | S_IFDIR);
    struct vnode* tvp = nullptr;
    int error = ext2fs_valloc(dvp, dmode, cnp->cred, &tvp);
    if (error != 0) return error;
    struct inode* ip = VTOI(tvp);
    set_owner(ip, kauth_cred_geteuid(cnp->cred), dp->i_gid);
    ip->i_flag |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
    ITOE2DI(ip)->i_mode = uint16_t(dmode);
    tvp->v_type = VDIR;
    ext2fs_set_nlink(ip, 2);

    // The parent gains the new directory's "..".
    ext2fs_set_nlink(dp, ext2fs_nlink(dp) + 1);
    error = fill_directory(dvp, tvp, cnp);
    if (error == 0) {
        VN_KNOTE(dvp, NOTE_WRITE | NOTE_LINK);
        (void)VOP_UNLOCK(tvp);
        *ap->a_vpp = tvp;
        return 0;
    }
    ext2fs_set_nlink(dp, ext2fs_nlink(dp) - 1);
    // Inactivation frees the half-made directory and its block.
    ext2fs_set_nlink(ip, 0);
    vput(tvp);
    return error;
}

int ext2fs_rmdir(void* v) {
    auto* ap = static_cast<struct vop_rmdir_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    struct componentname* cnp = ap->a_cnp;
    struct inode* dp = VTOI(dvp);
    struct inode* ip = VTOI(vp);
    if (dp == ip) {
        vrele(dvp);
        vput(vp);
        return EINVAL;
    }
    int error = 0;
    if (ext2fs_nlink(ip) != 2 || !ext2fs_dirempty(ip, dp->i_number, cnp->cred)) {
        error = ENOTEMPTY;
    } else if ((ITOE2DI(dp)->i_flags & EXT2_APPEND_FL) || (ITOE2DI(ip)->i_flags & kImmutableOrAppend)) {
        error = EPERM;
    } else {
        error = ext2fs_dirremove(dvp, &dp->i_lookup, cnp);
    }
    if (error == 0) {
        // The parent loses our "..", we lose our name and our ".".
        ext2fs_set_nlink(dp, ext2fs_nlink(dp) - 1);
        VN_KNOTE(dvp, NOTE_WRITE | NOTE_LINK);
        cache_purge(dvp);
        vput(dvp);
        dvp = nullptr;
        ext2fs_set_nlink(ip, ext2fs_nlink(ip) - 2);
        error = ext2fs_truncate(vp, 0, IO_SYNC, cnp->cred);
        cache_purge(vp);
    }
    VN_KNOTE(vp, NOTE_DELETE);
    if (dvp != nullptr) vput(dvp);
    vput(vp);
    return error;
}

int ext2fs_remove(void* v) {
    auto* ap = static_cast<struct vop_remove_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    struct inode* ip = VTOI(vp);
    int error;
    if (vp->v_type == VDIR || (ITOE2DI(ip)->i_flags & kImmutableOrAppend) ||
        (ITOE2DI(VTOI(dvp))->i_flags & EXT2_APPEND_FL)) {
        error = EPERM;
    } else {
        error = ext2fs_dirremove(dvp, &VTOI(dvp)->i_lookup, ap->a_cnp);
        if (error == 0) ext2fs_set_nlink(ip, ext2fs_nlink(ip) - 1);
    }
    VN_KNOTE(vp, NOTE_DELETE);
    VN_KNOTE(dvp, NOTE_WRITE);
    if (dvp == vp) vrele(vp);
    else vput(vp);
    vput(dvp);
    return error;
}

int ext2fs_link(void* v) {
    auto* ap = static_cast<struct vop_link_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    struct componentname* cnp = ap->a_cnp;
    int error = vn_lock(vp, LK_EXCLUSIVE);
    if (error != 0) {
        (void)VOP_ABORTOP(dvp, cnp);
    } else {
        struct inode* ip = VTOI(vp);
        if (ext2fs_nlink(ip) >= EXT2FS_LINK_MAX) error = EMLINK;
        else if (ITOE2DI(ip)->i_flags & kImmutableOrAppend) error = EPERM;
        if (error != 0) {
            (void)VOP_ABORTOP(dvp, cnp);
        } else {
            ext2fs_set_nlink(ip, ext2fs_nlink(ip) + 1);
            error = ext2fs_update(vp, nullptr, nullptr, UPDATE_WAIT);
            if (error == 0) error = ext2fs_direnter(ip, dvp, &VTOI(dvp)->i_lookup, cnp);
            if (error != 0) ext2fs_set_nlink(ip, ext2fs_nlink(ip) - 1);
        }
        (void)VOP_UNLOCK(vp);
    }
    VN_KNOTE(vp, NOTE_LINK);
    VN_KNOTE(dvp, NOTE_WRITE);
    vput(dvp);
    return error;
}

}  // extern "C"
