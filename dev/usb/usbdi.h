// The interface USB device drivers use: handles, status codes, transfer
// flags, pipes and transfers, deferred tasks, attach records.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/usb/usb.h"
#include "sys/device.h"
#include "sys/ilist.h"

// Gives USB drivers one vocabulary for talking to a device through opaque handles. A driver opens
// a pipe on an interface's endpoint, allocates a transfer, fills it in with one of the setup calls
// and submits it. The outcome comes back as a usbd_status, from a synchronous call or through the
// callback. Work that cannot be done on the spot goes into a usb_task for one of the task threads.
// The attach records and match values describe a device or interface while a driver is being
// chosen for it.
struct usbd_bus;
struct usbd_device;
struct usbd_interface;
struct usbd_pipe;
struct usbd_xfer;
struct usbd_quirks;
struct kmutex;
struct kcondvar;

typedef struct usbd_bus* usbd_bus_handle;
typedef struct usbd_device* usbd_device_handle;
typedef struct usbd_interface* usbd_interface_handle;
typedef struct usbd_pipe* usbd_pipe_handle;
typedef struct usbd_xfer* usbd_xfer_handle;
typedef void* usbd_private_handle;

// What every USB operation returns.
typedef enum {
    // Success is zero, so any nonzero status is something other than plain completion.
    USBD_NORMAL_COMPLETION = 0,
    USBD_IN_PROGRESS,
    USBD_PENDING_REQUESTS,
    USBD_NOT_STARTED,
    USBD_INVAL,
    USBD_NOMEM,
    USBD_CANCELLED,
    USBD_BAD_ADDRESS,
    USBD_IN_USE,
    USBD_NO_ADDR,
    USBD_SET_ADDR_FAILED,
    USBD_NO_POWER,
    USBD_TOO_DEEP,
    USBD_IOERROR,
    USBD_NOT_CONFIGURED,
    USBD_TIMEOUT,
    USBD_SHORT_XFER,
    USBD_STALLED,
    USBD_INTERRUPTED,
    // Equals 19, the number of codes above it, as long as it stays last and no code is given a
    // value of its own.
    USBD_ERROR_MAX,
} usbd_status;

typedef void (*usbd_callback)(usbd_xfer_handle, usbd_private_handle, usbd_status);

// Transfer flags.
#define USBD_NO_COPY 0x01
#define USBD_SYNCHRONOUS 0x02
#define USBD_SHORT_XFER_OK 0x04
#define USBD_FORCE_SHORT_XFER 0x08
#define USBD_SYNCHRONOUS_SIG 0x10

// Pipe flags.
#define USBD_EXCLUSIVE_USE 0x01
// Pipe flags and transfer flags are separate sets whose bits overlap: 0x01 is USBD_EXCLUSIVE_USE
// when opening a pipe but USBD_NO_COPY on a transfer.
#define USBD_MPSAFE 0x80

#define USBD_NO_TIMEOUT 0
#define USBD_DEFAULT_TIMEOUT 5000  // ms
// Negative, so it cannot be confused with a real interval; this is why the ival parameters are
// signed.
#define USBD_DEFAULT_INTERVAL (-1)

#define USB_CDEV_MAJOR 64

// Deferred work run by one of the two task threads.
struct usb_task {
    struct usb_task* next;
    // Points at whichever pointer leads to this task, so it can be unlinked without walking the
    // list. With a single pair of links, a task can be on one queue at a time.
    struct usb_task** prevp;
    void (*fun)(void*);
    void* arg;
    // Index of the queue holding the task, or USB_NUM_TASKQ_NONE.
    volatile int queue;
    int flags;
};
#define USB_TASKQ_HC 0
#define USB_TASKQ_DRIVER 1
#define USB_NUM_TASKQS 2
// One past the last queue index, so it has to grow together with USB_NUM_TASKQS when a queue is
// added.
#define USB_NUM_TASKQ_NONE 2  // the task is on no queue
#define USB_TASKQ_MPSAFE 0x80
// Indexed by queue number, so the order must follow USB_TASKQ_HC and USB_TASKQ_DRIVER.
#define USB_TASKQ_NAMES {"usbtask-hc", "usbtask-dr"}

// Must run before the task is first queued, and not while it is queued: the queue index and links
// are reset without taking the task off any list.
static inline void usb_init_task(struct usb_task* t, void (*f)(void*), void* a, int fl) {
    t->fun = f;
    t->arg = a;
    t->queue = USB_NUM_TASKQ_NONE;
    t->flags = fl;
    itailq<&usb_task::next, &usb_task::prevp>::init_entry(t);
}

// ---- Pipes.
usbd_status usbd_open_pipe(usbd_interface_handle iface, uint8_t address, uint8_t flags, usbd_pipe_handle* pipe);
usbd_status usbd_open_pipe_ival(usbd_interface_handle iface, uint8_t address, uint8_t flags,
                                usbd_pipe_handle* pipe, int ival);
usbd_status usbd_open_pipe_intr(usbd_interface_handle iface, uint8_t address, uint8_t flags,
                                usbd_pipe_handle* pipe, usbd_private_handle priv, void* buffer, uint32_t len,
                                usbd_callback cb, int ival);
usbd_status usbd_close_pipe(usbd_pipe_handle pipe);
usbd_status usbd_abort_pipe(usbd_pipe_handle pipe);
usbd_status usbd_abort_default_pipe(usbd_device_handle dev);
void usbd_clear_endpoint_toggle(usbd_pipe_handle pipe);
usbd_device_handle usbd_pipe2device_handle(usbd_pipe_handle pipe);

// ---- Transfers.
usbd_xfer_handle usbd_alloc_xfer(usbd_device_handle dev);
usbd_status usbd_free_xfer(usbd_xfer_handle xfer);
void* usbd_alloc_buffer(usbd_xfer_handle xfer, uint32_t size);
void usbd_free_buffer(usbd_xfer_handle xfer);
void* usbd_get_buffer(usbd_xfer_handle xfer);
// Fill in a transfer with this or another setup call before each submission. The synchronous
// helpers in usbdi_util.cpp pass a null cb, since they wait for the result themselves.
void usbd_setup_xfer(usbd_xfer_handle xfer, usbd_pipe_handle pipe, usbd_private_handle priv, void* buffer,
                     uint32_t length, uint16_t flags, uint32_t timeout, usbd_callback cb);
void usbd_setup_default_xfer(usbd_xfer_handle xfer, usbd_device_handle dev, usbd_private_handle priv,
                             uint32_t timeout, const usb_device_request_t* req, void* buffer, uint32_t length,
                             uint16_t flags, usbd_callback cb);
void usbd_setup_isoc_xfer(usbd_xfer_handle xfer, usbd_pipe_handle pipe, usbd_private_handle priv,
                          uint16_t* frlengths, uint32_t nframes, uint16_t flags, usbd_callback cb);
void usbd_get_xfer_status(usbd_xfer_handle xfer, usbd_private_handle* priv, void** buffer, uint32_t* count,
                          usbd_status* status);
usbd_status usbd_transfer(usbd_xfer_handle xfer);
usbd_status usbd_sync_transfer(usbd_xfer_handle xfer);
usbd_status usbd_sync_transfer_sig(usbd_xfer_handle xfer);

// ---- Accessors.
usb_config_descriptor_t* usbd_get_config_descriptor(usbd_device_handle dev);
usb_device_descriptor_t* usbd_get_device_descriptor(usbd_device_handle dev);
usb_interface_descriptor_t* usbd_get_interface_descriptor(usbd_interface_handle iface);
usb_endpoint_descriptor_t* usbd_interface2endpoint_descriptor(usbd_interface_handle iface, uint8_t index);
usb_endpoint_descriptor_t* usbd_get_endpoint_descriptor(usbd_interface_handle iface, uint8_t address);
usbd_status usbd_endpoint_count(usbd_interface_handle iface, uint8_t* count);
usbd_status usbd_interface_count(usbd_device_handle dev, uint8_t* count);
usbd_status usbd_device2interface_handle(usbd_device_handle dev, uint8_t ifaceno, usbd_interface_handle* iface);
void usbd_interface2device_handle(usbd_interface_handle iface, usbd_device_handle* dev);
int usbd_get_interface_altindex(usbd_interface_handle iface);
int usbd_get_no_alts(const usb_config_descriptor_t* cdesc, int ifaceno);
const struct usbd_quirks* usbd_get_quirks(usbd_device_handle dev);

// ---- Polling and utilities.
void usbd_set_polling(usbd_device_handle dev, int on);
void usbd_dopoll(usbd_interface_handle iface);
int usbd_ratecheck(struct timeval* last);
const char* usbd_errstr(usbd_status err);

// Key of a device table. Drivers may put it first in a larger record and let usb_match_device step
// by the record size.
struct usb_devno {
    uint16_t ud_vendor;
    uint16_t ud_product;
};
#define USB_PRODUCT_ANY 0xffff
const struct usb_devno* usb_match_device(const struct usb_devno* tbl, unsigned nentries, unsigned size,
                                         uint16_t vendor, uint16_t product);
// tbl must be a real array, not a pointer, or the entry count comes out wrong. Five records of 12
// bytes give 60 / 12 = 5 entries with a step of 12. The cast needs the usb_devno at the start of
// each record.
#define usb_lookup(tbl, vendor, product) \
    usb_match_device((const struct usb_devno*)(tbl), sizeof(tbl) / sizeof((tbl)[0]), sizeof((tbl)[0]), (vendor), (product))

void usb_detach_wait(device_t dv, struct kcondvar* cv, struct kmutex* lock);
void usb_detach_broadcast(device_t dv, struct kcondvar* cv);
void usb_detach_waitold(device_t dv);
void usb_detach_wakeupold(device_t dv);

// ---- Tasks (task threads), exploration requests and events.
void usb_add_task(usbd_device_handle dev, struct usb_task* task, int queue);
void usb_rem_task(usbd_device_handle dev, struct usb_task* task);
// usb_rem_task, and if the task is running on queue's thread, waits until
// it has returned: its argument may be freed afterwards.  Sleeps; from the
// task thread itself (the task's own callbacks) it only takes it off.
void usb_rem_task_wait(usbd_device_handle dev, struct usb_task* task, int queue);
void usb_needs_explore(usbd_device_handle dev);
void usb_needs_reattach(usbd_device_handle dev);
void usbd_add_drv_event(int type, usbd_device_handle dev, device_t child);

// ---- Attach records.

struct usb_attach_arg {
    int port;
    int vendor;
    int product;
    int release;
    usbd_device_handle device;
    // The trailing underscore is needed because class is a C++ keyword.
    int class_;
    int subclass;
    int proto;
    int usegeneric;
};

struct usbif_attach_arg {
    int port;
    int configno;
    int ifaceno;
    int vendor;
    int product;
    int release;
    usbd_device_handle device;
    usbd_interface_handle iface;
    int class_;
    int subclass;
    int proto;
    usbd_interface_handle* ifaces;  // a claimed interface's entry is null
    int nifaces;
};

// Match values.
#define UMATCH_VENDOR_PRODUCT_REV 14
// A larger value stands for a more specific match. Values 10 to 14 rest on the whole device, 3 to
// 9 involve an interface, and 0 is no match.
#define UMATCH_VENDOR_PRODUCT 13
#define UMATCH_VENDOR_DEVCLASS_DEVPROTO 12
#define UMATCH_DEVCLASS_DEVSUBCLASS_DEVPROTO 11
#define UMATCH_DEVCLASS_DEVSUBCLASS 10
#define UMATCH_VENDOR_PRODUCT_REV_CONF_IFACE 9
#define UMATCH_VENDOR_PRODUCT_CONF_IFACE 8
#define UMATCH_VENDOR_IFACESUBCLASS_IFACEPROTO 7
#define UMATCH_VENDOR_IFACESUBCLASS 6
#define UMATCH_IFACECLASS_IFACESUBCLASS_IFACEPROTO 5
#define UMATCH_IFACECLASS_IFACESUBCLASS 4
#define UMATCH_IFACECLASS 3
#define UMATCH_IFACECLASS_GENERIC 2
#define UMATCH_GENERIC 1
#define UMATCH_NONE 0

// Locators of "usbdevif" and "usbifif", in order.
#define USBDEVIFCF_PORT 0
// These are array indexes. The device and interface sets use the same numbers, so one layout of
// USB_NLOCATORS entries serves both.
#define USBDEVIFCF_CONFIGURATION 1
#define USBDEVIFCF_INTERFACE 2
#define USBDEVIFCF_VENDOR 3
#define USBDEVIFCF_PRODUCT 4
#define USBDEVIFCF_RELEASE 5
#define USBIFIFCF_PORT 0
#define USBIFIFCF_CONFIGURATION 1
#define USBIFIFCF_INTERFACE 2
#define USBIFIFCF_VENDOR 3
#define USBIFIFCF_PRODUCT 4
#define USBIFIFCF_RELEASE 5
#define USB_NLOCATORS 6
#define USBDEVIFCF_DEFAULT (-1)

// Milliseconds to ticks, rounded up, plus one.
#define USB_MS_TO_TICKS(ms) (mstohz((int64_t)(unsigned)(ms) + 999 / hz) + 1)
