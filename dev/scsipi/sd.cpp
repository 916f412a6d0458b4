// The SCSI disk driver: one sd per direct-access, optical or simplified
// direct-access periph of a SCSI or ATAPI bus.  Block requests wait on the
// buffer queue and become READ/WRITE commands of the smallest form that
// holds them; sdstart keeps the periph's openings busy.  Sizing, labels,
// sense special cases, ioctls and cache flushing are in
// dev/scsipi/sd_ioctl.cpp.

#include "dev/scsipi/sdvar.h"

#include <machine/intr.h>

#include "lib/libkern/format.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/poll.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/vattr.h"

namespace {

constexpr int SDRETRIES = 4;
constexpr int SD_IO_TIMEOUT = 60000;  // ms
constexpr int SD_DUMP_TIMEOUT = 10000;

// Each of the three device types is listed twice, once fixed and once removable, so the type
// decides the match and the medium kind does not.
constexpr struct scsipi_inqpattern sd_patterns[] = {
    {T_DIRECT, T_FIXED, "", "", ""},  {T_DIRECT, T_REMOV, "", "", ""},
    {T_OPTICAL, T_FIXED, "", "", ""}, {T_OPTICAL, T_REMOV, "", "", ""},
    {T_SIMPLE_DIRECT, T_FIXED, "", "", ""}, {T_SIMPLE_DIRECT, T_REMOV, "", "", ""},
};

// The label's sector size, or the default when there is no label or it holds 0. The result is
// never 0 for want of a label, which matters because sdstrategy and sddump divide by it.
inline int sd_secsize(const struct sd_softc* sd) {
    const struct disklabel* lp = sd->sc_dk.dk_label;
    return lp != nullptr && lp->d_sector_size != 0 ? static_cast<int>(lp->d_sector_size) : SD_DEFAULT_BLKSIZE;
}

// Fills the field from its last byte backwards, shifting v down 8 bits each time. put_be(p,
// 0x1234, 4) stores 00 00 12 34; bits of v above the n bytes are silently dropped, so callers must
// check the range first.
inline void put_be(uint8_t* p, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// The READ/WRITE command for count blocks at blkno: the 6-byte form when
// the address fits in 21 bits and the count in 8 (and the periph takes
// it), the 10-byte form for 32-bit addresses, else the 16-byte form.
// Every byte of the form is written: it is built on every request, so
// the bytes are stored one by one rather than cleared and copied.
int sd_build_rw(uint8_t* cmd, bool read, uint64_t blkno, uint32_t count, bool onlybig) {
    // Masking and comparing tests that no higher bit is set: block 0x1fffff with 8 blocks fits,
    // block 0x200000 or a count of 256 (256 & 0xff is 0) does not. A count of 0 would pass and
    // mean 256 blocks to the disk; sdstrategy finishes empty requests before they are queued.
    if (!onlybig && (blkno & 0x1fffff) == blkno && (count & 0xff) == count) {
        const auto lba = static_cast<uint32_t>(blkno);
        cmd[0] = read ? SCSI_READ_6 : SCSI_WRITE_6;
        cmd[1] = static_cast<uint8_t>(lba >> 16);
        cmd[2] = static_cast<uint8_t>(lba >> 8);
        cmd[3] = static_cast<uint8_t>(lba);
        cmd[4] = static_cast<uint8_t>(count);
        cmd[5] = 0;
        return 6;
    }
    // Both fields must fit: a count of 70000 falls through to the 16-byte form even at block 0,
    // because 70000 & 0xffff is 4464.
    if ((blkno & 0xffffffffu) == blkno && (count & 0xffff) == count) {
        const auto lba = static_cast<uint32_t>(blkno);
        cmd[0] = read ? SCSI_READ_10 : SCSI_WRITE_10;
        cmd[1] = 0;
        cmd[2] = static_cast<uint8_t>(lba >> 24);
        cmd[3] = static_cast<uint8_t>(lba >> 16);
        cmd[4] = static_cast<uint8_t>(lba >> 8);
        cmd[5] = static_cast<uint8_t>(lba);
        cmd[6] = 0;
        cmd[7] = static_cast<uint8_t>(count >> 8);
        cmd[8] = static_cast<uint8_t>(count);
        cmd[9] = 0;
        return 10;
    }
    // Bytes 2-9 hold the 64-bit address and bytes 10-13 the 32-bit count, which covers everything
    // the parameters can express, so no further check follows.
    cmd[0] = read ? SCSI_READ_16 : SCSI_WRITE_16;
    cmd[1] = 0;
    put_be(cmd + 2, blkno, 8);
    put_be(cmd + 10, count, 4);
    cmd[14] = 0;
    cmd[15] = 0;
    return 16;
}

// A request that never reaches the periph.
void sd_fail(struct buf* bp, int error) {
    // The residual is the full count, so the caller sees that nothing was transferred. biodone
    // hands the buffer back, so it must come last.
    bp->b_error = error;
    bp->b_resid = bp->b_bcount;
    biodone(bp);
}

// sdstart's work, at splbio; sdstrategy holds the level already.
void sd_start_queue(struct sd_softc* sd, struct scsipi_periph* periph);

}  // namespace

// The partition bits are dropped, so every partition of a unit yields the same softc. The result
// is null for a unit that is not there, and callers check for that.
struct sd_softc* sd_lookup(dev_t dev) {
    return static_cast<struct sd_softc*>(device_lookup_private(&sd_cd, static_cast<int>(DISKUNIT(dev))));
}

// The major number is 0, so the result suits code that looks at the unit and partition alone, as
// sd_lookup does.
dev_t sd_labeldev(const struct sd_softc* sd) {
    return MAKEDISKDEV(0, static_cast<uint32_t>(device_unit(sd->sc_dev)), RAW_PART);
}

extern "C" {

int sddoingadump;

const struct dkdriver sddkdriver = {sdstrategy, sdminphys};
// In the order of scsipi_periphsw: sense hook, start, async event (none), done. The start and done
// hooks find the softc through periph_dev, so sdattach sets that field before it installs this
// table.
const struct scsipi_periphsw sd_switch = {sd_interpret_sense, sdstart, nullptr, sddone};

// Which row matched does not matter; the priority alone is returned, and it stays 0 when no row
// fits, which declines the device.
int sdmatch(device_t, struct cfdata*, void* aux) {
    auto* sa = static_cast<struct scsipibus_attach_args*>(aux);
    int priority = 0;
    (void)scsipi_inqmatch(&sa->sa_inqbuf, sd_patterns, sizeof sd_patterns / sizeof sd_patterns[0],
                          sizeof sd_patterns[0], &priority);
    return priority;
}

void sdattach(device_t, device_t self, void* aux) {
    auto* sd = static_cast<struct sd_softc*>(device_private(self));
    auto* sa = static_cast<struct scsipibus_attach_args*>(aux);
    struct scsipi_periph* periph = sa->sa_periph;
    struct scsipi_channel* chan = periph->periph_channel;

    sd->sc_dev = self;
    sd->type = static_cast<uint8_t>(SID_TYPE(sa->sa_inqbuf.type));
    // A SCSI product field is 16 bytes of INQUIRY data; an ATAPI one a
    // terminated string that may be shorter.
    memset(sd->name, 0, sizeof sd->name);
    // A product string as long as the array fills it without a terminating NUL, so readers of the
    // name must stop at its size.
    if (const char* p = sa->sa_inqbuf.product; p != nullptr)
        for (size_t i = 0; i < sizeof sd->name && p[i] != '\0'; i++) sd->name[i] = p[i];

    // PQ_ONLYBIG makes sd_build_rw skip the 6-byte form for these devices.
    if (sd->type == T_SIMPLE_DIRECT) periph->periph_quirks |= PQ_ONLYBIG | PQ_NOBIGMODESENSE;
    // The bus type's low byte is compared, so the Fibre Channel and SAS subtypes count as SCSI
    // too. SD_ANCIENT makes sdminphys cap transfers at 255 blocks.
    if (SCSIPI_BUSTYPE_BUSTYPE(chan->chan_bustype->bustype_type) == SCSIPI_BUSTYPE_SCSI &&
        periph->periph_version == 0)
        sd->flags |= SD_ANCIENT;

    // The queue sorts by b_rawblkno, which sdstrategy must therefore set before it queues a
    // buffer. Queue and callout are both created before the periph switch is installed, because
    // sdstart uses them.
    if (bufq_alloc(&sd->buf_queue, nullptr, BUFQ_SORT_RAW) != 0) panic("sdattach: no buffer queue");
    callout_init(&sd->sc_callout, 0);

    sd->sc_periph = periph;
    periph->periph_dev = self;
    periph->periph_switch = &sd_switch;
    // Every opening this periph may have: sdstart keeps them busy.
    periph->periph_openings =
        (chan->chan_flags & CF_OPENINGS) ? chan->chan_max_periph : chan->chan_adapter->adapt_max_periph;
    periph->periph_flags |= PF_GROW_OPENINGS;

    disk_init(&sd->sc_dk, device_xname(self), &sddkdriver);
    disk_attach(&sd->sc_dk);
    aprint_naive("\n");
    aprint_normal("\n");

    if (periph->periph_quirks & PQ_START) (void)scsipi_start(periph, SSS_START, XC_SILENT);

    // The parameters are read only when the unit reports ready; otherwise the result stays offline
    // and the attach still succeeds, leaving sdopen to read them later.
    int result = SDP_OFFLINE;
    if (scsipi_test_unit_ready(periph, XC_DISCOVERY | XC_IGN_MEDIA_CHANGE | XC_IGN_ILLEGAL_REQ |
                                           XC_SILENT_NODEV) == 0)
        result = sd_get_parms(sd, &sd->params, XC_DISCOVERY);

    switch (result) {
    case SDP_OK: {
        const struct disk_parms* dp = &sd->params;
        char pbuf[9];
        // The block size is widened before multiplying: 512 bytes times 8388608 sectors is
        // 4294967296, one more than 32 bits can hold.
        format_bytes(pbuf, sizeof pbuf, static_cast<uint64_t>(dp->blksize) * dp->disksize);
        aprint_normal_dev(self, "%s, %ld cyl, %ld head, %ld sec, %ld bytes/sect x %llu sectors", pbuf,
                          static_cast<long>(dp->cyls), static_cast<long>(dp->heads), static_cast<long>(dp->sectors),
                          static_cast<long>(dp->blksize), static_cast<unsigned long long>(dp->disksize));
        break;
    }
    case SDP_UNFORMATTED: aprint_normal_dev(self, "unformatted media"); break;
    default: aprint_normal_dev(self, "drive offline"); break;
    }
    aprint_normal("\n");

    if (!pmf_device_register1(self, sd_suspend, nullptr, sd_shutdown))
        aprint_error_dev(self, "couldn't establish power handler\n");

    rnd_attach_source(&sd->rnd_source, device_xname(self), RND_TYPE_DISK, RND_FLAG_DEFAULT);
    dkwedge_discover(&sd->sc_dk);
    rnd_add_uint32(&sd->rnd_source, 0);
}

// Takes the disk apart from the outside in: no new opens, then the device nodes revoked, then
// queued and pending requests ended, then the timer and the queue itself. Each step relies on the
// ones before it having cut off new work.
int sddetach(device_t self, int flags) {
    auto* sd = static_cast<struct sd_softc*>(device_private(self));
    struct scsipi_periph* periph = sd->sc_periph;

    rnd_add_uint32(&sd->rnd_source, 0);
    // A refusal returns before anything has been torn down, so the unit goes on working.
    if (int rc = disk_begindetach(&sd->sc_dk, sdlastclose, self, flags); rc != 0) return rc;

    const int bmaj = bdevsw_lookup_major(&sd_bdevsw);
    const int cmaj = cdevsw_lookup_major(&sd_cdevsw);
    const uint32_t unit = static_cast<uint32_t>(device_unit(self));
    // Partitions 0-7 and 8-15 lie in two minor ranges.
    for (uint32_t half = 0; half < 2; half++) {
        const uint32_t lo = DISK_MINOR(MAKEDISKDEV(0, unit, half * 8)), hi = lo + 7;
        vdevgone(bmaj, static_cast<int>(lo), static_cast<int>(hi), VBLK);
        vdevgone(cmaj, static_cast<int>(lo), static_cast<int>(hi), VCHR);
    }

    (void)callout_stop(&sd->sc_callout);
    dkwedge_delall(&sd->sc_dk);
    {
        // Both steps run under one raised level, so no completion can call sdstart in between and
        // move a buffer from the queue to the periph.
        splbio_scope bio;
        bufq_drain(sd->buf_queue);
        scsipi_kill_pending(periph);
    }
    (void)callout_halt(&sd->sc_callout, nullptr);
    struct bufq* q;
    {
        // The pointer is cleared at splbio before the queue is freed. sd_start_queue tests it at
        // the same level, so it sees either a live queue or null.
        splbio_scope bio;
        q = sd->buf_queue;
        sd->buf_queue = nullptr;
    }
    bufq_free(q);

    disk_detach(&sd->sc_dk);
    disk_destroy(&sd->sc_dk);
    callout_destroy(&sd->sc_callout);
    pmf_device_deregister(self);
    rnd_detach_source(&sd->rnd_source);
    return 0;
}

// Runs wholly under dk_openlock, which sdclose takes too, so the open masks, PF_OPEN and the
// adapter reference change together. The first open does the work with the drive: ready test, door
// lock, parameters and label. Later opens mostly check the state it left. The locals referenced
// and opened record what this call must undo on failure.
int sdopen(dev_t dev, int flag, int fmt, struct lwp*) {
    struct sd_softc* sd = sd_lookup(dev);
    if (sd == nullptr) return ENXIO;
    if (!device_is_active(sd->sc_dev)) return ENODEV;

    struct scsipi_periph* periph = sd->sc_periph;
    struct scsipi_adapter* adapt = periph->periph_channel->chan_adapter;
    const int part = static_cast<int>(DISKPART(dev));
    const bool rawchr = part == RAW_PART && fmt == S_IFCHR;
    int error = 0;
    bool referenced = false, opened = false;

    mutex_enter(&sd->sc_dk.dk_openlock);
    // With wedges configured only the whole disk opens: a partition would
    // overlap them.
    if (sd->sc_dk.dk_nwedges != 0 && part != RAW_PART) {
        error = EBUSY;
        goto out;
    }
    // One adapter reference covers all opens of the disk; sdlastclose gives it back when the last
    // one ends.
    if (sd->sc_dk.dk_openmask == 0) {
        error = scsipi_adapter_addref(adapt);
        if (error != 0) goto out;
        referenced = true;
    }

    if (periph->periph_flags & PF_OPEN) {
        // A drive without its medium serves only raw ioctls.
        if ((periph->periph_flags & PF_MEDIA_LOADED) == 0 && !rawchr) {
            error = EIO;
            goto out;
        }
    } else {
        // Silent only for the raw character device: ioctls need no medium.
        const bool silent_for_raw = rawchr && (flag & FSILENT) == 0;
        // FSILENT quiets the raw character device as well, but it also clears silent_for_raw, so
        // such an open fails on a drive that is not ready instead of succeeding without a medium.
        const int silent = (rawchr || (flag & FSILENT)) ? XC_SILENT : 0;
        error = scsipi_test_unit_ready(periph, XC_IGN_ILLEGAL_REQ | XC_IGN_MEDIA_CHANGE | silent);
        // EIO may just mean a stopped unit, so a start is tried. If it works the error is cleared;
        // if it fails with EIO or EINVAL the original EIO stands; any other error replaces it.
        if (error == EIO) {
            const int e2 = scsipi_start(periph, SSS_START, silent);
            if (e2 == 0)
                error = 0;
            else if (e2 != EIO && e2 != EINVAL)
                error = e2;
        }
        if (error != 0) {
            if (!silent_for_raw) goto out;
            // The raw character device opens without a medium, for the
            // ioctls that need none; its reads and writes fail.
            error = 0;
            // Jumping to record skips the door lock, the parameters and the label. While
            // PF_MEDIA_LOADED is clear, sdstrategy answers reads and writes with EIO.
            periph->periph_flags |= PF_OPEN;
            opened = true;
            goto record;
        }

        periph->periph_flags |= PF_OPEN;
        opened = true;
        if (periph->periph_flags & PF_REMOVABLE) {
            error = scsipi_prevent(periph, SPAMR_PREVENT_DT, XC_IGN_ILLEGAL_REQ | XC_IGN_MEDIA_CHANGE | XC_SILENT);
            if (error != 0) goto out;
        }
        if ((periph->periph_flags & PF_MEDIA_LOADED) == 0) {
            // Set ahead of reading the label, since sdstrategy refuses requests while the flag is
            // clear. It is taken back if the drive turns out to be offline.
            periph->periph_flags |= PF_MEDIA_LOADED;
            const int parms = sd_get_parms(sd, &sd->params, 0);
            if (parms == SDP_OFFLINE) {
                periph->periph_flags &= ~PF_MEDIA_LOADED;
                error = ENXIO;
                goto out;
            }
            // An unreadable label stops only the open of a partition; the raw partition needs
            // none. Unformatted media is neither case here: the open goes on without reading a
            // label.
            if (parms == SDP_OK && sdgetdisklabel(sd) != 0 && part != RAW_PART) {
                error = EIO;
                goto out;
            }
        }
    }

    if (part != RAW_PART) {
        const struct disklabel* lp = sd->sc_dk.dk_label;
        // The count is tested first so that a partition number beyond the label's table does not
        // index it.
        if (part >= lp->d_partition_count || lp->d_partitions[part].p_fs_type == FS_UNUSED) {
            error = ENXIO;
            goto out;
        }
    }
record:
    // One bit per partition in the mask of the node type: opening partition 2 as a character
    // device sets 0x4 in dk_copenmask. dk_openmask is the union, and zero means the disk is
    // closed.
    switch (fmt) {
    case S_IFCHR: sd->sc_dk.dk_copenmask |= 1u << part; break;
    case S_IFBLK: sd->sc_dk.dk_bopenmask |= 1u << part; break;
    }
    sd->sc_dk.dk_openmask = sd->sc_dk.dk_copenmask | sd->sc_dk.dk_bopenmask;
out:
    // Undone only when nobody else has the disk open; otherwise the door lock and the reference
    // belong to the earlier opens as well.
    if (error != 0 && sd->sc_dk.dk_openmask == 0) {
        if (opened) {
            if (periph->periph_flags & PF_REMOVABLE)
                (void)scsipi_prevent(periph, SPAMR_ALLOW, XC_IGN_ILLEGAL_REQ | XC_IGN_MEDIA_CHANGE | XC_SILENT);
            periph->periph_flags &= ~PF_OPEN;
        }
        if (referenced) scsipi_adapter_delref(adapt);
    }
    mutex_exit(&sd->sc_dk.dk_openlock);
    return error;
}

// Reached from sdclose with dk_openlock held, and handed to disk_begindetach by sddetach. It
// releases what the first sdopen acquired: the door lock, PF_OPEN and the adapter reference.
int sdlastclose(device_t self) {
    auto* sd = static_cast<struct sd_softc*>(device_private(self));
    struct scsipi_periph* periph = sd->sc_periph;
    if (sd->flags & SD_DIRTY) {
        // The flush's completion decides what stays dirty.
        if (sd_flush(sd, 0) != 0) {
            aprint_error_dev(self, "cache synchronization failed\n");
            splbio_scope bio;
            sd->flags &= ~(SD_FLUSHING | SD_WRITE_IN_FLUSH);
        }
    }
    // The first drain lets outstanding transfers finish before the door is unlocked. The second
    // makes sure none is left when the adapter reference is dropped.
    scsipi_wait_drain(periph);
    if (periph->periph_flags & PF_REMOVABLE)
        (void)scsipi_prevent(periph, SPAMR_ALLOW, XC_IGN_ILLEGAL_REQ | XC_IGN_NOT_READY | XC_SILENT);
    periph->periph_flags &= ~PF_OPEN;
    scsipi_wait_drain(periph);
    scsipi_adapter_delref(periph->periph_channel->chan_adapter);
    return 0;
}

// The masks hold a bit and not a count, so one close ends all opens of that partition through that
// node type. A failed cache flush is reported on the console but not to the caller, who gets 0.
int sdclose(dev_t dev, int, int fmt, struct lwp*) {
    struct sd_softc* sd = sd_lookup(dev);
    if (sd == nullptr) return ENXIO;
    const int part = static_cast<int>(DISKPART(dev));
    mutex_enter(&sd->sc_dk.dk_openlock);
    switch (fmt) {
    case S_IFCHR: sd->sc_dk.dk_copenmask &= ~(1u << part); break;
    case S_IFBLK: sd->sc_dk.dk_bopenmask &= ~(1u << part); break;
    }
    const uint32_t was = sd->sc_dk.dk_openmask;
    sd->sc_dk.dk_openmask = sd->sc_dk.dk_copenmask | sd->sc_dk.dk_bopenmask;
    // Testing the old mask keeps a close of an already closed disk from running sdlastclose, which
    // would drop the adapter reference a second time.
    if (was != 0 && sd->sc_dk.dk_openmask == 0) (void)sdlastclose(sd->sc_dev);
    mutex_exit(&sd->sc_dk.dk_openlock);
    return 0;
}

// Checks the request, turns its partition-relative block number into a device sector, and queues
// it. Errors are not returned: each refused request is finished through biodone, and accepted ones
// are finished by sddone or when the queue is emptied.
void sdstrategy(struct buf* bp) {
    struct sd_softc* sd = sd_lookup(bp->b_dev);
    if (sd == nullptr) {
        sd_fail(bp, ENXIO);
        return;
    }
    struct scsipi_periph* periph = sd->sc_periph;
    const int part = static_cast<int>(DISKPART(bp->b_dev));

    // EIO tells a user with the disk open that the medium has gone; ENODEV means it was not open
    // at all.
    if ((periph->periph_flags & PF_MEDIA_LOADED) == 0 || !device_is_active(sd->sc_dev)) {
        sd_fail(bp, (periph->periph_flags & PF_OPEN) ? EIO : ENODEV);
        return;
    }
    const int secsize = sd_secsize(sd);
    // Sector sizes are powers of two but for the odd disk: a mask spares
    // the library's division on every request.
    const bool partial = (secsize & (secsize - 1)) == 0 ? (bp->b_bcount & (secsize - 1)) != 0
                                                         : bp->b_bcount % secsize != 0;
    // With 2048-byte sectors a count of 3072 leaves 3072 & 2047 = 1024, so it is refused.
    if (partial || bp->b_blkno < 0) {
        sd_fail(bp, EINVAL);
        return;
    }
    if (bp->b_bcount == 0) {
        bp->b_resid = 0;
        biodone(bp);
        return;
    }
    const struct disklabel* lp = sd->sc_dk.dk_label;
    int ok;
    if (part == RAW_PART)
        ok = bounds_check_with_mediasize(bp, DEV_BSIZE, sd->params.disksize512);
    else
        ok = bounds_check_with_label(&sd->sc_dk, bp, (sd->flags & (SD_WLABEL | SD_LABELLING)) != 0);
    // b_error is not touched here: the caller gets whatever the bounds check left in it, with
    // nothing transferred.
    if (ok <= 0) {
        bp->b_resid = bp->b_bcount;
        biodone(bp);
        return;
    }

    // b_blkno counts DEV_BSIZE units. With 512-byte units, block 8 becomes sector 2 on a 2048-byte
    // disk and sector 16 on a 256-byte one. The partition offset is in device sectors, so it is
    // added after the conversion.
    int64_t blkno = bp->b_blkno;
    if (secsize > DEV_BSIZE)
        blkno /= secsize / DEV_BSIZE;
    else if (secsize < DEV_BSIZE)
        blkno *= DEV_BSIZE / secsize;
    if (part != RAW_PART) blkno += lp->d_partitions[part].p_offset;
    // This number is both the sort key of the queue and the address put in the command.
    bp->b_rawblkno = blkno;

    splbio_scope bio;
    bufq_put(sd->buf_queue, bp);
    sd_start_queue(sd, periph);
}

// The midlayer's start hook, also called by sdrestart. It raises the level itself, so it may be
// called with or without splbio held.
void sdstart(struct scsipi_periph* periph) {
    splbio_scope bio;
    sd_start_queue(static_cast<struct sd_softc*>(device_private(periph->periph_dev)), periph);
}

}  // extern "C"

namespace {

// Each pass turns one queued buffer into a transfer and sends it. All conditions are tested again
// on every pass, because sending a command can change the openings, the flags and the queue.
void sd_start_queue(struct sd_softc* sd, struct scsipi_periph* periph) {
    spl_assert_at_least(SPL_BIO);
    struct disk* dk = &sd->sc_dk;
    // Detach frees the queue once nothing is pending.
    while (sd->buf_queue != nullptr && periph->periph_active < periph->periph_openings) {
        // A user command waits for an opening: it goes first.
        if (periph->periph_flags & PF_WAITING) {
            // Returning at once leaves the free opening to the sleeper; carrying on would let
            // queued requests take it before the sleeper runs.
            periph->periph_flags &= ~PF_WAITING;
            wakeup(periph);
            return;
        }
        if ((periph->periph_flags & PF_MEDIA_LOADED) == 0) {
            while (struct buf* bp = bufq_get(sd->buf_queue)) sd_fail(bp, EIO);
            return;
        }
        // The buffer is only looked at here and taken off once a transfer is in hand, so a
        // shortage leaves it in its place in the queue.
        struct buf* bp = bufq_peek(sd->buf_queue);
        if (bp == nullptr) return;

        const int secsize = static_cast<int>(sd->params.blksize != 0 ? sd->params.blksize : DEV_BSIZE);
        // Rounds up to whole blocks: 4096 bytes on a 2048-byte disk give (4096 + 2047) / 2048 = 2.
        // The common DEV_BSIZE case avoids a division by a variable.
        const uint32_t nblks = secsize == DEV_BSIZE ? static_cast<uint32_t>(bp->b_bcount) / DEV_BSIZE
                                                    : static_cast<uint32_t>((bp->b_bcount + secsize - 1) / secsize);
        const bool read = (bp->b_flags & B_READ) != 0;

        struct scsipi_xfer* xs = scsipi_get_xs(
            periph, XC_NOSLEEP | XC_ASYNC | XC_SIMPLE_TAG | (read ? XC_DATA_IN : XC_DATA_OUT));
        if (xs == nullptr) {
            // Nothing sleeps here (completions start requests): try again
            // in half a second.
            callout_reset(&sd->sc_callout, hz / 2, sdrestart, sd);
            return;
        }
        // Paired with disk_unbusy in sddone, so it is called only once a transfer has been
        // obtained.
        disk_busy(dk);
        // The unit is marked dirty before the write is sent. A write started during a flush may
        // not be covered by it, and SD_WRITE_IN_FLUSH tells sddone to keep the unit dirty when
        // that flush ends.
        if (!read) {
            sd->flags |= SD_DIRTY;
            if (sd->flags & SD_FLUSHING) sd->flags |= SD_WRITE_IN_FLUSH;
            sd->sc_writes++;
        }
        xs->cmdlen = sd_build_rw(xs->cmdstore, read, static_cast<uint64_t>(bp->b_rawblkno), nblks,
                                 (periph->periph_quirks & PQ_ONLYBIG) != 0);
        xs->cmd = xs->cmdstore;
        xs->data = static_cast<uint8_t*>(bp->b_data);
        xs->datalen = bp->b_bcount;
        xs->xs_retries = SDRETRIES;
        xs->timeout = SD_IO_TIMEOUT;
        // sddone finds the buffer through this field. The buffer must leave the queue before the
        // command is sent, or a start re-entered from there would peek at it again and send it
        // twice.
        xs->bp = bp;
        (void)bufq_get(sd->buf_queue);
        (void)scsipi_execute_xs(xs);
    }
}

}  // namespace

extern "C" {

// Runs half a second after sd_start_queue failed to get a transfer. The levels nest: sdstart
// raises it again.
void sdrestart(void* arg) {
    auto* sd = static_cast<struct sd_softc*>(arg);
    splbio_scope bio;
    sdstart(sd->sc_periph);
}

// The midlayer's done hook, run for the driver's own commands as well as for block requests. It
// settles the flush state first, then finishes the buffer if there is one.
void sddone(struct scsipi_xfer* xs, int error) {
    auto* sd = static_cast<struct sd_softc*>(device_private(xs->xs_periph->periph_dev));
    // Only the flush itself ends the flush: other commands complete while
    // it runs, and writes it does not cover keep the unit dirty.
    if ((sd->flags & SD_FLUSHING) && xs->cmd != nullptr && xs->cmd[0] == SCSI_SYNCHRONIZE_CACHE_10) {
        // SD_DIRTY goes only if the flush succeeded and no write was started while it ran; a
        // failed flush leaves it set.
        if (error == 0 && (sd->flags & SD_WRITE_IN_FLUSH) == 0) sd->flags &= ~SD_DIRTY;
        sd->flags &= ~(SD_FLUSHING | SD_WRITE_IN_FLUSH);
    }
    struct buf* bp = xs->bp;
    if (bp == nullptr) return;
    const bool read = (bp->b_flags & B_READ) != 0;
    if (!read && sd->sc_writes > 0) sd->sc_writes--;
    bp->b_error = error;
    // On an error the whole request counts as not transferred, whatever the adapter moved. Without
    // one, 8192 bytes with a residual of 512 are accounted as 7680.
    bp->b_resid = error != 0 ? bp->b_bcount : xs->resid;
    disk_unbusy(&sd->sc_dk, bp->b_bcount - bp->b_resid, read);
    rnd_add_uint32(&sd->rnd_source, static_cast<uint32_t>(bp->b_rawblkno));
    // The statistics and the entropy source read the buffer, so both come before it is handed
    // back.
    biodone(bp);
}

// Shortens b_bcount to what one command may carry; physio calls it for each piece of a raw
// transfer. The disk's own limit comes first, and then the adapter's routine or the system default
// may lower it further.
void sdminphys(struct buf* bp) {
    struct sd_softc* sd = sd_lookup(bp->b_dev);
    if (sd == nullptr) return;
    struct scsipi_periph* periph = sd->sc_periph;
    // SCSI-1 disks take at most 255 blocks: their READ(6) count of 0
    // means 256.
    if ((sd->flags & SD_ANCIENT) != 0 &&
        !((periph->periph_flags & PF_REMOVABLE) != 0 && (periph->periph_flags & PF_MEDIA_LOADED) == 0)) {
        // With 512-byte blocks the limit is 255 * 512 = 130560 bytes. A block size of 0, before
        // the parameters are known, gives no limit instead of cutting the transfer to nothing.
        const int max = static_cast<int>(sd->params.blksize) * 255;
        if (max > 0 && bp->b_bcount > max) bp->b_bcount = max;
    }
    if (periph->periph_channel->chan_adapter->adapt_minphys != nullptr)
        periph->periph_channel->chan_adapter->adapt_minphys(bp);
    else
        minphys(bp);
}

int sdread(dev_t dev, struct uio* uio, int) { return physio(sdstrategy, nullptr, dev, B_READ, sdminphys, uio); }

int sdwrite(dev_t dev, struct uio* uio, int) { return physio(sdstrategy, nullptr, dev, B_WRITE, sdminphys, uio); }

// The size of a swap partition in DEV_BSIZE units, or -1 for anything else. A partition that is
// not open is opened for the duration, so that the medium and label have been read.
int sdsize(dev_t dev) {
    struct sd_softc* sd = sd_lookup(dev);
    if (sd == nullptr || !device_is_active(sd->sc_dev)) return -1;
    const int part = static_cast<int>(DISKPART(dev));
    const bool opened_here = (sd->sc_dk.dk_openmask & (1u << part)) == 0;
    if (opened_here && sdopen(dev, 0, S_IFBLK, nullptr) != 0) return -1;
    const struct disklabel* lp = sd->sc_dk.dk_label;
    int size = -1;
    // p_size counts device sectors: 1000 sectors of 2048 bytes are reported as 1000 * 4 = 4000.
    if ((sd->sc_periph->periph_flags & PF_MEDIA_LOADED) != 0 && part < lp->d_partition_count &&
        lp->d_partitions[part].p_fs_type == FS_SWAP)
        size = static_cast<int>(static_cast<uint64_t>(lp->d_partitions[part].p_size) *
                                (static_cast<uint32_t>(sd_secsize(sd)) / DEV_BSIZE));
    if (opened_here && sdclose(dev, 0, S_IFBLK, nullptr) != 0) return -1;
    return size;
}

// Writes one piece of a crash dump by polling, past the buffer queue and the midlayer's queue. It
// therefore does by hand what they would: bounds check, transfer setup, opening counts and, after
// an error, the thaw.
int sddump(dev_t dev, int64_t blkno, void* va, size_t size) {
    // The transfer record of the dump: nothing may be allocated now.
    static struct scsipi_xfer sx;

    // Marked for the whole dump: a refusal leaves it marked, as the dump
    // itself is then over.
    if (sddoingadump) return EFAULT;
    sddoingadump = 1;
    struct sd_softc* sd = sd_lookup(dev);
    if (sd == nullptr) return ENXIO;
    if (!device_is_active(sd->sc_dev)) return ENODEV;
    struct scsipi_periph* periph = sd->sc_periph;
    if ((periph->periph_flags & PF_MEDIA_LOADED) == 0) return ENXIO;

    const int secsize = sd_secsize(sd);
    if (size % static_cast<size_t>(secsize) != 0) return EFAULT;
    const int part = static_cast<int>(DISKPART(dev));
    const struct disklabel* lp = sd->sc_dk.dk_label;
    const int64_t nsects = static_cast<int64_t>(size / static_cast<size_t>(secsize));
    // From DEV_BSIZE units to sectors, still relative to the partition: block 8 on a 4096-byte
    // disk is 8 * 512 / 4096 = 1. The partition check needs this relative number, so the offset is
    // added afterwards.
    blkno = blkno * DEV_BSIZE / secsize;
    if (blkno < 0 || blkno + nsects > static_cast<int64_t>(lp->d_partitions[part].p_size)) return EINVAL;
    blkno += lp->d_partitions[part].p_offset;
    // One WRITE(10): its address and count fields bound the piece.
    if (static_cast<uint64_t>(blkno) + static_cast<uint64_t>(nsects) > 0x100000000ull || nsects > 0xffff)
        return EINVAL;

    struct scsipi_xfer* xs = &sx;
    // The record is reused for each piece, so the last one's XST_DONE and error must be wiped, or
    // they would be taken for this piece's result.
    memset(xs, 0, sizeof *xs);
    // Adapters stop an xfer's callout on completion, polled or not.
    callout_init(&xs->xs_callout, 0);
    xs->cmdstore[0] = SCSI_WRITE_10;
    put_be(xs->cmdstore + 2, static_cast<uint64_t>(blkno), 4);
    put_be(xs->cmdstore + 7, static_cast<uint64_t>(nsects), 2);
    xs->cmd = xs->cmdstore;
    xs->cmdlen = 10;
    xs->xs_periph = periph;
    // XC_POLL has the adapter finish the command before its request routine returns, so the status
    // can be read straight afterwards.
    xs->xs_control = XC_NOSLEEP | XC_POLL | XC_DATA_OUT;
    xs->xs_status = 0;
    xs->xs_retries = SDRETRIES;
    xs->timeout = SD_DUMP_TIMEOUT;
    xs->data = static_cast<uint8_t*>(va);
    xs->datalen = static_cast<int>(size);
    xs->resid = static_cast<int>(size);
    xs->bp = nullptr;

    struct scsipi_channel* chan = periph->periph_channel;
    {
        splbio_scope bio;
        // The adapter's completion gives back an opening and a sent
        // command: take them, as the queue would have.
        if (chan->chan_flags & CF_OPENINGS)
            chan->chan_openings--;
        else
            chan->chan_adapter->adapt_openings--;
        periph->periph_sent++;
    }
    chan->chan_adapter->adapt_request(chan, AREQ_RUN_XFER, xs);
    // A transfer that did not finish has not been through completion and froze nothing, so the
    // thaw is limited to those that finished with an error. Both cases return EIO.
    const bool done = (xs->xs_status & XST_DONE) != 0;
    if (done && xs->error != XE_NOERROR) {
        // The completion froze the periph for the error nobody will see.
        splbio_scope bio;
        scsipi_periph_thaw(periph, 1);
    }
    if (!done || xs->error != XE_NOERROR) return EIO;
    sddoingadump = 0;
    return 0;
}

// DEVF_PRIV_ALLOC has autoconfiguration allocate the softc, so sdattach finds it already in place
// through device_private.
struct cfattach sd_ca = {
    "sd", {nullptr, nullptr}, sizeof(struct sd_softc), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN, sdmatch, sdattach,
    sddetach, nullptr, nullptr, nullptr,
};

const struct bdevsw sd_bdevsw = {
    .d_open = sdopen,
    .d_close = sdclose,
    .d_strategy = sdstrategy,
    .d_ioctl = sdioctl,
    .d_dump = sddump,
    .d_psize = sdsize,
    .d_discard = enodev,
    .d_flag = DEVSW_DISK,
};

// Shares open, close and ioctl with the block device; the fmt argument tells sdopen and sdclose
// which of the two is meant. Reads and writes go through physio to the same sdstrategy.
const struct cdevsw sd_cdevsw = {
    .d_open = sdopen,
    .d_close = sdclose,
    .d_read = sdread,
    .d_write = sdwrite,
    .d_ioctl = sdioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = seltrue,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = seltrue_kqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_DISK,
};

}  // extern "C"
