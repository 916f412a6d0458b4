// The buffer cache: cached file-system blocks keyed by (vnode, logical
// block), their free queues and hash, the memory behind them (eight
// power-of-two pools from 512 bytes to 64 KiB) held between a low and a
// high water mark, and the completion of every block request.
//
// Locks: bufcache_lock before a buffer's b_objlock (sys/buf.h).  A busy
// buffer is on no free queue, except one with BC_VFLUSH, which a flush
// marked busy where it lay on the LRU queue.  A header lives while
// b_refcnt is non-zero: 1 for the buffer itself plus one per thread asleep
// in bbusy.

#include "sys/buf.h"

#include <machine/intr.h>
#include <machine/param.h>

#include "lib/libkern/format.h"
#include "lib/libkern/hash.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/cpu.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/pool.h"
#include "sys/sched.h"
#include "sys/syncer.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "sys/wapbl.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "vfs/vfs_internal.h"

extern "C" {
// Turns block requests on vnodes into busy buffers, moves their data, and takes them back for
// reuse. A read runs from bread through bio_doread and getblk to VOP_STRATEGY and then biowait;
// getblk finds the block with incore or recycles a header with getnewbuf, and allocbuf sizes its
// memory. bwrite starts a write, while bdwrite only marks the buffer dirty for a later one.
// biodone finishes a request at once, or through biointr when called from an interrupt. brelsel
// ends a holder's use and picks the free queue. bufinit must run before any of this, and bufinit2
// before the first completion from an interrupt.
kmutex_t bufcache_lock;
// The b_objlock of buffers that belong to no vnode; bgetvp swaps it for the vnode's interlock and
// brelvp puts it back.
kmutex_t buffer_lock;
// Signalled by brelsel at each release; waited on by getnewbuf when the queues are empty and by
// buf_malloc when memory is short.
kcondvar_t needbuffer_cv;
struct bqueue bufqueues[BQUEUES];
// Sum of b_bufsize over the cache's buffers, busy ones included. allocbuf and buf_trim change it
// under bufcache_lock; bare I/O headers from getiobuf are not counted.
u_long bufmem;
u_long bufmem_lowater;
u_long bufmem_hiwater;
vsize_t bufmem_valimit;
int bufcache = 15;
// When non-zero, a size in pages that buf_memcalc uses instead of the bufcache percentage.
int bufpages;
int nbuf;

// One table for three fields: vfs_buf_print ORs b_flags, b_cflags and b_oflags before decoding, so
// a new flag needs a bit that is free in all three.
const char buf_flagbits[] =
    "\20\1AGE\3ASYNC\4BAD\5BUSY\10DELWRI\12DONE\13COWDONE\15GATHERED\16INVAL\17LOCKED\20NOCACHE\23PHYS"
    "\24RAW\25READ\32DEVPRIVATE\33VFLUSH";
}

namespace {

constexpr int kMemPools = 8;
constexpr int kMaxBsize = 65536;
constexpr int kDevBshift = 9;

struct bufhashhdr {
    struct buf* lh_first;
};

bufhashhdr* bufhashtbl;
u_long bufhash;
// Chain for geteblk's buffers, which have no block to be found by. incore never looks here.
bufhashhdr invalhash;
pool_cache_t buf_cache;    // "bufpl": cache headers
pool_cache_t bufio_cache;  // "biopl": bare I/O headers
struct pool bmempools[kMemPools];
char bmempool_names[kMemPools][12];
struct vm_map* buf_map;
void* biodone_sih;

bool pagedaemon_p() { return curlwp != nullptr && curlwp == uvm.pagedaemon_lwp; }

// The low bits of the vnode's address are dropped and the block number added, so consecutive
// blocks of a vnode fall in consecutive buckets. bufhash is the table's mask, that is, its last
// index.
bufhashhdr* bufhashbucket(const struct vnode* vp, int64_t blkno) {
    const uintptr_t h = (reinterpret_cast<uintptr_t>(vp) >> 8) + static_cast<uint32_t>(blkno);
    return &bufhashtbl[h & bufhash];
}

using hash_chain = ilist<&buf::b_hash>;
using vnode_bufs = ilist<&buf::b_vnbufs>;
using free_queue = itailq<&buf::b_freelist>;

// The completion queue runs through the driver-queue link, which shares
// b_u with others, and its head in cpu_data is untyped.
struct actq_link {
    using T = struct buf;
    static constexpr T*& next(T* n) { return n->b_actq.tqe_next; }
    static constexpr T**& prev(T* n) { return n->b_actq.tqe_prev; }
};
// The result refers to the head inside ci rather than copying it, so changes reach the CPU's own
// queue. Use it at splvm, since biodone appends from interrupts.
basic_itailq<actq_link> completion_queue_of(struct cpu_info* ci) {
    auto& q = ci->ci_data.cpu_biodone;
    return {reinterpret_cast<struct buf*&>(q.tqh_first), reinterpret_cast<struct buf**&>(q.tqh_last)};
}

// Hash chains.  A header that was never given an identity is on none.
void hash_insert(bufhashhdr* head, struct buf* bp) { hash_chain(*head).insert_head(bp); }

void hash_remove(struct buf* bp) {
    // Makes a second removal harmless: getblk's failure path unhashes a buffer and brelsel may try
    // again.
    if (!hash_chain::linked(bp)) return;
    hash_chain::remove(bp);
    hash_chain::init_entry(bp);
}

// Free queues (bufcache_lock).
void binsfree(struct buf* bp, struct bqueue* dp, bool head) REQUIRES(bufcache_lock) {
    free_queue q(dp->bq_queue);
    if (head)
        q.insert_head(bp);
    else
        q.insert_tail(bp);
    bp->b_freelistindex = static_cast<int>(dp - bufqueues);
    // bremfree subtracts b_bufsize again, so the size must not change while a buffer is queued.
    dp->bq_bytes += static_cast<uint64_t>(bp->b_bufsize);
}

// The vnode's buffer lists (b_objlock).
void bufinsvn(struct buf* bp, struct buflists* head) REQUIRES(*bp->b_objlock) { vnode_bufs(*head).insert_head(bp); }

void bufremvn(struct buf* bp) REQUIRES(*bp->b_objlock) {
    // NOLIST marks a buffer on no vnode list, which lets reassignbuf and brelvp call this without
    // knowing whether it was on one.
    if (bp->b_vnbufs.le_next == NOLIST) return;
    vnode_bufs::remove(bp);
    bp->b_vnbufs.le_next = NOLIST;
    bp->b_vnbufs.le_prev = nullptr;
}

// The mount whose statistics and journal a buffer of vp belongs to.
struct mount* buf_mount(struct vnode* vp) {
    if (vp == nullptr) return nullptr;
    // A block device's buffers count for the file system mounted on it, not for the one that holds
    // the device node. The result may be null.
    if (vp->v_type == VBLK) return spec_node_getmountedfs(vp);
    return vp->v_mount;
}

// The journal of mp, if it has one.
bool journaled_mount(const struct mount* mp) { return mp != nullptr && mp->mnt_wapbl != nullptr; }

// Whether bp is one of the journal's own home writes, which go to the
// disk; any other write on a journaled mount joins the transaction.
bool journal_own(const struct mount* mp, const struct buf* bp) {
    return bp->b_iodone == mp->mnt_wapbl_op->wo_wapbl_biodone;
}

void lwp_count_in() {
    if (curlwp != nullptr) curlwp->l_ru.ru_inblock++;
}
void lwp_count_out() {
    if (curlwp != nullptr) curlwp->l_ru.ru_oublock++;
}

// Header references (bufcache_lock).  The last one frees the header.
void brele(struct buf* bp) REQUIRES(bufcache_lock) {
    if (bp->b_refcnt == 0) panic("brele: no reference on %p", bp);
    if (--bp->b_refcnt == 0) {
        // A thread asleep in bbusy holds a reference, so b_busy is not destroyed under it; if the
        // buffer dies meanwhile, the last sleeper to leave frees the header.
        buf_destroy(bp);
        pool_cache_put(buf_cache, bp);
    }
}

// ----- memory -----

int buf_mempoolidx(u_long size) {
    int n = 0;
    if (size > 0) size -= 1;
    size >>= kDevBshift;
    while (size != 0) {
        size >>= 1;
        n++;
    }
    if (n >= kMemPools) panic("buf mem pool index %d", n);
    return n;
}

// Rounds up to a pool size: 3000 has index 3, so it becomes 512 << 3 = 4096.
int buf_roundsize(int size) { return DEV_BSIZE << buf_mempoolidx(static_cast<u_long>(size)); }

// The pools grow in 64 KiB pieces aligned to 64 KiB. A caller that may not sleep neither waits for
// address space nor for the map's lock.
void* bufpool_page_alloc(struct pool*, int flags) {
    const int kmflags = (flags & PR_SLEEPOK) ? UVM_KMF_WAITVA : (UVM_KMF_NOWAIT | UVM_KMF_TRYLOCK);
    return reinterpret_cast<void*>(uvm_km_alloc(buf_map, kMaxBsize, kMaxBsize, UVM_KMF_WIRED | kmflags));
}

void bufpool_page_free(struct pool*, void* v) {
    uvm_km_free(buf_map, reinterpret_cast<vaddr_t>(v), kMaxBsize, UVM_KMF_WIRED);
}

struct pool_allocator bufmempool_allocator = {bufpool_page_alloc, bufpool_page_free, kMaxBsize, {}, {}, 0, 0, 0};

int buf_trim();

// A buffer of a journaled mount that changed size keeps the transaction's
// byte counts right (a no-op for one outside the transaction).
void allocbuf_journal(struct buf* bp, int oldsize, int oldcount) {
    struct mount* mp = buf_mount(bp->b_vp);
    if (journaled_mount(mp)) mp->mnt_wapbl_op->wo_wapbl_resize_buf(mp->mnt_wapbl, bp, oldsize, oldcount);
}

// Memory of size bytes (a pool size), or NULL for the page daemon when
// none can be had.  Others drain and wait until some comes.
void* buf_malloc(int size) {
    const int idx = buf_mempoolidx(static_cast<u_long>(size));
    for (;;) {
        void* addr = pool_get(&bmempools[idx], PR_NONBLOCK);
        if (addr != nullptr) return addr;
        mutex_enter(&bufcache_lock);
        // Asking for one byte frees a single buffer. It may have been of another size, so the pool
        // is tried again rather than assumed to be filled.
        if (buf_drain(1) > 0) {
            mutex_exit(&bufcache_lock);
            continue;
        }
        // The page daemon is the thread that makes memory free, so it must not sleep here for some
        // to appear.
        if (pagedaemon_p()) {
            mutex_exit(&bufcache_lock);
            return nullptr;
        }
        (void)cv_timedwait(&needbuffer_cv, &bufcache_lock, hz / 4 > 0 ? hz / 4 : 1);
        mutex_exit(&bufcache_lock);
    }
}

// The size must be the b_bufsize the memory was taken with: it alone selects the pool.
void buf_mrelease(void* addr, int size) { pool_put(&bmempools[buf_mempoolidx(static_cast<u_long>(size))], addr); }

// Bytes the cache could give back now (bufcache_lock).
u_long buf_canrelease() REQUIRES(bufcache_lock) {
    if (bufmem < bufmem_lowater) return 0;
    if (bufmem > bufmem_hiwater) return bufmem - bufmem_hiwater;
    const u_long ninvalid = static_cast<u_long>(bufqueues[BQ_AGE].bq_bytes);
    const long pagedemand = static_cast<long>(uvmexp.free_target) - uvmexp.free;
    if (pagedemand < 0) return ninvalid;
    // Between the marks, the age queue can always go, and under page shortage a sixteenth of the
    // excess over the low mark, at most 128 KiB and no more than the shortage. With 1 MiB of
    // excess, 4 KiB pages and 4 pages short, 65536 is cut to 16384; an age queue of 8192 bytes
    // leaves that as the answer.
    u_long want = (bufmem - bufmem_lowater) / 16;
    if (want > 131072) want = 131072;
    const u_long demand = static_cast<u_long>(pagedemand) * PAGE_SIZE;
    if (want > demand) want = demand;
    return ninvalid > want ? ninvalid : want;
}

// Whether getnewbuf may grow the cache by a header (bufcache_lock).
bool buf_lotsfree() REQUIRES(bufcache_lock) {
    if (bufmem < bufmem_lowater) return true;
    if (bufmem > bufmem_hiwater) return false;
    if (!free_queue(bufqueues[BQ_AGE].bq_queue).empty()) return false;
    const u_long step = (bufmem_hiwater - bufmem_lowater) / 16;
    if (step == 0) return false;
    // Growth becomes less likely as the cache fills: r is 0 to 15 and the quotient is the number
    // of sixteenths used between the marks. Just above the low mark the quotient is 0 and growth
    // is certain; halfway it is 8, so 8 values of 16 allow it; at the high mark it is 16 and none
    // does.
    const u_long r = cprng_fast32() & 0xf;
    return r >= (bufmem - bufmem_lowater) / step;
}

}  // namespace

// The cache's target size in bytes.
extern "C" u_long buf_memcalc(void) {
    u_long n;
    if (bufpages != 0) {
        n = static_cast<u_long>(bufpages);
    } else {
        if (bufcache < 5) {
            kern::printf("forcing bufcache %d -> 5\n", bufcache);
            bufcache = 5;
        }
        if (bufcache > 95) {
            kern::printf("forcing bufcache %d -> 95\n", bufcache);
            bufcache = 95;
        }
        const vsize_t mapsize = buf_map != nullptr ? vm_map_max(buf_map) - vm_map_min(buf_map) : 0;
        n = static_cast<u_long>(calc_cache_size(mapsize, bufcache, buf_map != kernel_map ? 100 : 20) /
                                PAGE_SIZE);
    }
    // Pages become bytes here: bufpages of 1000 with 4 KiB pages gives 4096000. The address space
    // limit caps either source of n.
    n <<= PAGE_SHIFT;
    if (bufmem_valimit != 0 && n > bufmem_valimit) n = bufmem_valimit;
    return n;
}

namespace {

// Derives both marks afresh, replacing values set by sysctl. The 512 KiB floor gives a low mark of
// at least 64 KiB and keeps the marks well apart, as buf_lotsfree divides by a sixteenth of the
// gap.
void buf_setwm() {
    bufmem_hiwater = buf_memcalc();
    if (bufmem_hiwater < 524288) bufmem_hiwater = 524288;
    bufmem_lowater = bufmem_hiwater / 8;
}

// ----- reuse -----

// A busy header with no identity, or NULL after a wait or a started
// write (the caller looks its block up again).  bufcache_lock held.
struct buf* getnewbuf(int slpflag, int slptimeo, bool from_bufq) REQUIRES(bufcache_lock) {
    for (;;) {
        if (!from_bufq && buf_lotsfree()) {
            // The lock is down during the allocation, so another thread may cache the wanted block
            // meanwhile; getblk looks again before giving the new header an identity.
            mutex_exit(&bufcache_lock);
            auto* bp = static_cast<struct buf*>(pool_cache_get(buf_cache, PR_NONBLOCK));
            if (bp != nullptr) {
                memset(bp, 0, sizeof *bp);
                buf_init(bp);
                bp->b_freelistindex = -1;
                bp->b_cflags = BC_BUSY;
                mutex_enter(&bufcache_lock);
                return bp;
            }
            mutex_enter(&bufcache_lock);
        }
        // Age queue first: it holds invalid buffers at its head and those marked BC_AGE, and only
        // then is useful data taken from the LRU queue.
        struct buf* bp = free_queue(bufqueues[BQ_AGE].bq_queue).first();
        if (bp == nullptr) bp = free_queue(bufqueues[BQ_LRU].bq_queue).first();
        if (bp == nullptr) {
            // Only with from_bufq does the page daemon give up at once; others sleep until brelsel
            // signals or the timeout ends.
            if (from_bufq && pagedaemon_p()) return nullptr;
            if (slpflag & BUF_SLP_CATCH) (void)cv_timedwait_sig(&needbuffer_cv, &bufcache_lock, slptimeo);
            else (void)cv_timedwait(&needbuffer_cv, &bufcache_lock, slptimeo);
            return nullptr;
        }
        bremfree(bp);
        bp->b_cflags |= BC_BUSY;
        // A flush made it busy without taking it off the queue. Now that it is off, clearing
        // BC_VFLUSH makes brelsel queue it again when the write ends, instead of assuming it is
        // still in place.
        if (bp->b_cflags & BC_VFLUSH) {
            // Its write is under way; it comes back to the age queue.
            bp->b_cflags &= ~BC_VFLUSH;
            bp->b_cflags |= BC_AGE;
            continue;
        }
        // Dirty data must reach the disk before reuse. The write is asynchronous, and BC_AGE asks
        // for the age queue at its end so that the buffer is soon picked again.
        if (bp->b_oflags & BO_DELWRI) {
            bp->b_cflags |= BC_AGE;
            mutex_exit(&bufcache_lock);
            bawrite(bp);
            mutex_enter(&bufcache_lock);
            return nullptr;
        }
        // Every trace of the old block goes, but b_data and b_bufsize stay: allocbuf reuses the
        // memory if the size fits, and buf_trim reads the size to free it.
        bp->b_cflags = BC_BUSY;
        bp->b_oflags = 0;
        bp->b_flags = 0;
        bp->b_dev = NODEV;
        bp->b_blkno = bp->b_lblkno = bp->b_rawblkno = 0;
        bp->b_iodone = nullptr;
        bp->b_error = 0;
        bp->b_resid = 0;
        bp->b_bcount = 0;
        hash_remove(bp);
        if (bp->b_vp != nullptr) {
            // Fetched before brelvp clears b_vp, since the same lock has to be released
            // afterwards.
            kmutex_t* lock = bp->b_vp->v_interlock;
            mutex_enter(lock);
            brelvp(bp);
            mutex_exit(lock);
        }
        return bp;
    }
}

// Frees one buffer's memory from the queues; the bytes freed or 0.
// bufcache_lock held.
int buf_trim() REQUIRES(bufcache_lock) {
    // The one-tick timeout bounds the wait on empty queues. NULL also comes back when a dirty
    // buffer was found and its write started, so 0 does not mean that the queues are empty.
    struct buf* bp = getnewbuf(BUF_SLP_CATCH, 1, true);
    if (bp == nullptr) return 0;
    const int size = bp->b_bufsize;
    bufmem -= static_cast<u_long>(size);
    if (size > 0) {
        buf_mrelease(bp->b_data, size);
        bp->b_data = nullptr;
        bp->b_bcount = bp->b_bufsize = 0;
    }
    // With b_bufsize now 0, brelsel queues nothing and drops the header's own reference.
    brelsel(bp, 0);
    return size;
}

// A busy buffer of vp's block, I/O started when its contents are not
// valid; NULL when none could be had.
struct buf* bio_doread(struct vnode* vp, int64_t blkno, int size, bool async) {
    struct buf* bp = getblk(vp, blkno, size, 0, 0);
    if (bp == nullptr) return nullptr;
    // A delayed write counts as valid even without BO_DONE, since bdwrite clears that flag;
    // reading the block again would overwrite newer data in memory.
    if ((bp->b_oflags & (BO_DONE | BO_DELWRI)) == 0) {
        bp->b_flags |= B_READ | (async ? B_ASYNC : 0);
        bp->b_prio = async ? BPRIO_TIMELIMITED : BPRIO_TIMECRITICAL;
        (void)VOP_STRATEGY(vp, bp);
        lwp_count_in();
        if (struct mount* mp = buf_mount(vp); mp != nullptr) {
            if (async) mp->mnt_stat.f_asyncreads++;
            else mp->mnt_stat.f_syncreads++;
        }
    } else if (async) {
        // Read-ahead found the block valid, so no completion will come to release the buffer and
        // it is released here. In the other asynchronous case biodone2 does it, so that caller
        // must not use the returned pointer.
        brelse(bp, 0);
    }
    return bp;
}

// Completion in thread or soft-interrupt context.
void biodone2(struct buf* bp) {
    mutex_enter(bp->b_objlock);
    if (bp->b_oflags & BO_DONE) panic("biodone2 already");
    bp->b_oflags |= BO_DONE;
    bp->b_flags &= ~B_COWDONE;
    bp->b_prio = BPRIO_DEFAULT;
    // Only writes raised v_numoutput, in bwrite and nestiobuf_setup, so reads skip this.
    if ((bp->b_flags & B_READ) == 0) vwakeup(bp);
    if (void (*callout)(struct buf*) = bp->b_iodone; callout != nullptr) {
        // Cleared and unlocked before the call, because the callback takes over the buffer and may
        // free it, as nestiobuf_iodone does. bp is not touched afterwards.
        bp->b_iodone = nullptr;
        mutex_exit(bp->b_objlock);
        callout(bp);
    } else if (bp->b_flags & B_ASYNC) {
        mutex_exit(bp->b_objlock);
        brelse(bp, 0);
    } else {
        // A synchronous request stays busy: the thread in biowait wakes up and releases it.
        cv_broadcast(&bp->b_done);
        mutex_exit(bp->b_objlock);
    }
}

// The bio soft interrupt: the buffers this CPU's interrupts completed.
void biointr(void*) {
    auto q = completion_queue_of(curcpu());
    for (;;) {
        // splvm keeps this CPU's interrupts from appending while the head is changed. It is
        // lowered before biodone2, which takes mutexes and runs callbacks.
        const int s = splvm();
        struct buf* bp = q.remove_head();
        if (bp == nullptr) {
            splx(s);
            return;
        }
        splx(s);
        biodone2(bp);
    }
}

void nestiobuf_iodone(struct buf* bp) {
    struct buf* mbp = static_cast<struct buf*>(bp->b_private);
    int error = bp->b_error;
    // A piece that moved fewer bytes than asked failed, whatever its
    // driver said.
    if (error == 0 && (bp->b_bcount < bp->b_bufsize || bp->b_resid > 0)) error = EIO;
    // The whole piece counts as done even when it fell short, or the master's b_resid would never
    // reach 0 and its waiter would sleep on. The error carries the failure. Both values are read
    // before putiobuf frees the piece.
    const int donebytes = bp->b_bufsize;
    putiobuf(bp);
    nestiobuf_done(mbp, donebytes, error);
}

// The kern.buf record of bp.
void sysctl_fillbuf(const struct buf* bp, struct buf_sysctl* bs) {
    memset(bs, 0, sizeof *bs);
    bs->b_flags = bp->b_flags | bp->b_cflags | bp->b_oflags;
    bs->b_error = bp->b_error;
    bs->b_prio = bp->b_prio;
    bs->b_dev = static_cast<uint32_t>(bp->b_dev);
    bs->b_bufsize = static_cast<uint64_t>(static_cast<int64_t>(bp->b_bufsize));
    bs->b_bcount = static_cast<uint64_t>(static_cast<int64_t>(bp->b_bcount));
    bs->b_resid = static_cast<uint64_t>(static_cast<int64_t>(bp->b_resid));
    bs->b_addr = reinterpret_cast<uintptr_t>(bp->b_data);
    bs->b_blkno = static_cast<uint64_t>(bp->b_blkno);
    bs->b_rawblkno = static_cast<uint64_t>(bp->b_rawblkno);
    bs->b_iodone = reinterpret_cast<uintptr_t>(bp->b_iodone);
    bs->b_proc = reinterpret_cast<uintptr_t>(bp->b_proc);
    bs->b_vp = reinterpret_cast<uintptr_t>(bp->b_vp);
    bs->b_saveaddr = reinterpret_cast<uintptr_t>(bp->b_saveaddr);
    bs->b_lblkno = static_cast<uint64_t>(bp->b_lblkno);
}

// kern.buf.<op>.<arg>.<element size>.<element count>.  The records carry
// kernel addresses: only the privileged may read them.
int sysctl_dobuf(SYSCTLFN_ARGS) {
    if (namelen == 1 && name[0] == CTL_QUERY) return sysctl_query(SYSCTLFN_CALL(rnode));
    if (l != nullptr && kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_SYSCTL, KAUTH_REQ_SYSTEM_SYSCTL_PRVT,
                                               nullptr, nullptr, nullptr) != 0)
        return EPERM;
    if (namelen != 4) return EINVAL;
    const int op = name[0], arg = name[1], elem_size = name[2], elem_count0 = name[3];
    if (op != 0 || arg != 0 || elem_size < 1 || elem_count0 < 0) return EINVAL;

    int error = 0;
    size_t needed = 0;
    sysctl_unlock();
    mutex_enter(&bufcache_lock);
    for (int retries = 100;;) {
        char* dp = static_cast<char*>(oldp);
        size_t len = oldp != nullptr ? *oldlenp : 0;
        int elem_count = elem_count0;
        needed = 0;
        bool restart = false;
        for (int i = 0; i < BQUEUES && !restart && error == 0; i++) {
            struct bqueue* bq = &bufqueues[i];
            for (struct buf* bp : free_queue(bq->bq_queue)) {
                // The marker detects changes while the lock is down for the copy: bremfree clears
                // it if bp leaves the queue, and another reader may move it. In either case bp's
                // link can no longer be followed, so the walk starts over.
                bq->bq_marker = bp;
                if (len >= static_cast<size_t>(elem_size) && elem_count > 0) {
                    struct buf_sysctl bs;
                    sysctl_fillbuf(bp, &bs);
                    mutex_exit(&bufcache_lock);
                    // A caller with a smaller record gets a prefix of it; with a larger one, dp
                    // still moves by elem_size and the tail is not written.
                    const size_t n = sizeof bs < static_cast<size_t>(elem_size) ? sizeof bs : elem_size;
                    error = sysctl_copyout(l, &bs, dp, n);
                    mutex_enter(&bufcache_lock);
                    if (error != 0) break;
                    if (bq->bq_marker != bp) {
                        restart = true;
                        break;
                    }
                    dp += elem_size;
                    len -= static_cast<size_t>(elem_size);
                }
                // Counts buffers that did not fit as well. With elem_size 100, room for 250 bytes
                // and five queued buffers, two records are copied and needed ends at 500.
                needed += static_cast<size_t>(elem_size);
                if (elem_count > 0 && elem_count != 0x7fffffff) elem_count--;
            }
        }
        if (!restart || error != 0) break;
        // Each restart copies from the beginning again; after 100 of them the caller gets EAGAIN
        // rather than an endless walk.
        if (--retries == 0) {
            error = EAGAIN;
            break;
        }
    }
    mutex_exit(&bufcache_lock);
    sysctl_relock();
    *oldlenp = needed;
    if (oldp == nullptr) *oldlenp += KERN_BUF_SLOP;
    return error;
}

// vm.bufcache, vm.bufmem_lowater, vm.bufmem_hiwater.
int sysctl_bufvm_update(SYSCTLFN_ARGS) {
    long long t;
    if (rnode->sysctl_data == &bufcache) t = bufcache;
    else if (rnode->sysctl_data == &bufmem_lowater) t = static_cast<long long>(bufmem_lowater);
    else if (rnode->sysctl_data == &bufmem_hiwater) t = static_cast<long long>(bufmem_hiwater);
    else return EINVAL;
    int v = static_cast<int>(t);
    // The copied node points at v, so sysctl_lookup stores a new value there and the real variable
    // changes only after the checks below.
    struct sysctlnode node = *rnode;
    node.sysctl_data = &v;
    node.sysctl_size = sizeof v;
    int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr) return error;

    mutex_enter(&bufcache_lock);
    if (rnode->sysctl_data == &bufcache) {
        // 0 to 100 is accepted here, but buf_setwm then calls buf_memcalc, which forces the value
        // into 5 to 95. Both marks are recomputed as well.
        if (v > 100) error = EINVAL;
        else {
            bufcache = v;
            buf_setwm();
        }
    } else if (rnode->sysctl_data == &bufmem_lowater) {
        // Signed: a low mark above the high one is refused, not wrapped.
        if (v < 0 || static_cast<long long>(bufmem_hiwater) - v < 16) error = EINVAL;
        else bufmem_lowater = static_cast<u_long>(v);
    } else {
        if (v < 0 || static_cast<long long>(v) - static_cast<long long>(bufmem_lowater) < 16) error = EINVAL;
        else bufmem_hiwater = static_cast<u_long>(v);
    }
    mutex_exit(&bufcache_lock);
    if (error != 0) return error;

    // Draining can sleep or start writes, so it runs without the sysctl lock.
    sysctl_unlock();
    mutex_enter(&bufcache_lock);
    while (bufmem > bufmem_hiwater) {
        // The request is the excess divided by 2048, and each pass frees at least one buffer. An
        // excess below 2048 asks for 0 bytes, gets 0 back and ends the loop.
        if (buf_drain(static_cast<int>((bufmem - bufmem_hiwater) / 2048)) <= 0) break;
    }
    mutex_exit(&bufcache_lock);
    sysctl_relock();
    return 0;
}

int sysctl_bufmem(SYSCTLFN_ARGS) {
    // The node is exported as an int while bufmem is a u_long, so a copy of the right width is
    // handed out.
    int v = static_cast<int>(bufmem);
    struct sysctlnode node = *rnode;
    node.sysctl_data = &v;
    node.sysctl_size = sizeof v;
    return sysctl_lookup(SYSCTLFN_CALL(&node));
}

constexpr int kCtlKern = 1;

void sysctl_vm_buf_setup() {
    (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "buf",
                         "Kernel buffer cache information", sysctl_dobuf, 0, nullptr, 0, kCtlKern, KERN_BUF,
                         SYSCTL_PATH_END);
    (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "bufcache", "Percentage of physical memory to use for buffer cache",
                         sysctl_bufvm_update, 0, &bufcache, 0, CTL_VM, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
    (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READONLY, SYSCTL_T_INT,
                         "bufmem", "Amount of kernel memory used by buffer cache", sysctl_bufmem, 0, &bufmem, 0,
                         CTL_VM, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
    (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "bufmem_lowater", "Minimum amount of kernel memory to reserve for buffer cache",
                         sysctl_bufvm_update, 0, &bufmem_lowater, 0, CTL_VM, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
    (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "bufmem_hiwater", "Maximum amount of kernel memory to use for buffer cache",
                         sysctl_bufvm_update, 0, &bufmem_hiwater, 0, CTL_VM, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
}

}  // namespace

extern "C" {

// Meant to be called before bufinit, which sizes the submap from it. Later calls only change the
// cap that buf_memcalc applies the next time it runs.
int buf_setvalimit(vsize_t size) {
    if (size < 524288) return EINVAL;
    bufmem_valimit = size;
    return 0;
}

void bufinit(void) {
    mutex_init(&bufcache_lock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&buffer_lock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&needbuffer_cv, "needbuf");
    // buf_map must be chosen before buf_setwm, since buf_memcalc measures it.
    if (bufmem_valimit != 0) {
        vaddr_t minaddr = 0, maxaddr;
        buf_map = uvm_km_suballoc(kernel_map, &minaddr, &maxaddr, bufmem_valimit, 0, false, nullptr);
        if (buf_map == nullptr) panic("bufinit: cannot allocate submap");
    } else {
        buf_map = kernel_map;
    }
    bufmem = 0;
    buf_setwm();

    buf_cache = pool_cache_init(sizeof(struct buf), 0, 0, 0, "bufpl", nullptr, SPL_SOFTBIO, nullptr, nullptr,
                                nullptr);
    bufio_cache = pool_cache_init(sizeof(struct buf), 0, 0, 0, "biopl", nullptr, SPL_VM, nullptr, nullptr,
                                  nullptr);
    // A small machine keeps the page-sized and smaller pools on ordinary
    // pages: 64 KiB ones would pin too much of it.
    const bool small = physmem < 4096;
    for (int i = 0; i < kMemPools; i++) {
        const unsigned size = DEV_BSIZE << i;
        // The names come out as buf512b, buf1k and so on up to buf64k.
        if (size < 1024) kern::snprintf(bmempool_names[i], sizeof bmempool_names[i], "buf%ub", size);
        else kern::snprintf(bmempool_names[i], sizeof bmempool_names[i], "buf%uk", size / 1024);
        struct pool_allocator* pa = small && size <= PAGE_SIZE ? &pool_allocator_nointr : &bufmempool_allocator;
        pool_init(&bmempools[i], size, DEV_BSIZE, 0, 0, bmempool_names[i], pa, SPL_NONE);
        pool_setlowat(&bmempools[i], 1);
        pool_sethiwat(&bmempools[i], 1);
    }
    for (struct bqueue& q : bufqueues) {
        free_queue(q.bq_queue).init();
        q.bq_bytes = 0;
        q.bq_marker = nullptr;
    }
    hash_chain(invalhash).init();
    // One bucket is asked for per 3072 bytes of cache: the smallest high mark, 524288, gives 170.
    // Later changes of the mark do not resize the table.
    nbuf = static_cast<int>(bufmem_hiwater / 3072);
    bufhashtbl = static_cast<bufhashhdr*>(hashinit(static_cast<u_int>(nbuf), HT_LIST, true, &bufhash));
    sysctl_vm_buf_setup();
}

void bufinit2(void) {
    biodone_sih = softint_establish(SOFTINT_BIO | SOFTINT_MPSAFE, biointr, nullptr);
    if (biodone_sih == nullptr) panic("bufinit2: can't establish soft interrupt");
}

// Not analysed: a new header, which no other thread can see yet.
void buf_init(struct buf* bp) NO_THREAD_SAFETY_ANALYSIS {
    cv_init(&bp->b_busy, "biolock");
    cv_init(&bp->b_done, "biowait");
    bp->b_dev = NODEV;
    bp->b_error = 0;
    bp->b_flags = 0;
    bp->b_cflags = 0;
    bp->b_oflags = 0;
    bp->b_objlock = &buffer_lock;
    bp->b_iodone = nullptr;
    bp->b_refcnt = 1;
    bp->b_vnbufs.le_next = NOLIST;
    bp->b_prio = BPRIO_DEFAULT;
}

void buf_destroy(struct buf* bp) {
    cv_destroy(&bp->b_done);
    cv_destroy(&bp->b_busy);
}

// A bare header for I/O outside the cache: busy is not set, no hash chain or vnode list gets it,
// and the vnode is not held, so the caller keeps vp alive. NULL is possible only when waitok is
// false.
struct buf* getiobuf(struct vnode* vp, bool waitok) {
    auto* bp = static_cast<struct buf*>(pool_cache_get(bufio_cache, waitok ? PR_SLEEPOK : PR_NONBLOCK));
    if (bp == nullptr) return nullptr;
    memset(bp, 0, sizeof *bp);
    buf_init(bp);
    bp->b_freelistindex = -1;
    bp->b_vp = vp;
    if (vp != nullptr) bp->b_objlock = vp->v_interlock;
    return bp;
}

// Frees at once whatever b_refcnt says, so no other thread may still be using the header.
void putiobuf(struct buf* bp) {
    buf_destroy(bp);
    pool_cache_put(bufio_cache, bp);
}

// Call with bufcache_lock held and keep it until the buffer is made busy; otherwise it may be
// recycled for another block. Invalid buffers can still lie on the chain and are passed over.
struct buf* incore(struct vnode* vp, int64_t blkno) {
    for (struct buf* bp : hash_chain(*bufhashbucket(vp, blkno))) {
        if (bp->b_lblkno == blkno && bp->b_vp == vp && (bp->b_cflags & BC_INVAL) == 0) return bp;
    }
    return nullptr;
}

void bremfree(struct buf* bp) {
    if (bp->b_freelistindex < 0 || bp->b_freelistindex >= BQUEUES) panic("bremfree: %p on no queue", bp);
    struct bqueue* dp = &bufqueues[bp->b_freelistindex];
    // Tells a sysctl_dobuf walk stopped at this buffer that its place in the queue is gone.
    if (dp->bq_marker == bp) dp->bq_marker = nullptr;
    dp->bq_bytes -= static_cast<uint64_t>(bp->b_bufsize);
    free_queue(dp->bq_queue).remove(bp);
    free_queue::init_entry(bp);
    bp->b_freelistindex = -1;
}

// Not analysed: the interlock is optional (dropped and retaken only when
// given).
int bbusy(struct buf* bp, bool intr, int timo, kmutex_t* interlock) NO_THREAD_SAFETY_ANALYSIS {
    if ((bp->b_cflags & BC_BUSY) == 0) {
        bp->b_cflags |= BC_BUSY;
        return 0;
    }
    // The page daemon must not wait for a holder that may itself be waiting for memory.
    if (pagedaemon_p()) return EDEADLK;
    bp->b_cflags |= BC_WANTED;
    bp->b_refcnt++;
    if (interlock != nullptr) mutex_exit(interlock);
    const int error = intr ? cv_timedwait_sig(&bp->b_busy, &bufcache_lock, timo)
                           : cv_timedwait(&bp->b_busy, &bufcache_lock, timo);
    // This may free bp, so nothing below touches it.
    brele(bp);
    if (interlock != nullptr) mutex_enter(interlock);
    // Even a normal wakeup does not give the buffer to the caller: it may have been recycled or
    // taken by another sleeper. EPASSTHROUGH means look it up again; only 0 means it is now the
    // caller's.
    return error != 0 ? error : EPASSTHROUGH;
}

// Ends the holder's use of a buffer, with bufcache_lock held. The flags in set are added first, so
// they take part in the choice of queue; BC_INVAL, for instance, throws the contents away.
void brelsel(struct buf* bp, int set) {
    if ((bp->b_cflags & BC_BUSY) == 0) panic("brelsel: %p not busy", bp);
    bp->b_cflags |= static_cast<unsigned>(set);
    cv_signal(&needbuffer_cv);
    // Somebody is waiting for this block, so it is worth keeping: dropping BC_AGE sends it to the
    // LRU queue.
    if (bp->b_cflags & BC_WANTED) bp->b_cflags &= ~(BC_WANTED | BC_AGE);
    if ((bp->b_flags & B_COWDONE) && (bp->b_oflags & BO_DELWRI) == 0) {
        mutex_enter(bp->b_objlock);
        bp->b_flags &= ~B_COWDONE;
        mutex_exit(bp->b_objlock);
    }
    // A locked buffer belongs to the journal's transaction; clearing the error keeps the next test
    // from discarding its contents.
    if (bp->b_flags & B_LOCKED) bp->b_error = 0;
    if ((bp->b_cflags & BC_NOCACHE) || bp->b_error != 0) bp->b_cflags |= BC_INVAL;

    bool queued = false;
    if (bp->b_cflags & BC_VFLUSH) {
        // Flushed where it lay on the LRU queue: a clean result stays there.
        bp->b_cflags &= ~BC_VFLUSH;
        if ((bp->b_cflags & (BC_INVAL | BC_AGE)) == 0 && (bp->b_flags & B_LOCKED) == 0 && bp->b_error == 0)
            queued = true;
        else if (bp->b_freelistindex >= 0)
            bremfree(bp);
    }
    if (!queued) {
        if (bp->b_bufsize <= 0 || (bp->b_cflags & BC_INVAL)) {
            if (bp->b_flags & B_LOCKED) {
                struct mount* mp = buf_mount(bp->b_vp);
                if (journaled_mount(mp)) mp->mnt_wapbl_op->wo_wapbl_remove_buf(mp->mnt_wapbl, bp);
            }
            // Saved because brelvp changes b_objlock to buffer_lock while the old lock is still
            // held.
            kmutex_t* lock = bp->b_objlock;
            mutex_enter(lock);
            // BO_DELWRI goes first so that reassignbuf files the buffer as clean; brelvp can then
            // take the vnode off the syncer's worklist if nothing else is dirty.
            bp->b_oflags &= ~(BO_DONE | BO_DELWRI);
            if (bp->b_vp != nullptr) {
                reassignbuf(bp, bp->b_vp);
                brelvp(bp);
            }
            mutex_exit(lock);
            // At the head, so memory without useful contents is reused first. The header may stay
            // hashed with BC_INVAL set; getnewbuf unhashes it.
            if (bp->b_bufsize > 0) binsfree(bp, &bufqueues[BQ_AGE], true);
        } else if (bp->b_flags & B_LOCKED) {
            binsfree(bp, &bufqueues[BQ_LOCKED], false);
        } else if ((bp->b_cflags & BC_AGE) == 0) {
            binsfree(bp, &bufqueues[BQ_LRU], false);
        } else {
            binsfree(bp, &bufqueues[BQ_AGE], false);
        }
    }
    bp->b_cflags &= ~(BC_AGE | BC_BUSY | BC_NOCACHE);
    bp->b_flags &= ~B_ASYNC;
    // All sleepers wake and compete, each going back to its lookup after bbusy.
    cv_broadcast(&bp->b_busy);
    // A header without memory is of no use to the cache. Unhashed, it can gain no new waiters, and
    // the last reference frees it.
    if (bp->b_bufsize <= 0) {
        hash_remove(bp);
        brele(bp);
    }
}

void brelse(struct buf* bp, int set) {
    mutex_enter(&bufcache_lock);
    brelsel(bp, set);
    mutex_exit(&bufcache_lock);
}

// Gives a busy buffer, off the free queues, room for size bytes. ENOMEM comes only to the page
// daemon, and by then b_bcount is already changed while b_data and b_bufsize are not.
int allocbuf(struct buf* bp, int size, int preserve) {
    const int oldsize = bp->b_bufsize;
    const int oldcount = bp->b_bcount;
    bp->b_bcount = size;
    const int desired = buf_roundsize(size);
    // Same pool, so only the valid length changes: going from 3000 to 4000 bytes stays at 4096 and
    // moves no memory.
    if (desired == oldsize) {
        allocbuf_journal(bp, oldsize, oldcount);
        return 0;
    }
    void* addr = buf_malloc(desired);
    if (addr == nullptr) return ENOMEM;
    // Copies the smaller of the two sizes, so shrinking cuts the data. The new memory is obtained
    // before the old is returned, because the copy needs both.
    if (preserve && bp->b_data != nullptr) memcpy(addr, bp->b_data, static_cast<size_t>(oldsize < desired ? oldsize : desired));
    if (bp->b_data != nullptr && oldsize > 0) buf_mrelease(bp->b_data, oldsize);
    bp->b_data = addr;
    bp->b_bufsize = desired;

    mutex_enter(&bufcache_lock);
    // Added before it is subtracted: the sum is unsigned, and desired - oldsize alone would wrap
    // when shrinking.
    bufmem = bufmem + static_cast<u_long>(desired) - static_cast<u_long>(oldsize);
    if (bufmem > bufmem_hiwater) {
        // Entered only above the high mark, but it continues while anything is releasable, which
        // between the marks includes the whole age queue. The lock is dropped now and then so that
        // a long trim does not hold up the CPU.
        while (buf_canrelease() != 0) {
            if (curcpu()->ci_want_resched) {
                mutex_exit(&bufcache_lock);
                preempt();
                mutex_enter(&bufcache_lock);
            }
            if (buf_trim() == 0) break;
        }
    }
    mutex_exit(&bufcache_lock);
    allocbuf_journal(bp, oldsize, oldcount);
    return 0;
}

// Call with bufcache_lock held; it can be dropped and retaken inside. Stops at the low mark, when
// n bytes are freed, or when buf_trim returns 0, so the result may be less than n, or more, since
// whole buffers go.
int buf_drain(int n) {
    int size = 0;
    while (size < n && bufmem > bufmem_lowater) {
        const int freed = buf_trim();
        if (freed <= 0) break;
        size += freed;
    }
    return size;
}

// Returns the block's buffer busy, with contents valid only if BO_DONE or BO_DELWRI is set. NULL
// means that the wait for a busy buffer failed or timed out, or that the page daemon found no
// memory.
struct buf* getblk(struct vnode* vp, int64_t blkno, int size, int slpflag, int slptimeo) {
    struct buf* bp;
    int preserve;
    mutex_enter(&bufcache_lock);
    for (;;) {
        bp = incore(vp, blkno);
        if (bp != nullptr) {
            const int error = bbusy(bp, (slpflag & BUF_SLP_CATCH) != 0, slptimeo, nullptr);
            if (error == EPASSTHROUGH) continue;
            if (error != 0) {
                mutex_exit(&bufcache_lock);
                return nullptr;
            }
            bremfree(bp);
            preserve = 1;
            break;
        }
        bp = getnewbuf(slpflag, slptimeo, false);
        // getnewbuf may have slept or started a write, and the block may have been cached since,
        // so the search starts again.
        if (bp == nullptr) continue;
        if (incore(vp, blkno) != nullptr) {
            // Another thread cached the block while the lock was down.
            brelsel(bp, 0);
            continue;
        }
        // The buffer is already busy when it becomes findable, so others looking for this block
        // sleep in bbusy until its holder releases it.
        hash_insert(bufhashbucket(vp, blkno), bp);
        bp->b_blkno = bp->b_lblkno = bp->b_rawblkno = blkno;
        mutex_enter(vp->v_interlock);
        bgetvp(vp, bp);
        mutex_exit(vp->v_interlock);
        preserve = 0;
        break;
    }
    mutex_exit(&bufcache_lock);
    // A buffer locked by the journal keeps its present size. For the rest, preserve keeps the
    // contents of a cached block through a change of size.
    if ((bp->b_flags & B_LOCKED) == 0 && allocbuf(bp, size, preserve) != 0) {
        mutex_enter(&bufcache_lock);
        // Unhashed first, so that no lookup can find a block whose memory could not be had.
        hash_remove(bp);
        brelsel(bp, BC_INVAL);
        mutex_exit(&bufcache_lock);
        return nullptr;
    }
    bp->b_prio = BPRIO_DEFAULT;
    return bp;
}

// A scratch buffer with no vnode and no block. BC_INVAL makes brelsel discard its contents on
// release. Both loops repeat until they succeed, so it never returns NULL.
struct buf* geteblk(int size) {
    mutex_enter(&bufcache_lock);
    struct buf* bp;
    while ((bp = getnewbuf(0, 0, false)) == nullptr) {
    }
    bp->b_cflags |= BC_INVAL;
    hash_insert(&invalhash, bp);
    mutex_exit(&bufcache_lock);
    while (allocbuf(bp, size, 0) != 0) {
    }
    return bp;
}

int bread(struct vnode* vp, int64_t blkno, int size, kauth_cred_t cred, int flags, struct buf** bpp) {
    return breadn(vp, blkno, size, nullptr, nullptr, 0, cred, flags, bpp);
}

int breadn(struct vnode* vp, int64_t blkno, int size, int64_t* rablks, int* rasizes, int nrablks,
           kauth_cred_t, int flags, struct buf** bpp) {
    struct buf* bp = bio_doread(vp, blkno, size, false);
    *bpp = nullptr;
    if (bp == nullptr) return ENOMEM;
    // The read-aheads start before the wait for the main block, so they overlap with it. A block
    // cached between the check and bio_doread does no harm: bio_doread releases it or waits for
    // it.
    for (int i = 0; i < nrablks; i++) {
        mutex_enter(&bufcache_lock);
        const bool cached = incore(vp, rablks[i]) != nullptr;
        mutex_exit(&bufcache_lock);
        if (!cached) (void)bio_doread(vp, rablks[i], rasizes[i], true);
    }
    int error = biowait(bp);
    // A caller that will modify the block has fscow_run called before it gets the buffer; if that
    // fails, the buffer is released and *bpp stays null.
    if (error == 0 && (flags & B_MODIFY)) error = fscow_run(bp, true);
    if (error != 0) {
        brelse(bp, 0);
        return error;
    }
    *bpp = bp;
    return 0;
}

int bwrite(struct buf* bp) {
    struct vnode* vp = bp->b_vp;
    struct mount* mp = buf_mount(vp);
    // The write joins the transaction through bdwrite and 0 is returned before anything reaches
    // the disk. The journal's own writes are excepted, or they would go round in the transaction
    // for ever.
    if (journaled_mount(mp) && !journal_own(mp, bp)) {
        bdwrite(bp);
        return 0;
    }
    // Read now: once an asynchronous request is started, biodone2 may release the buffer, and bp
    // must not be looked at again.
    const bool sync = (bp->b_flags & B_ASYNC) == 0;
    if (sync && mp != nullptr && (mp->mnt_flag & MNT_ASYNC)) {
        bdwrite(bp);
        return 0;
    }
    if (mp != nullptr) {
        if (sync) mp->mnt_stat.f_syncwrites++;
        else mp->mnt_stat.f_asyncwrites++;
    }
    bp->b_error = 0;
    bp->b_flags &= ~B_READ;
    if (bp->b_oflags & BO_DELWRI) {
        // Leaving the dirty list needs bufcache_lock, taken before b_objlock. This branch does not
        // charge the thread, since bdwrite did so when it made the buffer dirty.
        mutex_enter(&bufcache_lock);
        mutex_enter(bp->b_objlock);
        bp->b_oflags &= ~(BO_DONE | BO_DELWRI);
        reassignbuf(bp, vp);
        mutex_exit(&bufcache_lock);
    } else {
        lwp_count_out();
        mutex_enter(bp->b_objlock);
        bp->b_oflags &= ~(BO_DONE | BO_DELWRI);
    }
    // Raised before the request starts and under the vnode's interlock, so a fast completion
    // cannot come ahead of it and vflushbuf's wait sees the write.
    if (vp != nullptr) vp->v_numoutput++;
    mutex_exit(bp->b_objlock);

    bp->b_prio = sync ? BPRIO_TIMECRITICAL : BPRIO_TIMELIMITED;
    (void)VOP_STRATEGY(vp, bp);
    if (!sync) return 0;
    const int error = biowait(bp);
    brelse(bp, 0);
    return error;
}

int vn_bwrite(void* v) { return bwrite(static_cast<struct vop_bwrite_args*>(v)->a_bp); }

void bawrite(struct buf* bp) {
    bp->b_flags |= B_ASYNC;
    (void)VOP_BWRITE(bp->b_vp, bp);
}

void bdwrite(struct buf* bp) {
    // Tape gets its writes at once, in the order they are made, instead of whenever a flush
    // reaches them.
    if (bdev_type(bp->b_dev) == DEVSW_TAPE) {
        bawrite(bp);
        return;
    }
    struct mount* mp = buf_mount(bp->b_vp);
    // Registered while the buffer is still busy and before brelse, which looks at B_LOCKED to
    // choose the queue.
    if (journaled_mount(mp) && !journal_own(mp, bp)) mp->mnt_wapbl_op->wo_wapbl_add_buf(mp->mnt_wapbl, bp);
    if ((bp->b_oflags & BO_DELWRI) == 0) {
        mutex_enter(&bufcache_lock);
        mutex_enter(bp->b_objlock);
        // Set before reassignbuf, which reads it to choose the dirty list. A buffer that is
        // already dirty is on that list, so it is neither moved nor charged again.
        bp->b_oflags |= BO_DELWRI;
        lwp_count_out();  // the write is paid for now
        reassignbuf(bp, bp->b_vp);
        mutex_exit(&bufcache_lock);
    } else {
        mutex_enter(bp->b_objlock);
    }
    // From here only BO_DELWRI shows that the contents are valid; bio_doread and biowait test both
    // flags for this reason.
    bp->b_oflags &= ~BO_DONE;
    mutex_exit(bp->b_objlock);
    brelse(bp, 0);
}

void (*biodone_vfs)(struct buf*) = biodone;

// Called once for each request when its I/O ends. In interrupt context the buffer is only queued
// on this CPU, since biodone2 takes locks and runs callbacks that belong in a softer context.
void biodone(struct buf* bp) {
    if (!cpu_intr_p()) {
        biodone2(bp);
        return;
    }
    const int s = splvm();
    auto q = completion_queue_of(curcpu());
    // A null tqh_last means that this CPU's queue has never been used; it is initialised on first
    // use.
    if (curcpu()->ci_data.cpu_biodone.tqh_last == nullptr) q.init();
    q.insert_tail(bp);
    softint_schedule(biodone_sih);
    splx(s);
}

// A delayed write also ends the wait: no I/O is pending for it, so a read that found a dirty
// cached block would otherwise sleep for ever. The buffer stays busy and the caller releases it.
int biowait(struct buf* bp) {
    mutex_enter(bp->b_objlock);
    while ((bp->b_oflags & (BO_DONE | BO_DELWRI)) == 0) cv_wait(&bp->b_done, bp->b_objlock);
    mutex_exit(bp->b_objlock);
    return bp->b_error;
}

// Prepares bp to carry size bytes of mbp, starting at offset. The master's b_resid must hold the
// total before the first piece completes, as nestiobuf_done counts it down.
void nestiobuf_setup(struct buf* mbp, struct buf* bp, int offset, size_t size) {
    struct vnode* vp = mbp->b_vp;
    bp->b_vp = vp;
    bp->b_dev = mbp->b_dev;
    bp->b_objlock = mbp->b_objlock;
    bp->b_cflags = BC_BUSY;
    bp->b_flags = B_ASYNC | (mbp->b_flags & B_READ);
    bp->b_iodone = nestiobuf_iodone;
    bp->b_data = static_cast<char*>(mbp->b_data) + offset;
    // b_bufsize records what was asked; nestiobuf_iodone compares the result with it to find short
    // transfers.
    bp->b_resid = bp->b_bcount = bp->b_bufsize = static_cast<int>(size);
    bp->b_private = mbp;
    bp->b_prio = mbp->b_prio;
    if ((bp->b_flags & B_READ) == 0 && vp != nullptr) {
        mutex_enter(vp->v_interlock);
        // Each written piece counts as an output of its own, as biodone2 calls vwakeup once for
        // each.
        vp->v_numoutput++;
        mutex_exit(vp->v_interlock);
    }
}

void nestiobuf_done(struct buf* mbp, int donebytes, int error) {
    if (donebytes == 0) return;
    mutex_enter(mbp->b_objlock);
    if (mbp->b_resid < donebytes) panic("nestiobuf_done: %d bytes done of %d left", donebytes, mbp->b_resid);
    // A master of 65536 bytes in two halves goes to 32768 and then 0, in whichever order they
    // finish. Only the call that reaches 0 completes it.
    mbp->b_resid -= donebytes;
    if (error != 0) mbp->b_error = error;
    if (mbp->b_resid != 0) {
        mutex_exit(mbp->b_objlock);
        return;
    }
    // With any piece failed, the whole transfer is reported as not done, since the pieces may have
    // finished in any order. The last error recorded is the one kept.
    if (mbp->b_error != 0) mbp->b_resid = mbp->b_bcount;
    mutex_exit(mbp->b_objlock);
    biodone(mbp);
}

// Waits for writes in progress to drain and returns how many were left. Only passes without a new
// lowest count use up the 20 tries, and each such pass lengthens the sleep: with hz at 100, 4
// ticks after the first, 8 after the second.
int buf_syncwait(void) {
    int nbusy = 0, lowest = 0;
    for (int iter = 0; iter < 20;) {
        nbusy = 0;
        mutex_enter(&bufcache_lock);
        for (u_long i = 0; i <= bufhash; i++) {
            for (struct buf* bp : hash_chain(bufhashtbl[i])) {
                if ((bp->b_cflags & (BC_BUSY | BC_INVAL)) == BC_BUSY && (bp->b_flags & B_READ) == 0) nbusy++;
            }
        }
        mutex_exit(&bufcache_lock);
        if (nbusy == 0) break;
        if (lowest == 0 || nbusy < lowest) lowest = nbusy;
        else iter++;
        kern::printf("%d ", nbusy);
        const int t = hz / 25 * iter;
        (void)kpause("bflush", false, t > 1 ? t : 1, nullptr);
    }
    return nbusy;
}

// ----- a vnode's buffers -----

int vinvalbuf(struct vnode* vp, int flags, kauth_cred_t cred, struct lwp*, bool catch_p, int slptimeo) {
    // VOP_PUTPAGES is entered with the interlock held and releases it, which is why the error
    // returns do not unlock.
    mutex_enter(vp->v_interlock);
    int error;
    if (flags & V_SAVE) {
        error = VOP_PUTPAGES(vp, 0, 0, PGO_ALLPAGES | PGO_CLEANIT | PGO_SYNCIO | PGO_FREE | PGO_RECLAIM);
        if (error != 0) return error;
        error = VOP_FSYNC(vp, cred, FSYNC_WAIT | FSYNC_RECLAIM, 0, 0);
        if (error != 0) return error;
    } else {
        error = VOP_PUTPAGES(vp, 0, 0, PGO_ALLPAGES | PGO_SYNCIO | PGO_FREE);
        if (error != 0) return error;
    }

    mutex_enter(&bufcache_lock);
// bbusy slept with the lock down, so the saved next buffer may have gone; both lists are gone
// through again from the start.
restart:
    for (struct buf* bp : vnode_bufs(vp->v_dirtyblkhd).safe()) {
        error = bbusy(bp, catch_p, slptimeo, nullptr);
        if (error == EPASSTHROUGH) goto restart;
        if (error != 0) {
            mutex_exit(&bufcache_lock);
            return error;
        }
        // The buffer was made busy without bremfree. BC_VFLUSH tells brelsel that it may still be
        // on a free queue, and BC_INVAL makes brelsel take it off and detach it from the vnode.
        brelsel(bp, BC_INVAL | BC_VFLUSH);
    }
    for (struct buf* bp : vnode_bufs(vp->v_cleanblkhd).safe()) {
        error = bbusy(bp, catch_p, slptimeo, nullptr);
        if (error == EPASSTHROUGH) goto restart;
        if (error != 0) {
            mutex_exit(&bufcache_lock);
            return error;
        }
        if ((bp->b_oflags & BO_DELWRI) && (flags & V_SAVE)) {
            // Dirtied behind the flush: written before it goes.
            bp->b_cflags |= BC_BUSY | BC_VFLUSH;
            mutex_exit(&bufcache_lock);
            (void)VOP_BWRITE(bp->b_vp, bp);
            mutex_enter(&bufcache_lock);
            goto restart;
        }
        brelsel(bp, BC_INVAL | BC_VFLUSH);
    }
    mutex_exit(&bufcache_lock);
    return 0;
}

int vtruncbuf(struct vnode* vp, int64_t lbn, bool catch_p, int slptimeo) {
    const int bshift = vp->v_mount != nullptr ? vp->v_mount->mnt_fs_bshift : kDevBshift;
    // Rounded up to a page, so a page that also holds bytes before the cut stays. With 512-byte
    // blocks and 4 KiB pages, lbn 3 is byte 1536 and pages go from 4096 on; lbn 8 is 4096 exactly
    // and stays there.
    const uint64_t off = ((static_cast<uint64_t>(lbn) << bshift) + PAGE_SIZE - 1) & ~static_cast<uint64_t>(PAGE_MASK);
    mutex_enter(vp->v_interlock);
    int error = VOP_PUTPAGES(vp, off, 0, PGO_FREE | PGO_SYNCIO);
    if (error != 0) return error;

    mutex_enter(&bufcache_lock);
restart:
    struct buflists* const lists[] = {&vp->v_dirtyblkhd, &vp->v_cleanblkhd};
    for (struct buflists* list : lists) {
        for (struct buf* bp : vnode_bufs(*list).safe()) {
            // Blocks before the cut are kept, negative block numbers among them when lbn is not
            // negative.
            if (bp->b_lblkno < lbn) continue;
            error = bbusy(bp, catch_p, slptimeo, nullptr);
            if (error == EPASSTHROUGH) goto restart;
            if (error != 0) {
                mutex_exit(&bufcache_lock);
                return error;
            }
            brelsel(bp, BC_INVAL | BC_VFLUSH);
        }
    }
    mutex_exit(&bufcache_lock);
    return 0;
}

int vflushbuf(struct vnode* vp, int flags) {
    const bool sync = (flags & FSYNC_WAIT) != 0;
    const int pflags = PGO_CLEANIT | PGO_ALLPAGES | (sync ? PGO_SYNCIO : 0) | ((flags & FSYNC_LAZY) ? PGO_LAZY : 0);
    mutex_enter(vp->v_interlock);
    (void)VOP_PUTPAGES(vp, 0, 0, pflags);

    for (;;) {
        mutex_enter(&bufcache_lock);
        struct buf* bp = nullptr;
        for (struct buf* x : vnode_bufs(vp->v_dirtyblkhd)) {
            // Busy buffers are passed over, not waited for. One being written shows up in
            // v_numoutput, which the synchronous case waits on below.
            if ((x->b_cflags & BC_BUSY) == 0) {
                bp = x;
                break;
            }
        }
        if (bp != nullptr) {
            if ((bp->b_oflags & BO_DELWRI) == 0) panic("vflushbuf: not dirty, bp %p", bp);
            // Busy but left on its free queue: BC_VFLUSH lets brelsel leave a cleanly written
            // buffer at its old place in the LRU order.
            bp->b_cflags |= BC_BUSY | BC_VFLUSH;
            mutex_exit(&bufcache_lock);
            if (bp->b_vp == vp || !sync) {
                bawrite(bp);
            } else {
                const int error = bwrite(bp);
                if (error != 0) return error;
            }
            // The lock was down for the write, so the dirty list is searched again from its head.
            // The written buffer has left it by then.
            continue;
        }
        mutex_exit(&bufcache_lock);
        if (!sync) return 0;
        // With all writes started, wait for their count to reach 0 and then look at the dirty list
        // again: a buffer dirtied or released meanwhile sends the loop round once more.
        mutex_enter(vp->v_interlock);
        while (vp->v_numoutput != 0) cv_wait(&vp->v_cv, vp->v_interlock);
        const bool dirty = !vnode_bufs(vp->v_dirtyblkhd).empty();
        mutex_exit(vp->v_interlock);
        if (!dirty) return 0;
        vprint("vflushbuf: dirty", vp);
    }
}

// bgetvp, brelvp and reassignbuf run under the vnode's interlock, which is
// (or becomes) the buffer's b_objlock: one mutex under two names, which
// the analysis cannot tell apart, so these three are not analysed.
void bgetvp(struct vnode* vp, struct buf* bp) NO_THREAD_SAFETY_ANALYSIS {
    // Each attached buffer holds the vnode, so it cannot go away while it has buffers; brelvp
    // gives the hold back.
    vholdl(vp);
    bp->b_vp = vp;
    bp->b_dev = (vp->v_type == VBLK || vp->v_type == VCHR) ? spec_node_getrdev(vp) : NODEV;
    bufinsvn(bp, &vp->v_cleanblkhd);
    bp->b_objlock = vp->v_interlock;
}

// The vnode leaves the syncer's wheel when nothing of it is dirty.
static void vn_maybe_off_worklist(struct vnode* vp) REQUIRES(*vp->v_interlock) {
    if ((vp->v_iflag & VI_ONWORKLST) && vp->v_uobj.uo_npages == 0 && vnode_bufs(vp->v_dirtyblkhd).empty()) {
        // Called after a buffer has left its list, so that the last dirty one no longer counts.
        // Cached pages also keep the vnode on the worklist.
        vp->v_iflag &= ~VI_WRMAPDIRTY;
        vn_syncer_remove_from_worklist(vp);
    }
}

void brelvp(struct buf* bp) NO_THREAD_SAFETY_ANALYSIS {
    struct vnode* vp = bp->b_vp;
    if (vp == nullptr) panic("brelvp: %p has no vnode", bp);
    bufremvn(bp);
    vn_maybe_off_worklist(vp);
    bp->b_objlock = &buffer_lock;
    bp->b_vp = nullptr;
    // Last, because it gives up the hold that kept vp alive for this buffer. The caller still has
    // the interlock to release and needs its own pointer to it.
    holdrelel(vp);
}

// Files bp by its BO_DELWRI flag, which the caller must change first. The vnode joins the syncer's
// worklist with its first dirty buffer and leaves it when nothing dirty or paged remains.
void reassignbuf(struct buf* bp, struct vnode* vp) NO_THREAD_SAFETY_ANALYSIS {
    bufremvn(bp);
    struct buflists* list;
    if (bp->b_oflags & BO_DELWRI) {
        list = &vp->v_dirtyblkhd;
        if ((vp->v_iflag & VI_ONWORKLST) == 0) {
            // How long the data may stay in memory depends on the vnode: directories and devices
            // with a mounted file system have delays of their own.
            int delay = filedelay;
            if (vp->v_type == VDIR) delay = dirdelay;
            else if (vp->v_type == VBLK && spec_node_getmountedfs(vp) != nullptr) delay = metadelay;
            if (vp->v_mount == nullptr || (vp->v_mount->mnt_flag & MNT_ASYNC) == 0)
                vn_syncer_add_to_worklist(vp, delay);
        }
    } else {
        list = &vp->v_cleanblkhd;
        vn_maybe_off_worklist(vp);
    }
    bufinsvn(bp, list);
}

// Takes no lock, so it can be called with the system stopped, but on a running one the fields may
// change between lines.
void vfs_buf_print(struct buf* bp, int, void (*pr)(const char*, ...)) {
    char flags[1024];
    pr("  vp %p lblkno 0x%llx blkno 0x%llx rawblkno 0x%llx dev 0x%x\n", bp->b_vp,
       static_cast<unsigned long long>(bp->b_lblkno), static_cast<unsigned long long>(bp->b_blkno),
       static_cast<unsigned long long>(bp->b_rawblkno), static_cast<unsigned>(bp->b_dev));
    (void)snprintb(flags, sizeof flags, buf_flagbits, bp->b_flags | bp->b_cflags | bp->b_oflags);
    pr("  error %d flags 0x%s\n", bp->b_error, flags);
    pr("  bufsize 0x%lx bcount 0x%lx resid 0x%lx\n", static_cast<long>(bp->b_bufsize),
       static_cast<long>(bp->b_bcount), static_cast<long>(bp->b_resid));
    pr("  data %p saveaddr %p\n", bp->b_data, bp->b_saveaddr);
    pr("  iodone %p objlock %p\n", reinterpret_cast<void*>(bp->b_iodone), static_cast<void*>(bp->b_objlock));
}

}  // extern "C"
