// The CD-ROM driver's MMC and DVD requests: the disc description from
// the drive's feature list and disc information (or, for CD-ROM and
// DVD-ROM drives without it, from the table of contents), track
// information, the recording operations and write parameters, and DVD
// structures.  Every length in a drive's answer is checked against the
// buffer it arrived in before anything behind it is read.

#include "dev/scsipi/cdvar.h"
#include "lib/libkern/libkern.h"
#include "sys/cdio.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/systm.h"

namespace {

constexpr int kWorkBuf = 1024;   // feature list
constexpr int kTocBuf = 4096;    // TOC emulations
constexpr int kPage5 = 60;       // write parameters page with its 8-byte header

// Sends one command with the driver's retry count and, unless the caller passes another, the
// 30-second CD_TIMEOUT. flags carries the transfer direction and, where a failure is expected and
// handled, XC_SILENT.
int mmc_cmd(struct scsipi_periph* periph, const uint8_t* cmd, int cmdlen, void* data, int len, int flags,
            int timeout = CD_TIMEOUT) {
    return scsipi_command(periph, cmd, cmdlen, data, len, CD_RETRIES, timeout, nullptr, flags);
}

// GET CONFIGURATION from feature 0 on. The allocation length is a 16-bit field at bytes 7 and 8,
// so len must fit in 16 bits. get_profile asks for the 8-byte header alone, mmc_getdiscinfo for a
// whole work buffer.
int get_configuration(struct scsipi_periph* periph, void* buf, int len) {
    uint8_t cmd[10] = {0x46};
    be16enc(&cmd[7], static_cast<uint32_t>(len));
    return mmc_cmd(periph, cmd, sizeof cmd, buf, len, XC_DATA_IN);
}

// The current profile is in bytes 6 and 7 of the list's header, so 8 bytes are enough. On an error
// *profile is left as it was.
int get_profile(struct scsipi_periph* periph, uint16_t* profile) {
    uint8_t r[8] = {};
    if (int error = get_configuration(periph, r, sizeof r); error != 0) return error;
    *profile = static_cast<uint16_t>(be16dec(&r[6]));
    return 0;
}

// Profile 0, which a drive reports when no profile is current, counts as CD, and the HD DVD
// profiles 0x50 to 0x52 count as DVD. Numbers missing from the table give MMC_CLASS_UNKN.
uint16_t mmc_class(uint16_t profile) {
    if (profile > 0x52) return MMC_CLASS_UNKN;
    switch (profile) {
    case 0x00:
    case 0x08:
    case 0x09:
    case 0x0a: return MMC_CLASS_CD;
    case 0x01:
    case 0x02: return MMC_CLASS_DISC;
    case 0x03:
    case 0x04:
    case 0x05: return MMC_CLASS_MO;
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x14:
    case 0x1a:
    case 0x1b:
    case 0x2a:
    case 0x2b:
    case 0x50:
    case 0x51:
    case 0x52: return MMC_CLASS_DVD;
    case 0x40:
    case 0x41:
    case 0x42:
    case 0x43: return MMC_CLASS_BD;
    default: return MMC_CLASS_UNKN;
    }
}

// One feature descriptor as found in the list: fields past its own
// length read as 0.
struct feature {
    // Points into the buffer being walked and owns nothing, so a feature must not outlive that
    // buffer.
    const uint8_t* d;
    unsigned len;  // 4 + additional length
    uint8_t at(unsigned i) const { return i < len ? d[i] : 0; }
    uint32_t be16(unsigned i) const { return static_cast<uint32_t>(at(i)) << 8 | at(i + 1); }
};

// Turns one feature code into capability bits. The descriptor's current bit picks the mask: a
// feature active for the loaded disc goes into mmc_cur, one the drive merely supports into
// mmc_cap, so a caller wanting both has to look at both. Unknown codes add nothing.
void apply_feature(const feature& f, struct cd_mmc_disc_record* di) {
    const bool current = (f.at(2) & 0x01) != 0;
    uint64_t flags = 0;
    switch (f.be16(0)) {
    case 0x0010: flags = f.be16(8) > 1 ? MMC_CAP_PACKET : 0; break;
    // A blocking factor above 1 adds bit 0x80. A descriptor too short to hold the field reads as 0
    // and takes the first value.
    case 0x0020: flags = f.be16(12) <= 1 ? 0x22 : 0xa2; break;
    case 0x0021:
        flags = (f.at(6) & 0x01) ? 0x403 : 0x3;
        // Only the current descriptor may set the penalty, since it describes the loaded disc.
        // With no byte 8 in the descriptor the penalty becomes 0.
        if (current) di->link_block_penalty = f.at(8);
        break;
    case 0x0022: flags = 0x6; break;
    case 0x0023: flags = 0x12; break;
    case 0x0024: flags = 0x800; break;
    case 0x0025: flags = 0x2; break;
    case 0x0026: flags = 0x122; break;
    case 0x0028: flags = 0x40; break;
    case 0x002b: flags = (f.at(4) & 0x01) ? 0x3 : 0x1; break;
    case 0x002c: flags = (f.at(4) & 0x01) ? 0x12a : 0x122; break;
    case 0x002d: flags = 0x3; break;
    case 0x002f: flags = (f.at(4) & 0x02) ? 0xa : 0x2; break;
    case 0x0038: flags = 0x200; break;
    default: break;
    }
    if (current)
        di->mmc_cur |= flags;
    else
        di->mmc_cap |= flags;
}

// Walks the feature list in buf (len bytes read).  A descriptor that
// would run past the buffer ends the walk.
void walk_features(const uint8_t* buf, int buflen, struct cd_mmc_disc_record* di) {
    const uint32_t datalen = be32dec(buf);
    // The lower bound comes first because the subtraction is unsigned: a datalen of 3 would wrap
    // to a huge value.
    if (datalen < 5 || datalen - 4 > 1020) return;
    const uint32_t limit = datalen - 4;
    for (uint32_t off = 8; off < limit;) {
        // The 4-byte descriptor header must lie in the buffer before its length byte at off + 3 is
        // read; the second check then covers the body. f.len is at least 4, so off advances on
        // each pass even when the additional length is 0.
        if (off + 4 > static_cast<uint32_t>(buflen)) break;
        feature f{buf + off, 4u + buf[off + 3]};
        if (off + f.len > static_cast<uint32_t>(buflen)) break;
        apply_feature(f, di);
        off += f.len;
    }
}

// READ TOC. Bit 0x02 of byte1 asks for minute/second/frame addresses instead of block numbers,
// format picks the kind of answer, and track is the starting track or, for formats 1 and 2, a
// session number.
int read_toc_raw(struct scsipi_periph* periph, uint8_t byte1, uint8_t format, uint8_t track, void* buf, int len,
                 int flags) {
    uint8_t cmd[10] = {0x43, byte1, format, 0, 0, 0, track};
    be16enc(&cmd[7], static_cast<uint32_t>(len));
    return mmc_cmd(periph, cmd, sizeof cmd, buf, len, XC_DATA_IN | flags);
}

// Fills *di in stages: profile, capacity, features, corrections to the features, then disc
// information or the TOC in its place. A failure of the profile or capacity request ends the work,
// a failed feature list does not. After an error *di may be partly filled.
int mmc_getdiscinfo(struct cd_unit_state* cd, struct cd_mmc_disc_record* di) {
    struct scsipi_periph* periph = cd->sc_periph;
    memset(di, 0, sizeof *di);
    auto* buf = static_cast<uint8_t*>(kmem_zalloc(kWorkBuf, KM_SLEEPOK));
    int error;
    // Declared before the first goto because C++ forbids a jump past an initialisation into the
    // variable's scope. For the same reason the later arrays live in blocks of their own that
    // close before out.
    uint16_t profile = 0;
    if ((error = get_profile(periph, &profile)) != 0) goto out;
    di->mmc_profile = profile;
    di->mmc_class = mmc_class(profile);

    // With PQ_NOCAPACITY no capacity is requested: the sector size stays 2048 and
    // last_possible_lba stays 0 from the memset.
    di->sector_size = 2048;
    if ((periph->periph_quirks & PQ_NOCAPACITY) == 0) {
        uint32_t bs = 2048, last = 0;
        if ((error = read_cd_capacity(periph, &bs, &last)) != 0) goto out;
        di->sector_size = bs;
        di->last_possible_lba = last;
    }

    if (get_configuration(periph, buf, kWorkBuf) == 0) walk_features(buf, kWorkBuf, di);

    if (profile == 0x0a) {
        // A CD-RW ends up either sequential or strict-overwrite. With neither bit reported, or
        // with both, strict overwrite wins; sequential survives only when reported alone. An MRW
        // disc then loses both bits, and any other disc loses the defect-free bit. These steps
        // depend on walk_features having filled mmc_cur.
        if ((di->mmc_cur & MMC_CAP_SEQUENTIAL) == 0) di->mmc_cur |= MMC_CAP_STRICTOVERWRITE;
        if (di->mmc_cur & MMC_CAP_STRICTOVERWRITE) di->mmc_cur &= ~static_cast<uint64_t>(MMC_CAP_SEQUENTIAL);
        if (di->mmc_cur & MMC_CAP_MRW)
            di->mmc_cur &= ~static_cast<uint64_t>(MMC_CAP_SEQUENTIAL | MMC_CAP_STRICTOVERWRITE);
        else
            di->mmc_cur &= ~static_cast<uint64_t>(MMC_CAP_HW_DEFECTFREE);
    } else if (profile == 0x09) {
        di->mmc_cur &= ~static_cast<uint64_t>(MMC_CAP_REWRITABLE);
    }

    {
        // READ DISC INFORMATION with a 34-byte allocation length, equal to sizeof r and enough to
        // reach the application code at byte 32. It is silent because a read-only drive may refuse
        // it, and the TOC path below then takes over.
        const uint8_t cmd[10] = {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0};
        uint8_t r[34] = {};
        if (mmc_cmd(periph, cmd, sizeof cmd, r, sizeof r, XC_DATA_IN | XC_SILENT) == 0) {
            di->disc_state = r[2] & 0x3;
            di->last_session_state = (r[2] >> 2) & 0x3;
            if (r[2] & 0x10) di->mmc_cur |= MMC_CAP_BLANKABLE;
            di->first_track_on_disc = r[3];
            // The high bytes of these 16-bit counts sit apart from the low ones, at 9 to 11
            // against 4 to 6. With r[9] = 1 and r[4] = 2 the disc has 258 sessions.
            di->num_sessions = static_cast<uint16_t>(r[9] << 8 | r[4]);
            di->first_track_last_session = static_cast<uint16_t>(r[10] << 8 | r[5]);
            di->last_track_last_session = static_cast<uint16_t>(r[11] << 8 | r[6]);
            di->num_tracks = static_cast<uint16_t>(di->last_track_last_session - di->first_track_last_session + 1);
            di->bg_format_state = r[7] & 0x3;
            // The upper bits of byte 7 tell which optional fields hold data. Each field is copied
            // only together with its valid flag, so readers must test disc_flags before they use
            // the value.
            if (r[7] & 0x80) {
                di->disc_id = be32dec(&r[12]);
                di->disc_flags |= MMC_DFLAGS_DISCIDVALID;
            }
            if (r[7] & 0x40) {
                di->disc_barcode = static_cast<uint64_t>(be32dec(&r[24])) << 32 | be32dec(&r[28]);
                di->disc_flags |= MMC_DFLAGS_BARCODEVALID;
            }
            if (r[7] & 0x20) di->disc_flags |= MMC_DFLAGS_UNRESTRICTED;
            if (r[7] & 0x10) {
                di->application_code = r[32];
                di->disc_flags |= MMC_DFLAGS_APPCODEVALID;
            }
            error = 0;
            goto out;
        }
    }

    // A CD-ROM whose drive gave no disc information. The states and the link penalty are fixed
    // values, as the TOC does not carry them; the session and track numbers come from two TOC
    // requests, and an error of either is returned.
    if (profile == 0x08) {
        di->disc_state = 2;
        di->last_session_state = 2;
        di->bg_format_state = 3;
        di->link_block_penalty = 7;
        auto* toc = static_cast<uint8_t*>(kmem_zalloc(kWorkBuf, KM_SLEEPOK));
        // Format 1 describes sessions: bytes 2 and 3 hold the first and last session number, byte
        // 6 the first track of the last session. Sessions 1 to 3 give 3 - 1 + 1 = 3.
        error = read_toc_raw(periph, 2, 1, 0, toc, 12, 0);
        if (error == 0) {
            di->num_sessions = static_cast<uint16_t>(toc[3] - toc[2] + 1);
            di->first_track_on_disc = toc[2];
            di->first_track_last_session = toc[6];
            // Format 0, header only: bytes 2 and 3 now hold the first and last track number. The
            // request overwrites the session answer, so anything needed from that must have been
            // taken before.
            error = read_toc_raw(periph, 0, 0, 0, toc, 4, 0);
            if (error == 0) {
                di->last_track_last_session = toc[3];
                di->num_tracks = static_cast<uint16_t>(toc[3] - toc[2] + 1);
            }
        }
        kmem_free(toc, kWorkBuf);
    } else if (profile == 0x10) {
        di->disc_state = 2;
        di->last_session_state = 2;
        di->bg_format_state = 3;
        di->link_block_penalty = 16;
        // The TOC header alone is enough here. Each DVD-ROM track is counted as a session of its
        // own, hence equal counts and a last session that starts and ends at the last track;
        // mmc_gettrackinfo_dvdrom numbers sessions the same way.
        uint8_t th[4] = {};
        error = read_toc_raw(periph, 0, 0, 1, th, 4, 0);
        if (error == 0) {
            const uint8_t first = th[2], last = th[3];
            di->first_track_on_disc = first;
            di->first_track_last_session = last;
            di->last_track_last_session = last;
            di->num_sessions = di->num_tracks = static_cast<uint16_t>(last - first + 1);
        }
    } else {
        // Other profiles have no TOC substitute, so a refused disc information request becomes
        // EIO.
        error = EIO;
    }
out:
    kmem_free(buf, kWorkBuf);
    return error;
}

// Decodes the 4-bit control field of a TOC entry and ORs the result into *flags, so the caller
// must start from 0. Control 4 is data; a clear bit 2 means audio, where bit 0 adds pre-emphasis
// and, for DVD only, bit 3 adds four channels. Control 0xc sets neither DATA nor AUDIO.
void control_flags(uint8_t control, bool dvd, uint32_t* flags) {
    if (((control >> 2) & 0x3) == 0x1) *flags |= MMC_TRACKINFO_DATA;
    if ((control & 0x4) == 0) {
        *flags |= MMC_TRACKINFO_AUDIO;
        if (dvd && (control & 0x8)) *flags |= MMC_TRACKINFO_AUDIO_4CHAN;
        if (control & 0x1) *flags |= MMC_TRACKINFO_PRE_EMPH;
    }
}

// Reads the TOC header, then the whole TOC into buf (kTocBuf bytes);
// *total is the bytes of the answer that lie inside the buffer.
int read_whole_toc(struct scsipi_periph* periph, uint8_t byte1, uint8_t format, uint8_t track, bool even,
                   uint8_t* buf, int* total) {
    // Fetches the 4-byte header first, only to learn the length. Both requests are silent, so a
    // failure shows only in the return value.
    int error = read_toc_raw(periph, byte1, format, track, buf, 4, XC_SILENT);
    if (error != 0) return error;
    // The length field does not count its own 2 bytes, hence len + 2 below. The limit of 4094
    // makes the largest accepted answer exactly fill the 4096-byte buffer.
    const int len = static_cast<int>(be16dec(buf));
    if (len > kTocBuf - 2) return ENOBUFS;
    int want = len + 2;
    // Rounds an odd transfer up: a length of 47 gives 49 bytes, and 50 are requested. The spare
    // byte does no harm, as the callers take whole descriptors only.
    if (even) want = (want + 1) & ~1;
    if (want > kTocBuf) want = kTocBuf;
    // Cleared so that whatever a short answer leaves out reads as 0 and not as remains of the
    // header request.
    memset(buf, 0, kTocBuf);
    if ((error = read_toc_raw(periph, byte1, format, track, buf, want, XC_SILENT)) != 0) return error;
    *total = want;
    return 0;
}

// Stands in for READ TRACK INFORMATION on a CD-ROM. It reads the full TOC (format 2) from session
// 1 on and gathers, in one pass over the 11-byte descriptors, the track's start, the next track's
// start and the end of its session. ti->tracknr is the input and is kept.
int mmc_gettrackinfo_cdrom(struct scsipi_periph* periph, struct cd_mmc_track_record* ti) {
    auto* buf = static_cast<uint8_t*>(kmem_zalloc(kTocBuf, KM_SLEEPOK));
    int total = 0;
    int error = read_whole_toc(periph, 2, 2, 1, true, buf, &total);
    if (error == 0) {
        const int track = ti->tracknr;
        // 99 marks the session as not found yet; it is replaced when the wanted track's entry
        // turns up, and entries are matched to the session only after that.
        uint32_t session = 99, start = 0, size = 0, next_start = 0, leadout = 0, session_end = 0, nwa = 0;
        uint32_t flags = 0;
        for (int off = 4; off + 11 <= total; off += 11) {
            const uint8_t* d = buf + off;
            const uint8_t sess = d[0], adr = d[1] >> 4, tno = d[2], point = d[3];
            control_flags(d[1] & 0x0f, false, &flags);
            // Session 0 is what a zeroed, unfilled descriptor shows, and a nonzero track number
            // means the entry is not from the lead-in.
            if (sess == 0 || tno != 0) continue;
            if (adr == 1) {
                // Minute/second/frame to block number, at 75 frames a second and less the 2-second
                // offset of 150 frames: 00:02:00 is block 0, and 10:00:00 is 45000 - 150 = 44850.
                const uint32_t addr = (static_cast<uint32_t>(d[8]) * 60 + d[9]) * 75 + d[10] - 150;
                if (point == track) {
                    session = sess;
                    start = addr;
                }
                if (point == track + 1) {
                    size = addr - start;
                    next_start = addr;
                }
                if (point == 0xa2) leadout = addr;
                // leadout holds the last 0xa2 entry seen, and this line runs again for each later
                // entry of the session, so the lead-out may come before or after the track's own
                // entry.
                if (sess == session) session_end = leadout;
            } else if (adr == 5 && sess == session) {
                nwa = (static_cast<uint32_t>(d[4]) * 60 + d[5]) * 75 + d[6] - 150;
            }
        }
        // The session's end replaces the size for the last track (size still 0) and when the next
        // track lies in a later session. With start 1000, next track 31400 and lead-out 20000, the
        // size drops from 30400 to 19000. A next track in the same session starts before the
        // lead-out, so its smaller size stays.
        if (session_end != 0 && (size == 0 || session_end - start <= size)) {
            size = session_end - start;
            flags |= MMC_TRACKINFO_LRA_VALID;
        }
        if (nwa != 0 && nwa < next_start) flags |= MMC_TRACKINFO_NWA_VALID;
        ti->sessionnr = static_cast<uint16_t>(session);
        ti->track_start = start;
        ti->track_size = size;
        ti->track_mode = 7;
        ti->data_mode = 8;
        ti->free_blocks = 0;
        ti->packet_size = 1;
        // Both addresses are reported as 0 unless their valid flag is set, so the flags have to be
        // complete by here.
        ti->next_writable = (flags & MMC_TRACKINFO_NWA_VALID) ? nwa : 0;
        ti->last_recorded = (flags & MMC_TRACKINFO_LRA_VALID) ? session_end : 0;
        ti->flags = static_cast<uint16_t>(flags);
    }
    kmem_free(buf, kTocBuf);
    return error;
}

// The DVD-ROM counterpart, using format 0 with 8-byte descriptors and plain block addresses, so no
// conversion is needed. Track 0xaa is the lead-out.
int mmc_gettrackinfo_dvdrom(struct scsipi_periph* periph, struct cd_mmc_track_record* ti) {
    auto* buf = static_cast<uint8_t*>(kmem_zalloc(kTocBuf, KM_SLEEPOK));
    int total = 0;
    int error = read_whole_toc(periph, 0, 0, 1, false, buf, &total);
    if (error == 0) {
        const int track = ti->tracknr;
        uint32_t start = 0, size = 0, leadout = 0, flags = 0;
        for (int off = 4; off + 8 <= total; off += 8) {
            const uint8_t* d = buf + off;
            const uint32_t addr = be32dec(d + 4);
            control_flags(d[1] & 0x0f, true, &flags);
            if (d[2] == track) start = addr;
            // Leaves out the 16 blocks before the next track: start 0 and next track 5016 give
            // 5000. The last track, whose number is in header byte 3, has no successor and is
            // measured up to the lead-out instead.
            if (d[2] == track + 1) size = addr - 16 - start;
            if (d[2] == 0xaa) leadout = addr;
        }
        if (track == buf[3]) size = leadout - start;
        ti->sessionnr = static_cast<uint16_t>(track);
        ti->track_start = start;
        ti->track_size = size;
        ti->track_mode = 0;
        ti->data_mode = 8;
        ti->packet_size = 16;
        ti->next_writable = 0;
        ti->free_blocks = 0;
        ti->last_recorded = 0;
        ti->flags = static_cast<uint16_t>(flags);
    }
    kmem_free(buf, kTocBuf);
    return error;
}

// Reads the write parameters page into buf, which must hold kPage5 bytes: an 8-byte mode header,
// then the page at buf + 8. Callers change the fields they need and pass the same buffer to
// mmc_select_page, so the other settings go back as the drive gave them.
int mmc_write_page(struct scsipi_periph* periph, uint8_t* buf) {
    uint8_t cmd[10] = {0x5a, 0x10, 0x05};
    be16enc(&cmd[7], kPage5);
    memset(buf, 0, kPage5);
    return mmc_cmd(periph, cmd, sizeof cmd, buf, kPage5, XC_DATA_IN, 20000);
}

int mmc_select_page(struct scsipi_periph* periph, uint8_t* buf) {
    uint8_t cmd[10] = {0x55, 0x10};
    be16enc(&cmd[7], kPage5);
    buf[0] = buf[1] = 0;  // the mode data length is reserved in a MODE SELECT
    // Keeps only the page code. The top bit (PS) has a meaning in a MODE SENSE answer but is
    // reserved in a MODE SELECT.
    buf[8] &= 0x3f;
    return mmc_cmd(periph, cmd, sizeof cmd, buf, kPage5, XC_DATA_OUT, 20000);
}

// Profiles for which closing a track or session is refused with EINVAL. mmc_do_op also uses it to
// tell these known cases from an unexpected profile, which gets a console message.
bool no_close_profile(uint16_t p) {
    return p == 0x12 || p == 0x1a || p == 0x2a || p == 0x42 || p == 0x43 || p == 0x52;
}

int mmc_do_op(struct cd_unit_state* cd, struct cd_mmc_op_record* op) {
    struct scsipi_periph* periph = cd->sc_periph;
    // The range test relies on the MMC_OP_ values being consecutive between these two. The cache
    // flush is handled next because it alone needs no profile; the other operations refuse profile
    // 0.
    if (op->operation < MMC_OP_SYNCHRONISECACHE || op->operation > MMC_OP_UNCLOSELASTSESSION) return EINVAL;
    if (op->operation == MMC_OP_SYNCHRONISECACHE) return cdcachesync(periph, 0);
    const uint16_t p = op->mmc_profile;
    if (p == 0) return EINVAL;
    switch (op->operation) {
    case MMC_OP_CLOSETRACK:
        if (no_close_profile(p)) return EINVAL;
        return mmc_doclose(periph, op->tracknr, 1);
    case MMC_OP_CLOSESESSION:
    case MMC_OP_FINALISEDISC: {
        const bool close = op->operation == MMC_OP_CLOSESESSION;
        switch (p) {
        case 0x09:
        case 0x0a: {
            uint8_t buf[kPage5];
            if (int error = mmc_write_page(periph, buf); error != 0) return error;
            // On CD-R and CD-RW both operations send the same close function; the top two bits of
            // page byte 3 make the difference. Set, they allow a further session; clear, they make
            // this session the last one. The page must therefore reach the drive before the close.
            buf[8 + 3] &= 0x3f;
            if (close) buf[8 + 3] |= 0xc0;
            if (int error = mmc_select_page(periph, buf); error != 0) return error;
            return mmc_doclose(periph, op->sessionnr, 2);
        }
        case 0x11:
        case 0x13:
        // These profiles have a separate finalise function, 3 here and 6 for the group below, so
        // no mode page is needed.
        case 0x14: return mmc_doclose(periph, op->sessionnr, close ? 2 : 3);
        case 0x1b:
        case 0x2b:
        case 0x41:
        case 0x51: return mmc_doclose(periph, op->sessionnr, close ? 2 : 6);
        default:
            if (no_close_profile(p)) return EINVAL;
            kern::printf("MMC close/finalise passed wrong device type! (%d)\n", p);
            return EINVAL;
        }
    }
    case MMC_OP_RESERVETRACK: return mmc_do_reserve_track(periph, op->extent);
    case MMC_OP_RESERVETRACK_NWA: {
        uint32_t extent = op->extent;
        switch (p) {
        case 0x09:
            // The result must stay above 0, and the unsigned subtraction must not wrap: 152 is
            // refused, 153 reserves 1 block, 1000 reserves 848.
            if (extent <= 152) return EINVAL;
            extent -= 152;
            break;
        case 0x11:
        case 0x1b:
        case 0x2b:
            if (extent % 16 != 0) return EINVAL;
            extent -= 16;
            break;
        case 0x41:
        case 0x51:
            if (extent % 32 != 0) return EINVAL;
            extent -= 32;
            break;
        default: return EINVAL;
        }
        // Hands the reduced size back to the caller, before the command is sent and so even if it
        // fails.
        op->extent = extent;
        return mmc_do_reserve_track(periph, extent);
    }
    case MMC_OP_UNRESERVETRACK:
        kern::printf("mmc_do_op: unhandled operation %d\n", op->operation);
        return EINVAL;
    case MMC_OP_REPAIRTRACK: {
        uint8_t cmd[10] = {0x58};
        be16enc(&cmd[4], op->tracknr);
        return mmc_cmd(periph, cmd, sizeof cmd, nullptr, 0, XC_DATA_OUT);
    }
    default: return EINVAL;
    }
}

// Reads the write parameters page, changes it and writes it back, for CD media only; other classes
// need nothing and succeed at once. *wp may change too, since an existing track can override the
// caller's modes and block count.
int mmc_setup_writeparams(struct cd_unit_state* cd, struct cd_mmc_write_params_record* wp) {
    struct scsipi_periph* periph = cd->sc_periph;
    if (wp->mmc_class != MMC_CLASS_CD) return 0;
    uint8_t buf[kPage5];
    if (int error = mmc_write_page(periph, buf); error != 0) return error;
    uint8_t* pg = buf + 8;
    pg[2] &= 0xf0;
    // Page length 50: with the 2-byte page header and the 8-byte mode header this makes the 60
    // bytes of kPage5.
    pg[1] = 0x32;
    // Returning here leaves the drive's settings alone, as only the local copy has been changed so
    // far.
    if (wp->track_mode < 1 || wp->track_mode > 15 || (wp->data_mode != 1 && wp->data_mode != 2)) return EINVAL;
    if (wp->tracknr != 0) {
        struct cd_mmc_track_record ti = {};
        ti.tracknr = wp->tracknr;
        if (int error = mmc_gettrackinfo(periph, &ti); error != 0) return error;
        // A track that already holds data dictates its own modes; a blank one takes the caller's.
        // The packet size comes from the track in both cases.
        if ((ti.flags & MMC_TRACKINFO_BLANK) == 0) {
            wp->track_mode = ti.track_mode;
            wp->data_mode = ti.data_mode;
        }
        wp->blockingnr = ti.packet_size;
    }
    // Keeps bit 4 as the drive had it, allows a further session and puts in the track mode. With
    // an old value of 0x10 and track mode 4 this gives 0xd4, or 0xf4 once the fixed-packet bit is
    // added below.
    pg[3] = static_cast<uint8_t>((pg[3] & 0x10) | 0xc0 | (wp->track_mode & 0x0f));
    pg[4] = static_cast<uint8_t>((pg[4] & 0xf0) | (wp->data_mode == 1 ? 8 : 10));
    pg[8] = wp->data_mode == 1 ? 0 : 0x20;
    // Sequential media get variable packets, with buffer underrun protection where linking costs
    // no blocks. Anything else gets fixed packets, whose size must then be set at page byte 10.
    if (wp->mmc_cur & MMC_CAP_SEQUENTIAL) {
        if (wp->mmc_cur & MMC_CAP_ZEROLINKBLK) pg[2] |= 0x40;
    } else {
        pg[3] |= 0x20;
        be32enc(&pg[10], wp->blockingnr);
    }
    return mmc_select_page(periph, buf);
}

int dvd_read_struct(struct cd_unit_state* cd, struct dvd_struct_record* s) {
    struct scsipi_periph* periph = cd->sc_periph;
    uint8_t cmd[12] = {0xad};
    switch (s->format) {
    case DVD_STRUCT_PHYSICAL: {
        // A 4-byte header and four 20-byte layer slots: 4 + 4 * 20 = 84. Slot 3 starts at 64 and
        // ends with the buffer. Slots the drive does not fill decode as zeros.
        uint8_t r[84] = {};
        cmd[6] = s->layer;
        cmd[7] = 0;
        be16enc(&cmd[8], sizeof r);
        if (int error = mmc_cmd(periph, cmd, sizeof cmd, r, sizeof r, XC_DATA_IN); error != 0) return error;
        for (int i = 0; i < 4; i++) {
            const uint8_t* slot = &r[4 + 20 * i];
            struct dvd_layer_record* l = &s->u.layers[i];
            memset(l, 0, sizeof *l);
            l->book_type_version = slot[0];
            l->disc_size_rate = slot[1];
            l->layer_info = slot[2] & 0x7f;
            l->density = slot[3];
            l->bca = slot[16] >> 7;
            l->start_sector = be32dec(&slot[4]);
            l->end_sector = be32dec(&slot[8]);
            l->end_sector_l0 = be32dec(&slot[12]);
        }
        return 0;
    }
    case DVD_STRUCT_BCA: {
        uint8_t r[192] = {};
        cmd[7] = 3;
        be16enc(&cmd[8], sizeof r);
        if (int error = mmc_cmd(periph, cmd, sizeof cmd, r, sizeof r, XC_DATA_IN); error != 0) return error;
        const int len = static_cast<int>(be16dec(r));
        s->u.data.length = len;
        // 188 is the 192-byte buffer less its 4-byte header, so the copy cannot read past r.
        if (len < 12 || len > 188) return EIO;
        memcpy(s->u.data.value, &r[4], static_cast<size_t>(len));
        return 0;
    }
    case DVD_STRUCT_MANUFACT: {
        // A 4-byte header and up to 2048 bytes of data, which is why a length above 2048 is turned
        // into EIO. The buffer comes from the heap, being large for a kernel stack, and is freed
        // on success and failure alike.
        constexpr size_t kLen = 2052;
        auto* r = static_cast<uint8_t*>(kmem_zalloc(kLen, KM_SLEEPOK));
        if (r == nullptr) return EIO;
        cmd[7] = 4;
        be16enc(&cmd[8], kLen);
        int error = mmc_cmd(periph, cmd, sizeof cmd, r, kLen, XC_DATA_IN);
        if (error == 0) {
            const int len = static_cast<int>(be16dec(r));
            s->u.data.length = len;
            if (len > 2048)
                error = EIO;
            else
                memcpy(s->u.data.value, &r[4], static_cast<size_t>(len));
        }
        kmem_free(r, kLen);
        return error;
    }
    default: return EINVAL;
    }
}

}  // namespace

extern "C" {

// func goes into byte 2 (1 track, 2 session, 3 or 6 finalise in mmc_do_op) and number into bytes 4
// and 5. The immediate bit stays clear, so the command ends only when the drive has finished,
// hence 120 seconds instead of the usual 30.
int mmc_doclose(struct scsipi_periph* periph, int number, int func) {
    uint8_t cmd[10] = {0x5b};
    cmd[2] = static_cast<uint8_t>(func);
    be16enc(&cmd[4], static_cast<uint32_t>(number));
    return mmc_cmd(periph, cmd, sizeof cmd, nullptr, 0, XC_DATA_OUT, 120000);
}

// RESERVE TRACK; extent is the size in blocks, stored as 32 bits at bytes 5 to 8.
int mmc_do_reserve_track(struct scsipi_periph* periph, uint32_t extent) {
    uint8_t cmd[10] = {0x53};
    be32enc(&cmd[5], extent);
    return mmc_cmd(periph, cmd, sizeof cmd, nullptr, 0, XC_DATA_OUT);
}

// Asks the drive by track number (address type 1 in byte 1). ti->tracknr is the input: it goes
// into the command before *ti is cleared, and on success the drive's own number replaces it. If
// the command fails, *ti is still intact for the TOC fallbacks, which need that number.
int mmc_gettrackinfo(struct scsipi_periph* periph, struct cd_mmc_track_record* ti) {
    uint8_t cmd[10] = {0x52, 1};
    be16enc(&cmd[4], ti->tracknr);
    cmd[8] = 36;
    uint8_t r[36] = {};
    if (mmc_cmd(periph, cmd, sizeof cmd, r, sizeof r, XC_DATA_IN | XC_SILENT) == 0) {
        memset(ti, 0, sizeof *ti);
        // The length leaves out its own 2 bytes, so above 32 the answer reaches byte 33 and holds
        // the high bytes of both numbers. Shorter answers from older drives carry 8-bit numbers
        // only.
        if (be16dec(r) > 32) {
            ti->tracknr = static_cast<uint16_t>(r[32] << 8 | r[2]);
            ti->sessionnr = static_cast<uint16_t>(r[33] << 8 | r[3]);
        } else {
            ti->tracknr = r[2];
            ti->sessionnr = r[3];
        }
        ti->track_mode = r[5] & 0x0f;
        ti->data_mode = r[6] & 0x0f;
        uint32_t f = 0;
        if (r[5] & 0x10) f |= MMC_TRACKINFO_COPY;
        if (r[5] & 0x20) f |= MMC_TRACKINFO_DAMAGED;
        if (r[6] & 0x10) f |= MMC_TRACKINFO_FIXED_PACKET;
        if (r[6] & 0x20) f |= MMC_TRACKINFO_INCREMENTAL;
        if (r[6] & 0x40) f |= MMC_TRACKINFO_BLANK;
        if (r[6] & 0x80) f |= MMC_TRACKINFO_RESERVED;
        // The addresses below are copied whether or not these two bits are set, so callers must
        // test the flags before using next_writable or last_recorded.
        if (r[7] & 0x01) f |= MMC_TRACKINFO_NWA_VALID;
        if (r[7] & 0x02) f |= MMC_TRACKINFO_LRA_VALID;
        if (((r[5] >> 2) & 0x3) == 0x1) f |= MMC_TRACKINFO_DATA;
        if ((r[5] & 0x04) == 0) {
            f |= MMC_TRACKINFO_AUDIO;
            if (r[5] & 0x08) f |= MMC_TRACKINFO_AUDIO_4CHAN;
            if (r[5] & 0x01) f |= MMC_TRACKINFO_PRE_EMPH;
        }
        ti->flags = static_cast<uint16_t>(f);
        ti->track_start = be32dec(&r[8]);
        ti->next_writable = be32dec(&r[12]);
        ti->free_blocks = be32dec(&r[16]);
        ti->packet_size = be32dec(&r[20]);
        ti->track_size = be32dec(&r[24]);
        ti->last_recorded = be32dec(&r[28]);
        return 0;
    }
    // The drive refused the command. Only CD-ROM and DVD-ROM can be answered from the TOC; other
    // profiles give EIO.
    uint16_t profile = 0;
    if (int error = get_profile(periph, &profile); error != 0) return error;
    if (profile == 0x08) return mmc_gettrackinfo_cdrom(periph, ti);
    if (profile == 0x10) return mmc_gettrackinfo_dvdrom(periph, ti);
    return EIO;
}

// data must point to the record that belongs to cmd, as each case casts it without a check.
// EPASSTHROUGH tells the caller that the request is not served here, as opposed to having failed.
int cd_mmc_ioctl(struct cd_unit_state* cd, unsigned long cmd, void* data, int, struct lwp*) {
    switch (cmd) {
    case MMCCTL_GET_DISC_INFO: return mmc_getdiscinfo(cd, static_cast<struct cd_mmc_disc_record*>(data));
    case MMCCTL_GET_TRACK_INFO:
        return mmc_gettrackinfo(cd->sc_periph, static_cast<struct cd_mmc_track_record*>(data));
    case MMCCTL_OP: return mmc_do_op(cd, static_cast<struct cd_mmc_op_record*>(data));
    case MMCCTL_SET_WRITE_PARAMS:
        return mmc_setup_writeparams(cd, static_cast<struct cd_mmc_write_params_record*>(data));
    case DVDCTL_READ_STRUCT: return dvd_read_struct(cd, static_cast<struct dvd_struct_record*>(data));
    default: return EPASSTHROUGH;
    }
}

}  // extern "C"
