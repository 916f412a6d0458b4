// Logical-to-device block mapping of log-structured files.  Indirect blocks
// live in the buffer cache under the file's own vnode at negative logical
// numbers; one that was allocated but not yet given a disk address by the
// segment writer is found there even though its parent still points at 0.

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/ulfs_extern.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/stat.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_pager.h"

namespace {

// A snapshot being invalidated maps as an ordinary file.
constexpr uint32_t kSnapInval = 0x00800000u;

struct map_geometry {
    int64_t seqinc;
    uint32_t shift;  // block pointer to 512-byte sector
    bool snapshot;
};

map_geometry geometry_of(const struct lfs_inode* ip) {
    const struct lfs_fs* fs = ip->i_lfs;
    return {static_cast<int64_t>(fs->um_seqinc), fs->um_bptrtodb,
            (ip->i_flags & (SF_SNAPSHOT | kSnapInval)) == SF_SNAPSHOT};
}

// A block waiting for the segment writer has no sector yet: it keeps the
// marker the allocator gave it, so that callers can tell it from a hole.
int64_t to_device(const map_geometry& g, int64_t bn, int64_t daddr) {
    if (g.snapshot && daddr > 0 && daddr < g.seqinc) return -1;
    if (daddr == 0) return g.snapshot && bn >= 0 ? (bn * g.seqinc) << g.shift : -1;
    if (daddr < 0) return daddr;
    return daddr << g.shift;
}

template <class P>
void count_run(const struct lfs_fs* fs, const P* ptrs, int from, int end, int maxrun, int* runp,
               ulfs_issequential_fn is_sequential) {
    for (int k = from + 1; k < end && *runp < maxrun && is_sequential(fs, ptrs[k - 1], ptrs[k]); k++) ++*runp;
}

// Fetches indirect block xap->in_lbn, whose address is daddr (0 when only
// the cache holds it); *bpp holds the block of the previous level.
int fetch_indirect(struct vnode* vp, struct ulfs_indir* xap, int64_t daddr, uint32_t shift, int iosize,
                   struct buf** bpp) {
    if (*bpp != nullptr) brelse(*bpp, 0);
    xap->in_exists = 1;
    struct buf* bp = getblk(vp, xap->in_lbn, iosize, 0, 0);
    *bpp = bp;
    if (bp == nullptr) return ENOMEM;
    if ((bp->b_oflags & (BO_DONE | BO_DELWRI)) != 0) return 0;
    if (daddr <= 0) {
        // Cached a moment ago but gone: nothing on the disk backs it.
        brelse(bp, BC_INVAL);
        *bpp = nullptr;
        return EJUSTRETURN;
    }
    bp->b_blkno = daddr << shift;
    bp->b_flags |= B_READ;
    bp->b_prio = BPRIO_TIMECRITICAL;
    VOP_STRATEGY(vp, bp);
    if (curlwp != nullptr) curlwp->l_ru.ru_inblock++;
    const int error = biowait(bp);
    if (error != 0) {
        brelse(bp, 0);
        *bpp = nullptr;
    }
    return error;
}

bool cached(struct vnode* vp, int64_t lbn) {
    mutex_enter(&bufcache_lock);
    const bool found = incore(vp, lbn) != nullptr;
    mutex_exit(&bufcache_lock);
    return found;
}

int map_direct(struct lfs_inode* ip, int64_t bn, int64_t* bnp, int* nump, int* runp, int maxrun,
               ulfs_issequential_fn is_sequential) {
    const struct lfs_dinode* din = ip->i_din;
    const map_geometry g = geometry_of(ip);
    if (nump != nullptr) *nump = 0;
    const int64_t daddr = din->di_db[bn];
    *bnp = to_device(g, bn, daddr);
    if (runp != nullptr && daddr != 0 && *bnp != -1)
        count_run(ip->i_lfs, din->di_db, static_cast<int>(bn), ULFS_NDADDR, maxrun, runp, is_sequential);
    return 0;
}

}  // namespace


int ulfs_bmap(void* v) {
    auto* ap = static_cast<struct vop_bmap_args*>(v);
    struct vnode* vp = ap->a_vp;
    if (ap->a_vpp != nullptr) *ap->a_vpp = LFS_VTOI(vp)->i_devvp;
    if (ap->a_bnp == nullptr) return 0;
    (void)fstrans_start(vp->v_mount, FSTRANS_SHARED);
    const int error = ulfs_bmaparray(vp, ap->a_bn, ap->a_bnp, nullptr, nullptr, ap->a_runp, ulfs_issequential);
    fstrans_done(vp->v_mount);
    return error;
}

int ulfs_bmaparray(struct vnode* vp, int64_t bn, int64_t* bnp, struct ulfs_indir* ap, int* nump, int* runp,
                   ulfs_issequential_fn is_sequential) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    const struct lfs_fs* fs = ip->i_lfs;
    const int iosize = static_cast<int>(vp->v_mount->mnt_stat.f_iosize);
    int maxrun = 0;
    if (runp != nullptr) {
        *runp = 0;
        maxrun = MAXPHYS / iosize - 1;
    }
    if (bn >= 0 && bn < ULFS_NDADDR) return map_direct(ip, bn, bnp, nump, runp, maxrun, is_sequential);

    struct ulfs_indir a[ULFS_NIADDR + 1];
    int num = 0;
    if (ap == nullptr) ap = a;
    if (nump == nullptr) nump = &num;
    int error = ulfs_getlbns(vp, bn, ap, nump);
    if (error != 0) return error;
    num = *nump;
    // A negative number that names no indirect block has no chain.
    if (num == 0) return EINVAL;

    const map_geometry g = geometry_of(ip);
    int64_t daddr = ip->i_din->di_ib[ap[0].in_off];
    struct buf* bp = nullptr;
    for (int i = 1; i < num; i++) {
        struct ulfs_indir* xap = &ap[i];
        if (xap->in_lbn == bn) break;
        if (daddr == 0 && !cached(vp, xap->in_lbn)) break;
        error = fetch_indirect(vp, xap, daddr, g.shift, iosize, &bp);
        if (error == EJUSTRETURN) {
            daddr = 0;
            break;
        }
        if (error != 0) return error;
        const auto* entries = static_cast<const int32_t*>(bp->b_data);
        daddr = entries[xap->in_off];
        if (i == num - 1 && runp != nullptr && daddr != 0)
            count_run(fs, entries, xap->in_off, static_cast<int>(fs->um_nindir), maxrun, runp, is_sequential);
    }
    if (bp != nullptr) brelse(bp, 0);
    *bnp = to_device(g, bn, daddr);
    return 0;
}

bool ulfs_issequential(const struct lfs_fs* fs, int64_t a, int64_t b) {
    return a != 0 && a + static_cast<int64_t>(fs->um_seqinc) == b;
}

int ulfs_getlbns(struct vnode* vp, int64_t bn, struct ulfs_indir* ap, int* nump) {
    const struct lfs_fs* fs = LFS_VTOI(vp)->i_lfs;
    const int lognindir = static_cast<int>(fs->um_lognindir);
    const int64_t nindir = static_cast<int64_t>(fs->um_nindir);
    if (nump != nullptr) *nump = 0;
    const int64_t realbn = bn;
    if (bn < 0) bn = -bn;
    if (bn < ULFS_NDADDR) return 0;

    // How many levels of indirection hold the block, and its index in the
    // tree of that level.
    int64_t rem = bn - ULFS_NDADDR;
    int levels = 1;
    for (;; levels++) {
        if (levels > ULFS_NIADDR) return EFBIG;
        const int64_t span = static_cast<int64_t>(1) << (levels * lognindir);
        if (rem < span) break;
        rem -= span;
    }

    int64_t metalbn = -(bn - rem + levels - 1);
    int n = 0;
    ap[n++] = {metalbn, levels - 1, 0};
    for (int shift = levels * lognindir; metalbn != realbn && shift > 0;) {
        shift -= lognindir;
        const int off = static_cast<int>((rem >> shift) & (nindir - 1));
        ap[n++] = {metalbn, off, 0};
        metalbn -= (static_cast<int64_t>(off) << shift) - 1;
    }
    if (nump != nullptr) *nump = n;
    return 0;
}

