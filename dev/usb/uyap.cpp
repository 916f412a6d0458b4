// The YAP phone handset without its program: a whole-device driver that
// loads the program and lets the handset restart as another product.

#include "dev/usb/ezload.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdivar.h"
#include "sys/device.h"
#include "sys/systm.h"

extern const struct ezdata* uyap_firmwares[];

namespace {

constexpr int kVendorSiliconPortals = 0x1527;
constexpr int kProductYapNoFirmware = 0x0200;

struct uyap_softc {
    device_t sc_dev;
};

}  // namespace

int uyap_match(device_t, struct cfdata*, void* aux) {
    const struct usb_attach_arg* uaa = static_cast<struct usb_attach_arg*>(aux);
    if (uaa->vendor == kVendorSiliconPortals && uaa->product == kProductYapNoFirmware) return UMATCH_VENDOR_PRODUCT;
    return UMATCH_NONE;
}

void uyap_attach(device_t, device_t self, void* aux) {
    struct uyap_softc* sc = static_cast<struct uyap_softc*>(device_private(self));
    struct usb_attach_arg* uaa = static_cast<struct usb_attach_arg*>(aux);
    sc->sc_dev = self;

    aprint_naive("\n");
    aprint_normal("\n");
    char* devinfo = usbd_devinfo_alloc(uaa->device, 0);
    aprint_normal_dev(self, "%s\n", devinfo);
    usbd_devinfo_free(devinfo);

    aprint_verbose_dev(self, "downloading firmware\n");
    const usbd_status err = ezload_downloads_and_reset(uaa->device, uyap_firmwares);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "download ezdata error: %s\n", usbd_errstr(err));
        return;
    }
    // The handset drops off the bus by itself when its program starts.
    aprint_verbose_dev(self, "firmware download complete, disconnecting.\n");
}

int uyap_detach(device_t, int) { return 0; }

int uyap_activate(device_t, int) { return 0; }

struct cfattach uyap_ca = {
    "uyap", {}, sizeof(struct uyap_softc), DEVF_PRIV_ALLOC, uyap_match, uyap_attach, uyap_detach, uyap_activate,
    nullptr, nullptr,
};
