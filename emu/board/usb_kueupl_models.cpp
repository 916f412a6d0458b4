// --usb-device kue and upl: the network port from --nic's keys on the
// device's own line, and the device around it.
#include "board/usb_kueupl_models.h"

#include <cstring>

#include "dev/usb/usb_kue.h"
#include "dev/usb/usb_upl.h"
#include "dev/net/vcd_writer.h"

namespace emu {

namespace {

std::vector<HostIo*>& ports() {
    static std::vector<HostIo*> p;
    return p;
}

// The keys every --usb-device takes (board/usb_models.cpp checks them).
bool common_device_key(const std::string& k) {
    static const char* const kCommon[] = {"at",       "bus",       "plug-ms",    "unplug-ms", "fail-ddesc",
                                          "setaddr",  "low-speed", "maxpower",   "bad-config"};
    for (const char* c : kCommon)
        if (k == c) return true;
    return k.rfind("stall-ep0@req", 0) == 0;
}

bool nic_key(const std::string& k) {
    for (const char* const* c = kNicCommonKeys; *c; ++c)
        if (k == *c) return true;
    return false;
}

// The device's port: --nic's keys from the device line (net=, mac=,
// link=, frame faults), the rest checked against `own`.  The MAC address
// defaults to 00:00:5e:00:53:20 plus the device's number.
std::unique_ptr<NetPort> open_port(const DeviceSpec& spec, std::initializer_list<const char*> own,
                                   NetLinkKeys& keys, std::string& err) {
    static unsigned devices = 0;
    std::string nic = spec.name;
    for (const auto& [k, v] : spec.args) {
        if (common_device_key(k)) continue;
        bool known = nic_key(k) && k != "dev" && k != "phy";
        for (const char* o : own) known = known || k == o;
        if (k.rfind("tx-hang@", 0) == 0 && k.size() > 8 && k.find_first_not_of("0123456789", 8) == std::string::npos &&
            v.empty()) {
            keys.tx_hang = std::stoull(k.substr(8));
            continue;
        }
        if (!known) {
            err = "unknown key '" + k + "'";
            return nullptr;
        }
        if (nic_key(k)) nic += "," + k + (v.empty() ? "" : "=" + v);
    }
    NicSpec s;
    if (!parse_nic_spec(nic, 0, s, err)) return nullptr;
    if (!s.mac_given) s.mac = {0x00, 0x00, 0x5e, 0x00, 0x53, static_cast<uint8_t>(0x20 + devices)};
    devices++;
    keys.mac = s.mac;
    auto backend = open_net_backend(s.net, err);
    if (!backend) return nullptr;
    auto port = std::make_unique<NetPort>(s, std::move(backend), nullptr);
    ports().push_back(port.get());
    return port;
}

bool id_keys(const DeviceSpec& spec, uint16_t& vid, uint16_t& pid, std::string& err) {
    uint64_t v, p;
    if (!spec.get_number("vid", vid, v) || v > 0xffff || !spec.get_number("pid", pid, p) || p > 0xffff) {
        err = "vid and pid must be 0-0xffff";
        return false;
    }
    vid = static_cast<uint16_t>(v);
    pid = static_cast<uint16_t>(p);
    return true;
}

std::unique_ptr<usb::Device> make_kue(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                      std::string& err) {
    usb::KueOptions o;
    NetLinkKeys keys;
    if (!id_keys(spec, o.vid, o.pid, err)) return nullptr;
    if (const std::string* w = spec.get("warm")) {
        if (!w->empty()) {
            err = "warm takes no value";
            return nullptr;
        }
        o.warm = true;
    }
    uint64_t n;
    if (!spec.get_number("mcast", o.mcast, n) || n > 0x7fff) {
        err = "mcast must be 0-32767";
        return nullptr;
    }
    o.mcast = static_cast<unsigned>(n);
    if (const std::string* v = spec.get("fw-fail")) {
        o.fw_fail = *v == "code" ? 1 : *v == "fixup" ? 2 : *v == "trigger" ? 3 : 0;
        if (!o.fw_fail) {
            err = "fw-fail must be code, fixup or trigger";
            return nullptr;
        }
    }
    auto port = open_port(spec, {"vid", "pid", "warm", "mcast", "fw-fail"}, keys, err);
    if (!port) return nullptr;
    o.mac = keys.mac;
    o.link.tx_hang = keys.tx_hang;
    return std::make_unique<usb::Kue>(clock, o, f, std::move(port));
}

std::unique_ptr<usb::Device> make_upl(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                      std::string& err) {
    usb::UplOptions o;
    NetLinkKeys keys;
    if (!id_keys(spec, o.vid, o.pid, err)) return nullptr;
    if (const std::string* p = spec.get("pcap")) o.pcap = *p;
    auto port = open_port(spec, {"vid", "pid", "pcap"}, keys, err);
    if (!port) return nullptr;
    o.link.tx_hang = keys.tx_hang;
    return usb::Upl::create(clock, o, f, std::move(port), err);
}

}  // namespace

std::unique_ptr<usb::Device> make_usb_kueupl_device(Clock& clock, const DeviceSpec& spec,
                                                    const usb::DeviceFaults& f, std::string& err) {
    if (spec.name == "kue") return make_kue(clock, spec, f, err);
    if (spec.name == "upl") return make_upl(clock, spec, f, err);
    return nullptr;
}

const std::vector<HostIo*>& usb_kueupl_ports() { return ports(); }

}  // namespace emu
