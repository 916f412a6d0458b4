// The ADMtek and CATC adapters' chip logic: register side effects, the
// receive filters against hash indexes computed with zlib's CRC, framing.
#include <gtest/gtest.h>

#include "dev/usb/usb_aue_cue.h"

namespace emu::usb {
namespace {

using Bytes = std::vector<uint8_t>;
// The bytes within the second and third pairs differ, so swapped bytes in an EEPROM word would be
// noticed.
const std::array<uint8_t, 6> kMac = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x11};

// A management bus with one PHY on it. Other addresses read as all ones, as an undriven bus does,
// and writes to them are dropped.
struct OnePhy : PhyBus {
    uint16_t regs[32] = {};
    unsigned addr = 1;
    uint16_t phy_read(unsigned a, unsigned r) override { return a == addr ? regs[r] : 0xffff; }
    void phy_write(unsigned a, unsigned r, uint16_t v) override {
        if (a == addr) regs[r] = v;
    }
};

Setup vendor(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t len) {
    return {type, req, value, index, len};
}

// The register number travels in index. The EXPECT does not stop the test on a refusal, but at()
// then throws on the empty reply instead of reading past it.
uint8_t aue_read(AueChip& c, OnePhy& phy, uint8_t reg) {
    Bytes d;
    EXPECT_TRUE(c.request(vendor(0xC0, 0xF0, 0, reg, 1), d, phy));
    return d.at(0);
}

// The byte is sent twice, in value and as the data stage.
void aue_write(AueChip& c, OnePhy& phy, uint8_t reg, uint8_t v) {
    Bytes d{v};
    EXPECT_TRUE(c.request(vendor(0x40, 0xF1, v, reg, 1), d, phy));
}

// 60 bytes is the shortest Ethernet frame without its FCS; what follows the destination stays
// zero.
Bytes frame_to(std::initializer_list<uint8_t> dst) {
    Bytes f(60, 0);
    std::copy(dst.begin(), dst.end(), f.begin());
    return f;
}

TEST(AueChip, EepromPhyAndReset) {
    AueChip c(kMac);
    OnePhy phy;
    phy.regs[2] = 0x0022;
    for (unsigned w = 0; w < 3; ++w) {
        // An EEPROM read takes a fixed order: the word number into 0x20, the start bit into 0x23,
        // done seen as 0x04, then the low byte from 0x21 and the high byte from 0x22. Word 1 gives
        // 0x5e, 0x00.
        aue_write(c, phy, 0x20, uint8_t(w));
        aue_write(c, phy, 0x23, 0x02);
        EXPECT_TRUE(aue_read(c, phy, 0x23) & 0x04);
        EXPECT_EQ(aue_read(c, phy, 0x21), kMac[2 * w]);
        EXPECT_EQ(aue_read(c, phy, 0x22), kMac[2 * w + 1]);
    }
    aue_write(c, phy, 0x25, 1);
    // The PHY address goes into 0x25 first; 0x40 then starts a read of the register in the low
    // bits, and 0x80 reports it done.
    aue_write(c, phy, 0x28, 0x40 | 2);
    EXPECT_TRUE(aue_read(c, phy, 0x28) & 0x80);
    EXPECT_EQ(aue_read(c, phy, 0x26), 0x22);
    Bytes d{0x34, 0x12};
    // One request of two bytes fills 0x26 and the register after it, low byte first. The value
    // must be in place before the next line, where 0x20 starts the PHY write.
    ASSERT_TRUE(c.request(vendor(0x40, 0xF1, 0x1234, 0x26, 2), d, phy));
    aue_write(c, phy, 0x28, 0x20 | 4);
    EXPECT_EQ(phy.regs[4], 0x1234);
    // The reset bit clears itself, so it reads back as zero at once, until reset_stuck holds it.
    aue_write(c, phy, 0x01, 0x08);
    EXPECT_EQ(aue_read(c, phy, 0x01) & 0x08, 0);
    c.reset_stuck = true;
    aue_write(c, phy, 0x01, 0x08);
    EXPECT_EQ(aue_read(c, phy, 0x01) & 0x08, 0x08);
    c.mii_stuck = true;
    // With mii_stuck set the command is still accepted, but its done bit stays clear, as a
    // driver's polling loop would see it.
    aue_write(c, phy, 0x28, 0x40 | 1);
    EXPECT_EQ(aue_read(c, phy, 0x28) & 0x80, 0);
    Bytes none;
    // This chip refuses request 0xF2, which the CueChip test uses to read the address.
    EXPECT_FALSE(c.request(vendor(0xC0, 0xF2, 0, 0, 6), none, phy));
}

TEST(AueChip, FilterByHashAllMultiAndPromiscuous) {
    AueChip c(kMac);
    OnePhy phy;
    for (unsigned i = 0; i < 6; ++i) aue_write(c, phy, uint8_t(0x10 + i), kMac[i]);
    const Bytes own = frame_to({0x00, 0x00, 0x5e, 0x00, 0x53, 0x11});
    const Bytes other = frame_to({0x00, 0x00, 0x5e, 0x00, 0x53, 0x12});
    const Bytes bcast = frame_to({0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    const Bytes g62 = frame_to({0x01, 0x00, 0x5e, 0x00, 0x00, 0x01});  // ~zlib.crc32 & 0x3f: 62
    const Bytes g19 = frame_to({0x01, 0x00, 0x5e, 0x7f, 0x00, 0x01});  // 19
    EXPECT_FALSE(c.accepts(own.data(), own.size())) << "receiver off";
    aue_write(c, phy, 0x00, 0x48);
    EXPECT_TRUE(c.accepts(own.data(), own.size()));
    EXPECT_FALSE(c.accepts(other.data(), other.size()));
    EXPECT_TRUE(c.accepts(bcast.data(), bcast.size()));
    EXPECT_FALSE(c.accepts(g62.data(), g62.size()));
    // Bit 62 of the hash table is in byte 62 / 8 = 7, bit 62 % 8 = 6, so 0x40 goes to register
    // 0x0f.
    aue_write(c, phy, 0x08 + 62 / 8, 1 << (62 % 8));
    EXPECT_TRUE(c.accepts(g62.data(), g62.size()));
    EXPECT_FALSE(c.accepts(g19.data(), g19.size()));
    // Bit 0x02 admits groups whatever the table holds, g19 among them, but not another station's
    // unicast address.
    aue_write(c, phy, 0x00, 0x48 | 0x02);
    EXPECT_TRUE(c.accepts(g19.data(), g19.size()));
    EXPECT_FALSE(c.accepts(other.data(), other.size()));
    aue_write(c, phy, 0x02, 0x04);
    EXPECT_TRUE(c.accepts(other.data(), other.size()));
}

TEST(AueChip, Framing) {
    AueChip c(kMac);
    const Bytes f = frame_to({1, 2, 3, 4, 5, 6});
    // 60 bytes of frame, 4 of FCS and 4 of status make the 68 expected.
    const Bytes t = c.rx_transfer(f.data(), f.size(), 0x00);
    ASSERT_EQ(t.size(), 68u);
    // zlib's CRC of the frame is the FCS, least significant byte first.
    EXPECT_EQ(t[60] | t[61] << 8 | t[62] << 16 | uint32_t(t[63]) << 24, 0x0673a3abu);
    // The length in the status includes the FCS: 60 + 4.
    EXPECT_EQ(t[64] | t[65] << 8, 64);
    Bytes out;
    // The first two bytes give the length, 3, so the 0xd behind the frame is dropped. The bad
    // transfer below promises 5 bytes and holds 2.
    const Bytes tx = {3, 0, 0xa, 0xb, 0xc, 0xd};
    ASSERT_TRUE(AueChip::tx_frame(tx.data(), tx.size(), out));
    EXPECT_EQ(out, (Bytes{0xa, 0xb, 0xc}));
    const Bytes bad = {5, 0, 0xa, 0xb};
    EXPECT_FALSE(AueChip::tx_frame(bad.data(), bad.size(), out));
}

TEST(CueChip, RegistersFilterImageAndCounters) {
    CueChip c(kMac);
    Bytes d;
    ASSERT_TRUE(c.request(vendor(0xC0, 0xF2, 0, 0, 6), d));
    EXPECT_EQ(d, Bytes(kMac.begin(), kMac.end()));
    for (unsigned i = 0; i < 6; ++i) {
        Bytes none;
        // The address registers run downwards: the first byte goes to 0x67 and the last to 0x62.
        ASSERT_TRUE(c.request(vendor(0x40, 0xFA, kMac[i], uint16_t(0x67 - i), 0), none));
    }
    Bytes none;
    ASSERT_TRUE(c.request(vendor(0x40, 0xFA, 0x09, 0x60, 0), none));
    const Bytes own = frame_to({0x00, 0x00, 0x5e, 0x00, 0x53, 0x11});
    const Bytes bcast = frame_to({0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    EXPECT_TRUE(c.accepts(own.data(), own.size()));
    EXPECT_FALSE(c.accepts(bcast.data(), bcast.size())) << "broadcast passes the table like a group";
    Bytes image(64, 0);
    // The table has 64 * 8 = 512 bits, hence a 9-bit index. Bit 255 is in byte 31, mask 0x80.
    image[255 / 8] = 1 << (255 % 8);  // ~zlib.crc32(ff:ff:ff:ff:ff:ff) & 0x1ff
    ASSERT_TRUE(c.request(vendor(0x40, 0xFC, 0, 0xFA80, 64), image));
    EXPECT_TRUE(c.accepts(bcast.data(), bcast.size()));
    c.count_collisions(2, 1, 0);
    c.count_frame_error();
    ASSERT_TRUE(c.request(vendor(0xC0, 0xFB, 0, 0x69, 2), d));
    EXPECT_EQ(d, (Bytes{2, 0}));
    // The same counter is read twice because the first read must return 2 and also set it back to
    // zero.
    ASSERT_TRUE(c.request(vendor(0xC0, 0xFB, 0, 0x69, 2), d));
    EXPECT_EQ(d, (Bytes{0, 0})) << "read clears";
    ASSERT_TRUE(c.request(vendor(0xC0, 0xFB, 0, 0x6F, 2), d));
    EXPECT_EQ(d, (Bytes{1, 0}));
    // The third argument raises the announced length without adding bytes: the transfer is 2 + 60
    // long, but its length field says 60 + 40 = 100.
    const Bytes t = CueChip::rx_transfer(own.data(), own.size(), 40);
    ASSERT_EQ(t.size(), 62u);
    EXPECT_EQ(t[0] | t[1] << 8, 100);
}

}  // namespace
}  // namespace emu::usb
