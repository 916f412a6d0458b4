// Raw (unbuffered) character-device I/O straight to and from user memory
// (sys/buf.h): the request is cut into transfers, up to
// physio_concurrency of them in flight, whose completions the "physiod"
// work queue collects.

#include <machine/cpu.h>
#include <machine/intr.h>
#include <machine/param.h>

#include "kern/kern_physio_internal.h"
#include "sys/buf.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/workqueue.h"

int physio_concurrency = 16;
once_t physio_initialized = {ONCE_VIRGIN, 0};
struct workqueue* physio_workqueue;

namespace {

// One physio call.  ps_lock guards the counters; the transfers' buffers
// point here through b_private.
struct physio_stat {
    int ps_running;       // transfers in flight
    int ps_error;         // error of the failed transfer at the lowest offset
    int ps_failed;        // failed or short transfers
    off_t ps_endoffset;   // where the first short transfer ended; -1 none
    struct buf* ps_orig_bp;  // the caller's buffer, or null
    kmutex_t ps_lock;
    kcondvar_t ps_cv;
};

constexpr int kSchedPpq = 1;
constexpr pri_t kPhysiodPri = 127 - 4 * kSchedPpq;

// In the work-queue thread: unmap and unwire, then account for the
// transfer.  A transfer that reports an error counts as failed even with
// no residual, so its error is never lost.
void physio_done(struct work* wk, void*) {
    struct buf* bp = reinterpret_cast<struct buf*>(wk);
    const size_t todo = static_cast<size_t>(bp->b_bufsize);
    const size_t done = static_cast<size_t>(bp->b_bcount - bp->b_resid);
    auto* ps = static_cast<struct physio_stat*>(bp->b_private);
    const bool is_iobuf = bp != ps->ps_orig_bp;

    physio_pageops.po_unmap(bp, todo);
    physio_pageops.po_unwire(bp->b_proc != nullptr ? bp->b_proc->p_vmspace : nullptr, bp->b_data, todo);

    mutex_enter(&ps->ps_lock);
    if (done != todo || bp->b_error != 0) {
        const off_t endoffset = bp->b_blkno * DEV_BSIZE + static_cast<off_t>(done);
        if (ps->ps_failed == 0 || endoffset < ps->ps_endoffset) {
            ps->ps_endoffset = endoffset;
            ps->ps_error = bp->b_error;
        }
        ps->ps_failed++;
    }
    ps->ps_running--;
    cv_signal(&ps->ps_cv);
    mutex_exit(&ps->ps_lock);

    if (is_iobuf) putiobuf(bp);
}

// Interrupt context: hand the buffer to the work queue.
void physio_biodone(struct buf* bp) { workqueue_enqueue(physio_workqueue, &bp->b_work, nullptr); }

int physio_init() {
    return workqueue_create(&physio_workqueue, "physiod", physio_done, nullptr, kPhysiodPri, SPL_VM, WQ_MPSAFE);
}

// ps_lock held.
void physio_wait(struct physio_stat* ps, int n) {
    while (ps->ps_running > n) cv_wait(&ps->ps_cv, &ps->ps_lock);
}

}  // namespace

void minphys(struct buf* bp) {
    if (bp->b_bcount > PHYSIO_MAX_TRANSFER) bp->b_bcount = PHYSIO_MAX_TRANSFER;
}

int physio(void (*strategy)(struct buf*), struct buf* obp, dev_t dev, int flags, void (*min_phys)(struct buf*),
           struct uio* uio) {
    int error = RUN_ONCE(&physio_initialized, physio_init);
    if (error != 0) return error;

    struct lwp* l = curlwp;
    struct proc* p = l != nullptr ? l->l_proc : nullptr;
    struct vmspace* vm = p != nullptr ? p->p_vmspace : nullptr;
    flags &= B_READ;

    auto* ps = static_cast<struct physio_stat*>(kmem_zalloc(sizeof(struct physio_stat), KM_SLEEPOK));
    if (ps == nullptr) return ENOMEM;
    ps->ps_orig_bp = obp;
    ps->ps_endoffset = -1;
    mutex_init(&ps->ps_lock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&ps->ps_cv, "physio");
    int concurrency = physio_concurrency - 1;

    if (obp != nullptr) {
        mutex_enter(&bufcache_lock);
        while (bbusy(obp, false, 0, nullptr) == EPASSTHROUGH) {
        }
        mutex_exit(&bufcache_lock);
        // Drivers tell their requests apart by this buffer: one at a time.
        concurrency = 0;
    }

    struct buf* bp = nullptr;
    for (int i = 0; i < uio->uio_iovcnt && error == 0; i++) {
        struct iovec* iovp = &uio->uio_iov[i];
        bool sync = true;  // the first transfer of a segment waits for the others
        while (iovp->iov_len > 0) {
            mutex_enter(&ps->ps_lock);
            if (ps->ps_failed != 0) {
                mutex_exit(&ps->ps_lock);
                goto done;
            }
            physio_wait(ps, sync ? 0 : concurrency);
            mutex_exit(&ps->ps_lock);

            if (obp != nullptr) {
                bp = obp;
            } else {
                bp = getiobuf(nullptr, true);
                bp->b_cflags |= BC_BUSY;
            }
            bp->b_dev = dev;
            bp->b_proc = p;
            bp->b_private = ps;
            bp->b_oflags = 0;
            bp->b_cflags |= BC_BUSY;
            bp->b_flags = flags | B_PHYS | B_RAW;
            bp->b_iodone = physio_biodone;
            bp->b_error = 0;
            bp->b_resid = 0;

            bp->b_blkno = uio->uio_offset / DEV_BSIZE;
            if (bp->b_blkno * DEV_BSIZE != uio->uio_offset) {
                error = EINVAL;
                goto done;
            }
            bp->b_bcount = static_cast<long>(iovp->iov_len < PHYSIO_MAX_TRANSFER ? iovp->iov_len : PHYSIO_MAX_TRANSFER);
            bp->b_data = iovp->iov_base;
            min_phys(bp);
            bp->b_bufsize = bp->b_bcount;
            const size_t todo = static_cast<size_t>(bp->b_bcount);

            // A transfer that ends inside a page shares it with the next:
            // that one waits until every earlier one is done.
            const vaddr_t endp = reinterpret_cast<vaddr_t>(bp->b_data) + todo;
            sync = (endp & PAGE_MASK) != 0;

            // Reading from the device writes the user's memory.
            error = physio_pageops.po_wire(vm, bp->b_data, todo, (flags & B_READ) != 0 ? VM_PROT_WRITE : VM_PROT_READ);
            if (error != 0) goto done;
            error = physio_pageops.po_map(bp, todo);
            if (error != 0) {
                physio_pageops.po_unwire(vm, bp->b_data, todo);
                goto done;
            }

            bp->b_prio = BPRIO_TIMECRITICAL;
            mutex_enter(&ps->ps_lock);
            ps->ps_running++;
            mutex_exit(&ps->ps_lock);
            strategy(bp);
            bp = nullptr;

            iovp->iov_len -= todo;
            iovp->iov_base = static_cast<char*>(iovp->iov_base) + todo;
            uio->uio_offset += static_cast<off_t>(todo);
            uio->uio_resid -= todo;
        }
    }

done:
    mutex_enter(&ps->ps_lock);
    physio_wait(ps, 0);
    mutex_exit(&ps->ps_lock);

    if (ps->ps_failed != 0) uio->uio_resid += static_cast<size_t>(uio->uio_offset - ps->ps_endoffset);
    if (bp != nullptr && bp != obp) putiobuf(bp);
    if (error == 0) error = ps->ps_error;

    cv_destroy(&ps->ps_cv);
    mutex_destroy(&ps->ps_lock);
    kmem_free(ps, sizeof *ps);

    if (obp != nullptr) {
        mutex_enter(&bufcache_lock);
        obp->b_cflags &= ~(BC_BUSY | BC_WANTED);
        obp->b_flags &= ~(B_PHYS | B_RAW);
        obp->b_iodone = nullptr;
        cv_broadcast(&obp->b_busy);
        mutex_exit(&bufcache_lock);
    }
    return error;
}
