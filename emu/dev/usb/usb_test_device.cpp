/*
 * The test device builds or loads its descriptors, then answers vendor requests and endpoint
 * traffic from a few counters and one packet queue. Packets taken on 0x01 wait in the queue with a
 * ready time until 0x82 fetches them, and the byte count beside the queue must change with it.
 * Alarms on the emulated clock drive remote wake-up and the device's own departure from its port
 * and return to it.
 */
#include "dev/usb/usb_test_device.h"

#include <algorithm>
#include <cstring>

namespace emu::usb {

namespace {

void put_le16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

void add_endpoint(std::vector<uint8_t>& c, uint8_t addr, uint8_t type, uint16_t mps, uint8_t interval) {
    c.insert(c.end(), {7, kDescEndpoint, addr, type});
    put_le16(c, mps);
    c.push_back(interval);
}

void add_interface(std::vector<uint8_t>& c, uint8_t num, uint8_t alt, uint8_t neps, uint8_t name) {
    c.insert(c.end(), {9, kDescInterface, num, alt, neps, 0xff, 0, 0, name});
}

std::vector<uint8_t> config(uint8_t value, uint8_t ninterfaces, uint8_t attributes, uint8_t power) {
    return {9, kDescConfig, 0, 0, ninterfaces, value, 0, attributes, power};
}

// Call this last, when every interface and endpoint has been appended: it writes the total length
// over the two zero bytes that config() left.
void finish(std::vector<uint8_t>& c) {
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
}

constexpr uint16_t kIsoMps = 128;

}  // namespace

Descriptors TestDevice::builtin(const TestDeviceOptions& o) {
    Descriptors d;
    const uint8_t mfr = d.add_string("Sorvik"), prod = d.add_string("USB test device"),
                  serial = d.add_string("SVK-0001"), loop = d.add_string("Loopback \u00e9\u20ac");
    d.device = {18, kDescDevice, 0x10, 0x01, o.dev_class, 0, 0, 64};
    put_le16(d.device, o.vid);
    put_le16(d.device, o.pid);
    put_le16(d.device, o.bcd);
    d.device.insert(d.device.end(), {mfr, prod, serial, 2});

    // Power counts in units of 2 mA, so 50 means 100 mA.
    std::vector<uint8_t> c1 = config(1, 2, 0xa0, 50);
    add_interface(c1, 0, 0, 5, loop);
    add_endpoint(c1, 0x01, kBulk, o.mps, 0);
    add_endpoint(c1, 0x82, kBulk, o.mps, 0);
    add_endpoint(c1, 0x83, kInterrupt, 8, kReportMs);
    add_endpoint(c1, 0x86, kBulk, 64, 0);
    add_endpoint(c1, 0x07, kBulk, 64, 0);
    add_interface(c1, 1, 0, 0, 0);
    add_interface(c1, 1, 1, 2, 0);
    add_endpoint(c1, 0x84, kIsochronous, kIsoMps, 1);
    add_endpoint(c1, 0x05, kIsochronous, kIsoMps, 1);
    // The length comes to 9 + 9 + 5 * 7 + 9 + 9 + 2 * 7 = 85, stored as 0x55 and 0.
    finish(c1);

    std::vector<uint8_t> c2 = config(2, 2, 0xc0, 0);
    add_interface(c2, 0, 0, 2, loop);
    add_endpoint(c2, 0x01, kBulk, 16, 0);
    add_endpoint(c2, 0x82, kBulk, 16, 0);
    add_interface(c2, 1, 0, 1, 0);
    add_endpoint(c2, 0x83, kInterrupt, 8, kReportMs);
    finish(c2);
    d.configs = {c1, c2};
    return d;
}

std::unique_ptr<TestDevice> TestDevice::create(Clock& clock, const TestDeviceOptions& o, const DeviceFaults& f,
                                               std::string& err) {
    Descriptors d;
    if (o.desc_file.empty()) {
        d = builtin(o);
    } else {
        std::vector<std::vector<uint8_t>> extra;
        if (!d.parse_file(o.desc_file, extra, err)) return nullptr;
    }
    // String 0, the language list, keeps its order, and b starts at 2 to step over the length and
    // type bytes. Strings from a descriptor file are swapped too.
    if (o.swap_strings)
        for (size_t i = 1; i < d.strings.size(); ++i)
            for (size_t b = 2; b + 1 < d.strings[i].size(); b += 2) std::swap(d.strings[i][b], d.strings[i][b + 1]);
    return std::make_unique<TestDevice>(clock, std::move(d), o, f);
}

TestDevice::TestDevice(Clock& clock, Descriptors d, const TestDeviceOptions& o, const DeviceFaults& f)
    : Device(clock, std::move(d), f),
      o_(o),
      wake_(clock, [this] { signal_remote_wakeup(); }),
      leave_(clock,
             [this] {
                 // The port is remembered before unplugging, since the return needs to know where
                 // the device hung. Without a port there is nothing to leave, and no return is
                 // scheduled.
                 left_port_ = upstream();
                 if (!left_port_) return;
                 left_port_->unplug();
                 if (back_ms_) back_.in_us(back_ms_ * 1000);
             }),
      back_(clock, [this] {
          // The device comes back only if its old port is still empty and it has not been plugged
          // in elsewhere meanwhile.
          if (left_port_ && !left_port_->device() && !upstream()) left_port_->plug(this);
      }) {
    if (o.wake_ms) wake_.at(Clock::us_to_cycles(o.wake_ms * 1000));
}

// Packets queued under the old setting must not come out under the new one. The report counter and
// the isochronous OUT tallies carry on, and a zero next_report_ lets the next poll of 0x83 succeed
// at once.
void TestDevice::endpoints_changed() {
    loop_.clear();
    loop_bytes_ = 0;
    iso_in_seq_ = 0;
    next_report_ = 0;
}

Device::Answer TestDevice::class_request(const Setup& s, std::vector<uint8_t>& data) {
    auto le32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) data.push_back(uint8_t(v >> (8 * i)));
    };
    // Type and request form one key: type 0xc0 with request 0x01 becomes 0xc001.
    switch (s.type << 8 | s.request) {
    case 0xc001:
        data.clear();
        le32(iso_good_);
        le32(iso_bad_);
        le32(iso_in_seq_);
        le32(static_cast<uint32_t>(loop_bytes_));
        return Answer::Ok;
    case 0x4002: {
        // The mask keeps the direction bit and the endpoint number, so 0x82 and 0x02 remain
        // different endpoints.
        Endpoint* e = endpoint(static_cast<uint8_t>(s.index & 0x8f));
        if (!e) return Answer::Stall;
        e->halted = true;
        return Answer::Ok;
    }
    case 0x4003:
        loop_.clear();
        loop_bytes_ = 0;
        iso_good_ = iso_bad_ = iso_in_seq_ = report_seq_ = 0;
        return Answer::Ok;
    case 0xc004:
        data.resize(s.length);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
        return Answer::Ok;
    case 0x4005: kept_ = data; return Answer::Ok;
    case 0xc006: data = kept_; return Answer::Ok;
    case 0x4007:
        // The times are only noted here. Leaving now would take the device away before the host
        // has finished this very request, so request_done() starts the alarm.
        leave_ms_ = s.value;
        back_ms_ = s.index;
        leave_pending_ = true;
        return Answer::Ok;
    default: return Answer::Stall;
    }
}

// The flag singles out the leave request among those that finish. A return still waiting from an
// earlier leave is cancelled, or it could fire in the middle of the new one.
void TestDevice::request_done(const Setup&) {
    if (!leave_pending_) return;
    leave_pending_ = false;
    back_.cancel();
    leave_.in_us(leave_ms_ * 1000);
}

Reply TestDevice::endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) {
    const uint64_t now = clock_.now();
    switch (ep.address) {
    case 0x82:
        // Looking at the front packet is enough: the delay is the same for all packets, so they
        // become ready in the order they came.
        if (loop_.empty() || loop_.front().ready > now) return Reply::Nak;
        len = loop_.front().data.size();
        std::copy(loop_.front().data.begin(), loop_.front().data.end(), buf);
        loop_bytes_ -= len;
        loop_.pop_front();
        return Reply::Ack;
    case 0x83: {
        if (now < next_report_) return Reply::Nak;
        // The next report is due 10 ms after this read, not after the previous due time, so a late
        // host gets no burst: a read at 25 ms allows the next at 35 ms.
        next_report_ = now + Clock::us_to_cycles(kReportMs * 1000);
        const uint32_t seq = report_seq_++;
        const uint8_t r[8] = {uint8_t(seq), uint8_t(seq >> 8), uint8_t(seq >> 16), uint8_t(seq >> 24), 'S', 'V', 'K', 0};
        len = std::min<size_t>(8, ep.mps);
        std::memcpy(buf, r, len);
        return Reply::Ack;
    }
    case 0x84: {
        len = std::min<size_t>(room, ep.mps);
        const uint32_t k = iso_in_seq_++;
        // Bytes wrap at 256: in packet 200, byte 0 is 200 and byte 56 is 0.
        for (size_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(k + i);
        return Reply::Ack;
    }
    default: return Reply::Nak;  // 0x86 and whatever a descriptor file adds
    }
}

Reply TestDevice::endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) {
    switch (ep.address) {
    case 0x01:
        // A NAK here queues nothing, so the host can offer the same packet again once 0x82 has
        // drained some bytes.
        if (loop_bytes_ + len > kLoopbackLimit) return Reply::Nak;
        loop_.push_back({std::vector<uint8_t>(buf, buf + len), clock_.now() + Clock::us_to_cycles(o_.nak_ms * 1000)});
        loop_bytes_ += len;
        return Reply::Ack;
    case 0x05: {
        bool good = len > 0;
        // The cast makes the expected value wrap as the sender's does, so fe ff 00 is good. A
        // one-byte packet is good, an empty one bad.
        for (size_t i = 1; i < len; ++i) good = good && buf[i] == static_cast<uint8_t>(buf[0] + i);
        ++(good ? iso_good_ : iso_bad_);
        return Reply::Ack;
    }
    // The length is tested first because an empty packet has no first byte; it is simply accepted.
    case 0x07: return len > 0 && buf[0] == 0xff ? Reply::Stall : Reply::Ack;
    default: return Reply::Ack;
    }
}

}  // namespace emu::usb
