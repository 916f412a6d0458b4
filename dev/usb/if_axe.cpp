// ASIX AX88172, AX88178 and AX88772 USB Ethernet adapters: every chip
// access is one vendor request named by a 16-bit command code; the
// AX88178/772 pack several received frames into one transfer behind
// 4-byte headers and want one on each transmitted frame.

#include "dev/usb/if_axereg.h"
#include "dev/usb/if_uether.h"
#include "dev/usb/usb.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include "net/if_dl.h"
#include "sys/device.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "sys/time.h"
#include <machine/cpu.h>

namespace {

// Drives ASIX USB Ethernet adapters through a table of hooks, axe_ops, that the shared ue layer
// calls; the attachment functions at the end only pass the device and that table on. Attaching
// picks the buffer size, finds the PHY, runs the chip's own start-up sequence and reads the
// station address and gap values. Register access goes through axe_cmd, with the MII lock held
// around each group of commands, so a routine holding the lock must release it before calling
// another that takes it. Sending and receiving leave the header work to axe_tx_frame and
// axe_rx_walk.
struct axe_type {
    struct usb_devno axe_dev;
    // Zero for an AX88172. A row with AX772B carries AX772 as well, so a test for AX772 covers
    // both.
    uint16_t axe_flags;
};

constexpr struct axe_type axe_devs[] = {
    {{0x07B8, 0x420A}, 0},             {{0x1189, 0x0893}, 0},
    {{0x05AC, 0x1402}, AX772},         {{0x0B95, 0x1720}, 0},
    {{0x0B95, 0x7720}, AX772},         {{0x0B95, 0x772A}, AX772},
    {{0x0B95, 0x772B}, AX772 | AX772B}, {{0x0B95, 0x7E2B}, AX772 | AX772B},
    {{0x0B95, 0x1780}, AX178},         {{0x0557, 0x2009}, 0},
    {{0x050D, 0x5055}, AX178},         {{0x08DD, 0x90FF}, 0},
    {{0x13B1, 0x0018}, AX772},         {{0x07AA, 0x0017}, 0},
    {{0x2001, 0x1A00}, 0},             {{0x2001, 0x3C05}, AX772},
    {{0x2001, 0x1A02}, AX772 | AX772B}, {{0x1631, 0x6200}, 0},
    {{0x04BB, 0x0930}, AX178},         {{0x04F1, 0x3008}, 0},
    {{0x17EF, 0x7203}, AX772 | AX772B}, {{0x077B, 0x2226}, 0},
    {{0x1737, 0x0039}, AX178},         {{0x0789, 0x0102}, AX178},
    {{0x0411, 0x006E}, AX178},         {{0x0411, 0x003D}, 0},
    {{0x0DB0, 0xA877}, AX772},         {{0x0846, 0x1040}, 0},
    {{0x1557, 0x7720}, AX772},         {{0x14EA, 0xAB11}, AX178},
    {{0x086E, 0x1920}, 0},             {{0x6189, 0x182D}, 0},
    {{0x0DF6, 0x061C}, AX178},
};
static_assert(sizeof(axe_devs) / sizeof(axe_devs[0]) == 33);
// Four bytes of ids and two of flags, with no padding; axe_ops passes this size along as the
// distance between rows.
static_assert(sizeof(axe_type) == 6);

struct axe_softc {
    // Must stay first: axe_sc() casts from this member to the whole structure, and the MII
    // callbacks read the device's private pointer as a ue_softc.
    struct ue_softc ue;
    uint8_t axe_phyaddrs[2];
    // The one PHY the MII callbacks answer for, worked out from axe_phyaddrs at attach.
    int axe_phyno;
    // Read from the chip once, at attach, and written back by axe_start_chip.
    uint8_t axe_ipgs[3];
};

axe_softc* axe_sc(struct ue_softc* ue) { return reinterpret_cast<axe_softc*>(ue); }
bool axe_framed(const struct ue_softc* ue) { return (ue->ue_flags & (AX178 | AX772)) != 0; }
bool axe_high_speed(const struct ue_softc* ue) { return ue->ue_udev->ud_speed == USB_SPEED_HIGH; }

// One command: the request, direction and length come from the code.
int axe_cmd(struct ue_softc* ue, int cmd, int index, int val, void* buf) {
    // A dying device counts as success and leaves buf untouched, so a reader then sees whatever it
    // put there beforehand.
    if (ue_dying(ue)) return 0;
    const uint8_t type = AXE_CMD_IS_WRITE(cmd) ? UT_WRITE_VENDOR_DEVICE : UT_READ_VENDOR_DEVICE;
    // AXE_CMD_READ_PHYID, 0x2019, becomes a read of request 0x19 with 2 bytes;
    // AXE_CMD_WRITE_MCAST, 0x8116, a write of request 0x16 with 8. Mind the order: this function
    // takes index before val, ue_ctl takes val first.
    const usbd_status err = ue_ctl(ue, type, static_cast<uint8_t>(AXE_CMD_CMD(cmd)), static_cast<uint16_t>(val),
                                   static_cast<uint16_t>(index), buf, static_cast<uint16_t>(AXE_CMD_LEN(cmd)));
    return err == USBD_NORMAL_COMPLETION ? 0 : -1;
}

// A command whose value is all it takes, and the wait after it.
struct axe_step {
    // The wait is in milliseconds; 0 goes straight on to the next step.
    uint16_t cmd, val, ms;
};

// Results are not looked at: a failed step neither stops the later ones nor skips its wait.
void axe_run(struct ue_softc* ue, const struct axe_step* steps, size_t n) {
    for (size_t k = 0; k < n; ++k) {
        axe_cmd(ue, steps[k].cmd, 0, steps[k].val, nullptr);
        if (steps[k].ms) usbd_delay_ms(ue->ue_udev, steps[k].ms);
    }
}

int axe_miibus_readreg(device_t dev, int phy, int reg) {
    struct ue_softc* ue = static_cast<struct ue_softc*>(device_private(dev));
    // A PHY other than the chosen one reads as 0 without a command being sent.
    if (ue_dying(ue) || phy != axe_sc(ue)->axe_phyno) return 0;
    uint8_t val[2] = {0, 0};
    ue_mii_acquire(ue);
    // Software mode has to bracket the PHY access, and hardware mode is restored even when the
    // access fails. One hold of the lock covers all three commands, so no other holder meets the
    // chip half-way.
    axe_cmd(ue, AXE_CMD_MII_OPMODE_SW, 0, 0, nullptr);
    const int err = axe_cmd(ue, AXE_CMD_MII_READ_REG, reg, phy, val);
    axe_cmd(ue, AXE_CMD_MII_OPMODE_HW, 0, 0, nullptr);
    ue_mii_release(ue);
    if (err) {
        aprint_error_dev(ue->ue_dev, "read PHY failed\n");
        return -1;
    }
    // Low byte first: the bytes 0x2D, 0x78 make 0x782D.
    int v = val[0] | val[1] << 8;
    // The embedded PHY claims an extended register set it does not have.
    if ((ue->ue_flags & AX772) && reg == MII_BMSR) v &= ~BMSR_EXTCAP;
    return v;
}

void axe_miibus_writereg(device_t dev, int phy, int reg, int val) {
    struct ue_softc* ue = static_cast<struct ue_softc*>(device_private(dev));
    if (ue_dying(ue) || phy != axe_sc(ue)->axe_phyno) return;
    uint8_t b[2] = {static_cast<uint8_t>(val), static_cast<uint8_t>(val >> 8)};
    ue_mii_acquire(ue);
    axe_cmd(ue, AXE_CMD_MII_OPMODE_SW, 0, 0, nullptr);
    const int err = axe_cmd(ue, AXE_CMD_MII_WRITE_REG, reg, phy, b);
    axe_cmd(ue, AXE_CMD_MII_OPMODE_HW, 0, 0, nullptr);
    ue_mii_release(ue);
    if (err) aprint_error_dev(ue->ue_dev, "write PHY failed\n");
}

void axe_miibus_statchg(struct ifnet* ifp) {
    struct ue_softc* ue = ue_from_ifp(ifp);
    const int active = ue->ue_mii.active_media;
    // The word is built whole from the active media, so nothing has to be read back from the chip
    // first.
    const uint16_t val =
        axe_medium_word(ue->ue_flags, IFM_SUBTYPE(active), (IFM_OPTIONS(active) & IFM_FDX) != 0);
    ue_mii_acquire(ue);
    const int err = ue_dying(ue) ? 0 : axe_cmd(ue, AXE_CMD_WRITE_MEDIA, 0, val, nullptr);
    ue_mii_release(ue);
    if (err) aprint_error_dev(ue->ue_dev, "media change failed\n");
}

void axe_setmulti(struct ue_softc* ue) {
    if (ue_dying(ue)) return;
    struct ifnet* ifp = ue_ifp(ue);
    uint8_t rx[2] = {0, 0}, table[8] = {};
    ue_mii_acquire(ue);
    // The word is read back to keep the bits axe_start_chip wrote; only the two filter bits are
    // cleared and decided anew. In promiscuous mode 0x0398 becomes 0x039B, because all-multicast
    // is set along with it.
    axe_cmd(ue, AXE_CMD_RXCTL_READ, 0, 0, rx);
    uint16_t rxmode = static_cast<uint16_t>((rx[0] | rx[1] << 8) & ~(AXE_RXCMD_ALLMULTI | AXE_RXCMD_PROMISC));
    bool all = false;
    if (ifp->if_flags & IFF_PROMISC) {
        rxmode |= AXE_RXCMD_PROMISC;
        all = true;
    } else if (!ue_multi_hash64(ue, [](const uint8_t* a) { return static_cast<uint32_t>(axe_mchash(a)); }, table)) {
        all = true;
    }
    if (all) {
        ifp->if_flags |= IFF_ALLMULTI;
        rxmode |= AXE_RXCMD_ALLMULTI;
    } else {
        // The table goes out only when it will be used, and before the control word, so that it is
        // in place by the time all-multicast is switched off.
        axe_cmd(ue, AXE_CMD_WRITE_MCAST, 0, 0, table);
    }
    axe_cmd(ue, AXE_CMD_RXCTL_WRITE, 0, rxmode, nullptr);
    ue_mii_release(ue);
}

// The AX88178's GPIO writes by EEPROM word 0x17, and for PHY mode 12 the
// PHY's own set-up; then the resets and the external PHY.
void axe_ax88178_init(struct ue_softc* ue) {
    // All ones is what axe_ax88178_gpio_plan takes for an unprogrammed word, so this start value
    // selects its default sequence if the device is dying and no read is made.
    uint8_t w[2] = {0xFF, 0xFF};
    axe_cmd(ue, AXE_CMD_SROM_WR_ENABLE, 0, 0, nullptr);
    axe_cmd(ue, AXE_CMD_SROM_READ, 0, AXE_EEPROM_GPIO_WORD, w);
    axe_cmd(ue, AXE_CMD_SROM_WR_DISABLE, 0, 0, nullptr);
    struct axe_gpio_step steps[AXE_GPIO_MAX_STEPS];
    bool mode12 = false;
    const int n = axe_ax88178_gpio_plan(static_cast<uint16_t>(w[0] | w[1] << 8), hz, steps, &mode12);
    for (int k = 0; k < n; ++k) {
        axe_cmd(ue, AXE_CMD_WRITE_GPIO, 0, steps[k].gpio, nullptr);
        usbd_delay_ms(ue->ue_udev, steps[k].delay_ms);
    }
    // The caller holds the MII lock and expects it held on return, since axe_attach_chip goes on
    // to issue commands and releases it at the end. Modes 13 and 14 share mode 12's GPIO writes
    // but do not come through here.
    if (mode12) {
        // The PHY routines take the MII lock themselves.
        ue_mii_release(ue);
        const int phy = axe_sc(ue)->axe_phyno;
        axe_miibus_writereg(ue->ue_dev, phy, 0x1F, 0x0005);
        axe_miibus_writereg(ue->ue_dev, phy, 0x0C, 0);
        const int v = axe_miibus_readreg(ue->ue_dev, phy, 0x01);
        axe_miibus_writereg(ue->ue_dev, phy, 0x01, v | 0x0080);
        axe_miibus_writereg(ue->ue_dev, phy, 0x1F, 0);
        ue_mii_acquire(ue);
    }
    // The last step clears the receive control word, enable bit included, so reception stays off
    // until axe_start_chip writes it.
    static constexpr struct axe_step kResets[] = {
        {AXE_CMD_SW_RESET_REG, 0x00, 150}, {AXE_CMD_SW_RESET_REG, 0x48, 150}, {AXE_CMD_SW_PHY_SELECT, 0, 10},
        {AXE_CMD_RXCTL_WRITE, 0, 0}};
    axe_run(ue, kResets, sizeof kResets / sizeof kResets[0]);
}

// The AX88772's embedded PHY comes out of reset only through this sequence.
void axe_ax88772_init(struct ue_softc* ue) {
    static constexpr struct axe_step kEmbedded[] = {
        {AXE_CMD_WRITE_GPIO, 0xB0, 40},      {AXE_CMD_SW_PHY_SELECT, 1, 10},   {AXE_CMD_SW_RESET_REG, 0x00, 60},
        {AXE_CMD_SW_RESET_REG, 0x48, 150}, {AXE_CMD_SW_RESET_REG, 0x08, 0}, {AXE_CMD_SW_RESET_REG, 0x28, 150},
        {AXE_CMD_RXCTL_WRITE, 0, 0}};
    static constexpr struct axe_step kExternal[] = {
        {AXE_CMD_WRITE_GPIO, 0xB0, 40}, {AXE_CMD_SW_PHY_SELECT, 0, 10}, {AXE_CMD_SW_RESET_REG, 0x48, 150},
        {AXE_CMD_RXCTL_WRITE, 0, 0}};
    // Needs axe_phyno to be set already. A second address byte of 0x10, for instance, gives PHY
    // 0x10 and the embedded sequence; any other number takes the external one.
    if (axe_sc(ue)->axe_phyno == AXE_EMBEDDED_PHY) axe_run(ue, kEmbedded, sizeof kEmbedded / sizeof kEmbedded[0]);
    else axe_run(ue, kExternal, sizeof kExternal / sizeof kExternal[0]);
}

int axe_attach_chip(struct ue_softc* ue, uint8_t* enaddr) {
    axe_softc* sc = axe_sc(ue);
    // Replaces the default size from axe_ops. At high speed the 16384 bytes match the
    // AXE_178_RXCMD_MFB_16384 setting that axe_rxctl_base picks for chips without AX772B.
    if (axe_framed(ue)) ue->ue_bufsz = axe_high_speed(ue) ? AXE_178_MAX_BUFSZ : AXE_178_MIN_BUFSZ;
    else ue->ue_bufsz = AXE_172_BUFSZ;
    ue_mii_acquire(ue);
    axe_cmd(ue, AXE_CMD_READ_PHYID, 0, 0, sc->axe_phyaddrs);
    // Has to come before the chip set-up below, which chooses its sequence or addresses the PHY by
    // this number.
    sc->axe_phyno = axe_phyno(sc->axe_phyaddrs);
    if (ue->ue_flags & AX178) axe_ax88178_init(ue);
    else if (ue->ue_flags & AX772) axe_ax88772_init(ue);
    axe_cmd(ue, axe_framed(ue) ? AXE_178_CMD_READ_NODEID : AXE_172_CMD_READ_NODEID, 0, 0, enaddr);
    axe_cmd(ue, AXE_CMD_READ_IPG012, 0, 0, sc->axe_ipgs);
    ue_mii_release(ue);
    // Frames of the VLAN-tagged size.
    ue->ue_ec.ec_capabilities = ETHERCAP_VLAN_MTU;
    return 0;
}

void axe_reset(struct ue_softc* ue) {
    if (ue_dying(ue)) return;
    // Nothing to do but let the chip settle.
    delay(1000);
}

int axe_init_chip(struct ue_softc* ue) {
    axe_reset(ue);
    // The interface's current address is written, so one changed since attach takes effect at the
    // next init. The AX88172 gets no such write.
    if (axe_framed(ue)) {
        ue_mii_acquire(ue);
        uint8_t enaddr[ETHER_ADDR_LEN];
        memcpy(enaddr, CLLADDR(ue_ifp(ue)->if_sadl), ETHER_ADDR_LEN);
        axe_cmd(ue, AXE_178_CMD_WRITE_NODEID, 0, 0, enaddr);
        ue_mii_release(ue);
    }
    return 0;
}

void axe_start_chip(struct ue_softc* ue) {
    axe_softc* sc = axe_sc(ue);
    struct ifnet* ifp = ue_ifp(ue);
    ue_mii_acquire(ue);
    if (axe_framed(ue)) {
        // One command carries all three values here: the first in the low byte of val, the second
        // in its high byte, the third as the index. The AX88172 takes a command for each.
        axe_cmd(ue, AXE_CMD_WRITE_IPG0, sc->axe_ipgs[2], sc->axe_ipgs[0] | sc->axe_ipgs[1] << 8, nullptr);
    } else {
        axe_cmd(ue, AXE_CMD_WRITE_IPG0, 0, sc->axe_ipgs[0], nullptr);
        axe_cmd(ue, AXE_CMD_WRITE_IPG1, 0, sc->axe_ipgs[1], nullptr);
        axe_cmd(ue, AXE_CMD_WRITE_IPG2, 0, sc->axe_ipgs[2], nullptr);
    }
    // Written whole and before axe_setmulti, which reads the word back and changes only its filter
    // bits.
    uint16_t rxmode = axe_rxctl_base(ue->ue_flags, axe_high_speed(ue));
    if (ifp->if_flags & IFF_PROMISC) rxmode |= AXE_RXCMD_PROMISC;
    if (ifp->if_flags & IFF_BROADCAST) rxmode |= AXE_RXCMD_BROADCAST;
    axe_cmd(ue, AXE_CMD_RXCTL_WRITE, 0, rxmode, nullptr);
    ue_mii_release(ue);
    // Comes after the release because axe_setmulti takes the MII lock itself.
    axe_setmulti(ue);
}

void axe_stop_chip(struct ue_softc* ue) { axe_reset(ue); }

int axe_encap(struct ue_softc* ue, struct mbuf* m, uint8_t* buf) {
    const size_t len = static_cast<size_t>(m->m_pkthdr.pktlen);
    // The AX88172 sends the bare frame, so the length returned is the frame's own.
    if (!axe_framed(ue)) {
        if (len > ue->ue_bufsz) return -1;
        m_copydata(m, 0, static_cast<int>(len), buf);
        return static_cast<int>(len);
    }
    const unsigned maxpacket = axe_high_speed(ue) ? 512 : 64;
    const size_t total = axe_tx_length(len, true, maxpacket);
    // Both limits are checked before anything is written to buf: the header's length field has 11
    // bits, and the total includes any closing empty header. With a 2048-byte buffer at full
    // speed, a 2044-byte frame plus header makes 2048, a multiple of 64, so the total grows to
    // 2052 and the frame is refused.
    if (len > AXE_HDR_LEN_MASK || total > ue->ue_bufsz) return -1;
    m_copydata(m, 0, static_cast<int>(len), buf + AXE_HDR_LEN);
    axe_tx_frame(buf, len, maxpacket);
    return static_cast<int>(total);
}

// A received frame goes into a cluster 2 bytes in, for the IP header's alignment.
constexpr size_t kRxMaxFrame = MCLBYTES - 2;

// Always returns true, so the walk ends early only at a bad header. The frame pointer lies inside
// the transfer buffer.
bool axe_rx_sink(void* ctx, const uint8_t* frame, size_t len) {
    ue_rx_frame(static_cast<struct ue_softc*>(ctx), frame, static_cast<uint32_t>(len));
    return true;
}

void axe_rx_decode(struct ue_softc* ue, uint8_t* buf, uint32_t len) {
    const struct axe_rx_result r = axe_rx_walk(buf, len, axe_framed(ue), kRxMaxFrame, axe_rx_sink, ue);
    // One transfer can hold several errors, and each is reported by a call of its own.
    for (unsigned k = 0; k < r.ierrors; ++k) ue_rx_error(ue);
}

// There is no setpromisc hook: axe_start_chip and axe_setmulti both work the promiscuous bit out
// from the interface flags. The bufsz here is only the starting value that axe_attach_chip
// replaces.
const struct ue_ops axe_ops = {
    .name = "axe",
    .flags = UE_APRINT | UE_HAS_PHY | UE_TX_FREE_NOW | UE_TX_STOP_DIRECT | UE_TX_SILENT | UE_RX_NOCOUNT |
             UE_RX_PERFRAME | UE_LINK_SET1 | UE_DETACH_WAIT | UE_INIT_STOPS | UE_IFHOOKS,
    .need_eps = 0,
    .bufsz = AXE_172_BUFSZ,
    .tx_xflags = USBD_FORCE_SHORT_XFER | USBD_NO_COPY,
    .tx_timeout = 10000,
    .watchdog = 5,
    .intr_len = 0,
    .intr_ival = 0,
    .ep_msg = "couldn't get ep %d\n",
    .devs = axe_devs,
    .ndevs = sizeof(axe_devs) / sizeof(axe_devs[0]),
    .devsz = sizeof(axe_devs[0]),
    .attach_chip = axe_attach_chip,
    .init_chip = axe_init_chip,
    .start_chip = axe_start_chip,
    .stop_chip = axe_stop_chip,
    .setmulti = axe_setmulti,
    .setpromisc = nullptr,
    .encap = axe_encap,
    .rx_decode = axe_rx_decode,
    .intr_packet = nullptr,
    .tick = nullptr,
    .mcast_reset = nullptr,
    .ifattach = nullptr,
    .ifdetach = nullptr,
    .miibus_readreg = axe_miibus_readreg,
    .miibus_writereg = axe_miibus_writereg,
    .miibus_statchg = axe_miibus_statchg,
    .ifmedia_change = nullptr,
    .ifmedia_status = nullptr,
};

}  // namespace

int axe_match(device_t, struct cfdata*, void* aux) {
    return ue_match(static_cast<struct usb_attach_arg*>(aux), &axe_ops);
}

void axe_attach(device_t, device_t self, void* aux) {
    // The private memory is not allocated here; axe_ca gives its size, and DEVF_PRIV_ALLOC asks
    // for it to be provided.
    axe_softc* sc = static_cast<axe_softc*>(device_private(self));
    ue_attach(&sc->ue, self, static_cast<struct usb_attach_arg*>(aux), &axe_ops);
}

int axe_detach(device_t self, int flags) {
    return ue_detach(&static_cast<axe_softc*>(device_private(self))->ue, flags);
}

int axe_activate(device_t self, int act) {
    return ue_activate(&static_cast<axe_softc*>(device_private(self))->ue, act);
}

// The size must be that of axe_softc, not ue_softc, or the fields after the ue part would lie
// outside the allocation.
struct cfattach axe_ca = {
    "axe", {}, sizeof(axe_softc), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN, axe_match, axe_attach, axe_detach,
    axe_activate, nullptr, nullptr,
};
