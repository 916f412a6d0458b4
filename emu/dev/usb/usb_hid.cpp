/*
 * Implements the common part of a HID device: it builds the descriptors, answers the class
 * requests and moves reports over the interrupt endpoints. Input reports enter a queue through
 * send_input, directly or from the timed list that due empties when the alarm fires, and
 * endpoint_in sends them packet by packet. A report that has gone out completely is kept as the
 * answer to a later GET_REPORT. Output goes the other way, from SET_REPORT or endpoint_out to the
 * virtual output_report.
 */
#include "dev/usb/usb_hid.h"

#include <algorithm>

namespace emu::usb {

namespace {

constexpr uint8_t kDescHid = 0x21, kDescReport = 0x22;
constexpr uint8_t kGetReport = 0x01, kGetIdle = 0x02, kGetProtocol = 0x03, kSetReport = 0x09, kSetIdle = 0x0a,
                  kSetProtocol = 0x0b;

// USB fields are little-endian; bits above the low 16 are dropped.
void put16(std::vector<uint8_t>& v, unsigned x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// The HID descriptor (HID 1.11 section 6.2.1) for a report descriptor of len bytes.
std::vector<uint8_t> hid_descriptor(size_t len) {
    std::vector<uint8_t> d = {9, kDescHid, 0x11, 0x01, 0, 1, kDescReport};
    put16(d, static_cast<unsigned>(len));
    return d;
}

}  // namespace

// Works from the argument alone, because the constructor calls it for the base class before opts_
// exists.
Descriptors HidFunction::descriptors(const HidOptions& o) {
    Descriptors d;
    d.set_device(0, 8, o.vid, o.pid, o.bcd, o.manufacturer, o.product);
    std::vector<uint8_t> c = {9, kDescConfig, 0, 0, 1, 1, 0, 0x80, 50};
    c.insert(c.end(), {9, kDescInterface, 0, 0, static_cast<uint8_t>(o.out_ep ? 2 : 1), o.iclass, o.subclass, o.protocol, 0});
    // The HID descriptor has to stand between the interface and its endpoints. The same bytes are
    // also served alone by class_request.
    const std::vector<uint8_t> h = hid_descriptor(o.report_desc.size());
    c.insert(c.end(), h.begin(), h.end());
    c.insert(c.end(), {7, kDescEndpoint, 0x81, kInterrupt});
    put16(c, o.in_mps);
    c.push_back(o.interval_ms);
    if (o.out_ep) {
        c.insert(c.end(), {7, kDescEndpoint, 0x02, kInterrupt});
        put16(c, o.out_mps);
        c.push_back(o.interval_ms);
    }
    // The total length is known only now: 9 + 9 + 9 + 7 = 34 bytes, or 41 with the OUT endpoint.
    c[2] = static_cast<uint8_t>(c.size());
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    d.configs.push_back(std::move(c));
    return d;
}

HidFunction::HidFunction(Clock& clock, const HidOptions& o, const DeviceFaults& f)
    : Device(clock, descriptors(o), f), opts_(o), alarm_(clock, [this] { due(); }), last_input_(256) {
    // Whether the descriptor has a Report ID item (short items only).
    const std::vector<uint8_t>& d = o.report_desc;
    for (size_t p = 0; p < d.size();) {
        // A long item has its data size in the next byte, after a three-byte header. If the header
        // is cut off, the scan ends.
        if (d[p] == 0xfe) {
            if (p + 2 >= d.size()) break;
            p += 3u + d[p + 1];
            continue;
        }
        // The low two bits are the data size and are masked out, so 0x85 0x01 matches.
        if ((d[p] & 0xfc) == 0x84) uses_ids_ = true;
        // Size code 3 stands for four bytes. Each step moves at least one byte, so the scan ends.
        p += 1u + ((d[p] & 3) == 3 ? 4 : (d[p] & 3));
    }
}

HidFunction::~HidFunction() = default;

void HidFunction::send_input(std::vector<uint8_t> report) {
    // An empty report must stay out of the queue, since endpoint_in reads its first byte when
    // identifiers are in use.
    if (report.empty()) return;
    inputs_.push_back(std::move(report));
}

void HidFunction::send_input_at(uint64_t ms, std::vector<uint8_t> report) {
    const uint64_t at = Clock::us_to_cycles(ms * 1000);
    // upper_bound puts a report behind those with the same time, so equal times keep the order of
    // the calls.
    auto pos = std::upper_bound(timed_.begin(), timed_.end(), at, [](uint64_t t, const Timed& x) { return t < x.at; });
    timed_.insert(pos, Timed{at, std::move(report)});
    // Sends what is already due and sets the alarm again, as the new report may now be the
    // earliest.
    due();
}

void HidFunction::due() {
    const uint64_t now = clock_.now();
    size_t n = 0;
    while (n < timed_.size() && timed_[n].at <= now) send_input(std::move(timed_[n++].report));
    // The reports sent were moved from, so their entries go in one erase before the alarm is set
    // for the new front.
    timed_.erase(timed_.begin(), timed_.begin() + static_cast<long>(n));
    if (!timed_.empty()) alarm_.at(timed_.front().at);
}

void HidFunction::power(bool on) {
    Device::power(on);
    if (!on) {
        inputs_.clear();
        // The offset belongs to the front report; left over, it would make the next report start
        // in the middle. Timed reports and the SET records are kept.
        in_off_ = 0;
    }
}

bool HidFunction::get_report(uint8_t type, uint8_t id, std::vector<uint8_t>& out) {
    if (type != 1 || last_input_[id].empty()) return false;
    out = last_input_[id];
    return true;
}

Device::Answer HidFunction::class_request(const Setup& s, std::vector<uint8_t>& data) {
    if (s.type == 0x81 && s.request == 6 && (s.value >> 8) == kDescReport) {
        data = opts_.report_desc;
        return Answer::Ok;
    }
    if (s.type == 0x81 && s.request == 6 && (s.value >> 8) == kDescHid) {
        data = hid_descriptor(opts_.report_desc.size());
        return Answer::Ok;
    }
    const uint8_t type = static_cast<uint8_t>(s.value >> 8), id = static_cast<uint8_t>(s.value);
    if (s.type == 0xa1) {
        switch (s.request) {
        case kGetReport: return get_report(type, id, data) ? Answer::Ok : Answer::Stall;
        // idle_ starts at 0xffff, so the host reads 0xff until it sets a duration.
        case kGetIdle: data = {static_cast<uint8_t>(std::min(idle_, 0xffu))}; return Answer::Ok;
        case kGetProtocol: data = {protocol_}; return Answer::Ok;
        default: return Answer::Stall;
        }
    }
    if (s.type != 0x21) return Answer::Stall;
    switch (s.request) {
    case kSetReport:
        // Recorded before the request is judged, so the list also holds those that stall.
        sets_.push_back({s.request, s.value, data});
        if (type == 2) {
            output_report(id, data);
            return Answer::Ok;
        }
        if (type == 3) return feature_report(id, data) ? Answer::Ok : Answer::Stall;
        return Answer::Stall;
    case kSetIdle:
        sets_.push_back({s.request, s.value, {}});
        // The high byte is the duration: 0x7d00 gives 125, or 500 ms. The identifier in the low
        // byte is left to the record.
        idle_ = s.value >> 8;
        return Answer::Ok;
    case kSetProtocol:
        sets_.push_back({s.request, s.value, {}});
        protocol_ = static_cast<uint8_t>(s.value & 1);
        return Answer::Ok;
    default: return Answer::Stall;
    }
}

Reply HidFunction::endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) {
    if (ep.address != 0x81 || inputs_.empty()) return Reply::Nak;
    // A report longer than the packet size goes out in several packets.
    std::vector<uint8_t>& r = inputs_.front();
    // With 8-byte packets a 20-byte report goes out as 8, 8 and 4. A 16-byte report ends after its
    // second full packet, with no empty one behind it.
    len = std::min({r.size() - in_off_, room, static_cast<size_t>(ep.mps)});
    std::copy(r.begin() + static_cast<long>(in_off_), r.begin() + static_cast<long>(in_off_ + len), buf);
    in_off_ += len;
    if (in_off_ >= r.size()) {
        // r refers to the queue's front, so it must be copied before pop_front. Without
        // identifiers everything goes to slot 0.
        last_input_[uses_ids_ ? r[0] : 0] = r;
        inputs_.pop_front();
        in_off_ = 0;
    }
    return Reply::Ack;
}

Reply HidFunction::endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) {
    if (ep.address != 0x02) return Reply::Stall;
    std::vector<uint8_t> p(buf, buf + len);
    out_packets_.push_back(p);
    // Each packet is passed on as a report of its own, with no joining. The id is 0, and an
    // identifier byte stays first in the data.
    output_report(0, p);
    return Reply::Ack;
}

}  // namespace emu::usb
