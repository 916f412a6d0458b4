// Acard ATP850U/860/860-A/865/865-A IDE functions (vendor 0x1191, devices
// 0x0005 to 0x0009, class 0x0101xx), two channels.
//
// Registers from 0x40 up are storage the driver programs and reads back:
// the ATP850 (0x0005) keeps its timing words at 0x40 + 4c and its
// Ultra-DMA word at 0x54; the others their timing word at 0x40, the
// Ultra-DMA word at 0x44 and control at 0x48, where bit 0x100 << c (a
// 40-wire cable on channel c) is read-only and bit 0x10000 (interrupts
// held off) is set at power-on.
#pragma once

#include <cstdint>
#include <string>

#include "dev/ide/ide_channel.h"

namespace emu {

class IdeAcard : public PciIdeFunction {
public:
    static constexpr uint16_t kVendorId = 0x1191;

    struct Options {
        uint16_t device = 0x0006;
        uint8_t revision = 0x01;
        uint8_t progif = 0x8a;  // bus master, both settable, compatibility
        bool cable40[2] = {false, false};
    };

    IdeAcard(DeviceContext& ctx, const Options& opt);
};

struct DeviceSpec;
struct IdeChipBuild;
// --ide acard: keys product, rev, progif, cable/cable0/cable1=40|80, dev.
bool create_acard(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err);

}  // namespace emu
