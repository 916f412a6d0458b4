// Drive identification and transfer modes, and the atabus device: one per
// channel, with a thread that probes the drives, attaches their children
// and later performs the resets, re-scans and restarts that interrupt
// code hands to it; and the atabus control device.
//
// Channel and drive state change at splvm() (the block-I/O level); the
// configuration list is guarded by atabus_qlock.

#include <machine/cpu.h>
#include <machine/intr.h>

#include "dev/ata/atabus_ioctl.h"
#include "dev/ata/atabusvar.h"
#include "dev/ata/atavar.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/poll.h"
#include "sys/pool.h"
#include "sys/systm.h"

namespace {

// ---- Identification and modes.

// Configuration-row flags of the drive's child that override the probe.
constexpr int ATA_CONFIG_PIO_SET = 0x0008;
// A row value of 0x000c has the set bit 0x0008 and 4 in the low three bits, so ata_probe_caps
// forces PIO mode 4.
constexpr int ATA_CONFIG_PIO_MODES = 0x0007;
constexpr int ATA_CONFIG_DMA_SET = 0x0080;
constexpr int ATA_CONFIG_DMA_MODES = 0x0070;
// All ones in the field means off, so 7 cannot be asked for as a mode: 0x00a0 forces DMA mode 2
// (0x20 >> 4), while 0x00f0 turns DMA off.
constexpr int ATA_CONFIG_DMA_OFF = 0x0070;
constexpr int ATA_CONFIG_UDMA_SET = 0x0800;
constexpr int ATA_CONFIG_UDMA_MODES = 0x0700;
// Same scheme one digit up: 0x0d00 forces Ultra-DMA mode 5 (0x500 >> 8), and 0x0f00 turns
// Ultra-DMA off.
constexpr int ATA_CONFIG_UDMA_OFF = 0x0700;

// Without an attached child or a configuration row the result is 0, which has none of the set bits
// and so reads as "no override".
int drive_config_flags(const struct ata_drive* drvp) {
    if (drvp->drv_softc == nullptr || device_cfdata(drvp->drv_softc) == nullptr) return 0;
    return device_cfdata(drvp->drv_softc)->cf_flags;
}

// The device a drive's messages are printed on.
device_t drive_dev(const struct ata_drive* drvp) {
    // The controller stands in while the drive has no child of its own, so messages can be printed
    // at any stage of the probe.
    return drvp->drv_softc != nullptr ? drvp->drv_softc : drvp->chnl->atac->dev;
}

const char* udma_suffix(int mode) {
    switch (mode) {
    case 2: return " (Ultra/33)";
    case 4: return " (Ultra/66)";
    case 5: return " (Ultra/100)";
    case 6: return " (Ultra/133)";
    default: return "";
    }
}

// The clear mask is applied before the set mask, so a bit given in both ends up set. The level is
// raised because this is a read-modify-write: a flag changed by interrupt code between the load
// and the store would be lost.
void set_drive_flags(struct ata_drive* drvp, uint16_t set, uint16_t clear) {
    const int s = splvm();
    drvp->drive_flags = static_cast<uint16_t>((drvp->drive_flags & ~clear) | set);
    splx(s);
}

// Compares strlen(p) bytes and does not look for a terminator in s, so s need not be a C string
// but must have that many readable bytes.
bool has_prefix(const char* s, const char* p) { return memcmp(s, p, strlen(p)) == 0; }

// Exchanges the two bytes of each 16-bit word in place: "badc" becomes "abcd". With an odd len the
// last byte has no partner and stays as it is.
void swap_words(uint8_t* p, int len) {
    for (int i = 0; i + 1 < len; i += 2) {
        const uint8_t t = p[i];
        p[i] = p[i + 1];
        p[i + 1] = t;
    }
}

// ---- The configuration list.

using initq_list = itailq<&atabus_initq::atabus_initq>;

// A null tqh_last marks a head that is still zero-filled; once initialised, even an empty tail
// queue has it pointing at the head. This makes the list usable by whoever touches it first.
initq_list initq() {
    if (atabus_initq_head.tqh_last == nullptr) initq_list(atabus_initq_head).init();
    return initq_list(atabus_initq_head);
}

int atabus_init_once() {
    // ata_free_xfer returns records to this pool at splvm(), so the pool's own lock has to work at
    // SPL_VM.
    pool_init(&ata_xfer_pool, sizeof(struct ata_xfer), 0, 0, 0, "ataspl", nullptr, SPL_VM);
    initq().init();
    mutex_init(&atabus_qlock, MUTEX_DEFAULT, 0);
    cv_init(&atabus_qcv, "atainitq");
    ata_sleep_init();
    return 0;
}

// Appends a configuration entry for sc and counts the pending work.
void atabus_enqueue_config(struct atabus_softc* sc) {
    // The allocation may sleep, so it is done before the mutex is taken, and callers must be in
    // thread context.
    auto* q = static_cast<struct atabus_initq*>(kmem_zalloc(sizeof(struct atabus_initq), KM_SLEEPOK));
    q->atabus_sc = sc;
    mutex_enter(&atabus_qlock);
    initq().insert_tail(q);
    mutex_exit(&atabus_qlock);
    // Each call here must be matched by one atabus_finish_config, which lowers the pending count
    // again. The caller must also have taken a reference with ata_addref, since the same function
    // drops one.
    config_pending_incr(sc->dev);
}

// Ends sc's configuration pass: its entry (the first) goes, the next
// channel may go on, the pass's reference and pending count are released.
void atabus_finish_config(struct atabus_softc* sc) {
    mutex_enter(&atabus_qlock);
    struct atabus_initq* q = nullptr;
    // The entry is looked up by its softc, not simply taken from the head: atabus_attach also ends
    // the pass when its thread could not be created, and then earlier channels may still be queued
    // in front.
    for (struct atabus_initq* e : initq())
        if (e->atabus_sc == sc) {
            q = e;
            break;
        }
    if (q != nullptr) initq().remove(q);
    // All waiters are woken because each waits for its own entry to become first; waking a single
    // one could pick a channel whose turn has not come.
    cv_broadcast(&atabus_qcv);
    mutex_exit(&atabus_qlock);
    if (q != nullptr) kmem_free(q, sizeof(*q));
    // Gives back the reference that atabus_attach or atabus_rescan took. If it was the last one,
    // ata_delref calls the adapter's enable hook with 0.
    ata_delref(sc->chan);
    config_pending_decr(sc->dev);
}

// Counts an attached ATAPI bus or any drive with a child device. A channel without a drive array
// has no drives to look at, whatever ndrives says.
bool atabus_has_children(const struct ata_channel* chp) {
    if (chp->atapibus != nullptr) return true;
    for (int i = 0; chp->drives != nullptr && i < chp->ndrives; i++)
        if (chp->drives[i].drv_softc != nullptr) return true;
    return false;
}

// Attaches the children of the first channel on the configuration list.
void atabusconfig_thread(void* arg) {
    auto* sc = static_cast<struct atabus_softc*>(arg);
    struct ata_channel* chp = sc->chan;
    struct ata_controller* atac = chp->atac;

    // This channel's entry stays first on the configuration list until
    // atabus_finish_config: later channels wait for it.

    if (chp->ndrives == PMP_MAX_DRIVES && chp->drives[PMP_PORT_CTL].drive_type == DRVT_PM)
        aprint_error_dev(sc->dev, "SATA port multiplier not supported\n");

    // One ATAPI bus serves all ATAPI drives of the channel, so it is attached once if at least one
    // was probed. On a re-scan an existing bus is left alone.
    if (chp->atapibus == nullptr && atac->atapibus_attach != nullptr) {
        bool atapi = false;
        for (int i = 0; i < chp->ndrives; i++)
            if (chp->drives[i].drive_type == DRVT_ATAPI) atapi = true;
        if (atapi) atac->atapibus_attach(sc);
    }

    for (int i = 0; i < chp->ndrives; i++) {
        struct ata_drive* drvp = &chp->drives[i];
        // Drives that already have a child are passed over, so a re-scan attaches only what is
        // new. ATAPI drives are skipped too, as they belong to the bus attached above.
        if ((drvp->drive_type != DRVT_ATA && drvp->drive_type != DRVT_OLD) || drvp->drv_softc != nullptr) continue;
        struct ata_device adev = {};
        adev.bustype = atac->bustype_ata;
        adev.channel = chp->channel;
        adev.openings = 1;
        adev.drv_data = drvp;
        drvp->drv_softc = config_found_ia(sc->dev, "ata_hl", &adev, ataprint);
        if (drvp->drv_softc == nullptr) {
            const int s = splvm();
            // No driver took the drive. Marking it absent keeps the later loops, such as the one
            // in ata_print_modes, from treating it as usable.
            drvp->drive_type = DRVT_NONE;
            splx(s);
        } else {
            // Done after the attach because ata_probe_caps reads overrides from the child's
            // configuration row, and there is no row to read until drv_softc is set.
            ata_probe_caps(drvp);
        }
    }

    // The controller is programmed once for the whole channel, after every drive's modes are
    // known. It may adjust them, so the modes are printed afterwards.
    if (atac->set_modes != nullptr) {
        atac->set_modes(chp);
        ata_print_modes(chp);
    }

    const int s = splvm();
    for (int i = 0; i < chp->ndrives; i++) {
        struct ata_drive* drvp = &chp->drives[i];
        // A port multiplier has no child device but must keep its type; without this line it would
        // be cleared as absent just below.
        if (drvp->drive_type == DRVT_PM) continue;
        if (drvp->drv_softc == nullptr) {
            drvp->drive_flags = 0;
            drvp->drive_type = DRVT_NONE;
        } else {
            // State 0 makes the drive go through its set-up again on its next command, now with
            // the modes chosen above.
            drvp->state = 0;
        }
    }
    splx(s);

    // Has to come before kthread_exit, which does not return; otherwise the next channel would
    // wait for its turn for ever.
    atabus_finish_config(sc);
    kthread_exit(0);
}

// Probes the channel, waits for its turn and hands the attaching to a
// configuration thread.  Runs in the channel thread, at spl0.
void atabusconfig(struct atabus_softc* sc) {
    struct ata_channel* chp = sc->chan;
    struct ata_controller* atac = chp->atac;

    int s = splvm();
    chp->flags |= CHF_TH_RUN;
    splx(s);
    // Once the number of multiplier ports is known the channel is not probed again, so a re-scan
    // goes straight to attaching.
    if (chp->satapmp_nports == 0 && atac->probe != nullptr) atac->probe(chp);
    s = splvm();
    chp->flags &= ~CHF_TH_RUN;
    splx(s);

    mutex_enter(&atabus_qlock);
    // Channels attach their children in list order, so device numbering does not depend on which
    // probe ends first. With A and B queued, B may finish probing early but sleeps here until A's
    // entry is removed. The condition is tested again after each wakeup, as the broadcast reaches
    // every waiter.
    for (;;) {
        struct atabus_initq* first = initq().first();
        if (first == nullptr || first->atabus_sc == sc) break;
        cv_wait(&atabus_qcv, &atabus_qlock);
    }
    mutex_exit(&atabus_qlock);

    bool found = false;
    for (int i = 0; chp->drives != nullptr && i < chp->ndrives; i++)
        if (chp->drives[i].drive_type != DRVT_NONE) found = true;
    if (found && (chp->flags & CHF_SHUTDOWN) == 0) {
        const int error = kthread_create(PRI_NONE, 0, nullptr, atabusconfig_thread, sc, &atabus_cfg_lwp, "%scnf",
                                         device_xname(atac->dev));
        // From here the configuration thread owns the pass and ends it. On every other path this
        // function ends it below, so that it is finished exactly once.
        if (error == 0) return;
        aprint_error_dev(atac->dev, "unable to create config thread: error %d\n", error);
    }
    atabus_finish_config(sc);
}

// Interrupt code that has to sleep leaves the active transfer to this
// thread by freezing the queue once.  A transfer held by more than one
// freeze (a suspend on top of a pending restart) stays where it is until
// resume brings the count back to 1.  One with a command outstanding is
// not waiting for a restart whatever the count (a suspend or a reset in
// another thread froze the queue under it): the thread may wake for other
// reasons, and while the system is cold it looks every tick.
bool restart_pending(const struct ata_channel* chp) {
    const struct ata_queue* chq = chp->queue;
    return chq->queue_active != nullptr && chq->queue_freeze == 1 && (chp->flags & (CHF_IRQ_WAIT | CHF_DMA_WAIT)) == 0;
}

void atabus_thread(void* arg) {
    auto* sc = static_cast<struct atabus_softc*>(arg);
    struct ata_channel* chp = sc->chan;
    struct ata_queue* chq = chp->queue;

    int s = splvm();
    chp->flags |= CHF_TH_RUN;
    for (int i = 0; chp->drives != nullptr && i < chp->ndrives; i++) {
        // The drives start out as absent, so whatever the first probe does not find is never
        // attached.
        chp->drives[i].drive_flags = 0;
        chp->drives[i].drive_type = DRVT_NONE;
    }
    splx(s);
    atabusconfig(sc);

    s = splvm();
    for (;;) {
        // The flags are tested and the sleep is entered at splvm(), so an interrupt cannot set a
        // flag and call wakeup in between unnoticed. A wakeup for no reason is harmless: none of
        // the tests below match and the loop comes back here.
        if ((chp->flags & (CHF_SHUTDOWN | CHF_TH_RESET | CHF_TH_RESCAN)) == 0 && !restart_pending(chp)) {
            chp->flags &= ~CHF_TH_RUN;
            ata_sleep(&chp->thread, "atath");
            chp->flags |= CHF_TH_RUN;
        }
        // Shutdown is looked at first, so a re-scan or reset still pending at that moment is not
        // carried out.
        if ((chp->flags & CHF_SHUTDOWN) != 0) break;
        if ((chp->flags & CHF_TH_RESCAN) != 0) {
            // Cleared first: a re-scan asked for meanwhile gets a pass of its own.
            chp->flags &= ~CHF_TH_RESCAN;
            splx(s);
            atabusconfig(sc);
            s = splvm();
        }
        if ((chp->flags & CHF_TH_RESET) != 0) {
            // Takes back the freeze that ata_reset_channel left when it handed over the reset. The
            // call below adds and removes its own: 1 from the request, 0 here, 1 during the reset
            // and 0 again when the queue restarts.
            chq->queue_freeze--;
            // CMDF_WAIT makes the call do the reset itself instead of handing it to this thread
            // again. It also clears CHF_TH_RESET, which ends the request.
            ata_reset_channel(chp, CMDF_WAIT | chp->reset_flags);
        } else if (restart_pending(chp)) {
            // The count is 1 here, as restart_pending requires. It is dropped before the transfer
            // starts, so that the queue can move on once the transfer is done.
            chq->queue_freeze = 0;
            struct ata_xfer* xfer = chq->queue_active;
            // Called directly because the transfer is still the active one, and atastart returns
            // without doing anything while a transfer is active.
            xfer->c_start(xfer->c_chp, xfer);
        }
    }
    splx(s);
    // atabus_detach sleeps on chp->flags until this pointer is null, so it is cleared before the
    // wakeup. After that the detach may go on, and the channel is not touched again here.
    chp->thread = nullptr;
    wakeup(&chp->flags);
    kthread_exit(0);
}

int atabus_init_result;

}  // namespace

// ---------------------------------------------------------------------------
// Identification and transfer modes.

int ata_get_params(struct ata_drive* drvp, int flags, struct ataparams* prms) {
    // prms is written only when the result is CMD_OK. CMD_AGAIN means the command did not run to
    // completion, CMD_ERR that it failed or that the drive is neither ATA nor ATAPI. The buffer
    // allocation may sleep, so this needs thread context even for a polled command.
    struct ata_channel* chp = drvp->chnl;
    struct ata_command cmd = {};
    switch (drvp->drive_type) {
    case DRVT_ATA:
        cmd.r_command = WDCC_IDENTIFY;
        cmd.r_st_bmask = WDCS_DRDY;
        cmd.timeout = 3000;
        break;
    case DRVT_ATAPI:
        cmd.r_command = ATAPI_IDENTIFY_DEVICE;
        cmd.r_st_bmask = 0;
        cmd.timeout = 10000;
        break;
    default: return CMD_ERR;
    }
    auto* tb = static_cast<uint8_t*>(kmem_zalloc(sizeof(struct ataparams), KM_SLEEPOK));
    cmd.r_st_pmask = WDCS_DRQ;
    cmd.flags = static_cast<uint16_t>(flags | CMDF_READ);
    cmd.data = tb;
    cmd.bcount = sizeof(struct ataparams);

    int rc = CMD_OK;
    if (chp->atac->bustype_ata->exec_command(drvp, &cmd) != EXEC_COMPLETE) {
        // Completion alone is not success: the command may carry an error flag, or may have ended
        // without moving its data, which the missing CMDF_XFDONE shows.
        rc = CMD_AGAIN;
    } else if ((cmd.flags & (CMDF_ERROR | CMDF_TIMEOUT | CMDF_DF)) != 0 || (cmd.flags & CMDF_XFDONE) == 0) {
        rc = CMD_ERR;
    } else {
        memcpy(prms, tb, sizeof(struct ataparams));
        auto* raw = reinterpret_cast<uint8_t*>(prms->atap_word);
        // The model is examined as received, before any swapping. A drive that sends its strings
        // in character order shows the prefix directly, while one that sends "NE" byte-swapped
        // shows "EN" and does not match.
        const char* model = ataparams_model(prms);
        // These drives already deliver their strings in character order.
        const bool in_order = drvp->drive_type == DRVT_ATAPI
                                  ? has_prefix(model, "NE") || has_prefix(model, "FX") || has_prefix(model, "Pi")
                                  : has_prefix(model, "TDK");
        // Only the three text fields are swapped. The numeric words, among them the mode words
        // ata_probe_caps reads, must stay untouched.
        if (!in_order) {
            swap_words(raw + ATA_ID_MODEL_OFF, ATA_ID_MODEL_LEN);
            swap_words(raw + ATA_ID_SERIAL_OFF, ATA_ID_SERIAL_LEN);
            swap_words(raw + ATA_ID_FWREV_OFF, ATA_ID_FWREV_LEN);
        }
    }
    kmem_free(tb, sizeof(struct ataparams));
    return rc;
}

// mode combines a transfer type and a number, such as ATA_MODE_PIO | 4, and travels in the count
// register. CMD_AGAIN and CMD_ERR are kept apart here, but ata_probe_caps takes either as a
// refusal and tries the next lower mode.
int ata_set_mode(struct ata_drive* drvp, uint8_t mode, int flags) {
    struct ata_command cmd = {};
    cmd.r_command = WDCC_SETFEATURES;
    cmd.r_features = WDSF_SET_MODE;
    cmd.r_count = mode;
    cmd.r_st_bmask = 0;
    cmd.r_st_pmask = 0;
    cmd.timeout = 1000;
    cmd.flags = static_cast<uint16_t>(flags);
    if (drvp->chnl->atac->bustype_ata->exec_command(drvp, &cmd) != EXEC_COMPLETE) return CMD_AGAIN;
    if ((cmd.flags & (CMDF_ERROR | CMDF_TIMEOUT | CMDF_DF)) != 0) return CMD_ERR;
    return CMD_OK;
}

void ata_probe_caps(struct ata_drive* drvp) {
    struct ata_channel* chp = drvp->chnl;
    struct ata_controller* atac = chp->atac;
    device_t drv_dev = drive_dev(drvp);

    // Two blocks: the second read checks the 32-bit data port.
    auto* params = static_cast<struct ataparams*>(kmem_zalloc(2 * sizeof(struct ataparams), KM_SLEEPOK));
    struct ataparams* params2 = params + 1;
    // Every way out of the function goes through this lambda, so both blocks are freed together.
    // It returns nothing, which is why "return done()" is allowed in a void function.
    const auto done = [&] { kmem_free(params, 2 * sizeof(struct ataparams)); };

    if (ata_get_params(drvp, CMDF_WAIT, params) != CMD_OK) return done();

    if ((atac->cap & (ACAP_DATA16 | ACAP_DATA32)) == (ACAP_DATA16 | ACAP_DATA32)) {
        // The flag has to be set before the second read, since it selects the wide port for it. If
        // the data differ from the first read, or the read fails, the flag is taken back.
        set_drive_flags(drvp, DRVF_CAP32, 0);
        if (ata_get_params(drvp, CMDF_WAIT, params2) == CMD_OK &&
            memcmp(params, params2, sizeof(struct ataparams)) == 0)
            aprint_verbose_dev(drv_dev, "32-bit data port\n");
        else
            set_drive_flags(drvp, 0, DRVF_CAP32);
    }

    // A starting value for ATAPI drives whose mode words are not valid; a mode accepted below or a
    // configuration flag replaces it.
    if (drvp->drive_type == DRVT_ATAPI) drvp->pio_mode = 3;

    const uint16_t valid = params->atap_word[ATA_ID_FIELD_VALID];
    if (valid != WDC_VALID_NOTVALID && (valid & WDC_VALID_64_70) != 0) {
        // PIO: the drive's modes above 2, the highest first.
        const uint16_t pio = params->atap_word[ATA_ID_PIO_MODES];
        bool printed = false;
        // Bit i stands for PIO mode i + 3. With 0x0003 and a controller limited to mode 3, i = 1
        // is accepted by the drive and printed as mode 4, then i = 0 sets and stores mode 3. The
        // printed mode is thus the drive's best, not always the one used.
        for (int i = 7; i >= 0; i--) {
            if ((pio & (1u << i)) == 0) continue;
            // Such a bit would stand for PIO mode 8 or higher. The words are taken as unusable and
            // the probe ends with what is known so far.
            if (i > 4) return done();
            if (atac->set_modes != nullptr && ata_set_mode(drvp, ATA_MODE_PIO | (i + 3), CMDF_WAIT) != CMD_OK)
                continue;
            if (!printed) {
                aprint_verbose_dev(drv_dev, "drive supports PIO mode %d", i + 3);
                printed = true;
            }
            if (atac->set_modes == nullptr || atac->pio_cap >= i + 3) {
                drvp->pio_mode = static_cast<uint8_t>(i + 3);
                drvp->pio_cap = static_cast<uint8_t>(i + 3);
                break;
            }
        }
        // No mode accepted: the DMA words are not trusted either.
        if (!printed) return done();
        // ata_downgrade_mode acts only on drives with this flag, which says that their mode was
        // set or may be set.
        set_drive_flags(drvp, DRVF_MODE, 0);

        const uint16_t dma = params->atap_word[ATA_ID_DMA_MODES];
        printed = false;
        // Here the bit number is the mode itself. With 0x0007 and a controller limit of 1, mode 2
        // is printed, and the loop goes on to set and store mode 1, which is then the last mode
        // the drive was given.
        for (int i = 7; i >= 0; i--) {
            if ((dma & (1u << i)) == 0) continue;
            if ((atac->cap & ACAP_DMA) != 0 && atac->set_modes != nullptr &&
                ata_set_mode(drvp, ATA_MODE_DMA | i, CMDF_WAIT) != CMD_OK)
                continue;
            if (!printed) {
                aprint_verbose("%s DMA mode %d", ",", i);
                printed = true;
            }
            // Without DMA in the controller the drive's best mode is printed for information only;
            // no mode is stored and DRVF_DMA stays clear.
            if ((atac->cap & ACAP_DMA) == 0) break;
            if (atac->set_modes == nullptr || atac->dma_cap >= i) {
                drvp->dma_mode = static_cast<uint8_t>(i);
                drvp->dma_cap = static_cast<uint8_t>(i);
                set_drive_flags(drvp, DRVF_DMA, 0);
                break;
            }
        }

        if ((valid & WDC_VALID_88) != 0) {
            const uint16_t udma = params->atap_word[ATA_ID_UDMA_MODES];
            printed = false;
            // Works like the DMA loop. Only the low eight bits are looked at, so anything in the
            // upper half of the word does not count as a supported mode.
            for (int i = 7; i >= 0; i--) {
                if ((udma & (1u << i)) == 0) continue;
                if (atac->set_modes != nullptr && (atac->cap & ACAP_UDMA) != 0 &&
                    ata_set_mode(drvp, ATA_MODE_UDMA | i, CMDF_WAIT) != CMD_OK)
                    continue;
                if (!printed) {
                    aprint_verbose("%s Ultra-DMA mode %d%s", ",", i, udma_suffix(i));
                    printed = true;
                }
                if ((atac->cap & ACAP_UDMA) == 0) break;
                if (atac->set_modes == nullptr || atac->udma_cap >= i) {
                    drvp->udma_mode = static_cast<uint8_t>(i);
                    drvp->udma_cap = static_cast<uint8_t>(i);
                    set_drive_flags(drvp, DRVF_UDMA, 0);
                    break;
                }
            }
        }
        // Ends the line begun by the PIO message. That message was printed for certain, because
        // the function has returned already if no PIO mode was accepted.
        aprint_verbose("\n");
    }

    set_drive_flags(drvp, 0, DRVF_NOSTREAM);
    if (drvp->drive_type == DRVT_ATAPI) {
        if ((atac->cap & ACAP_ATAPI_NOSTREAM) != 0) set_drive_flags(drvp, DRVF_NOSTREAM, 0);
    } else if ((atac->cap & ACAP_ATA_NOSTREAM) != 0) {
        set_drive_flags(drvp, DRVF_NOSTREAM, 0);
    }

    // A version found elsewhere is kept. Otherwise it is inferred from the modes: Ultra-DMA gives
    // 4, a PIO capability above 2 gives 2, and anything else leaves it 0.
    if (drvp->ata_version == 0) {
        if ((drvp->drive_flags & DRVF_UDMA) != 0)
            drvp->ata_version = 4;
        else if (drvp->pio_cap > 2)
            drvp->ata_version = 2;
    }

    // The configuration row comes last so that it wins over the probed modes. Its values are
    // stored without asking the drive or comparing them with the controller's limits.
    const int cf = drive_config_flags(drvp);
    if ((cf & ATA_CONFIG_PIO_SET) != 0) {
        drvp->pio_mode = static_cast<uint8_t>(cf & ATA_CONFIG_PIO_MODES);
        set_drive_flags(drvp, DRVF_MODE, 0);
    }
    if ((atac->cap & ACAP_DMA) != 0) {
        if ((cf & ATA_CONFIG_DMA_SET) != 0) {
            if ((cf & ATA_CONFIG_DMA_MODES) == ATA_CONFIG_DMA_OFF) {
                set_drive_flags(drvp, 0, DRVF_DMA);
            } else {
                drvp->dma_mode = static_cast<uint8_t>((cf & ATA_CONFIG_DMA_MODES) >> 4);
                set_drive_flags(drvp, DRVF_DMA | DRVF_MODE, 0);
            }
        }
        // Nested in the DMA test: a controller without ACAP_DMA ignores the Ultra-DMA override
        // even if it has ACAP_UDMA.
        if ((atac->cap & ACAP_UDMA) != 0 && (cf & ATA_CONFIG_UDMA_SET) != 0) {
            if ((cf & ATA_CONFIG_UDMA_MODES) == ATA_CONFIG_UDMA_OFF) {
                set_drive_flags(drvp, 0, DRVF_UDMA);
            } else {
                drvp->udma_mode = static_cast<uint8_t>((cf & ATA_CONFIG_UDMA_MODES) >> 8);
                set_drive_flags(drvp, DRVF_UDMA | DRVF_MODE, 0);
            }
        }
    }
    done();
}

void ata_print_modes(struct ata_channel* chp) {
    struct ata_controller* atac = chp->atac;
    for (int i = 0; chp->drives != nullptr && i < chp->ndrives; i++) {
        const struct ata_drive* drvp = &chp->drives[i];
        if (drvp->drive_type == DRVT_NONE || drvp->drv_softc == nullptr) continue;
        aprint_verbose("%s(%s:%d:%d): using PIO mode %d", device_xname(drvp->drv_softc), device_xname(atac->dev),
                       chp->channel, drvp->drive, drvp->pio_mode);
        if ((drvp->drive_flags & DRVF_DMA) != 0) aprint_verbose(", DMA mode %d", drvp->dma_mode);
        if ((drvp->drive_flags & DRVF_UDMA) != 0)
            aprint_verbose(", Ultra-DMA mode %d%s", drvp->udma_mode, udma_suffix(drvp->udma_mode));
        if ((drvp->drive_flags & (DRVF_DMA | DRVF_UDMA)) != 0) aprint_verbose(" (using DMA)");
        aprint_verbose("\n");
    }
}

// Returns 1 if a lower mode was put in force and 0 if nothing changed, which is the case when the
// drive is already at PIO. flags go on to the reset and decide whether it runs here or in the
// channel thread.
int ata_downgrade_mode(struct ata_drive* drvp, int flags) {
    struct ata_channel* chp = drvp->chnl;
    struct ata_controller* atac = chp->atac;
    if ((drvp->drive_flags & DRVF_MODE) == 0 || atac->set_modes == nullptr) return 0;
    // Modes fixed in the configuration row are never lowered, even if only one of the three kinds
    // was set there.
    if ((drive_config_flags(drvp) & (ATA_CONFIG_PIO_SET | ATA_CONFIG_DMA_SET | ATA_CONFIG_UDMA_SET)) != 0) return 0;

    const int s = splvm();
    // Each call goes down one step: from mode 5 to 4, 3, 2 and 1. At 1 this test fails and the
    // next call drops to PIO.
    if ((drvp->drive_flags & DRVF_UDMA) != 0 && drvp->udma_mode >= 2) {
        drvp->udma_mode--;
        device_printf(drive_dev(drvp), "transfer error, downgrading to Ultra-DMA mode %d\n", drvp->udma_mode);
    } else if ((drvp->drive_flags & (DRVF_DMA | DRVF_UDMA)) != 0) {
        // Ultra-DMA never falls back to multiword DMA.
        drvp->drive_flags &= ~(DRVF_DMA | DRVF_UDMA);
        drvp->pio_mode = drvp->pio_cap;
        device_printf(drive_dev(drvp), "transfer error, downgrading to PIO mode %d\n", drvp->pio_mode);
    } else {
        splx(s);
        return 0;
    }
    // The controller is reprogrammed before the reset, because the reset may restart the queue and
    // the next transfer must already use the new timing.
    atac->set_modes(chp);
    ata_print_modes(chp);
    // Every drive is set up again, with the new modes, on its next command.
    ata_reset_channel(chp, flags | RST_NOCMD);
    splx(s);
    return 1;
}

void ata_dmaerr(struct ata_drive* drvp, int flags) {
    const int s = splvm();
    drvp->n_dmaerrs++;
    // Downgrades when NERRS_MAX errors fall within a window of NXFER transfers.
    if (drvp->n_dmaerrs >= NERRS_MAX && drvp->n_xfers <= NXFER) {
        (void)ata_downgrade_mode(drvp, flags);
        // The count is left one short of the limit, so a single further error within the next
        // window lowers the mode again instead of needing a full series.
        drvp->n_dmaerrs = NERRS_MAX - 1;
        drvp->n_xfers = 0;
    } else if (drvp->n_xfers > NXFER) {
        // A new window starts with this error.
        drvp->n_dmaerrs = 1;
        drvp->n_xfers = 1;
    }
    splx(s);
}

// ---------------------------------------------------------------------------
// The atabus device.

struct atabus_initq_head_t atabus_initq_head;
kmutex_t atabus_qlock;
kcondvar_t atabus_qcv;
struct lwp* atabus_cfg_lwp;
once_t ata_init_ctrl;

// Called for every channel that attaches; RUN_ONCE lets the first call create the pool, list and
// locks, and the others find them ready.
void atabus_init(void) { atabus_init_result = RUN_ONCE(&ata_init_ctrl, atabus_init_once); }

void ata_channel_attach(struct ata_channel* chp) {
    if ((chp->flags & CHF_DISABLED) != 0) return;
    callout_init(&chp->callout, 0);
    if (struct ata_queue* chq = chp->queue; chq != nullptr) {
        itailq<&ata_xfer::c_link>(chq->queue_xfer).init();
        chq->queue_freeze = 0;
        chq->queue_active = nullptr;
        chq->queue_flags = 0;
    }
    chp->atabus = config_found_ia(chp->atac->dev, "ata", chp, atabusprint);
}

int atabusprint(void* aux, const char* pnp) {
    auto* chp = static_cast<struct ata_channel*>(aux);
    // Autoconfiguration passes the parent's name here only when no driver took the device, so the
    // full "at" line is printed just for that case.
    if (pnp != nullptr) aprint_normal("atabus at %s", pnp);
    aprint_normal(" channel %d", chp->channel);
    return UNCONF;
}

int ataprint(void* aux, const char* pnp) {
    auto* adev = static_cast<struct ata_device*>(aux);
    if (pnp != nullptr) aprint_normal("wd at %s", pnp);
    aprint_normal(" drive %d", adev->drv_data->drive);
    return UNCONF;
}

int atabus_match(device_t, struct cfdata* cf, void* aux) {
    auto* chp = static_cast<struct ata_channel*>(aux);
    if (chp == nullptr) return 0;
    // A row without locators fits any channel. With one, it must name this channel or hold the
    // default value.
    if (cf->cf_loc == nullptr) return 1;
    const int loc = cf->cf_loc[ATACF_CHANNEL];
    return loc == ATACF_CHANNEL_DEFAULT || loc == chp->channel ? 1 : 0;
}

void atabus_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct atabus_softc*>(device_private(self));
    auto* chp = static_cast<struct ata_channel*>(aux);
    sc->chan = chp;
    sc->dev = self;
    chp->atabus = self;
    aprint_normal("\n");
    aprint_naive("\n");

    // This reference belongs to the configuration pass, not to the device, and is dropped when the
    // pass ends.
    if (ata_addref(chp) != 0) return;
    atabus_init();
    // Queued before the thread exists, so list order follows attach order and the thread is sure
    // to find its entry when it waits for its turn.
    atabus_enqueue_config(sc);

    const int error =
        kthread_create(PRI_NONE, 0, nullptr, atabus_thread, sc, &chp->thread, "%s", device_xname(self));
    if (error != 0) {
        aprint_error_dev(self, "unable to create kernel thread: error %d\n", error);
        // No drives then, but later channels must still be configured.
        atabus_finish_config(sc);
    }
    if (!pmf_device_register(self, atabus_suspend, atabus_resume))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

int atabus_detach(device_t self, int flags) {
    auto* sc = static_cast<struct atabus_softc*>(device_private(self));
    struct ata_channel* chp = sc->chan;

    int s = splvm();
    // The thread is stopped before any child is detached, as it could otherwise reset the channel
    // or start another configuration pass while the drives are being taken apart.
    chp->flags |= CHF_SHUTDOWN;
    wakeup(&chp->thread);
    while (chp->thread != nullptr) ata_sleep(&chp->flags, "atadown");
    splx(s);

    if (chp->atapibus != nullptr) {
        const int error = config_detach(chp->atapibus, flags);
        if (error != 0) return error;
    }
    for (int i = 0; chp->drives != nullptr && i < chp->ndrives; i++) {
        struct ata_drive* drvp = &chp->drives[i];
        // The children of ATAPI drives hang off the ATAPI bus, which was detached above.
        if (drvp->drive_type == DRVT_ATAPI) continue;
        if (drvp->drive_type == DRVT_PM) {
            s = splvm();
            drvp->drive_type = DRVT_NONE;
            splx(s);
        }
        if (drvp->drv_softc != nullptr) {
            const int error = config_detach(drvp->drv_softc, flags);
            if (error != 0) return error;
        }
    }
    // The array goes last: detaching a child calls back into atabus_childdetached, which searches
    // it.
    atabus_free_drives(chp);
    pmf_device_deregister(self);
    return 0;
}

int atabus_rescan(device_t self, const char*, const int*) {
    auto* sc = static_cast<struct atabus_softc*>(device_private(self));
    struct ata_channel* chp = sc->chan;
    // Only a channel behind a port multiplier may be scanned again while it has children; others
    // must have theirs detached first.
    if (chp->satapmp_nports == 0 && atabus_has_children(chp)) return EBUSY;
    // The configuration pass releases a reference when it ends.
    if (const int error = ata_addref(chp); error != 0) return error;
    // Must precede the flag: a thread that started the pass without an entry on the list would
    // neither wait its turn nor have anything to remove at the end.
    atabus_enqueue_config(sc);
    const int s = splvm();
    chp->flags |= CHF_TH_RESCAN;
    wakeup(&chp->thread);
    splx(s);
    return 0;
}

void atabus_childdetached(device_t self, device_t child) {
    auto* sc = static_cast<struct atabus_softc*>(device_private(self));
    struct ata_channel* chp = sc->chan;
    bool found = false;
    const int s = splvm();
    // When the ATAPI bus goes, all ATAPI drives of the channel go with it, since they have no
    // separate child to report.
    if (child == chp->atapibus) {
        chp->atapibus = nullptr;
        found = true;
        for (int i = 0; chp->drives != nullptr && i < chp->ndrives; i++) {
            struct ata_drive* drvp = &chp->drives[i];
            if (drvp->drive_type != DRVT_ATAPI) continue;
            drvp->drv_softc = nullptr;
            drvp->drive_flags = 0;
            drvp->drive_type = DRVT_NONE;
        }
    }
    for (int i = 0; chp->drives != nullptr && i < chp->ndrives; i++) {
        struct ata_drive* drvp = &chp->drives[i];
        if (drvp->drive_type == DRVT_ATAPI || drvp->drv_softc != child) continue;
        drvp->drv_softc = nullptr;
        drvp->drive_flags = 0;
        // With the port count back at 0, the next atabusconfig probes the channel again.
        if (drvp->drive_type == DRVT_PM) chp->satapmp_nports = 0;
        drvp->drive_type = DRVT_NONE;
        found = true;
    }
    splx(s);
    if (!found) panic("%s: unknown child %p", device_xname(self), static_cast<void*>(child));
}

bool atabus_suspend(device_t dv, const pmf_qual_t*) {
    auto* sc = static_cast<struct atabus_softc*>(device_private(dv));
    // Adds a freeze and sleeps until the active transfer is done. The freeze stays in place, which
    // keeps the queue stopped until atabus_resume removes it.
    ata_queue_idle(sc->chan->queue);
    return true;
}

bool atabus_resume(device_t dv, const pmf_qual_t*) {
    auto* sc = static_cast<struct atabus_softc*>(device_private(dv));
    struct ata_channel* chp = sc->chan;
    struct ata_queue* chq = chp->queue;
    const int s = splvm();
    if (chq->queue_freeze != 0) {
        chq->queue_freeze--;
        // After an ordinary suspend the count goes from 1 to 0 and the channel is reset below,
        // which also restarts the queue. If it goes from 2 to 1 with a transfer still active, the
        // remaining freeze belongs to that transfer's restart.
        if (chq->queue_active != nullptr && chq->queue_freeze == 1) {
            // A restart was pending under the suspend: the thread carries
            // it out now, and the drives are set up again first.
            for (int i = 0; chp->drives != nullptr && i < chp->ndrives; i++) chp->drives[i].state = 0;
            wakeup(&chp->thread);
        } else if (chp->ndrives > 0) {
            ata_reset_channel(chp, CMDF_WAIT);
        }
    }
    splx(s);
    return true;
}

// ---------------------------------------------------------------------------
// The control device.

namespace {

// The unit is split around the major number: bits 0-7 stay, bits 20-31 move down to 8-19. For
// 0x00100305 that is 0x05 | 0x100 = 0x105, unit 261; the 0x003 in the middle is dropped.
inline int atabus_unit(dev_t dev) {
    const uint32_t lo = static_cast<uint32_t>(dev);
    return static_cast<int>((lo & 0xffu) | ((lo >> 12) & 0xfff00u));
}

struct atabus_softc* atabus_unit_softc(dev_t dev) {
    return static_cast<struct atabus_softc*>(device_lookup_private(&atabus_cd, atabus_unit(dev)));
}

}  // namespace

int atabusopen(dev_t dev, int, int, struct lwp*) {
    struct atabus_softc* sc = atabus_unit_softc(dev);
    if (sc == nullptr) return ENXIO;
    // One open at a time. The flag is set only after the reference is obtained, so a failed open
    // leaves the device free for another try.
    if ((sc->flags & ATABUSCF_OPEN) != 0) return EBUSY;
    if (const int error = ata_addref(sc->chan); error != 0) return error;
    sc->flags |= ATABUSCF_OPEN;
    return 0;
}

int atabusclose(dev_t dev, int, int, struct lwp*) {
    struct atabus_softc* sc = atabus_unit_softc(dev);
    if (sc == nullptr) return ENXIO;
    ata_delref(sc->chan);
    sc->flags &= ~ATABUSCF_OPEN;
    return 0;
}

int atabusioctl(dev_t dev, unsigned long cmd, void* addr, int flag, struct lwp*) {
    struct atabus_softc* sc = atabus_unit_softc(dev);
    if (sc == nullptr) return ENXIO;
    struct ata_channel* chp = sc->chan;

    // Sorts out unknown commands and missing write permission before anything is touched; all
    // three known commands need a descriptor open for writing.
    switch (cmd) {
    case ATABUS_IOC_SCAN:
    case ATABUS_IOC_RESET:
    case ATABUS_IOC_DETACH:
        if ((flag & FWRITE) == 0) return EBADF;
        break;
    default: return ENOTTY;
    }

    switch (cmd) {
    case ATABUS_IOC_SCAN: return EOPNOTSUPP;
    case ATABUS_IOC_RESET: {
        const int s = splvm();
        // CMDF_WAIT | CMDF_POLL makes the reset happen in this call, not in the channel thread, so
        // it is over when the ioctl returns.
        ata_reset_channel(chp, CMDF_WAIT | CMDF_POLL);
        splx(s);
        return 0;
    }
    case ATABUS_IOC_DETACH: {
        // Drives 0 and 1; one the channel does not have counts as absent.
        struct ata_drive* drv[2] = {};
        for (int i = 0; i < 2; i++)
            if (chp->drives != nullptr && i < chp->ndrives) drv[i] = &chp->drives[i];
        for (struct ata_drive* d : drv)
            if (d != nullptr && d->drive_type == DRVT_OLD) return EOPNOTSUPP;
        // The argument is a drive number, 0 or 1, or -1 for both.
        const int drive = *static_cast<int*>(addr);
        if (drive < -1 || drive > 1) return EINVAL;
        for (int i = 0; i < 2; i++) {
            if (drive != -1 && drive != i) continue;
            // An absent drive is not an error, so detaching one that is already gone returns 0.
            // With -1, a failure on drive 0 leaves drive 1 attached.
            if (drv[i] == nullptr || drv[i]->drv_softc == nullptr) continue;
            if (const int error = config_detach(drv[i]->drv_softc, 0); error != 0) return error;
        }
        return 0;
    }
    }
    return ENOTTY;
}

// The device exists for its ioctls: it has no read or write, and poll reports it as ready at once.
const struct cdevsw atabus_cdevsw = {
    atabusopen, atabusclose, enodev, enodev, atabusioctl, voidop, nullptr, seltrue,
    enodev,     enodev,      enodev, 0,
};

// The softc size given here is what autoconfiguration allocates, and device_private() returns that
// memory in the functions above.
struct cfattach atabus_ca = {
    "atabus",       {},         sizeof(struct atabus_softc), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN,
    atabus_match,   atabus_attach, atabus_detach,            nullptr,
    atabus_rescan,  atabus_childdetached,
};
