// The chip logic of two USB Ethernet adapters: ADMtek's AN986/AN8511
// family (vendor requests 0xF0/0xF1 on an 8-bit register file, an EEPROM
// and a PHY behind registers, a 64-bit multicast hash, frames followed by
// their CRC and a status trailer) and CATC's Netmate (requests 0xF2-0xFC,
// no PHY, a 512-bit filter image written into the chip's memory, frames
// behind a 2-byte length).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dev/usb/usb_device.h"
#include "dev/usb/usb_ether.h"

namespace emu::usb {

// The management bus a chip reaches its PHY through.
class PhyBus {
public:
    virtual ~PhyBus() = default;
    // 0xffff where no PHY answers.
    virtual uint16_t phy_read(unsigned addr, unsigned reg) = 0;
    virtual void phy_write(unsigned addr, unsigned reg, uint16_t value) = 0;
};

class AueChip {
public:
    static constexpr uint8_t kReadReg = 0xF0, kWriteReg = 0xF1;
    static constexpr uint8_t kCtl0 = 0x00, kCtl1 = 0x01, kCtl2 = 0x02, kMar = 0x08, kPar = 0x10, kEeAddr = 0x20,
                             kEeData = 0x21, kEeCtl = 0x23, kPhyAddr = 0x25, kPhyData = 0x26, kPhyCtl = 0x28,
                             kGpio0 = 0x7E;
    static constexpr uint8_t kCtl0AllMulti = 0x02, kCtl0RxEnable = 0x40, kCtl0TxEnable = 0x80, kCtl1Reset = 0x08,
                             kCtl2Promisc = 0x04;
    static constexpr size_t kMaxTransfer = 1536;

    explicit AueChip(const std::array<uint8_t, 6>& mac);
    // Power-on: registers cleared, the EEPROM keeps the station address.
    void power_on();
    // A vendor request; false stalls it.
    bool request(const Setup& s, std::vector<uint8_t>& data, PhyBus& phy);

    bool rx_enabled() const { return regs_[kCtl0] & kCtl0RxEnable; }
    bool tx_enabled() const { return regs_[kCtl0] & kCtl0TxEnable; }
    // The receive filter's verdict on a frame from the wire.
    bool accepts(const uint8_t* frame, size_t len) const;
    // The bulk-in transfer of a received frame: the frame, its FCS, then
    // length, status and a reserved byte.
    std::vector<uint8_t> rx_transfer(const uint8_t* frame, size_t len, uint8_t status) const;
    // The frame of a bulk-out transfer (2-byte length in front); false
    // when the length claims more than came.
    static bool tx_frame(const uint8_t* buf, size_t len, std::vector<uint8_t>& frame);

    uint8_t reg(uint8_t r) const { return regs_[r]; }
    // The values written to GPIO 0, in order since power-on.
    const std::vector<uint8_t>& gpio_writes() const { return gpio_; }
    uint16_t eeprom_word(unsigned w) const { return eeprom_[w % eeprom_.size()]; }

    bool reset_stuck = false;  // the MAC reset bit never clears
    bool mii_stuck = false;    // the PHY done bit never sets

private:
    void write(uint8_t r, uint8_t v, PhyBus& phy);

    std::array<uint8_t, 256> regs_{};
    std::array<uint16_t, 64> eeprom_{};
    std::vector<uint8_t> gpio_;
};

class CueChip {
public:
    static constexpr uint8_t kGetMac = 0xF2, kReset = 0xF4, kWriteReg = 0xFA, kReadReg = 0xFB, kSetMcast = 0xFC;
    static constexpr uint8_t kAdvOpModes = 0x22, kEthCtl = 0x60, kPar0 = 0x67, kSingleColl = 0x69,
                             kMultiColl = 0x6B, kExcessColl = 0x6D, kFrameErr = 0x6F, kLedCtl = 0x81;
    static constexpr uint8_t kRxOn = 0x01, kMcastOn = 0x08, kPromisc = 0x10;
    static constexpr uint16_t kMcastAddr = 0xFA80;
    static constexpr size_t kMcastLen = 64, kMaxTransfer = 1536;

    explicit CueChip(const std::array<uint8_t, 6>& mac);
    void power_on();
    bool request(const Setup& s, std::vector<uint8_t>& data);

    bool rx_enabled() const { return regs_[kEthCtl] & kRxOn; }
    bool accepts(const uint8_t* frame, size_t len) const;
    // The bulk-in transfer: a 2-byte length, then the frame; `overlong`
    // makes the length claim that many bytes more than follow.
    static std::vector<uint8_t> rx_transfer(const uint8_t* frame, size_t len, size_t overlong = 0);
    static bool tx_frame(const uint8_t* buf, size_t len, std::vector<uint8_t>& frame);

    // The counters the driver reads (cleared by reading them).
    void count_frame_error() { bump(kFrameErr); }
    void count_collisions(unsigned single, unsigned multi, unsigned excess);

    uint8_t reg(uint8_t r) const { return regs_[r]; }
    const std::array<uint8_t, kMcastLen>& filter() const { return mcast_; }
    unsigned resets() const { return resets_; }
    unsigned filter_writes() const { return filter_writes_; }

private:
    void bump(uint8_t r, unsigned by = 1);

    std::array<uint8_t, 6> mac_;
    std::array<uint8_t, 256> regs_{};
    std::array<uint8_t, kMcastLen> mcast_{};
    unsigned resets_ = 0, filter_writes_ = 0;
};

// --usb-device aue and cue on the adapter base (usb_ether.h); the ids
// default to the ADM8515 and the Netmate.  nullptr with a reason.
std::unique_ptr<Device> make_aue(Clock& clock, const EtherOptions& o, const DeviceFaults& f, std::string& err);
std::unique_ptr<Device> make_cue(Clock& clock, const EtherOptions& o, const DeviceFaults& f, std::string& err);

}  // namespace emu::usb
