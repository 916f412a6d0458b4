// The sip driver on the host: the PCI attachments over a configuration
// space of one function, a register file with a bit-level EEPROM, filter
// memory and the rings walked through the strict-cache DMA tag of
// tulip_rig.h.  Matching by attachment, each family's station address,
// the DP83820 configuration load, the SiS EEPROM grant, the filters, the
// transmit ring's free-descriptor and interrupt rules, receive errors,
// DP83820 chains, underruns and bounded register polls.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/host_kernel.h"

#include "dev/ic/tests/nic_host_setup.h"
#include "dev/ic/tests/tulip_rig.h"
#include "dev/mii/mii.h"
#include "dev/pci/if_sipvar.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/tests/pci_fake_function.h"
#include "dev/pci/pcivar.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/sockio.h"

using tlp_test::fake_dma;

// Two attachments of one driver: the tests pass either name to sipcom_match, and attach() picks
// the structure whose ca_attach and ca_devsize it uses.
extern struct cfattach sip_ca, gsip_ca;

namespace {

// An address from the range reserved for documentation. As little-endian 16-bit words it is
// 0x0000, 0x005e, 0x0153, the form in which the SiS and DP83820 tests store it.
const uint8_t kStation[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};

// The chip's state behind reg_read and reg_write. Plain registers live in reg[], indexed by byte
// offset over four; the interrupt status, the EEPROM pins and the filter data have fields of their
// own because reading or writing them has side effects. The state outlives an attach, so a test
// that attaches twice starts the second time with the registers the first left.
struct fake_sip {
    uint32_t reg[64] = {};
    uint32_t isr = 0;
    bool gig = false;
    // 64 words, exactly what the six address bits taken in eeprom_pins can reach, so the lookup
    // there needs no bounds check as long as a test assigns a vector of this size.
    std::vector<uint16_t> rom = std::vector<uint16_t>(64);
    fake_dma* dma = nullptr;
    // EEPROM pins.
    unsigned nbits = 0, in = 0, outbits = 0;
    uint16_t out = 0;
    bool sk = false, dout = true;
    // SiS 0x91: the EEPROM's grant, or none ever.
    bool shared_eeprom = false, grant = true, granted = false;
    // Words the SiS filter memory holds after the reload command.
    uint16_t sis_reload[3] = {};
    // What SIP_CFG holds once anything is written to SIP_PTSCR; this is how a test chooses the
    // slot width and interface the DP83820 finds.
    uint32_t cfg_after_load = 0;
    bool mii_stuck = false;
    // Reads of the two registers the PHY code polls, so that a test can check where a poll gives
    // up. Attaching may poll too, so tests zero them just before the call they measure.
    unsigned reg1c_reads = 0, bmsr_reads = 0;
    std::vector<std::pair<uint32_t, uint16_t>> filter;  // (control, data) written

    // A serial EEPROM at pin level: 0x08 selects, 0x04 clocks, 0x01 is data in. The first nine
    // rising edges after select carry the command, start bit and read opcode (binary 110) and then
    // six address bits. Reading word 6 sends 110 000110 = 0x186: shifted down by six that is 6,
    // and its low six bits give word 6.
    void eeprom_pins(uint32_t v) {
        if (shared_eeprom && !granted) return;
        const bool cs = v & 0x08, clk = v & 0x04;
        // Deselecting drops a half-sent command. The clock level is still recorded, so selecting
        // again with the clock already high does not count as an edge.
        if (!cs) {
            nbits = in = outbits = 0;
            sk = clk;
            dout = true;
            return;
        }
        // Only a rising edge moves a bit; repeated writes with the clock high change nothing.
        if (clk && !sk) {
            if (nbits < 9) {
                in = in << 1 | (v & 0x01);
                if (++nbits == 9 && (in >> 6) == 6) {
                    out = rom[in & 0x3f];
                    outbits = 16;
                }
            } else if (outbits) {
                // Most significant bit first: the tenth edge shows bit 15 and the twenty-fifth bit
                // 0. After that the pin keeps its last level.
                dout = (out >> --outbits) & 1;
            }
        }
        sk = clk;
    }
    // The two families lay out the first two descriptor words in opposite order: the DP83820 has
    // the buffer address first and command/status second, the others the reverse. Everything here
    // that touches a descriptor of either family goes through these two indices.
    unsigned cw() const { return gig ? 1 : 0; }  // command/status word
    unsigned bw() const { return gig ? 0 : 1; }  // buffer word
    // Turns a bus address into a host pointer by way of the DMA fake, as the chip itself knows
    // only bus addresses.
    struct sip_ring_desc* desc(uint32_t bus) {
        return reinterpret_cast<struct sip_ring_desc*>(dma->dev_ptr(bus, 16));
    }
    // A frame (FCS included) into the ring from the receive pointer on,
    // in buffers of `room` bytes; `status` ORed into the last descriptor.
    void receive(std::vector<uint8_t> f, uint32_t status = 0x08000000, uint32_t ext = 0, uint32_t room = 2047) {
        size_t off = 0;
        while (off < f.size()) {
            struct sip_ring_desc* d = desc(reg[SIP_RXDP / 4]);
            ASSERT_NE(d, nullptr);
            // On the receive ring a set owner bit means the chip has finished with the descriptor
            // and the host has yet to take it. Finding it set here means the ring is full or a
            // slot was not handed back.
            ASSERT_EQ(d->sipd_words[cw()] & CMDSTS_OWN, 0u) << "a descriptor the host holds";
            const size_t n = std::min<size_t>(room, f.size() - off);
            tlp_test::dma_region* r = dma->find(d->sipd_words[bw()], n);
            // The buffer must be mapped and last synced for the device to write; this catches a
            // slot re-armed without its sync, which coherent host memory would hide.
            ASSERT_TRUE(r && r->device_may_write) << "receive into a buffer without a pre-read sync";
            memcpy(dma->dev_ptr(d->sipd_words[bw()], n), f.data() + off, n);
            off += n;
            const bool last = off == f.size();
            // Owner bit, byte count and status go in as one word. Only the last descriptor carries
            // the caller's status; the earlier ones carry just the more bit.
            d->sipd_words[cw()] = CMDSTS_OWN | (uint32_t)n | (last ? status : CMDSTS_MORE);
            if (last) d->sipd_words[2] = ext;
            // The pointer follows the link word and not an index, so wrapping at the end of the
            // ring depends on the links the driver wrote.
            reg[SIP_RXDP / 4] = d->sipd_link;
        }
        isr |= ISR_RXDESC;
    }
};
// The bus functions below ignore their cookie and use this pointer, which SetUp aims at the
// fixture's chip and TearDown clears.
fake_sip* chip;

// Register reads with the side effects the driver relies on. Offsets without a case of their own
// wrap at 64 words.
uint32_t reg_read(void*, bus_space_handle_t, bus_size_t o) {
    switch (o) {
    // Reading clears: a second read gives 0 unless a new cause was raised in between, which lets a
    // handler that reads until zero finish.
    case SIP_ISR: {
        const uint32_t v = chip->isr;
        chip->isr = 0;
        return v;
    }
    case SIP_EROMAR: return (chip->dout ? EROMAR_EEDO : 0) | EROMAR_MDIO | (chip->granted ? EROMAR_GNT : 0);
    // Reads as 0 whatever was written, so a wait for a command bit to clear ends at its first
    // read.
    case SIP_PTSCR: return 0;
    // The filter address sits in bits 16 to 19 of SIP_RFCR. Addresses 0 to 2 give the reloaded
    // station address; the rest read as zero. Words written through SIP_RFDR go to the log in
    // filter and are not read back here.
    case SIP_RFDR: {
        const uint32_t at = (chip->reg[SIP_RFCR / 4] >> 16) & 0xf;
        return at < 3 ? chip->sis_reload[at] : 0;
    }
    // Bit 0x10 is the busy bit the driver waits on. reg_write strips it, so an access is normally
    // over at once; with mii_stuck it never clears.
    case SIP_ENPHY:
        chip->reg1c_reads++;
        return chip->mii_stuck ? 0x10 : chip->reg[o / 4];
    default:
        if (o == SIP_NS_PHY + 4 * MII_BMSR) chip->bmsr_reads++;
        return chip->reg[(o / 4) & 63];
    }
}
// The writing half. Commands complete within the write itself, so no test needs time to pass.
void reg_write(void*, bus_space_handle_t, bus_size_t o, uint32_t v) {
    switch (o) {
    case SIP_CR:
        // A reload also resets the filter control word, so the driver must write an address there
        // before each word it reads.
        if (v & CR_RELOAD) chip->reg[SIP_RFCR / 4] = 0;
        // Reset and reload are dropped from the stored value, so the driver reads them back as
        // already finished.
        chip->reg[0] = v & ~(CR_RST | CR_RELOAD);
        break;
    // The grant is settled before the pins are moved: a write that gives the EEPROM back no longer
    // reaches them on a chip that shares it, while chips without sharing ignore the request and
    // always see their pins.
    case SIP_EROMAR:
        if (chip->shared_eeprom && (v & EROMAR_REQ)) chip->granted = chip->grant;
        if (v & EROMAR_DONE) chip->granted = false;
        chip->eeprom_pins(v);
        break;
    case SIP_PTSCR: chip->reg[SIP_CFG / 4] = chip->cfg_after_load; break;
    // All ones in the data half is what an MDIO bus with nobody on it reads as; 0xffef clears the
    // busy bit.
    case SIP_ENPHY: chip->reg[o / 4] = 0xffffu << 16 | (v & 0xffef); break;  // no PHY answers
    // Each data word is logged with the control word in force, so tests can compare both the
    // addresses and their order.
    case SIP_RFDR: chip->filter.push_back({chip->reg[SIP_RFCR / 4], (uint16_t)v}); break;
    default: chip->reg[(o / 4) & 63] = v;
    }
}

std::vector<std::vector<uint8_t>> delivered;
// Chains whose pieces do not add up to the packet's length, have a
// negative piece or a packet header past the first.
int torn_chains;
// Frames whose IPv4 header is not on a word, or not whole in the first
// mbuf.
int misaligned;
// The interface's input routine for most tests. It checks how the chain is built before flattening
// it, since the flat bytes alone would not show a wrong m_len or a misplaced header. The packet
// belongs to this function, and without the free the mbuf balance in TearDown would fail.
void record_input(struct ifnet*, struct mbuf* m) {
    int sum = 0;
    bool torn = false;
    for (struct mbuf* p = m; p != nullptr; p = p->m_next) {
        sum += p->m_len;
        torn |= p->m_len < 0 || (p != m && (p->m_flags & M_PKTHDR) != 0);
    }
    if (torn || sum != m->m_pkthdr.pktlen) torn_chains++;
    // 34 bytes, Ethernet header and minimal IPv4 header. Because 14 is not a multiple of four, the
    // frame must start two bytes past a word for the IP header to be aligned. Shorter packets skip
    // the check for a whole header but not the one for alignment.
    constexpr int ip = ETHER_HDR_LEN + 20;
    if ((reinterpret_cast<uintptr_t>(mtod(m, char*) + ETHER_HDR_LEN) & 3) != 0 ||
        (m->m_pkthdr.pktlen >= ip && m->m_len < ip))
        misaligned++;
    delivered.push_back(packet_bytes(m));
    m_freem(m);
}

// Nothing computes a CRC. On receive the last four bytes stand where the FCS would be, so tests
// expect the frame without them; on transmit the whole length is payload.
std::vector<uint8_t> make_frame(size_t len, uint8_t seed = 1) { return pattern_frame(len, seed, 13, kStation); }

// The EEPROM of a DP83815 holding kStation, shifted and bit-reversed.
std::vector<uint16_t> dp83815_rom(bool good_sum) {
    std::vector<uint16_t> w(64, 0);
    uint8_t r[6];
    for (int i = 0; i < 6; i++) {
        uint8_t o = 0;
        // Mirrors each byte: 0x5e (01011110) becomes 0x7a (01111010), 0x53 becomes 0xca and 0x01
        // becomes 0x80.
        for (int k = 0; k < 8; k++) o = (uint8_t)(o | ((kStation[i] >> k) & 1) << (7 - k));
        r[i] = o;
    }
    // The 48 mirrored bits start at bit 0 of word 6 and are spread as 1, 16, 16 and 15 bits,
    // leaving bit 0 of word 9 unused. For kStation words 6 to 9 are 0x0000, 0x0000, 0xf401 and
    // 0x9500.
    w[6] = r[0] >> 7;
    w[7] = (uint16_t)((r[0] & 0x7f) << 9 | r[1] << 1 | r[2] >> 7);
    w[8] = (uint16_t)((r[2] & 0x7f) << 9 | r[3] << 1 | r[4] >> 7);
    w[9] = (uint16_t)((r[4] & 0x7f) << 9 | r[5] << 1);
    // The sum starts at 0x55 and takes both bytes of words 0 to 10; the check byte, in the high
    // half of word 11, brings it to zero modulo 256. Here 0x55 + 0xf4 + 0x01 + 0x95 = 0x1df, so
    // the byte is 0x21. The outer mask matters when the low byte is already 0, where 0x100 must
    // become 0.
    unsigned s = 0x55;
    for (int i = 0; i < 11; i++) s += (w[i] & 0xff) + (w[i] >> 8);
    w[11] = (uint16_t)(((0x100 - (s & 0xff)) & 0xff) << 8);
    // Flips one bit of the check byte alone, so the address stays readable and only the sum is
    // wrong.
    if (!good_sum) w[11] ^= 0x0100;
    return w;
}

// Holds one machine: bus, PCI function, chip and DMA fake. The order is function() to choose the
// chip, the EEPROM or registers it needs, then attach() or run(). A test that attaches again must
// first detach, free the softc and the device and null dev and ifp, because attach() overwrites
// both pointers and TearDown would otherwise release them twice.
class sip_pci : public ::testing::Test {
protected:
    fake_dma dma;
    fake_sip c;
    fake_function f;
    struct arm32_bus_dma_tag dmat {};
    struct bus_space st {};
    struct device bus {};
    struct cfdata cf {};
    device_t dev = nullptr;
    struct sip_dev_state* sc = nullptr;
    struct ifnet* ifp = nullptr;
    struct consdev* saved_cn_tab = nullptr;
    unsigned mbufs_out = 0;

    void SetUp() override {
        nic_host_setup();
        saved_cn_tab = capture_console();
        delivered.clear();
        torn_chains = 0;
        misaligned = 0;
        // Taken before any attach, so that TearDown can demand that every mbuf the driver or a
        // test allocated has come back.
        mbufs_out = pool_cache_outstanding(mb_cache);
        chip = &c;
        fn = &f;
        dma.control_len = SIP_CD_SIZE;
        dmat = tlp_test::dma_tag(&dma);
        c.dma = &dma;
        st.bs_cookie = &c;
        st.bs_map = window_map;
        st.bs_unmap = window_unmap;
        st.bs_r_4 = reg_read;
        st.bs_w_4 = reg_write;
        strcpy(bus.dv_xname, "pci0");
        bus.dv_flags = DEVF_ACTIVE;
    }
    void TearDown() override {
        // A null if_softc means the attach gave up before there was an interface; such a device is
        // only freed. ifp points into the softc, so this test must come before the frees.
        if (ifp != nullptr && ifp->if_softc != nullptr) sipcom_do_detach(dev, 0);
        if (dev != nullptr) {
            free(dev->dv_private);
            free(dev);
        }
        cn_tab = saved_cn_tab;
        // Comes after the detach, which has to release the buffers still sitting in the rings.
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_out);
        chip = nullptr;
        fn = nullptr;
    }
    // Sets the identity in configuration space and, from the product alone, the descriptor layout
    // the fake uses. It must run before attach(), or chip and driver would disagree on which word
    // is the buffer. 0x02000000 is the class code of an Ethernet controller, with the revision in
    // the low byte.
    void function(uint16_t vendor, uint16_t product, uint8_t rev = 0, uint32_t subsys = 0) {
        fake_function_ids(f, vendor, product, 0x02000000u | rev, subsys);
        c.gig = product == PCI_PRODUCT_NS_DP83820;
    }
    struct pci_attach_info attach_info() {
        return fake_attach_info(f, &st, &dmat, PCIF_IO | PCIF_MEM | PCIF_MRM | PCIF_MWI);
    }
    // Does by hand what autoconfiguration would: allocates the softc, fills in the device and
    // calls the attach routine. The return value is everything printed meanwhile, and taking it
    // empties the console for the next comparison.
    std::string attach(const char* atname) {
        cf.cf_name = "sip";
        cf.cf_atname = atname;
        struct cfattach* ca = strcmp(atname, "gsip") == 0 ? &gsip_ca : &sip_ca;
        dev = new_device("sip0", ca->ca_devsize);
        dev->dv_parent = &bus;
        dev->dv_cfattach = ca;
        dev->dv_cfdata = &cf;
        sc = static_cast<struct sip_dev_state*>(dev->dv_private);
        // Set before the attach routine runs, so a test can look at if_softc even when the attach
        // fails.
        ifp = &sc->sc_ethercom.ec_if;
        struct pci_attach_info pa = attach_info();
        ca->ca_attach(&bus, dev, &pa);
        return host::console_take();
    }
    // Attached, up and running with frames going to `delivered`.
    void run(const char* atname = "sip") {
        attach(atname);
        ASSERT_NE(ifp->if_softc, nullptr);
        ifp->if_input = record_input;
        ifp->if_flags |= IFF_UP;
        ASSERT_EQ(sipcom_init(ifp), 0) << host::console_take();
        (void)host::console_take();
    }
    // Queues one frame without starting transmission; the caller runs sipcom_start. Each piece
    // becomes one mbuf and so one descriptor, and the last piece takes the remainder: 100 bytes in
    // 3 pieces would be 33, 33 and 34.
    void send(size_t len, int pieces = 1) {
        struct mbuf* head = nullptr;
        struct mbuf** tail = &head;
        const std::vector<uint8_t> fr = make_frame(len);
        size_t off = 0;
        for (int i = 0; i < pieces; i++) {
            struct mbuf* m = i == 0 ? m_gethdr(MBUF_WAIT, MT_DATA) : m_get(MBUF_WAIT, MT_DATA);
            const size_t n = i + 1 == pieces ? len - off : len / (size_t)pieces;
            // A piece too big for the mbuf's own storage, less a 16-byte margin for the packet
            // header case, gets a cluster before the copy.
            if (n > MLEN - 16) m_clget(m, MBUF_WAIT);
            memcpy(mtod(m, void*), fr.data() + off, n);
            m->m_len = (int)n;
            off += n;
            *tail = m;
            tail = &m->m_next;
        }
        head->m_pkthdr.pktlen = (int)len;
        if_enqueue_tail(&ifp->if_snd, head);
    }
    struct sip_ring_desc* txd(int i) { return &sc->sc_control_data->scd_txdescs[i]; }
    uint32_t tx_cmdsts(int i) { return txd(i)->sipd_words[c.cw()]; }
};

// Vendor and product must both fit: the DP83815's product number under the SiS vendor matches
// nothing, nor does an unknown product under the right vendor. No device is attached, only the
// match routine is called.
TEST_F(sip_pci, EachProductMatchesOnlyTheAttachmentOfItsSpeed) {
    const struct {
        uint16_t vendor, product;
        const char* atname;
        int match;
    } cases[] = {
        {0x100b, 0x0022, "sip", 0}, {0x100b, 0x0022, "gsip", 1}, {0x1039, 0x0900, "gsip", 0},
        {0x1039, 0x0900, "sip", 1}, {0x1039, 0x7016, "sip", 1},  {0x100b, 0x0020, "sip", 1},
        {0x100b, 0x0020, "gsip", 0}, {0x100b, 0x0021, "sip", 0}, {0x1039, 0x0020, "sip", 0},
    };
    for (const auto& k : cases) {
        function(k.vendor, k.product);
        struct pci_attach_info pa = attach_info();
        cf.cf_atname = k.atname;
        EXPECT_EQ(sipcom_match(&bus, &cf, &pa), k.match) << std::hex << k.vendor << ":" << k.product << " " << k.atname;
    }
}

TEST_F(sip_pci, Dp83815AddressIsShiftedAndReversedAndABadSumOnlyPrints) {
    for (bool good : {true, false}) {
        SCOPED_TRACE(good);
        function(0x100b, 0x0020);
        c.rom = dp83815_rom(good);
        const std::string out = attach("sip");
        EXPECT_NE(out.find(": NatSemi DP83815 10/100 Ethernet, rev"), std::string::npos) << out;
        EXPECT_NE(out.find("sip0: Ethernet address 00:00:5e:00:53:01\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Checksum") == std::string::npos, good) << out;
        if (!good) {
            EXPECT_NE(out.find("sip0: Checksum ("), std::string::npos);
        }
        // Released by hand so the loop can attach again; the nulls keep TearDown away from freed
        // memory.
        sipcom_do_detach(dev, 0);
        free(dev->dv_private);
        free(dev);
        dev = nullptr;
        ifp = nullptr;
    }
}

TEST_F(sip_pci, Dp83820LoadsItsConfigurationAndUses64BitsOnlyOnKnownCards) {
    // The slot line follows the loaded configuration, while 64-bit transfers also need a known
    // subsystem: the second row has the wide slot but an unknown card, the third the known card in
    // a narrow slot. The last row picks the ten-bit interface.
    const struct {
        uint32_t subsys, cfg;
        bool slot_line, data64, tbi;
    } cases[] = {
        {0x621a1385, 0x2000, true, true, false},
        {0x12345678, 0x2000, true, false, false},
        {0x621a1385, 0x0000, false, false, false},
        {0x00000000, 0x1000000, false, false, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.subsys);
        function(0x100b, 0x0022, 0, k.subsys);
        c.cfg_after_load = k.cfg;
        std::vector<uint16_t> w(64, 0);
        // This family stores the address with its words in reverse, the first in word 12 and the
        // last in word 10, each low byte first.
        w[12] = 0x0000, w[11] = 0x005e, w[10] = 0x0153;
        // The same kind of sum over words 0 to 12, with the check byte in word 13: 0x55 + 0x5e +
        // 0x53 + 0x01 = 0x107, so the byte is 0xf9.
        unsigned s = 0x55;
        for (int i = 0; i < 13; i++) s += (w[i] & 0xff) + (w[i] >> 8);
        w[13] = (uint16_t)(((0x100 - (s & 0xff)) & 0xff) << 8);
        c.rom = w;
        const std::string out = attach("gsip");
        EXPECT_NE(out.find("sip0: Ethernet address 00:00:5e:00:53:01\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Checksum"), std::string::npos) << out;
        EXPECT_EQ(out.find("64-bit PCI slot detected") != std::string::npos, k.slot_line) << out;
        EXPECT_EQ(out.find(", using 64-bit data transfers") != std::string::npos, k.data64) << out;
        EXPECT_EQ((sc->sc_cfg & CFG_DATA64_EN) != 0, k.data64);
        EXPECT_EQ(out.find("sip0: using ten-bit interface\n") != std::string::npos, k.tbi) << out;
        EXPECT_EQ(sc->sc_cfg & CFG_EXTSTS_EN, CFG_EXTSTS_EN);
        sipcom_do_detach(dev, 0);
        free(dev->dv_private);
        free(dev);
        dev = nullptr;
        ifp = nullptr;
    }
}

TEST_F(sip_pci, SisRevision0x90TakesItsAddressFromFilterMemory) {
    function(0x1039, 0x0900, 0x90);
    // Set in the register before the attach to show that this bit is carried over into the
    // driver's own configuration word.
    c.reg[SIP_CFG / 4] = CFG_EXT_MASTER;
    // The EEPROM is left all zeros, so the right address in the output can only have come from
    // filter memory.
    c.sis_reload[0] = 0x0000, c.sis_reload[1] = 0x005e, c.sis_reload[2] = 0x0153;
    const std::string out = attach("sip");
    EXPECT_NE(out.find("sip0: Ethernet address 00:00:5e:00:53:01\n"), std::string::npos) << out;
    EXPECT_EQ(sc->sc_cfg, 0x408u | CFG_EXT_MASTER);
}

TEST_F(sip_pci, SisRevision0x91WithoutTheEepromGrantGivesUpTheAttach) {
    function(0x1039, 0x0900, 0x91);
    c.shared_eeprom = true;
    // The EEPROM does hold a good address, so the first attach fails for want of the grant and
    // nothing else. Word 9, for instance, is 0x5e | 0x00 << 8 = 0x005e.
    for (int i = 0; i < 3; i++) c.rom[8 + i] = (uint16_t)(kStation[2 * i] | kStation[2 * i + 1] << 8);
    c.grant = false;
    std::string out = attach("sip");
    EXPECT_NE(out.find("sip0: EEPROM access not granted, no Ethernet address\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Ethernet address 00:"), std::string::npos) << out;
    EXPECT_EQ(ifp->if_softc, nullptr) << "no interface";
    // No detach here: with no interface attached there is nothing to take down but the memory.
    free(dev->dv_private);
    free(dev);
    dev = nullptr;
    ifp = nullptr;
    c.grant = true;
    out = attach("sip");
    EXPECT_NE(out.find("sip0: Ethernet address 00:00:5e:00:53:01\n"), std::string::npos) << out;
    EXPECT_FALSE(c.granted) << "given back";
}

TEST_F(sip_pci, SisFilterWithoutGroupsHoldsOnlyThePauseBit) {
    // 16 words make a table of 256 bits, 8 words one of 128. The one bit set is number 14 in the
    // large table and number 7, half of that, in the small one.
    const struct {
        uint16_t product;
        uint8_t rev;
        unsigned words;
        uint16_t word0;
    } cases[] = {{0x0900, 0x91, 16, 0x4000}, {0x7016, 0, 8, 0x0080}, {0x0900, 0, 8, 0x0080}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.words);
        function(0x1039, k.product, k.rev);
        c.shared_eeprom = k.rev == 0x91;
        for (int i = 0; i < 3; i++) c.rom[8 + i] = (uint16_t)(kStation[2 * i] | kStation[2 * i + 1] << 8);
        run();
        // Bringing the interface up has already programmed the filter once; only the call below is
        // to be compared.
        c.filter.clear();
        sipcom_sis900_set_filter(sc);
        // The station address goes to filter addresses 0 to 2 and the group table starts at 4.
        // Every table word has to be written, zeros included, or bits of an earlier table would
        // stay.
        std::vector<std::pair<uint32_t, uint16_t>> want = {{0x00000, 0x0000}, {0x10000, 0x005e}, {0x20000, 0x0153}};
        for (unsigned i = 0; i < k.words; i++) want.push_back({(4 + i) << 16, i == 0 ? k.word0 : (uint16_t)0});
        EXPECT_EQ(c.filter, want);
        EXPECT_EQ(c.reg[SIP_RFCR / 4], RFCR_RFEN | RFCR_AAB);
        sipcom_do_detach(dev, 0);
        free(dev->dv_private);
        free(dev);
        dev = nullptr;
        ifp = nullptr;
    }
}

TEST_F(sip_pci, APacketNeedingEveryFreeDescriptorStaysQueued) {
    function(0x100b, 0x0020);
    c.rom = dp83815_rom(true);
    run();
    // Three pieces need three descriptors, and exactly three are free. Taking them all would leave
    // none, so the frame must stay at the head of the queue and the interface be marked busy.
    sc->sc_txfree = 3;
    send(300, 3);
    sipcom_start(ifp);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1) << "one descriptor always stays free";
    EXPECT_TRUE(ifp->if_flags & IFF_OACTIVE);
    EXPECT_EQ(sc->sc_txfree, 3);
    // No descriptor completes in this test, so it clears the busy flag itself before trying again
    // with one more free: 4 - 3 leaves the one that must remain.
    ifp->if_flags &= ~IFF_OACTIVE;
    sc->sc_txfree = 4;
    sipcom_start(ifp);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    EXPECT_EQ(sc->sc_txfree, 1);
    // The frame's first owner bit, and the others; more on all but the last.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(tx_cmdsts(i) & CMDSTS_OWN, CMDSTS_OWN) << i;
        EXPECT_EQ((tx_cmdsts(i) & CMDSTS_MORE) != 0, i < 2) << i;
    }
    EXPECT_EQ(c.reg[SIP_CR / 4], CR_TXE);
    EXPECT_EQ(ifp->if_timer, 5);
    sipcom_stop(ifp, 0);
}

TEST_F(sip_pci, TheHundredAndSeventiethFrameAsksForTheInterrupt) {
    function(0x100b, 0x0020);
    c.rom = dp83815_rom(true);
    run();
    // Each frame is a single mbuf, so frame i uses descriptor i. Index 169 is the 170th frame and
    // asks for the interrupt; the count then starts over, and the 171st leaves it at 1.
    for (int i = 0; i < 171; i++) send(60);
    sipcom_start(ifp);
    for (int i = 0; i < 171; i++) EXPECT_EQ((tx_cmdsts(i) & CMDSTS_INTR) != 0, i == 169) << i;
    EXPECT_EQ(sc->sc_txwin, 1);
    sipcom_stop(ifp, 0);
}

TEST_F(sip_pci, ReceiveErrorsFollowTheDescriptorErrorRule) {
    function(0x100b, 0x0020);
    c.rom = dp83815_rom(true);
    run();
    // The error messages are printed only with the debug flag; the counters do not depend on it.
    ifp->if_flags |= IFF_DEBUG;
    // The second and third rows differ only in 0x2000000: with 0x4000000 alone the descriptor
    // error is reported as well, with both bits only the runt is. No error row may reach the
    // stack, and each counts once however many lines it prints.
    const struct {
        uint32_t status;
        const char* printed;
    } cases[] = {
        {0x08000000, ""},
        {CMDSTS_RX_RUNT | 0x4000000, "sip0: receive descriptor error\nsip0: runt packet\n"},
        {CMDSTS_RX_RUNT | 0x6000000, "sip0: runt packet\n"},
        {CMDSTS_RX_CRCE | CMDSTS_RX_FAE, "sip0: CRC error\nsip0: frame alignment error\n"},
    };
    for (const auto& k : cases) {
        delivered.clear();
        const uint64_t ierr = ifp->if_ierrors;
        std::vector<uint8_t> fr = make_frame(64);
        c.receive(fr, k.status);
        EXPECT_EQ(sipcom_intr(sc), 1);
        EXPECT_EQ(host::console_take(), k.printed);
        const bool ok = k.status == 0x08000000;
        EXPECT_EQ(delivered.size(), ok ? 1u : 0u);
        if (ok) {
            EXPECT_EQ(delivered[0], std::vector<uint8_t>(fr.begin(), fr.end() - 4)) << "the CRC off";
        }
        EXPECT_EQ(ifp->if_ierrors, ierr + (ok ? 0 : 1));
    }
    // A length no frame can have is refused like an error.
    const uint64_t ierr = ifp->if_ierrors;
    // The status is good, so only the length can refuse it: ten bytes less the CRC leave six,
    // fewer than the 14 of an Ethernet header. The last row above was an error, so delivered is
    // already empty.
    c.receive(make_frame(10), 0x08000000);
    EXPECT_EQ(sipcom_intr(sc), 1);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(ifp->if_ierrors, ierr + 1);
    sipcom_stop(ifp, 0);
}

// A giant on a 10/100 chip: spread over descriptors (more set) or longer
// than the interface takes, it is one input error, every descriptor it
// used goes back to the chip, and the frame after it arrives whole.  A
// tagged frame's four bytes more pass only with VLAN-sized frames on.
TEST_F(sip_pci, GiantsAreInputErrorsWithAllTheirDescriptors) {
    function(0x100b, 0x0020);
    run();
    // 1518 is 14 of header, 1500 of data and 4 of CRC; 1522 adds a VLAN tag. 2100 bytes take two
    // descriptors with a room of 2047 and three with 1024, and must still count as one error.
    const struct {
        size_t len;  // with the CRC
        uint32_t room;
        bool vlan_mtu;
        bool delivered;
    } rows[] = {
        {1518, 2047, false, true}, {1522, 2047, false, false}, {1522, 2047, true, true},
        {2100, 2047, false, false}, {2100, 1024, false, false}, {4000, 1024, true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.len);
        if (r.vlan_mtu)
            sc->sc_ethercom.ec_capenable |= ETHERCAP_VLAN_MTU;
        else
            sc->sc_ethercom.ec_capenable &= ~ETHERCAP_VLAN_MTU;
        delivered.clear();
        const uint64_t ierr = ifp->if_ierrors;
        // Both frames are in the ring before the single interrupt, so the driver has to find where
        // the giant ends in order to deliver the next one.
        c.receive(make_frame(r.len), 0x08000000, 0, r.room);
        std::vector<uint8_t> after = make_frame(100);
        c.receive(after);
        EXPECT_EQ(sipcom_intr(sc), 1);
        ASSERT_EQ(delivered.size(), r.delivered ? 2u : 1u);
        EXPECT_EQ(delivered.back(), std::vector<uint8_t>(after.begin(), after.end() - 4));
        if (r.delivered) { EXPECT_EQ(delivered[0].size(), r.len - 4); }
        EXPECT_EQ(ifp->if_ierrors, ierr + (r.delivered ? 0 : 1));
        for (int i = 0; i < (int)sc->sc_parm->nrxdesc; i++)
            EXPECT_EQ(sc->sc_control_data->scd_rxdescs[i].sipd_words[1] & CMDSTS_OWN, 0u) << i;
    }
    sipcom_stop(ifp, 0);
}

// On the DP83820 a chain longer than the interface's MTU takes is one
// input error; the frame after it arrives.
TEST_F(sip_pci, Dp83820ChainsLongerThanTheMtuAreInputErrors) {
    function(0x100b, 0x0022);
    run("gsip");
    const uint64_t ierr = ifp->if_ierrors;
    // 2040 + 960 bytes, two buffers, against the default MTU. Neither piece is too long by itself;
    // only their sum is.
    c.receive(make_frame(3000), 0x08000000, 0, 2040);
    std::vector<uint8_t> after = make_frame(100);
    c.receive(after, 0x08000000, 0, 2040);
    EXPECT_EQ(sipcom_intr(sc), 1);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], std::vector<uint8_t>(after.begin(), after.end() - 4));
    EXPECT_EQ(ifp->if_ierrors, ierr + 1);
    sipcom_stop(ifp, 0);
}

TEST_F(sip_pci, Dp83820ChainsReachTheStackWholeAndTrimTheCrcAcrossBuffers) {
    // Frames of a few bytes either side of the header copy (96) and of
    // the small copy's limit (198), single buffers and chains.
    const struct {
        size_t len;   // with the FCS
        int buffers;
    } cases[] = {{9004, 5}, {2042, 2}, {2044, 1 + 1}, {64, 1}, {99, 1}, {100, 1}, {101, 1}, {102, 1},
                 {103, 1}, {202, 1}, {203, 1}, {1518, 1}, {2040 + 99, 2}};
    function(0x100b, 0x0022);
    run("gsip");
    ifp->if_mtu = 9000;  // the jumbo frames' interface
    for (const int copy_small : {0, 1}) {
        gsip_copy_small = copy_small;
        for (const auto& k : cases) {
            SCOPED_TRACE(::testing::Message() << k.len << " bytes, small copy " << copy_small);
            delivered.clear();
            const uint32_t at = c.reg[SIP_RXDP / 4];
            std::vector<uint8_t> fr = make_frame(k.len, (uint8_t)k.len);
            c.receive(fr, 0x08000000, 0, 2040);
            // Descriptors are 16 bytes apart and the ring has 256. The unsigned difference stays
            // right across a wrap: from slot 254 to slot 3 it still comes to 5.
            EXPECT_EQ((c.reg[SIP_RXDP / 4] - at) / 16 % 256, (uint32_t)k.buffers);
            EXPECT_EQ(sipcom_intr(sc), 1);
            ASSERT_EQ(delivered.size(), 1u);
            EXPECT_EQ(delivered[0], std::vector<uint8_t>(fr.begin(), fr.end() - 4));
            EXPECT_EQ(torn_chains, 0) << "every piece's length adds up to the frame's";
            EXPECT_EQ(misaligned, 0) << "the IP header is whole and on a word in the first mbuf";
        }
    }
    // A global of the driver, put back so that later tests run with the header copy.
    gsip_copy_small = 0;
    sipcom_stop(ifp, 0);
}

TEST_F(sip_pci, UnderrunRaisesTheDrainThresholdUntilTheFifoLimit) {
    // The threshold counts units of 32 bytes: 47 becomes 48, which is 1536 bytes, and 61 becomes
    // 62, which is 1984. At 62 it stays, and the message leaves out the increase.
    const struct {
        uint32_t thresh;
        const char* printed;
        uint32_t after;
    } cases[] = {
        {47, "sip0: transmit FIFO underrun; increasing Tx drain threshold to 1536 bytes\n", 48},
        {61, "sip0: transmit FIFO underrun; increasing Tx drain threshold to 1984 bytes\n", 62},
        {62, "sip0: transmit FIFO underrun\n", 62},
    };
    function(0x100b, 0x0020);
    c.rom = dp83815_rom(true);
    run();
    for (const auto& k : cases) {
        sc->sc_tx_drain_thresh = k.thresh;
        c.isr = ISR_TXURN;
        EXPECT_EQ(sipcom_intr(sc), 1);
        EXPECT_EQ(host::console_take(), k.printed);
        EXPECT_EQ(sc->sc_tx_drain_thresh, k.after);
        EXPECT_EQ(c.reg[0x24 / 4] & 0x3f, k.after) << "reinitialised with it";
    }
    sipcom_stop(ifp, 0);
}

// However many fresh clusters in a row cannot be loaded, each slot is
// re-armed with its old buffer, still loaded.
TEST_F(sip_pci, UnloadableFreshClustersLeaveTheSlotsArmedWithLiveBuffers) {
    function(0x100b, 0x0022);
    run("gsip");
    std::vector<uint8_t> fr = make_frame(100);
    uint64_t ierr = 0;
    size_t want = 0;
    for (int fails : {1, 2, 3}) {
        SCOPED_TRACE(fails);
        // Failures start with the next receive load, counted from the loads made so far, and last
        // for the given number in a row.
        dma.rx_load_fail_at = dma.rx_loads;
        dma.rx_load_fails = fails;
        for (int k = 0; k < fails; k++) {
            const int slot = sc->sc_rxptr;
            // Compared by address only: the driver must keep this very mbuf in the slot, giving up
            // the received frame instead of the buffer.
            const struct mbuf* before = sc->sc_rxsoft[slot].rxs_mbuf;
            c.receive(fr, 0x08000000, 0, 2040);
            EXPECT_EQ(sipcom_intr(sc), 1);
            EXPECT_EQ(sc->sc_rxsoft[slot].rxs_mbuf, before);
            struct sip_ring_desc* d = &sc->sc_control_data->scd_rxdescs[slot];
            EXPECT_EQ(d->sipd_words[1] & CMDSTS_OWN, 0u) << "the chip's again";
            tlp_test::dma_region* r = dma.find(d->sipd_words[0], 2040);
            ASSERT_NE(r, nullptr) << "the address is a live mapping";
            EXPECT_TRUE(r->device_may_write);
        }
        ierr += (uint64_t)fails;
        EXPECT_EQ(delivered.size(), want);
        EXPECT_EQ(ifp->if_ierrors, ierr);
        EXPECT_NE(host::console_take().find("can't load rx DMA map"), std::string::npos);
        // And it still receives.
        c.receive(fr, 0x08000000, 0, 2040);
        EXPECT_EQ(sipcom_intr(sc), 1);
        // delivered is not cleared in this test, so the totals show that the failed loads dropped
        // exactly their own frames.
        EXPECT_EQ(delivered.size(), ++want);
    }
    sipcom_stop(ifp, 0);
}

TEST_F(sip_pci, RegisterPollsThatNeverEndAreBounded) {
    function(0x1039, 0x7016);
    run();
    c.mii_stuck = true;
    c.reg1c_reads = 0;
    // With the busy bit stuck, the read must stop after 1000 polls and return 0, the value for no
    // answer, instead of hanging the kernel.
    EXPECT_EQ(sipcom_sis900_mii_readreg(dev, 1, MII_BMSR), 0);
    EXPECT_EQ(c.reg1c_reads, 1000u);
    sipcom_stop(ifp, 0);
    sipcom_do_detach(dev, 0);
    free(dev->dv_private);
    free(dev);
    dev = nullptr;
    ifp = nullptr;

    function(0x100b, 0x0020);
    c.rom = dp83815_rom(true);
    run();
    c.bmsr_reads = 0;
    // A status of zero is what the driver keeps waiting on; once the register holds 0x786d the
    // same call returns it.
    c.reg[(SIP_NS_PHY + 4 * MII_BMSR) / 4] = 0;
    EXPECT_EQ(sipcom_dp83815_mii_readreg(dev, 0, MII_BMSR), 0);
    EXPECT_EQ(c.bmsr_reads, 1001u);
    c.reg[(SIP_NS_PHY + 4 * MII_BMSR) / 4] = 0x786d;
    EXPECT_EQ(sipcom_dp83815_mii_readreg(dev, 0, MII_BMSR), 0x786d);
    EXPECT_EQ(sipcom_dp83815_mii_readreg(dev, 1, MII_BMSR), 0) << "only PHY 0";
    sipcom_stop(ifp, 0);
}

TEST_F(sip_pci, Dp83815StoresAFixedFullDuplexMediaWithoutFlowControl) {
    // The same request on both chips: the DP83815 must end with no flow control flags although
    // IFM_FLOW was asked for, while the SiS keeps it along with both pause directions.
    const struct {
        uint16_t product;
        uint8_t rev;
        int flow;
    } cases[] = {{0x0020, 0, 0}, {0x0900, 0, IFM_FLOW | IFM_ETH_TXPAUSE | IFM_ETH_RXPAUSE}};
    for (const auto& k : cases) {
        function(k.product == 0x0020 ? 0x100b : 0x1039, k.product, k.rev);
        if (k.product == 0x0020) c.rom = dp83815_rom(true);
        run();
        struct ifreq ifr = {};
        strcpy(ifr.ifr_name, "sip0");
        ifr.ifr_media = IFM_ETHER | IFM_100_TX | IFM_FDX | IFM_FLOW;
        (void)sipcom_ioctl(ifp, SIOCSIFMEDIA, &ifr);
        EXPECT_EQ(sc->sc_flowflags, k.flow) << k.product;
        sipcom_stop(ifp, 0);
        sipcom_do_detach(dev, 0);
        free(dev->dv_private);
        free(dev);
        dev = nullptr;
        ifp = nullptr;
    }
}

TEST_F(sip_pci, Dp83820AboveMtu8109RunsWithoutChecksumOffload) {
    function(0x100b, 0x0022);
    run("gsip");
    // Both directions are enabled, so the checks below cover the receive and the transmit control
    // registers.
    ifp->if_capenable |= IFCAP_CSUM_IPv4_Rx | IFCAP_CSUM_TCPv4_Tx;
    ifp->if_mtu = 9000;
    ASSERT_EQ(sipcom_init(ifp), 0);
    EXPECT_EQ(host::console_take(), "sip0: Checksum offloading does not work if MTU > 8109 - disabled.\n");
    EXPECT_EQ(ifp->if_capenable & 0x3f00u, 0u);
    EXPECT_EQ(c.reg[SIP_VRCR / 4] & 0x10, 0u);
    EXPECT_EQ(c.reg[SIP_VTCR / 4] & 0x08, 0u);
    EXPECT_EQ(c.reg[0x38 / 4] & RXCFG_ALP, RXCFG_ALP) << "long frames accepted";
    // The first call took the capabilities away, so a second finds nothing to disable and prints
    // nothing.
    ASSERT_EQ(sipcom_init(ifp), 0);
    EXPECT_EQ(host::console_take(), "") << "once, while enabled";
    sipcom_stop(ifp, 0);
}

TEST_F(sip_pci, APromiscuousChangeOnlyReprogramsTheFilter) {
    function(0x100b, 0x0020);
    c.rom = dp83815_rom(true);
    run();
    ifp->if_flags |= IFF_PROMISC;
    // Empties the log of the writes made while coming up, so the count below belongs to the flag
    // change alone.
    c.filter.clear();
    EXPECT_EQ(sip_ifflags_cb(&sc->sc_ethercom), 0);
    EXPECT_EQ(c.reg[SIP_RFCR / 4] & (RFCR_AAU | RFCR_AAM), RFCR_AAU | RFCR_AAM);
    EXPECT_EQ(c.filter.size(), 3u) << "the station only: every group passes";
    // A flag the callback cannot apply in place: ENETRESET asks the caller for a full
    // reinitialisation, where 0 means the change is already in effect.
    ifp->if_flags |= IFF_LINK0;
    EXPECT_EQ(sip_ifflags_cb(&sc->sc_ethercom), ENETRESET);
    sipcom_stop(ifp, 0);
}

}  // namespace

namespace {

// The DP83820's tags travel whole, priority bits included, both ways; its
// checksum results become the packet's flags.
TEST_F(sip_pci, Dp83820TagsKeepAllSixteenBitsAndChecksumsBecomeFlags) {
    function(0x100b, 0x0022);
    run("gsip");
    // The count is raised by hand, with no VLAN interface behind it, and init must run again
    // because it is what programs the tag registers.
    sc->sc_ethercom.ec_nvlans = 1;
    ASSERT_EQ(sipcom_init(ifp), 0);
    EXPECT_EQ(c.reg[SIP_VRCR / 4], 0x03u);
    EXPECT_EQ(c.reg[SIP_VTCR / 4], 0x02u);
    // The 802.1Q type 0x8100 with its bytes swapped, as the chip keeps it in network order.
    EXPECT_EQ(c.reg[SIP_VDR / 4], 0x0081u);

    // Transmit: tag 0x6005 (priority 3, identifier 5) in network order in
    // the last descriptor; IPv4 and TCP sums asked for in the first.
    send(100, 2);
    struct mbuf* m = ifp->if_snd.ifq_head;
    struct m_tag* t = m_tag_get(PACKET_TAG_VLAN, sizeof(uint32_t), MBUF_WAIT);
    *static_cast<uint32_t*>(m_tag_data(t)) = 0x6005;
    m_tag_prepend(m, t);
    m->m_pkthdr.csum_flags = M_CSUM_IPv4 | M_CSUM_TCPv4;
    sipcom_start(ifp);
    EXPECT_EQ(txd(0)->sipd_words[2], EXTSTS_IPPKT | EXTSTS_TCPPKT);
    // 0x6005 byte-swapped is 0x0560. Were the tag cut to its 12-bit identifier, this would read
    // 0x0500.
    EXPECT_EQ(txd(1)->sipd_words[2], EXTSTS_VPKT | 0x0560u);

    // Receive: the stripped tag and the checksum results.
    const struct {
        uint32_t ext;
        uint32_t flags;
    } cases[] = {
        {EXTSTS_VPKT | 0x0560 | EXTSTS_IPPKT | EXTSTS_TCPPKT, M_CSUM_IPv4 | M_CSUM_TCPv4},
        {EXTSTS_IPPKT | EXTSTS_IPERR | EXTSTS_UDPPKT | EXTSTS_UDPERR,
         M_CSUM_IPv4 | M_CSUM_IPv4_BAD | M_CSUM_UDPv4 | M_CSUM_TCP_UDP_BAD},
        {0, 0},
    };
    // Packs what is to be checked into nine bytes: whether a tag was found, then the tag and the
    // checksum flags, four bytes each, low byte first. The loop below takes them apart at the same
    // offsets.
    ifp->if_input = [](struct ifnet*, struct mbuf* m) {
        delivered.push_back({});
        struct m_tag* t = m_tag_find(m, PACKET_TAG_VLAN, nullptr);
        delivered.back().push_back((uint8_t)(t != nullptr));
        uint32_t v = t ? *static_cast<uint32_t*>(m_tag_data(t)) : 0;
        for (int i = 0; i < 4; i++) delivered.back().push_back((uint8_t)(v >> (8 * i)));
        for (int i = 0; i < 4; i++) delivered.back().push_back((uint8_t)(m->m_pkthdr.csum_flags >> (8 * i)));
        m_freem(m);
    };
    for (const auto& k : cases) {
        delivered.clear();
        c.receive(make_frame(64), 0x08000000, k.ext, 2040);
        EXPECT_EQ(sipcom_intr(sc), 1);
        ASSERT_EQ(delivered.size(), 1u);
        const std::vector<uint8_t>& d = delivered[0];
        const uint32_t tag = d[1] | d[2] << 8 | d[3] << 16 | (uint32_t)d[4] << 24;
        const uint32_t got = d[5] | d[6] << 8 | d[7] << 16 | (uint32_t)d[8] << 24;
        EXPECT_EQ(d[0] != 0, (k.ext & EXTSTS_VPKT) != 0);
        if (k.ext & EXTSTS_VPKT) {
            EXPECT_EQ(tag, 0x6005u) << "priority bits kept";
        }
        EXPECT_EQ(got, k.flags) << std::hex << k.ext;
    }
    // Undoes the count raised above before the interface is stopped and detached.
    sc->sc_ethercom.ec_nvlans = 0;
    sipcom_stop(ifp, 0);
}

}  // namespace

namespace {

// The DP83820's wider field and 8 KB FIFO: 200 (6400 bytes) up to 254.
TEST_F(sip_pci, Dp83820UnderrunRaisesItsWiderThresholdUntilTheFifoLimit) {
    // Units of 32 bytes again: 201 is 6432 bytes and 254 is 8128, just under 8192. The field is
    // eight bits wide here, hence the mask 0xff.
    const struct {
        uint32_t thresh;
        const char* printed;
        uint32_t after;
    } cases[] = {
        {200, "sip0: transmit FIFO underrun; increasing Tx drain threshold to 6432 bytes\n", 201},
        {253, "sip0: transmit FIFO underrun; increasing Tx drain threshold to 8128 bytes\n", 254},
        {254, "sip0: transmit FIFO underrun\n", 254},
    };
    function(0x100b, 0x0022);
    run("gsip");
    EXPECT_EQ(sc->sc_tx_drain_thresh, 200u);
    for (const auto& k : cases) {
        sc->sc_tx_drain_thresh = k.thresh;
        c.isr = ISR_TXURN;
        EXPECT_EQ(sipcom_intr(sc), 1);
        EXPECT_EQ(host::console_take(), k.printed);
        EXPECT_EQ(c.reg[0x28 / 4] & 0xff, k.after);
    }
    sipcom_stop(ifp, 0);
}

// Stopping with disable suspends the device, whose hook drains the
// receive ring; init resumes it (a reset) and fills the ring again.
TEST_F(sip_pci, SuspendDrainsTheRingAndInitResumesAndRefillsIt) {
    function(0x100b, 0x0020);
    c.rom = dp83815_rom(true);
    run();
    ASSERT_NE(sc->sc_rxsoft[0].rxs_mbuf, nullptr);
    // The second argument asks for disabling as well; the other tests pass 0, which leaves the
    // device active.
    sipcom_stop(ifp, 1);
    EXPECT_FALSE(device_is_active(dev));
    for (int i = 0; i < 128; i++) EXPECT_EQ(sc->sc_rxsoft[i].rxs_mbuf, nullptr) << i;
    EXPECT_EQ(sipcom_init(ifp), 0);
    EXPECT_TRUE(device_is_active(dev));
    EXPECT_TRUE(ifp->if_flags & IFF_RUNNING);
    for (int i = 0; i < 128; i++) EXPECT_NE(sc->sc_rxsoft[i].rxs_mbuf, nullptr) << i;
    // Non-null slots alone would not prove the refill: receive() also requires each buffer to be
    // mapped and synced for the device, and the descriptor to be the chip's.
    std::vector<uint8_t> fr = make_frame(100);
    c.receive(fr, 0x08000000);
    EXPECT_EQ(sipcom_intr(sc), 1);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], std::vector<uint8_t>(fr.begin(), fr.end() - 4));
    sipcom_stop(ifp, 0);
}

}  // namespace
