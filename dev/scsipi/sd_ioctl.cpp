// The SCSI disk driver's parameter and control side: sizing (READ
// CAPACITY 10/16, READ FORMAT CAPACITIES, mode pages 4, 5 and 6, a
// fabricated geometry as the last resort), the default label and label
// reading, the sense hook, sdioctl, the caching page and cache flushes.
//
// Device answers are outside input: every mode page is read into a zeroed
// buffer larger than anything the offsets it announces can reach, and
// lengths are checked against what was asked for.

#include <machine/intr.h>

#include "dev/dkwedge/dk_ioctl.h"
#include "dev/scsipi/sdvar.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/dkwedge.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/systm.h"

namespace {

// Every command this code builds itself gets this retry count. The three time limits differ by
// command: the shortest for mode pages, a longer one for capacity queries and the longest for a
// cache flush.
constexpr int SDRETRIES = 4;
constexpr int SD_MODE_TIMEOUT = 6000;
constexpr int SD_CAP_TIMEOUT = 20000;
constexpr int SD_FLUSH_TIMEOUT = 100000;
// The caching page whole: its header and 18 bytes of parameters.
constexpr size_t kCachePage = 20;
constexpr int DKTYPE_SCSI = 4;
constexpr int DKTYPE_ATAPI = 13;

// Mode sense buffers: a 10-byte header, up to 255 bytes of block
// descriptors announced by a 6-byte header, and the largest page asked
// for, with room to spare for offsets the device makes up.
constexpr size_t kModeBuf = 8 + 255 + 64;

// The cast comes before the shift because p[0] alone would promote to int, where a shift by 32 is
// undefined. Bytes 01 00 00 00 02 give 0x100000002.
inline uint64_t be40(const uint8_t* p) { return static_cast<uint64_t>(p[0]) << 32 | be32dec(p + 1); }

// A fixed list, not a power-of-two test: 8192 is refused just as 520 is.
bool accepted_blksize(uint32_t len) {
    switch (len) {
    case 256:
    case 512:
    case 1024:
    case 2048:
    case 4096: return true;
    default: return false;
    }
}

// Where the page starts in a mode sense answer: after the header and the
// block descriptors it announces.
size_t mode_page_offset(const uint8_t* buf, int big) {
    // The long header's descriptor length is 16 bits, so the result can run far past kModeBuf;
    // callers compare it with a limit before they form a pointer. The short form cannot exceed 4 +
    // 255 = 259. With one 8-byte descriptor the page starts at 12 (short) or 16 (long).
    if (big) return 8 + be16dec(buf + 6);
    return 4 + static_cast<size_t>(buf[3]);
}

// The ANSI version is a SCSI bus's notion: packet drives report none
// (their periphs keep version 0) yet take SYNCHRONIZE CACHE and the
// caching page, and one that does not says so with ILLEGAL REQUEST.
bool sd_scsi_version_below(const struct sd_softc* sd, int version) {
    const struct scsipi_periph* periph = sd->sc_periph;
    return SCSIPI_BUSTYPE_BUSTYPE(periph->periph_channel->chan_bustype->bustype_type) == SCSIPI_BUSTYPE_SCSI &&
           periph->periph_version < version;
}

bool sd_removable(const struct sd_softc* sd) { return (sd->sc_periph->periph_flags & PF_REMOVABLE) != 0; }

// The flush's outcome as its callers see it: the completion has already
// settled SD_DIRTY; a flush that never ran leaves SD_FLUSHING behind.
int sd_flush_and_settle(struct sd_softc* sd, int flags) {
    const int error = sd_flush(sd, flags);
    if (error != 0) {
        splbio_scope bio;
        // Both flags go together, under splbio, so that the next flush does not start with a stale
        // SD_WRITE_IN_FLUSH. On success nothing is touched here.
        sd->flags &= ~(SD_FLUSHING | SD_WRITE_IN_FLUSH);
    }
    return error;
}

// Installs a label in core and, for the two "W" requests, also writes it to the disk. The write
// goes through the raw partition of the unit, whichever partition the request came in on.
int sd_setlabel(struct sd_softc* sd, dev_t dev, unsigned long cmd, void* addr) {
    const bool old = cmd == ODIOCSDINFO || cmd == ODIOCWDINFO;
    struct disklabel* newlabel = static_cast<struct disklabel*>(addr);
    if (old) {
        // An old-style request carries only DISKLABEL_OLD_SIZE bytes. Copying them into a zeroed
        // full-size label keeps setdisklabel from reading past the caller's record and makes the
        // extra fields zero. The allocation may fail, and it is done before the lock is taken so
        // that the early return has nothing to undo.
        newlabel = static_cast<struct disklabel*>(kmem_zalloc(sizeof(struct disklabel), KM_NONBLOCK));
        if (newlabel == nullptr) return EIO;
        memcpy(newlabel, addr, DISKLABEL_OLD_SIZE);
    }
    mutex_enter(&sd->sc_dk.dk_openlock);
    // SD_LABELLING is set and cleared inside dk_openlock and spans both the in-core change and the
    // write through sdstrategy. No return may be added between here and the clearing below.
    sd->flags |= SD_LABELLING;
    int error = setdisklabel(sd->sc_dk.dk_label, newlabel, 0, sd->sc_dk.dk_cpulabel);
    if (error == 0 && (cmd == DIOCWDINFO || cmd == ODIOCWDINFO))
        error = writedisklabel(MAKEDISKDEV(static_cast<uint32_t>(bdevsw_lookup_major(&sd_bdevsw)), DISKUNIT(dev),
                                           RAW_PART),
                               sdstrategy, sd->sc_dk.dk_label, sd->sc_dk.dk_cpulabel);
    sd->flags &= ~SD_LABELLING;
    mutex_exit(&sd->sc_dk.dk_openlock);
    if (old) kmem_free(newlabel, sizeof(struct disklabel));
    return error;
}

// The requests a unit without its medium still answers (on the raw
// partition): door, eject, cache, queue strategy and pass-through.
bool sd_nomedia_ok(unsigned long cmd) {
    // sdioctl consults this only while PF_MEDIA_LOADED is clear. Reading and setting the cache
    // bits is allowed then, but DIOCCACHESYNC is not listed and so is refused, as are label and
    // wedge requests.
    switch (cmd) {
    case DIOCWLABEL:
    case DIOCEJECT:
    case ODIOCEJECT:
    case DIOCLOCK:
    case DIOCKLABEL:
    case DIOCGCACHE:
    case DIOCSCACHE:
    case DIOCGSTRATEGY:
    case DIOCSSTRATEGY:
    case 0xc0605101UL:  // send a command
    case 0x40105104UL:  // identify
    case 0x400c5104UL:  // identify, older record
    case 0x80045102UL:  // debug level
        return true;
    default: return false;
    }
}

}  // namespace

extern "C" {

// Returns the number of blocks, or 0 for any failure. *blksize is written only together with a
// nonzero count and is not checked here; callers pass it to sd_validate_blksize.
uint64_t sd_read_capacity(struct scsipi_periph* periph, int* blksize, int flags) {
    auto* buf = static_cast<uint8_t*>(kmem_zalloc(32, KM_SLEEPOK));
    if (buf == nullptr) return 0;
    uint64_t blocks = 0;
    uint8_t cmd[16] = {SCSI_READ_CAPACITY_10};
    if (scsipi_command(periph, cmd, 10, buf, 8, SDRETRIES, SD_CAP_TIMEOUT, nullptr,
                       flags | XC_DATA_IN | XC_SILENT) == 0) {
        const uint32_t last = be32dec(buf);
        // The drive reports its last block address, not a count. All ones in the 10-byte answer
        // means the address does not fit in 32 bits, so the 16-byte command has to be asked.
        if (last != 0xffffffffu) {
            *blksize = static_cast<int>(be32dec(buf + 4));
            // Widened before adding one: last address 1999 gives 2000 blocks, and 0xfffffffe gives
            // 0xffffffff.
            blocks = static_cast<uint64_t>(last) + 1;
        } else {
            // Buffer and command are both reused, so leftovers of the first exchange are wiped
            // before the second is built.
            memset(buf, 0, 32);
            memset(cmd, 0, sizeof cmd);
            cmd[0] = SCSI_SERVICE_ACTION_IN_16;
            cmd[1] = SRC16_SERVICE_ACTION;
            cmd[13] = 32;  // allocation length, bytes 10-13
            if (scsipi_command(periph, cmd, 16, buf, 32, SDRETRIES, SD_CAP_TIMEOUT, nullptr,
                               flags | XC_DATA_IN | XC_SILENT) == 0) {
                const uint64_t last16 = be64dec(buf);
                // A last address of all ones leaves no count.
                if (last16 != ~uint64_t{0}) {
                    *blksize = static_cast<int>(be32dec(buf + 8));
                    blocks = last16 + 1;
                }
            }
        }
    }
    kmem_free(buf, 32);
    return blocks;
}

// Returns 1 for an accepted size and 0 otherwise; it does not substitute the default itself. With
// a null periph it stays quiet, which lets callers try one source, fall back to another, and
// complain only about the last one.
int sd_validate_blksize(struct scsipi_periph* periph, int len) {
    if (len > 0 && accepted_blksize(static_cast<uint32_t>(len))) return 1;
    if (periph != nullptr) {
        periph->periph_channel->chan_bustype->bustype_printaddr(periph);
        const u_int u = static_cast<u_int>(len);
        // A power of two outside the list, such as 8192, is "unsupported"; anything else, such as
        // 520 or 0, is "preposterous".
        kern::printf("%s sector size: 0x%x.  Defaulting to %d bytes.\n",
                     (u != 0 && (u & (u - 1)) == 0) ? "unsupported" : "preposterous", u, SD_DEFAULT_BLKSIZE);
    }
    return 0;
}

// size counts what is wanted after the header; the 4 or 8 header bytes are added here, so the
// buffer must have room for size + 8. *big tells the caller which header layout came back and must
// be handed on to mode_page_offset.
int sd_mode_sense(struct sd_softc* sd, uint8_t byte2, void* sense, size_t size, int page, int flags, int* big) {
    struct scsipi_periph* periph = sd->sc_periph;
    // PQ_NOBIGMODESENSE wins when a device carries both quirks.
    if ((periph->periph_quirks & PQ_ONLYBIG) && (periph->periph_quirks & PQ_NOBIGMODESENSE) == 0) {
        *big = 1;
        return scsipi_mode_sense_big(periph, byte2, page, sense, static_cast<int>(size + 8), flags, SDRETRIES,
                                     SD_MODE_TIMEOUT);
    }
    *big = 0;
    return scsipi_mode_sense(periph, byte2, page, sense, static_cast<int>(size + 4), flags, SDRETRIES,
                             SD_MODE_TIMEOUT);
}

// Takes heads and cylinders from mode page 4 and works out the sectors from dp->disksize, which
// must therefore be set first. A nonzero return may leave dp partly overwritten, so the caller has
// to fill the geometry from elsewhere.
int sd_get_parms_page4(struct sd_softc* sd, struct disk_parms* dp, int flags) {
    uint8_t buf[kModeBuf] = {};
    int big;
    // Byte 0x08 asks the drive to leave out block descriptors. If it refuses, the second try
    // allows them and asks for 8 bytes more, room for one descriptor.
    int error = sd_mode_sense(sd, 0x08, buf, 24, 4, flags | XC_SILENT, &big);
    if (error != 0) {
        memset(buf, 0, sizeof buf);
        error = sd_mode_sense(sd, 0, buf, 32, 4, flags | XC_SILENT, &big);
        if (error != 0) return error;
    }
    // The page must start within the first 24 bytes; the buffer holds
    // everything from there that is read.
    const size_t off = mode_page_offset(buf, big);
    if (off > 24) return ERESTART;
    const uint8_t* pg = buf + off;
    // The top two bits of the first page byte are flags, not part of the page code. A drive that
    // answers with a different page is turned down here.
    if ((pg[0] & 0x3f) != 4) return ERESTART;
    dp->cyls = be24dec(pg + 2);
    dp->heads = pg[5];
    // Also guards the division below against a zero divisor.
    if (dp->cyls == 0 || dp->heads == 0) return ERESTART;
    // Rounded down to whole sectors: 4194304 blocks over 16 heads and 4096 cylinders give 64 per
    // track.
    dp->sectors = static_cast<uint32_t>(dp->disksize / (static_cast<uint64_t>(dp->heads) * dp->cyls));
    dp->rot_rate = be16dec(pg + 20);
    // A short answer leaves these bytes zero, because the buffer was cleared, and ends up with the
    // default too.
    if (dp->rot_rate == 0) dp->rot_rate = 3600;
    return 0;
}

// Page 5 carries its own sectors per track, so unlike page 4 nothing is derived from the disk
// size. Descriptors are never suppressed here; the second try only asks for 8 bytes more.
int sd_get_parms_page5(struct sd_softc* sd, struct disk_parms* dp, int flags) {
    uint8_t buf[kModeBuf] = {};
    int big;
    int error = sd_mode_sense(sd, 0, buf, 32, 5, flags, &big);
    if (error != 0) {
        memset(buf, 0, sizeof buf);
        error = sd_mode_sense(sd, 0, buf, 40, 5, flags, &big);
        if (error != 0) return error;
    }
    const size_t off = mode_page_offset(buf, big);
    // With the start held to 16, the furthest read below, bytes 28 and 29 of the page, ends at
    // byte 46 of the buffer.
    if (off > 16) return ERESTART;
    const uint8_t* pg = buf + off;
    if ((pg[0] & 0x3f) != 5) return ERESTART;
    dp->heads = pg[4];
    dp->sectors = pg[5];
    dp->cyls = be16dec(pg + 8);
    if (dp->heads == 0 || dp->cyls == 0 || dp->sectors == 0) return ERESTART;
    dp->rot_rate = be16dec(pg + 28);
    if (dp->rot_rate == 0) dp->rot_rate = 3600;
    return 0;
}

// Fills dp and reports SDP_OK, SDP_OFFLINE or SDP_UNFORMATTED. The order matters: the block count
// comes first, then the block size, then the geometry, since page 4 and the made-up geometry both
// divide dp->disksize.
int sd_get_parms(struct sd_softc* sd, struct disk_parms* dp, int flags) {
    struct scsipi_periph* periph = sd->sc_periph;
    int blksize = 0;
    uint64_t blocks;

    if (sd->type == T_SIMPLE_DIRECT) {
        dp->blksize = SD_DEFAULT_BLKSIZE;
        blocks = sd_read_capacity(periph, &blksize, flags);
        if (blocks == 0) return SDP_OFFLINE;
        uint8_t buf[kModeBuf] = {};
        // 4-byte header and the 13-byte page, block descriptors off.
        if (scsipi_mode_sense(periph, 0x08, 6, buf, 17, flags, SDRETRIES, SD_MODE_TIMEOUT) != 0) return SDP_OFFLINE;
        // The short mode sense was called directly, so the header is the 4-byte one whatever the
        // quirks say.
        const size_t off = mode_page_offset(buf, 0);
        const uint8_t* pg = buf + off;  // off <= 4 + 255: inside buf with the page
        dp->blksize = static_cast<uint32_t>(blksize);
        // The capacity answer's block size is preferred. Only if it is not acceptable does the
        // page's own field count, and only that second check prints a complaint.
        if (!sd_validate_blksize(nullptr, blksize)) {
            dp->blksize = be16dec(pg + 3);
            if (!sd_validate_blksize(periph, static_cast<int>(dp->blksize))) dp->blksize = SD_DEFAULT_BLKSIZE;
        }
        dp->heads = 64;
        dp->sectors = 32;
        dp->cyls = static_cast<uint32_t>(blocks / (64 * 32));
        const uint64_t pgblocks = be40(pg + 5);
        dp->disksize = pgblocks;
        // When the two counts differ, the capacity answer wins, but only if the page's count fits
        // in 32 bits. A page count of 0x100000000 or more is kept as it is.
        if ((pgblocks >> 32) == 0 && pgblocks != blocks) {
            kern::printf("RBC size: mode sense=%llu, get cap=%llu\n", static_cast<unsigned long long>(pgblocks),
                         static_cast<unsigned long long>(blocks));
            dp->disksize = blocks;
        }
        dp->disksize512 = dp->disksize * dp->blksize / DEV_BSIZE;
        disk_blocksize(&sd->sc_dk, static_cast<int>(dp->blksize));
        return SDP_OK;
    }

    blocks = sd_read_capacity(periph, &blksize, flags);
    if (blocks == 0) {
        // Room for the 4-byte list header and one 8-byte descriptor: block count in bytes 4-7,
        // type in byte 8, block length in bytes 9-11.
        uint8_t cap[12] = {};
        uint8_t cmd[12] = {SCSI_READ_FORMAT_CAPACITIES};
        cmd[8] = sizeof cap;  // allocation length, bytes 7-8
        const int error = scsipi_command(periph, cmd, sizeof cmd, cap, sizeof cap, SDRETRIES, SD_CAP_TIMEOUT,
                                         nullptr, flags | XC_DATA_IN);
        // EFTYPE is what sd_interpret_sense returns for a medium error with code 0x31/0x00.
        if (error == EFTYPE) return SDP_UNFORMATTED;
        // Byte 3 is the length of the descriptor list; zero means there is no descriptor to read.
        if (error != 0 || cap[3] == 0) return SDP_OFFLINE;
        // The low two bits give the descriptor type: 1 is unformatted media, 3 is no medium. Other
        // values go on to the block count.
        switch (cap[8] & 0x03) {
        case 1: return SDP_UNFORMATTED;
        case 3: return SDP_OFFLINE;
        default: break;
        }
        blocks = be32dec(cap + 4);
        if (blocks == 0) return SDP_OFFLINE;
        blksize = static_cast<int>(be24dec(cap + 9));
    }

    if (!sd_validate_blksize(nullptr, blksize)) {
        uint8_t buf[kModeBuf] = {};
        int big;
        // The page itself is not wanted here, only the block descriptor in front of it, whose last
        // three bytes hold the block length. Failure is not fatal: the old blksize falls through
        // to the check below.
        if (sd_mode_sense(sd, 0, buf, 8, 0, flags | XC_SILENT, &big) == 0) {
            const uint32_t bdlen = big ? be16dec(buf + 6) : buf[3];
            const size_t hdr = big ? 8 : 4;
            if (bdlen >= 8) blksize = static_cast<int>(be24dec(buf + hdr + 5));
        }
    }
    if (!sd_validate_blksize(periph, blksize)) blksize = SD_DEFAULT_BLKSIZE;

    dp->blksize = static_cast<uint32_t>(blksize);
    dp->disksize = blocks;
    // The same size in DEV_BSIZE units: with 512-byte units, 1000 blocks of 2048 bytes become
    // 4000.
    dp->disksize512 = blocks * static_cast<uint64_t>(blksize) / DEV_BSIZE;
    disk_blocksize(&sd->sc_dk, blksize);

    bool have_geom = false;
    if (sd->type != T_OPTICAL) {
        // Removable units try page 5 first, fixed ones page 4. The || stops at the first page that
        // works, so the other is not requested and cannot overwrite its values.
        if (sd_removable(sd))
            have_geom = sd_get_parms_page5(sd, dp, flags) == 0 || sd_get_parms_page4(sd, dp, flags) == 0;
        else
            have_geom = sd_get_parms_page4(sd, dp, flags) == 0 || sd_get_parms_page5(sd, dp, flags) == 0;
    }
    if (!have_geom) {
        kern::printf("%s: fabricating a geometry\n", device_xname(sd->sc_dev));
        struct scsipi_adapter* adapt = periph->periph_channel->chan_adapter;
        // The adapter gets the first chance to supply a geometry. Without a hook, or when it
        // returns 0, 64 heads and 32 sectors make 2048 blocks a cylinder, so 4194304 blocks become
        // 2048 cylinders; a remainder is dropped.
        if (adapt->adapt_getgeom == nullptr ||
            adapt->adapt_getgeom(periph, dp, static_cast<unsigned long>(dp->disksize)) == 0) {
            dp->heads = 64;
            dp->sectors = 32;
            dp->cyls = static_cast<uint32_t>(dp->disksize / (64 * 32));
        }
        dp->rot_rate = 3600;
    }

    struct disk_geom* dg = &sd->sc_dk.dk_geom;
    memset(dg, 0, sizeof *dg);
    dg->sectors_per_unit = dp->disksize;
    dg->sector_size = dp->blksize;
    dg->sectors_per_track = dp->sectors;
    dg->tracks_per_cylinder = dp->heads;
    dg->cylinders_per_unit = dp->cyls;
    // Called last, once dk_geom is completely filled in.
    disk_set_info(sd->sc_dev, &sd->sc_dk, nullptr);
    return SDP_OK;
}

// Builds a label from sd->params alone, without touching the device, so the parameters must have
// been read before. Only the raw partition is described, and it spans the whole unit.
void sdgetdefaultlabel(struct sd_softc* sd, struct disklabel* lp) {
    memset(lp, 0, sizeof *lp);
    const struct disk_parms* dp = &sd->params;
    lp->d_sector_size = dp->blksize;
    lp->d_tracks_per_cylinder = dp->heads;
    lp->d_sectors_per_track = dp->sectors;
    lp->d_cylinders = dp->cyls;
    lp->d_sectors_per_cylinder = dp->heads * dp->sectors;
    switch (SCSIPI_BUSTYPE_BUSTYPE(sd->sc_periph->periph_channel->chan_bustype->bustype_type)) {
    case SCSIPI_BUSTYPE_SCSI: lp->d_drive_type = DKTYPE_SCSI; break;
    case SCSIPI_BUSTYPE_ATAPI: lp->d_drive_type = DKTYPE_ATAPI; break;
    default: break;
    }
    memcpy(lp->d_type_name, sd->name, sizeof lp->d_type_name);
    memcpy(lp->d_pack_name, "fictitious", sizeof "fictitious");
    // The label's size field has 32 bits. A larger disk is clamped to 0xffffffff instead of
    // wrapping to a small number, and the raw partition below inherits the clamp.
    lp->d_sectors_per_unit = dp->disksize > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(dp->disksize);
    lp->d_rpm = static_cast<uint16_t>(dp->rot_rate);
    lp->d_interleave = 1;
    lp->d_flags = sd_removable(sd) ? D_REMOVABLE : 0;
    lp->d_partitions[RAW_PART].p_offset = 0;
    lp->d_partitions[RAW_PART].p_size = lp->d_sectors_per_unit;
    lp->d_partitions[RAW_PART].p_fs_type = FS_UNUSED;
    lp->d_partition_count = RAW_PART + 1;
    lp->d_magic = DISKMAGIC;
    lp->d_magic2 = DISKMAGIC;
    // Computed after all other fields are set, since it covers them; a field changed later makes
    // it stale.
    lp->d_checksum = dkcksum(lp);
}

// Puts the default label in place first, so that readdisklabel has a sector size and a raw
// partition to work with when it reads through sdstrategy.
int sdgetdisklabel(struct sd_softc* sd) {
    struct disklabel* lp = sd->sc_dk.dk_label;
    memset(sd->sc_dk.dk_cpulabel, 0, sizeof *sd->sc_dk.dk_cpulabel);
    sdgetdefaultlabel(sd, lp);
    if (lp->d_sectors_per_cylinder == 0) lp->d_sectors_per_cylinder = 100;
    // Success is a null pointer; anything else is the message to print.
    if (const char* errstring = readdisklabel(sd_labeldev(sd), sdstrategy, lp, sd->sc_dk.dk_cpulabel);
        errstring != nullptr) {
        aprint_error_dev(sd->sc_dev, "%s\n", errstring);
        return EIO;
    }
    return 0;
}

// Looks at a failed command's sense before the generic code does. SCSIPI_SENSE_PASS leaves the
// decision to the generic interpreter, ERESTART asks for the command to be retried, and another
// value is the command's error.
int sd_interpret_sense(struct scsipi_xfer* xs) {
    struct scsipi_periph* periph = xs->xs_periph;
    const struct scsi_sense_data* sense = &xs->sense.scsi_sense;
    auto* sd = static_cast<struct sd_softc*>(device_private(periph->periph_dev));

    // Set further down while this function restarts the pack. Without this test, a start command
    // that failed with the same sense would lead to another start from inside the first.
    if (periph->periph_flags & PF_RECOVERING) return SCSIPI_SENSE_PASS;
    // A packet drive's short sense word has no fields to look at.
    if (xs->error != XE_SENSE) return SCSIPI_SENSE_PASS;

    const uint8_t key = SSD_SENSE_KEY(sense->flags);
    // Invalid field in the command: the drive has no lockable door. This is tested before the
    // media check below, so it also works with no medium loaded.
    if (xs->cmd != nullptr && xs->cmd[0] == SCSI_PREVENT_ALLOW && key == SKEY_ILLEGAL_REQUEST &&
        sense->asc == 0x24 && sense->ascq == 0x00) {
        // The ATAPI bus type asks again from the generic interpreter: the
        // flag set the first time keeps the message to one.
        if ((xs->xs_control & (XC_SILENT | XC_IGN_ILLEGAL_REQ)) == 0) {
            periph->periph_channel->chan_bustype->bustype_printaddr(periph);
            kern::printf("no door lock\n");
        }
        xs->xs_control |= XC_IGN_ILLEGAL_REQ;
        return SCSIPI_SENSE_PASS;
    }

    const uint8_t rcode = SSD_RCODE(sense->response_code);
    if ((periph->periph_flags & PF_MEDIA_LOADED) == 0 || (rcode != SSD_RCODE_CURRENT && rcode != SSD_RCODE_DEFERRED))
        return SCSIPI_SENSE_PASS;

    if (key == SKEY_NOT_READY && sense->asc == 0x04) {
        if (sense->ascq == 0x01) {
            // Becoming ready: hold the periph and ask again in 5 seconds.
            kern::printf("%s: waiting for pack to spin up...\n", device_xname(sd->sc_dev));
            splbio_scope bio;
            // The pending timer will thaw once, so the periph is frozen only when no timer is
            // running. Several commands failing at once add a single freeze and merely push the
            // timer back.
            if (!callout_pending(&periph->periph_callout)) scsipi_periph_freeze(periph, 1);
            callout_reset(&periph->periph_callout, 5 * hz, scsipi_periph_timed_thaw, periph);
            return ERESTART;
        }
        if (sense->ascq == 0x02) {
            kern::printf("%s: pack is stopped, restarting...\n", device_xname(sd->sc_dev));
            {
                // The flag is raised under splbio, but the scope ends before the start command,
                // which must not run with interrupts held off.
                splbio_scope bio;
                periph->periph_flags |= PF_RECOVERING;
            }
            int error = scsipi_start(periph, SSS_START,
                                     XC_URGENT | XC_HEAD_TAG | XC_THAW_PERIPH | XC_FREEZE_PERIPH);
            if (error != 0)
                aprint_error_dev(sd->sc_dev, "unable to restart pack\n");
            else
                error = ERESTART;
            splbio_scope bio;
            // Cleared whether the start worked or not; left set, it would switch this hook off for
            // good.
            periph->periph_flags &= ~PF_RECOVERING;
            return error;
        }
    }
    if (key == SKEY_MEDIUM_ERROR && sense->asc == 0x31 && sense->ascq == 0x00) return EFTYPE;
    return SCSIPI_SENSE_PASS;
}

// Returns 0 without sending anything when the drive is too old or has the no-sync quirk; the flags
// then stay as they were. Callers here go through sd_flush_and_settle, which cleans up after a
// failure.
int sd_flush(struct sd_softc* sd, int flags) {
    struct scsipi_periph* periph = sd->sc_periph;
    if (sd_scsi_version_below(sd, 2) || (periph->periph_quirks & PQ_NOSYNCCACHE)) return 0;
    {
        splbio_scope bio;
        sd->flags |= SD_FLUSHING;
        // Writes still on their way may land after the drive's flush.
        if (sd->sc_writes > 0) sd->flags |= SD_WRITE_IN_FLUSH;
    }
    // With address and length left at zero, the command covers the whole medium.
    const uint8_t cmd[10] = {SCSI_SYNCHRONIZE_CACHE_10};
    return scsipi_command(periph, cmd, sizeof cmd, nullptr, 0, SDRETRIES, SD_FLUSH_TIMEOUT, nullptr,
                          flags | XC_IGN_ILLEGAL_REQ);
}

// Reads the caching page twice, first for the current settings and then for which of them can be
// changed. *bitsp is written only on success.
int sd_getcache(struct sd_softc* sd, int* bitsp) {
    if (sd_scsi_version_below(sd, 2)) return EOPNOTSUPP;
    uint8_t buf[kModeBuf] = {};
    int big;
    int error = sd_mode_sense(sd, 0x08, buf, kCachePage, 8, 0, &big);
    if (error != 0) return error;
    size_t off = mode_page_offset(buf, big);
    // Bytes 0 to 2 of the page must lie within the length asked for. With the short header that is
    // 24 bytes, so the page may start no later than 21.
    if (off + 3 > kCachePage + (big ? 8u : 4u)) return EIO;
    const uint8_t* pg = buf + off;
    int bits = 0;
    if ((pg[2] & 0x01) == 0) bits |= DKCACHE_READ;   // read cache disable clear
    if (pg[2] & 0x04) bits |= DKCACHE_WRITE;          // write cache enable
    if (pg[0] & 0x80) bits |= DKCACHE_SAVE;           // parameters savable

    memset(buf, 0, sizeof buf);
    // 0x48 is page 8 with the page control bits asking for changeable values, where a set bit
    // means the drive lets it be altered. A refusal is no error; the two change bits are just not
    // reported.
    if (sd_mode_sense(sd, 0x08, buf, kCachePage, 0x48, 0, &big) == 0) {
        off = mode_page_offset(buf, big);
        if (off + 3 <= kCachePage + (big ? 8u : 4u)) {
            pg = buf + off;
            if (pg[2] & 0x01) bits |= DKCACHE_RCHANGE;
            if (pg[2] & 0x04) bits |= DKCACHE_WCHANGE;
        }
    }
    *bitsp = bits;
    return 0;
}

// Reads the current page, alters two bits and sends it back, so the drive's other caching
// parameters keep their values.
int sd_setcache(struct sd_softc* sd, int bits) {
    struct scsipi_periph* periph = sd->sc_periph;
    if (sd_scsi_version_below(sd, 2)) return EOPNOTSUPP;
    uint8_t buf[kModeBuf] = {};
    int big;
    int error = sd_mode_sense(sd, 0x08, buf, kCachePage, 8, 0, &big);
    if (error != 0) return error;
    const size_t hdr = big ? 8 : 4;
    const size_t got = kCachePage + hdr;
    const size_t off = mode_page_offset(buf, big);
    if (off + 3 > got) return EIO;
    uint8_t* pg = buf + off;
    // The page goes back whole and as read: one longer than what came
    // would send bytes the drive never gave.
    const size_t pglen = static_cast<size_t>(pg[1]) + 2;
    // The page's length byte does not count its own first two bytes: 18 there means 20 in all,
    // which after a 4-byte header just fits the 24 requested.
    if (off + pglen > got) return EIO;

    const uint8_t old = pg[2];
    // The drive's bit is a read cache disable, so its sense is the reverse of DKCACHE_READ.
    if (bits & DKCACHE_READ)
        pg[2] &= ~0x01;
    else
        pg[2] |= 0x01;
    if (bits & DKCACHE_WRITE)
        pg[2] |= 0x04;
    else
        pg[2] &= ~0x04;
    // Nothing is sent when neither bit changes, even if DKCACHE_SAVE was asked for.
    if (pg[2] == old) return 0;

    // The savable flag has meaning only in an answer and is reserved when the page is sent back.
    pg[0] &= 0x3f;
    // The page follows the header directly: block descriptors the drive
    // sent anyway are not sent back.
    if (off != hdr) memmove(buf + hdr, pg, pglen);
    const int len = static_cast<int>(hdr + pglen);
    // 0x10 marks the data as being in page format; 0x01 asks the drive to save it.
    const int byte2 = 0x10 | ((bits & DKCACHE_SAVE) ? 0x01 : 0);
    if (big) {
        memset(buf, 0, 2);  // mode data length
        buf[6] = buf[7] = 0;
        return scsipi_mode_select_big(periph, byte2, buf, len, 0, SDRETRIES, SD_MODE_TIMEOUT);
    }
    buf[0] = 0;
    // A descriptor length of zero has to match the page's new place directly behind the header.
    // Byte 0, the data length, is reserved in a select.
    buf[3] = 0;
    return scsipi_mode_select(periph, byte2, buf, len, 0, SDRETRIES, SD_MODE_TIMEOUT);
}

bool sd_shutdown(device_t dev, int) {
    auto* sd = static_cast<struct sd_softc*>(device_private(dev));
    if (sd->flags & SD_DIRTY) {
        // Polls instead of sleeping, so the flush does not depend on the caller being able to
        // wait. A failure is only reported; the return value stays true either way.
        if (sd_flush_and_settle(sd, XC_NOSLEEP | XC_POLL) != 0)
            aprint_error_dev(dev, "cache synchronization failed\n");
    }
    return true;
}

bool sd_suspend(device_t dev, const pmf_qual_t*) { return sd_shutdown(dev, boothowto); }

// Requests pass through layers: the missing-medium filter, the generic disk code, the label code,
// the switch below and last the SCSI pass-through. EPASSTHROUGH from a layer means it does not
// know the request; any other result, success included, is final.
int sdioctl(dev_t dev, unsigned long cmd, void* addr, int flag, struct lwp* l) {
    struct sd_softc* sd = sd_lookup(dev);
    if (sd == nullptr) return ENXIO;
    struct scsipi_periph* periph = sd->sc_periph;
    const int part = static_cast<int>(DISKPART(dev));

    if ((periph->periph_flags & PF_MEDIA_LOADED) == 0) {
        if (part != RAW_PART || !sd_nomedia_ok(cmd)) return (periph->periph_flags & PF_OPEN) ? EIO : ENODEV;
    }

    int error = disk_ioctl(&sd->sc_dk, cmd, addr, flag, l);
    if (error != EPASSTHROUGH) return error;

    struct disklabel* lp = sd->sc_dk.dk_label;
    const bool writable = (flag & FWRITE) != 0;
    error = disk_label_ioctl(lp, part, cmd, addr);
    if (error != EPASSTHROUGH) return error;
    switch (cmd) {
    case DIOCWDINFO:
    case DIOCSDINFO:
    case ODIOCWDINFO:
    case ODIOCSDINFO:
        if (!writable) return EBADF;
        return sd_setlabel(sd, dev, cmd, addr);
    case DIOCKLABEL: {
        // periph_flags is also changed by the sense hook, so the read and write back must not be
        // interrupted.
        splbio_scope bio;
        if (*static_cast<int*>(addr) != 0)
            periph->periph_flags |= PF_KEEP_LABEL;
        else
            periph->periph_flags &= ~PF_KEEP_LABEL;
        return 0;
    }
    case DIOCWLABEL:
        if (!writable) return EBADF;
        if (*static_cast<int*>(addr) != 0)
            sd->flags |= SD_WLABEL;
        else
            sd->flags &= ~SD_WLABEL;
        return 0;
    case DIOCLOCK:
        if (!sd_removable(sd)) return ENOTTY;
        return scsipi_prevent(periph, *static_cast<int*>(addr) != 0 ? SPAMR_PREVENT_DT : SPAMR_ALLOW, 0);
    case DIOCEJECT:
        if (!sd_removable(sd)) return ENOTTY;
        if (*static_cast<int*>(addr) == 0) {
            // Not forced: only when this partition is the one opener.
            const struct disk* dk = &sd->sc_dk;
            // Partition 2 needs an open mask of exactly 4. The sum of the block and character
            // masks equals it only if one kind is open; with both open it is 4 + 4 = 8, and the
            // eject is refused.
            if (dk->dk_openmask != (1u << part) || dk->dk_bopenmask + dk->dk_copenmask != dk->dk_openmask)
                return EBUSY;
            // The door is unlocked before the eject below, and a drive that is not ready does not
            // stop it. A forced eject skips both the opener check and this unlock.
            error = scsipi_prevent(periph, SPAMR_ALLOW, XC_IGN_NOT_READY);
            if (error != 0) return error;
        }
        [[fallthrough]];
    case ODIOCEJECT:
        if (!sd_removable(sd)) return ENOTTY;
        return scsipi_start(periph, SSS_STOP | SSS_LOEJ, 0);
    case DIOCGDEFLABEL: sdgetdefaultlabel(sd, static_cast<struct disklabel*>(addr)); return 0;
    case ODIOCGDEFLABEL: {
        auto* nl = static_cast<struct disklabel*>(kmem_zalloc(sizeof(struct disklabel), KM_NONBLOCK));
        if (nl == nullptr) return EIO;
        sdgetdefaultlabel(sd, nl);
        // The old record has room for 8 partitions, so a label with more cannot be expressed in
        // it. The full label is built aside because the caller's buffer holds only
        // DISKLABEL_OLD_SIZE bytes.
        error = nl->d_partition_count > 8 ? ENOTTY : 0;
        if (error == 0) memcpy(addr, nl, DISKLABEL_OLD_SIZE);
        kmem_free(nl, sizeof *nl);
        return error;
    }
    case DIOCGCACHE: return sd_getcache(sd, static_cast<int*>(addr));
    case DIOCSCACHE:
        if (!writable) return EBADF;
        return sd_setcache(sd, *static_cast<int*>(addr));
    case DIOCCACHESYNC:
        if (!writable) return EBADF;
        // A nonzero argument forces the flush even when nothing is marked dirty.
        if ((sd->flags & SD_DIRTY) != 0 || *static_cast<int*>(addr) != 0) return sd_flush_and_settle(sd, 0);
        return 0;
    case DIOCGSTRATEGY: return disk_strategy_get(sd->buf_queue, static_cast<struct disk_strategy*>(addr));
    case DIOCSSTRATEGY:
        if (!writable) return EBADF;
        return disk_strategy_set(&sd->buf_queue, static_cast<struct disk_strategy*>(addr));
    case DIOCAWEDGE:
    case DIOCDWEDGE:
    case DIOCLWEDGES:
    case DIOCMWEDGES: return dkwedge_ioctl(&sd->sc_dk, sd->sc_dev, cmd, addr, writable, l);
    default:
        // Raw SCSI commands can reach the whole unit, so they are accepted only on the raw
        // partition.
        if (part != RAW_PART) return ENOTTY;
        return scsipi_do_ioctl(periph, dev, cmd, addr, flag, l);
    }
}

}  // extern "C"
