// The USB keyboard and mouse drivers over their own descriptor walks, fed
// reports directly; the keyboard layer's, mouse layer's and power
// framework's entry points are recorded (linker wraps, by mangled name).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dev/usb/ukbdvar.h"
#include "dev/usb/umsvar.h"
#include "dev/wscons/wsconsio.h"
#include "dev/wscons/wskbdvar.h"
#include "dev/wscons/wsmousevar.h"
#include "sys/errno.h"
#include "tests/host/host_threads.h"

namespace {

// Shared by the wrapped entry points below, which append to it, and joined(), which reads and
// empties it. The Kbd and Mouse constructors clear it too, so two fixtures alive at once would mix
// their records.
std::vector<std::string> events;

// At least two lower-case digits, so a key code below 0x10 keeps its zero: 4 becomes "04".
std::string hex(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02x", v);
    return b;
}

}  // namespace

extern "C" {
// The name after __wrap_ must match the mangled symbol exactly, parameter types included
// (P6device, j, i). If wskbd_input's parameters change, this name has to change with them.
void __wrap__Z11wskbd_inputP6deviceji(device_t, unsigned int type, int value) {
    events.push_back((type == WSCONS_EVENT_KEY_DOWN ? "+" : type == WSCONS_EVENT_KEY_UP ? "-" : "?") + hex(value));
}
// One record for each call, not for each byte, so a test also sees which scan codes were sent
// together.
void __wrap__Z14wskbd_rawinputP6devicePKhi(device_t, const unsigned char* buf, int len) {
    std::string s = "raw";
    for (int i = 0; i < len; i++) s += " " + hex(buf[i]);
    events.push_back(s);
}
// pmf_event_inject has C linkage, hence the plain name. Returning true tells the driver that the
// event was accepted.
bool __wrap_pmf_event_inject(device_t, int event) {
    events.push_back("pmf" + std::to_string(event));
    return true;
}
// The record reads "b<buttons> x,y,z,w f<flags>", with the buttons as a decimal mask: "b4" is bit
// 2 alone, not button 4.
void __wrap__Z13wsmouse_inputP6devicejiiiij(device_t, unsigned int btns, int x, int y, int z, int w, unsigned int flags) {
    events.push_back("b" + std::to_string(btns) + " " + std::to_string(x) + "," + std::to_string(y) + "," +
                     std::to_string(z) + "," + std::to_string(w) + " f" + std::to_string(flags));
}
}

namespace {

using Bytes = std::vector<uint8_t>;

// The boot keyboard's descriptor (HID 1.11 appendix B.1), with an Apple Fn
// field (vendor page 0xff usage 3) after the keys when asked.
Bytes keyboard_desc(bool apple) {
    // Report layout: byte 0 the modifiers, byte 1 constant, bytes 2-7 the key array. The array's
    // maximum is 0xff, which keeps codes such as 0x7f-0x81, used for the volume keys below, in
    // range.
    Bytes d = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
               0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
               0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
               0x75, 0x08, 0x15, 0x00, 0x26, 0xff, 0x00, 0x05, 0x07, 0x19, 0x00, 0x2a, 0xff, 0x00, 0x81, 0x00};
    if (apple) {
        // One bit for Fn and seven of padding, which add a ninth byte to the report. The field
        // goes in ahead of the End Collection item, so it still belongs to the keyboard's
        // collection.
        const Bytes fn = {0x05, 0xff, 0x09, 0x03, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02, 0x75, 0x07, 0x81, 0x01};
        d.insert(d.end(), fn.begin(), fn.end());
    }
    d.push_back(0xc0);
    return d;
}

// A keyboard without a bus: the softc is filled by the driver's own descriptor parser, and reports
// go straight to its interrupt routine. The softc points at device_stub, so both live in the same
// object.
struct Kbd {
    ukbd_softc sc{};
    device device_stub{};
    Bytes desc;
    explicit Kbd(bool apple = false, unsigned flags = 0) : desc(keyboard_desc(apple)) {
        callout_init(&sc.sc_delay, 0);
        EXPECT_EQ(ukbd_parse_desc(&sc, desc.data(), static_cast<int>(desc.size())), nullptr);
        // Added with |= after the parse, so that what the parser found, such as
        // UKBD_FLAG_APPLE_FN, is kept.
        sc.sc_flags |= flags;
        sc.sc_wskbddev = &device_stub;
        events.clear();
    }
    ~Kbd() {
        // A debounced report may still be waiting on the callout. It has to be stopped before it
        // is destroyed, or it could run on a softc that is gone.
        callout_halt(&sc.sc_delay, nullptr);
        callout_destroy(&sc.sc_delay);
    }
    // Builds the 8-byte boot report, with the keys padded by zeros to six slots (more than six are
    // cut). A negative fn leaves out the ninth byte; 0 or 1 adds it, for the descriptor with the
    // Fn field.
    void report(uint8_t mods, Bytes keys, int fn = -1) {
        Bytes r = {mods, 0};
        keys.resize(6);
        r.insert(r.end(), keys.begin(), keys.end());
        if (fn >= 0) r.push_back(static_cast<uint8_t>(fn));
        ukbd_intr(&sc.sc_hdev, r.data(), static_cast<unsigned>(r.size()));
    }
};

// Empties the list as it reads, so each check sees just what came since the one before. An empty
// string means that nothing was recorded.
std::string joined() {
    std::string s;
    for (const std::string& e : events) s += (s.empty() ? "" : " ") + e;
    events.clear();
    return s;
}

// Report sequences and the events they give.
TEST(ukbd_decode, ReportsToEvents) {
    struct Step {
        uint8_t mods;
        Bytes keys;
    };
    // Modifier bit n is key 0xe0 + n: 0x50 has bits 4 and 6, so e4 and e6. Going from {04, 05} to
    // {06, 05} gives "-04 +06", as 05 is in both. Code 1 in the slots is the keyboard's roll-over
    // error, not a key. In the last row pmf8 comes before -04 though both stem from one report,
    // and the volume keys give no release event.
    struct Case {
        const char* what;
        std::vector<Step> steps;
        const char* events;
    } const cases[] = {
        {"A, B, both released", {{0, {0x04}}, {0, {0x04, 0x05}}, {0, {}}}, "+04 +05 -04 -05"},
        {"a held key once", {{0, {0x04}}, {0, {0x04}}, {0, {0x04}}}, "+04"},
        {"releases before presses", {{0, {0x04, 0x05}}, {0, {0x06, 0x05}}}, "+04 +05 -04 +06"},
        {"roll-over ignored, state kept", {{0, {0x04}}, {0, {1, 1, 1, 1, 1, 1}}, {0, {0x04}}, {0, {}}}, "+04 -04"},
        {"modifiers first", {{0x02, {0x04}}, {0x00, {}}}, "+e1 +04 -e1 -04"},
        {"right-hand modifiers", {{0x10, {}}, {0x50, {}}, {0, {}}}, "+e4 +e6 -e4 -e6"},
        {"mute, volume up and down are power events", {{0, {0x7f}}, {0, {0x80, 0x04}}, {0, {0x81}}},
         "pmf9 pmf7 +04 pmf8 -04"},
    };
    // A new keyboard for each case, so keys held at the end of one do not show up as releases in
    // the next.
    for (const Case& c : cases) {
        Kbd k;
        for (const Step& s : c.steps) k.report(s.mods, s.keys);
        EXPECT_EQ(joined(), c.events) << c.what;
    }
}

// The translated code must be the same at press and release. With Fn let go while Alt is still
// held, the first three Alt reports give just +e6 and -e6; a stray e2 there would leave the
// keyboard layer with an unmatched key.
TEST(ukbd_decode, AppleFnKey) {
    Kbd k(true);
    EXPECT_TRUE(k.sc.sc_flags & UKBD_FLAG_APPLE_FN);
    k.report(0, {0x3a}, 1);  // Fn + F1
    k.report(0, {}, 1);
    k.report(0, {0x3a}, 0);  // F1 alone
    k.report(0, {}, 0);
    EXPECT_EQ(joined(), "+d1 -d1 +3a -3a");
    k.report(0x04, {}, 1);  // Fn + left Alt: right Alt
    k.report(0x04, {}, 0);  // Fn up first
    k.report(0x00, {}, 0);
    k.report(0x04, {}, 0);  // left Alt alone
    k.report(0x00, {}, 0);
    EXPECT_EQ(joined(), "+e6 -e6 +e2 -e2");
}

// A release and a new press of the same key within 20 ms are one bounce.
TEST(ukbd_decode, DebounceQuirk) {
    Kbd k(false, UKBD_FLAG_DEBOUNCE);
    k.report(0, {0x04});
    EXPECT_EQ(joined(), "") << "decoded after 20 ms";
    host::clock_advance(2);
    EXPECT_EQ(joined(), "+04");
    // The release has waited for 1 when the press arrives, so once the delay is over the key is
    // down as before and neither event is given. The release further down is left alone for 3 and
    // does come through.
    k.report(0, {});
    host::clock_advance(1);
    k.report(0, {0x04});
    host::clock_advance(3);
    EXPECT_EQ(joined(), "");
    k.report(0, {});
    host::clock_advance(3);
    EXPECT_EQ(joined(), "-04");
}

TEST(ukbd_decode, RawModeScanCodes) {
    Kbd k;
    // The same field that WSKBDIO_SETMODE sets. A release code is the press code with 0x80 added
    // (1d to 9d, 45 to c5), while the prefixes e0 and e1 stay as they are. Right Control and A
    // arrive in one report and leave in one call, "e0 1d 1e".
    k.sc.sc_rawkbd = 1;
    k.report(0, {0x48});  // Pause
    k.report(0, {});
    k.report(0x10, {0x04});  // right Control and A
    k.report(0, {});
    EXPECT_EQ(joined(), "raw e1 1d 45 raw e1 9d c5 raw e0 1d 1e raw e0 9d 9e");
}

// Reports shorter than the descriptor's read as zeros past their end.
TEST(ukbd_decode, ShortReports) {
    Kbd k;
    const uint8_t r[3] = {0x02, 0, 0x04};
    ukbd_intr(&k.sc.sc_hdev, const_cast<uint8_t*>(r), 3);
    // With a length of 1 just the modifier byte counts: shift stays down, and the key slot reads
    // as zero although r still holds 04 there, so A is released.
    ukbd_intr(&k.sc.sc_hdev, const_cast<uint8_t*>(r), 1);
    EXPECT_EQ(joined(), "+e1 +04 -04");
}

// Modifier bits that do not fill one byte from bit 0 are read one by one.
TEST(ukbd_decode, ModifiersAnywhere) {
    // 4 constant bits, the 8 modifiers across two bytes, 4 constant bits,
    // the key array.
    const Bytes d = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x75, 0x04, 0x95, 0x01, 0x81, 0x01, 0x05, 0x07,
                     0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,
                     0x75, 0x04, 0x95, 0x01, 0x81, 0x01, 0x95, 0x06, 0x75, 0x08, 0x19, 0x00, 0x29, 0x65,
                     0x81, 0x00, 0xc0};
    // Set up by hand because Kbd parses its own fixed descriptor. The modifiers take bits 4-11 and
    // the padding after them ends at bit 16, which puts the key array on a byte boundary, as the
    // parser demands.
    ukbd_softc sc{};
    device stub{};
    callout_init(&sc.sc_delay, 0);
    ASSERT_EQ(ukbd_parse_desc(&sc, d.data(), static_cast<int>(d.size())), nullptr);
    sc.sc_wskbddev = &stub;
    events.clear();
    uint8_t r[8] = {0x20, 0x00, 0x04};  // left shift (bit 5 of the report: modifier 1), A
    ukbd_intr(&sc.sc_hdev, r, sizeof r);
    // Byte 2 still holds 04, so A stays down and gives no event; the modifiers alone change.
    r[0] = 0x00;
    r[1] = 0x08;  // right GUI (bit 11: modifier 7)
    ukbd_intr(&sc.sc_hdev, r, sizeof r);
    EXPECT_EQ(joined(), "+e1 +04 -e1 +e7");
    callout_destroy(&sc.sc_delay);
}

TEST(ukbd_attach, DescriptorsRefused) {
    // Each row breaks one rule: 2-bit modifiers, nine of them (e0-e8), 16-bit key codes, a key
    // array starting at bit 4, and a second Input item for keys. The parser returns null on
    // success and otherwise the reason, compared to the last character, so the newline in the
    // final row matters.
    struct Case {
        Bytes desc;
        const char* why;
    } const cases[] = {
        {{0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x75, 0x02, 0x95, 0x08, 0x81, 0x02}, "bad modifier size"},
        {{0x05, 0x07, 0x19, 0xe0, 0x29, 0xe8, 0x75, 0x01, 0x95, 0x09, 0x81, 0x02}, "too many modifier keys"},
        {{0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x75, 0x10, 0x95, 0x06, 0x81, 0x00}, "key code size != 8"},
        {{0x75, 0x04, 0x95, 0x01, 0x81, 0x01, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x75, 0x08, 0x95, 0x06, 0x81,
          0x00},
         "key codes not on byte boundary"},
        {{0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x75, 0x08, 0x95, 0x06, 0x81, 0x00, 0x81, 0x00},
         "multiple key code arrays\n"},
    };
    for (const Case& c : cases) {
        ukbd_softc sc{};
        const char* why = ukbd_parse_desc(&sc, c.desc.data(), static_cast<int>(c.desc.size()));
        ASSERT_NE(why, nullptr) << c.why;
        EXPECT_STREQ(why, c.why);
    }
}

// The LED report: the boot keyboard's one byte; a keyboard whose LEDs sit
// past the first byte gets a report long enough to carry them.
TEST(ukbd_leds, OutputReport) {
    Kbd k;
    uint8_t buf[UKBD_LEDBYTES];
    const std::pair<int, int> boot[] = {{WSKBD_LED_NUM, 0x01}, {WSKBD_LED_CAPS, 0x02}, {WSKBD_LED_SCROLL, 0x04},
                                        {WSKBD_LED_COMPOSE, 0x08}, {0xf, 0x0f}, {0, 0}};
    // The bit in the report comes from the LED's place in the descriptor: usages 1-5 from bit 0
    // up, so Num Lock is 0x01 and Caps Lock 0x02. The return value is the report's length in
    // bytes.
    for (auto [leds, byte] : boot) {
        ASSERT_EQ(ukbd_leds_report(&k.sc, leds, buf), 1);
        EXPECT_EQ(buf[0], byte) << leds;
    }
    // 8 constant output bits, then Num, Caps and Scroll Lock at bits 8-10.
    const Bytes late = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x75, 0x08,
                        0x95, 0x06, 0x81, 0x00, 0x75, 0x08, 0x95, 0x01, 0x91, 0x01, 0x05, 0x08, 0x19, 0x01,
                        0x29, 0x03, 0x75, 0x01, 0x95, 0x03, 0x91, 0x02, 0x95, 0x05, 0x91, 0x01, 0xc0};
    ukbd_softc sc{};
    ASSERT_EQ(ukbd_parse_desc(&sc, late.data(), static_cast<int>(late.size())), nullptr);
    // Caps Lock is at bit 9 and Scroll Lock at bit 10, which are bits 1 and 2 of the second byte:
    // 0x02 + 0x04 = 0x06. The constant first byte is sent as zero.
    ASSERT_EQ(ukbd_leds_report(&sc, WSKBD_LED_CAPS | WSKBD_LED_SCROLL, buf), 2);
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(buf[1], 0x06);
}

TEST(ukbd_ioctl, TypeLedsAndMode) {
    Kbd k;
    int v = 0;
    EXPECT_EQ(ukbd_accessops.ioctl(&k.sc, WSKBDIO_GTYPE, &v, 0, nullptr), 0);
    EXPECT_EQ(v, 5) << "a USB keyboard";
    k.sc.sc_leds = WSKBD_LED_CAPS;
    EXPECT_EQ(ukbd_accessops.ioctl(&k.sc, WSKBDIO_GETLEDS, &v, 0, nullptr), 0);
    EXPECT_EQ(v, WSKBD_LED_CAPS);
    v = WSKBD_RAW;
    EXPECT_EQ(ukbd_accessops.ioctl(&k.sc, WSKBDIO_SETMODE, &v, 0, nullptr), 0);
    EXPECT_EQ(k.sc.sc_rawkbd, 1);
    v = 0;
    EXPECT_EQ(ukbd_accessops.ioctl(&k.sc, WSKBDIO_SETMODE, &v, 0, nullptr), 0);
    EXPECT_EQ(k.sc.sc_rawkbd, 0);
    EXPECT_EQ(ukbd_accessops.ioctl(&k.sc, WSKBDIO_BELL, &v, 0, nullptr), EPASSTHROUGH);
    // Both flags are set by hand, so enable fails before it would need a real device. The enabled
    // flag is still set for the second call, which shows that a dying keyboard is reported ahead
    // of a busy one.
    k.sc.sc_flags |= UKBD_FLAG_ENABLED;
    EXPECT_EQ(ukbd_accessops.enable(&k.sc, 1), EBUSY);
    k.sc.sc_dying = 1;
    EXPECT_EQ(ukbd_accessops.enable(&k.sc, 1), EIO);
}

// ---- The mouse.

struct Mouse {
    ums_softc sc{};
    device device_stub{};
    explicit Mouse(const Bytes& desc, unsigned flags = 0) {
        // Set before the fields are located, unlike in Kbd: finding a wheel flips UMS_REVZ, so a
        // quirk given beforehand cancels it. Adding the flag afterwards would change nothing, and
        // the wheel would stay reversed.
        sc.sc_flags = flags;
        unsigned bad = 0;
        EXPECT_EQ(ums_locate_fields(&sc, desc.data(), static_cast<int>(desc.size()), 0, 0, &bad), nullptr);
        sc.sc_wsmousedev = &device_stub;
        events.clear();
    }
    void report(Bytes r) { ums_intr(&sc.sc_hdev, r.data(), static_cast<unsigned>(r.size())); }
};

// A relative mouse: 3 buttons, X, Y, then the given 8-bit relative axes.
Bytes mouse_desc(std::initializer_list<Bytes> axes) {
    // Byte 0 holds three buttons and five bits of padding, byte 1 is X and byte 2 is Y. The extra
    // axes follow from byte 3 in the order given.
    Bytes d = {0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
               0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01,
               0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06};
    for (const Bytes& a : axes) {
        d.insert(d.end(), a.begin(), a.end());
        // The caller's bytes name just the usage; this makes it a signed 8-bit relative field,
        // -127 to 127.
        const Bytes field = {0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06};
        d.insert(d.end(), field.begin(), field.end());
    }
    // Two collections are open, the pointer's physical one inside the mouse's application one, and
    // each needs its end.
    d.push_back(0xc0);
    d.push_back(0xc0);
    return d;
}

const Bytes kWheel = {0x05, 0x01, 0x09, 0x38};
const Bytes kZ = {0x05, 0x01, 0x09, 0x32};
// Pan is on the consumer page, and its usage 0x0238 needs two bytes, low byte first, hence the
// item 0x0a in place of 0x09.
const Bytes kPan = {0x05, 0x0c, 0x0a, 0x38, 0x02};

TEST(ums_intr, ButtonsSwapAndMotion) {
    // HID buttons 2 and 3 change places on the way out: 0x02 becomes b4 and 0x04 becomes b2. Five
    // reports give four events, as the repeated one has neither motion nor a button change. In the
    // last, 0xfd is -3 and comes out as y = 3, together with the button's release.
    Mouse m(mouse_desc({kWheel}));
    EXPECT_EQ(m.sc.nbuttons, 3);
    EXPECT_EQ(m.sc.sc_flags & (UMS_Z | UMS_W | UMS_REVZ), static_cast<unsigned>(UMS_Z | UMS_REVZ));
    m.report({0x01, 0, 0, 0});  // left
    m.report({0x02, 0, 0, 0});  // HID button 2, the right
    m.report({0x04, 0, 0, 0});  // HID button 3, the middle
    m.report({0x04, 0, 0, 0});  // nothing new
    m.report({0x00, 5, 0xfd, 0});  // right 5, down 3 (HID Y grows downwards)
    EXPECT_EQ(joined(), "b1 0,0,0,0 f0 b4 0,0,0,0 f0 b2 0,0,0,0 f0 b0 5,3,0,0 f0");
}

// The wheel is z, reversed; a Z axis or pan beside it is w.
TEST(ums_intr, WheelReversalAndSecondAxis) {
    // Case must stay an aggregate: brace initialization then keeps the arrays behind the axes
    // lists alive as long as cases. With a constructor copying the list, they would be gone before
    // the loop.
    struct Case {
        std::initializer_list<Bytes> axes;
        Bytes report;
        const char* event;
    } const cases[] = {
        {{kWheel}, {0, 0, 0, 0x01}, "b0 0,0,-1,0 f0"},
        {{kWheel, kZ}, {0, 0, 0, 0x01, 0x02}, "b0 0,0,-1,2 f0"},
        {{kWheel, kPan}, {0, 0, 0, 0xff, 0x03}, "b0 0,0,1,3 f0"},
        {{kZ}, {0, 0, 0, 0x01}, "b0 0,0,1,0 f0"},
        {{kPan}, {0, 0, 0, 0xfe}, "b0 0,0,-2,0 f0"},
    };
    // The reversal belongs to the wheel, not to z: 0xff (-1) on the wheel gives 1, but a lone pan,
    // which also lands in z, passes 0xfe as -2. The second axis in w keeps its sign.
    for (const Case& c : cases) {
        Mouse m(mouse_desc(c.axes));
        m.report(c.report);
        EXPECT_EQ(joined(), c.event) << c.event;
    }
    // The reverse-Z quirk turns a wheel back.
    Mouse q(mouse_desc({kWheel}), UMS_REVZ);
    q.report({0, 0, 0, 0x01});
    EXPECT_EQ(joined(), "b0 0,0,1,0 f0");
}

TEST(ums_ioctl, TypeAndEnable) {
    Mouse m(mouse_desc({}));
    unsigned v = 0;
    EXPECT_EQ(ums_accessops.ioctl(&m.sc, 0x40045720UL, &v, 0, nullptr), 0);
    EXPECT_EQ(v, 3u) << "a USB mouse";
    // The type follows the flag at the time of the call, so setting it on a mouse already parsed
    // is enough to change the answer.
    m.sc.sc_flags |= UMS_ABS;
    EXPECT_EQ(ums_accessops.ioctl(&m.sc, 0x40045720UL, &v, 0, nullptr), 0);
    EXPECT_EQ(v, 6u) << "a pointing panel";
    EXPECT_EQ(ums_accessops.ioctl(&m.sc, 0x40045721UL, &v, 0, nullptr), EPASSTHROUGH);
    m.sc.sc_enabled = 1;
    EXPECT_EQ(ums_accessops.enable(&m.sc), EBUSY) << "a second enable";
    m.sc.sc_dying = 1;
    EXPECT_EQ(ums_accessops.enable(&m.sc), EIO);
}

TEST(ums_intr, AbsolutePointer) {
    // One button with seven bits of padding, then X and Y as 16-bit absolute values from 0 to
    // 1023, five bytes in all.
    const Bytes d = {0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01,
                     0x29, 0x01, 0x15, 0x00, 0x25, 0x01, 0x95, 0x01, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01,
                     0x75, 0x07, 0x81, 0x01, 0x05, 0x01, 0x15, 0x00, 0x26, 0xff, 0x03, 0x75, 0x10, 0x95,
                     0x02, 0x09, 0x30, 0x09, 0x31, 0x81, 0x02, 0xc0, 0xc0};
    Mouse m(d);
    EXPECT_TRUE(m.sc.sc_flags & UMS_ABS);
    EXPECT_EQ(m.sc.nbuttons, 1);
    // The coordinates are low byte first: 0x20, 0x01 is 0x0120 = 288. Y is not negated as relative
    // motion is, and the flags are 3 where a relative mouse gives 0.
    m.report({0x01, 0x10, 0x00, 0x20, 0x01});
    EXPECT_EQ(joined(), "b1 16,288,0,0 f3");
}

}  // namespace
