// The usbverbose module: vendor and product names behind the name hooks.
// Until it is loaded the hooks are stubs that ask for it.

#include "dev/usb/usb_verbose.h"

#include "kern/kern_module_standin.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/systm.h"

// Looks up USB vendor and product names through two function pointers that start out at stubs. A
// stub call tries to load the module; usbverbose_modcmd then points both hooks at the table scans
// and sets the loaded flag, and the stub passes its call on through the new hook. Unloading puts
// the saved hooks back. If the load fails or no entry matches, the caller's buffer stays as it
// was.
int usb_verbose_loaded = 0;
void (*get_usb_vendor)(char* buf, size_t len, uint16_t vendor) = get_usb_vendor_stub;
void (*get_usb_product)(char* buf, size_t len, uint16_t vendor, uint16_t product) = get_usb_product_stub;

namespace {
void (*saved_usb_vendor)(char*, size_t, uint16_t);
void (*saved_usb_product)(char*, size_t, uint16_t, uint16_t);
}  // namespace

// 1 when automatic loading is off, else the module system's result (which
// asks the security models about the load).
int usb_load_verbose(void) {
    if (usb_verbose_loaded) return 0;
    if (!module_autoload_on) return 1;
    return module_autoload("usbverbose", MODULE_CLASS_MISC);
}

void get_usb_vendor_stub(char* buf, size_t len, uint16_t vendor) {
    (void)usb_load_verbose();
    // The second test stops the stub from calling itself without end should the hook still point
    // here.
    if (usb_verbose_loaded && get_usb_vendor != get_usb_vendor_stub) get_usb_vendor(buf, len, vendor);
}

void get_usb_product_stub(char* buf, size_t len, uint16_t vendor, uint16_t product) {
    (void)usb_load_verbose();
    if (usb_verbose_loaded && get_usb_product != get_usb_product_stub) get_usb_product(buf, len, vendor, product);
}

void get_usb_vendor_real(char* buf, size_t len, uint16_t vendor) {
    for (size_t i = 0; i < usb_nvendors; i++) {
        if (usb_vendors[i].vendor == vendor) {
            // Truncates a long name to len - 1 characters and terminates it.
            strlcpy(buf, usb_vendors[i].vendorname, len);
            return;
        }
    }
}

void get_usb_product_real(char* buf, size_t len, uint16_t vendor, uint16_t product) {
    for (size_t i = 0; i < usb_nproducts; i++) {
        if (usb_products[i].vendor == vendor && usb_products[i].product == product) {
            strlcpy(buf, usb_products[i].productname, len);
            return;
        }
    }
}

int usbverbose_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
        // Whatever the hooks held before loading is kept, so that MODULE_CMD_FINI can restore
        // exactly that.
        saved_usb_vendor = get_usb_vendor;
        saved_usb_product = get_usb_product;
        get_usb_vendor = get_usb_vendor_real;
        get_usb_product = get_usb_product_real;
        usb_verbose_loaded = 1;
        return 0;
    case MODULE_CMD_FINI:
        get_usb_vendor = saved_usb_vendor;
        get_usb_product = saved_usb_product;
        usb_verbose_loaded = 0;
        return 0;
    default:
        return ENOTTY;
    }
}

const modinfo_t modinfo_usbverbose = {MODULE_API_VERSION, MODULE_CLASS_MISC, usbverbose_modcmd, "usbverbose",
                                      nullptr};
