// The PC-speaker synthesizer: one instance only, and notes as bell tones
// at the note's frequency (the speaker port's bell recorded through
// --wrap=pcppi_bell_locked).
#include <vector>

#include <gtest/gtest.h>

#include "dev/isa/pcppivar.h"
#include "dev/midisyn.h"
#include "dev/midivar.h"
#include "sys/device.h"
#include "sys/mutex.h"
#include "sys/time.h"
#include "sys/tty.h"
#include "tests/host/host_kernel.h"

// Takes the speaker synthesizer through match, attach, open, channel messages, close and detach,
// with no real tone made. The wrapped bell function appends each call to a shared list, which the
// test clears before a step and then compares with the tones expected.
extern struct cfattach midi_pcppi_ca;

namespace {

struct Bell {
    void* tag;
    int pitch, period;
    bool operator==(const Bell&) const = default;
};
std::vector<Bell> bells;

}  // namespace

// Needs C linkage and a place outside the unnamed namespace, so that the linker can bind the
// wrapped symbol to it. The fourth argument is not recorded.
extern "C" void __wrap_pcppi_bell_locked(pcppi_tag_t tag, int pitch, int period, int) {
    bells.push_back({tag, pitch, period});
}

namespace {

struct Speaker : ::testing::Test {
    struct device parent {};
    struct device self[2] {};
    int port_cookie = 0;
    struct pcppi_attach_args pa {&port_cookie};
    std::vector<std::vector<uint8_t>> priv;

    void SetUp() override {
        bells.clear();
        for (auto& d : self) {
            // Zero-filled driver state. When the outer vector grows it moves the inner ones, whose
            // buffers stay put, so the pointer taken next stays valid.
            priv.emplace_back(midi_pcppi_ca.ca_devsize);
            d.dv_private = priv.back().data();
            d.dv_parent = &parent;
        }
        snprintf(self[0].dv_xname, sizeof self[0].dv_xname, "midi0");
        snprintf(self[1].dv_xname, sizeof self[1].dv_xname, "midi1");
    }
    struct midisyn* syn(int i) {
        auto* md = static_cast<struct midi_device*>(self[i].dv_private);
        return static_cast<struct midisyn*>(md->hw_hdl);
    }
    // Status 0x90 is split into message type 0x90 and channel 0.
    void msg(struct midisyn* ms, uint8_t st, uint8_t d1, uint8_t d2) {
        uint8_t m[3] = {st, d1, d2};
        midisyn_hw_if_ext.channel(ms, st & 0xf0, st & 0x0f, m, 3);
    }
};

TEST_F(Speaker, OnlyOneAttachesAndNotesRingTheBell) {
    ASSERT_EQ(midi_pcppi_ca.ca_match(&parent, nullptr, &pa), 1);
    midi_pcppi_ca.ca_attach(&parent, &self[0], &pa);
    EXPECT_EQ(midi_pcppi_ca.ca_match(&parent, nullptr, &pa), 0) << "a second speaker synthesizer";
    struct midisyn* ms = syn(0);
    EXPECT_STREQ(ms->name, "PC speaker");
    EXPECT_EQ(ms->nvoice, 1u);
    EXPECT_EQ(ms->lock, &tty_lock);

    mutex_enter(&tty_lock);
    ASSERT_EQ(midisyn_hw_if.open(ms, 0, nullptr, nullptr, nullptr), 0);
    // Drops anything open itself rang, so the count of four below covers just the messages.
    bells.clear();
    msg(ms, 0x90, 69, 100);
    msg(ms, 0x90, 60, 100);  // the one voice is taken over
    // Data bytes 0x7f 0x7f give 16383, the top of the bend range, which takes note 60 to note 62,
    // 293.66 Hz.
    msg(ms, 0xe0, 0x7f, 0x7f);  // bend up two semitones: a new tone
    msg(ms, 0x80, 60, 64);
    // The whole hertz below the tone's frequency (A4 comes out at 439).
    const double want_hz[] = {440.0, 261.63, 293.66};
    ASSERT_EQ(bells.size(), 4u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(bells[i].tag, &port_cookie);
        EXPECT_LE(bells[i].pitch, want_hz[i]) << i;
        // The extra 0.001 admits 439 for 440.0; 261.63 admits only 261.
        EXPECT_GT(bells[i].pitch, want_hz[i] - 1.001) << i;
        EXPECT_EQ(bells[i].period, hz * 30) << "thirty seconds at most";
    }
    EXPECT_EQ(bells[3], (Bell{&port_cookie, 0, 0})) << "note off silences";
    bells.clear();
    midisyn_hw_if.close(ms);
    // Calling back() on an empty vector is undefined, so this must stop the test first.
    ASSERT_FALSE(bells.empty());
    EXPECT_EQ(bells.back(), (Bell{&port_cookie, 0, 0})) << "silence at close";
    mutex_exit(&tty_lock);

    EXPECT_EQ(midi_pcppi_ca.ca_detach(&self[0], 0), 0);
    EXPECT_EQ(midi_pcppi_ca.ca_match(&parent, nullptr, &pa), 1);
}

}  // namespace
