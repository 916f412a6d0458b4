// Gathering a file's dirty buffers into the open partial segment and
// giving them their disk addresses.  Segment lock held throughout.
#include <stddef.h>
#include <stdint.h>
#include "lib/libkern/libkern.h"

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/ulfs_extern.h"
#include "fs/lfs/ulfs_inode.h"
#include "sys/buf.h"
#include "sys/systm.h"
#include "sys/vnode.h"

bool lfs_match_fake(struct lfs_fs*, struct buf* bp) { return bp->b_iodone == lfs_callback; }
bool lfs_match_data(struct lfs_fs*, struct buf* bp) { return bp->b_lblkno >= 0; }

namespace {

// Indirect blocks are numbered -(12 + k * addrs_per_block + level).
bool lfs_match_level(const struct lfs_fs* fs, const struct buf* bp, int64_t level) {
    const int64_t lbn = bp->b_lblkno;
    if (lbn >= 0)
        return false;
    return (-lbn - ULFS_NDADDR) % fs->sb.addrs_per_block == level;
}

uint32_t lfs_nblocks_of(const struct lfs_fs* fs, const struct buf* bp) {
    return (static_cast<uint32_t>(bp->b_bcount) + fs->sb.block_size - 1) >> fs->sb.block_shift;
}

}  // namespace

bool lfs_match_indir(struct lfs_fs* fs, struct buf* bp) { return lfs_match_level(fs, bp, 0); }
bool lfs_match_dindir(struct lfs_fs* fs, struct buf* bp) { return lfs_match_level(fs, bp, 1); }
bool lfs_match_tindir(struct lfs_fs* fs, struct buf* bp) { return lfs_match_level(fs, bp, 2); }

void lfs_acquire_finfo(struct lfs_fs* fs, uint32_t ino, int32_t vers) {
    struct lfs_segment_state* sp = fs->seg_state;
    if (sp->seg_bytes_left < static_cast<int32_t>(fs->sb.block_size) ||
        sp->sum_bytes_left < static_cast<int32_t>(LFS_FINFO_SIZE + 4))
        (void)lfs_writeseg(fs, sp);
    sp->sum_bytes_left -= static_cast<int32_t>(LFS_FINFO_SIZE);
    ++static_cast<struct lfs_summary*>(sp->segsum)->sum_nfinfo;
    sp->fip->finfo_nblocks = 0;
    sp->fip->finfo_ino = ino;
    sp->fip->finfo_version = static_cast<uint32_t>(vers);
    sp->fip->finfo_lastlength = 0;
    sp->start_lbp = sp->fip->finfo_blocks;
}

void lfs_release_finfo(struct lfs_fs* fs) {
    struct lfs_segment_state* sp = fs->seg_state;
    if (sp->fip->finfo_nblocks != 0) {
        sp->fip = lfs_finfo_next(sp->fip);
        sp->start_lbp = sp->fip->finfo_blocks;
    } else {
        // An empty record gives its room back.
        sp->sum_bytes_left += static_cast<int32_t>(LFS_FINFO_SIZE);
        --static_cast<struct lfs_summary*>(sp->segsum)->sum_nfinfo;
    }
}

// lock, when given, is held on entry and on return.
int lfs_gatherblock(struct lfs_segment_state* sp, struct buf* bp, kmutex_t* lock) NO_THREAD_SAFETY_ANALYSIS {
    struct lfs_fs* fs = sp->fs;
    const uint32_t n = lfs_nblocks_of(fs, bp);
    if (sp->sum_bytes_left < static_cast<int32_t>(4 * n) || sp->seg_bytes_left < bp->b_bcount) {
        if (lock != nullptr)
            mutex_exit(lock);
        lfs_updatemeta(sp);
        const int32_t vers = static_cast<int32_t>(sp->fip->finfo_version);
        (void)lfs_writeseg(fs, sp);
        lfs_acquire_finfo(fs, static_cast<uint32_t>(LFS_VTOI(sp->vp)->i_number), vers);
        if (lock != nullptr)
            mutex_enter(lock);
        return 1;
    }
    if (bp->b_flags & B_GATHERED)
        return 0;
    bp->b_flags |= B_GATHERED;
    *sp->cbpp++ = bp;
    for (uint32_t i = 0; i < n; ++i) {
        sp->fip->finfo_blocks[sp->fip->finfo_nblocks++] = static_cast<int32_t>(bp->b_lblkno + i);
        lfs_deregister_block(sp->vp, bp->b_lblkno + i);
    }
    sp->sum_bytes_left -= static_cast<int32_t>(4 * n);
    sp->seg_bytes_left -= bp->b_bcount;
    return 0;
}

namespace {

// The dirty list is walked from its end: le_prev leads back through the
// previous buffer's link field.
struct buf* lfs_dirty_last(struct vnode* vp) REQUIRES(bufcache_lock) {
    struct buf* last = nullptr;
    for (struct buf* it = vp->v_dirtyblkhd.lh_first; it != nullptr; it = buf_vnode_next(it))
        last = it;
    return last;
}

struct buf* lfs_dirty_prev(struct vnode* vp, struct buf* bp) REQUIRES(bufcache_lock) NO_THREAD_SAFETY_ANALYSIS {
    if (bp->b_vnbufs.le_prev == &vp->v_dirtyblkhd.lh_first)
        return nullptr;
    return reinterpret_cast<struct buf*>(reinterpret_cast<char*>(bp->b_vnbufs.le_prev) - offsetof(struct buf, b_vnbufs));
}

}  // namespace

int lfs_gather(struct lfs_fs* fs, struct lfs_segment_state* sp, struct vnode* vp,
               bool (*match)(struct lfs_fs*, struct buf*)) {
    if (vp->v_type == VBLK)
        return 0;
    sp->vp = vp;
    int count = 0;
    mutex_enter(&bufcache_lock);
restart:
    for (struct buf* bp = lfs_dirty_last(vp); bp != nullptr; bp = lfs_dirty_prev(vp, bp)) {
        if ((bp->b_cflags & BC_BUSY) || (bp->b_flags & B_GATHERED) || !match(fs, bp))
            continue;
        if (lfs_gatherblock(sp, bp, &bufcache_lock))
            goto restart;
        ++count;
    }
    mutex_exit(&bufcache_lock);
    lfs_updatemeta(sp);
    sp->vp = nullptr;
    return count;
}

// Shell sort with the increments 4 and 1: the lists are short and mostly
// in order.  Unsigned order puts the negative indirect numbers last.
void lfs_shellsort(struct buf** bp_array, int32_t* lb_array, int nmemb, int size) {
    static const int incr[] = {4, 1};
    for (int inc : incr) {
        if (inc >= nmemb)
            continue;
        for (int i = inc; i < nmemb; ++i) {
            for (int j = i - inc; j >= 0; j -= inc) {
                if (static_cast<uint32_t>(bp_array[j]->b_lblkno) <= static_cast<uint32_t>(bp_array[j + inc]->b_lblkno))
                    break;
                struct buf* t = bp_array[j];
                bp_array[j] = bp_array[j + inc];
                bp_array[j + inc] = t;
            }
        }
    }
    int k = 0;
    for (int i = 0; i < nmemb; ++i) {
        const int n = (bp_array[i]->b_bcount + size - 1) / size;
        for (int j = 0; j < n; ++j)
            lb_array[k++] = static_cast<int32_t>(bp_array[i]->b_lblkno + j);
    }
}

namespace {

void lfs_mark_modified(struct lfs_inode* ip) {
    mutex_enter(&lfs_lock);
    if ((ip->i_state & IN_MODIFIED) == 0) {
        ++ip->i_lfs->sb.uncommitted_inodes;
        ip->i_state |= IN_MODIFIED;
    }
    mutex_exit(&lfs_lock);
}

// Buffers of the pass: a run of pages counts once however many entries it
// has in the block list.
int lfs_pass_buffers(const struct lfs_segment_state* sp, int nentries) {
    const struct lfs_fs* fs = sp->fs;
    int n = nentries;
    for (int i = 0; i < n; ++i) {
        struct buf* bp = sp->start_bpp[i];
        if (bp == nullptr || sp->start_bpp + i >= sp->cbpp)
            return i;
        n -= static_cast<int>(lfs_nblocks_of(fs, bp)) - 1;
    }
    return n;
}

}  // namespace

namespace {

// Points the block's pointer at its new address, returning the one it
// held; the fragment count grows by what the block did not yet own.
lfs_daddr_t lfs_store_pointer(struct lfs_fs* fs, struct lfs_inode* ip, int64_t lbn, const struct ulfs_indir* a,
                              int num, lfs_daddr_t ndaddr, int frags) {
    struct lfs_dinode* din = ip->i_din;
    if (num == 0) {
        const lfs_daddr_t old = din->di_db[lbn];
        if (old == LFS_UNWRITTEN)
            din->di_blocks += static_cast<uint32_t>(frags);
        else
            din->di_blocks += static_cast<uint32_t>(frags - static_cast<int>(ip->inode_ext->lfs_fragsize[lbn] >> fs->sb.frag_shift));
        din->di_db[lbn] = ndaddr;
        return old;
    }
    if (num == 1) {
        const lfs_daddr_t old = din->di_ib[a[0].in_off];
        if (old == LFS_UNWRITTEN)
            din->di_blocks += static_cast<uint32_t>(frags);
        din->di_ib[a[0].in_off] = ndaddr;
        return old;
    }
    struct buf* ibp;
    const int error =
        bread(LFS_ITOV(ip), a[num - 1].in_lbn, static_cast<int>(fs->sb.block_size), nullptr, B_MODIFY, &ibp);
    if (error)
        panic("lfs_updatemeta: bread bno %lld", static_cast<long long>(a[num - 1].in_lbn));
    int32_t* word = static_cast<int32_t*>(ibp->b_data) + a[num - 1].in_off;
    const lfs_daddr_t old = *word;
    if (old == LFS_UNWRITTEN)
        din->di_blocks += static_cast<uint32_t>(frags);
    *word = ndaddr;
    (void)VOP_BWRITE(ibp->b_vp, ibp);
    return old;
}

// Old copies that stop being live, charged to their segment's usage at
// once per run of them in one segment: a cleaned segment gives up many
// blocks in a row, and each charge reads and writes a usage block.
struct lfs_old_copies {
    uint32_t sn;
    uint32_t bytes;
    bool pending;
};

void lfs_charge_old(struct lfs_fs* fs, struct lfs_old_copies* old) {
    if (!old->pending)
        return;
    struct buf* bp;
    struct lfs_segusage* su = lfs_seguse_get(fs, old->sn, &bp);
    su->su_nbytes -= old->bytes;
    if ((bp->b_flags & B_GATHERED) == 0) {
        mutex_enter(&lfs_lock);
        fs->state_flags |= LFS_IFILE_DIRTY;
        mutex_exit(&lfs_lock);
    }
    lfs_seguse_put(fs, old->sn, su, bp);
    old->bytes = 0;
    old->pending = false;
}

// The old copy of the block stops being live in its segment.
void lfs_release_old(struct lfs_fs* fs, struct lfs_inode* ip, int64_t lbn, lfs_daddr_t odaddr,
                     struct lfs_old_copies* old) {
    const uint32_t osize = (lbn >= 0 && lbn < ULFS_NDADDR) ? ip->inode_ext->lfs_fragsize[lbn] : fs->sb.block_size;
    const uint32_t sn = lfs_dtosn(&fs->sb, odaddr);
    if (old->pending && old->sn != sn)
        lfs_charge_old(fs, old);
    old->sn = sn;
    old->bytes += osize;
    old->pending = true;
}

void lfs_update_one(struct lfs_fs* fs, struct vnode* vp, int64_t lbn, lfs_daddr_t ndaddr, int size,
                    struct lfs_old_copies* old) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct ulfs_indir a[ULFS_NIADDR + 2];
    int num = 0;
    // The pointer the store replaces is the block's current address: the
    // path alone is needed, not a walk of the indirect blocks ahead of the
    // store's own read of the last one.
    const int error = ulfs_getlbns(vp, lbn, a, &num);
    if (error)
        panic("lfs_updatemeta: ulfs_bmaparray returned %d", error);
    const lfs_daddr_t daddr = lfs_store_pointer(fs, ip, lbn, a, num, ndaddr, size >> fs->sb.frag_shift);
    if (lbn > ip->inode_ext->lfs_hiblk)
        ip->inode_ext->lfs_hiblk = lbn;
    if (daddr > 0)
        lfs_release_old(fs, ip, lbn, daddr, old);
    if (lbn >= 0 && lbn < ULFS_NDADDR)
        ip->inode_ext->lfs_fragsize[lbn] = static_cast<uint32_t>(size);
}

}  // namespace

void lfs_updatemeta(struct lfs_segment_state* sp) {
    struct lfs_fs* fs = sp->fs;
    struct lfs_superblock* sb = &fs->sb;
    struct vnode* vp = sp->vp;
    int nentries = static_cast<int>(&sp->fip->finfo_blocks[sp->fip->finfo_nblocks] - sp->start_lbp);
    if (vp == nullptr || nentries <= 0)
        return;
    const int nbufs = lfs_pass_buffers(sp, nentries);
    lfs_shellsort(sp->start_bpp, sp->start_lbp, nbufs, static_cast<int>(sb->block_size));
    sp->fip->finfo_lastlength = lfs_finfo_lastlength(sb, static_cast<uint32_t>(sp->start_bpp[nbufs - 1]->b_bcount));
    struct lfs_old_copies old = {0, 0, false};
    for (int i = 0; i < nbufs; ++i) {
        struct buf* bp = *sp->start_bpp;
        bp->b_blkno = lfs_fsbtodb(sb, sb->log_offset);
        if ((static_cast<uint32_t>(bp->b_bcount) & sb->block_mask) != 0 && i != nbufs - 1)
            panic("lfs_updatemeta: fragment is not last block");
        for (int left = bp->b_bcount; left > 0;) {
            const int size = left < static_cast<int>(sb->block_size) ? left : static_cast<int>(sb->block_size);
            lfs_update_one(fs, vp, *sp->start_lbp++, sb->log_offset, size, &old);
            sb->log_offset += size >> sb->frag_shift;
            left -= size;
        }
        ++sp->start_bpp;
    }
    lfs_charge_old(fs, &old);
    lfs_mark_modified(LFS_VTOI(vp));
}

void lfs_update_single(struct lfs_fs* fs, struct lfs_segment_state* sp, struct vnode* vp, int64_t lbn,
                       lfs_daddr_t ndaddr, int size) {
    (void)sp;
    struct lfs_old_copies old = {0, 0, false};
    lfs_update_one(fs, vp, lbn, ndaddr, size, &old);
    lfs_charge_old(fs, &old);
}
