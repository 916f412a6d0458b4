/*
 * Models two register layouts behind one class, with is_680 choosing between them. The constructor
 * sets which configuration bits software may write and their starting values; after that, hooks
 * called from the base class keep the registers live, mirroring interrupts into status bits,
 * gating the second channel and raising the fast-clock bit. create_cmd turns option keys into an
 * Options and builds the function from it.
 */
#include "dev/ide/ide_cmd.h"

#include <memory>

#include "core/ide_chips.h"

namespace emu {

namespace {

PciFunction::Ids cmd_ids(const IdeCmd::Options& o) {
    return PciIdeFunction::ide_ids(IdeCmd::kVendorId, o.device, o.revision, o.progif);
}

constexpr unsigned kConf = 0x50, kCtrl = 0x51, kArttim23 = 0x57, kBicsr = 0x79;
constexpr uint8_t kPriIrq = 0x04, kSecIrq = 0x10, kSecondEnabled = 0x08;
constexpr unsigned kClock680 = 0x8a;
constexpr uint8_t kClockSet = 0x01, kClockFast = 0x10;
// 0xa0 for channel 0 and 0xb0 for channel 1.
constexpr unsigned cable680(unsigned c) { return 0xa0 + 16 * c; }

}  // namespace

IdeCmd::IdeCmd(DeviceContext& ctx, const Options& opt) : PciIdeFunction(ctx, cmd_ids(opt), 2, 0), opt_(opt) {
    // Opens the whole range first; the calls below then close single bits, so they have to stay
    // after this loop.
    for (unsigned r = 0x40; r < 0x100; r += 4) set_writable(r, 4, 0xffffffff);
    if (is_680()) {
        for (unsigned c = 0; c < 2; ++c) {
            set_writable(cable680(c), 1, 0xfe);
            put8(cable680(c), opt.cable80[c] ? 0x01 : 0x00);
        }
        set_writable(kClock680, 1, 0xcf);
        // Slow and Switchable both start with the bit clear; Switchable gains it later in
        // cfg_write_hook.
        if (opt.clock == Clock680::Fast) put8(kClock680, kClockFast);
    } else {
        set_writable(kConf, 1, 0xff & ~kPriIrq);
        set_writable(kArttim23, 1, 0xff & ~kSecIrq);
        set_writable(kBicsr, 1, 0xfc);
        put8(kBicsr, static_cast<uint8_t>((opt.cable80[0] ? 0x01 : 0) | (opt.cable80[1] ? 0x02 : 0)));
        put8(kCtrl, opt.second_enabled ? kSecondEnabled : 0);
    }
}

// The upper byte of the word at 0x50 is register 0x51. The bit is read on each call, so software
// can turn the second channel on and off at run time.
bool IdeCmd::channel_enabled(unsigned c) const { return is_680() || c == 0 || (get16(kConf) >> 8 & kSecondEnabled); }

// Rewrites both pending bits from the current line levels, whichever channel changed. The levels
// are taken after nIEN, so a masked interrupt does not show.
void IdeCmd::channel_irq_changed(unsigned) {
    if (is_680()) return;
    const uint8_t conf = static_cast<uint8_t>(get16(kConf) & ~kPriIrq);
    put8(kConf, static_cast<uint8_t>(conf | (channel(0).irq().level() ? kPriIrq : 0)));
    // Register 0x57 is read as the upper byte of the word at 0x56, and its other bits are kept.
    const uint8_t art = static_cast<uint8_t>(get16(kArttim23 - 1) >> 8 & ~kSecIrq);
    put8(kArttim23, static_cast<uint8_t>(art | (channel(1).irq().level() ? kSecIrq : 0)));
}

bool IdeCmd::cfg_write_hook(unsigned reg, unsigned size, uint32_t v) {
    if (!is_680() || opt_.clock != Clock680::Switchable) return false;
    // Skips writes that do not cover 0x8a. A four-byte write at 0x88 does cover it, as byte 2, so
    // the shift below is 16.
    if (reg > kClock680 || reg + size <= kClock680) return false;
    const uint8_t b = static_cast<uint8_t>(v >> (8 * (kClock680 - reg)));
    // The PLL locks once the driver asks for it.
    if (b & kClockSet) put8(kClock680, static_cast<uint8_t>(get16(kClock680) | kClockFast));
    return false;
}

bool create_cmd(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err) {
    if (!ide_known_keys(spec, {"product", "rev", "progif", "cable", "cable0", "cable1", "secondary", "clock", "dev"},
                        err))
        return false;
    IdeCmd::Options o;
    uint64_t product;
    if (!spec.get_number("product", o.device, product) ||
        (product != 0x0640 && product != 0x0643 && product != 0x0646 && product != 0x0648 && product != 0x0649 &&
         product != 0x0680)) {
        err = "product must be 0x0640, 0x0643, 0x0646, 0x0648, 0x0649 or 0x0680";
        return false;
    }
    o.device = static_cast<uint16_t>(product);
    // Set before the progif key is read, so that it acts as the default and the key can still
    // override it.
    if (o.device == 0x0640) o.progif = 0x0a;  // no bus master
    if (!ide_byte_key(spec, "rev", o.revision, o.revision, err) || !ide_byte_key(spec, "progif", o.progif, o.progif, err))
        return false;
    // The key parser works with 40-wire flags while Options holds 80-wire ones, so the values are
    // inverted on the way in and again on the way out. The defaults go in too, and survive when no
    // cable key is given.
    bool cable40[2] = {!o.cable80[0], !o.cable80[1]};
    if (!ide_cable_keys(spec, cable40, err)) return false;
    for (unsigned ch = 0; ch < 2; ++ch) o.cable80[ch] = !cable40[ch];
    if (!ide_on_off_key(spec, "secondary", o.second_enabled, err)) return false;
    // Without the key the clock stays Switchable.
    if (const std::string* c = spec.get("clock")) {
        if (*c == "slow") o.clock = IdeCmd::Clock680::Slow;
        else if (*c == "switch") o.clock = IdeCmd::Clock680::Switchable;
        else if (*c == "fast") o.clock = IdeCmd::Clock680::Fast;
        else {
            err = "clock must be slow, switch or fast";
            return false;
        }
    }
    return ide_take_function(ctx, dev, std::make_unique<IdeCmd>(ctx, o), out, err);
}

}  // namespace emu
