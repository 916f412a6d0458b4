/*
 * Turns host accesses to a banked register window into frames on a simulated wire, and back. FIFO
 * writes gather in tx_byte until a frame is whole; tx_kick then schedules one clock event per
 * frame, and tx_done hands the frame to the wire and starts the next. Arriving frames pass the
 * filter into rx_, where the host drains the head frame byte by byte and discards it. Commands
 * arrive through the word at 0x0e. Code that changes raw_, rx_ or the two status masks must be
 * followed by update_irq, which alone drives the interrupt callback.
 */
#include "dev/net/elink3.h"

#include <algorithm>
#include <cstring>

namespace emu {

namespace {
constexpr uint16_t kIncomplete = 0x8000, kRxError = 0x4000;
constexpr uint16_t kDiagRxUnderrun = 0x2000, kDiagRxStatusOverrun = 0x1000, kDiagRxOverrun = 0x0800,
                   kDiagTxOverrun = 0x0400;
constexpr uint16_t kNoThreshold = 0x7ff;
constexpr size_t kMaxFrame = 1514;
// The smallest frame the MAC puts on the wire, and preamble plus gap.
constexpr size_t kMinFrame = 60, kWireOverhead = 20;
}  // namespace

// tx_ev_ carries a raw pointer to this object, which is why the class cannot be copied.
Elink3::Elink3(Clock& clock, Elink3Wire& wire, Options opt, std::function<void(bool)> irq)
    : clock_(clock), wire_(wire), opt_(std::move(opt)), irq_(std::move(irq)) {
    tx_ev_.fn = tx_done;
    tx_ev_.ctx = this;
    reset();
}

// A pending event would otherwise call tx_done on a destroyed object.
Elink3::~Elink3() { clock_.cancel(tx_ev_); }

// Leaves sent_ and received_ running, so fault numbers keep counting across resets. irq_level_ is
// kept too: the closing update_irq needs the old level to notice that the line must drop.
void Elink3::reset() {
    clock_.cancel(tx_ev_);
    bank_ = 0;
    raw_ = indicate_ = int_mask_ = 0;
    latch_ = false;
    busy_until_ = clock_.now() + Clock::us_to_cycles(kCmdUs);
    eeprom_busy_until_ = 0;
    eeprom_data_ = 0;
    rx_on_ = tx_on_ = coax_ = false;
    filter_ = 0;
    avail_thresh_ = start_thresh_ = kNoThreshold;
    avail_armed_ = false;
    diag_ = media_status_ = addr_config_ = mac_control_ = mii_pins_ = 0;
    internal_config_ = opt_.internal_config;
    station_ = {};
    mask_ = {};
    tx_.clear();
    tx_queue_.clear();
    tx_queued_ = 0;
    tx_busy_ = false;
    tx_status_.clear();
    rx_.clear();
    update_irq();
}

// Counts the partly written frame as well as the queued ones. The frame on the wire stays in the
// queue until tx_done, so its room comes back only then.
size_t Elink3::tx_free() const {
    const size_t used = tx_queued_ + tx_.size();
    return used >= opt_.tx_fifo ? 0 : opt_.tx_fifo - used;
}

// Counts unread bytes only, so room returns as the host reads, before the frame is discarded.
size_t Elink3::rx_used() const {
    size_t n = 0;
    for (const RxFrame& f : rx_) n += f.data.size() - f.pos;
    return n;
}

// Receive complete is derived from rx_ rather than stored, so it lasts as long as a frame is
// queued. The latch and busy bits are added after the indication mask and cannot be hidden by it.
uint16_t Elink3::status() {
    uint16_t s = raw_;
    if (!rx_.empty()) s |= kRxComplete;
    s &= indicate_ & 0xfe;
    if (latch_) s |= kLatch;
    if (clock_.now() < busy_until_) s |= kCmdBusy;
    return static_cast<uint16_t>(s | bank_ << 13);
}

// The latch is only set here, never cleared, so the line stays up after its cause has gone. If the
// host acknowledges with 0x6801 while an enabled cause remains, the latch is set again before the
// levels are compared and the callback sees no change.
void Elink3::update_irq() {
    uint16_t s = raw_;
    if (!rx_.empty()) s |= kRxComplete;
    if (s & indicate_ & int_mask_ & 0xfe) latch_ = true;
    const bool level = latch_;
    if (level != irq_level_) {
        irq_level_ = level;
        if (irq_) irq_(level);
    }
}

// Raises the bit without touching the line; callers run update_irq afterwards. With 4-byte units a
// threshold of 100 needs 400 free bytes.
void Elink3::tx_avail_check() {
    if (!avail_armed_) return;
    const size_t need = size_t(avail_thresh_) << (opt_.dword_thresholds ? 2 : 0);
    if (tx_free() >= need) {
        // The interrupt comes once per threshold the host sets.
        avail_armed_ = false;
        raw_ |= kTxAvail;
    }
}

// Does nothing while a frame is in flight, so it may be called whenever the queue or the enable
// changes.
void Elink3::tx_kick() {
    if (tx_busy_ || !tx_on_ || tx_queue_.empty()) return;
    const std::vector<uint8_t>& f = tx_queue_.front();
    const size_t len = f[0] | (f[1] & 0x07) << 8;
    // Time on the wire includes padding and the 4-byte FCS: a 42-byte frame takes 60 + 4 + 20 = 84
    // byte times, 67200 ns at 800 ns per byte.
    const size_t wire = std::max(len, kMinFrame) + 4 + kWireOverhead;
    tx_busy_ = true;
    clock_.schedule(tx_ev_, clock_.now() + Clock::ns_to_cycles(wire * opt_.ns_per_byte));
}

// Matches by range, so it depends on the order of Fault::Kind: the transmit kinds come first, the
// receive kinds last. `which` is written only on a match.
bool Elink3::fault_at(Fault::Kind a, Fault::Kind b, uint64_t n, Fault::Kind& which) const {
    for (const Fault& f : opt_.faults)
        if (f.nth == n && f.kind >= a && f.kind <= b) {
            which = f.kind;
            return true;
        }
    return false;
}

// The frame's room is released before tx_avail_check runs, and the next frame starts last, once
// the status and interrupt are settled.
void Elink3::tx_done(void* p) {
    auto* c = static_cast<Elink3*>(p);
    c->tx_busy_ = false;
    if (c->tx_queue_.empty()) return;
    std::vector<uint8_t> f = std::move(c->tx_queue_.front());
    c->tx_queue_.pop_front();
    c->tx_queued_ -= f.size();
    const size_t len = f[0] | (f[1] & 0x07) << 8;
    Fault::Kind k;
    // Counts failed frames too, and starts at 1, so nth = 1 is the first frame.
    if (c->fault_at(Fault::TxUnderrun, Fault::AdapterFailure, ++c->sent_, k)) {
        switch (k) {
            case Fault::TxUnderrun: c->tx_error(0x10); break;
            case Fault::TxJabber: c->tx_error(0x20); break;
            case Fault::TxOverrun:
                c->wire_.send(f.data() + 4, len);
                c->diag_ |= kDiagTxOverrun;
                break;
            default:
                c->wire_.send(f.data() + 4, len);
                c->raw_ |= kAdapterFailure;
                c->update_irq();
                break;
        }
        c->tx_avail_check();
        c->update_irq();
        // After an underrun or jabber tx_on_ is false, so this starts nothing and the remaining
        // frames stay queued.
        c->tx_kick();
        return;
    }
    // Skips the length and reserved words; len leaves out the padding.
    c->wire_.send(f.data() + 4, len);
    // Bit 15 of the length word asks for a status on clean completion.
    if (f[1] & 0x80) {
        c->tx_status_.push_back(0xc0);
        c->raw_ |= kTxComplete;
    }
    c->tx_avail_check();
    c->update_irq();
    c->tx_kick();
}

void Elink3::tx_error(uint8_t kind) {
    tx_status_.push_back(static_cast<uint8_t>(0x80 | kind));
    raw_ |= kTxComplete;
    // Every failure stops the transmitter until the host enables (maximum
    // collisions) or resets (jabber, underrun) it.
    tx_on_ = false;
    update_irq();
}

// Gathers one frame at a time. A byte that finds no room is dropped and leaves the overrun bit set
// until a reset.
void Elink3::tx_byte(uint8_t b) {
    if (tx_free() == 0) {
        diag_ |= kDiagTxOverrun;
        return;
    }
    tx_.push_back(b);
    if (tx_.size() < 4) return;
    const size_t len = tx_[0] | (tx_[1] & 0x07) << 8;
    // A length of 61 rounds up to 64, so the frame is whole at 68 bytes; a length of 0 is whole at
    // the header alone.
    const size_t need = 4 + ((len + 3) & ~size_t(3));
    if (tx_.size() < need) return;
    // The size must be taken before the move empties tx_.
    tx_queued_ += tx_.size();
    tx_queue_.push_back(std::move(tx_));
    tx_.clear();
    tx_kick();
}

// Does not move on to the next frame: a fully read head stays in place, giving zeros, until the
// host discards it.
uint8_t Elink3::rx_byte() {
    if (rx_.empty() || rx_.front().pos >= rx_.front().data.size()) {
        // Reading past the head frame.
        diag_ |= kDiagRxUnderrun;
        return 0;
    }
    RxFrame& f = rx_.front();
    return f.data[f.pos++];
}

void Elink3::tx_reset() {
    // Left pending, the old event would end the next frame too early.
    clock_.cancel(tx_ev_);
    tx_busy_ = false;
    tx_.clear();
    tx_queue_.clear();
    tx_queued_ = 0;
    tx_status_.clear();
    tx_on_ = false;
    diag_ &= ~kDiagTxOverrun;
    raw_ &= ~(kTxComplete | kTxAvail);
}

void Elink3::rx_reset() {
    rx_.clear();
    rx_on_ = false;
    diag_ &= ~(kDiagRxUnderrun | kDiagRxStatusOverrun | kDiagRxOverrun);
}

// Broadcast is tested before multicast because its address also has the group bit set. Frames too
// short to hold a destination address are refused even with the accept-all bit.
bool Elink3::accepts(const uint8_t* f, size_t len) const {
    if (len < 6) return false;
    if (filter_ & 0x8) return true;
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (std::memcmp(f, bcast, 6) == 0) return filter_ & 0x4;
    if (f[0] & 1) return filter_ & 0x2;
    if (!(filter_ & 0x1)) return false;
    // Set mask bits are ignored: station byte 0x10 with mask 0x0f matches 0x10 to 0x1f.
    for (int i = 0; i < 6; ++i)
        if ((f[i] ^ station_[i]) & ~mask_[i]) return false;
    return true;
}

void Elink3::receive(const uint8_t* frame, size_t len, uint32_t flags) {
    if (!rx_on_ || !accepts(frame, len)) return;
    Fault::Kind k;
    // Only frames that pass the filter are counted. An injected underrun marks the diagnostic and
    // still stores the frame; the other two kinds lose it.
    if (fault_at(Fault::RxOverrun, Fault::RxUnderrun, ++received_, k)) {
        if (k == Fault::RxUnderrun) {
            diag_ |= kDiagRxUnderrun;
        } else {
            diag_ |= k == Fault::RxOverrun ? kDiagRxOverrun : kDiagRxStatusOverrun;
            return;
        }
    }
    // An exact fit is accepted: with 600 bytes unread in a 2048-byte FIFO, 1448 more fit and 1449
    // do not.
    if (rx_used() + std::min(len, kMaxFrame) > opt_.rx_fifo) {
        diag_ |= kDiagRxOverrun;
        return;
    }
    RxFrame f;
    // A frame over the standard's longest (FCS not kept) is stored only up
    // to it and reported oversized, so its length never wraps the 11-bit
    // count of the status word.
    f.data.assign(frame, frame + std::min(len, kMaxFrame));
    // One kind is reported, the first that matches: flags 5, runt with CRC error, gives 0x5800.
    if (len > kMaxFrame) f.err = kRxError | 0x0800;  // oversized
    else if (flags & 4) f.err = kRxError | 0x1800;  // runt
    else if (flags & 1) f.err = kRxError | 0x2800;  // bad CRC
    else if (flags & 2) f.err = 0x1000;             // dribble bits, not an error
    rx_.push_back(std::move(f));
    update_irq();
}

// The top five bits select the command and the low eleven are its argument: 0x0801 is command 1,
// bank 1. Effects are immediate; busy_until_ only shapes what status() reports. Cases that return
// early either leave the interrupt inputs alone or, like reset(), update the line themselves.
void Elink3::command(uint16_t c) {
    const uint16_t arg = c & 0x7ff;
    const uint64_t busy = clock_.now() + Clock::us_to_cycles(kCmdUs);
    switch (c >> 11) {
        case 0x00: reset(); return;
        case 0x01: bank_ = arg & 7; return;
        case 0x02: coax_ = true; return;
        case 0x03: rx_on_ = false; return;
        case 0x04: rx_on_ = true; return;
        case 0x05: rx_reset(); busy_until_ = busy; break;
        case 0x08:
            if (!rx_.empty()) rx_.pop_front();
            busy_until_ = clock_.now() + Clock::us_to_cycles(kDiscardUs);
            break;
        case 0x09: tx_on_ = true; tx_kick(); break;
        // A frame already on the wire still completes, since tx_done does not look at tx_on_.
        case 0x0a: tx_on_ = false; break;
        case 0x0b: tx_reset(); busy_until_ = busy; break;
        case 0x0d:
            // Acknowledging receive complete has no effect here, as that bit is not kept in raw_;
            // discarding the frames clears it.
            raw_ &= ~(arg & 0x7e);
            if (arg & kLatch) latch_ = false;
            break;
        case 0x0e: int_mask_ = arg & 0xfe; break;
        case 0x0f: indicate_ = arg & 0xfe; break;
        case 0x10: filter_ = arg & 0xf; break;
        case 0x12:
            avail_thresh_ = arg;
            avail_armed_ = arg != kNoThreshold;
            // The old indication goes first, so that the check can raise it again at once if the
            // room is already there.
            raw_ &= ~kTxAvail;
            tx_avail_check();
            break;
        case 0x13: start_thresh_ = arg; break;
        case 0x17: coax_ = false; break;
        default: break;
    }
    update_irq();
}

uint32_t Elink3::read(unsigned off, unsigned size) {
    off &= 0xf;
    if (bank_ == 1 && off < 4) {
        uint32_t v = 0;
        // The first byte out of the FIFO lands in the low bits; each byte of the access consumes
        // one.
        for (unsigned i = 0; i < size; ++i) v |= uint32_t(rx_byte()) << (8 * i);
        update_irq();
        return v;
    }
    if (size == 4) return read(off, 2) | read(off + 2, 2) << 16;
    const unsigned reg = off & ~1u;
    uint16_t v = 0xffff;
    if (reg == 0x0e) {
        v = status();
    } else {
        // The key is bank then offset, so 0x1a is bank 1, offset 0x0a.
        switch (bank_ << 4 | reg) {
            case 0x04: v = opt_.config_control; break;
            case 0x06: v = addr_config_; break;
            case 0x0a: v = clock_.now() < eeprom_busy_until_ ? 0x8000 : 0; break;
            case 0x0c: v = eeprom_data_; break;
            case 0x18:
                if (rx_.empty()) v = kIncomplete;
                else {
                    const RxFrame& f = rx_.front();
                    // The count cannot reach the mask's limit, because receive() stores at most
                    // 1514 bytes.
                    v = static_cast<uint16_t>(f.err | ((f.data.size() - f.pos) & 0x7ff));
                }
                break;
            // Reading leaves the entry in place; a write to the same register moves on to the
            // next.
            case 0x1a: v = tx_status_.empty() ? 0 : static_cast<uint16_t>(tx_status_.front() << 8); break;
            case 0x1c: v = static_cast<uint16_t>(tx_free()); break;
            case 0x20: case 0x22: case 0x24:
                v = static_cast<uint16_t>(station_[reg] | station_[reg + 1] << 8);
                break;
            case 0x26: case 0x28: case 0x2a:
                v = static_cast<uint16_t>(mask_[reg - 6] | mask_[reg - 5] << 8);
                break;
            case 0x30: v = static_cast<uint16_t>(internal_config_); break;
            case 0x32: v = static_cast<uint16_t>(internal_config_ >> 16); break;
            case 0x36: v = mac_control_; break;
            case 0x38: v = opt_.media_options; break;
            case 0x44: v = diag_; break;
            case 0x48: v = wire_.mii_pins(mii_pins_); break;
            case 0x4a: v = static_cast<uint16_t>(media_status_ | (wire_.link_beat() ? 0x0800 : 0)); break;
            case 0x50: v = start_thresh_; break;
            case 0x52:
                v = static_cast<uint16_t>(avail_thresh_ << (opt_.dword_thresholds ? 2 : 0));
                break;
            case 0x56: v = filter_; break;
            case 0x5a: v = indicate_; break;
            case 0x5c: v = int_mask_; break;
            default: break;
        }
    }
    // An odd offset takes the high byte, so a byte read at 0x0f holds the bank in its top three
    // bits.
    return size == 1 ? (v >> (8 * (off & 1))) & 0xff : v;
}

void Elink3::write(unsigned off, unsigned size, uint32_t v) {
    off &= 0xf;
    if (bank_ == 1 && off < 4) {
        for (unsigned i = 0; i < size; ++i) tx_byte(static_cast<uint8_t>(v >> (8 * i)));
        update_irq();
        return;
    }
    if (size == 4) {
        // The low half goes first, so a 4-byte write at 0x0c stores its register before the
        // command at 0x0e runs.
        write(off, 2, v & 0xffff);
        write(off + 2, 2, v >> 16);
        return;
    }
    if (size == 1) return;  // the control registers take words only
    const uint16_t w = static_cast<uint16_t>(v);
    if ((off & ~1u) == 0x0e) {
        command(w);
        return;
    }
    switch (bank_ << 4 | off) {
        case 0x04: break;  // the media bits are strapped; the enable bit is not kept
        case 0x06: addr_config_ = w; break;
        case 0x0a:
            // 0x8a reads word 10. The data is latched at once, with the busy bit covering the
            // delay, and a read requested while busy is ignored.
            if ((w & 0xc0) == 0x80 && clock_.now() >= eeprom_busy_until_) {
                eeprom_data_ = opt_.eeprom[w & 0x3f];
                eeprom_busy_until_ = clock_.now() + Clock::us_to_cycles(kEepromUs);
            }
            break;
        case 0x20: case 0x22: case 0x24:
            station_[off] = w & 0xff;
            station_[off + 1] = static_cast<uint8_t>(w >> 8);
            break;
        case 0x26: case 0x28: case 0x2a:
            mask_[off - 6] = w & 0xff;
            mask_[off - 5] = static_cast<uint8_t>(w >> 8);
            break;
        case 0x30: internal_config_ = (internal_config_ & 0xffff0000u) | w; break;
        case 0x32: internal_config_ = (internal_config_ & 0xffffu) | uint32_t(w) << 16; break;
        case 0x36: mac_control_ = w; break;
        case 0x48: mii_pins_ = w; wire_.mii_pins(w); break;
        // The link bit is left out of the stored value because reads take it live from the wire.
        case 0x4a: media_status_ = w & ~0x0800; break;
        case 0x1a: if (!tx_status_.empty()) tx_status_.pop_front(); break;
        default: break;
    }
}

}  // namespace emu
