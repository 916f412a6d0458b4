/*
 * Turns a parsed device spec into one of the USB models handled here. make_usb_printer_device()
 * chooses by spec.name, and each branch follows the same order: refuse unknown keys, fill an
 * options struct whose defaults stand for keys not given, load the file a key names, then build
 * the model. The helpers return false with a reason in err, which the caller passes up as null. A
 * null with err empty means that the name is not one of these kinds, so every refusal has to set
 * err.
 */
#include "board/usb_printer_models.h"

#include <fstream>
#include <iterator>

#include "dev/usb/usb_printer.h"
#include "dev/usb/usb_scanner.h"

namespace emu {

namespace {

// These keys are let through here but not read in this code. A key missing from the list is
// refused as unknown for every kind below.
bool common_key(const std::string& k) {
    static const char* const common[] = {"at",        "bus",      "plug-ms",    "unplug-ms", "fail-ddesc",
                                         "setaddr",   "low-speed", "maxpower", "bad-config"};
    for (const char* c : common)
        if (k == c) return true;
    // rfind from position 0 matches only at the start, so this is a prefix test; what follows
    // "req" is not checked here.
    return k.rfind("stall-ep0@req", 0) == 0;
}

// A key with a byte count after '@' (paperout@65536): the count, or false.
bool at_count(const std::string& k, const char* prefix, uint64_t& n) {
    const std::string p(prefix);
    // The length test guarantees at least one character after the prefix, and the limit of 12
    // digits keeps stoull from overflowing. "paperout@65536" gives 65536, while "paperout@" and
    // "paperout@64k" give false.
    if (k.size() <= p.size() || k.compare(0, p.size(), p) != 0 || k.size() - p.size() > 12 ||
        k.find_first_not_of("0123456789", p.size()) != std::string::npos)
        return false;
    n = std::stoull(k.substr(p.size()));
    return true;
}

// `counted` is the prefix of a key that carries a byte count, or null for a kind without one. Only
// key names are tested; values are left to the code that reads them.
bool check_keys(const DeviceSpec& spec, std::initializer_list<const char*> own, const char* counted,
                std::string& err) {
    for (const auto& [k, v] : spec.args) {
        bool ok = common_key(k);
        for (const char* o : own) ok = ok || k == o;
        uint64_t n;
        ok = ok || (counted != nullptr && at_count(k, counted, n));
        if (!ok) {
            err = "unknown key '" + k + "'";
            return false;
        }
    }
    return true;
}

// Binary mode keeps the bytes as they are on disk. An empty file succeeds and leaves `out` empty.
bool read_file(const std::string& path, std::vector<uint8_t>& out, std::string& err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = "cannot read " + path;
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The caller's vid and pid serve as defaults and are written only after both pass. Reading into 64
// bits lets 0x10000 be refused instead of being cut to 0.
bool ids(const DeviceSpec& spec, uint16_t& vid, uint16_t& pid, std::string& err) {
    uint64_t v, p;
    if (!spec.get_number("vid", vid, v) || v > 0xffff || !spec.get_number("pid", pid, p) || p > 0xffff) {
        err = "vid= and pid= must be 0-0xffff";
        return false;
    }
    vid = static_cast<uint16_t>(v);
    pid = static_cast<uint16_t>(p);
    return true;
}

// A bare key (or one given 0/1).
bool flag(const DeviceSpec& spec, const char* key, bool& out, std::string& err) {
    const std::string* v = spec.get(key);
    if (v == nullptr) return true;
    if (!v->empty() && *v != "0" && *v != "1") {
        err = std::string(key) + " takes no value";
        return false;
    }
    // An empty value counts as on: "never-select" and "never-select=1" give true, "never-select=0"
    // gives false. An absent key has already returned with the default untouched.
    out = *v != "0";
    return true;
}

std::unique_ptr<usb::Device> make_printer(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                          std::string& err) {
    if (!check_keys(spec, {"file", "bidi", "back", "busy-us", "never-select", "reset", "vid", "pid"}, "paperout@",
                    err))
        return nullptr;
    usb::PrinterOptions o;
    if (!ids(spec, o.vid, o.pid, err) || !flag(spec, "never-select", o.never_select, err)) return nullptr;
    if (const std::string* b = spec.get("bidi")) {
        if (*b != "no" && *b != "yes") {
            err = "bidi must be yes or no";
            return nullptr;
        }
        o.bidi = *b == "yes";
    }
    if (const std::string* r = spec.get("reset")) {
        if (*r != "21" && *r != "23") {
            err = "reset must be 21 or 23";
            return nullptr;
        }
        o.reset_21_only = *r == "21";
    }
    if (!spec.get_number("busy-us", 0, o.busy_us) || o.busy_us > 1000000) {
        err = "busy-us must be 0-1000000";
        return nullptr;
    }
    if (const std::string* p = spec.get("file")) o.file = *p;
    if (const std::string* p = spec.get("back"))
        if (!read_file(*p, o.back, err)) return nullptr;
    // Each count makes a key of its own, so get() cannot look them up under one name; the whole
    // list is walked and the counts are kept in the order given.
    for (const auto& kv : spec.args) {
        uint64_t n;
        if (at_count(kv.first, "paperout@", n)) o.paperout.push_back(n);
    }
    return usb::Printer::create(clock, o, f, err);
}

}  // namespace

std::unique_ptr<usb::Device> make_usb_printer_device(Clock& clock, const DeviceSpec& spec,
                                                     const usb::DeviceFaults& f, std::string& err) {
    // Cleared first, so that a reason left by an earlier call is not taken for a refusal when the
    // name matches nothing below.
    err.clear();
    if (spec.name == "printer") return make_printer(clock, spec, f, err);
    if (spec.name == "scanner") {
        if (!check_keys(spec, {"reply", "vid", "pid"}, nullptr, err)) return nullptr;
        usb::ScannerOptions o;
        if (!ids(spec, o.vid, o.pid, err)) return nullptr;
        if (const std::string* p = spec.get("reply"))
            if (!read_file(*p, o.reply, err)) return nullptr;
        return std::make_unique<usb::Scanner>(clock, o, f);
    }
    if (spec.name == "rio") {
        if (!check_keys(spec, {"vid", "pid"}, nullptr, err)) return nullptr;
        usb::RioOptions o;
        if (!ids(spec, o.vid, o.pid, err)) return nullptr;
        return std::make_unique<usb::Rio>(clock, o, f);
    }
    return nullptr;
}

}  // namespace emu
