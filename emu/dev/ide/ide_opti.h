// The OPTi 82C621 PCI IDE function (vendor 0x1045, device 0xc621), two
// channels.  PCI byte 0x40 bit 0x08 disables the second channel; byte 0x43
// holds the enhanced-mode bits (2 per drive).
//
// Per channel, chip registers hide behind the task-file ports.  Two 16-bit
// reads of the features/error port, then an 8-bit write of 0x03 to the
// sector-count port open them: task-file port n then reaches chip register
// n (0 read cycle timing, 1 write cycle timing, 3 control, 5 strap (bit 0
// bus-speed index, read-only), 6 miscellaneous, whose bit 0 selects the
// drive the cycle registers belong to) until 0x83 is written to the
// sector-count port.
#pragma once

#include <cstdint>

#include "dev/ide/ide_channel.h"

namespace emu {

class IdeOpti : public PciIdeFunction {
public:
    static constexpr uint16_t kVendorId = 0x1045;
    static constexpr uint16_t kDeviceId = 0xc621;

    struct Options {
        uint8_t revision = 0x30;
        uint8_t progif = 0x80;
        bool second_disabled = false;
        uint8_t speed = 0;  // strap bit 0
    };

    IdeOpti(DeviceContext& ctx, const Options& opt);
    void reset() override;

    // Chip registers of channel c, for tests: cycle registers of drive d.
    uint8_t read_cycle(unsigned c, unsigned d) const { return regs_[c & 1].read_cycle[d & 1]; }
    uint8_t write_cycle(unsigned c, unsigned d) const { return regs_[c & 1].write_cycle[d & 1]; }
    uint8_t control(unsigned c) const { return regs_[c & 1].control; }
    uint8_t misc(unsigned c) const { return regs_[c & 1].misc; }

protected:
    bool channel_enabled(unsigned c) const override;

private:
    struct ChipRegs {
        uint8_t read_cycle[2] = {}, write_cycle[2] = {};
        uint8_t control = 0, misc = 0;
    };
    class Filter : public IdePortFilter {
    public:
        Filter(IdeOpti& chip, unsigned c) : chip_(chip), c_(c) {}
        bool filter_read(unsigned off, unsigned size, uint32_t& v) override;
        bool filter_write(unsigned off, unsigned size, uint32_t v) override;

    private:
        IdeOpti& chip_;
        unsigned c_;
        unsigned reads_ = 0;  // 16-bit features reads in a row
        bool open_ = false;
        friend class IdeOpti;
    };
    uint8_t chip_read(unsigned c, unsigned reg) const;
    void chip_write(unsigned c, unsigned reg, uint8_t v);

    Options opt_;
    ChipRegs regs_[2];
    Filter filter_[2];
};

}  // namespace emu
