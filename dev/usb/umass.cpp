// USB mass storage: matching, attachment, detach and the shared transfer
// set-up of the two wire transports (umass_transport.cpp).

#include "dev/scsipi/scsipiconf.h"
#include "dev/usb/umassvar.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/pmf.h"
#include "sys/systm.h"

namespace {

// Brings a USB mass storage interface up and takes it down again, leaving the commands themselves
// to other layers. umass_attach has umass_attach_wire settle the wire and command set, find the
// endpoints, open the pipes and allocate transfers; umass_attach_cmdset then hands the softc to
// the SCSI, ATAPI or ISD-ATA layer. Everything hangs off one umass_softc, in which a null pipe,
// transfer or bus pointer means nothing is held, so umass_disco can run on a half-built device.
// umass_detach removes the child first, then the bus record, then pipes and transfers.
const uint32_t kBufferSizes[2][4] = {
    // command, data, first status, second status / reset block
    {UMASS_BBB_CBW_SIZE, UMASS_MAX_TRANSFER_SIZE, UMASS_BBB_CSW_SIZE, UMASS_BBB_CSW_SIZE},
    {UMASS_CBI_CB_SIZE, UMASS_MAX_TRANSFER_SIZE, sizeof(umass_cbi_sbl_t), UMASS_CBI_CB_SIZE},
};
// The slot each buffer belongs to, per transport.
const int kBufferSlots[2][4] = {
    {XFER_BBB_CBW, XFER_BBB_DATA, XFER_BBB_CSW1, XFER_BBB_CSW2},
    {XFER_CBI_CB, XFER_CBI_DATA, XFER_CBI_STATUS, XFER_CBI_RESET1},
};

// Steps 3 and 4: the wire and command set from the interface when no
// quirk chose them; false ends the attach silently.
bool umass_from_descriptor(struct umass_softc* sc, const usb_interface_descriptor_t* id) {
    // Wire and command set are filled independently, so a quirk may fix one and leave the other to
    // the descriptor. A value already set skips its switch, and an unknown code in that descriptor
    // field then no longer ends the attach.
    if (sc->sc_wire == UMASS_WPROTO_UNSPEC) {
        switch (id->bInterfaceProtocol) {
        case UIPROTO_MASS_CBI: sc->sc_wire = UMASS_WPROTO_CBI; break;
        case UIPROTO_MASS_CBI_I: sc->sc_wire = UMASS_WPROTO_CBI_I; break;
        case UIPROTO_MASS_BBB_OLD:
        case UIPROTO_MASS_BBB: sc->sc_wire = UMASS_WPROTO_BBB; break;
        default: return false;
        }
    }
    if (sc->sc_cmd == UMASS_CPROTO_UNSPEC) {
        switch (id->bInterfaceSubClass) {
        case UISUBCLASS_RBC: sc->sc_cmd = UMASS_CPROTO_RBC; break;
        case UISUBCLASS_SFF8020I:
        case UISUBCLASS_QIC157:
        case UISUBCLASS_SFF8070I: sc->sc_cmd = UMASS_CPROTO_ATAPI; break;
        case UISUBCLASS_UFI: sc->sc_cmd = UMASS_CPROTO_UFI; break;
        case UISUBCLASS_SCSI: sc->sc_cmd = UMASS_CPROTO_SCSI; break;
        default: return false;
        }
    }
    return true;
}

// Step 7 and 8: the endpoints; false (with its message) ends the attach.
bool umass_find_endpoints(struct umass_softc* sc, const usb_interface_descriptor_t* id) {
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor_t* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, i);
        if (ed == nullptr) {
            aprint_error_dev(sc->sc_dev, "could not read endpoint descriptor\n");
            return false;
        }
        const int type = UE_GET_XFERTYPE(ed->bmAttributes);
        const bool in = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN;
        // The top address bit is the direction: 0x81 is endpoint 1 IN, 0x02 is endpoint 2 OUT. If
        // two endpoints fit one role, the later replaces the earlier.
        if (type == UE_BULK && in) {
            sc->sc_epaddr[UMASS_BULKIN] = ed->bEndpointAddress;
        } else if (type == UE_BULK && !in) {
            sc->sc_epaddr[UMASS_BULKOUT] = ed->bEndpointAddress;
        } else if (sc->sc_wire == UMASS_WPROTO_CBI_I && type == UE_INTERRUPT && in) {
            sc->sc_epaddr[UMASS_INTRIN] = ed->bEndpointAddress;
        }
    }
    // Zero means no endpoint was found for the role; address 0 is the default control pipe, so it
    // cannot be a real bulk or interrupt endpoint.
    if (sc->sc_epaddr[UMASS_BULKIN] == 0 || sc->sc_epaddr[UMASS_BULKOUT] == 0 ||
        (sc->sc_wire == UMASS_WPROTO_CBI_I && sc->sc_epaddr[UMASS_INTRIN] == 0)) {
        aprint_error_dev(sc->sc_dev, "endpoint not found %u/%u/%u\n", sc->sc_epaddr[UMASS_BULKIN],
                         sc->sc_epaddr[UMASS_BULKOUT], sc->sc_epaddr[UMASS_INTRIN]);
        return false;
    }
    return true;
}

// Steps 10 and 11: the pipes, the transfers and their buffers.
bool umass_open_and_alloc(struct umass_softc* sc) {
    // A failure at any step returns with the earlier pipes and transfers still recorded in the
    // softc; umass_attach_wire then calls umass_disco to release them.
    usbd_status err = usbd_open_pipe(sc->sc_iface, sc->sc_epaddr[UMASS_BULKOUT], USBD_EXCLUSIVE_USE,
                                     &sc->sc_pipe[UMASS_BULKOUT]);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(sc->sc_dev, "cannot open %u-out pipe (bulk)\n", sc->sc_epaddr[UMASS_BULKOUT]);
        return false;
    }
    err = usbd_open_pipe(sc->sc_iface, sc->sc_epaddr[UMASS_BULKIN], USBD_EXCLUSIVE_USE, &sc->sc_pipe[UMASS_BULKIN]);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(sc->sc_dev, "could not open %u-in pipe (bulk)\n", sc->sc_epaddr[UMASS_BULKIN]);
        return false;
    }
    if (sc->sc_wire == UMASS_WPROTO_CBI_I) {
        err = usbd_open_pipe(sc->sc_iface, sc->sc_epaddr[UMASS_INTRIN], USBD_EXCLUSIVE_USE,
                             &sc->sc_pipe[UMASS_INTRIN]);
        if (err != USBD_NORMAL_COMPLETION) {
            aprint_error_dev(sc->sc_dev, "couldn't open %u-in (intr)\n", sc->sc_epaddr[UMASS_INTRIN]);
            return false;
        }
    }
    // All slots get a transfer whatever the wire, although four of them get a buffer below. The
    // transfers must come first because each buffer is allocated on one.
    for (int i = 0; i < XFER_NR; i++) {
        sc->transfer_xfer[i] = usbd_alloc_xfer(sc->sc_udev);
        if (sc->transfer_xfer[i] == nullptr) {
            aprint_error_dev(sc->sc_dev, "Out of memory\n");
            return false;
        }
    }
    // Row 0 of the tables is Bulk-Only; row 1 serves both CBI variants. The order of bufs must
    // match the table columns.
    const int t = sc->sc_wire == UMASS_WPROTO_BBB ? 0 : 1;
    void** bufs[4] = {&sc->cmd_buffer, &sc->datain_buffer, &sc->s1_buffer, &sc->s2_buffer};
    for (int i = 0; i < 4; i++) {
        *bufs[i] = usbd_alloc_buffer(sc->transfer_xfer[kBufferSlots[t][i]], kBufferSizes[t][i]);
        if (*bufs[i] == nullptr) {
            aprint_error_dev(sc->sc_dev, "no buffer memory\n");
            return false;
        }
    }
    return true;
}

// Step 13: the command-set layer.
void umass_attach_cmdset(struct umass_softc* sc) {
    int error;
    // umass_from_descriptor never yields ISD-ATA, so that case takes a quirk.
    switch (sc->sc_cmd) {
    case UMASS_CPROTO_SCSI:
    case UMASS_CPROTO_RBC: error = umass_scsi_attach(sc); break;
    case UMASS_CPROTO_ATAPI:
    case UMASS_CPROTO_UFI: error = umass_atapi_attach(sc); break;
    case UMASS_CPROTO_ISD_ATA: error = umass_isdata_attach(sc); break;
    default:
        aprint_error_dev(sc->sc_dev, "command protocol=0x%x not supported\n", sc->sc_cmd);
        umass_disco(sc);
        return;
    }
    if (error != 0) {
        aprint_error_dev(sc->sc_dev, "bus attach failed\n");
        umass_disco(sc);
        return;
    }
    // Posted once the command layer is up, so a device that failed above announces no attach. A
    // missing power handler is reported but does not undo the attach.
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, sc->sc_dev);
    if (!pmf_device_register(sc->sc_dev, nullptr, nullptr))
        aprint_error_dev(sc->sc_dev, "couldn't establish power handler\n");
}

}  // namespace

const char* umass_wire_name(int wire) {
    switch (wire) {
    case UMASS_WPROTO_BBB: return "Bulk-Only";
    case UMASS_WPROTO_CBI: return "CBI";
    case UMASS_WPROTO_CBI_I: return "CBI with CCI";
    default: return "unknown";
    }
}

const char* umass_cmd_name(int cmd) {
    switch (cmd) {
    case UMASS_CPROTO_SCSI: return "SCSI";
    case UMASS_CPROTO_ATAPI: return "ATAPI";
    case UMASS_CPROTO_UFI: return "UFI";
    case UMASS_CPROTO_RBC: return "RBC";
    case UMASS_CPROTO_ISD_ATA: return "ISD-ATA";
    default: return "unknown";
    }
}

int umass_match(device_t, struct cfdata*, void* aux) {
    const struct usbif_attach_arg* uiaa = static_cast<const struct usbif_attach_arg*>(aux);
    const struct umass_quirk* quirk = umass_lookup(uiaa->vendor, uiaa->product);
    // A uq_match of -1 leaves the decision to the class tests below. Any other value is returned
    // before the class is looked at, so a quirk can claim an interface of another class.
    if (quirk != nullptr && quirk->uq_match != -1) return quirk->uq_match;
    if (uiaa->class_ != UICLASS_MASS) return UMATCH_NONE;
    // Matching is looser than attaching: an unknown subclass still gets UMATCH_IFACECLASS, but
    // umass_from_descriptor turns it down unless a quirk supplied the command set.
    if (uiaa->subclass >= UISUBCLASS_RBC && uiaa->subclass <= UISUBCLASS_SCSI) {
        switch (uiaa->proto) {
        case UIPROTO_MASS_CBI_I:
        case UIPROTO_MASS_CBI:
        case UIPROTO_MASS_BBB_OLD:
        case UIPROTO_MASS_BBB: return UMATCH_IFACECLASS_IFACESUBCLASS_IFACEPROTO;
        default: return UMATCH_IFACECLASS_IFACESUBCLASS;
        }
    }
    return UMATCH_IFACECLASS;
}

void umass_attach(device_t, device_t self, void* aux) {
    struct umass_softc* sc = static_cast<struct umass_softc*>(device_private(self));
    const struct usbif_attach_arg* uiaa = static_cast<const struct usbif_attach_arg*>(aux);

    aprint_naive("\n");
    aprint_normal("\n");
    char* devinfo = usbd_devinfo_alloc(uiaa->device, 0);
    aprint_normal_dev(self, "%s\n", devinfo);
    usbd_devinfo_free(devinfo);
    if (umass_attach_wire(self, uiaa)) umass_attach_cmdset(sc);
}

bool umass_attach_wire(device_t self, const struct usbif_attach_arg* uiaa) {
    struct umass_softc* sc = static_cast<struct umass_softc*>(device_private(self));
    // These come before any step that can fail, because umass_detach uses and destroys them
    // without asking how far the attach got.
    mutex_init(&sc->sc_lock, MUTEX_DRIVER, SPL_VM);
    cv_init(&sc->sc_detach_cv, "umassdet");
    sc->sc_dev = self;
    sc->sc_udev = uiaa->device;
    sc->sc_iface = uiaa->iface;
    sc->sc_ifaceno = uiaa->ifaceno;

    const struct umass_quirk* quirk = umass_lookup(uiaa->vendor, uiaa->product);
    if (quirk != nullptr) {
        sc->sc_wire = quirk->uq_wire;
        sc->sc_cmd = quirk->uq_cmd;
        sc->sc_quirks = quirk->uq_flags;
        sc->sc_busquirks = quirk->uq_busquirks;
        // The fixup runs before the descriptor is fetched, so a change it makes to sc_iface,
        // sc_wire or sc_cmd takes effect in the steps that follow.
        if (quirk->uq_fixup != nullptr) quirk->uq_fixup(sc);
    }
    const usb_interface_descriptor_t* id = usbd_get_interface_descriptor(sc->sc_iface);
    if (id == nullptr || !umass_from_descriptor(sc, id)) return false;
    aprint_verbose_dev(self, "using %s over %s\n", umass_cmd_name(sc->sc_cmd), umass_wire_name(sc->sc_wire));

    if (quirk != nullptr && quirk->uq_init != nullptr && quirk->uq_init(sc) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "quirk init failed\n");
        umass_disco(sc);
        return false;
    }
    if (!umass_find_endpoints(sc, id)) return false;

    // maxlun is the highest LUN number, not a count: 3 means LUNs 0 to 3, and 0 means a single
    // unit. CBI devices are not asked and stay at 0.
    sc->maxlun = 0;
    if (sc->sc_wire == UMASS_WPROTO_BBB && !(sc->sc_quirks & UMASS_QUIRK_NOGETMAXLUN)) {
        const usbd_status err = umass_bbb_get_max_lun(sc, &sc->maxlun);
        if (err != USBD_NORMAL_COMPLETION) {
            aprint_error_dev(self, "unable to get Max Lun: %s\n", usbd_errstr(err));
            return false;
        }
        if (sc->maxlun > 0) sc->sc_busquirks |= PQ_FORCELUNS;
    }

    if (!umass_open_and_alloc(sc)) {
        umass_disco(sc);
        return false;
    }
    // Must be set before umass_attach_cmdset runs, since the command layer sends its transfers
    // through this table.
    sc->sc_methods = sc->sc_wire == UMASS_WPROTO_BBB ? &umass_bbb_methods : &umass_cbi_methods;
    return true;
}

void umass_disco(struct umass_softc* sc) {
    // Each pointer is cleared as its object goes, so a second call, such as umass_detach after a
    // failed attach, skips what is already released.
    for (int i = 0; i < UMASS_NEP; i++) {
        if (sc->sc_pipe[i] == nullptr) continue;
        usbd_abort_pipe(sc->sc_pipe[i]);
        usbd_close_pipe(sc->sc_pipe[i]);
        sc->sc_pipe[i] = nullptr;
    }
    // The default pipe belongs to the device, not to this driver, so it is aborted but not closed.
    // The aborts come before the loop below because a transfer must not be freed in flight.
    if (sc->sc_udev != nullptr) usbd_abort_default_pipe(sc->sc_udev);
    for (int i = 0; i < XFER_NR; i++) {
        if (sc->transfer_xfer[i] == nullptr) continue;
        usbd_free_xfer(sc->transfer_xfer[i]);
        sc->transfer_xfer[i] = nullptr;
    }
    // The buffers were allocated on the transfers just freed, so the pointers are dropped here and
    // not freed one by one.
    sc->cmd_buffer = sc->datain_buffer = sc->s1_buffer = sc->s2_buffer = nullptr;
}

usbd_status umass_bbb_get_max_lun(struct umass_softc* sc, uint8_t* maxlun) {
    usb_device_request_t req;
    *maxlun = 0;
    req.bmRequestType = UT_READ_CLASS_INTERFACE;
    req.bRequest = UR_BBB_GET_MAX_LUN;
    USETW(req.wValue, 0);
    USETW(req.wIndex, sc->sc_ifaceno);
    USETW(req.wLength, 1);
    uint8_t lun = 0;
    const usbd_status err = usbd_do_request_flags(sc->sc_udev, &req, &lun, USBD_SHORT_XFER_OK, nullptr,
                                                  USBD_DEFAULT_TIMEOUT);
    switch (err) {
    case USBD_NORMAL_COMPLETION:
        // The wrapper carries four LUN bits; a larger answer is not a LUN
        // count the device can address.
        *maxlun = lun > UMASS_MAX_LUN ? UMASS_MAX_LUN : lun;
        return USBD_NORMAL_COMPLETION;
    // A device with a single unit may stall this request. A stall or short answer counts as
    // success with *maxlun still 0; other errors make umass_attach_wire give up.
    case USBD_STALLED:
    case USBD_SHORT_XFER: return USBD_NORMAL_COMPLETION;
    default:
        kern::printf("%s: Get Max Lun failed: %s\n", device_xname(sc->sc_dev), usbd_errstr(err));
        return err;
    }
}

int umass_activate(device_t self, int act) {
    struct umass_softc* sc = static_cast<struct umass_softc*>(device_private(self));
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    // The flag stops new work, as in the ISD-ATA layer, which fails requests once it is set.
    // Teardown itself is left to umass_detach.
    sc->sc_dying = 1;
    return 0;
}

void umass_childdet(device_t self, device_t child) {
    struct umass_softc* sc = static_cast<struct umass_softc*>(device_private(self));
    // Forgetting the child keeps umass_detach from detaching it a second time.
    if (sc->bus != nullptr && sc->bus->sc_child == child) sc->bus->sc_child = nullptr;
}

int umass_detach(device_t self, int flags) {
    struct umass_softc* sc = static_cast<struct umass_softc*>(device_private(self));
    pmf_device_deregister(self);
    // The pipes are aborted but stay open: the child is still attached, and callbacks can still
    // find the bus record. umass_disco closes them later.
    for (int i = 0; i < UMASS_NEP; i++)
        if (sc->sc_pipe[i] != nullptr) usbd_abort_pipe(sc->sc_pipe[i]);

    mutex_enter(&sc->sc_lock);
    // Detach takes one off the holder count. From 0 it drops to -1 and there is no wait; from 1 it
    // drops to 0, and detach sleeps until the holder's own decrement reaches -1 and broadcasts, as
    // in umass_isdata_attach.
    if (--sc->sc_refcnt >= 0) usb_detach_wait(self, &sc->sc_detach_cv, &sc->sc_lock);
    mutex_exit(&sc->sc_lock);

    if (sc->bus != nullptr) {
        if (sc->bus->sc_child != nullptr) {
            const int error = config_detach(sc->bus->sc_child, flags);
            // The child stays: so do its bus record and the pipes it uses.
            if (error != 0) return error;
        }
        // sc->bus points at the common head of a layer's larger record, so the size to free is the
        // one the layer stored in sc_size.
        kmem_free(sc->bus, sc->bus->sc_size);
        sc->bus = nullptr;
    }
    umass_disco(sc);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, sc->sc_dev);
    mutex_destroy(&sc->sc_lock);
    cv_destroy(&sc->sc_detach_cv);
    return 0;
}

// The initialisers are positional and must follow the member order of struct cfattach.
struct cfattach umass_ca = {
    "umass", {}, sizeof(struct umass_softc), DEVF_PRIV_ALLOC, umass_match, umass_attach, umass_detach,
    umass_activate, nullptr, umass_childdet,
};
