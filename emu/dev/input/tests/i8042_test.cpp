// The keyboard controller, its keyboard and its mouse through the ports a
// driver uses: controller commands and status, the auxiliary-port
// detection, set-2 to set-1 translation, the keyboard's commands and fault
// options, typematic timing, the mouse's identification and packets, and
// the --i8042 parser.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dev/input/i8042.h"

namespace emu {
namespace {

struct Got {
    uint8_t byte;
    bool aux;
    uint64_t at_us;
    bool operator==(const Got& o) const { return byte == o.byte && aux == o.aux; }
};

struct Rig {
    Clock clock;
    IoSpace io;
    I8042 kbc;
    int kbd_rises = 0, aux_rises = 0;
    explicit Rig(const I8042Config& c = {}) : kbc(clock, c) {
        EXPECT_TRUE(kbc.attach(io));
        kbc.kbd_irq().connect([](void* r, bool l) { static_cast<Rig*>(r)->kbd_rises += l; }, this);
        kbc.aux_irq().connect([](void* r, bool l) { static_cast<Rig*>(r)->aux_rises += l; }, this);
    }
    uint8_t status() { return static_cast<uint8_t>(io.read(0x64, 1)); }
    void cmd(uint8_t c) { io.write(0x64, 1, c); }
    void data(uint8_t v) { io.write(0x60, 1, v); }
    void set_command_byte(uint8_t v) {
        cmd(0x60);
        data(v);
    }
    uint64_t now_us() const { return clock.now() / Clock::us_to_cycles(1); }
    void run_us(uint64_t us) { clock.run_for_us(us); }
    // Reads every byte that arrives within `ms`, as a driver polling the
    // status every 100 us would.
    std::vector<Got> drain(uint64_t ms) {
        std::vector<Got> got;
        for (uint64_t t = 0; t < ms * 10; ++t) {
            const uint8_t s = status();
            if (s & I8042::kStOutFull) {
                const uint8_t b = static_cast<uint8_t>(io.read(0x60, 1));
                got.push_back({b, (s & I8042::kStAux) != 0, now_us()});
                continue;
            }
            run_us(100);
        }
        return got;
    }
    std::vector<uint8_t> bytes(uint64_t ms, bool aux = false) {
        std::vector<uint8_t> b;
        for (const Got& g : drain(ms))
            if (g.aux == aux) b.push_back(g.byte);
        return b;
    }
    // Controller answers are there at once.
    int answer() {
        const uint8_t s = status();
        if (!(s & I8042::kStOutFull)) return -1;
        return static_cast<int>(io.read(0x60, 1));
    }
};

using Bytes = std::vector<uint8_t>;

TEST(I8042, ControllerCommandsAnswerAtOnce) {
    struct Case {
        const char* name;
        bool selftest_bad;
        uint8_t command;
        int answer;
    } const cases[] = {
        {"self test", false, 0xaa, 0x55},
        {"self test, bad controller", true, 0xaa, 0xfc},
        {"keyboard interface test", false, 0xab, 0x00},
        {"auxiliary interface test", false, 0xa9, 0x00},
        {"read command byte", false, 0x20, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        I8042Config cfg;
        cfg.selftest_bad = c.selftest_bad;
        Rig r(cfg);
        EXPECT_EQ(r.status() & 0x03, 0) << "empty, never busy";
        r.cmd(c.command);
        EXPECT_EQ(r.status() & 0x0b, 0x09) << "full, last write a command";
        EXPECT_EQ(r.answer(), c.answer);
        EXPECT_EQ(r.answer(), -1) << "one answer";
    }
}

TEST(I8042, CommandByteAndStatusFlags) {
    Rig r;
    r.set_command_byte(0x47);
    EXPECT_EQ(r.kbc.command_byte(), 0x47);
    r.cmd(0x20);
    EXPECT_EQ(r.answer(), 0x47);
    EXPECT_EQ(r.status() & (I8042::kStSystem | I8042::kStCommand), I8042::kStSystem | I8042::kStCommand);
    r.data(0xf4);  // to the keyboard
    EXPECT_EQ(r.status() & I8042::kStCommand, 0);
    // Port switches are command-byte bits.
    r.cmd(0xad);
    r.cmd(0xa7);
    r.cmd(0x20);
    EXPECT_EQ(r.answer(), 0x47 | 0x30);
    r.cmd(0xae);
    r.cmd(0xa8);
    r.cmd(0x20);
    EXPECT_EQ(r.answer(), 0x47);
}

// Each interrupt line is the full output buffer gated by its command-byte
// bit: one rising edge per byte, on the line of the byte's source.
TEST(I8042, InterruptsFollowTheBufferAndTheirBits) {
    Rig r;
    r.set_command_byte(0x03);
    r.cmd(0xd3);
    r.data(0x5a);
    EXPECT_EQ(r.status() & 0x21, 0x21);
    EXPECT_EQ(r.aux_rises, 1);
    EXPECT_EQ(r.kbd_rises, 0);
    EXPECT_EQ(r.answer(), 0x5a);
    EXPECT_FALSE(r.kbc.aux_irq().level());
    r.cmd(0xd2);
    r.data(0x11);
    EXPECT_EQ(r.status() & 0x21, 0x01);
    EXPECT_EQ(r.kbd_rises, 1);
    EXPECT_EQ(r.answer(), 0x11);
    r.set_command_byte(0x00);
    r.cmd(0xd3);
    r.data(0x22);
    EXPECT_EQ(r.aux_rises, 1) << "masked by the command byte";
    EXPECT_EQ(r.answer(), 0x22);
}

// The detection a driver does: 0xd3, then 0x5a, then a byte marked as the
// auxiliary device's.  A controller without the port takes neither as a
// command: 0x5a goes to the keyboard, which asks for a resend.
TEST(I8042, AuxPortDetectionByEcho) {
    for (bool aux : {true, false}) {
        SCOPED_TRACE(aux ? "with the port" : "aux=no");
        I8042Config cfg;
        cfg.aux_port = aux;
        if (!aux) cfg.mouse = I8042Config::Mouse::None;
        Rig r(cfg);
        r.set_command_byte(0x04);
        r.cmd(0xd3);
        r.data(0x5a);
        const std::vector<Got> got = r.drain(100);
        if (aux) {
            EXPECT_EQ(got, (std::vector<Got>{{0x5a, true, 0}}));
        } else {
            EXPECT_EQ(got, (std::vector<Got>{{0xfe, false, 0}}));
        }
        r.cmd(0xd4);
        r.data(0xff);
        const Bytes aux_bytes = r.bytes(100, true);
        EXPECT_EQ(aux_bytes, aux ? (Bytes{0xfa, 0xaa, 0x00}) : Bytes{});
    }
}

// A key's bytes as the keyboard sends them in set 2, and as the guest
// reads them with the controller translating (command byte 0x40).
TEST(I8042, SetTwoKeysAndTheirTranslation) {
    struct Case {
        const char* key;
        Bytes set2;  // press then release
        Bytes set1;
    } const cases[] = {
        {"A", {0x1c, 0xf0, 0x1c}, {0x1e, 0x9e}},
        {"Enter", {0x5a, 0xf0, 0x5a}, {0x1c, 0x9c}},
        {"LShift", {0x12, 0xf0, 0x12}, {0x2a, 0xaa}},
        {"F7", {0x83, 0xf0, 0x83}, {0x41, 0xc1}},
        {"F9", {0x01, 0xf0, 0x01}, {0x43, 0xc3}},
        {"KP5", {0x73, 0xf0, 0x73}, {0x4c, 0xcc}},
        {"Up", {0xe0, 0x75, 0xe0, 0xf0, 0x75}, {0xe0, 0x48, 0xe0, 0xc8}},
        {"RCtrl", {0xe0, 0x14, 0xe0, 0xf0, 0x14}, {0xe0, 0x1d, 0xe0, 0x9d}},
        {"KPSlash", {0xe0, 0x4a, 0xe0, 0xf0, 0x4a}, {0xe0, 0x35, 0xe0, 0xb5}},
        {"LGui", {0xe0, 0x1f, 0xe0, 0xf0, 0x1f}, {0xe0, 0x5b, 0xe0, 0xdb}},
        {"PrintScreen", {0xe0, 0x12, 0xe0, 0x7c, 0xe0, 0xf0, 0x7c, 0xe0, 0xf0, 0x12},
         {0xe0, 0x2a, 0xe0, 0x37, 0xe0, 0xb7, 0xe0, 0xaa}},
        {"Pause", {0xe1, 0x14, 0x77, 0xe1, 0xf0, 0x14, 0xf0, 0x77}, {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const Ps2Key* k = find_ps2_key(c.key);
        ASSERT_NE(k, nullptr);
        for (bool translate : {false, true}) {
            Rig r;
            r.set_command_byte(translate ? 0x44 : 0x04);
            r.kbc.key(*k, true);
            r.run_us(50000);
            r.kbc.key(*k, false);
            EXPECT_EQ(r.bytes(100), translate ? c.set1 : c.set2) << (translate ? "translated" : "raw");
        }
    }
}

// Every key: the controller's translation of its set-2 bytes is what the
// keyboard itself sends in set 1.
TEST(I8042, TranslationAgreesWithSetOneForEveryKey) {
    for (const Ps2Key& k : ps2_keys()) {
        SCOPED_TRACE(k.name);
        Set2Translator x;
        Bytes translated;
        for (bool make : {true, false})
            for (uint8_t b : key_bytes(k, 2, make)) {
                uint8_t out;
                if (x.feed(b, out)) translated.push_back(out);
            }
        Bytes set1 = key_bytes(k, 1, true);
        const Bytes brk = key_bytes(k, 1, false);
        set1.insert(set1.end(), brk.begin(), brk.end());
        EXPECT_EQ(translated, set1);
    }
    EXPECT_EQ(find_ps2_key("esc"), find_ps2_key("Escape"));
    EXPECT_EQ(find_ps2_key("kp5"), find_ps2_key("KP5"));
    EXPECT_EQ(find_ps2_key("Hyper"), nullptr);
}

TEST(I8042, KeyboardCommands) {
    struct Case {
        const char* name;
        bool translate;
        Bytes send;
        Bytes answer;
    } const cases[] = {
        {"reset", false, {0xff}, {0xfa, 0xaa, 0xab}},
        {"identify", false, {0xf2}, {0xfa, 0xab, 0x83}},
        {"identify, translated", true, {0xf2}, {0xfa, 0xab, 0x41}},
        {"scan set", false, {0xf0, 0x00}, {0xfa, 0xfa, 0x02}},
        {"scan set, translated", true, {0xf0, 0x00}, {0xfa, 0xfa, 0x41}},
        {"set 1 then read", false, {0xf0, 0x01, 0xf0, 0x00}, {0xfa, 0xfa, 0xfa, 0xfa, 0x01}},
        {"set 3 refused", false, {0xf0, 0x03}, {0xfa, 0xfe}},
        {"echo", false, {0xee}, {0xee}},
        {"LEDs", false, {0xed, 0x05}, {0xfa, 0xfa}},
        {"typematic", false, {0xf3, 0x20}, {0xfa, 0xfa}},
        {"unknown", false, {0x5a}, {0xfe}},
        {"argument with bit 7 is a command", false, {0xed, 0xf2}, {0xfa, 0xfa, 0xab, 0x83}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.set_command_byte(c.translate ? 0x44 : 0x04);
        Bytes got;
        // One byte at a time, each after the answer to the last, as a
        // driver sends a command.
        for (uint8_t b : c.send) {
            r.data(b);
            const Bytes a = r.bytes(50);
            got.insert(got.end(), a.begin(), a.end());
        }
        EXPECT_EQ(got, c.answer);
    }
    Rig r;
    r.set_command_byte(0x04);
    r.data(0xed);
    r.data(0x06);
    r.data(0xf3);
    r.data(0x7f);
    (void)r.bytes(50);
    EXPECT_EQ(r.kbc.leds(), 6);
    EXPECT_EQ(r.kbc.typematic(), 0x7f);
    r.data(0xff);
    (void)r.bytes(50);
    EXPECT_EQ(r.kbc.leds(), 0) << "reset turns the LEDs off";
    EXPECT_EQ(r.kbc.typematic(), 0x2b);
}

// The reset's self-test answer comes well after its acknowledgement.
TEST(I8042, KeyboardResetTimesAndFailure) {
    for (bool fail : {false, true}) {
        I8042Config cfg;
        cfg.kbd_reset_fail = fail;
        Rig r(cfg);
        r.set_command_byte(0x04);
        r.data(0xff);
        const std::vector<Got> got = r.drain(100);
        ASSERT_EQ(got.size(), fail ? 2u : 3u);
        EXPECT_EQ(got[0].byte, 0xfa);
        EXPECT_EQ(got[1].byte, fail ? 0xfc : 0xaa);
        if (!fail) { EXPECT_EQ(got[2].byte, I8042::kKbdResetId); }
        EXPECT_GE(got[1].at_us - got[0].at_us, I8042::kSelfTestUs);
        EXPECT_LE(got[0].at_us, 2 * I8042::kByteUs);
    }
}

// kbd-resend=N: N resend requests, then the command goes through;
// kbd-noack=BYTE: that command is never answered and its argument is taken
// as a command of its own.
TEST(I8042, KeyboardFaultOptions) {
    I8042Config cfg;
    cfg.kbd_resend = 2;
    {
        Rig r(cfg);
        Bytes got;
        for (int i = 0; i < 3; ++i) {
            r.data(0xf4);
            const Bytes a = r.bytes(20);
            got.insert(got.end(), a.begin(), a.end());
        }
        EXPECT_EQ(got, (Bytes{0xfe, 0xfe, 0xfa}));
    }
    cfg = {};
    cfg.kbd_noack = 0xed;
    Rig r(cfg);
    r.set_command_byte(0x04);
    r.data(0xed);
    EXPECT_EQ(r.bytes(200), Bytes{});
    r.data(0x07);
    EXPECT_EQ(r.bytes(20), Bytes{0xfe});
    EXPECT_EQ(r.kbc.leds(), 0);
    r.data(0xf4);
    EXPECT_EQ(r.bytes(20), Bytes{0xfa});
}

// Resend repeats the last byte that crossed the cable.
TEST(I8042, KeyboardResendsItsLastByte) {
    Rig r;
    r.set_command_byte(0x04);
    r.data(0xf2);
    EXPECT_EQ(r.bytes(20), (Bytes{0xfa, 0xab, 0x83}));
    r.data(0xfe);
    EXPECT_EQ(r.bytes(20), Bytes{0x83});
}

// With its clock off the keyboard keeps its bytes (16 at most, the last
// becoming the overrun code) and sends them once the clock is on again.
TEST(I8042, DisabledKeyboardHoldsItsBytes) {
    Rig r;
    r.set_command_byte(0x04);
    r.cmd(0xad);
    const Ps2Key* a = find_ps2_key("A");
    r.kbc.key(*a, true);
    r.kbc.key(*a, false);
    EXPECT_EQ(r.bytes(20), Bytes{});
    r.cmd(0xae);
    EXPECT_EQ(r.bytes(20), (Bytes{0x1c, 0xf0, 0x1c}));

    r.cmd(0xad);
    for (int i = 0; i < 7; ++i) {
        r.kbc.key(*a, true);
        r.kbc.key(*a, false);
    }
    r.cmd(0xae);
    const Bytes got = r.bytes(50);
    ASSERT_EQ(got.size(), I8042::kDeviceBuffer);
    EXPECT_EQ(got.back(), 0x00) << "set 2's overrun code";
    EXPECT_EQ(r.kbc.stats().overruns, 1u);
}

// Disabled scanning (0xf5) loses keys; a missing keyboard times out.
TEST(I8042, NoScanningAndNoKeyboard) {
    Rig r;
    r.set_command_byte(0x04);
    r.data(0xf5);
    EXPECT_EQ(r.bytes(20), Bytes{0xfa});
    r.kbc.key(*find_ps2_key("A"), true);
    EXPECT_EQ(r.bytes(20), Bytes{});

    I8042Config cfg;
    cfg.keyboard = false;
    Rig none(cfg);
    none.set_command_byte(0x04);
    none.data(0xff);
    none.run_us(5000);
    EXPECT_EQ(none.status() & (I8042::kStOutFull | I8042::kStTimeout), I8042::kStOutFull | I8042::kStTimeout);
    EXPECT_EQ(none.answer(), 0xfe);
}

// A held key repeats its make code after the typematic delay at the
// typematic rate; only the release stops it.
TEST(I8042, TypematicRepeatsInVirtualTime) {
    struct Case {
        uint8_t typematic;
        uint64_t hold_ms;
        uint64_t delay_ms;
        double period_ms;
    } const cases[] = {
        {0x2b, 1000, 500, 91.67},  // the default, 10.9 per second
        {0x00, 500, 250, 33.34},   // 30 per second
        {0x7f, 2000, 1000, 500.0}, // 2 per second
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.typematic));
        Rig r;
        r.set_command_byte(0x04);
        r.data(0xf3);
        r.data(c.typematic);
        EXPECT_EQ(r.bytes(20), (Bytes{0xfa, 0xfa}));
        const uint64_t t0 = r.now_us();
        r.kbc.key(*find_ps2_key("A"), true);
        std::vector<Got> got = r.drain(c.hold_ms);
        r.kbc.key(*find_ps2_key("A"), false);
        const std::vector<Got> rel = r.drain(20);
        const unsigned repeats = 1 + static_cast<unsigned>((c.hold_ms - c.delay_ms - 1) / c.period_ms);
        ASSERT_EQ(got.size(), 1 + repeats);
        for (const Got& g : got) EXPECT_EQ(g.byte, 0x1c);
        const double first = double(got[1].at_us - t0) / 1000;
        EXPECT_NEAR(first, double(c.delay_ms), 1.5);
        const double span = double(got.back().at_us - got[1].at_us) / 1000;
        EXPECT_NEAR(span, c.period_ms * (repeats - 1), 1.5);
        EXPECT_EQ(rel, (std::vector<Got>{{0xf0, false, 0}, {0x1c, false, 0}}));
    }
}

// Only the last key pressed repeats.
TEST(I8042, OnlyTheLastKeyRepeats) {
    Rig r;
    r.set_command_byte(0x04);
    r.kbc.key(*find_ps2_key("A"), true);
    r.run_us(100000);
    r.kbc.key(*find_ps2_key("B"), true);
    const Bytes got = r.bytes(700);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], 0x1c);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], 0x32) << i;
}

// Writes `bytes` to the mouse (0xd4 before each) and returns its answers.
Bytes to_mouse(Rig& r, const Bytes& bytes, uint64_t ms = 50) {
    Bytes got;
    for (uint8_t b : bytes) {
        r.cmd(0xd4);
        r.data(b);
        const Bytes a = r.bytes(ms, true);
        got.insert(got.end(), a.begin(), a.end());
    }
    return got;
}

// A driver resets a mouse it has just switched off (0xa7): the write to
// the device turns its clock back on, so the answers come.
TEST(I8042, WriteToTheMouseTurnsItsClockOn) {
    Rig r;
    r.set_command_byte(0x04);
    r.cmd(0xa7);
    EXPECT_EQ(to_mouse(r, {0xff}), (Bytes{0xfa, 0xaa, 0x00}));
    EXPECT_EQ(r.kbc.command_byte() & I8042::kCbAuxOff, 0);
}

// The identifier after the rate sequences in the order a driver tries
// them: 200, 200, 80 first, then 200, 100, 80.
TEST(I8042, MouseIdentifiesByRateSequences) {
    struct Case {
        I8042Config::Mouse model;
        uint8_t after_five, after_three;
    } const cases[] = {
        {I8042Config::Mouse::Ps2, 0, 0},
        {I8042Config::Mouse::Wheel, 0, 3},
        {I8042Config::Mouse::Wheel5, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.model));
        I8042Config cfg;
        cfg.mouse = c.model;
        Rig r(cfg);
        r.set_command_byte(0x04);
        EXPECT_EQ(to_mouse(r, {0xff}), (Bytes{0xfa, 0xaa, 0x00}));
        EXPECT_EQ(to_mouse(r, {0xf3, 200, 0xf3, 200, 0xf3, 80}), Bytes(6, 0xfa));
        EXPECT_EQ(to_mouse(r, {0xf2}), (Bytes{0xfa, c.after_five}));
        (void)to_mouse(r, {0xf3, 200, 0xf3, 100, 0xf3, 80});
        EXPECT_EQ(to_mouse(r, {0xf2}), (Bytes{0xfa, c.after_three}));
        EXPECT_EQ(to_mouse(r, {0xff}), (Bytes{0xfa, 0xaa, 0x00}));
        EXPECT_EQ(to_mouse(r, {0xf2}), (Bytes{0xfa, 0x00})) << "reset forgets the identifier";
    }
    // The wheel mouse only from the plain protocol: 200, 100, 80 gives 3.
    I8042Config cfg;
    cfg.mouse = I8042Config::Mouse::Wheel;
    Rig r(cfg);
    (void)to_mouse(r, {0xf3, 200, 0xf3, 100, 0xf3, 80});
    EXPECT_EQ(to_mouse(r, {0xf2}), (Bytes{0xfa, 0x03}));
}

TEST(I8042, MouseSettingsAndStatus) {
    Rig r;
    r.set_command_byte(0x04);
    EXPECT_EQ(to_mouse(r, {0xe8, 0x03, 0xf3, 40, 0xe7, 0xf4}), Bytes(6, 0xfa));
    EXPECT_EQ(to_mouse(r, {0xe9}), (Bytes{0xfa, 0x30, 0x03, 40}));
    // A bad argument asks for a resend; a second one is an error.
    EXPECT_EQ(to_mouse(r, {0xf3, 33, 33}), (Bytes{0xfa, 0xfe, 0xfc})) << "not a sample rate";
    EXPECT_EQ(to_mouse(r, {0xe8, 4, 1}), (Bytes{0xfa, 0xfe, 0xfa}));
    EXPECT_EQ(r.kbc.mouse_resolution(), 1u);
    EXPECT_EQ(r.kbc.mouse_rate(), 40u);
    EXPECT_EQ(to_mouse(r, {0xf6, 0xe9}), (Bytes{0xfa, 0xfa, 0x00, 0x02, 100}));
}

// Packets as the driver decodes them: 3 bytes for identifier 0, a wheel
// byte for 3, a wheel nibble and buttons 4 and 5 for 4.
TEST(I8042, MousePackets) {
    struct Case {
        I8042Config::Mouse model;
        Bytes rates;
        int dx, dy, dz;
        unsigned buttons;
        Bytes packet;
    } const cases[] = {
        {I8042Config::Mouse::Ps2, {}, 5, -5, 0, 1, {0x29, 0x05, 0xfb}},
        {I8042Config::Mouse::Ps2, {}, -1, 2, 3, 6, {0x1e, 0xff, 0x02}},
        {I8042Config::Mouse::Wheel, {200, 100, 80}, 0, 0, -1, 0, {0x08, 0x00, 0x00, 0xff}},
        {I8042Config::Mouse::Wheel, {200, 100, 80}, 1, 0, 2, 4, {0x0c, 0x01, 0x00, 0x02}},
        {I8042Config::Mouse::Wheel5, {200, 200, 80}, 0, 0, -1, 8, {0x08, 0x00, 0x00, 0x1f}},
        {I8042Config::Mouse::Wheel5, {200, 200, 80}, 0, -3, 1, 16, {0x28, 0x00, 0xfd, 0x21}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.packet));
        I8042Config cfg;
        cfg.mouse = c.model;
        Rig r(cfg);
        r.set_command_byte(0x07);
        for (uint8_t rate : c.rates) (void)to_mouse(r, {0xf3, rate});
        (void)to_mouse(r, {0xf4});
        r.kbc.mouse_input(c.dx, c.dy, c.dz, c.buttons);
        EXPECT_EQ(r.bytes(50, true), c.packet);
        EXPECT_EQ(r.kbc.mouse_packets(), 1u);
    }
}

// Long moves become several packets without overflow, one per sample
// period; nothing is sent with reporting off.
TEST(I8042, MouseSplitsMovesAndPacesPackets) {
    Rig r;
    r.set_command_byte(0x07);
    (void)to_mouse(r, {0xf3, 20});
    r.kbc.mouse_input(300, 0, 0, 0);
    EXPECT_EQ(r.bytes(100, true), Bytes{}) << "reporting off";
    r.cmd(0xd4);
    r.data(0xf4);
    const std::vector<Got> got = r.drain(200);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].byte, 0xfa);
    EXPECT_EQ(got[1].byte, 0x08);
    EXPECT_EQ(got[2].byte, 0xff);
    EXPECT_EQ(got[4].byte, 0x08);
    EXPECT_EQ(got[5].byte, 45);
    EXPECT_NEAR(double(got[4].at_us - got[1].at_us), 50000.0, 1500.0) << "20 samples per second";
}

// mouse-gap@N: the packet after the N-th stops after its first byte for
// longer than a driver's 40 ms framing rule; a reset then gets the mouse
// back, dropping the rest of that packet.
TEST(I8042, MouseGapBreaksTheFramingOnce) {
    I8042Config cfg;
    cfg.mouse_gap_after = 2;
    Rig r(cfg);
    r.set_command_byte(0x07);
    (void)to_mouse(r, {0xf4});
    for (int i = 0; i < 2; ++i) {
        r.kbc.mouse_input(1, 1, 0, 0);
        EXPECT_EQ(r.bytes(20, true), (Bytes{0x08, 0x01, 0x01}));
    }
    r.kbc.mouse_input(2, 2, 0, 0);
    const std::vector<Got> first = r.drain(60);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].byte, 0x08);
    // The driver's reset thread.
    EXPECT_EQ(to_mouse(r, {0xff}), (Bytes{0xfa, 0xaa, 0x00}));
    EXPECT_EQ(r.bytes(200, true), Bytes{}) << "the rest of the packet is gone";
    (void)to_mouse(r, {0xf4});
    r.kbc.mouse_input(3, 3, 0, 0);
    const std::vector<Got> next = r.drain(20);
    ASSERT_EQ(next.size(), 3u) << "no second gap";
    EXPECT_LE(next[2].at_us - next[0].at_us, 3 * I8042::kByteUs);
}

// Left alone, the rest of the gapped packet comes after the gap, which is
// when a driver sees it.
TEST(I8042, MouseGapThenTheRestOfThePacket) {
    I8042Config cfg;
    cfg.mouse_gap_after = 1;
    Rig r(cfg);
    r.set_command_byte(0x07);
    (void)to_mouse(r, {0xf4});
    r.kbc.mouse_input(1, 1, 0, 0);
    EXPECT_EQ(r.bytes(20, true).size(), 3u);
    r.kbc.mouse_input(2, 2, 0, 0);
    const std::vector<Got> got = r.drain(200);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].byte, 0x02);
    EXPECT_GE(got[1].at_us - got[0].at_us, I8042::kGapUs);
    EXPECT_LE(got[2].at_us - got[1].at_us, 2 * I8042::kByteUs);
}

TEST(I8042, MissingMouseTimesOut) {
    I8042Config cfg;
    cfg.mouse = I8042Config::Mouse::None;
    Rig r(cfg);
    r.set_command_byte(0x04);
    r.cmd(0xd4);
    r.data(0xff);
    r.run_us(5000);
    EXPECT_EQ(r.status() & 0x61, 0x61) << "full, auxiliary, time-out";
    EXPECT_EQ(r.answer(), 0xfe);
}

TEST(I8042, ListenerSeesLedsAndEnable) {
    Rig r;
    int calls = 0;
    r.kbc.set_listener([](void* c) { ++*static_cast<int*>(c); }, &calls);
    EXPECT_FALSE(r.kbc.kbd_enabled()) << "its interrupt is off at power-on";
    r.set_command_byte(0x45);
    EXPECT_TRUE(r.kbc.kbd_enabled());
    EXPECT_EQ(calls, 1);
    r.data(0xed);
    r.data(0x04);
    EXPECT_EQ(r.kbc.leds(), 4);
    EXPECT_EQ(calls, 2);
    r.data(0xf5);
    EXPECT_FALSE(r.kbc.kbd_enabled());
    EXPECT_EQ(calls, 3);
}

// Random register writes and reads in random time steps: the status stays
// consistent with the lines, and the model never stalls with bytes to give.
TEST(I8042, RandomAccessSmoke) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        I8042Config cfg;
        cfg.mouse = seed == 2 ? I8042Config::Mouse::Wheel5 : I8042Config::Mouse::Ps2;
        cfg.aux_port = seed != 3;
        if (seed == 3) cfg.mouse = I8042Config::Mouse::None;
        Rig r(cfg);
        std::mt19937 rng(seed);
        for (int i = 0; i < 20000; ++i) {
            const unsigned op = rng() % 8;
            const uint8_t v = static_cast<uint8_t>(rng());
            if (op == 0) r.cmd(v);
            else if (op == 1) r.data(v);
            else if (op == 2) (void)r.io.read(0x60, 1);
            else if (op == 3) r.kbc.key(ps2_keys()[v % ps2_keys().size()], rng() & 1);
            else if (op == 4) r.kbc.mouse_input(int(v) - 128, int(rng() % 600) - 300, int(rng() % 16) - 8, v & 0x1f);
            else r.run_us(rng() % 3000);
            const uint8_t s = r.status();
            EXPECT_EQ(s & I8042::kStInFull, 0);
            const bool full = s & I8042::kStOutFull;
            if (!full) { EXPECT_EQ(s & I8042::kStAux, 0); }
            if (!cfg.aux_port) { EXPECT_EQ(s & I8042::kStAux, 0); }
            EXPECT_EQ(r.kbc.kbd_irq().level(), full && !(s & I8042::kStAux) && (r.kbc.command_byte() & 0x01));
            EXPECT_EQ(r.kbc.aux_irq().level(), full && (s & I8042::kStAux) && (r.kbc.command_byte() & 0x02));
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(I8042, OptionParser) {
    struct Good {
        const char* spec;
        bool kbd;
        I8042Config::Mouse mouse;
        bool aux;
        unsigned resend;
        int noack;
        uint64_t gap;
    } const good[] = {
        {"kbd=pc", true, I8042Config::Mouse::Ps2, true, 0, -1, 0},
        {"kbd=none,mouse=wheel5", false, I8042Config::Mouse::Wheel5, true, 0, -1, 0},
        {"aux=no", true, I8042Config::Mouse::None, false, 0, -1, 0},
        {"kbd-resend=5,kbd-noack=0xed", true, I8042Config::Mouse::Ps2, true, 5, 0xed, 0},
        {"mouse=wheel,mouse-gap@3", true, I8042Config::Mouse::Wheel, true, 0, -1, 3},
    };
    for (const Good& g : good) {
        SCOPED_TRACE(g.spec);
        I8042Config c;
        std::string err;
        ASSERT_TRUE(parse_i8042_spec(g.spec, c, err)) << err;
        EXPECT_EQ(c.keyboard, g.kbd);
        EXPECT_EQ(c.mouse, g.mouse);
        EXPECT_EQ(c.aux_port, g.aux);
        EXPECT_EQ(c.kbd_resend, g.resend);
        EXPECT_EQ(c.kbd_noack, g.noack);
        EXPECT_EQ(c.mouse_gap_after, g.gap);
        EXPECT_TRUE(c.given);
    }
    I8042Config c;
    std::string err;
    ASSERT_TRUE(parse_i8042_spec("selftest=bad,kbd-reset=fail", c, err));
    EXPECT_TRUE(c.selftest_bad);
    EXPECT_TRUE(c.kbd_reset_fail);
    struct Bad {
        const char* spec;
        const char* why;
    } const bad[] = {
        {"kbd=at", "bad kbd="},
        {"mouse=trackball", "bad mouse="},
        {"aux=maybe", "bad aux="},
        {"selftest=ok", "bad selftest="},
        {"kbd-reset=no", "bad kbd-reset="},
        {"kbd-resend=-1", "bad kbd-resend="},
        {"kbd-resend=lots", "bad kbd-resend="},
        {"kbd-noack=0x100", "bad kbd-noack="},
        {"mouse-gap@0", "mouse-gap@"},
        {"mouse-gap@x", "mouse-gap@"},
        {"aux=no,mouse=ps2", "aux=no leaves no port"},
        {"mouse=none,mouse-gap@2", "needs a mouse"},
        {"kbd=pc,,mouse=ps2", "empty item"},
        {"colour=red", "unknown key 'colour'"},
    };
    for (const Bad& b : bad) {
        I8042Config x;
        std::string e;
        EXPECT_FALSE(parse_i8042_spec(b.spec, x, e)) << b.spec;
        EXPECT_NE(e.find(b.why), std::string::npos) << b.spec << ": " << e;
    }
}

}  // namespace
}  // namespace emu
