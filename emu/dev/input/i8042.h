// The PC keyboard controller (an 8042 with the PS/2 auxiliary port) at ISA
// ports 0x60 (data) and 0x64 (status and command), its keyboard on IRQ 1
// and its auxiliary device, a PS/2 mouse, on IRQ 12
// (--i8042 [KEY=VALUE,...]).
//
// The controller: one output buffer with its status (0x01 full, 0x04 the
// system flag, 0x08 last write was a command, 0x10 not inhibited, 0x20 the
// byte is the auxiliary device's, 0x40 time-out), the command byte (0x01
// keyboard interrupt, 0x02 auxiliary interrupt, 0x04 system flag, 0x10
// keyboard clock off, 0x20 auxiliary clock off, 0x40 translate to set 1),
// its commands (0x20-0x3f read and 0x60-0x7f write its RAM, byte 0 being
// the command byte; 0xa7/0xa8 auxiliary clock off/on, 0xa9 auxiliary
// interface test, 0xaa self test, 0xab keyboard interface test, 0xad/0xae
// keyboard clock off/on, 0xd2/0xd3 the next data byte comes back as the
// keyboard's/auxiliary device's, 0xd4 the next data byte goes to the
// auxiliary device, turning the auxiliary clock back on as it must drive
// the line).  Each interrupt line is the output buffer's "full"
// gated by its command-byte bit, so the edge-triggered ISA inputs see a
// rising edge per byte.  The controller takes every write at once (the
// input buffer is never seen full).
//
// Bytes from a device cross its cable one per byte time (1 ms) and only
// while its clock is on; the keyboard keeps up to 16 of them, the last
// turned into its set's overrun code when more come.  A byte written to a device makes it drop what it had not
// sent yet, as PS/2 devices do on a command.  A device that is not there
// answers 0xfe with the time-out bit.  Without an auxiliary port (aux=no)
// the controller is an AT one: 0xa7-0xa9, 0xd3 and 0xd4 are not commands,
// so their data bytes go to the keyboard, and no byte is ever auxiliary.
//
// The keyboard: reset 0xff (0xfa, then after its self test 0xaa and the
// identification byte 0xab, or 0xfc with kbd-reset=fail), 0xfe resend,
// 0xf6 defaults, 0xf5 disable (and defaults), 0xf4 enable, 0xf3 typematic
// rate and delay, 0xf2 identify (0xab 0x83), 0xf0 scan set (0 reads it;
// sets 1 and 2), 0xee echo, 0xed LEDs; held keys repeat at the typematic rate after its delay, the last
// key pressed only.  kbd-resend=N answers the next N bytes with 0xfe;
// kbd-noack=BYTE ignores that command.
//
// The mouse: reset 0xff (0xfa 0xaa 0x00), 0xfe, 0xf6, 0xf5/0xf4 reporting
// off/on, 0xf3 sample rate, 0xf2 identify, 0xf0 remote and 0xea stream
// mode, 0xeb read data, 0xee/0xec wrap mode on/off, 0xe9 status, 0xe8
// resolution, 0xe7/0xe6 scaling 2:1/1:1.  mouse=wheel answers identifier 3
// after the rates 200, 100, 80; wheel5 also 4 after 200, 200, 80.  Packets
// are 3 bytes (identifier 0) or 4 (3: wheel byte; 4: wheel nibble and
// buttons 4 and 5), one per sample period.  mouse-gap@N holds the rest of
// the packet after the N-th back for 100 ms, which a driver sees as
// broken framing.  All times are virtual.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/clock.h"
#include "dev/device.h"
#include "dev/input/ps2_keys.h"

namespace emu {

struct I8042Config {
    enum class Mouse : uint8_t { None, Ps2, Wheel, Wheel5 };
    bool keyboard = true;
    Mouse mouse = Mouse::Ps2;
    bool aux_port = true;
    bool selftest_bad = false;
    bool kbd_reset_fail = false;
    unsigned kbd_resend = 0;
    int kbd_noack = -1;  // a command byte the keyboard never acknowledges
    uint64_t mouse_gap_after = 0;  // 0: never
    bool given = false;  // on the command line
};

// The value of --i8042.  False with a one-line reason.
bool parse_i8042_spec(const std::string& text, I8042Config& out, std::string& err);
const char* i8042_options_help();

class I8042 : public ByteIoDevice, public Device {
public:
    static constexpr uint16_t kDataPort = 0x60;
    static constexpr uint16_t kCommandPort = 0x64;
    static constexpr unsigned kKbdIrq = 1;
    static constexpr unsigned kAuxIrq = 12;

    static constexpr uint8_t kStOutFull = 0x01;
    static constexpr uint8_t kStInFull = 0x02;
    static constexpr uint8_t kStSystem = 0x04;
    static constexpr uint8_t kStCommand = 0x08;
    static constexpr uint8_t kStUnlocked = 0x10;
    static constexpr uint8_t kStAux = 0x20;
    static constexpr uint8_t kStTimeout = 0x40;

    static constexpr uint8_t kCbKbdIrq = 0x01;
    static constexpr uint8_t kCbAuxIrq = 0x02;
    static constexpr uint8_t kCbSystem = 0x04;
    static constexpr uint8_t kCbKbdOff = 0x10;
    static constexpr uint8_t kCbAuxOff = 0x20;
    static constexpr uint8_t kCbTranslate = 0x40;

    static constexpr uint64_t kByteUs = 1000;
    static constexpr uint64_t kSelfTestUs = 20000;
    static constexpr uint8_t kKbdResetId = 0xab;
    static constexpr uint64_t kGapUs = 100000;
    static constexpr size_t kDeviceBuffer = 16;

    I8042(Clock& clock, const I8042Config& cfg);
    ~I8042() override;
    I8042(const I8042&) = delete;
    I8042& operator=(const I8042&) = delete;

    [[nodiscard]] bool attach(IoSpace& io);
    void reset() override;

    IrqLine& kbd_irq() { return kbd_irq_; }
    IrqLine& aux_irq() { return aux_irq_; }
    const I8042Config& config() const { return cfg_; }

    // The keyboard's side, as a person uses it.
    void key(const Ps2Key& k, bool down);
    // Raw bytes into a device's output stream (0 keyboard, 1 mouse).
    void push_bytes(unsigned dev, const std::vector<uint8_t>& bytes);
    // Motion (counts, Y up), wheel and the buttons (0x01 left, 0x02 right,
    // 0x04 middle, 0x08 fourth, 0x10 fifth) for the mouse to report.
    void mouse_input(int dx, int dy, int dz, unsigned buttons);

    // What tests and scripts watch.
    uint8_t leds() const { return kbd_.leds; }
    unsigned scan_set() const { return kbd_.set; }
    uint8_t typematic() const { return kbd_.typematic; }
    bool kbd_scanning() const { return kbd_.scanning; }
    // Scanning, the keyboard's clock and its interrupt all on.
    bool kbd_enabled() const;
    uint8_t command_byte() const { return ram_[0]; }
    uint8_t mouse_id() const { return mouse_.id; }
    bool mouse_reporting() const { return mouse_.reporting; }
    unsigned mouse_rate() const { return mouse_.rate; }
    unsigned mouse_resolution() const { return mouse_.resolution; }
    uint64_t mouse_packets() const { return mouse_.packets; }
    // Called on every change of the LEDs or of kbd_enabled().
    void set_listener(void (*fn)(void* ctx), void* ctx) {
        listen_fn_ = fn;
        listen_ctx_ = ctx;
    }

    struct Stats {
        uint64_t to_guest_kbd = 0, to_guest_aux = 0, to_guest_ctl = 0;
        uint64_t to_kbd = 0, to_aux = 0, commands = 0, overruns = 0;
    };
    const Stats& stats() const { return stats_; }
    // "i8042: ..." for --stats.
    std::string stats_line() const;

protected:
    uint8_t read8(uint16_t port) override;
    void write8(uint16_t port, uint8_t v) override;

private:
    struct Pending {
        uint8_t byte;
        uint64_t not_before;  // virtual time
        bool timeout = false;  // the controller's answer for a missing device
    };
    struct Reply {
        uint8_t byte;
        uint8_t dev;  // shown as the keyboard's (0) or the auxiliary device's (1)
    };
    // A device's side of its cable.
    struct Wire {
        std::deque<Pending> out;
        uint8_t last_sent = 0xfe;
        bool overrun = false;
    };
    struct Keyboard {
        unsigned set = 2;
        bool scanning = true;
        uint8_t leds = 0;
        uint8_t typematic = 0x2b;
        int await = -1;  // the command whose argument comes next
        unsigned resend_left = 0;
        const Ps2Key* repeating = nullptr;
        std::vector<const Ps2Key*> down;
    };
    struct MouseState {
        uint8_t id = 0;
        unsigned rate = 100;
        unsigned resolution = 2;
        bool scaling2 = false;
        bool reporting = false;
        bool remote = false;
        bool wrap = false;
        int await = -1;
        bool bad_arg = false;  // one bad argument: resend; the second: error
        unsigned rates[3] = {0, 0, 0};
        int dx = 0, dy = 0, dz = 0;
        unsigned buttons = 0, sent_buttons = 0;
        bool dirty = false;
        uint64_t packets = 0;
        uint64_t next_packet = 0;  // virtual time
        bool gap_done = false;
    };

    void pump();
    static void pump_event(void* ctx);
    static void repeat_event(void* ctx);
    static void packet_event(void* ctx);
    void load(uint8_t byte, unsigned dev, bool timeout, bool controller);
    void update_irqs();
    void controller_command(uint8_t cmd);
    void data_write(uint8_t v);
    void to_keyboard(uint8_t v);
    void to_mouse(uint8_t v);
    void kbd_command(uint8_t v);
    void mouse_command(uint8_t v);
    void send(unsigned dev, const std::vector<uint8_t>& bytes, uint64_t first_delay_us = kByteUs, bool timeout = false);
    void kbd_defaults();
    void mouse_defaults();
    void schedule_repeat(bool first);
    void schedule_packet();
    std::vector<uint8_t> make_packet();
    void notify();
    bool kbd_clock_on() const { return (ram_[0] & kCbKbdOff) == 0; }
    bool aux_clock_on() const { return cfg_.aux_port && (ram_[0] & kCbAuxOff) == 0; }

    Clock& clock_;
    I8042Config cfg_;
    uint8_t ram_[32] = {};
    uint8_t out_ = 0;
    bool full_ = false;
    uint8_t out_src_ = 0;
    bool timeout_ = false;
    bool last_was_command_ = false;
    int await_ = -1;  // controller command waiting for its data byte
    std::deque<Reply> replies_;
    uint64_t emptied_at_ = 0;  // the guest last read the output buffer
    Wire wire_[2];
    Set2Translator xlat_;
    Keyboard kbd_;
    MouseState mouse_;
    bool notified_enabled_ = false;
    uint8_t notified_leds_ = 0;
    Clock::Event pump_ev_{};
    Clock::Event repeat_ev_{};
    Clock::Event packet_ev_{};
    IrqLine kbd_irq_;
    IrqLine aux_irq_;
    Stats stats_;
    void (*listen_fn_)(void*) = nullptr;
    void* listen_ctx_ = nullptr;
};

}  // namespace emu
