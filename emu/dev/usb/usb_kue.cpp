/*
 * Answers an Ethernet adapter's vendor control requests and converts frames to and from its
 * length-prefixed bulk transfers. class_request stores the address, filter and group list and
 * counts firmware segments; request_done turns the third accepted segment into a running adapter
 * with new descriptors. The loaded_ flag gates both directions: accepts admits no received frame
 * and tx_transfer sends none until it is set. On receive, accepts reads the stored filter state
 * and rx_frame adds the length; on transmit, tx_done finds the end of a transfer and tx_transfer
 * strips the length and padding.
 */
#include "dev/usb/usb_kue.h"

#include <algorithm>
#include <cstring>

namespace emu::usb {

namespace {

constexpr uint8_t kReqDescriptor = 0x00, kReqMcast = 0x01, kReqFilter = 0x02, kReqMac = 0x06, kReqUrbSize = 0x08,
                  kReqFirmware = 0xFF;
constexpr uint16_t kFiltPromisc = 0x01, kFiltAllMulti = 0x02, kFiltUnicast = 0x04, kFiltBroadcast = 0x08,
                   kFiltMulticast = 0x10;

}  // namespace

// Works on a copy of the options so that the release can change without touching the stored ones;
// request_done calls it again with o_ for the warm release.
Descriptors Kue::kue_descriptors(const EtherOptions& o, uint16_t rev) {
    EtherOptions r = o;
    r.bcd = rev;
    return descriptors(r, "Kawasaki LSI", "KL5KUSB101 Ethernet", 8, 1);
}

Kue::Kue(Clock& clock, const KueOptions& k, const DeviceFaults& f, const EtherOptions& o,
         std::unique_ptr<NetPort> port)
    : EtherFunction(clock, kue_descriptors(o, k.warm ? kWarmRev : kColdRev), f, o, std::move(port)),
      k_(k),
      loaded_(k.warm),
      station_(o.nic.mac) {
    // The adapter's own transceiver: frames pass whenever the cable does.
    if (o.nic.phys.empty()) this->port().set_link(true, 10, false);
}

Device::Answer Kue::class_request(const Setup& s, std::vector<uint8_t>& data) {
    if (s.type == 0xc0 && s.request == kReqDescriptor) {
        // Length, two reserved bytes, the address, statistics, the largest
        // segment (1514), the filter's capacity.
        data.assign(18, 0);
        data[0] = 18;
        // This is the configured address, not station_, so an address set by kReqMac does not show
        // up here.
        std::memcpy(&data[3], o_.nic.mac.data(), 6);
        data[13] = 1514 & 0xff;
        data[14] = 1514 >> 8;
        data[15] = uint8_t(k_.mcast);
        data[16] = uint8_t(k_.mcast >> 8);
        return Answer::Ok;
    }
    if (s.type != 0x40) return Answer::Stall;
    switch (s.request) {
    case kReqMcast:
        // The value is the address count, at six bytes each. Both checks come before the clear, so
        // a refused list leaves the old one in place; a count of 0 empties it.
        if (s.value > k_.mcast || data.size() < size_t(s.value) * 6) return Answer::Stall;
        groups_.clear();
        for (unsigned i = 0; i < s.value; i++) {
            std::array<uint8_t, 6> a;
            std::memcpy(a.data(), &data[i * 6], 6);
            groups_.push_back(a);
        }
        return Answer::Ok;
    case kReqFilter: filter_ = s.value; return Answer::Ok;
    case kReqMac:
        if (data.size() < 6) return Answer::Stall;
        std::memcpy(station_.data(), data.data(), 6);
        return Answer::Ok;
    case kReqUrbSize: return Answer::Ok;
    case kReqFirmware:
        if (loaded_) return Answer::Ok;
        // segments_ counts the segments accepted so far, so this one is number segments_ + 1. With
        // fw_fail 2 the second stalls, and since the count does not move, a repeat stalls too; 0
        // matches no segment.
        if (segments_ + 1 == k_.fw_fail) return Answer::Stall;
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
        set_descriptors(kue_descriptors(o_, kWarmRev));
    }
}

bool Kue::accepts(const uint8_t* dst, size_t len) {
    if (!loaded_ || len < 6) return false;
    if (filter_ & kFiltPromisc) return true;
    static constexpr uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Broadcast is settled before the group-bit test below, because ff:ff:ff:ff:ff:ff also has
    // that bit set and would otherwise pass under kFiltAllMulti.
    if (std::memcmp(dst, kBcast, 6) == 0) return filter_ & kFiltBroadcast;
    if (dst[0] & 1) {
        if (filter_ & kFiltAllMulti) return true;
        if (!(filter_ & kFiltMulticast)) return false;
        return std::any_of(groups_.begin(), groups_.end(),
                           [dst](const std::array<uint8_t, 6>& g) { return std::memcmp(g.data(), dst, 6) == 0; });
    }
    return (filter_ & kFiltUnicast) && std::memcmp(dst, station_.data(), 6) == 0;
}

std::vector<uint8_t> Kue::rx_frame(const uint8_t* frame, size_t len, uint32_t, bool overlong) {
    // The prefix counts against the buffer, so the longest frame that fits is 1534 bytes; a longer
    // one yields an empty transfer.
    if (len + 2 > kBufSize) return {};
    // An overlong frame claims more bytes than follow it.
    const size_t claimed = overlong ? len + 100 : len;
    std::vector<uint8_t> t(len + 2);
    t[0] = uint8_t(claimed);
    t[1] = uint8_t(claimed >> 8);
    std::memcpy(t.data() + 2, frame, len);
    return t;
}

// A packet shorter than kMps ends the transfer. After a full one the length prefix decides,
// rounded up to 64 bytes and capped at kBufSize: a 62-byte frame is complete at 64 bytes, a
// 63-byte frame at 128.
bool Kue::tx_done(const std::vector<uint8_t>& acc, size_t last) const {
    if (last < kMps) return true;
    if (acc.size() < 2) return false;
    const size_t len = acc[0] | size_t(acc[1]) << 8;
    return acc.size() >= std::min((len + 2 + 63) & ~size_t(63), kBufSize);
}

void Kue::tx_transfer(const std::vector<uint8_t>& t) {
    if (!loaded_ || t.size() < 2) return;
    // The claimed length is cut to what arrived, so a wrong prefix cannot read past the transfer;
    // bytes beyond the claim are padding and are dropped.
    const size_t len = std::min(size_t(t[0] | t[1] << 8), t.size() - 2);
    if (len != 0) send_frame(t.data() + 2, len);
}

std::unique_ptr<Device> make_kue(Clock& clock, const KueOptions& k, const EtherOptions& o, const DeviceFaults& f,
                                 std::string& err) {
    auto port = EtherFunction::open_port(o, err);
    if (!port) return nullptr;
    return std::make_unique<Kue>(clock, k, f, o, std::move(port));
}

}  // namespace emu::usb
