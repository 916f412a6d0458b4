// Test doubles for the host tests of the controller core only: the ATA
// queue, drive-array, identify and reference routines the core calls,
// written from their published behaviour and kept as small as the tests
// need.  Every definition is weak, so the real ones win as soon as they
// are linked into the same program.

#include <stdlib.h>
#include <string.h>

#include "dev/ata/satavar.h"
#include "dev/ic/wdcvar.h"
#include "sys/callout.h"
#include "sys/systm.h"
#include "sys/time.h"

// Models a channel's transfer queue with at most one transfer running. ata_exec_xfer appends to
// the tail and atastart moves the head into queue_active and calls its c_start, unless the queue
// is frozen or busy. ata_channel_attach sets up the empty queue, which has to exist before the
// first append. Apart from that set-up nothing here clears queue_active, so whoever completes a
// transfer has to clear it before atastart can start the next. A reset holds queue_freeze, either
// across the bus reset or beyond the return when it is deferred.
#define ATA_DOUBLE __attribute__((weak))

extern "C" {

ATA_DOUBLE void atabus_init(void) {}

ATA_DOUBLE int atabus_alloc_drives(struct ata_channel* chp, int ndrives) {
    // An unchanged count keeps the array and its drive state; a different count discards both and
    // starts from zeroed entries.
    if (chp->drives != nullptr && chp->ndrives == ndrives) return 0;
    free(chp->drives);
    chp->drives = static_cast<struct ata_drive*>(calloc(static_cast<size_t>(ndrives), sizeof(struct ata_drive)));
    for (int i = 0; i < ndrives; i++) {
        chp->drives[i].drive = static_cast<uint8_t>(i);
        // ata_get_params reaches the bus's exec_command through this back pointer.
        chp->drives[i].chnl = chp;
    }
    chp->ndrives = ndrives;
    return 0;
}

ATA_DOUBLE void atabus_free_drives(struct ata_channel* chp) {
    free(chp->drives);
    // Cleared so that a second call frees nothing and a later allocation does not take the old
    // array for a valid one.
    chp->drives = nullptr;
    chp->ndrives = 0;
}

ATA_DOUBLE struct ata_xfer* ata_get_xfer(int) {
    return static_cast<struct ata_xfer*>(calloc(1, sizeof(struct ata_xfer)));
}

ATA_DOUBLE void ata_free_xfer(struct ata_channel* chp, struct ata_xfer* xfer) {
    // The hook runs while the transfer is still intact, before it is overwritten.
    if (chp->atac->free_hw != nullptr) chp->atac->free_hw(chp);
    memset(xfer, 0xa5, sizeof *xfer);  // a use after free shows
    free(xfer);
}

ATA_DOUBLE void atastart(struct ata_channel* chp) {
    struct ata_queue* q = chp->queue;
    struct ata_xfer* xfer = q->queue_xfer.tqh_first;
    if (xfer == nullptr || q->queue_active != nullptr || q->queue_freeze > 0) return;
    struct ata_drive* drvp = &xfer->c_chp->drives[xfer->c_drive];
    // A drive marked for reset goes back to state 0 before c_start looks at it, and the mark is
    // used up.
    if (drvp->drive_flags & DRVF_RESET) {
        drvp->drive_flags &= ~DRVF_RESET;
        drvp->state = 0;
    }
    // Set before c_start, so that an atastart called from inside it returns at once.
    q->queue_active = xfer;
    q->queue_xfer.tqh_first = xfer->c_link.tqe_next;
    if (xfer->c_link.tqe_next != nullptr)
        xfer->c_link.tqe_next->c_link.tqe_prev = &q->queue_xfer.tqh_first;
    else
        q->queue_xfer.tqh_last = &q->queue_xfer.tqh_first;
    xfer->c_start(xfer->c_chp, xfer);
}

ATA_DOUBLE void ata_exec_xfer(struct ata_channel* chp, struct ata_xfer* xfer) {
    struct ata_queue* q = chp->queue;
    xfer->c_chp = chp;
    xfer->c_link.tqe_next = nullptr;
    // Takes the old tail slot, so it must come before tqh_last moves on to this transfer.
    xfer->c_link.tqe_prev = q->queue_xfer.tqh_last;
    *q->queue_xfer.tqh_last = xfer;
    q->queue_xfer.tqh_last = &xfer->c_link.tqe_next;
    atastart(chp);
}

ATA_DOUBLE void ata_kill_pending(struct ata_drive*) {}

ATA_DOUBLE void ata_reset_channel(struct ata_channel* chp, int flags) {
    chp->queue->queue_freeze++;
    // Without a flag to wait or poll, the reset is only noted and the queue stays frozen on
    // return.
    if ((flags & (CMDF_WAIT | CMDF_POLL)) == 0) {
        if (chp->flags & CHF_TH_RESET) {
            // A request is already pending and holds its own freeze; this one gives its count
            // back.
            chp->queue->queue_freeze--;
            return;
        }
        chp->reset_flags = flags & (RST_EMERG | RST_NOCMD);
        chp->flags |= CHF_TH_RESET;
        return;
    }
    chp->atac->bustype_ata->reset_channel(chp, flags);
    for (int d = 0; d < chp->ndrives; d++) chp->drives[d].state = 0;
    chp->flags &= ~CHF_TH_RESET;
    chp->queue->queue_freeze--;
    atastart(chp);
}

ATA_DOUBLE int ata_addref(struct ata_channel*) { return 0; }
ATA_DOUBLE void ata_delref(struct ata_channel*) {}

// Short times multiply first to keep precision: at hz 100, 1500 ms gives 150 ticks. Long ones
// divide first so that the product cannot overflow, and lose the fraction: 131999 ms gives 13100.
ATA_DOUBLE int ata_ms_to_ticks(int ms) { return ms < 131072 ? ms * hz / 1000 : ms / 1000 * hz; }

ATA_DOUBLE bool ata_waitdrain_release(struct ata_channel* chp, struct ata_drive* drvp) {
    if ((drvp->drive_flags & DRVF_WAITDRAIN) == 0) return false;
    drvp->drive_flags &= ~DRVF_WAITDRAIN;
    wakeup(&chp->queue->queue_active);
    return true;
}

ATA_DOUBLE int ata_get_params(struct ata_drive* drvp, int flags, struct ataparams* prms) {
    struct ata_command cmd = {};
    if (drvp->drive_type == DRVT_ATA) {
        cmd.r_command = WDCC_IDENTIFY;
        cmd.r_st_bmask = WDCS_DRDY;
        cmd.timeout = 3000;
    } else if (drvp->drive_type == DRVT_ATAPI) {
        cmd.r_command = ATAPI_IDENTIFY_DEVICE;
        cmd.timeout = 10000;
    } else {
        return CMD_ERR;
    }
    cmd.r_st_pmask = WDCS_DRQ;
    cmd.flags = static_cast<uint16_t>(flags | CMDF_READ);
    cmd.data = prms;
    cmd.bcount = 512;
    if (drvp->chnl->atac->bustype_ata->exec_command(drvp, &cmd) != EXEC_COMPLETE) return CMD_AGAIN;
    if (cmd.flags & (CMDF_ERROR | CMDF_TIMEOUT | CMDF_DF)) return CMD_ERR;
    // An error-free command that moved no data is a failure too, as prms was not filled.
    if ((cmd.flags & CMDF_XFDONE) == 0) return CMD_ERR;
    return CMD_OK;
}

// Only the count: the mode downgrade is not part of these tests.
ATA_DOUBLE void ata_dmaerr(struct ata_drive* drvp, int) { drvp->n_dmaerrs++; }

ATA_DOUBLE void ata_channel_attach(struct ata_channel* chp) {
    if (chp->flags & CHF_DISABLED) return;
    callout_init(&chp->callout, 0);
    chp->queue->queue_xfer.tqh_first = nullptr;
    // In an empty queue the tail points at the head, so the first append writes tqh_first.
    chp->queue->queue_xfer.tqh_last = &chp->queue->queue_xfer.tqh_first;
    chp->queue->queue_freeze = 0;
    chp->queue->queue_active = nullptr;
    chp->queue->queue_flags = 0;
}

// The PHY reset without its pauses and retries: DET as SStatus shows it.
ATA_DOUBLE uint32_t sata_reset_interface(struct ata_channel*, bus_space_tag_t t, bus_space_handle_t scontrol,
                                      bus_space_handle_t sstatus, int) {
    bus_space_write_4(t, scontrol, 0, 0);
    bus_space_write_4(t, scontrol, 0, 0x301);
    bus_space_write_4(t, scontrol, 0, 0x300);
    return bus_space_read_4(t, sstatus, 0) & 0xf;
}

}  // extern "C"
