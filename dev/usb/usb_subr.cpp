// Enumeration: a new device on a hub port becomes an addressed,
// configured device with drivers attached (whole-device drivers first,
// then interface drivers, then the generic pass), and is torn down again
// on disconnect.  Also the device texts and information records.
//
// Enumeration runs in the bus's exploring thread (or the attaching thread
// during a cold boot) and sleeps freely; the bus's device table and the
// port pointers change only there.

#include "dev/usb/usb_quirks.h"
#include "dev/usb/usb_verbose.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include <machine/cpu.h>
#include "sys/kmem.h"
#include "sys/systm.h"

// Turns a connection on a port into a usbd_device record, offers it to drivers, and later takes
// both apart. usbd_new_device opens the default pipe, reads the descriptor, gives the device its
// address and calls usbd_probe_and_attach, which selects configurations through
// usbd_set_config_index until a driver claims something. Claims are kept in ud_subdevs and
// ud_nifaces_claimed. The port and the bus table both point at the record, so teardown clears
// those pointers before freeing it.
uint32_t usb_cookie_no = 0;

namespace {

// Shared by usbd_devinfo_alloc and usbd_devinfo_free, because kmem_free must be given the size
// that was allocated.
constexpr int kDevinfoSize = 1024;
constexpr int kNewDeviceAttempts = 10;
constexpr int kConfigReadAttempts = 3;

// Must run before free_cdesc: the interface count comes from ud_cdesc, and the ui_idesc pointers
// that give the endpoint counts lead into the same buffer. Leaves ud_ifaces null, so a second call
// does nothing.
void free_iface_data(struct usbd_device* dev) {
    if (dev->ud_ifaces != nullptr && dev->ud_cdesc != nullptr) {
        const int nifc = dev->ud_cdesc->bNumInterface;
        for (int i = 0; i < nifc; i++) {
            struct usbd_interface* ifc = &dev->ud_ifaces[i];
            // An interface that usbd_fill_iface_data never filled still has null pointers from the
            // zeroed array and is skipped, as is one without endpoints.
            if (ifc->ui_endpoints != nullptr && ifc->ui_idesc != nullptr)
                kmem_free(ifc->ui_endpoints, (size_t)ifc->ui_idesc->bNumEndpoints * sizeof(struct usbd_endpoint));
            ifc->ui_endpoints = nullptr;
        }
        kmem_free(dev->ud_ifaces, (size_t)nifc * sizeof(struct usbd_interface));
    }
    dev->ud_ifaces = nullptr;
}

// The size to free is read out of the block itself. usbd_set_config_index accepts a descriptor
// only when its wTotalLength equals the length allocated, which keeps the two equal.
void free_cdesc(struct usbd_device* dev) {
    if (dev->ud_cdesc != nullptr) kmem_free(dev->ud_cdesc, UGETW(dev->ud_cdesc->wTotalLength));
    dev->ud_cdesc = nullptr;
}

// Everything a device record owns apart from its default pipe and hub
// record, then the record.
void free_device_record(struct usbd_device* dev) {
    free_iface_data(dev);
    free_cdesc(dev);
    if (dev->ud_subdevs != nullptr) kmem_free(dev->ud_subdevs, (size_t)dev->ud_subdevlen * sizeof(device_t));
    kmem_free(dev, sizeof *dev);
}

// Strips blanks at both ends in place. For "  ab " b starts at "ab ", n drops from 3 to 2, and two
// bytes move to the front. A string of blanks becomes empty, which lets usbd_devinfo_vp fall back
// to another name.
void trim_blanks(char* s) {
    char* b = s;
    while (*b == ' ') b++;
    size_t n = strlen(b);
    while (n > 0 && b[n - 1] == ' ') n--;
    memmove(s, b, n);
    s[n] = '\0';
}

// Builds one line of text in cp, cut to l bytes. l must not be zero, since a terminator is stored
// at once; if either name buffer cannot be had, the result is the empty string.
void usbd_devinfo(struct usbd_device* dev, int showclass, char* cp, size_t l) {
    cp[0] = '\0';
    char* vendor = static_cast<char*>(kmem_alloc(USB_MAX_ENCODED_STRING_LEN, 0));
    char* product = static_cast<char*>(kmem_alloc(USB_MAX_ENCODED_STRING_LEN, 0));
    if (vendor == nullptr || product == nullptr) {
        if (vendor != nullptr) kmem_free(vendor, USB_MAX_ENCODED_STRING_LEN);
        if (product != nullptr) kmem_free(product, USB_MAX_ENCODED_STRING_LEN);
        return;
    }
    const usb_device_descriptor_t* udd = &dev->ud_ddesc;
    usbd_devinfo_vp(dev, vendor, USB_MAX_ENCODED_STRING_LEN, product, USB_MAX_ENCODED_STRING_LEN, 1, 1);
    size_t n = (size_t)kern::snprintf(cp, l, "%s %s", vendor, product);
    // n is the length wanted, not the length stored, and may pass l. The next piece is then aimed
    // at the last byte with room 0, so snprintf writes nothing.
    auto room = [&] { return n < l ? l - n : 0; };
    if (showclass) n += (size_t)kern::snprintf(cp + (n < l ? n : l - 1), room(), ", class %d/%d", udd->bDeviceClass,
                                         udd->bDeviceSubClass);
    // Two hex digits, a point, two hex digits and the terminator need 6 bytes; 0x0210 prints as
    // 2.10.
    char bcd[8];
    usbd_printBCD(bcd, sizeof bcd, UGETW(udd->bcdUSB));
    char rel[8];
    usbd_printBCD(rel, sizeof rel, UGETW(udd->bcdDevice));
    (void)kern::snprintf(cp + (n < l ? n : l - 1), room(), ", rev %s/%s, addr %d", bcd, rel, dev->ud_addr);
    kmem_free(vendor, USB_MAX_ENCODED_STRING_LEN);
    kmem_free(product, USB_MAX_ENCODED_STRING_LEN);
}

// Fills the locators that config_stdsubmatch compares with the kernel configuration. A caller with
// no configuration or interface to name passes -1 for it.
void set_locators(int* locs, int port, int config, int iface, const usb_device_descriptor_t* dd) {
    locs[USBDEVIFCF_PORT] = port;
    locs[USBDEVIFCF_CONFIGURATION] = config;
    locs[USBDEVIFCF_INTERFACE] = iface;
    locs[USBDEVIFCF_VENDOR] = UGETW(dd->idVendor);
    locs[USBDEVIFCF_PRODUCT] = UGETW(dd->idProduct);
    locs[USBDEVIFCF_RELEASE] = UGETW(dd->bcdDevice);
}

// Offers the device as a unit. Finding no driver is still normal completion, so
// usbd_probe_and_attach looks at ud_nifaces_claimed to learn whether one attached. usegeneric
// tells drivers the last pass from the first.
usbd_status usbd_attachwholedevice(device_t parent, struct usbd_device* dev, int port, int usegeneric) {
    const usb_device_descriptor_t* dd = &dev->ud_ddesc;
    struct usb_attach_arg uaa;
    uaa.port = port;
    uaa.vendor = UGETW(dd->idVendor);
    uaa.product = UGETW(dd->idProduct);
    uaa.release = UGETW(dd->bcdDevice);
    uaa.device = dev;
    uaa.class_ = dd->bDeviceClass;
    uaa.subclass = dd->bDeviceSubClass;
    uaa.proto = dd->bDeviceProtocol;
    uaa.usegeneric = usegeneric;
    int dlocs[USB_NLOCATORS];
    set_locators(dlocs, port, -1, -1, dd);
    device_t dv = config_found_sm_loc(parent, "usbdevif", dlocs, &uaa, usbd_print, config_stdsubmatch);
    if (dv != nullptr) {
        device_t* subdevs = static_cast<device_t*>(kmem_alloc(sizeof(device_t), 0));
        if (subdevs == nullptr) return USBD_NOMEM;
        subdevs[0] = dv;
        dev->ud_subdevs = subdevs;
        dev->ud_subdevlen = 1;
        dev->ud_nifaces_claimed = 1;
    }
    return USBD_NORMAL_COMPLETION;
}

// Offers the interfaces of the current configuration that have no driver yet. ud_subdevs must
// already hold one slot per interface, null where free, and ud_cdesc must be set. Success says
// that the offers were made; ud_nifaces_claimed tells how many interfaces were taken.
usbd_status usbd_attachinterfaces(device_t parent, struct usbd_device* dev, int port, const int* locators) {
    const int nifaces = dev->ud_subdevlen;
    if (nifaces == 0) return USBD_NORMAL_COMPLETION;
    struct usbd_interface** ifaces =
        static_cast<struct usbd_interface**>(kmem_zalloc((size_t)nifaces * sizeof(*ifaces), 0));
    if (ifaces == nullptr) return USBD_NOMEM;
    // A null entry means taken. Drivers see this array through uiaa.ifaces and claim further
    // interfaces by clearing entries.
    for (int i = 0; i < nifaces; i++)
        if (dev->ud_subdevs[i] == nullptr) ifaces[i] = &dev->ud_ifaces[i];

    const usb_device_descriptor_t* dd = &dev->ud_ddesc;
    struct usbif_attach_arg uiaa;
    uiaa.port = port;
    uiaa.vendor = UGETW(dd->idVendor);
    uiaa.product = UGETW(dd->idProduct);
    uiaa.release = UGETW(dd->bcdDevice);
    uiaa.device = dev;
    uiaa.configno = dev->ud_cdesc->bConfigurationValue;
    uiaa.ifaces = ifaces;
    uiaa.nifaces = nifaces;
    for (int i = 0; i < nifaces; i++) {
        if (ifaces[i] == nullptr) continue;
        const usb_interface_descriptor_t* id = ifaces[i]->ui_idesc;
        const int ifaceno = id->bInterfaceNumber;
        if (locators != nullptr) {
            const int loc_config = locators[USBIFIFCF_CONFIGURATION];
            const int loc_iface = locators[USBIFIFCF_INTERFACE];
            if (loc_config != -1 && loc_config != uiaa.configno) continue;
            if (loc_iface != -1 && loc_iface != ifaceno) continue;
        }
        uiaa.iface = ifaces[i];
        uiaa.class_ = id->bInterfaceClass;
        uiaa.subclass = id->bInterfaceSubClass;
        uiaa.proto = id->bInterfaceProtocol;
        uiaa.ifaceno = ifaceno;
        int ilocs[USB_NLOCATORS];
        set_locators(ilocs, port, uiaa.configno, ifaceno, dd);
        device_t dv = config_found_sm_loc(parent, "usbifif", ilocs, &uiaa, usbd_ifprint, config_stdsubmatch);
        if (dv == nullptr) continue;
        ifaces[i] = nullptr;  // its own interface
        // And every interface it claimed by nulling its entry.
        for (int j = 0; j < nifaces; j++) {
            // A cleared entry whose slot is still empty was claimed just now. With three
            // interfaces, a driver that attaches to 0 and clears entry 1 gets slots 0 and 1, the
            // count rises by 2, and the outer loop goes on with interface 2.
            if (ifaces[j] == nullptr && dev->ud_subdevs[j] == nullptr) {
                dev->ud_subdevs[j] = dv;
                dev->ud_nifaces_claimed++;
            }
        }
    }
    kmem_free(ifaces, (size_t)nifaces * sizeof(*ifaces));
    return USBD_NORMAL_COMPLETION;
}

}  // namespace

// ---- Texts.

int usbd_printBCD(char* cp, size_t l, int bcd) { return kern::snprintf(cp, l, "%x.%02x", bcd >> 8, bcd & 0xff); }

// Picks names in three steps, going on while the text is empty: the device's own strings, the
// lookup by number, and last the number itself, as in vendor 0x0463. With usedev zero the device's
// strings are not asked for.
void usbd_devinfo_vp(struct usbd_device* dev, char* v, size_t vl, char* p, size_t pl, int usedev, int useencoded) {
    const usb_device_descriptor_t* udd = &dev->ud_ddesc;
    v[0] = '\0';
    p[0] = '\0';
    if (usedev) {
        char buf[USB_MAX_ENCODED_STRING_LEN];
        if (usbd_get_string0(dev, udd->iManufacturer, buf, useencoded) == USBD_NORMAL_COMPLETION) {
            trim_blanks(buf);
            strlcpy(v, buf, vl);
        }
        if (usbd_get_string0(dev, udd->iProduct, buf, useencoded) == USBD_NORMAL_COMPLETION) {
            trim_blanks(buf);
            strlcpy(p, buf, pl);
        }
    }
    if (v[0] == '\0') get_usb_vendor(v, vl, UGETW(udd->idVendor));
    if (p[0] == '\0') get_usb_product(p, pl, UGETW(udd->idVendor), UGETW(udd->idProduct));
    if (v[0] == '\0') kern::snprintf(v, vl, "vendor 0x%04x", UGETW(udd->idVendor));
    if (p[0] == '\0') kern::snprintf(p, pl, "product 0x%04x", UGETW(udd->idProduct));
}

// May sleep for memory. The text belongs to the caller, who gives it back with usbd_devinfo_free.
char* usbd_devinfo_alloc(struct usbd_device* dev, int showclass) {
    char* devinfop = static_cast<char*>(kmem_alloc(kDevinfoSize, KM_SLEEPOK));
    usbd_devinfo(dev, showclass, devinfop, kDevinfoSize);
    return devinfop;
}

void usbd_devinfo_free(char* devinfop) { kmem_free(devinfop, kDevinfoSize); }

// ---- Delays.

void usb_delay_ms_locked(struct usbd_bus* bus, unsigned ms, kmutex_t* lock) {
    // With polling or during a cold boot the time is spent spinning and lock stays held: 10 ms
    // becomes 11000 microseconds. Otherwise kpause drops lock while asleep and takes it again
    // before returning, so state it guards may have changed.
    if (bus->ub_usepolling || cold) {
        delay((ms + 1) * 1000);
        return;
    }
    (void)kpause("usbdly", false, mstohz((int64_t)ms + 999 / hz) + 1, lock);
}

void usb_delay_ms(struct usbd_bus* bus, unsigned ms) { usb_delay_ms_locked(bus, ms, nullptr); }

void usbd_delay_ms(struct usbd_device* dev, unsigned ms) { usb_delay_ms(dev->ud_bus, ms); }

void usbd_delay_ms_locked(struct usbd_device* dev, unsigned ms, kmutex_t* lock) {
    usb_delay_ms_locked(dev->ud_bus, ms, lock);
}

// ---- Pipes.

usbd_status usbd_setup_pipe(struct usbd_device* dev, struct usbd_interface* iface, struct usbd_endpoint* ep,
                            int ival, struct usbd_pipe** pipe) {
    return usbd_setup_pipe_flags(dev, iface, ep, ival, pipe, 0);
}

// Creates an open pipe with one reference, and counts it on its endpoint. The caller's pointer is
// written only on success, so one that was null is still null after a failure.
usbd_status usbd_setup_pipe_flags(struct usbd_device* dev, struct usbd_interface* iface,
                                  struct usbd_endpoint* ep, int ival, struct usbd_pipe** pipe, uint8_t flags) {
    struct usbd_bus* bus = dev->ud_bus;
    // The controller driver gives the size, which leaves it room for fields of its own; the same
    // ub_pipesize has to be used when the pipe is freed.
    struct usbd_pipe* p = static_cast<struct usbd_pipe*>(kmem_zalloc(bus->ub_pipesize, 0));
    if (p == nullptr) return USBD_NOMEM;
    p->up_dev = dev;
    p->up_iface = iface;
    p->up_endpoint = ep;
    ep->refcnt++;
    p->up_refcnt = 1;
    p->up_intrxfer = nullptr;
    p->up_running = 0;
    p->up_aborting = 0;
    p->up_repeat = 0;
    p->up_interval = ival;
    p->up_flags = flags;
    usb_pipe_queue(p).init();
    usbd_status err = bus->ub_methods->open_pipe(p);
    if (err != USBD_NORMAL_COMPLETION) {
        ep->refcnt--;
        kmem_free(p, bus->ub_pipesize);
        return err;
    }
    usb_init_task(&p->up_async_task, usbd_clear_endpoint_stall_task, p, USB_TASKQ_MPSAFE);
    *pipe = p;
    return USBD_NORMAL_COMPLETION;
}

// Transfers are aborted first, then the controller closes the pipe under the bus lock, and the
// memory goes last. The caller must not hold ub_lock, which is taken here, and must drop its own
// pointer afterwards.
void usbd_kill_pipe(struct usbd_pipe* pipe) {
    struct usbd_bus* bus = pipe->up_dev->ud_bus;
    usbd_abort_pipe(pipe);
    mutex_enter(bus->ub_lock);
    pipe->up_methods->close(pipe);
    mutex_exit(bus->ub_lock);
    usb_rem_task(pipe->up_dev, &pipe->up_async_task);
    pipe->up_endpoint->refcnt--;
    if (pipe->up_intrxfer != nullptr) usbd_free_xfer(pipe->up_intrxfer);
    kmem_free(pipe, bus->ub_pipesize);
}

// ---- Configuration.

usbd_status usbd_fill_iface_data(struct usbd_device* dev, int ifaceidx, int altidx) {
    // The endpoint array built here points into the configuration descriptor without copying it.
    // Nothing in ifc is touched until all endpoints have been found, so a failure leaves the
    // interface as it was.
    struct usbd_interface* ifc = &dev->ud_ifaces[ifaceidx];
    usb_config_descriptor_t* cdesc = dev->ud_cdesc;
    usb_interface_descriptor_t* idesc = usbd_find_idesc(cdesc, ifaceidx, altidx);
    if (idesc == nullptr) return USBD_INVAL;
    const int nendpt = idesc->bNumEndpoints;
    struct usbd_endpoint* endpoints = nullptr;
    if (nendpt != 0) {
        endpoints = static_cast<struct usbd_endpoint*>(kmem_zalloc((size_t)nendpt * sizeof(*endpoints), 0));
        if (endpoints == nullptr) return USBD_NOMEM;
    }
    uint8_t* p = reinterpret_cast<uint8_t*>(idesc) + idesc->bLength;
    uint8_t* end = reinterpret_cast<uint8_t*>(cdesc) + UGETW(cdesc->wTotalLength);
    const char* why = nullptr;
    for (int e = 0; e < nendpt && why == nullptr; e++) {
        usb_endpoint_descriptor_t* ed = nullptr;
        // Two bytes must fit before length and type can be read. Other descriptors are stepped
        // over by their own length; meeting the next interface means that bNumEndpoints promised
        // more than there is.
        for (; p + 2 <= end; p += ed->bLength) {
            ed = reinterpret_cast<usb_endpoint_descriptor_t*>(p);
            // A zero length would keep p in place for good.
            if (ed->bLength == 0) {
                why = "0 length";
                break;
            }
            if (ed->bDescriptorType == UDESC_ENDPOINT) break;
            if (ed->bDescriptorType == UDESC_INTERFACE) {
                why = "iface desc";
                break;
            }
        }
        if (why != nullptr) break;
        // Also catches the loop above running off the end, as p is then too near end or past it.
        // With 5 bytes left, a 7-byte endpoint descriptor is refused.
        if (p + USB_ENDPOINT_DESCRIPTOR_SIZE > end || ed->bLength < USB_ENDPOINT_DESCRIPTOR_SIZE ||
            p + ed->bLength > end) {
            why = "out of data";
            break;
        }
        if (dev->ud_speed == USB_SPEED_HIGH) {
            // The packet sizes a high-speed device must use, whatever it says.
            switch (UE_GET_XFERTYPE(ed->bmAttributes)) {
            case UE_CONTROL:
                USETW(ed->wMaxPacketSize, 64);
                break;
            case UE_BULK:
                USETW(ed->wMaxPacketSize, 512);
                break;
            default:
                break;
            }
        }
        endpoints[e].edesc = ed;
        endpoints[e].refcnt = 0;
        endpoints[e].datatoggle = 0;
        p += ed->bLength;
    }
    if (why != nullptr) {
        kern::printf("usbd_fill_iface_data: bad descriptor(s): %s\n", why);
        kmem_free(endpoints, (size_t)nendpt * sizeof(*endpoints));
        return USBD_INVAL;
    }
    ifc->ui_dev = dev;
    ifc->ui_idesc = idesc;
    ifc->ui_index = ifaceidx;
    ifc->ui_altindex = altidx;
    ifc->ui_endpoints = endpoints;
    ifc->ui_priv = nullptr;
    ifc->ui_pipes = nullptr;
    return USBD_NORMAL_COMPLETION;
}

// Translates a configuration value into an index by reading the headers in turn, as the two need
// not agree: with values 1 and 2, a no of 2 leads to index 1. A failed read ends the search, and 0
// means unconfigure.
usbd_status usbd_set_config_no(struct usbd_device* dev, int no, int msg) {
    if (no == 0) return usbd_set_config_index(dev, -1, msg);
    for (int index = 0; index < dev->ud_ddesc.bNumConfigurations; index++) {
        usb_config_descriptor_t cd;
        usbd_status err = usbd_get_config_desc(dev, index, &cd);
        if (err != USBD_NORMAL_COMPLETION) return err;
        if (cd.bConfigurationValue == no) return usbd_set_config_index(dev, index, msg);
    }
    return USBD_INVAL;
}

// Replaces the current configuration; index -1 leaves the device unconfigured. Pointers into the
// old interfaces, endpoints and descriptor are dead after this call, so no pipe on them may still
// be open.
usbd_status usbd_set_config_index(struct usbd_device* dev, int index, int msg) {
    if (index >= dev->ud_ddesc.bNumConfigurations && index != -1) {
        kern::printf("usbd_set_config_index: illegal index\n");
        return USBD_INVAL;
    }
    if (dev->ud_config != 0) {
        free_iface_data(dev);
        free_cdesc(dev);
        dev->ud_config = 0;
    }
    if (index == -1) return usbd_set_config(dev, 0);

    usb_config_descriptor_t cd;
    usbd_status err = usbd_get_config_desc(dev, index, &cd);
    if (err != USBD_NORMAL_COMPLETION) return err;
    const int len = UGETW(cd.wTotalLength);
    // Shorter than its own header: nothing to walk.
    if (len < USB_CONFIG_DESCRIPTOR_SIZE) return USBD_INVAL;
    usb_config_descriptor_t* cdp = static_cast<usb_config_descriptor_t*>(kmem_alloc((size_t)len, 0));
    if (cdp == nullptr) return USBD_NOMEM;
    for (int i = 0; i < kConfigReadAttempts; i++) {
        err = usbd_get_config_desc_full(dev, index, cdp, len);
        if (err == USBD_NORMAL_COMPLETION) break;
        usbd_delay_ms(dev, 200);
    }
    // Frees cdp for failures before it is stored in dev. After that point free_cdesc does it, and
    // using both would free it twice.
    auto fail = [&](usbd_status e) {
        kmem_free(cdp, (size_t)len);
        return e;
    };
    if (err != USBD_NORMAL_COMPLETION) return fail(err);
    // The full read must agree with the header it was sized by.
    if (cdp->bDescriptorType != UDESC_CONFIG || UGETW(cdp->wTotalLength) != len) return fail(USBD_INVAL);

    // bMaxPower counts units of 2 mA, so 250 asks for 500 mA. The port's budget is checked before
    // usbd_set_config, so a device asking too much is not switched over.
    const int power = cdp->bMaxPower * UC_POWER_FACTOR;
    if (power > dev->ud_powersrc->power) {
        if (msg)
            kern::printf("%s: device addr %d (config %d) exceeds power budget, %d mA > %d mA\n",
                   dev->ud_bus->ub_usbctl != nullptr ? device_xname(dev->ud_bus->ub_usbctl) : "usb",
                   dev->ud_addr, cdp->bConfigurationValue, power, dev->ud_powersrc->power);
        return fail(USBD_NO_POWER);
    }
    dev->ud_selfpowered = (cdp->bmAttributes & UC_SELF_POWERED) != 0;
    dev->ud_power = (uint16_t)power;

    err = usbd_set_config(dev, cdp->bConfigurationValue);
    if (err != USBD_NORMAL_COMPLETION) return fail(err);

    const int nifc = cdp->bNumInterface;
    struct usbd_interface* ifaces = nullptr;
    if (nifc != 0) {
        // Zeroed so that free_iface_data can clean up when only some interfaces were filled.
        ifaces = static_cast<struct usbd_interface*>(kmem_zalloc((size_t)nifc * sizeof(*ifaces), 0));
        if (ifaces == nullptr) return fail(USBD_NOMEM);
    }
    // Set before the loop because usbd_fill_iface_data reads ud_ifaces and ud_cdesc from dev.
    dev->ud_ifaces = ifaces;
    dev->ud_cdesc = cdp;
    dev->ud_config = cdp->bConfigurationValue;
    for (int ifcidx = 0; ifcidx < nifc; ifcidx++) {
        err = usbd_fill_iface_data(dev, ifcidx, 0);
        if (err != USBD_NORMAL_COMPLETION) {
            free_iface_data(dev);
            free_cdesc(dev);
            dev->ud_config = 0;
            return err;
        }
    }
    return USBD_NORMAL_COMPLETION;
}

// ---- Attaching drivers.

usbd_status usbd_probe_and_attach(device_t parent, struct usbd_device* dev, int port, int addr) {
    // A whole-device driver, if one matches, ends the search with no configuration selected here.
    // Otherwise configurations are tried in turn until interface drivers claim something, and the
    // device stays in that one.
    usbd_status err = usbd_attachwholedevice(parent, dev, port, 0);
    if (dev->ud_nifaces_claimed != 0 || err != USBD_NORMAL_COMPLETION) return err;

    const int nconf = dev->ud_ddesc.bNumConfigurations;
    for (int confi = 0; confi < nconf; confi++) {
        err = usbd_set_config_index(dev, confi, 1);
        if (err != USBD_NORMAL_COMPLETION) {
            kern::printf("%s: port %d, set config at addr %d failed\n", device_xname(parent), port, addr);
            return err;
        }
        const int nifaces = dev->ud_cdesc->bNumInterface;
        if (nifaces == 0) continue;
        dev->ud_subdevs = static_cast<device_t*>(kmem_zalloc((size_t)nifaces * sizeof(device_t), 0));
        if (dev->ud_subdevs == nullptr) return USBD_NOMEM;
        dev->ud_subdevlen = nifaces;
        err = usbd_attachinterfaces(parent, dev, port, nullptr);
        // ud_subdevs is kept, as it now records the owners. Without a claim it is freed, since the
        // next configuration may have another interface count.
        if (dev->ud_nifaces_claimed != 0) return err;
        kmem_free(dev->ud_subdevs, (size_t)nifaces * sizeof(device_t));
        dev->ud_subdevs = nullptr;
        dev->ud_subdevlen = 0;
        if (err != USBD_NORMAL_COMPLETION) return err;
    }
    // The loop left the last configuration set, so the generic drivers get the first one back.
    // With a single configuration it is still selected.
    if (nconf > 1) (void)usbd_set_config_index(dev, 0, 0);
    (void)usbd_attachwholedevice(parent, dev, port, 1);
    // A device without a driver is still a success: it keeps its address and record, so
    // usbd_reattach_device can offer it again.
    return USBD_NORMAL_COMPLETION;
}

// Offers again what has no driver yet. The locators narrow the offer, with -1 as wildcard; a
// device they do not fit is passed over with normal completion, not an error.
usbd_status usbd_reattach_device(device_t parent, struct usbd_device* dev, int port, const int* locators) {
    if (locators != nullptr) {
        const usb_device_descriptor_t* dd = &dev->ud_ddesc;
        const int want[4] = {port, UGETW(dd->idVendor), UGETW(dd->idProduct), UGETW(dd->bcdDevice)};
        const int which[4] = {USBDEVIFCF_PORT, USBDEVIFCF_VENDOR, USBDEVIFCF_PRODUCT, USBDEVIFCF_RELEASE};
        for (int i = 0; i < 4; i++)
            if (locators[which[i]] != -1 && locators[which[i]] != want[i]) return USBD_NORMAL_COMPLETION;
    }
    if (dev->ud_subdevlen == 0) return usbd_probe_and_attach(parent, dev, port, dev->ud_addr);
    // Slots and interfaces are equal in number when interfaces were offered one by one. A
    // whole-device driver on a one-interface device passes this test too, but its slot is filled,
    // so the search below finds nothing to offer.
    if (dev->ud_cdesc == nullptr || dev->ud_subdevlen != dev->ud_cdesc->bNumInterface)
        return USBD_NORMAL_COMPLETION;  // a whole-device driver has it
    int i = 0;
    while (i < dev->ud_subdevlen && dev->ud_subdevs[i] != nullptr) i++;
    if (i == dev->ud_subdevlen) return USBD_NORMAL_COMPLETION;
    return usbd_attachinterfaces(parent, dev, port, locators);
}

// The root hub has no generic or interface pass. It gets the same single slot that
// usbd_attachwholedevice makes, so usb_disconnect_port can treat both alike.
usbd_status usbd_attach_roothub(device_t parent, struct usbd_device* dev) {
    const usb_device_descriptor_t* dd = &dev->ud_ddesc;
    struct usb_attach_arg uaa;
    uaa.port = 0;
    uaa.vendor = UGETW(dd->idVendor);
    uaa.product = UGETW(dd->idProduct);
    uaa.release = UGETW(dd->bcdDevice);
    uaa.device = dev;
    uaa.class_ = dd->bDeviceClass;
    uaa.subclass = dd->bDeviceSubClass;
    uaa.proto = dd->bDeviceProtocol;
    uaa.usegeneric = 0;
    device_t dv = config_found_ia(parent, "usbroothubif", &uaa, nullptr);
    if (dv != nullptr) {
        device_t* subdevs = static_cast<device_t*>(kmem_alloc(sizeof(device_t), 0));
        if (subdevs == nullptr) return USBD_NOMEM;
        subdevs[0] = dv;
        dev->ud_subdevs = subdevs;
        dev->ud_subdevlen = 1;
        dev->ud_nifaces_claimed = 1;
    }
    return USBD_NORMAL_COMPLETION;
}

// Called back by autoconf: pnp is null when a driver was found and names the parent when none was.
// A miss stays quiet until the generic pass, as interface drivers may still match.
int usbd_print(void* aux, const char* pnp) {
    struct usb_attach_arg* uaa = static_cast<struct usb_attach_arg*>(aux);
    if (pnp != nullptr) {
        if (!uaa->usegeneric) return QUIET;
        char* devinfo = usbd_devinfo_alloc(uaa->device, 1);
        aprint_normal("%s, %s", devinfo, pnp);
        usbd_devinfo_free(devinfo);
    }
    aprint_normal(" port %d", uaa->port);
    return UNCONF;
}

int usbd_ifprint(void* aux, const char* pnp) {
    struct usbif_attach_arg* uaa = static_cast<struct usbif_attach_arg*>(aux);
    if (pnp != nullptr) return QUIET;
    aprint_normal(" port %d", uaa->port);
    aprint_normal(" configuration %d", uaa->configno);
    aprint_normal(" interface %d", uaa->ifaceno);
    return UNCONF;
}

// ---- New devices and removal.

usbd_status usbd_new_device(device_t parent, struct usbd_bus* bus, int depth, int speed, int port,
                            struct usbd_port* up) {
    // A controller that supplies new_device does the whole job itself and none of the steps below
    // run.
    if (bus->ub_methods->new_device != nullptr)
        return bus->ub_methods->new_device(parent, bus, depth, speed, port, up);

    // Address 0 is where devices answer before they are given one, so the search starts at 1. The
    // slot found is not filled until the device has accepted the address.
    int addr = 1;
    while (addr < USB_MAX_DEVICES && bus->ub_devices[addr] != nullptr) addr++;
    if (addr == USB_MAX_DEVICES) {
        kern::printf("%s: No free USB addresses, new device ignored.\n",
               bus->ub_usbctl != nullptr ? device_xname(bus->ub_usbctl) : "usb");
        return USBD_NO_ADDR;
    }

    struct usbd_device* dev = static_cast<struct usbd_device*>(kmem_zalloc(sizeof *dev, 0));
    if (dev == nullptr) return USBD_NOMEM;
    dev->ud_bus = bus;
    dev->ud_ep0desc.bLength = USB_ENDPOINT_DESCRIPTOR_SIZE;
    dev->ud_ep0desc.bDescriptorType = UDESC_ENDPOINT;
    dev->ud_ep0desc.bEndpointAddress = USB_CONTROL_ENDPOINT;
    dev->ud_ep0desc.bmAttributes = UE_CONTROL;
    USETW(dev->ud_ep0desc.wMaxPacketSize, speed == USB_SPEED_LOW ? 8 : 64);
    dev->ud_ep0desc.bInterval = 0;
    dev->ud_ep0.edesc = &dev->ud_ep0desc;
    dev->ud_quirks = &usbd_no_quirk;
    dev->ud_addr = USB_START_ADDR;
    dev->ud_ddesc.bMaxPacketSize = 0;
    dev->ud_depth = (uint8_t)depth;
    dev->ud_powersrc = up;
    dev->ud_myhub = up->parent;
    // Must come before the search below: when the parent hub is itself high-speed, adev is dev,
    // and its port is found by this pointer.
    up->device = dev;

    // The nearest high-speed hub above, and its port on the way down.
    struct usbd_device* adev = dev;
    struct usbd_device* hub = up->parent;
    // adev trails one step behind hub. For a device on full-speed hub A plugged into high-speed
    // hub B, the loop stops at B with adev at A, so the port of B that holds A is recorded.
    for (; hub != nullptr; adev = hub, hub = hub->ud_myhub)
        if (hub->ud_speed == USB_SPEED_HIGH) break;
    dev->ud_myhsport = nullptr;
    if (hub != nullptr) {
        struct usbd_hub* h = hub->ud_hub;
        const int nports = h != nullptr ? h->hubdesc.bNbrPorts : 0;
        for (int p = 0; p < nports; p++) {
            if (h->ports[p].device == adev) {
                dev->ud_myhsport = &h->ports[p];
                break;
            }
        }
        if (dev->ud_myhsport == nullptr) panic("usbd_new_device: cannot find HS port\n");
    }

    dev->ud_speed = (uint8_t)speed;
    dev->ud_langid = USBD_NOLANG;
    // Tells apart two devices that use the same address one after the other.
    dev->ud_cookie = ++usb_cookie_no;

    usbd_status err = usbd_setup_pipe_flags(dev, nullptr, &dev->ud_ep0, USBD_DEFAULT_INTERVAL, &dev->ud_pipe0,
                                            USBD_MPSAFE);
    if (err != USBD_NORMAL_COMPLETION) {
        usbd_remove_device(dev, up);
        return err;
    }

    usb_device_descriptor_t* dd = &dev->ud_ddesc;
    usb_port_status_t ps;
    for (int i = 0; i < kNewDeviceAttempts; i++) {
        err = usbd_get_initial_ddesc(dev, dd);
        if (err == USBD_NORMAL_COMPLETION) break;
        usbd_delay_ms(dev, 200);
        // After the fourth and eighth failures, when i is 3 and 7, the port is reset before the
        // next try. A root hub has no parent and is not reset.
        if ((i & 3) == 3 && up->parent != nullptr) (void)usbd_reset_port(up->parent, port, &ps);
    }
    if (err != USBD_NORMAL_COMPLETION) {
        usbd_remove_device(dev, up);
        return err;
    }
    if (up->parent != nullptr) (void)usbd_reset_port(up->parent, port, &ps);

    if (speed == USB_SPEED_HIGH && dd->bMaxPacketSize != 64) dd->bMaxPacketSize = 64;
    if (dd->bDescriptorType != UDESC_DEVICE || dd->bLength < USB_DEVICE_DESCRIPTOR_SIZE) {
        usbd_remove_device(dev, up);
        return USBD_INVAL;
    }

    // Reopens the default pipe so that the controller takes up a changed packet size or address.
    // The pointer is cleared in between because the setup may fail, and usbd_remove_device would
    // then kill a pipe already freed.
    auto renew_pipe0 = [&]() {
        usbd_kill_pipe(dev->ud_pipe0);
        dev->ud_pipe0 = nullptr;
        return usbd_setup_pipe_flags(dev, nullptr, &dev->ud_ep0, USBD_DEFAULT_INTERVAL, &dev->ud_pipe0,
                                     USBD_MPSAFE);
    };
    USETW(dev->ud_ep0desc.wMaxPacketSize, dd->bMaxPacketSize);
    err = renew_pipe0();
    if (err != USBD_NORMAL_COMPLETION) {
        usbd_remove_device(dev, up);
        return err;
    }

    err = usbd_set_address(dev, addr);
    if (err != USBD_NORMAL_COMPLETION) {
        usbd_remove_device(dev, up);
        return USBD_SET_ADDR_FAILED;
    }
    // The device gets time to change over before it is spoken to at the new address.
    usbd_delay_ms(dev, USB_SET_ADDRESS_SETTLE);
    dev->ud_addr = (uint8_t)addr;
    bus->ub_devices[addr] = dev;
    err = renew_pipe0();
    if (err != USBD_NORMAL_COMPLETION) {
        usbd_remove_device(dev, up);
        return err;
    }

    err = usbd_reload_device_desc(dev);
    if (err != USBD_NORMAL_COMPLETION) {
        usbd_remove_device(dev, up);
        return err;
    }

    dev->ud_power = USB_MIN_POWER;
    dev->ud_selfpowered = 0;
    usbd_add_dev_event(USB_EVENT_DEVICE_ATTACH, dev);

    if (port == 0) {
        (void)usbd_attach_roothub(parent, dev);
        return USBD_NORMAL_COMPLETION;
    }
    err = usbd_probe_and_attach(parent, dev, port, addr);
    if (err != USBD_NORMAL_COMPLETION) {
        // Its attach was announced: a reader must see it go, or it would
        // hold a device that is not there (and two at its address next).
        usbd_add_dev_event(USB_EVENT_DEVICE_DETACH, dev);
        usbd_remove_device(dev, up);
        return err;
    }
    return USBD_NORMAL_COMPLETION;
}

// Undoes usbd_new_device at whichever step it stopped; ud_pipe0 may be null. The table slot is
// cleared only if it holds dev, since before the address is set ud_addr is still the start
// address. dev is invalid afterwards.
void usbd_remove_device(struct usbd_device* dev, struct usbd_port* up) {
    if (dev->ud_pipe0 != nullptr) usbd_kill_pipe(dev->ud_pipe0);
    up->device = nullptr;
    if (dev->ud_bus->ub_devices[dev->ud_addr] == dev) dev->ud_bus->ub_devices[dev->ud_addr] = nullptr;
    free_device_record(dev);
}

// Frees the pipe and the record but leaves pointers to them alone; the caller clears the port and
// the bus table first, as usb_disconnect_port does.
void usb_free_device(struct usbd_device* dev) {
    if (dev->ud_pipe0 != nullptr) usbd_kill_pipe(dev->ud_pipe0);
    dev->ud_pipe0 = nullptr;
    free_device_record(dev);
}

// If a driver refuses to detach, its error is returned and the device stays, along with the
// drivers not yet detached; emptied slots are skipped when the call is repeated. An empty port
// counts as done.
int usb_disconnect_port(struct usbd_port* up, device_t parent, int flags) {
    struct usbd_device* dev = up->device;
    if (dev == nullptr) return 0;
    // A child's detach may clear its slots and free the array (the hub's
    // child-detached operation): look again after each one.
    for (int i = 0; i < dev->ud_subdevlen; i++) {
        device_t subdev = dev->ud_subdevs[i];
        if (subdev == nullptr) continue;
        // The name is copied because subdev may not be used after a successful config_detach.
        char subdevname[16];
        strlcpy(subdevname, device_xname(subdev), sizeof subdevname);
        int rc = config_detach(subdev, flags);
        if (rc != 0) return rc;
        kern::printf("%s: at %s", subdevname, device_xname(parent));
        if (up->portno != 0) kern::printf(" port %d", up->portno);
        kern::printf(" (addr %d) disconnected\n", dev->ud_addr);
        // A driver that claimed several slots is gone from all of them.
        for (int j = 0; j < dev->ud_subdevlen; j++)
            if (dev->ud_subdevs[j] == subdev) dev->ud_subdevs[j] = nullptr;
    }
    // Sent while the record still exists, because the event is filled from it.
    usbd_add_dev_event(USB_EVENT_DEVICE_DETACH, dev);
    if (dev->ud_bus->ub_devices[dev->ud_addr] == dev) dev->ud_bus->ub_devices[dev->ud_addr] = nullptr;
    up->device = nullptr;
    usb_free_device(dev);
    return 0;
}

// ---- Device information.

namespace {
// A template because the current and the old record share field names but are different types. The
// vendor and product texts are left to the callers, which ask for them differently.
template <typename Info>
void fill_common(struct usbd_device* dev, Info* di) {
    const usb_device_descriptor_t* dd = &dev->ud_ddesc;
    di->udi_bus = dev->ud_bus->ub_usbctl != nullptr ? (uint8_t)device_unit(dev->ud_bus->ub_usbctl) : 0;
    di->udi_addr = dev->ud_addr;
    di->udi_cookie.cookie = dev->ud_cookie;
    usbd_printBCD(di->udi_release, sizeof di->udi_release, UGETW(dd->bcdDevice));
    di->udi_vendorNo = UGETW(dd->idVendor);
    di->udi_productNo = UGETW(dd->idProduct);
    di->udi_releaseNo = UGETW(dd->bcdDevice);
    di->udi_class = dd->bDeviceClass;
    di->udi_subclass = dd->bDeviceSubClass;
    di->udi_protocol = dd->bDeviceProtocol;
    di->udi_config = dev->ud_config;
    di->udi_speed = dev->ud_speed;
    // A self-powered device is reported as drawing 0, whatever its configuration asked for.
    di->udi_power = dev->ud_selfpowered ? 0 : dev->ud_power;
    // i counts names stored and j slots looked at, so empty slots leave no gaps. A driver holding
    // several slots is listed once for each, as far as there is room.
    int i = 0;
    for (int j = 0; j < dev->ud_subdevlen && i < USB_MAX_DEVNAMES; j++) {
        if (dev->ud_subdevs[j] == nullptr) continue;
        strlcpy(di->udi_devnames[i], device_xname(dev->ud_subdevs[j]), USB_MAX_DEVNAMELEN);
        i++;
    }
    for (; i < USB_MAX_DEVNAMES; i++) di->udi_devnames[i][0] = '\0';
    memset(di->udi_ports, 0, sizeof di->udi_ports);
    if (dev->ud_hub != nullptr) {
        const int nports = dev->ud_hub->hubdesc.bNbrPorts;
        for (int p = 0; p < nports && p < (int)sizeof di->udi_ports; p++) {
            const struct usbd_port* port = &dev->ud_hub->ports[p];
            // Holds the port's entry, not an error: the address of the device on it, or a state
            // code when there is none.
            uint8_t err;
            if (port->device != nullptr) {
                err = port->device->ud_addr;
            } else {
                const unsigned s = UGETW(port->status.wPortStatus);
                if ((s & UPS_PORT_ENABLED) != 0)
                    err = USB_PORT_ENABLED;
                else if ((s & UPS_SUSPEND) != 0)
                    err = USB_PORT_SUSPENDED;
                else if ((s & UPS_PORT_POWER) != 0)
                    err = USB_PORT_POWERED;
                else
                    err = USB_PORT_DISABLED;
            }
            di->udi_ports[p] = err;
        }
        di->udi_nports = nports;
    } else {
        di->udi_nports = 0;
    }
}
}  // namespace

// A nonzero usedev asks the device for its strings; zero does without them and leaves the serial
// number empty.
void usbd_fill_deviceinfo(struct usbd_device* dev, struct usb_device_info* di, int usedev) {
    fill_common(dev, di);
    usbd_devinfo_vp(dev, di->udi_vendor, sizeof di->udi_vendor, di->udi_product, sizeof di->udi_product, usedev, 1);
    di->udi_serial[0] = '\0';
    if (usedev && usbd_get_string(dev, dev->ud_ddesc.iSerialNumber, di->udi_serial) != USBD_NORMAL_COMPLETION)
        di->udi_serial[0] = '\0';
}

void usbd_fill_deviceinfo_old(struct usbd_device* dev, struct usb_device_info_old* di, int usedev) {
    fill_common(dev, di);
    usbd_devinfo_vp(dev, di->udi_vendor, sizeof di->udi_vendor, di->udi_product, sizeof di->udi_product, usedev, 0);
}

// The strings are read from the device for an attach but not for a detach, when it may no longer
// answer. May sleep for memory, so no spin lock may be held.
void usbd_add_dev_event(int type, struct usbd_device* dev) {
    // Zeroed, so fields left unset carry no old kernel memory. The wrapper is not freed here,
    // since its event is handed on to usb_add_event.
    struct usb_event_wrapper* w = static_cast<struct usb_event_wrapper*>(kmem_zalloc(sizeof *w, KM_SLEEPOK));
    usbd_fill_deviceinfo(dev, &w->ue.u.ue_device, USB_EVENT_IS_ATTACH(type));
    usb_add_event(type, &w->ue);
}
