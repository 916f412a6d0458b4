/*
 * Emulates three kinds of USB-to-serial converter on top of a shared serial device base. The
 * spec's name selects a factory, which checks the keys, assembles the descriptors byte by byte,
 * creates the device and then adds its ports. Control requests arrive in class_request and become
 * line settings on a port, while endpoint_in and endpoint_out carry data between USB packets and
 * that port. The port object is the state both paths share. The baud and format decoders near the
 * end are plain functions without state.
 */
#include "board/usb_userial_models.h"

#include <algorithm>
#include <cstring>

#include "board/usb_serial.h"

namespace emu {

namespace {

using usb::Reply;
using usb::Setup;

// USB descriptors are little-endian, so the low byte goes first.
void put_le16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

// Fills the 18 bytes of a USB 1.1 device descriptor. mfr and prod are string indexes; the closing
// 0 and 1 mean no serial number string and one configuration.
std::vector<uint8_t> device_desc(uint16_t vid, uint16_t pid, uint16_t bcd, uint8_t cls, uint8_t mps0, uint8_t mfr,
                                 uint8_t prod) {
    std::vector<uint8_t> d = {18, usb::kDescDevice, 0x10, 0x01, cls, 0, 0, mps0};
    put_le16(d, vid);
    put_le16(d, pid);
    put_le16(d, bcd);
    d.insert(d.end(), {mfr, prod, 0, 1});
    return d;
}

// Byte 4 of the configuration counts its interfaces, so c must already begin with the bytes from
// config_start. The interface is vendor-specific (0xff) and has only alternate setting 0.
void add_interface(std::vector<uint8_t>& c, uint8_t num, uint8_t neps) {
    c.insert(c.end(), {9, usb::kDescInterface, num, 0, neps, 0xff, 0, 0, 0});
    c[4] = uint8_t(c[4] + 1);
}

// An endpoint belongs to the interface descriptor before it, so call this right after the
// add_interface it goes with. Bit 7 of addr marks an IN endpoint.
void add_endpoint(std::vector<uint8_t>& c, uint8_t addr, uint8_t type, uint16_t mps, uint8_t interval) {
    c.insert(c.end(), {7, usb::kDescEndpoint, addr, type});
    put_le16(c, mps);
    c.push_back(interval);
}

// The total length and interface count start at zero, for finish and add_interface to fill in. The
// last two bytes declare a bus-powered device drawing 100 mA, counted in units of 2 mA.
std::vector<uint8_t> config_start() { return {9, usb::kDescConfig, 0, 0, 0, 1, 0, 0x80, 50}; }

// Call this last, since it stores the size reached so far as the total length. One interface with
// two bulk endpoints gives 9 + 9 + 7 + 7 = 32.
void finish(std::vector<uint8_t>& c) {
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
}

// The common keys make_device and the tree take, and the far ends'.
bool known_common(const std::string& k) {
    static const char* const common[] = {"at",         "bus",     "plug-ms",   "unplug-ms", "fail-ddesc", "setaddr",
                                         "low-speed", "maxpower", "bad-config", "vid",       "pid",        "bcd"};
    for (const char* c : common)
        if (k == c) return true;
    // These keys carry more text after the prefix, so they cannot be matched against the table.
    return k.rfind("stall-ep0@req", 0) == 0 || usb_serial_far_key(k);
}

// Stops at the first key that is neither common nor in own, so a mistyped key is an error instead
// of being ignored.
bool check_own_keys(const DeviceSpec& spec, std::initializer_list<const char*> own, std::string& err) {
    for (const auto& [k, v] : spec.args) {
        bool ok = known_common(k);
        for (const char* o : own) ok = ok || k == o;
        if (!ok) {
            err = "unknown key '" + k + "'";
            return false;
        }
    }
    return true;
}

// An absent key yields def. On failure out keeps its old value.
bool get16(const DeviceSpec& spec, const char* key, uint16_t def, uint16_t& out, std::string& err) {
    uint64_t n;
    if (!spec.get_number(key, def, n) || n > 0xffff) {
        err = std::string(key) + " must be 0-65535";
        return false;
    }
    out = static_cast<uint16_t>(n);
    return true;
}

struct Ids {
    uint16_t vid, pid, bcd;
};
// Each number falls back to its own default, so a spec may override just one of them. The chain
// stops at the first bad key and may leave out partly filled.
bool ids(const DeviceSpec& spec, Ids def, Ids& out, std::string& err) {
    return get16(spec, "vid", def.vid, out.vid, err) && get16(spec, "pid", def.pid, out.pid, err) &&
           get16(spec, "bcd", def.bcd, out.bcd, err);
}

// Ports named as --stats shows them: "ftdi at 1.2 port 2", "mct at 3".
bool add_ports(UsbSerialDevice& dev, const DeviceSpec& spec, unsigned n, std::string& err) {
    const std::string at = spec.get("at") ? *spec.get("at") : "?";
    for (unsigned k = 1; k <= n; ++k) {
        const std::string name = spec.name + " at " + at + (n > 1 ? " port " + std::to_string(k) : "");
        if (!dev.add_port(spec, name, err)) return false;
    }
    return true;
}

// ---- FTDI

class Ftdi final : public UsbSerialDevice {
public:
    // Used both in the endpoint descriptors and as the cap on one IN packet, so the two stay in
    // step.
    static constexpr uint16_t kMps = 64;

    Ftdi(Clock& clock, usb::Descriptors d, const usb::DeviceFaults& f, FtdiChip chip, uint64_t latency_ms)
        : UsbSerialDevice(clock, std::move(d), f), chip_(chip), latency_ms_(latency_ms) {}

    // Static because the factory needs the count for the descriptors before a device exists.
    static unsigned port_count(FtdiChip c) {
        return c == FtdiChip::Dual2232c ? 2 : c == FtdiChip::Quad4232h ? 4 : 1;
    }
    // Must run after the ports are added, since both vectors are sized by ports(). modem_byte has
    // a low nibble of 1, so it can never equal 0xff and the first poll of each port reports its
    // status.
    void start() { last_in_.assign(ports(), 0), status_sent_.assign(ports(), 0xff); }

protected:
    Answer class_request(const Setup& s, std::vector<uint8_t>& data) override;
    Reply endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) override;
    Reply endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) override;

private:
    // The port a request's index names (1-based; 0 is the first).
    UsbSerialPort* port_of(uint16_t index) {
        const unsigned p = index & 0xff;
        // Index 4 names the fourth port; with fewer ports it gives null, and the request is
        // stalled.
        if (p > ports()) return nullptr;
        return &port(p == 0 ? 0 : p - 1);
    }
    // Bit 0 is fixed; the upper four bits are the modem inputs at their own positions.
    uint8_t modem_byte(UsbSerialPort& p) const { return uint8_t(0x01 | (p.modem_inputs() & 0xf0)); }

    FtdiChip chip_;
    uint64_t latency_ms_;
    std::vector<uint64_t> last_in_;     // when each port's last IN packet went
    std::vector<uint8_t> status_sent_;  // the modem byte it carried
    unsigned bad_headers_ = 0;
};

usb::Device::Answer Ftdi::class_request(const Setup& s, std::vector<uint8_t>& data) {
    UsbSerialPort* p = port_of(s.index);
    if (!p) return Answer::Stall;
    // 0xc0 is a vendor read from the device, 0x40 a vendor write to it.
    if (s.type == 0xc0) {
        if (s.request == 5) {  // modem status
            data = {modem_byte(*p), 0x60};
            return Answer::Ok;
        }
        if (s.request == 10) {
            data = {uint8_t(latency_ms_)};
            return Answer::Ok;
        }
        return Answer::Stall;
    }
    if (s.type != 0x40) return Answer::Stall;
    switch (s.request) {
    case 0:   // reset, purge
    case 11:  // bit mode
        return Answer::Ok;
    case 1: {  // modem control: the high byte says which lines change
        // Starting from the present outputs lets a line keep its state when its change bit is
        // clear. Value 0x0101 raises DTR and leaves RTS alone; 0x0200 drops RTS and leaves DTR
        // alone.
        const uint8_t out = p->line_outputs();
        bool dtr = out & SerialNearEnd::kMcrDtr, rts = out & SerialNearEnd::kMcrRts;
        if (s.value & 0x100) dtr = s.value & 0x01;
        if (s.value & 0x200) rts = s.value & 0x02;
        p->set_outputs(dtr, rts);
        return Answer::Ok;
    }
    case 2:  // flow control: the mode in the index's high byte
        // Only the lowest mode bit turns flow control on; the request is accepted for other modes
        // too, with flow control off.
        p->set_flow((s.index >> 8) & 0x01);
        return Answer::Ok;
    case 3: {
        const uint32_t baud = ftdi_baud(chip_, s.value, s.index);
        if (!baud) return Answer::Stall;
        // The format is copied and put back, so data bits, parity and stop bits survive a change
        // of speed.
        SerialFormat f = p->format();
        f.baud = baud;
        p->set_format(f);
        return Answer::Ok;
    }
    case 4: {
        SerialFormat f = p->format();
        bool brk = false;
        // Break travels in the same value as the format, so each accepted request sets it anew,
        // and one with the bit clear ends a break.
        if (!ftdi_format(s.value, f, brk)) return Answer::Stall;
        p->set_format(f);
        p->set_break(brk);
        return Answer::Ok;
    }
    case 9:  // latency timer
        // Zero is raised to 1 to stay within the range that the latency-ms key accepts. The
        // setting is shared by all ports of the device.
        latency_ms_ = std::max<uint16_t>(1, s.value & 0xff);
        return Answer::Ok;
    default: return Answer::Stall;
    }
}

Reply Ftdi::endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) {
    const unsigned k = (ep.address & 0x0f) / 2;  // 0x81 port 1, 0x83 port 2, ...
    // Every packet opens with two status bytes, so a buffer that cannot hold them gets nothing.
    if (k >= ports() || room < 2) return Reply::Nak;
    UsbSerialPort& p = port(k);
    const size_t cap = std::min<size_t>(room, kMps);
    const uint64_t now = clock_.now();
    const bool latency = now - last_in_[k] >= Clock::us_to_cycles(latency_ms_ * 1000);
    // The chip holds received bytes until a packet fills or the latency
    // timer runs out, and tells a change of its modem lines at once.
    const bool full = p.rx_pending() >= cap - 2, news = modem_byte(p) != status_sent_[k];
    // With 64 bytes of room, a packet counts as full at 62 waiting bytes. When the timer has run
    // out or a modem line has changed, a packet goes out even if it carries status alone.
    if (!full && !latency && !news) return Reply::Nak;
    uint8_t errors = 0;
    std::vector<uint8_t> errs(cap);
    const size_t n = p.take(buf + 2, cap - 2, errs.data());
    // One status byte covers the whole packet, so the errors of its bytes are merged and cannot be
    // traced back to a single byte.
    for (size_t i = 0; i < n; ++i) errors |= errs[i];
    errors |= p.take_line_errors();
    buf[0] = modem_byte(p);
    // Bits 0x60 are set in every packet; the mask lets only bits 1 to 4 of the errors through.
    buf[1] = uint8_t(0x60 | (errors & 0x1e));
    // Remembers the byte actually sent, so the next poll compares the lines with what the host
    // last saw.
    status_sent_[k] = buf[0];
    last_in_[k] = now;
    len = n + 2;
    return Reply::Ack;
}

Reply Ftdi::endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) {
    // An address of 0 comes out as a huge unsigned number and falls to the range check.
    const unsigned k = ((ep.address & 0x0f) - 2) / 2;  // 0x02 port 1, 0x04 port 2, ...
    if (k >= ports()) return Reply::Stall;
    // The length test keeps an empty packet from being read for a header; it goes on to the plain
    // path below.
    if (chip_ == FtdiChip::Sio && len > 0) {
        // (count << 2) | port before the payload.
        const size_t count = buf[0] >> 2;
        // Three bytes for port 1 carry the header 3 << 2 | 1 = 0x0d and make a packet of 4. A
        // header that disagrees with the endpoint or the length drops the payload, yet the packet
        // is acknowledged, so the host does not repeat it.
        if ((buf[0] & 3) != k + 1 || count != len - 1) {
            ++bad_headers_;
            return Reply::Ack;
        }
        return port(k).send(buf + 1, count) ? Reply::Ack : Reply::Nak;
    }
    // A NAK makes the host offer the same packet again, which is how a port that cannot accept
    // data holds it back.
    return port(k).send(buf, len) ? Reply::Ack : Reply::Nak;
}

std::unique_ptr<usb::Device> make_ftdi(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                       std::string& err) {
    if (!check_own_keys(spec, {"chip", "latency-ms"}, err)) return nullptr;
    FtdiChip chip = FtdiChip::Am232;
    // The chip choice replaces these defaults as a set; the vid, pid and bcd keys then override
    // them singly.
    Ids def{0x0403, 0x6001, 0x0200};
    if (const std::string* c = spec.get("chip")) {
        if (*c == "sio") chip = FtdiChip::Sio, def = {0x0403, 0x8372, 0x0200};
        else if (*c == "232am") chip = FtdiChip::Am232;
        else if (*c == "2232c") chip = FtdiChip::Dual2232c, def = {0x0403, 0x6010, 0x0500};
        else if (*c == "4232h") chip = FtdiChip::Quad4232h, def = {0x0403, 0x6011, 0x0800};
        else {
            err = "chip must be sio, 232am, 2232c or 4232h";
            return nullptr;
        }
    }
    Ids id;
    uint64_t latency;
    if (!ids(spec, def, id, err)) return nullptr;
    if (!spec.get_number("latency-ms", 16, latency) || latency < 1 || latency > 255) {
        err = "latency-ms must be 1-255";
        return nullptr;
    }
    usb::Descriptors d;
    // The strings are added first because the device descriptor refers to them by index.
    const uint8_t mfr = d.add_string("FTDI"), prod = d.add_string("USB serial converter");
    d.device = device_desc(id.vid, id.pid, id.bcd, 0, 8, mfr, prod);
    const unsigned n = Ftdi::port_count(chip);
    std::vector<uint8_t> c = config_start();
    // Port k gets IN endpoint 0x81 + 2k and OUT endpoint 0x02 + 2k. endpoint_in and endpoint_out
    // reverse this arithmetic to find the port, so all three must change together.
    for (unsigned k = 0; k < n; ++k) {
        add_interface(c, uint8_t(k), 2);
        add_endpoint(c, uint8_t(0x81 + 2 * k), usb::kBulk, Ftdi::kMps, 0);
        add_endpoint(c, uint8_t(0x02 + 2 * k), usb::kBulk, Ftdi::kMps, 0);
    }
    finish(c);
    d.configs = {c};
    auto dev = std::make_unique<Ftdi>(clock, std::move(d), f, chip, latency);
    if (!add_ports(*dev, spec, n, err)) return nullptr;
    dev->start();
    return dev;
}

// ---- Prolific PL2303

class Pl2303 final : public UsbSerialDevice {
public:
    Pl2303(Clock& clock, usb::Descriptors d, const usb::DeviceFaults& f, uint8_t data_iface)
        : UsbSerialDevice(clock, std::move(d), f), data_iface_(data_iface) {}

protected:
    Answer class_request(const Setup& s, std::vector<uint8_t>& data) override;
    Reply endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) override;
    Reply endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) override {
        return ep.address == 0x02 && port(0).send(buf, len) ? Reply::Ack : Reply::Nak;
    }
    // Forgets the last report, so the next poll of the interrupt endpoint sends the current lines
    // even if they have not changed.
    void endpoints_changed() override { state_sent_ = -1; }

private:
    // The notification orders its bits differently from the modem inputs, so each line is moved
    // singly.
    uint8_t serial_state() {
        const uint8_t m = port(0).modem_inputs();
        uint8_t s = 0;
        if (m & SerialNearEnd::kMsrDcd) s |= 0x01;
        if (m & SerialNearEnd::kMsrDsr) s |= 0x02;
        if (m & SerialNearEnd::kMsrRi) s |= 0x08;
        if (m & SerialNearEnd::kMsrCts) s |= 0x80;
        return s;
    }

    uint8_t data_iface_;
    // Line coding as it goes over the wire: the rate in four little-endian bytes (0x2580 is 9600),
    // then the stop, parity and data bit codes. The host reads back these bytes until it sends a
    // valid coding.
    uint8_t coding_[7] = {0x80, 0x25, 0, 0, 0, 0, 8};  // 9600 8N1
    uint8_t regs_[256] = {};
    // No 8-bit state equals -1, so it stands for nothing sent yet.
    int state_sent_ = -1;
};

usb::Device::Answer Pl2303::class_request(const Setup& s, std::vector<uint8_t>& data) {
    UsbSerialPort& p = port(0);
    if (s.type == 0x40 && s.request == 1) {  // register write: value the register, index the byte
        regs_[s.value & 0xff] = uint8_t(s.index);
        // Registers otherwise just hold what was written for reading back; register 0 also
        // switches flow control through bit 0x40.
        if ((s.value & 0xff) == 0) p.set_flow(s.index & 0x40);
        return Answer::Ok;
    }
    if (s.type == 0xc0 && s.request == 1) {
        data = {regs_[s.value & 0xff]};
        return Answer::Ok;
    }
    // The class requests go to the data interface.
    if ((s.type & 0x7f) != 0x21 || s.index != data_iface_) return Answer::Stall;
    // Type and request are joined into one number: type 0x21 with request 0x20 gives 0x2120.
    switch (s.type << 8 | s.request) {
    case 0x2120: {
        static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'};
        // Checked before anything is stored, so a bad coding leaves the old one in force. The
        // parity limit also keeps the kParity lookup within its five entries.
        if (data.size() != 7 || data[4] > 2 || data[5] > 4 || data[6] < 5 || data[6] > 8) return Answer::Stall;
        std::memcpy(coding_, data.data(), 7);
        SerialFormat f;
        // Bytes 00 C2 01 00 give 0x1C200, or 115200.
        f.baud = uint32_t(data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24);
        // Code 1 means 1.5 stop bits in CDC; here it counts as one.
        f.stop_bits = data[4] == 2 ? 2 : 1;
        f.parity = kParity[data[5]];
        f.data_bits = data[6];
        p.set_format(f);
        return Answer::Ok;
    }
    case 0xa121: data.assign(coding_, coding_ + 7); return Answer::Ok;
    case 0x2122: p.set_outputs(s.value & 1, s.value & 2); return Answer::Ok;
    // Any nonzero value starts the break and zero ends it; the value is not used as a duration.
    case 0x2123: p.set_break(s.value != 0); return Answer::Ok;
    default: return Answer::Stall;
    }
}

Reply Pl2303::endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) {
    if (ep.address == 0x81) {
        const uint8_t st = serial_state();
        // An unchanged state is answered with NAK, so the host hears only of changes.
        if (st == state_sent_ || room < 10) return Reply::Nak;
        // A CDC SERIAL_STATE notification; the state in byte 8.
        const uint8_t n[10] = {0xa1, 0x20, 0, 0, data_iface_, 0, 2, 0, st, 0};
        std::memcpy(buf, n, 10);
        len = 10;
        state_sent_ = st;
        return Reply::Ack;
    }
    if (ep.address != 0x83) return Reply::Stall;
    // Takes no more than the buffer or the endpoint's packet size allows; with nothing waiting the
    // host is told to try again.
    len = port(0).take(buf, std::min<size_t>(room, ep.mps));
    return len ? Reply::Ack : Reply::Nak;
}

std::unique_ptr<usb::Device> make_pl2303(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                         std::string& err) {
    if (!check_own_keys(spec, {"hx", "ifaces"}, err)) return nullptr;
    bool hx = false;
    if (const std::string* v = spec.get("hx")) {
        if (!v->empty() && *v != "0" && *v != "1") {
            err = "hx takes no value";
            return nullptr;
        }
        // A bare hx key has an empty value and counts as on; only "0" turns it off.
        hx = *v != "0";
    }
    uint64_t ifaces;
    if (!spec.get_number("ifaces", 1, ifaces) || ifaces < 1 || ifaces > 2) {
        err = "ifaces must be 1 or 2";
        return nullptr;
    }
    Ids id;
    if (!ids(spec, {0x067b, 0x2303, uint16_t(hx ? 0x0300 : 0x0202)}, id, err)) return nullptr;
    usb::Descriptors d;
    const uint8_t mfr = d.add_string("Prolific Technology Inc."), prod = d.add_string("USB-Serial Controller");
    d.device = device_desc(id.vid, id.pid, id.bcd, 0, hx ? 64 : 8, mfr, prod);
    std::vector<uint8_t> c = config_start();
    // With one interface all three endpoints belong to it. With two, the interrupt endpoint stays
    // on interface 0 and the bulk pair goes to interface 1, whose descriptor must therefore come
    // between them.
    add_interface(c, 0, ifaces == 2 ? 1 : 3);
    add_endpoint(c, 0x81, usb::kInterrupt, 10, 1);
    if (ifaces == 2) add_interface(c, 1, 2);
    add_endpoint(c, 0x02, usb::kBulk, 64, 0);
    add_endpoint(c, 0x83, usb::kBulk, 64, 0);
    finish(c);
    d.configs = {c};
    // The interface with the bulk pair is the last one, so its number is the count less 1; class
    // requests are checked against it.
    auto dev = std::make_unique<Pl2303>(clock, std::move(d), f, uint8_t(ifaces - 1));
    if (!add_ports(*dev, spec, 1, err)) return nullptr;
    return dev;
}

// ---- MCT USB-232

class Mct final : public UsbSerialDevice {
public:
    Mct(Clock& clock, usb::Descriptors d, const usb::DeviceFaults& f, uint16_t product)
        : UsbSerialDevice(clock, std::move(d), f), product_(product) {}

protected:
    Answer class_request(const Setup& s, std::vector<uint8_t>& data) override;
    Reply endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) override;
    Reply endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) override {
        return ep.address == 0x02 && port(0).send(buf, len) ? Reply::Ack : Reply::Nak;
    }
    void endpoints_changed() override { status_sent_ = -1; }

private:
    // Modem status as the chip reports it: DSR 0x20, carrier 0x08, CTS
    // 0x10, ring 0x40.
    uint8_t status() {
        const uint8_t m = port(0).modem_inputs();
        // These three lines already sit at the bits the chip reports; only carrier has to be
        // moved.
        uint8_t s = m & (SerialNearEnd::kMsrDsr | SerialNearEnd::kMsrCts | SerialNearEnd::kMsrRi);
        if (m & SerialNearEnd::kMsrDcd) s |= 0x08;
        return s;
    }

    // Selects how mct_baud reads the host's speed value.
    uint16_t product_;
    uint8_t lcr_ = 0, mcr_ = 0;
    int status_sent_ = -1;
};

usb::Device::Answer Mct::class_request(const Setup& s, std::vector<uint8_t>& data) {
    UsbSerialPort& p = port(0);
    if (s.type == 0xc0) {
        if (s.request == 2) data = {status()};
        else if (s.request == 6) data = {lcr_};
        else return Answer::Stall;
        return Answer::Ok;
    }
    if (s.type != 0x40) return Answer::Stall;
    switch (s.request) {
    case 5: {
        // The speed comes as four little-endian bytes in the data stage; any other length is
        // stalled.
        if (data.size() != 4) return Answer::Stall;
        const uint32_t v = uint32_t(data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24);
        const uint32_t baud = mct_baud(product_, v);
        // Zero stands for a value with no speed behind it, so the port keeps its format.
        if (!baud) return Answer::Stall;
        SerialFormat f = p.format();
        f.baud = baud;
        p.set_format(f);
        return Answer::Ok;
    }
    case 7: {
        if (data.size() != 1) return Answer::Stall;
        // 0x1b means 8 data bits (5 + 3), one stop bit and even parity, as 0x08 enables parity and
        // 0x10 picks even. Bit 0x40 is the break, so every write of this register starts or ends
        // it as well.
        lcr_ = data[0];
        SerialFormat f = p.format();
        f.data_bits = uint8_t(5 + (lcr_ & 3));
        f.stop_bits = lcr_ & 0x04 ? 2 : 1;
        f.parity = !(lcr_ & 0x08) ? 'N' : (lcr_ & 0x10) ? 'E' : 'O';
        p.set_format(f);
        p.set_break(lcr_ & 0x40);
        return Answer::Ok;
    }
    case 10:
        if (data.size() != 1) return Answer::Stall;
        mcr_ = data[0];
        p.set_outputs(mcr_ & 0x01, mcr_ & 0x02);
        return Answer::Ok;
    default: return Answer::Stall;
    }
}

Reply Mct::endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) {
    // The roles are the reverse of Pl2303's: here 0x83 carries status and 0x81 the data.
    if (ep.address == 0x83) {
        const uint8_t st = status();
        // Only a change of the modem lines triggers a report; the line errors gathered by then go
        // along in its second byte.
        if (st == status_sent_ || room < 2) return Reply::Nak;
        buf[0] = st;
        buf[1] = port(0).take_line_errors();
        len = 2;
        status_sent_ = st;
        return Reply::Ack;
    }
    if (ep.address != 0x81) return Reply::Stall;
    len = port(0).take(buf, std::min<size_t>(room, ep.mps));
    return len ? Reply::Ack : Reply::Nak;
}

std::unique_ptr<usb::Device> make_mct(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                      std::string& err) {
    if (!check_own_keys(spec, {"product"}, err)) return nullptr;
    uint16_t product;
    // The product key supplies the default product number and also decides the default vendor
    // number, 0x050d for 0x0109 and 0x0711 otherwise.
    if (!get16(spec, "product", 0x0210, product, err)) return nullptr;
    Ids id;
    if (!ids(spec, {uint16_t(product == 0x0109 ? 0x050d : 0x0711), product, 0x0102}, id, err)) return nullptr;
    usb::Descriptors d;
    const uint8_t mfr = d.add_string("MCT"), prod = d.add_string("USB-232 Interface");
    d.device = device_desc(id.vid, id.pid, id.bcd, 0, 8, mfr, prod);
    std::vector<uint8_t> c = config_start();
    add_interface(c, 0, 3);
    add_endpoint(c, 0x81, usb::kInterrupt, 32, 1);
    add_endpoint(c, 0x83, usb::kInterrupt, 2, 10);
    // The packet size follows the final pid, not the product key.
    add_endpoint(c, 0x02, usb::kBulk, id.pid == 0x0230 ? 16 : 32, 0);
    finish(c);
    d.configs = {c};
    // The device also gets the final pid, so an explicit pid key changes which speed coding it
    // uses.
    auto dev = std::make_unique<Mct>(clock, std::move(d), f, id.pid);
    if (!add_ports(*dev, spec, 1, err)) return nullptr;
    return dev;
}

}  // namespace

// Returns 0 when there is no such speed. Except on Sio, value holds a whole divisor in its low 14
// bits and a fraction code above them. For 0x4138 that is 312 and code 1, four eighths: 312 * 8 +
// 4 = 2500, and 24000000 / 2500 = 9600.
uint32_t ftdi_baud(FtdiChip chip, uint16_t value, uint16_t index) {
    if (chip == FtdiChip::Sio) {
        // On this chip the value is an index into the table, and one past its end gives 0.
        static constexpr uint32_t kCodes[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
        return value < std::size(kCodes) ? kCodes[value] : 0;
    }
    // Eighths of the divisor, by fraction code.
    static constexpr uint32_t kEighths[] = {0, 4, 2, 1, 3, 5, 6, 7};
    unsigned code = value >> 14;
    // The third bit of the fraction code comes from the index. Am232 takes only the two bits in
    // value, so it can reach just the first four entries of kEighths.
    if (chip != FtdiChip::Am232) code |= ((index >> 8) & 1) << 2;
    const uint32_t d8 = (value & 0x3fffu) * 8 + kEighths[code];
    // A zero divisor stands for the top speed, and catching it here also avoids a division by
    // zero.
    if (d8 == 0) return 3000000;
    // A divisor of exactly 1 is a special code for 2000000 on these chips; on Am232 it falls
    // through and gives 3000000.
    if (d8 == 8 && chip != FtdiChip::Am232) return 2000000;
    // The division truncates: divisor 26 is 208 eighths and gives 115384, not 115200.
    return 24000000u / d8;
}

// Data bits are in the low byte, parity in bits 8 to 10, stop bits in 11 to 13 and break in bit
// 14. 0x1207 means 7 data bits, even parity and two stop bits. The fields are checked before f or
// brk is written, so a refused value leaves both as they were.
bool ftdi_format(uint16_t value, SerialFormat& f, bool& brk) {
    static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'};
    const unsigned bits = value & 0xff, parity = (value >> 8) & 7, stop = (value >> 11) & 7;
    if (bits < 5 || bits > 8 || parity > 4 || stop > 2) return false;
    f.data_bits = uint8_t(bits);
    f.parity = kParity[parity];
    f.stop_bits = stop == 2 ? 2 : 1;
    brk = value & 0x4000;
    return true;
}

// The same value means different speeds by product: 12 is 115200 from the table, but 115200 / 12 =
// 9600 as a divisor. A gap in the table, an index past its end or a zero divisor returns 0.
uint32_t mct_baud(uint16_t product, uint32_t value) {
    if (product == 0x0230 || product == 0x0109) {
        static constexpr uint32_t kCodes[] = {0, 300, 600, 1200, 2400, 0, 4800, 0, 9600, 19200, 38400, 57600, 115200};
        return value < std::size(kCodes) ? kCodes[value] : 0;
    }
    return value ? 115200u / value : 0;
}

std::unique_ptr<usb::Device> make_usb_userial_device(Clock& clock, const DeviceSpec& spec,
                                                     const usb::DeviceFaults& f, std::string& err) {
    err.clear();
    if (spec.name == "ftdi") return make_ftdi(clock, spec, f, err);
    if (spec.name == "pl2303") return make_pl2303(clock, spec, f, err);
    if (spec.name == "mct") return make_mct(clock, spec, f, err);
    return nullptr;
}

}  // namespace emu
