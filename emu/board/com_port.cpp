#include "board/com_port.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "board/cats.h"
#include "board/options.h"
#include "console/console.h"
#include "dev/chipset/isapnp_card.h"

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

bool parse_com_script(const std::string& text, std::vector<ComScriptStep>& out, std::string& err) {
    using Kind = ComScriptStep::Kind;
    std::istringstream in(text);
    std::string line;
    for (unsigned n = 1; std::getline(in, line); ++n) {
        const std::string where = "line " + std::to_string(n) + ": ";
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos || line[b] == '#') continue;
        line.erase(0, b);
        const size_t sp = line.find(' ');
        const std::string word = line.substr(0, sp);
        const std::string arg = sp == std::string::npos ? "" : line.substr(line.find_first_not_of(' ', sp));
        ComScriptStep st{};
        if (word == "wait") {
            char* end = nullptr;
            const unsigned long long ms = std::strtoull(arg.c_str(), &end, 10);
            if (arg.empty() || *end != 0 || ms > 3'600'000) {
                err = where + "wait needs milliseconds (at most 3600000)";
                return false;
            }
            st.kind = Kind::Wait;
            st.ms = ms;
        } else if (word == "expect" || word == "send") {
            st.kind = word == "expect" ? Kind::Expect : Kind::Send;
            if (arg.empty()) {
                err = where + word + " needs text";
                return false;
            }
            std::string e;
            if (!decode_escapes(arg, st.text, e)) {
                err = where + e;
                return false;
            }
        } else if (word == "break" || word == "overrun") {
            if (!arg.empty()) {
                err = where + word + " takes nothing";
                return false;
            }
            st.kind = word == "break" ? Kind::Break : Kind::Overrun;
        } else if (word == "framing" || word == "parity") {
            st.kind = word == "framing" ? Kind::Framing : Kind::Parity;
            if (arg.size() == 1) {
                st.byte = static_cast<uint8_t>(arg[0]);
            } else if (arg.size() == 4 && arg.compare(0, 2, "0x") == 0 &&
                       std::isxdigit(static_cast<unsigned char>(arg[2])) &&
                       std::isxdigit(static_cast<unsigned char>(arg[3]))) {
                st.byte = static_cast<uint8_t>(std::strtoul(arg.c_str() + 2, nullptr, 16));
            } else {
                err = where + word + " needs one character or 0xNN";
                return false;
            }
        } else if (word == "dcd" || word == "cts" || word == "dsr" || word == "ri") {
            st.kind = word == "dcd" ? Kind::Dcd : word == "cts" ? Kind::Cts : word == "dsr" ? Kind::Dsr : Kind::Ri;
            if (arg != "on" && arg != "off") {
                err = where + word + " needs on or off";
                return false;
            }
            st.on = arg == "on";
        } else {
            err = where + "unknown step '" + word + "'";
            return false;
        }
        out.push_back(std::move(st));
    }
    return true;
}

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
        } else if (key == "script") {
            if (val.empty()) {
                err = "--com: script= needs a file";
                return false;
            }
            s.script = val;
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
    script_ev_.fn = &ComPort::script_event;
    script_ev_.ctx = this;
    uart_.set_peer(this);
    update_lines();
}

ComPort::~ComPort() {
    clock_.cancel(feed_ev_);
    clock_.cancel(script_ev_);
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
    if (!spec.script.empty()) {
        std::ifstream f(spec.script, std::ios::binary);
        if (!f) {
            err = "--com " + std::to_string(unit_) + ": " + spec.script + ": " + std::strerror(errno);
            return false;
        }
        std::ostringstream text;
        text << f.rdbuf();
        std::string e;
        if (!parse_com_script(text.str(), script_, e)) {
            err = "--com " + std::to_string(unit_) + ": " + spec.script + " " + e;
            return false;
        }
        if (spec.link >= 0)
            for (const ComScriptStep& st : script_)
                if (st.kind >= ComScriptStep::Kind::Dcd) {
                    err = "--com " + std::to_string(unit_) + ": " + spec.script +
                          ": the modem inputs of a linked port are the cable's";
                    return false;
                }
        clock_.schedule(script_ev_, clock_.now());
    }
    pending_.assign(spec.input.begin(), spec.input.end());
    pending_pos_ = 0;
    update_lines();
    schedule_feed();
    return true;
}

void ComPort::script_event(void* ctx) { static_cast<ComPort*>(ctx)->run_script(); }

void ComPort::run_script() {
    using Kind = ComScriptStep::Kind;
    while (script_pos_ < script_.size()) {
        const ComScriptStep& st = script_[script_pos_];
        switch (st.kind) {
        case Kind::Wait:
            ++script_pos_;
            clock_.schedule(script_ev_, clock_.now() + Clock::us_to_cycles(st.ms * 1000));
            return;
        case Kind::Expect: {
            const size_t at = seen_.find(st.text);
            if (at == std::string::npos) return;  // uart_sent runs the script again
            seen_.erase(0, at + st.text.size());
            break;
        }
        case Kind::Send:
            pending_.insert(pending_.end(), st.text.begin(), st.text.end());
            schedule_feed();
            break;
        case Kind::Break: uart_.receive(0, Ns16x50::kLsrBi | Ns16x50::kLsrFe); break;
        case Kind::Framing: uart_.receive(st.byte, Ns16x50::kLsrFe); break;
        case Kind::Parity: uart_.receive(st.byte, Ns16x50::kLsrPe); break;
        case Kind::Overrun:
            while (uart_.receiver_has_room()) uart_.receive('o');
            uart_.receive('o');
            break;
        case Kind::Dcd: spec_.dcd = st.on ? ComSpec::Line::On : ComSpec::Line::Off; update_lines(); break;
        case Kind::Cts: spec_.cts = st.on ? ComSpec::Line::On : ComSpec::Line::Off; update_lines(); break;
        case Kind::Dsr: spec_.dsr = st.on ? ComSpec::Line::On : ComSpec::Line::Off; update_lines(); break;
        case Kind::Ri: spec_.ri = st.on ? ComSpec::Line::On : ComSpec::Line::Off; update_lines(); break;
        }
        ++script_pos_;
    }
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

bool ComPort::quit_requested() const { return console_ && console_->quit_requested(); }

void ComPort::poll_host() {
    if (!console_) return;
    console_->flush();
    console_->poll_input();
    while (console_->take_break()) uart_.receive(0, Ns16x50::kLsrBi | Ns16x50::kLsrFe);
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
    if (script_pos_ < script_.size()) {
        // Kept for the script's expect steps, bounded by the longest.
        seen_.push_back(static_cast<char>(byte));
        if (seen_.size() > 65536) seen_.erase(0, seen_.size() - 4096);
        if (script_[script_pos_].kind == ComScriptStep::Kind::Expect && !script_ev_.queued)
            clock_.schedule(script_ev_, clock_.now());
    }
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
