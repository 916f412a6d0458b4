// The SCSI bus types (parallel, Fibre Channel, SAS): the LUN bits of older
// command blocks, the address prefix of console messages and the report of
// a negotiated transfer mode.

#include <stdarg.h>

#include "dev/scsipi/scsipiconf.h"
#include "sys/systm.h"

namespace {

// Appends to a line buffer; the line is cut at its end.
__printflike(4, 5) void appendf(char* buf, size_t size, size_t& n, const char* fmt, ...) {
    // n can pass size, because vsnprintf returns the length the whole text would have needed. With
    // size 128 and n 120, a piece of 20 characters is cut and leaves n at 140. Without this test
    // the next call would compute size - n as a huge unsigned number and write outside the buffer.
    if (n >= size) return;
    va_list ap;
    va_start(ap, fmt);
    const int w = kern::vsnprintf(buf + n, size - n, fmt, ap);
    va_end(ap);
    if (w > 0) n += static_cast<size_t>(w);
}

}  // namespace

extern "C" {

// The three tables share every entry except the bus subtype and the last function. Only this one
// reports period, offset, width and rate; the other two report tagged queueing alone.
const struct scsipi_bustype scsi_bustype = {
    SCSIPI_BUSTYPE_MAKE(SCSIPI_BUSTYPE_SCSI, SCSIPI_BUSTYPE_SCSI_PSCSI),
    scsi_scsipi_cmd,
    scsipi_interpret_sense,
    scsi_print_addr,
    scsi_kill_pending,
    scsi_async_event_xfer_mode,
};
const struct scsipi_bustype scsi_fc_bustype = {
    SCSIPI_BUSTYPE_MAKE(SCSIPI_BUSTYPE_SCSI, SCSIPI_BUSTYPE_SCSI_FC),
    scsi_scsipi_cmd,
    scsipi_interpret_sense,
    scsi_print_addr,
    scsi_kill_pending,
    scsi_fc_sas_async_event_xfer_mode,
};
const struct scsipi_bustype scsi_sas_bustype = {
    SCSIPI_BUSTYPE_MAKE(SCSIPI_BUSTYPE_SCSI, SCSIPI_BUSTYPE_SCSI_SAS),
    scsi_scsipi_cmd,
    scsipi_interpret_sense,
    scsi_print_addr,
    scsi_kill_pending,
    scsi_fc_sas_async_event_xfer_mode,
};
// Pins the numeric encoding, so a change to the macro or to the subtype constants that moves
// either value stops the build.
static_assert(SCSIPI_BUSTYPE_MAKE(SCSIPI_BUSTYPE_SCSI, SCSIPI_BUSTYPE_SCSI_FC) == 0x100 &&
              SCSIPI_BUSTYPE_MAKE(SCSIPI_BUSTYPE_SCSI, SCSIPI_BUSTYPE_SCSI_SAS) == 0x200);

// Edits the command block in place. The LUN goes into the top three bits, so LUN 3 adds 0x60, and
// the low five bits stay as the command's builder set them. A one-byte command has no byte 1 and
// is left alone.
void scsi_scsipi_cmd(struct scsipi_xfer* xs) {
    struct scsipi_periph* periph = xs->xs_periph;
    // SCSI-2 and older command blocks carry the LUN in byte 1.
    if (periph->periph_version <= 2 && xs->cmdlen > 1)
        xs->cmd[1] = static_cast<uint8_t>(xs->cmd[1] | (periph->periph_lun << 5));
}

void scsi_print_addr(struct scsipi_periph* periph) {
    struct scsipi_channel* chan = periph->periph_channel;
    // For LUN 0 of target 3 on channel 0 the prefix reads like "sd0(adapter0:0:3:0): ". A periph
    // has no device until a driver attaches, so messages during probing say "probe".
    kern::printf("%s(%s:%d:%d:%d): ", periph->periph_dev != nullptr ? device_xname(periph->periph_dev) : "probe",
                 device_xname(chan->chan_adapter->adapt_dev), chan->chan_channel, periph->periph_target,
                 periph->periph_lun);
}

void scsi_kill_pending(struct scsipi_periph*) {}  // parallel adapters abort their own commands

void scsi_async_event_xfer_mode(struct scsipi_channel* chan, void* arg) {
    auto* xm = static_cast<struct scsipi_xfer_mode*>(arg);
    for (int lun = 0; lun < chan->chan_nluns; lun++) {
        struct scsipi_periph* periph = scsipi_lookup_periph(chan, xm->xm_target, lun);
        if (periph == nullptr) continue;
        // The event covers a whole target, but each LUN keeps only the mode bits it is itself
        // capable of, so LUNs of one target can report different modes.
        const uint32_t mode = periph->periph_cap & xm->xm_mode;
        // Period and offset mean something only with PCAP_SYNC. Zeroing them otherwise keeps
        // leftover numbers in the event from looking like a change in the comparison below.
        const int period = (mode & PCAP_SYNC) ? xm->xm_period : 0;
        const int offset = (mode & PCAP_SYNC) ? xm->xm_offset : 0;
        // A repeated event with the same result prints nothing. PF_MODE_VALID lets the first event
        // through even when the new values equal what the fields already hold.
        if ((periph->periph_flags & PF_MODE_VALID) && mode == periph->periph_mode && period == periph->periph_period &&
            offset == periph->periph_offset)
            continue;
        periph->periph_mode = mode;
        periph->periph_period = period;
        periph->periph_offset = offset;
        periph->periph_flags |= PF_MODE_VALID;

        char line[128];
        size_t n = 0;
#define add(...) appendf(line, sizeof line, n, __VA_ARGS__)
        const bool sync = (mode & (PCAP_SYNC | PCAP_DT)) != 0;
        if (sync) {
            // The period is in hundredths of a nanosecond: 1250 prints as 12.50ns.
            const int p = scsipi_sync_factor_to_period(period);
            add("sync (%d.%02dns offset %d)", p / 100, p % 100, offset);
        } else {
            add("async");
        }
        // DT transfers count as 16-bit even when PCAP_WIDE16 is clear.
        const bool wide16 = (mode & (PCAP_WIDE16 | PCAP_DT)) != 0;
        add("%s", (mode & PCAP_WIDE32) ? ", 32-bit" : wide16 ? ", 16-bit" : ", 8-bit");
        if (sync) {
            // The frequency is for one byte per transfer, so the rate grows with the bus width:
            // 20000 on a 16-bit bus becomes 40000 and prints as 40.000MB/s.
            int rate = scsipi_sync_factor_to_freq(period);
            if (mode & PCAP_WIDE32)
                rate *= 4;
            else if (wide16)
                rate *= 2;
            if (rate >= 1000)
                add(" (%d.%03dMB/s)", rate / 1000, rate % 1000);
            else
                add(" (%dKB/s)", rate);
        }
        add(" transfers");
        if (mode & PCAP_TAGGED) add(", tagged queueing");
#undef add
        kern::printf("%s: %s\n", periph->periph_dev != nullptr ? device_xname(periph->periph_dev) : "probe", line);
    }
}

void scsi_fc_sas_async_event_xfer_mode(struct scsipi_channel* chan, void* arg) {
    auto* xm = static_cast<struct scsipi_xfer_mode*>(arg);
    for (int lun = 0; lun < chan->chan_nluns; lun++) {
        struct scsipi_periph* periph = scsipi_lookup_periph(chan, xm->xm_target, lun);
        if (periph == nullptr) continue;
        const uint32_t mode = periph->periph_cap & xm->xm_mode;
        // Only the mode is compared and stored here; the period and offset fields are left
        // untouched.
        if ((periph->periph_flags & PF_MODE_VALID) && mode == periph->periph_mode) continue;
        periph->periph_mode = mode;
        periph->periph_flags |= PF_MODE_VALID;
        // A mode without tagged queueing is recorded above but prints nothing.
        if (mode & PCAP_TAGGED)
            kern::printf("%s: tagged queueing\n",
                         periph->periph_dev != nullptr ? device_xname(periph->periph_dev) : "probe");
    }
}

}  // extern "C"
