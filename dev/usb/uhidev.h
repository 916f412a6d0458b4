// The HID report multiplexer: one HID interface split by report identifier,
// a child per identifier with fields on "uhidbus" (locator reportid).
//
// How a child plugs in (ukbd, ums, ucycom, uhid):
// - its private data begins with a struct uhidev (sc_hdev below); the
//   cfattach's size covers the whole record;
// - match receives a struct uhidev_attach_arg (uha->uiaa is the interface's
//   attach record: vendor, product, class; uha->reportid the identifier);
// - attach sets sc_hdev.sc_dev = self, sc_hdev.sc_parent = uha->parent,
//   sc_hdev.sc_report_id = uha->reportid and sc_hdev.sc_intr = its input
//   handler, and sizes its reports with uhidev_get_report_desc +
//   hid_report_size (dev/usb/hid.h);
// - uhidev_open / uhidev_close when its own device is opened and closed:
//   input reaches sc_intr only while the child is open;
// - sc_intr(child, report, len) runs in the USB completion context with the
//   report without its identifier byte.  len may be shorter than the
//   identifier's report size: read fields with hid_get_data_len(report,
//   len, loc) so a field past len reads 0.  Reports that completed with an
//   error or are empty are never dispatched.
// - detach: nothing to undo at the parent beyond uhidev_close.
#pragma once

#include <stdint.h>

#include "dev/usb/usbdi.h"
#include "sys/mutex.h"
#include "sys/rnd.h"

struct uhidev_softc {
    device_t sc_dev;
    usbd_device_handle sc_udev;
    usbd_interface_handle sc_iface;
    usbd_pipe_handle sc_ipipe;  // interrupt in
    int sc_iep_addr;            // -1 when absent
    uint8_t* sc_ibuf;
    unsigned sc_isize;          // the endpoint's maximum packet size
    usbd_pipe_handle sc_opipe;  // interrupt out
    usbd_xfer_handle sc_oxfer;
    int sc_oep_addr;            // -1 when absent
    void* sc_repdesc;
    int sc_repdesc_size;
    unsigned sc_nrepid;         // highest report identifier + 1
    struct uhidev** sc_subdevs;
    int sc_refcnt;              // open children
    int sc_dying;
    kmutex_t sc_lock;           // the children's open bits and sc_refcnt
    unsigned sc_flags;
};
#define UHIDEV_F_XB1 0x0001  // an Xbox One controller's interface

struct uhidev {
    device_t sc_dev;
    struct uhidev_softc* sc_parent;
    uint8_t sc_report_id;
    uint8_t sc_state;
#define UHIDEV_OPEN 0x01
    int sc_isize;  // this identifier's input report size
    void (*sc_intr)(struct uhidev* child, void* report, unsigned len);
    krndsource_t rnd_source;
};

struct uhidev_attach_arg {
    struct usbif_attach_arg* uiaa;
    struct uhidev_softc* parent;
    int reportid;
};

// The "uhidbus" locator.
#define UHIDBUSCF_REPORTID 0
#define UHIDBUSCF_REPORTID_DEFAULT (-1)
#define UHIDEV_CLAIM_ALLREPORTID 255

void uhidev_get_report_desc(struct uhidev_softc* sc, void** desc, int* size);
// 0, EBUSY (this child is open), EIO (a pipe or the Xbox One start message
// failed) or ENOMEM.
int uhidev_open(struct uhidev* scd);
void uhidev_close(struct uhidev* scd);
void uhidev_stop(struct uhidev* scd);
// Report requests on the control pipe for the child's identifier; type
// UHID_INPUT_REPORT, UHID_OUTPUT_REPORT or UHID_FEATURE_REPORT.  A
// set-report with a non-zero identifier sends it in front of data.
usbd_status uhidev_set_report(struct uhidev* scd, int type, void* data, int len);
usbd_status uhidev_get_report(struct uhidev* scd, int type, void* data, int len);
// A synchronous write on the interrupt-out pipe; USBD_INVAL without one.
usbd_status uhidev_write(struct uhidev_softc* sc, void* data, int len);
