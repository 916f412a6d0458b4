// The USB keyboard's and mouse's reports, and their report descriptors
// read by a walker of the HID 1.11 item stream written here.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "dev/usb/hid_input.h"

namespace emu::usb {
namespace {

using Bytes = std::vector<uint8_t>;

// One report slot as the descriptor lays it out: pos is the bit offset from the start of the
// report and size its width in bits, so value() can read it without knowing the device.
struct Field {
    uint32_t usage;  // page << 16 | usage
    unsigned pos, size;
    bool relative, constant;
    int32_t lmin, lmax;
};

// The input (main tag 8) or output (9) fields of a descriptor without
// report ids, one per usage, with bit positions.
std::vector<Field> fields(const Bytes& d, unsigned tag_wanted) {
    // Each item starts with a prefix byte holding the data length in bits 0-1, the type in bits
    // 2-3 and the tag in bits 4-7. Global items (type 1) stay in force until replaced; local items
    // (type 2) last only to the next main item (type 0).
    std::vector<Field> out;
    uint32_t page = 0, size = 0, count = 0, umin = 0, umax = 0;
    int32_t lmin = 0, lmax = 0;
    std::vector<uint32_t> usages;
    unsigned pos = 0;
    for (size_t i = 0; i < d.size();) {
        const uint8_t b = d[i];
        // Length code 3 means four data bytes. Prefix 0x26, for example, is tag 2, type 1 with two
        // bytes following.
        const unsigned n = (b & 3) == 3 ? 4 : b & 3;
        EXPECT_LE(i + 1 + n, d.size()) << "item at " << i << " runs past the end";
        uint32_t v = 0;
        for (unsigned k = 0; k < n; k++) v |= uint32_t(d[i + 1 + k]) << (8 * k);
        // Sign extension follows the item's own length, so a one-byte logical minimum of 0x81 is
        // -127.
        const int32_t sv = n == 1 ? int8_t(v) : n == 2 ? int16_t(v) : int32_t(v);
        const unsigned type = (b >> 2) & 3, tag = b >> 4;
        i += 1 + n;
        // A four-byte usage already carries its page in the high half; a shorter one takes the
        // page in force when it is read.
        auto full = [&](uint32_t u) { return n == 4 ? u : page << 16 | u; };
        if (type == 1) {
            if (tag == 0) page = v;
            if (tag == 1) lmin = sv;
            // With a minimum of zero or more, a two-byte maximum is read unsigned, so ff ff is
            // 65535. A one-byte ff still reads as -1, so a maximum of 255 needs two bytes.
            if (tag == 2) lmax = n == 2 && lmin >= 0 ? int32_t(v) : sv;
            if (tag == 7) size = v;
            if (tag == 9) count = v;
        } else if (type == 2) {
            if (tag == 0) usages.push_back(full(v));
            if (tag == 1) umin = full(v);
            if (tag == 2) umax = full(v);
        } else if (type == 0 && (tag == 8 || tag == 9 || tag == 11)) {
            // The page is part of umin, so a range starting at usage 0 of page 7 is 0x70000 and
            // still counts as set.
            if (umin && umax) {
                for (uint32_t u = umin; u <= umax; u++) usages.push_back(u);
            }
            // Input, output and feature reports have separate layouts, so only the wanted tag adds
            // fields and advances pos. The other tags still use up the local items below.
            if (tag == tag_wanted) {
                for (unsigned k = 0; k < count; k++) {
                    const bool var = v & 2;
                    // When there are more slots than usages, the last usage repeats; padding
                    // without a usage gets 0.
                    const uint32_t u = usages.empty() ? 0 : usages[std::min<size_t>(k, usages.size() - 1)];
                    // A variable item gives each slot its own usage. An array's slots all take the
                    // first one, because their contents select the usage at run time.
                    out.push_back({var ? u : (usages.empty() ? 0 : usages[0]), pos + k * size, size, (v & 4) != 0,
                                   (v & 1) != 0, lmin, lmax});
                    if (!var) {
                        out.back().size = size;
                    }
                }
                pos += size * count;
            }
            usages.clear();
            umin = umax = 0;
        } else if (type == 0) {
            // A collection also consumes the usage that names it, which would otherwise be taken
            // as the first usage of the next field.
            usages.clear();
            umin = umax = 0;
        }
    }
    return out;
}

// The result points into f, so the vector must outlive it.
const Field* field(const std::vector<Field>& f, uint32_t usage) {
    for (const Field& x : f)
        if (x.usage == usage && !x.constant) return &x;
    return nullptr;
}

// Bits are gathered lowest first, one at a time, so a field may start inside a byte or straddle
// two.
uint32_t value(const Bytes& r, const Field& f) {
    uint32_t v = 0;
    for (unsigned b = 0; b < f.size; b++)
        if (r[(f.pos + b) / 8] >> ((f.pos + b) % 8) & 1) v |= 1u << b;
    return v;
}

int32_t svalue(const Bytes& r, const Field& f) {
    const uint32_t v = value(r, f);
    // Two's complement at the field's width: 0xf9 in 8 bits is 249 - 256 = -7. The width check
    // keeps the shift below 32.
    return f.size < 32 && (v >> (f.size - 1)) ? int32_t(v) - (1 << f.size) : int32_t(v);
}

TEST(HidKeyboard, BootReportInPressOrder) {
    KeyboardReport k(false);
    EXPECT_TRUE(k.key(0x04, true));
    EXPECT_TRUE(k.key(0x05, true));
    EXPECT_FALSE(k.key(0x04, true)) << "already down";
    EXPECT_TRUE(k.key(0xe1, true));
    // Usage 0xe1 sets modifier bit 1 in byte 0 and takes none of the six key slots.
    EXPECT_EQ(k.report(), (Bytes{0x02, 0, 0x04, 0x05, 0, 0, 0, 0}));
    EXPECT_TRUE(k.key(0x04, false));
    // Releasing the first key moves the later one up, leaving no gap.
    EXPECT_EQ(k.report(), (Bytes{0x02, 0, 0x05, 0, 0, 0, 0, 0}));
    for (uint8_t u = 0x1e; u < 0x24; u++) k.key(u, true);
    EXPECT_EQ(k.report(), (Bytes{0x02, 0, 1, 1, 1, 1, 1, 1})) << "seven keys: roll-over";
    for (uint8_t u = 0x1e; u < 0x24; u++) k.key(u, false);
    EXPECT_TRUE(k.key(0xe1, false));
    EXPECT_FALSE(k.key(0xe1, false));
    // The key held throughout comes back after the roll-over, so the overflow hides held keys
    // without forgetting them.
    EXPECT_EQ(k.report(), (Bytes{0, 0, 0x05, 0, 0, 0, 0, 0}));
}

TEST(HidKeyboard, DescriptorMatchesTheReport) {
    for (bool apple : {false, true}) {
        KeyboardReport k(apple);
        const std::vector<Field> in = fields(k.descriptor(), 8);
        k.key(0xe4, true);  // right control
        k.key(0x29, true);
        k.fn(true);
        const Bytes r = k.report();
        unsigned bits = 0;
        for (const Field& f : in) bits = std::max(bits, f.pos + f.size);
        // Constant padding counts here too, so the descriptor must cover the report to its last
        // bit.
        EXPECT_EQ(bits, r.size() * 8) << apple;
        const Field* rctrl = field(in, 0x0007'00e4);
        ASSERT_NE(rctrl, nullptr);
        EXPECT_EQ(value(r, *rctrl), 1u);
        const Field* fn = field(in, 0x00ff'0003);
        EXPECT_EQ(fn != nullptr, apple);
        if (fn) {
            EXPECT_EQ(value(r, *fn), 1u);
        }
        // The key array: page 7, 8-bit slots from byte 2, up to usage 255.
        unsigned slots = 0;
        for (const Field& f : in)
            if (f.usage == 0x0007'0000 && !f.constant) {
                EXPECT_EQ(f.size, 8u);
                EXPECT_EQ(f.lmax, 255);
                slots++;
            }
        EXPECT_EQ(slots, 6u);
        EXPECT_EQ(r[2], 0x29);
        const std::vector<Field> out = fields(k.descriptor(), 9);
        for (uint32_t led = 1; led <= 3; led++) {
            const Field* f = field(out, 0x0008'0000 | led);
            ASSERT_NE(f, nullptr) << led;
            EXPECT_EQ(f->pos, led - 1);
        }
    }
}

TEST(HidKeyboard, LedsAsTheControllerNumbersThem) {
    // HID bits 0, 1 and 2 become 2, 4 and 1; higher bits are dropped, so 0x18 gives 0.
    const std::pair<uint8_t, unsigned> cases[] = {{0x01, 2}, {0x02, 4}, {0x04, 1}, {0x07, 7}, {0x18, 0}, {0, 0}};
    for (auto [out, pc] : cases) EXPECT_EQ(KeyboardReport::pc_leds(out), pc) << int(out);
}

TEST(HidKeyboard, UsagesByKeyName) {
    const std::pair<const char*, uint8_t> cases[] = {
        {"A", 0x04}, {"Enter", 0x28}, {"LShift", 0xe1}, {"RAlt", 0xe6}, {"KPSlash", 0x54},
        {"Pause", 0x48}, {"Less", 0x64}, {"Up", 0x52}, {"CapsLock", 0x39}, {"Grave", 0x35},
    };
    for (auto [name, usage] : cases) {
        const Ps2Key* k = find_ps2_key(name);
        ASSERT_NE(k, nullptr) << name;
        EXPECT_EQ(hid_usage_of(*k), usage) << name;
    }
    std::map<uint8_t, const char*> seen;
    for (const Ps2Key& k : ps2_keys()) {
        if (k.special == Ps2Key::kFn) continue;  // the Apple keyboard's own bit, no usage
        const uint8_t u = hid_usage_of(k);
        EXPECT_NE(u, 0) << k.name << " has no usage";
        // emplace refuses a usage already taken, and seen[u] then names the key that holds it.
        EXPECT_TRUE(seen.emplace(u, k.name).second) << k.name << " and " << seen[u];
    }
}

// Every shape's report is what its descriptor says, motion by the
// script's conventions (Y up, Z as the PS/2 wheel).
TEST(HidMouse, ShapesAndMotion) {
    struct Case {
        MouseShape shape;
        int dx, dy, dz;
        unsigned buttons;
    };
    // Each motion fits a single report, so one take() must empty the queue. The 16- and 31-button
    // masks press the first and last button.
    const Case cases[] = {
        {{3, false, false, false, 0, 0, false}, 5, -7, 0, 1},
        {{3, true, false, false, 0, 0, false}, -2, 3, 1, 6},
        {{5, true, true, false, 0, 0, false}, 0, 0, -3, 0x1f},
        {{16, false, false, true, 0, 0, false}, 1, 1, 2, 0x8001},
        {{31, true, false, false, 0, 0, false}, 1, 1, 1, 0x40000001},
        {{3, false, false, false, 800, 600, false}, 30, -40, 0, 2},
        {{2, false, false, false, 0, 0, true}, 10, -10, 0, 1},
    };
    for (const Case& c : cases) {
        MouseReport m(c.shape);
        const std::vector<Field> in = fields(m.descriptor(), 8);
        m.input(c.dx, c.dy, c.dz, c.buttons);
        ASSERT_TRUE(m.pending());
        const Bytes r = m.take();
        EXPECT_FALSE(m.pending());
        EXPECT_EQ(r.size(), m.report_size());
        unsigned bits = 0;
        for (const Field& f : in) bits = std::max(bits, f.pos + f.size);
        EXPECT_EQ(bits, r.size() * 8);
        const Field* x = field(in, 0x0001'0030);
        const Field* y = field(in, 0x0001'0031);
        ASSERT_TRUE(x && y);
        const bool abs = c.shape.abs_w || c.shape.pen;
        EXPECT_EQ(x->relative, !abs);
        if (abs) {
            // A new report starts at position 0,0, so the first motion is also the absolute
            // position.
            EXPECT_EQ(svalue(r, *x), c.dx);
            EXPECT_EQ(svalue(r, *y), -c.dy);
            EXPECT_EQ(x->lmax, static_cast<int32_t>(c.shape.abs_w ? c.shape.abs_w : 1024) - 1);
        } else {
            EXPECT_EQ(svalue(r, *x), c.dx);
            EXPECT_EQ(svalue(r, *y), -c.dy) << "HID Y grows downwards";
        }
        if (const Field* w = field(in, 0x0001'0038)) {
            EXPECT_EQ(svalue(r, *w), -c.dz) << "the driver reverses the wheel";
        }
        if (const Field* z = field(in, 0x0001'0032)) {
            // With a wheel present the Z axis stays at 0, as the motion is reported there instead.
            EXPECT_EQ(svalue(r, *z), c.shape.wheel ? 0 : c.dz);
        }
        if (const Field* p = field(in, 0x000c'0238)) {
            EXPECT_EQ(svalue(r, *p), c.dz);
        }
        EXPECT_EQ(field(in, 0x0001'0038) != nullptr, c.shape.wheel);
        EXPECT_EQ(field(in, 0x000c'0238) != nullptr, c.shape.pan);
        if (c.shape.pen) {
            const Field* tip = field(in, 0x000d'0042);
            ASSERT_NE(tip, nullptr);
            EXPECT_EQ(value(r, *tip), 1u);
            // A pen reports button 1 as its tip switch, so the button-page checks below do not
            // apply.
            continue;
        }
        for (unsigned b = 0; b < c.shape.buttons; b++) {
            const Field* f = field(in, 0x0009'0000 | (b + 1));
            ASSERT_NE(f, nullptr) << b;
            EXPECT_EQ(value(r, *f), (c.buttons >> b) & 1) << "button " << b + 1;
        }
        EXPECT_EQ(field(in, 0x0009'0000 | (c.shape.buttons + 1)), nullptr);
    }
}

TEST(HidMouse, LargeMovesSplitAndPositionsClamp) {
    MouseReport rel(MouseShape{});
    rel.input(300, -130, 0, 1);
    std::vector<Bytes> got;
    while (rel.pending()) got.push_back(rel.take());
    // 300 goes out as 127 + 127 + 46 and the inverted 130 as 127 + 3 + 0, with the button repeated
    // in each report.
    EXPECT_EQ(got, (std::vector<Bytes>{{1, 127, 127}, {1, 127, 3}, {1, 46, 0}}));
    MouseShape tab;
    tab.abs_w = 100;
    tab.abs_h = 50;
    MouseReport abs(tab);
    abs.input(250, -80, 0, 0);
    EXPECT_EQ(abs.take(), (Bytes{0, 99, 0, 49, 0}));
    abs.input(-20, 10, 0, 0);
    // Motion continues from the clamped 99,49, giving 99 - 20 = 79 and 49 - 10 = 39. Counting from
    // the unclamped 250 would have left X at 99.
    EXPECT_EQ(abs.take(), (Bytes{0, 79, 0, 39, 0}));
}

}  // namespace
}  // namespace emu::usb
