// The RTL8139/RTL8129 model driven through its registers as its driver
// drives it: the receive ring's headers, the length that reads 0xfff0
// while a frame moves in, the wrap and the empty bit, overflow; the four
// slots in rotation with their faults; the hash against an independent
// CRC; the EEPROM at both widths; the internal PHY window and the
// RTL8129's management pins; bus mastering and the interrupt pin.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board/nic/nic_registry.h"
#include "dev/net/mii_phy.h"
#include "dev/net/net_backend.h"
#include "dev/net/rtl81x9.h"
#include "dev/net/tests/nic_port.h"
#include "dev/net/tests/ref_crc32.h"
#include "dev/net/vcd_writer.h"
#include "dev/tests/model_buses.h"

namespace emu {
namespace {

// The tests start the card through its I/O registers, feed frames to the model directly, and check
// the receive ring in simulated RAM, the status registers and what the wire recorded. A Rig joins
// the buses, the wire and the model, and run() programs the address, the ring and both engines. A
// received frame moves the write pointer at once, but its header and interrupt are complete only
// after the clock has advanced, hence the waits between receive() and the checks. NicRig instead
// builds the device from a --nic line, to test the product table and the key checks.
constexpr uint32_t kRam = 0x100000, kRamSize = 0x40000;
// The ring takes the first 0x10000 bytes, so the transmit buffers at 0x20000 stay clear of it.
constexpr uint32_t kRing = kRam, kTxBuf = kRam + 0x20000;
using RamDma = RamDmaAt<kRam, kRamSize>;

const uint8_t kMac[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};

struct TestWire : Rtl81x9Wire {
    std::vector<std::vector<uint8_t>> sent;
    Clock* clock = nullptr;
    // Only the first seven registers have values and the rest are zero. The values differ from one
    // another, so a window mapped to the wrong register would show.
    uint16_t phy[32] = {0x3100, 0x786d, 0x1234, 0x5678, 0x01e1, 0x45e1, 0x0001};
    MiiBus* bus = nullptr;
    std::unique_ptr<MdioSlave> slave;
    // Every frame counts as carried, and the returned time is 20 us ahead, so tests that send must
    // wait longer than that.
    uint64_t send(const uint8_t* f, size_t n, bool& carried) override {
        carried = true;
        sent.emplace_back(f, f + n);
        return clock->now() + Clock::us_to_cycles(20);
    }
    bool phy_read(unsigned r, uint16_t& v) override {
        v = phy[r];
        return true;
    }
    void phy_write(unsigned r, uint16_t v) override { phy[r] = v; }
    bool mdio(bool mdc, bool drives, bool data) override {
        if (!slave) return true;
        slave->set_pins(mdc, drives, data);
        return slave->mdio();
    }
};

// Each byte depends on its position, so data that lands shifted or wraps wrongly in the ring does
// not compare equal. The first six bytes are then replaced by the station address, so n must be at
// least 6.
std::vector<uint8_t> frame(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> f(n);
    for (size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(seed + 7 * i);
    std::memcpy(f.data(), kMac, 6);
    return f;
}

struct Rig {
    ModelBuses<RamDma> b;
    TestWire wire;
    std::vector<uint16_t> rom;
    std::unique_ptr<Rtl81x9> c;
    uint16_t io = 0;

    explicit Rig(Rtl81x9::Options o = {}, unsigned rom_bits = 6) {
        wire.clock = &b.clock;
        // The image has one word for each address the EEPROM can take: 64 words for 6 bits, 256
        // for 8.
        rom = rtl81x9_default_rom(kMac, size_t{1} << rom_bits);
        c = std::make_unique<Rtl81x9>(b.ctx, o, rom, rom_bits, wire);
        EXPECT_TRUE(b.pci.add(8, 0, c.get()));
        c->reset();
        b.pci.firmware_configure();
        io = static_cast<uint16_t>(c->bar_base(0));
    }
    uint32_t rd(uint32_t off, unsigned size) {
        uint32_t v = 0;
        EXPECT_TRUE(b.pci.io_read(static_cast<uint16_t>(io + off), size, v));
        return v;
    }
    void wr(uint32_t off, unsigned size, uint32_t v) { b.pci.io_write(static_cast<uint16_t>(io + off), size, v); }
    void wait_us(uint64_t us) { b.step_us(us); }
    // As the driver starts it: address, ring, both engines, 64 KB ring.
    void run(uint32_t rcr = 0x9c00 | 0x0a) {
        for (int i = 0; i < 6; ++i) wr(i, 1, kMac[i]);
        wr(0x30, 4, kRing);
        wr(0x37, 1, 0x0c);
        wr(0x40, 4, 0x03000400);
        wr(0x44, 4, rcr);
        wr(0x3c, 2, 0xc07f);
    }
    uint32_t hdr(uint32_t off) { return b.dma.get32(kRing + off); }
    // What the driver writes after taking the frames up to `next`.
    void consumed(uint32_t next) { wr(0x38, 2, (next - 16) & 0xffff); }
    bool empty() { return rd(0x37, 1) & 0x01; }
    // Reads ring offsets modulo 64 KB, so a frame that runs past the end comes back in one piece.
    std::vector<uint8_t> ring_bytes(uint32_t off, size_t n) {
        std::vector<uint8_t> out(n);
        for (size_t i = 0; i < n; ++i) out[i] = b.dma.at(kRing + (off + i) % 65536);
        return out;
    }
};

TEST(Rtl81x9, FramesLandBehindHeadersWhoseLengthReadsFff0UntilMovedIn) {
    Rig r;
    r.b.pci.firmware_configure();
    r.run();
    EXPECT_TRUE(r.empty());
    const auto f = frame(100);
    r.c->receive(f.data(), f.size());
    // Moving in: the write pointer has passed it, the header says so.
    EXPECT_FALSE(r.empty());
    EXPECT_EQ(r.hdr(0) >> 16, 0xfff0u);
    EXPECT_EQ(r.c->isr() & 0x01, 0);
    r.wait_us(10);
    EXPECT_EQ(r.hdr(0), (104u << 16) | 0x4001u);
    EXPECT_EQ(r.c->isr() & 0x01, 0x01);
    EXPECT_TRUE(r.c->intx());
    // The frame starts right after the 4-byte header, and the 104 bytes include the FCS.
    std::vector<uint8_t> got = r.ring_bytes(4, 104);
    EXPECT_TRUE(std::equal(f.begin(), f.end(), got.begin()));
    const uint32_t fcs = zlib_crc32(f.data(), f.size());
    // The FCS is stored low byte first.
    EXPECT_EQ(got[100] | got[101] << 8 | got[102] << 16 | uint32_t(got[103]) << 24, fcs);
    // The next header at the next 4-byte boundary.
    EXPECT_EQ(r.rd(0x3a, 2), 108u);
    // The read pointer register is kept 16 bytes behind the real position, so this writes 92.
    r.consumed(108);
    EXPECT_TRUE(r.empty());
    r.wr(0x3e, 2, 0x01);
    EXPECT_FALSE(r.c->intx());
}

// A runt (not padded by the port) is stored only with runts accepted
// (receive configuration 0x10).
TEST(Rtl81x9, RuntsNeedTheirAcceptBit) {
    for (uint32_t ar : {0u, 0x10u}) {
        SCOPED_TRACE(ar);
        Rig r;
        r.run(0x9c00 | 0x0a | ar);
        const auto f = frame(40);
        r.c->receive(f.data(), f.size(), 0x4);
        // No wait is needed, because an accepted frame moves the write pointer at once.
        EXPECT_EQ(r.empty(), ar == 0);
    }
}

TEST(Rtl81x9, AFrameAtTheRingsEndWrapsToItsStart) {
    Rig r;
    r.run();
    // Walk the write pointer near the end with frames the driver takes.
    const auto filler = frame(1510);
    uint32_t wp = 0;
    // Each filler takes 4 + 1514 bytes, rounded up to 1520. The loop ends after 43 frames with the
    // pointer at 65360, leaving 176 bytes, too few for the next frame.
    while (65536 - wp > 1000) {
        r.c->receive(filler.data(), filler.size());
        r.wait_us(20);
        wp = r.rd(0x3a, 2);
        r.consumed(wp);
    }
    const auto f = frame(1514, 9);
    r.c->receive(f.data(), f.size());
    r.wait_us(20);
    const uint32_t next = r.rd(0x3a, 2);
    EXPECT_LT(next, wp);  // wrapped
    EXPECT_EQ(r.hdr(wp) >> 16, 1518u);
    // From 65360 the frame takes 1522 bytes, rounded up to 1524, so the next header belongs at
    // 66884 - 65536 = 1348.
    EXPECT_EQ(next, (wp + 4 + 1518 + 3) % 65536 & ~3u);
    // The first 172 bytes lie at the end of the ring and the other 1342 at its start. The header
    // is not split.
    const auto got = r.ring_bytes(wp + 4, 1514);
    EXPECT_EQ(got, f);
}

TEST(Rtl81x9, AFullRingCountsTheFrameMissed) {
    Rig r;
    r.run();
    const auto f = frame(1514);
    int taken = 0;
    for (int i = 0; i < 60; ++i) {
        r.c->receive(f.data(), f.size());
        r.wait_us(20);
        // The overflow bit is never acknowledged, so once it is set no later frame is counted as
        // taken.
        if (!(r.c->isr() & 0x10)) ++taken;
    }
    // Each frame takes 1524 bytes: 42 make 64008, while a 43rd would reach 65532, past the 65520
    // that may be filled.
    EXPECT_EQ(taken, 42);  // (65536 - 16) / 1524: the slack stays free
    EXPECT_EQ(r.rd(0x4c, 4), 60u - 42u);
    EXPECT_TRUE(r.c->isr() & 0x10);
    // Turning the receiver off and on starts the ring over.
    r.wr(0x37, 1, 0x04);
    r.wr(0x37, 1, 0x0c);
    EXPECT_EQ(r.rd(0x3a, 2), 0u);
    // This is 16 below offset zero, modulo 64 KB, the same value consumed(0) would write.
    EXPECT_EQ(r.rd(0x38, 2), 0xfff0u);
    EXPECT_TRUE(r.empty());
}

TEST(Rtl81x9, BadHeaderFaultGivesALengthNoFrameHas) {
    Rtl81x9::Options o;
    o.bad_header = {2};
    Rig r(o);
    r.run();
    const auto f = frame(60);
    r.c->receive(f.data(), f.size());
    r.wait_us(5);
    r.c->receive(f.data(), f.size());
    r.wait_us(5);
    EXPECT_EQ(r.hdr(0) >> 16, 64u);
    // The first frame took 4 + 64 bytes, so the second header is at 68. Its length reads 4096,
    // longer than any Ethernet frame the tests send.
    EXPECT_EQ(r.hdr(68) >> 16, 0x1000u);
}

TEST(Rtl81x9, FilterTakesOwnBroadcastAndHashedGroups) {
    Rig r;
    r.run(0x9c00 | 0x02 | 0x08 | 0x04);
    uint8_t group[6] = {0x01, 0x00, 0x5e, 0x90, 0x10, 0x01};
    const unsigned h = bitrev32(~zlib_crc32(group, 6)) >> 26;
    // The hash index selects a register and a bit: h = 40, for example, would be bit 8 of register
    // 0x0c.
    r.wr(0x08 + h / 32 * 4, 4, 1u << (h % 32));
    // This address must hash to another bit than the group's, or the filter would rightly accept
    // it; the loop below changes its last byte until it does.
    uint8_t other[6] = {0x01, 0x00, 0x5e, 0x90, 0x10, 0x02};
    while ((bitrev32(~zlib_crc32(other, 6)) >> 26) == h) ++other[5];
    uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    uint8_t foreign[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x10};
    EXPECT_TRUE(r.c->accepts(kMac));
    EXPECT_TRUE(r.c->accepts(bcast));
    EXPECT_TRUE(r.c->accepts(group));
    EXPECT_FALSE(r.c->accepts(other));
    EXPECT_FALSE(r.c->accepts(foreign));
    r.wr(0x44, 4, 0x9c00 | 0x02);
    EXPECT_FALSE(r.c->accepts(bcast));
    EXPECT_FALSE(r.c->accepts(group));
    r.wr(0x44, 4, 0x9c00 | 0x01);
    EXPECT_TRUE(r.c->accepts(foreign));
}

TEST(Rtl81x9, SlotsGoOutInRotationWithTheirStatus) {
    Rig r;
    r.run();
    std::vector<std::vector<uint8_t>> fs;
    // Slot 1 started before slot 0 waits for it.
    for (unsigned s : {1u, 0u}) {
        // The vector follows the order of this loop, so fs[0] belongs to slot 1 and fs[1] to slot
        // 0.
        fs.push_back(frame(60 + s, static_cast<uint8_t>(s)));
        r.b.dma.put(kTxBuf + 0x800 * s, fs.back());
        r.wr(0x20 + 4 * s, 4, kTxBuf + 0x800 * s);
    }
    // Writing the length and threshold with 0x2000 clear hands the slot to the card. Slot 1 must
    // still wait, since the rotation starts at slot 0.
    r.wr(0x14, 4, 8u << 16 | 61);
    r.wait_us(50);
    EXPECT_TRUE(r.wire.sent.empty());
    EXPECT_EQ(r.rd(0x14, 4) & 0xc000, 0u);
    r.wr(0x10, 4, 8u << 16 | 60);
    r.wait_us(100);
    ASSERT_EQ(r.wire.sent.size(), 2u);
    EXPECT_EQ(r.wire.sent[0], fs[1]);
    EXPECT_EQ(r.wire.sent[1], fs[0]);
    // The card adds 0x8000 for sent and 0x2000 for handed back, and keeps the threshold and length
    // as written.
    EXPECT_EQ(r.rd(0x10, 4), 0x8000u | 0x2000u | 8u << 16 | 60);
    EXPECT_EQ(r.c->next_slot(), 2u);
    EXPECT_TRUE(r.c->isr() & 0x04);
    // The transmitter off puts the rotation back to slot 0.
    r.wr(0x37, 1, 0x08);
    r.wr(0x37, 1, 0x0c);
    EXPECT_EQ(r.c->next_slot(), 0u);
}

TEST(Rtl81x9, TransmitFaultsSetTheirStatusAndSendNothing) {
    struct Row {
        const char* what;
        std::vector<uint64_t> underrun, abort;
        unsigned below, threshold;
        uint32_t want;  // status bits beyond the written word and own
    };
    // The first two rows fail by frame number. The last two try the limit: with underrun_below at
    // 10, threshold 8 fails, while 10 itself still sends.
    const Row rows[] = {
        {"underrun at the 1st", {1}, {}, 0, 8, 0x4000},
        {"abort at the 1st", {}, {1}, 0, 8, 0x40000000},
        {"threshold 8 under 10", {}, {}, 10, 8, 0x4000},
        {"threshold 10 not under 10", {}, {}, 10, 10, 0x8000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Rtl81x9::Options o;
        o.tx_underrun = row.underrun;
        o.tx_abort = row.abort;
        o.underrun_below = row.below;
        Rig r(o);
        r.run();
        r.b.dma.put(kTxBuf, frame(1514));
        r.wr(0x20, 4, kTxBuf);
        r.wr(0x10, 4, row.threshold << 16 | 1514);
        r.wait_us(200);
        EXPECT_EQ(r.rd(0x10, 4), row.want | 0x2000 | row.threshold << 16 | 1514);
        EXPECT_EQ(r.wire.sent.size(), row.want == 0x8000 ? 1u : 0u);
        // A sent frame raises 0x04 and a failed one 0x08, and the mask shows that the two never
        // come together here.
        EXPECT_EQ(r.c->isr() & 0x0c, row.want == 0x8000 ? 0x04 : 0x08);
    }
}

TEST(Rtl81x9, NoBusMasterNoDma) {
    Rig r;
    r.run();
    // Clears bus mastering (0x4) and keeps the other command bits, so register access goes on
    // working.
    r.c->cfg_write(0x04, 2, r.c->command() & ~0x4u);
    const auto f = frame(100);
    r.c->receive(f.data(), f.size());
    r.wait_us(10);
    EXPECT_EQ(r.hdr(0), 0u);
    EXPECT_TRUE(r.c->isr() & 0x8000);
}

// The driver's read: program mode, chip select, a leading zero, start
// bit, opcode 10 and the address, then 16 bits in.
uint16_t ee_read(Rig& r, unsigned addr, unsigned width) {
    r.wr(0x50, 1, 0x80);
    r.wr(0x50, 1, 0x88);
    // The start bit and opcode form 110 ahead of the address: word 8 at width 6 gives 0x188. The
    // loop starts one bit higher, at width + 3, which sends the leading zero.
    const unsigned cmd = (6u << width) | addr;
    for (int i = static_cast<int>(width) + 3; i >= 0; --i) {
        const unsigned d = (cmd >> i) & 1 ? 0x02 : 0;
        r.wr(0x50, 1, 0x88 | d);
        r.wr(0x50, 1, 0x8c | d);
        r.wr(0x50, 1, 0x88 | d);
    }
    uint16_t v = 0;
    for (int i = 0; i < 16; ++i) {
        r.wr(0x50, 1, 0x8c);
        // The bit is sampled while the clock is high, and the first one read becomes bit 15.
        v = static_cast<uint16_t>(v << 1 | (r.rd(0x50, 1) & 1));
        r.wr(0x50, 1, 0x88);
    }
    r.wr(0x50, 1, 0x00);
    return v;
}

TEST(Rtl81x9, EepromWordZeroTellsItsWidth) {
    Rig small({}, 6), large({}, 8);
    // With two address bits too many, a 64-word part starts its answer early and the word read is
    // out of step. A driver can tell the width this way.
    EXPECT_NE(ee_read(small, 0, 8), 0x8129);
    EXPECT_EQ(ee_read(small, 0, 6), 0x8129);
    EXPECT_EQ(ee_read(large, 0, 8), 0x8129);
    EXPECT_EQ(ee_read(large, 7, 8), 0x0000);
    // Word 8 holds the third and fourth address bytes, with the third in the low half.
    EXPECT_EQ(ee_read(small, 8, 6), 0x005e);
}

TEST(Rtl81x9, InternalPhyWindowMapsRegisters01456) {
    Rig r;
    const unsigned reg[] = {0, 1, 4, 5, 6};
    // The window packs the five registers without gaps, so register 4 is at 0x66, the offset
    // written below.
    for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(r.rd(0x62 + 2 * i, 2), r.wire.phy[reg[i]]);
    r.wr(0x66, 2, 0x0061);
    EXPECT_EQ(r.wire.phy[4], 0x0061);
}

TEST(Rtl81x9, Rtl8129ReachesItsPhyOverTheManagementPins) {
    Rtl81x9::Options o;
    o.rtl8129 = true;
    Rig r(o);
    NicSpec spec;
    MiiBus bus(r.b.clock, spec);
    ASSERT_TRUE(bus.add(1, *find_phy_identity("ukphy"), LinkPartner{}, 50));
    r.wire.slave = std::make_unique<MdioSlave>(bus);
    // Here 0x80 makes the host drive the line, 0x04 is the data and 0x01 the clock; the data is
    // set before the clock rises.
    auto clock_bit = [&](unsigned bit) {
        const unsigned d = bit ? 0x04 : 0;
        r.wr(0x5a, 1, 0x80 | d);
        r.wr(0x5a, 1, 0x81 | d);
    };
    for (int i = 0; i < 32; ++i) clock_bit(1);
    const unsigned frame_bits = 0x1 << 12 | 0x2 << 10 | 1 << 5 | 2;  // start, read, PHY 1, register 2
    for (int i = 13; i >= 0; --i) clock_bit((frame_bits >> i) & 1);
    // Dropping 0x80 releases the line, so that the PHY can answer on it.
    r.wr(0x5a, 1, 0x00);
    r.wr(0x5a, 1, 0x01);
    r.wait_us(1);
    EXPECT_EQ(r.rd(0x5a, 1) & 0x02, 0u);  // the PHY's turnaround zero
    uint16_t v = 0;
    for (int i = 0; i < 16; ++i) {
        r.wr(0x5a, 1, 0x00);
        r.wr(0x5a, 1, 0x01);
        r.wait_us(1);
        v = static_cast<uint16_t>(v << 1 | ((r.rd(0x5a, 1) & 0x02) ? 1 : 0));
    }
    EXPECT_EQ(v, mii::id1(0x00005e));
    // The internal window is not there.
    EXPECT_EQ(r.rd(0x62, 2), 0u);
}

// The --nic rows: identities by product, the windows offered, key checks.
struct NicRig {
    ModelBuses<NoDma> b;
    std::unique_ptr<NetPort> port;
    std::unique_ptr<Device> dev;
    PciFunction* f = nullptr;
    std::string err;
    explicit NicRig(const std::string& text) {
        NicSpec s;
        port = open_nic_port(text, s, err);
        if (!port) return;
        const NicModel* model = nic_model_for(s, err);
        if (!model) return;
        dev = model->create(b.ctx, nic_model_args(s), *port, err);
        if (dev) f = b.pci.function(s.pci_dev(8), 0);
    }
    ~NicRig() {
        // The device goes first because it was created on the port, and the port is null when the
        // line could not be opened.
        dev.reset();
        if (port) port->detach();
    }
};

TEST(Rtl81x9Nic, RowsGiveTheProductsIdentityAndWindows) {
    struct Row {
        const char* text;
        uint16_t vendor, device;
        bool io, mem;
    } rows[] = {
        {"rtl8139", 0x10ec, 0x8139, true, true},
        {"rtl8129", 0x10ec, 0x8129, true, true},
        {"rtl8139,product=9,bars=mem", 0x1186, 0x1300, false, true},
        {"rtl8139,product=10,bars=io", 0x126c, 0x1211, true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        NicRig n(r.text);
        ASSERT_NE(n.f, nullptr) << n.err;
        EXPECT_EQ(n.f->vendor(), r.vendor);
        EXPECT_EQ(n.f->device_id(), r.device);
        // A window left out by the bars key must not show as its usual kind, so both BARs are
        // checked on every row.
        EXPECT_EQ(n.f->bar_kind(0) == PciFunction::BarKind::Io, r.io);
        EXPECT_EQ(n.f->bar_kind(1) == PciFunction::BarKind::Mem32, r.mem);
    }
    for (const char* bad : {"rtl8129,product=1", "rtl8139,product=0", "rtl8139,product=11", "rtl8139,eeprom=93c66",
                            "rtl8139,underrun-below=65", "rtl8139,bad-header@0", "rtl8139,bars=none"}) {
        NicRig n(bad);
        EXPECT_EQ(n.dev, nullptr) << bad;
        // Refusal alone is not enough: each bad line must also leave a reason in err.
        EXPECT_FALSE(n.err.empty()) << bad;
    }
}

}  // namespace
}  // namespace emu
