// Backing store for one logical block of an ext2 file: the data block and
// every missing indirect block on the way.  A new indirect block is on the
// disk, zeroed, before any pointer to it is stored, so that no pointer ever
// reaches garbage; a failure half way gives back everything the call
// allocated.

#include <stdint.h>

#include "fs/ext2fs/ext2fs.h"
#include "fs/ext2fs/ext2fs_alloc_int.h"
#include "fs/ext2fs/ext2fs_dinode.h"
#include "fs/ext2fs/ext2fs_extern.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"
#include "vfs/miscfs/genfs/genfs_node.h"

using namespace ext2fs_blk;

namespace {

// A buffer for logical block lbn at disk block b, zero-filled when asked;
// ENOMEM when the cache has none to give.
int new_buf(struct inode* ip, int64_t lbn, uint32_t b, bool clear, struct buf** bpp) {
    struct ext2fs_state* fs = ip->i_e2fs;
    struct buf* bp = getblk(ITOV(ip), lbn, fs->e2s_bsize, 0, 0);
    *bpp = bp;
    if (bp == nullptr) return ENOMEM;
    bp->b_blkno = EXT2_FSBTODB(fs, b);
    if (clear) {
        memset(bp->b_data, 0, static_cast<size_t>(bp->b_bcount));
        bp->b_resid = 0;
    }
    return 0;
}

// Writes a changed indirect block as BALLOC_SYNC asks: at once, or later.
int write_meta(struct buf* bp, int flags) {
    if (flags & BALLOC_SYNC) return bwrite(bp);
    bdwrite(bp);
    return 0;
}

int balloc_direct(struct inode* ip, int64_t bn, kauth_cred_t cred, struct buf** bpp, int flags) {
    struct ext2fs_state* fs = ip->i_e2fs;
    uint32_t* db = ip->i_din.e2fs_din->i_block;
    if (db[bn] != 0) {
        if (const int error = check_ptr(ip, db[bn]); error != 0) return error;
        if (bpp == nullptr) return 0;
        return bread(ITOV(ip), bn, fs->e2s_bsize, nullptr, B_MODIFY, bpp);
    }
    int64_t nb;
    int error = ext2fs_alloc(ip, bn, ext2fs_blkpref(ip, bn, static_cast<int>(bn), db), cred, &nb);
    if (error != 0) return error;
    if (bpp != nullptr) {
        error = new_buf(ip, bn, static_cast<uint32_t>(nb), (flags & BALLOC_CLRBUF) != 0, bpp);
        if (error != 0) {
            ext2fs_blkfree(ip, nb);
            (void)ext2fs_setnblock(ip, ext2fs_nblock(ip) - btodb(fs->e2s_bsize));
            return error;
        }
    }
    ip->i_ext.e2fs_last_lblk = bn;
    ip->i_ext.e2fs_last_blk = nb;
    db[bn] = static_cast<uint32_t>(nb);
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    return 0;
}

// What an indirect allocation has done so far, for the unwinding.
struct chain_state {
    struct indir chain[EXT2_NIADDR + 2];
    int num = 0;
    int64_t newblks[EXT2_NIADDR + 1];
    int nnew = 0;
    int unwindidx = -1;
};

// Takes the blocks of a new indirect chain back: first the one pointer
// that linked it (so nothing on the way names a freed block), then the
// chain's cached buffers, then the blocks and their count.  Returns the
// error that started the unwinding, or EIO when the linking pointer could
// not be reached.
int unwind(struct inode* ip, chain_state* cs, int error, int flags) {
    struct ext2fs_state* fs = ip->i_e2fs;
    struct vnode* vp = ITOV(ip);
    if (cs->unwindidx == 0) {
        ip->i_din.e2fs_din->i_block[EXT2_NDADDR + cs->chain[0].in_off] = 0;
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
    } else if (cs->unwindidx > 0) {
        const struct indir* u = &cs->chain[cs->unwindidx];
        struct buf* bp;
        if (const int r = bread(vp, u->in_lbn, fs->e2s_bsize, nullptr, B_MODIFY, &bp); r != 0) {
            // The parent still names the new chain: its blocks stay
            // allocated rather than freed under a live pointer.
            return ext2fs_fserr_corrupt(fs, "Could not unwind indirect block, error %d", r);
        }
        static_cast<uint32_t*>(bp->b_data)[u->in_off] = 0;
        (void)write_meta(bp, flags);
    }
    if (cs->unwindidx >= 0) {
        for (int k = cs->unwindidx + 1; k <= cs->num; k++) {
            struct buf* bp = getblk(vp, cs->chain[k].in_lbn, fs->e2s_bsize, 0, 0);
            if (bp != nullptr) brelse(bp, BC_INVAL);
        }
    }
    for (int k = 0; k < cs->nnew; k++) ext2fs_blkfree(ip, cs->newblks[k]);
    if (cs->nnew > 0) {
        (void)ext2fs_setnblock(ip, ext2fs_nblock(ip) - cs->nnew * btodb(fs->e2s_bsize));
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
    }
    return error;
}

// A new, zeroed indirect block for chain entry lbn, on the disk before it
// is linked.  *nbp is the block (recorded for unwinding even when its
// write failed).
int new_indirect(struct inode* ip, chain_state* cs, int64_t bn, int64_t lbn, kauth_cred_t cred, int64_t* nbp) {
    int error = ext2fs_alloc(ip, bn, ext2fs_blkpref(ip, bn, 0, nullptr), cred, nbp);
    if (error != 0) return error;
    cs->newblks[cs->nnew++] = *nbp;
    ip->i_ext.e2fs_last_blk = *nbp;
    struct buf* bp;
    error = new_buf(ip, lbn, static_cast<uint32_t>(*nbp), true, &bp);
    if (error != 0) return error;
    return bwrite(bp);
}

// Walks the chain from level 1 down, making missing indirect blocks; on
// success *bpp holds the last level's block.
int walk_chain(struct inode* ip, chain_state* cs, int64_t bn, kauth_cred_t cred, int flags, struct buf** bpp) {
    struct ext2fs_state* fs = ip->i_e2fs;
    struct vnode* vp = ITOV(ip);
    *bpp = nullptr;
    for (int i = 1;; i++) {
        struct buf* bp;
        int error = bread(vp, cs->chain[i].in_lbn, fs->e2s_bsize, nullptr, 0, &bp);
        if (error != 0) return error;
        auto* bap = static_cast<uint32_t*>(bp->b_data);
        const uint32_t nb = bap[cs->chain[i].in_off];
        if (error = check_ptr(ip, nb); error != 0) {
            brelse(bp, 0);
            return error;
        }
        if (i == cs->num) {
            *bpp = bp;
            return 0;
        }
        if (nb != 0) {
            brelse(bp, 0);
            continue;
        }
        int64_t newb;
        error = new_indirect(ip, cs, bn, cs->chain[i + 1].in_lbn, cred, &newb);
        if (error != 0) {
            brelse(bp, 0);
            return error;
        }
        if (cs->unwindidx < 0) cs->unwindidx = i;
        bap[cs->chain[i].in_off] = static_cast<uint32_t>(newb);
        if (error = write_meta(bp, flags); error != 0) return error;
    }
}

int balloc_indirect(struct inode* ip, int64_t bn, kauth_cred_t cred, struct buf** bpp, int flags) {
    struct ext2fs_state* fs = ip->i_e2fs;
    struct vnode* vp = ITOV(ip);
    chain_state cs;
    int error = ufs_getlbns(vp, bn, cs.chain, &cs.num);
    if (error != 0) return error;
    cs.num -= 1;
    if (cs.num < 1) panic("ext2fs_balloc: ufs_getlbns returned indirect block");

    uint32_t* top = &ip->i_din.e2fs_din->i_block[EXT2_NDADDR + cs.chain[0].in_off];
    if (error = check_ptr(ip, *top); error != 0) return error;
    if (*top == 0) {
        int64_t nb;
        error = new_indirect(ip, &cs, bn, cs.chain[1].in_lbn, cred, &nb);
        if (error != 0) return unwind(ip, &cs, error, flags);
        *top = static_cast<uint32_t>(nb);
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
        cs.unwindidx = 0;
    }

    struct buf* ibp;
    error = walk_chain(ip, &cs, bn, cred, flags, &ibp);
    if (error != 0) return unwind(ip, &cs, error, flags);
    auto* bap = static_cast<uint32_t*>(ibp->b_data);
    const int off = cs.chain[cs.num].in_off;
    if (bap[off] != 0) {
        const uint32_t nb = bap[off];
        brelse(ibp, 0);
        if (bpp == nullptr) return 0;
        if (flags & BALLOC_CLRBUF)
            error = bread(vp, bn, fs->e2s_bsize, nullptr, B_MODIFY, bpp);
        else
            error = new_buf(ip, bn, nb, false, bpp);
        return error != 0 ? unwind(ip, &cs, error, flags) : 0;
    }

    int64_t nb;
    error = ext2fs_alloc(ip, bn, ext2fs_blkpref(ip, bn, off, bap), cred, &nb);
    if (error == 0) {
        cs.newblks[cs.nnew++] = nb;
        if (bpp != nullptr) error = new_buf(ip, bn, static_cast<uint32_t>(nb), (flags & BALLOC_CLRBUF) != 0, bpp);
    }
    if (error != 0) {
        brelse(ibp, 0);
        return unwind(ip, &cs, error, flags);
    }
    ip->i_ext.e2fs_last_lblk = bn;
    ip->i_ext.e2fs_last_blk = nb;
    bap[off] = static_cast<uint32_t>(nb);
    // A synchronous caller must learn that the pointer may not be on the
    // disk; the block then stays allocated, never shared.
    error = write_meta(ibp, flags);
    if (error != 0 && bpp != nullptr && *bpp != nullptr) {
        brelse(*bpp, BC_INVAL);
        *bpp = nullptr;
    }
    return error;
}

}  // namespace

int ext2fs_balloc(struct inode* ip, int64_t bn, int size, kauth_cred_t cred, struct buf** bpp, int flags) {
    (void)size;
    if (bpp != nullptr) *bpp = nullptr;
    if (bn < 0) return EFBIG;
    if (bn < EXT2_NDADDR) return balloc_direct(ip, bn, cred, bpp, flags);
    return balloc_indirect(ip, bn, cred, bpp, flags);
}

int ext2fs_gop_alloc(struct vnode* vp, off_t off, off_t len, int flags, kauth_cred_t cred) {
    struct inode* ip = VTOI(vp);
    struct ext2fs_state* fs = ip->i_e2fs;
    const off_t delta = off & fs->e2s_qbmask;
    off -= delta;
    len += delta;
    while (len > 0) {
        const off_t bsize = fs->e2s_bsize;
        const off_t chunk = len < bsize ? len : bsize;
        // The size a chunk would give is set before its block is
        // allocated: a size the inode cannot hold (EFBIG) then leaves no
        // block behind that the size does not reach.
        const uint64_t osize = ext2fs_size(ip);
        const uint64_t end = static_cast<uint64_t>(off + chunk);
        if (osize < end) {
            if (const int error = ext2fs_setsize(ip, end); error != 0) return error;
        }
        if (const int error = ext2fs_balloc(ip, off >> fs->e2s_bshift, static_cast<int>(chunk), cred, nullptr, flags);
            error != 0) {
            if (osize < end) (void)ext2fs_setsize(ip, osize);
            return error;
        }
        off += chunk;
        len -= chunk;
    }
    return 0;
}

extern "C" {
const struct genfsops ext2fs_genfsops = {
    .gop_size = genfs_size,
    .gop_alloc = ext2fs_gop_alloc,
    .gop_write = genfs_gop_write,
    .gop_markupdate = ufs_gop_markupdate,
};
}
