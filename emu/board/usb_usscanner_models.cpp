/*
 * Builds the usscanner device from its --usb-device spec. The factory settles first whether the
 * name is its own, then checks the keys, then gets the disk through usb_storage_units. A null
 * result with err empty means that the name was not this one.
 */
#include "board/usb_usscanner_models.h"

#include "board/usb_storage_models.h"
#include "dev/usb/usb_usscanner.h"

namespace emu {

namespace {

bool usscanner_keys(const DeviceSpec& spec, usb::UsscannerOptions& o, std::string& err) {
    static const char* const kTree[] = {"at", "bus", "plug-ms", "unplug-ms", "fail-ddesc", "setaddr", "low-speed",
                                        "maxpower", "bad-config", "disk"};
    for (const auto& [k, v] : spec.args) {
        bool tree = k.rfind("stall-ep0@", 0) == 0;
        for (const char* t : kTree) tree = tree || k == t;
        if (tree) continue;
        if (k.rfind("status@cmd", 0) != 0) return err = "unknown key '" + k + "'", false;
        DeviceSpec tmp;
        // get_number reads a named key, so both halves go into a scratch spec. With status@cmd3=2,
        // substr(10) drops "status@cmd", n becomes 3 and b 2, and status_at[3] is set to 2.
        tmp.args.emplace_back("n", k.substr(10));
        tmp.args.emplace_back("v", v);
        uint64_t n, b;
        if (k.size() == 10 || !tmp.get_number("n", 0, n) || n == 0 || v.empty() || !tmp.get_number("v", 0, b) ||
            b > 0xff)
            return err = "status@cmdN=V takes a command number from 1 and a byte", false;
        o.status_at[n] = uint8_t(b);
    }
    return true;
}

}  // namespace

std::unique_ptr<usb::Device> make_usb_usscanner_device(Clock& clock, const DeviceSpec& spec,
                                                       const usb::DeviceFaults& f, std::string& err) {
    err.clear();
    if (spec.name != "usscanner") return nullptr;
    usb::UsscannerOptions o;
    if (!usscanner_keys(spec, o, err)) return nullptr;
    std::vector<scsi::LunConfig> units;
    std::vector<std::unique_ptr<scsi::Medium>> media;
    if (!usb_storage_units(spec, units, media, err)) return nullptr;
    if (units.size() != 1) return err = "usscanner takes one disk", nullptr;
    // The unit is built on a raw pointer to the medium, so this must come before media[0] is moved
    // from; the move hands over ownership and leaves the medium at the same address.
    auto lun = scsi::make_lun(units[0], media[0].get());
    return std::make_unique<usb::Usscanner>(clock, o, f, std::move(media[0]), std::move(lun));
}

}  // namespace emu
