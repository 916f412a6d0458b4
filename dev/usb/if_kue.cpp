// Kawasaki LSI KL5KUSB101 USB Ethernet adapters: firmware download at a
// cold boot, the station address and perfect multicast filter from the
// firmware's descriptor, length-prefixed frames on the bulk pipes.  No
// PHY, no link tick: the firmware owns the medium.  The common body is
// dev/usb/if_uether.

#include <stddef.h>
#include <stdint.h>

#include "dev/usb/if_kue_fw.h"
#include "dev/usb/if_kuereg.h"
#include "dev/usb/if_uether.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include "net/if_dl.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

// The adapters sold with this chip (vendor, product).
const struct usb_devno kue_devs[] = {
    {0x0506, 0x03E8}, {0x0506, 0x11F8}, {0x07B8, 0x4000}, {0x06E1, 0x0008}, {0x06E1, 0x0009}, {0x03E8, 0x0008},
    {0x10BD, 0x1427}, {0x0557, 0x2002}, {0x0557, 0x4000}, {0x07AA, 0x0001}, {0x2001, 0x4000}, {0x1645, 0x0005},
    {0x1645, 0x0008}, {0x1645, 0x8005}, {0x04BB, 0x0901}, {0x087D, 0x5704}, {0x0951, 0x0008}, {0x05E9, 0x0008},
    {0x05E9, 0x0009}, {0x066B, 0x2202}, {0x1342, 0x0204}, {0x0846, 0x1001}, {0x0846, 0x1002}, {0x0565, 0x0002},
    {0x0565, 0x0005}, {0x0565, 0x0003}, {0x085A, 0x0008}, {0x085A, 0x0009}, {0x095A, 0x3003}, {0x13D2, 0x0400},
    {0x1485, 0x0001}, {0x0707, 0x0100},
};
static_assert(sizeof kue_devs / sizeof kue_devs[0] == 32 && sizeof kue_devs[0] == 4, "kue_devs");

struct kue_softc {
    struct ue_softc ue;  // first: the layer's part
    struct kue_ether_desc kue_desc;
    uint16_t kue_rxfilt;
    // Capacity x 6 bytes; null when the firmware holds no address.
    uint8_t* kue_mcfilters;
    unsigned kue_mccap;
};

inline struct kue_softc* sc_of(struct ue_softc* ue) { return reinterpret_cast<struct kue_softc*>(ue); }
const char* xname(struct ue_softc* ue) { return device_xname(ue->ue_dev); }

usbd_status kue_write(struct ue_softc* ue, uint8_t breq, uint16_t val, const void* data, uint16_t len) {
    return ue_ctl(ue, UT_WRITE_VENDOR_DEVICE, breq, val, 0, const_cast<void*>(data), len);
}
usbd_status kue_setword(struct ue_softc* ue, uint8_t breq, uint16_t word) { return kue_write(ue, breq, word, nullptr, 0); }

// Sends the three segments unless the firmware already runs; false when
// attach must stop (the message printed).
bool kue_load_fw(struct ue_softc* ue) {
    usb_device_descriptor_t dd;
    if (usbd_get_device_desc(ue->ue_udev, &dd) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(ue->ue_dev, "loading firmware failed\n");
        return false;
    }
    if (UGETW(dd.bcdDevice) == KUE_WARM_REV) {
        kern::printf("%s: warm boot, no firmware download\n", xname(ue));
        return true;
    }
    kern::printf("%s: cold boot, downloading firmware\n", xname(ue));
    const struct {
        const char* name;
        const uint8_t* seg;
        size_t len;
    } segs[] = {{"code", kue_code_seg, KUE_CODE_SEG_LEN},
                {"fixup", kue_fix_seg, KUE_FIX_SEG_LEN},
                {"trigger", kue_trig_seg, KUE_TRIG_SEG_LEN}};
    for (const auto& s : segs) {
        const usbd_status err = kue_write(ue, KUE_CMD_SEND_SCAN, 0, s.seg, static_cast<uint16_t>(s.len));
        if (err != USBD_NORMAL_COMPLETION) {
            kern::printf("%s: failed to load %s segment: %s\n", xname(ue), s.name, usbd_errstr(err));
            aprint_error_dev(ue->ue_dev, "loading firmware failed\n");
            return false;
        }
    }
    // The chip restarts on the trigger and comes back as the running
    // firmware's device.
    usbd_delay_ms(ue->ue_udev, 10);
    if (usbd_reload_device_desc(ue->ue_udev) != USBD_NORMAL_COMPLETION ||
        usbd_set_config_no(ue->ue_udev, 1, 1) != USBD_NORMAL_COMPLETION ||
        usbd_device2interface_handle(ue->ue_udev, 0, &ue->ue_iface) != USBD_NORMAL_COMPLETION) {
        kern::printf("%s: reset failed\n", xname(ue));
        return false;
    }
    usbd_delay_ms(ue->ue_udev, 10);
    return true;
}

int kue_attach_chip(struct ue_softc* ue, uint8_t* enaddr) {
    struct kue_softc* sc = sc_of(ue);
    if (!kue_load_fw(ue)) return EIO;
    if (ue_ctl(ue, UT_READ_VENDOR_DEVICE, KUE_CMD_GET_ETHER_DESCRIPTOR, 0, 0, &sc->kue_desc, sizeof sc->kue_desc) !=
        USBD_NORMAL_COMPLETION) {
        aprint_error_dev(ue->ue_dev, "could not read Ethernet descriptor\n");
        return EIO;
    }
    // A filter of 0 addresses needs no buffer: every group then opens the
    // chip to all multicast.  One request carries at most 65535 bytes.
    sc->kue_mccap = kue_mcast_capacity(&sc->kue_desc);
    if (sc->kue_mccap > 0xffff / ETHER_ADDR_LEN) sc->kue_mccap = 0xffff / ETHER_ADDR_LEN;
    if (sc->kue_mccap != 0) {
        sc->kue_mcfilters = static_cast<uint8_t*>(kern_malloc(sc->kue_mccap * ETHER_ADDR_LEN, M_NONBLOCK));
        if (sc->kue_mcfilters == nullptr) {
            aprint_error_dev(ue->ue_dev, "no memory for multicast filter buffer\n");
            return ENOMEM;
        }
    }
    memcpy(enaddr, sc->kue_desc.kue_macaddr, ETHER_ADDR_LEN);
    return 0;
}

int kue_init_chip(struct ue_softc* ue) {
    struct kue_softc* sc = sc_of(ue);
    struct ifnet* ifp = ue_ifp(ue);
    kue_write(ue, KUE_CMD_SET_MAC, 0, CLLADDR(ifp->if_sadl), ETHER_ADDR_LEN);
    sc->kue_rxfilt = KUE_RXFILT_UNICAST | KUE_RXFILT_BROADCAST;
    if (ifp->if_flags & IFF_PROMISC) sc->kue_rxfilt |= KUE_RXFILT_PROMISC;
    kue_setword(ue, KUE_CMD_SET_PKT_FILTER, sc->kue_rxfilt);
    kue_setword(ue, KUE_CMD_SET_URB_SIZE, KUE_URB_SIZE);
    return 0;
}

void kue_setmulti(struct ue_softc* ue) {
    struct kue_softc* sc = sc_of(ue);
    struct ifnet* ifp = ue_ifp(ue);
    unsigned n = 0;
    bool all = (ifp->if_flags & IFF_PROMISC) != 0;
    if (!all)
        all = !ether_multi_hash_each(&ue->ue_ec, [&](const uint8_t* a) {
            if (n < sc->kue_mccap) memcpy(sc->kue_mcfilters + 6 * n, a, ETHER_ADDR_LEN);
            n++;
        }) || n > sc->kue_mccap;
    if (all) {
        ifp->if_flags |= IFF_ALLMULTI;
        sc->kue_rxfilt = (sc->kue_rxfilt | KUE_RXFILT_ALLMULTI) & ~KUE_RXFILT_MULTICAST;
        kue_setword(ue, KUE_CMD_SET_PKT_FILTER, sc->kue_rxfilt);
        return;
    }
    sc->kue_rxfilt &= ~KUE_RXFILT_ALLMULTI;
    ifp->if_flags &= ~IFF_ALLMULTI;
    sc->kue_rxfilt |= KUE_RXFILT_MULTICAST;
    kue_write(ue, KUE_CMD_SET_MCAST_FILTERS, static_cast<uint16_t>(n), sc->kue_mcfilters,
              static_cast<uint16_t>(n * ETHER_ADDR_LEN));
    kue_setword(ue, KUE_CMD_SET_PKT_FILTER, sc->kue_rxfilt);
}

void kue_setpromisc(struct ue_softc* ue) {
    struct kue_softc* sc = sc_of(ue);
    if (ue_ifp(ue)->if_flags & IFF_PROMISC)
        sc->kue_rxfilt |= KUE_RXFILT_PROMISC;
    else
        sc->kue_rxfilt &= ~KUE_RXFILT_PROMISC;
    kue_setword(ue, KUE_CMD_SET_PKT_FILTER, sc->kue_rxfilt);
}

// The packet behind its length, rounded to whole 64-byte packets; the
// rest of the last one is zeroed, so no earlier frame's bytes go out with
// it.  A frame the buffer cannot hold (a path that ignored the MTU): -1.
int kue_encap(struct ue_softc*, struct mbuf* m, uint8_t* buf) {
    const int len = m->m_pkthdr.pktlen;
    const size_t total = kue_tx_length(static_cast<size_t>(len));
    if (total > KUE_BUFSZ) return -1;
    buf[0] = static_cast<uint8_t>(len);
    buf[1] = static_cast<uint8_t>(len >> 8);
    m_copydata(m, 0, len, buf + 2);
    memset(buf + 2 + len, 0, total - 2 - static_cast<size_t>(len));
    return static_cast<int>(total);
}

// A transfer of a byte or less carries nothing and is not an error.
void kue_rx_decode(struct ue_softc* ue, uint8_t* buf, uint32_t total) {
    if (total <= 1) return;
    const int len = kue_rx_frame_length(buf, total);
    if (len < 0)
        ue_rx_error(ue);
    else
        ue_rx_frame(ue, buf + 2, static_cast<uint32_t>(len));
}

}  // namespace

const struct ue_ops kue_ops = {
    .name = "kue",
    .flags = UE_TX_FREE_NOW | UE_TX_STOP_DIRECT | UE_RX_PERFRAME | UE_WD_DYINGCHK | UE_NO_TICK,
    .need_eps = UE_NEED_RX | UE_NEED_TX,
    .bufsz = KUE_BUFSZ,
    .tx_xflags = USBD_NO_COPY,
    .tx_timeout = KUE_TX_TIMEOUT,
    .watchdog = KUE_WATCHDOG,
    .intr_len = 0,
    .intr_ival = 0,
    .ep_msg = "couldn't get ep %d\n",
    .devs = kue_devs,
    .ndevs = sizeof kue_devs / sizeof kue_devs[0],
    .devsz = sizeof kue_devs[0],
    .attach_chip = kue_attach_chip,
    .init_chip = kue_init_chip,
    .start_chip = kue_setmulti,
    .stop_chip = nullptr,
    .setmulti = kue_setmulti,
    .setpromisc = kue_setpromisc,
    .encap = kue_encap,
    .rx_decode = kue_rx_decode,
    .intr_packet = nullptr,
    .tick = nullptr,
    .mcast_reset = nullptr,
    .ifattach = nullptr,
    .ifdetach = nullptr,
    .miibus_readreg = nullptr,
    .miibus_writereg = nullptr,
    .miibus_statchg = nullptr,
    .ifmedia_change = nullptr,
    .ifmedia_status = nullptr,
};

int kue_match(device_t, struct cfdata*, void* aux) {
    return ue_match(static_cast<struct usb_attach_arg*>(aux), &kue_ops);
}

void kue_attach(device_t, device_t self, void* aux) {
    ue_attach(static_cast<struct ue_softc*>(device_private(self)), self, static_cast<struct usb_attach_arg*>(aux),
              &kue_ops);
}

// The driver-detach event is posted, as for the other adapters.
int kue_detach(device_t self, int flags) {
    struct kue_softc* sc = static_cast<struct kue_softc*>(device_private(self));
    const int error = ue_detach(&sc->ue, flags);
    // Freed once nothing can program the filter any more.
    kern_free(sc->kue_mcfilters);
    sc->kue_mcfilters = nullptr;
    return error;
}

int kue_activate(device_t self, int act) { return ue_activate(static_cast<struct ue_softc*>(device_private(self)), act); }

struct cfattach kue_ca = {
    "kue", {}, sizeof(struct kue_softc), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN, kue_match, kue_attach,
    kue_detach, kue_activate, nullptr, nullptr,
};
