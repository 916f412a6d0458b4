/*
 * Models several related Ethernet controllers that work from descriptor chains in host memory,
 * with the family deciding register places, filter layout and offloads. The driver sets txdp_ and
 * rxdp_ and starts the engines through register 0x00. tx_run then gathers one frame per clock
 * event from its descriptors and passes it to the wire, while receive filters a frame from the
 * wire, passes it through a FIFO model and spreads it over free descriptors. Both write descriptor
 * status before they advance their pointer and raise an interrupt. A failed bus transfer sets
 * dead_, which keeps both engines stopped until chip_reset.
 */
#include "dev/net/sip.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dev/net/ether_crc.h"
#include "dev/net/net_backend.h"

namespace emu {

namespace {

// kOwn reads opposite ways in the two directions: a transmit descriptor with it set is ready for
// the chip to send, a receive descriptor with it set is already filled and waits for the driver.
constexpr uint32_t kOwn = 0x80000000u, kMore = 0x40000000u, kIntr = 0x20000000u, kOk = 0x08000000u;
constexpr uint32_t kTxUnderrunSt = 0x02000000u, kCrsLost = 0x01000000u, kRxCrc = 0x00080000u, kRxLong = 0x00400000u,
                   kRxRunt = 0x00200000u;
// Receive configuration: accept runt packets, accept long packets.
constexpr uint32_t kRxcfgArp = 0x40000000u, kRxcfgAlp = 0x08000000u;
// Frame sizes with the FCS: the standard's longest, the longest a 10/100
// part takes with long packets accepted, the shortest.
constexpr size_t kLongFrom = 1518, kGiant10100 = 2046, kRuntBelow = 64;
constexpr uint32_t kRxOk = 0x01, kRxDesc = 0x02, kRxIdle = 0x10, kRxOverrun = 0x20, kTxOk = 0x40, kTxDesc = 0x80,
                   kTxIdle = 0x200, kTxUrn = 0x400, kHiErr = 0x8000, kPauseOn = 0x4000000, kPauseOff = 0x8000000;
constexpr uint16_t kPciStatusRecvTargetAbort = 0x1000;

PciFunction::Ids sip_ids(const Sip::Options& o) {
    uint16_t vendor = 0xffff, device = 0xffff;
    switch (o.family) {
    case Sip::Family::Sis900: vendor = 0x1039, device = 0x0900; break;
    case Sip::Family::Sis7016: vendor = 0x1039, device = 0x7016; break;
    case Sip::Family::Dp83815: vendor = 0x100b, device = 0x0020; break;
    case Sip::Family::Dp83820: vendor = 0x100b, device = 0x0022; break;
    }
    return pci_nic_ids(vendor, device, o.revision, o.subsys);
}

// Adds big-endian 16-bit words without folding; an odd last byte counts as the high half of a
// word. Passing s chains several parts into one sum, and 32 bits hold the sum of any IPv4 packet.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t s = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
    return s;
}

// Repeats because a fold can carry again: 0x1ffff gives 0x10000, then 1.
uint16_t fold(uint32_t s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(s);
}

// Where a frame's IPv4 header starts (after a tag, if any); 0 when none.
size_t ipv4_at(const std::vector<uint8_t>& f) {
    // at points to the type field, which a 0x8100 tag moves from 12 to 16. A header found is at 14
    // or 18, so 0 is free to mean none.
    size_t at = 12;
    if (f.size() >= 18 && f[12] == 0x81 && f[13] == 0x00) at = 16;
    if (f.size() < at + 22 || f[at] != 0x08 || f[at + 1] != 0x00) return 0;
    at += 2;
    if ((f[at] >> 4) != 4 || (f[at] & 0xf) < 5 || f.size() < at + 4 * (f[at] & 0xfu)) return 0;
    return at;
}

// The layer-4 part of an unfragmented IPv4 packet: offset and length.
bool l4_of(const std::vector<uint8_t>& f, size_t ip, size_t& at, size_t& len) {
    const size_t ihl = 4 * (f[ip] & 0xfu);
    const size_t total = static_cast<size_t>(f[ip + 2] << 8 | f[ip + 3]);
    // The mask takes in the more-fragments flag and the offset but lets don't-fragment pass. The
    // length comes from the IP header, so Ethernet padding stays out of the checksum.
    if ((f[ip + 6] & 0x3f) || f[ip + 7] || total < ihl || ip + total > f.size()) return false;
    at = ip + ihl;
    len = total - ihl;
    return true;
}

// The TCP and UDP pseudo header: both addresses, the protocol and the layer-4 length, left
// unfolded as the start value for sum16.
uint32_t pseudo(const std::vector<uint8_t>& f, size_t ip, size_t len) {
    return sum16(&f[ip + 12], 8) + f[ip + 9] + static_cast<uint32_t>(len);
}

}  // namespace

std::vector<uint16_t> sip_default_rom(Sip::Family f, uint8_t rev, const uint8_t mac[6]) {
    std::vector<uint16_t> w(64, 0);
    auto le = [&](int i) { return static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8); };
    auto checksum = [&](int words, int at) {
        // Sets the high byte of w[at] so that 0x55 and all bytes summed come to 0 modulo 256. With
        // only word 0 at 0xd008 the sum is 0x55 + 0xd0 + 0x08 = 0x12d, and the check byte is 0xd3.
        // It must run after the words it covers are filled in.
        unsigned s = 0x55;
        for (int i = 0; i < words; ++i) s += (w[i] & 0xff) + (w[i] >> 8);
        w[at] = static_cast<uint16_t>((w[at] & 0xff) | ((0x100 - (s & 0xff)) & 0xff) << 8);
    };
    switch (f) {
    case Sip::Family::Sis900:
    case Sip::Family::Sis7016:
        // For these revisions the address words stay 0; command bit 0x400 can put the address into
        // the filter instead.
        if (!((rev >= 0x81 && rev <= 0x84) || rev == 0x90))
            for (int i = 0; i < 3; ++i) w[8 + i] = le(i);
        break;
    case Sip::Family::Dp83815: {
        // The address as 48 bits from bit 0 of word 6, each byte's bits
        // in reverse order.
        uint8_t r[6];
        for (int i = 0; i < 6; ++i) {
            uint8_t b = mac[i], o = 0;
            for (int k = 0; k < 8; ++k) o = static_cast<uint8_t>(o | ((b >> k) & 1) << (7 - k));
            r[i] = o;
        }
        w[0] = 0xd008;
        // The 48 bits sit one bit off the word boundary, so each full word takes 7 bits of one
        // byte, 8 of the next and 1 of the third. A first address byte of 0x01 reverses to 0x80
        // and sets bit 0 of word 6.
        w[6] = static_cast<uint16_t>(r[0] >> 7);
        w[7] = static_cast<uint16_t>((r[0] & 0x7f) << 9 | r[1] << 1 | r[2] >> 7);
        w[8] = static_cast<uint16_t>((r[2] & 0x7f) << 9 | r[3] << 1 | r[4] >> 7);
        w[9] = static_cast<uint16_t>((r[4] & 0x7f) << 9 | r[5] << 1);
        checksum(11, 11);
        break;
    }
    case Sip::Family::Dp83820:
        w[0] = 0xd008;
        // The words run backwards: address bytes 0 and 1 are in word 12, bytes 4 and 5 in word 10.
        w[12] = le(0);
        w[11] = le(1);
        w[10] = le(2);
        checksum(13, 13);
        break;
    }
    return w;
}

Sip::Sip(DeviceContext& ctx, const Options& opt, std::vector<uint16_t>& rom, SipWire& wire)
    : PciFunction(sip_ids(opt)), ctx_(ctx), opt_(opt), eeprom_(rom, 6), wire_(wire) {
    define_bar(0, BarKind::Io, 0x100);
    define_bar(1, BarKind::Mem32, 0x1000);
    tx_ev_.fn = tx_event;
    tx_ev_.ctx = this;
    reset_ev_.fn = reset_event;
    reset_ev_.ctx = this;
    pause_ev_.fn = pause_event;
    pause_ev_.ctx = this;
    power_on();
}

Sip::~Sip() {
    // What a wire analyser would have seen of flow control, for checks
    // from the far end that cannot see virtual time.
    if (pauses_)
        std::fprintf(stderr,
                     "sorvik-emu: %s: %llu pause frames taken; the last held %llu us, the next frame left %llu us "
                     "after it came\n",
                     opt_.family == Family::Sis900    ? "sis900"
                     : opt_.family == Family::Sis7016 ? "sis7016"
                                                      : "dp83820",
                     static_cast<unsigned long long>(pauses_),
                     static_cast<unsigned long long>(pause_len_ / Clock::us_to_cycles(1)),
                     static_cast<unsigned long long>(first_after_ / Clock::us_to_cycles(1)));
    ctx_.clock.cancel(tx_ev_);
    ctx_.clock.cancel(reset_ev_);
    ctx_.clock.cancel(pause_ev_);
}

void Sip::reset() {
    PciFunction::reset();
    power_on();
}

// Beyond what chip_reset clears, this restores what a software reset leaves alone: configuration,
// filter memory, the PHY page and the 0xe0 and 0xe8 registers.
void Sip::power_on() {
    eeprom_.reset();
    chip_reset();
    resetting_ = false;
    ctx_.clock.cancel(reset_ev_);
    cfg_ = 0;
    // SiS 900s of these revisions find their external bus master enabled.
    if (opt_.family == Family::Sis900 && (opt_.revision == 3 || opt_.revision == 0x90 || opt_.revision == 0x91))
        cfg_ = 0x2000;
    granted_ = false;
    load_until_ = mii_until_ = 0;
    std::fill(std::begin(fram_), std::end(fram_), 0);
    std::fill(std::begin(sis_filter_), std::end(sis_filter_), 0);
    page_ = 0;
    std::fill(std::begin(pagereg_), std::end(pagereg_), 0);
    tbicr_ = 0x1000;
    tbiar_ = 0x0060;
}

// The one way out of the dead_ state. A running pause is dropped without its end interrupt, and
// resetting_ is left to the caller.
void Sip::chip_reset() {
    ctx_.clock.cancel(tx_ev_);
    ctx_.clock.cancel(pause_ev_);
    isr_ = imr_ = ier_ = 0;
    txdp_ = rxdp_ = txcfg_ = rxcfg_ = rfcr_ = flow_ = pcr_ = reg1c_ = reg2c_ = 0;
    vrcr_ = vtcr_ = vtype_ = 0;
    rx_on_ = tx_on_ = tx_busy_ = dead_ = false;
    pause_until_ = 0;
    fifo_level_ = 0;
    update_irq();
}

// Index 2 is used for a failed DMA and index 3 for a target abort; the same causes sit at other
// bits on the DP83820.
uint32_t Sip::pci_bit(unsigned which) const {
    static const uint32_t sip[4] = {0x800000, 0x400000, 0x200000, 0x100000};
    static const uint32_t gsip[4] = {0x100000, 0x80000, 0x40000, 0x20000};
    return dp83820() ? gsip[which] : sip[which];
}

void Sip::raise(uint32_t bits) {
    isr_ |= bits;
    update_irq();
}

// Needs the global enable and at least one unmasked cause.
void Sip::update_irq() { set_intx((ier_ & 1) && (isr_ & imr_)); }

bool Sip::dma_get(uint32_t a, void* p, size_t n) {
    if (!(command() & pcicfg::kCmdMaster) || !ctx_.pci_dma.dma_read(a, p, n)) {
        set_status_bits(pcicfg::kStatusMasterAbort);
        // fatal has already stopped both engines when this returns false, so callers just return.
        fatal(pci_bit(2));
        return false;
    }
    return true;
}

bool Sip::dma_put(uint32_t a, const void* p, size_t n) {
    if (!(command() & pcicfg::kCmdMaster) || !ctx_.pci_dma.dma_write(a, p, n)) {
        set_status_bits(pcicfg::kStatusMasterAbort);
        fatal(pci_bit(2));
        return false;
    }
    return true;
}

// Sends and receives share one count that starts at 1, and target_abort lists the counts that
// fail. On true the engines are already stopped and the frame must be left.
bool Sip::abort_now() {
    ++moved_;
    if (std::find(opt_.target_abort.begin(), opt_.target_abort.end(), moved_) == opt_.target_abort.end()) return false;
    set_status_bits(kPciStatusRecvTargetAbort);
    fatal(pci_bit(3));
    return true;
}

// A bus error stops both engines until the chip is reset.
void Sip::fatal(uint32_t cause) {
    dead_ = true;
    rx_on_ = tx_on_ = tx_busy_ = false;
    ctx_.clock.cancel(tx_ev_);
    raise(kHiErr | cause);
}

uint32_t Sip::bar_read(unsigned, uint32_t off, unsigned size) {
    const uint32_t v = read_reg(off & ~3u);
    return size == 4 ? v : (v >> (8 * (off & 3))) & (size == 2 ? 0xffff : 0xff);
}

void Sip::bar_write(unsigned, uint32_t off, unsigned size, uint32_t v) {
    if (size != 4) {
        const unsigned sh = 8 * (off & 3);
        const uint32_t m = (size == 2 ? 0xffffu : 0xffu) << sh;
        // A narrow write is merged into the current register: 16 bits at 0x32 replace the upper
        // half of 0x30. The read is done without side effects, or merging into 0x10 would clear
        // the interrupt status.
        v = (read_reg(off & ~3u, false) & ~m) | ((v << sh) & m);
    }
    write_reg(off & ~3u, v);
}

// The index means different things: a word number from 0 to 19 for SiS, a byte address rounded
// down to even for the others.
uint16_t Sip::filter_word(unsigned at) const {
    if (sis()) return at < 20 ? sis_filter_[at] : 0;
    at &= 0x3fe;
    return static_cast<uint16_t>(fram_[at] | fram_[at + 1] << 8);
}

uint32_t Sip::read_reg(uint32_t off, bool side_effects) {
    const uint64_t now = ctx_.clock.now();
    // Here the PHY registers are mapped 4 bytes apart, so 0x84 is register 1. With page 1
    // selected, four of the offsets are kept in pagereg_ and never reach the PHY.
    if (opt_.family == Family::Dp83815 && off >= 0x80 && off < 0x100) {
        if (off == 0xcc) return page_;
        if (page_ == 1 && (off == 0xe4 || off == 0xf4 || off == 0xf8 || off == 0xfc))
            return pagereg_[off == 0xe4 ? 0 : (off - 0xf0) / 4];
        uint16_t v = 0;
        return wire_.phy_read(0, (off - 0x80) / 4, v) ? v : 0;
    }
    switch (off) {
    case 0x00: return (tx_on_ ? 0x01 : 0) | (rx_on_ ? 0x04 : 0) | (resetting_ ? 0x100 : 0);
    case 0x04: return cfg_;
    case 0x08: {
        uint32_t v = mear_ & 0x7d;
        if (eeprom_.data_out()) v |= 0x02;
        v = (v & ~0x10u) | (wire_.mdio() ? 0x10 : 0);
        if (granted_) v |= 0x100;
        return v;
    }
    case 0x0c: return dp83820() && now < load_until_ ? 0x04 : 0;
    // Reading acknowledges: the status is cleared and the line drops, so a driver gets each cause
    // once.
    case 0x10: {
        const uint32_t v = isr_;
        if (side_effects) {
            isr_ = 0;
            update_irq();
        }
        return v;
    }
    case 0x14: return imr_;
    case 0x18: return ier_;
    // Busy bits such as this one are found by comparing times; no event has to clear them.
    case 0x1c: return reg1c_ | (opt_.family == Family::Sis7016 && now < mii_until_ ? 0x10 : 0);
    case 0x20: return txdp_;
    case 0x24: return dp83820() ? 0 : txcfg_;
    case 0x28: return dp83820() ? txcfg_ : 0;
    case 0x2c: return reg2c_;
    case 0x30: return rxdp_;
    case 0x34: return dp83820() ? 0 : rxcfg_;
    case 0x38: return dp83820() ? rxcfg_ : flow_;
    case 0x44: return pcr_;
    case 0x48: return rfcr_;
    // The filter address is part of the filter control register: bits 16 to 20 for SiS, the low 10
    // bits for the others.
    case 0x4c: return filter_word(sis() ? (rfcr_ >> 16) & 0x1f : rfcr_ & 0x3ff);
    case 0xbc: return vrcr_;
    case 0xc0: return vtcr_;
    case 0xc4: return vtype_;
    default: break;
    }
    if (dp83820() && opt_.tbi) {
        const bool link = wire_.tbi_link();
        switch (off) {
        case 0xe0: return tbicr_;
        case 0xe4: return link ? 0x24 : 0;
        case 0xe8: return tbiar_;
        case 0xec: return link ? 0x4060 | (tbiar_ & 0x180) : 0;
        case 0xf0: return link ? 0x2 : 0;
        default: break;
        }
    }
    return 0;
}

void Sip::mear_write(uint32_t v) {
    if (opt_.family == Family::Sis900 && opt_.revision == 0x91) {
        // This revision has to ask for the EEPROM with 0x400 and give it back with 0x200; with
        // both bits set the release wins. The no_grant option leaves the request unanswered.
        if (v & 0x400) granted_ = !opt_.no_grant;
        if (v & 0x200) granted_ = false;
    } else {
        granted_ = false;
    }
    mear_ = v & 0x7d;
    const bool wired = !(opt_.family == Family::Sis900 && opt_.revision == 0x91) || granted_;
    // Without the grant the chip select never reaches the EEPROM, though clock and data still do.
    eeprom_.set_pins(wired && (v & 0x08), v & 0x04, v & 0x01);
    wire_.mdio_pins(v & 0x40, v & 0x20, v & 0x10);
}

void Sip::write_reg(uint32_t off, uint32_t v) {
    const uint64_t now = ctx_.clock.now();
    if (opt_.family == Family::Dp83815 && off >= 0x80 && off < 0x100) {
        if (off == 0xcc) {
            page_ = v & 0xffff;
            return;
        }
        if (page_ == 1 && (off == 0xe4 || off == 0xf4 || off == 0xf8 || off == 0xfc)) {
            pagereg_[off == 0xe4 ? 0 : (off - 0xf0) / 4] = v & 0xffff;
            return;
        }
        wire_.phy_write(0, (off - 0x80) / 4, static_cast<uint16_t>(v));
        return;
    }
    switch (off) {
    case 0x00:
        if (v & 0x100) {
            // The reset comes first because resetting_ must read as set until the event fires;
            // other bits in the same write are ignored.
            chip_reset();
            resetting_ = true;
            ctx_.clock.schedule(reset_ev_, now + Clock::us_to_cycles(kResetUs));
            return;
        }
        if (v & 0x400 && sis())
            for (int i = 0; i < 3; ++i)
                sis_filter_[i] = static_cast<uint16_t>(opt_.mac[2 * i] | opt_.mac[2 * i + 1] << 8);
        // The stop bits are handled before the start bits, so a write with both 0x02 and 0x01 ends
        // with the transmitter on. After a bus error stopping still works but starting does not.
        if (v & 0x02) {
            tx_on_ = false;
            tx_busy_ = false;
            ctx_.clock.cancel(tx_ev_);
        }
        if (v & 0x08) rx_on_ = false;
        if (dead_) return;
        if (v & 0x04) rx_on_ = true;
        if (v & 0x01) {
            tx_on_ = true;
            tx_kick();
        }
        return;
    case 0x04: cfg_ = v; return;
    case 0x08: mear_write(v); return;
    case 0x0c:
        if (dp83820() && (v & 0x04)) {
            // The configuration load: the slot's width, the interface and
            // register 0x2c from the EEPROM.
            load_until_ = now + Clock::us_to_cycles(kLoadUs);
            // The results are in place at once; only the busy bit in 0x0c waits for load_until_.
            // Both option bits are cleared first so that an earlier value does not stay.
            cfg_ = (cfg_ & ~0x1002000u) | (opt_.pci64 ? 0x2000 : 0) | (opt_.tbi ? 0x1000000 : 0);
            reg2c_ = 0x0f1e;
        }
        return;
    case 0x10: return;
    case 0x14: imr_ = v; update_irq(); return;
    case 0x18: ier_ = v & 1; update_irq(); return;
    case 0x1c:
        if (opt_.family == Family::Sis7016) {
            // An access while the last one is still busy is dropped. Bit 0x10 starts one, 0x20
            // makes it a read, bits 11 to 15 name the PHY and 6 to 10 the register: 0x0870 reads
            // register 1 of PHY 1.
            if (now < mii_until_) return;
            const unsigned phy = (v >> 11) & 0x1f, reg = (v >> 6) & 0x1f;
            if (!(v & 0x10)) {
                reg1c_ = v;
                return;
            }
            if (v & 0x20) {
                // A PHY that does not answer reads as all ones. The data goes into the upper 16
                // bits, and the start bit is cleared in the stored value.
                uint16_t d = 0xffff;
                if (!wire_.phy_read(phy, reg, d)) d = 0xffff;
                reg1c_ = static_cast<uint32_t>(d) << 16 | (v & 0xffef);
            } else {
                wire_.phy_write(phy, reg, static_cast<uint16_t>(v >> 16));
                reg1c_ = v & ~0x10u;
            }
            mii_until_ = now + Clock::us_to_cycles(kMiiUs);
        } else {
            reg1c_ = v;
        }
        return;
    case 0x20: txdp_ = v; return;
    case 0x24: if (!dp83820()) txcfg_ = v; return;
    case 0x28: if (dp83820()) txcfg_ = v; return;
    case 0x2c: reg2c_ = v; return;
    case 0x30: rxdp_ = v; return;
    case 0x34: if (!dp83820()) rxcfg_ = v; return;
    case 0x38:
        if (dp83820()) rxcfg_ = v;
        else flow_ = v;
        return;
    case 0x44: pcr_ = v; return;
    case 0x48: rfcr_ = v; return;
    case 0x4c:
        if (sis()) {
            const unsigned at = (rfcr_ >> 16) & 0x1f;
            if (at < 20) sis_filter_[at] = static_cast<uint16_t>(v);
        } else {
            const unsigned at = rfcr_ & 0x3fe;
            fram_[at] = static_cast<uint8_t>(v);
            fram_[at + 1] = static_cast<uint8_t>(v >> 8);
        }
        return;
    case 0xbc: vrcr_ = v; return;
    case 0xc0: vtcr_ = v; return;
    case 0xc4: vtype_ = v & 0xffff; return;
    default: break;
    }
    if (dp83820() && opt_.tbi) {
        if (off == 0xe0) tbicr_ = v & ~0x8200u;  // reset and restart complete at once
        if (off == 0xe8) tbiar_ = v & 0xffff;
    }
}

void Sip::reset_done() { resetting_ = false; }

void Sip::tx_kick() {
    if (!tx_on_ || tx_busy_ || dead_) return;
    tx_busy_ = true;
    ctx_.clock.schedule(tx_ev_, ctx_.clock.now());
}

void Sip::pause_done() {
    pause_until_ = 0;
    if (sis()) raise(kPauseOff);
}

// A MAC control pause frame when flow control is on: it holds the
// transmitter for its quanta of 512 bit times and goes no further.
bool Sip::take_pause(const uint8_t* f, size_t len) {
    static const uint8_t dst[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x01};
    if (len < 18 || std::memcmp(f, dst, 6) != 0 || f[12] != 0x88 || f[13] != 0x08 || f[14] != 0 || f[15] != 1)
        return false;
    // Each family enables flow control in its own register, and the DP83815 has none here. With it
    // off, the frame goes on to the address filter like any other.
    const bool on = sis() ? (flow_ & 1) : dp83820() ? (pcr_ & 0x40000000) != 0 : false;
    if (!on) return false;
    const uint64_t quanta = static_cast<uint64_t>(f[16] << 8 | f[17]);
    const uint64_t now = ctx_.clock.now();
    if (quanta == 0) {
        if (pause_until_ > now) {
            ctx_.clock.cancel(pause_ev_);
            pause_done();
        }
        return true;
    }
    const bool was = pause_until_ > now;
    ++pauses_;
    pause_at_ = now;
    // With a bit time of 10 ns, 2 quanta hold the transmitter for 2 * 512 * 10 = 10240 ns.
    pause_len_ = Clock::ns_to_cycles(quanta * 512 * wire_.bit_ns());
    first_after_ = 0;
    pause_until_ = now + pause_len_;
    ctx_.clock.schedule(pause_ev_, pause_until_);
    // A pause that renews a running one moves the end but does not raise the start interrupt
    // again.
    if (!was && sis()) raise(kPauseOn);
    return true;
}

void Sip::offload_tx(std::vector<uint8_t>& f, uint32_t ext_first, uint32_t ext_last) const {
    // The tag goes in first, so that the header offsets found below already allow for it. Its low
    // byte leaves first: 0x0500 in the descriptor is 00 05 on the wire.
    if ((vtcr_ & 0x02) && (ext_last & 0x10000) && f.size() >= 14) {
        const uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(ext_last), static_cast<uint8_t>(ext_last >> 8)};
        f.insert(f.begin() + 12, tag, tag + 4);
    }
    if (!(vtcr_ & 0x08)) return;
    const size_t ip = ipv4_at(f);
    if (!ip) return;
    if (ext_first & 0x20000) {
        const size_t ihl = 4 * (f[ip] & 0xfu);
        // The checksum field has to be 0 while the sum is taken.
        f[ip + 10] = f[ip + 11] = 0;
        const uint16_t c = static_cast<uint16_t>(~fold(sum16(&f[ip], ihl)));
        f[ip + 10] = static_cast<uint8_t>(c >> 8);
        f[ip + 11] = static_cast<uint8_t>(c);
    }
    size_t at, len;
    if (!l4_of(f, ip, at, len)) return;
    size_t field = 0;
    // The field is 16 bytes into a TCP header and 6 into a UDP one; too short a segment or another
    // protocol is left as it is.
    if ((ext_first & 0x80000) && f[ip + 9] == 6 && len >= 20) field = at + 16;
    else if ((ext_first & 0x200000) && f[ip + 9] == 17 && len >= 8) field = at + 6;
    if (!field) return;
    f[field] = f[field + 1] = 0;
    uint16_t c = static_cast<uint16_t>(~fold(sum16(&f[at], len, pseudo(f, ip, len))));
    // A UDP checksum of 0 means that none was computed, so a result of 0 goes out as 0xffff, its
    // equal in ones' complement.
    if (c == 0 && f[ip + 9] == 17) c = 0xffff;
    f[field] = static_cast<uint8_t>(c >> 8);
    f[field + 1] = static_cast<uint8_t>(c);
}

uint32_t Sip::offload_rx(std::vector<uint8_t>& f) const {
    const size_t ip = ipv4_at(f);
    if (!ip) return 0;
    uint32_t ext = 0x20000;
    // Summed with its own checksum field, an intact header folds to 0xffff. Each protocol has a
    // bit for seen and the next one up for bad.
    if (fold(sum16(&f[ip], 4 * (f[ip] & 0xfu))) != 0xffff) ext |= 0x40000;
    size_t at, len;
    if (!l4_of(f, ip, at, len)) return ext;
    const uint32_t s = fold(sum16(&f[at], len, pseudo(f, ip, len)));
    if (f[ip + 9] == 6 && len >= 20) {
        ext |= 0x80000;
        if (s != 0xffff) ext |= 0x100000;
    } else if (f[ip + 9] == 17 && len >= 8) {
        ext |= 0x200000;
        // UDP with a checksum field of 0 carries none and is not reported bad.
        if ((f[at + 6] || f[at + 7]) && s != 0xffff) ext |= 0x400000;
    }
    return ext;
}

// One frame per run; the next runs when it has left.
void Sip::tx_run() {
    const uint64_t now = ctx_.clock.now();
    if (pause_until_ > now) {
        // tx_busy_ stays set while waiting, so a kick does not schedule a second run.
        ctx_.clock.schedule(tx_ev_, pause_until_);
        return;
    }
    uint32_t d[4];
    if (!dma_get(txdp_, d, sizeof d)) return;
    // Finding no owned descriptor turns the transmitter off; the driver has to write the start bit
    // again after adding frames.
    if (!(d[w_cmd()] & kOwn)) {
        tx_busy_ = false;
        tx_on_ = false;
        raise(kTxIdle);
        return;
    }
    if (abort_now()) return;
    std::vector<uint32_t> descs;
    std::vector<uint8_t> f;
    // Checksum requests are taken from the first descriptor of the frame, the tag from the last.
    uint32_t at = txdp_, ext_first = d[3], cmd = d[w_cmd()];
    for (;;) {
        descs.push_back(at);
        const uint32_t len = cmd & size_mask();
        const size_t was = f.size();
        // A descriptor that would take the frame past 16384 bytes ends the gathering without its
        // data. Together with the limit of 256 descriptors this also ends a chain that links back
        // to itself.
        if (was + len > 16384) break;
        f.resize(was + len);
        if (len && !dma_get(d[w_buf()], f.data() + was, len)) return;
        if (!(cmd & kMore) || descs.size() >= 256) break;
        at = d[0];
        if (!dma_get(at, d, sizeof d)) return;
        cmd = d[w_cmd()];
        if (!(cmd & kOwn)) {
            // The rest of the frame is not there yet: wait for it.
            tx_busy_ = false;
            tx_on_ = false;
            raise(kTxIdle);
            return;
        }
    }
    const uint32_t ext_last = d[3], next = d[0], last_cmd = d[w_cmd()];
    const uint32_t drth = 32 * (txcfg_ & (dp83820() ? 0xffu : 0x3fu));
    // The threshold register counts in units of 32 bytes while underrun_below is in bytes: a field
    // of 0x10 gives 512, and a longer frame underruns if the option is above 512.
    const bool underrun = opt_.underrun_below && drth < opt_.underrun_below && f.size() > drth;
    uint32_t st = kOk;
    if (underrun) {
        st = kTxUnderrunSt;
    } else {
        if (dp83820()) offload_tx(f, ext_first, ext_last);
        bool carried = true;
        if (pauses_ && !first_after_) first_after_ = std::max<uint64_t>(now - pause_at_, 1);
        const uint64_t done = wire_.send(f.data(), f.size(), carried);
        if (!carried) st |= kCrsLost;
        // Scheduled before the descriptors are written back; should one of those writes fail,
        // fatal cancels it.
        ctx_.clock.schedule(tx_ev_, std::max(done, now));
    }
    for (uint32_t a : descs) {
        uint32_t w[4];
        if (!dma_get(a, w, sizeof w)) return;
        // The word is read again so that the size and control bits survive; own and the old status
        // in bits 16 to 27 give way to the new status.
        const uint32_t v = (w[w_cmd()] & ~(kOwn | 0x0fff0000u)) | st;
        if (!dma_put(a + 4 * w_cmd(), &v, 4)) return;
    }
    // Moved on after the last status write, so a bus error leaves it at the frame that failed.
    txdp_ = next;
    uint32_t bits = underrun ? kTxUrn : kTxOk;
    if (last_cmd & kIntr) bits |= kTxDesc;
    raise(bits);
    if (underrun) {
        // The FIFO ran dry mid-frame; the transmitter stops.
        ctx_.clock.cancel(tx_ev_);
        tx_busy_ = false;
        tx_on_ = false;
    }
}

bool Sip::accepts(const uint8_t* dst) const {
    if (!(rfcr_ & 0x80000000u)) return false;
    if (rfcr_ & 0x10000000u) return true;
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (std::memcmp(dst, bcast, 6) == 0) return rfcr_ & 0x40000000u;
    if (!(dst[0] & 1)) {
        for (unsigned i = 0; i < 3; ++i) {
            // Word numbers 0, 1, 2 for SiS and byte addresses 0, 2, 4 for the others, each word
            // holding its first address byte low.
            const uint16_t w = filter_word(sis() ? i : 2 * i);
            if (dst[2 * i] != (w & 0xff) || dst[2 * i + 1] != (w >> 8)) return false;
        }
        return true;
    }
    if (rfcr_ & 0x20000000u) return true;
    const uint32_t crc = ether_crc32_be(dst, 6);
    unsigned bit, word;
    if (sis()) {
        // The hash is 128 or 256 bits from word 4 on. With 7 bits, an index of 37 is bit 5 of word
        // 6.
        bit = sis_hash16() ? crc >> 24 : crc >> 25;
        word = filter_word(4 + bit / 16);
    } else {
        if (!(rfcr_ & 0x200000)) return false;
        // 2048 hash bits from 0x100 on the DP83820, 512 from 0x200 on the DP83815.
        bit = dp83820() ? crc >> 21 : crc >> 23;
        word = filter_word((dp83820() ? 0x100 : 0x200) + 2 * (bit / 16));
    }
    return (word >> (bit % 16)) & 1;
}

void Sip::receive(const uint8_t* frame, size_t len, uint32_t flags) {
    // Pause frames are taken before the address filter, which need not let their multicast address
    // in.
    if (len < 14 || take_pause(frame, len) || !accepts(frame)) return;
    // Runts and long frames pass only when the receive configuration
    // accepts them; the rest are refused on the wire.
    const bool runt = (flags & kFrameRunt) && len + 4 < kRuntBelow;
    // len is without the FCS, hence the 4: 1514 bytes make 1518 and pass, 1515 need long packets
    // accepted.
    if ((runt && !(rxcfg_ & kRxcfgArp)) || (len + 4 > kLongFrom && !(rxcfg_ & kRxcfgAlp))) return;
    if (!rx_on_ || dead_) {
        ++missed_;
        return;
    }
    // The receive FIFO empties into memory at about 100 bytes a
    // microsecond; frames arriving faster than that overrun it.
    const uint64_t now = ctx_.clock.now();
    // After 5 microseconds 500 bytes have drained. The min keeps the unsigned difference from
    // wrapping.
    const uint64_t drained = (now - std::min(now, fifo_at_)) * 100 / Clock::us_to_cycles(1);
    fifo_level_ = fifo_level_ > drained ? fifo_level_ - drained : 0;
    fifo_at_ = now;
    const uint64_t fifo = dp83820() ? 8192 : 2048;
    // A frame into an empty FIFO streams through whatever its length.
    if (fifo_level_ > 0 && fifo_level_ + len > fifo) {
        ++missed_;
        raise(kRxOverrun);
        return;
    }
    // Counted before the descriptors are looked at, so a frame dropped for want of one still fills
    // the FIFO.
    fifo_level_ += len;

    std::vector<uint8_t> f(frame, frame + len);
    uint32_t ext = 0;
    if (dp83820()) {
        // The type register is compared low byte first: 0x0081 matches 81 00 on the wire. The tag
        // moves into the extended status in the same byte order that offload_tx uses.
        if ((vrcr_ & 0x01) && f.size() >= 18 && f[12] == static_cast<uint8_t>(vtype_) &&
            f[13] == static_cast<uint8_t>(vtype_ >> 8)) {
            ext = 0x10000 | f[14] | f[15] << 8;
            f.erase(f.begin() + 12, f.begin() + 16);
        }
        if (vrcr_ & 0x10) ext |= offload_rx(f);
    }
    // Computed after the tag is gone, so it fits the frame as stored; for a frame flagged with a
    // CRC error one bit is flipped to make it wrong.
    const uint32_t fcs = ether_fcs(f.data(), f.size()) ^ ((flags & 1) ? 1u : 0u);
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(fcs >> (8 * i)));
    // A 10/100 part stores no more of a giant than its limit.
    bool cut = false;
    if (!dp83820() && f.size() > kGiant10100) {
        f.resize(kGiant10100);
        cut = true;
    }

    // The descriptors it needs, all free before the first is written; a
    // frame spreads over as many as it fills (64 at most).
    std::vector<std::pair<uint32_t, std::array<uint32_t, 4>>> ds;
    size_t room = 0;
    uint32_t at = rxdp_;
    while (room < f.size()) {
        std::array<uint32_t, 4> d;
        if (!dma_get(at, d.data(), 16)) return;
        // The driver has not given this descriptor back. Nothing has been written yet, so the
        // frame is dropped whole and the receiver stays off until it is started again.
        if (d[w_cmd()] & kOwn) {
            ++missed_;
            rx_on_ = false;
            raise(kRxIdle);
            return;
        }
        ds.emplace_back(at, d);
        room += d[w_cmd()] & size_mask();
        at = d[0];
        if (ds.size() >= 64) break;
    }
    if (abort_now()) return;
    size_t off = 0;
    uint32_t bits = kRxOk;
    for (size_t k = 0; k < ds.size(); ++k) {
        const auto& [a, d] = ds[k];
        const size_t cap = d[w_cmd()] & size_mask();
        const bool last = k + 1 == ds.size();
        // A 1518-byte frame over 1024-byte descriptors stores 1024 and then 494, with kMore on the
        // first.
        const size_t n = std::min(cap, f.size() - off);
        if (n && !dma_put(d[w_buf()], f.data() + off, n)) return;
        uint32_t st = kOwn | static_cast<uint32_t>(n);
        if (!last) {
            st |= kMore;
        } else {
            // The last descriptor's status is the frame's: a giant, cut
            // at the part's limit or at the end of its descriptors, is
            // reported long.
            const bool whole = !cut && off + n == f.size();
            if (!whole) st |= kRxLong;
            if (runt) st |= kRxRunt;
            if (flags & 1) st |= kRxCrc;
            else if (!runt && whole) st |= kOk;
        }
        // Data and extended status are written before the command word, as own in that word tells
        // the driver that the descriptor is complete.
        if (dp83820() && last && !dma_put(a + 12, &ext, 4)) return;
        if (!dma_put(a + 4 * w_cmd(), &st, 4)) return;
        // Any descriptor of the frame can ask for the interrupt here, whereas tx_run looks at the
        // last one alone.
        if (d[w_cmd()] & kIntr) bits |= kRxDesc;
        off += n;
    }
    rxdp_ = ds.back().second[0];
    raise(bits);
}

}  // namespace emu
