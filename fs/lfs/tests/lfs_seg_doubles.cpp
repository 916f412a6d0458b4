// Doubles of the layers around the segment writer, for its unit tests:
// writer memory from the host heap, ifile write-backs kept as they are,
// the locked queue counted, a block map of direct blocks and one single
// indirect block, and a segment lock that only counts.
#include <stdlib.h>

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/tests/lfs_seg_doubles.h"
#include "fs/lfs/ulfs_extern.h"
#include "fs/lfs/ulfs_inode.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/vnode.h"

kmutex_t lfs_lock;
int lfs_writeindir = 1;
int lfs_clean_vnhead = 0;
int lfs_dostats = 1;
struct lfs_stats_counters lfs_stats;

namespace lfs_seg_test {
int locked_count;
int bwrite_ext_calls;
int seglock_calls;
int wakeup_cleaner_calls;
int last_unlock_flags;
}  // namespace lfs_seg_test

void lfs_locked_queue_join(struct buf* bp) {
    mutex_enter(&lfs_lock);
    if ((bp->b_flags & B_LOCKED) == 0 && bp->b_iodone == nullptr)
        ++lfs_seg_test::locked_count;
    bp->b_flags |= B_LOCKED;
    mutex_exit(&lfs_lock);
}

void lfs_locked_queue_leave(struct buf* bp) {
    mutex_enter(&lfs_lock);
    if ((bp->b_flags & B_LOCKED) && bp->b_iodone == nullptr)
        --lfs_seg_test::locked_count;
    bp->b_flags &= ~B_LOCKED;
    mutex_exit(&lfs_lock);
}

void* lfs_malloc(struct lfs_fs*, size_t size, int) { return calloc(1, size); }
void lfs_free(struct lfs_fs*, void* p, int) { free(p); }

// A locked delayed write, as the buffer layer makes it: the block waits
// on its vnode's dirty list for the segment writer.
int lfs_bwrite_ext(struct buf* bp, int) {
    ++lfs_seg_test::bwrite_ext_calls;
    lfs_locked_queue_join(bp);
    bdwrite(bp);
    return 0;
}

void lfs_deregister_block(struct vnode*, int64_t) {}
void lfs_wakeup_cleaner(struct lfs_fs*) { ++lfs_seg_test::wakeup_cleaner_calls; }

// Blocks 0-11 are direct; 12 and up hang off the single indirect block
// (logical block -12).
int ulfs_getlbns(struct vnode* vp, int64_t bn, struct ulfs_indir* ap, int* nump) {
    const struct lfs_superblock* sb = &LFS_VTOI(vp)->i_lfs->sb;
    if (bn == -ULFS_NDADDR) {
        *nump = 1;
        ap[0] = {-ULFS_NDADDR, 0, 1};
        return 0;
    }
    if (bn < 0 || bn >= ULFS_NDADDR + static_cast<int64_t>(sb->addrs_per_block)) return EFBIG;
    if (bn < ULFS_NDADDR) {
        *nump = 0;
        return 0;
    }
    *nump = 2;
    ap[0] = {-ULFS_NDADDR, 0, 1};
    ap[1] = {-ULFS_NDADDR, static_cast<int>(bn - ULFS_NDADDR), 1};
    return 0;
}

int ulfs_bmaparray(struct vnode* vp, int64_t bn, int64_t* bnp, struct ulfs_indir* ap, int* nump, int* runp,
                   ulfs_issequential_fn) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    if (int error = ulfs_getlbns(vp, bn, ap, nump); error != 0) return error;
    const int32_t addr = *nump == 0 ? ip->i_din->di_db[bn] : *nump == 1 ? ip->i_din->di_ib[0] : LFS_UNWRITTEN;
    *bnp = addr > 0 ? lfs_fsbtodb(&ip->i_lfs->sb, addr) : addr;
    if (runp != nullptr)
        *runp = 0;
    return 0;
}

void lfs_itimes(struct lfs_inode* ip, const struct timespec*, const struct timespec*, const struct timespec*) {
    ip->i_state &= ~(IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFY);
}
void lfs_finalize_ino_seguse(struct lfs_fs*, struct lfs_inode*) {}
void lfs_finalize_fs_seguse(struct lfs_fs*) {}
int lfs_flush_dirops(struct lfs_fs*) { return 0; }

int lfs_seglock(struct lfs_fs* fs, unsigned long flags) {
    ++lfs_seg_test::seglock_calls;
    fs->seg_state->seg_flags |= static_cast<uint16_t>(flags);
    return 0;
}
void lfs_segunlock(struct lfs_fs* fs) { lfs_seg_test::last_unlock_flags = fs->seg_state->seg_flags; }
void lfs_segunlock_relock(struct lfs_fs*) {}
int lfs_writer_enter(struct lfs_fs*, const char*) { return 0; }
void lfs_writer_leave(struct lfs_fs*) {}
