// The ISA Plug-and-Play bus, driven with the host side of the protocol as
// the kernel runs it: the initiation key, the read-port search with serial
// isolation, card selection and resource reads.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "dev/chipset/isapnp.h"
#include "dev/chipset/isapnp_card.h"
#include "dev/tests/pnp_host.h"

namespace emu {
namespace {

// The initiation key as published with the protocol.
constexpr uint8_t kPublishedKey[32] = {0x6a, 0xb5, 0xda, 0xed, 0xf6, 0xfb, 0x7d, 0xbe, 0xdf, 0x6f, 0x37,
                                       0x1b, 0x0d, 0x86, 0xc3, 0x61, 0xb0, 0x58, 0x2c, 0x16, 0x8b, 0x45,
                                       0xa2, 0xd1, 0xe8, 0x74, 0x3a, 0x9d, 0xce, 0xe7, 0x73, 0x39};

// "SVK0001" compressed: letters in 5-bit fields, then the hex number.
constexpr uint8_t kVendorA[4] = {0x4e, 0xcb, 0x00, 0x01};
constexpr uint8_t kVendorB[4] = {0x4e, 0xcb, 0x00, 0x02};

IsaPnp::CardInfo card(const uint8_t vendor[4], uint32_t serial, std::vector<uint8_t> res = {0x79, 0x00},
                      unsigned ldevs = 1) {
    IsaPnp::CardInfo s;
    for (int i = 0; i < 4; ++i) s.vendor_id[i] = vendor[i];
    s.serial = serial;
    s.resource_data = std::move(res);
    s.logical_devices = ldevs;
    return s;
}

class PnpTest : public ::testing::Test {
protected:
    PnpTest() { EXPECT_TRUE(pnp.attach(io)); }

    void addr(uint8_t v) { host.addr(v); }
    void reg(uint8_t r, uint8_t v) { host.reg(r, v); }
    uint8_t rd(uint16_t port) { return static_cast<uint8_t>(io.read(port, 1)); }
    uint8_t reg_read(uint16_t port, uint8_t r) {
        addr(r);
        return rd(port);
    }
    void key() { host.key(); }
    // The kernel's isolation of one card at `port`; true and the 9 bytes
    // when the checksum holds.
    bool findcard(uint16_t port, uint8_t id[9], uint8_t next_csn) {
        reg(0x03, 0);
        reg(0x00, static_cast<uint8_t>((port >> 2) & 0xff));
        addr(0x01);
        uint8_t sum = 0x6a;
        for (int i = 0; i < 9; ++i) {
            id[i] = 0;
            for (int b = 0; b < 8; ++b) {
                const uint8_t first = rd(port);
                const uint8_t second = rd(port);
                const unsigned bit = first == 0x55 && second == 0xaa;
                id[i] |= static_cast<uint8_t>(bit << b);
                if (i < 8) sum = static_cast<uint8_t>(((sum >> 1) | (((sum ^ (sum >> 1)) & 1) << 7)) ^ (bit << 7));
            }
        }
        if (sum != id[8]) return false;
        reg(0x06, next_csn);
        return true;
    }
    // The kernel's reset hook and search: every candidate port until one
    // isolates a card, then all cards there.
    std::vector<std::vector<uint8_t>> search(uint16_t* found_port) {
        key();
        reg(0x02, 7);
        key();
        std::vector<std::vector<uint8_t>> ids;
        for (uint16_t port = 0x203; port <= 0x3ff; port += 4) {
            uint8_t id[9];
            if (!findcard(port, id, static_cast<uint8_t>(ids.size() + 1))) continue;
            *found_port = port;
            do ids.emplace_back(id, id + 9);
            while (ids.size() < 8 && findcard(port, id, static_cast<uint8_t>(ids.size() + 1)));
            break;
        }
        return ids;
    }

    IoSpace io;
    IsaPnp pnp;
    PnpHost host{io};
};

TEST(PnpKey, MatchesThePublishedSequence) {
    uint8_t key[32];
    IsaPnp::initiation_key(key);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(key[i], kPublishedKey[i]) << i;
}

TEST_F(PnpTest, WithoutCardsEveryReadPortFloatsAndNothingIsFound) {
    // The hook's read of 0x534 comes first: no chip there.
    EXPECT_EQ(rd(0x534), 0xff);
    uint16_t port = 0;
    EXPECT_TRUE(search(&port).empty());
    for (uint16_t p = 0x203; p <= 0x3ff; p += 4) EXPECT_EQ(rd(p), 0xff) << p;
    EXPECT_EQ(rd(0x279), 0xff);  // write-only ports
    EXPECT_EQ(rd(0xa79), 0xff);
    EXPECT_TRUE(pnp.key_detected());
}

struct KeyCase {
    const char* what;
    std::vector<uint8_t> writes;
    bool wakes;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.what; }

class PnpKeyTest : public PnpTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(PnpKeyTest, OnlyTheExactSequenceLeavesWaitForKey) {
    const KeyCase& c = GetParam();
    pnp.add_card(card(kVendorA, 1));
    for (uint8_t v : c.writes) addr(v);
    EXPECT_EQ(pnp.state(0), c.wakes ? IsaPnp::State::kSleep : IsaPnp::State::kWaitForKey) << c.what;
}

std::vector<uint8_t> key_with(std::vector<uint8_t> prefix, int drop_at = -1, int corrupt_at = -1) {
    std::vector<uint8_t> w = std::move(prefix);
    for (int i = 0; i < 32; ++i) {
        if (i == drop_at) continue;
        w.push_back(static_cast<uint8_t>(i == corrupt_at ? kPublishedKey[i] ^ 1 : kPublishedKey[i]));
    }
    return w;
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, PnpKeyTest,
    ::testing::Values(KeyCase{"exact", key_with({}), true}, KeyCase{"after two zeros", key_with({0, 0}), true},
                      KeyCase{"after a partial key", key_with({0x6a, 0xb5, 0xda}), true},
                      KeyCase{"one byte missing", key_with({}, 17), false},
                      KeyCase{"one byte wrong", key_with({}, 30), false},
                      KeyCase{"last byte missing", key_with({}, 31), false},
                      KeyCase{"first byte missing", key_with({}, 0), false}));

TEST_F(PnpTest, CardIgnoresCommandsUntilTheKey) {
    pnp.add_card(card(kVendorA, 1));
    reg(0x03, 0);  // wake: ignored in Wait for Key
    EXPECT_EQ(pnp.state(0), IsaPnp::State::kWaitForKey);
    key();
    EXPECT_EQ(pnp.state(0), IsaPnp::State::kSleep);
    reg(0x03, 0);
    EXPECT_EQ(pnp.state(0), IsaPnp::State::kIsolation);
    reg(0x02, 0x02);  // back to Wait for Key
    EXPECT_EQ(pnp.state(0), IsaPnp::State::kWaitForKey);
}

TEST_F(PnpTest, OneCardIsIsolatedSelectedAndReadsItsResourceData) {
    const std::vector<uint8_t> res = {0x0a, 0x10, 0x10, 0x15, 0x4e, 0xcb, 0x00, 0x01, 0x00, 0x79, 0x00};
    pnp.add_card(card(kVendorA, 0x12345678, res));
    uint16_t port = 0;
    const auto ids = search(&port);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(port, 0x203);
    EXPECT_EQ(pnp.read_port(), 0x203);
    const std::vector<uint8_t> id0 = {0x4e, 0xcb, 0x00, 0x01, 0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(std::vector<uint8_t>(ids[0].begin(), ids[0].begin() + 8), id0);
    EXPECT_EQ(pnp.csn(0), 1);
    // Wake by CSN: the resource stream repeats the identifier, then the items.
    reg(0x03, 1);
    EXPECT_EQ(pnp.state(0), IsaPnp::State::kConfig);
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < 9 + res.size(); ++i) {
        EXPECT_EQ(reg_read(port, 0x05) & 1, 1);
        stream.push_back(reg_read(port, 0x04));
    }
    EXPECT_EQ(std::vector<uint8_t>(stream.begin(), stream.begin() + 9), ids[0]);
    EXPECT_EQ(std::vector<uint8_t>(stream.begin() + 9, stream.end()), res);
    EXPECT_EQ(reg_read(port, 0x06), 1);
    reg(0x03, 0);  // put it back to sleep, as the kernel does at the end
    EXPECT_EQ(pnp.state(0), IsaPnp::State::kSleep);
    EXPECT_EQ(reg_read(port, 0x06), 0xff);  // nobody drives the bus
}

TEST_F(PnpTest, TwoCardsAreSeparatedByIsolation) {
    pnp.add_card(card(kVendorA, 0x00000010));
    pnp.add_card(card(kVendorB, 0x00000010));
    pnp.add_card(card(kVendorA, 0x80000000));
    uint16_t port = 0;
    const auto ids = search(&port);
    ASSERT_EQ(ids.size(), 3u);
    // At the first differing bit (least significant first) the card sending
    // 1 stays and the others drop out: bit 24 puts both A cards before B,
    // and between them serial bit 4 decides.
    EXPECT_EQ(ids[0][3], 0x01);
    EXPECT_EQ(ids[0][4], 0x10);
    EXPECT_EQ(ids[1][3], 0x01);
    EXPECT_EQ(ids[1][7], 0x80);
    EXPECT_EQ(ids[2][3], 0x02);
    EXPECT_EQ(pnp.csn(0), 1);
    EXPECT_EQ(pnp.csn(2), 2);
    EXPECT_EQ(pnp.csn(1), 3);
}

TEST_F(PnpTest, LogicalDeviceRegistersActivateAndReset) {
    pnp.add_card(card(kVendorA, 7, {0x79, 0x00}, 2));
    uint16_t port = 0;
    ASSERT_EQ(search(&port).size(), 1u);
    reg(0x03, 1);
    // The kernel's configuration write for logical device 1.
    reg(0x07, 1);
    reg(0x60, 0x02);
    reg(0x61, 0x20);
    reg(0x70, 5);
    reg(0x71, 2);
    reg(0x74, 1);
    reg(0x30, 1);
    EXPECT_EQ(reg_read(port, 0x07), 1);
    EXPECT_EQ(reg_read(port, 0x60), 0x02);
    EXPECT_EQ(reg_read(port, 0x30), 1);
    EXPECT_EQ(pnp.config_register(0, 1, 0x61), 0x20);
    EXPECT_EQ(pnp.config_register(0, 0, 0x61), 0x00);  // device 0 untouched
    EXPECT_EQ(pnp.config_register(0, 0, 0x74), 4);     // no DMA channel
    reg(0x07, 5);                                      // no such device: ignored
    EXPECT_EQ(reg_read(port, 0x07), 1);
    // Reset: devices back to power-up values, the CSN kept.
    reg(0x02, 0x01);
    EXPECT_EQ(pnp.config_register(0, 1, 0x30), 0);
    EXPECT_EQ(pnp.config_register(0, 1, 0x74), 4);
    EXPECT_EQ(pnp.csn(0), 1);
    reg(0x02, 0x04);
    EXPECT_EQ(pnp.csn(0), 0);
}

TEST_F(PnpTest, ReadPortOwnedByAnotherDeviceStaysItsAndIsolationFails) {
    struct Zero : IoDevice {
        uint32_t io_read(uint16_t, unsigned) override { return 0; }
        void io_write(uint16_t, unsigned, uint32_t) override {}
    } serial;
    IoSpace shared;
    EXPECT_TRUE(shared.claim(0x2f8, 8, &serial));  // a serial port covering 0x2fb and 0x2ff
    IsaPnp bus;
    EXPECT_TRUE(bus.attach(shared));
    bus.add_card(card(kVendorA, 9));
    shared.write(0x279, 1, 0);
    for (uint8_t v : kPublishedKey) shared.write(0x279, 1, v);
    shared.write(0x279, 1, 0x03);
    shared.write(0xa79, 1, 0);
    shared.write(0x279, 1, 0x00);
    shared.write(0xa79, 1, 0x2fb >> 2);
    shared.write(0x279, 1, 0x01);
    EXPECT_EQ(shared.read(0x2fb, 1), 0u);  // the serial port answers
    // Moving to a free port works.
    shared.write(0x279, 1, 0x03);
    shared.write(0xa79, 1, 0);
    shared.write(0x279, 1, 0x00);
    shared.write(0xa79, 1, 0x303 >> 2);
    shared.write(0x279, 1, 0x01);
    // 0x4e: bit 0 is a 0 (the bus floats), bit 1 a 1 (0x55, 0xaa).
    EXPECT_EQ(shared.read(0x303, 1), 0xffu);
    EXPECT_EQ(shared.read(0x303, 1), 0xffu);
    EXPECT_EQ(shared.read(0x303, 1), 0x55u);
    EXPECT_EQ(shared.read(0x303, 1), 0xaau);
}

TEST_F(PnpTest, AddressPortReadsGoToThePrinterStatusReader) {
    struct Status : IoDevice {
        uint32_t io_read(uint16_t port, unsigned) override { return port == 0x279 ? 0xd8 : 0xff; }
        void io_write(uint16_t, unsigned, uint32_t) override {}
    } lpt;
    pnp.set_address_port_reader(&lpt);
    EXPECT_EQ(rd(0x279), 0xd8);
}

}  // namespace
}  // namespace emu

namespace emu {
namespace {

TEST(PnpCardFile, ParsesEverySetting) {
    IsaPnp::CardInfo c;
    std::string err;
    ASSERT_TRUE(parse_isapnp_card("# a card\nid SVK0001\nserial 0x12345678\ndevices 2\n"
                                  "data 15 4e cb\ndata 00 02 # more\n79 00\n",
                                  c, err) == false);
    EXPECT_EQ(err, "line 7: unknown setting '79'");
    ASSERT_TRUE(parse_isapnp_card("id SVK0001\nserial 0x12345678\ndevices 2\ndata 15 4e cb\ndata 00 02 79 00\n"
                                  "no-serial\nisolation-checksum 0x11\nresource-checksum 7\nstall-after 20\n",
                                  c, err))
        << err;
    EXPECT_EQ(std::vector<uint8_t>(c.vendor_id, c.vendor_id + 4), std::vector<uint8_t>(kVendorA, kVendorA + 4));
    EXPECT_EQ(c.serial, 0x12345678u);
    EXPECT_EQ(c.logical_devices, 2u);
    EXPECT_EQ(c.resource_data, (std::vector<uint8_t>{0x15, 0x4e, 0xcb, 0x00, 0x02, 0x79, 0x00}));
    EXPECT_FALSE(c.sends_serial);
    EXPECT_EQ(c.isolation_checksum, 0x11);
    EXPECT_EQ(c.resource_checksum, 7);
    EXPECT_EQ(c.stall_after, 20);
}

TEST(PnpCardFile, RejectsMalformedLines) {
    const struct {
        const char* text;
        const char* err;
    } cases[] = {
        {"serial 1\n", "no id line"},
        {"id SV0001\n", "line 1: id wants three letters and four hex digits"},
        {"id svk0001\n", "line 1: id wants three letters and four hex digits"},
        {"id SVK00G1\n", "line 1: id wants three letters and four hex digits"},
        {"id SVK0001\ndevices 257\n", "line 2: devices wants a number up to 256"},
        {"id SVK0001\ndata 1ff\n", "line 2: data byte '1ff' is not hex"},
    };
    for (const auto& tc : cases) {
        IsaPnp::CardInfo c;
        std::string err;
        EXPECT_FALSE(parse_isapnp_card(tc.text, c, err)) << tc.text;
        EXPECT_EQ(err, tc.err) << tc.text;
    }
}

// The fault knobs change only what the host sees in the resource stream.
TEST_F(PnpTest, CardFaultsShowInTheResourceStream) {
    IsaPnp::CardInfo c = card(kVendorA, 1, {0x15, 0x4e, 0xcb, 0x00, 0x01, 0x79, 0x00});
    c.sends_serial = false;
    c.stall_after = 3;
    pnp.add_card(c);
    key();
    uint8_t id[9];
    ASSERT_TRUE(findcard(0x20b, id, 1));
    reg(0x03, 1);
    EXPECT_EQ(reg_read(0x20b, 0x05) & 1, 1);
    EXPECT_EQ(reg_read(0x20b, 0x04), 0x15);  // the first item, no identifier
    EXPECT_EQ(reg_read(0x20b, 0x04), 0x4e);
    EXPECT_EQ(reg_read(0x20b, 0x04), 0xcb);
    EXPECT_EQ(reg_read(0x20b, 0x05) & 1, 0);  // stalled
}

TEST_F(PnpTest, WrongIsolationChecksumHidesTheCard) {
    IsaPnp::CardInfo c = card(kVendorA, 1);
    uint8_t id8[8];
    for (int i = 0; i < 4; ++i) id8[i] = kVendorA[i];
    for (int i = 0; i < 4; ++i) id8[4 + i] = static_cast<uint8_t>(1u >> (8 * i));
    c.isolation_checksum = IsaPnp::id_checksum(id8) ^ 1;
    pnp.add_card(c);
    key();
    uint8_t id[9];
    EXPECT_FALSE(findcard(0x20b, id, 1));
}

}  // namespace
}  // namespace emu
