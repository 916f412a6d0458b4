// USB mass storage as a SCSI or ATAPI host adapter: one channel, one
// opening, every transfer handed to the wire transport, sense fetched by
// the adapter after a failed command, drive 0 probed by the adapter on
// ATAPI and UFI devices.

#include "dev/usb/umass_scsipi.h"

#include <machine/cpu.h>
#include <machine/intr.h>

#include "dev/scsipi/atapiconf.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/sdvar.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/kmem.h"
#include "sys/systm.h"

namespace {

struct umass_softc* chan_to_umass(struct scsipi_channel* chan) {
    return static_cast<struct umass_softc*>(device_private(chan->chan_adapter->adapt_dev));
}

struct umass_scsipi_softc* umass_to_scbus(struct umass_softc* sc) {
    return reinterpret_cast<struct umass_scsipi_softc*>(sc->bus);
}

// The midlayer takes completions at the disk level.
void umass_xs_done(struct scsipi_xfer* xs) {
    const int s = splbio();
    scsipi_done(xs);
    splx(s);
}

// The midlayer needs a polled command finished before the request returns,
// and the transports run a command as a chain of transfers whose
// completions only come from the bus's soft interrupt.  So the bus is
// polled until the command's callback (and that of any sense fetch) has
// completed the transfer.  Every transport time-out then runs inside the
// wait: the bound covers the command and its sense fetch, each with the
// transport's own margin.  A command still in the transport at the end is
// disowned, so a late callback cannot complete a transfer the midlayer has
// reused.
void umass_scsipi_poll(struct umass_softc* sc, struct umass_scsipi_softc* scbus, struct scsipi_xfer* xs, int dir) {
    constexpr unsigned kStepUs = 100;
    const unsigned budget_ms = 2 * (static_cast<unsigned>(xs->timeout) + UMASS_TIMEOUT);
    scbus->sc_sync_status = USBD_INVAL;
    usbd_set_polling(sc->sc_udev, 1);
    sc->sc_methods->wire_xfer(sc, xs->xs_periph->periph_lun, xs->cmd, xs->cmdlen, xs->data, xs->datalen, dir,
                              static_cast<unsigned>(xs->timeout), 0, umass_scsipi_cb, xs);
    for (unsigned waited_us = 0; (xs->xs_status & XST_DONE) == 0 && waited_us / 1000 < budget_ms;
         waited_us += kStepUs) {
        usbd_dopoll(sc->sc_iface);
        if ((xs->xs_status & XST_DONE) != 0) break;
        delay(kStepUs);
    }
    usbd_set_polling(sc->sc_udev, 0);
    if ((xs->xs_status & XST_DONE) != 0) {
        scbus->sc_sync_status = USBD_NORMAL_COMPLETION;
        return;
    }
    scbus->sc_sync_status = USBD_TIMEOUT;
    if (sc->transfer_priv == xs) sc->transfer_priv = nullptr;
    sc->sc_sense = 0;
    xs->error = XE_TIMEOUT;
    umass_xs_done(xs);
}

void umass_scsipi_free_periph(struct scsipi_periph* periph) {
    callout_destroy(&periph->periph_callout);
    kmem_free(periph, sizeof *periph);
}

struct umass_scsipi_softc* umass_scsipi_setup(struct umass_softc* sc) {
    auto* scbus = static_cast<struct umass_scsipi_softc*>(kmem_zalloc(sizeof(struct umass_scsipi_softc), KM_SLEEPOK));
    scbus->base.sc_size = sizeof *scbus;
    sc->bus = &scbus->base;

    struct scsipi_adapter* adapt = &scbus->sc_atapi_adapter._generic;
    adapt->adapt_dev = sc->sc_dev;
    adapt->adapt_nchannels = 1;
    adapt->adapt_request = umass_scsipi_request;
    adapt->adapt_minphys = umass_scsipi_minphys;
    adapt->adapt_ioctl = umass_scsipi_ioctl;
    adapt->adapt_getgeom = umass_scsipi_getgeom;

    // The transports keep one command at a time, and the SCSI-2 6-byte
    // commands are not sent to these devices.
    sc->sc_busquirks |= PQ_ONLYBIG;
    struct scsipi_channel* chan = &scbus->sc_channel;
    chan->chan_adapter = adapt;
    chan->chan_channel = 0;
    chan->chan_flags = CF_OPENINGS | CF_NOSETTLE;
    chan->chan_openings = 1;
    chan->chan_max_periph = 1;
    chan->chan_defquirks = sc->sc_busquirks;
    return scbus;
}

// Attaches the child bus with the record held, so a detach that comes
// meanwhile waits for it.
void umass_scsipi_attach_child(struct umass_softc* sc, struct umass_scsipi_softc* scbus, const char* ifattr,
                               cfprint_t print) {
    mutex_enter(&sc->sc_lock);
    sc->sc_refcnt++;
    mutex_exit(&sc->sc_lock);
    scbus->base.sc_child = config_found_ia(sc->sc_dev, ifattr, &scbus->sc_channel, print);
    mutex_enter(&sc->sc_lock);
    if (--sc->sc_refcnt < 0) usb_detach_broadcast(sc->sc_dev, &sc->sc_detach_cv);
    mutex_exit(&sc->sc_lock);
}

}  // namespace

const struct scsipi_bustype umass_atapi_bustype = {
    SCSIPI_BUSTYPE_ATAPI, atapi_scsipi_cmd, atapi_interpret_sense, atapi_print_addr, scsi_kill_pending, nullptr,
};

int umass_scsi_attach(struct umass_softc* sc) {
    struct umass_scsipi_softc* scbus = umass_scsipi_setup(sc);
    struct scsipi_channel* chan = &scbus->sc_channel;
    chan->chan_bustype = &scsi_bustype;
    chan->chan_ntargets = 2;
    chan->chan_nluns = sc->maxlun + 1;
    chan->chan_id = 1;
    umass_scsipi_attach_child(sc, scbus, "scsi", scsiprint);
    return 0;
}

int umass_atapi_attach(struct umass_softc* sc) {
    struct umass_scsipi_softc* scbus = umass_scsipi_setup(sc);
    scbus->sc_atapi_adapter.atapi_probe_device = umass_atapi_probe_device;
    struct scsipi_channel* chan = &scbus->sc_channel;
    chan->chan_bustype = &umass_atapi_bustype;
    chan->chan_ntargets = 2;
    chan->chan_nluns = 1;
    chan->chan_id = 0;
    chan->chan_defquirks |= sc->sc_busquirks;
    umass_scsipi_attach_child(sc, scbus, "atapi", atapiprint);
    return 0;
}

void umass_scsipi_request(struct scsipi_channel* chan, scsipi_adapter_req_t req, void* arg) {
    if (req != AREQ_RUN_XFER) return;  // no resources to grow, no modes to set
    auto* xs = static_cast<struct scsipi_xfer*>(arg);
    struct umass_softc* sc = chan_to_umass(chan);
    if (sc->sc_dying) {
        xs->error = XE_DRIVER_FAILURE;
        umass_xs_done(xs);
        return;
    }
    int dir = DIR_NONE;
    if (xs->datalen != 0) {
        if (xs->xs_control & XC_DATA_IN)
            dir = DIR_IN;
        else if (xs->xs_control & XC_DATA_OUT)
            dir = DIR_OUT;
    }
    if (xs->datalen > UMASS_MAX_TRANSFER_SIZE) {
        kern::printf("umass_cmd: large datalen, %d\n", xs->datalen);
        xs->error = XE_DRIVER_FAILURE;
        umass_xs_done(xs);
        return;
    }
    if (xs->xs_control & XC_POLL) {
        umass_scsipi_poll(sc, umass_to_scbus(sc), xs, dir);
        return;
    }
    sc->sc_methods->wire_xfer(sc, xs->xs_periph->periph_lun, xs->cmd, xs->cmdlen, xs->data, xs->datalen, dir,
                              static_cast<unsigned>(xs->timeout), 0, umass_scsipi_cb, xs);
}

void umass_scsipi_cb(struct umass_softc* sc, void* priv, int residue, int status) {
    auto* xs = static_cast<struct scsipi_xfer*>(priv);
    if (xs == nullptr) return;  // a polled command given up on
    struct scsipi_periph* periph = xs->xs_periph;
    xs->resid = residue;
    switch (status) {
    case STATUS_CMD_OK: xs->error = XE_NOERROR; break;
    case STATUS_CMD_UNKNOWN:
    case STATUS_CMD_FAILED: {
        struct umass_scsipi_softc* scbus = umass_to_scbus(sc);
        uint8_t* cmd = scbus->sc_sense_cmd;
        const int len = periph->periph_version < 5 ? 18 : static_cast<int>(sizeof xs->sense.scsi_sense);
        libkern::memset(cmd, 0, UMASS_SENSE_CMDLEN);
        cmd[0] = SCSI_REQUEST_SENSE;
        cmd[1] = static_cast<uint8_t>(periph->periph_lun << 5);
        cmd[4] = static_cast<uint8_t>(len);
        const int cmdlen = (sc->sc_cmd == UMASS_CPROTO_ATAPI || sc->sc_cmd == UMASS_CPROTO_UFI) ? 12 : 6;
        libkern::memset(&xs->sense, 0, sizeof xs->sense);
        sc->sc_sense = 1;
        sc->sc_methods->wire_xfer(sc, periph->periph_lun, cmd, cmdlen, &xs->sense.scsi_sense, len, DIR_IN,
                                  static_cast<unsigned>(xs->timeout), 0, umass_scsipi_sense_cb, xs);
        return;
    }
    case STATUS_WIRE_FAILED: xs->error = XE_RESET; break;
    default: panic("%s: Unknown status %d in umass_scsipi_cb", device_xname(sc->sc_dev), status);
    }
    umass_xs_done(xs);
}

void umass_scsipi_sense_cb(struct umass_softc* sc, void* priv, int residue, int status) {
    auto* xs = static_cast<struct scsipi_xfer*>(priv);
    sc->sc_sense = 0;
    if (xs == nullptr) return;
    switch (status) {
    case STATUS_CMD_OK:
    case STATUS_CMD_UNKNOWN:
        // 14 short of 32: the 18 bytes of fixed-format sense.
        xs->error = (residue == 0 || residue == 14) ? XE_SENSE : XE_SHORTSENSE;
        break;
    default: xs->error = XE_DRIVER_FAILURE; break;
    }
    umass_xs_done(xs);
}

void umass_scsipi_minphys(struct buf* bp) {
    if (bp->b_bcount > UMASS_MAX_TRANSFER_SIZE) bp->b_bcount = UMASS_MAX_TRANSFER_SIZE;
    minphys(bp);
}

int umass_scsipi_ioctl(struct scsipi_channel*, unsigned long, void*, int, struct lwp*) { return ENOTTY; }

// Floppies in UFI drives report no geometry of their own.
int umass_scsipi_getgeom(struct scsipi_periph* periph, struct disk_parms* dp, unsigned long sectors) {
    struct umass_softc* sc = chan_to_umass(periph->periph_channel);
    if (sc->sc_cmd != UMASS_CPROTO_UFI) return 0;
    switch (sectors) {
    case 1440:
        dp->heads = 2;
        dp->sectors = 9;
        dp->cyls = 80;
        return 1;
    case 2880:
        dp->heads = 2;
        dp->sectors = 18;
        dp->cyls = 80;
        return 1;
    default: return 0;
    }
}

void umass_atapi_probe_device(void* atapibus_sc, int target) {
    auto* sc = static_cast<struct atapibus_softc*>(atapibus_sc);
    struct scsipi_channel* chan = sc->sc_channel;
    if (target != 0) return;  // a bridge has one drive
    if (scsipi_lookup_periph(chan, target, 0) != nullptr) return;

    struct scsipi_periph* periph = scsipi_alloc_periph(PR_NOWAIT);
    if (periph == nullptr) {
        aprint_error_dev(sc->sc_dev, "can't allocate link for drive %d\n", target);
        return;
    }
    periph->periph_channel = chan;
    periph->periph_switch = &atapi_probe_periphsw;
    periph->periph_target = target;
    periph->periph_quirks = chan->chan_defquirks;

    uint8_t inq[SCSIPI_INQUIRY_LEN] = {};
    if (scsipi_inquire(periph, inq, XC_DISCOVERY) != 0) {
        umass_scsipi_free_periph(periph);
        return;
    }
    char vendor[33], product[65], revision[17];
    scsipi_strvis(vendor, sizeof vendor, reinterpret_cast<const char*>(inq + 8), 8);
    scsipi_strvis(product, sizeof product, reinterpret_cast<const char*>(inq + 16), 16);
    scsipi_strvis(revision, sizeof revision, reinterpret_cast<const char*>(inq + 32), 4);

    struct scsipibus_attach_args sa = {};
    sa.sa_periph = periph;
    sa.sa_inqbuf.type = inq[0];
    if (inq[1] & SID_REMOVABLE) {
        sa.sa_inqbuf.removable = 1;
        periph->periph_flags |= PF_REMOVABLE;
    }
    sa.sa_inqbuf.vendor = vendor;
    sa.sa_inqbuf.product = product;
    sa.sa_inqbuf.revision = revision;
    (void)atapi_probe_device(sc, target, periph, &sa);
}
