// --usb-device axe[,chip=172|178|772|772b,eeprom17=N]: an ASIX USB
// Ethernet adapter (emu/dev/usb/usb_axe_device.h).

#include "board/usb_axe_models.h"

#include <cstring>

#include "dev/usb/usb_axe_device.h"

namespace emu {

namespace {

// The PHYs of an adapter, made before the device that reaches them.
struct AxePhys {
    explicit AxePhys(Clock& clock, const NicSpec& spec) : bus(std::make_unique<MiiBus>(clock, spec)) {}
    std::unique_ptr<MiiBus> bus;
};

class AxeAdapter : private AxePhys, public usb::AxeDevice {
public:
    AxeAdapter(Clock& clock, const NicSpec& spec, const usb::AxeDeviceOptions& o, const usb::DeviceFaults& f,
               unsigned phy)
        : AxePhys(clock, spec), usb::AxeDevice(clock, o, f, *bus, phy) {
        // Without a port the cable is always in.
        bus->set_carrier(true);
    }
};

bool fault_number(const std::string& key, const char* prefix, uint64_t& n) {
    const size_t len = std::strlen(prefix);
    if (key.size() <= len || key.compare(0, len, prefix) != 0 || key.size() - len > 9 ||
        key.find_first_not_of("0123456789", len) != std::string::npos)
        return false;
    n = std::stoull(key.substr(len));
    return n != 0;
}

}  // namespace

std::unique_ptr<usb::Device> make_usb_axe_device(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                                 std::string& err) {
    err.clear();
    if (spec.name != "axe") return nullptr;
    static constexpr const char* kKnown[] = {"at",        "bus",       "plug-ms",  "unplug-ms", "fail-ddesc",
                                             "setaddr",   "low-speed", "maxpower", "bad-config", "chip",
                                             "eeprom17",  "vid",       "pid",      "bcd",       "phy"};
    usb::AxeDeviceOptions o;
    for (const auto& [k, v] : spec.args) {
        bool ok = false;
        for (const char* n : kKnown) ok = ok || k == n;
        uint64_t n = 0;
        if (fault_number(k, "rx-stall@", n)) o.rx_stall_at = n, ok = true;
        else if (fault_number(k, "rx-overlong@", n)) o.rx_overlong_at = n, ok = true;
        else if (fault_number(k, "tx-hang@", n)) o.tx_hang_at = n, ok = true;
        else if (k.rfind("stall-ep0@req", 0) == 0) ok = true;
        if (!ok) {
            err = "unknown key '" + k + "'";
            return nullptr;
        }
    }
    if (const std::string* c = spec.get("chip")) {
        if (*c == "172") o.chip.kind = usb::AxeKind::Ax88172;
        else if (*c == "178") o.chip.kind = usb::AxeKind::Ax88178;
        else if (*c == "772") o.chip.kind = usb::AxeKind::Ax88772;
        else if (*c == "772b") o.chip.kind = usb::AxeKind::Ax88772B;
        else {
            err = "chip must be 172, 178, 772 or 772b";
            return nullptr;
        }
    }
    usb::AxeDevice::default_ids(o.chip.kind, o.vid, o.pid);
    uint64_t vid, pid, bcd, e17;
    if (!spec.get_number("vid", o.vid, vid) || vid > 0xffff || !spec.get_number("pid", o.pid, pid) || pid > 0xffff ||
        !spec.get_number("bcd", o.bcd, bcd) || bcd > 0xffff || !spec.get_number("eeprom17", 0xffff, e17) ||
        e17 > 0xffff) {
        err = "vid, pid, bcd and eeprom17 must be 16-bit numbers";
        return nullptr;
    }
    o.vid = static_cast<uint16_t>(vid);
    o.pid = static_cast<uint16_t>(pid);
    o.bcd = static_cast<uint16_t>(bcd);
    o.chip.eeprom17 = static_cast<uint16_t>(e17);
    const bool embedded = o.chip.kind == usb::AxeKind::Ax88772 || o.chip.kind == usb::AxeKind::Ax88772B;
    NicSpec nic;
    const std::string* phy = spec.get("phy");
    if (!parse_phy_list(phy ? *phy : embedded ? "ukphy@16" : "ukphy@1", nic.phys, err)) return nullptr;
    if (nic.phys.empty()) {
        err = "an adapter needs its PHY";
        return nullptr;
    }
    const unsigned addr = nic.phys[0].addr;
    if (embedded && addr != usb::AxeChip::kEmbeddedPhy) {
        err = "the AX88772's PHY is at 16";
        return nullptr;
    }
    return std::make_unique<AxeAdapter>(clock, nic, o, f, addr);
}

}  // namespace emu
