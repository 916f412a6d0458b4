/*
 * Builds a two-channel PCI IDE function whose registers from 0x40 to 0x5f are storage, apart from
 * two read-only cable bits on the later devices. create_acard turns the option keys into an
 * Options and hands over the finished function; port decoding, drives and interrupts all come from
 * PciIdeFunction.
 */
#include "dev/ide/ide_acard.h"

#include <memory>

#include "core/ide_chips.h"

namespace emu {

namespace {

PciFunction::Ids acard_ids(const IdeAcard::Options& o) {
    return PciIdeFunction::ide_ids(IdeAcard::kVendorId, o.device, o.revision, o.progif);
}

constexpr unsigned kCtrl = 0x48;
constexpr uint32_t kIntHeld = 0x10000;

}  // namespace

IdeAcard::IdeAcard(DeviceContext& ctx, const Options& opt) : PciIdeFunction(ctx, acard_ids(opt), 2, 0) {
    for (unsigned r = 0x40; r < 0x60; r += 4) set_writable(r, 4, 0xffffffff);
    if (opt.device != 0x0005) {
        // Comes after the loop, which opened this register in full. With a 40-wire cable on
        // channel 1 alone the register starts as 0x10200.
        set_writable(kCtrl, 4, ~0x300u);
        put32(kCtrl, kIntHeld | (opt.cable40[0] ? 0x100u : 0) | (opt.cable40[1] ? 0x200u : 0));
    }
}

bool create_acard(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err) {
    if (!ide_known_keys(spec, {"product", "rev", "progif", "cable", "cable0", "cable1", "dev"}, err)) return false;
    IdeAcard::Options o;
    uint64_t product;
    // Checked on the 64-bit value, because the cast below would turn 0x10006 into 0x0006.
    if (!spec.get_number("product", o.device, product) || product < 0x0005 || product > 0x0009) {
        err = "product must be 0x0005 to 0x0009";
        return false;
    }
    o.device = static_cast<uint16_t>(product);
    if (!ide_byte_key(spec, "rev", o.revision, o.revision, err) || !ide_byte_key(spec, "progif", o.progif, o.progif, err))
        return false;
    if (!ide_cable_keys(spec, o.cable40, err)) return false;
    return ide_take_function(ctx, dev, std::make_unique<IdeAcard>(ctx, o), out, err);
}

}  // namespace emu
