// ADMtek AN986/AN8511/ADM8515 USB Ethernet adapters.

#include "dev/usb/if_auereg.h"

#include "dev/usb/if_uether.h"
#include "dev/usb/usbdi_util.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "sys/device.h"
#include "sys/kthread.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

#include <machine/cpu.h>  // delay

// Supplies the chip-specific half of a USB Ethernet driver: aue_ops hands the shared ue_ layer the
// device table below and the callbacks that reset the chip, frame packets, set filters and reach
// the PHY. Chip access goes through small register helpers built on vendor control requests, and
// the per-device flags select extra steps in reset and link handling. Received buffers lose their
// trailer in aue_rx_decode, while outgoing ones gain a length prefix in aue_encap. Multicast
// changes take a detour: aue_mcast_reset only wakes a thread, which then reinitialises the
// interface and rewrites the filter. That thread must exist before the shared attach and be gone
// before the shared detach.
const struct aue_type aue_devs[] = {
    {{0x0506, 0x4601}, AUE_FLAG_PII},  // 3Com HomeConnect 3C460B
    {{0x07B8, 0x110C}, AUE_FLAG_PNA | AUE_FLAG_PII},  // AboCom Systems XX1
    {{0x07B8, 0x200C}, AUE_FLAG_PII},  // AboCom Systems XX2
    {{0x07B8, 0x4002}, AUE_FLAG_LSYS},  // AboCom Systems UFE1000 Fast Ethernet Adapter
    {{0x07B8, 0x4004}, AUE_FLAG_PNA},  // AboCom Systems XX4
    {{0x07B8, 0x4007}, AUE_FLAG_PNA},  // AboCom Systems XX5
    {{0x07B8, 0x400B}, AUE_FLAG_PII},  // AboCom Systems XX6
    {{0x07B8, 0x400C}, AUE_FLAG_PII},  // AboCom Systems XX7
    {{0x07B8, 0x4102}, AUE_FLAG_PII},  // AboCom Systems XX8
    {{0x07B8, 0x4104}, AUE_FLAG_PNA},  // AboCom Systems XX9
    {{0x07B8, 0xABC1}, 0},  // AboCom Systems XX10
    {{0x07B8, 0x4003}, 0},  // AboCom Systems 1/10/100 ethernet adapter
    {{0x083A, 0x1046}, 0},  // Accton Technology USB320-EC Ethernet Adapter
    {{0x083A, 0x5046}, AUE_FLAG_PII},  // Accton Technology SpeedStream Ethernet Adapter
    {{0x07A6, 0x0986}, AUE_FLAG_PNA},  // ADMtek AN986 USB Ethernet
    {{0x07A6, 0x8511}, AUE_FLAG_PII},  // ADMtek AN8511 USB Ethernet
    {{0x07A6, 0x8513}, AUE_FLAG_PII},  // ADMtek AN8513 Ethernet
    {{0x07A6, 0x8515}, AUE_FLAG_PII},  // ADMtek ADM8515 USB 2.0 Ethernet
    {{0x3334, 0x1701}, AUE_FLAG_PII},  // AEI AEI USB to Lan adapter
    {{0x050D, 0x0121}, AUE_FLAG_PII},  // Belkin Components USB to LAN Converter
    {{0x08DD, 0x0986}, 0},  // Billionton Systems USB100N 10/100 FastEthernet Adapter
    {{0x08DD, 0x0987}, AUE_FLAG_PNA},  // Billionton Systems USB100LP
    {{0x08DD, 0x0988}, 0},  // Billionton Systems USB100EL
    {{0x08DD, 0x8511}, AUE_FLAG_PII},  // Billionton Systems USBE100
    {{0x049F, 0x8511}, AUE_FLAG_PII},  // Compaq HNE-200 USB Ethernet adapter
    {{0x07AA, 0x0004}, 0},  // Corega FEther USB-TX
    {{0x07AA, 0x000D}, AUE_FLAG_PII},  // Corega FEther USB-TXS
    {{0x2001, 0x200C}, AUE_FLAG_LSYS | AUE_FLAG_PII},  // D-Link 10/100 ethernet adapter
    {{0x2001, 0x4001}, AUE_FLAG_LSYS},  // D-Link 10/100 ethernet adapter
    {{0x2001, 0x4002}, AUE_FLAG_LSYS},  // D-Link 10/100 ethernet adapter
    {{0x2001, 0x4003}, AUE_FLAG_PNA},  // D-Link 1/10/100 ethernet adapter
    {{0x2001, 0x400B}, AUE_FLAG_LSYS | AUE_FLAG_PII},  // D-Link 10/100 ethernet adapter
    {{0x2001, 0x4102}, AUE_FLAG_LSYS | AUE_FLAG_PII},  // D-Link 10/100 ethernet adapter
    {{0x2001, 0xABC1}, 0},  // D-Link 10/100 ethernet adapter
    {{0x056E, 0x200C}, 0},  // Elecom LD-USB/TX
    {{0x056E, 0x4002}, AUE_FLAG_LSYS},  // Elecom LD-USB/TX
    {{0x056E, 0x400B}, 0},  // Elecom LD-USB/TX
    {{0x056E, 0xABC1}, AUE_FLAG_LSYS},  // Elecom LD-USB/TX
    {{0x056E, 0x4005}, AUE_FLAG_PII},  // Elecom LD-USBL/TX
    {{0x05CC, 0x3000}, 0},  // ELSA Microlink USB2Ethernet
    {{0x0E66, 0x400C}, AUE_FLAG_PII},  // Hawking 10/100 USB Ethernet
    {{0x03F0, 0x811C}, AUE_FLAG_PII},  // Hewlett Packard Ethernet HN210E
    {{0x04BB, 0x0904}, 0},  // I-O Data USB ET/TX
    {{0x04BB, 0x0913}, AUE_FLAG_PII},  // I-O Data USB ET/TX-S
    {{0x04BB, 0x092A}, AUE_FLAG_PII},  // I-O Data ETX-US2
    {{0x0951, 0x000A}, 0},  // Kingston Technology KNU101TX USB Ethernet
    {{0x066B, 0x200C}, AUE_FLAG_LSYS | AUE_FLAG_PII},  // Linksys USB10TX
    {{0x066B, 0x2202}, AUE_FLAG_LSYS},  // Linksys USB10T Ethernet
    {{0x066B, 0x2203}, AUE_FLAG_LSYS},  // Linksys USB100TX Ethernet
    {{0x066B, 0x2204}, AUE_FLAG_LSYS | AUE_FLAG_PNA},  // Linksys USB100H1 Ethernet/HPNA
    {{0x066B, 0x2206}, AUE_FLAG_LSYS},  // Linksys USB10TA Ethernet
    {{0x066B, 0x400B}, AUE_FLAG_LSYS | AUE_FLAG_PII},  // Linksys USB10TX
    {{0x0411, 0x0001}, 0},  // Melco LUA-TX Ethernet
    {{0x0411, 0x0005}, 0},  // Melco LUA-TX Ethernet
    {{0x0411, 0x0009}, AUE_FLAG_PII},  // Melco LUA2-TX Ethernet
    {{0x045E, 0x007A}, AUE_FLAG_PII},  // Microsoft 10/100 USB NIC
    {{0x0846, 0x1020}, AUE_FLAG_PII},  // BayNETGEAR 10/100 Ethernet
    {{0x067C, 0x1001}, AUE_FLAG_PII},  // Siemens SpeedStream USB
    {{0x08D1, 0x0003}, AUE_FLAG_PII},  // SmartBridges smartNIC 2 PnP Adapter
    {{0x0707, 0x0200}, 0},  // Standard Microsystems 10/100 ethernet adapter
    {{0x0707, 0x0201}, AUE_FLAG_PII},  // Standard Microsystems EZ Connect USB Ethernet Adapter
    {{0x15E8, 0x9100}, 0},  // SOHOware 10/100 USB Ethernet
};
const unsigned aue_ndevs = sizeof aue_devs / sizeof aue_devs[0];

// The ID pair alone does not decide: the same vendor and product is accepted when the device class
// is 0 and turned away for any other class.
bool aue_refused(uint16_t vendor, uint16_t product, uint8_t device_class) {
    return vendor == AUE_BELKIN_VENDOR && product == AUE_BELKIN_PRODUCT && device_class != 0;
}

// Keeps the low 6 bits of the CRC, giving a bucket from 0 to 63 that matches the 64 bits of the
// 8-byte table written by aue_setmulti.
unsigned aue_mchash(const uint8_t* addr) { return ether_crc32_le(addr, ETHER_ADDR_LEN) & 0x3F; }

// The frame, its CRC, then length (2 bytes), status and a reserved byte.
int aue_rx_frame_len(const uint8_t* buf, uint32_t total) {
    // The trailer is 8 bytes, so a total of 8 or less holds no frame data. With total 72 the frame
    // is bytes 0 to 63, the CRC 64 to 67, the length 68 and 69, and the status byte 70. The size
    // test must come before the status read, because total - 2 would wrap for totals below 2.
    if (total <= 8 || total > AUE_BUFSZ) return -1;
    if (buf[total - 2] & AUE_RXSTAT_ERRORS) return -1;
    return (int)(total - 8);
}

// Sets up the handshake between those who request a filter update, the worker thread and detach.
// All three flags are guarded by the lock: pending is a request, closing asks the thread to leave,
// and done is the thread's answer.
void aue_mcsync_init(struct aue_mcsync* s) {
    mutex_init(&s->lock, MUTEX_DRIVER, SPL_NET);
    cv_init(&s->work, "auemc");
    cv_init(&s->closed, "auemccl");
    mutex_enter(&s->lock);
    s->closing = 0;
    s->pending = 0;
    s->done = 0;
    mutex_exit(&s->lock);
}

// Valid only once nobody can use the lock or wait on either condition; aue_detach ensures the
// worker has left by calling aue_mcsync_close first.
void aue_mcsync_destroy(struct aue_mcsync* s) {
    cv_destroy(&s->closed);
    cv_destroy(&s->work);
    mutex_destroy(&s->lock);
}

void aue_mcsync_wake(struct aue_mcsync* s) {
    mutex_enter(&s->lock);
    // A flag rather than a counter, so several wakes before the worker gets round to them collapse
    // into one pass. A wake that comes while the worker is busy is not lost, since the flag is
    // tested before the next wait.
    s->pending = 1;
    cv_signal(&s->work);
    mutex_exit(&s->lock);
}

// Blocks the worker until there is a request or a shutdown, and returns false on shutdown. Closing
// wins over a pending request, so work queued just before close is dropped.
bool aue_mcsync_next(struct aue_mcsync* s) {
    mutex_enter(&s->lock);
    while (!s->closing && !s->pending) cv_wait(&s->work, &s->lock);
    // Cleared before the work is done, not after, so a request arriving during the update triggers
    // another pass.
    s->pending = 0;
    const bool go = !s->closing;
    mutex_exit(&s->lock);
    return go;
}

// The worker's last use of the shared state. Once done is set and the lock released,
// aue_mcsync_close can return and its caller may destroy the lock, so the thread must not touch
// the structure afterwards.
void aue_mcsync_exit(struct aue_mcsync* s) {
    mutex_enter(&s->lock);
    s->done = 1;
    cv_signal(&s->closed);
    mutex_exit(&s->lock);
}

// Sleeps until the worker has acknowledged. Only aue_mcsync_exit sets done, so calling this
// without a running worker would wait forever; aue_mc_running guards against that.
void aue_mcsync_close(struct aue_mcsync* s) {
    mutex_enter(&s->lock);
    s->closing = 1;
    cv_signal(&s->work);
    while (!s->done) cv_wait(&s->closed, &s->lock);
    mutex_exit(&s->lock);
}

namespace {

// The cast is valid only while the ue_softc is the first member of aue_softc, so that both share
// one address.
struct aue_softc* aue_of(struct ue_softc* sc) { return reinterpret_cast<struct aue_softc*>(sc); }

// A failed transfer yields 0, which the caller cannot tell from a register that holds 0.
uint8_t aue_csr_read_1(struct ue_softc* sc, int reg) {
    uint8_t v = 0;
    if (ue_ctl(sc, UT_READ_VENDOR_DEVICE, AUE_UR_READREG, 0, (uint16_t)reg, &v, 1) != USBD_NORMAL_COMPLETION) return 0;
    return v;
}

uint16_t aue_csr_read_2(struct ue_softc* sc, int reg) {
    uint8_t v[2] = {0, 0};
    if (ue_ctl(sc, UT_READ_VENDOR_DEVICE, AUE_UR_READREG, 0, (uint16_t)reg, v, 2) != USBD_NORMAL_COMPLETION) return 0;
    // Registers are little-endian on the wire: bytes 0x34, 0x12 become 0x1234.
    return (uint16_t)(v[0] | v[1] << 8);
}

int aue_csr_write_1(struct ue_softc* sc, int reg, uint8_t val) {
    uint8_t v = val;
    // The value travels twice, as the request's value field and as the data byte, with the
    // register number as the index.
    return ue_ctl(sc, UT_WRITE_VENDOR_DEVICE, AUE_UR_WRITEREG, val, (uint16_t)reg, &v, 1) == USBD_NORMAL_COMPLETION ? 0
                                                                                                                 : -1;
}

int aue_csr_write_2(struct ue_softc* sc, int reg, uint16_t val) {
    // Split by hand, low byte first, so the result does not depend on the host's byte order.
    uint8_t v[2] = {(uint8_t)val, (uint8_t)(val >> 8)};
    return ue_ctl(sc, UT_WRITE_VENDOR_DEVICE, AUE_UR_WRITEREG, val, (uint16_t)reg, v, 2) == USBD_NORMAL_COMPLETION ? 0
                                                                                                                : -1;
}

// Read-modify-write over two separate control transfers, so another writer of the same register
// could slip in between. The link-change path holds the MII lock around its calls.
void aue_setbit(struct ue_softc* sc, int reg, uint8_t bits) { aue_csr_write_1(sc, reg, aue_csr_read_1(sc, reg) | bits); }
void aue_clrbit(struct ue_softc* sc, int reg, uint8_t bits) {
    aue_csr_write_1(sc, reg, aue_csr_read_1(sc, reg) & (uint8_t)~bits);
}

// Polls a register until the bits are set (or, with `clear`, gone).
bool aue_poll(struct ue_softc* sc, int reg, uint8_t bits, bool clear) {
    // Bounded by a number of attempts, not by time; each attempt costs one control transfer. When
    // several bits are given, a wait for set ends as soon as one of them appears, while a wait for
    // clear needs all of them gone.
    for (int i = 0; i < AUE_TIMEOUT; i++) {
        const uint8_t v = aue_csr_read_1(sc, reg);
        if (clear ? (v & bits) == 0 : (v & bits) != 0) return true;
    }
    return false;
}

// Resets the MAC, then programs the GPIO pins and, for AUE_FLAG_PII devices, three more registers.
// A reset that never completes is only reported, and the remaining steps still run.
void aue_reset(struct ue_softc* sc) {
    aue_setbit(sc, AUE_CTL1, AUE_CTL1_RESETMAC);
    if (!aue_poll(sc, AUE_CTL1, AUE_CTL1_RESETMAC, true)) printf("%s: reset failed\n", device_xname(sc->ue_dev));
    // The select value depends on the board, so a wrong AUE_FLAG_LSYS in the device table changes
    // what is written here.
    aue_csr_write_1(sc, AUE_GPIO0, (sc->ue_flags & AUE_FLAG_LSYS) ? AUE_GPIO_SEL1 : AUE_GPIO_SEL0);
    aue_csr_write_1(sc, AUE_GPIO0, AUE_GPIO_OUT);
    if (sc->ue_flags & AUE_FLAG_PII) {
        aue_csr_write_1(sc, AUE_REG_1D, 0x00);
        aue_csr_write_1(sc, AUE_REG_7B, 0x02);
        aue_csr_write_1(sc, AUE_REG_81, 0x02);
    }
    // Gives the chip 10 ms to settle before anyone touches it again.
    delay(10000);
}

// The address has to be in place before the read command starts the cycle, and the data register
// is read after the done bit has been polled for. A timeout is logged, and whatever the data
// register holds is returned.
uint16_t aue_eeprom_word(struct ue_softc* sc, int addr) {
    aue_csr_write_1(sc, AUE_EE_REG, (uint8_t)addr);
    aue_csr_write_1(sc, AUE_EE_CTL, AUE_EECTL_READ);
    if (!aue_poll(sc, AUE_EE_CTL, AUE_EECTL_DONE, false))
        printf("%s: EEPROM read timed out\n", device_xname(sc->ue_dev));
    return aue_csr_read_2(sc, AUE_EE_DATA);
}

int aue_attach_chip(struct ue_softc* sc, uint8_t* enaddr) {
    aue_reset(sc);
    // Three 16-bit words hold the six address bytes, low byte first: a word 0 of 0x1100 gives
    // enaddr[0] = 0x00 and enaddr[1] = 0x11.
    for (int w = 0; w < 3; w++) {
        const uint16_t v = aue_eeprom_word(sc, w);
        enaddr[2 * w] = (uint8_t)v;
        enaddr[2 * w + 1] = (uint8_t)(v >> 8);
    }
    return 0;
}

int aue_miibus_readreg(device_t dev, int phy, int reg) {
    struct ue_softc* sc = static_cast<struct ue_softc*>(device_private(dev));
    if (ue_dying(sc)) return 0;
    // Address, control and data registers form one multi-step transaction, so the lock is held
    // from the first write to the final read; otherwise two PHY accesses could mix their
    // registers.
    ue_mii_acquire(sc);
    aue_csr_write_1(sc, AUE_PHY_ADDR, (uint8_t)phy);
    aue_csr_write_1(sc, AUE_PHY_CTL, (uint8_t)(reg | AUE_PHYCTL_READ));
    if (!aue_poll(sc, AUE_PHY_CTL, AUE_PHYCTL_DONE, false)) printf("%s: MII read timed out\n", device_xname(dev));
    const int val = aue_csr_read_2(sc, AUE_PHY_DATA);
    ue_mii_release(sc);
    return val;
}

void aue_miibus_writereg(device_t dev, int phy, int reg, int val) {
    struct ue_softc* sc = static_cast<struct ue_softc*>(device_private(dev));
    if (ue_dying(sc)) return;
    ue_mii_acquire(sc);
    // Data and PHY address are loaded first because the control write carrying the write bit comes
    // last and starts the cycle.
    aue_csr_write_2(sc, AUE_PHY_DATA, (uint16_t)val);
    aue_csr_write_1(sc, AUE_PHY_ADDR, (uint8_t)phy);
    aue_csr_write_1(sc, AUE_PHY_CTL, (uint8_t)(reg | AUE_PHYCTL_WRITE));
    if (!aue_poll(sc, AUE_PHY_CTL, AUE_PHYCTL_DONE, false)) printf("%s: MII read timed out\n", device_xname(dev));
    ue_mii_release(sc);
}

void aue_miibus_statchg(struct ifnet* ifp) {
    struct ue_softc* sc = ue_from_ifp(ifp);
    const int media = sc->ue_mii.active_media;
    ue_mii_acquire(sc);
    // Receiver and transmitter stay off while speed and duplex change, and are enabled again once
    // both match the negotiated media.
    aue_clrbit(sc, AUE_CTL0, AUE_CTL0_RX_ENB | AUE_CTL0_TX_ENB);
    if (IFM_SUBTYPE(media) == IFM_100_TX)
        aue_setbit(sc, AUE_CTL1, AUE_CTL1_SPEEDSEL);
    else
        aue_clrbit(sc, AUE_CTL1, AUE_CTL1_SPEEDSEL);
    if ((media & IFM_GMASK) == IFM_FDX)
        aue_setbit(sc, AUE_CTL1, AUE_CTL1_DUPLEX);
    else
        aue_clrbit(sc, AUE_CTL1, AUE_CTL1_DUPLEX);
    aue_setbit(sc, AUE_CTL0, AUE_CTL0_RX_ENB | AUE_CTL0_TX_ENB);
    ue_mii_release(sc);
    // The callbacks take the lock themselves.
    if (!ue_dying(sc) && (sc->ue_flags & AUE_FLAG_LSYS)) {
        // Sets one bit in a PHY register and keeps the others. It has to follow the release above,
        // because both accessors acquire the same lock.
        const int v = aue_miibus_readreg(sc->ue_dev, 0, AUE_PHY_1B);
        aue_miibus_writereg(sc->ue_dev, 0, AUE_PHY_1B, v | 0x0004);
    }
}

int aue_ifmedia_upd(struct ifnet* ifp) {
    struct ue_softc* sc = ue_from_ifp(ifp);
    if (ue_dying(sc)) return 0;
    sc->ue_link = 0;
    const int rc = mii_mediachg(&sc->ue_mii);
    // ENXIO from the MII layer counts as success; other results are passed on unchanged.
    return rc == ENXIO ? 0 : rc;
}

// Adapts aue_mchash to the callback type that ue_multi_hash64 takes.
uint32_t aue_hash(const uint8_t* addr) { return aue_mchash(addr); }

// Chooses between the hash filter and accepting all multicast. Promiscuous mode skips the hash,
// and so does a false result from ue_multi_hash64; both end in the all-multicast setting at the
// bottom.
void aue_setmulti(struct ue_softc* sc) {
    struct ifnet* ifp = ue_ifp(sc);
    if ((ifp->if_flags & IFF_PROMISC) == 0) {
        aue_clrbit(sc, AUE_CTL0, AUE_CTL0_ALLMULTI);
        uint8_t table[8] = {};
        if (ue_multi_hash64(sc, aue_hash, table)) {
            // Spreads the 64 filter bits over eight consecutive registers, one byte each. An empty
            // table is written too, which clears buckets left from an earlier list.
            for (int i = 0; i < 8; i++) aue_csr_write_1(sc, AUE_MAR0 + i, table[i]);
            return;
        }
    }
    ifp->if_flags |= IFF_ALLMULTI;
    aue_setbit(sc, AUE_CTL0, AUE_CTL0_ALLMULTI);
}

void aue_setpromisc(struct ue_softc* sc) {
    if (ue_ifp(sc)->if_flags & IFF_PROMISC)
        aue_setbit(sc, AUE_CTL2, AUE_CTL2_RX_PROMISC);
    else
        aue_clrbit(sc, AUE_CTL2, AUE_CTL2_RX_PROMISC);
}

int aue_init_chip(struct ue_softc* sc) {
    // The reset comes first so that the station address and promiscuous setting are written to a
    // freshly reset chip.
    aue_reset(sc);
    const uint8_t* lladdr = reinterpret_cast<const uint8_t*>(CLLADDR(ue_ifp(sc)->if_sadl));
    for (int i = 0; i < ETHER_ADDR_LEN; i++) aue_csr_write_1(sc, AUE_PAR0 + i, lladdr[i]);
    aue_setpromisc(sc);
    return 0;
}

void aue_start_chip(struct ue_softc* sc) {
    aue_setmulti(sc);
    aue_csr_write_1(sc, AUE_CTL0, AUE_CTL0_RXSTAT_APPEND | AUE_CTL0_RX_ENB);
    // Transmit is added by read-modify-write, which keeps the receive bits just written.
    aue_setbit(sc, AUE_CTL0, AUE_CTL0_TX_ENB);
    aue_setbit(sc, AUE_CTL2, AUE_CTL2_EP3_CLR);
}

// Clears the enable bits before the reset, so traffic stops first. The second control register is
// left alone on a dying device.
void aue_stop_chip(struct ue_softc* sc) {
    aue_csr_write_1(sc, AUE_CTL0, 0);
    if (!ue_dying(sc)) aue_csr_write_1(sc, AUE_CTL1, 0);
    aue_reset(sc);
}

// Builds the transfer as a 2-byte little-endian length followed by the frame. A 1514-byte frame
// (0x05EA) starts with EA 05 and returns 1516, the number of bytes to send. A packet that would
// not fit the buffer together with its prefix returns -1 before anything is copied.
int aue_encap(struct ue_softc*, struct mbuf* m, uint8_t* buf) {
    const int len = m->m_pkthdr.pktlen;
    if (len > AUE_BUFSZ - 2) return -1;
    m_copydata(m, 0, len, buf + 2);
    buf[0] = (uint8_t)len;
    buf[1] = (uint8_t)(len >> 8);
    return len + 2;
}

void aue_rx_decode(struct ue_softc* sc, uint8_t* buf, uint32_t len) {
    // Negative covers both a bad size and a receive error flagged by the chip; each is counted as
    // an error, and no frame is passed up.
    const int n = aue_rx_frame_len(buf, len);
    if (n < 0) {
        ue_rx_error(sc);
        return;
    }
    ue_rx_frame(sc, buf, (uint32_t)n);
}

// Byte 0 is the status of the last transmission.
void aue_intr_packet(struct ue_softc* sc, const uint8_t* buf, uint32_t len) {
    if (len < 1 || buf[0] == 0) return;
    struct ifnet* ifp = ue_ifp(sc);
    ifp->if_oerrors++;
    // Late and excessive collisions count twice, as an output error above and as a collision here.
    if (buf[0] & (AUE_TXSTAT0_LATECOLL | AUE_TXSTAT0_EXCESSCOLL)) ifp->if_collisions++;
}

// The filter is rewritten from thread context.
void aue_mcast_reset(struct ue_softc* sc) { aue_mcsync_wake(&aue_of(sc)->aue_mc); }

void aue_multithread(void* arg) {
    struct aue_softc* asc = static_cast<struct aue_softc*>(arg);
    while (aue_mcsync_next(&asc->aue_mc)) {
        // Network interrupts are blocked across both calls, so the reinitialisation and the filter
        // update run as one step with respect to them.
        const int s = splnet();
        ue_init(&asc->aue_ue);
        aue_setmulti(&asc->aue_ue);
        splx(s);
    }
    // Must stay the last use of asc: detach may proceed as soon as this is signalled.
    aue_mcsync_exit(&asc->aue_mc);
    kthread_exit(0);
}

}  // namespace

// The contract with the shared layer. The device table is passed with its entry size, since its
// entries carry flags besides the ID pair. Hooks this chip does not use are null.
const struct ue_ops aue_ops = {
    .name = "aue",
    .flags = UE_APRINT | UE_HAS_PHY | UE_LINK_GATE | UE_DETACH_WAIT,
    .need_eps = UE_NEED_RX | UE_NEED_TX | UE_NEED_INTR,
    .bufsz = AUE_BUFSZ,
    .tx_xflags = USBD_FORCE_SHORT_XFER | USBD_NO_COPY,
    .tx_timeout = AUE_TX_TIMEOUT,
    .watchdog = 5,
    .intr_len = AUE_INTR_PKTLEN,
    .intr_ival = AUE_INTR_INTERVAL,
    .ep_msg = "couldn't get endpoint descriptor %d\n",
    .devs = aue_devs,
    .ndevs = sizeof aue_devs / sizeof aue_devs[0],
    .devsz = sizeof aue_devs[0],
    .attach_chip = aue_attach_chip,
    .init_chip = aue_init_chip,
    .start_chip = aue_start_chip,
    .stop_chip = aue_stop_chip,
    .setmulti = aue_setmulti,
    .setpromisc = aue_setpromisc,
    .encap = aue_encap,
    .rx_decode = aue_rx_decode,
    .intr_packet = aue_intr_packet,
    .tick = nullptr,
    .mcast_reset = aue_mcast_reset,
    .ifattach = nullptr,
    .ifdetach = nullptr,
    .miibus_readreg = aue_miibus_readreg,
    .miibus_writereg = aue_miibus_writereg,
    .miibus_statchg = aue_miibus_statchg,
    .ifmedia_change = aue_ifmedia_upd,
    .ifmedia_status = nullptr,
};

int aue_match(device_t, struct cfdata*, void* aux) {
    const struct usb_attach_arg* uaa = static_cast<struct usb_attach_arg*>(aux);
    const usb_device_descriptor_t* dd = usbd_get_device_descriptor(uaa->device);
    // The refusal has to precede the table lookup, because the table lists IDs without regard to
    // device class. With no descriptor available the check is skipped and the table alone decides.
    if (dd != nullptr && aue_refused((uint16_t)uaa->vendor, (uint16_t)uaa->product, dd->bDeviceClass)) return UMATCH_NONE;
    return ue_match(uaa, &aue_ops);
}

void aue_attach(device_t, device_t self, void* aux) {
    struct aue_softc* asc = static_cast<struct aue_softc*>(device_private(self));
    // Comes before the thread is created, since the thread takes this lock straight away.
    aue_mcsync_init(&asc->aue_mc);
    if (kthread_create(PRI_NONE, 0, nullptr, aue_multithread, asc, nullptr, "%s-mc", device_xname(self)) != 0) {
        aprint_error_dev(self, "creating multicast configuration thread\n");
        return;
    }
    // Set only after the thread exists, so detach never waits for an acknowledgement that cannot
    // come. The thread is already waiting when ue_attach makes the multicast callback available.
    asc->aue_mc_running = true;
    ue_attach(&asc->aue_ue, self, static_cast<struct usb_attach_arg*>(aux), &aue_ops);
}

// The filter thread goes first: it runs init and the filter on the
// interface detach tears down.
int aue_detach(device_t self, int flags) {
    struct aue_softc* asc = static_cast<struct aue_softc*>(device_private(self));
    if (asc->aue_mc_running) {
        // Returns only after the worker has finished any pass in progress, which makes the destroy
        // that follows legal.
        aue_mcsync_close(&asc->aue_mc);
        aue_mcsync_destroy(&asc->aue_mc);
        asc->aue_mc_running = false;
    }
    return ue_detach(&asc->aue_ue, flags);
}

int aue_activate(device_t self, int act) {
    return ue_activate(&static_cast<struct aue_softc*>(device_private(self))->aue_ue, act);
}

// The private area is sized for aue_softc rather than the embedded ue_softc, because the thread
// state lives there too.
struct cfattach aue_ca = {
    "aue", {}, sizeof(struct aue_softc), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN, aue_match, aue_attach, aue_detach,
    aue_activate, nullptr, nullptr,
};
