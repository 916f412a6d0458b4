// The USB mouse: X, Y, a wheel, a Z axis or horizontal pan, up to 31
// buttons, absolute pointers and pens, found in the report descriptor at
// attach and read from every report.

#include "dev/usb/umsvar.h"

#include "dev/usb/usb_quirks.h"
#include "dev/usb/usbdivar.h"
#include "dev/wscons/wsmousevar.h"
#include "sys/errno.h"
#include "sys/pmf.h"
#include "sys/spl.h"
#include "sys/systm.h"

#define WSMOUSEIO_GTYPE 0x40045720UL
#define WSMOUSE_TYPE_USB 3
#define WSMOUSE_TYPE_TPANEL 6

namespace {

constexpr int kVendorGriffin = 0x077d;
constexpr int kProductPowerMate = 0x0410;
constexpr int kVendorMicrosoft = 0x045e;

// Digitizer switches that count as buttons, with their flag.
const struct {
    uint32_t usage;
    unsigned flag;
} digbut[] = {
    {HUD_TIP_SWITCH, UMS_TIP_SWITCH},
    {HUD_SEC_TIP_SWITCH, UMS_SEC_TIP_SWITCH},
    {HUD_BARREL_SWITCH, UMS_BARREL_SWITCH},
    {HUD_ERASER, UMS_ERASER},
};

int ums_enable(void* v);
int ums_ioctl(void* v, unsigned long cmd, void* data, int flag, struct lwp* l);
void ums_disable(void* v);


bool locate(struct ums_softc* sc, const void* desc, int size, uint32_t usage, struct hid_location* loc,
            uint32_t* flags) {
    return hid_locate(desc, size, usage, sc->sc_hdev.sc_report_id, hid_input, loc, flags) != 0;
}

int ums_enable(void* v) {
    struct ums_softc* sc = static_cast<struct ums_softc*>(v);
    if (sc->sc_dying) return EIO;
    if (sc->sc_enabled) return EBUSY;
    sc->sc_enabled = 1;
    sc->sc_buttons = 0;
    const int error = uhidev_open(&sc->sc_hdev);
    if (error != 0) sc->sc_enabled = 0;
    return error;
}

void ums_disable(void* v) {
    struct ums_softc* sc = static_cast<struct ums_softc*>(v);
    if (!sc->sc_enabled) return;
    sc->sc_enabled = 0;
    uhidev_close(&sc->sc_hdev);
}

int ums_ioctl(void* v, unsigned long cmd, void* data, int, struct lwp*) {
    struct ums_softc* sc = static_cast<struct ums_softc*>(v);
    if (cmd != WSMOUSEIO_GTYPE) return EPASSTHROUGH;
    *static_cast<unsigned int*>(data) = (sc->sc_flags & UMS_ABS) ? WSMOUSE_TYPE_TPANEL : WSMOUSE_TYPE_USB;
    return 0;
}

}  // namespace

const struct wsmouse_accessops ums_accessops = {ums_enable, ums_ioctl, ums_disable};

const char* ums_locate_fields(struct ums_softc* sc, const void* desc, int size, int vendor, int product,
                              unsigned* report_flags) {
    uint32_t flags;
    if (!locate(sc, desc, size, HID_USAGE2(HUP_GENERIC_DESKTOP, HUG_X), &sc->sc_loc_x, &flags))
        return "\n%s: mouse has no X report\n";
    switch (flags & (HIO_CONST | HIO_RELATIVE)) {
    case 0: sc->sc_flags |= UMS_ABS; break;
    case HIO_RELATIVE: break;
    default: *report_flags = flags; return "\n%s: X report 0x%04x not supported\n";
    }
    if (!locate(sc, desc, size, HID_USAGE2(HUP_GENERIC_DESKTOP, HUG_Y), &sc->sc_loc_y, &flags))
        return "\n%s: mouse has no Y report\n";
    switch (flags & (HIO_CONST | HIO_RELATIVE)) {
    case 0: sc->sc_flags |= UMS_ABS; break;
    case HIO_RELATIVE: break;
    default: *report_flags = flags; return "\n%s: Y report 0x%04x not supported\n";
    }

    // A wheel is Z (reversed: rolling forward is negative), and a Z axis
    // or pan beside it becomes W.
    struct hid_location* zloc = &sc->sc_loc_z;
    if (locate(sc, desc, size, HID_USAGE2(HUP_GENERIC_DESKTOP, HUG_WHEEL), &sc->sc_loc_z, &flags)) {
        if ((flags & HIO_RELATIVE) == HIO_RELATIVE) {
            sc->sc_flags |= UMS_Z;
            sc->sc_flags ^= UMS_REVZ;
            zloc = &sc->sc_loc_w;
        } else {
            aprint_verbose("\n%s: Wheel report 0x%04x not supported\n", device_xname(sc->sc_hdev.sc_dev),
                           static_cast<unsigned>(flags));
            sc->sc_loc_z.size = 0;
        }
    }
    if (locate(sc, desc, size, HID_USAGE2(HUP_GENERIC_DESKTOP, HUG_Z), zloc, &flags) ||
        locate(sc, desc, size, HID_USAGE2(HUP_CONSUMER, HUC_AC_PAN), zloc, &flags)) {
        if ((flags & HIO_RELATIVE) == HIO_RELATIVE) {
            sc->sc_flags |= (sc->sc_flags & UMS_Z) ? UMS_W : UMS_Z;
        } else {
            aprint_verbose("\n%s: Z report 0x%04x not supported\n", device_xname(sc->sc_hdev.sc_dev),
                           static_cast<unsigned>(flags));
            zloc->size = 0;
        }
    }

    // The Microsoft 2.4GHz transceivers describe Z at 0 but send it later.
    if (vendor == kVendorMicrosoft && (product == 0x071d || product == 0x071f)) {
        if ((sc->sc_flags & UMS_Z) && sc->sc_loc_z.pos == 0) sc->sc_loc_z.pos = 24;
        if ((sc->sc_flags & UMS_W) && sc->sc_loc_w.pos == 0) sc->sc_loc_w.pos = sc->sc_loc_z.pos + 8;
    }

    int i = 1;
    for (; i <= UMS_MAX_BUTTONS; i++)
        if (!locate(sc, desc, size, HID_USAGE2(HUP_BUTTON, i), &sc->sc_loc_btn[i - 1], nullptr)) break;
    sc->nbuttons = i - 1;
    if (hid_is_collection(desc, size, sc->sc_hdev.sc_report_id, HID_USAGE2(HUP_DIGITIZERS, HUD_PEN))) {
        for (const auto& d : digbut) {
            if (sc->nbuttons == UMS_MAX_BUTTONS) {
                aprint_normal_dev(sc->sc_hdev.sc_dev, "ran out of buttons\n");
                break;
            }
            if (locate(sc, desc, size, HID_USAGE2(HUP_DIGITIZERS, d.usage), &sc->sc_loc_btn[sc->nbuttons], nullptr)) {
                sc->nbuttons++;
                sc->sc_flags |= d.flag;
            }
        }
    }
    return nullptr;
}

void ums_intr(struct uhidev* addr, void* ibuf, unsigned len) {
    struct ums_softc* sc = reinterpret_cast<struct ums_softc*>(addr);
    const uint8_t* p = static_cast<const uint8_t*>(ibuf);
    const int n = static_cast<int>(len);
    const int dx = hid_get_data_len(p, n, &sc->sc_loc_x);
    int dy;
    unsigned int flags;
    if (sc->sc_flags & UMS_ABS) {
        flags = WSMOUSE_INPUT_ABSOLUTE_X | WSMOUSE_INPUT_ABSOLUTE_Y;
        dy = hid_get_data_len(p, n, &sc->sc_loc_y);
    } else {
        flags = 0;
        dy = -hid_get_data_len(p, n, &sc->sc_loc_y);
    }
    int dz = hid_get_data_len(p, n, &sc->sc_loc_z);
    if (sc->sc_flags & UMS_REVZ) dz = -dz;
    const int dw = hid_get_data_len(p, n, &sc->sc_loc_w);

    uint32_t buttons = 0;
    for (int i = 0; i < sc->nbuttons; i++) {
        if (!hid_get_data_len(p, n, &sc->sc_loc_btn[i])) continue;
        // HID's right button (2) is the layer's bit 2, the middle (3) bit 1.
        const int bit = i == 1 ? 2 : i == 2 ? 1 : i;
        buttons |= 1u << bit;
    }
    if (dx == 0 && dy == 0 && dz == 0 && dw == 0 && buttons == sc->sc_buttons) return;
    sc->sc_buttons = buttons;
    if (sc->sc_wsmousedev == nullptr) return;
    const int s = spltty();
    wsmouse_input(sc->sc_wsmousedev, buttons, dx, dy, dz, dw, flags);
    splx(s);
}

namespace {

int ums_match(device_t, struct cfdata*, void* aux) {
    struct uhidev_attach_arg* uha = static_cast<struct uhidev_attach_arg*>(aux);
    if (uha->uiaa->vendor == kVendorGriffin && uha->uiaa->product == kProductPowerMate) return UMATCH_NONE;
    void* desc;
    int size;
    uhidev_get_report_desc(uha->parent, &desc, &size);
    const uint8_t id = static_cast<uint8_t>(uha->reportid);
    if (!hid_is_collection(desc, size, id, HID_USAGE2(HUP_GENERIC_DESKTOP, HUG_MOUSE)) &&
        !hid_is_collection(desc, size, id, HID_USAGE2(HUP_GENERIC_DESKTOP, HUG_POINTER)) &&
        !hid_is_collection(desc, size, id, HID_USAGE2(HUP_DIGITIZERS, HUD_PEN)))
        return UMATCH_NONE;
    return UMATCH_IFACECLASS;
}

void ums_attach(device_t, device_t self, void* aux) {
    struct ums_softc* sc = static_cast<struct ums_softc*>(device_private(self));
    struct uhidev_attach_arg* uha = static_cast<struct uhidev_attach_arg*>(aux);
    aprint_naive("\n");
    sc->sc_hdev.sc_dev = self;
    sc->sc_hdev.sc_parent = uha->parent;
    sc->sc_hdev.sc_report_id = static_cast<uint8_t>(uha->reportid);
    sc->sc_hdev.sc_intr = ums_intr;
    const uint32_t quirks = usbd_get_quirks(uha->parent->sc_udev)->uq_flags;
    if (quirks & UQ_MS_REVZ) sc->sc_flags |= UMS_REVZ;
    if (quirks & UQ_SPUR_BUT_UP) sc->sc_flags |= UMS_SPUR_BUT_UP;

    void* desc;
    int size;
    uhidev_get_report_desc(uha->parent, &desc, &size);
    const bool digitizer =
        hid_is_collection(desc, size, sc->sc_hdev.sc_report_id, HID_USAGE2(HUP_DIGITIZERS, HUD_PEN)) != 0;
    if (!pmf_device_register(self, nullptr, nullptr)) aprint_error_dev(self, "couldn't establish power handler\n");

    unsigned bad = 0;
    if (const char* why = ums_locate_fields(sc, desc, size, uha->uiaa->vendor, uha->uiaa->product, &bad)) {
        aprint_error(why, device_xname(self), bad);
        return;
    }
    const unsigned f = sc->sc_flags;
    aprint_normal(": %d button%s%s%s%s%s%s%s%s%s\n", sc->nbuttons, sc->nbuttons == 1 ? "" : "s",
                  (f & UMS_W) ? ", W" : "", (f & UMS_Z) ? " and Z dir" : "", (f & UMS_W) ? "s" : "",
                  digitizer ? " digitizer" : "", (f & UMS_TIP_SWITCH) ? ", tip" : "",
                  (f & UMS_SEC_TIP_SWITCH) ? ", sec tip" : "", (f & UMS_BARREL_SWITCH) ? ", barrel" : "",
                  (f & UMS_ERASER) ? ", eraser" : "");

    struct wsmousedev_attach_args a = {&ums_accessops, sc};
    sc->sc_wsmousedev = config_found(self, &a, wsmousedevprint);
}

int ums_activate(device_t self, int act) {
    struct ums_softc* sc = static_cast<struct ums_softc*>(device_private(self));
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    sc->sc_dying = 1;
    return 0;
}

void ums_childdet(device_t self, device_t child) {
    struct ums_softc* sc = static_cast<struct ums_softc*>(device_private(self));
    if (sc->sc_wsmousedev == child) sc->sc_wsmousedev = nullptr;
}

int ums_detach(device_t self, int flags) {
    struct ums_softc* sc = static_cast<struct ums_softc*>(device_private(self));
    int rv = 0;
    if (sc->sc_wsmousedev != nullptr) rv = config_detach(sc->sc_wsmousedev, flags);
    pmf_device_deregister(self);
    return rv;
}

}  // namespace

struct cfattach ums_ca = {
    "ums", {}, sizeof(struct ums_softc), DEVF_PRIV_ALLOC, ums_match, ums_attach, ums_detach, ums_activate, nullptr,
    ums_childdet,
};
