/*
 * Builds the 82C105 IDE function, with a Winbond bridge beside it on request, from a device spec.
 * The constructor seeds the enable bits in configuration space, and channel_enabled() reads them
 * back from there, so the register is the single record of which channels decode.
 * create_sl82c105() parses every key before it builds a model, and reports the IDE function
 * through `out` only once all placements succeed.
 */
#include "dev/ide/ide_w83c553.h"

#include <memory>

#include "core/ide_chips.h"

namespace emu {

namespace {

PciFunction::Ids sl_ids(const IdeSl82c105::Options& o) {
    return PciIdeFunction::ide_ids(o.vendor, 0x0105, o.revision, o.progif);
}

constexpr unsigned kIdeCsr = 0x40;
constexpr uint8_t kP0En = 0x01, kP1En = 0x10;

}  // namespace

IdeSl82c105::IdeSl82c105(DeviceContext& ctx, const Options& opt) : PciIdeFunction(ctx, sl_ids(opt), 2, 0) {
    for (unsigned r = 0x40; r < 0x54; r += 4) set_writable(r, 4, 0xffffffff);
    // Default options store 0x01 | 0x10 = 0x11; with the second channel off, 0x01 remains and
    // channel_enabled(1) is false.
    put8(kIdeCsr, static_cast<uint8_t>(kP0En | (opt.second_enabled ? kP1En : 0)));
}

bool IdeSl82c105::channel_enabled(unsigned c) const {
    return (get16(kIdeCsr) & (c == 0 ? kP0En : kP1En)) != 0;
}

namespace {

class IdeSlModel : public Device {
public:
    void reset() override {}
    std::unique_ptr<IdeSl82c105> fn;
    std::unique_ptr<PciFunction> bridge;
};

}  // namespace

bool create_sl82c105(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err) {
    if (!ide_known_keys(spec, {"vendor", "rev", "progif", "secondary", "bridge", "dev"}, err)) return false;
    IdeSl82c105::Options o;
    if (const std::string* v = spec.get("vendor")) {
        if (*v == "symphony") o.vendor = 0x10ad;
        else if (*v == "winbond") o.vendor = 0x1050;
        else {
            err = "vendor must be symphony or winbond";
            return false;
        }
    }
    if (!ide_byte_key(spec, "rev", o.revision, o.revision, err) || !ide_byte_key(spec, "progif", o.progif, o.progif, err))
        return false;
    if (!ide_on_off_key(spec, "secondary", o.second_enabled, err)) return false;
    uint8_t bridge_rev = 0;
    if (!ide_byte_key(spec, "bridge", 0, bridge_rev, err)) return false;
    auto model = std::make_unique<IdeSlModel>();
    model->fn = std::make_unique<IdeSl82c105>(ctx, o);
    IdeSl82c105* fn = model->fn.get();
    bool placed = ctx.pci.add(dev, 0, fn);
    // The Winbond bridge in the next slot.
    if (placed && spec.get("bridge")) {
        PciFunction::Ids ids;
        ids.vendor = 0x1050;
        ids.device = 0x0565;
        ids.revision = bridge_rev;
        ids.class_code = 0x060100;
        model->bridge = std::make_unique<PciFunction>(ids);
        // If `dev` is the last slot, the range test fails before add() is tried, and the shared
        // error below reports it.
        placed = dev + 1 < PciBus::kDevices && ctx.pci.add(dev + 1, 0, model->bridge.get());
    }
    // Ownership moves out even on failure: the IDE function may already be on the bus by raw
    // pointer when the bridge's slot turns out to be taken.
    out.owner = std::move(model);
    if (!placed) {
        err = "PCI device " + std::to_string(dev) + " or the one after it is taken";
        return false;
    }
    out.add_function(*fn);
    return true;
}

}  // namespace emu
