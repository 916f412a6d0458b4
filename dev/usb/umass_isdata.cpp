// USB mass storage over ISD-ATA: USB-to-IDE adapters whose Bulk-Only
// commands are 16-byte ATA register images.  The one drive behind the
// adapter is offered to `wd` as an ATA bus (attribute "ata_hl").

#include "dev/usb/umass_isdata.h"

#include <stddef.h>

#include "dev/ata/atareg.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/callout.h"
#include "sys/clock_intr.h"
#include "sys/disklabel.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

// Presents the drive behind an ISD-ATA adapter as an ATA bus by turning block requests and
// IDENTIFY into 16-byte register images sent through the wire layer's wire_xfer.
// umass_isdata_attach reads the adapter's configuration, whose bytes go into each command, and
// then attaches the child with uisdata_bustype as its entry points. A block request goes through
// uisdata_bio to uisdata_bio1, which sends one chunk; uisdata_bio_cb accounts for it and starts
// the next or ends the request. sc_ata_bio and sc_exec name the block request and the command in
// flight, and a callback whose request is no longer named there does nothing.
constexpr int kPriBio = 0;
constexpr uint16_t kConfigAtapi = 0x8000;
// This value has the kConfigAtapi bit set as well, so uisdata_get_params has to exclude it by
// name.
constexpr uint16_t kConfigCfa = 0x848a;

// Steps back from the embedded sc_drv_data to the record around it, so drvp must point at that
// member and not at a copy.
struct uisdata_softc* softc_of(struct ata_drive* drvp) {
    return reinterpret_cast<struct uisdata_softc*>(reinterpret_cast<char*>(drvp) -
                                                   offsetof(struct uisdata_softc, sc_drv_data));
}

// The signature bytes come from the configuration read at attach, which must therefore succeed
// before a command is built. Registers the caller does not set stay zero.
void fill_header(const struct uisdata_softc* scbus, struct uisdata_ata_cmd* ac, uint8_t regsel) {
    libkern::memset(ac, 0, sizeof *ac);
    ac->ac_signature0 = scbus->sc_isd_config[4];
    ac->ac_signature1 = scbus->sc_isd_config[5];
    ac->ac_register_select = regsel;
    ac->ac_transfer_blocksize = 1;
}

// Callers set BIOF_DONE and the error first, since the receiver may look at the request at once.
// Without a drv_done hook nobody is told.
void end_request(struct uisdata_softc* scbus, struct ata_bio* ata_bio) {
    struct ata_drive* drv = &scbus->sc_drv_data;
    if (ata_bio->flags & BIOF_POLL)
        wakeup(ata_bio);
    else if (drv->drv_done != nullptr)
        drv->drv_done(drv->drv_softc);
}

int uisdata_bio1(struct ata_drive* drv, struct ata_bio* ata_bio);

void uisdata_bio_cb(struct umass_softc* sc, void* priv, int residue, int status) {
    // The cast holds only while base is the first member of uisdata_softc, because sc->bus points
    // at base.
    auto* scbus = reinterpret_cast<struct uisdata_softc*>(sc->bus);
    auto* ata_bio = static_cast<struct ata_bio*>(priv);
    // A request kill_pending already failed is not completed again.
    if (scbus == nullptr || scbus->sc_ata_bio != ata_bio) return;
    const int s = splbio();
    // Cleared before the next chunk starts; uisdata_bio1 would otherwise answer EXEC_TRY_AGAIN.
    scbus->sc_ata_bio = nullptr;
    ata_bio->error = status == STATUS_CMD_OK ? BIOE_NOERROR : BIOE_DF;
    ata_bio->flags |= BIOF_DONE;
    ata_bio->blkdone += ata_bio->nblks;
    ata_bio->blkno += ata_bio->nblks;
    // bcount is what remains to be moved. A 131072-byte request sent as two 65536-byte chunks goes
    // to 65536, then 0. If the first chunk ends with a residue of 512, bcount becomes 66048 and
    // the request ends there.
    ata_bio->bcount -= ata_bio->nbytes;
    scbus->sc_skip += ata_bio->nbytes;
    if (residue != 0) {
        ata_bio->bcount += residue;
    } else if (ata_bio->bcount > 0 && ata_bio->error == BIOE_NOERROR) {
        // A failed chunk ends the request: the next one must not report
        // success over it.
        ata_bio->flags &= ~BIOF_DONE;
        (void)uisdata_bio1(&scbus->sc_drv_data, ata_bio);
        // uisdata_bio1 has queued the next chunk or, if the device is going, ended the request
        // itself; falling through would complete it twice.
        splx(s);
        return;
    }
    end_request(scbus, ata_bio);
    splx(s);
}

int uisdata_bio1(struct ata_drive* drv, struct ata_bio* ata_bio) {
    struct uisdata_softc* scbus = softc_of(drv);
    struct umass_softc* sc = scbus->sc_umass;

    if (ata_bio->flags & BIOF_POLL) {
        kern::printf("%s: ATA_POLL not supported\n", "uisdata_bio1");
        ata_bio->error = BIOE_TIMEOUT;
        ata_bio->flags |= BIOF_DONE;
        return EXEC_COMPLETE;
    }
    if (sc->sc_dying) {
        // Nothing reaches a device that is going: the request ends now.
        ata_bio->error = BIOE_NODEV;
        ata_bio->flags |= BIOF_DONE;
        end_request(scbus, ata_bio);
        return EXEC_COMPLETE;
    }
    if (scbus->sc_ata_bio != nullptr) {
        kern::printf("%s: multiple uisdata_bio\n", device_xname(sc->sc_dev));
        return EXEC_TRY_AGAIN;
    }
    // Claimed before the transfer starts, because uisdata_bio_cb compares its request with this
    // slot and drops one that does not match.
    scbus->sc_ata_bio = ata_bio;

    struct uisdata_ata_cmd ac;
    fill_header(scbus, &ac, UISDATA_REGSEL_RW);
    const uint64_t blkno = static_cast<uint64_t>(ata_bio->blkno);
    const struct disklabel* lp = ata_bio->lp;
    unsigned secsize = DEV_BSIZE;
    if (ata_bio->flags & BIOF_LBA) {
        // The low 28 bits of the block number are spread over four registers: block 0x1234567
        // gives head bits 0x1, cylinder 0x23 and 0x45, and sector 0x67.
        ac.ac_device_head = static_cast<uint8_t>(WDSD_LBA | ((blkno >> 24) & 0x0f));
        ac.ac_cylinder_high = static_cast<uint8_t>(blkno >> 16);
        ac.ac_cylinder_low = static_cast<uint8_t>(blkno >> 8);
        ac.ac_sector_number = static_cast<uint8_t>(blkno);
    } else {
        const uint64_t nsec = lp != nullptr ? lp->d_sectors_per_track : 0;
        const uint64_t ntrk = lp != nullptr ? lp->d_tracks_per_cylinder : 0;
        if (lp == nullptr || nsec == 0 || ntrk == 0) {
            // A geometry of nothing addresses nothing.
            scbus->sc_ata_bio = nullptr;
            ata_bio->error = BIOE_ERROR;
            ata_bio->r_error = WDCE_ABRT;
            ata_bio->flags |= BIOF_DONE;
            end_request(scbus, ata_bio);
            return EXEC_COMPLETE;
        }
        // Sectors count from 1, heads and cylinders from 0. With 63 sectors and 16 tracks, block
        // 10000 is track 158 with 46 left over: sector 47, head 14, cylinder 9.
        ac.ac_sector_number = static_cast<uint8_t>(blkno % nsec + 1);
        const uint64_t track = blkno / nsec;
        ac.ac_device_head = static_cast<uint8_t>(track % ntrk);
        const uint64_t cyl = track / ntrk;
        ac.ac_cylinder_high = static_cast<uint8_t>(cyl >> 8);
        ac.ac_cylinder_low = static_cast<uint8_t>(cyl);
    }
    if (lp != nullptr && lp->d_sector_size != 0) secsize = lp->d_sector_size;

    int nblks = 1;
    if ((ata_bio->flags & BIOF_SINGLE) == 0) {
        // The chunk is the smallest of what remains, the drive's multiple-sector limit and the
        // buffer. With 65536 bytes left, 512-byte sectors and a multi of 16, it is 16 sectors, or
        // 8192 bytes.
        nblks = ata_bio->bcount / static_cast<int>(secsize);
        if (ata_bio->multi < nblks) nblks = ata_bio->multi;
    }
    // A drive may report up to 255 sectors per multiple transfer; a chunk
    // stays within the transport's 64 KiB buffer.
    const int cap = UMASS_MAX_TRANSFER_SIZE / static_cast<int>(secsize);
    if (nblks > cap) nblks = cap;
    ata_bio->nblks = nblks;
    ata_bio->nbytes = nblks * static_cast<int>(secsize);
    ac.ac_sector_count = static_cast<uint8_t>(nblks);
    ac.ac_command = (ata_bio->flags & BIOF_READ) ? WDCC_READ : WDCC_WRITE;

    const int dir = ata_bio->bcount == 0 ? DIR_NONE : (ata_bio->flags & BIOF_READ) ? DIR_IN : DIR_OUT;
    // databuf stays at the start of the request while blkno moves on, so sc_skip supplies the
    // offset of this chunk.
    sc->sc_methods->wire_xfer(sc, drv->drive, &ac, sizeof ac, static_cast<char*>(ata_bio->databuf) + scbus->sc_skip,
                              ata_bio->nbytes, dir, UISDATA_BIO_TIMEOUT, 0, uisdata_bio_cb, ata_bio);
    // The callback may have run before wire_xfer returned, so the flag decides between complete
    // and queued.
    return (ata_bio->flags & BIOF_DONE) ? EXEC_COMPLETE : EXEC_QUEUED;
}

// Entry for a new request, which starts at offset 0. Later chunks go straight to uisdata_bio1 so
// that sc_skip is kept.
int uisdata_bio(struct ata_drive* drv, struct ata_bio* ata_bio) {
    softc_of(drv)->sc_skip = 0;
    return uisdata_bio1(drv, ata_bio);
}

void uisdata_reset_drive(struct ata_drive*, int) {}
void uisdata_reset_channel(struct ata_channel*, int) {}
int uisdata_addref(struct ata_drive*) { return 0; }
void uisdata_delref(struct ata_drive*) {}

void uisdata_exec_cb(struct umass_softc* sc, void* priv, int, int status) {
    auto* scbus = reinterpret_cast<struct uisdata_softc*>(sc->bus);
    auto* cmd = static_cast<struct ata_command*>(priv);
    // A command whose wait already ended is no longer the caller's.
    if (scbus == nullptr || scbus->sc_exec != cmd) return;
    scbus->sc_exec = nullptr;
    // A failed command is marked done as well, so the waiter wakes; CMDF_DF is what tells it apart
    // from success.
    if (status != STATUS_CMD_OK) cmd->flags |= CMDF_DF;
    cmd->flags |= CMDF_DONE;
    if (cmd->bcount != 0) cmd->flags |= CMDF_XFDONE;
    if (cmd->flags & (CMDF_WAIT | CMDF_POLL)) wakeup(cmd);
}

// Sleeps until the command is done, at most its own time-out plus the
// transport's allowance; false when the wait ended without it.
bool wait_command(struct uisdata_softc* scbus, struct ata_command* cmd) {
    const int limit = ms_to_ticks(static_cast<int64_t>(cmd->timeout) + UMASS_TIMEOUT);
    const int start = hardclock_ticks;
    int waited = 0;
    while ((cmd->flags & CMDF_DONE) == 0) {
        if (cold) {
            // Sleeps return at once while cold: count ticks of waiting.
            if (waited++ >= limit) break;
            ata_sleep(cmd, "uisdataex");
            continue;
        }
        // Recomputed on each pass so that early wakeups do not extend the wait: with a limit of
        // 500 ticks and 120 gone, the next sleep is at most 380.
        const int left = limit - (hardclock_ticks - start);
        if (left <= 0) break;
        const int error = tsleep(cmd, kPriBio, "uisdataex", left);
        // EWOULDBLOCK is just the sleep running out; the loop then checks CMDF_DONE once more
        // before it gives up.
        if (error != 0 && error != EWOULDBLOCK) {
            cmd->flags |= CMDF_ERROR;
            break;
        }
    }
    if (cmd->flags & CMDF_DONE) return true;
    // Disowns the command, so a late uisdata_exec_cb finds no match and leaves its flags alone.
    scbus->sc_exec = nullptr;
    cmd->flags |= CMDF_TIMEOUT;
    return false;
}

// The return value is EXEC_COMPLETE on every path; the outcome is in cmd->flags, which the caller
// has to test.
int uisdata_exec_command(struct ata_drive* drv, struct ata_command* cmd) {
    struct uisdata_softc* scbus = softc_of(drv);
    struct umass_softc* sc = scbus->sc_umass;
    const int dir = cmd->bcount == 0 ? DIR_NONE : (cmd->flags & CMDF_READ) ? DIR_IN : DIR_OUT;
    if (cmd->bcount > UMASS_MAX_TRANSFER_SIZE) {
        kern::printf("uisdata_exec_command: large datalen %d\n", cmd->bcount);
        cmd->flags |= CMDF_ERROR;
        return EXEC_COMPLETE;
    }
    if (cmd->r_command != WDCC_IDENTIFY) {
        kern::printf("uisdata_exec_command: bad command 0x%02x\n", cmd->r_command);
        cmd->flags |= CMDF_ERROR;
        return EXEC_COMPLETE;
    }
    if (sc->sc_dying) {
        cmd->flags |= CMDF_ERROR | CMDF_DONE;
        return EXEC_COMPLETE;
    }
    struct uisdata_ata_cmd ac;
    fill_header(scbus, &ac, UISDATA_REGSEL_COMMAND);
    ac.ac_command = WDCC_IDENTIFY;
    scbus->sc_exec = cmd;
    sc->sc_methods->wire_xfer(sc, drv->drive, &ac, sizeof ac, cmd->data, cmd->bcount, dir,
                              static_cast<unsigned>(cmd->timeout), 0, uisdata_exec_cb, cmd);
    // Without a wait flag this returns with the command possibly still out and CMDF_DONE clear.
    if (cmd->flags & (CMDF_WAIT | CMDF_POLL)) (void)wait_command(scbus, cmd);
    return EXEC_COMPLETE;
}

// Exchanges the bytes of each 16-bit word in place, so "badc" becomes "abcd"; an odd last byte is
// left as it is.
void swap_words(uint8_t* p, int len) {
    for (int i = 0; i + 1 < len; i += 2) {
        const uint8_t t = p[i];
        p[i] = p[i + 1];
        p[i + 1] = t;
    }
}

int uisdata_get_params(struct ata_drive* drv, int flags, struct ataparams* prms) {
    struct uisdata_softc* scbus = softc_of(drv);
    // A command still out from an earlier IDENTIFY owns the buffer.
    if (scbus->sc_exec == &scbus->sc_identify) return CMD_AGAIN;
    uint8_t* tb = scbus->sc_identify_buf;
    libkern::memset(tb, 0, sizeof scbus->sc_identify_buf);
    libkern::memset(prms, 0, sizeof *prms);
    // The command and its buffer live in the softc and not on the stack, because the callback can
    // come after this function has returned.
    struct ata_command* cmd = &scbus->sc_identify;
    libkern::memset(cmd, 0, sizeof *cmd);
    cmd->r_command = WDCC_IDENTIFY;
    cmd->timeout = UISDATA_IDENTIFY_TIMEOUT;
    cmd->flags = static_cast<uint16_t>(CMDF_READ | flags);
    cmd->data = tb;
    cmd->bcount = sizeof scbus->sc_identify_buf;
    if (uisdata_exec_command(drv, cmd) != EXEC_COMPLETE) return CMD_AGAIN;
    // Errors are tested before CMDF_DONE: a failed transfer sets both, while a refused command
    // sets CMDF_ERROR without it.
    if (cmd->flags & (CMDF_ERROR | CMDF_TIMEOUT | CMDF_DF)) return CMD_ERR;
    if ((cmd->flags & CMDF_DONE) == 0) return CMD_AGAIN;

    libkern::memcpy(prms, tb, sizeof *prms);
    auto* raw = reinterpret_cast<uint8_t*>(prms->atap_word);
    // The word arrives low byte first: 0x8a then 0x84 gives 0x848a.
    const uint16_t config = static_cast<uint16_t>(raw[0] | raw[1] << 8);
    const uint8_t* model = raw + ATA_ID_MODEL_OFF;
    const bool atapi = (config & kConfigAtapi) != 0 && config != kConfigCfa;
    // Those drives deliver their strings in character order already.
    const bool in_order = atapi && ((model[0] == 'N' && model[1] == 'E') || (model[0] == 'F' && model[1] == 'X'));
    if (!in_order) {
        swap_words(raw + ATA_ID_MODEL_OFF, ATA_ID_MODEL_LEN);
        swap_words(raw + ATA_ID_SERIAL_OFF, ATA_ID_SERIAL_LEN);
        swap_words(raw + ATA_ID_FWREV_OFF, ATA_ID_FWREV_LEN);
    }
    return CMD_OK;
}

void uisdata_kill_pending(struct ata_drive* drv) {
    struct uisdata_softc* scbus = softc_of(drv);
    struct ata_bio* ata_bio = scbus->sc_ata_bio;
    if (ata_bio == nullptr) return;
    // Emptied before end_request, so a late uisdata_bio_cb for this request finds no match and a
    // new request can take the slot.
    scbus->sc_ata_bio = nullptr;
    ata_bio->flags |= BIOF_DONE;
    ata_bio->error = BIOE_NODEV;
    ata_bio->r_error = WDCE_ABRT;
    end_request(scbus, ata_bio);
}

}  // namespace

const struct ata_bustype uisdata_bustype = {
    SCSIPI_BUSTYPE_ATA,     uisdata_bio,        uisdata_reset_drive, uisdata_reset_channel, uisdata_exec_command,
    uisdata_get_params,     uisdata_addref,     uisdata_delref,      uisdata_kill_pending,
};

// Autoconf passes the parent's name in pnp when no driver took the child, and null otherwise.
int uwdprint(void*, const char* pnp) {
    if (pnp != nullptr) aprint_normal("wd at %s", pnp);
    return UNCONF;
}

int umass_isdata_attach(struct umass_softc* sc) {
    auto* scbus = static_cast<struct uisdata_softc*>(kmem_zalloc(sizeof(struct uisdata_softc), KM_SLEEPOK));
    // umass_detach frees the record through the base pointer and needs the full size from here.
    scbus->base.sc_size = sizeof *scbus;
    scbus->sc_umass = sc;
    sc->bus = &scbus->base;

    usb_device_request_t req;
    req.bmRequestType = UT_READ_VENDOR_DEVICE;
    req.bRequest = UISDATA_REQ_GET_CONFIG;
    USETW(req.wValue, 0);
    USETW(req.wIndex, 2);
    USETW(req.wLength, UISDATA_CONFIG_LEN);
    if (usbd_do_request(sc->sc_udev, &req, scbus->sc_isd_config) != USBD_NORMAL_COMPLETION) {
        // The pointer is cleared along with the record, or umass_detach would free it again.
        sc->bus = nullptr;
        kmem_free(scbus, sizeof *scbus);
        return EIO;
    }

    struct ata_drive* drv = &scbus->sc_drv_data;
    drv->drive = 0;
    drv->drive_type = DRVT_ATA;
    drv->chnl = nullptr;  // the record is found from the drive itself

    struct ata_device adev;
    libkern::memset(&adev, 0, sizeof adev);
    adev.bustype = &uisdata_bustype;
    adev.channel = 1;
    // One opening matches the single sc_ata_bio slot.
    adev.openings = 1;
    adev.drv_data = drv;
    // Holds off umass_detach while the child attaches. If a detach arrives meanwhile, it takes the
    // count from 1 to 0 and sleeps; the decrement below then reaches -1 and wakes it.
    ++sc->sc_refcnt;
    // The result is null if no driver attaches. That still counts as success, and the bus record
    // stays until umass_detach.
    scbus->base.sc_child = config_found_ia(sc->sc_dev, "ata_hl", &adev, uwdprint);
    if (--sc->sc_refcnt < 0) usb_detach_broadcast(sc->sc_dev, &sc->sc_detach_cv);
    return 0;
}
