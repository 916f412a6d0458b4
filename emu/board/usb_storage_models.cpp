/*
 * Turns an msc device spec into a USB mass-storage device whose units sit on host disk images.
 * Keys are parsed into protocol options and fault plans first, then the disk list is claimed, and
 * the finished device gets its units' power-cut callbacks. The host disks and the power switch
 * come through two shared pointers, which have to be set before a device is built.
 * usb_storage_units also stands apart from that path, for other device kinds that sit on the same
 * images. Failures leave a reason in err.
 */
#include "board/usb_storage_models.h"

#include <algorithm>
#include <cstring>

#include "board/cats.h"
#include "board/scsi_registry.h"
#include "board/usb_models.h"
#include "dev/usb/usb_msc.h"

namespace emu {

namespace {

// Both pointers are borrowed: nothing here frees them, so the objects must outlive their use by
// this code.
HostBacking* g_host = nullptr;
PowerSwitch* g_power = nullptr;

// Wraps the text in a throwaway spec so it is read by the same number parser as whole keys. The
// limit is inclusive, and empty text is refused.
bool parse_number(const std::string& s, uint64_t max, uint64_t& v) {
    DeviceSpec tmp;
    tmp.args.emplace_back("n", s);
    return !s.empty() && tmp.get_number("n", 0, v) && v <= max;
}

// KIND@N values (csw=bad-tag@3): the kind and the command number.
bool at_command(const std::string& v, std::string& kind, uint64_t& n) {
    // "bad-tag@3" gives kind "bad-tag" and n 3. Commands count from 1, so "bad-tag@0" is refused,
    // as is text without '@'.
    const size_t at = v.find('@');
    if (at == std::string::npos) return false;
    kind = v.substr(0, at);
    return parse_number(v.substr(at + 1), 1ull << 32, n) && n > 0;
}

bool msc_options(const DeviceSpec& spec, usb::MscOptions& o, std::string& err) {
    // Keys that are not options of the storage device itself. They are skipped, so that the
    // unknown-key branch at the end does not refuse them.
    static const char* const kTree[] = {"at", "bus", "plug-ms", "unplug-ms", "fail-ddesc", "setaddr", "low-speed",
                                        "maxpower", "bad-config"};
    for (const auto& [k, v] : spec.args) {
        uint64_t n;
        std::string kind;
        bool tree = k.rfind("stall-ep0@", 0) == 0;
        for (const char* t : kTree) tree = tree || k == t;
        if (tree || k == "disk") continue;
        // The returns below use the comma operator: the reason goes into err, then false is
        // returned.
        if (k == "proto") {
            if (v == "bbb") o.proto = usb::MscOptions::Proto::Bbb;
            else if (v == "cbi") o.proto = usb::MscOptions::Proto::Cbi;
            else if (v == "cbii") o.proto = usb::MscOptions::Proto::CbiI;
            else return err = "proto must be bbb, cbi or cbii", false;
        } else if (k == "cmdset") {
            if (v == "scsi") o.cmdset = usb::MscOptions::Cmdset::Scsi;
            else if (v == "rbc") o.cmdset = usb::MscOptions::Cmdset::Rbc;
            else if (v == "atapi") o.cmdset = usb::MscOptions::Cmdset::Atapi;
            else if (v == "ufi") o.cmdset = usb::MscOptions::Cmdset::Ufi;
            else return err = "cmdset must be scsi, rbc, atapi or ufi", false;
        } else if (k == "maxlun") {
            if (v == "stall") o.maxlun_stall = true;
            else if (parse_number(v, 255, n)) o.maxlun = int(n);
            else return err = "maxlun must be 0-255 or stall", false;
        } else if (k == "subclass") {
            if (!parse_number(v, 0xff, n)) return err = "subclass must be 0-0xff", false;
            o.subclass = int(n);
        } else if (k == "vid" || k == "pid") {
            if (!parse_number(v, 0xffff, n)) return err = k + " must be 0-0xffff", false;
            (k == "vid" ? o.vid : o.pid) = uint16_t(n);
        } else if (k == "csw") {
            usb::MscOptions::CswFault f;
            if (!at_command(v, kind, n)) return err = "csw takes usbu|bad-sig|bad-tag|phase@N", false;
            if (kind == "usbu") f = usb::MscOptions::CswFault::Usbu;
            else if (kind == "bad-sig") f = usb::MscOptions::CswFault::BadSig;
            else if (kind == "bad-tag") f = usb::MscOptions::CswFault::BadTag;
            else if (kind == "phase") f = usb::MscOptions::CswFault::Phase;
            else return err = "csw takes usbu|bad-sig|bad-tag|phase@N", false;
            // Keyed by command number, so several csw keys can plan faults for different commands;
            // a repeated number keeps the last fault given.
            o.csw[n] = f;
        } else if (k == "cbi-status") {
            if (!at_command(v, kind, n) || (kind != "short" && kind != "type1"))
                return err = "cbi-status takes short|type1@N", false;
            o.cbi_status[n] = kind == "short" ? usb::MscOptions::CbiStatusFault::Short
                                              : usb::MscOptions::CbiStatusFault::Type1;
        } else if (k.rfind("stall-data@", 0) == 0 || k.rfind("stall-csw@", 0) == 0) {
            // The character after "stall-" tells the two keys apart, and the prefix lengths 11 and
            // 10 locate the number. It is part of the key, as in stall-data@3, which is why a
            // value is refused.
            const bool data = k[6] == 'd';
            if (!v.empty() || !parse_number(k.substr(data ? 11 : 10), 1ull << 32, n) || n == 0)
                return err = k + ": stall-data@N and stall-csw@N take a command number from 1 and no value", false;
            (data ? o.stall_data : o.stall_csw).insert(n);
        } else {
            return err = "unknown key '" + k + "'", false;
        }
    }
    // The rows whose init hooks talk to the device: the Shuttle bridge's
    // vendor request, the In-System cable's alternate setting.
    o.vendor_init = o.vid == 0x04e6 && o.pid == 0x0001;
    // Worked out after the loop because the vid and pid keys may come in either order.
    o.alt1 = o.vid == 0x05ab && o.pid == 0x081a;
    return true;
}

}  // namespace

void set_usb_storage_backing(HostBacking* host, PowerSwitch* power) {
    g_host = host;
    g_power = power;
}

bool create_usb_with_storage(CatsBoard& board, HostBacking& host, const std::vector<DeviceSpec>& controllers,
                             const std::vector<DeviceSpec>& devices, std::string& err) {
    // Storage devices claim their disks while they are being built, so the backing has to be in
    // place before create_usb runs.
    set_usb_storage_backing(&host, board.context().power);
    return create_usb(board, controllers, devices, err);
}

// Works in two passes: the first validates the list into picks, the second takes the disks.
// Results are appended in list order, so a unit and its medium share the same index.
bool usb_storage_units(const DeviceSpec& spec, std::vector<scsi::LunConfig>& units,
                       std::vector<std::unique_ptr<scsi::Medium>>& media, std::string& err) {
    const std::string* list = spec.get("disk");
    if (!list || list->empty()) return err = "needs disk=N[+M...] (--disk images, a unit each)", false;
    if (!g_host) return err = "no --disk images to take", false;
    // The whole list is checked before any disk is taken.
    std::vector<uint64_t> picks;
    // For "0+2" the items start at 0 and 2, and pos then becomes 4 and ends the loop. The <= lets
    // a trailing '+' produce an empty last item, which parse_number refuses.
    for (size_t pos = 0; pos <= list->size();) {
        const size_t plus = std::min(list->find('+', pos), list->size());
        uint64_t k;
        if (!parse_number(list->substr(pos, plus - pos), 1000, k)) return err = "disk must be N[+M...]", false;
        // Nothing has been taken yet, so attached() would not reveal a repeat within the list.
        if (std::find(picks.begin(), picks.end(), k) != picks.end())
            return err = "disk " + std::to_string(k) + " is named twice", false;
        if (k >= g_host->disks.size() || g_host->disks[k]->attached()) {
            std::string why;
            (void)g_host->take_disk(k, why);  // refuses, and words the reason
            return err = why, false;
        }
        if (g_host->disks[k]->spec().type == DiskSpec::Type::Ata)
            return err = "disk " + std::to_string(k) + " needs type=disk|cd|tape|unknown", false;
        picks.push_back(k);
        pos = plus + 1;
    }
    if (picks.size() > 16) return err = "at most 16 units", false;
    for (uint64_t k : picks) {
        std::string why;
        BlockStore* store = g_host->take_disk(k, why);
        // Entries for earlier disks may already be in both vectors here; the callers discard the
        // vectors on failure.
        if (!store) return err = why, false;
        // This is a copy, so clearing atapi changes the USB unit's settings only.
        scsi::LunConfig lun = *store->spec().atapi_config().lun;
        lun.atapi = false;
        units.push_back(lun);
        media.push_back(std::make_unique<StoreMedium>(*store));
    }
    return true;
}

std::unique_ptr<usb::Device> make_usb_storage_device(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                                     std::string& err) {
    // A reason left over from an earlier call would make an unclaimed kind look like a failure.
    err.clear();
    if (spec.name != "msc") return nullptr;
    usb::MscOptions o;
    // Options come before disks, so a bad key is reported before any image is claimed.
    if (!msc_options(spec, o, err)) return nullptr;
    std::vector<scsi::LunConfig> units;
    std::vector<std::unique_ptr<scsi::Medium>> media;
    if (!usb_storage_units(spec, units, media, err)) return nullptr;
    auto dev = usb::make_mass_storage(clock, o, f, units, std::move(media));
    // The walk stops at the first index without a unit, and is skipped when there is no power
    // switch. The callback captures the pointer's present value: a later change of backing does
    // not redirect this device, and the switch must outlive it.
    for (size_t i = 0; g_power && dev->lun(i); ++i)
        dev->lun(i)->set_power_cut([p = g_power](const std::string& why) { p->power_cut(why); });
    return dev;
}

}  // namespace emu
