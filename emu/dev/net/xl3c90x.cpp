/*
 * Models the controller as registers plus two descriptor engines working through guest memory.
 * Register writes reach either the selected bank or run_command, which changes the state both
 * engines test. Download runs from a clock event: dn_kick schedules it, and dn_run gathers one
 * frame, sends it on the wire and schedules the next. Upload has no event, since receive fills a
 * descriptor as the frame arrives. Both report through raise, which sets status bits and drives
 * the interrupt line. A failed descriptor or data fetch stops both engines until a global reset.
 */
#include "dev/net/xl3c90x.h"

#include <algorithm>
#include <cstring>

#include "dev/net/ether_crc.h"

namespace emu {

namespace {

// Bits of the interrupt status word. kInProgress is not kept in raw_; status_word adds it from the
// clock.
constexpr uint16_t kLatch = 0x0001, kHostError = 0x0002, kTxComplete = 0x0004, kStats = 0x0080,
                   kDnComplete = 0x0200, kUpComplete = 0x0400, kInProgress = 0x1000;
constexpr uint32_t kDnInProgress = 0x80, kUpStalled = 0x2000;
constexpr unsigned kFrags = 32, kMaxFrame = 1518, kPmcsr = 0xe0;

PciFunction::Ids xl_ids(const XlProduct& p, uint8_t rev) {
    PciFunction::Ids ids = pci_nic_ids(0x10b7, p.device, rev);
    ids.status = 0x0290;  // capability list, fast back-to-back, medium DEVSEL
    return ids;
}

// Big-endian, for packet fields and EEPROM-style words; descriptors in guest memory are
// little-endian and go through get32.
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void wr16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}


}  // namespace

const std::vector<XlProduct>& xl_products() {
    // Static, so the pointers find_xl_product hands out stay valid for the whole run.
    static const std::vector<XlProduct> rows = {
        {0x9000, 0x000, 0x0008, "3c900-TPO"},
        {0x9001, 0x000, 0x0038, "3c900-COMBO"},
        {0x9050, 0x001, 0x0040, "3c905-TX"},
        {0x9051, 0x001, 0x0040, "3c905-T4"},
        {0x9004, 0x004, 0x0008, "3c900B-TPO"},
        {0x9005, 0x004, 0x0038, "3c900B-COMBO"},
        {0x9006, 0x004, 0x0018, "3c900B-TPC"},
        {0x9055, 0x007, 0x0040, "3c905B-TX"},
        {0x9056, 0x005, 0x0040, "3c905B-T4"},
        {0x9058, 0x004, 0x003a, "3c905B-COMBO"},
        {0x905a, 0x004, 0x0004, "3c905B-FX"},
        {0x9800, 0x004, 0x000a, "3c980"},
        {0x9805, 0x005, 0x000a, "3c980C-TXM"},
        {0x9200, 0x005, 0x000a, "3c905C-TX"},
        {0x4500, 0x004, 0x000a, "3c450-TX"},
        {0x7646, 0x004, 0x000a, "3cSOHO100-TX"},
        {0x5055, 0x0c5, 0x000a, "3c555"},
        {0x6055, 0x3f5, 0x000a, "3c556"},
        {0x6056, 0x775, 0x000a, "3c556B"},
        {0x9201, 0x005, 0x000a, "3c905CX-TX"},
        {0x9202, 0x005, 0x000a, "3c920B-EMB-WNM"},
    };
    return rows;
}

const XlProduct* find_xl_product(uint16_t device) {
    for (const XlProduct& p : xl_products())
        if (p.device == device) return &p;
    return nullptr;
}

std::vector<uint16_t> xl_default_eeprom(const XlProduct& p, const uint8_t mac[6]) {
    // Parts with flag 0x040 have their words from 0x30 on: the 3c556 (0x3f5) gets its address at
    // words 0x30-0x32 and again at 0x3a-0x3c, which needs the 256-word size.
    const unsigned base = (p.flags & 0x040) ? 0x30 : 0;
    std::vector<uint16_t> w((p.flags & 0x0c0) ? 256 : 64);
    for (unsigned i = 0; i < 3; ++i) {
        const uint16_t v = static_cast<uint16_t>(mac[2 * i] << 8 | mac[2 * i + 1]);
        w[base + i] = v;
        w[base + 10 + i] = v;
    }
    w[base + 3] = p.device;
    w[base + 7] = 0x6d50;
    return w;
}

Xl3c90x::Xl3c90x(DeviceContext& ctx, const XlProduct& product, const Options& opt, std::vector<uint16_t>& eeprom,
                 XlWire& wire)
    : PciFunction(xl_ids(product, opt.revision)), ctx_(ctx), product_(product), opt_(opt), eeprom_(eeprom),
      wire_(wire) {
    define_bar(0, BarKind::Io, 0x80);
    if (product.flags & 0x100) define_bar(2, BarKind::Mem32, 0x80);
    dn_ev_.fn = dn_event;
    dn_ev_.ctx = this;
    // Power management capability at 0xdc: its control/status at 0xe0.
    // Set before the bus records the power-on configuration, which a
    // reset restores.
    put8(pcicfg::kCapPtr, 0xdc);
    put8(0xdc, 0x01);
    put8(0xdd, 0x00);
    put16(0xde, 0x0002);
    // With the d3 option the function starts asleep: the register BARs read all ones and ignore
    // writes until configuration space sets the power state to another value.
    put16(kPmcsr, opt_.d3 ? 3 : 0);
    global_reset();
}

// The event holds a raw pointer to this object, so it must not stay queued. The context has to
// outlive the controller for this call.
Xl3c90x::~Xl3c90x() { ctx_.clock.cancel(dn_ev_); }

void Xl3c90x::reset() {
    PciFunction::reset();
    global_reset();
}

// Returns the registers and both engines to idle; it is the one place that clears failed_.
// dn_count_ is kept, so the frame numbers of injected faults run on across resets.
void Xl3c90x::global_reset() {
    ctx_.clock.cancel(dn_ev_);
    dn_busy_ = false;
    raw_ = int_enable_ = indicate_ = 0;
    bank_ = 0;
    eeprom_cmd_ = eeprom_data_ = bank0_reg0_ = 0;
    std::memset(station_, 0, sizeof station_);
    std::memset(mask_, 0, sizeof mask_);
    std::memset(stats_, 0, sizeof stats_);
    std::memset(hash_, 0, sizeof hash_);
    options_ = mac_control_ = mgmt_ = 0;
    internal_config_ = 0;
    tx_status_.clear();
    dma_control_ = dn_list_ = up_list_ = up_status_ = 0;
    tx_threshold_ = 0;
    tx_start_ = tx_reclaim_ = rx_filter_ = rx_early_ = 0;
    rx_on_ = tx_on_ = stats_on_ = coax_ = false;
    dn_stalled_ = up_stalled_ = failed_ = false;
    fn_event_ = 0;
    // Drivers poll kInProgress after a reset, so it stays up for kCommandUs of virtual time.
    busy_until_ = ctx_.clock.now() + Clock::us_to_cycles(kCommandUs);
    update_irq();
}

bool Xl3c90x::busy() const { return ctx_.clock.now() < busy_until_; }

uint16_t Xl3c90x::status_word() const {
    // Causes outside the indication mask are hidden but stay in raw_. With raw_ 0x0205, indicate_
    // 0x0200 and bank 4, an idle chip reads 0x8201: the 0x0004 is masked out and the latch shows
    // regardless.
    uint16_t s = static_cast<uint16_t>(raw_ & (indicate_ | kLatch));
    if (busy()) s |= kInProgress;
    return static_cast<uint16_t>(s | bank_ << 13);
}

// Causes are recorded even when masked, so enabling them later can still interrupt. The latch is
// set only if a new cause passes both masks, and then stays until command 13 or a global reset
// clears it.
void Xl3c90x::raise(uint16_t bits) {
    raw_ |= bits;
    if (bits & indicate_ & int_enable_) raw_ |= kLatch;
    update_irq();
}

// The mask 0x07fe leaves the latch out: the line follows the causes and drops once they are
// acknowledged, even with the latch still set.
void Xl3c90x::update_irq() { set_intx((raw_ & indicate_ & int_enable_ & 0x07fe) != 0); }

// ---- Configuration space: the power state.

bool Xl3c90x::cfg_read_hook(unsigned reg, unsigned size, uint32_t& v) { return false; }

bool Xl3c90x::cfg_write_hook(unsigned reg, unsigned size, uint32_t v) {
    if (reg == kPmcsr) {
        // Only the two power-state bits are stored. The old value is read first because the move
        // from 3 to 0 is what triggers the reset below.
        const uint16_t old = get16(kPmcsr) & 3;
        put16(kPmcsr, static_cast<uint16_t>(v & 3));
        // Leaving D3 is a reset of the function: its base addresses,
        // interrupt line and latency are lost.
        if (old == 3 && (v & 3) == 0) {
            // Register 0x3c gets 0x100, so the interrupt line byte becomes 0 while the pin byte
            // stays 1. The driver has to restore the rest before the registers can be used again.
            for (unsigned r : {0x04u, 0x0cu, 0x10u, 0x14u, 0x18u, 0x30u, 0x3cu})
                cfg_write(r, 4, r == 0x3c ? 0x00000100u : 0);
            global_reset();
        }
        return true;
    }
    return false;
}

// ---- DMA, only while the command register allows mastering.

bool Xl3c90x::dma_get(uint32_t a, void* p, size_t n) {
    // Mastering being disabled and a refused transfer look the same to the driver: both set the
    // master-abort status.
    if ((command() & pcicfg::kCmdMaster) && ctx_.pci_dma.dma_read(a, p, n)) return true;
    set_status_bits(pcicfg::kStatusMasterAbort);
    return false;
}

bool Xl3c90x::dma_put(uint32_t a, const void* p, size_t n) {
    if ((command() & pcicfg::kCmdMaster) && ctx_.pci_dma.dma_write(a, p, n)) return true;
    set_status_bits(pcicfg::kStatusMasterAbort);
    return false;
}

// `ok` is sticky: once a read fails, later calls skip the bus and return 0. Callers can chain
// several reads and test once, but must not use the values before that test.
uint32_t Xl3c90x::get32(uint32_t a, bool& ok) {
    uint8_t b[4] = {};
    ok = ok && dma_get(a, b, 4);
    return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
}

// ---- Registers.

uint32_t Xl3c90x::bar_read(unsigned bar, uint32_t off, unsigned size) {
    if ((get16(kPmcsr) & 3) == 3) return 0xffffffff;
    if (bar == 2) return off == 0 ? fn_event_ : 0;
    if (off < 0x0e) return read_window(off, size);
    switch (off) {
    case 0x0e: return status_word();
    // The newest status byte shows in the high half of a word read at 0x1a, or alone in a byte
    // read at 0x1b; reading does not pop it.
    case 0x1a: return tx_status_.empty() ? 0 : static_cast<uint32_t>(tx_status_.back()) << 8;
    case 0x1b: return tx_status_.empty() ? 0 : tx_status_.back();
    case 0x20: return dma_control_ | (dn_busy_ ? kDnInProgress : 0);
    case 0x24: return dn_list_;
    case 0x2f: return tx_threshold_;
    case 0x30: return up_status_ | (up_stalled_ ? kUpStalled : 0);
    case 0x38: return up_list_;
    }
    return 0;
}

void Xl3c90x::bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) {
    if ((get16(kPmcsr) & 3) == 3) return;
    if (bar == 2) {
        if (off == 4 && (v & 0x8000)) ++fn_acks_;
        return;
    }
    if (off < 0x0e) return write_window(off, size, v);
    switch (off) {
    case 0x0e: run_command(static_cast<uint16_t>(v)); break;
    case 0x1a:
    case 0x1b:
        // The value written is ignored and each write pops one byte. kTxComplete falls only with
        // the last, so two stacked bytes take two writes.
        if (!tx_status_.empty()) tx_status_.pop_back();
        if (tx_status_.empty()) raw_ &= static_cast<uint16_t>(~kTxComplete);
        update_irq();
        break;
    case 0x20: dma_control_ = v & ~kDnInProgress; break;
    case 0x24:
        dn_list_ = v;
        // If a run is already scheduled the kick does nothing, but dn_run reads dn_list_ when it
        // fires and so takes the new address.
        dn_kick();
        break;
    case 0x2f: tx_threshold_ = static_cast<uint8_t>(v); break;
    case 0x38: up_list_ = v; break;
    }
}

uint32_t Xl3c90x::read_window(uint32_t off, unsigned size) {
    switch (bank_) {
    case 0:
        if (off == 0x0a) return eeprom_cmd_ | (ctx_.clock.now() < eeprom_until_ ? 0x8000 : 0);
        if (off == 0x0c) return eeprom_data_;
        if (off == 0x00) return bank0_reg0_;
        break;
    case 2:
        if (off < 6) return station_[off] | (size > 1 && off + 1 < 6 ? station_[off + 1] << 8 : 0);
        if (off < 12) return mask_[off - 6] | (size > 1 && off + 1 < 12 ? mask_[off - 5] << 8 : 0);
        if (off == 0x0c) return options_;
        break;
    case 3:
        if (off == 0x00) return size == 4 ? internal_config_ : internal_config_ & 0xffff;
        if (off == 0x02) return internal_config_ >> 16;
        if (off == 0x06) return mac_control_;
        if (off == 0x08) return product_.media;
        break;
    case 4:
        if (off == 0x08) {
            // The data bit reads the line: the host's bit while it drives,
            // else what the PHYs leave on it.
            mdi_ = wire_.mdio(mgmt_ & 0x1, mgmt_ & 0x2, mgmt_ & 0x4);
            return (mgmt_ & 0x5) | (mdi_ ? 0x2 : 0);
        }
        if (off == 0x0a) return media_status_ | (wire_.carrier() ? 0x0800 : 0);
        if (off == 0x0c) {
            const uint8_t b = bad_ssd_;
            bad_ssd_ = 0;
            return b;
        }
        break;
    case 6:
        if (off < 0x0a) {
            const uint8_t b = stats_[off];
            stats_[off] = 0;
            return b;
        }
        if (off == 0x0a || off == 0x0c) {
            // Both bytes are cleared together, so the counter has to be read as a word or its high
            // half is lost.
            const uint32_t w = stats_[off] | stats_[off + 1] << 8;
            stats_[off] = stats_[off + 1] = 0;
            return w;
        }
        break;
    }
    return 0;
}

void Xl3c90x::write_window(uint32_t off, unsigned size, uint32_t v) {
    switch (bank_) {
    case 0:
        if (off == 0x00) bank0_reg0_ = static_cast<uint16_t>(v);
        if (off == 0x0a) {
            // Bit 15 is dropped because the busy flag is worked out from eeprom_until_ on each
            // read.
            eeprom_cmd_ = static_cast<uint16_t>(v & 0x7fff);
            eeprom_until_ = ctx_.clock.now() + Clock::us_to_cycles(kEepromUs);
            // A read is opcode 2 before a 6-bit (0x80 + word) or an 8-bit
            // (0x200 + word) address.
            unsigned addr = ~0u;
            if ((v & 0x300) == 0x200) addr = v & 0xff;
            else if ((v & 0x3c0) == 0x080) addr = v & 0x3f;
            // 0x0230 selects word 0x30 and 0x0087 word 7. An unrecognised command or a word beyond
            // the contents gives 0. The data is ready at once; only the busy flag models the
            // delay.
            eeprom_data_ = addr < eeprom_.size() ? eeprom_[addr] : 0;
        }
        break;
    case 2:
        // Taken bytewise, low byte first, because an access may straddle the two fields: four
        // bytes at offset 4 set station bytes 4-5 and mask bytes 0-1.
        for (unsigned i = 0; i < size; ++i) {
            const unsigned o = off + i;
            const uint8_t b = static_cast<uint8_t>(v >> (8 * i));
            if (o < 6) station_[o] = b;
            else if (o < 12) mask_[o - 6] = b;
        }
        if (off == 0x0c) options_ = static_cast<uint16_t>(v);
        break;
    case 3:
        if (off == 0x00 && size == 4) internal_config_ = v;
        else if (off == 0x00) internal_config_ = (internal_config_ & 0xffff0000u) | (v & 0xffff);
        else if (off == 0x02) internal_config_ = (internal_config_ & 0xffff) | (v & 0xffff) << 16;
        else if (off == 0x06) mac_control_ = static_cast<uint16_t>(v);
        break;
    case 4:
        if (off == 0x08) {
            mgmt_ = static_cast<uint16_t>(v & 0x7);
            mdi_ = wire_.mdio(mgmt_ & 0x1, mgmt_ & 0x2, mgmt_ & 0x4);
        } else if (off == 0x0a) {
            // Link beat is never stored; reads take it from the wire's carrier.
            media_status_ = static_cast<uint16_t>(v & ~0x0800u);
        }
        break;
    }
}

void Xl3c90x::run_command(uint16_t v) {
    // The top five bits are the command and the low eleven its argument: 0x0804 is command 1 with
    // argument 4, which selects bank 4.
    const unsigned cmd = v >> 11, arg = v & 0x7ff;
    switch (cmd) {
    case 0:  // global reset
        global_reset();
        return;
    case 1: bank_ = arg & 7; break;
    case 2: coax_ = true; break;
    case 3: rx_on_ = false; break;
    case 4: rx_on_ = true; break;
    case 5:  // receiver reset
        rx_on_ = false;
        up_stalled_ = false;
        busy_until_ = ctx_.clock.now() + Clock::us_to_cycles(kCommandUs);
        break;
    case 6:
        if (arg == 0) up_stalled_ = true;
        else if (arg == 1) up_stalled_ = false;
        else if (arg == 2) dn_stalled_ = true;
        else if (arg == 3) {
            dn_stalled_ = false;
            dn_kick();
        }
        break;
    case 9:
        tx_on_ = true;
        dn_kick();
        break;
    // A scheduled run is not cancelled; dn_run finds tx_on_ false and returns, leaving the list
    // pointer in place for the next enable.
    case 10: tx_on_ = false; break;
    case 11:  // transmitter reset
        tx_on_ = false;
        tx_status_.clear();
        raw_ &= static_cast<uint16_t>(~kTxComplete);
        busy_until_ = ctx_.clock.now() + Clock::us_to_cycles(kCommandUs);
        break;
    case 13: raw_ &= static_cast<uint16_t>(~(arg & 0x07ff)); break;
    case 14: int_enable_ = static_cast<uint16_t>(arg); break;
    case 15: indicate_ = static_cast<uint16_t>(arg); break;
    case 16: rx_filter_ = static_cast<uint16_t>(arg & 0x1f); break;
    case 17: rx_early_ = static_cast<uint16_t>(arg); break;
    case 19: tx_start_ = static_cast<uint16_t>(arg); break;
    case 21: stats_on_ = true; break;
    case 22: stats_on_ = false; break;
    case 23: coax_ = false; break;
    case 24: tx_reclaim_ = static_cast<uint16_t>(arg); break;
    case 25:
        if (product_.flags & 0x004) {
            // The low eight bits pick one of 256 hash bits and 0x400 sets or clears it: 0x42a sets
            // bit 42, which is bit 2 of byte 5.
            const unsigned bit = arg & 0xff;
            if (arg & 0x400) hash_[bit >> 3] |= static_cast<uint8_t>(1 << (bit & 7));
            else hash_[bit >> 3] &= static_cast<uint8_t>(~(1 << (bit & 7)));
        }
        break;
    }
    // Acknowledging causes or changing either mask can raise or drop the line, so it is recomputed
    // after the command.
    update_irq();
}

// ---- Download (transmit).

void Xl3c90x::dn_kick() {
    // dn_busy_ guards the single clock event, so it is scheduled once at a time. Running from the
    // event keeps the DMA out of the register write that caused it.
    if (dn_busy_ || failed_ || dn_stalled_ || !tx_on_ || !dn_list_) return;
    dn_busy_ = true;
    ctx_.clock.schedule(dn_ev_, ctx_.clock.now() + Clock::us_to_cycles(1));
}

void Xl3c90x::tx_error(uint8_t status) {
    // The transmitter stops on the frame; the list pointer stays on it so
    // that a restart sends it again.
    tx_status_.push_back(static_cast<uint8_t>(status | 0x80));
    tx_on_ = false;
    dn_busy_ = false;
    raise(kTxComplete);
}

void Xl3c90x::dn_run() {
    dn_busy_ = false;
    // Checked again because the driver may have stalled or disabled the transmitter since the run
    // was scheduled.
    if (failed_ || dn_stalled_ || !tx_on_ || !dn_list_) return;
    const uint32_t d = dn_list_;
    bool ok = true;
    const uint32_t next = get32(d, ok), header = get32(d + 4, ok);
    std::vector<uint8_t> frame;
    // Gathers the fragments into one buffer. The walk ends at the fragment with bit 31 set or
    // after kFrags, so a list without an end mark still stops.
    for (unsigned i = 0; ok && i < kFrags; ++i) {
        const uint32_t addr = get32(d + 8 + 8 * i, ok), len = get32(d + 12 + 8 * i, ok);
        const size_t n = len & 0x1fff;
        if (!ok) break;
        const size_t at = frame.size();
        frame.resize(at + n);
        if (n && !dma_get(addr, frame.data() + at, n)) ok = false;
        if (len & 0x80000000u) break;
    }
    if (!ok) {
        failed_ = true;
        raise(kHostError);
        return;
    }
    ++dn_count_;
    for (const Fault& f : opt_.faults) {
        // The count rises for a resent frame too, so a fault on frame 3 hits once: after a restart
        // the same descriptor is taken as number 4.
        if (f.nth != dn_count_) continue;
        if (f.kind == Fault::AdapterFailure) {
            failed_ = true;
            raise(kHostError);
            return;
        }
        tx_error(f.kind == Fault::TxUnderrun ? 0x10 : 0x20);
        return;
    }
    // Works on the gathered copy, so the checksums go out on the wire while the driver's buffers
    // stay as they were.
    if (product_.flags & 0x004) offload(frame, header);
    uint64_t done = ctx_.clock.now();
    // A frame outside the size limits, or one without a live medium, is not sent, yet its
    // descriptor still completes below and the list moves on.
    if (frame.size() >= 14 && frame.size() <= kMaxFrame && medium_live()) {
        done = wire_.send(frame.data(), frame.size());
        ++tx_frames_;
        bump(6);
        const unsigned bytes = stats_[0x0c] | stats_[0x0d] << 8;
        const unsigned nb = bytes + static_cast<unsigned>(frame.size());
        stats_[0x0c] = static_cast<uint8_t>(nb);
        stats_[0x0d] = static_cast<uint8_t>(nb >> 8);
    }
    // Done with the descriptor: the chip marks it downloaded (bit 16).
    const uint32_t marked = header | 0x00010000u;
    const uint8_t b[4] = {uint8_t(marked), uint8_t(marked >> 8), uint8_t(marked >> 16), uint8_t(marked >> 24)};
    // Written before kDnComplete is raised, so that an interrupt handler already finds the
    // descriptor marked.
    dma_put(d + 4, b, 4);
    dn_list_ = next;
    if (header & 0x80000000u) raise(kDnComplete);
    if (dn_list_) {
        dn_busy_ = true;
        // The next descriptor waits until this frame has left the wire. If nothing was sent,
        // `done` is the current time and the now + 1 keeps the event in the future.
        ctx_.clock.schedule(dn_ev_, std::max(done, ctx_.clock.now() + 1));
    }
}

// Ones' complement sum of big-endian words, not inverted. An odd last byte counts as the high half
// of a word. Carries fold back in: 0x8000 + 0x8001 = 0x10001 gives 0x0002. Data that includes its
// own correct checksum sums to 0xffff.
uint16_t Xl3c90x::inet_sum(const uint8_t* p, size_t n, uint32_t seed) {
    uint32_t s = seed;
    for (size_t i = 0; i + 1 < n; i += 2) s += rd16(p + i);
    if (n & 1) s += p[n - 1] << 8;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(s);
}

namespace {

// The IPv4 header of an Ethernet II frame: its offset and length, 0 when
// the frame carries none.
size_t ip_header(const uint8_t* f, size_t n, size_t& hl) {
    if (n < 34 || rd16(f + 12) != 0x0800 || (f[14] >> 4) != 4) return 0;
    // The low nibble counts 32-bit words: 0x45 gives 20 bytes. `hl` means something only when the
    // result is not 0.
    hl = (f[14] & 0xf) * 4u;
    return hl >= 20 && 14 + hl <= n ? 14 : 0;
}

// Sum of the two addresses, the protocol and the segment length, left unfolded as the seed for
// inet_sum.
uint32_t pseudo(const uint8_t* ip, uint16_t len) {
    uint32_t s = 0;
    for (int i = 12; i < 20; i += 2) s += rd16(ip + i);
    return s + ip[9] + len;
}

}  // namespace

void Xl3c90x::offload(std::vector<uint8_t>& f, uint32_t header) const {
    size_t hl = 0;
    if (!(header & 0x0e000000u) || !ip_header(f.data(), f.size(), hl)) return;
    uint8_t* ip = f.data() + 14;
    if (header & 0x02000000u) {
        // The field is part of the summed range, so it must be zero before the sum is taken.
        wr16(ip + 10, 0);
        wr16(ip + 10, static_cast<uint16_t>(~inet_sum(ip, hl)));
    }
    // The IP length leaves out Ethernet padding: a 60-byte frame with an IP length of 40 has a
    // 20-byte segment and 6 bytes of padding that must not be summed.
    const size_t total = std::min<size_t>(rd16(ip + 2), f.size() - 14);
    if (total < hl) return;
    const uint16_t l4 = static_cast<uint16_t>(total - hl);
    uint8_t* seg = ip + hl;
    if ((header & 0x04000000u) && ip[9] == 6 && l4 >= 20) {
        wr16(seg + 16, 0);
        wr16(seg + 16, static_cast<uint16_t>(~inet_sum(seg, l4, pseudo(ip, l4))));
    } else if ((header & 0x08000000u) && ip[9] == 17 && l4 >= 8) {
        wr16(seg + 6, 0);
        uint16_t c = static_cast<uint16_t>(~inet_sum(seg, l4, pseudo(ip, l4)));
        // A UDP checksum of 0 means none was computed, so a sum that comes out as 0 is sent as its
        // equal, 0xffff.
        wr16(seg + 6, c ? c : 0xffff);
    }
}

// ---- Upload (receive).

uint32_t Xl3c90x::rx_checks(const uint8_t* f, size_t n) const {
    size_t hl = 0;
    if (!ip_header(f, n, hl)) return 0;
    const uint8_t* ip = f + 14;
    // Bits 29-31 say that the IP, TCP or UDP checksum was checked and bits 25-27 that it was
    // wrong. A good TCP frame gives 0x60000000.
    uint32_t s = 1u << 29;
    if (inet_sum(ip, hl) != 0xffff) s |= 1u << 25;
    const size_t total = rd16(ip + 2);
    // Covers the more-fragments bit and the offset but not don't-fragment. A fragment lacks the
    // whole segment, so only its IP header can be checked.
    const bool fragment = (rd16(ip + 6) & 0x3fff) != 0;
    if (fragment || total < hl || 14 + total > n) return s;
    const uint16_t l4 = static_cast<uint16_t>(total - hl);
    const uint8_t* seg = ip + hl;
    if (ip[9] == 6 && l4 >= 20) {
        s |= 1u << 30;
        if (inet_sum(seg, l4, pseudo(ip, l4)) != 0xffff) s |= 1u << 26;
    } else if (ip[9] == 17 && l4 >= 8 && rd16(seg + 6) != 0) {
        s |= 1u << 31;
        if (inet_sum(seg, l4, pseudo(ip, l4)) != 0xffff) s |= 1u << 27;
    }
    return s;
}

bool Xl3c90x::accepts(const uint8_t* dst) const {
    if (rx_filter_ & 0x08) return true;
    if (dst[0] & 1) {
        if (std::memcmp(dst, "\xff\xff\xff\xff\xff\xff", 6) == 0) return rx_filter_ & 0x04;
        if (rx_filter_ & 0x02) return true;
        if (rx_filter_ & 0x10) {
            // The low eight CRC bits index the same table that command 25 fills.
            const unsigned bit = ether_crc32_be(dst, 6) & 0xff;
            return hash_[bit >> 3] & (1 << (bit & 7));
        }
        return false;
    }
    if (!(rx_filter_ & 0x01)) return false;
    // A set mask bit is ignored in the comparison: a last mask byte of 0xff accepts 256
    // neighbouring addresses, an all-zero mask only the exact one.
    for (unsigned i = 0; i < 6; ++i)
        if ((dst[i] ^ station_[i]) & ~mask_[i]) return false;
    return true;
}

void Xl3c90x::bump(unsigned c, unsigned by) {
    if (!stats_on_) return;
    unsigned v = stats_[c] + by;
    // Frames-ok counters carry into the upper-bits byte.
    if (c == 6 || c == 7) {
        // Byte 9 holds two more bits for each: bits 4-5 for counter 6, bits 0-1 for counter 7.
        // When counter 6 goes from 0xff to 0, its pair goes up by one.
        const unsigned shift = c == 6 ? 4 : 0;
        unsigned up = (stats_[9] >> shift) & 3;
        if (v > 0xff) up = (up + 1) & 3;
        stats_[9] = static_cast<uint8_t>((stats_[9] & ~(3u << shift)) | up << shift);
    }
    stats_[c] = static_cast<uint8_t>(v);
    // Raised from half full on, which leaves the driver time to read and so clear the counter
    // before it wraps.
    if (stats_[c] >= 0x80) raise(kStats);
}

// The coaxial transceiver (index 3) carries nothing until started.
bool Xl3c90x::medium_live() const { return ((internal_config_ >> 20) & 7) != 3 || coax_; }

void Xl3c90x::receive(const uint8_t* f, size_t n, uint32_t flags) {
    // The length test comes before accepts, which reads six address bytes. Frames refused here are
    // not counted as lost.
    if (failed_ || !rx_on_ || n < 6 || !medium_live() || !accepts(f)) return;
    bool ok = true;
    uint32_t d = up_list_;
    if (!d || up_stalled_) {
        bump(5);
        return;
    }
    const uint32_t status = get32(d + 4, ok);
    if (!ok) {
        failed_ = true;
        raise(kHostError);
        return;
    }
    if (status & 0x8000) {
        bump(5);  // the driver has not taken it back yet: nowhere to put it
        return;
    }
    // Length in the low 13 bits plus the complete bit: a good 60-byte frame gives 0x803c, and with
    // a CRC error 0x8c03c.
    uint32_t st = static_cast<uint32_t>(std::min<size_t>(n, 0x1fff)) | 0x8000;
    if (flags & 1) st |= 0x4000 | 0x80000;  // error, CRC error
    if ((flags & 4) && n < 60) st |= 0x4000 | 0x20000;  // error, runt
    if (n > kMaxFrame) st |= 0x4000 | 0x100000;  // oversize
    size_t done = 0;
    // Spreads the frame over the buffers until it is all stored, the last fragment is reached or
    // kFrags have been used.
    for (unsigned i = 0; i < kFrags && done < n; ++i) {
        const uint32_t addr = get32(d + 8 + 8 * i, ok), len = get32(d + 12 + 8 * i, ok);
        if (!ok) break;
        const size_t k = std::min<size_t>(len & 0x1fff, n - done);
        if (k && !dma_put(addr, f + done, k)) ok = false;
        done += k;
        if (len & 0x80000000u) break;
    }
    if (!ok) {
        failed_ = true;
        raise(kHostError);
        return;
    }
    if (done < n) st |= 0x4000 | 0x10000;  // overrun: the buffers were too short
    if (product_.flags & 0x004) st |= rx_checks(f, n);
    const uint8_t b[4] = {uint8_t(st), uint8_t(st >> 8), uint8_t(st >> 16), uint8_t(st >> 24)};
    // The status goes in after the data, so a driver that sees the complete bit finds the frame
    // already in its buffers.
    dma_put(d + 4, b, 4);
    up_status_ = st & 0x1fff;
    if (!(st & 0x4000)) bump(7);
    // On to the next descriptor; a null link leaves the list pointer 0 and
    // the engine idle until the driver writes it again.
    bool ok2 = true;
    // The link is read only now, so a descriptor the driver appended while this one was waiting is
    // still picked up. A link that can't be read ends the list like a null one.
    const uint32_t next = get32(d, ok2);
    up_list_ = ok2 ? next : 0;
    raise(kUpComplete);
}

}  // namespace emu
