// The EPIC/100 model driven through its registers as its driver drives
// it: fragment-list transmit, FCS-inclusive receive and the empty ring,
// the hash filter against an independent CRC, the MII engine's busy bit,
// the EEPROM's bit-banged read, interrupt gating, the bus faults, the
// transmit underrun and the collisions a frame reports.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board/nic/nic_registry.h"
#include "dev/net/epic.h"
#include "dev/net/net_backend.h"
#include "dev/net/tests/ref_crc32.h"
#include "dev/net/vcd_writer.h"
#include "dev/tests/model_buses.h"

namespace emu {
namespace {

// Works the chip model through 32-bit port accesses on a modelled PCI bus and through descriptor
// rings in a small block of RAM. The Rig builds the chip with a default ROM, and run() sets the
// address, filter and interrupt mask. txd() and rxd() write descriptors and give them to the chip
// by setting 0x8000; a test then writes the ring address to 0xc4 or 0x84 and a start command to
// 0x00. The chip hands a descriptor back by clearing that bit and raises events in register 0x04.
// Transmission needs the clock to run, while a received frame is stored during the call.
constexpr uint32_t kRam = 0x100000, kRamSize = 0x20000;
// The areas must not grow into each other: 0x800 bytes hold 128 transmit descriptors of 16 bytes,
// and the space from kFrag to kBuf holds 93 fragment lists of 132 bytes.
constexpr uint32_t kTx = kRam, kRx = kRam + 0x800, kFrag = kRam + 0x1000, kBuf = kRam + 0x4000;

using RamDma = RamDmaAt<kRam, kRamSize>;

struct TestWire : EpicWire {
    std::vector<std::vector<uint8_t>> sent;
    // Must be set before the first frame is sent, because send() reads the time from it.
    Clock* clock = nullptr;
    bool carrier = true;
    uint16_t phy[32] = {0x3100, 0x786d, 0x0181, 0xb881};
    std::vector<bool> bnc;
    // Returns the time at which the frame has left, 5 us from now whatever its length. The carrier
    // goes back through the reference.
    uint64_t send(const uint8_t* f, size_t n, bool& carried) override {
        carried = carrier;
        sent.emplace_back(f, f + n);
        return clock->now() + Clock::us_to_cycles(5);
    }
    bool phy_read(unsigned a, unsigned r, uint16_t& v) override {
        // Only address 3 answers. For any other address the chip's data register reads 0xffff, as
        // the MII test checks.
        if (a != 3) return false;
        v = phy[r];
        return true;
    }
    void phy_write(unsigned a, unsigned r, uint16_t v) override {
        if (a == 3) phy[r] = v;
    }
    void bnc_selected(bool on) override { bnc.push_back(on); }
};

const uint8_t kMac[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};

struct Rig {
    ModelBuses<RamDma> b;
    TestWire wire;
    std::vector<uint16_t> rom = epic_default_rom(kMac, "SMC 83c170  ");
    std::unique_ptr<Epic> e;
    uint16_t io = 0;

    explicit Rig(Epic::Options o = {}) {
        // The wire gets the clock of the buses before the chip exists, so no send can find it
        // null.
        wire.clock = &b.clock;
        e = std::make_unique<Epic>(b.ctx, o, rom, wire);
        EXPECT_TRUE(b.pci.add(8, 0, e.get()));
        e->reset();
        b.pci.firmware_configure();
        io = static_cast<uint16_t>(e->bar_base(0));
    }
    uint32_t rd(uint32_t off) {
        uint32_t v = 0;
        EXPECT_TRUE(b.pci.io_read(static_cast<uint16_t>(io + off), 4, v));
        return v;
    }
    void wr(uint32_t off, uint32_t v) { b.pci.io_write(static_cast<uint16_t>(io + off), 4, v); }
    void wait_us(uint64_t us) { b.step_us(us); }
    // Station address, broadcast and multicast on, interrupts through the pin.
    void run() {
        // Three registers four bytes apart, each with two address bytes, low byte first; the last
        // one holds 0x0153.
        for (int i = 0; i < 3; ++i) wr(0x40 + 4 * i, kMac[2 * i] | kMac[2 * i + 1] << 8);
        wr(0x60, 0x0c);
        // Selects the events that may interrupt. The 0x112 below includes bit 0x2, without which
        // the pin stays low.
        wr(0x08, 0x1135);
        wr(0x0c, 0x112);
    }
    // Transmit descriptor i of an n-ring with its fragment list.
    void txd(unsigned i, unsigned n, const std::vector<std::pair<uint32_t, uint32_t>>& frags, uint32_t len,
             uint32_t control) {
        // A list is a count word and eight bytes per fragment, so 132 bytes hold 16. A longer list
        // would run into that of the next descriptor.
        const uint32_t d = kTx + 16 * i, fl = kFrag + 132 * i;
        b.dma.put32(fl, static_cast<uint32_t>(frags.size()));
        for (size_t k = 0; k < frags.size(); ++k) {
            b.dma.put32(fl + 4 + 8 * k, frags[k].first);
            b.dma.put32(fl + 8 + 8 * k, frags[k].second);
        }
        // The length goes in the upper half and the owner bit in the lower: 60 bytes give
        // 0x003c8000.
        b.dma.put32(d, len << 16 | 0x8000);
        b.dma.put32(d + 4, fl);
        b.dma.put32(d + 8, control);
        // The last descriptor links back to the first, and with n = 1 it links to itself.
        b.dma.put32(d + 12, kTx + 16 * ((i + 1) % n));
    }
    void rxd(unsigned i, unsigned n, uint32_t size = 2046) {
        const uint32_t d = kRx + 16 * i;
        b.dma.put32(d, 0x8000);
        // The offset of 2 puts the data after a 14-byte Ethernet header on a 16-byte boundary. The
        // default size of 2046 then ends exactly at the next buffer, 0x800 further on.
        b.dma.put32(d + 4, kBuf + 0x800 * i + 2);
        b.dma.put32(d + 8, size);
        b.dma.put32(d + 12, kRx + 16 * ((i + 1) % n));
    }
};

// dst replaces the first six bytes, so a shorter len would write past the vector.
std::vector<uint8_t> frame(size_t len, const uint8_t* dst = kMac, uint8_t seed = 1) {
    std::vector<uint8_t> f(len);
    for (size_t i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(seed + 3 * i);
    std::memcpy(f.data(), dst, 6);
    return f;
}

TEST(Epic, FragmentListsAreSentAsGivenAndOnlyMarkedFramesInterrupt) {
    Rig r;
    r.run();
    // A 42-byte frame padded by a second fragment from a zero buffer, then
    // a 100-byte frame in three fragments that asks for the interrupt.
    const uint32_t pad = kBuf + 0x8000;
    std::vector<uint8_t> a = frame(42), c = frame(100, kMac, 9);
    std::memcpy(r.b.dma.mem.data() + (kBuf - kRam), a.data(), a.size());
    std::memcpy(r.b.dma.mem.data() + (kBuf + 0x100 - kRam), c.data(), c.size());
    r.txd(0, 4, {{kBuf, 42}, {pad, 18}}, 60, 0x00110000);
    // The control word differs from the first frame's by 0x00040000, the bit that asks for an
    // interrupt. The fragments of 10, 80 and 10 bytes lie next to each other and must come out as
    // one frame of 100.
    r.txd(1, 4, {{kBuf + 0x100, 10}, {kBuf + 0x10a, 80}, {kBuf + 0x15a, 10}}, 100, 0x00150000);
    r.wr(0xc4, kTx);
    r.wr(0x00, 0x04);
    r.wait_us(2);
    EXPECT_EQ(r.rd(0x04) & 0x20, 0u) << "the first frame did not ask for an interrupt";
    r.wait_us(50);
    ASSERT_EQ(r.wire.sent.size(), 2u);
    std::vector<uint8_t> want = a;
    want.resize(60, 0);
    EXPECT_EQ(r.wire.sent[0], want);
    EXPECT_EQ(r.wire.sent[1], c);
    // The chip keeps the length, clears 0x8000 to return the descriptor, and sets 0x0001 for
    // success.
    EXPECT_EQ(r.b.dma.get32(kTx), 60u << 16 | 0x0001);
    EXPECT_EQ(r.b.dma.get32(kTx + 16), 100u << 16 | 0x0001);
    EXPECT_EQ(r.rd(0x04) & 0x10020, 0x10020u);
    EXPECT_TRUE(r.e->intx());
    EXPECT_EQ(r.rd(0xc4), kTx + 32) << "stops at the first descriptor it does not own";
    // Writing ones clears the events. Bit 0x10000 is not cleared itself: it shows whether an event
    // let through by the mask is still pending.
    r.wr(0x04, 0x1135);
    EXPECT_EQ(r.rd(0x04) & 0x10000, 0u) << "queue-empty is masked out, so nothing stays active";
    EXPECT_FALSE(r.e->intx());
}

TEST(Epic, LostCarrierIsReportedInTheDescriptor) {
    Rig r;
    r.run();
    r.wire.carrier = false;
    r.txd(0, 1, {{kBuf, 60}}, 60, 0x00150000);
    r.wr(0xc4, kTx);
    r.wr(0x00, 0x04);
    r.wait_us(20);
    // The mask covers the owner bit, success and lost carrier. Only 0x0008 may be left: the
    // descriptor is returned, but not as sent correctly.
    EXPECT_EQ(r.b.dma.get32(kTx) & 0x8009, 0x0008u);
}

TEST(Epic, ReceiveCountsTheFcsAndStopsOnAnEmptyRing) {
    Rig r;
    r.run();
    r.rxd(0, 2);
    r.rxd(1, 2);
    r.wr(0x84, kRx);
    r.wr(0x00, 0x0a);
    const std::vector<uint8_t> f = frame(60);
    r.e->receive(f.data(), f.size());
    // Flag 1 makes this a frame with a bad CRC. It is stored and uses a descriptor like a good
    // one.
    r.e->receive(f.data(), f.size(), 1);
    EXPECT_EQ(r.b.dma.get32(kRx), 64u << 16 | 0x0001);
    const uint32_t fcs = zlib_crc32(f.data(), f.size());
    EXPECT_EQ(std::memcmp(r.b.dma.mem.data() + (kBuf + 2 - kRam), f.data(), 60), 0);
    // The four FCS bytes follow the data, low byte first, which makes the stored length 60 + 4 =
    // 64.
    EXPECT_EQ(r.b.dma.get32(kBuf + 2 + 60), fcs);
    EXPECT_EQ(r.b.dma.get32(kRx + 16), 64u << 16 | 0x0004) << "CRC error, not OK";
    EXPECT_EQ(r.rd(0x04) & 0x11, 0x11u);
    // Both descriptors are the host's: the next frame is missed, once.
    r.e->receive(f.data(), f.size());
    r.e->receive(f.data(), f.size());
    EXPECT_EQ(r.rd(0x04) & 0x04, 0x04u);
    EXPECT_EQ(r.e->missed(), 2u);
    // The ring pointer has wrapped to the first descriptor and the missed frames did not move it,
    // so the restart continues there.
    EXPECT_EQ(r.rd(0x84), kRx);
    // Handed back and restarted, the receiver goes on where it stopped.
    r.rxd(0, 2);
    r.wr(0x04, 0x1135);
    // Giving the descriptor back is not enough; the receiver is started again with the same
    // command as at first.
    r.wr(0x00, 0x0a);
    r.e->receive(f.data(), f.size());
    EXPECT_EQ(r.b.dma.get32(kRx), 64u << 16 | 0x0001);
}

// A runt is stored only when the receive control asks for runts (0x02),
// and then not as a frame received intact; a giant fills its buffer and
// is reported with its whole length, not intact.
TEST(Epic, RuntsFollowTheReceiveControlAndGiantsAreNotIntact) {
    // Stored lengths include the FCS: 40 gives 44 and 2100 gives 2104, although the buffer takes
    // only 2046. Without 0x0001 the frame is not intact.
    const struct {
        uint32_t rxcon;
        size_t len;
        uint32_t flags;
        uint32_t status;  // 0: not stored
    } rows[] = {
        {0x0c, 40, 4, 0},
        {0x0e, 40, 4, 44u << 16},
        {0x0c, 60, 0, 64u << 16 | 0x0001},
        {0x0c, 2100, 0, 2104u << 16},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.len);
        Rig r;
        r.run();
        r.wr(0x60, row.rxcon);
        r.rxd(0, 2);
        r.rxd(1, 2);
        r.wr(0x84, kRx);
        r.wr(0x00, 0x0a);
        const std::vector<uint8_t> f = frame(row.len);
        r.e->receive(f.data(), f.size(), row.flags);
        // For a runt that was refused the descriptor must still be as rxd() left it, owned by the
        // chip with no length.
        EXPECT_EQ(r.b.dma.get32(kRx), row.status ? row.status : 0x8000u);
    }
}

TEST(Epic, MulticastHashTakesTheTopSixBitsOfTheBigEndianCrc) {
    const uint8_t groups[][6] = {
        {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01},
        {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa},
        {0x33, 0x33, 0x00, 0x00, 0x00, 0x01},
        {0x09, 0x00, 0x07, 0xff, 0xff, 0xff},
    };
    for (const auto& g : groups) {
        Rig r;
        r.run();
        // Inverting undoes the final inversion of the zlib CRC, and reversing the bits turns its
        // reflected order into the big-endian one. The shift by 26 leaves six bits, 0 to 63.
        const unsigned h = bitrev32(~zlib_crc32(g, 6)) >> 26;
        // run() has multicast on, yet with no hash bit set no group gets through.
        EXPECT_FALSE(r.e->accepts(g));
        // The hash is spread over four registers of 16 bits. A value of 37 means register 37 >> 4
        // = 2, at 0x58, and bit 37 & 15 = 5, written as 0x20.
        r.wr(0x50 + 4 * (h >> 4), 1u << (h & 15));
        EXPECT_TRUE(r.e->accepts(g)) << "hash bit " << h;
        // Every other bit alone lets it by no more.
        for (unsigned w = 0; w < 4; ++w) r.wr(0x50 + 4 * w, 0xffff);
        r.wr(0x50 + 4 * (h >> 4), 0xffff & ~(1u << (h & 15)));
        EXPECT_FALSE(r.e->accepts(g)) << "hash bit " << h;
        r.wr(0x60, 0x2c);
        EXPECT_TRUE(r.e->accepts(g)) << "promiscuous";
    }
}

TEST(Epic, UnicastAndBroadcastFollowTheStationAddressAndReceiveControl) {
    Rig r;
    r.run();
    const uint8_t other[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x02}, bc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_TRUE(r.e->accepts(kMac));
    EXPECT_FALSE(r.e->accepts(other));
    EXPECT_TRUE(r.e->accepts(bc));
    // Leaves out bit 0x04 of the usual 0x0c, the one that lets broadcasts in.
    r.wr(0x60, 0x08);
    EXPECT_FALSE(r.e->accepts(bc));
}

TEST(Epic, MiiEngineIsBusyUntilTheAccessCompletes) {
    Rig r;
    // The PHY address starts at bit 9 and the register at bit 4; 1 means read and 2 write.
    // Register 2 of PHY 3 is thus 0x621. The low bits stay set until the access is done.
    r.wr(0x30, 3 << 9 | 2 << 4 | 0x1);
    EXPECT_EQ(r.rd(0x30) & 0x3, 0x1u);
    r.wr(0x30, 3 << 9 | 3 << 4 | 0x1);  // ignored while busy
    r.wait_us(Epic::kMiiUs + 1);
    EXPECT_EQ(r.rd(0x30) & 0x3, 0u);
    // This is the content of register 2. Had the second command been taken while busy, register 3
    // would have given 0xb881.
    EXPECT_EQ(r.rd(0x34), 0x0181u);
    // For a write the data register is filled first, since the command starts the access.
    r.wr(0x34, 0x1200);
    r.wr(0x30, 3 << 9 | 0 << 4 | 0x2);
    EXPECT_EQ(r.rd(0x30) & 0x3, 0x2u);
    r.wait_us(Epic::kMiiUs + 1);
    EXPECT_EQ(r.wire.phy[0], 0x1200);
    r.wr(0x30, 7 << 9 | 1 << 4 | 0x1);
    r.wait_us(Epic::kMiiUs + 1);
    EXPECT_EQ(r.rd(0x34), 0xffffu) << "no PHY at 7";
}

TEST(Epic, FibreBoardKeepsPhyRegister19) {
    Epic::Options o;
    o.subsys = Epic::kFibreSubsys;
    Rig r(o);
    r.wr(0x34, 0xc0);
    // Register 19 shifted by four is 0x130, which still lies below the PHY address at bit 9.
    r.wr(0x30, 3 << 9 | 19 << 4 | 0x2);
    r.wait_us(Epic::kMiiUs + 1);
    r.wr(0x30, 3 << 9 | 19 << 4 | 0x1);
    r.wait_us(Epic::kMiiUs + 1);
    EXPECT_EQ(r.rd(0x34), 0xc0u);
}

// The driver's read: enable, then per word CS, opcode 110 and 6 address
// bits as three writes each, 16 data bits sampled with the clock high.
uint16_t eeprom_word(Rig& r, unsigned addr, unsigned& not_ready) {
    // Each write may take the ready bit 0x20 away, so the helper waits the EEPROM time and insists
    // on ready before the next one. The count goes on across calls, so one drop in any of them
    // satisfies the test.
    auto w = [&](uint32_t v) {
        r.wr(0x14, v);
        if (!(r.rd(0x14) & 0x20)) ++not_ready;
        r.wait_us(Epic::kEepromUs);
        EXPECT_TRUE(r.rd(0x14) & 0x20);
    };
    w(0x01);
    w(0x03);
    // Nine bits, sent highest first: the opcode 110 and then the address. For word 0x2c this is
    // 0x180 | 0x2c = 0x1ac.
    const uint32_t bits = 0x6u << 6 | addr;
    for (int i = 8; i >= 0; --i) {
        const uint32_t d = (bits >> i) & 1 ? 0x08 : 0;
        w(0x03 | d);
        w(0x07 | d);
        w(0x03 | d);
    }
    uint16_t v = 0;
    for (int i = 0; i < 16; ++i) {
        w(0x07);
        // The data bit 0x10 is taken before the clock falls again; the first bit read ends up as
        // bit 15.
        v = static_cast<uint16_t>(v << 1 | ((r.rd(0x14) & 0x10) ? 1 : 0));
        w(0x03);
    }
    // Drops the chip select while staying enabled, so the next word starts with a new command.
    w(0x01);
    return v;
}

TEST(Epic, EepromReadsByBitBangAndShowsReady) {
    Rig r;
    unsigned not_ready = 0;
    const unsigned addrs[] = {0, 1, 2, 0x2c, 0x31};
    for (unsigned a : addrs) EXPECT_EQ(eeprom_word(r, a, not_ready), r.rom[a]) << "word " << a;
    EXPECT_GT(not_ready, 0u) << "ready drops after a write";
    EXPECT_EQ(r.rom[0], 0x0000);
    EXPECT_EQ(r.rom[2], 0x0153);
    // The board name begins at word 0x2c with the first character in the low byte.
    EXPECT_EQ(r.rom[0x2c], 'S' | 'M' << 8);
}

TEST(Epic, InterruptPinNeedsGeneralControlEnable) {
    Rig r;
    // run() is not called, so no station address is set. Promiscuous mode lets the frame in
    // anyway, and the pin stays disabled for the first checks.
    r.wr(0x60, 0x2c);
    r.wr(0x08, 0x1135);
    r.wr(0x00, 0x0a);
    r.wr(0x84, kRx);  // no descriptor owned: queue empty
    const std::vector<uint8_t> f = frame(60);
    r.e->receive(f.data(), f.size());
    EXPECT_EQ(r.rd(0x04) & 0x10004, 0x10004u);
    // The event is pending and the mask allows it, yet the pin is low until bit 0x2 of register
    // 0x0c is set.
    EXPECT_FALSE(r.e->intx());
    r.wr(0x0c, 0x2);
    EXPECT_TRUE(r.e->intx());
    r.wr(0x08, 0);
    EXPECT_FALSE(r.e->intx());
    EXPECT_EQ(r.rd(0x04) & 0x10000, 0u);
}

TEST(Epic, TargetAbortStopsBothEnginesUntilReset) {
    Epic::Options o;
    // The first frame gets out and the second meets the abort, so the third is not sent either.
    o.target_abort = {2};
    Rig r(o);
    r.run();
    for (unsigned i = 0; i < 3; ++i) r.txd(i, 3, {{kBuf, 60}}, 60, 0x00150000);
    r.wr(0xc4, kTx);
    r.wr(0x00, 0x04);
    r.wait_us(100);
    EXPECT_EQ(r.wire.sent.size(), 1u);
    // 0x1000 reports the bus error and 0x08000000 that it was a target abort. With bus mastering
    // off, another test gets 0x04000000 instead.
    EXPECT_EQ(r.rd(0x04) & 0x08001000, 0x08001000u);
    EXPECT_TRUE(r.e->status() & 0x1000) << "PCI status: received target abort";
    r.rxd(0, 1);
    r.wr(0x84, kRx);
    r.wr(0x00, 0x0a);
    const std::vector<uint8_t> f = frame(60);
    r.e->receive(f.data(), f.size());
    EXPECT_EQ(r.b.dma.get32(kRx) & 0x8000, 0x8000u) << "no DMA after the abort";
    r.wr(0x04, 0x1000);
    // Acknowledging 0x1000 clears the bits for the kind of error as well.
    EXPECT_EQ(r.rd(0x04) & 0x0f001000, 0u);
    // Resets the chip, after which run() sets up the registers again and the ring address is
    // rewritten. The descriptor needs no rewriting, as the chip never returned it.
    r.wr(0x0c, 0x1);
    r.run();
    r.wr(0x84, kRx);
    r.wr(0x00, 0x0a);
    r.e->receive(f.data(), f.size());
    EXPECT_EQ(r.b.dma.get32(kRx), 64u << 16 | 0x0001);
}

TEST(Epic, NoBusMasteringWithoutTheCommandBit) {
    Rig r;
    r.run();
    // Only the bus master bit is cleared; the rest of the command register is kept, so the chip
    // still answers port accesses.
    r.e->cfg_write(pcicfg::kCommand, 2, r.e->command() & ~pcicfg::kCmdMaster);
    r.rxd(0, 1);
    r.wr(0x84, kRx);
    r.wr(0x00, 0x0a);
    const std::vector<uint8_t> f = frame(60);
    r.e->receive(f.data(), f.size());
    EXPECT_EQ(r.b.dma.get32(kRx), 0x8000u);
    EXPECT_EQ(r.rd(0x04) & 0x04001000, 0x04001000u);
}

TEST(Epic, BncPortIsLiveOnlyWhenSelectedOnABoardWithOne) {
    for (bool has : {false, true}) {
        Epic::Options o;
        o.bnc = has;
        Rig r(o);
        r.wr(0x38, 0x13);
        EXPECT_EQ(r.e->bnc_live(), has);
        r.wr(0x38, 0x10);
        EXPECT_FALSE(r.e->bnc_live());
        // The wire hears of both changes, on and then off, on a board with the port, and of
        // nothing on a board without it.
        const std::vector<bool> want = has ? std::vector<bool>{true, false} : std::vector<bool>{};
        EXPECT_EQ(r.wire.bnc, want);
    }
}

// The second frame underruns: it never reaches the wire and its
// descriptor stays the chip's.  New frames queued do not move the halted
// transmitter; the restart command sends that frame again (the third
// taken up, which meets the collisions) and the rest after it.
TEST(Epic, UnderrunHoldsItsFrameUntilTheRestartAndCollisionsAreReported) {
    Epic::Options o;
    o.tx_underrun = {2};
    // The third frame taken up meets 5 collisions. Because the underrun makes frame two go twice,
    // the third taken up is the second attempt at frame two.
    o.collisions = {{3, 5}};
    Rig r(o);
    r.run();
    std::vector<std::vector<uint8_t>> f;
    for (unsigned i = 0; i < 3; ++i) {
        f.push_back(frame(100, kMac, static_cast<uint8_t>(i + 1)));
        std::memcpy(r.b.dma.mem.data() + (kBuf + 0x100 * i - kRam), f[i].data(), 100);
        r.txd(i, 4, {{kBuf + 0x100 * i, 100}}, 100, i == 2 ? 0x00150000 : 0x00110000);
    }
    r.wr(0xc4, kTx);
    r.wr(0x00, 0x04);
    r.wait_us(100);
    ASSERT_EQ(r.wire.sent.size(), 1u);
    EXPECT_EQ(r.rd(0x04) & 0x10120, 0x10100u) << "underrun, no completion yet";
    EXPECT_EQ(r.b.dma.get32(kTx + 16), 100u << 16 | 0x8000) << "the underrun frame stays the chip's";
    // The pointer stays on the descriptor that failed, which is where the restart picks up.
    EXPECT_EQ(r.rd(0xc4), kTx + 16);
    r.wr(0x04, 0x1135);
    r.wr(0x00, 0x04);
    r.wait_us(100);
    EXPECT_EQ(r.wire.sent.size(), 1u) << "queued frames do not restart it";
    r.wr(0x00, 0x80);
    r.wait_us(100);
    // All three frames appear once and in order, so nothing of the failed attempt reached the
    // wire.
    EXPECT_EQ(r.wire.sent, f);
    // The collision count starts at bit 8, so 5 collisions and success give 0x0501 below the
    // length.
    EXPECT_EQ(r.b.dma.get32(kTx + 16), 100u << 16 | 5u << 8 | 0x0001);
    EXPECT_EQ(r.b.dma.get32(kTx + 32), 100u << 16 | 0x0001);
    // The underrun bit acknowledged earlier has not come back; completion is set because the last
    // frame asked for it.
    EXPECT_EQ(r.rd(0x04) & 0x120, 0x20u);
}

TEST(EpicNic, KeysAreChecked) {
    const struct {
        const char* text;
        const char* says;  // nullptr: accepted
    } cases[] = {
        {"epic,product=7", "product"},
        {"epic,tx-underrun@0", "1 or more"},
        {"epic,tx-underrun@3=1", "no value"},
        {"epic,target-abort@2=5", "no value"},
        {"epic,collisions@2", "1 to 15"},
        {"epic,collisions@2=16", "1 to 15"},
        {"epic,collisions@0=3", "1 or more"},
        {"epic,tx-underrun@4,collisions@2=15,target-abort@9", nullptr},
    };
    for (const auto& c : cases) {
        ModelBuses<RamDma> b;
        NicSpec s;
        std::string err;
        // The general parser has to accept every row, even the wrong ones. It is the model's
        // create() that checks the keys and gives the message.
        ASSERT_TRUE(parse_nic_spec(c.text, 0, s, err)) << c.text << ": " << err;
        auto be = open_net_backend(s.net, err);
        ASSERT_TRUE(be) << err;
        NetPort port(s, std::move(be), nullptr);
        // Declared after the buses and the port, so it is destroyed before them.
        std::unique_ptr<Device> board = epic_nic_model().create(b.ctx, nic_model_args(s), port, err);
        if (c.says == nullptr) {
            EXPECT_TRUE(board) << c.text << ": " << err;
            continue;
        }
        EXPECT_FALSE(board) << c.text;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.text << ": " << err;
    }
}

}  // namespace
}  // namespace emu
