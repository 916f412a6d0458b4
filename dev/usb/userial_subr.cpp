// The status pipe of the vendor-protocol serial adapter drivers.

#include "dev/usb/userial_subr.h"

#include "dev/usb/ucomvar.h"
#include "dev/usb/usbdivar.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/systm.h"

void userial_attach_banner(device_t self, usbd_device_handle dev) {
    aprint_naive("\n");
    aprint_normal("\n");
    char* devinfo = usbd_devinfo_alloc(dev, 0);
    aprint_normal_dev(self, "%s\n", devinfo);
    usbd_devinfo_free(devinfo);
}

bool userial_data_endpoints(device_t self, int bulkin, int bulkout) {
    if (bulkin == -1) {
        aprint_error_dev(self, "Could not find data bulk in\n");
        return false;
    }
    if (bulkout == -1) {
        aprint_error_dev(self, "Could not find data bulk out\n");
        return false;
    }
    return true;
}

int userial_activate(int act, bool& dying) {
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    dying = true;
    return 0;
}

bool userial_status_open(userial_status_pipe& sp, void* priv, usbd_callback cb) {
    if (sp.number == -1 || sp.pipe != nullptr) return true;
    sp.buf = static_cast<uint8_t*>(kmem_alloc(static_cast<size_t>(sp.size), KM_SLEEPOK));
    const usbd_status err = usbd_open_pipe_intr(sp.iface, static_cast<uint8_t>(sp.number), USBD_SHORT_XFER_OK,
                                                &sp.pipe, priv, sp.buf, static_cast<uint32_t>(sp.size), cb,
                                                USBD_DEFAULT_INTERVAL);
    if (err == USBD_NORMAL_COMPLETION) return true;
    kmem_free(sp.buf, static_cast<size_t>(sp.size));
    sp.buf = nullptr;
    sp.pipe = nullptr;
    return false;
}

void userial_status_close(userial_status_pipe& sp, const char* name) {
    if (sp.pipe == nullptr) return;
    usbd_status err = usbd_abort_pipe(sp.pipe);
    if (err != USBD_NORMAL_COMPLETION) printf("%s: abort interrupt pipe failed: %s\n", name, usbd_errstr(err));
    err = usbd_close_pipe(sp.pipe);
    if (err != USBD_NORMAL_COMPLETION) printf("%s: close interrupt pipe failed: %s\n", name, usbd_errstr(err));
    kmem_free(sp.buf, static_cast<size_t>(sp.size));
    sp.buf = nullptr;
    sp.pipe = nullptr;
}

uint32_t userial_status_done(userial_status_pipe& sp, usbd_xfer_handle xfer, usbd_status status, bool dying) {
    if (dying) return 0;
    if (status != USBD_NORMAL_COMPLETION) {
        if (status != USBD_NOT_STARTED && status != USBD_CANCELLED) (void)usbd_clear_endpoint_stall_async(sp.pipe);
        return 0;
    }
    uint32_t count = 0;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    return count;
}

void userial_status_changed(device_t child) {
    if (child != nullptr) ucom_status_change(static_cast<struct ucom_softc*>(device_private(child)));
}
