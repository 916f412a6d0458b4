// The HID report multiplexer: reads (or substitutes) an interface's report
// descriptor, attaches a child per report identifier on "uhidbus" and
// dispatches each input report to its identifier's child.

#include "dev/usb/uhidev.h"

#include "dev/usb/hid.h"
#include "dev/usb/usb_quirks.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/pmf.h"
#include "sys/spl.h"
#include "sys/systm.h"

// Shares one interface's interrupt pipes among several children, one for each report identifier in
// use. Attach finds the endpoints, obtains a descriptor, corrects it where needed, sizes the child
// table from the highest identifier and then attaches the children; each step relies on the one
// before. The first child to open starts the pipes and the last to close stops them, counted by
// sc_refcnt under sc_lock. In between, uhidev_intr takes the identifier off each input report and
// calls the matching child's sc_intr. Report requests go through the interface instead and do not
// need the pipes.
extern const uint8_t uhid_graphire3_4x5_report_descr[];
extern const int uhid_graphire3_4x5_report_descr_size;
extern const uint8_t uhid_xinput_report_descr[];
extern const int uhid_xinput_report_descr_size;
extern const uint8_t uhid_x1input_report_descr[];
extern const int uhid_x1input_report_descr_size;

namespace {

constexpr int kClassVendor = 0xff;
constexpr int kVendorWacom = 0x056a;
constexpr int kVendorHosiden = 0x0507;
constexpr int kProductHosidenPpp = 0x0011;
constexpr int kVendorLogitech = 0x046d;
constexpr int kProductLogitechCbt44 = 0xc517;
constexpr int kVendorSony = 0x054c;
constexpr int kProductSonyPs3 = 0x0268;

// These tablets get a built-in descriptor and a mode switch in uhidev_read_desc.
bool is_graphire(int vendor, int product) {
    if (vendor != kVendorWacom) return false;
    switch (product) {
    case 0x0010: case 0x0011: case 0x0013: case 0x0014: case 0x0015: return true;
    default: return false;
    }
}

// Recognised by the interface's class triple, not by vendor, so it covers any maker's compatible
// controller.
bool is_xinput(const struct usbif_attach_arg* uiaa) {
    return uiaa->class_ == kClassVendor && uiaa->subclass == 0x5d && uiaa->proto == 0x01;
}

// Does not look at the interface number; uhidev_match accepts number 0 only.
bool is_x1input(const struct usbif_attach_arg* uiaa) {
    return uiaa->class_ == kClassVendor && uiaa->subclass == 0x47 && uiaa->proto == 0xd0;
}

// autoconf passes the parent's name in pnp when no driver took the child, and null otherwise.
// Identifier 0 means the device uses none, so it is not printed.
int uhidevprint(void* aux, const char* pnp) {
    const struct uhidev_attach_arg* uha = static_cast<struct uhidev_attach_arg*>(aux);
    if (pnp != nullptr) aprint_normal("uhid at %s", pnp);
    if (uha->reportid != 0) aprint_normal(" reportid %d", uha->reportid);
    return UNCONF;
}

// Completion of the input pipe. A report passes only if the transfer succeeded, its identifier is
// in the table, and the child there is open.
void uhidev_intr(usbd_xfer_handle xfer, usbd_private_handle addr, usbd_status status) {
    struct uhidev_softc* sc = static_cast<struct uhidev_softc*>(addr);
    uint32_t cc;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &cc, nullptr);
    // The pipe is being aborted, so no recovery is tried.
    if (status == USBD_CANCELLED) return;
    if (status != USBD_NORMAL_COMPLETION) {
        // The buffer holds nothing of this transfer: never dispatch it.
        if (sc->sc_ipipe != nullptr) usbd_clear_endpoint_stall_async(sc->sc_ipipe);
        return;
    }
    uint8_t* p = sc->sc_ibuf;
    unsigned rep = 0;
    if (cc > sc->sc_isize) cc = sc->sc_isize;
    // A short report's missing fields read 0, not the previous report's.
    memset(sc->sc_ibuf + cc, 0, sc->sc_isize - cc);
    // A table of one entry means the device uses no identifiers and the data starts at once.
    // Otherwise the first byte selects the child: with 3 entries, 02 10 20 goes to child 2 as 10
    // 20 with length 2.
    if (sc->sc_nrepid != 1) {
        if (cc == 0) return;
        rep = *p++;
        cc--;
        // The device chooses this byte, so it is checked before it indexes sc_subdevs.
        if (rep >= sc->sc_nrepid) {
            kern::printf("uhidev_intr: bad repid %d\n", rep);
            return;
        }
    }
    struct uhidev* scd = sc->sc_subdevs[rep];
    // The slot is null when the identifier has no report or no driver took it. A report holding
    // nothing but its identifier is dropped too.
    if (scd == nullptr || (scd->sc_state & UHIDEV_OPEN) == 0 || cc == 0) return;
    // Mixes identifier, length and first byte into one entropy sample: identifier 1, 8 bytes,
    // first byte 4 gives 0x01080004.
    rnd_add_uint32(&scd->rnd_source, (rep << 24) | (cc << 16) | p[0]);
    scd->sc_intr(scd, p, cc);
}

// The descriptor: a built-in one for the devices whose own is unusable,
// else the device's.  Returns false when there is none.
bool uhidev_read_desc(struct uhidev_softc* sc, struct usbif_attach_arg* uiaa) {
    const uint8_t* repl = nullptr;
    int size = 0;
    if (is_graphire(uiaa->vendor, uiaa->product)) {
        // Switches the tablet to its full protocol.
        uint8_t mode[3] = {2, 2, 2};
        usbd_set_report(uiaa->iface, UHID_FEATURE_REPORT, 2, mode, sizeof mode);
        repl = uhid_graphire3_4x5_report_descr;
        size = uhid_graphire3_4x5_report_descr_size;
    } else if (is_xinput(uiaa)) {
        repl = uhid_xinput_report_descr;
        size = uhid_xinput_report_descr_size;
    } else if (is_x1input(uiaa)) {
        sc->sc_flags |= UHIDEV_F_XB1;
        repl = uhid_x1input_report_descr;
        size = uhid_x1input_report_descr_size;
    }
    void* desc = nullptr;
    // A built-in descriptor is copied to the heap, so that uhidev_fixups may alter it and detach
    // can free it just like one read from the device.
    if (repl != nullptr) {
        desc = kern_malloc(static_cast<size_t>(size), M_NONBLOCK);
        if (desc != nullptr) memcpy(desc, repl, static_cast<size_t>(size));
    } else if (usbd_read_report_desc(uiaa->iface, &desc, &size, 0) != USBD_NORMAL_COMPLETION) {
        desc = nullptr;
    }
    if (desc == nullptr) return false;
    sc->sc_repdesc = desc;
    sc->sc_repdesc_size = size;
    return true;
}

// Device-specific steps after the descriptor is in place and before it is parsed. Results of the
// requests are ignored, so a failure here does not stop the attach.
void uhidev_fixups(struct uhidev_softc* sc, struct usbif_attach_arg* uiaa) {
    uint8_t* desc = static_cast<uint8_t*>(sc->sc_repdesc);
    if (uiaa->vendor == kVendorHosiden && uiaa->product == kProductHosidenPpp) {
        uint8_t one = 1;
        usbd_set_report(uiaa->iface, UHID_FEATURE_REPORT, 0, &one, 1);
    }
    // Changes one byte, and only if the length and the four bytes around it are as expected; any
    // other descriptor from this product is left as it is.
    if (uiaa->vendor == kVendorLogitech && uiaa->product == kProductLogitechCbt44 && sc->sc_repdesc_size == 177 &&
        desc[0x56] == 0x19 && desc[0x57] == 0x01 && desc[0x58] == 0x2a && desc[0x59] == 0x8c)
        desc[0x57] = 0x00;
    if (uiaa->vendor == kVendorSony && uiaa->product == kProductSonyPs3) {
        // Asking for feature report 0xf2 starts the controller's reports.
        usb_device_request_t req;
        uint8_t scratch[17];
        req.bmRequestType = UT_READ_CLASS_INTERFACE;
        req.bRequest = UR_GET_REPORT;
        // The high byte is the report type, 3 for feature, and the low byte the identifier, 0xf2.
        // The reply lands in scratch and is not used.
        USETW(req.wValue, 0x03f2);
        USETW(req.wIndex, 0);
        USETW(req.wLength, sizeof scratch);
        usbd_do_request_flags(sc->sc_udev, &req, scratch, USBD_SHORT_XFER_OK, nullptr, USBD_DEFAULT_TIMEOUT);
    }
}

// The highest report identifier current at any collection, or -1.
int uhidev_maxrepid(const void* desc, int size) {
    struct hid_data* d = hid_start_parse(desc, size, HID_KIND_NONE);
    if (d == nullptr) return -1;
    struct hid_item h;
    // Starts below 0 so that a descriptor without identifiers gives 0 and one with no items gives
    // -1. Identifiers 1, 2 and 5 give 5.
    int maxid = -1;
    while (hid_get_item(d, &h))
        if (h.report_ID > maxid) maxid = h.report_ID;
    hid_end_parse(d);
    return maxid;
}

// Records the interrupt endpoints. Input is required and output optional; if there are several of
// one direction, the last one found is used.
bool uhidev_endpoints(struct uhidev_softc* sc, device_t self) {
    usb_interface_descriptor_t* id = usbd_get_interface_descriptor(sc->sc_iface);
    // -1 cannot be a real endpoint address, as those fit in an unsigned byte.
    sc->sc_iep_addr = sc->sc_oep_addr = -1;
    for (int i = 0; id != nullptr && i < id->bNumEndpoints; i++) {
        usb_endpoint_descriptor_t* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, static_cast<uint8_t>(i));
        if (ed == nullptr) {
            aprint_error_dev(self, "could not read endpoint descriptor\n");
            return false;
        }
        if (UE_GET_XFERTYPE(ed->bmAttributes) == UE_INTERRUPT && UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN) {
            sc->sc_iep_addr = ed->bEndpointAddress;
            // The largest packet, which becomes the size of the input buffer and the limit on one
            // transfer in uhidev_intr.
            sc->sc_isize = UGETW(ed->wMaxPacketSize);
        } else if (UE_GET_XFERTYPE(ed->bmAttributes) == UE_INTERRUPT) {
            sc->sc_oep_addr = ed->bEndpointAddress;
        } else {
            aprint_verbose_dev(self, "endpoint %d: ignored\n", i);
        }
    }
    if (sc->sc_iep_addr == -1) {
        aprint_error_dev(self, "no input interrupt endpoint\n");
        return false;
    }
    return true;
}

// Walks all identifiers from 0 to the highest, gaps included, and offers a child for those with at
// least one report.
void uhidev_attach_children(struct uhidev_softc* sc, device_t self, struct usbif_attach_arg* uiaa) {
    for (unsigned repid = 0; repid < sc->sc_nrepid; repid++) {
        const uint8_t id = static_cast<uint8_t>(repid);
        const int isize = hid_report_size(sc->sc_repdesc, sc->sc_repdesc_size, hid_input, id);
        // An identifier with no input, output or feature data gets no child, and its slot stays
        // null.
        if (isize == 0 && hid_report_size(sc->sc_repdesc, sc->sc_repdesc_size, hid_output, id) == 0 &&
            hid_report_size(sc->sc_repdesc, sc->sc_repdesc_size, hid_feature, id) == 0)
            continue;
        struct uhidev_attach_arg uha;
        uha.uiaa = uiaa;
        uha.parent = sc;
        uha.reportid = static_cast<int>(repid);
        int locs[1] = {static_cast<int>(repid)};
        device_t dev = config_found_sm_loc(self, "uhidbus", locs, &uha, uhidevprint, config_stdsubmatch);
        if (dev == nullptr) continue;
        // The child's softc must begin with a struct uhidev, since its private data is used as one
        // from here on.
        struct uhidev* csc = static_cast<struct uhidev*>(device_private(dev));
        sc->sc_subdevs[repid] = csc;
        csc->sc_isize = isize;
        rnd_attach_source(&csc->rnd_source, device_xname(dev), RND_TYPE_TTY,
                          RND_FLAG_COLLECT_TIME | RND_FLAG_COLLECT_VALUE);
    }
}

}  // namespace

// Controllers of the two vendor classes are tested first, because the HID class test below would
// turn them away.
int uhidev_match(device_t, struct cfdata*, void* aux) {
    const struct usbif_attach_arg* uiaa = static_cast<struct usbif_attach_arg*>(aux);
    if (is_xinput(uiaa)) return UMATCH_IFACECLASS_IFACESUBCLASS_IFACEPROTO;
    if (is_x1input(uiaa) && uiaa->ifaceno == 0) return UMATCH_IFACECLASS_IFACESUBCLASS_IFACEPROTO;
    if (uiaa->class_ != UICLASS_HID) return UMATCH_NONE;
    // Leaves devices marked by this quirk to other drivers.
    if (usbd_get_quirks(uiaa->device)->uq_flags & UQ_HID_IGNORE) return UMATCH_NONE;
    return UMATCH_IFACECLASS_GENERIC;
}

void uhidev_attach(device_t, device_t self, void* aux) {
    struct uhidev_softc* sc = static_cast<struct uhidev_softc*>(device_private(self));
    struct usbif_attach_arg* uiaa = static_cast<struct usbif_attach_arg*>(aux);
    sc->sc_dev = self;
    sc->sc_udev = uiaa->device;
    sc->sc_iface = uiaa->iface;
    aprint_naive("\n");
    aprint_normal("\n");
    mutex_init(&sc->sc_lock, MUTEX_DEFAULT, SPL_VM);
    usb_interface_descriptor_t* id = usbd_get_interface_descriptor(sc->sc_iface);
    char* devinfo = usbd_devinfo_alloc(uiaa->device, 0);
    aprint_normal_dev(self, "%s, iclass %d/%d\n", devinfo, id != nullptr ? id->bInterfaceClass : 0,
                      id != nullptr ? id->bInterfaceSubClass : 0);
    usbd_devinfo_free(devinfo);
    if (!pmf_device_register(self, nullptr, nullptr)) aprint_error_dev(self, "couldn't establish power handler\n");

    // Duration 0 for all reports asks the device to send input only when something changes.
    usbd_set_idle(sc->sc_iface, 0, 0);
    if (!uhidev_endpoints(sc, self)) {
        sc->sc_dying = 1;
        return;
    }
    if (!uhidev_read_desc(sc, uiaa)) {
        aprint_error_dev(self, "no report descriptor\n");
        sc->sc_dying = 1;
        return;
    }
    uhidev_fixups(sc, uiaa);

    const int maxid = uhidev_maxrepid(sc->sc_repdesc, sc->sc_repdesc_size);
    // Nothing to attach. sc_nrepid stays 0, so detach finds no children to visit.
    if (maxid < 0) return;
    if (maxid > 0) aprint_normal_dev(self, "%d report ids\n", maxid);
    // The table is indexed directly by identifier, hence one more than the highest: a maximum of 5
    // needs 6 slots, and a device without identifiers needs 1.
    const unsigned nrepid = static_cast<unsigned>(maxid) + 1;
    sc->sc_subdevs = static_cast<struct uhidev**>(kern_malloc(nrepid * sizeof(struct uhidev*), M_NONBLOCK | M_ZEROFILL));
    if (sc->sc_subdevs == nullptr) {
        aprint_error_dev(self, "no memory\n");
        return;
    }
    sc->sc_nrepid = nrepid;
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    uhidev_attach_children(sc, self, uiaa);
}

int uhidev_activate(device_t self, int act) {
    struct uhidev_softc* sc = static_cast<struct uhidev_softc*>(device_private(self));
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    sc->sc_dying = 1;
    return 0;
}

// Called by autoconf when a child goes away. Emptying the slot keeps uhidev_intr and uhidev_detach
// from using its freed softc.
void uhidev_childdet(device_t self, device_t child) {
    struct uhidev_softc* sc = static_cast<struct uhidev_softc*>(device_private(self));
    for (unsigned i = 0; i < sc->sc_nrepid; i++) {
        if (sc->sc_subdevs[i] != nullptr && sc->sc_subdevs[i]->sc_dev == child) {
            sc->sc_subdevs[i] = nullptr;
            return;
        }
    }
}

int uhidev_detach(device_t self, int flags) {
    struct uhidev_softc* sc = static_cast<struct uhidev_softc*>(device_private(self));
    sc->sc_dying = 1;
    // Stops input first, as uhidev_intr uses the child table that is taken apart below.
    if (sc->sc_ipipe != nullptr) usbd_abort_pipe(sc->sc_ipipe);
    if (sc->sc_repdesc != nullptr) kern_free(sc->sc_repdesc);
    sc->sc_repdesc = nullptr;
    int rv = 0;
    for (unsigned i = 0; i < sc->sc_nrepid; i++) {
        struct uhidev* csc = sc->sc_subdevs[i];
        if (csc == nullptr) continue;
        // The entropy source lies inside the child's softc, so it must be unhooked before
        // config_detach releases that memory.
        rnd_detach_source(&csc->rnd_source);
        // This can come back through uhidev_childdet, which writes to sc_subdevs, so the table is
        // freed only after the loop. Errors of several children are merged by or.
        rv |= config_detach(csc->sc_dev, flags);
    }
    if (sc->sc_subdevs != nullptr) kern_free(sc->sc_subdevs);
    sc->sc_subdevs = nullptr;
    sc->sc_nrepid = 0;
    if (sc->sc_udev != nullptr) usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    pmf_device_deregister(self);
    mutex_destroy(&sc->sc_lock);
    return rv;
}

// Lends the parent's own copy; the caller must not free it or use it after the parent is detached.
void uhidev_get_report_desc(struct uhidev_softc* sc, void** desc, int* size) {
    *desc = sc->sc_repdesc;
    *size = sc->sc_repdesc_size;
}

namespace {

// Undoes what uhidev_open set up, then the child's open state.
void uhidev_open_fail(struct uhidev_softc* sc, struct uhidev* scd) {
    if (sc->sc_oxfer != nullptr) usbd_free_xfer(sc->sc_oxfer);
    sc->sc_oxfer = nullptr;
    if (sc->sc_opipe != nullptr) {
        usbd_abort_pipe(sc->sc_opipe);
        usbd_close_pipe(sc->sc_opipe);
    }
    if (sc->sc_ipipe != nullptr) {
        usbd_abort_pipe(sc->sc_ipipe);
        usbd_close_pipe(sc->sc_ipipe);
    }
    // Freed only after the input pipe is closed, as a running transfer writes into it.
    if (sc->sc_ibuf != nullptr) kern_free(sc->sc_ibuf);
    mutex_enter(&sc->sc_lock);
    scd->sc_state &= ~UHIDEV_OPEN;
    sc->sc_refcnt = 0;
    sc->sc_ipipe = nullptr;
    sc->sc_opipe = nullptr;
    sc->sc_ibuf = nullptr;
    mutex_exit(&sc->sc_lock);
}

}  // namespace

// Marks the child open and, for the first one, starts the shared pipes. Returns 0 or an errno, and
// a second open of the same child gives EBUSY.
int uhidev_open(struct uhidev* scd) {
    struct uhidev_softc* sc = scd->sc_parent;
    mutex_enter(&sc->sc_lock);
    if (scd->sc_state & UHIDEV_OPEN) {
        mutex_exit(&sc->sc_lock);
        return EBUSY;
    }
    scd->sc_state |= UHIDEV_OPEN;
    // Tests the count before the increment: 0 means this is the first opener, which goes on to set
    // up the pipes; anything else means that work belongs to an earlier one.
    if (sc->sc_refcnt++) {
        mutex_exit(&sc->sc_lock);
        return 0;
    }
    mutex_exit(&sc->sc_lock);
    // With an endpoint of size 0 there is nothing to read, and no pipe is opened, output included.
    if (sc->sc_isize == 0) return 0;

    sc->sc_ibuf = static_cast<uint8_t*>(kern_malloc(sc->sc_isize, M_ZEROFILL));
    // The pipe restarts itself and calls uhidev_intr for every transfer, with the parent's softc
    // as its argument.
    if (usbd_open_pipe_intr(sc->sc_iface, static_cast<uint8_t>(sc->sc_iep_addr), USBD_SHORT_XFER_OK, &sc->sc_ipipe,
                            sc, sc->sc_ibuf, sc->sc_isize, uhidev_intr, USBD_DEFAULT_INTERVAL) !=
        USBD_NORMAL_COMPLETION) {
        sc->sc_ipipe = nullptr;
        uhidev_open_fail(sc, scd);
        return EIO;
    }
    if (sc->sc_oep_addr != -1) {
        if (usbd_open_pipe(sc->sc_iface, static_cast<uint8_t>(sc->sc_oep_addr), 0, &sc->sc_opipe) !=
            USBD_NORMAL_COMPLETION) {
            sc->sc_opipe = nullptr;
            uhidev_open_fail(sc, scd);
            return EIO;
        }
        // One transfer kept for the whole time the pipe is open and reused by uhidev_write.
        sc->sc_oxfer = usbd_alloc_xfer(sc->sc_udev);
        if (sc->sc_oxfer == nullptr) {
            uhidev_open_fail(sc, scd);
            return ENOMEM;
        }
        if (sc->sc_flags & UHIDEV_F_XB1) {
            // The controller sends nothing until it is told to start.
            uint8_t init[2] = {0x05, 0x20};
            uint32_t len = sizeof init;
            if (usbd_intr_transfer(sc->sc_oxfer, sc->sc_opipe, 0, USBD_NO_TIMEOUT, init, &len, "uhidevxb1") !=
                USBD_NORMAL_COMPLETION) {
                uhidev_open_fail(sc, scd);
                return EIO;
            }
        }
    }
    return 0;
}

// Closes both pipes and frees the input buffer, in that order. Pointers are cleared on the way, so
// a repeated call does nothing.
void uhidev_stop(struct uhidev* scd) {
    struct uhidev_softc* sc = scd->sc_parent;
    if (sc->sc_opipe != nullptr) {
        usbd_abort_pipe(sc->sc_opipe);
        usbd_close_pipe(sc->sc_opipe);
        sc->sc_opipe = nullptr;
    }
    if (sc->sc_ipipe != nullptr) {
        usbd_abort_pipe(sc->sc_ipipe);
        usbd_close_pipe(sc->sc_ipipe);
        sc->sc_ipipe = nullptr;
    }
    if (sc->sc_ibuf != nullptr) {
        kern_free(sc->sc_ibuf);
        sc->sc_ibuf = nullptr;
    }
}

void uhidev_close(struct uhidev* scd) {
    struct uhidev_softc* sc = scd->sc_parent;
    mutex_enter(&sc->sc_lock);
    if ((scd->sc_state & UHIDEV_OPEN) == 0) {
        mutex_exit(&sc->sc_lock);
        return;
    }
    // From here uhidev_intr drops this child's reports, even if the pipe runs on for others.
    scd->sc_state &= ~UHIDEV_OPEN;
    // Children still open keep the pipes: with two open, the first close takes 2 to 1 and returns
    // here, the second reaches 0 and stops them.
    if (--sc->sc_refcnt) {
        mutex_exit(&sc->sc_lock);
        return;
    }
    mutex_exit(&sc->sc_lock);
    if (sc->sc_oxfer != nullptr) {
        usbd_free_xfer(sc->sc_oxfer);
        sc->sc_oxfer = nullptr;
    }
    uhidev_stop(scd);
}

// Takes the report without its identifier and sends it as a control request. Identifier 3 with
// data 10 20 goes out as 03 10 20, length 3; without an identifier the data is sent unchanged.
usbd_status uhidev_set_report(struct uhidev* scd, int type, void* data, int len) {
    if (scd->sc_report_id == 0)
        return usbd_set_report(scd->sc_parent->sc_iface, type, scd->sc_report_id, data, len);
    // Rejected before the length is turned into an unsigned allocation size.
    if (len < 0) return USBD_INVAL;
    uint8_t* buf = static_cast<uint8_t*>(kern_malloc(static_cast<size_t>(len) + 1, 0));
    if (buf == nullptr) return USBD_NOMEM;
    buf[0] = scd->sc_report_id;
    memcpy(buf + 1, data, static_cast<size_t>(len));
    const usbd_status err = usbd_set_report(scd->sc_parent->sc_iface, type, scd->sc_report_id, buf, len + 1);
    kern_free(buf);
    return err;
}

// Unlike uhidev_set_report this does not hide the identifier: if the child has one, the reply
// starts with it, so the caller must ask for one byte more and remove it.
usbd_status uhidev_get_report(struct uhidev* scd, int type, void* data, int len) {
    return usbd_get_report(scd->sc_parent->sc_iface, type, scd->sc_report_id, data, len);
}

// Sends data over the interrupt output pipe exactly as given; a caller whose device uses
// identifiers must include the byte. Fails if the interface has no output endpoint or no child is
// open.
usbd_status uhidev_write(struct uhidev_softc* sc, void* data, int len) {
    if (sc->sc_opipe == nullptr || sc->sc_oxfer == nullptr) return USBD_INVAL;
    uint32_t n = static_cast<uint32_t>(len);
    // There is no time limit: the call returns when the device takes the data or the pipe is
    // aborted.
    return usbd_intr_transfer(sc->sc_oxfer, sc->sc_opipe, 0, USBD_NO_TIMEOUT, data, &n, "uhidevwi");
}

struct cfattach uhidev_ca = {
    "uhidev", {}, sizeof(struct uhidev_softc), DEVF_PRIV_ALLOC, uhidev_match, uhidev_attach, uhidev_detach,
    uhidev_activate, nullptr, uhidev_childdet,
};
