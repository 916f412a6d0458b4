// What the bulk-pipe character devices (ulpt, uscanner, urio) share.
#pragma once

#include "dev/usb/usbdi.h"
#include "sys/errno.h"

// The error a failed transfer gives the caller.
inline int ucdev_xfer_errno(usbd_status err) {
    switch (err) {
    case USBD_INTERRUPTED: return EINTR;
    case USBD_TIMEOUT: return ETIMEDOUT;
    default: return EIO;
    }
}

// Aborts and closes *pipe, if open, and forgets it.
inline void ucdev_close_pipe(usbd_pipe_handle* pipe) {
    if (*pipe == nullptr) return;
    usbd_abort_pipe(*pipe);
    usbd_close_pipe(*pipe);
    *pipe = nullptr;
}
