// The shared part of the USB network adapter models: a vendor-class
// function with bulk-in (0x81), bulk-out (0x02) and interrupt-in (0x83)
// endpoints, a NetPort (the --nic keys: net=, mac=, phy=, partner=, link=,
// link-toggle=, the frame faults) with its PHYs on a MiiBus, and the USB
// faults every adapter takes:
//   rx-stall@N    the Nth bulk-in transfer halts the endpoint (once)
//   tx-hang@N     the Nth bulk-out transfer is NAKed for tx-hang-ms (11 s)
//   rx-error@N    the Nth bulk-in transfer goes unanswered three times (a host error)
//   rx-overlong@N the Nth received frame carries a length past its data
//   reset-stuck   the chip's reset never finishes
//   mii-stuck[=MS] PHY accesses never finish (from MS ms of virtual time on)
//
// A chip model derives from EtherFunction and supplies its vendor
// requests (class_request), the framing of a received frame into a bulk-in
// transfer (rx_frame), what a bulk-out transfer holds (tx_transfer, which
// calls send_frame per frame) and its receive filter (accepts).  Frames
// from the wire arrive through net_receive; up to kRxQueue transfers wait.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "dev/net/mii_phy.h"
#include "dev/net/net_backend.h"
#include "dev/usb/usb_device.h"

namespace emu::usb {

// What every adapter is given besides its chip's own keys.
struct EtherOptions {
    uint16_t vid = 0, pid = 0, bcd = 0x0100;
    NicSpec nic;  // model is the kind ("udav")
    uint64_t rx_stall = 0, tx_hang = 0, rx_error = 0, rx_overlong = 0;  // 0: none
    uint64_t tx_hang_ms = 11000;
    bool reset_stuck = false, mii_stuck = false;
    uint64_t mii_stuck_ms = 0;  // mii-stuck=MS: from MS ms of virtual time on
    // The chip's own keys, in order (nophy, chip=...).
    std::vector<std::pair<std::string, std::string>> chip_args;
};

// Splits a --usb-device spec's keys: the --nic keys (parsed with the PCI
// cards' parser), the faults above and vid/pid/bcd; the rest are the
// chip's.  `common` are the keys the USB tree itself took (at=, bus=, ...).
// False with a reason.
bool parse_ether_options(const std::string& kind, const std::vector<std::pair<std::string, std::string>>& args,
                         const std::vector<std::string>& common, uint16_t vid, uint16_t pid, uint16_t bcd,
                         EtherOptions& out, std::string& err);

// Every adapter's port, for the run loop (host I/O) and --stats.
std::vector<NetPort*>& ether_ports();

class EtherFunction : public Device, public NetReceiver {
public:
    static constexpr uint8_t kBulkIn = 0x81, kBulkOut = 0x02, kIntrIn = 0x83;
    static constexpr size_t kRxQueue = 64;
    static constexpr uint16_t kMps = 64;

    // `port` is the adapter's own (opened from o.nic by make()).
    EtherFunction(Clock& clock, Descriptors d, const DeviceFaults& f, const EtherOptions& o,
                  std::unique_ptr<NetPort> port);
    ~EtherFunction() override;

    // Opens o.nic's backend and makes the port; nullptr with a reason.
    static std::unique_ptr<NetPort> open_port(const EtherOptions& o, std::string& err);
    // A vendor-class device with one interface and the three endpoints.
    static Descriptors descriptors(const EtherOptions& o, const std::string& maker, const std::string& product,
                                   uint8_t intr_mps, uint8_t intr_ms);

    NetPort& port() { return *port_; }
    MiiBus& mii() { return *mii_; }
    const EtherOptions& options() const { return o_; }
    uint64_t rx_dropped() const { return rx_dropped_; }

protected:
    // Chip hooks.
    // One frame from the wire in the chip's bulk-in form; `overlong` asks
    // for a length field past the data.  Empty: the chip drops it.
    virtual std::vector<uint8_t> rx_frame(const uint8_t* frame, size_t len, uint32_t flags, bool overlong) = 0;
    // A whole bulk-out transfer.
    virtual void tx_transfer(const std::vector<uint8_t>& data) = 0;
    // The receive filter and enable.
    virtual bool accepts(const uint8_t* frame, size_t len) { return true; }
    // The interrupt endpoint: Nak by default.
    virtual Reply intr_in(uint8_t* buf, size_t room, size_t& len) { return Reply::Nak; }
    // The driver's receive buffer: a bulk-in transfer of whole packets
    // shorter than this ends with a zero-length packet.
    virtual size_t rx_slot() const { return 1536; }
    // Whether a bulk-out packet of `last` bytes ends the transfer.
    virtual bool tx_done(const std::vector<uint8_t>& acc, size_t last) const { return last < kMps; }
    // A chip that packs several frames into one bulk-in transfer appends
    // the next waiting transfer to the one about to start, where it fits.
    virtual bool rx_merge(std::vector<uint8_t>& into, const std::vector<uint8_t>& next) const { return false; }

    // For the chip: a frame to the wire; the PHY's registers (false when
    // mii-stuck or no PHY answers at addr).
    void send_frame(const uint8_t* frame, size_t len);
    bool mii_read(unsigned addr, unsigned reg, uint16_t& v);
    // mii-stuck holds now.
    bool mii_stuck() const;
    bool mii_write(unsigned addr, unsigned reg, uint16_t v);
    // Drops queued receive transfers (a chip reset or a receiver disable).
    void flush_rx() { rx_q_.clear(); rx_pos_ = 0; }

    // NetReceiver
    void net_receive(const uint8_t* frame, size_t len, uint32_t flags) override;
    // Device
    Reply endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) override;
    Reply endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) override;
    void bus_reset() override;

    EtherOptions o_;

private:
    std::unique_ptr<NetPort> port_;
    std::unique_ptr<MiiBus> mii_;
    std::deque<std::vector<uint8_t>> rx_q_;
    size_t rx_pos_ = 0;
    bool rx_zlp_ = false;  // the current transfer still owes its zero-length end
    uint64_t rx_transfers_ = 0, rx_frames_ = 0, rx_queued_ = 0, tx_transfers_ = 0;
    static constexpr unsigned kRxErrorTries = 3;
    unsigned rx_silent_ = 0;  // tokens of the rx-error transfer still to go unanswered
    std::vector<uint8_t> tx_acc_;
    uint64_t tx_hang_until_ = 0;  // cycles
    bool tx_hanging_ = false;
    uint64_t rx_dropped_ = 0;
};

}  // namespace emu::usb
