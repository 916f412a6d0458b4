// Changing the length of an ext2 file.  Shrinking is ordered for crash
// safety: the inode with its cut pointers is on the disk before any block
// it named is freed, and an indirect block is cleared on the disk before
// its children are released, so a crash can leak blocks but never leave a
// pointer to a freed one.  Every pointer the cut will follow or free is
// read and checked first: a damaged tree fails the call with EIO before
// anything changes.

#include <stdint.h>

#include <machine/param.h>

#include "fs/ext2fs/ext2fs.h"
#include "fs/ext2fs/ext2fs_alloc_int.h"
#include "fs/ext2fs/ext2fs_dinode.h"
#include "fs/ext2fs/ext2fs_extern.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/genfs/genfs_node.h"

using namespace ext2fs_blk;

namespace {

constexpr int kSingle = 0;
constexpr int kTriple = 2;

inline int64_t nindir(const struct inode* ip) { return static_cast<int64_t>(ip->i_mstate->ms_nindir); }
inline int64_t blk_sectors(const struct ext2fs_state* fs) { return btodb(fs->e2s_bsize); }

// The indirect block lbn at sector dbn, read unless the cache holds it.
// On error nothing is held.
int read_indirect(struct inode* ip, int64_t lbn, int64_t dbn, struct buf** bpp) {
    struct vnode* vp = ITOV(ip);
    struct buf* bp = getblk(vp, lbn, ip->i_e2fs->e2s_bsize, 0, 0);
    if (bp == nullptr) return ENOMEM;
    if ((bp->b_oflags & (BO_DONE | BO_DELWRI)) == 0) {
        if (curlwp != nullptr) curlwp->l_ru.ru_inblock++;
        if (bp->b_bcount > bp->b_bufsize) panic("ext2fs_indirtrunc: bad buffer size");
        bp->b_flags |= B_READ;
        bp->b_blkno = dbn;
        bp->b_prio = BPRIO_TIMECRITICAL;
        VOP_STRATEGY(vp, bp);
        if (const int error = biowait(bp); error != 0) {
            brelse(bp, 0);
            return error;
        }
    }
    *bpp = bp;
    return 0;
}

inline int64_t level_factor(const struct inode* ip, int level) {
    int64_t factor = 1;
    for (int i = kSingle; i < level; i++) factor *= nindir(ip);
    return factor;
}

// Reads the part of the tree under indirect block lbn that cutting it to
// lastbn will visit and checks every pointer there.  The blocks stay in
// the cache for the cut itself.
int tree_sound(struct inode* ip, int64_t lbn, uint32_t b, int64_t lastbn, int level) {
    struct ext2fs_state* fs = ip->i_e2fs;
    const int64_t n = nindir(ip);
    const int64_t factor = level_factor(ip, level);
    const int64_t last = lastbn > 0 ? lastbn / factor : lastbn;
    struct buf* bp;
    int error = read_indirect(ip, lbn, EXT2_FSBTODB(fs, b), &bp);
    if (error != 0) return error;
    auto* copy = static_cast<uint32_t*>(kmem_alloc(static_cast<size_t>(fs->e2s_bsize), KM_SLEEPOK));
    memcpy(copy, bp->b_data, static_cast<size_t>(fs->e2s_bsize));
    brelse(bp, 0);
    int64_t nlbn = lbn + 1 - (n - 1) * factor;
    for (int64_t i = n - 1; i >= 0 && i >= last && error == 0; i--, nlbn += factor) {
        error = check_ptr(ip, copy[i]);
        if (error != 0 || copy[i] == 0 || level == kSingle) continue;
        error = tree_sound(ip, nlbn, copy[i], i == last ? lastbn % factor : -1, level - 1);
    }
    kmem_free(copy, static_cast<size_t>(fs->e2s_bsize));
    return error;
}

// Where a truncation to length cuts: the last block kept (-1 for none)
// and, per level of indirection, the last block kept under that level's
// tree (negative when the whole tree goes) and the tree's logical number.
struct cut_plan {
    int64_t lastblock;
    int64_t lastiblock[EXT2_NIADDR];
    int64_t indir_lbn[EXT2_NIADDR];
};

cut_plan plan_cut(const struct inode* ip, uint64_t length) {
    const struct ext2fs_state* fs = ip->i_e2fs;
    const int64_t n = nindir(ip);
    cut_plan c;
    c.lastblock = static_cast<int64_t>((length + static_cast<uint64_t>(fs->e2s_bsize) - 1) >> fs->e2s_bshift) - 1;
    c.lastiblock[0] = c.lastblock - EXT2_NDADDR;
    c.lastiblock[1] = c.lastiblock[0] - n;
    c.lastiblock[2] = c.lastiblock[1] - n * n;
    c.indir_lbn[0] = -EXT2_NDADDR;
    c.indir_lbn[1] = c.indir_lbn[0] - n - 1;
    c.indir_lbn[2] = c.indir_lbn[1] - n * n - 1;
    return c;
}

// Checks, before anything changes, every pointer that shrinking to the
// plan will follow or free.
int trees_sound(struct inode* ip, const cut_plan& c) {
    const uint32_t* blk = ip->i_din.e2fs_din->i_block;
    for (int i = EXT2_NDADDR - 1; i > c.lastblock; i--)
        if (const int error = check_ptr(ip, blk[i]); error != 0) return error;
    for (int level = kTriple; level >= kSingle; level--) {
        const uint32_t b = blk[EXT2_NDADDR + level];
        if (int error = check_ptr(ip, b); error != 0) return error;
        if (b != 0) {
            const int64_t last = c.lastiblock[level] < 0 ? -1 : c.lastiblock[level];
            if (int error = tree_sound(ip, c.indir_lbn[level], b, last, level); error != 0) return error;
        }
        if (c.lastiblock[level] >= 0) break;
    }
    return 0;
}

// Zeroes, in the page cache, the cut-off part of the block that keeps the
// new last byte and the rest of its page, so that a later growth reads
// zeros there: a page holding several blocks keeps the bytes of the freed
// ones, which discarding whole pages from the next block on does not
// reach.  A hole's own bytes are zeros already.
void zero_tail(struct vnode* vp, struct inode* ip, uint64_t length, uint64_t osize) {
    struct ext2fs_state* fs = ip->i_e2fs;
    const uint64_t qbmask = static_cast<uint64_t>(fs->e2s_qbmask);
    const uint64_t eob = (length | qbmask) + 1;
    uint64_t start = length;
    if ((length & qbmask) != 0) {
        int64_t sector;
        if (VOP_BMAP(vp, static_cast<int64_t>(length >> fs->e2s_bshift), nullptr, &sector, nullptr) != 0 ||
            sector == -1)
            start = eob;
    }
    uint64_t eoz = (length & PAGE_MASK) != 0 ? (length | PAGE_MASK) + 1 : length;
    if ((length & qbmask) != 0 && eoz < eob) eoz = eob;
    if (eoz > osize) eoz = osize;
    if (eoz <= start) return;
    int unmap;
    {
        mutex_guard g(vp->v_interlock);
        unmap = (vp->v_iflag & VI_TEXT) ? UBC_UNMAP : 0;
    }
    ubc_zerorange(&vp->v_uobj, static_cast<int64_t>(start), static_cast<size_t>(eoz - start), unmap);
}

int truncate_symlink(struct vnode* vp, struct inode* ip) {
    struct ext2fs_dinode* din = ip->i_din.e2fs_din;
    size_t n = static_cast<size_t>(ext2fs_size(ip));
    if (n > sizeof(din->i_block)) n = sizeof(din->i_block);
    memset(din->i_block, 0, n);
    (void)ext2fs_setsize(ip, 0);
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    return ext2fs_update(vp, nullptr, nullptr, 0);
}

int grow(struct vnode* vp, struct inode* ip, uint64_t length, int ioflag, kauth_cred_t cred) {
    const uint64_t osize = ext2fs_size(ip);
    const int aflag = (ioflag & IO_SYNC) ? BALLOC_SYNC : 0;
    uvm_vnp_setwritesize(vp, static_cast<int64_t>(length));
    const int error = ufs_balloc_range(vp, static_cast<off_t>(length - 1), 1, cred, aflag);
    if (error != 0) {
        (void)ext2fs_truncate(vp, static_cast<off_t>(osize), ioflag, cred);
        return error;
    }
    uvm_vnp_setsize(vp, static_cast<int64_t>(length));
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    return ext2fs_update(vp, nullptr, nullptr, 0);
}

// Frees what the written inode no longer names, working from the old
// pointers; the sectors released.
int64_t free_cut(struct inode* ip, cut_plan& c, int* allerror) {
    struct ext2fs_state* fs = ip->i_e2fs;
    uint32_t* blk = ip->i_din.e2fs_din->i_block;
    int64_t released = 0;
    for (int level = kTriple; level >= kSingle; level--) {
        const uint32_t b = blk[EXT2_NDADDR + level];
        if (b != 0) {
            int64_t count;
            const int error = ext2fs_indirtrunc(ip, c.indir_lbn[level], EXT2_FSBTODB(fs, b), c.lastiblock[level], level,
                                                &count);
            if (error != 0 && *allerror == 0) *allerror = error;
            released += count;
            if (c.lastiblock[level] < 0) {
                blk[EXT2_NDADDR + level] = 0;
                ext2fs_blkfree(ip, b);
                released += blk_sectors(fs);
            }
        }
        if (c.lastiblock[level] >= 0) return released;
    }
    for (int64_t i = EXT2_NDADDR - 1; i > c.lastblock; i--) {
        const uint32_t b = blk[i];
        if (b == 0) continue;
        blk[i] = 0;
        ext2fs_blkfree(ip, b);
        released += blk_sectors(fs);
    }
    return released;
}

int shrink(struct vnode* vp, struct inode* ip, uint64_t length) {
    struct ext2fs_state* fs = ip->i_e2fs;
    uint32_t* blk = ip->i_din.e2fs_din->i_block;
    const uint64_t osize = ext2fs_size(ip);
    cut_plan c = plan_cut(ip, length);
    if (const int error = trees_sound(ip, c); error != 0) return error;

    if (vp->v_type == VREG) zero_tail(vp, ip, length, osize);
    genfs_node_wrlock(vp);
    (void)ext2fs_setsize(ip, length);
    uvm_vnp_setsize(vp, static_cast<int64_t>(length));

    uint32_t saved[EXT2_N_BLOCKS];
    memcpy(saved, blk, sizeof(saved));
    bool cut = false;
    for (int level = kTriple; level >= kSingle; level--) {
        if (c.lastiblock[level] < 0 && blk[EXT2_NDADDR + level] != 0) {
            blk[EXT2_NDADDR + level] = 0;
            c.lastiblock[level] = -1;
            cut = true;
        }
    }
    for (int64_t i = EXT2_NDADDR - 1; i > c.lastblock; i--) {
        if (blk[i] != 0) {
            blk[i] = 0;
            cut = true;
        }
    }
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    int allerror = 0;
    if (cut && !fs->e2s_read_only) allerror = ext2fs_update(vp, nullptr, nullptr, UPDATE_WAIT);

    // Work from the old pointers and size again: what is freed below is
    // exactly what the written inode no longer names.
    memcpy(blk, saved, sizeof(saved));
    (void)ext2fs_setsize(ip, osize);
    if (const int error = vtruncbuf(vp, c.lastblock + 1, false, 0); error != 0 && allerror == 0) allerror = error;

    const int64_t released = free_cut(ip, c, &allerror);
    (void)ext2fs_setsize(ip, length);
    const int64_t held = static_cast<int64_t>(ext2fs_nblock(ip));
    // A damaged count must not wrap around to a huge one.
    const int blkerror = ext2fs_setnblock(ip, static_cast<uint64_t>(held > released ? held - released : 0));
    genfs_node_unlock(vp);
    ip->i_flag |= IN_CHANGE;
    return blkerror != 0 ? blkerror : allerror;
}

}  // namespace

int ext2fs_indirtrunc(struct inode* ip, int64_t lbn, int64_t dbn, int64_t lastbn, int level, int64_t* countp) {
    struct ext2fs_state* fs = ip->i_e2fs;
    const int64_t n = nindir(ip);
    const int64_t factor = level_factor(ip, level);
    const int64_t last = lastbn > 0 ? lastbn / factor : lastbn;
    const size_t bsize = static_cast<size_t>(fs->e2s_bsize);
    *countp = 0;
    struct buf* bp;
    int error = read_indirect(ip, lbn, dbn, &bp);
    if (error != 0) return error;

    int allerror = 0;
    auto* bap = static_cast<uint32_t*>(bp->b_data);
    uint32_t* copy = nullptr;
    bool cut_written = true;
    if (lastbn >= 0) {
        copy = static_cast<uint32_t*>(kmem_alloc(bsize, KM_SLEEPOK));
        memcpy(copy, bap, bsize);
        for (int64_t i = last + 1; i < n; i++) bap[i] = 0;
        if (error = bwrite(bp); error != 0) {
            // The block on the disk may still name the children: they
            // stay allocated rather than freed under a live pointer.
            allerror = error;
            cut_written = false;
        }
        bap = copy;
    }

    int64_t released = 0;
    int64_t i = n - 1;
    int64_t nlbn = lbn + 1 - i * factor;
    for (; i > last; i--, nlbn += factor) {
        const uint32_t nb = bap[i];
        if (nb == 0 || !cut_written) continue;
        if (level > kSingle) {
            int64_t count;
            if (error = ext2fs_indirtrunc(ip, nlbn, EXT2_FSBTODB(fs, nb), -1, level - 1, &count); error != 0)
                allerror = error;
            released += count;
        }
        ext2fs_blkfree(ip, nb);
        released += blk_sectors(fs);
    }
    if (level > kSingle && lastbn >= 0 && bap[last] != 0) {
        int64_t count;
        if (error = ext2fs_indirtrunc(ip, nlbn, EXT2_FSBTODB(fs, bap[last]), lastbn % factor, level - 1, &count);
            error != 0)
            allerror = error;
        released += count;
    }

    if (copy != nullptr)
        kmem_free(copy, bsize);
    else
        brelse(bp, BC_INVAL);
    *countp = released;
    return allerror;
}

int ext2fs_truncate(struct vnode* vp, off_t length, int ioflag, kauth_cred_t cred) {
    struct inode* ip = VTOI(vp);
    struct ufs_mount_state* ms = ip->i_mstate;
    if (vp->v_type == VCHR || vp->v_type == VBLK || vp->v_type == VFIFO || vp->v_type == VSOCK) return 0;
    if (length < 0) return EINVAL;
    const uint64_t size = ext2fs_size(ip);
    if (vp->v_type == VLNK && (size < static_cast<uint64_t>(ms->ms_maxsymlinklen) || ext2fs_nblock(ip) == 0))
        return truncate_symlink(vp, ip);
    if (size == static_cast<uint64_t>(length)) {
        uvm_vnp_setsize(vp, length);
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
        return ext2fs_update(vp, nullptr, nullptr, 0);
    }
    if (static_cast<uint64_t>(length) > ms->ms_maxfilesize) return EFBIG;
    if (static_cast<uint64_t>(length) > size) return grow(vp, ip, static_cast<uint64_t>(length), ioflag, cred);
    return shrink(vp, ip, static_cast<uint64_t>(length));
}
