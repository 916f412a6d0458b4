// --usb-device kue and upl: the adapter keys split off by the adapters'
// shared parser, the chip's own keys here.
#include "board/usb_kueupl_models.h"

#include "board/usb_ether_models.h"
#include "dev/usb/usb_kue.h"
#include "dev/usb/usb_upl.h"

namespace emu {

namespace {

// Works on the keys usb_ether_options left in chip_args, so that call has to come first. It stops
// at the first bad key, with k possibly half filled.
bool kue_keys(const usb::EtherOptions& o, usb::KueOptions& k, std::string& err) {
    for (const auto& [key, v] : o.chip_args) {
        if (key == "warm") {
            if (!v.empty()) {
                err = "warm takes no value";
                return false;
            }
            k.warm = true;
        } else if (key == "mcast") {
            // A throwaway spec with one key lets get_number parse this value by the same rules as
            // a top-level key.
            DeviceSpec one;
            one.args.emplace_back("mcast", v);
            uint64_t n;
            if (v.empty() || !one.get_number("mcast", 0, n) || n > 0x7fff) {
                err = "mcast must be 0-32767";
                return false;
            }
            k.mcast = static_cast<unsigned>(n);
        } else if (key == "fw-fail") {
            // 0 means no match here and is turned into an error at once, so a given fw-fail never
            // yields 0.
            k.fw_fail = v == "code" ? 1 : v == "fixup" ? 2 : v == "trigger" ? 3 : 0;
            if (!k.fw_fail) {
                err = "fw-fail must be code, fixup or trigger";
                return false;
            }
        } else {
            err = "unknown key '" + key + "'";
            return false;
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<usb::Device> make_usb_kueupl_device(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                                    std::string& err) {
    usb::EtherOptions o;
    if (spec.name == "kue") {
        usb::KueOptions k;
        if (!usb_ether_options(spec, 0x05e9, 0x0008, usb::Kue::kColdRev, o, err) || !kue_keys(o, k, err))
            return nullptr;
        // The firmware owns the medium: no PHY unless one is asked for.
        if (!o.nic.phys_given) o.nic.phys.clear();
        return usb::make_kue(clock, k, o, f, err);
    }
    if (spec.name == "upl") {
        if (!usb_ether_options(spec, 0x067b, 0x0001, 0x0100, o, err)) return nullptr;
        std::string pcap;
        for (const auto& [key, v] : o.chip_args) {
            if (key != "pcap" || v.empty()) {
                // The test above catches both an unknown key and a pcap without a name; this picks
                // the message.
                err = key == "pcap" ? "pcap needs a file name" : "unknown key '" + key + "'";
                return nullptr;
            }
            pcap = v;
        }
        // Unlike kue, upl drops the PHY list even when one was given.
        o.nic.phys.clear();
        // Opened only after all keys have passed, so a bad key never opens a port.
        auto port = usb::EtherFunction::open_port(o, err);
        if (!port) return nullptr;
        return usb::Upl::create(clock, o, pcap, f, std::move(port), err);
    }
    // A null result with an empty err tells make_device to try the next factory.
    err.clear();
    return nullptr;
}

}  // namespace emu
