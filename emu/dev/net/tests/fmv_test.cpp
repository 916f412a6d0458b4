// The FMV-18x boards and their MB86965 driven as a host would: the card
// found by isolation, its board registers and ID ROM, then frames through
// the data port, both transmit banks, the sixteen-collision halt and skip,
// the receive buffer with its headers, skip, filter and overflow.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "board/nic/nic_registry.h"
#include "dev/chipset/isapnp_card.h"
#include "dev/net/mb86960.h"
#include "dev/net/net_backend.h"
#include "dev/net/tests/nic_port.h"
#include "dev/net/vcd_writer.h"
#include "dev/tests/model_buses.h"
#include "dev/tests/pnp_host.h"

namespace emu {
namespace {

constexpr uint16_t kReadPort = 0x20b;
constexpr uint16_t kBase = 0x300;
constexpr unsigned kIrq = 5;

// DLCR6 as the driver runs the chip: 32 KB, 4 KB banks, 16-bit port.
constexpr uint8_t kDlcr6 = 0x5a;
constexpr uint8_t kBankBmpr = 0x28, kBankMar = 0x24, kBankStation = 0x20;

const uint8_t kStation[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};
const uint8_t kPeer[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x99};

struct Rig {
    ModelBuses<NoDma> b;
    std::unique_ptr<NetPort> port;
    std::unique_ptr<Device> dev;
    std::string err;

    explicit Rig(const std::string& text) {
        EXPECT_TRUE(b.pnp.attach(b.io));
        NicSpec s;
        port = open_nic_port(text, s, err);
        if (!port) return;
        dev = fmv_nic_model().create(b.ctx, nic_model_args(s), *port, err);
    }
    ~Rig() { dev.reset(); }

    PnpHost host{b.io};

    void reg(uint8_t r, uint8_t v) { host.reg(r, v); }
    std::vector<uint8_t> isolate() { return host.isolate(kReadPort); }
    void activate() {
        (void)isolate();
        reg(0x07, 0);
        reg(0x60, kBase >> 8);
        reg(0x61, kBase & 0xff);
        reg(0x70, kIrq);
        reg(0x30, 1);
    }
    uint8_t in(unsigned off) { return static_cast<uint8_t>(b.io.read(static_cast<uint16_t>(kBase + off), 1)); }
    void out(unsigned off, uint8_t v) { b.io.write(static_cast<uint16_t>(kBase + off), 1, v); }
    uint16_t in16(unsigned off) { return static_cast<uint16_t>(b.io.read(static_cast<uint16_t>(kBase + off), 2)); }
    void out16(unsigned off, uint16_t v) { b.io.write(static_cast<uint16_t>(kBase + off), 2, v); }
    void wait_us(uint64_t us) { b.step_us(us); }

    // The driver's initialisation, reduced: station address, filter mode,
    // the masks, the controller on, interrupts through the board.
    void init(uint8_t dlcr5 = 0x02, uint8_t dlcr6 = kDlcr6) {
        activate();
        out(6, static_cast<uint8_t>(dlcr6 | 0x80));
        out(7, kBankStation);
        for (int i = 0; i < 6; ++i) out(8 + i, kStation[i]);
        out(7, kBankBmpr);
        out(0, 0xff);
        out(1, 0xff);
        out(5, dlcr5);
        out(11, 1);
        out(14, 1);
        out(2, 0x82);
        out(3, 0x8f);
        out(6, dlcr6);
        out(0x13, 0x80);
    }
    // One frame into the filling bank as the 16-bit driver writes it.
    void put_frame(const std::vector<uint8_t>& f) {
        const size_t len = std::max<size_t>(f.size(), 60);
        out16(8, static_cast<uint16_t>(len));
        std::vector<uint8_t> p = f;
        p.resize((len + 1) & ~size_t(1), 0);
        for (size_t i = 0; i < p.size(); i += 2) out16(8, static_cast<uint16_t>(p[i] | p[i + 1] << 8));
    }
    // Header and frame of the head of the receive buffer.
    bool take(uint16_t& status, std::vector<uint8_t>& f) {
        if (in(5) & 0x40) return false;
        status = in16(8);
        const uint16_t len = in16(8);
        f.resize(len);
        for (size_t i = 0; i < len; i += 2) {
            const uint16_t w = in16(8);
            f[i] = static_cast<uint8_t>(w);
            if (i + 1 < len) f[i + 1] = static_cast<uint8_t>(w >> 8);
        }
        return true;
    }
};

std::vector<uint8_t> frame_to(const uint8_t* dst, size_t len, uint8_t tag) {
    std::vector<uint8_t> f(len, tag);
    std::copy(dst, dst + 6, f.begin());
    std::copy(kStation, kStation + 6, f.begin() + 6);
    f[12] = 0x88;
    f[13] = 0xb5;
    return f;
}

TEST(Fmv, IsolatesAndShowsItsBoardRegistersAndIdRom) {
    struct Case {
        const char* model;
        uint8_t type, revision;
    };
    const Case cases[] = {{"181", 5, 0}, {"181a", 5, 1}, {"182", 3, 0}, {"182a", 3, 1},
                          {"183", 4, 0}, {"184", 3, 8},  {"none", 7, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        Rig r(std::string("fmv,model=") + c.model + ",id=FUJ01D1,serial=0x01020304,mac=00:00:5e:00:53:07");
        ASSERT_TRUE(r.dev) << r.err;
        const std::vector<uint8_t> id = r.isolate();
        uint8_t want[4];
        ASSERT_TRUE(compress_isapnp_id("FUJ01D1", want));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(id[i], want[i]);
        EXPECT_EQ(id[4], 0x04);
        EXPECT_EQ(id[8], IsaPnp::id_checksum(id.data()));
        EXPECT_EQ(r.in(0x10), 0xff) << "no window before activation";
        r.reg(0x07, 0);
        r.reg(0x60, kBase >> 8);
        r.reg(0x61, kBase & 0xff);
        r.reg(0x70, kIrq);
        r.reg(0x30, 1);
        EXPECT_EQ(r.in(0x10) & 7, c.type);
        EXPECT_EQ(r.in(0x11) & 0xf, c.revision);
        const uint8_t mac[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x07};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(r.in(0x14 + i), mac[i]) << i;
        r.reg(0x30, 0);
        EXPECT_EQ(r.in(0x10), 0xff) << "the window goes with the activation";
    }
}

TEST(Fmv, RefusesUnknownModelsAndFaults) {
    for (const char* text : {"fmv,model=185", "fmv,id=FUJ0001", "fmv,sixteen-collisions@0",
                             "fmv,collisions@3=16", "fmv,collisions@3"}) {
        Rig r(text);
        EXPECT_FALSE(r.dev) << text;
        EXPECT_FALSE(r.err.empty()) << text;
    }
}

// A 4 KB bank: three 1514-byte frames fill it past what a fourth needs;
// the batch goes out in order, the other bank fills meanwhile, and the
// done status (and only with the board's interrupt enable the ISA line)
// follows the last frame.
TEST(Fmv, SendsABatchFromOneBankWhileTheOtherFills) {
    Rig r("fmv,net=echo,mac=00:00:5e:00:53:01");
    ASSERT_TRUE(r.dev) << r.err;
    r.init();
    r.out(0x13, 0);
    const std::vector<uint8_t> a = frame_to(kPeer, 1514, 1), b = frame_to(kPeer, 1514, 2),
                               odd = frame_to(kPeer, 61, 3);
    r.put_frame(a);
    r.put_frame(b);
    r.out(10, 0x82);
    EXPECT_EQ(r.in(10), 2) << "frames not yet sent";
    // The other bank fills while the first sends.
    r.put_frame(odd);
    r.wait_us(2 * 1600);
    EXPECT_EQ(r.in(0) & 0x80, 0x80);
    EXPECT_EQ(r.in(10), 0);
    EXPECT_FALSE(r.b.pic.irq_level(kIrq)) << "the board holds the line off";
    r.out(0x13, 0x80);
    EXPECT_TRUE(r.b.pic.irq_level(kIrq));
    r.out(0, 0x80);
    r.out(1, 0x80);  // the echoes came in meanwhile
    EXPECT_FALSE(r.b.pic.irq_level(kIrq));
    r.out(10, 0x81);
    r.wait_us(1000);
    EXPECT_EQ(r.port->stats().tx_frames, 3u);
    // The echo brings them back to the station, each whole.
    for (const auto* want : {&a, &b, &odd}) {
        uint16_t st = 0;
        std::vector<uint8_t> f;
        ASSERT_TRUE(r.take(st, f));
        EXPECT_EQ(st & 0x20, 0x20);
        const size_t n = std::max<size_t>(want->size(), 60);
        ASSERT_EQ(f.size(), n);
        EXPECT_TRUE(std::equal(want->begin() + 14, want->end(), f.begin() + 14));
    }
    EXPECT_TRUE(r.in(5) & 0x40);
}

// A start with nothing in the bank sends nothing and never reports done.
TEST(Fmv, AStartWithNoFramesReportsNothing) {
    Rig r("fmv,net=echo");
    ASSERT_TRUE(r.dev) << r.err;
    r.init();
    r.out(10, 0x80);
    r.wait_us(5000);
    EXPECT_EQ(r.in(0), 0);
    EXPECT_EQ(r.dev ? r.port->stats().tx_frames : 0, 0u);
}

// The second of three meets sixteen collisions: the batch halts with the
// frames left (that one included) in BMPR10 until the host skips it; the
// third then goes and the batch ends done.
TEST(Fmv, SixteenCollisionsHaltTheBatchUntilSkipped) {
    Rig r("fmv,net=none,sixteen-collisions@2");
    ASSERT_TRUE(r.dev) << r.err;
    r.init();
    for (uint8_t t = 1; t <= 3; ++t) r.put_frame(frame_to(kPeer, 100, t));
    r.out(10, 0x83);
    r.wait_us(2000);
    EXPECT_EQ(r.in(0) & 0x86, 0x06);
    EXPECT_EQ(r.in(10), 2);
    EXPECT_EQ(r.port->stats().tx_frames, 1u);
    EXPECT_TRUE(r.b.pic.irq_level(kIrq));
    r.out(0, 0x06);
    r.out(11, 3);
    r.wait_us(2000);
    EXPECT_EQ(r.in(10), 0);
    EXPECT_EQ(r.in(0) & 0x80, 0x80);
    EXPECT_EQ(r.port->stats().tx_frames, 2u);
}

TEST(Fmv, CollisionsShowInTheTransmitMode) {
    Rig r("fmv,net=none,collisions@1=5");
    ASSERT_TRUE(r.dev) << r.err;
    r.init();
    r.out(4, 0x06);
    r.put_frame(frame_to(kPeer, 60, 1));
    r.out(10, 0x81);
    r.wait_us(1000);
    EXPECT_EQ(r.in(0) & 0x84, 0x84);
    EXPECT_EQ(r.in(4), 0x56);
    EXPECT_EQ(r.port->stats().tx_frames, 1u);
}

// Receive: the hash filter as the driver computes it (the little-endian
// CRC's top six bits), skip of the head frame, and frames that find the
// buffer full lost with the overflow bit.
TEST(Fmv, ReceivesThroughTheHashAndSkipsAndOverflows) {
    Rig r("fmv,net=none");
    ASSERT_TRUE(r.dev) << r.err;
    r.init();
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x90, 0x10, 0x01};
    // Its bucket: CRC-32 register over the address, top 6 bits.
    uint32_t c = 0xffffffffu;
    for (uint8_t x : group) {
        c ^= x;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    const unsigned bit = c >> 26;
    auto arrive = [&](const uint8_t* dst, size_t len, uint8_t tag) {
        std::vector<uint8_t> f(len, tag);
        std::copy(dst, dst + 6, f.begin());
        std::copy(kPeer, kPeer + 6, f.begin() + 6);
        auto* rx = dynamic_cast<NetReceiver*>(r.dev.get());
        rx->net_receive(f.data(), f.size(), 0);
    };
    arrive(group, 64, 1);
    EXPECT_TRUE(r.in(5) & 0x40) << "no bucket set";
    r.out(7, kBankMar);
    r.out(8 + (bit >> 3), static_cast<uint8_t>(1u << (bit & 7)));
    r.out(7, kBankBmpr);
    arrive(group, 64, 2);
    arrive(kStation, 61, 3);
    EXPECT_EQ(r.in(1) & 0x80, 0x80);
    uint16_t st;
    std::vector<uint8_t> f;
    // Skip the group's frame after its status.
    (void)r.in16(8);
    r.out(14, 5);
    ASSERT_TRUE(r.take(st, f));
    EXPECT_EQ(f.size(), 61u);
    EXPECT_EQ(f[60], 3);
    EXPECT_TRUE(r.in(5) & 0x40);
    // 32 KB less two 4 KB banks: 16 frames of 1514 do not fit.
    for (int i = 0; i < 17; ++i) arrive(kStation, 1514, static_cast<uint8_t>(i));
    EXPECT_EQ(r.in(1) & 0x01, 0x01);
    int n = 0;
    while (r.take(st, f)) ++n;
    EXPECT_EQ(n, 16);
}

// Holding the controller off empties both buffers: nothing queued before
// it is sent after.
TEST(Fmv, HoldingTheControllerOffEmptiesTheBuffers) {
    Rig r("fmv,net=none");
    ASSERT_TRUE(r.dev) << r.err;
    r.init();
    r.put_frame(frame_to(kPeer, 100, 1));
    auto* rx = dynamic_cast<NetReceiver*>(r.dev.get());
    const std::vector<uint8_t> f = frame_to(kStation, 100, 2);
    rx->net_receive(f.data(), f.size(), 0);
    r.out(6, kDlcr6 | 0x80);
    r.out(6, kDlcr6);
    EXPECT_TRUE(r.in(5) & 0x40);
    r.out(10, 0x81);
    r.wait_us(1000);
    EXPECT_EQ(r.port->stats().tx_frames, 0u);
}

// Random accesses over the whole window with frames coming in and going
// out: the model holds its buffers within their sizes and its line
// follows its status and masks through the board's gate.
TEST(Fmv, RandomAccessesKeepTheModelConsistent) {
    Rig r("fmv,net=echo,sixteen-collisions@3,collisions@5=2");
    ASSERT_TRUE(r.dev) << r.err;
    r.init();
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    auto* rx = dynamic_cast<NetReceiver*>(r.dev.get());
    for (int i = 0; i < 20000; ++i) {
        const unsigned off = next() % 0x20;
        if (next() & 1) (void)r.in(off);
        else if (off != 0x13 || (next() & 7) == 0) r.out(off, static_cast<uint8_t>(next()));
        if ((next() & 63) == 0) {
            const std::vector<uint8_t> f = frame_to(kStation, 60 + next() % 1455, static_cast<uint8_t>(i));
            rx->net_receive(f.data(), f.size(), 0);
        }
        if ((next() & 255) == 0) r.wait_us(next() % 3000);
        const uint8_t gate = r.in(0x13);
        const bool raised = (r.in(0) & r.in(2)) != 0 || (r.in(1) & r.in(3)) != 0;
        ASSERT_EQ(r.b.pic.irq_level(kIrq), raised && (gate & 0x80)) << "access " << i;
    }
}

}  // namespace
}  // namespace emu
