// The concatenated disk (dev/ccdvar.h).  A unit record exists from the
// first use of its device number until it is unconfigured.  Configuring
// opens the components, builds the interleave table and starts the
// unit's thread; a request is cut into one piece per component range it
// covers, and completes when its last piece does, failed as a whole when
// any piece failed.

#include "dev/ccdvar.h"

#include "dev/dkvar.h"
#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/conf.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/select.h"
#include "sys/spl.h"
#include "sys/stat.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/specfs/specdev.h"

extern "C" {
// Guards the unit list, sc_refs and the setting of sc_gone. Where locks nest, the order is
// sc_cfglock, then ccd_lock, then sc_iolock; taking them the other way round could deadlock
// against an unconfigure or a sysctl reader.
kmutex_t ccd_lock;
}

namespace {

using unit_list = ilist<&ccd_softc::sc_link>;

constexpr int kThreadPriority = 123;  // block I/O
// 2^32 blocks of 512 bytes are 2 TiB; ccdinit refuses a component of exactly that size as well as
// larger ones.
constexpr uint64_t kMaxComponentBlocks = 1ull << 32;
constexpr int kCtlKern = 1;

// Units, newest first (ccd_lock).
struct ccd_softc* ccds;
// Holds the ccd_compbuf records, one for each piece in flight: ccdstart takes them out and
// ccdiodone puts them back.
pool_cache_t ccd_cache;

// The bit is set as the last step of ccdinit and cleared as the first step of an unconfigure, both
// under sc_iolock. A test made without that lock is just an early answer; ccdstrategy tests again
// while holding it.
bool inited(const struct ccd_softc* cs) { return (cs->sc_flags & CCDF_INITED) != 0; }

void ccd_free(struct ccd_softc* cs);

// The unit with this number if it exists; ccd_lock held.
struct ccd_softc* find_locked(int unit) {
    for (struct ccd_softc* cs : unit_list(ccds))
        if (cs->sc_unit == unit) return cs;
    return nullptr;
}

// The unit with this number, made when there is none; ccd_lock held.
struct ccd_softc* make_locked(int unit) {
    if (unit < 0) return nullptr;
    if (struct ccd_softc* cs = find_locked(unit)) return cs;
    // The zeroed record is an unconfigured unit: no flags, no components, no references, sc_gone
    // false. The allocation may sleep with ccd_lock held, which keeps two callers from making the
    // same unit twice.
    auto* cs = static_cast<struct ccd_softc*>(kmem_zalloc(sizeof(struct ccd_softc), KM_SLEEPOK));
    cs->sc_unit = unit;
    kern::snprintf(cs->sc_xname, sizeof cs->sc_xname, "ccd%d", unit);
    mutex_init(&cs->sc_cfglock, MUTEX_DEFAULT, SPL_NONE);
    cs->sc_iolock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    cv_init(&cs->sc_stopcv, "ccdstop");
    cv_init(&cs->sc_pushcv, "ccdthr");
    disk_init(&cs->sc_dkdev, cs->sc_xname, nullptr);
    // The record goes on the list after its locks and condition variables are set up, so whoever
    // finds it can use them at once.
    unit_list(ccds).insert_head(cs);
    return cs;
}

// The unit of a device number, made if need be, held for the life of an
// entry point: an unconfigure meanwhile takes it off the list but leaves
// it to the last holder to free.
class unit_ref {
public:
    // Looking up a number is enough to create its record, which is how a unit that has never been
    // configured can be opened and then given CCDIOCSET. A negative number leaves cs_ null, and
    // each entry point has to test for that.
    explicit unit_ref(dev_t dev) {
        mutex_guard g(&ccd_lock);
        cs_ = make_locked(static_cast<int>(DISKUNIT(dev)));
        if (cs_ != nullptr) cs_->sc_refs++;
    }
    ~unit_ref() {
        if (cs_ == nullptr) return;
        bool last;
        {
            mutex_guard g(&ccd_lock);
            // Once sc_gone is set the unit is off the list and can gain no new reference, so a
            // count that reaches zero here stays zero and the free can safely wait until ccd_lock
            // is dropped.
            last = --cs_->sc_refs == 0 && cs_->sc_gone;
        }
        if (last) ccd_free(cs_);
    }
    // A copy would drop the same reference a second time and free the unit under another holder.
    unit_ref(const unit_ref&) = delete;
    unit_ref& operator=(const unit_ref&) = delete;
    struct ccd_softc* get() const { return cs_; }

private:
    struct ccd_softc* cs_;
};

// ---- Layout.

// The component, its block and the bytes the piece at unit block bn may
// span.  bn lies below sc_size.
struct piece {
    int comp;
    // In 512-byte blocks from the start of the component, while maxbytes is in bytes.
    int64_t cbn;
    int64_t maxbytes;
};

// Pure arithmetic on the layout, without locks: ccdstart calls it while the disk is marked busy,
// and an unconfigure waits for that to end before it frees the tables.
piece map_block(const struct ccd_softc* cs, int64_t bn) {
    if (cs->sc_ileave == 0) {
        int64_t cbn = bn;
        unsigned c = 0;
        // Walks the components, taking each one's size off the block number until it fits. With
        // components of 100 and 50 blocks, block 120 gives component 1, block 20, and room for the
        // remaining 30 blocks, 15360 bytes.
        for (; c < cs->sc_ncomp; c++) {
            const int64_t sz = static_cast<int64_t>(cs->sc_comp[c].cc_size);
            if (cbn < sz) break;
            cbn -= sz;
        }
        // Reached when bn is at or past the sum of the sizes; clip_to_unit in ccdstart keeps such
        // blocks out.
        if (c == cs->sc_ncomp) panic("ccdstart: block %lld beyond the unit", static_cast<long long>(bn));
        return {static_cast<int>(c), cbn, (static_cast<int64_t>(cs->sc_comp[c].cc_size) - cbn) * DEV_BSIZE};
    }
    // Example with an interleave of 32 and two equal components: block 100 is offset 4 in stripe
    // 3. Stripe 3 falls on ie_index[3 % 2], component 1, as that component's stripe 3 / 2 = 1, so
    // the piece starts at block 1 * 32 + 4 = 36 and may span 28 blocks, 14336 bytes.
    const int64_t ileave = cs->sc_ileave;
    const int64_t cboff = bn % ileave;
    const int64_t stripe = bn / ileave;
    // The scan stops at the first region that begins after the stripe, or at the zeroed entry that
    // ends the table, and the step back then lands on the region holding the stripe. Without the
    // spare entry a full table would be overrun.
    const struct ccd_itab_entry* ii = cs->sc_itab;
    while (ii->ie_ndisk != 0 && ii->ie_startblk <= stripe) ii++;
    if (ii == cs->sc_itab) panic("ccdstart: no region for block %lld", static_cast<long long>(bn));
    ii--;
    const int64_t off = stripe - ii->ie_startblk;
    int comp;
    int64_t cstripe;
    // With one component there is nothing to rotate over, and its stripes simply follow each
    // other; the general formula would give the same result with two divisions more.
    if (ii->ie_ndisk == 1) {
        comp = ii->ie_index[0];
        cstripe = ii->ie_startoff + off;
    } else {
        comp = ii->ie_index[off % ii->ie_ndisk];
        cstripe = ii->ie_startoff + off / ii->ie_ndisk;
    }
    // A piece stops at the end of its stripe, because the next stripe of the unit may lie on
    // another component.
    return {comp, cstripe * ileave + cboff, (ileave - cboff) * DEV_BSIZE};
}

void free_itab(struct ccd_softc* cs) {
    if (cs->sc_itab == nullptr) return;
    // The bound is inclusive because the table has sc_ncomp + 1 entries. Entries that were not
    // filled have a null index and are skipped. sc_ncomp must still hold the value the table was
    // built with, so callers clear it afterwards.
    for (unsigned i = 0; i <= cs->sc_ncomp; i++)
        if (cs->sc_itab[i].ie_index != nullptr) kmem_free(cs->sc_itab[i].ie_index, cs->sc_itab[i].ie_indexsz);
    kmem_free(cs->sc_itab, sizeof(struct ccd_itab_entry) * (cs->sc_ncomp + 1));
    cs->sc_itab = nullptr;
}

int* alloc_index(struct ccd_itab_entry* ii, int n) {
    // The size is kept with the array because kmem_free has to be given it again.
    ii->ie_indexsz = sizeof(int) * static_cast<size_t>(n);
    ii->ie_index = static_cast<int*>(kmem_zalloc(ii->ie_indexsz, KM_SLEEPOK));
    return ii->ie_index;
}

// Every region ends where its smallest component does; the regions
// after it stripe over the components that are longer still.
void make_itab(struct ccd_softc* cs) {
    const unsigned n = cs->sc_ncomp;
    // One entry more than there are components: each region uses up at least one component size,
    // so at least one zeroed entry is left to end the table.
    cs->sc_itab = static_cast<struct ccd_itab_entry*>(kmem_zalloc(sizeof(struct ccd_itab_entry) * (n + 1), KM_SLEEPOK));
    // Without interleave each component is a region of its own, starting at the sum of the sizes
    // before it. ie_startblk counts blocks here, but stripes in the interleaved table below.
    if (cs->sc_ileave == 0) {
        int64_t bn = 0;
        for (unsigned i = 0; i < n; i++) {
            struct ccd_itab_entry* ii = &cs->sc_itab[i];
            ii->ie_ndisk = 1;
            alloc_index(ii, 1)[0] = static_cast<int>(i);
            ii->ie_startblk = bn;
            ii->ie_startoff = 0;
            bn += static_cast<int64_t>(cs->sc_comp[i].cc_size);
        }
        return;
    }
    // Example with an interleave of 32 and components of 64, 128 and 128 blocks: the first region
    // starts at stripe 0 over all three and takes 3 * 64 = 192 blocks. The second starts at stripe
    // 192 / 32 = 6, at stripe 2 of components 1 and 2, and takes 2 * 64 more. The third pass finds
    // nothing longer than 128 and stops.
    uint64_t size = 0;
    int64_t bn = 0, lbn = 0;
    for (unsigned e = 0; e < n; e++) {
        struct ccd_itab_entry* ii = &cs->sc_itab[e];
        int smallest = -1;
        for (unsigned c = 0; c < n; c++) {
            const uint64_t sz = cs->sc_comp[c].cc_size;
            // Looks for the shortest component that reaches beyond the regions made so far.
            // Components of equal size end in the same region, so there can be fewer regions than
            // components.
            if (sz > size && (smallest < 0 || sz < cs->sc_comp[smallest].cc_size)) smallest = static_cast<int>(c);
        }
        if (smallest < 0) break;
        const uint64_t ssize = cs->sc_comp[smallest].cc_size;
        // The division is exact, as ccdinit has trimmed each size to a multiple of the interleave.
        ii->ie_startblk = bn / cs->sc_ileave;
        ii->ie_startoff = lbn;
        int count = 0;
        for (unsigned c = 0; c < n; c++)
            if (cs->sc_comp[c].cc_size >= ssize) count++;
        // The components are listed in ascending order, and that order is the rotation map_block
        // follows. Changing it would move the data of existing units.
        int* index = alloc_index(ii, count);
        int k = 0;
        for (unsigned c = 0; c < n; c++)
            if (cs->sc_comp[c].cc_size >= ssize) index[k++] = static_cast<int>(c);
        ii->ie_ndisk = count;
        // The region adds only the part of each component between the previous end and this one;
        // size and lbn then carry that end into the next pass, in blocks and in stripes.
        bn += static_cast<int64_t>(count) * static_cast<int64_t>(ssize - size);
        lbn = static_cast<int64_t>(ssize / static_cast<uint64_t>(cs->sc_ileave));
        size = ssize;
    }
}

// ---- Labels.

void ccdgetdefaultlabel(struct ccd_softc* cs, struct disklabel* lp) {
    // Built purely from the unit's size and the geometry set in ccdinit, without reading the disk,
    // so it also serves when no label can be read.
    const struct ccd_geom* g = &cs->sc_geom;
    struct disk_geom dg = {};
    dg.sectors_per_unit = cs->sc_size;
    dg.sector_size = g->ccg_secsize;
    dg.sectors_per_track = g->ccg_nsectors;
    dg.tracks_per_cylinder = g->ccg_ntracks;
    dg.cylinders_per_unit = g->ccg_ncylinders;
    dk_fake_label(lp, &dg, "ccd", DTYPE_CCD);
}

// sc_cfglock held; the unit configured.
void ccdgetdisklabel(struct ccd_softc* cs, dev_t dev) {
    struct disk* dk = &cs->sc_dkdev;
    struct disklabel* lp = dk->dk_label;
    // The label is read through ccdstrategy, which refuses a unit whose configured bit is clear
    // and takes sc_iolock itself. The unit must therefore be fully configured, and sc_iolock not
    // held, on entry.
    memset(dk->dk_cpulabel, 0, sizeof *dk->dk_cpulabel);
    ccdgetdefaultlabel(cs, lp);
    cs->sc_flags |= CCDF_RLABEL;
    // A null message means a label was found. A unit told to ignore labels gets a non-null message
    // without any reading and so takes the same path as a disk that has none.
    const char* msg = (cs->sc_flags & CCDF_NOLABEL) != 0
                          ? "ignored"
                          : readdisklabel(DKLABELDEV(dev), ccdstrategy, lp, dk->dk_cpulabel);
    if (msg == nullptr) {
        dk_check_label(lp, cs->sc_size, cs->sc_xname, sizeof cs->sc_xname, "ccd");
    } else {
        // Filled in again so that nothing a failed read left in the label survives.
        ccdgetdefaultlabel(cs, lp);
        dk_fake_label_ffs(lp);
    }
    // Set for an invented label too: the flag tells ccdopen that there is no need to look again,
    // not that the disk holds a label.
    cs->sc_flags |= CCDF_VLABEL;
    cs->sc_flags &= ~CCDF_RLABEL;
}

// ---- I/O.

// Memory is short and the unit already has a transfer that will free
// some: leave the request to the thread.  sc_iolock held.
bool ccdbackoff(struct ccd_softc* cs) {
    // With freemin at 200 pages, requests are held back below 100 free pages. An idle unit is let
    // through however short memory is, or it could wait for a completion that is not coming.
    return uvmexp.free < uvmexp.freemin / 2 && disk_isbusy(&cs->sc_dkdev);
}

// Clips bp, whose first block is bn of the unit, to the unit's end; false
// when it is to complete at once (an error, or nothing left to move).
bool clip_to_unit(const struct ccd_softc* cs, struct buf* bp, int64_t bn) {
    const uint64_t size = cs->sc_size;
    // A block equal to the size passes this test and ends below with no error and nothing moved,
    // which a reader sees as end of file; a block beyond that is EINVAL.
    if (bn < 0 || static_cast<uint64_t>(bn) > size) {
        bp->b_error = EINVAL;
        return false;
    }
    const uint64_t left = size - static_cast<uint64_t>(bn);
    if (left == 0) return false;
    // Rounds a partial block up before comparing. With one block left, a request of 1000 bytes
    // counts as two blocks and is cut to 512 bytes; with two left it keeps its 1000.
    const uint64_t blocks = (static_cast<uint64_t>(bp->b_bcount) + DEV_BSIZE - 1) / DEV_BSIZE;
    if (blocks > left) bp->b_bcount = static_cast<int>(left * DEV_BSIZE);
    return true;
}

void ccdiodone(struct buf* cbp);

// Starts the next queued request; entered with sc_iolock held, returns
// with it released.  May sleep for component buffers.
void ccdstart(struct ccd_softc* cs) RELEASE(*cs->sc_iolock) {
    KASSERT(mutex_owned(cs->sc_iolock));
    // Takes the head of the queue, which need not be the request the caller has just put there:
    // those held back earlier go first.
    struct buf* bp = bufq_get(cs->sc_bufq);
    if (bp == nullptr) {
        mutex_exit(cs->sc_iolock);
        return;
    }
    // Marked busy before sc_iolock is dropped, so an unconfigure cannot find the queue empty and
    // the disk idle while this request is between the two. One disk_unbusy answers it, either
    // below or in ccdiodone at the last piece.
    disk_busy(&cs->sc_dkdev);
    int64_t bn = bp->b_blkno;
    // An empty request is not an error: it completes at once with nothing left over, while a
    // negative count completes with EINVAL.
    bool go = bp->b_bcount > 0;
    if (bp->b_bcount < 0) bp->b_error = EINVAL;
    const uint32_t part = DISKPART(bp->b_dev);
    if (go && part != RAW_PART) {
        struct disk* dk = &cs->sc_dkdev;
        // The last argument lets a write reach the label area, either because DIOCWLABEL allowed
        // it or because set_label is installing a label at the moment.
        go = bounds_check_with_label(dk, bp, cs->sc_flags & (CCDF_WLABEL | CCDF_LABELLING)) > 0;
        // b_blkno is relative to the partition, and the offset makes it a block of the unit. It is
        // read after the bounds check, which may adjust the request. On the raw partition the two
        // are the same.
        if (go) bn = bp->b_blkno + dk->dk_label->d_partitions[part].p_offset;
    }
    // The label's partitions may reach past the unit, and nothing else
    // stops a raw request there: past the end, the mapping would leave
    // the component table.
    if (go) go = clip_to_unit(cs, bp, bn);
    // Nothing will be issued, so ccdiodone will not run for this request, and its bookkeeping is
    // done here: the busy count goes back and those waiting for the unit to go idle are woken.
    if (!go) {
        disk_unbusy(&cs->sc_dkdev, 0, 0);
        cv_broadcast(&cs->sc_stopcv);
        cv_broadcast(&cs->sc_pushcv);
        mutex_exit(cs->sc_iolock);
        bp->b_resid = bp->b_bcount < 0 ? 0 : bp->b_bcount;
        biodone(bp);
        return;
    }
    bp->b_rawblkno = bn;
    // The lock must go before the loop: the allocation may sleep, and ccdiodone takes the same
    // lock, possibly before VOP_STRATEGY returns. The component table stays in place meanwhile
    // because the disk is still busy.
    mutex_exit(cs->sc_iolock);

    // The request may complete, and go, as soon as its last piece is
    // issued: everything the loop needs is copied out first.
    const int total = bp->b_bcount;
    auto* const data = static_cast<uint8_t*>(bp->b_data);
    const unsigned flags = bp->b_flags, cflags = bp->b_cflags, oflags = bp->b_oflags;
    struct proc* const proc = bp->b_proc;
    const int prio = bp->b_prio;
    // Set to the whole count before any piece is issued. Each piece takes off its own share, so
    // the count cannot reach zero while the loop still has pieces to issue, however quickly the
    // earlier ones finish.
    bp->b_resid = total;
    for (int done = 0; done < total;) {
        // With an interleave of 32 and two equal components, a 64 KiB request at block 0 becomes
        // four pieces of 16 KiB, on components 0, 1, 0 and 1.
        const piece pc = map_block(cs, bn);
        const struct ccd_component* cc = &cs->sc_comp[pc.comp];
        const int count = static_cast<int>(pc.maxbytes < total - done ? pc.maxbytes : total - done);
        auto* cb = static_cast<struct ccd_compbuf*>(pool_cache_get(ccd_cache, PR_SLEEPOK));
        struct buf* cbp = &cb->cb_buf;
        buf_init(cbp);
        cbp->b_flags = flags;
        cbp->b_cflags = cflags;
        cbp->b_oflags = oflags;
        cbp->b_proc = proc;
        cbp->b_iodone = ccdiodone;
        cbp->b_dev = cc->cc_dev;
        cbp->b_blkno = cbp->b_rawblkno = pc.cbn;
        // The piece points into the parent's data without copying, so the parent must not complete
        // before all its pieces have.
        cbp->b_data = data + done;
        cbp->b_vp = cc->cc_vp;
        cbp->b_objlock = cc->cc_vp->v_interlock;
        cbp->b_bcount = cbp->b_resid = count;
        cbp->b_prio = prio;
        cb->cb_parent = bp;
        cb->cb_unit = cs;
        cb->cb_comp = pc.comp;
        // The division loses nothing that matters: a piece that is not the last spans whole
        // blocks, and after a last piece with a partial block the loop ends.
        bn += count / DEV_BSIZE;
        done += count;
        // The write is counted on the component's vnode before it is issued, since it may complete
        // at any moment after that.
        if ((flags & B_READ) == 0) {
            mutex_enter(cc->cc_vp->v_interlock);
            cc->cc_vp->v_numoutput++;
            mutex_exit(cc->cc_vp->v_interlock);
        }
        (void)VOP_STRATEGY(cc->cc_vp, cbp);
    }
}

void ccdiodone(struct buf* cbp) {
    // The cast is valid only while cb_buf is the first member of ccd_compbuf.
    auto* cb = reinterpret_cast<struct ccd_compbuf*>(cbp);
    struct buf* bp = cb->cb_parent;
    struct ccd_softc* cs = cb->cb_unit;
    int error = cbp->b_error;
    // A piece that moved less than asked without saying why must not pass
    // for a whole transfer.
    if (error == 0 && cbp->b_resid != 0) error = EIO;
    if (error != 0) kern::printf("%s: error %d on component %d\n", cs->sc_xname, error, cb->cb_comp);
    // What the piece was asked to move, not what it did move, so that a failed piece also brings
    // the parent nearer to completion. Read out here because the buffer is given back next.
    const int count = cbp->b_bcount;
    buf_destroy(cbp);
    pool_cache_put(ccd_cache, cb);

    // Pieces of one request may finish at the same time on different components. The lock makes
    // each subtraction whole, so exactly one of them sees zero and completes the parent.
    mutex_enter(cs->sc_iolock);
    // When several pieces fail, the error of the one that finished last is the one reported; a
    // later success does not clear it.
    if (error != 0) bp->b_error = error;
    bp->b_resid -= count;
    if (bp->b_resid < 0) panic("ccdiodone: count");
    if (bp->b_resid > 0) {
        mutex_exit(cs->sc_iolock);
        return;
    }
    // One bad 16 KiB piece of a 64 KiB request reports all 64 KiB as not moved, and the statistics
    // below are credited with nothing.
    if (bp->b_error != 0) bp->b_resid = bp->b_bcount;
    disk_unbusy(&cs->sc_dkdev, bp->b_bcount - bp->b_resid, (bp->b_flags & B_READ) != 0);
    // An idle unit is no longer subject to ccdbackoff, so the thread can go on with whatever was
    // held back; an unconfigure may be waiting for the same moment.
    if (!disk_isbusy(&cs->sc_dkdev)) {
        if (bufq_peek(cs->sc_bufq) != nullptr) cv_broadcast(&cs->sc_pushcv);
        cv_broadcast(&cs->sc_stopcv);
    }
    // Once this lock is released with the unit idle, a waiting unconfigure may go on to free it,
    // so cs is not touched after this point.
    mutex_exit(cs->sc_iolock);
    biodone(bp);
}

// Restarts what was held back while memory was short.  Leaves once told
// to and nothing is queued: what was queued before the unconfigure still
// completes.
void ccdthread(void* arg) {
    auto* cs = static_cast<struct ccd_softc*>(arg);
    mutex_enter(cs->sc_iolock);
    // Both conditions are read under sc_iolock, which cv_wait gives up and takes again, so a
    // broadcast cannot slip in between the test and the sleep.
    while (!cs->sc_zap || bufq_peek(cs->sc_bufq) != nullptr) {
        if (bufq_peek(cs->sc_bufq) == nullptr) {
            // There is no timeout here: the thread relies on ccdstrategy to wake it when it leaves
            // a request behind, and on an unconfigure to wake it after setting sc_zap.
            cv_wait(&cs->sc_pushcv, cs->sc_iolock);
            continue;
        }
        // Waits one tick at a time, because memory may become free without anyone signalling this
        // unit. During an unconfigure the shortage is ignored, so that the queue is sure to be
        // worked off.
        if (!cs->sc_zap && ccdbackoff(cs)) {
            (void)cv_timedwait(&cs->sc_pushcv, cs->sc_iolock, 1);
            continue;
        }
        ccdstart(cs);
        // ccdstart returns with the lock released, and the loop condition needs it held.
        mutex_enter(cs->sc_iolock);
    }
    // The null pointer is what an unconfigure waits for. It must be stored before the broadcast
    // and under the lock, or the waiter could miss it and sleep until its timeout.
    cs->sc_thread = nullptr;
    cv_broadcast(&cs->sc_stopcv);
    mutex_exit(cs->sc_iolock);
    kthread_exit(0);
}

// ---- Configuration.

void close_components(struct ccd_softc* cs, unsigned n, struct vnode** vpp, kauth_cred_t cred) {
    // Entries for components that were not opened are null and are passed over.
    for (unsigned i = 0; i < n; i++)
        if (vpp[i] != nullptr) (void)vn_close(vpp[i], FREAD | FWRITE, cred);
}

// sc_cfglock held, the unit not configured.
int ccdinit(struct ccd_softc* cs, struct ccd_config* ccio, char** cpaths, struct vnode** vpp, struct lwp* l) {
    // Takes over the open vnodes: on success they stay in sc_comp, and on failure they are closed
    // here, so the caller must not close them again.
    const unsigned n = cs->sc_ncomp;
    disk_attach(&cs->sc_dkdev);
    if (bufq_alloc(&cs->sc_bufq, "fcfs", 0) != 0) panic("ccdinit: no fcfs queue");
    // Zeroed, so the cleanup below can tell by a null cc_path which components were reached before
    // an error.
    cs->sc_comp = static_cast<struct ccd_component*>(kmem_zalloc(sizeof(struct ccd_component) * n, KM_SLEEPOK));
    auto* tmppath = static_cast<char*>(kmem_alloc(CCD_PATHBUF, KM_SLEEPOK));
    cs->sc_size = 0;

    int error = 0;
    uint32_t maxsecsize = 0;
    uint64_t minsize = 0;
    for (unsigned i = 0; i < n && error == 0; i++) {
        struct ccd_component* ci = &cs->sc_comp[i];
        ci->cc_vp = vpp[i];
        size_t len = 0;
        error = copyinstr(cpaths[i], tmppath, CCD_PATHBUF, &len);
        if (error == 0 && len == 0) error = EINVAL;
        if (error != 0) break;
        ci->cc_path = static_cast<char*>(kmem_alloc(len, KM_SLEEPOK));
        memcpy(ci->cc_path, tmppath, len);
        // The length reported by copyinstr includes the terminating NUL, so it serves both for
        // kmem_free and for the sysctl, which joins the paths with their terminators.
        ci->cc_pathlen = len;
        ci->cc_dev = vpp[i]->v_specnode->sp_rdev;
        uint64_t numsec = 0;
        unsigned secsize = 0;
        error = getdisksize(vpp[i], &numsec, &secsize);
        if (error != 0) break;
        // The component's sectors in the unit's 512-byte blocks.
        uint64_t size = numsec * (secsize / DEV_BSIZE);
        // Drops the tail that does not fill a stripe: at an interleave of 32, 1000 blocks become
        // 992. make_itab depends on this for its divisions.
        if (cs->sc_ileave > 1) size -= size % static_cast<uint64_t>(cs->sc_ileave);
        if (size == 0) {
            error = ENODEV;
            break;
        }
        // The layout's block numbers stay within 32 bits per component.
        if (size >= kMaxComponentBlocks) {
            error = EINVAL;
            break;
        }
        if (secsize > maxsecsize) maxsecsize = secsize;
        if (minsize == 0 || size < minsize) minsize = size;
        ci->cc_size = size;
        cs->sc_size += size;
    }
    // A stripe must hold at least one sector of the component with the largest sectors: with
    // 4096-byte sectors, an interleave below 8 is refused, as it would cut requests inside a
    // sector. Zero means concatenation and is exempt.
    if (error == 0 && cs->sc_ileave > 0 && static_cast<uint32_t>(cs->sc_ileave) < maxsecsize / DEV_BSIZE)
        error = EINVAL;
    if (error == 0) {
        // Every component counts as no longer than the shortest, so the interleaved table has a
        // single region. This must come before make_itab, which reads cc_size.
        if (cs->sc_flags & CCDF_UNIFORM) {
            for (unsigned i = 0; i < n; i++) cs->sc_comp[i].cc_size = minsize;
            cs->sc_size = static_cast<uint64_t>(n) * minsize;
        }
        make_itab(cs);
        cs->sc_geom.ccg_secsize = DEV_BSIZE;
        // 2048 blocks of 512 bytes with one track make a cylinder of 1 MiB, so the cylinder count
        // is the size in whole MiB.
        cs->sc_geom.ccg_nsectors = 1024 * 1024 / DEV_BSIZE;
        cs->sc_geom.ccg_ntracks = 1;
        cs->sc_geom.ccg_ncylinders = static_cast<uint32_t>(cs->sc_size / cs->sc_geom.ccg_nsectors);

        // Any non-zero count takes the plural.
        if (cs->sc_ileave > 0)
            aprint_normal("%s: Interleaving %d component%s (%d block interleave)\n", cs->sc_xname,
                          static_cast<int>(n), n != 0 ? "s" : "", cs->sc_ileave);
        else
            aprint_normal("%s: Concatenating %d component%s\n", cs->sc_xname, static_cast<int>(n), n != 0 ? "s" : "");
        for (unsigned i = 0; i < n; i++)
            aprint_normal("%s: %s (%ju blocks)\n", cs->sc_xname, cs->sc_comp[i].cc_path,
                          static_cast<uintmax_t>(cs->sc_comp[i].cc_size));
        aprint_normal("%s: total %ju blocks\n", cs->sc_xname, static_cast<uintmax_t>(cs->sc_size));

        // Cleared before the thread exists; a value left set would make it leave at once.
        cs->sc_zap = false;
        error = kthread_create(kThreadPriority, KTHREAD_MPSAFE | KTHREAD_MUSTJOIN, nullptr, ccdthread, cs,
                               &cs->sc_thread, "%s", cs->sc_xname);
        if (error != 0) {
            kern::printf("ccdinit: can't create thread: %d\n", error);
            cs->sc_thread = nullptr;
        }
    }
    kmem_free(tmppath, CCD_PATHBUF);
    if (error != 0) {
        for (unsigned i = 0; i < n; i++)
            if (cs->sc_comp[i].cc_path != nullptr) kmem_free(cs->sc_comp[i].cc_path, cs->sc_comp[i].cc_pathlen);
        // Runs while sc_ncomp still holds the component count, and does nothing when the error
        // came before the table was made.
        free_itab(cs);
        kmem_free(cs->sc_comp, sizeof(struct ccd_component) * n);
        cs->sc_comp = nullptr;
        close_components(cs, n, vpp, l->l_cred);
        disk_detach(&cs->sc_dkdev);
        bufq_free(cs->sc_bufq);
        cs->sc_bufq = nullptr;
        // Nothing of the failed layout may be seen as the unit's.
        cs->sc_ncomp = 0;
        cs->sc_size = 0;
        cs->sc_ileave = 0;
        cs->sc_flags &= ~CCDF_USERMASK;
        return error;
    }
    {
        // Set last, when the components, the table, the queue and the thread are all in place:
        // whoever sees the bit under sc_iolock sees a complete layout.
        mutex_guard g(cs->sc_iolock);
        cs->sc_flags |= CCDF_INITED;
    }
    ccio->cio_unit = cs->sc_unit;
    ccio->cio_size = cs->sc_size;
    return 0;
}

// CCDIOCSET; sc_cfglock held.
int ccd_configure(struct ccd_softc* cs, dev_t dev, struct ccd_config* ccio, struct lwp* l) {
    if (inited(cs)) return EBUSY;
    if ((ccio->cio_flags & ~CCDF_USERMASK) != 0) return EINVAL;
    if (ccio->cio_ndisks < 1 || ccio->cio_ndisks > CCD_MAXCOMPONENTS) return EINVAL;
    // A negative interleave has no stripes.
    if (ccio->cio_ileave < 0) return EINVAL;
    if (l == nullptr) return ESRCH;
    const unsigned n = ccio->cio_ndisks;
    // The layout fields are stored before the components are opened because ccdinit works from
    // them; each failure path below or in ccdinit puts them back to zero.
    cs->sc_ileave = ccio->cio_ileave;
    cs->sc_ncomp = n;
    cs->sc_flags = (cs->sc_flags & ~CCDF_USERMASK) | ccio->cio_flags;

    const size_t psize = sizeof(char*) * n;
    auto* cpaths = static_cast<char**>(kmem_alloc(psize, KM_SLEEPOK));
    const size_t vsize = sizeof(struct vnode*) * n;
    // Zeroed, so that after an error half way through the list close_components closes just those
    // that were opened.
    auto* vpp = static_cast<struct vnode**>(kmem_zalloc(vsize, KM_SLEEPOK));
    // This copies in the array of pointers only. The strings still lie in user space and are
    // fetched twice, by pathbuf_copyin for the lookup and by copyinstr in ccdinit.
    int error = copyin(ccio->cio_disks, cpaths, psize);
    for (unsigned i = 0; i < n && error == 0; i++) {
        struct pathbuf* pb = nullptr;
        error = pathbuf_copyin(cpaths[i], &pb);
        if (error != 0) break;
        error = dk_lookup(pb, l, &vpp[i]);
        pathbuf_destroy(pb);
        if (error != 0) vpp[i] = nullptr;
    }
    if (error != 0) {
        close_components(cs, n, vpp, l->l_cred);
    } else {
        error = ccdinit(cs, ccio, cpaths, vpp, l);
    }
    kmem_free(cpaths, psize);
    kmem_free(vpp, vsize);
    if (error != 0) {
        cs->sc_ncomp = 0;
        cs->sc_ileave = 0;
        cs->sc_flags &= ~CCDF_USERMASK;
        return error;
    }
    // Comes after ccdinit because reading the label needs a unit that accepts requests.
    ccdgetdisklabel(cs, dev);
    return 0;
}

// The caller must have seen sc_gone set and no reference left, and must hold none of the unit's
// locks, since they are destroyed here.
void ccd_free(struct ccd_softc* cs) {
    mutex_obj_free(cs->sc_iolock);
    mutex_destroy(&cs->sc_cfglock);
    cv_destroy(&cs->sc_stopcv);
    cv_destroy(&cs->sc_pushcv);
    disk_destroy(&cs->sc_dkdev);
    kmem_free(cs, sizeof *cs);
}

// CCDIOCCLR; sc_cfglock held, released on success, when the unit is
// gone (freed unless an entry point still holds it).  Not analysed: the
// release depends on the result.
int ccd_unconfigure(struct ccd_softc* cs, dev_t dev, struct lwp* l) NO_THREAD_SAFETY_ANALYSIS {
    struct disk* dk = &cs->sc_dkdev;
    // The caller's own partition may be open, but no other, and not as block and character device
    // at once. Through partition 3 the mask is 8: an open mask of 8 passes, 12 is EBUSY.
    const uint32_t pmask = 1u << DISKPART(dev);
    if ((dk->dk_openmask & ~pmask) != 0 || ((dk->dk_bopenmask & pmask) != 0 && (dk->dk_copenmask & pmask) != 0))
        return EBUSY;
    struct lwp* thread;
    {
        mutex_guard g(cs->sc_iolock);
        // Clearing the bit first, under sc_iolock, makes ccdstrategy turn new requests away, so
        // the wait below has a fixed amount of work to see finished.
        cs->sc_flags &= ~(CCDF_INITED | CCDF_VLABEL);
        cs->sc_zap = true;
        // Copied because the thread clears sc_thread on its way out, and the join still needs the
        // pointer.
        thread = cs->sc_thread;
        // Waits for running transfers, for the queue and for the thread. The thread is woken on
        // every round, and the wait is limited to about a second, so one missed wakeup only delays
        // the end.
        while (disk_isbusy(dk) || bufq_peek(cs->sc_bufq) != nullptr || cs->sc_thread != nullptr) {
            cv_broadcast(&cs->sc_pushcv);
            (void)cv_timedwait(&cs->sc_stopcv, cs->sc_iolock, hz);
        }
    }
    // The join is made without sc_iolock, which the thread must still release after clearing
    // sc_thread. Once it returns, the thread no longer touches the unit.
    if (thread != nullptr) (void)kthread_join(thread);
    // Neither transfers nor the thread remain, and readers of the component list test the
    // configured bit first, so the components can be taken apart without sc_iolock.
    for (unsigned i = 0; i < cs->sc_ncomp; i++) {
        struct ccd_component* cc = &cs->sc_comp[i];
        (void)vn_close(cc->cc_vp, FREAD | FWRITE, l != nullptr ? l->l_cred : curlwp->l_cred);
        kmem_free(cc->cc_path, cc->cc_pathlen);
    }
    free_itab(cs);
    kmem_free(cs->sc_comp, sizeof(struct ccd_component) * cs->sc_ncomp);
    cs->sc_comp = nullptr;
    aprint_normal("%s: detached\n", cs->sc_xname);
    disk_detach(dk);
    bufq_free(cs->sc_bufq);
    bool unheld;
    {
        mutex_guard g(&ccd_lock);
        unit_list::remove(cs);
        // Those already waiting for sc_cfglock find this set when they get it and give up with
        // ENXIO; later lookups no longer find the record and make a new one.
        cs->sc_gone = true;
        // Called from ccdioctl, this is false, because that entry point holds a reference itself;
        // the record is then freed when its unit_ref goes out of scope.
        unheld = cs->sc_refs == 0;
    }
    // Released before the free, which destroys this mutex.
    mutex_exit(&cs->sc_cfglock);
    if (unheld) ccd_free(cs);
    return 0;
}

int set_label(struct ccd_softc* cs, dev_t dev, struct disklabel* nlp, bool write) {
    struct disk* dk = &cs->sc_dkdev;
    // The flag is up only while the label is installed; it lets writes issued through ccdstrategy
    // pass ccdstart's bounds check over the label area.
    cs->sc_flags |= CCDF_LABELLING;
    const int error = dk_install_label(dk, dev, ccdstrategy, nlp, write);
    cs->sc_flags &= ~CCDF_LABELLING;
    return error;
}

// sc_cfglock held; returns with it held except after a successful
// unconfigure, which frees the unit.
int ccdioctl_locked(struct ccd_softc* cs, dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l,
                    bool* freed) {
    switch (cmd) {
        case CCDIOCCLR:
        case DIOC_PARTINFO:
        case DIOCGDINFO:
        case ODIOCGDINFO:
        case DIOCGDEFLABEL:
        case ODIOCGDEFLABEL:
        case DIOCSDINFO:
        case DIOCWDINFO:
        case ODIOCSDINFO:
        case ODIOCWDINFO:
        case DIOCWLABEL:
        case DIOCCACHESYNC:
        case DIOCKLABEL:
            // These commands need a layout, a label or components. CCDIOCSET is absent because it
            // wants the opposite, and unknown commands fall through to ENOTTY.
            if (!inited(cs)) return ENXIO;
            break;
        default:
            break;
    }
    struct disk* dk = &cs->sc_dkdev;
    switch (cmd) {
        case CCDIOCSET:
            return ccd_configure(cs, dev, static_cast<struct ccd_config*>(data), l);
        case CCDIOCCLR: {
            const int error = ccd_unconfigure(cs, dev, l);
            // Tells ccdioctl that sc_cfglock has already been released, so it must not unlock it
            // again.
            if (error == 0) *freed = true;
            return error;
        }
        case DIOCCACHESYNC: {
            if ((flag & FWRITE) == 0) return EBADF;
            int first = 0;
            // Each component is asked to flush even after one has failed, and the first error is
            // the one returned.
            for (unsigned i = 0; i < cs->sc_ncomp; i++) {
                const int error = VOP_IOCTL(cs->sc_comp[i].cc_vp, cmd, data, flag,
                                            l != nullptr ? l->l_cred : curlwp->l_cred);
                if (error != 0 && first == 0) first = error;
            }
            return first;
        }
        // A kept label stays valid over the last close; ccdclose otherwise marks it to be read
        // again at the next open.
        case DIOCKLABEL:
            if (*static_cast<int*>(data) != 0)
                cs->sc_flags |= CCDF_KLABEL;
            else
                cs->sc_flags &= ~CCDF_KLABEL;
            return 0;
        case DIOCWLABEL:
            if (*static_cast<int*>(data) != 0)
                cs->sc_flags |= CCDF_WLABEL;
            else
                cs->sc_flags &= ~CCDF_WLABEL;
            return 0;
        case DIOC_PARTINFO: {
            const uint32_t part = DISKPART(dev);
            if (part >= MAXPARTITIONS) return ENXIO;
            auto* pi = static_cast<struct partinfo*>(data);
            // Hands out pointers into the unit's live label, not a copy, so they are good only as
            // long as the unit stays configured.
            pi->disklab = dk->dk_label;
            pi->part = &dk->dk_label->d_partitions[part];
            return 0;
        }
        case DIOCGDINFO:
            *static_cast<struct disklabel*>(data) = *dk->dk_label;
            return 0;
        case ODIOCGDINFO:
            return dk_copy_old_label(dk->dk_label, data);
        case DIOCGDEFLABEL:
            ccdgetdefaultlabel(cs, static_cast<struct disklabel*>(data));
            return 0;
        case ODIOCGDEFLABEL: {
            struct disklabel nlabel;
            ccdgetdefaultlabel(cs, &nlabel);
            return dk_copy_old_label(&nlabel, data);
        }
        case DIOCSDINFO:
        case DIOCWDINFO:
            // Both commands install the label in memory, and DIOCWDINFO also writes it to the
            // disk.
            return set_label(cs, dev, static_cast<struct disklabel*>(data), cmd == DIOCWDINFO);
        case ODIOCSDINFO:
        case ODIOCWDINFO: {
            struct disklabel nlabel;
            // The old form is shorter than the present structure, so the rest must be zero before
            // the copy rather than stack contents.
            memset(&nlabel, 0, sizeof nlabel);
            memcpy(&nlabel, data, DISKLABEL_OLD_SIZE);
            return set_label(cs, dev, &nlabel, cmd == ODIOCWDINFO);
        }
        default:
            return ENOTTY;
    }
}

// ---- kern.ccd.

// The unit number written to an info or components node.
int written_unit(const void* newp, size_t newlen, struct lwp* l, int* unit) {
    // The unit number arrives as the node's new value, which is why these nodes are created
    // writable although nothing is stored; anything but exactly one int is EINVAL.
    if (newp == nullptr || newlen != sizeof(int)) return EINVAL;
    return sysctl_copyin(l, newp, unit, sizeof(int));
}

int answer(const struct sysctlnode* rnode, void* data, size_t size, void* oldp, size_t* oldlenp, struct lwp* l) {
    // Works on a copy of the node with its data pointer replaced, so concurrent readers do not
    // disturb each other, and passes no new value on, so the lookup can only read.
    struct sysctlnode node = *rnode;
    node.sysctl_data = data;
    node.sysctl_size = size;
    return sysctl_lookup(nullptr, 0, oldp, oldlenp, nullptr, 0, nullptr, l, &node);
}

int ccd_units_sysctl(SYSCTLFN_ARGS) {
    (void)name;
    (void)namelen;
    (void)newp;
    (void)newlen;
    (void)oname;
    // The list is counted and then read in two separate locked stretches, so the allocation
    // between them can sleep without ccd_lock.
    size_t count = 0;
    {
        mutex_guard g(&ccd_lock);
        for ([[maybe_unused]] struct ccd_softc* cs : unit_list(ccds)) count++;
    }
    if (count == 0) {
        if (oldlenp != nullptr) *oldlenp = 0;
        return 0;
    }
    auto* units = static_cast<int*>(kmem_zalloc(count * sizeof(int), KM_SLEEPOK));
    size_t n = 0;
    {
        mutex_guard g(&ccd_lock);
        for (struct ccd_softc* cs : unit_list(ccds)) {
            // Units made since the count are left out rather than overrunning the array. If some
            // have gone instead, n ends smaller and just that many numbers are returned.
            if (n == count) break;
            units[n++] = cs->sc_unit;
        }
    }
    const int error = answer(rnode, units, n * sizeof(int), oldp, oldlenp, l);
    kmem_free(units, count * sizeof(int));
    return error;
}

// Readers of a unit's layout hold ccd_lock, which keeps the record from
// being freed, and its sc_iolock, under which the configured bit goes.
int ccd_info_sysctl(SYSCTLFN_ARGS) {
    (void)name;
    (void)namelen;
    (void)oname;
    int unit = 0;
    int error = written_unit(newp, newlen, l, &unit);
    if (error != 0) return error;
    struct ccddiskinfo info{};
    {
        mutex_guard g(&ccd_lock);
        struct ccd_softc* cs = find_locked(unit);
        if (cs == nullptr) return ENOENT;
        mutex_guard io(cs->sc_iolock);
        info.ccd_ileave = cs->sc_ileave;
        info.ccd_ndisks = cs->sc_ncomp;
        info.ccd_size = cs->sc_size;
        info.ccd_flags = cs->sc_flags;
    }
    // The copy to the caller may sleep on user memory, so it works from the local copy after both
    // locks are dropped.
    return answer(rnode, &info, sizeof info, oldp, oldlenp, l);
}

// The paths' total length; 0 when the unit has none.  Both locks held.
size_t paths_size(const struct ccd_softc* cs) {
    // The pointers in sc_comp are usable only while the unit is configured, so the bit is tested
    // before the loop.
    if (!inited(cs)) return 0;
    size_t size = 0;
    for (unsigned i = 0; i < cs->sc_ncomp; i++) size += cs->sc_comp[i].cc_pathlen;
    return size;
}

int ccd_components_sysctl(SYSCTLFN_ARGS) {
    (void)name;
    (void)namelen;
    (void)oname;
    int unit = 0;
    int error = written_unit(newp, newlen, l, &unit);
    if (error != 0) return error;
    // Sizes the paths, allocates without locks, then looks again. If the unit has gone in between,
    // the buffer is freed and the next round ends with ENOENT.
    for (;;) {
        size_t size;
        {
            mutex_guard g(&ccd_lock);
            struct ccd_softc* cs = find_locked(unit);
            if (cs == nullptr) return ENOENT;
            mutex_guard io(cs->sc_iolock);
            size = paths_size(cs);
        }
        if (size == 0) return ENOENT;
        auto* buf = static_cast<char*>(kmem_alloc(size, KM_SLEEPOK));
        bool same = false;
        {
            mutex_guard g(&ccd_lock);
            struct ccd_softc* cs = find_locked(unit);
            if (cs != nullptr) {
                mutex_guard io(cs->sc_iolock);
                // Only the total is compared. A different set of paths with the same total still
                // fits, and it is copied whole under the same locks.
                same = paths_size(cs) == size;
                if (same) {
                    size_t off = 0;
                    for (unsigned i = 0; i < cs->sc_ncomp; i++) {
                        memcpy(buf + off, cs->sc_comp[i].cc_path, cs->sc_comp[i].cc_pathlen);
                        off += cs->sc_comp[i].cc_pathlen;
                    }
                }
            }
        }
        // Reconfigured between the two looks: size it again.
        if (same) error = answer(rnode, buf, size, oldp, oldlenp, l);
        kmem_free(buf, size);
        if (same) return error;
    }
}

}  // namespace

extern "C" {

const modinfo_t modinfo_ccd = {MODULE_API_VERSION, MODULE_CLASS_DRIVER, ccd_modcmd, "ccd", "dk_subr"};

// Loading and unloading need no work here: the lock, the pool and the raw-device hook are set up
// in ccdattach.
int ccd_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
        case MODULE_CMD_INIT:
        case MODULE_CMD_FINI:
            return 0;
        default:
            return ENOTTY;
    }
}

namespace {

// The block devices under dev's unit, for the raw-write checks: a
// component of a mounted unit is as mounted as the unit.  Readers' locks
// (ccd_lock, then sc_iolock), never held while a component is opened.
unsigned ccd_components(dev_t dev, dev_t* out, unsigned max) {
    mutex_guard g(&ccd_lock);
    struct ccd_softc* cs = find_locked(static_cast<int>(DISKUNIT(dev)));
    if (cs == nullptr) return 0;
    mutex_guard io(cs->sc_iolock);
    if (!inited(cs)) return 0;
    for (unsigned i = 0; i < cs->sc_ncomp && i < max; i++) {
        const struct ccd_component* cc = &cs->sc_comp[i];
        // A component opened as a character device is reported as its block counterpart, so the
        // caller compares like with like.
        out[i] = cc->cc_vp->v_type == VCHR ? devsw_chr2blk(cc->cc_dev) : cc->cc_dev;
    }
    // The full count, which may exceed max; in that case only the first max entries of out have
    // been written.
    return cs->sc_ncomp;
}

}  // namespace

void ccdattach(int) {
    static bool done;
    // A second call must not initialise a lock that may be in use.
    if (done) return;
    done = true;
    mutex_init(&ccd_lock, MUTEX_DEFAULT, SPL_NONE);
    rawdev_layered(CCD_MAJOR, ccd_components);
    ccd_cache = pool_cache_init(sizeof(struct ccd_compbuf), 0, 0, 0, "ccdbuf", nullptr, SPL_VM, nullptr, nullptr,
                                nullptr);
}

// Unlike unit_ref this takes no reference, so the pointer does not by itself keep the record from
// being freed.
struct ccd_softc* ccdget(int unit) {
    mutex_guard g(&ccd_lock);
    return make_locked(unit);
}

int ccdopen(dev_t dev, int, int fmt, struct lwp*) {
    unit_ref ref(dev);
    struct ccd_softc* cs = ref.get();
    if (cs == nullptr) return ENXIO;
    // Only a configure of this very unit opening the unit as one of its
    // own components gets here holding the lock.
    if (mutex_owned(&cs->sc_cfglock)) return EBUSY;
    mutex_guard g(&cs->sc_cfglock);
    // The unit may have been unconfigured while this open waited for the lock; its reference has
    // kept the record readable until now.
    if (cs->sc_gone) return ENXIO;
    struct disk* dk = &cs->sc_dkdev;
    const uint32_t part = DISKPART(dev);
    // At the first open after the label was dropped, it is read again before the partition is
    // checked against it.
    if (inited(cs) && (cs->sc_flags & CCDF_VLABEL) == 0 && dk->dk_openmask == 0) ccdgetdisklabel(cs, dev);
    // The raw partition can be opened without a label and even on an unconfigured unit, which is
    // what makes it possible to send the unit its CCDIOCSET.
    if (part != RAW_PART) {
        const struct disklabel* lp = dk->dk_label;
        if (!inited(cs) || lp == nullptr || part >= lp->d_partition_count ||
            lp->d_partitions[part].p_fs_type == FS_UNUSED)
            return ENXIO;
    }
    dk_set_openmask(dk, fmt, 1u << part, true);
    return 0;
}

int ccdclose(dev_t dev, int, int fmt, struct lwp*) {
    unit_ref ref(dev);
    struct ccd_softc* cs = ref.get();
    if (cs == nullptr) return ENXIO;
    mutex_guard g(&cs->sc_cfglock);
    if (cs->sc_gone) return ENXIO;
    struct disk* dk = &cs->sc_dkdev;
    dk_set_openmask(dk, fmt, 1u << DISKPART(dev), false);
    // After the last close the label is no longer trusted, unless DIOCKLABEL asked to keep it.
    if (dk->dk_openmask == 0 && (cs->sc_flags & CCDF_KLABEL) == 0) cs->sc_flags &= ~CCDF_VLABEL;
    return 0;
}

int ccdread(dev_t dev, struct uio* uio, int) {
    unit_ref ref(dev);
    struct ccd_softc* cs = ref.get();
    if (cs == nullptr || !inited(cs)) return ENXIO;
    // physio cuts the transfer to sizes minphys allows and sends each part to ccdstrategy, where
    // the configured bit is tested again under sc_iolock.
    return physio(ccdstrategy, nullptr, dev, B_READ, minphys, uio);
}

int ccdwrite(dev_t dev, struct uio* uio, int) {
    unit_ref ref(dev);
    struct ccd_softc* cs = ref.get();
    if (cs == nullptr || !inited(cs)) return ENXIO;
    return physio(ccdstrategy, nullptr, dev, B_WRITE, minphys, uio);
}

void ccdstrategy(struct buf* bp) {
    // Found by device number, so the reference is taken afresh for each request; it keeps
    // sc_iolock in existence until this call returns, even if the request completes earlier.
    unit_ref ref(bp->b_dev);
    struct ccd_softc* cs = ref.get();
    if (cs == nullptr) {
        bp->b_error = ENXIO;
        bp->b_resid = bp->b_bcount;
        biodone(bp);
        return;
    }
    mutex_enter(cs->sc_iolock);
    if (!inited(cs)) {
        mutex_exit(cs->sc_iolock);
        bp->b_error = ENXIO;
        bp->b_resid = bp->b_bcount;
        biodone(bp);
        return;
    }
    // Queued in the same locked stretch as the test of the configured bit, so an unconfigure
    // either sees the request in the queue or has already turned it away.
    bufq_put(cs->sc_bufq, bp);
    // Under a shortage the request stays queued and the thread is woken to start it later; the
    // caller sees no difference, as completion is reported through bp either way.
    if (ccdbackoff(cs)) {
        cv_broadcast(&cs->sc_pushcv);
        mutex_exit(cs->sc_iolock);
        return;
    }
    ccdstart(cs);
}

int ccdsize(dev_t dev) {
    unit_ref ref(dev);
    struct ccd_softc* cs = ref.get();
    if (cs == nullptr || !inited(cs)) return -1;
    const uint32_t part = DISKPART(dev);
    // A partition that is not open is opened for the question and closed again afterwards, which
    // also makes sure that its label has been read.
    const bool opened_here = (cs->sc_dkdev.dk_openmask & (1u << part)) == 0;
    if (opened_here && ccdopen(dev, 0, S_IFBLK, curlwp) != 0) return -1;
    int size = -1;
    const struct disklabel* lp = cs->sc_dkdev.dk_label;
    // Sizes are given for swap partitions alone, in 512-byte blocks: 1000 sectors of 2048 bytes
    // give 4000. Other partitions yield -1.
    if (lp != nullptr && part < MAXPARTITIONS && lp->d_partitions[part].p_fs_type == FS_SWAP)
        size = static_cast<int>(lp->d_partitions[part].p_size * (lp->d_sector_size / DEV_BSIZE));
    if (opened_here && ccdclose(dev, 0, S_IFBLK, curlwp) != 0) return -1;
    return size;
}

// Not analysed: sc_cfglock goes with the unit when an unconfigure frees
// it, which ccdioctl_locked reports in *freed.
int ccdioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) NO_THREAD_SAFETY_ANALYSIS {
    unit_ref ref(dev);
    struct ccd_softc* cs = ref.get();
    if (cs == nullptr) return ENOENT;
    struct ccd_config conv{};
    struct ccd_config_24* old = nullptr;
    // The older request forms are translated into the present structure, so the code below handles
    // one form only. conv lives on this stack frame, which outlasts the call that uses it.
    if (cmd == CCDIOCSET_24) {
        old = static_cast<struct ccd_config_24*>(data);
        conv.cio_disks = old->cio_disks;
        conv.cio_ndisks = old->cio_ndisks;
        conv.cio_ileave = old->cio_ileave;
        conv.cio_flags = old->cio_flags;
        conv.cio_unit = old->cio_unit;
        data = &conv;
        cmd = CCDIOCSET;
    } else if (cmd == CCDIOCCLR_24) {
        conv.cio_unit = static_cast<struct ccd_config_24*>(data)->cio_unit;
        data = &conv;
        cmd = CCDIOCCLR;
    }
    switch (cmd) {
        case CCDIOCSET:
        case CCDIOCCLR:
        case DIOCSDINFO:
        case DIOCWDINFO:
        case ODIOCSDINFO:
        case ODIOCWDINFO:
        case DIOCWLABEL:
        case DIOCKLABEL:
            // Commands that change the unit or its label need a descriptor open for writing; this
            // is checked before waiting for the lock.
            if ((flag & FWRITE) == 0) return EBADF;
            break;
        default:
            break;
    }
    mutex_enter(&cs->sc_cfglock);
    if (cs->sc_gone) {
        mutex_exit(&cs->sc_cfglock);
        return ENXIO;
    }
    bool freed = false;
    const int error = ccdioctl_locked(cs, dev, cmd, data, flag, l, &freed);
    // The unconfigure has released sc_cfglock already, so this path skips the unlock; the unit_ref
    // still drops its reference on return.
    if (freed) return error;
    mutex_exit(&cs->sc_cfglock);
    // Results are copied back to the older structure only on success, so a failed configure leaves
    // the caller's copy unchanged.
    if (error == 0 && old != nullptr) {
        old->cio_unit = conv.cio_unit;
        old->cio_size = static_cast<uint32_t>(conv.cio_size);
    }
    return error;
}

void sysctl_kern_ccd_setup(struct sysctllog** clog) {
    // Receives the kern.ccd node, under which the three entries below are created; without it
    // there is nowhere to put them.
    const struct sysctlnode* node = nullptr;
    if (sysctl_createv(clog, 0, nullptr, &node, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "ccd",
                       "ConCatenated Disk state", nullptr, 0, nullptr, 0, kCtlKern, SYSCTL_OP_CREATE,
                       SYSCTL_PATH_END) != 0)
        return;
    (void)sysctl_createv(clog, 0, &node, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READONLY, SYSCTL_T_STRUCT, "units",
                         "List of ccd unit numbers", ccd_units_sysctl, 0, nullptr, 0, SYSCTL_OP_CREATE,
                         SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, &node, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_STRUCT, "info",
                         "Information about a CCD unit", ccd_info_sysctl, 0, nullptr, 0, SYSCTL_OP_CREATE,
                         SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, &node, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_STRUCT,
                         "components", "Information about CCD components", ccd_components_sysctl, 0, nullptr, 0,
                         SYSCTL_OP_CREATE, SYSCTL_PATH_END);
}

// Crash dumps and discards are refused. DEVSW_MPSAFE means the entry points are called without the
// big kernel lock, so the locks taken in this driver are all the protection they have.
const struct bdevsw ccd_bdevsw = {
    .d_open = ccdopen,
    .d_close = ccdclose,
    .d_strategy = ccdstrategy,
    .d_ioctl = ccdioctl,
    .d_dump = enodev,
    .d_psize = ccdsize,
    .d_discard = enodev,
    .d_flag = DEVSW_DISK | DEVSW_MPSAFE,
};

// Open, close and ioctl are shared with the block side, and poll reports the device as ready at
// any time.
const struct cdevsw ccd_cdevsw = {
    .d_open = ccdopen,
    .d_close = ccdclose,
    .d_read = ccdread,
    .d_write = ccdwrite,
    .d_ioctl = ccdioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = seltrue,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = seltrue_kqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_DISK | DEVSW_MPSAFE,
};

}  // extern "C"

SYSCTL_SETUP(sysctl_kern_ccd_setup_link, "kern.ccd") { sysctl_kern_ccd_setup(clog); }
