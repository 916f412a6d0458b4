// Firmware download into an EZ-USB microcontroller's on-chip RAM through
// its vendor memory-load request.
#pragma once

#include <stdint.h>

#include "dev/usb/usbdi.h"

// One record of an image: length bytes at data go to address; a zero
// length ends the image.
struct ezdata {
    uint8_t length;
    uint16_t address;
    const uint8_t* data;
};
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(struct ezdata) == 8);
#endif

// The control byte of the microcontroller's CPU: 1 holds it in reset.
inline constexpr uint16_t EZLOAD_CPUCS = 0x7f92;
inline constexpr uint8_t EZLOAD_REQUEST = 0xa0;  // vendor request: memory load
inline constexpr unsigned EZLOAD_CHUNK = 16;

usbd_status ezload_reset(usbd_device_handle dev, int reset);
usbd_status ezload_download(usbd_device_handle dev, const struct ezdata* rec);
usbd_status ezload_downloads_and_reset(usbd_device_handle dev, const struct ezdata** recs);
