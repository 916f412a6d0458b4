// The user pass-through: a user's command runs as a block-I/O request
// through raw I/O (its buffer wired and mapped), and its outcome (status,
// sense, bytes moved, a coarse result) goes back in the user's record;
// the periph's bus address and its debug flags.
//
// A descriptor opened read-only may send only commands that change
// nothing on the device (a fixed list, data in or none): the direction
// flag alone is the caller's say-so and proves nothing.
//
// The direction decides how raw I/O locks the buffer (data in needs write
// access to it), so data takes exactly one direction flag, and for the
// commands this system's own drivers send that flag must be the command's.
// The device may still move data the other way on a command not known
// here: the adapters end such a data phase with an error.

#include "dev/scsipi/scsipi_ioctl.h"

#include "dev/scsipi/scsipiconf.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

// One running user command, on si_head (changed and searched at splbio).
struct scsi_ioctl {
    struct scsi_ioctl* si_next;
    struct buf* si_bp;
    struct uio si_uio;
    struct iovec si_iov;
    struct scsireq si_screq;
    struct scsipi_periph* si_periph;
};

struct scsi_ioctl* si_head;

struct scsi_ioctl* si_find(struct buf* bp) {
    const int s = splbio();
    struct scsi_ioctl* si = si_head;
    while (si != nullptr && si->si_bp != bp) si = si->si_next;
    splx(s);
    return si;
}

void si_unlink(struct scsi_ioctl* si) {
    const int s = splbio();
    for (struct scsi_ioctl** pp = &si_head; *pp != nullptr; pp = &(*pp)->si_next)
        if (*pp == si) {
            *pp = si->si_next;
            break;
        }
    splx(s);
}

void printaddr(struct scsipi_periph* periph) { periph->periph_channel->chan_bustype->bustype_printaddr(periph); }

// Commands that only read: what a read-only descriptor may send.
bool reads_only(const struct scsireq* screq) {
    if (screq->cmdlen == 0 || screq->cmdlen > sizeof screq->cmd) return false;
    if (screq->flags & (SCCMD_WRITE | SCCMD_ESCAPE | SCCMD_TARGET)) return false;
    if (screq->datalen != 0 && (screq->flags & SCCMD_READ) == 0) return false;
    switch (screq->cmd[0]) {
    case 0x00:  // TEST UNIT READY
    case 0x03:  // REQUEST SENSE
    case 0x12:  // INQUIRY
    case 0x1a:  // MODE SENSE(6)
    case 0x5a:  // MODE SENSE(10)
    case 0x25:  // READ CAPACITY(10)
    case 0x08:  // READ(6)
    case 0x28:  // READ(10)
    case 0xa8:  // READ(12)
    case 0x88:  // READ(16)
    case 0xbe:  // READ CD
    case 0xb9:  // READ CD MSF
    case 0x43:  // READ TOC/PMA/ATIP
    case 0x51:  // READ DISC INFORMATION
    case 0x52:  // READ TRACK INFORMATION
    case 0x34:  // READ POSITION
        return true;
    case 0x9e:  // SERVICE ACTION IN(16): only READ CAPACITY(16)
        return screq->cmdlen >= 2 && (screq->cmd[1] & 0x1f) == 0x10;
    default: return false;
    }
}

enum class Dir { Unknown, None, In, Out };

// The data phase of the commands the midlayer and its drivers send.
Dir command_direction(const struct scsireq* screq) {
    switch (screq->cmd[0]) {
    case 0x00:  // TEST UNIT READY
    case 0x01:  // REWIND
    case 0x10:  // WRITE FILEMARKS(6)
    case 0x11:  // SPACE(6)
    case 0x1b:  // START STOP UNIT
    case 0x1e:  // PREVENT ALLOW MEDIUM REMOVAL
    case 0x2b:  // LOCATE(10)
    case 0x35:  // SYNCHRONIZE CACHE(10)
        return Dir::None;
    case 0x03:  // REQUEST SENSE
    case 0x05:  // READ BLOCK LIMITS
    case 0x08:  // READ(6)
    case 0x12:  // INQUIRY
    case 0x1a:  // MODE SENSE(6)
    case 0x23:  // READ FORMAT CAPACITIES
    case 0x25:  // READ CAPACITY(10)
    case 0x28:  // READ(10)
    case 0x34:  // READ POSITION
    case 0x42:  // READ SUB-CHANNEL
    case 0x43:  // READ TOC/PMA/ATIP
    case 0x51:  // READ DISC INFORMATION
    case 0x52:  // READ TRACK INFORMATION
    case 0x5a:  // MODE SENSE(10)
    case 0x88:  // READ(16)
    case 0xa8:  // READ(12)
    case 0xb9:  // READ CD MSF
    case 0xbe:  // READ CD
        return Dir::In;
    case 0x0a:  // WRITE(6)
    case 0x15:  // MODE SELECT(6)
    case 0x2a:  // WRITE(10)
    case 0x2e:  // WRITE AND VERIFY(10)
    case 0x55:  // MODE SELECT(10)
    case 0x8a:  // WRITE(16)
    case 0xaa:  // WRITE(12)
        return Dir::Out;
    case 0x9e:  // SERVICE ACTION IN(16): READ CAPACITY(16)
        return screq->cmdlen >= 2 && (screq->cmd[1] & 0x1f) == 0x10 ? Dir::In : Dir::Unknown;
    default: return Dir::Unknown;
    }
}

// Data with exactly one direction flag, and that one the command's where
// it is known (the adapter's own and target-mode commands carry their own
// meaning).
bool direction_ok(const struct scsireq* screq) {
    if (screq->datalen == 0) return true;
    const uint32_t dir = screq->flags & (SCCMD_READ | SCCMD_WRITE);
    if (dir != SCCMD_READ && dir != SCCMD_WRITE) return false;
    if (screq->flags & (SCCMD_ESCAPE | SCCMD_TARGET)) return true;
    switch (command_direction(screq)) {
    case Dir::Unknown: return true;
    case Dir::None: return false;
    case Dir::In: return dir == SCCMD_READ;
    case Dir::Out: return dir == SCCMD_WRITE;
    }
    return false;
}

int send_command(struct scsipi_periph* periph, dev_t dev, struct scsireq* user, struct lwp* l) {
    if (!direction_ok(user)) return EINVAL;
    auto* si = static_cast<struct scsi_ioctl*>(kmem_zalloc(sizeof(struct scsi_ioctl), KM_SLEEPOK));
    if (si == nullptr) return ENOMEM;
    si->si_bp = getiobuf(nullptr, true);
    if (si->si_bp == nullptr) {
        kmem_free(si, sizeof *si);
        return ENOMEM;
    }
    int s = splbio();
    si->si_next = si_head;
    si_head = si;
    splx(s);

    struct scsireq* screq = &si->si_screq;
    *screq = *user;
    // What comes back is what this command did, never the caller's input.
    screq->datalen_used = 0;
    screq->senselen_used = 0;
    si->si_periph = periph;
    struct buf* bp = si->si_bp;

    int error;
    if (screq->datalen == 0) {
        bp->b_flags = 0;
        bp->b_data = nullptr;
        bp->b_bcount = 0;
        bp->b_dev = dev;
        bp->b_proc = l != nullptr ? l->l_proc : nullptr;
        scsistrategy(bp);
        error = bp->b_error;
    } else {
        si->si_iov.iov_base = screq->databuf;
        si->si_iov.iov_len = screq->datalen;
        struct uio* uio = &si->si_uio;
        uio->uio_iov = &si->si_iov;
        uio->uio_iovcnt = 1;
        uio->uio_offset = 0;
        uio->uio_resid = screq->datalen;
        uio->uio_rw = (screq->flags & SCCMD_READ) ? UIO_READ : UIO_WRITE;
        if (l != nullptr && l->l_proc != nullptr && l->l_proc != &proc0)
            uio->uio_vmspace = l->l_proc->p_vmspace;
        else
            uio_setup_sysspace(uio);
        void (*min_phys)(struct buf*) = periph->periph_channel->chan_adapter->adapt_minphys;
        error = physio(scsistrategy, bp, dev, (screq->flags & SCCMD_READ) ? B_READ : B_WRITE,
                       min_phys != nullptr ? min_phys : minphys, uio);
    }

    *user = *screq;
    si_unlink(si);
    putiobuf(bp);
    kmem_free(si, sizeof *si);
    return error;
}

}  // namespace

extern "C" {

void scsistrategy(struct buf* bp) {
    int error = 0;
    struct scsi_ioctl* si = si_find(bp);
    if (si == nullptr) {
        kern::printf("scsistrategy: No matching ioctl request found in queue\n");
        error = EINVAL;
    } else {
        struct scsireq* screq = &si->si_screq;
        struct scsipi_periph* periph = si->si_periph;
        if (static_cast<uint32_t>(bp->b_bcount) != screq->datalen) {
            printaddr(periph);
            kern::printf("physio split the request.. cannot proceed\n");
            error = EIO;
        } else if (screq->timeout == 0) {
            error = EINVAL;
        } else if (screq->cmdlen > sizeof screq->cmd) {
            printaddr(periph);
            kern::printf("cmdlen too big\n");
            error = EFAULT;
        } else {
            int flags = XC_USERCMD;
            if ((screq->flags & SCCMD_READ) && screq->datalen > 0) flags |= XC_DATA_IN;
            if ((screq->flags & SCCMD_WRITE) && screq->datalen > 0) flags |= XC_DATA_OUT;
            if (screq->flags & SCCMD_TARGET) flags |= XC_TARGET;
            if (screq->flags & SCCMD_ESCAPE) flags |= XC_ESCAPE;
            // The user does the retries.  A time-out past the signed range
            // is as good as for ever; it must not turn negative.
            const int timeout = screq->timeout > 0x7fffffffu ? 0x7fffffff : static_cast<int>(screq->timeout);
            error = scsipi_command(periph, screq->cmd, screq->cmdlen, static_cast<uint8_t*>(bp->b_data),
                                   bp->b_bcount, 0, timeout, bp, flags);
        }
    }
    if (error != 0) bp->b_resid = bp->b_bcount;
    bp->b_error = error;
    biodone(bp);
}

void scsipi_user_done(struct scsipi_xfer* xs) {
    struct buf* bp = xs->bp;
    struct scsi_ioctl* si = bp != nullptr ? si_find(bp) : nullptr;
    struct scsipi_periph* periph = xs->xs_periph;
    if (si == nullptr) {
        printaddr(periph);
        kern::printf("user command with no request\n");
    } else {
        struct scsireq* screq = &si->si_screq;
        screq->retsts = SCCMD_OK;
        screq->status = xs->status;
        bp->b_resid = xs->resid;
        switch (xs->error) {
        case XE_NOERROR:
            screq->datalen_used =
                xs->resid >= 0 && static_cast<uint32_t>(xs->resid) <= screq->datalen
                    ? screq->datalen - static_cast<uint32_t>(xs->resid)
                    : 0;
            break;
        case XE_SENSE: {
            // Bounded by both buffers whatever the caller asked for.
            constexpr size_t kUsed = sizeof xs->sense.scsi_sense;
            static_assert(kUsed <= SENSEBUFLEN);
            screq->senselen_used = kUsed;
            memcpy(screq->sense, &xs->sense.scsi_sense, screq->senselen < kUsed ? screq->senselen : kUsed);
            screq->retsts = SCCMD_SENSE;
            break;
        }
        case XE_SHORTSENSE: {
            constexpr size_t kUsed = sizeof xs->sense.atapi_sense;
            screq->senselen_used = kUsed;
            memcpy(screq->sense, &xs->sense.atapi_sense, screq->senselen < kUsed ? screq->senselen : kUsed);
            screq->retsts = SCCMD_UNKNOWN;
            break;
        }
        case XE_DRIVER_FAILURE:
            printaddr(periph);
            kern::printf("passthrough: adapter inconsistency\n");
            screq->retsts = SCCMD_UNKNOWN;
            break;
        case XE_SELTIMEOUT:
        case XE_TIMEOUT: screq->retsts = SCCMD_TIMEOUT; break;
        case XE_BUSY: screq->retsts = SCCMD_BUSY; break;
        default:
            printaddr(periph);
            kern::printf("unknown error category %d from adapter\n", static_cast<int>(xs->error));
            screq->retsts = SCCMD_UNKNOWN;
            break;
        }
    }
    if (xs->xs_control & XC_ASYNC) {
        const int s = splbio();
        scsipi_put_xs(xs);
        splx(s);
    }
}

int scsipi_do_ioctl(struct scsipi_periph* periph, dev_t dev, unsigned long cmd, void* data, int flag,
                    struct lwp* l) {
    if (data == nullptr) return EINVAL;

    switch (cmd) {
    case SCIOCIDENTIFY:
    case SCIOCIDENTIFY_OLD: break;
    case SCIOCCOMMAND:
        if ((flag & FWRITE) == 0 && !reads_only(static_cast<struct scsireq*>(data))) return EBADF;
        break;
    default:
        if ((flag & FWRITE) == 0) return EBADF;
        break;
    }

    switch (cmd) {
    case SCIOCCOMMAND: return send_command(periph, dev, static_cast<struct scsireq*>(data), l);
    case SCIOCIDENTIFY: {
        auto* sca = static_cast<struct scsi_addr*>(data);
        const int bus = periph->periph_dev != nullptr && device_parent(periph->periph_dev) != nullptr
                            ? device_unit(device_parent(periph->periph_dev))
                            : -1;
        switch (SCSIPI_BUSTYPE_BUSTYPE(periph->periph_channel->chan_bustype->bustype_type)) {
        case SCSIPI_BUSTYPE_SCSI:
            sca->type = TYPE_SCSI;
            sca->addr.scsi.scbus = bus;
            sca->addr.scsi.target = periph->periph_target;
            sca->addr.scsi.lun = periph->periph_lun;
            return 0;
        case SCSIPI_BUSTYPE_ATAPI:
            sca->type = TYPE_ATAPI;
            sca->addr.atapi.atbus = bus;
            sca->addr.atapi.drive = periph->periph_target;
            return 0;
        default: return ENXIO;
        }
    }
    case SCIOCDEBUG: {
        const int level = *static_cast<int*>(data);
        periph->periph_dbflags = static_cast<uint32_t>(level) & 0xf;
        return 0;
    }
    case SCIOCDECONFIG:
    case SCIOCRECONFIG: return EINVAL;
    default: return ENOTTY;
    }
}

}  // extern "C"
