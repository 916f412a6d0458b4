// cypress-serial: a Cypress USB-to-serial microcontroller that carries the
// line inside HID reports (vendor page, report=8 or 32 bytes each way, a
// 5-byte feature report for speed and format), with one far end taking
// --com's keys.
//
// Input report: 8 bytes: status in bits 3-7 (0x40 carrier, 0x10 CTS, 0x20
// DSR, 0x80 ring) and the count in bits 0-2, data after; 32 bytes: status,
// count, data.  Output report: the modem-control byte (0x20 DTR, 0x10 RTS)
// ORed with the count (8) or followed by it (32), then data.  Feature
// report: speed (32-bit little-endian), configuration (bits 0-1 data bits
// minus 5, 0x08 two stop bits, 0x10 parity, 0x20 odd).

#include <algorithm>

#include "board/usb_hid_models.h"
#include "board/usb_serial.h"
#include "dev/usb/usb_hid.h"

namespace emu {

namespace {

constexpr uint8_t kStCarrier = 0x40, kStCts = 0x10, kStDsr = 0x20, kStRing = 0x80;
constexpr uint8_t kDtr = 0x20, kRts = 0x10;

std::vector<uint8_t> cypress_descriptor(uint8_t n) {
    return {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x09, 0x02, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08,
            0x95, n,    0x81, 0x02, 0x09, 0x03, 0x95, n,    0x91, 0x02, 0x09, 0x04, 0x95, 0x05, 0xb1, 0x02, 0xc0};
}

class CypressSerial final : public usb::HidFunction {
public:
    CypressSerial(Clock& clock, const usb::HidOptions& o, const usb::DeviceFaults& f, unsigned report)
        : HidFunction(clock, o, f), report_(report) {}
    ~CypressSerial() override {
        if (!port_) return;
        SerialFarEnd* far = &port_->far();
        if (far->link()) far->link()->link_to(nullptr);
        auto& ends = usb_serial_ends();
        ends.erase(std::remove_if(ends.begin(), ends.end(), [far](const UsbSerialEnd& e) { return e.far == far; }),
                   ends.end());
    }
    bool add_port(const DeviceSpec& spec, std::string& err) {
        SerialFarSpec fs;
        if (!usb_serial_far_spec(spec, 0, fs, err)) return false;
        port_ = std::make_unique<UsbSerialPort>(clock_, "cypress-serial");
        port_->far().set_label("cypress-serial");
        if (!port_->far().configure(fs, err)) return false;
        UsbSerialPort* raw = port_.get();
        usb_serial_ends().push_back({&raw->far(), [raw] { return raw->stats_line(); }});
        return true;
    }

protected:
    bool feature_report(uint8_t, const std::vector<uint8_t>& d) override {
        if (d.size() < 5) return false;
        SerialFormat fmt;
        fmt.baud = d[0] | d[1] << 8 | d[2] << 16 | static_cast<uint32_t>(d[3]) << 24;
        fmt.data_bits = static_cast<uint8_t>(5 + (d[4] & 3));
        fmt.parity = (d[4] & 0x10) ? ((d[4] & 0x20) ? 'O' : 'E') : 'N';
        fmt.stop_bits = (d[4] & 0x08) ? 2 : 1;
        feature_ = {d.begin(), d.begin() + 5};
        port_->set_format(fmt);
        return true;
    }
    bool get_report(uint8_t type, uint8_t id, std::vector<uint8_t>& out) override {
        if (type == 3 && !feature_.empty()) {
            out = feature_;
            return true;
        }
        return HidFunction::get_report(type, id, out);
    }
    void output_report(uint8_t, const std::vector<uint8_t>& d) override {
        if (d.size() < report_) return;
        const uint8_t mcr = report_ == 8 ? (d[0] & 0xf8) : d[0];
        const size_t n = report_ == 8 ? (d[0] & 7u) : std::min<size_t>(d[1], 30);
        port_->set_outputs((mcr & kDtr) != 0, (mcr & kRts) != 0);
        if (n > 0) port_->send(d.data() + (report_ == 8 ? 1 : 2), n);
    }
    usb::Reply endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) override {
        // Hold the host off (NAK) while the line cannot take the characters.
        if (len >= report_) {
            const size_t n = report_ == 8 ? (buf[0] & 7u) : std::min<size_t>(buf[1], 30);
            if (port_->tx_room() < n) return usb::Reply::Nak;
        }
        return HidFunction::endpoint_out(ep, buf, len);
    }
    usb::Reply endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) override {
        if (pending_inputs() > 0) return HidFunction::endpoint_in(ep, buf, room, len);
        const uint8_t st = status();
        if ((port_->rx_pending() == 0 && st == last_status_) || room < report_) return usb::Reply::Nak;
        std::fill(buf, buf + report_, 0);
        const size_t max = report_ == 8 ? 7 : 30;
        const size_t n = port_->take(buf + (report_ == 8 ? 1 : 2), max);
        if (report_ == 8) {
            buf[0] = static_cast<uint8_t>(st | n);
        } else {
            buf[0] = st;
            buf[1] = static_cast<uint8_t>(n);
        }
        last_status_ = st;
        len = report_;
        return usb::Reply::Ack;
    }

private:
    uint8_t status() const {
        const uint8_t m = port_->modem_inputs();
        uint8_t st = 0;
        if (m & SerialNearEnd::kMsrDcd) st |= kStCarrier;
        if (m & SerialNearEnd::kMsrCts) st |= kStCts;
        if (m & SerialNearEnd::kMsrDsr) st |= kStDsr;
        if (m & SerialNearEnd::kMsrRi) st |= kStRing;
        return st;
    }
    unsigned report_;
    std::unique_ptr<UsbSerialPort> port_;
    std::vector<uint8_t> feature_;
    uint8_t last_status_ = 0xff;  // the first poll reports the lines
};

}  // namespace

std::unique_ptr<usb::Device> make_usb_cypress_device(Clock& clock, const DeviceSpec& spec,
                                                     const usb::DeviceFaults& f, std::string& err) {
    uint64_t report, vid, pid;
    if (!spec.get_number("report", 8, report) || (report != 8 && report != 32)) {
        err = "report must be 8 or 32";
        return nullptr;
    }
    if (!spec.get_number("vid", 0x04b4, vid) || vid > 0xffff || !spec.get_number("pid", 0x5500, pid) ||
        pid > 0xffff) {
        err = "vid= and pid= must be 0-0xffff";
        return nullptr;
    }
    usb::HidOptions o;
    o.vid = static_cast<uint16_t>(vid);
    o.pid = static_cast<uint16_t>(pid);
    o.manufacturer = "Cypress Semiconductor";
    o.product = "USB to Serial";
    o.report_desc = cypress_descriptor(static_cast<uint8_t>(report));
    o.in_mps = o.out_mps = static_cast<uint16_t>(report);
    o.out_ep = true;
    auto dev = std::make_unique<CypressSerial>(clock, o, f, static_cast<unsigned>(report));
    if (!dev->add_port(spec, err)) return nullptr;
    return dev;
}

}  // namespace emu
