// The 82C105 IDE core: the Symphony Labs part (vendor 0x10ad) or the copy
// in the Winbond W83C553F south bridge (vendor 0x1050), device 0x0105,
// class 0x0101xx, two channels; optionally the Winbond bridge function
// (device 0x0565) whose revision tells whether the core's DMA works.
//
// Registers: 0x40 bits 0x01 / 0x10 channels 0 / 1 enabled; 0x44 + 4d and
// 0x4c + 4d the drive timing words of channels 0 and 1 (storage).
#pragma once

#include <cstdint>
#include <string>

#include "dev/ide/ide_channel.h"

namespace emu {

class IdeSl82c105 : public PciIdeFunction {
public:
    struct Options {
        uint16_t vendor = 0x10ad;
        uint8_t revision = 0x05;
        uint8_t progif = 0x8a;
        bool second_enabled = true;
    };

    IdeSl82c105(DeviceContext& ctx, const Options& opt);

protected:
    bool channel_enabled(unsigned c) const override;
};

struct DeviceSpec;
struct IdeChipBuild;
// --ide sl82c105: keys vendor=symphony|winbond, rev, progif,
// secondary=on|off, bridge=REV (the Winbond bridge present), dev.
bool create_sl82c105(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err);

}  // namespace emu
