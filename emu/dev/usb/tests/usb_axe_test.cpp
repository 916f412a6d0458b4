// The ASIX chips' command set: the embedded PHY's reset gate, management
// access only in software mode, the filter with its hash (checked against
// the reflected CRC-32 zlib computes) and the bulk framing both ways.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "dev/net/mii_phy.h"
#include "dev/net/tests/ref_crc32.h"
#include "dev/usb/usb_axe.h"
#include "board/usb_axe_models.h"
#include "dev/usb/usb_axe_device.h"

namespace emu::usb {
namespace {

using Bytes = std::vector<uint8_t>;

// A chip on a management bus with one PHY. The order of the members matters: the chip refers to
// the bus, and the bus is made from clock and spec, so they are destroyed in the reverse order.
struct Rig {
    Clock clock;
    NicSpec spec;
    std::unique_ptr<MiiBus> bus;
    std::unique_ptr<AxeChip> chip;
    explicit Rig(AxeKind kind, unsigned phy_at) {
        std::string err;
        // The PHY list has to be parsed into spec before the bus is built from it.
        EXPECT_TRUE(parse_phy_list("ukphy@" + std::to_string(phy_at), spec.phys, err)) << err;
        bus = std::make_unique<MiiBus>(clock, spec);
        AxeOptions o;
        o.kind = kind;
        chip = std::make_unique<AxeChip>(o, *bus, phy_at);
    }
    // data is a copy, so whatever the request does to it is lost; in() hands its reply back
    // through the caller's buffer.
    bool out(uint8_t req, uint16_t value, uint16_t index = 0, Bytes data = {}) {
        return chip->request(0x40, req, value, index, data);
    }
    bool in(uint8_t req, uint16_t value, uint16_t index, Bytes& data) {
        return chip->request(0xC0, req, value, index, data);
    }
    // A PHY register read bracketed as a driver does it; -1 on a stall.
    int phy_read(unsigned phy, unsigned reg) {
        Bytes d;
        // Request 0x06 gives software the management bus and 0x0A returns it to the hardware. The
        // result is kept in ok so that the bus goes back after a refused read too.
        out(0x06, 0);
        const bool ok = in(0x07, static_cast<uint16_t>(phy), static_cast<uint16_t>(reg), d);
        out(0x0A, 0);
        return ok && d.size() == 2 ? d[0] | d[1] << 8 : -1;
    }
};

TEST(AxeChip, EmbeddedPhyAnswersOnlyAfterItsResetSequence) {
    Rig r(AxeKind::Ax88772, AxeChip::kEmbeddedPhy);
    Bytes ids;
    ASSERT_TRUE(r.in(0x19, 0, 0, ids));
    EXPECT_EQ(ids, (Bytes{0xE0, 0x10}));
    EXPECT_EQ(r.phy_read(0x10, 2), -1) << "held in reset at power-on";
    ASSERT_TRUE(r.out(0x22, 1));
    // The PHY must stay silent after each of these steps; the 0x28 that follows is what brings it
    // out of reset.
    for (uint16_t v : {0x00, 0x48, 0x08}) {
        ASSERT_TRUE(r.out(0x20, v));
        EXPECT_EQ(r.phy_read(0x10, 2), -1) << std::hex << v;
    }
    ASSERT_TRUE(r.out(0x20, 0x28));
    EXPECT_NE(r.phy_read(0x10, 2), -1);
    // The log keeps the values in the order written, including those that left the PHY in reset.
    EXPECT_EQ(r.chip->reset_writes(), (Bytes{0x00, 0x48, 0x08, 0x28}));
    // The reset register is untouched here, so selecting the other PHY is enough to silence the
    // embedded one.
    ASSERT_TRUE(r.out(0x22, 0));
    EXPECT_EQ(r.phy_read(0x10, 2), -1) << "the external PHY selected";
}

TEST(AxeChip, ManagementNeedsSoftwareAccessAndRequestsTheirShape) {
    Rig r(AxeKind::Ax88178, 1);
    Bytes d;
    EXPECT_FALSE(r.in(0x07, 1, 2, d)) << "hardware owns the management bus";
    EXPECT_NE(r.phy_read(1, 2), -1);
    EXPECT_FALSE(r.out(0x16, 0, 0, Bytes(7))) << "the filter takes 8 bytes";
    EXPECT_FALSE(r.in(0x10, 0x98, 0, d)) << "receive control is written, not read, by 0x10";
    EXPECT_FALSE(r.out(0x42, 0));
    ASSERT_TRUE(r.out(0x14, 0, 0, Bytes{2, 0, 0x5e, 0, 0x53, 9}));
    ASSERT_TRUE(r.in(0x13, 0, 0, d));
    EXPECT_EQ(d, (Bytes{2, 0, 0x5e, 0, 0x53, 9}));
    // Two bytes go out in value and one in index, and they come back as three: 0x0c15 as 15 0c,
    // then 12.
    ASSERT_TRUE(r.out(0x12, 0x0c15, 0x12));
    ASSERT_TRUE(r.in(0x11, 0, 0, d));
    EXPECT_EQ(d, (Bytes{0x15, 0x0c, 0x12}));
    // 0x31 is written twice on purpose: the log must keep repeats, since the sequence is what gets
    // checked.
    for (uint16_t g : {0x81, 0x31, 0x11, 0x31}) ASSERT_TRUE(r.out(0x1F, g));
    EXPECT_EQ(r.chip->gpio_writes(), (Bytes{0x81, 0x31, 0x11, 0x31}));
}

// A second way to the hash, to check axe_hash_bit against. zlib's CRC is bit-reversed and inverted
// at the end; undoing both gives the plain register, whose top six bits are the index. Bit 0 of c
// ends up as bit 5 of the result.
unsigned zlib_bit(const uint8_t* a) {
    uint32_t c = ~zlib_crc32(a, 6);
    uint32_t rev = 0;
    for (int k = 0; k < 32; ++k) rev |= ((c >> k) & 1u) << (31 - k);
    return rev >> 26;
}

TEST(AxeChip, FilterTakesHashedGroupsBroadcastAndItsOwnAddress) {
    Rig r(AxeKind::Ax88772, AxeChip::kEmbeddedPhy);
    Bytes f(60);
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    const unsigned bit = zlib_bit(group);
    EXPECT_EQ(axe_hash_bit(group), bit);
    Bytes table(8);
    // The upper bits of the index pick the byte and the lower three the bit: index 19 would be
    // byte 2, mask 0x08.
    table[bit >> 3] = static_cast<uint8_t>(1u << (bit & 7));
    ASSERT_TRUE(r.out(0x16, 0, 0, table));
    std::copy(group, group + 6, f.begin());
    EXPECT_FALSE(r.chip->accepts(f.data(), f.size())) << "not started";
    ASSERT_TRUE(r.out(0x10, 0x0098));
    EXPECT_TRUE(r.chip->accepts(f.data(), f.size()));
    f[5] ^= 0x40;
    // The changed address could share the group's table bit, so the expected answer is computed
    // rather than assumed to be false.
    EXPECT_EQ(r.chip->accepts(f.data(), f.size()), axe_hash_bit(f.data()) == bit);
    std::fill(f.begin(), f.begin() + 6, 0xff);
    EXPECT_TRUE(r.chip->accepts(f.data(), f.size()));
    const auto& node = r.chip->node();
    std::copy(node.begin(), node.end(), f.begin());
    EXPECT_TRUE(r.chip->accepts(f.data(), f.size()));
    // Changing the last byte leaves the group bit in the first one alone, so this is another
    // station's unicast address.
    f[5] ^= 1;
    EXPECT_FALSE(r.chip->accepts(f.data(), f.size()));
    ASSERT_TRUE(r.out(0x10, 0x0099));
    EXPECT_TRUE(r.chip->accepts(f.data(), f.size())) << "promiscuous";
}

TEST(AxeChip, FramesPackBehindHeadersAndUnpackWithTheZeroLengthHeader) {
    Rig r(AxeKind::Ax88772, AxeChip::kEmbeddedPhy);
    std::deque<Bytes> q = {Bytes(60, 1), Bytes(61, 2), Bytes(1514, 3), Bytes(1514, 4)};
    Bytes t = r.chip->pack(q, 2048);
    // The 61-byte frame takes 62 with its pad, for 1648 bytes in all. The fourth frame would need
    // 1518 more, past 2048, and stays in the queue.
    ASSERT_EQ(t.size(), 4 + 60 + 4 + 62 + 4 + 1514u) << "the fourth waits for the next transfer";
    EXPECT_EQ(q.size(), 1u);
    // The second header starts at 4 + 60 = 64. It gives the true length, 61, not the padded one,
    // followed by its complement.
    EXPECT_EQ(t[64] | t[65] << 8, 61);
    EXPECT_EQ(t[66] | t[67] << 8, 0xFFFF ^ 61);
    std::vector<Bytes> frames;
    // Header, a 60-byte frame filling a packet, the zero-length header.
    Bytes tx = {60, 0, 0xC3, 0xFF};
    tx.insert(tx.end(), 60, 7);
    // A length of 0 with the complement 0xFFFF is a valid header that yields no frame, so the
    // count below is one.
    tx.insert(tx.end(), {0, 0, 0xFF, 0xFF});
    ASSERT_TRUE(r.chip->unpack(tx.data(), tx.size(), frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], Bytes(60, 7));
    // With one bit flipped the complement no longer matches the length, and the transfer must be
    // refused without handing out a frame.
    tx[2] ^= 1;
    frames.clear();
    EXPECT_FALSE(r.chip->unpack(tx.data(), tx.size(), frames));
    EXPECT_TRUE(frames.empty());
    Rig old(AxeKind::Ax88172, 1);
    q = {Bytes(60, 1), Bytes(61, 2)};
    EXPECT_EQ(old.chip->pack(q, 1536), Bytes(60, 1)) << "one frame per transfer, no header";
}

// ---- The adapter on the USB network function, transaction by transaction.

Reply control_out(Device& d, uint8_t type, uint8_t req, uint16_t value) {
    // index and length are zero, so there is no data stage and the status packet follows the setup
    // packet directly.
    uint8_t s[8] = {type, req, uint8_t(value), uint8_t(value >> 8), 0, 0, 0, 0};
    Transaction t;
    t.pid = Pid::Setup;
    t.data = s;
    t.len = 8;
    if (const Reply r = d.transact(t); r != Reply::Ack) return r;
    // The status stage of a request without data is an empty IN packet with toggle 1. A setup
    // packet that is not acknowledged returns before it.
    t.pid = Pid::In;
    t.toggle = true;
    t.len = 0;
    return d.transact(t);
}

Reply out_packet(Device& d, bool toggle, Bytes b) {
    Transaction t;
    t.pid = Pid::Out;
    t.ep = 2;
    t.toggle = toggle;
    // b is this function's own copy, so the pointer stays valid until transact returns.
    t.data = b.data();
    t.len = b.size();
    return d.transact(t);
}

// IN packets on the bulk-in endpoint into a 2048-byte buffer, as the
// driver's transfer has it, until a short one.
std::vector<size_t> read_transfer(Device& d, Bytes& data) {
    std::vector<size_t> sizes;
    for (int k = 0; k < 64 && data.size() < 2048; ++k) {
        uint8_t buf[2048];
        Transaction t;
        t.pid = Pid::In;
        t.ep = 1;
        t.data = buf;
        // The device may fill only what is left of the 2048 bytes, and it sets t.len to the length
        // it sent.
        t.len = 2048 - data.size();
        // A reply other than Ack, such as when nothing is waiting, ends the read. Zero-length
        // packets are acknowledged, so they do appear in sizes.
        if (d.transact(t) != Reply::Ack) break;
        sizes.push_back(t.len);
        data.insert(data.end(), buf, buf + t.len);
        if (t.len < 64) break;
    }
    return sizes;
}

// A frame sent in the chip's framing comes back through the echo wire,
// past the filter, behind its header, and a transfer of whole packets
// ends with a zero-length one.
TEST(AxeDevice, FramesCrossTheEchoWireInTheChipsFraming) {
    Clock clock;
    DeviceSpec spec;
    std::string err;
    ASSERT_TRUE(parse_device_spec("axe,chip=772,net=echo,mac=02:00:5e:00:53:07", spec, err)) << err;
    std::unique_ptr<Device> dev = make_usb_axe_device(clock, spec, DeviceFaults{}, err);
    ASSERT_TRUE(dev) << err;
    auto& axe = static_cast<AxeDevice&>(*dev);
    axe.power(true);
    ASSERT_EQ(control_out(axe, 0x00, 0x09, 1), Reply::Ack);  // SET_CONFIGURATION
    for (auto [req, value] : {std::pair{0x22, 1}, {0x20, 0x28}, {0x10, 0x0098}})
        ASSERT_EQ(control_out(axe, 0x40, static_cast<uint8_t>(req), static_cast<uint16_t>(value)), Reply::Ack);
    // Three seconds of simulated time let the link come up; the frame is sent only after that has
    // been checked.
    clock.run_for_us(3'000'000);
    ASSERT_TRUE(axe.port().link_up());
    // To a foreign station, from the adapter: the echo swaps the two.
    Bytes frame = {0x02, 0, 0x5e, 0, 0x53, 0x63, 0x02, 0, 0x5e, 0, 0x53, 0x07, 0x88, 0xb5};
    frame.resize(60, 0x5a);
    // Header and frame make exactly 64 bytes, a full packet that does not end the transfer. The
    // 4-byte empty header sent after it, with the other toggle, does.
    Bytes tx = {60, 0, 0xC3, 0xFF};
    tx.insert(tx.end(), frame.begin(), frame.end());
    ASSERT_EQ(out_packet(axe, false, tx), Reply::Ack);
    ASSERT_EQ(out_packet(axe, true, Bytes{0, 0, 0xFF, 0xFF}), Reply::Ack);
    axe.port().poll_host();
    clock.run_for_us(10'000);
    Bytes got;
    // The returning frame fills a packet as well, and an empty packet has to mark the end.
    EXPECT_EQ(read_transfer(axe, got), (std::vector<size_t>{64, 0}));
    Bytes want = {60, 0, 0xC3, 0xFF};
    want.insert(want.end(), frame.begin() + 6, frame.begin() + 12);
    want.insert(want.end(), frame.begin(), frame.begin() + 6);
    want.insert(want.end(), frame.begin() + 12, frame.end());
    EXPECT_EQ(got, want);
    // The empty header must not be counted as a bad frame.
    EXPECT_EQ(axe.tx_bad(), 0u);
}

// A bulk-out transfer in 64-byte packets, the endpoint's toggle
// alternating, ended by a short packet.
void out_transfer(Device& d, const Bytes& b, bool& toggle) {
    for (size_t at = 0;; at += 64, toggle = !toggle) {
        // When the size is a multiple of 64 the last round has n = 0 and sends an empty packet;
        // 130 bytes go as 64, 64 and 2.
        const size_t n = std::min<size_t>(64, b.size() - at);
        ASSERT_EQ(out_packet(d, toggle, Bytes(b.begin() + at, b.begin() + at + n)), Reply::Ack);
        if (n < 64) {
            // break skips the loop's own step, so the toggle is flipped here to be right for the
            // caller's next transfer.
            toggle = !toggle;
            break;
        }
    }
}

// Frames waiting together leave in one bulk-in transfer, each behind its
// header and padded to an even length, as far as the 2048-byte transfer
// holds them; the AX88172 has no framing and sends one a transfer.
TEST(AxeDevice, WaitingFramesShareABulkInTransferUpToItsSize) {
    struct Row {
        const char* chip;
        std::vector<size_t> lengths;
        std::vector<size_t> per_transfer;  // frames in each transfer
    };
    // With headers and padding, 60, 61 and 1514 take 64 + 66 + 1518 = 1648 bytes and fit together.
    // Two frames of 1514 need 3036, so the first goes alone, and the second shares with the 60:
    // 1518 + 64 = 1582.
    const Row rows[] = {
        {"772", {60, 61, 1514}, {3}},
        {"178", {60, 61, 1514}, {3}},
        {"772", {1514, 1514, 60}, {1, 2}},
        {"172", {60, 61}, {1, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.chip);
        Clock clock;
        DeviceSpec spec;
        std::string err;
        ASSERT_TRUE(parse_device_spec(std::string("axe,chip=") + row.chip + ",net=echo,mac=02:00:5e:00:53:07", spec,
                                      err))
            << err;
        std::unique_ptr<Device> dev = make_usb_axe_device(clock, spec, DeviceFaults{}, err);
        ASSERT_TRUE(dev) << err;
        auto& axe = static_cast<AxeDevice&>(*dev);
        axe.power(true);
        ASSERT_EQ(control_out(axe, 0x00, 0x09, 1), Reply::Ack);
        const bool framed = std::string(row.chip) != "172";
        // The AX88172 has no PHY-select or reset register: only the receiver.
        const std::vector<std::pair<int, int>> setup =
            framed ? std::vector<std::pair<int, int>>{{0x22, 1}, {0x20, 0x28}, {0x10, 0x0098}}
                   : std::vector<std::pair<int, int>>{{0x10, 0x0098}};
        for (auto [req, value] : setup)
            ASSERT_EQ(control_out(axe, 0x40, static_cast<uint8_t>(req), static_cast<uint16_t>(value)), Reply::Ack);
        clock.run_for_us(3'000'000);
        ASSERT_TRUE(axe.port().link_up());
        std::vector<Bytes> frames;
        // One toggle serves the whole row, since the endpoint's sequence runs on from frame to
        // frame.
        bool toggle = false;
        for (size_t k = 0; k < row.lengths.size(); ++k) {
            Bytes f = {0x02, 0, 0x5e, 0, 0x53, 0x63, 0x02, 0, 0x5e, 0, 0x53, 0x07, 0x88, 0xb5};
            // The fill byte differs by frame, so frames that were swapped or merged would not
            // compare equal.
            f.resize(row.lengths[k], static_cast<uint8_t>(0x10 + k));
            Bytes tx;
            // The length and its complement are both low byte first: 1514 is 0x05EA, giving EA 05
            // 15 FA.
            if (framed) tx = {static_cast<uint8_t>(f.size()), static_cast<uint8_t>(f.size() >> 8),
                              static_cast<uint8_t>(~f.size()), static_cast<uint8_t>(~f.size() >> 8)};
            tx.insert(tx.end(), f.begin(), f.end());
            // A 60-byte frame with its header would end on a full packet. The empty header makes
            // it 68 bytes, so the transfer closes with a short packet of 4.
            if (framed && tx.size() % 64 == 0) tx.insert(tx.end(), {0, 0, 0xFF, 0xFF});
            out_transfer(axe, tx, toggle);
            frames.push_back(f);
        }
        // The host side is polled after the last frame has been sent, so that the echoes wait
        // together and can share a transfer.
        axe.port().poll_host();
        clock.run_for_us(20'000);
        size_t next = 0;
        for (size_t count : row.per_transfer) {
            Bytes got;
            read_transfer(axe, got);
            Bytes want;
            for (size_t k = next; k < next + count; ++k) {
                Bytes f = frames[k];
                std::swap_ranges(f.begin(), f.begin() + 6, f.begin() + 6);  // the echo swaps the stations
                if (framed) want.insert(want.end(), {static_cast<uint8_t>(f.size()), static_cast<uint8_t>(f.size() >> 8),
                                                     static_cast<uint8_t>(~f.size()),
                                                     static_cast<uint8_t>(~f.size() >> 8)});
                want.insert(want.end(), f.begin(), f.end());
                // The pad byte follows an odd frame and is not part of the length in its header.
                if (framed && (f.size() & 1)) want.push_back(0);
            }
            EXPECT_EQ(got.size(), want.size()) << "transfer starting at frame " << next;
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing thousands of bytes; the
            // size check before it gives the readable hint.
            EXPECT_TRUE(got == want) << "transfer starting at frame " << next;
            next += count;
        }
        Bytes rest;
        // An empty list means the first IN was not acknowledged, so not even a zero-length packet
        // was left.
        EXPECT_TRUE(read_transfer(axe, rest).empty()) << "frames left over";
    }
}

}  // namespace
}  // namespace emu::usb
