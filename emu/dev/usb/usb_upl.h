// A Prolific PL2301/PL2302 host-to-host cable (0x067b:0x0001 by default):
// each bulk transfer carries one bare IPv4 packet, no header.  The far end
// is the NetPort (a tun interface, or `socket:` to the other end's
// emulator).  An IPv4 header's total length tells where a bulk-out
// transfer that fills whole packets ends; packets of more than the
// 1024-byte transfer buffer from the far end are dropped.  `pcap=FILE`
// writes both directions as raw IP (link type 101).
#pragma once

#include <cstdio>
#include <string>

#include "dev/usb/usb_net_link.h"

namespace emu::usb {

struct UplOptions {
    uint16_t vid = 0x067b, pid = 0x0001;
    std::string pcap;
    NetLinkOptions link;
};

class Upl : public NetLinkDevice {
public:
    static constexpr size_t kBufSize = 1024;

    // nullptr with a reason when pcap= cannot be written.
    static std::unique_ptr<Upl> create(Clock& clock, const UplOptions& o, const DeviceFaults& f,
                                       std::unique_ptr<NetPort> port, std::string& err);
    ~Upl() override;

    uint64_t wire_dropped() const { return wire_dropped_; }
    void net_receive(const uint8_t* pkt, size_t len, uint32_t flags) override;

protected:
    size_t out_end(const std::vector<uint8_t>& so_far) const override;
    size_t out_room() const override { return kBufSize; }
    size_t in_room() const override { return kBufSize; }
    void out_transfer(const std::vector<uint8_t>& t) override;

private:
    Upl(Clock& clock, const UplOptions& o, const DeviceFaults& f, std::unique_ptr<NetPort> port, std::FILE* pcap);
    void record(const uint8_t* p, size_t len);

    std::FILE* pcap_;
    uint64_t wire_dropped_ = 0;
};

}  // namespace emu::usb
