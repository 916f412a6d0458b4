// ATAPI over a task-file channel: each channel is offered to the SCSI/ATAPI
// midlayer as a channel of two targets, its packet drives are probed for
// the midlayer, and the midlayer's transfers run as ATA PACKET commands:
// the command packet, data phases by PIO (one device burst per interrupt)
// or by DMA, completion with seek-complete polling for tapes, errors turned
// into sense data, resets and time-outs.
//
// Everything runs at the block-I/O level (splvm): from the request entry,
// atastart, the interrupt handler, the channel's callout or the channel
// thread, the only place besides polled transfers where the drive setup may
// wait.

#include "dev/ata/atapi_wdcvar.h"

#include <machine/cpu.h>
#include <machine/intr.h>

#include "dev/ic/wdcvar.h"
#include "dev/scsipi/atapiconf.h"
#include "sys/buf.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/systm.h"
#include "sys/time.h"

// Selects debug messages by bit: 0x01 for interrupts and phases, 0x02 for transfers, 0x10 for
// probing. A value of 3 prints the first two groups, and 0 prints none.
int wdcdebug_atapi_mask = 0;

namespace {

constexpr int DEBUG_INTR = 0x01;
constexpr int DEBUG_XFERS = 0x02;
constexpr int DEBUG_PROBE = 0x10;

constexpr int WDC_ATAPI_MAXPHYS = 65536;
// Each try that finds an unknown phase waits 100 microseconds, so 500 tries spend at least 50 ms
// before the interrupt routine gives up.
constexpr int MAX_PHASE_TRIES = 500;

// Interrupt reason (sector count register) and the phases it gives with DRQ.
constexpr uint8_t IRR_COD = 0x01;
constexpr uint8_t IRR_IO = 0x02;
constexpr int PHASE_CMDOUT = WDCS_DRQ | IRR_COD;
constexpr int PHASE_DATAOUT = WDCS_DRQ;
constexpr int PHASE_DATAIN = WDCS_DRQ | IRR_IO;
constexpr int PHASE_COMPLETED = IRR_IO | IRR_COD;
constexpr int PHASE_ABORTED = 0;
// DRQ is 8, so the phase number is that bit plus the two low reason bits. The other combinations,
// 1, 2 and 11, match no phase and make the interrupt routine look again.
static_assert(PHASE_CMDOUT == 9 && PHASE_DATAOUT == 8 && PHASE_DATAIN == 10 && PHASE_COMPLETED == 3);

// Identification word 0 of a packet device.
constexpr uint16_t ATAPI_CFG_TYPE_SHIFT = 8;
constexpr uint16_t ATAPI_CFG_TYPE_MASK = 0x1f;
constexpr uint16_t ATAPI_CFG_REMOV = 0x0080;
constexpr uint16_t ATAPI_CFG_CMD_MASK = 0x0003;
constexpr uint16_t ATAPI_CFG_CMD_16 = 0x0001;
constexpr int ATAPI_CFG_TYPE_SEQUENTIAL = 1;

// The commands that move whole blocks: READ/WRITE(6), (10), (12), READ CD
// and READ CD MSF.
bool block_transfer(uint8_t opcode) {
    // The request code uses this to decide on DMA. A command may be listed just if its length is a
    // fixed number of blocks; a reply of variable length would lose its byte count.
    switch (opcode) {
    case 0x08:
    case 0x0a:
    case 0x28:
    case 0x2a:
    case 0xa8:
    case 0xaa:
    case 0xb9:
    case 0xbe: return true;
    default: return false;
    }
}

constexpr int ATAPI_RESET_WAIT = 31000;  // ms

inline bool has_ctl(struct wdc_controller* wdc) { return (wdc->cap & WDC_CAP_NO_AUXCTL) == 0; }

inline void ctl_write(struct ata_channel* chp, uint8_t v) {
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    bus_space_write_1(wdr->ctl_iot, wdr->ctl_ioh, wd_aux_ctlr, v);
}

inline uint8_t reg_read(struct ata_channel* chp, int reg) {
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    return bus_space_read_1(wdr->cmd_iot, wdr->cmd_iohs[reg], 0);
}

// The register write selects by bit 4 alone: drive 0 adds nothing and drive 1 adds 0x10. The
// controller's hook, if there is one, runs first.
inline void select_drive(struct ata_channel* chp, int drive) {
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    if (wdc->select != nullptr) wdc->select(chp, drive);
    bus_space_write_1(wdr->cmd_iot, wdr->cmd_iohs[wd_sdh], 0, static_cast<uint8_t>(WDSD_IBM | (drive << 4)));
}

const char* ctrl_name(struct ata_channel* chp) { return device_xname(chp->atac->dev); }

// The controller of a midlayer channel: its adapter is the one inside the
// controller's generic record.
struct ata_channel* chan_to_ata(struct scsipi_channel* chan) {
    // Steps back from the adapter to the controller that contains it. This works because
    // chan_adapter points to _generic, which has to stay at the very start of atapi_adapter, and
    // it holds just for channels filled in by wdc_atapibus_attach.
    auto* atac = reinterpret_cast<struct ata_controller*>(reinterpret_cast<char*>(chan->chan_adapter) -
                                                          offsetof(struct ata_controller, atapi_adapter));
    return atac->channels[chan->chan_channel];
}

struct scsipi_xfer* xs_of(struct ata_xfer* xfer) { return static_cast<struct scsipi_xfer*>(xfer->c_cmd); }

// Takes a drive out of use after a failed probe. A later wdc_atapi_probe_device sees that the type
// is no longer DRVT_ATAPI and returns early.
void drop_drive(struct ata_drive* drvp) {
    const int s = splvm();
    drvp->drive_type = DRVT_NONE;
    splx(s);
}

}  // namespace

static void wdc_atapi_start(struct ata_channel* chp, struct ata_xfer* xfer);
static int wdc_atapi_intr(struct ata_channel* chp, struct ata_xfer* xfer, int irq);
static void wdc_atapi_kill_xfer(struct ata_channel* chp, struct ata_xfer* xfer, int reason);
static void wdc_atapi_phase_complete(struct ata_xfer* xfer);
static void wdc_atapi_polldsc(void* arg);
static void wdc_atapi_done(struct ata_channel* chp, struct ata_xfer* xfer);
static void wdc_atapi_reset(struct ata_channel* chp, struct ata_xfer* xfer);

// The midlayer reaches the driver through this table. Transfer modes are set per drive in
// wdc_atapi_start, so there is no handler for a change of transfer mode.
const struct scsipi_bustype wdc_atapi_bustype = {
    .bustype_type = SCSIPI_BUSTYPE_ATAPI,
    .bustype_cmd = atapi_scsipi_cmd,
    .bustype_interpret_sense = atapi_interpret_sense,
    .bustype_printaddr = atapi_print_addr,
    .bustype_kill_pending = wdc_atapi_kill_pending,
    .bustype_async_event_xfer_mode = nullptr,
};

void wdc_atapibus_attach(struct atabus_softc* ata_sc) {
    struct ata_channel* chp = ata_sc->chan;
    struct ata_controller* atac = chp->atac;
    struct scsipi_adapter* adapt = &atac->atapi_adapter._generic;
    struct scsipi_channel* chan = &chp->atapi_channel;

    // The adapter is the controller's, shared by its channels; its
    // reference count and enable hook stay as they are.
    adapt->adapt_dev = atac->dev;
    adapt->adapt_nchannels = atac->nchannels;
    adapt->adapt_request = wdc_atapi_scsipi_request;
    adapt->adapt_minphys = wdc_atapi_minphys;
    // Without interrupts each transfer has to be polled, and the midlayer is told so here. The
    // request code then relies on XC_POLL alone.
    if (atac->cap & ACAP_NOIRQ) adapt->adapt_flags |= AF_POLL_ONLY;
    atac->atapi_adapter.atapi_probe_device = wdc_atapi_probe_device;

    *chan = {};
    // The record has just been cleared, so every field that is not set below is zero. Filling a
    // field before the clearing would lose it.
    chan->chan_bustype = &wdc_atapi_bustype;
    chan->chan_adapter = adapt;
    chan->chan_channel = chp->channel;
    chan->chan_flags = CF_OPENINGS;
    // One opening lets one command at a time onto the channel, which suits a pair of drives that
    // share one set of registers.
    chan->chan_openings = 1;
    chan->chan_max_periph = 1;
    chan->chan_ntargets = 2;
    chan->chan_nluns = 1;

    chp->atapibus = config_found_ia(ata_sc->dev, "atapi", chan, atapiprint);
}

void wdc_atapi_minphys(struct buf* bp) {
    // Cuts a transfer to 64 KB first and then applies the system's own limit, so the smaller of
    // the two wins.
    if (bp->b_bcount > WDC_ATAPI_MAXPHYS) bp->b_bcount = WDC_ATAPI_MAXPHYS;
    minphys(bp);
}

void wdc_atapi_kill_pending(struct scsipi_periph* periph) {
    struct ata_channel* chp = chan_to_ata(periph->periph_channel);
    // The target number is the index into the channel's drives, so one outside the array is
    // ignored.
    if (periph->periph_target < 0 || periph->periph_target >= chp->ndrives) return;
    ata_kill_pending(&chp->drives[periph->periph_target]);
}

void wdc_atapi_probe_device(void* aux, int target) {
    auto* sc = static_cast<struct atapibus_softc*>(aux);
    struct scsipi_channel* chan = sc->sc_channel;
    struct ata_channel* chp = chan_to_ata(chan);
    if (target < 0 || target >= chp->ndrives) return;
    struct ata_drive* drvp = &chp->drives[target];

    // A target that already has a periph is left alone. Going on would soft-reset a drive that is
    // in use.
    if (scsipi_lookup_periph(chan, target, 0) != nullptr) return;
    if (drvp->drive_type != DRVT_ATAPI) {
        if (wdcdebug_atapi_mask & DEBUG_PROBE) kern::printf("wdc_atapi_probe_device: drive %d not present\n", target);
        return;
    }

    // A soft reset brings the packet device to a known state before it is identified. Both status
    // masks are 0, so no particular ready bit is asked for, and the command may take up to 31
    // seconds.
    struct ata_command cmd = {};
    cmd.r_command = ATAPI_SOFT_RESET;
    cmd.r_st_bmask = 0;
    cmd.r_st_pmask = 0;
    cmd.flags = CMDF_WAIT | CMDF_POLL;
    cmd.timeout = ATAPI_RESET_WAIT;
    // With waiting and polling asked for, the command has to be complete on return. Any other
    // result counts as a driver failure and panics, while a device that fails the reset is handled
    // by the flag test below.
    if (wdc_exec_command(drvp, &cmd) != EXEC_COMPLETE) {
        kern::printf("wdc_atapi_get_params: ATAPI_SOFT_RESET failed for drive %s:%d:%d: driver failed\n",
                     ctrl_name(chp), chp->channel, target);
        panic("wdc_atapi_get_params");
    }
    if (cmd.flags & (CMDF_ERROR | CMDF_TIMEOUT | CMDF_DF)) {
        if (wdcdebug_atapi_mask & DEBUG_PROBE)
            kern::printf("wdc_atapi_get_params: ATAPI_SOFT_RESET failed for drive %s:%d:%d: error 0x%x\n",
                         ctrl_name(chp), chp->channel, target, cmd.r_features);
        drop_drive(drvp);
        return;
    }
    // The reset undoes the drive's transfer modes, so the first transfer has to go through the
    // setup in wdc_atapi_start again.
    drvp->state = 0;
    (void)reg_read(chp, wd_status);
    // The status read before this clears an interrupt the reset may have left pending. The device
    // then gets 5 ms before it is asked to identify itself.
    delay(5000);

    struct ataparams id;
    if (ata_get_params(drvp, CMDF_WAIT, &id) != CMD_OK) {
        if (wdcdebug_atapi_mask & DEBUG_PROBE)
            kern::printf("wdc_atapi_get_params: ATAPI_IDENTIFY_DEVICE failed for drive %s:%d:%d: error 0x%x\n",
                         ctrl_name(chp), chp->channel, target, chp->error);
        drop_drive(drvp);
        return;
    }

    struct scsipi_periph* periph = scsipi_alloc_periph(PR_NOWAIT);
    if (periph == nullptr) {
        aprint_error_dev(sc->sc_dev, "unable to allocate periph for drive %d\n", target);
        // Lack of memory is not the drive's failure, so its type is kept and a later probe can try
        // again.
        return;
    }
    const uint16_t config = id.atap_word[ATA_ID_CONFIG];
    periph->periph_channel = chan;
    periph->periph_target = target;
    periph->periph_lun = 0;
    periph->periph_switch = &atapi_probe_periphsw;
    periph->periph_quirks = PQ_ONLYBIG;
    // Example: 0x8580 gives type 0x85 & 0x1f = 5, the 0x0080 bit marks a removable medium, and the
    // two low bits are 0, so the command packet has 12 bytes.
    periph->periph_type = (config >> ATAPI_CFG_TYPE_SHIFT) & ATAPI_CFG_TYPE_MASK;
    if (config & ATAPI_CFG_REMOV) periph->periph_flags |= PF_REMOVABLE;
    // Keeps the bits that tell how the device asks for its packet. wdc_atapi_start uses them to
    // decide whether to wait for an interrupt before sending it.
    periph->periph_cap = config & ATAPI_CFG_DRQ_MASK;
    if ((config & ATAPI_CFG_CMD_MASK) == ATAPI_CFG_CMD_16) periph->periph_cap |= PCAP_CMD16;
    // Sequential devices are tapes, which may still be moving when a command has ended. The flag
    // makes wdc_atapi_phase_complete wait for seek-complete before it reports the result.
    if (periph->periph_type == ATAPI_CFG_TYPE_SEQUENTIAL) {
        const int s = splvm();
        drvp->drive_flags |= DRVF_ATAPIDSC;
        splx(s);
    }

    char vendor[ATA_ID_MODEL_LEN + 1], product[ATA_ID_SERIAL_LEN + 1], revision[ATA_ID_FWREV_LEN + 1];
    scsipi_strvis(vendor, sizeof vendor, ataparams_model(&id), ATA_ID_MODEL_LEN);
    scsipi_strvis(product, sizeof product, ataparams_serial(&id), ATA_ID_SERIAL_LEN);
    scsipi_strvis(revision, sizeof revision, ataparams_fwrev(&id), ATA_ID_FWREV_LEN);
    // The model stands for the vendor field, the serial number for the
    // product.
    struct scsipibus_attach_args sa = {};
    sa.sa_periph = periph;
    sa.sa_inqbuf.type = periph->periph_type;
    sa.sa_inqbuf.removable = (periph->periph_flags & PF_REMOVABLE) ? 1 : 0;
    sa.sa_inqbuf.vendor = vendor;
    sa.sa_inqbuf.product = product;
    sa.sa_inqbuf.revision = revision;

    drvp->drv_softc = atapi_probe_device(sc, target, periph, &sa);
    // A null result means that nothing attached to the target, and the drive is then dropped.
    if (drvp->drv_softc != nullptr)
        ata_probe_caps(drvp);
    else
        drop_drive(drvp);
}

void wdc_atapi_scsipi_request(struct scsipi_channel* chan, scsipi_adapter_req_t req, void* arg) {
    // The other request types need no work, and arg is a scsipi_xfer just for AREQ_RUN_XFER, so
    // this test has to come before the cast.
    if (req != AREQ_RUN_XFER) return;  // nothing to grow, modes are set per drive
    auto* sc_xfer = static_cast<struct scsipi_xfer*>(arg);
    struct scsipi_periph* periph = sc_xfer->xs_periph;
    struct ata_channel* chp = chan_to_ata(chan);
    struct ata_controller* atac = chp->atac;
    const int drive = periph->periph_target;

    if (wdcdebug_atapi_mask & DEBUG_XFERS)
        kern::printf("wdc_atapi_scsipi_request %s:%d:%d\n", ctrl_name(chp), chp->channel, drive);
    // A length the data phases could not keep inside the buffer is refused
    // like a dead controller.
    if (!device_is_active(atac->dev) || drive < 0 || drive >= chp->ndrives || sc_xfer->datalen < 0 ||
        (sc_xfer->datalen > 0 && sc_xfer->data == nullptr)) {
        // A refused request is still finished through scsipi_done, since the midlayer waits for
        // that call. No ata_xfer exists yet, so there is nothing to free.
        sc_xfer->error = XE_DRIVER_FAILURE;
        scsipi_done(sc_xfer);
        return;
    }
    struct ata_drive* drvp = &chp->drives[drive];
    struct ata_xfer* xfer = ata_get_xfer(ATAXF_NOSLEEP);
    if (xfer == nullptr) {
        // Reported as a shortage and not as a failure of the device, since the command was never
        // sent.
        sc_xfer->error = XE_RESOURCE_SHORTAGE;
        scsipi_done(sc_xfer);
        return;
    }

    xfer->c_flags |= XF_ATAPI;
    if (sc_xfer->xs_control & XC_POLL) xfer->c_flags |= XF_POLL;
    // An empty command gives opcode 0, which is not in the block list, so it goes by PIO. A
    // READ(10) of 2048 bytes into an aligned buffer may go by DMA, while an 18-byte sense reply
    // fails both the length test and the opcode test.
    const uint8_t opcode = sc_xfer->cmdlen > 0 ? sc_xfer->cmd[0] : 0;
    // The DMA engine moves whole 32-bit words from aligned memory, and it
    // cannot say how much a device that stops early sent: only the block
    // reads and writes, whose length is the blocks asked for, go by DMA;
    // the rest (whose answers may be shorter than the buffer) by PIO, with
    // the device's own byte counts.
    if ((drvp->drive_flags & (DRVF_DMA | DRVF_UDMA)) && sc_xfer->datalen > 3 && (sc_xfer->datalen & 3) == 0 &&
        (reinterpret_cast<uintptr_t>(sc_xfer->data) & 3) == 0 && block_transfer(opcode))
        xfer->c_flags |= XF_DMA;
    xfer->c_drive = drive;
    xfer->c_cmd = sc_xfer;
    xfer->c_databuf = sc_xfer->data;
    xfer->c_bcount = sc_xfer->datalen;
    // The count of seek-complete polls belongs to one transfer, so it has to start from 0 here.
    xfer->c_dscpoll = 0;
    xfer->c_start = wdc_atapi_start;
    xfer->c_intr = wdc_atapi_intr;
    xfer->c_kill_xfer = wdc_atapi_kill_xfer;
    // The queue is entered with the block-I/O interrupts held off, as the start routine expects. A
    // polled transfer may be finished on return, so neither xfer nor sc_xfer is used afterwards.
    const int s = splvm();
    ata_exec_xfer(chp, xfer);
    splx(s);
}

static void wdc_atapi_start(struct ata_channel* chp, struct ata_xfer* xfer) {
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    struct scsipi_xfer* sc_xfer = xs_of(xfer);
    struct ata_drive* drvp = &chp->drives[xfer->c_drive];
    const int drive = xfer->c_drive;
    const bool polled = (xfer->c_flags & XF_POLL) != 0;
    const int wait_flags = polled ? CMDF_POLL : 0;
    const char* errstring = nullptr;

    if (wdcdebug_atapi_mask & DEBUG_XFERS)
        kern::printf("wdc_atapi_start %s:%d:%d, scsi flags 0x%x \n", ctrl_name(chp), chp->channel, drive,
                     static_cast<unsigned>(sc_xfer->xs_control));
    if ((xfer->c_flags & XF_DMA) && drvp->n_xfers <= NXFER) drvp->n_xfers++;

    if (drvp->state == 0) {
        // The setup waits: only polled or in the channel thread.
        if (!polled && (chp->flags & CHF_TH_RUN) == 0) {
            // The queue stays frozen while the channel thread is woken to do the setup. The
            // transfer has to come back through this function with CHF_TH_RUN set, and nothing
            // about it is changed until then.
            chp->queue->queue_freeze++;
            wakeup(&chp->thread);
            return;
        }
        // The setup commands are waited for in place, so their interrupts are masked. An interrupt
        // routine entered with state 0 would panic.
        if (has_ctl(wdc)) ctl_write(chp, WDCTL_4BIT | WDCTL_IDS);
        select_drive(chp, drive);
        // Drives without settable modes skip the mode commands but still count as set up
        // afterwards.
        if (chp->atac->set_modes != nullptr && (drvp->drive_flags & DRVF_MODE)) {
            errstring = "unbusy";
            if (wdcwait(chp, 0, 0, 10, wait_flags) != WAIT_OK) goto timeout;
            errstring = "piomode";
            wdccommand(chp, drive, WDCC_SETFEATURES, 0, 0, 0, static_cast<uint8_t>(ATA_MODE_PIO | drvp->pio_mode),
                       WDSF_SET_MODE);
            if (wdcwait(chp, 0, 0, 1000, wait_flags) != WAIT_OK) goto timeout;
            if (chp->status & WDCS_ERR) {
                // A packet device's error register carries the sense key
                // above the ABRT bit.
                if ((chp->error & WDCE_ABRT) == 0) goto error;
                kern::printf("%s:%d:%d: PIO mode %d rejected, falling back to PIO mode 3\n", ctrl_name(chp),
                             chp->channel, drive, drvp->pio_mode);
                // A rejected mode does not stop the setup. The recorded mode is lowered to 3 if it
                // was higher, and the drive is used with that.
                if (drvp->pio_mode > 3) drvp->pio_mode = 3;
            }
            uint8_t dmamode = 0;
            if (drvp->drive_flags & DRVF_UDMA)
                dmamode = static_cast<uint8_t>(ATA_MODE_UDMA | drvp->udma_mode);
            else if (drvp->drive_flags & DRVF_DMA)
                dmamode = static_cast<uint8_t>(ATA_MODE_DMA | drvp->dma_mode);
            if (dmamode != 0) {
                errstring = "dmamode";
                wdccommand(chp, drive, WDCC_SETFEATURES, 0, 0, 0, dmamode, WDSF_SET_MODE);
                if (wdcwait(chp, 0, 0, 1000, wait_flags) != WAIT_OK) goto timeout;
                if (chp->status & WDCS_ERR) {
                    // A rejected multiword DMA mode falls back to mode 0, but a rejected Ultra DMA
                    // mode ends the transfer, as does an error without the ABRT bit.
                    if ((chp->error & WDCE_ABRT) == 0 || (drvp->drive_flags & DRVF_UDMA)) goto error;
                    kern::printf("%s:%d:%d: DMA mode %d rejected, falling back to DMA mode 0\n", ctrl_name(chp),
                                 chp->channel, drive, drvp->dma_mode);
                    drvp->dma_mode = 0;
                }
            }
        }
        // State goes to 1 before the control register lets interrupts through again, because
        // wdc_atapi_intr accepts no interrupt in state 0.
        drvp->state = 1;
        if (has_ctl(wdc)) ctl_write(chp, WDCTL_4BIT);
        delay(10);
    }

    // The midlayer's own time-out, in milliseconds, guards the transfer. Polled transfers get no
    // callout and count their rounds in the loop below instead.
    if (!polled) callout_reset(&chp->callout, ms_to_ticks(sc_xfer->timeout), wdctimeout, chp);

    // Repeated for drives that skipped the setup: the other drive on the channel may have been the
    // last one selected.
    select_drive(chp, drive);
    switch (wdcwait(chp, 0, 0, 10, wait_flags)) {
    case WAIT_OK:
        break;
    case WAIT_TIMEOUT:
        kern::printf("wdc_atapi_start: not ready, st = %02x\n", chp->status);
        sc_xfer->error = XE_TIMEOUT;
        wdc_atapi_reset(chp, xfer);
        return;
    // The channel thread takes over the waiting. The transfer is still alive and must not be
    // finished here.
    case WAIT_THREAD:
        return;
    }

    // The cylinder registers carry the largest burst the device may ask for. They hold 16 bits, so
    // a 65536-byte transfer is given as 0xffff; cut to 16 bits it would become 0. Bit 0 of the
    // features register announces DMA.
    wdccommand(chp, drive, ATAPI_PKT_CMD, static_cast<uint16_t>(xfer->c_bcount <= 0xffff ? xfer->c_bcount : 0xffff),
               0, 0, 0, (xfer->c_flags & XF_DMA) ? 0x01 : 0);

    // Such a device raises an interrupt when it is ready for the packet, and the interrupt routine
    // then sends it. For other devices, and in polled mode, the routine is called directly below.
    if ((sc_xfer->xs_periph->periph_cap & ATAPI_CFG_DRQ_MASK) == ATAPI_CFG_IRQ_DRQ && !polled) {
        chp->flags |= CHF_IRQ_WAIT;
        return;
    }
    delay(1);
    (void)wdc_atapi_intr(chp, xfer, 0);
    // The direct call above has sent the packet, or finished the transfer on an error. From here
    // on interrupts drive the rest, and xfer may already be gone.
    if (!polled) return;
    // The transfer record is gone once the midlayer's transfer is done.
    // Each round waits at least 1 us, so a device that never stops offering
    // phases runs out of the transfer's time-out like a lost interrupt.
    for (uint64_t round = 0; (sc_xfer->xs_status & XST_DONE) == 0; round++) {
        // The limit is the time-out in microseconds: 30000 ms allow 30,000,000 rounds. A time-out
        // of 0 or less counts as 1 ms, so the loop always ends.
        if (round == static_cast<uint64_t>(sc_xfer->timeout > 0 ? sc_xfer->timeout : 1) * 1000) {
            // Marking the transfer as timed out and calling the routine as if from an interrupt
            // sends it to one of the branches that reset the drive and finish the transfer.
            xfer->c_flags |= XF_TIMEOUT;
            (void)wdc_atapi_intr(chp, xfer, 1);
            break;
        }
        // The wait covers the DMA phase alone, and the flag is cleared so that the following
        // rounds do not wait for the same completion again.
        if (chp->flags & CHF_DMA_WAIT) {
            (void)wdc_dmawait(chp, xfer, sc_xfer->timeout);
            chp->flags &= ~CHF_DMA_WAIT;
        }
        delay(1);
        (void)wdc_atapi_intr(chp, xfer, 0);
    }
    return;

timeout:
    kern::printf("%s:%d:%d: %s timed out\n", ctrl_name(chp), chp->channel, drive, errstring);
    sc_xfer->error = XE_TIMEOUT;
    goto reset;
error:
    kern::printf("%s:%d:%d: %s ", ctrl_name(chp), chp->channel, drive, errstring);
    kern::printf("error (0x%x)\n", chp->error);
    // The midlayer gets the error register as a short sense code, since the drive has refused a
    // setup command and no packet command has been sent.
    sc_xfer->error = XE_SHORTSENSE;
    sc_xfer->sense.atapi_sense = chp->error;
// Both failure paths meet here with the error already set. The interrupt that the setup masked is
// enabled again, and wdc_atapi_reset then finishes the transfer.
reset:
    if (has_ctl(wdc)) ctl_write(chp, WDCTL_4BIT);
    delay(10);
    wdc_atapi_reset(chp, xfer);
}

static int wdc_atapi_intr(struct ata_channel* chp, struct ata_xfer* xfer, int irq) {
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    struct scsipi_xfer* sc_xfer = xs_of(xfer);
    struct ata_drive* drvp = &chp->drives[xfer->c_drive];
    const int drive = xfer->c_drive;
    const bool polled = (xfer->c_flags & XF_POLL) != 0;
    const int dmaerr_flags = polled ? CMDF_POLL : 0;

    if (wdcdebug_atapi_mask & DEBUG_INTR)
        kern::printf("wdc_atapi_intr %s:%d:%d\n", ctrl_name(chp), chp->channel, drive);

    // Transfers start just after the setup has set state to 1, so state 0 here means an interrupt
    // for a drive that was never readied.
    if (drvp->state == 0) {
        kern::printf("%s:%d:%d: bad state %d in wdc_atapi_intr\n", ctrl_name(chp), chp->channel, drive,
                     drvp->state);
        panic("wdc_atapi_intr: bad state");
    }
    // A PIO phase whose interrupt never came.
    if ((xfer->c_flags & (XF_TIMEOUT | XF_DMA)) == XF_TIMEOUT) {
        // DMA transfers are kept out of this branch because their time-out has to be reported to
        // ata_dmaerr as well, which happens further down.
        sc_xfer->error = XE_TIMEOUT;
        wdc_atapi_reset(chp, xfer);
        return 1;
    }

    // The registers read below show the selected drive, so the transfer's own drive must be
    // selected before its status is looked at.
    select_drive(chp, drive);
    // An interrupt call does not wait: a device that is still busy has not raised it, and 0 leaves
    // the transfer pending. A polled call waits up to the transfer's time-out.
    if (wdcwait(chp, 0, 0, irq ? 0 : sc_xfer->timeout, CMDF_POLL) != WAIT_OK) {
        if (irq && (xfer->c_flags & XF_TIMEOUT) == 0) return 0;  // not ours
        kern::printf("%s:%d:%d: device timeout, c_bcount=%d, c_skip=%d\n", ctrl_name(chp), chp->channel, drive,
                     xfer->c_bcount, xfer->c_skip);
        if (xfer->c_flags & XF_DMA) ata_dmaerr(drvp, dmaerr_flags);
        sc_xfer->error = XE_TIMEOUT;
        wdc_atapi_reset(chp, xfer);
        return 1;
    }
    if (wdc->irqack != nullptr) wdc->irqack(chp);

    if ((xfer->c_flags & (XF_DMA | XF_TIMEOUT)) == (XF_DMA | XF_TIMEOUT)) {
        // The device is no longer busy but its DMA transfer has run out of time. This is reported
        // as XE_RESET, while a device that stays busy gives XE_TIMEOUT above.
        ata_dmaerr(drvp, dmaerr_flags);
        sc_xfer->error = XE_RESET;
        wdc_atapi_reset(chp, xfer);
        return 1;
    }

    int phase = 0;
    // Handles one phase per call. The loop repeats just for phases it does not know, in case the
    // registers have not settled yet.
    for (int tries = 0; tries < MAX_PHASE_TRIES; tries++) {
        // The device's byte count is what it wants to move in this burst.
        const int len = reg_read(chp, wd_cyl_lo) | reg_read(chp, wd_cyl_hi) << 8;
        const uint8_t ire = reg_read(chp, wd_seccnt);
        // The phase comes from the reason bits and DRQ together: reason 2 with DRQ gives 10, data
        // in, while reason 3 without DRQ gives 3, completed. Cylinder bytes 0x00 and 0x08 make a
        // burst of 2048 bytes.
        phase = (ire & (IRR_COD | IRR_IO)) | (chp->status & WDCS_DRQ);
        if (wdcdebug_atapi_mask & DEBUG_INTR)
            kern::printf("wdc_atapi_intr: c_bcount %d len %d st 0x%x err 0x%x ire 0x%x :", xfer->c_bcount, len,
                         chp->status, chp->error, ire);

        switch (phase) {
        case PHASE_CMDOUT: {
            if (wdcdebug_atapi_mask & DEBUG_INTR) kern::printf("PHASE_CMDOUT\n");
            // The engine is prepared before the packet goes out, because the device may begin to
            // move data as soon as it has the command.
            if (xfer->c_flags & XF_DMA) {
                const int error =
                    wdc->dma_init == nullptr
                        ? EINVAL
                        : wdc->dma_init(wdc->dma_arg, chp->channel, drive, xfer->c_databuf,
                                        static_cast<size_t>(xfer->c_bcount),
                                        (sc_xfer->xs_control & XC_DATA_IN) ? WDC_DMA_READ : 0);
                if (error == EINVAL) {
                    xfer->c_flags &= ~XF_DMA;  // this one goes in PIO
                } else if (error != 0) {
                    sc_xfer->error = XE_DRIVER_FAILURE;
                    if (wdcdebug_atapi_mask & DEBUG_INTR)
                        kern::printf("wdc_atapi_intr: wdc_atapi_done() (end), error 0x%x sense 0x%x\n",
                                     sc_xfer->error, static_cast<unsigned>(sc_xfer->sense.atapi_sense));
                    wdc_atapi_done(chp, xfer);
                    return 1;
                }
            }
            // The packet is 12 or 16 bytes; never more than the command holds.
            const int cmdlen = sc_xfer->cmdlen < 0 ? 0 : sc_xfer->cmdlen > 16 ? 16 : sc_xfer->cmdlen;
            wdc->dataout_pio(chp, drvp->drive_flags, const_cast<uint8_t*>(sc_xfer->cmd), static_cast<size_t>(cmdlen));
            // Started after the packet, so that the engine does not run while the packet itself
            // crosses the data port by PIO.
            if (xfer->c_flags & XF_DMA) {
                wdc->dma_start(wdc->dma_arg, chp->channel, drive);
                chp->flags |= CHF_DMA_WAIT;
            }
            if (!polled) chp->flags |= CHF_IRQ_WAIT;
            return 1;
        }
        case PHASE_DATAOUT: {
            if (wdcdebug_atapi_mask & DEBUG_INTR) kern::printf("PHASE_DATAOUT\n");
            // Data may flow out just if the command writes and goes by PIO. A device that asks for
            // it in any other case is out of step with the driver, and nothing is sent before it
            // is reset.
            if ((sc_xfer->xs_control & XC_DATA_OUT) == 0 || (xfer->c_flags & XF_DMA)) {
                kern::printf("wdc_atapi_intr: bad data phase DATAOUT\n");
                if (xfer->c_flags & XF_DMA) ata_dmaerr(drvp, dmaerr_flags);
                sc_xfer->error = XE_TIMEOUT;
                wdc_atapi_reset(chp, xfer);
                return 1;
            }
            // Positive when the device asks for more than the buffer still holds. With 5 bytes
            // left and a burst of 8, this is 3 and n becomes 5.
            xfer->c_lenoff = len - xfer->c_bcount;
            int n = len;
            if (xfer->c_bcount < len) {
                kern::printf("wdc_atapi_intr: warning: write only %d of %d requested bytes\n", xfer->c_bcount, len);
                n = xfer->c_bcount;
            }
            const uint8_t* out = static_cast<const uint8_t*>(xfer->c_databuf) + xfer->c_skip;
            wdc->dataout_pio(chp, drvp->drive_flags, const_cast<uint8_t*>(out), static_cast<size_t>(n));
            int pad = xfer->c_lenoff;
            if (n & 1) {
                // The port moves words and the core leaves an odd last byte
                // behind: it goes in the first word of the padding.
                bus_space_write_2(wdr->cmd_iot, wdr->cmd_iohs[wd_data], 0, out[n - 1]);
                // The word just written carried the last byte and one byte of padding. In the
                // example of 5 out of 8 bytes, the core sends 4, this word brings it to 6, and pad
                // falls from 3 to 2.
                pad--;
            }
            // Sends zeros for the rest of the burst, because the device waits until it has got
            // every byte it asked for. The example needs one more word, which makes 8 bytes. A pad
            // of 0 or less writes nothing.
            for (int i = 0; i < pad; i += 2) bus_space_write_2(wdr->cmd_iot, wdr->cmd_iohs[wd_data], 0, 0);
            // Counts the data bytes without the padding, so c_bcount does not go below 0 and ends
            // up as the residue given to the midlayer.
            xfer->c_skip += n;
            xfer->c_bcount -= n;
            if (wdcdebug_atapi_mask & DEBUG_XFERS)
                kern::printf("wdc_atapi_intr: bcount value is %d after io\n", xfer->c_bcount);
            if (!polled) chp->flags |= CHF_IRQ_WAIT;
            return 1;
        }
        case PHASE_DATAIN: {
            if (wdcdebug_atapi_mask & DEBUG_INTR) kern::printf("PHASE_DATAIN\n");
            // The same check as for data out: the command must read and use PIO, otherwise the
            // buffer is left untouched and the drive is reset.
            if ((sc_xfer->xs_control & XC_DATA_IN) == 0 || (xfer->c_flags & XF_DMA)) {
                kern::printf("wdc_atapi_intr: bad data phase DATAIN\n");
                if (xfer->c_flags & XF_DMA) ata_dmaerr(drvp, dmaerr_flags);
                sc_xfer->error = XE_TIMEOUT;
                wdc_atapi_reset(chp, xfer);
                return 1;
            }
            // Bytes beyond the buffer are read from the port and thrown away, so the device can
            // finish its burst without anything being written past the end.
            xfer->c_lenoff = len - xfer->c_bcount;
            int n = len;
            if (xfer->c_bcount < len) {
                kern::printf("wdc_atapi_intr: warning: reading only %d of %d bytes\n", xfer->c_bcount, len);
                n = xfer->c_bcount;
            }
            wdc->datain_pio(chp, drvp->drive_flags, static_cast<char*>(xfer->c_databuf) + xfer->c_skip,
                            static_cast<size_t>(n));
            if (xfer->c_lenoff > 0) {
                // An odd last byte came in a whole word, with the first
                // byte of the surplus.
                const int drain = xfer->c_lenoff - (n & 1);
                // With 5 bytes of room and a burst of 8, the core reads three words, 6 bytes, and
                // the surplus of 3 shrinks to 2. The bucket takes those 2.
                if (drain > 0) wdcbit_bucket(chp, drain);
            }
            xfer->c_skip += n;
            xfer->c_bcount -= n;
            if (wdcdebug_atapi_mask & DEBUG_XFERS)
                kern::printf("wdc_atapi_intr: bcount value is %d after io\n", xfer->c_bcount);
            if (!polled) chp->flags |= CHF_IRQ_WAIT;
            return 1;
        }
        case PHASE_ABORTED:
        case PHASE_COMPLETED:
            if (wdcdebug_atapi_mask & DEBUG_INTR)
                kern::printf(phase == PHASE_COMPLETED ? "PHASE_COMPLETED\n" : "PHASE_ABORTED\n");
            // A DMA transfer the device ended early moved an unknown part
            // of its blocks: none of it is vouched for.
            if (xfer->c_flags & XF_DMA)
                xfer->c_bcount = (wdc->dma_status & DMAST_UNDER) != 0 ? sc_xfer->datalen : 0;
            // For PIO this is what the device left unmoved: a 36-byte reply to a 96-byte request
            // leaves 60. It has to be set before the completion code, which compares it with
            // datalen.
            sc_xfer->resid = xfer->c_bcount;
            wdc_atapi_phase_complete(xfer);
            return 1;
        default:
            if (wdcdebug_atapi_mask & DEBUG_INTR) kern::printf("PHASE_UNKNOWN\n");
            // Gives the device time and then reads status and error again, since the phase is
            // partly worked out from the saved status. The next pass reads the other registers
            // itself.
            delay(100);
            chp->status = reg_read(chp, wd_status);
            chp->error = reg_read(chp, wd_error);
            break;
        }
    }

    kern::printf("wdc_atapi_intr: unknown phase 0x%x\n", phase);
    // After the last try, a device that reports an error is believed, and its error register
    // becomes the short sense. One that does not is reset, and the transfer ends with XE_RESET.
    if (chp->status & WDCS_ERR) {
        sc_xfer->error = XE_SHORTSENSE;
        sc_xfer->sense.atapi_sense = chp->error;
        if (wdcdebug_atapi_mask & DEBUG_INTR)
            kern::printf("wdc_atapi_intr: wdc_atapi_done() (end), error 0x%x sense 0x%x\n", sc_xfer->error,
                         static_cast<unsigned>(sc_xfer->sense.atapi_sense));
        wdc_atapi_done(chp, xfer);
    } else {
        if (xfer->c_flags & XF_DMA) ata_dmaerr(drvp, dmaerr_flags);
        sc_xfer->error = XE_RESET;
        wdc_atapi_reset(chp, xfer);
    }
    return 1;
}

static void wdc_atapi_phase_complete(struct ata_xfer* xfer) {
    struct ata_channel* chp = xfer->c_chp;
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    struct scsipi_xfer* sc_xfer = xs_of(xfer);
    struct ata_drive* drvp = &chp->drives[xfer->c_drive];
    const int drive = xfer->c_drive;

    // Tapes alone take this path. It may run several times for one transfer, first from the
    // interrupt routine and then from wdc_atapi_polldsc.
    if (drvp->drive_flags & DRVF_ATAPIDSC) {
        if (wdcdebug_atapi_mask & DEBUG_XFERS)
            kern::printf("wdc_atapi_phase_complete(%s:%d:%d) polldsc %d\n", ctrl_name(chp), chp->channel, drive,
                         xfer->c_dscpoll);
        const int limit = ms_to_ticks(sc_xfer->timeout);
        // The wait also refreshes the channel's saved status, so the error test further down sees
        // the state at the end of the movement.
        bool ready = wdcwait(chp, WDCS_DSC, WDCS_DSC, 10, CMDF_POLL) == WAIT_OK;
        if (cold) {
            // The one-tick callout does not run before the clock does:
            // busy-wait in the same 10 ms steps up to the time-out.
            for (int waited = 10; !ready && waited < sc_xfer->timeout; waited += 10)
                ready = wdcwait(chp, WDCS_DSC, WDCS_DSC, 10, CMDF_POLL) == WAIT_OK;
            // One past the limit marks the tick budget as used up. With a 50 ms time-out, the loop
            // above waits at 10, 20, 30 and 40, which with the first wait makes 50 ms.
            xfer->c_dscpoll = limit + 1;
        } else if (!ready && xfer->c_dscpoll++ <= limit) {
            // Uses the channel's single callout, so it replaces the wdctimeout set when the
            // transfer started. From now on c_dscpoll alone limits the waiting: with a limit of
            // 100 ticks, the counts 0 to 100 each arm another poll and the next one fails.
            callout_reset(&chp->callout, 1, wdc_atapi_polldsc, xfer);
            return;
        }
        if (!ready) {
            kern::printf("%s:%d:%d: wait_for_dsc failed\n", ctrl_name(chp), chp->channel, drive);
            sc_xfer->error = XE_TIMEOUT;
            wdc_atapi_reset(chp, xfer);
            return;
        }
    }

    // An error counts unless the command was itself a request for sense that brought some data:
    // what arrived is usable sense, so such a transfer ends without an error code.
    if ((chp->status & WDCS_ERR) &&
        ((sc_xfer->xs_control & XC_REQSENSE) == 0 || sc_xfer->resid == sc_xfer->datalen)) {
        sc_xfer->error = XE_SHORTSENSE;
        sc_xfer->sense.atapi_sense = chp->error;
        if ((sc_xfer->xs_periph->periph_quirks & PQ_NOSENSE) == 0) {
            // XE_BUSY with a check condition replaces the short sense, so that the midlayer can
            // ask for the full sense data. Devices with the PQ_NOSENSE quirk keep the short form.
            sc_xfer->error = XE_BUSY;
            sc_xfer->status = SCSI_CHECK;
        } else if ((xfer->c_flags & XF_DMA) && (wdc->dma_status & (DMAST_NOIRQ | DMAST_ERR))) {
            ata_dmaerr(drvp, (xfer->c_flags & XF_POLL) ? CMDF_POLL : 0);
            sc_xfer->error = XE_RESET;
            wdc_atapi_reset(chp, xfer);
            return;
        }
    }
    if (wdcdebug_atapi_mask & DEBUG_INTR)
        kern::printf("wdc_atapi_phase_complete: wdc_atapi_done(), error 0x%x sense 0x%x\n", sc_xfer->error,
                     static_cast<unsigned>(sc_xfer->sense.atapi_sense));
    wdc_atapi_done(chp, xfer);
}

// Callouts run outside the driver's interrupt level, so it is raised here before the transfer is
// touched. The argument is the transfer and not the channel that wdctimeout gets.
static void wdc_atapi_polldsc(void* arg) {
    const int s = splvm();
    wdc_atapi_phase_complete(static_cast<struct ata_xfer*>(arg));
    splx(s);
}

// The common end of a transfer. The order matters: the callout is stopped before the record it may
// point to is freed, the channel is marked idle, the midlayer is told, and atastart picks the next
// transfer last. Callers must not use xfer after this.
static void wdc_atapi_done(struct ata_channel* chp, struct ata_xfer* xfer) {
    struct scsipi_xfer* sc_xfer = xs_of(xfer);
    struct ata_drive* drvp = &chp->drives[xfer->c_drive];

    if (wdcdebug_atapi_mask & DEBUG_XFERS)
        kern::printf("wdc_atapi_done %s:%d:%d: flags 0x%x\n", ctrl_name(chp), chp->channel, xfer->c_drive,
                     static_cast<unsigned>(xfer->c_flags));
    callout_stop(&chp->callout);
    chp->queue->queue_active = nullptr;
    ata_free_xfer(chp, xfer);
    // The drive is being drained, so the result is turned into a driver failure whatever the
    // transfer achieved, and the waiting side is released.
    if (drvp->drive_flags & DRVF_WAITDRAIN) {
        sc_xfer->error = XE_DRIVER_FAILURE;
        (void)ata_waitdrain_release(chp, drvp);
    }
    if (wdcdebug_atapi_mask & DEBUG_XFERS) kern::printf("wdc_atapi_done: scsipi_done\n");
    // Comes after xfer is freed, so the midlayer may queue another command from inside this call
    // and find the record available.
    scsipi_done(sc_xfer);
    if (wdcdebug_atapi_mask & DEBUG_XFERS) kern::printf("atastart from wdc_atapi_done, flags 0x%x\n", chp->flags);
    atastart(chp);
}

// Resets the drive after an error and finishes the transfer. The caller sets sc_xfer->error
// beforehand and must return at once, since xfer is freed in here.
static void wdc_atapi_reset(struct ata_channel* chp, struct ata_xfer* xfer) {
    struct scsipi_xfer* sc_xfer = xs_of(xfer);
    struct ata_drive* drvp = &chp->drives[xfer->c_drive];

    wdccommandshort(chp, xfer->c_drive, ATAPI_SOFT_RESET);
    // The reset loses the transfer modes, so the next transfer has to run the setup again.
    drvp->state = 0;
    // Polls for up to 31 seconds until the drive stops being busy, even for interrupt-driven
    // transfers. If it never does, XE_SELTIMEOUT replaces the error the caller had chosen.
    if (wdcwait(chp, WDCS_BSY, 0, ATAPI_RESET_WAIT, CMDF_POLL) != WAIT_OK) {
        kern::printf("%s:%d:%d: reset failed\n", ctrl_name(chp), chp->channel, xfer->c_drive);
        sc_xfer->error = XE_SELTIMEOUT;
    }
    wdc_atapi_done(chp, xfer);
}

// Ends a transfer from outside, because the drive has gone or the channel was reset. The drive is
// not touched and no further transfer is started, unlike in wdc_atapi_done.
static void wdc_atapi_kill_xfer(struct ata_channel* chp, struct ata_xfer* xfer, int reason) {
    struct scsipi_xfer* sc_xfer = xs_of(xfer);
    switch (reason) {
    case KILL_GONE:
        sc_xfer->error = XE_DRIVER_FAILURE;
        break;
    case KILL_RESET:
        sc_xfer->error = XE_RESET;
        break;
    default:
        kern::printf("wdc_ata_bio_kill_xfer: unknown reason %d\n", reason);
        panic("wdc_ata_bio_kill_xfer");
    }
    // sc_xfer was taken out of the record at the top, so it can still be passed on after the
    // record is freed.
    ata_free_xfer(chp, xfer);
    scsipi_done(sc_xfer);
}
