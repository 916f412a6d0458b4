// Realtek RTL8150L USB 1.1 Ethernet adapters: one vendor request reaches
// any span of the chip's registers, the internal PHY appears as chip
// registers, received frames end in a 4-byte status trailer.  The common
// body is dev/usb/if_uether.

#include "dev/usb/if_url.h"

#include "dev/usb/usbdivar.h"
#include "net/if_dl.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

#include "lib/libkern/libkern.h"

#include <machine/cpu.h>  // delay

namespace {

// Drives the RTL8150L through one vendor request: url_mem carries a span of chip memory, and the
// 1, 2 and 4 byte register helpers are built on it. url_ops hands the hooks to the common Ethernet
// layer, which is given them by url_attach and calls back for reset, set-up, filter, framing and
// PHY access. Bringing the chip up goes in two steps: url_init_chip loads the address and receive
// modes, then url_start_chip sets the multicast filter and turns the transmitter and receiver on.
// Register access and reset do nothing useful once the device is dying, so teardown can call them.
constexpr struct {
    struct usb_devno url_dev;
    uint16_t url_flags;
} url_devs[] = {
    {{0x0411, 0x0012}, 0},  // Melco LUA-KTX Ethernet
    {{0x0BDA, 0x8150}, 0},  // Realtek RTL8150L USB-Ethernet Bridge
    {{0x07B8, 0x401A}, 0},  // AboCom Systems LCS-8138TX
    {{0x3980, 0x0003}, 0},  // Micronet Communications SP128AR EtherFast
    {{0x1557, 0x8150}, 0},  // OQO model 01 Ethernet interface
};
// The common layer steps through the table by the row size given in url_ops, so a row is the
// 4-byte ID pair followed by 2 bytes of flags with no padding.
static_assert(sizeof(url_devs[0]) == 6, "device table rows are 6 bytes");

// The cast holds because ue is the first member of url_softc; moving it would make the pointer
// wrong.
inline struct url_softc* sc_of(struct ue_softc* ue) { return reinterpret_cast<struct url_softc*>(ue); }

int url_attach_chip(struct ue_softc* ue, uint8_t* enaddr) {
    struct url_softc* sc = sc_of(ue);
    // The reset comes before the address is read, and the 6 bytes at URL_IDR land in the caller's
    // enaddr in one request. A failed read refuses the device with EIO.
    url_reset(sc);
    if (url_mem(sc, false, URL_IDR, enaddr, ETHER_ADDR_LEN) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(ue->ue_dev, "read MAC address failed\n");
        return EIO;
    }
    return 0;
}

int url_init_chip(struct ue_softc* ue) {
    struct url_softc* sc = sc_of(ue);
    struct ifnet* ifp = ue_ifp(ue);
    // The address is taken from the interface's link-level entry and not from the chip, so one set
    // by the administrator is programmed on the next init.
    const uint8_t* ea = reinterpret_cast<const uint8_t*>(CLLADDR(ifp->if_sadl));
    for (int i = 0; i < ETHER_ADDR_LEN; i++) url_csr_write_1(sc, URL_IDR + i, ea[i]);
    // The mask 0xD1 clears bits 7, 6, 4 and 0 and keeps the rest: a register holding 0xFF is
    // written back as 0x2E.
    url_csr_write_1(sc, URL_TCR, url_csr_read_1(sc, URL_TCR) & ~URL_TCR_INIT_CLEAR);
    // TAIL has to stay on, as url_rx_frame expects the 4-byte trailer behind the frame and treats
    // its first 16 bits as status.
    int rcr = url_csr_read_2(sc, URL_RCR) | URL_RCR_TAIL | URL_RCR_APM;
    rcr = (ifp->if_flags & IFF_BROADCAST) ? rcr | URL_RCR_AB : rcr & ~URL_RCR_AB;
    rcr = (ifp->if_flags & IFF_PROMISC) ? rcr | URL_RCR_AAM | URL_RCR_AAP : rcr & ~(URL_RCR_AAM | URL_RCR_AAP);
    url_csr_write_2(sc, URL_RCR, rcr);
    return 0;
}

void url_start_chip(struct ue_softc* ue) {
    struct url_softc* sc = sc_of(ue);
    // The filter is programmed before RE is set, so that the receiver does not start with the
    // reset state of the hash registers.
    url_setmulti(sc);
    url_csr_write_1(sc, URL_CR, url_csr_read_1(sc, URL_CR) | URL_CR_TE | URL_CR_RE);
}

void url_stop_chip(struct ue_softc* ue) { url_reset(sc_of(ue)); }
void url_setmulti_hook(struct ue_softc* ue) { url_setmulti(sc_of(ue)); }
void url_rx_decode(struct ue_softc* ue, uint8_t* buf, uint32_t len) { url_rx_frame(sc_of(ue), buf, len); }

}  // namespace

// The initializers are positional and must follow the field order of struct ue_ops. The run of
// five nulls after url_rx_decode covers the hooks this driver has no use for; adding a hook means
// replacing the right one of them.
const struct ue_ops url_ops = {
    "url",
    UE_NEWSTYLE | UE_HAS_PHY | UE_LINK_GATE | UE_MII_RWLOCK,
    UE_NEED_RX | UE_NEED_TX | UE_NEED_INTR,
    URL_BUFSZ,
    USBD_FORCE_SHORT_XFER | USBD_NO_COPY,
    URL_TX_TIMEOUT,
    5,
    0,
    0,
    "couldn't get endpoint %d\n",
    url_devs,
    sizeof(url_devs) / sizeof(url_devs[0]),
    sizeof(url_devs[0]),
    url_attach_chip,
    url_init_chip,
    url_start_chip,
    url_stop_chip,
    url_setmulti_hook,
    nullptr,
    url_encap,
    url_rx_decode,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    url_int_miibus_readreg,
    url_int_miibus_writereg,
    url_miibus_statchg,
    url_ifmedia_change,
    url_ifmedia_status,
};

namespace {

// The chip address behind an MII register; 0 for the two identifier
// registers, which read as 0 and take no writes; -1 for the rest.
int phy_reg_addr(int reg) {
    // Zero can serve as the marker for the identifier registers because the real chip addresses
    // returned here, 0x137 to 0x146, are not zero. URL_MSR stands for itself: it lies outside the
    // standard MII numbers and passes through unchanged.
    switch (reg) {
    case 0: return URL_BMCR;
    case 1: return URL_BMSR;
    case 2:
    case 3: return 0;
    case 4: return URL_ANAR;
    case 5: return URL_ANLP;
    case URL_MSR: return URL_MSR;
    default: return -1;
    }
}

}  // namespace

// ---- Register access.

usbd_status url_mem(struct url_softc* sc, bool write, int addr, void* buf, int len) {
    return ue_ctl(&sc->ue, write ? UT_WRITE_VENDOR_DEVICE : UT_READ_VENDOR_DEVICE, URL_REQ_MEM, (uint16_t)addr, 0,
                  buf, (uint16_t)len);
}

int url_csr_read_1(struct url_softc* sc, int addr) {
    uint8_t v = 0;
    // A failed request gives 0, which a caller cannot tell from a register that holds 0. In the
    // wait loop of url_reset such a 0 counts as the reset bit being clear.
    return url_mem(sc, false, addr, &v, 1) == USBD_NORMAL_COMPLETION ? v : 0;
}

int url_csr_read_2(struct url_softc* sc, int addr) {
    uint8_t v[2] = {0, 0};
    // The chip sends the low byte first: bytes 0x82 0x00 read as 0x0082.
    return url_mem(sc, false, addr, v, 2) == USBD_NORMAL_COMPLETION ? v[0] | (v[1] << 8) : 0;
}

namespace {
int csr_write(struct url_softc* sc, int addr, uint32_t val, int len) {
    if (ue_dying(&sc->ue)) return 0;
    // The value is laid out low byte first whatever the host's byte order, and len picks how many
    // of the four bytes go out. Writing 0x0082 with len 2 sends 0x82 0x00.
    uint8_t v[4] = {(uint8_t)val, (uint8_t)(val >> 8), (uint8_t)(val >> 16), (uint8_t)(val >> 24)};
    return url_mem(sc, true, addr, v, len) == USBD_NORMAL_COMPLETION ? 0 : -1;
}
}  // namespace

int url_csr_write_1(struct url_softc* sc, int addr, int val) { return csr_write(sc, addr, (uint32_t)val, 1); }
int url_csr_write_2(struct url_softc* sc, int addr, int val) { return csr_write(sc, addr, (uint32_t)val, 2); }
int url_csr_write_4(struct url_softc* sc, int addr, int val) { return csr_write(sc, addr, (uint32_t)val, 4); }

void url_reset(struct url_softc* sc) {
    if (ue_dying(&sc->ue)) return;
    url_csr_write_1(sc, URL_CR, url_csr_read_1(sc, URL_CR) | URL_CR_SOFT_RST);
    // The wait is bounded: 1000 tries of 10 microseconds give about 10 ms besides the time of the
    // requests themselves. The 10 ms pause after the loop follows in either case.
    for (int i = 0; i < URL_RESET_TRIES; i++) {
        if (!(url_csr_read_1(sc, URL_CR) & URL_CR_SOFT_RST)) break;
        delay(10);
    }
    delay(10000);
}

// ---- PHY.

int url_int_miibus_readreg(device_t dev, int phy, int reg) {
    struct url_softc* sc = static_cast<struct url_softc*>(device_private(dev));
    if (ue_dying(&sc->ue) || phy != 0) return 0;
    const int addr = phy_reg_addr(reg);
    if (addr == 0) return 0;
    if (addr < 0) {
        kern::printf("%s: %s: bad register %04x\n", device_xname(dev), "url_int_miibus_readreg", reg);
        return 0;
    }
    // The MII lock is taken after the bad-register exits, so those need no release. URL_MSR is one
    // byte wide and gets a one-byte access; the other registers are read as 16 bits.
    ue_mii_acquire(&sc->ue);
    const int val = addr == URL_MSR ? url_csr_read_1(sc, addr) : url_csr_read_2(sc, addr);
    ue_mii_release(&sc->ue);
    return val;
}

void url_int_miibus_writereg(device_t dev, int phy, int reg, int data) {
    struct url_softc* sc = static_cast<struct url_softc*>(device_private(dev));
    if (ue_dying(&sc->ue) || phy != 0) return;
    const int addr = phy_reg_addr(reg);
    if (addr == 0) return;
    if (addr < 0) {
        kern::printf("%s: %s: bad register %04x\n", device_xname(dev), "url_int_miibus_writereg", reg);
        return;
    }
    ue_mii_acquire(&sc->ue);
    if (addr == URL_MSR)
        url_csr_write_1(sc, addr, data);
    else
        url_csr_write_2(sc, addr, data);
    ue_mii_release(&sc->ue);
}

void url_miibus_statchg(struct ifnet*) {}

int url_ifmedia_change(struct ifnet* ifp) {
    struct ue_softc* ue = ue_from_ifp(ifp);
    if (ue_dying(ue)) return 0;
    // The link counts as down from here on, since the new media has yet to be negotiated. ENXIO
    // from the MII layer is reported as success.
    ue->ue_link = 0;
    const int error = mii_mediachg(&ue->ue_mii);
    return error == ENXIO ? 0 : error;
}

void url_ifmedia_status(struct ifnet* ifp, struct ifmediareq* ifmr) {
    if (ue_dying(ue_from_ifp(ifp))) return;
    ether_mediastatus(ifp, ifmr);
}

// ---- Filter and framing.

void url_setmulti(struct url_softc* sc) {
    struct ue_softc* ue = &sc->ue;
    struct ifnet* ifp = ue_ifp(ue);
    if (ue_dying(ue)) return;
    // Promiscuous mode overrides the hash, so the list is not walked and the hash registers keep
    // their contents.
    if (ifp->if_flags & IFF_PROMISC) {
        url_csr_write_2(sc, URL_RCR, url_csr_read_2(sc, URL_RCR) | URL_RCR_AAM | URL_RCR_AAP);
        return;
    }
    if (!(ifp->if_flags & IFF_ALLMULTI)) {
        url_csr_write_4(sc, URL_MAR0, 0);
        url_csr_write_4(sc, URL_MAR4, 0);
        uint32_t hashes[2] = {0, 0};
        int mcnt = 0;
        const bool ok = ether_multi_hash_each(&ue->ue_ec, [&](const uint8_t* a) {
            // The top 6 bits of the CRC give a bit number from 0 to 63. For 37, h >> 5 picks word
            // 1, which goes to URL_MAR4, and h & 31 picks bit 5 in it.
            const uint32_t h = ether_crc32_be(a, ETHER_ADDR_LEN) >> 26;
            hashes[h >> 5] |= 1u << (h & 31);
            mcnt++;
        });
        if (ok) {
            ifp->if_flags &= ~IFF_ALLMULTI;
            int rcr = url_csr_read_2(sc, URL_RCR) & ~(URL_RCR_AAM | URL_RCR_AAP);
            rcr = mcnt ? rcr | URL_RCR_AM : rcr & ~URL_RCR_AM;
            url_csr_write_2(sc, URL_RCR, rcr);
            url_csr_write_4(sc, URL_MAR0, (int)hashes[0]);
            url_csr_write_4(sc, URL_MAR4, (int)hashes[1]);
            return;
        }
    }
    // Reached when all multicast was asked for already or when the walk of the list reported
    // failure. Accepting all multicast then replaces the exact hash, and AAP is dropped because
    // the interface is not promiscuous here.
    ifp->if_flags |= IFF_ALLMULTI;
    url_csr_write_2(sc, URL_RCR, (url_csr_read_2(sc, URL_RCR) | URL_RCR_AAM) & ~URL_RCR_AAP);
}

int url_encap(struct ue_softc* ue, struct mbuf* m, uint8_t* buf) {
    if ((uint32_t)m->m_pkthdr.pktlen > ue->ue_bufsz) return -1;
    return (int)ue_copy_pad(m, buf, URL_MIN_FRAME);
}

void url_rx_frame(struct url_softc* sc, const uint8_t* buf, uint32_t total) {
    struct ue_softc* ue = &sc->ue;
    // A transfer of 4 bytes or fewer holds no frame. The test also keeps the subtraction below
    // from wrapping. With 64 bytes, len is 60 and the status is read from bytes 60 and 61.
    if (total <= URL_TRAILER) {
        ue_rx_error(ue);
        return;
    }
    const uint32_t len = total - URL_TRAILER;
    const uint16_t status = (uint16_t)(buf[len] | (buf[len + 1] << 8));
    if (!(status & URL_RXSTAT_VALID)) {
        ue_rx_error(ue);
        return;
    }
    ue_rx_frame(ue, buf, len);
}

// ---- Autoconfiguration and hooks.

int url_match(device_t, struct cfdata*, void* aux) {
    return ue_match(static_cast<struct usb_attach_arg*>(aux), &url_ops);
}

void url_attach(device_t, device_t self, void* aux) {
    struct url_softc* sc = static_cast<struct url_softc*>(device_private(self));
    ue_attach(&sc->ue, self, static_cast<struct usb_attach_arg*>(aux), &url_ops);
    // The common attach can give up without a return value, so ue_attached is checked before the
    // interface is touched. The hooks set below replace the interface's own and forward to the
    // common layer.
    if (!sc->ue.ue_attached) return;
    struct ifnet* ifp = ue_ifp(&sc->ue);
    ifp->if_start = url_start;
    ifp->if_ioctl = url_ioctl;
    ifp->if_watchdog = url_watchdog;
    ifp->if_init = url_init;
    ifp->if_stop = url_stop;
}

int url_detach(device_t self, int flags) {
    return ue_detach(static_cast<struct ue_softc*>(device_private(self)), flags);
}
int url_activate(device_t self, int act) {
    return ue_activate(static_cast<struct ue_softc*>(device_private(self)), act);
}
void url_start(struct ifnet* ifp) { ue_if_start(ifp); }
int url_init(struct ifnet* ifp) { return ue_if_init(ifp); }
void url_stop(struct ifnet* ifp, int disable) { ue_if_stop(ifp, disable); }
int url_ioctl(struct ifnet* ifp, u_long cmd, void* data) { return ue_if_ioctl(ifp, cmd, data); }
void url_watchdog(struct ifnet* ifp) { ue_if_watchdog(ifp); }

struct cfattach url_ca = {
    "url", {}, sizeof(struct url_softc), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN, url_match, url_attach,
    url_detach, url_activate, nullptr, nullptr,
};
