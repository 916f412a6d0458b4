// The segment writer: turns the dirty state of a mounted file system into
// partial segments, file by file, then the inodes, and at a checkpoint the
// ifile.  Every routine here runs with the segment lock held by the
// calling thread, except lfs_segwrite and lfs_vflush, which take it.
#include <stddef.h>
#include <stdint.h>
#include "lib/libkern/libkern.h"

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/ulfsmount.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/rwlock.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pmap_ops.h"

namespace {

// An inode with none of these bits has nothing to write: lfs_writeinode skips it unless it takes
// part in a directory operation, and lfs_writevnode skips it once its vnode is empty too.
constexpr uint32_t IN_ALLMOD = IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFIED | IN_ACCESSED | IN_CLEANING | IN_MODIFY;
// The part of IN_ALLMOD that uncommitted_inodes counts. The count is in flags, not inodes: one
// inode with both IN_MODIFIED and IN_CLEANING adds 2.
constexpr uint32_t IN_UNCOMMITTED = IN_MODIFIED | IN_ACCESSED | IN_CLEANING;
// Compared with two numbers in lfs_is_checkpoint: more active segments than this, or fewer clean
// ones, force a checkpoint.
constexpr int LFS_ACTIVE_SEGS_CHECKPOINT = 10;

struct lfs_fs* lfs_of(struct mount* mp) { return static_cast<struct ulfs_mount*>(mp->mnt_data)->um_lfs; }

// Flags counted in uncommitted_inodes change together with the count.
void lfs_set_state(struct lfs_inode* ip, uint32_t flags) REQUIRES(lfs_lock) {
    // Only bits that are not set yet add to the count. Setting IN_MODIFIED | IN_CLEANING on an
    // inode that already has IN_MODIFIED adds 1, so marking twice is harmless.
    ip->i_lfs->sb.uncommitted_inodes += __builtin_popcount(flags & IN_UNCOMMITTED & ~ip->i_state);
    ip->i_state |= flags;
}

void lfs_clr_state(struct lfs_inode* ip, uint32_t flags) REQUIRES(lfs_lock) {
    // The mirror of lfs_set_state: only bits that are really set are subtracted, so this must run
    // before i_state changes in the next step.
    ip->i_lfs->sb.uncommitted_inodes -= __builtin_popcount(flags & IN_UNCOMMITTED & ip->i_state);
    ip->i_state &= ~flags;
    if (ip->i_lfs->sb.uncommitted_inodes < 0)
        panic("lfs_uinodes < 0");
}

void lfs_mark(struct lfs_inode* ip, uint32_t flags) {
    mutex_enter(&lfs_lock);
    lfs_set_state(ip, flags);
    mutex_exit(&lfs_lock);
}

void lfs_unmark(struct lfs_inode* ip, uint32_t flags) {
    mutex_enter(&lfs_lock);
    lfs_clr_state(ip, flags);
    mutex_exit(&lfs_lock);
}

bool lfs_has_dirty(struct vnode* vp) { return vp->v_dirtyblkhd.lh_first != nullptr; }

// Empty means nothing waits in three places: dirty buffers, dirty pages of a regular file, and the
// blocks counted in lfs_nbtree.
bool lfs_vnode_empty(struct vnode* vp) NO_THREAD_SAFETY_ANALYSIS {
    if (lfs_has_dirty(vp))
        return false;
    // A regular file's dirty data can sit in pages without a buffer on the dirty list; the
    // work-list flag is what shows it.
    if (vp->v_type == VREG && (vp->v_iflag & VI_ONWORKLST))
        return false;
    return LFS_VTOI(vp)->inode_ext->lfs_nbtree == 0;
}

bool lfs_write_in_progress(struct vnode* vp) {
    if (vp->v_numoutput > 0)
        return true;
    // Dirty buffers on an inode without an uncommitted flag are taken as a write under way, since
    // writing the inode clears those flags while its buffers may still be on the list.
    return lfs_has_dirty(vp) && (LFS_VTOI(vp)->i_state & IN_UNCOMMITTED) == 0;
}

// A write is a checkpoint unless it is the cleaner's, or when many
// segments were activated, or clean ones run short.
bool lfs_is_checkpoint(const struct lfs_fs* fs, int flags) {
    // The cleaner's flag wins over SEGW_CHECKPOINT and over both segment counts.
    if (flags & SEGW_CLEAN)
        return false;
    // With 10 active and 10 clean segments only the flag asks for a checkpoint; at 11 active, or
    // at 9 clean, it happens without the flag.
    return fs->active_segs > LFS_ACTIVE_SEGS_CHECKPOINT || (flags & SEGW_CHECKPOINT) ||
           fs->sb.clean_segs < LFS_ACTIVE_SEGS_CHECKPOINT;
}

struct lfs_summary* lfs_ssp(struct lfs_segment_state* sp) { return static_cast<struct lfs_summary*>(sp->segsum); }

}  // namespace

// The time goes straight into the ifile's dinode and sets no state flag, so the stamp alone does
// not make the ifile's inode dirty.
void lfs_imtime(struct lfs_fs* fs) {
    struct timespec ts;
    vfs_timestamp(&ts);
    struct lfs_dinode* din = LFS_VTOI(fs->ifile_vnode)->i_din;
    din->di_mtime = static_cast<int32_t>(ts.tv_sec);
    din->di_mtimensec = static_cast<int32_t>(ts.tv_nsec);
}

// ---- references that do not wait

int lfs_vref(struct vnode* vp) NO_THREAD_SAFETY_ANALYSIS {
    // Entered with the vnode's interlock held and returns without it on both paths;
    // lfs_writevnodes relies on this and does not release it again. A nonzero result means no
    // reference was taken.
    struct lfs_fs* fs = LFS_VTOI(vp)->i_lfs;
    if (vp == fs->flush_vnode) {
        ++fs->flush_fake_refs;
        mutex_exit(vp->v_interlock);
        return 0;
    }
    return vget(vp, LK_NOWAIT);
}

void lfs_vunref(struct vnode* vp) {
    struct lfs_fs* fs = LFS_VTOI(vp)->i_lfs;
    // Pairs with the count in lfs_vref. When no counted reference is left, the flush vnode is
    // released like another vnode.
    if (vp == fs->flush_vnode && fs->flush_fake_refs > 0) {
        --fs->flush_fake_refs;
        return;
    }
    vrele(vp);
}

void lfs_vunref_head(struct vnode* vp) { vrele(vp); }

// ---- one file

int lfs_writefile(struct lfs_fs* fs, struct lfs_segment_state* sp, struct vnode* vp) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    // Opens the record that this file's blocks are gathered under. It stays open across the
    // gathers below and is released on the single way out, also after an error from the page
    // write.
    lfs_acquire_finfo(fs, static_cast<uint32_t>(ip->i_number), ip->i_gen);
    if (vp->v_uflag & VU_DIROP)
        lfs_ssp(sp)->sum_flags |= SUM_DIROP | SUM_CONT;
    int error = 0;
    // A cleaning write takes the cleaner's own buffers and leaves the file's ordinary dirty data
    // for a later write, except for the vnode being flushed and the ifile.
    if (sp->seg_flags & SEGW_CLEAN) {
        (void)lfs_gather(fs, sp, vp, lfs_match_fake);
        if (vp == fs->flush_vnode || vp == fs->ifile_vnode)
            (void)lfs_gather(fs, sp, vp, lfs_match_data);
    } else {
        (void)lfs_gather(fs, sp, vp, lfs_match_data);
        if (vp != fs->flush_vnode) {
            // VOP_PUTPAGES is entered with the interlock held and gives it up itself. Its error is
            // kept rather than returned at once, so the metadata and indirect blocks are still
            // handled.
            mutex_enter(vp->v_interlock);
            error = VOP_PUTPAGES(vp, 0, 0, PGO_CLEANIT | PGO_ALLPAGES | PGO_LOCKED);
            // The page runs get their addresses now, so that the indirect
            // blocks they change are still gathered below, into this
            // partial segment, instead of staying dirty behind it.
            sp->vp = vp;
            lfs_updatemeta(sp);
            sp->vp = nullptr;
        }
    }
    // A cleaning write leaves the indirect blocks of a file with a trailing
    // fragment alone: the fragment may still move.
    int frag = 0;
    if (sp->seg_flags & SEGW_CLEAN) {
        for (int i = 0; i < ULFS_NDADDR; ++i) {
            // With 8192-byte blocks, a recorded size of 1024 counts as a fragment; 0 (no block)
            // and 8192 (a full block) do not.
            const uint32_t sz = ip->inode_ext->lfs_fragsize[i];
            if (sz != 0 && sz < fs->sb.block_size)
                ++frag;
        }
    }
    // The vnode being flushed gets its indirect blocks written in every case. The order runs from
    // single to triple because a block that moves changes the pointer held one level up.
    if (vp == fs->flush_vnode || (frag == 0 && (lfs_writeindir || (sp->seg_flags & SEGW_CHECKPOINT)))) {
        (void)lfs_gather(fs, sp, vp, lfs_match_indir);
        (void)lfs_gather(fs, sp, vp, lfs_match_dindir);
        (void)lfs_gather(fs, sp, vp, lfs_match_tindir);
    }
    lfs_release_finfo(fs);
    return error;
}

// ---- inodes

int lfs_update_iaddr(struct lfs_fs* fs, struct lfs_segment_state* sp, struct lfs_inode* ip, int64_t db);

namespace {

// Gathered buffers remain on the dirty list until the segment is written, so an empty list is too
// strict a test; what counts is a buffer without B_GATHERED.
bool lfs_ifile_has_ungathered(struct lfs_fs* fs) {
    bool found = false;
    mutex_enter(&bufcache_lock);
    for (struct buf* bp = fs->ifile_vnode->v_dirtyblkhd.lh_first; bp != nullptr; bp = buf_vnode_next(bp)) {
        if ((bp->b_flags & B_GATHERED) == 0) {
            found = true;
            break;
        }
    }
    mutex_exit(&bufcache_lock);
    return found;
}

// An inode block needs its own size in the segment plus 4 bytes in the summary, where
// lfs_open_iblock stores its address.
bool lfs_iblock_room(const struct lfs_fs* fs, const struct lfs_segment_state* sp) {
    return sp->seg_bytes_left >= static_cast<int32_t>(fs->sb.inode_block_size) && sp->sum_bytes_left >= 4;
}

// The ifile's own inode goes in last: writing its blocks changes the
// records the blocks describe, so loop until nothing of it is left over.
void lfs_ifile_settle(struct lfs_fs* fs, struct lfs_segment_state* sp, struct lfs_inode* ip) {
    int count = 0;
    for (;;) {
        // Room is made before the test below. Otherwise lfs_open_iblock might have to write the
        // segment after the ifile was found settled, and that write could change the ifile again.
        if (sp->idp == nullptr && sp->ibp == nullptr && !lfs_iblock_room(fs, sp)) {
            (void)lfs_writeseg(fs, sp);
            continue;
        }
        // Address 0 withdraws the old inode location and settles its usage record before the final
        // copy is made. A nonzero result means this changed the ifile. It runs only when no
        // ungathered buffer is left.
        if (!lfs_ifile_has_ungathered(fs) && !lfs_update_iaddr(fs, sp, ip, 0))
            return;
        // An earlier copy of the ifile's inode in this partial segment is now stale. Inode number
        // 0 turns its slot into an unused one, and lfs_writeinode will take a new slot.
        if (sp->idp != nullptr) {
            sp->idp->di_inumber = 0;
            sp->idp = nullptr;
        }
        if (++count > 2)
            log(LOG_NOTICE, "lfs_writeinode: looping count=%d\n", count);
        (void)lfs_writefile(fs, sp, fs->ifile_vnode);
    }
}

// Reserves the next inode block at the log's end. The address, the free fragments, the segment
// room and the summary room must move together, or the segment's layout and its accounting drift
// apart.
void lfs_open_iblock(struct lfs_fs* fs, struct lfs_segment_state* sp) {
    struct lfs_superblock* sb = &fs->sb;
    if (!lfs_iblock_room(fs, sp))
        (void)lfs_writeseg(fs, sp);
    // Read only after the possible lfs_writeseg above, which can move log_offset.
    const lfs_daddr_t daddr = sb->log_offset;
    // An 8192-byte inode block with a frag_shift of 10 takes 8 fragments; the same number leaves
    // avail_frags below.
    sb->log_offset += static_cast<int32_t>(sb->inode_block_size >> sb->frag_shift);
    struct vnode* devvp = LFS_VTOI(fs->ifile_vnode)->i_devvp;
    // The buffer belongs to the device vnode and is named by disk address, since an inode block is
    // part of no file.
    struct buf* ibp = getblk(devvp, lfs_fsbtodb(sb, daddr), static_cast<int>(sb->inode_block_size), 0, 0);
    *sp->cbpp++ = ibp;
    // The inode block has its address already, so the run of buffers still waiting for one starts
    // behind it.
    sp->start_bpp = sp->cbpp;
    // getblk does not read or clear the block, so old contents could pass for inodes. Number 0
    // marks each slot unused until lfs_writeinode fills it.
    auto* slots = static_cast<struct lfs_dinode*>(ibp->b_data);
    for (uint32_t i = 0; i < sb->inodes_per_block; ++i)
        slots[i].di_inumber = 0;
    sb->avail_frags -= static_cast<int32_t>(sb->inode_block_size >> sb->frag_shift);
    sp->seg_bytes_left -= static_cast<int32_t>(sb->inode_block_size);
    sp->sum_bytes_left -= 4;
    // Index of this inode block within the partial segment: with 32 inodes per block and 64 inodes
    // written, k is 2, the third block.
    const uint32_t k = sp->ninodes / sb->inodes_per_block;
    static_cast<int32_t*>(sp->segsum)[lfs_sum_iaddr_word(sb, k)] = daddr;
    sp->ibp = ibp;
}

// What goes to disk of the copy: sizes and links as the last write left
// them for a cleaner's copy of a directory-operation inode, and no
// "unwritten" markers once some blocks still wait for an address.
void lfs_shape_copy(struct lfs_fs* fs, struct lfs_segment_state* sp, struct lfs_inode* ip, struct lfs_dinode* cdp) {
    struct vnode* vp = LFS_ITOV(ip);
    struct lfs_inode_ext* ext = ip->inode_ext;
    if ((vp->v_uflag & VU_DIROP) && !(sp->seg_flags & SEGW_CLEAN))
        lfs_mark(ip, IN_CDIROP);
    if ((vp->v_uflag & VU_DIROP) && (sp->seg_flags & SEGW_CLEAN)) {
        // The cleaner may move such an inode in the middle of its directory operation. Writing the
        // current link count and size would put half of the operation on disk, so the last written
        // values go out.
        cdp->di_nlink = static_cast<int16_t>(ext->lfs_odnlink);
        cdp->di_size = ext->lfs_osize;
    } else {
        // Remembers what this write puts out, for a cleaner's copy made later while a directory
        // operation is open.
        ext->lfs_odnlink = static_cast<uint16_t>(ip->i_din->di_nlink);
        ext->lfs_osize = ip->i_din->di_size;
    }
    lfs_finalize_ino_seguse(fs, ip);
    // The file type bits: 0100000 is a regular file, 0040000 a directory. Other types keep their
    // size as it is.
    const uint32_t ifmt = cdp->di_mode & 0170000u;
    // The written size may not reach past block lfs_hiblk. With lfs_hiblk 2 and a block_shift of
    // 13 the limit is 3 << 13 = 24576, so a size of 30000 is written as 24576 while the inode in
    // memory keeps 30000.
    const uint64_t hisize = static_cast<uint64_t>(ext->lfs_hiblk + 1) << fs->sb.block_shift;
    if ((ifmt == 0100000u || ifmt == 0040000u) && cdp->di_size > hisize)
        cdp->di_size = hisize;
    // The two block counts differ while some blocks have no disk address yet. Only the copy loses
    // the markers; the inode in memory keeps them for the write that places those blocks.
    if (ext->lfs_effnblocks != ip->i_din->di_blocks) {
        for (int i = 0; i < ULFS_NDADDR; ++i)
            if (cdp->di_db[i] == LFS_UNWRITTEN)
                cdp->di_db[i] = LFS_UNUSED_DADDR;
        for (int i = 0; i < ULFS_NIADDR; ++i)
            if (cdp->di_ib[i] == LFS_UNWRITTEN)
                cdp->di_ib[i] = LFS_UNUSED_DADDR;
    }
}

void lfs_written_flags(struct lfs_inode* ip) {
    // A cleaning write gives up only IN_CLEANING. If the inode was also modified, that flag stays
    // and an ordinary write still has to take it.
    if (ip->i_state & IN_CLEANING) {
        lfs_unmark(ip, IN_CLEANING);
        return;
    }
    uint32_t clear = IN_ACCESSED | IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFY;
    // IN_MODIFIED stays while blocks still wait for an address, so that the inode is written again
    // once they have one.
    if (ip->inode_ext->lfs_effnblocks == ip->i_din->di_blocks)
        clear |= IN_MODIFIED;
    lfs_unmark(ip, clear);
}

}  // namespace

// Copies the inode into the open inode block and records the block's address. The result is
// nonzero only for the ifile, and tells the caller that recording the address changed the ifile,
// which must be written again.
int lfs_writeinode(struct lfs_fs* fs, struct lfs_segment_state* sp, struct lfs_inode* ip) {
    struct vnode* vp = LFS_ITOV(ip);
    struct lfs_superblock* sb = &fs->sb;
    if ((ip->i_state & IN_ALLMOD) == 0 && (vp->v_uflag & VU_DIROP) == 0)
        return 0;
    const bool is_ifile = ip->i_number == LFS_IFILE_INUM;
    if (is_ifile)
        lfs_ifile_settle(fs, sp, ip);
    bool new_iblock = false;
    // The ifile needs no new block when its copy is already in this partial segment; that copy is
    // overwritten below.
    if (sp->ibp == nullptr && !(is_ifile && sp->idp != nullptr)) {
        lfs_open_iblock(fs, sp);
        new_iblock = true;
    }
    if (vp->v_uflag & VU_DIROP)
        lfs_ssp(sp)->sum_flags |= SUM_DIROP | SUM_CONT;
    if (!is_ifile) {
        // Pending time changes must be in the dinode before it is copied. The loop repeats because
        // a flag can be set again while lfs_itimes runs.
        while (ip->i_state & (IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFY))
            lfs_itimes(ip, nullptr, nullptr, nullptr);
    }
    if (is_ifile && sp->idp != nullptr) {
        *sp->idp = *ip->i_din;
        ip->inode_ext->lfs_osize = ip->i_din->di_size;
        return 0;
    }
    struct buf* ibp = sp->ibp;
    // Slot within the open block: with 32 inodes per block, the inode written after 70 others goes
    // to slot 6.
    struct lfs_dinode* cdp = static_cast<struct lfs_dinode*>(ibp->b_data) + sp->ninodes % sb->inodes_per_block;
    *cdp = *ip->i_din;
    lfs_shape_copy(fs, sp, ip, cdp);
    lfs_written_flags(ip);
    if (is_ifile) {
        // Remembered so that lfs_ifile_settle can void this copy, or a later call overwrite it, as
        // long as the partial segment is open.
        sp->idp = cdp;
        mutex_enter(&lfs_lock);
        fs->state_flags &= ~LFS_IFILE_DIRTY;
        mutex_exit(&lfs_lock);
    }
    // A new block is put on the locked queue before it is released, because later calls go on
    // filling it through sp->ibp without getting it again.
    if (new_iblock) {
        if ((ibp->b_flags & B_LOCKED) == 0)
            lfs_locked_queue_join(ibp);
        mutex_enter(&bufcache_lock);
        brelsel(ibp, 0);
        mutex_exit(&bufcache_lock);
    }
    ++lfs_ssp(sp)->sum_ninos;
    // A full block is let go here, so the next inode opens a new one.
    if (++sp->ninodes % sb->inodes_per_block == 0)
        sp->ibp = nullptr;
    // The inode map gets the address of the block, not of the slot: inodes in one block share it
    // and are told apart by di_inumber.
    return lfs_update_iaddr(fs, sp, ip, ibp->b_blkno);
}

namespace {

// Whether only a summary precedes log_offset in its segment, past the
// areas the segment starts with.
bool lfs_first_after_summary(struct lfs_fs* fs) {
    const struct lfs_superblock* sb = &fs->sb;
    const uint32_t sn = lfs_dtosn(sb, sb->log_offset);
    const uint32_t* flags = fs->seg_flags[fs->active_sb];
    const uint32_t su_flags = flags != nullptr ? flags[sn] : 0;
    // If the first partial segment starts at fragment 1000 and the summary is 8192 bytes with a
    // frag_shift of 10, this holds only at log_offset 1008.
    return sb->log_offset ==
           lfs_seg_first_pseg(sb, sn, su_flags) + static_cast<lfs_daddr_t>(sb->summary_size >> sb->frag_shift);
}

}  // namespace

namespace {

// The ifile's own map entry would go stale with every ifile write: it
// says 0, and the superblock's ifile_addr is the one address.
void lfs_clear_ifile_entry(struct lfs_fs* fs) {
    struct buf* bp;
    struct lfs_ifile_entry* ie = lfs_ientry_get(fs, LFS_IFILE_INUM, &bp);
    // An entry that is 0 already is released unchanged. Putting it back would dirty the ifile on
    // each update, and the loops that write the ifile until it is clean would not end.
    if (ie->if_daddr == 0) {
        brelse(bp, 0);
        return;
    }
    ie->if_daddr = 0;
    lfs_ientry_put(fs, bp);
}

}  // namespace

// Moves the inode's recorded address to db and takes its size off the segment that held the old
// copy. Both records live in the ifile, so for the ifile's own inode the result says whether it
// must be written once more.
int lfs_update_iaddr(struct lfs_fs* fs, struct lfs_segment_state* sp, struct lfs_inode* ip, int64_t db) {
    struct lfs_superblock* sb = &fs->sb;
    const bool is_ifile = ip->i_number == LFS_IFILE_INUM;
    const auto daddr = static_cast<lfs_daddr_t>(lfs_dbtofsb(sb, db));
    lfs_daddr_t odaddr;
    struct buf* bp;
    if (is_ifile) {
        odaddr = sb->ifile_addr;
        sb->ifile_addr = daddr;
        lfs_clear_ifile_entry(fs);
    } else {
        struct lfs_ifile_entry* ie = lfs_ientry_get(fs, ip->i_number, &bp);
        // The old address must be read before it is overwritten; the usage accounting below
        // depends on it.
        odaddr = ie->if_daddr;
        ie->if_daddr = daddr;
        lfs_ientry_put(fs, bp);
    }
    int redo = 0;
    // The record of this segment is fetched and put back unchanged just to get its block written,
    // and the ifile goes round again.
    if (is_ifile && lfs_first_after_summary(fs)) {
        const uint32_t sn = lfs_dtosn(sb, sb->log_offset);
        struct lfs_segusage* su = lfs_seguse_get(fs, sn, &bp);
        lfs_seguse_put(fs, sn, su, bp);
        redo = 1;
    }
    // The old copy lies in the partial segment being built, so it holds this inode twice. With
    // last_pseg 5000 and log_offset 5040, an old address of 5016 counts.
    if (odaddr != 0 && odaddr >= sb->last_pseg && odaddr <= sb->log_offset)
        ++sp->ndupino;
    if (odaddr != 0) {
        const uint32_t sn = lfs_dtosn(sb, odaddr);
        struct lfs_segusage* su = lfs_seguse_get(fs, sn, &bp);
        su->su_nbytes -= LFS_DINODE_SIZE;
        // A usage block that was not gathered is not part of this partial segment, so the change
        // just made to it needs another round. The flag is read before lfs_seguse_put gives the
        // buffer away.
        if (is_ifile && (bp->b_flags & B_GATHERED) == 0)
            redo = 1;
        if (redo) {
            mutex_enter(&lfs_lock);
            fs->state_flags |= LFS_IFILE_DIRTY;
            mutex_exit(&lfs_lock);
            // The old copy has been subtracted now. With the address at 0 the next round finds no
            // old copy and does not subtract it a second time.
            sb->ifile_addr = 0;
        }
        lfs_seguse_put(fs, sn, su, bp);
    }
    return redo;
}

// ---- the mount's vnodes

namespace {

// Reads the list's last element without a walk. tqh_last points at the link inside the last vnode;
// seen as a list head, that link's second word points back at the pointer to the vnode. An empty
// list gives null.
struct vnode* lfs_vn_last(struct mount* mp) REQUIRES(mntvnode_lock) {
    return *reinterpret_cast<struct vnodelst*>(mp->mnt_vnodelist.tqh_last)->tqh_last;
}

// The same step from an element: tqe_prev leads to the link of the vnode before it. For the first
// vnode it leads to the list head and the result is null, which ends the walk.
struct vnode* lfs_vn_prev(struct vnode* vp) REQUIRES(mntvnode_lock) {
    return *reinterpret_cast<struct vnodelst*>(vp->v_mntvnodes.tqe_prev)->tqh_last;
}

bool lfs_pass_takes(struct lfs_fs* fs, struct vnode* vp, int pass) {
    const bool dirop = (vp->v_uflag & VU_DIROP) != 0;
    switch (pass) {
    case VN_REG:
        return !dirop;
    case VN_DIROP:
        return dirop;
    case VN_EMPTY:
        return !dirop && lfs_vnode_empty(vp);
    default:
        // A cleaning pass takes the ifile, the vnode being flushed and inodes the cleaner has
        // marked, whether or not they are in a directory operation.
        return vp == fs->ifile_vnode || vp == fs->flush_vnode || (LFS_VTOI(vp)->i_state & IN_CLEANING);
    }
}

// The pass's own test comes before the dead check: a cleaning pass takes
// few of the mount's vnodes.
bool lfs_vn_skip(struct lfs_fs* fs, struct vnode* vp, int pass) REQUIRES(*vp->v_interlock) {
    // These tests come first because lfs_pass_takes reads the inode behind v_data, which a marker
    // or a half-built vnode does not have.
    if (vp->v_type == VNON || vn_is_marker(vp) || vp->v_data == nullptr)
        return true;
    if (!lfs_pass_takes(fs, vp, pass))
        return true;
    return vdead_check(vp, VDEAD_NOWAIT) != 0;
}

void lfs_mark_idle_dirty(struct vnode* vp) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    // Dirty buffers without a state flag count as a write in progress, so the mark is set only for
    // leftover pages or lfs_nbtree blocks with no output pending. Without it a later write would
    // find the inode clean and drop it from its work.
    if (!lfs_vnode_empty(vp) && !lfs_write_in_progress(vp) && (ip->i_state & IN_ALLMOD) == 0)
        lfs_mark(ip, IN_MODIFIED);
}

// Writes one referenced vnode; EAGAIN when it needs the cleaner first.
int lfs_writevnode(struct lfs_fs* fs, struct lfs_segment_state* sp, struct vnode* vp) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    // The ifile is left to lfs_write_ifile, which runs after the files because writing them
    // changes it.
    if (((ip->i_state & IN_ALLMOD) == 0 && lfs_vnode_empty(vp)) || ip->i_number == LFS_IFILE_INUM)
        return 0;
    const int error = lfs_writefile(fs, sp, vp);
    if (error == EAGAIN) {
        (void)lfs_writeinode(fs, sp, ip);
        (void)lfs_writeseg(fs, sp);
        // Marked after the inode write, which clears flags, so that the file is found again on the
        // next try. On the normal path below the mark comes first, so that lfs_writeinode does not
        // skip the inode.
        lfs_mark_idle_dirty(vp);
        return EAGAIN;
    }
    if (error)
        return 0;  // the next write takes it
    lfs_mark_idle_dirty(vp);
    (void)lfs_writeinode(fs, sp, ip);
    return 0;
}

}  // namespace

int lfs_writevnodes(struct lfs_fs* fs, struct mount* mp, struct lfs_segment_state* sp, int pass) {
    mutex_enter(&mntvnode_lock);
restart:
    // Walks from the tail of the mount's list to its head.
    for (struct vnode* vp = lfs_vn_last(mp); vp != nullptr; vp = lfs_vn_prev(vp)) {
        // The list lock is dropped while a vnode is written, so the vnode may have left this mount
        // in the meantime and its links no longer lead through this list. What was gathered is
        // written and the walk starts over at the tail.
        if (vp->v_mount != mp) {
            mutex_exit(&mntvnode_lock);
            if (lfs_writeseg(fs, sp) && (sp->seg_flags & SEGW_SINGLE) && fs->sb.cur_seg != static_cast<int32_t>(fs->start_seg))
                return 0;
            mutex_enter(&mntvnode_lock);
            goto restart;
        }
        mutex_enter(vp->v_interlock);
        if (lfs_vn_skip(fs, vp, pass)) {
            mutex_exit(vp->v_interlock);
            continue;
        }
        mutex_exit(&mntvnode_lock);
        // A vnode that cannot be referenced without waiting is passed over; waiting here with the
        // segment lock held could block on a thread that needs that lock.
        if (lfs_vref(vp) != 0) {
            mutex_enter(&mntvnode_lock);
            continue;
        }
        // Sampled before the write, since lfs_writeinode clears IN_CLEANING.
        const bool only_cleaning = (LFS_VTOI(vp)->i_state & IN_ALLMOD) == IN_CLEANING;
        const int error = lfs_writevnode(fs, sp, vp);
        if (lfs_clean_vnhead && only_cleaning)
            lfs_vunref_head(vp);
        else
            lfs_vunref(vp);
        if (error == EAGAIN)
            return EAGAIN;
        mutex_enter(&mntvnode_lock);
    }
    mutex_exit(&mntvnode_lock);
    return 0;
}

// ---- a whole write

namespace {

struct lfs_segwrite_ctx {
    struct lfs_fs* fs;
    struct mount* mp;
    struct lfs_segment_state* sp;
    bool checkpoint;
    bool writer;  // inside the writer gate
    int flags;
};

// Ordinary files go first, then those in directory operations. A checkpoint repeats both until
// neither pass reports EAGAIN; another write makes one round.
void lfs_file_passes(struct lfs_segwrite_ctx* c) {
    struct lfs_fs* fs = c->fs;
    struct lfs_segment_state* sp = c->sp;
    if (sp->seg_flags & SEGW_CLEAN) {
        (void)lfs_writevnodes(fs, c->mp, sp, VN_CLEAN);
        return;
    }
    // lfs_vflush asks for this after writing its own vnode: only the ifile and the superblocks are
    // still needed, so the other files are left alone.
    if (c->flags & SEGW_FORCE_CHECKPOINT)
        return;
    for (;;) {
        const int reg = lfs_writevnodes(fs, c->mp, sp, VN_REG);
        if ((sp->seg_flags & SEGW_SINGLE) && fs->sb.cur_seg != static_cast<int32_t>(fs->start_seg))
            return;
        int dir = 0;
        mutex_enter(&lfs_lock);
        // Without a checkpoint, files of directory operations are written only while no operation
        // is running, so that none is caught halfway.
        const bool dirops_now = c->checkpoint || fs->dirop_count == 0;
        mutex_exit(&lfs_lock);
        if (dirops_now) {
            // The gate is entered once, even when the loop repeats, and stays closed until
            // lfs_segwrite leaves it after the ifile is written.
            if (!c->writer) {
                (void)lfs_writer_enter(fs, "lfs writer");
                c->writer = true;
            }
            dir = lfs_writevnodes(fs, c->mp, sp, VN_DIROP);
            (void)lfs_flush_dirops(fs);
            // The set of directory operations ends here, so the summary no longer says that it
            // continues.
            lfs_ssp(fs->seg_state)->sum_flags &= static_cast<uint16_t>(~SUM_CONT);
            lfs_finalize_fs_seguse(fs);
        }
        if (!c->checkpoint || (reg == 0 && dir == 0))
            return;
        // Letting go of the segment lock gives the cleaner its chance to run. The segment state
        // can be a new one afterwards, so both pointers are read again.
        lfs_segunlock_relock(fs);
        sp = c->sp = fs->seg_state;
    }
}

// Segments written before this checkpoint stop being active.
void lfs_retire_active(struct lfs_fs* fs) {
    struct lfs_superblock* sb = &fs->sb;
    const uint32_t cur = lfs_dtosn(sb, sb->cur_seg);
    uint32_t sn = 0;
    for (uint32_t blk = 0; blk < sb->seg_table_blocks && sn < sb->seg_count; ++blk) {
        struct buf* bp;
        rw_enter(&fs->ifile_lock, RW_READER);
        const int error = bread(fs->ifile_vnode, sb->cleaner_info_blocks + blk, static_cast<int>(sb->block_size), nullptr,
                                B_MODIFY, &bp);
        rw_exit(&fs->ifile_lock);
        if (error)
            panic("lfs_segwrite: ifile read");
        bool changed = false;
        for (uint32_t i = 0; i < sb->segusage_per_block && sn < sb->seg_count; ++i, ++sn) {
            auto* su = reinterpret_cast<struct lfs_segusage*>(static_cast<uint8_t*>(bp->b_data) +
                                                              i * lfs_segusage_size(sb));
            if (sn != cur && (su->su_flags & SEGUSE_ACTIVE)) {
                su->su_flags &= ~SEGUSE_ACTIVE;
                --fs->active_segs;
                changed = true;
            }
            // The copy in memory is refreshed for each record, changed or not, since
            // lfs_first_after_summary reads the flags from there.
            if (fs->seg_flags[fs->active_sb] != nullptr)
                fs->seg_flags[fs->active_sb][sn] = su->su_flags;
        }
        if (changed)
            (void)lfs_bwrite_ext(bp, 0);
        else
            brelse(bp, 0);
    }
}

bool lfs_ifile_dirty_flag(struct lfs_fs* fs) {
    mutex_enter(&lfs_lock);
    const bool dirty = (fs->state_flags & LFS_IFILE_DIRTY) != 0;
    mutex_exit(&lfs_lock);
    return dirty;
}

void lfs_touch_segusage(struct lfs_fs* fs, uint32_t sn) {
    struct buf* bp;
    struct lfs_segusage* su = lfs_seguse_get(fs, sn, &bp);
    lfs_seguse_put(fs, sn, su, bp);
}

// Writes the ifile until writing it changes nothing more; whether the
// checkpoint found anything of it to write.
bool lfs_write_ifile(struct lfs_segwrite_ctx* c) {
    struct lfs_fs* fs = c->fs;
    struct vnode* ivp = fs->ifile_vnode;
    struct lfs_inode* iip = LFS_VTOI(ivp);
    bool did = false;
    int redo;
    do {
        // Cleared before the write, so that a flag found set at the end of the round was raised by
        // the round itself.
        mutex_enter(&lfs_lock);
        fs->state_flags &= ~LFS_IFILE_DIRTY;
        mutex_exit(&lfs_lock);
        // The checkpoint carries the free and available counts; writing
        // the block refreshes them to the final ones (lfs_writeseg).  The
        // usage record that the same write charges travels with it, or
        // each write would leave the other one stale.
        if (lfs_sync_cleaner_info_quiet(fs))
            lfs_touch_segusage(fs, lfs_dtosn(&fs->sb, fs->sb.cur_seg));
        if (lfs_has_dirty(ivp)) {
            // Writing ifile blocks changes usage records that are themselves in the ifile.
            // Repeating the gather picks up blocks dirtied by the pass before it.
            for (int i = 0; i < 3; ++i)
                (void)lfs_writefile(fs, fs->seg_state, ivp);
        }
        // Must be read before lfs_writeinode, which clears these flags.
        if (iip->i_state & IN_ALLMOD)
            did = true;
        // Four signs that the round changed the ifile again are added up; a checkpoint ends only
        // when all are 0.
        redo = lfs_writeinode(fs, fs->seg_state, iip);
        redo += lfs_writeseg(fs, fs->seg_state);
        redo += lfs_ifile_dirty_flag(fs) ? 1 : 0;
        redo += lfs_cleaner_info_stale(fs) ? 1 : 0;
    } while (redo && c->checkpoint);
    // With dirty buffers left, the flags stay, so that the next write still sees an inode to
    // write.
    if (!lfs_has_dirty(ivp))
        lfs_unmark(iip, IN_ALLMOD);
    return did;
}

void lfs_segwrite_stats(int flags) {
    if (!lfs_dostats)
        return;
    ++lfs_stats.nwrites;
    if (flags & SEGW_SYNC)
        ++lfs_stats.nsync_writes;
    if (flags & SEGW_CHECKPOINT)
        ++lfs_stats.ncheckpoints;
}

}  // namespace

int lfs_segwrite(struct mount* mp, int flags) {
    struct lfs_fs* fs = lfs_of(mp);
    if (fs->read_only)
        return EROFS;
    lfs_imtime(fs);
    bool checkpoint = lfs_is_checkpoint(fs, flags);
    // A checkpoint has to cover the whole file system, so it may not stop after one segment.
    if (checkpoint)
        flags &= ~SEGW_SINGLE;
    (void)lfs_seglock(fs, static_cast<unsigned long>(flags | (checkpoint ? SEGW_CHECKPOINT : 0)));
    // The lock can be held already by an outer call, or be a cleaner's; its flags then decide. A
    // cleaning write also goes on to write the ifile, which holds the new block addresses.
    if (fs->seg_state->seg_flags & (SEGW_CLEAN | SEGW_CHECKPOINT))
        checkpoint = true;
    struct lfs_segwrite_ctx c{fs, mp, fs->seg_state, checkpoint, false, flags};
    lfs_file_passes(&c);
    bool did_ckp = false;
    if (c.checkpoint) {
        // Comes before the ifile write because it changes usage records, which that write then
        // carries out.
        lfs_retire_active(fs);
        did_ckp = lfs_write_ifile(&c);
    } else {
        (void)lfs_writeseg(fs, fs->seg_state);
    }
    if (c.writer)
        lfs_writer_leave(fs);
    // Unlock writes the superblocks only when the ifile was written.
    if (c.checkpoint && !did_ckp)
        fs->seg_state->seg_flags &= static_cast<uint16_t>(~SEGW_CHECKPOINT);
    lfs_segwrite_stats(fs->seg_state->seg_flags);
    lfs_segunlock(fs);
    return 0;
}

// ---- one vnode, before it is reused

namespace {

// Gives the buffer's fragments back to the free count and wakes those waiting for room: 8192 bytes
// at a frag_shift of 10 return 8. lfs_drop_superseded lets go of the interlock before calling
// this.
void lfs_drop_fakebuf(struct lfs_fs* fs, struct buf* bp) {
    mutex_enter(&lfs_lock);
    fs->sb.avail_frags += bp->b_bcount >> fs->sb.frag_shift;
    wakeup(&fs->sb.avail_frags);
    mutex_exit(&lfs_lock);
    lfs_freebuf(fs, bp);
}

// Whether a page of the block's range was changed after the cleaner read
// it, so that the cleaner's copy is out of date.
bool lfs_block_pages_dirty(struct lfs_fs* fs, struct vnode* vp, int64_t lbn) REQUIRES(*vp->v_interlock) {
    // Block 3 with a block_shift of 13 starts at 24576, so an 8192-byte block checks the pages at
    // 24576 and 28672. A page that is not in memory cannot be newer than the cleaner's copy.
    const voff_t start = static_cast<voff_t>(lbn) << fs->sb.block_shift;
    for (voff_t off = start; off < start + fs->sb.block_size; off += 4096) {
        struct vm_page* pg = uvm_pagelookup(&vp->v_uobj, off);
        if (pg == nullptr)
            continue;
        if ((pg->flags & PG_CLEAN) == 0)
            return true;
        if (uvm_pmap_ops.clear_modify(pg)) {
            pg->flags &= ~PG_CLEAN;  // the modification must still reach the disk
            return true;
        }
    }
    return false;
}

bool lfs_has_other_copy(struct vnode* vp, struct buf* bp) NO_THREAD_SAFETY_ANALYSIS {
    for (struct buf* it = vp->v_dirtyblkhd.lh_first; it != nullptr; it = it->b_vnbufs.le_next)
        if (it != bp && it->b_lblkno == bp->b_lblkno)
            return true;
    return false;
}

// Drops the cleaner's copies that a newer version of the block supersedes.
void lfs_drop_superseded(struct lfs_fs* fs, struct vnode* vp) NO_THREAD_SAFETY_ANALYSIS {
    struct lfs_inode* ip = LFS_VTOI(vp);
    mutex_enter(vp->v_interlock);
restart:
    for (struct buf* bp = vp->v_dirtyblkhd.lh_first; bp != nullptr; bp = bp->b_vnbufs.le_next) {
        // Only buffers with this completion routine are the cleaner's copies; the file's own
        // buffers are never dropped here.
        if (bp->b_iodone != lfs_callback)
            continue;
        bool drop = false;
        if (bp->b_lblkno > 0 && vp->v_type == VREG && ip->i_number != LFS_IFILE_INUM)
            drop = lfs_block_pages_dirty(fs, vp, bp->b_lblkno);
        if (!drop)
            drop = lfs_has_other_copy(vp, bp);
        if (drop) {
            mutex_exit(vp->v_interlock);
            lfs_drop_fakebuf(fs, bp);
            mutex_enter(vp->v_interlock);
            // The buffer is gone and the list may have changed while the interlock was free, so
            // the walk cannot go on from bp.
            goto restart;
        }
    }
    mutex_exit(vp->v_interlock);
}

void lfs_wait_output(struct vnode* vp) {
    mutex_enter(vp->v_interlock);
    while (vp->v_numoutput > 0)
        cv_wait(&vp->v_cv, vp->v_interlock);
    mutex_exit(vp->v_interlock);
}

void lfs_discard_dirty_buf(struct lfs_fs* fs, struct vnode* vp, struct buf* bp) REQUIRES(bufcache_lock)
    NO_THREAD_SAFETY_ANALYSIS {
    // Only a delayed write has fragments set aside for it, so other buffers give nothing back.
    if (bp->b_oflags & BO_DELWRI) {
        mutex_enter(&lfs_lock);
        fs->sb.avail_frags += bp->b_bcount >> fs->sb.frag_shift;
        wakeup(&fs->sb.avail_frags);
        mutex_exit(&lfs_lock);
    }
    // A buffer with its own completion routine is finished through it, and that runs without
    // bufcache_lock. The steps below are for ordinary buffers.
    if (bp->b_iodone != nullptr) {
        mutex_exit(&bufcache_lock);
        biodone(bp);
        mutex_enter(&bufcache_lock);
        return;
    }
    bremfree(bp);
    if (bp->b_flags & B_LOCKED)
        lfs_locked_queue_leave(bp);
    bp->b_flags &= ~(B_READ | B_GATHERED);
    bp->b_cflags |= BC_BUSY;
    mutex_enter(vp->v_interlock);
    // BO_DELWRI must be off before reassignbuf, which uses it to choose between the vnode's dirty
    // and clean lists.
    bp->b_oflags = (bp->b_oflags & ~BO_DELWRI) | BO_DONE;
    bp->b_error = 0;
    reassignbuf(bp, vp);
    mutex_exit(vp->v_interlock);
    brelsel(bp, 0);
}

// A deleted inode has nothing worth writing: its buffers go, their
// fragments come back.
void lfs_vflush_deleted(struct lfs_fs* fs, struct vnode* vp) NO_THREAD_SAFETY_ANALYSIS {
    // Output already started must finish first, or its completion would touch buffers that are
    // being thrown away.
    lfs_wait_output(vp);
    mutex_enter(&bufcache_lock);
    for (struct buf *bp = vp->v_dirtyblkhd.lh_first, *next; bp != nullptr; bp = next) {
        // Saved up front because discarding takes bp off this list.
        next = bp->b_vnbufs.le_next;
        lfs_discard_dirty_buf(fs, vp, bp);
    }
    mutex_exit(&bufcache_lock);
    struct lfs_inode* ip = LFS_VTOI(vp);
    lfs_unmark(ip, IN_CLEANING);
    lfs_unmark(ip, IN_MODIFIED | IN_ACCESSED);
    lfs_unmark(ip, IN_ALLMOD);
}

// Writes the file's blocks and inode; EAGAIN when the cleaner must run.
// With a checkpoint to follow under this lock, the partial segment is left
// open for it: the inode then shares the checkpoint's summary and transfer.
int lfs_vflush_write(struct lfs_fs* fs, struct lfs_segment_state* sp, struct vnode* vp, bool ckp_follows) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    const bool is_ifile = vp == fs->ifile_vnode;
    for (;;) {
        if (lfs_has_dirty(vp)) {
            const int error = lfs_writefile(fs, sp, vp);
            if (error && !is_ifile) {
                (void)lfs_writeinode(fs, sp, ip);
                // lfs_writeinode has just cleared the flags; the mark makes the next try write the
                // file again.
                lfs_mark(ip, IN_MODIFIED);
                (void)lfs_writeseg(fs, sp);
                return EAGAIN;
            }
            if (is_ifile) {
                (void)lfs_writefile(fs, sp, vp);
                (void)lfs_writefile(fs, sp, vp);
            }
        }
        // Nonzero only for the ifile, whose inode write can dirty its own blocks; then blocks and
        // inode go round again.
        if (lfs_writeinode(fs, sp, ip) != 0)
            continue;
        if (ckp_follows && !is_ifile)
            return 0;
        if (lfs_writeseg(fs, sp) != 0 && is_ifile)
            continue;
        return 0;
    }
}

bool lfs_vflush_prepare(struct lfs_fs* fs, struct vnode* vp) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    if (ip->i_state & IN_CLEANING) {
        mutex_enter(&lfs_lock);
        // Both changes happen under one hold of lfs_lock, so the inode is never seen with neither
        // flag. It turns from the cleaner's work into an ordinary modified file, and the cleaner's
        // outdated copies can go.
        lfs_clr_state(ip, IN_CLEANING);
        lfs_set_state(ip, IN_MODIFIED);
        mutex_exit(&lfs_lock);
        lfs_drop_superseded(fs, vp);
    }
    mutex_enter(vp->v_interlock);
    while (lfs_write_in_progress(vp))
        cv_wait(&vp->v_cv, vp->v_interlock);
    const bool dying = vdead_check(vp, VDEAD_NOWAIT) != 0;
    mutex_exit(vp->v_interlock);
    return dying;
}

}  // namespace

int lfs_vflush(struct vnode* vp) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct lfs_fs* fs = ip->i_lfs;
again:
    const bool dying = lfs_vflush_prepare(fs, vp);
    // A dying vnode takes the lock with SEGW_RECLAIM and leaves its inode number in reclaim_ino.
    // It also gets no checkpoint of its own at the end.
    if (dying) {
        (void)lfs_seglock(fs, SEGW_SYNC | SEGW_RECLAIM);
        fs->reclaim_ino = static_cast<uint32_t>(ip->i_number);
    } else {
        (void)lfs_seglock(fs, SEGW_SYNC);
    }
    if (ip->inode_ext->lfs_iflags & LFSI_DELETED) {
        lfs_vflush_deleted(fs, vp);
        lfs_segunlock(fs);
        return 0;
    }
    // From here lfs_vref counts instead of referencing, the cleaning pass accepts this vnode, and
    // lfs_writefile writes its data and indirect blocks but skips the page write.
    fs->flush_vnode = vp;
    struct lfs_segment_state* sp = fs->seg_state;
    // A checkpoint is due anyway and writes this file along with the others, so the single-file
    // path is not needed.
    if (lfs_is_checkpoint(fs, sp->seg_flags)) {
        const int error = lfs_segwrite(vp->v_mount, SEGW_CHECKPOINT | SEGW_SYNC);
        fs->flush_vnode = nullptr;
        lfs_segunlock(fs);
        lfs_wait_output(vp);
        return error;
    }
    if (lfs_vnode_empty(vp))
        (void)lfs_writevnodes(fs, vp->v_mount, sp, VN_EMPTY);
    else if ((ip->i_state & IN_CLEANING) && (sp->seg_flags & SEGW_CLEAN))
        (void)lfs_writevnodes(fs, vp->v_mount, sp, VN_CLEAN);
    else if (lfs_dostats)
        ++lfs_stats.vflush_invoked;
    // On EAGAIN the lock is given up for the cleaner, and the flush starts over from
    // lfs_vflush_prepare, since the vnode's state may have changed by then.
    if (lfs_vflush_write(fs, sp, vp, !dying) == EAGAIN) {
        lfs_segunlock(fs);
        lfs_segunlock_relock(fs);
        fs->flush_vnode = nullptr;
        goto again;
    }
    // The mount does not roll the log forward: what a caller waits for is
    // durable only once a checkpoint covers it, superblocks included.  The
    // nested write adds the checkpoint to this lock, whose outermost
    // release writes both superblocks and waits for them.
    if (!dying)
        (void)lfs_segwrite(vp->v_mount, SEGW_CHECKPOINT | SEGW_FORCE_CHECKPOINT | SEGW_SYNC);
    lfs_segwrite_stats(sp->seg_flags);
    // An outer holder (a cleaner call) keeps the lock: wait here for what
    // this flush sent.
    mutex_enter(&lfs_lock);
    // A depth above 1 means the unlock below is not the outermost one. The wait ends at io_count
    // 1, not 0.
    if (fs->seglock_depth > 1) {
        while (fs->io_count > 1)
            (void)mtsleep(&fs->io_count, LFS_PRIBIO + 1, "lfs_vflush", 0, &lfs_lock);
    }
    mutex_exit(&lfs_lock);
    lfs_segunlock(fs);
    lfs_wait_output(vp);
    fs->flush_vnode = nullptr;
    return 0;
}
