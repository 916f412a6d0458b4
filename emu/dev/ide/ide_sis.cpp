/*
 * Models the SiS IDE function and its two optional bridges as PCI configuration registers, and
 * builds them from a device spec. Registers 0x40-0x7f of the IDE function are storage except for
 * the cable bits, which are fixed by the options. Two write hooks each watch one byte and change
 * the visible device ID to match it, leaving the storing of the value to the base class.
 * create_sis parses every key before it builds anything, then offers the IDE function for drives
 * only once every placement has succeeded.
 */
#include "dev/ide/ide_sis.h"

#include "core/ide_chips.h"

namespace emu {

namespace {

PciFunction::Ids sis_ids(const IdeSis::Options& o) {
    return PciIdeFunction::ide_ids(IdeSis::kVendorId, 0x5513, o.revision, o.progif);
}

PciFunction::Ids bridge_ids(uint16_t device, uint8_t revision, uint32_t class_code) {
    PciFunction::Ids ids;
    ids.vendor = IdeSis::kVendorId;
    ids.device = device;
    ids.revision = revision;
    ids.class_code = class_code;
    return ids;
}

constexpr unsigned kCable = 0x48, kCtrl0 = 0x4a, kReg57 = 0x57;
constexpr uint8_t kChan0 = 0x02, kChan1 = 0x04, kHide = 0x80, kBase70 = 0x40;
// Channel 0 is at 0x51 and channel 1 at 0x53.
constexpr unsigned cable133(unsigned c) { return 0x51 + 2 * c; }

}  // namespace

IdeSis::IdeSis(DeviceContext& ctx, const Options& opt) : PciIdeFunction(ctx, sis_ids(opt), 2, 0), opt_(opt) {
    // This must come before the narrower masks below, or it would make the cable bits writable
    // again.
    for (unsigned r = 0x40; r < 0x80; r += 4) set_writable(r, 4, 0xffffffff);
    // Mask 0xcf leaves out bits 0x10 and 0x20, so a guest can read the two cable bits but not
    // change them.
    set_writable(kCable, 1, 0xcf);
    put8(kCable, static_cast<uint8_t>((opt.cable40[0] ? 0x10 : 0) | (opt.cable40[1] ? 0x20 : 0)));
    for (unsigned c = 0; c < 2; ++c) {
        set_writable(cable133(c), 1, 0x7f);
        put8(cable133(c), opt.cable40[c] ? 0x80 : 0);
    }
    put8(kCtrl0, static_cast<uint8_t>(kChan0 | (opt.second_enabled ? kChan1 : 0)));
    put8(kReg57, static_cast<uint8_t>(kHide | (opt.base70 ? kBase70 : 0)));
}

bool IdeSis::channel_enabled(unsigned c) const {
    const uint8_t ctrl0 = static_cast<uint8_t>(get16(kCtrl0));
    return (ctrl0 & (c == 0 ? kChan0 : kChan1)) != 0;
}

// Acts only when the write covers byte 0x57, and shifts that byte out of the value: a 32-bit write
// at 0x54 has it in bits 24-31. Setting bit 0x80 again brings 0x5513 back.
bool IdeSis::cfg_write_hook(unsigned reg, unsigned size, uint32_t v) {
    if (opt_.shows_5518 && reg <= kReg57 && reg + size > kReg57) {
        const uint8_t b = static_cast<uint8_t>(v >> (8 * (kReg57 - reg)));
        put16(pcicfg::kDevice, (b & kHide) ? 0x5513 : 0x5518);
    }
    return false;
}

SisSouthBridge::SisSouthBridge(uint8_t revision, uint16_t shown_id)
    : PciFunction(bridge_ids(0x0008, revision, 0x060100)), shown_id_(shown_id) {
    set_writable(0x40, 4, 0xffffffff);
}

bool SisSouthBridge::cfg_write_hook(unsigned reg, unsigned size, uint32_t v) {
    // A shown_id of 0 turns the switching off, so the bridge stays 0x0008.
    if (shown_id_ != 0 && reg <= 0x40 && reg + size > 0x40) {
        const uint8_t b = static_cast<uint8_t>(v >> (8 * (0x40 - reg)));
        put16(pcicfg::kDevice, (b & 0x40) ? shown_id_ : 0x0008);
    }
    return false;
}

namespace {

class IdeSisModel : public Device {
public:
    void reset() override {}
    std::unique_ptr<IdeSis> fn;
    std::unique_ptr<PciFunction> host;
    std::unique_ptr<SisSouthBridge> south;
};

}  // namespace

bool create_sis(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err) {
    if (!ide_known_keys(spec,
                        {"rev", "progif", "cable", "cable0", "cable1", "secondary", "id5518", "base70", "bridge",
                         "bridge-rev", "south", "south-shows", "dev"},
                        err))
        return false;
    IdeSis::Options o;
    if (!ide_byte_key(spec, "rev", o.revision, o.revision, err) || !ide_byte_key(spec, "progif", o.progif, o.progif, err))
        return false;
    if (!ide_cable_keys(spec, o.cable40, err)) return false;
    if (!ide_on_off_key(spec, "secondary", o.second_enabled, err) ||
        !ide_on_off_key(spec, "id5518", o.shows_5518, err) || !ide_on_off_key(spec, "base70", o.base70, err))
        return false;
    uint16_t bridge = 0, shows = 0;
    uint8_t bridge_rev = 0, south_rev = 0;
    if (!ide_word_key(spec, "bridge", 0, bridge, err) || !ide_byte_key(spec, "bridge-rev", 0, bridge_rev, err) ||
        !ide_byte_key(spec, "south", 0, south_rev, err) || !ide_word_key(spec, "south-shows", 0, shows, err))
        return false;
    // Room for both bridges is required even when neither is asked for; with 32 devices the last
    // usable dev is 29.
    if (dev + 2 >= PciBus::kDevices) {
        err = "dev must leave room for the bridges behind it";
        return false;
    }
    auto model = std::make_unique<IdeSisModel>();
    model->fn = std::make_unique<IdeSis>(ctx, o);
    IdeSis* fn = model->fn.get();
    bool placed = ctx.pci.add(dev, 0, fn);
    // The bridges sit in the two slots after the IDE function.
    if (placed && bridge != 0) {
        model->host = std::make_unique<PciFunction>(bridge_ids(bridge, bridge_rev, 0x060000));
        placed = ctx.pci.add(dev + 1, 0, model->host.get());
    }
    // The key's presence decides here, so south=0 gives a revision 0 bridge, while bridge=0 means
    // no host bridge.
    if (placed && spec.get("south")) {
        model->south = std::make_unique<SisSouthBridge>(south_rev, shows);
        placed = ctx.pci.add(dev + 2, 0, model->south.get());
    }
    // Ownership passes on even after a failed placement, since the bus was given raw pointers to
    // the functions already added.
    out.owner = std::move(model);
    if (!placed) {
        err = "PCI device " + std::to_string(dev) + " or the two after it are taken";
        return false;
    }
    out.add_function(*fn);
    return true;
}

}  // namespace emu
