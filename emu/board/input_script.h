// Keyboard and mouse input for the keyboard controller's devices
// (--input file:SCRIPT|unix:PATH, and the keys typed into --vga-view).
//
// One line each, in virtual milliseconds so that a run repeats:
//   [+MS] press KEY [MS]      key down (then MS ms before the next line)
//   [+MS] release KEY [MS]    key up (likewise)
//   [+MS] tap KEY [MS]        down, held MS ms (default 30), up
//   [+MS] hold KEY MS         down, held MS ms with its typematic repeats, up
//   [+MS] type TEXT           the keys of TEXT on a US layout, shifted where
//                             needed (escapes \n \t \\ \xNN)
//   [+MS] bytes kbd|aux HEX...   raw bytes into that device's output
//   [+MS] mouse DX DY [DZ] [BUTTONS]   motion (Y up), wheel and buttons
//                             (1 left, 2 right, 4 middle, 8 and 16 the
//                             fourth and fifth)
//   [+MS] wait kbd-enabled    until the guest has the keyboard scanning
//                             with its clock and interrupt on
//   [+MS] wait leds=N         until the LEDs are N (1 scroll, 2 num, 4 caps)
//   [+MS] wait output TEXT    until the console, a serial port or the VGA
//                             screen shows TEXT (the serial streams are
//                             searched after the previous match)
//   [+MS] to i8042|usb:PORT   the keys, motion and waits of the lines that
//                             follow go to the keyboard controller (the
//                             start) or to the USB keyboard or mouse at
//                             at=PORT (PORT[.PORT...], controller 0); the
//                             LEDs of wait leds= are numbered as above
// +MS waits MS ms before the line.  Blank lines and lines starting with
// '#' are ignored.  Key names as dev/input/ps2_keys.cpp has them (A, 1, Enter,
// LShift, Up, KP5, F1, Pause, ...; any case).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "dev/input/i8042.h"
#include "dev/net/net_backend.h"

namespace emu {

class Console;

struct InputStep {
    enum class Kind : uint8_t { KeyDown, KeyUp, Bytes, Mouse, WaitKbd, WaitLeds, WaitOutput, Pause, Target };
    Kind kind = Kind::Pause;
    uint64_t before_ms = 0;  // virtual time before the step
    const Ps2Key* key = nullptr;
    unsigned dev = 0;  // Bytes: 0 keyboard, 1 aux
    std::vector<uint8_t> bytes;
    int dx = 0, dy = 0, dz = 0;
    unsigned buttons = 0;
    unsigned leds = 0;
    std::string text;  // WaitOutput: the text; Target: i8042 or usb:PORT
};

// A USB keyboard or mouse that "to usb:PORT" lines drive.  It registers
// under its name while it exists; `changed` is set by the script and called
// by the device when enabled() or leds() may have changed.
class InputTarget {
public:
    virtual ~InputTarget() = default;
    virtual bool takes_keys() const { return false; }
    virtual bool takes_mouse() const { return false; }
    virtual void key(const Ps2Key& k, bool down) {}
    virtual void mouse(int dx, int dy, int dz, unsigned buttons) {}
    // The host reads its reports (what wait kbd-enabled waits for).
    virtual bool enabled() const = 0;
    virtual unsigned leds() const { return 0; }  // 1 scroll, 2 num, 4 caps
    std::function<void()> changed;
};
void register_input_target(const std::string& name, InputTarget* t);
void unregister_input_target(InputTarget* t);
InputTarget* find_input_target(const std::string& name);

// One line as steps (none for a blank line or a comment); false with a
// reason.
bool parse_input_line(const std::string& line, std::vector<InputStep>& out, std::string& err);
// A whole script; errors name the line ("SCRIPT:N: reason").
bool load_input_script(const std::string& path, std::vector<InputStep>& out, std::string& err);

class InputScript final : public HostIo {
public:
    InputScript(Clock& clock, I8042& kbc);
    ~InputScript() override;
    InputScript(const InputScript&) = delete;
    InputScript& operator=(const InputScript&) = delete;

    // `where` is file:SCRIPT or unix:PATH; false with a reason.
    bool open(const std::string& where, std::string& err);
    // Steps run after those already queued.
    void add(const std::vector<InputStep>& steps);
    // Guest output as the console and the serial ports send it.
    void output(uint8_t byte);
    // What the VGA screen shows now (checked while waiting for output).
    void set_screen(std::function<std::string()> fn) {
        screen_ = std::move(fn);
        kick();
    }
    // A byte a person typed at a terminal: becomes key presses.
    void typed(uint8_t byte);
    void typed_end();

    bool idle() const { return steps_.empty(); }
    size_t steps_left() const { return steps_.size(); }

    void append_wait_fds(std::vector<int>& fds) const override;
    bool live() const override;
    void poll_host() override;

    static constexpr uint64_t kTapMs = 30;
    static constexpr uint64_t kScreenPollMs = 10;

private:
    static void step_event(void* ctx);
    static void kbc_changed(void* ctx);
    void run();
    bool satisfied(const InputStep& s);
    void kick();
    bool targets_known(std::string& err) const;
    // Where the next step goes; false (the script stops) when it cannot.
    bool deliver(const InputStep& s);

    Clock& clock_;
    I8042& kbc_;
    InputTarget* target_ = nullptr;  // nullptr: the keyboard controller
    std::deque<InputStep> steps_;
    bool delay_done_ = false;
    bool running_ = false;
    std::string out_;  // serial output after the last match
    std::function<std::string()> screen_;
    std::unique_ptr<Console> sock_;
    std::string line_;
    unsigned esc_ = 0;  // escape-sequence state of typed bytes
    Clock::Event ev_{};
};

}  // namespace emu
