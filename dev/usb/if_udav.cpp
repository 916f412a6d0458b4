// Davicom-type USB 1.1 Ethernet bridges (ST268, SR9600, QF9700): a byte
// register file behind three vendor requests, an internal PHY behind
// three registers, a status byte and length before each received frame
// and a length before each sent one.  The common body is dev/usb/if_uether.

#include "dev/usb/if_udav.h"

#include "dev/usb/usbdivar.h"
#include "net/if_dl.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

#include "lib/libkern/libkern.h"

#include <machine/cpu.h>  // delay

namespace {

// The usb_devno must stay first and the flags third: ue_attach takes the third 16-bit word of a
// matching row as the device flags.
struct udav_type {
    struct usb_devno udav_dev;
    uint16_t udav_flags;
};

constexpr struct udav_type udav_devs[] = {
    {{0x07AA, 0x9601}, 0},             // Corega FEther USB-TXC
    {{0x0A46, 0x0268}, 0},             // ShanTou ST268 USB NIC
    {{0x0A46, 0x8515}, 0},             // ShanTou ADM8515 Ethernet
    {{0x0FE6, 0x8101}, 0},             // SUNRISING SR9600 Ethernet
    {{0x0FE6, 0x9700}, UDAV_NO_PHY},   // SUNRISING QF9700 Ethernet
    {{0x01E1, 0x9601}, 0},             // Quan USB ethernet
};
// The lookup steps through the table by this row size, and ue_attach reads flags only from rows of
// at least 6 bytes, so padding or an extra field would break both.
static_assert(sizeof(udav_type) == 6, "device table rows are 6 bytes");

// This cast holds only while ue is the first member of udav_softc.
inline struct udav_softc* sc_of(struct ue_softc* ue) { return reinterpret_cast<struct udav_softc*>(ue); }

int udav_attach_chip(struct ue_softc* ue, uint8_t* enaddr);
int udav_init_chip(struct ue_softc* ue);
void udav_start_chip(struct ue_softc* ue);
// ue_stop calls this before it aborts the pipes, and only while the device is not dying.
void udav_stop_chip(struct ue_softc* ue) { udav_reset(sc_of(ue)); }
void udav_setmulti_hook(struct ue_softc* ue) { udav_setmulti(sc_of(ue)); }
void udav_rx_decode(struct ue_softc* ue, uint8_t* buf, uint32_t len) { udav_rx_frame(sc_of(ue), buf, len); }

}  // namespace

// The entries are positional, so their order must be that of struct ue_ops. An interrupt endpoint
// must exist for attach to succeed, yet intr_len is 0, so open_pipes opens no interrupt pipe. With
// no tick hook, ue_tick_task does the PHY polling itself.
const struct ue_ops udav_ops = {
    "udav",
    UE_NEWSTYLE | UE_HAS_PHY | UE_LINK_GATE,
    UE_NEED_RX | UE_NEED_TX | UE_NEED_INTR,
    UDAV_BUFSZ,
    USBD_FORCE_SHORT_XFER | USBD_NO_COPY,
    UDAV_TX_TIMEOUT,
    5,
    0,
    0,
    "couldn't get endpoint %d\n",
    udav_devs,
    sizeof(udav_devs) / sizeof(udav_devs[0]),
    sizeof(udav_devs[0]),
    udav_attach_chip,
    udav_init_chip,
    udav_start_chip,
    udav_stop_chip,
    udav_setmulti_hook,
    nullptr,
    udav_encap,
    udav_rx_decode,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    udav_miibus_readreg,
    udav_miibus_writereg,
    udav_miibus_statchg,
    udav_ifmedia_change,
    udav_ifmedia_status,
};

namespace {

// Read-modify-write in two control requests, with no lock taken here. A failed read counts as 0,
// so the write then carries just the given bits.
inline void setbit(struct udav_softc* sc, int reg, uint8_t bits) {
    udav_csr_write1(sc, reg, (uint8_t)(udav_csr_read1(sc, reg) | bits));
}
inline void clrbit(struct udav_softc* sc, int reg, uint8_t bits) {
    udav_csr_write1(sc, reg, (uint8_t)(udav_csr_read1(sc, reg) & ~bits));
}

// Runs inside ue_attach, after the endpoints are known. The reset comes before the address is read
// from the chip, and a failed read ends the attach with EIO.
int udav_attach_chip(struct ue_softc* ue, uint8_t* enaddr) {
    struct udav_softc* sc = sc_of(ue);
    sc->udav_flags = ue->ue_flags;
    udav_reset(sc);
    if (udav_csr_read(sc, UDAV_PAR, enaddr, ETHER_ADDR_LEN) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(ue->ue_dev, "read MAC address failed\n");
        return EIO;
    }
    // Makes ue_attach set the link up for good and skip the MII attachment. Without it the link
    // gate would hold back every packet of a device that has no PHY to report a link.
    ue->ue_nophy = (sc->udav_flags & UDAV_NO_PHY) != 0;
    return 0;
}

// Called by ue_init before the transfers are allocated. It sets up address, loopback and discard
// bits but leaves the receiver off; udav_start_chip turns it on.
int udav_init_chip(struct ue_softc* ue) {
    struct udav_softc* sc = sc_of(ue);
    struct ifnet* ifp = ue_ifp(ue);
    udav_csr_write(sc, UDAV_PAR, CLLADDR(ifp->if_sadl), ETHER_ADDR_LEN);
    clrbit(sc, UDAV_NCR, UDAV_NCR_LBK1 | UDAV_NCR_LBK0);
    setbit(sc, UDAV_RCR, UDAV_RCR_DIS_LONG | UDAV_RCR_DIS_CRC);
    if (ifp->if_flags & IFF_PROMISC)
        setbit(sc, UDAV_RCR, UDAV_RCR_ALL | UDAV_RCR_PRMSC);
    else
        clrbit(sc, UDAV_RCR, UDAV_RCR_ALL | UDAV_RCR_PRMSC);
    return 0;
}

void udav_start_chip(struct ue_softc* ue) {
    struct udav_softc* sc = sc_of(ue);
    // The filter is programmed before the receiver is enabled, so no frame is judged by an old
    // table.
    udav_setmulti(sc);
    setbit(sc, UDAV_RCR, UDAV_RCR_RXEN);
    // GPIO 0 driven low powers the PHY up.
    setbit(sc, UDAV_GPCR, UDAV_GPCR_GEP_CNTL0);
    clrbit(sc, UDAV_GPR, UDAV_GPR_GEPIO0);
}

}  // namespace

// ---- Register access.

usbd_status udav_csr_read(struct udav_softc* sc, int offset, void* buf, int len) {
    // The register number travels in wIndex and wValue stays 0. On failure or on a dying device
    // ue_ctl zeroes buf, so callers never see stale bytes.
    return ue_ctl(&sc->ue, UT_READ_VENDOR_DEVICE, UDAV_REQ_REG_READ, 0, (uint16_t)offset, buf, (uint16_t)len);
}

usbd_status udav_csr_write(struct udav_softc* sc, int offset, const void* buf, int len) {
    return ue_ctl(&sc->ue, UT_WRITE_VENDOR_DEVICE, UDAV_REQ_REG_WRITE, 0, (uint16_t)offset, const_cast<void*>(buf),
                  (uint16_t)len);
}

uint8_t udav_csr_read1(struct udav_softc* sc, int offset) {
    uint8_t v = 0;
    // An error and a register that holds 0 look the same to the caller.
    return udav_csr_read(sc, offset, &v, 1) == USBD_NORMAL_COMPLETION ? v : 0;
}

usbd_status udav_csr_write1(struct udav_softc* sc, int offset, uint8_t v) {
    // The byte itself goes in wValue, so the request has no data stage.
    return ue_ctl(&sc->ue, UT_WRITE_VENDOR_DEVICE, UDAV_REQ_REG_WRITE1, v, (uint16_t)offset, nullptr, 0);
}

// Polls until the chip drops the reset bit, at most 1000 times with 10 us between reads, then
// waits another 10 ms. A failed read gives 0 and so ends the loop early, as does a device that
// starts dying meanwhile.
void udav_reset(struct udav_softc* sc) {
    if (ue_dying(&sc->ue)) return;
    clrbit(sc, UDAV_NCR, UDAV_NCR_EXT_PHY);
    setbit(sc, UDAV_NCR, UDAV_NCR_RST);
    for (int i = 0; i < UDAV_RESET_TRIES; i++) {
        if (!(udav_csr_read1(sc, UDAV_NCR) & UDAV_NCR_RST)) break;
        delay(10);
    }
    delay(10000);
}

// ---- PHY.

int udav_miibus_readreg(device_t dev, int phy, int reg) {
    // Answers for PHY 0 alone; other addresses read as 0.
    struct udav_softc* sc = static_cast<struct udav_softc*>(device_private(dev));
    if (ue_dying(&sc->ue) || phy != 0) return 0;
    // The lock covers the whole sequence, because address, command and data registers are shared
    // by reads and writes of the PHY.
    ue_mii_acquire(&sc->ue);
    // PHY register 1 gives 0x40 | 0x01 = 0x41; the mask keeps the register number to 5 bits.
    udav_csr_write1(sc, UDAV_EPAR, (uint8_t)(UDAV_EPAR_PHY_ADR0 | (reg & UDAV_EPAR_EROA_MASK)));
    // Writing 0x0C starts the read; clearing ERPRR then leaves 0x08, and only after that is the
    // data fetched.
    udav_csr_write1(sc, UDAV_EPCR, UDAV_EPCR_EPOS | UDAV_EPCR_ERPRR);
    clrbit(sc, UDAV_EPCR, UDAV_EPCR_ERPRR);
    uint8_t val[2] = {0, 0};
    if (!ue_dying(&sc->ue)) udav_csr_read(sc, UDAV_EPDRL, val, 2);
    ue_mii_release(&sc->ue);
    // The low byte comes first: 0x2D, 0x78 gives 0x782D.
    return val[0] | (val[1] << 8);
}

void udav_miibus_writereg(device_t dev, int phy, int reg, int data) {
    struct udav_softc* sc = static_cast<struct udav_softc*>(device_private(dev));
    if (ue_dying(&sc->ue) || phy != 0) return;
    ue_mii_acquire(&sc->ue);
    udav_csr_write1(sc, UDAV_EPAR, (uint8_t)(UDAV_EPAR_PHY_ADR0 | (reg & UDAV_EPAR_EROA_MASK)));
    const uint8_t val[2] = {(uint8_t)data, (uint8_t)(data >> 8)};
    // The data must be in place before the command below starts the write.
    udav_csr_write(sc, UDAV_EPDRL, val, 2);
    udav_csr_write1(sc, UDAV_EPCR, UDAV_EPCR_EPOS | UDAV_EPCR_ERPRW);
    clrbit(sc, UDAV_EPCR, UDAV_EPCR_ERPRW);
    ue_mii_release(&sc->ue);
}

// Installed as the MII status callback; this driver programs nothing when the link changes.
void udav_miibus_statchg(struct ifnet*) {}

int udav_ifmedia_change(struct ifnet* ifp) {
    struct ue_softc* ue = ue_from_ifp(ifp);
    if (ue_dying(ue)) return 0;
    // Link 0 makes ue_if_start hold packets and ue_tick_task poll the PHY again until the new
    // medium is active.
    ue->ue_link = 0;
    const int error = mii_mediachg(&ue->ue_mii);
    // ENXIO from the MII layer is not a failure here, just as in ue_init.
    return error == ENXIO ? 0 : error;
}

void udav_ifmedia_status(struct ifnet* ifp, struct ifmediareq* ifmr) {
    if (ue_dying(ue_from_ifp(ifp))) return;
    ether_mediastatus(ifp, ifmr);
}

// ---- Filter and framing.

void udav_setmulti(struct udav_softc* sc) {
    struct ue_softc* ue = &sc->ue;
    struct ifnet* ifp = ue_ifp(ue);
    if (ue_dying(ue)) return;
    // These devices run with the filter fully open, whatever the interface flags say.
    if (sc->udav_flags & UDAV_NO_PHY) {
        setbit(sc, UDAV_RCR, UDAV_RCR_ALL | UDAV_RCR_PRMSC);
        return;
    }
    if (ifp->if_flags & IFF_PROMISC) {
        setbit(sc, UDAV_RCR, UDAV_RCR_ALL | UDAV_RCR_PRMSC);
        return;
    }
    bool all = (ifp->if_flags & IFF_ALLMULTI) != 0;
    if (!all) {
        // The broadcast address's bit stays set.
        uint8_t hashes[8] = {0, 0, 0, 0, 0, 0, 0, 0x80};
        // The chip gets the table with just bit 63 (byte 7, 0x80) first; the complete one follows
        // once the list has been walked.
        udav_csr_write(sc, UDAV_MAR, hashes, sizeof hashes);
        // A false return means the table does not cover the whole list, and the code falls through
        // to accepting all multicast.
        all = !ue_multi_hash64(ue, [](const uint8_t* a) { return ether_crc32_le(a, ETHER_ADDR_LEN); }, hashes);
        if (!all) {
            clrbit(sc, UDAV_RCR, UDAV_RCR_ALL);
            udav_csr_write(sc, UDAV_MAR, hashes, sizeof hashes);
            return;
        }
    }
    // Reached both when all multicast was asked for and when the hash walk failed.
    ifp->if_flags |= IFF_ALLMULTI;
    setbit(sc, UDAV_RCR, UDAV_RCR_ALL);
    clrbit(sc, UDAV_RCR, UDAV_RCR_PRMSC);
}

int udav_encap(struct ue_softc* ue, struct mbuf* m, uint8_t* buf) {
    // Checked before copying, since ue_copy_pad has no bound of its own. With a 1536-byte buffer
    // the largest frame is 1534 bytes; for -1 ue_if_start drops the packet.
    if ((uint32_t)m->m_pkthdr.pktlen + UDAV_TX_HDR > ue->ue_bufsz) return -1;
    // A 42-byte frame is padded to 60, so the prefix is 0x3C 0x00 and the transfer 62 bytes long.
    const uint32_t len = ue_copy_pad(m, buf + UDAV_TX_HDR, UDAV_MIN_FRAME);
    buf[0] = (uint8_t)len;
    buf[1] = (uint8_t)(len >> 8);
    return (int)(len + UDAV_TX_HDR);
}

void udav_rx_frame(struct udav_softc* sc, const uint8_t* buf, uint32_t total) {
    struct ue_softc* ue = &sc->ue;
    // Also keeps the later total - UDAV_RX_HDR from wrapping below zero.
    if (total < UDAV_RX_HDR) {
        ue_rx_error(ue);
        return;
    }
    const uint8_t status = buf[0];
    const uint32_t len = (uint32_t)(buf[1] | (buf[2] << 8));
    // Tested before the error mask, which contains this bit too; the other way round a late
    // collision would be counted as an input error.
    if (status & UDAV_RSR_LCS) {
        ue_rx_collision(ue);
        return;
    }
    // A length past the bytes received would hand up what was never sent.
    if (len < ETHER_HDR_LEN || (status & UDAV_RSR_ERR) || len > total - UDAV_RX_HDR) {
        ue_rx_error(ue);
        return;
    }
    // The length includes the CRC, which is cut off: a transfer of 67 bytes with length 64 hands
    // up 60.
    ue_rx_frame(ue, buf + UDAV_RX_HDR, len - ETHER_CRC_LEN);
}

// ---- Autoconfiguration and hooks.

int udav_match(device_t, struct cfdata*, void* aux) {
    return ue_match(static_cast<struct usb_attach_arg*>(aux), &udav_ops);
}

void udav_attach(device_t, device_t self, void* aux) {
    struct udav_softc* sc = static_cast<struct udav_softc*>(device_private(self));
    ue_attach(&sc->ue, self, static_cast<struct usb_attach_arg*>(aux), &udav_ops);
    // After a failed attach there is no interface set up to hook into.
    if (!sc->ue.ue_attached) return;
    struct ifnet* ifp = ue_ifp(&sc->ue);
    // Replaces the hooks ue_attach installed by this driver's own entry points, which lead back to
    // the same shared functions.
    ifp->if_start = udav_start;
    ifp->if_ioctl = udav_ioctl;
    ifp->if_watchdog = udav_watchdog;
    ifp->if_init = udav_init;
    ifp->if_stop = udav_stop;
}

int udav_detach(device_t self, int flags) {
    return ue_detach(static_cast<struct ue_softc*>(device_private(self)), flags);
}

int udav_activate(device_t self, int act) {
    return ue_activate(static_cast<struct ue_softc*>(device_private(self)), act);
}

void udav_start(struct ifnet* ifp) { ue_if_start(ifp); }
int udav_init(struct ifnet* ifp) { return ue_if_init(ifp); }
void udav_stop(struct ifnet* ifp, int disable) { ue_if_stop(ifp, disable); }
int udav_ioctl(struct ifnet* ifp, u_long cmd, void* data) { return ue_if_ioctl(ifp, cmd, data); }
void udav_watchdog(struct ifnet* ifp) { ue_if_watchdog(ifp); }

// The private size is that of the whole udav_softc, although detach and activate use the same
// block as a ue_softc.
struct cfattach udav_ca = {
    "udav", {}, sizeof(struct udav_softc), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN, udav_match, udav_attach,
    udav_detach, udav_activate, nullptr, nullptr,
};
