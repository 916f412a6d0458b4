// The transfer queue of an ATA channel: allocating, queueing, starting,
// freeing and killing transfers, resetting a channel and idling a queue;
// the per-channel drive arrays; the adapter reference count and the
// millisecond pauses of the stack.
//
// Every queue and drive change happens at the block-I/O level (splvm(),
// level 5); callers of ata_exec_xfer and atastart already hold it, the
// other entry points raise it themselves.

#include <machine/cpu.h>
#include <machine/intr.h>

#include "dev/ata/atavar.h"
#include "sys/callout.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/time.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/systm.h"

struct pool ata_xfer_pool;

namespace {

// Sleeps of the stack are at the disk-I/O priority and never catch signals.
constexpr int ata_sleep_pri = 0;

// The one-tick wait of sleepers while the system is still cold.
kmutex_t ata_cold_lock;
kcondvar_t ata_cold_cv;
bool ata_cold_ready;

using xfer_queue = itailq<&ata_xfer::c_link>;

// A zero-filled queue record is an empty queue, whoever allocated it.
xfer_queue waiting(struct ata_queue* chq) {
    if (chq->queue_xfer.tqh_last == nullptr) xfer_queue(chq->queue_xfer).init();
    return xfer_queue(chq->queue_xfer);
}

struct ata_drive* xfer_drive(struct ata_channel* chp, const struct ata_xfer* xfer) {
    if (chp == nullptr || chp->drives == nullptr || xfer->c_drive < 0 || xfer->c_drive >= chp->ndrives)
        return nullptr;
    return &chp->drives[xfer->c_drive];
}

bool xfer_of(const struct ata_xfer* xfer, const struct ata_channel* chp, const struct ata_drive* drvp) {
    return xfer != nullptr && xfer->c_chp == chp && xfer->c_drive == drvp->drive;
}

// Releases every ata_kill_pending waiter of the channel whose drive no
// longer owns the active transfer: a kill path (a channel reset killing
// the active transfer) may not have done so itself.
void release_drained(struct ata_channel* chp) {
    if (chp->drives == nullptr) return;
    struct ata_xfer* act = chp->queue != nullptr ? chp->queue->queue_active : nullptr;
    for (int i = 0; i < chp->ndrives; i++) {
        struct ata_drive* drvp = &chp->drives[i];
        if ((drvp->drive_flags & DRVF_WAITDRAIN) != 0 && !xfer_of(act, chp, drvp))
            (void)ata_waitdrain_release(chp, drvp);
    }
}

}  // namespace

void ata_sleep_init(void) {
    if (ata_cold_ready) return;
    mutex_init(&ata_cold_lock, MUTEX_DEFAULT, 0);
    cv_init(&ata_cold_cv, "atacold");
    ata_cold_ready = true;
}

void ata_sleep(const void* ident, const char* wmesg) {
    if (!cold) {
        (void)tsleep(ident, ata_sleep_pri, wmesg, 0);
        return;
    }
    ata_sleep_init();
    // While the system is cold a sleep returns at once and a wakeup does
    // nothing: wait one tick on a condition variable instead, so that the
    // other threads run.  Every caller re-checks its condition.
    mutex_enter(&ata_cold_lock);
    (void)cv_timedwait(&ata_cold_cv, &ata_cold_lock, 1);
    mutex_exit(&ata_cold_lock);
}

int atabus_alloc_drives(struct ata_channel* chp, int ndrives) {
    if (chp->drives != nullptr && chp->ndrives == ndrives) return 0;
    atabus_free_drives(chp);
    if (ndrives <= 0) return 0;
    auto* drives = static_cast<struct ata_drive*>(kmem_zalloc(sizeof(struct ata_drive) * ndrives, KM_NONBLOCK));
    if (drives == nullptr) {
        aprint_error_dev(chp->atac->dev, "can't alloc drive array\n");
        return ENOMEM;
    }
    for (int i = 0; i < ndrives; i++) {
        drives[i].drive = static_cast<uint8_t>(i);
        drives[i].chnl = chp;
    }
    const int s = splvm();
    chp->drives = drives;
    chp->ndrives = ndrives;
    splx(s);
    return 0;
}

void atabus_free_drives(struct ata_channel* chp) {
    const int s = splvm();
    struct ata_drive* drives = chp->drives;
    const int n = chp->ndrives;
    chp->drives = nullptr;
    chp->ndrives = 0;
    splx(s);
    if (drives != nullptr) kmem_free(drives, sizeof(struct ata_drive) * n);
}

// One record freed last, kept back from the pool for the next command:
// a channel's commands follow one another, and a pool round trip costs
// more than the rest of a command's set-up.  Taken and set at SPL_VM.
namespace {
struct ata_xfer* spare_xfer;
}  // namespace

struct ata_xfer* ata_get_xfer(int flags) {
    const int s = splvm();
    struct ata_xfer* xfer = spare_xfer;
    spare_xfer = nullptr;
    splx(s);
    if (xfer == nullptr) {
        // The pool's own lock is taken at SPL_VM.
        xfer = static_cast<struct ata_xfer*>(
            pool_get(&ata_xfer_pool, (flags & ATAXF_NOSLEEP) != 0 ? PR_NONBLOCK : PR_SLEEPOK));
        if (xfer == nullptr) return nullptr;
    }
    *xfer = {};
    return xfer;
}

void ata_free_xfer(struct ata_channel* chp, struct ata_xfer* xfer) {
    const int s = splvm();
    if ((xfer->c_flags & XF_WAITACT) != 0) {
        // The issuer sleeps in ata_exec_xfer; it frees the record itself.
        xfer->c_flags |= XF_FREE;
        wakeup(xfer);
        splx(s);
        return;
    }
    if (chp != nullptr && chp->atac != nullptr && chp->atac->free_hw != nullptr) chp->atac->free_hw(chp);
    if (spare_xfer == nullptr)
        spare_xfer = xfer;
    else
        pool_put(&ata_xfer_pool, xfer);
    splx(s);
}

void ata_exec_xfer(struct ata_channel* chp, struct ata_xfer* xfer) {
    struct ata_queue* chq = chp->queue;
    const int s = splvm();
    xfer->c_chp = chp;
    waiting(chq).insert_tail(xfer);
    if ((xfer->c_flags & (XF_POLL | XF_WAIT)) == (XF_POLL | XF_WAIT)) {
        // A polled command that may sleep runs in its issuer's context:
        // wait until it is first and the channel is idle.
        while (chq->queue_active != nullptr || waiting(chq).first() != xfer) {
            xfer->c_flags |= XF_WAITACT;
            ata_sleep(xfer, "ataact");
            xfer->c_flags &= ~XF_WAITACT;
            if ((xfer->c_flags & XF_FREE) != 0) {
                ata_free_xfer(chp, xfer);
                splx(s);
                return;
            }
        }
    }
    atastart(chp);
    splx(s);
}

void atastart(struct ata_channel* chp) {
    struct ata_queue* chq = chp->queue;
    const int s = splvm();
    if (chq->queue_active == nullptr && chq->queue_freeze > 0 && (chq->queue_flags & QF_IDLE_WAIT) != 0) {
        chq->queue_flags &= ~QF_IDLE_WAIT;
        wakeup(&chq->queue_flags);
    }
    struct ata_xfer* xfer = waiting(chq).first();
    if (xfer == nullptr || chq->queue_active != nullptr || chq->queue_freeze > 0) {
        splx(s);
        return;
    }
    // A queue may serve several channels: the transfer names its own.
    chp = xfer->c_chp;
    if ((xfer->c_flags & XF_WAITACT) != 0) {
        wakeup(xfer);  // the issuer starts it itself
        splx(s);
        return;
    }
    struct ata_controller* atac = chp->atac;
    if (atac->claim_hw != nullptr && atac->claim_hw(chp, 0) == 0) {
        splx(s);
        return;
    }
    if (struct ata_drive* drvp = xfer_drive(chp, xfer); drvp != nullptr && (drvp->drive_flags & DRVF_RESET) != 0) {
        drvp->drive_flags &= ~DRVF_RESET;
        drvp->state = 0;
    }
    chq->queue_active = xfer;
    waiting(chq).remove(xfer);
    xfer->c_start(chp, xfer);
    splx(s);
}

bool ata_waitdrain_release(struct ata_channel* chp, struct ata_drive* drvp) {
    if ((drvp->drive_flags & DRVF_WAITDRAIN) == 0) return false;
    drvp->drive_flags &= ~DRVF_WAITDRAIN;
    wakeup(&chp->queue->queue_active);
    return true;
}

void ata_kill_pending(struct ata_drive* drvp) {
    struct ata_channel* chp = drvp->chnl;
    struct ata_queue* chq = chp->queue;
    const int s = splvm();
    // One at a time from the head: a kill routine's completion notice may
    // queue or start other transfers.
    for (;;) {
        struct ata_xfer* victim = nullptr;
        for (struct ata_xfer* xfer : waiting(chq))
            if (xfer_of(xfer, chp, drvp)) {
                victim = xfer;
                break;
            }
        if (victim == nullptr) break;
        waiting(chq).remove(victim);
        victim->c_kill_xfer(chp, victim, KILL_GONE);
    }
    while (xfer_of(chq->queue_active, chp, drvp)) {
        drvp->drive_flags |= DRVF_WAITDRAIN;
        ata_sleep(&chq->queue_active, "atdrn");
    }
    drvp->drive_flags &= ~DRVF_WAITDRAIN;
    splx(s);
}

void ata_reset_channel(struct ata_channel* chp, int flags) {
    struct ata_queue* chq = chp->queue;
    const int s = splvm();
    chq->queue_freeze++;
    if ((flags & (CMDF_WAIT | CMDF_POLL)) == 0) {
        // Interrupt context: the channel thread resets.
        if ((chp->flags & CHF_TH_RESET) != 0) {
            chq->queue_freeze--;
        } else {
            chp->reset_flags = flags & (RST_EMERG | RST_NOCMD);
            chp->flags |= CHF_TH_RESET;
            wakeup(&chp->thread);
        }
        splx(s);
        return;
    }
    chp->atac->bustype_ata->reset_channel(chp, flags);
    for (int i = 0; chp->drives != nullptr && i < chp->ndrives; i++) chp->drives[i].state = 0;
    chp->flags &= ~CHF_TH_RESET;
    release_drained(chp);
    if ((flags & RST_EMERG) != 0) {
        // The dump path: whatever was queued is dropped, nothing is killed.
        waiting(chq).init();
        chq->queue_freeze = 0;
        chq->queue_active = nullptr;
        splx(s);
        return;
    }
    chq->queue_freeze--;
    atastart(chp);
    splx(s);
}

void ata_queue_idle(struct ata_queue* chq) {
    const int s = splvm();
    chq->queue_freeze++;
    while (chq->queue_active != nullptr) {
        chq->queue_flags |= QF_IDLE_WAIT;
        ata_sleep(&chq->queue_flags, "qidl");
    }
    splx(s);
}

int ata_addref(struct ata_channel* chp) {
    struct scsipi_adapter* adapt = &chp->atac->atapi_adapter._generic;
    const int s = splvm();
    int error = 0;
    if (adapt->adapt_refcnt++ == 0 && adapt->adapt_enable != nullptr) {
        error = adapt->adapt_enable(chp->atac->dev, 1);
        if (error != 0) adapt->adapt_refcnt--;
    }
    splx(s);
    return error;
}

void ata_delref(struct ata_channel* chp) {
    struct scsipi_adapter* adapt = &chp->atac->atapi_adapter._generic;
    const int s = splvm();
    if (adapt->adapt_refcnt > 0 && --adapt->adapt_refcnt == 0 && adapt->adapt_enable != nullptr)
        (void)adapt->adapt_enable(chp->atac->dev, 0);
    splx(s);
}

void ata_delay(int ms, const char* msg, int flags) {
    if (ms <= 0) return;
    // Before the scheduler runs a sleep returns at once: busy-wait then.
    if ((flags & (CMDF_WAIT | CMDF_POLL)) == CMDF_POLL || cold) {
        delay(static_cast<unsigned>(ms) * 1000u);
        return;
    }
    // A pause shorter than a tick still sleeps one: 0 ticks would mean
    // "no limit".
    (void)kpause(msg, false, ms_to_ticks(ms), nullptr);
}
