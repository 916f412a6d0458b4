/*
 * Helpers for building an IDE controller from its option text: key readers that check a value and
 * give a reason on failure, and methods that turn channels into ports. A port holds a closure that
 * later receives a disk and attaches a drive for it. The closures refer to the PCI function or
 * window port by reference, so that object must outlive the ports.
 */
#include "core/ide_chips.h"

#include "dev/ide/atapi_drive.h"
#include "dev/ide/ide_promise.h"

namespace emu {

bool ide_byte_key(const DeviceSpec& spec, const char* key, uint8_t def, uint8_t& out, std::string& err) {
    uint64_t v;
    // The range test runs only after get_number() succeeds, since v is unset otherwise. A value of
    // 256 fails and leaves `out` untouched.
    if (!spec.get_number(key, def, v) || v > 0xff) {
        err = std::string(key) + " must be a byte";
        return false;
    }
    out = static_cast<uint8_t>(v);
    return true;
}

bool ide_word_key(const DeviceSpec& spec, const char* key, uint16_t def, uint16_t& out, std::string& err) {
    uint64_t v;
    if (!spec.get_number(key, def, v) || v > 0xffff) {
        err = std::string(key) + " must be a 16-bit number";
        return false;
    }
    out = static_cast<uint16_t>(v);
    return true;
}

bool ide_known_keys(const DeviceSpec& spec, std::initializer_list<const char*> known, std::string& err) {
    if (const std::string* k = spec.unknown_key(known)) {
        err = "unknown key '" + *k + "'";
        return false;
    }
    return true;
}

bool ide_on_off_key(const DeviceSpec& spec, const char* key, bool& out, std::string& err) {
    const std::string* v = spec.get(key);
    if (!v) return true;
    if (*v != "on" && *v != "off") {
        err = std::string(key) + " must be on or off";
        return false;
    }
    out = *v == "on";
    return true;
}

bool ide_cable_keys(const DeviceSpec& spec, bool (&cable40)[2], std::string& err) {
    const char* const cable_keys[] = {"cable", "cable0", "cable1"};
    // k = 0 is the key for both channels; k = 1 or 2 sets channel k - 1. The shared key is applied
    // first, so cable=40 with cable1=80 gives channel 0 a 40-wire and channel 1 an 80-wire cable,
    // in whichever order they were typed.
    for (unsigned k = 0; k < 3; ++k) {
        const std::string* c = spec.get(cable_keys[k]);
        if (!c) continue;
        if (*c != "40" && *c != "80") {
            err = std::string(cable_keys[k]) + " must be 40 or 80";
            return false;
        }
        for (unsigned ch = 0; ch < 2; ++ch)
            if (k == 0 || k == ch + 1) cable40[ch] = *c == "40";
    }
    return true;
}

bool ide_dev_taken(unsigned dev, std::string& err) {
    err = "PCI device " + std::to_string(dev) + " is taken";
    return false;
}

bool ide_place(DeviceContext& ctx, unsigned dev, unsigned f, PciFunction& fn, std::string& err) {
    // The right-hand side runs only when add() fails; it fills in the reason and yields false.
    return ctx.pci.add(dev, f, &fn) || ide_dev_taken(dev, err);
}

void IdeChipBuild::add_port(PciIdeFunction& fn, unsigned c) {
    ports.push_back({[&fn, c](unsigned unit, std::unique_ptr<BlockBacking> disk, const DiskSpec& spec) {
        if (spec.type == DiskSpec::Type::Ata) {
            fn.add_drive(c, unit, std::move(disk), spec.ata);
            return;
        }
        // The drive is built from *disk first, because the next line gives the pointer away.
        auto cd = std::make_unique<AtapiDrive>(fn.clock(), *disk, spec.atapi_config());
        fn.add_device(c, unit, std::move(disk), std::move(cd));
    }});
}

void IdeChipBuild::add_function(PciIdeFunction& fn) {
    for (unsigned c = 0; c < fn.nchannels(); ++c) add_port(fn, c);
    legacy.push_back(&fn);
}

void IdeChipBuild::add_window_port(IdeWindowPort& p) {
    ports.push_back({[&p](unsigned unit, std::unique_ptr<BlockBacking> disk, const DiskSpec& spec) {
        p.add_drive(unit, std::move(disk), spec.ata);
    }});
}

}  // namespace emu
