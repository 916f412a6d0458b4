// Rename: the callbacks through which the generic rename engine checks,
// looks up and moves names.  The engine orders the locks, re-looks both
// names up under them and refuses a directory moved below itself; what
// is left here is the directory change and its link counts.
//
// Link counts are the undo: the source gains a link before any entry is
// written, so a failure between the new entry and the removal of the old
// one leaves a file with one link too many, never one too few; every
// failure path drops the extra links again.

#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_dirblk.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufs_wapbl.h"
#include "ufs/ufs/ufsmount.h"
#include "ufs/ffs/fs.h"

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/genfs/genfs_rename.h"

namespace {

namespace db = ufsdirblk;

constexpr uint32_t kImmutable = SF_IMMUTABLE | UF_IMMUTABLE;
constexpr uint32_t kAppend = SF_APPEND | UF_APPEND;
static_assert(kImmutable == 0x20002 && kAppend == 0x40004);

constexpr int kLinkMax = 32767;
// The lookup modifiers a re-lookup must not inherit.
constexpr uint32_t kModifierMask = 0x010000fc;
// Where a directory's ".." entry sits: right behind a 12-byte ".".
constexpr int kDotDotOff = 12;
constexpr int kTemplate = 24;


void set_nlink(struct inode* ip, int n) {
    ip->i_nlink = int16_t(n);
    DIP_ASSIGN(ip, nlink, ip->i_nlink);
    ip->i_flag |= IN_CHANGE;
}

// The "." and ".." entries of a locked directory.  0 and the number ".."
// names; ENOTDIR when the first 24 bytes are not the two entries.
int read_dotdot(struct vnode* vp, kauth_cred_t cred, ino_t* dotdot) {
    uint8_t buf[kTemplate];
    size_t resid = 0;
    const int error =
        vn_rdwr(UIO_READ, vp, buf, kTemplate, 0, UIO_SYSSPACE, IO_NODELOCKED, cred, &resid, nullptr);
    if (error != 0) return error;
    if (resid != 0) return ENOTDIR;
    const bool old = oldfmt(VTOI(vp));
    const uint8_t* dd = buf + kDotDotOff;
    if (db::reclen(buf) != kDotDotOff || db::namlen(dd, old) != 2 || dd[8] != '.' || dd[9] != '.')
        return ENOTDIR;
    const struct fs* fs = VTOI(vp)->i_fs;
    if (db::ino(dd) < UFS_ROOTINO || uint64_t(db::ino(dd)) >= uint64_t(fs->fs_ipg) * fs->fs_ncg) return ENOTDIR;
    *dotdot = db::ino(dd);
    return 0;
}

}  // namespace

extern "C" {

bool ufs_gro_directory_empty_p(struct mount*, kauth_cred_t cred, struct vnode* vp, struct vnode* dvp) {
    return ufs_dirempty(VTOI(vp), VTOI(dvp)->i_number, cred) != 0;
}

int ufs_gro_rename_check_possible(struct mount*, struct vnode* fdvp, struct vnode* fvp, struct vnode* tdvp,
                                  struct vnode* tvp) {
    return genfs_ufslike_rename_check_possible(VTOI(fdvp)->i_flags, VTOI(fvp)->i_flags, VTOI(tdvp)->i_flags,
                                               tvp != nullptr ? VTOI(tvp)->i_flags : 0, tvp != nullptr, kImmutable,
                                               kAppend);
}

int ufs_gro_rename_check_permitted(struct mount*, kauth_cred_t cred, struct vnode* fdvp, struct vnode* fvp,
                                   struct vnode* tdvp, struct vnode* tvp) {
    return genfs_ufslike_rename_check_permitted(cred, fdvp, VTOI(fdvp)->i_mode, VTOI(fdvp)->i_uid, fvp,
                                                VTOI(fvp)->i_uid, tdvp, VTOI(tdvp)->i_mode, VTOI(tdvp)->i_uid, tvp,
                                                tvp != nullptr ? VTOI(tvp)->i_uid : 0);
}

int ufs_gro_remove_check_possible(struct mount*, struct vnode* dvp, struct vnode* vp) {
    return genfs_ufslike_remove_check_possible(VTOI(dvp)->i_flags, VTOI(vp)->i_flags, kImmutable, kAppend);
}

int ufs_gro_remove_check_permitted(struct mount*, kauth_cred_t cred, struct vnode* dvp, struct vnode* vp) {
    return genfs_ufslike_remove_check_permitted(cred, dvp, VTOI(dvp)->i_mode, VTOI(dvp)->i_uid, vp,
                                                VTOI(vp)->i_uid);
}

int ufs_gro_lookup(struct mount*, struct vnode* dvp, struct componentname* cnp, void* de_ret,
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
    }
    if (vp != nullptr && vp != dvp) (void)VOP_UNLOCK(vp);
    *static_cast<struct dirlookup_result*>(de_ret) = VTOI(dvp)->i_lookup;
    *vp_ret = vp;
    return error;
}

int ufs_gro_lock_directory(struct mount*, struct vnode* vp) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    // Reclaimed meanwhile, or emptied by rmdir: gone.
    if (vp->v_data == nullptr || VTOI(vp)->i_size == 0) {
        (void)VOP_UNLOCK(vp);
        return ENOENT;
    }
    return 0;
}

// Climbs from tdvp towards the root through the ".." entries: the child
// of fdvp on the way (referenced, unlocked), or none when fdvp is not an
// ancestor of tdvp.  The mount's rename lock keeps the tree still; a walk
// longer than the file system has inodes is a cycle on the disk.
int ufs_genealogy_walk(struct mount* mp, kauth_cred_t cred, struct vnode* fdvp, struct vnode* tdvp,
                       const struct ufs_genealogy_ops* ops, struct vnode** intermediate_node_ret) {
    *intermediate_node_ret = nullptr;
    int error = ops->lock_directory(mp, tdvp);
    if (error != 0) return error;
    vref(tdvp);
    struct vnode* vp = tdvp;
    const ino_t fdino = VTOI(fdvp)->i_number;
    for (uint64_t steps = 0;; steps++) {
        struct inode* ip = VTOI(vp);
        if (ip->i_number == ops->root) {
            vput(vp);
            return 0;
        }
        if (steps > ops->limit) {
            error = ops->cycle(ip);
            vput(vp);
            return error;
        }
        ino_t dotdot = 0;
        error = ops->read_dotdot(vp, cred, &dotdot);
        if (error != 0) {
            vput(vp);
            return error;
        }
        if (dotdot == fdino) {
            (void)VOP_UNLOCK(vp);
            *intermediate_node_ret = vp;
            return 0;
        }
        struct vnode* dvp = nullptr;
        error = vcache_get(mp, &dotdot, sizeof(dotdot), &dvp);
        vput(vp);
        if (error != 0) return error;
        error = vn_lock(dvp, LK_EXCLUSIVE);
        if (error != 0) {
            vrele(dvp);
            return error;
        }
        if (dvp->v_type != VDIR) {
            vput(dvp);
            return ENOTDIR;
        }
        if (ops->removed(dvp)) {
            vput(dvp);
            return ENOENT;
        }
        vp = dvp;
    }
}

int ufs_gro_genealogy(struct mount* mp, kauth_cred_t cred, struct vnode* fdvp, struct vnode* tdvp,
                      struct vnode** intermediate_node_ret) {
    const struct fs* fs = VTOI(tdvp)->i_fs;
    const struct ufs_genealogy_ops ops = {
        ufs_gro_lock_directory,
        read_dotdot,
        [](struct vnode* vp) { return VTOI(vp)->i_size == 0; },
        [](struct inode* ip) {
            ufs_dirbad(ip, kDotDotOff, "mangled entry");
            return EIO;
        },
        UFS_ROOTINO,
        uint64_t(fs->fs_ipg) * uint64_t(fs->fs_ncg),
    };
    return ufs_genealogy_walk(mp, cred, fdvp, tdvp, &ops, intermediate_node_ret);
}

}  // extern "C"

namespace {

// After an entry was added to the same directory, the source entry may
// have been moved by the packing of its block: find it again, between the
// slot's start and its old end.
void refind_source(struct vnode* dvp, struct componentname* fcnp, struct dirlookup_result* fulr,
                   const struct dirlookup_result* tulr) {
    const int64_t tlo = tulr->lr_offset;
    const int64_t thi = tlo + tulr->lr_count;
    const int64_t prev = int64_t(fulr->lr_offset) - fulr->lr_count;
    auto within = [&](int64_t o) { return tlo <= o && o < thi; };
    if (!within(prev) && !within(fulr->lr_offset)) return;

    struct inode* dp = VTOI(dvp);
    const bool old = oldfmt(dp);
    const int dbs = dp->i_mstate->ms_dirblksiz;
    struct buf* bp = nullptr;
    char* cp = nullptr;
    if (ufs_blkatoff(dvp, tlo, &cp, &bp, false) != 0) return;
    const int64_t bmask = (int64_t(1) << dvp->v_mount->mnt_fs_bshift) - 1;
    const int64_t blkend = tlo | (dbs - 1);  // last byte of the slot's directory block
    const int64_t bufend = (tlo & ~bmask) + int64_t(bp->b_bcount);
    const int64_t end = int64_t(fulr->lr_offset) + fulr->lr_reclen;
    int prevreclen = fulr->lr_count;
    for (int64_t off = tlo; off < end && off <= blkend && off < bufend;) {
        const auto* ep = reinterpret_cast<const uint8_t*>(cp) + (off - tlo);
        if (db::check(ep, int(off & (dbs - 1)), old) != db::damage::none) break;
        const int rl = db::reclen(ep);
        if (db::ino(ep) > UFS_WINO && db::same_name(ep, old, fcnp->name, fcnp->namelen)) {
            fulr->lr_offset = int32_t(off);
            fulr->lr_reclen = rl;
            fulr->lr_count = (off & (dbs - 1)) == 0 ? 0 : prevreclen;
            break;
        }
        prevreclen = rl;
        off += rl;
    }
    brelse(bp, 0);
}

int enter_name(struct inode* fip, struct vnode* tdvp, struct componentname* tcnp,
               const struct dirlookup_result* tulr) {
    auto* newdir = static_cast<struct direct*>(pool_cache_get(ufs_direct_cache, PR_SLEEPOK));
    ufs_makedirentry(fip, tcnp, newdir);
    const int error = ufs_direnter(tdvp, tulr, nullptr, newdir, tcnp, nullptr);
    pool_cache_put(ufs_direct_cache, newdir);
    return error;
}

}  // namespace

extern "C" {

int ufs_gro_rename(struct mount* mp, kauth_cred_t cred, struct vnode* fdvp, struct componentname* fcnp,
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
    int error;

    if (fip->i_nlink >= kLinkMax) return EMLINK;
    if (directory_p && reparent_p) {
        // Its ".." is rewritten below; it must be the entry it should be.
        ino_t dotdot = 0;
        error = read_dotdot(fvp, cred, &dotdot);
        if (error == 0 && dotdot != fdp->i_number) error = ENOTDIR;
        if (error != 0) {
            ufs_dirbad(fip, kDotDotOff, "mangled entry");
            return EIO;
        }
    }
    if (directory_p && tip != nullptr && tip->i_nlink != 2) {
        // An empty directory has "." and its one name; more is damage,
        // found before anything is written.
        ufs_dirbad(tip, 0, "hard-linked directory");
        return EIO;
    }

    // The whole change is one journal transaction.
    error = UFS_WAPBL_BEGIN(mp);
    if (error != 0) return error;

    set_nlink(fip, fip->i_nlink + 1);
    error = UFS_UPDATE(fvp, nullptr, nullptr, UPDATE_DIROP);
    if (error != 0) goto bad;

    if (tip == nullptr) {
        if (directory_p && reparent_p) {
            if (tdp->i_nlink >= kLinkMax) {
                error = EMLINK;
                goto bad;
            }
            set_nlink(tdp, tdp->i_nlink + 1);
            error = UFS_UPDATE(tdvp, nullptr, nullptr, UPDATE_DIROP);
            if (error != 0) {
                set_nlink(tdp, tdp->i_nlink - 1);
                goto bad;
            }
            error = enter_name(fip, tdvp, tcnp, tulr);
            if (error != 0) {
                set_nlink(tdp, tdp->i_nlink - 1);
                (void)UFS_UPDATE(tdvp, nullptr, nullptr, UPDATE_WAIT | UPDATE_DIROP);
                goto bad;
            }
        } else {
            error = enter_name(fip, tdvp, tcnp, tulr);
            if (error != 0) goto bad;
        }
    } else {
        if (directory_p) cache_purge(tdvp);
        error = ufs_dirrewrite(tdp, tulr->lr_offset, tip, fip->i_number, IFTODT(fip->i_mode),
                               directory_p ? 1 : 0, IN_CHANGE | IN_UPDATE);
        if (error != 0) goto bad;
        if (directory_p && !reparent_p) {
            set_nlink(tdp, tdp->i_nlink - 1);
            if (journaled(tdvp)) (void)UFS_UPDATE(tdvp, nullptr, nullptr, UPDATE_DIROP);
        }
        if (directory_p) {
            set_nlink(tip, 0);
            error = UFS_TRUNCATE(tvp, 0, IO_SYNC, cred);
            if (error != 0) goto bad;
        }
    }

    if (directory_p && reparent_p) {
        error = ufs_dirrewrite(fip, kDotDotOff, fdp, tdp->i_number, DT_DIR, 0, IN_CHANGE);
        if (error != 0) goto bad;
        cache_purge(fdvp);
    }

    if (tip == nullptr && !reparent_p) refind_source(fdvp, fcnp, fulr, tulr);

    error = ufs_dirremove(fdvp, fulr, fip, int(fcnp->flags), 0);
    if (error == 0) genfs_rename_knote(fdvp, fvp, tdvp, tvp, tip != nullptr && tip->i_nlink == 0);
    UFS_WAPBL_END(mp);
    return error;

bad:
    set_nlink(fip, fip->i_nlink - 1);
    if (journaled(fvp)) (void)UFS_UPDATE(fvp, nullptr, nullptr, UPDATE_DIROP);
    UFS_WAPBL_END(mp);
    return error;
}

// The engine's way out when source and target are two names of one file.
int ufs_gro_remove(struct mount* mp, kauth_cred_t, struct vnode* dvp, struct componentname* cnp, void* de,
                   struct vnode* vp) {
    int error = UFS_WAPBL_BEGIN(mp);
    if (error != 0) return error;
    error = ufs_dirremove(dvp, static_cast<struct dirlookup_result*>(de), VTOI(vp), int(cnp->flags), 0);
    UFS_WAPBL_END(mp);
    if (error == 0) {
        VN_KNOTE(dvp, NOTE_WRITE);
        VN_KNOTE(vp, VTOI(vp)->i_nlink == 0 ? NOTE_DELETE : NOTE_LINK);
    }
    return error;
}

const struct genfs_rename_ops ufs_genfs_rename_ops = {
    ufs_gro_directory_empty_p,     ufs_gro_rename_check_possible, ufs_gro_rename_check_permitted,
    ufs_gro_remove_check_possible, ufs_gro_remove_check_permitted, ufs_gro_rename,
    ufs_gro_remove,                ufs_gro_lookup,                ufs_gro_genealogy,
    ufs_gro_lock_directory,
};

int ufs_sane_rename(struct vnode* fdvp, struct componentname* fcnp, struct vnode* tdvp,
                    struct componentname* tcnp, kauth_cred_t cred, bool posixly_correct) {
    struct dirlookup_result fulr = {};
    struct dirlookup_result tulr = {};
    return genfs_sane_rename(&ufs_genfs_rename_ops, fdvp, fcnp, &fulr, tdvp, tcnp, &tulr, cred, posixly_correct);
}

int ufs_rename(void* v) { return genfs_insane_rename(v, ufs_sane_rename); }

}  // extern "C"
