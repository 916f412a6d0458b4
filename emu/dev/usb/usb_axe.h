// The ASIX USB Ethernet chips (AX88172, AX88178, AX88772, AX88772B) as a
// USB function sees them: the vendor-request command set (request number,
// direction and length from the host's setup), the receive control and
// medium words, the station address, inter-packet gaps, the serial EEPROM,
// GPIO, software reset, PHY selection and management access to the PHYs
// of a MiiBus, the receive filter with its 64-bit hash, and the framing
// of the bulk pipes.  The USB device around it owns the endpoints and the
// network port.
//
// AX88172: one frame per bulk transfer either way.  AX88178/772: each
// frame behind a 4-byte header (length, then its complement, little
// endian) and padded to even length on receive; a transmitted header of
// length 0 with complement 0xFFFF is skipped.
//
// The AX88772's embedded PHY sits at address 0x10 and answers (and passes
// frames) only while selected and, by the software reset register, out of
// reset (0x20) and powered (0x40 clear); the AX88178 records its GPIO
// writes.  Reads of the EEPROM need no enable; writes are not modelled.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "dev/net/mii_phy.h"

namespace emu::usb {

enum class AxeKind : uint8_t { Ax88172, Ax88178, Ax88772, Ax88772B };

struct AxeOptions {
    AxeKind kind = AxeKind::Ax88772;
    uint16_t eeprom17 = 0xFFFF;  // EEPROM word 0x17 (the AX88178's PHY mode)
    std::array<uint8_t, 6> mac{0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};
    bool mii_stuck = false;  // no PHY access is ever answered
};

class AxeChip {
public:
    static constexpr unsigned kEmbeddedPhy = 0x10;
    static constexpr uint16_t kRxStart = 0x0080, kRxPromisc = 0x0001, kRxAllMulti = 0x0002, kRxBroadcast = 0x0008,
                              kRxMulticast = 0x0010;
    static constexpr uint8_t kResetInternalPhyOn = 0x20, kResetInternalPhyPowerDown = 0x40;

    // `bus` holds the PHYs; `ext_phy` the external PHY's address (the
    // AX88772's embedded PHY is the bus's PHY at 0x10).
    AxeChip(const AxeOptions& o, MiiBus& bus, unsigned ext_phy);

    bool framed() const { return o_.kind != AxeKind::Ax88172; }
    AxeKind kind() const { return o_.kind; }

    // A vendor request: false (a stall) for a request the chip lacks or a
    // setup whose direction or length does not fit it.  IN: `data` is the
    // answer; OUT: what the host sent.
    bool request(uint8_t type, uint8_t req, uint16_t value, uint16_t index, std::vector<uint8_t>& data);
    // PHY accesses unanswered from now on (mii-stuck's time reached) or again answered.
    void set_mii_stuck(bool on) { o_.mii_stuck = on; }

    // Receiving is on (the start bit) and the filter takes this frame.
    bool accepts(const uint8_t* frame, size_t len) const;
    // Packs queued frames into one bulk-IN transfer of at most `room`
    // bytes (the AX88172: one frame), taking them off `q`.
    std::vector<uint8_t> pack(std::deque<std::vector<uint8_t>>& q, size_t room) const;
    // The frames of one bulk-OUT transfer; false (with those before it)
    // at a header that does not check or runs past the data.
    bool unpack(const uint8_t* p, size_t n, std::vector<std::vector<uint8_t>>& out) const;
    // Bytes of a bulk-IN transfer the receive burst allows.
    size_t burst() const;

    // State for tests and --stats.
    uint16_t rx_control() const { return rxctl_; }
    uint16_t medium() const { return medium_; }
    const std::array<uint8_t, 6>& node() const { return node_; }
    const std::array<uint8_t, 8>& mcast() const { return mcast_; }
    const std::vector<uint8_t>& gpio_writes() const { return gpio_; }
    const std::vector<uint8_t>& reset_writes() const { return resets_; }
    const std::array<uint8_t, 3>& gaps() const { return ipg_; }
    bool embedded_selected() const { return phy_select_ == 1; }
    unsigned mii_errors() const { return mii_errors_; }

    // Where the embedded PHY stands after a reset write or a selection.
    void update_embedded_phy();
    // A management read as the chip does it: false when no PHY answers
    // there (software access off, or the PHY held in reset).
    bool mii_read(unsigned phy, unsigned reg, uint16_t& value);
    bool mii_write(unsigned phy, unsigned reg, uint16_t value);

private:
    bool phy_reachable(unsigned phy) const;

    AxeOptions o_;
    MiiBus& bus_;
    unsigned ext_phy_;
    uint16_t rxctl_ = 0, medium_ = 0;
    std::array<uint8_t, 6> node_{};
    std::array<uint8_t, 8> mcast_{};
    std::array<uint8_t, 3> ipg_{0x15, 0x0c, 0x12};
    std::vector<uint8_t> gpio_, resets_;
    uint8_t reset_ = 0;
    uint8_t phy_select_ = 1;  // the AX88772 starts on its embedded PHY
    bool sw_mii_ = false;
    bool embedded_on_ = false;
    unsigned mii_errors_ = 0;
};

// The multicast filter's bit for a destination (the top six bits of the
// big-endian CRC-32 of the address).
unsigned axe_hash_bit(const uint8_t* addr);

}  // namespace emu::usb
