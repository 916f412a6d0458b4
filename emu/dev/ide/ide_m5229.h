// The Acer Labs M5229 IDE function of the M1533 south bridge (vendor
// 0x10b9, device 0x5229, class 0x0101xx), two channels.
//
// Chip registers as drivers use them:
//   0x09 programming interface, writable while 0x50 bit 0x02 is set; with
//        its bit 0x40 set, bits 0x20 / 0x10 show channel 0 / 1 enabled
//   0x43 channel status bits 0x70; 0x4a bits 0x01 << channel 40-wire cable
//        (read-only); 0x4b cable detection 0x08, Ultra-DMA above 2 0x01;
//        0x4d bit 0x80 status registers read-only; 0x50 bit 0x02 interface
//        writable; 0x53 DMA enable 0x01, FIFO disable 0x02; 0x54 (32 bits)
//        FIFO and Ultra-DMA word; 0x5a + 4c + d drive timing bytes
//   0x75 bit 0x01 << channel: interrupt pending (read-only)
#pragma once

#include <cstdint>

#include "dev/ide/ide_channel.h"

namespace emu {

class IdeM5229 : public PciIdeFunction {
public:
    static constexpr uint16_t kVendorId = 0x10b9;
    static constexpr uint16_t kDeviceId = 0x5229;

    struct Options {
        uint8_t revision = 0xc4;
        bool cable40[2] = {false, false};
        uint8_t progif = 0x8a;  // bus master, both channels settable, compatibility
    };

    IdeM5229(DeviceContext& ctx, const Options& opt);
    void reset() override;

protected:
    bool cfg_read_hook(unsigned reg, unsigned size, uint32_t& v) override;
    bool cfg_write_hook(unsigned reg, unsigned size, uint32_t v) override;
    void channel_irq_changed(unsigned c) override;

private:
    void update_writable();
    Options opt_;
};

}  // namespace emu
