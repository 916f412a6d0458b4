// Vendor and product names for attach messages: hooks that the
// "usbverbose" module fills with table lookups while it is loaded.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/module.h"

struct usb_vendor {
    uint16_t vendor;
    const char* vendorname;
};
struct usb_product {
    uint16_t vendor;
    uint16_t product;
    const char* productname;
};
extern const struct usb_vendor usb_vendors[];
extern const size_t usb_nvendors;
extern const struct usb_product usb_products[];
extern const size_t usb_nproducts;

// Each leaves the buffer as it is when it knows no name.
extern void (*get_usb_vendor)(char* buf, size_t len, uint16_t vendor);
extern void (*get_usb_product)(char* buf, size_t len, uint16_t vendor, uint16_t product);
void get_usb_vendor_stub(char* buf, size_t len, uint16_t vendor);
void get_usb_product_stub(char* buf, size_t len, uint16_t vendor, uint16_t product);
void get_usb_vendor_real(char* buf, size_t len, uint16_t vendor);
void get_usb_product_real(char* buf, size_t len, uint16_t vendor, uint16_t product);
extern int usb_verbose_loaded;

int usb_load_verbose(void);
int usbverbose_modcmd(modcmd_t cmd, void* arg);
extern const modinfo_t modinfo_usbverbose;
