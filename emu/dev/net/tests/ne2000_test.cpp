// The NE2000-compatible board model driven through its ports: remote DMA
// through the data port in bytes and words, the PROM, the memory each
// board has, the receive ring with its headers, wrap, boundary and
// overwrite, filters and tallies, transmissions and their faults, the
// reset port and the Realtek configuration registers and ID.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dev/net/ne2000.h"

namespace emu {
namespace {

// Each transmitted frame is copied into sent, since the chip passes only a pointer and a length
// and the buffer behind them need not outlast the call.
struct TestWire : Ne2000Wire {
    std::vector<std::vector<uint8_t>> sent;
    bool link = true;
    uint64_t send(const uint8_t* f, size_t n) override {
        sent.emplace_back(f, f + n);
        return 0;
    }
    // The flag is read on each call, so a test can pull the cable in mid-run by clearing link.
    bool carrier() override { return link; }
};

const uint8_t kMac[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};

// Clock, wire and irq are declared before chip because members are built in that order and the
// chip's constructor is handed all three: two by reference, irq through the callback. The callback
// holds this, so a Fixture must stay where it was built.
struct Fixture {
    Clock clock;
    TestWire wire;
    bool irq = false;
    Ne2000Chip chip;
    static Ne2000Chip::Options opts(Ne2000Chip::Board b) {
        Ne2000Chip::Options o;
        o.board = b;
        std::memcpy(o.mac.data(), kMac, 6);
        return o;
    }
    explicit Fixture(Ne2000Chip::Options o) : chip(clock, wire, o, [this](bool l) { irq = l; }) {}
    explicit Fixture(Ne2000Chip::Board b = Ne2000Chip::Board::Ne2000) : Fixture(opts(b)) {}
    void w(unsigned r, uint8_t v) { chip.write(r, 1, v); }
    uint8_t r(unsigned reg) { return static_cast<uint8_t>(chip.read(reg, 1)); }
    void run_us(uint64_t us) { clock.run_for_us(us); }
    // Sets up one remote DMA transfer. 0x22 selects page 0 with the chip running and no transfer
    // active; then come the count and the start address, low byte first, and last the command,
    // which starts the transfer and so must follow both. For 32 bytes at 16384, registers 10 and
    // 11 get 0x20 and 0, registers 8 and 9 get 0 and 0x40.
    void rdma(uint8_t cmd, unsigned at, unsigned n) {
        w(0, 0x22);
        w(10, static_cast<uint8_t>(n));
        w(11, static_cast<uint8_t>(n >> 8));
        w(8, static_cast<uint8_t>(at));
        w(9, static_cast<uint8_t>(at >> 8));
        w(0, cmd);
    }
    // Runs the remote read (0x0a) and empties the data port. In word mode each access gives two
    // bytes, low byte first, so n should be even: asking for 5 would return 6.
    std::vector<uint8_t> read_mem(unsigned at, unsigned n, bool word) {
        rdma(0x0a, at, n);
        std::vector<uint8_t> out;
        while (out.size() < n) {
            const uint32_t v = chip.read(0x10, word ? 2 : 1);
            out.push_back(static_cast<uint8_t>(v));
            if (word) out.push_back(static_cast<uint8_t>(v >> 8));
        }
        return out;
    }
    void write_mem(unsigned at, const std::vector<uint8_t>& d, bool word) {
        rdma(0x12, at, static_cast<unsigned>(d.size()));
        // In word mode an odd last byte goes out with a zero high byte, while the programmed count
        // stays the odd length.
        for (size_t i = 0; i < d.size(); i += word ? 2 : 1)
            chip.write(0x10, word ? 2 : 1, word ? d[i] | (i + 1 < d.size() ? d[i + 1] : 0) << 8 : d[i]);
    }
    // The driver's start: ring 0x4c-0x80, station address, broadcast and
    // multicast, started.
    void up(uint8_t rcr = 0x0c, uint8_t first = 0x4c, uint8_t stop = 0x80) {
        // The chip is stopped on page 0 while the ring is laid out; monitor mode (0x20) and
        // internal loopback (0x02) keep frames out until the end.
        w(0, 0x21);
        w(14, 0x49);
        w(12, 0x20);
        w(13, 0x02);
        w(3, first);
        w(1, first);
        w(2, stop);
        w(15, 0x1f);
        w(7, 0xff);
        // Page 1, still stopped: here registers 1 to 6 are the station address and register 7 is
        // the current page, which on page 0 are ring and interrupt registers.
        w(0, 0x61);
        for (unsigned i = 0; i < 6; ++i) w(1 + i, kMac[i]);
        // The current page starts one past the boundary, which is how an empty ring looks.
        w(7, static_cast<uint8_t>(first + 1));
        // Back to page 0 before the receive configuration is written, because register 12 on page
        // 1 belongs to the multicast hash.
        w(0, 0x21);
        w(12, rcr);
        w(13, 0);
        w(0, 0x22);
    }
};

// A frame of a fixed pattern behind the destination, so that shifted or swapped bytes show in a
// comparison. With seed 1, byte 6 is 1 + 42 = 43. The length must be at least 6, as the address is
// copied in without a check.
std::vector<uint8_t> frame_to(const uint8_t* dst, size_t len, uint8_t seed = 1) {
    std::vector<uint8_t> f(len);
    for (size_t i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(seed + i * 7);
    std::memcpy(f.data(), dst, 6);
    return f;
}

TEST(Ne2000, RemoteDmaMovesBytesOrWordsAndReportsCompletion) {
    for (bool word : {false, true}) {
        SCOPED_TRACE(word);
        Fixture t;
        t.w(14, word ? 0x49 : 0x48);
        const auto d = frame_to(kMac, 32, 3);
        // Clears an earlier completion bit, so that the one seen below belongs to this write.
        t.w(7, 0x40);
        t.write_mem(16384, d, word);
        EXPECT_TRUE(t.chip.isr() & 0x40);
        EXPECT_EQ(t.read_mem(16384, 32, word), d);
        // The engine stops at the count: further accesses move nothing.
        EXPECT_EQ(t.chip.read(0x10, 1), 0xffu);
    }
}

TEST(Ne2000, EachBoardHasItsMemoryAndItsProm) {
    struct Case {
        Ne2000Chip::Board board;
        unsigned base, size;
        bool doubled;
    };
    const Case cases[] = {{Ne2000Chip::Board::Ne1000, 8192, 8192, false},
                          {Ne2000Chip::Board::Ne2000, 16384, 16384, true},
                          {Ne2000Chip::Board::Rtl8029, 16384, 16384, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        Fixture t(c.board);
        t.w(14, 0x48);
        const auto d = frame_to(kMac, 16, 5);
        // The last 16 bytes below the memory, its first and last 16, and the first 16 above it.
        // For the NE1000 these are 8176, 8192, 16368 and 16384. Memory that repeated outside its
        // range would give the pattern back there.
        for (unsigned at : {c.base - 16, c.base, c.base + c.size - 16, c.base + c.size}) {
            t.write_mem(at, d, false);
            const bool inside = at >= c.base && at < c.base + c.size;
            EXPECT_EQ(t.read_mem(at, 16, false) == d, inside) << at;
        }
        const auto prom = t.read_mem(0, 16, false);
        // On the 16-bit boards each PROM byte appears twice: address byte 5 is at offsets 10 and
        // 11, but at offset 5 on the NE1000.
        for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(prom[c.doubled ? 2 * i : i], kMac[i]);
        if (c.doubled) {
            for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(prom[2 * i + 1], kMac[i]);
        }
    }
}

TEST(Ne2000, ReceivedFramesGoIntoTheRingWithTheirHeaderAndFcs) {
    Fixture t;
    t.up();
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    struct Case {
        size_t len;
        unsigned pages;
    };
    // Header, frame and FCS, and four bytes' room past them.
    const Case cases[] = {{60, 1}, {244, 1}, {245, 2}, {248, 2}, {1514, 6}, {1016, 5}};
    // Near the stop page, so that the frames wrap.
    unsigned page = 0x7c;
    t.w(3, 0x7b);
    t.w(0, 0x62);
    t.w(7, 0x7c);
    t.w(0, 0x22);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        const auto f = frame_to(c.len % 2 ? kMac : bcast, c.len, static_cast<uint8_t>(c.len));
        t.chip.receive(f.data(), f.size());
        EXPECT_TRUE(t.irq);
        t.w(0, 0x62);
        const unsigned next = t.r(7);
        t.w(0, 0x22);
        unsigned want = page + c.pages;
        // The 245-byte frame starts at page 0x7e and takes two pages; 0x80 is the stop page, so
        // the next frame begins at 0x4c.
        if (want >= 0x80) want -= 0x80 - 0x4c;
        EXPECT_EQ(next, want);
        const auto hdr = t.read_mem(page * 256, 4, true);
        EXPECT_EQ(hdr[0] & 0x01, 0x01);
        EXPECT_EQ(hdr[1], next);
        EXPECT_EQ(unsigned(hdr[2] | hdr[3] << 8), 4 + c.len + 4);
        // The frame itself, wrapping at the stop page.
        std::vector<uint8_t> got;
        unsigned at = page * 256 + 4;
        for (size_t i = 0; i < c.len; ++i) {
            got.push_back(t.chip.mem(at));
            if (++at >= 0x8000) at = 0x4c00;
        }
        EXPECT_EQ(got, f);
        // Frees the frame by moving the boundary to the page just before the next one, which is
        // 0x7f when the next one is the first page of the ring.
        t.w(3, static_cast<uint8_t>(next == 0x4c ? 0x7f : next - 1));
        t.w(7, 0x01);
        page = next;
    }
}

TEST(Ne2000, TheBoundaryHoldsFramesOffAndTheOverwriteIsReported) {
    Fixture t;
    t.up();
    // With header, FCS and room the frame needs 1526 bytes, six pages. Eight take 48 of the 51
    // free pages and leave three.
    const auto f = frame_to(kMac, 1514);
    // 51 free pages: eight frames of six pages fit, the ninth does not.
    for (int i = 0; i < 8; ++i) t.chip.receive(f.data(), f.size());
    EXPECT_FALSE(t.chip.isr() & 0x10);
    t.chip.receive(f.data(), f.size());
    EXPECT_TRUE(t.chip.isr() & 0x10);
    EXPECT_EQ(t.chip.tally(2), 1);
}

TEST(Ne2000, TheFilterTakesItsStationBroadcastAndHashedGroups) {
    Fixture t;
    t.up(0x0c);
    // Bucket 31 (byte 3, bit 7): 01:00:5e:00:00:01 by zlib's CRC.
    t.w(0, 0x62);
    t.w(8 + 3, 0x80);
    t.w(0, 0x22);
    const uint8_t other[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x99};
    const uint8_t joined[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const uint8_t unjoined[6] = {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa};
    struct Case {
        const uint8_t* dst;
        uint8_t rcr;
        bool taken;
    };
    // 0x1c adds the promiscuous bit 0x10, so a stranger's frame is taken; 0x04 lacks the multicast
    // bit 0x08, so the joined group is refused although its hash bit is set.
    const Case cases[] = {{kMac, 0x0c, true},     {other, 0x0c, false},  {joined, 0x0c, true},
                          {unjoined, 0x0c, false}, {other, 0x1c, true}, {joined, 0x04, false}};
    for (const Case& c : cases) {
        t.w(12, c.rcr);
        t.w(0, 0x62);
        const uint8_t before = t.r(7);
        t.w(0, 0x22);
        const auto f = frame_to(c.dst, 64);
        t.chip.receive(f.data(), f.size());
        t.w(0, 0x62);
        // The current page moves only when a frame is stored, so comparing it shows whether the
        // filter let the frame in.
        EXPECT_EQ(t.r(7) != before, c.taken) << int(c.dst[5]) << " rcr " << int(c.rcr);
        t.w(0, 0x22);
    }
}

TEST(Ne2000, BadFramesAndMonitorModeAreTallied) {
    Fixture t;
    t.up();
    const auto f = frame_to(kMac, 64);
    t.chip.receive(f.data(), f.size(), 0x1);
    EXPECT_EQ(t.chip.tally(1), 1);
    EXPECT_TRUE(t.chip.isr() & 0x04);
    // Monitor mode: the frame is checked but not stored, and counts as missed.
    t.w(12, 0x20);
    t.chip.receive(f.data(), f.size());
    EXPECT_EQ(t.chip.tally(2), 1);
    // Reading clears them.
    EXPECT_EQ(t.r(14), 1);
    EXPECT_EQ(t.r(14), 0);
}

// A runt (not padded by the port) is stored only with runts accepted
// (receive configuration 0x02).
TEST(Ne2000, RuntsNeedTheirAcceptBit) {
    for (uint8_t rcr : {uint8_t(0x0c), uint8_t(0x0e)}) {
        SCOPED_TRACE(int(rcr));
        Fixture t;
        t.up(rcr);
        t.w(0, 0x62);
        const unsigned before = t.r(7);
        t.w(0, 0x22);
        const auto f = frame_to(kMac, 40);
        t.chip.receive(f.data(), f.size(), 0x4);
        t.w(0, 0x62);
        EXPECT_EQ(t.r(7) != before, rcr == 0x0e);
        t.w(0, 0x22);
    }
}

TEST(Ne2000, TransmissionTakesTheBufferAndItsFaults) {
    Ne2000Chip::Options o = Fixture::opts(Ne2000Chip::Board::Ne2000);
    // Keyed by frame number: the second frame meets 3 collisions, the third 16, which is the limit
    // at which the chip gives up.
    o.collisions = {{2, 3}, {3, 16}};
    o.rdma_stuck = {2};
    Fixture t(o);
    t.up();
    const auto f = frame_to(kMac, 100);
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        t.w(7, 0x40);
        t.write_mem(0x4000, f, true);
        // The second frame's remote write never reports completion.
        EXPECT_EQ((t.chip.isr() & 0x40) != 0, n != 2);
        t.w(4, 0x40);
        t.w(5, 100);
        t.w(6, 0);
        // 0x26 starts the transmission of the 100 bytes at page 0x40. The transmit bit 0x04 reads
        // back as set until virtual time has carried the frame out.
        t.w(0, 0x26);
        EXPECT_TRUE(t.r(0) & 0x04);
        t.run_us(1000);
        EXPECT_FALSE(t.r(0) & 0x04);
        if (n == 3) {
            // Sixteen collisions: aborted, nothing sent, the count wrapped.
            EXPECT_TRUE(t.chip.isr() & 0x08);
            EXPECT_EQ(t.r(4) & 0x08, 0x08);
            EXPECT_EQ(t.r(5), 0);
            EXPECT_EQ(t.wire.sent.size(), 2u);
        } else {
            EXPECT_TRUE(t.chip.isr() & 0x02);
            EXPECT_EQ(t.r(5), n == 2 ? 3 : 0);
            ASSERT_EQ(t.wire.sent.size(), size_t(n));
            EXPECT_EQ(t.wire.sent.back(), f);
        }
        // Acknowledges what this round raised, so that the next round sees only its own bits.
        t.w(7, 0xff);
    }
}

TEST(Ne2000, TheResetPortStopsTheChip) {
    Fixture t;
    t.up();
    EXPECT_FALSE(t.chip.isr() & 0x80);
    (void)t.chip.read(0x1f, 1);
    t.chip.write(0x1f, 1, 0);
    EXPECT_TRUE(t.chip.isr() & 0x80);
    // The mask keeps stop, start, transmit and the DMA abort bit: the chip must be stopped, with
    // no transmission pending.
    EXPECT_EQ(t.r(0) & 0x27, 0x21);
    const auto f = frame_to(kMac, 64);
    t.chip.receive(f.data(), f.size());
    EXPECT_FALSE(t.chip.isr() & 0x01);
}

TEST(Ne2000, RealtekPartsKeepTheirConfigurationOnPage3) {
    Fixture plain(Ne2000Chip::Board::Ne2000);
    EXPECT_NE(plain.r(10), 0x50);
    Fixture t(Ne2000Chip::Board::Rtl8029);
    EXPECT_EQ(t.r(10), 0x50);
    EXPECT_EQ(t.r(11), 0x70);
    t.w(0, 0xc2);
    // Locked: writes are ignored.
    t.w(5, 0xc0);
    EXPECT_EQ(t.r(5), 0x00);
    // 0xc0 in register 1 unlocks the configuration registers and 0x00 locks them again; what was
    // written in between stays.
    t.w(1, 0xc0);
    t.w(5, 0xc0);
    t.w(6, 0x40);
    t.w(1, 0x00);
    EXPECT_EQ(t.r(5), 0xc0);
    EXPECT_EQ(t.r(3) & 0x04, 0x04);  // coax in use
    // Register 6 asks for full duplex with 0x40, but coax is half duplex, so the request has no
    // effect until the twisted pair is chosen below.
    EXPECT_FALSE(t.chip.full_duplex());
    t.w(1, 0xc0);
    t.w(5, 0x00);
    t.w(1, 0x00);
    // Automatic: twisted pair while the cable has a link beat.
    EXPECT_EQ(t.r(3) & 0x04, 0x00);
    EXPECT_TRUE(t.chip.full_duplex());
    t.wire.link = false;
    EXPECT_EQ(t.r(3) & 0x04, 0x04);
    t.w(0, 0x22);
}

}  // namespace
}  // namespace emu
