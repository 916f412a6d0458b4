// Rename: the callbacks through which the generic rename engine checks,
// looks up and moves ext2 names.  The engine orders the locks, looks both
// names up again under them and refuses a directory moved below itself;
// what is left here is the directory change and its link counts.
//
// Everything that can refuse the move is read and checked before the
// first write: a moved directory's ".." must name its parent and a
// replaced directory must have no other names.  The source holds an
// extra link while both names exist, so a failure between entering the
// new name and removing the old one leaves a file with its two names
// counted, never a name whose inode may be freed.

#include "fs/ext2fs/ext2fs.h"
#include "fs/ext2fs/ext2fs_dinode.h"
#include "fs/ext2fs/ext2fs_dir.h"
#include "fs/ext2fs/ext2fs_dirblk.h"
#include "fs/ext2fs/ext2fs_extern.h"
#include "fs/ext2fs/ext2fs_names.h"

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/genfs/genfs_rename.h"

namespace {

namespace db = e2dirblk;

// The lookup modifiers a re-lookup must not inherit.
constexpr uint32_t kModifierMask = 0x010000fc;
// A directory's ".." entry sits right behind a 12-byte ".".
constexpr int kDotDotOff = 12;
constexpr int kTemplate = int(sizeof(struct ext2fs_dirtemplate));
static_assert(kTemplate == 24);
constexpr ino_t kRootIno = 2;

int read_template(struct vnode* vp, kauth_cred_t cred, uint8_t* buf) {
    return vn_rdwr(UIO_READ, vp, buf, kTemplate, 0, UIO_SYSSPACE, IO_NODELOCKED, cred, nullptr, curlwp);
}

// The ".." of a locked directory, from its first 24 bytes: 0 with the
// number it names, ENOTDIR when those bytes are not "." and "..", a read
// error as it came.
int read_dotdot(struct vnode* vp, kauth_cred_t cred, ino_t* dotdot) {
    uint8_t buf[kTemplate];
    const int error = read_template(vp, cred, buf);
    if (error != 0) return error;
    const uint8_t* dd = buf + kDotDotOff;
    if (db::reclen(buf) != kDotDotOff || !db::same_name(dd, "..", 2)) return ENOTDIR;
    const uint32_t ino = db::ino(dd);
    if (ino < 1 || ino > VTOI(vp)->i_e2fs->e2s_sb.s_inodes_count) return ENOTDIR;
    *dotdot = ino;
    return 0;
}

// Points a moved directory's ".." at its new parent.
void rewrite_dotdot(struct vnode* vp, ino_t parent, kauth_cred_t cred) {
    uint8_t buf[kTemplate];
    if (read_template(vp, cred, buf) != 0) return;
    db::set_ino(buf + kDotDotOff, uint32_t(parent));
    (void)vn_rdwr(UIO_WRITE, vp, buf, kTemplate, 0, UIO_SYSSPACE, IO_NODELOCKED | IO_SYNC, cred, nullptr,
                  curlwp);
}

}  // namespace

extern "C" {

bool ext2fs_gro_directory_empty_p(struct mount*, kauth_cred_t cred, struct vnode* vp, struct vnode* dvp) {
    return ext2fs_dirempty(VTOI(vp), VTOI(dvp)->i_number, cred) != 0;
}

int ext2fs_gro_rename_check_possible(struct mount*, struct vnode* fdvp, struct vnode* fvp, struct vnode* tdvp,
                                     struct vnode* tvp) {
    return genfs_ufslike_rename_check_possible(ITOE2DI(VTOI(fdvp))->i_flags, ITOE2DI(VTOI(fvp))->i_flags,
                                               ITOE2DI(VTOI(tdvp))->i_flags,
                                               tvp != nullptr ? ITOE2DI(VTOI(tvp))->i_flags : 0, tvp != nullptr,
                                               EXT2_IMMUTABLE_FL, EXT2_APPEND_FL);
}

int ext2fs_gro_rename_check_permitted(struct mount*, kauth_cred_t cred, struct vnode* fdvp, struct vnode* fvp,
                                      struct vnode* tdvp, struct vnode* tvp) {
    return genfs_ufslike_rename_check_permitted(cred, fdvp, ITOE2DI(VTOI(fdvp))->i_mode, VTOI(fdvp)->i_uid, fvp,
                                                VTOI(fvp)->i_uid, tdvp, ITOE2DI(VTOI(tdvp))->i_mode,
                                                VTOI(tdvp)->i_uid, tvp,
                                                tvp != nullptr ? VTOI(tvp)->i_uid : 0);
}

int ext2fs_gro_remove_check_possible(struct mount*, struct vnode* dvp, struct vnode* vp) {
    return genfs_ufslike_remove_check_possible(ITOE2DI(VTOI(dvp))->i_flags, ITOE2DI(VTOI(vp))->i_flags,
                                               EXT2_IMMUTABLE_FL, EXT2_APPEND_FL);
}

int ext2fs_gro_remove_check_permitted(struct mount*, kauth_cred_t cred, struct vnode* dvp, struct vnode* vp) {
    return genfs_ufslike_remove_check_permitted(cred, dvp, ITOE2DI(VTOI(dvp))->i_mode, VTOI(dvp)->i_uid, vp,
                                                VTOI(vp)->i_uid);
}

int ext2fs_gro_lookup(struct mount*, struct vnode* dvp, struct componentname* cnp, void* de_ret,
                      struct vnode** vp_ret) {
    cnp->flags &= ~kModifierMask;
    cnp->flags |= NL_LOCK_PARENT | NL_LOCK_LEAF;
    struct vnode* vp = nullptr;
    int error = relookup(dvp, &vp, cnp, 0);
    if (error == EJUSTRETURN) {
        vp = nullptr;
        error = ENOENT;
    } else if (error != 0) {
        return error;
    } else if (vp == nullptr) {
        error = ENOENT;
    }
    if (vp != nullptr && vp != dvp) (void)VOP_UNLOCK(vp);
    *static_cast<struct dirlookup_result*>(de_ret) = VTOI(dvp)->i_lookup;
    *vp_ret = vp;
    return error;
}

int ext2fs_gro_lock_directory(struct mount*, struct vnode* vp) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    // Reclaimed meanwhile, or emptied by rmdir: gone.
    if (vp->v_data == nullptr || ext2fs_size(VTOI(vp)) == 0) {
        (void)VOP_UNLOCK(vp);
        return ENOENT;
    }
    return 0;
}

// The climb through ".." entries is the inode layer's; a cycle on the
// disk also marks the volume.
int ext2fs_gro_genealogy(struct mount* mp, kauth_cred_t cred, struct vnode* fdvp, struct vnode* tdvp,
                         struct vnode** intermediate_node_ret) {
    const struct ufs_genealogy_ops ops = {
        ext2fs_gro_lock_directory,
        read_dotdot,
        [](struct vnode* vp) { return ext2fs_size(VTOI(vp)) == 0; },
        [](struct inode* ip) {
            ufs_dirbad(ip, kDotDotOff, "mangled entry");
            return ext2fs_fserr_corrupt(ip->i_e2fs, "ext2fs: \"..\" entries form a cycle\n");
        },
        kRootIno,
        VTOI(tdvp)->i_e2fs->e2s_sb.s_inodes_count,
    };
    return ufs_genealogy_walk(mp, cred, fdvp, tdvp, &ops, intermediate_node_ret);
}

}  // extern "C"

namespace {

// After an entry was added to the same directory, the packing of its
// block may have moved the source entry: find it again, from the slot's
// start up to the source's old end, trusting no record length that
// leaves its block.
void refind_source(struct vnode* dvp, const struct componentname* fcnp, struct dirlookup_result* fulr,
                   const struct dirlookup_result* tulr) {
    const int32_t tlo = tulr->lr_offset;
    const int32_t thi = tlo + tulr->lr_count;
    const int32_t prev = fulr->lr_offset - fulr->lr_count;
    auto within = [&](int32_t o) { return tlo <= o && o < thi; };
    if (!within(prev) && !within(fulr->lr_offset)) return;

    struct buf* bp = nullptr;
    char* cp = nullptr;
    if (ext2fs_blkatoff(dvp, tlo, &cp, &bp) != 0) return;
    const struct inode* dp = VTOI(dvp);
    const int dbs = dp->i_mstate->ms_dirblksiz;
    const uint32_t inodes = dp->i_e2fs->e2s_sb.s_inodes_count;
    const int64_t blkend = (int64_t(tlo) & ~int64_t(dbs - 1)) + dbs;
    const uint64_t end = uint64_t(uint32_t(fulr->lr_offset)) + uint32_t(fulr->lr_reclen);
    int prevreclen = fulr->lr_count;
    for (int64_t off = tlo; off < blkend;) {
        const auto* ep = reinterpret_cast<const uint8_t*>(cp) + (off - tlo);
        // A record length of 0, or one leaving the block, ends the walk.
        if (blkend - off < db::kMinRec) break;
        if (db::check(ep, int(off & (dbs - 1)), dbs, inodes) != db::damage::none) break;
        const int rl = db::reclen(ep);
        if (db::ino(ep) > 1 && db::same_name(ep, fcnp->name, fcnp->namelen)) {
            fulr->lr_offset = int32_t(off);
            fulr->lr_count = (off & (dbs - 1)) == 0 ? 0 : prevreclen;
            fulr->lr_reclen = rl;
            break;
        }
        if (uint64_t(off) + uint64_t(rl) >= end) break;
        prevreclen = rl;
        off += rl;
    }
    brelse(bp, 0);
}

// The moved directory's ".." must name the directory it leaves: checked
// before anything is written, since a rename that found it wrong halfway
// could not be taken back.
int check_moved_dotdot(struct vnode* fvp, struct inode* fdp, kauth_cred_t cred) {
    struct inode* fip = VTOI(fvp);
    ino_t dotdot = 0;
    const int error = read_dotdot(fvp, cred, &dotdot);
    if (error == ENOTDIR) {
        ufs_dirbad(fip, kDotDotOff, "bad `..' entry");
    } else if (error != 0) {
        return error;
    } else if (dotdot != fdp->i_number) {
        ufs_dirbad(fip, kDotDotOff, "`..' does not point at parent");
    } else {
        return 0;
    }
    return ext2fs_fserr_corrupt(fip->i_e2fs, "ext2fs: rename of a directory with a damaged \"..\"\n");
}

// The part of the rename that adds or repoints the target name, with the
// target directory's link count; 0, or an error with those undone.
int enter_target(struct vnode* fvp, struct vnode* tdvp, struct componentname* tcnp,
                 struct dirlookup_result* tulr, struct vnode* tvp, bool directory_p, bool reparent_p,
                 kauth_cred_t cred) {
    struct inode* fip = VTOI(fvp);
    struct inode* tdp = VTOI(tdvp);
    int error;
    if (tvp == nullptr) {
        const bool raise = directory_p && reparent_p;
        if (raise) {
            if (ext2fs_nlink(tdp) >= EXT2FS_LINK_MAX) return EMLINK;
            ext2fs_set_nlink(tdp, ext2fs_nlink(tdp) + 1);
            error = ext2fs_update(tdvp, nullptr, nullptr, UPDATE_WAIT);
            if (error != 0) {
                ext2fs_set_nlink(tdp, ext2fs_nlink(tdp) - 1);
                return error;
            }
        }
        error = ext2fs_direnter(fip, tdvp, tulr, tcnp);
        if (error != 0 && raise) {
            ext2fs_set_nlink(tdp, ext2fs_nlink(tdp) - 1);
            (void)ext2fs_update(tdvp, nullptr, nullptr, UPDATE_WAIT);
        }
        return error;
    }
    struct inode* tip = VTOI(tvp);
    if (directory_p) cache_purge(tdvp);
    error = ext2fs_dirrewrite(tdp, tulr, fip, tcnp);
    if (error != 0) return error;
    // The replaced directory's ".." no longer counts for its parent.
    if (directory_p && !reparent_p) ext2fs_set_nlink(tdp, ext2fs_nlink(tdp) - 1);
    ext2fs_set_nlink(tip, ext2fs_nlink(tip) - 1);
    if (directory_p) {
        ext2fs_set_nlink(tip, 0);
        (void)ext2fs_truncate(tvp, 0, IO_SYNC, cred);
    }
    return 0;
}

}  // namespace

extern "C" {

int ext2fs_gro_rename(struct mount*, kauth_cred_t cred, struct vnode* fdvp, struct componentname* fcnp,
                      void* fde, struct vnode* fvp, struct vnode* tdvp, struct componentname* tcnp, void* tde,
                      struct vnode* tvp) {
    auto* fulr = static_cast<struct dirlookup_result*>(fde);
    auto* tulr = static_cast<struct dirlookup_result*>(tde);
    struct inode* fdp = VTOI(fdvp);
    struct inode* fip = VTOI(fvp);
    struct inode* tdp = VTOI(tdvp);
    struct inode* tip = tvp != nullptr ? VTOI(tvp) : nullptr;
    const bool directory_p = fvp->v_type == VDIR;
    const bool reparent_p = fdvp != tdvp;

    if (ext2fs_nlink(fip) >= EXT2FS_LINK_MAX) return EMLINK;
    int error;
    if (directory_p && reparent_p) {
        error = check_moved_dotdot(fvp, fdp, cred);
        if (error != 0) return error;
    }
    if (directory_p && tip != nullptr && ext2fs_nlink(tip) != 2) {
        // An empty directory has "." and its one name; freeing one with
        // more would leave names of a freed inode.
        ufs_dirbad(tip, 0, "hard-linked directory");
        return ext2fs_fserr_corrupt(tip->i_e2fs, "ext2fs: rename onto a hard-linked directory\n");
    }

    // The source's temporary link for the time both names exist.
    ext2fs_set_nlink(fip, ext2fs_nlink(fip) + 1);
    error = ext2fs_update(fvp, nullptr, nullptr, UPDATE_WAIT);
    if (error == 0) error = enter_target(fvp, tdvp, tcnp, tulr, tvp, directory_p, reparent_p, cred);
    if (error != 0) {
        ext2fs_set_nlink(fip, ext2fs_nlink(fip) - 1);
        return error;
    }

    if (directory_p && reparent_p) {
        ext2fs_set_nlink(fdp, ext2fs_nlink(fdp) - 1);
        rewrite_dotdot(fvp, tdp->i_number, cred);
        cache_purge(fdvp);
    }
    if (tvp == nullptr && !reparent_p) refind_source(fdvp, fcnp, fulr, tulr);

    error = ext2fs_dirremove(fdvp, fulr, fcnp);
    if (error != 0) {
        // Both names stay, and so does the link that counts the second.
        return error;
    }
    genfs_rename_knote(fdvp, fvp, tdvp, tvp, tip != nullptr && ext2fs_nlink(tip) == 0);
    ext2fs_set_nlink(fip, ext2fs_nlink(fip) - 1);
    return 0;
}

// The engine's way out when source and target are two names of one file.
int ext2fs_gro_remove(struct mount*, kauth_cred_t, struct vnode* dvp, struct componentname* cnp, void* de,
                      struct vnode* vp) {
    const int error = ext2fs_dirremove(dvp, static_cast<struct dirlookup_result*>(de), cnp);
    if (error != 0) return error;
    struct inode* ip = VTOI(vp);
    ext2fs_set_nlink(ip, ext2fs_nlink(ip) - 1);
    VN_KNOTE(dvp, NOTE_WRITE);
    VN_KNOTE(vp, ext2fs_nlink(ip) != 0 ? NOTE_LINK : NOTE_DELETE);
    return 0;
}

const struct genfs_rename_ops ext2fs_genfs_rename_ops = {
    ext2fs_gro_directory_empty_p,     ext2fs_gro_rename_check_possible, ext2fs_gro_rename_check_permitted,
    ext2fs_gro_remove_check_possible, ext2fs_gro_remove_check_permitted, ext2fs_gro_rename,
    ext2fs_gro_remove,                ext2fs_gro_lookup,                ext2fs_gro_genealogy,
    ext2fs_gro_lock_directory,
};

int ext2fs_sane_rename(struct vnode* fdvp, struct componentname* fcnp, struct vnode* tdvp,
                       struct componentname* tcnp, kauth_cred_t cred, bool posixly_correct) {
    struct dirlookup_result fulr = {};
    struct dirlookup_result tulr = {};
    return genfs_sane_rename(&ext2fs_genfs_rename_ops, fdvp, fcnp, &fulr, tdvp, tcnp, &tulr, cred,
                             posixly_correct);
}

int ext2fs_rename(void* v) { return genfs_insane_rename(v, ext2fs_sane_rename); }

}  // extern "C"
