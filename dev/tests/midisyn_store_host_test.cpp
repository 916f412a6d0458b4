// The synthesizer layer over the real controller store: volume and
// expression changes relevel sounding voices, RPN 0 sets the bend range,
// coarse tuning moves new notes, and a reset of all controllers puts the
// channel back.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/midisyn.h"
#include "dev/tests/midisyn_recorder.h"
#include "host_kernel.h"
#include "host_kthread.h"
#include "host_threads.h"
#include "sys/mutex.h"

namespace {

using midisyn_rec::Call;
using midisyn_rec::calls;

// The last call of kind op.
Call last(const std::string& op) {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
        if (it->op == op) return *it;
    return {};
}

struct SynthStore : midisyn_rec::RecordingSynth {
    void SetUp() override {
        host::reset_machine_state();
        midisyn_rec::attack_level = true;
        RecordingSynth::SetUp();
    }
    void after_close() override { host::run_all(); }
};

TEST_F(SynthStore, VolumeAndExpressionRelevelSoundingVoices) {
    msg(0x90, 60, 127);  // velocity 127: its own level is vol2cB(127 << 7)
    const int16_cB vel = midisyn_vol2cB(127 << 7);
    const int16_cB vol0 = midisyn_vol2cB(0x3200);  // the default volume, 100 << 7
    ASSERT_EQ(calls[1], (Call{"level", 0, vol0 + vel}));
    calls.clear();
    msg(0xb0, 7, 64);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (Call{"relevel", 0, midisyn_vol2cB(64 << 7) + vel}));
    calls.clear();
    // Only the MSB came: the LSB is the default's (0x3fff for expression).
    msg(0xb0, 11, 32);
    EXPECT_EQ(calls.at(0), (Call{"relevel", 0, midisyn_vol2cB(64 << 7) + midisyn_vol2cB(32 << 7 | 0x7f) + vel}));
    // Silence stays silence, never wrapping past -32768.
    calls.clear();
    msg(0xb0, 7, 0);
    EXPECT_EQ(calls.at(0), (Call{"relevel", 0, -32768}));
    // Another channel's change leaves this voice alone.
    calls.clear();
    msg(0xb1, 7, 90);
    EXPECT_TRUE(calls.empty());
    // Reset all controllers puts expression back to full and keeps the
    // volume (controller 7 is not among those reset).
    msg(0xb0, 7, 90);
    msg(0xb0, 121, 0);
    EXPECT_EQ(last("relevel"), (Call{"relevel", 0, midisyn_vol2cB(90 << 7) + vel}));
    EXPECT_EQ(midisyn_vol2cB(0x3fff), 0);
}

TEST_F(SynthStore, BendRangeAndCoarseTuningFromRegisteredParameters) {
    // RPN 0 = 12 semitones, then a full bend up: one octave.
    msg(0xb0, 101, 0);
    msg(0xb0, 100, 0);
    msg(0xb0, 6, 12);
    msg(0xb0, 38, 0);
    msg(0x90, 48, 100);
    calls.clear();
    msg(0xe0, 0x7f, 0x7f);
    EXPECT_EQ(calls.at(0), (Call{"repitch", 0, (48 << 14) + 8191 * 12 * 2}));
    msg(0xe0, 0x00, 0x40);  // centre
    // RPN 2 coarse tuning +3 semitones: sounding and new notes move.
    calls.clear();
    msg(0xb0, 101, 0);
    msg(0xb0, 100, 2);
    msg(0xb0, 6, 0x43);
    EXPECT_EQ(calls.back(), (Call{"repitch", 0, 51 << 14}));
    msg(0x90, 60, 100);
    EXPECT_EQ(calls[calls.size() - 2], (Call{"attack", 1, 63 << 14}));
    // Data entry with the parameter deselected (RPN 0x3fff) changes nothing.
    calls.clear();
    msg(0xb0, 101, 0x7f);
    msg(0xb0, 100, 0x7f);
    msg(0xb0, 6, 0x10);
    EXPECT_TRUE(calls.empty());
}

TEST_F(SynthStore, NotesOffAndSoundOffReleaseTheChannel) {
    msg(0x90, 60, 100);
    msg(0x90, 62, 100);
    msg(0x91, 64, 100);
    calls.clear();
    msg(0xb0, 123, 0);
    EXPECT_EQ(calls, (std::vector<Call>{{"release", 0, 0x40}, {"release", 1, 0x40}}));
    calls.clear();
    msg(0xb1, 120, 0);
    EXPECT_EQ(calls, (std::vector<Call>{{"release", 2, 0x7f}}));
}

}  // namespace
