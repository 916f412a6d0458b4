// The VIA Rhine driver on the host: attached through its PCI attachment to
// one function whose windows lead to a byte register file, over the
// strict-cache DMA tag of tulip_rig.h.  Receive errors and their names,
// the station address by product, the forced reset, transmit batches, the
// link gate and the frames it held, the abort retry, promiscuous mode on a
// running interface, a stop that fails on link loss, and a receive map
// that cannot be loaded.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/host_kernel.h"

#include "dev/ic/tests/nic_host_setup.h"
#include "dev/ic/tests/tulip_rig.h"
#include "dev/mii/miivar.h"
#include "dev/pci/if_vrvar.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/tests/pci_fake_function.h"
#include "dev/pci/pcivar.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "sys/callout.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/sockio.h"

using tlp_test::fake_dma;

namespace {

const uint8_t kEeprom[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};
const uint8_t kInRegs[6] = {0x02, 0x00, 0x5e, 0x00, 0x53, 0x77};

// The registers, with just enough chip behind them: the reset, the
// address reload, the transmit walk on a poll, and frames put into the
// receive ring.
struct fake_vr {
    uint8_t reg[256] = {};
    fake_dma* dma = nullptr;
    bool stuck_reset = false;  // the reset bit stays until forced
    bool stuck_stop = false;   // clearing the engines' bits does not take
    bool tx_hold = false;      // polls go unanswered
    uint32_t tx_done_status = 0;  // written into the next sent descriptor
    unsigned resets = 0;
    std::vector<std::vector<uint8_t>> sent;
    std::vector<uint32_t> sent_ctl;

    uint16_t r16(unsigned o) const { return (uint16_t)(reg[o] | reg[o + 1] << 8); }
    uint32_t r32(unsigned o) const { return r16(o) | (uint32_t)r16(o + 2) << 16; }
    void w16(unsigned o, uint16_t v) {
        reg[o] = (uint8_t)v;
        reg[o + 1] = (uint8_t)(v >> 8);
    }
    void w32(unsigned o, uint32_t v) {
        w16(o, (uint16_t)v);
        w16(o + 2, (uint16_t)(v >> 16));
    }
    uint32_t* dev32(uint32_t bus) { return reinterpret_cast<uint32_t*>(dma->dev_ptr(bus, 16)); }

    void command(uint16_t old, uint16_t v) {
        if (v & VR_CMD_RESET) {
            resets++;
            w16(VR_ISR, 0);
            w16(VR_IMR, 0);
            w16(VR_COMMAND, stuck_reset ? VR_CMD_RESET : 0);
            return;
        }
        if (stuck_stop) v |= old & (VR_CMD_RX_ON | VR_CMD_TX_ON);
        w16(VR_COMMAND, v & ~(VR_CMD_TX_GO | VR_CMD_RX_GO));
        if ((v & VR_CMD_TX_GO) && !tx_hold) transmit();
    }
    void transmit() {
        for (;;) {
            uint32_t* d = dev32(r32(VR_TXADDR));
            if (d == nullptr || !(d[0] & VR_STS_OWN)) return;
            const uint8_t* p = dma->dev_ptr(d[2], d[1] & VR_TXCTL_LEN);
            EXPECT_NE(p, nullptr) << "transmit buffer not mapped";
            sent.emplace_back(p, p + (p ? d[1] & VR_TXCTL_LEN : 0));
            sent_ctl.push_back(d[1]);
            d[0] = tx_done_status;
            const bool failed = tx_done_status & (VR_TXSTAT_ABRT | VR_TXSTAT_UDF);
            tx_done_status = 0;
            if (failed) {
                w16(VR_ISR, r16(VR_ISR) | VR_ISR_TX_ABRT);
                return;
            }
            w32(VR_TXADDR, d[3]);
            if (d[1] & VR_TXCTL_FINT) w16(VR_ISR, r16(VR_ISR) | VR_ISR_TX_OK);
        }
    }
    // A frame into the descriptor at the receive pointer, its status as
    // given (the length field included).
    bool receive(const std::vector<uint8_t>& f, uint32_t status) {
        uint32_t* d = dev32(r32(VR_RXADDR));
        if (d == nullptr || !(d[0] & VR_STS_OWN)) return false;
        uint8_t* p = dma->dev_ptr(d[2], f.size());
        EXPECT_NE(p, nullptr) << "receive buffer not mapped";
        tlp_test::dma_region* r = dma->find(d[2], f.size());
        EXPECT_TRUE(r && r->device_may_write) << "receive into a buffer without a pre-read sync";
        if (p) memcpy(p, f.data(), f.size());
        d[0] = status;
        w32(VR_RXADDR, d[3]);
        w16(VR_ISR, r16(VR_ISR) | VR_ISR_RX_OK);
        return true;
    }
};
fake_vr* chip;

uint8_t rd1(void*, bus_space_handle_t, bus_size_t o) {
    if (o == VR_MIICMD) return chip->reg[o] | VR_MIICMD_DATAIN;  // no PHY drives the line
    return chip->reg[o & 0xff];
}
uint16_t rd2(void*, bus_space_handle_t, bus_size_t o) { return chip->r16((unsigned)o); }
uint32_t rd4(void*, bus_space_handle_t, bus_size_t o) { return chip->r32((unsigned)o); }
void wr1(void*, bus_space_handle_t, bus_size_t o, uint8_t v) {
    switch (o) {
        case VR_EECSR:
            if (v & VR_EECSR_LOAD) memcpy(chip->reg, kEeprom, 6);
            chip->reg[o] = v & ~VR_EECSR_LOAD;
            break;
        case VR_MISC_CR1:
            if (v & VR_MISCCR1_FORSRST) chip->w16(VR_COMMAND, chip->r16(VR_COMMAND) & ~VR_CMD_RESET);
            chip->reg[o] = v & ~VR_MISCCR1_FORSRST;
            break;
        default: chip->reg[o & 0xff] = v;
    }
}
void wr2(void*, bus_space_handle_t, bus_size_t o, uint16_t v) {
    switch (o) {
        case VR_COMMAND: chip->command(chip->r16(VR_COMMAND), v); break;
        case VR_ISR: chip->w16(VR_ISR, chip->r16(VR_ISR) & ~v); break;
        default: chip->w16((unsigned)o, v);
    }
}
void wr4(void*, bus_space_handle_t, bus_size_t o, uint32_t v) { chip->w32((unsigned)o, v); }

std::vector<std::vector<uint8_t>> delivered;
void record_input(struct ifnet*, struct mbuf* m) {
    delivered.push_back(packet_bytes(m));
    m_freem(m);
}

std::vector<uint8_t> make_frame(size_t len, uint8_t seed = 1) { return pattern_frame(len, seed, 13, kEeprom); }

class vr : public ::testing::Test {
protected:
    fake_dma dma;
    fake_vr fake;
    fake_function pci_fn;
    struct arm32_bus_dma_tag dmat {};
    struct bus_space st {};
    struct device bus {};
    std::vector<struct ifnet*> attached;
    struct consdev* saved_cn_tab = nullptr;
    struct vr_state* sc = nullptr;
    struct ifnet* ifp = nullptr;
    std::string attach_text;  // what the last attach printed

    void SetUp() override {
        nic_host_setup();
        saved_cn_tab = capture_console();
        delivered.clear();
        chip = &fake;
        fn = &pci_fn;
        pci_fn.bar_size[1] = 0x100;
        // The control data is as long as a cluster: no load is taken for
        // it, so every cluster's can be made to fail.
        dma.control_len = 0;
        dmat = tlp_test::dma_tag(&dma);
        fake.dma = &dma;
        st.bs_cookie = &fake;
        st.bs_map = window_map;
        st.bs_r_1 = rd1;
        st.bs_r_2 = rd2;
        st.bs_r_4 = rd4;
        st.bs_w_1 = wr1;
        st.bs_w_2 = wr2;
        st.bs_w_4 = wr4;
        strcpy(bus.dv_xname, "pci0");
    }
    void TearDown() override {
        for (struct ifnet* i : attached) {
            vr_stop(i, 1);
            ether_ifdetach(i);
            if_detach(i);
        }
        cn_tab = saved_cn_tab;
        chip = nullptr;
        fn = nullptr;
    }
    // The function as found: product, revision, the address in its registers.
    void attach(uint16_t product = VR_PRODUCT_VT6102, uint8_t rev = 0, const uint8_t* regs = kInRegs) {
        memset(pci_fn.cfg, 0, sizeof pci_fn.cfg);
        fake_function_ids(pci_fn, 0x1106u, product, 0x02000000u | rev);
        memcpy(fake.reg, regs, 6);
        struct pci_attach_info pa = fake_attach_info(pci_fn, &st, &dmat);
        device_t d = new_device("vr0", vr_ca.ca_devsize);
        d->dv_parent = &bus;
        d->dv_cfattach = &vr_ca;
        sc = static_cast<struct vr_state*>(d->dv_private);
        ASSERT_EQ(vr_ca.ca_match(&bus, nullptr, &pa), 1);
        vr_ca.ca_attach(&bus, d, &pa);
        attach_text = host::console_take();
        ifp = &sc->ec.ec_if;
        ASSERT_NE(ifp->if_softc, nullptr) << attach_text;
        attached.push_back(ifp);
        ifp->if_input = record_input;
    }
    void up() {
        ifp->if_flags |= IFF_UP;
        ASSERT_EQ(vr_init(ifp), 0) << host::console_take();
        sc->saved_if_flags = ifp->if_flags;
    }
    void send(const std::vector<uint8_t>& f) {
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        if (f.size() > MHLEN) m_clget(m, MBUF_WAIT);
        memcpy(mtod(m, void*), f.data(), f.size());
        m->m_len = m->m_pkthdr.pktlen = (int)f.size();
        if_enqueue_tail(&ifp->if_snd, m);
    }
    uint32_t* txd(int i) { return fake.dev32((uint32_t)(sc->cd_map->dm_segs[0].ds_addr + VR_CD_TXOFF + 16 * i)); }
    uint32_t* rxd(int i) { return fake.dev32((uint32_t)(sc->cd_map->dm_segs[0].ds_addr + VR_CD_RXOFF + 16 * i)); }
    void link(bool on, int media = IFM_ETHER | IFM_100_TX | IFM_FDX) {
        sc->mii.media_status = IFM_AVALID | (on ? IFM_ACTIVE : 0);
        sc->mii.active_media = on ? media : IFM_ETHER | IFM_NONE;
        vr_mii_statchg(ifp);
    }
};

// A frame whose status says it does not begin and end in its buffer, or
// whose error summary comes with a reason bit, is dropped and counted;
// the descriptor goes straight back to the chip.
TEST_F(vr, ReceiveErrorsNameTheirSingleReason) {
    attach();
    up();
    const struct {
        uint32_t status;
        const char* line;
    } cases[] = {
        {VR_RXSTAT_FIRSTFRAG, "vr0: receive error: incomplete frame; size = 104, status = 0x680100\n"},
        {VR_RXSTAT_LASTFRAG, "vr0: receive error: incomplete frame; size = 104, status = 0x680200\n"},
        {VR_RXSTAT_WHOLE | 0x01 | 0x02, "vr0: receive error: crc error\n"},
        {VR_RXSTAT_WHOLE | 0x01 | 0x04, "vr0: receive error: frame alignment error\n"},
        {VR_RXSTAT_WHOLE | 0x01 | 0x08, "vr0: receive error: FIFO overflow\n"},
        {VR_RXSTAT_WHOLE | 0x01 | 0x10, "vr0: receive error: received giant packet\n"},
        {VR_RXSTAT_WHOLE | 0x01 | 0x20, "vr0: receive error: received runt packet\n"},
        {VR_RXSTAT_WHOLE | 0x01 | 0x40, "vr0: receive error: system bus error\n"},
        {VR_RXSTAT_WHOLE | 0x01 | 0x80, "vr0: receive error: rx buffer error\n"},
        {VR_RXSTAT_WHOLE | 0x01 | 0x02 | 0x20, "vr0: receive error: unknown rx error\n"},
        {VR_RXSTAT_WHOLE | 0x01, "vr0: receive error: unknown rx error\n"},
    };
    const std::vector<uint8_t> f = make_frame(100);
    for (const auto& c : cases) {
        const int slot = sc->rx_next;
        const uint64_t ierrors = ifp->if_ierrors;
        ASSERT_TRUE(fake.receive(f, 104u << 16 | c.status));
        vr_intr(sc);
        EXPECT_EQ(host::console_take(), c.line) << std::hex << c.status;
        EXPECT_EQ(ifp->if_ierrors, ierrors + 1);
        EXPECT_EQ(rxd(slot)[0], VR_RXSTAT_GIVEN) << "the descriptor goes back to the chip";
    }
    // A length too short for a header and the CRC is the chip's error,
    // counted without a frame.
    for (const uint32_t flen : {0u, 3u, 17u}) {
        const uint64_t ierrors = ifp->if_ierrors;
        ASSERT_TRUE(fake.receive(f, flen << 16 | VR_RXSTAT_WHOLE));
        vr_intr(sc);
        EXPECT_EQ(ifp->if_ierrors, ierrors + 1) << flen;
    }
    EXPECT_TRUE(delivered.empty());
    // A whole frame passes without the CRC its length counts, and a
    // descriptor the chip still owns ends the walk.
    ASSERT_TRUE(fake.receive(f, 104u << 16 | VR_RXSTAT_WHOLE));
    vr_intr(sc);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], f);
}

// The VT6102 and VT6105 trust a non-zero address in their registers;
// every other product, or a zero address, reloads it from the EEPROM.
TEST_F(vr, StationAddressIsKeptOrReloadedByProduct) {
    const uint8_t zero[6] = {};
    const struct {
        uint16_t product;
        const uint8_t* regs;
        const uint8_t* want;
    } cases[] = {
        {VR_PRODUCT_VT6102, kInRegs, kInRegs},     {VR_PRODUCT_VT6105, kInRegs, kInRegs},
        {VR_PRODUCT_VT6105M, kInRegs, kEeprom},    {VR_PRODUCT_VT86C100A, kInRegs, kEeprom},
        {VR_PRODUCT_VT86C100A2, kInRegs, kEeprom}, {VR_PRODUCT_VT6102, zero, kEeprom},
    };
    for (const auto& c : cases) {
        attach(c.product, 0, c.regs);
        EXPECT_EQ(memcmp(sc->station_addr, c.want, 6), 0) << std::hex << c.product;
        char text[18];
        ether_snprintf(text, sizeof text, c.want);
        EXPECT_NE(attach_text.find(std::string("vr0: Ethernet address: ") + text + "\n"), std::string::npos)
            << std::hex << c.product << attach_text;
    }
}

// From revision 0x40 a reset that never ends is forced; before it the
// driver can only say so.
TEST_F(vr, ResetThatNeverEndsIsForcedFromRevision0x40) {
    fake.stuck_reset = true;
    attach(VR_PRODUCT_VT6105M, 0x40);
    const std::string forced = attach_text;
    EXPECT_NE(forced.find("vr0: using force reset command.\n"), std::string::npos) << forced;
    EXPECT_EQ(fake.r16(VR_COMMAND) & VR_CMD_RESET, 0);
    attach(VR_PRODUCT_VT6105M, 0x3f);
    const std::string old = attach_text;
    EXPECT_NE(old.find("vr0: reset never completed!\n"), std::string::npos) << old;
    EXPECT_EQ(old.find("force"), std::string::npos) << old;
}

// Three frames: the first descriptor goes to the chip last, only the last
// asks for an interrupt, and one poll sends all three.  A short frame is
// copied and padded to 60 bytes; a 60-byte aligned one goes in place.
TEST_F(vr, BatchGoesWithItsFirstOwnerBitLast) {
    attach();
    up();
    link(true);
    fake.tx_hold = true;
    send(make_frame(42, 1));
    send(make_frame(60, 2));
    send(make_frame(1514, 3));
    vr_start(ifp);
    ASSERT_EQ(sc->tx_pending, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(txd(i)[0], VR_STS_OWN) << i;
        EXPECT_EQ((txd(i)[1] & VR_TXCTL_FINT) != 0, i == 2) << i;
    }
    fake.tx_hold = false;
    fake.transmit();
    ASSERT_EQ(fake.sent.size(), 3u);
    std::vector<uint8_t> padded = make_frame(42, 1);
    padded.resize(60, 0);
    EXPECT_EQ(fake.sent[0], padded);
    EXPECT_EQ(fake.sent[1], make_frame(60, 2));
    EXPECT_EQ(fake.sent[2], make_frame(1514, 3));
    vr_intr(sc);
    EXPECT_EQ(sc->tx_pending, 0);
    EXPECT_EQ(ifp->if_opackets, 3u);
    EXPECT_EQ(ifp->if_timer, 0);
}

// Nothing starts while the link is down; what waited goes when it is back.
TEST_F(vr, FramesHeldWithoutLinkLeaveWhenItReturns) {
    attach();
    up();
    link(false);
    send(make_frame(100));
    vr_start(ifp);
    EXPECT_TRUE(fake.sent.empty());
    EXPECT_EQ(sc->tx_pending, 0);
    link(true);
    ASSERT_EQ(fake.sent.size(), 1u);
    EXPECT_EQ(fake.sent[0], make_frame(100));
    EXPECT_NE(fake.r16(VR_COMMAND) & VR_CMD_FULLDUPLEX, 0);
}

// An aborted frame turns the transmitter off, gets its descriptor back
// and is sent again from it once the interrupt turns the transmitter on.
TEST_F(vr, AbortedFrameIsSentAgainFromItsDescriptor) {
    attach();
    up();
    link(true);
    fake.tx_done_status = VR_TXSTAT_ERRSUM | VR_TXSTAT_ABRT;
    send(make_frame(100, 1));
    send(make_frame(100, 2));
    vr_start(ifp);
    ASSERT_EQ(fake.sent.size(), 1u);
    vr_intr(sc);
    EXPECT_EQ(host::console_take(), "vr0: transmit aborted\n");
    EXPECT_EQ(ifp->if_oerrors, 1u);
    ASSERT_EQ(fake.sent.size(), 3u) << "sent again, then the next";
    EXPECT_EQ(fake.sent[1], make_frame(100, 1));
    EXPECT_EQ(fake.sent[2], make_frame(100, 2));
    vr_intr(sc);
    EXPECT_EQ(sc->tx_pending, 0);
}

// Promiscuous mode on a running interface: the filter, not a new
// initialisation, and the chip's promiscuous bit follows the flag.
TEST_F(vr, PromiscuousModeReachesTheChipWithoutReinitialising) {
    attach();
    up();
    const unsigned resets = fake.resets;
    for (const bool on : {true, false}) {
        ASSERT_EQ(ifpromisc(ifp, on), 0);
        EXPECT_EQ((fake.reg[VR_RXCFG] & VR_RXCFG_RX_PROMISC) != 0, on);
        EXPECT_EQ(fake.r32(VR_MAR0), on ? 0xffffffffu : 0u);
        EXPECT_EQ(fake.resets, resets);
        EXPECT_NE(ifp->if_flags & IFF_RUNNING, 0);
    }
}

// The engines refuse to stop when the link goes: the next tick restarts.
TEST_F(vr, StopThatFailsOnLinkLossIsRepairedByTheTick) {
    attach();
    up();
    link(true);
    fake.stuck_stop = true;
    link(false);
    EXPECT_EQ(sc->need_restart & VR_NEED_RESTART, VR_NEED_RESTART);
    const unsigned resets = fake.resets;
    fake.stuck_stop = false;
    vr_tick(sc);
    EXPECT_NE(host::console_take().find("vr0: restarting\n"), std::string::npos);
    EXPECT_EQ(fake.resets, resets + 1);
    EXPECT_EQ(sc->need_restart & VR_NEED_RESTART, 0);
    EXPECT_NE(ifp->if_flags & IFF_RUNNING, 0);
}

// A cluster whose map will not load fails the initialisation as a whole:
// no receive descriptor is left to the chip, none with the address of an
// earlier load, and a later initialisation starts from scratch.
TEST_F(vr, UnmappableReceiveClusterFailsTheInitialisationCleanly) {
    for (const int slot : {0, 17, 63}) {
        attach();
        ifp->if_flags |= IFF_UP;
        dma.rx_loads = 0;
        dma.rx_load_fail_at = slot;
        (void)host::console_take();
        EXPECT_NE(vr_init(ifp), 0) << slot;
        const std::string text = host::console_take();
        EXPECT_NE(text.find("vr0: unable to load rx DMA map " + std::to_string(slot) + ", error = "),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("vr0: interface not running\n"), std::string::npos) << text;
        EXPECT_EQ(ifp->if_flags & IFF_RUNNING, 0);
        for (int i = 0; i < VR_NRXDESC; i++) {
            const uint32_t* d = rxd(i);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d[0] & VR_STS_OWN, 0u) << "slot " << i << " of " << slot;
            EXPECT_EQ(sc->rx_soft[i].ds_mbuf, nullptr);
        }
        EXPECT_EQ(fake.r16(VR_COMMAND) & (VR_CMD_RX_ON | VR_CMD_START), 0) << "the receiver was started";
        dma.rx_load_fail_at = -1;
        EXPECT_EQ(vr_init(ifp), 0);
        for (int i = 0; i < VR_NRXDESC; i++)
            EXPECT_EQ(rxd(i)[2], (uint32_t)sc->rx_soft[i].ds_dmamap->dm_segs[0].ds_addr);
    }
}

}  // namespace

namespace {

// The 64th pending frame fills the ring and holds the queue; the next
// completion opens it again.
TEST_F(vr, FullRingHoldsTheQueueUntilTheNextCompletion) {
    attach();
    up();
    link(true);
    fake.tx_hold = true;
    for (int i = 0; i < VR_NTXDESC + 2; i++) send(make_frame(100, (uint8_t)i));
    vr_start(ifp);
    EXPECT_EQ(sc->tx_pending, VR_NTXDESC);
    EXPECT_NE(ifp->if_flags & IFF_OACTIVE, 0);
    EXPECT_EQ(ifp->if_snd.ifq_len, 2);
    fake.tx_hold = false;
    fake.transmit();
    vr_intr(sc);
    EXPECT_EQ(ifp->if_flags & IFF_OACTIVE, 0);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0) << "the held frames follow";
    EXPECT_EQ(fake.sent.size(), (size_t)VR_NTXDESC + 2);
}

// A bus error or a transmit underrun reinitialises the chip; a lost frame
// is counted and named.
TEST_F(vr, BusErrorAndUnderrunReinitialiseLostFramesAreCounted) {
    attach();
    up();
    const struct {
        uint16_t isr;
        const char* line;
        bool reinit;
    } cases[] = {
        {VR_ISR_BUSERR, "vr0: PCI bus error\n", true},
        {VR_ISR_TX_UNDERRUN, "vr0: transmit underrun\n", true},
        {VR_ISR_RX_DROPPED, "vr0: rx packet lost\n", false},
    };
    for (const auto& c : cases) {
        const unsigned resets = fake.resets;
        const uint64_t ierrors = ifp->if_ierrors;
        fake.w16(VR_ISR, c.isr);
        EXPECT_EQ(vr_intr(sc), 1);
        EXPECT_EQ(host::console_take(), c.line);
        EXPECT_EQ(fake.resets, resets + (c.reinit ? 1 : 0)) << c.line;
        EXPECT_EQ(ifp->if_ierrors, ierrors + (c.reinit ? 0 : 1)) << c.line;
        EXPECT_NE(ifp->if_flags & IFF_RUNNING, 0);
        EXPECT_EQ(fake.r16(VR_IMR), VR_INTRS);
    }
}

// Resume brings the chip back to D0, except the VT86C100A, which has no
// power bits to touch.
TEST_F(vr, ResumeClearsThePowerStateButOnTheOldestChip) {
    for (const uint16_t product : {VR_PRODUCT_VT6102, VR_PRODUCT_VT86C100A}) {
        fake.reg[VR_STICKHW] = 0x03;
        attach(product);
        EXPECT_EQ(fake.reg[VR_STICKHW] & VR_STICKHW_DS_MASK, product == VR_PRODUCT_VT86C100A ? 3 : 0);
        fake.reg[VR_STICKHW] = 0x83;
        EXPECT_TRUE(vr_resume(sc->dev, nullptr));
        EXPECT_EQ(fake.reg[VR_STICKHW], product == VR_PRODUCT_VT86C100A ? 0x83 : 0x80) << std::hex << product;
    }
}

}  // namespace

namespace {

// A transmission that never completes: the watchdog says so and starts
// the chip again, the frame given up.
TEST_F(vr, WatchdogReinitialisesAStuckTransmitter) {
    attach();
    up();
    link(true);
    fake.tx_hold = true;
    send(make_frame(100));
    vr_start(ifp);
    EXPECT_EQ(ifp->if_timer, 5);
    const unsigned resets = fake.resets;
    vr_watchdog(ifp);
    EXPECT_EQ(host::console_take(), "vr0: device timeout\n");
    EXPECT_EQ(ifp->if_oerrors, 1u);
    EXPECT_EQ(fake.resets, resets + 1);
    EXPECT_EQ(sc->tx_pending, 0);
    EXPECT_NE(ifp->if_flags & IFF_RUNNING, 0);
}

}  // namespace
