// The IDE side of the Cypress CY82C693 south bridge: function 0 is the
// bridge itself (not IDE; class 0x060100), functions 1 and 2 are IDE
// functions of one channel each (vendor 0x1080, device 0xc693, class
// 0x0101xx): function 1 the primary channel (0x1f0 / 0x3f6, IRQ 14),
// function 2 the secondary (0x170 / 0x376, IRQ 15).  Each IDE function has
// the PIO timing register 0x4c (32 bits, two 16-bit drive fields); the DMA
// timing lives in the south bridge's indexed registers 0x30 / 0x31 behind
// ports 0x22 / 0x23 (Cy82c693Ports).
#pragma once

#include <cstdint>
#include <memory>

#include "dev/ide/ide_channel.h"

namespace emu {

class IdeCypressFunction : public PciIdeFunction {
public:
    static constexpr uint16_t kVendorId = 0x1080;
    static constexpr uint16_t kDeviceId = 0xc693;
    static constexpr unsigned kTimingReg = 0x4c;

    // `function` is 1 or 2.
    IdeCypressFunction(DeviceContext& ctx, unsigned function, uint8_t progif);
    uint32_t timing() const { return get32(kTimingReg); }
};

// The three functions together, placed at one device number.
class IdeCypress {
public:
    IdeCypress(DeviceContext& ctx, uint8_t progif);
    // False when a slot is taken.
    bool place(PciBus& bus, unsigned dev);
    PciFunction& bridge() { return *fn0_; }
    IdeCypressFunction& ide(unsigned function) { return *ide_[(function - 1) & 1]; }

private:
    std::unique_ptr<PciFunction> fn0_;
    std::unique_ptr<IdeCypressFunction> ide_[2];
};

}  // namespace emu
