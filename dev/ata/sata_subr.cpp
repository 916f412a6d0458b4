// Serial ATA PHY reset with link detection, link-speed names, and the
// drive type a device signature names.

#include <machine/intr.h>

#include "dev/ata/satavar.h"
#include "sys/device.h"
#include "sys/systm.h"

const char* const sata_speedtab[16] = {
    "no negotiated speed", "1.5Gb/s",      "3.0Gb/s",      "6.0Gb/s",      "<unknown 4>",  "<unknown 5>",
    "<unknown 6>",         "<unknown 7>",  "<unknown 8>",  "<unknown 9>",  "<unknown 10>", "<unknown 11>",
    "<unknown 12>",        "<unknown 13>", "<unknown 14>", "<unknown 15>",
};

namespace {

constexpr int sata_tries = 100;       // reads of SStatus after the reset, 10 ms apart
constexpr int sata_link_tries = 500;  // further reads while a device is there without a link

inline uint32_t sata_det(uint32_t sstatus) { return sstatus & SStatus_DET_mask; }

// Messages about a signature go to the channel's atabus, or the
// controller before there is one.
device_t sig_dev(const struct ata_channel* chp) { return chp->atabus != nullptr ? chp->atabus : chp->atac->dev; }

}  // namespace

const char* sata_speed(uint32_t sstatus) {
    return sata_speedtab[(sstatus & SStatus_SPD_mask) >> SStatus_SPD_shift];
}

uint32_t sata_reset_interface(struct ata_channel* chp, bus_space_tag_t sata_t, bus_space_handle_t scontrol_r,
                              bus_space_handle_t sstatus_r, int flags) {
    bus_space_write_4(sata_t, scontrol_r, 0, 0);
    bus_space_write_4(sata_t, scontrol_r, 0, SControl_IPM_NONE | SControl_DET_INIT);
    ata_delay(50, "sataup", flags);
    bus_space_write_4(sata_t, scontrol_r, 0, SControl_IPM_NONE);
    ata_delay(50, "sataup", flags);

    uint32_t sstatus = 0;
    for (int i = 0; i < sata_tries; i++) {
        sstatus = bus_space_read_4(sata_t, sstatus_r, 0);
        if (sata_det(sstatus) == SStatus_DET_DEV) break;
        ata_delay(10, "sataup", flags);
    }
    if (sata_det(sstatus) == SStatus_DET_DEV_NE) {
        for (int i = 0; i < sata_link_tries; i++) {
            ata_delay(10, "sataup", flags);
            sstatus = bus_space_read_4(sata_t, sstatus_r, 0);
            if (sata_det(sstatus) == SStatus_DET_DEV) break;
        }
    }

    const char* ctl = device_xname(chp->atac->dev);
    switch (sata_det(sstatus)) {
    case SStatus_DET_DEV:
        aprint_normal("%s port %d: device present, speed: %s\n", ctl, chp->channel, sata_speed(sstatus));
        break;
    case SStatus_DET_NODEV: break;
    case SStatus_DET_DEV_NE:
        aprint_error("%s port %d: device connected, but communication not established\n", ctl, chp->channel);
        break;
    case SStatus_DET_OFFLINE: aprint_error("%s port %d: PHY offline\n", ctl, chp->channel); break;
    default: aprint_error("%s port %d: unknown SStatus: 0x%08x\n", ctl, chp->channel, static_cast<unsigned>(sstatus)); break;
    }
    return sata_det(sstatus);
}

void sata_interpret_sig(struct ata_channel* chp, int port, uint32_t sig) {
    if ((sig & 0xffff0000u) == (ATA_SIG_ATAPI & 0xffff0000u)) sig = ATA_SIG_ATAPI;
    const int target = sig == ATA_SIG_PM ? PMP_PORT_CTL : port;
    if (target < 0) return;

    if (chp->drives == nullptr) {
        // Enough records for the port the signature came from.
        const int n = sig == ATA_SIG_PM ? PMP_MAX_DRIVES : port + 1;
        if (atabus_alloc_drives(chp, n) != 0) return;
    }
    if (target >= chp->ndrives) {
        // The array belongs to the drives already found; reallocating it
        // would lose them.
        aprint_error_dev(sig_dev(chp), "port %d: no drive record for signature 0x%08x\n", port, static_cast<unsigned>(sig));
        return;
    }

    struct ata_drive* drvp = &chp->drives[target];
    const int s = splvm();
    switch (sig) {
    case ATA_SIG_ATA: drvp->drive_type = DRVT_ATA; break;
    case ATA_SIG_ATAPI: drvp->drive_type = DRVT_ATAPI; break;
    case ATA_SIG_PM: drvp->drive_type = DRVT_PM; break;
    case ATA_SIG_SEMB: aprint_verbose_dev(sig_dev(chp), "port %d is SEMB, ignored\n", port); break;
    case 0xffffffffu: break;  // nothing attached
    default:
        drvp->drive_type = DRVT_ATA;
        aprint_verbose_dev(sig_dev(chp), "Unrecognized signature 0x%08x on port %d. Assuming it's a disk.\n", static_cast<unsigned>(sig),
                           port);
        break;
    }
    splx(s);
}
