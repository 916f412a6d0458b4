#include "dev/ide/ide_m5229.h"

namespace emu {

namespace {

PciFunction::Ids m5229_ids(const IdeM5229::Options& o) {
    PciFunction::Ids ids = PciIdeFunction::ide_ids(IdeM5229::kVendorId, IdeM5229::kDeviceId, o.revision, o.progif);
    ids.status = 0x0280;  // medium DEVSEL, fast back-to-back
    return ids;
}

constexpr unsigned kProgIf = pcicfg::kRevision + 1;
constexpr uint8_t kProgIfWritable = 0x45;  // native bits of both channels, enable bits shown
constexpr uint8_t kEnablesShown = 0x40, kEnables = 0x30;

}  // namespace

IdeM5229::IdeM5229(DeviceContext& ctx, const Options& opt) : PciIdeFunction(ctx, m5229_ids(opt), 2, 0), opt_(opt) {
    // The chip's registers: storage the driver programs and reads back.
    for (unsigned r = 0x40; r < 0x100; r += 4) set_writable(r, 4, 0xffffffff);
    set_writable(0x4a, 1, 0xfc);  // cable bits are read-only
    set_writable(0x75, 1, 0x00);  // interrupt pending
    put8(0x4a, static_cast<uint8_t>((opt.cable40[0] ? 0x01 : 0) | (opt.cable40[1] ? 0x02 : 0)));
    if (opt.progif & kEnablesShown) put8(kProgIf, static_cast<uint8_t>(opt.progif | kEnables));
}

void IdeM5229::reset() { PciIdeFunction::reset(); }

bool IdeM5229::cfg_read_hook(unsigned, unsigned, uint32_t&) { return false; }

bool IdeM5229::cfg_write_hook(unsigned reg, unsigned size, uint32_t v) {
    if (reg > kProgIf || reg + size <= kProgIf) return false;
    // Only the programming interface of the class word changes, and only
    // while byte 0x50 bit 0x02 unlocks it.
    const uint8_t mask = (cfg_read(0x50, 1) & 0x02) ? kProgIfWritable : 0;
    const uint8_t in = static_cast<uint8_t>(v >> (8 * (kProgIf - reg)));
    uint8_t pi = static_cast<uint8_t>((progif() & ~mask) | (in & mask));
    pi = (pi & kEnablesShown) ? static_cast<uint8_t>(pi | kEnables) : static_cast<uint8_t>(pi & ~kEnables);
    put8(kProgIf, pi);
    for (unsigned c = 0; c < nchannels(); ++c) route_irq(c);
    return true;
}

void IdeM5229::channel_irq_changed(unsigned) {
    uint8_t bits = 0;
    for (unsigned c = 0; c < nchannels(); ++c)
        // The channel's INTRQ pin as the chip sees it: a drive with nIEN set
        // leaves it released.
        if (channel(c).irq().level()) bits |= static_cast<uint8_t>(0x01 << c);
    put8(0x75, bits);
}

}  // namespace emu
