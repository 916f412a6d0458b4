// The EtherLink III model driven through its registers as a driver drives
// it: frames through the transmit FIFO at wire speed, the free-space
// threshold in both units, receive status, filters, discards and FIFO
// faults, the interrupt latch, the busy bits of commands and the EEPROM.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dev/net/elink3.h"

namespace emu {
namespace {

// Drives the chip model directly, without a bus: tests read and write registers by offset and
// width, and hand received frames to the chip by a call. Sent frames collect in TestWire, and the
// interrupt line is copied into a flag of the Fixture. A command word has its code in the top five
// bits and its argument in the low eleven; 0x08nn selects bank n, so tests that look at bank 4 or
// 5 return to bank 1 before using its registers again. Sending and busy times advance only when a
// test runs the clock.
struct TestWire : Elink3Wire {
    std::vector<std::vector<uint8_t>> sent;
    void send(const uint8_t* f, size_t n) override { sent.emplace_back(f, f + n); }
};

const uint8_t kMac[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};

struct Fixture {
    Clock clock;
    TestWire wire;
    bool irq = false;
    // Built from the clock, the wire and the irq flag, so it has to stay declared after them.
    Elink3 chip;
    explicit Fixture(Elink3::Options o = {}) : chip(clock, wire, o, [this](bool l) { irq = l; }) {}
    void cmd(uint16_t c) { chip.write(0x0e, 2, c); }
    uint16_t status() { return static_cast<uint16_t>(chip.read(0x0e, 2)); }
    void run_us(uint64_t us) { clock.run_for_us(us); }
    // Bank 1, station address, receiver and transmitter on, everything
    // indicated.
    void up(uint16_t filter = 0x5) {
        cmd(0x0802);
        // Two address bytes per word, low byte first: 00 00 5e 00 53 01 goes in as 0x0000, 0x005e,
        // 0x0153.
        for (unsigned i = 0; i < 6; i += 2) chip.write(i, 2, kMac[i] | kMac[i + 1] << 8);
        cmd(0x0801);
        // This makes status bits visible but enables no interrupt; tests that watch irq send a
        // 0x70xx command as well.
        cmd(0x78fe);
        cmd(0x8000 | filter);
        cmd(0x2000);
        cmd(0x4800);
    }
    // The frame as a driver writes it: length, reserved word, bytes in
    // `width`-wide accesses, the padding.
    void put_frame(const std::vector<uint8_t>& f, unsigned width, uint16_t lenflags = 0) {
        chip.write(0, 2, f.size() | lenflags);
        chip.write(0, 2, 0xffff);
        size_t i = 0;
        // Whole accesses only; the tail goes out as single bytes. 61 bytes at width 4 make 15
        // accesses and one byte.
        for (; i + width <= f.size(); i += width) {
            uint32_t v = 0;
            for (unsigned k = 0; k < width; ++k) v |= uint32_t(f[i + k]) << (8 * k);
            chip.write(0, width, v);
        }
        for (; i < f.size(); ++i) chip.write(0, 1, f[i]);
        // The unsigned negation gives the distance to the next multiple of four: 3 for 61 bytes, 1
        // for 1515, 0 for 60.
        for (size_t p = (-f.size()) & 3; p; --p) chip.write(0, 1, 0);
    }
};

// The first six bytes are overwritten with dst, so len must be at least 6. Different seeds make
// frames that can be told apart.
std::vector<uint8_t> frame_to(const uint8_t* dst, size_t len, uint8_t seed = 1) {
    std::vector<uint8_t> f(len);
    for (size_t i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(seed + i * 7);
    std::memcpy(f.data(), dst, 6);
    return f;
}

TEST(Elink3, FramesLeaveWholeAfterTheirPaddingWhateverTheAccessWidth) {
    for (unsigned width : {2u, 4u})
        for (size_t len : {60u, 61u, 62u, 63u, 1515u}) {
            SCOPED_TRACE(testing::Message() << "width " << width << " len " << len);
            Fixture t;
            t.up();
            const auto f = frame_to(kMac, len);
            // Uses four bytes for the two leading words plus the length rounded up to four: 61
            // bytes take 68, and the free space falls from 2048 to 1980.
            t.put_frame(f, width);
            // Held in the FIFO until the wire has taken it.
            EXPECT_EQ(t.chip.read(0x0c, 2), 2048u - 4 - ((len + 3) & ~3u));
            EXPECT_TRUE(t.wire.sent.empty());
            t.run_us(2000);
            ASSERT_EQ(t.wire.sent.size(), 1u);
            EXPECT_EQ(t.wire.sent[0], f);
            EXPECT_EQ(t.chip.read(0x0c, 2), 2048u);
            EXPECT_EQ(t.chip.fifo_diag(), 0);
        }
}

TEST(Elink3, AFrameWithoutItsPaddingStaysInTheFifo) {
    Fixture t;
    t.up();
    const auto f = frame_to(kMac, 61);
    t.chip.write(0, 2, 61);
    t.chip.write(0, 2, 0xffff);
    for (uint8_t b : f) t.chip.write(0, 1, b);
    t.run_us(2000);
    EXPECT_TRUE(t.wire.sent.empty());
    // 61 bytes need three more to reach 64. Time was already allowed to pass above, so it is the
    // padding that releases the frame and not the clock.
    for (int p = 0; p < 3; ++p) t.chip.write(0, 1, 0);
    t.run_us(2000);
    ASSERT_EQ(t.wire.sent.size(), 1u);
    EXPECT_EQ(t.wire.sent[0], f);
}

TEST(Elink3, TransmitSpaceThresholdInBothUnits) {
    struct Case {
        bool dword;
        uint16_t readback;  // of 0x97ff
        // In units of four bytes 1004 is written as 251, since 251 * 4 = 1004.
        uint16_t arg;       // threshold for 1004 bytes
    };
    for (const Case c : {Case{false, 0x7ff, 1004}, Case{true, 0x1ffc, 251}}) {
        SCOPED_TRACE(c.dword);
        Elink3::Options o;
        o.dword_thresholds = c.dword;
        Fixture t(o);
        t.up();
        t.cmd(0x7000 | Elink3::kTxAvail);
        t.cmd(0x97ff);
        t.cmd(0x0805);
        EXPECT_EQ(t.chip.read(0x02, 2), c.readback);
        t.cmd(0x0801);
        // Takes 1204 of the 2048 bytes and leaves 844, so the threshold of 1004 is not yet met
        // when it is set below.
        t.put_frame(frame_to(kMac, 1200), 4);
        const uint16_t free = static_cast<uint16_t>(t.chip.read(0x0c, 2));
        ASSERT_LT(free, 1004);
        t.cmd(0x9000 | c.arg);
        EXPECT_FALSE(t.status() & Elink3::kTxAvail);
        EXPECT_FALSE(t.irq);
        t.run_us(2000);
        EXPECT_TRUE(t.status() & Elink3::kTxAvail);
        EXPECT_TRUE(t.irq);
        // Both bits are acknowledged together, the cause and the latch, and the line drops.
        t.cmd(0x6800 | Elink3::kTxAvail | Elink3::kLatch);
        EXPECT_FALSE(t.irq);
        // Once per threshold set: more room does not raise it again.
        t.put_frame(frame_to(kMac, 60), 4);
        t.run_us(2000);
        EXPECT_FALSE(t.status() & Elink3::kTxAvail);
        // 0x7ff never fires, even with the FIFO empty.
        t.cmd(0x97ff);
        // In byte units 2047 would already be met by the 2048 bytes of an empty FIFO, so this
        // value must be treated as off and not merely compared.
        EXPECT_FALSE(t.status() & Elink3::kTxAvail);
    }
}

TEST(Elink3, ReceiveFilter) {
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t mcast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const uint8_t other[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x02};
    struct Case {
        uint16_t filter;
        const uint8_t* dst;
        bool taken;
    };
    // The rows show the filter bits apart: 1 takes the station address, 2 multicast, 4 broadcast
    // and 8 any address. Thus 5 refuses the multicast frame that 7 takes, and 4 alone refuses even
    // the station's own address.
    const Case cases[] = {
        {0x1, kMac, true},  {0x1, bcast, false}, {0x5, bcast, true},  {0x5, mcast, false},
        {0x7, mcast, true}, {0x7, other, false}, {0x8, other, true},  {0x4, kMac, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "filter " << c.filter << " dst[5] " << int(c.dst[5]));
        Fixture t;
        t.up(c.filter);
        const auto f = frame_to(c.dst, 64);
        t.chip.receive(f.data(), f.size());
        // 0x8000 with a zero count means that no frame is there, which is how a refused frame
        // shows.
        EXPECT_EQ(t.chip.read(0x08, 2), c.taken ? 64u : 0x8000u);
    }
}

TEST(Elink3, ReceiveStatusCountsWhatIsLeftAndDiscardDropsTheHead) {
    Fixture t;
    t.up();
    // The odd 65 makes the second frame end on a single byte, which the read loop below has to
    // fetch on its own.
    const auto a = frame_to(kMac, 1514, 3), b = frame_to(kMac, 65, 9);
    t.chip.receive(a.data(), a.size());
    t.chip.receive(b.data(), b.size());
    EXPECT_EQ(t.chip.read(0x08, 2), 1514u);
    EXPECT_EQ(t.chip.read(0, 1), a[0]);
    EXPECT_EQ(t.chip.read(0, 1), a[1]);
    EXPECT_EQ(t.chip.read(0, 4), uint32_t(a[2] | a[3] << 8 | a[4] << 16 | uint32_t(a[5]) << 24));
    // Reads of 1, 1 and 4 bytes took six, leaving 1514 - 6 = 1508.
    EXPECT_EQ(t.chip.read(0x08, 2), 1508u);
    // Throws away the 1508 unread bytes; the next frame then becomes the head.
    t.cmd(0x4000);
    EXPECT_TRUE(t.status() & Elink3::kCmdBusy);
    t.run_us(Elink3::kDiscardUs);
    EXPECT_FALSE(t.status() & Elink3::kCmdBusy);
    EXPECT_EQ(t.chip.read(0x08, 2), 65u);
    std::vector<uint8_t> got;
    for (int i = 0; i < 64; i += 2) {
        const uint32_t w = t.chip.read(0, 2);
        got.push_back(w & 0xff);
        got.push_back(static_cast<uint8_t>(w >> 8));
    }
    // A 16-bit read here would pass the end of the frame and set the fault checked further down.
    got.push_back(static_cast<uint8_t>(t.chip.read(0, 1)));
    EXPECT_EQ(got, b);
    // A frame read to its end still stands at the head with count 0. Only the discard near the end
    // of the test turns the status into 0x8000.
    EXPECT_EQ(t.chip.read(0x08, 2), 0u);
    EXPECT_EQ(t.chip.fifo_diag(), 0);
    // Reading past the frame is the host's fault, and the chip says so.
    t.chip.read(0, 2);
    // The FIFO diagnostic is visible in bank 4, so the test goes there and back to bank 1 for the
    // receive status.
    t.cmd(0x0804);
    EXPECT_EQ(t.chip.read(0x04, 2) & 0x2000, 0x2000u);
    t.cmd(0x0801);
    t.cmd(0x4000);
    EXPECT_EQ(t.chip.read(0x08, 2), 0x8000u);
}

TEST(Elink3, ReceiveErrorKindsAndOverrun) {
    struct Case {
        uint32_t flags;
        size_t len;
        // Bit 0x4000 marks an error and the bits below it down to 0x0800 its kind, above an 11-bit
        // count. Flag 2 yields 0x1000 without 0x4000, so that frame is noted but not in error.
        uint16_t status;  // with the count of bytes to read
    };
    // A giant is kept up to 1514 bytes and reported oversized: its count
    // never wraps at the status word's 11 bits (2100 would read as 52).
    for (const Case c : {Case{1, 100, 0x6800 | 100}, Case{4, 100, 0x5800 | 100}, Case{2, 100, 0x1000 | 100},
                         Case{0, 100, 100}, Case{0, 1514, 1514}, Case{0, 1515, 0x4800 | 1514},
                         Case{0, 2100, 0x4800 | 1514}}) {
        Fixture t;
        t.up();
        const auto f = frame_to(kMac, c.len);
        t.chip.receive(f.data(), f.size(), c.flags);
        EXPECT_EQ(t.chip.read(0x08, 2), c.status) << c.flags << " " << c.len;
    }
    Fixture t;
    t.up();
    const auto big = frame_to(kMac, 1500);
    t.chip.receive(big.data(), big.size());
    t.chip.receive(big.data(), big.size());  // no room left
    EXPECT_EQ(t.chip.fifo_diag() & 0x0800, 0x0800);
    // One discard empties the FIFO, so nothing of the second frame was kept. The overrun bit is a
    // separate matter and is cleared by the receiver reset below.
    t.cmd(0x4000);
    EXPECT_EQ(t.chip.read(0x08, 2), 0x8000u);
    t.cmd(0x2800);
    EXPECT_EQ(t.chip.fifo_diag(), 0);
}

TEST(Elink3, ReceiveCompleteHoldsTheLatchUntilTheFrameIsGone) {
    Fixture t;
    t.up();
    t.cmd(0x7000 | Elink3::kRxComplete | Elink3::kTxComplete);
    const auto f = frame_to(kMac, 64);
    t.chip.receive(f.data(), f.size());
    EXPECT_TRUE(t.irq);
    EXPECT_EQ(t.status() & 0x1f, Elink3::kLatch | Elink3::kRxComplete);
    // Acknowledges all eight low bits, but a waiting frame keeps receive complete set and with it
    // the latch.
    t.cmd(0x68ff);
    EXPECT_TRUE(t.irq) << "a frame still waits";
    // The order matters: the frame has to go first, or the acknowledge would have no more effect
    // than the one above.
    t.cmd(0x4000);
    t.cmd(0x68ff);
    EXPECT_FALSE(t.irq);
    EXPECT_EQ(t.status() & 0x1f, 0);
    // Without the indication the bit does not show, nor interrupt.
    t.cmd(0x7800);
    t.chip.receive(f.data(), f.size());
    EXPECT_FALSE(t.irq);
    EXPECT_EQ(t.status() & 0x1f, 0);
}

TEST(Elink3, TransmitErrorsStopTheTransmitterAndQueueTheirStatus) {
    Fixture t;
    t.up();
    t.cmd(0x7000 | Elink3::kTxComplete);
    t.chip.tx_error(0x08);
    t.chip.tx_error(0x10);
    EXPECT_TRUE(t.irq);
    // Bit 15 says a status is present and the error code sits in the high byte: 0x08 gives 0x8800,
    // 0x10 gives 0x9000. The oldest entry is read first.
    EXPECT_EQ(t.chip.read(0x0a, 2), 0x8800u);
    // Any write here is used to drop the entry just read and bring up the next; after the last one
    // the register reads 0.
    t.chip.write(0x0a, 2, 0);
    EXPECT_EQ(t.chip.read(0x0a, 2), 0x9000u);
    t.chip.write(0x0a, 2, 0);
    EXPECT_EQ(t.chip.read(0x0a, 2), 0u);
    // Emptying the status stack does not restart the transmitter. The frame waits in the FIFO
    // until the 0x4800 command and then goes out without being written again.
    t.put_frame(frame_to(kMac, 60), 4);
    t.run_us(2000);
    EXPECT_TRUE(t.wire.sent.empty());
    t.cmd(0x4800);
    t.run_us(2000);
    EXPECT_EQ(t.wire.sent.size(), 1u);
    // A frame that asks for it reports its clean completion.
    t.put_frame(frame_to(kMac, 60), 4, 0x8000);
    t.run_us(2000);
    // 0x8000 for a status present and 0x4000 for a completion the frame asked for, with no error
    // bits.
    EXPECT_EQ(t.chip.read(0x0a, 2), 0xc000u);
}

TEST(Elink3, EepromWordsAfterTheBusyTime) {
    Elink3::Options o;
    o.eeprom[0] = 0x0000;
    o.eeprom[8] = 0xc000;
    Fixture t(o);
    t.run_us(Elink3::kCmdUs);
    // The new chip is in bank 0, where 0x0a takes the EEPROM command and 0x0c gives the data, so
    // no bank is selected. 0x80 asks for a read and the low bits name word 8.
    t.chip.write(0x0a, 2, 0x80 | 8);
    EXPECT_EQ(t.chip.read(0x0a, 2) & 0x8000, 0x8000u);
    t.run_us(Elink3::kEepromUs);
    EXPECT_EQ(t.chip.read(0x0a, 2) & 0x8000, 0u);
    EXPECT_EQ(t.chip.read(0x0c, 2), 0xc000u);
}

TEST(Elink3, BankedRegistersKeepTheirOwnValues) {
    Elink3::Options o;
    o.config_control = 0x1200;
    o.media_options = 0x0040;
    o.internal_config = 0x0006'0009;
    Fixture t(o);
    EXPECT_EQ(t.status() >> 13, 0);
    EXPECT_EQ(t.chip.read(0x04, 2), 0x1200u);
    t.chip.write(0x04, 2, 0);  // strapped
    EXPECT_EQ(t.chip.read(0x04, 2), 0x1200u);
    t.cmd(0x0803);
    EXPECT_EQ(t.status() >> 13, 3);
    EXPECT_EQ(t.chip.read(0x00, 4), 0x0006'0009u);
    EXPECT_EQ(t.chip.read(0x08, 2), 0x0040u);
    // This is the upper half of the 32-bit register read at offset 0 above, so it replaces the
    // 0x0006.
    t.chip.write(0x02, 2, 0x0060);
    t.cmd(0x0804);
    t.chip.write(0x0a, 2, 0x00c0);
    // Bit 0x0800 was not written; the chip adds it to the 0x00c0 that was.
    EXPECT_EQ(t.chip.read(0x0a, 2), 0x08c0u);
    t.cmd(0x0803);
    EXPECT_EQ(t.chip.read(0x02, 2), 0x0060u);
    t.cmd(0x0000);  // global reset
    EXPECT_TRUE(t.status() & Elink3::kCmdBusy);
    // The reset also brings bank 0 back, from bank 3.
    EXPECT_EQ(t.status() >> 13, 0);
}

TEST(Elink3, FaultsStrikeTheirFrameOnly) {
    using F = Elink3::Fault;
    struct Case {
        F::Kind kind;
        size_t sent;        // of three frames written, on the wire
        uint16_t tx_status;  // top of the status stack after them
        uint16_t diag;       // FIFO diagnostic after them (and three received)
        size_t received;     // of three frames received, in the FIFO
        bool failure;        // adapter failure raised
    };
    const Case cases[] = {
        {F::TxUnderrun, 1, 0x9000, 0, 3, false},   // the transmitter stops at the second
        {F::TxJabber, 1, 0xa000, 0, 3, false},
        {F::TxOverrun, 3, 0, 0x0400, 3, false},
        {F::AdapterFailure, 3, 0, 0, 3, true},
        {F::RxOverrun, 3, 0, 0x0800, 2, false},
        {F::RxStatusOverrun, 3, 0, 0x1000, 2, false},
        {F::RxUnderrun, 3, 0, 0x2000, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Elink3::Options o;
        // The fault is set for the second frame of its direction, so the first shows normal work
        // and the third shows what the fault leaves behind.
        o.faults.push_back({c.kind, 2});
        Fixture t(o);
        t.up();
        for (int i = 0; i < 3; ++i) {
            t.put_frame(frame_to(kMac, 60, static_cast<uint8_t>(i)), 4);
            // Lets each frame finish before the next is written. After an underrun or jabber the
            // transmitter is off, so the third frame stays in the FIFO and only one was sent.
            t.run_us(2000);
        }
        EXPECT_EQ(t.wire.sent.size(), c.sent);
        EXPECT_EQ(t.chip.read(0x0a, 2), c.tx_status);
        EXPECT_EQ((t.status() & Elink3::kAdapterFailure) != 0, c.failure);
        for (int i = 0; i < 3; ++i) {
            const auto f = frame_to(kMac, 64, static_cast<uint8_t>(10 + i));
            t.chip.receive(f.data(), f.size());
        }
        EXPECT_EQ(t.chip.fifo_diag(), c.diag);
        size_t n = 0;
        // Counts the stored frames by discarding the head until the status says empty. The head
        // changes at once, so the loop need not run the clock.
        while (!(t.chip.read(0x08, 2) & 0x8000)) {
            t.cmd(0x4000);
            ++n;
        }
        EXPECT_EQ(n, c.received);
        // The resets clear what the fault left.
        t.cmd(0x2800);
        // The table has faults on both sides, so both resets are sent: 0x2800 for the receiver and
        // 0x5800 for the transmitter.
        t.cmd(0x5800);
        EXPECT_EQ(t.chip.fifo_diag(), 0);
    }
}

TEST(Elink3, ThresholdReadBackShowsTheUnits) {
    for (bool dwords : {false, true}) {
        Elink3::Options o;
        o.dword_thresholds = dwords;
        Fixture t(o);
        // Sent without up(): the threshold can be set and read back before the transmitter is
        // enabled.
        t.cmd(0x97ff);
        t.cmd(0x0805);
        EXPECT_EQ(t.chip.read(0x02, 2), dwords ? 0x1ffcu : 0x7ffu);
    }
}

}  // namespace
}  // namespace emu
