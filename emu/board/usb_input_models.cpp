/*
 * Builds a simulated USB keyboard or mouse from a device spec and turns injected key and mouse
 * events into HID input reports. The factory checks the keys, fills the HID options and takes the
 * descriptor from a temporary report object, configured like the one the finished device will
 * hold. Events then enter through the InputTarget methods, pass through that report object and
 * leave by send_input. In the other direction, the host's first poll and its LED reports are
 * stored and announced through the changed callback.
 */
#include "board/usb_input_models.h"

#include <cstdlib>

#include "board/input_script.h"
#include "dev/usb/hid_input.h"
#include "dev/usb/usb_hid.h"

namespace emu {

namespace {

// Common to both: registered as "to usb:PORT" targets while they exist,
// enabled once the host polls the interrupt endpoint.
class InputFunction : public usb::HidFunction, public InputTarget {
public:
    InputFunction(Clock& clock, const usb::HidOptions& o, const usb::DeviceFaults& f, const std::string& name)
        : HidFunction(clock, o, f) {
        // An empty name leaves the function unregistered, so no script line can address it.
        if (!name.empty()) register_input_target(name, this);
    }
    // Runs for unnamed functions too, so unregistering has to accept a target that was never
    // registered.
    ~InputFunction() override { unregister_input_target(this); }
    bool enabled() const override { return polled_; }

protected:
    usb::Reply endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) override {
        if (!polled_) {
            // Set before the callback, so a listener that asks enabled() already gets true. The
            // callback fires once per power cycle, not on each poll.
            polled_ = true;
            if (changed) changed();
        }
        return HidFunction::endpoint_in(ep, buf, room, len);
    }
    void power(bool on) override {
        HidFunction::power(on);
        // Cleared on power on as well as off: the host has to poll again before the target counts
        // as enabled.
        polled_ = false;
    }

private:
    bool polled_ = false;
};

class UsbKeyboard final : public InputFunction {
public:
    UsbKeyboard(Clock& clock, const usb::HidOptions& o, const usb::DeviceFaults& f, const std::string& name, bool apple)
        : InputFunction(clock, o, f, name), report_(apple) {}
    bool takes_keys() const override { return true; }
    void key(const Ps2Key& k, bool down) override {
        // This local changed hides the callback member of the same name. Fn takes its own path
        // instead of going through the usage lookup.
        const bool changed = k.special == Ps2Key::kFn ? report_.fn(down) : report_.key(usb::hid_usage_of(k), down);
        if (changed) send_input(report_.report());
    }
    unsigned leds() const override { return leds_; }

protected:
    void output_report(uint8_t, const std::vector<uint8_t>& data) override {
        // An empty report keeps the previous LED state and wakes nobody.
        if (data.empty()) return;
        leds_ = usb::KeyboardReport::pc_leds(data[0]);
        if (changed) changed();
    }

private:
    usb::KeyboardReport report_;
    unsigned leds_ = 0;
};

class UsbMouse final : public InputFunction {
public:
    UsbMouse(Clock& clock, const usb::HidOptions& o, const usb::DeviceFaults& f, const std::string& name,
             const usb::MouseShape& s)
        : InputFunction(clock, o, f, name), report_(s) {}
    bool takes_mouse() const override { return true; }
    void mouse(int dx, int dy, int dz, unsigned buttons) override {
        // One event can need several reports, so they are taken until none is pending.
        report_.input(dx, dy, dz, buttons);
        while (report_.pending()) send_input(report_.take());
    }

private:
    usb::MouseReport report_;
};

bool parse_number(const std::string& s, unsigned lo, unsigned hi, unsigned& out) {
    // Only plain decimal digits pass, so signs, spaces and hex are refused. Six characters at
    // most, 999999, keeps strtoul from overflowing; out is written only on success.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 6) return false;
    const unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
    if (v < lo || v > hi) return false;
    out = static_cast<unsigned>(v);
    return true;
}

}  // namespace

std::unique_ptr<usb::Device> make_usb_input_device(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                                   std::initializer_list<const char*> common, bool& handled,
                                                   std::string& err) {
    handled = spec.name == "kbd" || spec.name == "mouse";
    if (!handled) return nullptr;
    const bool kbd = spec.name == "kbd";
    for (const auto& [k, v] : spec.args) {
        bool ok = k == "vid" || k == "pid" || k == "bcd";
        if (kbd) ok = ok || k == "apple";
        else ok = ok || k == "buttons" || k == "wheel" || k == "z" || k == "pan" || k == "absolute" || k == "pen";
        for (const char* c : common) ok = ok || k == c;
        // rfind at position 0 is a prefix test; device_faults reads the number behind it.
        if (!ok && k.rfind("stall-ep0@req", 0) != 0) {
            err = "unknown key '" + k + "'";
            return nullptr;
        }
    }
    // Only flags take no value.
    for (const char* flag : {"apple", "wheel", "z", "pan", "pen"})
        if (const std::string* v = spec.get(flag); v && !v->empty()) {
            // Any value is refused, so wheel=1 fails just like wheel=0.
            err = std::string(flag) + " takes no value";
            return nullptr;
        }
    usb::HidOptions o;
    o.subclass = 1;
    o.protocol = kbd ? 1 : 2;
    o.manufacturer = "Sorvik";
    o.product = kbd ? "USB keyboard" : "USB mouse";
    o.pid = kbd ? 0x0003 : 0x0004;
    const bool apple = kbd && spec.get("apple");
    // These replace the defaults before vid= and pid= are read, so explicit ids still win while
    // the Apple report layout stays.
    if (apple) {
        o.vid = 0x05ac;  // Apple: an aluminium keyboard
        o.pid = 0x0220;
        o.manufacturer = "Apple";
        o.product = "Apple Keyboard";
    }
    uint64_t vid, pid, bcd;
    // Checked as 64-bit values: 0x10000 would become 0 in the casts below.
    if (!spec.get_number("vid", o.vid, vid) || vid > 0xffff || !spec.get_number("pid", o.pid, pid) || pid > 0xffff ||
        !spec.get_number("bcd", o.bcd, bcd) || bcd > 0xffff) {
        err = "vid=, pid= and bcd= must be 0-0xffff";
        return nullptr;
    }
    o.vid = static_cast<uint16_t>(vid);
    o.pid = static_cast<uint16_t>(pid);
    o.bcd = static_cast<uint16_t>(bcd);
    // "to usb:PORT" reaches the devices of the first controller.
    std::string name;
    const std::string* bus = spec.get("bus");
    // at=2.1 gives "usb:2.1"; on another controller the name stays empty.
    if (const std::string* at = spec.get("at"); at && (!bus || *bus == "0")) name = "usb:" + *at;

    if (kbd) {
        const usb::KeyboardReport r(apple);
        o.report_desc = r.descriptor();
        // A report of 8 bytes keeps 8-byte packets, one of 9 gets 16.
        o.in_mps = static_cast<uint16_t>(r.report().size() > 8 ? 16 : 8);
        // Without an interrupt OUT endpoint, HID hosts send the LED report over the control pipe.
        o.out_ep = false;
        return std::make_unique<UsbKeyboard>(clock, o, f, name, apple);
    }
    usb::MouseShape s;
    if (const std::string* b = spec.get("buttons"); b && !parse_number(*b, 1, 31, s.buttons)) {
        err = "buttons must be 1-31";
        return nullptr;
    }
    s.wheel = spec.get("wheel") != nullptr;
    s.z = spec.get("z") != nullptr;
    s.pan = spec.get("pan") != nullptr;
    s.pen = spec.get("pen") != nullptr;
    if (const std::string* a = spec.get("absolute")) {
        // 1024x768 splits into 1024 and 768; a second x ends up in the height and fails the digit
        // test.
        const size_t x = a->find('x');
        if (x == std::string::npos || !parse_number(a->substr(0, x), 2, 65535, s.abs_w) ||
            !parse_number(a->substr(x + 1), 2, 65535, s.abs_h)) {
            err = "absolute must be WxH (2-65535 each)";
            return nullptr;
        }
    }
    const usb::MouseReport r(s);
    o.report_desc = r.descriptor();
    o.in_mps = static_cast<uint16_t>(r.report_size() > 8 ? 16 : 8);
    return std::make_unique<UsbMouse>(clock, o, f, name, s);
}

}  // namespace emu
