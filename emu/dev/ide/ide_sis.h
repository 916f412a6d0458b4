// SiS IDE function (vendor 0x1039, device 0x5513, class 0x0101xx) with the
// host bridge whose product decides the timing layout, and optionally the
// 0x0008 south bridge.
//
// IDE registers: 0x40-0x4f timing words of the older layouts, 0x40-0x4f or
// 0x70-0x7f the per-drive words of the newest (storage); 0x48 bit 0x10 <<
// c a 40-wire cable on channel c (read-only); 0x4a bits 0x02 / 0x04
// channels 0 / 1 enabled; 0x51 + 2c bit 0x80 a 40-wire cable for the
// newest layout (read-only); 0x57 bit 0x80 set at power-on: once the
// driver clears it a 96x-class function shows device 0x5518, bit 0x40
// moves the per-drive words to 0x70.
//
// The host bridge is inert: only its identifier and revision matter.  The
// south bridge (0x0008) shows `shown_id` as its device while bit 0x40 of its
// register 0x40 is set, when the option gives one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dev/ide/ide_channel.h"

namespace emu {

class IdeSis : public PciIdeFunction {
public:
    static constexpr uint16_t kVendorId = 0x1039;

    struct Options {
        uint8_t revision = 0xd0;
        uint8_t progif = 0x8a;
        bool cable40[2] = {false, false};
        bool second_enabled = true;
        bool shows_5518 = false;
        bool base70 = false;
    };

    IdeSis(DeviceContext& ctx, const Options& opt);

protected:
    bool channel_enabled(unsigned c) const override;
    bool cfg_write_hook(unsigned reg, unsigned size, uint32_t v) override;

private:
    Options opt_;
};

class SisSouthBridge : public PciFunction {
public:
    SisSouthBridge(uint8_t revision, uint16_t shown_id);

protected:
    bool cfg_write_hook(unsigned reg, unsigned size, uint32_t v) override;

private:
    uint16_t shown_id_;
};

struct DeviceSpec;
struct IdeChipBuild;
// --ide sis: keys rev, progif, cable/cable0/cable1=40|80, secondary=on|off,
// id5518=on, base70=on, bridge=PRODUCT, bridge-rev, south=REV (the 0x0008
// bridge present), south-shows=PRODUCT, dev.
bool create_sis(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err);

}  // namespace emu
