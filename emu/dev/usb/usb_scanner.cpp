/*
 * Two emulated devices share one descriptor builder and differ in how they use the bulk pair. The
 * first plays a fixed reply out of 0x81 from a moving position and merely counts what arrives on
 * 0x02. The second queues packets from 0x02 and hands them back on 0x81, so its byte count must
 * stay equal to the sum of the queued packets.
 */
#include "dev/usb/usb_scanner.h"

#include <algorithm>

namespace emu::usb {

namespace {

void put16(std::vector<uint8_t>& v, unsigned x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// A vendor-class device with the bulk pair on interface 0.
Descriptors bulk_pair(uint16_t vid, uint16_t pid, const char* product) {
    Descriptors d;
    d.set_device(0xff, 64, vid, pid, 0x0100, "Sorvik", product);
    std::vector<uint8_t> c = {9, kDescConfig, 0, 0, 1, 1, 0, 0xc0, 1};
    c.insert(c.end(), {9, kDescInterface, 0, 0, 2, 0xff, 0, 0, 0});
    for (uint8_t a : {uint8_t(0x81), uint8_t(0x02)}) {
        c.insert(c.end(), {7, kDescEndpoint, a, kBulk});
        put16(c, 64);
        c.push_back(0);
    }
    // The total length is known only once the endpoints are in: 9 + 9 + 7 + 7 = 32, so these bytes
    // become 0x20 and 0.
    c[2] = static_cast<uint8_t>(c.size());
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    d.configs.push_back(std::move(c));
    return d;
}

}  // namespace

Scanner::Scanner(Clock& clock, const ScannerOptions& o, const DeviceFaults& f)
    : Device(clock, bulk_pair(o.vid, o.pid, "Emulated Scanner"), f), opts_(o) {}

Reply Scanner::endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) {
    if (ep.address != 0x81 || closed_) return Reply::Nak;
    // With 64-byte packets and enough room, a 100-byte reply goes out as 64 and 36, a 128-byte one
    // as 64, 64 and an empty packet.
    len = std::min({opts_.reply.size() - pos_, room, static_cast<size_t>(ep.mps)});
    std::copy_n(opts_.reply.begin() + static_cast<long>(pos_), len, buf);
    pos_ += len;
    // A packet shorter than the endpoint's size ends the reply for the host.
    if (pos_ == opts_.reply.size() && len < ep.mps) closed_ = true;
    return Reply::Ack;
}

Reply Scanner::endpoint_out(Endpoint& ep, const uint8_t*, size_t len) {
    if (ep.address != 0x02) return Reply::Stall;
    received_ += len;
    return Reply::Ack;
}

Rio::Rio(Clock& clock, const RioOptions& o, const DeviceFaults& f)
    : Device(clock, bulk_pair(o.vid, o.pid, "Emulated Rio"), f) {}

Device::Answer Rio::class_request(const Setup& s, std::vector<uint8_t>& data) {
    // The mask drops the recipient bits, so types 0x40 to 0x5f all match.
    if ((s.type & 0xe0) == 0x40) {
        seen_.push_back({s.type, s.request, s.value, s.index, data});
        return Answer::Ok;
    }
    if (s.type == 0xc0 && s.request == kCountRequest) {
        seen_.push_back({s.type, s.request, s.value, s.index, {}});
        data.resize(s.length);
        // The count wraps at a byte: value 0xfe with length 4 gives fe ff 00 01.
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(s.value + i);
        return Answer::Ok;
    }
    return Answer::Stall;
}

Reply Rio::endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) {
    if (ep.address != 0x81 || loop_.empty()) return Reply::Nak;
    std::vector<uint8_t>& p = loop_.front();
    len = std::min(p.size(), room);
    std::copy_n(p.begin(), len, buf);
    held_ -= len;
    // If the room was too small, the rest of the packet stays in front for the next IN.
    if (len < p.size())
        p.erase(p.begin(), p.begin() + static_cast<long>(len));
    else
        loop_.pop_front();
    return Reply::Ack;
}

Reply Rio::endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) {
    if (ep.address != 0x02) return Reply::Stall;
    // The check comes before any change, so a refused packet leaves the queue as it was.
    if (held_ + len > kLoopbackLimit) return Reply::Nak;
    loop_.emplace_back(buf, buf + len);
    held_ += len;
    return Reply::Ack;
}

}  // namespace emu::usb
