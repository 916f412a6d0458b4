// What the vendor-protocol serial adapter drivers (uftdi, uplcom, umct)
// share: one control request on the default pipe, and their status pipe.
#pragma once

#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "sys/device.h"

// A request with no data stage, or one whose data stage is `data`
// (`len` bytes, in the direction the type names).
inline usbd_status userial_request(usbd_device_handle dev, int type, int request, int value, int index,
                                   void* data = nullptr, int len = 0) {
    usb_device_request_t req;
    req.bmRequestType = static_cast<uint8_t>(type);
    req.bRequest = static_cast<uint8_t>(request);
    USETW(req.wValue, static_cast<unsigned>(value));
    USETW(req.wIndex, static_cast<unsigned>(index));
    USETW(req.wLength, static_cast<unsigned>(len));
    return usbd_do_request(dev, &req, data);
}

// A status interrupt pipe and its buffer, opened on first open and
// released on close or detach.
struct userial_status_pipe {
    int number = -1;  // endpoint address, -1 when the chip has none
    int size = 0;     // buffer size
    usbd_interface_handle iface = nullptr;
    usbd_pipe_handle pipe = nullptr;
    uint8_t* buf = nullptr;
};

// The newline and the device's description line every attach starts with.
void userial_attach_banner(device_t self, usbd_device_handle dev);
// Whether both data endpoints were found (-1: not), printing which is not.
bool userial_data_endpoints(device_t self, int bulkin, int bulkout);
// The activate hook's answer: a deactivation marks the adapter dying.
int userial_activate(int act, bool& dying);

// Opens the pipe unless it is open or absent; false on failure (nothing
// left allocated).
bool userial_status_open(userial_status_pipe& sp, void* priv, usbd_callback cb);
// A status transfer's completion: the bytes received, or 0 when there is
// nothing to read (dying, not started, cancelled; other errors clear the
// endpoint's stall in the background).
uint32_t userial_status_done(userial_status_pipe& sp, usbd_xfer_handle xfer, usbd_status status, bool dying);
// Tells the ucom child (when there is one) of new line or modem status.
void userial_status_changed(device_t child);
// Aborts and closes the pipe when open, printing failures under `name`.
void userial_status_close(userial_status_pipe& sp, const char* name);
