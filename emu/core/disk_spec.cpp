/*
 * Turns one --disk text into a DiskSpec and later derives the packet drive's configuration from
 * it. Options are read left to right: those named here come first, then continued list items, then
 * the SCSI bus, packet and ATA option parsers in turn. Rules that involve several options wait
 * until the whole text is read. atapi_config() then merges the ATA settings into the packet ones
 * and builds the logical unit from the keys that parsing has already test-built.
 */
#include "core/disk_spec.h"

#include <cstdlib>

#include "dev/scsi/bus.h"

namespace emu {

namespace {

// Takes decimal digits only, at most 19 of them so the value fits 64 bits; v is left unset on
// failure.
bool parse_count(const std::string& s, uint64_t& v) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 19) return false;
    v = std::strtoull(s.c_str(), nullptr, 10);
    return true;
}

}  // namespace

bool parse_disk_spec(const std::string& text, DiskSpec& out, std::string& err) {
    out = DiskSpec{};
    size_t comma = text.find(',');
    out.path = text.substr(0, comma);
    if (out.path.empty()) {
        err = "disk '" + text + "' names no file";
        return false;
    }
    bool ro = false, cow = false, type_given = false;
    std::string list_key;  // a key whose list the next bare numbers continue
    while (comma != std::string::npos) {
        size_t next = text.find(',', comma + 1);
        std::string opt = text.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
        comma = next;
        const size_t eq = opt.find('=');
        const std::string key = opt.substr(0, eq);
        // An item with '=' or a plain ro or cow ends a running list, and the next line starts a
        // new one if the key takes a list. With sessions=1,2 the item "2" has no '=', so list_key
        // survives and "2" becomes a further value of sessions.
        if (eq != std::string::npos || opt == "ro" || opt == "cow") list_key.clear();
        if (const char* l = scsi::lun_list_key(key); l && eq != std::string::npos) list_key = l;
        if (opt == "ro") {
            ro = true;
        } else if (opt == "cow") {
            cow = true;
        } else if (key == "drop-writes-after" && eq != std::string::npos) {
            uint64_t n;
            if (!parse_count(opt.substr(eq + 1), n)) {
                err = "bad write count in disk option '" + opt + "'";
                return false;
            }
            out.drop_writes_after = n;
        } else if (key == "write-log" && eq != std::string::npos && eq + 1 < opt.size()) {
            out.write_log = opt.substr(eq + 1);
        } else if ((key == "channel" || key == "drive") && eq != std::string::npos) {
            // The fields are optionals, so channel=0 is not the same as no channel at all; the
            // check against scsi=N below depends on that.
            uint64_t n;
            // Controllers with more cables than the board's number them on.
            if (!parse_count(opt.substr(eq + 1), n) || n > (key == "channel" ? 7u : 1u)) {
                err = "disk option '" + opt + "': " + key + (key == "channel" ? " is 0-7" : " is 0 or 1");
                return false;
            }
            (key == "channel" ? out.channel : out.drive) = static_cast<unsigned>(n);
        } else if ((key == "scsi" || key == "target" || key == "lun") && eq != std::string::npos) {
            uint64_t n;
            const uint64_t max = key == "scsi" ? 15 : key == "target" ? 15 : 7;
            if (!parse_count(opt.substr(eq + 1), n) || n > max) {
                err = "disk option '" + opt + "': " + key + (key == "lun" ? " is 0-7" : " is 0-15");
                return false;
            }
            (key == "scsi" ? out.scsi : key == "target" ? out.target : out.lun) = static_cast<unsigned>(n);
        } else if (key == "type" && eq != std::string::npos) {
            type_given = true;
            const std::string t = opt.substr(eq + 1);
            static constexpr struct {
                const char* name;
                DiskSpec::Type type;
            } kTypes[] = {{"ata", DiskSpec::Type::Ata},   {"cd", DiskSpec::Type::Cd},
                          {"tape", DiskSpec::Type::Tape}, {"disk", DiskSpec::Type::Disk},
                          {"unknown", DiskSpec::Type::Unknown}};
            bool found = false;
            for (const auto& k : kTypes)
                if (t == k.name) {
                    out.type = k.type;
                    found = true;
                }
            if (!found) {
                err = "disk option '" + opt + "': type is ata, cd, tape, disk or unknown";
                return false;
            }
        } else if (!list_key.empty() && eq == std::string::npos && !opt.empty() &&
                   opt.find_first_not_of("0123456789xXabcdefABCDEF") == std::string::npos) {
            // The next item of a list key (sessions=A,B,...).
            std::string why;
            bool known = false;
            if (!scsi::check_lun_option(list_key, opt, known, why)) {
                err = "disk option '" + list_key + "' item '" + opt + "': " + why;
                return false;
            }
            // Each further item becomes a pair of its own, so lun_keys can hold one key several
            // times, in the order typed.
            out.atapi.lun_keys.emplace_back(list_key, opt);
            continue;
        } else {
            bool known = false;
            std::string why;
            // The scratch config serves only to check the key and value; the pair itself is kept
            // as text in bus_keys. When a parser returns false, `known` decides what follows: set,
            // the key was recognised but its value is bad, so the error is final; clear, the next
            // parser gets its turn.
            scsi::BusTargetConfig scratch;
            const std::string val = eq == std::string::npos ? std::string() : opt.substr(eq + 1);
            if (scsi::parse_bus_target_option(key, val, scratch, known, why)) {
                out.bus_keys.emplace_back(key, val);
                continue;
            }
            if (known) {
                err = "disk option '" + opt + "': " + why;
                return false;
            }
            if (parse_atapi_drive_option(key, eq == std::string::npos ? std::string() : opt.substr(eq + 1), out.atapi,
                                         known, why))
                continue;
            if (known) {
                err = "disk option '" + opt + "': " + why;
                return false;
            }
            if (parse_ata_drive_option(key, eq == std::string::npos ? std::string() : opt.substr(eq + 1), out.ata,
                                       known, why))
                continue;
            err = known ? "disk option '" + opt + "': " + why
                        : "unknown disk option '" + opt + "' (ro, cow, drop-writes-after=N, write-log=PATH, channel=N, drive=M, scsi=N, target=T, lun=L, type=ata|cd|tape|disk|unknown, drive options: see --help)";
            return false;
        }
    }
    if (ro && cow) {
        err = "disk '" + out.path + "': ro and cow exclude each other";
        return false;
    }
    if (out.scsi) {
        // On a SCSI bus a unit is a disk unless the type says otherwise.
        if (!type_given) out.type = DiskSpec::Type::Disk;
        // Ata can only come from an explicit type=ata here, since a missing type became Disk just
        // above.
        if (out.type == DiskSpec::Type::Ata) {
            err = "disk '" + out.path + "': an ATA drive does not go on a SCSI bus (type=disk|tape|cd|unknown)";
            return false;
        }
        if (!out.target) {
            err = "disk '" + out.path + "': scsi=N needs target=T";
            return false;
        }
        if (out.channel || out.drive) {
            err = "disk '" + out.path + "': channel and drive are for the IDE controller, not with scsi=N";
            return false;
        }
    } else if (out.target || out.lun || !out.bus_keys.empty()) {
        // The message names one offender: the first bus key if there is one, otherwise target
        // before lun.
        err = "disk '" + out.path + "': " +
              (out.bus_keys.empty() ? std::string(out.target ? "target" : "lun") : "'" + out.bus_keys.front().first + "'") +
              " is for a unit on a SCSI bus (scsi=N,target=T)";
        return false;
    }
    // The type check that follows overrides this choice, so "type=cd,cow" ends up ReadOnly rather
    // than CopyOnWrite.
    out.mode = ro ? DiskSpec::Mode::ReadOnly : cow ? DiskSpec::Mode::CopyOnWrite : DiskSpec::Mode::ReadWrite;
    // A CD-ROM and a device of unknown type never write their medium.
    if (out.type == DiskSpec::Type::Cd || out.type == DiskSpec::Type::Unknown) out.mode = DiskSpec::Mode::ReadOnly;
    if (out.type != DiskSpec::Type::Ata) {
        // Built only to find keys that do not fit this unit type, then thrown away, so that a bad
        // combination is reported while there is still an `err` to carry it.
        scsi::LunConfig lun;
        if (!scsi::build_lun_config(atapi_lun_type(out.atapi_kind()), out.atapi.lun_keys, lun, err)) return false;
    } else if (!out.atapi.lun_keys.empty()) {
        err = "disk option '" + out.atapi.lun_keys.front().first + "' is for packet devices (type=cd, tape, disk, unknown)";
        return false;
    }
    return true;
}

// The default branch serves both Cd and Ata, so the result says something about the drive only
// when the type is not Ata.
AtapiDriveConfig::Kind DiskSpec::atapi_kind() const {
    switch (type) {
    case Type::Tape: return AtapiDriveConfig::Kind::Tape;
    case Type::Disk: return AtapiDriveConfig::Kind::Disk;
    case Type::Unknown: return AtapiDriveConfig::Kind::Unknown;
    default: return AtapiDriveConfig::Kind::Cd;
    }
}

// Options shared with the ATA drive are held in `ata`. A field there that differs from a
// default-constructed AtaDriveConfig replaces the packet drive's value; an equal one counts as not
// given and leaves the packet default in place. reset_us is copied without that test.
AtapiDriveConfig DiskSpec::atapi_config() const {
    AtapiDriveConfig c = atapi;
    c.kind = atapi_kind();
    const AtaDriveConfig defaults;
    // With no model given, a tape, disk or unknown unit gets a name of its own, while a CD keeps
    // the one AtapiDriveConfig starts with.
    if (ata.model != defaults.model) c.model = ata.model;
    else if (type == Type::Tape && atapi.model == AtapiDriveConfig{}.model) c.model = "SORVIK EMULATED TAPE";
    else if (type == Type::Disk && atapi.model == AtapiDriveConfig{}.model) c.model = "SORVIK EMULATED DISK";
    else if (type == Type::Unknown && atapi.model == AtapiDriveConfig{}.model) c.model = "SORVIK EMULATED DEVICE";
    if (ata.serial != defaults.serial) c.serial = ata.serial;
    if (ata.firmware != defaults.firmware) c.firmware = ata.firmware;
    if (ata.pio_max != defaults.pio_max) c.pio_max = ata.pio_max;
    if (ata.mwdma_max != defaults.mwdma_max) c.mwdma_max = ata.mwdma_max;
    if (ata.udma_max != defaults.udma_max) c.udma_max = ata.udma_max;
    c.reset_us = ata.reset_us;
    // The unit: its identity from the model, then the keys as given.
    std::string vendor, product;
    atapi_inquiry_identity(c.model, vendor, product);
    // The derived pairs go ahead of the typed keys, so build_lun_config() meets them first. Vendor
    // is cut to 8 characters, the width of that field in SCSI INQUIRY data.
    scsi::LunKeys keys = {{"vendor", vendor.substr(0, 8)}, {"product", product}};
    keys.insert(keys.end(), atapi.lun_keys.begin(), atapi.lun_keys.end());
    scsi::LunConfig lun;
    std::string err;
    // This method has no way to report an error, so a failed build drops its reason and falls back
    // to the defaults of the unit type, without the typed keys.
    if (!scsi::build_lun_config(atapi_lun_type(c.kind), keys, lun, err)) lun = scsi::lun_defaults(atapi_lun_type(c.kind));
    // These are set after the build, so they replace whatever it or the fallback left in the same
    // fields. The revision keeps 4 characters: firmware "1.2345" gives "1.23".
    lun.revision = c.firmware.substr(0, 4);
    lun.serial = c.serial;
    lun.atapi = true;
    // A copy-on-write disk counts as writable to the guest; only ReadOnly mode sets this.
    lun.read_only = mode == Mode::ReadOnly;
    lun.cmd_log = ata.cmd_log;
    lun.write_cache = ata.write_cache;
    lun.volatile_cache = ata.volatile_cache;
    lun.stop_after_writes = ata.stop_after_writes;
    lun.cut_seed = ata.cut_seed;
    c.lun = lun;
    return c;
}

}  // namespace emu
