// The OHCI controller's emulated root hub: its descriptors, the requests
// of its control pipe (the ports through the root-hub registers), and its
// interrupt pipe, which a status change soft interrupt answers.

#include "dev/usb/ohci_internal.h"

#include <stddef.h>

#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "lib/libkern/libkern.h"
#include "sys/systm.h"

namespace {

// Answers the requests made to the controller's own root hub in software. A control transfer is
// queued by its transfer method; the start method then works the request out to its end, from
// constant tables, softc fields or the root-hub registers, and completes it before returning. An
// interrupt transfer is only parked in sc_intrxfer, and ohci_rhsc_softint later fills it with a
// bitmap of the changed ports. sc_lock covers the queueing, the parked transfer and the
// completions, but is not held while a control request is worked out.
const char* const kRootHubName = "OHCI root hub";

constexpr unsigned USB_PORT_ROOT_RESET_DELAY = 250;  // ms, each look at a root port reset
constexpr uint8_t USB_INTERFACE_DESCRIPTOR_SIZE = 9;
constexpr uint8_t UISUBCLASS_HUB = 0, UIPROTO_FSHUB = 0;

// Shared by every controller; the vendor id goes in before each copy.
usb_device_descriptor_t ohci_devd = {
    USB_DEVICE_DESCRIPTOR_SIZE,
    UDESC_DEVICE,
    {0x00, 0x01},  // USB 1.0
    UDCLASS_HUB,
    UDSUBCLASS_HUB,
    UDPROTO_FSHUB,
    64,
    {0},           // vendor
    {0},           // product
    {0x00, 0x01},  // release
    1,
    2,
    0,
    1,
};

// The total length field is the sum of all three records below, since root_get_descriptor sends
// them as one block. A record added there must be added to this sum as well.
const usb_config_descriptor_t ohci_confd = {
    USB_CONFIG_DESCRIPTOR_SIZE,
    UDESC_CONFIG,
    {USB_CONFIG_DESCRIPTOR_SIZE + USB_INTERFACE_DESCRIPTOR_SIZE + USB_ENDPOINT_DESCRIPTOR_SIZE},
    1,
    1,
    0,
    UC_SELF_POWERED,
    0,
};

const usb_interface_descriptor_t ohci_ifcd = {
    USB_INTERFACE_DESCRIPTOR_SIZE, UDESC_INTERFACE, 0, 0, 1, UICLASS_HUB, UISUBCLASS_HUB, UIPROTO_FSHUB, 0,
};

// Endpoint 1, IN, interrupt type: the pipe that ohci_rhsc_softint answers. Its packet size is the
// two-byte little-endian value {8, 0}, so 8 bytes.
const usb_endpoint_descriptor_t ohci_endpd = {
    USB_ENDPOINT_DESCRIPTOR_SIZE, UDESC_ENDPOINT, UE_DIR_IN | 1, UE_INTERRUPT, {8, 0}, 255,
};

// The records are copied out as raw bytes, so padding in any of them would shift what follows: 9 +
// 9 + 7 = 25.
static_assert(sizeof ohci_confd + sizeof ohci_ifcd + sizeof ohci_endpd == 25);

// The low half holds the port's present state, the high half its change bits. Ports count from 1.
inline uint32_t port_status(ohci_softc_t* sc, int port) { return OREAD4(sc, OHCI_RH_PORT_STATUS(port)); }

usbd_status ohci_root_ctrl_start(struct usbd_xfer* xfer);

usbd_status ohci_root_ctrl_transfer(struct usbd_xfer* xfer) {
    ohci_softc_t* sc = xfer2sc(xfer);
    mutex_spin_enter(&sc->sc_lock);
    usbd_status err = usb_insert_transfer(xfer);
    // The lock must be dropped here: the start method takes sc_lock itself to complete the
    // transfer, and a port reset waits for many milliseconds.
    mutex_spin_exit(&sc->sc_lock);
    if (err != USBD_NORMAL_COMPLETION) return err;
    // Starts the head of the queue, which need not be the transfer passed in.
    return ohci_root_ctrl_start(xfer->ux_pipe->up_qhead);
}

// The part of an answer that fits the request's buffer; its length.
int put_answer(uint8_t* buf, int len, const void* src, int n) {
    // The shorter of the two lengths wins: an 18-byte descriptor asked for with len 8 gives 8
    // bytes. A negative length copies nothing and counts as 0.
    const int m = n < len ? n : len;
    if (m > 0) memcpy(buf, src, (size_t)m);
    return m < 0 ? 0 : m;
}

// GET_DESCRIPTOR of the hub as a device: device, configuration, strings.
int root_get_descriptor(ohci_softc_t* sc, int value, uint8_t* buf, int len) {
    if (len == 0) return 0;
    // The high byte of value is the descriptor type and the low byte its index: 0x0302 is type 3,
    // string 2.
    switch (value >> 8) {
    case UDESC_DEVICE:
        if ((value & 0xff) != 0) return -1;
        USETW(ohci_devd.idVendor, (unsigned)sc->sc_id_vendor);
        return put_answer(buf, len, &ohci_devd, USB_DEVICE_DESCRIPTOR_SIZE);
    case UDESC_CONFIG: {
        if ((value & 0xff) != 0) return -1;
        int n = put_answer(buf, len, &ohci_confd, sizeof ohci_confd);
        // Each record goes in only as far as room is left. With len 9 the configuration record
        // alone fits; with len 12 three bytes of the interface record follow; with len 255 the
        // answer stops at 25.
        if (len > n) {
            const int m = len - n < (int)sizeof ohci_ifcd ? len - n : (int)sizeof ohci_ifcd;
            memcpy(buf + n, &ohci_ifcd, (size_t)m);
            n += m;
        }
        if (len > n) {
            const int m = len - n < (int)sizeof ohci_endpd ? len - n : (int)sizeof ohci_endpd;
            memcpy(buf + n, &ohci_endpd, (size_t)m);
            n += m;
        }
        return n;
    }
    case UDESC_STRING: {
        usb_string_descriptor_t sd;
        int n = 0;
        // Indexes 1 and 2 are the vendor and product string numbers given in ohci_devd; 0 is the
        // language table. An unknown index gets an empty answer, not an error.
        switch (value & 0xff) {
        case 0:
            n = usb_makelangtbl(&sd, len < (int)sizeof sd ? len : (int)sizeof sd);
            break;
        case 1:
            n = usb_makestrdesc(&sd, len < (int)sizeof sd ? len : (int)sizeof sd, sc->sc_vendor);
            break;
        case 2:
            n = usb_makestrdesc(&sd, len < (int)sizeof sd ? len : (int)sizeof sd, kRootHubName);
            break;
        default:
            return 0;
        }
        return put_answer(buf, len, &sd, n);
    }
    default:
        return -1;
    }
}

// CLEAR_FEATURE of a port: its write-one-to-clear bit in the port register.
int root_clear_port_feature(ohci_softc_t* sc, int index, int value) {
    // Ports run from 1 to sc_noport. Index 0 has to be refused, because its register offset would
    // be that of the hub-wide status register.
    if (index < 1 || index > sc->sc_noport) return -1;
    uint32_t w;
    switch (value) {
    case UHF_PORT_ENABLE: w = 0x1; break;
    case UHF_PORT_SUSPEND: w = 0x8; break;
    case UHF_PORT_POWER: w = 0x200; break;
    case UHF_C_PORT_CONNECTION: w = 0x10000; break;
    case UHF_C_PORT_ENABLE: w = 0x20000; break;
    case UHF_C_PORT_SUSPEND: w = 0x40000; break;
    case UHF_C_PORT_OVER_CURRENT: w = 0x80000; break;
    case UHF_C_PORT_RESET: w = 0x100000; break;
    default: return -1;
    }
    // The port register acts on the ones written and ignores zeros, so the bit goes out alone.
    // Writing back a value read from it would also clear pending changes and trigger other
    // actions.
    OWRITE4(sc, OHCI_RH_PORT_STATUS(index), w);
    // Once the last change bit of this port is gone, ohci_rhsc_enable is called at once rather
    // than left to the callout. While another change is still pending on the port it is not called
    // here.
    if (value >= UHF_C_PORT_CONNECTION && value <= UHF_C_PORT_RESET &&
        (port_status(sc, index) >> 16) == 0)
        ohci_rhsc_enable(sc);
    return 0;
}

// SET_FEATURE of a port; a reset is waited for.
int root_set_port_feature(ohci_softc_t* sc, int index, int value) {
    if (index < 1 || index > sc->sc_noport) return -1;
    switch (value) {
    case UHF_PORT_ENABLE:
        // Bits of this register mean different things when written: 0x2, 0x4 and 0x100 set enable,
        // suspend and power, while clearing uses the separate bits 0x1, 0x8 and 0x200.
        OWRITE4(sc, OHCI_RH_PORT_STATUS(index), 0x2);
        return 0;
    case UHF_PORT_SUSPEND:
        OWRITE4(sc, OHCI_RH_PORT_STATUS(index), 0x4);
        return 0;
    case UHF_PORT_POWER:
        OWRITE4(sc, OHCI_RH_PORT_STATUS(index), 0x100);
        return 0;
    case UHF_PORT_RESET:
        OWRITE4(sc, OHCI_RH_PORT_STATUS(index), OHCI_PORT_RESET_BIT);
        // A reset that never ends is still answered: the hub driver
        // judges the port by its status.
        for (int i = 0; i < 5; i++) {
            // At most five looks 250 ms apart, so the caller may wait up to 1.25 seconds. The wait
            // comes before the first look.
            usb_delay_ms(&sc->sc_bus, USB_PORT_ROOT_RESET_DELAY);
            // Checked after each wait, before the register is read again, since the controller may
            // have gone away in the meantime.
            if (sc->sc_dying) return -1;
            if ((port_status(sc, index) & OHCI_PORT_RESET_BIT) == 0) break;
        }
        return 0;
    default:
        return -1;
    }
}

// The hub class descriptor, from the root-hub descriptor registers.
int root_hub_descriptor(ohci_softc_t* sc, int value, uint8_t* buf, int len) {
    if (len == 0) return 0;
    if ((value & 0xff) != 0) return -1;
    const uint32_t a = OREAD4(sc, OHCI_RH_DESCRIPTOR_A);
    const uint32_t b = OREAD4(sc, OHCI_RH_DESCRIPTOR_B);
    usb_hub_descriptor_t hd;
    memset(&hd, 0, sizeof hd);
    const int nports = sc->sc_noport;
    // One bit a port, rounded up to whole bytes: 2 ports give (2 + 7) / 8 = 1 byte.
    const int nrem = (nports + 7) / 8;
    hd.bDescLength = (uint8_t)(USB_HUB_DESCRIPTOR_SIZE + nrem);
    hd.bDescriptorType = UDESC_HUB;
    hd.bNbrPorts = (uint8_t)nports;
    // No power switching takes precedence over per-port switching; with neither bit set the answer
    // is 0, all ports switched together.
    const unsigned chars = (a & OHCI_NPS) ? 2 : (a & OHCI_PSM) ? 1 : 0;
    USETW(hd.wHubCharacteristics, chars);
    hd.bPwrOn2PwrGood = (uint8_t)OHCI_GET_POTPGT(a);
    hd.bHubContrCurrent = 0;
    // Spreads the register into bytes, lowest first. The limit of 4 keeps the shift below 32, as
    // the register has no more bytes to give.
    for (int k = 0; k < nrem && k < 4; k++) hd.DeviceRemovable[k] = (uint8_t)(b >> (8 * k));
    // The port-power mask bytes after DeviceRemovable are the
    // descriptor's tail, all ones.
    for (int k = nrem; k < 2 * nrem && k < (int)sizeof hd.DeviceRemovable; k++) hd.DeviceRemovable[k] = 0xff;
    return put_answer(buf, len, &hd, hd.bDescLength);
}

// The request's answer into buf (at most len bytes); the result length
// or -1 for an error.
int ohci_root_request(ohci_softc_t* sc, const usb_device_request_t* req, uint8_t* buf, int len) {
    const int value = UGETW(req->wValue);
    const int index = UGETW(req->wIndex);
    // Request type and request code make one key, so the same code can mean different things:
    // GET_STATUS to the device, the whole hub and a port are three separate cases.
    switch ((req->bmRequestType << 8) | req->bRequest) {
    case (UT_WRITE_DEVICE << 8) | UR_CLEAR_FEATURE:
    case (UT_WRITE_INTERFACE << 8) | UR_CLEAR_FEATURE:
    case (UT_WRITE_ENDPOINT << 8) | UR_CLEAR_FEATURE:
        return 0;
    case (UT_WRITE_DEVICE << 8) | UR_SET_ADDRESS:
        // The new address is stored here and nothing is sent on the bus; a value out of range
        // leaves the old address in place.
        if (value >= USB_MAX_DEVICES) return -1;
        sc->sc_addr = (uint8_t)value;
        return 0;
    case (UT_WRITE_DEVICE << 8) | UR_SET_DESCRIPTOR:
        return 0;
    case (UT_WRITE_DEVICE << 8) | UR_SET_CONFIG:
        // Configuration 1 is the one ohci_confd describes, and 0 means unconfigured. GET_CONFIG
        // returns what is stored here.
        if (value != 0 && value != 1) return -1;
        sc->sc_conf = (uint8_t)value;
        return 0;
    case (UT_WRITE_INTERFACE << 8) | UR_SET_INTERFACE:
    case (UT_WRITE_ENDPOINT << 8) | UR_SYNCH_FRAME:
        return 0;
    case (UT_READ_DEVICE << 8) | UR_GET_STATUS:
        if (len < 2) return 0;
        buf[0] = UDS_SELF_POWERED;
        buf[1] = 0;
        return 2;
    case (UT_READ_INTERFACE << 8) | UR_GET_STATUS:
    case (UT_READ_ENDPOINT << 8) | UR_GET_STATUS:
        if (len < 2) return 0;
        buf[0] = buf[1] = 0;
        return 2;
    case (UT_READ_DEVICE << 8) | UR_GET_DESCRIPTOR:
        return root_get_descriptor(sc, value, buf, len);
    case (UT_READ_DEVICE << 8) | UR_GET_CONFIG:
        if (len <= 0) return 0;
        buf[0] = sc->sc_conf;
        return 1;
    case (UT_READ_INTERFACE << 8) | UR_GET_INTERFACE:
        if (len <= 0) return 0;
        buf[0] = 0;
        return 1;
    case (UT_WRITE_CLASS_DEVICE << 8) | UR_CLEAR_FEATURE:
    case (UT_WRITE_CLASS_DEVICE << 8) | UR_SET_FEATURE:
        return 0;
    case (UT_WRITE_CLASS_OTHER << 8) | UR_CLEAR_FEATURE:
        return root_clear_port_feature(sc, index, value);
    case (UT_WRITE_CLASS_OTHER << 8) | UR_SET_FEATURE:
        return root_set_port_feature(sc, index, value);
    case (UT_READ_CLASS_DEVICE << 8) | UR_GET_STATUS:
        if (len != 4) return -1;
        memset(buf, 0, 4);
        return 4;
    case (UT_READ_CLASS_DEVICE << 8) | UR_GET_DESCRIPTOR:
        return root_hub_descriptor(sc, value, buf, len);
    case (UT_READ_CLASS_OTHER << 8) | UR_GET_STATUS: {
        // A port status is exactly 4 bytes, so another length is an error, unlike the device
        // status above, which answers a short buffer with nothing.
        if (index < 1 || index > sc->sc_noport || len != 4) return -1;
        const uint32_t v = port_status(sc, index);
        usb_port_status_t ps;
        // Splits the register: 0x00010101 becomes status 0x0101 and change 0x0001. USETW stores
        // the bytes in USB order, so the record can be copied as it is.
        USETW(ps.wPortStatus, v & 0xffff);
        USETW(ps.wPortChange, v >> 16);
        memcpy(buf, &ps, 4);
        return 4;
    }
    default:
        return -1;
    }
}

usbd_status ohci_root_ctrl_start(struct usbd_xfer* xfer) {
    ohci_softc_t* sc = xfer2sc(xfer);
    if (sc->sc_dying) return USBD_IOERROR;
    const usb_device_request_t* req = &xfer->ux_request;
    int len = UGETW(req->wLength);
    // The answer may exceed neither the length in the request nor the transfer's own buffer:
    // wLength 255 with an 18-byte buffer gives 18.
    if (len > (int)xfer->ux_length) len = (int)xfer->ux_length;
    uint8_t* buf = len != 0 ? static_cast<uint8_t*>(KERNADDR(&xfer->ux_dmabuf, 0)) : nullptr;
    uint8_t scratch[64];
    if (buf == nullptr) buf = scratch;  // answers of zero length write nothing
    const int n = ohci_root_request(sc, req, buf, len);
    if (n < 0) {
        xfer->ux_status = USBD_IOERROR;
    } else {
        xfer->ux_actlen = (uint32_t)n;
        xfer->ux_status = USBD_NORMAL_COMPLETION;
    }
    // Completion runs under the lock, which is taken only now that the request, with any reset
    // wait, is finished.
    mutex_spin_enter(&sc->sc_lock);
    usb_transfer_complete(xfer);
    mutex_spin_exit(&sc->sc_lock);
    // The transfer is already complete at this point; its result travels in ux_status, and the
    // return value only says that it was accepted.
    return USBD_IN_PROGRESS;
}

// Nothing is left to abort, close or finish, because the start method completes each request it
// takes on before it returns.
void ohci_root_ctrl_abort(struct usbd_xfer*) {}
void ohci_root_ctrl_close(struct usbd_pipe*) {}
void ohci_root_ctrl_done(struct usbd_xfer*) {}

usbd_status ohci_root_intr_start(struct usbd_xfer* xfer);

usbd_status ohci_root_intr_transfer(struct usbd_xfer* xfer) {
    ohci_softc_t* sc = xfer2sc(xfer);
    mutex_spin_enter(&sc->sc_lock);
    usbd_status err = usb_insert_transfer(xfer);
    mutex_spin_exit(&sc->sc_lock);
    if (err != USBD_NORMAL_COMPLETION) return err;
    return ohci_root_intr_start(xfer->ux_pipe->up_qhead);
}

usbd_status ohci_root_intr_start(struct usbd_xfer* xfer) {
    ohci_softc_t* sc = xfer2sc(xfer);
    if (sc->sc_dying) return USBD_IOERROR;
    mutex_spin_enter(&sc->sc_lock);
    // There is nothing to start in hardware: the transfer waits here until the soft interrupt or
    // an abort takes it.
    sc->sc_intrxfer = xfer;
    mutex_spin_exit(&sc->sc_lock);
    return USBD_IN_PROGRESS;
}

// Takes no lock itself, so the caller must hold sc_lock, which guards sc_intrxfer. The pointer is
// dropped before completion so that the soft interrupt can't complete the same transfer again.
void ohci_root_intr_abort(struct usbd_xfer* xfer) {
    ohci_softc_t* sc = xfer2sc(xfer);
    if (sc->sc_intrxfer == xfer) sc->sc_intrxfer = nullptr;
    xfer->ux_status = USBD_CANCELLED;
    usb_transfer_complete(xfer);
}

void ohci_root_intr_close(struct usbd_pipe* pipe) {
    ohci_softc_t* sc = pipe2sc(pipe);
    sc->sc_intrxfer = nullptr;
}

void ohci_root_intr_done(struct usbd_xfer*) {}

}  // namespace

// Turns the ports' change bits into the hub's interrupt answer. With no transfer parked nothing is
// reported, but the changes stay in the port registers.
void ohci_rhsc_softint(void* v) {
    ohci_softc_t* sc = static_cast<ohci_softc_t*>(v);
    mutex_spin_enter(&sc->sc_lock);
    struct usbd_xfer* xfer = sc->sc_intrxfer;
    if (xfer != nullptr) {
        const int length = (int)xfer->ux_length;
        uint8_t* p = static_cast<uint8_t*>(KERNADDR(&xfer->ux_dmabuf, 0));
        if (length != 0) memset(p, 0, (size_t)length);
        // Bit 0 belongs to the hub itself and is left clear, so a buffer of length bytes has room
        // for 8 * length - 1 ports: 1 byte covers ports 1 to 7. A length of 0 gives -1 and the
        // loop doesn't run.
        int m = 8 * length - 1;
        if (m > sc->sc_noport) m = sc->sc_noport;
        for (int i = 1; i <= m; i++) {
            // Port 2 sets bit 2 of byte 0, value 0x04; port 9 would set bit 1 of byte 1.
            if ((port_status(sc, i) >> 16) != 0) p[i / 8] |= (uint8_t)(1 << (i % 8));
        }
        xfer->ux_actlen = (uint32_t)length;
        xfer->ux_status = USBD_NORMAL_COMPLETION;
        // A repeating pipe keeps its transfer at the head of the queue.
        if (!xfer->ux_pipe->up_repeat) sc->sc_intrxfer = nullptr;
        usb_transfer_complete(xfer);
    }
    mutex_spin_exit(&sc->sc_lock);
    // Armed on each run, with or without a transfer: ohci_rhsc_enable is called after hz ticks,
    // one second, which spaces out the interrupts of a port that keeps changing.
    callout_reset(&sc->sc_tmo_rhsc, hz, ohci_rhsc_enable, sc);
}

// The entries go by position, so their order must stay that of struct usbd_pipe_methods.
const struct usbd_pipe_methods ohci_root_ctrl_methods = {
    ohci_root_ctrl_transfer, ohci_root_ctrl_start, ohci_root_ctrl_abort,
    ohci_root_ctrl_close,    ohci_noop,            ohci_root_ctrl_done,
};
const struct usbd_pipe_methods ohci_root_intr_methods = {
    ohci_root_intr_transfer, ohci_root_intr_start, ohci_root_intr_abort,
    ohci_root_intr_close,    ohci_noop,            ohci_root_intr_done,
};
