/*
 * Builds two further USB device kinds, each over exactly one disk image. Both check their keys
 * first and then claim the disk through usb_storage_units, so the storage backing has to be set
 * beforehand. The scanner gets a SCSI unit built over the medium, while the IDE adapter gets the
 * medium and an ATA drive configuration.
 */
#include "board/usb_uisd_models.h"

#include "board/usb_storage_models.h"
#include "dev/usb/usb_isd_ata.h"
#include "dev/usb/usb_usscanner.h"

namespace emu {

namespace {

// The keys every kind takes (the tree's and disk=).
bool common_key(const std::string& k) {
    static const char* const kTree[] = {"at", "bus", "plug-ms", "unplug-ms", "fail-ddesc", "setaddr", "low-speed",
                                        "maxpower", "bad-config", "disk"};
    bool tree = k.rfind("stall-ep0@", 0) == 0;
    for (const char* t : kTree) tree = tree || k == t;
    return tree;
}

bool usscanner_keys(const DeviceSpec& spec, usb::UsscannerOptions& o, std::string& err) {
    for (const auto& [k, v] : spec.args) {
        if (common_key(k)) continue;
        // A key such as status@cmd3=2 makes entry 3 of status_at hold 2.
        if (k.rfind("status@cmd", 0) != 0) return err = "unknown key '" + k + "'", false;
        DeviceSpec tmp;
        tmp.args.emplace_back("n", k.substr(10));
        tmp.args.emplace_back("v", v);
        uint64_t n, b;
        // The prefix is 10 characters long, so a key of that size has no command number. Numbers
        // start at 1, and the value must fit a byte.
        if (k.size() == 10 || !tmp.get_number("n", 0, n) || n == 0 || v.empty() || !tmp.get_number("v", 0, b) ||
            b > 0xff)
            return err = "status@cmdN=V takes a command number from 1 and a byte", false;
        o.status_at[n] = uint8_t(b);
    }
    return true;
}

// The one unit of a kind that takes one disk.
bool one_unit(const DeviceSpec& spec, scsi::LunConfig& unit, std::unique_ptr<scsi::Medium>& medium, std::string& err) {
    std::vector<scsi::LunConfig> units;
    std::vector<std::unique_ptr<scsi::Medium>> media;
    if (!usb_storage_units(spec, units, media, err)) return false;
    // A successful call yields at least one unit, so this turns away lists that name several
    // disks.
    if (units.size() != 1) return err = spec.name + " takes one disk", false;
    unit = units[0];
    medium = std::move(media[0]);
    return true;
}

std::unique_ptr<usb::Device> make_isd_ata(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                          std::string& err) {
    for (const auto& kv : spec.args)
        if (!common_key(kv.first)) return err = "unknown key '" + kv.first + "'", nullptr;
    scsi::LunConfig unit;
    std::unique_ptr<scsi::Medium> medium;
    if (!one_unit(spec, unit, medium, err)) return nullptr;
    // The drive is described by this configuration; of the disk's results only the medium is
    // passed on.
    AtaDriveConfig cfg;
    cfg.model = "SORVIK USB IDE DISK";
    cfg.lba48 = false;   // the adapter's block carries 28-bit addresses
    cfg.multiple = 128;  // the largest chunk the host sends
    return usb::IsdAta::create(clock, f, std::move(medium), cfg);
}

}  // namespace

std::unique_ptr<usb::Device> make_usb_uisd_device(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                                  std::string& err) {
    err.clear();
    if (spec.name == "isd-ata") return make_isd_ata(clock, spec, f, err);
    if (spec.name != "usscanner") return nullptr;
    usb::UsscannerOptions o;
    if (!usscanner_keys(spec, o, err)) return nullptr;
    scsi::LunConfig unit;
    std::unique_ptr<scsi::Medium> medium;
    if (!one_unit(spec, unit, medium, err)) return nullptr;
    // The unit keeps a raw pointer to the medium. Moving the owning pointer does not move the
    // medium itself, so that pointer stays valid once the scanner owns both.
    auto lun = scsi::make_lun(unit, medium.get());
    return std::make_unique<usb::Usscanner>(clock, o, f, std::move(medium), std::move(lun));
}

}  // namespace emu
