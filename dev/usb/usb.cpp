// The usb driver: one above every host controller, making it a bus.  It
// registers the bus soft interrupt, enumerates the root hub, runs the
// bus's event thread that explores the hubs, and serves the control
// device (major 64): minor 255 is the event node, every other minor the
// bus of that unit.
//
// Locks: the bus lock guards the explore flag and the event thread
// pointer's hand-over at exit; usb_event_lock the event queue;
// proc_lock the process registered for SIGIO.

#include <machine/intr.h>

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
#include "sys/intr.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/pmf.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/select.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

struct usb_softc {
    device_t sc_dev;
    struct usbd_bus* sc_bus;
    struct usbd_port sc_port;  // the root hub's dummy upstream port
    struct lwp* sc_event_thread;
    uint8_t sc_dying;
    bool sc_doattached;  // the explore condition variable exists
};


struct usb_device_stats {
    uint32_t uds_requests[4];
};
static_assert(sizeof(struct usb_device_stats) == 16);

#define USB_REQUEST 0xc0185501UL
#define USB_DEVICEINFO 0xc4f45504UL
#define USB_DEVICEINFO_OLD 0xc1745504UL
#define USB_DEVICESTATS 0x40105505UL
#define USB_FIONBIO 0x8004667eUL
#define USB_FIOASYNC 0x8004667dUL
#define USB_DEV_MINOR 255

extern struct cfdriver usb_cd;

int usb_match(device_t parent, struct cfdata* cf, void* aux);
void usb_attach(device_t parent, device_t self, void* aux);
int usb_detach(device_t self, int flags);
int usb_activate(device_t self, int act);
void usb_childdet(device_t self, device_t child);
int usbctlprint(void* aux, const char* pnp);

struct cfattach usb_ca = {"usb",        {},         sizeof(struct usb_softc), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN,
                          usb_match,    usb_attach, usb_detach,               usb_activate,
                          nullptr,      usb_childdet};

int usbopen(dev_t dev, int flag, int mode, struct lwp* l);
int usbclose(dev_t dev, int flag, int mode, struct lwp* l);
int usbread(dev_t dev, struct uio* uio, int flag);
int usbioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
int usbpoll(dev_t dev, int events, struct lwp* l);
int usbkqfilter(dev_t dev, struct knote* kn);

extern const struct cdevsw usb_cdevsw;
const struct cdevsw usb_cdevsw = {
    .d_open = usbopen,
    .d_close = usbclose,
    .d_read = usbread,
    .d_write = enodev,
    .d_ioctl = usbioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = usbpoll,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = usbkqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_OTHER,
};

namespace {

const char* const usbrev_str[] = USBREV_STR;
using note_list = islist<&knote::kn_selnext>;

void usb_soft_intr(void* arg) {
    struct usbd_bus* bus = static_cast<struct usbd_bus*>(arg);
    mutex_spin_enter(bus->ub_lock);
    bus->ub_methods->soft_intr(bus);
    mutex_spin_exit(bus->ub_lock);
}

void usb_async_intr(void*) {
    mutex_enter(proc_lock);
    if (usb_async_proc != nullptr) psignal(usb_async_proc, SIGIO);
    mutex_exit(proc_lock);
}

void add_ctrlr_event(int type, device_t self) {
    auto* w = static_cast<struct usb_event_wrapper*>(kmem_zalloc(sizeof(struct usb_event_wrapper), KM_SLEEPOK));
    w->ue.u.ue_ctrlr.ue_bus = device_unit(self);
    usb_add_event(type, &w->ue);
}

// Bus lock held; released around each exploration.
// The analysis cannot match the bus lock its callers hold to this one's name for it.
void usb_discover(struct usb_softc* sc) NO_THREAD_SAFETY_ANALYSIS {
    struct usbd_bus* bus = sc->sc_bus;
    while (bus->ub_needsexplore && !sc->sc_dying) {
        bus->ub_needsexplore = 0;
        mutex_exit(bus->ub_lock);
        struct usbd_device* rh = bus->ub_roothub;
        rh->ud_hub->explore(rh);
        mutex_enter(bus->ub_lock);
    }
}

void usb_event_thread(void* arg) {
    struct usb_softc* sc = static_cast<struct usb_softc*>(arg);
    struct usbd_bus* bus = sc->sc_bus;
    // Let the controller's ports settle.
    usb_delay_ms(bus, 500);
    mutex_enter(bus->ub_lock);
    bus->ub_needsexplore = 1;
    usb_discover(sc);
    mutex_exit(bus->ub_lock);
    config_pending_decr(sc->sc_dev);
    mutex_enter(bus->ub_lock);
    while (!sc->sc_dying) {
        usb_discover(sc);
        if (sc->sc_dying) break;
        (void)cv_timedwait(&bus->ub_needsexplore_cv, bus->ub_lock, 60 * hz);
    }
    sc->sc_event_thread = nullptr;
    cv_signal(&bus->ub_needsexplore_cv);
    mutex_exit(bus->ub_lock);
    kthread_exit(0);
}

void usb_doattach(device_t self) {
    struct usb_softc* sc = static_cast<struct usb_softc*>(device_private(self));
    struct usbd_bus* bus = sc->sc_bus;
    bus->ub_usbctl = self;
    sc->sc_port.power = USB_MAX_POWER;
    sc->sc_port.portno = 0;
    int speed;
    switch (bus->ub_revision) {
    case USBREV_1_0:
    case USBREV_1_1:
        speed = USB_SPEED_FULL;
        break;
    case USBREV_2_0:
        speed = USB_SPEED_HIGH;
        break;
    default:
        panic("usb_doattach");
    }
    cv_init(&bus->ub_needsexplore_cv, "usbevt");
    sc->sc_doattached = true;
    add_ctrlr_event(USB_EVENT_CTRLR_ATTACH, self);

    usbd_status err = usbd_new_device(self, bus, 0, speed, 0, &sc->sc_port);
    if (err == USBD_NORMAL_COMPLETION) {
        struct usbd_device* dev = sc->sc_port.device;
        if (dev->ud_hub == nullptr) {
            sc->sc_dying = 1;
            aprint_error("%s: root device is not a hub\n", device_xname(self));
        } else {
            bus->ub_roothub = dev;
            int e = kthread_create(-1, 0, nullptr, usb_event_thread, sc, &sc->sc_event_thread, "%s",
                                   device_xname(self));
            if (e != 0) {
                kern::printf("%s: unable to create event thread for\n", device_xname(self));
                panic("usb_create_event_thread");
            }
            if (cold && (device_cfdata(self)->cf_flags & 1) != 0) dev->ud_hub->explore(dev);
        }
    } else {
        aprint_error("%s: root hub problem, error=%s\n", device_xname(self), usbd_errstr(err));
        sc->sc_dying = 1;
    }

    // Held until the event thread's first exploration; with no thread
    // nothing else would give it back, and the root mount would wait for
    // ever.
    config_pending_incr(self);
    if (sc->sc_event_thread == nullptr) config_pending_decr(self);

    if (!pmf_device_register(self, nullptr, nullptr)) aprint_error_dev(self, "couldn't establish power handler\n");
    if (usb_async_sih == nullptr) usb_async_sih = softint_establish(SOFTINT_CLOCK | SOFTINT_MPSAFE, usb_async_intr, nullptr);
}

// UTF-8 to ASCII for the old records: each multi-byte sequence one '?'.
void utf8_to_ascii(char* dst, size_t dlen, const char* src) {
    size_t n = 0;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
    while (*s != 0 && n + 1 < dlen) {
        if (*s < 0x80) {
            dst[n++] = (char)*s++;
            continue;
        }
        dst[n++] = '?';
        s++;
        while ((*s & 0xc0) == 0x80) s++;
    }
    dst[n] = '\0';
}

void event_to_old(const struct usb_event* ue, struct usb_event_old* ueo) {
    memset(ueo, 0, sizeof *ueo);
    ueo->ue_type = ue->ue_type;
    ueo->ue_time = ue->ue_time;
    switch (ue->ue_type) {
    case USB_EVENT_CTRLR_ATTACH:
    case USB_EVENT_CTRLR_DETACH:
        ueo->u.ue_ctrlr.ue_bus = ue->u.ue_ctrlr.ue_bus;
        break;
    case USB_EVENT_DRIVER_ATTACH:
    case USB_EVENT_DRIVER_DETACH:
        ueo->u.ue_driver.ue_cookie = ue->u.ue_driver.ue_cookie;
        memcpy(ueo->u.ue_driver.ue_devname, ue->u.ue_driver.ue_devname, sizeof ueo->u.ue_driver.ue_devname);
        break;
    case USB_EVENT_DEVICE_ATTACH:
    case USB_EVENT_DEVICE_DETACH: {
        const struct usb_device_info* d = &ue->u.ue_device;
        struct usb_device_info_old* o = &ueo->u.ue_device;
        o->udi_bus = d->udi_bus;
        o->udi_addr = d->udi_addr;
        o->udi_cookie = d->udi_cookie;
        utf8_to_ascii(o->udi_product, sizeof o->udi_product, d->udi_product);
        utf8_to_ascii(o->udi_vendor, sizeof o->udi_vendor, d->udi_vendor);
        memcpy(o->udi_release, d->udi_release, sizeof o->udi_release);
        o->udi_productNo = d->udi_productNo;
        o->udi_vendorNo = d->udi_vendorNo;
        o->udi_releaseNo = d->udi_releaseNo;
        o->udi_class = d->udi_class;
        o->udi_subclass = d->udi_subclass;
        o->udi_protocol = d->udi_protocol;
        o->udi_config = d->udi_config;
        o->udi_speed = d->udi_speed;
        o->udi_power = d->udi_power;
        o->udi_nports = d->udi_nports;
        memcpy(o->udi_devnames, d->udi_devnames, sizeof o->udi_devnames);
        memcpy(o->udi_ports, d->udi_ports, sizeof o->udi_ports);
        break;
    }
    default:
        break;
    }
}

void filt_usbrdetach(struct knote* kn) {
    mutex_enter(&usb_event_lock);
    note_list(usb_selevent.sel_klist).remove(kn);
    mutex_exit(&usb_event_lock);
}

// Called with usb_event_lock held when from selnotify.
int filt_usbread(struct knote* kn, long) {
    if (usb_nevents == 0) return 0;
    kn->kn_kevent.data = sizeof(struct usb_event);
    return 1;
}

const struct filterops usbread_filtops = {1, nullptr, filt_usbrdetach, filt_usbread};

struct usb_softc* bus_softc(dev_t dev) {
    return static_cast<struct usb_softc*>(device_lookup_private(&usb_cd, (int)devsw_minor(dev)));
}

}  // namespace

int usb_match(device_t, struct cfdata*, void*) { return UMATCH_GENERIC; }

void usb_attach(device_t, device_t self, void* aux) {
    struct usb_softc* sc = static_cast<struct usb_softc*>(device_private(self));
    struct usbd_bus* bus = static_cast<struct usbd_bus*>(aux);
    sc->sc_dev = self;
    sc->sc_bus = bus;
    const int rev = bus->ub_revision;
    aprint_naive("\n");
    aprint_normal(": USB revision %s", rev >= 0 && rev <= USBREV_2_0 ? usbrev_str[rev] : "unknown");
    if (rev != USBREV_1_0 && rev != USBREV_1_1 && rev != USBREV_2_0) {
        aprint_error(", not supported\n");
        sc->sc_dying = 1;
        return;
    }
    aprint_normal("\n");
    bus->ub_soft = softint_establish(SOFTINT_NET | SOFTINT_MPSAFE, usb_soft_intr, bus);
    if (bus->ub_soft == nullptr) {
        aprint_error("%s: can't register softintr\n", device_xname(self));
        sc->sc_dying = 1;
        return;
    }
    bus->ub_methods->get_lock(bus, &bus->ub_lock);
    usb_once_init();
    if (cold)
        config_interrupts(self, usb_doattach);
    else
        usb_doattach(self);
}

int usb_detach(device_t self, int flags) {
    struct usb_softc* sc = static_cast<struct usb_softc*>(device_private(self));
    struct usbd_bus* bus = sc->sc_bus;
    if (sc->sc_port.device != nullptr) {
        int rc = usb_disconnect_port(&sc->sc_port, self, flags);
        if (rc != 0) return rc;
    }
    pmf_device_deregister(self);
    sc->sc_dying = 1;
    if (sc->sc_doattached) {
        mutex_enter(bus->ub_lock);
        while (sc->sc_event_thread != nullptr) {
            cv_signal(&bus->ub_needsexplore_cv);
            if (cv_timedwait(&bus->ub_needsexplore_cv, bus->ub_lock, 60 * hz) != 0) break;
        }
        mutex_exit(bus->ub_lock);
    }
    if (bus->ub_soft != nullptr) softint_disestablish(bus->ub_soft);
    bus->ub_soft = nullptr;
    add_ctrlr_event(USB_EVENT_CTRLR_DETACH, self);
    if (sc->sc_doattached) cv_destroy(&bus->ub_needsexplore_cv);
    sc->sc_doattached = false;
    return 0;
}

int usb_activate(device_t self, int act) {
    struct usb_softc* sc = static_cast<struct usb_softc*>(device_private(self));
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    sc->sc_dying = 1;
    return 0;
}

void usb_childdet(device_t self, device_t child) {
    struct usb_softc* sc = static_cast<struct usb_softc*>(device_private(self));
    struct usbd_device* dev = sc->sc_port.device;
    if (dev == nullptr || dev->ud_subdevs == nullptr) return;
    for (int i = 0; i < dev->ud_subdevlen; i++) {
        if (dev->ud_subdevs[i] == child) {
            dev->ud_subdevs[i] = nullptr;
            dev->ud_nifaces_claimed--;
        }
    }
}

int usbctlprint(void*, const char* pnp) {
    if (pnp != nullptr) aprint_normal("usb at %s", pnp);
    return UNCONF;
}

void usb_schedsoftintr(struct usbd_bus* bus) {
    if (bus->ub_usepolling) {
        bus->ub_methods->soft_intr(bus);
        return;
    }
    kpreempt_disable();
    softint_schedule(bus->ub_soft);
    kpreempt_enable();
}

// ---- The control device.

int usbopen(dev_t dev, int, int, struct lwp*) {
    const uint32_t unit = devsw_minor(dev);
    if (unit == USB_DEV_MINOR) {
        if (usb_dev_open) return EBUSY;
        usb_dev_open = 1;
        mutex_enter(proc_lock);
        usb_async_proc = nullptr;
        mutex_exit(proc_lock);
        return 0;
    }
    struct usb_softc* sc = bus_softc(dev);
    if (sc == nullptr) return ENXIO;
    if (sc->sc_dying) return EIO;
    return 0;
}

int usbclose(dev_t dev, int, int, struct lwp*) {
    if (devsw_minor(dev) == USB_DEV_MINOR) {
        mutex_enter(proc_lock);
        usb_async_proc = nullptr;
        mutex_exit(proc_lock);
        usb_dev_open = 0;
    }
    return 0;
}

int usbread(dev_t dev, struct uio* uio, int flag) {
    if (devsw_minor(dev) != USB_DEV_MINOR) return ENXIO;
    bool useold;
    if (uio->uio_resid == sizeof(struct usb_event_old))
        useold = true;
    else if (uio->uio_resid == sizeof(struct usb_event))
        useold = false;
    else
        return EINVAL;
    auto* ue = static_cast<struct usb_event*>(kmem_zalloc(sizeof(struct usb_event), KM_SLEEPOK));
    int error = 0;
    mutex_enter(&usb_event_lock);
    while (usb_get_next_event(ue) == 0) {
        if ((flag & IO_NDELAY) != 0) {
            error = EWOULDBLOCK;
            break;
        }
        error = cv_wait_sig(&usb_event_cv, &usb_event_lock);
        if (error != 0) break;
    }
    mutex_exit(&usb_event_lock);
    if (error == 0) {
        if (useold) {
            auto* ueo = static_cast<struct usb_event_old*>(kmem_zalloc(sizeof(struct usb_event_old), KM_SLEEPOK));
            event_to_old(ue, ueo);
            error = uiomove(ueo, sizeof *ueo, uio);
            kmem_free(ueo, sizeof *ueo);
        } else {
            error = uiomove(ue, sizeof *ue, uio);
        }
    }
    kmem_free(ue, sizeof *ue);
    return error;
}

int usbioctl(dev_t devt, unsigned long cmd, void* data, int flag, struct lwp* l) {
    if (devsw_minor(devt) == USB_DEV_MINOR) {
        switch (cmd) {
        case USB_FIONBIO:
            return 0;
        case USB_FIOASYNC:
            mutex_enter(proc_lock);
            usb_async_proc = *static_cast<int*>(data) != 0 ? l->l_proc : nullptr;
            mutex_exit(proc_lock);
            return 0;
        default:
            return EINVAL;
        }
    }
    struct usb_softc* sc = bus_softc(devt);
    if (sc == nullptr) return ENXIO;
    if (sc->sc_dying) return EIO;
    struct usbd_bus* bus = sc->sc_bus;

    switch (cmd) {
    case USB_REQUEST: {
        struct usb_ctl_request* ur = static_cast<struct usb_ctl_request*>(data);
        if ((flag & FWRITE) == 0) return EBADF;
        const int len = UGETW(ur->ucr_request.wLength);
        const int addr = ur->ucr_addr;
        if (len > 32768 || addr < 0 || addr >= USB_MAX_DEVICES) return EINVAL;
        struct usbd_device* dev = bus->ub_devices[addr];
        if (dev == nullptr) return EINVAL;
        const bool isread = (ur->ucr_request.bmRequestType & UT_READ) != 0;
        void* ptr = nullptr;
        int error = 0;
        if (len != 0) {
            ptr = kmem_alloc((size_t)len, KM_SLEEPOK);
            if (!isread) error = copyin(ur->ucr_data, ptr, (size_t)len);
        }
        int actlen = 0;
        if (error == 0) {
            usbd_status err = usbd_do_request_flags(dev, &ur->ucr_request, ptr, (uint16_t)ur->ucr_flags, &actlen,
                                                    USBD_DEFAULT_TIMEOUT);
            if (err != USBD_NORMAL_COMPLETION) {
                error = EIO;
            } else {
                ur->ucr_actlen = actlen;
                if (len != 0 && isread && actlen != 0)
                    error = copyout(ptr, ur->ucr_data, (size_t)(actlen < len ? actlen : len));
            }
        }
        if (ptr != nullptr) kmem_free(ptr, (size_t)len);
        return error;
    }
    case USB_DEVICEINFO: {
        struct usb_device_info* di = static_cast<struct usb_device_info*>(data);
        const int addr = di->udi_addr;
        if (addr >= USB_MAX_DEVICES) return EINVAL;
        struct usbd_device* dev = bus->ub_devices[addr];
        if (dev == nullptr) return ENXIO;
        usbd_fill_deviceinfo(dev, di, 1);
        return 0;
    }
    case USB_DEVICEINFO_OLD: {
        struct usb_device_info_old* di = static_cast<struct usb_device_info_old*>(data);
        const int addr = di->udi_addr;
        if (addr < 1 || addr >= USB_MAX_DEVICES) return EINVAL;
        struct usbd_device* dev = bus->ub_devices[addr];
        if (dev == nullptr) return ENXIO;
        usbd_fill_deviceinfo_old(dev, di, 1);
        return 0;
    }
    case USB_DEVICESTATS:
        memcpy(data, &bus->ub_stats, sizeof(struct usb_device_stats));
        return 0;
    default:
        return EINVAL;
    }
}

int usbpoll(dev_t dev, int events, struct lwp* l) {
    if (devsw_minor(dev) != USB_DEV_MINOR) return 0;
    int revents = 0;
    mutex_enter(&usb_event_lock);
    if ((events & (POLLIN | POLLRDNORM)) != 0) {
        if (usb_nevents > 0)
            revents |= events & (POLLIN | POLLRDNORM);
        else
            selrecord(l, &usb_selevent);
    }
    mutex_exit(&usb_event_lock);
    return revents;
}

int usbkqfilter(dev_t dev, struct knote* kn) {
    if (devsw_minor(dev) != USB_DEV_MINOR) return 1;
    if (kn->kn_kevent.filter != EVFILT_READ) return EINVAL;
    kn->kn_fop = &usbread_filtops;
    kn->kn_hook = nullptr;
    mutex_enter(&usb_event_lock);
    note_list(usb_selevent.sel_klist).insert_head(kn);
    mutex_exit(&usb_event_lock);
    return 0;
}
