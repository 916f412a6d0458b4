// The output end of the segment writer: opening a partial segment,
// choosing the next segment of the log, sending a closed partial segment
// to the disk in clusters, superblock copies, and the completions.
//
// Everything but the completions runs with the segment lock held.  The
// completions run on the "aiodoned" thread and never take the segment
// lock: they touch only buffers, counters under lfs_lock and the vnodes'
// condition variables.
#include <stddef.h>
#include <stdint.h>
#include "lib/libkern/libkern.h"

#include "fs/lfs/lfs_extern.h"
#include "sys/buf.h"
#include "sys/dkio.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/rwlock.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "sys/workqueue.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"

namespace {

struct vnode* lfs_devvp(struct lfs_fs* fs) {
    return fs->ifile_vnode != nullptr ? LFS_VTOI(fs->ifile_vnode)->i_devvp : nullptr;
}

uint64_t lfs_now(void) { return static_cast<uint64_t>(time_second); }

// Whether another partial segment may start in the current segment: more
// than one block's fragments must be left.
bool lfs_pseg_fits(const struct lfs_superblock* sb) {
    const uint32_t left = static_cast<uint32_t>(sb->cur_seg) + sb->frags_per_seg - static_cast<uint32_t>(sb->log_offset);
    return left > sb->frags_per_block;
}

void lfs_wake_io(struct lfs_fs* fs) REQUIRES(lfs_lock) {
    if (fs->io_count <= 1)
        wakeup(&fs->io_count);
}

// Puts the log at the first partial segment of the current segment: a
// summary at the segment's start would land on the label pad or on a
// superblock copy.
uint32_t lfs_log_to_first_pseg(struct lfs_fs* fs) {
    struct lfs_superblock* sb = &fs->sb;
    const uint32_t sn = lfs_dtosn(sb, sb->cur_seg);
    struct buf* bp;
    const uint32_t su_flags = lfs_seguse_get(fs, sn, &bp)->su_flags;
    brelse(bp, 0);
    sb->log_offset = lfs_seg_first_pseg(sb, sn, su_flags);
    return sn;
}

// Moves the log to a new segment and skips the areas at its start.
void lfs_initseg_newseg(struct lfs_fs* fs, struct lfs_segment_state* sp) {
    struct lfs_superblock* sb = &fs->sb;
    sb->avail_frags -= static_cast<int32_t>(static_cast<uint32_t>(sb->cur_seg) + sb->frags_per_seg -
                                            static_cast<uint32_t>(sb->log_offset));
    lfs_wakeup_cleaner(fs);
    lfs_newseg(fs);
    sp->seg_number = lfs_log_to_first_pseg(fs);
    const int64_t end = static_cast<int64_t>(sb->cur_seg) + sb->frags_per_seg;
    sp->seg_bytes_left = static_cast<int32_t>((end - sb->log_offset) << sb->frag_shift);
}

// The cleaner's reads wait behind the partial segments it is writing; once
// the table is full, every one of them must be on disk before it restarts.
void lfs_note_clean_interval(struct lfs_fs* fs) {
    fs->clean_intervals[fs->clean_index++] = fs->sb.log_offset;
    if (fs->clean_index < LFS_NCLEAN_INTERVALS)
        return;
    mutex_enter(&lfs_lock);
    while (fs->io_count > 1)
        (void)mtsleep(&fs->io_count, LFS_PRIBIO + 1, "lfs_initseg", 0, &lfs_lock);
    mutex_exit(&lfs_lock);
    fs->clean_index = 0;
}

void lfs_open_summary(struct lfs_fs* fs, struct lfs_segment_state* sp) {
    struct lfs_superblock* sb = &fs->sb;
    struct buf* sbp =
        lfs_newbuf(fs, lfs_devvp(fs), static_cast<lfs_daddr_t>(lfs_fsbtodb(sb, sb->log_offset)), sb->summary_size,
                   LFS_BUF_SUMMARY);
    sp->cbpp = sp->bpp;
    *sp->cbpp++ = sbp;
    sp->start_bpp = sp->cbpp;
    sp->segsum = sbp->b_data;
    sb->log_offset += static_cast<int32_t>(sb->summary_size >> sb->frag_shift);
    memset(sp->segsum, 0, sb->summary_size);
    auto* ssp = static_cast<struct lfs_summary*>(sp->segsum);
    ssp->sum_next_seg = sb->next_seg;
    ssp->sum_magic = SUM_MAGIC;
    sp->fip = lfs_sum_first_finfo(sb, sp->segsum);
    sp->fip->finfo_nblocks = 0;
    sp->fip->finfo_lastlength = 0;
    sp->start_lbp = sp->fip->finfo_blocks;
    sp->seg_bytes_left -= static_cast<int32_t>(sb->summary_size);
    sp->sum_bytes_left = static_cast<int32_t>(sb->summary_size - lfs_summary_header_size(sb));
}

}  // namespace

int lfs_initseg(struct lfs_fs* fs) {
    struct lfs_superblock* sb = &fs->sb;
    struct lfs_segment_state* sp = fs->seg_state;
    int repeat = 0;
    if (!lfs_pseg_fits(sb)) {
        lfs_initseg_newseg(fs, sp);
        repeat = 1;
    } else {
        sp->seg_number = lfs_dtosn(sb, sb->cur_seg);
        sp->seg_bytes_left = static_cast<int32_t>(
            (static_cast<uint32_t>(sb->cur_seg) + sb->frags_per_seg - static_cast<uint32_t>(sb->log_offset))
            << sb->frag_shift);
    }
    sp->prev_pseg = sb->last_pseg;
    sb->last_pseg = sb->log_offset;
    if (sp->seg_flags & SEGW_CLEAN)
        lfs_note_clean_interval(fs);
    sp->fs = fs;
    sp->ibp = nullptr;
    sp->idp = nullptr;
    sp->ninodes = 0;
    sp->ndupino = 0;
    lfs_open_summary(fs, sp);
    return repeat;
}

namespace {

bool lfs_sync_cleaner_block(struct lfs_fs* fs, struct buf* bp, bool force, bool look_only = false) {
    auto* cip = static_cast<struct lfs_cleaner_info*>(bp->b_data);
    mutex_enter(&lfs_lock);
    const int32_t avail = fs->sb.avail_frags - fs->reserved_avail - fs->reserved_frags;
    if (look_only || (!force && cip->bfree == fs->sb.free_frags && cip->avail == avail)) {
        const bool stale = cip->bfree != fs->sb.free_frags || cip->avail != avail;
        mutex_exit(&lfs_lock);
        brelse(bp, 0);
        return stale;
    }
    cip->bfree = fs->sb.free_frags;
    cip->avail = avail;
    if ((bp->b_flags & B_GATHERED) == 0)
        fs->state_flags |= LFS_IFILE_DIRTY;
    mutex_exit(&lfs_lock);
    (void)lfs_bwrite_ext(bp, 0);
    return true;
}

struct buf* lfs_cleaner_block_quiet(struct lfs_fs* fs) {
    struct buf* bp;
    rw_enter(&fs->ifile_lock, RW_READER);
    const int error = bread(fs->ifile_vnode, 0, static_cast<int>(fs->sb.block_size), nullptr, 0, &bp);
    rw_exit(&fs->ifile_lock);
    if (error)
        panic("lfs: ifile read: %d", error);
    return bp;
}

}  // namespace

void lfs_sync_cleaner_info(struct lfs_fs* fs, bool force) {
    struct buf* bp;
    (void)lfs_cleaner_info_get(fs, &bp);
    lfs_sync_cleaner_block(fs, bp, force);
}

// The same without marking the ifile accessed: a checkpoint that changes
// nothing must find the ifile's inode untouched.
bool lfs_sync_cleaner_info_quiet(struct lfs_fs* fs) { return lfs_sync_cleaner_block(fs, lfs_cleaner_block_quiet(fs), false); }

bool lfs_cleaner_info_stale(struct lfs_fs* fs) { return lfs_sync_cleaner_block(fs, lfs_cleaner_block_quiet(fs), false, true); }

namespace {

// The log may not wrap past its start while a holder asked it not to; the
// holder lets one wrap through with wrap_pass.
void lfs_wrap_hold(struct lfs_fs* fs) {
    mutex_enter(&lfs_lock);
    while (fs->sb.next_seg < fs->sb.cur_seg && fs->no_wrap) {
        if (fs->wrap_pass) {
            log(LOG_NOTICE, "%s: wrappass=%d\n", fs->sb.mount_path, fs->wrap_pass);
            fs->wrap_pass = 0;
            break;
        }
        fs->wrap_status = 1;
        wakeup(&fs->no_wrap);
        log(LOG_NOTICE, "%s: waiting at log wrap\n", fs->sb.mount_path);
        (void)mtsleep(&fs->wrap_pass, LFS_PVFS, "newseg", 10 * hz, &lfs_lock);
    }
    fs->wrap_status = 0;
    mutex_exit(&lfs_lock);
}

void lfs_activate_next(struct lfs_fs* fs) {
    struct buf* bp;
    const uint32_t sn = lfs_dtosn(&fs->sb, fs->sb.next_seg);
    struct lfs_segusage* su = lfs_seguse_get(fs, sn, &bp);
    su->su_flags |= SEGUSE_ACTIVE | SEGUSE_DIRTY;
    su->su_nbytes = 0;
    su->su_nsums = 0;
    su->su_ninos = 0;
    lfs_seguse_put(fs, sn, su, bp);

    struct lfs_cleaner_info* cip = lfs_cleaner_info_get(fs, &bp);
    --cip->clean;
    ++cip->dirty;
    fs->sb.clean_segs = cip->clean;
    (void)lfs_bwrite_ext(bp, 0);
    lfs_sync_cleaner_info(fs, true);
}

// Whether segment sn may follow; in the first round invalid segments may
// not.  A rejected segment with nothing live gets its empty flag on the way.
bool lfs_candidate_ok(struct lfs_fs* fs, uint32_t sn, bool first_round) {
    struct buf* bp;
    struct lfs_segusage* su = lfs_seguse_get(fs, sn, &bp);
    const bool ok = (su->su_flags & SEGUSE_DIRTY) == 0 && (!first_round || (su->su_flags & SEGUSE_INVAL) == 0);
    if (!ok && su->su_nbytes == 0 && (su->su_flags & SEGUSE_EMPTY) == 0) {
        su->su_flags |= SEGUSE_EMPTY;
        lfs_seguse_put(fs, sn, su, bp);
    } else {
        brelse(bp, 0);
    }
    return ok;
}

// Counts from the interleave past the current segment, all the way round
// once without invalid segments and once more with them.
uint32_t lfs_nextseg_search(struct lfs_fs* fs, bool* second_round) {
    const uint32_t nseg = fs->sb.seg_count;
    const uint32_t start = (lfs_dtosn(&fs->sb, fs->sb.cur_seg) + fs->sb.interleave) % nseg;
    uint32_t candidate = start;
    bool first_round = true;
    for (;;) {
        candidate = (candidate + 1) % nseg;
        if (candidate == start) {
            if (!first_round)
                panic("lfs_nextseg: no clean segments");
            first_round = false;
        }
        if (lfs_candidate_ok(fs, candidate, first_round))
            break;
    }
    *second_round = !first_round;
    return candidate;
}

}  // namespace

void lfs_newseg(struct lfs_fs* fs) {
    lfs_wrap_hold(fs);
    lfs_activate_next(fs);
    fs->sb.last_seg = fs->sb.cur_seg;
    fs->sb.cur_seg = fs->sb.next_seg;
    bool second_round = false;
    const uint32_t sn = lfs_nextseg_search(fs, &second_round);
    if (second_round)
        lfs_unset_inval_all(fs);
    ++fs->active_segs;
    fs->sb.next_seg = lfs_sntod(&fs->sb, sn);
    if (lfs_dostats)
        ++lfs_stats.segsused;
}

int lfs_rewind(struct lfs_fs* fs, int newsn) {
    struct lfs_superblock* sb = &fs->sb;
    if (static_cast<int64_t>(lfs_dtosn(sb, sb->log_offset)) < newsn)
        return 0;
    sb->avail_frags -= static_cast<int32_t>(sb->frags_per_seg) - (sb->log_offset - sb->cur_seg);
    uint32_t sn = 0;
    for (;; ++sn) {
        if (sn >= sb->seg_count)
            panic("lfs_rewind: no clean segments");
        struct buf* bp;
        const bool dirty = (lfs_seguse_get(fs, sn, &bp)->su_flags & SEGUSE_DIRTY) != 0;
        brelse(bp, 0);
        if (!dirty)
            break;
    }
    if (newsn >= 0 && static_cast<int64_t>(sn) >= newsn)
        return ENOENT;
    sb->next_seg = lfs_sntod(sb, sn);
    lfs_newseg(fs);
    (void)lfs_log_to_first_pseg(fs);
    return 0;
}

void lfs_unset_inval_all(struct lfs_fs* fs) {
    for (uint32_t sn = 0; sn < fs->sb.seg_count; ++sn) {
        struct buf* bp;
        struct lfs_segusage* su = lfs_seguse_get(fs, sn, &bp);
        if (su->su_flags & SEGUSE_INVAL) {
            su->su_flags &= ~SEGUSE_INVAL;
            lfs_seguse_put(fs, sn, su, bp);  // recomputes empty, copies the flags
        } else {
            brelse(bp, 0);
        }
    }
}

// ---- closing a partial segment

namespace {

// Charges the partial segment to its segment's usage; whether that usage
// block was already part of a partial segment.
bool lfs_charge_segusage(struct lfs_fs* fs, struct lfs_segment_state* sp, struct vnode* devvp) {
    struct lfs_superblock* sb = &fs->sb;
    const auto* ssp = static_cast<const struct lfs_summary*>(sp->segsum);
    struct buf* sbp;
    struct lfs_segusage* su = lfs_seguse_get(fs, sp->seg_number, &sbp);
    for (struct buf** bpp = sp->bpp + 1; bpp < sp->cbpp; ++bpp) {
        if ((*bpp)->b_vp != devvp)
            su->su_nbytes += static_cast<uint32_t>((*bpp)->b_bcount);
    }
    su->su_nbytes += static_cast<uint32_t>(ssp->sum_ninos) * LFS_DINODE_SIZE;
    if (sb->version == 1)
        su->su_olastmod = static_cast<uint32_t>(lfs_now());
    else
        su->su_lastmod = lfs_now();
    su->su_ninos = static_cast<uint16_t>(su->su_ninos + lfs_sum_ninoblocks(sb, ssp->sum_ninos));
    ++su->su_nsums;
    sb->avail_frags -= static_cast<int32_t>(sb->summary_size >> sb->frag_shift);
    const bool gathered = (sbp->b_flags & B_GATHERED) != 0;
    lfs_seguse_put(fs, sp->seg_number, su, sbp);
    return gathered;
}

void lfs_unbusy(struct buf* bp) REQUIRES(bufcache_lock) {
    bp->b_cflags &= ~BC_BUSY;
    if (bp->b_cflags & BC_WANTED) {
        bp->b_cflags &= ~BC_WANTED;
        cv_broadcast(&bp->b_busy);
    }
}

// An indirect block may still hold pointers to blocks that have no address
// yet; what goes to disk says "none" for them.  Returns the buffer to send.
struct buf* lfs_copy_unwritten_indir(struct lfs_fs* fs, struct buf* bp) {
    struct buf* nbp = lfs_newbuf(fs, bp->b_vp, static_cast<lfs_daddr_t>(bp->b_lblkno),
                                 static_cast<size_t>(bp->b_bcount), LFS_BUF_IBLOCK);
    nbp->b_blkno = bp->b_blkno;
    memcpy(nbp->b_data, bp->b_data, static_cast<size_t>(bp->b_bcount));
    bool changed = false;
    auto* words = static_cast<int32_t*>(nbp->b_data);
    for (size_t i = 0; i < static_cast<size_t>(bp->b_bcount) / sizeof(int32_t); ++i) {
        if (words[i] == LFS_UNWRITTEN) {
            words[i] = LFS_UNUSED_DADDR;
            changed = true;
        }
    }
    if (!changed) {
        lfs_freebuf(fs, nbp);
        return bp;
    }
    bp->b_flags &= ~B_GATHERED;
    bp->b_error = 0;
    fs->sb.avail_frags -= bp->b_bcount >> fs->sb.frag_shift;  // written again later
    mutex_enter(&bufcache_lock);
    lfs_unbusy(bp);
    mutex_exit(&bufcache_lock);
    return nbp;
}

bool lfs_indir_needs_copy(struct buf* bp, struct vnode* devvp) {
    if (bp->b_lblkno >= 0 || bp->b_vp == devvp || bp->b_vp == nullptr)
        return false;
    const struct lfs_inode* ip = LFS_VTOI(bp->b_vp);
    return ip->inode_ext->lfs_effnblocks != ip->i_din->di_blocks;
}

// Makes every described buffer busy for the write.
void lfs_hold_buffers(struct lfs_fs* fs, struct lfs_segment_state* sp, struct vnode* devvp) {
    mutex_enter(&bufcache_lock);
    for (struct buf** bpp = sp->bpp + 1; bpp < sp->cbpp; ++bpp) {
        struct buf* bp = *bpp;
        if (bp->b_iodone != nullptr) {
            bp->b_cflags |= BC_BUSY;
            continue;
        }
        while (bp->b_cflags & BC_BUSY) {
            bp->b_cflags |= BC_WANTED;
            cv_wait(&bp->b_busy, &bufcache_lock);
        }
        bp->b_cflags |= BC_BUSY;
        mutex_exit(&bufcache_lock);
        if (lfs_indir_needs_copy(bp, devvp))
            *bpp = lfs_copy_unwritten_indir(fs, bp);
        mutex_enter(&bufcache_lock);
    }
    mutex_exit(&bufcache_lock);
}

void lfs_finish_summary(struct lfs_fs* fs, struct lfs_segment_state* sp) {
    uint32_t sum = 0;
    for (struct buf** bpp = sp->bpp + 1; bpp < sp->cbpp; ++bpp)
        sum = lfs_data_cksum_block(&fs->sb, (*bpp)->b_data, static_cast<size_t>((*bpp)->b_bcount), sum);
    lfs_sum_finish(&fs->sb, sp->segsum, sum, lfs_now());
}

// The cleaner information going out in this partial segment says what the
// checkpoint's superblock will: the counts after this segment's charges.
void lfs_refresh_cleaner_info(struct lfs_fs* fs, struct lfs_segment_state* sp) {
    for (struct buf** bpp = sp->bpp + 1; bpp < sp->cbpp; ++bpp) {
        struct buf* bp = *bpp;
        if (bp->b_vp != fs->ifile_vnode || bp->b_lblkno != 0 || bp->b_iodone != nullptr)
            continue;
        auto* cip = static_cast<struct lfs_cleaner_info*>(bp->b_data);
        mutex_enter(&lfs_lock);
        cip->bfree = fs->sb.free_frags;
        cip->avail = fs->sb.avail_frags - fs->reserved_avail - fs->reserved_frags;
        mutex_exit(&lfs_lock);
    }
}

void lfs_charge_metadata(struct lfs_fs* fs, const struct lfs_summary* ssp) {
    const struct lfs_superblock* sb = &fs->sb;
    const uint32_t m = (sb->summary_size >> sb->frag_shift) +
                       ((sb->inode_block_size * lfs_sum_ninoblocks(sb, ssp->sum_ninos)) >> sb->frag_shift);
    mutex_enter(&lfs_lock);
    fs->sb.free_frags -= static_cast<int32_t>(m);
    fs->sb.dirty_meta += static_cast<int32_t>(m);
    mutex_exit(&lfs_lock);
}

// A member leaves its vnode's dirty list and counts as output of it.
void lfs_cluster_take(struct lfs_cluster* cl, struct buf* bp) {
    bp->b_flags &= ~B_READ;
    bp->b_error = 0;
    cl->bpp[cl->bufcount++] = bp;
    cl->bufsize += static_cast<size_t>(bp->b_bcount);
    mutex_enter(&bufcache_lock);
    if (bp->b_vp != nullptr) {
        struct vnode* vp = bp->b_vp;
        mutex_enter(vp->v_interlock);
        bp->b_oflags &= ~(BO_DONE | BO_DELWRI);
        reassignbuf(bp, vp);
        ++vp->v_numoutput;
        mutex_exit(vp->v_interlock);
    } else {
        bp->b_oflags &= ~(BO_DONE | BO_DELWRI);
    }
    mutex_exit(&bufcache_lock);
}

struct lfs_cluster* lfs_cluster_new(struct lfs_fs* fs, struct lfs_segment_state* sp) {
    auto* cl = static_cast<struct lfs_cluster*>(pool_get(fs->cluster_pool, PR_SLEEPOK));
    memset(cl, 0, sizeof *cl);
    cl->bpp = static_cast<struct buf**>(pool_get(fs->bufptr_pool, PR_SLEEPOK));
    cl->fs = fs;
    if (sp->seg_flags & SEGW_SYNC) {
        cl->flags |= LFS_CL_SYNC;
        cl->seg = sp;
        mutex_enter(&lfs_lock);
        ++sp->seg_iocount;
        mutex_exit(&lfs_lock);
    }
    return cl;
}

// Fills one cluster from *bpp on; returns the first buffer left out.
struct buf** lfs_cluster_fill(struct lfs_fs* fs, struct lfs_cluster* cl, struct buf* cbp, struct buf** bpp,
                              struct buf** end) {
    while (bpp < end && cbp->b_bcount < LFS_CLUSTER_MAX) {
        struct buf* bp = *bpp;
        // A buffer past the limit by itself still goes, alone: the loop
        // must move on.
        if (cbp->b_bcount > 0 && cbp->b_bcount + bp->b_bcount > LFS_CLUSTER_MAX)
            break;
        if (cbp->b_bcount > 0 && (cl->flags & LFS_CL_MALLOC) == 0)
            break;
        if (static_cast<uint32_t>(bp->b_bcount) > fs->sb.block_size) {
            if (cbp->b_bcount > 0)
                break;
            cbp->b_data = bp->b_data;  // a page run goes out as it is
        } else {
            if (cbp->b_bcount == 0) {
                cbp->b_data = lfs_malloc(fs, LFS_CLUSTER_MAX, LFS_BUF_CLUSTER);
                cl->flags |= LFS_CL_MALLOC;
            }
            memcpy(static_cast<uint8_t*>(cbp->b_data) + cbp->b_bcount, bp->b_data, static_cast<size_t>(bp->b_bcount));
        }
        cbp->b_bcount += bp->b_bcount;
        cbp->b_bufsize = cbp->b_bcount;
        lfs_cluster_take(cl, bp);
        ++bpp;
    }
    return bpp;
}

void lfs_cluster_start(struct lfs_fs* fs, struct lfs_segment_state* sp, struct vnode* devvp, struct buf* cbp) {
    cbp->b_prio = (sp->seg_flags & SEGW_SYNC) ? BPRIO_TIMECRITICAL : BPRIO_TIMELIMITED;
    mutex_enter(devvp->v_interlock);
    ++devvp->v_numoutput;
    mutex_exit(devvp->v_interlock);
    (void)fs;
    (void)VOP_STRATEGY(devvp, cbp);
    if (curlwp != nullptr)
        ++curlwp->l_ru.ru_oublock;
}

void lfs_send_clusters(struct lfs_fs* fs, struct lfs_segment_state* sp, struct vnode* devvp) {
    struct buf** bpp = sp->bpp;
    while (bpp < sp->cbpp) {
        struct lfs_cluster* cl = lfs_cluster_new(fs, sp);
        struct buf* cbp = getiobuf(devvp, true);
        cbp->b_lblkno = cbp->b_blkno = (*bpp)->b_blkno;
        cbp->b_dev = NODEV;
        cbp->b_iodone = lfs_cluster_callback;
        cbp->b_flags |= B_ASYNC;
        cbp->b_cflags |= BC_BUSY;
        cbp->b_private = cl;
        cbp->b_bcount = 0;
        mutex_enter(&lfs_lock);
        ++fs->io_count;
        mutex_exit(&lfs_lock);
        bpp = lfs_cluster_fill(fs, cl, cbp, bpp, sp->cbpp);
        lfs_cluster_start(fs, sp, devvp, cbp);
    }
}

void lfs_writeseg_stats(const struct lfs_segment_state* sp, int n) {
    if (!lfs_dostats)
        return;
    ++lfs_stats.psegwrites;
    lfs_stats.blocktot += static_cast<uint32_t>(n - 1);
    if (sp->seg_flags & SEGW_SYNC)
        ++lfs_stats.psyncwrites;
    if (sp->seg_flags & SEGW_CLEAN) {
        ++lfs_stats.pcleanwrites;
        lfs_stats.cleanblocks += static_cast<uint32_t>(n - 1);
    }
}

}  // namespace

int lfs_writeseg(struct lfs_fs* fs, struct lfs_segment_state* sp) {
    auto* ssp = static_cast<struct lfs_summary*>(sp->segsum);
    const int n = static_cast<int>(sp->cbpp - sp->bpp);
    // A summary alone is worth writing only as the end of a directory
    // operation: it tells a reader of the log that the operation is whole.
    if (n == 1 && (ssp->sum_flags & (SUM_DIROP | SUM_CONT)) != SUM_DIROP)
        return 0;
    if (sp->seg_flags & SEGW_CLEAN)
        ssp->sum_flags |= SUM_CLEAN;
    if (sp->seg_flags & SEGW_RECLAIM) {
        ssp->sum_flags |= SUM_RECLAIM;
        if (fs->sb.version >= 2)
            ssp->sum_reclaim_ino = fs->reclaim_ino;
    }
    struct vnode* devvp = lfs_devvp(fs);
    const bool su_gathered = lfs_charge_segusage(fs, sp, devvp);
    lfs_hold_buffers(fs, sp, devvp);
    lfs_charge_metadata(fs, ssp);
    lfs_refresh_cleaner_info(fs, sp);
    lfs_finish_summary(fs, sp);
    if (devvp == nullptr)
        panic("devvp is NULL");
    lfs_send_clusters(fs, sp, devvp);
    lfs_writeseg_stats(sp, n);
    if (lfs_initseg(fs))
        return 1;
    return su_gathered ? 0 : 1;
}

// ---- superblocks

void lfs_writesuper(struct lfs_fs* fs, lfs_daddr_t daddr) {
    struct vnode* devvp = lfs_devvp(fs);
    {
        splbio_scope s;
        mutex_enter(&lfs_lock);
        while (fs->sb_write_addr != 0)
            (void)mtsleep(&fs->sb_write_addr, LFS_PRIBIO + 1, "lfs sb", 0, &lfs_lock);
        fs->sb_write_addr = daddr;
        mutex_exit(&lfs_lock);
    }
    const uint64_t now = lfs_now();
    if (fs->sb.version == 1)
        fs->sb.v1_tstamp = static_cast<uint32_t>(now);
    fs->sb.tstamp = now;
    struct buf* bp =
        lfs_newbuf(fs, devvp, static_cast<lfs_daddr_t>(lfs_fsbtodb(&fs->sb, daddr)), LFS_SBPAD, LFS_BUF_SUPERBLOCK);
    lfs_sb_to_area(&fs->sb, bp->b_data);
    bp->b_cflags |= BC_BUSY;
    bp->b_flags = (bp->b_flags & ~B_READ) | B_ASYNC;
    mutex_enter(bp->b_objlock);
    bp->b_oflags &= ~(BO_DONE | BO_DELWRI);
    mutex_exit(bp->b_objlock);
    bp->b_error = 0;
    bp->b_iodone = lfs_supercallback;
    const struct lfs_segment_state* sp = fs->seg_state;
    bp->b_prio = (sp != nullptr && (sp->seg_flags & SEGW_SYNC)) ? BPRIO_TIMECRITICAL : BPRIO_TIMELIMITED;
    if (curlwp != nullptr)
        ++curlwp->l_ru.ru_oublock;
    mutex_enter(devvp->v_interlock);
    ++devvp->v_numoutput;
    mutex_exit(devvp->v_interlock);
    mutex_enter(&lfs_lock);
    ++fs->io_count;
    mutex_exit(&lfs_lock);
    (void)VOP_STRATEGY(devvp, bp);
}

// A drive without a cache refuses the request; nothing is then held back,
// and the superblocks go out as they would have.
void lfs_flush_disk_cache(struct lfs_fs* fs) {
    struct vnode* devvp = lfs_devvp(fs);
    if (devvp == nullptr)
        return;
    int arg = 0;
    (void)VOP_IOCTL(devvp, DIOCCACHESYNC, &arg, FWRITE, kauth_cred_get());
}

// ---- writer-owned buffers

struct buf* lfs_newbuf(struct lfs_fs* fs, struct vnode* vp, lfs_daddr_t daddr, size_t size, int type) {
    struct buf* bp = getiobuf(nullptr, true);
    const size_t bytes = (size + fs->sb.frag_mask) & ~static_cast<size_t>(fs->sb.frag_mask);
    if (bytes > 0)
        bp->b_data = lfs_malloc(fs, bytes, type);
    bp->b_cflags = BC_BUSY | BC_NOCACHE;
    bp->b_error = 0;
    bp->b_resid = 0;
    bp->b_iodone = lfs_callback;
    bp->b_bufsize = bp->b_bcount = static_cast<int>(size);
    bp->b_lblkno = bp->b_blkno = daddr;
    bp->b_private = fs;
    mutex_enter(&bufcache_lock);
    mutex_enter(vp->v_interlock);
    bgetvp(vp, bp);
    mutex_exit(vp->v_interlock);
    mutex_exit(&bufcache_lock);
    return bp;
}

void lfs_freebuf(struct lfs_fs* fs, struct buf* bp) {
    if (struct vnode* vp = bp->b_vp; vp != nullptr) {
        mutex_enter(&bufcache_lock);
        mutex_enter(vp->v_interlock);
        brelvp(bp);
        mutex_exit(vp->v_interlock);
        mutex_exit(&bufcache_lock);
    }
    // An invalid buffer lends memory the writer does not own.
    if ((bp->b_cflags & BC_INVAL) == 0) {
        lfs_free(fs, bp->b_data, LFS_BUF_UNKNOWN);
        bp->b_data = nullptr;
    }
    putiobuf(bp);
}

// ---- completions: queued from biodone, finished on "aiodoned"

namespace {

void lfs_to_aiodoned(struct buf* bp, void (*work)(struct buf*)) {
    bp->b_iodone = work;
    workqueue_enqueue(static_cast<struct workqueue*>(uvm.aiodone_queue), &bp->b_work, nullptr);
}

// Gives a member back to its owner's completion path.
void lfs_member_release(struct buf* bp) {
    struct vnode* vp = bp->b_vp;
    mutex_enter(&bufcache_lock);
    if (bp->b_iodone == nullptr) {
        bremfree(bp);
        if (vp != nullptr) {
            mutex_enter(vp->v_interlock);
            reassignbuf(bp, vp);
            mutex_exit(vp->v_interlock);
        }
        bp->b_flags |= B_ASYNC;
    }
    if ((bp->b_flags & B_LOCKED) && (bp->b_oflags & BO_DELWRI) == 0)
        lfs_locked_queue_leave(bp);
    if (bp->b_iodone != nullptr && bp->b_iodone != lfs_callback && vp != nullptr) {
        // A page run of the page writer: its own completion expects the
        // vnode and object lock it came with.
        kmutex_t* objlock = vp->v_interlock;
        mutex_enter(vp->v_interlock);
        brelvp(bp);
        mutex_exit(vp->v_interlock);
        bp->b_vp = vp;
        bp->b_objlock = objlock;
        bp->b_flags |= B_ASYNC;
        if (bp->b_private == bp)
            bp->b_cflags |= BC_AGE;
    }
    mutex_exit(&bufcache_lock);
}

// After a member's write the vnode may still have dirty buffers that a
// later write must take: mark its inode so the writer looks at it.
void lfs_member_vnode_done(struct vnode* vp, struct vnode* devvp) {
    mutex_enter(vp->v_interlock);
    mutex_enter(&lfs_lock);
    struct buf* first = vp->v_dirtyblkhd.lh_first;
    if (vp != devvp && vp->v_numoutput == 0 && first != nullptr && vp->v_data != nullptr) {
        struct lfs_inode* ip = LFS_VTOI(vp);
        const uint32_t flag = first->b_iodone == lfs_callback ? IN_CLEANING : IN_MODIFIED;
        if ((ip->i_state & flag) == 0) {
            ++ip->i_lfs->sb.uncommitted_inodes;
            ip->i_state |= flag;
        }
    }
    cv_broadcast(&vp->v_cv);
    mutex_exit(&lfs_lock);
    mutex_exit(vp->v_interlock);
}

}  // namespace

void lfs_cluster_callback(struct buf* bp) { lfs_to_aiodoned(bp, lfs_cluster_aiodone); }
void lfs_supercallback(struct buf* bp) { lfs_to_aiodoned(bp, lfs_super_aiodone); }
void lfs_callback(struct buf* bp) { lfs_to_aiodoned(bp, lfs_free_aiodone); }

void lfs_cluster_aiodone(struct buf* bp) {
    auto* cl = static_cast<struct lfs_cluster*>(bp->b_private);
    struct lfs_fs* fs = cl->fs;
    struct vnode* devvp = bp->b_vp;
    for (int i = cl->bufcount - 1; i >= 0; --i) {
        struct buf* tbp = cl->bpp[i];
        struct vnode* vp = tbp->b_vp;
        // The member went out inside the cluster: its own count of bytes
        // not moved is the cluster's outcome (a nested slice fails on any).
        if (bp->b_error) {
            tbp->b_error = bp->b_error;
            tbp->b_resid = tbp->b_bcount;
        } else {
            tbp->b_resid = 0;
        }
        tbp->b_flags &= ~B_GATHERED;
        lfs_member_release(tbp);
        biodone(tbp);
        if (vp != nullptr)
            lfs_member_vnode_done(vp, devvp);
    }
    if (cl->flags & LFS_CL_MALLOC)
        lfs_free(fs, bp->b_data, LFS_BUF_CLUSTER);
    putiobuf(bp);
    mutex_enter(&lfs_lock);
    if (cl->flags & LFS_CL_SYNC) {
        if (--cl->seg->seg_iocount == 0)
            wakeup(&cl->seg->seg_iocount);
    }
    --fs->io_count;
    lfs_wake_io(fs);
    mutex_exit(&lfs_lock);
    pool_put(fs->bufptr_pool, cl->bpp);
    pool_put(fs->cluster_pool, cl);
}

void lfs_super_aiodone(struct buf* bp) {
    auto* fs = static_cast<struct lfs_fs*>(bp->b_private);
    mutex_enter(&lfs_lock);
    fs->sb_write_addr = 0;
    --fs->io_count;
    lfs_wake_io(fs);
    wakeup(&fs->sb_write_addr);
    mutex_exit(&lfs_lock);
    lfs_freebuf(fs, bp);
}

void lfs_free_aiodone(struct buf* bp) { lfs_freebuf(static_cast<struct lfs_fs*>(bp->b_private), bp); }
