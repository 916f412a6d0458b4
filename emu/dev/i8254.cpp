/*
 * Nothing here ticks: each counter keeps its reload value and start tick, and out_of and count_of
 * work out its state from the virtual clock when asked. Port writes reach control, load and
 * set_gate2, which change that state; port reads go through read_counter, which hands out latched
 * values before live ones. After a change to counter 2 or port B, update_speaker compares the
 * sound with the last one and calls the listener on a difference. SpeakerRecorder is such a
 * listener: it logs and keeps the changes, and finish renders them as a WAV.
 */
#include "dev/i8254.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace emu {

namespace {

constexpr uint8_t kGate2 = 0x01;
constexpr uint8_t kSpeakerData = 0x02;
constexpr uint8_t kRefresh = 0x10;
constexpr uint8_t kOut2 = 0x20;
// Refresh requests every 15 us: the bit toggles at each.
constexpr uint64_t kRefreshNs = 15000;

// Control word fields.
constexpr uint8_t kSelShift = 6;
constexpr uint8_t kReadBack = 3;
constexpr uint8_t kAccessMask = 0x30;
constexpr uint8_t kAccessLatch = 0x00;
constexpr uint8_t kAccessLow = 0x10;
constexpr uint8_t kAccessHigh = 0x20;
constexpr uint8_t kAccessBoth = 0x30;
// Read-back: bit 5 clear latches the counts, bit 4 clear the statuses.
constexpr uint8_t kRbNoCount = 0x20;
constexpr uint8_t kRbNoStatus = 0x10;
constexpr uint8_t kStatusOut = 0x80;
constexpr uint8_t kStatusNull = 0x40;

// Modes 1 and 5 start on a rising gate, not on loading a count; load and set_gate2 both branch on
// this.
bool triggered_mode(uint8_t m) { return m == 1 || m == 5; }

}  // namespace

I8254::I8254(Clock& clock) : clock_(clock) { reset(); }

bool I8254::attach(IoSpace& io) {
    if (!io.claim(kBase, 4, this)) return false;
    // Both ranges or neither: a failed second claim gives the first one back.
    if (!io.claim(kPortB, 1, this)) {
        io.release(kBase, this);
        return false;
    }
    return true;
}

void I8254::reset() {
    for (Counter& c : c_) c = Counter{};
    portb_ = 0;
    // The gate follows port B bit 0, just cleared; left at its default of true, the first write
    // that sets the bit would show no edge.
    c_[2].gate = false;
    update_speaker();
}

uint64_t I8254::ticks() const {
    // The product is taken in 128 bits because cycles times 1193182 overflows 64 bits in a long
    // run. One virtual second gives 1193182 ticks.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(clock_.now()) * kInputHz / Clock::kCpuHz);
}

bool I8254::out_of(const Counter& c) const {
    if (!c.loaded) return c.mode != 0;  // mode 0 drives low from its control word
    if (!c.running) {
        if (c.mode == 0) return false;
        return true;  // gate low holds the periodic outputs high; one-shots wait high
    }
    const uint64_t n = c.reload;
    // Ticks since the start. Mode 2 with n = 4 is low at e = 3, 7, 11; mode 3 with n = 5 is high
    // for 3 ticks and low for 2; modes 4 and 5 are low for the single tick e = n.
    const uint64_t e = ticks() - c.start;
    switch (c.mode) {
        case 0: return e >= n;
        case 1: return e >= n;
        case 2: return e % n != n - 1;
        case 3: return e % n < (n + 1) / 2;
        case 4:
        case 5: return e != n;
        default: return true;
    }
}

uint16_t I8254::count_of(const Counter& c) const {
    if (!c.running) return static_cast<uint16_t>(c.reload);
    const uint64_t n = c.reload;
    const uint64_t e = ticks() - c.start;
    switch (c.mode) {
        case 2: return static_cast<uint16_t>(n - e % n);
        case 3: {
            // Down by two through each half of the period.
            const uint64_t p = e % n, high = (n + 1) / 2;
            // n = 6 reads 6, 4, 2 in the high half and the same again in the low half.
            const uint64_t into = p < high ? p : p - high;
            return static_cast<uint16_t>((n & ~uint64_t(1)) - 2 * into);
        }
        default: return static_cast<uint16_t>(n - e);  // one-shots wrap past zero
    }
}

bool I8254::out(unsigned counter) const { return counter < 3 && out_of(c_[counter]); }
uint16_t I8254::count(unsigned counter) const { return counter < 3 ? count_of(c_[counter]) : 0; }

void I8254::latch_count(Counter& c) {
    if (c.latched) return;  // a second latch before the read is ignored
    c.latched = true;
    c.latch = count_of(c);
    c.read_msb = false;
}

// 0xb6 selects counter 2, two-byte access, mode 3; 0xe8 is a read-back that latches the status,
// but not the count, of counter 2.
void I8254::control(uint8_t v) {
    const unsigned sel = v >> kSelShift;
    if (sel == kReadBack) {
        for (unsigned i = 0; i < 3; i++) {
            if (!(v & (2u << i))) continue;
            Counter& c = c_[i];
            if (!(v & kRbNoStatus) && !c.status_latched) {
                c.status_latched = true;
                c.status = static_cast<uint8_t>(c.control | (out_of(c) ? kStatusOut : 0) |
                                                (c.loaded ? 0 : kStatusNull));
            }
            if (!(v & kRbNoCount)) latch_count(c);
        }
        return;
    }
    Counter& c = c_[sel];
    if ((v & kAccessMask) == kAccessLatch) {
        latch_count(c);
        return;
    }
    c.control = v & 0x3f;
    c.mode = (v >> 1) & 7;
    if (c.mode > 5) c.mode -= 4;  // 6 and 7 are 2 and 3
    // A new control word stops the counter and drops unread latches and half-done byte pairs;
    // counting waits until load has a full value.
    c.loaded = false;
    c.running = false;
    c.write_msb = false;
    c.read_msb = false;
    c.latched = false;
    c.status_latched = false;
    if (&c == &c_[2]) update_speaker();
}

// Access 0, the state after reset, falls to the default and takes two bytes. 0xa9 then 0x04 gives
// 0x04a9 = 1193, about 1000 Hz in mode 3.
void I8254::load(Counter& c, uint8_t v) {
    uint32_t value;
    switch (c.control & kAccessMask) {
        case kAccessLow: value = v; break;
        case kAccessHigh: value = uint32_t(v) << 8; break;
        default:
            if (!c.write_msb) {
                c.low = v;
                c.write_msb = true;
                return;
            }
            c.write_msb = false;
            value = c.low | uint32_t(v) << 8;
            break;
    }
    // Besides giving the full 65536, this keeps reload nonzero for the modulo and the division by
    // it.
    c.reload = value == 0 ? 0x10000 : value;
    c.loaded = true;
    // One-shots wait for a gate edge; the others start now when gated.
    if (!triggered_mode(c.mode) && c.gate) {
        c.running = true;
        c.start = ticks();
    } else if (!triggered_mode(c.mode)) {
        c.running = false;
    }
}

// A latched status goes out before any count. Without a latch, each byte of a pair is taken from
// the live count anew, so the halves can belong to different moments.
uint8_t I8254::read_counter(Counter& c) {
    if (c.status_latched) {
        c.status_latched = false;
        return c.status;
    }
    const uint16_t v = c.latched ? c.latch : count_of(c);
    uint8_t b;
    switch (c.control & kAccessMask) {
        case kAccessLow: b = v & 0xff; c.latched = false; break;
        case kAccessHigh: b = v >> 8; c.latched = false; break;
        default:
            b = c.read_msb ? v >> 8 : v & 0xff;
            if (c.read_msb) c.latched = false;
            c.read_msb = !c.read_msb;
            break;
    }
    return b;
}

void I8254::set_gate2(bool g) {
    Counter& c = c_[2];
    // An edge is needed: a port B write that leaves bit 0 as it was does not restart the counter.
    if (g == c.gate) return;
    c.gate = g;
    if (!c.loaded) return;
    if (g) {
        // A rising gate triggers the one-shots and restarts the periodic
        // modes from their count.
        c.running = true;
        c.start = ticks();
    } else if (!triggered_mode(c.mode)) {
        // Modes 1 and 5 go on counting through a low gate.
        c.running = false;
    }
}

uint8_t I8254::read8(uint16_t port) {
    if (port == kPortB) {
        // Cycles become nanoseconds, then 15 us periods; the bit is clear during 0-14 us and set
        // during 15-29 us.
        const bool refresh = (clock_.now() * 1000 / (Clock::kCpuHz / 1'000'000) / kRefreshNs) & 1;
        return static_cast<uint8_t>((portb_ & 0x0f) | (refresh ? kRefresh : 0) | (out_of(c_[2]) ? kOut2 : 0));
    }
    if (port >= kBase && port < kBase + 3) return read_counter(c_[port - kBase]);
    return 0xff;  // the control port is write-only
}

void I8254::write8(uint16_t port, uint8_t v) {
    if (port == kPortB) {
        portb_ = v & 0x0f;
        // The gate changes before update_speaker looks, since the sound depends on the counter
        // running as well as on portb_.
        set_gate2(v & kGate2);
        update_speaker();
        return;
    }
    if (port == kBase + 3) {
        control(v);
        return;
    }
    if (port >= kBase && port < kBase + 3) {
        load(c_[port - kBase], v);
        if (port == kBase + 2) update_speaker();
    }
}

void I8254::update_speaker() {
    const Counter& c = c_[2];
    SpeakerState s;
    s.on = (portb_ & (kGate2 | kSpeakerData)) == (kGate2 | kSpeakerData) && c.loaded && c.running &&
           (c.mode == 2 || c.mode == 3);
    // Silence has 0 Hz, so two silent states compare equal. The time is left out of the
    // comparison, and reloading the same count reports nothing.
    s.hz = s.on ? double(kInputHz) / c.reload : 0;
    if (s.on == speaker_.on && s.hz == speaker_.hz) return;
    s.us = clock_.now() / (Clock::kCpuHz / 1'000'000);
    speaker_ = s;
    if (speaker_fn_) speaker_fn_(speaker_ctx_, s);
}

// ---- --speaker

bool parse_speaker_spec(const std::string& v, SpeakerConfig& c, std::string& err) {
    size_t pos = 0;
    // With <=, an empty value or the empty item after a trailing comma still reaches the check
    // below and is refused.
    while (pos <= v.size()) {
        const size_t comma = v.find(',', pos);
        const std::string item = v.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq), val = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (eq == std::string::npos || val.empty()) {
            err = "bad --speaker item '" + item + "' (log=FILE[,wav=FILE])";
            return false;
        }
        if (key == "log") {
            c.log = val;
        } else if (key == "wav") {
            c.wav = val;
        } else {
            err = "--speaker: unknown key '" + key + "'";
            return false;
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    if (c.log.empty()) {
        err = "--speaker needs log=FILE";
        return false;
    }
    return true;
}

SpeakerRecorder::SpeakerRecorder(I8254& pit, Clock& clock, const SpeakerConfig& cfg)
    : pit_(pit), clock_(clock), cfg_(cfg) {
    log_ = std::fopen(cfg.log.c_str(), "w");
    if (!log_) throw std::runtime_error("--speaker: cannot open '" + cfg.log + "'");
    if (!cfg.wav.empty()) {
        std::FILE* f = std::fopen(cfg.wav.c_str(), "wb");
        if (!f) {
            // A constructor that throws gets no destructor call, so the log is closed by hand. The
            // WAV is opened here just to prove that it can be written; finish opens it again.
            std::fclose(log_);
            throw std::runtime_error("--speaker: cannot open '" + cfg.wav + "'");
        }
        std::fclose(f);
    }
    // Registered last, when nothing more can throw, so the timer keeps no pointer to a recorder
    // that was not built.
    pit_.set_speaker_listener(&SpeakerRecorder::changed, this);
}

SpeakerRecorder::~SpeakerRecorder() {
    // Detached first, so no change arrives during teardown. The timer and the clock are held by
    // reference and must outlive the recorder.
    pit_.set_speaker_listener(nullptr, nullptr);
    finish(clock_.now() / (Clock::kCpuHz / 1'000'000));
    if (log_) std::fclose(log_);
}

void SpeakerRecorder::changed(void* ctx, const I8254::SpeakerState& s) {
    auto* r = static_cast<SpeakerRecorder*>(ctx);
    std::fprintf(r->log_, "%llu %.1f %s\n", static_cast<unsigned long long>(s.us), s.hz, s.on ? "on" : "off");
    std::fflush(r->log_);
    r->changes_.push_back(s);
}

namespace {

// Low byte first on any host: 44100 (0xac44) goes out as 44 ac 00 00.
void put_le(std::FILE* f, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) std::fputc(static_cast<int>((v >> (8 * i)) & 0xff), f);
}

}  // namespace

void SpeakerRecorder::finish(uint64_t end_us) {
    if (finished_) return;
    finished_ = true;
    if (cfg_.wav.empty()) return;
    constexpr uint32_t kRate = 44100;
    constexpr int16_t kAmp = 8000;
    const uint64_t samples = end_us * kRate / 1'000'000;
    std::FILE* f = std::fopen(cfg_.wav.c_str(), "wb");
    if (!f) return;
    const uint32_t data_bytes = static_cast<uint32_t>(samples * 2);
    std::fwrite("RIFF", 1, 4, f);
    // 36 is the size besides the samples: 4 for WAVE, 24 for the format chunk, 8 for the data
    // header.
    put_le(f, 36 + data_bytes, 4);
    std::fwrite("WAVEfmt ", 1, 8, f);
    put_le(f, 16, 4);
    put_le(f, 1, 2);  // PCM
    put_le(f, 1, 2);  // mono
    put_le(f, kRate, 4);
    put_le(f, kRate * 2, 4);
    put_le(f, 2, 2);
    put_le(f, 16, 2);
    std::fwrite("data", 1, 4, f);
    put_le(f, data_bytes, 4);
    size_t next = 0;
    I8254::SpeakerState cur;
    double phase = 0;
    for (uint64_t i = 0; i < samples; i++) {
        const uint64_t us = i * 1'000'000 / kRate;
        while (next < changes_.size() && changes_[next].us <= us) cur = changes_[next++];
        int16_t v = 0;
        if (cur.on && cur.hz > 0) {
            // phase is the position within one period. At 1000 Hz it advances by 0.0227 per
            // sample, about 44 samples a period, and it carries on through a change of pitch.
            phase += cur.hz / kRate;
            phase -= std::floor(phase);
            v = phase < 0.5 ? kAmp : static_cast<int16_t>(-kAmp);
        }
        put_le(f, static_cast<uint16_t>(v), 2);
    }
    std::fclose(f);
}

}  // namespace emu
