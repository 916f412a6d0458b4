// The VIA Rhine model driven through its registers as its driver drives
// it: the station address at power-on and its EEPROM reload, the reset and
// the forced reset, both rings with FCS-inclusive lengths, the hash filter
// against an independent CRC, the bit-banged management pins, the power
// bits, and the abort, underflow, lost-frame and failed-stop faults.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board/nic/nic_registry.h"
#include "dev/net/mii_phy.h"
#include "dev/net/net_backend.h"
#include "dev/net/rhine.h"
#include "dev/net/tests/ref_crc32.h"
#include "dev/net/vcd_writer.h"
#include "dev/tests/model_buses.h"

namespace emu {
namespace {

// The tests set up descriptor rings in simulated RAM, program the card through its PCI I/O window,
// and then check register reads, descriptor words and the frames the wire recorded. Each test
// starts from a Rig, which joins the buses, the wire with its PHY and the model; most then call
// run() to load the address, link the rings and turn both engines on. Transmission starts with a
// descriptor from txd() and a poll_tx(), while received frames are handed straight to the model.
// Timed effects are checked after wait_us() has moved the clock.
constexpr uint32_t kRam = 0x100000, kRamSize = 0x40000;
// The areas must not overlap: sixteen 16-byte transmit descriptors end at 0x100, well below the
// receive ring at 0x400. Buffers are 0x800 apart, and txd() places its own 0x10000 above the
// receive buffers.
constexpr uint32_t kTx = kRam, kRx = kRam + 0x400, kBuf = kRam + 0x1000;

using RamDma = RamDmaAt<kRam, kRamSize>;

struct TestWire : RhineWire {
    std::vector<std::vector<uint8_t>> sent;
    Clock* clock = nullptr;
    bool link = true;
    std::unique_ptr<MiiBus> bus;
    std::unique_ptr<MdioSlave> slave;
    // Keeps a copy of the frame and returns a clock time 5 us ahead, so the 50 us the tests wait
    // after a poll leaves room for two frames.
    uint64_t send(const uint8_t* f, size_t n) override {
        sent.emplace_back(f, f + n);
        return clock->now() + Clock::us_to_cycles(5);
    }
    bool mdio(bool mdc, bool drives, bool data) override {
        if (!slave) return true;
        slave->set_pins(mdc, drives, data);
        return slave->mdio();
    }
    bool link_up() override { return link; }
};

const uint8_t kMac[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};

// Members are destroyed in reverse order, so the model goes before the ROM words, the wire and the
// buses it was built on.
struct Rig {
    ModelBuses<RamDma> b;
    TestWire wire;
    NicSpec spec;
    std::vector<uint16_t> rom = rhine_default_rom(kMac);
    std::unique_ptr<Rhine> r;
    uint16_t io = 0;

    // The order matters: the wire needs its clock and PHY before the model is built on it, and the
    // I/O base is read only after the firmware step has configured the BARs.
    explicit Rig(Rhine::Options o = {}) {
        wire.clock = &b.clock;
        wire.bus = std::make_unique<MiiBus>(b.clock, spec);
        wire.bus->add(1, *find_phy_identity("ukphy"), LinkPartner{}, 50);
        wire.slave = std::make_unique<MdioSlave>(*wire.bus);
        r = std::make_unique<Rhine>(b.ctx, o, rom, wire);
        EXPECT_TRUE(b.pci.add(8, 0, r.get()));
        r->reset();
        b.pci.firmware_configure();
        io = static_cast<uint16_t>(r->bar_base(0));
    }
    uint32_t rd(uint32_t off, unsigned size) {
        uint32_t v = 0;
        EXPECT_TRUE(b.pci.io_read(static_cast<uint16_t>(io + off), size, v));
        return v;
    }
    void wr(uint32_t off, unsigned size, uint32_t v) { b.pci.io_write(static_cast<uint16_t>(io + off), size, v); }
    void wait_us(uint64_t us) { b.step_us(us); }
    std::vector<uint8_t> station() {
        std::vector<uint8_t> a;
        for (int i = 0; i < 6; ++i) a.push_back(static_cast<uint8_t>(rd(i, 1)));
        return a;
    }
    // Rings as the driver builds them, the address loaded, both engines on.
    void run(unsigned nrx = 4) {
        for (int i = 0; i < 6; ++i) wr(i, 1, kMac[i]);
        // Each descriptor's last word points to the next, and the modulo closes the ring:
        // descriptor 15 points back to descriptor 0.
        for (unsigned i = 0; i < 16; ++i) b.dma.put32(kTx + 16 * i + 12, kTx + 16 * ((i + 1) % 16));
        for (unsigned i = 0; i < nrx; ++i) rxd(i, nrx);
        wr(0x18, 4, kRx);
        wr(0x1c, 4, kTx);
        wr(0x06, 1, 0x08 | 0x04);
        wr(0x0e, 2, 0x087f);
        // This comes last because it turns on the receiver (0x0008) and the transmitter (0x0010),
        // which need the ring addresses written above.
        wr(0x08, 2, 0x085a);
    }
    // Hands descriptor i of an n-entry ring to the card. The word with the owner bit 0x80000000 is
    // written last, once size, buffer and link are in place. The low bits of the second word give
    // the buffer size, here 0x7ff, which fits the 0x800 spacing.
    void rxd(unsigned i, unsigned n) {
        const uint32_t d = kRx + 16 * i;
        b.dma.put32(d + 4, 0x008087ff);
        b.dma.put32(d + 8, kBuf + 0x800 * i);
        b.dma.put32(d + 12, kRx + 16 * ((i + 1) % n));
        b.dma.put32(d, 0x80000300);
    }
    // Fills the buffer and the control word before setting the owner bit. The link word is left
    // alone, so run() must have chained the ring first.
    void txd(unsigned i, const std::vector<uint8_t>& f, bool intr) {
        const uint32_t d = kTx + 16 * i, buf = kBuf + 0x10000 + 0x800 * i;
        b.dma.put(buf, f);
        b.dma.put32(d + 4, static_cast<uint32_t>(f.size()) | 0x00600000 | (intr ? 0x00800000 : 0));
        b.dma.put32(d + 8, buf);
        b.dma.put32(d, 0x80000000);
    }
    // Reads the command register back first, because writing 0x0020 alone would clear the bits
    // that keep the engines on.
    void poll_tx() { wr(0x08, 2, rd(0x08, 2) | 0x0020); }
    uint16_t isr() { return static_cast<uint16_t>(rd(0x0c, 2)); }
};

// Puts the destination and a fixed source in the first 12 bytes, so len must be at least 12;
// different fill values let a test tell two frames apart.
std::vector<uint8_t> frame(const uint8_t* dst, size_t len, uint8_t fill = 0xa5) {
    std::vector<uint8_t> f(len, fill);
    std::memcpy(f.data(), dst, 6);
    std::memcpy(f.data() + 6, "\x02\x00\x00\x00\x00\x09", 6);
    return f;
}

TEST(Rhine, PowerOnAddressAndReload) {
    const std::vector<uint8_t> zero(6, 0), mac(kMac, kMac + 6);
    struct Row {
        uint16_t product;
        bool loaded;
    };
    for (const Row& row : {Row{0x3065, true}, Row{0x3106, true}, Row{0x3043, false}, Row{0x3053, false},
                           Row{0x6100, false}}) {
        Rhine::Options o;
        o.device = row.product;
        Rig g(o);
        EXPECT_EQ(g.station(), row.loaded ? mac : zero) << std::hex << row.product;
        // Products that start with a zero address get theirs here; for the other two the same
        // steps show that a reload leaves the address unchanged.
        g.wr(0x74, 1, 0x20);
        EXPECT_EQ(g.rd(0x74, 1) & 0x20, 0x20u) << "reload still running";
        g.wait_us(Rhine::kReloadUs + 1);
        EXPECT_EQ(g.rd(0x74, 1) & 0x20, 0u);
        EXPECT_EQ(g.station(), mac) << std::hex << row.product;
    }
}

TEST(Rhine, ResetEndsByItselfOrOnlyWhenForced) {
    Rig g;
    // A nonzero mask is needed first, or the check that the reset clears it would pass without
    // proving anything.
    g.wr(0x0e, 2, 0x087f);
    g.wr(0x08, 2, 0x8000);
    EXPECT_EQ(g.rd(0x08, 2) & 0x8000, 0x8000u);
    EXPECT_EQ(g.rd(0x0e, 2), 0u) << "the reset clears the mask";
    g.wait_us(Rhine::kResetUs + 1);
    EXPECT_EQ(g.rd(0x08, 2) & 0x8000, 0u);

    Rhine::Options o;
    o.stuck_reset = true;
    Rig s(o);
    s.wr(0x08, 2, 0x8000);
    s.wait_us(10000);
    EXPECT_EQ(s.rd(0x08, 2) & 0x8000, 0x8000u);
    s.wr(0x08, 2, 0x001a);
    EXPECT_EQ(s.rd(0x08, 2), 0x8000u) << "commands wait out the reset";
    // Setting 0x40 in register 0x81 forces the reset to end, which waiting 10 ms did not achieve.
    s.wr(0x81, 1, s.rd(0x81, 1) | 0x40);
    EXPECT_EQ(s.rd(0x08, 2) & 0x8000, 0u);
}

TEST(Rhine, TransmitWalksOwnedDescriptorsAndInterruptsWhereAsked) {
    Rig g;
    g.run();
    g.txd(0, frame(kMac, 60, 1), false);
    g.txd(1, frame(kMac, 1514, 2), true);
    EXPECT_TRUE(g.wire.sent.empty()) << "nothing before the poll";
    g.poll_tx();
    g.wait_us(50);
    ASSERT_EQ(g.wire.sent.size(), 2u);
    EXPECT_EQ(g.wire.sent[0], frame(kMac, 60, 1));
    EXPECT_EQ(g.wire.sent[1].size(), 1514u);
    // The whole word is zero, so the owner bit has been handed back and no error bit is set.
    EXPECT_EQ(g.b.dma.get32(kTx), 0u);
    EXPECT_EQ(g.b.dma.get32(kTx + 16), 0u);
    EXPECT_EQ(g.isr(), 0x0002);
    // The pointer has moved past the two sent descriptors, 16 bytes each, and rests on the third,
    // which was never given to the card.
    EXPECT_EQ(g.rd(0x1c, 4), kTx + 32);
    EXPECT_TRUE(g.r->intx());
    g.wr(0x0c, 2, 0x0002);
    EXPECT_FALSE(g.r->intx());
}

TEST(Rhine, ReceiveReportsTheLengthWithFcsAndAnEmptyRing) {
    Rig g;
    g.run(2);
    const std::vector<uint8_t> f = frame(kMac, 100);
    g.r->receive(f.data(), f.size());
    const uint32_t st = g.b.dma.get32(kRx);
    // The length is 100 bytes plus 4 of FCS. Comparing the whole word also proves that the owner
    // bit is clear.
    EXPECT_EQ(st, (104u << 16) | 0x0300);
    EXPECT_EQ(g.b.dma.get(kBuf, 100), f);
    const uint32_t fcs = zlib_crc32(f.data(), f.size());
    EXPECT_EQ(g.b.dma.get32(kBuf + 100), fcs);
    EXPECT_EQ(g.isr() & 0x0001, 0x0001);

    g.r->receive(f.data(), f.size(), kFrameCrcError);
    EXPECT_EQ(g.b.dma.get32(kRx + 16), (104u << 16) | 0x0300 | 0x0001 | 0x02);
    g.r->receive(f.data(), f.size());
    EXPECT_EQ(g.isr() & 0x0020, 0x0020) << "both descriptors are the host's";
    EXPECT_EQ(g.r->missed(), 1u);
    EXPECT_EQ(g.rd(0x18, 4), kRx) << "the receiver waits on the descriptor it found taken";

    // A frame longer than its buffer fills it and stays open.
    g.rxd(0, 2);
    // Only this descriptor is free again, and its buffer is cut to 200 bytes so that the 300-byte
    // frame cannot fit.
    g.b.dma.put32(kRx + 4, 0x00808000 | 200);
    const std::vector<uint8_t> big = frame(kMac, 300);
    g.r->receive(big.data(), big.size());
    // The length is the 200 bytes stored, and 0x0200, set for the complete frames above, is
    // missing.
    EXPECT_EQ(g.b.dma.get32(kRx), (200u << 16) | 0x0100);
}

// A giant (over 1518 bytes with the FCS) is reported as one: an error with
// the giant bit, its whole length kept.
TEST(Rhine, GiantsAreReportedAsSuch) {
    Rig g;
    g.run(2);
    // With the FCS these come to 1518 bytes, exactly the limit, and 1604, beyond it; both fit the
    // 2047-byte buffers.
    for (size_t len : {(size_t)1514, (size_t)1600}) {
        const std::vector<uint8_t> f = frame(kMac, len);
        g.r->receive(f.data(), f.size());
    }
    EXPECT_EQ(g.b.dma.get32(kRx), (1518u << 16) | 0x0300);
    EXPECT_EQ(g.b.dma.get32(kRx + 16), (1604u << 16) | 0x0300 | 0x0001 | 0x10);
}

TEST(Rhine, FilterTakesStationBroadcastHashAndPromiscuous) {
    Rig g;
    g.run();
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x07}, other[6] = {0x02, 0, 0, 0, 0, 1},
                  bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Inverting and reversing the reflected CRC gives the value a most-significant-bit-first CRC
    // would hold; its top six bits pick one of 64 hash bits.
    const unsigned h = bitrev32(~zlib_crc32(group, 6)) >> 26;
    EXPECT_FALSE(g.r->accepts(group));
    // The 64 bits span two registers: h = 40, for example, would be bit 8 of register 0x14.
    g.wr(h < 32 ? 0x10 : 0x14, 4, 1u << (h & 31));
    EXPECT_TRUE(g.r->accepts(group));
    EXPECT_TRUE(g.r->accepts(kMac));
    EXPECT_FALSE(g.r->accepts(other));
    EXPECT_TRUE(g.r->accepts(bcast));
    g.wr(0x06, 1, 0x04);
    EXPECT_FALSE(g.r->accepts(bcast));
    g.wr(0x06, 1, 0x00);
    EXPECT_FALSE(g.r->accepts(group)) << "the hash serves only with 0x04";
    g.wr(0x06, 1, 0x10);
    EXPECT_TRUE(g.r->accepts(other));
}

// A clause-22 read of PHY 1's identifier, clocked through register 0x70.
TEST(Rhine, ManagementPinsReachThePhy) {
    Rig g;
    auto put = [&](uint8_t v) { g.wr(0x70, 1, v | 0x10); };
    // The data bit is set while the clock is low and held as the clock rises. The clock stays high
    // until the next call lowers it.
    auto bit = [&](bool b) {
        put(0x08 | (b ? 0x04 : 0));
        put(0x08 | (b ? 0x04 : 0) | 0x01);
    };
    for (int i = 0; i < 32; ++i) bit(true);
    // The fourteen bits are 01 10 00001 00010, or 0x1822, sent from the top bit down.
    const uint32_t head = 0x1 << 12 | 0x2 << 10 | 1 << 5 | 2;  // start, read, PHY 1, register 2
    for (int i = 13; i >= 0; --i) bit((head >> i) & 1);
    put(0);
    put(0x01);
    put(0);
    // A PHY that answers pulls the line low during the turnaround, so true here means that nobody
    // replied, and the test expects false.
    const bool ack = g.rd(0x70, 1) & 0x02;
    uint16_t v = 0;
    for (int i = 0; i < 16; ++i) {
        put(0x01);
        put(0);
        v = static_cast<uint16_t>(v << 1 | ((g.rd(0x70, 1) & 0x02) ? 1 : 0));
    }
    EXPECT_FALSE(ack);
    uint16_t want = 0;
    ASSERT_TRUE(g.wire.bus->read(1, 2, want));
    EXPECT_EQ(v, want);
    // The host drives a zero but leaves out 0x10, so the high level read back shows that the pins
    // were not taken over.
    g.wr(0x70, 1, 0x08);
    EXPECT_EQ(g.rd(0x70, 1) & 0x02, 0x02) << "without direct programming the line is not the host's";
}

TEST(Rhine, PowerBitsHoldTheMacOutsideD0) {
    Rhine::Options o;
    o.d3 = true;
    Rig g(o);
    EXPECT_EQ(g.rd(0x83, 1) & 3, 3u);
    // The registers are programmed while the power bits still read 3, so the frame below is missed
    // because of the power state and not for want of a ring.
    g.run();
    const std::vector<uint8_t> f = frame(kMac, 60);
    g.r->receive(f.data(), f.size());
    EXPECT_EQ(g.r->missed(), 1u);
    g.wr(0x83, 1, g.rd(0x83, 1) & ~3u);
    g.r->receive(f.data(), f.size());
    EXPECT_EQ(g.b.dma.get32(kRx) & 0x80000000u, 0u);

    // The options still ask for D3, so the zero read below shows that this product ignores them.
    o.device = 0x3043;
    Rig old(o);
    EXPECT_EQ(old.rd(0x83, 1), 0u) << "the VT86C100A has no power bits";
}

TEST(Rhine, AbortAndUnderflowHaltUntilTheTransmitterIsTurnedOnAgain) {
    for (const bool abort : {true, false}) {
        Rhine::Options o;
        (abort ? o.tx_abort : o.tx_underflow).push_back(2);
        Rig g(o);
        g.run();
        g.txd(0, frame(kMac, 60, 1), false);
        g.txd(1, frame(kMac, 60, 2), true);
        g.poll_tx();
        g.wait_us(50);
        ASSERT_EQ(g.wire.sent.size(), 1u);
        // The owner bit is back to zero and 0x8000 marks the error, with 0x0100 for the abort or
        // 0x0800 for the underflow.
        EXPECT_EQ(g.b.dma.get32(kTx + 16), abort ? 0x8100u : 0x8800u);
        EXPECT_EQ(g.isr(), abort ? 0x0008 : 0x0200);
        g.poll_tx();
        g.wait_us(50);
        EXPECT_EQ(g.wire.sent.size(), 1u) << "halted";
        // Recovery takes three steps: transmitter off, the failed descriptor given back to the
        // card with its error bits wiped, and transmitter on again. The poll that follows then
        // sends the second frame.
        g.wr(0x08, 2, g.rd(0x08, 2) & ~0x0010u);
        g.b.dma.put32(kTx + 16, 0x80000000);
        g.wr(0x08, 2, g.rd(0x08, 2) | 0x0010);
        g.poll_tx();
        g.wait_us(50);
        ASSERT_EQ(g.wire.sent.size(), 2u);
        EXPECT_EQ(g.wire.sent[1], frame(kMac, 60, 2));
    }
}

TEST(Rhine, LostFramesBusErrorsAndStopsThatFail) {
    Rhine::Options o;
    o.rx_lost.push_back(2);
    o.stuck_stop = 1;
    Rig g(o);
    g.run();
    const std::vector<uint8_t> f = frame(kMac, 60);
    g.r->receive(f.data(), f.size());
    g.r->receive(f.data(), f.size());
    EXPECT_EQ(g.isr() & 0x0800, 0x0800);
    EXPECT_EQ(g.rd(0x18, 4), kRx + 16) << "the lost frame took no descriptor";

    g.wire.link = false;
    g.wr(0x08, 2, g.rd(0x08, 2) & ~0x0018u);
    EXPECT_EQ(g.rd(0x08, 2) & 0x0018, 0x0018u) << "the first stop without a link fails";
    g.wr(0x08, 2, g.rd(0x08, 2) & ~0x0018u);
    EXPECT_EQ(g.rd(0x08, 2) & 0x0018, 0u);

    g.wr(0x08, 2, g.rd(0x08, 2) | 0x0018);
    // The value 0x0001 keeps I/O decoding on, so the register accesses below still reach the card
    // while its DMA is refused.
    g.b.pci.config_write(0, 8, 0, 0x04, 2, 0x0001);  // bus mastering off
    g.txd(0, frame(kMac, 60), true);
    g.poll_tx();
    g.wait_us(50);
    EXPECT_TRUE(g.wire.sent.empty());
    EXPECT_EQ(g.isr() & 0x0040, 0x0040);
}

// The --nic keys as the board takes them: each fault once or by frame
// number, the products of the family only.
TEST(Rhine, NicKeys) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"rhine", true},
        {"rhine,product=0x3053,rev=0x40,stuck-reset", true},
        {"rhine,stuck-stop", true},
        {"rhine,stuck-stop=3", true},
        {"rhine,stuck-stop=0", false},
        {"rhine,stuck-reset=1", false},
        {"rhine,power=d3", true},
        {"rhine,power=d2", false},
        {"rhine,product=0x3066", false},
        {"rhine,tx-abort@4,tx-underflow@9,rx-lost@2", true},
        {"rhine,tx-abort@0", false},
        {"rhine,rx-lost@2=1", false},
        {"rhine,jabber@3", false},
    };
    for (const auto& c : cases) {
        ModelBuses<NoDma> b;
        NicSpec s;
        std::string err;
        // Every line must parse, the bad ones included; refusal is expected later, from the key
        // check or from create().
        ASSERT_TRUE(parse_nic_spec(c.text, 0, s, err)) << c.text << ": " << err;
        auto be = open_net_backend(s.net, err);
        ASSERT_TRUE(be) << err;
        NetPort port(s, std::move(be), nullptr);
        const NicModel* model = find_nic_model(s.model);
        ASSERT_NE(model, nullptr);
        std::unique_ptr<Device> dev;
        if (!nic_unknown_key(*model, s)) dev = model->create(b.ctx, nic_model_args(s), port, err);
        EXPECT_EQ(dev != nullptr, c.ok) << c.text << ": " << err;
        // The device was built on the port, so it is destroyed before the port is detached.
        dev.reset();
        port.detach();
    }
}

}  // namespace
}  // namespace emu
