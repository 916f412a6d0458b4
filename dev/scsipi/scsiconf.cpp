// The SCSI bus: attachment on an adapter's channel, the initial probe (one
// bus at a time, after the devices settle), the INQUIRY of each target and
// LUN combined with a quirk table into a periph offered to the peripheral
// drivers, the control device for scans, detaches and resets; and the
// probing shared with the ATAPI and USB storage buses: the quirk-table
// matcher, the names of device types and printable copies of
// identification fields.

#include "dev/scsipi/scsiconf.h"

#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/event.h"
#include "sys/condvar.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/once.h"
#include "sys/pmf.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

// The byte values treated as padding at either end of an identification field.
bool trimmed(uint8_t c) { return c == 0x00 || c == ' ' || c == 0xff; }

// A row's string is a prefix of the device's; the device's string may be
// terminated early (ATAPI copies), which is a mismatch, never a read past
// its end.
bool prefix_matches(const char* device, const char* row, size_t& len) {
    // len is set even when the match fails; scsipi_inqmatch reads it only after all three strings
    // have matched.
    len = libkern::strlen(row);
    // An empty row string matches any device and adds nothing to the score. It is tested before
    // the null check, so it also matches a device that has no such string.
    if (len == 0) return true;
    if (device == nullptr) return false;
    return libkern::strncmp(device, row, len) == 0;
}

}  // namespace

extern "C" {

// Writes at most dlen bytes including the terminator. One source byte can grow to four characters,
// so a buffer of 4 * slen + 1 holds any field uncut.
void scsipi_strvis(char* dst, int dlen, const char* src, int slen) {
    if (dst == nullptr || dlen <= 0) return;
    const auto* s = reinterpret_cast<const uint8_t*>(src);
    // A zero or negative slen gives an empty range, and dst becomes the empty string without src
    // being read.
    int first = 0, end = slen > 0 ? slen : 0;
    while (first < end && trimmed(s[first])) first++;
    while (end > first && trimmed(s[end - 1])) end--;
    int n = 0;
    // Only the ends were trimmed, so padding inside the field is still copied: a space as itself,
    // a NUL as \000.
    for (int i = first; i < end; i++) {
        const uint8_t c = s[i];
        char esc[4];
        int len;
        // A backslash is doubled so that it can't be mistaken for the start of an octal escape.
        if (c == '\\') {
            esc[0] = esc[1] = '\\';
            len = 2;
        } else if (c >= 0x20 && c <= 0x7f) {
            esc[0] = static_cast<char>(c);
            len = 1;
        } else {
            // Other bytes become a backslash and three octal digits, two bits and then three and
            // three: 0x9b becomes \233.
            esc[0] = '\\';
            esc[1] = static_cast<char>('0' + ((c >> 6) & 7));
            esc[2] = static_cast<char>('0' + ((c >> 3) & 7));
            esc[3] = static_cast<char>('0' + (c & 7));
            len = 4;
        }
        // An escape is copied whole or not at all, and the first piece that doesn't fit ends the
        // string.
        if (n + len > dlen - 1) break;  // the terminator must still fit
        for (int k = 0; k < len; k++) dst[n++] = esc[k];
    }
    dst[n] = '\0';
}

// Rows are matchsize bytes apart and each must begin with a scsipi_inqpattern, which lets a table
// carry its own data after the pattern, such as the quirks here. The result points into the
// caller's table, or is null with a priority of 0 when no row matches.
const void* scsipi_inqmatch(const struct scsipi_inqpattern* inqbuf, const void* base, size_t nmatches,
                            size_t matchsize, int* bestpri) {
    const void* best = nullptr;
    int priority = 0;
    const auto* row = static_cast<const uint8_t*>(base);
    for (size_t i = 0; i < nmatches; i++, row += matchsize) {
        const auto* pat = reinterpret_cast<const struct scsipi_inqpattern*>(row);
        // Type and removable flag must be equal; there is no wildcard for them.
        if (pat->type != inqbuf->type || pat->removable != inqbuf->removable) continue;
        size_t lv, lp, lr;
        if (!prefix_matches(inqbuf->vendor, pat->vendor, lv) || !prefix_matches(inqbuf->product, pat->product, lp) ||
            !prefix_matches(inqbuf->revision, pat->revision, lr))
            continue;
        // The longest total of matched text wins. A row with only an 8-character vendor scores 2 +
        // 8 = 10, and one that adds a 16-character product scores 26. The base of 2 lets a row
        // with three empty strings still beat the starting priority of 0.
        const int p = static_cast<int>(2 + lv + lp + lr);
        if (p > priority) {  // ties keep the earlier row
            priority = p;
            best = row;
        }
    }
    // A caller that doesn't need the score may pass null.
    if (bestpri != nullptr) *bestpri = priority;
    return best;
}

const char* scsipi_dtype(int type) {
    // Indexed by the device type code, so the order is fixed. The repeated name covers codes 10
    // and 11, and "unknown" at 16 keeps 17 in its place.
    static const char* const names[] = {
        "disk",          "tape",          "printer",          "processor",        "worm",
        "cdrom",         "scanner",       "optical",          "changer",          "communication",
        "graphic arts pre-press", "graphic arts pre-press", "storage array", "enclosure services",
        "simplified direct", "optical card r/w", "unknown", "object-based storage",
    };
    // The type a device reports when no unit is there: worth a name, since
    // devices with a vendor-specific qualifier are attached with it.
    if (type == T_NODEVICE) return "no device";
    // Codes beyond the table, and negative ones, must not be used as an index.
    if (type < 0 || type >= static_cast<int>(sizeof names / sizeof names[0])) return "unknown";
    return names[type];
}

}  // extern "C"

namespace {

// Bits some rows carry that nothing acts on.
constexpr uint32_t kInert01 = 0x00000001;
constexpr uint32_t kInert40 = 0x00000040;

// Type and removable flag to match, then vendor, product and revision
// prefixes.  A prefix may run on past its field into the next one.
const struct scsi_quirk_inquiry_pattern scsi_quirk_patterns[] = {
    {{0, 1, "Apple   ", "iPod            ", ""}, PQ_START},
    {{5, 1, "CHINON  ", "CD-ROM CDS-431  ", ""}, PQ_NOLUNS},
    {{5, 1, "CHINON  ", "CD-ROM CDS-435  ", ""}, PQ_NOLUNS},
    {{5, 1, "Chinon  ", "CD-ROM CDS-525  ", ""}, PQ_NOLUNS},
    {{5, 1, "CHINON  ", "CD-ROM CDS-535  ", ""}, PQ_NOLUNS},
    {{5, 1, "DEC     ", "RRD42   (C) DEC ", ""}, PQ_NOLUNS},
    {{5, 1, "DENON   ", "DRD-25X         ", "V"}, PQ_NOLUNS},
    {{5, 1, "GENERIC ", "CRD-BP2         ", ""}, PQ_NOLUNS},
    {{5, 1, "HP      ", "C4324/C4325     ", ""}, PQ_NOLUNS},
    {{5, 1, "IMS     ", "CDD521/10       ", "2.06"}, PQ_NOLUNS},
    {{5, 1, "MATSHITA", "CD-ROM CR-5XX   ", "1.0b"}, PQ_NOLUNS},
    {{5, 1, "MEDAVIS ", "RENO CD-ROMX2A  ", ""}, PQ_NOLUNS},
    {{5, 1, "MEDIAVIS", "CDR-H93MV       ", "1.3"}, PQ_NOLUNS},
    {{5, 1, "NEC     ", "CD-ROM DRIVE:502", ""}, PQ_NOLUNS},
    {{5, 1, "NEC     ", "CD-ROM DRIVE:55 ", ""}, PQ_NOLUNS},
    {{5, 1, "NEC     ", "CD-ROM DRIVE:83 ", ""}, PQ_NOLUNS},
    {{5, 1, "NEC     ", "CD-ROM DRIVE:84 ", ""}, PQ_NOLUNS},
    {{5, 1, "NEC     ", "CD-ROM DRIVE:841", ""}, PQ_NOLUNS},
    {{5, 1, "OLYMPUS ", "CDS620E         ", "1.1d"}, PQ_NOSYNC | PQ_NOLUNS | PQ_NOCAPACITY},
    {{5, 1, "PIONEER ", "CD-ROM DR-124X  ", "1.01"}, PQ_NOLUNS},
    {{5, 1, "PLEXTOR ", "CD-ROM PX-4XCS  ", "1.01"}, PQ_NOSYNC | PQ_NOLUNS},
    {{5, 1, "SONY    ", "CD-ROM CDU-541  ", ""}, PQ_NOLUNS},
    {{5, 1, "SONY    ", "CD-ROM CDU-55S  ", ""}, PQ_NOLUNS},
    {{5, 1, "SONY    ", "CD-ROM CDU-561  ", ""}, PQ_NOLUNS},
    {{5, 1, "SONY    ", "CD-ROM CDU-76S", ""}, PQ_NOSYNC | PQ_NOWIDE | PQ_NOLUNS},
    {{5, 1, "SONY    ", "CD-ROM CDU-8003A", ""}, PQ_NOLUNS},
    {{5, 1, "SONY    ", "CD-ROM CDU-8012 ", ""}, PQ_NOLUNS},
    {{5, 1, "TEAC    ", "CD-ROM          ", "1.06"}, PQ_NOLUNS},
    {{5, 1, "TEAC    ", "CD-ROM CD-56S   ", "1.0B"}, PQ_NOLUNS},
    {{5, 1, "TEXEL   ", "CD-ROM          ", "1.06"}, PQ_NOLUNS},
    {{5, 1, "TEXEL   ", "CD-ROM DM-XX24 K", "1.09"}, PQ_NOLUNS},
    {{5, 1, "TEXEL   ", "CD-ROM DM-XX24 K", "1.10"}, PQ_NOLUNS},
    {{5, 1, "TOSHIBA ", "XM-4101TASUNSLCD", ""}, PQ_NOSYNC | PQ_NOLUNS},
    {{5, 1, "IBM     ", "CDRM00201     !F", "0724"}, PQ_NOSYNC | PQ_NOLUNS},
    {{5, 1, "ShinaKen", "CD-ROM DM-3x1S", "1.04"}, PQ_NOLUNS},
    {{5, 1, "JVC     ", "R2626", ""}, PQ_NOLUNS},
    {{5, 1, "YAMAHA", "CRW8424S", ""}, PQ_NOLUNS},
    {{5, 1, "NEC     ", "CD-ROM DRIVE:222", ""}, PQ_NOSYNC | PQ_NOLUNS},
    {{0, 0, "MICROP  ", "1588-15MBSUN0669", ""}, kInert01},
    {{0, 0, "MICROP  ", "2217-15MQ1091501", ""}, PQ_NOSYNCCACHE},
    {{7, 1, "EPSON   ", "OMD-5010        ", "3.08"}, PQ_NOLUNS},
    {{0, 0, "ADAPTEC ", "AEC-4412BD", "1.2A"}, kInert40},
    {{0, 0, "ADAPTEC ", "ACB-4000", ""}, kInert01 | PQ_FORCELUNS | kInert40},
    {{0, 0, "DEC     ", "RZ55     (C) DEC", ""}, kInert01},
    {{0, 0, "EMULEX  ", "MD21/S2     ESDI", "A00"}, kInert01 | PQ_FORCELUNS},
    {{0, 0, "MICROP", "1548-15MZ1077801", "HZ2P"}, PQ_NOTAG},
    {{0, 0, "HP      ", "C372", ""}, PQ_NOTAG},
    {{0, 0, "IBMRAID ", "0662S", ""}, kInert01},
    {{0, 0, "IBM     ", "0663H", ""}, kInert01},
    {{0, 0, "IBM", "0664", ""}, kInert01},
    {{0, 0, "IBM     ", "DXHS36D", ""}, PQ_CAP_SYNC | PQ_CAP_WIDE16},
    {{0, 0, "IBM     ", "DXHS18Y", ""}, PQ_CAP_SYNC | PQ_CAP_WIDE16},
    {{0, 0, "IBM     ", "H3171-S2", ""}, kInert01 | PQ_NOLUNS},
    {{0, 0, "IBM     ", "KZ-C", ""}, kInert01},
    {{0, 0, "", "DFRSS2F", ""}, kInert01},
    {{0, 0, "Initio  ", "", ""}, PQ_NOBIGMODESENSE},
    {{0, 1, "MPL     ", "MC-DISK-        ", ""}, PQ_NOLUNS},
    {{0, 0, "MAXTOR  ", "XT-3280         ", ""}, PQ_NOLUNS},
    {{0, 0, "MAXTOR  ", "XT-4380S        ", ""}, PQ_NOLUNS},
    {{0, 0, "MAXTOR  ", "MXT-1240S       ", ""}, PQ_NOLUNS},
    {{0, 0, "MAXTOR  ", "XT-4170S        ", ""}, PQ_NOLUNS},
    {{0, 0, "MAXTOR  ", "XT-8760S", ""}, PQ_NOLUNS},
    {{0, 0, "MAXTOR  ", "LXT-213S        ", ""}, PQ_NOLUNS},
    {{0, 0, "MAXTOR  ", "LXT-213S SUN0207", ""}, PQ_NOLUNS},
    {{0, 0, "MAXTOR  ", "LXT-200S        ", ""}, PQ_NOLUNS},
    {{0, 0, "MEGADRV ", "EV1000", ""}, kInert40},
    {{0, 0, "MICROP", "1991-27MZ", ""}, PQ_NOTAG},
    {{0, 0, "MST     ", "SnapLink        ", ""}, PQ_NOLUNS},
    {{0, 0, "NEC     ", "D3847           ", "0307"}, PQ_NOLUNS},
    {{0, 0, "QUANTUM ", "ELS85S          ", ""}, kInert01},
    {{0, 0, "QUANTUM ", "LPS525S         ", ""}, PQ_NOLUNS},
    {{0, 0, "QUANTUM ", "P105S 910-10-94x", ""}, PQ_NOLUNS},
    {{0, 0, "QUANTUM ", "PD1225S         ", ""}, PQ_NOLUNS},
    {{0, 0, "QUANTUM ", "PD210S   SUN0207", ""}, PQ_NOLUNS},
    {{0, 0, "QUANTUM ", "ATLAS IV 9 WLS", "0A0A"}, PQ_CAP_NODT},
    {{0, 0, "RODIME  ", "RO3000S         ", ""}, PQ_NOLUNS},
    {{0, 0, "SEAGATE ", "ST125N          ", ""}, PQ_NOLUNS},
    {{0, 0, "SEAGATE ", "ST157N          ", ""}, PQ_NOLUNS},
    {{0, 0, "SEAGATE ", "ST296           ", ""}, PQ_NOLUNS},
    {{0, 0, "SEAGATE ", "ST296N          ", ""}, PQ_NOLUNS},
    {{0, 0, "SEAGATE ", "ST318404LC      ", ""}, PQ_NOLUNS},
    {{0, 0, "SEAGATE ", "ST15150N        ", ""}, PQ_NOTAG},
    {{0, 0, "SEAGATE ", "ST19171", ""}, kInert40},
    {{0, 0, "SEAGATE ", "ST32430N", ""}, PQ_CAP_SYNC},
    {{0, 0, "SEAGATE ", "ST34501FC       ", ""}, kInert40},
    {{0, 0, "SEAGATE ", "SX910800N", ""}, PQ_NOTAG},
    {{0, 0, "TOSHIBA ", "MK538FB         ", "6027"}, PQ_NOLUNS},
    {{0, 0, "MICROP  ", "1924", ""}, PQ_CAP_SYNC},
    {{0, 0, "FUJITSU ", "M2266", ""}, PQ_CAP_SYNC},
    {{0, 0, "FUJITSU ", "M2624S-512      ", ""}, PQ_CAP_SYNC},
    {{0, 0, "SEAGATE ", "SX336704LC", ""}, PQ_CAP_SYNC | PQ_CAP_WIDE16},
    {{0, 0, "SEAGATE ", "SX173404LC", ""}, PQ_CAP_SYNC | PQ_CAP_WIDE16},
    {{0, 1, "IOMEGA", "ZIP 100", "J.03"}, PQ_NOSYNC | PQ_NOLUNS},
    {{0, 1, "INSITE", "I325VM", ""}, PQ_NOLUNS},
    {{1, 1, "        ", "                ", "    "}, PQ_NOLUNS},
    {{1, 1, "EMULEX  ", "MT-02 QIC       ", ""}, PQ_NOLUNS},
    {{1, 1, "CALIPER ", "CP150           ", ""}, PQ_NOLUNS},
    {{1, 1, "EXABYTE ", "EXB-8200        ", ""}, PQ_NOLUNS},
    {{1, 1, "SONY    ", "GY-10C          ", ""}, PQ_NOLUNS},
    {{1, 1, "SONY    ", "SDT-2000        ", "2.09"}, PQ_NOLUNS},
    {{1, 1, "SONY    ", "SDT-5000        ", "3."}, PQ_NOSYNC | PQ_NOWIDE},
    {{1, 1, "SONY    ", "SDT-5200        ", "3."}, PQ_NOLUNS},
    {{1, 1, "TANDBERG", " TDC 3600       ", ""}, PQ_NOLUNS},
    {{1, 1, "ARCHIVE ", "VIPER 150  21247", ""}, PQ_NOLUNS},
    {{1, 1, "ARCHIVE ", "VIPER 1500 21247", "2.2G"}, PQ_NOLUNS},
    {{1, 1, "ARCHIVE ", "Python 28454-XXX", ""}, PQ_NOLUNS},
    {{1, 1, "WANGTEK ", "5099ES SCSI", ""}, PQ_NOLUNS},
    {{1, 1, "WANGTEK ", "5150ES SCSI", ""}, PQ_NOLUNS},
    {{1, 1, "WANGTEK ", "SCSI-36", ""}, PQ_NOLUNS},
    {{1, 1, "WangDAT ", "Model 1300      ", "02.4"}, PQ_NOSYNC | PQ_NOWIDE},
    {{1, 1, "WangDAT ", "Model 2600      ", "01.7"}, PQ_NOSYNC | PQ_NOWIDE},
    {{1, 1, "WangDAT ", "Model 3200      ", "02.2"}, PQ_NOSYNC | PQ_NOWIDE},
    {{1, 1, "TEAC    ", "MT-2ST/N50      ", ""}, PQ_NOLUNS},
    {{6, 0, "RICOH   ", "IS60            ", "1R08"}, PQ_NOLUNS},
    {{6, 0, "UMAX    ", "Astra 1200S     ", "V2.9"}, PQ_NOLUNS},
    {{6, 0, "UMAX    ", "Astra 1220S     ", ""}, PQ_NOLUNS},
    {{6, 0, "UMAX    ", "UMAX S-6E       ", "V2.0"}, PQ_NOLUNS},
    {{6, 0, "UMAX    ", "UMAX S-12       ", "V2.1"}, PQ_NOLUNS},
    {{6, 0, "ULTIMA  ", "A6000C          ", ""}, PQ_NOLUNS},
    {{3, 0, "ESG-SHV", "SCA HSBP M15", ""}, PQ_NOLUNS},
    {{3, 0, "SYMBIOS", "", ""}, PQ_NOLUNS},
    {{3, 0, "LITRONIC", "PCMCIA          ", ""}, PQ_NOLUNS},
    {{8, 1, "SONY    ", "CDL1100         ", ""}, PQ_NOLUNS},
    {{13, 0, "SUN     ", "SENA            ", ""}, PQ_NOLUNS},
};
// Adding or removing a row means changing this number too. Row order matters only between rows
// that match with equal scores.
static_assert(sizeof scsi_quirk_patterns / sizeof scsi_quirk_patterns[0] == 124);

// The initial-probe queue: buses probe one at a time, in attach order.
struct scsi_initq {
    // The key by which scsibus_config finds its own entry.
    struct scsipi_channel* sc_channel;
    struct scsi_initq* next;
};
// A singly linked list guarded by scsibus_qlock. The bus at the head is the one allowed to probe;
// scsibusattach appends entries and scsibus_config removes its own.
struct scsi_initq* scsi_initq_head;
kmutex_t scsibus_qlock;
// Woken when an entry leaves the queue, so that waiting buses check whether they are now at the
// head.
kcondvar_t scsibus_qcv;
// Several buses can attach, but the lock and the condition variable must be initialized just once.
ONCE_DECL(scsi_conf_ctrl);

int scsibus_init() {
    mutex_init(&scsibus_qlock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&scsibus_qcv, "scsinitq");
    return 0;
}

// For periphs that are not in the channel: either never inserted, or removed first as
// scsidevdetached does. The callout is destroyed before the memory that holds it goes away.
void free_periph(struct scsipi_periph* periph) {
    callout_destroy(&periph->periph_callout);
    kmem_free(periph, sizeof *periph);
}

// INQUIRY data with a terminator after it, so that a pattern running past
// the fields still stops inside the buffer.
struct inquiry_buffer {
    uint8_t b[SCSIPI_INQUIRY_LEN];
    uint8_t nul;
};

// Probes one target/LUN; false ends the scan of the target's LUNs.
bool scsi_probe_device(struct scsibus_softc* sc, int target, int lun) {
    struct scsipi_channel* chan = sc->sc_channel;
    struct scsipi_periph* periph = scsipi_alloc_periph(PR_NOWAIT);
    // Running out of memory costs only this LUN: the result is true, so the scan goes on to the
    // next one.
    if (periph == nullptr) return true;
    periph->periph_channel = chan;
    // A placeholder switch with no handlers, in place until a driver attaches and sets its own.
    periph->periph_switch = &scsi_probe_dev;
    periph->periph_target = target;
    periph->periph_lun = lun;
    // The channel's default quirks go in first, so they take part in the capability decisions
    // below along with those from the table.
    periph->periph_quirks = chan->chan_defquirks;

    struct inquiry_buffer inq = {};
    uint8_t* b = inq.b;
    // Bytes 8 to 35 are vendor, product and revision. Filling them with spaces beforehand means
    // that any the device doesn't supply read as blank padding, which is what the space-padded
    // table rows expect, rather than as a NUL that would end the comparison.
    libkern::memset(b + 8, ' ', 28);
    libkern::memset(b + 58, ' ', 16);
    // No answer to the INQUIRY ends the scan of this target, so an absent target costs one attempt
    // and not one for each LUN.
    if (scsipi_inquire(periph, b, XC_DISCOVERY | XC_SILENT) != 0) {
        free_periph(periph);
        return false;
    }

    const int type = SID_TYPE(b[0]);
    if (b[1] & SID_REMOVABLE) periph->periph_flags |= PF_REMOVABLE;
    periph->periph_version = SID_ANSII(b[2]);
    periph->periph_type = static_cast<uint8_t>(type);

    // True when the type must name a real device. With a vendor-specific qualifier this stays
    // false, and a unit reporting T_NODEVICE can still be offered to the drivers.
    bool checktype;
    switch (SID_QUAL(b[0])) {
    case SID_QUAL_LU_PRESENT: checktype = true; break;
    case SID_QUAL_LU_NOTPRESENT:
    case SID_QUAL_reserved:
    case SID_QUAL_LU_NOT_SUPP: free_periph(periph); return false;
    default: checktype = false; break;  // vendor specific
    }

    struct scsipibus_attach_args sa = {};
    sa.sa_periph = periph;
    // The whole byte goes in, qualifier bits included. They are zero for a unit that is present,
    // so the value equals the plain type in the quirk table; scsibusprint masks them off before it
    // looks up the name.
    sa.sa_inqbuf.type = b[0];
    sa.sa_inqbuf.removable = (b[1] & SID_REMOVABLE) ? 1 : 0;
    // These three point into inq on this stack frame, so they are valid only until the function
    // returns. The fields aren't terminated one by one: vendor runs on into product, and readers
    // must limit the length themselves.
    sa.sa_inqbuf.vendor = reinterpret_cast<const char*>(b + 8);
    sa.sa_inqbuf.product = reinterpret_cast<const char*>(b + 16);
    sa.sa_inqbuf.revision = reinterpret_cast<const char*>(b + 32);
    sa.sa_inqptr = b;
    sa.sa_scsi_version = b[2];

    struct scsipi_adapter* adapt = chan->chan_adapter;
    // A refusal by the adapter's access check ends the LUN scan just as a missing device does.
    if ((adapt->adapt_accesschk != nullptr && adapt->adapt_accesschk(periph, &sa.sa_inqbuf) != 0) ||
        (checktype && type == T_NODEVICE)) {
        free_periph(periph);
        return false;
    }

    int priority;
    const auto* finger = static_cast<const struct scsi_quirk_inquiry_pattern*>(
        scsipi_inqmatch(&sa.sa_inqbuf, scsi_quirk_patterns, sizeof scsi_quirk_patterns / sizeof scsi_quirk_patterns[0],
                        sizeof scsi_quirk_patterns[0], &priority));
    const uint32_t quirks = finger != nullptr ? finger->quirks : 0;
    // Capabilities are judged by the row's quirks and the channel's defaults together.
    const uint32_t all = quirks | periph->periph_quirks;

    const int version = periph->periph_version;
    uint32_t cap = 0;
    // The flags in byte 7 are used only from version 2 on. For older devices cap stays empty here,
    // and just the PQ_CAP quirks below can add to it.
    if (version >= 2) {
        const uint8_t f = b[7];
        // A quirk overrules what the device claims: with PQ_NOTAG the command queueing bit is
        // ignored.
        if ((f & SID_CmdQue) && !(all & PQ_NOTAG)) cap |= PCAP_TAGGED;
        if (f & SID_Linked) cap |= PCAP_LINKCMDS;
        if ((f & SID_Sync) && !(all & PQ_NOSYNC)) cap |= PCAP_SYNC;
        if ((f & SID_WBus16) && !(all & PQ_NOWIDE)) cap |= PCAP_WIDE16;
        if ((f & SID_WBus32) && !(all & PQ_NOWIDE)) cap |= PCAP_WIDE32;
        if (f & SID_SftRe) cap |= PCAP_SOFTRESET;
        if (f & SID_RelAdr) cap |= PCAP_RELADR;
    }
    // Byte 56 is read only from version 3 on, and PQ_CAP_NODT suppresses the IUS and QAS bits
    // along with DT.
    if (version >= 3 && !(all & PQ_CAP_NODT)) {
        switch (b[56] & SID_Clocking) {
        case SID_CLOCKING_DT_ONLY:
            // A DT-only device loses the sync and wide bits gathered from byte 7. One that claimed
            // sync, 16-bit and tagged queueing ends up with DT and tagged queueing.
            cap &= ~(PCAP_SYNC | PCAP_WIDE16 | PCAP_WIDE32);
            cap |= PCAP_DT;
            break;
        case SID_CLOCKING_SD_DT: cap |= PCAP_DT; break;
        default: break;
        }
        if (b[56] & SID_IUS) cap |= PCAP_IUS;
        if (b[56] & SID_QAS) cap |= PCAP_QAS;
    }
    // Forced capabilities come last so that nothing above can clear them: they hold even if the
    // device didn't claim them, its version is below 2 or it is DT-only.
    if (all & PQ_CAP_SYNC) cap |= PCAP_SYNC;
    if (all & PQ_CAP_WIDE16) cap |= PCAP_WIDE16;
    periph->periph_cap |= cap;

    periph->periph_quirks |= quirks;
    // A device of version 0 is probed at one LUN only, unless its table row has PQ_FORCELUNS. That
    // quirk only prevents the bit from being added here; a PQ_NOLUNS from the channel's defaults
    // still applies.
    if (version == 0 && !(quirks & PQ_FORCELUNS)) periph->periph_quirks |= PQ_NOLUNS;
    // Worked out before the attach because periph may be gone by the return: the branch without a
    // driver frees it.
    const bool docontinue = (periph->periph_quirks & PQ_NOLUNS) == 0;

    // Target first, then LUN. scsidevdetached reads the child's locators in the same order.
    const int locs[2] = {target, lun};
    // The periph enters the channel before the driver attaches, so lookups by target and LUN find
    // it during the attach. If no driver matches it is never inserted, and a later scan probes the
    // address again.
    if (struct cfdata* cf = config_search_loc(config_stdsubmatch, sc->sc_dev, "scsibus", locs, &sa)) {
        scsipi_insert_periph(chan, periph);
        // The driver's attach sets the periph's device and switch.
        (void)config_attach_loc(sc->sc_dev, cf, locs, &sa, scsibusprint);
    } else {
        (void)scsibusprint(&sa, device_xname(sc->sc_dev));
        aprint_normal(" not configured\n");
        free_periph(periph);
    }
    return docontinue;
}

// The initial probe, in the channel's completion thread.
void scsibus_config(struct scsipi_channel* chan, void* arg) {
    auto* sc = static_cast<struct scsibus_softc*>(arg);
    // The delay comes before the wait in the queue, so several buses can settle at the same time
    // and only their probing is serialized.
    if ((chan->chan_flags & CF_NOSETTLE) == 0) {
        aprint_normal_dev(sc->sc_dev, "waiting %d seconds for devices to settle...\n", 2);
        (void)kpause("scsidly", false, 2 * hz, nullptr);
    }

    mutex_enter(&scsibus_qlock);
    // Stays null if the channel has no entry; the bus then probes without waiting for a turn.
    struct scsi_initq* mine = nullptr;
    for (struct scsi_initq* q = scsi_initq_head; q != nullptr; q = q->next)
        if (q->sc_channel == chan) {
            mine = q;
            break;
        }
    while (mine != nullptr && scsi_initq_head != mine) cv_wait(&scsibus_qcv, &scsibus_qlock);
    // The lock isn't held while probing. The entry stays at the head of the list meanwhile, and
    // that alone keeps the other buses waiting.
    mutex_exit(&scsibus_qlock);

    (void)scsi_probe_bus(sc, -1, -1);

    mutex_enter(&scsibus_qlock);
    // Walking the links rather than the entries allows removal without a special case for the
    // head. With mine null nothing compares equal, and the list is unchanged.
    for (struct scsi_initq** pp = &scsi_initq_head; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == mine) {
            *pp = mine->next;
            break;
        }
    // All waiting buses share one condition variable and only the new head may go on, so every one
    // of them has to wake and look.
    cv_broadcast(&scsibus_qcv);
    mutex_exit(&scsibus_qlock);
    // Freed only after it has been unlinked under the lock, when no other bus can reach it through
    // the list.
    if (mine != nullptr) kmem_free(mine, sizeof *mine);

    // Gives back the adapter reference and the pending count that scsibusattach took.
    scsipi_adapter_delref(chan->chan_adapter);
    config_pending_decr(sc->sc_dev);
}

int scsibusmatch(device_t, struct cfdata* cf, void* aux) {
    auto* chan = static_cast<struct scsipi_channel*>(aux);
    // Only the bus type is compared and not the subtype, so parallel, Fibre Channel and SAS
    // channels all match.
    if (chan == nullptr || SCSIPI_BUSTYPE_BUSTYPE(chan->chan_bustype->bustype_type) != SCSIPI_BUSTYPE_SCSI)
        return 0;
    // -1, or no locators at all, accepts any channel.
    const int want = cf->cf_loc != nullptr ? cf->cf_loc[0] : -1;
    return (want == -1 || want == chan->chan_channel) ? 1 : 0;
}

void scsibusattach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct scsibus_softc*>(device_private(self));
    auto* chan = static_cast<struct scsipi_channel*>(aux);
    // Failure here is only reported; the attach continues.
    if (!pmf_device_register(self, nullptr, nullptr)) aprint_error_dev(self, "couldn't establish power handler\n");

    sc->sc_dev = self;
    sc->sc_channel = chan;
    chan->chan_name = device_xname(self);

    aprint_naive(": SCSI bus\n");
    aprint_normal(": %d target%s, %d lun%s per target\n", chan->chan_ntargets, chan->chan_ntargets == 1 ? "" : "s",
                  chan->chan_nluns, chan->chan_nluns == 1 ? "" : "s");

    // Tags are a byte: no periph may have more than 256 commands out.
    if (chan->chan_flags & CF_OPENINGS) {
        // With CF_OPENINGS the limit is kept per channel, otherwise per adapter, so the cap goes
        // to whichever is in use.
        if (chan->chan_max_periph > 256) chan->chan_max_periph = 256;
    } else if (chan->chan_adapter->adapt_max_periph > 256) {
        chan->chan_adapter->adapt_max_periph = 256;
    }

    // Held until the initial probe is over.
    if (scsipi_adapter_addref(chan->chan_adapter) != 0) return;

    (void)RUN_ONCE(&scsi_conf_ctrl, scsibus_init);
    // The callback, the queue entry and the pending count are all set up before
    // scsipi_channel_init at the end, because scsibus_config relies on them once the channel runs
    // it.
    chan->chan_init_cb = scsibus_config;
    chan->chan_init_cb_arg = sc;

    auto* entry = static_cast<struct scsi_initq*>(kmem_zalloc(sizeof(struct scsi_initq), KM_SLEEPOK));
    entry->sc_channel = chan;
    mutex_enter(&scsibus_qlock);
    // Appending at the tail is what makes the probe order follow the attach order.
    struct scsi_initq** pp = &scsi_initq_head;
    while (*pp != nullptr) pp = &(*pp)->next;
    *pp = entry;
    mutex_exit(&scsibus_qlock);
    // Marks configuration of this bus as unfinished until scsibus_config has completed the first
    // probe.
    config_pending_incr(self);

    if (scsipi_channel_init(chan) != 0) aprint_error_dev(self, "failed to init channel\n");
}

int scsibusdetach(device_t self, int flags) {
    auto* sc = static_cast<struct scsibus_softc*>(device_private(self));
    struct scsipi_channel* chan = sc->sc_channel;
    // The children go first, for all targets and LUNs. If that fails, the power handler stays
    // registered and the channel stays up.
    const int error = scsipi_target_detach(chan, -1, -1, flags);
    if (error != 0) return error;
    pmf_device_deregister(self);

    // What the drivers left behind ends as a driver failure.
    for (int target = 0; target < chan->chan_ntargets; target++) {
        // chan_id is the adapter's own address on the bus, where no periph is kept.
        if (target == chan->chan_id) continue;
        for (int lun = 0; lun < chan->chan_nluns; lun++) {
            struct scsipi_periph* periph = scsipi_lookup_periph(chan, target, lun);
            if (periph == nullptr) continue;
            // Block I/O interrupts are held off while the queue is walked and its transfers are
            // completed.
            const int s = splbio();
            struct scsipi_xfer* next;
            for (struct scsipi_xfer* xs = periph->periph_xferq.tqh_first; xs != nullptr; xs = next) {
                // Read before scsipi_done, after which xs may no longer be on the queue or even
                // exist.
                next = xs->device_q.tqe_next;
                // The timeout is stopped first so that it can't fire for a transfer that is
                // already being completed.
                callout_stop(&xs->xs_callout);
                xs->error = XE_DRIVER_FAILURE;
                scsipi_done(xs);
            }
            splx(s);
        }
    }
    // Comes last, once the remaining transfers have been ended.
    scsipi_channel_shutdown(chan);
    return 0;
}

int scsibusrescan(device_t self, const char*, const int* locs) {
    auto* sc = static_cast<struct scsibus_softc*>(device_private(self));
    // Missing locators mean -1 for both. Locators of {3, -1} scan each LUN of target 3.
    return scsi_probe_bus(sc, locs != nullptr ? locs[0] : -1, locs != nullptr ? locs[1] : -1);
}

void scsidevdetached(device_t self, device_t child) {
    auto* sc = static_cast<struct scsibus_softc*>(device_private(self));
    struct scsipi_channel* chan = sc->sc_channel;
    struct scsipi_periph* periph = scsipi_lookup_periph(chan, device_locator(child, 0), device_locator(child, 1));
    if (periph == nullptr) return;
    // Taken out of the channel before being freed, so that no later lookup returns released
    // memory.
    scsipi_remove_periph(chan, periph);
    free_periph(periph);
}

struct scsibus_softc* control_unit(dev_t dev) {
    // The minor number is the bus unit number; a unit that doesn't exist gives null, which the
    // callers turn into their own result.
    return static_cast<struct scsibus_softc*>(device_lookup_private(&scsibus_cd, static_cast<int>(devsw_minor(dev))));
}

int scsibusopen(dev_t dev, int, int, struct lwp*) {
    struct scsibus_softc* sc = control_unit(dev);
    if (sc == nullptr || sc->sc_channel == nullptr) return ENXIO;
    // The control device allows one open at a time.
    if (sc->sc_flags & SCSIBUSF_OPEN) return EBUSY;
    // The adapter reference lasts from open to close. SCSIBUSF_OPEN is set only once it has been
    // obtained, so a failed open doesn't leave the device busy.
    const int error = scsipi_adapter_addref(sc->sc_channel->chan_adapter);
    if (error != 0) return error;
    sc->sc_flags |= SCSIBUSF_OPEN;
    return 0;
}

int scsibusclose(dev_t dev, int, int, struct lwp*) {
    struct scsibus_softc* sc = control_unit(dev);
    if (sc == nullptr) return 0;
    scsipi_adapter_delref(sc->sc_channel->chan_adapter);
    sc->sc_flags &= ~SCSIBUSF_OPEN;
    return 0;
}

int scsibusioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct scsibus_softc* sc = control_unit(dev);
    if (sc == nullptr) return ENXIO;
    struct scsipi_channel* chan = sc->sc_channel;
    switch (cmd) {
    case SCBUSIOSCAN:
    case SCBUSIODETACH:
    case SCBUSIORESET:
        // Scans, detaches and resets change the bus and need a descriptor open for writing. The
        // reset is checked here although the second switch has no case for it; it reaches the
        // adapter through the default.
        if ((flag & FWRITE) == 0) return EBADF;
        break;
    default: break;
    }
    switch (cmd) {
    case SCBUSIOSCAN: {
        if (data == nullptr) return EINVAL;
        auto* a = static_cast<struct scbusioscan_args*>(data);
        // The caller's numbers are range-checked in scsi_probe_bus, where -1 stands for all.
        return scsi_probe_bus(sc, a->sa_target, a->sa_lun);
    }
    case SCBUSIODETACH: {
        if (data == nullptr) return EINVAL;
        auto* a = static_cast<struct scbusiodetach_args*>(data);
        return scsipi_target_detach(chan, a->sa_target, a->sa_lun, 0);
    }
    default:
        // Commands not handled above belong to the adapter; one without an ioctl handler gives
        // ENOTTY.
        if (chan->chan_adapter->adapt_ioctl == nullptr) return ENOTTY;
        return chan->chan_adapter->adapt_ioctl(chan, cmd, data, flag, l);
    }
}

// Never waits: whatever read or write events are asked for are reported as ready.
int scsibus_poll(dev_t, int events, struct lwp*) { return events & (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM); }

}  // namespace

extern "C" {

// Every handler is null. scsi_probe_device gives this switch to a new periph.
const struct scsipi_periphsw scsi_probe_dev = {nullptr, nullptr, nullptr, nullptr};

struct cfattach scsibus_ca = {
    "scsibus",     {},      sizeof(struct scsibus_softc), DEVF_DETACH_SHUTDOWN | DEVF_PRIV_ALLOC, scsibusmatch,
    scsibusattach, scsibusdetach, nullptr,            scsibusrescan,                          scsidevdetached,
};

// Control goes through ioctl alone; read, write and mmap are refused with enodev.
const struct cdevsw scsibus_cdevsw = {
    .d_open = scsibusopen,
    .d_close = scsibusclose,
    .d_read = enodev,
    .d_write = enodev,
    .d_ioctl = scsibusioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = scsibus_poll,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = seltrue_kqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_OTHER,
};

int scsiprint(void* aux, const char* pnp) {
    auto* chan = static_cast<struct scsipi_channel*>(aux);
    if (pnp != nullptr) aprint_normal("scsibus at %s", pnp);
    // The channel number is printed only when the adapter has more than one channel to tell apart.
    if (chan->chan_adapter->adapt_nchannels != 1) aprint_normal(" channel %d", chan->chan_channel);
    return UNCONF;
}

int scsibusprint(void* aux, const char* pnp) {
    auto* sa = static_cast<struct scsipibus_attach_args*>(aux);
    const struct scsipi_inqpattern& inq = sa->sa_inqbuf;
    // Each buffer has room for every byte as a four-character escape plus the terminator: 8 * 4 +
    // 1 = 33, 16 * 4 + 1 = 65 and 4 * 4 + 1 = 17.
    char vendor[33], product[65], revision[17];
    scsipi_strvis(vendor, sizeof vendor, inq.vendor, 8);
    scsipi_strvis(product, sizeof product, inq.product, 16);
    scsipi_strvis(revision, sizeof revision, inq.revision, 4);
    if (pnp != nullptr) aprint_normal("%s", pnp);
    aprint_normal(" target %d lun %d: <%s, %s, %s> %s %s", sa->sa_periph->periph_target, sa->sa_periph->periph_lun,
                  vendor, product, revision, scsipi_dtype(inq.type & 0x1f), inq.removable ? "removable" : "fixed");
    return UNCONF;
}

// Serves the initial probe, the rescan hook and the scan ioctl. A target or LUN of -1 means the
// whole range; any other number must lie within the channel's limits, and EINVAL is returned
// before the adapter is touched.
int scsi_probe_bus(struct scsibus_softc* sc, int target, int lun) {
    struct scsipi_channel* chan = sc->sc_channel;
    int mint, maxt, minl, maxl;
    if (target == -1) {
        mint = 0;
        maxt = chan->chan_ntargets - 1;
    } else {
        if (target < 0 || target >= chan->chan_ntargets) return EINVAL;
        mint = maxt = target;
    }
    if (lun == -1) {
        minl = 0;
        maxl = chan->chan_nluns - 1;
    } else {
        if (lun < 0 || lun >= chan->chan_nluns) return EINVAL;
        minl = maxl = lun;
    }
    struct scsipi_adapter* adapt = chan->chan_adapter;
    // Adapters that find their own devices do so first.
    if (adapt->adapt_ioctl != nullptr) (void)adapt->adapt_ioctl(chan, SCBUSIOLLSCAN, nullptr, 0, curlwp);
    // The adapter is held for the whole scan and released once at the end; if the reference can't
    // be had, nothing is probed.
    const int error = scsipi_adapter_addref(adapt);
    if (error != 0) return error;
    for (int t = mint; t <= maxt; t++) {
        if (t == chan->chan_id) continue;
        for (int l = minl; l <= maxl; l++) {
            // An address already in use ends the loop for its target. With LUN 0 attached, a scan
            // of all LUNs therefore doesn't probe the higher ones, while a request for LUN 1 alone
            // starts there.
            if (scsipi_lookup_periph(chan, t, l) != nullptr) break;
            // False comes from a failed INQUIRY, an absent or refused unit, or a device limited to
            // one LUN.
            if (!scsi_probe_device(sc, t, l)) break;
        }
        // Done once per target after the LUN loop, when the capabilities of the LUNs just found
        // have been recorded.
        scsipi_set_xfer_mode(chan, t, 1);
    }
    scsipi_adapter_delref(adapt);
    // Finding no device is not an error; only a bad address or a failed adapter reference is.
    return 0;
}

}  // extern "C"
