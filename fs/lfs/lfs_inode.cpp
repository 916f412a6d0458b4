// Inode times, inode updates and truncation.  Nothing is overwritten in
// place: space a truncation frees is dead wherever the segment holding it
// lies, and it comes off that segment's live bytes only once the inode
// that named it is on the disk, so the pending corrections wait on the
// inode until the segment writer writes it (or it is freed).

#include <stdint.h>

#include <machine/param.h>

#include "fs/lfs/lfs_alloc_int.h"
#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/ulfs_extern.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/genfs/genfs_node.h"

namespace lfs_alloc {

// Finds or creates the inode's pending correction for segnum and adds num bytes to it. The list
// holds one entry per segment, so several runs freed in the same segment add up. The segment table
// itself is not touched until finalize_list drains the list.
void update_seguse(struct lfs_inode* ip, uint32_t segnum, uint32_t num) {
    struct lfs_seguse_delta* d = ip->inode_ext->lfs_segdhd;
    while (d != nullptr && d->segnum != segnum) d = d->next;
    if (d == nullptr) {
        d = static_cast<struct lfs_seguse_delta*>(kern_malloc(sizeof(*d), M_ZEROFILL));
        d->segnum = segnum;
        d->next = ip->inode_ext->lfs_segdhd;
        ip->inode_ext->lfs_segdhd = d;
    }
    d->num += num;
}

// Gathers freed space into runs, so that neighbours in one segment cost a single list update.
// Freeing 8192 bytes in segment 5, 8192 more in 5, then a block in 7 charges 16384 to segment 5
// when the third call arrives. The run for 7 is then still held in *lastseg and *num, and the
// caller must flush it at the end.
void blkfree(struct lfs_fs* fs, struct lfs_inode* ip, lfs_daddr_t daddr, uint64_t size, int64_t* lastseg,
             uint64_t* num) {
    size = fragroundup(fs, size);
    // Zero is a hole and a negative address a block not yet written. Neither occupies a segment,
    // so there is nothing to charge.
    if (daddr <= 0) return;
    const int64_t sn = lfs_dtosn(&fs->sb, daddr);
    if (sn == *lastseg) {
        *num += size;
        return;
    }
    if (*num != 0 && *lastseg != -1) update_seguse(ip, static_cast<uint32_t>(*lastseg), static_cast<uint32_t>(*num));
    *lastseg = sn;
    *num = size;
}

}  // namespace lfs_alloc

using namespace lfs_alloc;

namespace {

bool is_v1(const struct lfs_fs* fs) { return fs->sb.version == 1; }

// Sets a flag counted in uncommitted_inodes.
void mark_counted(struct lfs_fs* fs, struct lfs_inode* ip, uint32_t flag) REQUIRES(lfs_lock) {
    // The count moves only when the flag goes from clear to set; marking an inode twice must not
    // count it twice.
    if ((ip->i_state & flag) == 0) fs->sb.uncommitted_inodes++;
    ip->i_state |= flag;
}

// Version 2 keeps the access time in the inode map, so reading a file
// rewrites one map entry instead of the whole inode.
void atime_to_map(struct lfs_fs* fs, struct lfs_inode* ip, const struct timespec& ts) {
    struct buf* bp;
    // The lookup panics on a read error, so ife is valid here. It points into the held buffer and
    // must not be used after lfs_ientry_put hands that buffer on.
    struct lfs_ifile_entry* ife = lfs_ientry_get(fs, ip->i_number, &bp);
    ife->if_atime_sec = static_cast<uint32_t>(ts.tv_sec);
    ife->if_atime_nsec = static_cast<uint32_t>(ts.tv_nsec);
    lfs_ientry_put(fs, bp);
    mutex_guard g(&lfs_lock);
    // lfs_ientry_put only writes the buffer, so the ifile has to be flagged dirty here, under
    // lfs_lock.
    fs->state_flags |= LFS_IFILE_DIRTY;
}

// Empties the list, taking each entry's bytes off its segment's live count. Each entry is unlinked
// before its table block is read, and freed once the table record is written, so no correction is
// applied twice.
void finalize_list(struct lfs_fs* fs, struct lfs_seguse_delta** head) {
    while (struct lfs_seguse_delta* d = *head) {
        *head = d->next;
        struct buf* bp;
        struct lfs_segusage* su = lfs_seguse_get(fs, d->segnum, &bp);
        // The live count is unsigned. Subtracting more than it holds would wrap to a huge value
        // and make a nearly empty segment look full, so the mismatch stops the system.
        if (su->su_nbytes < d->num) {
            printf("lfs_finalize_seguse: segment %ld short by %ld\n", static_cast<long>(d->segnum),
                   static_cast<long>(d->num - su->su_nbytes));
            panic("lfs_finalize_seguse: negative bytes");
        }
        su->su_nbytes -= d->num;
        // Besides writing the block, this sets SEGUSE_EMPTY if the count has just reached zero and
        // copies the flags to the in-memory table.
        lfs_seguse_put(fs, d->segnum, su, bp);
        kern_free(d);
    }
}

}  // namespace

void lfs_finalize_ino_seguse(struct lfs_fs* fs, struct lfs_inode* ip) { finalize_list(fs, &ip->inode_ext->lfs_segdhd); }

void lfs_finalize_fs_seguse(struct lfs_fs* fs) { finalize_list(fs, &fs->seguse_deltas); }

// Turns the pending time flags into stamps in the dinode and into the counted flags IN_MODIFIED
// and IN_ACCESSED. A null time means now. It takes lfs_lock itself, so the caller must not hold
// it.
void lfs_itimes(struct lfs_inode* ip, const struct timespec* acc, const struct timespec* mod,
                const struct timespec* cre) {
    struct lfs_fs* fs = ip->i_lfs;
    struct lfs_dinode* din = ip->i_din;
    struct timespec now;
    vfs_timestamp(&now);
    if (ip->i_state & IN_ACCESS) {
        const struct timespec ts = acc != nullptr ? *acc : now;
        din->di_atime = static_cast<int32_t>(ts.tv_sec);
        din->di_atimensec = static_cast<int32_t>(ts.tv_nsec);
        // Version 1 keeps the access time in the inode, which must therefore be written again;
        // later versions update only the map entry and leave the inode unmarked.
        if (is_v1(fs)) {
            mutex_guard g(&lfs_lock);
            mark_counted(fs, ip, IN_ACCESSED);
        } else {
            atime_to_map(fs, ip, ts);
        }
    }
    const uint32_t state = ip->i_state;
    if (state & (IN_UPDATE | IN_MODIFY)) {
        const struct timespec ts = mod != nullptr ? *mod : now;
        din->di_mtime = static_cast<int32_t>(ts.tv_sec);
        din->di_mtimensec = static_cast<int32_t>(ts.tv_nsec);
        ip->i_modrev++;
        din->di_modrev = ip->i_modrev;
    }
    if (state & (IN_CHANGE | IN_MODIFY)) {
        const struct timespec ts = cre != nullptr ? *cre : now;
        din->di_ctime = static_cast<int32_t>(ts.tv_sec);
        din->di_ctimensec = static_cast<int32_t>(ts.tv_nsec);
    }
    mutex_guard g(&lfs_lock);
    // A change or update marks the inode IN_MODIFIED, while IN_MODIFY alone gives only
    // IN_ACCESSED, which lfs_update ignores unless UPDATE_CLOSE is passed.
    if (state & (IN_CHANGE | IN_UPDATE)) mark_counted(fs, ip, IN_MODIFIED);
    if (state & IN_MODIFY) mark_counted(fs, ip, IN_ACCESSED);
    // Clearing all four flags is what ends the loop in lfs_update.
    ip->i_state &= ~(IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFY);
}

namespace {

constexpr uint32_t kTimeFlags = IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFY;

// True when the caller asked to wait and is not inside a directory operation; UPDATE_DIROP cancels
// the wait.
bool exactly_wait(int updflags) { return (updflags & (UPDATE_WAIT | UPDATE_DIROP)) == UPDATE_WAIT; }

// Waits for in-flight writes of vp, and for its dirty buffers while no
// flag tells the writer to visit the inode.
void wait_writes(struct vnode* vp, struct lfs_inode* ip) {
    mutex_guard g(vp->v_interlock);
    while (vp->v_numoutput > 0 || (vp->v_dirtyblkhd.lh_first != nullptr &&
                                   (ip->i_state & (IN_MODIFIED | IN_ACCESSED | IN_CLEANING)) == 0))
        cv_wait(&vp->v_cv, vp->v_interlock);
}

}  // namespace

// Stamps the times and, for a waiting caller, flushes the vnode. With updflags of 0, as the
// truncation code passes, it does no I/O for the inode itself and leaves it marked for a later
// write.
int lfs_update(struct vnode* vp, const struct timespec* acc, const struct timespec* mod, int updflags) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct lfs_fs* fs = ip->i_lfs;
    if (vp->v_mount->mnt_flag & MNT_RDONLY) return 0;
    if (exactly_wait(updflags)) wait_writes(vp, ip);
    while (ip->i_state & kTimeFlags) lfs_itimes(ip, acc, mod, nullptr);
    // An inode with only IN_ACCESSED set is not worth a flush on an ordinary update, but it is on
    // close.
    uint32_t mask = IN_MODIFIED | IN_CLEANING;
    if (updflags & UPDATE_CLOSE) mask |= IN_ACCESSED;
    if ((ip->i_state & mask) == 0 || !exactly_wait(updflags)) return 0;
    {
        mutex_guard g(&lfs_lock);
        fs->dirop_waiters++;
        // The vnode must not be flushed alone while it belongs to a directory operation. With none
        // running, a flush of the whole file system gets it out; otherwise this sleeps, giving up
        // lfs_lock meanwhile, and tests again.
        while (vp->v_uflag & VU_DIROP) {
            if (fs->dirop_count == 0)
                lfs_flush_fs(fs, SEGW_SYNC);
            else
                (void)mtsleep(&fs->writer_count, LFS_PRIBIO + 1, "lfs_fsync", 0, &lfs_lock);
        }
        fs->dirop_waiters--;
    }
    return lfs_vflush(vp);
}

namespace {

constexpr int kSingle = 0;
constexpr int kDouble = 1;
constexpr int kTriple = 2;

// State carried through one truncation. A lastseg of -1 means no run has begun; cut_tree charges
// the final run, since blkfree flushes a run only when the segment changes. The two counts differ
// by the blocks that were never written: they are in the effective count but not yet in the
// dinode's.
struct trunc_ctx {
    struct vnode* vp;
    struct lfs_inode* ip;
    struct lfs_fs* fs;
    int64_t lastseg = -1;  // the run of freed bytes being collected
    uint64_t bc = 0;
    int64_t released = 0;       // fragments off the effective count
    int64_t real_released = 0;  // fragments off the dinode's count
};

int32_t fpb(const struct lfs_fs* fs) { return static_cast<int32_t>(fs->sb.frags_per_block); }
int64_t nindir(const struct lfs_fs* fs) { return fs->sb.addrs_per_block; }
uint64_t bsize(const struct lfs_fs* fs) { return fs->sb.block_size; }

// The in-memory inode and the dinode each hold the size, and both must change together.
void set_size(struct lfs_inode* ip, uint64_t size) {
    ip->i_size = size;
    ip->i_din->di_size = size;
}

// Number of the last block a file of this size uses, or -1 if it is empty. With 8192-byte blocks,
// size 8192 gives 0 and 8193 gives 1.
int64_t last_block(const struct lfs_fs* fs, uint64_t size) {
    return size == 0 ? -1 : static_cast<int64_t>((size - 1) >> fs->sb.block_shift);
}

// A negative count gives back an earlier reservation, so each call is paired with one of the
// opposite sign.
int reserve_blocks(struct lfs_fs* fs, struct vnode* vp, int blocks) {
    return lfs_reserve(fs, vp, nullptr, blocks * fpb(fs));
}

// A buffer released while it still held a delayed write leaves the
// locked queue and gives back the room it had taken in the log.
void drop_delwri(struct lfs_fs* fs, struct buf* bp) {
    if (bp->b_oflags & BO_DELWRI) {
        mutex_guard g(&lfs_lock);
        fs->sb.avail_frags += frags(fs, static_cast<uint64_t>(bp->b_bcount));
        wakeup(&fs->sb.avail_frags);
    }
    // Buffers with a b_iodone handler are left out of the locked-queue accounting;
    // cut_partial_buffer applies the same test.
    if ((bp->b_flags & B_LOCKED) && bp->b_iodone == nullptr) lfs_locked_queue_leave(bp);
}

// Reads the indirect block at daddr unless the cache has it.
int get_indirect(struct trunc_ctx& c, int64_t lbn, lfs_daddr_t daddr, struct buf** bpp) {
    struct buf* bp = getblk(c.vp, lbn, static_cast<int>(bsize(c.fs)), 0, 0);
    if (bp == nullptr) return ENOMEM;
    // A buffer that is done or awaiting a delayed write already holds the current pointers.
    // Reading it again would replace newer contents with the old block from disk.
    if ((bp->b_oflags & (BO_DONE | BO_DELWRI)) == 0) {
        if (curlwp != nullptr) curlwp->l_ru.ru_inblock++;
        if (bp->b_bcount > bp->b_bufsize) panic("lfs_indirtrunc: bad buffer size");
        bp->b_flags |= B_READ;
        bp->b_blkno = lfs_fsbtodb(&c.fs->sb, daddr);
        bp->b_prio = BPRIO_TIMECRITICAL;
        VOP_STRATEGY(c.vp, bp);
        if (const int error = biowait(bp); error != 0) {
            brelse(bp, 0);
            return error;
        }
    }
    *bpp = bp;
    return 0;
}

void count_block(struct trunc_ctx& c, lfs_daddr_t daddr) {
    c.released += fpb(c.fs);
    if (daddr > 0) c.real_released += fpb(c.fs);
}

// Cuts the indirect block lbn (level 0 = single) at daddr down to the
// blocks up to lastbn under it (-1: all of them go).  Its children's
// space is charged to their segments through the context.
int lfs_indirtrunc(struct trunc_ctx& c, int64_t lbn, lfs_daddr_t daddr, int64_t lastbn, int level) {
    struct lfs_fs* fs = c.fs;
    const int64_t n = nindir(fs);
    int64_t factor = 1;
    for (int i = kSingle; i < level; i++) factor *= n;
    const int64_t last = lastbn >= 0 ? lastbn / factor : -1;
    struct buf* bp;
    if (int error = get_indirect(c, lbn, daddr, &bp); error != 0) return error;

    int allerror = 0;
    auto* bap = static_cast<int32_t*>(bp->b_data);
    int32_t* copy = nullptr;
    // Part of the block survives, so the shortened version is written first. That write gives up
    // the buffer, yet the old pointers are still needed to free the children, hence the private
    // copy.
    if (lastbn >= 0) {
        copy = static_cast<int32_t*>(lfs_malloc(fs, bsize(fs), LFS_BUF_IBLOCK));
        memcpy(copy, bap, bsize(fs));
        memset(bap + last + 1, 0, static_cast<size_t>(n - last - 1) * sizeof(int32_t));
        allerror = VOP_BWRITE(c.vp, bp);
        bap = copy;
    }
    int64_t i = n - 1;
    // Indirect blocks have negative numbers, running downwards from the parent. For a double
    // indirect block at -2061 with 2048 entries, child 0 is -2060 and child 2047 is -4194316; the
    // loop starts at the latter and climbs by factor.
    int64_t nlbn = lbn + 1 - i * factor;
    for (; i > last; i--, nlbn += factor) {
        const lfs_daddr_t nb = bap[i];
        if (nb == 0) continue;
        if (level > kSingle)
            if (const int error = lfs_indirtrunc(c, nlbn, nb, -1, level - 1); error != 0) allerror = error;
        // The child's own block is released only after everything beneath it, because its contents
        // were needed to find those blocks.
        blkfree(fs, c.ip, nb, bsize(fs), &c.lastseg, &c.bc);
        count_block(c, nb);
    }
    // The loop has left nlbn at the number of child last. That child straddles the new end, so it
    // is trimmed but not freed.
    if (level > kSingle && lastbn >= 0 && bap[last] != 0)
        if (const int error = lfs_indirtrunc(c, nlbn, bap[last], lastbn % factor, level - 1); error != 0)
            allerror = error;
    if (copy != nullptr) {
        lfs_free(fs, copy, LFS_BUF_IBLOCK);
    } else {
        // Nothing in this block survives, so its buffer is discarded instead of written, and any
        // delayed write returns its log space.
        drop_delwri(fs, bp);
        brelse(bp, BC_INVAL);
    }
    return allerror;
}

// A short link keeps its target in the dinode's block pointer area, so emptying it means clearing
// those bytes; there are no blocks to free.
int truncate_symlink(struct vnode* vp, struct lfs_inode* ip) {
    size_t len = static_cast<size_t>(ip->i_size);
    if (len > LFS_MAXSYMLINKLEN) len = LFS_MAXSYMLINKLEN;
    memset(ip->i_din->di_db, 0, len);
    set_size(ip, 0);
    ip->i_state |= IN_CHANGE | IN_UPDATE;
    return lfs_update(vp, nullptr, nullptr, 0);
}

// With a limit of 0 in the superblock, size cannot tell the two kinds of link apart, so a link
// owning no blocks is taken to be stored in the inode.
bool short_symlink(const struct lfs_fs* fs, const struct lfs_inode* ip) {
    const int32_t max = fs->sb.max_symlink_len;
    return ip->i_size < static_cast<uint64_t>(max > 0 ? max : 0) || (max == 0 && ip->i_din->di_blocks == 0);
}

void sync_pages(struct vnode* vp, uint64_t start, uint64_t end, int extra) {
    // VOP_PUTPAGES is entered with v_interlock held and drops it itself, so there is no matching
    // exit here or at the other calls.
    mutex_enter(vp->v_interlock);
    (void)VOP_PUTPAGES(vp, static_cast<int64_t>(start & ~static_cast<uint64_t>(PAGE_MASK)),
                       static_cast<int64_t>((end + PAGE_MASK) & ~static_cast<uint64_t>(PAGE_MASK)),
                       PGO_CLEANIT | PGO_SYNCIO | extra);
}

int grow_pages(struct vnode* vp, struct lfs_inode* ip, uint64_t length, int ioflag, int aflags, kauth_cred_t cred) {
    struct lfs_fs* fs = ip->i_lfs;
    const uint64_t osize = ip->i_size;
    const int64_t olbn = static_cast<int64_t>(osize >> fs->sb.block_shift);
    const bool sync = (ioflag & IO_SYNC) != 0;
    // Only the last block of a file may be shorter than a full block. If the old tail is a partial
    // direct block and the file will end in a later one, it is filled out first: with 8192-byte
    // blocks and an old size of 10000, eob is 16384 and 6384 bytes are allocated.
    if (olbn < ULFS_NDADDR && olbn != last_block(fs, length) && (osize & fs->sb.block_mask) != 0) {
        const uint64_t eob = (osize | fs->sb.block_mask) + 1;
        if (int error = ulfs_balloc_range(vp, static_cast<off_t>(osize), static_cast<off_t>(eob - osize), cred, aflags);
            error != 0) {
            (void)lfs_truncate(vp, static_cast<off_t>(osize), ioflag & IO_SYNC, cred);
            return error;
        }
        if (sync) sync_pages(vp, osize, eob, 0);
    }
    // Only the block holding the last byte is allocated, so blocks between the old end and the new
    // one stay holes. On failure the file is cut back to its old size.
    if (int error = ulfs_balloc_range(vp, static_cast<off_t>(length - 1), 1, cred, aflags); error != 0) {
        (void)lfs_truncate(vp, static_cast<off_t>(osize), ioflag & IO_SYNC, cred);
        return error;
    }
    uvm_vnp_setsize(vp, static_cast<int64_t>(length));
    return 0;
}

int grow_buffers(struct vnode* vp, struct lfs_inode* ip, uint64_t length, int aflags, kauth_cred_t cred) {
    struct lfs_fs* fs = ip->i_lfs;
    // Room is reserved before allocating and given back right after, whether or not lfs_balloc
    // succeeded.
    if (int error = reserve_blocks(fs, vp, 5); error != 0) return error;
    struct buf* bp;
    const int error = lfs_balloc(vp, static_cast<off_t>(length - 1), 1, cred, aflags, &bp);
    (void)reserve_blocks(fs, vp, -5);
    if (error != 0) return error;
    set_size(ip, length);
    uvm_vnp_setsize(vp, static_cast<int64_t>(length));
    return VOP_BWRITE(vp, bp);
}

int grow(struct vnode* vp, struct lfs_inode* ip, uint64_t length, int ioflag, int aflags, bool usepc,
         kauth_cred_t cred) {
    struct lfs_fs* fs = ip->i_lfs;
    // Checked before anything is allocated, so an oversized request leaves the file as it was.
    if (length > fs->sb.max_file_size) return EFBIG;
    const int error =
        usepc ? grow_pages(vp, ip, length, ioflag, aflags, cred) : grow_buffers(vp, ip, length, aflags, cred);
    if (error != 0) return error;
    ip->i_state |= IN_CHANGE | IN_UPDATE;
    ip->inode_ext->lfs_hiblk = last_block(fs, ip->i_size);
    return lfs_update(vp, nullptr, nullptr, 0);
}

// Keeps the block holding the new end, zeroing what lies past it.
int cut_partial_pages(struct vnode* vp, struct lfs_inode* ip, uint64_t length, int ioflag, int aflags,
                      kauth_cred_t cred) {
    struct lfs_fs* fs = ip->i_lfs;
    const uint64_t osize = ip->i_size;
    // The caller comes here only when length is not a multiple of the block size, so length - 1
    // cannot wrap.
    if (int error = ulfs_balloc_range(vp, static_cast<off_t>(length - 1), 1, cred, aflags); error != 0) return error;
    // Zeroing runs to the end of the block but not past the old end. With 8192-byte blocks,
    // cutting 50000 to 10000 zeroes 10000 up to 16384; cutting 12000 to 10000 stops at 12000.
    uint64_t eoz = (length | fs->sb.block_mask) + 1;
    if (eoz > osize) eoz = osize;
    int unmap;
    {
        mutex_guard g(vp->v_interlock);
        unmap = (vp->v_iflag & VI_TEXT) ? UBC_UNMAP : 0;
    }
    ubc_zerorange(&vp->v_uobj, static_cast<int64_t>(length), static_cast<size_t>(eoz - length), unmap);
    const uint64_t next_page = (length | PAGE_MASK) + 1;
    // Zeroed pages lying wholly past the new end are pushed out now, while the file size still
    // covers them. With 4096-byte pages and length 10000, that is the range from 12288 to 16384;
    // the page holding the new end is left alone.
    if (eoz > next_page) {
        mutex_enter(vp->v_interlock);
        const int error = VOP_PUTPAGES(vp, static_cast<int64_t>(next_page),
                                       static_cast<int64_t>((eoz + PAGE_MASK) & ~static_cast<uint64_t>(PAGE_MASK)),
                                       PGO_CLEANIT | PGO_DEACTIVATE | ((ioflag & IO_SYNC) ? PGO_SYNCIO : 0));
        if (error != 0) return error;
    }
    return 0;
}

int cut_partial_buffer(struct vnode* vp, struct lfs_inode* ip, uint64_t length, int aflags, kauth_cred_t cred) {
    struct lfs_fs* fs = ip->i_lfs;
    const int64_t lbn = static_cast<int64_t>(length >> fs->sb.block_shift);
    const uint64_t offset = length & fs->sb.block_mask;
    struct buf* bp;
    if (int error = lfs_balloc(vp, static_cast<off_t>(length - 1), 1, cred, aflags, &bp); error != 0) return error;
    set_size(ip, length);
    // The kept block may now need only some fragments, so its size is worked out from the new
    // length.
    const uint32_t size = blksize(fs, length, lbn);
    if (vp->v_type != VDIR) memset(static_cast<char*>(bp->b_data) + offset, 0, size - offset);
    const int obufsize = bp->b_bufsize;
    const int obcount = bp->b_bcount;
    if (int error = allocbuf(bp, static_cast<int>(size), 1); error != 0) {
        brelse(bp, 0);
        return error;
    }
    {
        mutex_guard g(&lfs_lock);
        // The buffer may already be counted on the locked queue and in the log space, so both
        // totals follow its new size. If it shrinks from 8192 to 2048 bytes, the queue loses 6144
        // and avail_frags gains the same amount in fragments.
        if ((bp->b_flags & B_LOCKED) && bp->b_iodone == nullptr) locked_queue_bytes += bp->b_bufsize - obufsize;
        if (bp->b_oflags & BO_DELWRI) fs->sb.avail_frags += frags(fs, static_cast<uint64_t>(obcount - bp->b_bcount));
    }
    return VOP_BWRITE(vp, bp);
}

// Discards the buffers of the blocks past lastblock; their delayed
// writes give back the room they held in the log.
int drop_buffers(struct vnode* vp, struct lfs_fs* fs, int64_t lastblock) {
    mutex_guard g(&bufcache_lock);
restart:
    struct buflists* const lists[] = {&vp->v_dirtyblkhd, &vp->v_cleanblkhd};
    for (struct buflists* list : lists) {
        struct buf* next;
        for (struct buf* bp = list->lh_first; bp != nullptr; bp = next) {
            next = buf_vnode_next(bp);
            // Indirect blocks have negative numbers below -1, so they are skipped even when
            // lastblock is -1; lfs_indirtrunc deals with those.
            if (bp->b_lblkno <= lastblock) continue;
            const int error = bbusy(bp, false, 0, nullptr);
            // bbusy had to sleep, and the lists may have changed meanwhile, so the saved next
            // pointer cannot be relied on and the scan starts over.
            if (error == EPASSTHROUGH) goto restart;
            if (error != 0) return error;
            // A delayed buffer waits on the locked queue; the release
            // below puts it on another.
            if (bp->b_freelistindex >= 0) bremfree(bp);
            drop_delwri(fs, bp);
            brelsel(bp, BC_INVAL);
        }
    }
    return 0;
}

struct cut_plan {
    int64_t lastblock;
    int64_t lastiblock[ULFS_NIADDR];
    int64_t indir_lbn[ULFS_NIADDR];
};

// Works out what survives at each level; -1 means nothing does. Taking ULFS_NDADDR as 12, with
// 8192-byte blocks and 2048 entries, a length of 200000 ends in block 24: the single indirect
// block keeps entries up to 12, and the double and triple go. Their block numbers are -12, -2061
// and -4196366.
cut_plan plan_cut(const struct lfs_fs* fs, uint64_t length) {
    const int64_t n = nindir(fs);
    cut_plan p;
    p.lastblock = last_block(fs, length);
    p.lastiblock[kSingle] = p.lastblock - ULFS_NDADDR;
    p.lastiblock[kDouble] = p.lastiblock[kSingle] - n;
    p.lastiblock[kTriple] = p.lastiblock[kDouble] - n * n;
    p.indir_lbn[kSingle] = -ULFS_NDADDR;
    p.indir_lbn[kDouble] = p.indir_lbn[kSingle] - n - 1;
    p.indir_lbn[kTriple] = p.indir_lbn[kDouble] - n * n - 1;
    for (int64_t& l : p.lastiblock)
        if (l < 0) l = -1;
    return p;
}

// Frees the indirect trees and direct blocks past the plan, working from
// the old size; the first error.
int free_blocks(struct trunc_ctx& c, const cut_plan& p, uint64_t osize) {
    struct lfs_fs* fs = c.fs;
    struct lfs_dinode* din = c.ip->i_din;
    int allerror = 0;
    // Goes from the far end of the file towards its start, so the first level that keeps anything
    // ends the work: all lower levels and the direct blocks lie before the new end.
    for (int level = kTriple; level >= kSingle; level--) {
        const lfs_daddr_t bn = din->di_ib[level];
        if (bn != 0) {
            if (const int error = lfs_indirtrunc(c, p.indir_lbn[level], bn, p.lastiblock[level], level); error != 0)
                allerror = error;
            if (p.lastiblock[level] < 0) {
                din->di_ib[level] = 0;
                count_block(c, bn);
                blkfree(fs, c.ip, bn, bsize(fs), &c.lastseg, &c.bc);
            }
        }
        if (p.lastiblock[level] >= 0) return allerror;
    }
    for (int64_t i = ULFS_NDADDR - 1; i > p.lastblock; i--) {
        const lfs_daddr_t bn = din->di_db[i];
        if (bn == 0) continue;
        uint32_t size = blksize(fs, osize, i);
        if (bn > 0) {
            // A block on disk is released at the length it was last written with, which can differ
            // from what the file size suggests. An unwritten one has no such record and uses the
            // computed size.
            size = c.ip->inode_ext->lfs_fragsize[i];
            c.ip->inode_ext->lfs_fragsize[i] = 0;
            c.real_released += frags(fs, size);
        }
        c.released += frags(fs, size);
        din->di_db[i] = 0;
        blkfree(fs, c.ip, bn, size, &c.lastseg, &c.bc);
    }
    return allerror;
}

// Lowers only the effective count. The old copy on disk keeps its full length until the block is
// written again, so neither the dinode's count nor the segment is touched. With 1024-byte
// fragments, cutting a file from 8192 to 3000 bytes needs 3072 and releases 5 fragments.
void shrink_last_direct(struct trunc_ctx& c, const cut_plan& p, uint64_t osize, uint64_t length) {
    if (p.lastblock < 0 || p.lastblock >= ULFS_NDADDR || c.ip->i_din->di_db[p.lastblock] == 0) return;
    const uint32_t oldspace = blksize(c.fs, osize, p.lastblock);
    const uint32_t newspace = blksize(c.fs, length, p.lastblock);
    if (newspace == 0) panic("itrunc: newspace");
    if (oldspace > newspace) c.released += frags(c.fs, oldspace - newspace);
}

// Under the page-cache write lock: frees everything past length.
int cut_tree(struct vnode* vp, struct lfs_inode* ip, uint64_t osize, uint64_t length) {
    struct lfs_fs* fs = ip->i_lfs;
    set_size(ip, length);
    uvm_vnp_setsize(vp, static_cast<int64_t>(length));
    const cut_plan p = plan_cut(fs, length);

    // The page writer sizes what it writes by the inode.
    set_size(ip, osize);
    int allerror = 0;
    {
        mutex_enter(vp->v_interlock);
        // An end offset of 0 means through to the end of the object, so every page past the last
        // kept block is discarded.
        allerror = VOP_PUTPAGES(vp, (p.lastblock + 1) << fs->sb.block_shift, 0, PGO_FREE | PGO_SYNCIO);
    }
    // An error is remembered but does not stop the work; the first one is returned after the
    // counts have been brought up to date.
    if (const int error = drop_buffers(vp, fs, p.lastblock); error != 0 && allerror == 0) allerror = error;

    trunc_ctx c{vp, ip, fs};
    if (const int error = free_blocks(c, p, osize); error != 0 && allerror == 0) allerror = error;
    shrink_last_direct(c, p, osize, length);
    lfs_deregister_from(vp, p.lastblock + 1);

    // Charges the last run, which blkfree was still collecting.
    if (c.lastseg != -1 && c.bc != 0) update_seguse(ip, static_cast<uint32_t>(c.lastseg), static_cast<uint32_t>(c.bc));
    set_size(ip, length);
    ip->inode_ext->lfs_effnblocks -= static_cast<uint32_t>(c.released);
    ip->i_din->di_blocks -= static_cast<uint32_t>(c.real_released);
    {
        mutex_guard g(&lfs_lock);
        fs->sb.free_frags += static_cast<int32_t>(c.released);
        // An emptied file has no pages left to write, so it leaves the paging queue; the flag and
        // the queue change together under lfs_lock.
        if (length == 0 && (ip->i_state & IN_PAGING)) {
            lfs_paging_queue(fs->paging_chain).remove(ip);
            ip->i_state &= ~IN_PAGING;
        }
    }
    ip->i_state |= IN_CHANGE;
    return allerror;
}

// The zeroing above wrote the kept block whole, at the old size; a direct
// block the new end leaves shorter must reach the log again at its new
// fragment length, or the log keeps the whole block and its count.
int redirty_shrunk_tail(struct vnode* vp, struct lfs_inode* ip, uint64_t osize, uint64_t length, int aflags,
                        kauth_cred_t cred) {
    struct lfs_fs* fs = ip->i_lfs;
    const int64_t lbn = static_cast<int64_t>(length >> fs->sb.block_shift);
    // Nothing needs replacing if the new end is on a block boundary, lies beyond the direct
    // blocks, or falls in a hole or a block not yet on disk.
    if ((length & fs->sb.block_mask) == 0 || lbn >= ULFS_NDADDR || ip->i_din->di_db[lbn] <= 0) return 0;
    if (blksize(fs, length, lbn) >= blksize(fs, osize, lbn)) return 0;
    return ulfs_balloc_range(vp, static_cast<off_t>(length - 1), 1, cred, aflags);
}

// Order matters: log space is reserved first, then the segment lock is taken, and the page lock is
// held only around cut_tree. The steps before and after that call allocate blocks and touch pages,
// which can need the page lock themselves.
int shrink(struct vnode* vp, struct lfs_inode* ip, uint64_t length, int ioflag, int aflags, bool usepc,
           kauth_cred_t cred) {
    struct lfs_fs* fs = ip->i_lfs;
    const bool ifile = vp == fs->ifile_vnode;
    if (int error = reserve_blocks(fs, vp, 9); error != 0) return error;
    if (!ifile) (void)lfs_seglock(fs, SEGW_PROTECT);
    // Saved now because cut_partial_buffer already sets the new size, while cut_tree must free
    // blocks according to the old one.
    const uint64_t osize = ip->i_size;
    int error = 0;
    if ((length & fs->sb.block_mask) != 0)
        error = usepc ? cut_partial_pages(vp, ip, length, ioflag, aflags, cred)
                      : cut_partial_buffer(vp, ip, length, aflags, cred);
    if (error == 0) {
        genfs_node_wrlock(vp);
        error = cut_tree(vp, ip, osize, length);
        genfs_node_unlock(vp);
    }
    if (error == 0 && usepc) error = redirty_shrunk_tail(vp, ip, osize, length, aflags, cred);
    (void)reserve_blocks(fs, vp, -9);
    // Taken from the inode's actual size, so it is right on failure as well as success.
    ip->inode_ext->lfs_hiblk = last_block(fs, ip->i_size);
    if (!ifile) lfs_segunlock(fs);
    return error;
}

}  // namespace

// Sets the file's length, growing or shrinking it. Device, socket and fifo nodes hold no file
// data, so the call succeeds without doing anything.
int lfs_truncate(struct vnode* vp, off_t length, int ioflag, kauth_cred_t cred) {
    if (vp->v_type == VCHR || vp->v_type == VBLK || vp->v_type == VSOCK || vp->v_type == VFIFO) return 0;
    if (length < 0) return EINVAL;
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct lfs_fs* fs = ip->i_lfs;
    const uint64_t len = static_cast<uint64_t>(length);
    if (len == ip->i_size) {
        uvm_vnp_setsize(vp, length);
        return 0;
    }
    if (vp->v_type == VLNK && short_symlink(fs, ip)) return truncate_symlink(vp, ip);
    lfs_imtime(fs);
    // Regular files go through the page cache. The ifile does not, since its records are read and
    // written through buffers, and neither do directories or long symbolic links.
    const bool usepc = vp->v_type == VREG && vp != fs->ifile_vnode;
    const int aflags = LFS_B_CLRBUF | ((ioflag & (IO_SYNC | IO_DSYNC)) ? LFS_B_SYNC : 0);
    if (len > ip->i_size) return grow(vp, ip, len, ioflag, aflags, usepc, cred);
    return shrink(vp, ip, len, ioflag, aflags, usepc, cred);
}
