// The axe driver's framing, start-up sequences and filter hash.

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "dev/mii/miivar.h"
#include "dev/usb/if_axereg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A frame of `n` bytes whose content tells frames apart.
Bytes frame(size_t n, uint8_t seed) {
    // Byte k is seed + 7k modulo 256, so frame(60, 1) starts 1, 8, 15. Frames with different seeds
    // differ from their first byte, and a frame delivered from a shifted offset does not compare
    // equal.
    Bytes f(n);
    for (size_t k = 0; k < n; ++k) f[k] = static_cast<uint8_t>(seed + k * 7);
    return f;
}

// Both fields go out low byte first: 60 with its complement 0xFFC3 becomes 3C 00 C3 FF. The
// complement is a separate argument so that a test can send one that disagrees with the length.
void put_header(Bytes& t, uint16_t len, uint16_t inv) {
    t.push_back(static_cast<uint8_t>(len));
    t.push_back(static_cast<uint8_t>(len >> 8));
    t.push_back(static_cast<uint8_t>(inv));
    t.push_back(static_cast<uint8_t>(inv >> 8));
}

// One framed transfer as the chip packs it: header, frame, pad to even.
void append(Bytes& t, const Bytes& f) {
    // The header carries the frame's own length without the pad: a 61-byte frame says 61 but takes
    // 4 + 62 bytes. A walk that stepped by the bare length would take the pad for the first byte
    // of the next header.
    put_header(t, static_cast<uint16_t>(f.size()), static_cast<uint16_t>(~f.size()));
    t.insert(t.end(), f.begin(), f.end());
    if (f.size() & 1) t.push_back(0xA5);
}

// Stands in for the driver's buffer allocation. take is static because the walk gets a plain
// function with a context pointer, and it copies the bytes, so got does not depend on the transfer
// buffer. The default refuse_at is a count that got cannot reach, so nothing is refused.
struct Sink {
    std::vector<Bytes> got;
    size_t refuse_at = ~size_t{0};
    static bool take(void* ctx, const uint8_t* p, size_t n) {
        Sink* s = static_cast<Sink*>(ctx);
        // Refusal goes by the number of frames already kept: with refuse_at 1 the first is stored,
        // and each later call returns false because the count stays at 1.
        if (s->got.size() == s->refuse_at) return false;
        s->got.emplace_back(p, p + n);
        return true;
    }
};

// The longest frame the walk may hand to the sink; the cases below deliver 2046 bytes and count
// 2047 as an input error.
constexpr size_t kCluster = 2046;

TEST(axe_rx, ThreeFramesOfOneTransferWithThePadAfterTheOddOne) {
    const Bytes a = frame(60, 1), b = frame(61, 2), c = frame(1514, 3);
    Bytes t;
    append(t, a);
    append(t, b);
    append(t, c);
    // Only the 61-byte frame gets a pad, which makes 1648 bytes and puts each header at an even
    // offset.
    ASSERT_EQ(t.size(), 4 + 60 + 4 + 62 + 4 + 1514u);
    Sink s;
    const axe_rx_result r = axe_rx_walk(t.data(), t.size(), true, kCluster, Sink::take, &s);
    EXPECT_EQ(r.frames, 3u);
    EXPECT_EQ(r.ierrors, 0u);
    ASSERT_EQ(s.got.size(), 3u);
    EXPECT_EQ(s.got[0], a);
    EXPECT_EQ(s.got[1], b);
    EXPECT_EQ(s.got[2], c);
}

TEST(axe_rx, FinalOddFrameWithoutItsPadIsDelivered) {
    const Bytes a = frame(61, 9);
    Bytes t;
    append(t, a);
    // Leaves 65 bytes, one less than the header and the rounded-up frame. The length must be
    // checked against the data before rounding, or this complete frame would be lost as an error.
    t.pop_back();
    Sink s;
    const axe_rx_result r = axe_rx_walk(t.data(), t.size(), true, kCluster, Sink::take, &s);
    EXPECT_EQ(r.frames, 1u);
    EXPECT_EQ(r.ierrors, 0u);
    ASSERT_EQ(s.got.size(), 1u);
    EXPECT_EQ(s.got[0], a);
}

// What follows two good frames decides the third: frames before a fault
// are delivered, the fault is one input error, nothing after it is read.
struct ThirdCase {
    const char* name;
    uint16_t len, inv;   // the third header
    // Independent of len, so a header can promise more than follows it, as with 200 against 100.
    size_t body;         // bytes after it
    unsigned frames, ierrors;
};

TEST(axe_rx, TheThirdHeaderDecides) {
    // Only bits 0 to 10 of the complement count: for 100 it is 0xFF9B, and with the upper five
    // bits flipped 0x079B, which still matches and is accepted. With ~101, or 0xFF9A, bit 0
    // differs and the header is a fault.
    static const ThirdCase cases[] = {
        {"length and complement disagree", 100, static_cast<uint16_t>(~101), 100, 2, 1},
        {"complement only above bit 10 differs", 100, static_cast<uint16_t>(~100 ^ 0xF800), 100, 3, 0},
        {"length past the data", 200, static_cast<uint16_t>(~200), 100, 2, 1},
        {"length above the cluster", 2047, static_cast<uint16_t>(~2047), 2047, 2, 1},
        {"largest frame a cluster holds", 2046, static_cast<uint16_t>(~2046), 2046, 3, 0},
        {"three bytes of a header", 0, 0, 0, 2, 1},
    };
    for (const ThirdCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes t;
        append(t, frame(60, 1));
        append(t, frame(61, 2));
        // A row with both fields zero stands for a transfer that ends inside a header. The three
        // bytes are the start of a well-formed header for length 16, so the missing fourth byte is
        // the fault.
        if (c.len == 0 && c.inv == 0) {
            t.insert(t.end(), {0x10, 0x00, 0xEF});
        } else {
            put_header(t, c.len, c.inv);
            const Bytes body = frame(c.body, 5);
            t.insert(t.end(), body.begin(), body.end());
        }
        Sink s;
        const axe_rx_result r = axe_rx_walk(t.data(), t.size(), true, kCluster, Sink::take, &s);
        EXPECT_EQ(r.frames, c.frames);
        EXPECT_EQ(r.ierrors, c.ierrors);
        EXPECT_EQ(s.got.size(), c.frames);
        for (const Bytes& g : s.got) EXPECT_LE(g.size(), kCluster);
    }
}

// The oversized frame has a consistent header and all its data, so the walk can step over 4 + 2047
// bytes and the pad and find the next header at offset 2052.
TEST(axe_rx, AnOversizedFrameIsDroppedAndTheWalkGoesOn) {
    Bytes t;
    append(t, frame(2047, 4));
    const Bytes b = frame(64, 8);
    append(t, b);
    Sink s;
    const axe_rx_result r = axe_rx_walk(t.data(), t.size(), true, kCluster, Sink::take, &s);
    EXPECT_EQ(r.ierrors, 1u);
    ASSERT_EQ(s.got.size(), 1u);
    EXPECT_EQ(s.got[0], b);
}

// With framing off no header is looked for: the first bytes of the transfer are frame data and the
// transfer's size is the frame's length. One byte above the cluster drops the whole transfer
// instead of cutting it.
TEST(axe_rx, TheUnframedChipTakesTheWholeTransferUpToTheCluster) {
    Bytes t = frame(1514, 6);
    Sink s;
    axe_rx_result r = axe_rx_walk(t.data(), t.size(), false, kCluster, Sink::take, &s);
    EXPECT_EQ(r.frames, 1u);
    ASSERT_EQ(s.got.size(), 1u);
    EXPECT_EQ(s.got[0], t);
    t = frame(2047, 6);
    r = axe_rx_walk(t.data(), t.size(), false, kCluster, Sink::take, &s);
    EXPECT_EQ(r.frames, 0u);
    EXPECT_EQ(r.ierrors, 1u);
}

TEST(axe_rx, ASinkWithoutBuffersEndsTheWalkWithOneError) {
    Bytes t;
    for (int k = 0; k < 4; ++k) append(t, frame(60, static_cast<uint8_t>(k)));
    Sink s;
    // The second of four frames is refused. The remaining two are not tried, so the count is one
    // error and not three.
    s.refuse_at = 1;
    const axe_rx_result r = axe_rx_walk(t.data(), t.size(), true, kCluster, Sink::take, &s);
    EXPECT_EQ(r.frames, 1u);
    EXPECT_EQ(r.ierrors, 1u);
}

// ---- Transmit framing.

struct TxCase {
    size_t frame;
    unsigned maxpacket;
    // Size of the whole transfer: the four-byte header, the frame and, where needed, the
    // zero-length header.
    size_t total;
};

TEST(axe_tx, HeaderAndTheZeroLengthHeaderOnWholePackets) {
    // A transfer that fills its last packet needs something after it to mark its end. 124 + 4 is
    // 128, two packets of 64, so four more bytes make 132; 61 + 4 is 65, which already ends in a
    // short packet. An odd frame gets no pad here.
    static const TxCase cases[] = {
        {60, 64, 68},      // 64 with the header: whole packets
        {61, 64, 65},
        {1514, 64, 1518},
        {124, 64, 132},
        {508, 512, 516},   // high speed
        {60, 512, 64},
    };
    for (const TxCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame << " at " << c.maxpacket);
        ASSERT_EQ(axe_tx_length(c.frame, true, c.maxpacket), c.total);
        // The eight spare bytes and the 0xEE fill make a write past the computed total visible.
        Bytes buf(c.total + 8, 0xEE);
        const Bytes f = frame(c.frame, 3);
        // The frame must already lie behind the space for the header; axe_tx_frame gets only the
        // buffer and the length and writes around it.
        memcpy(buf.data() + AXE_HDR_LEN, f.data(), f.size());
        axe_tx_frame(buf.data(), c.frame, c.maxpacket);
        EXPECT_EQ(buf[0] | buf[1] << 8, static_cast<int>(c.frame));
        EXPECT_EQ((buf[2] | buf[3] << 8) ^ 0xFFFF, static_cast<int>(c.frame));
        EXPECT_TRUE(std::equal(f.begin(), f.end(), buf.begin() + AXE_HDR_LEN));
        if (c.total > c.frame + AXE_HDR_LEN) {
            const Bytes zlh(buf.begin() + AXE_HDR_LEN + c.frame, buf.begin() + c.total);
            EXPECT_EQ(zlh, (Bytes{0x00, 0x00, 0xFF, 0xFF}));
        }
        EXPECT_EQ(buf[c.total], 0xEE) << "nothing written past the frame";
    }
    EXPECT_EQ(axe_tx_length(60, false, 64), 60u) << "the AX88172 sends the frame alone";
}

// The transmit buffer read back by the receive walk: every length of an
// Ethernet frame survives the trip, the zero-length header included.
TEST(axe_tx, EveryFrameLengthWalksBack) {
    // At n = 60 the buffer is 68 bytes, and the walk must take the trailing 00 00 FF FF without an
    // error. It may hand the sink an empty frame for it, so the test asks for at least one entry
    // and compares the first.
    for (size_t n = 14; n <= 1518; ++n) {
        Bytes buf(axe_tx_length(n, true, 64));
        const Bytes f = frame(n, static_cast<uint8_t>(n));
        memcpy(buf.data() + AXE_HDR_LEN, f.data(), n);
        axe_tx_frame(buf.data(), n, 64);
        Sink s;
        const axe_rx_result r = axe_rx_walk(buf.data(), buf.size(), true, kCluster, Sink::take, &s);
        ASSERT_EQ(r.ierrors, 0u) << n;
        ASSERT_GE(s.got.size(), 1u) << n;
        ASSERT_EQ(s.got[0], f) << n;
    }
}

// ---- PHY choice and the AX88178 GPIO sequences.

TEST(axe_phy, ThePhyNumberFromTheAddressBytes) {
    // In these rows the second byte is taken when its top three bits are 0 or 1, and its low five
    // bits are the number: 0x3F gives 31. Otherwise the first byte is judged likewise, so 0x03,
    // 0x40 gives 3; if neither qualifies the result is 0.
    static const struct {
        uint8_t b0, b1;
        int phy;
    } cases[] = {
        {0xE0, 0x10, 16}, {0x18, 0x01, 1}, {0x01, 0x3F, 31}, {0x03, 0x40, 3},
        {0x3F, 0xFF, 31}, {0x40, 0x40, 0}, {0xFF, 0xE0, 0}, {0x00, 0x00, 0},
    };
    for (const auto& c : cases) {
        const uint8_t b[2] = {c.b0, c.b1};
        EXPECT_EQ(axe_phyno(b), c.phy) << std::hex << int(c.b0) << " " << int(c.b1);
    }
}

struct GpioCase {
    uint16_t eeprom;
    Bytes gpio;
    std::vector<int> ms;  // at hz = 100
    bool mode12;
};

TEST(axe_ax88178_gpio, TheEepromWordChoosesTheSequence) {
    // Bit 7 of the word changes the GPIO values of a mode: 0x000C starts with 0x03 and 0x008C with
    // 0x0C, while mode 2 gives the same steps either way. The high byte matters too, as 0x0080 and
    // 0x0180 show. An unlisted mode such as 3 yields no steps.
    static const GpioCase cases[] = {
        {0xFFFF, {0x81, 0x31, 0x11, 0x31}, {30, 30, 250, 30}, false},
        {0x0000, {0x81, 0x31, 0x11, 0x31}, {30, 30, 250, 30}, false},
        {0x0080, {0x8C, 0x3C, 0x1C, 0x3C}, {330, 30, 250, 30}, false},
        {0x0180, {0x8C, 0x04, 0x0C}, {330, 330, 330}, false},
        {0x0001, {0x83}, {30}, false},
        {0x0085, {0x8C}, {30}, false},
        {0x0009, {0x83}, {30}, false},
        {0x0002, {0x8C, 0x3C, 0x1C, 0x3C}, {30, 30, 250, 30}, false},
        {0x0082, {0x8C, 0x3C, 0x1C, 0x3C}, {30, 30, 250, 30}, false},
        {0x000C, {0x03, 0x33, 0x13, 0x33}, {30, 30, 250, 30}, true},
        {0x008C, {0x0C, 0x3C, 0x1C, 0x3C}, {30, 30, 250, 30}, true},
        {0x000E, {0x03, 0x33, 0x13, 0x33}, {30, 30, 250, 30}, false},
        {0x008D, {0x0C, 0x3C, 0x1C, 0x3C}, {30, 30, 250, 30}, false},
        {0x0003, {}, {}, false},
        {0x007F, {}, {}, false},
    };
    for (const GpioCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.eeprom);
        axe_gpio_step steps[AXE_GPIO_MAX_STEPS + 2];
        // Starts as the opposite of the expected value, so the plan has to write it in each case,
        // even when it returns no steps.
        bool mode12 = !c.mode12;
        const int n = axe_ax88178_gpio_plan(c.eeprom, 100, steps, &mode12);
        ASSERT_EQ(n, static_cast<int>(c.gpio.size()));
        for (int k = 0; k < n; ++k) {
            EXPECT_EQ(steps[k].gpio, c.gpio[k]) << k;
            EXPECT_EQ(steps[k].delay_ms, c.ms[k]) << k;
        }
        EXPECT_EQ(mode12, c.mode12);
    }
}

TEST(axe_ax88178_gpio, DelaysFollowTheClockRate) {
    axe_gpio_step steps[AXE_GPIO_MAX_STEPS];
    bool mode12;
    // Delays are whole ticks turned back into milliseconds. At 1000 Hz a third of a second is 333
    // ticks or 333 ms; at 100 Hz it is 33 ticks of 10 ms, hence the 330 in the table above.
    ASSERT_EQ(axe_ax88178_gpio_plan(0x0080, 1000, steps, &mode12), 4);
    EXPECT_EQ(steps[0].delay_ms, 333);  // hz/3 ticks
    EXPECT_EQ(steps[1].delay_ms, 31);   // hz/32 ticks
    EXPECT_EQ(steps[2].delay_ms, 250);
}

// ---- Control words.

TEST(axe_words, ReceiveControlAndMedium) {
    EXPECT_EQ(axe_rxctl_base(0, false), 0x009C);
    EXPECT_EQ(axe_rxctl_base(AX178, false), 0x0098);
    EXPECT_EQ(axe_rxctl_base(AX772, true), 0x0398);
    EXPECT_EQ(axe_rxctl_base(AX772 | AX772B, true), 0x0198);
    // Bit 1 follows full duplex on each chip. With a chip flag set, bit 9 marks 100 Mbit and, on
    // the AX178, bit 0 marks gigabit: 0x010F against 0x010E differ only in speed.
    static const struct {
        int flags, subtype;
        bool fdx;
        uint16_t word;
    } media[] = {
        {0, IFM_100_TX, true, 0x0002},        {0, IFM_10_T, false, 0x0000},
        {AX772, IFM_100_TX, true, 0x0306},    {AX772, IFM_10_T, false, 0x0104},
        {AX178, IFM_1000_T, true, 0x010F},    {AX178, IFM_100_TX, false, 0x030C},
        {AX178, IFM_10_T, true, 0x010E},
    };
    for (const auto& m : media) EXPECT_EQ(axe_medium_word(m.flags, m.subtype, m.fdx), m.word) << m.flags << " " << m.subtype;
}

// ---- The multicast hash, against zlib's CRC-32 of the same addresses
// (bit-reversed, without the final inversion, top six bits).

TEST(axe_filter, HashBitsAgreeWithZlib) {
    // The hash is six bits wide, so the results run from 0 to 63. The expected bits are written
    // out, which keeps the test from sharing a mistake with the driver's own CRC.
    static const struct {
        uint8_t addr[6];
        unsigned bit;
    } cases[] = {
        {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, 31},
        {{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}, 15},
        {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, 62},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 63},
        {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x00}, 25},
    };
    for (const auto& c : cases) EXPECT_EQ(axe_mchash(c.addr), c.bit);
}

}  // namespace
