/*
 * Register writes change chip state and start work, and the work itself runs from two clock
 * events, one for transmit and one for PHY management. Transmit takes one descriptor per event,
 * gathers its fragments, hands the frame to the wire and reschedules itself for the time the frame
 * has left. Receive is called from the wire side and finishes within the call. Both directions
 * share the DMA helpers, whose failures stop the two engines until a chip reset. Causes collect in
 * status_, from which the interrupt pin is worked out again after a change.
 */
#include "dev/net/epic.h"

#include <algorithm>
#include <cstring>

#include "dev/net/ether_crc.h"

namespace emu {

namespace {

constexpr uint32_t kRcc = 0x01, kRqe = 0x04, kRxe = 0x10, kTxc = 0x20, kTqe = 0x80, kTxu = 0x100, kFatal = 0x1000;
// kActive is computed when the status is read and is not stored in status_. The abort causes lie
// above the 16 bits update_irq tests, so they reach the pin through the kFatal that fatal() sets
// with them.
constexpr uint32_t kActive = 0x10000, kTargetAbort = 0x08000000, kMasterAbort = 0x04000000;
// Set while the chip may use the descriptor. The status words written back leave it clear, which
// hands the descriptor to the host.
constexpr uint32_t kOwn = 0x8000;
constexpr uint16_t kPciStatusRecvTargetAbort = 0x1000;

PciFunction::Ids epic_ids(const Epic::Options& o) { return pci_nic_ids(0x10b8, o.device, o.revision, o.subsys); }

}  // namespace

std::vector<uint16_t> epic_default_rom(const uint8_t mac[6], const char* name) {
    std::vector<uint16_t> w(64, 0);
    for (int i = 0; i < 3; ++i) w[i] = static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8);
    char n[12];
    std::memset(n, ' ', sizeof n);
    // A longer name is cut at 12 characters and a shorter one keeps its trailing spaces; no
    // terminator is stored.
    std::memcpy(n, name, std::min<size_t>(std::strlen(name), sizeof n));
    for (int i = 0; i < 6; ++i)
        w[0x2c + i] = static_cast<uint16_t>(static_cast<uint8_t>(n[2 * i]) | static_cast<uint8_t>(n[2 * i + 1]) << 8);
    return w;
}

Epic::Epic(DeviceContext& ctx, const Options& opt, std::vector<uint16_t>& rom, EpicWire& wire)
    : PciFunction(epic_ids(opt)), ctx_(ctx), opt_(opt), eeprom_(rom, 6), wire_(wire) {
    define_bar(0, BarKind::Io, 0x100);
    if (opt.mem_bar) define_bar(1, BarKind::Mem32, 0x1000);
    // The events are bound before chip_reset, which already passes them to the clock.
    tx_ev_.fn = tx_event;
    tx_ev_.ctx = this;
    mii_ev_.fn = mii_event;
    mii_ev_.ctx = this;
    chip_reset();
}

Epic::~Epic() {
    ctx_.clock.cancel(tx_ev_);
    ctx_.clock.cancel(mii_ev_);
}

// Unlike the soft reset through register 0x0c, this also resets the EEPROM and drops fibre19_. The
// frame counts survive both, so the Nth-frame options count over the life of the object.
void Epic::reset() {
    PciFunction::reset();
    eeprom_.reset();
    chip_reset();
    fibre19_ = 0;
}

void Epic::chip_reset() {
    ctx_.clock.cancel(tx_ev_);
    ctx_.clock.cancel(mii_ev_);
    // Sampled before miicfg_ is cleared, because bnc_live reads that register.
    const bool bnc_was = bnc_live();
    status_ = mask_ = genctl_ = nvctl_ = eectl_ = test_ = 0;
    mmctl_ = mmdata_ = miicfg_ = rxcon_ = txcon_ = reg7c_ = 0;
    std::fill(std::begin(lan_), std::end(lan_), 0);
    std::fill(std::begin(hash_), std::end(hash_), 0);
    rx_cur_ = tx_cur_ = 0;
    rx_on_ = tx_busy_ = dead_ = tx_halted_ = false;
    if (bnc_was) wire_.bnc_selected(false);
    update_irq();
}

void Epic::raise(uint32_t bits) {
    status_ |= bits;
    update_irq();
}

// The pin is a level. With status 0x81, mask 0x80 and enable 0x2 it is asserted, and clearing 0x80
// drops it although 0x01 stays pending.
void Epic::update_irq() { set_intx((genctl_ & 0x2) && (status_ & mask_ & 0xffff)); }

// On false, fatal() has already stopped both engines and raised the cause, so the caller just
// returns.
bool Epic::dma_get(uint32_t a, void* p, size_t n) {
    if (!(command() & pcicfg::kCmdMaster) || !ctx_.pci_dma.dma_read(a, p, n)) {
        set_status_bits(pcicfg::kStatusMasterAbort);
        fatal(kMasterAbort);
        return false;
    }
    return true;
}

bool Epic::dma_put(uint32_t a, const void* p, size_t n) {
    if (!(command() & pcicfg::kCmdMaster) || !ctx_.pci_dma.dma_write(a, p, n)) {
        set_status_bits(pcicfg::kStatusMasterAbort);
        fatal(kMasterAbort);
        return false;
    }
    return true;
}

// The Nth frame the chip moves hits a target abort instead.
bool Epic::abort_now() {
    // Counted before the lookup, so the first frame is number 1. Callers check ownership first, so
    // finding an empty queue does not count.
    ++moved_;
    if (std::find(opt_.target_abort.begin(), opt_.target_abort.end(), moved_) == opt_.target_abort.end()) return false;
    set_status_bits(kPciStatusRecvTargetAbort);
    fatal(kTargetAbort);
    return true;
}

// A bus error stops both DMA engines until the chip is reset.
void Epic::fatal(uint32_t cause) {
    dead_ = true;
    rx_on_ = false;
    tx_busy_ = false;
    ctx_.clock.cancel(tx_ev_);
    raise(kFatal | cause);
}

uint32_t Epic::bar_read(unsigned, uint32_t off, unsigned size) {
    const uint32_t v = read_reg(off & ~3u);
    return size == 4 ? v : (v >> (8 * (off & 3))) & (size == 2 ? 0xffff : 0xff);
}

void Epic::bar_write(unsigned, uint32_t off, unsigned size, uint32_t v) {
    if (size != 4) {
        const unsigned sh = 8 * (off & 3);
        const uint32_t m = (size == 2 ? 0xffffu : 0xffu) << sh;
        // A narrow write is merged into the register's read value. Register 0x00 reads as 0, so a
        // byte written there issues just its own commands.
        v = (read_reg(off & ~3u) & ~m) | ((v << sh) & m);
    }
    write_reg(off & ~3u, v);
}

uint32_t Epic::read_reg(uint32_t off) {
    switch (off) {
    case 0x04: return status_ | ((status_ & mask_ & 0xffff) ? kActive : 0);
    case 0x08: return mask_;
    case 0x0c: return genctl_;
    case 0x10: return nvctl_;
    case 0x14: {
        uint32_t v = eectl_ & 0x0f;
        if (eeprom_.data_out()) v |= 0x10;
        if (ctx_.clock.now() >= ee_ready_at_) v |= 0x20;
        return v;
    }
    case 0x1c: return test_;
    case 0x30: return mmctl_;
    case 0x34: return mmdata_;
    case 0x38: return miicfg_;
    case 0x40: case 0x44: case 0x48: return lan_[(off - 0x40) / 4];
    case 0x50: case 0x54: case 0x58: case 0x5c: return hash_[(off - 0x50) / 4];
    case 0x60: return rxcon_;
    case 0x70: return txcon_;
    case 0x7c: return reg7c_;
    case 0x84: return rx_cur_;
    case 0xc4: return tx_cur_;
    default: return 0;
    }
}

void Epic::write_reg(uint32_t off, uint32_t v) {
    switch (off) {
    case 0x00:
        // Stops come before starts, so 0x03 leaves the receiver on. After a bus error the stops
        // still work but the starts are ignored.
        if (v & 0x01) rx_on_ = false;
        if (v & 0x20) {
            ctx_.clock.cancel(tx_ev_);
            tx_busy_ = false;
        }
        if (v & 0x40) rx_on_ = false;
        if (dead_) break;
        if (v & 0x0a) rx_on_ = true;
        // Lifting the halt first lets the test below restart on the same tx_cur_. Command 0x04
        // alone does not get past tx_halted_.
        if (v & 0x80) tx_halted_ = false;
        if ((v & 0x84) && !tx_busy_ && !tx_halted_) {
            tx_busy_ = true;
            ctx_.clock.schedule(tx_ev_, ctx_.clock.now());
        }
        break;
    case 0x04:
        status_ &= ~(v & 0xffff);
        if (v & kFatal) status_ &= ~0x0f000000u;
        update_irq();
        break;
    case 0x08:
        mask_ = v;
        update_irq();
        break;
    case 0x0c:
        if (v & 0x1) {
            chip_reset();
            break;
        }
        genctl_ = v & 0xffff;
        update_irq();
        break;
    case 0x10: nvctl_ = v; break;
    case 0x14:
        eectl_ = v & 0x0f;
        // Chip select needs both the enable and the CS bit.
        eeprom_.set_pins((v & 0x01) && (v & 0x02), v & 0x04, v & 0x08);
        ee_ready_at_ = ctx_.clock.now() + Clock::us_to_cycles(kEepromUs);
        break;
    case 0x1c: test_ = v; break;
    case 0x30:
        if (mmctl_ & 0x3) break;  // busy: the engine ignores a new request
        mmctl_ = v & 0x3ff3;
        if (mmctl_ & 0x3) ctx_.clock.schedule(mii_ev_, ctx_.clock.now() + Clock::us_to_cycles(kMiiUs));
        break;
    case 0x34: mmdata_ = v & 0xffff; break;
    case 0x38: {
        const bool was = bnc_live();
        miicfg_ = v & 0xff;
        // The wire hears of real changes, not of each write to the register.
        if (was != bnc_live()) wire_.bnc_selected(bnc_live());
        break;
    }
    case 0x40: case 0x44: case 0x48: lan_[(off - 0x40) / 4] = static_cast<uint16_t>(v); break;
    case 0x50: case 0x54: case 0x58: case 0x5c: hash_[(off - 0x50) / 4] = static_cast<uint16_t>(v); break;
    case 0x60: rxcon_ = v; break;
    case 0x70: txcon_ = v; break;
    case 0x7c: reg7c_ = v; break;
    case 0x84: rx_cur_ = v; break;
    case 0xc4: tx_cur_ = v; break;
    default: break;
    }
}

void Epic::mii_done() {
    // For example 0x0611 is a read of register 1 on PHY 3.
    const unsigned phy = (mmctl_ >> 9) & 0x1f, r = (mmctl_ >> 4) & 0x1f;
    const bool fibre = opt_.subsys == kFibreSubsys && r == 19;
    if (mmctl_ & 0x1) {
        uint16_t v = 0xffff;
        if (!wire_.phy_read(phy, r, v)) v = 0xffff;
        else if (fibre) v = fibre19_;
        mmdata_ = v;
    } else {
        uint16_t probe;
        // The kept register 19 accepts a write only if a PHY answers at that address, which a read
        // of register 0 finds out.
        if (fibre && wire_.phy_read(phy, 0, probe)) fibre19_ = static_cast<uint16_t>(mmdata_);
        else wire_.phy_write(phy, r, static_cast<uint16_t>(mmdata_));
    }
    // Cleared last: software polling the busy bit then finds mmdata_ filled.
    mmctl_ &= ~0x3u;
}

// One descriptor per run; the next runs when the frame has left.
void Epic::tx_run() {
    uint32_t d[4];
    if (!dma_get(tx_cur_, d, sizeof d)) return;
    if (!(d[0] & kOwn)) {
        tx_busy_ = false;
        raise(kTqe);
        return;
    }
    if (abort_now()) return;
    uint32_t frag[33];
    if (!dma_get(d[1], frag, 4)) return;
    // The limit of 16 matches frag, which holds the count and 16 pairs. Pair i is the address in
    // frag[1 + 2i] and the length in frag[2 + 2i].
    const uint32_t count = std::min<uint32_t>(frag[0], 16);
    if (count && !dma_get(d[1] + 4, frag + 1, 8 * count)) return;
    std::vector<uint8_t> f;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t len = frag[2 + 2 * i] & 0xffff;
        const size_t at = f.size();
        if (at + len > 2048) break;
        f.resize(at + len);
        if (len && !dma_get(frag[1 + 2 * i], f.data() + at, len)) return;
    }
    // A descriptor retried after an underrun counts again: with an underrun at 3, the retry is
    // number 4.
    ++tx_taken_;
    if (std::find(opt_.tx_underrun.begin(), opt_.tx_underrun.end(), tx_taken_) != opt_.tx_underrun.end()) {
        // The FIFO ran dry mid-frame: nothing usable left, and the
        // transmitter holds this descriptor until told to go on.
        tx_busy_ = false;
        tx_halted_ = true;
        raise(kTxu);
        return;
    }
    bool carried = true;
    const uint64_t done = wire_.send(f.data(), f.size(), carried);
    uint32_t st = (d[0] & 0xffff0000u) | 0x0001;
    if (!carried) st = (d[0] & 0xffff0000u) | 0x0008;
    for (const auto& [n, k] : opt_.collisions)
        if (n == tx_taken_) st |= (k & 0x1f) << 8;
    // The status goes out before tx_cur_ moves and before the interrupt, so the handler finds the
    // descriptor finished.
    if (!dma_put(tx_cur_, &st, 4)) return;
    const bool irq = d[2] & 0x00040000;
    tx_cur_ = d[3];
    if (irq) raise(kTxc);
    ctx_.clock.schedule(tx_ev_, std::max(done, ctx_.clock.now()));
}

bool Epic::accepts(const uint8_t* dst) const {
    if (rxcon_ & 0x20) return true;
    if (!(dst[0] & 1)) {
        for (int i = 0; i < 3; ++i)
            if (dst[2 * i] != (lan_[i] & 0xff) || dst[2 * i + 1] != (lan_[i] >> 8)) return false;
        return true;
    }
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Broadcast depends on its own bit and does not consult the hash.
    if (std::memcmp(dst, bcast, 6) == 0) return rxcon_ & 0x04;
    if (!(rxcon_ & 0x08)) return false;
    // The upper two of the 6 bits pick the word and the lower four the bit: h = 43 tests word 2,
    // bit 11.
    const unsigned h = ether_crc32_be(dst, 6) >> 26;
    return (hash_[h >> 4] >> (h & 15)) & 1;
}

void Epic::receive(const uint8_t* frame, size_t len, uint32_t flags) {
    if (len < 6 || !accepts(frame)) return;
    // A runt is kept only when the receive control asks for runts, and
    // then reported as a frame not received intact.
    const bool runt = (flags & 4) && len < 60;
    if (runt && !(rxcon_ & 0x02)) return;
    if (!rx_on_ || dead_) {
        ++missed_;
        return;
    }
    uint32_t d[4];
    if (!dma_get(rx_cur_, d, sizeof d)) return;
    if (!(d[0] & kOwn)) {
        // The receiver waits for software to queue descriptors again.
        ++missed_;
        // rx_cur_ stays put, so once restarted the receiver looks at this descriptor again.
        rx_on_ = false;
        raise(kRqe);
        return;
    }
    if (abort_now()) return;
    std::vector<uint8_t> f(frame, frame + len);
    // A frame flagged with a CRC error gets one FCS bit flipped, so the copy in host memory is bad
    // too.
    const uint32_t fcs = ether_fcs(frame, len) ^ ((flags & 1) ? 1u : 0u);
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(fcs >> (8 * i)));
    const size_t room = d[2] & 0xffff;
    if (!dma_put(d[1], f.data(), std::min(room, f.size()))) return;
    // The full length is reported even if the buffer was smaller. A good 60-byte frame gives
    // 0x00400001.
    uint32_t st = static_cast<uint32_t>(f.size()) << 16;
    st |= (flags & 1) ? 0x0004 : (f.size() <= room && !runt ? 0x0001 : 0);
    if (!dma_put(rx_cur_, &st, 4)) return;
    rx_cur_ = d[3];
    raise((st & 0x0001) ? kRcc : (kRcc | kRxe));
}

}  // namespace emu
