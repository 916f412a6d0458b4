// Rio MP3 players as a character device (major 75, minor = unit): bytes
// over one bulk pair in 4096-byte pieces while the device is open for
// reading and writing, and two ioctls that send the player's vendor
// control requests.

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
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/poll.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// The argument of both commands (28 bytes on the board).
struct urio_command {
    uint16_t length;
    int32_t request;
    int32_t requesttype;
    int32_t value;
    int32_t index;
    uint32_t buffer;   // a user address
    int32_t timeout;   // carried, not used: every request takes 5000 ms
};
static_assert(sizeof(struct urio_command) == 28);

#define URIOIOC_SEND_COMMAND 0xc01c55c8UL
#define URIOIOC_RECV_COMMAND 0xc01c55c9UL

namespace {

constexpr uint32_t kBufSize = 4096;
constexpr uint32_t kRwTimeout = 4000, kCommandTimeout = 5000;
constexpr int kMaxCommandLength = 32767;
constexpr int kSplUsb = SPL_SOFTNET;  // the USB soft interrupt's level

const struct usb_devno urio_devs[] = {
    {0x0841, 0x0001},  // Diamond Rio 500 USB
    {0x045a, 0x5001},  // Diamond (Supra) Rio 600 USB
    {0x045a, 0x5002},  // Rio 800 USB
    {0x045a, 0x5003},  // Nike psa[play 120
};

}  // namespace

struct urio_softc {
    device_t sc_dev;
    usbd_device_handle sc_udev;
    usbd_interface_handle sc_iface;
    int sc_in_addr;  // -1 none
    usbd_pipe_handle sc_in_pipe;
    int sc_out_addr;  // -1 none
    usbd_pipe_handle sc_out_pipe;
    int sc_refcnt;
    uint8_t sc_dying;
};

extern struct cfdriver urio_cd;

int urioopen(dev_t, int, int, struct lwp*);
int urioclose(dev_t, int, int, struct lwp*);
int urioread(dev_t, struct uio*, int);
int uriowrite(dev_t, struct uio*, int);
int urioioctl(dev_t, unsigned long, void*, int, struct lwp*);

extern const struct cdevsw urio_cdevsw;
const struct cdevsw urio_cdevsw = {
    .d_open = urioopen,
    .d_close = urioclose,
    .d_read = urioread,
    .d_write = uriowrite,
    .d_ioctl = urioioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = seltrue,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = seltrue_kqfilter,
    .d_discard = enodev,
    .d_flag = 0,
};

namespace {

struct urio_softc* urio_lookup(dev_t dev) {
    return static_cast<struct urio_softc*>(device_lookup_private(&urio_cd, static_cast<int>(devsw_minor(dev))));
}

void urio_unref(struct urio_softc* sc) {
    if (--sc->sc_refcnt < 0) usb_detach_wakeupold(sc->sc_dev);
}

void urio_close_pipes(struct urio_softc* sc) {
    ucdev_close_pipe(&sc->sc_in_pipe);
    ucdev_close_pipe(&sc->sc_out_pipe);
}

// Moves the caller's bytes in 4096-byte pieces; a read ends at a short one.
int urio_do_rw(struct urio_softc* sc, struct uio* uio) {
    const bool reading = uio->uio_rw == UIO_READ;
    usbd_pipe_handle pipe = reading ? sc->sc_in_pipe : sc->sc_out_pipe;
    if (pipe == nullptr) return EIO;
    usbd_xfer_handle xfer = usbd_alloc_xfer(sc->sc_udev);
    if (xfer == nullptr) return ENOMEM;
    void* buf = usbd_alloc_buffer(xfer, kBufSize);
    if (buf == nullptr) {
        usbd_free_xfer(xfer);
        return ENOMEM;
    }
    sc->sc_refcnt++;
    int error = 0;
    while (uio->uio_resid > 0 && error == 0) {
        uint32_t n = uio->uio_resid < kBufSize ? static_cast<uint32_t>(uio->uio_resid) : kBufSize;
        const uint32_t want = n;
        if (!reading && (error = uiomove(buf, n, uio)) != 0) break;
        const usbd_status err = usbd_bulk_transfer(xfer, pipe, USBD_NO_COPY | (reading ? USBD_SHORT_XFER_OK : 0),
                                                   kRwTimeout, buf, &n, reading ? "uriors" : "uriowr");
        if (err != USBD_NORMAL_COMPLETION && !(reading && err == USBD_SHORT_XFER)) {
            error = ucdev_xfer_errno(err);
            break;
        }
        if (reading) {
            error = uiomove(buf, n, uio);
            if (n < want) break;
        }
    }
    urio_unref(sc);
    usbd_free_xfer(xfer);
    return error;
}

int urio_do_command(struct urio_softc* sc, unsigned long cmd, struct urio_command* rcmd) {
    const int len = rcmd->length;
    if (len > kMaxCommandLength) return EINVAL;
    const bool to_device = cmd == URIOIOC_SEND_COMMAND;
    usb_device_request_t req;
    req.bmRequestType = static_cast<uint8_t>(rcmd->requesttype | (to_device ? UT_WRITE_VENDOR_DEVICE : UT_READ_VENDOR_DEVICE));
    req.bRequest = static_cast<uint8_t>(rcmd->request);
    USETW(req.wValue, rcmd->value);
    USETW(req.wIndex, rcmd->index);
    USETW(req.wLength, len);
    void* const user = reinterpret_cast<void*>(static_cast<uintptr_t>(rcmd->buffer));
    void* data = nullptr;
    int error = 0;
    if (len > 0) {
        data = kern_malloc(static_cast<size_t>(len), M_ZEROFILL);
        if (to_device) error = copyin(user, data, static_cast<size_t>(len));
    }
    if (error == 0) {
        sc->sc_refcnt++;
        if (usbd_do_request_flags(sc->sc_udev, &req, data, 0, nullptr, kCommandTimeout) != USBD_NORMAL_COMPLETION)
            error = EIO;
        urio_unref(sc);
    }
    if (error == 0 && len > 0 && !to_device) error = copyout(data, user, static_cast<size_t>(len));
    if (data != nullptr) kern_free(data);
    return error;
}

}  // namespace

int urio_match(device_t, struct cfdata*, void* aux) {
    const struct usb_attach_arg* uaa = static_cast<struct usb_attach_arg*>(aux);
    return usb_lookup(urio_devs, uaa->vendor, uaa->product) != nullptr ? UMATCH_VENDOR_PRODUCT : UMATCH_NONE;
}

void urio_attach(device_t, device_t self, void* aux) {
    struct urio_softc* sc = static_cast<struct urio_softc*>(device_private(self));
    struct usb_attach_arg* uaa = static_cast<struct usb_attach_arg*>(aux);
    sc->sc_dev = self;
    sc->sc_udev = uaa->device;
    sc->sc_in_addr = sc->sc_out_addr = -1;
    aprint_naive("\n");
    aprint_normal("\n");
    char* devinfo = usbd_devinfo_alloc(uaa->device, 0);
    aprint_normal_dev(self, "%s\n", devinfo);
    usbd_devinfo_free(devinfo);
    usbd_status err = usbd_set_config_no(uaa->device, 1, 1);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "failed to set configuration, err=%s\n", usbd_errstr(err));
        return;
    }
    usbd_interface_handle iface;
    if (usbd_device2interface_handle(sc->sc_udev, 0, &iface) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "getting interface handle failed\n");
        return;
    }
    sc->sc_iface = iface;
    usb_interface_descriptor_t* id = usbd_get_interface_descriptor(iface);
    for (int i = 0; i < id->bNumEndpoints; i++) {
        usb_endpoint_descriptor_t* ed = usbd_interface2endpoint_descriptor(iface, static_cast<uint8_t>(i));
        if (ed == nullptr) {
            aprint_error_dev(self, "couldn't get ep %d\n", i);
            return;
        }
        if (UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK) continue;
        if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN)
            sc->sc_in_addr = ed->bEndpointAddress;
        else
            sc->sc_out_addr = ed->bEndpointAddress;
    }
    if (sc->sc_in_addr == -1 || sc->sc_out_addr == -1) {
        aprint_error_dev(self, "missing endpoint\n");
        return;
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
}

int urio_activate(device_t self, int act) {
    struct urio_softc* sc = static_cast<struct urio_softc*>(device_private(self));
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    sc->sc_dying = 1;
    return 0;
}

int urio_detach(device_t self, int) {
    struct urio_softc* sc = static_cast<struct urio_softc*>(device_private(self));
    sc->sc_dying = 1;
    urio_close_pipes(sc);
    const int s = _splraise(kSplUsb);
    if (--sc->sc_refcnt >= 0) usb_detach_waitold(sc->sc_dev);
    splx(s);
    const int maj = cdevsw_lookup_major(&urio_cdevsw);
    const int mn = device_unit(self);
    vdevgone(maj, mn, mn, VCHR);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, sc->sc_dev);
    return 0;
}

int urioopen(dev_t dev, int flag, int, struct lwp*) {
    struct urio_softc* sc = urio_lookup(dev);
    if (sc == nullptr) return ENXIO;
    if (sc->sc_dying) return EIO;
    if (sc->sc_in_pipe != nullptr) return EBUSY;
    if ((flag & (FREAD | FWRITE)) != (FREAD | FWRITE)) return EACCES;
    // A player whose attach found no interface or endpoints has no pipes to open.
    if (sc->sc_iface == nullptr || sc->sc_in_addr == -1 || sc->sc_out_addr == -1) return EIO;
    if (usbd_open_pipe(sc->sc_iface, static_cast<uint8_t>(sc->sc_in_addr), 0, &sc->sc_in_pipe) !=
        USBD_NORMAL_COMPLETION) {
        sc->sc_in_pipe = nullptr;
        return EIO;
    }
    if (usbd_open_pipe(sc->sc_iface, static_cast<uint8_t>(sc->sc_out_addr), 0, &sc->sc_out_pipe) !=
        USBD_NORMAL_COMPLETION) {
        sc->sc_out_pipe = nullptr;
        urio_close_pipes(sc);
        return EIO;
    }
    return 0;
}

int urioclose(dev_t dev, int, int, struct lwp*) {
    struct urio_softc* sc = urio_lookup(dev);
    if (sc != nullptr) urio_close_pipes(sc);
    return 0;
}

int urioread(dev_t dev, struct uio* uio, int) {
    struct urio_softc* sc = urio_lookup(dev);
    if (sc == nullptr) return ENXIO;
    if (sc->sc_dying) return EIO;
    return urio_do_rw(sc, uio);
}

int uriowrite(dev_t dev, struct uio* uio, int) {
    struct urio_softc* sc = urio_lookup(dev);
    if (sc == nullptr) return ENXIO;
    if (sc->sc_dying) return EIO;
    return urio_do_rw(sc, uio);
}

int urioioctl(dev_t dev, unsigned long cmd, void* addr, int flag, struct lwp*) {
    struct urio_softc* sc = urio_lookup(dev);
    if (sc == nullptr) return ENXIO;
    if (sc->sc_dying) return EIO;
    if (cmd != URIOIOC_SEND_COMMAND && cmd != URIOIOC_RECV_COMMAND) return EINVAL;
    if ((flag & FWRITE) == 0) return EPERM;
    return urio_do_command(sc, cmd, static_cast<struct urio_command*>(addr));
}

struct cfattach urio_ca = {
    "urio", {}, sizeof(struct urio_softc), DEVF_PRIV_ALLOC, urio_match, urio_attach, urio_detach, urio_activate,
    nullptr, nullptr,
};
