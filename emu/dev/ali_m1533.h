// The south bridge's PCI-ISA bridge function (ALi M1533).  Only its
// configuration space is modelled: the ISA bus behind it is the IoSpace that
// the host bridge's I/O window falls through to for ports no PCI BAR claims.
// Where it sits and what hangs off it is the board's business
// (board/cats_wiring.h).
#pragma once

#include <cstdint>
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

    // Byte 0x58 (IDE channel state machines, bit 0x04 << channel): every
    // write is logged with its virtual time, so a test can measure how long
    // a channel's bit was held low.
    static constexpr unsigned kIdeStateReg = 0x58;
    struct Write58 {
        uint64_t when;  // clock cycles
        uint8_t value;
    };

    AliM1533();
    void set_clock(Clock* clock) { clock_ = clock; }
    void reset() override;
    const std::vector<Write58>& ide_state_writes() const { return log58_; }

protected:
    bool cfg_write_hook(unsigned reg, unsigned size, uint32_t v) override;

private:
    Clock* clock_ = nullptr;
    std::vector<Write58> log58_;
};

}  // namespace emu
