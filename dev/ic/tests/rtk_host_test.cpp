// The RTL8129/RTL8139 core on the host against a register file with the
// receive ring behind the strict-cache DMA tag of tulip_rig.h and a
// bit-level EEPROM: frames that wrap the ring, the header still being
// written, the length bounds and the restart, transmit in place or from a
// copy, the four slots, the early-threshold steps, the EEPROM width and
// the PHY window.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/host_kernel.h"

#include "dev/ic/rtl81x9var.h"
#include "dev/ic/tests/nic_host_setup.h"
#include "dev/ic/tests/tulip_rig.h"
#include "dev/mii/mii.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/tests/pci_fake_function.h"
#include "dev/pci/pcivar.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

using tlp_test::fake_dma;

// Tests the network driver with its bus-space calls routed to fake_rtk, a register file that acts
// only when written or when a test moves it on. For receive, put() lays a frame in the ring and
// raises the status bit, the test calls rtk_intr, and record_input gathers what comes up in
// `delivered`. For transmit, rtk_start leads to a write of a slot's status register, which w4
// records as a start; complete() then sets the outcome for the next rtk_intr. wire_chip must run
// before the attach, which reads the EEPROM. The rtk_pci tests go in through the autoconfiguration
// entries instead.
extern struct cfattach rtk_pci_ca;

namespace {

const uint8_t kStation[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};

// A clause-22 PHY at `addr` on the RTL8129's management pins: frames
// sampled at the rising clock, 32 ones of preamble first; it drives the
// turnaround zero and its data from the rising edge that starts them.
struct fake_mdio {
    int addr = 1;
    uint16_t regs[32] = {};
    bool mdc = false, line = true;
    std::vector<int> bits;  // driven bits since the last frame
    enum { idle, reading, writing } state = idle;
    int reg = 0, phy = 0, n = 0;
    uint32_t wval = 0;
    int frames = 0;

    void pins(uint16_t v) {
        // Only the low-to-high step of the clock samples the data pin, so a write that changes the
        // data or drops the clock does nothing more than record the clock's level.
        const bool clk = v & RTK_MII_CLK, rising = clk && !mdc;
        mdc = clk;
        if (!rising) return;
        const bool drive = v & RTK_MII_DIR;
        const int d = (v & RTK_MII_DATAOUT) ? 1 : 0;
        switch (state) {
            case idle: {
                if (!drive) return;
                bits.push_back(d);
                const size_t k = bits.size();
                // A frame opens with 46 bits: 32 ones, then start 01, a two-bit opcode, five bits
                // of PHY address and five of register. The test looks at the latest 46 at each
                // clock, so extra ones ahead of a frame do no harm.
                if (k < 46) return;
                for (size_t i = k - 46; i < k - 14; i++)
                    if (!bits[i]) return;
                const int* f = &bits[k - 14];
                if (f[0] != 0 || f[1] != 1) return;
                const int op = f[2] << 1 | f[3];
                phy = reg = 0;
                for (int i = 4; i < 9; i++) phy = phy << 1 | f[i];
                for (int i = 9; i < 14; i++) reg = reg << 1 | f[i];
                state = op == 2 ? reading : writing;
                n = 0;
                wval = 0;
                bits.clear();
                return;
            }
            // n counts the rising edges since the header: at 0 the addressed PHY pulls the line
            // low, at 1 it puts out bit 15, at 16 bit 0, and at 17 it lets go. For any other
            // address the line stays high throughout.
            case reading:
                // Turnaround then 16 bits; the clock after them ends it.
                if (n == 0) line = phy != addr;
                else if (n <= 16) line = phy == addr ? (regs[reg] >> (16 - n)) & 1 : true;
                else {
                    line = true;
                    state = idle;
                    frames++;
                }
                n++;
                return;
            case writing:
                wval = wval << 1 | (uint32_t)d;
                // Two turnaround bits and 16 of data make 18. Above the data wval then holds the
                // turnaround, which must be binary 10 for the register to be written.
                if (++n == 18) {
                    if (phy == addr && (wval >> 16) == 2) regs[reg] = (uint16_t)wval;
                    state = idle;
                    frames++;
                }
                return;
        }
    }
};

// The chip as the driver sees it through its registers.
struct fake_rtk {
    uint8_t regs[256] = {};
    // The read pointer register runs 16 behind the true position: 0xfff0 + 16 wraps to 0, which
    // equals cbr, so the ring starts empty.
    uint16_t capr = 0xfff0, cbr = 0, isr = 0, imr = 0;
    uint32_t tsd[4] = {}, tsad[4] = {};
    uint32_t rxcfg = 0, txcfg = 0;
    uint8_t cmd = 0;
    unsigned inits = 0;  // receiver turned on from off: the driver started the chip over
    // What the slot's address and status registers held at the moment the driver started it, since
    // complete() and later starts change tsd.
    struct start {
        int slot;
        uint32_t addr, word;
    };
    std::vector<start> starts;
    std::vector<uint32_t> txcfg_writes;
    fake_dma* dma = nullptr;
    uint32_t ring_bus = 0;
    uint16_t phy[32] = {};
    fake_mdio mdio;
    // EEPROM: width, words, and the shift state.
    unsigned ee_bits = 6;
    std::vector<uint16_t> rom = std::vector<uint16_t>(256);
    bool ee_cs = false, ee_sk = false, ee_do = true;
    unsigned ee_n = 0, ee_in = 0, ee_out = 0;
    uint16_t ee_word = 0;

    void eecmd(uint8_t v) {
        const bool cs = (v & 0x80) && (v & RTK_EE_SEL), sk = v & RTK_EE_CLK;
        if (!cs) {
            ee_cs = false;
            ee_n = ee_in = ee_out = 0;
            ee_do = true;
            ee_sk = sk;
            return;
        }
        ee_cs = true;
        if (sk && !ee_sk) {
            // Output comes before input. With 6 address bits the word is already loaded after 9
            // clocks, so a read that sends 8 address bits loses the top two data bits, and 0x8129
            // in word 0 does not come back whole. That is how the two widths can be told apart.
            if (ee_out) {
                ee_do = (ee_word >> --ee_out) & 1;
            } else if (ee_n < 3 + ee_bits) {
                const unsigned bit = (v & RTK_EE_DATAIN) ? 1 : 0;
                // Leading zeros before the start bit are not counted.
                if (ee_n || bit) {
                    ee_in = ee_in << 1 | bit;
                    // Start bit 1 and read opcode 10 make 6 above the address. Word 7 at 6 bits is
                    // 110 000111: ee_in is 0x187, 0x187 >> 6 is 6 and the low six bits are 7.
                    if (++ee_n == 3 + ee_bits && (ee_in >> ee_bits) == 6) {
                        ee_word = rom[ee_in & ((1u << ee_bits) - 1)];
                        ee_out = 16;
                        ee_do = false;
                    }
                }
            }
        }
        ee_sk = sk;
    }
    bool empty() const { return ((capr + 16) & 0xffff) == cbr; }
    uint8_t* ring(uint32_t off, size_t n) { return dma->dev_ptr(ring_bus + off, n); }
    // A frame into the ring at the write pointer as the chip writes it,
    // wrapping at 65536; `length` as the header gives it.
    void put(const std::vector<uint8_t>& f, uint16_t status = RTK_RXSTAT_RXOK, int length = -1) {
        const uint16_t len = length < 0 ? (uint16_t)(f.size() + 4) : (uint16_t)length;
        // With the write pointer a multiple of 4, as the rounding below keeps it, the four header
        // bytes cannot straddle the ring's end. The body can, so it goes in byte by byte.
        uint8_t* h = ring(cbr, 4);
        ASSERT_NE(h, nullptr);
        const uint32_t hdr = status | (uint32_t)len << 16;
        memcpy(h, &hdr, 4);
        std::vector<uint8_t> body(f);
        body.insert(body.end(), {0xc1, 0xc2, 0xc3, 0xc4});  // the FCS
        for (size_t i = 0; i < body.size(); i++) *ring((cbr + 4 + i) % 65536, 1) = body[i];
        // The pointer moves by what was really written, rounded up to 4, whatever length the
        // header claims: 60 bytes from 0 take 4 + 60 + 4 = 68, and 1514 more from there end at
        // 1590, rounded to 1592.
        cbr = (uint16_t)((cbr + 4 + body.size() + 3) & ~3u);
        isr |= RTK_ISR_RX_OK;
    }
    // Slot n's frame as the chip would send it.
    std::vector<uint8_t> frame_of(int n) {
        const uint32_t len = tsd[n] & 0x1fff;
        const uint8_t* p = dma->dev_ptr(tsad[n], len);
        EXPECT_NE(p, nullptr) << "slot " << n << " is not mapped";
        return p ? std::vector<uint8_t>(p, p + len) : std::vector<uint8_t>();
    }
    void complete(int n, uint32_t bits) {
        // Added to the word the driver wrote, so length and threshold stay readable beside the
        // outcome; anything without TX_OK raises the error interrupt.
        tsd[n] |= bits;
        isr |= (bits & RTK_TXSTAT_TX_OK) ? RTK_ISR_TX_OK : RTK_ISR_TX_ERR;
    }
};

fake_rtk* chip_of(void* t) { return static_cast<fake_rtk*>(t); }

uint8_t r1(void* t, bus_space_handle_t, bus_size_t o) {
    fake_rtk* c = chip_of(t);
    switch (o) {
        // Worked out from the two pointers at each read, so a receive loop that polls it ends as
        // soon as the driver has caught up.
        case RTK_COMMAND: return (uint8_t)(c->cmd | (c->empty() ? RTK_CMD_EMPTY_RXBUF : 0));
        case RTK_EECMD: return c->ee_do ? RTK_EE_DATAOUT : 0;
        default: return c->regs[o & 0xff];
    }
}
void w1(void* t, bus_space_handle_t, bus_size_t o, uint8_t v) {
    fake_rtk* c = chip_of(t);
    switch (o) {
        case RTK_COMMAND:
            // The reset bit is not stored, so a driver that waits for it to clear sees that on the
            // first read.
            if (v & RTK_CMD_RESET) return;  // done at once
            // Turning the receiver off puts both pointers back to an empty ring, so frames not yet
            // taken are lost.
            if (!(v & RTK_CMD_RX_ENB)) {
                c->capr = 0xfff0;
                c->cbr = 0;
            } else if (!(c->cmd & RTK_CMD_RX_ENB)) {
                c->inits++;
            }
            c->cmd = v & (RTK_CMD_RX_ENB | RTK_CMD_TX_ENB);
            return;
        case RTK_EECMD: c->eecmd(v); return;
        default: c->regs[o & 0xff] = v;
    }
}
uint16_t r2(void* t, bus_space_handle_t, bus_size_t o) {
    fake_rtk* c = chip_of(t);
    switch (o) {
        case RTK_CURRXADDR: return c->capr;
        case RTK_CURRXBUF: return c->cbr;
        case RTK_ISR: return c->isr;
        case RTK_IMR: return c->imr;
        // The PHY window reads registers 0, 1, 4, 5 and 6 of `phy`. w2 stores only 0 and 4 there,
        // so a write to one of the others leaves what the test put in place.
        case RTK_BMCR: return c->phy[0];
        case RTK_BMSR: return c->phy[1];
        case RTK_ANAR: return c->phy[4];
        case RTK_LPAR: return c->phy[5];
        case RTK_ANER: return c->phy[6];
        case RTK_MII: return c->mdio.line ? RTK_MII_DATAIN : 0;
        default: return (uint16_t)(c->regs[o & 0xff] | c->regs[(o + 1) & 0xff] << 8);
    }
}
void w2(void* t, bus_space_handle_t, bus_size_t o, uint16_t v) {
    fake_rtk* c = chip_of(t);
    switch (o) {
        case RTK_CURRXADDR: c->capr = v; return;
        // Writing a one clears that bit and zeros leave theirs, so acknowledging one event keeps
        // the others pending.
        case RTK_ISR: c->isr &= (uint16_t)~v; return;
        case RTK_IMR: c->imr = v; return;
        case RTK_BMCR: c->phy[0] = v; return;
        case RTK_ANAR: c->phy[4] = v; return;
        case RTK_MII: c->mdio.pins(v); return;
        default: c->regs[o & 0xff] = (uint8_t)v; c->regs[(o + 1) & 0xff] = (uint8_t)(v >> 8);
    }
}
uint32_t r4(void* t, bus_space_handle_t, bus_size_t o) {
    fake_rtk* c = chip_of(t);
    if (o >= RTK_TXSTAT0 && o < RTK_TXSTAT0 + 16) return c->tsd[(o - RTK_TXSTAT0) / 4];
    if (o >= RTK_TXADDR0 && o < RTK_TXADDR0 + 16) return c->tsad[(o - RTK_TXADDR0) / 4];
    if (o == RTK_RXCFG) return c->rxcfg;
    if (o == RTK_TXCFG) return c->txcfg;
    uint32_t v = 0;
    // Put together from bytes, lowest first, so an access of one width agrees with another over
    // the same registers.
    for (int i = 0; i < 4; i++) v |= (uint32_t)c->regs[(o + i) & 0xff] << (8 * i);
    return v;
}
void w4(void* t, bus_space_handle_t, bus_size_t o, uint32_t v) {
    fake_rtk* c = chip_of(t);
    if (o >= RTK_TXSTAT0 && o < RTK_TXSTAT0 + 16) {
        const int n = (int)(o - RTK_TXSTAT0) / 4;
        c->tsd[n] = v;
        // The write of the status register is what starts a slot, so its address register must
        // have been written before.
        c->starts.push_back({n, c->tsad[n], v});
        return;
    }
    if (o >= RTK_TXADDR0 && o < RTK_TXADDR0 + 16) {
        c->tsad[(o - RTK_TXADDR0) / 4] = v;
        return;
    }
    switch (o) {
        case RTK_RXADDR: c->ring_bus = v; return;
        case RTK_RXCFG: c->rxcfg = v; return;
        case RTK_TXCFG: c->txcfg = v; c->txcfg_writes.push_back(v); return;
        default:
            for (int i = 0; i < 4; i++) c->regs[(o + i) & 0xff] = (uint8_t)(v >> (8 * i));
    }
}

// Global because if_input is a plain function pointer with nowhere to keep a fixture; SetUp
// empties it.
std::vector<std::vector<uint8_t>> delivered;
// Owns the mbuf it is given, so it copies the bytes out before freeing the chain. The Ethernet
// header is 14 bytes, so for an aligned payload the frame has to begin 2 past a multiple of 4.
void record_input(struct ifnet*, struct mbuf* m) {
    delivered.push_back(packet_bytes(m));
    // The payload after the Ethernet header is 4-byte aligned.
    EXPECT_EQ((mtod(m, uintptr_t) + ETHER_HDR_LEN) & 3, 0u);
    m_freem(m);
}

// The step of 13 is odd, so the pattern runs through 256 bytes before it repeats and a shifted
// piece shows.
std::vector<uint8_t> make_frame(size_t len, uint8_t seed = 1) { return pattern_frame(len, seed, 13, kStation); }

// The register file behind `st`, the receive ring in `dma`, and an
// RTL8129's EEPROM holding kStation.
void wire_chip(fake_dma& dma, fake_rtk& chip, struct arm32_bus_dma_tag& dmat, struct bus_space& st) {
    dma.control_len = RTK_RXBUF_ALLOC;
    dmat = tlp_test::dma_tag(&dma);
    chip.dma = &dma;
    st.bs_cookie = &chip;
    st.bs_r_1 = r1;
    st.bs_r_2 = r2;
    st.bs_r_4 = r4;
    st.bs_w_1 = w1;
    st.bs_w_2 = w2;
    st.bs_w_4 = w4;
    chip.rom[0] = RTK_EEPROM_ID_8129;
    // Each word holds two address bytes, the earlier one low: kStation gives 0x0000, 0x005e and
    // 0x0153 in words 7 to 9.
    for (int i = 0; i < 3; i++) chip.rom[7 + i] = (uint16_t)(kStation[2 * i] | kStation[2 * i + 1] << 8);
}

// Gives each test an interface already attached and initialised, with the register and DMA tags
// put into the state by hand and not by the PCI attach. Nothing runs on its own: tests call
// rtk_intr, rtk_start and rtk_watchdog themselves.
class rtk_rig : public ::testing::Test {
protected:
    fake_dma dma;
    fake_rtk chip;
    struct arm32_bus_dma_tag dmat {};
    struct bus_space st {};
    device_t dev = nullptr;
    struct rtk_state* sc = nullptr;
    struct ifnet* ifp = nullptr;
    unsigned mbufs_out = 0;
    struct consdev* saved_cn_tab = nullptr;

    void SetUp() override {
        nic_host_setup();
        saved_cn_tab = capture_console();
        delivered.clear();
        // Taken before the driver allocates, so TearDown can demand that every mbuf is back after
        // the detach.
        mbufs_out = pool_cache_outstanding(mb_cache);
        wire_chip(dma, chip, dmat, st);
        chip.phy[1] = 0x7809;
        // After the default wiring, so an override can replace the EEPROM, and before the attach
        // that reads it.
        configure();
        dev = new_device("rtk0", sizeof(struct rtk_state));
        sc = static_cast<struct rtk_state*>(dev->dv_private);
        ifp = &sc->ec.ec_if;
        sc->dev = dev;
        sc->reg_tag = &st;
        sc->dma_tag = &dmat;
        sc->state_flags = RTK_ENABLED;
        rtk_attach(sc);
        ASSERT_TRUE(sc->state_flags & RTK_ATTACHED) << host::console_take();
        ifp->if_input = record_input;
        ifp->if_flags |= IFF_UP;
        ASSERT_EQ(rtk_init(ifp), 0) << host::console_take();
        // rtk_init has just turned the receiver on; from zero the count shows restarts only.
        chip.inits = 0;
        (void)host::console_take();
    }
    // Before the attach: the EEPROM's width and words.
    virtual void configure() {}
    // The stop and the detach come first, since both still use the state. sc is the device's
    // private data, an allocation of its own, so it is freed apart from dev.
    void TearDown() override {
        rtk_stop(ifp, 1);
        EXPECT_EQ(rtk_detach(sc), 0);
        cn_tab = saved_cn_tab;
        free(sc);
        free(dev);
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_out);
    }
    // Builds a single mbuf, with a cluster when the data outgrows the header mbuf; `lead` shifts
    // the start to spoil the alignment. m_clget points m_data at the cluster's start, so the shift
    // has to follow it. Frame and lead together must fit one cluster.
    struct mbuf* packet(const std::vector<uint8_t>& f, size_t lead = 0) {
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        if (f.size() + lead > MHLEN) m_clget(m, MBUF_WAIT);
        m->m_data += lead;
        memcpy(mtod(m, void*), f.data(), f.size());
        m->m_len = m->m_pkthdr.pktlen = (int)f.size();
        return m;
    }
    void send(struct mbuf* m) { if_enqueue_tail(&ifp->if_snd, m); }
    // The chip has taken the frames up to its write pointer.
    void walk_to(uint16_t off) {
        // Both pointers move together, so the ring is empty at the new place. `off` must be a
        // multiple of 4.
        chip.cbr = off;
        chip.capr = (uint16_t)(off - 16);
    }
};

TEST_F(rtk_rig, AttachFindsTheWidthAndAddressInTheEeprom) {
    EXPECT_EQ(chip.ee_bits, 6u);
    // Set up in SetUp: 93C46 words at 6-bit addresses.
    EXPECT_EQ(memcmp(CLLADDR(ifp->if_sadl), kStation, 6), 0);
    EXPECT_EQ(chip.imr, RTK_INTRS);
    EXPECT_EQ(chip.txcfg, RTK_TXCFG_CONFIG);
    EXPECT_EQ(chip.rxcfg, RTK_RXCFG_CONFIG | RTK_RXCFG_RX_INDIV | RTK_RXCFG_RX_BROAD);
    EXPECT_EQ(chip.ring_bus, (uint32_t)sc->rx_map->dm_segs[0].ds_addr);
}

// The width is what word 0 says when read with 8-bit addresses.
struct eeprom_case {
    unsigned bits;
    uint16_t word0;
    const uint8_t mac[6];
};
// SetUp calls configure as a virtual, so by the time a test body runs the attach has already read
// this EEPROM.
class rtk_eeprom : public rtk_rig, public ::testing::WithParamInterface<eeprom_case> {
    void configure() override {
        const eeprom_case& c = GetParam();
        chip.ee_bits = c.bits;
        // All ones first, so a word read from a wrong address gives ff bytes and cannot pass for
        // part of a test address.
        chip.rom.assign(256, 0xffff);
        chip.rom[0] = c.word0;
        for (int i = 0; i < 3; i++) chip.rom[7 + i] = (uint16_t)(c.mac[2 * i] | c.mac[2 * i + 1] << 8);
    }
};
TEST_P(rtk_eeprom, AddressComesFromWords7To9AtTheWidthWord0Gives) {
    EXPECT_EQ(memcmp(CLLADDR(ifp->if_sadl), GetParam().mac, 6), 0)
        << ether_sprintf(reinterpret_cast<const uint8_t*>(CLLADDR(ifp->if_sadl)));
}
INSTANTIATE_TEST_SUITE_P(widths, rtk_eeprom,
                         ::testing::Values(eeprom_case{6, 0x8129, {0x00, 0x00, 0x5e, 0x00, 0x53, 0x02}},
                                           eeprom_case{8, 0x8129, {0x00, 0x00, 0x5e, 0x00, 0x53, 0x03}},
                                           // A 93C46 whose word 0 is not the ID still reads at 6 bits.
                                           eeprom_case{6, 0x1234, {0x00, 0x00, 0x5e, 0x00, 0x53, 0x04}}));

TEST_F(rtk_rig, FramesComeUpInOrderAndTheReadPointerFollows) {
    const auto a = make_frame(60, 1), b = make_frame(1514, 2);
    chip.put(a);
    chip.put(b);
    EXPECT_EQ(rtk_intr(sc), 1);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0], a);
    EXPECT_EQ(delivered[1], b);
    EXPECT_TRUE(chip.empty());
    EXPECT_EQ(ifp->if_ipackets, 2u);
    EXPECT_EQ(chip.imr, RTK_INTRS);
}

TEST_F(rtk_rig, AFrameWrappingTheRingEndIsReassembledInOrder) {
    // The first case puts the header at 65432, so 100 bytes of data fit before the end and 900 go
    // on from offset 0. The write pointer ends at 66440 - 65536 = 904 and the read register at
    // 888. In the last case all the data starts at 0.
    struct wrap_case {
        uint16_t at;
        size_t len;
        const char* what;
    } cases[] = {
        {65536 - 104, 1000, "the data wraps"},
        // 60 bytes of data end at 65536; only the CRC wraps.
        {65536 - 64, 60, "the CRC alone wraps"},
        {65536 - 4, 200, "the header ends the ring"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        delivered.clear();
        walk_to(c.at);
        const auto f = make_frame(c.len, 7);
        chip.put(f);
        EXPECT_EQ(rtk_intr(sc), 1);
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0], f);
        EXPECT_TRUE(chip.empty());
        EXPECT_EQ(chip.capr, (uint16_t)(chip.cbr - 16));
    }
}

TEST_F(rtk_rig, AHeaderStillBeingWrittenStopsTheWalk) {
    const auto a = make_frame(100, 1);
    chip.put(a);
    // The first frame takes 4 + 104 = 108 bytes, so the second header is at 108 and the walk must
    // stop with the read register at 92.
    const uint16_t second = chip.cbr;
    chip.put(make_frame(100, 2), RTK_RXSTAT_RXOK, RTK_RXSTAT_UNFINISHED);
    EXPECT_EQ(rtk_intr(sc), 1);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(ifp->if_ierrors, 0u);
    EXPECT_EQ(chip.inits, 0u);
    // The chip's frame stays where it is for the next walk.
    EXPECT_EQ(chip.capr, (uint16_t)(second - 16));
    // 104 is the 100 bytes and the CRC. The body and the write pointer are in place from put(), so
    // only the header has to change.
    const uint32_t hdr = RTK_RXSTAT_RXOK | 104u << 16;
    memcpy(chip.ring(second, 4), &hdr, 4);
    chip.isr |= RTK_ISR_RX_OK;
    EXPECT_EQ(rtk_intr(sc), 1);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1], make_frame(100, 2));
}

// A header outside the chip's bounds, or not OK, restarts the chip; a frame
// within them but longer than the interface takes is a giant: counted and
// passed over, never handed up.
TEST_F(rtk_rig, HeadersOutsideTheLengthBoundsOrNotOkRestartTheChip) {
    // Lengths 64 to 1518 are taken; 1519 to 2046 are skipped with one error and no restart; 63 and
    // 2047 lie just outside and restart the chip.
    struct bound_case {
        uint16_t status;
        int length;  // with the CRC
        bool taken, restart;
    } cases[] = {
        {RTK_RXSTAT_RXOK, 64, true, false},     {RTK_RXSTAT_RXOK, 63, false, true},
        {RTK_RXSTAT_RXOK, 1518, true, false},   {RTK_RXSTAT_RXOK, 1519, false, false},
        {RTK_RXSTAT_RXOK, 2046, false, false},  {RTK_RXSTAT_RXOK, 2047, false, true},
        {0x0004, 100, false, true},  // CRC error, not OK
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        delivered.clear();
        const uint64_t ierr = ifp->if_ierrors;
        chip.inits = 0;
        // The body is the header's length less the CRC, so the write pointer lands where a driver
        // that goes by the length will look next.
        chip.put(make_frame((size_t)std::max(c.length - 4, 14)), c.status, c.length);
        EXPECT_EQ(rtk_intr(sc), 1);
        EXPECT_EQ(delivered.size(), c.taken ? 1u : 0u);
        EXPECT_EQ(ifp->if_ierrors, ierr + (c.taken ? 0 : 1));
        EXPECT_EQ(chip.inits, c.restart ? 1u : 0u);
        EXPECT_TRUE(ifp->if_flags & IFF_RUNNING);
        EXPECT_TRUE(chip.empty());
    }
}

TEST_F(rtk_rig, ShortOrMisalignedOrScatteredFramesGoFromACopy) {
    struct tx_case {
        const char* what;
        size_t len, lead;
        bool chain, in_place;
    } cases[] = {
        {"42 bytes, padded", 42, 0, false, false},
        {"60 aligned bytes", 60, 0, false, true},
        {"1514 aligned bytes", 1514, 0, false, true},
        {"misaligned", 100, 2, false, false},
        {"two mbufs", 300, 0, true, false},
    };
    int slot = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        chip.starts.clear();
        const auto f = make_frame(c.len, 3);
        struct mbuf* m;
        if (c.chain) {
            m = packet(std::vector<uint8_t>(f.begin(), f.begin() + 100));
            m->m_next = m_get(MBUF_WAIT, MT_DATA);
            m_clget(m->m_next, MBUF_WAIT);
            memcpy(mtod(m->m_next, void*), f.data() + 100, c.len - 100);
            m->m_next->m_len = (int)c.len - 100;
            m->m_pkthdr.pktlen = (int)c.len;
        } else {
            m = packet(f, c.lead);
        }
        const char* data = mtod(m, const char*);
        send(m);
        rtk_start(ifp);
        ASSERT_EQ(chip.starts.size(), 1u);
        EXPECT_EQ(chip.starts[0].slot, slot);
        std::vector<uint8_t> want = f;
        if (want.size() < 60) want.resize(60, 0);
        EXPECT_EQ(chip.frame_of(slot), want);
        // Threshold 8 stands above the length: 42 bytes padded to 60 give 0x0008003c, and 1514
        // give 0x000805ea.
        EXPECT_EQ(chip.starts[0].word, 8u << 16 | (uint32_t)want.size());
        EXPECT_EQ(chip.starts[0].addr & 3, 0u);
        // A frame sent in place is mapped at the mbuf's own data; otherwise the region must start
        // at some other buffer. It is looked up while the slot is still busy.
        tlp_test::dma_region* r = dma.find(chip.starts[0].addr, want.size());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->host == reinterpret_cast<const uint8_t*>(data), c.in_place);
        chip.complete(slot, RTK_TXSTAT_TX_OK);
        EXPECT_EQ(rtk_intr(sc), 1);
        slot = (slot + 1) % 4;
    }
    EXPECT_EQ(ifp->if_opackets, 5u);
    EXPECT_EQ(ifp->if_timer, 0);
}

TEST_F(rtk_rig, AFrameLongerThanASlotTakesIsDroppedNotKeptAhead) {
    // 2100 bytes in two mbufs of 1000 and 1100. The drop costs one output error and no slot: the
    // 100-byte frame behind it goes out in slot 0.
    const auto big = make_frame(2100, 4);
    struct mbuf* m = packet(std::vector<uint8_t>(big.begin(), big.begin() + 1000));
    m->m_next = m_get(MBUF_WAIT, MT_DATA);
    m_clget(m->m_next, MBUF_WAIT);
    memcpy(mtod(m->m_next, void*), big.data() + 1000, 1100);
    m->m_next->m_len = 1100;
    m->m_pkthdr.pktlen = 2100;
    send(m);
    send(packet(make_frame(100, 5)));
    rtk_start(ifp);
    ASSERT_EQ(chip.starts.size(), 1u);
    EXPECT_EQ(chip.frame_of(0), make_frame(100, 5));
    EXPECT_EQ(ifp->if_oerrors, 1u);
    EXPECT_EQ(ifp->if_snd.ifq_head, nullptr);
    chip.complete(0, RTK_TXSTAT_TX_OK);
    EXPECT_EQ(rtk_intr(sc), 1);
}

TEST_F(rtk_rig, FourFramesFillTheSlotsInRotation) {
    for (int i = 0; i < 6; i++) send(packet(make_frame(100, (uint8_t)i)));
    rtk_start(ifp);
    ASSERT_EQ(chip.starts.size(), 4u);
    for (int i = 0; i < 4; i++) EXPECT_EQ(chip.starts[i].slot, i);
    EXPECT_TRUE(ifp->if_flags & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_timer, 5);
    // Slot 1 done before slot 0 waits: completion goes in order.
    chip.complete(1, RTK_TXSTAT_TX_OK);
    EXPECT_EQ(rtk_intr(sc), 1);
    EXPECT_EQ(ifp->if_opackets, 0u);
    EXPECT_TRUE(ifp->if_flags & IFF_OACTIVE);
    // The collision count sits from bit 24 up. With slot 0 done, slot 1's earlier completion
    // counts too, hence two packets from one interrupt.
    chip.complete(0, RTK_TXSTAT_TX_OK | 3u << 24);
    EXPECT_EQ(rtk_intr(sc), 1);
    EXPECT_EQ(ifp->if_opackets, 2u);
    EXPECT_EQ(ifp->if_collisions, 3u);
    // The two freed slots took the two frames left, in rotation.
    ASSERT_EQ(chip.starts.size(), 6u);
    EXPECT_EQ(chip.starts[4].slot, 0);
    EXPECT_EQ(chip.starts[5].slot, 1);
    EXPECT_EQ(chip.frame_of(1), make_frame(100, 5));
}

TEST_F(rtk_rig, UnderrunsRaiseTheThresholdBy2UpTo48) {
    std::vector<uint32_t> thresholds;
    for (int i = 0; i < 25; i++) {
        send(packet(make_frame(1514, (uint8_t)i)));
        rtk_start(ifp);
        thresholds.push_back(chip.starts.back().word >> 16);
        chip.complete(chip.starts.back().slot, RTK_TXSTAT_TX_UNDERRUN);
        EXPECT_EQ(rtk_intr(sc), 1);
    }
    std::vector<uint32_t> want;
    // The values are 8, 10, 12 and so on: the 21st is 48, after 20 raises, and the last four
    // repeat it.
    for (uint32_t t = 8; want.size() < 25; t = t < 48 ? t + 2 : t) want.push_back(t);
    EXPECT_EQ(thresholds, want);
    EXPECT_EQ(ifp->if_oerrors, 25u);
    EXPECT_TRUE(chip.txcfg_writes.size() == 1u) << "only an abort rewrites the transmit configuration";
    // An abort rewrites it; a reinitialisation starts the threshold over.
    send(packet(make_frame(100)));
    rtk_start(ifp);
    chip.complete(chip.starts.back().slot, RTK_TXSTAT_TXABRT);
    EXPECT_EQ(rtk_intr(sc), 1);
    EXPECT_EQ(chip.txcfg_writes.size(), 2u);
    ASSERT_EQ(rtk_init(ifp), 0);
    // Left in its slot at the end, so TearDown also checks that the stop gives back the mbuf of an
    // unfinished frame.
    send(packet(make_frame(100)));
    rtk_start(ifp);
    EXPECT_EQ(chip.starts.back().word >> 16, 8u);
}

TEST_F(rtk_rig, InternalPhyAnswersAtAddress7WithRegisters01456) {
    chip.phy[0] = 0x1000;
    chip.phy[4] = 0x01e1;
    chip.phy[5] = 0x45e1;
    chip.phy[6] = 0x0001;
    struct phy_case {
        int phy, reg, want;
    } cases[] = {
        {7, MII_BMCR, 0x1000}, {7, MII_BMSR, 0x7809}, {7, MII_PHYIDR1, 0}, {7, MII_PHYIDR2, 0},
        {7, MII_ANAR, 0x01e1}, {7, MII_ANLPAR, 0x45e1}, {7, MII_ANER, 0x0001}, {1, MII_BMSR, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(rtk_phy_readreg(dev, c.phy, c.reg), c.want) << c.phy << "/" << c.reg;
    rtk_phy_writereg(dev, 7, MII_ANAR, 0x0061);
    EXPECT_EQ(chip.phy[4], 0x0061);
    rtk_phy_writereg(dev, 1, MII_ANAR, 0x0021);
    EXPECT_EQ(chip.phy[4], 0x0061);
}

TEST_F(rtk_rig, Rtl8129ClocksClause22FramesThroughItsManagementPins) {
    sc->quirks |= RTK_QUIRK_8129;
    chip.mdio.regs[2] = 0x00a0;
    chip.mdio.regs[3] = 0xbe21;
    EXPECT_EQ(rtk_phy_readreg(dev, 1, 2), 0x00a0);
    EXPECT_EQ(rtk_phy_readreg(dev, 1, 3), 0xbe21);
    // No PHY answers: the line stays high and the read gives 0.
    EXPECT_EQ(rtk_phy_readreg(dev, 5, 2), 0);
    rtk_phy_writereg(dev, 1, MII_ANAR, 0x01e1);
    EXPECT_EQ(chip.mdio.regs[MII_ANAR], 0x01e1);
    rtk_phy_writereg(dev, 4, MII_ANAR, 0x0021);
    EXPECT_EQ(chip.mdio.regs[MII_ANAR], 0x01e1);
    EXPECT_EQ(chip.mdio.frames, 5);
    // The internal window is not used.
    chip.phy[1] = 0x1234;
    // 0x1234 here would mean the read went to the window; on the pins address 7 has no PHY and
    // gives 0.
    EXPECT_EQ(rtk_phy_readreg(dev, 7, MII_BMSR), 0);
}

TEST_F(rtk_rig, LostCompletionOrSystemErrorStartsTheChipOver) {
    // Both cases must end in exactly one restart. They differ in the rest: the watchdog prints a
    // line, counts one output error and still hands up the frame in the ring, while the system
    // error counts nothing.
    struct restart_case {
        const char* what;
        bool watchdog;
        const char* line;
        uint64_t oerrors;
    } cases[] = {
        {"watchdog", true, "rtk0: watchdog timeout\n", 1},
        {"system error", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ifp->if_oerrors = 0;
        chip.inits = 0;
        send(packet(make_frame(200)));
        rtk_start(ifp);
        EXPECT_EQ(ifp->if_timer, 5);
        // A frame the ring holds is lost with the restart.
        chip.put(make_frame(100));
        // put() raised this bit; with it clear, the system error is all that rtk_intr has to act
        // on.
        chip.isr &= (uint16_t)~RTK_ISR_RX_OK;
        if (c.watchdog) {
            rtk_watchdog(ifp);
        } else {
            chip.isr |= RTK_ISR_SYSTEM_ERR;
            EXPECT_EQ(rtk_intr(sc), 1);
        }
        EXPECT_EQ(host::console_take(), c.line);
        EXPECT_EQ(ifp->if_oerrors, c.oerrors);
        EXPECT_EQ(chip.inits, 1u);
        EXPECT_TRUE(ifp->if_flags & IFF_RUNNING);
        EXPECT_FALSE(ifp->if_flags & IFF_OACTIVE);
        EXPECT_EQ(ifp->if_timer, 0);
        EXPECT_TRUE(chip.empty());
        // The slots start over from 0.
        chip.starts.clear();
        send(packet(make_frame(100)));
        rtk_start(ifp);
        ASSERT_EQ(chip.starts.size(), 1u);
        EXPECT_EQ(chip.starts[0].slot, 0);
        chip.complete(0, RTK_TXSTAT_TX_OK);
        EXPECT_EQ(rtk_intr(sc), 1);
    }
    // The watchdog took the frame in the ring up before it restarted.
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(rtk_rig, DeactivateCutsTheInterfaceOffOtherRequestsAreRefused) {
    EXPECT_EQ(rtk_activate(dev, DEVICE_DEACTIVATE + 1), EOPNOTSUPP);
    EXPECT_EQ(ifp->if_start, rtk_start);
    EXPECT_EQ(rtk_activate(dev, DEVICE_DEACTIVATE), 0);
    EXPECT_NE(ifp->if_start, rtk_start);
}

TEST_F(rtk_rig, MulticastHashTakesTheTopSixBitsOfTheBigEndianCrc) {
    uint8_t group[6] = {0x01, 0x00, 0x5e, 0x90, 0x10, 0x01};
    struct ifreq ifr {};
    // With AF_UNSPEC the six address bytes go as they are in sa_data, with no protocol address to
    // translate.
    ifr.ifr_addr.sa_family = AF_UNSPEC;
    memcpy(ifr.ifr_addr.sa_data, group, 6);
    ASSERT_EQ(rtk_ioctl(ifp, SIOCADDMULTI, &ifr), 0);
    // 01:00:5e:90:10:01: zlib's CRC-32 is 0x919a90a0; of its complement
    // bit-reversed (the big-endian CRC) the top six bits are 0x3e.
    const unsigned h = 0x3e;
    // Bit 62 falls in word 62 / 32 = 1 as bit 30, so MAR4 must read 0x40000000 and MAR0 zero. r4
    // puts the words together whichever width the driver wrote them in.
    const uint32_t mar[2] = {r4(&chip, 0, RTK_MAR0), r4(&chip, 0, RTK_MAR4)};
    EXPECT_EQ(mar[h / 32], 1u << (h % 32));
    EXPECT_EQ(mar[1 - h / 32], 0u);
    EXPECT_TRUE(chip.rxcfg & RTK_RXCFG_RX_MULTI);
    ASSERT_EQ(rtk_ioctl(ifp, SIOCDELMULTI, &ifr), 0);
    EXPECT_FALSE(chip.rxcfg & RTK_RXCFG_RX_MULTI);
}

// ---- The PCI front end: one function whose windows both lead to the
// register file, each absent when its size is 0.

class rtk_pci : public ::testing::Test {
protected:
    fake_dma dma;
    fake_rtk chip;
    fake_function f;
    struct arm32_bus_dma_tag dmat {};
    struct bus_space st {};
    struct device bus {};
    struct consdev* saved_cn_tab = nullptr;
    device_t d = nullptr;
    struct rtk_state* sc = nullptr;
    std::string printed;

    void SetUp() override {
        nic_host_setup();
        saved_cn_tab = capture_console();
        fn = &f;
        f.bar_size[1] = 0x100;
        wire_chip(dma, chip, dmat, st);
        st.bs_map = window_map;
        st.bs_unmap = window_unmap;
        strcpy(bus.dv_xname, "pci0");
    }
    void TearDown() override {
        if (sc != nullptr) {
            // if_softc still null marks an attach that gave up before it set the interface up, so
            // there is nothing to detach. A test that frees the device itself must set sc to null.
            if (sc->ec.ec_if.if_softc != nullptr) { EXPECT_EQ(rtk_pci_ca.ca_detach(d, 0), 0); }
            free(sc);
            free(d);
        }
        cn_tab = saved_cn_tab;
        fn = nullptr;
    }
    void function(uint16_t vendor, uint16_t product) { fake_function_ids(f, vendor, product, 0x02000010u); }
    struct pci_attach_info attach_info() { return fake_attach_info(f, &st, &dmat); }
    void attach() {
        // The size comes from the front end's own record, and rtk_state must be the first thing in
        // that data, as the cast below relies on it.
        d = new_device("rtk0", rtk_pci_ca.ca_devsize);
        d->dv_parent = &bus;
        d->dv_cfattach = &rtk_pci_ca;
        sc = static_cast<struct rtk_state*>(d->dv_private);
        struct pci_attach_info pa = attach_info();
        rtk_pci_ca.ca_attach(&bus, d, &pa);
        printed = host::console_take();
    }
};

TEST_F(rtk_pci, MatchesTheElevenBoardsOnly) {
    // The refused pairs include a listed vendor with another vendor's product, such as 0x1113 with
    // 0x1360, so a match has to look at both numbers together.
    const struct {
        uint16_t vendor, product;
        int match;
    } cases[] = {
        {0x10ec, 0x8129, 1}, {0x10ec, 0x8139, 1}, {0x10ec, 0x8138, 1}, {0x10ec, 0x8039, 1},
        {0x10ec, 0x8100, 1}, {0x1113, 0x1211, 1}, {0x1500, 0x1360, 1}, {0x4033, 0x1360, 1},
        {0x11db, 0x1234, 1}, {0x1186, 0x1300, 1}, {0x126c, 0x1211, 1},
        {0x10ec, 0x8029, 0}, {0x1113, 0x1360, 0}, {0x1186, 0x1211, 0}, {0x0000, 0x0000, 0},
    };
    for (const auto& c : cases) {
        function(c.vendor, c.product);
        struct pci_attach_info pa = attach_info();
        EXPECT_EQ(rtk_pci_ca.ca_match(&bus, nullptr, &pa), c.match) << std::hex << c.vendor << ":" << c.product;
    }
}

TEST_F(rtk_pci, IoWindowIsPreferredAndTheMemoryWindowServesWithoutIt) {
    // mem_released is true only in the case with both windows: the memory window gets mapped as
    // well and has to be given back when I/O is used.
    const struct {
        uint32_t io_size, mem_size;
        bus_addr_t used;  // 0: no interface
        bool mem_released;
    } cases[] = {
        {0x100, 0x100, kIoBase, true},
        {0, 0x100, kMemBase, false},
        {0x100, 0, kIoBase, false},
        {0, 0, 0, false},
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.io_size) + "/" + std::to_string(c.mem_size);
        SCOPED_TRACE(what);
        // Undoes gtest's own SetUp or the pass before, so each case attaches a new device.
        // attach() has to follow in each pass, because TearDown frees sc but leaves the pointer
        // set.
        TearDown();
        SetUp();
        // Assigned in place, so fn still points at it and the window sizes of the last case are
        // gone.
        f = fake_function{};
        f.bar_size[0] = c.io_size;
        f.bar_size[1] = c.mem_size;
        function(0x10ec, 0x8139);
        attach();
        if (c.used == 0) {
            EXPECT_NE(printed.find("rtk0: can't map registers\n"), std::string::npos) << printed;
            EXPECT_EQ(printed.find("Ethernet address"), std::string::npos) << printed;
            EXPECT_TRUE(f.established.empty());
            continue;
        }
        EXPECT_EQ(sc->reg_handle, c.used);
        EXPECT_EQ(sc->reg_size, 0x100u);
        EXPECT_EQ(!f.unmapped.empty() && f.unmapped[0] == kMemBase, c.mem_released);
        EXPECT_NE(printed.find(": Realtek 8139 10/100BaseTX (rev. 0x10)\n"), std::string::npos) << printed;
        EXPECT_NE(printed.find("rtk0: interrupting at irq 9\n"), std::string::npos) << printed;
        EXPECT_NE(printed.find("rtk0: Ethernet address 00:00:5e:00:53:01\n"), std::string::npos) << printed;
        EXPECT_TRUE(f.cfg[PCI_COMMAND_STATUS_REG / 4] & PCI_COMMAND_MASTER_ENABLE);
        ASSERT_EQ(f.established.size(), 1u);
        EXPECT_EQ(f.established[0].first, rtk_intr);
        EXPECT_EQ(sc->quirks, 0);
    }
}

TEST_F(rtk_pci, Rtl8129TakesTheExternalPhyQuirkAndDetachGivesAllBack) {
    function(0x10ec, 0x8129);
    attach();
    EXPECT_EQ(sc->quirks, RTK_QUIRK_8129);
    EXPECT_NE(printed.find(": Realtek 8129 10/100BaseTX (rev. 0x10)\n"), std::string::npos) << printed;
    // The detach must release what the attach took: the interrupt, the register window, whose size
    // goes to 0, and the DMA maps.
    ASSERT_EQ(rtk_pci_ca.ca_detach(d, 0), 0);
    EXPECT_EQ(f.disestablished, 1);
    EXPECT_EQ(sc->reg_size, 0u);
    EXPECT_EQ(sc->state_flags & RTK_ATTACHED, 0);
    EXPECT_TRUE(dma.regions.empty()) << "every map unloaded";
    // A second detach finds nothing to do.
    EXPECT_EQ(rtk_pci_ca.ca_detach(d, 0), 0);
    EXPECT_EQ(f.disestablished, 1);
    free(sc);
    free(d);
    // Stops TearDown from detaching and freeing the device again.
    sc = nullptr;
}

}  // namespace
