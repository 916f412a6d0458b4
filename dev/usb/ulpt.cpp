// USB printer-class interfaces as a write-mostly character device (major
// 66): the bidirectional setting when there is one, the port status
// checked and reported before every 4096-byte piece, a soft reset and a
// wait for "selected" on open, and the back channel either read by the
// user or drained in the background.
//
// Minor: bits 0-4 the unit, bits 5-7 open flags (0x40: no reset on open).

#include "dev/usb/ucdev_subr.h"
#include "dev/usb/usb_quirks.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/mount.h"
#include "sys/poll.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// Whether the back channel is used at all (0: never).
int ulptusein = 1;

namespace {

// Size of both transfer buffers and the most one bulk transfer moves: a 10000-byte write goes out
// as 4096, 4096 and 1808 bytes.
constexpr int kBufSize = 4096;
// Minor 0x43 splits into unit 3 and flag 0x40, so the same printer is reached through more than
// one minor.
constexpr int kUnitMask = 0x1f, kFlagMask = 0xe0, kNoPrime = 0x40;
// Init covers the whole of an open, which sleeps: a second open then finds the state not closed
// and gets EBUSY, while read and write insist on Open because the pipes may not exist yet.
constexpr uint8_t kStateClosed = 0, kStateOpen = 1, kStateInit = 4;
// Port status bits (printer class): set when fine, except paper empty.
constexpr uint8_t kNoError = 0x08, kSelect = 0x10, kPaperEmpty = 0x20;
constexpr uint8_t kUrGetPortStatus = 1, kUrSoftReset = 2;
// The printer class: interface class, subclass and the three protocols.
constexpr int kClassPrinter = 7, kSubclassPrinter = 1, kProtoUni = 1, kProtoBi = 2, kProto1284 = 3;
constexpr int kOpenPri = 30;
constexpr int kSplUsb = SPL_SOFTNET;  // the USB soft interrupt's level
constexpr unsigned long kFionbio = 0x8004667eUL;
// In milliseconds: how long a read with IO_NDELAY waits for one piece before giving up.
constexpr uint32_t kNonBlockTimeout = 5000;

}  // namespace

// Attach fills in the device, interface and endpoint fields, and sc_dying when it fails; state,
// reference count and pipe pointers are expected to start as zero. The pipes, transfers and
// buffers exist from a successful ulpt_setup_pipes until ulpt_release.
struct ulpt_softc {
    device_t sc_dev;
    usbd_device_handle sc_udev;
    usbd_interface_handle sc_iface;
    int sc_ifaceno;
    int sc_out;  // bulk-out endpoint address, -1 none
    usbd_pipe_handle sc_out_pipe;
    usbd_xfer_handle sc_out_xfer;
    // Allocated through sc_out_xfer and not released separately, so it may be used only while that
    // transfer is set. sc_in_buf depends on sc_in_xfer in the same way.
    void* sc_out_buf;
    int sc_in;  // bulk-in endpoint address, -1 none or not used
    usbd_pipe_handle sc_in_pipe;
    usbd_xfer_handle sc_in_xfer;
    void* sc_in_buf;
    callout_t sc_read_callout;
    // Set only while the background drain is in use. Without it sc_read_callout was not
    // initialised, so ulpt_release must not halt or destroy it.
    int sc_has_callout;
    uint8_t sc_state;
    uint8_t sc_flags;  // the minor's bits 5-7
    // Kept in the inverted form ulpt_statusmsg returns, where a set bit is a problem. It is not
    // cleared on close, so a printer still out of paper is not logged again at the next open.
    uint8_t sc_laststatus;
    // Calls in progress that detach must wait for; detach itself takes one off, so -1 means going
    // away and idle.
    int sc_refcnt;
    uint8_t sc_dying;
};

extern struct cfdriver ulpt_cd;

int ulptopen(dev_t, int, int, struct lwp*);
int ulptclose(dev_t, int, int, struct lwp*);
int ulptread(dev_t, struct uio*, int);
int ulptwrite(dev_t, struct uio*, int);
int ulptioctl(dev_t, unsigned long, void*, int, struct lwp*);

// A const object at namespace scope has internal linkage in C++ unless it was declared extern
// first, so this declaration is what lets other sources refer to the table.
extern const struct cdevsw ulpt_cdevsw;
// Poll and kqueue use the stock "ready" handlers, so they say nothing about whether the printer
// would take or has data.
const struct cdevsw ulpt_cdevsw = {
    .d_open = ulptopen,
    .d_close = ulptclose,
    .d_read = ulptread,
    .d_write = ulptwrite,
    .d_ioctl = ulptioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = seltrue,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = seltrue_kqfilter,
    .d_discard = enodev,
    .d_flag = 0,
};

// The status with set bits meaning problems, each new one logged.
uint8_t ulpt_statusmsg(uint8_t status, struct ulpt_softc* sc);

namespace {

// Drops the flag bits first, so minors 0x01 and 0x41 both find unit 1. Callers check for null, the
// result for a unit that does not exist.
struct ulpt_softc* ulpt_lookup(dev_t dev) {
    return static_cast<struct ulpt_softc*>(
        device_lookup_private(&ulpt_cd, static_cast<int>(devsw_minor(dev)) & kUnitMask));
}

// Ends a call counted in sc_refcnt. With one write running the count is 1; detach lowers it to 0
// and waits, and this decrement to -1 wakes it. Without a detach the count stops at 0 and nobody
// is woken.
void ulpt_unref(struct ulpt_softc* sc) {
    if (--sc->sc_refcnt < 0) usb_detach_wakeupold(sc->sc_dev);
}

// Selects the bidirectional alternate of the interface, if it has one;
// false when selecting it failed.
bool ulpt_select_bidir(struct ulpt_softc* sc, usbd_interface_handle iface, usb_interface_descriptor_t* cur) {
    usbd_desc_iter_t iter;
    usb_desc_iter_init(sc->sc_udev, &iter);
    // Position among this interface's own descriptors, which is what usbd_set_interface is given,
    // not bAlternateSetting. With alternates of protocol 1, 2 and 3 in that order, the
    // bidirectional one is found at 1.
    int altno = 0;
    for (const usb_descriptor_t* d; (d = usb_desc_iter_next(&iter)) != nullptr;) {
        if (d->bDescriptorType != UDESC_INTERFACE) continue;
        const auto* id = reinterpret_cast<const usb_interface_descriptor_t*>(d);
        // Descriptors of other interfaces in the configuration must be passed over without
        // counting, or altno would point at the wrong alternate.
        if (id->bInterfaceNumber != cur->bInterfaceNumber) continue;
        if (id->bInterfaceClass == kClassPrinter && id->bInterfaceSubClass == kSubclassPrinter &&
            id->bInterfaceProtocol == kProtoBi) {
            if (id->bAlternateSetting == cur->bAlternateSetting) return true;
            if (usbd_set_interface(iface, altno) != USBD_NORMAL_COMPLETION) {
                aprint_error_dev(sc->sc_dev, "setting alternate interface failed\n");
                return false;
            }
            return true;
        }
        altno++;
    }
    // Having no bidirectional alternate is no failure: the current setting stays and attach looks
    // for endpoints there.
    return true;
}

// The port status byte; 0 when the request fails.
uint8_t ulpt_status(struct ulpt_softc* sc) {
    usb_device_request_t req;
    uint8_t status = 0;
    req.bmRequestType = UT_READ_CLASS_INTERFACE;
    req.bRequest = kUrGetPortStatus;
    USETW(req.wValue, 0);
    USETW(req.wIndex, sc->sc_ifaceno);
    USETW(req.wLength, 1);
    // The 0 returned on failure has the select bit clear, so ulpt_wait_select keeps polling, and
    // ulpt_statusmsg takes it as offline plus output error (0 ^ 0x18 = 0x18).
    if (usbd_do_request(sc->sc_udev, &req, &status) != USBD_NORMAL_COMPLETION) return 0;
    return status;
}

// The soft reset: first in the form printers of the class's first
// revision took (recipient "other"), then the class's own.
void ulpt_reset(struct ulpt_softc* sc) {
    usb_device_request_t req;
    req.bmRequestType = UT_WRITE_CLASS_OTHER;
    req.bRequest = kUrSoftReset;
    USETW(req.wValue, 0);
    USETW(req.wIndex, sc->sc_ifaceno);
    USETW(req.wLength, 0);
    if (usbd_do_request(sc->sc_udev, &req, nullptr) != USBD_NORMAL_COMPLETION) {
        // The recipient is the one field that differs, so the rest of the request is reused. A
        // failure here is ignored; open goes on to wait for "selected" either way.
        req.bmRequestType = UT_WRITE_CLASS_INTERFACE;
        (void)usbd_do_request(sc->sc_udev, &req, nullptr);
    }
}

// Declared ahead because the tick and the completion callback start one another: tick, transfer,
// callback, callout, tick.
void ulpt_tick(void* arg);

// Completion of a background drain. A timeout just means the printer had nothing to say, so it
// re-arms like a success; other errors, such as a cancelled transfer, end the cycle.
void ulpt_read_cb(usbd_xfer_handle, usbd_private_handle priv, usbd_status err) {
    struct ulpt_softc* sc = static_cast<struct ulpt_softc*>(priv);
    // What the printer says back is not wanted: only keep its channel empty.
    if (err != USBD_NORMAL_COMPLETION && err != USBD_TIMEOUT) return;
    callout_reset(&sc->sc_read_callout, hz / 5, ulpt_tick, sc);
}

void ulpt_tick(void* arg) {
    struct ulpt_softc* sc = static_cast<struct ulpt_softc*>(arg);
    if (sc == nullptr || sc->sc_dying) return;
    // The 10 ms timeout ends a drain quickly when the printer is silent. The data lands in
    // sc_in_buf and is overwritten by the next drain.
    usbd_setup_xfer(sc->sc_in_xfer, sc->sc_in_pipe, sc, sc->sc_in_buf, kBufSize, USBD_NO_COPY | USBD_SHORT_XFER_OK,
                    10, ulpt_read_cb);
    (void)usbd_transfer(sc->sc_in_xfer);
}

// Releases what open set up.
void ulpt_release(struct ulpt_softc* sc) {
    // This also runs after an open that failed halfway, hence the test of each resource before it
    // is let go. The callout is stopped first, since its tick uses the input pipe and transfer
    // released below.
    if (sc->sc_has_callout) {
        // A drain that completes before the abort sets the callout again.
        callout_halt(&sc->sc_read_callout, nullptr);
        if (sc->sc_in_pipe != nullptr) usbd_abort_pipe(sc->sc_in_pipe);
        callout_halt(&sc->sc_read_callout, nullptr);
        callout_destroy(&sc->sc_read_callout);
        sc->sc_has_callout = 0;
    }
    // Pipes are closed before their transfers are freed, so that no pipe still holds a transfer
    // that is gone. Clearing the pointers makes a second release harmless and lets the next open
    // start afresh.
    ucdev_close_pipe(&sc->sc_out_pipe);
    if (sc->sc_out_xfer != nullptr) {
        usbd_free_xfer(sc->sc_out_xfer);
        sc->sc_out_xfer = nullptr;
    }
    ucdev_close_pipe(&sc->sc_in_pipe);
    if (sc->sc_in_xfer != nullptr) {
        usbd_free_xfer(sc->sc_in_xfer);
        sc->sc_in_xfer = nullptr;
    }
}

// Waits until the printer reports itself selected.
int ulpt_wait_select(struct ulpt_softc* sc) {
    // The status is asked before the first sleep, so a ready printer opens at once. Otherwise it
    // is polled four times a second for about 16 seconds: with hz 100 the step is 25 ticks and the
    // limit 1600, or 64 sleeps.
    for (int spin = 0; (ulpt_status(sc) & kSelect) == 0; spin += hz / 4) {
        if (spin >= 16 * hz) return EBUSY;
        // EWOULDBLOCK is the ordinary result, the quarter second having passed. A signal ends the
        // sleep with another error, which becomes the result of the open.
        const int error = tsleep(sc, kOpenPri | PCATCH, "ulptop", hz / 4);
        if (error != EWOULDBLOCK) return error;
        if (sc->sc_dying) return ENXIO;
    }
    return 0;
}

// Returns at the first failure without undoing earlier steps; ulptopen then calls ulpt_release,
// which relies on the fields of steps not reached being null.
int ulpt_setup_pipes(struct ulpt_softc* sc, int flag) {
    if (usbd_open_pipe(sc->sc_iface, static_cast<uint8_t>(sc->sc_out), 0, &sc->sc_out_pipe) !=
        USBD_NORMAL_COMPLETION) {
        sc->sc_out_pipe = nullptr;
        return EIO;
    }
    sc->sc_out_xfer = usbd_alloc_xfer(sc->sc_udev);
    if (sc->sc_out_xfer == nullptr) return ENOMEM;
    sc->sc_out_buf = usbd_alloc_buffer(sc->sc_out_xfer, kBufSize);
    if (sc->sc_out_buf == nullptr) return ENOMEM;
    // Output alone is a successful open. sc_in_pipe stays null, which makes ulpt_do_read answer
    // EIO.
    if (!ulptusein || sc->sc_in == -1) return 0;
    if (usbd_open_pipe(sc->sc_iface, static_cast<uint8_t>(sc->sc_in), 0, &sc->sc_in_pipe) != USBD_NORMAL_COMPLETION) {
        sc->sc_in_pipe = nullptr;
        return EIO;
    }
    sc->sc_in_xfer = usbd_alloc_xfer(sc->sc_udev);
    if (sc->sc_in_xfer == nullptr) return ENOMEM;
    sc->sc_in_buf = usbd_alloc_buffer(sc->sc_in_xfer, kBufSize);
    if (sc->sc_in_buf == nullptr) return ENOMEM;
    // The drain and user reads share sc_in_xfer and sc_in_buf, so the open mode decides which of
    // them gets the back channel.
    if ((flag & FREAD) == 0) {
        // Nobody reads the back channel: keep the printer from stalling on it.
        callout_init(&sc->sc_read_callout, 0);
        sc->sc_has_callout = 1;
        callout_reset(&sc->sc_read_callout, hz / 5, ulpt_tick, sc);
    }
    return 0;
}

// uiomove lowers uio_resid, which moves the loop on. The status is fetched for its log messages
// and does not stop the write: with no timeout on the transfer, an offline printer holds the
// writer until it takes the data or the transfer is ended.
int ulpt_do_write(struct ulpt_softc* sc, struct uio* uio) {
    while (uio->uio_resid > 0) {
        uint32_t n = uio->uio_resid < static_cast<size_t>(kBufSize) ? static_cast<uint32_t>(uio->uio_resid)
                                                                      : static_cast<uint32_t>(kBufSize);
        (void)ulpt_statusmsg(ulpt_status(sc), sc);
        const int error = uiomove(sc->sc_out_buf, n, uio);
        if (error != 0) return error;
        if (usbd_bulk_transfer(sc->sc_out_xfer, sc->sc_out_pipe, USBD_NO_COPY, USBD_NO_TIMEOUT, sc->sc_out_buf, &n,
                               "ulptwr") != USBD_NORMAL_COMPLETION)
            return EIO;
    }
    return 0;
}

int ulpt_do_read(struct ulpt_softc* sc, struct uio* uio, int flag) {
    if (sc->sc_in_pipe == nullptr) return EIO;
    const bool nonblock = (flag & IO_NDELAY) != 0;
    const uint32_t timeout = nonblock ? kNonBlockTimeout : USBD_NO_TIMEOUT;
    bool got = false;
    while (uio->uio_resid > 0) {
        uint32_t n = uio->uio_resid < static_cast<size_t>(kBufSize) ? static_cast<uint32_t>(uio->uio_resid)
                                                                      : static_cast<uint32_t>(kBufSize);
        // The transfer overwrites n with the count received, so the size asked for is kept to
        // recognise a short piece.
        const uint32_t want = n;
        const usbd_status err = usbd_bulk_transfer(sc->sc_in_xfer, sc->sc_in_pipe, USBD_NO_COPY | USBD_SHORT_XFER_OK,
                                                   timeout, sc->sc_in_buf, &n, "ulptrd");
        switch (err) {
        case USBD_NORMAL_COMPLETION:
        case USBD_SHORT_XFER: break;
        case USBD_TIMEOUT:
            // Goes on to the tests of n below, so bytes counted before the timeout are still
            // delivered.
            if (nonblock) break;
            kern::printf("ulptread: timeout in blocking mode\n");
            return EIO;
        case USBD_INTERRUPTED: return EINTR;
        default: return EIO;
        }
        // Nothing in this piece: data copied by an earlier pass makes the read a success,
        // otherwise the caller is told to try again.
        if (n == 0) return got ? 0 : EWOULDBLOCK;
        const int error = uiomove(sc->sc_in_buf, n, uio);
        if (error != 0) return error;
        got = true;
        // A short piece (which the core completes normally) is all there is.
        if (err == USBD_SHORT_XFER || n < want) return 0;
    }
    return 0;
}

}  // namespace

// The status with set bits meaning problems; each problem new since the
// last report is logged once.
uint8_t ulpt_statusmsg(uint8_t status, struct ulpt_softc* sc) {
    // The XOR turns the two "fine when set" bits into problem bits; paper empty already is one. A
    // good 0x18 gives 0, while 0x30 gives 0x28, paper empty and output error.
    status = (status ^ (kNoError | kSelect)) & (kNoError | kSelect | kPaperEmpty);
    const uint8_t fresh = status & ~sc->sc_laststatus;
    // Replaced, not added to, so a problem that clears and later returns is logged again.
    sc->sc_laststatus = status;
    if (fresh & kSelect) log(LOG_NOTICE, "%s: offline\n", device_xname(sc->sc_dev));
    if (fresh & kPaperEmpty) log(LOG_NOTICE, "%s: out of paper\n", device_xname(sc->sc_dev));
    if (fresh & kNoError) log(LOG_NOTICE, "%s: output error\n", device_xname(sc->sc_dev));
    return status;
}

// Protocols 1 and 3 are accepted as well as 2, because attach can still move the interface to a
// bidirectional alternate.
int ulpt_match(device_t, struct cfdata*, void* aux) {
    const struct usbif_attach_arg* uiaa = static_cast<struct usbif_attach_arg*>(aux);
    if (uiaa->class_ == kClassPrinter && uiaa->subclass == kSubclassPrinter &&
        (uiaa->proto == kProtoUni || uiaa->proto == kProtoBi || uiaa->proto == kProto1284))
        return UMATCH_IFACECLASS_IFACESUBCLASS_IFACEPROTO;
    return UMATCH_NONE;
}

void ulpt_attach(device_t, device_t self, void* aux) {
    struct ulpt_softc* sc = static_cast<struct ulpt_softc*>(device_private(self));
    struct usbif_attach_arg* uiaa = static_cast<struct usbif_attach_arg*>(aux);
    sc->sc_dev = self;
    sc->sc_udev = uiaa->device;
    // The record takes the interface only once attach succeeded: an open
    // of a printer that failed to attach finds none.
    usbd_interface_handle iface = uiaa->iface;
    // Kept as int so that -1 can mean none: an input address such as 0x81 is stored as 129 and
    // still passes the >= 0 test below.
    sc->sc_out = sc->sc_in = -1;
    aprint_naive("\n");
    aprint_normal("\n");
    usb_interface_descriptor_t* id = usbd_get_interface_descriptor(iface);
    char* devinfo = usbd_devinfo_alloc(uiaa->device, 0);
    aprint_normal_dev(self, "%s, iclass %d/%d\n", devinfo, id->bInterfaceClass, id->bInterfaceSubClass);
    usbd_devinfo_free(devinfo);
    if (!ulpt_select_bidir(sc, iface, id)) {
        sc->sc_dying = 1;
        return;
    }
    // Fetched again because changing the alternate changes the current descriptor, and with it the
    // endpoints to search.
    id = usbd_get_interface_descriptor(iface);
    // If a direction has several bulk endpoints, the last one listed is used.
    for (int i = 0; i < id->bNumEndpoints; i++) {
        usb_endpoint_descriptor_t* ed = usbd_interface2endpoint_descriptor(iface, static_cast<uint8_t>(i));
        if (ed == nullptr) {
            aprint_error_dev(self, "couldn't get ep %d\n", i);
            return;
        }
        if (UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK) continue;
        if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN)
            sc->sc_in = ed->bEndpointAddress;
        else
            sc->sc_out = ed->bEndpointAddress;
    }
    if (sc->sc_out == -1) {
        aprint_error_dev(self, "could not find bulk out endpoint\n");
        sc->sc_dying = 1;
        return;
    }
    // Forgetting the input endpoint is enough to make the printer output-only, since
    // ulpt_setup_pipes opens no input pipe for -1.
    if (usbd_get_quirks(sc->sc_udev)->uq_flags & UQ_BROKEN_BIDIR) sc->sc_in = -1;
    aprint_normal_dev(self, "using %s-directional mode\n", sc->sc_in >= 0 ? "bi" : "uni");
    sc->sc_iface = iface;
    sc->sc_ifaceno = id->bInterfaceNumber;
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
}

// Just marks the unit, which turns away new opens, reads and writes and stops the drain at its
// next tick; aborting the pipes is left to detach.
int ulpt_activate(device_t self, int act) {
    struct ulpt_softc* sc = static_cast<struct ulpt_softc*>(device_private(self));
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    sc->sc_dying = 1;
    return 0;
}

// The order matters: dying is set first so no new call gets in, the aborts then wake calls asleep
// in a transfer, and the wait lets them leave before the device nodes are revoked.
int ulpt_detach(device_t self, int) {
    struct ulpt_softc* sc = static_cast<struct ulpt_softc*>(device_private(self));
    sc->sc_dying = 1;
    if (sc->sc_out_pipe != nullptr) usbd_abort_pipe(sc->sc_out_pipe);
    if (sc->sc_in_pipe != nullptr) usbd_abort_pipe(sc->sc_in_pipe);
    const int s = _splraise(kSplUsb);
    // An opener waiting for "selected" sees dying within a quarter second.
    if (--sc->sc_refcnt >= 0) usb_detach_waitold(sc->sc_dev);
    splx(s);
    const int maj = cdevsw_lookup_major(&ulpt_cdevsw);
    const int mn = device_unit(self);
    // A unit has a node with and one without the no-reset flag, so both minors are revoked: for
    // unit 2 these are 2 and 66.
    vdevgone(maj, mn, mn, VCHR);
    vdevgone(maj, mn | kNoPrime, mn | kNoPrime, VCHR);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, sc->sc_dev);
    return 0;
}

int ulptopen(dev_t dev, int flag, int, struct lwp*) {
    struct ulpt_softc* sc = ulpt_lookup(dev);
    if (sc == nullptr || sc->sc_iface == nullptr || sc->sc_dying) return ENXIO;
    if (sc->sc_state != kStateClosed) return EBUSY;
    const int minor = static_cast<int>(devsw_minor(dev));
    sc->sc_flags = static_cast<uint8_t>(minor & kFlagMask);
    // Taken before the reset and the wait, both of which can sleep, so that detach does not finish
    // underneath them.
    sc->sc_refcnt++;
    sc->sc_state = kStateInit;
    if ((minor & kNoPrime) == 0) ulpt_reset(sc);
    int error = ulpt_wait_select(sc);
    if (error == 0) error = ulpt_setup_pipes(sc, flag);
    if (error == 0) {
        sc->sc_state = kStateOpen;
    } else {
        ulpt_release(sc);
        sc->sc_state = kStateClosed;
    }
    // Must be the last use of sc: once the count is dropped, a waiting detach may go on and the
    // record may disappear.
    ulpt_unref(sc);
    return error;
}

int ulptclose(dev_t dev, int, int, struct lwp*) {
    struct ulpt_softc* sc = ulpt_lookup(dev);
    // Dying is not tested, so closing a unit that is being detached still releases its pipes and
    // transfers.
    if (sc == nullptr || sc->sc_state != kStateOpen) return 0;
    ulpt_release(sc);
    sc->sc_state = kStateClosed;
    return 0;
}

int ulptwrite(dev_t dev, struct uio* uio, int) {
    struct ulpt_softc* sc = ulpt_lookup(dev);
    // The state test keeps a write away from the transfer and buffer until open has finished
    // creating them.
    if (sc == nullptr || sc->sc_dying || sc->sc_state != kStateOpen) return EIO;
    sc->sc_refcnt++;
    const int error = ulpt_do_write(sc, uio);
    ulpt_unref(sc);
    return error;
}

int ulptread(dev_t dev, struct uio* uio, int flag) {
    struct ulpt_softc* sc = ulpt_lookup(dev);
    if (sc == nullptr || sc->sc_dying || sc->sc_state != kStateOpen) return EIO;
    sc->sc_refcnt++;
    const int error = ulpt_do_read(sc, uio, flag);
    ulpt_unref(sc);
    return error;
}

// Setting non-blocking mode succeeds with nothing to record, because read takes that mode from its
// flag argument on each call.
int ulptioctl(dev_t, unsigned long cmd, void*, int, struct lwp*) { return cmd == kFionbio ? 0 : ENODEV; }

// The size given here, with DEVF_PRIV_ALLOC, has the framework allocate the record that
// device_private returns, which is why attach allocates none.
struct cfattach ulpt_ca = {
    "ulpt", {}, sizeof(struct ulpt_softc), DEVF_PRIV_ALLOC, ulpt_match, ulpt_attach, ulpt_detach, ulpt_activate,
    nullptr, nullptr,
};
