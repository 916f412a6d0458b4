// Prolific PL2303 USB-serial adapters: one ucom child, programmed with
// CDC-style class requests on the data interface; modem status arrives
// on an interrupt pipe of interface 0.

#include "lib/libkern/libkern.h"

#include "dev/usb/ucomvar.h"
#include "dev/usb/uplcomreg.h"
#include "dev/usb/userial_subr.h"
#include "dev/usb/usbdivar.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/pmf.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t UPLCOMBUFSZ = 256;
constexpr int UDCLASS_COMM = 2;

struct uplcom_softc {
    device_t sc_dev;
    usbd_device_handle sc_udev;
    usbd_interface_handle sc_iface;  // the data interface
    int sc_iface_number;             // index of every request
    userial_status_pipe sc_status;   // on interface 0
    uplcom_line_state sc_line_state;  // the last coding the chip took
    int sc_dtr, sc_rts;               // -1 not yet set
    device_t sc_subdev;
    bool sc_dying;
    uint8_t sc_lsr, sc_msr;
    int sc_type;
};

const struct usb_devno uplcom_devs[] = {
    {0x067b, 0x04bb}, {0x067b, 0xaaa2}, {0x04bb, 0x0a03}, {0x04bb, 0x0a0e}, {0x0557, 0x2008}, {0x067b, 0x2303},
    {0x0b8c, 0x2303}, {0x2478, 0x2008}, {0x056e, 0x5003}, {0x056e, 0x5004}, {0x04da, 0x3900}, {0x0584, 0xb000},
    {0x04bf, 0x0117}, {0x04bf, 0x0115}, {0x0731, 0x0528}, {0x0833, 0x039f}, {0x0833, 0x012e}, {0x0b41, 0x0011},
    {0x6189, 0x2068}, {0x067b, 0xaaa0}, {0x11f6, 0x2001}, {0x07aa, 0x002a}, {0x04dd, 0x8000},
};
static_assert(sizeof(uplcom_devs) / sizeof(uplcom_devs[0]) == 23);

usbd_status uplcom_vendor(uplcom_softc* sc, int value, int index) {
    return userial_request(sc->sc_udev, UT_WRITE_VENDOR_DEVICE, UPLCOM_SET_REQUEST, value, index);
}

usbd_status uplcom_set_line_state(uplcom_softc* sc) {
    const int ls = (sc->sc_dtr == 1 ? UPLCOM_LINE_DTR : 0) | (sc->sc_rts == 1 ? UPLCOM_LINE_RTS : 0);
    return userial_request(sc->sc_udev, UT_WRITE_CLASS_INTERFACE, UPLCOM_SET_CONTROL_LINE_STATE, ls,
                           sc->sc_iface_number);
}

void uplcom_get_status(void* vsc, int, uint8_t* lsr, uint8_t* msr) {
    auto* sc = static_cast<uplcom_softc*>(vsc);
    if (lsr != nullptr) *lsr = sc->sc_lsr;
    if (msr != nullptr) *msr = sc->sc_msr;
}

void uplcom_set(void* vsc, int, int reg, int onoff) {
    auto* sc = static_cast<uplcom_softc*>(vsc);
    const int on = onoff ? 1 : 0;
    switch (reg) {
    case UCOM_SET_DTR:
        if (sc->sc_dtr == on) return;
        sc->sc_dtr = on;
        (void)uplcom_set_line_state(sc);
        break;
    case UCOM_SET_RTS:
        if (sc->sc_rts == on) return;
        sc->sc_rts = on;
        (void)uplcom_set_line_state(sc);
        break;
    case UCOM_SET_BREAK:
        (void)userial_request(sc->sc_udev, UT_WRITE_CLASS_INTERFACE, UPLCOM_SEND_BREAK,
                              on ? UPLCOM_BREAK_ON : UPLCOM_BREAK_OFF, sc->sc_iface_number);
        break;
    default: break;
    }
}

int uplcom_param(void* vsc, int, struct termios* t) {
    auto* sc = static_cast<uplcom_softc*>(vsc);
    if (sc->sc_dying) return EIO;
    uplcom_line_state ls = uplcom_line_coding(t->out_speed, t->c_cflag);
    if (memcmp(&ls, &sc->sc_line_state, sizeof(ls)) != 0) {
        if (userial_request(sc->sc_udev, UT_WRITE_CLASS_INTERFACE, UPLCOM_SET_LINE_CODING, 0, sc->sc_iface_number,
                            &ls, sizeof(ls)) != USBD_NORMAL_COMPLETION)
            return EIO;
        sc->sc_line_state = ls;
    }
    // The chip has no request that turns hardware flow control off.
    if (t->c_cflag & CFLOWRTS)
        (void)uplcom_vendor(sc, 0, sc->sc_type == UPLCOM_TYPE_HX ? UPLCOM_CRTSCTS_HX : UPLCOM_CRTSCTS_0);
    if (sc->sc_dtr == -1 || sc->sc_rts == -1) {
        if (sc->sc_dtr == -1) sc->sc_dtr = 0;
        if (sc->sc_rts == -1) sc->sc_rts = 0;
        (void)uplcom_set_line_state(sc);
    }
    return 0;
}

void uplcom_intr(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status) {
    auto* sc = static_cast<uplcom_softc*>(priv);
    // A report too short to hold the modem byte says nothing.
    if (userial_status_done(sc->sc_status, xfer, status, sc->sc_dying) <= UPLCOM_STATUS_BYTE) return;
    const uint8_t b = sc->sc_status.buf[UPLCOM_STATUS_BYTE];
    uint8_t msr = 0;
    if (b & UPLCOM_CTS) msr |= UMSR_CTS;
    if (b & UPLCOM_RI) msr |= UMSR_RI;
    if (b & UPLCOM_DSR) msr |= UMSR_DSR;
    if (b & UPLCOM_DCD) msr |= UMSR_DCD;
    sc->sc_msr = msr;
    sc->sc_lsr = 0;
    userial_status_changed(sc->sc_subdev);
}

int uplcom_open(void* vsc, int) {
    auto* sc = static_cast<uplcom_softc*>(vsc);
    if (sc->sc_dying) return EIO;
    const bool hx = sc->sc_type == UPLCOM_TYPE_HX;
    (void)uplcom_vendor(sc, 2, hx ? UPLCOM_SET_CONTROL_HX : UPLCOM_SET_CONTROL_0);
    if (!userial_status_open(sc->sc_status, sc, uplcom_intr)) return EIO;
    if (!hx) return 0;
    for (const uplcom_init_step& s : pl2303x) {
        uint8_t answer[1];
        const usbd_status err = userial_request(sc->sc_udev, s.type, s.request, s.value, s.index,
                                                s.length != 0 ? answer : nullptr, s.length);
        if (err != USBD_NORMAL_COMPLETION) {
            printf("uplcom_pl2303x_init failed: %s\n", usbd_errstr(err));
            return EIO;
        }
    }
    return 0;
}

void uplcom_close(void* vsc, int) {
    auto* sc = static_cast<uplcom_softc*>(vsc);
    if (sc->sc_dying) return;
    userial_status_close(sc->sc_status, device_xname(sc->sc_dev));
}

const struct ucom_methods uplcom_methods = {
    uplcom_get_status, uplcom_set, uplcom_param, nullptr, uplcom_open, uplcom_close, nullptr, nullptr,
};

// The interrupt IN endpoint of interface 0; false after printing why.
bool uplcom_find_status(uplcom_softc* sc, usbd_interface_handle iface) {
    usb_interface_descriptor_t* id = usbd_get_interface_descriptor(iface);
    for (int e = 0; id != nullptr && e < id->bNumEndpoints; e++) {
        usb_endpoint_descriptor_t* ed = usbd_interface2endpoint_descriptor(iface, static_cast<uint8_t>(e));
        if (ed == nullptr) {
            aprint_error_dev(sc->sc_dev, "no endpoint descriptor for %d\n", e);
            return false;
        }
        if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN && UE_GET_XFERTYPE(ed->bmAttributes) == UE_INTERRUPT) {
            sc->sc_status.number = ed->bEndpointAddress;
            sc->sc_status.size = UGETW(ed->wMaxPacketSize);
        }
    }
    if (sc->sc_status.number == -1) {
        aprint_error_dev(sc->sc_dev, "Could not find interrupt in\n");
        return false;
    }
    sc->sc_status.iface = iface;
    return true;
}

bool uplcom_find_data(uplcom_softc* sc, struct ucom_attach_args& uca) {
    usb_interface_descriptor_t* id = usbd_get_interface_descriptor(sc->sc_iface);
    sc->sc_iface_number = id != nullptr ? id->bInterfaceNumber : 0;
    uca.ucaa_bulkin = uca.ucaa_bulkout = -1;
    for (int e = 0; id != nullptr && e < id->bNumEndpoints; e++) {
        usb_endpoint_descriptor_t* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, static_cast<uint8_t>(e));
        if (ed == nullptr) {
            aprint_error_dev(sc->sc_dev, "no endpoint descriptor for %d\n", e);
            return false;
        }
        if (UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK) continue;
        if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN) uca.ucaa_bulkin = ed->bEndpointAddress;
        else uca.ucaa_bulkout = ed->bEndpointAddress;
    }
    if (!userial_data_endpoints(sc->sc_dev, uca.ucaa_bulkin, uca.ucaa_bulkout)) return false;
    return true;
}

// Finds both interfaces and their endpoints; false after printing why.
bool uplcom_configure(uplcom_softc* sc, struct ucom_attach_args& uca) {
    usbd_device_handle dev = sc->sc_udev;
    usbd_status err = usbd_set_config_index(dev, 0, 1);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(sc->sc_dev, "failed to set configuration: %s\n", usbd_errstr(err));
        return false;
    }
    usb_config_descriptor_t* cdesc = usbd_get_config_descriptor(dev);
    if (cdesc == nullptr) {
        aprint_error_dev(sc->sc_dev, "failed to get configuration descriptor\n");
        return false;
    }
    usbd_interface_handle iface0;
    err = usbd_device2interface_handle(dev, 0, &iface0);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error("\n%s: failed to get interface, err=%s\n", device_xname(sc->sc_dev), usbd_errstr(err));
        return false;
    }
    if (!uplcom_find_status(sc, iface0)) return false;
    if (cdesc->bNumInterface == 2) {
        err = usbd_device2interface_handle(dev, 1, &sc->sc_iface);
        if (err != USBD_NORMAL_COMPLETION) {
            aprint_error("\n%s: failed to get second interface, err=%s\n", device_xname(sc->sc_dev),
                         usbd_errstr(err));
            return false;
        }
    } else {
        sc->sc_iface = iface0;
    }
    return uplcom_find_data(sc, uca);
}

}  // namespace

int uplcom_match(device_t, struct cfdata*, void* aux) {
    const auto* uaa = static_cast<struct usb_attach_arg*>(aux);
    return usb_lookup(uplcom_devs, uaa->vendor, uaa->product) != nullptr ? UMATCH_VENDOR_PRODUCT : UMATCH_NONE;
}

void uplcom_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<uplcom_softc*>(device_private(self));
    auto* uaa = static_cast<struct usb_attach_arg*>(aux);
    usbd_device_handle dev = uaa->device;
    sc->sc_dev = self;
    sc->sc_udev = dev;
    sc->sc_status = userial_status_pipe{};
    sc->sc_dtr = sc->sc_rts = -1;

    userial_attach_banner(self, dev);

    usbd_status err = usbd_set_config_index(dev, 0, 1);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error("\n%s: failed to set configuration, err=%s\n", device_xname(self), usbd_errstr(err));
        sc->sc_dying = true;
        return;
    }
    const usb_device_descriptor_t* dd = usbd_get_device_descriptor(dev);
    sc->sc_type = dd->bDeviceClass != UDCLASS_COMM && dd->bMaxPacketSize == 64 ? UPLCOM_TYPE_HX : UPLCOM_TYPE_0;

    struct ucom_attach_args uca;
    memset(&uca, 0, sizeof(uca));
    if (!uplcom_configure(sc, uca)) {
        sc->sc_dying = true;
        return;
    }
    uca.ucaa_portno = UCOM_UNK_PORTNO;
    uca.ucaa_ibufsize = UPLCOMBUFSZ;
    uca.ucaa_ibufsizepad = UPLCOMBUFSZ;
    uca.ucaa_obufsize = UPLCOMBUFSZ;
    uca.ucaa_opkthdrlen = 0;
    uca.ucaa_info = nullptr;
    uca.ucaa_device = dev;
    uca.ucaa_iface = sc->sc_iface;
    uca.ucaa_methods = &uplcom_methods;
    uca.ucaa_arg = sc;

    err = uplcom_vendor(sc, 0, sc->sc_iface_number);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "reset failed, %s\n", usbd_errstr(err));
        sc->sc_dying = true;
        return;
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, dev, self);
    int locs[UCOMBUSCF_PORTNO + 1];
    locs[UCOMBUSCF_PORTNO] = UCOM_UNK_PORTNO;
    sc->sc_subdev = config_found_sm_loc(self, "ucombus", locs, &uca, ucomprint, ucomsubmatch);
    if (!pmf_device_register(self, nullptr, nullptr)) aprint_error_dev(self, "couldn't establish power handler\n");
}

int uplcom_activate(device_t self, int act) {
    return userial_activate(act, static_cast<uplcom_softc*>(device_private(self))->sc_dying);
}

void uplcom_childdet(device_t self, device_t child) {
    auto* sc = static_cast<uplcom_softc*>(device_private(self));
    if (sc->sc_subdev == child) sc->sc_subdev = nullptr;
}

int uplcom_detach(device_t self, int flags) {
    auto* sc = static_cast<uplcom_softc*>(device_private(self));
    userial_status_close(sc->sc_status, device_xname(self));
    sc->sc_dying = true;
    int rv = 0;
    if (sc->sc_subdev != nullptr) rv = config_detach(sc->sc_subdev, flags);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    if (rv != 0) return rv;
    pmf_device_deregister(self);
    return 0;
}

struct cfattach uplcom_ca = {
    "uplcom", {}, sizeof(uplcom_softc), DEVF_PRIV_ALLOC, uplcom_match, uplcom_attach, uplcom_detach, uplcom_activate,
    nullptr, uplcom_childdet,
};
