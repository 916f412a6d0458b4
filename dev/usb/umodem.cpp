// USB communication-class modems (abstract control model) and the Kyocera
// AH-K3001V phone, which speaks the same protocol on two interfaces: a
// ucom port over the data interface's bulk pipes, line coding and control
// lines by class requests, modem status from SERIAL_STATE notifications.

#include "dev/usb/umodemvar.h"

#include "dev/usb/usb_quirks.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/pmf.h"
#include "sys/systm.h"
#include "sys/termios.h"

namespace {

// Class-specific interface descriptors and their subtypes.
constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kCallManagement = 1, kAbstractControl = 2, kUnion = 6;
// Requests and the notification.
constexpr uint8_t kSetCommFeature = 0x02, kSetLineCoding = 0x20, kSetControlLineState = 0x22, kSendBreak = 0x23;
constexpr uint8_t kNotification = 0xa1, kSerialState = 0x20;
constexpr uint16_t kAbstractState = 1, kDataMultiplexed = 0x0002;
// Capability bits.
constexpr uint8_t kCmOverData = 0x02;
constexpr uint8_t kAcmCommFeature = 0x01, kAcmSendBreak = 0x04;
// SERIAL_STATE bits.
constexpr uint8_t kSsDcd = 0x01, kSsDsr = 0x02, kSsRing = 0x08;

constexpr unsigned kBufSize = 4096;
constexpr unsigned long kGetCmOverData = 0x40045582UL, kSetCmOverData = 0x80045583UL;
constexpr unsigned long kKyoponIdentify = 0x402855d2UL;

usbd_status class_request(struct umodem_softc* sc, uint8_t request, uint16_t value, void* data, uint16_t len) {
    usb_device_request_t req;
    req.bmRequestType = UT_WRITE_CLASS_INTERFACE;
    req.bRequest = request;
    USETW(req.wValue, value);
    USETW(req.wIndex, sc->sc_ctl_iface_no);
    USETW(req.wLength, len);
    return usbd_do_request(sc->sc_udev, &req, data);
}

void umodem_set_line_state(struct umodem_softc* sc) {
    const uint16_t ls = static_cast<uint16_t>((sc->sc_dtr ? 1 : 0) | (sc->sc_rts ? 2 : 0));
    (void)class_request(sc, kSetControlLineState, ls, nullptr, 0);
}

void umodem_intr(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status) {
    auto* sc = static_cast<struct umodem_softc*>(priv);
    if (sc->sc_dying) return;
    if (status != USBD_NORMAL_COMPLETION) {
        if (status == USBD_NOT_STARTED || status == USBD_CANCELLED) return;
        kern::printf("%s: abnormal status: %s\n", device_xname(sc->sc_dev), usbd_errstr(status));
        if (status == USBD_STALLED) (void)usbd_clear_endpoint_stall_async(sc->sc_notify_pipe);
        return;
    }
    uint32_t got = 0;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &got, nullptr);
    if (got > sizeof sc->sc_notify_buf) got = sizeof sc->sc_notify_buf;
    umodem_notification(sc, sc->sc_notify_buf, got);
}

}  // namespace

void umodem_notification(struct umodem_softc* sc, const uint8_t* buf, uint32_t got) {
    // Only what came counts: bytes past a short notification read 0, not
    // what an earlier one left in the buffer.
    uint8_t n[10] = {};
    libkern::memcpy(n, buf, got < sizeof n ? got : sizeof n);
    if (n[0] != kNotification || n[1] != kSerialState) return;
    const int len = n[6] | n[7] << 8;
    if (len != 2) {
        kern::printf("%s: Invalid notification length! (%d)\n", device_xname(sc->sc_dev), len);
        return;
    }
    const uint8_t ss = n[8];
    sc->sc_msr = 0;
    if ((ss & kSsRing) != 0) sc->sc_msr |= UMSR_RI;
    if ((ss & kSsDsr) != 0) sc->sc_msr |= UMSR_DSR;
    if ((ss & kSsDcd) != 0) sc->sc_msr |= UMSR_DCD;
    sc->sc_lsr = 0;
    if (sc->sc_subdev != nullptr)
        ucom_status_change(static_cast<struct ucom_softc*>(device_private(sc->sc_subdev)));
}

int umodem_get_caps(usbd_device_handle dev, int* cm, int* acm, const usb_interface_descriptor_t* id) {
    *cm = *acm = 0;
    const uint32_t quirks = usbd_get_quirks(dev)->uq_flags;
    if ((quirks & UQ_NO_UNION_NRM) != 0) return 0;
    const usb_interface_descriptor_t* where = (quirks & UQ_LOST_CS_DESC) != 0 ? nullptr : id;
    const usb_descriptor_t* cmd = usb_find_desc_if(dev, kCsInterface, kCallManagement, where);
    const usb_descriptor_t* acmd = usb_find_desc_if(dev, kCsInterface, kAbstractControl, where);
    const usb_descriptor_t* un = usb_find_desc_if(dev, kCsInterface, kUnion, where);
    // A field past a descriptor's own length is not read.
    auto field = [](const usb_descriptor_t* d, unsigned off) {
        return d != nullptr && d->bLength > off ? reinterpret_cast<const uint8_t*>(d)[off] : -1;
    };
    if (field(cmd, 3) >= 0) *cm = field(cmd, 3);
    if (field(acmd, 3) >= 0) *acm = field(acmd, 3);
    if (field(cmd, 4) >= 0) return field(cmd, 4);
    if (field(un, 4) >= 0) return field(un, 4);
    return -1;
}

int umodem_common_attach(device_t self, struct umodem_softc* sc, struct usbif_attach_arg* uiaa,
                         struct ucom_attach_args* uca) {
    usbd_device_handle dev = uiaa->device;
    sc->sc_dev = self;
    sc->sc_udev = dev;
    sc->sc_ctl_iface = uiaa->iface;
    sc->sc_notify_addr = -1;
    sc->sc_notify_pipe = nullptr;
    aprint_naive("\n");
    aprint_normal("\n");
    const usb_interface_descriptor_t* id = usbd_get_interface_descriptor(sc->sc_ctl_iface);
    char* devinfo = usbd_devinfo_alloc(dev, 0);
    aprint_normal_dev(self, "%s, iclass %d/%d\n", devinfo, id->bInterfaceClass, id->bInterfaceSubClass);
    usbd_devinfo_free(devinfo);
    sc->sc_ctl_iface_no = id->bInterfaceNumber;

    int cm, acm;
    const int data_no = umodem_get_caps(dev, &cm, &acm, id);
    if (data_no == -1) {
        aprint_error_dev(self, "no pointer to data interface\n");
        goto bad;
    }
    sc->sc_cm_cap = static_cast<uint8_t>(cm);
    sc->sc_acm_cap = static_cast<uint8_t>(acm);
    sc->sc_data_iface_no = data_no;
    aprint_normal_dev(self, "data interface %d, has %sCM over data, has %sbreak\n", data_no,
                      (cm & kCmOverData) != 0 ? "" : "no ", (acm & kAcmSendBreak) != 0 ? "" : "no ");

    sc->sc_data_iface = nullptr;
    for (int i = 0; i < uiaa->nifaces; i++) {
        if (uiaa->ifaces[i] == nullptr) continue;
        const usb_interface_descriptor_t* d = usbd_get_interface_descriptor(uiaa->ifaces[i]);
        if (d != nullptr && d->bInterfaceNumber == data_no) {
            sc->sc_data_iface = uiaa->ifaces[i];
            uiaa->ifaces[i] = nullptr;
            break;
        }
    }
    if (sc->sc_data_iface == nullptr) {
        aprint_error_dev(self, "no data interface\n");
        goto bad;
    }
    {
        const usb_interface_descriptor_t* dd = usbd_get_interface_descriptor(sc->sc_data_iface);
        uca->ucaa_bulkin = uca->ucaa_bulkout = -1;
        for (int i = 0; i < dd->bNumEndpoints; i++) {
            const usb_endpoint_descriptor_t* ed =
                usbd_interface2endpoint_descriptor(sc->sc_data_iface, static_cast<uint8_t>(i));
            if (ed == nullptr) {
                aprint_error_dev(self, "no endpoint descriptor for %d\n)", i);
                goto bad;
            }
            if (UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK) continue;
            if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN) uca->ucaa_bulkin = ed->bEndpointAddress;
            else uca->ucaa_bulkout = ed->bEndpointAddress;
        }
        if (uca->ucaa_bulkin == -1) {
            aprint_error_dev(self, "Could not find data bulk in\n");
            goto bad;
        }
        if (uca->ucaa_bulkout == -1) {
            aprint_error_dev(self, "Could not find data bulk out\n");
            goto bad;
        }
    }

    if ((usbd_get_quirks(dev)->uq_flags & UQ_ASSUME_CM_OVER_DATA) != 0) {
        sc->sc_cm_over_data = 1;
    } else if ((sc->sc_cm_cap & kCmOverData) != 0) {
        if ((sc->sc_acm_cap & kAcmCommFeature) != 0) {
            uint8_t feature[2];
            USETW(feature, kDataMultiplexed);
            if (class_request(sc, kSetCommFeature, kAbstractState, feature, sizeof feature) !=
                USBD_NORMAL_COMPLETION) {
                aprint_error_dev(self, "could not set data multiplex mode\n");
                goto bad;
            }
        }
        sc->sc_cm_over_data = 1;
    }

    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor_t* ed = usbd_interface2endpoint_descriptor(sc->sc_ctl_iface, static_cast<uint8_t>(i));
        if (ed == nullptr) continue;
        if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN && UE_GET_XFERTYPE(ed->bmAttributes) == UE_INTERRUPT) {
            aprint_error_dev(self, "status change notification available\n");
            sc->sc_notify_addr = ed->bEndpointAddress;
        }
    }

    sc->sc_dtr = 0xff;
    sc->sc_rts = 0;
    uca->ucaa_ibufsize = kBufSize;
    uca->ucaa_ibufsizepad = kBufSize;
    uca->ucaa_obufsize = kBufSize;
    uca->ucaa_opkthdrlen = 0;
    uca->ucaa_device = sc->sc_udev;
    uca->ucaa_iface = sc->sc_data_iface;
    uca->ucaa_arg = sc;

    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, sc->sc_dev);
    sc->sc_subdev = config_found_sm_loc(self, "ucombus", nullptr, uca, ucomprint, ucomsubmatch);
    return 0;

bad:
    sc->sc_dying = 1;
    return 1;
}

void umodem_get_status(void* addr, int, uint8_t* lsr, uint8_t* msr) {
    auto* sc = static_cast<struct umodem_softc*>(addr);
    if (lsr != nullptr) *lsr = sc->sc_lsr;
    if (msr != nullptr) *msr = sc->sc_msr;
}

int umodem_param(void* addr, int, struct termios* t) {
    auto* sc = static_cast<struct umodem_softc*>(addr);
    uint8_t ls[7];
    const uint32_t rate = static_cast<uint32_t>(t->out_speed);
    ls[0] = static_cast<uint8_t>(rate);
    ls[1] = static_cast<uint8_t>(rate >> 8);
    ls[2] = static_cast<uint8_t>(rate >> 16);
    ls[3] = static_cast<uint8_t>(rate >> 24);
    ls[4] = (t->c_cflag & CSTOPB) != 0 ? 2 : 0;
    ls[5] = (t->c_cflag & PARENB) != 0 ? ((t->c_cflag & PARODD) != 0 ? 1 : 2) : 0;
    ls[6] = static_cast<uint8_t>(5 + ((t->c_cflag & CSIZE) >> 8));
    if (libkern::memcmp(ls, sc->sc_line_coding, sizeof ls) == 0) return 0;
    if (class_request(sc, kSetLineCoding, 0, ls, sizeof ls) != USBD_NORMAL_COMPLETION) return EIO;
    libkern::memcpy(sc->sc_line_coding, ls, sizeof ls);
    return 0;
}

void umodem_set(void* addr, int, int reg, int onoff) {
    auto* sc = static_cast<struct umodem_softc*>(addr);
    const uint8_t on = onoff != 0 ? 1 : 0;
    switch (reg) {
    case UCOM_SET_DTR:
        if (sc->sc_dtr == on) return;
        sc->sc_dtr = on;
        umodem_set_line_state(sc);
        break;
    case UCOM_SET_RTS:
        if (sc->sc_rts == on) return;
        sc->sc_rts = on;
        umodem_set_line_state(sc);
        break;
    case UCOM_SET_BREAK:
        if ((sc->sc_acm_cap & kAcmSendBreak) == 0) return;
        (void)class_request(sc, kSendBreak, on ? 0xffff : 0, nullptr, 0);
        break;
    default: break;
    }
}

int umodem_open(void* addr, int) {
    auto* sc = static_cast<struct umodem_softc*>(addr);
    if (sc->sc_notify_addr == -1 || sc->sc_notify_pipe != nullptr) return 0;
    if (usbd_open_pipe_intr(sc->sc_ctl_iface, static_cast<uint8_t>(sc->sc_notify_addr), USBD_SHORT_XFER_OK,
                            &sc->sc_notify_pipe, sc, sc->sc_notify_buf, sizeof sc->sc_notify_buf, umodem_intr,
                            USBD_DEFAULT_INTERVAL) != USBD_NORMAL_COMPLETION) {
        sc->sc_notify_pipe = nullptr;
        return EIO;
    }
    return 0;
}

void umodem_close(void* addr, int) {
    auto* sc = static_cast<struct umodem_softc*>(addr);
    if (sc->sc_notify_pipe == nullptr) return;
    usbd_status err = usbd_abort_pipe(sc->sc_notify_pipe);
    if (err != USBD_NORMAL_COMPLETION)
        kern::printf("%s: abort notify pipe failed: %s\n", device_xname(sc->sc_dev), usbd_errstr(err));
    err = usbd_close_pipe(sc->sc_notify_pipe);
    if (err != USBD_NORMAL_COMPLETION)
        kern::printf("%s: close notify pipe failed: %s\n", device_xname(sc->sc_dev), usbd_errstr(err));
    sc->sc_notify_pipe = nullptr;
}

int umodem_ioctl(void* addr, int, unsigned long cmd, void* data, int, struct lwp*) {
    auto* sc = static_cast<struct umodem_softc*>(addr);
    if (sc->sc_dying) return EIO;
    switch (cmd) {
    case kGetCmOverData: *static_cast<int*>(data) = sc->sc_cm_over_data; return 0;
    case kSetCmOverData: return 0;
    default: return EPASSTHROUGH;
    }
}

int umodem_common_activate(struct umodem_softc* sc, int act) {
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    sc->sc_dying = 1;
    return 0;
}

int umodem_common_detach(struct umodem_softc* sc, int flags) {
    sc->sc_dying = 1;
    int rv = 0;
    if (sc->sc_subdev != nullptr) rv = config_detach(sc->sc_subdev, flags);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, sc->sc_dev);
    return rv;
}

void umodem_common_childdet(struct umodem_softc* sc, device_t child) {
    if (sc->sc_subdev == child) sc->sc_subdev = nullptr;
}

// ---- umodem

namespace {

const struct ucom_methods umodem_methods = {
    umodem_get_status, umodem_set, umodem_param, umodem_ioctl, umodem_open, umodem_close, nullptr, nullptr,
};

int umodem_match(device_t, struct cfdata*, void* aux) {
    auto* uiaa = static_cast<struct usbif_attach_arg*>(aux);
    const usb_interface_descriptor_t* id = usbd_get_interface_descriptor(uiaa->iface);
    if (id == nullptr) return UMATCH_NONE;
    if (uiaa->subclass == UISUBCLASS_ABSTRACT_CONTROL_MODEL) {
        int cm, acm;
        if (uiaa->class_ == UICLASS_CDC && (uiaa->proto == 0 || uiaa->proto == 1) &&
            umodem_get_caps(uiaa->device, &cm, &acm, id) != -1)
            return UMATCH_IFACECLASS_IFACESUBCLASS_IFACEPROTO;
        return UMATCH_NONE;
    }
    if (id->bInterfaceClass == UICLASS_CDC_DATA && id->bInterfaceSubClass == 0) return UMATCH_IFACECLASS_IFACESUBCLASS;
    return UMATCH_NONE;
}

void umodem_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct umodem_softc*>(device_private(self));
    auto* uiaa = static_cast<struct usbif_attach_arg*>(aux);
    struct ucom_attach_args uca;
    libkern::memset(&uca, 0, sizeof uca);
    uca.ucaa_portno = UCOM_UNK_PORTNO;
    uca.ucaa_methods = &umodem_methods;
    uca.ucaa_info = nullptr;
    if (!pmf_device_register(self, nullptr, nullptr)) aprint_error_dev(self, "couldn't establish power handler");
    (void)umodem_common_attach(self, sc, uiaa, &uca);
}

int umodem_detach(device_t self, int flags) {
    auto* sc = static_cast<struct umodem_softc*>(device_private(self));
    pmf_device_deregister(self);
    return umodem_common_detach(sc, flags);
}

int umodem_activate(device_t self, int act) {
    return umodem_common_activate(static_cast<struct umodem_softc*>(device_private(self)), act);
}

}  // namespace

struct cfattach umodem_ca = {
    "umodem", {}, sizeof(struct umodem_softc), DEVF_PRIV_ALLOC, umodem_match, umodem_attach, umodem_detach,
    umodem_activate, nullptr, nullptr,
};

// ---- ukyopon

namespace {

constexpr int kVendorKyocera = 0x0482, kProductAhK3001v = 0x0203;

void ukyopon_get_status(void* addr, int portno, uint8_t* lsr, uint8_t* msr) {
    auto* sc = static_cast<struct umodem_softc*>(addr);
    // The phone's ports always have carrier.
    sc->sc_msr |= UMSR_DCD;
    umodem_get_status(addr, portno, lsr, msr);
}

int ukyopon_ioctl(void* addr, int portno, unsigned long cmd, void* data, int flag, struct lwp* l) {
    auto* sc = static_cast<struct umodem_softc*>(addr);
    if (cmd != kKyoponIdentify) return umodem_ioctl(addr, portno, cmd, data, flag, l);
    // Answered on a dying port too.  Bytes 21-23 and 32-39 are left alone.
    auto* out = static_cast<uint8_t*>(data);
    (void)libkern::strlcpy(reinterpret_cast<char*>(out), "ukyopon", 16);
    const int32_t bus = device_unit(sc->sc_udev->ud_bus->ub_usbctl);
    const int32_t model = 0, port = portno;
    libkern::memcpy(out + 16, &bus, 4);
    out[20] = sc->sc_udev->ud_addr;
    libkern::memcpy(out + 24, &model, 4);
    libkern::memcpy(out + 28, &port, 4);
    return 0;
}

const struct ucom_methods ukyopon_methods = {
    ukyopon_get_status, umodem_set, umodem_param, ukyopon_ioctl, umodem_open, umodem_close, nullptr, nullptr,
};

int ukyopon_match(device_t, struct cfdata*, void* aux) {
    auto* uiaa = static_cast<struct usbif_attach_arg*>(aux);
    if (uiaa->vendor == kVendorKyocera && uiaa->product == kProductAhK3001v &&
        (uiaa->ifaceno == 0 || uiaa->ifaceno == 3))
        return UMATCH_VENDOR_PRODUCT;
    return UMATCH_NONE;
}

void ukyopon_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct umodem_softc*>(device_private(self));
    auto* uiaa = static_cast<struct usbif_attach_arg*>(aux);
    struct ucom_attach_args uca;
    libkern::memset(&uca, 0, sizeof uca);
    const usb_interface_descriptor_t* id = usbd_get_interface_descriptor(uiaa->iface);
    const bool modem = id != nullptr && id->bInterfaceNumber == 0;
    uca.ucaa_portno = modem ? 1 : 2;
    uca.ucaa_info = modem ? "modem port" : "data transfer port";
    uca.ucaa_methods = &ukyopon_methods;
    (void)umodem_common_attach(self, sc, uiaa, &uca);
}

int ukyopon_detach(device_t self, int flags) {
    return umodem_common_detach(static_cast<struct umodem_softc*>(device_private(self)), flags);
}

int ukyopon_activate(device_t self, int act) {
    return umodem_common_activate(static_cast<struct umodem_softc*>(device_private(self)), act);
}

}  // namespace

struct cfattach ukyopon_ca = {
    "ukyopon", {}, sizeof(struct umodem_softc), DEVF_PRIV_ALLOC, ukyopon_match, ukyopon_attach, ukyopon_detach,
    ukyopon_activate, nullptr, nullptr,
};
