// Prolific PL2301/PL2302 host-to-host cables as a point-to-point IPv4
// link: every bulk transfer carries one bare IPv4 packet each way; no link
// header, no address, no ARP.  Received packets go straight to the IPv4
// input queue.

#include <stddef.h>
#include <stdint.h>

#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/pktqueue.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/rnd.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

// Writable, as the zero row that ends it says.
struct usb_devno sc_devs[] = {
    {0x067B, 0x0000},  // PL2301
    {0x067B, 0x0001},  // PL2302
    {0, 0},
};

constexpr uint32_t UPL_BUFSZ = 1024;
constexpr int UPL_INTR_PKTLEN = 1;
constexpr int UPL_INTR_INTERVAL = 20;  // ms
constexpr uint32_t UPL_TX_TIMEOUT = 5000;
constexpr int UPL_WATCHDOG = 5;
constexpr size_t UPL_RXBUF = 2048;

enum { UPL_ENDPT_RX, UPL_ENDPT_TX, UPL_ENDPT_INTR, UPL_ENDPT_MAX };

struct upl_softc;

struct upl_chain {
    struct upl_softc* upl_sc;
    usbd_xfer_handle upl_xfer;
    uint8_t* upl_buf;
    struct mbuf* upl_mbuf;
    int upl_idx;
};

struct upl_softc {
    device_t sc_dev;
    usbd_device_handle sc_udev;
    usbd_interface_handle sc_iface;
    uint16_t sc_vendor, sc_product;
    int sc_ed[UPL_ENDPT_MAX];
    usbd_pipe_handle sc_ep[UPL_ENDPT_MAX];
    struct ifnet sc_if;
    krndsource_t sc_rnd_source;
    struct upl_chain sc_tx_chain, sc_rx_chain;
    int sc_if_flags;
    int sc_dying, sc_attached;
    unsigned sc_rx_errs, sc_intr_errs;
    struct timeval sc_rx_notice;
    uint8_t sc_ibuf[UPL_INTR_PKTLEN];
};

const char* xname(struct upl_softc* sc) { return device_xname(sc->sc_dev); }

void upl_rxeof(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status);
void upl_txeof(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status);
void upl_intr(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status);
void upl_start(struct ifnet* ifp);
void upl_stop(struct upl_softc* sc);

// A 2048-byte cluster for the next packet, untrimmed: the packet has no
// link header to align past.
int upl_newbuf(struct upl_softc* sc, struct upl_chain* c) {
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m != nullptr) {
        m_clget(m, MBUF_NOWAIT);
        if ((m->m_flags & M_EXT) == 0) {
            m_freem(m);
            m = nullptr;
        }
    }
    if (m == nullptr) {
        kern::printf("%s: no memory for rx list -- packet dropped!\n", xname(sc));
        return ENOBUFS;
    }
    m->m_len = m->m_pkthdr.pktlen = UPL_RXBUF;
    c->upl_mbuf = m;
    return 0;
}

bool upl_chain_init(struct upl_softc* sc, struct upl_chain* c) {
    c->upl_sc = sc;
    c->upl_idx = 0;
    if (c->upl_xfer == nullptr) {
        c->upl_xfer = usbd_alloc_xfer(sc->sc_udev);
        if (c->upl_xfer == nullptr) return false;
        c->upl_buf = static_cast<uint8_t*>(usbd_alloc_buffer(c->upl_xfer, UPL_BUFSZ));
        if (c->upl_buf == nullptr) {
            usbd_free_xfer(c->upl_xfer);
            c->upl_xfer = nullptr;
            return false;
        }
    }
    return true;
}

void upl_rx_submit(struct upl_chain* c) {
    struct upl_softc* sc = c->upl_sc;
    usbd_setup_xfer(c->upl_xfer, sc->sc_ep[UPL_ENDPT_RX], c, c->upl_buf, UPL_BUFSZ,
                    USBD_SHORT_XFER_OK | USBD_NO_COPY, USBD_NO_TIMEOUT, upl_rxeof);
    usbd_transfer(c->upl_xfer);
}

bool upl_open_pipes(struct upl_softc* sc) {
    usbd_status err = usbd_open_pipe(sc->sc_iface, static_cast<uint8_t>(sc->sc_ed[UPL_ENDPT_RX]),
                                     USBD_EXCLUSIVE_USE, &sc->sc_ep[UPL_ENDPT_RX]);
    if (err != USBD_NORMAL_COMPLETION) {
        kern::printf("%s: open rx pipe failed: %s\n", xname(sc), usbd_errstr(err));
        return false;
    }
    err = usbd_open_pipe(sc->sc_iface, static_cast<uint8_t>(sc->sc_ed[UPL_ENDPT_TX]), USBD_EXCLUSIVE_USE,
                         &sc->sc_ep[UPL_ENDPT_TX]);
    if (err != USBD_NORMAL_COMPLETION) {
        kern::printf("%s: open tx pipe failed: %s\n", xname(sc), usbd_errstr(err));
        return false;
    }
    err = usbd_open_pipe_intr(sc->sc_iface, static_cast<uint8_t>(sc->sc_ed[UPL_ENDPT_INTR]), USBD_EXCLUSIVE_USE,
                              &sc->sc_ep[UPL_ENDPT_INTR], sc, sc->sc_ibuf, UPL_INTR_PKTLEN, upl_intr,
                              UPL_INTR_INTERVAL);
    if (err != USBD_NORMAL_COMPLETION) {
        kern::printf("%s: open intr pipe failed: %s\n", xname(sc), usbd_errstr(err));
        return false;
    }
    upl_rx_submit(&sc->sc_rx_chain);
    return true;
}

void upl_init(struct upl_softc* sc) {
    struct ifnet* ifp = &sc->sc_if;
    if (sc->sc_dying || (ifp->if_flags & IFF_RUNNING)) return;
    splnet_scope net;
    if (!upl_chain_init(sc, &sc->sc_tx_chain)) {
        kern::printf("%s: tx list init failed\n", xname(sc));
        return;
    }
    sc->sc_tx_chain.upl_mbuf = nullptr;
    if (!upl_chain_init(sc, &sc->sc_rx_chain) ||
        (sc->sc_rx_chain.upl_mbuf == nullptr && upl_newbuf(sc, &sc->sc_rx_chain) != 0)) {
        kern::printf("%s: rx list init failed\n", xname(sc));
        return;
    }
    if (sc->sc_ep[UPL_ENDPT_RX] == nullptr && !upl_open_pipes(sc)) return;
    ifp->if_flags |= IFF_RUNNING;
    ifp->if_flags &= ~IFF_OACTIVE;
}

void upl_close_pipe(struct upl_softc* sc, int which, const char* name) {
    usbd_pipe_handle& p = sc->sc_ep[which];
    if (p == nullptr) return;
    usbd_status err = usbd_abort_pipe(p);
    if (err != USBD_NORMAL_COMPLETION) kern::printf("%s: abort %s pipe failed: %s\n", xname(sc), name, usbd_errstr(err));
    err = usbd_close_pipe(p);
    if (err != USBD_NORMAL_COMPLETION) kern::printf("%s: close %s pipe failed: %s\n", xname(sc), name, usbd_errstr(err));
    p = nullptr;
}

void upl_free_chain(struct upl_chain* c) {
    if (c->upl_mbuf != nullptr) {
        m_freem(c->upl_mbuf);
        c->upl_mbuf = nullptr;
    }
    if (c->upl_xfer != nullptr) {
        usbd_free_xfer(c->upl_xfer);
        c->upl_xfer = nullptr;
        c->upl_buf = nullptr;
    }
}

void upl_stop(struct upl_softc* sc) {
    struct ifnet* ifp = &sc->sc_if;
    ifp->if_timer = 0;
    upl_close_pipe(sc, UPL_ENDPT_RX, "rx");
    upl_close_pipe(sc, UPL_ENDPT_TX, "tx");
    upl_close_pipe(sc, UPL_ENDPT_INTR, "intr");
    upl_free_chain(&sc->sc_rx_chain);
    upl_free_chain(&sc->sc_tx_chain);
    ifp->if_flags &= ~(IFF_RUNNING | IFF_OACTIVE);
}

// Counts a failed transfer in `count`, saying so at most once a quarter
// second; a stalled pipe is cleared without waiting.
void upl_xfer_error(struct upl_softc* sc, unsigned& count, const char* what, int which, usbd_status status) {
    count++;
    if (usbd_ratecheck(&sc->sc_rx_notice)) {
        kern::printf("%s: %u usb errors on %s: %s\n", xname(sc), count, what, usbd_errstr(status));
        count = 0;
    }
    if (status == USBD_STALLED) usbd_clear_endpoint_stall_async(sc->sc_ep[which]);
}

// The packet of a completed receive transfer, handed up.  The transfer
// buffer holds 1024 bytes: a controller that reports more is not believed.
void upl_rx_packet(struct upl_softc* sc, struct upl_chain* c, uint32_t total) {
    struct ifnet* ifp = &sc->sc_if;
    if (total > UPL_BUFSZ) {
        ifp->if_ierrors++;
        return;
    }
    struct mbuf* m = c->upl_mbuf;
    memcpy(mtod(m, uint8_t*), c->upl_buf, total);
    m->m_len = m->m_pkthdr.pktlen = static_cast<int>(total);
    m->m_pkthdr.rcvif = ifp;
    ifp->if_ipackets++;
    splnet_scope net;
    if (upl_newbuf(sc, c) != 0) {
        // The old cluster stays as the slot's buffer.
        ifp->if_ierrors++;
        return;
    }
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    (*ifp->if_input)(ifp, m);
}

void upl_rxeof(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status) {
    struct upl_chain* c = static_cast<struct upl_chain*>(priv);
    struct upl_softc* sc = c->upl_sc;
    if (sc->sc_dying || !(sc->sc_if.if_flags & IFF_RUNNING)) return;
    if (status != USBD_NORMAL_COMPLETION) {
        if (status == USBD_NOT_STARTED || status == USBD_CANCELLED) return;
        upl_xfer_error(sc, sc->sc_rx_errs, "rx", UPL_ENDPT_RX, status);
    } else {
        uint32_t total;
        usbd_get_xfer_status(xfer, nullptr, nullptr, &total, nullptr);
        upl_rx_packet(sc, c, total);
    }
    upl_rx_submit(c);
}

void upl_txeof(usbd_xfer_handle, usbd_private_handle priv, usbd_status status) {
    struct upl_chain* c = static_cast<struct upl_chain*>(priv);
    struct upl_softc* sc = c->upl_sc;
    struct ifnet* ifp = &sc->sc_if;
    if (sc->sc_dying) return;
    splnet_scope net;
    ifp->if_timer = 0;
    ifp->if_flags &= ~IFF_OACTIVE;
    if (status != USBD_NORMAL_COMPLETION) {
        if (status == USBD_NOT_STARTED || status == USBD_CANCELLED) return;
        ifp->if_oerrors++;
        kern::printf("%s: usb error on tx: %s\n", xname(sc), usbd_errstr(status));
        if (status == USBD_STALLED) usbd_clear_endpoint_stall_async(sc->sc_ep[UPL_ENDPT_TX]);
        return;
    }
    ifp->if_opackets++;
    m_freem(c->upl_mbuf);
    c->upl_mbuf = nullptr;
    if (!IF_IS_EMPTY(&ifp->if_snd)) upl_start(ifp);
}

void upl_intr(usbd_xfer_handle, usbd_private_handle priv, usbd_status status) {
    struct upl_softc* sc = static_cast<struct upl_softc*>(priv);
    if (sc->sc_dying || !(sc->sc_if.if_flags & IFF_RUNNING)) return;
    if (status == USBD_NORMAL_COMPLETION || status == USBD_NOT_STARTED || status == USBD_CANCELLED) return;
    upl_xfer_error(sc, sc->sc_intr_errs, "intr", UPL_ENDPT_INTR, status);
}

void upl_start(struct ifnet* ifp) {
    struct upl_softc* sc = static_cast<struct upl_softc*>(ifp->if_softc);
    if (sc->sc_dying || (ifp->if_flags & IFF_OACTIVE)) return;
    // A packet longer than the transfer buffer (from a path that did not
    // respect the MTU) is dropped, never copied past the buffer.
    struct mbuf* m;
    while ((m = if_snd_poll(ifp)) != nullptr && static_cast<uint32_t>(m->m_pkthdr.pktlen) > UPL_BUFSZ) {
        m_freem(if_snd_dequeue(ifp));
        ifp->if_oerrors++;
    }
    if (m == nullptr) return;
    const int len = m->m_pkthdr.pktlen;
    struct upl_chain* c = &sc->sc_tx_chain;
    m_copydata(m, 0, len, c->upl_buf);
    usbd_setup_xfer(c->upl_xfer, sc->sc_ep[UPL_ENDPT_TX], c, c->upl_buf, static_cast<uint32_t>(len), USBD_NO_COPY,
                    UPL_TX_TIMEOUT, upl_txeof);
    const usbd_status err = usbd_transfer(c->upl_xfer);
    if (err != USBD_IN_PROGRESS) {
        kern::printf("%s: upl_send error=%s\n", xname(sc), usbd_errstr(err));
        upl_stop(sc);
        ifp->if_flags |= IFF_OACTIVE;
        return;
    }
    m = if_snd_dequeue(ifp);
    // Kept until the transfer completes.
    c->upl_mbuf = m;
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    ifp->if_flags |= IFF_OACTIVE;
    ifp->if_timer = UPL_WATCHDOG;
}

void upl_watchdog(struct ifnet* ifp) {
    struct upl_softc* sc = static_cast<struct upl_softc*>(ifp->if_softc);
    if (sc->sc_dying) return;
    ifp->if_oerrors++;
    kern::printf("%s: watchdog timeout\n", xname(sc));
    upl_stop(sc);
    upl_init(sc);
    if (!IF_IS_EMPTY(&ifp->if_snd)) upl_start(ifp);
}

int upl_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    struct upl_softc* sc = static_cast<struct upl_softc*>(ifp->if_softc);
    if (sc->sc_dying) return EIO;
    splnet_scope net;
    int error = 0;
    switch (cmd) {
    case SIOCINITIFADDR:
        ifp->if_flags |= IFF_UP;
        upl_init(sc);
        break;
    case SIOCSIFMTU:
        if (static_cast<struct ifreq*>(data)->ifr_mtu > static_cast<int>(UPL_BUFSZ)) return EINVAL;
        error = ifioctl_common(ifp, cmd, data);
        if (error == ENETRESET) error = 0;
        break;
    case SIOCSIFFLAGS:
        if ((error = ifioctl_common(ifp, cmd, data)) != 0) break;
        if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) == IFF_UP)
            upl_init(sc);
        else if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) == IFF_RUNNING)
            upl_stop(sc);
        break;
    default: error = ifioctl_common(ifp, cmd, data); break;
    }
    return error;
}

// The send queue, as any interface's: full drops the packet (ENOBUFS),
// else counted and started.
int upl_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    return ifq_enqueue(ifp, m);
}

void upl_input(struct ifnet* ifp, struct mbuf* m) {
    splnet_scope net;
    const int len = m->m_pkthdr.pktlen;
    if (ip_pktq == nullptr || !pktq_enqueue(ip_pktq, m, 0)) {
        ifp->if_iqdrops++;
        m_freem(m);
        return;
    }
    ifp->if_ibytes += static_cast<uint64_t>(len);
}

bool upl_find_endpoints(struct upl_softc* sc) {
    const usb_interface_descriptor_t* id = usbd_get_interface_descriptor(sc->sc_iface);
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor_t* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, static_cast<uint8_t>(i));
        if (ed == nullptr) {
            aprint_error_dev(sc->sc_dev, "couldn't get ep %d\n", i);
            return false;
        }
        const bool in = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN;
        const int type = UE_GET_XFERTYPE(ed->bmAttributes);
        if (in && type == UE_BULK)
            sc->sc_ed[UPL_ENDPT_RX] = ed->bEndpointAddress;
        else if (!in && type == UE_BULK)
            sc->sc_ed[UPL_ENDPT_TX] = ed->bEndpointAddress;
        else if (in && type == UE_INTERRUPT)
            sc->sc_ed[UPL_ENDPT_INTR] = ed->bEndpointAddress;
    }
    if (sc->sc_ed[UPL_ENDPT_RX] == 0 || sc->sc_ed[UPL_ENDPT_TX] == 0 || sc->sc_ed[UPL_ENDPT_INTR] == 0) {
        aprint_error_dev(sc->sc_dev, "missing endpoint\n");
        return false;
    }
    return true;
}

}  // namespace

int upl_match(device_t, struct cfdata*, void* aux) {
    const struct usb_attach_arg* uaa = static_cast<struct usb_attach_arg*>(aux);
    for (const struct usb_devno* d = sc_devs; d->ud_vendor != 0; d++)
        if (uaa->vendor == d->ud_vendor && uaa->product == d->ud_product) return UMATCH_VENDOR_PRODUCT;
    return UMATCH_NONE;
}

void upl_attach(device_t, device_t self, void* aux) {
    struct upl_softc* sc = static_cast<struct upl_softc*>(device_private(self));
    struct usb_attach_arg* uaa = static_cast<struct usb_attach_arg*>(aux);
    sc->sc_dev = self;
    aprint_naive("\n");
    aprint_normal("\n");
    char* devinfo = usbd_devinfo_alloc(uaa->device, 0);
    aprint_normal_dev(self, "%s\n", devinfo);
    usbd_devinfo_free(devinfo);

    const usbd_status err = usbd_set_config_no(uaa->device, 1, 1);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "failed to set configuration, err=%s\n", usbd_errstr(err));
        return;
    }
    sc->sc_udev = uaa->device;
    sc->sc_vendor = static_cast<uint16_t>(uaa->vendor);
    sc->sc_product = static_cast<uint16_t>(uaa->product);
    if (usbd_device2interface_handle(uaa->device, 0, &sc->sc_iface) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "getting interface handle failed\n");
        return;
    }
    if (!upl_find_endpoints(sc)) return;

    splnet_scope net;
    struct ifnet* ifp = &sc->sc_if;
    ifp->if_softc = sc;
    ifp->if_mtu = UPL_BUFSZ;
    ifp->if_flags = IFF_POINTOPOINT | IFF_NOARP | IFF_SIMPLEX;
    ifp->if_ioctl = upl_ioctl;
    ifp->if_start = upl_start;
    ifp->if_watchdog = upl_watchdog;
    strlcpy(ifp->if_xname, device_xname(self), IFNAMSIZ);
    ifp->if_type = IFT_OTHER;
    ifp->if_addrlen = 0;
    ifp->if_hdrlen = 0;
    ifp->if_output = upl_output;
    ifp->if_input = upl_input;
    ifp->if_baudrate = 12000000;
    if_attach(ifp);
    if_alloc_sadl(ifp);
    bpf_attach(ifp, DLT_RAW, 0, &ifp->if_bpf);
    rnd_attach_source(&sc->sc_rnd_source, device_xname(self), RND_TYPE_NET, RND_FLAG_DEFAULT);
    sc->sc_attached = 1;
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
}

int upl_detach(device_t self, int) {
    struct upl_softc* sc = static_cast<struct upl_softc*>(device_private(self));
    struct ifnet* ifp = &sc->sc_if;
    splsoftnet_scope usb;
    if (!sc->sc_attached) return 0;
    if (ifp->if_flags & IFF_RUNNING) upl_stop(sc);
    rnd_detach_source(&sc->sc_rnd_source);
    bpf_detach(ifp);
    if_detach(ifp);
    sc->sc_attached = 0;
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    return 0;
}

int upl_activate(device_t self, int act) {
    struct upl_softc* sc = static_cast<struct upl_softc*>(device_private(self));
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    if_deactivate(&sc->sc_if);
    sc->sc_dying = 1;
    return 0;
}

struct cfattach upl_ca = {
    "upl", {}, sizeof(struct upl_softc), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN, upl_match, upl_attach,
    upl_detach, upl_activate, nullptr, nullptr,
};
