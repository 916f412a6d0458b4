// The device quirk table, first match wins.

#include "dev/usb/usb_quirks.h"

#include "dev/usb/usbdi.h"

namespace {
// Classifies a device by comparing its descriptor with a constant table whose last row is all
// zeros. Hit or miss, usbd_find_quirk returns a pointer into that table, so callers get flags to
// test and nothing to release. Because the walk stops at the first fit, a row for one product has
// to stand above a row that covers its whole vendor. The wildcard works for product and release,
// not for vendor.
constexpr uint16_t ANY = USB_QUIRK_ANY;
}  // namespace

// A record with no flag set. usbd_new_device points ud_quirks here, so the pointer can be followed
// before a table lookup has been made.
const struct usbd_quirks usbd_no_quirk = {0};

// One row per device; a device with two quirks has them in one row (a
// second row for it would never be reached).
const struct usbd_quirk_entry usb_quirks[] = {
    {0x051d, 0x0002, ANY, {UQ_HID_IGNORE}},
    {0x0764, 0x0501, ANY, {UQ_HID_IGNORE}},
    {0x0463, 0x0001, ANY, {UQ_HID_IGNORE}},
    {0x0463, ANY, ANY, {UQ_HID_IGNORE}},
    {0x04d8, 0x0032, ANY, {UQ_HID_IGNORE}},
    {0x09ae, ANY, ANY, {UQ_HID_IGNORE}},
    {0x1781, 0x083f, ANY, {UQ_HID_IGNORE}},
    {0x040b, 0x2201, ANY, {UQ_HID_IGNORE}},
    {0x0458, 0x0001, 0x0100, {UQ_BUS_POWERED}},
    {0x1608, 0x0001, 0x0094, {UQ_SWAP_UNICODE}},
    {0x04fa, 0x4201, 0x00a2, {UQ_BAD_ADC | UQ_AU_NO_XU}},
    {0x04d2, 0x0070, 0x0103, {UQ_BAD_ADC}},
    {0x04d2, 0xff05, 0x0000, {UQ_BAD_AUDIO}},
    {0x054c, 0x0154, 0x0000, {UQ_BAD_AUDIO}},
    {0x054c, 0x0155, 0x0000, {UQ_BAD_AUDIO}},
    {0x0471, 0x0311, ANY, {UQ_BAD_AUDIO}},
    {0x046d, 0x08b1, 0x0000, {UQ_BAD_AUDIO}},
    {0x046d, 0x08b2, 0x0000, {UQ_BAD_AUDIO}},
    {0x046d, 0x08f0, 0x0100, {UQ_BAD_ADC}},
    {0x05c7, 0x2011, 0x0110, {UQ_SPUR_BUT_UP}},
    {0x0566, 0x2802, 0x0001, {UQ_SPUR_BUT_UP}},
    {0x0870, 0x0001, 0x0100, {UQ_ASSUME_CM_OVER_DATA}},
    {0x0474, 0x0701, 0x0000, {UQ_ASSUME_CM_OVER_DATA}},
    {0x22b8, 0x2822, 0x0001, {UQ_ASSUME_CM_OVER_DATA}},
    {0x0734, 0x4905, 0x0100, {UQ_ASSUME_CM_OVER_DATA}},
    {0x0681, 0x0034, 0x0000, {UQ_ASSUME_CM_OVER_DATA}},
    {0x0562, 0x0001, 0x0009, {UQ_AU_NO_FRAC}},
    {0x1527, 0x0201, 0x0100, {UQ_AU_INP_ASYNC}},
    {0x0680, 0x0100, 0x0101, {UQ_AU_INP_ASYNC}},
    {0x047f, 0x0ca1, 0x0004, {UQ_AU_INP_ASYNC}},
    {0x03f0, 0x0004, ANY, {UQ_BROKEN_BIDIR}},
    {0x03f0, 0x0104, ANY, {UQ_BROKEN_BIDIR}},
    {0x03f0, 0x0204, ANY, {UQ_BROKEN_BIDIR}},
    {0x03f0, 0x0304, ANY, {UQ_BROKEN_BIDIR}},
    {0x03f0, 0x0404, ANY, {UQ_BROKEN_BIDIR}},
    {0x03f0, 0x0504, ANY, {UQ_BROKEN_BIDIR}},
    {0x03f0, 0x0604, ANY, {UQ_BROKEN_BIDIR}},
    {0x03f0, 0x0804, ANY, {UQ_BROKEN_BIDIR}},
    {0x03f0, 0x1104, ANY, {UQ_BROKEN_BIDIR}},
    {0x0e8d, 0x3329, ANY, {UQ_NO_UNION_NRM}},
    {0x0409, 0xefbe, ANY, {UQ_BROKEN_BIDIR}},
    {0x0409, 0xbef4, ANY, {UQ_BROKEN_BIDIR}},
    {0x0409, 0xf0be, ANY, {UQ_BROKEN_BIDIR}},
    {0x0409, 0xf1be, ANY, {UQ_BROKEN_BIDIR}},
    {0x03f0, 0x0212, ANY, {UQ_BROKEN_BIDIR}},
    {0x05ac, 0x020f, ANY, {UQ_APPLE_ISO}},
    {0x05ac, 0x0215, ANY, {UQ_APPLE_ISO}},
    {0x05ac, 0x1290, ANY, {UQ_HID_IGNORE | UQ_BAD_AUDIO}},
    {0x05ac, 0x1291, ANY, {UQ_HID_IGNORE | UQ_BAD_AUDIO}},
    {0x05ac, 0x129e, ANY, {UQ_HID_IGNORE | UQ_BAD_AUDIO}},
    {0x05ac, 0x1292, ANY, {UQ_HID_IGNORE | UQ_BAD_AUDIO}},
    {0x05ac, 0x1294, ANY, {UQ_HID_IGNORE | UQ_BAD_AUDIO}},
    {0x1004, 0x6000, ANY, {UQ_ASSUME_CM_OVER_DATA}},
    {0x05c6, 0x3196, ANY, {UQ_ASSUME_CM_OVER_DATA}},
    {0x106c, 0x3714, ANY, {UQ_ASSUME_CM_OVER_DATA}},
    {0x0803, 0x3095, ANY, {UQ_LOST_CS_DESC}},
    {0, 0, 0, {0}},
};
// The array size counts the terminating row, hence the minus one. The assertion below pins the
// same sum at 56, so adding or removing a row means changing that number too.
const unsigned usb_nquirks = sizeof(usb_quirks) / sizeof(usb_quirks[0]) - 1;
static_assert(sizeof(usb_quirks) / sizeof(usb_quirks[0]) - 1 == 56);

// The result is never null: with no fit, t comes to rest on the zero row and its empty flags are
// returned.
const struct usbd_quirks* usbd_find_quirk(const usb_device_descriptor_t* d) {
    const uint16_t vendor = UGETW(d->idVendor), product = UGETW(d->idProduct), release = UGETW(d->bcdDevice);
    const struct usbd_quirk_entry* t = usb_quirks;
    // Vendor 0 ends the table, so no real row may use it.
    for (; t->idVendor != 0; t++) {
        // For example, 0x0458/0x0001 at release 0x0100 gets UQ_BUS_POWERED, while release 0x0101
        // fits no row and runs on to the end.
        if (t->idVendor == vendor && (t->idProduct == ANY || t->idProduct == product) &&
            (t->bcdDevice == ANY || t->bcdDevice == release))
            break;
    }
    return &t->quirks;
}
