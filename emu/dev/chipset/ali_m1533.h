// The south bridge's PCI-ISA bridge function (ALi M1533).  Only its
// configuration space is modelled: the ISA bus behind it is the IoSpace that
// the host bridge's I/O window falls through to for ports no PCI BAR claims.
// Where it sits and what hangs off it is the board's business
// (board/cats_wiring.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "dev/pci.h"

namespace emu {

class AliM1533 : public PciFunction {
public:
    static constexpr uint16_t kVendorId = 0x10b9;
    static constexpr uint16_t kDeviceId = 0x1533;
    static constexpr uint8_t kRevisionId = 0xc3;
    static constexpr uint32_t kClass = 0x060100;  // bridge, PCI-ISA

    // Byte 0x58 (IDE channel state machines, bit 0x04 << channel, both
    // running at power-up): every write is logged with its virtual time, so
    // a test can measure how long a channel's bit was held low.
    static constexpr unsigned kIdeStateReg = 0x58;
    static constexpr uint8_t kIdeStateRunning = 0x0c;
    struct Write58 {
        uint64_t when;  // clock cycles
        uint8_t value;
    };

    AliM1533();
    void set_clock(Clock* clock) { clock_ = clock; }
    void reset() override;
    const std::vector<Write58>& ide_state_writes() const { return log58_; }
    // Where the writes of byte 0x58 are told as they happen, one line each,
    // and, when a channel's bit comes back, how long it was held low
    // (--trace ide): what a board test reads off the emulator's output.
    using NoteFn = void (*)(void* ctx, const std::string& line);
    void set_note(NoteFn fn, void* ctx) {
        note_ = fn;
        note_ctx_ = ctx;
    }

protected:
    bool cfg_write_hook(unsigned reg, unsigned size, uint32_t v) override;

private:
    Clock* clock_ = nullptr;
    std::vector<Write58> log58_;
    NoteFn note_ = nullptr;
    void* note_ctx_ = nullptr;
    uint64_t low_since_[2] = {};  // when channel c's bit went low
};

}  // namespace emu
