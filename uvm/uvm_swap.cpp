// Swap: every enabled area owns a stretch of the drum, one linear space of
// page-sized slots; paging I/O goes to the drum device, whose strategy
// routine hands each request to its area (a block device directly, a
// regular file through its file system's block map and the "swapiod"
// work queue).
//
// Locks: swap_syscall_lock (writer) serialises configuration and
// shutdown; uvm_swap_data_lock guards the priority list, the areas'
// counters and the swap counters of uvmexp, and is never held across I/O
// or a sleeping allocation.  A regular-file area's queue and transfer
// records are touched at the block-I/O level only.

#include "uvm/uvm_swap.h"

#include <machine/intr.h>

#include "arch/arm/kcore_dump.h"
#include "kern/kern_rootconf.h"
#include "lib/libkern/libkern.h"
#include "sys/blist.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/poll.h"
#include "sys/event.h"
#include "sys/pool.h"
#include "sys/swap.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vattr.h"
#include "sys/vmem.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "sys/workqueue.h"
#include "uvm/uvm_amap.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/specfs/specdev.h"

namespace {

// Hands out page slots on the drum and turns reads and writes of those slots into device or file
// I/O. uvm_swap_alloc picks an area; uvm_swap_put and uvm_swap_get go through uvm_swap_io to the
// drum vnode, whose strategy, swstrategy, finds the area by slot number and rebases the request. A
// block device gets the same buffer; for a file, sw_reg_strategy splits it, sw_reg_start limits
// what runs at once and sw_reg_iodone finishes the parent. sys_swapctl changes the areas this path
// reads: an area is enabled last, and withdrawn before its drum range is freed.
constexpr int kBlocksPerPage = PAGE_SIZE / DEV_BSIZE;
constexpr dev_t kDrumDev = 0x100;  // major 1, minor 0
const kauth_cred_t kNoCred = KAUTH_CRED_NONE;

// A regular-file request split into file-system block requests.
constexpr int VX_BUSY = 0x1;  // still issuing sub-requests
// Shared by the sub-requests of one parent buffer. It is freed by whoever sees VX_BUSY clear and
// nothing pending: the issuing loop at its end, or the last completion after it.
struct vndxfer {
    struct buf* vx_bp;  // the parent
    struct swapdev* vx_sdp;
    int vx_error;
    // Counts sub-requests queued or running; raised before the request is queued, so a completion
    // cannot bring it below zero.
    int vx_pending;  // sub-requests in flight
    int vx_flags;
};

// vb_buf has to stay the first member, because sw_reg_iodone casts the work item inside it back to
// the whole record.
struct vndbuf {
    struct buf vb_buf;
    struct vndxfer* vb_xfer;
};

#if __SIZEOF_POINTER__ == 4
// Five four-byte members, with no padding, on a 32-bit machine.
static_assert(sizeof(struct vndxfer) == 20, "transfer record");
#endif

// Sorted by ascending priority number, one node per priority, each with a queue of its areas.
// uvm_swap_alloc walks it from the front, so lower numbers are used first.
struct {
    struct swappri* lh_first;
} swap_priority;

using prilist = ilist<&swappri::spi_swappri>;
using devqueue = itailq<&swapdev::sd_link>;

// Hands out drum ranges to areas. It starts at 1, so slot 0 belongs to no area and uvm_swap_alloc
// can return 0 for failure.
vmem_t* swapmap;
// Enabled regular-file areas. The first one creates the work queue and the last one to go destroys
// it.
int sw_reg_count;
struct workqueue* sw_reg_workqueue;
struct pool vndxfer_pool;
struct pool vndbuf_pool;
constexpr int uvm_swapisfull_factor = 99;
constexpr pri_t kSwapiodPriority = 16;

// The returned queue is a view of the node's own list head, so inserting or removing through a
// temporary changes the node itself.
devqueue queue_of(struct swappri* spp) { return devqueue(spp->spi_swapdev); }

// Relies on sd_priority matching the node the area hangs on, which swaplist_insert ensures by
// setting both together.
struct swappri* pri_of(struct swapdev* sdp) {
    for (struct swappri* spp : prilist(swap_priority))
        if (spp->spi_priority == sdp->sd_priority) return spp;
    return nullptr;
}

void sw_reg_strategy(struct swapdev* sdp, struct buf* bp, int bn);
void sw_reg_start(struct swapdev* sdp);
void sw_reg_biodone(struct buf* bp);
void sw_reg_iodone(struct work* wk, void* arg);

// Three record layouts carry the same values. The kernel counts sd_inuse in pages but the records
// report blocks, hence the conversion; with 8 blocks to a page, 5 pages in use read as 40.
void fill_record(int cmd, void* rec, const struct swapdev* sdp) REQUIRES(uvm_swap_data_lock) {
    const int inuse = sdp->sd_inuse * kBlocksPerPage;
    switch (cmd) {
    case SWAP_STATS: {
        auto* se = static_cast<struct swapent*>(rec);
        memset(se, 0, sizeof *se);
        se->se_dev = sdp->sd_dev;
        se->se_flags = sdp->sd_flags;
        se->se_nblks = sdp->sd_nblks;
        se->se_inuse = inuse;
        se->se_priority = sdp->sd_priority;
        strlcpy(se->se_path, sdp->sd_path, sizeof se->se_path);
        break;
    }
    case SWAP_STATS50: {
        auto* se = static_cast<struct swapent50*>(rec);
        memset(se, 0, sizeof *se);
        se->se_dev = static_cast<uint32_t>(sdp->sd_dev);
        se->se_flags = sdp->sd_flags;
        se->se_nblks = sdp->sd_nblks;
        se->se_inuse = inuse;
        se->se_priority = sdp->sd_priority;
        strlcpy(se->se_path, sdp->sd_path, sizeof se->se_path);
        break;
    }
    default: {
        // This layout is not cleared first, unlike the other two; sys_swapctl passes a zeroed
        // buffer, so padding copied out to the user holds no old kernel data.
        auto* se = static_cast<struct swapent13*>(rec);
        se->se_dev = static_cast<uint32_t>(sdp->sd_dev);
        se->se_flags = sdp->sd_flags;
        se->se_nblks = sdp->sd_nblks;
        se->se_inuse = inuse;
        se->se_priority = sdp->sd_priority;
        break;
    }
    }
}

// Must agree with the type fill_record writes for the same command, since uvm_swap_stats steps
// through the output by this size.
size_t record_size(int cmd) {
    switch (cmd) {
    case SWAP_STATS: return sizeof(struct swapent);
    case SWAP_STATS50: return sizeof(struct swapent50);
    default: return sizeof(struct swapent13);
    }
}

// Copes with an area whose path or queue was not set up yet. The area must already be off the
// priority list and its blist destroyed, as neither is touched here.
void free_area(struct swapdev* sdp) {
    if (sdp->sd_bufq != nullptr) bufq_free(sdp->sd_bufq);
    if (sdp->sd_path != nullptr) kmem_free(sdp->sd_path, static_cast<size_t>(sdp->sd_pathlen));
    kmem_free(sdp, sizeof *sdp);
}

// One paging transfer of npages pages from startslot on; flags B_READ and
// B_ASYNC.
int uvm_swap_io(struct vm_page** pps, int startslot, int npages, int flags) {
    const bool write = (flags & B_READ) == 0;
    const bool async = (flags & B_ASYNC) != 0;
    // The page daemon must not sleep for a buffer, since it is the one that makes memory
    // available; other callers wait, so the null case below is its own.
    const bool pdaemon = curlwp == uvm.pagedaemon_lwp;
    struct buf* bp = getiobuf(swapdev_vp, !pdaemon);
    if (bp == nullptr) {
        uvm_aio_aiodone_pages(pps, npages, true, ENOMEM);
        return ENOMEM;
    }
    const vaddr_t kva =
        uvm_pagermapin(pps, npages, UVMPAGER_MAPIN_WAITOK | (write ? 0 : UVMPAGER_MAPIN_READ));
    bp->b_cflags = BC_BUSY | BC_NOCACHE;
    bp->b_flags = static_cast<unsigned>(flags) & (B_READ | B_ASYNC);
    bp->b_proc = nullptr;
    bp->b_data = reinterpret_cast<void*>(kva);
    // Slots count pages while b_blkno counts device blocks: slot 103 becomes block 824 with 8
    // blocks to a page.
    bp->b_blkno = static_cast<int64_t>(startslot) * kBlocksPerPage;
    bp->b_bufsize = bp->b_bcount = bp->b_resid = npages * PAGE_SIZE;
    // The write is counted on the drum vnode here. When swstrategy passes the buffer to a disk, it
    // moves that count to the disk's vnode.
    if (write) {
        mutex_enter(swapdev_vp->v_interlock);
        swapdev_vp->v_numoutput++;
        mutex_exit(swapdev_vp->v_interlock);
    }
    // For an asynchronous transfer, 0 means only that it was started. The buffer and the mapping
    // belong to uvm_aio_biodone from here on and must not be touched after the strategy call.
    if (async) {
        bp->b_iodone = uvm_aio_biodone;
        bp->b_prio = pdaemon ? BPRIO_TIMECRITICAL : BPRIO_TIMELIMITED;
        (void)VOP_STRATEGY(swapdev_vp, bp);
        return 0;
    }
    bp->b_iodone = nullptr;
    bp->b_prio = BPRIO_TIMECRITICAL;
    (void)VOP_STRATEGY(swapdev_vp, bp);
    // A synchronous caller waits here, and the mapping may go only once the transfer has finished
    // using it.
    const int error = biowait(bp);
    uvm_pagermapout(kva, npages);
    // The buffer's completion already lowered the output count of the
    // vnode that carried the write.
    putiobuf(bp);
    return error;
}

// ---- Regular-file areas.

void sw_reg_strategy(struct swapdev* sdp, struct buf* bp, int bn) {
    // Splits the parent along the file's block map. The vx_flags bit VX_BUSY keeps early
    // completions from finishing the parent while more pieces are still to be issued.
    auto* vnx = static_cast<struct vndxfer*>(pool_get(&vndxfer_pool, PR_SLEEPOK));
    vnx->vx_flags = VX_BUSY;
    vnx->vx_error = 0;
    vnx->vx_pending = 0;
    vnx->vx_bp = bp;
    vnx->vx_sdp = sdp;
    bp->b_resid = bp->b_bcount;
    int64_t byteoff = static_cast<int64_t>(bn) * DEV_BSIZE;
    char* addr = static_cast<char*>(bp->b_data);
    for (int resid = bp->b_resid; resid > 0;) {
        // With 8 KB file-system blocks and 512-byte device blocks, bn 19 is byte 9728: file block
        // 1, offset 1536.
        const int64_t lbn = byteoff / sdp->sd_bsize;
        const int off = static_cast<int>(byteoff % sdp->sd_bsize);
        struct vnode* devvp = nullptr;
        int64_t nbn = 0;
        int nra = 0;
        int error = VOP_BMAP(sdp->sd_vp, lbn, &devvp, &nbn, &nra);
        // Enabling refused files with holes; one made since (the file
        // truncated under swap) fails the transfer rather than the system.
        if (error == 0 && nbn == -1) error = EIO;
        if (error != 0) {
            // vx_error is also written by sw_reg_iodone, so it is set at the block-I/O level.
            // Pieces already issued still run to completion; the rest are not sent.
            int s = splvm();
            vnx->vx_error = error;
            splx(s);
            break;
        }
        // VOP_BMAP's nra tells how many further blocks follow contiguously, so one piece can cover
        // them all. With offset 1536 in an 8 KB block and nra 1, that is 16384 - 1536 = 14848
        // bytes, cut to what remains.
        int64_t sz = static_cast<int64_t>(1 + (nra > 0 ? nra : 0)) * sdp->sd_bsize - off;
        if (sz > resid) sz = resid;

        auto* nbp = static_cast<struct vndbuf*>(pool_get(&vndbuf_pool, PR_SLEEPOK));
        memset(&nbp->vb_buf, 0, sizeof nbp->vb_buf);
        buf_init(&nbp->vb_buf);
        nbp->vb_buf.b_flags = bp->b_flags;
        nbp->vb_buf.b_cflags = bp->b_cflags;
        nbp->vb_buf.b_oflags = 0;
        nbp->vb_buf.b_bcount = nbp->vb_buf.b_bufsize = static_cast<int>(sz);
        nbp->vb_buf.b_resid = static_cast<int>(sz);
        nbp->vb_buf.b_error = 0;
        nbp->vb_buf.b_data = addr;
        // The mapped block is in device blocks, so the offset is added in the same unit: 1536
        // bytes add 3. The area's queue sorts by b_rawblkno, which is why both fields are set.
        nbp->vb_buf.b_blkno = nbp->vb_buf.b_rawblkno = nbn + off / DEV_BSIZE;
        nbp->vb_buf.b_iodone = sw_reg_biodone;
        nbp->vb_buf.b_vp = devvp;
        nbp->vb_buf.b_objlock = devvp->v_interlock;
        nbp->vb_buf.b_freelistindex = -1;
        if (devvp->v_type == VBLK) nbp->vb_buf.b_dev = spec_node_getrdev(devvp);
        nbp->vb_buf.b_prio = bp->b_prio;
        nbp->vb_xfer = vnx;

        int s = splvm();
        // An earlier piece may have failed while pool_get slept. The new one is dropped before it
        // is counted, and the end of the loop settles the parent.
        if (vnx->vx_error != 0) {
            buf_destroy(&nbp->vb_buf);
            pool_put(&vndbuf_pool, nbp);
            splx(s);
            break;
        }
        vnx->vx_pending++;
        bufq_put(sdp->sd_bufq, &nbp->vb_buf);
        sw_reg_start(sdp);
        splx(s);

        byteoff += sz;
        addr += sz;
        resid -= static_cast<int>(sz);
    }
    // Clearing VX_BUSY and testing vx_pending must happen together at the block-I/O level: a
    // completion between them could leave both sides thinking the other finishes the parent.
    int s = splvm();
    vnx->vx_flags &= ~VX_BUSY;
    // Nothing in flight means that no completion is left to finish the parent, either because the
    // pieces were done before VX_BUSY cleared or because the first one could not be issued.
    if (vnx->vx_pending == 0) {
        if (vnx->vx_error != 0) {
            bp->b_error = vnx->vx_error;
        }
        pool_put(&vndxfer_pool, vnx);
        biodone(bp);
    }
    splx(s);
}

// At the block-I/O level.
void sw_reg_start(struct swapdev* sdp) {
    // SWF_BUSY keeps the loop from being entered twice for one area. A call that finds it set can
    // return, because the running loop goes on fetching from the queue and picks up what that
    // caller added.
    if (sdp->sd_flags & SWF_BUSY) return;
    sdp->sd_flags |= SWF_BUSY;
    // sd_maxactive bounds the pieces in flight; the rest wait, sorted, until sw_reg_iodone lowers
    // sd_active and calls here again.
    while (sdp->sd_active < sdp->sd_maxactive) {
        struct buf* bp = bufq_get(sdp->sd_bufq);
        if (bp == nullptr) break;
        sdp->sd_active++;
        // Each write piece is counted on the vnode it goes to, apart from the count uvm_swap_io
        // made for the parent on the drum vnode.
        if ((bp->b_flags & B_READ) == 0) {
            mutex_enter(bp->b_vp->v_interlock);
            bp->b_vp->v_numoutput++;
            mutex_exit(bp->b_vp->v_interlock);
        }
        (void)VOP_STRATEGY(bp->b_vp, bp);
    }
    sdp->sd_flags &= ~SWF_BUSY;
}

// Completion is only passed on here; the accounting in sw_reg_iodone runs in the swapiod thread.
void sw_reg_biodone(struct buf* bp) { workqueue_enqueue(sw_reg_workqueue, &bp->b_work, nullptr); }

void sw_reg_iodone(struct work* wk, void*) {
    // The cast holds because the work item lies at the start of the buffer and the buffer at the
    // start of the record.
    auto* vbp = reinterpret_cast<struct vndbuf*>(wk);
    struct vndxfer* vnx = vbp->vb_xfer;
    struct buf* pbp = vnx->vx_bp;
    struct swapdev* sdp = vnx->vx_sdp;
    int s = splvm();
    // Despite its name this is the number of bytes moved, not those left: a piece of 8192 bytes
    // with a residual of 0 takes 8192 off the parent.
    const int resid = vbp->vb_buf.b_bcount - vbp->vb_buf.b_resid;
    pbp->b_resid -= resid;
    vnx->vx_pending--;
    // Saved before the record goes back to its pool, as the buffer is gone after that. With
    // several failures the last one seen is reported.
    if (vbp->vb_buf.b_error != 0) vnx->vx_error = vbp->vb_buf.b_error;
    buf_destroy(&vbp->vb_buf);
    pool_put(&vndbuf_pool, vbp);
    // After an error the parent's residual need not reach zero, so the end is judged by the
    // pending count instead.
    if (vnx->vx_error != 0) {
        if ((vnx->vx_flags & VX_BUSY) == 0 && vnx->vx_pending == 0) {
            pbp->b_error = vnx->vx_error;
            biodone(pbp);
            pool_put(&vndxfer_pool, vnx);
        }
    } else if (pbp->b_resid == 0) {
        if ((vnx->vx_flags & VX_BUSY) == 0) {
            biodone(pbp);
            pool_put(&vndxfer_pool, vnx);
        }
    }
    // Give up this piece's place first, then let the next queued one start.
    sdp->sd_active--;
    sw_reg_start(sdp);
    splx(s);
}

// ---- The drum's character device.

int swread(dev_t dev, struct uio* uio, int) { return physio(swstrategy, nullptr, dev, B_READ, minphys, uio); }
// Direction comes from the flags alone: without B_READ the transfer is a write. physio cuts the
// user's request to minphys-sized pieces and sends them through swstrategy, which checks them
// against the area.
int swwrite(dev_t dev, struct uio* uio, int) { return physio(swstrategy, nullptr, dev, 0, minphys, uio); }

}  // namespace

extern "C" {

// Not held across a sleep: code that needs memory while changing the list allocates it first and
// takes the lock afterwards.
kmutex_t uvm_swap_data_lock;
// Held as writer by sys_swapctl and uvm_swap_shutdown around the changes they make, so an area
// found on the list can't be freed by another such call while the data lock is dropped.
krwlock_t swap_syscall_lock;
struct vnode* swapdev_vp;

extern const struct bdevsw swap_bdevsw;
extern const struct cdevsw swap_cdevsw;

// Open and close succeed without doing anything, which lets uvm_swap_init open the drum vnode
// before any area exists.
const struct bdevsw swap_bdevsw = {
    .d_open = nullop,
    .d_close = nullop,
    .d_strategy = swstrategy,
    .d_ioctl = enodev,
    .d_dump = enodev,
    .d_psize = nullptr,  // no size: the drum is no disk
    .d_discard = enodev,
    .d_flag = 0,
};

// The raw side of the drum: reads and writes go through physio to the same strategy routine, and
// poll reports ready at once.
const struct cdevsw swap_cdevsw = {
    .d_open = nullop,
    .d_close = nullop,
    .d_read = swread,
    .d_write = swwrite,
    .d_ioctl = enodev,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = seltrue,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = seltrue_kqfilter,
    .d_discard = enodev,
    .d_flag = 0,
};

// Runs once, before any other call here. A failure panics, since nothing later checks for a
// missing drum vnode or swapmap. The vnode is left open and referenced but unlocked, ready for
// I/O.
void uvm_swap_init(void) {
    prilist(swap_priority).init();
    uvmexp.nswapdev = 0;
    rw_init(&swap_syscall_lock);
    mutex_init(&uvm_swap_data_lock, MUTEX_DEFAULT, SPL_NONE);
    if (bdevvp(kDrumDev, &swapdev_vp) != 0) panic("%s: can't get vnode for swap device", "uvm_swap_init");
    if (vn_lock(swapdev_vp, LK_EXCLUSIVE | LK_RETRY) != 0) panic("%s: can't lock swap device", "uvm_swap_init");
    if (VOP_OPEN(swapdev_vp, FREAD | FWRITE, kNoCred) != 0) panic("%s: can't open swap device", "uvm_swap_init");
    (void)VOP_UNLOCK(swapdev_vp);
    swapmap = vmem_create("swapmap", 1, SWSLOT_MAX, 1, nullptr, nullptr, nullptr, 0, VM_NONBLOCK, SPL_NONE);
    if (swapmap == nullptr) panic("%s: vmem_create failed", "uvm_swap_init");
    pool_init(&vndxfer_pool, sizeof(struct vndxfer), 0, 0, 0, "swp vnx", nullptr, SPL_VM);
    pool_init(&vndbuf_pool, sizeof(struct vndbuf), 0, 0, 0, "swp vnd", nullptr, SPL_VM);
}

// ---- The priority list.

void swaplist_insert(struct swapdev* sdp, struct swappri* newspp, int priority) {
    // Takes over newspp whether or not it is needed, so the caller must forget it. With nodes 0, 5
    // and 10, priority 7 stops at 10 and goes in before it; priority 5 finds its node and frees
    // newspp.
    prilist list(swap_priority);
    struct swappri* spp = nullptr;
    struct swappri* last = nullptr;
    for (struct swappri* p : list) {
        if (p->spi_priority >= priority) {
            spp = p;
            break;
        }
        last = p;
    }
    if (spp != nullptr && spp->spi_priority == priority) {
        kmem_free(newspp, sizeof *newspp);
    } else {
        newspp->spi_priority = priority;
        queue_of(newspp).init();
        list.new_entry(newspp);
        if (spp != nullptr)
            prilist::insert_before(spp, newspp);
        else if (last != nullptr)
            prilist::insert_after(last, newspp);
        else
            list.insert_head(newspp);
        spp = newspp;
    }
    sdp->sd_priority = priority;
    queue_of(spp).insert_tail(sdp);
    uvmexp.nswapdev++;
}

// Removing leaves the node in place even if its queue is now empty, so the caller follows up with
// swaplist_trim. The area itself is not freed.
struct swapdev* swaplist_find(struct vnode* vp, bool remove) {
    for (struct swappri* spp : prilist(swap_priority)) {
        devqueue q = queue_of(spp);
        for (struct swapdev* sdp : q) {
            if (sdp->sd_vp != vp) continue;
            if (remove) {
                q.remove(sdp);
                uvmexp.nswapdev--;
            }
            return sdp;
        }
    }
    return nullptr;
}

// Needs the safe iterator, as the node is freed while the walk goes on.
void swaplist_trim(void) {
    prilist list(swap_priority);
    for (struct swappri* spp : list.safe()) {
        if (!queue_of(spp).empty()) continue;
        list.remove(spp);
        kmem_free(spp, sizeof *spp);
    }
}

// A placeholder is skipped because its drum range isn't set yet. An area being turned off is still
// found, which it must be, since its pages are read back in through the drum. The data lock must
// be held.
struct swapdev* swapdrum_getsdp(int page) {
    for (struct swappri* spp : prilist(swap_priority))
        for (struct swapdev* sdp : queue_of(spp)) {
            if (sdp->sd_flags & SWF_FAKE) continue;
            // Written as a subtraction, so that an offset plus a size near the top of the int
            // range is not computed.
            if (page >= sdp->sd_drumoffset && page - sdp->sd_drumoffset < sdp->sd_drumsize) return sdp;
        }
    return nullptr;
}

// Writes at most sec records, in the order the allocator tries the areas, and reports how many.
// The data lock must be held and the buffer must have room for sec records of this command's size.
void uvm_swap_stats(int cmd, void* sep, int sec, register_t* retval) {
    const size_t size = record_size(cmd);
    int count = 0;
    auto* out = static_cast<char*>(sep);
    for (struct swappri* spp : prilist(swap_priority))
        for (struct swapdev* sdp : queue_of(spp)) {
            if (count >= sec) break;
            fill_record(cmd, out + static_cast<size_t>(count) * size, sdp);
            count++;
        }
    *retval = count;
}

// ---- swapctl.

int sys_swapctl(struct lwp* l, const struct sys_swapctl_args* uap, register_t* retval) {
    const int cmd = SCARG(uap, cmd);
    const int misc = SCARG(uap, misc);
    void* arg = SCARG(uap, arg);
    // The count alone needs neither lock nor privilege.
    if (cmd == SWAP_NSWAP) {
        *retval = uvmexp.nswapdev;
        return 0;
    }
    auto* userpath = static_cast<char*>(kmem_alloc(SWAP_PATH_MAX, KM_SLEEPOK));
    rw_enter(&swap_syscall_lock, RW_WRITER);
    int error = 0;
    struct vnode* vp = nullptr;
    size_t len = 0;

    if (cmd == SWAP_STATS || cmd == SWAP_STATS50 || cmd == SWAP_STATS13) {
        if (misc < 0) {
            error = EINVAL;
        } else if (misc > 0 && uvmexp.nswapdev > 0) {
            // The count cannot change before the copy, because the syscall lock is held as writer;
            // a large misc therefore doesn't enlarge the allocation.
            const int n = misc < uvmexp.nswapdev ? misc : uvmexp.nswapdev;
            const size_t bytes = static_cast<size_t>(n) * record_size(cmd);
            void* buf = kmem_zalloc(bytes, KM_SLEEPOK);
            mutex_enter(&uvm_swap_data_lock);
            uvm_swap_stats(cmd, buf, n, retval);
            mutex_exit(&uvm_swap_data_lock);
            // Copied out after the data lock is dropped, since touching user memory may fault and
            // sleep.
            error = copyout(buf, arg, static_cast<size_t>(*retval) * record_size(cmd));
            kmem_free(buf, bytes);
        } else {
            *retval = 0;
        }
        goto out;
    }
    if (cmd == SWAP_GETDUMPDEV) {
        error = copyout(&dumpdev, arg, sizeof(dev_t));
        goto out;
    }
    // The commands above only report and are open to everyone; whatever follows changes the system
    // and needs the privilege.
    error = kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_SWAPCTL, 0, nullptr, nullptr, nullptr);
    if (error != 0) goto out;
    if (cmd == SWAP_DUMPOFF) {
        dumpdev = NODEV;
        dumpcdev = NODEV;
        cpu_dumpconf();
        goto out;
    }

    if (arg == nullptr) {
        // The root device; a root on no disk has none to swap on.
        vp = rootvp;
        if (vp == nullptr || rootvnode == nullptr) {
            error = ENXIO;
            goto out;
        }
        // Both branches leave vp referenced and locked, so the single vput after the switch fits
        // either.
        vref(vp);
        if (vn_lock(vp, LK_EXCLUSIVE) != 0) {
            vrele(vp);
            error = EBUSY;
            goto out;
        }
        if (cmd == SWAP_ON && copystr("miniroot", userpath, SWAP_PATH_MAX, &len) != 0)
            panic("swapctl: miniroot copy failed");
    } else {
        struct pathbuf* pb = nullptr;
        error = pathbuf_copyin(static_cast<const char*>(arg), &pb);
        if (error != 0) goto out;
        if (cmd == SWAP_ON) {
            pathbuf_copystring(pb, userpath, SWAP_PATH_MAX);
            // The length includes the terminating zero, so "/swap" gives 6, and becomes the size
            // of the area's own copy of the path.
            len = strnlen(userpath, SWAP_PATH_MAX - 1) + 1;
        }
        struct namei_request nd{};
        nd.pathbuf = pb;
        nd.comp.op = NL_OP_LOOKUP;
        nd.comp.flags = NL_FOLLOW | NL_LOCK_LEAF | NL_TRY_EMULROOT;
        nd.comp.cred = l->l_cred;
        error = namei(&nd);
        pathbuf_destroy(pb);
        if (error != 0) goto out;
        vp = nd.result_vp;
    }

    switch (cmd) {
    case SWAP_DUMPDEV:
        if (vp->v_type != VBLK) {
            error = ENOTBLK;
            break;
        }
        // A block device without a driver can't take a dump, so the dump device is cleared instead
        // of being set to it.
        if (bdevsw_lookup(spec_node_getrdev(vp)) != nullptr) {
            dumpdev = spec_node_getrdev(vp);
            dumpcdev = devsw_blk2chr(dumpdev);
        } else {
            dumpdev = NODEV;
            dumpcdev = NODEV;
        }
        cpu_dumpconf();
        break;
    case SWAP_CTL: {
        // Allocated before the lock because the allocation may sleep. It is freed below only if
        // swaplist_insert did not take it.
        auto* spp = static_cast<struct swappri*>(kmem_zalloc(sizeof(struct swappri), KM_SLEEPOK));
        mutex_enter(&uvm_swap_data_lock);
        // A priority change takes the area out and puts it in again under one hold of the lock, so
        // no reader sees it missing; the trim then drops the old node if that was its last area.
        struct swapdev* sdp = swaplist_find(vp, true);
        if (sdp == nullptr) {
            error = ENOENT;
        } else {
            swaplist_insert(sdp, spp, misc);
            spp = nullptr;
            swaplist_trim();
        }
        mutex_exit(&uvm_swap_data_lock);
        if (spp != nullptr) kmem_free(spp, sizeof *spp);
        break;
    }
    case SWAP_ON: {
        auto* sdp = static_cast<struct swapdev*>(kmem_zalloc(sizeof(struct swapdev), KM_SLEEPOK));
        auto* spp = static_cast<struct swappri*>(kmem_zalloc(sizeof(struct swappri), KM_SLEEPOK));
        // Listed first as a placeholder, which reserves the vnode against a second entry.
        // Allocation and drum lookups pass it over until swap_on clears the flag.
        sdp->sd_flags = SWF_FAKE;
        sdp->sd_vp = vp;
        sdp->sd_dev = vp->v_type == VBLK ? spec_node_getrdev(vp) : NODEV;
        if (bufq_alloc(&sdp->sd_bufq, "disksort", BUFQ_SORT_RAW) != 0) panic("swapctl: no disksort queue");
        mutex_enter(&uvm_swap_data_lock);
        if (swaplist_find(vp, false) != nullptr) {
            error = EBUSY;
            mutex_exit(&uvm_swap_data_lock);
            bufq_free(sdp->sd_bufq);
            kmem_free(sdp, sizeof *sdp);
            kmem_free(spp, sizeof *spp);
            break;
        }
        swaplist_insert(sdp, spp, misc);
        mutex_exit(&uvm_swap_data_lock);
        // The path is filled in with the data lock dropped, as the allocation may sleep. Status
        // calls copy sd_path, but they need the syscall lock held here, so they don't see it
        // unset.
        sdp->sd_pathlen = static_cast<int>(len);
        sdp->sd_path = static_cast<char*>(kmem_alloc(len, KM_SLEEPOK));
        if (copystr(userpath, sdp->sd_path, len, nullptr) != 0) panic("swapctl: copystr");
        error = swap_on(l, sdp);
        if (error != 0) {
            // The area goes off the list before it is freed; swap_on has by then undone whatever
            // it opened or created.
            mutex_enter(&uvm_swap_data_lock);
            (void)swaplist_find(vp, true);
            swaplist_trim();
            mutex_exit(&uvm_swap_data_lock);
            free_area(sdp);
        }
        break;
    }
    case SWAP_OFF: {
        mutex_enter(&uvm_swap_data_lock);
        struct swapdev* sdp = swaplist_find(vp, false);
        if (sdp == nullptr) {
            mutex_exit(&uvm_swap_data_lock);
            error = ENXIO;
            break;
        }
        // Neither flag set means the entry is still a placeholder, with nothing to turn off.
        if ((sdp->sd_flags & (SWF_INUSE | SWF_ENABLE)) == 0) {
            mutex_exit(&uvm_swap_data_lock);
            error = EBUSY;
            break;
        }
        // Called with the data lock held and returns with it released, whether it succeeds or
        // fails. On success sdp has been freed.
        error = swap_off(l, sdp);
        break;
    }
    default:
        error = EINVAL;
        break;
    }
    vput(vp);
out:
    rw_exit(&swap_syscall_lock);
    kmem_free(userpath, SWAP_PATH_MAX);
    return error;
}

// Enabling an area already on the list as a placeholder: open, size, the
// blist, the drum range.  The vnode is locked; sdp->sd_vp referenced by
// the caller.
int swap_on(struct lwp* l, struct swapdev* sdp) {
    struct vnode* vp = sdp->sd_vp;
    const bool is_root = vp == rootvp;
    int error = 0;
    // The root device is already open for the root file system, so it is neither opened here nor
    // closed on failure.
    if (!is_root) {
        error = VOP_OPEN(vp, FREAD | FWRITE, l->l_cred);
        if (error != 0) return error;
    }
    int64_t nblocks = 0;
    switch (vp->v_type) {
    case VBLK:
        nblocks = bdev_size(sdp->sd_dev);
        if (nblocks < 0) error = ENXIO;
        break;
    case VREG: {
        struct vattr va;
        error = VOP_GETATTR(vp, &va, l->l_cred);
        if (error != 0) break;
        // sd_nblks is an int and the drum is 2^31 slots.
        if (va.va_size / DEV_BSIZE > static_cast<uint64_t>(INT32_MAX)) {
            error = EINVAL;
            break;
        }
        nblocks = static_cast<int64_t>(va.va_size / DEV_BSIZE);
        // The file system keeps its block size as a shift: 13 gives 8192. sw_reg_strategy divides
        // by it.
        sdp->sd_bsize = 1 << vp->v_mount->mnt_fs_bshift;
        sdp->sd_maxactive = vp->v_tag == VT_NFS ? 2 : 8;
        break;
    }
    default:
        error = ENXIO;
        break;
    }
    // Blocks that don't fill a page are dropped: 1003 blocks at 8 to a page give 125 pages.
    const int npages = static_cast<int>(nblocks / kBlocksPerPage);
    // A disk's first page may hold its label.
    const int addr = vp->v_type == VBLK ? 1 : 0;
    int size = npages - addr;
    if (error == 0 && size < 1) error = EINVAL;
    // A hole would only be found at the first page-out, with the page's
    // data in hand: refuse the file now.
    if (error == 0 && vp->v_type == VREG) {
        // Every block a page touches, the last one partly used included.
        const int64_t fsblocks = (static_cast<int64_t>(npages) * PAGE_SIZE + sdp->sd_bsize - 1) / sdp->sd_bsize;
        for (int64_t lbn = 0; lbn < fsblocks && error == 0;) {
            struct vnode* devvp = nullptr;
            int64_t bn = 0;
            int run = 0;
            error = VOP_BMAP(vp, lbn, &devvp, &bn, &run);
            if (error == 0 && bn == -1) error = EINVAL;
            // VOP_BMAP reports a run of contiguous blocks, so the check moves from run to run: a
            // run of 7 after block 0 continues at block 8.
            lbn += 1 + (run > 0 ? run : 0);
        }
    }
    if (error != 0) {
        if (!is_root) (void)VOP_CLOSE(vp, FREAD | FWRITE, l->l_cred);
        return error;
    }
    sdp->sd_nblks = static_cast<int>(nblocks);
    sdp->sd_blist = blist_create(static_cast<blist_blkno_t>(npages));
    // A new blist has nothing free; this opens the usable part. For a disk of 125 pages, pages 1
    // to 124 are freed and page 0 is never handed out.
    blist_free(sdp->sd_blist, static_cast<blist_blkno_t>(addr), static_cast<blist_blkno_t>(size));

    if (is_root) {
        // The root device's vnode belongs to no mount: the root file
        // system's size is its mount's.
        const struct statvfs* sp = &rootvnode->v_mount->mnt_stat;
        const uint64_t perfrag = sp->f_frsize / DEV_BSIZE;
        // The size comes from the root's superblock: one no area could
        // hold is not multiplied out.
        int64_t rootpages = INT64_MAX;
        // The test by division keeps the product within 32 bits. A larger root leaves rootpages at
        // its maximum, which the size check below turns into EINVAL.
        if (perfrag == 0 || sp->f_blocks <= static_cast<uint64_t>(INT32_MAX) / perfrag) {
            int64_t rootblocks = static_cast<int64_t>(sp->f_blocks * perfrag);
            // Adds 1/32, 1/64 and 1/128, about 5.5 percent, to the reported size: 64000 blocks
            // become 67500.
            rootblocks += rootblocks / 32 + rootblocks / 64 + rootblocks / 128;
            rootpages = (rootblocks * DEV_BSIZE + PAGE_SIZE - 1) / PAGE_SIZE;
        }
        // Too large a root is the operator's mistake, not a reason to stop
        // the machine.
        if (rootpages > size ||
            (rootpages > 0 && blist_fill(sdp->sd_blist, static_cast<blist_blkno_t>(addr),
                                         static_cast<blist_blkno_t>(rootpages)) !=
                                  static_cast<blist_blkno_t>(rootpages))) {
            blist_destroy(sdp->sd_blist);
            sdp->sd_blist = nullptr;
            return EINVAL;
        }
        printf("Preserved %d pages of miniroot ", static_cast<int>(rootpages));
        printf("leaving %d pages of swap\n", size - static_cast<int>(rootpages));
        // Only the usable count shrinks. The blist and drum range keep their full length, so page
        // numbers within the area still match the disk.
        size -= static_cast<int>(rootpages);
    }

    // The area's own reference, which lasts beyond the caller's vput and is dropped by swap_off.
    vref(vp);
    vmem_addr_t result;
    // The range covers npages, reserved pages included, so that a slot minus sd_drumoffset is
    // directly the page within the area.
    if (vmem_alloc(swapmap, static_cast<vmem_size_t>(npages), VM_TIGHTFIT | VM_SLEEPOK, &result) != 0)
        panic("swapdrum_add");
    // The work queue has to exist before the area is enabled, as the first completion on a file
    // already needs it.
    if (vp->v_type == VREG && sw_reg_count++ == 0) {
        if (workqueue_create(&sw_reg_workqueue, "swapiod", sw_reg_iodone, nullptr, kSwapiodPriority, SPL_VM, 0) != 0)
            panic("%s: workqueue_create failed", "swap_on");
    }
    sdp->sd_drumoffset = static_cast<int>(result);
    sdp->sd_drumsize = npages;
    sdp->sd_npages = size;
    // The range is complete before SWF_FAKE goes, so a lookup under the lock finds either no area
    // or a whole one. Totals and flags change together for the same reason.
    mutex_enter(&uvm_swap_data_lock);
    sdp->sd_flags &= ~SWF_FAKE;
    sdp->sd_flags |= SWF_INUSE | SWF_ENABLE;
    uvmexp.swpages += size;
    uvmexp.swpgavail += size;
    mutex_exit(&uvm_swap_data_lock);
    return 0;
}

int swap_off(struct lwp* l, struct swapdev* sdp) {
    const int npages = sdp->sd_npages;
    // Clearing SWF_ENABLE first stops uvm_swap_alloc from handing out slots here while the pages
    // are being brought back; lookups by slot still work.
    sdp->sd_flags &= ~SWF_ENABLE;
    uvmexp.swpgavail -= npages;
    mutex_exit(&uvm_swap_data_lock);

    const int start = sdp->sd_drumoffset;
    // The scan covers the whole drum range, not just the usable pages, since sd_npages leaves out
    // reserved ones that lie at the start.
    const int end = sdp->sd_drumoffset + sdp->sd_drumsize;
    int error = 0;
    if (uao_swap_off(start, end) || amap_swap_off(start, end)) {
        error = ENOMEM;
    } else {
        mutex_guard g(&uvm_swap_data_lock);
        // Bad slots are never freed and stay counted in sd_inuse. With 3 in use and 3 bad the area
        // is empty; a fourth in use means that somebody still holds a slot.
        if (sdp->sd_inuse > sdp->sd_bad) error = EBUSY;
    }
    if (error != 0) {
        mutex_enter(&uvm_swap_data_lock);
        // Puts back both the flag and the available count, leaving the area in use as before.
        sdp->sd_flags |= SWF_ENABLE;
        uvmexp.swpgavail += npages;
        mutex_exit(&uvm_swap_data_lock);
        return error;
    }
    struct vnode* vp = sdp->sd_vp;
    if (vp->v_type == VREG && --sw_reg_count == 0) {
        workqueue_destroy(sw_reg_workqueue);
        sw_reg_workqueue = nullptr;
    }
    // The caller holds a reference of its own, so the vnode outlives this.
    vrele(vp);
    if (vp != rootvp) (void)VOP_CLOSE(vp, FREAD | FWRITE, l->l_cred);

    mutex_enter(&uvm_swap_data_lock);
    uvmexp.swpages -= npages;
    // Bad slots were still counted as used and disappear along with the area.
    uvmexp.swpginuse -= sdp->sd_bad;
    if (swaplist_find(vp, true) == nullptr) panic("%s: swapdev not in list", "swap_off");
    swaplist_trim();
    mutex_exit(&uvm_swap_data_lock);

    // The range is given back only after the area is off the list; otherwise a new area could get
    // it while lookups still found the old one.
    vmem_free(swapmap, static_cast<vmem_addr_t>(sdp->sd_drumoffset), static_cast<vmem_size_t>(sdp->sd_drumsize));
    blist_destroy(sdp->sd_blist);
    free_area(sdp);
    return 0;
}

void uvm_swap_shutdown(struct lwp* l) {
    printf("turning of swap...");
    rw_enter(&swap_syscall_lock, RW_WRITER);
    mutex_enter(&uvm_swap_data_lock);
    // Starts again from the head after every area, because the data lock is dropped meanwhile and
    // both nodes and areas may have been freed.
    for (;;) {
        struct swapdev* sdp = nullptr;
        for (struct swappri* spp : prilist(swap_priority)) {
            for (struct swapdev* s : queue_of(spp))
                if ((s->sd_flags & SWF_FAKE) == 0 && (s->sd_flags & (SWF_INUSE | SWF_ENABLE)) != 0) {
                    sdp = s;
                    break;
                }
            if (sdp != nullptr) break;
        }
        if (sdp == nullptr) break;
        struct vnode* vp = sdp->sd_vp;
        // Our own reference: swap_off drops the area's.
        vref(vp);
        mutex_exit(&uvm_swap_data_lock);
        const int lerror = vn_lock(vp, LK_EXCLUSIVE);
        int error = lerror != 0 ? EBUSY : 0;
        mutex_enter(&uvm_swap_data_lock);
        if (error == 0) {
            error = swap_off(l, sdp);
            // swap_off has released the lock on either outcome, and the code below expects it
            // held.
            mutex_enter(&uvm_swap_data_lock);
        }
        // An area that can't be turned off is taken off the list anyway, or the loop would find it
        // again forever. sdp is used only on this path, where swap_off has not freed it.
        if (error != 0) {
            printf("stopping swap on %s failed with error %d\n", sdp->sd_path, error);
            struct swappri* spp = pri_of(sdp);
            if (spp != nullptr) {
                queue_of(spp).remove(sdp);
                uvmexp.nswapdev--;
            }
            swaplist_trim();
        }
        mutex_exit(&uvm_swap_data_lock);
        if (lerror == 0)
            vput(vp);
        else
            vrele(vp);
        mutex_enter(&uvm_swap_data_lock);
    }
    printf(" done\n");
    mutex_exit(&uvm_swap_data_lock);
    rw_exit(&swap_syscall_lock);
}

// ---- Slots.

int uvm_swap_alloc(int* nslots, bool lessok) {
    // Returns the first slot of a contiguous run, or 0 for none. *nslots is in and out: when
    // lessok is set the caller must read back how many it got.
    if (uvmexp.nswapdev < 1) return 0;
    if (*nslots > SWAP_MAXCLUSTER) {
        if (!lessok) return 0;
        *nslots = SWAP_MAXCLUSTER;
    }
    mutex_enter(&uvm_swap_data_lock);
    for (;;) {
        for (struct swappri* spp : prilist(swap_priority)) {
            devqueue q = queue_of(spp);
            for (struct swapdev* sdp : q) {
                if ((sdp->sd_flags & SWF_ENABLE) == 0) continue;
                // sd_inuse against sd_npages is a cheap first test; blist_alloc may still fail
                // when enough pages are free but not next to each other.
                if (sdp->sd_inuse + *nslots > sdp->sd_npages) continue;
                const blist_blkno_t result = blist_alloc(sdp->sd_blist, static_cast<blist_blkno_t>(*nslots));
                if (result == BLIST_NONE) continue;
                // Round robin among the areas of one priority.
                q.remove(sdp);
                q.insert_tail(sdp);
                sdp->sd_inuse += *nslots;
                uvmexp.swpginuse += *nslots;
                mutex_exit(&uvm_swap_data_lock);
                return sdp->sd_drumoffset + static_cast<int>(result);
            }
        }
        // No area has a run that long, so try once more for a single slot: a request for 16 falls
        // to 1, with no sizes tried in between.
        if (lessok && *nslots > 1) {
            *nslots = 1;
            continue;
        }
        break;
    }
    mutex_exit(&uvm_swap_data_lock);
    return 0;
}

bool uvm_swapisfull(void) {
    mutex_enter(&uvm_swap_data_lock);
    // Full when the pages that live only in swap reach 99 percent of what is available. With 1000
    // available, 990 gives 1000 and is full, 989 gives 998 and is not. With no swap at all, 0 >= 0
    // also says full.
    const bool full = (static_cast<int64_t>(uvmexp.swpgonly) * 100) / uvm_swapisfull_factor >= uvmexp.swpgavail;
    mutex_exit(&uvm_swap_data_lock);
    return full;
}

void uvm_swap_markbad(int startslot, int nslots) {
    mutex_enter(&uvm_swap_data_lock);
    struct swapdev* sdp = swapdrum_getsdp(startslot);
    if (sdp == nullptr) panic("uvm_swap_markbad: no area for slot %d", startslot);
    uvmexp.swpgonly -= nslots;
    // The slots stay allocated and in sd_inuse, so they are not handed out again; swap_off
    // subtracts sd_bad when it judges whether the area is empty.
    sdp->sd_bad += nslots;
    mutex_exit(&uvm_swap_data_lock);
}

void uvm_swap_free(int startslot, int nslots) {
    // This marker stands for no real slot, so there is nothing in a blist to free.
    if (startslot == SWSLOT_BAD) return;
    mutex_enter(&uvm_swap_data_lock);
    struct swapdev* sdp = swapdrum_getsdp(startslot);
    // The run must lie inside one area. For an area at 101 of size 100, slot 199 with 3 slots
    // gives 98 + 3 = 101 and panics before the blist is touched.
    if (sdp == nullptr || nslots < 1 || startslot - sdp->sd_drumoffset + nslots > sdp->sd_drumsize)
        panic("uvm_swap_free: slots %d+%d are no area's", startslot, nslots);
    blist_free(sdp->sd_blist, static_cast<blist_blkno_t>(startslot - sdp->sd_drumoffset),
               static_cast<blist_blkno_t>(nslots));
    sdp->sd_inuse -= nslots;
    uvmexp.swpginuse -= nslots;
    mutex_exit(&uvm_swap_data_lock);
}

int uvm_swap_put(int swslot, struct vm_page** pps, int npages, int flags) {
    // Asynchronous unless PGO_SYNCIO is given; the return value then tells only whether the write
    // was started.
    return uvm_swap_io(pps, swslot, npages, B_WRITE | ((flags & PGO_SYNCIO) ? 0 : B_ASYNC));
}

int uvm_swap_get(struct vm_page* page, int swslot, int flags) {
    uvmexp.nswget++;
    // The page's contents were lost with the bad slot, so the read fails without any I/O.
    if (swslot == SWSLOT_BAD) return EIO;
    const int error = uvm_swap_io(&page, swslot, 1, B_READ | ((flags & PGO_SYNCIO) ? 0 : B_ASYNC));
    // The page now has a copy in memory, so it no longer counts as being in swap only. For an
    // asynchronous read this happens once the read is started.
    if (error == 0) {
        mutex_enter(&uvm_swap_data_lock);
        uvmexp.swpgonly--;
        mutex_exit(&uvm_swap_data_lock);
    }
    return error;
}

// ---- The drum's strategy.

void swstrategy(struct buf* bp) {
    const int64_t pageno = bp->b_blkno / kBlocksPerPage;
    const int64_t pages = (static_cast<int64_t>(bp->b_bcount) + PAGE_SIZE - 1) / PAGE_SIZE;
    struct swapdev* sdp = nullptr;
    mutex_enter(&uvm_swap_data_lock);
    // The range check comes before the cast to int, so a huge block number from a raw request
    // can't wrap into a valid slot.
    if (bp->b_blkno >= 0 && pageno <= SWSLOT_MAX) sdp = swapdrum_getsdp(static_cast<int>(pageno));
    // A request (raw ones come from user space) must stay inside its area.
    if (sdp != nullptr && pageno - sdp->sd_drumoffset + pages > sdp->sd_drumsize) sdp = nullptr;
    mutex_exit(&uvm_swap_data_lock);
    if (sdp == nullptr) {
        // Refused requests still have to be completed, with nothing transferred, or the thread
        // waiting for the buffer would sleep on.
        bp->b_error = EINVAL;
        bp->b_resid = bp->b_bcount;
        biodone(bp);
        return;
    }
    // Rebases the block from the drum to the area and keeps the offset within the page: block 827
    // is slot 103, block 3, and in an area at slot 101 it becomes 2 * 8 + 3 = 19.
    const int bn = static_cast<int>(pageno - sdp->sd_drumoffset) * kBlocksPerPage +
                   static_cast<int>(bp->b_blkno % kBlocksPerPage);
    struct vnode* vp = sdp->sd_vp;
    switch (vp->v_type) {
    case VBLK:
        bp->b_blkno = bn;
        bp->b_rawblkno = bn;
        bp->b_dev = sdp->sd_dev;
        // The output count moves with the buffer. vwakeup lowers it on the vnode the buffer still
        // names, so it must run before b_vp changes; the disk's vnode is then raised for the
        // completion to lower.
        if ((bp->b_flags & B_READ) == 0) {
            mutex_enter(bp->b_objlock);
            vwakeup(bp);
            mutex_exit(bp->b_objlock);
            mutex_enter(vp->v_interlock);
            vp->v_numoutput++;
            mutex_exit(vp->v_interlock);
        }
        bp->b_vp = vp;
        // The buffer's lock has to be that of its vnode, so the two change together, just before
        // the request goes to the disk.
        bp->b_objlock = vp->v_interlock;
        (void)VOP_STRATEGY(vp, bp);
        return;
    case VREG:
        // The parent buffer keeps its drum vnode and block number here; only the pieces made from
        // it name the underlying device.
        sw_reg_strategy(sdp, bp, bn);
        return;
    default:
        panic("%s: vnode type 0x%x", "swstrategy", static_cast<unsigned>(vp->v_type));
    }
}

}  // extern "C"
