/*
 * Builds a two-channel PCI IDE function from a textual device spec. create_acard checks the keys,
 * fills an Options, constructs the function and puts it on the PCI bus, and the constructor then
 * sets up the chip's own configuration registers. A small Device wrapper owns the function and is
 * handed to the caller through the build result, which is filled in only once every check has
 * passed.
 */
#include "dev/ide_acard.h"

#include <memory>

#include "board/ide_chips.h"

namespace emu {

namespace {

PciFunction::Ids acard_ids(const IdeAcard::Options& o) {
    PciFunction::Ids ids;
    ids.vendor = IdeAcard::kVendorId;
    ids.device = o.device;
    ids.revision = o.revision;
    // Class 01 (storage), subclass 01 (IDE), with the programming interface in the low byte:
    // progif 0x8a gives 0x01018a.
    ids.class_code = 0x010100 | o.progif;
    ids.int_pin = 1;
    return ids;
}

constexpr unsigned kCtrl = 0x48;
constexpr uint32_t kIntHeld = 0x10000;

}  // namespace

IdeAcard::IdeAcard(DeviceContext& ctx, const Options& opt) : PciIdeFunction(ctx, acard_ids(opt), 2, 0) {
    for (unsigned r = 0x40; r < 0x60; r += 4) set_writable(r, 4, 0xffffffff);
    if (opt.device != 0x0005) {
        // Bits 8 and 9 report the cable type, so they are left out of the write mask and a guest
        // write cannot change them. Device 0x0005 gets no such bits.
        set_writable(kCtrl, 4, ~0x300u);
        // A set bit means a 40-wire cable, bit 8 for channel 0 and bit 9 for channel 1. With
        // 40-wire cables on both, the register starts as 0x10300.
        put32(kCtrl, kIntHeld | (opt.cable40[0] ? 0x100u : 0) | (opt.cable40[1] ? 0x200u : 0));
    }
}

namespace {

// Keeps the function alive for as long as the build result's owner lives.
class IdeAcardModel : public Device {
public:
    void reset() override {}
    std::unique_ptr<IdeAcard> fn;
};

}  // namespace

bool create_acard(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err) {
    if (const std::string* k = spec.unknown_key({"product", "rev", "progif", "cable", "cable0", "cable1", "dev"})) {
        err = "unknown key '" + *k + "'";
        return false;
    }
    IdeAcard::Options o;
    uint64_t product;
    // The range is checked on the 64-bit value, before the cast to 16 bits could fold a large
    // number into it.
    if (!spec.get_number("product", o.device, product) || product < 0x0005 || product > 0x0009) {
        err = "product must be 0x0005 to 0x0009";
        return false;
    }
    o.device = static_cast<uint16_t>(product);
    if (!ide_byte_key(spec, "rev", o.revision, o.revision, err) || !ide_byte_key(spec, "progif", o.progif, o.progif, err))
        return false;
    // The order matters: "cable" sets both channels first and the numbered keys then override one.
    // cable=40,cable1=80 leaves channel 0 at 40 wires and channel 1 at 80.
    const char* const cable_keys[] = {"cable", "cable0", "cable1"};
    for (unsigned k = 0; k < 3; ++k) {
        const std::string* c = spec.get(cable_keys[k]);
        if (!c) continue;
        if (*c != "40" && *c != "80") {
            err = std::string(cable_keys[k]) + " must be 40 or 80";
            return false;
        }
        for (unsigned ch = 0; ch < 2; ++ch)
            if (k == 0 || k == ch + 1) o.cable40[ch] = *c == "40";
    }
    auto model = std::make_unique<IdeAcardModel>();
    model->fn = std::make_unique<IdeAcard>(ctx, o);
    // The bus is given a raw pointer, so the function must outlive its registration. If the slot
    // is taken, model frees it on return.
    if (!ctx.pci.add(dev, 0, model->fn.get())) {
        err = "PCI device " + std::to_string(dev) + " is taken";
        return false;
    }
    // Has to come before the move below, which leaves model null.
    out.add_function(*model->fn);
    out.owner = std::move(model);
    return true;
}

}  // namespace emu
