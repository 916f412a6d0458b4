/*
 * Keeps the chip's registers and works out its two timers from the clock on demand, so no event is
 * ever scheduled. An even port latches a register index for its bank and the odd port after it
 * writes the register so selected. settle() turns elapsed time into overflow flags, and it runs
 * before a status read and before a write to register 4, so both act on current flags.
 */
#include "dev/opl.h"

namespace emu {

namespace {

constexpr uint8_t kTimer1 = 0x02, kTimer2 = 0x03, kTimerCtl = 0x04;
constexpr uint8_t kCtlStart1 = 0x01, kCtlStart2 = 0x02, kCtlMask2 = 0x20, kCtlMask1 = 0x40, kCtlIrqReset = 0x80;

}  // namespace

Opl::Opl(Clock& clock, const OplConfig& config) : clock_(clock), config_(config) {
    if (!config_.log_path.empty()) log_ = std::fopen(config_.log_path.c_str(), "w");
    reset();
}

Opl::~Opl() {
    if (log_ != nullptr) std::fclose(log_);
}

void Opl::reset() {
    for (auto& bank : regs_)
        for (uint8_t& r : bank) r = 0;
    index_[0] = index_[1] = 0;
    flags_ = 0;
    running_[0] = running_[1] = false;
}

// A running timer of period P started at S has overflowed once by S + P;
// the flag stays until register 4 bit 7 clears it.
void Opl::settle() {
    const uint64_t now = clock_.now();
    for (int t = 0; t < 2; t++) {
        if (!running_[t]) continue;
        const uint8_t mask = t == 0 ? kCtlMask1 : kCtlMask2;
        const uint64_t step = Clock::us_to_cycles(t == 0 ? kTimer1StepUs : kTimer2StepUs);
        // The preset counts up to 256, so 0xff gives one step (80 us on timer 1) and 0 gives 256
        // steps (20480 us).
        const uint64_t period = (256u - regs_[0][t == 0 ? kTimer1 : kTimer2]) * step;
        if (now - t_start_[t] < period) continue;
        // Move the start by whole periods only, which keeps the timer's phase: 250 us into an 80
        // us period it advances 240 us and 10 us stay counted.
        t_start_[t] += (now - t_start_[t]) / period * period;
        // A masked overflow is dropped, not deferred: the start has already moved on, so unmasking
        // later does not bring it up.
        if ((regs_[0][kTimerCtl] & mask) == 0) flags_ |= t == 0 ? kStatusFt1 : kStatusFt2;
    }
}

uint8_t Opl::status() {
    settle();
    uint8_t s = flags_;
    if (s != 0) s |= kStatusIrq;
    if (config_.model == 2) s |= 0x06;
    else if (config_.status_0f) s |= 0x0f;
    return s;
}

uint8_t Opl::read(unsigned port) {
    if (port == 0) return status();
    return 0xff;
}

void Opl::write(unsigned port, uint8_t value) {
    const unsigned bank = (port >> 1) & 1;
    if (bank == 1 && config_.model == 2) return;  // an OPL2 has one bank
    if ((port & 1) == 0) {
        index_[bank] = value;
        return;
    }
    const uint8_t r = index_[bank];
    if (log_ != nullptr) {
        std::fprintf(log_, "%llu %u %02x %02x\n", static_cast<unsigned long long>(clock_.now() / Clock::us_to_cycles(1)),
                     bank, r, value);
        std::fflush(log_);
    }
    if (bank == 0 && r == kTimerCtl) {
        // Overflows up to now must be judged by the old mask and start bits, before this write
        // replaces them.
        settle();
        if ((value & kCtlIrqReset) != 0) {
            flags_ = 0;
            return;  // the other bits are ignored with the reset
        }
        regs_[0][kTimerCtl] = value;
        const bool start[2] = {(value & kCtlStart1) != 0, (value & kCtlStart2) != 0};
        for (int t = 0; t < 2; t++) {
            // Writing a start bit that is already set leaves the current period running; only a
            // stopped timer begins afresh.
            if (start[t] && !running_[t]) t_start_[t] = clock_.now();
            running_[t] = start[t];
        }
        return;
    }
    regs_[bank][r] = value;
}

bool Opl::parse_option(OplConfig& config, std::string_view key, std::string_view value, std::string* error) {
    if (key == "opl") {
        if (value == "2") config.model = 2;
        else if (value == "3") config.model = 3;
        else *error = "opl= takes 2 or 3";
        return true;
    }
    if (key == "opl-status") {
        if (value == "0f") config.status_0f = true;
        else if (value == "00") config.status_0f = false;
        else *error = "opl-status= takes 00 or 0f";
        return true;
    }
    if (key == "opl-log") {
        if (value.empty()) *error = "opl-log= needs a file";
        config.log_path = std::string(value);
        return true;
    }
    return false;
}

}  // namespace emu
