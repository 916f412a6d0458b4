/*
 * Buffers and paces bytes between a USB serial model and the far end of its line. send() fills
 * tx_, and one alarm runs drain() to put out a character per character time; bytes coming back
 * enter through line_receive() and wait in rx_ until take() moves them into a packet. drain()
 * stops without rearming while the line is held, so whatever lifts a hold must start the alarm
 * again. UsbSerialDevice owns the ports and lists them in usb_serial_ends(), where
 * link_usb_serial_ends() finds those to join to a board port.
 */
#include "board/usb_serial.h"

#include <algorithm>
#include <cstdio>

namespace emu {

// The far end is made in the body, once all members are initialised, because it is given a
// reference to this port.
UsbSerialPort::UsbSerialPort(Clock& clock, std::string name)
    : clock_(clock), name_(std::move(name)), tx_alarm_(clock, [this] { drain(); }) {
    far_ = std::make_unique<SerialFarEnd>(clock, *this, "--usb-device " + name_);
    far_->set_label(name_);
}

// The alarm's callback and the far end both refer to this object, so they go first. far_ is
// declared ahead of the queues and would otherwise be destroyed after them.
UsbSerialPort::~UsbSerialPort() {
    tx_alarm_.cancel();
    far_.reset();
}

void UsbSerialPort::set_format(const SerialFormat& f) { fmt_ = f; }

// line_outputs() depends on rtscts_, so the far end is told although dtr_ and rts_ have not moved.
// Turning flow control off can also free bytes held for CTS, hence the alarm.
void UsbSerialPort::set_flow(bool rtscts) {
    rtscts_ = rtscts;
    far_->outputs_changed();
    if (!tx_.empty() && !tx_alarm_.pending()) tx_alarm_.at(clock_.now() + line_char_cycles());
}

void UsbSerialPort::set_outputs(bool dtr, bool rts) {
    if (dtr == dtr_ && rts == rts_) return;
    dtr_ = dtr;
    rts_ = rts;
    far_->outputs_changed();
}

void UsbSerialPort::set_break(bool on) {
    if (on == break_) return;
    break_ = on;
    far_->line_break(on);
    if (!on && !tx_.empty() && !tx_alarm_.pending()) tx_alarm_.at(clock_.now() + line_char_cycles());
}

bool UsbSerialPort::send(const uint8_t* p, size_t n) {
    // A packet is taken whole or not at all, so one that is NAKed and sent again puts no byte on
    // the line twice. With 200 bytes queued the room is 56, and a 64-byte packet is refused.
    if (n > tx_room()) return false;
    tx_.insert(tx_.end(), p, p + n);
    // A pending alarm keeps its time; moving it would put off the next character at every packet.
    if (!tx_.empty() && !tx_alarm_.pending()) tx_alarm_.at(clock_.now() + line_char_cycles());
    return true;
}

// One character onto the line per character time; held while the far
// end's CTS is down under hardware flow control, or during a break.
void UsbSerialPort::drain() {
    if (tx_.empty()) return;
    if (break_ || (rtscts_ && (msr_ & kMsrCts) == 0)) return;  // line_inputs/set_break restart it
    const uint8_t b = tx_.front();
    tx_.pop_front();
    ++stats_.tx;
    far_->sent(b);
    if (!tx_.empty()) tx_alarm_.at(clock_.now() + line_char_cycles());
    changed();
}

size_t UsbSerialPort::take(uint8_t* buf, size_t room, uint8_t* errors) {
    const size_t n = std::min(room, rx_.size());
    // Noted before the bytes go: under flow control a full buffer holds RTS down, and taking from
    // it raises RTS again, which the far end must hear about.
    const bool was_full = rx_.size() >= kRxFifo;
    for (size_t i = 0; i < n; ++i) {
        buf[i] = rx_.front();
        if (errors) errors[i] = rx_err_.front();
        rx_.pop_front();
        rx_err_.pop_front();
    }
    if (was_full && n > 0) far_->outputs_changed();
    return n;
}

uint8_t UsbSerialPort::take_line_errors() {
    const uint8_t e = line_errors_;
    line_errors_ = 0;
    return e;
}

// Errors are counted and latched even when the byte itself finds no room. On an overrun the new
// byte is dropped and the 256 queued ones stay. rx_ and rx_err_ must grow together, since take()
// pops them in step.
void UsbSerialPort::line_receive(uint8_t byte, uint8_t errors) {
    if (errors & kLsrFe) ++stats_.framing;
    if (errors & kLsrPe) ++stats_.parity;
    if (errors & kLsrBi) ++stats_.breaks;
    line_errors_ |= errors & (kLsrPe | kLsrFe | kLsrBi);
    if (rx_.size() >= kRxFifo) {
        ++stats_.overruns;
        line_errors_ |= kLsrOe;
    } else {
        rx_.push_back(byte);
        rx_err_.push_back(errors);
        ++stats_.rx;
    }
    changed();
}

bool UsbSerialPort::line_has_room() const { return rx_.size() < kRxFifo; }

void UsbSerialPort::line_inputs(uint8_t msr) {
    if (msr == msr_) return;
    msr_ = msr;
    // CTS may have come up. If it has not, drain() tests it again and stops once more.
    if (!tx_.empty() && !tx_alarm_.pending()) tx_alarm_.at(clock_.now() + line_char_cycles());
    changed();
}

uint8_t UsbSerialPort::line_outputs() const {
    uint8_t v = 0;
    if (dtr_) v |= kMcrDtr;
    // The chip's own flow control: RTS drops while its buffer is full.
    if (rts_ && (!rtscts_ || rx_.size() < kRxFifo)) v |= kMcrRts;
    return v;
}

uint64_t UsbSerialPort::line_char_cycles() const {
    // The leading 1 is the start bit. 8N1 makes 1 + 8 + 0 + 1 = 10 bits, so 9600 baud takes kCpuHz
    // / 960 cycles a character. A rate of 0 is timed as 300, which avoids dividing by zero.
    const uint64_t bits = 1 + fmt_.data_bits + (fmt_.parity != 'N' ? 1 : 0) + fmt_.stop_bits;
    const uint64_t baud = fmt_.baud ? fmt_.baud : 300;
    return bits * Clock::kCpuHz / baud;
}

std::string UsbSerialPort::stats_line() const {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "%s: %s%s, dtr %s, rts %s, %llu bytes sent, %llu received, %llu overruns, %llu framing errors, "
                  "%llu parity errors, %llu breaks",
                  name_.c_str(), fmt_.text().c_str(), rtscts_ ? " rtscts" : "", dtr_ ? "on" : "off",
                  rts_ ? "on" : "off", static_cast<unsigned long long>(stats_.tx),
                  static_cast<unsigned long long>(stats_.rx), static_cast<unsigned long long>(stats_.overruns),
                  static_cast<unsigned long long>(stats_.framing), static_cast<unsigned long long>(stats_.parity),
                  static_cast<unsigned long long>(stats_.breaks));
    return buf;
}

namespace {

constexpr const char* kFarKeys[] = {"host", "wait", "input", "out", "dcd", "cts", "dsr", "ri", "script", "link"};

bool is_far(const std::string& k) {
    for (const char* f : kFarKeys)
        if (k == f) return true;
    return false;
}

// "pN.KEY": N and KEY, or false.
bool port_key(const std::string& k, unsigned& n, std::string& rest) {
    // "p2.host" gives n = 1 and rest = "host". The digit runs from 1 to 8 while n counts from 0,
    // and the minimum length leaves at least one character for rest.
    if (k.size() < 4 || k[0] != 'p' || k[1] < '1' || k[1] > '8' || k[2] != '.') return false;
    n = static_cast<unsigned>(k[1] - '1');
    rest = k.substr(3);
    return true;
}

}  // namespace

bool usb_serial_far_key(const std::string& key) {
    unsigned n;
    std::string rest;
    return is_far(key) || (port_key(key, n, rest) && is_far(rest));
}

bool usb_serial_far_spec(const DeviceSpec& spec, unsigned port, SerialFarSpec& out, std::string& err) {
    const std::string opt = "--usb-device " + spec.name;
    out = SerialFarSpec{};
    for (const auto& [k0, v] : spec.args) {
        std::string k = k0;
        unsigned n;
        std::string rest;
        // A prefixed key goes to the port it names and a bare one to port 0, so "host" and
        // "p1.host" mean the same, and the second port listens only to "p2." forms.
        if (port_key(k0, n, rest)) {
            if (n != port) continue;
            k = rest;
        } else if (port != 0) {
            continue;
        }
        if (!is_far(k)) continue;
        if (k == "link") {
            if (v != "0" && v != "1") {
                err = opt + ": bad link '" + v + "' (a board port, 0 or 1)";
                return false;
            }
            out.link = v[0] - '0';
            continue;
        }
        const bool bare = v.empty() && k == "wait";
        if (!parse_far_key(opt, k, v, bare, out, err)) {
            if (err.empty()) err = opt + ": bad key '" + k0 + "'";
            return false;
        }
    }
    return check_far_spec(opt, out, err);
}

UsbSerialDevice::UsbSerialDevice(Clock& clock, usb::Descriptors d, const usb::DeviceFaults& f)
    : usb::Device(clock, std::move(d), f) {}

// The ports are freed after this body, so the linked end's pointer back and the entries in the
// shared list are removed while the far ends still exist.
UsbSerialDevice::~UsbSerialDevice() {
    auto& ends = usb_serial_ends();
    for (const auto& p : ports_) {
        SerialFarEnd* far = &p->far();
        if (far->link()) far->link()->link_to(nullptr);
        ends.erase(std::remove_if(ends.begin(), ends.end(), [far](const UsbSerialEnd& e) { return e.far == far; }),
                   ends.end());
    }
}

UsbSerialPort* UsbSerialDevice::add_port(const DeviceSpec& spec, const std::string& name, std::string& err) {
    SerialFarSpec fs;
    // The port's number is the count of ports added so far, so the order of add_port() calls
    // decides which pN. keys each one gets.
    if (!usb_serial_far_spec(spec, static_cast<unsigned>(ports_.size()), fs, err)) return nullptr;
    auto p = std::make_unique<UsbSerialPort>(clock_, name);
    if (!p->far().configure(fs, err)) return nullptr;
    UsbSerialPort* raw = p.get();
    ports_.push_back(std::move(p));
    // Listed only once the far end is configured, so a failure leaves no entry behind. `raw` stays
    // valid when ports_ grows, because the vector moves the owning pointers and not the ports.
    usb_serial_ends().push_back({&raw->far(), [raw] { return raw->stats_line(); }});
    return raw;
}

bool link_usb_serial_ends(const std::function<SerialFarEnd*(unsigned)>& board_far, std::string& err) {
    for (const UsbSerialEnd& e : usb_serial_ends()) {
        const int unit = e.far->spec().link;
        if (unit < 0) continue;
        SerialFarEnd* b = board_far(static_cast<unsigned>(unit));
        if (!b) {
            err = "--usb-device: link=" + std::to_string(unit) + ": no such board port";
            return false;
        }
        // The check also catches two USB ports that ask for the same board port: the first link
        // makes b->link() non-null.
        if (b->link() || b->spec().host != "none") {
            err = "--usb-device: link=" + std::to_string(unit) + ": the board port has another far end";
            return false;
        }
        e.far->link_to(b);
        b->link_to(e.far);
    }
    return true;
}

}  // namespace emu
