// Rename: the generic rename engine locks the four vnodes in a safe
// order, looks both names up again and checks the rules; the callbacks
// here look names up, walk ".." chains and make the change.  The change
// itself is one directory operation, so the new entry, the removed one,
// the link counts and a moved directory's ".." reach the log together.
//
// Link counts are the undo: the source gains a link before any entry is
// written, so a failure between the new entry and the removal of the old
// one leaves a file with one link too many, never one too few.

#include <machine/cpu.h>

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/ulfs_extern.h"

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/ufs/ufs_extern.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/genfs/genfs_rename.h"

namespace {

constexpr uint32_t kImmutable = 0x20002;
constexpr uint32_t kAppend = 0x40004;
constexpr int kLinkMax = 32767;
// The lookup modifiers a repeated lookup must not inherit.
constexpr uint32_t kKeepFlags = 0xfeffff03u;
// Where a directory's ".." entry sits: right behind a 12-byte ".".
constexpr int kDotDotOff = 12;
constexpr int kTemplate = 24;

bool typed(const struct lfs_inode* ip) { return ip->i_lfs->sb.max_symlink_len > 0; }

// Name length of a raw entry: byte 7 with types, else the 16-bit field at 6.
unsigned entry_namlen(const uint8_t* e, bool has_type) { return has_type ? e[7] : unsigned(e[6] | (e[7] << 8)); }
uint32_t entry_ino(const uint8_t* e) {
    uint32_t v;
    memcpy(&v, e, 4);
    return v;
}
uint16_t entry_reclen(const uint8_t* e) {
    uint16_t v;
    memcpy(&v, e + 4, 2);
    return v;
}

void set_nlink(struct lfs_inode* ip, int n) {
    ip->i_nlink = int16_t(n);
    ip->i_din->di_nlink = int16_t(n);
    ip->i_state |= IN_CHANGE;
}

// The inode number ".." of a locked directory names; ENOTDIR when its
// first 24 bytes are not "." and "..".
int read_dotdot(struct vnode* vp, kauth_cred_t cred, uint64_t* dotdot) {
    uint8_t buf[kTemplate];
    size_t resid = 0;
    const int error = vn_rdwr(UIO_READ, vp, buf, kTemplate, 0, UIO_SYSSPACE, IO_NODELOCKED, cred, &resid, curlwp);
    if (error != 0) return error;
    const uint8_t* dd = buf + kDotDotOff;
    if (resid != 0 || entry_namlen(dd, typed(LFS_VTOI(vp))) != 2 || dd[8] != '.' || dd[9] != '.') return ENOTDIR;
    *dotdot = entry_ino(dd);
    return 0;
}

bool ulfs_gro_directory_empty_p(struct mount*, kauth_cred_t cred, struct vnode* vp, struct vnode* dvp) {
    return ulfs_dirempty(LFS_VTOI(vp), LFS_VTOI(dvp)->i_number, cred) != 0;
}

int ulfs_gro_rename_check_possible(struct mount*, struct vnode* fdvp, struct vnode* fvp, struct vnode* tdvp,
                                  struct vnode* tvp) {
    return genfs_ufslike_rename_check_possible(LFS_VTOI(fdvp)->i_flags, LFS_VTOI(fvp)->i_flags,
                                               LFS_VTOI(tdvp)->i_flags, tvp != nullptr ? LFS_VTOI(tvp)->i_flags : 0,
                                               tvp != nullptr, kImmutable, kAppend);
}

int ulfs_gro_rename_check_permitted(struct mount*, kauth_cred_t cred, struct vnode* fdvp, struct vnode* fvp,
                                   struct vnode* tdvp, struct vnode* tvp) {
    const struct lfs_inode* fdp = LFS_VTOI(fdvp);
    const struct lfs_inode* tdp = LFS_VTOI(tdvp);
    return genfs_ufslike_rename_check_permitted(cred, fdvp, fdp->i_mode, fdp->i_uid, fvp, LFS_VTOI(fvp)->i_uid,
                                                tdvp, tdp->i_mode, tdp->i_uid, tvp,
                                                tvp != nullptr ? LFS_VTOI(tvp)->i_uid : 0);
}

int ulfs_gro_remove_check_possible(struct mount*, struct vnode* dvp, struct vnode* vp) {
    return genfs_ufslike_remove_check_possible(LFS_VTOI(dvp)->i_flags, LFS_VTOI(vp)->i_flags, kImmutable, kAppend);
}

int ulfs_gro_remove_check_permitted(struct mount*, kauth_cred_t cred, struct vnode* dvp, struct vnode* vp) {
    const struct lfs_inode* dp = LFS_VTOI(dvp);
    return genfs_ufslike_remove_check_permitted(cred, dvp, dp->i_mode, dp->i_uid, vp, LFS_VTOI(vp)->i_uid);
}

int ulfs_gro_lookup(struct mount*, struct vnode* dvp, struct componentname* cnp, void* de_ret,
                   struct vnode** vp_ret) {
    cnp->flags &= kKeepFlags;
    cnp->flags |= NL_LOCK_PARENT | NL_LOCK_LEAF;
    struct vnode* vp = nullptr;
    int error = relookup(dvp, &vp, cnp, 0);
    if (error == EJUSTRETURN || (error == 0 && vp == nullptr)) {
        vp = nullptr;
        error = ENOENT;
    } else if (error != 0) {
        return error;
    }
    if (vp != nullptr && vp != dvp) (void)VOP_UNLOCK(vp);
    *static_cast<struct ulfs_lookup_results*>(de_ret) = LFS_VTOI(dvp)->i_lookup;
    *vp_ret = vp;
    return error;
}

int ulfs_gro_lock_directory(struct mount*, struct vnode* vp) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    // Reclaimed meanwhile, or emptied by rmdir: gone.
    if (vp->v_data == nullptr || LFS_VTOI(vp)->i_size == 0) {
        (void)VOP_UNLOCK(vp);
        return ENOENT;
    }
    return 0;
}

// Climbs from tdvp towards the root through the ".." entries: the child
// of fdvp on the way (referenced, unlocked), or none when fdvp is not an
// ancestor.  One directory is locked at a time.  A climb longer than the
// file system has inodes goes round a cycle of damaged ".." entries.
int ulfs_gro_genealogy(struct mount* mp, kauth_cred_t cred, struct vnode* fdvp, struct vnode* tdvp,
                      struct vnode** intermediate_node_ret) {
    *intermediate_node_ret = nullptr;
    int error = ulfs_gro_lock_directory(mp, tdvp);
    if (error != 0) return error;
    vref(tdvp);
    struct vnode* vp = tdvp;
    const uint64_t fdino = LFS_VTOI(fdvp)->i_number;
    const uint64_t limit = uint64_t(LFS_VTOI(tdvp)->i_lfs->sb.file_count) + 1;
    for (uint64_t steps = 0;; steps++) {
        struct lfs_inode* ip = LFS_VTOI(vp);
        if (ip->i_number == ULFS_ROOTINO) {
            vput(vp);
            return 0;
        }
        if (steps > limit) {
            ulfs_dirbad(ip, kDotDotOff, "mangled entry");
            vput(vp);
            return EIO;
        }
        uint64_t dotdot = 0;
        error = read_dotdot(vp, cred, &dotdot);
        if (error != 0) {
            vput(vp);
            return error;
        }
        if (dotdot == fdino) {
            (void)VOP_UNLOCK(vp);
            *intermediate_node_ret = vp;
            return 0;
        }
        (void)VOP_UNLOCK(vp);
        struct vnode* dvp = nullptr;
        error = mp->mnt_op->vfs_vget(mp, dotdot, &dvp);
        vrele(vp);
        if (error != 0) return error;
        if (dvp->v_type != VDIR) {
            vput(dvp);
            return ENOTDIR;
        }
        if (LFS_VTOI(dvp)->i_size == 0) {
            vput(dvp);
            return ENOENT;
        }
        vp = dvp;
    }
}

// The engine's way out when source and target are two names of one file.
int ulfs_gro_remove(struct mount*, kauth_cred_t, struct vnode* dvp, struct componentname* cnp, void* de,
                   struct vnode* vp) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    const int error = ulfs_dirremove(dvp, static_cast<struct ulfs_lookup_results*>(de), ip, int(cnp->flags), 0);
    if (error != 0) return error;
    VN_KNOTE(dvp, NOTE_WRITE);
    VN_KNOTE(vp, ip->i_nlink > 0 ? NOTE_LINK : NOTE_DELETE);
    return 0;
}

// After an entry was added to the same directory, the source entry may
// have been moved by the compaction of its block: find it again between
// the slot's start and its old end.
void refind_source(struct vnode* dvp, struct componentname* fcnp, struct ulfs_lookup_results* fulr,
                   const struct ulfs_lookup_results* tulr) {
    const int64_t tlo = tulr->ulr_offset;
    const int64_t thi = tlo + tulr->ulr_count;
    const int64_t prev = int64_t(fulr->ulr_offset) - fulr->ulr_count;
    auto within = [&](int64_t o) { return tlo <= o && o < thi; };
    if (!within(prev) && !within(fulr->ulr_offset)) return;
    const bool has_type = typed(LFS_VTOI(dvp));
    struct buf* bp = nullptr;
    char* cp = nullptr;
    if (ulfs_blkatoff(dvp, tlo, &cp, &bp, false) != 0) return;
    const int64_t end = int64_t(fulr->ulr_offset) + fulr->ulr_reclen;
    const int64_t bmask = int64_t(LFS_VTOI(dvp)->i_lfs->sb.block_size) - 1;
    const int64_t bufend = (tlo & ~bmask) + int64_t(bp->b_bcount);
    const int64_t blkend = tlo | (ULFS_DIRBLKSIZ - 1);  // last byte of the slot's directory block
    int prevreclen = 0;
    for (int64_t off = tlo; off < end && off <= blkend && off + 8 <= bufend;) {
        const auto* ep = reinterpret_cast<const uint8_t*>(cp) + (off - tlo);
        const int rl = entry_reclen(ep);
        if (rl == 0 || off + rl > bufend) break;
        const unsigned nl = entry_namlen(ep, has_type);
        if (entry_ino(ep) > ULFS_WINO && nl == fcnp->namelen && off + 8 + nl <= bufend &&
            memcmp(ep + 8, fcnp->name, nl) == 0) {
            fulr->ulr_offset = int32_t(off);
            fulr->ulr_reclen = rl;
            fulr->ulr_count = (off & (ULFS_DIRBLKSIZ - 1)) == 0 ? 0 : prevreclen;
            break;
        }
        prevreclen = rl;
        off += rl;
    }
    brelse(bp, 0);
}

int enter_name(struct lfs_inode* fip, struct vnode* tdvp, struct componentname* tcnp,
               const struct ulfs_lookup_results* tulr) {
    auto* newdir = static_cast<struct lfs_direct*>(pool_cache_get(ulfs_direct_cache, PR_SLEEPOK));
    ulfs_makedirentry(fip, tcnp, newdir);
    const int error = ulfs_direnter(tdvp, tulr, nullptr, newdir, tcnp, nullptr);
    pool_cache_put(ulfs_direct_cache, newdir);
    return error;
}

struct rename_args {
    struct vnode* fdvp;
    struct vnode* fvp;
    struct vnode* tdvp;
    struct vnode* tvp;
    struct componentname* tcnp;
    struct ulfs_lookup_results* tulr;
    kauth_cred_t cred;
    bool directory_p;
    bool reparent_p;
};

// A new name in the target directory; a moved directory gives its new
// parent a link for its "..".
int rename_new_entry(const struct rename_args* a) {
    struct lfs_inode* fip = LFS_VTOI(a->fvp);
    struct lfs_inode* tdp = LFS_VTOI(a->tdvp);
    const bool moved_dir = a->directory_p && a->reparent_p;
    if (moved_dir) {
        if (tdp->i_nlink >= kLinkMax) return EMLINK;
        set_nlink(tdp, tdp->i_nlink + 1);
        const int error = lfs_update(a->tdvp, nullptr, nullptr, UPDATE_DIROP);
        if (error != 0) {
            set_nlink(tdp, tdp->i_nlink - 1);
            return error;
        }
    }
    const int error = enter_name(fip, a->tdvp, a->tcnp, a->tulr);
    if (error != 0 && moved_dir) {
        set_nlink(tdp, tdp->i_nlink - 1);
        (void)lfs_update(a->tdvp, nullptr, nullptr, UPDATE_WAIT | UPDATE_DIROP);
    }
    return error;
}

// Points the target's entry at the source; a replaced directory goes.
int rename_over(const struct rename_args* a) {
    struct lfs_inode* fip = LFS_VTOI(a->fvp);
    struct lfs_inode* tdp = LFS_VTOI(a->tdvp);
    struct lfs_inode* tip = LFS_VTOI(a->tvp);
    if (a->directory_p) cache_purge(a->tdvp);
    int error = ulfs_dirrewrite(tdp, a->tulr->ulr_offset, tip, fip->i_number, (fip->i_mode & S_IFMT) >> 12,
                                a->directory_p ? 1 : 0, IN_CHANGE | IN_UPDATE);
    if (error != 0) return error;
    if (!a->directory_p) return 0;
    if (!a->reparent_p) set_nlink(tdp, tdp->i_nlink - 1);
    if (tip->i_nlink != 1) ulfs_dirbad(tip, 0, "hard-linked directory");
    set_nlink(tip, 0);
    return lfs_truncate(a->tvp, 0, IO_SYNC, a->cred);
}

}  // namespace

namespace {

int lfs_gro_rename(struct mount*, kauth_cred_t cred, struct vnode* fdvp, struct componentname* fcnp, void* fde,
                   struct vnode* fvp, struct vnode* tdvp, struct componentname* tcnp, void* tde, struct vnode* tvp) {
    auto* fulr = static_cast<struct ulfs_lookup_results*>(fde);
    auto* tulr = static_cast<struct ulfs_lookup_results*>(tde);
    struct lfs_inode* fip = LFS_VTOI(fvp);
    struct lfs_fs* fs = fip->i_lfs;
    int error = lfs_set_dirop(tdvp, tvp);
    if (error != 0) return error;
    lfs_mark_vnode(fdvp);
    lfs_mark_vnode(fvp);
    const struct rename_args a = {fdvp, fvp, tdvp, tvp, tcnp, tulr, cred, fvp->v_type == VDIR, fdvp != tdvp};
    if (fip->i_nlink >= kLinkMax) {
        error = EMLINK;
        goto end;
    }
    set_nlink(fip, fip->i_nlink + 1);
    error = lfs_update(fvp, nullptr, nullptr, UPDATE_DIROP);
    if (error == 0) error = tvp == nullptr ? rename_new_entry(&a) : rename_over(&a);
    if (error != 0) {
        set_nlink(fip, fip->i_nlink - 1);
        goto end;
    }
    if (a.directory_p && a.reparent_p) {
        (void)ulfs_dirrewrite(fip, kDotDotOff, LFS_VTOI(fdvp), LFS_VTOI(tdvp)->i_number, LFS_DT_DIR, 0, IN_CHANGE);
        cache_purge(fdvp);
    }
    if (tvp == nullptr && !a.reparent_p) refind_source(fdvp, fcnp, fulr, tulr);
    error = ulfs_dirremove(fdvp, fulr, fip, int(fcnp->flags), 0);
    if (error == 0) genfs_rename_knote(fdvp, fvp, tdvp, tvp, tvp != nullptr && LFS_VTOI(tvp)->i_nlink == 0);
end:
    lfs_unmark_vnode(fdvp);
    lfs_unmark_vnode(fvp);
    lfs_unmark_vnode(tdvp);
    if (tvp != nullptr) lfs_unmark_vnode(tvp);
    lfs_unset_dirop(fs, tdvp, "rename");
    vrele(tdvp);
    if (tvp != nullptr) vrele(tvp);
    return error;
}

bool is_dot(const struct componentname* cnp) { return cnp->namelen == 1 && cnp->name[0] == '.'; }

int lfs_sane_rename(struct vnode* fdvp, struct componentname* fcnp, struct vnode* tdvp, struct componentname* tcnp,
                    kauth_cred_t cred, bool posixly_correct) {
    if ((fcnp->flags & NL_DOTDOT) || (tcnp->flags & NL_DOTDOT) || is_dot(fcnp) || is_dot(tcnp)) return EINVAL;
    struct ulfs_lookup_results fulr = {};
    struct ulfs_lookup_results tulr = {};
    return genfs_sane_rename(&lfs_genfs_rename_ops, fdvp, fcnp, &fulr, tdvp, tcnp, &tulr, cred, posixly_correct);
}

}  // namespace

const struct genfs_rename_ops lfs_genfs_rename_ops = {
    ulfs_gro_directory_empty_p,     ulfs_gro_rename_check_possible, ulfs_gro_rename_check_permitted,
    ulfs_gro_remove_check_possible, ulfs_gro_remove_check_permitted, lfs_gro_rename,
    ulfs_gro_remove,               ulfs_gro_lookup,                ulfs_gro_genealogy,
    ulfs_gro_lock_directory,
};

int lfs_rename(void* v) { return genfs_insane_rename(v, lfs_sane_rename); }
