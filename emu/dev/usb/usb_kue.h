// A Kawasaki LSI KL5KUSB101 Ethernet adapter (0x05e9:0x0008 by default).
// Cold, it reports release 0x0100 and passes no frames until it has taken
// three firmware segments by vendor request 0xFF (any bytes: the maker's
// firmware is not available); it then reports release 0x0202, as a warm
// one (`warm`) does from the start.  Request 0x00 reads the 18-byte
// Ethernet descriptor (station address, a perfect filter of `mcast`
// addresses), 0x01 loads the filter, 0x02 sets the packet filter word,
// 0x06 the station address, 0x08 the transfer size.  Frames cross the bulk
// pipes behind a 2-byte little-endian length; transmit transfers are
// padded to whole 64-byte packets.  `fw-fail=code|fixup|trigger` stalls
// that segment.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "dev/usb/usb_net_link.h"

namespace emu::usb {

struct KueOptions {
    uint16_t vid = 0x05e9, pid = 0x0008;
    bool warm = false;
    unsigned mcast = 128;  // perfect filter capacity, 0-32767
    unsigned fw_fail = 0;  // 1 code, 2 fixup, 3 trigger: that segment is stalled
    std::array<uint8_t, 6> mac{};
    NetLinkOptions link;
};

class Kue : public NetLinkDevice {
public:
    static constexpr uint16_t kColdRev = 0x0100, kWarmRev = 0x0202;
    static constexpr size_t kBufSize = 1536;

    Kue(Clock& clock, const KueOptions& o, const DeviceFaults& f, std::unique_ptr<NetPort> port);

    uint16_t packet_filter() const { return filter_; }
    bool running_firmware() const { return loaded_; }
    size_t firmware_bytes() const { return fw_bytes_; }
    const std::vector<std::array<uint8_t, 6>>& groups() const { return groups_; }

    void net_receive(const uint8_t* frame, size_t len, uint32_t flags) override;

protected:
    Answer class_request(const Setup& s, std::vector<uint8_t>& data) override;
    void request_done(const Setup& s) override;
    size_t out_end(const std::vector<uint8_t>& so_far) const override;
    size_t out_room() const override { return kBufSize; }
    size_t in_room() const override { return kBufSize; }
    void out_transfer(const std::vector<uint8_t>& t) override;

private:
    static Descriptors descriptors(const KueOptions& o, uint16_t rev);
    bool accepts(const uint8_t* dst) const;

    KueOptions o_;
    bool loaded_;
    unsigned segments_ = 0;
    size_t fw_bytes_ = 0;
    uint16_t filter_ = 0;
    std::array<uint8_t, 6> station_{};
    std::vector<std::array<uint8_t, 6>> groups_;
};

}  // namespace emu::usb
