/*
 * Answers the vendor commands of a family of USB Ethernet chips and converts between frames and
 * bulk transfers. request() sets the state the other methods work from: receive control, station
 * address, hash table, resets and PHY selection. accepts() filters incoming frames by it, pack()
 * gathers queued frames into a bulk-in transfer, and unpack() splits a bulk-out one. PHY accesses
 * pass phy_reachable() first, so the host must have switched software MII access on and, on kinds
 * with an embedded PHY, selected the one it addresses.
 */
#include "dev/usb/usb_axe.h"

#include <algorithm>
#include <cstring>

#include "dev/net/ether_crc.h"

namespace emu::usb {

namespace {

constexpr uint8_t kIn = 0xC0, kOut = 0x40;
constexpr size_t kHdr = 4;
// Lengths are 11 bits wide, at most 2047; unpack() ignores the header bits above them.
constexpr uint16_t kLenMask = 0x07FF;

void put16(std::vector<uint8_t>& d, uint16_t v) {
    d.push_back(static_cast<uint8_t>(v));
    d.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

// The top six CRC bits give 0 to 63: a CRC of 0xB4000000 gives 45, which is byte 5, bit 5 of the
// table.
unsigned axe_hash_bit(const uint8_t* addr) { return ether_crc32_be(addr, 6) >> 26; }

AxeChip::AxeChip(const AxeOptions& o, MiiBus& bus, unsigned ext_phy) : o_(o), bus_(bus), ext_phy_(ext_phy) {
    node_ = o.mac;
    update_embedded_phy();
}

bool AxeChip::phy_reachable(unsigned phy) const {
    if (!sw_mii_ || o_.mii_stuck) return false;
    // The selection is exclusive: with the embedded PHY selected, other addresses are refused, and
    // the reverse. The embedded one must also be out of reset and powered.
    if (o_.kind == AxeKind::Ax88772 || o_.kind == AxeKind::Ax88772B)
        return phy == kEmbeddedPhy ? embedded_selected() && embedded_on_ : !embedded_selected();
    return true;
}

// An unreachable PHY fails the request and is counted. A reachable address where nothing answers
// succeeds and reads 0xFFFF.
bool AxeChip::mii_read(unsigned phy, unsigned reg, uint16_t& value) {
    if (!phy_reachable(phy)) {
        ++mii_errors_;
        return false;
    }
    if (!bus_.read(phy, reg, value)) value = 0xFFFF;
    return true;
}

bool AxeChip::mii_write(unsigned phy, unsigned reg, uint16_t value) {
    if (!phy_reachable(phy)) {
        ++mii_errors_;
        return false;
    }
    bus_.write(phy, reg, value);
    return true;
}

// Recomputes whether the embedded PHY runs; it must follow each change of reset_ or phy_select_.
// Only the step from off to on restarts the PHY, so repeating the same reset value does not wipe
// its registers.
void AxeChip::update_embedded_phy() {
    if (o_.kind != AxeKind::Ax88772 && o_.kind != AxeKind::Ax88772B) return;
    const bool on = embedded_selected() && (reset_ & kResetInternalPhyOn) && !(reset_ & kResetInternalPhyPowerDown);
    const bool was = embedded_on_;
    embedded_on_ = on;
    MiiPhy* phy = bus_.phy(kEmbeddedPhy);
    if (!phy) return;
    // Held in reset or powered down, the PHY passes no frames; let go, it
    // starts afresh.
    if (!on) phy->write(mii::kBmcr, mii::kBmcrPowerDown);
    else if (!was) phy->power_on();
}

// Runs one command; false refuses it. For OUT, data holds the host's bytes and must have the exact
// length; for IN it is replaced by the answer, and expect() checks the direction alone. Some codes
// mean something else on the Ax88172, which is what big tells apart.
bool AxeChip::request(uint8_t type, uint8_t req, uint16_t value, uint16_t index, std::vector<uint8_t>& data) {
    const bool big = o_.kind != AxeKind::Ax88172;
    const bool in = type == kIn;
    if (type != kIn && type != kOut) return false;
    // Direction and data length of each request, as the command code has them.
    auto expect = [&](bool want_in, size_t len) { return in == want_in && (in || data.size() == len); };
    auto answer = [&](std::vector<uint8_t> bytes) {
        data = std::move(bytes);
        return true;
    };
    switch (req) {
    case 0x06:
    case 0x0A:
        if (!expect(false, 0)) return false;
        // 0x06 turns software access to the PHYs on and 0x0A turns it off.
        sw_mii_ = req == 0x06;
        return true;
    case 0x07: {
        uint16_t v;
        if (!expect(true, 2) || !mii_read(value & 0x1F, index & 0x1F, v)) return false;
        data.clear();
        put16(data, v);
        return true;
    }
    case 0x08:
        // expect() must come first: it guarantees the two bytes read from data.
        return expect(false, 2) && mii_write(value & 0x1F, index & 0x1F, static_cast<uint16_t>(data[0] | data[1] << 8));
    case 0x0D:
    case 0x0E:
        return expect(false, 0);
    case 0x0B: {
        if (!expect(true, 2)) return false;
        // Words with no content here read as 0xFFFF.
        uint16_t w = 0xFFFF;
        if (value == 0x17) w = o_.eeprom17;
        else if (value < 3) w = static_cast<uint16_t>(node_[2 * value] | node_[2 * value + 1] << 8);
        data.clear();
        put16(data, w);
        return true;
    }
    case 0x0F:
        if (!expect(true, 2)) return false;
        data.clear();
        put16(data, rxctl_);
        return true;
    case 0x10:
        if (!expect(false, 0)) return false;
        rxctl_ = value;
        return true;
    case 0x11:
        return expect(true, 3) && answer({ipg_[0], ipg_[1], ipg_[2]});
    case 0x12:
        if (!expect(false, 0)) return false;
        ipg_[0] = static_cast<uint8_t>(value);
        // Here one request carries all three gaps; the Ax88172 sets the second and third with 0x13
        // and 0x14.
        if (big) {
            ipg_[1] = static_cast<uint8_t>(value >> 8);
            ipg_[2] = static_cast<uint8_t>(index);
        }
        return true;
    case 0x13:
        if (!big) {
            if (!expect(false, 0)) return false;
            ipg_[1] = static_cast<uint8_t>(value);
            return true;
        }
        return expect(true, 6) && answer(std::vector<uint8_t>(node_.begin(), node_.end()));
    case 0x14:
        if (!big) {
            if (!expect(false, 0)) return false;
            ipg_[2] = static_cast<uint8_t>(value);
            return true;
        }
        if (!expect(false, 6)) return false;
        std::copy(data.begin(), data.end(), node_.begin());
        return true;
    case 0x16:
        if (!expect(false, 8)) return false;
        std::copy(data.begin(), data.end(), mcast_.begin());
        return true;
    case 0x17:
        return !big && expect(true, 6) && answer(std::vector<uint8_t>(node_.begin(), node_.end()));
    case 0x19: {
        if (!expect(true, 2)) return false;
        const bool embedded = o_.kind == AxeKind::Ax88772 || o_.kind == AxeKind::Ax88772B;
        // The second byte is the PHY address the driver is to use.
        return answer({0xE0, static_cast<uint8_t>(embedded ? kEmbeddedPhy : ext_phy_)});
    }
    case 0x1B:
        if (!expect(false, 0)) return false;
        medium_ = value;
        return true;
    case 0x1F:
        if (!expect(false, 0)) return false;
        gpio_.push_back(static_cast<uint8_t>(value));
        return true;
    case 0x20:
        if (!expect(false, 0)) return false;
        reset_ = static_cast<uint8_t>(value);
        resets_.push_back(reset_);
        // Must come after reset_ is stored, since it reads the new value.
        update_embedded_phy();
        return true;
    case 0x22:
        if (!expect(false, 0) || !big) return false;
        phy_select_ = static_cast<uint8_t>(value & 1);
        update_embedded_phy();
        return true;
    default:
        return false;
    }
}

bool AxeChip::accepts(const uint8_t* f, size_t len) const {
    if (!(rxctl_ & kRxStart) || len < 6) return false;
    if (rxctl_ & kRxPromisc) return true;
    static constexpr uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Broadcast is settled by its own bit before the group test, so all-multicast alone does not
    // let it in.
    if (std::memcmp(f, kBcast, 6) == 0) return rxctl_ & kRxBroadcast;
    if (f[0] & 1) {
        if (rxctl_ & kRxAllMulti) return true;
        const unsigned h = axe_hash_bit(f);
        return (rxctl_ & kRxMulticast) && (mcast_[h >> 3] & (1u << (h & 7)));
    }
    return std::memcmp(f, node_.data(), 6) == 0;
}

// The largest bulk-in transfer. Where it can be set, bits 8 and 9 of the receive control double it
// from 2048: a value of 3 gives 16384.
size_t AxeChip::burst() const {
    if (o_.kind == AxeKind::Ax88172) return 1536;
    if (o_.kind == AxeKind::Ax88772B) return 2048;
    return size_t{2048} << ((rxctl_ >> 8) & 3);
}

std::vector<uint8_t> AxeChip::pack(std::deque<std::vector<uint8_t>>& q, size_t room) const {
    std::vector<uint8_t> t;
    room = std::min(room, burst());
    while (!q.empty()) {
        const std::vector<uint8_t>& f = q.front();
        // Header, frame and a pad to even length: 61 bytes need 66, 60 need 64.
        const size_t need = framed() ? kHdr + f.size() + (f.size() & 1) : f.size();
        if (t.size() + need > room) {
            // A frame no transfer can hold is lost, not left to block the queue.
            if (t.empty()) {
                q.pop_front();
                continue;
            }
            // The frame stays at the front of the queue for the next transfer.
            break;
        }
        if (framed()) {
            // The length, without the pad, then its complement: 60 goes out as 3C 00 C3 FF.
            put16(t, static_cast<uint16_t>(f.size()));
            put16(t, static_cast<uint16_t>(~f.size()));
        }
        t.insert(t.end(), f.begin(), f.end());
        if (framed() && (f.size() & 1)) t.push_back(0);
        q.pop_front();
        // Without headers the host could not tell where a second frame starts, so each goes alone.
        if (!framed()) break;
    }
    return t;
}

// On false, frames found before the bad header are already in out.
bool AxeChip::unpack(const uint8_t* p, size_t n, std::vector<std::vector<uint8_t>>& out) const {
    if (!framed()) {
        out.emplace_back(p, p + n);
        return true;
    }
    size_t pos = 0;
    while (pos < n) {
        if (n - pos < kHdr) return false;
        const uint16_t len = static_cast<uint16_t>(p[pos] | p[pos + 1] << 8);
        const uint16_t inv = static_cast<uint16_t>(p[pos + 2] | p[pos + 3] << 8);
        pos += kHdr;
        // An empty header, 00 00 FF FF, is filler and yields no frame.
        if (len == 0 && inv == 0xFFFF) continue;
        if (((len ^ inv) & kLenMask) != kLenMask) return false;
        const size_t flen = len & kLenMask;
        // Compared with what is left, so pos cannot pass n.
        if (flen > n - pos) return false;
        out.emplace_back(p + pos, p + pos + flen);
        pos += flen;
    }
    return true;
}

}  // namespace emu::usb
