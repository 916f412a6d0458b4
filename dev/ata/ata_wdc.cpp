// ATA disk commands over a task-file channel: one struct ata_bio from the
// disk driver, carried out as a state machine.  A freshly reset drive is
// set up first (recalibrate, transfer modes, geometry, multiple mode);
// then the transfer goes out as single-sector, multiple or DMA commands,
// 28- or 48-bit, one chunk per interrupt, and its end is reported through
// the drive's drv_done callback.
//
// Everything here runs at the block-I/O level: from atastart, the
// interrupt handler, the time-out callout or the channel thread (the only
// place where the setup may sleep).

#include <machine/cpu.h>
#include <machine/intr.h>

#include "dev/ic/wdcvar.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/disklabel.h"
#include "sys/errno.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

constexpr int ATA_DELAY = 10000;  // every status wait of a block transfer, ms
constexpr uint16_t DTYPE_ST506_LABEL = 6;  // label drive type with write precompensation

// wdc_ata_err results.
constexpr int ERR_NONE = 0;
// With this result ata_bio->error already holds the code to report, so a caller finishes the
// transfer without choosing one. After ERR_NONE, a caller that still gives up has to set the code
// itself.
constexpr int ERR_FATAL = 2;

// The error bits that end a transfer; the media-change bits alone do not.
constexpr uint8_t WDCE_FATAL = WDCE_BBK | WDCE_UNC | WDCE_IDNF | WDCE_ABRT | WDCE_TK0NF | WDCE_AMNF;
// The mask leaves out 0x28. An error register of 0x20 gives 0x20 & 0xd7 = 0, so the transfer goes
// on, while 0x24 also has the ABRT bit, gives 0x04 and ends it.
static_assert(WDCE_FATAL == 0xd7);

// Some controllers have no auxiliary control register. Each ctl_write in this file stands behind
// this test, so on such a controller the setup runs without masking the drive's interrupt.
inline bool has_ctl(struct wdc_controller* wdc) { return (wdc->cap & WDC_CAP_NO_AUXCTL) == 0; }

inline void ctl_write(struct ata_channel* chp, uint8_t v) {
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    bus_space_write_1(wdr->ctl_iot, wdr->ctl_ioh, wd_aux_ctlr, v);
}

// The controller's own select hook runs before the register write. The drive number lands in bit
// 4, so drive 1 adds 0x10; a number above 1 would spill into the neighbouring bits.
inline void select_drive(struct ata_channel* chp, int drive) {
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    if (wdc->select != nullptr) wdc->select(chp, drive);
    bus_space_write_1(wdr->cmd_iot, wdr->cmd_iohs[wd_sdh], 0, static_cast<uint8_t>(WDSD_IBM | (drive << 4)));
}

const char* ctrl_name(struct ata_channel* chp) { return device_xname(chp->atac->dev); }

// The write-precompensation cylinder of an ST506 label, in the form the
// features register takes it.
uint8_t precomp_of(const struct disklabel* lp) {
    // The register counts in units of four cylinders: cylinder 300 becomes 75. Labels of other
    // drive types give 0. The result is cut to 8 bits.
    return lp->d_drive_type == DTYPE_ST506_LABEL ? static_cast<uint8_t>(lp->d_drivedata[0] / 4) : 0;
}

// Maps a 28-bit command to its 48-bit form. The issuing code picks from just these six commands,
// so the panic catches a new command added there without a mapping here.
uint8_t atacmd_to48(uint8_t cmd32) {
    switch (cmd32) {
    case WDCC_READ:
        return WDCC_READ_EXT;
    case WDCC_WRITE:
        return WDCC_WRITE_EXT;
    case WDCC_READMULTI:
        return WDCC_READMULTI_EXT;
    case WDCC_WRITEMULTI:
        return WDCC_WRITEMULTI_EXT;
    case WDCC_READDMA:
        return WDCC_READDMA_EXT;
    case WDCC_WRITEDMA:
        return WDCC_WRITEDMA_EXT;
    default:
        panic("atacmd_to48: illegal 32-bit command: %d", cmd32);
    }
}

// Classifies the channel's last status and error into the request.
int wdc_ata_err(struct ata_drive* drvp, struct ata_bio* ata_bio) {
    struct ata_channel* chp = drvp->chnl;
    // Clearing the code first means that a later call for the next chunk does not report what an
    // earlier chunk left behind.
    ata_bio->error = BIOE_NOERROR;
    // Busy is tested first because the other status bits and the error register mean nothing while
    // BSY is set. A device fault comes next and outranks the plain error bit.
    if (chp->status & WDCS_BSY) {
        ata_bio->error = BIOE_TIMEOUT;
        return ERR_FATAL;
    }
    if (chp->status & WDCS_DWF) {
        ata_bio->error = BIOE_DF;
        return ERR_FATAL;
    }
    // A non-fatal error still leaves BIOE_ERROR and r_error in the request, although the result is
    // ERR_NONE. The interrupt routine overwrites the error code once the whole transfer has
    // succeeded.
    if (chp->status & WDCS_ERR) {
        ata_bio->error = BIOE_ERROR;
        ata_bio->r_error = chp->error;
        if (chp->error & WDCE_FATAL) return ERR_FATAL;
    }
    if (chp->status & WDCS_CORR) ata_bio->flags |= BIOF_CORR;
    return ERR_NONE;
}

}  // namespace

static void wdc_ata_bio_start(struct ata_channel* chp, struct ata_xfer* xfer);
static void _wdc_ata_bio_start(struct ata_channel* chp, struct ata_xfer* xfer);
static int wdc_ata_bio_intr(struct ata_channel* chp, struct ata_xfer* xfer, int irq);
static void wdc_ata_bio_kill_xfer(struct ata_channel* chp, struct ata_xfer* xfer, int reason);
static void wdc_ata_bio_done(struct ata_channel* chp, struct ata_xfer* xfer);

// Wraps the request in an ata_xfer and hands it to the channel queue. The three function pointers
// set here are how the queue starts, continues or kills it. EXEC_TRY_AGAIN means no record was
// available and the request has not been queued, so drv_done will not be called for it.
int wdc_ata_bio(struct ata_drive* drvp, struct ata_bio* ata_bio) {
    struct ata_channel* chp = drvp->chnl;
    struct ata_xfer* xfer = ata_get_xfer(ATAXF_NOSLEEP);
    if (xfer == nullptr) return EXEC_TRY_AGAIN;
    // A controller without interrupts forces polling. The flag is set in both records because the
    // later code tests BIOF_POLL in some places and XF_POLL in others.
    if (chp->atac->cap & ACAP_NOIRQ) ata_bio->flags |= BIOF_POLL;
    if (ata_bio->flags & BIOF_POLL) xfer->c_flags |= XF_POLL;
    // A request already marked single-sector stays in PIO, since the DMA path sends the whole
    // remaining byte count with one command.
    if ((drvp->drive_flags & (DRVF_DMA | DRVF_UDMA)) && (ata_bio->flags & BIOF_SINGLE) == 0)
        xfer->c_flags |= XF_DMA;
    xfer->c_drive = drvp->drive;
    xfer->c_cmd = ata_bio;
    xfer->c_databuf = ata_bio->databuf;
    xfer->c_bcount = ata_bio->bcount;
    xfer->c_start = wdc_ata_bio_start;
    xfer->c_intr = wdc_ata_bio_intr;
    xfer->c_kill_xfer = wdc_ata_bio_kill_xfer;
    ata_exec_xfer(chp, xfer);
    // A polled transfer may have finished inside ata_exec_xfer, and its xfer is then freed. The
    // answer is therefore read from the caller's ata_bio and not from xfer.
    return (ata_bio->flags & BIOF_DONE) ? EXEC_COMPLETE : EXEC_QUEUED;
}

// Sets a drive up after a reset, then issues the transfer.
static void wdc_ata_bio_start(struct ata_channel* chp, struct ata_xfer* xfer) {
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    auto* ata_bio = static_cast<struct ata_bio*>(xfer->c_cmd);
    struct ata_drive* drvp = &chp->drives[xfer->c_drive];
    const struct disklabel* lp = ata_bio->lp;
    int drive = xfer->c_drive;
    const char* errstring = nullptr;

    // State 0 means the drive has not been set up since its last reset, and state 1 that it is
    // ready for transfers. The interrupt routine panics on anything but 1, so no transfer command
    // may go out before the setup has succeeded.
    if (drvp->state == 0) {
        // The setup may sleep: only polled or in the channel thread.
        if ((xfer->c_flags & XF_POLL) == 0 && (chp->flags & CHF_TH_RUN) == 0) {
            // Freezes the queue so that nothing else starts, then wakes the channel thread. The
            // request is left untouched, and this function has to be entered again with CHF_TH_RUN
            // set to go on.
            chp->queue->queue_freeze++;
            wakeup(&chp->thread);
            return;
        }
        int wait_flags = (xfer->c_flags & XF_POLL) ? CMDF_POLL : 0;
        // WDCTL_IDS masks the drive's interrupt during the setup, whose commands are waited for
        // here and must not reach wdc_ata_bio_intr while state is still 0.
        if (has_ctl(wdc)) ctl_write(chp, WDCTL_4BIT | WDCTL_IDS);

        // One setup step: a command, then a ready wait and a status check.
        auto step = [&](const char* name, auto&& issue) -> int {
            // Recorded before the command goes out, so that the messages at the failure labels
            // name the step that was running.
            errstring = name;
            issue();
            // The result tells the failures apart: -1 for a wait that did not succeed, 1 for a
            // drive that answered with an error or fault, 0 for success. The caller jumps to
            // ctrlfail on any non-zero value, and that label sorts them.
            if (wdcwait(chp, WDCS_DRDY, WDCS_DRDY, ATA_DELAY, wait_flags) != WAIT_OK) return -1;
            if (chp->status & (WDCS_ERR | WDCS_DWF)) return 1;
            return 0;
        };

        int r;
        select_drive(chp, drive);
        delay(10);
        errstring = "wait";
        if (wdcwait(chp, WDCS_DRDY, WDCS_DRDY, ATA_DELAY, wait_flags) != WAIT_OK) goto ctrltimeout;
        r = step("recal", [&] {
            wdccommandshort(chp, drive, WDCC_RECAL);
            delay(1);
        });
        if (r) goto ctrlfail;
        // Modes are sent just to drives that report them, behind controllers that can set them.
        // PIO comes first, then at most one DMA mode, with Ultra DMA preferred when both flags are
        // set.
        if (chp->atac->set_modes != nullptr && (drvp->drive_flags & DRVF_MODE)) {
            r = step("piomode", [&] {
                wdccommand(chp, drive, WDCC_SETFEATURES, 0, 0, 0, ATA_MODE_PIO | drvp->pio_mode, WDSF_SET_MODE);
            });
            if (r) goto ctrlfail;
            uint8_t dmamode = 0;
            if (drvp->drive_flags & DRVF_UDMA)
                dmamode = ATA_MODE_UDMA | drvp->udma_mode;
            else if (drvp->drive_flags & DRVF_DMA)
                dmamode = ATA_MODE_DMA | drvp->dma_mode;
            if (dmamode != 0) {
                r = step("dmamode",
                         [&] { wdccommand(chp, drive, WDCC_SETFEATURES, 0, 0, 0, dmamode, WDSF_SET_MODE); });
                if (r) goto ctrlfail;
            }
        }
        // A drive addressed by cylinder, head and sector must use the label's geometry, or the
        // addresses computed later would hit other sectors. The command takes the highest head
        // number, so 16 tracks per cylinder are sent as 15.
        if ((ata_bio->flags & BIOF_LBA) == 0) {
            r = step("geometry", [&] {
                wdccommand(chp, drive, WDCC_IDP, static_cast<uint16_t>(lp->d_cylinders),
                           static_cast<uint8_t>(lp->d_tracks_per_cylinder - 1), 0,
                           static_cast<uint8_t>(lp->d_sectors_per_track), precomp_of(lp));
            });
            if (r) goto ctrlfail;
        }
        // Sets how many sectors the drive moves per interrupt. It must equal the multi value that
        // the transfer code uses to size its chunks, or the two sides would disagree about where a
        // chunk ends.
        if (ata_bio->multi != 1) {
            r = step("setmulti", [&] {
                wdccommand(chp, drive, WDCC_SETMULTI, 0, 0, 0, static_cast<uint8_t>(ata_bio->multi), 0);
            });
            if (r) goto ctrlfail;
        }
        // Set before interrupts are enabled again, because the interrupt routine panics if it runs
        // with another state.
        drvp->state = 1;
        if (has_ctl(wdc)) ctl_write(chp, WDCTL_4BIT);
        delay(10);
        goto issue;

    ctrlfail:
        // A timed-out step has no valid error register to print, so it leaves for the time-out
        // message. An answered one is reported as a drive fault or with its error bits.
        if (r < 0) goto ctrltimeout;
        kern::printf("%s:%d:%d: %s ", ctrl_name(chp), chp->channel, drive, errstring);
        if (chp->status & WDCS_DWF) {
            kern::printf("drive fault\n");
            ata_bio->error = BIOE_DF;
        } else {
            kern::printf("error (%x)\n", chp->error);
            ata_bio->r_error = chp->error;
            ata_bio->error = BIOE_ERROR;
        }
        goto ctrldone;
    ctrltimeout:
        kern::printf("%s:%d:%d: %s timed out\n", ctrl_name(chp), chp->channel, drive, errstring);
        ata_bio->error = BIOE_TIMEOUT;
    ctrldone:
        // Leaves the drive marked as not set up, so the next transfer repeats the whole sequence
        // from the recalibration.
        drvp->state = 0;
        wdc_ata_bio_done(chp, xfer);
        if (has_ctl(wdc)) ctl_write(chp, WDCTL_4BIT);
        return;
    }
issue:
    _wdc_ata_bio_start(chp, xfer);
}

// Issues the transfer or its next chunk.
static void _wdc_ata_bio_start(struct ata_channel* chp, struct ata_xfer* xfer) {
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    auto* ata_bio = static_cast<struct ata_bio*>(xfer->c_cmd);
    struct ata_drive* drvp = &chp->drives[xfer->c_drive];
    const struct disklabel* lp = ata_bio->lp;
    int drive = xfer->c_drive;
    int wait_flags = (xfer->c_flags & XF_POLL) ? CMDF_POLL : 0;
    bool lba48 = (ata_bio->flags & BIOF_LBA48) != 0;
    int dma_flags = 0;

    if (xfer->c_flags & XF_DMA) {
        // The count stops at NXFER + 1, so it cannot overflow on a long-running drive.
        if (drvp->n_xfers <= NXFER) drvp->n_xfers++;
        dma_flags = (ata_bio->flags & BIOF_READ) ? WDC_DMA_READ : 0;
        if (lba48) dma_flags |= WDC_DMA_LBA48;
    }

    for (;;) {
        // A command is written at the start of a transfer, or for every sector in single-sector
        // mode. Later chunks of a multiple-mode command skip this block, because the drive is
        // still working on the command already sent.
        if (xfer->c_skip == 0 || (ata_bio->flags & BIOF_SINGLE)) {
            int64_t nblks = (ata_bio->flags & BIOF_SINGLE) ? 1 : xfer->c_bcount / lp->d_sector_size;
            // The sector the command addresses: blkno itself, or its
            // replacement at the end of the disk.  blkno stays the logical
            // sector, so the transfer goes on after the bad one.
            int64_t addr = ata_bio->blkno;
            // The list ends at -1 or at ATA_BADSECT_MAX entries. The search stops at the first
            // entry not below blkno, so the entries have to be in ascending order.
            if ((lp->d_flags & D_BADSECT) && ata_bio->badsect[0] != -1) {
                for (int i = 0; i < ATA_BADSECT_MAX && ata_bio->badsect[i] != -1; i++) {
                    // With blkno 100, 8 sectors and bad sector 103, the difference is 3, which is
                    // below 8, so the transfer drops to single sectors. When blkno reaches 103 the
                    // difference is 0 and the replacement is used. With 1000 sectors per unit and
                    // 32 per track, entry 0 is replaced by sector 1000 - 32 - 1 = 967 and entry 1
                    // by 966.
                    int64_t blkdiff = ata_bio->badsect[i] - ata_bio->blkno;
                    if (blkdiff < 0) continue;
                    if (blkdiff == 0)
                        addr = static_cast<int64_t>(lp->d_sectors_per_unit) - lp->d_sectors_per_track - (i + 1);
                    if (blkdiff < nblks) {
                        // One sector per command from here on, in PIO: a
                        // DMA burst cannot step around the bad sector.
                        ata_bio->flags |= BIOF_SINGLE;
                        xfer->c_flags &= ~XF_DMA;
                        nblks = 1;
                    }
                    break;
                }
            }

            uint16_t cyl = 0;
            uint8_t head = 0, sect = 0;
            if (!lba48) {
                // A 28-bit address is spread over the registers: 0x1234567 gives sector 0x67,
                // cylinder 0x2345 and head 1, with the LBA flag added to the head. A 48-bit
                // command takes addr directly and leaves these three at 0.
                if (ata_bio->flags & BIOF_LBA) {
                    sect = addr & 0xff;
                    cyl = (addr >> 8) & 0xffff;
                    head = ((addr >> 24) & 0x0f) | WDSD_LBA;
                } else {
                    // Sectors count from 1, heads and cylinders from 0. With 17 sectors per track
                    // and 4 heads, sector 1000 is on track 58 at offset 14, which gives sector 15,
                    // head 2, cylinder 14.
                    uint32_t b = static_cast<uint32_t>(addr);
                    sect = static_cast<uint8_t>(b % lp->d_sectors_per_track + 1);
                    b /= lp->d_sectors_per_track;
                    head = static_cast<uint8_t>(b % lp->d_tracks_per_cylinder);
                    b /= lp->d_tracks_per_cylinder;
                    cyl = static_cast<uint16_t>(b);
                }
            }

            uint8_t cmd;
            bool issued_dma = false;
            if (xfer->c_flags & XF_DMA) {
                ata_bio->nblks = nblks;
                // DMA moves everything that is left with one command and one interrupt, so the
                // accounting afterwards brings c_bcount to 0 in a single step.
                ata_bio->nbytes = xfer->c_bcount;
                cmd = (ata_bio->flags & BIOF_READ) ? WDCC_READDMA : WDCC_WRITEDMA;
                if (lba48) cmd = atacmd_to48(cmd);
                // Without DMA hooks the transfer cannot use DMA at all.
                int error = wdc->dma_init == nullptr
                                ? EINVAL
                                : wdc->dma_init(wdc->dma_arg, chp->channel, drive,
                                                static_cast<char*>(xfer->c_databuf) + xfer->c_skip,
                                                static_cast<size_t>(ata_bio->nbytes), dma_flags);
                // EINVAL means that this transfer cannot go by DMA, and the code below chooses a
                // PIO command for it instead. Other errors end the request before any command has
                // reached the drive.
                if (error == EINVAL) {
                    xfer->c_flags &= ~XF_DMA;  // this one goes in PIO
                } else if (error != 0) {
                    ata_bio->error = BIOE_DMA;
                    ata_bio->r_error = 0;
                    wdc_ata_bio_done(chp, xfer);
                    return;
                } else {
                    issued_dma = true;
                }
            }
            if (!issued_dma) {
                // nblks in the request is the size of one chunk, while the local nblks stays the
                // command's full count. For 20 sectors with multi 16, the command asks for 20 and
                // the first chunk is 16. multi must be at least 1, or a chunk would move nothing.
                ata_bio->nblks = nblks < ata_bio->multi ? nblks : ata_bio->multi;
                ata_bio->nbytes = static_cast<int>(ata_bio->nblks * lp->d_sector_size);
                if (ata_bio->nblks > 1)
                    cmd = (ata_bio->flags & BIOF_READ) ? WDCC_READMULTI : WDCC_WRITEMULTI;
                else
                    cmd = (ata_bio->flags & BIOF_READ) ? WDCC_READ : WDCC_WRITE;
                if (lba48) cmd = atacmd_to48(cmd);
            }

            select_drive(chp, drive);
            switch (wdcwait(chp, WDCS_DRDY, WDCS_DRDY, ATA_DELAY, wait_flags)) {
            case WAIT_OK:
                break;
            case WAIT_TIMEOUT:
                goto timeout;
            // The wait goes on in the channel thread. The request is neither finished nor failed
            // here, so it must be left as it is.
            case WAIT_THREAD:
                return;
            }
            // The counts are cut to the register width, where 0 stands for the maximum: 256
            // sectors go out as 0 in a 28-bit command, and 65536 as 0 in a 48-bit one.
            if (lba48)
                wdccommandext(chp, drive, cmd, static_cast<uint64_t>(addr), static_cast<uint16_t>(nblks & 0xffff), 0,
                              WDSD_LBA);
            else
                wdccommand(chp, drive, cmd, cyl, head, sect, static_cast<uint8_t>(nblks & 0xff),
                           issued_dma ? 0 : precomp_of(lp));
            // The engine was prepared before the command and is started after it. The flag tells
            // the polling code below that a DMA completion has to be waited for.
            if (issued_dma) {
                wdc->dma_start(wdc->dma_arg, chp->channel, drive);
                chp->flags |= CHF_DMA_WAIT;
            }
            // Started with the command and not again for its later chunks, so ten seconds cover a
            // whole multiple-mode command. In single-sector mode every sector starts it anew.
            // wdc_ata_bio_done stops it.
            if ((ata_bio->flags & BIOF_POLL) == 0) callout_reset(&chp->callout, 10 * hz, wdctimeout, chp);
        } else if (ata_bio->nblks > 1) {
            // The last chunk of a multiple-mode transfer may be shorter.
            int64_t left = xfer->c_bcount / lp->d_sector_size;
            // With 20 sectors and multi 16, the second chunk finds 4 sectors left, so it shrinks
            // to 4 sectors. Without this the copy would run past the end of the buffer.
            if (ata_bio->nblks > left) {
                ata_bio->nblks = left;
                ata_bio->nbytes = xfer->c_bcount;
            }
        }

        if ((ata_bio->flags & BIOF_READ) == 0 && (xfer->c_flags & XF_DMA) == 0) {
            // A PIO write has to supply the data itself, and the drive takes it just while DRQ is
            // set. This wait polls even for interrupt-driven transfers.
            if (wdcwait(chp, WDCS_DRQ, WDCS_DRQ, ATA_DELAY, CMDF_POLL) != WAIT_OK) {
                kern::printf("%s:%d:%d: timeout waiting for DRQ, st=0x%02x, err=0x%02x\n", ctrl_name(chp),
                             chp->channel, drive, chp->status, chp->error);
                // Keeps a more exact code, such as a device fault, if the status shows one.
                // Otherwise the failed wait is reported as a time-out.
                if (wdc_ata_err(drvp, ata_bio) != ERR_FATAL) ata_bio->error = BIOE_TIMEOUT;
                wdc_ata_bio_done(chp, xfer);
                return;
            }
            if (wdc_ata_err(drvp, ata_bio) == ERR_FATAL) {
                wdc_ata_bio_done(chp, xfer);
                return;
            }
            wdc->dataout_pio(chp, drvp->drive_flags, static_cast<char*>(xfer->c_databuf) + xfer->c_skip,
                             static_cast<size_t>(ata_bio->nbytes));
        }

        // Interrupt-driven transfers leave here, and wdc_ata_bio_intr calls this function again
        // for the next chunk. Polled ones stay in the loop and call the interrupt routine
        // themselves.
        if ((ata_bio->flags & BIOF_POLL) == 0) {
            chp->flags |= CHF_IRQ_WAIT;
            return;
        }
        delay(1);
        if (chp->flags & CHF_DMA_WAIT) {
            (void)wdc_dmawait(chp, xfer, ATA_DELAY);
            chp->flags &= ~CHF_DMA_WAIT;
        }
        (void)wdc_ata_bio_intr(chp, xfer, 0);
        // ata_bio belongs to the caller and can still be read, but xfer has been freed by now.
        // This test must come before the loop touches xfer again.
        if (ata_bio->flags & BIOF_DONE) return;  // the transfer record is gone
    }

timeout:
    kern::printf("%s:%d:%d: not ready, st=0x%02x, err=0x%02x\n", ctrl_name(chp), chp->channel, drive, chp->status,
                 chp->error);
    if (wdc_ata_err(drvp, ata_bio) != ERR_FATAL) ata_bio->error = BIOE_TIMEOUT;
    wdc_ata_bio_done(chp, xfer);
}

static int wdc_ata_bio_intr(struct ata_channel* chp, struct ata_xfer* xfer, int irq) {
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    auto* ata_bio = static_cast<struct ata_bio*>(xfer->c_cmd);
    struct ata_drive* drvp = &chp->drives[xfer->c_drive];
    int drive = xfer->c_drive;
    bool polled = (ata_bio->flags & BIOF_POLL) != 0;

    if (drvp->state != 1) {
        kern::printf("%s:%d:%d: bad state %d in wdc_ata_bio_intr\n", ctrl_name(chp), chp->channel, drive,
                     drvp->state);
        panic("wdc_ata_bio_intr: bad state");
    }

    // A PIO chunk whose interrupt never came.
    if ((xfer->c_flags & (XF_TIMEOUT | XF_DMA)) == XF_TIMEOUT) {
        // A timed-out DMA transfer does not end here. It goes on to the status checks below, where
        // the DMA status can give a more exact error.
        ata_bio->error = BIOE_TIMEOUT;
        wdc_ata_bio_done(chp, xfer);
        return 1;
    }

    // An interrupt gets no waiting time: a drive that is still busy cannot have raised it, so the
    // transfer stays pending. A polled call may wait up to ATA_DELAY. Once XF_TIMEOUT is set, a
    // busy drive ends the transfer.
    if (wdcwait(chp, 0, 0, irq ? 0 : ATA_DELAY, CMDF_POLL) != WAIT_OK) {
        if (irq && (xfer->c_flags & XF_TIMEOUT) == 0) return 0;  // not ours
        kern::printf("%s:%d:%d: device timeout, c_bcount=%d, c_skip%d\n", ctrl_name(chp), chp->channel, drive,
                     xfer->c_bcount, xfer->c_skip);
        ata_bio->error = BIOE_TIMEOUT;
        wdc_ata_bio_done(chp, xfer);
        return 1;
    }
    if (wdc->irqack != nullptr) wdc->irqack(chp);

    int drv_err = wdc_ata_err(drvp, ata_bio);

    if (xfer->c_flags & XF_DMA) {
        bool account = false;
        if (polled && wdcwait(chp, WDCS_DRDY | WDCS_DRQ, WDCS_DRDY, ATA_DELAY, CMDF_POLL) != WAIT_OK) {
            kern::printf("%s:%d:%d: polled transfer timed out (st=0x%x)\n", ctrl_name(chp), chp->channel, drive,
                         chp->status);
            ata_bio->error = BIOE_TIMEOUT;
        } else if (wdc->dma_status != 0) {
            // An error from the drive itself takes precedence, and BIOE_DMA is used when just the
            // DMA engine complains.
            if (drv_err != ERR_FATAL) ata_bio->error = BIOE_DMA;
        } else if (chp->status & WDCS_DRQ) {
            if (drv_err != ERR_FATAL) {
                kern::printf("%s:%d:%d: intr with DRQ (st=0x%x)\n", ctrl_name(chp), chp->channel, drive,
                             chp->status);
                ata_bio->error = BIOE_TIMEOUT;
            }
        } else if (drv_err != ERR_FATAL) {
            account = true;
        }
        if (!account) {
            // Comes before wdc_ata_bio_done, which calls atastart and may already put the next
            // transfer on the channel.
            if ((ata_bio->r_error & WDCE_CRC) || ata_bio->error == BIOE_DMA) ata_dmaerr(drvp, polled ? CMDF_POLL : 0);
            wdc_ata_bio_done(chp, xfer);
            return 1;
        }
    } else {
        if (drv_err == ERR_FATAL) {
            wdc_ata_bio_done(chp, xfer);
            return 1;
        }
        if (ata_bio->flags & BIOF_READ) {
            // On a read the interrupt announces data waiting in the drive. Without DRQ there is
            // nothing to fetch, and reading the port would put garbage into the buffer.
            if ((chp->status & WDCS_DRQ) == 0) {
                kern::printf("%s:%d:%d: read intr before drq\n", ctrl_name(chp), chp->channel, drive);
                ata_bio->error = BIOE_TIMEOUT;
                wdc_ata_bio_done(chp, xfer);
                return 1;
            }
            wdc->datain_pio(chp, drvp->drive_flags, static_cast<char*>(xfer->c_databuf) + xfer->c_skip,
                            static_cast<size_t>(ata_bio->nbytes));
        }
    }

    // A chunk counts just after its interrupt has confirmed it. Sixteen 512-byte sectors move
    // blkno and blkdone by 16 and c_skip and c_bcount by 8192 bytes.
    ata_bio->blkno += ata_bio->nblks;
    ata_bio->blkdone += ata_bio->nblks;
    xfer->c_skip += ata_bio->nbytes;
    xfer->c_bcount -= ata_bio->nbytes;
    if (xfer->c_bcount > 0) {
        if (!polled) _wdc_ata_bio_start(chp, xfer);
        return 1;  // a polled transfer goes on in the issuing loop
    }
    // Also wipes the BIOE_ERROR that a non-fatal error bit may have left on the last chunk.
    ata_bio->error = BIOE_NOERROR;
    wdc_ata_bio_done(chp, xfer);
    return 1;
}

static void wdc_ata_bio_kill_xfer(struct ata_channel* chp, struct ata_xfer* xfer, int reason) {
    auto* ata_bio = static_cast<struct ata_bio*>(xfer->c_cmd);
    struct ata_drive* drvp = &chp->drives[xfer->c_drive];
    // The request and drive pointers are fetched first because xfer is gone after this call.
    // Unlike wdc_ata_bio_done, this path does not start the next transfer, stop the callout or
    // clear the active entry.
    ata_free_xfer(chp, xfer);
    ata_bio->flags |= BIOF_DONE;
    switch (reason) {
    case KILL_GONE:
        ata_bio->error = BIOE_NODEV;
        break;
    case KILL_RESET:
        ata_bio->error = BIOE_RESET;
        break;
    default:
        kern::printf("wdc_ata_bio_kill_xfer: unknown reason %d\n", reason);
        panic("wdc_ata_bio_kill_xfer");
    }
    ata_bio->r_error = WDCE_ABRT;
    if (drvp->drv_done != nullptr) drvp->drv_done(drvp->drv_softc);
}

static void wdc_ata_bio_done(struct ata_channel* chp, struct ata_xfer* xfer) {
    auto* ata_bio = static_cast<struct ata_bio*>(xfer->c_cmd);
    struct ata_drive* drvp = &chp->drives[xfer->c_drive];
    callout_stop(&chp->callout);
    // Hands back the bytes not moved: 0 after full success, 6144 if an 8192-byte request fails
    // after 2048.
    ata_bio->bcount = xfer->c_bcount;
    // The channel must look idle before atastart runs at the end, or the next request could not
    // become the active one.
    chp->queue->queue_active = nullptr;
    ata_free_xfer(chp, xfer);
    // Someone is waiting for this drive to drain, so the request is reported as having no device,
    // even if its data arrived.
    if (drvp->drive_flags & DRVF_WAITDRAIN) {
        ata_bio->error = BIOE_NODEV;
        (void)ata_waitdrain_release(chp, drvp);
    }
    // Set before the callback, since the polling loop and wdc_ata_bio both take this flag as the
    // sign of completion.
    ata_bio->flags |= BIOF_DONE;
    if (drvp->drv_done != nullptr) drvp->drv_done(drvp->drv_softc);
    atastart(chp);
}
