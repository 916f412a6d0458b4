#include "dev/usb/usb_aue_cue.h"

#include <algorithm>
#include <cstring>

#include "dev/net/ether_crc.h"

namespace emu::usb {

namespace {

bool is_group(const uint8_t* frame) { return frame[0] & 1; }

}  // namespace

AueChip::AueChip(const std::array<uint8_t, 6>& mac) {
    for (unsigned w = 0; w < 3; ++w) eeprom_[w] = uint16_t(mac[2 * w] | mac[2 * w + 1] << 8);
    power_on();
}

void AueChip::power_on() {
    regs_.fill(0);
    gpio_.clear();
}

bool AueChip::request(const Setup& s, std::vector<uint8_t>& data, PhyBus& phy) {
    if (s.type == 0xC0 && s.request == kReadReg && (s.length == 1 || s.length == 2)) {
        data.assign(s.length, 0);
        for (unsigned i = 0; i < s.length; ++i) data[i] = regs_[(s.index + i) & 0xff];
        return true;
    }
    if (s.type == 0x40 && s.request == kWriteReg && (s.length == 1 || s.length == 2)) {
        // The data stage carries the value; wValue repeats it.
        for (unsigned i = 0; i < s.length; ++i) {
            const uint8_t v = i < data.size() ? data[i] : uint8_t(s.value >> (8 * i));
            write(uint8_t(s.index + i), v, phy);
        }
        return true;
    }
    return false;
}

void AueChip::write(uint8_t r, uint8_t v, PhyBus& phy) {
    switch (r) {
    case kCtl1:
        if (v & kCtl1Reset) {
            regs_[kCtl0] = regs_[kCtl2] = 0;
            std::fill(regs_.begin() + kMar, regs_.begin() + kMar + 8, 0);
            if (!reset_stuck) v &= ~kCtl1Reset;
        }
        regs_[r] = v;
        break;
    case kEeCtl:
        if (v & 0x02) {
            const uint16_t w = eeprom_[regs_[kEeAddr] % eeprom_.size()];
            regs_[kEeData] = uint8_t(w);
            regs_[kEeData + 1] = uint8_t(w >> 8);
            v |= 0x04;
        }
        regs_[r] = v;
        break;
    case kPhyCtl: {
        const unsigned preg = v & 0x1f;
        if (v & 0x40) {
            const uint16_t d = phy.phy_read(regs_[kPhyAddr] & 0x1f, preg);
            regs_[kPhyData] = uint8_t(d);
            regs_[kPhyData + 1] = uint8_t(d >> 8);
        } else if (v & 0x20) {
            phy.phy_write(regs_[kPhyAddr] & 0x1f, preg, uint16_t(regs_[kPhyData] | regs_[kPhyData + 1] << 8));
        }
        regs_[r] = mii_stuck ? uint8_t(v & ~0x80) : uint8_t(v | 0x80);
        break;
    }
    case kGpio0:
        gpio_.push_back(v);
        regs_[r] = v;
        break;
    default:
        regs_[r] = v;
    }
}

bool AueChip::accepts(const uint8_t* frame, size_t len) const {
    if (len < 14 || !rx_enabled()) return false;
    if (regs_[kCtl2] & kCtl2Promisc) return true;
    if (!is_group(frame)) return std::memcmp(frame, &regs_[kPar], 6) == 0;
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (std::memcmp(frame, bcast, 6) == 0 || (regs_[kCtl0] & kCtl0AllMulti)) return true;
    const unsigned h = ether_crc32_le(frame, 6) & 0x3f;
    return regs_[kMar + (h >> 3)] & (1u << (h & 7));
}

std::vector<uint8_t> AueChip::rx_transfer(const uint8_t* frame, size_t len, uint8_t status) const {
    std::vector<uint8_t> b(frame, frame + len);
    const uint32_t fcs = ether_fcs(frame, len);
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(fcs >> (8 * i)));
    const size_t wire = len + 4;
    b.push_back(uint8_t(wire));
    b.push_back(uint8_t(wire >> 8));
    b.push_back(status);
    b.push_back(0);
    return b;
}

bool AueChip::tx_frame(const uint8_t* buf, size_t len, std::vector<uint8_t>& frame) {
    if (len < 2) return false;
    const size_t n = size_t(buf[0] | buf[1] << 8);
    if (n > len - 2) return false;
    frame.assign(buf + 2, buf + 2 + n);
    return true;
}

CueChip::CueChip(const std::array<uint8_t, 6>& mac) : mac_(mac) { power_on(); }

void CueChip::power_on() {
    regs_.fill(0);
    mcast_.fill(0);
}

bool CueChip::request(const Setup& s, std::vector<uint8_t>& data) {
    if (s.type == 0xC0 && s.request == kGetMac) {
        data.assign(mac_.begin(), mac_.end());
        return true;
    }
    if (s.type == 0x40 && s.request == kReset && s.length == 0) {
        ++resets_;
        regs_.fill(0);
        return true;
    }
    if (s.type == 0x40 && s.request == kWriteReg && s.length == 0) {
        regs_[s.index & 0xff] = uint8_t(s.value);
        return true;
    }
    if (s.type == 0xC0 && s.request == kReadReg && (s.length == 1 || s.length == 2)) {
        const uint8_t r = uint8_t(s.index);
        data.assign(s.length, 0);
        for (unsigned i = 0; i < s.length; ++i) data[i] = regs_[(r + i) & 0xff];
        if (r == kSingleColl || r == kMultiColl || r == kExcessColl || r == kFrameErr)
            regs_[r] = regs_[(r + 1) & 0xff] = 0;
        return true;
    }
    if (s.type == 0x40 && s.request == kSetMcast && s.index == kMcastAddr && s.length == kMcastLen &&
        data.size() == kMcastLen) {
        std::copy(data.begin(), data.end(), mcast_.begin());
        ++filter_writes_;
        return true;
    }
    return false;
}

bool CueChip::accepts(const uint8_t* frame, size_t len) const {
    if (len < 14 || !rx_enabled()) return false;
    if (regs_[kEthCtl] & kPromisc) return true;
    if (!is_group(frame)) {
        for (unsigned i = 0; i < 6; ++i)
            if (frame[i] != regs_[kPar0 - i]) return false;
        return true;
    }
    // Broadcast too goes through the filter image.
    if (!(regs_[kEthCtl] & kMcastOn)) return false;
    const unsigned h = ether_crc32_le(frame, 6) & 0x1ff;
    return mcast_[h >> 3] & (1u << (h & 7));
}

std::vector<uint8_t> CueChip::rx_transfer(const uint8_t* frame, size_t len, size_t overlong) {
    const size_t claim = len + overlong;
    std::vector<uint8_t> b(len + 2);
    b[0] = uint8_t(claim);
    b[1] = uint8_t(claim >> 8);
    if (len) std::memcpy(b.data() + 2, frame, len);
    return b;
}

bool CueChip::tx_frame(const uint8_t* buf, size_t len, std::vector<uint8_t>& frame) {
    return AueChip::tx_frame(buf, len, frame);
}

void CueChip::count_collisions(unsigned single, unsigned multi, unsigned excess) {
    bump(kSingleColl, single);
    bump(kMultiColl, multi);
    bump(kExcessColl, excess);
}

void CueChip::bump(uint8_t r, unsigned by) {
    const unsigned v = std::min(0xffffu, unsigned(regs_[r] | regs_[r + 1] << 8) + by);
    regs_[r] = uint8_t(v);
    regs_[r + 1] = uint8_t(v >> 8);
}

}  // namespace emu::usb
