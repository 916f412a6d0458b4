// The USB serial models of the CDC family and the handhelds, on the USB
// serial base:
//   cdc-acm[,notify=no,break=no]  a CDC abstract-control-model modem (CDC 1.1):
//       line coding, control lines, break, SERIAL_STATE on its interrupt pipe
//   kyocera                       the AH-K3001V phone: two such functions
//   visor | palm | clie35         Palm OS handhelds: connection records by
//       vendor request (Visor or Palm OS 4 form), two channels
// Every port's far end takes --com's keys (usb_serial.h).

#include <algorithm>

#include "board/usb_serial.h"

namespace emu {

namespace {

using usb::Reply;
using usb::Setup;

// Descriptor type of the class-specific interface descriptors in CDC; the constants after it are
// the request codes that class_request() switches on.
constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kSetCommFeature = 0x02, kSetLineCoding = 0x20, kGetLineCoding = 0x21, kSetControlLineState = 0x22,
                  kSendBreak = 0x23;

// USB descriptors hold 16-bit values low byte first: 0x1329 is stored as 29 13.
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// Eight fixed bytes, three 16-bit values and four closing bytes make the 18 that the first byte
// declares. 0x10, 0x01 is USB 1.10, and 64 is the packet size of endpoint 0. The closing bytes are
// the string indexes of maker and product, 0 for no serial number string, and one configuration.
std::vector<uint8_t> device_desc(uint16_t vid, uint16_t pid, uint16_t bcd, uint8_t cls, uint8_t mfr, uint8_t prod) {
    std::vector<uint8_t> d = {18, usb::kDescDevice, 0x10, 0x01, cls, 0, 0, 64};
    put16(d, vid);
    put16(d, pid);
    put16(d, bcd);
    d.insert(d.end(), {mfr, prod, 0, 1});
    return d;
}

void interface(std::vector<uint8_t>& c, uint8_t no, uint8_t neps, uint8_t cls, uint8_t sub, uint8_t proto) {
    c.insert(c.end(), {9, usb::kDescInterface, no, 0, neps, cls, sub, proto, 0});
}
// `addr` carries the direction in bit 7, set for IN. Four bytes, the packet size and the interval
// add up to the 7 declared.
void add_endpoint(std::vector<uint8_t>& c, uint8_t addr, uint8_t type, uint16_t mps, uint8_t interval) {
    c.insert(c.end(), {7, usb::kDescEndpoint, addr, type});
    put16(c, mps);
    c.push_back(interval);
}
// Call it after the last descriptor is appended, as it writes the total length into the header's
// bytes 2 and 3. A plain cdc-acm with notifications comes to 9 + 35 + 23 = 67 bytes, stored as 43
// 00 in hex.
void finish_config(std::vector<uint8_t>& c, uint8_t nifaces) {
    c[2] = static_cast<uint8_t>(c.size());
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    c[4] = nifaces;
}

// One ACM function: its control and data interfaces and endpoints.
struct AcmFunction {
    uint8_t ctl_if, data_if;
    uint8_t notify_ep;  // 0: none
    uint8_t in_ep, out_ep;
    UsbSerialPort* port = nullptr;
    // The rate is the first four bytes, low byte first: 0x2580 is 9600. Then come the codes for
    // stop bits and parity, and the data bits.
    std::vector<uint8_t> coding = {0x80, 0x25, 0, 0, 0, 0, 8};  // 9600 8N1
    // serial_state() can give at most 0x7f, so 0xff differs from every real state and the first
    // poll of the notification endpoint sends a report even when all lines are down.
    uint8_t state_sent = 0xff, state_now = 0;
    bool notify_pending = false;
};

// The interface's endpoint count has to agree with what follows, so both depend on notify_ep. Each
// class-specific descriptor begins with its own length. In the third, bit 1 announces the line
// requests and bit 2 the break request, which class_request() stalls when `brk` is off.
void acm_interfaces(std::vector<uint8_t>& c, const AcmFunction& f, bool brk) {
    interface(c, f.ctl_if, f.notify_ep ? 1 : 0, 2, 2, 1);
    c.insert(c.end(), {5, kCsInterface, 0, 0x10, 0x01});                          // header, CDC 1.10
    c.insert(c.end(), {5, kCsInterface, 1, 0x03, f.data_if});                     // call management over data
    c.insert(c.end(), {4, kCsInterface, 2, static_cast<uint8_t>(brk ? 0x06 : 0x02)});  // line coding, break
    c.insert(c.end(), {5, kCsInterface, 6, f.ctl_if, f.data_if});                 // union
    if (f.notify_ep) add_endpoint(c, f.notify_ep, usb::kInterrupt, 16, 10);
    interface(c, f.data_if, 2, 0x0a, 0, 0);
    add_endpoint(c, f.in_ep, usb::kBulk, 64, 0);
    add_endpoint(c, f.out_ep, usb::kBulk, 64, 0);
}

// SERIAL_STATE's bits from the port: carrier, DSR, break, ring and the
// errors since the last report.
uint8_t serial_state(UsbSerialPort& p) {
    const uint8_t msr = p.modem_inputs();
    // Reading the errors clears them in the port, so this must run once per report; a second call
    // would show only the modem lines. Carrier and DSR up with an overrun give 0x01 | 0x02 | 0x40
    // = 0x43.
    const uint8_t err = p.take_line_errors();
    uint8_t s = 0;
    if (msr & SerialNearEnd::kMsrDcd) s |= 0x01;
    if (msr & SerialNearEnd::kMsrDsr) s |= 0x02;
    if (err & SerialNearEnd::kLsrBi) s |= 0x04;
    if (msr & SerialNearEnd::kMsrRi) s |= 0x08;
    if (err & SerialNearEnd::kLsrFe) s |= 0x10;
    if (err & SerialNearEnd::kLsrPe) s |= 0x20;
    if (err & SerialNearEnd::kLsrOe) s |= 0x40;
    return s;
}

// One or two ACM functions on a shared device core. Control requests find their function by
// interface number and packets find it by endpoint address, so the numbers set in create() must
// match those in the descriptors.
class CdcAcm final : public UsbSerialDevice {
public:
    struct Options {
        uint16_t vid = 0x0572, pid = 0x1329, bcd = 0x0100;
        bool notify = true, brk = true;
        bool kyocera = false;
    };

    static std::unique_ptr<CdcAcm> create(Clock& clock, const DeviceSpec& spec, const Options& o,
                                          const usb::DeviceFaults& f, std::string& err) {
        std::vector<AcmFunction> fns;
        if (o.kyocera) {
            // The fields are control interface, data interface, notification endpoint, bulk IN and
            // bulk OUT. Interface 2 is left out of both functions and is filled by descriptors().
            fns.push_back({0, 1, 0x81, 0x82, 0x02});
            fns.push_back({3, 4, 0x83, 0x84, 0x04});
        } else {
            fns.push_back({0, 1, static_cast<uint8_t>(o.notify ? 0x81 : 0), 0x82, 0x02});
        }
        // The descriptors need only the interface and endpoint numbers, so the device can be built
        // before its ports exist.
        auto dev = std::unique_ptr<CdcAcm>(new CdcAcm(clock, descriptors(o, fns), f, o));
        const std::string at = spec.get("at") ? *spec.get("at") : "?";
        for (size_t i = 0; i < fns.size(); ++i) {
            const std::string name = spec.name + " at " + at + (fns.size() > 1 ? " port " + std::to_string(i + 1) : "");
            fns[i].port = dev->add_port(spec, name, err);
            // Returning here destroys `dev`, whose base destructor takes a port already added off
            // the shared list.
            if (!fns[i].port) return nullptr;
            fns[i].port->set_flow(true);  // the function buffers; USB holds the host back
            // The same format as the initial `coding`, so a host that reads the line coding before
            // setting it is told what the port really uses.
            fns[i].port->set_format({9600, 8, 'N', 1});
        }
        dev->fns_ = std::move(fns);
        for (AcmFunction& fn : dev->fns_) {
            // The callback keeps a pointer into fns_, so it is set only when the functions are in
            // their final place. fns_ must not be resized afterwards.
            AcmFunction* p = &fn;
            fn.port->on_change([p] { p->notify_pending = true; });
            fn.notify_pending = true;
        }
        return dev;
    }

protected:
    Answer class_request(const Setup& s, std::vector<uint8_t>& data) override {
        AcmFunction* f = function_of(s.index & 0xff);
        // Masking bit 7 accepts both directions, 0x21 and 0xa1: a class request to an interface.
        // Only control interfaces are found by function_of(), so a request naming a data interface
        // stalls.
        if (!f || (s.type & 0x7f) != 0x21) return Answer::Stall;
        switch (s.request) {
        case kSetLineCoding:
            if (data.size() < 7) return Answer::Stall;
            // The bytes are kept as sent, so kGetLineCoding returns just what the host wrote, even
            // where apply_coding() uses a substitute. Anything past the seventh byte is ignored.
            f->coding.assign(data.begin(), data.begin() + 7);
            apply_coding(*f);
            return Answer::Ok;
        case kGetLineCoding:
            data = f->coding;
            return Answer::Ok;
        case kSetControlLineState:
            // Bit 0 of the value is DTR and bit 1 is RTS.
            f->port->set_outputs(s.value & 1, s.value & 2);
            return Answer::Ok;
        case kSendBreak:
            if (!o_.brk) return Answer::Stall;
            f->port->set_break(s.value != 0);
            return Answer::Ok;
        case kSetCommFeature: return Answer::Ok;
        default: return Answer::Stall;
        }
    }

    Reply endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) override {
        for (AcmFunction& f : fns_) {
            if (ep.address == f.in_ep) {
                len = f.port->take(buf, std::min<size_t>(room, ep.mps));
                // An empty buffer is answered with NAK, not with an empty packet, so the host goes
                // on polling.
                return len ? Reply::Ack : Reply::Nak;
            }
            if (f.notify_ep && ep.address == f.notify_ep) {
                // The port's hook sets the flag for byte traffic as well as for line changes, so
                // the state is worked out here, at most once per poll.
                if (f.notify_pending) {
                    f.notify_pending = false;
                    f.state_now = serial_state(*f.port);
                }
                // Plain traffic leaves the state as it was and sends nothing. A buffer under 10
                // bytes cannot hold the report; as state_sent is not updated, the report is still
                // due.
                if (f.state_now == f.state_sent || room < 10) return Reply::Nak;
                f.state_sent = f.state_now;
                // An 8-byte header in the layout of a setup packet (0x20 is SERIAL_STATE, the
                // index is the control interface, the length is 2), followed by the state as a
                // 16-bit value.
                const uint8_t n[10] = {0xa1, 0x20, 0, 0, f.ctl_if, 0, 2, 0, f.state_now, 0};
                std::copy(n, n + 10, buf);
                len = 10;
                return Reply::Ack;
            }
        }
        return Reply::Stall;
    }

    Reply endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) override {
        // NAK makes the host send the same packet again, which works because send() takes nothing
        // when it refuses.
        for (AcmFunction& f : fns_)
            if (ep.address == f.out_ep) return f.port->send(buf, len) ? Reply::Ack : Reply::Nak;
        return Reply::Stall;
    }

private:
    CdcAcm(Clock& clock, usb::Descriptors d, const usb::DeviceFaults& f, const Options& o)
        : UsbSerialDevice(clock, std::move(d), f), o_(o) {}

    static usb::Descriptors descriptors(const Options& o, const std::vector<AcmFunction>& fns) {
        usb::Descriptors d;
        const uint8_t mfr = d.add_string(o.kyocera ? "Kyocera" : "Sorvik");
        const uint8_t prod = d.add_string(o.kyocera ? "AH-K3001V" : "CDC modem");
        // Class 2 marks the whole device as a communications device. With two functions the class
        // is 0, which leaves it to each interface.
        d.device = device_desc(o.vid, o.pid, o.bcd, o.kyocera ? 0 : 2, mfr, prod);
        // Length and interface count stay 0 until finish_config(). The rest is configuration value
        // 1, no string, bus power and 50 units of 2 mA, so 100 mA.
        std::vector<uint8_t> c = {9, usb::kDescConfig, 0, 0, 0, 1, 0, 0x80, 50};
        uint8_t n = 0;
        for (const AcmFunction& f : fns) {
            // Put in just before the second function so that interface numbers rise without a gap,
            // 0 to 4; it counts towards the total of 5.
            if (o.kyocera && f.ctl_if == 3) {
                interface(c, 2, 0, 0xff, 0, 0);  // an interface nothing here drives
                ++n;
            }
            acm_interfaces(c, f, o.brk);
            n += 2;
        }
        finish_config(c, n);
        d.configs.push_back(c);
        return d;
    }

    AcmFunction* function_of(unsigned iface) {
        for (AcmFunction& f : fns_)
            if (f.ctl_if == iface) return &f;
        return nullptr;
    }

    void apply_coding(AcmFunction& f) {
        const std::vector<uint8_t>& c = f.coding;
        SerialFormat fmt;
        // The top byte is widened before the shift, as shifting an int by 24 could reach its sign
        // bit. Bytes 00 c2 01 00 give 0x1c200, which is 115200.
        fmt.baud = static_cast<uint32_t>(c[0] | c[1] << 8 | c[2] << 16 | static_cast<uint32_t>(c[3]) << 24);
        // Code 2 means two stop bits; any other code, including 1 for one and a half, is treated
        // as one. Unknown parity codes become 'N' and data sizes outside 5 to 8 become 8, so the
        // port always gets a format it can time.
        fmt.stop_bits = c[4] == 2 ? 2 : 1;
        static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'};
        fmt.parity = c[5] < 5 ? kParity[c[5]] : 'N';
        fmt.data_bits = c[6] >= 5 && c[6] <= 8 ? c[6] : 8;
        f.port->set_format(fmt);
    }

    Options o_;
    std::vector<AcmFunction> fns_;
};

// A Palm OS handheld: two channels on bulk endpoints 1 and 2 of interface
// 0, described by request 3 (Visor form) or 4 (Palm OS 4 form).
class Handheld final : public UsbSerialDevice {
public:
    enum class Kind : uint8_t { Visor, Palm, Clie35 };

    static std::unique_ptr<Handheld> create(Clock& clock, const DeviceSpec& spec, Kind kind, uint16_t vid,
                                            uint16_t pid, uint16_t bcd, const usb::DeviceFaults& f, std::string& err) {
        usb::Descriptors d;
        const uint8_t mfr = d.add_string(kind == Kind::Palm ? "Palm, Inc." : kind == Kind::Visor ? "Handspring" : "Sony");
        const uint8_t prod = d.add_string(kind == Kind::Palm ? "Palm Handheld" : kind == Kind::Visor ? "Visor" : "Clie");
        d.device = device_desc(vid, pid, bcd, 0, mfr, prod);
        std::vector<uint8_t> c = {9, usb::kDescConfig, 0, 0, 0, 1, 0, 0x80, 50};
        interface(c, 0, 4, 0xff, 0, 0);
        // Each channel has one endpoint number for both directions: 0x81 and 0x01, then 0x82 and
        // 0x02. The endpoint functions below rely on number p being port p - 1.
        for (uint8_t p = 1; p <= 2; ++p) {
            add_endpoint(c, static_cast<uint8_t>(0x80 | p), usb::kBulk, 64, 0);
            add_endpoint(c, p, usb::kBulk, 64, 0);
        }
        finish_config(c, 1);
        d.configs.push_back(c);
        auto dev = std::unique_ptr<Handheld>(new Handheld(clock, std::move(d), f, kind));
        const std::string at = spec.get("at") ? *spec.get("at") : "?";
        for (int i = 0; i < 2; ++i) {
            UsbSerialPort* p = dev->add_port(spec, spec.name + " at " + at + " port " + std::to_string(i + 1), err);
            if (!p) return nullptr;
            // No request handled by this class changes the format or the control lines, so they
            // are set once here. Without set_outputs() DTR and RTS would stay down toward the far
            // end.
            p->set_format({115200, 8, 'N', 1});
            p->set_flow(true);
            p->set_outputs(true, true);
        }
        return dev;
    }

    // Counts the times request 2 has been answered.
    unsigned close_notifications() const { return closes_; }

protected:
    Answer class_request(const Setup& s, std::vector<uint8_t>& data) override {
        // 0xc2 is a vendor request to an endpoint with data going to the host; other forms stall.
        if (s.type != 0xc2) return Answer::Stall;
        switch (s.request) {
        case 1: data = {0, 0}; return Answer::Ok;  // bytes available
        case 2: ++closes_; data.assign(18, 0); return Answer::Ok;
        case 3: {
            // Visor: two connections, generic on port 1 and HotSync on port 2.
            data = {2, 0, 0, 1, 2, 2};
            data.resize(18, 0);
            return Answer::Ok;
        }
        case 4: {
            if (kind_ == Kind::Visor) return Answer::Stall;
            // A 4-byte header with the count in its first byte, then 8-byte entries; 68 bytes have
            // room for eight, and two are filled.
            data.assign(68, 0);
            data[0] = 2;
            for (uint8_t i = 0; i < 2; ++i) {
                uint8_t* e = &data[4 + 8 * i];
                // The letters of "sync", last one first. Byte 4 is the port, and byte 5 holds its
                // endpoint number in both halves: 0x11 for the first entry, 0x22 for the second.
                e[0] = 'c', e[1] = 'n', e[2] = 'y', e[3] = 's';
                e[4] = static_cast<uint8_t>(i + 1);
                e[5] = static_cast<uint8_t>((i + 1) << 4 | (i + 1));
            }
            return Answer::Ok;
        }
        default: return Answer::Stall;
        }
    }

    Reply endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) override {
        const unsigned n = ep.address & 0x0f;
        // Rejects endpoint 0 and numbers above the port count before n - 1 is used as an index,
        // since port() does not check its argument.
        if (n < 1 || n > ports()) return Reply::Stall;
        len = port(n - 1).take(buf, std::min<size_t>(room, ep.mps));
        return len ? Reply::Ack : Reply::Nak;
    }

    Reply endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) override {
        const unsigned n = ep.address & 0x0f;
        if (n < 1 || n > ports()) return Reply::Stall;
        return port(n - 1).send(buf, len) ? Reply::Ack : Reply::Nak;
    }

private:
    Handheld(Clock& clock, usb::Descriptors d, const usb::DeviceFaults& f, Kind kind)
        : UsbSerialDevice(clock, std::move(d), f), kind_(kind) {}
    Kind kind_;
    unsigned closes_ = 0;
};

// The defaults come in through the same references, and none is changed unless all three values
// pass. 64-bit reads keep a value such as 0x10000 from being cut to 16 bits and accepted.
bool ids(const DeviceSpec& spec, uint16_t& vid, uint16_t& pid, uint16_t& bcd, std::string& err) {
    uint64_t v, p, b;
    if (!spec.get_number("vid", vid, v) || v > 0xffff || !spec.get_number("pid", pid, p) || p > 0xffff ||
        !spec.get_number("bcd", bcd, b) || b > 0xffff) {
        err = "vid, pid and bcd must be 0-0xffff";
        return false;
    }
    vid = static_cast<uint16_t>(v);
    pid = static_cast<uint16_t>(p);
    bcd = static_cast<uint16_t>(b);
    return true;
}

// Keys other than the common ones, the far end's and `own`: the first unknown.
bool own_keys(const DeviceSpec& spec, std::initializer_list<const char*> own, std::string& err) {
    static constexpr const char* kCommon[] = {"at",       "bus",       "plug-ms",  "unplug-ms", "fail-ddesc",
                                              "setaddr",  "low-speed", "maxpower", "bad-config", "vid",
                                              "pid",      "bcd"};
    for (const auto& [k, v] : spec.args) {
        // Far-end keys count as known in their pN. form too. Whether their values are right is
        // decided later, in add_port().
        bool ok = usb_serial_far_key(k) || k.rfind("stall-ep0@req", 0) == 0;
        for (const char* c : kCommon) ok = ok || k == c;
        for (const char* c : own) ok = ok || k == c;
        if (!ok) {
            err = "unknown key '" + k + "'";
            return false;
        }
    }
    return true;
}

// An absent key succeeds and leaves `out` at the caller's default.
bool yes_no(const DeviceSpec& spec, const char* key, bool& out, std::string& err) {
    const std::string* v = spec.get(key);
    if (!v) return true;
    if (*v != "yes" && *v != "no") {
        err = std::string(key) + " must be yes or no";
        return false;
    }
    out = *v == "yes";
    return true;
}

}  // namespace

std::unique_ptr<usb::Device> make_usb_serial_device(Clock& clock, const DeviceSpec& spec,
                                                    const usb::DeviceFaults& f, std::string& err) {
    // Callers tell "not one of these kinds" from a refusal by err being empty, so an old reason
    // must not survive.
    err.clear();
    if (spec.name == "cdc-acm" || spec.name == "kyocera") {
        CdcAcm::Options o;
        o.kyocera = spec.name == "kyocera";
        if (o.kyocera) o.vid = 0x0482, o.pid = 0x0203;
        // kyocera has no keys of its own, so notify= and break= are refused as unknown and both
        // options keep their default of true. The keys are checked before any value, so an unknown
        // key is reported ahead of a bad number.
        if (!own_keys(spec, o.kyocera ? std::initializer_list<const char*>{} : std::initializer_list<const char*>{"notify", "break"}, err) ||
            !yes_no(spec, "notify", o.notify, err) || !yes_no(spec, "break", o.brk, err) ||
            !ids(spec, o.vid, o.pid, o.bcd, err))
            return nullptr;
        return CdcAcm::create(clock, spec, o, f, err);
    }
    if (spec.name == "visor" || spec.name == "palm" || spec.name == "clie35") {
        const Handheld::Kind kind = spec.name == "visor"  ? Handheld::Kind::Visor
                                    : spec.name == "palm" ? Handheld::Kind::Palm
                                                          : Handheld::Kind::Clie35;
        // The kind's usual ids are only defaults; ids() replaces those the spec gives.
        uint16_t vid = kind == Handheld::Kind::Visor ? 0x082d : kind == Handheld::Kind::Palm ? 0x0830 : 0x054c;
        uint16_t pid = kind == Handheld::Kind::Visor ? 0x0100 : kind == Handheld::Kind::Palm ? 0x0001 : 0x0038;
        uint16_t bcd = 0x0100;
        if (!own_keys(spec, {}, err) || !ids(spec, vid, pid, bcd, err)) return nullptr;
        return Handheld::create(clock, spec, kind, vid, pid, bcd, f, err);
    }
    return nullptr;
}

}  // namespace emu
