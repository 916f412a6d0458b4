// What a command's sense data means for its issuer (success, an error
// number, or a retry), the one-line sense report, the command-block
// printer, and the hooks through which the "scsiverbose" module replaces
// the short report with a decoded one.

#include "dev/scsipi/scsipiconf.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/systm.h"

namespace {

// Short names of the sense keys (key 0 is never printed).
constexpr const char* kKeyNames[16] = {
    "",
    "soft error (corrected)",
    "not ready",
    "medium error",
    "non-media hardware failure",
    "illegal request",
    "unit attention",
    "readonly device",
    "no data found",
    "vendor unique",
    "copy aborted",
    "command aborted",
    "search returned equal",
    "volume overflow",
    "verify miscompare",
    "unknown error key",
};

void printaddr(struct scsipi_periph* periph) { periph->periph_channel->chan_bustype->bustype_printaddr(periph); }

// Used when the sense hook printed nothing. The info value has a meaning that depends on the key,
// and is shown only if the device marked it valid.
void short_report(struct scsipi_xfer* xs, int key, uint32_t info) {
    const struct scsi_sense_data* sense = &xs->sense.scsi_sense;
    printaddr(xs->xs_periph);
    kern::printf("%s", kKeyNames[key]);
    if (sense->response_code & SSD_RCODE_VALID) {
        switch (key) {
        case SKEY_RECOVERED_ERROR:
        case SKEY_MEDIUM_ERROR:
        case SKEY_HARDWARE_ERROR:
        case SKEY_VENDOR_SPECIFIC:
        case SKEY_COPY_ABORTED:
        case SKEY_EQUAL:
        case SKEY_VOLUME_OVERFLOW:
        case SKEY_MISCOMPARE:
        case SKEY_RESERVED:
            kern::printf(", info = %d (decimal)", static_cast<int>(info));
            break;
        case SKEY_BLANK_CHECK:
            kern::printf(", requested size: %d (decimal)", static_cast<int>(info));
            break;
        case SKEY_ABORTED_COMMAND:
            if (xs->xs_retries != 0) kern::printf(", retrying");
            kern::printf(", cmd 0x%x, info 0x%x", xs->cmd != nullptr ? xs->cmd[0] : 0, static_cast<unsigned>(info));
            break;
        default:
            break;
        }
    }
    if (sense->extra_len != 0) {
        kern::printf(", data =");
        const auto* bytes = reinterpret_cast<const uint8_t*>(sense);
        // The additional bytes start at offset 8. The device supplies extra_len, so the second
        // test stops the loop at the end of the structure whatever that count says.
        for (int i = 0; i < sense->extra_len && 8 + i < static_cast<int>(sizeof *sense); i++)
            kern::printf(" %02x", bytes[8 + i]);
    }
    kern::printf("\n");
}

}  // namespace

extern "C" {

// Both hooks start at stubs that try to load the module on first use. A return of 0 means that
// nothing was printed, and scsipi_interpret_sense then falls back to short_report.
int (*scsipi_print_sense)(struct scsipi_xfer* xs, int verbosity) = scsipi_print_sense_stub;
void (*scsipi_print_sense_data)(const struct scsi_sense_data* sense, int verbosity) = scsipi_print_sense_data_stub;
int scsi_verbose_loaded = 0;

void scsipi_load_verbose(void) {
    // The result is ignored: callers look at scsi_verbose_loaded afterwards, and while it stays 0
    // each further report tries again.
    if (scsi_verbose_loaded == 0) (void)module_autoload("scsiverbose", MODULE_CLASS_MISC);
}

int scsipi_print_sense_stub(struct scsipi_xfer* xs, int verbosity) {
    scsipi_load_verbose();
    // The hook is read again after the load. If it still pointed at this stub, calling it would
    // recurse without end.
    if (scsi_verbose_loaded != 0 && scsipi_print_sense != scsipi_print_sense_stub)
        return scsipi_print_sense(xs, verbosity);
    return 0;
}

// With no module there is no fallback here: nothing is printed, and the caller is not told.
void scsipi_print_sense_data_stub(const struct scsi_sense_data* sense, int verbosity) {
    scsipi_load_verbose();
    if (scsi_verbose_loaded != 0 && scsipi_print_sense_data != scsipi_print_sense_data_stub)
        scsipi_print_sense_data(sense, verbosity);
}

void scsipi_print_cdb(const uint8_t* cmd) {
    // The top three bits of the opcode select the length: 0x28 is in group 1 and prints 10 bytes,
    // 0x88 is in group 4 and prints 16.
    static constexpr int kGroupLen[8] = {6, 10, 10, 0, 16, 12, 0, 0};
    int len = kGroupLen[cmd[0] >> 5];
    // The caller's buffer must hold at least 15 bytes for an opcode in these groups.
    if (len == 0) len = 15;  // reserved and vendor groups
    kern::printf("0x%02x", cmd[0]);
    for (int i = 1; i < len; i++) kern::printf(" %02x", cmd[i]);
}

// Returns 0 for success, ERESTART to have the command run again, or an error number. The XC_IGN_*
// flags turn particular conditions into success or a retry, and some branches return early to skip
// the report at the end.
int scsipi_interpret_sense(struct scsipi_xfer* xs) {
    struct scsipi_periph* periph = xs->xs_periph;
    const struct scsi_sense_data* sense = &xs->sense.scsi_sense;

    // The peripheral driver's own handler judges first. Any answer but SCSIPI_SENSE_PASS is final,
    // and nothing below runs, neither the report nor the media flag updates.
    if (periph->periph_switch != nullptr && periph->periph_switch->psw_error != nullptr) {
        const int error = periph->periph_switch->psw_error(xs);
        if (error != SCSIPI_SENSE_PASS) return error;
    }

    const int rcode = SSD_RCODE(sense->response_code);
    const bool removable = (periph->periph_flags & PF_REMOVABLE) != 0;
    if (rcode != SSD_RCODE_CURRENT && rcode != SSD_RCODE_DEFERRED) {
        // Non-extended sense of older devices.
        switch (rcode) {
        case 0x00:
            return 0;
        case 0x04:
            if (removable) periph->periph_flags &= ~PF_MEDIA_LOADED;
            return (xs->xs_control & XC_IGN_NOT_READY) ? 0 : EIO;
        case 0x20:
            return (xs->xs_control & XC_IGN_ILLEGAL_REQ) ? 0 : EINVAL;
        case 0x25:
            return EACCES;
        default:
            printaddr(periph);
            kern::printf("Sense Error Code 0x%x", rcode);
            // In this older format the block number sits in bytes 1 to 3, which the extended
            // layout calls segment, flags and info[0]: 01 02 03 is block 66051.
            if (sense->response_code & SSD_RCODE_VALID)
                kern::printf(" at block no. %d (decimal)",
                             static_cast<int>(uint32_t(sense->segment) << 16 | uint32_t(sense->flags) << 8 |
                                              sense->info[0]));
            kern::printf("\n");
            return EIO;
        }
    }

    const int key = SSD_SENSE_KEY(sense->flags);
    // A deferred error belongs to an earlier command. This line appears even under XC_SILENT, and
    // the key is then handled like that of a current error.
    if (rcode == SSD_RCODE_DEFERRED) {
        printaddr(periph);
        kern::printf(" DEFERRED ERROR, key = 0x%x\n", key);
    }
    const uint32_t info = (sense->response_code & SSD_RCODE_VALID) ? be32dec(sense->info) : 0;
    int error;
    switch (key) {
    case SKEY_NO_SENSE:
    case SKEY_RECOVERED_ERROR:
        // The residual stays as the adapter set it: a command that moved
        // nothing must not read as one that moved everything.
        if (key == SKEY_NO_SENSE) return 0;
        // The command succeeded, but unlike no sense this still reaches the report.
        error = 0;
        break;
    case SKEY_NOT_READY:
        // Cleared before the ignore test, so the medium counts as not loaded even when the caller
        // is told of success.
        if (removable) periph->periph_flags &= ~PF_MEDIA_LOADED;
        if (xs->xs_control & XC_IGN_NOT_READY) return 0;
        if (sense->asc == 0x3a) {
            error = ENODEV;  // medium not present
            if (xs->xs_control & XC_SILENT_NODEV) return error;
        } else {
            error = EIO;
        }
        break;
    case SKEY_ILLEGAL_REQUEST:
        if (xs->xs_control & XC_IGN_ILLEGAL_REQ) return 0;
        // A unit that is not supported is an ordinary answer during discovery, so it is returned
        // without a report.
        if ((xs->xs_control & XC_DISCOVERY) && sense->asc == 0x25 && sense->ascq == 0x00) return EINVAL;
        // Silent callers get EIO where others get EINVAL, so here the flag changes the result as
        // well as the printing.
        if (xs->xs_control & XC_SILENT) return EIO;
        error = EINVAL;
        break;
    case SKEY_UNIT_ATTENTION:
        // Returned before the media flag is touched, so a reset alone does not mark the medium as
        // unloaded. The restarts for unit attention do not use up xs_retries here.
        if (sense->asc == 0x29 && sense->ascq == 0x00) return ERESTART;  // power on or reset
        if (removable) periph->periph_flags &= ~PF_MEDIA_LOADED;
        // On a removable device the medium may have changed, so the command fails with EIO unless
        // the caller said to ignore that; a fixed device just retries.
        if ((xs->xs_control & XC_IGN_MEDIA_CHANGE) || !removable) return ERESTART;
        error = EIO;
        break;
    case SKEY_DATA_PROTECT:
        error = EROFS;
        break;
    case SKEY_BLANK_CHECK:
    case SKEY_EQUAL:
        error = 0;
        break;
    case SKEY_ABORTED_COMMAND:
        // The one key that spends the retry count here: with 4 left and nothing else using them,
        // four aborts restart the command and the fifth gives EIO.
        if (xs->xs_retries != 0) {
            xs->xs_retries--;
            error = ERESTART;
        } else {
            error = EIO;
        }
        break;
    case SKEY_VOLUME_OVERFLOW:
        error = ENOSPC;
        break;
    default:  // medium, hardware, vendor, copy aborted, miscompare, reserved
        error = EIO;
        break;
    }

    // The order of the tests matters: a silent command never calls the hook, and so does not
    // trigger the module load either.
    if ((xs->xs_control & XC_SILENT) == 0 && scsipi_print_sense(xs, 0) == 0) short_report(xs, key, info);
    return error;
}

}  // extern "C"
