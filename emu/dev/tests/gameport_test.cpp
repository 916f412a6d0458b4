// The game port card: its one-shots against virtual time, unplugged axes,
// the buttons, the script, the keys of --device gameport, and its ports
// once the Plug-and-Play host activates it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/device_spec.h"
#include "dev/gameport.h"
#include "dev/tests/model_buses.h"

namespace emu {
namespace {

// Builds a game port card on bare model buses from a device line, activates it at 0x200 and talks
// to it through port 0x201. A write starts the axis timers; a read gives the axes still running in
// the low nibble and the buttons, low when pressed, in the high one. Times passed to at_us are
// absolute, not steps from the last call. A spec that fails to parse or to create a card throws
// std::runtime_error, which the key test relies on.
struct Rig {
    // Declared before dev so that it is destroyed after it: the device is created on these buses.
    ModelBuses<NoDma> b;
    std::unique_ptr<Device> dev;
    GamePort* gp = nullptr;
    explicit Rig(const std::string& spec) {
        DeviceSpec d;
        std::string err;
        if (!parse_device_spec(spec, d, err)) throw std::runtime_error(err);
        dev = create_gameport(b.ctx, d, err);
        if (!dev) throw std::runtime_error(err);
        gp = static_cast<GamePort*>(dev.get());
        // Indexed by configuration register number; 0x60 and 0x61 are the high and low bytes of
        // the I/O base.
        uint8_t regs[256] = {};
        regs[0x60] = 0x02;
        regs[0x61] = 0x00;
        gp->pnp_activate(0, true, regs);
    }
    uint8_t read() { return static_cast<uint8_t>(b.io.read(0x201, 1)); }
    void fire() { b.io.write(0x201, 1, 0xff); }
    void at_us(uint64_t us) { b.clock.advance_to(Clock::us_to_cycles(us)); }
};

TEST(GamePort, AxesRunForTheirTimesAfterAWrite) {
    Rig r("gameport,x0=300,y0=500,x1=100,buttons=5");
    EXPECT_EQ(r.gp->base(), 0x200);
    EXPECT_EQ(r.read() & 0x0f, 0) << "nothing running before the first write";
    r.at_us(1000);
    r.fire();
    const struct {
        uint64_t us;
        uint8_t running;
    } seen[] = {{1000, 0x0f}, {1099, 0x0f}, {1100, 0x0b}, {1299, 0x0b}, {1300, 0x0a}, {1500, 0x08}, {50000, 0x08}};
    // Bits 0 to 3 are x0, y0, x1, y1. Fired at 1000, x1 drops bit 2 at 1100, x0 bit 0 at 1300 and
    // y0 bit 1 at 1500.
    for (const auto& s : seen) {
        SCOPED_TRACE(s.us);
        r.at_us(s.us);
        EXPECT_EQ(r.read() & 0x0f, s.running) << "y1 is unplugged and never ends";
    }
    EXPECT_EQ(r.read() & 0xf0, 0xa0) << "buttons 0 and 2 pressed read 0";
    r.fire();  // a new write restarts them
    // One microsecond before x0 ends at 50300; x1 ended at 50100.
    r.at_us(50299);
    EXPECT_EQ(r.read() & 0x0f, 0x0b);
    EXPECT_EQ(r.b.io.read(0x207, 1), r.read()) << "all eight ports answer";
}

TEST(GamePort, ScriptChangesTheSticksOverTime) {
    const std::string path = ::testing::TempDir() + "/gp.script";
    {
        // The inner block closes the file, so its text is on disk before the card opens it.
        std::ofstream f(path);
        f << "# moves\n2000 x0=50 buttons=1\n\n5000 x0=none buttons=0  # let go\n";
    }
    Rig r("gameport,x0=20,y0=20,script=" + path);
    r.fire();
    r.at_us(30);
    EXPECT_EQ(r.read(), 0xf0 | 0x0c);
    r.at_us(2010);
    r.fire();
    r.at_us(2040);
    // x0 now lasts 50 us, until 2060, while y0 keeps its 20 and ended at 2030.
    EXPECT_EQ(r.read(), (0xf0 & ~0x10) | 0x0d);
    r.at_us(5010);
    r.fire();
    r.at_us(6000);
    // With x0 unplugged bit 0 stays set like bits 2 and 3, and the buttons are released.
    EXPECT_EQ(r.read(), 0xf0 | 0x0d);
}

TEST(GamePort, KeysAreChecked) {
    const struct {
        const char* spec;
        bool ok;
    } cases[] = {
        {"gameport", true},
        {"gameport,id=CTL7001,x0=1,y0=2,x1=3,y1=none,buttons=15", true},
        {"gameport,buttons=16", false},
        {"gameport,x0=-1", false},
        {"gameport,x0=12ms", false},
        {"gameport,id=notanid", false},
        {"gameport,speed=3", false},
        {"gameport,script=/nonexistent/file", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        bool ok = true;
        try {
            Rig r(c.spec);
        } catch (const std::runtime_error&) {
            ok = false;
        }
        EXPECT_EQ(ok, c.ok);
    }
}

TEST(GamePort, DeactivationGivesThePortsBack) {
    Rig r("gameport,x0=10");
    uint8_t regs[256] = {};
    r.gp->pnp_activate(0, false, regs);
    EXPECT_EQ(r.gp->base(), 0);
    EXPECT_EQ(r.b.io.read(0x201, 1), 0xffu) << "floating";
}

}  // namespace
}  // namespace emu
