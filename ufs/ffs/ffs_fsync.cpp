// Pushing a file's data and inode to the disk, and returning an inode's
// memory when its vnode is recycled.  Fsync and reclaim hold a lazy
// file-system transaction: a suspension lets them finish, they do not hold
// it off.

#include <machine/param.h>

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/dkio.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/fstrans.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/pool.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"
#include "ufs/ufs/ufs_wapbl.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/vfs_internal.h"
#include "vfs/miscfs/specfs/specdev.h"

namespace {

// Every in-core state bit that means the dinode copy must be written.
constexpr uint32_t kInodeDirty = IN_NEEDS_WRITE;

constexpr int64_t page_trunc(int64_t off) { return off & ~static_cast<int64_t>(PAGE_SIZE - 1); }
constexpr int64_t page_round(int64_t off) { return page_trunc(off + PAGE_SIZE - 1); }

int update_flags(int fsflags) { return UPDATE_CLOSE | ((fsflags & FSYNC_WAIT) ? UPDATE_WAIT : 0); }

// The disk's write cache is flushed on request; a disk without one is not
// an fsync failure.
void flush_disk_cache(struct inode* ip, int value) {
    (void)VOP_IOCTL(ip->i_devvp, DIOCCACHESYNC, &value, FWRITE, kauth_cred_get());
}

void wait_for_output(struct vnode* vp) {
    mutex_enter(vp->v_interlock);
    while (vp->v_numoutput > 0) cv_wait(&vp->v_cv, vp->v_interlock);
    mutex_exit(vp->v_interlock);
}

// The allocation maps marking the file's new blocks in use reach the disk
// before the inode that points at them: a cut in between leaks blocks
// rather than leaving synced data in blocks the maps call free.
int flush_maps(struct inode* ip) { return vflushbuf(ip->i_devvp, FSYNC_WAIT); }

// Updates the inode inside its own journal transaction.
int journaled_update(struct vnode* vp, struct mount* mp, int updflags) {
    int error = UFS_WAPBL_BEGIN(mp);
    if (error != 0) return error;
    error = ffs_update(vp, nullptr, nullptr, updflags);
    UFS_WAPBL_END(mp);
    return error;
}

// Starts writing the cached delayed-write indirect blocks on the way to
// logical block lbn, so that a range fsync also reaches the disk's map.
int push_indirects(struct vnode* vp, int64_t lbn) {
    struct indir ia[UFS_NIADDR + 2];
    int num = 0;
    const int error = ufs_getlbns(vp, lbn, ia, &num);
    if (error != 0) return error;
    mutex_enter(&bufcache_lock);
    for (int i = 0; i < num; i++) {
        struct buf* bp = incore(vp, ia[i].in_lbn);
        if (bp == nullptr || (bp->b_cflags & BC_BUSY) || (bp->b_oflags & BO_DELWRI) == 0) continue;
        bp->b_cflags |= BC_BUSY | BC_VFLUSH;
        mutex_exit(&bufcache_lock);
        bawrite(bp);
        mutex_enter(&bufcache_lock);
    }
    mutex_exit(&bufcache_lock);
    return 0;
}

// Whether some of the vnode's buffers belong to the journal's open
// transaction.
bool holds_transaction_buffers(struct vnode* vp) {
    bool held = false;
    mutex_enter(&bufcache_lock);
    struct buflists* const lists[] = {&vp->v_dirtyblkhd, &vp->v_cleanblkhd};
    for (struct buflists* list : lists)
        for (struct buf* bp = list->lh_first; bp != nullptr && !held; bp = buf_vnode_next(bp))
            held = (bp->b_flags & B_LOCKED) != 0;
    mutex_exit(&bufcache_lock);
    return held;
}

}  // namespace

extern "C" {

int ffs_full_fsync(struct vnode* vp, int flags) {
    struct inode* ip = VTOI(vp);
    struct mount* mp = vp->v_mount;
    const int updflags = update_flags(flags);

    if (mp->mnt_wapbl == nullptr) {
        int error = vflushbuf(vp, flags);
        if (error == 0 && (flags & FSYNC_WAIT)) error = flush_maps(ip);
        if (error != 0) return error;
        error = ffs_update(vp, nullptr, nullptr, updflags);
        if (error != 0) return error;
        if (flags & FSYNC_CACHE) flush_disk_cache(ip, 1);
        return 0;
    }

    if (vp->v_type == VREG) {
        int pflags = PGO_ALLPAGES | PGO_CLEANIT;
        if (flags & FSYNC_LAZY) pflags |= PGO_LAZY;
        if (flags & FSYNC_WAIT) pflags |= PGO_SYNCIO;
        if (fstrans_getstate(mp) == FSTRANS_SUSPENDING) pflags |= PGO_FREE;
        mutex_enter(vp->v_interlock);
        const int error = VOP_PUTPAGES(vp, 0, 0, pflags);
        if (error != 0) return error;
    }
    if (flags & (FSYNC_DATAONLY | FSYNC_LAZY)) return 0;
    if (ip->i_flag & kInodeDirty) {
        const int error = journaled_update(vp, mp, updflags);
        if (error != 0) return error;
    }
    if ((flags & FSYNC_NOLOG) == 0) {
        // The file's metadata (its inode, indirect blocks, the group maps
        // its pages' allocation changed) sits in the journal's open
        // transaction whether or not the vnode holds dirty buffers (a
        // regular file's data left as pages above): only a flush makes
        // the fsync durable.
        {
            const int error = wapbl_flush(mp->mnt_wapbl, 0);
            if (error != 0) return error;
        }
        if (flags & FSYNC_WAIT) wait_for_output(vp);
    }
    return 0;
}

int ffs_fsync(void* v) {
    auto* ap = static_cast<struct vop_fsync_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct mount* mp = vp->v_mount;
    const int flags = ap->a_flags;
    const bool wait = (flags & FSYNC_WAIT) != 0;

    fstrans_start(mp, FSTRANS_LAZY);
    int error = 0;
    if ((ap->a_offlo == 0 && ap->a_offhi == 0) || vp->v_type != VREG) {
        error = ffs_full_fsync(vp, flags);
        // A reclaim throws the vnode's buffers away after a failure, and
        // on a journaled mount some of them are the open transaction's:
        // the journal must never commit without them.
        if (error != 0 && (flags & FSYNC_RECLAIM) && mp->mnt_wapbl != nullptr && holds_transaction_buffers(vp))
            ffs_wapbl_fail(mp, error);
        fstrans_done(mp);
        return error;
    }

    mutex_enter(vp->v_interlock);
    error = VOP_PUTPAGES(vp, static_cast<uint64_t>(page_trunc(ap->a_offlo)),
                         static_cast<uint64_t>(page_round(ap->a_offhi)), PGO_CLEANIT | (wait ? PGO_SYNCIO : 0));
    if (error != 0) {
        fstrans_done(mp);
        return error;
    }

    if (mp->mnt_wapbl != nullptr) {
        if ((flags & (FSYNC_DATAONLY | FSYNC_LAZY)) == 0) {
            if (vp->v_tag == VT_UFS && vp->v_data != nullptr && (VTOI(vp)->i_flag & kInodeDirty))
                error = journaled_update(vp, mp, update_flags(flags));
            if (error == 0 && (flags & FSYNC_NOLOG) == 0) error = wapbl_flush(mp->mnt_wapbl, 0);
        }
        fstrans_done(mp);
        return error;
    }

    // An inode with pending changes may carry a new size and new block
    // pointers, some to blocks outside the range (an old last fragment
    // moved to a full block, the indirect blocks of every level the range
    // crossed) whose contents are still only in the cache.  Writing it
    // first would lose data the disk already held; leaving it delayed
    // would leave the synced range unreachable (a data-only sync too must
    // keep the data reachable).  So such an inode goes out, waited for,
    // after all the file's pages and buffers.
    if (wait && (VTOI(vp)->i_flag & kInodeDirty)) {
        error = vflushbuf(vp, flags);
        if (error == 0) error = flush_maps(VTOI(vp));
        if (error == 0) error = ffs_update(vp, nullptr, nullptr, UPDATE_WAIT | UPDATE_CLOSE);
        if (error == 0 && (flags & FSYNC_CACHE)) flush_disk_cache(VTOI(vp), 0);
        fstrans_done(mp);
        return error;
    }
    const int64_t iosize = mp->mnt_stat.f_iosize;
    const int64_t lastlbn = (ap->a_offhi + iosize - 1) / iosize;
    if (lastlbn >= UFS_NDADDR) error = push_indirects(vp, lastlbn);
    if (error == 0) {
        if (wait) wait_for_output(vp);
        const int updflags =
            (flags & (FSYNC_WAIT | FSYNC_DATAONLY)) == FSYNC_WAIT ? UPDATE_WAIT | UPDATE_CLOSE : UPDATE_CLOSE;
        error = ffs_update(vp, nullptr, nullptr, updflags);
        if (error == 0 && (flags & FSYNC_CACHE)) flush_disk_cache(VTOI(vp), 0);
    }
    fstrans_done(mp);
    return error;
}

int ffs_spec_fsync(void* v) {
    auto* ap = static_cast<struct vop_fsync_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct mount* mp = vp->v_mount;
    const int flags = ap->a_flags;

    fstrans_start(mp, FSTRANS_LAZY);
    int error = spec_fsync(v);
    if (error == 0) {
        const int updflags = update_flags(flags);
        if (mp->mnt_wapbl == nullptr) {
            error = ffs_update(vp, nullptr, nullptr, updflags);
        } else if ((flags & (FSYNC_DATAONLY | FSYNC_LAZY)) == 0 && (VTOI(vp)->i_flag & kInodeDirty)) {
            error = journaled_update(vp, mp, updflags);
        }
    }
    fstrans_done(mp);
    return error;
}

int ffs_reclaim(void* v) {
    struct vnode* vp = static_cast<struct vop_reclaim_args*>(v)->a_vp;
    struct inode* ip = VTOI(vp);
    struct mount* mp = vp->v_mount;

    fstrans_start(mp, FSTRANS_LAZY);
    // Inactivation released the file; its bit in the inode map goes now,
    // unless the mount cannot be written or the journal takes no
    // transaction (the next fsck frees it then).  A reclaim that failed
    // would stop the system, so neither case is an error here.
    if (UFS_WAPBL_BEGIN(mp) == 0) {
        if (ip->i_nlink <= 0 && ip->i_savedmode != 0 && (mp->mnt_flag & MNT_RDONLY) == 0)
            ffs_vfree(vp, ip->i_number, ip->i_savedmode);
        UFS_WAPBL_END(mp);
    }

    int error = ufs_reclaim(vp);
    if (error != 0) {
        fstrans_done(mp);
        return error;
    }
    if (I_IS_UFS1(ip)) {
        if (ip->i_din.ffs1_din != nullptr) pool_cache_put(ffs_dinode1_cache, ip->i_din.ffs1_din);
    } else if (ip->i_din.ffs2_din != nullptr) {
        pool_cache_put(ffs_dinode2_cache, ip->i_din.ffs2_din);
    }
    ip->i_din.ffs1_din = nullptr;
    genfs_node_destroy(vp);
    mutex_enter(vp->v_interlock);
    vp->v_data = nullptr;
    mutex_exit(vp->v_interlock);
    pool_cache_put(ffs_inode_cache, ip);
    fstrans_done(mp);
    return 0;
}

}  // extern "C"
