// Page writing.  Regular-file data lives in the page cache; dirty pages
// become blocks of the partial segment being assembled, never writes in
// place.  A block is written whole, so the pages of one block are made all
// dirty or all clean before the generic page cleaner runs.  The page
// daemon never writes here: it queues the inode for the writer daemon.
//
// The vnode interlock travels in and out of the generic page cleaner and
// the sleeps on pages, which the thread-safety analysis cannot follow; the
// routines that pass it on are marked so.

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/ulfs_extern.h"

#include <machine/param.h>

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/syncer.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pdaemon.h"
#include "uvm/uvm_pdpolicy.h"
#include "uvm/uvm_pmap_ops.h"
#include "uvm/uvm_prot.h"
#include "vfs/miscfs/genfs/genfs.h"

namespace {

constexpr int kPvm = 4;
// Pages waiting to be written by a request that frees them stay wired.
constexpr uint16_t kPageDelwri = PG_PAGER1;
constexpr int kMaxBlockPages = 65536 / PAGE_SIZE;
constexpr off_t kLastPage = INT64_MAX - (PAGE_SIZE - 1);

using memq = itailq<&vm_page::objlist>;

bool pagedaemon_here() { return curlwp == uvm.pagedaemon_lwp; }

off_t block_trunc(const struct lfs_fs* fs, off_t off) { return off & ~static_cast<off_t>(fs->sb.block_mask); }
off_t block_round(const struct lfs_fs* fs, off_t off) { return block_trunc(fs, off + static_cast<off_t>(fs->sb.block_mask)); }
off_t page_round(off_t off) { return (off + PAGE_SIZE - 1) & ~static_cast<off_t>(PAGE_SIZE - 1); }

void wait_for_page(struct vnode* vp, struct vm_page* pg, const char* wmesg) NO_THREAD_SAFETY_ANALYSIS {
    if ((pg->flags & PG_BUSY) == 0) return;
    pg->flags |= PG_WANTED;
    (void)mtsleep(pg, kPvm, wmesg, 0, vp->v_interlock);
}

void unbusy_taken(struct vm_page** pgs, int n) {
    for (int j = 0; j < n; j++) {
        struct vm_page* pg = pgs[j];
        if (pg == nullptr) continue;
        if (pg->flags & PG_WANTED) wakeup(pg);
        pg->flags &= ~(PG_WANTED | PG_BUSY);
    }
}

// Writes what is gathered, so that whoever holds the page busy in our
// partial segment can finish, then waits for it.
void write_and_wait(struct lfs_fs* fs, struct vnode* vp, struct vm_page* pg) NO_THREAD_SAFETY_ANALYSIS {
    struct lfs_inode* ip = LFS_VTOI(vp);
    while ((pg->flags & PG_BUSY) && pg->uobject == &vp->v_uobj) {
        mutex_exit(vp->v_interlock);
        struct lfs_segment_state* sp = fs->seg_state;
        if (sp->cbpp - sp->bpp > 1) {
            lfs_updatemeta(sp);
            lfs_release_finfo(fs);
            (void)lfs_writeseg(fs, sp);
            lfs_acquire_finfo(fs, static_cast<uint32_t>(ip->i_number), ip->i_gen);
        }
        mutex_enter(vp->v_interlock);
        wait_for_page(vp, pg, "lfsput");
    }
}

struct dirty_scan {
    struct lfs_fs* fs;
    struct vnode* vp;
    off_t start;
    off_t end;
    off_t blkeof;
    int flags;
    bool first_only;
};

// Page i of the block at soff.  A file written in order lists a block's
// pages in order, so a list walk looks at the page after the first before
// searching the tree.
struct vm_page* block_page(const dirty_scan& s, struct vm_page* listpg, int i, off_t soff) NO_THREAD_SAFETY_ANALYSIS {
    const off_t off = soff + i * PAGE_SIZE;
    if (listpg != nullptr) {
        struct vm_page* pg = listpg;
        for (int k = 0; k < i && pg != nullptr; k++) pg = memq::next(pg);
        if (pg != nullptr && static_cast<off_t>(pg->offset) == off) return pg;
    }
    return uvm_pagelookup(&s.vp->v_uobj, off);
}

// Busies one block's pages and counts the dirty ones.  -1: a busy page
// the caller must not wait for (*busy); -2: waited for a busy page, scan
// again; else the dirty count, with *missing the absent pages and *n the
// slots used.
int take_block(const dirty_scan& s, off_t soff, struct vm_page* listpg, int ppb, struct vm_page** pgs, int* n,
               int* missing, struct vm_page** busy) NO_THREAD_SAFETY_ANALYSIS {
    int dirty = 0;
    *missing = 0;
    int i = 0;
    for (; i == 0 || i < ppb; i++) {
        struct vm_page* pg = i == 0 && listpg != nullptr ? listpg : block_page(s, listpg, i, soff);
        pgs[i] = pg;
        if (pg == nullptr) {
            ++*missing;
            continue;
        }
        if (pg->flags & PG_BUSY) {
            pgs[i] = nullptr;
            unbusy_taken(pgs, i);
            if (pagedaemon_here() || lfs_seglock_holder(s.fs)) {
                *busy = pg;
                return -1;
            }
            // Ours are let go before sleeping: the holder of this page may
            // be waiting for one of them.
            wait_for_page(s.vp, pg, "lfsput");
            return -2;
        }
        pg->flags |= PG_BUSY;
        uvm_pmap_ops.page_protect(pg, VM_PROT_NONE);
        if (uvm_pmap_ops.clear_modify(pg) || (pg->flags & PG_CLEAN) == 0) dirty++;
    }
    *n = i;
    return dirty;
}

// The block's pages, all dirty when one is, released again.
void settle_block(const dirty_scan& s, struct vm_page** pgs, int n, bool dirty) {
    for (int j = 0; j < n; j++) {
        struct vm_page* pg = pgs[j];
        if (pg == nullptr) continue;
        if (dirty) {
            pg->flags &= ~PG_CLEAN;
            if (s.flags & PGO_FREE) {
                mutex_enter(&uvm_pageqlock);
                uvm_pagewire(pg);
                mutex_exit(&uvm_pageqlock);
                pg->flags |= kPageDelwri;
            }
        }
        if (pg->flags & PG_WANTED) wakeup(pg);
        pg->flags &= ~(PG_WANTED | PG_BUSY);
    }
}

struct vm_page* next_list_page(const dirty_scan& s, memq& q, struct vm_page* pg, int ppb) NO_THREAD_SAFETY_ANALYSIS {
    if (ppb <= 1) return pg;
    while (pg != nullptr && ((pg->offset & s.fs->sb.block_mask) != 0 || static_cast<off_t>(pg->offset) >= s.vp->v_size ||
                             static_cast<off_t>(pg->offset) >= s.end))
        pg = q.next(pg);
    return pg;
}

int scan_once(const dirty_scan& s, struct vm_page** busy) NO_THREAD_SAFETY_ANALYSIS {
    struct uvm_object* uobj = &s.vp->v_uobj;
    const int ppb = static_cast<int>(s.fs->sb.block_size >> PAGE_SHIFT);
    const bool by_list = uobj->uo_npages <= ((s.end - s.start) >> PAGE_SHIFT) * 4;
    memq q(uobj->memq);
    struct vm_page* listpg = by_list ? q.first() : nullptr;
    off_t soff = s.start;
    const off_t limit = s.blkeof < s.end ? s.blkeof : s.end;
    const off_t step = s.fs->sb.block_size > PAGE_SIZE ? static_cast<off_t>(s.fs->sb.block_size) : PAGE_SIZE;
    int total = 0;
    while (by_list || soff < limit) {
        if (by_list) {
            listpg = next_list_page(s, q, listpg, ppb);
            if (listpg == nullptr) break;
            soff = static_cast<off_t>(listpg->offset);
        }
        struct vm_page* pgs[kMaxBlockPages];
        int n = 0;
        int missing = 0;
        const int dirty = take_block(s, soff, by_list ? listpg : nullptr, ppb, pgs, &n, &missing, busy);
        if (dirty < 0) return dirty;
        if (ppb == 0 || missing < ppb) {
            total += dirty;
            settle_block(s, pgs, n, dirty > 0);
            if (s.first_only && total > 0) return total;
        }
        if (by_list) listpg = q.next(listpg);
        else soff += step;
    }
    return total;
}

// The dirty pages of the range, each block's pages made alike; -1 with
// *busy when a busy page was met that this thread must not wait for.
int check_dirty(const dirty_scan& s, struct vm_page** busy) {
    for (;;) {
        const int r = scan_once(s, busy);
        if (r != -2) return r;
    }
}

void paging_chain_remove(struct lfs_fs* fs, struct lfs_inode* ip) {
    mutex_enter(&lfs_lock);
    if (ip->i_state & IN_PAGING) {
        ip->i_state &= ~IN_PAGING;
        lfs_paging_queue(fs->paging_chain).remove(ip);
    }
    mutex_exit(&lfs_lock);
}

// The page daemon leaves the file to the writer daemon.
int defer_to_writer(struct lfs_fs* fs, struct vnode* vp) NO_THREAD_SAFETY_ANALYSIS {
    struct lfs_inode* ip = LFS_VTOI(vp);
    mutex_exit(vp->v_interlock);
    mutex_enter(&lfs_lock);
    if ((ip->i_state & IN_PAGING) == 0) {
        ip->i_state |= IN_PAGING;
        lfs_paging_queue(fs->paging_chain).insert_tail(ip);
    }
    wakeup(&lfs_writer_daemon);
    mutex_exit(&lfs_lock);
    preempt();
    return EWOULDBLOCK;
}

int putpages_nopages(struct lfs_fs* fs, struct vnode* vp) NO_THREAD_SAFETY_ANALYSIS {
    if (vp->v_uobj.memq.tqh_first == nullptr && (vp->v_iflag & VI_ONWORKLST) && vp->v_dirtyblkhd.lh_first == nullptr) {
        vp->v_iflag &= ~VI_WRMAPDIRTY;
        vn_syncer_remove_from_worklist(vp);
    }
    mutex_exit(vp->v_interlock);
    paging_chain_remove(fs, LFS_VTOI(vp));
    return 0;
}

// Pages past the end of file inside the last block are only activated:
// they will be written with the block when the file grows into it.
void activate_past_eof(struct lfs_fs* fs, struct vnode* vp, off_t start, off_t blkeof) NO_THREAD_SAFETY_ANALYSIS {
    for (off_t off = start; off < blkeof; off += fs->sb.block_size) {
        struct vm_page* pg;
        while ((pg = uvm_pagelookup(&vp->v_uobj, off)) != nullptr && (pg->flags & PG_BUSY)) {
            pg->flags |= PG_WANTED;
            (void)mtsleep(pg, kPvm, "lfsput2", 0, vp->v_interlock);
        }
        if (pg == nullptr) continue;
        mutex_enter(&uvm_pageqlock);
        uvm_pageactivate(pg);
        mutex_exit(&uvm_pageqlock);
    }
}

// Nothing dirty seen: let the generic cleaner free or clean the pages
// without writing (the inode refuses page writes meanwhile).  0: done
// with *result; otherwise a page was redirtied, look again.
bool clean_without_writing(struct vnode* vp, off_t start, off_t end, int flags, int* result) NO_THREAD_SAFETY_ANALYSIS {
    struct lfs_inode_ext* ext = LFS_VTOI(vp)->inode_ext;
    struct vm_page* busy = nullptr;
    ext->lfs_iflags |= LFSI_NO_GOP_WRITE;
    const int error = genfs_do_putpages(vp, start, end, flags & ~PGO_SYNCIO, &busy);
    ext->lfs_iflags &= ~LFSI_NO_GOP_WRITE;
    if (error != EDEADLK) {
        *result = error;
        return true;
    }
    mutex_enter(vp->v_interlock);
    wait_for_page(vp, busy, "lfsput");
    return false;
}

struct putpages_run {
    struct lfs_fs* fs;
    struct vnode* vp;
    off_t start;
    off_t end;
    off_t blkeof;
    int flags;
    bool seglocked;
    bool sync;
};

// Segment lock taken (unless the caller holds it) and the state pointed at
// this file.  Entered and left with the interlock held.
int take_segment(putpages_run& r) NO_THREAD_SAFETY_ANALYSIS {
    struct lfs_fs* fs = r.fs;
    struct lfs_inode* ip = LFS_VTOI(r.vp);
    if (!r.seglocked) {
        mutex_exit(r.vp->v_interlock);
        const int error = lfs_seglock(fs, SEGW_PROTECT | (r.sync ? SEGW_SYNC : 0));
        if (error != 0) return error;
        mutex_enter(r.vp->v_interlock);
        lfs_acquire_finfo(fs, static_cast<uint32_t>(ip->i_number), ip->i_gen);
    }
    struct lfs_segment_state* sp = fs->seg_state;
    sp->vp = r.vp;
    if (vdead_check(r.vp, VDEAD_NOWAIT) != 0) {
        sp->seg_flags |= SEGW_RECLAIM;
        fs->reclaim_ino = static_cast<uint32_t>(ip->i_number);
    }
    if (!r.seglocked && (r.vp->v_uflag & VU_DIROP)) {
        static_cast<struct lfs_summary*>(sp->segsum)->sum_flags |= SUM_DIROP | SUM_CONT;
    }
    return 0;
}

// The write loop: each pass first makes whole blocks alike, then lets the
// generic cleaner hand the dirty runs to lfs_gop_write.  *done: the
// writer moved on to another segment in a single-segment write.  A
// failure to take the segment lock returns with *unlocked set.
int write_pages(putpages_run& r, bool* done, bool* unlocked) NO_THREAD_SAFETY_ANALYSIS {
    struct lfs_fs* fs = r.fs;
    const dirty_scan s{fs, r.vp, r.start, r.end, r.blkeof, r.flags, false};
    *unlocked = true;
    if (int e = take_segment(r); e != 0) return e;
    *unlocked = false;
    int error = 0;
    for (;;) {
        struct vm_page* busy = nullptr;
        if (check_dirty(s, &busy) < 0) {
            mutex_exit(r.vp->v_interlock);
            mutex_enter(r.vp->v_interlock);
            write_and_wait(fs, r.vp, busy);
            fs->seg_state->vp = nullptr;
            if (!r.seglocked) {
                mutex_exit(r.vp->v_interlock);
                lfs_release_finfo(fs);
                lfs_segunlock(fs);
                mutex_enter(r.vp->v_interlock);
            }
            *unlocked = true;
            if (int e = take_segment(r); e != 0) return e;
            *unlocked = false;
            continue;
        }
        struct lfs_segment_state* sp = fs->seg_state;
        const bool reclaim = (sp->seg_flags & SEGW_RECLAIM) != 0;
        sp->seg_flags &= ~SEGW_RECLAIM;
        busy = nullptr;
        error = genfs_do_putpages(r.vp, r.start, r.end, r.flags, &busy);
        if (reclaim) sp->seg_flags |= SEGW_RECLAIM;
        if (error == EDEADLK || error == EAGAIN) {
            if (reclaim && busy != nullptr) {
                mutex_enter(r.vp->v_interlock);
                write_and_wait(fs, r.vp, busy);
                mutex_exit(r.vp->v_interlock);
            } else if (!reclaim && (sp->seg_flags & SEGW_SINGLE) &&
                       static_cast<uint32_t>(fs->sb.cur_seg) != fs->start_seg) {
                *done = true;
            }
        }
        if (error != EDEADLK && !(reclaim && error == EAGAIN)) break;
        mutex_enter(r.vp->v_interlock);
    }
    return error;
}

int clean_range(putpages_run& r) NO_THREAD_SAFETY_ANALYSIS {
    struct lfs_fs* fs = r.fs;
    struct vnode* vp = r.vp;
    struct lfs_inode* ip = LFS_VTOI(vp);
    r.flags |= PGO_BUSYFAIL;
    r.sync = (r.flags & PGO_SYNCIO) != 0;
    r.seglocked = (r.flags & PGO_LOCKED) != 0;
    bool flushed = false;
    for (;;) {
        struct vm_page* busy = nullptr;
        const dirty_scan s{fs, vp, r.start, r.end, r.blkeof, r.flags, true};
        const int dirty = check_dirty(s, &busy);
        if (dirty < 0) {
            mutex_exit(vp->v_interlock);
            return EDEADLK;
        }
        if (dirty > 0) {
            if (pagedaemon_here()) return defer_to_writer(fs, vp);
            if (flushed || r.seglocked || (vp->v_uflag & VU_DIROP) == 0) break;
            // The gate may sleep: not with the interlock held.
            mutex_exit(vp->v_interlock);
            (void)lfs_writer_enter(fs, "ppdirop");
            mutex_enter(&lfs_lock);
            // A waiting caller needs a checkpoint anyway: taking it in this
            // flush lets the ifile share the directory operations' segment.
            lfs_flush_fs(fs, r.sync ? SEGW_SYNC | SEGW_CHECKPOINT : 0);
            mutex_exit(&lfs_lock);
            lfs_writer_leave(fs);
            mutex_enter(vp->v_interlock);
            // The flush writes this file too: what it left clean needs no
            // partial segment of its own.
            flushed = true;
            continue;
        }
        int result = 0;
        if (clean_without_writing(vp, r.start, r.end, r.flags, &result)) return result;
    }
    // The segment unlock waits for the disk instead.
    r.flags &= ~PGO_SYNCIO;

    bool done = false;
    bool unlocked = false;
    int error = write_pages(r, &done, &unlocked);
    if (unlocked) return error;
    struct lfs_segment_state* sp = fs->seg_state;
    if (!r.seglocked && !done) {
        sp->vp = nullptr;
        (void)lfs_gather(fs, sp, vp, lfs_match_indir);
        (void)lfs_gather(fs, sp, vp, lfs_match_dindir);
        (void)lfs_gather(fs, sp, vp, lfs_match_tindir);
        sp->vp = vp;
    }
    lfs_updatemeta(sp);
    sp->vp = nullptr;
    if (r.seglocked) return error;
    lfs_release_finfo(fs);
    (void)lfs_writeseg(fs, sp);
    if (r.flags & PGO_ALLPAGES) paging_chain_remove(fs, ip);
    lfs_segunlock(fs);
    if (r.sync) {
        mutex_enter(vp->v_interlock);
        while (vp->v_numoutput > 0) cv_wait(&vp->v_cv, vp->v_interlock);
        mutex_exit(vp->v_interlock);
    }
    return error;
}

}  // namespace

int lfs_putpages(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_putpages_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct lfs_fs* fs = ip->i_lfs;
    if (vp == fs->ifile_vnode || vp->v_type != VREG) {
        mutex_exit(vp->v_interlock);
        return 0;
    }
    if (vp->v_uobj.uo_npages == 0) return putpages_nopages(fs, vp);

    off_t start = static_cast<off_t>(ap->a_offlo);
    off_t end = static_cast<off_t>(ap->a_offhi);
    const int flags = ap->a_flags;
    const off_t blkeof = block_round(fs, static_cast<off_t>(ip->i_size));
    if ((flags & (PGO_SYNCIO | PGO_RECLAIM)) == 0 && start >= static_cast<off_t>(ip->i_size) && start < blkeof) {
        activate_past_eof(fs, vp, start, blkeof);
        start = blkeof;
        if (end > 0 && end <= blkeof) {
            mutex_exit(vp->v_interlock);
            return 0;
        }
    }
    start = block_trunc(fs, start);
    if (end == 0 || (flags & PGO_ALLPAGES)) end = block_trunc(fs, kLastPage & ~static_cast<off_t>(PAGE_SIZE - 1));
    else end = page_round(block_round(fs, page_round(end)));
    if (start == end) {
        mutex_exit(vp->v_interlock);
        return 0;
    }
    ap->a_offlo = static_cast<uint64_t>(start);
    ap->a_offhi = static_cast<uint64_t>(end);
    if ((flags & PGO_CLEANIT) == 0) return genfs_putpages(v);

    putpages_run r{fs, vp, start, end, blkeof, flags, false, false};
    return clean_range(r);
}

int lfs_getpages(void* v) {
    auto* ap = static_cast<struct vop_getpages_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct lfs_inode* ip = LFS_VTOI(vp);
    if (ap->a_access_type & VM_PROT_WRITE) {
        if (vp == ip->i_lfs->ifile_vnode) return EPERM;
        mutex_enter(&lfs_lock);
        if ((ip->i_state & IN_MODIFIED) == 0) ip->i_lfs->sb.uncommitted_inodes++;
        ip->i_state |= IN_MODIFIED;
        mutex_exit(&lfs_lock);
    }
    return genfs_getpages(v);
}

namespace {

// The pages stay dirty and active, for a later caller that holds the
// segment lock.
int refuse_pages(struct vnode* vp, struct vm_page** pgs, int npages) {
    mutex_enter(vp->v_interlock);
    mutex_enter(&uvm_pageqlock);
    for (int i = 0; i < npages; i++) {
        struct vm_page* pg = pgs[i];
        if (pg->flags & PG_PAGEOUT) uvm_pageout_done(1);
        if (pg->flags & kPageDelwri) uvm_pageunwire(pg);
        uvm_pageactivate(pg);
        pg->flags &= ~(PG_CLEAN | kPageDelwri | PG_PAGEOUT | PG_RELEASED);
    }
    mutex_exit(&uvm_pageqlock);
    uvm_page_unbusy(pgs, npages);
    mutex_exit(vp->v_interlock);
    return EAGAIN;
}

bool refused(struct lfs_fs* fs, struct vnode* vp, struct vm_page* first) {
    mutex_enter(vp->v_interlock);
    const bool dying = vdead_check(vp, VDEAD_NOWAIT) != 0;
    mutex_exit(vp->v_interlock);
    if (fs->sb.clean_segs < fs->sb.reserved_segs && !dying) return true;
    if (!lfs_seglock_holder(fs)) return true;
    if (LFS_VTOI(vp)->inode_ext->lfs_iflags & LFSI_NO_GOP_WRITE) return true;
    return (first->offset & fs->sb.block_mask) != 0;
}

// Pages handed to the writer are no longer waiting to be paged out by a
// free request: they are being paged out now.
void start_pageout(struct vnode* vp, struct vm_page** pgs, int npages) {
    mutex_enter(vp->v_interlock);
    mutex_enter(&uvm_pageqlock);
    for (int i = 0; i < npages; i++) {
        struct vm_page* pg = pgs[i];
        if ((pg->flags & kPageDelwri) == 0) continue;
        pg->flags &= ~kPageDelwri;
        pg->flags |= PG_PAGEOUT;
        uvm_pageout_start(1);
        uvm_pageunwire(pg);
    }
    mutex_exit(&uvm_pageqlock);
    mutex_exit(vp->v_interlock);
}

void finish_pseg(struct lfs_fs* fs, struct lfs_inode* ip, int32_t vers) {
    struct lfs_segment_state* sp = fs->seg_state;
    lfs_updatemeta(sp);
    lfs_release_finfo(fs);
    (void)lfs_writeseg(fs, sp);
    lfs_acquire_finfo(fs, static_cast<uint32_t>(ip->i_number), vers);
}

vaddr_t map_pages(struct lfs_fs* fs, struct lfs_inode* ip, struct vm_page** pgs, int npages) {
    const struct lfs_summary* ss = static_cast<const struct lfs_summary*>(fs->seg_state->segsum);
    // Waiting for a window while our partial segment holds pages of other
    // files could wait on ourselves: write it out first instead.
    vaddr_t kva = uvm_pagermapin(pgs, npages, ss->sum_nfinfo == 0 ? UVMPAGER_MAPIN_WAITOK : 0);
    if (kva != 0) return kva;
    finish_pseg(fs, ip, ip->i_gen);
    return uvm_pagermapin(pgs, npages, UVMPAGER_MAPIN_WAITOK);
}

void add_numoutput(struct vnode* vp, int n) {
    mutex_enter(vp->v_interlock);
    vp->v_numoutput += n;
    mutex_exit(vp->v_interlock);
}

struct buf* make_master(struct vnode* vp, vaddr_t kva, int npages, off_t bytes) {
    // Two completions count against the vnode's writes in flight: the
    // master's own biodone and the pager's completion after it.
    add_numoutput(vp, 2);
    struct buf* mbp = getiobuf(vp, true);
    mbp->b_bufsize = npages << PAGE_SHIFT;
    mbp->b_data = reinterpret_cast<void*>(kva);
    mbp->b_resid = mbp->b_bcount = static_cast<int>(bytes);
    mbp->b_cflags |= BC_BUSY | BC_AGE;
    mbp->b_flags = B_WRITE | B_ASYNC;
    mbp->b_iodone = uvm_aio_biodone;
    return mbp;
}

void hand_to_writer(struct lfs_fs* fs, struct vnode* vp, struct buf* mbp, struct buf* bp, off_t offset) {
    // The segment writer counts each buffer it writes as a write in flight
    // of its vnode; the piece's own count (the master's first, or the
    // nested one's) is handed over to it.
    add_numoutput(vp, -1);
    mutex_enter(&bufcache_lock);
    mutex_enter(vp->v_interlock);
    bgetvp(vp, bp);
    mutex_exit(vp->v_interlock);
    mutex_exit(&bufcache_lock);
    bp->b_lblkno = offset >> fs->sb.block_shift;
    bp->b_private = mbp;
    // The writer copies the piece whole into its clusters and never counts
    // it down: a piece left with a residual would complete as a short,
    // failed write and its pages be dirtied again.
    bp->b_resid = 0;
    if (vp->v_type == VBLK) bp->b_dev = mbp->b_dev;
    (void)lfs_bwrite_ext(bp, 0);
    while (lfs_gatherblock(fs->seg_state, bp, nullptr) != 0) continue;
}

// The bytes from off on (at most bytes) whose blocks are all holes or all
// not, with the first block's address in *blknop.  The block map's run
// ends where the direct pointers (or an indirect block) end; the log gives
// every block a new address anyway, so a buffer that stopped there would
// only cost the disk one more transfer.
off_t mapped_extent(struct vnode* vp, off_t off, off_t bytes, int bshift, int64_t* blknop, int* errorp) {
    int64_t lbn = off >> bshift;
    int run = 0;
    *errorp = ulfs_bmaparray(vp, lbn, blknop, nullptr, nullptr, &run, lfs_issequential_hole);
    if (*errorp != 0) return 0;
    off_t iobytes = ((lbn + 1 + run) << bshift) - off;
    while (*blknop != LFS_UNASSIGNED && iobytes < bytes) {
        lbn = (off + iobytes) >> bshift;
        int64_t next = 0;
        if (ulfs_bmaparray(vp, lbn, &next, nullptr, nullptr, &run, lfs_issequential_hole) != 0 || next == LFS_UNASSIGNED)
            break;
        iobytes = ((lbn + 1 + run) << bshift) - off;
    }
    return iobytes > bytes ? bytes : iobytes;
}

// Cuts the range into pieces the current partial segment can take and
// gives each to the writer; the bytes of holes (and, after a mapping
// error, of the rest) are skipped.
int issue_pieces(struct lfs_fs* fs, struct vnode* vp, struct buf* mbp, off_t start, off_t bytes, int bshift,
                 int* errorp) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    const off_t total = bytes;
    int skip = 0;
    off_t iobytes = 0;
    for (off_t off = start; bytes > 0; off += iobytes, bytes -= iobytes) {
        int64_t blkno = 0;
        iobytes = mapped_extent(vp, off, bytes, bshift, &blkno, errorp);
        if (*errorp != 0) return skip + static_cast<int>(bytes);
        if (blkno == LFS_UNASSIGNED) {
            skip += static_cast<int>(iobytes);
            continue;
        }
        struct lfs_segment_state* sp = fs->seg_state;
        if (sp->seg_bytes_left < static_cast<int32_t>(fs->sb.block_size) || sp->sum_bytes_left < 4) {
            finish_pseg(fs, ip, static_cast<int32_t>(sp->fip->finfo_version));
            sp = fs->seg_state;
        }
        const off_t seg_room = static_cast<off_t>(sp->seg_bytes_left >> fs->sb.block_shift) << fs->sb.block_shift;
        const off_t sum_room = static_cast<off_t>(sp->sum_bytes_left / 4) << fs->sb.block_shift;
        if (iobytes > seg_room) iobytes = seg_room;
        if (iobytes > sum_room) iobytes = sum_room;
        struct buf* bp = mbp;
        if (off != start || iobytes != total) {
            bp = getiobuf(vp, true);
            nestiobuf_setup(mbp, bp, static_cast<int>(off - start), static_cast<size_t>(iobytes));
            bp->b_flags &= ~B_ASYNC;
        }
        hand_to_writer(fs, vp, mbp, bp, off);
    }
    return skip;
}

}  // namespace

int lfs_gop_write(struct vnode* vp, struct vm_page** pgs, int npages, int flags) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct lfs_fs* fs = ip->i_lfs;
    if (refused(fs, vp, pgs[0])) return refuse_pages(vp, pgs, npages);
    const off_t start = static_cast<off_t>(pgs[0]->offset);
    off_t eof = 0;
    lfs_gop_size(vp, vp->v_size, &eof, 0);
    const int bshift = vp->v_type == VREG ? vp->v_mount->mnt_fs_bshift : 9;
    if (start >= eof) return refuse_pages(vp, pgs, npages);
    off_t bytes = static_cast<off_t>(npages) << PAGE_SHIFT;
    if (bytes > eof - start) bytes = eof - start;

    start_pageout(vp, pgs, npages);
    if (bytes & static_cast<off_t>(fs->sb.frag_mask)) {
        printf("lfs_gop_write: asked to write %ld bytes\n", static_cast<long>(bytes));
        panic("lfs_gop_write: non-integer blocks");
    }
    const vaddr_t kva = map_pages(fs, ip, pgs, npages);
    struct buf* mbp = make_master(vp, kva, npages, bytes);
    int error = 0;
    const int skip = issue_pieces(fs, vp, mbp, start, bytes, bshift, &error);
    nestiobuf_done(mbp, skip, error);

    if (flags & PGO_SYNCIO) {
        mutex_enter(&lfs_lock);
        lfs_flush_fs(fs, SEGW_SYNC);
        mutex_exit(&lfs_lock);
    }
    struct lfs_segment_state* sp = fs->seg_state;
    if ((sp->seg_flags & SEGW_SINGLE) && static_cast<uint32_t>(fs->sb.cur_seg) != fs->start_seg) return EAGAIN;
    return 0;
}
