// HighPoint IDE functions (vendor 0x1103, class 0x0101xx).  Device 0x0004
// at revisions 1 and 2 (HPT366, HPT368) is two PCI functions of one
// channel each, function 0 the primary and function 1 the secondary;
// every other chip is one function with two channels.
//
// Registers: 0x40 + 8c + 4d drive timing words (storage); 0x50 + 4c bit
// 0x04 channel enabled (two-channel chips); 0x5a bit 0x10 interrupts
// disabled (set at power-on; storage), bit 0x01 << (1 - c) a 40-wire cable
// on channel c (read-only); 0x5b clock control.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dev/ide/ide_channel.h"

namespace emu {

class IdeHptFunction : public PciIdeFunction {
public:
    static constexpr uint16_t kVendorId = 0x1103;

    struct Options {
        uint16_t device = 0x0004;
        uint8_t revision = 0x03;
        uint8_t progif = 0x80;  // bus master, compatibility
        bool cable40[2] = {false, false};
        bool second_enabled = true;
    };
    static bool one_channel_functions(const Options& o) {
        return o.device == 0x0004 && (o.revision == 1 || o.revision == 2);
    }

    // `function` is the PCI function of a one-channel chip (its channel's
    // compatibility position), 0 otherwise.
    IdeHptFunction(DeviceContext& ctx, const Options& opt, unsigned function);

protected:
    bool channel_enabled(unsigned c) const override;

private:
    Options opt_;
    unsigned function_;
};

struct DeviceSpec;
struct IdeChipBuild;
// --ide hpt: keys product, rev, progif, cable/cable0/cable1=40|80,
// secondary=on|off, dev.
bool create_hpt(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err);

}  // namespace emu
