/*
 * Turns the --usb and --usb-device specs into OHCI controllers on the PCI bus and devices in a USB
 * tree. create_usb makes all controllers first, then passes their cores and the tree to
 * plug_usb_devices, which reads the place, times and faults of each device and has make_device
 * build it. make_device asks the factories of the device kinds in turn until one claims the name.
 * Errors travel up as text and gain the option and kind on the way. The small key parsers are
 * shared by these steps and partly exported to the factories.
 */
#include "board/usb_models.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "board/cats.h"
#include "board/usb_auecue_models.h"
#include "board/usb_kueupl_models.h"
#include "board/usb_ether_models.h"
#include "board/usb_audio_models.h"
#include "board/usb_audio_stream_models.h"
#include "board/usb_hid_models.h"
#include "board/usb_input_models.h"
#include "board/usb_serial.h"
#include "board/usb_axe_models.h"
#include "board/usb_printer_models.h"
#include "board/usb_midi_models.h"
#include "board/usb_userial_models.h"
#include "board/usb_storage_models.h"
#include "board/usb_uisd_models.h"
#include "dev/usb/ezusb.h"
#include "dev/usb/ohci.h"
#include "dev/usb/usb_hub.h"
#include "dev/usb/usb_test_device.h"

namespace emu {

namespace {

// PCI device number of the first controller; the index is added for later ones. The help text
// below repeats the number.
constexpr unsigned kOhciDev = 20;

// A key NAME followed by a number (overrun@frame12): the number, or false.
bool numbered(const std::string& key, const char* prefix, uint64_t& n) {
    const size_t len = std::strlen(prefix);
    // Needs one to nine digits after the prefix. Nine keep stoull from throwing and the result
    // within 32 bits; "overrun@frame12" leaves "12" and gives 12, while the bare prefix is
    // refused.
    if (key.size() <= len || key.compare(0, len, prefix) != 0 || key.size() - len > 9 ||
        key.find_first_not_of("0123456789", len) != std::string::npos)
        return false;
    n = std::stoull(key.substr(len));
    return true;
}

// Checks names only: a key must equal a known one or be a prefix followed by a number. Values are
// left to the callers, and the first unknown key ends the check.
bool check_keys(const DeviceSpec& spec, std::initializer_list<const char*> known,
                std::initializer_list<const char*> prefixes, std::string& err) {
    for (const auto& [k, v] : spec.args) {
        bool ok = false;
        for (const char* n : known) ok = ok || k == n;
        uint64_t dummy;
        for (const char* p : prefixes) ok = ok || numbered(k, p, dummy);
        if (!ok) {
            err = "unknown key '" + k + "'";
            return false;
        }
    }
    return true;
}

bool number(const DeviceSpec& spec, const char* key, uint64_t def, uint64_t lo, uint64_t hi, uint64_t& out,
            std::string& err) {
    // The default passes through the same range test as a given value, so callers need a default
    // inside lo to hi. After a failure out may already hold the rejected number.
    if (!spec.get_number(key, def, out) || out < lo || out > hi) {
        err = std::string(key) + " must be " + std::to_string(lo) + "-" + std::to_string(hi);
        return false;
    }
    return true;
}

// A bare key (or one given 0/1).
bool flag(const DeviceSpec& spec, const char* key, bool& out, std::string& err) {
    const std::string* v = spec.get(key);
    // An absent key leaves out alone, so the caller's default stands.
    if (!v) return true;
    if (!v->empty() && *v != "0" && *v != "1") {
        err = std::string(key) + " takes no value";
        return false;
    }
    // A bare key has an empty value, which differs from "0" and so turns the flag on; low-speed=0
    // turns it off.
    out = *v != "0";
    return true;
}

}  // namespace

// On failure o may be partly filled, while pci_dev is written only at the very end, once
// everything has passed.
bool usb_controller_options(const DeviceSpec& spec, unsigned index, usb::OhciOptions& o, unsigned& pci_dev,
                            std::string& pcap_path, std::string& err) {
    if (spec.name != "ohci") {
        err = "unknown host controller '" + spec.name + "' (ohci)";
        return false;
    }
    if (!check_keys(spec, {"dev", "vendor", "product", "rev", "ports", "smm", "reset-stuck", "port-reset-stuck", "pcap"},
                    {"overrun@frame"}, err))
        return false;
    // Has to come before the number calls, which use the fields of o as their defaults.
    o = usb::OhciOptions{};
    // Numbered from 1 here, although bus=N on a device line counts controllers from 0.
    o.bus = index + 1;
    uint64_t dev, vendor, product, rev, ports, stuck;
    // The default moves up with the index, so a controller far enough down the list fails this
    // range check unless it names a dev= itself. The vendor stops at 0xfffe because 0xffff is what
    // a PCI configuration read returns for an empty slot.
    if (!number(spec, "dev", kOhciDev + index, 0, PciBus::kDevices - 1, dev, err) ||
        !number(spec, "vendor", o.vendor, 0, 0xfffe, vendor, err) ||
        !number(spec, "product", o.product, 0, 0xffff, product, err) ||
        !number(spec, "rev", o.revision, 0, 0x1ff, rev, err) || !number(spec, "ports", o.ports, 1, 15, ports, err) ||
        !number(spec, "port-reset-stuck", 0, 0, 15, stuck, err) || !flag(spec, "reset-stuck", o.reset_stuck, err))
        return false;
    o.vendor = static_cast<uint16_t>(vendor);
    o.product = static_cast<uint16_t>(product);
    o.revision = static_cast<uint32_t>(rev);
    o.ports = static_cast<unsigned>(ports);
    // Ports count from 1, so 0 can stand for no stuck port.
    if (stuck) o.port_reset_stuck.push_back(static_cast<unsigned>(stuck));
    if (const std::string* s = spec.get("smm")) {
        if (*s == "none") o.smm = usb::OhciOptions::Smm::None;
        else if (*s == "ok") o.smm = usb::OhciOptions::Smm::Ok;
        else if (*s == "deaf") o.smm = usb::OhciOptions::Smm::Deaf;
        else {
            err = "smm must be none, ok or deaf";
            return false;
        }
    }
    // The frame number is part of the key's name, so these keys are found by walking the
    // arguments, and several different frames can be given.
    for (const auto& [k, v] : spec.args) {
        uint64_t n;
        if (numbered(k, "overrun@frame", n)) {
            // numbered lets through up to nine digits, so the 16-bit limit is enforced here.
            if (n > 0xffff || !v.empty()) {
                err = "overrun@frameN takes a frame number 0-65535 and no value";
                return false;
            }
            o.overrun_frames.push_back(static_cast<uint32_t>(n));
        }
    }
    // An empty path tells make_controller not to capture, so a name left from an earlier call must
    // not survive.
    pcap_path.clear();
    if (const std::string* p = spec.get("pcap")) {
        if (p->empty()) {
            err = "pcap needs a file name";
            return false;
        }
        pcap_path = *p;
    }
    pci_dev = static_cast<unsigned>(dev);
    return true;
}

namespace {

// Builds one controller and gives it to the board. out is a borrowed pointer, valid as long as the
// board keeps the device.
bool make_controller(CatsBoard& board, const DeviceSpec& spec, unsigned index, usb::Ohci*& out, std::string& err) {
    usb::OhciOptions o;
    unsigned dev;
    std::string path;
    if (!usb_controller_options(spec, index, o, dev, path, err)) return false;
    std::unique_ptr<usb::PcapWriter> pcap;
    if (!path.empty()) {
        // Opened before the controller exists, so a bad file name fails with nothing yet placed on
        // the PCI bus.
        pcap = usb::PcapWriter::open(path, err);
        if (!pcap) return false;
    }
    auto ohci = std::make_unique<usb::Ohci>(board.context(), o);
    ohci->index = index;
    if (pcap) ohci->own_capture(std::move(pcap));
    // The bus gets a plain pointer while ownership is still local; if the slot is taken, returning
    // destroys the controller.
    if (!board.context().pci.add(dev, 0, ohci.get())) {
        err = "PCI device " + std::to_string(dev) + " is taken";
        return false;
    }
    // Taken before the move below, which leaves ohci null.
    out = ohci.get();
    board.add_device(std::move(ohci));
    return true;
}

// Reads the fault keys that all kinds share. It runs before the device is built, since the
// constructors take the finished faults.
bool device_faults(const DeviceSpec& spec, usb::DeviceFaults& f, std::string& err) {
    uint64_t n;
    if (!number(spec, "fail-ddesc", 0, 0, 1000, n, err)) return false;
    f.fail_ddesc = static_cast<unsigned>(n);
    if (const std::string* v = spec.get("setaddr")) {
        if (*v != "fail") {
            err = "setaddr must be fail";
            return false;
        }
        f.setaddr_fail = true;
    }
    if (!flag(spec, "low-speed", f.low_speed, err)) return false;
    // Read only when given, because 0 is a legal value and must differ from an absent key. The
    // upper limit of 510 mA is 255 units of 2 mA, the most a configuration descriptor can state.
    if (spec.get("maxpower")) {
        if (!number(spec, "maxpower", 0, 0, 510, n, err)) return false;
        f.maxpower_ma = static_cast<int>(n);
    }
    if (const std::string* v = spec.get("bad-config")) {
        if (*v == "zero-len") f.bad_config = usb::DeviceFaults::BadConfig::ZeroLength;
        else if (*v == "short") f.bad_config = usb::DeviceFaults::BadConfig::Short;
        else if (*v == "trailing2") f.bad_config = usb::DeviceFaults::BadConfig::Trailing2;
        else {
            err = "bad-config must be zero-len, short or trailing2";
            return false;
        }
    }
    // Each such key adds one request number, so one device can stall several requests.
    for (const auto& [k, v] : spec.args)
        if (numbered(k, "stall-ep0@req", n)) {
            if (n == 0 || !v.empty()) {
                err = "stall-ep0@reqN takes a request number from 1 and no value";
                return false;
            }
            f.stall_requests.push_back(static_cast<unsigned>(n));
        }
    return true;
}

// NAME@MS=PORT keys: (ms, port) pairs.
bool timed_ports(const DeviceSpec& spec, const char* prefix, unsigned lo, unsigned ports,
                 std::vector<usb::HubOptions::Event>& out, std::string& err) {
    for (const auto& [k, v] : spec.args) {
        uint64_t ms;
        if (!numbered(k, prefix, ms)) continue;
        // A one-key spec borrows get_number for the port, so it follows the same number syntax as
        // other keys. For example, port-error@500=2 becomes the pair (500, 2).
        DeviceSpec one;
        one.args.emplace_back("p", v);
        uint64_t p;
        if (v.empty() || !one.get_number("p", 0, p) || p < lo || p > ports) {
            err = std::string(prefix) + "MS=PORT needs a port " + std::to_string(lo) + "-" + std::to_string(ports);
            return false;
        }
        out.push_back({ms, static_cast<unsigned>(p)});
    }
    return true;
}

// The keys every kind takes.
constexpr std::initializer_list<const char*> kCommonKeys = {
    "at", "bus", "plug-ms", "unplug-ms", "fail-ddesc", "setaddr", "low-speed", "maxpower", "bad-config"};

// Returns the device, or nullptr with the reason in err. The caller passes err in empty, since the
// later factories use an empty err to say that a name is not theirs.
std::unique_ptr<usb::Device> make_device(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                         std::string& err) {
    static constexpr std::initializer_list<const char*> kCommon = kCommonKeys;
    // Checks the keys of the kinds built in this function. Common keys and stall-ep0@reqN are
    // first removed from a copy of the spec, so each kind lists only its own.
    auto keys = [&](std::initializer_list<const char*> own, std::initializer_list<const char*> prefixes) {
        DeviceSpec rest = spec;
        rest.args.clear();
        for (const auto& kv : spec.args) {
            bool common = false;
            for (const char* c : kCommon) common = common || kv.first == c;
            uint64_t n;
            if (!common && !numbered(kv.first, "stall-ep0@req", n)) rest.args.push_back(kv);
        }
        return check_keys(rest, own, prefixes, err);
    };
    uint64_t n;
    bool hid_kind;
    // These three report through hid_kind whether the name was theirs. If so, d is returned even
    // when null, since err then holds the reason.
    if (auto d = make_usb_hid_device(clock, spec, f, kCommon, hid_kind, err); hid_kind) return d;
    if (auto d = make_usb_input_device(clock, spec, f, kCommon, hid_kind, err); hid_kind) return d;
    if (auto d = make_usb_audio_device(clock, spec, f, kCommon, hid_kind, err); hid_kind) return d;
    if (spec.name == "hub") {
        if (!keys({"ports", "power"}, {"port-error@", "overcurrent@"})) return nullptr;
        usb::HubOptions o;
        if (!number(spec, "ports", o.ports, 1, 15, n, err)) return nullptr;
        // Stored before the timed keys are read, because they check their ports against it.
        o.ports = static_cast<unsigned>(n);
        if (const std::string* p = spec.get("power")) {
            if (*p != "self" && *p != "bus") {
                err = "power must be self or bus";
                return nullptr;
            }
            o.self_powered = *p == "self";
        }
        // Port 0 is accepted for overcurrent@ only; port-error@ starts at 1.
        if (!timed_ports(spec, "port-error@", 1, o.ports, o.port_errors, err) ||
            !timed_ports(spec, "overcurrent@", 0, o.ports, o.over_currents, err))
            return nullptr;
        return std::make_unique<usb::Hub>(clock, o, f);
    }
    if (spec.name == "test") {
        if (!keys({"vid", "pid", "bcd", "class", "swap-strings", "desc", "mps", "nak-ms", "wake-ms"}, {}))
            return nullptr;
        usb::TestDeviceOptions o;
        uint64_t vid, pid, bcd, cls, mps;
        if (!number(spec, "vid", o.vid, 0, 0xffff, vid, err) || !number(spec, "pid", o.pid, 0, 0xffff, pid, err) ||
            !number(spec, "bcd", o.bcd, 0, 0xffff, bcd, err) || !number(spec, "class", 0, 0, 0xff, cls, err) ||
            !number(spec, "mps", o.mps, 8, 64, mps, err) ||
            !number(spec, "nak-ms", 0, 0, 600000, o.nak_ms, err) ||
            !number(spec, "wake-ms", 0, 0, 86400000, o.wake_ms, err) || !flag(spec, "swap-strings", o.swap_strings, err))
            return nullptr;
        // A power of two shares no bit with the number below it: 32 & 31 is 0 and passes, 24 & 23
        // is 16 and is refused.
        if (mps & (mps - 1)) {
            err = "mps must be 8, 16, 32 or 64";
            return nullptr;
        }
        o.vid = static_cast<uint16_t>(vid);
        o.pid = static_cast<uint16_t>(pid);
        o.bcd = static_cast<uint16_t>(bcd);
        o.dev_class = static_cast<uint8_t>(cls);
        o.mps = static_cast<uint16_t>(mps);
        if (const std::string* d = spec.get("desc")) {
            std::ifstream in(*d, std::ios::binary);
            if (!in) {
                err = "cannot read " + *d;
                return nullptr;
            }
            o.desc_file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            // Only a missing desc= may leave desc_file empty; an empty file is an error.
            if (o.desc_file.empty()) {
                err = *d + ": empty";
                return nullptr;
            }
        }
        // Kept apart from err so that the message can start with the file name when a descriptor
        // file was given.
        std::string why;
        auto dev = usb::TestDevice::create(clock, o, f, why);
        if (!dev) err = spec.get("desc") ? *spec.get("desc") + ": " + why : why;
        return dev;
    }
    if (spec.name == "ezusb") {
        if (!keys({"renum-pid", "refuse-reset", "dump"}, {})) return nullptr;
        usb::EzUsbOptions o;
        uint64_t pid;
        if (!number(spec, "renum-pid", o.renum_pid, 0, 0xffff, pid, err) ||
            !flag(spec, "refuse-reset", o.refuse_reset, err))
            return nullptr;
        o.renum_pid = static_cast<uint16_t>(pid);
        if (const std::string* d = spec.get("dump")) o.dump = *d;
        return std::make_unique<usb::EzUsb>(clock, o, f);
    }
    // From here on a factory answers with a device, with an error, or with neither when the name
    // is not its own. A non-empty err ends the search, so a bad key is reported as such and not
    // overwritten by the unknown-device message. A new factory in this chain must leave err empty
    // for foreign names, or the ones after it are never asked.
    if (auto dev = make_usb_ether_device(clock, spec, f, err); dev || !err.empty()) return dev;
    if (auto dev = make_usb_serial_device(clock, spec, f, err); dev || !err.empty()) return dev;
    if (auto dev = make_usb_axe_device(clock, spec, f, err); dev || !err.empty()) return dev;
    if (auto dev = make_usb_auecue_device(clock, spec, f, err); dev || !err.empty()) return dev;
    if (auto dev = make_usb_kueupl_device(clock, spec, f, err); dev || !err.empty()) return dev;
    if (auto dev = make_usb_userial_device(clock, spec, f, err); dev || !err.empty()) return dev;
    if (auto dev = make_usb_printer_device(clock, spec, f, err); dev || !err.empty()) return dev;
    if (auto dev = make_usb_storage_device(clock, spec, f, err); dev || !err.empty()) return dev;
    if (auto dev = make_usb_uisd_device(clock, spec, f, err); dev || !err.empty()) return dev;
    if (auto dev = make_usb_midi_device(clock, spec, f, err); dev || !err.empty()) return dev;
    err = "unknown USB device '" + spec.name + "' (see --help for the kinds)";
    return nullptr;
}

}  // namespace

void print_usb_function_stats() {
    print_usb_serial_stats();
    print_usb_audio_stream_stats();
}

// Controllers come first because devices are plugged into their root ports. A failure part way
// leaves the controllers made so far on the board.
bool create_usb(CatsBoard& board, const std::vector<DeviceSpec>& controllers, const std::vector<DeviceSpec>& devices,
                std::string& err) {
    std::vector<usb::OhciCore*> hcs;
    for (size_t k = 0; k < controllers.size(); ++k) {
        usb::Ohci* hc = nullptr;
        if (!make_controller(board, controllers[k], static_cast<unsigned>(k), hc, err)) {
            err = "--usb " + controllers[k].name + ": " + err;
            return false;
        }
        // Kept in command-line order, so the position in hcs is the number that bus=N selects. The
        // board owns the controllers behind these pointers.
        hcs.push_back(&hc->core());
    }
    if (devices.empty()) return true;
    auto owner = std::make_unique<UsbDevices>(board.context().clock);
    // Taken before the move; moving the unique_ptr does not move the object, so the reference
    // stays good while the board holds it.
    usb::UsbTree& tree = owner->tree;
    board.add_device(std::move(owner));
    return plug_usb_devices(board.context().clock, tree, hcs, devices, err);
}

// Handles the specs in order and stops at the first failure; devices added before it remain in the
// tree.
bool plug_usb_devices(Clock& clock, usb::UsbTree& tree, const std::vector<usb::OhciCore*>& hcs,
                      const std::vector<DeviceSpec>& devices, std::string& err) {
    for (const DeviceSpec& spec : devices) {
        // Returns false so that each check can set the message and leave in a single statement.
        auto fail = [&](const std::string& why) {
            err = "--usb-device " + spec.name + ": " + why;
            return false;
        };
        const std::string* at = spec.get("at");
        std::vector<unsigned> path;
        if (!at) return fail("needs at=PORT[.PORT...]");
        if (!usb::UsbTree::parse_path(*at, path)) return fail("at must be port numbers 1-15 joined by dots");
        uint64_t bus, plug_ms, unplug_ms = 0;
        std::string why;
        // Must come before the bus check: with no controllers, hcs.size() - 1 would wrap round to
        // a huge upper limit.
        if (hcs.empty()) return fail("no --usb controller to plug into");
        // unplug-ms is checked only when given, because its range starts at 1 and the default 0
        // would fail. Both times go up to 86400000 ms, one day.
        if (!number(spec, "bus", 0, 0, hcs.size() - 1, bus, why) ||
            !number(spec, "plug-ms", 0, 0, 86400000, plug_ms, why) ||
            (spec.get("unplug-ms") && !number(spec, "unplug-ms", 0, 1, 86400000, unplug_ms, why)))
            return fail(why);
        usb::DeviceFaults f;
        if (!device_faults(spec, f, why)) return fail(why);
        std::unique_ptr<usb::Device> dev = make_device(clock, spec, f, why);
        if (!dev) return fail(why);
        usb::OhciCore& core = *hcs[bus];
        // Maps a port number, counted from 1, to the controller's root port and gives null for one
        // it does not have.
        auto roots = [&core](unsigned p) { return p >= 1 && p <= core.ports() ? &core.root_port(p) : nullptr; };
        // Stays unset without the key, so having no unplug time is distinct from any number.
        std::optional<uint64_t> unplug;
        if (spec.get("unplug-ms")) unplug = unplug_ms;
        // The tree takes over the device here, so dev must not be used afterwards.
        if (!tree.add(roots, static_cast<unsigned>(bus), path, std::move(dev), plug_ms, unplug, why)) return fail(why);
    }
    return true;
}

// Written by hand, so keys, limits and defaults changed in the parsers above have to be changed
// here too.
std::string usb_options_help() {
    return "  --usb ohci[,KEY=VALUE...]\n"
           "                        an OHCI USB host controller (repeatable; ohci0, 1, ...\n"
           "                        on PCI device 20, 21, ...): dev=N, vendor=N,product=N\n"
           "                        (default 0x10b9,0x5237; 0x100b,0x0012 a SuperIO part),\n"
           "                        rev=N (HcRevision, default 0x10), ports=N (1-15,\n"
           "                        default 2), smm=none|ok|deaf (firmware owns it and\n"
           "                        answers the hand-over, or never), reset-stuck,\n"
           "                        port-reset-stuck=N, overrun@frameN, pcap=FILE (the\n"
           "                        transfers as USB packet records, link type 220)\n"
           "  --usb-device KIND,at=PORT[.PORT...][,KEY=VALUE...]\n"
           "                        a USB device on a root port or below hubs (at=2.3:\n"
           "                        port 3 of the hub on root port 2; bus=N the\n"
           "                        controller); plug-ms=N, unplug-ms=N, faults\n"
           "                        fail-ddesc=N, setaddr=fail, stall-ep0@reqN, low-speed,\n"
           "                        maxpower=MA, bad-config=zero-len|short|trailing2.\n"
           "                        KIND hub (ports=N, power=self|bus, port-error@MS=P,\n"
           "                        overcurrent@MS=P), test (vid=, pid=, bcd=, class=,\n"
           "                        swap-strings, desc=FILE, mps=N, nak-ms=N, wake-ms=N)\n"
           "                        or ezusb (renum-pid=N, refuse-reset, dump=FILE);\n"
           "                        network adapters aue, axe, cue, kue, udav, url, upl,\n"
           "                        serial adapters cdc-acm, kyocera, visor, palm, clie35,\n"
           "                        ftdi, pl2303, mct, cypress-serial, hid, kbd, mouse,\n"
           "                        and printer, scanner, rio\n"
           "                        ftdi, pl2303, mct, cypress-serial, and hid, kbd, mouse,\n"
           "                        usscanner (disk=N, status@cmdN=V), isd-ata (disk=N)\n"
           "                        ftdi, pl2303, mct, cypress-serial, and hid, kbd, mouse\n"
           "                        and mass storage msc over --disk images\n"
           "                        the USB-MIDI function midi\n"
           "                        (their keys: emu/board/README.md)\n";
}

// For factories that check their own key lists, such as the MIDI one. It accepts the same set that
// make_device strips: the common keys and stall-ep0@req followed by a number.
bool usb_common_key(const std::string& key) {
    for (const char* c : kCommonKeys)
        if (key == c) return true;
    uint64_t n;
    return numbered(key, "stall-ep0@req", n);
}

// Gives the other factories the range check and message wording used here, since number itself is
// local to this file.
bool usb_spec_number(const DeviceSpec& spec, const char* key, uint64_t def, uint64_t lo, uint64_t hi, uint64_t& out,
                     std::string& err) {
    return number(spec, key, def, lo, hi, out, err);
}

}  // namespace emu
