// The USB test target: a device that exists only in the emulator, for the
// kernel's USB core and host controller tests.  Its descriptors are the
// built-in set below or a descriptor file (`desc=`, tools/usb-desc.py).
//
// Built-in set: device 0x1209:0x0001 (bcd 0x0100, class 0), two
// configurations, strings 1 "Sorvik", 2 "USB test device", 3 "SVK-0001",
// 4 the vendor interface's name "Loopback é€" (non-ASCII on purpose).
//   Configuration 1 (bus-powered, 100 mA, remote wake-up):
//     interface 0, vendor class, 5 endpoints:
//       0x01 bulk OUT, 0x82 bulk IN (`mps`, default 64): a loopback, each
//         packet taken on 0x01 comes back as one packet on 0x82, `nak-ms`
//         after it came (NAKs until then); 256 KiB held at most (OUT NAKs)
//       0x83 interrupt IN, 8 bytes every 10 ms: a report counter (32 bits),
//         then "SVK" and 0
//       0x86 bulk IN that NAKs for ever
//       0x07 bulk OUT that takes and drops data, and stalls (halts) on a
//         packet whose first byte is 0xff
//     interface 1, vendor class: alternate 0 without endpoints; alternate
//       1 with 0x84 isochronous IN (packet k of the setting holds bytes
//       (k + i) & 0xff) and 0x05 isochronous OUT (each packet checked to
//       count up by one from its first byte), 128 bytes each
//   Configuration 2 (self-powered, 0 mA): interface 0, vendor class, the
//     loopback on 0x01/0x82 with 16-byte packets; interface 1, vendor
//     class, the reports on 0x83.
// Vendor requests (to the device): 0xc0/0x01 statistics (16 bytes: good
// and bad isochronous OUT packets, isochronous IN packets, loopback bytes
// held, 32-bit each); 0x40/0x02 halt the endpoint wIndex names; 0x40/0x03
// empty the loopback and zero the counters; 0xc0/0x04 wLength bytes
// counting from 0; 0x40/0x05 keep the data stage; 0xc0/0x06 give it back;
// 0x40/0x07 leave the bus wValue ms after the status stage and come back
// wIndex ms later (0: stay away), a cable pulled out at a chosen moment.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "dev/usb/usb_device.h"

namespace emu::usb {

struct TestDeviceOptions {
    uint16_t vid = 0x1209, pid = 0x0001, bcd = 0x0100;
    uint8_t dev_class = 0;
    bool swap_strings = false;  // UTF-16 units byte-swapped, as some devices send them
    uint16_t mps = 64;          // the loopback's packet size in configuration 1
    uint64_t nak_ms = 0;
    uint64_t wake_ms = 0;       // signal remote wake-up then (0: never)
    std::vector<uint8_t> desc_file;  // whole file; empty: the built-in set
};

class TestDevice : public Device {
public:
    static constexpr size_t kLoopbackLimit = 256 * 1024;
    static constexpr uint64_t kReportMs = 10;

    // nullptr with a reason when the descriptor file is bad.
    static std::unique_ptr<TestDevice> create(Clock& clock, const TestDeviceOptions& o, const DeviceFaults& f,
                                              std::string& err);
    TestDevice(Clock& clock, Descriptors d, const TestDeviceOptions& o, const DeviceFaults& f);

    static Descriptors builtin(const TestDeviceOptions& o);

    uint32_t iso_out_good() const { return iso_good_; }
    uint32_t iso_out_bad() const { return iso_bad_; }

protected:
    Answer class_request(const Setup& s, std::vector<uint8_t>& data) override;
    Reply endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) override;
    Reply endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) override;
    void endpoints_changed() override;
    void request_done(const Setup& s) override;

private:
    struct Packet {
        std::vector<uint8_t> data;
        uint64_t ready;
    };
    TestDeviceOptions o_;
    std::deque<Packet> loop_;
    size_t loop_bytes_ = 0;
    uint32_t report_seq_ = 0;
    uint64_t next_report_ = 0;
    uint32_t iso_in_seq_ = 0, iso_good_ = 0, iso_bad_ = 0;
    std::vector<uint8_t> kept_;
    Alarm wake_;
    // The self-unplug of request 0x07: off the bus, then back on the
    // port it left (if that is still empty).
    uint64_t leave_ms_ = 0, back_ms_ = 0;
    bool leave_pending_ = false;
    DownstreamPort* left_port_ = nullptr;
    Alarm leave_, back_;
};

}  // namespace emu::usb
