// Doubles for the keyboard and mouse drivers' host tests: a port layer
// that records every command and answers from a device model per slot, a
// keyboard layer recording key events and raw bytes, a mouse layer
// recording reports.  The drivers link against these in place of the
// real layers.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "dev/pckbport/pckbportvar.h"
#include "dev/wscons/wskbdvar.h"
#include "dev/wscons/wsmousevar.h"

namespace fake {

struct Cmd {
    bool polled;
    int slot;
    std::vector<uint8_t> bytes;
    int resplen;
    int sync;
    int slow;
};

struct Answer {
    int error;
    std::vector<uint8_t> resp;
};

// A device behind a slot: how it answers a command.
using Device = std::function<Answer(const Cmd&)>;

// The keyboard: reset passes its self-test (`reset_answer`); every
// command in `failing` fails with `fail_error`.
struct Keyboard {
    uint8_t reset_answer = 0xaa;
    std::vector<uint8_t> failing;
    int fail_error = 5;  // EIO
    std::vector<uint8_t> leds;  // every LED byte it took
    Answer answer(const Cmd& c);
};

// The mouse: identifier 0, or after the rate knock `wheel` answers 3
// (200, 100, 80) and `wheel5` answers 4 (200, 200, 80).  A reset forgets
// the knock.
struct Mouse {
    enum Kind { ps2, wheel, wheel5 } kind = ps2;
    std::vector<int> rates;
    std::vector<uint8_t> failing;
    uint8_t reset_id = 0;
    int resets = 0;
    Answer answer(const Cmd& c);
};

struct Port {
    int xt = 1;  // what xt_translation answers
    std::vector<int> xt_calls;
    std::vector<Cmd> cmds;
    Device device[2];
    std::deque<int> data[2];  // bytes for poll_data and flush
    int flushes[2] = {0, 0};
    std::vector<std::pair<int, int>> enables;  // (slot, on)
    std::vector<std::pair<int, int>> polls;
    pckbport_inputfcn handler[2] = {nullptr, nullptr};
    void* handler_arg[2] = {nullptr, nullptr};
    std::string handler_name[2];

    pckbport_tag_t tag() { return reinterpret_cast<pckbport_tag_t>(this); }
    // The commands' first bytes (with arguments), in order, for one slot.
    std::vector<std::vector<uint8_t>> sent(int slot) const;
    void feed(int slot, std::initializer_list<int> bytes);  // to the input handler
};

struct KeyEvent {
    unsigned int type;
    int value;
    bool operator==(const KeyEvent&) const = default;
};

struct MouseReport {
    unsigned int buttons;
    int x, y, z, w;
    unsigned int flags;
    bool operator==(const MouseReport&) const = default;
};

// The layers' devices, which the tests put where the drivers keep the
// device the layer attached; the reports' device must be these.
extern struct device kbd_layer, mouse_layer;
extern int wrong_device;

// The layers' records; cleared by reset().
extern std::vector<KeyEvent> keys;
extern std::vector<uint8_t> raw;
extern std::vector<MouseReport> reports;
extern int cnattaches;
extern const struct wskbd_consops* cn_ops;
extern void* cn_cookie;
extern const struct wskbd_mapdata* cn_map;
extern std::vector<struct wskbddev_attach_args> kbd_attach;
extern std::vector<struct wsmousedev_attach_args> mouse_attach;

void reset();

}  // namespace fake
