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
//   record=FILE                     both directions in the serial-capture
//                                   format (SerialRecord), virtual time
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

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/serial_far_end.h"
#include "dev/serial/ns16x50.h"

namespace emu {

class CatsBoard;

struct ComSpec : SerialFarSpec {
    unsigned unit = 0;
    Ns16x50::Chip chip = Ns16x50::Chip::Ns16550A;
};

// Parses the value of one --com.  False with a one-line reason.
bool parse_com_spec(const std::string& v, ComSpec& out, std::string& err);

// A board port: its UART is the near end of the line.
class ComPort final : public HostIo, public Ns16x50::Peer, private SerialNearEnd {
public:
    ComPort(Clock& clock, Ns16x50& uart, unsigned unit);
    ~ComPort() override;

    // Opens the host end and the output file; false with `err`.
    bool configure(const ComSpec& spec, std::string& err);
    void link_to(ComPort* other) { far_.link_to(other ? &other->far_ : nullptr); }
    SerialFarEnd& far() { return far_; }
    // Blocks until a client attaches when the spec asked to wait.
    bool wait_for_client(bool (*give_up)()) { return far_.wait_for_client(give_up); }

    void append_wait_fds(std::vector<int>& fds) const override { far_.append_wait_fds(fds); }
    bool live() const override { return far_.live(); }
    bool quit_requested() const override { return far_.quit_requested(); }
    void poll_host() override { far_.poll_host(); }

    void uart_sent(uint8_t byte, Ns16x50::LineFormat) override { far_.sent(byte); }
    void uart_break(bool on) override { far_.line_break(on); }
    void uart_modem(uint8_t) override { far_.outputs_changed(); }

    std::string stats_line() const;
    unsigned unit() const { return unit_; }
    // Also hands every byte the guest sends to `fn` (null: none).
    void set_output_tap(std::function<void(uint8_t)> fn) { far_.set_output_tap(std::move(fn)); }

private:
    void line_receive(uint8_t byte, uint8_t errors) override { uart_.receive(byte, errors); }
    bool line_has_room() const override { return uart_.receiver_has_room(); }
    void line_inputs(uint8_t msr) override { uart_.set_modem_inputs(msr); }
    uint8_t line_outputs() const override { return uart_.mcr(); }
    uint64_t line_char_cycles() const override { return uart_.char_cycles(); }
    SerialFormat line_format() const override;

    Ns16x50& uart_;
    unsigned unit_;
    SerialFarEnd far_;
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
