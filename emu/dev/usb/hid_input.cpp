/*
 * Turns key and pointer state into HID input reports and builds the descriptors that tell the host
 * how to read them. KeyboardReport keeps the keys held and renders a report on demand, while
 * MouseReport turns each motion into finished reports and queues them, oldest out first. A
 * descriptor and its report builder test the same flags in the same order, so a field added to one
 * needs the same place in the other, and for the mouse in report_size() too.
 */
#include "dev/usb/hid_input.h"

#include <algorithm>
#include <cstring>

namespace emu::usb {

namespace {

struct NamedUsage {
    const char* name;
    uint8_t usage;
};

// Keyboard page (0x07) usages of the keys ps2_keys.cpp names.
const NamedUsage kUsages[] = {
    {"A", 0x04},          {"B", 0x05},          {"C", 0x06},         {"D", 0x07},          {"E", 0x08},
    {"F", 0x09},          {"G", 0x0a},          {"H", 0x0b},         {"I", 0x0c},          {"J", 0x0d},
    {"K", 0x0e},          {"L", 0x0f},          {"M", 0x10},         {"N", 0x11},          {"O", 0x12},
    {"P", 0x13},          {"Q", 0x14},          {"R", 0x15},         {"S", 0x16},          {"T", 0x17},
    {"U", 0x18},          {"V", 0x19},          {"W", 0x1a},         {"X", 0x1b},          {"Y", 0x1c},
    {"Z", 0x1d},          {"1", 0x1e},          {"2", 0x1f},         {"3", 0x20},          {"4", 0x21},
    {"5", 0x22},          {"6", 0x23},          {"7", 0x24},         {"8", 0x25},          {"9", 0x26},
    {"0", 0x27},          {"Enter", 0x28},      {"Escape", 0x29},    {"Backspace", 0x2a},  {"Tab", 0x2b},
    {"Space", 0x2c},      {"Minus", 0x2d},      {"Equal", 0x2e},     {"LBracket", 0x2f},   {"RBracket", 0x30},
    {"Backslash", 0x31},  {"Semicolon", 0x33},  {"Apostrophe", 0x34}, {"Grave", 0x35},     {"Comma", 0x36},
    {"Period", 0x37},     {"Slash", 0x38},      {"CapsLock", 0x39},  {"F1", 0x3a},         {"F2", 0x3b},
    {"F3", 0x3c},         {"F4", 0x3d},         {"F5", 0x3e},        {"F6", 0x3f},         {"F7", 0x40},
    {"F8", 0x41},         {"F9", 0x42},         {"F10", 0x43},       {"F11", 0x44},        {"F12", 0x45},
    {"PrintScreen", 0x46}, {"ScrollLock", 0x47}, {"Pause", 0x48},    {"Insert", 0x49},     {"Home", 0x4a},
    {"PageUp", 0x4b},     {"Delete", 0x4c},     {"End", 0x4d},       {"PageDown", 0x4e},   {"Right", 0x4f},
    {"Left", 0x50},       {"Down", 0x51},       {"Up", 0x52},        {"NumLock", 0x53},    {"KPSlash", 0x54},
    {"KPStar", 0x55},     {"KPMinus", 0x56},    {"KPPlus", 0x57},    {"KPEnter", 0x58},    {"KP1", 0x59},
    {"KP2", 0x5a},        {"KP3", 0x5b},        {"KP4", 0x5c},       {"KP5", 0x5d},        {"KP6", 0x5e},
    {"KP7", 0x5f},        {"KP8", 0x60},        {"KP9", 0x61},       {"KP0", 0x62},        {"KPDot", 0x63},
    {"Less", 0x64},       {"Menu", 0x65},       {"SysRq", 0x9a},     {"LCtrl", 0xe0},      {"LShift", 0xe1},
    {"LAlt", 0xe2},       {"LGui", 0xe3},       {"RCtrl", 0xe4},     {"RShift", 0xe5},     {"RAlt", 0xe6},
    {"RGui", 0xe7},
};

void put(std::vector<uint8_t>& d, std::initializer_list<int> bytes) {
    for (int b : bytes) d.push_back(static_cast<uint8_t>(b));
}

// A global or local item with a 16-bit datum.
void put16(std::vector<uint8_t>& d, int prefix, unsigned v) {
    // The low two bits of a HID item prefix give its data size, so 0x24 with 255 becomes 0x26 0xff
    // 0x00.
    put(d, {prefix | 2, static_cast<int>(v & 0xff), static_cast<int>(v >> 8)});
}

// Takes as much of v as one report can carry and leaves the rest in v: 300 yields 127, 127 and
// then 46.
int8_t take8(int& v) {
    const int t = std::clamp(v, -127, 127);
    v -= t;
    return static_cast<int8_t>(t);
}

}  // namespace

// Names match exactly, case included; the 0 for an unknown key is a usage that
// KeyboardReport::key() ignores.
uint8_t hid_usage_of(const Ps2Key& k) {
    for (const NamedUsage& u : kUsages)
        if (std::strcmp(u.name, k.name) == 0) return u.usage;
    return 0;
}

bool KeyboardReport::key(uint8_t usage, bool down) {
    if (usage >= 0xe0 && usage <= 0xe7) {
        // RShift, 0xe5, is bit 5 and so 0x20; modifiers take no key slot.
        const uint8_t bit = static_cast<uint8_t>(1u << (usage - 0xe0));
        const uint8_t before = modifiers_;
        modifiers_ = down ? (modifiers_ | bit) : (modifiers_ & ~bit);
        return modifiers_ != before;
    }
    if (usage == 0) return false;
    auto at = std::find(keys_.begin(), keys_.end(), usage);
    // A press of a held key or a release of one not held changes nothing, which also keeps
    // duplicates out of keys_.
    if (down == (at != keys_.end())) return false;
    if (down) keys_.push_back(usage);
    else keys_.erase(at);
    return true;
}

bool KeyboardReport::fn(bool down) {
    if (!apple_ || fn_ == down) return false;
    fn_ = down;
    return true;
}

std::vector<uint8_t> KeyboardReport::report() const {
    std::vector<uint8_t> r(apple_ ? 9 : 8, 0);
    r[0] = modifiers_;
    // keys_ still holds the surplus keys, so the slots show real usages again once six or fewer
    // are held.
    if (keys_.size() > 6) std::fill(r.begin() + 2, r.begin() + 8, 0x01);  // roll-over
    else std::copy(keys_.begin(), keys_.end(), r.begin() + 2);
    if (apple_) r[8] = fn_ ? 1 : 0;
    return r;
}

std::vector<uint8_t> KeyboardReport::descriptor() const {
    std::vector<uint8_t> d;
    put(d, {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01});  // Generic Desktop Keyboard, application
    put(d, {0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02});
    put(d, {0x95, 0x01, 0x75, 0x08, 0x81, 0x01});  // reserved byte
    put(d, {0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02});  // 5 LEDs
    put(d, {0x95, 0x01, 0x75, 0x03, 0x91, 0x01});
    put(d, {0x95, 0x06, 0x75, 0x08, 0x15, 0x00});
    // Logical limits are signed, so a single byte 0xff would mean -1.
    put16(d, 0x24, 0xff);  // Logical Maximum 255
    // The LED items switched the usage page, so the keyboard page is selected again.
    put(d, {0x05, 0x07, 0x19, 0x00});
    put16(d, 0x28, 0xff);  // Usage Maximum 255
    put(d, {0x81, 0x00});  // the key array
    // One Fn bit and seven padding bits describe the ninth byte, which report() adds under the
    // same flag.
    if (apple_) put(d, {0x05, 0xff, 0x09, 0x03, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02, 0x75, 0x07, 0x81, 0x01});
    put(d, {0xc0});
    return d;
}

unsigned KeyboardReport::pc_leds(uint8_t out) {
    // Num and Caps together, out = 3, give 2 | 4 = 6.
    return ((out & 1) ? 2u : 0u) | ((out & 2) ? 4u : 0u) | ((out & 4) ? 1u : 0u);
}

// Must equal the length of what make() builds: three buttons with a wheel take 1 + 2 + 1 = 4
// bytes.
size_t MouseReport::report_size() const {
    const bool abs = s_.pen || s_.abs_w;
    const unsigned nbuttons = s_.pen ? 2 : s_.buttons;
    return (nbuttons + 7) / 8 + (abs ? 4 : 2) + (s_.wheel ? 1 : 0) + (s_.z ? 1 : 0) + (s_.pan ? 1 : 0);
}

std::vector<uint8_t> MouseReport::descriptor() const {
    std::vector<uint8_t> d;
    const bool abs = s_.pen || s_.abs_w;
    if (s_.pen) {
        put(d, {0x05, 0x0d, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x20, 0xa1, 0x00});  // Digitizer Pen, Stylus
        put(d, {0x09, 0x42, 0x09, 0x44, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x02, 0x81, 0x02});
        put(d, {0x95, 0x06, 0x81, 0x01});
    } else {
        put(d, {0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00});  // Mouse, Pointer
        const int n = static_cast<int>(s_.buttons);
        put(d, {0x05, 0x09, 0x19, 0x01, 0x29, n, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, n, 0x81, 0x02});
        // Pads the buttons to whole bytes: 3 buttons need 5 constant bits, 8 need none.
        if (n % 8) put(d, {0x95, 0x01, 0x75, 8 - n % 8, 0x81, 0x01});
    }
    put(d, {0x05, 0x01});
    if (abs) {
        const unsigned w = s_.abs_w ? s_.abs_w : 1024, h = s_.abs_h ? s_.abs_h : 768;
        put(d, {0x15, 0x00, 0x75, 0x10, 0x95, 0x01, 0x09, 0x30});
        // Size, count and minimum are global items that carry over to Y, so Y adds just its usage
        // and maximum.
        put16(d, 0x24, w - 1);
        put(d, {0x81, 0x02, 0x09, 0x31});
        put16(d, 0x24, h - 1);
        put(d, {0x81, 0x02});
    } else {
        put(d, {0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06});
    }
    if (s_.wheel) put(d, {0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06});
    if (s_.z) put(d, {0x09, 0x32, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06});
    if (s_.pan) {
        // Pan comes last because it leaves the Generic Desktop page that the wheel and Z usages
        // rely on.
        put(d, {0x05, 0x0c});
        put16(d, 0x08, 0x238);  // AC Pan
        put(d, {0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06});
    }
    put(d, {0xc0, 0xc0});
    return d;
}

std::vector<uint8_t> MouseReport::make(int dx, int dy, int dz, unsigned buttons) const {
    std::vector<uint8_t> r;
    const unsigned nbuttons = s_.pen ? 2 : s_.buttons;
    for (unsigned i = 0; i < (nbuttons + 7) / 8; i++) r.push_back(static_cast<uint8_t>(buttons >> (8 * i)));
    if (s_.pen || s_.abs_w) {
        put(r, {x_ & 0xff, x_ >> 8, y_ & 0xff, y_ >> 8});
    } else {
        // Masking keeps the two's complement byte: -5 goes out as 0xfb.
        put(r, {dx & 0xff, dy & 0xff});
    }
    // The script's Z is the PS/2 wheel's; the driver reverses a wheel.
    if (s_.wheel) r.push_back(static_cast<uint8_t>(-dz));
    // dz goes to one axis, the wheel first, then Z, then pan, so a scroll is not reported twice.
    if (s_.z) r.push_back(static_cast<uint8_t>(s_.wheel ? 0 : dz));
    if (s_.pan) r.push_back(static_cast<uint8_t>(s_.wheel || s_.z ? 0 : dz));
    return r;
}

void MouseReport::input(int dx, int dy, int dz, unsigned buttons) {
    const unsigned nbuttons = s_.pen ? 2 : s_.buttons;
    // Three buttons give the mask 7; a shift by 32 would be undefined, hence the first case.
    buttons &= nbuttons >= 32 ? ~0u : (1u << nbuttons) - 1;
    if (s_.pen || s_.abs_w) {
        const int w = static_cast<int>(s_.abs_w ? s_.abs_w : 1024), h = static_cast<int>(s_.abs_h ? s_.abs_h : 768);
        // Relative script moves add up to a position kept on the surface; what goes past an edge
        // is lost.
        x_ = std::clamp(x_ + dx, 0, w - 1);
        y_ = std::clamp(y_ - dy, 0, h - 1);
        // An absolute motion is one report, so a larger dz is cut to 127 rather than split.
        queue_.push_back(make(0, 0, std::clamp(dz, -127, 127), buttons));
        return;
    }
    // HID's Y grows downwards.
    int x = dx, y = -dy, z = dz;
    // The body runs at least once, so a button change without motion is reported too.
    do {
        const int8_t a = take8(x), b = take8(y), c = take8(z);
        queue_.push_back(make(a, b, c, buttons));
    } while (x || y || z);
}

std::vector<uint8_t> MouseReport::take() {
    if (queue_.empty()) return {};
    std::vector<uint8_t> r = std::move(queue_.front());
    queue_.pop_front();
    return r;
}

}  // namespace emu::usb
