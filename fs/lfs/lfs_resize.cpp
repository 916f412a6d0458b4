// Changing the number of segments of a mounted file system.  The segment
// table sits between the cleaner information and the inode map inside the
// ifile, so a table that needs more or fewer blocks moves the whole map.
//
// The segment lock keeps writers out, and ifile_lock held exclusive keeps
// record readers out, while the tables move.  The record helpers take
// ifile_lock themselves, so the moves here read the ifile directly, and
// the truncation and the cleaner-information update, which go through
// those helpers, come after the lock is given back.
#include <stddef.h>
#include <stdint.h>

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/lfs_vfsops_int.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/rwlock.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "uvm/uvm_extern.h"
#include "vfs/vfs_internal.h"

namespace {

// What the removed segments held, counted before anything changes.
struct removed_segs {
    int64_t sb_bytes;        // superblock areas in them
    int64_t clean;           // of them, segments not dirty
    int64_t clean_sb_bytes;  // superblock areas in those
    int64_t meta_frags;      // summaries and inode blocks of the dirty ones
};

int64_t seg_meta_frags(const struct lfs_superblock* sb, const struct lfs_segusage* su) {
    const int64_t sum = (static_cast<int64_t>(sb->summary_size) + static_cast<int64_t>(sb->frag_mask)) >> sb->frag_shift;
    const int64_t ino = (static_cast<int64_t>(sb->inode_block_size) + static_cast<int64_t>(sb->frag_mask)) >> sb->frag_shift;
    return su->su_nsums * sum + su->su_ninos * ino;
}

int check_removed(struct lfs_fs* fs, uint32_t from, uint32_t to, struct removed_segs* r) {
    for (uint32_t sn = from; sn < to; sn++) {
        struct buf* bp = nullptr;
        const struct lfs_segusage* su = lfs_seguse_get(fs, sn, &bp);
        const uint32_t flags = su->su_flags;
        const bool busy = su->su_nbytes != 0 || (flags & SEGUSE_INVAL) == 0;
        const int64_t sbb = (flags & SEGUSE_SUPERBLOCK) ? LFS_SBPAD : 0;
        const int64_t meta = (flags & SEGUSE_DIRTY) ? seg_meta_frags(&fs->sb, su) : 0;
        brelse(bp, 0);
        if (busy) return EBUSY;
        r->sb_bytes += sbb;
        r->meta_frags += meta;
        if ((flags & SEGUSE_DIRTY) == 0) {
            r->clean++;
            r->clean_sb_bytes += sbb;
        }
    }
    return 0;
}

int ifile_bread(struct lfs_fs* fs, int64_t lbn, struct buf** bpp) {
    *bpp = nullptr;
    return bread(fs->ifile_vnode, lbn, static_cast<int>(fs->sb.block_size), NOCRED, 0, bpp);
}

struct buf* ifile_block(struct lfs_fs* fs, int64_t lbn, const char* msg) {
    struct buf* bp = nullptr;
    if (ifile_bread(fs, lbn, &bp) != 0) panic("%s", msg);
    return bp;
}

void copy_block(struct lfs_fs* fs, int64_t src, int64_t dst) {
    struct buf* dbp = ifile_block(fs, dst, "resize: bread dst blk failed");
    struct buf* sbp = ifile_block(fs, src, "resize: bread src blk failed");
    memcpy(dbp->b_data, sbp->b_data, fs->sb.block_size);
    brelse(sbp, 0);
    (void)lfs_bwrite_ext(dbp, 0);
}

void extend_ifile(struct lfs_fs* fs, int64_t len, int64_t d) {
    struct vnode* ivp = fs->ifile_vnode;
    struct lfs_inode* ip = LFS_VTOI(ivp);
    const int64_t bsize = fs->sb.block_size;
    for (int64_t i = 0; i < d; i++) {
        struct buf* bp = nullptr;
        if (lfs_balloc(ivp, static_cast<off_t>((len + i) * bsize), static_cast<int>(bsize), NOCRED, 0, &bp) != 0)
            panic("balloc extending ifile");
        memset(bp->b_data, 0, static_cast<size_t>(bsize));
        (void)lfs_bwrite_ext(bp, 0);
    }
    ip->i_size += static_cast<uint64_t>(d * bsize);
    ip->i_din->di_size = ip->i_size;
    uvm_vnp_setsize(ivp, static_cast<int64_t>(ip->i_size));
}

// The inode map starts d blocks later (d < 0: earlier); copies run away
// from the overlap so that no block is overwritten before it is read.
void move_map(struct lfs_fs* fs, int64_t newend, int64_t len, int64_t d) {
    // Copying a block onto itself would wait on its own busy buffer.
    if (d == 0) return;
    if (d < 0) {
        for (int64_t i = newend; i < len + d; i++) copy_block(fs, i - d, i);
    } else {
        for (int64_t i = len + d - 1; i >= newend; i--) copy_block(fs, i - d, i);
    }
}

// Every record from segment `from` to the end of the table's last block:
// a grown table must not keep inode-map bytes as segment records.  The new
// segments' records are written back like any other, so with no live bytes
// they carry the empty flag (a segment removed and grown back included).
void clear_records(struct lfs_fs* fs, uint32_t from, uint32_t to, int64_t newend) {
    const uint32_t per = fs->sb.segusage_per_block;
    const size_t rsize = lfs_segusage_size(&fs->sb);
    const int64_t first = fs->sb.cleaner_info_blocks + from / per;
    for (int64_t lbn = first; lbn < newend; lbn++) {
        struct buf* bp = nullptr;
        const int error = ifile_bread(fs, lbn, &bp);
        if (error != 0) panic("lfs: ifile read: %d", error);
        const size_t start = lbn == first ? (from % per) * rsize : 0;
        auto* data = static_cast<uint8_t*>(bp->b_data);
        memset(data + start, 0, per * rsize - start);
        const uint64_t base = static_cast<uint64_t>(lbn - fs->sb.cleaner_info_blocks) * per;
        for (uint32_t i = static_cast<uint32_t>(start / rsize); i < per && base + i < to; i++)
            reinterpret_cast<struct lfs_segusage*>(data + i * rsize)->su_flags = SEGUSE_EMPTY;
        (void)lfs_bwrite_ext(bp, 0);
    }
}

void resize_flags(struct lfs_fs* fs, uint32_t o, uint32_t s) {
    for (int i = 0; i < 2; i++) {
        auto* nf = static_cast<uint32_t*>(kmem_zalloc(static_cast<size_t>(s) * sizeof(uint32_t), KM_SLEEPOK));
        if (fs->seg_flags[i] != nullptr) {
            memcpy(nf, fs->seg_flags[i], static_cast<size_t>(o < s ? o : s) * sizeof(uint32_t));
            kmem_free(fs->seg_flags[i], static_cast<size_t>(o) * sizeof(uint32_t));
        }
        fs->seg_flags[i] = nf;
    }
}

// The counts follow the accounting the checkpoint holds: free_frags is
// disk_size less what the inodes hold and dirty_meta, so a removed dirty
// segment's summaries and inode blocks leave dirty_meta, not free_frags.
void update_counts(struct lfs_fs* fs, uint32_t o, uint32_t s, const struct removed_segs& r) {
    struct lfs_superblock* sb = &fs->sb;
    const int64_t g = static_cast<int64_t>(s) - static_cast<int64_t>(o);
    const int64_t f = sb->seg_size >> sb->frag_shift;
    const int64_t sbf = r.sb_bytes >> sb->frag_shift;
    sb->fs_size = static_cast<uint32_t>(sb->fs_size + g * f);
    sb->disk_size = static_cast<uint32_t>(sb->disk_size + g * f + sbf);
    sb->dirty_meta = static_cast<int32_t>(sb->dirty_meta - r.meta_frags);
    sb->free_frags = static_cast<int32_t>(sb->free_frags + g * f + sbf + r.meta_frags);
    if (g > 0) {
        sb->clean_segs += static_cast<uint32_t>(g);
        sb->avail_frags = static_cast<int32_t>(sb->avail_frags + g * f);
    } else {
        sb->clean_segs -= static_cast<uint32_t>(r.clean);
        sb->avail_frags = static_cast<int32_t>(sb->avail_frags - (r.clean * f - (r.clean_sb_bytes >> sb->frag_shift)));
    }
}

void clear_far_superblocks(struct lfs_superblock* sb, uint32_t s) {
    for (int i = 2; i < LFS_MAXNUMSB; i++) {
        if (sb->sb_addrs[i] != 0 && lfs_dtosn(sb, sb->sb_addrs[i]) >= s) sb->sb_addrs[i] = 0;
    }
}

}  // namespace

int lfs_resize_fs(struct lfs_fs* fs, int newnsegs) {
    struct lfs_superblock* sb = &fs->sb;
    if (sb->version == 1) return EOPNOTSUPP;
    if (newnsegs <= 0) return EINVAL;
    const uint32_t o = sb->seg_count;
    const auto s = static_cast<uint32_t>(newnsegs);
    if (s == o) return 0;
    if (lfs_dtosn(sb, sb->sb_addrs[1]) >= s) return EFBIG;

    (void)lfs_seglock(fs, SEGW_PROTECT);
    struct removed_segs r = {0, 0, 0, 0};
    if (s < o && check_removed(fs, s, o, &r) != 0) {
        lfs_segunlock(fs);
        return EBUSY;
    }
    const int64_t oldend = static_cast<int64_t>(sb->cleaner_info_blocks) + sb->seg_table_blocks;
    const int64_t newend = (s + sb->segusage_per_block - 1) / sb->segusage_per_block + sb->cleaner_info_blocks;
    const int64_t len = static_cast<int64_t>(LFS_VTOI(fs->ifile_vnode)->i_size >> sb->block_shift);
    const int64_t d = newend - oldend;

    rw_enter(&fs->ifile_lock, RW_WRITER);
    for (int64_t i = 0; i < len; i++) {
        struct buf* bp = nullptr;
        // A block that cannot be read now is read again by the moves.
        (void)ifile_bread(fs, i, &bp);
        if (bp != nullptr) brelse(bp, 0);
    }
    if (d > 0) extend_ifile(fs, len, d);
    move_map(fs, newend, len, d);
    if (s > o) clear_records(fs, o, s, newend);
    clear_far_superblocks(sb, s);
    update_counts(fs, o, s, r);
    sb->seg_count = s;
    sb->seg_table_blocks = static_cast<uint32_t>(newend - sb->cleaner_info_blocks);
    resize_flags(fs, o, s);
    rw_exit(&fs->ifile_lock);

    if (d < 0) (void)lfs_truncate(fs->ifile_vnode, static_cast<off_t>((len + d) * sb->block_size), 0, NOCRED);
    struct buf* bp = nullptr;
    struct lfs_cleaner_info* cip = lfs_cleaner_info_get(fs, &bp);
    cip->clean = sb->clean_segs;
    cip->dirty = sb->seg_count - sb->clean_segs;
    lfs_cleaner_info_put(fs, bp);
    lfs_segunlock(fs);
    return 0;
}
