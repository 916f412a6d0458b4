// What the USB keyboard and mouse models report, apart from the USB side:
// HID keyboard usages of the PC keys by name, the boot-like keyboard report
// with its LED output byte, and the mouse's report for the fields it was
// given (HID 1.11 and the HID Usage Tables).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "dev/input/ps2_keys.h"

namespace emu::usb {

// Keyboard-page usage of a PC key (0 for none); the key names are the
// keyboard controller's.
uint8_t hid_usage_of(const Ps2Key& k);

// Keys held and the 8-byte boot report (modifier bits, a reserved byte,
// six key slots in press order; more than six keys: every slot 0x01).  The
// Apple form adds a ninth byte: bit 0 the Fn key (vendor page 0xff usage 3).
class KeyboardReport {
public:
    explicit KeyboardReport(bool apple) : apple_(apple) {}
    // False when the state did not change.
    bool key(uint8_t usage, bool down);
    bool fn(bool down);
    std::vector<uint8_t> report() const;
    std::vector<uint8_t> descriptor() const;
    // LED output byte (bit 0 Num, 1 Caps, 2 Scroll) as the keyboard
    // controller numbers them (1 Scroll, 2 Num, 4 Caps).
    static unsigned pc_leds(uint8_t out);

private:
    bool apple_;
    uint8_t modifiers_ = 0;
    bool fn_ = false;
    std::vector<uint8_t> keys_;  // in press order
};

struct MouseShape {
    unsigned buttons = 3;  // 1-31
    bool wheel = false, z = false, pan = false;
    unsigned abs_w = 0, abs_h = 0;  // absolute X and Y of 0..W-1, 0..H-1 when non-zero
    bool pen = false;  // a digitizer pen (absolute; buttons are tip and barrel)
};

// Reports of one mouse.  Motion is the input script's (Y up, wheel as the
// PS/2 mouse's Z); relative moves too large for a report come as several.
class MouseReport {
public:
    explicit MouseReport(const MouseShape& s) : s_(s) {}
    std::vector<uint8_t> descriptor() const;
    // Queues the reports of one motion.
    void input(int dx, int dy, int dz, unsigned buttons);
    bool pending() const { return !queue_.empty(); }
    std::vector<uint8_t> take();
    size_t report_size() const;

private:
    std::vector<uint8_t> make(int dx, int dy, int dz, unsigned buttons) const;
    MouseShape s_;
    int x_ = 0, y_ = 0;  // absolute position
    std::deque<std::vector<uint8_t>> queue_;
};

}  // namespace emu::usb
