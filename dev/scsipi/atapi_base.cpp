// The ATAPI bus type's routines: packet length, the meaning of sense (full
// SCSI sense, or the short sense an ATAPI drive's error register gives),
// and the address prefix of console messages; the empty periph switch of a
// drive being probed and the print function of the bus attachment.

#include "dev/scsipi/atapiconf.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {

// Bits of the error register below the sense key.
constexpr uint32_t kIllegalLength = 0x1;
constexpr uint32_t kEndOfMedium = 0x2;
constexpr uint32_t kAborted = 0x4;

}  // namespace

extern "C" {

// The null error hook makes atapi_interpret_sense go straight to its own decoding for a drive that
// has no driver yet.
const struct scsipi_periphsw atapi_probe_periphsw = {nullptr, nullptr, nullptr, nullptr};

// Prints only when given a parent's name, which happens when no bus attached; UNCONF then lets
// autoconfiguration finish the line.
int atapiprint(void*, const char* pnp) {
    if (pnp != nullptr) aprint_normal("atapibus at %s", pnp);
    return UNCONF;
}

// Replaces whatever length the command's builder chose: the 6 or 10 that cdstart sets becomes 12,
// or 16 with PCAP_CMD16.
void atapi_scsipi_cmd(struct scsipi_xfer* xs) {
    xs->cmdlen = (xs->xs_periph->periph_cap & PCAP_CMD16) ? 16 : 12;
}

void atapi_print_addr(struct scsipi_periph* periph) {
    struct scsipi_channel* chan = periph->periph_channel;
    kern::printf("%s(%s:%d:%d): ", periph->periph_dev != nullptr ? device_xname(periph->periph_dev) : "probe",
                 device_xname(chan->chan_adapter->adapt_dev), chan->chan_channel, periph->periph_target);
}

// Decoding goes in three stages: the driver's own hook, full sense data, then the short form. A
// hook that answers SCSIPI_SENSE_PASS leaves the decision to the later stages; any other value is
// final.
int atapi_interpret_sense(struct scsipi_xfer* xs) {
    struct scsipi_periph* periph = xs->xs_periph;
    if (periph->periph_switch != nullptr && periph->periph_switch->psw_error != nullptr) {
        const int error = periph->periph_switch->psw_error(xs);
        if (error != SCSIPI_SENSE_PASS) return error;
    }
    if (xs->error == XE_SENSE) return scsipi_interpret_sense(xs);

    const uint32_t reg = xs->sense.atapi_sense;
    // The sense key is the high nibble of the register: 0x60 gives key 6, a unit attention. The
    // low bits are looked at only when the key is 0.
    const int key = static_cast<int>((reg >> 4) & 0x0f);
    const bool removable = (periph->periph_flags & PF_REMOVABLE) != 0;
    const bool silent = (xs->xs_control & XC_SILENT) != 0;
    const char* msg = nullptr;
    int error;
    switch (key) {
    case SKEY_NO_SENSE:
        // The residual stays as the adapter set it.
        if (reg & kAborted) {
            msg = "ATA command aborted";
            // A retry is used up for each restart, so a drive that keeps aborting ends in EIO once
            // the count reaches 0.
            if (xs->xs_retries != 0) {
                xs->xs_retries--;
                error = ERESTART;
            } else {
                error = EIO;
            }
        } else if (reg & kEndOfMedium) {
            msg = "ATA volume overflow";
            error = ENOSPC;
        } else if (reg & kIllegalLength) {
            msg = "ATA illegal length indication";
            error = EIO;
        } else {
            error = 0;
        }
        break;
    case SKEY_RECOVERED_ERROR:
        msg = "soft error (corrected)";
        error = 0;
        break;
    case SKEY_NOT_READY:
        // Clearing PF_MEDIA_LOADED comes before the early returns, so even an ignored or silent
        // error makes cdstrategy refuse requests until an open reads the medium again.
        if (removable) periph->periph_flags &= ~PF_MEDIA_LOADED;
        if (xs->xs_control & XC_IGN_NOT_READY) return 0;
        if (silent) return EIO;
        msg = "not ready";
        error = EIO;
        break;
    case SKEY_MEDIUM_ERROR:
        msg = "medium error";
        error = EIO;
        break;
    case SKEY_HARDWARE_ERROR:
        msg = "non-media hardware failure";
        error = EIO;
        break;
    case SKEY_ILLEGAL_REQUEST:
        if (xs->xs_control & XC_IGN_ILLEGAL_REQ) return 0;
        // A silent caller gets EIO here where others get EINVAL; cdopen treats both alike after
        // scsipi_start.
        if (silent) return EIO;
        msg = "illegal request";
        error = EINVAL;
        break;
    case SKEY_UNIT_ATTENTION:
        if (removable) periph->periph_flags &= ~PF_MEDIA_LOADED;
        // A fixed drive has no medium to change, so its unit attention just restarts the command.
        if ((xs->xs_control & XC_IGN_MEDIA_CHANGE) || !removable) return ERESTART;
        if (silent) return EIO;
        msg = "unit attention";
        error = EIO;
        break;
    case SKEY_DATA_PROTECT:
        msg = "readonly device";
        error = EROFS;
        break;
    case SKEY_ABORTED_COMMAND:
        msg = "command aborted";
        if (xs->xs_retries != 0) {
            xs->xs_retries--;
            error = ERESTART;
        } else {
            error = EIO;
        }
        break;
    default:
        periph->periph_channel->chan_bustype->bustype_printaddr(periph);
        kern::printf("unknown error code %d\n", static_cast<int>(reg));
        return EIO;
    }
    if (msg != nullptr) {
        periph->periph_channel->chan_bustype->bustype_printaddr(periph);
        kern::printf("%s\n", msg);
    }
    return error;
}

}  // extern "C"
