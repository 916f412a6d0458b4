#include "dev/usb/usb_kue.h"

#include <algorithm>
#include <cstring>

namespace emu::usb {

namespace {

constexpr uint8_t kReqDescriptor = 0x00, kReqMcast = 0x01, kReqFilter = 0x02, kReqMac = 0x06, kReqUrbSize = 0x08,
                  kReqFirmware = 0xFF;
constexpr uint16_t kFiltPromisc = 0x01, kFiltAllMulti = 0x02, kFiltUnicast = 0x04, kFiltBroadcast = 0x08,
                   kFiltMulticast = 0x10;

// One vendor interface: bulk in 0x81, bulk out 0x02, interrupt in 0x83.
std::vector<uint8_t> bulk_pair_config() {
    return {9, kDescConfig, 39, 0, 1, 1, 0, 0x80, 50,           //
            9, kDescInterface, 0, 0, 3, 0xff, 0xff, 0xff, 0,     //
            7, kDescEndpoint, 0x81, kBulk, 64, 0, 0,             //
            7, kDescEndpoint, 0x02, kBulk, 64, 0, 0,             //
            7, kDescEndpoint, 0x83, kInterrupt, 8, 0, 1};
}

}  // namespace

Descriptors Kue::descriptors(const KueOptions& o, uint16_t rev) {
    Descriptors d;
    const uint8_t mfr = d.add_string("Kawasaki LSI");
    const uint8_t prod = d.add_string("KL5KUSB101 Ethernet");
    d.device = {18, kDescDevice, 0x10, 0x01, 0, 0, 0, 64, uint8_t(o.vid), uint8_t(o.vid >> 8), uint8_t(o.pid),
                uint8_t(o.pid >> 8), uint8_t(rev), uint8_t(rev >> 8), mfr, prod, 0, 1};
    d.configs.push_back(bulk_pair_config());
    return d;
}

Kue::Kue(Clock& clock, const KueOptions& o, const DeviceFaults& f, std::unique_ptr<NetPort> port)
    : NetLinkDevice(clock, descriptors(o, o.warm ? kWarmRev : kColdRev), f, std::move(port), o.link, 10),
      o_(o),
      loaded_(o.warm),
      station_(o.mac) {}

Device::Answer Kue::class_request(const Setup& s, std::vector<uint8_t>& data) {
    if (s.type == 0xc0 && s.request == kReqDescriptor) {
        // Length, two reserved bytes, the address, statistics, the largest
        // segment (1514), the filter's capacity.
        data.assign(18, 0);
        data[0] = 18;
        std::memcpy(&data[3], o_.mac.data(), 6);
        data[13] = 1514 & 0xff;
        data[14] = 1514 >> 8;
        data[15] = uint8_t(o_.mcast);
        data[16] = uint8_t(o_.mcast >> 8);
        return Answer::Ok;
    }
    if (s.type != 0x40) return Answer::Stall;
    switch (s.request) {
    case kReqMcast: {
        if (s.value > o_.mcast || data.size() < size_t(s.value) * 6) return Answer::Stall;
        groups_.clear();
        for (unsigned i = 0; i < s.value; i++) {
            std::array<uint8_t, 6> a;
            std::memcpy(a.data(), &data[i * 6], 6);
            groups_.push_back(a);
        }
        return Answer::Ok;
    }
    case kReqFilter: filter_ = s.value; return Answer::Ok;
    case kReqMac:
        if (data.size() < 6) return Answer::Stall;
        std::memcpy(station_.data(), data.data(), 6);
        return Answer::Ok;
    case kReqUrbSize: return Answer::Ok;
    case kReqFirmware:
        if (loaded_) return Answer::Ok;
        if (segments_ + 1 == o_.fw_fail) return Answer::Stall;
        segments_++;
        fw_bytes_ += data.size();
        return Answer::Ok;
    default: return Answer::Stall;
    }
}

void Kue::request_done(const Setup& s) {
    // The trigger (third) segment starts the firmware, which reports the
    // warm release from then on.
    if (s.type == 0x40 && s.request == kReqFirmware && !loaded_ && segments_ == 3) {
        loaded_ = true;
        set_descriptors(descriptors(o_, kWarmRev));
    }
}

bool Kue::accepts(const uint8_t* dst) const {
    if (filter_ & kFiltPromisc) return true;
    static constexpr uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (std::memcmp(dst, kBcast, 6) == 0) return filter_ & kFiltBroadcast;
    if (dst[0] & 1) {
        if (filter_ & kFiltAllMulti) return true;
        if (!(filter_ & kFiltMulticast)) return false;
        return std::any_of(groups_.begin(), groups_.end(),
                           [dst](const std::array<uint8_t, 6>& g) { return std::memcmp(g.data(), dst, 6) == 0; });
    }
    return (filter_ & kFiltUnicast) && std::memcmp(dst, station_.data(), 6) == 0;
}

void Kue::net_receive(const uint8_t* frame, size_t len, uint32_t) {
    if (!loaded_ || len < 6 || len + 2 > kBufSize || !accepts(frame)) return;
    std::vector<uint8_t> t(len + 2);
    t[0] = uint8_t(len);
    t[1] = uint8_t(len >> 8);
    std::memcpy(t.data() + 2, frame, len);
    queue_in(std::move(t));
}

size_t Kue::out_end(const std::vector<uint8_t>& so_far) const {
    if (so_far.size() < 2) return 0;
    const size_t len = so_far[0] | size_t(so_far[1]) << 8;
    return std::min((len + 2 + 63) & ~size_t(63), kBufSize);
}

void Kue::out_transfer(const std::vector<uint8_t>& t) {
    if (!loaded_ || t.size() < 2) return;
    const size_t len = std::min(size_t(t[0] | t[1] << 8), t.size() - 2);
    if (len != 0) port().send(t.data() + 2, len);
}

}  // namespace emu::usb
