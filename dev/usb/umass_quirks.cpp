// Mass-storage devices known to need a fixed wire protocol or command set,
// transport work-arounds or midlayer quirks, and the hooks some of them run
// at attach.

#include "dev/usb/umass_quirks.h"

#include "dev/scsipi/scsipiconf.h"
#include "dev/usb/usbdi_util.h"

namespace {

// Finds the table row for a device's vendor and product IDs; a row gives protocol choices,
// transport and midlayer quirk flags, a match value and up to two hooks. umass_lookup searches the
// table and returns the row itself, so all callers share one constant copy. The init hooks send a
// request to the device and return its USB status, while the fixup hook works from the interface
// descriptor and changes only the command set in the softc.
constexpr int MATCH_VP = UMATCH_VENDOR_PRODUCT;  // 13
constexpr int MATCH_DCSP = UMATCH_DEVCLASS_DEVSUBCLASS_DEVPROTO;  // 11
// Goes in the midlayer quirk column, for rows that need both flags.
constexpr uint32_t NOLOCK_NOSYNC = PQ_NODOORLOCK | PQ_NOSYNCCACHE;

}  // namespace

// The hooks only read or set the record's interface; init hooks run before
// the endpoints are looked up, so the alternate setting they select is the
// one whose endpoints are used.
void umass_fixup_sony(struct umass_softc* sc) {
    // A missing descriptor, or a subclass other than 0xff, leaves sc_cmd as it was, so the hook
    // overrides the command set only for the vendor-specific interface.
    const usb_interface_descriptor_t* id = usbd_get_interface_descriptor(sc->sc_iface);
    if (id != nullptr && id->bInterfaceSubClass == 0xff) sc->sc_cmd = UMASS_CPROTO_RBC;
}

usbd_status umass_init_shuttle(struct umass_softc* sc) {
    usb_device_request_t req;
    uint8_t status[2];
    req.bmRequestType = UT_READ_VENDOR_DEVICE;
    req.bRequest = 1;
    USETW(req.wValue, 0);
    USETW(req.wIndex, sc->sc_ifaceno);
    USETW(req.wLength, sizeof status);
    // The request is synchronous, so the buffer may live on the stack. The two bytes are dropped;
    // only the outcome of the read goes back to the caller.
    return usbd_do_request(sc->sc_udev, &req, status);
}

usbd_status umass_init_insystem(struct umass_softc* sc) {
    return usbd_set_interface(sc->sc_iface, 1);
}

// Columns run: IDs, wire protocol, command set, transport quirks, midlayer quirks, match value,
// init hook, fixup hook. UMASS_NQUIRKS must follow the row count: too small fails to compile, too
// large leaves zeroed rows at the end.
const struct umass_quirk umass_quirks[UMASS_NQUIRKS] = {
    {{0x05ab, 0x5701}, UMASS_WPROTO_BBB, UMASS_CPROTO_ISD_ATA, 0, 0, MATCH_VP, nullptr, nullptr},
    {{0x05ab, 0x0031}, UMASS_WPROTO_BBB, UMASS_CPROTO_ISD_ATA, 0, 0, MATCH_VP, nullptr, nullptr},
    {{0x05ab, 0x0351}, UMASS_WPROTO_BBB, UMASS_CPROTO_ISD_ATA, 0, 0, MATCH_VP, nullptr, nullptr},
    {{0x05ab, 0x081a}, UMASS_WPROTO_CBI, UMASS_CPROTO_ATAPI, 0, 0, MATCH_VP, umass_init_insystem, nullptr},
    {{0x04e6, 0x0001}, UMASS_WPROTO_CBI_I, UMASS_CPROTO_ATAPI, 0, 0, MATCH_VP, umass_init_shuttle, nullptr},
    {{0x07b4, 0x0102}, 0, 0, UMASS_QUIRK_WRONG_CSWSIG, 0, MATCH_DCSP, nullptr, nullptr},
    {{0x04ce, 0x0002}, 0, 0, UMASS_QUIRK_WRONG_CSWTAG, 0, MATCH_DCSP, nullptr, nullptr},
    {{0x04e6, 0x0325}, 0, 0, UMASS_QUIRK_WRONG_CSWTAG, 0, MATCH_DCSP, nullptr, nullptr},
    {{0x054c, 0x0010}, 0, 0, UMASS_QUIRK_RBC_PAD_TO_12, 0, MATCH_DCSP, nullptr, umass_fixup_sony},
    {{0x054c, 0x006d}, 0, UMASS_CPROTO_UFI, 0, 0, MATCH_DCSP, nullptr, nullptr},
    {{0x054c, 0x0298}, UMASS_WPROTO_BBB, 0, UMASS_QUIRK_NOGETMAXLUN, 0, MATCH_DCSP, nullptr, nullptr},
    {{0x08ec, 0x0010}, 0, 0, 0, PQ_NOBIGMODESENSE, MATCH_DCSP, nullptr, nullptr},
    {{0x08ec, 0x0011}, 0, 0, 0, PQ_NOBIGMODESENSE, MATCH_DCSP, nullptr, nullptr},
    {{0x08ec, 0x0012}, 0, 0, 0, PQ_NOBIGMODESENSE, MATCH_DCSP, nullptr, nullptr},
    {{0x066f, 0x8134}, 0, 0, 0, NOLOCK_NOSYNC, MATCH_VP, nullptr, nullptr},
    {{0x066f, 0x8008}, 0, 0, 0, NOLOCK_NOSYNC, MATCH_VP, nullptr, nullptr},
    {{0x066f, 0x8009}, 0, 0, 0, NOLOCK_NOSYNC, MATCH_VP, nullptr, nullptr},
    {{0x0471, 0x016a}, 0, 0, 0, NOLOCK_NOSYNC, MATCH_VP, nullptr, nullptr},
    {{0x041e, 0x4106}, 0, 0, 0, NOLOCK_NOSYNC, MATCH_VP, nullptr, nullptr},
    {{0x4102, 0x1101}, 0, 0, 0, PQ_NODOORLOCK, MATCH_VP, nullptr, nullptr},
    {{0x4102, 0x1103}, 0, 0, 0, PQ_NODOORLOCK, MATCH_VP, nullptr, nullptr},
    {{0x4102, 0x1105}, 0, 0, 0, PQ_NODOORLOCK, MATCH_VP, nullptr, nullptr},
    {{0x0492, 0x0140}, 0, 0, 0, PQ_NOSYNCCACHE, MATCH_VP, nullptr, nullptr},
    {{0x0781, 0x7433}, 0, 0, 0, PQ_NOSYNCCACHE, MATCH_VP, nullptr, nullptr},
    {{0x0951, 0x1625}, 0, 0, 0, PQ_NODOORLOCK, MATCH_VP, nullptr, nullptr},
    {{0x0951, 0x1642}, 0, 0, 0, PQ_NODOORLOCK, MATCH_VP, nullptr, nullptr},
    {{0x0951, 0x1624}, 0, 0, 0, PQ_NODOORLOCK, MATCH_VP, nullptr, nullptr},
    {{0x0951, 0x162c}, 0, 0, 0, PQ_NODOORLOCK, MATCH_VP, nullptr, nullptr},
    {{0x0930, 0x6544}, 0, 0, 0, PQ_NODOORLOCK, MATCH_VP, nullptr, nullptr},
    {{0x03f0, 0x3307}, 0, 0, 0, PQ_NODOORLOCK, MATCH_VP, nullptr, nullptr},
    {{0x40bb, 0x0a09}, 0, 0, 0, 0, MATCH_VP, nullptr, nullptr},
};
#if __SIZEOF_POINTER__ == 4
// Checked only with 4-byte pointers, because the two hook pointers in each row change its size.
static_assert(sizeof(struct umass_quirk) == 28, "a quirk row is 28 bytes");
#endif

// The cast from the matched ID pair back to its row holds only while that pair is the row's first
// member. A device without a row gives null.
const struct umass_quirk* umass_lookup(uint16_t vendor, uint16_t product) {
    return reinterpret_cast<const struct umass_quirk*>(usb_lookup(umass_quirks, vendor, product));
}
