// A USB device that carries network packets over two bulk pipes to a
// NetPort: what arrives from the wire becomes one transfer on the bulk-in
// endpoint (the kind adds its framing), and each transfer on the bulk-out
// endpoint becomes one packet on the wire.
//
// A bulk transfer has no end marker of its own when it fills whole
// packets: the host ends it only with a short packet.  Both directions
// therefore ask the kind where a transfer ends: out_end() from the bytes
// received so far (a length prefix, an IP header), and a zero-length
// packet follows an IN transfer that fills whole packets and is shorter
// than the host's buffer (in_room).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "dev/net/net_backend.h"
#include "dev/usb/usb_device.h"

namespace emu::usb {

struct NetLinkOptions {
    uint64_t tx_hang = 0;      // tx-hang@N: from the Nth bulk-out transfer on none is taken (0: never)
    size_t in_queue = 64;      // transfers held for the host; more from the wire are lost
};

class NetLinkDevice : public Device, public NetReceiver {
public:
    NetLinkDevice(Clock& clock, Descriptors d, const DeviceFaults& f, std::unique_ptr<NetPort> port,
                  const NetLinkOptions& o, unsigned mbps);
    ~NetLinkDevice() override;

    NetPort& port() { return *port_; }
    uint64_t out_transfers() const { return out_count_; }
    uint64_t in_dropped() const { return in_dropped_; }

protected:
    // A transfer for the host's bulk-in pipe.
    void queue_in(std::vector<uint8_t> t);
    // Where the bulk-out transfer whose first bytes these are ends: its
    // total length, or 0 while that cannot be told yet.
    virtual size_t out_end(const std::vector<uint8_t>& so_far) const = 0;
    // The longest bulk-out transfer (the host's transmit buffer) and the
    // host's receive buffer.
    virtual size_t out_room() const = 0;
    virtual size_t in_room() const = 0;
    // A whole bulk-out transfer.
    virtual void out_transfer(const std::vector<uint8_t>& t) = 0;

    Reply endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) override;
    Reply endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) override;
    void endpoints_changed() override;

private:
    std::unique_ptr<NetPort> port_;
    NetLinkOptions o_;
    std::deque<std::vector<uint8_t>> in_q_;
    size_t in_pos_ = 0;
    std::vector<uint8_t> out_;
    uint64_t out_count_ = 0, in_dropped_ = 0;
};

}  // namespace emu::usb
