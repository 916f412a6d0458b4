// Scanners known by vendor and product as a character device (major 76,
// minor = unit): the user's program speaks the scanner's own protocol,
// the driver only moves bytes over one bulk pair in 1024-byte pieces.

#include "dev/usb/ucdev_subr.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/ilist.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/poll.h"
#include "sys/select.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

// Moves bytes between a user's read and write calls and a scanner's bulk endpoints, one kernel
// buffer at a time. Attach matches the device against a table, configures it and records one
// bulk-in and one bulk-out address; open then creates the buffers, pipes and transfers that read
// and write use. One open is allowed at a time, tracked by a state bit. Reads and writes hold a
// reference count, and detach marks the device dying, aborts the pipes and waits for that count to
// drain before it frees anything.
constexpr uint32_t kBufSize = 1024;
constexpr unsigned kKeepOpen = 0x1;  // the pipes stay open across close
constexpr int kStateOpen = 0x1;
constexpr int kSplUsb = SPL_SOFTNET;  // the USB soft interrupt's level

struct uscan_info {
    // Must stay the first member: attach casts the usb_devno pointer that usb_lookup returns back
    // to the whole row to reach flags.
    struct usb_devno devno;
    unsigned flags;
};

// Pastes 0x before bare hex digits and sets no flags: S(04a5, 2022) becomes {{0x04a5, 0x2022}, 0}.
// A row that needs a flag is written out in full.
#define S(v, p) {{0x##v, 0x##p}, 0}
const struct uscan_info uscanner_devs[] = {
    // Acer Peripherals: Acerscan 320U, 640U, 620U, C310U
    S(04a5, 2022), S(04a5, 2040), S(04a5, 2060), S(04a5, 12a6),
    // AGFA-Gevaert SnapScan: 1236U, 1212U, 1212U, Touch, e40, e50, e20, e25, e26, e52
    S(06bd, 0002), S(06bd, 0001), S(06bd, 2061), S(06bd, 0100), S(06bd, 208d), S(06bd, 208f), S(06bd, 2091),
    S(06bd, 2095), S(06bd, 2097), S(06bd, 20fd),
    // Avision 1200U
    S(0638, 0268),
    // Canon CanoScan N656U, N670U, N1220U, N1240U
    S(04a9, 2206), S(04a9, 220d), S(04a9, 2207), S(04a9, 220e),
    // KYE Systems ColorPage Vivid-Pro
    S(0458, 2001),
    // Hewlett Packard ScanJet 2200C, 3300C, 3400cse, 4100C, 4200C, 4300C, Photosmart S20, 5200C, 6200C, 6300C
    S(03f0, 0605), S(03f0, 0205), S(03f0, 0405), S(03f0, 0101), S(03f0, 0105), S(03f0, 0305), S(03f0, 0102),
    S(03f0, 0401), S(03f0, 0201), S(03f0, 0601),
    // Minolta Dimage 5400
    S(0686, 400e),
    // Mustek Systems 1200 CU, BearPaw 1200F, 1200TA, 600 USB, 600 CU, 1200 USB, 1200 UB, 1200 USB Plus, 1200 CU Plus
    S(055f, 0001), S(055f, 0010), S(055f, 021e), S(055f, 0873), S(055f, 0002), S(055f, 0003), S(055f, 0006),
    S(055f, 0007), S(055f, 0008),
    // National Semiconductor BearPaw 1200, 2400
    S(0400, 1000), S(0400, 1001),
    // Primax Electronics G2-200, G2E-300, G2-300, G2E-300, Colorado USB 9600, 600u, Visioneer 6200,
    // Colorado USB 19200, 1200u, G2-600, ReadyScan 636i, G2-600, G2E-600
    S(0461, 0300), S(0461, 0301), S(0461, 0302), S(0461, 0303), S(0461, 0340), S(0461, 0341), S(0461, 0345),
    S(0461, 0360), S(0461, 0361), S(0461, 0380), S(0461, 0381), S(0461, 0382), S(0461, 0383),
    // Seiko Epson Perfection 636U, 610, 1200U, 1240U, 1250U, 1260, Expression 1600, Perfection 1640SU, 1660,
    // 1670, 640U, 1650, 2400
    S(04b8, 0101), S(04b8, 0103), S(04b8, 0104), S(04b8, 010b), S(04b8, 010f), S(04b8, 011d), S(04b8, 0107),
    S(04b8, 010a), S(04b8, 011e), S(04b8, 011f), S(04b8, 010c), S(04b8, 0110), S(04b8, 011b),
    // Seiko Epson GT-9700F: its pipes must not be closed between opens
    {{0x04b8, 0x0112}, kKeepOpen},
    // UMAX Data Systems Astra 1220U, 1236U, 2000U, 2100U, 2200U, 3400
    S(1606, 0010), S(1606, 0002), S(1606, 0030), S(1606, 0130), S(1606, 0230), S(1606, 0060),
    // Visioneer Scanport 3000, OneTouch 5300, 7600, 6100, 6200, 8100, 8600
    S(04a7, 0224), S(04a7, 0221), S(04a7, 0211), S(04a7, 0231), S(04a7, 0311), S(04a7, 0321), S(04a7, 0331),
    // Ultima 1200 UB Plus
    S(05d8, 4002),
};
#undef S
// Catches a row dropped or added by accident; the count has to change along with the table.
static_assert(sizeof uscanner_devs / sizeof uscanner_devs[0] == 83);

}  // namespace

// State of one scanner. The interface and endpoint addresses are fixed at attach, the transfers
// and buffers last from open to close, and the pipes do too unless kKeepOpen holds them until
// detach.
struct uscanner_softc {
    device_t sc_dev;
    usbd_device_handle sc_udev;
    usbd_interface_handle sc_iface;
    // Copied from the table row at attach; detach zeroes it so that the pipes no longer count as
    // keep-open.
    unsigned sc_dev_flags;
    usbd_pipe_handle sc_bulkin_pipe;
    // Endpoint address including its direction bit, or -1 while none is found; an int, since -1
    // lies outside the address byte.
    int sc_bulkin;
    usbd_xfer_handle sc_bulkin_xfer;
    void* sc_bulkin_buffer;
    int sc_bulkin_bufferlen;
    usbd_pipe_handle sc_bulkout_pipe;
    int sc_bulkout;
    usbd_xfer_handle sc_bulkout_xfer;
    void* sc_bulkout_buffer;
    int sc_bulkout_bufferlen;
    struct selinfo sc_selq;
    uint8_t sc_state;
    // Reads and writes in progress. Detach takes one more off, so the count goes below zero only
    // when detach has begun and the last transfer call is done.
    int sc_refcnt;
    // Set by deactivation, by detach and by an attach that failed; nothing here clears it, so
    // later opens get ENXIO.
    uint8_t sc_dying;
};

extern struct cfdriver uscanner_cd;

int uscanneropen(dev_t, int, int, struct lwp*);
int uscannerclose(dev_t, int, int, struct lwp*);
int uscannerread(dev_t, struct uio*, int);
int uscannerwrite(dev_t, struct uio*, int);
int uscannerioctl(dev_t, unsigned long, void*, int, struct lwp*);
int uscannerpoll(dev_t, int, struct lwp*);
int uscannerkqfilter(dev_t, struct knote*);

// A const object at namespace scope has internal linkage in C++; this prior extern declaration
// makes the table visible to other source files.
extern const struct cdevsw uscanner_cdevsw;
const struct cdevsw uscanner_cdevsw = {
    .d_open = uscanneropen,
    .d_close = uscannerclose,
    .d_read = uscannerread,
    .d_write = uscannerwrite,
    .d_ioctl = uscannerioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = uscannerpoll,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = uscannerkqfilter,
    .d_discard = enodev,
    .d_flag = 0,
};

namespace {

using note_list = islist<&knote::kn_selnext>;

// Maps the minor number straight to the unit. The result is null when no such unit is attached, so
// callers test it before use.
struct uscanner_softc* uscanner_lookup(dev_t dev) {
    return static_cast<struct uscanner_softc*>(
        device_lookup_private(&uscanner_cd, static_cast<int>(devsw_minor(dev))));
}

// Drops the reference taken by read or write. With one read running the count is 1; detach lowers
// it to 0 and sleeps, and this decrement reaches -1 and wakes it. Without a detach the count stops
// at 0 and no wakeup is sent.
void uscanner_unref(struct uscanner_softc* sc) {
    if (--sc->sc_refcnt < 0) usb_detach_wakeupold(sc->sc_dev);
}

int uscanner_do_read(struct uscanner_softc* sc, struct uio* uio) {
    // Tested once, before the loop. A removal during the loop shows up as a failed transfer
    // instead, because detach aborts the pipe.
    if (sc->sc_dying) return EIO;
    while (uio->uio_resid > 0) {
        uint32_t n = uio->uio_resid < kBufSize ? static_cast<uint32_t>(uio->uio_resid) : kBufSize;
        // The transfer overwrites n with the length received, so the length asked for is kept for
        // the short test below.
        const uint32_t want = n;
        const usbd_status err = usbd_bulk_transfer(sc->sc_bulkin_xfer, sc->sc_bulkin_pipe, USBD_SHORT_XFER_OK,
                                                   USBD_NO_TIMEOUT, sc->sc_bulkin_buffer, &n, "uscnrb");
        if (err != USBD_NORMAL_COMPLETION && err != USBD_SHORT_XFER) return ucdev_xfer_errno(err);
        const int error = uiomove(sc->sc_bulkin_buffer, n, uio);
        if (error != 0) return error;
        // A short piece ends the read, as the scanner has no more to send for now; looping again
        // could block without limit. For a 3000-byte read whose pieces bring 1024 and then 300
        // bytes, the caller gets 1324 and the last 1676 stay in uio_resid.
        if (n < want) break;
    }
    return 0;
}

int uscanner_do_write(struct uscanner_softc* sc, struct uio* uio) {
    if (sc->sc_dying) return EIO;
    while (uio->uio_resid > 0) {
        uint32_t n = uio->uio_resid < kBufSize ? static_cast<uint32_t>(uio->uio_resid) : kBufSize;
        int error = uiomove(sc->sc_bulkout_buffer, n, uio);
        if (error != 0) return error;
        // Flags are 0, so unlike a read this does not accept a short transfer: anything but normal
        // completion ends the write with an errno. A 2500-byte write goes out as 1024, 1024 and
        // 452 bytes.
        const usbd_status err = usbd_bulk_transfer(sc->sc_bulkout_xfer, sc->sc_bulkout_pipe, 0, USBD_NO_TIMEOUT,
                                                   sc->sc_bulkout_buffer, &n, "uscnwb");
        if (err != USBD_NORMAL_COMPLETION) return ucdev_xfer_errno(err);
    }
    return 0;
}

// Unlinks the knote from the softc's list, finding the softc through the hook that
// uscannerkqfilter stored.
void filt_uscannerdetach(struct knote* kn) {
    struct uscanner_softc* sc = static_cast<struct uscanner_softc*>(kn->kn_hook);
    note_list(sc->sc_selq.sel_klist).remove(kn);
}

// Reports ready every time, in line with uscannerpoll: the driver buffers nothing between calls,
// so it has no readiness to test.
int filt_uscanner_true(struct knote*, long) { return 1; }

// The attach slot is null because uscannerkqfilter links the knote itself.
const struct filterops uscanner_seltrue_filtops = {1, nullptr, filt_uscannerdetach, filt_uscanner_true};

}  // namespace

// Releases what open set up.
void uscanner_do_close(struct uscanner_softc* sc) {
    // Every release tests for null, or a flag, and clears its pointer, so this also serves an open
    // that failed halfway. Open's error paths, the last close and detach all come through here.
    if (sc->sc_bulkin_xfer != nullptr) {
        usbd_free_xfer(sc->sc_bulkin_xfer);
        sc->sc_bulkin_xfer = nullptr;
    }
    if (sc->sc_bulkout_xfer != nullptr) {
        usbd_free_xfer(sc->sc_bulkout_xfer);
        sc->sc_bulkout_xfer = nullptr;
    }
    // Pipes left open here keep their non-null pointers, which tells the next open to reuse them.
    if (!(sc->sc_dev_flags & kKeepOpen)) {
        ucdev_close_pipe(&sc->sc_bulkin_pipe);
        ucdev_close_pipe(&sc->sc_bulkout_pipe);
    }
    if (sc->sc_bulkin_buffer != nullptr) {
        kern_free(sc->sc_bulkin_buffer);
        sc->sc_bulkin_buffer = nullptr;
    }
    if (sc->sc_bulkout_buffer != nullptr) {
        kern_free(sc->sc_bulkout_buffer);
        sc->sc_bulkout_buffer = nullptr;
    }
    // Cleared last, so an open that arrives during the release still gets EBUSY instead of finding
    // half-freed state.
    sc->sc_state &= ~kStateOpen;
}

int uscanner_match(device_t, struct cfdata*, void* aux) {
    const struct usb_attach_arg* uaa = static_cast<struct usb_attach_arg*>(aux);
    return usb_lookup(uscanner_devs, uaa->vendor, uaa->product) != nullptr ? UMATCH_VENDOR_PRODUCT : UMATCH_NONE;
}

// A failure here sets sc_dying and returns: the unit stays attached, but open refuses it with
// ENXIO.
void uscanner_attach(device_t, device_t self, void* aux) {
    struct uscanner_softc* sc = static_cast<struct uscanner_softc*>(device_private(self));
    struct usb_attach_arg* uaa = static_cast<struct usb_attach_arg*>(aux);
    sc->sc_dev = self;
    sc->sc_udev = uaa->device;
    sc->sc_bulkin = sc->sc_bulkout = -1;
    // Done ahead of every early return, because detach destroys sc_selq even after a failed
    // attach.
    selinit(&sc->sc_selq);
    aprint_naive("\n");
    aprint_normal("\n");
    char* devinfo = usbd_devinfo_alloc(uaa->device, 0);
    aprint_normal_dev(self, "%s\n", devinfo);
    usbd_devinfo_free(devinfo);
    const auto* row =
        reinterpret_cast<const struct uscan_info*>(usb_lookup(uscanner_devs, uaa->vendor, uaa->product));
    sc->sc_dev_flags = row != nullptr ? row->flags : 0;
    // The configuration has to be selected first, since the interface handle fetched next belongs
    // to it.
    usbd_status err = usbd_set_config_no(uaa->device, 1, 1);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "failed to set configuration, err=%s\n", usbd_errstr(err));
        sc->sc_dying = 1;
        return;
    }
    err = usbd_device2interface_handle(sc->sc_udev, 0, &sc->sc_iface);
    // The descriptor is asked for only when the handle was obtained, so the null test below covers
    // both failures.
    usb_interface_descriptor_t* id = err == USBD_NORMAL_COMPLETION ? usbd_get_interface_descriptor(sc->sc_iface)
                                                                  : nullptr;
    if (id == nullptr) {
        aprint_error_dev(self, "could not get interface descriptor, err=%d,id=%p\n", err, id);
        sc->sc_dying = 1;
        return;
    }
    // Takes the first bulk endpoint in each direction and stops once it has both. With 0x81 bulk,
    // 0x83 interrupt and 0x02 bulk, it skips 0x83 and keeps 0x81 for input and 0x02 for output.
    for (int i = 0; i < id->bNumEndpoints && (sc->sc_bulkin == -1 || sc->sc_bulkout == -1); i++) {
        usb_endpoint_descriptor_t* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, static_cast<uint8_t>(i));
        if (ed == nullptr) {
            aprint_error_dev(self, "could not read endpoint descriptor\n");
            sc->sc_dying = 1;
            return;
        }
        if (UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK) continue;
        if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN) {
            if (sc->sc_bulkin == -1) sc->sc_bulkin = ed->bEndpointAddress;
        } else if (sc->sc_bulkout == -1) {
            sc->sc_bulkout = ed->bEndpointAddress;
        }
    }
    if (sc->sc_bulkin == -1 || sc->sc_bulkout == -1) {
        aprint_error_dev(self, "bulk-in and/or bulk-out endpoint not found\n");
        sc->sc_dying = 1;
        return;
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
}

// Only marks the device; aborting transfers and releasing resources is left to detach.
int uscanner_activate(device_t self, int act) {
    struct uscanner_softc* sc = static_cast<struct uscanner_softc*>(device_private(self));
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    sc->sc_dying = 1;
    return 0;
}

int uscanner_detach(device_t self, int) {
    struct uscanner_softc* sc = static_cast<struct uscanner_softc*>(device_private(self));
    sc->sc_dying = 1;
    // With kKeepOpen gone, uscanner_do_close below closes the pipes as well.
    sc->sc_dev_flags = 0;
    // Transfers run with no timeout, so a reader waiting on a silent scanner would never return by
    // itself. The aborts must come before the wait below, or detach could sleep forever.
    if (sc->sc_bulkin_pipe != nullptr) usbd_abort_pipe(sc->sc_bulkin_pipe);
    if (sc->sc_bulkout_pipe != nullptr) usbd_abort_pipe(sc->sc_bulkout_pipe);
    const int s = _splraise(kSplUsb);
    // With no call in progress the count goes from 0 to -1 and there is nothing to wait for; at 0
    // or above, the last uscanner_unref ends the sleep.
    if (--sc->sc_refcnt >= 0) usb_detach_waitold(sc->sc_dev);
    splx(s);
    // A keep-open scanner's pipes outlive its last close: they go now, or
    // the controller keeps their endpoints scheduled after the device.
    if (sc->sc_state & kStateOpen) uscanner_do_close(sc);
    ucdev_close_pipe(&sc->sc_bulkin_pipe);
    ucdev_close_pipe(&sc->sc_bulkout_pipe);
    const int maj = cdevsw_lookup_major(&uscanner_cdevsw);
    const int mn = device_unit(self);
    // The unit has a single minor, so the range begins and ends at mn. If revoking an open node
    // brings in uscannerclose, it finds the open bit already clear and releases nothing twice.
    vdevgone(maj, mn, mn, VCHR);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, sc->sc_dev);
    seldestroy(&sc->sc_selq);
    return 0;
}

int uscanneropen(dev_t dev, int, int, struct lwp*) {
    struct uscanner_softc* sc = uscanner_lookup(dev);
    if (sc == nullptr || sc->sc_dying) return ENXIO;
    if (sc->sc_state & kStateOpen) return EBUSY;
    // Set before the allocations, which may sleep, so a second opener meanwhile gets EBUSY. Every
    // failure below clears it through uscanner_do_close.
    sc->sc_state |= kStateOpen;
    sc->sc_bulkin_buffer = kern_malloc(kBufSize, 0);
    sc->sc_bulkout_buffer = kern_malloc(kBufSize, 0);
    sc->sc_bulkin_bufferlen = sc->sc_bulkout_bufferlen = kBufSize;
    // A pipe still open from an earlier session of a keep-open scanner is used as it is.
    if (sc->sc_bulkin_pipe == nullptr &&
        usbd_open_pipe(sc->sc_iface, static_cast<uint8_t>(sc->sc_bulkin), USBD_EXCLUSIVE_USE, &sc->sc_bulkin_pipe) !=
            USBD_NORMAL_COMPLETION) {
        kern::printf("%s: cannot open bulk-in pipe (addr %d)\n", device_xname(sc->sc_dev), sc->sc_bulkin);
        // Makes sure the cleanup sees no pipe where the open failed.
        sc->sc_bulkin_pipe = nullptr;
        uscanner_do_close(sc);
        return EIO;
    }
    if (sc->sc_bulkout_pipe == nullptr &&
        usbd_open_pipe(sc->sc_iface, static_cast<uint8_t>(sc->sc_bulkout), USBD_EXCLUSIVE_USE,
                       &sc->sc_bulkout_pipe) != USBD_NORMAL_COMPLETION) {
        kern::printf("%s: cannot open bulk-out pipe (addr %d)\n", device_xname(sc->sc_dev), sc->sc_bulkout);
        sc->sc_bulkout_pipe = nullptr;
        uscanner_do_close(sc);
        return EIO;
    }
    sc->sc_bulkin_xfer = usbd_alloc_xfer(sc->sc_udev);
    sc->sc_bulkout_xfer = usbd_alloc_xfer(sc->sc_udev);
    // One test serves both allocations, since the cleanup frees whichever of the two succeeded.
    if (sc->sc_bulkin_xfer == nullptr || sc->sc_bulkout_xfer == nullptr) {
        uscanner_do_close(sc);
        return ENOMEM;
    }
    return 0;
}

int uscannerclose(dev_t dev, int, int, struct lwp*) {
    struct uscanner_softc* sc = uscanner_lookup(dev);
    // Detach may have released everything already; the open bit tells whether anything is left to
    // do.
    if (sc != nullptr && (sc->sc_state & kStateOpen)) uscanner_do_close(sc);
    return 0;
}

int uscannerread(dev_t dev, struct uio* uio, int) {
    struct uscanner_softc* sc = uscanner_lookup(dev);
    if (sc == nullptr) return ENXIO;
    // Taken before uscanner_do_read looks at sc_dying, so a detach that starts after that test
    // waits for this call to finish.
    sc->sc_refcnt++;
    const int error = uscanner_do_read(sc, uio);
    uscanner_unref(sc);
    return error;
}

int uscannerwrite(dev_t dev, struct uio* uio, int) {
    struct uscanner_softc* sc = uscanner_lookup(dev);
    if (sc == nullptr) return ENXIO;
    sc->sc_refcnt++;
    const int error = uscanner_do_write(sc, uio);
    uscanner_unref(sc);
    return error;
}

// No control commands exist; the user's program drives the scanner entirely through read and
// write.
int uscannerioctl(dev_t, unsigned long, void*, int, struct lwp*) { return EINVAL; }

int uscannerpoll(dev_t dev, int events, struct lwp*) {
    struct uscanner_softc* sc = uscanner_lookup(dev);
    if (sc == nullptr || sc->sc_dying) return POLLHUP;
    // Grants at once whichever of these events were asked for, without recording the caller for a
    // later wakeup; the read or write itself does the blocking.
    return events & (POLLIN | POLLOUT | POLLRDNORM);
}

int uscannerkqfilter(dev_t dev, struct knote* kn) {
    struct uscanner_softc* sc = uscanner_lookup(dev);
    if (sc == nullptr || sc->sc_dying) return ENXIO;
    // The filter is checked before the knote is linked, so an unsupported one is refused without
    // leaving an entry on the list.
    switch (kn->kn_kevent.filter) {
    case EVFILT_READ:
    case EVFILT_WRITE: kn->kn_fop = &uscanner_seltrue_filtops; break;
    default: return EINVAL;
    }
    kn->kn_hook = sc;
    note_list(sc->sc_selq.sel_klist).insert_head(kn);
    return 0;
}

// The size together with DEVF_PRIV_ALLOC has autoconfiguration allocate the softc, so
// device_private already returns it when attach starts.
struct cfattach uscanner_ca = {
    "uscanner", {}, sizeof(struct uscanner_softc), DEVF_PRIV_ALLOC, uscanner_match, uscanner_attach,
    uscanner_detach, uscanner_activate, nullptr, nullptr,
};
