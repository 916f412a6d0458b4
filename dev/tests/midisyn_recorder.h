// A four-voice synthesizer under the synthesizer layer that records what
// the layer asks of its voices, opened by a test fixture; channel
// messages go in through the layer's extended entries.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/midisyn.h"
#include "sys/mutex.h"
#include "sys/spl.h"

namespace midisyn_rec {

struct Call {
    std::string op;
    uint32_t voice;
    int32_t arg;
    bool operator==(const Call&) const = default;
};
inline void PrintTo(const Call& c, std::ostream* os) { *os << c.op << " " << c.voice << " " << c.arg; }

inline std::vector<Call> calls;
// An attack also records its level, as a "level" call after it.
inline bool attack_level = false;

inline void rec_attackv(struct midisyn*, uint32_t v, midipitch_t p, int16_cB l) {
    calls.push_back({"attack", v, p});
    if (attack_level) calls.push_back({"level", v, l});
}
inline void rec_releasev(struct midisyn*, uint32_t v, uint32_t vel) {
    calls.push_back({"release", v, static_cast<int32_t>(vel)});
}
inline void rec_repitchv(struct midisyn*, uint32_t v, midipitch_t p) { calls.push_back({"repitch", v, p}); }
inline void rec_relevelv(struct midisyn*, uint32_t v, int16_cB l) { calls.push_back({"relevel", v, l}); }

inline const struct midisyn_methods rec_methods = {
    .open = nullptr, .close = nullptr, .ioctl = nullptr, .allocv = nullptr,
    .attackv = rec_attackv, .attackv_vel = nullptr, .releasev = rec_releasev,
    .repitchv = rec_repitchv, .relevelv = rec_relevelv, .pgmchg = nullptr, .ctlnotice = nullptr,
};

// Opens the synthesizer with its lock held for the whole test; what the
// open itself asked is forgotten.
struct RecordingSynth : ::testing::Test {
    kmutex_t lock;
    struct midisyn ms {};

    void SetUp() override {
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
        after_close();
        midisyn_fini(&ms);
    }
    // Between the close and the end of the synthesizer.
    virtual void after_close() {}
    void msg(uint8_t status, uint8_t d1, uint8_t d2) {
        uint8_t m[3] = {status, d1, d2};
        ASSERT_EQ(midisyn_hw_if_ext.channel(&ms, status & 0xf0, status & 0x0f, m, 3), 0);
    }
};

}  // namespace midisyn_rec
