// The synthesizer layer over a recording four-voice synthesizer: voice
// allocation and stealing, note-off matching, pitch bend, and the level and
// frequency arithmetic against closed forms.
#include <math.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/midisyn.h"
#include "dev/tests/midisyn_recorder.h"
#include "sys/mutex.h"
#include "tests/host/host_kernel.h"

namespace {

using midisyn_rec::Call;
using midisyn_rec::calls;

using Synth = midisyn_rec::RecordingSynth;

TEST_F(Synth, FifthNoteStealsTheEarliestVoice) {
    for (uint8_t n = 60; n < 64; n++) msg(0x90, n, 100);
    for (uint32_t v = 0; v < 4; v++) EXPECT_EQ(calls[v], (Call{"attack", v, (60 + static_cast<int32_t>(v)) << 14}));
    calls.clear();
    msg(0x90, 70, 100);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (Call{"attack", 0, 70 << 14}));
    // The stolen voice now belongs to note 70: the old note's off finds nothing.
    calls.clear();
    msg(0x80, 60, 64);
    EXPECT_TRUE(calls.empty());
    msg(0x90, 71, 100);
    EXPECT_EQ(calls.back(), (Call{"attack", 1, 71 << 14}));
}

TEST_F(Synth, NoteOffReleasesOnlyTheMatchingVoiceAndFreesIt) {
    msg(0x90, 60, 100);
    msg(0x91, 60, 100);  // same note, other channel
    msg(0x90, 62, 100);
    calls.clear();
    msg(0x80, 61, 64);  // not sounding
    EXPECT_TRUE(calls.empty());
    msg(0x81, 60, 33);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (Call{"release", 1, 33}));
    // Free voices go longest unused first: voice 3 was never used, then 1.
    msg(0x90, 64, 100);
    msg(0x90, 65, 100);
    EXPECT_EQ(calls[1], (Call{"attack", 3, 64 << 14}));
    EXPECT_EQ(calls[2], (Call{"attack", 1, 65 << 14}));
}

TEST_F(Synth, PitchBendWithDefaultSensitivityRepitchesSoundingNotes) {
    msg(0x90, 60, 100);
    msg(0x91, 60, 100);
    calls.clear();
    msg(0xe0, 0x7f, 0x7f);  // +8191
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (Call{"repitch", 0, (60 << 14) + 32764}));
    msg(0x90, 62, 100);  // a new note on the bent channel starts bent
    EXPECT_EQ(calls.back(), (Call{"attack", 2, (62 << 14) + 32764}));
    calls.clear();
    msg(0xe0, 0x00, 0x00);  // -8192, clamped at note 0 would not apply here
    EXPECT_EQ(calls[0], (Call{"repitch", 0, (60 << 14) - 32768}));
}

TEST_F(Synth, PitchIsClampedToTheTopOfTheRange) {
    msg(0xe0, 0x7f, 0x7f);
    msg(0x90, 127, 100);
    EXPECT_EQ(calls.back(), (Call{"attack", 0, MIDIPITCH_MAX}));
}

TEST_F(Synth, SoundOffAtCloseReleasesEverySoundingVoice) {
    msg(0x90, 60, 100);
    msg(0x95, 61, 100);
    calls.clear();
    midisyn_hw_if.close(&ms);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (Call{"release", 0, 0x7f}));
    EXPECT_EQ(calls[1], (Call{"release", 1, 0x7f}));
    ASSERT_EQ(midisyn_hw_if.open(&ms, 0, nullptr, nullptr, nullptr), 0);
}

TEST(SynthArithmetic, Vol2cBFollowsFortyLogTen) {
    EXPECT_EQ(midisyn_vol2cB(0), -32768);
    EXPECT_EQ(midisyn_vol2cB(16383), 0);
    for (unsigned v = 0x2000; v <= 0x3fff; v += 37)
        EXPECT_NEAR(midisyn_vol2cB(v), 400.0 * log10(v / 16383.0), 2.0) << v;
    // Below half scale every halving costs 12 dB exactly.
    for (unsigned v = 1; v <= 0x1fff; v = v * 3 + 1)
        EXPECT_EQ(midisyn_vol2cB(v), midisyn_vol2cB(v * 2) - 120) << v;
}

TEST(SynthArithmetic, Mp2hz18MatchesEqualTemperament) {
    EXPECT_EQ(midisyn_mp2hz18(0), 0x20b404u);
    for (int n = 1; n <= 127; n++) {
        const double want = 440.0 * pow(2.0, (n - 69) / 12.0) * 262144.0;
        EXPECT_NEAR(midisyn_mp2hz18(n << 14), want, want * 1e-5) << n;
    }
    // Between notes too: quarter tones across the range.
    for (int32_t p = 0x1000; p <= MIDIPITCH_MAX; p += 0x2000 + 0x111) {
        const double want = 440.0 * pow(2.0, (p / 16384.0 - 69) / 12.0) * 262144.0;
        EXPECT_NEAR(midisyn_mp2hz18(p), want, want * 1e-5) << p;
    }
}

}  // namespace
