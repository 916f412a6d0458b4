// Standard, hub-class and HID-class requests, descriptor readers and
// walkers over a configuration descriptor, and the string decoder.  Every
// request runs synchronously and may sleep.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/usb/usbdi.h"

// Declares the calls by which USB drivers send control requests, run blocking bulk and interrupt
// transfers, and search a configuration descriptor. Requests return a usbd_status and deliver data
// through pointers the caller supplies, while the find functions hand back a descriptor pointer. A
// transfer needs a pipe and an xfer the caller already holds: the scanner driver opens the one,
// allocates the other, then passes both for each piece it moves. A descriptor walk keeps its
// position in a caller-owned iterator, which usb_desc_iter_init must set before usb_desc_iter_next
// is called.
usbd_status usbd_do_request(usbd_device_handle dev, usb_device_request_t* req, void* data);
usbd_status usbd_do_request_flags(usbd_device_handle dev, usb_device_request_t* req, void* data, uint16_t flags,
                                  int* actlen, uint32_t timeout);
usbd_status usbd_do_request_flags_pipe(usbd_device_handle dev, usbd_pipe_handle pipe, usb_device_request_t* req,
                                       void* data, uint16_t flags, int* actlen, uint32_t timeout);

usbd_status usbd_clear_endpoint_stall(usbd_pipe_handle pipe);
// The pipe arrives as void* so that the function has the shape of a task callback; each usbd_pipe
// carries its own up_async_task record.
void usbd_clear_endpoint_stall_task(void* pipe);
usbd_status usbd_clear_endpoint_stall_async(usbd_pipe_handle pipe);

usbd_status usbd_get_desc(usbd_device_handle dev, int type, int index, int len, void* desc);
usbd_status usbd_get_device_desc(usbd_device_handle dev, usb_device_descriptor_t* d);
// The fixed header read here holds wTotalLength, the size of the whole block with its interfaces
// and endpoints. A caller needs that number to size the buffer it gives to
// usbd_get_config_desc_full.
usbd_status usbd_get_config_desc(usbd_device_handle dev, int confidx, usb_config_descriptor_t* d);
usbd_status usbd_get_config_desc_full(usbd_device_handle dev, int conf, void* d, int size);
usbd_status usbd_get_device_status(usbd_device_handle dev, usb_status_t* st);
usbd_status usbd_get_config(usbd_device_handle dev, uint8_t* conf);
usbd_status usbd_set_config(usbd_device_handle dev, int conf);
usbd_status usbd_set_address(usbd_device_handle dev, int addr);
usbd_status usbd_get_interface(usbd_interface_handle iface, uint8_t* aiface);
usbd_status usbd_set_interface(usbd_interface_handle iface, int altidx);
usbd_status usbd_get_hub_status(usbd_device_handle dev, usb_hub_status_t* st);
usbd_status usbd_clear_hub_feature(usbd_device_handle dev, int sel);
usbd_status usbd_set_hub_feature(usbd_device_handle dev, int sel);
usbd_status usbd_get_port_status(usbd_device_handle dev, int port, usb_port_status_t* ps);
usbd_status usbd_clear_port_feature(usbd_device_handle dev, int port, int sel);
usbd_status usbd_set_port_feature(usbd_device_handle dev, int port, int sel);
usbd_status usbd_get_protocol(usbd_interface_handle iface, uint8_t* report);
usbd_status usbd_set_protocol(usbd_interface_handle iface, int report);
usbd_status usbd_set_report(usbd_interface_handle iface, int type, int id, void* data, int len);
usbd_status usbd_get_report(usbd_interface_handle iface, int type, int id, void* data, int len);
usbd_status usbd_set_idle(usbd_interface_handle iface, int duration, int id);
usbd_status usbd_get_report_descriptor(usbd_device_handle dev, int ifcno, int size, void* d);
usbd_status usbd_reset_port(usbd_device_handle dev, int port, usb_port_status_t* ps);
usbd_status usbd_get_initial_ddesc(usbd_device_handle dev, usb_device_descriptor_t* desc);
usbd_status usbd_reload_device_desc(usbd_device_handle dev);

// size works both ways: the caller stores the length wanted and reads back the length moved, so it
// must be set again before each call. The timeout is in milliseconds, or USBD_NO_TIMEOUT.
usbd_status usbd_bulk_transfer(usbd_xfer_handle xfer, usbd_pipe_handle pipe, uint16_t flags, uint32_t timeout,
                               void* buf, uint32_t* size, const char* lbl);
usbd_status usbd_intr_transfer(usbd_xfer_handle xfer, usbd_pipe_handle pipe, uint16_t flags, uint32_t timeout,
                               void* buf, uint32_t* size, const char* lbl);

usbd_status usbd_get_string_desc(usbd_device_handle dev, int sindex, int langid, usb_string_descriptor_t* sdesc,
                                 int* sizep);
// Neither this nor usbd_get_string takes a buffer size, so buf must already have room for the
// longest decoded string.
usbd_status usbd_get_string0(usbd_device_handle dev, int si, char* buf, int unicode);
usbd_status usbd_get_string(usbd_device_handle dev, int si, char* buf);
int usb_makestrdesc(usb_string_descriptor_t* p, int l, const char* s);
int usb_makelangtbl(usb_string_descriptor_t* p, int l);

// A walk over the current configuration descriptor.
typedef struct {
    // Byte pointers, because descriptors differ in length and each gives its own in its first
    // byte. The device owns the memory walked, so an iterator must not be kept across a change of
    // configuration.
    const uint8_t* cur;
    const uint8_t* end;
} usbd_desc_iter_t;
void usb_desc_iter_init(usbd_device_handle dev, usbd_desc_iter_t* iter);
const usb_descriptor_t* usb_desc_iter_next(usbd_desc_iter_t* iter);
const usb_descriptor_t* usb_find_desc(usbd_device_handle dev, int type, int subtype);
const usb_descriptor_t* usb_find_desc_if(usbd_device_handle dev, int type, int subtype,
                                         const usb_interface_descriptor_t* id);
// A descriptor subtype is one byte, 0 to 255, so -1 cannot match a real one; the subtype
// parameters are int to leave room for it.
#define USBD_SUBTYPE_ANY (-1)
usb_interface_descriptor_t* usbd_find_idesc(usb_config_descriptor_t* cd, int ifaceidx, int altidx);
usb_endpoint_descriptor_t* usbd_find_edesc(usb_config_descriptor_t* cd, int ifaceidx, int altidx, int endptidx);
usb_hid_descriptor_t* usbd_get_hid_descriptor(usbd_interface_handle ifc);
usbd_status usbd_read_report_desc(usbd_interface_handle ifc, void** descp, int* sizep, int mem);
