// An ASIX adapter on the USB device core: the chip's vendor requests on
// the default pipe, received frames on bulk IN 0x82 and transmitted ones
// on bulk OUT 0x03 (64-byte packets, the chip's framing), an interrupt IN
// endpoint 0x81 that has nothing to say.  Frames cross to the wire through
// two hooks, so the device does not know what is on the far side.
//
// Faults by bulk transfer number (1 the first): rx-stall@N halts 0x82 at
// the Nth receive transfer; rx-overlong@N sends the Nth with a header
// claiming more bytes than follow; tx-hang@N never finishes the Nth
// transmit transfer: 0x03 NAKs for 8 s, past the host's watchdog, and the
// transfer is lost.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "dev/usb/usb_axe.h"
#include "dev/usb/usb_device.h"

namespace emu::usb {

struct AxeDeviceOptions {
    AxeOptions chip;
    uint16_t vid = 0x0B95, pid = 0x7720, bcd = 0x0001;
    uint64_t rx_stall_at = 0, rx_overlong_at = 0, tx_hang_at = 0;
};

class AxeDevice : public Device {
public:
    static constexpr size_t kQueueFrames = 64;
    static constexpr uint16_t kMps = 64;
    static constexpr uint64_t kHangUs = 8'000'000;

    // `bus` holds the PHYs (the AX88772's embedded one at 0x10).
    AxeDevice(Clock& clock, const AxeDeviceOptions& o, const DeviceFaults& f, MiiBus& bus, unsigned ext_phy);
    ~AxeDevice() override;
    // The adapters that exist, oldest first (for tests that look at a chip).
    static const std::vector<AxeDevice*>& all();

    // The vendor and product a chip shows by default.
    static void default_ids(AxeKind kind, uint16_t& vid, uint16_t& pid);

    // A frame from the wire (the filter decides; a full queue drops it).
    void receive(const uint8_t* frame, size_t len);
    // Where transmitted frames go.
    void set_transmit(std::function<void(const uint8_t*, size_t)> fn) { tx_ = std::move(fn); }
    // Whether frames pass the PHY that carries them.
    void set_link_check(std::function<bool()> fn) { link_ = std::move(fn); }

    AxeChip& chip() { return chip_; }
    struct Counts {
        uint64_t rx_frames = 0, rx_filtered = 0, rx_overflow = 0, rx_transfers = 0;
        uint64_t tx_frames = 0, tx_bad = 0, tx_transfers = 0;
    };
    const Counts& counts() const { return counts_; }

protected:
    Answer class_request(const Setup& s, std::vector<uint8_t>& data) override;
    Reply endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) override;
    Reply endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) override;
    void endpoints_changed() override;

private:
    static Descriptors descriptors(const AxeDeviceOptions& o);
    void transmit_done();

    AxeDeviceOptions o_;
    AxeChip chip_;
    std::function<void(const uint8_t*, size_t)> tx_;
    std::function<bool()> link_;
    std::deque<std::vector<uint8_t>> rxq_;
    std::vector<uint8_t> in_;   // the receive transfer being sent
    size_t in_pos_ = 0;
    bool in_zlp_ = false;       // a zero-length packet ends it
    std::vector<uint8_t> out_;  // the transmit transfer so far
    uint64_t hang_until_ = 0;
    Counts counts_;
};

}  // namespace emu::usb
