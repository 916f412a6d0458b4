// Device quirks, looked up by vendor, product and release at enumeration.
#pragma once

#include <stdint.h>

#include "dev/usb/usb.h"

struct usbd_quirks {
    uint32_t uq_flags;
};

#define UQ_SWAP_UNICODE 0x00000002  // string descriptors' units are byte-swapped
#define UQ_MS_REVZ 0x00000004       // mouse Z axis reversed
#define UQ_NO_STRINGS 0x00000008    // strings are never asked for
#define UQ_BAD_ADC 0x00000010       // audio control header revision not checked
#define UQ_BUS_POWERED 0x00000001   // recorded only
#define UQ_BAD_AUDIO 0x00000040     // not an audio device
#define UQ_SPUR_BUT_UP 0x00000080   // spurious button or key release
#define UQ_AU_NO_XU 0x00000100      // audio extension units have no controls
#define UQ_AU_NO_FRAC 0x00000400    // no sample-rate fraction
#define UQ_AU_INP_ASYNC 0x00000800  // adaptive input counts as asynchronous
#define UQ_ASSUME_CM_OVER_DATA 0x00001000
#define UQ_BROKEN_BIDIR 0x00002000  // printer: the in endpoint is not used
#define UQ_HID_IGNORE 0x00004000    // not a HID device
#define UQ_NO_UNION_NRM 0x00008000  // modem: no capability search
#define UQ_LOST_CS_DESC 0x00010000  // modem: class descriptors anywhere in the configuration
#define UQ_APPLE_ISO 0x00020000     // ISO-layout keyboard

struct usbd_quirk_entry {
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    struct usbd_quirks quirks;
};
#define USB_QUIRK_ANY 0xffff

extern const struct usbd_quirk_entry usb_quirks[];
extern const unsigned usb_nquirks;  // rows, without the terminating one
extern const struct usbd_quirks usbd_no_quirk;

const struct usbd_quirks* usbd_find_quirk(const usb_device_descriptor_t* d);
