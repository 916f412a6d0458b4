// The Cypress CY82C693 south bridge's indexed configuration registers at
// ports 0x22 (index) and 0x23 (data).
//
// A 256-byte register file: the index port latches the register number (it
// reads as a floating bus, being write-only), the data port reads and writes
// the selected register.  Every register powers up as 0; among them the IDE
// DMA timing registers 0x30 (primary channel) and 0x31 (secondary), which
// hold a multiword DMA mode number, start at mode 0.
#pragma once

#include <cstdint>

#include "dev/device.h"

namespace emu {

class Cy82c693Ports : public ByteIoDevice, public Device {
public:
    static constexpr uint16_t kIndexPort = 0x22;
    static constexpr uint8_t kIdeDmaTiming0 = 0x30;
    static constexpr uint8_t kIdeDmaTiming1 = 0x31;

    Cy82c693Ports();

    // Claims 0x22-0x23; false when they are taken.
    [[nodiscard]] bool attach(IoSpace& io);
    void reset() override;

    uint8_t reg(uint8_t index) const { return regs_[index]; }

private:
    uint8_t read8(uint16_t port) override;
    void write8(uint16_t port, uint8_t v) override;

    uint8_t regs_[256] = {};
    uint8_t index_ = 0;
};

}  // namespace emu
