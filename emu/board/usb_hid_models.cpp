/*
 * Builds the HID kinds of USB device from a spec. For cypress-serial it only checks the keys and
 * passes the spec on; for hid it validates the numbers, loads the report descriptor, creates the
 * function and then queues timed input reports on it. Both file readers return false with a reason
 * in err, and the maker then returns nullptr, which also destroys a device already created.
 */
#include "board/usb_hid_models.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "board/usb_serial.h"
#include "dev/usb/usb_hid.h"

namespace emu {

namespace {

// An empty file counts as success here, so the caller checks the size.
bool read_file(const std::string& path, std::vector<uint8_t>& out, std::string& err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = "cannot read " + path;
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// A reports file: one report a line, "MS HEX-BYTES..." (the virtual time in
// ms, then the report's bytes, identifier first); '#' starts a comment.
bool read_reports(const std::string& path, usb::HidFunction& dev, std::string& err) {
    std::ifstream in(path);
    if (!in) {
        err = "cannot read " + path;
        return false;
    }
    std::string line;
    // Counts every line, blank and comment lines included, so an error names the line an editor
    // shows.
    for (unsigned n = 1; std::getline(in, line); n++) {
        if (const size_t h = line.find('#'); h != std::string::npos) line.resize(h);
        std::istringstream words(line);
        std::string ms;
        if (!(words >> ms)) continue;
        std::vector<uint8_t> report;
        std::string byte;
        // Nine digits at most keep std::stoull below from overflowing, and the digit test keeps it
        // from throwing.
        bool ok = ms.find_first_not_of("0123456789") == std::string::npos && ms.size() <= 9;
        while (ok && words >> byte) {
            // One or two hex digits always fit a byte; "1ff" or "0x1" ends the loop with ok false.
            ok = byte.size() <= 2 && byte.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
            if (ok) report.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
        }
        // A line with a time but no bytes also fails here. Reports from earlier lines are already
        // queued on dev by then, so after a failure the device should not be used.
        if (!ok || report.empty() || report.size() > 1024) {
            err = path + ":" + std::to_string(n) + ": want MS and 1-1024 hex bytes";
            return false;
        }
        // The line "250 01 0a" queues the two bytes 01 0a for 250 ms of virtual time.
        dev.send_input_at(std::stoull(ms), std::move(report));
    }
    return true;
}

}  // namespace

std::unique_ptr<usb::Device> make_usb_hid_device(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                                 std::initializer_list<const char*> common, bool& handled,
                                                 std::string& err) {
    // Becomes true as soon as the name matches, so a later nullptr reads as an error and not as
    // another kind.
    handled = false;
    if (spec.name == "cypress-serial") {
        handled = true;
        // The keys are checked here because make_usb_cypress_device reads the ones it knows and
        // does not reject others.
        for (const auto& [k, v] : spec.args) {
            bool ok = k == "report" || k == "vid" || k == "pid" || usb_serial_far_key(k);
            for (const char* c : common) ok = ok || k == c;
            if (!ok && k.rfind("stall-ep0@req", 0) != 0) {
                err = "unknown key '" + k + "'";
                return nullptr;
            }
        }
        return make_usb_cypress_device(clock, spec, f, err);
    }
    if (spec.name != "hid") return nullptr;
    handled = true;
    for (const auto& [k, v] : spec.args) {
        bool ok = k == "desc" || k == "reports" || k == "out-ep" || k == "vid" || k == "pid" || k == "mps" ||
                  k == "iclass" || k == "isubclass" || k == "iprotocol";
        for (const char* c : common) ok = ok || k == c;
        if (!ok && k.rfind("stall-ep0@req", 0) != 0) {
            err = "unknown key '" + k + "'";
            return nullptr;
        }
    }
    usb::HidOptions o;
    uint64_t vid, pid, mps;
    // mps & (mps - 1) is zero only for a power of two: 64 & 63 is 0, but 48 & 47 is 32. With the
    // bounds that leaves 8, 16, 32 and 64.
    if (!spec.get_number("vid", o.vid, vid) || vid > 0xffff || !spec.get_number("pid", o.pid, pid) || pid > 0xffff ||
        !spec.get_number("mps", 64, mps) || mps < 8 || mps > 64 || (mps & (mps - 1))) {
        err = "vid= and pid= must be 0-0xffff, mps= 8, 16, 32 or 64";
        return nullptr;
    }
    o.vid = static_cast<uint16_t>(vid);
    o.pid = static_cast<uint16_t>(pid);
    uint64_t ic, is, ip;
    // The class defaults to the one HidOptions starts with, subclass and protocol to 0; each must
    // fit the byte it is narrowed to below.
    if (!spec.get_number("iclass", o.iclass, ic) || ic > 0xff || !spec.get_number("isubclass", 0, is) || is > 0xff ||
        !spec.get_number("iprotocol", 0, ip) || ip > 0xff) {
        err = "iclass=, isubclass= and iprotocol= must be 0-0xff";
        return nullptr;
    }
    o.iclass = static_cast<uint8_t>(ic);
    o.subclass = static_cast<uint8_t>(is);
    o.protocol = static_cast<uint8_t>(ip);
    // One mps= value sets the packet size of both directions, even when out-ep is absent.
    o.in_mps = o.out_mps = static_cast<uint16_t>(mps);
    o.out_ep = spec.get("out-ep") != nullptr;
    const std::string* desc = spec.get("desc");
    if (desc == nullptr) {
        err = "hid needs desc=FILE (a report descriptor)";
        return nullptr;
    }
    if (!read_file(*desc, o.report_desc, err)) return nullptr;
    if (o.report_desc.empty() || o.report_desc.size() > 4096) {
        err = *desc + ": a report descriptor of 1-4096 bytes";
        return nullptr;
    }
    // The device has to exist before the reports file is read, since each line is queued on it
    // directly.
    auto dev = std::make_unique<usb::HidFunction>(clock, o, f);
    if (const std::string* r = spec.get("reports"))
        if (!read_reports(*r, *dev, err)) return nullptr;
    return dev;
}

}  // namespace emu
