#include "dev/usb/usb_axe_device.h"

#include <algorithm>

namespace emu::usb {

namespace {

void put_le16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

void add_endpoint(std::vector<uint8_t>& c, uint8_t addr, uint8_t type, uint16_t mps, uint8_t interval) {
    c.insert(c.end(), {7, kDescEndpoint, addr, type});
    put_le16(c, mps);
    c.push_back(interval);
}

const char* product_name(AxeKind k) {
    switch (k) {
    case AxeKind::Ax88172: return "AX88172";
    case AxeKind::Ax88178: return "AX88178";
    case AxeKind::Ax88772: return "AX88772";
    case AxeKind::Ax88772B: return "AX88772B";
    }
    return "";
}

std::vector<AxeDevice*>& registry() {
    static std::vector<AxeDevice*> devices;
    return devices;
}

}  // namespace

void AxeDevice::default_ids(AxeKind kind, uint16_t& vid, uint16_t& pid) {
    vid = 0x0B95;
    switch (kind) {
    case AxeKind::Ax88172: pid = 0x1720; break;
    case AxeKind::Ax88178: pid = 0x1780; break;
    case AxeKind::Ax88772: pid = 0x7720; break;
    case AxeKind::Ax88772B: pid = 0x772B; break;
    }
}

Descriptors AxeDevice::descriptors(const AxeDeviceOptions& o) {
    Descriptors d;
    const uint8_t mfr = d.add_string("ASIX Elec. Corp."), prod = d.add_string(product_name(o.chip.kind)),
                  serial = d.add_string("000001");
    d.device = {18, kDescDevice, 0x00, 0x02, 0xff, 0xff, 0, 64};
    put_le16(d.device, o.vid);
    put_le16(d.device, o.pid);
    put_le16(d.device, o.bcd);
    d.device.insert(d.device.end(), {mfr, prod, serial, 1});
    std::vector<uint8_t> c = {9, kDescConfig, 0, 0, 1, 1, 0, 0xa0, 125};
    c.insert(c.end(), {9, kDescInterface, 0, 0, 3, 0xff, 0xff, 0, 0});
    add_endpoint(c, 0x81, kInterrupt, 8, 11);
    add_endpoint(c, 0x82, kBulk, kMps, 0);
    add_endpoint(c, 0x03, kBulk, kMps, 0);
    c[2] = static_cast<uint8_t>(c.size());
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    d.configs = {c};
    return d;
}

AxeDevice::AxeDevice(Clock& clock, const AxeDeviceOptions& o, const DeviceFaults& f, MiiBus& bus, unsigned ext_phy)
    : Device(clock, descriptors(o), f), o_(o), chip_(o.chip, bus, ext_phy) {
    registry().push_back(this);
}

AxeDevice::~AxeDevice() { std::erase(registry(), this); }

const std::vector<AxeDevice*>& AxeDevice::all() { return registry(); }

void AxeDevice::endpoints_changed() {
    rxq_.clear();
    in_.clear();
    in_pos_ = 0;
    in_zlp_ = false;
    out_.clear();
}

Device::Answer AxeDevice::class_request(const Setup& s, std::vector<uint8_t>& data) {
    if ((s.type & 0x60) != 0x40) return Answer::Stall;
    if (s.in()) data.clear();
    if (!chip_.request(s.type, s.request, s.value, s.index, data)) return Answer::Stall;
    if (s.in() && data.size() != s.length) return Answer::Stall;
    return Answer::Ok;
}

void AxeDevice::receive(const uint8_t* frame, size_t len) {
    if (!configuration() || !chip_.accepts(frame, len)) {
        ++counts_.rx_filtered;
        return;
    }
    if (rxq_.size() >= kQueueFrames) {
        ++counts_.rx_overflow;
        return;
    }
    rxq_.emplace_back(frame, frame + len);
}

Reply AxeDevice::endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) {
    if (ep.address != 0x82) return Reply::Nak;
    if (in_pos_ == in_.size() && !in_zlp_) {
        if (rxq_.empty()) return Reply::Nak;
        in_ = chip_.pack(rxq_, chip_.burst());
        in_pos_ = 0;
        if (in_.empty()) return Reply::Nak;
        const uint64_t n = ++counts_.rx_transfers;
        if (n == o_.rx_stall_at) {
            in_.clear();
            ep.halted = true;
            return Reply::Stall;
        }
        if (n == o_.rx_overlong_at && chip_.framed()) {
            // The first header claims the whole burst.
            const uint16_t claim = 2047;
            in_[0] = static_cast<uint8_t>(claim);
            in_[1] = static_cast<uint8_t>(claim >> 8);
            in_[2] = static_cast<uint8_t>(~claim);
            in_[3] = static_cast<uint8_t>(~claim >> 8);
        }
        // A transfer shorter than the host's buffer ends with a short packet.
        in_zlp_ = in_.size() % kMps == 0 && in_.size() < chip_.burst();
    }
    const size_t n = std::min({size_t{kMps}, room, in_.size() - in_pos_});
    std::copy_n(in_.begin() + static_cast<long>(in_pos_), n, buf);
    in_pos_ += n;
    len = n;
    if (n == 0) in_zlp_ = false;
    if (in_pos_ == in_.size() && !in_zlp_) {
        in_.clear();
        in_pos_ = 0;
    }
    return Reply::Ack;
}

Reply AxeDevice::endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) {
    if (ep.address != 0x03) return Reply::Stall;
    if (out_.empty() && counts_.tx_transfers + 1 == o_.tx_hang_at && !hang_until_) {
        hang_until_ = clock_.now() + Clock::us_to_cycles(kHangUs);
        ++counts_.tx_transfers;
    }
    if (clock_.now() < hang_until_) return Reply::Nak;
    out_.insert(out_.end(), buf, buf + len);
    if (len < kMps || out_.size() >= 16384) transmit_done();
    return Reply::Ack;
}

void AxeDevice::transmit_done() {
    ++counts_.tx_transfers;
    std::vector<std::vector<uint8_t>> frames;
    if (!chip_.unpack(out_.data(), out_.size(), frames)) ++counts_.tx_bad;
    out_.clear();
    for (const auto& f : frames) {
        ++counts_.tx_frames;
        if (tx_ && (!link_ || link_())) tx_(f.data(), f.size());
    }
}

}  // namespace emu::usb
