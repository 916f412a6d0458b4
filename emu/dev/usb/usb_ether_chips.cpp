/*
 * Models two USB Ethernet chips as byte register files on EtherFunction. Control requests arrive
 * in class_request, which reads or writes the registers; a write can also reset the chip or reach
 * the PHY. The registers then steer the traffic: accepts judges a frame by the receive bits and
 * address registers the driver has set, rx_frame puts a frame into the chip's own wire format, and
 * tx_transfer takes the driver's bulk data to send_frame. The two make functions check the option
 * keys, open the network port and build the device around it.
 */
#include "dev/usb/usb_ether_chips.h"

#include <array>
#include <cstring>

#include "dev/net/ether_crc.h"

namespace emu::usb {

namespace {

constexpr size_t kMaxFrame = 1518;  // with a VLAN tag, without FCS

// Reads six bytes without a length check; both accepts methods refuse frames under 14 bytes before
// they call it.
bool is_broadcast(const uint8_t* f) {
    static const uint8_t bc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return std::memcmp(f, bc, 6) == 0;
}

// A byte register file behind requests 0x00 (read), 0x01 (write) and
// 0x03 (write one byte); the PHY through registers 0x0B-0x0E.
class Udav : public EtherFunction {
public:
    // kPar starts the six station address bytes, which end right before kMar; the multicast hash
    // table then takes eight bytes, 0x16 to 0x1d.
    static constexpr uint8_t kNcr = 0x00, kRcr = 0x05, kEpcr = 0x0b, kEpar = 0x0c, kEpdrl = 0x0d, kPar = 0x10,
                             kMar = 0x16;

    Udav(Clock& clock, Descriptors d, const DeviceFaults& f, const EtherOptions& o, std::unique_ptr<NetPort> port)
        : EtherFunction(clock, std::move(d), f, o, std::move(port)) {
        // Done in the constructor body because it needs the base's options and an initialised
        // regs_.
        chip_reset();
    }

protected:
    Answer class_request(const Setup& s, std::vector<uint8_t>& data) override {
        // Bits 5 and 6 of the type must say vendor request; the direction bit is checked
        // separately through s.in().
        if ((s.type & 0x60) != 0x40) return Answer::Stall;
        const unsigned at = s.index;
        if (s.request == 0x00 && s.in()) {
            data.resize(s.length);
            // The answer has the full requested length, with zeros past the register file: four
            // bytes from 0xfe give two registers and two zeros.
            for (unsigned i = 0; i < s.length; ++i) data[i] = at + i < regs_.size() ? regs_[at + i] : 0;
            return Answer::Ok;
        }
        if (s.request == 0x01 && !s.in()) {
            // Bytes go in ascending order and each can act at once. A burst from 0x0b therefore
            // runs its PHY command with the address and data stored earlier, as those registers
            // come after it.
            for (size_t i = 0; i < data.size(); ++i) write(at + static_cast<unsigned>(i), data[i]);
            return Answer::Ok;
        }
        if (s.request == 0x03 && !s.in()) {
            // A PHY command that never finishes: the request goes unanswered.
            if (at == kEpcr && mii_stuck() && (s.value & 0x06)) return Answer::Silent;
            write(at, static_cast<uint8_t>(s.value));
            return Answer::Ok;
        }
        return Answer::Stall;
    }

    std::vector<uint8_t> rx_frame(const uint8_t* frame, size_t len, uint32_t flags, bool overlong) override {
        // Long frames are discarded when the driver asks (receive control 0x20).
        if (len > kMaxFrame && (regs_[kRcr] & 0x20)) return {};
        std::vector<uint8_t> x(3 + len + 4);
        // The length counts the FCS but not the three header bytes. A 100-byte frame makes a
        // 107-byte transfer with length 104; with overlong the field says 204 while the transfer
        // stays at 107 bytes.
        const size_t field = len + 4 + (overlong ? 100 : 0);
        // Status: 0x80 a runt, 0x02 a CRC error.
        x[0] = static_cast<uint8_t>(((flags & kFrameCrcError) ? 0x02 : 0x00) | (len < kEtherMinFrame ? 0x80 : 0x00));
        x[1] = static_cast<uint8_t>(field);
        x[2] = static_cast<uint8_t>(field >> 8);
        std::memcpy(x.data() + 3, frame, len);
        // Computed from the frame as given, so a CRC error shows in the status byte and not in
        // these four bytes, which go least significant first.
        const uint32_t fcs = ether_fcs(frame, len);
        for (int i = 0; i < 4; ++i) x[3 + len + i] = static_cast<uint8_t>(fcs >> (8 * i));
        return x;
    }

    // The transfer starts with a little-endian length. It is capped at the bytes that follow, so a
    // header saying 100 before 60 bytes sends 60; a transfer too short for the header is dropped.
    void tx_transfer(const std::vector<uint8_t>& d) override {
        if (d.size() < 2) return;
        const size_t len = std::min<size_t>(d[0] | d[1] << 8, d.size() - 2);
        send_frame(d.data() + 2, len);
    }

    // The order matters: receiver on, then accept-all, then own address for unicast. Bit 0x08
    // passes multicast but leaves out broadcast, which has to pass through the hash table like any
    // other group address.
    bool accepts(const uint8_t* f, size_t len) override {
        const uint8_t rcr = regs_[kRcr];
        if (!(rcr & 0x01) || len < 14) return false;
        if (rcr & 0x02) return true;
        if (!(f[0] & 1)) return std::memcmp(f, &regs_[kPar], 6) == 0;
        if ((rcr & 0x08) && !is_broadcast(f)) return true;
        // The low six CRC bits pick one of 64 table bits: 0x2a is byte 5 (register 0x1b), bit 2.
        const uint32_t h = ether_crc32_le(f, 6) & 0x3f;
        return regs_[kMar + (h >> 3)] & (1u << (h & 7));
    }

private:
    // Leaves the receive control at zero, so accepts refuses every frame until the driver turns
    // the receiver on.
    void chip_reset() {
        std::array<uint8_t, 6> mac = o_.nic.mac;
        regs_.fill(0);
        std::memcpy(&regs_[kPar], mac.data(), 6);
        flush_rx();
    }

    // Addresses past the file are ignored, which lets a burst run over the end.
    void write(unsigned at, uint8_t v) {
        if (at >= regs_.size()) return;
        if (at == kNcr && (v & 0x01)) {
            std::array<uint8_t, 6> par;
            // chip_reset puts the configured MAC back, so the address the driver programmed is
            // saved here and restored after it.
            std::memcpy(par.data(), &regs_[kPar], 6);
            chip_reset();
            std::memcpy(&regs_[kPar], par.data(), 6);
            // The reset finishes at once, so the bit reads back as 0; with reset_stuck it stays 1
            // and a driver polling it sees no end.
            regs_[kNcr] = o_.reset_stuck ? 0x01 : 0x00;
            return;
        }
        regs_[at] = v;
        if (at == kEpcr && (v & 0x08)) {
            // The top two bits are the PHY address and the low five the register: 0x41 means PHY
            // 1, register 1. If both command bits are set, the read wins.
            const unsigned addr = regs_[kEpar] >> 6, reg = regs_[kEpar] & 0x1f;
            if (v & 0x04) {
                uint16_t d = 0xffff;
                mii_read(addr, reg, d);
                regs_[kEpdrl] = static_cast<uint8_t>(d);
                regs_[kEpdrl + 1] = static_cast<uint8_t>(d >> 8);
            } else if (v & 0x02) {
                mii_write(addr, reg, static_cast<uint16_t>(regs_[kEpdrl] | regs_[kEpdrl + 1] << 8));
            }
        }
    }

    // Registers without behaviour of their own simply store a byte and give it back.
    std::array<uint8_t, 256> regs_{};
};

// The RTL8150L: request 0x05 reads or writes any span at value = address.
class Url : public EtherFunction {
public:
    // The window is 0x120 to 0x15f, and regs_ is indexed by address minus kBase. Six address
    // bytes, eight hash bytes and kCr follow each other without a gap.
    static constexpr unsigned kBase = 0x120, kIdr = 0x120, kMar = 0x126, kCr = 0x12e, kRcr = 0x130, kMsr = 0x137,
                              kBmcr = 0x140, kBmsr = 0x142, kAnar = 0x144, kAnlp = 0x146, kEnd = 0x160;
    static constexpr unsigned kPhy = 1;

    Url(Clock& clock, Descriptors d, const DeviceFaults& f, const EtherOptions& o, std::unique_ptr<NetPort> port)
        : EtherFunction(clock, std::move(d), f, o, std::move(port)) {
        chip_reset();
    }

protected:
    Answer class_request(const Setup& s, std::vector<uint8_t>& data) override {
        if ((s.type & 0x60) != 0x40 || s.request != 0x05) return Answer::Stall;
        const unsigned at = s.value;
        if (s.in()) {
            data.resize(s.length);
            if (mii_stuck() && at >= kBmcr && at < kAnlp + 2) return Answer::Silent;
            // Goes through read and not reg, so that PHY and link status bytes are fetched live.
            for (unsigned i = 0; i < s.length; ++i) data[i] = read(at + i);
            return Answer::Ok;
        }
        if (mii_stuck() && at >= kBmcr && at < kAnlp + 2) return Answer::Silent;
        // All bytes are stored first because the loop below rebuilds each PHY value from regs_.
        // Two bytes at 0x144 write PHY register 4 (index 2, plus 2); one byte there is stored but
        // not passed on.
        for (size_t i = 0; i < data.size(); ++i) write(at + static_cast<unsigned>(i), data[i]);
        // The PHY registers take their 16 bits once both bytes are there.
        for (unsigned r = kBmcr; r <= kAnlp; r += 2)
            if (at <= r && at + data.size() >= r + 2)
                mii_write(kPhy, (r - kBmcr) / 2 < 2 ? (r - kBmcr) / 2 : (r - kBmcr) / 2 + 2,
                          static_cast<uint16_t>(reg(r) | reg(r + 1) << 8));
        return Answer::Ok;
    }

    std::vector<uint8_t> rx_frame(const uint8_t* frame, size_t len, uint32_t flags, bool overlong) override {
        // Runts and frames longer than Ethernet's never reach the buffer.
        if (len < kEtherMinFrame || len > kMaxFrame) return {};
        std::vector<uint8_t> x(frame, frame + len);
        // The trailer: the length (12 bits) with the valid bit, then status.
        const uint16_t st = static_cast<uint16_t>(((len + 4) & 0x0fff) | ((flags & kFrameCrcError) ? 0 : 0x1000));
        x.insert(x.end(), {static_cast<uint8_t>(st), static_cast<uint8_t>(st >> 8), 0, 0});
        (void)overlong;  // the length is the transfer's: nothing can run past it
        return x;
    }

    void tx_transfer(const std::vector<uint8_t>& d) override { send_frame(d.data(), d.size()); }

    bool accepts(const uint8_t* f, size_t len) override {
        const uint16_t rcr = static_cast<uint16_t>(reg(kRcr) | reg(kRcr + 1) << 8);
        if (!(reg(kCr) & 0x08) || len < 14) return false;
        if (rcr & 0x0001) return true;
        // Tested before the group bit, since a broadcast address has that bit too and would
        // otherwise be let in by the multicast settings.
        if (is_broadcast(f)) return rcr & 0x0008;
        if (!(f[0] & 1)) return (rcr & 0x0004) && std::memcmp(f, &regs_[kIdr - kBase], 6) == 0;
        if (rcr & 0x0002) return true;
        if (!(rcr & 0x0010)) return false;
        // Takes the top six bits of the big-endian CRC, where Udav takes the low six of the
        // little-endian one. 0xb4000000 gives 45: byte 5, bit 5.
        const uint32_t h = ether_crc32_be(f, 6) >> 26;
        return reg(kMar + (h >> 3)) & (1u << (h & 7));
    }

private:
    // The stored byte with no PHY access; addresses outside the window read as 0.
    uint8_t reg(unsigned at) const { return at >= kBase && at < kEnd ? regs_[at - kBase] : 0; }

    // The bytes at 0x140 to 0x147 come from the PHY, not from regs_: 0x145 is the high byte of PHY
    // register 4.
    uint8_t read(unsigned at) {
        if (at >= kBmcr && at < kAnlp + 2) {
            static const unsigned mii_reg[4] = {0, 1, 4, 5};
            uint16_t v = 0;
            mii_read(kPhy, mii_reg[(at - kBmcr) / 2], v);
            return static_cast<uint8_t>((at & 1) ? v >> 8 : v);
        }
        // Built from the PHY's present state at each read, so a value written here is stored but
        // not read back.
        if (at == kMsr) {
            const MiiPhy* p = mii().phy(kPhy);
            uint8_t m = 0;
            if (p && p->link()) m |= 0x04;
            if (p && p->speed_mbps() == 100) m |= 0x08;
            if (p && p->full_duplex()) m |= 0x10;
            return m;
        }
        return reg(at);
    }

    void write(unsigned at, uint8_t v) {
        if (at < kBase || at >= kEnd) return;
        if (at == kCr && (v & 0x10)) {
            std::array<uint8_t, 6> idr;
            // As in Udav, the driver's station address outlives a software reset.
            std::memcpy(idr.data(), &regs_[0], 6);
            chip_reset();
            std::memcpy(&regs_[0], idr.data(), 6);
            regs_[kCr - kBase] = o_.reset_stuck ? 0x10 : 0x00;
            return;
        }
        regs_[at - kBase] = v;
    }

    void chip_reset() {
        regs_.fill(0);
        std::memcpy(&regs_[0], o_.nic.mac.data(), 6);
        flush_rx();
    }

    std::array<uint8_t, kEnd - kBase> regs_{};
};

template <class Chip>
std::unique_ptr<Device> make(Clock& clock, EtherOptions o, const DeviceFaults& f, const char* product,
                             std::string& err) {
    std::unique_ptr<NetPort> port = EtherFunction::open_port(o, err);
    if (!port) return nullptr;
    Descriptors d = EtherFunction::descriptors(o, "Sorvik", product, 8, 1);
    return std::make_unique<Chip>(clock, std::move(d), f, o, std::move(port));
}

// An empty list, as make_url passes, refuses every key. The first unknown one is named in err.
bool only_keys(const EtherOptions& o, std::initializer_list<const char*> keys, std::string& err) {
    for (const auto& [k, v] : o.chip_args) {
        bool ok = false;
        for (const char* n : keys) ok = ok || k == n;
        if (!ok) {
            err = "unknown key '" + k + "'";
            return false;
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<Device> make_udav(Clock& clock, const EtherOptions& o, const DeviceFaults& f, std::string& err) {
    // Checked before make opens the port, so a mistyped option opens nothing.
    if (!only_keys(o, {"nophy"}, err)) return nullptr;
    return make<Udav>(clock, o, f, "USB Ethernet", err);
}

std::unique_ptr<Device> make_url(Clock& clock, const EtherOptions& o, const DeviceFaults& f, std::string& err) {
    if (!only_keys(o, {}, err)) return nullptr;
    return make<Url>(clock, o, f, "RTL8150L", err);
}

}  // namespace emu::usb
