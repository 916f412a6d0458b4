// What is at the other end of a serial line: nothing, a host end (the
// terminal, a pty or a Unix socket), a file for what the guest sends,
// scripted input, or another port through a null-modem cable.  One
// implementation serves the board's NS16x50 ports (board/com_port.h) and
// the ports of the USB serial models (board/usb_serial.h); each of those
// is the line's near end (SerialNearEnd).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "dev/net/net_backend.h"

namespace emu {

class Console;

// The far end's settings: --com's keys (also taken by the USB serial
// models' ports).
struct SerialFarSpec {
    std::string host = "none";
    bool wait = false;
    std::string input;
    std::string out;
    std::string record;  // both directions in the capture format below
    enum class Line : uint8_t { On, Off, Client };
    Line dcd = Line::On, cts = Line::On, dsr = Line::On, ri = Line::Off;
    int link = -1;       // a board port's unit
    std::string script;  // the file's path
};

struct ComScriptStep {
    enum class Kind : uint8_t { Wait, Expect, Send, Break, Framing, Parity, Overrun, Dcd, Cts, Dsr, Ri };
    Kind kind;
    uint64_t ms = 0;
    std::string text;
    uint8_t byte = 0;
    bool on = false;
};
// Parses a script's text; false with "line N: reason".
bool parse_com_script(const std::string& text, std::vector<ComScriptStep>& out, std::string& err);

// Parses one far-end key of --com (host, wait, input, out, record, dcd,
// cts, dsr, ri, script); false when `key` is not one (err empty) or its value is bad
// (err set, prefixed with `opt`).
bool parse_far_key(const std::string& opt, const std::string& key, const std::string& val, bool bare,
                   SerialFarSpec& s, std::string& err);
// The checks across keys (wait needs a host end, link excludes host).
bool check_far_spec(const std::string& opt, const SerialFarSpec& s, std::string& err);

// A line's format as both ends see it: a character sent in another
// format than the receiver's arrives garbled.
struct SerialFormat {
    uint32_t baud = 0;  // 0: not programmed
    uint8_t data_bits = 8;
    char parity = 'N';  // N, O, E, M (mark), S (space)
    uint8_t stop_bits = 1;
    bool operator==(const SerialFormat&) const = default;
    // A receiver in this format takes characters sent in `o`: the same
    // frame, the rates within 2 % (a receiver samples mid-bit, so clocks
    // a little apart, as a USB adapter's divisor and a UART's are, agree).
    bool takes(const SerialFormat& o) const;
    std::string text() const;  // "115200 8N1"; "no speed" before a speed
};

// The near end: the chip the guest programs.  Line bits are the 16550's:
// received errors kLsr*, modem inputs kMsr*, outputs kMcrDtr/kMcrRts
// (kMcrLoop: in loopback nothing comes in).
class SerialNearEnd {
public:
    static constexpr uint8_t kLsrOe = 0x02, kLsrPe = 0x04, kLsrFe = 0x08, kLsrBi = 0x10;
    static constexpr uint8_t kMsrCts = 0x10, kMsrDsr = 0x20, kMsrRi = 0x40, kMsrDcd = 0x80;
    static constexpr uint8_t kMcrDtr = 0x01, kMcrRts = 0x02, kMcrLoop = 0x10;
    virtual ~SerialNearEnd() = default;
    // A character arrives (lost with an overrun when there is no room).
    virtual void line_receive(uint8_t byte, uint8_t errors) = 0;
    virtual bool line_has_room() const = 0;
    virtual void line_inputs(uint8_t msr) = 0;
    // DTR and RTS as the guest holds them; RTS down holds the far end back.
    virtual uint8_t line_outputs() const = 0;
    // One character's time at the current settings, in cycles.
    virtual uint64_t line_char_cycles() const = 0;
    virtual SerialFormat line_format() const = 0;
};

// A capture of everything that crosses a line, in the serial-capture
// format: records of 1 (the guest sent) and 2 (handed to the guest's
// receiver, even when an overrun loses it), each a
// 16-bit big-endian length and the bytes; 6, one byte: that many tenths of
// a second passed; 7, four big-endian bytes: the seconds at the start.
// Times are the virtual clock's (0 at reset), so a run records the same
// file every time.  A direction's bytes gather into one record until the
// direction changes, a tenth passes or 65535 bytes are held.
class SerialRecord {
public:
    static constexpr uint8_t kSent = 1, kReceived = 2, kTimeStep = 6, kStartTime = 7;
    ~SerialRecord();
    // Creates the file and writes the start time; false with `err`.
    bool open(const std::string& path, uint64_t now, std::string& err);
    void add(uint8_t kind, uint8_t byte, uint64_t now);
    // Writes out the bytes gathered so far.
    void flush();

private:
    std::FILE* f_ = nullptr;
    uint8_t kind_ = 0;
    std::vector<uint8_t> held_;
    uint64_t tenth_ = 0;
};

class SerialFarEnd : public HostIo {
public:
    // `name` prefixes errors ("--com 0", "--usb-device cdc-acm").
    SerialFarEnd(Clock& clock, SerialNearEnd& near, std::string name);
    ~SerialFarEnd() override;

    // Opens the host end and the output file, reads the script; false with `err`.
    bool configure(const SerialFarSpec& spec, std::string& err);
    const SerialFarSpec& spec() const { return spec_; }
    // The name a pty end announces itself with ("sorvik-emu: LABEL on
    // /dev/pts/N"); "console" unless set before configure.
    void set_label(std::string l) { label_ = std::move(l); }
    void link_to(SerialFarEnd* other);
    SerialFarEnd* link() const { return link_; }
    // Blocks until a client attaches when the spec asked to wait.
    bool wait_for_client(bool (*give_up)());

    void append_wait_fds(std::vector<int>& fds) const override;
    bool live() const override;
    bool quit_requested() const override;
    void poll_host() override;

    // From the near end: a character the guest sent, a break, a change of
    // DTR or RTS.
    void sent(uint8_t byte);
    void line_break(bool on);
    void outputs_changed();
    // The modem inputs again (the near end's loopback ended, and the like).
    void update_lines();
    // Also hands every byte the guest sends to `fn` (null: none).
    void set_output_tap(std::function<void(uint8_t)> fn) { tap_ = std::move(fn); }

private:
    static void feed_event(void* ctx);
    static void script_event(void* ctx);
    void run_script();
    void schedule_feed();
    void feed();
    // Every character the guest's receiver is given comes through here.
    void deliver(uint8_t byte, uint8_t errors);

    Clock& clock_;
    SerialNearEnd& near_;
    std::string name_;
    std::string label_ = "console";
    SerialFarSpec spec_;
    std::unique_ptr<Console> console_;
    std::FILE* out_ = nullptr;
    std::unique_ptr<SerialRecord> record_;
    SerialFarEnd* link_ = nullptr;
    std::vector<uint8_t> pending_;  // input= bytes not yet sent
    size_t pending_pos_ = 0;
    Clock::Event feed_ev_{};
    std::function<void(uint8_t)> tap_;
    std::vector<ComScriptStep> script_;
    size_t script_pos_ = 0;
    std::string seen_;  // what the guest sent since the last expect matched
    Clock::Event script_ev_{};
};

// The far ends the USB serial models made, for the board to poll, show
// in --stats and cable to the board's ports (link=) once those exist.
struct UsbSerialEnd {
    SerialFarEnd* far;
    std::function<std::string()> stats_line;
};
std::vector<UsbSerialEnd>& usb_serial_ends();

}  // namespace emu
