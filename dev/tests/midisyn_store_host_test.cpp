// The synthesizer layer over the real controller store: volume and
// expression changes relevel sounding voices, RPN 0 sets the bend range,
// coarse tuning moves new notes, and a reset of all controllers puts the
// channel back.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/midisyn.h"
#include "host_kernel.h"
#include "host_kthread.h"
#include "host_threads.h"
#include "sys/mutex.h"

namespace {

struct Call {
    std::string op;
    uint32_t voice;
    int32_t arg;
    bool operator==(const Call&) const = default;
};
void PrintTo(const Call& c, std::ostream* os) { *os << c.op << " " << c.voice << " " << c.arg; }
std::vector<Call> calls;

// The last call of kind op.
Call last(const std::string& op) {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
        if (it->op == op) return *it;
    return {};
}

void rec_attackv(struct midisyn*, uint32_t v, midipitch_t p, int16_cB l) {
    calls.push_back({"attack", v, p});
    calls.push_back({"level", v, l});
}
void rec_releasev(struct midisyn*, uint32_t v, uint32_t vel) { calls.push_back({"release", v, static_cast<int32_t>(vel)}); }
void rec_repitchv(struct midisyn*, uint32_t v, midipitch_t p) { calls.push_back({"repitch", v, p}); }
void rec_relevelv(struct midisyn*, uint32_t v, int16_cB l) { calls.push_back({"relevel", v, l}); }

const struct midisyn_methods rec_methods = {
    .open = nullptr, .close = nullptr, .ioctl = nullptr, .allocv = nullptr,
    .attackv = rec_attackv, .attackv_vel = nullptr, .releasev = rec_releasev,
    .repitchv = rec_repitchv, .relevelv = rec_relevelv, .pgmchg = nullptr, .ctlnotice = nullptr,
};

struct SynthStore : ::testing::Test {
    kmutex_t lock;
    struct midisyn ms {};

    void SetUp() override {
        host::reset_machine_state();
        calls.clear();
        mutex_init(&lock, MUTEX_DEFAULT, SPL_NONE);
        ms.mets = &rec_methods;
        ms.nvoice = 4;
        ms.lock = &lock;
        ASSERT_EQ(midisyn_init(&ms), 0);
        mutex_enter(&lock);
        ASSERT_EQ(midisyn_hw_if.open(&ms, 0, nullptr, nullptr, nullptr), 0);
        calls.clear();
    }
    void TearDown() override {
        midisyn_hw_if.close(&ms);
        mutex_exit(&lock);
        host::run_all();
        midisyn_fini(&ms);
    }
    void msg(uint8_t status, uint8_t d1, uint8_t d2) {
        uint8_t m[3] = {status, d1, d2};
        ASSERT_EQ(midisyn_hw_if_ext.channel(&ms, status & 0xf0, status & 0x0f, m, 3), 0);
    }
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
