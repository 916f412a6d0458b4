// The PC keyboard driver on the host over a recording port layer with a
// keyboard model behind it and a recording keyboard layer: scan-code set
// choice, set-2 translation and set-1 decoding with their prefixes, raw
// mode, LEDs, requests, enable and disable, probe, attach and the console.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "tests/host/host_kernel.h"

#include "dev/pckbport/pckbdvar.h"
#include "dev/pckbport/tests/pckbport_fake.h"
#include "dev/wscons/wsconsio.h"
#include "dev/wscons/wsdisplay_ioctl.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/systm.h"

extern struct cfdriver pckbd_cd;

namespace {

using fake::KeyEvent;
constexpr unsigned UP = WSCONS_EVENT_KEY_UP;
constexpr unsigned DOWN = WSCONS_EVENT_KEY_DOWN;
using Bytes = std::vector<std::vector<uint8_t>>;

// The poll field is what tells two paths apart: a bell from the ioctl arrives with 0, one from the
// console with 1.
struct BellCall {
    void* arg;
    unsigned pitch, period, volume;
    int poll;
};
// At file scope because the driver's hook is a plain function pointer, so bell_fn cannot reach the
// fixture. SetUp empties it.
std::vector<BellCall> bells;
void bell_fn(void* arg, unsigned pitch, unsigned period, unsigned volume, int poll) {
    bells.push_back({arg, pitch, period, volume, poll});
}

// Never rings. It only supplies a second function address for the hook comparisons.
void other_bell_fn(void*, unsigned, unsigned, unsigned, int) {}

// gtest builds a new fixture object for each test, so the port, the keyboard model and the softc
// start fresh. The driver's console record, its bell hook, cn_tab, boothowto and the fake layers'
// records are globals, and SetUp and TearDown have to put those right.
class pckbd : public ::testing::Test {
protected:
    // Its address serves as the port tag, so each driver call in a test ends up recorded in this
    // object.
    fake::Port port;
    fake::Keyboard kbd;
    struct device dev {};
    struct pckbd_softc sc {};
    struct cfdata cf {};
    // The locator a keyboard is configured with. -1 names no slot, and the probe then accepts slot
    // 0 but not slot 1.
    int loc[1] = {-1};
    struct consdev* saved_cn_tab = nullptr;
    int saved_boothowto = 0;

    void SetUp() override {
        fake::reset();
        bells.clear();
        // A record left marked as console would make a later attach on the same tag and slot adopt
        // it in place of its own state.
        pckbd_consdata = {};
        // The first hookup wins, so a routine left over from another test would keep this one's
        // from being installed, with an argument pointing at a local that is gone.
        pckbd_bell_fn = nullptr;
        pckbd_bell_fn_arg = nullptr;
        // Captures the fixture and reads kbd at each command, so a test can change kbd.failing or
        // kbd.reset_answer halfway and the next command sees it.
        port.device[0] = [this](const fake::Cmd& c) { return kbd.answer(c); };
        strcpy(dev.dv_xname, "pckbd0");
        dev.dv_cfdriver = &pckbd_cd;
        dev.dv_private = &sc;
        cf.cf_loc = loc;
        saved_cn_tab = cn_tab;
        // Driver messages now go to the capture console. Taking the text right after drops
        // anything printed earlier, so a test compares only its own output.
        cn_tab = &host::capture_cons;
        saved_boothowto = boothowto;
        (void)host::console_take();
    }
    void TearDown() override {
        cn_tab = saved_cn_tab;
        boothowto = saved_boothowto;
        pckbd_consdata = {};
        EXPECT_EQ(fake::wrong_device, 0) << "keys went to another device than the keyboard layer's";
    }

    // An attached, opened keyboard whose controller translates as `xt`
    // says (1 yes, -1 impossible: set 2 is translated here).
    void attach(int xt) {
        port.xt = xt;
        struct pckbport_attach_args pa = {port.tag(), PCKBPORT_KBD_SLOT};
        pckbdattach(nullptr, &dev, &pa);
        // No keyboard layer attaches here, so the device is put in by hand. Without it the driver
        // drops input instead of reporting keys.
        sc.sc_wskbddev = &fake::kbd_layer;
        // ASSERT returns from this helper only, and the calling test carries on after a failure
        // here.
        ASSERT_EQ(pckbd_enable(&sc, 1), 0);
        // The scan-set, disable and enable commands of the setup are forgotten, so port.cmds[0] is
        // the first command the test itself causes.
        port.cmds.clear();
        fake::keys.clear();
        (void)host::console_take();
    }
    // Decoding as a fresh keyboard has it.
    void clear_state() {
        // t_lastchar matters as much as the prefixes, because a press equal to the last one is
        // taken for a repeat. The set-1 case "a, b, a" ends with 0x1e down, and the next case
        // expects a press of 0x1e, which would otherwise be swallowed.
        struct pckbd_internal* id = sc.id;
        id->t_lastchar = id->t_extended0 = id->t_extended1 = id->t_releasing = 0;
        fake::keys.clear();
        fake::raw.clear();
    }
    // Goes through the handler that attach registered, as interrupt input does, so it may be
    // called only after an attach.
    void feed(const std::vector<int>& bytes) {
        for (int b : bytes) port.handler[0](port.handler_arg[0], b);
    }
};

struct DecodeCase {
    const char* what;
    std::vector<int> bytes;
    std::vector<KeyEvent> events;
};

// Set 2 translated in software: release prefix, extended keys, pause,
// the keyboard's own repeats and codes without a set-1 key.
TEST_F(pckbd, set2_codes_become_set1_keys) {
    attach(-1);
    ASSERT_EQ(sc.id->t_translating, 0);
    // An event's value is the set-1 code, with 0x80 added for extended keys; a release shows in
    // the type, not in the value. For 0xe0 0xf0 0x75, 0xe0 marks the key extended, 0xf0 marks a
    // release, and 0x75 translates to 0x48, giving UP with 0x48 | 0x80 = 0xc8. Codes without a
    // translation come out as 0x7f, the value pause also has, or as 0xff after 0xe0.
    const DecodeCase cases[] = {
        {"up arrow released", {0xe0, 0xf0, 0x75}, {{UP, 0xc8}}},
        {"up arrow", {0xe0, 0x75, 0xe0, 0xf0, 0x75}, {{DOWN, 0xc8}, {UP, 0xc8}}},
        {"a", {0x1c, 0xf0, 0x1c}, {{DOWN, 0x1e}, {UP, 0x1e}}},
        {"a held", {0x1c, 0x1c, 0x1c, 0xf0, 0x1c}, {{DOWN, 0x1e}, {UP, 0x1e}}},
        {"a twice", {0x1c, 0xf0, 0x1c, 0x1c, 0xf0, 0x1c}, {{DOWN, 0x1e}, {UP, 0x1e}, {DOWN, 0x1e}, {UP, 0x1e}}},
        {"pause", {0xe1, 0x14, 0x77, 0xe1, 0xf0, 0x14, 0xf0, 0x77}, {{DOWN, 0x7f}, {UP, 0x7f}}},
        {"F7", {0x83}, {{DOWN, 0x41}}},
        {"keypad slash", {0xe0, 0x4a}, {{DOWN, 0xb5}}},
        {"menu: extended by the table", {0xe0, 0x2f}, {{DOWN, 0xdd}}},
        {"extended by the plain table", {0x90}, {{DOWN, 0xdb}}},
        // Set 2's fake shift has no extended entry: a key 0xff, which no
        // layout binds, ahead of print screen.
        {"print screen with fake shift", {0xe0, 0x12, 0xe0, 0x7c}, {{DOWN, 0xff}, {DOWN, 0xb7}}},
        {"no set-1 key", {0x60}, {{DOWN, 0x7f}}},
        {"beyond the table", {0x9b}, {{DOWN, 0x7f}}},
        {"no extended key", {0xe0, 0x10}, {{DOWN, 0xff}}},
        {"extended beyond the table", {0xe0, 0x80}, {{DOWN, 0xff}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_state();
        feed(c.bytes);
        EXPECT_EQ(fake::keys, c.events);
        // Each sequence ends on a complete key, so all three flags must be back to zero. One left
        // set would change the meaning of the next key's first byte.
        EXPECT_EQ(sc.id->t_extended0 | sc.id->t_extended1 | sc.id->t_releasing, 0) << "state left behind";
    }
}

// Every key of the 101/102-key keyboard, pressed and released in set 2,
// against the published set-1 codes.  The tables have no entry for the
// 102nd key (0x61) nor for the Windows keys (0xe0 0x1f, 0xe0 0x27): those
// come out as key 0x7f or 0xff and are left out here.
TEST_F(pckbd, set2_keyboard_matches_the_set1_codes) {
    attach(-1);
    // Pairs for keys sent without a prefix. The first one feeds 0x1c 0xf0 0x1c and expects 0x1e
    // down, then 0x1e up.
    const struct {
        uint8_t set2, set1;
    } plain[] = {
        {0x1c, 0x1e}, {0x32, 0x30}, {0x21, 0x2e}, {0x23, 0x20}, {0x24, 0x12}, {0x2b, 0x21}, {0x34, 0x22},
        {0x33, 0x23}, {0x43, 0x17}, {0x3b, 0x24}, {0x42, 0x25}, {0x4b, 0x26}, {0x3a, 0x32}, {0x31, 0x31},
        {0x44, 0x18}, {0x4d, 0x19}, {0x15, 0x10}, {0x2d, 0x13}, {0x1b, 0x1f}, {0x2c, 0x14}, {0x3c, 0x16},
        {0x2a, 0x2f}, {0x1d, 0x11}, {0x22, 0x2d}, {0x35, 0x15}, {0x1a, 0x2c},  // A-Z
        {0x16, 0x02}, {0x1e, 0x03}, {0x26, 0x04}, {0x25, 0x05}, {0x2e, 0x06}, {0x36, 0x07}, {0x3d, 0x08},
        {0x3e, 0x09}, {0x46, 0x0a}, {0x45, 0x0b},  // 1-0
        {0x76, 0x01}, {0x0e, 0x29}, {0x4e, 0x0c}, {0x55, 0x0d}, {0x66, 0x0e}, {0x0d, 0x0f}, {0x54, 0x1a},
        {0x5b, 0x1b}, {0x5a, 0x1c}, {0x14, 0x1d}, {0x4c, 0x27}, {0x52, 0x28}, {0x12, 0x2a}, {0x5d, 0x2b},
        {0x41, 0x33}, {0x49, 0x34}, {0x4a, 0x35}, {0x59, 0x36}, {0x7c, 0x37}, {0x11, 0x38}, {0x29, 0x39},
        {0x58, 0x3a},
        {0x05, 0x3b}, {0x06, 0x3c}, {0x04, 0x3d}, {0x0c, 0x3e}, {0x03, 0x3f}, {0x0b, 0x40}, {0x83, 0x41},
        {0x0a, 0x42}, {0x01, 0x43}, {0x09, 0x44}, {0x78, 0x57}, {0x07, 0x58},  // F1-F12
        {0x77, 0x45}, {0x7e, 0x46}, {0x6c, 0x47}, {0x75, 0x48}, {0x7d, 0x49}, {0x7b, 0x4a}, {0x6b, 0x4b},
        {0x73, 0x4c}, {0x74, 0x4d}, {0x79, 0x4e}, {0x69, 0x4f}, {0x72, 0x50}, {0x7a, 0x51}, {0x70, 0x52},
        {0x71, 0x53},  // keypad
    };
    for (const auto& k : plain) {
        SCOPED_TRACE(k.set2);
        clear_state();
        // Press and release go in together, so a release that fails to match its press shows up in
        // the same comparison.
        feed({k.set2, 0xf0, k.set2});
        EXPECT_EQ(fake::keys, (std::vector<KeyEvent>{{DOWN, k.set1}, {UP, k.set1}}));
    }
    // The set-1 column holds the code without its extended bit, which the loop adds: 0x75 pairs
    // with 0x48 and is expected as key 0xc8.
    const struct {
        uint8_t set2, set1;
    } extended[] = {
        {0x11, 0x38}, {0x14, 0x1d}, {0x4a, 0x35}, {0x5a, 0x1c}, {0x69, 0x4f}, {0x6b, 0x4b}, {0x6c, 0x47},
        {0x70, 0x52}, {0x71, 0x53}, {0x72, 0x50}, {0x74, 0x4d}, {0x75, 0x48}, {0x7a, 0x51}, {0x7c, 0x37},
        {0x7d, 0x49}, {0x7e, 0x46}, {0x2f, 0x5d},
    };
    for (const auto& k : extended) {
        SCOPED_TRACE(k.set2);
        clear_state();
        // The release repeats 0xe0 ahead of 0xf0, since the extended mark lasts for one key only.
        feed({0xe0, k.set2, 0xe0, 0xf0, k.set2});
        const int key = 0x80 | k.set1;
        EXPECT_EQ(fake::keys, (std::vector<KeyEvent>{{DOWN, key}, {UP, key}}));
    }
}

// Set 1 from the controller: fake shifts, pause, repeats.
TEST_F(pckbd, set1_codes_decode_with_their_prefixes) {
    attach(1);
    ASSERT_EQ(sc.id->t_translating, 1);
    // In set 1 a release is the press code with bit 7 set: 0x9e releases 0x1e. Shift codes after
    // 0xe0 (0x2a, 0x36, 0xaa) are fakes and yield no event, while a bare 0x2a is the real left
    // shift. A pause sequence that breaks off is abandoned, and the byte that broke it decodes as
    // an ordinary key.
    const DecodeCase cases[] = {
        {"print screen", {0xe0, 0x2a, 0xe0, 0x37}, {{DOWN, 0xb7}}},
        {"print screen released", {0xe0, 0xb7, 0xe0, 0xaa}, {{UP, 0xb7}}},
        {"right shift faked", {0xe0, 0x36, 0xe0, 0x48}, {{DOWN, 0xc8}}},
        {"pause", {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5}, {{DOWN, 0x7f}, {UP, 0x7f}}},
        {"a held", {0x1e, 0x1e, 0x1e, 0x9e}, {{DOWN, 0x1e}, {UP, 0x1e}}},
        {"a, b, a", {0x1e, 0x30, 0x1e}, {{DOWN, 0x1e}, {DOWN, 0x30}, {DOWN, 0x1e}}},
        {"pause broken off", {0xe1, 0x1e}, {{DOWN, 0x1e}}},
        {"pause broken after its first code", {0xe1, 0x1d, 0x1e}, {{DOWN, 0x1e}}},
        {"left shift", {0x2a, 0xaa}, {{DOWN, 0x2a}, {UP, 0x2a}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_state();
        feed(c.bytes);
        EXPECT_EQ(fake::keys, c.events);
    }
}

// Raw mode hands on every translated byte, prefixes included, and no
// events; leaving it, decoding starts clean.
TEST_F(pckbd, raw_mode_hands_on_translated_bytes) {
    // In the first case twelve bytes become ten, because each 0xf0 is folded into the code after
    // it: 0xf0 0x75 turns into 0x48 | 0x80 = 0xc8, and 0xf0 0x1c into 0x9e. The prefixes 0xe0 and
    // 0xe1 pass unchanged, and the untranslatable 0x60 comes out as 0xff. In the second case the
    // controller has translated already, so the bytes, fake shift included, go through as they
    // are.
    const struct {
        int xt;
        std::vector<int> in;
        std::vector<uint8_t> out;
    } cases[] = {
        {-1,
         {0xe0, 0xf0, 0x75, 0x1c, 0xf0, 0x1c, 0xe1, 0x14, 0x77, 0xe0, 0x2f, 0x60},
         {0xe0, 0xc8, 0x1e, 0x9e, 0xe1, 0x1d, 0x45, 0xe0, 0x5d, 0xff}},
        {1, {0xe0, 0x2a, 0xe0, 0x37, 0x1e, 0x9e, 0xe1, 0x1d, 0x45}, {0xe0, 0x2a, 0xe0, 0x37, 0x1e, 0x9e, 0xe1, 0x1d, 0x45}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xt);
        // Wipes the enabled flag of the previous round; a second pckbd_enable on an enabled
        // keyboard returns EBUSY and attach would fail.
        sc = {};
        attach(c.xt);
        fake::raw.clear();
        int mode = WSKBD_RAW;
        ASSERT_EQ(pckbd_ioctl(&sc, WSKBDIO_SETMODE, &mode, 0, nullptr), 0);
        feed(c.in);
        EXPECT_EQ(fake::raw, c.out);
        EXPECT_TRUE(fake::keys.empty());

        mode = WSKBD_TRANSLATED;
        ASSERT_EQ(pckbd_ioctl(&sc, WSKBDIO_SETMODE, &mode, 0, nullptr), 0);
        // The same key in the set each controller delivers. One clean press must result, whatever
        // the raw bytes before it were.
        feed({c.xt == 1 ? 0x30 : 0x32});  // b
        EXPECT_EQ(fake::keys, (std::vector<KeyEvent>{{DOWN, 0x30}}));
    }
}

// Bytes before (or without) a keyboard layer go nowhere, in either mode.
TEST_F(pckbd, input_without_a_keyboard_layer_is_dropped) {
    attach(-1);
    // The fake layer records calls for a null device too, so the empty records below show that the
    // driver made no call at all.
    sc.sc_wskbddev = nullptr;
    feed({0x1c, 0xf0, 0x1c});
    int mode = WSKBD_RAW;
    ASSERT_EQ(pckbd_ioctl(&sc, WSKBDIO_SETMODE, &mode, 0, nullptr), 0);
    feed({0x1c});
    EXPECT_TRUE(fake::keys.empty());
    EXPECT_TRUE(fake::raw.empty());
}

// Keyboard-layer LED bits to the keyboard's, queued without waiting; the
// state reads back in the layer's bits.
TEST_F(pckbd, leds_convert_both_ways) {
    attach(1);
    // Caps, num and scroll map to separate bits that combine: 0x04 | 0x02 | 0x01 = 0x07. Compose
    // has no light on this keyboard, so it is sent as 0x00 and is gone when the state is read
    // back.
    const struct {
        int leds;
        uint8_t kbd;
    } cases[] = {
        {WSKBD_LED_CAPS, 0x04}, {WSKBD_LED_NUM, 0x02}, {WSKBD_LED_SCROLL, 0x01},
        {WSKBD_LED_CAPS | WSKBD_LED_NUM | WSKBD_LED_SCROLL, 0x07}, {WSKBD_LED_COMPOSE, 0x00}, {0, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.leds);
        port.cmds.clear();
        pckbd_set_leds(&sc, c.leds);
        ASSERT_EQ(port.cmds.size(), 1u);
        const fake::Cmd& cmd = port.cmds[0];
        EXPECT_EQ(cmd.bytes, (std::vector<uint8_t>{0xed, c.kbd}));
        // This path must not wait for the keyboard: the command is queued with sync 0 and asks for
        // no response. The ioctl in the next test uses sync 1.
        EXPECT_FALSE(cmd.polled);
        EXPECT_EQ(cmd.sync, 0);
        EXPECT_EQ(cmd.resplen, 0);
        // Starts at a value no case expects, so a request that returned 0 without storing anything
        // would be noticed.
        int got = -1;
        ASSERT_EQ(pckbd_ioctl(&sc, WSKBDIO_GETLEDS, &got, 0, nullptr), 0);
        EXPECT_EQ(got, c.leds & ~WSKBD_LED_COMPOSE);
    }
}

// The set request waits for the keyboard and reports its failure; a
// refused state is not the one read back.
TEST_F(pckbd, set_leds_request_waits_and_fails_through) {
    attach(1);
    int leds = WSKBD_LED_NUM;
    ASSERT_EQ(pckbd_ioctl(&sc, WSKBDIO_SETLEDS, &leds, 0, nullptr), 0);
    ASSERT_EQ(port.cmds.size(), 1u);
    EXPECT_EQ(port.cmds[0].bytes, (std::vector<uint8_t>{0xed, 0x02}));
    EXPECT_EQ(port.cmds[0].sync, 1);

    // The model compares the first byte of a command, so each LED command fails from here on,
    // whatever lights it asks for.
    kbd.failing = {0xed};
    kbd.fail_error = ETIMEDOUT;
    leds = WSKBD_LED_CAPS;
    EXPECT_EQ(pckbd_ioctl(&sc, WSKBDIO_SETLEDS, &leds, 0, nullptr), ETIMEDOUT);
    int got = -1;
    ASSERT_EQ(pckbd_ioctl(&sc, WSKBDIO_GETLEDS, &got, 0, nullptr), 0);
    // Num lock from the earlier, accepted request. The driver must not keep the caps state the
    // keyboard refused.
    EXPECT_EQ(got, WSKBD_LED_NUM);
}

TEST_F(pckbd, requests_type_bell_and_passthrough) {
    attach(1);
    int type = -1;
    EXPECT_EQ(pckbd_ioctl(&sc, 0x40045700UL, &type, 0, nullptr), 0);
    EXPECT_EQ(type, 3);

    struct wskbd_bell_data bd = {WSKBD_BELL_DOPITCH, 1500, 100, 50};
    EXPECT_EQ(pckbd_ioctl(&sc, WSKBDIO_COMPLEXBELL, &bd, 0, nullptr), 0) << "no bell routine: still done";
    EXPECT_TRUE(bells.empty());
    int dummy = 0;
    // EPASSTHROUGH tells the caller that this driver does not handle the request, so that another
    // level may; it is not a device failure.
    EXPECT_EQ(pckbd_ioctl(&sc, WSKBDIO_BELL, &dummy, 0, nullptr), EPASSTHROUGH);
    EXPECT_EQ(pckbd_ioctl(&sc, WSKBDIO_GETMODE, &dummy, 0, nullptr), EPASSTHROUGH);

    // Only the address is used, as a cookie to compare; the value is never read.
    int arg;
    pckbd_hookup_bell(bell_fn, &arg);
    EXPECT_EQ(pckbd_ioctl(&sc, WSKBDIO_COMPLEXBELL, &bd, 0, nullptr), 0);
    // The console's bell reaches the same hooked routine as the ioctl, taking pitch, period and
    // volume as plain arguments.
    pckbd_cnbell(&pckbd_consdata, 400, 20, 10);
    ASSERT_EQ(bells.size(), 2u);
    EXPECT_EQ(bells[0].arg, &arg);
    EXPECT_EQ(bells[0].pitch, 1500u);
    EXPECT_EQ(bells[0].period, 100u);
    EXPECT_EQ(bells[0].volume, 50u);
    EXPECT_EQ(bells[0].poll, 0);
    EXPECT_EQ(bells[1].pitch, 400u);
    EXPECT_EQ(bells[1].poll, 1) << "the console's bell polls";
}

// One bell routine at a time; either the routine or its argument takes
// it off.
TEST_F(pckbd, bell_hook_installs_once_and_unhooks_by_either) {
    int a, b;
    const pckbd_bell_fn_t other = other_bell_fn;
    pckbd_hookup_bell(bell_fn, &a);
    pckbd_hookup_bell(other, &b);
    EXPECT_EQ(pckbd_bell_fn, bell_fn);
    EXPECT_EQ(pckbd_bell_fn_arg, &a);
    // The installed pair is still bell_fn with &a, because the second hookup was ignored. Neither
    // half of this pair matches it.
    pckbd_unhook_bell(other, &b);
    EXPECT_EQ(pckbd_bell_fn, bell_fn) << "neither matches";
    // The routine differs but &a is the installed argument, and that alone removes the hook.
    pckbd_unhook_bell(other, &a);
    EXPECT_EQ(pckbd_bell_fn, nullptr);
    pckbd_hookup_bell(other, &b);
    pckbd_unhook_bell(bell_fn, &a);
    EXPECT_EQ(pckbd_bell_fn, other) << "a stale pair matching neither leaves it";
    // Again only the argument matches: the installed pair is other with &b.
    pckbd_unhook_bell(bell_fn, &b);
    EXPECT_EQ(pckbd_bell_fn, nullptr);
}

// Scan-code set by what the controller can do and what the keyboard takes.
TEST_F(pckbd, scan_set_follows_the_controller) {
    // Turns on debug messages for the log comparisons. TearDown restores the flags.
    boothowto |= AB_DEBUG;
    // With xt 1 the controller translates, so set 2 is requested; a refusal leads to a reset, and
    // the call still succeeds. With xt -1 nothing is sent and the driver translates itself. With
    // xt 0 the keyboard is asked for set 1 directly, and a refusal is an error, since nothing else
    // would produce set-1 codes. t_translating is 1 whenever set 1 is expected to arrive.
    const struct {
        int xt;
        std::vector<uint8_t> failing;
        int result, translating;
        Bytes sent;
        const char* log;
    } cases[] = {
        {1, {}, 0, 1, {{0xf0, 2}}, ""},
        {1, {0xf0}, 0, 1, {{0xf0, 2}, {0xff}}, "pckbd: error setting scanset 2\n"},
        {-1, {}, 0, 0, {}, ""},
        {0, {}, 0, 1, {{0xf0, 1}}, ""},
        {0, {0xf0}, EIO, 1, {{0xf0, 1}}, "pckbd: error setting scanset 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xt);
        port.xt = c.xt;
        port.cmds.clear();
        port.xt_calls.clear();
        port.flushes[0] = 0;
        kbd.failing = c.failing;
        struct pckbd_internal id {};
        // Neither 0 nor 1, so the comparison shows that the function really stored its choice.
        id.t_translating = -1;
        EXPECT_EQ(pckbd_set_xtscancode(port.tag(), 0, &id), c.result);
        EXPECT_EQ(id.t_translating, c.translating);
        EXPECT_EQ(port.xt_calls, std::vector<int>{1});
        EXPECT_EQ(port.sent(0), c.sent);
        for (const auto& cmd : port.cmds) EXPECT_TRUE(cmd.polled);
        // Only the refused set 2 sends a second command. That reset is slow, expects one response
        // byte and is followed by a flush.
        if (c.sent.size() == 2) {
            EXPECT_EQ(port.cmds[1].slow, 1);
            EXPECT_EQ(port.cmds[1].resplen, 1);
            EXPECT_EQ(port.flushes[0], 1);
        }
        EXPECT_EQ(host::console_take(), c.log);
    }
    // The probe's form leaves no state to update.
    port.xt = -1;
    EXPECT_EQ(pckbd_set_xtscancode(port.tag(), 0, nullptr), 0);
}

TEST_F(pckbd, probe_resets_and_matches) {
    boothowto |= AB_DEBUG;
    // The score is 2 for a keyboard that answers, 0 for no match and 1 for a console keyboard that
    // does not answer, which is still attached so that it can be plugged in later.
    const struct {
        const char* what;
        int slot, loc;
        bool console;
        uint8_t answer;
        std::vector<uint8_t> failing;
        int score;
        const char* log;
    } cases[] = {
        {"keyboard", 0, -1, false, 0xaa, {}, 2, ""},
        {"keyboard at a named slot", 1, 1, false, 0xaa, {}, 2, ""},
        {"other slot by default", 1, -1, false, 0xaa, {}, 0, ""},
        {"self-test failed", 0, -1, false, 0xfc, {}, 0, "pckbdprobe: reset response 0xfc\n"},
        {"no keyboard", 0, -1, false, 0xaa, {0xff}, 0, "pckbdprobe: reset error 5\n"},
        {"no console keyboard yet", 0, -1, true, 0xaa, {0xff}, 1, "pckbdprobe: reset error 5\n"},
        {"scan set refused", 0, -1, false, 0xaa, {0xf0}, 0, "pckbd: error setting scanset 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        port.cmds.clear();
        port.flushes[c.slot] = 0;
        // Refusing 0xf0 fails the probe only if the controller does not translate. With xt 1 the
        // driver would fall back to a reset and go on.
        port.xt = c.failing == std::vector<uint8_t>{0xf0} ? 0 : 1;
        pckbd_consdata = {};
        // Marks this very tag and slot as the console's, which lifts the score after a failed
        // reset from 0 to 1.
        if (c.console) {
            pckbd_consdata.t_isconsole = 1;
            pckbd_consdata.t_kbctag = port.tag();
            pckbd_consdata.t_kbcslot = c.slot;
        }
        kbd.reset_answer = c.answer;
        kbd.failing = c.failing;
        // The same keyboard sits behind both slots, so only the locator can make slot 1 fail to
        // match.
        port.device[1] = port.device[0];
        loc[0] = c.loc;
        struct pckbport_attach_args pa = {port.tag(), c.slot};
        EXPECT_EQ(pckbdprobe(nullptr, &cf, &pa), c.score);
        EXPECT_EQ(host::console_take(), c.log);
        // A slot that does not match is turned down before any command goes out, so there is no
        // reset to inspect.
        if (c.slot == 1 && c.loc == -1) {
            EXPECT_TRUE(port.cmds.empty());
            continue;
        }
        ASSERT_FALSE(port.cmds.empty());
        const fake::Cmd& reset = port.cmds[0];
        EXPECT_EQ(reset.bytes, std::vector<uint8_t>{0xff});
        EXPECT_TRUE(reset.polled);
        EXPECT_EQ(reset.slow, 1);
        EXPECT_EQ(reset.resplen, 1);
        // Refusing the scan set comes after a good reset, so that case counts two flushes as well,
        // although its score is 0.
        const bool reset_ok = c.answer == 0xaa && c.failing != std::vector<uint8_t>{0xff};
        EXPECT_EQ(port.flushes[c.slot], reset_ok ? 2 : 1) << "a second byte discarded after a good reset";
    }
}

// An ordinary keyboard: its own state, scanning off until opened, the
// input handler under its name, the keyboard layer attached.
TEST_F(pckbd, attach_disables_until_enabled) {
    port.xt = 1;
    struct pckbport_attach_args pa = {port.tag(), PCKBPORT_KBD_SLOT};
    pckbdattach(nullptr, &dev, &pa);
    EXPECT_EQ(host::console_take(), "\n");
    ASSERT_NE(sc.id, nullptr);
    EXPECT_NE(sc.id, &pckbd_consdata);
    EXPECT_EQ(sc.id->t_sc, &sc);
    EXPECT_EQ(sc.id->t_kbctag, port.tag());
    EXPECT_EQ(sc.sc_enabled, 0);
    // The order counts: the scan set is chosen first, then scanning is switched off.
    EXPECT_EQ(port.sent(0), (Bytes{{0xf0, 2}, {0xf5}}));
    EXPECT_TRUE(port.cmds[1].polled);
    EXPECT_EQ(port.handler[0], pckbd_input);
    EXPECT_EQ(port.handler_arg[0], &sc);
    EXPECT_EQ(port.handler_name[0], "pckbd0");
    ASSERT_EQ(fake::kbd_attach.size(), 1u);
    EXPECT_EQ(fake::kbd_attach[0].console, 0);
    EXPECT_EQ(fake::kbd_attach[0].keymap, &pckbd_keymapdata);
    EXPECT_EQ(fake::kbd_attach[0].accessops, &pckbd_accessops);
    EXPECT_EQ(fake::kbd_attach[0].accesscookie, &sc);
}

TEST_F(pckbd, enable_and_disable) {
    // Attached with -1, the driver starts out translating in software, so the 1 found in
    // t_translating after the enable can only come from a new choice.
    port.xt = -1;
    struct pckbport_attach_args pa = {port.tag(), PCKBPORT_KBD_SLOT};
    pckbdattach(nullptr, &dev, &pa);
    port.cmds.clear();
    port.xt = 1;  // the set is chosen again at enable

    ASSERT_EQ(pckbd_enable(&sc, 1), 0);
    EXPECT_EQ(sc.sc_enabled, 1);
    EXPECT_EQ(sc.id->t_translating, 1);
    // This list was not cleared after the attach, so its single entry also shows that attaching
    // leaves the slot alone.
    EXPECT_EQ(port.enables, (std::vector<std::pair<int, int>>{{0, 1}}));
    EXPECT_EQ(port.sent(0), (Bytes{{0xf4}, {0xf0, 2}}));
    EXPECT_TRUE(port.cmds[0].polled);

    boothowto |= AB_DEBUG;
    (void)host::console_take();
    EXPECT_EQ(pckbd_enable(&sc, 1), EBUSY);
    EXPECT_EQ(host::console_take(), "pckbd_enable: bad enable\n");

    port.cmds.clear();
    ASSERT_EQ(pckbd_enable(&sc, 0), 0);
    EXPECT_EQ(sc.sc_enabled, 0);
    EXPECT_EQ(port.sent(0), Bytes{{0xf5}});
    // Unlike the enable command, the disable is queued, and sync 1 makes the caller wait for the
    // outcome.
    EXPECT_FALSE(port.cmds[0].polled);
    EXPECT_EQ(port.cmds[0].sync, 1);
    EXPECT_EQ(port.enables.back(), (std::pair<int, int>{0, 0}));

    kbd.failing = {0xf4};
    EXPECT_EQ(pckbd_enable(&sc, 1), EIO);
    EXPECT_EQ(host::console_take(), "pckbd_enable: command error\n");
    // A refused enable leaves the keyboard marked closed, so it can be tried again, as happens
    // next.
    EXPECT_EQ(sc.sc_enabled, 0);

    kbd.failing = {};
    ASSERT_EQ(pckbd_enable(&sc, 1), 0);
    kbd.failing = {0xf5};
    EXPECT_EQ(pckbd_enable(&sc, 0), EIO);
    EXPECT_EQ(host::console_take(), "pckbd_disable: command error\n");
    // Likewise a refused disable leaves it marked enabled.
    EXPECT_EQ(sc.sc_enabled, 1);
}

// The console keyboard: set up before autoconfiguration, reached by the
// console through its own operations, enabled at attach and never
// disabled.
TEST_F(pckbd, console_keyboard) {
    port.xt = -1;
    EXPECT_EQ(pckbd_cnattach(port.tag(), 0), 0);
    EXPECT_EQ(fake::cnattaches, 1);
    EXPECT_EQ(fake::cn_ops, &pckbd_consops);
    EXPECT_EQ(fake::cn_cookie, &pckbd_consdata);
    EXPECT_EQ(fake::cn_map, &pckbd_keymapdata);
    EXPECT_EQ(pckbd_consdata.t_isconsole, 1);
    EXPECT_EQ(pckbd_consdata.t_translating, 0);
    // Just the enable: with xt -1 there is no scan set to request.
    EXPECT_EQ(port.sent(0), Bytes{{0xf4}});

    // Polled console input: set 2 decoded like interrupt input.
    port.data[0] = {0xe0, 0xf0, 0x75};
    unsigned type = 0;
    int key = 0;
    // One call has to read through both prefixes and return a single event from the three bytes.
    pckbd_cngetc(&pckbd_consdata, &type, &key);
    EXPECT_EQ(type, UP);
    EXPECT_EQ(key, 0xc8);
    pckbd_cnpollc(&pckbd_consdata, 1);
    pckbd_cnpollc(&pckbd_consdata, 0);
    EXPECT_EQ(port.polls, (std::vector<std::pair<int, int>>{{0, 1}, {0, 0}}));

    port.cmds.clear();
    struct pckbport_attach_args pa = {port.tag(), PCKBPORT_KBD_SLOT};
    pckbdattach(nullptr, &dev, &pa);
    // The attach finds its tag and slot in the console record and shares that state instead of
    // making its own.
    EXPECT_EQ(sc.id, &pckbd_consdata);
    EXPECT_EQ(sc.sc_enabled, 1);
    // No 0xf5 appears, so the console's keyboard keeps scanning throughout the attach.
    EXPECT_EQ(port.sent(0), Bytes{{0xf4}});
    ASSERT_EQ(fake::kbd_attach.size(), 1u);
    EXPECT_EQ(fake::kbd_attach[0].console, 1);
    EXPECT_EQ(pckbd_enable(&sc, 0), EBUSY);
    EXPECT_EQ(sc.sc_enabled, 1);

    // A keyboard that does not take the enable is the console keyboard
    // all the same.
    pckbd_consdata = {};
    // Sets the attach count back to zero, so the 1 expected below belongs to the failing call.
    fake::reset();
    kbd.failing = {0xf4};
    EXPECT_EQ(pckbd_cnattach(port.tag(), 0), EIO);
    EXPECT_EQ(fake::cnattaches, 1);
    EXPECT_EQ(pckbd_consdata.t_isconsole, 1);
}

TEST_F(pckbd, suspend_and_resume) {
    attach(1);
    EXPECT_TRUE(pckbd_suspend(&dev, nullptr));
    EXPECT_EQ(sc.sc_enabled, 0);
    EXPECT_EQ(port.sent(0), Bytes{{0xf5}});
    EXPECT_EQ(port.enables.back(), (std::pair<int, int>{0, 0}));

    port.cmds.clear();
    port.flushes[0] = 0;
    EXPECT_TRUE(pckbd_resume(&dev, nullptr));
    EXPECT_EQ(sc.sc_enabled, 1);
    EXPECT_EQ(port.flushes[0], 2);
    // The keyboard is reset first, because the reset would undo an enable or a scan set sent
    // before it.
    EXPECT_EQ(port.sent(0), (Bytes{{0xff}, {0xf4}, {0xf0, 2}}));

    // A keyboard gone from the port: resume reports it and goes on.
    ASSERT_TRUE(pckbd_suspend(&dev, nullptr));
    kbd.reset_answer = 0xfc;
    EXPECT_TRUE(pckbd_resume(&dev, nullptr));
    // The exact comparison also shows that the first suspend and resume printed nothing.
    EXPECT_EQ(host::console_take(), "pckbdprobe: reset response 0xfc\n");

    kbd.failing = {0xf5};
    EXPECT_FALSE(pckbd_suspend(&dev, nullptr));
    // A failed suspend leaves the flag as it was, so the 1 also proves that the resume above
    // enabled the keyboard despite the bad reset response.
    EXPECT_EQ(sc.sc_enabled, 1);
}

}  // namespace
