// The SCSI-over-USB scanner adapter (the row "usscanner* at usbdevif",
// "scsibus* at scsi/usscanner"): one command at a time through stages
// command, data, status; a non-zero status byte fetches the sense before
// the command completes.

#include "dev/usb/usscannervar.h"

#include "dev/scsipi/scsiconf.h"
#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/device.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

constexpr int kVendorHp = 0x03f0;
constexpr int kProductScanjet5300c = 0x0701;
constexpr uint8_t kRequestSense = 0x03;

void usscanner_done(struct usscanner_softc* sc);

// Starts one transfer of a stage; false when it could not be started.
bool start_xfer(struct usscanner_softc* sc, usbd_xfer_handle xfer, usbd_pipe_handle pipe, void* buf, uint32_t len,
                uint16_t flags, uint32_t timeout, usbd_callback cb) {
    usbd_setup_xfer(xfer, pipe, sc, buf, len, flags, timeout, cb);
    const usbd_status err = usbd_transfer(xfer);
    return err == USBD_IN_PROGRESS || err == USBD_NORMAL_COMPLETION;
}

// The result of a command or data stage that ended with `err`.  An aborted
// stage never moved its command: it is reported as a reset, not as success.
void stage_result(struct scsipi_xfer* xs, usbd_status err) {
    if (err == USBD_CANCELLED)
        xs->error = XE_RESET;
    else if (err == USBD_TIMEOUT)
        xs->error = XE_TIMEOUT;
    else
        xs->error = XE_DRIVER_FAILURE;
}

void complete(struct usscanner_softc* sc, struct scsipi_xfer* xs) {
    sc->sc_state = USSCANNER_IDLE;
    sc->sc_xs = nullptr;
    const int s = splbio();
    scsipi_done(xs);
    splx(s);
}

void usscanner_intr_cb(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status);

// A stage that ended in error goes on to the status stage with its result.
bool stage_failed(struct usscanner_softc* sc, usbd_status status) {
    if (status == USBD_NORMAL_COMPLETION) return false;
    stage_result(sc->sc_xs, status);
    usscanner_done(sc);
    return true;
}

void usscanner_sensedata_cb(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status) {
    auto* sc = static_cast<struct usscanner_softc*>(priv);
    struct scsipi_xfer* xs = sc->sc_xs;
    if (status == USBD_NORMAL_COMPLETION) {
        uint32_t got;
        usbd_get_xfer_status(xfer, nullptr, nullptr, &got, nullptr);
        if (got > USSCANNER_SENSE_LEN) got = USSCANNER_SENSE_LEN;
        libkern::memset(&xs->sense, 0, sizeof xs->sense);
        libkern::memcpy(&xs->sense.scsi_sense, sc->sc_data_buffer, got);
        // Fixed-format sense is complete at 18 bytes; the 32 asked for only
        // leave room for additional bytes.
        xs->error = got >= 18 ? XE_SENSE : XE_SHORTSENSE;
    } else {
        stage_result(xs, status);
    }
    usscanner_done(sc);
}

void usscanner_sensecmd_cb(usbd_xfer_handle, usbd_private_handle priv, usbd_status status) {
    auto* sc = static_cast<struct usscanner_softc*>(priv);
    struct scsipi_xfer* xs = sc->sc_xs;
    if (stage_failed(sc, status)) return;
    sc->sc_state = USSCANNER_SENSE_DATA;
    if (!start_xfer(sc, sc->sc_data_xfer, sc->sc_in_pipe, sc->sc_data_buffer, USSCANNER_SENSE_LEN,
                    USBD_NO_COPY | USBD_SHORT_XFER_OK, USSCANNER_TIMEOUT, usscanner_sensedata_cb)) {
        xs->error = XE_DRIVER_FAILURE;
        usscanner_done(sc);
    }
}

void start_sense(struct usscanner_softc* sc) {
    struct scsipi_xfer* xs = sc->sc_xs;
    sc->sc_sensing = true;
    sc->sc_state = USSCANNER_SENSE_CMD;
    xs->status = SCSI_CHECK;
    auto* cmd = static_cast<uint8_t*>(sc->sc_cmd_buffer);
    const uint8_t block[6] = {kRequestSense, static_cast<uint8_t>(xs->xs_periph->periph_lun << 5), 0, 0,
                              USSCANNER_SENSE_LEN, 0};
    libkern::memcpy(cmd, block, sizeof block);
    if (!start_xfer(sc, sc->sc_cmd_xfer, sc->sc_out_pipe, cmd, sizeof block, USBD_NO_COPY, USSCANNER_TIMEOUT,
                    usscanner_sensecmd_cb)) {
        xs->error = XE_DRIVER_FAILURE;
        usscanner_done(sc);
    }
}

void usscanner_intr_cb(usbd_xfer_handle, usbd_private_handle priv, usbd_status status) {
    auto* sc = static_cast<struct usscanner_softc*>(priv);
    struct scsipi_xfer* xs = sc->sc_xs;
    // A command that moved without fault but reports a non-zero status
    // failed on the scanner: its sense says how.
    if (status == USBD_NORMAL_COMPLETION && sc->sc_status != 0 && !sc->sc_sensing && !sc->sc_dying &&
        xs->error == XE_NOERROR) {
        start_sense(sc);
        return;
    }
    complete(sc, xs);
}

void usscanner_done(struct usscanner_softc* sc) {
    // Detach aborts the pipes and then closes them: a status read started
    // now would outlive them.
    if (sc->sc_dying) {
        complete(sc, sc->sc_xs);
        return;
    }
    sc->sc_state = USSCANNER_STATUS;
    sc->sc_status = 0;
    // Copied, not read in place: the status byte is looked at.
    if (!start_xfer(sc, sc->sc_intr_xfer, sc->sc_intr_pipe, &sc->sc_status, 1, USBD_SHORT_XFER_OK, USSCANNER_TIMEOUT,
                    usscanner_intr_cb)) {
        sc->sc_xs->error = XE_DRIVER_FAILURE;
        complete(sc, sc->sc_xs);
    }
}

void usscanner_data_cb(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status) {
    auto* sc = static_cast<struct usscanner_softc*>(priv);
    struct scsipi_xfer* xs = sc->sc_xs;
    uint32_t len;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &len, nullptr);
    if (len > static_cast<uint32_t>(xs->datalen)) len = static_cast<uint32_t>(xs->datalen);
    xs->resid = xs->datalen - static_cast<int>(len);
    if (status == USBD_NORMAL_COMPLETION) {
        if (xs->xs_control & XC_DATA_IN) libkern::memcpy(xs->data, sc->sc_data_buffer, len);
        xs->error = XE_NOERROR;
    } else {
        stage_result(xs, status);
    }
    usscanner_done(sc);
}

void usscanner_cmd_cb(usbd_xfer_handle, usbd_private_handle priv, usbd_status status) {
    auto* sc = static_cast<struct usscanner_softc*>(priv);
    struct scsipi_xfer* xs = sc->sc_xs;
    if (stage_failed(sc, status)) return;
    if (xs->datalen == 0) {
        xs->error = XE_NOERROR;
        usscanner_done(sc);
        return;
    }
    usbd_pipe_handle pipe = sc->sc_in_pipe;
    if ((xs->xs_control & XC_DATA_IN) == 0) {
        libkern::memcpy(sc->sc_data_buffer, xs->data, static_cast<size_t>(xs->datalen));
        pipe = sc->sc_out_pipe;
    }
    sc->sc_state = USSCANNER_DATA;
    if (!start_xfer(sc, sc->sc_data_xfer, pipe, sc->sc_data_buffer, static_cast<uint32_t>(xs->datalen),
                    USBD_NO_COPY | USBD_SHORT_XFER_OK, static_cast<uint32_t>(xs->timeout), usscanner_data_cb)) {
        xs->error = XE_DRIVER_FAILURE;
        usscanner_done(sc);
    }
}

void fail_at_once(struct usscanner_softc* sc, struct scsipi_xfer* xs) {
    xs->error = XE_DRIVER_FAILURE;
    complete(sc, xs);
}

void usscanner_cleanup(struct usscanner_softc* sc) {
    usbd_pipe_handle* const pipes[] = {&sc->sc_in_pipe, &sc->sc_intr_pipe, &sc->sc_out_pipe};
    for (usbd_pipe_handle* p : pipes) {
        if (*p == nullptr) continue;
        usbd_close_pipe(*p);
        *p = nullptr;
    }
    usbd_xfer_handle* const xfers[] = {&sc->sc_cmd_xfer, &sc->sc_intr_xfer, &sc->sc_data_xfer};
    for (usbd_xfer_handle* x : xfers) {
        if (*x == nullptr) continue;
        usbd_free_xfer(*x);
        *x = nullptr;
    }
}

// Opens the three pipes and allocates the transfers; false (with the
// message printed) at the first failure.
bool usscanner_open(struct usscanner_softc* sc) {
    device_t self = sc->sc_dev;
    const struct {
        int addr;
        usbd_pipe_handle* pipe;
        const char* what;
    } pipes[] = {{sc->sc_in_addr, &sc->sc_in_pipe, "open in pipe failed, err=%d\n"},
                 {sc->sc_intr_addr, &sc->sc_intr_pipe, "open intr pipe failed, err=%d\n"},
                 {sc->sc_out_addr, &sc->sc_out_pipe, "open out pipe failed, err=%d\n"}};
    for (const auto& p : pipes) {
        const usbd_status err =
            usbd_open_pipe(sc->sc_iface, static_cast<uint8_t>(p.addr), USBD_EXCLUSIVE_USE, p.pipe);
        if (err != USBD_NORMAL_COMPLETION) {
            aprint_error_dev(self, p.what, err);
            return false;
        }
    }
    const auto fail = [self](const char* what) {
        aprint_error_dev(self, what, 0);
        return false;
    };
    if ((sc->sc_cmd_xfer = usbd_alloc_xfer(sc->sc_udev)) == nullptr) return fail("alloc cmd xfer failed, err=%d\n");
    if ((sc->sc_cmd_buffer = usbd_alloc_buffer(sc->sc_cmd_xfer, USSCANNER_BUFFER_SIZE)) == nullptr)
        return fail("alloc cmd buffer failed, err=%d\n");
    if ((sc->sc_intr_xfer = usbd_alloc_xfer(sc->sc_udev)) == nullptr)
        return fail("alloc intr xfer failed, err=%d\n");
    if ((sc->sc_data_xfer = usbd_alloc_xfer(sc->sc_udev)) == nullptr)
        return fail("alloc data xfer failed, err=%d\n");
    if ((sc->sc_data_buffer = usbd_alloc_buffer(sc->sc_data_xfer, USSCANNER_BUFFER_SIZE)) == nullptr)
        return fail("alloc data buffer failed, err=%d\n");
    return true;
}

bool usscanner_find_endpoints(struct usscanner_softc* sc) {
    device_t self = sc->sc_dev;
    const usb_interface_descriptor_t* id = usbd_get_interface_descriptor(sc->sc_iface);
    const int n = id != nullptr ? id->bNumEndpoints : 0;
    for (int i = 0; i < n; i++) {
        const usb_endpoint_descriptor_t* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, static_cast<uint8_t>(i));
        if (ed == nullptr) {
            aprint_error_dev(self, "couldn't get ep %d\n", i);
            return false;
        }
        const bool in = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN;
        const int type = ed->bmAttributes & UE_XFERTYPE;
        if (in && type == UE_BULK)
            sc->sc_in_addr = ed->bEndpointAddress;
        else if (in && type == UE_INTERRUPT)
            sc->sc_intr_addr = ed->bEndpointAddress;
        else if (!in && type == UE_BULK)
            sc->sc_out_addr = ed->bEndpointAddress;
    }
    if (n == 0 || sc->sc_in_addr == -1 || sc->sc_intr_addr == -1 || sc->sc_out_addr == -1) {
        aprint_error_dev(self, "missing endpoint\n");
        return false;
    }
    return true;
}

}  // namespace

void usscanner_scsipi_minphys(struct buf* bp) {
    if (bp->b_bcount > USSCANNER_BUFFER_SIZE) bp->b_bcount = USSCANNER_BUFFER_SIZE;
    minphys(bp);
}

void usscanner_scsipi_request(struct scsipi_channel* chan, scsipi_adapter_req_t req, void* arg) {
    if (req != AREQ_RUN_XFER) return;
    auto* sc = static_cast<struct usscanner_softc*>(device_private(chan->chan_adapter->adapt_dev));
    auto* xs = static_cast<struct scsipi_xfer*>(arg);
    if (sc->sc_dying) {
        fail_at_once(sc, xs);
        return;
    }
    if (xs->datalen > USSCANNER_BUFFER_SIZE) {
        aprint_error_dev(sc->sc_dev, "usscanner_scsipi_request: large datalen, %d\n", xs->datalen);
        fail_at_once(sc, xs);
        return;
    }
    sc->sc_xs = xs;
    sc->sc_sensing = false;
    sc->sc_state = USSCANNER_CMD;
    libkern::memcpy(sc->sc_cmd_buffer, xs->cmd, static_cast<size_t>(xs->cmdlen));
    if (!start_xfer(sc, sc->sc_cmd_xfer, sc->sc_out_pipe, sc->sc_cmd_buffer, static_cast<uint32_t>(xs->cmdlen),
                    USBD_NO_COPY, USSCANNER_TIMEOUT, usscanner_cmd_cb))
        fail_at_once(sc, xs);
}

int usscanner_match(device_t, struct cfdata*, void* aux) {
    const auto* uaa = static_cast<struct usb_attach_arg*>(aux);
    return uaa->vendor == kVendorHp && uaa->product == kProductScanjet5300c ? UMATCH_VENDOR_PRODUCT : UMATCH_NONE;
}

void usscanner_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct usscanner_softc*>(device_private(self));
    auto* uaa = static_cast<struct usb_attach_arg*>(aux);
    sc->sc_dev = self;
    sc->sc_udev = uaa->device;
    sc->sc_in_addr = sc->sc_intr_addr = sc->sc_out_addr = -1;
    aprint_naive("\n");
    aprint_normal("\n");
    char* devinfo = usbd_devinfo_alloc(uaa->device, 0);
    aprint_normal_dev(self, "%s\n", devinfo);
    usbd_devinfo_free(devinfo);

    usbd_status err = usbd_set_config_no(sc->sc_udev, 1, 1);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "failed to set configuration, err=%s\n", usbd_errstr(err));
        return;
    }
    if (usbd_device2interface_handle(sc->sc_udev, 0, &sc->sc_iface) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "getting interface handle failed\n");
        return;
    }
    if (!usscanner_find_endpoints(sc)) return;
    if (!usscanner_open(sc)) {
        usscanner_cleanup(sc);
        return;
    }

    struct scsipi_adapter* adapt = &sc->sc_adapter;
    adapt->adapt_dev = self;
    adapt->adapt_nchannels = 1;
    adapt->adapt_openings = 1;
    adapt->adapt_max_periph = 1;
    adapt->adapt_request = usscanner_scsipi_request;
    adapt->adapt_minphys = usscanner_scsipi_minphys;
    struct scsipi_channel* chan = &sc->sc_channel;
    chan->chan_bustype = &scsi_bustype;
    chan->chan_adapter = adapt;
    chan->chan_channel = 0;
    chan->chan_ntargets = 2;
    chan->chan_nluns = 1;
    chan->chan_id = 0;
    chan->chan_flags = 0;

    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, sc->sc_dev);
    sc->sc_child = config_found(self, chan, scsiprint);
}

int usscanner_detach(device_t self, int flags) {
    auto* sc = static_cast<struct usscanner_softc*>(device_private(self));
    sc->sc_dying = 1;
    // An abort runs the command in progress to its end: the status stage
    // of a dying adapter completes it without a further read.
    const usbd_pipe_handle pipes[] = {sc->sc_in_pipe, sc->sc_intr_pipe, sc->sc_out_pipe};
    for (usbd_pipe_handle p : pipes)
        if (p != nullptr) usbd_abort_pipe(p);
    if (--sc->sc_refcnt >= 0) usb_detach_waitold(sc->sc_dev);
    int rv = 0;
    if (sc->sc_child != nullptr) rv = config_detach(sc->sc_child, flags);
    if (sc->sc_udev != nullptr) usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, sc->sc_dev);
    usscanner_cleanup(sc);
    return rv;
}

int usscanner_activate(device_t self, int act) {
    auto* sc = static_cast<struct usscanner_softc*>(device_private(self));
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    sc->sc_dying = 1;
    return 0;
}

void usscanner_childdet(device_t self, device_t child) {
    auto* sc = static_cast<struct usscanner_softc*>(device_private(self));
    if (sc->sc_child == child) sc->sc_child = nullptr;
}

struct cfattach usscanner_ca = {
    "usscanner", {}, sizeof(struct usscanner_softc), DEVF_PRIV_ALLOC, usscanner_match, usscanner_attach,
    usscanner_detach, usscanner_activate, nullptr, usscanner_childdet,
};
