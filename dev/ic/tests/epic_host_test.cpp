// The EPIC/100 core on the host against a register file with a bit-level
// EEPROM behind it and the strict-cache DMA tag of tulip_rig.h: transmit
// fragment lists and padding, batches, receive errors and the cluster
// swap, and a receive map that cannot be loaded; then the PCI front end
// over a configuration space of one function.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/host_kernel.h"

#include "dev/ic/epicvar.h"
#include "dev/ic/tests/tulip_rig.h"
#include "dev/mii/mii.h"
#include "dev/mii/ukphyvar.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/tests/pci_fake_function.h"
#include "dev/pci/pcivar.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/pfil.h"
#include "dev/ic/tests/nic_host_setup.h"
#include "net/tests/net_host_setup.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/rnd.h"
#include "sys/socket.h"

using tlp_test::fake_dma;

// The PCI tests reach the front end through this attachment structure alone: its match and attach
// entry points and its state size, as autoconfiguration would.
extern struct cfattach epic_pci_ca;

namespace {

// What the driver printed through the captured console.
std::string& printed = host::console_text();

const uint8_t kStation[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};

// Registers, the EEPROM's pins and the rings as the chip walks them.
struct fake_epic {
    // One word for each four-byte register, indexed by offset / 4. The accessors mask the index
    // with 63, so an offset past 0xff wraps instead of leaving the array.
    uint32_t reg[64] = {};
    // Pending interrupt causes, kept apart from reg because the status register is cleared by
    // writing ones and its active bit is worked out on each read.
    uint32_t status = 0;
    // Sixty-four words, as many as the six address bits of a read command can name.
    std::vector<uint16_t> rom = std::vector<uint16_t>(64);
    // Command writes are logged in order and not acted on. A test compares the log and then calls
    // transmit() or receive() itself to play the chip's part.
    std::vector<uint32_t> commands;
    // Borrowed from the fixture and set by wire_chip(). It must be set before a descriptor is
    // looked up.
    fake_dma* dma = nullptr;
    // EEPROM: bits shifted in since chip select, the word being shifted out.
    unsigned nbits = 0, in = 0, outbits = 0;
    uint16_t out = 0;
    bool sk = false, dout = false;
    bool ee_ready = true;
    // Counts polls of the EEPROM control register, so a test can tell that the driver did wait for
    // the ready bit.
    unsigned eectl_reads = 0;
    // One PHY behind the management engine, or none; a stuck engine keeps
    // its busy bits.
    bool phy_present = false, mii_stuck = false;
    int phy_addr = 1;
    uint16_t phy[32] = {};

    // A management command: PHY address in bits 9 to 13, register in bits 4 to 8. For PHY 1,
    // register 19 the value carries 0x200 | 0x130 = 0x330; 0x330 >> 9 is 1, and 0x33 & 0x1f is 19.
    void mmctl(uint32_t v) {
        // Stored before the stuck test, so a stuck engine goes on showing the busy bits that were
        // just written.
        reg[EPIC_MMCTL / 4] = v;
        if (mii_stuck) return;
        const int addr = (int)(v >> 9) & 0x1f, r = (int)(v >> 4) & 0x1f;
        const bool here = phy_present && addr == phy_addr;
        // An address with no PHY behind it reads as all ones, like an undriven management bus.
        if (v & MMCTL_READ) reg[EPIC_MMDATA / 4] = here ? phy[r] : 0xffff;
        // The data register is sampled here, so the driver has to fill it before it writes the
        // command. The status register is read-only and ignores writes.
        if ((v & MMCTL_WRITE) && here && r != MII_BMSR) phy[r] = (uint16_t)reg[EPIC_MMDATA / 4];
        // Otherwise the command completes at once: with both bits cleared, the driver's first poll
        // finds the engine idle.
        reg[EPIC_MMCTL / 4] = v & ~(MMCTL_READ | MMCTL_WRITE);
    }

    // One write of the EEPROM pins. Nine bits clocked in form a command, start bit and read opcode
    // (110) and then six address bits; the next sixteen clocks bring the word out, high bit first.
    // Reading word 0x2c shifts in 110 101100 = 0x1ac, whose top three bits are 6 and whose low six
    // are 0x2c.
    void eectl(uint32_t v) {
        const bool cs = (v & EECTL_EECS) != 0, clk = (v & EECTL_EESK) != 0;
        if (!cs) {
            // Dropping chip select abandons whatever was in progress, so each word needs a select
            // and a command of its own.
            nbits = in = outbits = 0;
            sk = clk;
            return;
        }
        // Only a rising clock edge moves a bit. Writes that repeat the same clock level, to set up
        // data for example, change nothing.
        if (clk && !sk) {
            if (nbits < 9) {
                in = in << 1 | ((v & EECTL_EEDI) ? 1 : 0);
                // An opcode other than read leaves outbits at zero, so later clocks do not change
                // the data pin.
                if (++nbits == 9 && (in >> 6) == 6) {
                    out = rom[in & 0x3f];
                    outbits = 16;
                }
            } else if (outbits) {
                // The decrement comes first: with outbits at 16 the first shift is by 15, which
                // gives the top bit.
                dout = (out >> --outbits) & 1;
            }
        }
        // The level is remembered on each selected write, so that the next one can recognise an
        // edge.
        sk = clk;
    }
    // Sixteen bytes is one descriptor of four words. The callers take a null result as no
    // descriptor there.
    uint32_t* dev32(uint32_t bus) { return reinterpret_cast<uint32_t*>(dma->dev_ptr(bus, 16)); }
    // Sends every owned descriptor from the transmit pointer on.
    std::vector<std::vector<uint8_t>> sent;
    // Words of a transmit descriptor: length over status, address of the fragment list, control,
    // address of the next descriptor. The walk follows the links from the chip's pointer register
    // and ends at the first descriptor the driver has not handed over.
    void transmit(uint32_t txstatus = ET_TXSTAT_PACKETTX) {
        for (;;) {
            uint32_t* d = dev32(reg[EPIC_PTCDAR / 4]);
            if (d == nullptr || !(d[0] & ET_TXSTAT_OWNER)) return;
            uint32_t* fl = reinterpret_cast<uint32_t*>(dma->dev_ptr(d[1], 4));
            std::vector<uint8_t> f;
            // Word 0 of the list is the count, followed by an address and length pair for each
            // fragment: fragment 1 has its address in word 3 and its length in word 4.
            for (uint32_t k = 0; k < fl[0]; k++) {
                const uint8_t* p = dma->dev_ptr(fl[1 + 2 * k], fl[2 + 2 * k]);
                EXPECT_NE(p, nullptr) << "fragment " << k << " is not mapped";
                if (p) f.insert(f.end(), p, p + fl[2 + 2 * k]);
            }
            sent.push_back(f);
            // The length in the upper half stays. The status replaces the lower half and the
            // ownership bit with it, which gives the descriptor back and also ends the walk once
            // the ring has gone round.
            d[0] = (d[0] & 0xffff0000u) | txstatus;
            reg[EPIC_PTCDAR / 4] = d[3];
            // A completion is raised only where the driver asked for one, which is what lets a
            // test see one interrupt for a whole batch.
            if (d[2] & ET_TXCTL_IAF) status |= INTSTAT_TXC;
        }
    }
    // A frame into the descriptor at the receive pointer, with rxstatus
    // and the length field as given.
    bool receive(const std::vector<uint8_t>& f, uint32_t rxstatus, uint32_t lenfield) {
        // Fails when the driver has not given the chip this descriptor. The callers assert on the
        // result, so a ring that stopped being refilled shows up here.
        uint32_t* d = dev32(reg[EPIC_PRCDAR / 4]);
        if (d == nullptr || !(d[0] & ER_RXSTAT_OWNER)) return false;
        uint8_t* p = dma->dev_ptr(d[1], f.size());
        EXPECT_NE(p, nullptr) << "receive buffer not mapped";
        // Checks that the driver synced the buffer for device writes before handing it over;
        // without that sync, stale cache lines could overwrite received data on a machine without
        // coherent DMA.
        tlp_test::dma_region* r = dma->find(d[1], f.size());
        EXPECT_TRUE(r && r->device_may_write) << "receive into a buffer without a pre-read sync";
        if (p) memcpy(p, f.data(), f.size());
        // The length comes from the caller and not from the frame, so a test can claim 17 or 3000
        // bytes for a 64-byte frame. Overwriting the whole word also takes the ownership bit away
        // from the chip.
        d[0] = lenfield << 16 | rxstatus;
        reg[EPIC_PRCDAR / 4] = d[3];
        status |= INTSTAT_RCC;
        return true;
    }
};

// Register reads as the driver's bus accessors see them; the cookie in the bus space is the fake
// chip.
uint32_t reg_read(void* t, bus_space_handle_t, bus_size_t o) {
    auto* c = static_cast<fake_epic*>(t);
    switch (o) {
        // The active bit appears only when an unmasked cause is pending, so a handler that tests
        // it sees nothing of masked causes.
        case EPIC_INTSTAT: return c->status | ((c->status & c->reg[EPIC_INTMASK / 4]) ? INTSTAT_INT_ACTV : 0);
        case EPIC_EECTL:
            c->eectl_reads++;
            return (c->ee_ready ? EECTL_EERDY : 0) | (c->dout ? EECTL_EEDO : 0);
        default: return c->reg[(o / 4) & 63];
    }
}
// Register writes. Four registers have side effects, and the rest are plain storage that tests
// read back through reg.
void reg_write(void* t, bus_space_handle_t, bus_size_t o, uint32_t v) {
    auto* c = static_cast<fake_epic*>(t);
    switch (o) {
        case EPIC_COMMAND: c->commands.push_back(v); break;
        case EPIC_INTSTAT:
            // The cause goes with the fatal bit.
            c->status &= ~(v & INTSTAT_FATAL_INT ? v | 0x0f000000u : v);
            break;
        case EPIC_EECTL: c->eectl(v); break;
        case EPIC_MMCTL: c->mmctl(v); break;
        default: c->reg[(o / 4) & 63] = v;
    }
}

// Shared by all the tests, so a fixture or a test has to clear it before counting.
std::vector<std::vector<uint8_t>> delivered;
// Stands in for the network stack: it copies the bytes out and frees the packet, which it now
// owns. Without the free, the mbuf count compared in TearDown would not balance.
void record_input(struct ifnet*, struct mbuf* m) {
    delivered.push_back(packet_bytes(m));
    m_freem(m);
}

// The same length and seed give the same bytes, so tests rebuild the expected frame instead of
// keeping it.
std::vector<uint8_t> make_frame(size_t len, uint8_t seed = 1) { return pattern_frame(len, seed, 13, kStation); }

// The register file behind `st`, the rings in `dma`, and an EEPROM
// holding kStation and the board's name.
void wire_chip(fake_dma& dma, fake_epic& chip, struct arm32_bus_dma_tag& dmat, struct bus_space& st) {
    dmat = tlp_test::dma_tag(&dma);
    chip.dma = &dma;
    st.bs_cookie = &chip;
    st.bs_r_4 = reg_read;
    st.bs_w_4 = reg_write;
    // The low byte of each word holds the earlier octet. The last pair, 0x53 and 0x01, is stored
    // as 0x0153.
    for (int i = 0; i < 3; i++) chip.rom[i] = (uint16_t)(kStation[2 * i] | kStation[2 * i + 1] << 8);
    const char name[] = "SMC EPIC    ";
    // Twelve characters in words 0x2c to 0x31, packed the same way: 'S' (0x53) and 'M' (0x4d) make
    // 0x4d53. The casts keep a character with its top bit set from spreading ones into the other
    // half.
    for (int i = 0; i < 6; i++) chip.rom[0x2c + i] = (uint16_t)((uint8_t)name[2 * i] | (uint8_t)name[2 * i + 1] << 8);
}

// An attached and running interface over the fake chip. SetUp calls configure() before the attach
// and add_phys() between the attach and the first initialisation, so derived rigs can alter the
// board without repeating the sequence.
class epic_rig : public ::testing::Test {
protected:
    fake_dma dma;
    fake_epic chip;
    struct arm32_bus_dma_tag dmat {};
    struct bus_space st {};
    device_t dev = nullptr;
    struct epic_ctrl_state* sc = nullptr;
    struct ifnet* ifp = nullptr;
    // The number of mbufs in use before the attach. TearDown expects the same number, which turns
    // any leak in a test into a failure.
    unsigned mbufs_out = 0;
    struct consdev* saved_cn_tab = nullptr;

    void SetUp() override {
        nic_host_setup();
        saved_cn_tab = capture_console();
        delivered.clear();
        // Taken before the driver runs, as initialisation fills the receive ring with mbufs.
        mbufs_out = pool_cache_outstanding(mb_cache);
        wire_chip(dma, chip, dmat, st);
        dev = new_device("epic0", sizeof(struct epic_ctrl_state));
        sc = static_cast<struct epic_ctrl_state*>(dev->dv_private);
        ifp = &sc->sc_ethercom.ec_if;
        sc->sc_dev = dev;
        sc->sc_st = &st;
        sc->sc_sh = 0;
        sc->sc_dmat = &dmat;
        configure();
        epic_attach(sc);
        // Has to come before epic_init(), which programs whatever medium is selected by then.
        add_phys();
        // Set after the attach, so that this handler is the one left in place.
        ifp->if_input = record_input;
        ifp->if_flags |= IFF_UP;
        ASSERT_EQ(epic_init(ifp), 0) << printed;
    }
    // Before the attach: the board's flags and the chip's PHY.
    virtual void configure() {}
    // After it: PHY states and their media (the rig has no autoconfiguration).
    virtual void add_phys() {}
    void TearDown() override {
        // Stopping with the second argument set releases the ring's buffers; the mbuf count below
        // depends on it.
        epic_stop(ifp, 1);
        ether_ifdetach(ifp);
        if_detach(ifp);
        cn_tab = saved_cn_tab;
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_out);
    }
    // Only queues the packet; the caller runs epic_start() to hand it to the chip. A frame beyond
    // the header mbuf's room gets a cluster, and it has to fit in that one cluster because the
    // copy is a single block.
    void send(const std::vector<uint8_t>& f) {
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        if (f.size() > MHLEN) m_clget(m, MBUF_WAIT);
        memcpy(mtod(m, void*), f.data(), f.size());
        m->m_len = m->m_pkthdr.pktlen = (int)f.size();
        if_enqueue_tail(&ifp->if_snd, m);
    }
    // The fragment list of transmit slot i as the device sees it. Each list takes 132 bytes, or 33
    // words: the count and sixteen address and length pairs.
    uint32_t* txfrags(int i) { return chip.dev32((uint32_t)(sc->sc_cddmamap->dm_segs[0].ds_addr + EPIC_CD_FRAGOFF + 132 * i)); }
};

// The attach has already run in SetUp, so the captured text is all there is to check. The stored
// name has four trailing spaces, and none of them may appear before the comma.
TEST_F(epic_rig, AttachReadsTheAddressAndTrimsTheName) {
    EXPECT_NE(printed.find("epic0: SMC EPIC, Ethernet address 00:00:5e:00:53:01\n"), std::string::npos) << printed;
}

// The shortest frame without its CRC is 60 bytes, so 42 bytes of data need a second fragment of 60
// - 42 = 18.
TEST_F(epic_rig, ShortPacketIsPaddedByAFragmentOfZeros) {
    send(make_frame(42));
    epic_start(ifp);
    const uint32_t* fl = txfrags(0);
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(fl[0], 2u);
    EXPECT_EQ(fl[2], 42u);
    EXPECT_EQ(fl[4], 18u);
    // Checked before transmit(), which overwrites the status half. The length must be the padded
    // 60, not 42.
    EXPECT_EQ(sc->sc_control_data->ecd_txdescs[0].et_txstatus, 60u << 16 | ET_TXSTAT_OWNER);
    EXPECT_EQ(sc->sc_control_data->ecd_txdescs[0].et_control,
              ET_TXCTL_LASTDESC | ET_TXCTL_FRAGLIST | ET_TXCTL_IAF);
    EXPECT_EQ(chip.commands.back(), COMMAND_TXQUEUED);
    chip.transmit();
    ASSERT_EQ(chip.sent.size(), 1u);
    std::vector<uint8_t> want = make_frame(42);
    want.resize(60, 0);
    EXPECT_EQ(chip.sent[0], want);
    EXPECT_EQ(epic_intr(sc), 1);
    EXPECT_EQ(ifp->if_opackets, 1u);
    EXPECT_EQ(sc->sc_txpending, 0);
    // With nothing pending the watchdog timer has to be off, or an idle interface would report a
    // timeout.
    EXPECT_EQ(ifp->if_timer, 0);
}

TEST_F(epic_rig, AFullRingOfPacketsGoesAsOneBatch) {
    // Three packets more than the ring holds, each with a different seed so that lost or reordered
    // frames can be told apart.
    for (int i = 0; i < EPIC_NTXDESC + 3; i++) send(make_frame(100, (uint8_t)i));
    epic_start(ifp);
    EXPECT_EQ(sc->sc_txpending, EPIC_NTXDESC);
    // The flag marks the ring as full; the completion below must lift the block for the remaining
    // three to go out.
    EXPECT_TRUE(ifp->if_flags & IFF_OACTIVE);
    int iaf = 0;
    for (int i = 0; i < EPIC_NTXDESC; i++) iaf += (sc->sc_control_data->ecd_txdescs[i].et_control & ET_TXCTL_IAF) != 0;
    EXPECT_EQ(iaf, 1) << "one completion interrupt per batch";
    chip.transmit();
    EXPECT_EQ(chip.sent.size(), (size_t)EPIC_NTXDESC);
    EXPECT_EQ(epic_intr(sc), 1);
    // The three left over went out in the next batch, from the completion.
    EXPECT_EQ(sc->sc_txpending, 3);
    EXPECT_EQ(ifp->if_opackets, (uint64_t)EPIC_NTXDESC);
    chip.transmit();
    EXPECT_EQ(chip.sent.size(), (size_t)EPIC_NTXDESC + 3);
    EXPECT_EQ(chip.sent.back(), make_frame(100, (uint8_t)(EPIC_NTXDESC + 2)));
}

// The length field counts the four CRC bytes: 64 delivers 60, and 17 leaves 13, one less than an
// Ethernet header. 1522 leaves 1518, over the 1514 an interface with the usual MTU accepts.
TEST_F(epic_rig, ReceiveErrorsAreCountedAndTheBufferReused) {
    const struct {
        uint32_t status, lenfield;
        const char* printed;
        bool delivered;
    } cases[] = {
        {ER_RXSTAT_PKTINTACT, 64, "", true},
        {ER_RXSTAT_PKTINTACT, 17, "", false},       // 13 bytes: a runt
        {ER_RXSTAT_PKTINTACT, 3000, "", false},     // more than the buffer holds
        {ER_RXSTAT_PKTINTACT, 1522, "", false},     // a giant: more than the interface takes
        {ER_RXSTAT_CRCERROR, 64, "epic0: CRC error\n", false},
        {ER_RXSTAT_CRCERROR, 64, "epic0: CRC error\n", false},
        {ER_RXSTAT_ALIGNERROR, 64, "epic0: alignment error\n", false},
    };
    for (const auto& c : cases) {
        printed.clear();
        delivered.clear();
        const uint64_t ierr = ifp->if_ierrors;
        // The frame itself is the same in each case; only the status and the claimed length vary.
        const std::vector<uint8_t> f = make_frame(64);
        ASSERT_TRUE(chip.receive(f, c.status, c.lenfield));
        EXPECT_EQ(epic_intr(sc), 1);
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(delivered.size(), c.delivered ? 1u : 0u) << c.lenfield;
        if (c.delivered) {
            // The CRC must have been cut off before delivery.
            EXPECT_EQ(delivered[0], std::vector<uint8_t>(f.begin(), f.begin() + 60));
        }
        // Each rejected frame counts exactly once, whichever check turned it away.
        EXPECT_EQ(ifp->if_ierrors, ierr + (c.delivered ? 0 : 1));
    }
    // Every descriptor went back to the chip.
    for (int i = 0; i < EPIC_NRXDESC; i++)
        EXPECT_TRUE(sc->sc_control_data->ecd_rxdescs[i].er_rxstatus & ER_RXSTAT_OWNER) << i;
}

// Each frame whose fresh cluster cannot be loaded is dropped and its slot
// keeps the old cluster, loaded, however many loads fail in a row.
TEST_F(epic_rig, UnloadableFreshClustersKeepTheOldOnesHandedOver) {
    const std::vector<uint8_t> f = make_frame(100);
    for (int fails : {1, 2, 3}) {
        SCOPED_TRACE(fails);
        delivered.clear();
        printed.clear();
        const uint64_t ierr = ifp->if_ierrors;
        // The count of loads so far is the index of the next one, so the failures begin with the
        // next receive load and last for the given number of loads.
        dma.rx_load_fail_at = dma.rx_loads;
        dma.rx_load_fails = fails;
        for (int k = 0; k < fails; k++) {
            // Read before the interrupt, because handling the frame moves the driver's receive
            // pointer on.
            const int slot = sc->sc_rxptr;
            const struct mbuf* before = sc->sc_rxsoft[slot].ds_mbuf;
            ASSERT_TRUE(chip.receive(f, ER_RXSTAT_PKTINTACT, 104));
            EXPECT_EQ(epic_intr(sc), 1);
            EXPECT_EQ(sc->sc_rxsoft[slot].ds_mbuf, before) << "the slot's cluster stays";
            // The descriptor's address is a live mapping the chip may write.
            const struct epic_rxdesc& d = sc->sc_control_data->ecd_rxdescs[slot];
            ASSERT_TRUE(d.er_rxstatus & ER_RXSTAT_OWNER);
            // The chip is given an address two bytes into the cluster, which puts the IP header
            // after the 14-byte Ethernet header on a four-byte boundary (2 + 14 = 16). Subtracting
            // 2 gives the start of the mapping.
            tlp_test::dma_region* r = dma.find(d.er_bufaddr - 2, EPIC_RXBUF_LEN);
            ASSERT_NE(r, nullptr) << "stale buffer address handed over";
            EXPECT_TRUE(r->device_may_write);
        }
        EXPECT_TRUE(delivered.empty());
        EXPECT_EQ(ifp->if_ierrors, ierr + (uint64_t)fails);
        EXPECT_NE(printed.find("can't load rx DMA map"), std::string::npos) << printed;
        // And the ring goes on: the next frame arrives.
        ASSERT_TRUE(chip.receive(f, ER_RXSTAT_PKTINTACT, 104));
        EXPECT_EQ(epic_intr(sc), 1);
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0], f);
    }
    // No slot may have lost its cluster during the failures, including those the loop did not look
    // at.
    for (int i = 0; i < EPIC_NRXDESC; i++) EXPECT_NE(sc->sc_rxsoft[i].ds_mbuf, nullptr) << i;
}

// The hash predicted from zlib's reflected CRC-32: the big-endian register
// is its complement bit-reversed.
unsigned predicted_bit(const uint8_t* a) {
    uint32_t c = 0xffffffffu;
    for (int i = 0; i < 6; i++) {
        c ^= a[i];
        // Reflected CRC: the low bit leaves first, and the polynomial is folded in when that bit
        // is one.
        for (int k = 0; k < 8; k++) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    }
    uint32_t r = 0;
    // Bit 0 moves to bit 31, bit 1 to bit 30 and so on. The usual final complement is left out,
    // since the filter uses the raw register.
    for (int i = 0; i < 32; i++) r |= ((c >> i) & 1) << (31 - i);
    // The top six bits choose one of the 64 filter bits.
    return r >> 26;
}

TEST_F(epic_rig, MulticastHashFollowsTheMedium) {
    const uint8_t groups[2][6] = {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, {0x01, 0x00, 0x5e, 0x12, 0x34, 0x56}};
    for (const auto& g : groups) {
        struct sockaddr sa {};
        sa.sa_len = sizeof sa;
        sa.sa_family = AF_UNSPEC;
        memcpy(sa.sa_data, g, 6);
        // ENETRESET is the success case here: the address is new to the list and the hardware
        // filter has to be reloaded.
        ASSERT_EQ(ether_addmulti(&sa, &sc->sc_ethercom), ENETRESET);
    }
    const struct {
        int media;
        bool all;
    } cases[] = {{IFM_ETHER | IFM_10_T, true}, {IFM_ETHER | IFM_100_TX | IFM_FDX, false}};
    for (const auto& c : cases) {
        // The active medium is set by hand, so the filter code can be run for both speeds without
        // a PHY. On 10 Mb/s the filter is opened fully and the interface marked as receiving all
        // multicast; on 100 Mb/s the hash is used.
        sc->sc_mii.active_media = c.media;
        epic_set_mchash(sc);
        uint16_t want[4] = {0, 0, 0, 0};
        // Four registers of 16 bits each: hash 37 lands in word 37 >> 4 = 2, bit 37 & 15 = 5.
        for (const auto& g : groups) want[predicted_bit(g) >> 4] |= (uint16_t)(1u << (predicted_bit(g) & 15));
        for (int w = 0; w < 4; w++)
            EXPECT_EQ(chip.reg[(EPIC_MC0 + 4 * w) / 4], c.all ? 0xffffu : want[w]) << "word " << w << " media " << c.media;
        // The second case also proves that the flag set by the first is taken away again.
        EXPECT_EQ((ifp->if_flags & IFF_ALLMULTI) != 0, c.all);
    }
}

// With small frames copied, a frame of 200 bytes or less leaves its
// cluster in the ring; a longer one takes its cluster and the slot gets a
// fresh one.
TEST_F(epic_rig, SmallFramesAreCopiedWhenAskedAndLongerOnesSwapClusters) {
    // 200 and 201 sit on either side of the copy limit; the limit applies to the length without
    // the CRC.
    const struct {
        size_t len;
        bool same_cluster;
    } cases[] = {{60, true}, {200, true}, {201, false}, {1514, false}};
    // The switch is a global of the driver. The destructor resets it even when an ASSERT leaves
    // the test early, so later tests start with copying off.
    struct copy_on {
        copy_on() { epic_copy_small = 1; }
        ~copy_on() { epic_copy_small = 0; }
    } on;
    for (const auto& c : cases) {
        delivered.clear();
        const int slot = sc->sc_rxptr;
        const struct mbuf* before = sc->sc_rxsoft[slot].ds_mbuf;
        const std::vector<uint8_t> f = make_frame(c.len, (uint8_t)c.len);
        ASSERT_TRUE(chip.receive(f, ER_RXSTAT_PKTINTACT, (uint32_t)c.len + 4));
        EXPECT_EQ(epic_intr(sc), 1);
        ASSERT_EQ(delivered.size(), 1u) << c.len;
        EXPECT_EQ(delivered[0], f) << c.len;
        // The same mbuf in the slot means the frame was copied; a different one means its cluster
        // went up the stack and was replaced.
        EXPECT_EQ(sc->sc_rxsoft[slot].ds_mbuf == before, c.same_cluster) << c.len;
        EXPECT_TRUE(sc->sc_control_data->ecd_rxdescs[slot].er_rxstatus & ER_RXSTAT_OWNER) << c.len;
    }
}

TEST_F(epic_rig, InitWithoutReceiveBuffersFreesThemAllAndFails) {
    // The ring has to be emptied first, so that the next initialisation loads every buffer anew.
    epic_stop(ifp, 1);
    // Five loads succeed, for buffers 0 to 4, and the sixth fails, so the message has to name
    // buffer 5.
    dma.rx_load_fail_at = dma.rx_loads + 5;
    printed.clear();
    const int error = epic_init(ifp);
    EXPECT_NE(error, 0);
    const std::string e = std::to_string(error);
    EXPECT_NE(printed.find("epic0: unable to allocate or map rx buffer 5 error = " + e + "\n"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("epic0: interface not running\n"), std::string::npos) << printed;
    // The five buffers already loaded must be released too, not just the one that failed.
    for (int i = 0; i < EPIC_NRXDESC; i++) EXPECT_EQ(sc->sc_rxsoft[i].ds_mbuf, nullptr) << i;
    EXPECT_FALSE(ifp->if_flags & IFF_RUNNING);
    // Buffers to be had again: the interface comes up.
    EXPECT_EQ(epic_init(ifp), 0);
    EXPECT_TRUE(ifp->if_flags & IFF_RUNNING);
    ASSERT_TRUE(chip.receive(make_frame(100), ER_RXSTAT_PKTINTACT, 104));
    EXPECT_EQ(epic_intr(sc), 1);
    EXPECT_EQ(delivered.size(), 1u);
}

// Looks for the command anywhere in the log, for tests where its position does not matter.
bool has_command(const std::vector<uint32_t>& c, uint32_t v) {
    for (uint32_t x : c)
        if (x == v) return true;
    return false;
}

TEST_F(epic_rig, EmptyReceiveQueueRestartsTheReceiverAtTheNextDescriptor) {
    ASSERT_TRUE(chip.receive(make_frame(100), ER_RXSTAT_PKTINTACT, 104));
    chip.status |= INTSTAT_RQE;
    // Zeroed so that the address checked below can only have been written by the interrupt
    // handler.
    chip.reg[EPIC_PRCDAR / 4] = 0;
    chip.commands.clear();
    printed.clear();
    EXPECT_EQ(epic_intr(sc), 1);
    EXPECT_EQ(printed, "epic0: receiver queue empty\n");
    EXPECT_EQ(delivered.size(), 1u);
    // The frame taken, the receiver goes on from the descriptor after it.
    EXPECT_EQ(chip.reg[EPIC_PRCDAR / 4], (uint32_t)(sc->sc_cddmamap->dm_segs[0].ds_addr + EPIC_CD_RXOFF + 16));
    // Exactly one command, since the log was cleared just before the interrupt.
    EXPECT_EQ(chip.commands, std::vector<uint32_t>{COMMAND_RXSTART});
}

TEST_F(epic_rig, UnderrunRestartsTheTransmitterAndResubmitsWhatIsPending) {
    // After an underrun the transmitter always gets its restart command. The queue command follows
    // only when a frame is still waiting; if the frame had already gone, the same interrupt
    // retires it and nothing is resubmitted.
    const struct {
        bool sent;  // the chip finished the frame before the underrun
        std::vector<uint32_t> commands;
    } cases[] = {
        {false, {COMMAND_TXUGO, COMMAND_TXQUEUED}},
        {true, {COMMAND_TXUGO}},
    };
    for (const auto& c : cases) {
        send(make_frame(300));
        epic_start(ifp);
        if (c.sent) chip.transmit();
        chip.status |= INTSTAT_TXU;
        chip.commands.clear();
        printed.clear();
        EXPECT_EQ(epic_intr(sc), 1);
        EXPECT_EQ(printed, "epic0: transmit underrun\n");
        EXPECT_EQ(chip.commands, c.commands) << "sent " << c.sent;
        EXPECT_EQ(sc->sc_txpending, c.sent ? 0 : 1);
        // Plays the resubmission. When the frame had already been sent no descriptor is owned by
        // the chip and this does nothing.
        chip.transmit();
        (void)epic_intr(sc);
        EXPECT_EQ(sc->sc_txpending, 0);
    }
    // One frame for each case, so the restart sent nothing twice.
    EXPECT_EQ(chip.sent.size(), 2u);
}

TEST_F(epic_rig, FatalCausesArePrintedAndTheChipIsReinitialised) {
    // Two causes together print one message, with master abort taking precedence over data parity.
    // A fatal bit without a cause still has to be reported and recovered from.
    const struct {
        uint32_t cause;
        const char* printed;
    } cases[] = {
        {INTSTAT_PTA, "epic0: PCI target abort error\n"},
        {INTSTAT_PMA, "epic0: PCI master abort error\n"},
        {INTSTAT_APE, "epic0: PCI address parity error\n"},
        {INTSTAT_DPE, "epic0: PCI data parity error\n"},
        {INTSTAT_PMA | INTSTAT_DPE, "epic0: PCI master abort error\n"},
        {0, "epic0: unknown fatal error\n"},
    };
    for (const auto& c : cases) {
        // A frame the dead chip never sent: dropped by the reset.
        send(make_frame(100));
        epic_start(ifp);
        // Only the fatal cause unmasked: the reinitialisation restores the rest.
        chip.reg[EPIC_INTMASK / 4] = INTSTAT_FATAL_INT;
        chip.status |= INTSTAT_FATAL_INT | c.cause;
        chip.commands.clear();
        printed.clear();
        EXPECT_EQ(epic_intr(sc), 1);
        // (The PHY-less rig's medium then has no PHY to program.)
        EXPECT_EQ(printed.substr(0, strlen(c.printed)), c.printed);
        EXPECT_TRUE(has_command(chip.commands, COMMAND_STOP));
        // Starting the receiver must come last, after the rings and the registers have been set up
        // again.
        EXPECT_EQ(chip.commands.back(), COMMAND_RXSTART);
        EXPECT_EQ(chip.reg[EPIC_INTMASK / 4], EPIC_INTR_MASK);
        // The frame queued above was never sent, so the reset has to drop it and free its
        // descriptor.
        EXPECT_EQ(sc->sc_txpending, 0);
        EXPECT_TRUE(ifp->if_flags & IFF_RUNNING);
    }
    // And the ring works after it.
    send(make_frame(100, 9));
    epic_start(ifp);
    chip.transmit();
    ASSERT_FALSE(chip.sent.empty());
    EXPECT_EQ(chip.sent.back(), make_frame(100, 9));
}

TEST_F(epic_rig, WatchdogCountsAnErrorAndReinitialises) {
    // The chip is never told to transmit, so the packet stays pending as it would on hung
    // hardware.
    send(make_frame(100));
    epic_start(ifp);
    EXPECT_EQ(ifp->if_timer, 5);
    // Called directly in place of waiting for the five-second timer to run out.
    epic_watchdog(ifp);
    EXPECT_NE(printed.find("epic0: device timeout\n"), std::string::npos) << printed;
    EXPECT_EQ(ifp->if_oerrors, 1u);
    EXPECT_EQ(sc->sc_txpending, 0);
    EXPECT_EQ(ifp->if_timer, 0);
}

TEST_F(epic_rig, StuckManagementEngineReadsZeroAndDropsTheWrite) {
    chip.phy_present = true;
    chip.phy[MII_BMCR] = 0x1000;
    chip.mii_stuck = true;
    // The engine is already busy before the driver's first access, so both routines have to time
    // out while waiting for it to become idle.
    chip.reg[EPIC_MMCTL / 4] = MMCTL_READ | MMCTL_WRITE;
    // A marker value: if the write routine stored its data before giving up, 0x8000 would be found
    // here instead.
    chip.reg[EPIC_MMDATA / 4] = 0x1234;
    printed.clear();
    EXPECT_EQ(epic_mii_read(dev, 1, MII_BMCR), 0);
    EXPECT_EQ(printed, "epic0: MII timed out\n");
    printed.clear();
    epic_mii_write(dev, 1, MII_BMCR, 0x8000);
    EXPECT_EQ(printed, "epic0: MII timed out\n");
    EXPECT_EQ(chip.reg[EPIC_MMDATA / 4], 0x1234u) << "data written while the engine was busy";
    chip.mii_stuck = false;
    // Clearing mii_stuck does not touch the register, so the busy bits left in it are removed by
    // hand.
    chip.reg[EPIC_MMCTL / 4] = 0;
    // The write that was dropped must not have reached the PHY either: the register still holds
    // its first value.
    EXPECT_EQ(epic_mii_read(dev, 1, MII_BMCR), 0x1000);
}

TEST_F(epic_rig, EepromThatNeverBecomesReadyReadsAsZeros) {
    chip.ee_ready = false;
    // The attach in SetUp already polled this register, so the count starts afresh.
    chip.eectl_reads = 0;
    // Nonzero to begin with, so the zeros afterwards must have been stored by the driver.
    uint16_t w[3] = {1, 2, 3};
    epic_read_eeprom(sc, 0, 3, w);
    EXPECT_EQ(w[0], 0);
    EXPECT_EQ(w[1], 0);
    EXPECT_EQ(w[2], 0);
    EXPECT_GT(chip.eectl_reads, 0u);
    // Ready again: the words are the EEPROM's.
    chip.ee_ready = true;
    epic_read_eeprom(sc, 0, 3, w);
    EXPECT_EQ(w[0], chip.rom[0]);
    EXPECT_EQ(w[2], chip.rom[2]);
}

TEST_F(epic_rig, DeviceNameLosesOnlyItsTrailingSpaces) {
    const struct {
        // Twelve characters and the terminator; only the twelve go into the EEPROM.
        const char rom[13];
        const char* printed;
    } cases[] = {
        {"SMC EPIC    ", "epic1: SMC EPIC, Ethernet address"},
        {"ABCDEFGHIJKL", "epic1: ABCDEFGHIJKL, Ethernet address"},
        {"  A B       ", "epic1:   A B, Ethernet address"},
        {"            ", "epic1: , Ethernet address"},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 6; i++)
            chip.rom[0x2c + i] = (uint16_t)((uint8_t)c.rom[2 * i] | (uint8_t)c.rom[2 * i + 1] << 8);
        // A second device on the same fake chip, since epic0 has already read its name in SetUp.
        // Leading and inner spaces must survive, a full twelve-character name has nothing to trim,
        // and a blank one becomes empty.
        device_t d = new_device("epic1", sizeof(struct epic_ctrl_state));
        auto* sc1 = static_cast<struct epic_ctrl_state*>(d->dv_private);
        sc1->sc_dev = d;
        sc1->sc_st = &st;
        sc1->sc_dmat = &dmat;
        printed.clear();
        epic_attach(sc1);
        EXPECT_NE(printed.find(std::string(c.printed) + " 00:00:5e:00:53:01\n"), std::string::npos) << printed;
        // Detached in each round, so the next one can attach under the same name.
        ether_ifdetach(&sc1->sc_ethercom.ec_if);
        if_detach(&sc1->sc_ethercom.ec_if);
    }
}

// A board with the given flags and one PHY at address 1 (instance 0) with
// the ukphy routines, then the coaxial medium on the next instance when
// the board has the port, as the attach lays them out.
const struct mii_phy_ops generic_phy = {ukphy_service, ukphy_status, mii_phy_reset};

class epic_media_rig : public epic_rig {
protected:
    // Set by a derived configure() before it calls the one here, which copies it into the driver's
    // state in time for the attach.
    int hwflags = 0;
    device_t phydev = nullptr;
    struct mii_phy_state phy {};
    void configure() override { sc->sc_hwflags = hwflags; }
    void add_phys() override {
        chip.phy_present = true;
        chip.phy[MII_BMCR] = BMCR_AUTOEN;
        // The link is up and negotiation complete. With the next two registers the common
        // abilities are 0x01e1 & 0x05e1 = 0x01e1, whose best mode is 100BASE-TX full duplex, the
        // result the tests expect from automatic selection.
        chip.phy[MII_BMSR] = 0x7800 | BMSR_ACOMP | BMSR_LINK | 0x0009;
        chip.phy[MII_ANAR] = 0x01e1;
        chip.phy[MII_ANLPAR] = 0x05e1;
        chip.phy[19] = 0x0105;
        phydev = static_cast<device_t>(calloc(1, sizeof(struct device)));
        strcpy(phydev->dv_xname, "ukphy0");
        phydev->dv_flags = DEVF_ACTIVE;
        phydev->dv_parent = dev;
        phy.dev = phydev;
        phy.phy = 1;
        phy.inst = 0;
        phy.bus = &sc->sc_mii;
        phy.ops = &generic_phy;
        phy.flags = (hwflags & EPIC_HAS_MII_FIBER) ? MII_FLAG_HAS_FIBER : 0;
        phy.capabilities = chip.phy[MII_BMSR];
        struct ifmedia* m = &sc->sc_mii.media;
        // Drops the media the attach added on finding no PHY, so that the list holds only the
        // entries below.
        ifmedia_removeall(m);
        // The list is emptied before the fixture's PHY goes in, as the attach may have left its
        // head in any state.
        ilist<&mii_phy_state::list>(sc->sc_mii.phys).init();
        ilist<&mii_phy_state::list>(sc->sc_mii.phys).insert_head(&phy);
        ifmedia_add(m, IFM_ETHER | IFM_100_FX | IFM_FDX, MII_MIDX_100TX_FDX, nullptr);
        ifmedia_add(m, IFM_ETHER | IFM_100_TX, MII_MIDX_100TX, nullptr);
        ifmedia_add(m, IFM_ETHER | IFM_100_TX | IFM_FDX, MII_MIDX_100TX_FDX, nullptr);
        ifmedia_add(m, IFM_ETHER | IFM_AUTO, MII_MIDX_AUTO, nullptr);
        sc->sc_mii.instance_count = 1;
        // -1 says the board has no serial port; a real instance number replaces it below.
        sc->sc_serinst = -1;
        if (hwflags & EPIC_HAS_BNC) {
            // The PHY is instance 0, so the port gets 1 and the count becomes 2. The instance sits
            // in the top four bits of the media word, hence the shift by 28.
            sc->sc_serinst = sc->sc_mii.instance_count++;
            ifmedia_add(m, (int)((uint32_t)sc->sc_serinst << 28) | IFM_ETHER | IFM_10_2, 0, nullptr);
        }
        ifmedia_set(m, IFM_ETHER | IFM_AUTO);
    }
    void TearDown() override {
        // The base class goes first because it still stops the interface, which needs the PHY and
        // the media list. Only then can both be taken apart and the PHY's device freed.
        epic_rig::TearDown();
        ilist<&mii_phy_state::list>(sc->sc_mii.phys).init();
        ifmedia_removeall(&sc->sc_mii.media);
        free(phydev);
    }
    // Makes a medium current as a media request would and lets the driver act on it. The word has
    // to match an entry added in add_phys(); the result is the driver's error code.
    int select(int word) {
        struct ifmedia* m = &sc->sc_mii.media;
        m->ifm_cur = ifmedia_match(m, word, 0);
        EXPECT_NE(m->ifm_cur, nullptr) << std::hex << word;
        m->ifm_media = word;
        return epic_mediachange(ifp);
    }
};

class epic_bnc_rig : public epic_media_rig {
protected:
    // The flags have to be stored before the base version runs, as that is what copies them to the
    // driver.
    void configure() override {
        hwflags = EPIC_HAS_BNC;
        epic_media_rig::configure();
    }
};

TEST_F(epic_bnc_rig, CoaxialPortIsSelectedWithoutThePhyAndGivenBackToIt) {
    // Instance 1 in the top four bits, the number add_phys() gives the port.
    const int bnc = 1 << 28 | IFM_ETHER | IFM_10_2;
    ASSERT_EQ(select(IFM_ETHER | IFM_AUTO), 0);
    EXPECT_EQ(sc->sc_mii.active_media, IFM_ETHER | IFM_100_TX | IFM_FDX);
    EXPECT_EQ(chip.reg[EPIC_TXCON / 4] & TXCON_FULLDUPLEX, TXCON_FULLDUPLEX);

    ASSERT_EQ(select(bnc), 0);
    EXPECT_EQ(chip.reg[EPIC_MIICFG / 4] & 0x3, 0x3u);
    EXPECT_EQ(sc->sc_mii.active_media, bnc);
    // No PHY watches the coaxial port, so no link state can be reported, not even that it is
    // valid.
    EXPECT_EQ(sc->sc_mii.media_status, 0);
    EXPECT_EQ(chip.reg[EPIC_TXCON / 4] & TXCON_FULLDUPLEX, 0u) << "the coaxial port is half duplex";
    // The PHY has to be isolated, or it and the serial port would both drive the shared lines.
    EXPECT_TRUE(chip.phy[MII_BMCR] & BMCR_ISO) << "the PHY still drives the lines";

    // Back to the PHY's automatic selection: the port released and the
    // PHY carrying again.
    ASSERT_EQ(select(IFM_ETHER | IFM_AUTO), 0);
    EXPECT_EQ(chip.reg[EPIC_MIICFG / 4] & MIICFG_SERMODEENA, 0u);
    // Isolation has to be undone as well; a PHY left isolated could negotiate but carry no
    // traffic.
    EXPECT_FALSE(chip.phy[MII_BMCR] & BMCR_ISO) << "the PHY stays isolated";
    EXPECT_EQ(sc->sc_mii.active_media, IFM_ETHER | IFM_100_TX | IFM_FDX);
    EXPECT_EQ(sc->sc_mii.media_status, IFM_AVALID | IFM_ACTIVE);
}

class epic_fibre_rig : public epic_media_rig {
protected:
    void configure() override {
        hwflags = EPIC_HAS_MII_FIBER | EPIC_DUPLEXLED_ON_694;
        epic_media_rig::configure();
    }
};

TEST_F(epic_fibre_rig, FibrePhyRegister19AndTheDuplexLedFollowTheMedium) {
    // Fibre is chosen twice with copper between, to show that the bits are both set and cleared:
    // 0x0105 | 0x00c0 = 0x01c5, and the other bits stay. The LED follows duplex and not fibre, so
    // automatic selection, which settles on full duplex copper, lights it with register 19 at its
    // copper value.
    const struct {
        int word;
        uint16_t reg19;
        uint32_t led;
    } cases[] = {
        {IFM_ETHER | IFM_100_FX | IFM_FDX, 0x01c5, MIICFG_ENASER},
        {IFM_ETHER | IFM_100_TX, 0x0105, 0},
        {IFM_ETHER | IFM_100_FX | IFM_FDX, 0x01c5, MIICFG_ENASER},
        {IFM_ETHER | IFM_AUTO, 0x0105, MIICFG_ENASER},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(select(c.word), 0);
        EXPECT_EQ(chip.phy[19], c.reg19) << std::hex << c.word;
        EXPECT_EQ(chip.reg[EPIC_MIICFG / 4] & MIICFG_ENASER, c.led) << std::hex << c.word;
    }
}

// ---- The PCI front end: one function whose windows both lead to the
// register file, each absent when its size is 0.

class epic_pci : public ::testing::Test {
protected:
    fake_dma dma;
    fake_epic chip;
    fake_function f;
    struct arm32_bus_dma_tag dmat {};
    struct bus_space st {};
    struct device bus {};
    // Interfaces that came up, to be detached in TearDown before the fixture's fake chip goes
    // away.
    std::vector<struct ifnet*> attached;
    // Devices whose attach gave up. No interface refers to them, so the fixture frees them itself.
    std::vector<std::pair<device_t, struct epic_ctrl_state*>> given_up;
    struct consdev* saved_cn_tab = nullptr;

    void SetUp() override {
        nic_host_setup();
        saved_cn_tab = cn_tab;
        cn_tab = &host::capture_cons;
        fn = &f;
        wire_chip(dma, chip, dmat, st);
        // Mapping a register window goes through this hook, so a test can make either window
        // unavailable by its size.
        st.bs_map = window_map;
        strcpy(bus.dv_xname, "pci0");
    }
    void TearDown() override {
        for (struct ifnet* ifp : attached) {
            ether_ifdetach(ifp);
            if_detach(ifp);
        }
        for (auto& [d, sc] : given_up) {
            free(sc);
            free(d);
        }
        cn_tab = saved_cn_tab;
        fn = nullptr;
    }
    void function(uint16_t vendor, uint16_t product, uint32_t subsys = 0) {
        // The class word means an Ethernet controller with revision 0, which is why the attach
        // message ends in rev. 0x00.
        fake_function_ids(f, vendor, product, 0x02000000u, subsys);
    }
    struct pci_attach_info attach_info() { return fake_attach_info(f, &st, &dmat); }
    // As autoconfiguration attaches it: a zeroed state of the attachment's size.
    struct epic_ctrl_state* attach() {
        device_t d = new_device("epic0", epic_pci_ca.ca_devsize);
        d->dv_parent = &bus;
        d->dv_cfattach = &epic_pci_ca;
        auto* sc = static_cast<struct epic_ctrl_state*>(d->dv_private);
        struct pci_attach_info pa = attach_info();
        // Cleared for each attach, so a test that loops over boards checks only the current one's
        // messages.
        printed.clear();
        epic_pci_ca.ca_attach(&bus, d, &pa);
        // An attached device stays for the life of the program, as the
        // attachment has no detach: its power handler points at it.
        if (sc->sc_ethercom.ec_if.if_softc != nullptr) attached.push_back(&sc->sc_ethercom.ec_if);
        else given_up.push_back({d, sc});
        // Usable after a failed attach too, since the state is not freed before TearDown.
        return sc;
    }
};

TEST_F(epic_pci, MatchesTheTwoProductsOfTheVendorOnly) {
    // Vendor and product must both match: the last row has a known product under another vendor.
    const struct {
        uint16_t vendor, product;
        int match;
    } cases[] = {
        {0x10b8, 0x0005, 1}, {0x10b8, 0x0006, 1}, {0x10b8, 0x0007, 0},
        {0x10b8, 0x0000, 0},  // the table's end row names no product
        {0x1011, 0x0005, 0},
    };
    for (const auto& c : cases) {
        function(c.vendor, c.product);
        struct pci_attach_info pa = attach_info();
        EXPECT_EQ(epic_pci_ca.ca_match(&bus, nullptr, &pa), c.match) << std::hex << c.vendor << ":" << c.product;
    }
}

// The subsystem register picks the board's flags; an identifier not in the
// table, the table's end marker among them, gets none.
TEST_F(epic_pci, SubsystemIdentifierGivesTheBoardFlags) {
    // The low half of the identifier is the vendor and the high half the board, and both are
    // compared: 0xa01510b9 differs from a known board only in the vendor and gets no flags.
    const struct {
        uint32_t subsys;
        int flags;
    } cases[] = {
        {0xa01510b8, EPIC_HAS_BNC},
        {0xa02410b8, EPIC_HAS_BNC},
        {0xa01610b8, EPIC_HAS_MII_FIBER | EPIC_DUPLEXLED_ON_694},
        {0x00000000, 0},
        {0xa01710b8, 0},
        {0xa01510b9, 0},
        {0xffffffff, 0},
    };
    for (const auto& c : cases) {
        function(0x10b8, 0x0006, c.subsys);
        struct epic_ctrl_state* sc = attach();
        EXPECT_EQ(sc->sc_hwflags, c.flags) << std::hex << c.subsys;
        EXPECT_EQ(printed.find("epic0: 10base2/BNC\n") != std::string::npos, (c.flags & EPIC_HAS_BNC) != 0)
            << std::hex << c.subsys << "\n" << printed;
        // A reverse search limited to position 0 succeeds only if the text starts with this line.
        EXPECT_EQ(printed.rfind(": SMC 83c175 Fast Ethernet (rev. 0x00)\n", 0), 0u) << printed;
    }
}

TEST_F(epic_pci, MemoryWindowIsPreferredAndTheIoWindowServesWithoutIt) {
    // Size 0 takes a window away. With both present the memory window must win, and with neither
    // the attach must stop before the interrupt and the interface.
    const struct {
        uint32_t io_size, mem_size;
        bus_addr_t used;  // 0: no interface
    } cases[] = {
        {0x100, 0x1000, kMemBase},
        {0x100, 0, kIoBase},
        {0, 0x1000, kMemBase},
        {0, 0, 0},
    };
    for (const auto& c : cases) {
        f.bar_size[0] = c.io_size;
        f.bar_size[1] = c.mem_size;
        // Handlers established in earlier rounds are dropped, so the counts below refer to this
        // board.
        f.established.clear();
        function(0x10b8, 0x0005);
        struct epic_ctrl_state* sc = attach();
        const std::string what = std::to_string(c.io_size) + "/" + std::to_string(c.mem_size) + "\n" + printed;
        if (c.used == 0) {
            EXPECT_NE(printed.find("epic0: unable to map device registers\n"), std::string::npos) << what;
            EXPECT_EQ(printed.find("Ethernet address"), std::string::npos) << what;
            EXPECT_TRUE(f.established.empty()) << what;
            continue;
        }
        // The handle is the base address of the window that was mapped, which shows the one the
        // driver chose.
        EXPECT_EQ(sc->sc_sh, c.used) << what;
        EXPECT_NE(printed.find("epic0: SMC EPIC, Ethernet address 00:00:5e:00:53:01\n"), std::string::npos) << what;
        // Without bus mastering the chip could not reach its rings or buffers.
        EXPECT_TRUE(f.cfg[PCI_COMMAND_STATUS_REG / 4] & PCI_COMMAND_MASTER_ENABLE) << what;
        ASSERT_EQ(f.established.size(), 1u) << what;
        EXPECT_EQ(f.established[0].first, epic_intr);
        // The handler's argument must be this device's state, as epic_intr() gets nothing else to
        // go by.
        EXPECT_EQ(f.established[0].second, sc);
        EXPECT_NE(printed.find("epic0: interrupting at irq 9\n"), std::string::npos) << what;
    }
}

TEST_F(epic_pci, InterruptThatCannotBeEstablishedLeavesNoInterface) {
    // The interrupt is refused after the registers were mapped. The attach has to give up before
    // it announces an address or registers an interface.
    f.establish_fails = true;
    function(0x10b8, 0x0005);
    attach();
    EXPECT_NE(printed.find("epic0: unable to establish interrupt at irq 9\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Ethernet address"), std::string::npos) << printed;
    EXPECT_TRUE(attached.empty());
}

}  // namespace
