// Logical-to-disk block mapping of UFS files and the logical numbers of
// their indirect blocks.  Indirect blocks are cached under the file's own
// vnode at negative logical numbers, so mapping never touches the
// superblock beyond the bound on block addresses.

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/ufs/ufs_dinfmt.h"
#include "uvm/uvm_pager.h"

namespace {

// A pointer read from the disk names a fragment inside the file system or
// nothing; anything else is damage, never an address to hand to I/O.
inline bool addr_ok(const struct inode* ip, int64_t daddr) {
    return daddr >= 0 && daddr < ufs_fs_size(ip);
}

template <class P>
int bmaparray(struct vnode* vp, int64_t bn, int64_t* bnp, struct indir* ap, int* nump, int* runp,
              bool (*is_sequential)(const struct ufs_mount_state*, int64_t, int64_t)) {
    struct inode* ip = VTOI(vp);
    const struct ufs_mount_state* ms = ip->i_mstate;
    auto* din = ufs_fmt<P>::din(ip);
    const int iosize = static_cast<int>(vp->v_mount->mnt_stat.f_iosize);
    const int64_t s = static_cast<int64_t>(ms->ms_seqinc);
    const bool snapshot = (ip->i_flags & (SF_SNAPSHOT | SF_SNAPINVAL)) == SF_SNAPSHOT;
    int maxrun = 0;

    if (runp != nullptr) {
        *runp = 0;
        maxrun = MAXPHYS / iosize - 1;
    }

    if (bn >= 0 && bn < UFS_NDADDR) {
        if (nump != nullptr) *nump = 0;
        const int64_t daddr = din->di_db[bn];
        if (!addr_ok(ip, daddr)) return EIO;
        if (snapshot && daddr > 0 && daddr < s) {
            *bnp = -1;
        } else if (daddr == 0) {
            *bnp = snapshot ? ((bn * s) << ms->ms_fsbtodb) : -1;
        } else {
            *bnp = daddr << ms->ms_fsbtodb;
            if (runp != nullptr) {
                for (int k = static_cast<int>(bn) + 1; k < UFS_NDADDR && *runp < maxrun &&
                                                      is_sequential(ms, din->di_db[k - 1], din->di_db[k]);
                     k++)
                    ++*runp;
            }
        }
        return 0;
    }

    struct indir a[UFS_NIADDR + 1];
    int num = 0;
    if (ap == nullptr) ap = a;
    if (nump == nullptr) nump = &num;
    int error = ufs_getlbns(vp, bn, ap, nump);
    if (error != 0) return error;
    num = *nump;
    // A negative number that is not an indirect block, or a direct one
    // spelled negatively, has no chain to walk.
    if (num == 0) return EINVAL;

    int64_t daddr = din->di_ib[ap[0].in_off];
    struct buf* bp = nullptr;
    for (int i = 1; i < num; i++) {
        struct indir* xap = &ap[i];
        if (xap->in_lbn == bn) break;
        if (daddr == 0) {
            mutex_enter(&bufcache_lock);
            const bool cached = incore(vp, xap->in_lbn) != nullptr;
            mutex_exit(&bufcache_lock);
            if (!cached) break;
        } else if (!addr_ok(ip, daddr)) {
            if (bp != nullptr) brelse(bp, 0);
            return EIO;
        }
        if (bp != nullptr) brelse(bp, 0);
        xap->in_exists = 1;
        bp = getblk(vp, xap->in_lbn, iosize, 0, 0);
        if (bp == nullptr) return ENOMEM;
        if ((bp->b_oflags & (BO_DONE | BO_DELWRI)) == 0) {
            if (daddr == 0) {
                // Cached a moment ago but gone or never filled: nothing
                // on the disk backs it, so the range reads as a hole.
                brelse(bp, BC_INVAL);
                bp = nullptr;
                break;
            }
            bp->b_blkno = daddr << ms->ms_fsbtodb;
            bp->b_flags |= B_READ;
            bp->b_prio = BPRIO_TIMECRITICAL;
            VOP_STRATEGY(vp, bp);
            if (curlwp != nullptr) curlwp->l_ru.ru_inblock++;
            error = biowait(bp);
            if (error != 0) {
                brelse(bp, 0);
                return error;
            }
        }
        const P* entries = static_cast<const P*>(bp->b_data);
        daddr = entries[xap->in_off];
        if (i == num - 1 && runp != nullptr && daddr != 0) {
            const int n = static_cast<int>(ms->ms_nindir);
            for (int k = xap->in_off + 1; k < n && *runp < maxrun && is_sequential(ms, entries[k - 1], entries[k]);
                 k++)
                ++*runp;
        }
    }
    if (bp != nullptr) brelse(bp, 0);

    if (!addr_ok(ip, daddr)) return EIO;
    if (snapshot && daddr > 0 && daddr < s) {
        *bnp = -1;
    } else if (daddr == 0) {
        *bnp = (snapshot && bn >= 0) ? ((bn * s) << ms->ms_fsbtodb) : -1;
    } else {
        *bnp = daddr << ms->ms_fsbtodb;
    }
    return 0;
}

}  // namespace

int ufs_bmap(void* v) {
    auto* ap = static_cast<struct vop_bmap_args*>(v);
    struct vnode* vp = ap->a_vp;
    if (ap->a_vpp != nullptr) *ap->a_vpp = VTOI(vp)->i_devvp;
    if (ap->a_bnp == nullptr) return 0;
    (void)_fstrans_start(vp->v_mount, FSTRANS_SHARED, 1);
    const int error = ufs_bmaparray(vp, ap->a_bn, ap->a_bnp, nullptr, nullptr, ap->a_runp, ufs_issequential);
    fstrans_done(vp->v_mount);
    return error;
}

int ufs_bmaparray(struct vnode* vp, int64_t bn, int64_t* bnp, struct indir* ap, int* nump, int* runp,
                  bool (*is_sequential)(const struct ufs_mount_state*, int64_t, int64_t)) {
    if (VTOI(vp)->i_mstate->ms_fstype == UFS1) return bmaparray<int32_t>(vp, bn, bnp, ap, nump, runp, is_sequential);
    return bmaparray<int64_t>(vp, bn, bnp, ap, nump, runp, is_sequential);
}

bool ufs_issequential(const struct ufs_mount_state* ms, int64_t a, int64_t b) {
    return a != 0 && a + static_cast<int64_t>(ms->ms_seqinc) == b;
}

int ufs_getlbns(struct vnode* vp, int64_t bn, struct indir* ap, int* nump) {
    const struct ufs_mount_state* ms = VTOI(vp)->i_mstate;
    const int lognindir = static_cast<int>(ms->ms_lognindir);
    const int64_t nindir = static_cast<int64_t>(ms->ms_nindir);
    if (nump != nullptr) *nump = 0;
    const int64_t realbn = bn;
    if (bn < 0) bn = -bn;
    if (bn < UFS_NDADDR) return 0;

    // Find how many levels of indirection the block lies under and its
    // index within that level's tree.
    int64_t rem = bn - UFS_NDADDR;
    int levels = 1;
    for (;; levels++) {
        if (levels > UFS_NIADDR) return EFBIG;
        const int64_t span = static_cast<int64_t>(1) << (levels * lognindir);
        if (rem < span) break;
        rem -= span;
    }

    int64_t metalbn = -(bn - rem + levels - 1);
    int n = 0;
    ap[n++] = {metalbn, levels - 1, 0};
    bool reached = false;
    for (int k = 1; k <= levels; k++) {
        if (metalbn == realbn) {
            reached = true;
            break;
        }
        const int shift = (levels - k) * lognindir;
        const int off = static_cast<int>((rem >> shift) & (nindir - 1));
        ap[n++] = {metalbn, off, 0};
        metalbn -= (static_cast<int64_t>(off) << shift) - 1;
    }
    // A negative number must name an indirect block exactly; any other
    // negative number would silently map a data block instead.
    if (realbn < 0 && !reached) return EINVAL;
    if (nump != nullptr) *nump = n;
    return 0;
}
