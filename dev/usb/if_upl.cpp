// Prolific PL2301/PL2302 host-to-host cables as a point-to-point IPv4
// link: every bulk transfer carries one bare IPv4 packet each way; no link
// header, no address, no ARP.  Received packets go straight to the IPv4
// input queue.  The common body is dev/usb/if_uether (a bare interface:
// its own output, input, ioctl and watchdog).

#include <stddef.h>
#include <stdint.h>

#include "dev/usb/if_uether.h"
#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/pktqueue.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

// Writable, as the zero row that ends it says.
struct usb_devno sc_devs[] = {
    {0x067B, 0x0000},  // PL2301
    {0x067B, 0x0001},  // PL2302
    {0, 0},
};

constexpr uint32_t UPL_BUFSZ = 1024;

struct upl_softc {
    struct ue_softc ue;  // first: the layer's part
};

// A packet longer than the transfer buffer (from a path that did not
// respect the MTU) is dropped, never copied past the buffer.
int upl_encap(struct ue_softc*, struct mbuf* m, uint8_t* buf) {
    const int len = m->m_pkthdr.pktlen;
    if (static_cast<uint32_t>(len) > UPL_BUFSZ) return -1;
    m_copydata(m, 0, len, buf);
    return len;
}

// The whole transfer is one packet (an empty one too).
void upl_rx_decode(struct ue_softc* ue, uint8_t* buf, uint32_t len) { ue_rx_frame(ue, buf, len); }

int upl_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    // The send queue, as any interface's: full drops the packet (ENOBUFS),
    // else counted and started.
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

int upl_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    struct ue_softc* ue = ue_from_ifp(ifp);
    if (ue_dying(ue)) return EIO;
    splnet_scope net;
    int error = 0;
    switch (cmd) {
    case SIOCINITIFADDR:
        ifp->if_flags |= IFF_UP;
        (void)ue_init(ue);
        break;
    case SIOCSIFMTU:
        if (static_cast<struct ifreq*>(data)->ifr_mtu > static_cast<int>(UPL_BUFSZ)) return EINVAL;
        error = ifioctl_common(ifp, cmd, data);
        if (error == ENETRESET) error = 0;
        break;
    case SIOCSIFFLAGS:
        if ((error = ifioctl_common(ifp, cmd, data)) != 0) break;
        if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) == IFF_UP)
            (void)ue_init(ue);
        else if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) == IFF_RUNNING)
            ue_stop(ue, 1);
        break;
    default: error = ifioctl_common(ifp, cmd, data); break;
    }
    return error;
}

// A transmit that never completes: the link starts over.
void upl_watchdog(struct ifnet* ifp) {
    struct ue_softc* ue = ue_from_ifp(ifp);
    if (ue_dying(ue)) return;
    ifp->if_oerrors++;
    ue_printf(ue, "watchdog timeout\n");
    ue_stop(ue, 1);
    (void)ue_init(ue);
    if (ifp->if_snd.ifq_len != 0) ue_if_start(ifp);
}

int upl_attach_chip(struct ue_softc*, uint8_t*) { return 0; }

void upl_ifattach(struct ue_softc* ue, const uint8_t*) {
    struct ifnet* ifp = ue_ifp(ue);
    ifp->if_mtu = UPL_BUFSZ;
    ifp->if_flags = IFF_POINTOPOINT | IFF_NOARP | IFF_SIMPLEX;
    ifp->if_ioctl = upl_ioctl;
    ifp->if_watchdog = upl_watchdog;
    ifp->if_type = IFT_OTHER;
    ifp->if_addrlen = 0;
    ifp->if_hdrlen = 0;
    ifp->if_output = upl_output;
    ifp->if_input = upl_input;
    ifp->if_baudrate = 12000000;
    if_attach(ifp);
    if_alloc_sadl(ifp);
    bpf_attach(ifp, DLT_RAW, 0, &ifp->if_bpf);
}

void upl_ifdetach(struct ue_softc* ue) { bpf_detach(ue_ifp(ue)); }

}  // namespace

const struct ue_ops upl_ops = {
    .name = "upl",
    .flags = UE_TX_STOP_DIRECT | UE_RX_NOALIGN | UE_WD_DYINGCHK | UE_NO_TICK | UE_NOT_ETHER,
    .need_eps = UE_NEED_RX | UE_NEED_TX | UE_NEED_INTR,
    .bufsz = UPL_BUFSZ,
    .tx_xflags = USBD_NO_COPY,
    .tx_timeout = 5000,
    .watchdog = 5,
    .intr_len = 1,
    .intr_ival = 20,
    .ep_msg = "couldn't get ep %d\n",
    .devs = sc_devs,
    .ndevs = sizeof sc_devs / sizeof sc_devs[0] - 1,
    .devsz = sizeof sc_devs[0],
    .attach_chip = upl_attach_chip,
    .init_chip = nullptr,
    .start_chip = nullptr,
    .stop_chip = nullptr,
    .setmulti = nullptr,
    .setpromisc = nullptr,
    .encap = upl_encap,
    .rx_decode = upl_rx_decode,
    .intr_packet = nullptr,
    .tick = nullptr,
    .mcast_reset = nullptr,
    .ifattach = upl_ifattach,
    .ifdetach = upl_ifdetach,
    .miibus_readreg = nullptr,
    .miibus_writereg = nullptr,
    .miibus_statchg = nullptr,
    .ifmedia_change = nullptr,
    .ifmedia_status = nullptr,
};

int upl_match(device_t, struct cfdata*, void* aux) {
    const struct usb_attach_arg* uaa = static_cast<struct usb_attach_arg*>(aux);
    for (const struct usb_devno* d = sc_devs; d->ud_vendor != 0; d++)
        if (uaa->vendor == d->ud_vendor && uaa->product == d->ud_product) return UMATCH_VENDOR_PRODUCT;
    return UMATCH_NONE;
}

void upl_attach(device_t, device_t self, void* aux) {
    ue_attach(static_cast<struct ue_softc*>(device_private(self)), self, static_cast<struct usb_attach_arg*>(aux),
              &upl_ops);
}

int upl_detach(device_t self, int flags) { return ue_detach(static_cast<struct ue_softc*>(device_private(self)), flags); }

int upl_activate(device_t self, int act) { return ue_activate(static_cast<struct ue_softc*>(device_private(self)), act); }

struct cfattach upl_ca = {
    "upl", {}, sizeof(struct upl_softc), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN, upl_match, upl_attach,
    upl_detach, upl_activate, nullptr, nullptr,
};
