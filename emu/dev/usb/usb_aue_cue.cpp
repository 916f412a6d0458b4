/*
 * Models the registers of two USB Ethernet chips and puts each chip behind a USB device. Vendor
 * requests from the host read and write a chip's register file, and accepts() then filters
 * incoming frames by what those registers hold. Received frames are wrapped by rx_transfer() for
 * the bulk-in pipe, and bulk-out transfers are unwrapped by tx_frame(). Aue and Cue connect the
 * chips to EtherFunction, which supplies the port, the receive queue and the PHY access.
 */
#include "dev/usb/usb_aue_cue.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "dev/net/ether_crc.h"

namespace emu::usb {

namespace {

// The lowest bit of the first address byte marks a group address, so broadcast counts too. Callers
// check the length first.
bool is_group(const uint8_t* frame) { return frame[0] & 1; }

}  // namespace

// Each EEPROM word holds two address bytes, low byte first: 0x00, 0x11 becomes 0x1100. Words past
// the third stay zero.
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
        // The index wraps at 256, so a two-byte read at 0xff takes its second byte from register
        // 0.
        for (unsigned i = 0; i < s.length; ++i) data[i] = regs_[(s.index + i) & 0xff];
        return true;
    }
    if (s.type == 0x40 && s.request == kWriteReg && (s.length == 1 || s.length == 2)) {
        // The data stage carries the value; wValue repeats it.
        for (unsigned i = 0; i < s.length; ++i) {
            // Bytes absent from the data stage come from wValue, low byte first: 0x1234 gives
            // 0x34, then 0x12.
            const uint8_t v = i < data.size() ? data[i] : uint8_t(s.value >> (8 * i));
            write(uint8_t(s.index + i), v, phy);
        }
        return true;
    }
    return false;
}

// Stores one register and at once runs the command its bits ask for, so results are in the
// registers before the request completes. Address and data registers must therefore be loaded
// before the control register that uses them.
void AueChip::write(uint8_t r, uint8_t v, PhyBus& phy) {
    switch (r) {
    case kCtl1:
        if (v & kCtl1Reset) {
            // Both enable bits live in kCtl0, so a reset stops receive and transmit until the
            // driver sets them again. The station address at kPar is kept.
            regs_[kCtl0] = regs_[kCtl2] = 0;
            std::fill(regs_.begin() + kMar, regs_.begin() + kMar + 8, 0);
            // The bit clears within the same write, so a polling driver sees the reset finished on
            // its first read.
            if (!reset_stuck) v &= ~kCtl1Reset;
        }
        regs_[r] = v;
        break;
    case kEeCtl:
        if (v & 0x02) {
            // The word address wraps at the EEPROM's 64 words: 64 reads word 0.
            const uint16_t w = eeprom_[regs_[kEeAddr] % eeprom_.size()];
            regs_[kEeData] = uint8_t(w);
            regs_[kEeData + 1] = uint8_t(w >> 8);
            v |= 0x04;
        }
        regs_[r] = v;
        break;
    case kPhyCtl: {
        const unsigned preg = v & 0x1f;
        // With both command bits set, the read wins and nothing is written to the PHY.
        if (v & 0x40) {
            const uint16_t d = phy.phy_read(regs_[kPhyAddr] & 0x1f, preg);
            regs_[kPhyData] = uint8_t(d);
            regs_[kPhyData + 1] = uint8_t(d >> 8);
        } else if (v & 0x20) {
            phy.phy_write(regs_[kPhyAddr] & 0x1f, preg, uint16_t(regs_[kPhyData] | regs_[kPhyData + 1] << 8));
        }
        // The PHY access above has happened even with mii_stuck; only the done bit is held clear.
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
    // 14 bytes is an Ethernet header; the test also covers the six address bytes read below.
    if (len < 14 || !rx_enabled()) return false;
    if (regs_[kCtl2] & kCtl2Promisc) return true;
    if (!is_group(frame)) return std::memcmp(frame, &regs_[kPar], 6) == 0;
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (std::memcmp(frame, bcast, 6) == 0 || (regs_[kCtl0] & kCtl0AllMulti)) return true;
    // The low six CRC bits pick one of 64 filter bits: 43 is byte 5, bit 3.
    const unsigned h = ether_crc32_le(frame, 6) & 0x3f;
    return regs_[kMar + (h >> 3)] & (1u << (h & 7));
}

// The length field counts the frame and its FCS but not the four trailer bytes: a 60-byte frame
// reports 64 and makes a 68-byte transfer.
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

// Bytes after the claimed length are dropped, and a claim of zero gives an empty frame. A transfer
// of 6 bytes claiming 5 fails, since only 4 follow the length. Testing for two bytes first keeps
// len - 2 from wrapping.
bool AueChip::tx_frame(const uint8_t* buf, size_t len, std::vector<uint8_t>& frame) {
    if (len < 2) return false;
    const size_t n = size_t(buf[0] | buf[1] << 8);
    if (n > len - 2) return false;
    frame.assign(buf + 2, buf + 2 + n);
    return true;
}

CueChip::CueChip(const std::array<uint8_t, 6>& mac) : mac_(mac) { power_on(); }

// The station address is not copied into the registers: until the host writes it there, accepts()
// compares against zeros.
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
        // Clears the registers, the error counters among them; the filter image stays.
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
        // Reading a counter at its low register clears both halves, even when one byte was asked
        // for, so a full count needs a two-byte read.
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
        // The address lies backwards in the registers: its first byte at kPar0, its last at kPar0
        // - 5.
        for (unsigned i = 0; i < 6; ++i)
            if (frame[i] != regs_[kPar0 - i]) return false;
        return true;
    }
    // Broadcast too goes through the filter image.
    if (!(regs_[kEthCtl] & kMcastOn)) return false;
    // Nine CRC bits select among 512 filter bits: 300 is byte 37, bit 4.
    const unsigned h = ether_crc32_le(frame, 6) & 0x1ff;
    return mcast_[h >> 3] & (1u << (h & 7));
}

std::vector<uint8_t> CueChip::rx_transfer(const uint8_t* frame, size_t len, size_t overlong) {
    // With 100 extra, a 60-byte frame claims 160 while the transfer still holds 62 bytes.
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
    // The 16-bit count sticks at its top instead of wrapping: 0xfffe plus 5 gives 0xffff.
    const unsigned v = std::min(0xffffu, unsigned(regs_[r] | regs_[r + 1] << 8) + by);
    regs_[r] = uint8_t(v);
    regs_[r + 1] = uint8_t(v >> 8);
}

namespace {

// Receive status bits the driver takes for errors.
constexpr uint8_t kAueRxDribble = 0x02, kAueRxCrc = 0x04, kAueRxRunt = 0x08;

// The device is its chip's PhyBus as well: a write to the PHY control register comes back through
// phy_read() or phy_write() and ends in the base's MII access.
class Aue : public EtherFunction, private PhyBus {
public:
    Aue(Clock& clock, Descriptors d, const DeviceFaults& f, const EtherOptions& o, std::unique_ptr<NetPort> port)
        : EtherFunction(clock, std::move(d), f, o, std::move(port)), chip_(o.nic.mac) {
        chip_.reset_stuck = o.reset_stuck;
        chip_.mii_stuck = o.mii_stuck;
    }

protected:
    Answer class_request(const Setup& s, std::vector<uint8_t>& data) override {
        const bool reset = s.request == AueChip::kWriteReg && s.index == AueChip::kCtl1 && (s.value & 0x08);
        if (!chip_.request(s, data, *this)) return Answer::Stall;
        // Done after the chip has taken the request, so a stalled one leaves the queues alone.
        if (reset) {
            flush_rx();
            intr_.clear();
        }
        return Answer::Ok;
    }

    std::vector<uint8_t> rx_frame(const uint8_t* frame, size_t len, uint32_t flags, bool overlong) override {
        // The 8 bytes are the FCS and the trailer, which leaves 1528 for the frame.
        if (len + 8 > AueChip::kMaxTransfer) return {};
        uint8_t status = 0;
        // The FCS is computed over the bytes as they are, so a damaged frame shows only in these
        // bits. They combine: CRC error plus dribble is 0x06.
        if (flags & kFrameCrcError) status |= kAueRxCrc;
        if (flags & kFrameDribble) status |= kAueRxDribble;
        if (flags & kFrameRunt) status |= kAueRxRunt;
        std::vector<uint8_t> x = chip_.rx_transfer(frame, len, status);
        if (overlong) {
            // The trailer's length field; the transfer's own length stays true.
            const size_t field = len + 4 + 100;
            // The length field is the first two of the last four bytes. A 60-byte frame claims 164
            // instead of 64.
            x[x.size() - 4] = uint8_t(field);
            x[x.size() - 3] = uint8_t(field >> 8);
        }
        return x;
    }

    void tx_transfer(const std::vector<uint8_t>& d) override {
        std::vector<uint8_t> frame;
        // A transfer that arrives with the transmitter off, or with a bad length, is dropped
        // without a report.
        if (!chip_.tx_enabled() || !AueChip::tx_frame(d.data(), d.size(), frame)) return;
        send_frame(frame.data(), frame.size());
        // Each transmission reports its status (0: sent) on the interrupt pipe.
        if (intr_.size() < 16) intr_.push_back(0);
    }

    bool accepts(const uint8_t* frame, size_t len) override { return chip_.accepts(frame, len); }

    Reply intr_in(uint8_t* buf, size_t room, size_t& len) override {
        // A report is sent as 8 bytes or not at all; with too little room it stays queued.
        if (intr_.empty() || room < 8) return Reply::Nak;
        std::fill(buf, buf + 8, 0);
        buf[0] = intr_.front();
        intr_.pop_front();
        len = 8;
        return Reply::Ack;
    }

private:
    uint16_t phy_read(unsigned addr, unsigned reg) override {
        uint16_t v = 0xffff;
        // A failed read gives 0xffff whatever was left in v, as PhyBus promises.
        if (!mii_read(addr, reg, v)) v = 0xffff;
        return v;
    }
    void phy_write(unsigned addr, unsigned reg, uint16_t value) override { mii_write(addr, reg, value); }

    AueChip chip_;
    std::deque<uint8_t> intr_;
};

class Cue : public EtherFunction {
public:
    Cue(Clock& clock, Descriptors d, const DeviceFaults& f, const EtherOptions& o, std::unique_ptr<NetPort> port)
        : EtherFunction(clock, std::move(d), f, o, std::move(port)), chip_(o.nic.mac) {}

protected:
    Answer class_request(const Setup& s, std::vector<uint8_t>& data) override {
        // Answered before the chip sees the request, so the registers keep their values and
        // resets() does not count it.
        if (s.request == CueChip::kReset && o_.reset_stuck) return Answer::Silent;
        if (!chip_.request(s, data)) return Answer::Stall;
        if (s.request == CueChip::kReset) flush_rx();
        return Answer::Ok;
    }

    std::vector<uint8_t> rx_frame(const uint8_t* frame, size_t len, uint32_t flags, bool overlong) override {
        // A frame with a bad CRC is not passed to the host; it shows only in the counter at
        // kFrameErr.
        if (flags & kFrameCrcError) {
            chip_.count_frame_error();
            return {};
        }
        if (len + 2 > CueChip::kMaxTransfer) return {};
        return CueChip::rx_transfer(frame, len, overlong ? 100 : 0);
    }

    void tx_transfer(const std::vector<uint8_t>& d) override {
        std::vector<uint8_t> frame;
        if (CueChip::tx_frame(d.data(), d.size(), frame)) send_frame(frame.data(), frame.size());
    }

    bool accepts(const uint8_t* frame, size_t len) override { return chip_.accepts(frame, len); }

    // The host sends no zero-length packet after a transfer of whole
    // packets: the length in front tells where the frame ends.
    bool tx_done(const std::vector<uint8_t>& acc, size_t last) const override {
        // A short packet ends the transfer in any case. Otherwise the length decides: a claim of
        // 126 is complete at 128 bytes, even if the last packet was full. The size test must come
        // before the two length bytes are read.
        return last < kMps || (acc.size() >= 2 && acc.size() >= 2 + size_t(acc[0] | acc[1] << 8));
    }

private:
    CueChip chip_;
};

template <class Chip>
std::unique_ptr<Device> make_chip(Clock& clock, const EtherOptions& o, const DeviceFaults& f, const char* maker,
                                  const char* product, std::string& err) {
    // Neither chip has options of its own, so the first leftover key is reported as an error
    // before a port is opened.
    if (!o.chip_args.empty()) {
        err = "unknown key '" + o.chip_args.front().first + "'";
        return nullptr;
    }
    std::unique_ptr<NetPort> port = EtherFunction::open_port(o, err);
    if (!port) return nullptr;
    Descriptors d = EtherFunction::descriptors(o, maker, product, 8, 100);
    // These chips are vendor-specific at the interface only.
    d.device[4] = 0;
    return std::make_unique<Chip>(clock, std::move(d), f, o, std::move(port));
}

}  // namespace

std::unique_ptr<Device> make_aue(Clock& clock, const EtherOptions& o, const DeviceFaults& f, std::string& err) {
    return make_chip<Aue>(clock, o, f, "ADMtek", "USB To LAN Converter", err);
}

std::unique_ptr<Device> make_cue(Clock& clock, const EtherOptions& o, const DeviceFaults& f, std::string& err) {
    return make_chip<Cue>(clock, o, f, "CATC", "Netmate USB Ethernet", err);
}

}  // namespace emu::usb
