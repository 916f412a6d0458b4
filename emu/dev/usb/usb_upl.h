// A Prolific PL2301/PL2302 host-to-host cable (0x067b:0x0001 by default),
// on the adapters' shared part (usb_ether.h) without a PHY: each bulk
// transfer carries one bare IPv4 packet, no header, sent unpadded.  The
// far end is the port (a tun interface, or `socket:` to the other end's
// emulator).  An IPv4 header's total length tells where a bulk-out
// transfer that fills whole packets ends; packets of more than the
// 1024-byte transfer buffer from the far end are dropped.  `pcap=FILE`
// writes both directions as raw IP (link type 101).
#pragma once

#include <cstdio>
#include <string>

#include "dev/usb/usb_ether.h"

namespace emu::usb {

class Upl : public EtherFunction {
public:
    static constexpr size_t kBufSize = 1024;

    // nullptr with a reason when pcap= cannot be written.
    static std::unique_ptr<Upl> create(Clock& clock, const EtherOptions& o, const std::string& pcap,
                                       const DeviceFaults& f, std::unique_ptr<NetPort> port, std::string& err);
    ~Upl() override;

protected:
    std::vector<uint8_t> rx_frame(const uint8_t* pkt, size_t len, uint32_t flags, bool overlong) override;
    void tx_transfer(const std::vector<uint8_t>& t) override;
    bool tx_done(const std::vector<uint8_t>& acc, size_t last) const override;
    size_t rx_slot() const override { return kBufSize; }

private:
    Upl(Clock& clock, const EtherOptions& o, const DeviceFaults& f, std::unique_ptr<NetPort> port, std::FILE* pcap);
    void record(const uint8_t* p, size_t len);

    std::FILE* pcap_;
};

}  // namespace emu::usb
