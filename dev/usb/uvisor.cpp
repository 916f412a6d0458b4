// Palm OS handhelds: the serial channels a Visor or a Palm OS 4 device
// describes in its connection record become ucom ports (up to 8).

#include "dev/usb/uvisorvar.h"

#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {

// Attach sends kReqGetConnectionInfo to a Visor or kReqGetPalmInfo to a Palm OS 4 device, then
// kReqBytesAvailable; uvisor_close sends kReqCloseNotification. All four are sent with
// kReadVendorEndpoint as the request type.
constexpr uint8_t kReqBytesAvailable = 1, kReqCloseNotification = 2, kReqGetConnectionInfo = 3,
                  kReqGetPalmInfo = 4;
constexpr uint8_t kReadVendorEndpoint = 0xc2;
constexpr uint32_t kTimeout = 5000;
// Eight entries fill either record exactly: 2 bytes of count plus 8 * 2 is 18, and a 4-byte header
// plus 8 * 8 is 68. Raising UVISOR_MAX_CONN without these would make uvisor_parse read past its
// copy.
constexpr unsigned kVisorInfoLen = 18, kPalmInfoLen = 68;

// The flag picks both the request that attach sends and the layout uvisor_parse expects. An entry
// with flags 0 still matches, but attach then refuses it.
constexpr struct uvisor_type uvisor_devs[] = {
    {0x082d, 0x0100, UVISOR_FLAG_VISOR},  // Handspring Visor
    {0x082d, 0x0200, UVISOR_FLAG_PALM4},  // Handspring Treo
    {0x082d, 0x0300, UVISOR_FLAG_PALM4},  // Handspring Treo 600
    {0x0830, 0x0001, UVISOR_FLAG_PALM4},  // Palm m500
    {0x0830, 0x0002, UVISOR_FLAG_PALM4},  // Palm m505
    {0x0830, 0x0003, UVISOR_FLAG_PALM4},  // Palm m515
    {0x0830, 0x0020, UVISOR_FLAG_PALM4},  // Palm i705
    {0x0830, 0x0040, UVISOR_FLAG_PALM4},  // Palm m125
    {0x0830, 0x0050, UVISOR_FLAG_PALM4},  // Palm m130
    {0x0830, 0x0031, UVISOR_FLAG_PALM4},  // Palm Tungsten Z
    {0x0830, 0x0060, UVISOR_FLAG_PALM4},  // Palm Tungsten T
    {0x0830, 0x0061, UVISOR_FLAG_PALM4},  // Palm Zire 31
    {0x0830, 0x0070, UVISOR_FLAG_PALM4},  // Palm Zire
    {0x054c, 0x0066, UVISOR_FLAG_PALM4},  // Sony Clie v4.0
    {0x054c, 0x009a, UVISOR_FLAG_PALM4},  // Sony Clie v4.1
    {0x054c, 0x0095, UVISOR_FLAG_PALM4},  // Sony Clie s360
    {0x054c, 0x00da, UVISOR_FLAG_PALM4},  // Sony Clie nx60
    {0x054c, 0x0038, 0},                  // Sony Clie v3.5
};

// Returns a pointer into the static table, or null for an unlisted pair. uvisor_attach uses the
// result untested because uvisor_match has already accepted the same pair.
const struct uvisor_type* uvisor_lookup(int vendor, int product) {
    for (const auto& d : uvisor_devs)
        if (d.vendor == vendor && d.product == product) return &d;
    return nullptr;
}

// A short answer counts as success and its length is not reported. The caller that needs the
// length, uvisor_attach reading the record, therefore builds its request by hand.
usbd_status vendor_read(usbd_device_handle dev, uint8_t request, uint16_t index, void* buf, uint16_t len) {
    usb_device_request_t req;
    req.bmRequestType = kReadVendorEndpoint;
    req.bRequest = request;
    USETW(req.wValue, 0);
    USETW(req.wIndex, index);
    USETW(req.wLength, len);
    return usbd_do_request_flags(dev, &req, buf, USBD_SHORT_XFER_OK, nullptr, kTimeout);
}

void uvisor_close(void* addr, int) {
    auto* sc = static_cast<struct uvisor_softc*>(addr);
    // Once the unit is marked dying the device may be gone, so no request is sent to it.
    if (sc->sc_dying) return;
    uint8_t scratch[kVisorInfoLen];
    (void)vendor_read(sc->sc_udev, kReqCloseNotification, 0, scratch, sizeof scratch);
}

// The initialiser is positional: uvisor_close has to stay in the slot that ucom calls on close.
const struct ucom_methods uvisor_methods = {nullptr, nullptr, nullptr, nullptr, nullptr, uvisor_close, nullptr,
                                            nullptr};

// The bulk endpoints of interface 0 numbered `port`, by direction.
void count_endpoints(usbd_interface_handle iface, int port, int* in, int* out) {
    *in = *out = 0;
    // Without a descriptor both counts stay 0, which uvisor_attach_ports rejects as a port without
    // proper endpoints.
    const usb_interface_descriptor_t* id = usbd_get_interface_descriptor(iface);
    for (int i = 0; id != nullptr && i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor_t* ed = usbd_interface2endpoint_descriptor(iface, static_cast<uint8_t>(i));
        if (ed == nullptr) break;
        // The comparison uses the endpoint number without its direction bit, so for port 2 both
        // address 0x82 (in) and 0x02 (out) qualify.
        if (UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK || UE_GET_ADDR(ed->bEndpointAddress) != port) continue;
        if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN) ++*in;
        else ++*out;
    }
}

int uvisor_match(device_t, struct cfdata*, void* aux) {
    auto* uaa = static_cast<struct usb_attach_arg*>(aux);
    return uvisor_lookup(uaa->vendor, uaa->product) != nullptr ? UMATCH_VENDOR_PRODUCT : UMATCH_NONE;
}

// Port i and sc_subdevs[i] share an index. A port that is skipped leaves its slot null and still
// counts in sc_numcon, so code walking the slots must test each one. The caller's uca is reused
// for every port, with only the four per-port fields rewritten.
void uvisor_attach_ports(struct uvisor_softc* sc, const uint8_t* info, unsigned got, struct ucom_attach_args* uca) {
    const struct uvisor_ports ports = uvisor_parse(sc->sc_flags, info, got);
    sc->sc_numcon = ports.count;
    for (unsigned i = 0; i < ports.count; i++) {
        const struct uvisor_port& p = ports.port[i];
        uca->ucaa_portno = p.portno;
        uca->ucaa_bulkin = p.bulkin;
        uca->ucaa_bulkout = p.bulkout;
        uca->ucaa_info = p.info;
        if ((sc->sc_flags & UVISOR_FLAG_VISOR) != 0) {
            int in, out;
            count_endpoints(sc->sc_iface, p.portno, &in, &out);
            // A Visor record gives just a port number, from which both addresses are made, so the
            // interface must really have one bulk endpoint each way under that number.
            if (in != 1 || out != 1) {
                aprint_error_dev(sc->sc_dev, "no proper endpoints for port %d (%d,%d)\n", p.portno, in, out);
                continue;
            }
        }
        sc->sc_subdevs[i] = config_found_sm_loc(sc->sc_dev, "ucombus", nullptr, uca, ucomprint, ucomsubmatch);
    }
}

void uvisor_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct uvisor_softc*>(device_private(self));
    auto* uaa = static_cast<struct usb_attach_arg*>(aux);
    // Both handles are stored before anything can fail, because uvisor_detach uses them even when
    // attach gave up early.
    sc->sc_dev = self;
    sc->sc_udev = uaa->device;
    aprint_naive("\n");
    aprint_normal("\n");
    char* devinfo = usbd_devinfo_alloc(uaa->device, 0);
    aprint_normal_dev(self, "%s\n", devinfo);
    usbd_devinfo_free(devinfo);
    usbd_status err = usbd_set_config_index(sc->sc_udev, 0, 1);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error("\n%s: failed to set configuration, err=%s\n", device_xname(self), usbd_errstr(err));
        // Attach has no return value, so a failure is recorded by marking the unit dying.
        sc->sc_dying = 1;
        return;
    }
    err = usbd_device2interface_handle(sc->sc_udev, 0, &sc->sc_iface);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error("\n%s: failed to get interface, err=%s\n", device_xname(self), usbd_errstr(err));
        sc->sc_dying = 1;
        return;
    }
    sc->sc_flags = uvisor_lookup(uaa->vendor, uaa->product)->flags;
    if ((sc->sc_flags & (UVISOR_FLAG_VISOR | UVISOR_FLAG_PALM4)) == 0) {
        aprint_error_dev(self, "init failed, device type is neither visor nor palm\n");
        sc->sc_dying = 1;
        return;
    }
    struct ucom_attach_args uca;
    // This is the part common to all ports; uvisor_attach_ports fills in the rest. ucaa_arg is
    // what uvisor_close gets back as its first argument.
    libkern::memset(&uca, 0, sizeof uca);
    uca.ucaa_ibufsize = 64;
    uca.ucaa_ibufsizepad = 64;
    uca.ucaa_obufsize = 1024;
    uca.ucaa_opkthdrlen = 0;
    uca.ucaa_device = sc->sc_udev;
    uca.ucaa_iface = sc->sc_iface;
    uca.ucaa_methods = &uvisor_methods;
    uca.ucaa_arg = sc;

    // Zeroed: a short answer leaves the rest of the record empty.
    uint8_t info[kPalmInfoLen] = {};
    int got = 0;
    const bool visor = (sc->sc_flags & UVISOR_FLAG_VISOR) != 0;
    const uint8_t req = visor ? kReqGetConnectionInfo : kReqGetPalmInfo;
    const uint16_t len = visor ? kVisorInfoLen : kPalmInfoLen;
    usb_device_request_t r;
    r.bmRequestType = kReadVendorEndpoint;
    r.bRequest = req;
    USETW(r.wValue, 0);
    USETW(r.wIndex, 0);
    USETW(r.wLength, len);
    err = usbd_do_request_flags(sc->sc_udev, &r, info, USBD_SHORT_XFER_OK, &got, kTimeout);
    if (err == USBD_NORMAL_COMPLETION) {
        uint8_t avail[2];
        // The two bytes are not looked at. Only the status matters, and a failure here ends the
        // attach just as a failed record request does.
        err = vendor_read(sc->sc_udev, kReqBytesAvailable, 5, avail, sizeof avail);
    }
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "init failed, %s\n", usbd_errstr(err));
        sc->sc_dying = 1;
        return;
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, sc->sc_dev);
    // A negative length would turn into a huge unsigned one, so it is passed as 0 and the record
    // then describes no ports.
    uvisor_attach_ports(sc, info, got > 0 ? static_cast<unsigned>(got) : 0, &uca);
}

int uvisor_detach(device_t self, int flags) {
    auto* sc = static_cast<struct uvisor_softc*>(device_private(self));
    // Set before the children go, so that a close caused by their detaching sends nothing to the
    // device.
    sc->sc_dying = 1;
    int rv = 0;
    // Each child is tried even after one has failed, and the error bits are ORed together. A
    // detached child is cleared from its slot through uvisor_childdet.
    for (device_t& d : sc->sc_subdevs)
        if (d != nullptr) rv |= config_detach(d, flags);
    if (sc->sc_udev != nullptr) usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, sc->sc_dev);
    return rv;
}

int uvisor_activate(device_t self, int act) {
    auto* sc = static_cast<struct uvisor_softc*>(device_private(self));
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    sc->sc_dying = 1;
    return 0;
}

// Forgets a child that has gone, so that uvisor_detach does not detach it a second time.
void uvisor_childdet(device_t self, device_t child) {
    auto* sc = static_cast<struct uvisor_softc*>(device_private(self));
    for (device_t& d : sc->sc_subdevs)
        if (d == child) d = nullptr;
}

const char* visor_function(uint8_t id) {
    switch (id) {
    case 0: return "Generic";
    case 1: return "Debugger";
    case 2: return "HotSync";
    case 4: return "Remote File System";
    default: return "unknown";
    }
}

}  // namespace

struct uvisor_ports uvisor_parse(int flags, const uint8_t* info, unsigned got) {
    // Fields past what the device answered read 0.
    uint8_t r[kPalmInfoLen] = {};
    libkern::memcpy(r, info, got < sizeof r ? got : sizeof r);
    struct uvisor_ports out = {};
    if ((flags & UVISOR_FLAG_VISOR) != 0) {
        // The count is little-endian: bytes 02 00 mean 2. It comes from the device, so it is cut
        // to the size of the port array before use.
        unsigned n = static_cast<unsigned>(r[0] | r[1] << 8);
        if (n > UVISOR_MAX_CONN) n = UVISOR_MAX_CONN;
        out.count = n;
        for (unsigned i = 0; i < n; i++) {
            const uint8_t fn = r[2 + 2 * i], port = r[3 + 2 * i];
            // The record 01 00 02 03 has one entry with function 2 and port 3, which gives port
            // number 3, bulk in 0x83, bulk out 3 and "HotSync".
            out.port[i] = {port, port | 0x80, port, visor_function(fn)};
        }
        return out;
    }
    if ((flags & UVISOR_FLAG_PALM4) == 0) return out;
    unsigned n = r[0];
    if (n > UVISOR_MAX_CONN) n = UVISOR_MAX_CONN;
    out.count = n;
    // When set, the two directions have their own endpoint numbers, packed in one byte with the in
    // endpoint in the high half: 0x21 gives bulk in 0x82 and bulk out 0x01. Otherwise both use the
    // entry's port byte. The port number reported is the entry's index in either case.
    const bool differ = r[1] != 0;
    for (unsigned i = 0; i < n; i++) {
        const uint8_t* e = &r[4 + 8 * i];
        const uint8_t port = e[4], epinfo = e[5];
        if (differ)
            out.port[i] = {static_cast<int>(i), (epinfo >> 4) | 0x80, epinfo & 0x0f, "sync"};
        else
            out.port[i] = {static_cast<int>(i), port | 0x80, port, "sync"};
    }
    return out;
}

struct cfattach uvisor_ca = {
    "uvisor", {}, sizeof(struct uvisor_softc), DEVF_PRIV_ALLOC, uvisor_match, uvisor_attach, uvisor_detach,
    uvisor_activate, nullptr, uvisor_childdet,
};
