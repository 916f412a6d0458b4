// Whole-block tests and updates in a group's free-fragment map, the
// free-run and cluster counts that must follow every map change, loading
// an on-disk inode into its in-core copy, and getting a buffer that
// snapshots may save first.
//
// The map routines touch only the group header the caller holds busy;
// ffs_clusteracct also writes fs_maxcluster, so the caller holds ms_lock
// for it (the allocation and freeing paths already do).

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufsmount.h"

namespace {

// Where block h's fs_frag bits lie in a free-fragment map: 8 >> fragshift
// blocks share a byte.  Any other shift is an in-core inconsistency (a
// mount refuses it).
struct block_bits {
    int32_t byte;
    uint8_t mask;
};

block_bits bits_of(const struct fs* fs, int32_t h, const char* who) {
    const int shift = static_cast<int>(fs->fs_fragshift);
    if (shift < 0 || shift > 3) panic("%s: unknown fs_fragshift %d", who, shift);
    const int per_byte = 3 - shift;  // log2 of the blocks in one byte
    const int slot = h & ((1 << per_byte) - 1);
    return {h >> per_byte, static_cast<uint8_t>(((1u << (1 << shift)) - 1) << (slot << shift))};
}

}  // namespace

bool ffs_isblock(const struct fs* fs, const uint8_t* cp, int32_t h) {
    const block_bits b = bits_of(fs, h, "ffs_isblock");
    return (cp[b.byte] & b.mask) == b.mask;
}

bool ffs_isfreeblock(const struct fs* fs, const uint8_t* cp, int32_t h) {
    const block_bits b = bits_of(fs, h, "ffs_isfreeblock");
    return (cp[b.byte] & b.mask) == 0;
}

void ffs_clrblock(const struct fs* fs, uint8_t* cp, int32_t h) {
    const block_bits b = bits_of(fs, h, "ffs_clrblock");
    cp[b.byte] &= static_cast<uint8_t>(~b.mask);
}

void ffs_setblock(const struct fs* fs, uint8_t* cp, int32_t h) {
    const block_bits b = bits_of(fs, h, "ffs_setblock");
    cp[b.byte] |= b.mask;
}

void ffs_fragacct(const struct fs* fs, int fragmap, uint32_t fraglist[], int cnt) {
    // The table says which run lengths occur at all, so most lengths cost
    // one bit test; a run of fs_frag (a whole free block) is not a
    // fragment run and is never counted.
    const int inblk = static_cast<int>(fragtbl[fs->fs_frag][fragmap]) << 1;
    fragmap <<= 1;
    for (int siz = 1; siz < fs->fs_frag; siz++) {
        if ((inblk & (1 << (siz + (fs->fs_frag % 8)))) == 0) continue;
        int field = around[siz];
        int subfield = inside[siz];
        for (int pos = siz; pos <= fs->fs_frag; pos++) {
            if ((fragmap & field) == subfield) {
                fraglist[siz] += cnt;
                pos += siz;
                field <<= siz;
                subfield <<= siz;
            }
            field <<= 1;
            subfield <<= 1;
        }
    }
}

void ffs_clusteracct(struct fs* fs, struct cg* cgp, int32_t blkno, int cnt) {
    if (fs->fs_contigsumsize <= 0) return;
    uint8_t* freemapp = cg_clustersfree(cgp);
    int32_t* sump = cg_clustersum(cgp);
    const int32_t nblks = cgp->cg_nclusterblks;
    if (blkno < 0 || blkno >= nblks) return;

    auto is_set = [freemapp](int32_t i) { return (freemapp[i >> 3] >> (i & 7)) & 1; };
    if (cnt > 0)
        freemapp[blkno >> 3] |= static_cast<uint8_t>(1 << (blkno & 7));
    else
        freemapp[blkno >> 3] &= static_cast<uint8_t>(~(1 << (blkno & 7)));

    int32_t start = blkno + 1;
    int32_t end = start + fs->fs_contigsumsize;
    if (end > nblks) end = nblks;
    int32_t i = start;
    while (i < end && is_set(i)) i++;
    const int32_t forw = i - start;

    start = blkno - 1;
    end = start - fs->fs_contigsumsize;
    if (end < 0) end = -1;
    i = start;
    while (i > end && is_set(i)) i--;
    const int32_t back = start - i;

    i = back + forw + 1;
    if (i > fs->fs_contigsumsize) i = fs->fs_contigsumsize;
    sump[i] += cnt;
    if (back > 0) sump[back] -= cnt;
    if (forw > 0) sump[forw] -= cnt;

    for (i = fs->fs_contigsumsize; i > 0; i--)
        if (sump[i] != 0) break;
    fs->fs_maxcluster[cgp->cg_cgx] = i;
}

void ffs_load_inode(struct buf* bp, struct inode* ip, struct fs* fs, ino_t ino) {
    if (ip->i_mstate->ms_fstype == UFS1) {
        struct ufs1_dinode* dp1 = static_cast<struct ufs1_dinode*>(bp->b_data) + ino_to_fsbo(fs, ino);
        *ip->i_din.ffs1_din = *dp1;
        const struct ufs1_dinode* d = ip->i_din.ffs1_din;
        ip->i_mode = d->di_mode;
        ip->i_nlink = d->di_nlink;
        ip->i_size = d->di_size;
        ip->i_flags = d->di_flags;
        ip->i_gen = d->di_gen;
        ip->i_uid = d->di_uid;
        ip->i_gid = d->di_gid;
    } else {
        struct ufs2_dinode* dp2 = static_cast<struct ufs2_dinode*>(bp->b_data) + ino_to_fsbo(fs, ino);
        *ip->i_din.ffs2_din = *dp2;
        const struct ufs2_dinode* d = ip->i_din.ffs2_din;
        ip->i_mode = d->di_mode;
        ip->i_nlink = d->di_nlink;
        ip->i_size = d->di_size;
        ip->i_flags = d->di_flags;
        ip->i_gen = d->di_gen;
        ip->i_uid = d->di_uid;
        ip->i_gid = d->di_gid;
    }
}

int ffs_getblk(struct vnode* vp, ufs_daddr_t lblkno, ufs_daddr_t blkno, int size, bool clearbuf, struct buf** bpp) {
    struct buf* bp = getblk(vp, lblkno, size, 0, 0);
    *bpp = bp;
    if (bp == nullptr) return ENOMEM;
    if (blkno != FFS_NOBLK) bp->b_blkno = blkno;
    if (clearbuf) {
        memset(bp->b_data, 0, bp->b_bcount);
        bp->b_resid = 0;
    }
    // A buffer whose disk address is still unknown holds nothing a
    // snapshot could need.
    if (bp->b_blkno >= 0) {
        const int error = fscow_run(bp, false);
        if (error != 0) {
            brelse(bp, BC_INVAL);
            *bpp = nullptr;
            return error;
        }
    }
    return 0;
}
