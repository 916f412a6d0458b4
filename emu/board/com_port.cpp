/*
 * Parses --com, puts a ComPort on each UART and supplies the Plug-and-Play card that carries a
 * third one. A ComPort is glue: what the UART sends, its breaks and its modem outputs go to the
 * far end, which answers through the SerialNearEnd calls. create_com_ports builds every port
 * first, then configures them, then links them, because a link needs both ends to exist. The UARTs
 * must outlive the ports and the card that refer to them.
 */
#include "board/com_port.h"

#include <cstdio>

#include "board/cats.h"
#include "board/options.h"
#include "dev/chipset/isapnp_card.h"

namespace emu {

// Splits at each comma, so no value can contain one. An empty string still yields one empty part,
// which fails the unit test. On failure `s` may already hold the keys parsed so far.
bool parse_com_spec(const std::string& v, ComSpec& s, std::string& err) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t c = v.find(',', start);
        parts.push_back(v.substr(start, c == std::string::npos ? std::string::npos : c - start));
        if (c == std::string::npos) break;
        start = c + 1;
    }
    if (parts[0] != "0" && parts[0] != "1" && parts[0] != "pnp") {
        err = "--com: bad unit '" + parts[0] + "' (0, 1 or pnp)";
        return false;
    }
    // The card's unit becomes 2, its index in ComPorts::ports. Set before the keys are read
    // because link= is checked against it.
    s.unit = parts[0] == "pnp" ? 2 : static_cast<unsigned>(parts[0][0] - '0');
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        const size_t eq = p.find('=');
        const std::string key = p.substr(0, eq);
        const std::string val = eq == std::string::npos ? "" : p.substr(eq + 1);
        if (key == "chip") {
            if (!parse_chip(val, s.chip)) {
                err = "--com: bad chip '" + val + "' (8250, 16450, 16550 or 16550a)";
                return false;
            }
        } else if (key == "link") {
            // Only 0 and 1 can be joined, and not to themselves: "0,link=1" is accepted,
            // "0,link=0" and any link on pnp are refused.
            if ((val != "0" && val != "1") || static_cast<unsigned>(val[0] - '0') == s.unit || s.unit > 1) {
                err = "--com " + parts[0] + ": bad link '" + val + "' (the other unit)";
                return false;
            }
            s.link = val[0] - '0';
        } else if (!parse_far_key("--com", key, val, eq == std::string::npos, s, err)) {
            if (err.empty()) err = "--com: unknown key '" + key + "'";
            return false;
        }
    }
    return check_far_spec("--com", s, err);
}

ComPort::ComPort(Clock& clock, Ns16x50& uart, unsigned unit)
    : uart_(uart), unit_(unit), far_(clock, *this, "--com " + std::to_string(unit)) {
    // Done in the body, once far_ exists, because the UART's callbacks go straight to it.
    uart_.set_peer(this);
    far_.update_lines();
}

// The UART lives on after the port, so it must forget this peer.
ComPort::~ComPort() { uart_.set_peer(nullptr); }

bool ComPort::configure(const ComSpec& spec, std::string& err) {
    uart_.set_chip(spec.chip);
    return far_.configure(spec, err);
}

SerialFormat ComPort::line_format() const {
    const Ns16x50::LineFormat f = uart_.format();
    SerialFormat s;
    // Sixteen clocks make one bit time: with a 1.8432 MHz clock, divisor 12 gives 9600 baud. A
    // divisor of 0 is reported as 0 baud instead of being divided by.
    s.baud = f.divisor ? static_cast<uint32_t>(Ns16x50::kClockHz / 16 / f.divisor) : 0;
    s.data_bits = static_cast<uint8_t>(5 + (f.lcr_format & 3));
    s.stop_bits = (f.lcr_format & 0x04) ? 2 : 1;
    // Bit 0x08 enables parity, 0x20 makes it a fixed bit and 0x10 picks even or space. A format of
    // 0x1b therefore reads as 8 data bits, even parity, 1 stop bit.
    if ((f.lcr_format & 0x08) == 0) s.parity = 'N';
    else if (f.lcr_format & 0x20) s.parity = (f.lcr_format & 0x10) ? 'S' : 'M';
    else s.parity = (f.lcr_format & 0x10) ? 'E' : 'O';
    return s;
}

std::string ComPort::stats_line() const {
    const Ns16x50::Stats& s = uart_.stats();
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "com%u: %s at %s, %llu bytes sent, %llu received, %llu overruns, %llu framing errors, %llu "
                  "parity errors, %llu breaks",
                  unit_, chip_name(uart_.chip()), uart_.settings().c_str(), static_cast<unsigned long long>(s.tx),
                  static_cast<unsigned long long>(s.rx), static_cast<unsigned long long>(s.overruns),
                  static_cast<unsigned long long>(s.framing), static_cast<unsigned long long>(s.parity),
                  static_cast<unsigned long long>(s.breaks));
    return buf;
}

// The Plug-and-Play card: its UART answers at the window and IRQ of the
// activation, and nowhere while inactive.
class ComPnpCard final : public IsaPnpFunction, public IoDevice {
public:
    ComPnpCard(DeviceContext& ctx, Ns16x50& uart) : ctx_(ctx), uart_(uart) {
        uart_.irq().connect(
            [](void* c, bool level) {
                auto* card = static_cast<ComPnpCard*>(c);
                // Remembered even while the card has no IRQ, so that a later activation can
                // present a level that is already up.
                card->level_ = level;
                if (card->irq_) card->ctx_.pic.set_irq(card->irq_, level);
            },
            this);
    }
    ~ComPnpCard() override {
        // Leaves the Plug-and-Play bus first so no activation can arrive during teardown, then
        // gives up the window and IRQ, and last unhooks the UART from this object.
        ctx_.isapnp.remove_function(this);
        deactivate();
        uart_.irq().connect(nullptr, nullptr);
    }
    void pnp_activate(unsigned, bool on, const uint8_t regs[256]) override {
        // Activating again with other resources must first release the old window and lower the
        // old line.
        deactivate();
        if (!on) return;
        // The base is stored high byte first: 0x02 and 0xe8 make 0x2e8.
        const uint16_t base = static_cast<uint16_t>(regs[0x60] << 8 | regs[0x61]);
        // A window over another device's stays off the bus.
        if (base != 0 && ctx_.isa_io.claim(base, 8, this)) {
            base_ = base;
            uart_.set_base(base);
        }
        irq_ = regs[0x70] & 0xf;
        // On a PC-style cascaded pair, IRQ 2 is the slave's input to the master, and the ISA line
        // of that name arrives as IRQ 9.
        if (irq_ == 2) irq_ = 9;
        if (irq_) ctx_.pic.set_irq(irq_, level_);
    }
    uint32_t io_read(uint16_t port, unsigned size) override { return uart_.io_read(port, size); }
    void io_write(uint16_t port, unsigned size, uint32_t v) override { uart_.io_write(port, size, v); }

private:
    // Zero in base_ or irq_ means none is held, so calling this twice does nothing more.
    void deactivate() {
        if (base_) (void)ctx_.isa_io.release(base_, this);
        if (irq_) ctx_.pic.set_irq(irq_, false);
        base_ = 0;
        irq_ = 0;
    }
    DeviceContext& ctx_;
    Ns16x50& uart_;
    uint16_t base_ = 0;
    unsigned irq_ = 0;
    bool level_ = false;
};

ComPorts::ComPorts() = default;
// The ports and the card both refer to pnp_uart, so it goes last.
ComPorts::~ComPorts() {
    ports.clear();
    pnp_card.reset();
    pnp_uart.reset();
}

bool create_com_ports(CatsBoard& board, const std::vector<ComSpec>& specs, ComPorts& out, std::string& err) {
    // Units 0 and 1 exist whatever the options say, which keeps ports[s.unit] valid below.
    for (unsigned u = 0; u < 2; ++u) out.ports.push_back(std::make_unique<ComPort>(board.clock(), board.com(u), u));
    for (const ComSpec& s : specs)
        if (s.unit == 2) {
            DeviceContext& ctx = board.context();
            // Base 0 until the guest activates the card, when pnp_activate sets the real one.
            out.pnp_uart = std::make_unique<Ns16x50>(board.clock(), 0, s.chip);
            out.pnp_card = std::make_unique<ComPnpCard>(ctx, *out.pnp_uart);
            IsaPnp::CardInfo info;
            (void)compress_isapnp_id("SVK0501", info.vendor_id);
            info.serial = 0x501;
            info.resource_data =
                pnp_nic_resource_data({"Sorvik serial port", "SVK0501", "PNP0501", 0x2e8, 0x3e8, 8, 0x0ca0, false});
            info.function = out.pnp_card.get();
            ctx.isapnp.add_card(info);
            out.ports.push_back(std::make_unique<ComPort>(board.clock(), *out.pnp_uart, 2));
        }
    for (const ComSpec& s : specs)
        if (!out.ports[s.unit]->configure(s, err)) return false;
    // One link= is enough, since both directions are joined here; naming it on both ports only
    // repeats the same pair.
    for (const ComSpec& s : specs)
        if (s.link >= 0) {
            out.ports[s.unit]->link_to(out.ports[static_cast<unsigned>(s.link)].get());
            out.ports[static_cast<unsigned>(s.link)]->link_to(out.ports[s.unit].get());
        }
    return true;
}

}  // namespace emu
