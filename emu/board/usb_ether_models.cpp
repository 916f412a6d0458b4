/*
 * Splits a network adapter's spec into options and builds the udav or url device from them, and
 * also lists all network ports of the board. usb_ether_options is the shared step: each maker
 * passes its chip's default ids and gives up if parsing fails.
 */
#include "board/usb_ether_models.h"

#include "dev/usb/usb_ether_chips.h"

namespace emu {

bool usb_ether_options(const DeviceSpec& spec, uint16_t vid, uint16_t pid, uint16_t bcd, usb::EtherOptions& o,
                       std::string& err) {
    static const std::vector<std::string> kTree = {"at",       "bus",       "plug-ms", "unplug-ms", "fail-ddesc",
                                                   "setaddr",  "low-speed", "maxpower", "bad-config"};
    std::vector<std::pair<std::string, std::string>> args;
    // These keys have varying suffixes, so the exact names in kTree cannot cover them and they are
    // dropped by prefix.
    for (const auto& kv : spec.args)
        if (kv.first.rfind("stall-ep0@", 0) != 0) args.push_back(kv);
    return usb::parse_ether_options(spec.name, args, kTree, vid, pid, bcd, o, err);
}

std::vector<NetPort*> net_ports(const HostBacking& host) {
    std::vector<NetPort*> out;
    // The result holds plain pointers and owns nothing, so it must not outlive the ports.
    for (const auto& nic : host.nics) out.push_back(nic.get());
    for (NetPort* p : usb::ether_ports()) out.push_back(p);
    return out;
}

std::unique_ptr<usb::Device> make_usb_ether_device(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                                   std::string& err) {
    usb::EtherOptions o;
    if (spec.name == "udav") {
        // Only the key's presence counts, and it switches both default ids together.
        const bool nophy = spec.get("nophy") != nullptr;
        // ShanTou ST268, or the SUNRISING QF9700 without a PHY.
        if (!usb_ether_options(spec, nophy ? 0x0fe6 : 0x0a46, nophy ? 0x9700 : 0x0268, 0x0100, o, err))
            return nullptr;
        return usb::make_udav(clock, o, f, err);
    }
    if (spec.name == "url") {
        // The Realtek RTL8150L row.
        if (!usb_ether_options(spec, 0x0bda, 0x8150, 0x0100, o, err)) return nullptr;
        return usb::make_url(clock, o, f, err);
    }
    err.clear();
    return nullptr;
}

}  // namespace emu
