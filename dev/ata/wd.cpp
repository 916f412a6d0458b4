// The ATA disk driver: one wd per ATA drive of an atabus.  Block requests
// become struct ata_bio transfers run by the controller's bus method
// ata_bio, one at a time; wddone decides on retries and completes them.
// The control side (ioctls, cache and power commands, dumps) is in
// dev/ata/wd_ioctl.cpp.

#include "dev/ata/wdvar.h"

#include <machine/intr.h>

#include "lib/libkern/format.h"
#include "lib/libkern/libkern.h"
#include "lib/libkern/strutil.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/mount.h"
#include "sys/poll.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vattr.h"

namespace {

// Attempts beyond the first before a request fails, and the attempt from
// which commands move one sector each.
constexpr int WDIORETRIES = 5;
// Together with WDIORETRIES this gives six attempts, retries running from 0 to 5; the attempts
// with retries 4 and 5 carry BIOF_SINGLE.
constexpr int WDIORETRIES_SINGLE = 4;

constexpr int kDriveReady = 1;  // ata_drive.state

struct wd_quirk {
    const char* wdq_match;
    int wdq_quirks;
};

// wdattach scans from the top and stops at the first match. The null pattern ends the scan, so it
// must stay the last entry.
constexpr wd_quirk wd_quirk_table[] = {
    // Seagate Barracuda serial ATA drives of these models corrupt writes
    // of 15n+1 sectors.
    {"ST3120023AS", SPLIT_MOD15_WRITE},
    {"ST380023AS", SPLIT_MOD15_WRITE},
    {"ST360015AS", SPLIT_MOD15_WRITE},
    {nullptr, 0},
};

// Indexed by bit number of the error register. wdperror uses this table for ata_version up to 3,
// which includes the -1 that wd_get_params stores for a pre-ATA drive.
constexpr const char* errstr0_3[8] = {
    "address mark not found", "track 0 not found", "aborted command", "media change requested",
    "id not found",           "media changed",     "uncorrectable data error", "bad block detected",
};
constexpr const char* errstr4_5[8] = {
    "obsolete (address mark not found)", "no media/write protected", "aborted command",
    "media change requested",            "id not found",             "media changed",
    "uncorrectable data error",          "interface CRC error",
};

inline uint16_t param(const struct wd_softc* wd, int word) { return wd->sc_params.atap_word[word]; }

// For a name shorter than the field the NUL is compared too, so a blank-padded model does not
// match. The model that wd_get_params makes up does match, because the rest of its field is zero.
inline bool model_is(const struct wd_softc* wd, const char* name) {
    return strncmp(ataparams_model(&wd->sc_params), name, ATA_ID_MODEL_LEN) == 0;
}

inline struct wd_softc* wd_lookup(dev_t dev) {
    return static_cast<struct wd_softc*>(device_lookup_private(&wd_cd, WDUNIT(dev)));
}

// A missing label or a size below DEV_BSIZE falls back to DEV_BSIZE. The result is therefore never
// zero, and wdstrategy can divide by it and by its ratio to DEV_BSIZE.
inline int wd_secsize(const struct disklabel* lp) {
    return lp != nullptr && lp->d_sector_size >= DEV_BSIZE ? static_cast<int>(lp->d_sector_size) : DEV_BSIZE;
}

// The raw partition of this unit as a block device.
inline dev_t wd_labeldev(const struct wd_softc* wd) {
    // Through RAW_PART, wdstrategy adds no partition offset and checks against the capacity, so
    // the label can be read before the partition table is known.
    return wd_makedev(bdevsw_lookup_major(&wd_bdevsw), device_unit(wd->sc_dev), RAW_PART);
}

inline struct disk_machine_label* wd_cpulabel(struct wd_softc* wd) {
    return wd->sc_dk.dk_cpulabel;
}

// Marks a ready drive for set-up before its next command, so that a
// geometry change reaches it.
void wd_mark_reset(struct wd_softc* wd) {
    splbio_scope bio;
    if (wd->drvp->state >= kDriveReady) wd->drvp->drive_flags |= DRVF_RESET;
}

// Copies the 40 model characters (up to a NUL), each run of blanks
// reduced to one blank that is kept only when a non-blank follows.
void wd_model(const struct ataparams* p, char* out) {
    // out needs ATA_ID_MODEL_LEN + 1 bytes: each blank written stands for at least one blank read,
    // so the text never grows. For example, "AB   CD  " becomes "AB CD"; a leading run of blanks
    // still leaves one blank.
    const char* m = ataparams_model(p);
    bool blank = false;
    char* q = out;
    for (int i = 0; i < ATA_ID_MODEL_LEN && m[i] != '\0'; i++) {
        if (m[i] == ' ') {
            blank = true;
            continue;
        }
        if (blank) *q++ = ' ';
        blank = false;
        *q++ = m[i];
    }
    *q = '\0';
}

}  // namespace

extern "C" {

// Gives the disk layer this driver's strategy and transfer-limit routines; wdattach passes it to
// disk_init.
const struct dkdriver wddkdriver = {wdstrategy, wdminphys};

int wdprobe(device_t, struct cfdata* cf, void* aux) {
    auto* adev = static_cast<const struct ata_device*>(aux);
    if (adev == nullptr || adev->bustype == nullptr || adev->drv_data == nullptr) return 0;
    if (adev->bustype->type != SCSIPI_BUSTYPE_ATA) return 0;
    // A locator of -1, or no locators, accepts a drive at any position; another value must equal
    // the drive number on the channel.
    const int loc = cf->cf_loc != nullptr ? cf->cf_loc[0] : -1;
    if (loc != -1 && loc != adev->drv_data->drive) return 0;
    return 1;
}

// Sets up the queue and bus hooks, identifies the drive, derives addressing mode and capacity,
// then registers the disk. If IDENTIFY fails the unit still attaches, but no capacity is set, and
// wdopen refuses a unit whose capacity is 0.
void wdattach(device_t, device_t self, void* aux) {
    auto* wd = static_cast<struct wd_softc*>(device_private(self));
    auto* adev = static_cast<const struct ata_device*>(aux);

    wd->sc_dev = self;
    // The attach line ends before anything else can print.
    aprint_naive("\n");
    aprint_normal("\n");
    callout_init(&wd->sc_restart_ch, 0);
    // The queue sorts on b_rawblkno, so wdstrategy has to fill that field in before it queues a
    // buffer.
    if (bufq_alloc(&wd->sc_q, nullptr, BUFQ_SORT_RAW) != 0) panic("wdattach: no buffer queue");
    wd->atabus = adev->bustype;
    wd->openings = adev->openings;
    wd->drvp = adev->drv_data;
    // The bus reports completions through this hook. drv_softc holds the device handle rather than
    // the softc, which is why wddone starts with device_private.
    wd->drvp->drv_done = wddone;
    wd->drvp->drv_softc = self;
    wd->sc_wdc_bio.multi = 1;
    // -1 ends the bad sector list, so the list starts out empty.
    wd->sc_wdc_bio.badsect[0] = -1;

    if (wd_get_params(wd, CMDF_WAIT, &wd->sc_params) != 0) {
        aprint_error_dev(self, "IDENTIFY failed\n");
    } else {
        char model[ATA_ID_MODEL_LEN + 1];
        wd_model(&wd->sc_params, model);
        aprint_normal_dev(self, "<%s>\n", model);

        for (const wd_quirk* q = wd_quirk_table; q->wdq_match != nullptr; q++) {
            // pmatch returns 2 when the whole string matches, so the padding blanks must already
            // have been removed by wd_model.
            if (pmatch(model, q->wdq_match, nullptr) == 2) {
                wd->sc_quirks = q->wdq_quirks;
                break;
            }
        }
        if (wd->sc_quirks != 0) {
            char sbuf[64];
            snprintb(sbuf, sizeof sbuf, WD_QUIRK_FMT, static_cast<uint64_t>(wd->sc_quirks));
            aprint_normal_dev(self, "quirks %s\n", sbuf);
        }

        // Only the low byte counts here, and 0 is raised to 1 so that the transfer unit is at
        // least one sector.
        int multi = param(wd, ATA_ID_MULTI) & 0xff;
        if (multi < 1) multi = 1;
        wd->sc_wdc_bio.multi = multi;
        aprint_verbose_dev(self, "drive supports %d-sector PIO transfers,", multi);

        if (param(wd, ATA_ID_CMDENA2) & ATA_CMD2_LBA48) wd->sc_flags |= WDF_LBA48;
        if (param(wd, ATA_ID_CAPABILITIES1) & WDC_CAP_LBA) wd->sc_flags |= WDF_LBA;

        // The low word comes first: words 0x1000 and 0x0002 give 0x21000, or 135168 sectors.
        const uint64_t cap28 = static_cast<uint64_t>(param(wd, ATA_ID_CAPACITY)) |
                               static_cast<uint64_t>(param(wd, ATA_ID_CAPACITY + 1)) << 16;
        if (wd->sc_flags & WDF_LBA48) {
            aprint_verbose(" LBA48 addressing\n");
            wd->sc_capacity = 0;
            // The four words are stored least significant first, so the loop starts at the highest
            // and shifts the others in below it.
            for (int i = 3; i >= 0; i--)
                wd->sc_capacity = wd->sc_capacity << 16 | param(wd, ATA_ID_CAPACITY48 + i);
            // The 28-bit capacity is kept beside the full one because wdstart1 picks LBA48
            // commands only for transfers that end beyond it.
            wd->sc_capacity28 = static_cast<uint32_t>(cap28);
        } else if (wd->sc_flags & WDF_LBA) {
            aprint_verbose(" LBA addressing\n");
            wd->sc_capacity = cap28;
            wd->sc_capacity28 = static_cast<uint32_t>(cap28);
        } else {
            aprint_verbose(" chs addressing\n");
            // The first factor is widened so that the product is formed in 64 bits. The made-up
            // ST506 geometry gives 1024 * 8 * 17 = 139264 sectors.
            wd->sc_capacity = static_cast<uint64_t>(param(wd, ATA_ID_CYLINDERS)) * param(wd, ATA_ID_HEADS) *
                              param(wd, ATA_ID_SECTORS);
            wd->sc_capacity28 = static_cast<uint32_t>(wd->sc_capacity);
        }

        // The geometry was published before the capacity was known.
        wd->sc_dk.dk_geom.sectors_per_unit = wd->sc_capacity;
        // wd_get_params ran before WDF_LBA was set and stored the drive's own cylinder count,
        // which does not describe an LBA disk.
        if (wd->sc_flags & WDF_LBA) wd->sc_dk.dk_geom.cylinders_per_unit = 0;
        disk_set_info(self, &wd->sc_dk, model_is(wd, "ST506") ? "ST506" : "ESDI");

        char pbuf[9];
        format_bytes(pbuf, sizeof pbuf, wd->sc_capacity * DEV_BSIZE);
        const unsigned heads = param(wd, ATA_ID_HEADS), sectors = param(wd, ATA_ID_SECTORS);
        uint64_t cyls = param(wd, ATA_ID_CYLINDERS);
        // With LBA the cylinder count is derived for display: 16 heads and 63 sectors make 1008
        // sectors per cylinder, so 78125000 sectors print as 77504 cylinders. The test avoids a
        // division by zero when the drive reports no geometry.
        if ((wd->sc_flags & WDF_LBA) != 0) cyls = heads * sectors != 0 ? wd->sc_capacity / (heads * sectors) : 0;
        aprint_normal_dev(self, "%s, %d cyl, %d head, %d sec, %d bytes/sect x %llu sectors\n", pbuf,
                          static_cast<int>(cyls), static_cast<int>(heads), static_cast<int>(sectors), DEV_BSIZE,
                          static_cast<unsigned long long>(wd->sc_capacity));
    }

    disk_init(&wd->sc_dk, device_xname(self), &wddkdriver);
    disk_attach(&wd->sc_dk);
    // The label pointer is taken after disk_attach, which allocates the label storage.
    wd->sc_wdc_bio.lp = wd->sc_dk.dk_label;
    rnd_attach_source(&wd->rnd_source, device_xname(self), RND_TYPE_DISK, RND_FLAG_DEFAULT);
    // Wedge discovery reads from the disk, so the queue, the bus hooks and the label pointer must
    // be in place by now.
    dkwedge_discover(&wd->sc_dk);
    if (!pmf_device_register1(self, wd_suspend, nullptr, wd_shutdown))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

// Returns 0 on success and 1 on failure. Success also rewrites dk_geom, using the sc_capacity
// known at that moment; the capacity itself is not recomputed here, so a later call from wdopen
// keeps the value found at attach.
int wd_get_params(struct wd_softc* wd, int flags, struct ataparams* params) {
    switch (wd->atabus->get_params(wd->drvp, flags, params)) {
    case CMD_AGAIN: return 1;
    case CMD_ERR:
        if (wd->drvp->drive_type != DRVT_OLD) return 1;
        // A pre-ATA drive answers no IDENTIFY: describe it as the classic
        // ST506 geometry.
        memset(params, 0, sizeof *params);
        // The five characters are copied without a NUL; the memset before supplies it, and the
        // ST506 comparisons depend on that.
        memcpy(reinterpret_cast<char*>(params->atap_word) + ATA_ID_MODEL_OFF, "ST506", 5);
        params->atap_word[ATA_ID_SECTORS] = 17;
        params->atap_word[ATA_ID_MULTI] = 1;
        params->atap_word[ATA_ID_CONFIG] = 0x40;
        params->atap_word[ATA_ID_CYLINDERS] = 1024;
        params->atap_word[ATA_ID_HEADS] = 8;
        // With no LBA capability wdattach takes the cylinder/head/sector branch for this drive.
        params->atap_word[ATA_ID_CAPABILITIES1] = 0;
        params->atap_word[ATA_ID_CAPABILITIES2] = 0;
        wd->drvp->ata_version = -1;
        [[fallthrough]];
    case CMD_OK: {
        struct disk_geom* dg = &wd->sc_dk.dk_geom;
        memset(dg, 0, sizeof *dg);
        dg->sectors_per_unit = wd->sc_capacity;
        dg->sector_size = DEV_BSIZE;
        dg->sectors_per_track = params->atap_word[ATA_ID_SECTORS];
        dg->tracks_per_cylinder = params->atap_word[ATA_ID_HEADS];
        // With LBA the cylinder count keeps the 0 from the memset, in agreement with what wdattach
        // publishes.
        if ((wd->sc_flags & WDF_LBA) == 0) dg->cylinders_per_unit = params->atap_word[ATA_ID_CYLINDERS];
        const bool st506 = strncmp(reinterpret_cast<const char*>(params->atap_word) + ATA_ID_MODEL_OFF, "ST506",
                                   ATA_ID_MODEL_LEN) == 0;
        disk_set_info(wd->sc_dev, &wd->sc_dk, st506 ? "ST506" : "ESDI");
        return 0;
    }
    default: panic("wd_get_params: bad return code from ata_get_params");
    }
}

// Builds a label from the IDENTIFY data alone, with the raw partition as its one partition. It
// gives readdisklabel a geometry to start from.
void wdgetdefaultlabel(struct wd_softc* wd, struct disklabel* lp) {
    memset(lp, 0, sizeof *lp);
    lp->d_sector_size = DEV_BSIZE;
    lp->d_tracks_per_cylinder = param(wd, ATA_ID_HEADS);
    lp->d_sectors_per_track = param(wd, ATA_ID_SECTORS);
    const uint32_t spc = lp->d_tracks_per_cylinder * lp->d_sectors_per_track;
    if (wd->sc_flags & WDF_LBA)
        lp->d_cylinders = spc != 0 ? static_cast<uint32_t>(wd->sc_capacity / spc) : 0;
    else
        lp->d_cylinders = param(wd, ATA_ID_CYLINDERS);
    lp->d_sectors_per_cylinder = spc;
    const bool st506 = model_is(wd, "ST506");
    lp->d_drive_type = st506 ? 6 : 5;  // ST506, ESDI
    memcpy(lp->d_type_name, ataparams_model(&wd->sc_params), sizeof lp->d_type_name);
    strlcpy(lp->d_pack_name, "fictitious", sizeof lp->d_pack_name);
    // Label sizes are 32 bits wide, so larger disks are clamped to 0xffffffff sectors. Raw
    // transfers are not cut short by this, since wdstrategy checks them against sc_capacity.
    lp->d_sectors_per_unit = wd->sc_capacity > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(wd->sc_capacity);
    lp->d_rpm = 3600;
    lp->d_interleave = 1;
    lp->d_flags = 0;
    lp->d_partitions[RAW_PART].p_offset = 0;
    lp->d_partitions[RAW_PART].p_size =
        static_cast<uint32_t>(static_cast<uint64_t>(lp->d_sectors_per_unit) * lp->d_sector_size / DEV_BSIZE);
    lp->d_partitions[RAW_PART].p_fs_type = FS_UNUSED;
    lp->d_partition_count = RAW_PART + 1;
    lp->d_magic = DISKMAGIC;
    lp->d_magic2 = DISKMAGIC;
    // The checksum covers the fields above, so it is computed last, while d_checksum is still 0
    // from the memset.
    lp->d_checksum = dkcksum(lp);
}

// Reads the label through wdstrategy, which answers EIO unless WDF_LOADED is set, so the caller
// sets that flag first. The caller also holds dk_openlock.
void wdgetdisklabel(struct wd_softc* wd) {
    struct disklabel* lp = wd->sc_dk.dk_label;
    struct disk_machine_label* cpulabel = wd_cpulabel(wd);
    memset(cpulabel, 0, sizeof *cpulabel);
    wdgetdefaultlabel(wd, lp);
    // Empties the bad sector list before reading, so that entries from an earlier label are not
    // applied to these transfers.
    wd->sc_wdc_bio.badsect[0] = -1;

    wd_mark_reset(wd);
    const char* errstring = readdisklabel(wd_labeldev(wd), wdstrategy, lp, cpulabel);
    if (errstring != nullptr) {
        // The first read may have changed the geometry: try once more.
        wd_mark_reset(wd);
        errstring = readdisklabel(wd_labeldev(wd), wdstrategy, lp, cpulabel);
    }
    // The failure is printed but not returned: wdopen goes on with the label as it stands in lp.
    if (errstring != nullptr) {
        kern::printf("%s: %s\n", device_xname(wd->sc_dev), errstring);
        return;
    }
    // The label just read may carry another geometry than the default one, so the drive is set up
    // again before its next command.
    wd_mark_reset(wd);
    if (lp->d_flags & D_BADSECT) bad144intern(wd);
}

// Turns the label's bad sector table into absolute sector numbers for the controller. bt_trksec
// holds the track in its high byte and the sector in its low byte. With 136 sectors per cylinder
// and 17 per track, cylinder 10 and 0x0305 give 10 * 136 + 3 * 17 + 5 = 1416.
void bad144intern(struct wd_softc* wd) {
    const struct dkbad* bt = &wd_cpulabel(wd)->bad;
    const struct disklabel* lp = wd->sc_dk.dk_label;
    int i = 0;
    for (; i < DKBAD_MAXBAD; i++) {
        if (bt->bt_bad[i].bt_cyl == 0xffff) break;
        wd->sc_wdc_bio.badsect[i] = static_cast<int64_t>(bt->bt_bad[i].bt_cyl) * lp->d_sectors_per_cylinder +
                                    (bt->bt_bad[i].bt_trksec >> 8) * lp->d_sectors_per_track +
                                    (bt->bt_bad[i].bt_trksec & 0xff);
    }
    // The unused tail is filled with -1, which ends the list and wipes entries left from a longer
    // one.
    for (; i < ATA_BADSECT_MAX; i++) wd->sc_wdc_bio.badsect[i] = -1;
}

// The first open takes a reference on the bus and loads parameters and label; later opens share
// them. dk_openlock covers the open masks and the loading, so two first opens cannot overlap.
int wdopen(dev_t dev, int, int fmt, struct lwp*) {
    struct wd_softc* wd = wd_lookup(dev);
    if (wd == nullptr) return ENXIO;
    if (!device_is_active(wd->sc_dev) || wd->sc_capacity == 0) return ENODEV;

    const int part = WDPART(dev);
    int error = 0;
    bool first = false;
    mutex_enter(&wd->sc_dk.dk_openlock);
    // With wedges configured only the whole disk opens: a partition would
    // overlap them.
    if (wd->sc_dk.dk_nwedges != 0 && part != RAW_PART) {
        error = EBUSY;
        goto out;
    }
    if (wd->sc_dk.dk_openmask == 0) {
        error = wd->atabus->addref(wd->drvp);
        if (error != 0) goto out;
        // Set only once addref has succeeded, so the exit path drops exactly the reference this
        // call took.
        first = true;
        if ((wd->sc_flags & WDF_LOADED) == 0) {
            if (wd_get_params(wd, CMDF_WAIT, &wd->sc_params) != 0) {
                aprint_error_dev(wd->sc_dev, "IDENTIFY failed\n");
                error = EIO;
                goto out;
            }
            // Must precede the label read, because wdstrategy rejects requests while the flag is
            // clear.
            wd->sc_flags |= WDF_LOADED;
            wdgetdisklabel(wd);
        }
    } else if ((wd->sc_flags & WDF_LOADED) == 0) {
        // Others still hold the disk open although its parameters are no longer loaded. They are
        // not reloaded under those users: opens fail until the last close, after which a first
        // open loads them again.
        error = EIO;
        goto out;
    }
    if (part != RAW_PART) {
        const struct disklabel* lp = wd->sc_dk.dk_label;
        // RAW_PART skips this test, so a disk without a usable label can still be opened as a
        // whole.
        if (part >= lp->d_partition_count || lp->d_partitions[part].p_fs_type == FS_UNUSED) {
            error = ENXIO;
            goto out;
        }
    }
    // Character and block opens have separate masks because one partition may be open both ways,
    // and closing one must not end the other.
    switch (fmt) {
    case S_IFCHR: wd->sc_dk.dk_copenmask |= 1u << part; break;
    case S_IFBLK: wd->sc_dk.dk_bopenmask |= 1u << part; break;
    }
    wd->sc_dk.dk_openmask = wd->sc_dk.dk_copenmask | wd->sc_dk.dk_bopenmask;
out:
    if (error != 0 && first) wd->atabus->delref(wd->drvp);
    mutex_exit(&wd->sc_dk.dk_openlock);
    return error;
}

// Runs from wdclose when the last partition closes, and is handed to disk_begindetach by wddetach.
// The cache is flushed while the bus reference is still held; a failed flush does not stop the
// close.
int wdlastclose(device_t self) {
    auto* wd = static_cast<struct wd_softc*>(device_private(self));
    (void)wd_flushcache(wd, CMDF_WAIT);
    // Forgetting the parameters makes the next first open read them and the label afresh, unless
    // WDF_KLABEL asks to keep them.
    if ((wd->sc_flags & WDF_KLABEL) == 0) wd->sc_flags &= ~WDF_LOADED;
    wd->atabus->delref(wd->drvp);
    return 0;
}

int wdclose(dev_t dev, int, int fmt, struct lwp*) {
    struct wd_softc* wd = wd_lookup(dev);
    if (wd == nullptr) return ENXIO;
    const int part = WDPART(dev);
    mutex_enter(&wd->sc_dk.dk_openlock);
    switch (fmt) {
    case S_IFCHR: wd->sc_dk.dk_copenmask &= ~(1u << part); break;
    case S_IFBLK: wd->sc_dk.dk_bopenmask &= ~(1u << part); break;
    }
    const uint32_t was = wd->sc_dk.dk_openmask;
    wd->sc_dk.dk_openmask = wd->sc_dk.dk_copenmask | wd->sc_dk.dk_bopenmask;
    // Only the change from open to closed counts, so a close on a disk that was not open does not
    // drop a second reference.
    if (was != 0 && wd->sc_dk.dk_openmask == 0) wdlastclose(wd->sc_dev);
    mutex_exit(&wd->sc_dk.dk_openlock);
    return 0;
}

void wdminphys(struct buf* bp) {
    // 65536 bytes are 128 sectors of 512 bytes, within the 255-sector limit that wdstrategy
    // enforces.
    if (bp->b_bcount > 65536) bp->b_bcount = 65536;
    minphys(bp);
}

int wdread(dev_t dev, struct uio* uio, int) { return physio(wdstrategy, nullptr, dev, B_READ, wdminphys, uio); }

int wdwrite(dev_t dev, struct uio* uio, int) { return physio(wdstrategy, nullptr, dev, B_WRITE, wdminphys, uio); }

// Checks a request, converts its block to an absolute sector and queues it. Requests that fail a
// check or have nothing to move complete at once through done, without reaching the queue.
void wdstrategy(struct buf* bp) {
    struct wd_softc* wd = wd_lookup(bp->b_dev);
    const int part = WDPART(bp->b_dev);
    if (wd == nullptr) {
        bp->b_error = ENXIO;
        goto done;
    }
    {
        struct disklabel* lp = wd->sc_dk.dk_label;
        const int secsize = wd_secsize((wd->sc_flags & WDF_LOADED) ? lp : nullptr);
        if (bp->b_blkno < 0 || bp->b_bcount % secsize != 0 || bp->b_bcount / secsize > 255) {
            bp->b_error = EINVAL;
            goto done;
        }
        if ((wd->sc_flags & WDF_LOADED) == 0 || !device_is_enabled(wd->sc_dev)) {
            bp->b_error = EIO;
            goto done;
        }
        // An empty request succeeds with a residual of 0.
        if (bp->b_bcount == 0) goto done;
        if (part == RAW_PART) {
            // A result of 0 or less means nothing is to be transferred: the check has met the end
            // of the medium or set b_error itself.
            if (bounds_check_with_mediasize(bp, DEV_BSIZE, wd->sc_capacity) <= 0) goto done;
        } else if (bounds_check_with_label(&wd->sc_dk, bp, (wd->sc_flags & (WDF_WLABEL | WDF_LABELLING)) != 0) <=
                   0) {
            goto done;
        }
        // 512-byte sectors need no 64-bit division.
        const int ratio = secsize / DEV_BSIZE;
        // b_blkno counts DEV_BSIZE blocks while partition offsets count label sectors. With
        // 2048-byte sectors the ratio is 4, so block 64 becomes sector 16 before the offset is
        // added.
        int64_t blkno = ratio == 1 ? bp->b_blkno : bp->b_blkno / ratio;
        if (part != RAW_PART) blkno += lp->d_partitions[part].p_offset;
        bp->b_rawblkno = blkno;

        // The queue, openings and sc_bp are shared with the completion path, so queueing and
        // starting happen under one splbio.
        splbio_scope bio;
        bufq_put(wd->sc_q, bp);
        wdstart(wd);
        return;
    }
done:
    // The full residual tells the caller that no data moved.
    bp->b_resid = bp->b_bcount;
    biodone(bp);
}

// Called at splbio. Each request taken from the queue uses up one opening, which is given back
// when the request is finished. wddetach clears sc_q, and that ends the loop for good.
void wdstart(struct wd_softc* wd) {
    while (wd->sc_q != nullptr && device_is_active(wd->sc_dev) && wd->openings > 0) {
        struct buf* bp = bufq_get(wd->sc_q);
        if (bp == nullptr) break;
        wd->retries = 0;
        wd->openings--;
        wdstart1(wd, bp);
    }
}

// Issues one attempt for bp, whether new, retried or the second piece of a split write. It leaves
// retries alone, so callers reset the count for new work.
void wdstart1(struct wd_softc* wd, struct buf* bp) {
    const int nsec = bp->b_bcount / DEV_BSIZE;
    // The quirk's pieces are never split again: their sizes avoid 15n+1.
    if ((wd->sc_quirks & SPLIT_MOD15_WRITE) != 0 && (bp->b_flags & B_READ) == 0 && bp->b_bcount > DEV_BSIZE &&
        nsec % 15 == 1 && bp->b_iodone != wd_split_mod15_write) {
        // Allocated without sleeping, so it can fail; the write then ends with ENOMEM and its
        // opening is returned here, since wddone will not run for it.
        struct buf* nbp = getiobuf(nullptr, false);
        if (nbp == nullptr) {
            bp->b_error = ENOMEM;
            bp->b_resid = bp->b_bcount;
            biodone(bp);
            wd->openings++;
            return;
        }
        // The first piece is the smaller half; where that would leave a
        // second piece of 15n+1 sectors it gives it one more.
        int first = nsec / 2;
        // For 31 sectors the halves are 15 and 16, and 16 % 15 is 1, so the pieces become 14 and
        // 17. For 16 sectors the halves of 8 and 8 stand.
        if ((nsec - first) % 15 == 1) first--;
        nbp->b_error = 0;
        nbp->b_resid = 0;
        nbp->b_proc = bp->b_proc;
        nbp->b_bcount = first * DEV_BSIZE;
        nbp->b_data = bp->b_data;
        nbp->b_blkno = bp->b_blkno;
        nbp->b_rawblkno = bp->b_rawblkno;
        nbp->b_flags = bp->b_flags;
        nbp->b_prio = bp->b_prio;
        nbp->b_dev = bp->b_dev;
        // This pointer is also the mark of a piece: wdstart1 does not split a buffer carrying it,
        // and wddone does not return the opening for it.
        nbp->b_iodone = wd_split_mod15_write;
        nbp->b_private = bp;
        bp = nbp;
    }

    struct ata_bio* ab = &wd->sc_wdc_bio;
    ab->blkno = bp->b_rawblkno;
    ab->blkdone = 0;
    ab->bcount = bp->b_bcount;
    ab->databuf = bp->b_data;
    ab->error = BIOE_NOERROR;
    ab->r_error = 0;
    // Retries start from sc_bp. For a split write it holds the piece, so a retry repeats that
    // piece and not the whole parent.
    wd->sc_bp = bp;
    ab->flags = wd->retries >= WDIORETRIES_SINGLE ? BIOF_SINGLE : 0;
    // The end of the transfer decides, not its start. With a 28-bit capacity of 268435455, 16
    // sectors at 268435440 end at 268435456 and need LBA48, while 15 sectors there do not.
    if ((wd->sc_flags & WDF_LBA48) != 0 &&
        static_cast<uint64_t>(ab->blkno) + static_cast<uint64_t>(bp->b_bcount / DEV_BSIZE) > wd->sc_capacity28)
        ab->flags |= BIOF_LBA48;
    if (wd->sc_flags & WDF_LBA) ab->flags |= BIOF_LBA;
    if (bp->b_flags & B_READ) ab->flags |= BIOF_READ;

    // The busy period opens before the command is handed over, so that it is already open when
    // wddone closes it.
    disk_busy(&wd->sc_dk);
    switch (wd->atabus->ata_bio(wd->drvp, ab)) {
    case EXEC_TRY_AGAIN:
        // Nothing went to the hardware: the busy period ends here and
        // starts again with the retry.
        disk_unbusy(&wd->sc_dk, 0, (bp->b_flags & B_READ) != 0);
        // The request keeps sc_bp and its opening and is tried again after one second; this does
        // not count as a retry.
        callout_reset(&wd->sc_restart_ch, hz, wdrestart, wd);
        break;
    case EXEC_QUEUED:
    case EXEC_COMPLETE: break;
    default: panic("wdstart1: bad return code from ata_bio()");
    }
}

// Callout handler for both kinds of delayed attempt. sc_bp is null if wddetach has already
// completed the buffer, and then there is nothing to do.
void wdrestart(void* v) {
    auto* wd = static_cast<struct wd_softc*>(v);
    splbio_scope bio;
    if (wd->sc_bp != nullptr) wdstart1(wd, wd->sc_bp);
}

// Names each bit set in the error register. With ata_version 4, the value 0x84 has bits 2 and 7
// set and prints "aborted command, interface CRC error".
void wdperror(const struct wd_softc* wd) {
    const char* const* errstr = wd->drvp->ata_version <= 3 ? errstr0_3 : errstr4_5;
    const uint8_t errno_bits = wd->sc_wdc_bio.r_error;
    kern::printf("%s: (", device_xname(wd->sc_dev));
    if (errno_bits == 0) kern::printf("error not notified");
    const char* sep = "";
    for (int i = 0; i < 8; i++) {
        if (errno_bits & (1u << i)) {
            kern::printf("%s%s", sep, errstr[i]);
            sep = ", ";
        }
    }
    kern::printf(")\n");
}

// Completion hook called by the bus. It either schedules another attempt, leaving sc_bp and the
// opening in place, or finishes the buffer and starts the next request.
void wddone(device_t self) {
    auto* wd = static_cast<struct wd_softc*>(device_private(self));
    struct ata_bio* ab = &wd->sc_wdc_bio;
    struct buf* bp = wd->sc_bp;
    if (bp == nullptr) return;
    // What the bus method left in bcount is the part not transferred.
    bp->b_resid = ab->bcount;

    const char* errmsg = nullptr;
    bool reset = true;
    switch (ab->error) {
    case BIOE_DMA: errmsg = "DMA error"; break;
    case BIOE_DF: errmsg = "device fault"; break;
    case BIOE_TIMEOUT: errmsg = "device timeout"; break;
    case BIOE_RESET:
        errmsg = "channel reset";
        // The channel has just been reset, so the drive is not reset again below.
        reset = false;
        break;
    // The mask 0xd7 leaves out 0x28, bits 3 and 5, the two media-change bits in both string
    // tables. A register of 0 names no cause and stays an error.
    case BIOE_ERROR:
        // Only media-change bits set: the data moved.
        if ((ab->r_error & 0xd7) == 0 && ab->r_error != 0) goto noerror;
        errmsg = "error";
        break;
    // With no message set, the block below is skipped, so a missing drive fails at once without a
    // reset or retries.
    case BIOE_NODEV: bp->b_error = EIO; break;
    case BIOE_NOERROR:
    noerror:
        if ((ab->flags & BIOF_CORR) != 0 || wd->retries > 0)
            kern::printf("%s: soft error (corrected)\n", device_xname(wd->sc_dev));
        break;
    default: panic("wddone: unknown error %d", ab->error);
    }

    if (errmsg != nullptr) {
        if (reset) wd->atabus->reset_drive(wd->drvp, RST_NOCMD);
        diskerr(bp, "wd", errmsg, -1, static_cast<int>(ab->blkdone), wd->sc_dk.dk_label);
        if (wd->retries < WDIORETRIES) kern::printf(", retrying");
        kern::printf("\n");
        if (ab->error == BIOE_ERROR) wdperror(wd);
        // retries 0 to 4 lead to another attempt half a second later; the failure with retries at
        // 5 is final.
        if (wd->retries < WDIORETRIES) {
            wd->retries++;
            // The buffer is not complete; its next attempt is a new busy
            // period.
            disk_unbusy(&wd->sc_dk, 0, (bp->b_flags & B_READ) != 0);
            callout_reset(&wd->sc_restart_ch, hz / 2, wdrestart, wd);
            return;
        }
        bp->b_error = EIO;
    }

    // An error with a residual of 0 would look like a full transfer, so the whole length is
    // reported as not moved.
    if (bp->b_error != 0 && bp->b_resid == 0) bp->b_resid = bp->b_bcount;
    disk_unbusy(&wd->sc_dk, bp->b_bcount - bp->b_resid, (bp->b_flags & B_READ) != 0);
    rnd_add_uint32(&wd->rnd_source, static_cast<uint32_t>(bp->b_rawblkno));
    // Read before biodone, whose completion routine may reuse or free the buffer.
    const bool piece = bp->b_iodone == wd_split_mod15_write;
    // Idle before the completion runs: a split piece's completion issues
    // the next piece, which takes sc_bp.
    wd->sc_bp = nullptr;
    biodone(bp);
    // A piece does not own the opening; wd_split_mod15_write returns it once the parent is
    // complete.
    if (!piece) wd->openings++;
    wdstart(wd);
}

// Completion routine for both pieces of a split write. After a good first piece it reuses the same
// buffer for the second; otherwise it passes the result to the parent. The first piece is
// recognised by its data address, which equals the parent's.
void wd_split_mod15_write(struct buf* nbp) {
    struct buf* obp = static_cast<struct buf*>(nbp->b_private);
    struct wd_softc* wd = wd_lookup(obp->b_dev);
    const bool first = nbp->b_data == obp->b_data;

    // If the first 14 of 31 sectors fail with nothing moved, 7168 bytes plus the 8704 never issued
    // give a residual of 15872, the whole write. If the second piece fails, its residual alone is
    // reported, so the first counts as written.
    if (nbp->b_error != 0) {
        // A failed first piece leaves the second one unwritten.
        if (first) nbp->b_resid += obp->b_bcount - nbp->b_bcount;
        obp->b_error = nbp->b_error;
        obp->b_resid = nbp->b_resid;
    } else if (first) {
        // Saved before b_bcount is overwritten, as the second piece's length, address and block
        // all derive from it.
        const int done = nbp->b_bcount;
        // The piece is the driver's alone: nobody waits on it, so its
        // completion state is cleared without its lock.
        nbp->b_oflags &= ~BO_DONE;
        nbp->b_flags = obp->b_flags;
        nbp->b_error = 0;
        nbp->b_resid = 0;
        nbp->b_bcount = obp->b_bcount - done;
        nbp->b_data = static_cast<char*>(obp->b_data) + done;
        nbp->b_blkno = obp->b_blkno + done / DEV_BSIZE;
        nbp->b_rawblkno = obp->b_rawblkno + done / DEV_BSIZE;
        // The mark must be in place before wdstart1 runs, or the second piece would be treated as
        // an ordinary request.
        nbp->b_iodone = wd_split_mod15_write;
        splbio_scope bio;
        // The second piece has its own attempts.
        wd->retries = 0;
        // Bypasses the queue: the parent's opening is still held, and wddone has cleared sc_bp for
        // this piece.
        wdstart1(wd, nbp);
        return;
    } else {
        obp->b_error = 0;
        obp->b_resid = nbp->b_resid;
    }
    // After biodone the parent belongs to its owner again, which is why wd was looked up at the
    // start and obp is not used below.
    putiobuf(nbp);
    biodone(obp);
    splbio_scope bio;
    wd->openings++;
    // The parent held the opening; waiting requests may go now.
    wdstart(wd);
}

// Returns the size of a swap partition in DEV_BSIZE blocks, or -1 if it is not swap or cannot be
// opened. A partition not already open is opened for the duration of the call.
int wdsize(dev_t dev) {
    struct wd_softc* wd = wd_lookup(dev);
    if (wd == nullptr || !device_is_active(wd->sc_dev)) return -1;
    const int part = WDPART(dev);
    const bool opened_here = (wd->sc_dk.dk_openmask & (1u << part)) == 0;
    // After a panic (a crash dump's size) nothing may sleep: a first open
    // would read the parameters and the label with interrupts held off and
    // wait for ever.  A disk nobody holds open has no size then.
    if (opened_here && panicstr != nullptr && (wd->sc_flags & WDF_LOADED) == 0) return -1;
    if (opened_here && wdopen(dev, 0, S_IFBLK, nullptr) != 0) return -1;
    const struct disklabel* lp = wd->sc_dk.dk_label;
    int size = -1;
    // A p_size of 1000 sectors of 2048 bytes gives 4000 blocks. The size is read before the close,
    // which may be the last one and discard the loaded state.
    if (part < lp->d_partition_count && lp->d_partitions[part].p_fs_type == FS_SWAP)
        size = static_cast<int>(static_cast<uint64_t>(lp->d_partitions[part].p_size) * wd_secsize(lp) / DEV_BSIZE);
    if (opened_here && wdclose(dev, 0, S_IFBLK, nullptr) != 0) return -1;
    return size;
}

// Takes the disk away in order: refuse if still in use, revoke the device nodes, delete wedges,
// fail outstanding requests, then release the resources those steps needed.
int wddetach(device_t self, int flags) {
    auto* wd = static_cast<struct wd_softc*>(device_private(self));
    if (int rc = disk_begindetach(&wd->sc_dk, wdlastclose, self, flags); rc != 0) return rc;

    const int bmaj = bdevsw_lookup_major(&wd_bdevsw);
    const int cmaj = cdevsw_lookup_major(&wd_cdevsw);
    const int unit = device_unit(self);
    // Partitions 0-7 and 8-15 lie in two minor ranges.
    for (int half = 0; half < 2; half++) {
        // The minor is computed for partitions 0 and 8 in turn, and each range covers the eight
        // minors from there.
        const uint32_t lo = wd_minor(wd_makedev(0, unit, half * 8)), hi = lo + 7;
        vdevgone(bmaj, static_cast<int>(lo), static_cast<int>(hi), VBLK);
        vdevgone(cmaj, static_cast<int>(lo), static_cast<int>(hi), VCHR);
    }
    dkwedge_delall(&wd->sc_dk);

    {
        splbio_scope bio;
        // A request waiting for its retry never reaches the drive again.
        if (callout_pending(&wd->sc_restart_ch)) {
            (void)callout_stop(&wd->sc_restart_ch);
            if (struct buf* bp = wd->sc_bp; bp != nullptr) {
                // Cleared before biodone, so a restart that still runs finds no buffer and does
                // not issue it again.
                wd->sc_bp = nullptr;
                bp->b_error = EIO;
                bp->b_resid = bp->b_bcount;
                // Its busy period ended with the failed attempt.
                biodone(bp);
            }
        }
        wd->atabus->kill_pending(wd->drvp);
        struct bufq* q = wd->sc_q;
        // Taken away before draining, so wdstart cannot fetch from a queue that is being emptied
        // and freed.
        wd->sc_q = nullptr;
        bufq_drain(q);
        bufq_free(q);
    }
    (void)callout_halt(&wd->sc_restart_ch, nullptr);

    disk_detach(&wd->sc_dk);
    disk_destroy(&wd->sc_dk);
    pmf_device_deregister(self);
    rnd_detach_source(&wd->rnd_source);
    callout_destroy(&wd->sc_restart_ch);
    // Marks the drive slot as empty and removes its link to this device, whose softc goes away
    // after the detach.
    wd->drvp->drive_type = DRVT_NONE;
    wd->drvp->drive_flags = 0;
    wd->drvp->drv_softc = nullptr;
    return 0;
}

// DEVF_PRIV_ALLOC with the softc size has autoconf allocate the softc, so device_private already
// works when wdattach begins.
struct cfattach wd_ca = {
    "wd", {nullptr, nullptr}, sizeof(struct wd_softc), DEVF_PRIV_ALLOC, wdprobe, wdattach, wddetach, nullptr,
    nullptr, nullptr,
};

// Besides dispatching calls, the address of this table is the key by which wd_labeldev and
// wddetach look up the block major.
const struct bdevsw wd_bdevsw = {
    wdopen, wdclose, wdstrategy, wdioctl, wddump, wdsize, wddiscard, DEVSW_DISK,
};

// Reads and writes on the character device go through physio to wdstrategy, so both devices share
// one request path.
const struct cdevsw wd_cdevsw = {
    wdopen, wdclose, wdread, wdwrite, wdioctl, voidop, nullptr, seltrue, enodev, seltrue_kqfilter, wddiscard,
    DEVSW_DISK,
};

}  // extern "C"
