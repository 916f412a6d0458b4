// Kawasaki LSI KL5KUSB101 USB Ethernet adapters: firmware download at a
// cold boot, the station address and perfect multicast filter from the
// firmware's descriptor, one transmit and one receive transfer of
// length-prefixed frames.  No PHY, no link tick: the firmware owns the
// medium.

#include <stddef.h>
#include <stdint.h>

#include "dev/usb/if_kue_fw.h"
#include "dev/usb/if_kuereg.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "netinet/if_inarp.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/rnd.h"
#include "sys/sockio.h"
#include "sys/socket.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/time.h"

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

enum { KUE_ENDPT_RX, KUE_ENDPT_TX, KUE_ENDPT_INTR, KUE_ENDPT_MAX };

struct kue_softc;

struct kue_chain {
    struct kue_softc* kue_sc;
    usbd_xfer_handle kue_xfer;
    uint8_t* kue_buf;
    struct mbuf* kue_mbuf;
};

struct kue_softc {
    device_t kue_dev;
    usbd_device_handle kue_udev;
    usbd_interface_handle kue_iface;
    uint16_t kue_vendor, kue_product;
    int kue_ed[KUE_ENDPT_MAX];
    usbd_pipe_handle kue_ep[KUE_ENDPT_MAX];
    struct ethercom kue_ec;
    krndsource_t rnd_source;
    struct kue_chain kue_tx_chain, kue_rx_chain;
    int kue_if_flags;
    int kue_dying, kue_attached;
    unsigned kue_rx_errs;
    struct timeval kue_rx_notice;
    struct kue_ether_desc kue_desc;
    uint16_t kue_rxfilt;
    // Capacity x 6 bytes; null when the firmware holds no address.
    uint8_t* kue_mcfilters;
    unsigned kue_mccap;
};

struct ifnet* GET_IFP(struct kue_softc* sc) { return &sc->kue_ec.ec_if; }
const char* xname(struct kue_softc* sc) { return device_xname(sc->kue_dev); }

// A request the device would carry out; a dying device is not asked.
usbd_status kue_ctl(struct kue_softc* sc, bool write, uint8_t breq, uint16_t val, void* data, uint16_t len) {
    if (sc->kue_dying) {
        if (!write && data != nullptr) memset(data, 0, len);
        return USBD_NORMAL_COMPLETION;
    }
    usb_device_request_t req;
    req.bmRequestType = write ? UT_WRITE_VENDOR_DEVICE : UT_READ_VENDOR_DEVICE;
    req.bRequest = breq;
    USETW(req.wValue, val);
    USETW(req.wIndex, 0);
    USETW(req.wLength, len);
    return usbd_do_request(sc->kue_udev, &req, data);
}

usbd_status kue_setword(struct kue_softc* sc, uint8_t breq, uint16_t word) {
    return kue_ctl(sc, true, breq, word, nullptr, 0);
}

// Sends the three segments unless the firmware already runs; false when
// attach must stop (the message printed).
bool kue_load_fw(struct kue_softc* sc) {
    usb_device_descriptor_t dd;
    if (usbd_get_device_desc(sc->kue_udev, &dd) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(sc->kue_dev, "loading firmware failed\n");
        return false;
    }
    if (UGETW(dd.bcdDevice) == KUE_WARM_REV) {
        kern::printf("%s: warm boot, no firmware download\n", xname(sc));
        return true;
    }
    kern::printf("%s: cold boot, downloading firmware\n", xname(sc));
    const struct {
        const char* name;
        const uint8_t* seg;
        size_t len;
    } segs[] = {{"code", kue_code_seg, KUE_CODE_SEG_LEN},
                {"fixup", kue_fix_seg, KUE_FIX_SEG_LEN},
                {"trigger", kue_trig_seg, KUE_TRIG_SEG_LEN}};
    for (const auto& s : segs) {
        const usbd_status err = kue_ctl(sc, true, KUE_CMD_SEND_SCAN, 0, const_cast<uint8_t*>(s.seg),
                                        static_cast<uint16_t>(s.len));
        if (err != USBD_NORMAL_COMPLETION) {
            kern::printf("%s: failed to load %s segment: %s\n", xname(sc), s.name, usbd_errstr(err));
            aprint_error_dev(sc->kue_dev, "loading firmware failed\n");
            return false;
        }
    }
    // The chip restarts on the trigger and comes back as the running
    // firmware's device.
    usbd_delay_ms(sc->kue_udev, 10);
    if (usbd_reload_device_desc(sc->kue_udev) != USBD_NORMAL_COMPLETION ||
        usbd_set_config_no(sc->kue_udev, 1, 1) != USBD_NORMAL_COMPLETION ||
        usbd_device2interface_handle(sc->kue_udev, 0, &sc->kue_iface) != USBD_NORMAL_COMPLETION) {
        kern::printf("%s: reset failed\n", xname(sc));
        return false;
    }
    usbd_delay_ms(sc->kue_udev, 10);
    return true;
}

void kue_setmulti(struct kue_softc* sc) {
    struct ifnet* ifp = GET_IFP(sc);
    unsigned n = 0;
    bool all = (ifp->if_flags & IFF_PROMISC) != 0;
    if (!all)
        all = !ether_multi_hash_each(&sc->kue_ec, [&](const uint8_t* a) {
            if (n < sc->kue_mccap) memcpy(sc->kue_mcfilters + 6 * n, a, ETHER_ADDR_LEN);
            n++;
        }) || n > sc->kue_mccap;
    if (all) {
        ifp->if_flags |= IFF_ALLMULTI;
        sc->kue_rxfilt = (sc->kue_rxfilt | KUE_RXFILT_ALLMULTI) & ~KUE_RXFILT_MULTICAST;
        kue_setword(sc, KUE_CMD_SET_PKT_FILTER, sc->kue_rxfilt);
        return;
    }
    sc->kue_rxfilt &= ~KUE_RXFILT_ALLMULTI;
    ifp->if_flags &= ~IFF_ALLMULTI;
    sc->kue_rxfilt |= KUE_RXFILT_MULTICAST;
    kue_ctl(sc, true, KUE_CMD_SET_MCAST_FILTERS, static_cast<uint16_t>(n), sc->kue_mcfilters,
            static_cast<uint16_t>(n * ETHER_ADDR_LEN));
    kue_setword(sc, KUE_CMD_SET_PKT_FILTER, sc->kue_rxfilt);
}

void kue_rxeof(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status);
void kue_txeof(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status);
void kue_start(struct ifnet* ifp);
void kue_stop(struct kue_softc* sc);

void kue_rx_submit(struct kue_chain* c) {
    struct kue_softc* sc = c->kue_sc;
    usbd_setup_xfer(c->kue_xfer, sc->kue_ep[KUE_ENDPT_RX], c, c->kue_buf, KUE_BUFSZ,
                    USBD_SHORT_XFER_OK | USBD_NO_COPY, USBD_NO_TIMEOUT, kue_rxeof);
    usbd_transfer(c->kue_xfer);
}

// A transfer record and its DMA buffer for a slot, kept until stop.
bool kue_chain_init(struct kue_softc* sc, struct kue_chain* c) {
    c->kue_sc = sc;
    c->kue_mbuf = nullptr;
    if (c->kue_xfer == nullptr) {
        c->kue_xfer = usbd_alloc_xfer(sc->kue_udev);
        if (c->kue_xfer == nullptr) return false;
        c->kue_buf = static_cast<uint8_t*>(usbd_alloc_buffer(c->kue_xfer, KUE_BUFSZ));
        if (c->kue_buf == nullptr) {
            usbd_free_xfer(c->kue_xfer);
            c->kue_xfer = nullptr;
            return false;
        }
    }
    return true;
}

bool kue_open_pipes(struct kue_softc* sc) {
    usbd_status err = usbd_open_pipe(sc->kue_iface, static_cast<uint8_t>(sc->kue_ed[KUE_ENDPT_RX]),
                                     USBD_EXCLUSIVE_USE, &sc->kue_ep[KUE_ENDPT_RX]);
    if (err != USBD_NORMAL_COMPLETION) {
        kern::printf("%s: open rx pipe failed: %s\n", xname(sc), usbd_errstr(err));
        return false;
    }
    err = usbd_open_pipe(sc->kue_iface, static_cast<uint8_t>(sc->kue_ed[KUE_ENDPT_TX]), USBD_EXCLUSIVE_USE,
                         &sc->kue_ep[KUE_ENDPT_TX]);
    if (err != USBD_NORMAL_COMPLETION) {
        kern::printf("%s: open tx pipe failed: %s\n", xname(sc), usbd_errstr(err));
        return false;
    }
    kue_rx_submit(&sc->kue_rx_chain);
    return true;
}

void kue_init(struct kue_softc* sc) {
    struct ifnet* ifp = GET_IFP(sc);
    if (ifp->if_flags & IFF_RUNNING) return;
    splnet_scope net;
    kue_ctl(sc, true, KUE_CMD_SET_MAC, 0, const_cast<char*>(CLLADDR(ifp->if_sadl)), ETHER_ADDR_LEN);
    sc->kue_rxfilt = KUE_RXFILT_UNICAST | KUE_RXFILT_BROADCAST;
    if (ifp->if_flags & IFF_PROMISC) sc->kue_rxfilt |= KUE_RXFILT_PROMISC;
    kue_setword(sc, KUE_CMD_SET_PKT_FILTER, sc->kue_rxfilt);
    kue_setword(sc, KUE_CMD_SET_URB_SIZE, KUE_URB_SIZE);
    if (!kue_chain_init(sc, &sc->kue_tx_chain)) {
        kern::printf("%s: tx list init failed\n", xname(sc));
        return;
    }
    if (!kue_chain_init(sc, &sc->kue_rx_chain)) {
        kern::printf("%s: rx list init failed\n", xname(sc));
        return;
    }
    kue_setmulti(sc);
    if (sc->kue_ep[KUE_ENDPT_RX] == nullptr && !kue_open_pipes(sc)) return;
    ifp->if_flags |= IFF_RUNNING;
    ifp->if_flags &= ~IFF_OACTIVE;
}

void kue_close_pipe(struct kue_softc* sc, int which, const char* name) {
    usbd_pipe_handle& p = sc->kue_ep[which];
    if (p == nullptr) return;
    usbd_status err = usbd_abort_pipe(p);
    if (err != USBD_NORMAL_COMPLETION) kern::printf("%s: abort %s pipe failed: %s\n", xname(sc), name, usbd_errstr(err));
    err = usbd_close_pipe(p);
    if (err != USBD_NORMAL_COMPLETION) kern::printf("%s: close %s pipe failed: %s\n", xname(sc), name, usbd_errstr(err));
    p = nullptr;
}

void kue_free_chain(struct kue_chain* c) {
    if (c->kue_mbuf != nullptr) {
        m_freem(c->kue_mbuf);
        c->kue_mbuf = nullptr;
    }
    if (c->kue_xfer != nullptr) {
        usbd_free_xfer(c->kue_xfer);
        c->kue_xfer = nullptr;
        c->kue_buf = nullptr;
    }
}

void kue_stop(struct kue_softc* sc) {
    struct ifnet* ifp = GET_IFP(sc);
    ifp->if_timer = 0;
    kue_close_pipe(sc, KUE_ENDPT_RX, "rx");
    kue_close_pipe(sc, KUE_ENDPT_TX, "tx");
    kue_close_pipe(sc, KUE_ENDPT_INTR, "intr");
    kue_free_chain(&sc->kue_rx_chain);
    kue_free_chain(&sc->kue_tx_chain);
    ifp->if_flags &= ~(IFF_RUNNING | IFF_OACTIVE);
}

// Counts a failed receive transfer, saying so at most once a quarter
// second; a stalled pipe is cleared without waiting.
void kue_rx_error(struct kue_softc* sc, usbd_status status) {
    sc->kue_rx_errs++;
    if (usbd_ratecheck(&sc->kue_rx_notice)) {
        kern::printf("%s: %u usb errors on rx: %s\n", xname(sc), sc->kue_rx_errs, usbd_errstr(status));
        sc->kue_rx_errs = 0;
    }
    if (status == USBD_STALLED) usbd_clear_endpoint_stall_async(sc->kue_ep[KUE_ENDPT_RX]);
}

// The frame of a completed receive transfer into a fresh packet, or an
// input error.
void kue_rx_frame(struct kue_softc* sc, struct kue_chain* c, uint32_t total) {
    struct ifnet* ifp = GET_IFP(sc);
    const int len = kue_rx_frame_length(c->kue_buf, total);
    if (len < 0) {
        ifp->if_ierrors++;
        return;
    }
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m != nullptr && len > MHLEN - 2) {
        m_clget(m, MBUF_NOWAIT);
        if ((m->m_flags & M_EXT) == 0) {
            m_freem(m);
            m = nullptr;
        }
    }
    if (m == nullptr) {
        ifp->if_ierrors++;
        return;
    }
    // The payload after the 14-byte header lands 4-byte aligned.
    m->m_data += 2;
    memcpy(mtod(m, uint8_t*), c->kue_buf + 2, static_cast<size_t>(len));
    ifp->if_ipackets++;
    m->m_len = m->m_pkthdr.pktlen = len;
    m->m_pkthdr.rcvif = ifp;
    splnet_scope net;
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    (*ifp->if_input)(ifp, m);
}

void kue_rxeof(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status) {
    struct kue_chain* c = static_cast<struct kue_chain*>(priv);
    struct kue_softc* sc = c->kue_sc;
    struct ifnet* ifp = GET_IFP(sc);
    if (sc->kue_dying || !(ifp->if_flags & IFF_RUNNING)) return;
    if (status != USBD_NORMAL_COMPLETION) {
        if (status == USBD_NOT_STARTED || status == USBD_CANCELLED) return;
        kue_rx_error(sc, status);
    } else {
        uint32_t total;
        usbd_get_xfer_status(xfer, nullptr, nullptr, &total, nullptr);
        if (total > 1) kue_rx_frame(sc, c, total);
    }
    kue_rx_submit(c);
}

void kue_txeof(usbd_xfer_handle, usbd_private_handle priv, usbd_status status) {
    struct kue_chain* c = static_cast<struct kue_chain*>(priv);
    struct kue_softc* sc = c->kue_sc;
    struct ifnet* ifp = GET_IFP(sc);
    if (sc->kue_dying) return;
    splnet_scope net;
    ifp->if_timer = 0;
    ifp->if_flags &= ~IFF_OACTIVE;
    if (status != USBD_NORMAL_COMPLETION) {
        if (status == USBD_NOT_STARTED || status == USBD_CANCELLED) return;
        ifp->if_oerrors++;
        kern::printf("%s: usb error on tx: %s\n", xname(sc), usbd_errstr(status));
        if (status == USBD_STALLED) usbd_clear_endpoint_stall_async(sc->kue_ep[KUE_ENDPT_TX]);
        return;
    }
    ifp->if_opackets++;
    if (!IF_IS_EMPTY(&ifp->if_snd)) kue_start(ifp);
}

// Copies the packet into the transmit buffer behind its length and
// submits it; the status of the submission.  The rest of the last 64-byte
// packet is zeroed, so no earlier frame's bytes go out with it.
usbd_status kue_send(struct kue_softc* sc, struct mbuf* m) {
    struct kue_chain* c = &sc->kue_tx_chain;
    const int len = m->m_pkthdr.pktlen;
    const size_t total = kue_tx_length(static_cast<size_t>(len));
    c->kue_buf[0] = static_cast<uint8_t>(len);
    c->kue_buf[1] = static_cast<uint8_t>(len >> 8);
    m_copydata(m, 0, len, c->kue_buf + 2);
    memset(c->kue_buf + 2 + len, 0, total - 2 - static_cast<size_t>(len));
    usbd_setup_xfer(c->kue_xfer, sc->kue_ep[KUE_ENDPT_TX], c, c->kue_buf, static_cast<uint32_t>(total),
                    USBD_NO_COPY, KUE_TX_TIMEOUT, kue_txeof);
    return usbd_transfer(c->kue_xfer);
}

void kue_start(struct ifnet* ifp) {
    struct kue_softc* sc = static_cast<struct kue_softc*>(ifp->if_softc);
    if (sc->kue_dying || (ifp->if_flags & IFF_OACTIVE)) return;
    // A frame the buffer cannot hold (a path that ignored the MTU) is not
    // sent.
    struct mbuf* m;
    while ((m = if_snd_poll(ifp)) != nullptr && kue_tx_length(static_cast<size_t>(m->m_pkthdr.pktlen)) > KUE_BUFSZ) {
        m_freem(if_snd_dequeue(ifp));
        ifp->if_oerrors++;
    }
    if (m == nullptr) return;
    const usbd_status err = kue_send(sc, m);
    if (err != USBD_IN_PROGRESS) {
        kern::printf("%s: kue_send error=%s\n", xname(sc), usbd_errstr(err));
        kue_stop(sc);
        ifp->if_flags |= IFF_OACTIVE;
        return;
    }
    m = if_snd_dequeue(ifp);
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    m_freem(m);
    ifp->if_flags |= IFF_OACTIVE;
    ifp->if_timer = KUE_WATCHDOG;
}

void kue_watchdog(struct ifnet* ifp) {
    struct kue_softc* sc = static_cast<struct kue_softc*>(ifp->if_softc);
    if (sc->kue_dying) return;
    ifp->if_oerrors++;
    kern::printf("%s: watchdog timeout\n", xname(sc));
    splsoftnet_scope usb;
    struct kue_chain* c = &sc->kue_tx_chain;
    usbd_status stat;
    usbd_get_xfer_status(c->kue_xfer, nullptr, nullptr, nullptr, &stat);
    kue_txeof(c->kue_xfer, c, stat);
    if (!IF_IS_EMPTY(&ifp->if_snd)) kue_start(ifp);
}

int kue_ioctl_flags(struct kue_softc* sc, void* data) {
    struct ifnet* ifp = GET_IFP(sc);
    const int error = ifioctl_common(ifp, SIOCSIFFLAGS, data);
    if (error != 0) return error;
    const bool up = ifp->if_flags & IFF_UP, running = ifp->if_flags & IFF_RUNNING;
    if (up && running && ((ifp->if_flags ^ sc->kue_if_flags) & IFF_PROMISC)) {
        if (ifp->if_flags & IFF_PROMISC)
            sc->kue_rxfilt |= KUE_RXFILT_PROMISC;
        else
            sc->kue_rxfilt &= ~KUE_RXFILT_PROMISC;
        kue_setword(sc, KUE_CMD_SET_PKT_FILTER, sc->kue_rxfilt);
    } else if (up && !running) {
        kue_init(sc);
    } else if (!up && running) {
        kue_stop(sc);
    }
    sc->kue_if_flags = ifp->if_flags;
    return 0;
}

int kue_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    struct kue_softc* sc = static_cast<struct kue_softc*>(ifp->if_softc);
    if (sc->kue_dying) return EIO;
    splnet_scope net;
    int error = 0;
    switch (cmd) {
    case SIOCINITIFADDR: {
        struct ifaddr* ifa = static_cast<struct ifaddr*>(data);
        ifp->if_flags |= IFF_UP;
        kue_init(sc);
        if (ifa->ifa_addr->sa_family == AF_INET) arp_ifinit(ifp, ifa);
        break;
    }
    case SIOCSIFMTU: {
        const int mtu = static_cast<struct ifreq*>(data)->ifr_mtu;
        if (mtu < ETHERMIN || mtu > ETHERMTU) return EINVAL;
        error = ifioctl_common(ifp, cmd, data);
        if (error == ENETRESET) error = 0;
        break;
    }
    case SIOCSIFFLAGS: error = kue_ioctl_flags(sc, data); break;
    default:
        error = ether_ioctl(ifp, cmd, data);
        if (error == ENETRESET) {
            if (ifp->if_flags & IFF_RUNNING) kue_setmulti(sc);
            error = 0;
        }
        break;
    }
    return error;
}

// Endpoints of interface 0; false when attach must stop (said).
bool kue_find_endpoints(struct kue_softc* sc) {
    const usb_interface_descriptor_t* id = usbd_get_interface_descriptor(sc->kue_iface);
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor_t* ed =
            usbd_interface2endpoint_descriptor(sc->kue_iface, static_cast<uint8_t>(i));
        if (ed == nullptr) {
            aprint_error_dev(sc->kue_dev, "couldn't get ep %d\n", i);
            return false;
        }
        const bool in = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN;
        const int type = UE_GET_XFERTYPE(ed->bmAttributes);
        if (in && type == UE_BULK)
            sc->kue_ed[KUE_ENDPT_RX] = ed->bEndpointAddress;
        else if (!in && type == UE_BULK)
            sc->kue_ed[KUE_ENDPT_TX] = ed->bEndpointAddress;
        else if (in && type == UE_INTERRUPT)
            sc->kue_ed[KUE_ENDPT_INTR] = ed->bEndpointAddress;
    }
    if (sc->kue_ed[KUE_ENDPT_RX] == 0 || sc->kue_ed[KUE_ENDPT_TX] == 0) {
        aprint_error_dev(sc->kue_dev, "missing endpoint\n");
        return false;
    }
    return true;
}

}  // namespace

int kue_match(device_t, struct cfdata*, void* aux) {
    const struct usb_attach_arg* uaa = static_cast<struct usb_attach_arg*>(aux);
    return usb_lookup(kue_devs, uaa->vendor, uaa->product) != nullptr ? UMATCH_VENDOR_PRODUCT : UMATCH_NONE;
}

void kue_attach(device_t, device_t self, void* aux) {
    struct kue_softc* sc = static_cast<struct kue_softc*>(device_private(self));
    struct usb_attach_arg* uaa = static_cast<struct usb_attach_arg*>(aux);
    sc->kue_dev = self;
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
    sc->kue_udev = uaa->device;
    sc->kue_vendor = static_cast<uint16_t>(uaa->vendor);
    sc->kue_product = static_cast<uint16_t>(uaa->product);
    if (!kue_load_fw(sc)) return;
    if (usbd_device2interface_handle(uaa->device, 0, &sc->kue_iface) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "getting interface handle failed\n");
        return;
    }
    if (!kue_find_endpoints(sc)) return;
    if (kue_ctl(sc, false, KUE_CMD_GET_ETHER_DESCRIPTOR, 0, &sc->kue_desc, sizeof sc->kue_desc) !=
        USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "could not read Ethernet descriptor\n");
        return;
    }
    // A filter of 0 addresses needs no buffer: every group then opens the
    // chip to all multicast.  One request carries at most 65535 bytes.
    sc->kue_mccap = kue_mcast_capacity(&sc->kue_desc);
    if (sc->kue_mccap > 0xffff / ETHER_ADDR_LEN) sc->kue_mccap = 0xffff / ETHER_ADDR_LEN;
    if (sc->kue_mccap != 0) {
        sc->kue_mcfilters = static_cast<uint8_t*>(kern_malloc(sc->kue_mccap * ETHER_ADDR_LEN, M_NONBLOCK));
        if (sc->kue_mcfilters == nullptr) {
            aprint_error_dev(self, "no memory for multicast filter buffer\n");
            return;
        }
    }

    splnet_scope net;
    aprint_normal_dev(self, "Ethernet address %s\n", ether_sprintf(sc->kue_desc.kue_macaddr));
    struct ifnet* ifp = GET_IFP(sc);
    ifp->if_softc = sc;
    ifp->if_mtu = ETHERMTU;
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_ioctl = kue_ioctl;
    ifp->if_start = kue_start;
    ifp->if_watchdog = kue_watchdog;
    strlcpy(ifp->if_xname, device_xname(self), IFNAMSIZ);
    if_attach(ifp);
    ether_ifattach(ifp, sc->kue_desc.kue_macaddr);
    rnd_attach_source(&sc->rnd_source, device_xname(self), RND_TYPE_NET, RND_FLAG_DEFAULT);
    sc->kue_attached = 1;
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->kue_udev, self);
}

int kue_detach(device_t self, int) {
    struct kue_softc* sc = static_cast<struct kue_softc*>(device_private(self));
    struct ifnet* ifp = GET_IFP(sc);
    splsoftnet_scope usb;
    if (sc->kue_attached) {
        if (ifp->if_flags & IFF_RUNNING) kue_stop(sc);
        rnd_detach_source(&sc->rnd_source);
        ether_ifdetach(ifp);
        if_detach(ifp);
        sc->kue_attached = 0;
        // Users of the event device see the driver leave, as for the
        // other adapters.
        usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->kue_udev, self);
    }
    // Freed once nothing can program the filter any more.
    kern_free(sc->kue_mcfilters);
    sc->kue_mcfilters = nullptr;
    return 0;
}

int kue_activate(device_t self, int act) {
    struct kue_softc* sc = static_cast<struct kue_softc*>(device_private(self));
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    if_deactivate(GET_IFP(sc));
    sc->kue_dying = 1;
    return 0;
}

struct cfattach kue_ca = {
    "kue", {}, sizeof(struct kue_softc), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN, kue_match, kue_attach,
    kue_detach, kue_activate, nullptr, nullptr,
};
