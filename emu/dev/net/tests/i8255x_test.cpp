// The i8255x model driven through its SCB as a driver drives it: command
// latency and the stuck fault, the command list with suspend and resume,
// transmit from flexible and extended blocks, the offload block, receive
// into simplified descriptors with its filter, VLAN strip, checksum status
// and trailer by generation, the EEPROM lines and the MDI.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "dev/net/i8255x.h"
#include "dev/tests/model_buses.h"

namespace emu {
namespace {

constexpr uint32_t kRam = 0x100000, kRamSize = 0x20000;

using RamDma = RamDmaAt<kRam, kRamSize>;

struct TestWire : I8255xWire {
    std::vector<std::vector<uint8_t>> sent;
    Clock* clock = nullptr;
    uint16_t regs[32] = {};
    uint64_t send(const uint8_t* f, size_t n, bool& carried) override {
        carried = true;
        sent.emplace_back(f, f + n);
        return clock->now() + Clock::us_to_cycles(5);
    }
    uint16_t phy_read(unsigned phy, unsigned reg) override { return phy == 1 ? regs[reg] : 0xffff; }
    void phy_write(unsigned phy, unsigned reg, uint16_t v) override {
        if (phy == 1) regs[reg] = v;
    }
};

const uint8_t kMac[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};

struct Rig {
    ModelBuses<RamDma> b;
    TestWire wire;
    std::vector<uint16_t> rom;
    std::unique_ptr<I8255x> chip;
    uint16_t io = 0;

    explicit Rig(uint8_t rev = 8, uint64_t stuck = 0, unsigned rom_bits = 6) : Rig(opts(rev, stuck), rom_bits) {}
    static I8255x::Options opts(uint8_t rev, uint64_t stuck) {
        I8255x::Options o;
        o.revision = rev;
        o.scb_stuck = stuck;
        return o;
    }
    explicit Rig(const I8255x::Options& o, unsigned rom_bits) {
        wire.clock = &b.clock;
        rom = i8255x_default_eeprom(kMac, 1u << rom_bits, 0, 1);
        chip = std::make_unique<I8255x>(b.ctx, o, rom, rom_bits, wire);
        EXPECT_TRUE(b.pci.add(8, 0, chip.get()));
        chip->reset();
        b.pci.firmware_configure();
        io = static_cast<uint16_t>(chip->bar_base(1));
    }
    uint32_t rd(unsigned off, unsigned size) {
        uint32_t v = 0;
        EXPECT_TRUE(b.pci.io_read(static_cast<uint16_t>(io + off), size, v));
        return v;
    }
    void wr(unsigned off, unsigned size, uint32_t v) { b.pci.io_write(static_cast<uint16_t>(io + off), size, v); }
    void wait_us(uint64_t us) { b.step_us(us); }
    // A command as the driver issues it: wait for the byte, pointer, command.
    void scb(uint8_t cmd, uint32_t ptr = 0) {
        for (int i = 0; i < 100 && rd(2, 1); ++i) wait_us(1);
        wr(4, 4, ptr);
        wr(2, 1, cmd);
    }
    // A stand-alone block at `a` run to completion.
    void run_block(uint32_t a, uint16_t cmd) {
        b.dma.put16(a, 0);
        b.dma.put16(a + 2, static_cast<uint16_t>(0x8000 | cmd));
        b.dma.put32(a + 4, 0xffffffff);
        scb(0x10, a);
        wait_us(50);
        EXPECT_EQ(b.dma.get16(a), 0xa000) << "command " << cmd;
    }
    void configure(std::vector<uint8_t> bytes) {
        bytes.resize(32);
        b.dma.put(kRam + 8, bytes);
        run_block(kRam, 2);
    }
    void setup_ia() {
        b.dma.put(kRam + 8, std::vector<uint8_t>(kMac, kMac + 6));
        run_block(kRam, 1);
    }
};

std::vector<uint8_t> frame(size_t len, const uint8_t* dst = kMac, uint8_t seed = 1) {
    std::vector<uint8_t> f(len);
    for (size_t i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(seed + 3 * i);
    std::memcpy(f.data(), dst, 6);
    return f;
}

// An i82557-style configuration: 22 bytes, MII, not promiscuous.
std::vector<uint8_t> basic_config() {
    return {0x16, 0x08, 0x00, 0x00, 0x00, 0x00, 0x3a, 0x03, 0x01, 0x00, 0x2e,
            0x00, 0x60, 0x00, 0xf2, 0x48, 0x00, 0x40, 0xb3, 0x80, 0x3f, 0x05};
}

TEST(I8255x, CommandByteReadsBackUntilTakenAndStuckCommandStaysUntilPortReset) {
    Rig r(8, 2);
    r.wr(2, 1, 0x60);  // load base 0
    EXPECT_EQ(r.rd(2, 1), 0x60u);
    r.wait_us(I8255x::kScbUs + 1);
    EXPECT_EQ(r.rd(2, 1), 0u);
    r.wr(2, 1, 0x06);  // the second command: stuck
    r.wait_us(1000);
    EXPECT_EQ(r.rd(2, 1), 0x06u);
    r.wr(8, 4, 0);  // software reset
    EXPECT_EQ(r.rd(2, 1), 0u);
    r.wr(2, 1, 0x60);
    r.wait_us(I8255x::kScbUs + 1);
    EXPECT_EQ(r.rd(2, 1), 0u);
}

TEST(I8255x, StuckKindCountsOnlyItsOwnCommandsAndSticksOnce) {
    I8255x::Options o = Rig::opts(8, 2);
    o.scb_stuck_mask = 0xf0;
    o.scb_stuck_kind = 0x20;  // the second command-unit resume
    Rig r(o, 6);
    struct Step {
        uint8_t cmd;
        bool taken;
    };
    // Other kinds between the resumes, the receive unit's resume among
    // them, must not move the count.
    const Step steps[] = {{0x60, true}, {0x20, true}, {0x06, true}, {0x02, true}, {0x60, true}, {0x20, false}};
    for (const Step& st : steps) {
        SCOPED_TRACE(st.cmd);
        r.wr(2, 1, st.cmd);
        r.wait_us(st.taken ? I8255x::kScbUs + 1 : 1000);
        EXPECT_EQ(r.rd(2, 1), st.taken ? 0u : st.cmd);
    }
    // Whatever the driver writes meanwhile stays untaken until a reset;
    // after it the next resume goes through.
    r.wr(2, 1, 0x60);
    r.wait_us(1000);
    EXPECT_NE(r.rd(2, 1), 0u);
    r.wr(8, 4, 0);
    EXPECT_EQ(r.rd(2, 1), 0u);
    r.wr(2, 1, 0x20);
    r.wait_us(I8255x::kScbUs + 1);
    EXPECT_EQ(r.rd(2, 1), 0u);
}

TEST(I8255x, StandAloneCommandsLoadAddressConfigurationAndExactMulticastList) {
    Rig r;
    r.setup_ia();
    EXPECT_EQ(std::memcmp(r.chip->station(), kMac, 6), 0);
    r.configure(basic_config());
    EXPECT_EQ(r.chip->config()[18], 0xb3);
    const uint8_t g1[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, g2[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x02};
    r.b.dma.put16(kRam + 8, 6);
    r.b.dma.put(kRam + 10, std::vector<uint8_t>(g1, g1 + 6));
    r.run_block(kRam, 3);
    const uint8_t other[6] = {0x02, 0, 0, 0, 0, 1};
    EXPECT_TRUE(r.chip->accepts(kMac));
    EXPECT_FALSE(r.chip->accepts(other));
    EXPECT_TRUE(r.chip->accepts(g1));
    EXPECT_FALSE(r.chip->accepts(g2));
    auto all = basic_config();
    all[21] |= 0x08;
    r.configure(all);
    EXPECT_TRUE(r.chip->accepts(g2));
    EXPECT_FALSE(r.chip->accepts(other));
    auto promisc = basic_config();
    promisc[15] |= 0x01;
    r.configure(promisc);
    EXPECT_TRUE(r.chip->accepts(other));
}

// The ring protocol: the unit waits on a suspending no-op; the driver adds
// frames and a new no-op, clears the old one's suspend bit and resumes.
TEST(I8255x, TransmitRingRunsOnFromSuspendedNoOpAfterResume) {
    Rig r;
    r.configure(basic_config());
    const uint32_t ring = kRam + 0x1000, buf = kRam + 0x8000;
    auto slot = [&](unsigned i) { return ring + 144 * i; };
    for (unsigned i = 0; i < 4; ++i) {
        r.b.dma.put16(slot(i), 0);
        r.b.dma.put16(slot(i) + 2, 0x4000);
        r.b.dma.put32(slot(i) + 4, slot((i + 1) % 4));
        r.b.dma.put32(slot(i) + 8, slot(i) + 16);
    }
    r.wr(3, 1, 0);
    r.scb(0x10, slot(0));
    r.wait_us(20);
    EXPECT_EQ(r.rd(0, 1) >> 6, 1u) << "suspended on the no-op";
    EXPECT_EQ(r.rd(1, 1) & 0x20, 0x20u);
    r.wr(1, 1, 0xff);
    // Slot 1: a 42-byte frame in two pieces; slot 2 the new no-op.
    const auto f = frame(42);
    r.b.dma.put(buf, f);
    r.b.dma.put16(slot(1) + 2, 0x000c);
    r.b.dma.put16(slot(1) + 12, 0);
    r.b.dma.at(slot(1) + 15) = 2;
    r.b.dma.put32(slot(1) + 16, buf);
    r.b.dma.put32(slot(1) + 20, 30);
    r.b.dma.put32(slot(1) + 24, buf + 30);
    r.b.dma.put32(slot(1) + 28, 12);
    r.b.dma.put16(slot(2) + 2, 0x6000);
    r.wait_us(20);
    EXPECT_TRUE(r.wire.sent.empty()) << "nothing moves before the resume";
    r.b.dma.put16(slot(0) + 2, 0);
    r.scb(0x20);
    r.wait_us(50);
    ASSERT_EQ(r.wire.sent.size(), 1u);
    auto want = f;
    want.resize(60, 0);
    EXPECT_EQ(r.wire.sent[0], want) << "padded to 60 without FCS";
    EXPECT_EQ(r.b.dma.get16(slot(1)), 0xa000);
    EXPECT_EQ(r.rd(0, 1) >> 6, 1u);
    EXPECT_EQ(r.rd(1, 1) & 0xa0, 0xa0u) << "the interrupting no-op completed and the unit left active";
    EXPECT_TRUE(r.chip->intx_pin_asserted());
}

// Extended blocks take their first two descriptors inline; the array
// address then holds the third.
TEST(I8255x, ExtendedBlockTakesTwoInlineDescriptorsThenTheArray) {
    Rig r;
    auto c = basic_config();
    c[6] &= ~0x10;
    r.configure(c);
    const uint32_t cb = kRam + 0x1000, buf = kRam + 0x8000;
    const auto f = frame(100);
    r.b.dma.put(buf, f);
    r.b.dma.put16(cb, 0);
    r.b.dma.put16(cb + 2, 0x800c);
    r.b.dma.put32(cb + 4, 0xffffffff);
    r.b.dma.put32(cb + 8, cb + 32);
    r.b.dma.put16(cb + 12, 0);
    r.b.dma.at(cb + 15) = 3;
    const uint32_t pieces[3][2] = {{buf, 10}, {buf + 10, 40}, {buf + 50, 50}};
    for (unsigned i = 0; i < 3; ++i) {
        r.b.dma.put32(cb + 16 + 8 * i, pieces[i][0]);
        r.b.dma.put32(cb + 20 + 8 * i, pieces[i][1]);
    }
    r.scb(0x10, cb);
    r.wait_us(50);
    ASSERT_EQ(r.wire.sent.size(), 1u);
    EXPECT_EQ(r.wire.sent[0], f);
}

// The offload block: header checksum, TCP checksum, VLAN tag inserted.
TEST(I8255x, OffloadBlockFillsChecksumsAndInsertsTag) {
    Rig r(12);
    r.configure(basic_config());
    // An IPv4/TCP frame with zeroed checksums: 14 + 20 + 20 + 6 bytes.
    std::vector<uint8_t> f = frame(60);
    f[12] = 0x08, f[13] = 0x00;
    const uint8_t ip[20] = {0x45, 0, 0, 46, 0x12, 0x34, 0x40, 0, 64, 6, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
    std::memcpy(&f[14], ip, 20);
    f[34 + 12] = 0x50;
    f[34 + 16] = f[34 + 17] = 0;
    const uint32_t cb = kRam + 0x1000, buf = kRam + 0x8000;
    r.b.dma.put(buf, f);
    r.b.dma.put16(cb, 0);
    r.b.dma.put16(cb + 2, 0x8009);
    r.b.dma.put32(cb + 4, 0xffffffff);
    r.b.dma.put32(cb + 8, cb + 32);
    r.b.dma.at(cb + 15) = 1;
    const uint8_t ipcb[8] = {0, 0, 0x30, 0x03, 0x00, 0x05, 0, 0};
    r.b.dma.put(cb + 16, std::vector<uint8_t>(ipcb, ipcb + 8));
    r.b.dma.put32(cb + 24, buf);
    r.b.dma.put32(cb + 28, static_cast<uint32_t>(f.size()));
    r.scb(0x10, cb);
    r.wait_us(50);
    ASSERT_EQ(r.wire.sent.size(), 1u);
    const auto& s = r.wire.sent[0];
    ASSERT_EQ(s.size(), f.size() + 4);
    EXPECT_EQ(s[12], 0x81);
    EXPECT_EQ(s[13], 0x00);
    EXPECT_EQ(s[15], 0x05);
    // Independent check: each sum folds to all ones.
    auto fold = [](const uint8_t* p, size_t n, uint32_t acc) {
        for (size_t i = 0; i + 1 < n; i += 2) acc += p[i] << 8 | p[i + 1];
        while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
        return acc;
    };
    const uint8_t* sip = &s[18];
    EXPECT_EQ(fold(sip, 20, 0), 0xffffu);
    const uint32_t pseudo = fold(sip + 12, 8, 0) + 6 + 26;
    EXPECT_EQ(fold(sip + 20, 26, pseudo), 0xffffu);
}

// Receive: descriptors filled in order, the last one (end of list) leaves
// the unit without resources and the next frame is missed.
TEST(I8255x, ReceiveFillsDescriptorsAndStopsAtEndOfList) {
    Rig r;
    r.configure(basic_config());
    r.setup_ia();
    const uint32_t rfd0 = kRam + 0x2000, rfd1 = kRam + 0x3000;
    for (uint32_t a : {rfd0, rfd1}) {
        r.b.dma.put16(a, 0);
        r.b.dma.put16(a + 2, a == rfd1 ? 0xc000 : 0);
        r.b.dma.put32(a + 4, a == rfd0 ? rfd1 : 0xffffffff);
        r.b.dma.put32(a + 8, 0xffffffff);
        r.b.dma.put16(a + 12, 0);
        r.b.dma.put16(a + 14, 2048 - 16 - 2);
    }
    r.scb(0x01, rfd0);
    r.wait_us(10);
    EXPECT_EQ((r.rd(0, 1) >> 2) & 0xf, 4u);
    const uint8_t stranger[6] = {0x02, 0, 0, 0, 0, 9};
    EXPECT_FALSE(r.chip->receive(frame(64, stranger).data(), 64));
    const auto f1 = frame(64, kMac, 1), f2 = frame(1514, kMac, 2);
    EXPECT_TRUE(r.chip->receive(f1.data(), f1.size()));
    EXPECT_TRUE(r.chip->receive(f2.data(), f2.size()));
    EXPECT_FALSE(r.chip->receive(f1.data(), f1.size()));
    EXPECT_EQ(r.b.dma.get16(rfd0), 0xa000);
    EXPECT_EQ(r.b.dma.get16(rfd0 + 12) & 0x7ff, 64);
    EXPECT_EQ(r.b.dma.get(rfd0 + 16, 64), f1);
    EXPECT_EQ(r.b.dma.get16(rfd1 + 12) & 0x7ff, 1514);
    EXPECT_EQ(r.b.dma.get(rfd1 + 16, 1514), f2);
    EXPECT_EQ((r.rd(0, 1) >> 2) & 0xf, 2u);
    EXPECT_EQ(r.rd(1, 1) & 0x50, 0x50u);
}

// A receive unit started with the given configuration on one last RFD at
// kRam + 0x2000.
constexpr uint32_t kRfd = kRam + 0x2000;
void start_on_one_rfd(Rig& r, const std::vector<uint8_t>& config) {
    r.configure(config);
    r.setup_ia();
    r.b.dma.put16(kRfd, 0);
    r.b.dma.put16(kRfd + 2, 0xc000);
    r.b.dma.put32(kRfd + 4, 0xffffffff);
    r.b.dma.put32(kRfd + 8, 0xffffffff);
    r.b.dma.put16(kRfd + 12, 0);
    r.b.dma.put16(kRfd + 14, 2048 - 16 - 2);
    r.scb(0x01, kRfd);
    r.wait_us(10);
}

// A runt is discarded when the configuration asks (byte 7 bit 0); kept,
// it completes marked too short and not OK.  A giant is refused unless
// long frames are taken (byte 18 bit 3).
TEST(I8255x, RuntsAndGiantsFollowTheConfiguration) {
    for (bool long_ok : {false, true}) {
        SCOPED_TRACE(long_ok);
        Rig r;
        auto c = basic_config();
        if (long_ok) c[18] |= 0x08;
        start_on_one_rfd(r, c);
        const auto f = frame(1600, kMac, 4);
        EXPECT_EQ(r.chip->receive(f.data(), f.size()), long_ok);
    }
    for (bool discard : {true, false}) {
        SCOPED_TRACE(discard);
        Rig r;
        auto c = basic_config();
        c[7] = discard ? 0x03 : 0x02;
        start_on_one_rfd(r, c);
        const auto f = frame(40, kMac, 3);
        EXPECT_EQ(r.chip->receive(f.data(), f.size(), 0x4), !discard);
        EXPECT_EQ(r.b.dma.get16(kRfd), discard ? 0 : 0x8080);
    }
}

// The dump counts what the chip did: frames sent and received, and the
// frames it had no descriptor for (resource errors, at 48).  Extended
// statistics (configure byte 6 bit 5 clear) add the flow-control words at
// 64 and 68 and move the done word from 64 to 76; dump-and-reset starts
// over from zero.
TEST(I8255x, StatisticsDumpByConfigurationAndResetCountsFromZero) {
    const struct {
        uint8_t cfg6;
        unsigned done_at;
    } rows[] = {{0x3a, 64}, {0x1a, 76}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.done_at);
        Rig r(row.done_at == 76 ? 12 : 8);
        std::vector<uint8_t> cfg = basic_config();
        cfg[6] = row.cfg6;
        r.configure(cfg);
        r.setup_ia();
        const uint32_t dump = kRam + 0x1000;
        for (unsigned i = 0; i < 96; ++i) r.b.dma.at(dump + i) = 0xee;
        r.scb(0x40, dump);
        // One frame out through a flexible block.
        const uint32_t cb = kRam + 0x400, buf = kRam + 0x800;
        r.b.dma.put(buf, frame(100));
        r.b.dma.put16(cb, 0);
        r.b.dma.put16(cb + 2, 0x800c);
        r.b.dma.put32(cb + 4, 0xffffffff);
        r.b.dma.put32(cb + 8, cb + 32);
        r.b.dma.put16(cb + 12, 0);
        r.b.dma.at(cb + 14) = 1;
        r.b.dma.at(cb + 15) = 1;
        const uint32_t tbd = (row.cfg6 & 0x10) ? cb + 32 : cb + 16;
        r.b.dma.put32(tbd, buf);
        r.b.dma.put32(tbd + 4, 100);
        r.scb(0x10, cb);
        r.wait_us(50);
        // Two frames with no receive unit running.
        const auto f = frame(64);
        EXPECT_FALSE(r.chip->receive(f.data(), f.size()));
        EXPECT_FALSE(r.chip->receive(f.data(), f.size()));
        r.scb(0x70);
        r.wait_us(10);
        auto word = [&](unsigned off) {
            return static_cast<uint32_t>(r.b.dma.get16(dump + off) | r.b.dma.get16(dump + off + 2) << 16);
        };
        EXPECT_EQ(word(0), 1u);
        EXPECT_EQ(word(48), 2u);
        EXPECT_EQ(word(row.done_at), 0xa007u);
        if (row.done_at == 76) {
            EXPECT_EQ(word(64), 0u);
        }
        EXPECT_EQ(r.b.dma.at(dump + row.done_at + 4), 0xee);  // nothing past the done word
        r.scb(0x70);
        r.wait_us(10);
        EXPECT_EQ(word(0), 0u);
        EXPECT_EQ(word(48), 0u);
    }
}

struct GenCase {
    uint8_t rev;
    uint8_t cfg7, cfg9, cfg22;
    bool udp_zero;
    unsigned desc;          // where the data starts
    uint16_t status_extra;  // besides complete and OK
    uint8_t cs;             // extended checksum status byte
    bool trailer;
};

// Receive by generation: the i82550 class strips the tag and reports
// checksums in its 32-byte descriptor; the i82559 appends the sum word.
TEST(I8255x, ReceiveChecksumReportsByGeneration) {
    const GenCase cases[] = {
        {12, 0x23, 0x00, 0x03, false, 32, 0x1008, 0x33, false},
        {12, 0x23, 0x00, 0x03, true, 32, 0x1008, 0x03, false},
        {8, 0x03, 0x01, 0x00, false, 16, 0x0000, 0x00, true},
        {3, 0x03, 0x01, 0x00, false, 16, 0x0000, 0x00, false},  // an i82557 has no trailer
    };
    for (const GenCase& c : cases) {
        SCOPED_TRACE(int(c.rev));
        Rig r(c.rev);
        auto cfg = basic_config();
        cfg.resize(32);
        cfg[0] = 32;
        cfg[7] = c.cfg7;
        cfg[9] = c.cfg9;
        cfg[22] = c.cfg22;
        r.configure(cfg);
        r.setup_ia();
        // UDP, in a VLAN tag for the chips that strip it: 14 (+ 4) + 20 + 8 + 10.
        const bool tagged = c.rev >= 12;
        const size_t t = tagged ? 4 : 0;
        std::vector<uint8_t> f = frame(52 + t);
        if (tagged) f[12] = 0x81, f[13] = 0x00, f[14] = 0x00, f[15] = 0x07;
        f[12 + t] = 0x08, f[13 + t] = 0x00;
        const uint8_t ip[20] = {0x45, 0, 0, 38, 0, 1, 0, 0, 64, 17, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
        std::memcpy(&f[14 + t], ip, 20);
        uint32_t s = 0;
        for (int i = 0; i < 20; i += 2) s += ip[i] << 8 | ip[i + 1];
        while (s >> 16) s = (s & 0xffff) + (s >> 16);
        f[24 + t] = static_cast<uint8_t>(~s >> 8), f[25 + t] = static_cast<uint8_t>(~s);
        uint8_t* udp = &f[34 + t];
        udp[4] = 0, udp[5] = 18, udp[6] = udp[7] = 0;
        if (!c.udp_zero) {
            uint32_t u = 0xc000 + 0x0201 + 0xc000 + 0x0202 + 17 + 18;
            for (int i = 0; i < 18; i += 2) u += udp[i] << 8 | udp[i + 1];
            while (u >> 16) u = (u & 0xffff) + (u >> 16);
            udp[6] = static_cast<uint8_t>(~u >> 8), udp[7] = static_cast<uint8_t>(~u);
        }
        const uint32_t rfd = kRam + 0x2000;
        r.b.dma.put16(rfd, 0);
        r.b.dma.put16(rfd + 2, 0xc000);
        r.b.dma.put32(rfd + 4, 0xffffffff);
        r.b.dma.put32(rfd + 8, 0xffffffff);
        r.b.dma.put16(rfd + 14, static_cast<uint16_t>(2048 - c.desc - 2));
        r.scb(0x01, rfd);
        r.wait_us(10);
        ASSERT_TRUE(r.chip->receive(f.data(), f.size()));
        EXPECT_EQ(r.b.dma.get16(rfd), 0xa000 | c.status_extra);
        const bool stripped = c.status_extra & 0x1000;
        const size_t len = f.size() - (stripped ? 4 : 0) + (c.trailer ? 2 : 0);
        EXPECT_EQ(r.b.dma.get16(rfd + 12) & 0x7ff, len);
        if (c.desc == 32) {
            EXPECT_EQ(r.b.dma.at(rfd + 22), c.cs);
            EXPECT_EQ(r.b.dma.at(rfd + 17), 0x07);
        }
        if (c.trailer) {
            // The word after the frame: the UDP header and data summed.
            uint32_t u = 0;
            for (int i = 0; i < 18; i += 2) u += udp[i] << 8 | udp[i + 1];
            while (u >> 16) u = (u & 0xffff) + (u >> 16);
            const uint32_t at = rfd + 16 + static_cast<uint32_t>(f.size());
            EXPECT_EQ(r.b.dma.at(at) << 8 | r.b.dma.at(at + 1), static_cast<int>(u));
        }
    }
}

TEST(I8255x, SoftwareInterruptRaisesTheLineOnlyWhenUnmasked) {
    Rig r;
    r.wr(3, 1, 0x03);  // masked, request
    EXPECT_EQ(r.rd(1, 1), 0x04u);
    EXPECT_FALSE(r.chip->intx_pin_asserted());
    r.wr(3, 1, 0x00);
    EXPECT_TRUE(r.chip->intx_pin_asserted());
    r.wr(1, 1, 0x04);
    EXPECT_FALSE(r.chip->intx_pin_asserted());
    EXPECT_EQ(r.rd(3, 1) & 0x02, 0u) << "the request bit does not read back";
}

// The EEPROM through its lines, as the driver bit-bangs a read; the built
// image sums to 0xBABA.
TEST(I8255x, EepromReadsThroughItsLinesAndSumsToBaba) {
    for (unsigned bits : {6u, 8u}) {
        Rig r(8, 0, bits);
        auto read_word = [&](unsigned w) {
            auto pins = [&](unsigned v) { r.wr(14, 2, v); };
            pins(0x2);
            const unsigned cmd = (0x6u << bits) | w;
            for (int i = static_cast<int>(bits) + 2; i >= 0; --i) {
                const unsigned di = (cmd >> i) & 1 ? 0x4 : 0;
                pins(0x2 | di);
                pins(0x3 | di);
                pins(0x2 | di);
            }
            uint16_t v = 0;
            for (int i = 0; i < 16; ++i) {
                pins(0x3);
                v = static_cast<uint16_t>(v << 1 | ((r.rd(14, 2) & 0x8) ? 1 : 0));
                pins(0x2);
            }
            pins(0);
            return v;
        };
        EXPECT_EQ(read_word(0), 0x0000);
        EXPECT_EQ(read_word(2), 0x0153);
        EXPECT_EQ(read_word(6), 0x0001);
        uint16_t sum = 0;
        for (unsigned w = 0; w < (1u << bits); ++w) sum = static_cast<uint16_t>(sum + read_word(w));
        EXPECT_EQ(sum, 0xbaba);
    }
}

TEST(I8255x, MdiCompletesAfterItsLatency) {
    Rig r;
    r.wire.regs[2] = 0x0013;
    r.wr(16, 4, 2u << 26 | 1u << 21 | 2u << 16);
    EXPECT_EQ(r.rd(16, 4) & 0x10000000u, 0u);
    r.wait_us(I8255x::kMdiUs + 1);
    const uint32_t v = r.rd(16, 4);
    EXPECT_NE(v & 0x10000000u, 0u);
    EXPECT_EQ(v & 0xffff, 0x0013u);
    r.wr(16, 4, 1u << 26 | 1u << 21 | 0u << 16 | 0x1200);
    EXPECT_EQ(r.wire.regs[0], 0x1200);
    r.wait_us(I8255x::kMdiUs + 1);
    r.wr(16, 4, 2u << 26 | 5u << 21 | 2u << 16);
    r.wait_us(I8255x::kMdiUs + 1);
    EXPECT_EQ(r.rd(16, 4) & 0xffff, 0xffffu) << "no PHY answers at 5";
}

TEST(I8255x, NoBusMasteringWithoutTheCommandBit) {
    Rig r;
    r.chip->cfg_write(pcicfg::kCommand, 2, r.chip->command() & ~pcicfg::kCmdMaster);
    r.b.dma.put16(kRam, 0);
    r.b.dma.put16(kRam + 2, 0x8001);
    r.scb(0x10, kRam);
    r.wait_us(50);
    EXPECT_EQ(r.b.dma.get16(kRam), 0u);
    EXPECT_NE(r.chip->status() & pcicfg::kStatusMasterAbort, 0);
}

}  // namespace
}  // namespace emu
