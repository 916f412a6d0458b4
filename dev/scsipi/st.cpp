// The tape driver: block and character devices (major 25) over a
// sequential-access periph.  The minor picks the unit, one of four mode
// presets (density and block size) and what close does.  A mount (the first
// data open) decides density and fixed or variable blocks; each request
// becomes one READ(6) or WRITE(6).  Tape conditions the sense data reports
// (file mark, end of medium, wrong length, blank tape) are turned into
// residuals and into errors deferred to the next operation, so that a
// program sees end of file as a zero-length read.  The bus-specific
// commands (block limits, mode sense/select, compression) are behind the
// unit's ops routine (st_scsi.cpp).

#include "dev/scsipi/stvar.h"

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/iostat.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/mtio.h"
#include "sys/poll.h"
#include "sys/rnd.h"
#include "sys/systm.h"
#include "sys/vnode.h"

namespace {

constexpr int kIoTimeout = 180000;          // ms, a READ or WRITE
// Four hours, against three minutes for a transfer: these commands may run the tape from one end
// to the other.
constexpr int kSpaceTimeout = 14400000;     // ms, spacing, rewinding, loading, locating
constexpr int kFilemarkTimeout = 720000;    // ms
constexpr int kPositionTimeout = 30000;     // ms
// Used for commands that name their own target, such as a rewind or a locate. st_space and
// st_write_filemarks pass 0 instead, because their counts are relative to where the tape stands
// and a repeat could move or mark it twice.
constexpr int kCtlRetries = 4;

constexpr uint8_t kRewind = 0x01;
constexpr uint8_t kRead = 0x08;
constexpr uint8_t kWrite = 0x0a;
constexpr uint8_t kWriteFilemarks = 0x10;
constexpr uint8_t kSpace = 0x11;
constexpr uint8_t kErase = 0x19;
constexpr uint8_t kLoadUnload = 0x1b;
constexpr uint8_t kLocate = 0x2b;
constexpr uint8_t kReadPosition = 0x34;

// Control flags of open, close and attach.
constexpr int kSilentIgnChange = XC_SILENT | XC_IGN_MEDIA_CHANGE;                     // 0xa0
constexpr int kIgnIllegalNotReady = XC_IGN_ILLEGAL_REQ | XC_IGN_NOT_READY;           // 0x140
constexpr int kPreventAllow = 0, kPreventPrevent = 1;

// Gives null when the unit does not exist. The device entry points turn that into ENXIO;
// st_mount_tape does not test it, since stopen has already looked the unit up.
inline struct st_softc* st_lookup(dev_t dev) {
    return static_cast<struct st_softc*>(device_lookup_private(&st_cd, static_cast<int>(STUNIT(dev))));
}

// Decides whether load, rewind and file mark commands carry the immediate bit.
inline bool is_atapi(const struct st_softc* st) {
    return SCSIPI_BUSTYPE_BUSTYPE(st->sc_periph->periph_channel->chan_bustype->bustype_type) ==
           SCSIPI_BUSTYPE_ATAPI;
}

// Sends a control command with no buffer attached. For that reason stdone returns early for it,
// and st_interpret_sense leaves its residual in last_ctl_resid, where st_space picks it up.
inline int st_command(struct st_softc* st, const uint8_t* cmd, int cmdlen, void* data, int datalen, int retries,
                      int timeout, int flags) {
    return scsipi_command(st->sc_periph, cmd, cmdlen, data, datalen, retries, timeout, nullptr, flags);
}

// Error and residual must be in place before biodone, which gives the buffer back to its owner. A
// residual equal to the count says that nothing was transferred.
void fail_buf(struct buf* bp, int error) {
    bp->b_error = error;
    bp->b_resid = bp->b_bcount;
    biodone(bp);
}

// MTERASE passes its count as full: 0 asks for a short erase under the transfer timeout, another
// value for a long one that may take hours.
int st_erase(struct st_softc* st, int full, int flags) {
    uint8_t cmd[6] = {kErase};
    int timeout = kIoTimeout;
    if (full) {
        cmd[1] = 0x01;  // long erase
        timeout = kSpaceTimeout;
    }
    // An immediate erase lets the drive report back before the tape is done.
    if ((st->quirks & ST_Q_ERASE_NOIMM) == 0) cmd[1] |= 0x02;
    return st_command(st, cmd, sizeof cmd, nullptr, 0, kCtlRetries, timeout, flags);
}

// A read during mount for drives that report the medium only once they
// have read it: the block size goes down by 512 until a read fits.
int st_sense_help(struct st_softc* st) {
    // The allocation may fail rather than sleep, hence the test. 1024 bytes are enough because
    // readsize below is 1024, 512 or 1.
    auto* buf = static_cast<uint8_t*>(kmem_alloc(1024, KM_NONBLOCK));
    if (buf == nullptr) return ENOMEM;
    int error = st->ops(st, ST_OPS_MODESENSE, 0);
    if (error == 0) {
        st->blksize = st->media_blksize > 0 ? st->media_blksize : 1024;
        int readsize;
        // The new size comes from st_interpret_sense, which takes 512 off blksize when a trial
        // read meets a wrong length or blank tape while PF_MEDIA_LOADED is clear. Starting at
        // 1024, a failed read leaves blksize 512; since 1024 > 512 the loop runs again with 512.
        // If that fails too, blksize is 0 and the last trial is a one-byte variable read. A read
        // that fits leaves blksize equal to readsize and ends the loop.
        do {
            if (st->blksize == 512 || st->blksize == 1024) {
                readsize = st->blksize;
                st->flags |= ST_FIXEDBLOCKS;
            } else {
                readsize = 1;
                st->flags &= ~ST_FIXEDBLOCKS;
            }
            if ((error = st->ops(st, ST_OPS_MODESELECT, XC_SILENT)) != 0) {
                if (readsize == 1) break;
                // A refused mode select counts as a size that does not fit. The continue goes to
                // the loop test, where the old readsize is now larger than blksize, so the next
                // smaller size is tried.
                st->blksize -= 512;
                continue;
            }
            uint8_t cmd[6] = {kRead};
            if (st->flags & ST_FIXEDBLOCKS) {
                cmd[1] = 0x01;
                be24enc(cmd + 2, static_cast<uint32_t>(readsize / st->blksize));
            } else {
                be24enc(cmd + 2, static_cast<uint32_t>(readsize));
            }
            (void)st_command(st, cmd, sizeof cmd, buf, readsize, 0, kIoTimeout, XC_DATA_IN | XC_SILENT);
            // The trial read moved the tape, so the next trial, or the rest of the mount, has to
            // start from the beginning again.
            if ((error = st_rewind(st, 0)) != 0) break;
            error = 0;
        } while (readsize != 1 && readsize > st->blksize);
    }
    kmem_free(buf, 1024);
    return error;
}

// Runs from stopen with PF_OPEN already set, which the sense handler needs before it will adjust
// anything. An already mounted tape keeps its settings and position. On failure ST_MOUNTED stays
// clear, so the next open tries the whole sequence again.
int st_mount_tape(dev_t dev, int flags) {
    (void)flags;
    struct st_softc* st = st_lookup(dev);
    struct scsipi_periph* periph = st->sc_periph;
    const unsigned dsty = STDSTY(dev);

    if (st->flags & ST_MOUNTED) return 0;
    st->flags |= ST_NEW_MOUNT;
    // Rebuilt at each mount from the drive's own quirks and those of the chosen preset, so that
    // quirks of the preset used before do not linger.
    st->quirks = st->drive_quirks | st->modes[dsty].quirks;

    int error = st_load(st, LD_LOAD, XC_SILENT);
    if (error != 0) return error;
    (void)scsipi_test_unit_ready(periph, XC_SILENT);

    if ((st->quirks & ST_Q_SENSE_HELP) && (error = st_sense_help(st)) != 0) return error;

    // Block limits and mode sense have to come before the decisions below, which read blkmin,
    // blkmax, media_density and media_blksize.
    if ((error = st->ops(st, ST_OPS_RBL, 0)) != 0) return error;
    if ((error = st->ops(st, ST_OPS_MODESENSE, 0)) != 0) return error;

    // A density set by a quirk entry or through the control device wins over the one the medium
    // reports.
    if (st->modeflags[dsty] & (DENSITY_SET_BY_QUIRK | DENSITY_SET_BY_USER))
        st->density = st->modes[dsty].density;
    else
        st->density = st->media_density;

    // The block size is chosen in this order: a preset size (0 means variable), equal minimum and
    // maximum limits, a density from the list, and otherwise variable. With limits 512 and 512 the
    // result is fixed blocks of 512. With limits 1 and 65536 and a density outside the list,
    // blksize becomes 0 and requests are sent as single records.
    st->flags &= ~ST_FIXEDBLOCKS;
    if (st->modeflags[dsty] & (BLKSIZE_SET_BY_QUIRK | BLKSIZE_SET_BY_USER)) {
        st->blksize = static_cast<int>(st->modes[dsty].blksize);
        if (st->blksize) st->flags |= ST_FIXEDBLOCKS;
    } else {
        bool fixed_density = false;
        switch (st->density) {
        case 0x04: case 0x05: case 0x0f: case 0x10: case 0x11: case 0x12: case 0x45: case 0x47:
            fixed_density = true;
            break;
        default:
            break;
        }
        // Two zero limits are equal as well, but give no size to use, so the minimum must be
        // nonzero.
        if (st->blkmin != 0 && st->blkmin == st->blkmax) {
            st->flags |= ST_FIXEDBLOCKS;
            st->blksize = st->blkmin;
        } else if (fixed_density) {
            st->flags |= ST_FIXEDBLOCKS;
            st->blksize = st->media_blksize > 0 ? st->media_blksize : 512;
        } else {
            st->blksize = 0;
        }
        // Cartridge formats end their data with one file mark, the others
        // with two.
        if (fixed_density)
            st->flags &= ~ST_2FM_AT_EOD;
        else
            st->flags |= ST_2FM_AT_EOD;
    }

    // ENODEV does not stop the mount. Another error returns before ST_MOUNTED is set, and stopen
    // then gives up the open.
    if ((error = st->ops(st, ST_OPS_MODESELECT, 0)) != 0 && error != ENODEV) {
        device_printf(st->sc_dev, "cannot set selected mode\n");
        return error;
    }
    st->flags &= ~ST_NEW_MOUNT;
    st->flags |= ST_MOUNTED;
    // Set last, because st_sense_help relies on the flag being clear during its trial reads.
    // ststart wants both this flag and ST_MOUNTED before it sends a transfer.
    periph->periph_flags |= PF_MEDIA_LOADED;
    st->fileno = st->blkno = 0;
    return 0;
}

// Fallback for when scsipi_print_sense returns 0. The info argument is the value
// st_interpret_sense worked out, so it is shown only if the drive marked its information field
// valid.
void print_sense_summary(struct scsipi_xfer* xs, int key, int info) {
    const struct scsi_sense_data* sense = &xs->sense.scsi_sense;
    struct scsipi_periph* periph = xs->xs_periph;
    periph->periph_channel->chan_bustype->bustype_printaddr(periph);
    kern::printf("Sense Key 0x%02x", key);
    if (sense->response_code & SSD_RCODE_VALID) {
        switch (key) {
        case SKEY_NOT_READY:
        case SKEY_ILLEGAL_REQUEST:
        case SKEY_UNIT_ATTENTION:
        case SKEY_DATA_PROTECT:
            break;
        case SKEY_BLANK_CHECK:
        case SKEY_VOLUME_OVERFLOW:
            kern::printf(", requested size: %d (decimal)", info);
            break;
        case SKEY_ABORTED_COMMAND:
            if (xs->xs_retries) kern::printf(", retrying");
            kern::printf(", cmd 0x%x, info 0x%x", xs->cmd != nullptr ? xs->cmd[0] : 0, static_cast<unsigned>(info));
            break;
        default:
            kern::printf(", info = %d (decimal)", info);
        }
    }
    if (sense->extra_len != 0) {
        kern::printf(", data =");
        const auto* bytes = reinterpret_cast<const uint8_t*>(sense);
        // The drive supplies extra_len, so the second test keeps the index inside the sense
        // structure. A length of 10 prints bytes 8 to 17, if the structure has that many.
        for (int n = 0; n < sense->extra_len && 8 + n < static_cast<int>(sizeof *sense); n++)
            kern::printf(" %02x", bytes[8 + n]);
    }
    kern::printf("\n");
}

}  // namespace

extern "C" {

// The callbacks of the scsipi layer: st_interpret_sense judges the sense data of a command,
// ststart feeds the periph, and stdone finishes a buffer. The null entry is a hook this driver
// does not use.
const struct scsipi_periphsw st_switch = {st_interpret_sense, ststart, nullptr, stdone};

// ---- Attachment.

void stattach(device_t parent, device_t self, void* aux) {
    // The unit's ops routine must be set before this runs, because the mode sense below calls it.
    // An empty drive still attaches; the medium is examined again at mount.
    auto* st = static_cast<struct st_softc*>(device_private(self));
    auto* sa = static_cast<struct scsipibus_attach_args*>(aux);
    struct scsipi_periph* periph = sa->sa_periph;

    st->sc_dev = self;
    st->sc_periph = periph;
    periph->periph_dev = self;
    periph->periph_switch = &st_switch;
    st->flags = 0;
    (void)bufq_alloc(&st->buf_queue, "fcfs", 0);
    callout_init(&st->sc_callout, 0);

    int priority;
    const auto* finger = static_cast<const struct st_quirk_inquiry_pattern*>(scsipi_inqmatch(
        &sa->sa_inqbuf, st_quirk_patterns, 24, sizeof st_quirk_patterns[0], &priority));
    // A priority of 0 means no pattern matched. drive_quirks is kept apart from quirks because
    // st_mount_tape combines it with the quirks of a preset each time.
    if (finger != nullptr && priority != 0) {
        st->quirkdata = &finger->quirkdata;
        st->drive_quirks = st->quirks = finger->quirkdata.quirks;
        st->page_0_size = finger->quirkdata.page_0_size;
        if (st->page_0_size > ST_PAGE0_MAX) st->page_0_size = ST_PAGE0_MAX;
        for (int i = 0; i < 4; i++) {
            const struct st_modes& m = finger->quirkdata.modes[i];
            st->modes[i] = {};
            st->modeflags[i] &= ~(DENSITY_SET_BY_USER | DENSITY_SET_BY_QUIRK | BLKSIZE_SET_BY_USER |
                                  BLKSIZE_SET_BY_QUIRK);
            // A block size counts as preset only under the force quirk, since 0 is a meaningful
            // size there (variable blocks). A density of 0 means the table has no opinion, so a
            // nonzero value is enough to mark it as set.
            if ((m.quirks | st->drive_quirks) & ST_Q_FORCE_BLKSIZE) {
                st->modes[i].blksize = m.blksize;
                st->modeflags[i] |= BLKSIZE_SET_BY_QUIRK;
            }
            if (m.density) {
                st->modes[i].density = m.density;
                st->modeflags[i] |= DENSITY_SET_BY_QUIRK;
            }
            st->modes[i].quirks = m.quirks;
        }
    } else {
        st->quirkdata = nullptr;
    }

    kern::printf("\n");
    kern::printf("%s : %s", device_xname(self), st->quirkdata ? "quirks apply, " : "");
    const int flags = XC_DISCOVERY | XC_SILENT | XC_IGN_MEDIA_CHANGE;  // 0xa4
    if (scsipi_test_unit_ready(periph, flags) == 0 && st->ops(st, ST_OPS_MODESENSE, flags) == 0) {
        kern::printf("density code %d, ", st->media_density);
        if (st->media_blksize > 0)
            kern::printf("%d-byte", st->media_blksize);
        else
            kern::printf("variable");
        kern::printf(" blocks, write-%s\n", (st->flags & ST_READONLY) ? "protected" : "enabled");
    } else {
        kern::printf("drive empty\n");
    }

    st->stats = iostat_alloc(IOSTAT_TAPE, parent, device_xname(self));
    rnd_attach_source(&st->rnd_source, device_xname(self), RND_TYPE_TAPE, RND_FLAG_DEFAULT);
}

// The order matters. The callout stops first so that strestart cannot run on a queue being freed;
// the queue pointer becomes null at splbio, which ststrategy and ststart test; then vdevgone
// revokes the open vnodes. The statistics and the callout go last, when no user of the unit is
// left to touch them.
int stdetach(device_t self, int) {
    auto* st = static_cast<struct st_softc*>(device_private(self));
    (void)callout_halt(&st->sc_callout, nullptr);
    {
        splbio_scope bio;
        bufq_drain(st->buf_queue);
        bufq_free(st->buf_queue);
        st->buf_queue = nullptr;
        scsipi_kill_pending(st->sc_periph);
    }
    const int bmaj = bdevsw_lookup_major(&st_bdevsw);
    const int cmaj = cdevsw_lookup_major(&st_cdevsw);
    // A unit owns 16 consecutive minors, which cover the presets and close modes. Unit 2 has
    // minors 32 to 47.
    const int lo = device_unit(self) * 16, hi = lo + 15;
    vdevgone(bmaj, lo, hi, VBLK);
    vdevgone(cmaj, lo, hi, VCHR);
    iostat_free(st->stats);
    rnd_detach_source(&st->rnd_source);
    callout_destroy(&st->sc_callout);
    return 0;
}

// ---- Open and close.

int stopen(dev_t dev, int flags, int, struct lwp*) {
    struct st_softc* st = st_lookup(dev);
    if (st == nullptr) return ENXIO;
    const unsigned stmode = STMODE(dev), dsty = STDSTY(dev);
    struct scsipi_periph* periph = st->sc_periph;
    struct scsipi_adapter* adapt = periph->periph_channel->chan_adapter;

    // One open at a time: the flag covers the whole unit, so a second open through a different
    // minor, the control device included, is refused too.
    if (periph->periph_flags & PF_OPEN) {
        device_printf(st->sc_dev, "already open\n");
        return EBUSY;
    }
    // This reference is dropped by stclose, or on the failing paths below. The control open
    // without a tape keeps it, because that open succeeds and will be closed like the others.
    int error = scsipi_adapter_addref(adapt);
    if (error != 0) return error;

    // Cleared before the readiness test, whose sense data refills these fields. The control path
    // below looks at mt_erreg, and an old value would mislead it.
    st->mt_resid = 0;
    st->mt_erreg = 0;
    st->asc = 0;
    st->ascq = 0;

    // With a tape mounted and a data minor, a changed medium has to show up as an error, so no
    // flags are passed. Before a mount, or for the control device, a change is expected and is
    // ignored.
    const int tflags = ((st->flags & ST_MOUNTED) == 0 || stmode == CTRL_MODE) ? kSilentIgnChange : 0;
    error = scsipi_test_unit_ready(periph, tflags);
    if (stmode == CTRL_MODE) {
        if (error != 0) {
            if (st->mt_erreg == SKEY_NOT_READY) {
                // No tape: the control device still opens, for settings.
                periph->periph_flags |= PF_OPEN;
                return 0;
            }
            scsipi_adapter_delref(adapt);
            return error;
        }
    } else if (error != 0) {
        goto bad;
    }

    // Must be set before mounting: while it is clear, st_interpret_sense records the sense data
    // but leaves nearly every condition to the scsipi layer.
    periph->periph_flags |= PF_OPEN;
    // A different preset, or a medium that is no longer loaded, makes the settings of the old
    // mount useless. Unmounting forces st_mount_tape to decide density and block size again.
    if (dsty != st->last_dsty || (periph->periph_flags & PF_MEDIA_LOADED) == 0) st_unmount(st, false);
    if ((st->flags & ST_MOUNTED) == 0) {
        if ((error = st_mount_tape(dev, flags)) != 0) goto bad;
        st->last_dsty = dsty;
    }
    if ((st->quirks & ST_Q_NOPREVENT) == 0) (void)scsipi_prevent(periph, kPreventPrevent, kIgnIllegalNotReady);
    return 0;

bad:
    // Does nothing unless a tape is mounted. It comes before the reference is dropped because it
    // may send commands through the adapter.
    st_unmount(st, false);
    scsipi_adapter_delref(adapt);
    periph->periph_flags &= ~PF_OPEN;
    return error;
}

int stclose(dev_t dev, int flags, int, struct lwp*) {
    struct st_softc* st = st_lookup(dev);
    if (st == nullptr) return ENXIO;
    struct scsipi_periph* periph = st->sc_periph;
    struct scsipi_adapter* adapt = periph->periph_channel->chan_adapter;

    // Taken before st_check_eod, which changes these flags as it writes marks. The no-rewind case
    // below needs to know how things stood when close began.
    const uint32_t stxx = st->flags & (ST_WRITTEN | ST_FM_WRITTEN);
    int error = 0;
    // Data written since the last mark, or a write-only open that wrote
    // nothing at all: the end of data is marked before the tape moves.
    if (((flags & FWRITE) && stxx == ST_WRITTEN) || ((flags & O_ACCMODE) == FWRITE && stxx == 0)) {
        int nm;
        error = st_check_eod(st, false, &nm, 0);
    }

    (void)scsipi_prevent(periph, kPreventAllow, kIgnIllegalNotReady);

    switch (STMODE(dev)) {
    // Unmounting checks the end of data once more, but writes no second set: the marks just
    // written have changed the flags that st_check_eod reads.
    case NORMAL_MODE:
        st_unmount(st, false);
        break;
    case EJECT_MODE:
        st_unmount(st, true);
        break;
    default:  // no rewind, control
        // Without a rewind the tape stays mounted where it is, so the next open with the same
        // preset goes on from there. If the medium is gone, there is no position to keep.
        if ((periph->periph_flags & PF_MEDIA_LOADED) == 0) {
            st_unmount(st, false);
        } else if (error == 0 && (flags & FWRITE) && stxx == ST_WRITTEN && (st->flags & ST_2FM_AT_EOD)) {
            // Back between the two closing marks: the next write appends a
            // file and keeps the end of data marked.
            error = st_space(st, -1, SP_FILEMARKS, 0);
        }
        break;
    }

    // Outstanding commands must finish before the adapter reference goes. PF_OPEN falls last, so
    // their sense data is still interpreted and no new open gets in meanwhile.
    scsipi_wait_drain(periph);
    scsipi_adapter_delref(adapt);
    periph->periph_flags &= ~PF_OPEN;
    return error;
}

// ---- Mount, unmount, load.

void st_unmount(struct st_softc* st, bool eject) {
    // Writes closing marks, rewinds and resets the density, going on past errors so that the unit
    // ends up unmounted in any case. Clearing ST_MOUNTED and PF_MEDIA_LOADED at the end makes
    // ststart fail later buffers with EIO until a new open mounts a tape.
    struct scsipi_periph* periph = st->sc_periph;
    if ((st->flags & ST_MOUNTED) == 0) return;
    int nmarks;
    (void)st_check_eod(st, false, &nmarks, XC_IGN_NOT_READY);
    (void)st_rewind(st, XC_IGN_NOT_READY);
    // Back to the drive's default density for whoever mounts next.
    st->density = 0;
    if (st->ops(st, ST_OPS_MODESELECT, 0) != 0)
        device_printf(st->sc_dev, "WARNING: cannot revert to default density\n");
    if (eject) {
        // MTOFFL gets here with the medium still locked by stopen, and a locked drive may refuse
        // to eject.
        if ((st->quirks & ST_Q_NOPREVENT) == 0) (void)scsipi_prevent(periph, kPreventAllow, kIgnIllegalNotReady);
        (void)st_load(st, LD_UNLOAD, XC_IGN_NOT_READY);
        // A position of -1 means unknown. Here there is no tape; in the other branch the tape has
        // been rewound to 0.
        st->blkno = st->fileno = -1;
    } else {
        st->blkno = st->fileno = 0;
    }
    st->flags &= ~(ST_MOUNTED | ST_NEW_MOUNT);
    periph->periph_flags &= ~PF_MEDIA_LOADED;
}

int st_load(struct st_softc* st, int type, int flags) {
    // Unloading or retensioning loses the current position, so the end of data is marked first. If
    // that fails the tape is not moved.
    if (type != LD_LOAD) {
        int nmarks;
        const int error = st_check_eod(st, false, &nmarks, flags);
        if (error != 0) {
            device_printf(st->sc_dev, "failed to write closing filemarks at unload, errno=%d\n", error);
            return error;
        }
    }
    // Rewinding gives such a drive the same starting point as a load would.
    if ((st->quirks & ST_Q_IGNORE_LOADS) && type == LD_LOAD) return st_rewind(st, flags);

    uint8_t cmd[6] = {kLoadUnload};
    // With this bit the command completes before the motion does. Commands sent meanwhile are
    // reported as not ready and are retried through the one-second freeze in st_interpret_sense.
    if (is_atapi(st)) cmd[1] = 0x01;  // immediate
    cmd[4] = static_cast<uint8_t>(type);
    const int error = st_command(st, cmd, sizeof cmd, nullptr, 0, kCtlRetries, kSpaceTimeout, flags);
    if (error != 0) device_printf(st->sc_dev, "error %d in st_load (op %d)\n", error, type);
    return error;
}

// ---- I/O.

void ststrategy(struct buf* bp) {
    // Validates a request against the mounted mode, then queues it and starts the periph. Requests
    // that fail a check are completed here and do not reach the queue.
    struct st_softc* st = st_lookup(bp->b_dev);
    if (st == nullptr) {
        fail_buf(bp, ENXIO);
        return;
    }
    if (bp->b_bcount == 0) {
        bp->b_resid = 0;
        biodone(bp);
        return;
    }
    if (bp->b_blkno < 0) {
        fail_buf(bp, EINVAL);
        return;
    }
    // In fixed mode a request must be whole blocks: with blksize 512, 1024 bytes pass as two
    // blocks and 1000 bytes end in EIO. In variable mode the request is one record and must lie
    // within the drive's limits, where a maximum of 0 sets no limit.
    if (st->flags & ST_FIXEDBLOCKS) {
        if (st->blksize <= 0 || bp->b_bcount % st->blksize != 0) {
            device_printf(st->sc_dev, "bad request, must be multiple of %d\n", st->blksize);
            fail_buf(bp, EIO);
            return;
        }
    } else if (bp->b_bcount < st->blkmin || (st->blkmax != 0 && bp->b_bcount > st->blkmax)) {
        device_printf(st->sc_dev, "bad request, must be between %d and %d\n", st->blkmin, st->blkmax);
        fail_buf(bp, EIO);
        return;
    }
    // From here on the queue is touched. Its pointer is tested at this level because stdetach
    // clears it at the same level.
    splbio_scope bio;
    if (st->buf_queue == nullptr) {  // detached
        fail_buf(bp, ENXIO);
        return;
    }
    bufq_put(st->buf_queue, bp);
    ststart(st->sc_periph);
}

// Turns queued buffers into commands while the periph has openings. It is entered from ststrategy,
// from strestart and after completions, and expects splbio. A buffer leaves the queue either
// completed, because of a condition left by an earlier command, or attached to an xfer.
void ststart(struct scsipi_periph* periph) {
    auto* st = static_cast<struct st_softc*>(device_private(periph->periph_dev));
    if (st->buf_queue == nullptr) return;
    // The spacing below ends with this routine called again from the
    // command's completion; that call must not issue the buffer this one
    // holds.
    if (st->in_start) return;
    st->in_start = true;
    // The destructor clears in_start on each way out of the function, including the returns inside
    // the loop. If it stayed set, the queue would stall.
    struct Leave {
        struct st_softc* st;
        ~Leave() { st->in_start = false; }
    } leave{st};

    while (periph->periph_active < periph->periph_openings) {
        // A control command is waiting for the opening: it goes first.
        if (periph->periph_flags & PF_WAITING) {
            periph->periph_flags &= ~PF_WAITING;
            wakeup(periph);
            return;
        }
        struct buf* bp;
        // Without a mounted tape the loop empties the queue, failing one buffer per turn with EIO.
        if ((st->flags & ST_MOUNTED) == 0 || (periph->periph_flags & PF_MEDIA_LOADED) == 0) {
            if ((bp = bufq_get(st->buf_queue)) == nullptr) return;
            periph->periph_flags &= ~PF_MEDIA_LOADED;
            fail_buf(bp, EIO);
            continue;
        }
        // Peeked, not taken: if no xfer is to be had below, the buffer keeps its place at the head
        // and the order of requests is preserved.
        if ((bp = bufq_peek(st->buf_queue)) == nullptr) return;

        // In fixed mode one read can move some blocks and then meet a file mark. For example, four
        // blocks of 512 are asked for and two arrive: that read ends with a residual of 1024, and
        // the flag makes the next read return nothing. For a write, the call with count 0 turns
        // into -1 inside st_space, which steps back over the mark.
        if ((st->flags & ST_FIXEDBLOCKS) && (st->flags & ST_AT_FILEMARK)) {
            if (bp->b_flags & B_READ) {
                // The end of file, as a read of nothing.
                (void)bufq_get(st->buf_queue);
                bp->b_error = 0;
                bp->b_resid = bp->b_bcount;
                st->flags &= ~ST_AT_FILEMARK;
                biodone(bp);
                continue;
            }
            // A write goes before the mark it has just read over.
            if (st_space(st, 0, SP_FILEMARKS, 0) != 0) {
                (void)bufq_get(st->buf_queue);
                fail_buf(bp, EIO);
                continue;
            }
        }
        // A condition kept from an earlier command is reported once. EIO wins if both flags are
        // set; an end of medium alone gives a transfer of zero bytes without an error. Both flags
        // are then cleared, so the following request goes to the tape.
        if (st->flags & (ST_EOM_PENDING | ST_EIO_PENDING)) {
            (void)bufq_get(st->buf_queue);
            bp->b_resid = bp->b_bcount;
            bp->b_error = (st->flags & ST_EIO_PENDING) ? EIO : 0;
            st->flags &= ~(ST_EOM_PENDING | ST_EIO_PENDING);
            biodone(bp);
            continue;
        }

        uint8_t cmd[6] = {};
        int flags;
        if (bp->b_flags & B_READ) {
            cmd[0] = kRead;
            flags = XC_DATA_IN | XC_ASYNC | XC_NOSLEEP;  // 0x1009
        } else {
            cmd[0] = kWrite;
            flags = XC_DATA_OUT | XC_ASYNC | XC_NOSLEEP;  // 0x2009
            // New data follows the last file mark, so that mark no longer closes the end of data
            // and st_check_eod has to count it out.
            st->flags &= ~ST_FM_WRITTEN;
        }
        // Fixed mode counts blocks, variable mode bytes: 10240 bytes are 20 blocks of 512, or one
        // record of 10240.
        if (st->flags & ST_FIXEDBLOCKS) {
            cmd[1] = 0x01;
            be24enc(cmd + 2, static_cast<uint32_t>(bp->b_bcount / st->blksize));
        } else {
            be24enc(cmd + 2, static_cast<uint32_t>(bp->b_bcount));
        }
        // Lets stdone tell whether the sense handler has already counted this command's movement.
        st->flags &= ~ST_POSUPDATED;

        struct scsipi_xfer* xs = scsipi_get_xs(periph, flags);
        // No xfer is free, so try again in half a second, which is 50 ticks at hz 100. The tick
        // count is kept at 1 or more for a very small hz.
        if (xs == nullptr) {
            callout_reset(&st->sc_callout, hz / 2 > 0 ? hz / 2 : 1, strestart, periph);
            return;
        }
        // The command is asynchronous and outlives this stack frame, so it is copied into the
        // xfer.
        memcpy(xs->cmdstore, cmd, sizeof cmd);
        xs->cmd = xs->cmdstore;
        xs->cmdlen = sizeof cmd;
        xs->data = static_cast<uint8_t*>(bp->b_data);
        xs->datalen = bp->b_bcount;
        // No retries: after a failed transfer the tape may have moved, and a repeat would act on
        // the next record.
        xs->xs_retries = 0;
        xs->timeout = kIoTimeout;
        // The buffer is linked to the xfer, removed from the queue and counted busy before
        // execution, since stdone may run before scsipi_execute_xs returns.
        xs->bp = bp;
        (void)bufq_get(st->buf_queue);
        iostat_busy(st->stats);
        (void)scsipi_execute_xs(xs);
    }
}

// Called by the callout, outside splbio, so it raises the level itself before ststart touches the
// queue.
void strestart(void* arg) {
    splbio_scope bio;
    ststart(static_cast<struct scsipi_periph*>(arg));
}

// Finishes a transfer: result, statistics, then the position. The buffer is not touched after
// biodone.
void stdone(struct scsipi_xfer* xs, int error) {
    struct buf* bp = xs->bp;
    if (bp == nullptr) return;
    auto* st = static_cast<struct st_softc*>(device_private(xs->xs_periph->periph_dev));

    bp->b_error = error;
    bp->b_resid = xs->resid;
    // A record longer than the buffer gives a negative residual. Reading a 10240-byte record into
    // 4096 bytes leaves -6144, which is turned into the full count of 4096, so the failed read
    // claims no data.
    if (bp->b_resid < 0 || bp->b_resid > bp->b_bcount) bp->b_resid = bp->b_bcount;
    const bool read = (bp->b_flags & B_READ) != 0;
    if (read)
        st->flags &= ~ST_WRITTEN;
    else
        st->flags |= ST_WRITTEN;
    iostat_unbusy(st->stats, bp->b_bcount - bp->b_resid, read);
    rnd_add_uint32(&st->rnd_source, static_cast<uint32_t>(bp->b_blkno));

    // The sense handler sets ST_POSUPDATED when it has counted the movement itself. Otherwise an
    // error makes the position unknown, and a success advances it by the request's blocks (20 for
    // 10240 bytes of 512) or by one record. An unknown block number of -1 is not advanced.
    if ((st->flags & ST_POSUPDATED) == 0) {
        if (error != 0) {
            st->fileno = st->blkno = -1;
        } else if (st->blkno != -1) {
            if (st->flags & ST_FIXEDBLOCKS)
                st->blkno += bp->b_bcount / st->blksize;
            else
                st->blkno++;
        }
    }
    biodone(bp);
}

int stread(dev_t dev, struct uio* uio, int) {
    struct st_softc* st = st_lookup(dev);
    if (st == nullptr) return ENXIO;
    // The adapter's own transfer limit applies if it has one, else the system's.
    void (*mp)(struct buf*) = st->sc_periph->periph_channel->chan_adapter->adapt_minphys;
    return physio(ststrategy, nullptr, dev, B_READ, mp != nullptr ? mp : minphys, uio);
}

int stwrite(dev_t dev, struct uio* uio, int) {
    struct st_softc* st = st_lookup(dev);
    if (st == nullptr) return ENXIO;
    void (*mp)(struct buf*) = st->sc_periph->periph_channel->chan_adapter->adapt_minphys;
    return physio(ststrategy, nullptr, dev, B_WRITE, mp != nullptr ? mp : minphys, uio);
}

int stdump(dev_t, int64_t, void*, size_t) { return ENXIO; }

// ---- Sense.

int st_interpret_sense(struct scsipi_xfer* xs) {
    // The return value decides the command's fate: SCSIPI_SENSE_PASS leaves the decision to the
    // scsipi layer, 0 makes it a success, ERESTART repeats it, and another errno is its result.
    // Conditions that belong to a later request go into st->flags, where ststart and st_space find
    // them.
    struct scsipi_periph* periph = xs->xs_periph;
    const struct scsi_sense_data* sense = &xs->sense.scsi_sense;
    struct buf* bp = xs->bp;
    auto* st = static_cast<struct st_softc*>(device_private(periph->periph_dev));
    int retval = SCSIPI_SENSE_PASS;
    bool doprint = (xs->xs_control & XC_SILENT) == 0;
    const int key = SSD_SENSE_KEY(sense->flags);

    const int rcode = SSD_RCODE(sense->response_code);
    if (rcode != SSD_RCODE_CURRENT && rcode != SSD_RCODE_DEFERRED) return SCSIPI_SENSE_PASS;

    const bool fixed = (st->flags & ST_FIXEDBLOCKS) && st->blksize > 0;
    const bool valid = (sense->response_code & SSD_RCODE_VALID) != 0;
    int info;
    // The information field is a signed count of what was not transferred, in blocks or bytes
    // according to the mode. If the drive did not supply it, nothing is taken as transferred:
    // 10240 bytes in blocks of 512 give 20.
    if (valid)
        info = static_cast<int>(be32dec(sense->info));
    else
        info = fixed ? xs->datalen / st->blksize : xs->datalen;
    // Recorded ahead of the PF_OPEN test below, because stopen examines mt_erreg before it sets
    // that flag.
    st->mt_erreg = static_cast<uint16_t>(key);
    st->asc = sense->asc;
    st->ascq = sense->ascq;
    st->mt_resid = static_cast<int16_t>(info);

    // Becoming ready (a rewind or load still running): try again in a
    // second.
    if (key == SKEY_NOT_READY && sense->asc == 0x04 && sense->ascq == 0x01) {
        // One thaw is scheduled for one freeze. If the timer is already pending, the queue is
        // already frozen, and a further report merely pushes the timer back.
        if (!callout_pending(&periph->periph_callout)) scsipi_periph_freeze(periph, 1);
        callout_reset(&periph->periph_callout, hz, scsipi_periph_timed_thaw, periph);
        return ERESTART;
    }

    if ((periph->periph_flags & PF_OPEN) == 0) return SCSIPI_SENSE_PASS;

    // The residual starts out in the drive's unit and is converted to bytes in fixed mode: 5
    // blocks of 512 become 2560. Control commands keep the plain count, which st_space subtracts
    // from what it asked for.
    xs->resid = info;
    if (fixed) {
        if (bp != nullptr) {
            xs->resid *= st->blksize;
            st->last_io_resid = xs->resid;
        } else {
            st->last_ctl_resid = info;
        }
        if (key == SKEY_VOLUME_OVERFLOW) {
            st->flags |= ST_EIO_PENDING;
            if (bp != nullptr) bp->b_resid = xs->resid;
        } else if (sense->flags & SSD_EOM) {
            // ST_EARLYWARN selects how the next request learns of the end of medium. Without it
            // both flags are set and ststart reports EIO; with it the next request ends with
            // nothing transferred and no error.
            if ((st->flags & ST_EARLYWARN) == 0) st->flags |= ST_EIO_PENDING;
            st->flags |= ST_EOM_PENDING;
            if (bp != nullptr) bp->b_resid = 0;
        }
        if (sense->flags & SSD_FILEMARK) {
            st->flags |= ST_AT_FILEMARK;
            if (bp != nullptr) bp->b_resid = xs->resid;
            // An unknown file number stays unknown. A known one advances past the mark, and
            // ST_POSUPDATED keeps st_space and stdone from counting the same movement again.
            if (st->fileno != -1) {
                st->fileno++;
                st->blkno = 0;
                st->flags |= ST_POSUPDATED;
            }
        }
        if (sense->flags & SSD_ILI) {
            st->flags |= ST_EIO_PENDING;
            if (bp != nullptr) bp->b_resid = xs->resid;
            if (valid && (xs->xs_control & XC_SILENT) == 0)
                device_printf(st->sc_dev, "block wrong size, %d blocks residual\n", info);
            // This is the feedback st_sense_help waits for: a smaller blksize tells its loop that
            // the trial read did not fit.
            if ((st->quirks & ST_Q_SENSE_HELP) && (periph->periph_flags & PF_MEDIA_LOADED) == 0) {
                st->blksize -= 512;
            } else if ((st->flags & ST_POSUPDATED) == 0) {
                if (st->blkno != -1) st->blkno += xs->datalen / st->blksize;
                st->flags |= ST_POSUPDATED;
            }
        }
        // Nothing moved: the condition is this request's outcome.
        if (xs->datalen && xs->resid >= xs->datalen) {
            if (st->flags & ST_EIO_PENDING) return EIO;
            if (st->flags & ST_AT_FILEMARK) {
                if (bp != nullptr) bp->b_resid = xs->resid;
                return 0;
            }
        }
    } else {
        if (bp != nullptr)
            st->last_io_resid = info;
        else
            st->last_ctl_resid = info;
        if (sense->flags & SSD_EOM) {
            // With early warning enabled, the current command succeeds and the next request is the
            // one that sees the end.
            if (st->flags & ST_EARLYWARN) {
                st->flags |= ST_EOM_PENDING;
                retval = 0;
            } else if (key == SKEY_NO_SENSE &&
                       ((xs->xs_control & XC_DATA_OUT) != 0 || (xs->cmd != nullptr && xs->cmd[0] == kWriteFilemarks))) {
                // A write (or file marks) that reached the early-warning
                // mark is on the tape (the information field says what was
                // not): it counts as written, and the next write fails.
                st->flags |= ST_EIO_PENDING | ST_EOM_PENDING;
                retval = 0;
            } else {
                retval = EIO;
                // An EIO must not come with a residual of 0, which would look like a complete
                // transfer.
                if (xs->resid == 0) xs->resid = xs->datalen;
            }
            if (key == SKEY_NO_SENSE) doprint = false;
        } else if (sense->flags & SSD_FILEMARK) {
            // In variable mode a file mark ends the read by itself, so the outcome is reported at
            // once: success, with the residual telling the reader that no data came. No flag is
            // left for the next request.
            retval = 0;
            if (st->fileno != -1) {
                st->fileno++;
                st->blkno = 0;
                st->flags |= ST_POSUPDATED;
            }
        } else if (sense->flags & SSD_ILI) {
            // The field holds requested minus actual length. A 10240-byte record read with a
            // 4096-byte buffer gives -6144, and the message shows 4096 + 6144 = 10240.
            if (info < 0) {
                // The record was longer than the buffer: its tail is gone.
                if ((xs->xs_control & XC_SILENT) == 0)
                    device_printf(st->sc_dev, "%d-byte tape record too big for %d-byte user buffer\n",
                                  xs->datalen - info, xs->datalen);
                retval = EIO;
            } else {
                // A record shorter than the buffer is normal in variable mode. A 1000-byte record
                // read into 4096 bytes succeeds with a residual of 3096. The record is counted
                // here.
                retval = 0;
                if (st->blkno != -1) {
                    st->blkno++;
                    st->flags |= ST_POSUPDATED;
                }
            }
        }
        if (bp != nullptr) bp->b_resid = xs->resid;
        if (retval == 0 && key == SKEY_NO_SENSE) doprint = false;
    }

    if (key == SKEY_BLANK_CHECK) {
        if ((st->quirks & ST_Q_SENSE_HELP) && (periph->periph_flags & PF_MEDIA_LOADED) == 0) {
            st->blksize -= 512;
        } else if ((st->flags & (ST_2FM_AT_EOD | ST_BLANK_READ)) == 0) {
            // The first read past the data is the end of file.
            st->flags |= ST_BLANK_READ;
            // The full residual makes the read return zero bytes. With ST_BLANK_READ now set,
            // another blank check does not come this way again and keeps its earlier result.
            // Drives that close their data with two marks skip this, since the marks already
            // signal the end.
            xs->resid = xs->datalen;
            if (bp != nullptr) bp->b_resid = xs->resid;
            retval = 0;
            st->fileno = st->blkno = -1;
        }
    }

    if (retval == SCSIPI_SENSE_PASS) return retval;
    if (doprint && scsipi_print_sense(xs, 0) == 0) print_sense_summary(xs, key, info);
    return retval;
}

// ---- Tape primitives.

int st_space(struct st_softc* st, int number, int what, int flags) {
    // First settles conditions left by earlier commands, which may shorten, lengthen, replace or
    // fail the movement, and then spaces by what remains. Negative counts move backwards.
    int error;
    switch (what) {
    case SP_BLKS:
        // Moving forward uses up the pending condition as an error. Moving backward leaves it
        // behind: a file mark already passed is stepped back over first, and a blank read costs
        // one EIO.
        if (st->flags & ST_PER_ACTION) {
            if (number > 0) {
                st->flags &= ~ST_PER_ACTION;
                return EIO;
            }
            if (number < 0) {
                if ((st->flags & ST_AT_FILEMARK) && (error = st_space(st, 0, SP_FILEMARKS, flags)) != 0)
                    return error;
                if (st->flags & ST_BLANK_READ) {
                    st->flags &= ~ST_BLANK_READ;
                    return EIO;
                }
                st->flags &= ~(ST_EIO_PENDING | ST_EOM_PENDING);
            }
        }
        break;
    case SP_FILEMARKS:
        if (st->flags & ST_EIO_PENDING) {
            // Spacing forward reports the pending error once and does not move. Spacing backward
            // drops it and goes on.
            if (number > 0) {
                st->flags &= ~ST_EIO_PENDING;
                return EIO;
            }
            if (number < 0) st->flags &= ~ST_EIO_PENDING;
        }
        // The tape is already beyond a mark the program has not been told about, so one is taken
        // off the count. Forward 1 becomes 0 and needs no command, backward 1 becomes -2, and 0
        // becomes -1, which puts the tape in front of the mark.
        if (st->flags & ST_AT_FILEMARK) {
            st->flags &= ~ST_AT_FILEMARK;
            number--;
        }
        // The end of file reported at blank tape had no mark behind it, so a backward move has one
        // less to cross: -1 becomes 0 and -2 becomes -1.
        if ((st->flags & ST_BLANK_READ) && number < 0) {
            st->flags &= ~ST_BLANK_READ;
            number++;
        }
        break;
    case SP_EOM:
        // The end has been reached already, so the request is met without a command.
        if (st->flags & ST_EOM_PENDING) {
            st->flags &= ~ST_EOM_PENDING;
            return 0;
        }
        if (st->flags & ST_EIO_PENDING) {
            st->flags &= ~ST_EIO_PENDING;
            return EIO;
        }
        st->flags &= ~ST_AT_FILEMARK;
        break;
    default:
        break;
    }
    if (number == 0) return 0;

    uint8_t cmd[6] = {kSpace, static_cast<uint8_t>(what)};
    // The count field holds 24 bits in two's complement, so -1 is sent as 0xffffff and -2 as
    // 0xfffffe.
    be24enc(cmd + 2, static_cast<uint32_t>(number) & 0xffffff);
    st->flags &= ~ST_POSUPDATED;
    // Cleared because the sense handler fills it only when the command falls short; an old value
    // would be subtracted below.
    st->last_ctl_resid = 0;
    error = st_command(st, cmd, sizeof cmd, nullptr, 0, 0, kSpaceTimeout, flags);
    if (error == 0 && (st->flags & ST_POSUPDATED) == 0) {
        // Asked for 5 files with a residual of 2, the tape moved 3. After moving forward over
        // marks the tape is at block 0 of a file. After moving backward it is at the end of one
        // whose length is not known, so the block number becomes -1.
        const int moved = number - st->last_ctl_resid;
        if (what == SP_BLKS) {
            if (st->blkno != -1) st->blkno += moved;
        } else if (what == SP_FILEMARKS) {
            if (st->fileno != -1) {
                st->fileno += moved;
                if (moved > 0)
                    st->blkno = 0;
                else if (moved < 0)
                    st->blkno = -1;
            }
        } else if (what == SP_EOM) {
            st->fileno = st->blkno = -1;
        }
    }
    return error;
}

int st_write_filemarks(struct st_softc* st, int number, int flags) {
    // The count can come straight from a user's MTWEOF request.
    if (number < 0) return EINVAL;
    switch (number) {
    case 0:  // flushes the drive's buffer
        break;
    case 1:
        // The first mark after data sets ST_FM_WRITTEN and leaves ST_WRITTEN, so that st_check_eod
        // can add a second mark if the format wants two. A second single mark completes the pair,
        // and ST_WRITTEN goes.
        if (st->flags & ST_FM_WRITTEN)
            st->flags &= ~ST_WRITTEN;
        else
            st->flags |= ST_FM_WRITTEN;
        st->flags &= ~ST_PER_ACTION;
        break;
    default:
        // Two or more marks at once close the data in either format, so nothing is left for
        // st_check_eod to do.
        st->flags &= ~(ST_PER_ACTION | ST_WRITTEN);
        break;
    }
    uint8_t cmd[6] = {kWriteFilemarks};
    if (is_atapi(st)) cmd[1] = 0x01;  // immediate
    // Under this quirk the count stays 0: the command is still sent but asks for no marks.
    if ((st->quirks & ST_Q_NOFILEMARKS) == 0) be24enc(cmd + 2, static_cast<uint32_t>(number));
    const int error = st_command(st, cmd, sizeof cmd, nullptr, 0, 0, kFilemarkTimeout, flags);
    if (error == 0 && st->fileno != -1) st->fileno += number;
    return error;
}

// Writes the marks still missing at the end of data and reports how many. After a write, a
// one-mark format needs 1 and a two-mark format 2, or 1 if a single mark is already there. Without
// written data, or with a one-mark format already marked, it is 0 and no command is sent. With
// position set, the tape is put back in front of the new marks.
int st_check_eod(struct st_softc* st, bool position, int* nmarks, int flags) {
    switch (st->flags & (ST_WRITTEN | ST_FM_WRITTEN | ST_2FM_AT_EOD)) {
    case ST_WRITTEN:
    case ST_WRITTEN | ST_FM_WRITTEN | ST_2FM_AT_EOD:
        *nmarks = 1;
        break;
    case ST_WRITTEN | ST_2FM_AT_EOD:
        *nmarks = 2;
        break;
    default:
        *nmarks = 0;
        return 0;
    }
    int error = st_write_filemarks(st, *nmarks, flags);
    if (position && error == 0) error = st_space(st, -*nmarks, SP_FILEMARKS, flags);
    return error;
}

int st_rewind(struct st_softc* st, int flags) {
    // The marks come first, since after a rewind the end of the data is no longer under the head.
    // If writing them fails the tape stays where it is.
    int nmarks;
    int error = st_check_eod(st, false, &nmarks, flags);
    if (error != 0) {
        device_printf(st->sc_dev, "failed to write closing filemarks at rewind, errno=%d\n", error);
        return error;
    }
    // Pending conditions belong to the old position and would otherwise be charged to the first
    // request at the start of the tape.
    st->flags &= ~ST_PER_ACTION;
    uint8_t cmd[6] = {kRewind};
    if (is_atapi(st)) cmd[1] = 0x01;  // immediate
    error = st_command(st, cmd, sizeof cmd, nullptr, 0, kCtlRetries, kSpaceTimeout, flags);
    if (error != 0) {
        device_printf(st->sc_dev, "error %d trying to rewind\n", error);
        st->fileno = st->blkno = -1;
    } else {
        st->fileno = st->blkno = 0;
    }
    return error;
}

int st_rdpos(struct st_softc* st, int hard, uint32_t* blkptr) {
    int error;
    // Data still in the drive's buffer has no position yet.
    if (hard && (st->flags & ST_WRITTEN)) {
        // A count of 0 makes the drive write out its buffer. A refusal with EACCES or EROFS is let
        // through, and the position is read anyway.
        error = st_write_filemarks(st, 0, XC_SILENT);
        if (error != 0 && error != EACCES && error != EROFS) return error;
    }
    uint8_t posdata[20] = {};
    uint8_t cmd[10] = {kReadPosition};
    if (hard) cmd[1] = 0x01;
    error = st_command(st, cmd, sizeof cmd, posdata, sizeof posdata, kCtlRetries, kPositionTimeout,
                       XC_SILENT | XC_DATA_IN);
    // On an error, or when the drive does not know its position, the caller's value is left
    // untouched.
    if (error == 0) {
        if (posdata[0] & 0x04)  // position unknown
            error = EINVAL;
        else
            *blkptr = be32dec(posdata + 4);
    }
    return error;
}

int st_setpos(struct st_softc* st, int hard, uint32_t* blkptr) {
    uint8_t cmd[10] = {kLocate};
    // Selects the device's own block addresses instead of logical ones. The value should come from
    // st_rdpos with the same hard argument, since the two kinds of address need not agree.
    if (hard) cmd[1] = 0x04;
    be32enc(cmd + 3, *blkptr);
    const int error = st_command(st, cmd, sizeof cmd, nullptr, 0, kCtlRetries, kSpaceTimeout, 0);
    // Locating moves over files without counting them.
    st->fileno = st->blkno = -1;
    return error;
}

// ---- Ioctls.

int stioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct st_softc* st = st_lookup(dev);
    if (st == nullptr) return ENXIO;
    const unsigned dsty = STDSTY(dev);
    const bool ctrl = STMODE(dev) == CTRL_MODE;
    const int flags = 0;
    // Errors collect here and are returned at the end. Tape operations that change a setting mark
    // it with apply and share the mode select after the inner switch.
    int error = 0;
    int nmarks;

    switch (cmd) {
    case MTIOCGET: {
        auto* g = static_cast<struct mtget*>(data);
        // Refreshes the medium's data before it is reported. The control device goes on after a
        // failure, because it may be open without a tape and its settings can still be read.
        error = st->ops(st, ST_OPS_MODESENSE, XC_SILENT);
        if (error != 0 && !ctrl) break;
        error = 0;
        memset(g, 0, sizeof *g);
        g->mt_type = MT_ISSCSI;
        if (st->flags & ST_READONLY) g->mt_dsreg |= MT_DS_RDONLY;
        if (st->flags & ST_MOUNTED) g->mt_dsreg |= MT_DS_MOUNTED;
        g->mt_erreg = static_cast<int16_t>(st->mt_erreg);
        g->mt_resid = st->mt_resid;
        g->mt_fileno = static_cast<int32_t>(st->fileno);
        g->mt_blkno = static_cast<int32_t>(st->blkno);
        g->mt_blksiz = st->blksize;
        g->mt_density = st->density;
        for (int i = 0; i < 4; i++) {
            g->mt_mblksiz[i] = static_cast<int32_t>(st->modes[i].blksize);
            g->mt_mdensity[i] = st->modes[i].density;
        }
        // Reading the status clears the error fields, so a condition is reported to one reader.
        st->mt_resid = 0;
        st->mt_erreg = 0;
        st->asc = 0;
        st->ascq = 0;
        break;
    }
    case MTIOCTOP: {
        const auto* mt = static_cast<const struct mtop*>(data);
        int number = mt->mt_count;
        // Kept so that a mode the drive refuses can be undone below.
        const int hold_blksize = st->blksize;
        const uint8_t hold_density = st->density;
        bool apply = false;
        switch (mt->mt_op) {
        case MTWEOF:
            error = st_write_filemarks(st, number, flags);
            break;
        case MTBSF:
            number = -number;
            [[fallthrough]];
        case MTFSF:
            // Marks written here lie between the data and the tape's position, so they are taken
            // off the count. For MTBSF 1 with two closing marks the count is -1 - 2 = -3, which
            // crosses both new marks and the one before the file.
            error = st_check_eod(st, false, &nmarks, flags);
            if (error == 0) error = st_space(st, number - nmarks, SP_FILEMARKS, flags);
            break;
        case MTBSR:
            number = -number;
            [[fallthrough]];
        case MTFSR:
            // Records are counted from the data, so st_check_eod is asked to put the tape back in
            // front of the marks it writes and the count needs no correction.
            error = st_check_eod(st, true, &nmarks, flags);
            if (error == 0) error = st_space(st, number, SP_BLKS, flags);
            break;
        case MTREW:
            error = st_rewind(st, flags);
            break;
        case MTOFFL:
            // The device stays open but no longer has a mounted tape, so further transfers fail
            // with EIO until it is opened again.
            st_unmount(st, true);
            break;
        case MTNOP:
            break;
        case MTRETEN:
            error = st_load(st, LD_RETENSION, flags);
            if (error == 0) error = st_load(st, LD_LOAD, flags);
            break;
        case MTEOM:
            error = st_check_eod(st, false, &nmarks, flags);
            // Spacing to the end of data ignores the count, but st_space sends no command for 0,
            // hence the 1.
            if (error == 0) error = st_space(st, 1, SP_EOM, flags);
            break;
        case MTCACHE:
            st->flags &= ~ST_DONTBUFFER;
            apply = true;
            break;
        case MTNOCACHE:
            st->flags |= ST_DONTBUFFER;
            apply = true;
            break;
        case MTERASE:
            error = st_erase(st, number, flags);
            break;
        case MTSETBSIZ:
            // A size of 0 selects variable blocks and needs no check against the limits. The
            // separate test for negative numbers matters when the drive gave no limits.
            if (number == 0) {
                st->flags &= ~ST_FIXEDBLOCKS;
            } else {
                // A maximum of 0 bounds nothing, as for requests.
                if ((st->blkmin || st->blkmax) &&
                    (number < st->blkmin || (st->blkmax != 0 && number > st->blkmax))) {
                    error = EINVAL;
                    break;
                }
                if (number < 0) {
                    error = EINVAL;
                    break;
                }
                st->flags |= ST_FIXEDBLOCKS;
            }
            st->blksize = number;
            st->flags |= ST_BLOCK_SET;
            apply = true;
            break;
        case MTSETDNSTY:
            // The cast also catches negative counts: -1 becomes 4294967295 and is refused.
            if (static_cast<unsigned>(number) > 255) {
                error = EINVAL;
                break;
            }
            st->density = static_cast<uint8_t>(number);
            apply = true;
            break;
        case MTCMPRESS:
            // Compression goes straight to the ops routine and does not use the shared mode select
            // below.
            error = st->ops(st, number ? ST_OPS_CMPRSON : ST_OPS_CMPRSOFF, XC_SILENT);
            break;
        case MTEWARN:
            if (number)
                st->flags |= ST_EARLYWARN;
            else
                st->flags &= ~ST_EARLYWARN;
            break;
        default:
            error = EINVAL;
            break;
        }
        // Operations that changed no mode setting, and those that failed, leave MTIOCTOP here with
        // their error.
        if (!apply || error != 0) break;

        // With the control device and no mounted tape there is nothing to send yet; the value is
        // stored and takes effect at the next mount.
        if (!ctrl || (st->flags & ST_MOUNTED)) {
            error = st->ops(st, ST_OPS_MODESELECT, 0);
            if (error != 0) {
                device_printf(st->sc_dev, "cannot set selected mode\n");
                st->density = hold_density;
                st->blksize = hold_blksize;
                // The fixed-block flag has to agree with the restored size, where 0 stands for
                // variable blocks.
                if (st->blksize)
                    st->flags |= ST_FIXEDBLOCKS;
                else
                    st->flags &= ~ST_FIXEDBLOCKS;
                break;
            }
        }
        if (ctrl) {
            // Settings made through the control device outlive the mount.
            if (mt->mt_op == MTSETBSIZ) {
                // st_mount_tape prefers values flagged as set by the user to those of the medium,
                // so the setting also holds for tapes mounted later with this preset.
                st->modes[dsty].blksize = static_cast<uint32_t>(st->blksize);
                st->modeflags[dsty] |= BLKSIZE_SET_BY_USER;
            } else if (mt->mt_op == MTSETDNSTY) {
                st->modes[dsty].density = st->density;
                st->modeflags[dsty] |= DENSITY_SET_BY_USER;
            }
        }
        error = 0;
        break;
    }
    // Accepted without doing anything, so programs that issue them do not fail.
    case MTIOCIEOT:
    case MTIOCEEOT:
        break;
    case MTIOCRDSPOS:
        error = st_rdpos(st, 0, static_cast<uint32_t*>(data));
        break;
    case MTIOCRDHPOS:
        error = st_rdpos(st, 1, static_cast<uint32_t*>(data));
        break;
    case MTIOCSLOCATE:
        error = st_setpos(st, 0, static_cast<uint32_t*>(data));
        break;
    case MTIOCHLOCATE:
        error = st_setpos(st, 1, static_cast<uint32_t*>(data));
        break;
    default:
        // Requests that are not about tape go to the scsipi layer's common handler, whose result
        // is returned.
        error = scsipi_do_ioctl(st->sc_periph, dev, cmd, data, flag, l);
        break;
    }
    return error;
}

// The block and character devices share open, close and ioctl, so both keep to the single-open
// rule and the same mount state.
const struct bdevsw st_bdevsw = {
    stopen, stclose, ststrategy, stioctl, stdump, nullptr, enodev, DEVSW_TAPE,
};

// Polling goes through seltrue, which reports the device ready at once; reads and writes then wait
// in physio.
const struct cdevsw st_cdevsw = {
    stopen, stclose, stread, stwrite, stioctl, voidop, nullptr, seltrue, enodev, seltrue_kqfilter, enodev, DEVSW_TAPE,
};

}  // extern "C"
