// The Tulip PCI front end on fake configuration space and register files:
// identification, the ROM and address sources, board quirks, the shared
// interrupt and ROM of multi-port boards, and giving up cleanly.

#include <algorithm>

#include "dev/pci/tests/tlp_host_fixture.h"

namespace {

using tlp_test::dbl;

// Checks how the front end identifies a chip, finds its address, picks media and reset hooks,
// shares a ROM and interrupt between ports, and backs out of a failed attach. A typical test fills
// the doubles' ROM and address hooks, creates a function on the fake bus, attaches it, and then
// compares the recorded calls, register writes, windows and console text. All of that setup must
// precede attach(), which does the whole job in one call. Tests that loop over a table reset the
// doubles for each row, and either use a new unit and device or release unit 0 before reusing it.
constexpr uint8_t kMac[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};

// Starts from zeros and copies each piece to its offset, later pieces over earlier ones: {20, mac}
// fills bytes 20 to 25. Nothing checks the bounds, so offset plus length must fit in size.
std::vector<uint8_t> rom_with(std::initializer_list<std::pair<int, std::vector<uint8_t>>> pieces, size_t size = 128) {
    std::vector<uint8_t> rom(size, 0);
    for (const auto& [off, bytes] : pieces) std::copy(bytes.begin(), bytes.end(), rom.begin() + off);
    return rom;
}

// Wraps six raw bytes in a vector so that EXPECT_EQ compares and prints their contents rather than
// two pointers.
std::vector<uint8_t> mac(const uint8_t* a) { return {a, a + 6}; }

// The address the old-ROM parser finds: the first six bytes.
int old_rom_at_0(struct tlp_ctrl_state* sc, uint8_t* enaddr) {
    // Reads the copy hung on the state, so that copy must exist and hold at least six bytes. The
    // signature fits both address hooks, and some tests install it as isv_enaddr as well.
    memcpy(enaddr, sc->srom, 6);
    return 1;
}

// ---- Identification.

struct refine_case {
    // The code before refinement, as the product identifier alone gives it.
    int chip;
    int rev;
    // Zero except in two AN985 rows, where it and not the revision decides the result.
    uint32_t reg80;
    int expect;
};

// Most rows come in pairs on either side of a revision limit: 0x1f leaves a 21140 alone and 0x20
// makes it a 21140A. The MX98715 passes through several limits, at 0x20, 0x25 and 0x30. The AN985
// rows all use revision 0x11 and differ in the register value: 0x09851317 gives an AN983, while
// 0x09811317 and 0 leave an AN985. The 21040 and the 89C840F stay as they are even at revision
// 0x99.
TEST(tlp_pci, RevisionRefinesTheChip) {
    const refine_case cases[] = {
        {TULIP_CHIP_21140, 0x1f, 0, TULIP_CHIP_21140},        {TULIP_CHIP_21140, 0x20, 0, TULIP_CHIP_21140A},
        {TULIP_CHIP_21142, 0x1f, 0, TULIP_CHIP_21142},        {TULIP_CHIP_21142, 0x41, 0, TULIP_CHIP_21143},
        {TULIP_CHIP_82C168, 0x1f, 0, TULIP_CHIP_82C168},      {TULIP_CHIP_82C168, 0x20, 0, TULIP_CHIP_82C169},
        {TULIP_CHIP_MX98713, 0x0f, 0, TULIP_CHIP_MX98713},    {TULIP_CHIP_MX98713, 0x10, 0, TULIP_CHIP_MX98713A},
        {TULIP_CHIP_MX98715, 0x1f, 0, TULIP_CHIP_MX98715},    {TULIP_CHIP_MX98715, 0x20, 0, TULIP_CHIP_MX98715A},
        {TULIP_CHIP_MX98715, 0x24, 0, TULIP_CHIP_MX98715A},   {TULIP_CHIP_MX98715, 0x25, 0, TULIP_CHIP_MX98715AEC_X},
        {TULIP_CHIP_MX98715, 0x2f, 0, TULIP_CHIP_MX98715AEC_X}, {TULIP_CHIP_MX98715, 0x30, 0, TULIP_CHIP_MX98725},
        {TULIP_CHIP_DM9102, 0x2f, 0, TULIP_CHIP_DM9102},      {TULIP_CHIP_DM9102, 0x30, 0, TULIP_CHIP_DM9102A},
        {TULIP_CHIP_AN985, 0x11, 0x09851317u, TULIP_CHIP_AN983}, {TULIP_CHIP_AN985, 0x11, 0x09811317u, TULIP_CHIP_AN985},
        {TULIP_CHIP_AN985, 0x11, 0, TULIP_CHIP_AN985},        {TULIP_CHIP_AX88140, 0x0f, 0, TULIP_CHIP_AX88140},
        {TULIP_CHIP_AX88140, 0x10, 0, TULIP_CHIP_AX88141},    {TULIP_CHIP_21040, 0x99, 0, TULIP_CHIP_21040},
        {TULIP_CHIP_WB89C840F, 0x99, 0, TULIP_CHIP_WB89C840F},
    };
    for (const refine_case& c : cases)
        EXPECT_EQ(tlp_pci_refine_chip(c.chip, c.rev, c.reg80), c.expect)
            << "chip " << c.chip << " rev 0x" << std::hex << c.rev << " reg80 0x" << c.reg80;
}

// Adds nothing to the fixture; it gives these tests their own suite name, and each test still
// starts from a fresh bus.
class tlp_pci_attach : public TlpFixture {};

TEST_F(tlp_pci_attach, MatchesEveryProductButNotSubsystemVendor0x1376) {
    int rows = 0;
    // A zero chip code ends the product table.
    for (const struct tlp_pci_product* p = tlp_pci_products; p->chip != 0; p++, rows++) {
        function(3, p->vendor, p->product, 0x20);
        struct pci_attach_info pa = attach_info(3);
        EXPECT_EQ(tlp_pci_match(&bus_, nullptr, &pa), 10) << std::hex << p->vendor << ":" << p->product;
        // The subsystem vendor is the low half of this register, so 0x00011376 is vendor 0x1376
        // with subsystem 1. Nothing else changes from the accepted case above, so the refusal can
        // only come from this value.
        function(3, p->vendor, p->product, 0x20, 0x00011376u);
        pa = attach_info(3);
        EXPECT_EQ(tlp_pci_match(&bus_, nullptr, &pa), 0) << std::hex << p->vendor << ":" << p->product;
    }
    // Pins the size of the table, so adding or removing a product means changing this number too;
    // it also shows that the loop above really ran.
    EXPECT_EQ(rows, 20);
    function(3, 0x1011, 0x0001, 0x20);  // a DEC bridge
    struct pci_attach_info pa = attach_info(3);
    EXPECT_EQ(tlp_pci_match(&bus_, nullptr, &pa), 0);
}

TEST_F(tlp_pci_attach, A21143Pass41AttachesInterruptingWithItsRomAddress) {
    function(4, 0x1011, 0x0019, 0x41);
    dbl().rom = rom_with({{20, mac(kMac)}});
    // Finds the address at byte 20 of the ROM copy, where the rom set above has it.
    dbl().isv_enaddr = [](struct tlp_ctrl_state* sc, uint8_t* enaddr) {
        memcpy(enaddr, sc->srom + 20, 6);
        return 1;
    };
    struct tlp_pci_state* psc = attach(0, 4);
    const std::string out = console();
    EXPECT_NE(out.find(": DECchip 21143 Ethernet, pass 4.1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("tlp0: interrupting at irq 9\n"), std::string::npos) << out;
    ASSERT_EQ(dbl().attached.size(), 1u);
    EXPECT_EQ(mac(dbl().attached[0].enaddr), mac(kMac));
    EXPECT_EQ(psc->sc_tulip.chip, TULIP_CHIP_21143);
    EXPECT_EQ(psc->sc_tulip.mediasw, &tlp_2114x_isv_mediasw);
    EXPECT_EQ(psc->sc_tulip.regshift, 3);
    EXPECT_EQ(psc->sc_tulip.devno, 4);
    EXPECT_TRUE(psc->sc_tulip.flags & tlpf::enabled);
    // attach_info() offers PCIF_MRL alone of the three memory command flags, so this one must be
    // set and the two below must stay clear.
    EXPECT_TRUE(psc->sc_tulip.flags & tlpf::pci_mrl);
    EXPECT_FALSE(psc->sc_tulip.flags & (tlpf::pci_mrm | tlpf::pci_mwi));
    // Comes from the 0x08 that function() puts in the register at PCI_BHLC_REG.
    EXPECT_EQ(psc->sc_tulip.cacheline, 8);
    // The memory window wins; the I/O one is given back.
    EXPECT_EQ(psc->sc_tulip.sh, mem_base(4));
    // The size follows from the sizing mask: 0xfffffc00 inverted plus one is 0x400. The I/O window
    // would have given 0x80, so this also shows which window was kept.
    EXPECT_EQ(psc->mapsize, 0x400u);
    ASSERT_EQ(space_.unmaps.size(), 1u);
    EXPECT_EQ(space_.unmaps[0].first, io_base(4));
    ASSERT_EQ(cfg_.established.size(), 1u);
    // A board with a single port gets tlp_intr itself; the shared handler is for multi-port
    // boards.
    EXPECT_EQ(cfg_.established[0].first, tlp_intr);
    // tlp_intr casts its argument to tlp_ctrl_state, so sc_tulip has to stay at the very start of
    // tlp_pci_state for this pointer to work.
    EXPECT_EQ(cfg_.established[0].second, psc);
    // function() enables only I/O and memory access, so the bus master bit must have been set by
    // the attach.
    EXPECT_TRUE(cfg_.fns[make_tag(nullptr, 0, 4, 0)].cfg[PCI_COMMAND_STATUS_REG / 4] & PCI_COMMAND_MASTER_ENABLE);
}

struct pass_case {
    uint16_t product;
    uint8_t rev;
    const char* refusal;  // nullptr: attaches
};

TEST_F(tlp_pci_attach, PassChecksRefuseEarlyChips) {
    // Each chip appears with the last revision refused and the first accepted: 0x10 and 0x11 for
    // the 21140, 0x1f and 0x20 for the 21040.
    const pass_case cases[] = {
        {0x0009, 0x10, "21140 must be at least pass 1.1"},
        {0x0009, 0x11, nullptr},
        {0x0002, 0x1f, "21040 must be at least pass 2.0"},
        {0x0002, 0x20, nullptr},
    };
    int unit = 0;
    for (const pass_case& c : cases) {
        tlp_test::reset_doubles();
        dbl().parse_old = old_rom_at_0;
        dbl().isv_enaddr = old_rom_at_0;  // a 21140 needs an ISV ROM for its media
        dbl().rom = rom_with({{0, mac(kMac)}});
        // Each row has its own device and unit, so earlier units can stay attached until TearDown
        // releases them.
        function(5 + unit, 0x1011, c.product, c.rev);
        // The 21040's address ROM: one byte per read after a pointer reset.
        auto* chip = &csrs(5 + unit);
        int next = 0;
        // A read hook replaces the register store entirely, so reads of other CSRs have to be
        // passed on to regs by hand. Both hooks refer to this round's next, so these registers
        // must not be touched once the round is over.
        chip->on_read = [chip, &next](int csr) -> uint32_t {
            if (csr != TLP_CSR_ROMMII) return chip->regs[csr];
            return next < 6 ? kMac[next++] : 0;
        };
        chip->on_write = [&next](int csr, uint32_t) {
            if (csr == TLP_CSR_ROMMII) next = 0;
        };
        // Earlier rows have mapped windows; without clearing them the check that a refused chip
        // maps nothing would fail.
        space_.maps.clear();
        attach(unit, 5 + unit);
        const std::string out = console();
        if (c.refusal != nullptr) {
            EXPECT_NE(out.find(c.refusal), std::string::npos) << out;
            EXPECT_TRUE(dbl().attached.empty());
            EXPECT_TRUE(space_.maps.empty()) << "refused before mapping";
        } else {
            EXPECT_EQ(out.find("must be at least"), std::string::npos) << out;
            EXPECT_EQ(dbl().attached.size(), 1u) << out;
        }
        unit++;
    }
}

TEST_F(tlp_pci_attach, WakesASleepingChipAndSetsWinbondSpacing) {
    fake_fn& f = function(2, 0x1011, 0x0019, 0x30);
    // The two top bits are set here. Waking the chip must clear them and keep the rest, so
    // 0xc0000012 becomes 0x00000012.
    f.cfg[0x40 / 4] = 0xc0000012u;
    // No address hook is installed, so only the wake is checked here and not the outcome of the
    // attach.
    attach(0, 2);
    EXPECT_EQ(cfg_.fns[make_tag(nullptr, 0, 2, 0)].cfg[0x40 / 4], 0x00000012u);

    function(3, 0x1050, 0x0840, 0x00);
    dbl().rom = rom_with({{0, mac(kMac)}});
    struct tlp_pci_state* psc = attach(1, 3);
    // A shift of 2 puts the registers 4 bytes apart, where the 21143 test above expects a shift of
    // 3, or 8 bytes.
    EXPECT_EQ(psc->sc_tulip.regshift, 2);
    EXPECT_EQ(psc->sc_tulip.mediasw, &tlp_sio_mii_mediasw);
}

// ---- Each chip's row: power wake, address and media method.

struct chip_case {
    uint16_t vendor, product;
    uint8_t rev;
    // The code expected after the revision has refined it.
    int chip;
    // Whether the attach clears the top two bits of the register at 0x40; otherwise the register
    // must be left untouched.
    bool wakes;
    int address_at;  // where in the ROM its address lies; -1: refused
    const struct tlp_mediasw* mediasw;
};

// A ROM with a different address at each place a chip may look (0x70
// points at 0x30), neither of the DEC formats recognised: the DEC chips
// then find no address (the 21142 one at 20 but no media method).
TEST_F(tlp_pci_attach, EveryChipTakesItsWakeAddressAndMediaFromItsRow) {
    const chip_case cases[] = {
        {0x1011, 0x0014, 0x11, TULIP_CHIP_21041, false, -1, nullptr},
        {0x1011, 0x0009, 0x11, TULIP_CHIP_21140, true, -1, nullptr},
        {0x1011, 0x0009, 0x20, TULIP_CHIP_21140A, true, -1, nullptr},
        {0x1011, 0x0019, 0x10, TULIP_CHIP_21142, true, -1, nullptr},
        {0x1011, 0x0019, 0x41, TULIP_CHIP_21143, true, -1, nullptr},
        {0x11ad, 0xc115, 0x00, TULIP_CHIP_82C115, false, 0x30, &tlp_pmac_mediasw},
        {0x10d9, 0x0512, 0x00, TULIP_CHIP_MX98713, false, 0x30, &tlp_pmac_mediasw},
        {0x10d9, 0x0512, 0x10, TULIP_CHIP_MX98713A, true, 0x30, &tlp_pmac_mediasw},
        {0x10d9, 0x0531, 0x10, TULIP_CHIP_MX98715, true, -1, nullptr},
        {0x10d9, 0x0531, 0x20, TULIP_CHIP_MX98715A, true, 0x30, &tlp_pmac_mediasw},
        {0x10d9, 0x0531, 0x25, TULIP_CHIP_MX98715AEC_X, true, 0x30, &tlp_pmac_mediasw},
        {0x10d9, 0x0531, 0x30, TULIP_CHIP_MX98725, true, 0x30, &tlp_pmac_mediasw},
        {0x1050, 0x0840, 0x00, TULIP_CHIP_WB89C840F, false, 0, &tlp_sio_mii_mediasw},
        {0x1282, 0x9102, 0x10, TULIP_CHIP_DM9102, true, 20, &tlp_dm9102_mediasw},
        {0x1282, 0x9102, 0x30, TULIP_CHIP_DM9102A, true, 20, &tlp_dm9102_mediasw},
        {0x1317, 0x0981, 0x11, TULIP_CHIP_AL981, false, 8, &tlp_al981_mediasw},
        {0x1317, 0x0985, 0x11, TULIP_CHIP_AN985, false, 8, &tlp_an985_mediasw},
        {0x125b, 0x1400, 0x00, TULIP_CHIP_AX88140, true, 20, &tlp_asix_mediasw},
        {0x125b, 0x1400, 0x10, TULIP_CHIP_AX88141, true, 20, &tlp_asix_mediasw},
        {0x14f1, 0x1803, 0x10, TULIP_CHIP_RS7112, true, 410, &tlp_rs7112_mediasw},
    };
    for (const chip_case& c : cases) {
        SCOPED_TRACE(tlp_chip_name(c.chip));
        tlp_test::reset_doubles();
        // 512 bytes are needed because one address lies at 410.
        std::vector<uint8_t> rom = rom_with({{0x70, {0x30}}}, 512);
        // The last two bytes of each address spell its own offset, so a wrong address shows where
        // it was read: 410 is 0x19a and gives 02 02 02 02 01 9a, while 0x30 gives 02 02 02 02 00
        // 30. The five ranges do not overlap, and none covers the pointer at 0x70.
        for (int at : {0, 8, 20, 0x30, 410})
            for (int i = 0; i < 6; i++) rom[at + i] = static_cast<uint8_t>(i == 5 ? at & 0xff : i == 4 ? at >> 8 : 2);
        dbl().rom = rom;
        dbl().rom_addrbits = 8;
        fake_fn& f = function(5, c.vendor, c.product, c.rev);
        f.cfg[0x40 / 4] = 0xc0000012u;
        struct tlp_pci_state* psc = attach(0, 5);
        EXPECT_EQ(psc->sc_tulip.chip, c.chip);
        // Checked for refused chips as well: the wake takes place even when no address is found
        // afterwards.
        EXPECT_EQ(cfg_.fns[make_tag(nullptr, 0, 5, 0)].cfg[0x40 / 4], c.wakes ? 0x00000012u : 0xc0000012u);
        if (c.address_at < 0) {
            EXPECT_NE(console().find("tlp0: sorry, unable to handle your board\n"), std::string::npos);
            EXPECT_TRUE(dbl().attached.empty());
        } else {
            ASSERT_EQ(dbl().attached.size(), 1u) << console();
            EXPECT_EQ(mac(dbl().attached[0].enaddr), std::vector<uint8_t>(rom.begin() + c.address_at,
                                                                           rom.begin() + c.address_at + 6));
            EXPECT_EQ(psc->sc_tulip.mediasw, c.mediasw);
        }
        // Frees the state and its ROM copy and empties unit 0 for the next row. It works for
        // refused and attached chips alike, since it does not go through the front end's detach.
        release(0);
    }
}

// ---- Address sources.

TEST_F(tlp_pci_attach, The21040ReadsItsAddressRomByteByByte) {
    function(6, 0x1011, 0x0002, 0x24);
    auto* chip = &csrs(6);
    // While next is negative the ROM answers zeros, so the attach gets an address only if it first
    // writes 1 to reset the pointer.
    int next = -1, polls = 0;
    chip->on_write = [&](int csr, uint32_t v) {
        if (csr == TLP_CSR_ROMMII && v == 1) next = 0;
    };
    // Every byte is busy on the first poll.
    chip->on_read = [&](int csr) -> uint32_t {
        if (csr != TLP_CSR_ROMMII || next < 0) return 0;
        // Even-numbered polls report busy along with a junk byte, 0xee. A reader that ignored the
        // busy bit would put 0xee into the address; next advances only on the polls that deliver
        // data.
        if (polls++ % 2 == 0) return TLP_ROM_DATA_BUSY | 0xee;
        const int i = next++;
        // Past the address each byte equals its own index, which lets the test check how far the
        // read went.
        return i < 6 ? kMac[i] : static_cast<uint32_t>(i);
    };
    dbl().parse_old = old_rom_at_0;
    struct tlp_pci_state* psc = attach(0, 6);
    ASSERT_EQ(dbl().attached.size(), 1u) << console();
    EXPECT_EQ(mac(dbl().attached[0].enaddr), mac(kMac));
    // Byte 127 holding 127 shows that the full 128 bytes were read in step, with none skipped or
    // taken twice.
    EXPECT_EQ(psc->sc_tulip.srom[127], 127);
    EXPECT_EQ(psc->sc_tulip.mediasw, &tlp_21040_mediasw);
    // The 21040 fills its ROM copy from the register and must not go through the serial ROM
    // reader.
    EXPECT_EQ(dbl().read_srom_calls, 0);
}

TEST_F(tlp_pci_attach, ThePnicReadsThreeEepromWordsHighByteFirst) {
    function(7, 0x11ad, 0x0002, 0x21);
    auto* chip = &csrs(7);
    // Until a word has been asked for, the register reports busy.
    int word = -1;
    chip->on_write = [&](int csr, uint32_t v) {
        // The low byte of the command is the word number, so 0x601 asks for word 1.
        if (csr == TLP_CSR_PNIC_EEPROM) word = static_cast<int>(v & 0xff);
    };
    chip->on_read = [&](int csr) -> uint32_t {
        if (csr != TLP_CSR_ROMMII || word < 0) return TLP_ROM_DATA_BUSY;
        // The high byte comes first: word 1 is 0x5e00 and word 2 is 0x5301, which yield address
        // bytes 5e 00 and 53 01.
        return static_cast<uint32_t>(kMac[2 * word] << 8 | kMac[2 * word + 1]);
    };
    struct tlp_pci_state* psc = attach(0, 7);
    ASSERT_EQ(dbl().attached.size(), 1u) << console();
    EXPECT_EQ(mac(dbl().attached[0].enaddr), mac(kMac));
    // Revision 0x21 is past the 0x20 limit that turns an 82C168 into an 82C169.
    EXPECT_EQ(psc->sc_tulip.chip, TULIP_CHIP_82C169);
    EXPECT_EQ(psc->sc_tulip.mediasw, &tlp_pnic_mediasw);
    const std::vector<std::pair<int, uint32_t>> expect = {
        {TLP_CSR_PNIC_EEPROM, 0x600}, {TLP_CSR_PNIC_EEPROM, 0x601}, {TLP_CSR_PNIC_EEPROM, 0x602}};
    // Keeps only the EEPROM commands, so other register writes during the attach do not disturb
    // the comparison, while the order of the three reads still counts.
    std::vector<std::pair<int, uint32_t>> eeprom;
    for (const auto& w : chip->writes)
        if (w.first == TLP_CSR_PNIC_EEPROM) eeprom.push_back(w);
    EXPECT_EQ(eeprom, expect);
}

TEST_F(tlp_pci_attach, APnicWhoseEepromNeverAnswersGivesUp) {
    function(7, 0x11ad, 0x0002, 0x21);
    // With every read busy, the attach returns only because its polling is bounded.
    csrs(7).on_read = [](int) -> uint32_t { return TLP_ROM_DATA_BUSY; };
    struct tlp_pci_state* psc = attach(0, 7);
    EXPECT_NE(console().find("tlp0: EEPROM timed out\n"), std::string::npos);
    EXPECT_TRUE(dbl().attached.empty());
    EXPECT_EQ(psc->mapsize, 0u);
    EXPECT_EQ(psc->sc_tulip.srom, nullptr);
    // A successful attach gives back one window and keeps the other; giving up must return both
    // and leave mapsize at 0.
    EXPECT_EQ(space_.unmaps.size(), 2u);  // both windows
}

struct prop_case {
    uint16_t vendor, product;
    uint8_t rev;
    const struct tlp_mediasw* sw;
};

TEST_F(tlp_pci_attach, TheMacAddressPropertyIsTheAddressOfEveryRomChip) {
    // Ends in 0x42 where kMac ends in 0x01, so the two cannot be confused.
    const uint8_t prop_mac[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x42};
    const prop_case cases[] = {
        {0x1011, 0x0014, 0x21, &tlp_21041_mediasw},    // the old-ROM parser finds it at 0
        {0x1317, 0x0985, 0x11, &tlp_an985_mediasw},    // the ROM offsets would read zeros
        {0x1282, 0x9102, 0x31, &tlp_dm9102_mediasw},
        {0x125b, 0x1400, 0x10, &tlp_asix_mediasw},
    };
    int unit = 0;
    for (const prop_case& c : cases) {
        tlp_test::reset_doubles();
        dbl().parse_old = old_rom_at_0;
        function(8 + unit, c.vendor, c.product, c.rev);
        prop_dictionary_t props = prop_dictionary_create();
        prop_data_t d = prop_data_create_data(prop_mac, 6);
        ASSERT_TRUE(prop_dictionary_set(props, "mac-address", d));
        // The dictionary holds its own reference to the data, so the test drops the one it got
        // from creating it. The dictionary itself is handed to the device, and release() drops it.
        prop_object_release(d);
        struct tlp_pci_state* psc = attach(unit, 8 + unit, props);
        const std::string out = console();
        ASSERT_EQ(dbl().attached.size(), 1u) << out;
        EXPECT_EQ(mac(dbl().attached[0].enaddr), mac(prop_mac)) << std::hex << c.product;
        // The property stands in for the ROM, so the serial ROM must not be read at all.
        EXPECT_EQ(dbl().read_srom_calls, 0);
        // Since tlp_read_srom was never called, the front end must have set this width itself.
        EXPECT_EQ(psc->sc_tulip.srom_addrbits, 6);
        EXPECT_EQ(psc->sc_tulip.mediasw, c.sw);
        unit++;
    }
}

TEST_F(tlp_pci_attach, AddressesBeyondTheRomCopyAreRefused) {
    // The RS7112's address lies at 410, past a 128-byte ROM.
    function(9, 0x14f1, 0x1803, 0x10);
    // The address would need bytes 410 to 415, but the copy ends at 127. The 0x11 fill also keeps
    // the ROM from being all zeros, so the refusal is not due to a blank address.
    dbl().rom = std::vector<uint8_t>(128, 0x11);
    struct tlp_pci_state* psc = attach(0, 9);
    EXPECT_NE(console().find("tlp0: sorry, unable to handle your board\n"), std::string::npos);
    EXPECT_TRUE(dbl().attached.empty());
    EXPECT_EQ(psc->mapsize, 0u);
    EXPECT_TRUE(cfg_.established.empty());

    // With a 512-byte ROM it is there.
    dbl().rom = rom_with({{410, mac(kMac)}}, 512);
    // The width goes with the size: 8 address bits select 256 words of two bytes, or 512 bytes, as
    // 6 bits select 64 words, or 128 bytes.
    dbl().rom_addrbits = 8;
    function(10, 0x14f1, 0x1803, 0x10);
    attach(1, 10);
    ASSERT_EQ(dbl().attached.size(), 1u);
    EXPECT_EQ(mac(dbl().attached[0].enaddr), mac(kMac));
}

TEST_F(tlp_pci_attach, TheMacronixAddressIsAtTheOffsetInByte0x70) {
    function(11, 0x10d9, 0x0531, 0x25);
    // Byte 0x70 holds 0x40, so the address is taken from bytes 0x40 to 0x45.
    dbl().rom = rom_with({{0x70, {0x40}}, {0x40, mac(kMac)}});
    struct tlp_pci_state* psc = attach(0, 11);
    ASSERT_EQ(dbl().attached.size(), 1u) << console();
    EXPECT_EQ(mac(dbl().attached[0].enaddr), mac(kMac));
    EXPECT_EQ(psc->sc_tulip.chip, TULIP_CHIP_MX98715AEC_X);
    EXPECT_EQ(psc->sc_tulip.mediasw, &tlp_pmac_mediasw);

    // An offset whose six bytes run past the copy.
    tlp_test::reset_doubles();
    function(12, 0x10d9, 0x0531, 0x25);
    // 0x7d plus six is 0x83, or 131, which is past the 128-byte copy; 0x7a is the last offset
    // whose six bytes would fit.
    dbl().rom = rom_with({{0x70, {0x7d}}});
    attach(1, 12);
    EXPECT_TRUE(dbl().attached.empty());
    EXPECT_NE(console().find("sorry, unable to handle your board"), std::string::npos);
}

// ---- Refused memory.

#ifdef KERNEL_ALLOC_CHECK
TEST_F(tlp_pci_attach, ARefusedRomCopyGivesUpTheAttachCleanly) {
    struct src {
        uint16_t product;
        bool property;
    };
    // One row for each way of getting a ROM copy: the 21040's byte-wise read, the property, and
    // the serial ROM reader.
    const src cases[] = {{0x0002, false}, {0x0019, true}, {0x0019, false}};
    int unit = 0;
    for (const src& c : cases) {
        tlp_test::reset_doubles();
        function(13 + unit, 0x1011, c.product, 0x41);
        prop_dictionary_t props = prop_dictionary_create();
        if (c.property) {
            prop_data_t d = prop_data_create_data(kMac, 6);
            ASSERT_TRUE(prop_dictionary_set(props, "mac-address", d));
            prop_object_release(d);
        }
        space_.maps.clear();
        space_.unmaps.clear();
        // Set only after the dictionary and its data exist, so that the refused allocation falls
        // in the attach. Passing props also keeps attach() from creating a dictionary of its own
        // at this point.
        kern_malloc_fail_after = 0;
        struct tlp_pci_state* psc = attach(unit, 13 + unit, props);
        kern_malloc_fail_after = -1;
        (void)console();
        EXPECT_TRUE(dbl().attached.empty()) << c.product;
        EXPECT_EQ(psc->sc_tulip.srom, nullptr);
        EXPECT_EQ(psc->mapsize, 0u);
        // Compares the two counts rather than expecting a fixed number, so it holds however many
        // windows were mapped before the failure.
        EXPECT_EQ(space_.unmaps.size(), space_.maps.size()) << "every window given back";
        EXPECT_TRUE(cfg_.established.empty());
        // Detach after a failed attach finds nothing to release.
        EXPECT_EQ(detach(unit), 0);
        unit++;
    }
}
#endif

// ---- Board quirks.

struct name_case {
    std::vector<uint8_t> model;  // ROM bytes from 29
    const char* name;
};

TEST_F(tlp_pci_attach, DecBoardsAreNamedByTheirRomModel) {
    const uint8_t dec[6] = {0x08, 0x00, 0x2b, 0x01, 0x02, 0x03};
    // The third model is not a known one, so the name falls back to the maker alone.
    const name_case cases[] = {
        {{'D', 'E', '5', '0', '0', '-', 'X', 'A'}, "DEC DE500-XA"},
        {{'D', 'E', '4', '5', '0', '-', 'C', 'A'}, "DEC DE450-CA"},
        {{'D', 'E', '3', '0', '0', '-', 'X', 'A'}, "DEC"},
    };
    int unit = 0;
    for (const name_case& c : cases) {
        tlp_test::reset_doubles();
        dbl().rom = rom_with({{0, mac(dec)}, {29, c.model}});
        dbl().parse_old = old_rom_at_0;
        function(14 + unit, 0x1011, 0x0014, 0x21);  // 21041
        attach(unit, 14 + unit);
        ASSERT_EQ(dbl().attached.size(), 1u);
        EXPECT_EQ(dbl().attached[0].name, c.name);
        unit++;
    }
}

TEST_F(tlp_pci_attach, ACogentEm100FxOffersOnlyTheFiberMedia) {
    const uint8_t cogent[6] = {0x00, 0x00, 0x92, 0x01, 0x02, 0x03};
    dbl().rom = rom_with({{0, mac(cogent)}, {32, {0x15}}});
    dbl().parse_old = old_rom_at_0;
    function(15, 0x1011, 0x0009, 0x22);  // 21140A with an old ROM
    struct tlp_pci_state* psc = attach(0, 15);
    ASSERT_EQ(dbl().attached.size(), 1u) << console();
    EXPECT_EQ(dbl().attached[0].name, "Cogent EM100FX");
    ASSERT_EQ(psc->sc_tulip.mediasw, &tlp_cogent_em1x0_mediasw);
    (void)console();

    // Called by hand because the tlp_attach double does not initialise the media. The console was
    // drained just before, so the comparison below sees only what init prints.
    psc->sc_tulip.mediasw->init(&psc->sc_tulip);
    EXPECT_EQ(console(), "tlp0: 100baseFX, 100baseFX-FDX\n");
    std::vector<int> words;
    for (struct ifmedia_entry* ife = psc->sc_tulip.mii.media.ifm_list.tqh_first; ife != nullptr;
         ife = ife->ifm_list.tqe_next) {
        words.push_back(ife->ifm_media);
        // Each entry carries its register settings in ifm_aux, so the cast relies on init having
        // stored a tlp_media_info there.
        auto* tm = static_cast<struct tlp_media_info*>(ife->ifm_aux);
        EXPECT_EQ(tm->gp_data, 9u);
        // The two modes differ in one bit: 0x840200 is 0x840000 with 0x200 added for full duplex.
        EXPECT_EQ(tm->media_opmode, (ife->ifm_media & IFM_FDX) ? 0x840200u : 0x840000u);
    }
    EXPECT_EQ(words, (std::vector<int>{IFM_ETHER | IFM_100_FX, IFM_ETHER | IFM_100_FX | IFM_FDX}));
    // Half duplex is the medium selected after init, though both are offered.
    EXPECT_EQ(psc->sc_tulip.mii.media.ifm_cur->ifm_media, IFM_ETHER | IFM_100_FX);
    EXPECT_EQ(psc->sc_tulip.gp_dir, 0x3f);
    EXPECT_EQ(csrs(15).regs[TLP_CSR_OPMODE], 0x2040000u);
}

TEST_F(tlp_pci_attach, AnSmc9332dstSensesItsSpeedFromTheGpioBits) {
    const uint8_t smc[6] = {0x00, 0x00, 0xc0, 0x01, 0x02, 0x03};
    struct sense_case {
        int high_reads;  // reads with both bits high before 0x80 drops
        int expect;
    };
    // The outcome depends on how long both bits stay high: 50 reads are too few and give 10
    // Mbit/s, 101 are enough for 100 Mbit/s, and 1000 stands for a bit that does not drop while
    // sensing.
    const sense_case cases[] = {{1000, IFM_ETHER | IFM_100_TX}, {50, IFM_ETHER | IFM_10_T}, {101, IFM_ETHER | IFM_100_TX}};
    int unit = 0;
    for (const sense_case& c : cases) {
        tlp_test::reset_doubles();
        dbl().rom = rom_with({{0, mac(smc)}});
        dbl().parse_old = old_rom_at_0;
        function(16 + unit, 0x1011, 0x0009, 0x22);
        struct tlp_pci_state* psc = attach(unit, 16 + unit);
        ASSERT_EQ(psc->sc_tulip.mediasw, &tlp_smc9332dst_mediasw);
        EXPECT_EQ(dbl().attached[0].name, "SMC 9332DST");
        auto* chip = &csrs(16 + unit);
        int reads = 0;
        // Installed after the attach, so only the reads made by init are counted.
        chip->on_read = [chip, &reads, &c](int csr) -> uint32_t {
            if (csr != TLP_CSR_SIASTAT) return chip->regs[csr];
            // 0xc0 has both bits high and 0x40 has lost 0x80. With high_reads at 50, reads 0 to 49
            // return 0xc0 and read 50 is the first to return 0x40.
            return reads++ < c.high_reads ? 0xc0u : 0x40u;
        };
        psc->sc_tulip.mediasw->init(&psc->sc_tulip);
        EXPECT_EQ(psc->sc_tulip.mii.media.ifm_cur->ifm_media, c.expect) << c.high_reads;
        (void)console();
        unit++;
    }
}

struct reset_case {
    void (*hook)(struct tlp_ctrl_state*);
    // The CSR number and value of each write, in order; the comparison also fails on an extra
    // write.
    std::vector<std::pair<int, uint32_t>> writes;
};

TEST_F(tlp_pci_attach, BoardResetsWriteTheirSequences) {
    const reset_case cases[] = {
        {tlp_pci_asante_21140_reset, {{12, 0x1bf}, {12, 0x8}, {12, 0}}},
        {tlp_pci_phobos_21140_reset, {{12, 0x1fd}, {12, 0xfd}, {12, 0}}},
        {tlp_pci_phobos_21142_reset, {{15, 0x880f0000u}, {15, 0x800f0000u}}},
        {tlp_pci_cobalt_21142_reset, {{15, 0x08010000u}, {15, 0x08000000u}}},
        {tlp_pci_netwinder_21142_reset, {{15, 0x08210000u}, {15, 0}, {15, 0x10000u}}},
        {tlp_pci_znyx_21142_qs6611_reset, {{15, 0x082f0008u}, {15, 0x40000u}}},
    };
    function(17, 0x1011, 0x0019, 0x41);
    // No attach is needed: the hooks run on a bare state that has only the bus tag, handle,
    // register spacing and GPIO direction filled in.
    struct tlp_ctrl_state sc = {};
    sc.st = &csr_tag;
    sc.sh = mem_base(17);
    sc.regshift = 3;
    // The first write expected of the Asante hook, 0x1bf, is 0x100 plus this value.
    sc.gp_dir = 0xbf;
    for (const reset_case& c : cases) {
        // The log grows with every write, so it must be emptied before each hook.
        csrs(17).writes.clear();
        c.hook(&sc);
        EXPECT_EQ(csrs(17).writes, c.writes);
    }
}

TEST_F(tlp_pci_attach, QuirksSetResetHooksAndMediaByPrefix) {
    struct quirk_case {
        uint16_t product;
        uint8_t rev;
        uint8_t prefix[3];
        uint32_t subsys;
        // The hook expected after the attach; null means that none may be set.
        void (*reset)(struct tlp_ctrl_state*);
        // Null here means the media method is not checked.
        const struct tlp_mediasw* sw;
        int flags;
        bool isv = false;  // the ROM describes the media
    };
    // A prefix alone does not settle the outcome. 00:60:f5 gets a different Phobos hook on product
    // 0x0019 than on 0x0009, and 00:c0:95 gets the ZNYX hook with subsystem 0x0012110d but none
    // with 0x0015110d.
    const quirk_case cases[] = {
        {0x0019, 0x41, {0x00, 0x10, 0xe0}, 0, tlp_pci_cobalt_21142_reset, &tlp_sio_mii_mediasw, 0},
        {0x0019, 0x41, {0x00, 0x10, 0x57}, 0, tlp_pci_netwinder_21142_reset, &tlp_sio_mii_mediasw, 0},
        {0x0019, 0x41, {0x00, 0x60, 0xf5}, 0, tlp_pci_phobos_21142_reset, &tlp_sio_mii_mediasw,
         tlpf::be_buffers | tlpf::be_descriptors},
        {0x0019, 0x41, {0x00, 0xc0, 0x95}, 0x0012110du, tlp_pci_znyx_21142_qs6611_reset, nullptr, 0, true},
        {0x0019, 0x41, {0x00, 0xc0, 0x95}, 0x0015110du, nullptr, nullptr, 0, true},
        {0x0009, 0x22, {0x00, 0x00, 0x94}, 0, tlp_pci_asante_21140_reset, &tlp_sio_mii_mediasw, 0},
        {0x0009, 0x22, {0x00, 0x60, 0xf5}, 0, tlp_pci_phobos_21140_reset, &tlp_sio_mii_mediasw,
         tlpf::be_buffers | tlpf::be_descriptors},
    };
    int unit = 0;
    for (const quirk_case& c : cases) {
        tlp_test::reset_doubles();
        const uint8_t a[6] = {c.prefix[0], c.prefix[1], c.prefix[2], 0x10, 0x20, 0x30};
        dbl().rom = rom_with({{0, mac(a)}});
        dbl().parse_old = old_rom_at_0;
        if (c.isv) dbl().isv_enaddr = old_rom_at_0;
        function(18, 0x1011, c.product, c.rev, c.subsys);
        // Each row reuses unit 0, so the previous state and its ROM copy must go before attach()
        // overwrites the slot.
        if (unit > 0) release(0);
        struct tlp_pci_state* psc = attach(0, 18);
        ASSERT_EQ(dbl().attached.size(), 1u) << console();
        EXPECT_EQ(psc->sc_tulip.reset, c.reset) << unit;
        if (c.sw != nullptr) { EXPECT_EQ(psc->sc_tulip.mediasw, c.sw) << unit; }
        // Masks out the other flags, since the attach sets further ones that are not under test
        // here.
        EXPECT_EQ(psc->sc_tulip.flags & (tlpf::be_buffers | tlpf::be_descriptors), c.flags) << unit;
        (void)console();
        unit++;
    }
}

// ---- Multi-port boards.

class tlp_pci_shared : public TlpFixture {
protected:
    // A two-port Cogent 21140A board: functions at devices 9 and 10, one
    // old-format serial ROM behind the first.
    void two_ports() {
        const uint8_t cogent[6] = {0x00, 0x00, 0x92, 0x01, 0x02, 0x10};
        dbl().rom = rom_with({{0, mac(cogent)}, {32, {0x13}}});
        dbl().parse_old = old_rom_at_0;
        for (int dev : {9, 10}) function(dev, 0x1011, 0x0009, 0x22);
        // Order matters: the port attached first becomes the master, and the second finds it and
        // borrows its ROM and interrupt.
        master_ = attach(0, 9);
        slave_ = attach(1, 10);
        out_ = console();
    }
    struct tlp_pci_state* master_ = nullptr;
    // Points into the fixture's storage for unit 1, so it must not be followed after a successful
    // detach(1).
    struct tlp_pci_state* slave_ = nullptr;
    std::string out_;
};

TEST_F(tlp_pci_shared, TheSecondPortUsesTheMastersRomAndInterrupt) {
    two_ports();
    EXPECT_NE(out_.find("tlp0: interrupting at irq 9\n"), std::string::npos) << out_;
    EXPECT_NE(out_.find("tlp1: sharing interrupt with tlp0\n"), std::string::npos) << out_;
    ASSERT_EQ(dbl().attached.size(), 2u);
    // The double would hand out the same bytes again, so only this count shows that the second
    // port did not read a ROM of its own.
    EXPECT_EQ(dbl().read_srom_calls, 1);
    EXPECT_EQ(dbl().attached[0].name, "Cogent ???");
    EXPECT_EQ(dbl().attached[1].name, "Cogent ???");
    EXPECT_EQ(slave_->sc_tulip.mediasw, &tlp_cogent_em1x0_mediasw);
    EXPECT_EQ(slave_->master, master_);
    EXPECT_EQ(master_->master, master_);
    // The pointers themselves are equal: the slave borrows the master's copy and must not free it.
    EXPECT_EQ(slave_->sc_tulip.srom, master_->sc_tulip.srom);
    // The fixture's release() looks at TULIP_PCI_SLAVEROM too, and leaves the ROM copy alone when
    // it is set.
    EXPECT_EQ(slave_->pci_flags,
              TULIP_PCI_SHAREDINTR | TULIP_PCI_SLAVEINTR | TULIP_PCI_SHAREDROM | TULIP_PCI_SLAVEROM);
    EXPECT_EQ(master_->pci_flags, TULIP_PCI_SHAREDINTR | TULIP_PCI_SHAREDROM);
    // Distinct addresses: the master's plus the device-number difference.
    const uint8_t a0[6] = {0x00, 0x00, 0x92, 0x01, 0x02, 0x10};
    const uint8_t a1[6] = {0x00, 0x00, 0x92, 0x01, 0x02, 0x11};
    EXPECT_EQ(mac(dbl().attached[0].enaddr), mac(a0));
    EXPECT_EQ(mac(dbl().attached[1].enaddr), mac(a1));

    // One handler, for both functions.
    ASSERT_EQ(cfg_.established.size(), 1u);
    EXPECT_EQ(cfg_.established[0].first, tlp_pci_shared_intr);
    // Makes each tlp_intr call claim the interrupt, so the shared handler must report 1 as well.
    dbl().intr_result = 1;
    EXPECT_EQ(cfg_.established[0].first(cfg_.established[0].second), 1);
    std::vector<struct tlp_ctrl_state*> served = dbl().interrupted;
    // Sorted because the order in which the handler visits the ports is not part of the check.
    std::sort(served.begin(), served.end());
    std::vector<struct tlp_ctrl_state*> both = {&master_->sc_tulip, &slave_->sc_tulip};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(served, both);
}

TEST_F(tlp_pci_shared, ADetachedPortLeavesTheSharingList) {
    two_ports();
    // Kept for its address only: the state it points to is freed by the detach on the next line.
    struct tlp_ctrl_state* gone = &slave_->sc_tulip;
    ASSERT_EQ(detach(1), 0);
    // The master still owns the ROM copy the slave used.
    ASSERT_NE(master_->sc_tulip.srom, nullptr);
    // Reads the third address byte out of the copy, to show that its contents outlived the slave.
    EXPECT_EQ(master_->sc_tulip.srom[2], 0x92);
    dbl().interrupted.clear();
    // Calls the registered handler by hand; a port still on the sharing list would be served here
    // although its state is gone.
    cfg_.established[0].first(cfg_.established[0].second);
    EXPECT_EQ(dbl().interrupted, std::vector<struct tlp_ctrl_state*>{&master_->sc_tulip});
    EXPECT_EQ(std::count(dbl().interrupted.begin(), dbl().interrupted.end(), gone), 0);
    EXPECT_TRUE(cfg_.disestablished.empty()) << "the master's handler stays";
}

TEST_F(tlp_pci_shared, TheMasterStaysWhileItServesAnotherPort) {
    two_ports();
    // The fixture frees a unit only when its detach returns 0, so after EBUSY the master's state
    // is intact and a later attempt can succeed.
    EXPECT_EQ(detach(0), EBUSY);
    EXPECT_TRUE(cfg_.disestablished.empty());
    ASSERT_EQ(detach(1), 0);
    ASSERT_EQ(detach(0), 0);
    EXPECT_EQ(cfg_.disestablished.size(), 1u);
    // Two and not three: the refused attempt must stop before it reaches tlp_detach.
    EXPECT_EQ(dbl().detached.size(), 2u);
}

TEST_F(tlp_pci_shared, AFailedAttachOfTheSecondPortLeavesTheList) {
    two_ports();
    ASSERT_EQ(detach(1), 0);
    // Set only now, so the master attached normally and just the second port's tlp_attach fails.
    dbl().attach_error = ENOMEM;
    slave_ = attach(1, 10);
    EXPECT_FALSE(slave_->sc_tulip.flags & tlpf::attached);
    dbl().interrupted.clear();
    cfg_.established[0].first(cfg_.established[0].second);
    EXPECT_EQ(dbl().interrupted, std::vector<struct tlp_ctrl_state*>{&master_->sc_tulip});
    // The failed port must drop its borrowed pointer without freeing the copy, which the master
    // goes on using.
    EXPECT_EQ(slave_->sc_tulip.srom, nullptr);
    EXPECT_NE(master_->sc_tulip.srom, nullptr) << "the master keeps its ROM copy";
}

}  // namespace

namespace {

TEST_F(tlp_pci_shared, AnIsvRomDescribingEachPortKeepsItsAddresses) {
    // An Adaptec ANA-6944A: the ROM lists both controllers, numbered by the
    // ROM itself.
    const uint8_t base[6] = {0x00, 0x00, 0xd1, 0x01, 0x02, 0x10};
    // Byte 19 gives the number of controllers, two here, and the base address follows at byte 20.
    dbl().rom = rom_with({{0, {0x09, 0x11, 0x00, 0x24}}, {19, {2}}, {20, mac(base)}});
    dbl().isv_enaddr = [](struct tlp_ctrl_state* sc, uint8_t* enaddr) {
        memcpy(enaddr, sc->srom + 20, 6);
        // The ROM code does the numbering itself: device 9 keeps 0x10 and device 10 gets 0x11.
        enaddr[5] += sc->devno - 9;
        return 1;
    };
    for (int dev : {9, 10}) function(dev, 0x1011, 0x0009, 0x22);
    master_ = attach(0, 9);
    slave_ = attach(1, 10);
    const std::string out = console();
    ASSERT_EQ(dbl().attached.size(), 2u) << out;
    EXPECT_EQ(dbl().attached[0].name, "Adaptec ANA-6944A");
    EXPECT_NE(out.find("tlp1: sharing interrupt with tlp0\n"), std::string::npos) << out;
    EXPECT_EQ(dbl().attached[0].enaddr[5], 0x10);
    // If the front end also added the device difference, as it does for the old-format ROM, this
    // would be 0x12.
    EXPECT_EQ(dbl().attached[1].enaddr[5], 0x11);
}

}  // namespace

namespace {

TEST_F(tlp_pci_shared, APortWhoseMasterGaveUpIsNoSlave) {
    const uint8_t cogent[6] = {0x00, 0x00, 0x92, 0x01, 0x02, 0x10};
    dbl().rom = rom_with({{0, mac(cogent)}, {32, {0x13}}});
    dbl().parse_old = old_rom_at_0;
    for (int dev : {9, 10}) function(dev, 0x1011, 0x0009, 0x22);
    // Applies to the first port only; it is cleared again before the second attaches.
    dbl().attach_error = ENOMEM;
    master_ = attach(0, 9);
    dbl().attach_error = 0;
    slave_ = attach(1, 10);
    const std::string out = console();
    EXPECT_EQ(out.find("sharing interrupt with"), std::string::npos) << out;
    // A port that serves itself is its own master, as with the first port of a working pair.
    EXPECT_EQ(slave_->master, slave_);
    EXPECT_EQ(dbl().read_srom_calls, 2) << "its own ROM";
    // The list only ever grows, so it still holds the entry of the port that gave up; the second
    // port's own handler is at index 1.
    ASSERT_EQ(cfg_.established.size(), 2u);
    EXPECT_EQ(cfg_.established[1].second, slave_);
    EXPECT_TRUE(slave_->sc_tulip.flags & tlpf::attached);
}

}  // namespace

namespace {

struct board_case {
    uint16_t product;
    uint8_t rev;
    std::vector<uint8_t> mac;
    std::vector<std::pair<int, std::vector<uint8_t>>> rom;  // beyond the address at 0
    const char* name;
    const struct tlp_mediasw* sw;  // nullptr: the chip's own
    // Only the two shared bits are compared, so a row says whether the board counts as a
    // multi-port one.
    int pci_flags;
};

TEST_F(tlp_pci_attach, BoardsAreNamedFromTheirRomOrAddress) {
    // When the ROM carries no ZNYX id, the address decides: the rows with f1, ed and 10 as fourth
    // byte give ZX314, ZX312 and the general ZX31x.
    const board_case cases[] = {
        // ZNYX 21040 boards: the ROM id, else the address.
        {0x0002, 0x24, {0x00, 0xc0, 0x95, 0x00, 0x00, 0x00}, {{32, {0x4a, 0x52, 0, 0, 0x06, 0x22}}},
         "ZNYX ZX312T", &tlp_21040_tp_mediasw, 0},
        {0x0002, 0x24, {0x00, 0xc0, 0x95, 0x00, 0x00, 0x00}, {{32, {0x4a, 0x52, 0, 0, 0x08, 0x11}}},
         "ZNYX ZX315", nullptr, TULIP_PCI_SHAREDROM},
        {0x0002, 0x24, {0x00, 0xc0, 0x95, 0xf1, 0x00, 0x04}, {}, "ZNYX ZX314", &tlp_21040_tp_mediasw,
         TULIP_PCI_SHAREDINTR | TULIP_PCI_SHAREDROM},
        {0x0002, 0x24, {0x00, 0xc0, 0x95, 0xed, 0x00, 0x00}, {}, "ZNYX ZX312", nullptr, 0},
        {0x0002, 0x24, {0x00, 0xc0, 0x95, 0x10, 0x00, 0x00}, {}, "ZNYX ZX31x", nullptr, 0},
        // SMC 8432 boards: the ports from ROM word 96, the variant from 98 and 102.
        {0x0002, 0x24, {0x00, 0x00, 0xc0, 0x01, 0x02, 0x03}, {{96, {0x33, 0x40, 0, 0}}}, "SMC 8432T",
         &tlp_21040_tp_mediasw, 0},
        {0x0002, 0x24, {0x00, 0x00, 0xc0, 0x01, 0x02, 0x03}, {{96, {0x33, 0x00, 0x15, 0, 0, 0, 0, 0}}},
         "SMC 8434TA-CH1", nullptr, 0},
        {0x0002, 0x24, {0x00, 0x00, 0xc0, 0x01, 0x02, 0x03}, {{96, {0x10, 0x00, 0, 0}}}, "SMC 8432BA",
         &tlp_21040_auibnc_mediasw, 0},
        {0x0002, 0x24, {0x00, 0x00, 0xe8, 0x01, 0x02, 0x03}, {}, "ACCTON EN1203", nullptr, 0},
        // A 21140 whose ROM text names it, bytes with bit 7 read as spaces.
        {0x0009, 0x22, {0x00, 0x03, 0xff, 0x01, 0x02, 0x03}, {{32, {'V', 'P', 'C', 0xa0, 'N', 'I', 'C', 0}}},
         "VPC NIC", nullptr, 0},
    };
    int n = 0;
    for (const board_case& c : cases) {
        tlp_test::reset_doubles();
        dbl().parse_old = old_rom_at_0;
        // The 21140 needs a media method from its ROM.
        if (c.product == 0x0009) dbl().isv_enaddr = old_rom_at_0;
        std::vector<uint8_t> rom(128, 0);
        std::copy(c.mac.begin(), c.mac.end(), rom.begin());
        // The pieces begin at byte 32 or later, so they leave the address at 0 to 5 intact.
        for (const auto& [off, bytes] : c.rom) std::copy(bytes.begin(), bytes.end(), rom.begin() + off);
        function(21, 0x1011, c.product, c.rev);
        auto* chip = &csrs(21);
        int next = 0;
        // Gives the 21040 its whole ROM one byte per read, starting again after 128; a write to
        // the register rewinds it. The hook refers to this round's rom and next, so it is valid
        // only until the round ends.
        chip->on_read = [chip, &rom, &next](int csr) -> uint32_t {
            if (csr != TLP_CSR_ROMMII) return chip->regs[csr];
            return rom[next++ % 128];
        };
        chip->on_write = [&next](int csr, uint32_t) {
            if (csr == TLP_CSR_ROMMII) next = 0;
        };
        // The 21140 row gets the same bytes through tlp_read_srom, so one table serves both ways
        // of reading.
        dbl().rom = rom;
        if (n > 0) release(0);
        struct tlp_pci_state* psc = attach(0, 21);
        ASSERT_EQ(dbl().attached.size(), 1u) << console();
        EXPECT_EQ(dbl().attached[0].name, c.name) << n;
        const struct tlp_mediasw* sw = c.sw;
        // A row without a method of its own expects the chip's default, which is the 21040 table
        // or, for the 21140, the ISV one.
        if (sw == nullptr) sw = c.product == 0x0002 ? &tlp_21040_mediasw : &tlp_2114x_isv_mediasw;
        EXPECT_EQ(psc->sc_tulip.mediasw, sw) << c.name;
        EXPECT_EQ(psc->pci_flags & (TULIP_PCI_SHAREDINTR | TULIP_PCI_SHAREDROM), c.pci_flags) << c.name;
        (void)console();
        n++;
    }
}

}  // namespace
