// The ATA disk driver's control side: wdioctl (labels, bad-sector table,
// cache, wedges, queue strategy, raw ATA commands), the cache, standby and
// TRIM commands, the power hooks and the polled crash dump.

#include <machine/intr.h>

#include "dev/ata/wdvar.h"
#include "dev/dkwedge/dk_ioctl.h"
#include "lib/libkern/format.h"
#include "lib/libkern/libkern.h"
#include "sys/ataio.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"

// The cache bits of the get- and set-cache requests.
#ifndef DKCACHE_READ
#define DKCACHE_READ 0x000001
#define DKCACHE_WRITE 0x000002
#define DKCACHE_RCHANGE 0x000100
#define DKCACHE_WCHANGE 0x000200
#define DKCACHE_SAVE 0x010000
#endif

namespace {

// A format for snprintb, used by wd_cmd_result to print the three failure flags by name.
constexpr const char at_errbits[] = "\20\10ERROR\11TIMEOU\12DF";
constexpr int kFailFlags = CMDF_ERROR | CMDF_TIMEOUT | CMDF_DF;
constexpr uint8_t WDCE_ABRT_BIT = 0x04;

// Yields null when no such unit is attached, and the callers in this code turn that into ENXIO.
inline struct wd_softc* wd_lookup(dev_t dev) {
    return static_cast<struct wd_softc*>(device_lookup_private(&wd_cd, WDUNIT(dev)));
}

// Reads a word of the identification data kept in the softc. The cache get and set paths read
// fresh words from the drive instead, because SET FEATURES can make the kept copy stale.
inline uint16_t param(const struct wd_softc* wd, int word) { return wd->sc_params.atap_word[word]; }

// Label sector size with DEV_BSIZE as the floor. A label that says 0 or 256 yields 512, so wddump
// never divides by zero; one that says 4096 yields 4096.
inline int wd_secsize(const struct disklabel* lp) {
    return lp->d_sector_size >= DEV_BSIZE ? static_cast<int>(lp->d_sector_size) : DEV_BSIZE;
}

inline struct disk_machine_label* wd_cpulabel(struct wd_softc* wd) {
    return wd->sc_dk.dk_cpulabel;
}

// A raw-command request in progress: its buffer identifies it to
// wdioctlstrategy.
struct wd_ioctl {
    // Link fields for the wi_head list, to which wi_get adds the request and from which wi_free
    // removes it.
    struct {
        struct wd_ioctl* le_next;
        struct wd_ioctl** le_prev;
    } wi_list;
    struct buf wi_bp;
    struct uio wi_uio;
    struct iovec wi_iov;
    // Working copy of the caller's request. wdioctlstrategy writes the results here, and wd_rawcmd
    // copies the whole of it back to the caller.
    struct ata_cmd_req wi_atareq;
    // The strategy routine receives nothing but a buffer, so the drive to use has to be remembered
    // here.
    struct wd_softc* wi_softc;
};

// splvm() guards it.
struct {
    // One list for all drives, holding each raw command from wi_get to wi_free.
    struct wd_ioctl* lh_first;
} wi_head;
using wi_list_t = ilist<&wd_ioctl::wi_list>;

// Allocates a zeroed request and puts it on the list. It may sleep, so the allocation comes before
// splbio is raised. Each request has to be given back through wi_free.
struct wd_ioctl* wi_get(struct wd_softc* wd) {
    auto* wi = static_cast<struct wd_ioctl*>(kmem_zalloc(sizeof(struct wd_ioctl), KM_SLEEPOK));
    buf_init(&wi->wi_bp);
    wi->wi_softc = wd;
    splbio_scope bio;
    wi_list_t(wi_head).insert_head(wi);
    return wi;
}

void wi_free(struct wd_ioctl* wi) {
    {
        // Unlink before destroying the buffer and freeing the memory, so that a concurrent wi_find
        // never walks through a dead entry. The inner block ends the splbio section before the
        // free.
        splbio_scope bio;
        wi_list_t::remove(wi);
    }
    buf_destroy(&wi->wi_bp);
    kmem_free(wi, sizeof *wi);
}

// Matches on the address of the embedded buffer, not on its contents, so wdioctlstrategy has to be
// handed wi_bp itself. Returns null for a buffer that belongs to no listed request.
struct wd_ioctl* wi_find(struct buf* bp) {
    splbio_scope bio;
    for (struct wd_ioctl* wi : wi_list_t(wi_head))
        if (bp == &wi->wi_bp) return wi;
    return nullptr;
}

// A read-only descriptor may only ask the drive about itself.
bool wd_rawcmd_readonly(const struct ata_cmd_req* req) {
    switch (req->command) {
    case WDCC_IDENTIFY:
    case WDCC_CHECK_PWR: return (req->flags & ATACMD_WRITE) == 0;
    case 0xb0:  // SMART
        return req->features == 0xd0 && (req->flags & ATACMD_WRITE) == 0;  // READ DATA
    default: return false;
    }
}

// The outcome of a cache, power or trim command: 0, ENODEV for an
// aborted one (unless abort_ok is false) or EIO with the messages.
int wd_cmd_result(struct wd_softc* wd, int rc, const struct ata_command& c, const char* notdone, const char* who,
                  bool abort_enodev) {
    if (rc != EXEC_COMPLETE) {
        aprint_error_dev(wd->sc_dev, "%s", notdone);
        return EIO;
    }
    // The error register must equal the abort bit exactly. A value of 0x04 gives ENODEV with no
    // message, while 0x44 has a further bit set and falls through to the EIO report below.
    if (abort_enodev && (c.flags & CMDF_ERROR) != 0 && (c.r_features & 0xff) == WDCE_ABRT_BIT) return ENODEV;
    if (c.flags & kFailFlags) {
        char sbuf[64];
        snprintb(sbuf, sizeof sbuf, at_errbits, c.flags);
        aprint_error_dev(wd->sc_dev, "%s: status=%s\n", who, sbuf);
        return EIO;
    }
    return 0;
}

// Fresh identification words, for the cache state that SET FEATURES
// changes.
int wd_fresh_params(struct wd_softc* wd, struct ataparams* params) {
    return wd_get_params(wd, CMDF_WAIT, params) != 0 ? EIO : 0;
}

// Installs a new label in core and, for the two write requests, also puts it on disk. The open
// lock is held throughout, so the in-core label cannot change between setdisklabel and
// writedisklabel.
int wd_setlabel(struct wd_softc* wd, dev_t dev, unsigned long cmd, void* addr) {
    const bool old = cmd == ODIOCSDINFO || cmd == ODIOCWDINFO;
    struct disklabel* newlabel = static_cast<struct disklabel*>(addr);
    if (old) {
        newlabel = static_cast<struct disklabel*>(kmem_zalloc(sizeof(struct disklabel), KM_SLEEPOK));
        // The old requests carry a shorter label. Copying only DISKLABEL_OLD_SIZE bytes into a
        // zeroed full-size one avoids reading past the caller's argument and leaves the newer
        // fields zero.
        memcpy(newlabel, addr, DISKLABEL_OLD_SIZE);
    }
    mutex_enter(&wd->sc_dk.dk_openlock);
    wd->sc_flags |= WDF_LABELLING;
    int error = setdisklabel(wd->sc_dk.dk_label, newlabel, 0, wd_cpulabel(wd));
    if (error == 0) {
        {
            splbio_scope bio;
            // A drive that is already past state 0 is marked for reset once a new label has been
            // accepted. The flags are changed at splbio, and a rejected label leaves them alone.
            if (wd->drvp->state >= 1) wd->drvp->drive_flags |= DRVF_RESET;
        }
        // The set-only requests stop at the in-core label. The write goes through the raw
        // partition, so it does not depend on the partitions the new label has just defined.
        if (cmd == DIOCWDINFO || cmd == ODIOCWDINFO)
            error = writedisklabel(wd_makedev(bdevsw_lookup_major(&wd_bdevsw), WDUNIT(dev), RAW_PART), wdstrategy,
                                   wd->sc_dk.dk_label, wd_cpulabel(wd));
    }
    wd->sc_flags &= ~WDF_LABELLING;
    mutex_exit(&wd->sc_dk.dk_openlock);
    if (old) kmem_free(newlabel, sizeof(struct disklabel));
    return error;
}

// Runs one raw ATA command by one of three routes: a short IDENTIFY through a kernel buffer, other
// transfers through physio straight to the caller's memory, and commands without data by a direct
// strategy call. The return value covers setup and copy errors; how the drive answered is in
// retsts.
int wd_rawcmd(struct wd_softc* wd, dev_t dev, struct ata_cmd_req* atareq, struct lwp* l) {
    struct wd_ioctl* wi = wi_get(wd);
    wi->wi_atareq = *atareq;
    int error = 0;
    const bool read = (atareq->flags & ATACMD_READ) != 0;
    if (atareq->datalen != 0 && (atareq->flags & (ATACMD_READ | ATACMD_WRITE)) != 0) {
        if (atareq->command == WDCC_IDENTIFY && atareq->datalen < DEV_BSIZE && read) {
            // The drive always sends the whole block: take it into the
            // kernel and give the caller the prefix it asked for.
            void* tbuf = kmem_zalloc(DEV_BSIZE, KM_SLEEPOK);
            struct buf* bp = &wi->wi_bp;
            // The strategy routine insists on a length equal to the buffer's and a multiple of
            // DEV_BSIZE. A caller asking for 256 bytes would be refused with EINVAL, so the
            // working copy asks for a full 512 until the command is done.
            wi->wi_atareq.datalen = DEV_BSIZE;
            bp->b_flags = B_READ;
            bp->b_oflags = 0;
            bp->b_error = 0;
            bp->b_resid = 0;
            bp->b_data = tbuf;
            bp->b_bcount = DEV_BSIZE;
            bp->b_dev = dev;
            bp->b_proc = l != nullptr ? l->l_proc : nullptr;
            bp->b_iodone = nullptr;
            // The direct call needs no wait afterwards: the command is issued with CMDF_WAIT, so
            // b_error and retsts are settled on return.
            wdioctlstrategy(bp);
            error = bp->b_error;
            // Put the caller's own length back, since the working copy is returned to it as a
            // whole.
            wi->wi_atareq.datalen = atareq->datalen;
            // Copy out only after the drive reported success; otherwise the temporary block may
            // hold no identification data.
            if (error == 0 && wi->wi_atareq.retsts == ATACMD_OK)
                error = copyout(tbuf, atareq->databuf, atareq->datalen);
            kmem_free(tbuf, DEV_BSIZE);
        } else {
            wi->wi_iov.iov_base = atareq->databuf;
            wi->wi_iov.iov_len = atareq->datalen;
            wi->wi_uio.uio_iov = &wi->wi_iov;
            wi->wi_uio.uio_iovcnt = 1;
            wi->wi_uio.uio_resid = atareq->datalen;
            wi->wi_uio.uio_offset = 0;
            wi->wi_uio.uio_rw = read ? UIO_READ : UIO_WRITE;
            wi->wi_uio.uio_vmspace = l != nullptr && l->l_proc != nullptr ? l->l_proc->p_vmspace : nullptr;
            // physio may cut a large transfer into pieces, but one ATA command cannot be split.
            // wdioctlstrategy notices a piece shorter than datalen and fails it with EIO.
            error = physio(wdioctlstrategy, &wi->wi_bp, dev, read ? B_READ : B_WRITE, wdminphys, &wi->wi_uio);
        }
    } else {
        // No data phase: the byte count is zero. A request that names a length but neither
        // direction also lands here, and the strategy routine then refuses it with EIO because 0
        // differs from datalen.
        struct buf* bp = &wi->wi_bp;
        bp->b_flags = 0;
        bp->b_oflags = 0;
        bp->b_error = 0;
        bp->b_resid = 0;
        bp->b_data = nullptr;
        bp->b_bcount = 0;
        bp->b_dev = 0;
        bp->b_proc = l != nullptr ? l->l_proc : nullptr;
        bp->b_iodone = nullptr;
        wdioctlstrategy(bp);
        error = bp->b_error;
    }
    *atareq = wi->wi_atareq;
    wi_free(wi);
    return error;
}

}  // namespace

extern "C" {

int wddoingadump;
int wddumprecalibrated;

// Turns the buffer back into its request, checks it, runs the command and stores the outcome in
// the request. It serves both as physio's strategy routine and as a direct call from wd_rawcmd,
// and each path ends in biodone.
void wdioctlstrategy(struct buf* bp) {
    struct wd_ioctl* wi = wi_find(bp);
    int error = 0;
    if (wi == nullptr) {
        kern::printf("wdioctlstrategy: No matching ioctl request found in queue\n");
        error = EINVAL;
    } else if (bp->b_bcount != static_cast<int>(wi->wi_atareq.datalen)) {
        kern::printf("physio split wd ioctl request... cannot proceed\n");
        error = EIO;
    } else if (bp->b_bcount % DEV_BSIZE != 0 || bp->b_bcount / DEV_BSIZE > 255 || wi->wi_atareq.timeout == 0) {
        error = EINVAL;
    }
    if (error != 0) {
        bp->b_error = error;
        // Nothing was transferred, so the whole count is left as residue before the buffer is
        // completed.
        bp->b_resid = bp->b_bcount;
        biodone(bp);
        return;
    }

    struct ata_cmd_req* req = &wi->wi_atareq;
    struct wd_softc* wd = wi->wi_softc;
    struct ata_command c{};
    int flags = CMDF_WAIT;
    if (req->flags & ATACMD_READ) flags |= CMDF_READ;
    if (req->flags & ATACMD_WRITE) flags |= CMDF_WRITE;
    if (req->flags & ATACMD_READREG) flags |= CMDF_READREG;
    if (req->flags & ATACMD_LBA) flags |= CMDF_LBA;
    c.flags = static_cast<uint16_t>(flags);
    // Packs the task-file registers into one address: sector number in bits 0-7, cylinder in 8-23,
    // low half of the head in 24-27. Sector 0x04, cylinder 0x0203 and head 0xe1 give 0x1020304.
    c.r_lba = static_cast<uint64_t>(req->sec_num) | static_cast<uint64_t>(req->cylinder) << 8 |
              static_cast<uint64_t>(req->head & 0xf) << 24;
    c.r_count = req->sec_count;
    c.r_features = req->features;
    c.r_command = req->command;
    c.r_st_bmask = WDCS_DRDY;
    c.r_st_pmask = WDCS_DRDY;
    c.timeout = static_cast<int>(req->timeout);
    c.data = bp->b_data;
    c.bcount = bp->b_bcount;

    // The first match decides retsts: a command that did not complete, then error, drive fault and
    // timeout. The error register is passed on only when the drive flagged an error.
    if (wd->atabus->exec_command(wd->drvp, &c) != EXEC_COMPLETE) {
        req->retsts = ATACMD_ERROR;
    } else if (c.flags & CMDF_ERROR) {
        req->retsts = ATACMD_ERROR;
        req->error = static_cast<uint8_t>(c.r_features);
    } else if (c.flags & CMDF_DF) {
        req->retsts = ATACMD_DF;
    } else if (c.flags & CMDF_TIMEOUT) {
        req->retsts = ATACMD_TIMEOUT;
    } else {
        req->retsts = ATACMD_OK;
        if (req->flags & ATACMD_READREG) {
            // Undoes the packing above for callers that asked for the registers. The head byte
            // joins the upper half of the device register with address bits 24-27, and r_features
            // supplies both the features and the error field.
            req->sec_num = static_cast<uint8_t>(c.r_lba);
            req->cylinder = static_cast<uint16_t>(c.r_lba >> 8);
            req->head = static_cast<uint8_t>((c.r_device & 0xf0) | ((c.r_lba >> 24) & 0x0f));
            req->command = c.r_command;
            req->features = static_cast<uint8_t>(c.r_features);
            req->error = static_cast<uint8_t>(c.r_features);
            req->sec_count = static_cast<uint8_t>(c.r_count);
        }
    }
    // A command the drive rejected still counts as a finished buffer. The ioctl then returns 0,
    // and the caller has to look at retsts.
    bp->b_error = 0;
    bp->b_resid = 0;
    biodone(bp);
}

// Offers the request first to the generic disk code, then to the label code, and handles here what
// both decline with EPASSTHROUGH. Any other result from them, success included, is final. Requests
// that change the label, the bad-sector table or the strategy need a descriptor open for writing.
int wdioctl(dev_t dev, unsigned long cmd, void* addr, int flag, struct lwp* l) {
    struct wd_softc* wd = wd_lookup(dev);
    if (wd == nullptr) return ENXIO;
    if ((wd->sc_flags & WDF_LOADED) == 0) return EIO;

    int error = disk_ioctl(&wd->sc_dk, cmd, addr, flag, l);
    if (error != EPASSTHROUGH) return error;

    struct disklabel* lp = wd->sc_dk.dk_label;
    const bool writable = (flag & FWRITE) != 0;
    error = disk_label_ioctl(lp, WDPART(dev), cmd, addr);
    if (error != EPASSTHROUGH) return error;
    switch (cmd) {
    case DIOCWDINFO:
    case DIOCSDINFO:
    case ODIOCWDINFO:
    case ODIOCSDINFO:
        if (!writable) return EBADF;
        return wd_setlabel(wd, dev, cmd, addr);
    case DIOCKLABEL:
        if (*static_cast<int*>(addr) != 0)
            wd->sc_flags |= WDF_KLABEL;
        else
            wd->sc_flags &= ~WDF_KLABEL;
        return 0;
    case DIOCWLABEL:
        if (!writable) return EBADF;
        if (*static_cast<int*>(addr) != 0)
            wd->sc_flags |= WDF_WLABEL;
        else
            wd->sc_flags &= ~WDF_WLABEL;
        return 0;
    case DIOCGDEFLABEL: wdgetdefaultlabel(wd, static_cast<struct disklabel*>(addr)); return 0;
    case ODIOCGDEFLABEL: {
        auto* nl = static_cast<struct disklabel*>(kmem_zalloc(sizeof(struct disklabel), KM_SLEEPOK));
        wdgetdefaultlabel(wd, nl);
        // The old label layout has room for eight partitions. A default label with more cannot be
        // expressed in it, so the request fails and nothing is copied.
        error = nl->d_partition_count > 8 ? ENOTTY : 0;
        if (error == 0) memcpy(addr, nl, DISKLABEL_OLD_SIZE);
        kmem_free(nl, sizeof *nl);
        return error;
    }
    case DIOCSBAD:
        if (!writable) return EBADF;
        memcpy(&wd_cpulabel(wd)->bad, addr, sizeof(struct dkbad));
        // The table and the flag are both in place before bad144intern runs, as it is passed
        // nothing but the softc.
        lp->d_flags |= D_BADSECT;
        bad144intern(wd);
        return 0;
    case DIOCGCACHE: return wd_getcache(wd, static_cast<int*>(addr));
    case DIOCSCACHE: return wd_setcache(wd, *static_cast<int*>(addr));
    case DIOCCACHESYNC: return wd_flushcache(wd, CMDF_WAIT);
    case ATAIOCCOMMAND: {
        auto* req = static_cast<struct ata_cmd_req*>(addr);
        if (!writable && !wd_rawcmd_readonly(req)) return EBADF;
        return wd_rawcmd(wd, dev, req, l);
    }
    case DIOCAWEDGE:
    case DIOCDWEDGE:
    case DIOCLWEDGES:
    case DIOCMWEDGES: return dkwedge_ioctl(&wd->sc_dk, wd->sc_dev, cmd, addr, writable, l);
    case DIOCGSTRATEGY: return disk_strategy_get(wd->sc_q, static_cast<struct disk_strategy*>(addr));
    case DIOCSSTRATEGY:
        if (!writable) return EBADF;
        return disk_strategy_set(&wd->sc_q, static_cast<struct disk_strategy*>(addr));
    default: return ENOTTY;
    }
}

// Asks the drive to write out its cache. The caller picks how to wait: CMDF_WAIT to sleep,
// CMDF_POLL at shutdown. ENODEV means the drive has no such command.
int wd_flushcache(struct wd_softc* wd, int flags) {
    const uint16_t w83 = param(wd, ATA_ID_CMDSET2), w86 = param(wd, ATA_ID_CMDENA2);
    // Only drives of ATA version 3 or lower must advertise the command; later ones are sent it
    // regardless. A word of 0xffff has every bit set and is treated as not reported, not as
    // support.
    if (wd->drvp->ata_version <= 3 && ((w83 & ATA_CMD2_FC) == 0 || w83 == 0xffff)) return ENODEV;
    struct ata_command c{};
    // The extended flush needs both the 48-bit and the flush-extended bit enabled; with either
    // missing the plain flush is sent.
    if ((w86 & ATA_CMD2_LBA48) != 0 && (w86 & ATA_CMD2_FCE) != 0) {
        c.r_command = WDCC_FLUSHCACHE_EXT;
        flags |= CMDF_LBA48;
    } else {
        c.r_command = WDCC_FLUSHCACHE;
    }
    c.r_st_bmask = WDCS_DRDY;
    c.r_st_pmask = WDCS_DRDY;
    c.flags = static_cast<uint16_t>(flags | CMDF_READREG);
    // Ten times the limit of the other commands here, since a full cache can take long to reach
    // the medium.
    c.timeout = 300000;
    const int rc = wd->atabus->exec_command(wd->drvp, &c);
    return wd_cmd_result(wd, rc, c, "flush cache command didn't complete\n", "wd_flushcache", true);
}

int wd_standby(struct wd_softc* wd, int flags) {
    struct ata_command c{};
    c.r_command = WDCC_STANDBY_IMMED;
    c.r_st_bmask = WDCS_DRDY;
    c.r_st_pmask = WDCS_DRDY;
    c.flags = static_cast<uint16_t>(flags);
    c.timeout = 30000;
    const int rc = wd->atabus->exec_command(wd->drvp, &c);
    return wd_cmd_result(wd, rc, c, "standby immediate command didn't complete\n", "wd_standby", true);
}

// Reports the cache state as DKCACHE bits. With the write cache supported and on, the result is
// 0x000203: read on, write on, write changeable. Without that support it is 0. On error *bitsp is
// left untouched.
int wd_getcache(struct wd_softc* wd, int* bitsp) {
    auto* params = static_cast<struct ataparams*>(kmem_zalloc(sizeof(struct ataparams), KM_SLEEPOK));
    int error = wd_fresh_params(wd, params);
    if (error == 0) {
        const uint16_t w82 = params->atap_word[ATA_ID_CMDSET1], w85 = params->atap_word[ATA_ID_CMDENA1];
        if (w82 == 0 || w82 == 0xffff || (w82 & ATA_CMD1_WCACHE) == 0) {
            *bitsp = 0;
        } else {
            *bitsp = DKCACHE_WCHANGE | DKCACHE_READ;
            if (w85 & ATA_CMD1_WCACHE) *bitsp |= DKCACHE_WRITE;
        }
    }
    kmem_free(params, sizeof *params);
    return error;
}

// Switches the write cache, the only setting that can change. The read cache must stay on and
// saving the setting is not offered: 0x3 turns write caching on, 0x1 turns it off, and 0x2 or
// 0x010003 gives EOPNOTSUPP.
int wd_setcache(struct wd_softc* wd, int bits) {
    auto* params = static_cast<struct ataparams*>(kmem_zalloc(sizeof(struct ataparams), KM_SLEEPOK));
    int error = wd_fresh_params(wd, params);
    // Taken before the buffer is freed. After a failed read the value means nothing, but the error
    // check comes before its first use.
    const uint16_t w82 = params->atap_word[ATA_ID_CMDSET1];
    kmem_free(params, sizeof *params);
    if (error != 0) return error;
    if (w82 == 0 || w82 == 0xffff || (w82 & ATA_CMD1_WCACHE) == 0) return EOPNOTSUPP;
    if ((bits & DKCACHE_READ) == 0 || (bits & DKCACHE_SAVE) != 0) return EOPNOTSUPP;

    struct ata_command c{};
    c.r_command = WDCC_SETFEATURES;
    c.r_features = (bits & DKCACHE_WRITE) != 0 ? 0x02 : 0x82;  // write cache on / off
    c.flags = CMDF_WAIT;
    c.timeout = 30000;
    const int rc = wd->atabus->exec_command(wd->drvp, &c);
    // Support was established above, so an aborted command is a real failure here and is reported
    // as EIO, not ENODEV.
    return wd_cmd_result(wd, rc, c, "wd_setcache command not complete\n", "wd_setcache", false);
}

// Discards one run of sectors. bno is relative to the partition, or absolute for the raw one. The
// count has 16 bits in the range entry, so callers must keep it to 65535 or less, as wddiscard
// does.
int wd_trim(struct wd_softc* wd, int part, int64_t bno, uint32_t count) {
    if (part != RAW_PART) bno += wd->sc_dk.dk_label->d_partitions[part].p_offset;
    auto* range = static_cast<uint8_t*>(kmem_zalloc(DEV_BSIZE, KM_SLEEPOK));
    // One range entry, low byte first: six bytes of address, then two of count. Sector 0x12345678
    // is stored as 78 56 34 12 00 00. The rest of the block stays zero, and entries with a zero
    // count are ignored by the drive.
    for (int i = 0; i < 6; i++) range[i] = static_cast<uint8_t>(static_cast<uint64_t>(bno) >> (8 * i));
    range[6] = static_cast<uint8_t>(count);
    range[7] = static_cast<uint8_t>(count >> 8);

    struct ata_command c{};
    c.r_command = WDCC_DSM;
    c.r_features = 0x01;  // TRIM
    // Counts 512-byte blocks of range data, not sectors to discard.
    c.r_count = 1;
    c.r_st_bmask = WDCS_DRDY;
    c.r_st_pmask = WDCS_DRDY;
    c.flags = CMDF_WRITE | CMDF_WAIT;
    c.timeout = 30000;
    c.data = range;
    c.bcount = DEV_BSIZE;
    const int rc = wd->atabus->exec_command(wd->drvp, &c);
    kmem_free(range, DEV_BSIZE);
    return wd_cmd_result(wd, rc, c, "trim command didn't complete\n", "wd_trim", true);
}

// Discards a byte range, in as many commands as it takes. A drive without TRIM yields success, as
// a discard is only a hint.
int wddiscard(dev_t dev, int64_t pos, int64_t len) {
    struct wd_softc* wd = wd_lookup(dev);
    if (wd == nullptr) return ENXIO;
    if ((param(wd, ATA_ID_MAJOR) & 0x80) == 0 || (param(wd, ATA_ID_DSM) & 0x1) == 0) return 0;
    if ((wd->sc_flags & WDF_LOADED) == 0) return EIO;
    if (pos < 0 || len < 0) return EINVAL;

    // Rounds inward so that a sector only partly covered keeps its data. With pos 1000 and len
    // 3000, bno is 2 and end is 7, so sectors 2 to 6 go. A range with no whole sector sends no
    // command and returns 0.
    int64_t bno = (pos + DEV_BSIZE - 1) / DEV_BSIZE;
    int64_t end = (pos + len) / DEV_BSIZE;
    // Never past the partition: the sectors beyond belong to another.
    const int part = WDPART(dev);
    const int64_t limit = part == RAW_PART ? static_cast<int64_t>(wd->sc_capacity)
                                           : static_cast<int64_t>(wd->sc_dk.dk_label->d_partitions[part].p_size);
    if (end > limit) end = limit;
    int error = 0;
    while (bno < end) {
        // Splits at the largest count a range entry can hold: 100000 sectors become 65535 and
        // 34465.
        const int64_t n = end - bno > 65535 ? 65535 : end - bno;
        const int e = wd_trim(wd, part, bno, static_cast<uint32_t>(n));
        // Keep the first error but go on with the remaining pieces.
        if (e != 0 && error == 0) error = e;
        bno += n;
    }
    return error;
}

// Flushes before standby so that cached writes reach the medium before the drive spins down. Both
// results are ignored and true is returned even if the bus reference fails, so a bad drive does
// not hold up the suspend.
bool wd_suspend(device_t dv, const pmf_qual_t*) {
    auto* wd = static_cast<struct wd_softc*>(device_private(dv));
    if (wd->atabus->addref(wd->drvp) != 0) return true;
    (void)wd_flushcache(wd, CMDF_WAIT);
    (void)wd_standby(wd, CMDF_WAIT);
    wd->atabus->delref(wd->drvp);
    return true;
}

// Like wd_suspend, but polled, and the drive is spun down only when power is going off.
bool wd_shutdown(device_t dv, int how) {
    auto* wd = static_cast<struct wd_softc*>(device_private(dv));
    if (wd->atabus->addref(wd->drvp) != 0) return true;
    (void)wd_flushcache(wd, CMDF_POLL);
    // Compare against the whole mask: RB_POWERDOWN may contain more than one bit, and a plain test
    // would also match a halt that shares one of them.
    if ((how & RB_POWERDOWN) == RB_POWERDOWN) (void)wd_standby(wd, CMDF_POLL);
    wd->atabus->delref(wd->drvp);
    return true;
}

// Writes one piece of a crash dump by polling. It uses the softc's own transfer record and so
// allocates nothing. blkno is relative to the partition and size must be a multiple of the sector
// size.
int wddump(dev_t dev, int64_t blkno, void* va, size_t size) {
    // Refuses a nested call, such as a panic raised while a dump is being written.
    if (wddoingadump) return EFAULT;
    wddoingadump = 1;

    struct wd_softc* wd = wd_lookup(dev);
    if (wd == nullptr) return ENXIO;
    const int part = WDPART(dev);
    const struct disklabel* lp = wd->sc_dk.dk_label;
    const int secsize = wd_secsize(lp);
    if (size % static_cast<size_t>(secsize) != 0) return EFAULT;
    const int64_t nblks = static_cast<int64_t>(size / static_cast<size_t>(secsize));
    // The bounds check must precede the offset added below, since both sides are relative to the
    // partition. On a partition of 1000 sectors, 8 blocks at 992 fit and at 993 do not.
    if (blkno < 0 || blkno + nblks > static_cast<int64_t>(lp->d_partitions[part].p_size)) return EINVAL;
    blkno += lp->d_partitions[part].p_offset;

    // A dump arrives in many calls, but the drive is reset only on the first, to bring it out of
    // whatever it was doing when the system went down.
    if (!wddumprecalibrated) {
        wddumprecalibrated = 1;
        wd->atabus->reset_drive(wd->drvp, RST_EMERG | CMDF_POLL);
        wd->drvp->state = 0;
    }

    struct ata_bio* ab = &wd->sc_wdc_bio;
    // Whatever was in flight is abandoned: the completion of the dump's
    // transfer must not be taken for it.
    wd->sc_bp = nullptr;
    ab->blkno = blkno;
    ab->flags = BIOF_POLL;
    // The end of the transfer decides, not its start. If sc_capacity28 were 1000, 8 blocks at 995
    // would end at 1003 and need 48-bit addressing although they begin below the limit.
    if ((wd->sc_flags & WDF_LBA48) != 0 && static_cast<uint64_t>(blkno + nblks) > wd->sc_capacity28)
        ab->flags |= BIOF_LBA48;
    if (wd->sc_flags & WDF_LBA) ab->flags |= BIOF_LBA;
    ab->bcount = static_cast<int>(nblks * secsize);
    ab->blkdone = 0;
    ab->databuf = va;
    ab->error = BIOE_NOERROR;
    ab->r_error = 0;

    // A polled transfer has to be finished on return. Nothing could wait for a queued one or retry
    // it later, so any other answer is a panic.
    switch (const int rc = wd->atabus->ata_bio(wd->drvp, ab); rc) {
    case EXEC_TRY_AGAIN: panic("wddump: try again");
    case EXEC_QUEUED: panic("wddump: polled command has been queued");
    case EXEC_COMPLETE: break;
    default: panic("wddump: unknown atacmd code %d", rc);
    }
    switch (ab->error) {
    case BIOE_NOERROR: break;
    case BIOE_TIMEOUT: kern::printf("wddump: device timed out"); break;
    case BIOE_DF: kern::printf("wddump: drive fault"); break;
    case BIOE_DMA: kern::printf("wddump: DMA error"); break;
    case BIOE_ERROR:
        kern::printf("wddump: ");
        wdperror(wd);
        break;
    default: panic("wddump: unknown error type %d", ab->error);
    }
    // The messages above lack a newline so that wdperror can add its details to the same line; it
    // is ended here.
    if (ab->error != BIOE_NOERROR) {
        kern::printf("\n");
        return EIO;
    }
    wddoingadump = 0;
    return 0;
}

}  // extern "C"
