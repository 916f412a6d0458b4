// A Kawasaki LSI KL5KUSB101 Ethernet adapter (0x05e9:0x0008 by default),
// on the adapters' shared part (usb_ether.h; no PHY: the link is the
// cable's).  Cold, it reports release 0x0100 and passes no frames until it
// has taken three firmware segments by vendor request 0xFF (any bytes: the
// maker's firmware is not available); it then reports release 0x0202, as
// a warm one (`warm`) does from the start.  Request 0x00 reads the 18-byte
// Ethernet descriptor (station address, a perfect filter of `mcast`
// addresses), 0x01 loads the filter, 0x02 sets the packet filter word,
// 0x06 the station address, 0x08 the transfer size.  Frames cross the bulk
// pipes behind a 2-byte little-endian length; transmit transfers are
// padded to whole 64-byte packets.  `fw-fail=code|fixup|trigger` stalls
// that segment.
#pragma once

#include <array>
#include <vector>

#include "dev/usb/usb_ether.h"

namespace emu::usb {

struct KueOptions {
    bool warm = false;
    unsigned mcast = 128;  // perfect filter capacity, 0-32767
    unsigned fw_fail = 0;  // 1 code, 2 fixup, 3 trigger: that segment is stalled
};

class Kue : public EtherFunction {
public:
    static constexpr uint16_t kColdRev = 0x0100, kWarmRev = 0x0202;
    static constexpr size_t kBufSize = 1536;

    Kue(Clock& clock, const KueOptions& k, const DeviceFaults& f, const EtherOptions& o, std::unique_ptr<NetPort> port);

    uint16_t packet_filter() const { return filter_; }
    bool running_firmware() const { return loaded_; }
    size_t firmware_bytes() const { return fw_bytes_; }

protected:
    Answer class_request(const Setup& s, std::vector<uint8_t>& data) override;
    void request_done(const Setup& s) override;
    std::vector<uint8_t> rx_frame(const uint8_t* frame, size_t len, uint32_t flags, bool overlong) override;
    void tx_transfer(const std::vector<uint8_t>& t) override;
    bool accepts(const uint8_t* frame, size_t len) override;
    bool tx_done(const std::vector<uint8_t>& acc, size_t last) const override;

private:
    static Descriptors kue_descriptors(const EtherOptions& o, uint16_t rev);

    KueOptions k_;
    bool loaded_;
    unsigned segments_ = 0;
    size_t fw_bytes_ = 0;
    uint16_t filter_ = 0;
    std::array<uint8_t, 6> station_{};
    std::vector<std::array<uint8_t, 6>> groups_;
};

// kue[,warm,mcast=N,fw-fail=...] with the adapter keys; nullptr with a reason.
std::unique_ptr<Device> make_kue(Clock& clock, const KueOptions& k, const EtherOptions& o, const DeviceFaults& f,
                                 std::string& err);

}  // namespace emu::usb
