// Generic page I/O: the page cache of a block file system's vnode filled
// from and written to its disk blocks through the file system's block map.
//
// Locks: the genfs node lock (g_glock) before the object lock (the vnode's
// interlock), then uvm_pageqlock.  Pages under I/O are owned through
// PG_BUSY; the object lock is dropped around I/O and sleeps.  Markers
// (PG_MARKER) keep a scan's place in the object's page list while the lock
// is dropped; every walker of a vnode's page list skips them.

#include <machine/param.h>
#include <machine/pmap.h>

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/syncer.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "sys/wapbl.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pdaemon.h"
#include "uvm/uvm_pmap_ops.h"
#include "uvm/uvm_vnode.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/genfs/genfs_node.h"


namespace {

using memq = itailq<&vm_page::objlist>;

// The bound is the largest single physical transfer, so a cluster built by genfs_do_putpages fits
// one master buffer.
constexpr int kMaxPages = MAXPHYS >> PAGE_SHIFT;  // a write cluster: 16 pages
constexpr int kMaxBehind = 8;                     // of them before the page that started it
constexpr int kStackPages = 8;
// The largest positive offset that is a multiple of 4096. A range end of 0 or PGO_ALLPAGES is
// turned into this value, so the scan arithmetic needs no separate case for an unbounded range.
constexpr off_t kLastPage = 0x7ffffffffffff000LL;
constexpr int64_t kHole = -1;
constexpr int DEV_BSHIFT = 9;  // DEV_BSIZE

template <class T>
constexpr T min_of(T a, T b) {
    return a < b ? a : b;
}
template <class T>
constexpr T max_of(T a, T b) {
    return a > b ? a : b;
}

bool pagedaemon_here() { return curlwp != nullptr && curlwp == uvm.pagedaemon_lwp; }

// The size must be a power of two, since the low bits are cut with a mask: round_to(5000, 512)
// gives 5511 & ~511 = 5120. A multiple of the size comes back unchanged.
off_t round_to(off_t x, off_t size) { return (x + size - 1) & ~(size - 1); }
off_t page_round(off_t x) { return round_to(x, PAGE_SIZE); }

// A block device's vnode has no genfs node: its pages are the device's
// 512-byte blocks, written by the generic writer, with no times to note.
void blk_size(struct vnode*, off_t size, off_t* eobp, int flags) {
    *eobp = (flags & GOP_SIZE_MEM) ? page_round(size) : round_to(size, DEV_BSIZE);
}
// Device blocks exist from the start, so there is nothing to allocate and the caller's allocation
// step succeeds at once.
int blk_alloc(struct vnode*, off_t, off_t, int, kauth_cred_t) { return 0; }
const struct genfsops blk_genfsops = {blk_size, blk_alloc, genfs_gop_write, nullptr};
int blk_dirtygen;

// VTOG must not be applied to a block device, which has no genfs node behind its vnode. Code that
// needs the operations table comes through here instead of reading g_op itself.
const struct genfsops* ops_of(struct vnode* vp) {
    return vp->v_type == VBLK ? &blk_genfsops : VTOG(vp)->g_op;
}
int* dirtygen_of(struct vnode* vp) { return vp->v_type == VBLK ? &blk_dirtygen : &VTOG(vp)->g_dirtygen; }

// A block device's v_mount may be null, and when set its shifts do not describe the device. Both
// shifts are therefore fixed at 512 bytes, which makes the block number and the device block
// number count the same units.
void shifts_of(struct vnode* vp, int* fs_bshift, int* dev_bshift) {
    if (vp->v_type == VBLK) {
        *fs_bshift = DEV_BSHIFT;
        *dev_bshift = DEV_BSHIFT;
    } else {
        *fs_bshift = vp->v_mount->mnt_fs_bshift;
        *dev_bshift = vp->v_mount->mnt_dev_bshift;
    }
}

bool no_device_times(struct vnode* vp) {
    return vp->v_type == VBLK && vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MNT_NODEVMTIME);
}

// Exclusive is for callers that may allocate blocks and so change the block map; shared is enough
// to keep the map and the size stable during a read. Block devices have no node to lock, and
// node_unlock makes the same exception so that the pairs stay balanced.
void node_lock(struct vnode* vp, bool exclusive) {
    if (vp->v_type == VBLK) return;
    if (exclusive) genfs_node_wrlock(vp);
    else genfs_node_rdlock(vp);
}
void node_unlock(struct vnode* vp) {
    if (vp->v_type != VBLK) genfs_node_unlock(vp);
}
// For a block device the try succeeds without taking anything; the matching node_unlock does
// nothing there either.
bool node_tryrdlock(struct vnode* vp) { return vp->v_type == VBLK || genfs_node_rdtrylock(vp); }

// A file-system transaction of the vnode's mount (none for a device
// vnode of no mount).
int trans_start(struct mount* mp, int kind, bool wait) { return mp == nullptr ? 0 : _fstrans_start(mp, kind, wait); }
// Takes the same null mount that trans_start accepted with 0, so a caller can record success and
// end the transaction without testing the mount again.
void trans_done(struct mount* mp) {
    if (mp != nullptr) fstrans_done(mp);
}

// A journal transaction of the mount (which has a journal): 0 or the
// error of the flush that had to make room first.
int journal_begin(struct mount* mp) { return mp->mnt_wapbl_op->wo_wapbl_begin(mp->mnt_wapbl, __FILE__, __LINE__); }
void journal_end(struct mount* mp) { mp->mnt_wapbl_op->wo_wapbl_end(mp->mnt_wapbl); }
bool has_journal(const struct mount* mp) { return mp != nullptr && mp->mnt_wapbl != nullptr; }

// Ends a journal transaction when the scope that began it is left.
struct journal_hold {
    // Set after journal_begin succeeded and not before, as a begin that failed must not be ended.
    // genfs_directio leans on this for its many early returns.
    struct mount* mp = nullptr;
    ~journal_hold() {
        if (mp != nullptr) journal_end(mp);
    }
};

kauth_cred_t thread_cred() { return curlwp != nullptr ? curlwp->l_cred : nullptr; }

// Starts the chunks of a mapped transfer of `bytes` at `startoff` (kva is
// startoff's address) through the block map.  fake(i) says whether page i
// of the transfer is to be read (pages not read count as skipped bytes);
// hole(off, len) is called for a hole (device block -1) after its memory
// was zeroed (reads only).  Returns the bytes skipped; *errorp gets a
// block-map error, which skips the rest.
template <class Fake, class Hole>
int issue(struct vnode* vp, struct buf* mbp, off_t startoff, vaddr_t kva, off_t bytes, bool read, Fake fake,
          Hole hole, int* errorp) {
    int fs_bshift, dev_bshift;
    shifts_of(vp, &fs_bshift, &dev_bshift);
    // bytes shrinks as the loop goes on, so the full length is kept to tell later whether one
    // chunk covers the whole transfer.
    const off_t total = bytes;
    int skipbytes = 0;
    *errorp = 0;
    off_t iobytes = 0;
    // The step uses the iobytes that the body has just set, so the hole case may simply continue
    // and still moves past the hole.
    for (off_t offset = startoff; bytes > 0; offset += iobytes, bytes -= iobytes) {
        int pidx = static_cast<int>((offset - startoff) >> PAGE_SHIFT);
        // Pages that hold valid data already are not read again.
        while (!fake(pidx)) {
            // The first step may begin inside a page and then stops at that page's end; later
            // steps are whole pages, except that the last is cut to the bytes left.
            const off_t b = min_of(static_cast<off_t>(PAGE_SIZE) - (offset & PAGE_MASK), bytes);
            skipbytes += static_cast<int>(b);
            offset += b;
            bytes -= b;
            // Valid pages at the tail end the transfer here, before the block map is asked about
            // an offset beyond it.
            if (bytes == 0) return skipbytes;
            pidx++;
        }
        const int64_t lbn = offset >> fs_bshift;
        struct vnode* devvp = nullptr;
        int64_t blkno = 0;
        int run = 0;
        const int error = VOP_BMAP(vp, lbn, &devvp, &blkno, &run);
        if (error != 0) {
            *errorp = error;
            // Chunks started earlier still complete into the master on their own. Counting the
            // rest as skipped lets the byte total add up, so that the master can finish.
            return skipbytes + static_cast<int>(bytes);
        }
        // run is the number of further blocks that follow contiguously on the device. With
        // 8192-byte blocks, offset 20480 lies in block 2; with run 1 the chunk may reach (2 + 1 +
        // 1) * 8192 = 32768, which is 12288 bytes, or fewer if the transfer ends sooner.
        iobytes = min_of(((lbn + 1 + run) << fs_bshift) - offset, bytes);
        // A chunk covers only consecutive pages that are to be read.
        if (offset + iobytes > page_round(offset + 1)) {
            // The page at pidx is already known to need reading, so counting starts at 1 and stops
            // at the first valid page. In the case of 12288 bytes from 20480 with 4096-byte pages,
            // a valid second page cuts the chunk to 4096 bytes; otherwise the device would
            // overwrite newer data in memory.
            int pcount = 1;
            while (offset + (static_cast<off_t>(pcount) << PAGE_SHIFT) - (offset & PAGE_MASK) < offset + iobytes &&
                   fake(pidx + pcount))
                pcount++;
            iobytes = min_of(iobytes, (static_cast<off_t>(pcount) << PAGE_SHIFT) - (offset & PAGE_MASK));
        }
        if (blkno == kHole) {
            // On a write nothing is sent anywhere for a hole and its bytes are just counted as
            // skipped. That is why a page over a hole is kept PG_RDONLY until gop_alloc has given
            // it blocks.
            if (read) memset(reinterpret_cast<void*>(kva + (offset - startoff)), 0, static_cast<size_t>(iobytes));
            hole(offset, iobytes);
            skipbytes += static_cast<int>(iobytes);
            continue;
        }
        struct buf* bp;
        // One chunk covering everything uses the master itself, and the device's completion is
        // then the master's. Otherwise nested buffers each carry a part, and the master completes
        // when their bytes and the skipped bytes together make up its count.
        if (offset == startoff && iobytes == total) {
            bp = mbp;
        } else {
            bp = getiobuf(vp, true);
            nestiobuf_setup(mbp, bp, static_cast<int>(offset - startoff), static_cast<size_t>(iobytes));
        }
        bp->b_lblkno = 0;
        // blkno is where the file-system block starts, so the distance into that block is added in
        // device units. For offset 20480 in an 8192-byte block 2, which starts at 16384, that is
        // 4096 >> 9 = 8 device blocks further on.
        bp->b_blkno = blkno + ((offset - (lbn << fs_bshift)) >> dev_bshift);
        (void)VOP_STRATEGY(devvp, bp);
    }
    return skipbytes;
}

// Ends the master's share of a transfer: the skipped bytes and the error.
// A master with nothing to move at all completes here, as no chunk will.
void master_done(struct buf* mbp, int skipbytes, int error) {
    // The count is 0 when the whole range lies past the disk's end. Without this biodone, a
    // synchronous caller would sleep in biowait for good and an asynchronous one would leave its
    // pages busy.
    if (mbp->b_bcount == 0) {
        if (error != 0) mbp->b_error = error;
        biodone(mbp);
        return;
    }
    nestiobuf_done(mbp, skipbytes, error);
}

// Past the disk's end the pages hold zeros, never old memory.  Nothing
// on disk may stand behind a page wholly past that end: should the file
// grow over the page, a store must fault and allocate as over a hole, or
// its page-out would have nowhere to go.  Writers allocate for themselves.
void zero_past_disk_end(struct vm_page** pgs, int npages, off_t bytes, vaddr_t kva, bool memwrite, kmutex_t* slock) {
    // Starts at the page that holds the disk's end. With bytes = 5120 and three 4096-byte pages,
    // page 1 is zeroed from 5120 to 8192 and stays writable, while page 2 is zeroed whole and,
    // unless the access is a write, becomes PG_RDONLY.
    for (int i = static_cast<int>(bytes >> PAGE_SHIFT); i < npages; i++) {
        // A page without PG_FAKE already holds valid data, perhaps newer than the disk, and must
        // not be zeroed.
        if ((pgs[i]->flags & PG_FAKE) == 0) continue;
        const off_t from = max_of(bytes, static_cast<off_t>(i) << PAGE_SHIFT);
        const off_t to = static_cast<off_t>(i + 1) << PAGE_SHIFT;
        memset(reinterpret_cast<void*>(kva + from), 0, static_cast<size_t>(to - from));
        if (!memwrite && from == static_cast<off_t>(i) << PAGE_SHIFT) {
            mutex_enter(slock);
            pgs[i]->flags |= PG_RDONLY;
            mutex_exit(slock);
        }
    }
}

}  // namespace

extern "C" {

int genfs_maxdio = MAXPHYS;

// The raised generation is what a running genfs_do_putpages compares with its own snapshot: a page
// dirtied while the scan had dropped the lock keeps the vnode from being declared clean. Being on
// the syncer's worklist is the mark that the vnode may have dirty pages at all.
void genfs_markdirty(struct vnode* vp) REQUIRES(*vp->v_interlock) {
    KASSERT(mutex_owned(vp->v_interlock));
    (*dirtygen_of(vp))++;
    if ((vp->v_iflag & VI_ONWORKLST) == 0) vn_syncer_add_to_worklist(vp, static_cast<int>(filedelay));
    // VI_WRMAPDIRTY is set for a vnode that has writable mappings, so that a later page-out knows
    // to note a modification time for stores made through them.
    if ((vp->v_iflag & (VI_WRMAP | VI_WRMAPDIRTY)) == VI_WRMAP) vp->v_iflag |= VI_WRMAPDIRTY;
}

// Gives up busy pages after a failure, with the object lock held. A page still PG_FAKE was never
// filled, so it is marked released and uvm_page_unbusy frees it instead of leaving garbage in the
// cache; valid pages merely lose their busy state. Empty slots and PGO_DONTCARE are passed over.
void genfs_rel_pages(struct vm_page** pgs, unsigned int npages) {
    for (unsigned int i = 0; i < npages; i++) {
        struct vm_page* pg = pgs[i];
        if (pg == nullptr || pg == PGO_DONTCARE) continue;
        if (pg->flags & PG_FAKE) pg->flags |= PG_RELEASED;
    }
    mutex_enter(&uvm_pageqlock);
    uvm_page_unbusy(pgs, static_cast<int>(npages));
    mutex_exit(&uvm_pageqlock);
}

// The operation comes with the interlock held (unless PGO_LOCKED) and lets
// it go, under the page object's name for it.
int genfs_getpages(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_getpages_args*>(v);
    struct vnode* const vp = ap->a_vp;
    struct uvm_object* const uobj = &vp->v_uobj;
    kmutex_t* const slock = uobj->vmobjlock;
    struct mount* const mp = vp->v_mount;
    const off_t origoffset = static_cast<off_t>(ap->a_offset);
    const int flags = ap->a_flags;
    const int centeridx = ap->a_centeridx;
    const bool memwrite = (ap->a_access_type & VM_PROT_WRITE) != 0;
    // Without PGO_SYNCIO nobody waits for the result: this is read-ahead, which must not sleep for
    // memory, pages or mappings and hands no pages back to the caller.
    const bool async = (flags & PGO_SYNCIO) == 0;
    const bool overwrite = (flags & PGO_OVERWRITE) != 0;
    // Whether this call itself must put disk blocks behind holes. A write with PGO_NOBLOCKALLOC
    // instead gets pages over holes marked PG_RDONLY.
    const bool blockalloc = memwrite && (flags & PGO_NOBLOCKALLOC) == 0;
    // The caller already holds the node lock, so this call neither takes nor drops it on any path.
    const bool glocked = (flags & PGO_GLOCKHELD) != 0;
    const struct genfsops* const gop = ops_of(vp);

    struct vm_page* pgs_onstack[kStackPages];
    struct vm_page** pgs = pgs_onstack;
    size_t pgs_size = 0;
    bool has_trans = false;
    bool has_journal_trans = false;
    const bool needjournal = blockalloc && has_journal(mp);
    int error = 0;
    int npages = 0, ridx = 0, orignmempages = 0;
    off_t startoffset = 0;

// Entered with the object lock held, both at first and after a truncation was noticed. Everything
// derived from the file size is worked out again below, while transactions begun earlier are kept.
startover:
    {
        const off_t origvsize = vp->v_size;
        const int orignpages = *ap->a_count;
        off_t diskeof, memeof;
        gop->gop_size(vp, origvsize, &diskeof, 0);
        if (flags & PGO_PASTEOF)
            gop->gop_size(vp, max_of(origvsize, origoffset + (static_cast<off_t>(orignpages) << PAGE_SHIFT)), &memeof,
                          GOP_SIZE_MEM);
        else
            gop->gop_size(vp, origvsize, &memeof, GOP_SIZE_MEM);

        // The centre page is the one the caller really needs, so a range that merely runs past the
        // end is trimmed further down and is no error. With PGO_LOCKED the caller keeps its lock
        // even on failure.
        if (origoffset + (static_cast<off_t>(centeridx) << PAGE_SHIFT) >= memeof) {
            if ((flags & PGO_LOCKED) == 0) mutex_exit(slock);
            error = EINVAL;
            goto out;
        }

        if ((flags & PGO_NOTIMESTAMP) == 0 && !no_device_times(vp) && gop->gop_markupdate != nullptr) {
            int updflags = 0;
            if (mp == nullptr || (mp->mnt_flag & MNT_NOATIME) == 0) updflags |= GOP_UPDATE_ACCESSED;
            if (memwrite) updflags |= GOP_UPDATE_MODIFIED;
            if (updflags != 0) gop->gop_markupdate(vp, updflags);
        }

        // The fast path of a fault: resident pages and nothing else, with no sleep, no allocation
        // and no release of the object lock. EBUSY makes the caller come back without PGO_LOCKED
        // for the full path.
        if (flags & PGO_LOCKED) {
            int n = orignpages;
            const int nfound = uvn_findpages(uobj, origoffset, &n, ap->a_m,
                                             UFP_NOWAIT | UFP_NOALLOC | (memwrite ? UFP_NORDONLY : 0));
            if (nfound == 0) return EBUSY;
            // Truncation may be under way: without the node lock the pages
            // found may be past the new end.
            if (!node_tryrdlock(vp)) {
                genfs_rel_pages(ap->a_m, static_cast<unsigned>(n));
                for (int i = 0; i < n; i++)
                    if (ap->a_m[i] != PGO_DONTCARE) ap->a_m[i] = nullptr;
            } else {
                // The lock was taken as a probe: getting it shows that no one holds the node
                // exclusively at this moment, and the pages found are then kept.
                node_unlock(vp);
            }
            error = ap->a_m[centeridx] == nullptr ? EBUSY : 0;
            if (error == 0 && memwrite) genfs_markdirty(vp);
            return error;
        }
        // Memory, transactions and the node lock may all make the thread sleep, so the object lock
        // goes first. The size may change from here on and is checked again once both locks are
        // held.
        mutex_exit(slock);

        int fs_bshift, dev_bshift;
        shifts_of(vp, &fs_bshift, &dev_bshift);
        const off_t fs_bsize = static_cast<off_t>(1) << fs_bshift;
        orignmempages = static_cast<int>(
            min_of(static_cast<off_t>(orignpages), (page_round(memeof) - origoffset) >> PAGE_SHIFT));
        // The range is widened to whole blocks, so that a block is read or allocated in one piece.
        // With 16384-byte blocks and 4096-byte pages, one page wanted at 20480 gives start 16384,
        // end 32768, npages 4 and ridx 1, provided the file reaches that far.
        startoffset = origoffset & ~(fs_bsize - 1);
        const off_t endoffset =
            min_of(page_round(round_to(origoffset + (static_cast<off_t>(orignmempages) << PAGE_SHIFT), fs_bsize)),
                page_round(memeof));
        ridx = static_cast<int>((origoffset - startoffset) >> PAGE_SHIFT);
        npages = static_cast<int>((endoffset - startoffset) >> PAGE_SHIFT);
        pgs_size = static_cast<size_t>(npages) * sizeof(struct vm_page*);
        if (npages > kStackPages) {
            // More than 8 pages need an array from the heap; the stack array serves the rest. On
            // failure pgs is pointed back at the stack, because the exit path frees anything else.
            pgs = static_cast<struct vm_page**>(kmem_zalloc(pgs_size, async ? KM_NONBLOCK : KM_SLEEPOK));
            if (pgs == nullptr) {
                pgs = pgs_onstack;
                error = ENOMEM;
                goto out;
            }
        } else {
            memset(pgs_onstack, 0, sizeof pgs_onstack);
        }

        // The transaction comes before the node lock and the journal after the transaction. A
        // restart finds has_trans set and does not begin them a second time.
        if (!has_trans) {
            error = trans_start(mp, FSTRANS_SHARED, true);
            if (error != 0) goto out;
            has_trans = true;
            if (needjournal) {
                error = journal_begin(mp);
                if (error != 0) goto out;
                has_journal_trans = true;
            }
        }

        // Exclusive when gop_alloc may run later under this lock, shared for plain reads.
        if (!glocked) node_lock(vp, blockalloc);
        mutex_enter(slock);
        // A shrink while no lock was held makes the computed range too long, so all is dropped and
        // done again. Growth needs no restart, as the range still lies within the file.
        if (vp->v_size < origvsize) {
            if (!glocked) node_unlock(vp);
            if (pgs != pgs_onstack) kmem_free(pgs, pgs_size);
            pgs = pgs_onstack;
            goto startover;
        }

        int n = orignmempages;
        // Just the requested pages are tried first, at their place ridx in the array. An
        // asynchronous call does not wait for busy pages, so it may get fewer and gives up with
        // EBUSY.
        if (uvn_findpages(uobj, origoffset, &n, &pgs[ridx], async ? UFP_NOWAIT : UFP_ALL) != orignmempages) {
            if (!glocked) node_unlock(vp);
            genfs_rel_pages(&pgs[ridx], static_cast<unsigned>(orignmempages));
            mutex_exit(slock);
            error = EBUSY;
            goto out;
        }

        bool anyfake = false, anyrdonly = false;
        for (int i = 0; i < orignmempages; i++) {
            anyfake |= (pgs[ridx + i]->flags & PG_FAKE) != 0;
            anyrdonly |= (pgs[ridx + i]->flags & PG_RDONLY) != 0;
        }
        // With every requested page valid there is nothing to read. PG_RDONLY matters just when
        // blocks are to be allocated, since it is the sign of a hole below the page.
        if (!anyfake && (!blockalloc || !anyrdonly)) {
            if (!glocked) node_unlock(vp);
            goto done;
        }
        // The caller is about to store over the pages, so reading them would be wasted. PG_FAKE
        // stays set on the pages handed back, as their contents are not valid until that store.
        if (overwrite) {
            if (!glocked) node_unlock(vp);
            for (int i = 0; i < orignmempages; i++) pgs[ridx + i]->flags &= ~(PG_RDONLY | PG_CLEAN);
            goto done;
        }

        // Pages are busied in ascending order, so the whole block-widened
        // range is looked up afresh from its start.
        if (startoffset != origoffset || npages != orignmempages) {
            // The pages held now lie in the middle of the wider range. Waiting for lower ones
            // while keeping these busy would break the ascending order and could deadlock with
            // another thread doing the same.
            genfs_rel_pages(&pgs[ridx], static_cast<unsigned>(orignmempages));
            memset(pgs, 0, pgs_size);
            n = npages;
            if (uvn_findpages(uobj, startoffset, &n, pgs, async ? UFP_NOWAIT : UFP_ALL) != npages) {
                if (!glocked) node_unlock(vp);
                genfs_rel_pages(pgs, static_cast<unsigned>(npages));
                mutex_exit(slock);
                error = EBUSY;
                goto out;
            }
        }
        // From here PG_BUSY alone keeps the pages in place. The lock is taken again briefly
        // wherever their flags change.
        mutex_exit(slock);

        // Read what is missing.
        const off_t totalbytes = static_cast<off_t>(npages) << PAGE_SHIFT;
        // The part of the range that has disk behind it. With startoffset 16384, four 4096-byte
        // pages and a disk end of 20480 this is 4096; with a disk end below 16384 it is 0 and no
        // chunk is started.
        const off_t bytes = min_of(totalbytes, max_of(diskeof - startoffset, static_cast<off_t>(0)));
        const vaddr_t kva = uvm_pagermapin(pgs, npages, UVMPAGER_MAPIN_READ | (async ? 0 : UVMPAGER_MAPIN_WAITOK));
        struct buf* mbp = kva == 0 ? nullptr : getiobuf(vp, !async);
        if (mbp == nullptr) {
            // An asynchronous call may find no mapping space or no buffer. The mapping, if there
            // is one, goes first, then the node lock, then the pages.
            if (kva != 0) uvm_pagermapout(kva, npages);
            if (!glocked) node_unlock(vp);
            mutex_enter(slock);
            genfs_rel_pages(pgs, static_cast<unsigned>(npages));
            mutex_exit(slock);
            error = kva == 0 ? EBUSY : ENOMEM;
            goto out;
        }
        mbp->b_bufsize = static_cast<int>(totalbytes);
        mbp->b_data = reinterpret_cast<void*>(kva);
        // b_bcount covers just the bytes on disk while b_bufsize covers the whole mapping.
        // Completion is counted against b_bcount, so the zeroed tail must not be part of it.
        mbp->b_resid = mbp->b_bcount = static_cast<int>(bytes);
        mbp->b_cflags |= BC_BUSY;
        if (async) {
            mbp->b_flags = B_READ | B_ASYNC;
            mbp->b_iodone = uvm_aio_biodone;
            mbp->b_prio = BPRIO_TIMELIMITED;
        } else {
            mbp->b_flags = B_READ;
            mbp->b_iodone = nullptr;
            mbp->b_prio = BPRIO_TIMECRITICAL;
        }
        zero_past_disk_end(pgs, npages, bytes, kva, memwrite, slock);

        bool sawhole = false;
        // A valid page that is PG_RDONLY was filled over a hole by an earlier read. No block-map
        // call will be made for it, so the hole has to be noticed here or the allocation below
        // would be left out.
        auto fake = [&](int i) {
            if (pgs[i]->flags & PG_FAKE) return true;
            if (pgs[i]->flags & PG_RDONLY) sawhole = true;
            return false;
        };
        // The offset is rounded down to its page because a block may be smaller than a page: a
        // 1024-byte hole at 2048 in a page makes the whole page PG_RDONLY. On a write access
        // PG_CLEAN goes too, since the zeros exist in memory and not on disk.
        auto hole = [&](off_t off, off_t len) {
            sawhole = true;
            mutex_enter(slock);
            for (off_t o = off & ~static_cast<off_t>(PAGE_MASK); o < off + len; o += PAGE_SIZE) {
                struct vm_page* pg = pgs[(o - startoffset) >> PAGE_SHIFT];
                if (memwrite) pg->flags &= ~PG_CLEAN;
                if (!blockalloc) pg->flags |= PG_RDONLY;
            }
            mutex_exit(slock);
        };
        int ioerror = 0;
        // The sawhole flag is set by the two callbacks during this call, so it is complete when
        // issue returns even though the device may still be reading.
        const int skipbytes = issue(vp, mbp, startoffset, kva, bytes, true, fake, hole, &ioerror);
        master_done(mbp, skipbytes, ioerror);

        if (async) {
            // The completion un-busies the pages.
            if (!glocked) node_unlock(vp);
            error = 0;
            // The pages, mapping and buffer now belong to uvm_aio_biodone; only the pointer array
            // and the transactions are released at the exit.
            goto out;
        }
        error = biowait(mbp);
        uvm_pagermapout(kva, npages);
        // Allocation waits until the read has ended, so the hole pages already hold zeros when
        // they gain blocks. Clearing PG_CLEAN and PG_RDONLY afterwards lets stores go ahead and
        // makes sure the new blocks get written.
        if (error == 0 && sawhole && blockalloc) {
            error = gop->gop_alloc(vp, startoffset, totalbytes, 0, thread_cred());
            if (error == 0) {
                mutex_enter(slock);
                for (int i = 0; i < npages; i++) pgs[i]->flags &= ~(PG_CLEAN | PG_RDONLY);
                mutex_exit(slock);
            }
        }
        putiobuf(mbp);
        if (!glocked) node_unlock(vp);
        mutex_enter(slock);
        if (error != 0) {
            // PG_FAKE is still set on the pages that were being read, since it is cleared further
            // down, so a failed read or allocation frees them rather than leaving them as valid.
            genfs_rel_pages(pgs, static_cast<unsigned>(npages));
            mutex_exit(slock);
            goto out;
        }
    }

done:
    // The object lock is held.
    mutex_enter(&uvm_pageqlock);
    // Slots outside the request are null when the range was never looked up in its widened form,
    // which is how the two early jumps arrive here.
    for (int i = 0; i < npages; i++) {
        struct vm_page* pg = pgs[i];
        if (pg == nullptr) continue;
        // Filling the page may have left a modified mark in the pmap. It is cleared so that the
        // fill is not later taken for a store that needs a page-out.
        if ((pg->flags & PG_FAKE) && !overwrite) {
            pg->flags &= ~PG_FAKE;
            (void)uvm_pmap_ops.clear_modify(pg);
        }
        // Pages added by the widening are of no use to the caller, and an asynchronous caller
        // takes none at all, so these are un-busied here. The others are handed back still
        // PG_BUSY.
        if (i < ridx || i >= ridx + orignmempages || async) {
            if (pg->flags & PG_WANTED) wakeup(pg);
            // Still fake means the overwrite case, with no one coming to fill this page. It is
            // zeroed before it becomes visible, so old memory contents are not exposed.
            if (pg->flags & PG_FAKE) uvm_pagezero(pg);
            if (pg->flags & PG_RELEASED) {
                uvm_pagefree(pg);
                pgs[i] = nullptr;
                continue;
            }
            uvm_pageenqueue(pg);
            pg->flags &= ~(PG_WANTED | PG_BUSY | PG_FAKE);
        }
    }
    mutex_exit(&uvm_pageqlock);
    if (memwrite) genfs_markdirty(vp);
    mutex_exit(slock);
    // Without PGO_SYNCIO the caller's array is left alone: the pages were un-busied above and may
    // be gone at any time.
    if (ap->a_m != nullptr && !async) memcpy(ap->a_m, &pgs[ridx], static_cast<size_t>(orignmempages) * sizeof pgs[0]);
    error = 0;

out:
    // The shared exit runs with the object and node locks already dropped. The journal ends before
    // the transaction that was begun ahead of it.
    if (pgs != pgs_onstack) kmem_free(pgs, pgs_size);
    if (has_journal_trans) journal_end(mp);
    if (has_trans) trans_done(mp);
    return error;
}

// The operation comes with the interlock held and lets it go.
int genfs_putpages(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_putpages_args*>(v);
    return genfs_do_putpages(ap->a_vp, static_cast<off_t>(ap->a_offlo), static_cast<off_t>(ap->a_offhi), ap->a_flags,
                             nullptr);
}

namespace {

// A page of the cluster being cleaned: deactivated, or freed (at once when
// it is not busy, after its write when it is).
void dispose_page(struct vm_page* cp, int flags, bool pagedaemon) {
    // Deactivation wins when both flags are given and the page is not wired. A wired page falls
    // through to the test for PGO_FREE.
    if ((flags & PGO_DEACTIVATE) && cp->wire_count == 0) {
        mutex_enter(&uvm_pageqlock);
        uvm_pagedeactivate(cp);
        mutex_exit(&uvm_pageqlock);
        return;
    }
    if ((flags & PGO_FREE) == 0) return;
    // The mappings go before the page does, so no process can reach the memory once it has been
    // given to another use.
    uvm_pmap_ops.page_protect(cp, VM_PROT_NONE);
    if (cp->flags & PG_BUSY) {
        // A busy page is under I/O, so its flag leaves the freeing to the completion. The page
        // daemon uses PG_PAGEOUT and counts the page as on its way out, so that it can reckon with
        // memory that will soon be free.
        cp->flags |= static_cast<uint16_t>(pagedaemon ? PG_PAGEOUT : PG_RELEASED);
        if (pagedaemon) {
            uvm_pageout_start(1);
            mutex_enter(&uvm_pageqlock);
            uvm_pagedequeue(cp);
            mutex_exit(&uvm_pageqlock);
        }
        return;
    }
    mutex_enter(&uvm_pageqlock);
    uvm_pagefree(cp);
    mutex_exit(&uvm_pageqlock);
    if (pagedaemon) uvmexp.freed++;
}

}  // namespace

// mtsleep (PNORELOCK) lets go the interlock, named here as the page
// object's lock; the analysis cannot see it.
int genfs_do_putpages(struct vnode* vp, off_t startoff, off_t endoff, int origflags, struct vm_page** busypg)
    NO_THREAD_SAFETY_ANALYSIS {
    struct uvm_object* const uobj = &vp->v_uobj;
    kmutex_t* const slock = uobj->vmobjlock;
    struct mount* const mp = vp->v_mount;
    const bool pagedaemon = pagedaemon_here();
    const struct genfsops* const gop = ops_of(vp);
    // The page daemon begins no journal transaction of its own, and with PGO_JOURNALLOCKED the
    // caller is in one already.
    const bool needjournal = !pagedaemon && has_journal(mp) && (origflags & PGO_JOURNALLOCKED) == 0;
    bool has_trans = false;
    bool has_journal_trans = false;
    int error = 0;
    int flags;
    bool wasclean;
    KASSERT(mutex_owned(slock));

retry:
    // The scan may drop PGO_CLEANIT from its copy of the flags, so a repeat has to start from the
    // caller's.
    flags = origflags;
    // With no pages left there can be no dirty one, so the vnode leaves the syncer's list unless
    // dirty buffers still hang on it.
    if (uobj->uo_npages == 0) {
        if (vp->v_iflag & VI_ONWORKLST) {
            vp->v_iflag &= ~VI_WRMAPDIRTY;
            if (vp->v_dirtyblkhd.lh_first == nullptr) vn_syncer_remove_from_worklist(vp);
        }
        mutex_exit(slock);
        if (has_journal_trans) journal_end(mp);
        if (has_trans) trans_done(mp);
        return 0;
    }
    // Beginning a transaction may sleep and cannot be done under the object lock. The pages may
    // have changed meanwhile, so the function starts over; has_trans keeps it from coming here
    // twice.
    if ((flags & PGO_CLEANIT) && !has_trans) {
        mutex_exit(slock);
        // The page daemon never waits for a suspended mount.
        error = trans_start(mp, FSTRANS_LAZY, !pagedaemon);
        if (error != 0) return error;
        has_trans = true;
        if (needjournal) {
            error = journal_begin(mp);
            if (error != 0) {
                trans_done(mp);
                return error;
            }
            has_journal_trans = true;
        }
        mutex_enter(slock);
        goto retry;
    }

    // True when no write is in flight at the start. An older write may still fail, so the vnode
    // cannot be called clean on the strength of this scan while one is running.
    wasclean = vp->v_numoutput == 0;
    {
        const off_t off0 = startoff;
        const off_t end = (endoff == 0 || (flags & PGO_ALLPAGES)) ? kLastPage : endoff;
        // Walks the object's page list when it holds at most four times as many pages as the range
        // spans, otherwise looks up offset by offset. For a range of 10 pages the limit is 40: 30
        // cached pages are walked as a list, 100 lead to 10 lookups.
        const bool by_list = static_cast<int64_t>(uobj->uo_npages) <= ((end - off0) >> PAGE_SHIFT) * 4;
        bool modified = false;
        bool cleanall = false;
        int dirtygen = 0;
        // Both markers live on this stack frame and hang in a shared list, so they must be out of
        // it before the function returns.
        struct vm_page endmp{}, curmp{};
        endmp.flags = curmp.flags = PG_MARKER | PG_BUSY;
        memq q(uobj->memq);
        struct vm_page* pg = nullptr;
        off_t off = off0;
        off_t written_lo = 0;
        off_t written_hi = 0;

        if ((vp->v_iflag & VI_ONWORKLST) == 0) {
            // No page is dirty.
            if ((flags & (PGO_FREE | PGO_DEACTIVATE)) == 0) goto skip_scan;
            // A vnode off the worklist has nothing to write, but its pages may still have to be
            // freed or deactivated.
            flags &= ~PGO_CLEANIT;
        }
        // The vnode can be taken off the worklist only by a scan that cleans the whole object,
        // begins with no output in flight and skips nothing.
        cleanall = (flags & PGO_CLEANIT) && wasclean && off0 == 0 && end == kLastPage &&
                   (vp->v_iflag & VI_ONWORKLST);
        // Taken before the first page is looked at, so that any genfs_markdirty during the scan
        // shows as a difference at the end.
        dirtygen = *dirtygen_of(vp);

        if (by_list) {
            // Pages added at the tail during the scan come after this marker, so the walk ends
            // even if the file keeps gaining pages.
            q.insert_tail(&endmp);
            pg = q.first();
        }
        for (;;) {
            if (by_list) {
                if (pg == &endmp) break;
                if ((pg->flags & PG_MARKER) || static_cast<off_t>(pg->offset) < off0 ||
                    static_cast<off_t>(pg->offset) >= end) {
                    pg = q.next(pg);
                    continue;
                }
            } else {
                if (off >= end) break;
                pg = uvm_pagelookup(uobj, off);
                if (pg == nullptr) {
                    off += PAGE_SIZE;
                    continue;
                }
            }
            auto advance = [&] {
                if (by_list) pg = q.next(pg);
                else off = pg->offset + PAGE_SIZE;
            };
            // Such a page is already on its way to being freed. PG_PAGEOUT also means a write that
            // has not finished, so the vnode is not clean yet.
            if (pg->flags & (PG_RELEASED | PG_PAGEOUT)) {
                if (pg->flags & PG_PAGEOUT) wasclean = false;
                advance();
                continue;
            }
            // The cluster just handed to gop_write: the offset walk steps
            // past it, and so does the list walk.  A writer that keeps the
            // pages busy until a later flush (a log) would otherwise see its
            // own pages as busy and end every cluster with a flush.
            if (by_list && (pg->flags & PG_BUSY) && static_cast<off_t>(pg->offset) >= written_lo &&
                static_cast<off_t>(pg->offset) < written_hi) {
                advance();
                continue;
            }

            const bool should_yield = !pagedaemon && curcpu()->ci_want_resched;
            if ((pg->flags & PG_BUSY) || should_yield) {
                // The caller chose to hear about a busy page instead of waiting for it. It gets
                // EDEADLK and, if it gave a place for it, the page itself.
                if ((flags & PGO_BUSYFAIL) && (pg->flags & PG_BUSY)) {
                    if (busypg != nullptr) *busypg = pg;
                    error = EDEADLK;
                    break;
                }
                // The page daemon must not sleep on a page, as memory may depend on its progress.
                // It ends the scan here and returns without an error.
                if (pagedaemon) break;
                // The marker goes before the page, so that the page is
                // looked at again if it is still there.
                if (by_list) q.insert_before(pg, &curmp);
                if (pg->flags & PG_BUSY) {
                    // PG_WANTED asks whoever holds the page to wake its sleepers. Both this sleep
                    // and the yield leave the object lock dropped, and the shared mutex_enter
                    // below takes it again.
                    pg->flags |= PG_WANTED;
                    (void)mtsleep(pg, PNORELOCK, "genput", 0, slock);
                } else {
                    mutex_exit(slock);
                    yield();
                }
                mutex_enter(slock);
                if (by_list) {
                    // The page itself may have been freed during the sleep, so the walk goes on
                    // from the marker. The offset walk needs no marker: off has not moved and the
                    // same offset is looked up again.
                    pg = q.next(&curmp);
                    q.remove(&curmp);
                }
                continue;
            }

            // Mappings are removed before the modified state is read below, so a store cannot slip
            // in between the check and the freeing.
            if (flags & PGO_FREE) {
                uvm_pmap_ops.page_protect(pg, VM_PROT_NONE);
            } else if ((flags & PGO_CLEANIT) && cleanall && wasclean && dirtygen == *dirtygen_of(vp)) {
                // Read-only in every mapping, so that the next write faults
                // and marks the vnode dirty again.
                if (pg->wire_count == 0) uvm_pmap_ops.page_protect(pg, VM_PROT_READ | VM_PROT_EXECUTE);
                else cleanall = false;
            }

            bool needs_clean = false;
            if (flags & PGO_CLEANIT) {
                // clear_modify stands first so that it runs whatever PG_CLEAN says. In the other
                // order a page known to be dirty would keep its pmap mark and be written once more
                // on the next pass.
                needs_clean = uvm_pmap_ops.clear_modify(pg) || (pg->flags & PG_CLEAN) == 0;
                pg->flags |= PG_CLEAN;
            }
            // The starting page sits at slot 8, with neighbours behind filled downwards and those
            // ahead upwards. With 3 found behind, the cluster begins at slot 5 and up to 16 - 3 -
            // 1 = 12 pages may follow, 16 in total and contiguous.
            struct vm_page* slots[2 * kMaxPages] = {};
            struct vm_page** cluster = &slots[kMaxBehind];
            int ncluster = 1;
            if (needs_clean) {
                wasclean = false;
                // Busy before any neighbour is sought, so the page stays put until its write
                // completes.
                pg->flags |= PG_BUSY;
                // Dirty neighbours without waiting or allocating: up to 8
                // behind, then up to 16 pages in all.
                int nback = static_cast<int>(min_of(static_cast<voff_t>(kMaxBehind), pg->offset >> PAGE_SHIFT));
                // The count is limited to the pages that exist before this one: at the third page
                // of a file at most 2 are asked for. uvn_findpages then lowers nback to the number
                // it got.
                if (nback > 0) {
                    (void)uvn_findpages(uobj, pg->offset - PAGE_SIZE, &nback, &slots[kMaxBehind - nback],
                                        UFP_NOWAIT | UFP_NOALLOC | UFP_DIRTYONLY | UFP_BACKWARD);
                }
                cluster = &slots[kMaxBehind - nback];
                slots[kMaxBehind] = pg;
                int nfwd = kMaxPages - nback - 1;
                (void)uvn_findpages(uobj, pg->offset + PAGE_SIZE, &nfwd, &slots[kMaxBehind + 1],
                                    UFP_NOWAIT | UFP_NOALLOC | UFP_DIRTYONLY);
                ncluster = nback + 1 + nfwd;
            } else {
                slots[kMaxBehind] = pg;
            }

            // The place after the cluster; pages may go before it is used.
            struct vm_page* const last = cluster[ncluster - 1];
            // Read while the last page is still surely there: disposing of the cluster may free
            // it, and so may the completion of its write.
            const off_t nextoff = last->offset + PAGE_SIZE;
            // Marks the place right after the starting page. Neighbours from the same cluster that
            // lie further along the list are recognised by their offsets and passed over.
            if (by_list) q.insert_after(pg, &curmp);
            for (int i = 0; i < ncluster; i++) {
                struct vm_page* cp = cluster[i];
                // Clustering may reach beyond the requested range. Those neighbours are written
                // along with the rest but not freed or deactivated, since the caller did not ask
                // for that.
                if (static_cast<off_t>(cp->offset) < off0 || static_cast<off_t>(cp->offset) >= end) continue;
                dispose_page(cp, flags, pagedaemon);
            }
            if (needs_clean) {
                modified = true;
                // gop_write maps pages and may sleep, so it is called without the object lock;
                // PG_BUSY protects the cluster in the meantime.
                mutex_exit(slock);
                written_lo = static_cast<off_t>(cluster[0]->offset);
                written_hi = nextoff;
                error = gop->gop_write(vp, cluster, ncluster, flags);
                mutex_enter(slock);
            }
            if (by_list) {
                pg = q.next(&curmp);
                q.remove(&curmp);
            } else {
                off = nextoff;
            }
            if (error != 0) break;
        }
        if (by_list) q.remove(&endmp);

        // Dirty pages went out and stores through a mapping were possible, so the modification
        // time is noted now; such stores pass through no write call that would have done it.
        if (modified && (vp->v_iflag & VI_WRMAPDIRTY) && !no_device_times(vp) && gop->gop_markupdate != nullptr)
            gop->gop_markupdate(vp, GOP_UPDATE_MODIFIED);
        // Reached with all conditions true only when the scan found nothing to write and nothing
        // was dirtied during it. A scan that did write leaves the vnode on the list for a later
        // pass to confirm.
        if (cleanall && wasclean && dirtygen == *dirtygen_of(vp) && (vp->v_iflag & VI_ONWORKLST)) {
            vp->v_iflag &= ~VI_WRMAPDIRTY;
            if (vp->v_dirtyblkhd.lh_first == nullptr) vn_syncer_remove_from_worklist(vp);
        }
    }

skip_scan:
    // Waits for all output of the vnode, including writes that others started, because v_numoutput
    // does not tell them apart.
    if (!wasclean && (origflags & PGO_SYNCIO)) {
        while (vp->v_numoutput != 0) cv_wait(&vp->v_cv, slock);
    }
    // Reclaiming needs a vnode off the worklist. The first pass usually writes, which clears
    // wasclean, so a further pass is needed to find all clean; an error ends the repetition.
    if ((origflags & PGO_RECLAIM) && error == 0 && (vp->v_iflag & VI_ONWORKLST)) goto retry;
    mutex_exit(slock);
    if (has_journal_trans) journal_end(mp);
    if (has_trans) trans_done(mp);
    return error;
}

// The default gop_write: maps the cluster, waiting for space if need be, and passes it to
// genfs_do_io. The pages must be contiguous in the file, since just the first one's offset is
// used. uvm_aio_biodone takes down the mapping and un-busies the pages.
int genfs_gop_write(struct vnode* vp, struct vm_page** pgs, int npages, int flags) {
    const vaddr_t kva = uvm_pagermapin(pgs, npages, UVMPAGER_MAPIN_WAITOK);
    return genfs_do_io(vp, static_cast<off_t>(pgs[0]->offset), kva, static_cast<size_t>(npages) << PAGE_SHIFT, flags,
                       B_WRITE, uvm_aio_biodone);
}

// Differs from genfs_gop_write in the mapping alone: mapped as for a read from the device, the
// pages can also be changed through the kernel address while they are written out.
int genfs_gop_write_rwmap(struct vnode* vp, struct vm_page** pgs, int npages, int flags) {
    const vaddr_t kva = uvm_pagermapin(pgs, npages, UVMPAGER_MAPIN_READ | UVMPAGER_MAPIN_WAITOK);
    return genfs_do_io(vp, static_cast<off_t>(pgs[0]->offset), kva, static_cast<size_t>(npages) << PAGE_SHIFT, flags,
                       B_WRITE, uvm_aio_biodone);
}

// Moves len bytes between the mapping at kva and the file's blocks. Asynchronously it returns 0 at
// once and iodone gets the outcome; with PGO_SYNCIO it waits, runs iodone itself and returns the
// error.
int genfs_do_io(struct vnode* vp, off_t off, vaddr_t kva, size_t len, int flags, int rw,
                void (*iodone)(struct buf*)) {
    const bool async = (flags & PGO_SYNCIO) == 0;
    const bool write = rw == B_WRITE;
    off_t eof;
    ops_of(vp)->gop_size(vp, vp->v_writesize, &eof, 0);
    // Cut at the disk's end: with the end at 5120, an offset of 4096 and len 8192, 1024 bytes are
    // moved. An offset past the end gives 0, and master_done then completes the buffer.
    const off_t bytes = max_of(static_cast<off_t>(0), min_of(static_cast<off_t>(len), eof - off));

    if (write) {
        // One for the master's completion, one for the pager's.
        mutex_enter(vp->v_interlock);
        // Raised before any chunk is started, as a fast device could otherwise complete and lower
        // the count first.
        vp->v_numoutput += 2;
        mutex_exit(vp->v_interlock);
    }
    struct buf* mbp = getiobuf(vp, true);
    mbp->b_bufsize = static_cast<int>(len);
    mbp->b_data = reinterpret_cast<void*>(kva);
    mbp->b_resid = mbp->b_bcount = static_cast<int>(bytes);
    mbp->b_cflags |= BC_BUSY | BC_AGE;
    mbp->b_flags = static_cast<unsigned>(rw) | (async ? B_ASYNC : 0);
    // Left unset for a synchronous transfer, so that biowait can collect the error from the buffer
    // before iodone disposes of it.
    if (async) mbp->b_iodone = iodone;
    if (pagedaemon_here()) mbp->b_prio = BPRIO_TIMELIMITED;
    else if (!async && (flags & PGO_LAZY)) mbp->b_prio = BPRIO_TIMECRITICAL;
    else mbp->b_prio = BPRIO_TIMENONCRITICAL;

    int error = 0;
    const int skipbytes = issue(
        vp, mbp, off, kva, bytes, !write, [](int) { return true; }, [](off_t, off_t) {}, &error);
    master_done(mbp, skipbytes, error);
    if (async) return 0;
    error = biowait(mbp);
    const int s = splvm();
    (*iodone)(mbp);
    splx(s);
    return error;
}

// Moves data between user memory and the disk without the page cache, as far as it can. It returns
// no error: it just advances the uio past what was done, and the caller moves the rest through the
// cache, where a lasting error shows up again.
void genfs_directio(struct vnode* vp, struct uio* uio, int ioflag) {
    // Kernel memory has no user map to wire, and a mapped file needs its pages to stay in step
    // with its mappings, so both are left to the cached path.
    if (uio->uio_vmspace == proc0.p_vmspace || (vp->v_vflag & VV_MAPPED)) return;
    struct vmspace* const vs = uio->uio_vmspace;
    struct mount* const mp = vp->v_mount;
    journal_hold journal;
    if (has_journal(mp) && (ioflag & IO_JOURNALLOCKED) == 0) {
        if (journal_begin(mp) != 0) return;
        journal.mp = mp;
    }
    const bool write = uio->uio_rw == UIO_WRITE;
    int fs_bshift, dev_bshift;
    shifts_of(vp, &fs_bshift, &dev_bshift);

    while (uio->uio_resid > 0) {
        struct iovec* iov = uio->uio_iov;
        // An empty segment is stepped over here. Further down a length of 0 means a segment too
        // short for a whole device block, which ends the direct part.
        if (iov->iov_len == 0) {
            uio->uio_iov++;
            uio->uio_iovcnt--;
            continue;
        }
        // Whole device blocks, at most genfs_maxdio at a time. With a limit of 65536, a 70000-byte
        // segment gives 65536, then 4096, and the last 368 bytes stay for the cached path.
        const size_t len = min_of(iov->iov_len, static_cast<size_t>(genfs_maxdio)) & ~static_cast<size_t>(DEV_BSIZE - 1);
        const vaddr_t va = reinterpret_cast<vaddr_t>(iov->iov_base);
        const off_t off = uio->uio_offset;
        if (len == 0 || off + static_cast<off_t>(len) > vp->v_size || (off & (DEV_BSIZE - 1)) != 0 ||
            (va & (DEV_BSIZE - 1)) != 0)
            return;

        if (write) {
            // Direct writes never allocate: every block must be there.
            for (off_t o = off; o < off + static_cast<off_t>(len);) {
                const int64_t lbn = o >> fs_bshift;
                int64_t blkno = 0;
                int run = 0;
                // A write over a hole would be skipped without a word by issue, so the first
                // missing block stops the direct path. Reads need no such check, as holes are
                // zeroed in the buffer.
                if (VOP_BMAP(vp, lbn, nullptr, &blkno, &run) != 0 || blkno == kHole) return;
                o = (lbn + 1 + run) << fs_bshift;
            }
        }

        // Cached pages touching the range are cleaned first, so that a read sees their latest
        // data. For a write they are freed as well, or later readers would find stale copies. The
        // range is widened to whole pages, and dirty data in the margins reaches the disk before
        // it is dropped.
        const off_t pstart = off & ~static_cast<off_t>(PAGE_MASK);
        const off_t pend = page_round(off + static_cast<off_t>(len));
        mutex_enter(vp->v_interlock);
        if (VOP_PUTPAGES(vp, static_cast<uint64_t>(pstart), static_cast<uint64_t>(pend),
                         PGO_CLEANIT | PGO_SYNCIO | PGO_JOURNALLOCKED | (write ? PGO_FREE : 0)) != 0)
            return;

        // Seen from the user's memory the direction is reversed: a file write reads from it, a
        // file read stores into it.
        const vm_prot_t prot = write ? VM_PROT_READ : VM_PROT_READ | VM_PROT_WRITE;
        if (uvm_vslock(vs, iov->iov_base, len, prot) != 0) return;
        // The buffer may start inside a page, while mappings are made of whole pages. With
        // 4096-byte pages, spoff 0x200 and len 0x2000, klen is 0x2200 rounded up to 0x3000, and
        // the transfer starts at kva + 0x200.
        const vaddr_t spoff = va & PAGE_MASK;
        const vaddr_t startva = va - spoff;
        const vsize_t klen = static_cast<vsize_t>(page_round(static_cast<off_t>(spoff + len)));
        // Address space alone is reserved, of the same cache colour as the user's address, because
        // the same physical pages are about to be visible at both.
        const vaddr_t kva = uvm_km_alloc(kernel_map, klen, atop(startva) & uvmexp.color_mask,
                                         UVM_KMF_VAONLY | UVM_KMF_WAITVA | UVM_KMF_COLORMATCH);
        struct pmap* const upm = vm_map_pmap(&vs->vm_map);
        for (vsize_t o = 0; o < klen; o += PAGE_SIZE) {
            paddr_t pa = 0;
            // uvm_vslock has wired the range, so a page without a translation is a broken
            // invariant and not something to recover from.
            if (!pmap_extract(upm, startva + o, &pa)) panic("genfs_directio: wired page of %#lx gone", startva + o);
            (void)pmap_enter(pmap_kernel(), kva + o, pa, prot, prot | PMAP_WIRED);
        }
        pmap_update(pmap_kernel());

        const int error = genfs_do_io(vp, off, kva + spoff, len, PGO_SYNCIO, write ? B_WRITE : B_READ,
                                      [](struct buf* bp) {
                                          // Gives back the second of the two counts that
                                          // genfs_do_io put on v_numoutput for a write; the
                                          // master's own completion gave back the first. Without
                                          // it, anyone waiting for the vnode's output would sleep
                                          // for good.
                                          if ((bp->b_flags & B_READ) == 0 && (bp->b_cflags & BC_AGE)) {
                                              mutex_enter(bp->b_objlock);
                                              vwakeup(bp);
                                              mutex_exit(bp->b_objlock);
                                          }
                                          putiobuf(bp);
                                      });

        // The kernel mappings are removed before the user's pages are unwired, so no mapping is
        // left to a page that may then be reused.
        pmap_remove(pmap_kernel(), kva, kva + klen);
        pmap_update(pmap_kernel());
        uvm_km_free(kernel_map, kva, klen, UVM_KMF_VAONLY);
        uvm_vsunlock(vs, iov->iov_base, len);
        // The uio has not been advanced for this piece, so the caller's cached path repeats it.
        if (error != 0) return;
        iov->iov_base = static_cast<char*>(iov->iov_base) + len;
        iov->iov_len -= len;
        uio->uio_offset += static_cast<off_t>(len);
        uio->uio_resid -= len;
    }
}

// The operation comes with the interlock held (unless PGO_LOCKED) and lets
// it go, under the page object's name for it.
int genfs_compat_getpages(void* v) NO_THREAD_SAFETY_ANALYSIS {
    // Fills pages through the file system's own VOP_READ, for file systems without a block map.
    // Pages come back busy and valid on success; on an error none are kept busy.
    auto* ap = static_cast<struct vop_getpages_args*>(v);
    struct vnode* const vp = ap->a_vp;
    struct uvm_object* const uobj = &vp->v_uobj;
    kmutex_t* const slock = uobj->vmobjlock;
    const off_t origoffset = static_cast<off_t>(ap->a_offset);
    const bool memwrite = (ap->a_access_type & VM_PROT_WRITE) != 0;
    struct vm_page** const pgs = ap->a_m;
    int npages = *ap->a_count;

    if (ap->a_flags & PGO_LOCKED) {
        (void)uvn_findpages(uobj, origoffset, &npages, pgs,
                            UFP_NOWAIT | UFP_NOALLOC | (memwrite ? UFP_NORDONLY : 0));
        // The object lock stays held in this case, as the PGO_LOCKED caller expects. A missing
        // centre page sends the caller to the sleeping path.
        const int error = pgs[ap->a_centeridx] == nullptr ? EBUSY : 0;
        if (error == 0 && memwrite) genfs_markdirty(vp);
        return error;
    }
    if (origoffset + (static_cast<off_t>(ap->a_centeridx) << PAGE_SHIFT) >= vp->v_size) {
        mutex_exit(slock);
        return EINVAL;
    }
    // Read-ahead is a hint, and VOP_READ would make the caller wait, so it is dropped and reported
    // as done.
    if ((ap->a_flags & PGO_SYNCIO) == 0) {
        mutex_exit(slock);
        return 0;
    }
    (void)uvn_findpages(uobj, origoffset, &npages, pgs, UFP_ALL);
    mutex_exit(slock);

    const vaddr_t kva = uvm_pagermapin(pgs, npages, UVMPAGER_MAPIN_READ | UVMPAGER_MAPIN_WAITOK);
    int error = 0;
    for (int i = 0; i < npages; i++) {
        struct vm_page* pg = pgs[i];
        // A page that is valid already may hold unwritten stores and must not be read over.
        if ((pg->flags & PG_FAKE) == 0) continue;
        struct iovec iov = {reinterpret_cast<void*>(kva + (static_cast<vaddr_t>(i) << PAGE_SHIFT)), PAGE_SIZE};
        struct uio uio = {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_offset = static_cast<off_t>(pg->offset);
        uio.uio_rw = UIO_READ;
        uio.uio_resid = PAGE_SIZE;
        uio_setup_sysspace(&uio);
        error = VOP_READ(vp, &uio, 0, thread_cred());
        if (error != 0) break;
        // The read has moved iov_base past the bytes it delivered and left the remainder in
        // uio_resid. After 1000 bytes of a 4096-byte page, the 3096 from iov_base on are zeroed,
        // so nothing old shows past the end of the file.
        if (uio.uio_resid != 0) memset(static_cast<char*>(iov.iov_base), 0, uio.uio_resid);
    }
    uvm_pagermapout(kva, npages);

    mutex_enter(slock);
    mutex_enter(&uvm_pageqlock);
    for (int i = 0; i < npages; i++) {
        struct vm_page* pg = pgs[i];
        // When one read fails, the pages not yet marked valid are released, including those filled
        // before the failure, because PG_FAKE is cleared only after the whole loop succeeded.
        if (error != 0 && (pg->flags & PG_FAKE)) pg->flags |= PG_RELEASED;
        else if (error == 0) {
            pg->flags &= ~PG_FAKE;
            (void)uvm_pmap_ops.clear_modify(pg);
            uvm_pageactivate(pg);
        }
    }
    if (error != 0) uvm_page_unbusy(pgs, npages);
    mutex_exit(&uvm_pageqlock);
    if (error == 0 && memwrite) genfs_markdirty(vp);
    mutex_exit(slock);
    return error;
}

// Writes the cluster with the file system's own VOP_WRITE, which has finished by the time it
// returns. A buffer is then made up to run the pager's usual completion, which un-busies the pages
// and takes down the mapping.
int genfs_compat_gop_write(struct vnode* vp, struct vm_page** pgs, int npages, int flags) {
    const off_t off = static_cast<off_t>(pgs[0]->offset);
    const vaddr_t kva = uvm_pagermapin(pgs, npages, UVMPAGER_MAPIN_WAITOK);
    struct iovec iov = {reinterpret_cast<void*>(kva), static_cast<size_t>(npages) << PAGE_SHIFT};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = off;
    uio.uio_rw = UIO_WRITE;
    uio.uio_resid = iov.iov_len;
    uio_setup_sysspace(&uio);
    const int error = VOP_WRITE(vp, &uio, 0, thread_cred());

    mutex_enter(vp->v_interlock);
    // One count, not the two of genfs_do_io, as there is a single completion to balance it. It
    // must be raised before uvm_aio_aiodone runs.
    vp->v_numoutput++;
    mutex_exit(vp->v_interlock);

    struct buf* bp = getiobuf(vp, true);
    bp->b_cflags |= BC_BUSY | BC_AGE;
    bp->b_lblkno = off >> vp->v_mount->mnt_fs_bshift;
    bp->b_data = reinterpret_cast<void*>(kva);
    bp->b_bcount = bp->b_bufsize = npages << PAGE_SHIFT;
    bp->b_resid = 0;
    // The completion reads the outcome from the buffer, so a failed write is treated there like a
    // failed transfer from the disk.
    bp->b_error = error;
    uvm_aio_aiodone(bp);
    return error;
}

}  // extern "C"
