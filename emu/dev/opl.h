// The Yamaha OPL2/OPL3 FM chip as a sound card carries it: an address and
// a data port per register bank (OPL3 has two banks, at +0/+1 and +2/+3),
// the status register with the two timers, and an optional log of every
// register write.  No sound is made.
//
// Timer 1 counts 80 us steps, timer 2 320 us steps, from their preset up
// to 256; on overflow a started, unmasked timer raises its flag (status
// bit 6 or 5, with bit 7) and reloads.  Register 4 starts (bits 0, 1) and
// masks (bits 6, 5) them; bit 7 clears the flags.  The status's low bits
// name the chip: 0x06 for an OPL2, 0x00 (or 0x0f) for an OPL3.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace emu {

struct OplConfig {
    int model = 3;               // 2 or 3
    bool status_0f = false;      // an OPL3 whose status reads 0x0f
    std::string log_path;        // "bank register value" per write, with its time
};

class Opl {
public:
    static constexpr unsigned kPorts = 4;
    static constexpr uint64_t kTimer1StepUs = 80, kTimer2StepUs = 320;
    static constexpr uint8_t kStatusIrq = 0x80, kStatusFt1 = 0x40, kStatusFt2 = 0x20;

    Opl(Clock& clock, const OplConfig& config);
    ~Opl();
    Opl(const Opl&) = delete;
    Opl& operator=(const Opl&) = delete;

    void reset();
    // `port` is the offset from the chip's base, 0-3.
    uint8_t read(unsigned port);
    void write(unsigned port, uint8_t value);

    uint8_t reg(unsigned bank, uint8_t r) const { return regs_[bank & 1][r]; }
    int model() const { return config_.model; }

    // One `key=value` of a card's option list that belongs to the chip
    // ("opl=2|3", "opl-status=0f", "opl-log=FILE"); false when the key is
    // not the chip's, with *error set when the value is bad.
    static bool parse_option(OplConfig& config, std::string_view key, std::string_view value, std::string* error);

private:
    void settle();  // brings the timers' flags up to now
    uint8_t status();

    Clock& clock_;
    OplConfig config_;
    FILE* log_ = nullptr;
    uint8_t index_[2] = {};
    uint8_t regs_[2][256] = {};
    uint8_t flags_ = 0;
    // Start of each running timer's current period, in cycles.
    uint64_t t_start_[2] = {};
    bool running_[2] = {};
};

}  // namespace emu
