// The hub driver, for every hub including each controller's root hub:
// powers the ports, listens for status-change bitmaps and explores the
// ports when the bus's event thread asks, enumerating what it finds.
//
// Exploration runs only in the bus's event thread (or the attaching
// thread during a cold boot), so one thread at a time changes the ports.
// The interrupt callback only copies the bitmap and asks for exploration.

#include "dev/usb/usb_quirks.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include "sys/device.h"
#include "sys/kmem.h"
#include "sys/pmf.h"
#include "sys/systm.h"

// Attach sizes and allocates the port table, opens the status-change pipe and powers the ports.
// After that the pipe's callback snapshots the bitmap and requests an exploration, which walks the
// marked ports, drops devices that went away, resets and enumerates new ones and descends into the
// hubs below. The flag sc_explorepending hands the snapshot over: while it is set the callback
// leaves sc_status alone, so the exploration can read it without the bus lock. A non-null ud_hub
// tells detach and rescan that there is something to work on. Teardown goes children first, then
// the pipe, then the buffers.
int uhub_ubermatch = 0;

// The per-hub state shared by the pipe callback and the exploration. The two bitmaps are owned
// here and freed by uhub_free_state, while sc_hub is the device this driver sits on.
struct uhub_softc {
    device_t sc_dev;
    struct usbd_device* sc_hub;
    int sc_proto;
    struct usbd_pipe* sc_ipipe;
    // The open pipe's transfers write here, so the contents may change at each completion;
    // sc_status is the stable copy that explorations read.
    uint8_t* sc_statusbuf;
    uint8_t* sc_status;
    size_t sc_statuslen;
    // True from the moment a bitmap is handed to an exploration until that exploration finds
    // nothing more to do. It changes under the bus lock once the pipe is open.
    bool sc_explorepending;
    // Changes reported while an exploration ran: the next one looks at
    // them (bus lock).
    bool sc_changedlater;
    // 32 bytes hold 256 bits, enough for the hub's own bit plus the 255 ports that a one-byte port
    // count can express.
    uint8_t sc_later[32];
    bool sc_isehciroothub;
    // Set as the last part of bringing the ports up; until then uhub_explore returns without
    // touching the port table.
    bool sc_running;
};

int uhub_match(device_t parent, struct cfdata* cf, void* aux);
void uhub_attach(device_t parent, device_t self, void* aux);
int uhub_detach(device_t self, int flags);
int uhub_rescan(device_t self, const char* ifattr, const int* locators);
void uhub_childdet(device_t self, device_t child);
usbd_status uhub_explore(struct usbd_device* hub);
void uhub_intr(struct usbd_xfer* xfer, void* addr, usbd_status status);

// Both attachments run the same functions on the same record; they differ in name alone, so a root
// hub can be configured separately from an external one.
struct cfattach uhub_ca = {"uhub",        {},          sizeof(struct uhub_softc), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN, uhub_match,
                           uhub_attach,   uhub_detach, nullptr,                   uhub_rescan,          uhub_childdet};
struct cfattach uroothub_ca = {"uroothub",  {},          sizeof(struct uhub_softc), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN,
                               uhub_match,  uhub_attach, uhub_detach,               nullptr,
                               uhub_rescan, uhub_childdet};

namespace {

constexpr int kHubMaxDepth = USB_HUB_MAX_DEPTH;
// Above every other driver's claim, for the override setting.
constexpr int kUberMatch = 16;

// Bit 0 stands for the hub itself and bit n for port n, counted from the low bit of the first
// byte: n = 10 reads bit 2 of byte 1.
bool uhub_bit(const uint8_t* map, int n) { return (map[n / 8] >> (n % 8)) & 1; }

// Copes with a partly built state, which is why the failure path of attach can use it too. The hub
// record's size is computed from the port count stored inside it, so that count must match the one
// it was allocated with. The pipe must be closed first, as its transfers target sc_statusbuf.
void uhub_free_state(struct uhub_softc* sc, struct usbd_device* dev) {
    if (sc->sc_statusbuf != nullptr) kmem_free(sc->sc_statusbuf, sc->sc_statuslen);
    if (sc->sc_status != nullptr) kmem_free(sc->sc_status, sc->sc_statuslen);
    sc->sc_statusbuf = nullptr;
    sc->sc_status = nullptr;
    if (dev->ud_hub != nullptr) kmem_free(dev->ud_hub, usbd_hub_size(dev->ud_hub->hubdesc.bNbrPorts));
    dev->ud_hub = nullptr;
}

// Explores the child hub on a port, if there is one.
void uhub_recurse(struct usbd_port* up) {
    struct usbd_device* d = up->device;
    if (d != nullptr && d->ud_hub != nullptr) d->ud_hub->explore(d);
}

}  // namespace

int uhub_match(device_t, struct cfdata*, void* aux) {
    struct usb_attach_arg* uaa = static_cast<struct usb_attach_arg*>(aux);
    if (uaa->class_ != UDCLASS_HUB) return UMATCH_NONE;
    // A non-zero uhub_ubermatch lifts the claim above the ordinary class match, so the hub driver
    // wins the device even where a more specific driver would also take it.
    return uhub_ubermatch ? kUberMatch : UMATCH_DEVCLASS_DEVSUBCLASS;
}

void uhub_attach(device_t parent, device_t self, void* aux) {
    struct uhub_softc* sc = static_cast<struct uhub_softc*>(device_private(self));
    struct usb_attach_arg* uaa = static_cast<struct usb_attach_arg*>(aux);
    struct usbd_device* dev = uaa->device;

    sc->sc_dev = self;
    sc->sc_hub = dev;
    sc->sc_proto = uaa->proto;

    char* devinfo = usbd_devinfo_alloc(dev, 1);
    aprint_naive("\n");
    aprint_normal(": %s\n", devinfo);
    usbd_devinfo_free(devinfo);

    if (dev->ud_depth > 0 && sc->sc_proto != UDPROTO_FSHUB)
        aprint_normal_dev(self, "%s transaction translator%s\n", sc->sc_proto == UDPROTO_HSHUBSTT ? "single" : "multiple",
                          sc->sc_proto == UDPROTO_HSHUBSTT ? "" : "s");

    usbd_status err = usbd_set_config_index(dev, 0, 1);
    // This and the following early returns leave ud_hub null and sc_running false, so a later
    // detach finds nothing to undo.
    if (err != USBD_NORMAL_COMPLETION) return;

    if (dev->ud_depth > kHubMaxDepth) {
        aprint_error_dev(self, "hub depth (%d) exceeded, hub ignored\n", kHubMaxDepth);
        return;
    }

    usb_hub_descriptor_t hubdesc;
    memset(&hubdesc, 0, sizeof hubdesc);
    usb_device_request_t req;
    req.bmRequestType = UT_READ_CLASS_DEVICE;
    req.bRequest = UR_GET_DESCRIPTOR;
    USETW2(req.wValue, UDESC_HUB, 0);
    USETW(req.wIndex, 0);
    // The port count is not known yet, so the first request asks for the basic length. The record
    // was zeroed beforehand, so bytes a short answer leaves out read as 0.
    USETW(req.wLength, USB_HUB_DESCRIPTOR_SIZE);
    err = usbd_do_request(dev, &req, &hubdesc);
    int nports = hubdesc.bNbrPorts;
    // The removable bitmap has one bit per port plus a reserved bit 0. Seven ports fit in one
    // byte; eight need nine bits, so the descriptor is read again with 9 / 8 = 1 extra byte.
    if (err == USBD_NORMAL_COMPLETION && nports >= 8) {
        // The widest bitmap the record holds; a larger count is the hub's lie.
        const unsigned want = USB_HUB_DESCRIPTOR_SIZE + (unsigned)(nports + 1) / 8;
        USETW(req.wLength, want < sizeof hubdesc ? want : sizeof hubdesc);
        err = usbd_do_request(dev, &req, &hubdesc);
        // Taken anew because the second answer replaced the whole record; the allocation and the
        // loops below must agree with the count that gets stored.
        nports = hubdesc.bNbrPorts;
    }
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "getting hub descriptor failed, error=%s\n", usbd_errstr(err));
        return;
    }

    int nremov = 0;
    for (int port = 1; port <= nports; port++)
        if (!UHD_NOT_REMOV(&hubdesc, port)) nremov++;
    aprint_verbose_dev(self, "%d port%s with %d removable, %s powered\n", nports, nports != 1 ? "s" : "", nremov,
                       dev->ud_selfpowered ? "self" : "bus");

    if (nports == 0) {
        aprint_debug_dev(self, "no ports, hub ignored\n");
        return;
    }

    struct usbd_hub* hub = static_cast<struct usbd_hub*>(kmem_zalloc(usbd_hub_size(nports), 0));
    if (hub == nullptr) return;
    dev->ud_hub = hub;
    hub->hubsoftc = sc;
    hub->explore = uhub_explore;
    // Must be copied before the first jump to bad, because uhub_free_state reads the port count
    // from this copy to size its free.
    hub->hubdesc = hubdesc;

    struct usbd_interface* iface;
    usb_endpoint_descriptor_t* ed;
    err = usbd_device2interface_handle(dev, 0, &iface);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "no interface handle\n");
        goto bad;
    }
    // A hub with one translator per port starts with a single one in use, and alternate setting 1
    // switches the others on. Failure is reported but not fatal. The endpoint is looked up
    // afterwards, since the interface setting decides which descriptor applies.
    if (sc->sc_proto == UDPROTO_HSHUBMTT) {
        err = usbd_set_interface(iface, 1);
        if (err != USBD_NORMAL_COMPLETION) aprint_error_dev(self, "can't enable multiple TTs\n");
    }
    ed = usbd_interface2endpoint_descriptor(iface, 0);
    if (ed == nullptr) {
        aprint_error_dev(self, "no endpoint descriptor\n");
        goto bad;
    }
    if ((ed->bmAttributes & UE_XFERTYPE) != UE_INTERRUPT) {
        aprint_error_dev(self, "bad interrupt endpoint\n");
        goto bad;
    }

    // One bit per port plus the hub's bit, rounded up to whole bytes: 4 ports give 12 / 8 = 1, 8
    // ports give 16 / 8 = 2.
    sc->sc_statuslen = (size_t)(nports + 1 + 7) / 8;
    sc->sc_statusbuf = static_cast<uint8_t*>(kmem_alloc(sc->sc_statuslen, KM_SLEEPOK));
    sc->sc_status = static_cast<uint8_t*>(kmem_alloc(sc->sc_statuslen, KM_SLEEPOK));
    if (sc->sc_statusbuf == nullptr || sc->sc_status == nullptr) goto bad;
    {
        // The parent is the bus and its parent the controller. For an external hub the same two
        // steps end elsewhere, so the flag stays false there.
        device_t hc = device_parent(parent);
        if (hc != nullptr && device_is_a(hc, "ehci")) sc->sc_isehciroothub = true;
    }
    // Every port looked at in the first exploration.
    memset(sc->sc_status, 0xff, sc->sc_statuslen);
    // Set before the pipe opens: an interrupt arriving early then takes the pending branch of
    // uhub_intr and cannot overwrite the all-ones bitmap.
    sc->sc_explorepending = true;

    // USBD_MPSAFE has the callback run without the kernel lock, hence the explicit use of the bus
    // lock in uhub_intr.
    err = usbd_open_pipe_intr(iface, ed->bEndpointAddress, USBD_SHORT_XFER_OK | USBD_MPSAFE, &sc->sc_ipipe, sc,
                              sc->sc_statusbuf, (uint32_t)sc->sc_statuslen, uhub_intr, USBD_DEFAULT_INTERVAL);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "cannot open interrupt pipe\n");
        goto bad;
    }

    usbd_delay_ms(dev, 200);
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, dev, self);

    for (int p = 0; p < nports; p++) {
        struct usbd_port* up = &hub->ports[p];
        up->device = nullptr;
        up->parent = dev;
        // Port numbers on the wire start at 1 while the table starts at 0, so port n lives in
        // ports[n - 1] throughout this driver.
        up->portno = (uint8_t)(p + 1);
        // The budget a device on this port may draw; a hub that itself lives off the bus can pass
        // on just the smaller amount.
        up->power = dev->ud_selfpowered ? USB_MAX_POWER : USB_MIN_POWER;
        up->restartcnt = 0;
        up->reattach = 0;
    }
    for (int port = 1; port <= nports; port++) {
        err = usbd_set_port_feature(dev, port, UHF_PORT_POWER);
        if (err != USBD_NORMAL_COMPLETION)
            aprint_error_dev(self, "port %d power on failed, %s\n", port, usbd_errstr(err));
    }
    // Ports need time until their power is good, a period the hub states in units of 2 ms. The
    // wait is skipped where the power source has no parent device.
    if (dev->ud_powersrc->parent != nullptr)
        usbd_delay_ms(dev, (hubdesc.bPwrOn2PwrGood + USB_EXTRA_POWER_UP_TIME + 10) * UHD_PWRON_FACTOR);

    sc->sc_running = true;
    if (!pmf_device_register(self, nullptr, nullptr)) aprint_error_dev(self, "couldn't establish power handler\n");
    return;

bad:
    uhub_free_state(sc, dev);
}

usbd_status uhub_explore(struct usbd_device* dev) {
    struct usbd_hub* hub = dev->ud_hub;
    struct uhub_softc* sc = static_cast<struct uhub_softc*>(hub->hubsoftc);
    // Returning here leaves the bitmap and sc_explorepending as they are, so a hub still being
    // attached keeps its order to look at all ports.
    if (!sc->sc_running || dev->ud_depth > kHubMaxDepth) return USBD_NORMAL_COMPLETION;

    // The hub's own changes are acknowledged first; a change bit left set would keep bit 0 raised
    // in later reports.
    if (uhub_bit(sc->sc_status, 0)) {
        usb_hub_status_t hs;
        if (usbd_get_hub_status(dev, &hs) == USBD_NORMAL_COMPLETION) {
            const unsigned change = UGETW(hs.wHubChange);
            if ((change & UHS_LOCAL_POWER) != 0) usbd_clear_hub_feature(dev, UHF_C_HUB_LOCAL_POWER);
            if ((change & UHS_OVER_CURRENT) != 0) usbd_clear_hub_feature(dev, UHF_C_HUB_OVER_CURRENT);
        }
    }

    for (int port = 1; port <= hub->hubdesc.bNbrPorts; port++) {
        struct usbd_port* up = &hub->ports[port - 1];
        // Read and cleared before any work on the port, so a request is served once even if one of
        // the steps below gives up on the port.
        const bool reconnect = up->reattach != 0;
        up->reattach = 0;
        // A change deeper in the tree does not mark this port, so an unmarked port still has its
        // child hub explored. With a bitmap of 0x04, port 2 is examined and the others are just
        // descended into.
        if (!uhub_bit(sc->sc_status, port) && !reconnect) {
            uhub_recurse(up);
            continue;
        }
        if (usbd_get_port_status(dev, port, &up->status) != USBD_NORMAL_COMPLETION) continue;
        unsigned status = UGETW(up->status.wPortStatus);
        unsigned change = UGETW(up->status.wPortChange);
        // Taken note of (the port lost its power, and its connection with
        // it): left set, the hub would report the port changed at every
        // poll of its status pipe, an exploration each time, for ever.
        if ((change & UPS_C_OVERCURRENT_INDICATOR) != 0) {
            usbd_clear_port_feature(dev, port, UHF_C_PORT_OVER_CURRENT);
            change &= ~UPS_C_OVERCURRENT_INDICATOR;
        }
        if (change == 0 && !reconnect) {
            uhub_recurse(up);
            continue;
        }
        // Becomes true when the port was disabled by an error with the device still plugged in;
        // the port then goes through the same disconnect and enumeration as a new connection.
        bool restart = false;
        if ((change & UPS_C_PORT_ENABLED) != 0) {
            usbd_clear_port_feature(dev, port, UHF_C_PORT_ENABLE);
            if ((change & UPS_C_CONNECT_STATUS) != 0) {
                // The connection change below handles it.
            } else if ((status & UPS_PORT_ENABLED) != 0) {
                // Logged and nothing more: with restart still false, the port is treated as
                // unchanged unless a reattach was requested.
                aprint_error_dev(sc->sc_dev, "illegal enable change, port %d\n", port);
            } else if (up->restartcnt == 0) {
                // The first error is retried silently. Later ones are logged and retried until
                // USBD_RESTART_MAX is reached, and a successful enumeration sets the count back to
                // 0.
                up->restartcnt = 1;
                restart = true;
            } else {
                aprint_error_dev(sc->sc_dev, "port error, restarting port %d\n", port);
                if (up->restartcnt < USBD_RESTART_MAX) {
                    up->restartcnt++;
                    restart = true;
                }
                else
                    aprint_error_dev(sc->sc_dev, "port error, giving up port %d\n", port);
            }
        }
        if (!restart) {
            if (!reconnect && (change & UPS_C_CONNECT_STATUS) == 0) {
                uhub_recurse(up);
                continue;
            }
            // Acknowledged before the port is handled, so that a plug or unplug from here on
            // raises the change bit again.
            usbd_clear_port_feature(dev, port, UHF_C_PORT_CONNECTION);
        }

        // Done even if the port shows a connection: after a connection change, what is plugged in
        // now may be a different device from the one on record.
        if (up->device != nullptr) {
            (void)usb_disconnect_port(up, sc->sc_dev, CFDETACH_FORCE);
            usbd_clear_port_feature(dev, port, UHF_C_PORT_CONNECTION);
            // The detach may have slept long enough for a device to come
            // back, and that change was just cleared: judge the port as it
            // is now, not as it was before the disconnect.
            if (usbd_get_port_status(dev, port, &up->status) != USBD_NORMAL_COMPLETION) continue;
            status = UGETW(up->status.wPortStatus);
        }
        // A plain unplug ends here, with the old device gone and nothing to enumerate.
        if ((status & UPS_CURRENT_CONNECT_STATUS) == 0) continue;
        if ((status & UPS_PORT_POWER) == 0)
            aprint_normal_dev(sc->sc_dev, "strange, connected port %d has no power\n", port);

        usbd_delay_ms(dev, USB_PORT_POWERUP_DELAY);
        if (usbd_reset_port(dev, port, &up->status) != USBD_NORMAL_COMPLETION) {
            aprint_error_dev(sc->sc_dev, "port %d reset failed\n", port);
            continue;
        }
        // Read again after the reset because the port must still be connected and now enabled, and
        // because high speed is settled during the reset itself.
        if (usbd_get_port_status(dev, port, &up->status) != USBD_NORMAL_COMPLETION) continue;
        status = UGETW(up->status.wPortStatus);
        if ((status & UPS_CURRENT_CONNECT_STATUS) == 0 || (status & UPS_PORT_ENABLED) == 0) continue;

        int speed;
        if ((status & UPS_HIGH_SPEED) != 0)
            speed = USB_SPEED_HIGH;
        else if ((status & UPS_LOW_SPEED) != 0)
            speed = USB_SPEED_LOW;
        else
            speed = USB_SPEED_FULL;
        usbd_status err = usbd_new_device(sc->sc_dev, dev->ud_bus, dev->ud_depth + 1, speed, port, up);
        if (err != USBD_NORMAL_COMPLETION) {
            aprint_error_dev(sc->sc_dev, "device problem, disabling port %d\n", port);
            // Disabling the port silences a device that was not enumerated; it could otherwise
            // still answer at the default address and collide with the next one being set up.
            usbd_clear_port_feature(dev, port, UHF_PORT_ENABLE);
        } else {
            up->restartcnt = 0;
            // If the new device is a hub that attached, its ports are explored at once instead of
            // waiting for its first interrupt.
            uhub_recurse(up);
        }
    }
    // A device may come and go while its own exploration runs (one that
    // reloads itself, say): what its hub reported meanwhile is looked at
    // by another exploration rather than lost.
    mutex_enter(dev->ud_bus->ub_lock);
    const bool again = sc->sc_changedlater;
    // sc_explorepending stays true on this path, so interrupts keep collecting in the emptied
    // sc_later. With 0x08 collected, the next run examines port 3.
    if (again) {
        memcpy(sc->sc_status, sc->sc_later, sc->sc_statuslen);
        memset(sc->sc_later, 0, sizeof sc->sc_later);
        sc->sc_changedlater = false;
    } else {
        // An EHCI root hub keeps its bitmap, so a following exploration looks at the same ports
        // again.
        if (!sc->sc_isehciroothub) memset(sc->sc_status, 0, sc->sc_statuslen);
        sc->sc_explorepending = false;
    }
    mutex_exit(dev->ud_bus->ub_lock);
    if (again) usb_needs_explore(dev);
    return USBD_NORMAL_COMPLETION;
}

int uhub_detach(device_t self, int flags) {
    struct uhub_softc* sc = static_cast<struct uhub_softc*>(device_private(self));
    struct usbd_device* dev = sc->sc_hub;
    if (dev == nullptr) return 0;
    struct usbd_hub* hub = dev->ud_hub;
    if (hub == nullptr) return 0;
    for (int p = 0; p < hub->hubdesc.bNbrPorts; p++) {
        struct usbd_port* rup = &hub->ports[p];
        if (rup->device == nullptr) continue;
        int rc = usb_disconnect_port(rup, self, flags);
        // A child that refuses to go stops the detach with the pipe still open and the hub record
        // in place, so the hub keeps serving its ports.
        if (rc != 0) return rc;
    }
    pmf_device_deregister(self);
    if (sc->sc_ipipe != nullptr) {
        // Transfers are aborted before the pipe is closed, and both happen before uhub_free_state
        // releases the buffer they write into.
        usbd_abort_pipe(sc->sc_ipipe);
        usbd_close_pipe(sc->sc_ipipe);
        sc->sc_ipipe = nullptr;
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, dev, self);
    uhub_free_state(sc, dev);
    return 0;
}

// Offers each attached device's interfaces to drivers again, passing the caller's locators on; a
// failure on one port does not stop the others.
int uhub_rescan(device_t self, const char*, const int* locators) {
    struct uhub_softc* sc = static_cast<struct uhub_softc*>(device_private(self));
    struct usbd_hub* hub = sc->sc_hub->ud_hub;
    if (hub == nullptr) return 0;
    for (int port = 1; port <= hub->hubdesc.bNbrPorts; port++) {
        struct usbd_device* dev = hub->ports[port - 1].device;
        if (dev == nullptr) continue;
        (void)usbd_reattach_device(sc->sc_dev, dev, port, locators);
    }
    return 0;
}

void uhub_childdet(device_t self, device_t child) {
    struct uhub_softc* sc = static_cast<struct uhub_softc*>(device_private(self));
    struct usbd_device* devhub = sc->sc_hub;
    // Children hang off ports, and the ports exist only as long as ud_hub does.
    if (devhub->ud_hub == nullptr) panic("hub not fully initialised, but child deleted?");
    for (int port = 0; port < devhub->ud_hub->hubdesc.bNbrPorts; port++) {
        struct usbd_device* dev = devhub->ud_hub->ports[port].device;
        if (dev == nullptr || dev->ud_subdevs == nullptr) continue;
        bool had = false;
        for (int i = 0; i < dev->ud_subdevlen; i++) {
            if (dev->ud_subdevs[i] == child) {
                dev->ud_subdevs[i] = nullptr;
                // No break follows: a driver may fill several slots, and each one counts towards
                // the claims. If a child holds both slots of a device, the count drops from 2 to 0
                // and the array is freed below.
                dev->ud_nifaces_claimed--;
                had = true;
            }
        }
        // Only the device that lost the child: another may be in the
        // middle of offering its interfaces with an empty array.
        if (had && dev->ud_nifaces_claimed == 0) {
            kmem_free(dev->ud_subdevs, (size_t)dev->ud_subdevlen * sizeof(device_t));
            dev->ud_subdevs = nullptr;
            dev->ud_subdevlen = 0;
        }
    }
}

void uhub_intr(struct usbd_xfer*, void* addr, usbd_status status) {
    struct uhub_softc* sc = static_cast<struct uhub_softc*>(addr);
    if (status == USBD_STALLED) {
        // A stall is cleared without waiting, since this is a completion callback; other errors
        // are ignored and request no exploration.
        usbd_clear_endpoint_stall_async(sc->sc_ipipe);
    } else if (status == USBD_NORMAL_COMPLETION) {
        kmutex_t* lock = sc->sc_hub->ud_bus->ub_lock;
        mutex_enter(lock);
        const bool pending = sc->sc_explorepending;
        if (!pending) {
            memcpy(sc->sc_status, sc->sc_statusbuf, sc->sc_statuslen);
            sc->sc_explorepending = true;
        } else if (!sc->sc_isehciroothub && sc->sc_statuslen <= sizeof sc->sc_later) {
            // Reports are merged, not replaced: 0x02 followed by 0x10 leaves 0x12, so ports 1 and
            // 4 are both seen.
            for (size_t i = 0; i < sc->sc_statuslen; i++) sc->sc_later[i] |= sc->sc_statusbuf[i];
            sc->sc_changedlater = true;
        }
        mutex_exit(lock);
        // While an exploration is pending no new request is needed, because its last step checks
        // sc_changedlater. An EHCI root hub does not collect changes, so it asks each time.
        if (!pending || sc->sc_isehciroothub) usb_needs_explore(sc->sc_hub);
    }
}
