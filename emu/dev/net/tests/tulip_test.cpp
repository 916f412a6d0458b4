// The tulip model driven through its registers as a driver drives it:
// reset timing, transmit rings and chains, receive spread over
// descriptors with FCS-inclusive lengths, setup-frame filters, the fault
// injections, the serial ROM through CSR9 and the identification of every
// chip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <cstdio>
#include <vector>

#include "board/nic/nic_registry.h"
#include "dev/net/mii_phy.h"
#include "dev/net/net_backend.h"
#include "dev/net/tests/nic_port.h"
#include "dev/net/tulip.h"
#include "dev/net/vcd_writer.h"
#include "dev/tests/model_buses.h"

namespace emu {
namespace {

constexpr uint32_t kRam = 0x100000, kRamSize = 0x40000;
// Each area has room to itself: the descriptors of both rings and the 192-byte setup frame end
// well before the buffers, which the tests place 0x800 apart.
constexpr uint32_t kTxRing = kRam, kRxRing = kRam + 0x1000, kBufs = kRam + 0x4000, kSetup = kRam + 0x3000;

using RamDma = RamDmaAt<kRam, kRamSize>;

// The far end: what the chip sent, and a cable partner.
struct TestWire : TulipWire {
    std::vector<std::vector<uint8_t>> sent;
    Clock* clock = nullptr;
    Partner far;
    bool carrier = true;
    uint64_t send(const uint8_t* f, size_t n, bool& carried) override {
        // The frame is recorded whether or not there is a carrier; the flag is how the model
        // learns of a missing one.
        carried = carrier;
        sent.emplace_back(f, f + n);
        return clock->now() + Clock::us_to_cycles(2);
    }
    // Returned by value at each call, so a test can change far between two negotiations.
    Partner partner() override { return far; }
};

// An independent CRC-32 (table-driven, as zlib computes it) for the test's
// own predictions.
uint32_t zlib_crc32(const uint8_t* p, size_t n) {
    static uint32_t table[256];
    // Entry 1 is nonzero once the table is built, so it serves as the mark; entry 0 could not,
    // being 0 for good.
    if (!table[1])
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
    // The result is complemented at the end. Filter tests that need the plain CRC register undo
    // this with another ~.
    return ~c;
}

// Byte i is seed + 7 * i, apart from the destination in the first six. Frames with different seeds
// can thus be told apart from byte 6 on. The length must be at least 6.
std::vector<uint8_t> frame(size_t len, uint8_t seed, const uint8_t* dst = nullptr) {
    std::vector<uint8_t> f(len);
    for (size_t i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(seed + i * 7);
    const uint8_t def[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};
    std::memcpy(f.data(), dst ? dst : def, 6);
    return f;
}

// Puts one chip on its own PCI bus, RAM and clock. The model is declared after the buses, the wire
// and the ROM image it is built from, so it is destroyed first.
struct Rig {
    ModelBuses<RamDma> b;
    TestWire wire;
    std::vector<uint16_t> rom;
    std::unique_ptr<Tulip> t;
    uint16_t io = 0;

    explicit Rig(const char* chip = "21143", Tulip::Options o = {}, bool broken = false) {
        wire.clock = &b.clock;
        const TulipChipInfo* c = find_tulip_chip(chip);
        EXPECT_NE(c, nullptr) << chip;
        // A revision of 0 in the options means none was given, and the chip table's own is used.
        if (!o.revision) o.revision = c->revision;
        // Fills rom and returns the number of address bits of that ROM, which the model needs to
        // decode read commands. The image names one controller at device 8, the device number
        // registered below.
        const unsigned bits = tulip_default_rom(*c, o.mac, 8, 1, rom);
        t = std::make_unique<Tulip>(b.ctx, *c, o, rom, bits, broken, wire);
        EXPECT_TRUE(b.pci.add(8, 0, t.get()));
        t->reset();
        b.pci.firmware_configure();
        // The I/O base is taken after the firmware step, as every later register access is
        // relative to it.
        io = static_cast<uint16_t>(t->bar_base(0));
    }
    uint32_t csr(unsigned n) {
        uint32_t v = 0;
        // Register n sits at n shifted by the chip's spacing: with a shift of 3, CSR5 is at 0x28;
        // with a shift of 2, at 0x14.
        EXPECT_TRUE(b.pci.io_read(static_cast<uint16_t>(io + (n << t->regshift())), 4, v));
        return v;
    }
    void set(unsigned n, uint32_t v) { b.pci.io_write(static_cast<uint16_t>(io + (n << t->regshift())), 4, v); }
    // Time passes in steps, so that events scheduled by events fire in time.
    void wait_us(uint64_t us) { b.step_us(us); }
    void chip_reset() {
        set(0, 1);
        wait_us(20);
    }
    // A transmit descriptor at ring index i.
    void txd(uint32_t ring, unsigned i, uint32_t status, uint32_t control, uint32_t buf, uint32_t next = 0) {
        // Descriptors are four 32-bit words, 16 bytes in all. The layout is the same for both
        // directions, so rx_ring() writes its descriptors through here too.
        const uint32_t a = ring + 16 * i;
        b.dma.put32(a, status);
        b.dma.put32(a + 4, control);
        b.dma.put32(a + 8, buf);
        b.dma.put32(a + 12, next);
    }
    // Receive ring of n descriptors, each with a buffer of `size` bytes.
    void rx_ring(unsigned n, uint32_t size, bool chain = false) {
        for (unsigned i = 0; i < n; ++i) {
            const uint32_t next = kRxRing + 16 * ((i + 1) % n);
            // A chained descriptor says that its fourth word is the next address. In ring mode the
            // chip steps to the following 16 bytes, and the last descriptor carries the
            // end-of-ring bit that sends it back to the start.
            uint32_t ctl = size | (chain ? 0x01000000u : (i == n - 1 ? 0x02000000u : 0));
            // The top status bit gives the descriptor to the chip. The buffers are 0x800 apart, so
            // size must not exceed that.
            txd(kRxRing, i, 0x80000000u, ctl, kBufs + 0x800 * i, next);
        }
        set(3, kRxRing);
    }
    // 0x2000 runs the transmitter and 0x2 the receiver; the ring addresses must be loaded
    // beforehand.
    void start(uint32_t extra = 0) { set(6, 0x2002 | extra); }
    // Loads a setup frame; `type` is the filter-type control bits.
    void setup(const std::vector<uint8_t>& frame192, uint32_t type) {
        b.dma.put(kSetup, frame192);
        // The setup frame goes through the transmit ring as a single descriptor with the setup bit
        // 0x08000000 and the end-of-ring bit. It reuses descriptor 0, so a test that sends
        // afterwards must fill the ring again.
        txd(kTxRing, 0, 0x80000000u, 0x88000000u | 0x02000000u | type | 192, kSetup);
        set(4, kTxRing);
        start();
        set(1, 1);
        // Gives the chip time to fetch the frame and install the filter before the caller goes on.
        wait_us(10);
    }
};

TEST(Tulip, SoftwareResetTakesTimeAndSomeChipsHoldIt) {
    struct Case {
        const char* chip;
        // Whether the reset bit stays set until the driver itself writes 0.
        bool held;
    };
    for (const Case& c : {Case{"21143", false}, Case{"dm9102a", false}, Case{"ax88140", true}, Case{"rs7112", true}}) {
        SCOPED_TRACE(c.chip);
        Rig r(c.chip);
        // Something nonzero has to be there first, or the check that the reset clears the enables
        // would prove nothing.
        r.set(7, 0x1a3ef);
        r.set(0, 1);
        EXPECT_EQ(r.csr(0) & 1, 1u) << "the reset is under way";
        EXPECT_EQ(r.csr(7), 0u) << "the reset cleared the interrupt enables";
        r.wait_us(Tulip::kResetUs + 1);
        EXPECT_EQ(r.csr(0) & 1, c.held ? 1u : 0u);
        // The chips that hold the bit need this write to leave reset; for the others it changes
        // nothing in that bit.
        r.set(0, 0);
        EXPECT_EQ(r.csr(0) & 1, 0u);
        EXPECT_EQ(r.csr(5) & 0x3e0000, 0u) << "both processes stopped";
    }
}

// Transmit through a ring with a wrap, and through a chain; a frame over
// two descriptors; completion interrupts only where asked.
TEST(Tulip, TransmitRingAndChainMoveFramesToTheWire) {
    for (bool chain : {false, true}) {
        SCOPED_TRACE(chain ? "chain" : "ring");
        Rig r;
        r.set(7, 0x1a3ef);
        const unsigned n = 4;
        const uint32_t link = chain ? 0x01000000u : 0;
        // Five frames over a ring of four: frame 2 takes descriptors 2-3,
        // then the ring wraps.
        std::vector<std::vector<uint8_t>> want = {frame(100, 1), frame(42, 2), frame(1514, 3)};
        r.b.dma.put(kBufs, want[0]);
        r.b.dma.put(kBufs + 0x800, want[1]);
        r.b.dma.put(kBufs + 0x1000, want[2]);
        auto next = [&](unsigned i) { return kTxRing + 16 * ((i + 1) % n); };
        // In chain mode no descriptor ends the ring, because the link of the last one already
        // leads back to the first.
        auto er = [&](unsigned i) { return !chain && i == n - 1 ? 0x02000000u : 0; };
        r.txd(kTxRing, 0, 0x80000000u, 0x60000000u | link | 100, kBufs, next(0));
        r.txd(kTxRing, 1, 0x80000000u, 0x60000000u | link | 42, kBufs + 0x800, next(1));
        // First segment without the last-segment bit; the frame goes on in descriptor 3, where
        // 1000 + 514 bytes complete the 1514.
        r.txd(kTxRing, 2, 0x80000000u, 0x20000000u | link | er(2) | 1000, kBufs + 0x1000, next(2));
        r.txd(kTxRing, 3, 0x80000000u, 0xc0000000u | link | er(3) | 514, kBufs + 0x1000 + 1000, next(3));
        // The ring address is loaded before CSR6 starts the transmitter, which begins fetching
        // there.
        r.set(4, kTxRing);
        r.set(6, 0x2000);
        r.wait_us(100);
        ASSERT_EQ(r.wire.sent.size(), 3u);
        std::vector<uint8_t> padded = want[1];
        // The 42-byte frame is filled with zeros to 60, the least an Ethernet frame has without
        // its FCS.
        padded.resize(60, 0);
        EXPECT_EQ(r.wire.sent[0], want[0]);
        EXPECT_EQ(r.wire.sent[1], padded) << "short frames leave padded";
        EXPECT_EQ(r.wire.sent[2], want[2]);
        for (unsigned i = 0; i < n; ++i) EXPECT_EQ(r.b.dma.get32(kTxRing + 16 * i) & 0x80000000u, 0u) << i;
        EXPECT_EQ(r.csr(5) & 0x1, 1u) << "the last descriptor asked for an interrupt";
        // After descriptor 3 the chip is back at descriptor 0, whose owner bit it cleared itself
        // when the first frame was done.
        EXPECT_EQ((r.csr(5) >> 20) & 7, 6u) << "suspended at a descriptor it does not own";
        EXPECT_TRUE(r.t->intx());
        // The wrap: descriptor 0 again.
        r.set(5, 0x1ffff);
        r.txd(kTxRing, 0, 0x80000000u, 0x60000000u | link | 64, kBufs, next(0));
        // A suspended transmitter does not notice the new owner bit by itself; this write to CSR1
        // tells it to look again.
        r.set(1, 1);
        r.wait_us(100);
        ASSERT_EQ(r.wire.sent.size(), 4u);
        EXPECT_EQ(r.csr(5) & 0x1, 0u) << "no interrupt was asked for";
    }
}

// Received frames carry their FCS in the length and span descriptors.
TEST(Tulip, ReceiveSpreadsOverDescriptorsWithFcsInTheLength) {
    for (bool chain : {false, true}) {
        SCOPED_TRACE(chain ? "chain" : "ring");
        Rig r;
        r.rx_ring(8, 128, chain);
        // 0x40 is promiscuous mode, so no setup frame is needed before receiving.
        r.start(0x40);
        r.set(7, 0x1a3ef);
        const std::vector<uint8_t> big = frame(300, 9), small = frame(40, 4);
        r.t->receive(big.data(), big.size());
        r.t->receive(small.data(), small.size());
        // 304 bytes over 128-byte buffers: three descriptors.
        const uint32_t s0 = r.b.dma.get32(kRxRing), s1 = r.b.dma.get32(kRxRing + 16), s2 = r.b.dma.get32(kRxRing + 32);
        // Of the bits kept by the mask, 0x200 marks the first descriptor of a frame, 0x100 the
        // last, and the top one would mean the chip still owns it.
        EXPECT_EQ(s0 & 0x80000300u, 0x200u) << std::hex << s0;
        EXPECT_EQ(s1 & 0x80000300u, 0u) << std::hex << s1;
        EXPECT_EQ(s2 & 0x80000300u, 0x100u) << std::hex << s2;
        // The length is taken from the last descriptor and covers the whole frame, not the part in
        // that buffer.
        EXPECT_EQ((s2 >> 16) & 0x3fff, 304u);
        std::vector<uint8_t> got = r.b.dma.get(kBufs, 128);
        for (uint32_t i = 1; i < 3; ++i) {
            // The third buffer holds what is left over: 304 - 2 * 128 = 48 bytes, the last 4 being
            // the FCS.
            const auto part = r.b.dma.get(kBufs + 0x800 * i, i == 2 ? 48 : 128);
            got.insert(got.end(), part.begin(), part.end());
        }
        ASSERT_EQ(got.size(), 304u);
        EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin()));
        // The FCS is stored low byte first, directly after the data, so it can be compared with
        // the CRC as one number.
        const uint32_t fcs = got[300] | got[301] << 8 | got[302] << 16 | uint32_t(got[303]) << 24;
        EXPECT_EQ(fcs, zlib_crc32(big.data(), big.size()));
        // The short frame: padded to 60, 64 with its FCS, in one descriptor.
        const uint32_t s3 = r.b.dma.get32(kRxRing + 48);
        EXPECT_EQ(s3 & 0x80000300u, 0x300u);
        EXPECT_EQ((s3 >> 16) & 0x3fff, 64u);
        EXPECT_EQ(r.csr(5) & 0x40, 0x40u);
        EXPECT_TRUE(r.t->intx());
    }
}

// Big-endian descriptors and buffers (CSR0 0x100000 and 0x80).
TEST(Tulip, BigEndianDescriptorsAndBuffers) {
    Rig r;
    r.set(0, 0x100080);
    auto be32 = [&](uint32_t a, uint32_t v) {
        // Written byte by byte into the RAM, highest byte first, because put32() is what the
        // little-endian tests use for their descriptors.
        for (int i = 0; i < 4; ++i) r.b.dma.mem[a - kRam + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    const auto f = frame(64, 7);
    std::vector<uint8_t> swapped(f.size());
    // i ^ 3 reverses the bytes inside each 32-bit word: byte 0 goes to address 3 and byte 5 to
    // address 6. The frame length must be a multiple of 4 for this to stay inside the vector.
    for (size_t i = 0; i < f.size(); ++i) swapped[i ^ 3] = f[i];
    r.b.dma.put(kBufs, swapped);
    be32(kTxRing, 0x80000000u);
    // First and last segment in one descriptor, which also ends the ring, so no fourth word is
    // needed.
    be32(kTxRing + 4, 0x62000000u | 64);
    be32(kTxRing + 8, kBufs);
    r.set(4, kTxRing);
    r.set(6, 0x2000);
    r.wait_us(50);
    ASSERT_EQ(r.wire.sent.size(), 1u);
    EXPECT_EQ(r.wire.sent[0], f);
}

TEST(Tulip, FullRingCountsMissedFramesUntilDescriptorsReturn) {
    Rig r;
    r.rx_ring(2, 2044);
    r.start(0x40);
    const auto f = frame(100, 1);
    // Two frames fill the two descriptors and the other three find none free, hence the 3 in CSR8.
    for (int i = 0; i < 5; ++i) r.t->receive(f.data(), f.size());
    EXPECT_EQ(r.csr(5) & 0x80, 0x80u) << "receive buffer unavailable";
    EXPECT_EQ((r.csr(5) >> 17) & 7, 4u) << "receive process suspended";
    EXPECT_EQ(r.csr(8), 3u);
    EXPECT_EQ(r.csr(8), 0u) << "the counter clears when read";
    // The driver hands the first descriptor back and polls.
    r.b.dma.put32(kRxRing, 0x80000000u);
    // Returning the descriptor alone leaves the receiver suspended; writing CSR2 makes it look at
    // the ring again.
    r.set(2, 1);
    r.t->receive(f.data(), f.size());
    EXPECT_EQ(r.b.dma.get32(kRxRing) & 0x80000000u, 0u);
    EXPECT_EQ(r.csr(8), 0u);
}

// A setup frame of perfect entries, of hash bits, and promiscuous mode.
TEST(Tulip, SetupFrameBecomesTheReceiveFilter) {
    const uint8_t station[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};
    const uint8_t joined[6] = {0x01, 0x00, 0x5e, 0x90, 0x10, 0x01};
    const uint8_t other[6] = {0x01, 0x00, 0x5e, 0x90, 0x10, 0x02};
    const uint8_t foreign[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x99};
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // An address takes three 32-bit words with two bytes in the low half of each. The argument
    // counts words, so entry e begins at word 3 * e, and sixteen entries fill the 192 bytes.
    auto put_addr = [](std::vector<uint8_t>& f, unsigned word, const uint8_t* a) {
        for (unsigned k = 0; k < 3; ++k) {
            f[4 * (word + k)] = a[2 * k];
            f[4 * (word + k) + 1] = a[2 * k + 1];
        }
    };
    auto hash_bit = [](std::vector<uint8_t>& f, const uint8_t* a) {
        // The index is the low nine bits of the uncomplemented CRC, one of 512 filter bits.
        const unsigned h = ~zlib_crc32(a, 6) & 0x1ff;
        // The low half of each 32-bit word holds 16 filter bits. Index 299 is word 18, bit 11,
        // which is bit 3 of byte 73.
        f[4 * (h >> 4) + ((h & 15) >> 3)] |= static_cast<uint8_t>(1u << (h & 7));
    };
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t opmode;
        // Whether a frame to each of the five destinations must be received, in the order of the
        // dsts array below.
        bool station, joined, other, foreign, bcast;
    };
    // The inverse row loads the same list as the perfect row and must give the opposite answer for
    // every destination. With all multicast on, the broadcast address passes too, being a group
    // address.
    const Case cases[] = {
        {"perfect", 0, 0, true, true, false, false, true},
        {"hash", 0x00400000, 0, true, true, false, false, true},
        {"hash only", 0x10400000, 0, true, true, false, false, true},
        {"inverse", 0x10000000, 0, false, false, true, true, false},
        {"promiscuous", 0, 0x40, true, true, true, true, true},
        {"all multicast", 0, 0x80, true, true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        std::vector<uint8_t> f(192, 0);
        if (c.type & 0x00400000) {
            hash_bit(f, joined);
            hash_bit(f, bcast);
            // In hash-only filtering the station must be hashed as well. Otherwise it goes in
            // whole at word 39, byte 156, beyond the 128 bytes of the hash table.
            if (c.type & 0x10000000) hash_bit(f, station);
            else put_addr(f, 39, station);
        } else {
            put_addr(f, 0, joined);
            put_addr(f, 3, bcast);
            // The unused entries repeat the station address, so that none of the sixteen is left
            // holding address zero.
            for (unsigned e = 2; e < 16; ++e) put_addr(f, 3 * e, station);
        }
        r.setup(f, c.type);
        EXPECT_EQ(r.b.dma.get32(kTxRing) & 0x80000000u, 0u) << "the setup descriptor completed";
        EXPECT_TRUE(r.wire.sent.empty()) << "a setup frame does not go on the wire";
        r.rx_ring(8, 2044);
        // Rewrites CSR6 with the mode bits of this case, after the filter is loaded and the
        // receive ring is ready.
        r.start(c.opmode);
        const uint8_t* dsts[] = {station, joined, other, foreign, bcast};
        const bool want[] = {c.station, c.joined, c.other, c.foreign, c.bcast};
        for (int i = 0; i < 5; ++i) {
            // The counter is compared before and after each frame, so one wrong verdict does not
            // spoil the checks that follow.
            const uint64_t before = r.t->frames_received();
            const auto fr = frame(80, 1, dsts[i]);
            r.t->receive(fr.data(), fr.size());
            EXPECT_EQ(r.t->frames_received() - before, want[i] ? 1u : 0u) << "destination " << i;
        }
    }
}

TEST(Tulip, UnderrunFaultStopsTheFrameAndTheProcessUntilRestarted) {
    Tulip::Options o;
    // The fault is aimed at the second frame, so the first shows normal sending and the third
    // shows the restart.
    o.faults.push_back({Tulip::Fault::TxUnderrun, 2, 0});
    Rig r("21143", o);
    for (unsigned i = 0; i < 3; ++i) {
        r.b.dma.put(kBufs + 0x800 * i, frame(100, static_cast<uint8_t>(i)));
        r.txd(kTxRing, i, 0x80000000u, 0xe0000000u | (i == 3 ? 0x02000000u : 0) | 100, kBufs + 0x800 * i);
    }
    r.set(4, kTxRing);
    r.set(6, 0x2000);
    r.wait_us(100);
    // The transmitter stops at the failed frame: the third is ready in the ring but must not leave
    // yet.
    EXPECT_EQ(r.wire.sent.size(), 1u);
    EXPECT_EQ(r.b.dma.get32(kTxRing + 16), 0x8002u) << "error summary and underflow";
    EXPECT_EQ(r.csr(5) & 0x20, 0x20u);
    // The driver idles the transmitter, raises the threshold and restarts.
    r.set(6, 0);
    EXPECT_EQ(r.csr(5) & 0x2, 0x2u) << "transmit process stopped";
    // The restart carries on after the failed descriptor without a new write to CSR4.
    r.set(6, 0x2000 | 0x4000);
    r.wait_us(100);
    ASSERT_EQ(r.wire.sent.size(), 2u);
    // Byte 6 is the first that depends on the seed: 2 + 42 = 44 here, where the failed frame has
    // 43.
    EXPECT_EQ(r.wire.sent[1][6], frame(100, 2)[6]) << "the frame after the failed one";
}

TEST(Tulip, NoCarrierShowsInTheTransmitStatusOnlyAtHalfDuplex) {
    for (bool fdx : {false, true}) {
        Rig r;
        r.wire.carrier = false;
        r.b.dma.put(kBufs, frame(100, 1));
        r.txd(kTxRing, 0, 0x80000000u, 0xe2000000u | 100, kBufs);
        r.set(4, kTxRing);
        // 0x200 selects full duplex, where carrier is not sensed during sending, so the same loss
        // leaves the status at 0.
        r.set(6, 0x2000 | (fdx ? 0x200 : 0));
        r.wait_us(50);
        EXPECT_EQ(r.b.dma.get32(kTxRing), fdx ? 0u : 0x8c00u) << fdx;
    }
}

TEST(Tulip, MasterAbortIsAFatalBusErrorUntilReset) {
    Tulip::Options o;
    // Makes the first bus access fail, before any frame data has reached the wire.
    o.faults.push_back({Tulip::Fault::MasterAbort, 1, 0});
    Rig r("21143", o);
    r.set(7, 0x1a3ef);
    r.b.dma.put(kBufs, frame(100, 1));
    r.txd(kTxRing, 0, 0x80000000u, 0xe2000000u | 100, kBufs);
    r.set(4, kTxRing);
    r.set(6, 0x2002);
    r.wait_us(100);
    const uint32_t s = r.csr(5);
    EXPECT_EQ(s & 0x2000, 0x2000u);
    EXPECT_EQ(s & 0x3800000, 0x800000u) << "error code: master abort";
    EXPECT_EQ(s & 0x102, 0u) << "no process-stopped bits: the bus error is what the driver must see";
    // The bus records the abort as well, in the PCI status word at offset 0x06 of configuration
    // space.
    EXPECT_EQ(r.b.pci.config_read(0, 8, 0, 0x06, 2) & 0x2000, 0x2000u) << "PCI status: received master abort";
    EXPECT_TRUE(r.wire.sent.empty());
    EXPECT_TRUE(r.t->intx());
    // A DMA outside memory aborts the same way.
    Rig q;
    // The descriptor itself is good, but its buffer address 0x7000000 lies far outside the RAM,
    // which ends at 0x140000.
    q.txd(kTxRing, 0, 0x80000000u, 0xe2000000u | 100, 0x7000000);
    q.set(4, kTxRing);
    q.set(6, 0x2000);
    q.wait_us(100);
    EXPECT_EQ(q.csr(5) & 0x3802000, 0x802000u);
    // The software reset has to clear both the error bit and its code.
    q.chip_reset();
    EXPECT_EQ(q.csr(5) & 0x3802000, 0u);
}

TEST(Tulip, BadLengthFaultReportsTheGivenLength) {
    Tulip::Options o;
    // The second and third frames get false lengths; the first stays true at 100 + 4 = 104, which
    // shows that the fault hits just the chosen frames. 0x3fff is the largest value the field can
    // hold.
    o.faults.push_back({Tulip::Fault::RxBadLength, 2, 3});
    o.faults.push_back({Tulip::Fault::RxBadLength, 3, 0x3fff});
    Rig r("21143", o);
    r.rx_ring(4, 2044);
    r.start(0x40);
    const auto f = frame(100, 1);
    for (int i = 0; i < 3; ++i) r.t->receive(f.data(), f.size());
    EXPECT_EQ((r.b.dma.get32(kRxRing) >> 16) & 0x3fff, 104u);
    EXPECT_EQ((r.b.dma.get32(kRxRing + 16) >> 16) & 0x3fff, 3u);
    EXPECT_EQ((r.b.dma.get32(kRxRing + 32) >> 16) & 0x3fff, 0x3fffu);
}

// The driver's ROM read: idle, size probe, then every word.
struct SromReader {
    // Borrowed from the test, so the rig must outlive the reader.
    Rig& r;
    // Each level is held for 2 us after the write, and that also moves the clock on, as a driver's
    // delays would.
    void w(uint32_t v) {
        r.set(9, v);
        r.wait_us(2);
    }
    // Presents the bit, raises the ROM clock (0x2) and lowers it again with the data unchanged. In
    // 0x4801 the lowest bit keeps the chip selected for the whole command.
    void bit_in(bool b) {
        const uint32_t v = 0x4801 | (b ? 0x4 : 0);
        w(v);
        w(v | 0x2);
        w(v);
    }
    // The data line, 0x8, is read while the clock is high and before it falls, since the next
    // pulse moves the ROM on.
    bool bit_out() {
        w(0x4803);
        const bool b = (r.csr(9) & 0x8) != 0;
        w(0x4801);
        return b;
    }
    // Runs 32 clocks with the data line low and then drops the select, so a command left half done
    // by earlier code is finished or abandoned before a new one starts.
    void idle() {
        for (uint32_t v : {0x800u, 0x4800u, 0x4801u, 0x4803u}) w(v);
        for (int i = 0; i < 32; ++i) {
            w(0x4801);
            w(0x4803);
        }
        for (uint32_t v : {0x4801u, 0x4800u, 0u}) w(v);
    }
    // Finds the address width without knowing it. After the read opcode it clocks zero address
    // bits until the ROM pulls its data line low, which it does at the last one: the sixth for a
    // 93C46, the eighth for a 93C66. The result is -1 if that has not happened after 12.
    int probe() {
        w(0x800);
        w(0x4800);
        w(0x4801);
        bit_in(1);
        bit_in(1);
        bit_in(0);
        int found = -1;
        for (int x = 1; x <= 12; ++x) {
            w(0x4801);
            w(0x4803);
            if (!(r.csr(9) & 0x8)) {
                found = x;
                break;
            }
            w(0x4801);
        }
        // Dropping the select ends the command, so the word that was about to come out is never
        // clocked.
        w(0x4800);
        w(0);
        return found;
    }
    std::vector<uint16_t> read(int bits) {
        std::vector<uint16_t> out;
        w(0x800);
        w(0x4800);
        // Every word gets a full command of its own, with the select dropped in between, so no use
        // is made of sequential reading. A width of 6 gives 64 words, 8 gives 256.
        for (unsigned a = 0; a < (1u << bits); ++a) {
            w(0x4801);
            bit_in(1);
            bit_in(1);
            bit_in(0);
            // The address goes out from its top bit, in exactly as many bits as the probe found;
            // one too few or too many would misplace the data.
            for (int k = bits - 1; k >= 0; --k) bit_in((a >> k) & 1);
            uint16_t v = 0;
            for (int k = 0; k < 16; ++k) v = static_cast<uint16_t>(v << 1 | bit_out());
            out.push_back(v);
            w(0x4800);
        }
        w(0);
        return out;
    }
};

TEST(Tulip, SerialRomReadsThroughCsr9For93C46And93C66) {
    for (const char* chip : {"21143", "rs7112"}) {
        SCOPED_TRACE(chip);
        Rig r(chip);
        SromReader s{r};
        s.idle();
        const int bits = s.probe();
        EXPECT_EQ(bits, std::string(chip) == "rs7112" ? 8 : 6);
        // Has to stop the test here, because read() shifts by this number and a shift by -1 is
        // undefined.
        ASSERT_GT(bits, 0);
        // Equality covers the size as well, so a wrong width fails even where the words agree.
        EXPECT_EQ(s.read(bits), r.rom);
    }
}

TEST(Tulip, BrokenRomNeverAnswersTheProbe) {
    // The third argument marks the ROM as broken: its data line then stays high through all the
    // clocks of the probe.
    Rig r("21143", {}, true);
    SromReader s{r};
    s.idle();
    EXPECT_EQ(s.probe(), -1);
}

TEST(Tulip, DefaultIsvRomHasItsChecksumAndAnMiiBlock) {
    Rig r("21143");
    std::vector<uint8_t> b;
    // The ROM words are unpacked low byte first to get the byte offsets that the format is
    // described in.
    for (uint16_t w : r.rom) {
        b.push_back(static_cast<uint8_t>(w));
        b.push_back(static_cast<uint8_t>(w >> 8));
    }
    ASSERT_EQ(b.size(), 128u);
    // The last two of the 128 bytes hold the low half of the CRC-32 of the 126 before them, low
    // byte first.
    EXPECT_EQ(b[126] | b[127] << 8, zlib_crc32(b.data(), 126) & 0xffff);
    EXPECT_EQ(b[19], 1) << "one controller";
    EXPECT_EQ(b[26], 8) << "at device 8";
    // Bytes 27 and 28 give the offset of the controller's own description; the checks after this
    // are relative to it.
    const unsigned leaf = b[27] | b[28] << 8;
    EXPECT_EQ(b[leaf + 2], 1) << "one block";
    EXPECT_EQ(b[leaf + 3] & 0x80, 0x80) << "extended";
    EXPECT_EQ(b[leaf + 4], 3) << "MII on the SIA port";
    EXPECT_EQ(b[leaf + 5], 0) << "the first PHY found";
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 20, b.begin() + 26),
              (std::vector<uint8_t>{0x00, 0x00, 0x5e, 0x00, 0x53, 0x01}));
}

TEST(Tulip, AddressRomOfThe21040GivesItsBytesInTurn) {
    Rig r("21040");
    // Any write to CSR9 puts the byte pointer back to the start, so the 32 reads begin at byte 0.
    r.set(9, 0);
    std::vector<uint8_t> b;
    for (int i = 0; i < 32; ++i) {
        const uint32_t v = r.csr(9);
        // The top bit would mean that the byte is not ready yet.
        EXPECT_EQ(v & 0x80000000u, 0u);
        b.push_back(static_cast<uint8_t>(v));
    }
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 6), (std::vector<uint8_t>{0, 0, 0x5e, 0, 0x53, 1}));
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + 8, b.begin() + 16));
    // The second eight bytes are the first eight in reverse; the third eight repeat the first, and
    // the last eight are a fixed test pattern.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(b[8 + i], b[7 - i]);
    const uint8_t pat[8] = {0xff, 0x00, 0x55, 0xaa, 0xff, 0x00, 0x55, 0xaa};
    EXPECT_TRUE(std::equal(pat, pat + 8, b.begin() + 24));
    r.set(9, 0);
    EXPECT_EQ(r.csr(9) & 0xff, 0u) << "a write resets the pointer";
}

// Identification of every chip= product, and where its registers sit.
TEST(Tulip, EveryChipAnswersWithItsIdsAndRegisterSpacing) {
    for (const TulipChipInfo& c : tulip_chips()) {
        SCOPED_TRACE(c.name);
        Tulip::Options o;
        o.subsys = 0x00141376;
        Rig r(c.name, o);
        // One 32-bit read covers both numbers: the vendor in the low half, the device in the upper
        // one.
        EXPECT_EQ(r.b.pci.config_read(0, 8, 0, 0, 4), uint32_t(c.device) << 16 | c.vendor);
        // The class code for an Ethernet controller fills the upper three bytes and the revision
        // the lowest.
        EXPECT_EQ(r.b.pci.config_read(0, 8, 0, 8, 4), 0x02000000u | c.revision);
        EXPECT_EQ(r.b.pci.config_read(0, 8, 0, 0x2c, 4), 0x00141376u);
        EXPECT_EQ(r.b.pci.config_read(0, 8, 0, 0x80, 4), c.cfg80);
        EXPECT_EQ(r.t->bar_kind(0), PciFunction::BarKind::Io);
        EXPECT_EQ(r.t->bar_kind(1), PciFunction::BarKind::Mem32);
        // The interrupt enables read back at CSR7 of the chip's spacing.
        r.set(7, 0x1a3ef);
        // A value that survives the round trip shows that CSR7 is a real register at this spacing;
        // the next check fixes the spacing itself at 4 bytes for the 89c840f and 8 for the rest.
        EXPECT_EQ(r.csr(7), 0x1a3efu);
        EXPECT_EQ(r.t->regshift(), std::string(c.name).find("89c840f") != std::string::npos ? 2u : 3u);
    }
    // The revision and the ADMtek identification pick the variant.
    struct Want {
        const char* chip;
        uint8_t code;
    };
    for (const Want& w : {Want{"21140a", 5}, Want{"21143", 7}, Want{"21142", 6}, Want{"an983", 21}, Want{"an985", 22},
                          Want{"mx98725", 16}, Want{"dm9102a", 19}, Want{"ax88141", 24}}) {
        Rig r(w.chip);
        EXPECT_EQ(r.t->code(), w.code) << w.chip;
    }
}

TEST(Tulip, SleepBitsKeepTheRegistersAwayUntilCleared) {
    Tulip::Options o;
    o.sleep = true;
    Rig r("21143", o);
    EXPECT_EQ(r.b.pci.config_read(0, 8, 0, 0x40, 4), 0xc0000000u);
    // While the sleep bits are set the registers do not answer and read as all ones.
    EXPECT_EQ(r.csr(6), 0xffffffffu);
    // Configuration space stays reachable during sleep, so clearing the register there is the way
    // to wake the chip.
    r.b.pci.config_write(0, 8, 0, 0x40, 4, 0);
    EXPECT_EQ(r.csr(6), 0u);
}

// The 21143's own negotiation through the SIA registers, without a PHY.
TEST(Tulip, SiaNegotiationReportsThePartner) {
    Rig r("21143");
    r.wire.far.abilities = 0x0a0;  // 10baseT and 100baseTX
    // The transceiver is held in reset with CSR13 at 0 while CSR14 is set up, and released
    // afterwards.
    r.set(13, 0);
    r.set(14, 0xffbf | 0x10000 | 0x40);
    r.set(13, 1);
    // Restarts negotiation; the state field in bits 12 to 14 goes to 1 at once and reaches 5 when
    // it is complete.
    r.set(12, 0x1000);
    EXPECT_EQ((r.csr(12) >> 12) & 7, 1u);
    r.wait_us(Tulip::kNwayMs * 1000 + 1);
    const uint32_t s = r.csr(12);
    EXPECT_EQ((s >> 12) & 7, 5u);
    EXPECT_EQ(s & 0x8000, 0x8000u);
    // The upper half of CSR12 returns the partner's ability word just as the wire gave it.
    EXPECT_EQ(s >> 16, 0x0a0u);
    EXPECT_EQ(s & 0x6, 0x4u) << "100 Mb/s link, no 10 Mb/s link";
    // A partner that does not negotiate: parallel detection at 10 Mb/s.
    r.wire.far = {0x020, false, true};
    r.set(12, 0x1000);
    r.wait_us(Tulip::kNwayMs * 1000 + 1);
    // The two low bits are link-fail bits, so 0x2 alone means no 100 Mb/s link but a good one at
    // 10. Bit 0x8000 must be clear, as the partner did not negotiate.
    EXPECT_EQ(r.csr(12) & 0x8006, 0x2u);
}

TEST(Tulip, PnicRegistersReadTheEepromAndNegotiate) {
    Rig r("82c169");
    std::vector<uint8_t> mac;
    for (unsigned w = 0; w < 3; ++w) {
        // 0x600 is the read command 110 above an 8-bit word address. The command goes into CSR19,
        // but its result and the busy bit are read from CSR9.
        r.set(19, 0x600 | w);
        EXPECT_EQ(r.csr(9) & 0x80000000u, 0x80000000u) << "busy at first";
        r.wait_us(Tulip::kPnicRomUs + 1);
        const uint32_t v = r.csr(9);
        // This chip's ROM words have the earlier address byte in the upper half, so that one is
        // taken first.
        mac.push_back(static_cast<uint8_t>(v >> 8));
        mac.push_back(static_cast<uint8_t>(v));
    }
    EXPECT_EQ(mac, (std::vector<uint8_t>{0, 0, 0x5e, 0, 0x53, 1}));
    // No PHY behind the MII port: the read answers all ones.
    r.set(20, 0x60000000u | 0x20000 | 1 << 23 | 1 << 18);
    EXPECT_EQ(r.csr(20) & 0x80000000u, 0x80000000u);
    r.wait_us(Tulip::kPnicMiiUs + 1);
    // The mask keeps the busy bit and the data: not busy any more, and all sixteen data bits high.
    EXPECT_EQ(r.csr(20) & 0x8000ffffu, 0xffffu);
    // The auto medium's NWay word, against a 100baseTX-FDX partner.
    r.set(23, 0x201f040);
    r.wait_us(Tulip::kNwayMs * 1000 + 1);
    EXPECT_EQ(r.csr(23) & 0xfa000000u, 0x20000000u);
    // Imitates a driver that reads the register, changes some control bits and writes the rest
    // back, the result bits among them.
    r.set(23, (r.csr(23) & ~0x2000900u) | 0x900);
    EXPECT_EQ(r.csr(23) & 0xf8000000u, 0x20000000u) << "the driver's write-back keeps the result";
}

TEST(Tulip, ClonesFilterWithTheirRegisters) {
    const uint8_t station[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};
    const uint8_t mc[6] = {0x01, 0x00, 0x5e, 0x90, 0x10, 0x01};
    const uint8_t mc2[6] = {0x01, 0x00, 0x5e, 0x90, 0x10, 0x07};
    const uint32_t crc = ~zlib_crc32(mc, 6);  // the little-endian CRC, uncomplemented
    {
        Rig r("al981");
        // Address bytes 0 to 3, the first in the lowest byte: 00 00 5e 00 becomes 0x005e0000. The
        // last two, 53 and 01, become 0x0153 in the next register.
        r.b.pci.io_write(static_cast<uint16_t>(r.io + 0xa4), 4, 0x005e0000);
        r.b.pci.io_write(static_cast<uint16_t>(r.io + 0xa8), 4, 0x0153);
        const unsigned h = crc & 63;
        // The 64 filter bits are split over two registers, indexes 0 to 31 in the first and 32 to
        // 63 in the second.
        r.b.pci.io_write(static_cast<uint16_t>(r.io + (h < 32 ? 0xac : 0xb0)), 4, 1u << (h & 31));
        EXPECT_TRUE(r.t->accepts(station));
        EXPECT_TRUE(r.t->accepts(mc));
        // The second group is to be accepted exactly when it hashes to the same bit, so the check
        // is right with or without a collision.
        EXPECT_EQ(r.t->accepts(mc2), ((~zlib_crc32(mc2, 6) & 63) == h));
    }
    {
        Rig r("89c840f");
        // The station address is written here one byte at a time, at offsets 0x40 to 0x45.
        for (unsigned i = 0; i < 6; ++i) r.b.pci.io_write(static_cast<uint16_t>(r.io + 0x40 + i), 1, station[i]);
        // crc was uncomplemented above; the ~ turns it back, and this chip indexes by the top six
        // bits instead of the low ones. The fifth bit of h then picks CSR14 or CSR15.
        const unsigned h = ~crc >> 26;
        r.set(14 + (h >> 5), 1u << (h & 31));
        r.set(6, 0x10);
        EXPECT_TRUE(r.t->accepts(station));
        EXPECT_TRUE(r.t->accepts(mc));
        const uint8_t bc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        EXPECT_FALSE(r.t->accepts(bc)) << "broadcast needs 0x20";
        r.set(6, 0x30);
        EXPECT_TRUE(r.t->accepts(bc));
    }
}

// Random register writes never take the model outside itself.
TEST(Tulip, RandomRegisterWritesAreSurvived) {
    for (const char* chip : {"21143", "82c168", "al981", "89c840f", "ax88140", "21040"}) {
        Rig r(chip);
        r.rx_ring(4, 2044);
        // A fixed seed repeats the same sequence in every run, so a failure can be reproduced.
        std::mt19937 rng(53);
        for (int i = 0; i < 3000; ++i) {
            // Offsets are multiples of 4 within the first 256 bytes. The ring addresses are among
            // the registers hit, so the model also gets DMA addresses that point anywhere.
            const uint32_t off = rng() % 0x100 & ~3u;
            uint32_t v = rng();
            if (off == 0) v &= ~1u;  // a reset only slows the run
            r.b.pci.io_write(static_cast<uint16_t>(r.io + off), 4, v);
            if (i % 50 == 0) {
                const auto f = frame(60 + rng() % 1500, 3);
                // Frames of 60 to 1559 bytes with random receive flags are mixed in, so the
                // receiver runs in whatever state the writes have left. No result is compared: the
                // test passes by reaching its end.
                r.t->receive(f.data(), f.size(), rng() & 7);
                r.wait_us(rng() % 50);
            }
            uint32_t v2;
            (void)r.b.pci.io_read(static_cast<uint16_t>(r.io + (rng() % 0x100 & ~3u)), 4, v2);
        }
    }
}

// ---- The model on a --nic port: backend, PHYs, ROM files, boards.

struct NicRig {
    ModelBuses<RamDma> b;
    std::unique_ptr<NetPort> port;
    std::unique_ptr<Device> board;
    Tulip* t = nullptr;
    uint16_t io = 0;
    std::string err;

    explicit NicRig(const std::string& text) {
        NicSpec s;
        port = open_nic_port(text, s, err);
        // A refused description leaves t null and the reason in err. Tests must check t before any
        // register access, because csr() and set() dereference it.
        if (!port) return;
        board = tulip_nic_model().create(b.ctx, nic_model_args(s), *port, err);
        if (!board) return;
        // The function is looked up at the device number of the description, 8 by default. On a
        // board with several chips this is the first one.
        t = static_cast<Tulip*>(b.pci.function(s.pci_dev(8), 0));
        b.pci.firmware_configure();
        io = static_cast<uint16_t>(t->bar_base(0));
    }
    uint32_t csr(unsigned n) {
        uint32_t v = 0;
        EXPECT_TRUE(b.pci.io_read(static_cast<uint16_t>(io + (n << t->regshift())), 4, v));
        return v;
    }
    void set(unsigned n, uint32_t v) { b.pci.io_write(static_cast<uint16_t>(io + (n << t->regshift())), 4, v); }
    void wait_us(uint64_t us) { b.step_us(us); }
    // The MII bit-bang protocol over CSR9 as the driver clocks it.
    void w9(uint32_t v) {
        set(9, v);
        // Holds each level for 1 us, so that a clock pulse has a width in the model's time.
        wait_us(1);
    }
    // The PHY clock is bit 0x10000. The other bits of v stay the same through the pulse, which
    // keeps the data line steady around both edges.
    void pulse(uint32_t v) {
        w9(v | 0x10000);
        w9(v);
    }
    void send_bits(uint32_t data, int n) {
        uint32_t v = 0;
        w9(v);
        for (int k = n - 1; k >= 0; --k) {
            v = (data >> k) & 1 ? 0x20000 : 0;
            w9(v);
            pulse(v);
        }
    }
    // 32 ones in a row, the preamble that lets a PHY find the start of a frame whatever was on the
    // line before.
    void sync() {
        w9(0x20000);
        for (int i = 0; i < 32; ++i) pulse(0x20000);
    }
    // -1 when no PHY drove the turnaround.
    int mii_read(unsigned phy, unsigned reg) {
        // The frame is preamble, start 01, read code 10, five bits of PHY address and five of
        // register number; after that the chip must let go of the line.
        sync();
        send_bits(1, 2);
        send_bits(2, 2);
        send_bits(phy, 5);
        send_bits(reg, 5);
        // 0x40000 turns the data line around, so that from here on the PHY drives it.
        w9(0x40000);
        pulse(0x40000);
        // A PHY that is there pulls the line low during the turnaround. This tells an empty
        // address from a register that really holds 0xffff.
        const bool absent = (csr(9) & 0x80000) != 0;
        pulse(0x40000);
        unsigned v = 0;
        for (int i = 0; i < 16; ++i) {
            // Sampled before the pulse, which makes the PHY put out its next bit.
            v = v << 1 | ((csr(9) & 0x80000) ? 1 : 0);
            pulse(0x40000);
        }
        return absent ? -1 : static_cast<int>(v);
    }
    void mii_write(unsigned phy, unsigned reg, uint16_t value) {
        sync();
        send_bits(1, 2);
        // 01 is the write code. The line is not turned around in a write: the two turnaround bits
        // 10 are sent by the chip itself, just before the value.
        send_bits(1, 2);
        send_bits(phy, 5);
        send_bits(reg, 5);
        send_bits(2, 2);
        send_bits(value, 16);
        w9(0);
    }
};

TEST(TulipNic, MdioThroughCsr9ReachesThePhy) {
    NicRig r("tulip,net=none,phy=ukphy@1");
    ASSERT_TRUE(r.t) << r.err;
    const PhyIdentity* id = find_phy_identity("ukphy");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(r.mii_read(1, mii::kPhyId1), mii::id1(id->oui));
    // The second identifier register packs the rest of the maker's number with the model and the
    // revision, so all three must get through.
    EXPECT_EQ(r.mii_read(1, mii::kPhyId2), mii::id2(id->oui, id->model, id->rev));
    EXPECT_EQ(r.mii_read(5, mii::kPhyId1), -1) << "no PHY at 5: the line floats high";
    // A write reaches the PHY: isolate, then read it back.
    r.mii_write(1, mii::kBmcr, mii::kBmcrIsolate | mii::kBmcrAutoEn);
    EXPECT_EQ(r.mii_read(1, mii::kBmcr) & mii::kBmcrIsolate, mii::kBmcrIsolate);
}

TEST(TulipNic, EchoedFramesComeBackThroughTheRings) {
    NicRig r("tulip,net=echo,aneg-ms=5");
    ASSERT_TRUE(r.t) << r.err;
    // Negotiation is set to 5 ms, so 6 ms is enough for the link.
    r.wait_us(6000);  // the PHY has negotiated
    ASSERT_TRUE(r.port->link_up());
    // Receive ring of four, promiscuous (the echo swaps the addresses).
    for (unsigned i = 0; i < 4; ++i) {
        r.b.dma.put32(kRxRing + 16 * i, 0x80000000u);
        // The fourth descriptor ends the ring; no chain bits are used, so the fourth word of each
        // can be left alone.
        r.b.dma.put32(kRxRing + 16 * i + 4, 2044 | (i == 3 ? 0x02000000u : 0));
        r.b.dma.put32(kRxRing + 16 * i + 8, kBufs + 0x800 * i);
    }
    const auto f = frame(200, 5);
    // Offset 0x3000 is beyond the four receive buffers, which end at 0x2000, so the echoed frame
    // cannot overwrite the one being sent.
    r.b.dma.put(kBufs + 0x3000, f);
    r.b.dma.put32(kTxRing, 0x80000000u);
    r.b.dma.put32(kTxRing + 4, 0xe2000000u | 200);
    r.b.dma.put32(kTxRing + 8, kBufs + 0x3000);
    r.set(3, kRxRing);
    r.set(4, kTxRing);
    // Both processes and promiscuous mode, plus the MII port (0x40000), where the PHY is, and full
    // duplex (0x200).
    r.set(6, 0x2002 | 0x40 | 0x40000 | 0x200);
    r.wait_us(200);
    EXPECT_EQ(r.b.dma.get32(kTxRing) & 0x80000000u, 0u);
    const uint32_t st = r.b.dma.get32(kRxRing);
    EXPECT_EQ(st & 0x80000300u, 0x300u);
    EXPECT_EQ((st >> 16) & 0x3fff, 204u) << "FCS included";
    auto got = r.b.dma.get(kBufs, 200);
    std::vector<uint8_t> want = f;
    // The echo exchanges destination and source, bytes 0 to 5 with 6 to 11; the rest must return
    // unchanged.
    for (unsigned i = 0; i < 6; ++i) std::swap(want[i], want[6 + i]);
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.port->stats().tx_frames, 1u);
}

TEST(TulipNic, RomFileGivesTheWidthAndBadOnesAreRefused) {
    const char* path = "tulip_nic_test_rom.bin";
    // 512 bytes are 256 words, so the file must make the model expect eight address bits instead
    // of six.
    std::vector<uint8_t> img(512);
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 13 + 1);
    {
        FILE* f = std::fopen(path, "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(img.data(), 1, img.size(), f);
        std::fclose(f);
    }
    NicRig r(std::string("tulip,srom=") + path);
    ASSERT_TRUE(r.t) << r.err;
    // Read word 200 by hand through CSR9 (an 8-bit address).
    auto w = [&](uint32_t v) {
        r.set(9, v);
        r.wait_us(2);
    };
    auto bit_in = [&](bool b) {
        const uint32_t v = 0x4801 | (b ? 0x4 : 0);
        w(v);
        w(v | 2);
        w(v);
    };
    w(0x800);
    w(0x4800);
    w(0x4801);
    for (bool b : {true, true, false}) bit_in(b);
    // 200 needs all eight bits, so with a narrower ROM the data would start too early.
    for (int k = 7; k >= 0; --k) bit_in((200 >> k) & 1);
    uint16_t v = 0;
    for (int k = 0; k < 16; ++k) {
        w(0x4803);
        v = static_cast<uint16_t>(v << 1 | ((r.csr(9) >> 3) & 1));
        w(0x4801);
    }
    // The low byte of a word comes first in the file: bytes 400 and 401 are 0x51 and 0x5e, so the
    // word is 0x5e51.
    EXPECT_EQ(v, img[400] | img[401] << 8);

    // A 100-byte image must be refused with a message that names a size the ROM may have, and
    // without a board.
    img.resize(100);
    {
        FILE* f = std::fopen(path, "wb");
        std::fwrite(img.data(), 1, img.size(), f);
        std::fclose(f);
    }
    NicRig bad(std::string("tulip,srom=") + path);
    EXPECT_EQ(bad.t, nullptr);
    EXPECT_NE(bad.err.find("128"), std::string::npos) << bad.err;
    std::remove(path);
}

// What the guest writes into the ROM is still there when the board is
// built again on the same port (a warm reboot).
TEST(TulipNic, RomWritesOutliveTheBoard) {
    NicRig r("tulip,mac=00:00:5e:00:53:33");
    ASSERT_TRUE(r.t) << r.err;
    // A std::function and not a plain lambda, because it is pointed at the second board later;
    // command() holds it by reference and follows the change.
    std::function<void(uint32_t)> w = [&](uint32_t v) {
        r.set(9, v);
        r.wait_us(2);
    };
    // Selects the ROM and sends n bits from the top, leaving the select up so that data can
    // follow. The caller ends the command with w(0x800).
    auto command = [&](unsigned bits, int n) {
        w(0x800);
        w(0x4801);
        for (int k = n - 1; k >= 0; --k) {
            const uint32_t v = 0x4801 | (((bits >> k) & 1) ? 0x4 : 0);
            w(v);
            w(v | 2);
            w(v);
        }
    };
    // A 93C46 starts with writes disabled, so this command has to come before the write.
    command(0b100110000, 9);  // EWEN
    w(0x800);
    // 25 bits: the write code 101, six address bits and sixteen of data. The ROM stores the word
    // when the select falls, which the next line does.
    command((0b101u << 22) | (5u << 16) | 0xbeef, 25);  // WRITE word 5
    w(0x800);
    // A new board (its own buses) on the same port.
    r.board.reset();
    ModelBuses<RamDma> b2;
    NicSpec s = r.port->spec();
    auto board = tulip_nic_model().create(b2.ctx, nic_model_args(s), *r.port, r.err);
    ASSERT_TRUE(board) << r.err;
    b2.pci.firmware_configure();
    auto* t2 = static_cast<Tulip*>(b2.pci.function(8, 0));
    w = [&](uint32_t v) {
        t2->set_csr(9, v);
        b2.wait_us(2);
    };
    // Read word 5 back.
    command((0b110u << 6) | 5, 9);
    uint16_t v = 0;
    for (int k = 0; k < 16; ++k) {
        w(0x4803);
        v = static_cast<uint16_t>(v << 1 | ((t2->csr(9) >> 3) & 1));
        w(0x4801);
    }
    EXPECT_EQ(v, 0xbeef);
}

TEST(TulipNic, KeysAreChecked) {
    struct Case {
        const char* text;
        const char* says;
    };
    const Case cases[] = {
        {"tulip,chip=21145", "unknown chip"},
        {"tulip,rev=0x100", "rev"},
        {"tulip,ports=5", "ports"},
        {"tulip,tx-underrun@0", "1 or more"},
        {"tulip,master-abort@2=5", "no value"},
        {"tulip,rx-bad-length@1=20000", "length"},
    };
    for (const Case& c : cases) {
        // Opening must fail with t left null, and the error text must mention the offending key or
        // its rule, so that a user can find the mistake.
        NicRig r(c.text);
        EXPECT_EQ(r.t, nullptr) << c.text;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.text << ": " << r.err;
    }
}

// The clones' PHY register windows reach the port's PHY: the AL981's
// built-in PHY at 0xb4 + 4r, the PNIC's MII port in CSR20.
TEST(TulipNic, RegisterWindowsReachThePhy) {
    const PhyIdentity* id = find_phy_identity("ukphy");
    ASSERT_NE(id, nullptr);
    {
        NicRig r("tulip,chip=al981");
        ASSERT_TRUE(r.t) << r.err;
        uint32_t v = 0;
        // Register 2 is at 0xb4 + 8 = 0xbc; the PHY's 16 bits are in the low half of the 32-bit
        // read.
        ASSERT_TRUE(r.b.pci.io_read(static_cast<uint16_t>(r.io + 0xb4 + 4 * 2), 4, v));
        EXPECT_EQ(v & 0xffff, mii::id1(id->oui));
        r.b.pci.io_write(static_cast<uint16_t>(r.io + 0xb4), 4, mii::kBmcrIsolate);
        ASSERT_TRUE(r.b.pci.io_read(static_cast<uint16_t>(r.io + 0xb4), 4, v));
        EXPECT_EQ(v & mii::kBmcrIsolate, mii::kBmcrIsolate);
    }
    {
        NicRig r("tulip,chip=82c169");
        ASSERT_TRUE(r.t) << r.err;
        // Register 3 of the PHY at 1. The access takes time, so the result is read after
        // kPnicMiiUs.
        r.set(20, 0x60000000u | 0x20000 | 1u << 23 | 3u << 18);
        r.wait_us(Tulip::kPnicMiiUs + 1);
        EXPECT_EQ(r.csr(20) & 0x8000ffffu, mii::id2(id->oui, id->model, id->rev));
        r.set(20, 0x60000000u | 0x20000 | 7u << 23 | 3u << 18);
        r.wait_us(Tulip::kPnicMiiUs + 1);
        EXPECT_EQ(r.csr(20) & 0xffff, 0xffffu) << "no PHY at 7";
    }
}

// The 21140's general-purpose port: directions, outputs and the board's inputs.
TEST(TulipNic, GpioPortDrivesOutputsAndReadsInputs) {
    NicRig r("tulip,chip=21140a,gpio=0xc0");
    ASSERT_TRUE(r.t) << r.err;
    EXPECT_EQ(r.csr(12) & 0xff, 0xc0u) << "all pins inputs at reset";
    // With 0x100 set the write gives directions, a one meaning output: the low six pins drive and
    // the upper two stay inputs.
    r.set(12, 0x100 | 0x3f);
    // Without 0x100 the same register takes the output levels.
    r.set(12, 0x09);
    // The inputs still give 0xc0 and the outputs 0x09, together 0xc9.
    EXPECT_EQ(r.csr(12) & 0xff, 0xc9u);
    // With all pins outputs the board's 0xc0 is no longer seen, and the upper two read back the 0
    // last written to them.
    r.set(12, 0x100 | 0xff);
    EXPECT_EQ(r.csr(12) & 0xff, 0x09u) << "outputs now where the inputs were";
}

// Without a PHY the chip's own transceiver decides the port's link.
TEST(TulipNic, WithoutAPhyTheSiaGivesThePortItsLink) {
    struct Case {
        const char* name;
        const char* partner;
        uint32_t csr13, csr14, opmode;
        bool up;
        unsigned mbps;
    };
    const Case cases[] = {
        {"10baseT", "10baseT", 0x1, 0x7f3f, 0x400000, true, 10},
        {"10baseT, partner 100 only", "100baseTX", 0x1, 0x7f3f, 0x400000, false, 0},
        {"SIA in reset", "10baseT", 0x0, 0x7f3f, 0x400000, false, 0},
        {"AUI", "10baseT", 0x9, 0x4705, 0, true, 10},
        {"symbol port 100baseTX", "100baseTX-FDX", 0x0, 0x0, 0x18c0200, true, 100},
        {"MII port: the PHY's", "100baseTX", 0x0, 0x0, 0x40000, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NicRig r(std::string("tulip,phy=none,partner=") + c.partner);
        ASSERT_TRUE(r.t) << r.err;
        r.set(13, c.csr13);
        r.set(14, c.csr14);
        r.set(6, c.opmode);
        EXPECT_EQ(r.port->link_up(), c.up);
        // The speed is compared just when a link is expected; the cases without one list 0 there.
        if (c.up) {
            EXPECT_EQ(r.port->speed_mbps(), c.mbps);
        }
        // With AUI the port is up, yet both link-fail bits stay set, because neither twisted-pair
        // link test has passed.
        const bool aui = (c.csr13 & 0x8) != 0;
        EXPECT_EQ(r.csr(12) & 0x6, c.mbps == 10 && !aui ? 0x2u : c.mbps == 100 ? 0x4u : 0x6u);
    }
}

// The 21041 has no management interface, nor do the Macronix parts past
// the MX98713A: whatever phy= says, the chip's SIA or symbol port owns the
// medium and CSR9's MII lines reach nothing.
TEST(TulipNic, SiaOnlyChipsIgnoreThePhys) {
    // The values each chip's driver programs for the medium: 10baseT
    // through the SIA, or 100baseTX-FDX through the symbol port with the
    // SIA held in reset.
    struct Case {
        const char* chip;
        const char* partner;
        uint32_t csr13, csr14, csr15, opmode;
        unsigned mbps;
    };
    const Case cases[] = {
        {"21041", "10baseT", 0xef01, 0xff3f, 0, 0x400000, 10},
        {"21040", "10baseT", 0xef01, 0xffff, 0, 0x400000, 10},
        {"mx98715a", "10baseT", 0x1, 0x1106, 0x0, 0x400000, 10},
        {"mx98715a", "100baseTX-FDX", 0x0, 0x0, 0x0, 0x18c0200, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chip) + " " + c.partner);
        NicRig r(std::string("tulip,phy=ukphy@1,partner=") + c.partner + ",chip=" + c.chip);
        ASSERT_TRUE(r.t) << r.err;
        // For the other chips a PHY is described at address 1 and must still not answer.
        if (std::string(c.chip) != "21040") {  // its CSR9 is the address ROM
            EXPECT_EQ(r.mii_read(1, mii::kPhyId1), -1);
        }
        // 60 ms with the medium not yet programmed: a PHY, if it were connected, would have had
        // this time to bring the link up.
        r.wait_us(60000);
        EXPECT_FALSE(r.port->link_up()) << "no PHY brought the link up";
        // The same order as a driver's: the transceiver goes into reset, CSR14 and CSR15 are set,
        // and CSR13 takes effect after them.
        r.set(13, 0);
        r.set(14, c.csr14);
        r.set(15, c.csr15);
        r.set(13, c.csr13);
        r.set(6, c.opmode);
        EXPECT_TRUE(r.port->link_up());
        EXPECT_EQ(r.port->speed_mbps(), c.mbps);
        // The link-fail bit of the speed in use is clear; the driver reads
        // its link there.
        EXPECT_EQ(r.csr(12) & 0x6, c.mbps == 100 ? 0x4u : 0x2u);
    }
}

// A cable pulled and put back: the 21143's own negotiation runs again and
// the port's link follows it.
TEST(TulipNic, LinkToggleRestartsTheChipsNegotiation) {
    // The cable is out from 30 ms to 60 ms. The first negotiation must be finished before that for
    // the checks to hold.
    NicRig r("tulip,phy=none,partner=100baseTX-FDX,link-toggle=30:60,aneg-ms=20");
    ASSERT_TRUE(r.t) << r.err;
    r.set(13, 0);
    r.set(14, 0xffbf | 0x20000 | 0x10000 | 0x40);
    r.set(13, 1);
    r.set(12, 0x1000);
    r.wait_us(Tulip::kNwayMs * 1000 + 2000);
    EXPECT_TRUE(r.port->link_up());
    EXPECT_EQ(r.port->speed_mbps(), 100u);
    // kNwayMs is subtracted because the wait above contained it, so the time is 37 ms whatever
    // that constant is.
    r.wait_us(35000 - Tulip::kNwayMs * 1000);  // at 37 ms: the cable is out
    EXPECT_FALSE(r.port->carrier());
    EXPECT_FALSE(r.port->link_up());
    EXPECT_EQ((r.csr(12) >> 12) & 7, 0u);
    r.wait_us(25000);  // at 62 ms: back, negotiating
    EXPECT_TRUE(r.port->carrier());
    // The cable alone is not enough: carrier returns first, and the link follows when the new
    // negotiation is over.
    EXPECT_FALSE(r.port->link_up());
    r.wait_us(Tulip::kNwayMs * 1000 + 2000);
    EXPECT_TRUE(r.port->link_up());
    // State 5 is reached again without another write to CSR12, so the chip restarted by itself.
    EXPECT_EQ((r.csr(12) >> 12) & 7, 5u);
}

// AUI and BNC show link by receive activity, which software clears.
TEST(TulipNic, AuiShowsReceiveActivity) {
    NicRig r("tulip,chip=21143,phy=none,partner=10baseT");
    ASSERT_TRUE(r.t) << r.err;
    r.set(13, 0x9);
    r.set(14, 0x4705);
    r.set(6, 0x2042);  // receiving, promiscuous
    // Before any traffic the activity bit 0x100 is clear, while the 10 Mb/s link-fail bit 0x4 is
    // set.
    EXPECT_EQ(r.csr(12) & 0x104, 0x4u);
    const auto f = frame(60, 1);
    r.t->receive(f.data(), f.size());
    EXPECT_EQ(r.csr(12) & 0x100, 0x100u);
    // Writing a one clears the activity bit, so a driver can tell whether more has arrived since
    // it last looked.
    r.set(12, 0x100);
    EXPECT_EQ(r.csr(12) & 0x100, 0u);
}

// A two-chip board: consecutive devices, one interrupt line, one ISV ROM
// describing both.
TEST(TulipNic, MultiPortBoardSharesItsInterruptLine) {
    NicRig r("tulip,ports=2,dev=9");
    ASSERT_TRUE(r.t) << r.err;
    // With dev=9 the two chips take devices 9 and 10.
    PciFunction* second = r.b.pci.function(10, 0);
    ASSERT_NE(second, nullptr);
    // The line depends on device and pin together, so chips at neighbouring devices need different
    // pins to share one.
    EXPECT_EQ(PciBus::int_line_for(9, r.t->int_pin()), PciBus::int_line_for(10, second->int_pin()));
    auto* t2 = static_cast<Tulip*>(second);
    // The registers of the second chip are set directly, because r.set() goes to the I/O base of
    // the first.
    t2->set_csr(7, 0x1a3ef);
    t2->set_csr(5, 0);
    // The second chip interrupts: its own pin, the first one's line.
    t2->set_csr(6, 0x2000);  // transmit starts, finds nothing: buffer unavailable
    r.wait_us(10);
    EXPECT_TRUE(second->intx_pin_asserted());
    EXPECT_TRUE(r.b.pci.line_level(PciBus::int_line_for(9, 1)));
}

}  // namespace
}  // namespace emu
