// An ASIX adapter on the USB network function base (usb_ether.h): the
// chip's vendor requests on the default pipe, each received frame behind
// its header in a bulk-IN transfer of its own, bulk-OUT transfers in the
// chip's framing, and the chip's receive filter; frames marked bad, runts
// and giants are dropped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dev/usb/usb_axe.h"
#include "dev/usb/usb_ether.h"

namespace emu::usb {

class AxeDevice : public EtherFunction {
public:
    static constexpr size_t kMaxFrame = 1518;  // a tagged frame, without its FCS
    AxeDevice(Clock& clock, const EtherOptions& o, const AxeOptions& chip, const DeviceFaults& f,
              std::unique_ptr<NetPort> port);
    ~AxeDevice() override;
    // The adapters that exist, oldest first (for tests that look at a chip).
    static const std::vector<AxeDevice*>& all();
    // The vendor and product a chip shows by default.
    static void default_ids(AxeKind kind, uint16_t& vid, uint16_t& pid);

    AxeChip& chip() { return chip_; }
    uint64_t tx_bad() const { return tx_bad_; }

protected:
    Answer class_request(const Setup& s, std::vector<uint8_t>& data) override;
    std::vector<uint8_t> rx_frame(const uint8_t* frame, size_t len, uint32_t flags, bool overlong) override;
    void tx_transfer(const std::vector<uint8_t>& data) override;
    bool accepts(const uint8_t* frame, size_t len) override { return chip_.accepts(frame, len); }
    // The driver's receive buffer on a full-speed bus.
    size_t rx_slot() const override { return chip_.framed() ? 2048 : 1536; }
    bool rx_merge(std::vector<uint8_t>& into, const std::vector<uint8_t>& next) const override;

private:
    AxeChip chip_;
    uint64_t tx_bad_ = 0;
};

// axe[,chip=172|178|772|772b,eeprom17=N] from the adapter's options (the
// chip's keys in o.chip_args); nullptr with a reason.
std::unique_ptr<Device> make_axe(Clock& clock, EtherOptions o, const DeviceFaults& f, std::string& err);

}  // namespace emu::usb
