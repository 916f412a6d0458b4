// The parallel port and its printer: the latch, the handshake's timing and
// interrupt, lost strobes, the fault options and the --lpt parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "dev/parallel/lpt_printer.h"

namespace emu {
namespace {

// A port on its own clock and I/O space. The port is declared last of the three because its
// destructor still cancels its event on the clock. `rises` adds the level as 0 or 1, so falling
// edges do not count.
struct Rig {
    Clock clock;
    IoSpace io;
    LptPort port;
    int rises = 0;
    explicit Rig(const LptPortConfig& c = {}) : port(clock, c) {
        EXPECT_TRUE(port.attach(io));
        port.irq().connect([](void* r, bool level) { static_cast<Rig*>(r)->rises += level; }, this);
    }
    uint8_t status() { return static_cast<uint8_t>(io.read(0x379, 1)); }
    void control(uint8_t v) { io.write(0x37a, 1, v); }
    // Latch, strobe high then low, as a driver sends a byte.
    void send(uint8_t b, uint8_t ctl = 0x0c) {
        // The default control 0x0c holds nINIT high with interrupts off. The final write drops the
        // strobe again, without which the next byte would have no rising edge.
        io.write(0x378, 1, b);
        control(ctl | LptPort::kCtStrobe);
        control(ctl);
    }
    void run_us(uint64_t us) { clock.run_for_us(us); }
};

TEST(LptPort, LatchAndLinesReadBack) {
    Rig r;
    for (unsigned v : {0x00u, 0x55u, 0xaau, 0xfeu, 0x01u}) {
        r.io.write(0x378, 1, v);
        EXPECT_EQ(r.io.read(0x378, 1), v);
    }
    EXPECT_EQ(r.status(), 0xdf) << "idle: on line, no error, not busy, not acknowledging";
    r.control(0x1c);
    // 0x1c as written, plus the three upper bits that read as ones: 0x1c | 0xe0 = 0xfc.
    EXPECT_EQ(r.io.read(0x37a, 1), 0xfcu);
    // Offset 3 has no register behind it but still belongs to the port.
    EXPECT_FALSE(r.io.claim(0x37b, 1, &r.port)) << "four ports claimed";
}

// Busy for busy-us after the strobe, then a 5 us acknowledgement, and the
// interrupt at its trailing edge only while enabled.
TEST(LptPort, HandshakeTimesAndInterrupts) {
    for (uint8_t ctl : {uint8_t(0x1c), uint8_t(0x0c)}) {
        SCOPED_TRACE(int(ctl));
        LptPortConfig c;
        c.busy_us = 20;
        Rig r(c);
        r.control(ctl);
        r.send('x', ctl);
        EXPECT_EQ(r.status() & 0xc0, 0x40) << "busy, not acknowledging";
        // With busy-us=20 the phases change at 20 and 25 us. The checks fall at 19, 21 and 26 us,
        // to either side of both edges.
        r.run_us(19);
        EXPECT_EQ(r.status() & 0xc0, 0x40);
        r.run_us(2);
        EXPECT_EQ(r.status() & 0xc0, 0x80) << "acknowledging";
        EXPECT_EQ(r.rises, 0) << "no interrupt before the trailing edge";
        r.run_us(5);
        EXPECT_EQ(r.status(), 0xdf);
        EXPECT_EQ(r.rises, ctl & 0x10 ? 1 : 0);
        EXPECT_FALSE(r.port.irq().level()) << "a pulse, not a level";
        EXPECT_EQ(r.port.bytes_printed(), 1u);
    }
}

// A port at 0x278 leaves 0x279 to the Plug-and-Play address port, which
// hands it the status reads; a refused attach keeps no claim.
TEST(LptPort, SecondPortSharesItsStatusWithTheAddressPort) {
    Clock clock;
    IoSpace io;
    LptPortConfig c;
    std::string err;
    ASSERT_TRUE(parse_lpt_spec("1", c, err));
    LptPort port(clock, c);
    ASSERT_TRUE(port.attach(io, 0x279));
    EXPECT_EQ(io.find(0x279), nullptr);
    EXPECT_EQ(io.find(0x278), &port);
    EXPECT_EQ(io.find(0x27b), &port);
    // Calls the port directly, as the owner of 0x279 would when passing a read on.
    EXPECT_EQ(port.io_read(0x279, 1), 0xdfu);

    IoSpace crowded;
    LptPort other(clock, LptPortConfig{});
    // The third port is taken, so attach() has claimed two by the time it fails and must give both
    // back.
    ASSERT_TRUE(crowded.claim(0x37a, 1, &other));
    LptPort refused(clock, LptPortConfig{});
    EXPECT_FALSE(refused.attach(crowded));
    EXPECT_EQ(crowded.find(0x378), nullptr);
    EXPECT_EQ(crowded.find(0x379), nullptr);
}

TEST(LptPort, StrobeWhileBusyOrInitialisingIsLost) {
    Rig r;
    r.send('a');
    r.send('b');  // still busy
    EXPECT_EQ(r.port.bytes_printed(), 1u);
    EXPECT_EQ(r.port.strobes_lost(), 1u);
    // From 0x0c to 0x08 is the falling edge of nINIT, which returns the printer to idle without
    // waiting for the clock.
    r.control(0x08);  // nINIT low: the byte in progress is dropped
    EXPECT_EQ(r.status(), 0xdf);
    r.send('c', 0x08);
    EXPECT_EQ(r.port.strobes_lost(), 2u) << "no byte while held in initialisation";
}

TEST(LptPort, FileHoldsWhatWasPrinted) {
    char path[] = "/tmp/lpt_printer_testXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; the port opens the path itself.
    close(fd);
    {
        // The inner scope destroys the port, and so closes its file, before the contents are read
        // back.
        LptPortConfig c;
        c.file = path;
        Rig r(c);
        for (int i = 0; i < 300; ++i) {
            // The value wraps at 256, and as 7 is odd, 300 bytes cover every byte value, including
            // zero and line ends that a text mode could alter.
            r.send(static_cast<uint8_t>(i * 7));
            // Longer than the default 10 us busy plus 5 us acknowledgement, so no strobe is lost.
            r.run_us(20);
        }
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string want;
    for (int i = 0; i < 300; ++i) want.push_back(static_cast<char>(i * 7));
    EXPECT_TRUE(ss.str() == want) << ss.str().size();
    std::remove(path);
}

// The faults as the status lines show them.
TEST(LptPort, FaultsShowOnTheLines) {
    {
        LptPortConfig c;
        c.offline_after = 2;
        c.offline_ms = 3;
        Rig r(c);
        r.control(0x1c);
        r.send('1', 0x1c);
        r.run_us(20);
        EXPECT_EQ(r.status(), 0xdf);
        r.send('2', 0x1c);
        // The second byte is acknowledged 15 us after its strobe, so this stops 5 us into the 3000
        // us off line, and the next run ends 5 us after it.
        r.run_us(20);
        EXPECT_EQ(r.status() & 0x90, 0x00) << "off line and busy";
        r.run_us(3000);
        EXPECT_EQ(r.status(), 0xdf) << "back on line";
        r.send('3', 0x1c);
        r.run_us(20);
        EXPECT_EQ(r.status(), 0xdf) << "off line once only";
    }
    {
        LptPortConfig c;
        c.paperout_after = 1;
        Rig r(c);
        r.send('1');
        r.run_us(20);
        // The mask takes nBUSY, PAPER-END and nERROR; only PAPER-END may be high.
        EXPECT_EQ(r.status() & 0xa8, 0x20) << "paper end, error, busy";
        r.port.reset();
        EXPECT_EQ(r.status() & 0x20, 0x20) << "no paper after a reset either";
    }
    {
        LptPortConfig c;
        c.never_ready = true;
        Rig r(c);
        EXPECT_EQ(r.status() & 0x80, 0);
        // The default control keeps nINIT high, so the byte is lost to never-ready alone.
        r.send('1');
        EXPECT_EQ(r.port.bytes_printed(), 0u);
    }
    {
        LptPortConfig c;
        c.no_ack = true;
        Rig r(c);
        r.control(0x1c);
        r.send('1', 0x1c);
        EXPECT_EQ(r.status() & 0xc0, 0x40);
        // At 11 us a normal printer would be holding nACK low; here the port has gone from busy
        // directly to idle.
        r.run_us(11);
        EXPECT_EQ(r.status(), 0xdf);
        EXPECT_EQ(r.rises, 0) << "no acknowledgement, no interrupt";
    }
}

TEST(LptPort, ParsesItsOptions) {
    struct Case {
        const char* text;
        bool ok;
        uint16_t base;
        unsigned irq;
    };
    // The rejected entries cover an unknown unit, an unknown key, a missing or zero off-line time,
    // a bad number, an empty path and a value on a flag. Their base and irq are not looked at.
    const Case cases[] = {
        {"0", true, 0x378, 7},
        {"1,file=/tmp/x,busy-us=100", true, 0x278, 5},
        {"0,offline=100:250,paperout=5,never-ready,no-ack", true, 0x378, 7},
        {"2", false, 0, 0},
        {"0,colour=red", false, 0, 0},
        {"0,offline=100", false, 0, 0},
        {"0,offline=100:0", false, 0, 0},
        {"0,busy-us=x", false, 0, 0},
        {"0,file=", false, 0, 0},
        {"0,no-ack=1", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LptPortConfig cfg;
        std::string err;
        EXPECT_EQ(parse_lpt_spec(c.text, cfg, err), c.ok) << err;
        // A failed parse may leave cfg partly filled, so only the presence of a reason is checked.
        if (!c.ok) {
            EXPECT_FALSE(err.empty());
            continue;
        }
        EXPECT_EQ(cfg.base, c.base);
        EXPECT_EQ(cfg.irq, c.irq);
    }
    LptPortConfig cfg;
    std::string err;
    ASSERT_TRUE(parse_lpt_spec("0,offline=100:250,paperout=5,never-ready,no-ack,busy-us=7", cfg, err));
    EXPECT_EQ(cfg.offline_after, 100u);
    EXPECT_EQ(cfg.offline_ms, 250u);
    EXPECT_EQ(cfg.paperout_after, 5u);
    EXPECT_TRUE(cfg.never_ready);
    EXPECT_TRUE(cfg.no_ack);
    EXPECT_EQ(cfg.busy_us, 7u);
}

}  // namespace
}  // namespace emu
