// The interval timer and port B: the counters' modes against the input
// clock, latching and read-back, port B's bits, the speaker's changes as
// the recorder logs and renders them, and a random-write smoke test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/clock.h"
#include "dev/i8254.h"

namespace emu {
namespace {

class Pit : public ::testing::Test {
protected:
    Clock clock;
    IoSpace io;
    I8254 pit{clock};
    uint64_t origin = 0;  // input tick counts are relative to this

    void SetUp() override { ASSERT_TRUE(pit.attach(io)); }
    // Moves the clock to `t` input ticks after the origin (the first cycle
    // at which that tick has begun).
    void at(uint64_t t) {
        const unsigned __int128 tick = origin + t;
        clock.advance_to(static_cast<uint64_t>((tick * Clock::kCpuHz + I8254::kInputHz - 1) / I8254::kInputHz));
    }
    // Makes the current tick the origin.
    void mark() {
        origin = static_cast<uint64_t>(static_cast<unsigned __int128>(clock.now()) * I8254::kInputHz / Clock::kCpuHz);
    }
    void program(unsigned counter, unsigned mode, uint16_t n) {
        io.write(0x43, 1, counter << 6 | 0x30 | mode << 1);
        mark();
        io.write(0x40 + counter, 1, n & 0xff);
        io.write(0x40 + counter, 1, n >> 8);
    }
    uint16_t read16(unsigned counter) {
        const uint32_t lo = io.read(0x40 + counter, 1);
        return static_cast<uint16_t>(lo | io.read(0x40 + counter, 1) << 8);
    }
};

// Output of each mode at chosen ticks after the count was loaded, N = 10.
TEST_F(Pit, ModesDriveTheOutputAsTheDataSheetDraws) {
    const struct {
        unsigned mode;
        std::vector<std::pair<uint64_t, bool>> out;
    } cases[] = {
        {0, {{0, false}, {9, false}, {10, true}, {30, true}}},                 // interrupt on terminal count
        {2, {{0, true}, {8, true}, {9, false}, {10, true}, {19, false}}},      // rate generator
        {3, {{0, true}, {4, true}, {5, false}, {9, false}, {10, true}}},       // square wave
        {4, {{0, true}, {9, true}, {10, false}, {11, true}}},                  // software strobe
        {6, {{9, false}, {10, true}}},                                         // 6 is 2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        program(0, c.mode, 10);
        for (auto [t, level] : c.out) {
            at(t);
            EXPECT_EQ(pit.out(0), level) << "tick " << t;
        }
    }
}

TEST_F(Pit, ModeZeroOutputIsLowFromTheControlWord) {
    io.write(0x43, 1, 0x30);
    EXPECT_FALSE(pit.out(0));
    io.write(0x43, 1, 0x34);  // mode 2
    EXPECT_TRUE(pit.out(0));
}

// The one-shots wait for counter 2's gate (port B bit 0) to rise.
TEST_F(Pit, GateTriggersTheOneShots) {
    for (unsigned mode : {1u, 5u}) {
        SCOPED_TRACE(mode);
        io.write(0x61, 1, 0);
        program(2, mode, 20);
        at(50);
        EXPECT_TRUE(pit.out(2)) << "untriggered";
        io.write(0x61, 1, 1);
        mark();
        at(0);
        EXPECT_EQ(pit.out(2), mode == 5) << "triggered";
        at(19);
        EXPECT_EQ(pit.out(2), mode == 5);
        at(20);
        EXPECT_EQ(pit.out(2), mode == 1);
        at(21);
        EXPECT_TRUE(pit.out(2));
    }
}

TEST_F(Pit, LatchHoldsTheCountUntilRead) {
    program(0, 2, 1000);
    at(100);
    EXPECT_EQ(pit.count(0), 900);
    io.write(0x43, 1, 0x00);  // latch counter 0
    at(300);
    io.write(0x43, 1, 0x00);  // ignored: the first latch is not read yet
    EXPECT_EQ(read16(0), 900);
    EXPECT_EQ(read16(0), 700) << "the latch is gone once read";

    // Low-byte-only access reads the low byte.
    io.write(0x43, 1, 0x54);  // counter 1, low byte, mode 2
    mark();
    io.write(0x41, 1, 200);
    at(50);
    EXPECT_EQ(io.read(0x41, 1), 150u);
}

TEST_F(Pit, SquareWaveCountsDownByTwo) {
    program(0, 3, 10);
    const std::pair<uint64_t, uint16_t> seen[] = {{0, 10}, {1, 8}, {4, 2}, {5, 10}, {6, 8}};
    for (auto [t, n] : seen) {
        at(t);
        EXPECT_EQ(pit.count(0), n) << "tick " << t;
    }
}

// Read-back latches the status (output, null count, control bits) before
// the count; counters not selected are untouched.
TEST_F(Pit, ReadBackLatchesStatusThenCount) {
    io.write(0x43, 1, 0x36);  // counter 0, both bytes, mode 3
    io.write(0x43, 1, 0xe2);  // read-back status only, counter 0
    EXPECT_EQ(io.read(0x40, 1), 0x80u | 0x40 | 0x36) << "out high, null count";
    program(0, 2, 500);
    at(100);
    io.write(0x43, 1, 0xc2);  // status and count, counter 0
    at(200);
    EXPECT_EQ(io.read(0x40, 1), 0x80u | 0x34);
    EXPECT_EQ(read16(0), 400);
    io.write(0x43, 1, 0xd2);  // count only, latched at tick 200
    at(250);
    EXPECT_EQ(read16(0), 300);
    EXPECT_EQ(read16(0), 250) << "then the live count";
    EXPECT_EQ(io.read(0x43, 1), 0xffu) << "the control port is write-only";
}

TEST_F(Pit, PortBReadsBackAndShowsRefreshAndOut2) {
    io.write(0x61, 1, 0xfc);
    EXPECT_EQ(io.read(0x61, 1) & 0x0f, 0x0cu) << "bits 0-3 as written, no more";
    std::vector<int> refresh;
    for (int us = 0; us < 60; us += 5) {
        clock.advance_to(Clock::us_to_cycles(1000 + us));
        refresh.push_back(io.read(0x61, 1) >> 4 & 1);
    }
    int edges = 0;
    for (size_t i = 1; i < refresh.size(); i++) edges += refresh[i] != refresh[i - 1];
    EXPECT_EQ(edges, 4) << "one edge every 15 us";

    io.write(0x61, 1, 0x01);
    program(2, 3, 100);
    at(10);
    EXPECT_TRUE(io.read(0x61, 1) & 0x20);
    at(60);
    EXPECT_FALSE(io.read(0x61, 1) & 0x20);
    io.write(0x61, 1, 0x00);
    EXPECT_TRUE(io.read(0x61, 1) & 0x20) << "a low gate holds a square wave high";
}

struct Changes {
    std::vector<I8254::SpeakerState> seen;
    static void fn(void* c, const I8254::SpeakerState& s) { static_cast<Changes*>(c)->seen.push_back(s); }
};

// The speaker sounds only with both port B bits set and counter 2 in a
// periodic mode; each change is reported once, stamped in virtual us.
TEST_F(Pit, SpeakerChangesAreReportedOnce) {
    Changes ch;
    pit.set_speaker_listener(&Changes::fn, &ch);
    io.write(0x43, 1, 0xb6);
    io.write(0x42, 1, 0x98);
    io.write(0x42, 1, 0x0a);
    io.write(0x61, 1, 0x01);
    EXPECT_TRUE(ch.seen.empty()) << "data bit still clear";
    clock.advance_to(Clock::us_to_cycles(1000));
    io.write(0x61, 1, 0x03);
    io.write(0x61, 1, 0x03);
    ASSERT_EQ(ch.seen.size(), 1u);
    EXPECT_EQ(ch.seen[0].us, 1000u);
    EXPECT_TRUE(ch.seen[0].on);
    EXPECT_NEAR(ch.seen[0].hz, 440.0, 0.1);
    clock.advance_to(Clock::us_to_cycles(101000));
    io.write(0x61, 1, 0x01);
    ASSERT_EQ(ch.seen.size(), 2u);
    EXPECT_EQ(ch.seen[1].us, 101000u);
    EXPECT_FALSE(ch.seen[1].on);
    io.write(0x61, 1, 0x03);
    io.write(0x43, 1, 0xb0);  // mode 0: no tone
    ASSERT_EQ(ch.seen.size(), 4u);
    EXPECT_FALSE(ch.seen[3].on);
}

TEST(SpeakerSpec, ParsesLogAndWav) {
    const struct {
        const char* v;
        bool ok;
        const char* log;
        const char* wav;
    } cases[] = {
        {"log=a.log", true, "a.log", ""},
        {"log=a.log,wav=b.wav", true, "a.log", "b.wav"},
        {"wav=b.wav", false, "", ""},
        {"log=", false, "", ""},
        {"log=a,rate=8000", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        SpeakerConfig cfg;
        std::string err;
        EXPECT_EQ(parse_speaker_spec(c.v, cfg, err), c.ok) << err;
        if (!c.ok) {
            EXPECT_FALSE(err.empty());
            continue;
        }
        EXPECT_EQ(cfg.log, c.log);
        EXPECT_EQ(cfg.wav, c.wav);
    }
}

// The log has one line per change; the WAV's square wave crosses zero
// twice per period of the tone.
TEST_F(Pit, RecorderLogsAndRendersTheTone) {
    const std::string dir = ::testing::TempDir();
    SpeakerConfig cfg{dir + "/spk.log", dir + "/spk.wav"};
    {
        SpeakerRecorder rec(pit, clock, cfg);
        io.write(0x43, 1, 0xb6);
        io.write(0x42, 1, 0x98);
        io.write(0x42, 1, 0x0a);
        clock.advance_to(Clock::us_to_cycles(100000));
        io.write(0x61, 1, 0x03);
        clock.advance_to(Clock::us_to_cycles(600000));
        io.write(0x61, 1, 0x00);
        rec.finish(700000);
    }
    std::ifstream lf(cfg.log);
    const std::string log((std::istreambuf_iterator<char>(lf)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log, "100000 440.0 on\n600000 0.0 off\n");

    std::ifstream wf(cfg.wav, std::ios::binary);
    const std::string wav((std::istreambuf_iterator<char>(wf)), std::istreambuf_iterator<char>());
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    const size_t n = (wav.size() - 44) / 2;
    EXPECT_EQ(n, 44100u * 7 / 10);
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<int16_t>(uint8_t(wav[44 + 2 * i]) | uint8_t(wav[45 + 2 * i]) << 8);
    int flips = 0;
    for (size_t i = 1; i < n; i++) flips += (s[i] > 0) != (s[i - 1] > 0) && s[i] != 0 && s[i - 1] != 0;
    EXPECT_NEAR(flips, 440, 3) << "half a second at 440 Hz";
    EXPECT_EQ(s[44100 / 20], 0) << "silent before";
    EXPECT_EQ(s[44100 * 65 / 100], 0) << "silent after";
}

// Random writes to every port and random reads never crash the model;
// a count stays within 16 bits and the model resets to silence.
TEST_F(Pit, RandomAccessSmoke) {
    Changes ch;
    pit.set_speaker_listener(&Changes::fn, &ch);
    std::mt19937 rng(8254);
    const uint16_t ports[] = {0x40, 0x41, 0x42, 0x43, 0x61};
    for (int i = 0; i < 20000; i++) {
        const uint16_t p = ports[rng() % 5];
        if (rng() & 1)
            io.write(p, 1, rng() & 0xff);
        else
            (void)io.read(p, 1);
        clock.advance(rng() % 5000);
    }
    pit.reset();
    EXPECT_FALSE(pit.speaker().on);
    EXPECT_EQ(io.read(0x61, 1) & 0x0f, 0u);
}

}  // namespace
}  // namespace emu
