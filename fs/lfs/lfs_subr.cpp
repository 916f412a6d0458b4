// The segment lock: one thread at a time writes a file system's log.  The
// holder is a (process, LWP) pair, so the same LWP may nest and another
// LWP of the same process waits.  The outermost release finishes a write:
// it waits for the disk when asked, writes the superblocks after a
// checkpoint, frees the segments that became empty and ends the
// directory-operation status of inodes now on disk.  Beside it: the writer
// gate, which lets the writer wait until no directory operation is half
// done, and the cleaner wake-up.

#include "fs/lfs/lfs_extern.h"

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/vnode.h"

uint32_t lfs_dirvcount;

namespace {

constexpr int kPribio1 = LFS_PRIBIO + 1;
constexpr uint32_t kMustClean = 0x1;  // cleaner information flags: the writer is blocked

bool holder_is_me(const struct lfs_fs* fs) REQUIRES(lfs_lock) {
    return fs->seglock_depth != 0 && fs->seglock_pid == curlwp->l_proc->p_pid && fs->seglock_lid == curlwp->l_lid;
}

// Depth 0 and the holder forgotten; whoever waits for the lock retries.
void release_lock(struct lfs_fs* fs) {
    mutex_enter(&lfs_lock);
    fs->seglock_depth = 0;
    fs->seglock_pid = 0;
    fs->seglock_lid = 0;
    wakeup(&fs->seglock_depth);
    mutex_exit(&lfs_lock);
}

void wait_sync_writes(struct lfs_segment_state* sp) {
    mutex_enter(&lfs_lock);
    while (sp->seg_iocount != 0) (void)mtsleep(&sp->seg_iocount, kPribio1, "seg_iocount", 0, &lfs_lock);
    mutex_exit(&lfs_lock);
}

// Superblock writes raise io_count and their completions drop it, so a
// synchronous checkpoint has reached the disk once the count is 0.
void wait_io_drained(struct lfs_fs* fs) {
    mutex_enter(&lfs_lock);
    while (fs->io_count != 0) (void)mtsleep(&fs->io_count, kPribio1, "lfs_iocount", 0, &lfs_lock);
    mutex_exit(&lfs_lock);
}

// A drive with a volatile write cache may let the superblock reach the
// platter before the partial segments it names, so those must be done and
// flushed first.
void settle_log(struct lfs_fs* fs) {
    wait_io_drained(fs);
    lfs_flush_disk_cache(fs);
}

void finish_checkpoint(struct lfs_fs* fs, struct lfs_segment_state* sp, bool sync) {
    if (sync) {
        wait_io_drained(fs);
        wait_sync_writes(sp);
        pool_put(fs->segment_pool, sp);
    }
    settle_log(fs);
    fs->active_segs = 0;
    if (sync) lfs_writesuper(fs, fs->sb.sb_addrs[fs->active_sb]);
    lfs_writesuper(fs, fs->sb.sb_addrs[1 - fs->active_sb]);
    struct mount* mp = fs->ifile_vnode->v_mount;
    if ((mp->mnt_iflag & IMNT_UNMOUNT) == 0) {
        lfs_auto_segclean(fs);
        if (sync) lfs_auto_segclean(fs);
    }
    fs->active_sb = static_cast<uint16_t>(1 - fs->active_sb);
    // An fsync or sync must not return before both superblocks are on
    // disk: the mount does not roll the log forward past them.
    if (sync) wait_io_drained(fs);
    release_lock(fs);
}

void set_must_clean(struct lfs_fs* fs, bool on) {
    struct buf* bp = nullptr;
    struct lfs_cleaner_info* cip = lfs_cleaner_info_get(fs, &bp);
    if (on) cip->flags |= kMustClean;
    else cip->flags &= ~kMustClean;
    lfs_cleaner_info_put(fs, bp);
    lfs_sync_cleaner_info(fs, true);
}

// The first inode on the dirop chain whose directory operation is over
// and whose inode has been written since.
struct lfs_inode* next_finished_dirop(struct lfs_fs* fs) REQUIRES(lfs_lock) {
    lfs_dirop_queue q(fs->dirop_chain);
    for (struct lfs_inode* ip : q)
        if ((ip->i_state & (IN_CDIROP | IN_ADIROP)) == IN_CDIROP) return ip;
    return nullptr;
}

void finish_dirops(struct lfs_fs* fs) {
    mutex_enter(&lfs_lock);
    if (fs->state_flags & LFS_FINISHING_DIROPS) {
        mutex_exit(&lfs_lock);
        return;
    }
    fs->state_flags |= LFS_FINISHING_DIROPS;
    // The lock is dropped around each vrele, so the walk starts over from
    // the head each time rather than trusting a saved successor.
    for (struct lfs_inode* ip; (ip = next_finished_dirop(fs)) != nullptr;) {
        struct vnode* vp = LFS_ITOV(ip);
        fs->dirop_vnodes--;
        lfs_dirvcount--;
        vp->v_uflag &= ~VU_DIROP;
        lfs_dirop_queue(fs->dirop_chain).remove(ip);
        wakeup(&lfs_dirvcount);
        fs->unlock_vnode = vp;
        mutex_exit(&lfs_lock);
        vrele(vp);
        mutex_enter(&lfs_lock);
        fs->unlock_vnode = nullptr;
        ip->i_state &= ~IN_CDIROP;
    }
    fs->state_flags &= ~LFS_FINISHING_DIROPS;
    wakeup(&fs->state_flags);
    mutex_exit(&lfs_lock);
}

// Drops the open partial segment, which holds only its summary by now;
// the superblock goes on naming the last one written.
void drop_open_pseg(struct lfs_fs* fs, struct lfs_segment_state* sp) {
    fs->sb.log_offset -= static_cast<int32_t>(fs->sb.summary_size >> fs->sb.frag_shift);
    fs->sb.last_pseg = sp->prev_pseg;
    lfs_freebuf(fs, *sp->bpp);
    pool_put(fs->bufptr_pool, sp->bpp);
    sp->bpp = nullptr;
}

}  // namespace

bool lfs_seglock_holder_locked(const struct lfs_fs* fs) { return holder_is_me(fs); }

bool lfs_seglock_holder(const struct lfs_fs* fs) {
    mutex_enter(&lfs_lock);
    const bool mine = holder_is_me(fs);
    mutex_exit(&lfs_lock);
    return mine;
}

// The fragment lock is held from the outermost lfs_seglock to the
// outermost lfs_segunlock, across calls the analysis cannot pair.
int lfs_seglock(struct lfs_fs* fs, unsigned long flags) NO_THREAD_SAFETY_ANALYSIS {
    mutex_enter(&lfs_lock);
    if (holder_is_me(fs)) {
        fs->seglock_depth++;
        fs->seg_state->seg_flags = static_cast<uint16_t>(fs->seg_state->seg_flags | flags);
        mutex_exit(&lfs_lock);
        return 0;
    }
    while (fs->seglock_depth != 0) {
        if (flags & SEGW_PAGEDAEMON) {
            mutex_exit(&lfs_lock);
            return EWOULDBLOCK;
        }
        (void)mtsleep(&fs->seglock_depth, kPribio1, "lfs_seglock", 0, &lfs_lock);
    }
    fs->seglock_depth = 1;
    fs->seglock_pid = curlwp->l_proc->p_pid;
    fs->seglock_lid = curlwp->l_lid;
    mutex_exit(&lfs_lock);
    fs->clean_index = 0;

    // Fragment extensions by block allocation are held off while we write.
    rw_enter(&fs->frag_lock, RW_WRITER);

    auto* sp = static_cast<struct lfs_segment_state*>(pool_get(fs->segment_pool, PR_SLEEPOK));
    memset(sp, 0, sizeof *sp);
    sp->fs = fs;
    sp->bpp = static_cast<struct buf**>(pool_get(fs->bufptr_pool, PR_SLEEPOK));
    sp->seg_flags = static_cast<uint16_t>(flags);
    fs->seg_state = sp;
    (void)lfs_initseg(fs);

    mutex_enter(&lfs_lock);
    fs->io_count++;  // the lock's own, dropped by the outermost release
    fs->start_seg = static_cast<uint32_t>(fs->sb.cur_seg);
    mutex_exit(&lfs_lock);
    return 0;
}

void lfs_segunlock(struct lfs_fs* fs) NO_THREAD_SAFETY_ANALYSIS {
    mutex_enter(&lfs_lock);
    if (fs->seglock_depth == 0) {
        mutex_exit(&lfs_lock);
        panic("Seglock not held");
    }
    if (fs->seglock_depth > 1) {
        fs->seglock_depth--;
        mutex_exit(&lfs_lock);
        return;
    }
    struct lfs_segment_state* sp = fs->seg_state;
    const bool unmark = (sp->seg_flags & (SEGW_PROTECT | SEGW_CLEAN)) == 0;
    const bool sync = (sp->seg_flags & SEGW_SYNC) != 0;
    const bool checkpoint = (sp->seg_flags & SEGW_CHECKPOINT) != 0;
    mutex_exit(&lfs_lock);

    drop_open_pseg(fs, sp);
    if (!sync) pool_put(fs->segment_pool, sp);
    fs->seg_state = nullptr;

    mutex_enter(&lfs_lock);
    if (--fs->io_count <= 1) wakeup(&fs->io_count);
    mutex_exit(&lfs_lock);

    if (!checkpoint) {
        release_lock(fs);
        if (sync) {
            wait_sync_writes(sp);
            pool_put(fs->segment_pool, sp);
        }
    } else {
        finish_checkpoint(fs, sp, sync);
    }
    rw_exit(&fs->frag_lock);
    if (unmark) finish_dirops(fs);
}

void lfs_auto_segclean(struct lfs_fs* fs) {
    const unsigned cur = fs->active_sb;
    const unsigned other = 1 - cur;
    bool waited = false;
    for (uint32_t i = 0; i < fs->sb.seg_count; i++) {
        const uint32_t mask = SEGUSE_ACTIVE | SEGUSE_DIRTY | SEGUSE_EMPTY;
        const uint32_t want = SEGUSE_DIRTY | SEGUSE_EMPTY;
        if ((fs->seg_flags[0][i] & mask) == want && (fs->seg_flags[1][i] & mask) == want) {
            if (!waited) {
                // The segment may be reused once cleaned: the superblock
                // that stops naming it must be on disk first.
                waited = true;
                const int s = splbio();
                mutex_enter(&lfs_lock);
                while (fs->sb_write_addr != 0)
                    (void)mtsleep(&fs->sb_write_addr, kPribio1, "lfs asb", 0, &lfs_lock);
                mutex_exit(&lfs_lock);
                splx(s);
            }
            (void)lfs_do_segclean(fs, i);
        }
        fs->seg_flags[other][i] = fs->seg_flags[cur][i];
    }
}

void lfs_segunlock_relock(struct lfs_fs* fs) {
    mutex_enter(&lfs_lock);
    const uint32_t n = fs->seglock_depth;
    mutex_exit(&lfs_lock);
    if (n == 0) return;

    struct lfs_segment_state* sp = fs->seg_state;
    (void)lfs_writeseg(fs, sp);
    set_must_clean(fs, true);

    // With SEGW_PROTECT the releases finish no directory operations.
    const uint16_t kept = sp->seg_flags;
    sp->seg_flags |= SEGW_PROTECT;
    for (uint32_t i = 0; i < n; i++) lfs_segunlock(fs);

    lfs_wakeup_cleaner(fs);
    mutex_enter(&lfs_lock);
    while (fs->sb.clean_segs < fs->sb.reserved_segs)
        (void)mtsleep(&fs->sb.avail_frags, LFS_PRIBIO, "relock", 0, &lfs_lock);
    mutex_exit(&lfs_lock);

    for (uint32_t i = 0; i < n; i++) (void)lfs_seglock(fs, kept);
    set_must_clean(fs, false);
}

int lfs_writer_enter(struct lfs_fs* fs, const char* wmesg) {
    mutex_enter(&lfs_lock);
    fs->writer_count++;
    while (fs->dirop_count > 0) {
        fs->dirop_waiters++;
        (void)mtsleep(&fs->writer_count, kPribio1, wmesg, 0, &lfs_lock);
        fs->dirop_waiters--;
    }
    mutex_exit(&lfs_lock);
    return 0;
}

void lfs_writer_leave(struct lfs_fs* fs) {
    mutex_enter(&lfs_lock);
    const bool last = --fs->writer_count == 0;
    mutex_exit(&lfs_lock);
    if (last) wakeup(&fs->dirop_count);
}

void lfs_wakeup_cleaner(struct lfs_fs* fs) {
    mutex_enter(&lfs_lock);
    const bool held = fs->no_wrap > 0;
    mutex_exit(&lfs_lock);
    if (held) return;
    wakeup(&fs->sb.next_seg);
    wakeup(&lfs_allclean_wakeup);
}
