// CATC Netmate and Netmate2, SmartBridges SmartLink USB Ethernet adapters.

#include "dev/usb/if_cuereg.h"

#include "dev/usb/if_uether.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "sys/device.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

#include "lib/libkern/libkern.h"

// Drives CATC-based USB Ethernet adapters through hooks in cue_ops, which the shared ue layer
// calls. Control goes by vendor requests that read or write chip registers, while each frame
// travels behind a 2-byte length, added by cue_encap and checked by cue_rx_frame_len. Starting
// takes two hooks: cue_init_chip resets the chip and sets address and receive mode, then
// cue_start_chip loads the multicast table and switches to the running mode. The hash here selects
// one of 512 bits in that table, which is kept in the softc.
unsigned cue_crc(const uint8_t* addr) { return ether_crc32_le(addr, ETHER_ADDR_LEN) & 0x1FF; }

// A prefix that claims more than came after it would hand up bytes the
// device never sent.
int cue_rx_frame_len(const uint8_t* buf, uint32_t total) {
    // The lower bound comes first because it protects both the two prefix reads and the unsigned
    // total - 2 below, which would wrap.
    if (total < 2 || total > CUE_BUFSZ) return -1;
    const uint32_t len = (uint32_t)buf[0] | (uint32_t)buf[1] << 8;
    // The prefix does not count itself: in a 102-byte transfer a prefix of 100 passes this upper
    // bound, and 101 is refused. Bytes beyond the claimed length are ignored.
    if (len < CUE_MIN_FRAMELEN || len > total - 2) return -1;
    return (int)len;
}

struct usb_devno cue_devs[] = {
    {0x0423, 0x000A},  // CATC Netmate
    {0x0423, 0x000C},  // CATC Netmate2
    {0x08D1, 0x0001},  // SmartBridges SmartLink
};

namespace {

// Valid only while the ue_softc sits at the very start of cue_softc.
struct cue_softc* cue_of(struct ue_softc* sc) { return reinterpret_cast<struct cue_softc*>(sc); }

int cue_csr_write_1(struct ue_softc* sc, int reg, uint8_t val) {
    return ue_ctl(sc, UT_WRITE_VENDOR_DEVICE, CUE_UR_WRITEREG, val, (uint16_t)reg, nullptr, 0) ==
                   USBD_NORMAL_COMPLETION
               ? 0
               : -1;
}

// A failed read gives 0, which a caller cannot tell from a register that holds 0.
uint8_t cue_csr_read_1(struct ue_softc* sc, int reg) {
    uint8_t v = 0;
    if (ue_ctl(sc, UT_READ_VENDOR_DEVICE, CUE_UR_READREG, 0, (uint16_t)reg, &v, 1) != USBD_NORMAL_COMPLETION) return 0;
    return v;
}

// Low byte first: 0x34, 0x12 is 0x1234. A failed read gives 0, so cue_tick then adds nothing to
// its counters.
uint16_t cue_csr_read_2(struct ue_softc* sc, int reg) {
    uint8_t v[2] = {0, 0};
    if (ue_ctl(sc, UT_READ_VENDOR_DEVICE, CUE_UR_READREG, 0, (uint16_t)reg, v, 2) != USBD_NORMAL_COMPLETION) return 0;
    return (uint16_t)(v[0] | v[1] << 8);
}

void cue_reset(struct ue_softc* sc) {
    if (ue_dying(sc)) return;
    if (ue_ctl(sc, UT_WRITE_VENDOR_DEVICE, CUE_UR_RESET, 0, 0, nullptr, 0) != USBD_NORMAL_COMPLETION)
        printf("%s: reset failed\n", device_xname(sc->ue_dev));
    // The wait follows a failed request as well, so callers may go on to registers straight after
    // the return.
    usbd_delay_ms(sc->ue_udev, 1);
}

int cue_attach_chip(struct ue_softc* sc, uint8_t* enaddr) {
    if (ue_ctl(sc, UT_READ_VENDOR_DEVICE, CUE_UR_GET_MACADDR, 0, 0, enaddr, ETHER_ADDR_LEN) != USBD_NORMAL_COMPLETION)
        printf("%s: read MAC address failed\n", device_xname(sc->ue_dev));
    return 0;
}

void cue_setmulti(struct ue_softc* sc) {
    struct ifnet* ifp = ue_ifp(sc);
    uint8_t* tab = cue_of(sc)->cue_mctab;
    // The table is rebuilt from nothing each time, so addresses that have left the list lose their
    // bits.
    memset(tab, 0, CUE_MCAST_TABLE_LEN);
    const auto set = [tab](const uint8_t* addr) {
        // The low three bits choose the bit and the rest the byte: hash 0x1A3 sets bit 3 of byte
        // 0x34.
        const unsigned h = cue_crc(addr);
        tab[h >> 3] |= (uint8_t)(1u << (h & 7));
    };
    // The address list is not walked in promiscuous mode. That mode, or a false result from the
    // walk, leads to the table of all ones below, which also overwrites any bits set so far.
    if ((ifp->if_flags & IFF_PROMISC) == 0 && ether_multi_hash_each(&sc->ue_ec, set)) {
        ifp->if_flags &= ~IFF_ALLMULTI;
        // The chip filters broadcast through the same table.
        if (ifp->if_flags & IFF_BROADCAST) set(etherbroadcastaddr);
    } else {
        ifp->if_flags |= IFF_ALLMULTI;
        memset(tab, 0xFF, CUE_MCAST_TABLE_LEN);
    }
    ue_ctl(sc, UT_WRITE_VENDOR_DEVICE, CUE_UR_SET_MCAST, 0, CUE_MCAST_TABLE_ADDR, tab, CUE_MCAST_TABLE_LEN);
}

void cue_setpromisc(struct ue_softc* sc) {
    // Read first so that the receive and multicast bits set by cue_init_chip stay as they are.
    const uint8_t ctl = cue_csr_read_1(sc, CUE_ETHCTL);
    if (ue_ifp(sc)->if_flags & IFF_PROMISC)
        cue_csr_write_1(sc, CUE_ETHCTL, ctl | CUE_ETHCTL_PROMISC);
    else
        cue_csr_write_1(sc, CUE_ETHCTL, ctl & (uint8_t)~CUE_ETHCTL_PROMISC);
    // The table depends on the promiscuous flag too, so it has to be rebuilt whenever the flag
    // changes.
    cue_setmulti(sc);
}

int cue_init_chip(struct ue_softc* sc) {
    cue_reset(sc);
    if (!ue_dying(sc)) cue_csr_write_1(sc, CUE_ADVANCED_OPMODES, CUE_AOP_INIT);
    const uint8_t* lladdr = reinterpret_cast<const uint8_t*>(CLLADDR(ue_ifp(sc)->if_sadl));
    // The address registers run downwards: byte 0 goes to CUE_PAR0 and byte 5 to CUE_PAR0 - 5.
    for (int i = 0; i < ETHER_ADDR_LEN; i++) cue_csr_write_1(sc, CUE_PAR0 - i, lladdr[i]);
    uint8_t ctl = CUE_ETHCTL_RX_ON | CUE_ETHCTL_MCAST_ON;
    if (ue_ifp(sc)->if_flags & IFF_PROMISC) ctl |= CUE_ETHCTL_PROMISC;
    // Written whole, not merged with the old value. The promiscuous bit is included so that the
    // mode survives a new init.
    cue_csr_write_1(sc, CUE_ETHCTL, ctl);
    return 0;
}

void cue_start_chip(struct ue_softc* sc) {
    cue_setmulti(sc);
    cue_csr_write_1(sc, CUE_RX_BUFCNT, 1);
    cue_csr_write_1(sc, CUE_TX_BUFCNT, 1);
    // Replaces the CUE_AOP_INIT mode set after the reset, once the table and buffer counts are in
    // place.
    cue_csr_write_1(sc, CUE_ADVANCED_OPMODES, CUE_AOP_RUN);
    cue_csr_write_1(sc, CUE_LEDCTL, CUE_LEDCTL_FOLLOW_LINK);
}

void cue_stop_chip(struct ue_softc* sc) {
    // Receiver and filter bits are cleared before the reset is requested.
    cue_csr_write_1(sc, CUE_ETHCTL, 0);
    cue_reset(sc);
}

int cue_encap(struct ue_softc*, struct mbuf* m, uint8_t* buf) {
    const int len = m->m_pkthdr.pktlen;
    // The two bytes kept back are the prefix, so the total never exceeds CUE_BUFSZ.
    if (len > CUE_BUFSZ - 2) return -1;
    m_copydata(m, 0, len, buf + 2);
    // Low byte first and without the prefix itself: a 60-byte frame is preceded by 3C 00 and the
    // transfer is 62 bytes long.
    buf[0] = (uint8_t)len;
    buf[1] = (uint8_t)(len >> 8);
    return len + 2;
}

void cue_rx_decode(struct ue_softc* sc, uint8_t* buf, uint32_t len) {
    // A transfer holds a single frame, so a bad prefix costs the whole transfer and counts as one
    // input error.
    const int n = cue_rx_frame_len(buf, len);
    if (n < 0) {
        ue_rx_error(sc);
        return;
    }
    ue_rx_frame(sc, buf + 2, (uint32_t)n);
}

// The counters, once per init: the callout is not re-armed.
void cue_tick(struct ue_softc* sc) {
    struct ifnet* ifp = ue_ifp(sc);
    if (ue_dying(sc)) return;
    splnet_scope g;
    ifp->if_collisions += cue_csr_read_2(sc, CUE_TX_SINGLECOLL);
    // The device may go away during any of these transfers, so the state is tested again before
    // each further read.
    if (!ue_dying(sc)) ifp->if_collisions += cue_csr_read_2(sc, CUE_TX_MULTICOLL);
    if (!ue_dying(sc)) ifp->if_collisions += cue_csr_read_2(sc, CUE_TX_EXCESSCOLL);
    // Unlike the collision counts, which are added in full, a nonzero value here adds a single
    // input error.
    if (!ue_dying(sc) && cue_csr_read_2(sc, CUE_RX_FRAMEERR) != 0) ifp->if_ierrors++;
}

}  // namespace

// The MII and interrupt hooks are null and intr_len is 0, so the chip's state is reached only
// through the register requests above.
const struct ue_ops cue_ops = {
    .name = "cue",
    .flags = UE_WD_DYINGCHK,
    .need_eps = 0,
    .bufsz = CUE_BUFSZ,
    .tx_xflags = USBD_NO_COPY,
    .tx_timeout = CUE_TX_TIMEOUT,
    .watchdog = 5,
    .intr_len = 0,
    .intr_ival = 0,
    .ep_msg = "couldn't get ep %d\n",
    .devs = cue_devs,
    .ndevs = sizeof cue_devs / sizeof cue_devs[0],
    .devsz = sizeof cue_devs[0],
    .attach_chip = cue_attach_chip,
    .init_chip = cue_init_chip,
    .start_chip = cue_start_chip,
    .stop_chip = cue_stop_chip,
    .setmulti = cue_setmulti,
    .setpromisc = cue_setpromisc,
    .encap = cue_encap,
    .rx_decode = cue_rx_decode,
    .intr_packet = nullptr,
    .tick = cue_tick,
    .mcast_reset = nullptr,
    .ifattach = nullptr,
    .ifdetach = nullptr,
    .miibus_readreg = nullptr,
    .miibus_writereg = nullptr,
    .miibus_statchg = nullptr,
    .ifmedia_change = nullptr,
    .ifmedia_status = nullptr,
};

int cue_match(device_t, struct cfdata*, void* aux) {
    return ue_match(static_cast<struct usb_attach_arg*>(aux), &cue_ops);
}

void cue_attach(device_t, device_t self, void* aux) {
    // The structure's size comes from cue_ca, and the layer is handed the ue part inside it;
    // cue_of() finds the way back.
    struct cue_softc* csc = static_cast<struct cue_softc*>(device_private(self));
    ue_attach(&csc->cue_ue, self, static_cast<struct usb_attach_arg*>(aux), &cue_ops);
}

int cue_detach(device_t self, int flags) {
    return ue_detach(&static_cast<struct cue_softc*>(device_private(self))->cue_ue, flags);
}

int cue_activate(device_t self, int act) {
    return ue_activate(&static_cast<struct cue_softc*>(device_private(self))->cue_ue, act);
}

// The size covers the whole cue_softc, including the multicast table that cue_setmulti fills.
struct cfattach cue_ca = {
    "cue", {}, sizeof(struct cue_softc), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN, cue_match, cue_attach, cue_detach,
    cue_activate, nullptr, nullptr,
};
