// The CD-ROM driver: one cd per CD-ROM, WORM or similar optical periph of
// a SCSI or ATAPI bus, presented as a removable disk.  Block requests go
// through the buffer queue to READ/WRITE commands; requests that do not
// fit the drive's block size are read through a bounce buffer.  The
// medium's size and label are read at the first open.  Control requests
// are in cd_ioctl.cpp and cd_mmc.cpp.

#include <machine/intr.h>

#include "dev/scsipi/cdvar.h"
#include "dev/scsipi/atapiconf.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/pmf.h"
#include "sys/poll.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/vattr.h"

namespace {

// Optical media with no usable capacity answer are taken as this one block.
constexpr uint32_t kDefaultBlock = 2048;

// The result is null when the unit in the device number is not attached, so callers test it before
// use.
inline struct cd_unit_state* cd_lookup(dev_t dev) {
    return static_cast<struct cd_unit_state*>(device_lookup_private(&cd_cd, static_cast<int>(DISKUNIT(dev))));
}

inline int cd_part(dev_t dev) { return static_cast<int>(DISKPART(dev)); }

// A label not filled in yet has sector size 0. Raising small values to DEV_BSIZE keeps the
// divisions by this size in cdstrategy and cdbounce from dividing by zero.
inline int label_secsize(const struct cd_unit_state* cd) {
    const uint32_t s = cd->sc_dk.dk_label->d_sector_size;
    return s >= DEV_BSIZE ? static_cast<int>(s) : DEV_BSIZE;
}

// The unit must not be 0. For v 2560 and unit 2048 this gives (2560 + 2047) / 2048 * 2048 = 4096.
inline uint32_t roundup_to(uint32_t v, uint32_t unit) { return (v + unit - 1) / unit * unit; }

// The medium's size, read inside the first open: block size and count.
// A count of 0 means there is no usable medium.
int cd_get_parms(struct cd_unit_state* cd, int flags);
int cd_setblksize(struct cd_unit_state* cd);

void cd_bounce_fail(struct buf* obp, int error) {
    obp->b_error = error;
    obp->b_resid = obp->b_bcount;
    biodone(obp);
}

// Sizes the next bounce pass of bs for the bytes still to deliver from
// byte position pos: the pass's length, a multiple of the drive block.
int cd_bounce_size(struct cd_bounce_state* bs, int64_t pos, uint32_t blksize) {
    // soff is where the wanted bytes start in the first drive block. With 2048-byte blocks, 1024
    // bytes wanted at position 1536 give soff 1536 and a length of 2560 rounded up to 4096, of
    // which bcount 1024 are copied.
    bs->soff = static_cast<int>(pos % blksize);
    uint32_t len = roundup_to(static_cast<uint32_t>(bs->resid + bs->soff), blksize);
    if (len > CD_BOUNCE_MAX) {
        len = CD_BOUNCE_MAX;
        // A capped pass delivers less than it reads, because the soff bytes ahead of the wanted
        // data take up room in the buffer.
        bs->bcount = CD_BOUNCE_MAX - bs->soff;
    } else {
        bs->bcount = bs->resid;
    }
    return static_cast<int>(len);
}

// Makes nbp a read of whole drive blocks for obp. rawblk counts drive blocks, as cdstart expects,
// and biodone on nbp leads to cdbounce, which finds its state through b_private.
void cd_bounce_setup(struct buf* nbp, const struct buf* obp, struct cd_bounce_state* bs, int len, int64_t rawblk) {
    nbp->b_error = 0;
    nbp->b_resid = 0;
    nbp->b_proc = obp->b_proc;
    nbp->b_bcount = len;
    nbp->b_bufsize = len;
    nbp->b_rawblkno = rawblk;
    nbp->b_blkno = obp->b_blkno;
    nbp->b_dev = obp->b_dev;
    nbp->b_flags = obp->b_flags | B_READ;
    nbp->b_cflags = obp->b_cflags;
    nbp->b_private = bs;
    nbp->b_iodone = cdbounce;
    nbp->b_prio = obp->b_prio;
}

}  // namespace

extern "C" {

// CD-ROM and WORM drives, and one old drive that reports itself as a
// direct-access device (its vendor pattern runs on over the product and
// revision fields).
const struct scsipi_inqpattern cd_patterns[3] = {
    {5, 1, "", "", ""},  // CD-ROM
    {4, 1, "", "", ""},  // WORM
    {0, 1, "NEC                 CD-ROM DRIVE:260", "", ""},  // direct access
};

const struct dkdriver cddkdriver = {cdstrategy, nullptr};

// The midlayer's way into this driver: sense decoding, starting queued work and completion. The
// null entry leaves asynchronous events without a handler.
const struct scsipi_periphsw cd_switch = {cd_interpret_sense, cdstart, nullptr, cddone};

int cdmatch(device_t, struct cfdata*, void* aux) {
    auto* sa = static_cast<struct scsipibus_attach_args*>(aux);
    if (sa == nullptr) return 0;
    // Starting from 0 makes an inquiry that fits no pattern a failed match.
    int priority = 0;
    (void)scsipi_inqmatch(&sa->sa_inqbuf, cd_patterns, sizeof cd_patterns / sizeof cd_patterns[0],
                          sizeof cd_patterns[0], &priority);
    return priority;
}

// Sends no command to the drive: the medium is read at open, so a drive attaches with or without a
// disc in it.
void cdattach(device_t, device_t self, void* aux) {
    auto* cd = static_cast<struct cd_unit_state*>(device_private(self));
    auto* sa = static_cast<struct scsipibus_attach_args*>(aux);
    struct scsipi_periph* periph = sa->sa_periph;
    struct scsipi_channel* chan = periph->periph_channel;

    cd->sc_dev = self;
    mutex_init(&cd->sc_lock, MUTEX_DEFAULT, SPL_NONE);
    // A SCSI device that reports version 0 is marked so that cdminphys keeps its transfers to 255
    // blocks.
    if (SCSIPI_BUSTYPE_BUSTYPE(chan->chan_bustype->bustype_type) == SCSIPI_BUSTYPE_SCSI &&
        periph->periph_version == 0)
        cd->flags |= CDF_ANCIENT;
    // The queue sorts by b_rawblkno, so cdstrategy must set that field before it queues a buffer.
    if (bufq_alloc(&cd->buf_queue, "disksort", BUFQ_SORT_RAW) != 0) panic("cdattach: no buffer queue");
    callout_init(&cd->sc_callout, 0);

    cd->sc_periph = periph;
    // cdstart and cddone get from the periph to the softc through periph_dev, and the bus finds a
    // departing child's periph by it.
    periph->periph_dev = self;
    periph->periph_switch = &cd_switch;
    periph->periph_openings = (chan->chan_flags & CF_OPENINGS) ? chan->chan_max_periph
                                                                : chan->chan_adapter->adapt_max_periph;
    periph->periph_flags |= PF_GROW_OPENINGS;

    disk_init(&cd->sc_dk, device_xname(self), &cddkdriver);
    disk_attach(&cd->sc_dk);
    aprint_normal("\n");
    aprint_naive("\n");
    rnd_attach_source(&cd->rnd_source, device_xname(self), RND_TYPE_DISK,
                      RND_FLAG_COLLECT_TIME | RND_FLAG_COLLECT_VALUE | RND_FLAG_ESTIMATE_TIME);
    if (!pmf_device_register(self, nullptr, nullptr)) aprint_error_dev(self, "couldn't establish power handler\n");
}

int cddetach(device_t self, int flags) {
    auto* cd = static_cast<struct cd_unit_state*>(device_private(self));
    // An open unit refuses to go unless forced.
    if (cd->sc_dk.dk_openmask != 0 && (flags & DETACH_FORCE) == 0) return EBUSY;

    const int bmaj = bdevsw_lookup_major(&cd_bdevsw);
    const int cmaj = cdevsw_lookup_major(&cd_cdevsw);
    const int unit = device_unit(self);
    // Partitions 0-7 and 8-15 lie in two minor ranges.
    for (int half = 0; half < 2; half++) {
        // Each half is a run of eight consecutive minors: half 0 starts at partition 0 and half 1
        // at partition 8, with hi seven above lo. The open vnodes of both device types are revoked
        // before the queue is torn down.
        const uint32_t lo = DISK_MINOR(MAKEDISKDEV(0, unit, half * 8)), hi = lo + 7;
        vdevgone(bmaj, static_cast<int>(lo), static_cast<int>(hi), VBLK);
        vdevgone(cmaj, static_cast<int>(lo), static_cast<int>(hi), VCHR);
    }
    (void)callout_halt(&cd->sc_callout, nullptr);
    {
        // Interrupts stay blocked while the queue goes away. The pointer is cleared first because
        // draining and killing commands complete buffers and transfers, and a cdstart called from
        // there must see null and return.
        splbio_scope bio;
        struct bufq* q = cd->buf_queue;
        cd->buf_queue = nullptr;
        bufq_drain(q);
        bufq_free(q);
        scsipi_kill_pending(cd->sc_periph);
    }
    callout_destroy(&cd->sc_callout);
    mutex_destroy(&cd->sc_lock);
    disk_detach(&cd->sc_dk);
    disk_destroy(&cd->sc_dk);
    pmf_device_deregister(self);
    rnd_detach_source(&cd->rnd_source);
    return 0;
}

// The first open enables the adapter, readies the drive, locks the medium in and reads its size
// and label; later opens mostly add a bit to the masks. The raw partition's character device opens
// even without a medium, so that control requests can still reach the drive.
int cdopen(dev_t dev, int, int fmt, struct lwp*) {
    struct cd_unit_state* cd = cd_lookup(dev);
    if (cd == nullptr) return ENXIO;
    struct scsipi_periph* periph = cd->sc_periph;
    struct scsipi_adapter* adapt = periph->periph_channel->chan_adapter;
    const int part = cd_part(dev);

    // The first opening takes the adapter's reference under the lock, so
    // that two first openings at once take one between them.
    mutex_enter(&cd->sc_lock);
    if (cd->sc_dk.dk_openmask == 0) {
        if (int error = scsipi_adapter_addref(adapt); error != 0) {
            mutex_exit(&cd->sc_lock);
            return error;
        }
    }
    const bool rawopen = part == RAW_PART && fmt == S_IFCHR;
    int error = 0;
    // PF_OPEN, not the open mask, tells whether the drive was readied. A raw open of an empty
    // drive leaves the mask set and PF_OPEN clear, so the next open tries the drive again.
    if (periph->periph_flags & PF_OPEN) {
        // The medium was lost or changed while the unit was held. Other opens fail with EIO until
        // the last close clears PF_OPEN and a new first open reads the medium afresh.
        if (!rawopen && (periph->periph_flags & PF_MEDIA_LOADED) == 0) {
            error = EIO;
            goto bad;
        }
    } else {
        error = scsipi_test_unit_ready(periph, XC_SILENT | XC_IGN_MEDIA_CHANGE | XC_IGN_ILLEGAL_REQ);
        // EIO is what a drive that is not ready gives, so it is told to start. Success of the
        // start clears the error; EIO and EINVAL from it both become EIO, and other errors pass
        // unchanged.
        if (error == EIO) {
            const int serr = scsipi_start(periph, 1, rawopen ? XC_SILENT : 0);
            error = serr == 0 ? 0 : (serr == EIO || serr == EINVAL) ? EIO : serr;
        }
        if (error != 0) {
            // The raw partition always opens, for control requests.
            if (rawopen) goto out;
            goto bad;
        }
        periph->periph_flags |= PF_OPEN;
        // The medium is locked in the drive while the unit is open. Drives that do not know the
        // command are accepted, since an illegal request is ignored.
        error = scsipi_prevent(periph, 1, XC_IGN_ILLEGAL_REQ | XC_IGN_MEDIA_CHANGE);
        if (error != 0) {
            if (rawopen) {
                error = 0;
                goto out;
            }
            goto bad2;
        }
        // The flag outlives a close, so reopening with the same medium skips reading size and
        // label.
        if ((periph->periph_flags & PF_MEDIA_LOADED) == 0) {
            (void)cd_get_parms(cd, 0);
            // The size is tested instead of the return value: cd_get_parms sets it to 0 when it
            // fails.
            if (cd->params.disksize == 0) {
                if (rawopen) goto out;
                error = ENXIO;
                goto bad2;
            }
            // The order matters here. disk_blocksize sets the shifts that cdstrategy and cdstart
            // use, and PF_MEDIA_LOADED must be on, because cdgetdisklabel reads the label through
            // cdstrategy, which refuses a unit without a medium.
            disk_blocksize(&cd->sc_dk, static_cast<int>(cd->params.blksize));
            periph->periph_flags |= PF_MEDIA_LOADED;
            cdgetdisklabel(cd);
            struct disk_geom* dg = &cd->sc_dk.dk_geom;
            memset(dg, 0, sizeof *dg);
            dg->sectors_per_unit = cd->params.disksize;
            dg->sector_size = cd->params.blksize;
            disk_set_info(cd->sc_dev, &cd->sc_dk, nullptr);
        }
    }
out:
    // Raw opens that came here with an error from the drive succeed all the same.
    error = 0;
    if (part != RAW_PART) {
        const struct disklabel* lp = cd->sc_dk.dk_label;
        // The count is tested first, so the partition table is not read past the entries the label
        // declares.
        if (part >= lp->d_partition_count || lp->d_partitions[part].p_fs_type == FS_UNUSED) {
            error = ENXIO;
            goto bad2;
        }
    }
    // Character and block opens have masks of their own, because a partition can be open both ways
    // and closing one must not drop the other. dk_openmask is the union.
    switch (fmt) {
    case S_IFCHR: cd->sc_dk.dk_copenmask |= 1u << part; break;
    case S_IFBLK: cd->sc_dk.dk_bopenmask |= 1u << part; break;
    }
    cd->sc_dk.dk_openmask = cd->sc_dk.dk_copenmask | cd->sc_dk.dk_bopenmask;
    mutex_exit(&cd->sc_lock);
    return 0;

bad2:
    // Steps after the unit was marked open undo it for a unit nobody holds.
    if (cd->sc_dk.dk_openmask == 0) {
        (void)scsipi_prevent(periph, 0, XC_IGN_ILLEGAL_REQ | XC_IGN_MEDIA_CHANGE);
        periph->periph_flags &= ~PF_OPEN;
    }
bad:
    // The mask has not changed since entry on this path, so the reference is dropped exactly when
    // this call took it.
    if (cd->sc_dk.dk_openmask == 0) scsipi_adapter_delref(adapt);
    mutex_exit(&cd->sc_lock);
    return error;
}

int cdclose(dev_t dev, int, int fmt, struct lwp*) {
    struct cd_unit_state* cd = cd_lookup(dev);
    if (cd == nullptr) return ENXIO;
    struct scsipi_periph* periph = cd->sc_periph;
    const int part = cd_part(dev);
    const struct disklabel* lp = cd->sc_dk.dk_label;
    int silent = 0;
    // The final commands are kept quiet for a raw close when the label has no partitions or marks
    // the raw one unused. The count is checked before the raw entry is looked at.
    if (part == RAW_PART && (lp->d_partition_count == 0 ||
                             (lp->d_partition_count > 2 && lp->d_partitions[RAW_PART].p_fs_type == FS_UNUSED)))
        silent = XC_SILENT;

    mutex_enter(&cd->sc_lock);
    switch (fmt) {
    case S_IFCHR: cd->sc_dk.dk_copenmask &= ~(1u << part); break;
    case S_IFBLK: cd->sc_dk.dk_bopenmask &= ~(1u << part); break;
    }
    const uint32_t was = cd->sc_dk.dk_openmask;
    cd->sc_dk.dk_openmask = cd->sc_dk.dk_copenmask | cd->sc_dk.dk_bopenmask;
    // Only the last close does this work. Cached writes are flushed and running commands finish
    // before the medium is unlocked, and the adapter is released last, since the commands before
    // it need it.
    if (was != 0 && cd->sc_dk.dk_openmask == 0) {
        (void)cdcachesync(periph, silent);
        scsipi_wait_drain(periph);
        (void)scsipi_prevent(periph, 0, XC_IGN_NOT_READY | XC_IGN_MEDIA_CHANGE | XC_IGN_ILLEGAL_REQ | silent);
        periph->periph_flags &= ~PF_OPEN;
        scsipi_wait_drain(periph);
        scsipi_adapter_delref(periph->periph_channel->chan_adapter);
    }
    mutex_exit(&cd->sc_lock);
    return 0;
}

// physio cuts the request into pieces that cdminphys allows and hands each to cdstrategy, for
// reads and writes alike.
int cdread(dev_t dev, struct uio* uio, int) { return physio(cdstrategy, nullptr, dev, B_READ, cdminphys, uio); }

int cdwrite(dev_t dev, struct uio* uio, int) { return physio(cdstrategy, nullptr, dev, B_WRITE, cdminphys, uio); }

// Checks a request, turns its block number from DEV_BSIZE units into drive blocks in b_rawblkno,
// and queues it or a bounce buffer standing for it. A refused or empty request ends at done with
// its whole count as residual.
void cdstrategy(struct buf* bp) {
    struct cd_unit_state* cd = cd_lookup(bp->b_dev);
    if (cd == nullptr) {
        bp->b_error = ENXIO;
        goto done;
    }
    {
        struct scsipi_periph* periph = cd->sc_periph;
        const struct disklabel* lp = cd->sc_dk.dk_label;
        const int part = cd_part(bp->b_dev);
        if ((periph->periph_flags & PF_MEDIA_LOADED) == 0) {
            // EIO means the medium went away under an open unit; ENODEV means the unit was not
            // readied at all.
            bp->b_error = (periph->periph_flags & PF_OPEN) ? EIO : ENODEV;
            goto done;
        }
        const int secsize = label_secsize(cd);
        // Lengths must be whole label sectors: with 2048-byte sectors, 4096 passes and 512 gives
        // EINVAL.
        if (bp->b_bcount % secsize != 0 || bp->b_blkno < 0) {
            bp->b_error = EINVAL;
            goto done;
        }
        if (bp->b_bcount == 0) goto done;
        if (part == RAW_PART) {
            // The raw partition is checked against the medium's size in 512-byte units, the unit
            // of b_blkno; other partitions are checked against the label.
            if (bounds_check_with_mediasize(bp, DEV_BSIZE, cd->params.disksize512) <= 0) goto done;
        } else if (bounds_check_with_label(&cd->sc_dk, bp, (cd->flags & CDF_LABELLING) != 0) <= 0) {
            goto done;
        }

        // Label sectors are the drive's blocks in practice, whose shift the
        // disk record keeps: no 64-bit division (a library call) then.
        const uint32_t ratio = static_cast<uint32_t>(secsize) / DEV_BSIZE;
        int64_t blkno;
        if (ratio == 1)
            blkno = bp->b_blkno;
        else if (static_cast<uint32_t>(secsize) == cd->params.blksize && (cd->params.blksize & (cd->params.blksize - 1)) == 0)
            blkno = bp->b_blkno >> cd->sc_dk.dk_blkshift;
        else
            blkno = bp->b_blkno / ratio;
        // Partition offsets are in label sectors, so they are added after the conversion.
        if (part != RAW_PART) blkno += lp->d_partitions[part].p_offset;
        bp->b_rawblkno = blkno;

        const uint32_t blksize = cd->params.blksize;
        if (static_cast<uint32_t>(secsize) != blksize) {
            // Label sectors and drive blocks differ in size. With 512-byte sectors on 2048-byte
            // blocks, 4096 bytes at sector 8 start at byte 4096 and go straight to drive block 2;
            // at sector 5 they start at byte 2560, inside block 1, and must be bounced.
            const int64_t pos = blkno * secsize;
            if (static_cast<uint32_t>(bp->b_bcount) % blksize == 0 && pos % blksize == 0) {
                bp->b_rawblkno = pos / blksize;
            } else {
                // Only reads can be bounced: a write would have to read,
                // merge and write back whole blocks.
                if ((bp->b_flags & B_READ) == 0) {
                    bp->b_error = EACCES;
                    goto done;
                }
                // The strategy routine does not wait for memory; a shortage fails the request with
                // ENOMEM.
                auto* bs = static_cast<struct cd_bounce_state*>(kern_malloc(sizeof(struct cd_bounce_state), M_NONBLOCK));
                if (bs == nullptr) {
                    bp->b_error = ENOMEM;
                    goto done;
                }
                // The caller's b_rawblkno stays in label sectors for a bounced request, and
                // cdbounce counts on that when it works out later passes.
                bs->obp = bp;
                bs->doff = 0;
                bs->resid = bp->b_bcount;
                const int len = cd_bounce_size(bs, pos, blksize);
                struct buf* nbp = getiobuf(nullptr, false);
                void* data = nbp != nullptr ? kern_malloc(static_cast<size_t>(len), M_NONBLOCK) : nullptr;
                if (data == nullptr) {
                    if (nbp != nullptr) putiobuf(nbp);
                    kern_free(bs);
                    bp->b_error = ENOMEM;
                    goto done;
                }
                nbp->b_data = data;
                cd_bounce_setup(nbp, bp, bs, len, pos / blksize);
                // The bounce buffer is queued instead of the caller's, which is completed by
                // cdbounce after the last pass.
                bp = nbp;
            }
        }
        // The queue is shared with completions and the restart callout, so both the insertion and
        // cdstart run with disk interrupts blocked.
        splbio_scope bio;
        bufq_put(cd->buf_queue, bp);
        cdstart(periph);
        return;
    }
done:
    bp->b_resid = bp->b_bcount;
    biodone(bp);
}

// Ends one pass of a bounced read: copies the wanted bytes out, then either completes the caller's
// buffer or queues the next pass. It owns bp, its data and the state, and frees them on the last
// pass or on an error.
void cdbounce(struct buf* bp) {
    auto* bs = static_cast<struct cd_bounce_state*>(bp->b_private);
    struct buf* obp = bs->obp;
    struct cd_unit_state* cd = cd_lookup(obp->b_dev);

    // The unit is looked up again because it may have been detached since the request was queued;
    // the request then ends with ENXIO.
    if (bp->b_error == 0 && cd != nullptr) {
        memcpy(static_cast<char*>(obp->b_data) + bs->doff, static_cast<char*>(bp->b_data) + bs->soff,
               static_cast<size_t>(bs->bcount));
        bs->resid -= bs->bcount;
    }
    if (bp->b_error != 0 || cd == nullptr || bs->resid == 0) {
        obp->b_error = cd == nullptr ? ENXIO : bp->b_error;
        // The caller's residual counts what was not delivered to it.
        obp->b_resid = bp->b_error != 0 || cd == nullptr ? bs->resid : 0;
        kern_free(bp->b_data);
        kern_free(bs);
        putiobuf(bp);
        biodone(obp);
        return;
    }

    const int secsize = label_secsize(cd);
    const uint32_t blksize = cd->params.blksize;
    // The delivered part, b_bcount less resid, is added in label sectors to the request's start.
    // With 512-byte sectors, start 5 and 3584 bytes delivered, the next byte position is (5 + 7) *
    // 512 = 6144.
    const int64_t pos = (obp->b_rawblkno + (obp->b_bcount - bs->resid) / secsize) * secsize;
    // Must come before cd_bounce_size, which replaces bcount with the next pass's count.
    bs->doff += bs->bcount;
    const int len = cd_bounce_size(bs, pos, blksize);
    struct buf* nbp = getiobuf(nullptr, false);
    if (nbp == nullptr) {
        kern_free(bp->b_data);
        kern_free(bs);
        putiobuf(bp);
        cd_bounce_fail(obp, ENOMEM);
        return;
    }
    // The data area moves to the new buffer and is large enough: a second pass happens only if the
    // first was cut to CD_BOUNCE_MAX, and no pass is longer than that.
    nbp->b_data = bp->b_data;
    cd_bounce_setup(nbp, obp, bs, len, pos / blksize);
    bp->b_data = nullptr;
    putiobuf(bp);
    splbio_scope bio;
    bufq_put(cd->buf_queue, nbp);
    cdstart(cd->sc_periph);
}

// Starts queued buffers until the periph's openings are used up or the queue is empty. Callers in
// this file hold off disk interrupts, which keeps the buffer peeked at and the one later removed
// the same.
void cdstart(struct scsipi_periph* periph) {
    auto* cd = static_cast<struct cd_unit_state*>(device_private(periph->periph_dev));
    while (periph->periph_active < periph->periph_openings) {
        // A thread waiting for a transfer goes first: it is woken and no buffer is started now, or
        // a busy queue could keep taking the openings.
        if (periph->periph_flags & PF_WAITING) {
            periph->periph_flags &= ~PF_WAITING;
            wakeup(periph);
            return;
        }
        // cddetach has taken the queue away.
        if (cd->buf_queue == nullptr) return;
        // Without a medium the loop fails the queued buffers one after another with EIO until none
        // is left.
        if ((periph->periph_flags & PF_MEDIA_LOADED) == 0) {
            struct buf* bp = bufq_get(cd->buf_queue);
            if (bp == nullptr) return;
            bp->b_error = EIO;
            bp->b_resid = bp->b_bcount;
            biodone(bp);
            continue;
        }
        struct buf* bp = bufq_peek(cd->buf_queue);
        if (bp == nullptr) return;
        const uint32_t bs = cd->params.blksize;
        const uint32_t bytes = static_cast<uint32_t>(bp->b_bcount);
        // Drive blocks are powers of two in practice: a shift, not a
        // library division, on every request.
        const uint32_t nblks = (bs & (bs - 1)) == 0 ? (bytes + bs - 1) >> cd->sc_dk.dk_byteshift : roundup_to(bytes, bs) / bs;
        const bool read = (bp->b_flags & B_READ) != 0;
        const uint32_t blk = static_cast<uint32_t>(bp->b_rawblkno);
        // The busy period starts only with a transfer to run: a shortage
        // leaves the buffer queued and the statistics untouched.
        struct scsipi_xfer* xs = scsipi_get_xs(
            periph, XC_SIMPLE_TAG | XC_ASYNC | XC_NOSLEEP | (read ? XC_DATA_IN : XC_DATA_OUT));
        if (xs == nullptr) {
            // Tries again after half a second; the minimum of one tick covers a very small hz.
            callout_reset(&cd->sc_callout, hz / 2 > 0 ? hz / 2 : 1, cdrestart, periph);
            return;
        }
        disk_busy(&cd->sc_dk);
        // The transfer comes cleared: only the non-zero bytes are set.
        uint8_t* cmd = xs->cmdstore;
        int cmdlen;
        // The six-byte form has 21 bits of address and 8 bits of count. A count byte of 0 would
        // mean 256 blocks there, so 256 goes to the ten-byte form, as do drives with PQ_ONLYBIG.
        if (bp->b_rawblkno < (1 << 21) && nblks < 256 && (periph->periph_quirks & PQ_ONLYBIG) == 0) {
            cmd[0] = read ? 0x08 : 0x0a;
            // The address is stored high byte first: block 0x12345 gives 0x01, 0x23, 0x45.
            cmd[1] = static_cast<uint8_t>((blk >> 16) & 0x1f);
            cmd[2] = static_cast<uint8_t>(blk >> 8);
            cmd[3] = static_cast<uint8_t>(blk);
            cmd[4] = static_cast<uint8_t>(nblks);
            cmdlen = 6;
        } else {
            cmd[0] = read ? 0x28 : 0x2a;
            be32enc(&cmd[2], blk);
            be16enc(&cmd[7], nblks);
            cmdlen = 10;
        }
        xs->cmd = xs->cmdstore;
        xs->cmdlen = cmdlen;
        xs->data = static_cast<uint8_t*>(bp->b_data);
        xs->datalen = bp->b_bcount;
        xs->timeout = CD_TIMEOUT;
        xs->xs_retries = CD_RETRIES;
        xs->bp = bp;
        (void)bufq_get(cd->buf_queue);
        (void)scsipi_execute_xs(xs);
    }
}

void cdrestart(void* arg) {
    splbio_scope bio;
    cdstart(static_cast<struct scsipi_periph*>(arg));
}

// Completes a buffer's transfer and ends the busy period begun in cdstart. Commands sent without a
// buffer, such as those of cd_read_capacity, have nothing to do here.
void cddone(struct scsipi_xfer* xs, int error) {
    struct buf* bp = xs->bp;
    if (bp == nullptr) return;
    auto* cd = static_cast<struct cd_unit_state*>(device_private(xs->xs_periph->periph_dev));
    bp->b_error = error;
    bp->b_resid = error != 0 ? bp->b_bcount : xs->resid;
    disk_unbusy(&cd->sc_dk, error != 0 ? 0 : bp->b_bcount - bp->b_resid, (bp->b_flags & B_READ) != 0);
    // The block number is fed to the random pool unless collection from this source is turned off.
    if ((cd->rnd_source.flags & RND_FLAG_NO_COLLECT) == 0)
        rnd_add_uint32(&cd->rnd_source, static_cast<uint32_t>(bp->b_rawblkno));
    // Comes last because the buffer may be reused or freed once completed; for a bounce buffer
    // this call runs cdbounce.
    biodone(bp);
}

// Handles only a drive that says it is not ready for a passing reason: the periph is frozen for a
// while and the command restarted. All other sense is passed on to the general decoding.
int cd_interpret_sense(struct scsipi_xfer* xs) {
    struct scsipi_periph* periph = xs->xs_periph;
    const struct scsi_sense_data* sense = &xs->sense.scsi_sense;
    const uint8_t rc = SSD_RCODE(sense->response_code);
    if ((rc != SSD_RCODE_CURRENT && rc != SSD_RCODE_DEFERRED) || SSD_SENSE_KEY(sense->flags) != SKEY_NOT_READY ||
        sense->asc != 0x04)
        return SCSIPI_SENSE_PASS;
    int ticks;
    switch (sense->ascq) {
    case 0x01: ticks = 5 * hz; break;  // becoming ready
    case 0x07:                         // operation in progress
    case 0x08: ticks = hz / 2; break;  // long write in progress
    default: return SCSIPI_SENSE_PASS;
    }
    // One freeze per armed callout: the callout's thaw balances it.
    if (!callout_pending(&periph->periph_callout)) {
        scsipi_periph_freeze(periph, 1);
        callout_reset(&periph->periph_callout, ticks > 0 ? ticks : 1, scsipi_periph_timed_thaw, periph);
    }
    return ERESTART;
}

void cdminphys(struct buf* bp) {
    struct cd_unit_state* cd = cd_lookup(bp->b_dev);
    if (cd == nullptr) {
        minphys(bp);
        return;
    }
    if (cd->flags & CDF_ANCIENT) {
        // Such a drive gets the six-byte command, whose count stays below 256 blocks. The
        // adapter's own limit is applied after this one.
        const int max = 255 * label_secsize(cd);
        if (bp->b_bcount > max) bp->b_bcount = max;
    }
    struct scsipi_adapter* adapt = cd->sc_periph->periph_channel->chan_adapter;
    if (adapt->adapt_minphys != nullptr)
        adapt->adapt_minphys(bp);
    else
        minphys(bp);
}

// A cd takes no crash dumps, and cdsize gives no size for one.
int cddump(dev_t, int64_t, void*, size_t) { return ENXIO; }

int cdsize(dev_t) { return -1; }

// For callers that do not need the block size as the drive itself gave it.
int read_cd_capacity(struct scsipi_periph* periph, uint32_t* blksize, uint32_t* last_lba) {
    uint32_t reported;
    return cd_read_capacity(periph, &reported, blksize, last_lba);
}

int cd_read_capacity(struct scsipi_periph* periph, uint32_t* reported, uint32_t* blksize, uint32_t* last_lba) {
    // READ CAPACITY answers with the last block's address in bytes 0-3 and the block length in
    // bytes 4-7, high byte first.
    const uint8_t cmd[10] = {0x25};
    uint8_t cap[8] = {};
    int error = scsipi_command(periph, cmd, sizeof cmd, cap, sizeof cap, CD_RETRIES, CD_TIMEOUT, nullptr, XC_DATA_IN);
    if (error != 0) return error;
    uint32_t bs = be32dec(&cap[4]);
    uint32_t last = be32dec(&cap[0]);
    *reported = bs;
    // A size outside 512 to 16384, or not a multiple of 512, is replaced by 2048. 2352 leaves a
    // remainder of 304 and is replaced without a message.
    if (bs < 512 || bs > 16384 || bs % 512 != 0) {
        if (bs > 16384)
            aprint_error("read_cd_capacity: extra large block size %u found - limiting to 2kByte\n", static_cast<unsigned>(bs));
        bs = kDefaultBlock;
    }
    *blksize = bs;

    // Recorded media: the end of the last track of the last session is
    // a better size than what some drives answer.
    const uint8_t dcmd[10] = {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0};
    uint8_t di[34] = {};
    if (scsipi_command(periph, dcmd, sizeof dcmd, di, sizeof di, CD_RETRIES, CD_TIMEOUT, nullptr,
                       XC_DATA_IN | XC_SILENT) == 0) {
        const uint32_t track = static_cast<uint32_t>(di[11]) << 8 | di[6];
        uint8_t tcmd[10] = {0x52, 1, 0, 0, 0, 0, 0, 0, 36, 0};
        be16enc(&tcmd[4], track);
        uint8_t ti[36] = {};
        if (scsipi_command(periph, tcmd, sizeof tcmd, ti, sizeof ti, CD_RETRIES, CD_TIMEOUT, nullptr,
                           XC_DATA_IN | XC_SILENT) == 0) {
            // Start plus size of the track, added in 64 bits so the sum cannot wrap. A track at
            // 1000 with 500 blocks ends at 1500, so the last block is 1499.
            const uint64_t end = static_cast<uint64_t>(be32dec(&ti[8])) + be32dec(&ti[24]);
            if (end > 99) last = static_cast<uint32_t>(end - 1);
        }
    }
    // A last block of 99 or less is not believed; the medium is then taken to have 400000 blocks.
    if (last <= 99) last = 399999;
    *last_lba = last;
    return 0;
}

// Reads a mode page after an 8-byte header for the ten-byte command or a 4-byte one for the
// six-byte command. buf must hold psize plus 8 to suit both, and the caller needs *big to find the
// data and to pass on to cd_mode_select.
int cd_mode_sense(struct scsipi_periph* periph, int byte1, void* buf, size_t psize, int page, int flags, int* big) {
    if (periph->periph_quirks & PQ_ONLYBIG) {
        *big = 1;
        return scsipi_mode_sense_big(periph, byte1, page, buf, static_cast<int>(psize + 8), flags, CD_RETRIES, 20000);
    }
    *big = 0;
    return scsipi_mode_sense(periph, byte1, page, buf, static_cast<int>(psize + 4), flags, CD_RETRIES, 20000);
}

int cd_mode_select(struct scsipi_periph* periph, void* buf, size_t psize, int flags, int big) {
    auto* h = static_cast<uint8_t*>(buf);
    if (big) {
        // The mode data length, two bytes in the long header and one in the short, is reserved
        // when selecting, so the value left from the sense is cleared.
        h[0] = h[1] = 0;
        return scsipi_mode_select_big(periph, 0x10, buf, static_cast<int>(psize + 8), flags, CD_RETRIES, 20000);
    }
    h[0] = 0;
    return scsipi_mode_select(periph, 0x10, buf, static_cast<int>(psize + 4), flags, CD_RETRIES, 20000);
}

int cdcachesync(struct scsipi_periph* periph, int flags) {
    const uint8_t cmd[10] = {0x35};
    // Drives that cannot write may not know this command, so an illegal request counts as success.
    return scsipi_command(periph, cmd, sizeof cmd, nullptr, 0, CD_RETRIES, CD_TIMEOUT, nullptr,
                          flags | XC_IGN_ILLEGAL_REQ);
}

// Finds where the last session starts, from the session form of READ TOC. tocbuf must hold 12
// bytes; *addr is 0 on an error or when there is no later session.
int cdreadmsaddr(struct cd_unit_state* cd, void* tocbuf, int* addr) {
    struct scsipi_periph* periph = cd->sc_periph;
    auto* toc = static_cast<uint8_t*>(tocbuf);
    memset(toc, 0, 12);
    const uint8_t cmd[10] = {0x43, 0, 0, 0, 0, 0, 0, 0, 12, 0x40};
    const int error = scsipi_command(periph, cmd, sizeof cmd, toc, 12, CD_RETRIES, CD_TIMEOUT, nullptr, XC_DATA_IN);
    if (error != 0) {
        *addr = 0;
        return error;
    }
    uint32_t len, lba;
    // Drives with this quirk send the numbers low byte first.
    if (periph->periph_quirks & PQ_LITTLETOC) {
        len = le16dec(&toc[0]);
        lba = le32dec(&toc[8]);
    } else {
        len = be16dec(&toc[0]);
        lba = be32dec(&toc[8]);
    }
    *addr = len > 9 && toc[6] > 1 ? static_cast<int>(lba) : 0;
    return 0;
}

// Builds a label from the medium's size alone, so cd->params must be set first. Partition 0 and
// the raw partition both cover the whole medium.
void cdgetdefaultlabel(struct cd_unit_state* cd, void* toc, struct disklabel* lp) {
    memset(lp, 0, sizeof *lp);
    lp->d_sector_size = cd->params.blksize;
    lp->d_tracks_per_cylinder = 100;
    lp->d_sectors_per_track = 1;
    lp->d_sectors_per_cylinder = 100;
    // One cylinder more than the full hundreds, so the partial one is covered: 333050 blocks give
    // 3331.
    lp->d_cylinders = cd->params.disksize / 100 + 1;
    switch (SCSIPI_BUSTYPE_BUSTYPE(cd->sc_periph->periph_channel->chan_bustype->bustype_type)) {
    case SCSIPI_BUSTYPE_SCSI: lp->d_drive_type = 4; break;   // SCSI
    case SCSIPI_BUSTYPE_ATAPI: lp->d_drive_type = 13; break;  // ATAPI
    default: lp->d_drive_type = 0; break;
    }
    strlcpy(lp->d_type_name, "optical media", sizeof lp->d_type_name);
    strlcpy(lp->d_pack_name, "fictitious", sizeof lp->d_pack_name);
    lp->d_sectors_per_unit = cd->params.disksize;
    lp->d_rpm = 300;
    lp->d_interleave = 1;
    lp->d_flags = 0x21;  // removable, and fabricated
    lp->d_partition_count = 3;
    int msaddr = 0;
    // A failed read of the session address is not an error for the label: the file system is then
    // looked for at block 0.
    if (cdreadmsaddr(cd, toc, &msaddr) != 0) msaddr = 0;
    struct partition* p0 = &lp->d_partitions[0];
    p0->p_offset = 0;
    p0->p_size = lp->d_sectors_per_unit;
    p0->p_fs_type = FS_ISO9660;
    // An ISO 9660 partition keeps its last session's start where other
    // file systems keep their fragment size.
    p0->p_frag_size = static_cast<uint32_t>(msaddr);
    struct partition* p2 = &lp->d_partitions[RAW_PART];
    p2->p_offset = 0;
    p2->p_size = lp->d_sectors_per_unit;
    p2->p_fs_type = FS_UDF;
    lp->d_magic = DISKMAGIC;
    lp->d_magic2 = DISKMAGIC;
    // Must come last, with d_checksum still 0 from the memset, so that dkcksum over the finished
    // label gives 0.
    lp->d_checksum = dkcksum(lp);
}

void cdgetdisklabel(struct cd_unit_state* cd) {
    struct disklabel* lp = cd->sc_dk.dk_label;
    struct disk_machine_label* clp = cd->sc_dk.dk_cpulabel;
    uint8_t toc[12];
    memset(clp, 0, sizeof *clp);
    // The made-up label has to be in place before readdisklabel runs, because cdstrategy takes its
    // sector size from it.
    cdgetdefaultlabel(cd, toc, lp);
    char buf[16];
    const int bmaj = devsw_name2blk(device_xname(cd->sc_dev), buf, sizeof buf);
    const char* errstring =
        readdisklabel(MAKEDISKDEV(bmaj, device_unit(cd->sc_dev), RAW_PART), cdstrategy, lp, clp);
    if (errstring != nullptr) aprint_error_dev(cd->sc_dev, "%s\n", errstring);
    // A medium without a label leaves readdisklabel's own guesses in lp
    // (and its checksum stale): the fabricated label describes a CD
    // better.
    if (errstring != nullptr || dkcksum(lp) != 0) {
        memset(clp, 0, sizeof *clp);
        cdgetdefaultlabel(cd, toc, lp);
    }
}

}  // extern "C"

namespace {

// Leaves cd->params either fully set or with a size of 0, which is how cdopen recognizes an
// unusable medium.
int cd_get_parms(struct cd_unit_state* cd, int) {
    struct scsipi_periph* periph = cd->sc_periph;
    uint32_t blksize = kDefaultBlock, last = 0, reported = kDefaultBlock;
    if ((periph->periph_quirks & PQ_NOCAPACITY) == 0) {
        if (cd_read_capacity(periph, &reported, &blksize, &last) != 0) goto fail;
        // The drive's own answer decides whether it needs switching: a
        // size it reports but this driver cannot use (2352-byte raw
        // sectors) is taken as 2048 above, and the drive must then be
        // told so, or every block it sends is longer than asked for.
        if ((blksize != kDefaultBlock || reported != kDefaultBlock) && cd_setblksize(cd) == 0) {
            blksize = kDefaultBlock;
            if ((periph->periph_quirks & PQ_NOCAPACITY) == 0) {
                uint32_t bs2;
                // The count depends on the block size, so it is read again after the switch to
                // 2048; the size that comes with it is dropped.
                if (read_cd_capacity(periph, &bs2, &last) != 0) goto fail;
            }
        }
    }
    cd->params.blksize = blksize;
    // The last address plus one. An answer of 0xffffffff wraps to 0 and so counts as no medium.
    cd->params.disksize = last + 1;
    // 1000 blocks of 2048 bytes are 4000 units of 512. The product needs 64 bits from 2097152 such
    // blocks on.
    cd->params.disksize512 = static_cast<uint32_t>(static_cast<uint64_t>(cd->params.disksize) * blksize / 512);
    return cd->params.disksize == 0 ? ENXIO : 0;
fail:
    cd->params.blksize = kDefaultBlock;
    cd->params.disksize = 0;
    cd->params.disksize512 = 0;
    return ENXIO;
}

// Asks the drive for 2048-byte blocks: 0 when it took them.
int cd_setblksize(struct cd_unit_state* cd) {
    struct scsipi_periph* periph = cd->sc_periph;
    // Room for the longer header and one 8-byte block descriptor.
    uint8_t buf[8 + 8] = {};
    int big = 0;
    int error = cd_mode_sense(periph, 0, buf, 8, 0, 0, &big);
    if (error != 0) return error;
    // The descriptor follows the header, and the header's form decides where its length is: byte 3
    // in the short one, bytes 6-7 in the long one.
    const size_t hdr = big ? 8 : 4;
    const uint32_t bdlen = big ? be16dec(&buf[6]) : buf[3];
    if (bdlen == 0) {
        kern::printf("cd_setblksize: trying to change bsize, but no blk_desc\n");
        return EINVAL;
    }
    uint8_t* desc = &buf[hdr];
    // Bytes 5-7 hold the block length, high byte first, so 2048 is 0, 8, 0. If the drive already
    // has it, nothing is sent and the caller keeps the values it read.
    if ((static_cast<uint32_t>(desc[5]) << 16 | static_cast<uint32_t>(desc[6]) << 8 | desc[7]) == kDefaultBlock) {
        kern::printf("cd_setblksize: trying to change bsize, but blk_desc is correct\n");
        return EINVAL;
    }
    desc[5] = static_cast<uint8_t>(kDefaultBlock >> 16);
    desc[6] = static_cast<uint8_t>(kDefaultBlock >> 8);
    desc[7] = static_cast<uint8_t>(kDefaultBlock);
    return cd_mode_select(periph, buf, 8, 0, big);
}

}  // namespace

extern "C" {

// Autoconfiguration allocates the softc that cdattach fills in, and this driver has no hook for
// children.
struct cfattach cd_ca = {
    "cd", {nullptr, nullptr}, sizeof(struct cd_unit_state), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN, cdmatch,
    cdattach, cddetach, nullptr, nullptr, nullptr,
};

const struct bdevsw cd_bdevsw = {
    cdopen, cdclose, cdstrategy, cdioctl, cddump, cdsize, enodev, DEVSW_DISK,
};

// Polling and kqueue use the stock routines that report the device as ready at any time.
const struct cdevsw cd_cdevsw = {
    cdopen, cdclose, cdread, cdwrite, cdioctl, voidop, nullptr, seltrue, enodev, seltrue_kqfilter, enodev,
    DEVSW_DISK,
};

}  // extern "C"
