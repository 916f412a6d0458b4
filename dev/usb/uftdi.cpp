// FTDI USB-serial adapters: one to four ports, each a ucom child on its
// own interface.  Every received packet starts with the port's modem and
// line status; the SIO prefixes what it sends with a length byte.

#include "lib/libkern/libkern.h"

#include "dev/usb/ucomvar.h"
#include "dev/usb/uftdireg.h"
#include "dev/usb/userial_subr.h"
#include "dev/usb/usbdivar.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {

// Serves as the chip-specific half of a serial adapter. uftdi_attach works out the chip type and
// port count, then gives each port a child with its endpoints, buffer sizes and uftdi_methods;
// from then on the child calls back with the softc and a port number counted from 1. Settings
// travel as vendor control requests whose index names the port. Modem and line status come the
// other way, in the header of each received packet: uftdi_read caches them per port and
// uftdi_get_status answers from that cache.
constexpr int UFTDI_MAX_PORTS = 4;
// Ceilings on the packet sizes the endpoints announce; UFTDI_DEFBUF stands in when an endpoint
// announces nothing usable.
constexpr uint32_t UFTDI_IBUFMAX = 512, UFTDI_OBUFMAX = 256, UFTDI_SIO_OBUFMAX = 64, UFTDI_DEFBUF = 64;

// One per adapter, shared by its ports; the arrays are indexed by port number minus one.
struct uftdi_softc {
    device_t sc_dev;
    usbd_device_handle sc_udev;
    usbd_interface_handle sc_iface[UFTDI_MAX_PORTS];
    int sc_type;
    uint32_t sc_hdrlen;
    int sc_numports;
    int sc_chiptype;  // the device release number
    // The last status each port's packets reported: ports report their
    // own lines, so one port's header must not stand for another's.
    uint8_t sc_msr[UFTDI_MAX_PORTS];
    uint8_t sc_lsr[UFTDI_MAX_PORTS];
    device_t sc_subdev[UFTDI_MAX_PORTS];
    // Set when attach fails or detach begins; uftdi_open and uftdi_param then answer EIO.
    bool sc_dying;
    int sc_last_lcr;
};

const struct usb_devno uftdi_devs[] = {
    {0x0856, 0xac01}, {0x0f94, 0x0001}, {0x0f94, 0x0005}, {0x0403, 0x6015}, {0x0403, 0x6014}, {0x0403, 0x6006},
    {0x0403, 0x6010}, {0x0403, 0x6011}, {0x0403, 0x8372}, {0x0403, 0x6001}, {0x0403, 0xeee8}, {0x0403, 0xeee9},
    {0x0403, 0xeeea}, {0x0403, 0xeeeb}, {0x0403, 0xeeec}, {0x0403, 0xeeed}, {0x0403, 0xeeee}, {0x0403, 0xeeef},
    {0x0403, 0xf448}, {0x0403, 0xf608}, {0x0403, 0xf60b}, {0x0403, 0xfc82}, {0x0403, 0xfa03}, {0x0403, 0xfa04},
    {0x0403, 0xfa01}, {0x0403, 0xfa02}, {0x0403, 0xfc0c}, {0x0403, 0xfc08}, {0x0403, 0xfc0b}, {0x0403, 0xfc09},
    {0x0403, 0xfc0d}, {0x0403, 0x9e90}, {0x0403, 0xa6d0}, {0x0403, 0xee18}, {0x9e88, 0x9e8f}, {0x093c, 0x0601},
    {0x093c, 0x0701}, {0x0411, 0x00b3}, {0x0584, 0xb020}, {0x0c52, 0x2101}, {0x0c52, 0x2413}, {0x0c52, 0x2423},
    {0x0c52, 0x2433}, {0x0c52, 0x2443}, {0x0b39, 0x0421}, {0x1781, 0x0c30}, {0x1781, 0x0c31},
};
// Ties the table to its expected length, so adding or removing an entry means changing this number
// too.
static_assert(sizeof(uftdi_devs) / sizeof(uftdi_devs[0]) == 47);

constexpr int kVendorFtdi = 0x0403, kProduct8U100AX = 0x8372;

// Sends a vendor write without a data stage; everything it conveys must fit in the value and the
// index.
usbd_status uftdi_request(uftdi_softc* sc, int request, int value, int index) {
    return userial_request(sc->sc_udev, UT_WRITE_VENDOR_DEVICE, request, value, index);
}

// Answers from the cache without a USB request, so the result is as old as the last recorded
// status change. A port out of range leaves the caller's bytes untouched, and either pointer may
// be null.
void uftdi_get_status(void* vsc, int portno, uint8_t* lsr, uint8_t* msr) {
    auto* sc = static_cast<uftdi_softc*>(vsc);
    const int i = portno - 1;
    if (i < 0 || i >= sc->sc_numports) return;
    if (msr != nullptr) *msr = sc->sc_msr[i];
    if (lsr != nullptr) *lsr = sc->sc_lsr[i];
}

void uftdi_set(void* vsc, int portno, int reg, int onoff) {
    auto* sc = static_cast<uftdi_softc*>(vsc);
    switch (reg) {
    case UCOM_SET_DTR:
        (void)uftdi_request(sc, FTDI_SIO_MODEM_CTRL, onoff ? FTDI_SIO_SET_DTR_HIGH : FTDI_SIO_SET_DTR_LOW, portno);
        break;
    case UCOM_SET_RTS:
        (void)uftdi_request(sc, FTDI_SIO_MODEM_CTRL, onoff ? FTDI_SIO_SET_RTS_HIGH : FTDI_SIO_SET_RTS_LOW, portno);
        break;
    case UCOM_SET_BREAK:
        (void)uftdi_request(sc, FTDI_SIO_SET_DATA, sc->sc_last_lcr | (onoff ? FTDI_SIO_SET_BREAK : 0), portno);
        // Break shares its request with the data format, so the last format is sent along; the
        // break bit alone would overwrite it.
        break;
    default: break;
    }
}

// Programs bit mode, speed, data format and flow control in turn, stopping at the first failure.
// Requests already accepted stay in force, so an error can leave the port partly reprogrammed; an
// unsupported speed is found only after the bit-mode request.
int uftdi_param(void* vsc, int portno, struct termios* t) {
    auto* sc = static_cast<uftdi_softc*>(vsc);
    if (sc->sc_dying) return EIO;
    if (uftdi_request(sc, FTDI_SIO_SET_BITMODE, 0, portno) != USBD_NORMAL_COMPLETION) return EIO;
    const int rate = uftdi_speed_value(sc->sc_type, t->out_speed);
    if (rate < 0) return EINVAL;
    if (uftdi_request(sc, FTDI_SIO_SET_BAUD_RATE, rate, portno) != USBD_NORMAL_COMPLETION) return EIO;
    const int data = uftdi_data_format(t->c_cflag);
    sc->sc_last_lcr = data;
    if (uftdi_request(sc, FTDI_SIO_SET_DATA, data, portno) != USBD_NORMAL_COMPLETION) return EIO;
    int flow = FTDI_SIO_DISABLE_FLOW_CTRL, value = 0;
    // Hardware flow control wins if both kinds are asked for. Software flow control needs IXON and
    // IXOFF together; one alone leaves flow control off.
    if (t->c_cflag & CFLOWRTS) {
        flow = FTDI_SIO_RTS_CTS_HS;
    } else if ((t->c_iflag & IXON) && (t->c_iflag & IXOFF)) {
        flow = FTDI_SIO_XON_XOFF_HS;
        // The stop character goes in the high byte and the start character in the low one: with
        // the usual 0x13 and 0x11 the value is 0x1311.
        value = t->c_cc[VSTOP] << 8 | t->c_cc[VSTART];
    }
    // The index carries the flow mode in its high byte and the port in its low byte.
    if (uftdi_request(sc, FTDI_SIO_SET_FLOW_CTRL, value, flow << 8 | portno) != USBD_NORMAL_COMPLETION) return EIO;
    return 0;
}

// Resets the port and gives it a known state: 9600 baud, 8 data bits, two stop bits, RTS/CTS flow
// control.
int uftdi_open(void* vsc, int portno) {
    auto* sc = static_cast<uftdi_softc*>(vsc);
    if (sc->sc_dying) return EIO;
    if (uftdi_request(sc, FTDI_SIO_RESET, 0, portno) != USBD_NORMAL_COMPLETION) return EIO;
    struct termios t;
    memset(&t, 0, sizeof(t));
    t.out_speed = 9600;
    t.c_cflag = CS8 | CSTOPB;
    (void)uftdi_param(sc, portno, &t);
    // Has to follow uftdi_param, which turned flow control off because the flags above lack
    // CFLOWRTS.
    if (uftdi_request(sc, FTDI_SIO_SET_FLOW_CTRL, 0, FTDI_SIO_RTS_CTS_HS << 8 | portno) != USBD_NORMAL_COMPLETION)
        return EIO;
    return 0;
}

// The payload follows the two status bytes; `*count` stays the end of
// the transfer.  A transfer too short for the header carries nothing.
void uftdi_read(void* vsc, int portno, uint8_t** ptr, uint32_t* count) {
    auto* sc = static_cast<uftdi_softc*>(vsc);
    uint8_t* buf = *ptr;
    // A one-byte transfer moves the pointer by one while the count stays 1, so start and end meet
    // and the payload is empty. In a 10-byte transfer the pointer moves by two and bytes 2 to 9
    // are payload.
    if (*count < FTDI_STATUS_HEADER) {
        *ptr = buf + *count;
        return;
    }
    const int i = portno - 1;
    if (i >= 0 && i < sc->sc_numports) {
        const uint8_t msr = buf[0] & FTDI_MSR_MASK, lsr = buf[1];
        // Line-status bits outside FTDI_LSR_MASK do not count as a change; otherwise packets that
        // differ only in those bits would each raise a notification.
        if (msr != sc->sc_msr[i] || (lsr & FTDI_LSR_MASK) != (sc->sc_lsr[i] & FTDI_LSR_MASK)) {
            // Stored before the child is notified, because its status query comes back through
            // uftdi_get_status and must find the new values.
            sc->sc_msr[i] = msr;
            sc->sc_lsr[i] = lsr;
            userial_status_changed(sc->sc_subdev[i]);
        }
    }
    *ptr = buf + FTDI_STATUS_HEADER;
}

// Builds the packet in the child's buffer. With a header, the length byte is computed from the
// payload count before that count grows by one: 63 payload bytes become a 64-byte packet.
void uftdi_write(void* vsc, int portno, uint8_t* to, uint8_t* from, uint32_t* count) {
    auto* sc = static_cast<uftdi_softc*>(vsc);
    if (sc->sc_hdrlen > 0) {
        to[0] = uftdi_sio_header(*count, portno);
        memcpy(to + 1, from, *count);
        *count += 1;
    } else {
        memcpy(to, from, *count);
    }
}

// Filled by position, so the order must match struct ucom_methods. The null slots are the device
// control and the close hook.
const struct ucom_methods uftdi_methods = {
    uftdi_get_status, uftdi_set, uftdi_param, nullptr, uftdi_open, nullptr, uftdi_read, uftdi_write,
};

// Maps the device release to a port count; unlisted releases get one port. The result must not
// exceed UFTDI_MAX_PORTS, which sizes the per-port arrays.
int ports_of_release(int release) {
    switch (release) {
    case 0x0500:
    case 0x0700: return 2;
    case 0x0800: return 4;
    default: return 1;
    }
}

// Finds a port's two bulk endpoints and fills its attach record; false
// after printing why (`err`: the last request's status).
bool uftdi_port_endpoints(uftdi_softc* sc, usbd_interface_handle iface, usbd_status err, struct ucom_attach_args& uca) {
    usb_interface_descriptor_t* id = usbd_get_interface_descriptor(iface);
    uint32_t ibufsize = 0, obufsize = 0;
    // Minus one marks an endpoint as not found, which is also how a missing interface descriptor
    // shows up at the check after the loop.
    uca.ucaa_bulkin = uca.ucaa_bulkout = -1;
    for (int e = 0; id != nullptr && e < id->bNumEndpoints; e++) {
        usb_endpoint_descriptor_t* ed = usbd_interface2endpoint_descriptor(iface, static_cast<uint8_t>(e));
        if (ed == nullptr) {
            aprint_error_dev(sc->sc_dev, "could not read endpoint descriptor: %s\n", usbd_errstr(err));
            return false;
        }
        const uint32_t mps = UGETW(ed->wMaxPacketSize);
        if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN && UE_GET_XFERTYPE(ed->bmAttributes) == UE_BULK) {
            uca.ucaa_bulkin = ed->bEndpointAddress;
            ibufsize = mps < UFTDI_IBUFMAX ? mps : UFTDI_IBUFMAX;
        } else if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_OUT && UE_GET_XFERTYPE(ed->bmAttributes) == UE_BULK) {
            uca.ucaa_bulkout = ed->bEndpointAddress;
            // Leaves room for the header inside one packet: 64 announced bytes give 63 of payload
            // with a one-byte header and 64 without. A packet no larger than the header gives 0,
            // which selects the default below.
            obufsize = mps > sc->sc_hdrlen ? mps - sc->sc_hdrlen : 0;
            if (obufsize > UFTDI_OBUFMAX) obufsize = UFTDI_OBUFMAX;
            if (sc->sc_type == UFTDI_TYPE_SIO && obufsize > UFTDI_SIO_OBUFMAX) obufsize = UFTDI_SIO_OBUFMAX;
        } else {
            // Anything but a bulk endpoint rejects the whole interface, and with it the attach.
            aprint_error_dev(sc->sc_dev, "unexpected endpoint\n");
            return false;
        }
    }
    if (!userial_data_endpoints(sc->sc_dev, uca.ucaa_bulkin, uca.ucaa_bulkout)) return false;
    uca.ucaa_ibufsize = ibufsize != 0 ? ibufsize : UFTDI_DEFBUF;
    uca.ucaa_ibufsizepad = uca.ucaa_ibufsize;
    // The header is taken off the default as well, so a full packet still measures UFTDI_DEFBUF
    // bytes.
    uca.ucaa_obufsize = obufsize != 0 ? obufsize : UFTDI_DEFBUF - sc->sc_hdrlen;
    return true;
}

}  // namespace

int uftdi_match(device_t, struct cfdata*, void* aux) {
    const auto* uaa = static_cast<struct usb_attach_arg*>(aux);
    return usb_lookup(uftdi_devs, uaa->vendor, uaa->product) != nullptr ? UMATCH_VENDOR_PRODUCT : UMATCH_NONE;
}

// Selects the configuration first, since the interfaces are looked up in it, then attaches a child
// per port. A failure marks the adapter dying and returns at once; children attached for earlier
// ports stay in sc_subdev for uftdi_detach to remove.
void uftdi_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<uftdi_softc*>(device_private(self));
    auto* uaa = static_cast<struct usb_attach_arg*>(aux);
    usbd_device_handle dev = uaa->device;
    sc->sc_dev = self;
    sc->sc_udev = dev;

    userial_attach_banner(self, dev);

    usbd_status err = usbd_set_config_index(dev, 0, 1);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error("\n%s: failed to set configuration, err=%s\n", device_xname(self), usbd_errstr(err));
        sc->sc_dying = true;
        return;
    }
    // Chip type and header length must be known before the loop, because uftdi_port_endpoints
    // sizes the output payload from them.
    const bool sio = uaa->vendor == kVendorFtdi && uaa->product == kProduct8U100AX;
    sc->sc_type = sio ? UFTDI_TYPE_SIO : UFTDI_TYPE_8U232AM;
    sc->sc_hdrlen = sio ? 1 : 0;
    sc->sc_chiptype = uaa->release;
    sc->sc_numports = ports_of_release(uaa->release);

    for (int i = 0; i < sc->sc_numports; i++) {
        usbd_interface_handle iface;
        err = usbd_device2interface_handle(dev, static_cast<uint8_t>(i), &iface);
        if (err != USBD_NORMAL_COMPLETION) {
            aprint_error("\n%s: failed to get interface idx=%d, err=%s\n", device_xname(self), i, usbd_errstr(err));
            sc->sc_dying = true;
            return;
        }
        sc->sc_iface[i] = iface;
        struct ucom_attach_args uca;
        memset(&uca, 0, sizeof(uca));
        if (!uftdi_port_endpoints(sc, iface, err, uca)) {
            sc->sc_dying = true;
            return;
        }
        // Ports count from 1 while interfaces and arrays count from 0: interface 0 is port 1, and
        // the callbacks subtract one again.
        uca.ucaa_portno = i + 1;
        uca.ucaa_opkthdrlen = sc->sc_hdrlen;
        uca.ucaa_info = nullptr;
        uca.ucaa_device = dev;
        uca.ucaa_iface = iface;
        uca.ucaa_methods = &uftdi_methods;
        uca.ucaa_arg = sc;
        int locs[UCOMBUSCF_PORTNO + 1];
        locs[UCOMBUSCF_PORTNO] = uca.ucaa_portno;
        sc->sc_subdev[i] = config_found_sm_loc(self, "ucombus", locs, &uca, ucomprint, ucomsubmatch);
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, dev, self);
}

int uftdi_activate(device_t self, int act) {
    return userial_activate(act, static_cast<uftdi_softc*>(device_private(self))->sc_dying);
}

// Forgets a child that has gone away, so that uftdi_detach does not detach it a second time
// through a stale handle.
void uftdi_childdet(device_t self, device_t child) {
    auto* sc = static_cast<uftdi_softc*>(device_private(self));
    for (device_t& d : sc->sc_subdev)
        if (d == child) d = nullptr;
}

// Marks the adapter dying before removing the children, so an open or parameter call made
// meanwhile fails with EIO instead of issuing requests.
int uftdi_detach(device_t self, int flags) {
    auto* sc = static_cast<uftdi_softc*>(device_private(self));
    sc->sc_dying = true;
    for (device_t d : sc->sc_subdev)
        if (d != nullptr) (void)config_detach(d, flags);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    return 0;
}

struct cfattach uftdi_ca = {
    "uftdi", {}, sizeof(uftdi_softc), DEVF_PRIV_ALLOC, uftdi_match, uftdi_attach, uftdi_detach, uftdi_activate,
    nullptr, uftdi_childdet,
};
