/*
 * Models a two-channel PCI IDE function whose timing registers hide behind the task-file ports. A
 * Filter on each channel sees port accesses first, watches for the opening sequence and, while
 * open, answers them from that channel's ChipRegs through chip_read and chip_write. Configuration
 * byte 0x40 decides whether the second channel is enabled.
 */
#include "dev/ide/ide_opti.h"

namespace emu {

namespace {

PciFunction::Ids opti_ids(const IdeOpti::Options& o) {
    return PciIdeFunction::ide_ids(IdeOpti::kVendorId, IdeOpti::kDeviceId, o.revision, o.progif);
}

constexpr unsigned kCtlReg = 0x40;
constexpr uint8_t kSecondDisabled = 0x08;
// Chip registers by task-file port.
constexpr unsigned kReadCycle = 0, kWriteCycle = 1, kControl = 3, kStrap = 5, kMisc = 6;

}  // namespace

IdeOpti::IdeOpti(DeviceContext& ctx, const Options& opt)
    : PciIdeFunction(ctx, opti_ids(opt), 2, 0), opt_(opt), filter_{Filter(*this, 0), Filter(*this, 1)} {
    for (unsigned r = 0x40; r < 0x50; r += 4) set_writable(r, 4, 0xffffffff);
    put8(kCtlReg, opt.second_disabled ? kSecondDisabled : 0);
    for (unsigned c = 0; c < 2; ++c) channel(c).set_filter(&filter_[c]);
}

void IdeOpti::reset() {
    PciIdeFunction::reset();
    for (ChipRegs& r : regs_) r = ChipRegs{};
    for (Filter& f : filter_) {
        f.reads_ = 0;
        f.open_ = false;
    }
}

bool IdeOpti::channel_enabled(unsigned c) const { return c == 0 || !(get16(kCtlReg) & kSecondDisabled); }

uint8_t IdeOpti::chip_read(unsigned c, unsigned reg) const {
    const ChipRegs& r = regs_[c];
    // Bit 0 of the miscellaneous register picks the drive whose timing is seen: with misc at 1,
    // register 0 returns read_cycle[1].
    const unsigned d = r.misc & 1;
    switch (reg) {
    case kReadCycle: return r.read_cycle[d];
    case kWriteCycle: return r.write_cycle[d];
    case kControl: return r.control;
    case kStrap: return opt_.speed & 1;
    case kMisc: return r.misc;
    default: return 0xff;
    }
}

void IdeOpti::chip_write(unsigned c, unsigned reg, uint8_t v) {
    ChipRegs& r = regs_[c];
    const unsigned d = r.misc & 1;
    switch (reg) {
    case kReadCycle: r.read_cycle[d] = v; break;
    case kWriteCycle: r.write_cycle[d] = v; break;
    case kControl: r.control = v; break;
    case kMisc: r.misc = v; break;
    default: break;
    }
}

bool IdeOpti::Filter::filter_read(unsigned off, unsigned size, uint32_t& v) {
    if (open_) {
        v = chip_.chip_read(c_, off);
        return true;
    }
    // Only 16-bit reads in a row count; any other read starts the count again. The read itself
    // still goes on to the drive.
    if (off == 1 && size == 2) ++reads_;
    else reads_ = 0;
    return false;
}

bool IdeOpti::Filter::filter_write(unsigned off, unsigned size, uint32_t v) {
    const uint8_t b = static_cast<uint8_t>(v);
    if (open_) {
        if (off == 2 && size == 1 && b == 0x83) open_ = false;
        else chip_.chip_write(c_, off, b);
        return true;
    }
    // Two or more reads qualify, so a third does not spoil the sequence. The opening byte is
    // swallowed and does not reach the sector-count register.
    if (off == 2 && size == 1 && b == 0x03 && reads_ >= 2) {
        open_ = true;
        reads_ = 0;
        return true;
    }
    reads_ = 0;
    return false;
}

}  // namespace emu
