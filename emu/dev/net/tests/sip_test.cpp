// The SiS 900/7016 and DP83815/DP83820 model driven through its registers
// as its driver drives it: each family's descriptor word order, sent and
// received frames (lengths with FCS), read-to-clear status, the filter
// memory of both families against an independent CRC, the SiS address
// reload and EEPROM arbitration, the DP83820 chained receive, tags and
// checksums, the drain-threshold underrun, pause frames holding the
// transmitter, the SiS 7016 MII register and a bus fault.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dev/net/net_backend.h"
#include "dev/net/sip.h"
#include "dev/net/tests/ref_crc32.h"
#include "dev/tests/model_buses.h"

namespace emu {
namespace {

constexpr uint32_t kRam = 0x100000, kRamSize = 0x40000;
// The transmit descriptors, the receive ring and the buffers must not overlap: eight buffers at a
// stride of 0x800 end at kBuf + 0x4000, which is where the pause test puts the frame it sends.
constexpr uint32_t kTx = kRam, kRx = kRam + 0x1000, kBuf = kRam + 0x8000;

using RamDma = RamDmaAt<kRam, kRamSize>;

// Takes the place of the cable and the PHY. Frames are copied out in send(), so a test can compare
// them after the descriptors and buffers have been reused.
struct TestWire : SipWire {
    std::vector<std::vector<uint8_t>> sent;
    std::vector<uint64_t> sent_at;
    // Has to be set before the first frame leaves, since send() dereferences it; Rig does so
    // before it builds the model.
    Clock* clock = nullptr;
    // Registers 0 to 3 have values and the rest start at zero. A register number must stay below
    // 32, the size of the array.
    uint16_t phy[32] = {0x3100, 0x786d, 0x2000, 0x5c21};
    uint64_t send(const uint8_t* f, size_t n, bool& carried) override {
        carried = true;
        sent.emplace_back(f, f + n);
        sent_at.push_back(clock->now());
        // The frame ends 5 us from now, so the 50 us waits in the tests leave ample room for one
        // frame.
        return clock->now() + Clock::us_to_cycles(5);
    }
    bool phy_read(unsigned a, unsigned r, uint16_t& v) override {
        // One PHY answers, at address 1. False means an empty address, which the SiS 7016 test
        // then sees as 0xffff in the data half.
        if (a != 1) return false;
        v = phy[r];
        return true;
    }
    void phy_write(unsigned a, unsigned r, uint16_t v) override {
        if (a == 1) phy[r] = v;
    }
};

const uint8_t kMac[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};
// Receive configuration: accept runt packets, accept long packets.
constexpr uint32_t kAcceptRunt = 0x40000000u, kAcceptLong = 0x08000000u;

// An independent big-endian CRC-32: zlib's, bit-reversed and not inverted
// at the end gives the register the hashes use.
uint32_t crc_be(const uint8_t* p, size_t n) { return bitrev32(~zlib_crc32(p, n)); }

// The order of the members matters: s is built on b, rom and wire and is declared after them, so
// it is destroyed before them.
struct Rig {
    ModelBuses<RamDma> b;
    TestWire wire;
    std::vector<uint16_t> rom;
    std::unique_ptr<Sip> s;
    uint16_t io = 0;
    bool gig;

    // Options come by value because the constructor writes the station address into them; the same
    // kMac also goes into the ROM image, so both sources agree.
    explicit Rig(Sip::Options o) : rom(sip_default_rom(o.family, o.revision, kMac)), gig(o.family == Sip::Family::Dp83820) {
        wire.clock = &b.clock;
        std::memcpy(o.mac, kMac, 6);
        s = std::make_unique<Sip>(b.ctx, o, rom, wire);
        EXPECT_TRUE(b.pci.add(8, 0, s.get()));
        s->reset();
        b.pci.firmware_configure();
        // Read last, after firmware_configure() has run, because rd() and wr() add their offsets
        // to this base.
        io = static_cast<uint16_t>(s->bar_base(0));
    }
    // A refused read fails the test but does not end it, and the caller then gets whatever v
    // holds, 0 if nothing was stored.
    uint32_t rd(uint32_t off) {
        uint32_t v = 0;
        EXPECT_TRUE(b.pci.io_read(static_cast<uint16_t>(io + off), 4, v));
        return v;
    }
    void wr(uint32_t off, uint32_t v) { b.pci.io_write(static_cast<uint16_t>(io + off), 4, v); }
    void wait_us(uint64_t us) { b.step_us(us); }
    // The DP83820 has the buffer address in word 1 and command/status in word 2; the other parts
    // have them the other way round. For a descriptor at kTx the status is thus at kTx + 8 or kTx
    // + 4.
    unsigned cmd_word() const { return gig ? 2 : 1; }
    unsigned buf_word() const { return gig ? 1 : 2; }
    // Fills 16 bytes for every family, so rings can use one stride. The link is word 0 and the
    // extended word is word 3, which matters to the DP83820 tests for tags and checksums.
    void desc(uint32_t d, uint32_t link, uint32_t buf, uint32_t cmdsts, uint32_t ext = 0) {
        b.dma.put32(d, link);
        b.dma.put32(d + 4 * buf_word(), buf);
        b.dma.put32(d + 4 * cmd_word(), cmdsts);
        b.dma.put32(d + 12, ext);
    }
    uint32_t cmdsts(uint32_t d) { return b.dma.get32(d + 4 * cmd_word()); }
    // Receive ring of n descriptors of `size` bytes, the station, broadcast
    // and the multicast hash on, the receiver going with `rxcfg`.
    void rx_ring(unsigned n, uint32_t size, uint32_t rxcfg = 0) {
        // The last descriptor links back to the first. Unlike a transmit descriptor, a receive
        // descriptor is given to the chip with the owner bit 0x80000000 clear, and the chip sets
        // it when done. Sizes must stay within the 0x800 stride of the buffers.
        for (unsigned i = 0; i < n; ++i)
            desc(kRx + 16 * i, kRx + 16 * ((i + 1) % n), kBuf + 0x800 * i, 0x20000000 | size);
        wr(0x30, kRx);
        wr(gig ? 0x38 : 0x34, rxcfg);
        station();
        // Register 0x48 both selects a filter memory word and holds the filter's enable bits. This
        // write must therefore follow station(), whose selections would otherwise replace the
        // enable bits.
        wr(0x48, 0xc8200000);
        wr(0x14, 0xffffffff);
        wr(0x18, 1);
        // The receiver starts last, when its ring pointer, configuration and filter are already in
        // place.
        wr(0x00, 0x04);
    }
    void station() {
        for (unsigned i = 0; i < 3; ++i) {
            // The SiS parts take the word index in the upper half of the register, the others a
            // byte offset: word 1 is 0x10000 on a SiS and 2 on a DP83815.
            wr(0x48, s->dp83820() || !sis() ? 2 * i : i << 16);
            // Each word holds two address bytes, the earlier one in the low half: bytes 0x5e and
            // 0x00 make 0x005e for word 1.
            wr(0x4c, kMac[2 * i] | kMac[2 * i + 1] << 8);
        }
    }
    // True for the SiS 900 and the SiS 7016, which share a PCI vendor number and the same way of
    // addressing the filter.
    bool sis() const { return s->vendor() == 0x1039; }
};

// The bytes step by 3 from the seed, so a shifted or swapped copy shows up in a comparison. The
// length must be at least 13, because byte 12 is written whatever the length.
std::vector<uint8_t> frame(size_t len, const uint8_t* dst = kMac, uint8_t seed = 1) {
    std::vector<uint8_t> f(len);
    for (size_t i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(seed + 3 * i);
    std::memcpy(f.data(), dst, 6);
    f[12] = 0x88;  // no IPv4
    return f;
}

Sip::Options opts(Sip::Family f, uint8_t rev = 0) {
    Sip::Options o;
    o.family = f;
    o.revision = rev;
    return o;
}

// Runs the same transmit and receive sequence on both descriptor layouts; cmd_word() and
// buf_word() hide the difference.
TEST(Sip, EachFamilyTakesItsDescriptorWordsAndWritesStatusBack) {
    for (Sip::Family f : {Sip::Family::Dp83815, Sip::Family::Dp83820}) {
        Rig r(opts(f));
        const std::vector<uint8_t> a = frame(100);
        r.b.dma.put(kBuf, a);
        // Two segments, the second asking for the interrupt.
        r.desc(kTx, kTx + 16, kBuf, 0x80000000 | 0x40000000 | 40);
        // Without the 0x40000000 bit this segment ends the frame: 40 bytes from the first buffer
        // and 60 from here make the 100 sent.
        r.desc(kTx + 16, kTx + 32, kBuf + 40, 0x80000000 | 0x20000000 | 60);
        // The owner bit is clear here, so the transmitter stops at this descriptor instead of
        // following the link back to kTx.
        r.desc(kTx + 32, kTx, 0, 0);
        r.wr(0x20, kTx);
        r.wr(0x14, 0xffffffff);
        r.wr(0x18, 1);
        r.wr(0x00, 0x01);
        r.wait_us(50);
        ASSERT_EQ(r.wire.sent.size(), 1u);
        EXPECT_EQ(r.wire.sent[0], a);
        EXPECT_EQ(r.cmdsts(kTx) & 0x88000000u, 0x08000000u) << "owner cleared, ok";
        EXPECT_EQ(r.cmdsts(kTx + 16) & 0x88000000u, 0x08000000u);
        EXPECT_EQ(r.rd(0x20), kTx + 32) << "the pointer waits at the next descriptor";
        // Read once and kept, because the read clears the register: a second read for the failure
        // message would show 0.
        const uint32_t isr = r.rd(0x10);
        EXPECT_EQ(isr & 0x2c0u, 0x2c0u) << std::hex << isr;
        EXPECT_EQ(r.rd(0x10), 0u) << "reading clears the status";

        r.rx_ring(4, r.gig ? 2040 : 2047);
        const std::vector<uint8_t> in = frame(60);
        r.s->receive(in.data(), in.size());
        // The whole word is compared, so the interrupt request bit that rx_ring() put there must
        // be gone. The length is 60 + 4 = 64.
        EXPECT_EQ(r.cmdsts(kRx), 0x80000000u | 0x08000000u | 64) << "owner, ok and the length with FCS";
        EXPECT_EQ(r.b.dma.get(kBuf, 60), in);
        // The interrupt line has to be looked at before the status read, since that read also
        // releases it.
        EXPECT_TRUE(r.s->intx());
        EXPECT_EQ(r.rd(0x10) & 0x3u, 0x3u);
        EXPECT_FALSE(r.s->intx());
    }
}

TEST(Sip, Dp83820ChainsALongFrameOverItsBuffers) {
    Rig r(opts(Sip::Family::Dp83820));
    r.rx_ring(8, 2040, kAcceptLong);
    std::vector<uint8_t> f = frame(9000);
    r.s->receive(f.data(), f.size());
    // 9004 bytes with the FCS: four full buffers and 844 in the fifth.
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(r.cmdsts(kRx + 16 * i), 0xc0000000u | 2040) << i;
    EXPECT_EQ(r.cmdsts(kRx + 64), 0x88000000u | 844);
    // The fifth buffer holds the frame from byte 4 * 2040 = 8160 on: 840 data bytes, then the 4 of
    // the FCS, which are left out here.
    EXPECT_EQ(r.b.dma.get(kBuf + 0x800 * 4, 844 - 4), std::vector<uint8_t>(f.begin() + 8160, f.end()));
    EXPECT_EQ(r.cmdsts(kRx + 80) & 0x80000000u, 0u);
}

// Each family's size rules: a frame over 1518 bytes (with the FCS) only
// with long packets accepted, a runt only with runts accepted; a giant is
// stored up to the part's limit (2046 bytes on a 10/100 part) or its
// descriptors and reported long, never as a length wrapped at the size
// field (2100 bytes read as 52 once).
TEST(Sip, LongFramesAndRuntsFollowTheReceiveConfiguration) {
    // A long or runt frame is stored with its error bit and without the ok bit 0x08000000. A
    // descriptor with 0x40000000 is continued in the next one.
    constexpr uint32_t kOwnOk = 0x88000000u, kOwnMore = 0xc0000000u, kLong = 0x00400000u, kRunt = 0x00200000u;
    const struct {
        Sip::Family family;
        uint32_t rxcfg;
        size_t len;
        bool runt;
        std::vector<uint32_t> want;  // the descriptors' status words; none: refused
    } rows[] = {
        {Sip::Family::Dp83815, 0, 1514, false, {kOwnOk | 1518}},
        {Sip::Family::Dp83815, 0, 1515, false, {}},
        {Sip::Family::Dp83815, 0, 2100, false, {}},
        {Sip::Family::Dp83815, kAcceptLong, 2030, false, {kOwnOk | 2034}},
        {Sip::Family::Dp83815, kAcceptLong, 2040, false, {kOwnMore | 2040, kOwnOk | 4}},
        {Sip::Family::Dp83815, kAcceptLong, 2100, false, {kOwnMore | 2040, 0x80000000u | kLong | 6}},
        {Sip::Family::Dp83815, 0, 40, true, {}},
        {Sip::Family::Dp83815, kAcceptRunt, 40, true, {0x80000000u | kRunt | 44}},
        {Sip::Family::Dp83820, 0, 1515, false, {}},
        {Sip::Family::Dp83820, kAcceptLong, 3000, false, {kOwnMore | 2040, kOwnOk | 964}},
        {Sip::Family::Dp83820, 0, 40, true, {}},
    };
    // A new rig for each row starts the ring at descriptor 0 again. With 2040-byte buffers and the
    // 2046-byte limit, the 2100-byte frame gives 2040 + 6.
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.len << " rxcfg " << std::hex << row.rxcfg);
        Rig r(opts(row.family));
        r.rx_ring(4, 2040, row.rxcfg);
        const std::vector<uint8_t> in = frame(row.len);
        r.s->receive(in.data(), in.size(), row.runt ? uint32_t{kFrameRunt} : 0u);
        for (size_t i = 0; i < row.want.size(); ++i) EXPECT_EQ(r.cmdsts(kRx + 16 * i), row.want[i]) << i;
        // For a refused frame want is empty, so this checks that descriptor 0 itself was left
        // alone.
        EXPECT_EQ(r.cmdsts(kRx + 16 * row.want.size()) & 0x80000000u, 0u) << "no more descriptors used";
    }
}

TEST(Sip, FilterMemoryPassesTheHashedGroupsOfEachFamily) {
    struct Case {
        Sip::Family f;
        uint8_t rev;
        // The shift leaves as many top CRC bits as the table needs: 32 words of 16 bits are 512
        // entries, so 9 bits and a shift of 23. The word count goes into the failure messages.
        unsigned shift, words;
    } cases[] = {
        {Sip::Family::Dp83815, 0, 23, 32},
        {Sip::Family::Dp83820, 0, 21, 128},
        {Sip::Family::Sis900, 0, 25, 8},
        {Sip::Family::Sis900, 0x91, 24, 16},
        {Sip::Family::Sis7016, 0, 25, 8},
    };
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x42}, other[6] = {0x01, 0x00, 0x5e, 0x00, 0x01, 0x43};
    for (const Case& c : cases) {
        Rig r(opts(c.f, c.rev));
        r.rx_ring(4, r.gig ? 2040 : 2047);
        const unsigned bit = crc_be(group, 6) >> c.shift;
        // The two groups must hash to different bits, or the refusal of the second one below could
        // not hold.
        ASSERT_NE(bit, crc_be(other, 6) >> c.shift);
        const bool sis = c.f == Sip::Family::Sis900 || c.f == Sip::Family::Sis7016;
        // The hash table starts at word 4 on the SiS parts, at byte 0x100 on the DP83820 and at
        // 0x200 on the DP83815. Bit 37 is bit 5 of table word 2: 0x60000, 0x104 or 0x204.
        r.wr(0x48, sis ? (4 + bit / 16) << 16 : (c.f == Sip::Family::Dp83820 ? 0x100 : 0x200) + 2 * (bit / 16));
        r.wr(0x4c, 1u << (bit % 16));
        // Selecting the hash word overwrote the enable bits that rx_ring() had set, so they are
        // written again before the filter is asked.
        r.wr(0x48, 0xc0000000 | (sis ? 0 : 0x200000));
        EXPECT_TRUE(r.s->accepts(group)) << c.words;
        EXPECT_FALSE(r.s->accepts(other)) << c.words;
        EXPECT_TRUE(r.s->accepts(kMac)) << c.words << " " << std::hex << r.s->peek(0x48);
        const uint8_t not_us[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x02};
        EXPECT_FALSE(r.s->accepts(not_us));
        r.wr(0x48, 0xe0000000 | (sis ? 0 : 0x200000));
        EXPECT_TRUE(r.s->accepts(other)) << "every group";
    }
}

// Clocks one read command into the serial EEPROM through register 0x08: 0x08 selects the chip,
// 0x04 is the clock, 0x01 the bit sent and 0x02 the bit received. The address must fit in six
// bits.
uint16_t eeprom_word(Rig& r, unsigned addr) {
    auto put = [&](uint32_t v) { r.wr(0x08, v); };
    // Nine bits, sent from the top: start bit 1, read code 10, then the address. Word 8 gives
    // 110001000.
    const uint32_t bits = 0x6u << 6 | addr;
    put(0x08);
    for (int x = 8; x >= 0; --x) {
        const uint32_t d = (bits >> x) & 1;
        // The data bit is on the line before the clock rises and stays until it has fallen.
        put(0x08 | d);
        put(0x08 | d | 0x04);
        put(0x08 | d);
    }
    uint16_t v = 0;
    for (int x = 0; x < 16; ++x) {
        // Each data bit is sampled while the clock is high, the most significant first.
        put(0x0c);
        v = static_cast<uint16_t>(v << 1 | ((r.rd(0x08) >> 1) & 1));
        put(0x08);
    }
    put(0);
    return v;
}

TEST(Sip, SisAddressComesByRevision) {
    // 0x90 keeps it apart: command 0x400 puts it in filter memory.
    Rig a(opts(Sip::Family::Sis900, 0x90));
    EXPECT_EQ(eeprom_word(a, 8), 0u);
    a.wr(0x00, 0x400);
    // Selects word 1 of the filter memory, so the read of 0x4c gives address bytes 2 and 3.
    a.wr(0x48, 0x10000);
    EXPECT_EQ(a.rd(0x4c), 0x005eu);
    EXPECT_EQ(a.rd(0x04) & 0x2000u, 0x2000u) << "external bus master found enabled";
    // 0x91 shares its EEPROM: silent until granted, and given back.
    Rig b(opts(Sip::Family::Sis900, 0x91));
    EXPECT_EQ(eeprom_word(b, 8), 0xffffu) << "not granted: nothing answers";
    b.wr(0x08, 0x400);
    EXPECT_EQ(b.rd(0x08) & 0x100u, 0x100u);
    // eeprom_word() writes register 0x08 many times without the request bit 0x400, so the grant
    // has to last until 0x200 gives it back.
    EXPECT_EQ(eeprom_word(b, 8), 0x0000u);
    EXPECT_EQ(eeprom_word(b, 9), 0x005eu);
    b.wr(0x08, 0x200);
    EXPECT_EQ(b.rd(0x08) & 0x100u, 0u);
    Sip::Options o = opts(Sip::Family::Sis900, 0x91);
    o.no_grant = true;
    Rig c(o);
    c.wr(0x08, 0x400);
    EXPECT_EQ(c.rd(0x08) & 0x100u, 0u);
}

TEST(Sip, UnderrunHitsFramesLongerThanAShortDrainThreshold) {
    Sip::Options o = opts(Sip::Family::Dp83815);
    // The drain threshold counts units of 32 bytes. 47 is 1504 bytes, below 1600, so a 1514-byte
    // frame underruns while a 1000-byte frame fits under the threshold; 50 is exactly 1600 and
    // passes.
    o.underrun_below = 1600;
    const struct {
        uint32_t drth;
        size_t len;
        bool underrun;
    } cases[] = {{47, 1514, true}, {47, 1000, false}, {50, 1514, false}};
    for (const auto& c : cases) {
        Rig r(o);
        r.b.dma.put(kBuf, frame(c.len));
        r.desc(kTx, kTx + 16, kBuf, 0x80000000 | static_cast<uint32_t>(c.len));
        r.desc(kTx + 16, kTx, 0, 0);
        r.wr(0x20, kTx);
        r.wr(0x24, 0x10000200 | c.drth);
        r.wr(0x00, 0x01);
        r.wait_us(50);
        EXPECT_EQ(r.wire.sent.size(), c.underrun ? 0u : 1u) << c.drth << " " << c.len;
        // The status bit is set although this test has enabled no interrupts.
        EXPECT_EQ((r.rd(0x10) & 0x400u) != 0, c.underrun);
        EXPECT_EQ((r.cmdsts(kTx) & 0x02000000u) != 0, c.underrun);
    }
}

TEST(Sip, PauseFrameHoldsTheSisTransmitterForItsQuanta) {
    Rig r(opts(Sip::Family::Sis900));
    r.rx_ring(4, 2047);
    r.wr(0x38, 1);
    // A MAC control frame: the reserved group address, type 0x8808, opcode 1 and a pause time of
    // 0x0064 = 100 quanta.
    uint8_t pause[60] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x01, 0, 0, 0x5e, 0, 0x53, 0x99, 0x88, 0x08, 0x00, 0x01,
                         0x00, 0x64};
    r.s->receive(pause, sizeof pause);
    EXPECT_EQ(r.cmdsts(kRx) & 0x80000000u, 0u) << "taken by the MAC, not received";
    // The pause has begun (0x04000000) but not ended (0x08000000); the read clears the first bit,
    // so the second can be checked alone later.
    EXPECT_EQ(r.rd(0x10) & 0x0c000000u, 0x04000000u);
    r.b.dma.put(kBuf + 0x4000, frame(60));
    r.desc(kTx, kTx + 16, kBuf + 0x4000, 0x80000000 | 60);
    r.desc(kTx + 16, kTx, 0, 0);
    r.wr(0x20, kTx);
    r.wr(0x00, 0x01);
    r.wait_us(200);
    // 100 quanta of 512 bit times at 10 ns: 512 us.
    EXPECT_TRUE(r.wire.sent.empty());
    // Brings the total to 600 us, past the 512 us of the pause.
    r.wait_us(400);
    EXPECT_EQ(r.wire.sent.size(), 1u);
    EXPECT_EQ(r.rd(0x10) & 0x08000000u, 0x08000000u);
    EXPECT_EQ(r.s->pauses(), 1u);
    EXPECT_GE(r.s->first_after_pause(), r.s->pause_cycles()) << "the frame left once the pause was over";
    // Without flow control the same frame is an ordinary group frame.
    r.wr(0x38, 0);
    r.s->receive(pause, sizeof pause);
    EXPECT_FALSE(r.s->paused());
}

// Adds big-endian 16-bit words and folds the carries back in, without the final inversion. A block
// that includes its own correct checksum therefore gives 0xffff. The start value s lets a
// pseudo-header be added first.
uint16_t csum(const std::vector<uint8_t>& f, size_t at, size_t n, uint32_t s = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(f[at + i] << 8 | f[at + i + 1]);
    if (n & 1) s += static_cast<uint32_t>(f[at + n - 1] << 8);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(s);
}

// A 52-byte frame with both checksum fields left at zero for the chip to fill in. The IP length is
// 20 + 18 = 38 and the UDP length 8 + 10 = 18; a tag goes in after the two addresses, at byte 12.
std::vector<uint8_t> udp_frame(bool tagged) {
    std::vector<uint8_t> f(14 + 20 + 8 + 10, 0);
    std::memcpy(f.data(), kMac, 6);
    f[12] = 0x08;
    const uint8_t ip[20] = {0x45, 0, 0, 38, 0, 1, 0, 0, 64, 17, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
    std::memcpy(&f[14], ip, 20);
    f[34] = 0x12, f[35] = 0x34, f[36] = 0x00, f[37] = 0x07, f[39] = 18;
    for (int i = 0; i < 10; ++i) f[42 + i] = static_cast<uint8_t>(i * 7);
    if (tagged) {
        const uint8_t tag[4] = {0x81, 0x00, 0x60, 0x05};
        f.insert(f.begin() + 12, tag, tag + 4);
    }
    return f;
}

TEST(Sip, Dp83820InsertsAndStripsTagsAndComputesChecksums) {
    Rig r(opts(Sip::Family::Dp83820));
    r.wr(0xc0, 0x0a);
    // The tag type 0x8100 with its bytes swapped, as the tag itself is in the descriptor.
    r.wr(0xc4, 0x0081);
    const std::vector<uint8_t> plain = udp_frame(false);
    r.b.dma.put(kBuf, plain);
    // Tag 0x6005 (priority 3, identifier 5) in network order; IPv4 and UDP
    // checksums asked for in the first descriptor.
    r.desc(kTx, kTx + 16, kBuf, 0x80000000 | static_cast<uint32_t>(plain.size()), 0x10000 | 0x0560 | 0x220000);
    r.desc(kTx + 16, kTx, 0, 0);
    r.wr(0x20, kTx);
    r.wr(0x00, 0x01);
    r.wait_us(50);
    ASSERT_EQ(r.wire.sent.size(), 1u);
    const std::vector<uint8_t>& out = r.wire.sent[0];
    ASSERT_EQ(out.size(), plain.size() + 4);
    EXPECT_EQ(out[12], 0x81);
    EXPECT_EQ(out[14], 0x60);
    EXPECT_EQ(out[15], 0x05);
    EXPECT_EQ(csum(out, 18, 20), 0xffff) << "IPv4 header checksum";
    // The tag moves the IP header to byte 18, its two addresses to byte 30 and the UDP header to
    // 38. The pseudo-header is those addresses, protocol 17 and length 18.
    const uint32_t pseudo = csum(out, 30, 8) + 17 + 18;
    EXPECT_EQ(csum(out, 38, 18, pseudo), 0xffff) << "UDP checksum";

    // Back in: the tag stripped into the extended status, the sums checked.
    r.wr(0xbc, 0x13);
    r.rx_ring(4, 2040);
    r.s->receive(out.data(), out.size());
    EXPECT_EQ(r.cmdsts(kRx) & 0xffffu, plain.size() + 4);
    EXPECT_EQ(r.b.dma.get32(kRx + 12), 0x10000u | 0x0560 | 0x220000);
    std::vector<uint8_t> bad = out;
    // Byte 40 lies in the UDP destination port, so the UDP sum breaks while the IPv4 header sum
    // stays right.
    bad[40] ^= 1;
    r.s->receive(bad.data(), bad.size());
    EXPECT_EQ(r.b.dma.get32(kRx + 16 + 12), 0x10000u | 0x0560 | 0x620000) << "UDP checksum bad";
}

TEST(Sip, Sis7016ReachesItsPhyThroughRegister0x1c) {
    Rig r(opts(Sip::Family::Sis7016));
    // The PHY address starts at bit 11 and the register number at bit 6; 0x20 asks for a read,
    // 0x10 starts the access and reads as busy, and the data is in the upper half.
    r.wr(0x1c, 1u << 11 | 2u << 6 | 0x30);
    EXPECT_EQ(r.rd(0x1c) & 0x10u, 0x10u) << "busy";
    r.wait_us(20);
    const uint32_t v = r.rd(0x1c);
    EXPECT_EQ(v & 0x10u, 0u);
    EXPECT_EQ(v >> 16, 0x2000u);
    r.wr(0x1c, 0x1234u << 16 | 1u << 11 | 4u << 6 | 0x10);
    r.wait_us(20);
    EXPECT_EQ(r.wire.phy[4], 0x1234);
    r.wr(0x1c, 3u << 11 | 2u << 6 | 0x30);
    r.wait_us(20);
    EXPECT_EQ(r.rd(0x1c) >> 16, 0xffffu) << "no PHY at 3";
}

TEST(Sip, TargetAbortStopsTheEnginesUntilReset) {
    Sip::Options o = opts(Sip::Family::Dp83815);
    o.target_abort = {1};
    Rig r(o);
    r.rx_ring(4, 2047);
    const std::vector<uint8_t> in = frame(60);
    r.s->receive(in.data(), in.size());
    EXPECT_EQ(r.cmdsts(kRx) & 0x80000000u, 0u);
    EXPECT_EQ(r.rd(0x10) & 0x108000u, 0x108000u);
    // The status was read just before and is now clear, which must not be enough to start the
    // receiver again.
    r.s->receive(in.data(), in.size());
    EXPECT_EQ(r.cmdsts(kRx) & 0x80000000u, 0u) << "dead until reset";
    r.wr(0x00, 0x100);
    EXPECT_EQ(r.rd(0x00) & 0x100u, 0x100u);
    r.wait_us(5);
    EXPECT_EQ(r.rd(0x00) & 0x100u, 0u);
}

TEST(Sip, Dp83815EepromHoldsTheAddressShiftedAndReversedWithItsChecksum) {
    Rig r(opts(Sip::Family::Dp83815));
    unsigned sum = 0x55;
    // Both bytes of words 0 to 10 are added to the seed 0x55; the high byte of word 11 then brings
    // the sum to 0 modulo 256.
    for (int i = 0; i < 11; ++i) sum += (r.rom[i] & 0xff) + (r.rom[i] >> 8);
    EXPECT_EQ((sum + (r.rom[11] >> 8)) & 0xff, 0u);
    EXPECT_EQ(eeprom_word(r, 7), r.rom[7]);
    // Bit 0 of word 6 onwards, each byte reversed: 00:00:5e:00:53:01.
    const uint8_t want[6] = {0x00, 0x00, 0x7a, 0x00, 0xca, 0x80};
    const uint16_t* w = r.rom.data();
    // The 48 address bits run on across words: bit 0 of word 6, all of words 7 and 8, then bits 15
    // to 1 of word 9. Each byte therefore straddles a shift by one.
    const uint8_t got[6] = {static_cast<uint8_t>((w[6] & 1) << 7 | w[7] >> 9), static_cast<uint8_t>(w[7] >> 1),
                            static_cast<uint8_t>((w[7] & 1) << 7 | w[8] >> 9), static_cast<uint8_t>(w[8] >> 1),
                            static_cast<uint8_t>((w[8] & 1) << 7 | w[9] >> 9), static_cast<uint8_t>(w[9] >> 1)};
    EXPECT_EQ(std::vector<uint8_t>(got, got + 6), std::vector<uint8_t>(want, want + 6));
}

}  // namespace
}  // namespace emu
