// CMD Technology PCI0640/0643/0646/0648/0649 and Silicon Image 0680 IDE
// functions (vendor 0x1095, class 0x0101xx), two channels.
//
// 064x registers: 0x50 bit 0x04 primary interrupt pending and 0x57 bit
// 0x10 secondary interrupt pending (each channel's INTRQ as the chip sees
// it; read-only); 0x51 bit 0x08 second channel enabled; 0x54/0x56/0x58/0x5b
// data timing; 0x71 DMA mode; 0x73 / 0x7b Ultra-DMA timing; 0x79 bit 0x01
// << channel: 80-wire cable (read-only).
// 0680 registers: 0x80 / 0x84 mode bytes; 0x8a clock (bits 0x30 show the
// fast clock: present from power-on, appearing once bit 0x01 is set, or
// never); 0xa0 + 16c bit 0x01: 80-wire cable (read-only); 0xa2-0xaf + 16c
// the channel's timing bytes.  Everything else from 0x40 up is storage the
// driver programs and reads back.
#pragma once

#include <cstdint>
#include <string>

#include "dev/ide/ide_channel.h"

namespace emu {

class IdeCmd : public PciIdeFunction {
public:
    static constexpr uint16_t kVendorId = 0x1095;

    enum class Clock680 : uint8_t { Slow, Switchable, Fast };
    struct Options {
        uint16_t device = 0x0649;
        uint8_t revision = 0x02;
        uint8_t progif = 0x8a;  // bus master, both settable, compatibility
        bool cable80[2] = {true, true};
        bool second_enabled = true;
        Clock680 clock = Clock680::Switchable;
    };

    IdeCmd(DeviceContext& ctx, const Options& opt);
    bool is_680() const { return opt_.device == 0x0680; }

protected:
    bool channel_enabled(unsigned c) const override;
    void channel_irq_changed(unsigned c) override;
    bool cfg_write_hook(unsigned reg, unsigned size, uint32_t v) override;

private:
    Options opt_;
};

struct DeviceSpec;
struct IdeChipBuild;
// --ide cmd: keys product, rev, progif, cable/cable0/cable1=40|80,
// secondary=on|off, clock=slow|switch|fast, dev.
bool create_cmd(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err);

}  // namespace emu
