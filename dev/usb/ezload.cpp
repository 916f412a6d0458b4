// EZ-USB firmware download: every write is the vendor memory-load request
// (bmRequestType 0x40, bRequest 0xA0, wValue the target address).

#include "dev/usb/ezload.h"

#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"

namespace {

usbd_status ezload_write(usbd_device_handle dev, uint16_t address, const uint8_t* data, uint16_t len) {
    usb_device_request_t req;
    req.bmRequestType = UT_WRITE_VENDOR_DEVICE;
    req.bRequest = EZLOAD_REQUEST;
    USETW(req.wValue, address);
    USETW(req.wIndex, 0);
    USETW(req.wLength, len);
    // The request never writes through its data pointer on an OUT stage.
    return usbd_do_request(dev, &req, const_cast<uint8_t*>(data));
}

// The device needs time to settle around the CPU's reset.
constexpr unsigned kSettleMs = 250;

}  // namespace

usbd_status ezload_reset(usbd_device_handle dev, int reset) {
    const uint8_t cpucs = reset != 0 ? 1 : 0;
    return ezload_write(dev, EZLOAD_CPUCS, &cpucs, 1);
}

usbd_status ezload_download(usbd_device_handle dev, const struct ezdata* rec) {
    for (; rec->length != 0; rec++) {
        for (unsigned off = 0; off < rec->length; off += EZLOAD_CHUNK) {
            const unsigned left = rec->length - off;
            const unsigned len = left < EZLOAD_CHUNK ? left : EZLOAD_CHUNK;
            const usbd_status err = ezload_write(dev, static_cast<uint16_t>(rec->address + off), rec->data + off,
                                                 static_cast<uint16_t>(len));
            if (err != USBD_NORMAL_COMPLETION) return err;
        }
    }
    return USBD_NORMAL_COMPLETION;
}

usbd_status ezload_downloads_and_reset(usbd_device_handle dev, const struct ezdata** recs) {
    usbd_status err = ezload_reset(dev, 1);
    if (err != USBD_NORMAL_COMPLETION) return err;
    usbd_delay_ms(dev, kSettleMs);
    for (; *recs != nullptr; recs++) {
        err = ezload_download(dev, *recs);
        if (err != USBD_NORMAL_COMPLETION) return err;  // the CPU stays held
    }
    usbd_delay_ms(dev, kSettleMs);
    err = ezload_reset(dev, 0);
    usbd_delay_ms(dev, kSettleMs);
    return err;
}
