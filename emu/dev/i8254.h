// The i8254 programmable interval timer at ports 0x40-0x43, with the
// system control port B at 0x61 that gates its counter 2 onto the PC
// speaker.
//
// The counters run from a 1.193182 MHz input clock derived from the
// virtual clock; counts and outputs are computed from the time elapsed
// since the count was loaded or the gate triggered (modes 0-5, binary
// counting; a BCD flag is kept in the status but the count stays binary).
// Counters 0 and 1 have their gates tied high; counter 2's gate is port
// B bit 0.  Port B reads back bits 0-3 as written, bit 4 the refresh
// toggle (one edge every 15 us) and bit 5 counter 2's output.
//
// The speaker sounds while port B bits 0 and 1 are set and counter 2 runs
// a periodic mode (2 or 3); each change of what it sounds is handed to a
// listener as (virtual us, frequency in Hz, on).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/clock.h"
#include "dev/device.h"

namespace emu {

class I8254 : public ByteIoDevice, public Device {
public:
    static constexpr uint16_t kBase = 0x40;
    static constexpr uint16_t kPortB = 0x61;
    static constexpr uint64_t kInputHz = 1193182;

    struct SpeakerState {
        uint64_t us = 0;
        double hz = 0;
        bool on = false;
    };
    using SpeakerFn = void (*)(void* ctx, const SpeakerState& s);

    explicit I8254(Clock& clock);

    // Claims 0x40-0x43 and 0x61; false when either is taken.
    [[nodiscard]] bool attach(IoSpace& io);
    void reset() override;

    void set_speaker_listener(SpeakerFn fn, void* ctx) {
        speaker_fn_ = fn;
        speaker_ctx_ = ctx;
    }
    SpeakerState speaker() const { return speaker_; }
    bool out(unsigned counter) const;
    uint16_t count(unsigned counter) const;

    uint8_t read8(uint16_t port) override;
    void write8(uint16_t port, uint8_t v) override;

private:
    struct Counter {
        uint8_t control = 0;    // access, mode and BCD bits as written (bits 5-0)
        uint8_t mode = 0;
        uint32_t reload = 0x10000;  // the count loaded; 0 written counts 65536
        bool loaded = false;        // a full count has been written since the control word
        bool running = false;       // counting: loaded, and gated or triggered
        uint64_t start = 0;         // input tick the count started at
        bool gate = true;
        bool write_msb = false;  // the next byte of a 16-bit write is the high one
        uint8_t low = 0;
        bool read_msb = false;
        bool latched = false;
        uint16_t latch = 0;
        bool status_latched = false;
        uint8_t status = 0;
    };

    uint64_t ticks() const;
    bool out_of(const Counter& c) const;
    uint16_t count_of(const Counter& c) const;
    void control(uint8_t v);
    void load(Counter& c, uint8_t v);
    uint8_t read_counter(Counter& c);
    void latch_count(Counter& c);
    void set_gate2(bool g);
    void update_speaker();

    Clock& clock_;
    Counter c_[3];
    uint8_t portb_ = 0;
    SpeakerState speaker_;
    SpeakerFn speaker_fn_ = nullptr;
    void* speaker_ctx_ = nullptr;
};

// --speaker log=FILE[,wav=FILE]: a line "US HZ on|off" per change, and the
// square wave rendered at 44100 Hz, 16-bit mono, when the recorder closes.
struct SpeakerConfig {
    std::string log;
    std::string wav;
};
// Parses the value of --speaker; false with a reason.
bool parse_speaker_spec(const std::string& v, SpeakerConfig& c, std::string& err);

// Added to the board by --speaker (as the device "speaker"): logs from
// its construction, and writes the WAV up to the virtual time of its
// destruction, when the board goes away.
class SpeakerRecorder : public Device {
public:
    // Throws std::runtime_error when a file will not open.
    SpeakerRecorder(I8254& pit, Clock& clock, const SpeakerConfig& cfg);
    ~SpeakerRecorder() override;
    SpeakerRecorder(const SpeakerRecorder&) = delete;
    SpeakerRecorder& operator=(const SpeakerRecorder&) = delete;
    void reset() override {}  // the files run on across board resets

    // Writes the WAV up to virtual time `end_us` (once; later calls and
    // the destructor do nothing more).
    void finish(uint64_t end_us);

private:
    static void changed(void* ctx, const I8254::SpeakerState& s);
    I8254& pit_;
    Clock& clock_;
    SpeakerConfig cfg_;
    std::FILE* log_ = nullptr;
    std::vector<I8254::SpeakerState> changes_;
    bool finished_ = false;
};

}  // namespace emu
