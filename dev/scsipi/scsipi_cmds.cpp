// The commands every SCSI/ATAPI device class sends (TEST UNIT READY,
// INQUIRY, PREVENT ALLOW MEDIUM REMOVAL, START STOP UNIT, MODE SENSE and
// MODE SELECT in both sizes, CHANGE DEFINITION, PLAY AUDIO MSF), the one
// routine they all go through, and the synchronous-transfer conversions.
// Command blocks follow the SCSI standards' layouts, multi-byte fields
// big-endian.

#include "dev/scsipi/scsipiconf.h"
#include "lib/libkern/libkern.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/systm.h"

// Each command function builds a zero-filled command block on its own stack and passes it, with a
// time-out in milliseconds, to scsipi_command. That routine copies the block into a transfer and
// returns what scsipi_execute_xs gives. Quirk flags let two of the commands report success without
// sending anything. The conversions at the end share this table of factor and period pairs, with
// periods in hundredths of a nanosecond, and use plain arithmetic for values outside it.
const struct scsipi_syncparam scsipi_syncparams[5] = {
    {8, 625}, {9, 1250}, {10, 2500}, {11, 3030}, {12, 5000},
};

// Compared with the eight vendor bytes at offset 8 of the INQUIRY data; the trailing blank counts,
// the terminating null does not.
const char scsipi_inquiry3_quirk[9] = "ES-6600 ";

namespace {

constexpr int kRetries = 4;

// Discovery gets no retries. Only TEST UNIT READY and INQUIRY ask here; the other commands use
// kRetries or a count from their caller.
int retries_for(int flags) { return (flags & XC_DISCOVERY) ? 0 : kRetries; }

}  // namespace

extern "C" {

// The command block is copied, but data is only pointed to, so that buffer must stay valid until
// the transfer is done. The caller's flags go to scsipi_get_xs alone, and a non-null bp ties the
// transfer to a block-I/O request.
int scsipi_command(struct scsipi_periph* periph, const void* cmd, int cmdlen, void* data, int datalen, int retries,
                   int timeout, struct buf* bp, int flags) {
    // Internal callers stay within the command storage; refuse anything
    // that would not fit rather than copy past it.
    if (cmdlen < 0 || cmdlen > SCSIPI_CMD_MAX) {
        periph->periph_channel->chan_bustype->bustype_printaddr(periph);
        kern::printf("cmdlen too big\n");
        return EFAULT;
    }
    struct scsipi_xfer* xs = scsipi_get_xs(periph, flags);
    if (xs == nullptr) return ENOMEM;
    // The callers' blocks are locals, so the transfer must point at its own copy and not at
    // theirs.
    memcpy(xs->cmdstore, cmd, static_cast<size_t>(cmdlen));
    xs->cmd = xs->cmdstore;
    xs->cmdlen = cmdlen;
    xs->data = static_cast<uint8_t*>(data);
    xs->datalen = datalen;
    xs->xs_retries = retries;
    xs->timeout = timeout;
    xs->bp = bp;
    return scsipi_execute_xs(xs);
}

int scsipi_test_unit_ready(struct scsipi_periph* periph, int flags) {
    if (periph->periph_quirks & PQ_NOTUR) return 0;
    const uint8_t cmd[6] = {0x00, 0, 0, 0, 0, 0};
    return scsipi_command(periph, cmd, sizeof cmd, nullptr, 0, retries_for(flags), 10000, nullptr, flags);
}

// The buffer must hold 74 bytes, since a second, longer request may follow the first. If that one
// fails, its error is returned although the first 36 bytes had arrived.
int scsipi_inquire(struct scsipi_periph* periph, void* inqbuf, int flags) {
    uint8_t cmd[6] = {0x12, 0, 0, 0, 36, 0};
    auto* inq = static_cast<uint8_t*>(inqbuf);
    int error = scsipi_command(periph, cmd, sizeof cmd, inq, 36, retries_for(flags), 10000, nullptr,
                               flags | XC_DATA_IN);
    // SCSI-3 devices have more to say; one device answers the longer
    // request badly.
    if (error == 0 && inq[4] > 32 && memcmp(inq + 8, scsipi_inquiry3_quirk, 8) != 0) {
        // Byte 4 of the reply counts the bytes after itself, so a standard 36-byte reply says 31;
        // anything above 32 means more than 37 bytes in total and is worth asking for again.
        cmd[4] = 74;
        error = scsipi_command(periph, cmd, sizeof cmd, inq, 74, retries_for(flags), 10000, nullptr,
                               flags | XC_DATA_IN);
    }
    return error;
}

int scsipi_prevent(struct scsipi_periph* periph, int type, int flags) {
    if (periph->periph_quirks & PQ_NODOORLOCK) return 0;
    const uint8_t cmd[6] = {0x1e, 0, 0, 0, static_cast<uint8_t>(type), 0};
    return scsipi_command(periph, cmd, sizeof cmd, nullptr, 0, kRetries, 5000, nullptr, flags);
}

int scsipi_start(struct scsipi_periph* periph, int type, int flags) {
    const uint8_t cmd[6] = {0x1b, 0, 0, 0, static_cast<uint8_t>(type), 0};
    // Bit 0 of type is the start bit. Spinning up gets 60 seconds; a stop (0) or an eject (2) gets
    // 10.
    return scsipi_command(periph, cmd, sizeof cmd, nullptr, 0, kRetries, (type & 1) ? 60000 : 10000, nullptr, flags);
}

int scsipi_mode_sense(struct scsipi_periph* periph, int byte1, int page, void* data, int len, int flags, int retries,
                      int timeout) {
    // The length has a single byte here, so len must not exceed 255; larger requests belong in
    // scsipi_mode_sense_big.
    const uint8_t cmd[6] = {0x1a, static_cast<uint8_t>(byte1), static_cast<uint8_t>(page), 0,
                            static_cast<uint8_t>(len), 0};
    return scsipi_command(periph, cmd, sizeof cmd, data, len, retries, timeout, nullptr, flags | XC_DATA_IN);
}

int scsipi_mode_sense_big(struct scsipi_periph* periph, int byte1, int page, void* data, int len, int flags,
                          int retries, int timeout) {
    uint8_t cmd[10] = {0x5a, static_cast<uint8_t>(byte1), static_cast<uint8_t>(page)};
    // Bytes 7 and 8 hold the length, up to 65535: 300 is stored as 01 2c. Bytes not named in the
    // initializer are zero.
    be16enc(cmd + 7, static_cast<uint16_t>(len));
    return scsipi_command(periph, cmd, sizeof cmd, data, len, retries, timeout, nullptr, flags | XC_DATA_IN);
}

int scsipi_mode_select(struct scsipi_periph* periph, int byte1, void* data, int len, int flags, int retries,
                       int timeout) {
    const uint8_t cmd[6] = {0x15, static_cast<uint8_t>(byte1), 0, 0, static_cast<uint8_t>(len), 0};
    return scsipi_command(periph, cmd, sizeof cmd, data, len, retries, timeout, nullptr, flags | XC_DATA_OUT);
}

int scsipi_mode_select_big(struct scsipi_periph* periph, int byte1, void* data, int len, int flags, int retries,
                           int timeout) {
    uint8_t cmd[10] = {0x55, static_cast<uint8_t>(byte1)};
    be16enc(cmd + 7, static_cast<uint16_t>(len));
    return scsipi_command(periph, cmd, sizeof cmd, data, len, retries, timeout, nullptr, flags | XC_DATA_OUT);
}

int scsi_change_def(struct scsipi_periph* periph, int flags) {
    const uint8_t cmd[10] = {0x40, 0, 0, 3};  // the SCSI-2 operating definition
    return scsipi_command(periph, cmd, sizeof cmd, nullptr, 0, kRetries, 100000, nullptr, flags);
}

// Start and end go out in binary and unchecked: a start of 2:30:10 becomes 02 1e 0a in bytes 3 to
// 5. There is no flags parameter, so the command runs with flags of 0.
int cd_play_msf(struct scsipi_periph* periph, int startm, int starts, int startf, int endm, int ends, int endf) {
    const uint8_t cmd[10] = {0x47,
                             0,
                             0,
                             static_cast<uint8_t>(startm),
                             static_cast<uint8_t>(starts),
                             static_cast<uint8_t>(startf),
                             static_cast<uint8_t>(endm),
                             static_cast<uint8_t>(ends),
                             static_cast<uint8_t>(endf),
                             0};
    return scsipi_command(periph, cmd, sizeof cmd, nullptr, 0, kRetries, 30000, nullptr, 0);
}

int scsipi_sync_period_to_factor(int period) {
    // The rows must stay in ascending order of period, because the first one not shorter than the
    // request wins: 2000 gives factor 10, whose period is 2500.
    for (const scsipi_syncparam& row : scsipi_syncparams)
        if (period <= row.ss_period) return row.ss_factor;
    return period / 400;
}

int scsipi_sync_factor_to_period(int factor) {
    for (const scsipi_syncparam& row : scsipi_syncparams)
        if (factor == row.ss_factor) return row.ss_period;
    // Above the table one factor step is 4 ns, or 400 units: factor 25 is 10000, which is 100 ns.
    return factor * 400;
}

// The result is in kHz: factor 10 gives 100000000 / 2500 = 40000, and factor 25 gives 10000000 /
// 1000 = 10000. Factor 0 gives 0 instead of a division by zero.
int scsipi_sync_factor_to_freq(int factor) {
    for (const scsipi_syncparam& row : scsipi_syncparams)
        if (factor == row.ss_factor) return 100000000 / row.ss_period;
    return factor > 0 ? 10000000 / (factor * 40) : 0;
}

}  // extern "C"
