// Dirty buffers of a log-structured file system cannot be written back one
// by one: they wait on the buffer cache's locked queue for the segment
// writer.  This file keeps that from exhausting the buffer cache and the
// disk: it counts the locked queue and the room promised to operations in
// progress, lets operations reserve space before they start, throttles
// writers and starts flushes of one or every file system.

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/ulfsmount.h"

#include <machine/param.h>

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/kmem.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_pdaemon.h"

// Writers pass through lfs_check, which waits or starts a flush, and hand their dirty buffers to
// lfs_bwrite_ext, which puts them on the locked queue without any I/O. A flush goes from lfs_flush
// through flush_one or flush_all to lfs_flush_fs and the segment writer, dropping lfs_lock on the
// way and retaking it before returning. The counters here are changed under lfs_lock by
// lfs_locked_queue_join, lfs_locked_queue_leave and reserve_queue. The second half gives the
// writer its memory: lfs_setup_resblks must run before lfs_malloc, and lfs_free_resblks waits
// until lent blocks are back.
int locked_queue_count;
long locked_queue_bytes;
// Room promised by reserve_queue but not yet used. It is counted in fragments, so each reserved
// fragment weighs as much as a whole buffer when queue_room adds it to the real count.
int locked_queue_rcount;
long locked_queue_rbytes;
// Threads asleep on locked_queue_cv; a released reservation skips its broadcast when this is zero.
int locked_queue_waiters;
// Nonzero while one thread is flushing. It stands in for lfs_lock, which that thread has to drop
// during the flush.
int lfs_writing;
int lfs_subsys_pages;
int lfs_fs_pagetrip;
uint64_t locked_fakequeue_count;

namespace {

constexpr int kPribio1 = LFS_PRIBIO + 1;
// PCATCH lets a signal end the sleep, so waits at this priority can fail and their callers must
// pass the error on.
constexpr int kReserveWaitPri = 50 | PCATCH;
constexpr int kPvm = 4;

int pageable_total() {
    int active = 0;
    int inactive = 0;
    uvm_estimatepageable(&active, &inactive);
    return active + inactive + uvmexp.free;
}

// The file system's share of the vnodes that may sit in directory
// operations: enough that their inodes fit in the clean segments left.
uint32_t fs_dirvnode_limit(const struct lfs_fs* fs) {
    // With no segment to spare the limit is 0, so a single vnode in a directory operation is
    // already over it. Otherwise, 10 spare segments of 1 MiB with 8192-byte blocks give 10485760 /
    // (4 * 8320) = 315 vnodes.
    if (fs->sb.clean_segs <= fs->sb.reserved_segs) return 0;
    return ((fs->sb.clean_segs - fs->sb.reserved_segs) * fs->sb.seg_size) / (4 * (fs->sb.block_size + 128));
}

// Three eighths of desiredvnodes, shared by the file systems together: 1000 gives 125 + 250 = 375.
int all_dirvnode_limit() { return (desiredvnodes >> 3) + (desiredvnodes >> 2); }

// Blocks needed for the uncommitted inodes, rounded up: 5 inodes at 4 per block give (5 + 3) / 4 =
// 2, and none give 0.
uint32_t inode_bufs(const struct lfs_fs* fs) {
    const uint32_t ipb = fs->sb.inodes_per_block;
    return (static_cast<uint32_t>(fs->sb.uncommitted_inodes) + ipb - 1) / ipb;
}

unsigned long inode_bytes(const struct lfs_fs* fs) {
    return static_cast<unsigned long>(static_cast<uint32_t>(fs->sb.uncommitted_inodes)) * 128;
}

// Such a vnode must not sleep for space, since what it would wait for may depend on its own
// progress. Callers still record its reservation. The vnode is dereferenced, so it may not be
// null, unlike in hold and unhold.
bool cannot_wait(const struct lfs_fs* fs, struct vnode* vp) REQUIRES(lfs_lock) {
    return (LFS_VTOI(vp)->i_state & IN_ADIROP) != 0 || vp == fs->unlock_vnode;
}

// The hold keeps the vnode from being recycled while lfs_reserve sleeps. Null is accepted because
// the second vnode is optional.
void hold(struct vnode* vp) {
    if (vp == nullptr) return;
    mutex_enter(vp->v_interlock);
    vholdl(vp);
    mutex_exit(vp->v_interlock);
}

void unhold(struct vnode* vp) {
    if (vp == nullptr) return;
    mutex_enter(vp->v_interlock);
    holdrelel(vp);
    mutex_exit(vp->v_interlock);
}

// A positive fsb waits until the request fits on top of what is already promised; a negative one
// gives a reservation back and skips the wait. On error nothing has been added.
int reserve_avail(struct lfs_fs* fs, struct vnode* vp, int fsb) {
    mutex_enter(&lfs_lock);
    if (!cannot_wait(fs, vp) && fsb > 0) {
        while (!lfs_fits(fs, fsb + fs->reserved_avail + fs->reserved_frags)) {
            mutex_exit(&lfs_lock);
            lfs_sync_cleaner_info(fs, false);
            lfs_wakeup_cleaner(fs);
            mutex_enter(&lfs_lock);
            // The lock was dropped to reach the cleaner, so space may have been freed and its
            // wake-up sent before this thread could sleep. Without this second test that wake-up
            // would be lost.
            if (lfs_fits(fs, fsb + fs->reserved_avail + fs->reserved_frags)) break;
            const int error = mtsleep(&fs->sb.avail_frags, kReserveWaitPri, "lfs_reserve", 0, &lfs_lock);
            if (error != 0) {
                mutex_exit(&lfs_lock);
                return error;
            }
        }
    }
    fs->reserved_avail += fsb;
    mutex_exit(&lfs_lock);
    return 0;
}

bool queue_room(int fsb, unsigned long bytes) REQUIRES(lfs_lock) {
    // A request larger than the limit by itself would wait forever (the
    // ifile's locked blocks leave only at a checkpoint, which this flush
    // does not ask for): it goes ahead once no other reservation is out.
    if ((static_cast<unsigned long>(fsb) > lfs_wait_bufs() || bytes > lfs_wait_bytes()) && locked_queue_rcount <= 0)
        return true;
    // Queued buffers, outstanding promises and the new request must fit together, and exactly
    // reaching a limit is allowed. The caller asks only for a positive fsb, so widening it to
    // unsigned is harmless.
    const auto count = static_cast<unsigned long>(locked_queue_count + locked_queue_rcount) + fsb;
    const auto total = static_cast<unsigned long>(locked_queue_bytes + locked_queue_rbytes) + bytes;
    return count <= lfs_wait_bufs() && total <= lfs_wait_bytes();
}

// Works like reserve_avail, but for the buffer cache: fsb counts fragments and is turned into
// bytes, so 8 fragments of 1024 bytes reserve 8192. A negative fsb releases both amounts.
int reserve_queue(struct lfs_fs* fs, struct vnode* vp, int fsb) {
    const long bytes = static_cast<long>(fsb) << fs->sb.frag_shift;
    int error = 0;
    mutex_enter(&lfs_lock);
    if (!cannot_wait(fs, vp) && fsb > 0) {
        while (!queue_room(fsb, static_cast<unsigned long>(bytes))) {
            // This may drop and retake lfs_lock, so the room is computed afresh on every turn of
            // the loop.
            lfs_flush(fs, 0, false);
            locked_queue_waiters++;
            error = cv_timedwait_sig(&locked_queue_cv, &lfs_lock, 2 * hz);
            locked_queue_waiters--;
            // EWOULDBLOCK means the two seconds ran out, which leads to another flush and another
            // try. Other errors, such as a signal, end the wait with nothing reserved.
            if (error != 0 && error != EWOULDBLOCK) break;
            error = 0;
        }
    }
    if (error == 0) {
        locked_queue_rcount += fsb;
        locked_queue_rbytes += bytes;
        if (fsb < 0 && locked_queue_waiters > 0) cv_broadcast(&locked_queue_cv);
    }
    mutex_exit(&lfs_lock);
    return error;
}

// Whether the locked queue, the pages of registered blocks or the
// directory-operation vnodes are over a limit; limits of the "flush" kind
// trigger flushes, those of the "wait" kind block writers.
bool over_flush(const struct lfs_fs* fs) REQUIRES(lfs_lock) {
    // Uncommitted inodes are added because the segment writer will need buffers for them too,
    // though none are on the queue yet.
    return static_cast<unsigned long>(locked_queue_count) + inode_bufs(fs) > lfs_flush_bufs() ||
           static_cast<unsigned long>(locked_queue_bytes) + inode_bytes(fs) > lfs_flush_bytes() ||
           lfs_subsys_pages > lfs_max_pages();
}

bool over_dirvnodes(const struct lfs_fs* fs) REQUIRES(lfs_lock) {
    // Either limit is enough: this file system's share of its clean segments, or the vnode limit
    // across file systems.
    return fs->dirop_vnodes > fs_dirvnode_limit(fs) || static_cast<int>(lfs_dirvcount) > all_dirvnode_limit();
}

bool over_wait(const struct lfs_fs* fs) REQUIRES(lfs_lock) {
    // Buffers and bytes block on reaching the limit, which matches the strict comparison
    // lfs_locked_queue_leave makes before it wakes waiters.
    return static_cast<unsigned long>(locked_queue_count) + inode_bufs(fs) >= lfs_wait_bufs() ||
           static_cast<unsigned long>(locked_queue_bytes) + inode_bytes(fs) >= lfs_wait_bytes() ||
           lfs_subsys_pages > lfs_wait_pages() || over_dirvnodes(fs);
}

bool at_flush(const struct lfs_fs* fs) REQUIRES(lfs_lock) {
    // Unlike over_flush this holds on exactly reaching a limit, and it ignores pages.
    return static_cast<unsigned long>(locked_queue_count) + inode_bufs(fs) >= lfs_flush_bufs() ||
           static_cast<unsigned long>(locked_queue_bytes) + inode_bytes(fs) >= lfs_flush_bytes();
}

// Takes at most one action, with directory operations first, since waiters in lfs_check may be
// held up by them. The lock is dropped around lfs_flush_dirops, so the caller must not rely on
// state it read before.
void check_start_flush(struct lfs_fs* fs, int flags) REQUIRES(lfs_lock) {
    if (over_dirvnodes(fs) || fs->dirop_waiters > 0) {
        mutex_exit(&lfs_lock);
        (void)lfs_flush_dirops(fs);
        mutex_enter(&lfs_lock);
    } else if (over_flush(fs)) {
        lfs_flush(fs, flags, false);
    } else if (lfs_fs_pagetrip != 0 && fs->pages > lfs_fs_pagetrip) {
        // Leaves the work to the writer daemon; lfs_flush_fs clears the request when it starts. A
        // zero lfs_fs_pagetrip turns this trigger off.
        fs->pd_flush++;
        wakeup(&lfs_writer_daemon);
    }
}

// Walks the mount list with each mount kept busy during its flush, so that it cannot be unmounted
// meanwhile. The next mount comes back through nmp from vfs_busy when that fails and from
// vfs_unbusy otherwise, because the list may change during the flush.
void flush_all(int flags) REQUIRES(lfs_lock) {
    mutex_exit(&lfs_lock);
    locked_fakequeue_count = 0;
    mutex_enter(&mountlist_lock);
    struct mount* nmp = nullptr;
    for (struct mount* mp = mountlist.tqh_first; mp != nullptr; mp = nmp) {
        if (vfs_busy(mp, &nmp) != 0) continue;
        // The type must be checked before mnt_data is cast, since other file systems keep
        // different structures there.
        if (strncmp(mp->mnt_stat.f_fstypename, "lfs", _VFS_NAMELEN) == 0) {
            struct lfs_fs* fs = static_cast<struct ulfs_mount*>(mp->mnt_data)->um_lfs;
            mutex_enter(&lfs_lock);
            lfs_flush_fs(fs, flags);
            mutex_exit(&lfs_lock);
        }
        vfs_unbusy(mp, false, &nmp);
    }
    mutex_exit(&mountlist_lock);
    wakeup(&lfs_subsys_pages);
    mutex_enter(&lfs_lock);
}

// If the mount cannot be made busy, the flush is skipped without an error and lfs_lock is simply
// retaken.
void flush_one(struct lfs_fs* fs, int flags) REQUIRES(lfs_lock) {
    mutex_exit(&lfs_lock);
    struct mount* mp = fs->ifile_vnode->v_mount;
    if (vfs_busy(mp, nullptr) == 0) {
        mutex_enter(&lfs_lock);
        lfs_flush_fs(fs, flags);
        mutex_exit(&lfs_lock);
        vfs_unbusy(mp, false, nullptr);
        wakeup(&lfs_subsys_pages);
    }
    mutex_enter(&lfs_lock);
}

// Marking the inode (being cleaned, or modified) as the segment writer
// counts it: each of the three flags newly set is one more uncommitted
// inode.
void mark_inode(struct lfs_fs* fs, struct lfs_inode* ip, uint32_t flag) REQUIRES(lfs_lock) {
    // An inode already marked IN_MODIFIED adds one more when first marked IN_CLEANING, but
    // repeating either flag adds nothing.
    if ((ip->i_state & flag) == 0) fs->sb.uncommitted_inodes++;
    ip->i_state |= flag;
}

// A writer-owned buffer (lfs_newbuf's) is no cached block: it only stops
// being busy.
void unbusy_or_release(struct buf* bp) REQUIRES(bufcache_lock) {
    if (bp->b_iodone != nullptr) {
        bp->b_cflags &= ~(BC_BUSY | BC_WANTED);
        cv_broadcast(&bp->b_busy);
    } else {
        brelsel(bp, 0);
    }
}

}  // namespace

// Flushes start near a quarter of the buffers and writers block near three eighths: nbuf of 4096
// gives 1024 - 10 = 1014 here and 2048 - 10 - 512 = 1526 in lfs_wait_bufs. The gap lets a flush
// make progress before writers stop. The arithmetic is unsigned, so nbuf below 40 would wrap to a
// huge limit.
unsigned long lfs_flush_bufs(void) { return (static_cast<unsigned>(nbuf) >> 2) - 10; }
// The same fractions in bytes: a bufmem_lowater of 16 MiB gives 4153344 here and 6250496 in
// lfs_wait_bytes.
unsigned long lfs_flush_bytes(void) { return (bufmem_lowater >> 2) - 40960; }
unsigned long lfs_wait_bufs(void) {
    const unsigned n = static_cast<unsigned>(nbuf);
    return (n >> 1) - 10 - (n >> 3);
}
unsigned long lfs_wait_bytes(void) { return (bufmem_lowater >> 1) - 40960 - (bufmem_lowater >> 3); }
// Follows current memory rather than a fixed size: 8000 pages give 1990 here and 2990 in
// lfs_wait_pages.
int lfs_max_pages(void) { return (pageable_total() >> 2) - 10; }
int lfs_wait_pages(void) {
    const int t = pageable_total();
    return (t >> 1) - (t >> 3) - 10;
}

void lfs_locked_queue_join(struct buf* bp) {
    mutex_enter(&lfs_lock);
    // Only the change to B_LOCKED counts, so joining twice is harmless, and writer-owned buffers,
    // those with b_iodone set, stay out of the totals. The buffer's size must not change while it
    // is queued, because leaving subtracts the size it has then.
    if ((bp->b_flags & B_LOCKED) == 0 && bp->b_iodone == nullptr) {
        locked_queue_count++;
        locked_queue_bytes += bp->b_bufsize;
    }
    bp->b_flags |= B_LOCKED;
    mutex_exit(&lfs_lock);
}

void lfs_locked_queue_leave(struct buf* bp) {
    mutex_enter(&lfs_lock);
    if ((bp->b_flags & B_LOCKED) != 0 && bp->b_iodone == nullptr) {
        locked_queue_count--;
        locked_queue_bytes -= bp->b_bufsize;
        // Waiters are woken only once both totals are under the wait limits; waking them earlier
        // would let them run on into a full queue.
        if (static_cast<unsigned long>(locked_queue_count) < lfs_wait_bufs() &&
            static_cast<unsigned long>(locked_queue_bytes) < lfs_wait_bytes())
            cv_broadcast(&locked_queue_cv);
    }
    bp->b_flags &= ~B_LOCKED;
    mutex_exit(&lfs_lock);
}

bool lfs_fits(struct lfs_fs* fs, int fsb) {
    const struct lfs_superblock* sb = &fs->sb;
    // Adding a full inodes_per_block before dividing leaves at least one inode block, even with no
    // uncommitted inodes.
    const uint32_t iblocks = (static_cast<uint32_t>(sb->uncommitted_inodes) + sb->inodes_per_block) / sb->inodes_per_block;
    // The write also needs a summary, inode blocks, the segment table and one more block. With
    // 8192-byte blocks, 1024-byte fragments, an 8192-byte summary, one inode block and 2 table
    // blocks, 16 fragments need 16 + 8 + (4 << 3) = 56, and avail_frags must exceed that.
    const int64_t needed = static_cast<int64_t>(fsb) + (sb->summary_size >> sb->frag_shift) +
                           (static_cast<int64_t>(iblocks + sb->seg_table_blocks + 1) << (sb->block_shift - sb->frag_shift));
    return needed < sb->avail_frags;
}

// Reserves disk space first and then buffer room, and holds either both or neither on return. The
// caller ends the operation by calling again with the negated fsb. Passing vp2 makes the call
// first wait until LFS_FINISHING_DIROPS is clear.
int lfs_reserve(struct lfs_fs* fs, struct vnode* vp, struct vnode* vp2, int fsb) {
    if (vp2 != nullptr) {
        mutex_enter(&lfs_lock);
        while (fs->state_flags & LFS_FINISHING_DIROPS)
            (void)mtsleep(&fs->state_flags, kPribio1, "lfsrundirop", 0, &lfs_lock);
        mutex_exit(&lfs_lock);
    }
    hold(vp);
    hold(vp2);
    int error = reserve_avail(fs, vp, fsb);
    if (error == 0) {
        error = reserve_queue(fs, vp, fsb);
        // The disk reservation is undone here, or its fragments would stay promised with no
        // operation to release them.
        if (error != 0) (void)reserve_avail(fs, vp, -fsb);
    }
    unhold(vp2);
    unhold(vp);
    return error;
}

// Waits for space but reserves none, so another thread may use it before the caller does.
int lfs_availwait(struct lfs_fs* fs, int fsb) {
    mutex_enter(&lfs_lock);
    // The segment lock holder that is cleaning or forcing a checkpoint is what frees space; making
    // it wait for space would stop it for good.
    const bool cleaner = lfs_seglock_holder_locked(fs) &&
                         (fs->seg_state->seg_flags & (SEGW_CLEAN | SEGW_FORCE_CHECKPOINT)) != 0;
    mutex_exit(&lfs_lock);
    if (cleaner) return 0;
    while (!lfs_fits(fs, fsb)) {
        lfs_sync_cleaner_info(fs, false);
        lfs_wakeup_cleaner(fs);
        mutex_enter(&lfs_lock);
        int error = 0;
        // Checked again under the lock: a cleaner that freed space in the
        // meantime has already sent its wake-up.
        if (!lfs_fits(fs, fsb)) error = mtsleep(&fs->sb.avail_frags, kReserveWaitPri, "cleaner", 0, &lfs_lock);
        mutex_exit(&lfs_lock);
        if (error != 0) return error;
    }
    return 0;
}

int lfs_check(struct vnode* vp, int64_t lbn, int flags) {
    (void)lbn;
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct lfs_fs* fs = ip->i_lfs;
    // Neither the ifile nor an operation inside a directory operation may
    // wait here: the flush they would wait for needs them to finish.
    if (vp == fs->ifile_vnode || (ip->i_state & IN_ADIROP)) return 0;
    mutex_enter(&lfs_lock);
    // While directory operations run, a thread that finds a limit exceeded sleeps here instead of
    // starting a flush. Counting itself in dirop_waiters also holds back later arrivals, and
    // check_start_flush tests the same count. The sleep does not take signals.
    while (fs->dirop_count > 0 && (over_flush(fs) || over_dirvnodes(fs) || fs->dirop_waiters > 0)) {
        fs->dirop_waiters++;
        (void)mtsleep(&fs->writer_count, kPribio1, "bufdirop", 0, &lfs_lock);
        fs->dirop_waiters--;
    }
    check_start_flush(fs, flags);
    int error = 0;
    while (over_wait(fs)) {
        if (lfs_dostats) lfs_stats.wait_exceeded++;
        locked_queue_waiters++;
        error = cv_timedwait_sig(&locked_queue_cv, &lfs_lock, 2 * hz);
        locked_queue_waiters--;
        // Only a timeout goes round again. After a broadcast the writer goes ahead with error 0,
        // without testing the limits again, and a signal returns its error.
        if (error != EWOULDBLOCK) break;
        error = 0;
        // Two seconds without relief call for a checkpoint, since the ifile's locked blocks leave
        // the queue only then.
        if (at_flush(fs)) lfs_flush(fs, flags | SEGW_CHECKPOINT, false);
    }
    mutex_exit(&lfs_lock);
    return error;
}

int lfs_bwrite(void* v) {
    auto* ap = static_cast<struct vop_bwrite_args*>(v);
    return lfs_bwrite_ext(ap->a_bp, 0);
}

// Takes a busy buffer and gives it up in every case, so the caller must not touch it afterwards.
// Success means the buffer is queued for the segment writer, not that it is on disk.
int lfs_bwrite_ext(struct buf* bp, int flags) {
    struct vnode* vp = bp->b_vp;
    struct lfs_fs* fs = LFS_VTOI(vp)->i_lfs;
    if (fs->read_only || (fs->sb.persistent_flags & LFS_PF_CLEAN)) {
        // An unmounted (or read-only) file system takes no more writes.
        mutex_enter(vp->v_interlock);
        // The dirty data is dropped: the buffer loses its delayed-write mark, leaves the locked
        // queue and is released. Only the read-only case reports an error; LFS_PF_CLEAN alone
        // returns 0.
        bp->b_oflags &= ~BO_DELWRI;
        mutex_exit(vp->v_interlock);
        bp->b_flags |= B_READ;
        bp->b_error = 0;
        mutex_enter(&bufcache_lock);
        lfs_locked_queue_leave(bp);
        unbusy_or_release(bp);
        mutex_exit(&bufcache_lock);
        return fs->read_only ? EROFS : 0;
    }
    // A buffer already locked has been charged and counted by an earlier write, so writing it
    // again only releases it.
    if ((bp->b_flags & B_LOCKED) == 0) {
        mutex_enter(&lfs_lock);
        mark_inode(fs, LFS_VTOI(vp), (flags & LFS_BWRITE_CLEANING) ? IN_CLEANING : IN_MODIFIED);
        // Space is charged when the block becomes dirty, not when it is written: 8192 bytes at
        // 1024 per fragment take 8.
        fs->sb.avail_frags -= bp->b_bcount >> fs->sb.frag_shift;
        mutex_exit(&lfs_lock);
        mutex_enter(&bufcache_lock);
        mutex_enter(vp->v_interlock);
        // The delayed-write mark must come before reassignbuf, which uses it to choose the vnode's
        // dirty list, and B_LOCKED before the release, which uses it to choose the locked queue.
        // The locks nest as bufcache_lock, the vnode's interlock, then lfs_lock.
        bp->b_oflags = (bp->b_oflags | BO_DELWRI) & ~BO_DONE;
        lfs_locked_queue_join(bp);
        bp->b_flags &= ~B_READ;
        bp->b_error = 0;
        reassignbuf(bp, vp);
        mutex_exit(vp->v_interlock);
    } else {
        mutex_enter(&bufcache_lock);
    }
    if (vp == fs->ifile_vnode) fs->imap_gen++;
    unbusy_or_release(bp);
    mutex_exit(&bufcache_lock);
    return 0;
}

// Entered and left with lfs_lock held, but the lock is dropped for the write itself.
void lfs_flush_fs(struct lfs_fs* fs, int flags) {
    if (fs->read_only) return;
    if (lfs_dostats) lfs_stats.flush_invoked++;
    // Cleared before the write, so a request made during it is kept for the next round.
    fs->pd_flush = 0;
    mutex_exit(&lfs_lock);
    (void)lfs_writer_enter(fs, "fldirop");
    (void)lfs_segwrite(fs->ifile_vnode->v_mount, flags);
    lfs_writer_leave(fs);
    mutex_enter(&lfs_lock);
    fs->reserved_frags = 0;
}

// Needs lfs_lock and runs one flush at a time. If one is already running, a caller without
// SEGW_SYNC returns at once, while a synchronous caller waits and then makes its own flush, since
// the running one may have passed its data already.
void lfs_flush(struct lfs_fs* fs, int flags, int only_onefs) {
    if (lfs_dostats) lfs_stats.write_exceeded++;
    if (lfs_writing) {
        if ((flags & SEGW_SYNC) == 0) return;
        while (lfs_writing) cv_wait(&lfs_writing_cv, &lfs_lock);
    }
    lfs_writing = 1;
    if (only_onefs) flush_one(fs, flags);
    else flush_all(flags);
    lfs_writing = 0;
    // Both calls are needed: one reaches threads on the condition variable, the other those
    // sleeping on the address of lfs_writing.
    cv_broadcast(&lfs_writing_cv);
    wakeup(&lfs_writing);
}

// Recounts by walking the queue itself and leaves the running counters untouched, so the two can
// be compared.
void lfs_countlocked(int* count, long* bytes) {
    int n = 0;
    long size = 0;
    mutex_enter(&bufcache_lock);
    for (struct buf* bp = bufqueues[BQ_LOCKED].bq_queue.tqh_first; bp != nullptr; bp = bp->b_freelist.tqe_next) {
        n++;
        size += bp->b_bufsize;
    }
    mutex_exit(&bufcache_lock);
    *count = n;
    *bytes = size;
}

// Writer memory.  Each kind but LFS_BUF_CLEAN has reserve blocks, so that
// summaries, superblock images, inode blocks, clusters and the cleaner's
// record arrays can be had when the heap cannot give memory without
// waiting; the writer may be what frees memory.
const int lfs_res_qty[LFS_NB_COUNT] = {2, 1, 16, 16, 0, 1};

namespace {

using reserve_chain = ilist<&lfs_reserve_block::res>;
// Room for the largest record array, 2.5 MiB; the assertion stops the build if the record or the
// maximum changes size.
constexpr size_t kBlkiovBytes = size_t{LFS_BMAPV_MAX} * sizeof(struct lfs_block_info_wide);
static_assert(kBlkiovBytes == 2621440);

size_t reserve_size(const struct lfs_fs* fs, int kind) {
    switch (kind) {
    case LFS_BUF_SUMMARY: return fs->sb.summary_size;
    case LFS_BUF_SUPERBLOCK: return LFS_SBPAD;
    case LFS_BUF_IBLOCK: return fs->sb.block_size;
    case LFS_BUF_CLUSTER: return LFS_CLUSTER_MAX;
    default: return kBlkiovBytes;
    }
}

// Index of the kind's first block in reserve_blocks, which lfs_setup_resblks fills in the same
// order: kind 3 starts at 2 + 1 + 16 = 19.
int first_reserve(int kind) {
    int n = 0;
    for (int k = 0; k < kind; k++) n += lfs_res_qty[k];
    return n;
}

// The address of a lent block picks its chain, so lfs_free must be given the exact pointer
// lfs_malloc returned.
struct lfs_reserve_hash* reserve_list(struct lfs_fs* fs, const void* p) {
    return &fs->reserve_hash[(reinterpret_cast<uintptr_t>(p) >> 2) % LFS_RESHASH_WIDTH];
}

struct pool* make_pool(size_t size, const char* name) {
    auto* pp = static_cast<struct pool*>(kmem_zalloc(sizeof(struct pool), KM_SLEEPOK));
    pool_init(pp, size, 0, 0, 0, name, &pool_allocator_nointr, 0);
    return pp;
}

void destroy_pool(struct pool* pp) {
    pool_destroy(pp);
    kmem_free(pp, sizeof(struct pool));
}

// The cleaner's copies kept for reuse: a segment's blocks, up to 1 MiB.
int clean_cache_size(const struct lfs_fs* fs) {
    const struct lfs_superblock* sb = &fs->sb;
    // Version 1 keeps the segment size in blocks, later versions in bytes. A 512 KiB segment of 8
    // KiB blocks gives 64 kept blocks, and larger segments stop at 128.
    const uint64_t seg_bytes = sb->version == 1 ? uint64_t{sb->seg_size} << sb->block_shift : sb->seg_size;
    const uint64_t bytes = seg_bytes < (uint64_t{1} << 20) ? seg_bytes : uint64_t{1} << 20;
    return static_cast<int>(bytes >> sb->block_shift);
}

bool is_clean_block(const struct lfs_fs* fs, const struct lfs_reserve_block* rb) {
    // Kept blocks and reserve blocks share the hash chains; the address of the descriptor tells
    // them apart.
    return rb >= fs->clean_blocks && rb < fs->clean_blocks + fs->clean_nblocks;
}

// A free block of the kind's reserve, or none.  The heap maps and unmaps
// pages for each large block it gives.
void* take_reserve(struct lfs_fs* fs, int kind) REQUIRES(lfs_lock) {
    const int first = first_reserve(kind);
    for (int i = first; i < first + lfs_res_qty[kind]; i++) {
        struct lfs_reserve_block* rb = &fs->reserve_blocks[i];
        if (rb->inuse) continue;
        rb->inuse = 1;
        // A block is on a hash chain only while lent, which is how lfs_free recognises it. Block
        // I/O interrupts are held off while the chain changes.
        const int s = splbio();
        reserve_chain(*reserve_list(fs, rb->p)).insert_head(rb);
        splx(s);
        return rb->p;
    }
    return nullptr;
}

// A kept block for a cleaner's copy of at most a block, or none when all
// are out.
void* take_clean_block(struct lfs_fs* fs, size_t size) {
    if (size > fs->sb.block_size) return nullptr;
    mutex_enter(&lfs_lock);
    // Once off the free list the descriptor belongs to this thread, so it can be filled in below
    // with the lock dropped.
    struct lfs_reserve_block* rb = reserve_chain(fs->clean_free).remove_head();
    if (rb == nullptr) {
        mutex_exit(&lfs_lock);
        return nullptr;
    }
    if (rb->p == nullptr) {
        // The heap may sleep: its first block is had without the lock.
        mutex_exit(&lfs_lock);
        void* p = kern_malloc(static_cast<size_t>(rb->size), 0);
        mutex_enter(&lfs_lock);
        rb->p = p;
    }
    rb->inuse = 1;
    const int s = splbio();
    reserve_chain(*reserve_list(fs, rb->p)).insert_head(rb);
    splx(s);
    mutex_exit(&lfs_lock);
    return rb->p;
}

// Buffers one partial segment can carry: one per summary address slot,
// bounded by the fragments of a segment, plus the summary and one spare.
size_t max_bufs_per_pseg(const struct lfs_fs* fs) {
    const struct lfs_superblock* sb = &fs->sb;
    const size_t h = lfs_summary_header_size(sb);
    const size_t seg_bytes = sb->version == 1 ? size_t{sb->seg_size} << sb->block_shift : sb->seg_size;
    // With an 8192-byte summary and a 92-byte header this gives 8100 / 4 + 2 = 2027; a 1 MiB
    // segment of 1024-byte fragments gives 1026, and the smaller one sizes the pointer arrays.
    const size_t by_summary = (sb->summary_size - h) / 4 + 2;
    const size_t by_segment = seg_bytes / sb->frag_size + 2;
    return by_summary < by_segment ? by_summary : by_segment;
}

}  // namespace

void lfs_setup_resblks(struct lfs_fs* fs) {
    fs->reserve_blocks = static_cast<struct lfs_reserve_block*>(
        kmem_zalloc(LFS_N_RESBLKS * sizeof(struct lfs_reserve_block), KM_SLEEPOK));
    int i = 0;
    for (int kind = 0; kind < LFS_NB_COUNT; kind++) {
        for (int n = 0; n < lfs_res_qty[kind]; n++, i++) {
            struct lfs_reserve_block* rb = &fs->reserve_blocks[i];
            rb->size = static_cast<int>(reserve_size(fs, kind));
            // Taken up front, when sleeping for memory is acceptable, so that the writer need not
            // depend on the heap later.
            rb->p = kern_malloc(static_cast<size_t>(rb->size), 0);
            rb->inuse = 0;
        }
    }
    fs->reserve_hash = static_cast<struct lfs_reserve_hash*>(
        kmem_zalloc(LFS_RESHASH_WIDTH * sizeof(struct lfs_reserve_hash), KM_SLEEPOK));
    fs->clean_nblocks = clean_cache_size(fs);
    fs->clean_blocks = nullptr;
    if (fs->clean_nblocks > 0)
        fs->clean_blocks = static_cast<struct lfs_reserve_block*>(
            kmem_zalloc(size_t(fs->clean_nblocks) * sizeof(struct lfs_reserve_block), KM_SLEEPOK));
    mutex_enter(&lfs_lock);
    fs->clean_free = nullptr;
    for (int n = fs->clean_nblocks - 1; n >= 0; n--) {
        struct lfs_reserve_block* rb = &fs->clean_blocks[n];
        // The memory pointer stays null until take_clean_block first lends the block, so a file
        // system that is not cleaned spends nothing on copies.
        rb->size = static_cast<int>(fs->sb.block_size);
        reserve_chain(fs->clean_free).insert_head(rb);
    }
    mutex_exit(&lfs_lock);
    fs->cluster_pool = make_pool(sizeof(struct lfs_cluster), "lfsclpl");
    fs->segment_pool = make_pool(sizeof(struct lfs_segment_state), "lfssegpool");
    fs->bufptr_pool = make_pool(max_bufs_per_pseg(fs) * sizeof(struct buf*), "lfsbpppl");
}

void lfs_free_resblks(struct lfs_fs* fs) {
    destroy_pool(fs->cluster_pool);
    destroy_pool(fs->segment_pool);
    destroy_pool(fs->bufptr_pool);
    fs->cluster_pool = fs->segment_pool = fs->bufptr_pool = nullptr;
    mutex_enter(&lfs_lock);
    for (int i = 0; i < LFS_N_RESBLKS; i++) {
        // A block still lent out is waited for; mtsleep gives up lfs_lock meanwhile, so that
        // lfs_free can return it.
        struct lfs_reserve_block* rb = &fs->reserve_blocks[i];
        while (rb->inuse) (void)mtsleep(fs->reserve_blocks, kPribio1, "lfs_free", 0, &lfs_lock);
        kern_free(rb->p);
        rb->p = nullptr;
    }
    for (int i = 0; i < fs->clean_nblocks; i++) {
        struct lfs_reserve_block* rb = &fs->clean_blocks[i];
        while (rb->inuse) (void)mtsleep(fs->reserve_blocks, kPribio1, "lfs_free", 0, &lfs_lock);
        kern_free(rb->p);
        rb->p = nullptr;
    }
    // The list's links lie inside clean_blocks, so it is emptied before that array is freed.
    fs->clean_free = nullptr;
    mutex_exit(&lfs_lock);
    if (fs->clean_blocks != nullptr)
        kmem_free(fs->clean_blocks, size_t(fs->clean_nblocks) * sizeof(struct lfs_reserve_block));
    fs->clean_blocks = nullptr;
    fs->clean_nblocks = 0;
    kmem_free(fs->reserve_blocks, LFS_N_RESBLKS * sizeof(struct lfs_reserve_block));
    kmem_free(fs->reserve_hash, LFS_RESHASH_WIDTH * sizeof(struct lfs_reserve_hash));
    fs->reserve_blocks = nullptr;
    fs->reserve_hash = nullptr;
}

// The size must not exceed the kind's reserve size, because the last resort below hands out a
// reserve block without comparing. LFS_BUF_CLEAN has no reserve and falls back to a heap call that
// may sleep.
void* lfs_malloc(struct lfs_fs* fs, size_t size, int kind) {
    if (kind == LFS_BUF_CLEAN) {
        if (void* p = take_clean_block(fs, size); p != nullptr) return p;
    }
    if (lfs_res_qty[kind] == 0) return kern_malloc(size, 0);
    // Kinds of a page or more (superblock images, inode blocks, clusters,
    // record arrays) lend their reserve first.
    const size_t rsize = reserve_size(fs, kind);
    if (rsize >= PAGE_SIZE && size <= rsize) {
        mutex_enter(&lfs_lock);
        void* p = take_reserve(fs, kind);
        mutex_exit(&lfs_lock);
        if (p != nullptr) return p;
    }
    void* p = kern_malloc(size, M_NONBLOCK);
    if (p != nullptr) return p;
    mutex_enter(&lfs_lock);
    // When the heap has nothing at once, the thread sleeps until lfs_free returns a block. Test
    // and sleep both happen under lfs_lock, so the wake-up cannot slip in between.
    while ((p = take_reserve(fs, kind)) == nullptr)
        (void)mtsleep(fs->reserve_blocks, kPvm, "lfs_malloc", 0, &lfs_lock);
    mutex_exit(&lfs_lock);
    return p;
}

void lfs_free(struct lfs_fs* fs, void* p, int kind) {
    (void)kind;
    mutex_enter(&lfs_lock);
    const int s = splbio();
    // The pointer alone decides where the memory came from: if no lent block matches, it goes back
    // to the heap.
    for (struct lfs_reserve_block* rb : reserve_chain(*reserve_list(fs, p))) {
        if (rb->p != p) continue;
        reserve_chain::remove(rb);
        rb->inuse = 0;
        splx(s);
        // The block must already be off its hash chain, because the free list uses the same link
        // field.
        if (is_clean_block(fs, rb)) reserve_chain(fs->clean_free).insert_head(rb);
        // Wakes both threads waiting for a reserve block in lfs_malloc and a lfs_free_resblks
        // waiting for the last ones to return.
        wakeup(fs->reserve_blocks);
        mutex_exit(&lfs_lock);
        return;
    }
    splx(s);
    mutex_exit(&lfs_lock);
    kern_free(p);
}
