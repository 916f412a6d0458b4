// Control requests with default-pipe stall recovery, the request wrappers,
// string reading and decoding, string-descriptor builders, and the walks
// over a configuration descriptor.  Everything here may sleep.

#include "dev/usb/usbdi_util.h"

#include "dev/usb/usb_quirks.h"
#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include "sys/kmem.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

// Builds the setup packet. USETW stores each word as two little-endian bytes, the order USB uses,
// whatever the CPU's own order. Type and request are cut to 8 bits, the other three values to 16.
void set_req(usb_device_request_t* req, int type, int request, int value, int index, int length) {
    req->bmRequestType = (uint8_t)type;
    req->bRequest = (uint8_t)request;
    USETW(req->wValue, (unsigned)value);
    USETW(req->wIndex, (unsigned)index);
    USETW(req->wLength, (unsigned)length);
}

// Runs one request on the default pipe with no flags and the default timeout. Requests without a
// data stage pass length 0 and a null data. req can live on the stack because the call waits for
// the transfer to finish.
usbd_status simple_request(usbd_device_handle dev, int type, int request, int value, int index, int length,
                           void* data) {
    usb_device_request_t req;
    set_req(&req, type, request, value, index, length);
    return usbd_do_request(dev, &req, data);
}

}  // namespace

// ---- Request execution.

usbd_status usbd_do_request(usbd_device_handle dev, usb_device_request_t* req, void* data) {
    return usbd_do_request_flags(dev, req, data, 0, nullptr, USBD_DEFAULT_TIMEOUT);
}

usbd_status usbd_do_request_flags(usbd_device_handle dev, usb_device_request_t* req, void* data, uint16_t flags,
                                  int* actlen, uint32_t timeout) {
    return usbd_do_request_flags_pipe(dev, dev->ud_pipe0, req, data, flags, actlen, timeout);
}

// The request wrappers end up here. A transfer is allocated, run synchronously on pipe and freed
// before returning, so the caller is left owning nothing. The data length is taken from
// req->wLength, so data must have room for that many bytes.
usbd_status usbd_do_request_flags_pipe(usbd_device_handle dev, usbd_pipe_handle pipe, usb_device_request_t* req,
                                       void* data, uint16_t flags, int* actlen, uint32_t timeout) {
    struct usbd_xfer* xfer = usbd_alloc_xfer(dev);
    if (xfer == nullptr) return USBD_NOMEM;
    usbd_setup_default_xfer(xfer, dev, nullptr, timeout, req, data, UGETW(req->wLength), flags, nullptr);
    // The setup call takes a device and not a pipe, so the caller's pipe has to be stored after it
    // and before the transfer starts.
    xfer->ux_pipe = pipe;
    usbd_status err = usbd_sync_transfer(xfer);
    // Taken before the recovery below reuses xfer for requests of its own. It is stored on failure
    // too, except when no transfer could be allocated.
    if (actlen != nullptr) *actlen = (int)xfer->ux_actlen;
    if (err == USBD_STALLED) {
        // Clear the default pipe's halt, if it is halted, so that the
        // next request goes through; the request's own status stands.
        usb_device_request_t treq;
        usb_status_t status;
        // Index 0 addresses endpoint 0. The recovery calls usbd_sync_transfer directly instead of
        // usbd_do_request, so a stall in here cannot start another recovery.
        set_req(&treq, UT_READ_ENDPOINT, UR_GET_STATUS, 0, 0, sizeof status);
        usbd_setup_default_xfer(xfer, dev, nullptr, USBD_DEFAULT_TIMEOUT, &treq, &status, sizeof status, 0,
                                nullptr);
        usbd_status nerr = usbd_sync_transfer(xfer);
        // status is uninitialised unless the read succeeded, hence the order of the two tests.
        if (nerr == USBD_NORMAL_COMPLETION && (UGETW(status.wStatus) & UES_HALT) != 0) {
            set_req(&treq, UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE, UF_ENDPOINT_HALT, 0, 0);
            usbd_setup_default_xfer(xfer, dev, nullptr, USBD_DEFAULT_TIMEOUT, &treq, nullptr, 0, 0, nullptr);
            (void)usbd_sync_transfer(xfer);
        }
    }
    usbd_free_xfer(xfer);
    return err;
}

// ---- Data-pipe stalls.

usbd_status usbd_clear_endpoint_stall(usbd_pipe_handle pipe) {
    // Clearing a halt makes the device restart at DATA0, so the host's toggle has to be reset as
    // well; otherwise the two sides would disagree on the next packet.
    pipe->up_methods->cleartoggle(pipe);
    // wIndex carries the full endpoint address including its direction bit: 0x81 clears IN
    // endpoint 1 and leaves OUT endpoint 1 alone.
    return simple_request(pipe->up_dev, UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE, UF_ENDPOINT_HALT,
                          pipe->up_endpoint->edesc->bEndpointAddress, 0, nullptr);
}

// Gives usbd_clear_endpoint_stall the signature of a task function. arg must be the pipe; the
// status is dropped, as a task has no one to return it to.
void usbd_clear_endpoint_stall_task(void* arg) {
    (void)usbd_clear_endpoint_stall(static_cast<struct usbd_pipe*>(arg));
}

// Leaves the clearing to the driver task thread. The returned status says only that the task was
// handed over, not that the stall is gone. up_async_task must already be initialised, and the pipe
// must stay valid until the task has run or been removed.
usbd_status usbd_clear_endpoint_stall_async(usbd_pipe_handle pipe) {
    usb_add_task(pipe->up_dev, &pipe->up_async_task, USB_TASKQ_DRIVER);
    return USBD_NORMAL_COMPLETION;
}

// ---- Wrappers.

usbd_status usbd_get_desc(usbd_device_handle dev, int type, int index, int len, void* desc) {
    // The type goes in the high byte of wValue and the index in the low byte: a configuration
    // descriptor (type 2) with index 1 gives 0x0201.
    return simple_request(dev, UT_READ_DEVICE, UR_GET_DESCRIPTOR, (type << 8) | index, 0, len, desc);
}

usbd_status usbd_get_device_desc(usbd_device_handle dev, usb_device_descriptor_t* d) {
    return usbd_get_desc(dev, UDESC_DEVICE, 0, USB_DEVICE_DESCRIPTOR_SIZE, d);
}

// Reads just the fixed header, whose wTotalLength tells how much usbd_get_config_desc_full should
// ask for. confidx counts from 0 and is not the value that usbd_set_config takes.
usbd_status usbd_get_config_desc(usbd_device_handle dev, int confidx, usb_config_descriptor_t* d) {
    usbd_status err = usbd_get_desc(dev, UDESC_CONFIG, confidx, USB_CONFIG_DESCRIPTOR_SIZE, d);
    if (err != USBD_NORMAL_COMPLETION) return err;
    if (d->bDescriptorType != UDESC_CONFIG) return USBD_INVAL;
    return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_get_config_desc_full(usbd_device_handle dev, int conf, void* d, int size) {
    return usbd_get_desc(dev, UDESC_CONFIG, conf, size, d);
}

usbd_status usbd_get_device_status(usbd_device_handle dev, usb_status_t* st) {
    return simple_request(dev, UT_READ_DEVICE, UR_GET_STATUS, 0, 0, sizeof(usb_status_t), st);
}

usbd_status usbd_get_config(usbd_device_handle dev, uint8_t* conf) {
    return simple_request(dev, UT_READ_DEVICE, UR_GET_CONFIG, 0, 0, 1, conf);
}

// conf is a bConfigurationValue, not an index; 0 puts the device back in the unconfigured state.
// This sends the request and updates nothing in dev.
usbd_status usbd_set_config(usbd_device_handle dev, int conf) {
    return simple_request(dev, UT_WRITE_DEVICE, UR_SET_CONFIG, conf, 0, 0, nullptr);
}

// Changes the address on the device side only; no field of dev is touched.
usbd_status usbd_set_address(usbd_device_handle dev, int addr) {
    return simple_request(dev, UT_WRITE_DEVICE, UR_SET_ADDRESS, addr, 0, 0, nullptr);
}

usbd_status usbd_get_interface(usbd_interface_handle iface, uint8_t* aiface) {
    return simple_request(iface->ui_dev, UT_READ_INTERFACE, UR_GET_INTERFACE, 0, iface->ui_idesc->bInterfaceNumber,
                          1, aiface);
}

usbd_status usbd_get_hub_status(usbd_device_handle dev, usb_hub_status_t* st) {
    return simple_request(dev, UT_READ_CLASS_DEVICE, UR_GET_STATUS, 0, 0, sizeof(usb_hub_status_t), st);
}

usbd_status usbd_clear_hub_feature(usbd_device_handle dev, int sel) {
    return simple_request(dev, UT_WRITE_CLASS_DEVICE, UR_CLEAR_FEATURE, sel, 0, 0, nullptr);
}

usbd_status usbd_set_hub_feature(usbd_device_handle dev, int sel) {
    return simple_request(dev, UT_WRITE_CLASS_DEVICE, UR_SET_FEATURE, sel, 0, 0, nullptr);
}

// The recipient is "other", meaning a port, while usbd_get_hub_status addresses the hub itself.
// The port number travels in wIndex and counts from 1.
usbd_status usbd_get_port_status(usbd_device_handle dev, int port, usb_port_status_t* ps) {
    return simple_request(dev, UT_READ_CLASS_OTHER, UR_GET_STATUS, 0, port, sizeof(usb_port_status_t), ps);
}

usbd_status usbd_clear_port_feature(usbd_device_handle dev, int port, int sel) {
    return simple_request(dev, UT_WRITE_CLASS_OTHER, UR_CLEAR_FEATURE, sel, port, 0, nullptr);
}

usbd_status usbd_set_port_feature(usbd_device_handle dev, int port, int sel) {
    return simple_request(dev, UT_WRITE_CLASS_OTHER, UR_SET_FEATURE, sel, port, 0, nullptr);
}

// Sends the bInterfaceNumber from the descriptor, since a device may number its interfaces with
// gaps. Without a descriptor there is nothing to address, and no request is sent.
usbd_status usbd_get_protocol(usbd_interface_handle iface, uint8_t* report) {
    usb_interface_descriptor_t* id = usbd_get_interface_descriptor(iface);
    if (id == nullptr) return USBD_IOERROR;
    return simple_request(iface->ui_dev, UT_READ_CLASS_INTERFACE, UR_GET_PROTOCOL, 0, id->bInterfaceNumber, 1,
                          report);
}

usbd_status usbd_set_protocol(usbd_interface_handle iface, int report) {
    usb_interface_descriptor_t* id = usbd_get_interface_descriptor(iface);
    if (id == nullptr) return USBD_IOERROR;
    return simple_request(iface->ui_dev, UT_WRITE_CLASS_INTERFACE, UR_SET_PROTOCOL, report, id->bInterfaceNumber,
                          0, nullptr);
}

// wValue holds the report type above the report id: type 2 with id 3 gives 0x0203.
usbd_status usbd_set_report(usbd_interface_handle iface, int type, int id, void* data, int len) {
    usb_interface_descriptor_t* ifd = usbd_get_interface_descriptor(iface);
    if (ifd == nullptr) return USBD_IOERROR;
    return simple_request(iface->ui_dev, UT_WRITE_CLASS_INTERFACE, UR_SET_REPORT, (type << 8) | id,
                          ifd->bInterfaceNumber, len, data);
}

usbd_status usbd_get_report(usbd_interface_handle iface, int type, int id, void* data, int len) {
    usb_interface_descriptor_t* ifd = usbd_get_interface_descriptor(iface);
    if (ifd == nullptr) return USBD_IOERROR;
    return simple_request(iface->ui_dev, UT_READ_CLASS_INTERFACE, UR_GET_REPORT, (type << 8) | id,
                          ifd->bInterfaceNumber, len, data);
}

// HID counts duration in steps of 4 ms: 125 with id 0 gives wValue 0x7d00, which is 500 ms.
usbd_status usbd_set_idle(usbd_interface_handle iface, int duration, int id) {
    usb_interface_descriptor_t* ifd = usbd_get_interface_descriptor(iface);
    if (ifd == nullptr) return USBD_IOERROR;
    return simple_request(iface->ui_dev, UT_WRITE_CLASS_INTERFACE, UR_SET_IDLE, (duration << 8) | id,
                          ifd->bInterfaceNumber, 0, nullptr);
}

// A report descriptor belongs to an interface, so the request names the interface in wIndex;
// usbd_get_desc asks the device and leaves wIndex 0.
usbd_status usbd_get_report_descriptor(usbd_device_handle dev, int ifcno, int size, void* d) {
    return simple_request(dev, UT_READ_INTERFACE, UR_GET_DESCRIPTOR, UDESC_REPORT << 8, ifcno, size, d);
}

usbd_status usbd_set_interface(usbd_interface_handle iface, int altidx) {
    // Open pipes depend on the endpoint records that are about to be replaced and freed.
    if (iface->ui_pipes != nullptr) return USBD_IN_USE;
    // The old array and its length are saved first: usbd_fill_iface_data moves iface to the new
    // setting, and kmem_free needs the old size. If filling fails, the old array is not freed.
    struct usbd_endpoint* endpoints = iface->ui_endpoints;
    int nendpt = iface->ui_idesc->bNumEndpoints;
    usbd_status err = usbd_fill_iface_data(iface->ui_dev, iface->ui_index, altidx);
    if (err != USBD_NORMAL_COMPLETION) return err;
    if (endpoints != nullptr) kmem_free(endpoints, (size_t)nendpt * sizeof(struct usbd_endpoint));
    // ui_idesc now describes the new setting. Its bAlternateSetting is sent rather than altidx,
    // which is an index and may differ from it.
    return simple_request(iface->ui_dev, UT_WRITE_INTERFACE, UR_SET_INTERFACE, iface->ui_idesc->bAlternateSetting,
                          iface->ui_idesc->bInterfaceNumber, 0, nullptr);
}

// Starts the reset, then polls up to ten times for the hub to report its end. Success does not
// prove that a device is still attached, so the caller has to look at the connect bit in ps.
usbd_status usbd_reset_port(usbd_device_handle dev, int port, usb_port_status_t* ps) {
    usbd_status err = usbd_set_port_feature(dev, port, UHF_PORT_RESET);
    if (err != USBD_NORMAL_COMPLETION) return err;
    for (int n = 0; n < 10; n++) {
        usbd_delay_ms(dev, USB_PORT_RESET_DELAY);
        err = usbd_get_port_status(dev, port, ps);
        if (err != USBD_NORMAL_COMPLETION) return err;
        // The device went away during the reset.
        if ((UGETW(ps->wPortStatus) & UPS_CURRENT_CONNECT_STATUS) == 0) return USBD_NORMAL_COMPLETION;
        if ((UGETW(ps->wPortChange) & UPS_C_PORT_RESET) != 0) {
            // The change bit stays set until cleared, and a later reset would otherwise look
            // finished at its first poll. The recovery delay is kept even if clearing fails.
            err = usbd_clear_port_feature(dev, port, UHF_C_PORT_RESET);
            usbd_delay_ms(dev, USB_PORT_RESET_RECOVERY);
            return err;
        }
    }
    return USBD_TIMEOUT;
}

// Reads the start of the descriptor while the packet size of endpoint 0 is still unknown. The
// first 8 bytes are enough, as bMaxPacketSize is the last of them, so a short answer to the
// 64-byte request is accepted. The rest of desc is left untouched.
usbd_status usbd_get_initial_ddesc(usbd_device_handle dev, usb_device_descriptor_t* desc) {
    usb_device_request_t req;
    uint8_t buf[64];
    int actlen = 0;
    set_req(&req, UT_READ_DEVICE, UR_GET_DESCRIPTOR, UDESC_DEVICE << 8, 0, sizeof buf);
    usbd_status err = usbd_do_request_flags(dev, &req, buf, USBD_SHORT_XFER_OK, &actlen, USBD_DEFAULT_TIMEOUT);
    if (err != USBD_NORMAL_COMPLETION) return err;
    if (actlen < 8) return USBD_SHORT_XFER;
    memcpy(desc, buf, 8);
    return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_reload_device_desc(usbd_device_handle dev) {
    usbd_status err = usbd_get_device_desc(dev, &dev->ud_ddesc);
    if (err != USBD_NORMAL_COMPLETION) return err;
    // The quirks depend on the descriptor just read, so they are looked up again. A failed read
    // leaves the old ones in place.
    dev->ud_quirks = usbd_find_quirk(&dev->ud_ddesc);
    return USBD_NORMAL_COMPLETION;
}

// ---- Bulk and interrupt transfers.

namespace {
// *size goes in as the number of bytes to move and comes back as the number moved, on errors too,
// so set it again before each call.
usbd_status sync_data_transfer(usbd_xfer_handle xfer, usbd_pipe_handle pipe, uint16_t flags, uint32_t timeout,
                               void* buf, uint32_t* size) {
    usbd_setup_xfer(xfer, pipe, nullptr, buf, *size, flags, timeout, nullptr);
    usbd_status err = usbd_sync_transfer_sig(xfer);
    usbd_get_xfer_status(xfer, nullptr, nullptr, size, nullptr);
    // Any failure leads to a clear, a timeout as much as a stall. The caller still gets the
    // transfer's own status, whatever the clear returned.
    if (err != USBD_NORMAL_COMPLETION) (void)usbd_clear_endpoint_stall(pipe);
    return err;
}
}  // namespace

usbd_status usbd_bulk_transfer(usbd_xfer_handle xfer, usbd_pipe_handle pipe, uint16_t flags, uint32_t timeout,
                               void* buf, uint32_t* size, const char*) {
    return sync_data_transfer(xfer, pipe, flags, timeout, buf, size);
}

// Shares the bulk path, since the pipe decides what kind of transfer it is.
usbd_status usbd_intr_transfer(usbd_xfer_handle xfer, usbd_pipe_handle pipe, uint16_t flags, uint32_t timeout,
                               void* buf, uint32_t* size, const char*) {
    return sync_data_transfer(xfer, pipe, flags, timeout, buf, size);
}

// ---- Strings.

usbd_status usbd_get_string_desc(usbd_device_handle dev, int sindex, int langid, usb_string_descriptor_t* sdesc,
                                 int* sizep) {
    usb_device_request_t req;
    int actlen = 0;
    // The first read gets only the length and type bytes; the second asks for the whole string.
    set_req(&req, UT_READ_DEVICE, UR_GET_DESCRIPTOR, (UDESC_STRING << 8) | sindex, langid, 2);
    usbd_status err = usbd_do_request_flags(dev, &req, sdesc, USBD_SHORT_XFER_OK, &actlen, USBD_DEFAULT_TIMEOUT);
    if (err != USBD_NORMAL_COMPLETION) return err;
    if (actlen < 2) return USBD_SHORT_XFER;
    // bLength is the device's word: never ask for more than the record holds.
    USETW(req.wLength, sdesc->bLength < sizeof *sdesc ? sdesc->bLength : sizeof *sdesc);
    // The second answer may be shorter than bLength promised, so callers must go by *sizep. It
    // counts the two header bytes and is written only on success.
    err = usbd_do_request_flags(dev, &req, sdesc, USBD_SHORT_XFER_OK, &actlen, USBD_DEFAULT_TIMEOUT);
    if (err != USBD_NORMAL_COMPLETION) return err;
    *sizep = actlen;
    return USBD_NORMAL_COMPLETION;
}

// Writes UTF-8 if unicode is set, otherwise ASCII with '?' for anything else. No buffer size is
// passed: buf needs room for three bytes per 16-bit unit plus the terminator. It is emptied first,
// so a failure leaves a valid empty string.
usbd_status usbd_get_string0(usbd_device_handle dev, int si, char* buf, int unicode) {
    buf[0] = '\0';
    // Descriptors use index 0 to say that there is no string; on the device, that index holds the
    // language table.
    if (si == 0) return USBD_INVAL;
    if ((dev->ud_quirks->uq_flags & UQ_NO_STRINGS) != 0) return USBD_STALLED;
    usb_string_descriptor_t us;
    int size = 0;
    // The first language id is fetched once and kept in dev. It takes 4 bytes, header plus one id;
    // with less, 0 is stored and the string is still requested.
    if (dev->ud_langid == USBD_NOLANG) {
        usbd_status err = usbd_get_string_desc(dev, USB_LANGUAGE_TABLE, 0, &us, &size);
        if (err != USBD_NORMAL_COMPLETION || size < 4)
            dev->ud_langid = 0;
        else
            dev->ud_langid = (int16_t)UGETW(us.bString[0]);
    }
    // The cast prevents sign extension: an id of 0x8409 is negative as an int16_t.
    usbd_status err = usbd_get_string_desc(dev, si, (uint16_t)dev->ud_langid, &us, &size);
    if (err != USBD_NORMAL_COMPLETION) return err;
    // A second read shorter than its header holds no units at all.
    const int n = size >= 2 ? size / 2 - 1 : 0;
    const bool swap = (dev->ud_quirks->uq_flags & UQ_SWAP_UNICODE) != 0;
    char* s = buf;
    for (int i = 0; i < n; i++) {
        unsigned c = UGETW(us.bString[i]);
        // A device with swapped bytes sends 'A' as 0x4100, which becomes 0x0041 here.
        if (swap) c = ((c >> 8) & 0xff) | ((c & 0xff) << 8);
        // 0x41 stays one byte, 0xe9 becomes 0xc3 0xa9, and 0x20ac becomes 0xe2 0x82 0xac.
        if (unicode) {
            if (c < 0x80) {
                *s++ = (char)c;
            } else if (c < 0x800) {
                *s++ = (char)(0xc0 | (c >> 6));
                *s++ = (char)(0x80 | (c & 0x3f));
            } else {
                *s++ = (char)(0xe0 | (c >> 12));
                *s++ = (char)(0x80 | ((c >> 6) & 0x3f));
                *s++ = (char)(0x80 | (c & 0x3f));
            }
        } else {
            *s++ = c < 0x80 ? (char)c : '?';
        }
    }
    *s = '\0';
    return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_get_string(usbd_device_handle dev, int si, char* buf) { return usbd_get_string0(dev, si, buf, 1); }

// Writes at most l bytes and returns how many. bLength gives the full size even when l cuts the
// text short: "abc" with l = 6 sets bLength to 8, stores two characters and returns 6.
int usb_makestrdesc(usb_string_descriptor_t* p, int l, const char* s) {
    if (l == 0) return 0;
    const int slen = (int)strlen(s);
    p->bLength = (uint8_t)((slen + 1) * 2);
    if (l == 1) return 1;
    p->bDescriptorType = UDESC_STRING;
    if (slen == 0 || l < 4) return 2;
    // Whole two-byte units that fit after the header: l = 4 or 5 gives 1, l = 6 gives 2.
    const int room = (l - 4) / 2 + 1;
    int i = 0;
    for (; i < slen && i < room; i++) USETW2(p->bString[i], 0, (uint8_t)s[i]);
    return 2 + 2 * i;
}

// Builds string descriptor 0 with a single language id. A partial id is not written, so l = 3
// returns 2.
int usb_makelangtbl(usb_string_descriptor_t* p, int l) {
    if (l == 0) return 0;
    p->bLength = 4;
    if (l == 1) return 1;
    p->bDescriptorType = UDESC_STRING;
    if (l < 4) return 2;
    USETW(p->bString[0], USB_DEFAULT_LANGID);
    return 4;
}

// ---- Walks over the configuration descriptor.

void usb_desc_iter_init(usbd_device_handle dev, usbd_desc_iter_t* iter) {
    const uint8_t* start = reinterpret_cast<const uint8_t*>(dev->ud_cdesc);
    iter->cur = start;
    // end relies on wTotalLength, so the buffer behind ud_cdesc must be at least that long. With
    // no configuration descriptor both pointers are null and the walk ends at once.
    iter->end = start == nullptr ? nullptr : start + UGETW(dev->ud_cdesc->wTotalLength);
}

// Returns the descriptor at cur and steps past it. Null means the end or a malformed descriptor;
// cur then stays put, so another call returns null again.
const usb_descriptor_t* usb_desc_iter_next(usbd_desc_iter_t* iter) {
    if (iter->cur == nullptr) return nullptr;
    // More than two bytes must remain, which keeps the length, type and subtype bytes readable.
    // Stopping exactly at end is the normal finish and prints nothing.
    if (iter->end <= iter->cur + 2) {
        if (iter->cur != iter->end) kern::printf("usb_desc_iter_next: bad descriptor\n");
        return nullptr;
    }
    const usb_descriptor_t* desc = reinterpret_cast<const usb_descriptor_t*>(iter->cur);
    // A zero length would never advance cur, and the callers' loops would not end.
    if (desc->bLength == 0) {
        kern::printf("usb_desc_iter_next: descriptor length = 0\n");
        return nullptr;
    }
    if (iter->cur + desc->bLength > iter->end) {
        kern::printf("usb_desc_iter_next: descriptor length too large\n");
        return nullptr;
    }
    iter->cur += desc->bLength;
    return desc;
}

// Returns the first match, or null when the walk ends. The result points into the device's
// configuration descriptor and must not be freed.
const usb_descriptor_t* usb_find_desc(usbd_device_handle dev, int type, int subtype) {
    usbd_desc_iter_t iter;
    usb_desc_iter_init(dev, &iter);
    const usb_descriptor_t* desc;
    while ((desc = usb_desc_iter_next(&iter)) != nullptr) {
        if (desc->bDescriptorType == type && (subtype == USBD_SUBTYPE_ANY || subtype == desc->bDescriptorSubtype))
            break;
    }
    return desc;
}

// Searches only the descriptors between id and the next interface descriptor, where another
// alternate setting also counts as next. id must lie inside dev's configuration descriptor, since
// the iterator's end comes from there.
const usb_descriptor_t* usb_find_desc_if(usbd_device_handle dev, int type, int subtype,
                                         const usb_interface_descriptor_t* id) {
    if (id == nullptr) return usb_find_desc(dev, type, subtype);
    usbd_desc_iter_t iter;
    usb_desc_iter_init(dev, &iter);
    iter.cur = reinterpret_cast<const uint8_t*>(id);
    const usb_descriptor_t* desc = usb_desc_iter_next(&iter);  // the interface descriptor itself
    if (desc == nullptr) return nullptr;
    while ((desc = usb_desc_iter_next(&iter)) != nullptr) {
        if (desc->bDescriptorType == UDESC_INTERFACE) return nullptr;
        if (desc->bDescriptorType == type && (subtype == USBD_SUBTYPE_ANY || subtype == desc->bDescriptorSubtype))
            break;
    }
    return desc;
}

// Both indexes are positions, not values from the descriptors. Neighbours with the same
// bInterfaceNumber are alternates of one interface: numbers 0, 0, 2 are found as (0,0), (0,1) and
// (1,0).
usb_interface_descriptor_t* usbd_find_idesc(usb_config_descriptor_t* cd, int ifaceidx, int altidx) {
    uint8_t* p = reinterpret_cast<uint8_t*>(cd);
    uint8_t* end = p + UGETW(cd->wTotalLength);
    // -1 cannot equal an 8-bit interface number, so the first interface descriptor moves curidx to
    // 0.
    int curidx = -1, lastidx = -1, curaidx = 0;
    for (; p < end; p += reinterpret_cast<usb_interface_descriptor_t*>(p)->bLength) {
        usb_interface_descriptor_t* d = reinterpret_cast<usb_interface_descriptor_t*>(p);
        // The two header bytes must be in range before bLength is read; the length must then be
        // nonzero and stay within end.
        if (p + 2 > end || d->bLength == 0 || p + d->bLength > end) break;
        if (d->bDescriptorType != UDESC_INTERFACE || d->bLength < sizeof(usb_interface_descriptor_t)) continue;
        if (d->bInterfaceNumber != lastidx) {
            lastidx = d->bInterfaceNumber;
            curidx++;
            curaidx = 0;
        } else {
            curaidx++;
        }
        if (ifaceidx == curidx && altidx == curaidx) return d;
    }
    return nullptr;
}

// endptidx counts endpoint descriptors from 0 within the chosen setting and is not an endpoint
// address. Descriptors of other types in between are stepped over.
usb_endpoint_descriptor_t* usbd_find_edesc(usb_config_descriptor_t* cd, int ifaceidx, int altidx, int endptidx) {
    usb_interface_descriptor_t* d = usbd_find_idesc(cd, ifaceidx, altidx);
    if (d == nullptr || endptidx >= d->bNumEndpoints) return nullptr;
    uint8_t* end = reinterpret_cast<uint8_t*>(cd) + UGETW(cd->wTotalLength);
    uint8_t* p = reinterpret_cast<uint8_t*>(d) + d->bLength;
    int curidx = 0;
    while (p + 2 <= end) {
        usb_endpoint_descriptor_t* e = reinterpret_cast<usb_endpoint_descriptor_t*>(p);
        if (e->bLength == 0 || p + e->bLength > end) break;
        // Without this stop, a setting with fewer endpoint descriptors than bNumEndpoints claims
        // would return one from the next interface.
        if (e->bDescriptorType == UDESC_INTERFACE) return nullptr;
        if (e->bDescriptorType == UDESC_ENDPOINT && e->bLength >= USB_ENDPOINT_DESCRIPTOR_SIZE) {
            if (curidx == endptidx) return e;
            curidx++;
        }
        p += e->bLength;
    }
    return nullptr;
}

// Looks between the interface's own descriptor and the next interface. The result points into the
// configuration descriptor and is valid only as long as that is.
usb_hid_descriptor_t* usbd_get_hid_descriptor(usbd_interface_handle ifc) {
    struct usbd_device* dev = ifc->ui_dev;
    usb_config_descriptor_t* cdesc = usbd_get_config_descriptor(dev);
    usb_interface_descriptor_t* idesc = usbd_get_interface_descriptor(ifc);
    if (cdesc == nullptr || idesc == nullptr) return nullptr;
    uint8_t* end = reinterpret_cast<uint8_t*>(cdesc) + UGETW(cdesc->wTotalLength);
    uint8_t* p = reinterpret_cast<uint8_t*>(idesc) + idesc->bLength;
    while (p + 2 <= end) {
        usb_hid_descriptor_t* hd = reinterpret_cast<usb_hid_descriptor_t*>(p);
        if (hd->bLength == 0 || p + hd->bLength > end) break;
        if (hd->bDescriptorType == UDESC_INTERFACE) return nullptr;
        if (hd->bDescriptorType == UDESC_HID && hd->bLength >= sizeof(usb_hid_descriptor_t)) return hd;
        p += hd->bLength;
    }
    return nullptr;
}

// On success the caller owns *descp and releases it with kern_free. If the allocation or the read
// fails, *descp is null; if a descriptor is missing, neither output is written.
usbd_status usbd_read_report_desc(usbd_interface_handle ifc, void** descp, int* sizep, int) {
    usb_interface_descriptor_t* id = usbd_get_interface_descriptor(ifc);
    if (id == nullptr) return USBD_INVAL;
    usb_hid_descriptor_t* hid = usbd_get_hid_descriptor(ifc);
    if (hid == nullptr) return USBD_IOERROR;
    *sizep = UGETW(hid->descrs[0].wDescriptorLength);
    *descp = kern_malloc((size_t)*sizep, M_NONBLOCK);
    // M_NONBLOCK lets the allocation fail instead of waiting for memory.
    if (*descp == nullptr) return USBD_NOMEM;
    usbd_status err = usbd_get_report_descriptor(ifc->ui_dev, id->bInterfaceNumber, *sizep, *descp);
    if (err != USBD_NORMAL_COMPLETION) {
        kern_free(*descp);
        *descp = nullptr;
        return err;
    }
    return USBD_NORMAL_COMPLETION;
}
