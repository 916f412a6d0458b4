// The tape driver on a SCSI bus: the match against sequential-access
// devices, the drive quirk table, and the commands whose form is the SCSI
// bus's (READ BLOCK LIMITS, MODE SENSE/SELECT with page 0 and the block
// descriptor, and compression through the data compression or device
// configuration page).

#include "dev/scsipi/stvar.h"

#include "lib/libkern/libkern.h"
#include "sys/device.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {

// Every command in this driver uses the same retry count and timeout.
constexpr int kRetries = 4;
constexpr int kTimeout = 30000;  // ms

constexpr uint8_t kReadBlockLimits = 0x05;
constexpr uint8_t kPageCompression = 0x0f;
constexpr uint8_t kPageDeviceConfig = 0x10;
constexpr int kDisableBlockDescriptors = 0x08;  // MODE SENSE byte 1
constexpr int kPageFormat = 0x10;               // MODE SELECT byte 1
constexpr uint8_t kBufferedMode = 0x10;         // device-specific byte

constexpr size_t kModeHeader = 4, kBlockDescriptor = 8;
// Room for the largest request of mode_sense and st_mode_select. Both size their transfer from
// page_0_size without checking it, so page_0_size must not exceed ST_PAGE0_MAX, which is 64 here
// (4 + 8 + 64 = 76).
constexpr size_t kModeBuf = kModeHeader + kBlockDescriptor + ST_PAGE0_MAX;  // 76
// Header 4, block descriptor 8 and page 16 bytes: 28.
constexpr int kCompressionLen = 28;

int st_scsibus_ops(struct st_softc* st, int op, int flags);

// Fills blkmin and blkmax from the six-byte reply; on error both keep their earlier values. The
// limits are big-endian, the maximum in bytes 1 to 3 and the minimum in bytes 4 and 5. A reply of
// 00 ff ff ff 00 01 gives blkmax 16777215 and blkmin 1.
int read_block_limits(struct st_softc* st, int flags) {
    const uint8_t cmd[6] = {kReadBlockLimits};
    uint8_t d[6] = {};
    const int error =
        scsipi_command(st->sc_periph, cmd, sizeof cmd, d, sizeof d, kRetries, kTimeout, nullptr, flags | XC_DATA_IN);
    if (error != 0) return error;
    st->blkmax = static_cast<int>(be24dec(d + 1));
    st->blkmin = static_cast<int>(uint32_t(d[4]) << 8 | d[5]);
    return 0;
}

// Reads the mode header, block descriptor and page_0_size bytes of page 0 in one transfer, and
// updates the softc only if the command succeeds. The page bytes kept in sense_data are what
// st_mode_select later sends back, so a sense has to come before a select on drives with a nonzero
// page_0_size.
int mode_sense(struct st_softc* st, int flags) {
    uint8_t buf[kModeBuf] = {};
    const int len = static_cast<int>(st->page_0_size + kModeHeader + kBlockDescriptor);
    const int error = scsipi_mode_sense(st->sc_periph, 0, 0, buf, len, flags, kRetries, kTimeout);
    if (error != 0) return error;
    // The block descriptor is read only where the drive says it sent one;
    // the buffer is zeroed, so a short answer reads as zeros.
    if (buf[3] >= kBlockDescriptor) {
        const uint8_t* bd = buf + kModeHeader;
        st->media_density = bd[0];
        st->numblks = be24dec(bd + 1);
        st->media_blksize = static_cast<int>(be24dec(bd + 5));
    } else {
        // Clearing these keeps the values of an earlier tape from being taken for the present one.
        st->media_density = 0;
        st->numblks = 0;
        st->media_blksize = 0;
    }
    // Bit 7 of the device-specific byte is the write-protect bit. The flag is cleared as well as
    // set, so that a writable tape following a protected one is not left read-only.
    if (buf[2] & 0x80)
        st->flags |= ST_READONLY;
    else
        st->flags &= ~ST_READONLY;
    if (st->page_0_size) memcpy(st->sense_data, buf + kModeHeader + kBlockDescriptor, st->page_0_size);
    st->sc_periph->periph_flags |= PF_MEDIA_LOADED;
    return 0;
}

// Switches compression by read, modify and write of a mode page. The data compression page is
// tried first and the device configuration page second, both when reading and when writing. If the
// drive already reports the wanted state, no MODE SELECT is sent.
int compression(struct st_softc* st, int flags, bool on) {
    struct scsipi_periph* periph = st->sc_periph;
    uint8_t buf[kCompressionLen];
    uint8_t page = kPageCompression;
    int byte1 = 0;
    int error;

    // Captures page by reference, so a later change of page applies to the next call. The buffer
    // is cleared first because it may hold an earlier, edited page.
    auto sense = [&](int b1) {
        memset(buf, 0, sizeof buf);
        return scsipi_mode_sense(periph, b1, page, buf, sizeof buf, flags, kRetries, kTimeout);
    };
    for (;;) {
        byte1 = 0;
        // A drive may refuse the request with block descriptors, so it is repeated with them
        // disabled. byte1 keeps the form that worked, for the re-read in the second loop. If page
        // 0x0f fails both ways, page 0x10 is tried both ways too, which makes four MODE SENSE
        // calls at most.
        if ((error = sense(byte1)) != 0) error = sense(byte1 = kDisableBlockDescriptors);
        if (error == 0) break;
        if (page == kPageDeviceConfig) return error;
        page = kPageDeviceConfig;
    }

    for (;;) {
        // The page starts after the descriptor if one was returned, at 12, otherwise right after
        // the header, at 4. With a descriptor, p[15] is buf[27], the last byte of the buffer.
        const size_t at = kModeHeader + (buf[3] ? kBlockDescriptor : 0);
        uint8_t* p = buf + at;  // at most 12 + 16 bytes of page: inside buf
        bool old;
        if (page == kPageCompression) {
            old = (p[2] & 0x80) != 0;
            if (on)
                p[2] |= 0x80;
            else
                p[2] &= ~0x80;
            // Bit 7 of a page's first byte is the PS bit, which has meaning only in MODE SENSE
            // data and is reserved in MODE SELECT, so it must not be echoed back.
            p[0] &= ~0x80;
        } else {
            old = p[14] != 0;
            p[14] = on ? 1 : 0;
            p[0] &= ~0x80;
            p[8] &= ~0x30;
            // Unlike the masks above, this names the bits that are kept: 0xff becomes 0x18.
            p[10] &= 0x18;
            p[2] = p[3] = p[4] = p[5] = 0;
            p[9] = 0;
            p[11] = p[12] = p[13] = 0;
            p[15] = 0;
        }
        // The edits so far are only in the local buffer, so returning here leaves the drive
        // untouched.
        if (old == on) return 0;

        // The mode data length is reserved in MODE SELECT, so the value the drive returned must
        // not be sent back. buf[3] stays as read, because it tells the drive whether a descriptor
        // precedes the page.
        buf[0] = buf[1] = 0;
        buf[2] = (st->flags & ST_DONTBUFFER) ? 0 : kBufferedMode;
        if (buf[3]) {
            buf[4] = 0;  // density and number of blocks: unchanged
            buf[5] = buf[6] = buf[7] = 0;
        }
        error = scsipi_mode_select(periph, kPageFormat, buf, sizeof buf, flags, kRetries, kTimeout);
        if (error == 0) return 0;
        if (page == kPageDeviceConfig) return error;
        // The drive let the compression page be read but refused the write. The buffer now holds
        // that edited page, so the device configuration page has to be read afresh before the loop
        // edits it. A second refusal returns above, so the loop runs at most twice.
        page = kPageDeviceConfig;
        if ((error = sense(byte1)) != 0) return error;
    }
}

// The entry the common tape code reaches through st->ops. The two compression operations differ
// only in the bool passed on; an unknown op is a programming error and panics.
int st_scsibus_ops(struct st_softc* st, int op, int flags) {
    switch (op) {
    case ST_OPS_RBL:
        return read_block_limits(st, flags);
    case ST_OPS_MODESENSE:
        return mode_sense(st, flags);
    case ST_OPS_MODESELECT:
        return st_mode_select(st, flags);
    case ST_OPS_CMPRSON:
    case ST_OPS_CMPRSOFF:
        return compression(st, flags, op == ST_OPS_CMPRSON);
    default:
        panic("st_scsibus_ops: invalid op");
    }
}

// st_scsibus_match passes a literal count of 1, so a row added here is ignored until that count is
// raised too.
const struct scsipi_inqpattern st_scsibus_patterns[] = {
    {1, 1, "", "", ""},  // every removable sequential-access device
};

// Returns 0 on any bus type other than SCSI, otherwise the priority that scsipi_inqmatch stores.
// Its return value is dropped, so the result depends on priority being written in every case.
int st_scsibus_match(device_t, struct cfdata*, void* aux) {
    auto* sa = static_cast<struct scsipibus_attach_args*>(aux);
    if (SCSIPI_BUSTYPE_BUSTYPE(sa->sa_periph->periph_channel->chan_bustype->bustype_type) != SCSIPI_BUSTYPE_SCSI)
        return 0;
    int priority;
    (void)scsipi_inqmatch(&sa->sa_inqbuf, st_scsibus_patterns, 1, sizeof st_scsibus_patterns[0], &priority);
    return priority;
}

void st_scsibus_attach(device_t parent, device_t self, void* aux) {
    auto* st = static_cast<struct st_softc*>(device_private(self));
    // Set before stattach, so that the operations are in place for whatever the common attach code
    // does.
    st->ops = st_scsibus_ops;
    stattach(parent, self, aux);
}

}  // namespace

extern "C" {

// Sends density, block size, buffering and the saved page 0 to the drive. With ST_Q_UNIMODAL
// nothing is sent and success is reported, so callers need no special case.
int st_mode_select(struct st_softc* st, int flags) {
    if (st->quirks & ST_Q_UNIMODAL) return 0;
    uint8_t buf[kModeBuf] = {};
    const int len = static_cast<int>(st->page_0_size + kModeHeader + kBlockDescriptor);
    buf[3] = kBlockDescriptor;
    buf[2] = (st->flags & ST_DONTBUFFER) ? 0 : kBufferedMode;
    buf[4] = st->density;
    // The block length is the last three bytes of the descriptor, buf[9] to buf[11]; 512 is stored
    // as 00 02 00. Without ST_FIXEDBLOCKS it stays zero, which selects variable-length blocks.
    if (st->flags & ST_FIXEDBLOCKS) be24enc(buf + 9, static_cast<uint32_t>(st->blksize));
    if (st->page_0_size) memcpy(buf + kModeHeader + kBlockDescriptor, st->sense_data, st->page_0_size);
    // Byte 1 is 0 here, not kPageFormat as in compression, because page 0 is vendor-specific and
    // does not follow the standard page layout.
    return scsipi_mode_select(st->sc_periph, 0, buf, len, flags, kRetries, kTimeout);
}

#define ST_Q(q, b, d) {(q), (b), (d)}
// Each row begins with the same 1, 1 pair as the bus match pattern, followed by the three inquiry
// strings, two per-drive values and four ST_Q entries.
#define ST_ROW(v, p, r, gq, p0, m0, m1, m2, m3) {{1, 1, (v), (p), (r)}, {(gq), (p0), {m0, m1, m2, m3}}}

// The size is explicit and matches the 24 rows: one row more fails to compile, while one fewer
// would leave a zero-filled entry at the end without any warning.
const struct st_quirk_inquiry_pattern st_quirk_patterns[24] = {
    ST_ROW("        ", "                ", "    ", 0, 0, ST_Q(0x1, 512, 0x00), ST_Q(0x1, 512, 0x05),
           ST_Q(0x1, 0, 0x02), ST_Q(0x1, 0, 0x03)),
    ST_ROW("TANDBERG", " TDC 3600       ", "", 0, 12, ST_Q(0, 0, 0x00), ST_Q(0x1, 0, 0x11), ST_Q(0, 0, 0x10),
           ST_Q(0, 0, 0x0f)),
    ST_ROW("TANDBERG", " TDC 3800       ", "", 0, 0, ST_Q(0x1, 512, 0x00), ST_Q(0, 0, 0x11), ST_Q(0, 0, 0x10),
           ST_Q(0, 0, 0x0f)),
    ST_ROW("TANDBERG", " SLR5 4/8GB     ", "", 0, 0, ST_Q(0x1, 1024, 0x00), ST_Q(0, 0, 0x00), ST_Q(0, 0, 0x00),
           ST_Q(0, 0, 0x00)),
    ST_ROW("TANDBERG", " TDC 4200       ", "", 0, 0, ST_Q(0x1, 512, 0x00), ST_Q(0, 0, 0x11), ST_Q(0, 0, 0x10),
           ST_Q(0, 0, 0x0f)),
    ST_ROW("ARCHIVE ", "VIPER 2525 25462", "", 0, 0, ST_Q(0x2, 0, 0x00), ST_Q(0x2, 0, 0x11), ST_Q(0, 0, 0x10),
           ST_Q(0, 0, 0x0f)),
    ST_ROW("SANKYO  ", "CP525           ", "", 0, 0, ST_Q(0x1, 512, 0x00), ST_Q(0x1, 512, 0x11), ST_Q(0, 0, 0x10),
           ST_Q(0, 0, 0x0f)),
    ST_ROW("ANRITSU ", "DMT780          ", "", 0, 0, ST_Q(0x1, 512, 0x00), ST_Q(0x1, 512, 0x11), ST_Q(0, 0, 0x10),
           ST_Q(0, 0, 0x0f)),
    ST_ROW("ARCHIVE ", "VIPER 150  21247", "", 0x40, 12, ST_Q(0x2, 0, 0x00), ST_Q(0, 0, 0x10), ST_Q(0, 0, 0x0f),
           ST_Q(0, 0, 0x05)),
    ST_ROW("ARCHIVE ", "VIPER 150  21531", "", 0x40, 12, ST_Q(0x2, 0, 0x00), ST_Q(0, 0, 0x10), ST_Q(0, 0, 0x0f),
           ST_Q(0, 0, 0x05)),
    ST_ROW("WANGTEK ", "5099ES SCSI", "", 0, 0, ST_Q(0x1, 512, 0x00), ST_Q(0, 0, 0x04), ST_Q(0, 0, 0x05),
           ST_Q(0, 0, 0x05)),
    ST_ROW("WANGTEK ", "5150ES SCSI", "", 0, 0, ST_Q(0x1, 512, 0x00), ST_Q(0, 0, 0x05), ST_Q(0, 0, 0x0f),
           ST_Q(0, 0, 0x10)),
    ST_ROW("WANGTEK ", "5525ES SCSI REV7", "", 0, 0, ST_Q(0, 0, 0x00), ST_Q(0x8, 0, 0x11), ST_Q(0, 0, 0x10),
           ST_Q(0, 0, 0x0f)),
    ST_ROW("WangDAT ", "Model 1300      ", "", 0, 0, ST_Q(0, 0, 0x00), ST_Q(0x1, 512, 0x13), ST_Q(0x1, 1024, 0x13),
           ST_Q(0x1, 0, 0x13)),
    ST_ROW("EXABYTE ", "EXB-8200        ", "263H", 0, 5, ST_Q(0, 0, 0x00), ST_Q(0, 0, 0x00), ST_Q(0, 0, 0x00),
           ST_Q(0, 0, 0x00)),
    ST_ROW("STK", "9490", "", 0x1, 0, ST_Q(0, 0, 0x00), ST_Q(0, 0, 0x00), ST_Q(0, 0, 0x00), ST_Q(0, 0, 0x00)),
    ST_ROW("STK", "SD-3", "", 0x1, 0, ST_Q(0, 0, 0x00), ST_Q(0, 0, 0x00), ST_Q(0, 0, 0x00), ST_Q(0, 0, 0x00)),
    ST_ROW("IBM", "03590", "", 0x4, 0, ST_Q(0, 0, 0x00), ST_Q(0, 0, 0x00), ST_Q(0, 0, 0x00), ST_Q(0, 0, 0x00)),
    ST_ROW("HP      ", "T4000s          ", "", 0x10, 0, ST_Q(0, 0, 0x45), ST_Q(0, 0, 0x45), ST_Q(0, 0, 0x45),
           ST_Q(0, 0, 0x45)),
    ST_ROW("TEAC    ", "MT-2ST/N50      ", "", 0x4, 0, ST_Q(0, 0, 0x00), ST_Q(0, 0, 0x00), ST_Q(0, 0, 0x00),
           ST_Q(0, 0, 0x00)),
    ST_ROW("OnStream", "ADR50 Drive", "", 0x10, 0, ST_Q(0x1, 512, 0x00), ST_Q(0x1, 512, 0x00), ST_Q(0x1, 512, 0x00),
           ST_Q(0x1, 512, 0x00)),
    ST_ROW("OnStream DI-30", "", "1.0", 0x80, 0, ST_Q(0, 0, 0x00), ST_Q(0, 0, 0x00), ST_Q(0, 0, 0x00),
           ST_Q(0, 0, 0x00)),
    ST_ROW("NCR H621", "0-STD-03-46F880 ", "", 0x20, 0, ST_Q(0, 0, 0x00), ST_Q(0, 0, 0x00), ST_Q(0, 0, 0x00),
           ST_Q(0, 0, 0x00)),
    ST_ROW("Seagate STT3401A", "hp0atxa", "", 0, 0, ST_Q(0x1, 512, 0x00), ST_Q(0x1, 1024, 0x00), ST_Q(0x1, 512, 0x00),
           ST_Q(0x1, 512, 0x00)),
};

// The softc size together with DEVF_PRIV_ALLOC makes autoconf allocate the softc that
// st_scsibus_attach obtains from device_private.
struct cfattach st_scsibus_ca = {
    "st_scsibus",  {nullptr, nullptr}, sizeof(struct st_softc), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN,
    st_scsibus_match, st_scsibus_attach, stdetach,            nullptr,
    nullptr,       nullptr,
};

}  // extern "C"
