// Logical-to-disk mapping of ext2 files.  Indirect blocks are cached under
// the file's own vnode at negative logical numbers (ufs_getlbns), so a
// mapping reads only what the buffer cache does not already hold.  Every
// pointer met on the way is checked against the volume before it is used
// as an address.

#include <stdint.h>

#include "fs/ext2fs/ext2fs.h"
#include "fs/ext2fs/ext2fs_alloc_int.h"
#include "fs/ext2fs/ext2fs_dinode.h"
#include "fs/ext2fs/ext2fs_extern.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

using namespace ext2fs_blk;

namespace {

// Transfers the strategy path may build from one mapping.
constexpr int kMaxRunBytes = 65536;

inline int64_t to_sector(const struct ext2fs_state* fs, uint32_t b) { return b == 0 ? -1 : EXT2_FSBTODB(fs, b); }

// Extends *runp over the pointers after ptrs[from] that continue it.  A
// pointer that is no data block ends the run quietly; mapping that block
// itself reports it.
void extend_run(struct ext2fs_state* fs, const uint32_t* ptrs, int from, int end, int maxrun, int* runp) {
    for (int k = from + 1; k < end && *runp < maxrun && ptrs[k - 1] != 0 && ptrs[k] == ptrs[k - 1] + 1 &&
                           !bad_daddr(fs, ptrs[k]);
         k++)
        ++*runp;
}

// The indirect block at chain entry xap, whose disk block is daddr (0 when
// the pointer is still only being made and the block is cached).  On
// success *bpp holds it; a block neither cached nor on the disk is no
// error: *bpp is null and the range reads as a hole.
int get_indirect(struct vnode* vp, const struct ext2fs_state* fs, const struct indir* xap, uint32_t daddr, int iosize,
                 struct buf** bpp) {
    *bpp = nullptr;
    struct buf* bp = getblk(vp, xap->in_lbn, iosize, 0, 0);
    if (bp == nullptr) return ENOMEM;
    if ((bp->b_oflags & (BO_DONE | BO_DELWRI)) == 0) {
        if (daddr == 0) {
            brelse(bp, BC_INVAL);
            return 0;
        }
        bp->b_blkno = EXT2_FSBTODB(fs, daddr);
        bp->b_flags |= B_READ;
        bp->b_prio = BPRIO_TIMECRITICAL;
        VOP_STRATEGY(vp, bp);
        if (curlwp != nullptr) curlwp->l_ru.ru_inblock++;
        if (const int error = biowait(bp); error != 0) {
            brelse(bp, 0);
            return error;
        }
    }
    *bpp = bp;
    return 0;
}

int bmap_indirect(struct vnode* vp, int64_t bn, int64_t* bnp, int* runp, int maxrun) {
    struct inode* ip = VTOI(vp);
    struct ext2fs_state* fs = ip->i_e2fs;
    int iosize = static_cast<int>(vp->v_mount->mnt_stat.f_iosize);
    if (iosize <= 0) iosize = fs->e2s_bsize;
    struct indir chain[EXT2_NIADDR + 1];
    int num = 0;
    int error = ufs_getlbns(vp, bn, chain, &num);
    if (error != 0) return error;
    // A negative number that names no indirect block has no chain.
    if (num == 0) return EINVAL;

    uint32_t daddr = ip->i_din.e2fs_din->i_block[EXT2_NDADDR + chain[0].in_off];
    struct buf* bp = nullptr;
    for (int i = 1; i < num; i++) {
        struct indir* xap = &chain[i];
        if (xap->in_lbn == bn) break;
        if (error = check_ptr(ip, daddr); error != 0) break;
        if (daddr == 0) {
            mutex_enter(&bufcache_lock);
            const bool cached = incore(vp, xap->in_lbn) != nullptr;
            mutex_exit(&bufcache_lock);
            if (!cached) break;
        }
        if (bp != nullptr) brelse(bp, 0);
        xap->in_exists = 1;
        error = get_indirect(vp, fs, xap, daddr, iosize, &bp);
        if (error != 0 || bp == nullptr) {
            daddr = 0;
            break;
        }
        const auto* words = static_cast<const uint32_t*>(bp->b_data);
        daddr = words[xap->in_off];
        if (i == num - 1 && runp != nullptr && daddr != 0)
            extend_run(fs, words, xap->in_off, static_cast<int>(ip->i_mstate->ms_nindir), maxrun, runp);
    }
    if (bp != nullptr) brelse(bp, 0);
    if (error == 0) error = check_ptr(ip, daddr);
    if (error != 0) return error;
    *bnp = to_sector(fs, daddr);
    return 0;
}

}  // namespace

int ext2fs_bmap(void* v) {
    auto* ap = static_cast<struct vop_bmap_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct inode* ip = VTOI(vp);
    if (ap->a_vpp != nullptr) *ap->a_vpp = ip->i_devvp;
    if (ap->a_bnp == nullptr) return 0;
    // Before the mount's statistics are filled, the block size.
    int iosize = static_cast<int>(vp->v_mount->mnt_stat.f_iosize);
    if (iosize <= 0) iosize = ip->i_e2fs->e2s_bsize;
    int maxrun = 0;
    if (ap->a_runp != nullptr) {
        *ap->a_runp = 0;
        maxrun = kMaxRunBytes / iosize - 1;
    }
    const int64_t bn = ap->a_bn;
    if (bn >= 0 && bn < EXT2_NDADDR) {
        const uint32_t* db = ip->i_din.e2fs_din->i_block;
        if (const int error = check_ptr(ip, db[bn]); error != 0) return error;
        *ap->a_bnp = to_sector(ip->i_e2fs, db[bn]);
        if (db[bn] != 0 && ap->a_runp != nullptr) extend_run(ip->i_e2fs, db, static_cast<int>(bn), EXT2_NDADDR, maxrun, ap->a_runp);
        return 0;
    }
    return bmap_indirect(vp, bn, ap->a_bnp, ap->a_runp, maxrun);
}
