/*
 * Parses the --lpt option and runs the port and its printer as a small state machine on the
 * virtual clock. A strobe edge in write8() prints the latched byte and enters the busy phase;
 * phase_done() then moves on to the acknowledgement and back to idle, through the one event the
 * port owns. status() computes the lines afresh from the phase, the counters and the fault
 * options, and strobe() uses that same result to decide whether a byte is taken.
 */
#include "dev/parallel/lpt_printer.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/device_spec.h"

namespace emu {

bool parse_lpt_spec(const std::string& text, LptPortConfig& out, std::string& err) {
    DeviceSpec spec;
    if (!parse_device_spec(text, spec, err)) return false;
    // Start from the defaults, so nothing of an earlier parse survives. After a later error `out`
    // may be partly filled; only a true return makes it usable.
    out = LptPortConfig{};
    if (spec.name == "0") {
        out.unit = 0;
    } else if (spec.name == "1") {
        out.unit = 1;
        out.base = 0x278;
        out.irq = 5;
    } else {
        err = "--lpt: unknown unit '" + spec.name + "' (0 or 1)";
        return false;
    }
    if (const std::string* k =
            spec.unknown_key({"file", "busy-us", "offline", "paperout", "never-ready", "no-ack"})) {
        err = "--lpt " + spec.name + ": unknown key '" + *k + "'";
        return false;
    }
    if (const std::string* f = spec.get("file")) {
        if (f->empty()) {
            err = "--lpt " + spec.name + ": file= needs a path";
            return false;
        }
        out.file = *f;
    }
    if (!spec.get_number("busy-us", out.busy_us, out.busy_us) || out.busy_us > 10'000'000) {
        err = "--lpt " + spec.name + ": bad busy-us (microseconds, at most 10000000)";
        return false;
    }
    if (const std::string* v = spec.get("offline")) {
        const size_t colon = v->find(':');
        // Split AFTER:MS into two named arguments so that get_number() can parse both halves:
        // 100:250 becomes after=100 and ms=250.
        DeviceSpec parts;
        parts.args = {{"after", v->substr(0, colon)},
                      {"ms", colon == std::string::npos ? std::string() : v->substr(colon + 1)}};
        if (colon == std::string::npos || !parts.get_number("after", 0, out.offline_after) ||
            !parts.get_number("ms", 0, out.offline_ms) || out.offline_ms == 0 || out.offline_ms > 3'600'000) {
            err = "--lpt " + spec.name + ": bad offline '" + *v + "' (AFTER:MS, bytes then milliseconds)";
            return false;
        }
    }
    // Without the key, paperout_after must stay at UINT64_MAX; a 0 there means out of paper before
    // the first byte.
    if (spec.get("paperout") && !spec.get_number("paperout", 0, out.paperout_after)) {
        err = "--lpt " + spec.name + ": bad paperout (a byte count)";
        return false;
    }
    for (const char* flag : {"never-ready", "no-ack"})
        if (const std::string* v = spec.get(flag); v && !v->empty()) {
            err = "--lpt " + spec.name + ": " + flag + " takes no value";
            return false;
        }
    out.never_ready = spec.get("never-ready") != nullptr;
    out.no_ack = spec.get("no-ack") != nullptr;
    out.given = true;
    return true;
}

const char* lpt_options_help() {
    return "  --lpt UNIT[,KEY=VALUE...]\n"
           "                        a parallel port with a printer: 0 (0x378, IRQ 7,\n"
           "                        always on the board) or 1 (0x278, IRQ 5, only when\n"
           "                        given).  file=PATH keeps what it prints;\n"
           "                        busy-us=N busy time per byte (default 10);\n"
           "                        offline=AFTER:MS off line for MS ms after AFTER\n"
           "                        bytes; paperout=AFTER out of paper after AFTER\n"
           "                        bytes; never-ready busy for ever; no-ack no\n"
           "                        acknowledgement and no interrupt\n";
}

LptPort::LptPort(Clock& clock, const LptPortConfig& cfg) : clock_(clock), cfg_(cfg) {
    event_.fn = &LptPort::phase_done;
    event_.ctx = this;
    if (!cfg_.file.empty()) {
        out_ = std::fopen(cfg_.file.c_str(), "wb");
        // Nothing is scheduled or open yet at this point, so the throw, which skips the
        // destructor, leaves nothing behind.
        if (!out_) throw std::runtime_error("--lpt " + std::to_string(cfg_.unit) + ": " + cfg_.file + ": " +
                                            std::strerror(errno));
    }
}

LptPort::~LptPort() {
    // The event carries a pointer to this port and must not fire once the port is gone.
    clock_.cancel(event_);
    if (out_) std::fclose(out_);
}

bool LptPort::attach(IoSpace& io, uint16_t shared) {
    for (uint16_t p = cfg_.base; p < cfg_.base + 4; ++p) {
        if (p == shared || io.claim(p, 1, this)) continue;
        // Nothing of a refused port stays behind.
        for (uint16_t q = cfg_.base; q < p; ++q) (void)io.release(q, this);
        return false;
    }
    return true;
}

void LptPort::reset() {
    clock_.cancel(event_);
    data_ = 0;
    // Zero also means nINIT low, so strobes are lost until the guest sets control bit 2. The
    // counters and any off-line period in progress carry on through a reset.
    control_ = 0;
    phase_ = Phase::kIdle;
    irq_.set(false);
    if (out_) std::fflush(out_);
}

bool LptPort::offline_now() const { return offline_until_ != 0 && clock_.now() < offline_until_; }

uint8_t LptPort::status() const {
    // The idle lines add up to 0xdf: everything high but PAPER-END.
    uint8_t s = 0x07 | kStNError | kStSelect | kStNAck | kStNBusy;
    const bool offline = offline_now();
    if (offline) s &= static_cast<uint8_t>(~kStSelect);
    if (paper_out()) {
        s |= kStPaperEnd;
        s &= static_cast<uint8_t>(~kStNError);
    }
    if (phase_ == Phase::kAck) s &= static_cast<uint8_t>(~kStNAck);
    if (phase_ == Phase::kBusy || offline || paper_out() || cfg_.never_ready)
        s &= static_cast<uint8_t>(~kStNBusy);
    return s;
}

uint8_t LptPort::read8(uint16_t port) {
    switch (port - cfg_.base) {
        case 0: return data_;
        case 1: return status();
        case 2: return control_ | 0xe0;
        default: return 0xff;
    }
}

void LptPort::write8(uint16_t port, uint8_t v) {
    switch (port - cfg_.base) {
        case 0: data_ = v; break;
        case 2: {
            const uint8_t was = control_;
            control_ = v & 0x1f;
            // Only the acknowledgement is cancelled here. strobe() has already written the byte to
            // the file and counted it.
            if ((was & kCtNInit) && !(control_ & kCtNInit) && phase_ != Phase::kIdle) {
                clock_.cancel(event_);
                phase_ = Phase::kIdle;
            }
            // control_ is updated first because strobe() checks nINIT in it, so one write may
            // raise nINIT and the strobe together.
            if (!(was & kCtStrobe) && (control_ & kCtStrobe)) strobe();
            break;
        }
        default: break;
    }
}

void LptPort::strobe() {
    if ((status() & kStNBusy) == 0 || !(control_ & kCtNInit)) {
        ++lost_;
        return;
    }
    // Counted before the next status read, so with paperout=1 the first byte prints and PAPER-END
    // shows at once.
    ++printed_;
    if (out_) std::fputc(data_, out_);
    start_phase(Phase::kBusy, cfg_.busy_us);
}

void LptPort::start_phase(Phase p, uint64_t us) {
    phase_ = p;
    clock_.schedule(event_, clock_.now() + Clock::us_to_cycles(us));
}

// Ends the current phase. Busy leads to the nACK pulse, or straight to idle with no-ack; either
// way the byte counts in acked_, so the offline fault works without acknowledgements too.
void LptPort::phase_done(void* ctx) {
    auto* self = static_cast<LptPort*>(ctx);
    if (self->phase_ == Phase::kBusy && !self->cfg_.no_ack) {
        self->start_phase(Phase::kAck, kAckUs);
        return;
    }
    const bool acked = self->phase_ == Phase::kAck;
    self->phase_ = Phase::kIdle;
    ++self->acked_;
    // offline_done_ makes this happen once. The default of UINT64_MAX is never reached, and 0
    // takes effect after the first byte.
    if (!self->offline_done_ && self->acked_ >= self->cfg_.offline_after) {
        self->offline_done_ = true;
        self->offline_until_ = self->clock_.now() + Clock::us_to_cycles(self->cfg_.offline_ms * 1000);
    }
    if (acked && (self->control_ & kCtIrqEnable)) {
        ++self->interrupts_;
        self->irq_.set(true);
        self->irq_.set(false);
    }
}

std::string LptPort::stats_line() const {
    return "lpt" + std::to_string(cfg_.unit) + ": " + std::to_string(printed_) + " bytes printed, " +
           std::to_string(interrupts_) + " interrupts, " + std::to_string(lost_) + " strobes lost";
}

}  // namespace emu
