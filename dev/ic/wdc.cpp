// The task-file controller core: presence test and reset of a classic ATA
// channel, drive probing, status waits, command issue (28-bit, 48-bit and
// short forms), single commands for struct ata_command, PIO data moves,
// the interrupt entry and the lost-interrupt callout.
//
// Every register sequence runs at the block-I/O level (splvm, level 5)
// or from the interrupt handler, which runs there too.  Sleeping happens
// only with CMDF_WAIT or in the channel thread (CHF_TH_RUN).

#include <machine/cpu.h>
#include <machine/intr.h>

#include "dev/ata/satavar.h"
#include "dev/ic/wdcvar.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

using xfer_queue = itailq<&ata_xfer::c_link>;

// Sleeps `ticks` clock ticks.  While the kernel is still cold a sleep
// returns at once, which would turn every tick-paced wait below into a
// handful of microseconds; the same time is busy-waited instead.
void wdc_pause(const void* ident, const char* wmesg, int ticks) {
    // With hz at 100, one tick becomes delay(10000), that is 10 ms. The sleep's result is dropped
    // because running out of time is its normal end; callers that wait for a condition test it
    // again themselves.
    if (cold)
        delay(static_cast<unsigned>(ticks) * (1000000u / static_cast<unsigned>(hz)));
    else
        (void)tsleep(ident, 0, wmesg, ticks);
}

// Each command register has a bus handle of its own, so the offset is 0 throughout and a bus front
// end may place the registers wherever its hardware has them.
inline uint8_t reg_read(struct wdc_channel_regs* r, int reg) {
    return bus_space_read_1(r->cmd_iot, r->cmd_iohs[reg], 0);
}
inline void reg_write(struct wdc_channel_regs* r, int reg, uint8_t v) {
    bus_space_write_1(r->cmd_iot, r->cmd_iohs[reg], 0, v);
}
inline void reg_write2(struct wdc_channel_regs* r, int reg, uint16_t v) {
    bus_space_write_2(r->cmd_iot, r->cmd_iohs[reg], 0, v);
}

inline bool has_ctl(struct wdc_controller* wdc) { return (wdc->cap & WDC_CAP_NO_AUXCTL) == 0; }

// The control register is optional: callers test has_ctl() first, since a controller with
// WDC_CAP_NO_AUXCTL has nothing to write to here.
inline void ctl_write(struct wdc_channel_regs* r, uint8_t v) {
    bus_space_write_1(r->ctl_iot, r->ctl_ioh, wd_aux_ctlr, v);
}

// The optional select hook, then the drive/head register.
inline void select_drive(struct ata_channel* chp, int drive, uint8_t sdh) {
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    // The hook comes before the drive/head write, so that whatever the controller switches per
    // drive is in place when the drive is addressed.
    if (wdc->select != nullptr) wdc->select(chp, drive);
    reg_write(CHAN_TO_WDC_REGS(chp), wd_sdh, sdh);
}

// The drive number lands in bit 4: drive 0 gives WDSD_IBM, drive 1 gives WDSD_IBM | 0x10. The
// probe compares status values with these same bytes.
inline uint8_t sdh_of(int drive) { return static_cast<uint8_t>(WDSD_IBM | (drive << 4)); }

// Selects drive d and reads its status after the 10 us the selection needs.
uint8_t drive_status(struct ata_channel* chp, int d) {
    select_drive(chp, d, sdh_of(d));
    delay(10);
    return reg_read(CHAN_TO_WDC_REGS(chp), wd_status);
}

// Busy poll in 100 us steps: limit is in milliseconds.  Leaves the status
// (and, with ERR, the error register) in the channel record.
int __wdcwait(struct ata_channel* chp, int mask, int bits, int limit) {
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    // BSY joins the mask but not the wanted bits, so a match also needs BSY clear. For mask DRQ
    // and bits 0 the wait ends when both DRQ and BSY are off.
    mask |= WDCS_BSY;
    chp->error = 0;
    for (int reads = 1;; reads++) {
        uint8_t status = reg_read(wdr, wd_status);
        chp->status = status;
        if ((status & mask) == bits) {
            if (status & WDCS_ERR) chp->error = reg_read(wdr, wd_error);
            return WAIT_OK;
        }
        // The status is read before the limit is tested. A limit of 0 therefore gives exactly one
        // read and no delay, which the interrupt path relies on; a limit of 1 gives up to 11 reads
        // with 10 delays between them, or 1 ms.
        if (reads > limit * 10) return WAIT_TIMEOUT;
        delay(100);
    }
}

// Waits up to 31 s for the drives of mask to leave BSY after a reset;
// drops those that stay busy.
int __wdcwait_reset(struct ata_channel* chp, int mask, int poll) {
    // Polled, 310000 rounds of 100 us make 31 s; otherwise 31 * hz rounds of one tick do.
    // Selecting a drive adds 10 us per drive to each round. With poll 0 this sleeps, so the caller
    // must be able to.
    int limit = poll ? 310000 : 31 * hz;
    uint8_t st0 = 0, st1 = 0;
    for (int i = 0; i < limit; i++) {
        if (mask & 0x1) st0 = drive_status(chp, 0);
        if (mask & 0x2) st1 = drive_status(chp, 1);
        bool busy0 = (mask & 0x1) && (st0 & WDCS_BSY);
        bool busy1 = (mask & 0x2) && (st1 & WDCS_BSY);
        // Both drives must be out of BSY in the same round. An empty mask returns 0 here at once,
        // without touching a register.
        if (!busy0 && !busy1) return mask;
        if (poll)
            delay(100);
        else
            wdc_pause(&chp->status, "atarst", 1);
    }
    if ((mask & 0x1) && (st0 & WDCS_BSY)) mask &= ~0x1;
    if ((mask & 0x2) && (st1 & WDCS_BSY)) mask &= ~0x2;
    return mask;
}

// The cylinder-low and sector registers of a present drive latch what is
// written to them.
bool registers_latch(struct ata_channel* chp, int d) {
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    select_drive(chp, d, sdh_of(d));
    struct step {
        int reg;
        uint8_t value;
    };
    // Two different values go to each register, so a bus that happens to float at one of them does
    // not pass for a drive.
    static constexpr step steps[] = {
        {wd_cyl_lo, 0x02}, {wd_cyl_lo, 0x01}, {wd_sector, 0x01}, {wd_sector, 0x02}};
    for (const step& s : steps) {
        reg_write(wdr, s.reg, s.value);
        if (reg_read(wdr, s.reg) != s.value) return false;
    }
    // Cylinder-low must still hold 0x01 after the sector register took 0x02. If both indices
    // reached the same latch, this would read 0x02 and the drive would not count as present.
    return reg_read(wdr, wd_cyl_lo) == 0x01;
}

}  // namespace

// Presence test, reset and signature read of a channel: the drive mask.
static int wdcprobe1(struct ata_channel* chp, int poll) {
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    int s = splvm();
    int mask = 0x3;
    if ((wdc->cap & WDC_CAP_NO_EXTRA_RESETS) == 0) {
        uint8_t st0 = 0, st1 = 0;
        // A polled probe makes no pass here, so both statuses stay 0 and the comparisons below
        // drop nobody; the latch test alone then decides which drives are present.
        int passes = poll ? 0 : 5 * hz;
        for (int i = 0; i < passes; i++) {
            st0 = drive_status(chp, 0);
            st1 = drive_status(chp, 1);
            if ((st0 & WDCS_BSY) == 0) break;
        }
        // A status of 0xff is an undriven bus, and one equal to the drive/head byte just written
        // is that byte still lingering on the lines. Either way no drive answered.
        mask = (st0 == 0xff || st0 == WDSD_IBM) ? 0x2 : 0x3;
        if (st1 == 0xff || st1 == (WDSD_IBM | WDSD_DRV1)) mask &= ~0x2;
        for (int d = 0; d < 2; d++)
            if ((mask & (1 << d)) && !registers_latch(chp, d)) mask &= ~(1 << d);
        if (mask == 0) {
            splx(s);
            return 0;
        }
    }
    // The reset leaves drive interrupts disabled, whichever drives remain in the mask; the control
    // write below turns them on again before the priority level drops.
    wdc->reset(chp, 1);
    delay(2000);
    (void)reg_read(wdr, wd_error);
    if (has_ctl(wdc)) ctl_write(wdr, WDCTL_4BIT);
    splx(s);

    // This wait runs outside splvm, since it can take 31 s. It returns the mask without the drives
    // that stayed busy, and those get no type below.
    mask = __wdcwait_reset(chp, mask, poll);

    for (int d = 0; d < wdc->maxdrives && d < 2; d++) {
        if ((mask & (1 << d)) == 0) continue;
        select_drive(chp, d, sdh_of(d));
        delay(10);
        (void)reg_read(wdr, wd_seccnt);
        (void)reg_read(wdr, wd_sector);
        // After a reset the cylinder registers hold the device's signature. The ATAPI pair marks a
        // packet device; anything else counts as ATA for now, and wdc_drvprobe sorts out the false
        // ones with IDENTIFY.
        uint8_t cl = reg_read(wdr, wd_cyl_lo);
        uint8_t ch = reg_read(wdr, wd_cyl_hi);
        if (chp->drives != nullptr && d < chp->ndrives)
            chp->drives[d].drive_type =
                (ch == WDC_SIG_ATAPI_CYL_HI && cl == WDC_SIG_ATAPI_CYL_LO) ? DRVT_ATAPI : DRVT_ATA;
    }
    // Leaves drive 0 selected if it is present, as the loop above may have ended on drive 1.
    if (mask & 0x1) {
        select_drive(chp, 0, WDSD_IBM);
        (void)reg_read(wdr, wd_status);
    }
    return mask;
}

int wdcprobe(struct ata_channel* chp) {
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    // The probe may run before wdcattach has filled in the defaults, and wdcprobe1 calls this hook
    // without testing it.
    if (wdc->reset == nullptr) wdc->reset = wdc_do_reset;
    return wdcprobe1(chp, 1);
}

void wdcattach(struct ata_channel* chp) {
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    struct ata_controller* atac = &wdc->ata;
    // Defaults go only into hooks left null, so a front end sets its own routines before it calls
    // this. They must be in place before ata_channel_attach, which hands the channel on.
    if (wdc->datain_pio == nullptr) wdc->datain_pio = wdc_datain_pio;
    if (wdc->dataout_pio == nullptr) wdc->dataout_pio = wdc_dataout_pio;
    if (wdc->reset == nullptr) wdc->reset = wdc_do_reset;
    if (atac->bustype_ata == nullptr) atac->bustype_ata = &wdc_ata_bustype;
    if (atac->probe == nullptr) atac->probe = wdc_drvprobe;
    if (atac->atapibus_attach == nullptr)
        atac->atapibus_attach = wdc_atapibus_attach;
    ata_channel_attach(chp);
}

int wdcdetach(device_t self, int flags) {
    auto* wdc = static_cast<struct wdc_controller*>(device_private(self));
    struct ata_controller* atac = &wdc->ata;
    // Nothing has been detached yet at this point, so a refusal for ATAPI users leaves the
    // controller whole.
    if (atac->atapi_adapter._generic.adapt_refcnt != 0) return EBUSY;
    int error = 0;
    for (int i = 0; i < atac->nchannels; i++) {
        struct ata_channel* chp = atac->channels[i];
        if (chp == nullptr || chp->atabus == nullptr) continue;
        int e = config_detach(chp->atabus, flags);
        // The loop goes on after a failure, so the other channels are still detached; the first
        // error is the one reported. A repeated call skips channels whose atabus is already null.
        if (e != 0 && error == 0) error = e;
    }
    return error;
}

void wdc_childdetached(device_t self, device_t child) {
    auto* wdc = static_cast<struct wdc_controller*>(device_private(self));
    struct ata_controller* atac = &wdc->ata;
    for (int i = 0; i < atac->nchannels; i++) {
        struct ata_channel* chp = atac->channels[i];
        // Forgetting the child keeps wdcdetach from detaching the same device a second time.
        if (chp != nullptr && chp->atabus == child) chp->atabus = nullptr;
    }
}

// One zeroed record per channel, so nchannels must be set before this call. It may sleep for
// memory and cannot run in interrupt context.
void wdc_allocate_regs(struct wdc_controller* wdc) {
    wdc->regs = static_cast<struct wdc_channel_regs*>(
        kmem_zalloc(sizeof(struct wdc_channel_regs) * wdc->ata.nchannels, KM_SLEEPOK));
}

void wdc_init_shadow_regs(struct ata_channel* chp) {
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    // Status and command share one port, as do error and features: reading gives the first of each
    // pair, writing reaches the second. The command and error handles must already be mapped, as
    // they are copied here.
    wdr->cmd_iohs[wd_status] = wdr->cmd_iohs[wd_command];
    wdr->cmd_iohs[wd_features] = wdr->cmd_iohs[wd_error];
}

// A drive that failed IDENTIFY twice may be an old drive from before ATA:
// it then keeps its latches and obeys RECALIBRATE.
static bool wdc_preata_drive(struct ata_channel* chp, int d) {
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    select_drive(chp, d, sdh_of(d));
    reg_write(wdr, wd_error, 0x58);
    reg_write(wdr, wd_cyl_lo, 0xa5);
    // The write to the error port must not read back, because there it reaches the features
    // register, while cylinder-low must keep its 0xa5. Plain memory or a floating bus fails one of
    // the two.
    if (reg_read(wdr, wd_error) == 0x58 || reg_read(wdr, wd_cyl_lo) != 0xa5) return false;
    if (wdcwait(chp, WDCS_DRDY, WDCS_DRDY, 10000, 0) != WAIT_OK) return false;
    reg_write(wdr, wd_command, WDCC_RECAL);
    delay(10);
    return wdcwait(chp, WDCS_DRDY, WDCS_DRDY, 10000, 0) == WAIT_OK;
}

void wdc_drvprobe(struct ata_channel* chp) {
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    struct ata_controller* atac = &wdc->ata;
    if (atabus_alloc_drives(chp, wdc->maxdrives) != 0) return;
    // With no drive found the array is released again, so a channel without drives has none
    // allocated.
    if (wdcprobe1(chp, 0) == 0) {
        atabus_free_drives(chp);
        return;
    }

    int s = splvm();
    uint8_t st0 = 0, st1 = 0;
    for (int i = 0; i < 3 * hz; i++) {
        st0 = drive_status(chp, 0);
        if (chp->ndrives > 1) st1 = drive_status(chp, 1);
        // Only a drive typed ATA has to raise DRDY. A packet device may keep it low, and an empty
        // slot would otherwise hold the loop for its full 3 * hz rounds.
        bool ok0 = chp->drives[0].drive_type != DRVT_ATA || (st0 & WDCS_DRDY);
        bool ok1 = chp->ndrives < 2 || chp->drives[1].drive_type != DRVT_ATA || (st1 & WDCS_DRDY);
        if (ok0 && ok1) break;
        wdc_pause(&chp->status, "atadrdy", 1);
    }
    // An ATA slot that never became ready is emptied here, which spares it the two IDENTIFY
    // attempts below.
    if ((st0 & WDCS_DRDY) == 0 && chp->drives[0].drive_type != DRVT_ATAPI) chp->drives[0].drive_type = DRVT_NONE;
    if (chp->ndrives > 1 && (st1 & WDCS_DRDY) == 0 && chp->drives[1].drive_type != DRVT_ATAPI)
        chp->drives[1].drive_type = DRVT_NONE;
    splx(s);

    delay(5000);

    for (int d = 0; d < chp->ndrives; d++) {
        struct ata_drive* drvp = &chp->drives[d];
        drvp->n_dmaerrs = 3;
        // A controller that can move data 32 bits at a time but not 16 needs the wide path in the
        // PIO routines, which this flag selects.
        if ((atac->cap & ACAP_DATA32) && (atac->cap & ACAP_DATA16) == 0) drvp->drive_flags |= DRVF_CAP32;
        if (drvp->drive_type == DRVT_NONE) continue;
        if (chp->flags & CHF_SHUTDOWN) return;
        struct ataparams params;
        // Both flags together mean that the command is polled, while its status waits may sleep
        // between polls; see wdcwait.
        if (ata_get_params(drvp, CMDF_WAIT | CMDF_POLL, &params) == CMD_OK) continue;
        // A first failure gets one second and a second try before the slot is given up. Shutdown
        // is tested again afterwards, since it may have begun during the sleep.
        wdc_pause(&params, "atacnf", mstohz(1000));
        if (chp->flags & CHF_SHUTDOWN) return;
        if (ata_get_params(drvp, CMDF_WAIT | CMDF_POLL, &params) == CMD_OK) continue;
        // Only the slot that answered the pre-ATA test is marked old: the
        // others hold nothing that could be attached.
        if (drvp->drive_type == DRVT_ATA && (wdc->cap & WDC_CAP_PREATA) && wdc_preata_drive(chp, d))
            drvp->drive_type = DRVT_OLD;
        else
            drvp->drive_type = DRVT_NONE;
    }
}

void wdc_sataprobe(struct ata_channel* chp) {
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    // For any result but 3 the channel is left without drives, as none has been allocated yet.
    if (sata_reset_interface(chp, wdr->sata_iot, wdr->sata_control, wdr->sata_status, CMDF_WAIT) != 3) return;

    uint8_t st = 0;
    int i;
    for (i = 0; i < 5 * hz; i++) {
        select_drive(chp, 0, WDSD_IBM);
        delay(10);
        st = reg_read(wdr, wd_status);
        if ((st & WDCS_BSY) == 0) break;
        wdc_pause(&chp->status, "sataprb", 1);
    }
    // A drive that stays busy is only reported here. The probe goes on, and the wdcreset at the
    // end decides whether the slot is kept.
    if (i == 5 * hz) aprint_error_dev(wdc->ata.dev, "BSY never cleared, status 0x%02x\n", st);

    (void)reg_read(wdr, wd_seccnt);
    (void)reg_read(wdr, wd_sector);
    uint8_t cl = reg_read(wdr, wd_cyl_lo);
    uint8_t ch = reg_read(wdr, wd_cyl_hi);
    if (atabus_alloc_drives(chp, 1) != 0) return;
    // The type must be set before wdcreset, which waits only for drives whose type is not
    // DRVT_NONE. With an empty slot it would expect nobody and report success.
    chp->drives[0].drive_type =
        (ch == WDC_SIG_ATAPI_CYL_HI && cl == WDC_SIG_ATAPI_CYL_LO) ? DRVT_ATAPI : DRVT_ATA;
    int s = splvm();
    if (wdcreset(chp, 0) != 0) chp->drives[0].drive_type = DRVT_NONE;
    splx(s);
}

// Ends with drive interrupts disabled when there is a control register; the caller writes
// WDCTL_4BIT to enable them. Without poll the caller must already be at splvm, because the level
// is raised only for polled resets.
void wdc_do_reset(struct ata_channel* chp, int poll) {
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    int s = 0;
    if (poll) s = splvm();
    select_drive(chp, 0, WDSD_IBM);
    delay(10);
    if (has_ctl(wdc)) {
        // Reset is held for 2 ms and released by the second control write. A controller without
        // the register gets no reset pulse, only the selection and the read of the error register.
        ctl_write(wdr, WDCTL_4BIT | WDCTL_RST | WDCTL_IDS);
        delay(2000);
    }
    (void)reg_read(wdr, wd_error);
    if (has_ctl(wdc)) ctl_write(wdr, WDCTL_4BIT | WDCTL_IDS);
    delay(10);
    if (poll) {
        // A polled reset also clears an interrupt left pending in the controller, so that it does
        // not fire when the level drops.
        if (wdc->irqack != nullptr) wdc->irqack(chp);
        splx(s);
    }
}

int wdcreset(struct ata_channel* chp, int poll) {
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    wdc->reset(chp, poll);
    // Drives are expected by their recorded type, and one that does not come back keeps that type:
    // changing it is left to the caller, as wdc_sataprobe does.
    int expected = 0;
    if (chp->ndrives > 0 && chp->drives[0].drive_type != DRVT_NONE) expected |= 0x1;
    if (chp->ndrives > 1 && chp->drives[1].drive_type != DRVT_NONE) expected |= 0x2;
    int got = __wdcwait_reset(chp, expected, poll);
    if (got != expected) {
        aprint_error("%s channel %d: reset failed for", device_xname(wdc->ata.dev), chp->channel);
        if ((expected & 0x1) && !(got & 0x1)) aprint_error(" drive 0");
        if ((expected & 0x2) && !(got & 0x2)) aprint_error(" drive 1");
        aprint_error("\n");
    }
    // Interrupts come back on only now, after the drives have left BSY or been given up, and also
    // when the reset has failed.
    if (has_ctl(wdc)) ctl_write(CHAN_TO_WDC_REGS(chp), WDCTL_4BIT);
    return got != expected ? 1 : 0;
}

// The 1 ms pause after a reset or an ATAPI soft reset.
static void wdc_reset_pause(struct ata_channel* chp, int flags) {
    // The added tick keeps the sleep from being zero: with hz at 100 the division gives 0 and the
    // pause is one tick, 10 ms instead of 1.
    if (flags & CMDF_WAIT)
        wdc_pause(&chp->reset_flags, "atardl", hz / 1000 + 1);
    else
        delay(1000);
}

void wdc_reset_channel(struct ata_channel* chp, int flags) {
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    struct ata_queue* q = chp->queue;
    // With the flag clear, an interrupt raised by the reset is acknowledged in wdcintr and goes no
    // further, instead of reaching the active transfer's handler.
    chp->flags &= ~CHF_IRQ_WAIT;

    struct ata_xfer* active = q->queue_active;
    // The queue may be shared between channels, so the active transfer is checked for belonging to
    // this one before its drive is addressed.
    if (active != nullptr && active->c_chp == chp && (active->c_flags & XF_ATAPI)) {
        wdccommandshort(chp, active->c_drive, ATAPI_SOFT_RESET);
        wdc_reset_pause(chp, flags);
    }
    (void)wdcreset(chp, (flags & CMDF_WAIT) ? 0 : 1);
    wdc_reset_pause(chp, flags);
    // With RST_NOCMD only the hardware is reset: active and queued transfers stay where they are,
    // for the caller to deal with.
    if (flags & RST_NOCMD) return;

    // This channel's queued transfers move to a private queue first: their
    // kill routines may start the queue again.
    struct ata_xfer* mine_first = nullptr;
    struct ata_xfer** mine_last = &mine_first;
    xfer_queue mine(mine_first, mine_last);
    xfer_queue waiting(q->queue_xfer);
    // The safe() walk allows the current transfer to be unlinked. Those of other channels stay
    // queued in their order.
    for (struct ata_xfer* x : waiting.safe()) {
        if (x->c_chp != chp) continue;
        waiting.remove(x);
        mine.insert_tail(x);
    }

    active = q->queue_active;
    if (active != nullptr && active->c_chp == chp) {
        callout_stop(&chp->callout);
        if (chp->flags & CHF_DMA_WAIT) {
            // The DMA engine is stopped before the kill routine runs, because that hands the
            // buffer back to its owner.
            wdc->dma_status = wdc->dma_finish(wdc->dma_arg, chp->channel, active->c_drive, DMAEND_ABORT_QUIET);
            chp->flags &= ~CHF_DMA_WAIT;
        }
        struct ata_drive* drvp = &chp->drives[active->c_drive];
        // Cleared before the kill routine, which ends in atastart: with the old transfer still
        // recorded as active, the queue would look busy. Under RST_EMERG no kill routine runs, so
        // owners are not told.
        q->queue_active = nullptr;
        if ((flags & RST_EMERG) == 0) active->c_kill_xfer(chp, active, KILL_RESET);
        // Whoever waits in ata_kill_pending for this transfer must learn
        // that it is gone.
        (void)ata_waitdrain_release(chp, drvp);
    } else if (active != nullptr) {
        // The active transfer belongs to another channel on the same queue, and that channel is
        // reset as well, with the same flags.
        ata_reset_channel(active->c_chp, flags);
    }

    if ((flags & RST_EMERG) == 0) {
        while (struct ata_xfer* x = mine.remove_head()) x->c_kill_xfer(chp, x, KILL_RESET);
    }
}

// A reset works on the channel as a whole, so the other drive's commands are ended along with this
// one's.
void wdc_reset_drive(struct ata_drive* drvp, int flags) { ata_reset_channel(drvp->chnl, flags); }

int wdcwait(struct ata_channel* chp, int mask, int bits, int ms, int flags) {
    // CMDF_POLL alone spins for the whole time and never sleeps. Together with CMDF_WAIT it takes
    // the sleeping path below.
    if ((flags & (CMDF_POLL | CMDF_WAIT)) == CMDF_POLL) return __wdcwait(chp, mask, bits, ms);
    const int ticks = mstohz(ms);
    if (ticks == 0) return __wdcwait(chp, mask, bits, ms);
    // A spin of about 1 ms catches quick drives without a sleep. In the loop below each round
    // spins up to 1 ms and then sleeps a tick, so the total can exceed ms.
    if (__wdcwait(chp, mask, bits, 1) == WAIT_OK) return WAIT_OK;
    if ((chp->flags & CHF_TH_RUN) || (flags & CMDF_WAIT)) {
        for (int i = 0; i < ticks; i++) {
            if (__wdcwait(chp, mask, bits, 1) == WAIT_OK) return WAIT_OK;
            wdc_pause(&chp->status, "atapoll", 1);
        }
        return WAIT_TIMEOUT;
    }
    // Interrupt context: the channel thread restarts the transfer.
    chp->queue->queue_freeze++;
    // The freeze keeps the queue from starting other work until the thread takes over. A caller
    // that gets WAIT_THREAD must return and leave the transfer active.
    wakeup(&chp->thread);
    return WAIT_THREAD;
}

int wdc_dmawait(struct ata_channel* chp, struct ata_xfer* xfer, int ms) {
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    for (int i = 0; i < ms * 10; i++) {
        // Each try asks the DMA engine to finish and stops once it reports its interrupt; after ms
        // * 10 tries of 100 us the transfer is aborted. Either way dma_status holds the last
        // result for the caller.
        wdc->dma_status = wdc->dma_finish(wdc->dma_arg, chp->channel, xfer->c_drive, DMAEND_END);
        if ((wdc->dma_status & DMAST_NOIRQ) == 0) return 0;
        delay(100);
    }
    wdc->dma_status = wdc->dma_finish(wdc->dma_arg, chp->channel, xfer->c_drive, DMAEND_ABORT);
    return 1;
}

// ---- Single commands (struct ata_command).

static void __wdccommand_start(struct ata_channel* chp, struct ata_xfer* xfer);
static int __wdccommand_intr(struct ata_channel* chp, struct ata_xfer* xfer, int irq);
static void __wdccommand_kill_xfer(struct ata_channel* chp, struct ata_xfer* xfer, int reason);
static void __wdccommand_done(struct ata_channel* chp, struct ata_xfer* xfer);
static void __wdccommand_done_end(struct ata_channel* chp, struct ata_xfer* xfer);

int wdc_exec_command(struct ata_drive* drvp, struct ata_command* cmd) {
    struct ata_channel* chp = drvp->chnl;
    struct ata_xfer* xfer = ata_get_xfer((cmd->flags & CMDF_WAIT) ? 0 : ATAXF_NOSLEEP);
    // Nothing in cmd has been changed yet, so the caller can submit it again as it is.
    if (xfer == nullptr) return EXEC_TRY_AGAIN;

    // A controller without interrupts could not end the command otherwise, so it is polled
    // whatever the caller asked.
    if (chp->atac->cap & ACAP_NOIRQ) cmd->flags |= CMDF_POLL;
    if (cmd->flags & CMDF_POLL) xfer->c_flags |= XF_POLL;
    if (cmd->flags & CMDF_WAIT) xfer->c_flags |= XF_WAIT;
    xfer->c_drive = drvp->drive;
    xfer->c_databuf = cmd->data;
    xfer->c_bcount = cmd->bcount;
    xfer->c_cmd = cmd;
    xfer->c_start = __wdccommand_start;
    xfer->c_intr = __wdccommand_intr;
    xfer->c_kill_xfer = __wdccommand_kill_xfer;

    // The level stays raised from the queueing to the sleep. Otherwise the completion could set
    // CMDF_DONE and call wakeup between the test and tsleep, and the sleeper would miss it.
    int s = splvm();
    ata_exec_xfer(chp, xfer);
    int rv;
    // From here on cmd is examined and not xfer, since a finished command has already freed its
    // transfer.
    if (cmd->flags & CMDF_DONE) {
        rv = EXEC_COMPLETE;
    } else if ((cmd->flags & CMDF_WAIT) == 0) {
        // The command is still in progress, so cmd and its buffer must stay valid until the
        // callback runs.
        rv = EXEC_QUEUED;
    } else {
        while ((cmd->flags & CMDF_DONE) == 0) (void)tsleep(cmd, 0, "wdccmd", 0);
        rv = EXEC_COMPLETE;
    }
    splx(s);
    return rv;
}

// Arms the command's time-out.  A time-out below one second still gets at
// least the ticks it asks for, never an immediate expiry.
static void wdc_arm_timeout(struct ata_channel* chp, int ms) {
    callout_reset(&chp->callout, ms_to_ticks(ms), wdctimeout, chp);
}

static void __wdccommand_start(struct ata_channel* chp, struct ata_xfer* xfer) {
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    auto* cmd = static_cast<struct ata_command*>(xfer->c_cmd);
    int drive = xfer->c_drive;

    select_drive(chp, drive, sdh_of(drive));
    // The drive must have r_st_bmask set and DRQ clear before it takes a command; DRQ still on
    // means data left over from an earlier one.
    switch (wdcwait(chp, cmd->r_st_bmask | WDCS_DRQ, cmd->r_st_bmask, cmd->timeout,
                    (xfer->c_flags & XF_POLL) ? CMDF_POLL : 0)) {
    case WAIT_OK:
        break;
    case WAIT_TIMEOUT:
        cmd->flags |= CMDF_TIMEOUT;
        __wdccommand_done(chp, xfer);
        return;
    case WAIT_THREAD:
        // The transfer stays active, and the channel thread calls this routine again from the top.
        // Only the drive selection has been done so far, and repeating it does no harm.
        return;
    }
    // A polled command must not raise an interrupt as well; __wdccommand_done enables them again.
    if ((cmd->flags & CMDF_POLL) && has_ctl(wdc)) ctl_write(wdr, WDCTL_4BIT | WDCTL_IDS);
    if (cmd->flags & CMDF_LBA48) {
        // The drive bit is masked out because wdccommandext ORs in the bit for the drive it is
        // given.
        wdccommandext(chp, drive, cmd->r_command, cmd->r_lba, cmd->r_count, cmd->r_features,
                      cmd->r_device & ~WDSD_DRV1);
    } else {
        // The block number is spread over the registers: 0x1234567 puts 0x67 in the sector, 0x2345
        // in the cylinder and 0x1 in the low bits of the head byte.
        uint8_t head = sdh_of(drive) | ((cmd->flags & CMDF_LBA) ? WDSD_LBA : 0) | ((cmd->r_lba >> 24) & 0x0f);
        wdccommand(chp, drive, cmd->r_command, (cmd->r_lba >> 8) & 0xffff, head, cmd->r_lba & 0xff,
                   cmd->r_count & 0xff, cmd->r_features & 0xff);
    }
    if (cmd->flags & CMDF_POLL) {
        delay(10);
        (void)__wdccommand_intr(chp, xfer, 0);
    } else if ((cmd->flags & CMDF_WRITE) && cmd->bcount > 0) {
        // PIO data out: the drive asks for the first block without an
        // interrupt, so the data goes now and the interrupt that follows
        // it ends the command.  Waiting for an interrupt here would only
        // end in the time-out.
        delay(10);
        (void)__wdccommand_intr(chp, xfer, 0);
    } else {
        // Setting the flag after the command was written loses no interrupt, because wdcintr runs
        // at the level this code already holds.
        chp->flags |= CHF_IRQ_WAIT;
        wdc_arm_timeout(chp, cmd->timeout);
    }
}

static int __wdccommand_intr(struct ata_channel* chp, struct ata_xfer* xfer, int irq) {
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    auto* cmd = static_cast<struct ata_command*>(xfer->c_cmd);
    struct ata_drive* drvp = &chp->drives[xfer->c_drive];
    int drive_flags = drvp->drive_flags;
    if (cmd->r_command == WDCC_IDENTIFY || cmd->r_command == ATAPI_IDENTIFY_DEVICE) drive_flags |= DRVF_NOSTREAM;
    // Both results contain CMDF_POLL, and wdcwait then either spins or sleeps but cannot return
    // WAIT_THREAD. The loop below thus sees only success or time-out.
    int wflags = (cmd->flags & (CMDF_WAIT | CMDF_POLL)) == (CMDF_WAIT | CMDF_POLL) ? (CMDF_WAIT | CMDF_POLL)
                                                                                     : CMDF_POLL;
    // From an interrupt the status is looked at once: a drive that raised it should be done
    // already, and a shared interrupt must not be held up for the command's full time-out.
    int limit = irq ? 0 : cmd->timeout;

    for (;;) {
        // After an ATAPI soft reset the device has released the bus.
        if (drvp->drive_type == DRVT_ATAPI) select_drive(chp, xfer->c_drive, sdh_of(xfer->c_drive));
        // The first pass waits for all bits of r_st_pmask. Once the data has moved, the drive must
        // instead drop DRQ and show r_st_bmask.
        int rc = (cmd->flags & CMDF_XFDONE)
                     ? wdcwait(chp, cmd->r_st_bmask | WDCS_DRQ, cmd->r_st_bmask, limit, wflags)
                     : wdcwait(chp, cmd->r_st_pmask, cmd->r_st_pmask, limit, wflags);
        if (rc != WAIT_OK) {
            // When wdctimeout calls, XF_TIMEOUT is set and a drive that is not ready ends the
            // command; in a plain interrupt it means some other device, and the command goes on
            // waiting.
            if (irq && (xfer->c_flags & XF_TIMEOUT) == 0) return 0;  // not ours
            cmd->flags |= CMDF_TIMEOUT;
            break;
        }
        if (wdc->irqack != nullptr) wdc->irqack(chp);
        if (cmd->flags & CMDF_XFDONE) break;
        if (cmd->flags & CMDF_READ) {
            // Without DRQ there is nothing to read, for instance when the drive refused the
            // command. It is marked as timed out, and __wdccommand_done adds CMDF_ERROR if ERR is
            // set.
            if ((chp->status & WDCS_DRQ) == 0) {
                cmd->flags |= CMDF_TIMEOUT;
                break;
            }
            wdc->datain_pio(chp, drive_flags, cmd->data, cmd->bcount);
            cmd->flags |= CMDF_XFDONE;
            break;
        }
        if (cmd->flags & CMDF_WRITE) {
            if ((chp->status & WDCS_DRQ) == 0) {
                cmd->flags |= CMDF_TIMEOUT;
                break;
            }
            wdc->dataout_pio(chp, drive_flags, cmd->data, cmd->bcount);
            // The flag turns the next pass into the wait for completion. A polled write loops
            // straight into it, while another write returns and takes that pass from its
            // interrupt.
            cmd->flags |= CMDF_XFDONE;
            if (cmd->flags & CMDF_POLL) continue;
            chp->flags |= CHF_IRQ_WAIT;
            wdc_arm_timeout(chp, cmd->timeout);
            return 1;
        }
        break;  // no data phase
    }
    __wdccommand_done(chp, xfer);
    return 1;
}

static void __wdccommand_done(struct ata_channel* chp, struct ata_xfer* xfer) {
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    auto* cmd = static_cast<struct ata_command*>(xfer->c_cmd);
    struct ata_drive* drvp = &chp->drives[xfer->c_drive];
    bool polled = (cmd->flags & CMDF_POLL) != 0;

    // Works on the status saved by the last __wdcwait and not on a fresh read, so it matches the
    // error register value saved with it.
    if (chp->status & WDCS_DWF) cmd->flags |= CMDF_DF;
    if (chp->status & WDCS_ERR) {
        cmd->flags |= CMDF_ERROR;
        cmd->r_features = chp->error;
    }
    // The registers hold this command's results only while it is still the active transfer and
    // ended without an error.
    if ((cmd->flags & CMDF_READREG) && chp->queue->queue_active == xfer &&
        (cmd->flags & (CMDF_ERROR | CMDF_DF)) == 0) {
        cmd->r_command = reg_read(wdr, wd_status);
        cmd->r_features = reg_read(wdr, wd_error);
        cmd->r_count = reg_read(wdr, wd_seccnt);
        cmd->r_lba = static_cast<uint64_t>(reg_read(wdr, wd_sector)) |
                     static_cast<uint64_t>(reg_read(wdr, wd_cyl_lo)) << 8 |
                     static_cast<uint64_t>(reg_read(wdr, wd_cyl_hi)) << 16;
        cmd->r_device = reg_read(wdr, wd_sdh);
        if (cmd->flags & CMDF_LBA48) {
            // With HOB set, the same registers return the earlier byte of each pair: bits 24 to 47
            // of the block number and the high byte of the count. It is cleared again right after,
            // so later reads see the current bytes.
            if (has_ctl(wdc)) ctl_write(wdr, polled ? (WDCTL_HOB | WDCTL_4BIT | WDCTL_IDS) : (WDCTL_HOB | WDCTL_4BIT));
            cmd->r_count |= static_cast<uint16_t>(reg_read(wdr, wd_seccnt) << 8);
            cmd->r_lba |= static_cast<uint64_t>(reg_read(wdr, wd_sector)) << 24 |
                          static_cast<uint64_t>(reg_read(wdr, wd_cyl_lo)) << 32 |
                          static_cast<uint64_t>(reg_read(wdr, wd_cyl_hi)) << 40;
            if (has_ctl(wdc)) ctl_write(wdr, polled ? (WDCTL_4BIT | WDCTL_IDS) : WDCTL_4BIT);
        } else {
            // The low four bits of the device register are bits 24 to 27 of the block number. They
            // must be taken before the mask below removes them.
            cmd->r_lba |= static_cast<uint64_t>(cmd->r_device & 0x0f) << 24;
        }
        cmd->r_device &= 0xf0;
    }

    // Time-out and active slot are cleared before the completion runs, since that may start the
    // next transfer and arm the callout for it.
    callout_stop(&chp->callout);
    chp->queue->queue_active = nullptr;
    if (polled) {
        if (has_ctl(wdc)) ctl_write(wdr, WDCTL_4BIT);
        delay(10);
    }

    // Somebody is waiting for this drive's commands to drain. The command is reported as CMDF_GONE
    // whatever its result, and the waiter is released only after it has ended.
    if (drvp->drive_flags & DRVF_WAITDRAIN) {
        __wdccommand_kill_xfer(chp, xfer, KILL_GONE);
        (void)ata_waitdrain_release(chp, drvp);
    } else {
        __wdccommand_done_end(chp, xfer);
    }
}

static void __wdccommand_done_end(struct ata_channel* chp, struct ata_xfer* xfer) {
    auto* cmd = static_cast<struct ata_command*>(xfer->c_cmd);
    // The common end for finished and killed commands. DONE is set first because a sleeper loops
    // on it, and the transfer is freed before the callback so that the callback can get one. The
    // callback may reuse cmd, so it is not touched afterwards.
    cmd->flags |= CMDF_DONE;
    ata_free_xfer(chp, xfer);
    if (cmd->flags & CMDF_WAIT)
        wakeup(cmd);
    else if (cmd->callback != nullptr)
        cmd->callback(cmd->callback_arg);
    atastart(chp);
}

static void __wdccommand_kill_xfer(struct ata_channel* chp, struct ata_xfer* xfer, int reason) {
    auto* cmd = static_cast<struct ata_command*>(xfer->c_cmd);
    // Only the reason is recorded, with no register access: a transfer killed while still queued
    // never reached the drive.
    switch (reason) {
    case KILL_GONE:
        cmd->flags |= CMDF_GONE;
        break;
    case KILL_RESET:
        cmd->flags |= CMDF_RESET;
        break;
    default:
        kern::printf("__wdccommand_kill_xfer: unknown reason %d\n", reason);
        panic("__wdccommand_kill_xfer");
    }
    __wdccommand_done_end(chp, xfer);
}

// ---- Register writes of a command.

void wdccommand(struct ata_channel* chp, uint8_t drive, uint8_t command, uint16_t cylin, uint8_t head,
                uint8_t sector, uint8_t count, uint8_t features) {
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    // Here head may repeat the drive bits, as __wdccommand_start passes them; ORing them in twice
    // changes nothing.
    select_drive(chp, drive, static_cast<uint8_t>(sdh_of(drive) | head));
    reg_write(wdr, wd_features, features);
    reg_write(wdr, wd_seccnt, count);
    reg_write(wdr, wd_sector, sector);
    reg_write(wdr, wd_cyl_lo, cylin & 0xff);
    reg_write(wdr, wd_cyl_hi, cylin >> 8);
    // Written last, because this write starts the command with whatever the other registers hold.
    reg_write(wdr, wd_command, command);
}

void wdccommandext(struct ata_channel* chp, uint8_t drive, uint8_t command, uint64_t blkno, uint16_t count,
                   uint16_t features, uint8_t device) {
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    auto byte = [blkno](int shift) { return static_cast<uint8_t>(blkno >> shift); };
    // Neither WDSD_IBM nor WDSD_LBA is added, so device must carry the bits the command needs,
    // with the drive bit left clear.
    select_drive(chp, drive, static_cast<uint8_t>(device | (drive << 4)));
    if (wdc->cap & WDC_CAP_WIDEREGS) {
        reg_write2(wdr, wd_features, features);
        reg_write2(wdr, wd_seccnt, count);
        // One 16-bit write carries both bytes of a register. Block 0x123456789abc gives 0x56bc
        // here, then 0x349a and 0x1278.
        reg_write2(wdr, wd_sector, static_cast<uint16_t>(byte(24) << 8 | byte(0)));
        reg_write2(wdr, wd_cyl_lo, static_cast<uint16_t>(byte(32) << 8 | byte(8)));
        reg_write2(wdr, wd_cyl_hi, static_cast<uint16_t>(byte(40) << 8 | byte(16)));
    } else {
        // Each register is two deep: the high-order byte goes in first.
        reg_write(wdr, wd_features, features >> 8);
        reg_write(wdr, wd_seccnt, count >> 8);
        reg_write(wdr, wd_sector, byte(24));
        reg_write(wdr, wd_cyl_lo, byte(32));
        reg_write(wdr, wd_cyl_hi, byte(40));
        reg_write(wdr, wd_features, features & 0xff);
        reg_write(wdr, wd_seccnt, count & 0xff);
        reg_write(wdr, wd_sector, byte(0));
        reg_write(wdr, wd_cyl_lo, byte(8));
        reg_write(wdr, wd_cyl_hi, byte(16));
    }
    reg_write(wdr, wd_command, command);
}

void wdccommandshort(struct ata_channel* chp, int drive, int command) {
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    select_drive(chp, drive, sdh_of(drive));
    // The remaining registers keep their earlier values, so this suits commands without
    // parameters, such as the ATAPI soft reset.
    reg_write(wdr, wd_command, static_cast<uint8_t>(command));
}

// ---- Interrupt and time-out.

int wdcintr(void* arg) {
    auto* chp = static_cast<struct ata_channel*>(arg);
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    // An inactive device's registers are not touched, not even to acknowledge.
    if (!device_is_active(wdc->ata.dev)) return 0;
    if ((chp->flags & CHF_IRQ_WAIT) == 0) {
        (void)reg_read(CHAN_TO_WDC_REGS(chp), wd_status);  // acknowledges a stray interrupt
        return 0;
    }
    struct ata_xfer* xfer = chp->queue->queue_active;
    if (chp->flags & CHF_DMA_WAIT) {
        wdc->dma_status = wdc->dma_finish(wdc->dma_arg, chp->channel, xfer->c_drive, DMAEND_END);
        // The DMA engine has not raised an interrupt, so this one came from elsewhere. The flags
        // stay as they are and the real one is still awaited.
        if (wdc->dma_status & DMAST_NOIRQ) return 0;
        chp->flags &= ~CHF_DMA_WAIT;
    }
    // Cleared before the handler runs, because it may set the flag again for a further interrupt,
    // as a PIO write does, or for the next command. It is restored only when the handler disowns
    // the interrupt.
    chp->flags &= ~CHF_IRQ_WAIT;
    int ret = xfer->c_intr(chp, xfer, 1);
    if (ret == 0) chp->flags |= CHF_IRQ_WAIT;
    return ret;
}

void wdctimeout(void* arg) {
    auto* chp = static_cast<struct ata_channel*>(arg);
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    int s = splvm();
    struct ata_xfer* xfer = chp->queue->queue_active;
    if ((chp->flags & CHF_IRQ_WAIT) && xfer != nullptr) {
        __wdcerror(chp, "lost interrupt");
        kern::printf("\ttype: %s tc_bcount: %d tc_skip: %d\n", (xfer->c_flags & XF_ATAPI) ? "atapi" : "ata",
                     xfer->c_bcount, xfer->c_skip);
        if (chp->flags & CHF_DMA_WAIT) {
            wdc->dma_status = wdc->dma_finish(wdc->dma_arg, chp->channel, xfer->c_drive, DMAEND_ABORT);
            chp->flags &= ~CHF_DMA_WAIT;
        }
        // Kept armed: a handler that cannot finish now is looked at again in a second.
        callout_reset(&chp->callout, hz, wdctimeout, chp);
        // Tells the handler that a drive which is not ready has timed out. The callout is armed
        // before the handler is called, so that a completing command can stop it.
        xfer->c_flags |= XF_TIMEOUT;
        chp->flags &= ~CHF_IRQ_WAIT;
        (void)xfer->c_intr(chp, xfer, 1);
    } else {
        // The callout fired with no interrupt awaited or no active transfer; there is nothing to
        // end, so this is only logged.
        __wdcerror(chp, "missing untimeout");
    }
    splx(s);
}

void wdcrestart(void* arg) {
    auto* chp = static_cast<struct ata_channel*>(arg);
    // atastart touches the queue and the registers, which the interrupt handler shares, so the
    // level is raised around it.
    int s = splvm();
    atastart(chp);
    splx(s);
}

// ---- PIO data.

void wdcbit_bucket(struct ata_channel* chp, int size) {
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    // Drains data nobody wants, so that the drive can drop DRQ. A size of 5 takes two words and
    // one byte.
    for (; size >= 2; size -= 2) (void)bus_space_read_2(wdr->cmd_iot, wdr->cmd_iohs[wd_data], 0);
    if (size) (void)bus_space_read_1(wdr->cmd_iot, wdr->cmd_iohs[wd_data], 0);
}

// Stream and host-order word access give the same bytes on this
// little-endian board, so DRVF_NOSTREAM needs no path of its own.
void wdc_datain_pio(struct ata_channel* chp, int flags, void* bf, size_t len) {
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    auto* p = static_cast<uint8_t*>(bf);
    // The length is used up in falling widths: with DRVF_CAP32, 7 bytes take one 32-bit read, one
    // 16-bit read and one byte. Without the flag it is three words and one byte.
    if ((flags & DRVF_CAP32) && len >= 4) {
        size_t n = len / 4;
        // The block read stores through a uint32_t pointer and needs an aligned buffer. Otherwise
        // each word goes through a local copy, with the same bytes in the same order.
        if (reinterpret_cast<uintptr_t>(p) & 3) {
            for (size_t i = 0; i < n; i++) {
                uint32_t v = bus_space_read_4(wdr->data32iot, wdr->data32ioh, 0);
                __builtin_memcpy(p + 4 * i, &v, 4);
            }
        } else {
            bus_space_read_multi_4(wdr->data32iot, wdr->data32ioh, 0, reinterpret_cast<uint32_t*>(p), n);
        }
        p += 4 * n;
        len -= 4 * n;
    }
    if (len >= 2) {
        size_t n = len / 2;
        if (reinterpret_cast<uintptr_t>(p) & 1) {
            for (size_t i = 0; i < n; i++) {
                uint16_t v = bus_space_read_2(wdr->cmd_iot, wdr->cmd_iohs[wd_data], 0);
                __builtin_memcpy(p + 2 * i, &v, 2);
            }
        } else {
            bus_space_read_multi_2(wdr->cmd_iot, wdr->cmd_iohs[wd_data], 0, reinterpret_cast<uint16_t*>(p), n);
        }
        p += 2 * n;
        len -= 2 * n;
    }
    if (len) *p = bus_space_read_1(wdr->cmd_iot, wdr->cmd_iohs[wd_data], 0);
}

void wdc_dataout_pio(struct ata_channel* chp, int flags, void* bf, size_t len) {
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    auto* p = static_cast<const uint8_t*>(bf);
    // Mirrors wdc_datain_pio in widths and alignment handling, up to the last byte: 7 bytes with
    // DRVF_CAP32 send one 32-bit and one 16-bit word.
    if ((flags & DRVF_CAP32) && len >= 4) {
        size_t n = len / 4;
        if (reinterpret_cast<uintptr_t>(p) & 3) {
            for (size_t i = 0; i < n; i++) {
                uint32_t v;
                __builtin_memcpy(&v, p + 4 * i, 4);
                bus_space_write_4(wdr->data32iot, wdr->data32ioh, 0, v);
            }
        } else {
            bus_space_write_multi_4(wdr->data32iot, wdr->data32ioh, 0, reinterpret_cast<const uint32_t*>(p), n);
        }
        p += 4 * n;
        len -= 4 * n;
    }
    if (len >= 2) {
        size_t n = len / 2;
        if (reinterpret_cast<uintptr_t>(p) & 1) {
            for (size_t i = 0; i < n; i++) {
                uint16_t v;
                __builtin_memcpy(&v, p + 2 * i, 2);
                bus_space_write_2(wdr->cmd_iot, wdr->cmd_iohs[wd_data], 0, v);
            }
        } else {
            bus_space_write_multi_2(wdr->cmd_iot, wdr->cmd_iohs[wd_data], 0, reinterpret_cast<const uint16_t*>(p),
                                    n);
        }
    }
    // An odd final byte is not written: the data port moves whole words.
}

int wdc_ata_addref(struct ata_drive* drvp) { return ata_addref(drvp->chnl); }
void wdc_ata_delref(struct ata_drive* drvp) { ata_delref(drvp->chnl); }

void __wdcerror(struct ata_channel* chp, const char* msg) {
    struct wdc_controller* wdc = CHAN_TO_WDC(chp);
    struct ata_xfer* xfer = chp->queue->queue_active;
    // The drive number comes from the active transfer, so without one the message names the
    // channel alone.
    if (xfer == nullptr)
        kern::printf("%s:%d: %s\n", device_xname(wdc->ata.dev), chp->channel, msg);
    else
        kern::printf("%s:%d:%d: %s\n", device_xname(wdc->ata.dev), chp->channel, xfer->c_drive, msg);
}

// The operations the ATA layer calls on a drive or channel of this controller. wdcattach installs
// the table unless the front end has supplied its own.
const struct ata_bustype wdc_ata_bustype = {
    .type = SCSIPI_BUSTYPE_ATA,
    .ata_bio = wdc_ata_bio,
    .reset_drive = wdc_reset_drive,
    .reset_channel = wdc_reset_channel,
    .exec_command = wdc_exec_command,
    .get_params = ata_get_params,
    .addref = wdc_ata_addref,
    .delref = wdc_ata_delref,
    .kill_pending = ata_kill_pending,
};
