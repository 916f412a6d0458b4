#include "board/com_port.h"

#include <cerrno>
#include <cstring>

#include "board/cats.h"
#include "board/options.h"
#include "console/console.h"
#include "dev/isapnp_card.h"

namespace emu {

namespace {

bool parse_line(const std::string& key, const std::string& v, bool client_ok, ComSpec::Line& out,
                std::string& err) {
    if (v == "on") out = ComSpec::Line::On;
    else if (v == "off") out = ComSpec::Line::Off;
    else if (client_ok && v == "client") out = ComSpec::Line::Client;
    else {
        err = "--com: bad " + key + "='" + v + "' (on" + std::string(client_ok ? ", off or client)" : " or off)");
        return false;
    }
    return true;
}

}  // namespace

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
    s.unit = parts[0] == "pnp" ? 2 : static_cast<unsigned>(parts[0][0] - '0');
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        const size_t eq = p.find('=');
        const std::string key = p.substr(0, eq);
        const std::string val = eq == std::string::npos ? "" : p.substr(eq + 1);
        if (key == "wait" && eq == std::string::npos) {
            s.wait = true;
        } else if (key == "chip") {
            if (!parse_chip(val, s.chip)) {
                err = "--com: bad chip '" + val + "' (8250, 16450, 16550 or 16550a)";
                return false;
            }
        } else if (key == "host") {
            if (val != "stdio" && val != "pty" && val != "none" && val.rfind("unix:", 0) != 0) {
                err = "--com: bad host '" + val + "' (stdio, pty, unix:PATH or none)";
                return false;
            }
            s.host = val;
        } else if (key == "input") {
            if (!decode_escapes(val, s.input, err)) return false;
        } else if (key == "out") {
            if (val.empty()) {
                err = "--com: out= needs a file";
                return false;
            }
            s.out = val;
        } else if (key == "dcd") {
            if (!parse_line(key, val, true, s.dcd, err)) return false;
        } else if (key == "cts") {
            if (!parse_line(key, val, false, s.cts, err)) return false;
        } else if (key == "dsr") {
            if (!parse_line(key, val, false, s.dsr, err)) return false;
        } else if (key == "ri") {
            if (!parse_line(key, val, false, s.ri, err)) return false;
        } else if (key == "link") {
            if ((val != "0" && val != "1") || static_cast<unsigned>(val[0] - '0') == s.unit || s.unit > 1) {
                err = "--com " + parts[0] + ": bad link '" + val + "' (the other unit)";
                return false;
            }
            s.link = val[0] - '0';
        } else {
            err = "--com: unknown key '" + key + "'";
            return false;
        }
    }
    if (s.wait && s.host != "pty" && s.host.rfind("unix:", 0) != 0) {
        err = "--com: wait needs host=pty or host=unix:PATH";
        return false;
    }
    if (s.link >= 0 && s.host != "none") {
        err = "--com: link= and host= exclude each other";
        return false;
    }
    return true;
}

ComPort::ComPort(Clock& clock, Ns16x50& uart, unsigned unit) : clock_(clock), uart_(uart), unit_(unit) {
    feed_ev_.fn = &ComPort::feed_event;
    feed_ev_.ctx = this;
    uart_.set_peer(this);
    update_lines();
}

ComPort::~ComPort() {
    clock_.cancel(feed_ev_);
    uart_.set_peer(nullptr);
    if (out_) std::fclose(out_);
}

bool ComPort::configure(const ComSpec& spec, std::string& err) {
    spec_ = spec;
    uart_.set_chip(spec.chip);
    if (spec.host != "none") {
        console_ = Console::open(spec.host, err);
        if (!console_) {
            err = "--com " + std::to_string(unit_) + ": " + err;
            return false;
        }
    }
    if (!spec.out.empty()) {
        out_ = std::fopen(spec.out.c_str(), "wb");
        if (!out_) {
            err = "--com " + std::to_string(unit_) + ": " + spec.out + ": " + std::strerror(errno);
            return false;
        }
    }
    pending_.assign(spec.input.begin(), spec.input.end());
    pending_pos_ = 0;
    update_lines();
    schedule_feed();
    return true;
}

void ComPort::link_to(ComPort* other) {
    link_ = other;
    update_lines();
}

bool ComPort::wait_for_client(bool (*give_up)()) {
    if (!spec_.wait || !console_) return true;
    const bool ok = console_->wait_for_client(give_up);
    update_lines();
    return ok;
}

void ComPort::update_lines() {
    uint8_t lines = 0;
    if (link_) {
        // Null modem: the far end's RTS is our CTS, its DTR our DSR and DCD.
        const uint8_t m = link_->uart_.mcr();
        if (m & Ns16x50::kMcrRts) lines |= Ns16x50::kMsrCts;
        if (m & Ns16x50::kMcrDtr) lines |= Ns16x50::kMsrDsr | Ns16x50::kMsrDcd;
    } else {
        auto on = [this](ComSpec::Line l) {
            return l == ComSpec::Line::On || (l == ComSpec::Line::Client && console_ && console_->client_attached());
        };
        if (on(spec_.cts)) lines |= Ns16x50::kMsrCts;
        if (on(spec_.dsr)) lines |= Ns16x50::kMsrDsr;
        if (on(spec_.ri)) lines |= Ns16x50::kMsrRi;
        if (on(spec_.dcd)) lines |= Ns16x50::kMsrDcd;
    }
    uart_.set_modem_inputs(lines);
}

void ComPort::append_wait_fds(std::vector<int>& fds) const {
    if (!console_) return;
    for (int fd : console_->wait_fds()) fds.push_back(fd);
}

bool ComPort::live() const { return console_ && console_->interactive(); }

void ComPort::poll_host() {
    if (!console_) return;
    console_->flush();
    console_->poll_input();
    if (spec_.dcd == ComSpec::Line::Client) update_lines();
    schedule_feed();
}

void ComPort::schedule_feed() {
    if (feed_ev_.queued) return;
    const bool have = pending_pos_ < pending_.size() || (console_ && !console_->input().empty());
    if (have) clock_.schedule(feed_ev_, clock_.now() + uart_.char_cycles());
}

void ComPort::feed_event(void* ctx) { static_cast<ComPort*>(ctx)->feed(); }

void ComPort::feed() {
    // The guest holds the host back with RTS (in loopback nothing comes in).
    const uint8_t mcr = uart_.mcr();
    if ((mcr & Ns16x50::kMcrRts) != 0 && (mcr & Ns16x50::kMcrLoop) == 0) {
        if (pending_pos_ < pending_.size()) {
            uart_.receive(pending_[pending_pos_++]);
        } else if (console_ && !console_->input().empty()) {
            uart_.receive(console_->input().front());
            console_->input().pop_front();
        }
    }
    const bool have = pending_pos_ < pending_.size() || (console_ && !console_->input().empty());
    if (have) clock_.schedule(feed_ev_, clock_.now() + uart_.char_cycles());
}

void ComPort::uart_sent(uint8_t byte, Ns16x50::LineFormat fmt) {
    if (tap_) tap_(byte);
    if (link_) {
        // A character in another format arrives garbled, as a framing error.
        const bool match = fmt == link_->uart_.format();
        link_->uart_.receive(byte, match ? 0 : Ns16x50::kLsrFe);
        return;
    }
    if (console_) console_->put(byte);
    if (out_) std::fputc(byte, out_);
}

void ComPort::uart_break(bool on) {
    if (link_ && on) link_->uart_.receive(0, Ns16x50::kLsrBi | Ns16x50::kLsrFe);
}

void ComPort::uart_modem(uint8_t) {
    if (link_) link_->update_lines();
    schedule_feed();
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
                card->level_ = level;
                if (card->irq_) card->ctx_.pic.set_irq(card->irq_, level);
            },
            this);
    }
    ~ComPnpCard() override {
        ctx_.isapnp.remove_function(this);
        deactivate();
        uart_.irq().connect(nullptr, nullptr);
    }
    void pnp_activate(unsigned, bool on, const uint8_t regs[256]) override {
        deactivate();
        if (!on) return;
        const uint16_t base = static_cast<uint16_t>(regs[0x60] << 8 | regs[0x61]);
        // A window over another device's stays off the bus.
        if (base != 0 && ctx_.isa_io.claim(base, 8, this)) {
            base_ = base;
            uart_.set_base(base);
        }
        irq_ = regs[0x70] & 0xf;
        if (irq_ == 2) irq_ = 9;
        if (irq_) ctx_.pic.set_irq(irq_, level_);
    }
    uint32_t io_read(uint16_t port, unsigned size) override { return uart_.io_read(port, size); }
    void io_write(uint16_t port, unsigned size, uint32_t v) override { uart_.io_write(port, size, v); }

private:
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
ComPorts::~ComPorts() {
    ports.clear();
    pnp_card.reset();
    pnp_uart.reset();
}

bool create_com_ports(CatsBoard& board, const std::vector<ComSpec>& specs, ComPorts& out, std::string& err) {
    for (unsigned u = 0; u < 2; ++u) out.ports.push_back(std::make_unique<ComPort>(board.clock(), board.com(u), u));
    for (const ComSpec& s : specs)
        if (s.unit == 2) {
            DeviceContext& ctx = board.context();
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
    for (const ComSpec& s : specs)
        if (s.link >= 0) {
            out.ports[s.unit]->link_to(out.ports[static_cast<unsigned>(s.link)].get());
            out.ports[static_cast<unsigned>(s.link)]->link_to(out.ports[s.unit].get());
        }
    return true;
}

}  // namespace emu
