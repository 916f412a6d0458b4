// MCT USB-232 adapters: one ucom child whose received data comes on an
// interrupt pipe; a two-byte interrupt endpoint reports modem status.

#include "lib/libkern/libkern.h"

#include "dev/usb/ucomvar.h"
#include "dev/usb/umctreg.h"
#include "dev/usb/userial_subr.h"
#include "dev/usb/usbdivar.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {

// Drives an MCT serial adapter below a ucom child: settings go out as vendor control requests, and
// modem status comes back on an interrupt pipe. Attach finds the interface and endpoints, sends
// 9600 baud and 8 data bits, and hands ucom a method table with the softc as its argument. ucom
// then calls back to open the port, set lines and change parameters. Opening starts the status
// pipe, whose interrupt caches the modem bits for the status method and notifies the child. Once
// sc_dying is set, open and parameter calls fail with EIO.
constexpr uint32_t UMCTIBUFSIZE = 256, UMCTOBUFSIZE = 256, UMCTOBUFSIZE_SITECOM = 16;

struct umct_softc {
    device_t sc_dev;
    usbd_device_handle sc_udev;
    usbd_interface_handle sc_iface;
    int sc_iface_number;
    uint16_t sc_product;
    userial_status_pipe sc_status;
    // The last levels sent, 0 or 1. Both travel in one modem control byte, so changing one line
    // needs the other's value.
    uint8_t sc_dtr, sc_rts;
    device_t sc_subdev;
    bool sc_dying;
    uint8_t sc_lsr, sc_msr;
    uint8_t sc_lcr;  // the last line control sent, for break
};

// Vendor and product. Products 0x0230 and 0x0109 take a speed code, the other two a divisor of
// 115200.
const struct usb_devno umct_devs[] = {
    {0x0711, 0x0210}, {0x0711, 0x0230}, {0x0711, 0x0200}, {0x050d, 0x0109},
};

// Sends the low len bytes of value, least significant first, so len must not exceed 4. The divisor
// for 9600 baud, 115200 / 9600 = 12, goes out as 0c 00 00 00. The result is dropped: callers do
// not learn of a failed request.
void umct_request(umct_softc* sc, int request, int len, uint32_t value) {
    uint8_t data[4];
    for (int i = 0; i < 4; i++) data[i] = static_cast<uint8_t>(value >> (8 * i));
    (void)userial_request(sc->sc_udev, UT_WRITE_VENDOR_DEVICE, request, 0, sc->sc_iface_number, data, len);
}

void umct_set_lcr(umct_softc* sc, uint8_t lcr) {
    sc->sc_lcr = lcr;
    umct_request(sc, UMCT_SET_LCR, UMCT_SET_LCR_SIZE, lcr);
}

// Product 0x0210 at 19200 baud gets the divisor 6, product 0x0230 the code 9. Speed 0 on a divisor
// product sends nothing, and the chip keeps its rate.
void umct_set_baudrate(umct_softc* sc, int speed) {
    uint32_t value;
    if (umct_speed_value(sc->sc_product, speed, value)) umct_request(sc, UMCT_SET_BAUD, UMCT_SET_BAUD_SIZE, value);
}

void umct_get_status(void* vsc, int, uint8_t* lsr, uint8_t* msr) {
    auto* sc = static_cast<umct_softc*>(vsc);
    if (lsr != nullptr) *lsr = sc->sc_lsr;
    if (msr != nullptr) *msr = sc->sc_msr;
}

void umct_set(void* vsc, int, int reg, int onoff) {
    auto* sc = static_cast<umct_softc*>(vsc);
    const uint8_t on = onoff ? 1 : 0;
    switch (reg) {
    case UCOM_SET_DTR:
        // An unchanged line costs no control transfer. With both lines on, the byte sent is 0x0b;
        // dropping RTS then sends 0x09, which still holds DTR.
        if (sc->sc_dtr == on) return;
        sc->sc_dtr = on;
        umct_request(sc, UMCT_SET_MCR, UMCT_SET_MCR_SIZE, umct_modem_control(sc->sc_dtr, sc->sc_rts));
        break;
    case UCOM_SET_RTS:
        if (sc->sc_rts == on) return;
        sc->sc_rts = on;
        umct_request(sc, UMCT_SET_MCR, UMCT_SET_MCR_SIZE, umct_modem_control(sc->sc_dtr, sc->sc_rts));
        break;
    case UCOM_SET_BREAK: {
        // Computed from sc_lcr but not stored there, so that ending the break brings back the
        // settings in force: 0x03 becomes 0x43, then 0x03 again.
        const uint8_t lcr = static_cast<uint8_t>(on ? sc->sc_lcr | LCR_SET_BREAK : sc->sc_lcr & ~LCR_SET_BREAK);
        umct_request(sc, UMCT_SET_LCR, UMCT_SET_LCR_SIZE, lcr);
        break;
    }
    default: break;
    }
}

int umct_param(void* vsc, int, struct termios* t) {
    auto* sc = static_cast<umct_softc*>(vsc);
    if (sc->sc_dying) return EIO;
    const uint8_t lcr = umct_line_control(t->c_cflag);
    umct_set_baudrate(sc, t->out_speed);
    umct_set_lcr(sc, lcr);
    return 0;
}

void umct_intr(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status) {
    auto* sc = static_cast<umct_softc*>(priv);
    // Without a usable report the cached status stays as it was and the child is not told.
    if (userial_status_done(sc->sc_status, xfer, status, sc->sc_dying) == 0) return;
    const uint8_t b = sc->sc_status.buf[0];
    uint8_t msr = 0;
    if (b & UMCT_MSR_DSR) msr |= UMSR_DSR;
    if (b & UMCT_MSR_DCD) msr |= UMSR_DCD;
    sc->sc_msr = msr;
    sc->sc_lsr = 0;
    userial_status_changed(sc->sc_subdev);
}

int umct_open(void* vsc, int) {
    auto* sc = static_cast<umct_softc*>(vsc);
    if (sc->sc_dying) return EIO;
    umct_set_lcr(sc, LCR_DATA_BITS_8);
    if (sc->sc_status.number != -1 && sc->sc_status.pipe == nullptr) {
        // Cleared before the pipe opens, since a report may arrive at once and must not be
        // overwritten.
        sc->sc_msr = 0;
        if (!userial_status_open(sc->sc_status, sc, umct_intr)) return EIO;
    }
    return 0;
}

void umct_close(void* vsc, int) {
    auto* sc = static_cast<umct_softc*>(vsc);
    // Detach closes the status pipe before it sets sc_dying, so a child closing during its own
    // detach has nothing left to do here.
    if (sc->sc_dying) return;
    userial_status_close(sc->sc_status, device_xname(sc->sc_dev));
}

const struct ucom_methods umct_methods = {
    umct_get_status, umct_set, umct_param, nullptr, umct_open, umct_close, nullptr, nullptr,
};

// The data endpoints and the status endpoint; false after printing why.
bool umct_find_endpoints(umct_softc* sc, struct ucom_attach_args& uca) {
    usb_interface_descriptor_t* id = usbd_get_interface_descriptor(sc->sc_iface);
    // This number goes into the index field of each vendor request, so it has to be known before
    // the first setting is sent.
    sc->sc_iface_number = id != nullptr ? id->bInterfaceNumber : 0;
    uca.ucaa_bulkin = uca.ucaa_bulkout = -1;
    for (int e = 0; id != nullptr && e < id->bNumEndpoints; e++) {
        usb_endpoint_descriptor_t* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, static_cast<uint8_t>(e));
        if (ed == nullptr) {
            aprint_error_dev(sc->sc_dev, "no endpoint descriptor for %d\n", e);
            return false;
        }
        const int dir = UE_GET_DIR(ed->bEndpointAddress), type = UE_GET_XFERTYPE(ed->bmAttributes);
        // The chip sends its data on an interrupt endpoint; its bulk IN
        // endpoint carries nothing.
        if (dir == UE_DIR_IN && type == UE_INTERRUPT) {
            // Two interrupt IN endpoints are told apart by packet size alone: two bytes means
            // modem status, any other size received data.
            if (UGETW(ed->wMaxPacketSize) == UMCT_INTR_BUFSIZE) {
                sc->sc_status.number = ed->bEndpointAddress;
                sc->sc_status.size = UMCT_INTR_BUFSIZE;
            } else {
                uca.ucaa_bulkin = ed->bEndpointAddress;
            }
        } else if (dir == UE_DIR_OUT && type == UE_BULK) {
            uca.ucaa_bulkout = ed->bEndpointAddress;
        }
    }
    if (!userial_data_endpoints(sc->sc_dev, uca.ucaa_bulkin, uca.ucaa_bulkout)) return false;
    if (sc->sc_status.number == -1) {
        aprint_error_dev(sc->sc_dev, "Could not find interrupt in\n");
        return false;
    }
    sc->sc_status.iface = sc->sc_iface;
    return true;
}

bool umct_configure(umct_softc* sc, struct ucom_attach_args& uca) {
    // The configuration has to be set first; the interface handle and its endpoint descriptors are
    // looked up within it.
    usbd_status err = usbd_set_config_index(sc->sc_udev, 0, 1);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(sc->sc_dev, "failed to set configuration, err=%s\n", usbd_errstr(err));
        return false;
    }
    if (usbd_get_config_descriptor(sc->sc_udev) == nullptr) {
        aprint_error_dev(sc->sc_dev, "failed to get configuration descriptor\n");
        return false;
    }
    err = usbd_device2interface_handle(sc->sc_udev, 0, &sc->sc_iface);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(sc->sc_dev, "failed to get interface, err=%s\n", usbd_errstr(err));
        return false;
    }
    return umct_find_endpoints(sc, uca);
}

}  // namespace

int umct_match(device_t, struct cfdata*, void* aux) {
    const auto* uaa = static_cast<struct usb_attach_arg*>(aux);
    return usb_lookup(umct_devs, uaa->vendor, uaa->product) != nullptr ? UMATCH_VENDOR_PRODUCT : UMATCH_NONE;
}

void umct_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<umct_softc*>(device_private(self));
    auto* uaa = static_cast<struct usb_attach_arg*>(aux);
    usbd_device_handle dev = uaa->device;
    sc->sc_dev = self;
    sc->sc_udev = dev;
    sc->sc_product = static_cast<uint16_t>(uaa->product);
    sc->sc_status = userial_status_pipe{};

    userial_attach_banner(self, dev);

    struct ucom_attach_args uca;
    memset(&uca, 0, sizeof(uca));
    if (!umct_configure(sc, uca)) {
        // No child is attached in this case, so no ucom calls reach the half-built record.
        sc->sc_dying = true;
        return;
    }
    uca.ucaa_portno = UCOM_UNK_PORTNO;
    uca.ucaa_ibufsize = UMCTIBUFSIZE;
    uca.ucaa_ibufsizepad = UMCTIBUFSIZE;
    uca.ucaa_obufsize = sc->sc_product == MCT_PRODUCT_SITECOM_USB232 ? UMCTOBUFSIZE_SITECOM : UMCTOBUFSIZE;
    uca.ucaa_opkthdrlen = 0;
    uca.ucaa_info = nullptr;
    uca.ucaa_device = dev;
    uca.ucaa_iface = sc->sc_iface;
    uca.ucaa_methods = &umct_methods;
    uca.ucaa_arg = sc;

    // Sent before the child exists, so the port starts from known settings.
    umct_set_baudrate(sc, 9600);
    umct_set_lcr(sc, LCR_DATA_BITS_8);
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, dev, self);
    int locs[UCOMBUSCF_PORTNO + 1];
    locs[UCOMBUSCF_PORTNO] = UCOM_UNK_PORTNO;
    sc->sc_subdev = config_found_sm_loc(self, "ucombus", locs, &uca, ucomprint, ucomsubmatch);
}

int umct_activate(device_t self, int act) {
    return userial_activate(act, static_cast<umct_softc*>(device_private(self))->sc_dying);
}

void umct_childdet(device_t self, device_t child) {
    auto* sc = static_cast<umct_softc*>(device_private(self));
    // Forgets a child that has already gone, so umct_detach does not detach it again.
    if (sc->sc_subdev == child) sc->sc_subdev = nullptr;
}

int umct_detach(device_t self, int flags) {
    auto* sc = static_cast<umct_softc*>(device_private(self));
    userial_status_close(sc->sc_status, device_xname(self));
    sc->sc_dying = true;
    int rv = 0;
    if (sc->sc_subdev != nullptr) rv = config_detach(sc->sc_subdev, flags);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    return rv;
}

struct cfattach umct_ca = {
    "umct", {}, sizeof(umct_softc), DEVF_PRIV_ALLOC, umct_match, umct_attach, umct_detach, umct_activate, nullptr,
    umct_childdet,
};
