// The board's two ISA serial ports (com0 at 0x3f8 on IRQ 4, com1 at 0x2f8
// on IRQ 3) and what is at the other end of each: nothing, a host end
// (the terminal, a pty or a Unix socket), a file for what the guest
// sends, scripted input, or the other port through a null-modem cable.
//
// --com UNIT[,KEY=VALUE...]:
//   chip=8250|16450|16550|16550a   the UART (default 16550a)
//   host=stdio|pty|unix:PATH|none  the host end (default none)
//   wait                            hold the guest until a client attaches
//   input=TEXT                      bytes sent first (escapes as --console-input)
//   out=FILE                        what the guest sends, also written here
//   dcd=on|off|client, cts=on|off, dsr=on|off, ri=on|off   the modem inputs
//                                   (client: carrier while a client is attached)
//   link=UNIT                       a null-modem cable to the other port
//   script=FILE                     line events in virtual time (below)
//
// UNIT "pnp" is a third port on an ISA Plug-and-Play card (logical id
// SVK0501, compatible id PNP0501: eight ports between 0x2e8 and 0x3e8, IRQ 5, 7, 10 or 11, edge),
// at the window and IRQ the host activates it with.
//
// The host end's bytes reach the receiver one per character time and
// only while the guest holds RTS up; a full receiver overruns.
//
// A script is one step a line, run in order (a line starting with '#' is
// a comment):
//   wait MS               MS virtual milliseconds pass
//   expect TEXT           until the guest has sent TEXT (since the last
//                         expect matched; escapes as input=)
//   send TEXT             TEXT queued behind input= and the host's bytes
//   break                 a break arrives (a NUL with break and framing error)
//   framing C, parity C   the character C (one character, or 0xNN)
//                         arrives with a framing or a parity error
//   overrun               the receiver fills at once ('o's) and one more
//                         character arrives, lost
//   dcd|cts|dsr|ri on|off the modem input changes (not with link=)
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dev/net/net_backend.h"
#include "dev/serial/ns16x50.h"

namespace emu {

class Console;
class CatsBoard;

struct ComSpec {
    unsigned unit = 0;
    Ns16x50::Chip chip = Ns16x50::Chip::Ns16550A;
    std::string host = "none";
    bool wait = false;
    std::string input;
    std::string out;
    enum class Line : uint8_t { On, Off, Client };
    Line dcd = Line::On, cts = Line::On, dsr = Line::On, ri = Line::Off;
    int link = -1;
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

// Parses the value of one --com.  False with a one-line reason.
bool parse_com_spec(const std::string& v, ComSpec& out, std::string& err);

class ComPort final : public HostIo, public Ns16x50::Peer {
public:
    ComPort(Clock& clock, Ns16x50& uart, unsigned unit);
    ~ComPort() override;

    // Opens the host end and the output file; false with `err`.
    bool configure(const ComSpec& spec, std::string& err);
    void link_to(ComPort* other);
    // Blocks until a client attaches when the spec asked to wait.
    bool wait_for_client(bool (*give_up)());

    void append_wait_fds(std::vector<int>& fds) const override;
    bool live() const override;
    bool quit_requested() const override;
    void poll_host() override;

    void uart_sent(uint8_t byte, Ns16x50::LineFormat fmt) override;
    void uart_break(bool on) override;
    void uart_modem(uint8_t mcr) override;

    std::string stats_line() const;
    unsigned unit() const { return unit_; }
    // Also hands every byte the guest sends to `fn` (null: none).
    void set_output_tap(std::function<void(uint8_t)> fn) { tap_ = std::move(fn); }

private:
    static void feed_event(void* ctx);
    static void script_event(void* ctx);
    void run_script();
    void schedule_feed();
    void feed();
    void update_lines();

    Clock& clock_;
    Ns16x50& uart_;
    unsigned unit_;
    ComSpec spec_;
    std::unique_ptr<Console> console_;
    std::FILE* out_ = nullptr;
    ComPort* link_ = nullptr;
    std::vector<uint8_t> pending_;  // input= bytes not yet sent
    size_t pending_pos_ = 0;
    Clock::Event feed_ev_{};
    std::function<void(uint8_t)> tap_;
    std::vector<ComScriptStep> script_;
    size_t script_pos_ = 0;
    std::string seen_;  // what the guest sent since the last expect matched
    Clock::Event script_ev_{};
};

// The ports the board has, configured from the options (every unit not
// given gets the defaults).  Ports refer to the board's UARTs.
class ComPnpCard;
struct ComPorts {
    ComPorts();
    ~ComPorts();
    std::unique_ptr<Ns16x50> pnp_uart;
    std::unique_ptr<ComPnpCard> pnp_card;
    std::vector<std::unique_ptr<ComPort>> ports;  // com0, com1, then the card's
};
bool create_com_ports(CatsBoard& board, const std::vector<ComSpec>& specs, ComPorts& out, std::string& err);

}  // namespace emu
