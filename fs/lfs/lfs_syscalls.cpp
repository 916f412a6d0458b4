// The cleaner's calls: which blocks and inodes of a list are still live
// (bmapv), rewriting the live ones through the segment writer (markv),
// waiting for the log to take a new segment (segwait) and freeing a
// segment that holds nothing live (lfs_do_segclean).
//
// The cleaner hands over dinodes and block contents that the kernel writes
// back as its own, so every entry is the superuser's (system action 24).
// User addresses inside the records are 32-bit on the board; the host
// tests keep their buffers below 4 GiB.

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/ulfs_extern.h"

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

int32_t lfs_cleaner_pid;
int lfs_allclean_wakeup;

namespace {

constexpr int kPribio1 = 17;
constexpr int kPvfs = 20;
constexpr int kFastvgetTries = 16;
// bmapv and markv take this many records at most; the writer's reserve
// block for record arrays holds exactly that many wide records.
constexpr uint32_t kMaxRecords = LFS_BMAPV_MAX;

struct lfs_fs* fs_of(struct mount* mp) { return static_cast<struct ulfs_mount*>(mp->mnt_data)->um_lfs; }

// A file-system id names another type's mount as well; only ours are
// answered.
struct mount* lfs_lookup_mount(const struct lfs_fsid* fsid) {
    struct mount* mp = vfs_getvfs(reinterpret_cast<const uint32_t*>(fsid->val));
    if (mp == nullptr || mp->mnt_op != &lfs_vfsops) return nullptr;
    return mp;
}

int authorize(struct lwp* l, int req) {
    return kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_LFS, req, nullptr, nullptr, nullptr);
}

// Inode addresses of a run of map entries copied out at one read: the
// cleaner's records come sorted by inode, and every read of the map goes
// through the buffer cache.  A write of any ifile block since makes the
// copies stale (imap_gen).
struct imap_window {
    uint64_t first;  // the inode of daddr[0]
    uint32_t count;  // 0: none
    uint32_t gen;
    int32_t daddr[64];
};

int32_t inode_daddr(struct lfs_fs* fs, struct imap_window* w, uint64_t ino) {
    if (ino == LFS_IFILE_INUM) return fs->sb.ifile_addr;
    if (w->count != 0 && w->gen == fs->imap_gen && ino >= w->first && ino - w->first < w->count)
        return w->daddr[ino - w->first];
    struct buf* bp = nullptr;
    const auto* base = reinterpret_cast<const uint8_t*>(lfs_ientry_get(fs, ino, &bp));
    int64_t lbn = 0;
    uint32_t idx = 0;
    lfs_ifile_where(&fs->sb, ino, &lbn, &idx);
    uint32_t n = fs->sb.ifile_per_block - idx;
    if (n > sizeof w->daddr / sizeof w->daddr[0]) n = sizeof w->daddr / sizeof w->daddr[0];
    const size_t esize = lfs_ifile_entry_size(&fs->sb);
    for (uint32_t i = 0; i < n; i++)
        w->daddr[i] = reinterpret_cast<const struct lfs_ifile_entry*>(base + i * esize)->if_daddr;
    w->first = ino;
    w->count = n;
    w->gen = fs->imap_gen;  // the block is ours: no write of it is under way
    brelse(bp, 0);
    return w->daddr[0];
}

// Inode numbers the inode map has records for.
uint64_t max_inode(struct lfs_fs* fs) {
    const struct lfs_superblock* sb = &fs->sb;
    const int64_t blocks = int64_t(LFS_VTOI(fs->ifile_vnode)->i_din->di_blocks >> sb->frags_per_block_shift) -
                           sb->cleaner_info_blocks - sb->seg_table_blocks;
    return blocks > 0 ? uint64_t(blocks) * sb->ifile_per_block : 0;
}

// Device block (512-byte sectors) to a disk address, the inverse of
// lfs_fsbtodb for either version.
int32_t db_to_daddr(struct lfs_fs* fs, int64_t db) { return int32_t(lfs_dbtofsb(&fs->sb, db)); }

uint32_t block_bytes(struct lfs_fs* fs, const struct lfs_inode* ip, int64_t lbn) {
    const struct lfs_superblock* sb = &fs->sb;
    if (lbn < 0 || lbn >= ULFS_NDADDR || uint64_t(lbn + 1) << sb->block_shift <= ip->i_size) return sb->block_size;
    const uint64_t off = ip->i_size & (uint64_t(sb->block_size) - 1);
    return uint32_t((off + sb->frag_size - 1) & ~uint64_t(sb->frag_size - 1));
}

// Drops what bmapv holds; a vnode bmapv loaded itself goes back to the
// free list at once rather than crowding the cache with the cleaner's
// inodes.  It is not touched after this call's last reference is gone.
void bmapv_release(struct vnode* vp) {
    if ((LFS_VTOI(vp)->inode_ext->lfs_iflags & LFSI_BMAP) == 0) {
        lfs_vunref(vp);
        return;
    }
    mutex_enter(vp->v_interlock);
    const bool second = vget(vp, LK_NOWAIT) == 0;
    lfs_vunref(vp);
    if (second && !vrecycle(vp)) vrele(vp);
}

// The referenced vnode of ino for bmapv, or none when it is not to be
// answered.
struct vnode* bmapv_vnode(struct mount* mp, struct lfs_fs* fs, uint64_t ino) {
    const uint64_t dev = static_cast<struct ulfs_mount*>(mp->mnt_data)->um_dev;
    mutex_enter(&ulfs_ihash_lock);
    struct vnode* vp = ulfs_ihashlookup(dev, ino);
    if (vp != nullptr) {
        mutex_enter(vp->v_interlock);
        mutex_exit(&ulfs_ihash_lock);
        if (vdead_check(vp, VDEAD_NOWAIT) == 0) return lfs_vref(vp) == 0 ? vp : nullptr;
        mutex_exit(vp->v_interlock);
    } else {
        mutex_exit(&ulfs_ihash_lock);
    }
    if (mp->mnt_iflag & IMNT_UNMOUNT) return nullptr;
    vp = nullptr;
    if (mp->mnt_op->vfs_vget(mp, ino, &vp) != 0) return nullptr;
    LFS_VTOI(vp)->inode_ext->lfs_iflags |= LFSI_BMAP;
    (void)VOP_UNLOCK(vp);
    (void)fs;
    return vp;
}

void bmapv_block(struct lfs_fs* fs, struct vnode* vp, int32_t inode_addr, struct lfs_block_info_wide* bi) {
    if (bi->bi_lbn == LFS_BLKINFO_INODE) {
        bi->bi_daddr = inode_addr;
        return;
    }
    int64_t db = 0;
    if (VOP_BMAP(vp, bi->bi_lbn, nullptr, &db, nullptr) != 0) {
        bi->bi_daddr = LFS_UNUSED_DADDR;
        return;
    }
    bi->bi_daddr = db < 0 ? int32_t(db) : db_to_daddr(fs, db);
    bi->bi_size = int32_t(block_bytes(fs, LFS_VTOI(vp), bi->bi_lbn));
}

// Widens the user's 28-byte records into the kernel's 40-byte form, or
// narrows them back.
void widen(const struct lfs_block_info* n, struct lfs_block_info_wide* w, uint32_t cnt) {
    for (uint32_t i = 0; i < cnt; i++) {
        w[i] = {};
        w[i].bi_inode = n[i].bi_inode;
        w[i].bi_lbn = n[i].bi_lbn;
        w[i].bi_daddr = n[i].bi_daddr;
        w[i].bi_segcreate = n[i].bi_segcreate;
        w[i].bi_version = n[i].bi_version;
        w[i].bi_bp = n[i].bi_bp;
        w[i].bi_size = n[i].bi_size;
    }
}

void narrow(const struct lfs_block_info_wide* w, struct lfs_block_info* n, uint32_t cnt) {
    for (uint32_t i = 0; i < cnt; i++) {
        n[i].bi_inode = w[i].bi_inode;
        n[i].bi_lbn = w[i].bi_lbn;
        n[i].bi_daddr = w[i].bi_daddr;
        n[i].bi_segcreate = uint32_t(w[i].bi_segcreate);
        n[i].bi_version = w[i].bi_version;
        n[i].bi_bp = w[i].bi_bp;
        n[i].bi_size = w[i].bi_size;
    }
}

using blkio_fn = int (*)(struct lwp*, const struct lfs_fsid*, struct lfs_block_info_wide*, int);

// The common body of the bmapv and markv system calls.  A record array
// too large for the writer's reserve is refused; a copy-out failure is
// the caller's to hear about, since the cleaner would act on stale
// addresses.
int blkio_syscall(struct lwp* l, const struct lfs_fsid* ufsid, struct lfs_block_info* uiov, int ucnt, int req,
                  blkio_fn fn) {
    int error = authorize(l, req);
    if (error != 0) return error;
    struct lfs_fsid fsid;
    error = copyin(ufsid, &fsid, sizeof fsid);
    if (error != 0) return error;
    struct mount* mp = lfs_lookup_mount(&fsid);
    if (mp == nullptr) return ENOENT;
    const auto cnt = static_cast<uint32_t>(ucnt);
    if (cnt > kMaxRecords) return EINVAL;
    if (cnt == 0) return fn(l, &fsid, nullptr, 0);
    struct lfs_fs* fs = fs_of(mp);
    auto* wide = static_cast<struct lfs_block_info_wide*>(
        lfs_malloc(fs, cnt * sizeof(struct lfs_block_info_wide), LFS_BUF_BLKIOV));
    const size_t nbytes = cnt * sizeof(struct lfs_block_info);
    auto* nar = static_cast<struct lfs_block_info*>(kmem_alloc(nbytes, KM_SLEEPOK));
    error = copyin(uiov, nar, nbytes);
    if (error == 0) {
        widen(nar, wide, cnt);
        error = fn(l, &fsid, wide, int(cnt));
        if (error == 0) {
            narrow(wide, nar, cnt);
            error = copyout(nar, uiov, nbytes);
        }
    }
    kmem_free(nar, nbytes);
    lfs_free(fs, wide, LFS_BUF_BLKIOV);
    return error;
}

// ---- markv.

struct markv_state {
    struct mount* mp;
    struct lfs_fs* fs;
    struct vnode* vp;  // of the current inode, referenced, or none
    struct imap_window window;
    uint64_t lastino;
    int32_t iaddr;  // lastino's address when its vnode was taken
    bool live;
    int pending;  // the result of the last fetch, copy or write
    int retries;
    int blocks;
    int inodes;
};

void markv_new_inode(struct markv_state* st, const struct lfs_block_info_wide* bi) {
    if (st->vp != nullptr) lfs_vunref(st->vp);
    st->vp = nullptr;
    st->lastino = bi->bi_inode;
    st->live = false;
    const int32_t daddr = inode_daddr(st->fs, &st->window, bi->bi_inode);
    st->iaddr = daddr;
    if (daddr == LFS_UNUSED_DADDR) return;
    const auto* udin =
        bi->bi_lbn == LFS_BLKINFO_INODE ? reinterpret_cast<const struct lfs_dinode*>(uintptr_t(bi->bi_bp)) : nullptr;
    const int error = lfs_fastvget(st->mp, bi->bi_inode, daddr, &st->vp, udin);
    st->pending = error == EAGAIN ? 0 : error;
    if (error == EAGAIN) st->retries++;
    if (error != 0) {
        st->vp = nullptr;
        return;
    }
    st->inodes++;
    st->live = true;
}

// iaddr: the inode's address when the caller has just read it.
void mark_cleaning(struct markv_state* st, const struct lfs_block_info_wide* bi, int32_t iaddr) {
    if (bi->bi_inode == LFS_IFILE_INUM) return;
    if (iaddr == LFS_UNUSED_DADDR) iaddr = inode_daddr(st->fs, &st->window, bi->bi_inode);
    if (iaddr != bi->bi_daddr) return;
    struct lfs_inode* ip = LFS_VTOI(st->vp);
    mutex_enter(&lfs_lock);
    if ((ip->i_state & IN_CLEANING) == 0) {
        ip->i_state |= IN_CLEANING;
        st->fs->sb.uncommitted_inodes++;
    }
    mutex_exit(&lfs_lock);
}

// The cleaner's copy of the block becomes the buffer to write, unless the
// cache already holds the current contents.  0, or a copy or write error.
int markv_keep(struct markv_state* st, const struct lfs_block_info_wide* bi, int size) {
    struct lfs_fs* fs = st->fs;
    struct buf* bp = nullptr;
    if (bi->bi_lbn >= 0 && bi->bi_inode != LFS_IFILE_INUM) {
        bp = lfs_fakebuf(fs, st->vp, bi->bi_lbn, size_t(size), bi->bi_bp);
        if (bp == nullptr) return EFAULT;
        bp->b_blkno = lfs_fsbtodb(&fs->sb, bi->bi_daddr);
    } else {
        bp = getblk(st->vp, bi->bi_lbn, size, 0, 0);
        if (bp == nullptr) return ENOMEM;
        if ((bp->b_oflags & (BO_DONE | BO_DELWRI)) == 0) {
            const int error = copyin(reinterpret_cast<const void*>(uintptr_t(bi->bi_bp)), bp->b_data, size_t(size));
            if (error != 0) {
                brelse(bp, BC_INVAL);
                return error;
            }
        }
    }
    return lfs_bwrite_ext(bp, LFS_BWRITE_CLEANING);
}

// One record.  A non-zero result ends the call without its final write.
int markv_record(struct markv_state* st, const struct lfs_block_info_wide* bi, uint64_t maxino) {
    struct lfs_fs* fs = st->fs;
    if (bi->bi_inode == LFS_UNUSED_INUM || bi->bi_inode >= maxino) return EINVAL;
    const bool first = bi->bi_inode != st->lastino;
    if (first) markv_new_inode(st, bi);
    if (!st->live) return 0;
    if (st->vp->v_type == VDIR && (st->vp->v_uflag & VU_DIROP)) {
        st->retries++;
        return 0;
    }
    if (bi->bi_lbn == LFS_BLKINFO_INODE) {
        // Read again unless just read: a write since may have moved it.
        mark_cleaning(st, bi, first ? st->iaddr : LFS_UNUSED_DADDR);
        return 0;
    }
    int64_t db = 0;
    if (VOP_BMAP(st->vp, bi->bi_lbn, nullptr, &db, nullptr) != 0 || db < 0 || db_to_daddr(fs, db) != bi->bi_daddr) {
        st->retries++;
        return 0;
    }
    const struct lfs_inode* ip = LFS_VTOI(st->vp);
    const int expect = bi->bi_lbn >= 0 && bi->bi_lbn < ULFS_NDADDR ? int(ip->inode_ext->lfs_fragsize[bi->bi_lbn])
                                                                    : int(fs->sb.block_size);
    if (bi->bi_size != expect) {
        st->retries++;
        return 0;
    }
    const int error = markv_keep(st, bi, expect);
    st->pending = error;
    if (error != 0) return error;
    st->blocks++;
    if (st->blocks + ((st->inodes * int(LFS_DINODE_SIZE)) >> fs->sb.block_shift) > (nbuf >> 2) - 10) {
        (void)lfs_segwrite(st->mp, SEGW_CLEAN);
        st->blocks = st->inodes = 0;
    }
    return 0;
}

// A call that ends on an error writes nothing: the release of the segment
// lock taken for a checkpoint would otherwise still write both
// superblocks.
void markv_abandon_checkpoint(struct lfs_fs* fs) {
    mutex_enter(&lfs_lock);
    const bool outermost = fs->seglock_depth == 1;
    mutex_exit(&lfs_lock);
    if (outermost) fs->seg_state->seg_flags &= uint16_t(~SEGW_CHECKPOINT);
}

}  // namespace

int sys_lfs_bmapv(struct lwp* l, const struct sys_lfs_bmapv_args* uap, register_t*) {
    return blkio_syscall(l, SCARG(uap, fsidp), SCARG(uap, blkiov), SCARG(uap, blkcnt), KAUTH_REQ_SYSTEM_LFS_BMAPV,
                         lfs_bmapv);
}

int sys_lfs_markv(struct lwp* l, const struct sys_lfs_markv_args* uap, register_t*) {
    return blkio_syscall(l, SCARG(uap, fsidp), SCARG(uap, blkiov), SCARG(uap, blkcnt), KAUTH_REQ_SYSTEM_LFS_MARKV,
                         lfs_markv);
}

int lfs_bmapv(struct lwp* l, const struct lfs_fsid* fsid, struct lfs_block_info_wide* blkiov, int blkcnt) {
    lfs_cleaner_pid = l->l_proc->p_pid;
    struct mount* mp = lfs_lookup_mount(fsid);
    if (mp == nullptr) return ENOENT;
    int error = vfs_busy(mp, nullptr);
    if (error != 0) return error;
    struct lfs_fs* fs = fs_of(mp);
    const uint64_t maxino = max_inode(fs);
    struct vnode* vp = nullptr;
    uint64_t lastino = LFS_UNUSED_INUM;
    int32_t iaddr = LFS_UNUSED_DADDR;
    bool skip = false;
    struct imap_window window;
    window.count = 0;
    for (int i = 0; i < blkcnt; i++) {
        struct lfs_block_info_wide* bi = &blkiov[i];
        if (i == 0 || bi->bi_inode != lastino) {
            if (vp != nullptr) bmapv_release(vp);
            vp = nullptr;
            lastino = bi->bi_inode;
            skip = true;
            // An inode number past the map names no inode at all.
            iaddr = bi->bi_inode != LFS_UNUSED_INUM && bi->bi_inode < maxino ? inode_daddr(fs, &window, bi->bi_inode)
                                                                             : LFS_UNUSED_DADDR;
            if (iaddr == LFS_UNUSED_DADDR) {
                bi->bi_daddr = LFS_UNUSED_DADDR;
                continue;
            }
            vp = bmapv_vnode(mp, fs, bi->bi_inode);
            skip = vp == nullptr;
        }
        if (!skip) bmapv_block(fs, vp, iaddr, bi);
    }
    if (vp != nullptr) bmapv_release(vp);
    vfs_unbusy(mp, false, nullptr);
    return 0;
}

int lfs_markv(struct lwp*, const struct lfs_fsid* fsid, struct lfs_block_info_wide* blkiov, int blkcnt) {
    struct mount* mp = lfs_lookup_mount(fsid);
    if (mp == nullptr) return ENOENT;
    struct lfs_fs* fs = fs_of(mp);
    if (fs->read_only) return EROFS;
    const uint64_t maxino = max_inode(fs);
    int error = vfs_busy(mp, nullptr);
    if (error != 0) return error;
    (void)lfs_seglock(fs, SEGW_CLEAN | SEGW_CHECKPOINT | SEGW_SYNC);
    struct markv_state st = {};
    st.mp = mp;
    st.fs = fs;
    st.lastino = LFS_UNUSED_INUM;
    for (int i = 0; i < blkcnt && error == 0; i++) error = markv_record(&st, &blkiov[i], maxino);
    if (st.vp != nullptr) lfs_vunref(st.vp);
    if (error != 0) {
        markv_abandon_checkpoint(fs);
        lfs_segunlock(fs);
        vfs_unbusy(mp, false, nullptr);
        return error;
    }
    (void)lfs_segwrite(mp, SEGW_CLEAN | SEGW_CHECKPOINT | SEGW_SYNC);
    lfs_segunlock(fs);
    vfs_unbusy(mp, false, nullptr);
    if (st.pending != 0) return st.pending;
    return st.retries != 0 ? EAGAIN : 0;
}

int lfs_fasthashget(uint64_t dev, uint64_t ino, struct vnode** vpp) {
    *vpp = nullptr;
    mutex_enter(&ulfs_ihash_lock);
    struct vnode* vp = ulfs_ihashlookup(dev, ino);
    if (vp == nullptr) {
        mutex_exit(&ulfs_ihash_lock);
        return 0;
    }
    mutex_enter(vp->v_interlock);
    mutex_exit(&ulfs_ihash_lock);
    if (vdead_check(vp, VDEAD_NOWAIT) != 0) {
        mutex_exit(vp->v_interlock);
        mutex_enter(&lfs_lock);
        lfs_stats.clean_vnlocked++;
        mutex_exit(&lfs_lock);
        return EAGAIN;
    }
    if (lfs_vref(vp) != 0) {
        mutex_enter(&lfs_lock);
        lfs_stats.clean_inlocked++;
        mutex_exit(&lfs_lock);
        return EAGAIN;
    }
    *vpp = vp;
    return 0;
}

namespace {

// Reads the dinode of ino from its inode block into ip's copy.  The
// segment writer may be rewriting the block, so a miss is read again
// before it counts as damage.
int fastvget_read(struct lfs_fs* fs, struct lfs_inode* ip, lfs_daddr_t daddr) {
    struct vnode* devvp = ip->i_devvp;
    for (int tries = 0;; tries++) {
        struct buf* bp = nullptr;
        const int error = bread(devvp, lfs_fsbtodb(&fs->sb, daddr), int(fs->sb.inode_block_size), nullptr, 0, &bp);
        if (error != 0) return error;
        const struct lfs_dinode* dip = lfs_ifind(fs, ip->i_number, bp);
        if (dip != nullptr) {
            memcpy(ip->i_din, dip, LFS_DINODE_SIZE);
            brelse(bp, 0);
            return 0;
        }
        brelse(bp, BC_INVAL);
        if (tries >= kFastvgetTries) panic("lfs_fastvget: dinode not found");
    }
}

// The inode's dinode from the cleaner, or from its inode block.  The
// cleaner's copy keeps the record's inode number whatever it says, so a
// dinode of another inode cannot take this one's place.
int fastvget_fill(struct lfs_fs* fs, struct vnode* vp, lfs_daddr_t daddr, const struct lfs_dinode* udinode) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    if (udinode == nullptr) return fastvget_read(fs, ip, daddr);
    const int error = copyin(udinode, ip->i_din, LFS_DINODE_SIZE);
    if (error == 0) ip->i_din->di_inumber = uint32_t(ip->i_number);
    return error;
}

}  // namespace

int lfs_fastvget(struct mount* mp, uint64_t ino, lfs_daddr_t daddr, struct vnode** vpp,
                 const struct lfs_dinode* udinode) {
    struct ulfs_mount* ump = static_cast<struct ulfs_mount*>(mp->mnt_data);
    struct lfs_fs* fs = ump->um_lfs;
    mutex_enter(&lfs_lock);
    while (fs->state_flags & LFS_RFW_PENDING) (void)mtsleep(&fs->state_flags, kPribio1, "lfs_fnotyet", 0, &lfs_lock);
    mutex_exit(&lfs_lock);
    int error = lfs_fasthashget(ump->um_dev, ino, vpp);
    if (error != 0 || *vpp != nullptr) return error;
    if (mp->mnt_iflag & IMNT_UNMOUNT) {
        *vpp = nullptr;
        return EDEADLK;
    }
    struct vnode* vp = nullptr;
    error = getnewvnode(VT_LFS, mp, lfs_vnodeop_p, nullptr, &vp);
    if (error != 0) {
        *vpp = nullptr;
        return error;
    }
    mutex_enter(&ulfs_hashlock);
    error = lfs_fasthashget(ump->um_dev, ino, vpp);
    if (error != 0 || *vpp != nullptr) {
        mutex_exit(&ulfs_hashlock);
        ungetnewvnode(vp);
        return error;
    }
    lfs_vcreate(mp, ino, vp);
    struct lfs_inode* ip = LFS_VTOI(vp);
    ulfs_ihashins(ip);
    mutex_exit(&ulfs_hashlock);
    ip->i_lfs = fs;
    error = fastvget_fill(fs, vp, daddr, udinode);
    if (error != 0) {
        ulfs_ihashrem(ip);
        (void)VOP_UNLOCK(vp);
        lfs_vunref(vp);
        *vpp = nullptr;
        return error;
    }
    lfs_vinit(mp, &vp);
    (void)VOP_UNLOCK(vp);
    *vpp = vp;
    return 0;
}

struct buf* lfs_fakebuf(struct lfs_fs* fs, struct vnode* vp, int64_t lbn, size_t size, uint32_t uaddr) {
    struct buf* bp = lfs_newbuf(LFS_VTOI(vp)->i_lfs, vp, lfs_daddr_t(lbn), size, LFS_BUF_CLEAN);
    if (copyin(reinterpret_cast<const void*>(uintptr_t(uaddr)), bp->b_data, size) != 0) {
        lfs_freebuf(fs, bp);
        return nullptr;
    }
    bp->b_bufsize = int(size);
    bp->b_bcount = int(size);
    return bp;
}


namespace {

// The time-out record of segwait as the cleaner passes it.
struct lfs_user_timeval {
    int64_t tv_sec;
    int32_t tv_usec;
    int32_t pad;
};
static_assert(sizeof(struct lfs_user_timeval) == 16);

}  // namespace

int lfs_segwait(const struct lfs_fsid* fsid, const struct timeval* tv) {
    struct mount* mp = fsid != nullptr ? lfs_lookup_mount(fsid) : nullptr;
    const void* addr = mp != nullptr ? static_cast<const void*>(&fs_of(mp)->sb.next_seg) : &lfs_allclean_wakeup;
    const int timo = tv != nullptr ? tvtohz(tv) : 0;
    const int error = tsleep(addr, kPvfs | PCATCH, "segment", timo);
    return error == ERESTART || error == EINTR ? EINTR : 0;
}

int sys___lfs_segwait50(struct lwp* l, const struct sys___lfs_segwait50_args* uap, register_t*) {
    int error = authorize(l, KAUTH_REQ_SYSTEM_LFS_SEGWAIT);
    if (error != 0) return error;
    struct lfs_fsid fsid;
    error = copyin(SCARG(uap, fsidp), &fsid, sizeof fsid);
    if (error != 0) return error;
    struct timeval tv = {};
    if (SCARG(uap, tv) != nullptr) {
        struct lfs_user_timeval utv;
        error = copyin(SCARG(uap, tv), &utv, sizeof utv);
        if (error != 0) return error;
        tv.tv_sec = utv.tv_sec;
        tv.tv_usec = utv.tv_usec;
        if (itimerfix(&tv) != 0) return EINVAL;
    }
    return lfs_segwait(&fsid, &tv);
}

namespace {

// The usable fragments a segment adds back once clean.
int32_t segment_avail(const struct lfs_superblock* sb, uint32_t sn, uint32_t su_flags) {
    int32_t frags = int32_t(lfs_seg_length(sb));
    const auto area = int32_t(LFS_SBPAD >> sb->frag_shift);
    if (su_flags & SEGUSE_SUPERBLOCK) frags -= area;
    if (sb->version >= 2 && sn == 0 && sb->seg0_addr < area) frags -= area - sb->seg0_addr;
    return frags;
}

}  // namespace

int lfs_do_segclean(struct lfs_fs* fs, unsigned long segnum) {
    struct lfs_superblock* sb = &fs->sb;
    if (segnum == lfs_dtosn(sb, sb->cur_seg)) return EBUSY;
    const auto sn = uint32_t(segnum);
    struct buf* bp = nullptr;
    struct lfs_segusage* su = lfs_seguse_get(fs, sn, &bp);
    if (su->su_nbytes != 0 || (su->su_flags & SEGUSE_ACTIVE)) {
        brelse(bp, 0);
        return EBUSY;
    }
    if ((su->su_flags & SEGUSE_DIRTY) == 0) {
        brelse(bp, 0);
        return EALREADY;
    }
    const int32_t avail = segment_avail(sb, sn, su->su_flags);
    const int32_t meta = int32_t(su->su_nsums * (sb->summary_size >> sb->frag_shift) +
                                 ((su->su_ninos * sb->inode_block_size) >> sb->frag_shift));
    mutex_enter(&lfs_lock);
    sb->avail_frags += avail;
    sb->free_frags += meta;
    sb->dirty_meta -= meta;
    if (sb->dirty_meta < 0) sb->dirty_meta = 0;
    mutex_exit(&lfs_lock);
    su->su_flags &= ~SEGUSE_DIRTY;
    lfs_seguse_put(fs, sn, su, bp);

    struct lfs_cleaner_info* cip = lfs_cleaner_info_get(fs, &bp);
    cip->clean++;
    cip->dirty--;
    sb->clean_segs = cip->clean;
    cip->bfree = sb->free_frags;
    mutex_enter(&lfs_lock);
    cip->avail = sb->avail_frags - fs->reserved_avail - fs->reserved_frags;
    wakeup(&sb->avail_frags);
    mutex_exit(&lfs_lock);
    lfs_cleaner_info_put(fs, bp);
    if (lfs_dostats) {
        mutex_enter(&lfs_lock);
        lfs_stats.segs_reclaimed++;
        mutex_exit(&lfs_lock);
    }
    return 0;
}

int sys_lfs_segclean(struct lwp* l, const struct sys_lfs_segclean_args* uap, register_t*) {
    int error = authorize(l, KAUTH_REQ_SYSTEM_LFS_SEGCLEAN);
    if (error != 0) return error;
    struct lfs_fsid fsid;
    error = copyin(SCARG(uap, fsidp), &fsid, sizeof fsid);
    if (error != 0) return error;
    struct mount* mp = lfs_lookup_mount(&fsid);
    if (mp == nullptr) return ENOENT;
    error = vfs_busy(mp, nullptr);
    if (error != 0) return error;
    struct lfs_fs* fs = fs_of(mp);
    const unsigned long sn = SCARG(uap, segment);
    (void)lfs_seglock(fs, SEGW_PROTECT);
    // A number past the table would name a record outside it.
    error = sn < fs->sb.seg_count ? lfs_do_segclean(fs, sn) : EINVAL;
    lfs_segunlock(fs);
    vfs_unbusy(mp, false, nullptr);
    return error;
}
