// The Initio model driven register by register as a host driver drives it:
// its place on the board's PCI bus, the 93C46 behind the EEPROM port,
// selections with and without the command, DMA through a scatter/gather
// list, the message accept that lets the target go, reselection, the
// selection time-out, bus resets and the interrupt mask.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "board/cats.h"
#include "board/scsi_registry.h"
#include "dev/scsi/iha.h"
#include "dev/scsi/options.h"
#include "dev/scsi/tests/mem_medium.h"

namespace emu {
namespace {

using Bytes = std::vector<uint8_t>;
using scsi::MemMedium;

// Memory the chip masters, with every access counted.
class Ram : public DmaPort {
public:
    Ram() : mem(1 << 20) {}
    bool dma_read(uint32_t a, void* out, size_t n) override {
        if (a + n > mem.size()) return false;
        std::memcpy(out, mem.data() + a, n);
        return true;
    }
    bool dma_write(uint32_t a, const void* in, size_t n) override {
        if (a + n > mem.size()) return false;
        std::memcpy(mem.data() + a, in, n);
        return true;
    }
    Bytes mem;
};

struct Rig {
    explicit Rig(scsi::BusTargetConfig tc = {}, Iha::Options o = {}) : bus(clock) {
        media = std::make_unique<MemMedium>(1 << 20);
        auto t = std::make_unique<scsi::Target>();
        t->attach(0, scsi::make_lun(scsi::lun_defaults(scsi::LunConfig::Type::Disk), media.get()));
        std::string err;
        EXPECT_TRUE(bus.attach(2, std::move(t), tc, err)) << err;
        chip = std::make_unique<Iha>(clock, ram, bus, std::move(o));
    }
    uint8_t r(uint32_t off) { return chip->read8(off); }
    void w(uint32_t off, uint8_t v) { chip->write8(off, v); }
    void w4(uint32_t off, uint32_t v) { chip->bar_write(0, off, 4, v); }
    uint32_t r4(uint32_t off) { return chip->bar_read(0, off, 4); }
    // The interrupt status of the event the last command raised (read clears it).
    uint8_t event() {
        clock.run_for_us(1);
        EXPECT_TRUE(r(0x85) & 0x80) << "no interrupt pending";
        return r(0x84);
    }
    unsigned phase() { return r(0x85) & 7; }
    void fifo(const Bytes& b) {
        for (uint8_t v : b) w(0x8c, v);
    }
    Bytes drain() {
        Bytes b;
        for (unsigned n = r(0x83) & 0x1f; n; --n) b.push_back(r(0x8c));
        return b;
    }

    Clock clock;
    Ram ram;
    scsi::Bus bus;
    std::unique_ptr<MemMedium> media;
    std::unique_ptr<Iha> chip;
};

const Bytes kRead2 = {0x28, 0, 0, 0, 0, 4, 0, 0, 2, 0};  // READ(10) LBA 4, 2 blocks

TEST(Iha, SelectionWithCommandThenListDmaStatusAndDisconnect) {
    scsi::BusTargetConfig never;
    never.disconnect = scsi::BusTargetConfig::Disconnect::Never;
    Rig g(never);
    g.w(0x89, 7 << 4 | 2);
    g.fifo({0x80});  // IDENTIFY, no disconnection
    g.fifo(kRead2);
    g.w(0x91, 0x11);
    EXPECT_EQ(g.event(), 0x01);
    EXPECT_TRUE(g.r(0x86) & 0x20);  // the whole command went with the selection
    ASSERT_EQ(g.phase(), 1u);
    // Two list entries, the second across the first's end.
    const uint32_t list = 0x1000, a = 0x8000, b = 0x20000;
    const uint32_t e[4] = {a, 300, b, 1024 - 300};
    std::memcpy(g.ram.mem.data() + list, e, sizeof e);
    g.w4(0x80, 1024);
    g.w4(0xc0, list);
    g.w4(0xd0, 16);
    g.w(0xd8, 0x21 | 0x80);
    g.w(0x91, 0xc3);
    EXPECT_EQ(g.event(), 0x01);
    EXPECT_EQ(g.phase(), 3u);
    EXPECT_EQ(g.r4(0x80) & 0xffffff, 0u);
    EXPECT_TRUE(g.r(0xd8) & 0x20);
    const Bytes want(g.media->data.begin() + 4 * 512, g.media->data.begin() + 6 * 512);
    Bytes got(g.ram.mem.begin() + a, g.ram.mem.begin() + a + 300);
    got.insert(got.end(), g.ram.mem.begin() + b, g.ram.mem.begin() + b + 724);
    EXPECT_EQ(got, want);
    g.w(0x91, 0x84);
    EXPECT_EQ(g.event(), 0x01);
    EXPECT_EQ(g.phase(), 7u);
    EXPECT_EQ(g.drain(), (Bytes{0x00, 0x00}));  // GOOD, COMMAND COMPLETE
    g.w(0x91, 0x0f);
    EXPECT_EQ(g.event(), 0x08);  // the accept let the target go
    EXPECT_EQ(g.bus.phase(), scsi::BusPhase::Free);
}

TEST(Iha, SelectAndStopCarriesNegotiationAndAtnDropsOnTheLastByte) {
    Rig g;
    g.w(0x89, 7 << 4 | 2);
    g.w(0x91, 0x1e);
    EXPECT_EQ(g.event(), 0x01);
    ASSERT_EQ(g.phase(), 6u);
    EXPECT_TRUE(g.r(0x90) & 0x08);  // ATN still up for the host's messages
    g.fifo({0xc0, 0x01, 0x02, 0x03, 0x01});  // IDENTIFY, WDTR 16-bit
    g.w(0x91, 0x03);
    EXPECT_EQ(g.event(), 0x01);
    EXPECT_FALSE(g.r(0x90) & 0x08);
    ASSERT_EQ(g.phase(), 7u);  // the target's WDTR answer
    Bytes msg;
    for (int i = 0; i < 4; ++i) {
        g.w4(0x80, 1);
        g.w(0x91, 0x83);
        EXPECT_EQ(g.event(), 0x01);
        msg.push_back(g.drain().at(0));
        g.w(0x91, 0x0f);
        g.event();
    }
    EXPECT_EQ(msg, (Bytes{0x01, 0x02, 0x03, 0x01}));
    EXPECT_EQ(g.bus.agreement(2).width, 1);
    EXPECT_EQ(g.chip->msg_out_bytes(), (Bytes{0xc0, 0x01, 0x02, 0x03, 0x01}));
}

TEST(Iha, DisconnectedReadComesBackByReselection) {
    Rig g;  // disconnects around its media work
    g.w(0x89, 7 << 4 | 2);
    g.fifo({0xc0});  // IDENTIFY with disconnection
    g.fifo(kRead2);
    g.w(0x91, 0x11);
    EXPECT_EQ(g.event(), 0x01);
    ASSERT_EQ(g.phase(), 7u);
    Bytes msgs;
    for (;;) {
        g.w4(0x80, 1);
        g.w(0x91, 0x83);
        EXPECT_EQ(g.event(), 0x01);
        msgs.push_back(g.drain().at(0));
        g.w(0x91, 0x0f);
        const uint8_t ev = g.event();
        if (ev == 0x08) break;
        ASSERT_EQ(g.phase(), 7u);
    }
    EXPECT_EQ(msgs.back(), 0x04);  // DISCONNECT
    g.clock.run_for_us(1000);
    EXPECT_EQ(g.r(0x84), 0x80);
    EXPECT_EQ(g.r(0x89), 2);
    EXPECT_EQ(g.r(0x8a) & 7, 0);
    EXPECT_EQ(g.phase(), 7u);  // IDENTIFY held until accepted
    g.w(0x91, 0x0f);
    EXPECT_EQ(g.event(), 0x01);
    EXPECT_EQ(g.phase(), 1u);
}

TEST(Iha, AbsentTargetTimesOutAsBusFree) {
    Rig g;
    g.w(0x89, 7 << 4 | 5);
    g.w(0x91, 0x1e);
    g.clock.run_for_us(1000);
    EXPECT_FALSE(g.r(0x85) & 0x80);
    g.clock.run_for_us(250'000);
    EXPECT_EQ(g.r(0x84), 0x40);
}

TEST(Iha, ResetDuringASelectionOfAnAbsentIdLeavesTheBusUsable) {
    Rig g;
    g.w(0x89, 7 << 4 | 5);
    g.w(0x91, 0x1e);
    g.clock.run_for_us(1000);
    g.bus.reset();  // another initiator's
    EXPECT_EQ(g.r(0x84), 0x10);
    g.w(0x89, 7 << 4 | 2);
    g.w(0x91, 0x1e);
    EXPECT_EQ(g.event(), 0x01);
    EXPECT_EQ(g.phase(), 6u);
}

TEST(Iha, BusResetAndInterruptMask) {
    Rig g;
    EXPECT_FALSE(g.chip->intx());
    g.w(0x85, 0x01);
    EXPECT_TRUE(g.r(0x85) & 0x80);
    EXPECT_FALSE(g.chip->intx());  // masked (0x1f after reset)
    g.w(0xe0, 0x0f);
    EXPECT_TRUE(g.chip->intx());
    EXPECT_EQ(g.r(0x84), 0x10);
    EXPECT_FALSE(g.chip->intx());
    EXPECT_EQ(g.bus.resets(), 1u);
}

// The EEPROM port as a host bit-bangs it: start bit, READ, six address
// bits, then sixteen data bits on the falling clock.
uint16_t ee_read(Rig& g, unsigned word) {
    auto put = [&](uint8_t v) { g.w(0x5d, v); };
    put(0x0a);
    put(0x0e);
    const unsigned cmd = 0x80 | word;
    for (int bit = 7; bit >= 0; --bit) {
        const uint8_t d = (cmd >> bit) & 1 ? 0x02 : 0;
        put(0x08 | d);
        put(0x0c | d);
    }
    put(0x08);
    uint16_t v = 0;
    for (int i = 0; i < 16; ++i) {
        put(0x0c);
        put(0x08);
        v = uint16_t(v << 1 | (g.r(0x5d) & 1));
    }
    put(0);
    return v;
}

TEST(Iha, EepromReadsThroughThePortOnlyWhenEnabled) {
    Iha::Options o;
    o.eeprom = Iha::default_eeprom();
    o.eeprom[8] = 0x3120;
    Rig g({}, std::move(o));
    g.w(0x54, 0x04);
    EXPECT_EQ(ee_read(g, 0), 0xc925);
    EXPECT_EQ(ee_read(g, 8), 0x3120);
    EXPECT_EQ(ee_read(g, 7), 16 << 8);
    g.w(0x54, 0);
    EXPECT_EQ(ee_read(g, 0), 0);  // the port is not connected
}

TEST(Iha, BoardPlacesItWithTheProductAsked) {
    for (const auto& [text, product] : {std::pair<const char*, uint32_t>{"iha", 0x9500}, {"iha,product=0x9400", 0x9400}}) {
        Clock clock;
        BoardConfig c;
        c.ram_bytes = 16u << 20;
        CatsBoard board(clock, c);
        HostBacking host;
        ScsiSpec spec;
        std::string err;
        ASSERT_TRUE(parse_scsi_spec(text, 0, spec, err)) << err;
        ASSERT_TRUE(create_scsis(board, host, {spec}, err)) << err;
        board.firmware_configure();
        Iha* chip = board.find_device<Iha>();
        ASSERT_NE(chip, nullptr);
        EXPECT_EQ(chip->vendor(), 0x1101);
        EXPECT_EQ(chip->device_id(), product);
        EXPECT_EQ(chip->bar_kind(0), PciFunction::BarKind::Io);
        EXPECT_NE(chip->bar_base(0), 0u);
    }
    std::string err;
    ScsiSpec spec;
    EXPECT_FALSE(parse_scsi_spec("iha,speed=9", 0, spec, err));
    // Refused at creation, with the reason.
    const std::string small = "/tmp/iha_test_small.bin";
    std::ofstream(small, std::ios::binary) << std::string(10, '\0');
    for (const auto& [text, why] : {std::pair<std::string, const char*>{"iha,product=0x1234", "0x9400 (INIC-940)"},
                                    {"iha,eeprom=" + small, "10 bytes; a 93C46 image is 64 or 128"},
                                    {"iha,eeprom=/nonexistent/ee.bin", "cannot be read"}}) {
        Clock clock;
        BoardConfig c;
        c.ram_bytes = 16u << 20;
        CatsBoard board(clock, c);
        HostBacking host;
        ASSERT_TRUE(parse_scsi_spec(text, 0, spec, err)) << err;
        EXPECT_FALSE(create_scsis(board, host, {spec}, err)) << text;
        EXPECT_NE(err.find(why), std::string::npos) << err;
    }
    std::remove(small.c_str());
}

}  // namespace
}  // namespace emu
