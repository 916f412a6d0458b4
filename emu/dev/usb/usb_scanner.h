// Two devices known only by vendor and product, each with one bulk pair
// on interface 0 of configuration 1 (bulk IN 0x81, bulk OUT 0x02, 64-byte
// packets):
//   Scanner: what the host sends on 0x02 is taken and counted; 0x81 sends
//     a reply's bytes once, a short (or zero-length) packet closing them,
//     and then NAKs.
//   Rio: a player (Diamond Rio 500 ids by default) whose bulk pair is a
//     loopback (256 KiB held at most), with vendor requests: to the device
//     (0x40, any recipient) any request is taken and recorded; from the device (0xc0)
//     request 0x42 answers wLength bytes counting from wValue, others stall.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "dev/usb/usb_device.h"

namespace emu::usb {

struct ScannerOptions {
    uint16_t vid = 0x03f0, pid = 0x0401;  // a ScanJet 5200C
    std::vector<uint8_t> reply;
};

class Scanner : public Device {
public:
    Scanner(Clock& clock, const ScannerOptions& o, const DeviceFaults& f);
    uint64_t received() const { return received_; }
    size_t reply_left() const { return opts_.reply.size() - pos_; }

protected:
    Reply endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) override;
    Reply endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) override;

private:
    ScannerOptions opts_;
    size_t pos_ = 0;
    bool closed_ = false;  // the reply's end was marked
    uint64_t received_ = 0;
};

struct RioOptions {
    uint16_t vid = 0x0841, pid = 0x0001;
};

class Rio : public Device {
public:
    static constexpr size_t kLoopbackLimit = 256 * 1024;
    static constexpr uint8_t kCountRequest = 0x42;

    struct Request {
        uint8_t type, request;
        uint16_t value, index;
        std::vector<uint8_t> data;
    };
    Rio(Clock& clock, const RioOptions& o, const DeviceFaults& f);
    const std::vector<Request>& requests_seen() const { return seen_; }

protected:
    Answer class_request(const Setup& s, std::vector<uint8_t>& data) override;
    Reply endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) override;
    Reply endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) override;

private:
    std::deque<std::vector<uint8_t>> loop_;
    size_t held_ = 0;
    std::vector<Request> seen_;
};

}  // namespace emu::usb
