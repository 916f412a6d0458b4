/*
 * Guest register accesses reach read_reg and write_reg, which set chip state and let clock events
 * do the timed work: sending a slot, ending a receive move and ending a reset. On the way out,
 * tx_run fetches the next pending slot by DMA and hands it to the wire. On the way in, receive
 * filters a frame, copies it into the host's ring under a provisional header and leaves rx_finish
 * to write the real one and raise the interrupt. Interrupt causes gather in isr_, and update_irq
 * derives the line from it and the mask.
 */
#include "dev/net/rtl81x9.h"

#include <algorithm>
#include <cstring>

#include "dev/net/ether_crc.h"

namespace emu {

namespace {

constexpr uint16_t kRok = 0x01, kRer = 0x02, kTok = 0x04, kTer = 0x08, kRxOvw = 0x10;
constexpr uint8_t kCrReset = 0x10, kCrRe = 0x08, kCrTe = 0x04, kCrBufe = 0x01;
constexpr uint32_t kTsdOwn = 0x2000, kTsdTok = 0x8000, kTsdTun = 0x4000, kTsdTabt = 0x40000000, kTsdCrs = 0x80000000;
constexpr uint32_t kRcrAap = 0x01, kRcrApm = 0x02, kRcrAm = 0x04, kRcrAb = 0x08, kRcrAr = 0x10, kRcrWrap = 0x80;
constexpr uint16_t kHdrOk = 0x0001, kHdrBar = 0x2000, kHdrPam = 0x4000, kHdrMar = 0x8000;
constexpr uint16_t kHdrMoving = 0xfff0;

PciFunction::Ids ids_of(const Rtl81x9::Options& o) { return pci_nic_ids(o.vendor, o.device, o.revision, o.subsys); }

bool listed(const std::vector<uint64_t>& v, uint64_t n) { return std::find(v.begin(), v.end(), n) != v.end(); }

}  // namespace

// Needs words to be at least 10, since the address goes into words 7 to 9 with no check. An
// address starting 52 54 makes word 7 0x5452.
std::vector<uint16_t> rtl81x9_default_rom(const uint8_t mac[6], size_t words) {
    std::vector<uint16_t> w(words, 0);
    w[0] = 0x8129;
    for (int i = 0; i < 3; ++i) w[7 + i] = static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8);
    return w;
}

Rtl81x9::Rtl81x9(DeviceContext& ctx, const Options& opt, std::vector<uint16_t>& rom, unsigned rom_bits,
                 Rtl81x9Wire& wire)
    : PciFunction(ids_of(opt)), ctx_(ctx), opt_(opt), eeprom_(rom, rom_bits), wire_(wire) {
    if (opt.io_bar) define_bar(0, BarKind::Io, 0x100);
    if (opt.mem_bar) define_bar(1, BarKind::Mem32, 0x100);
    // Each event carries a bare function and this, so the object must stay where it is while one
    // is scheduled. They are filled in before chip_reset, which cancels them.
    tx_ev_.fn = tx_event;
    tx_ev_.ctx = this;
    rx_ev_.fn = rx_event;
    rx_ev_.ctx = this;
    reset_ev_.fn = reset_event;
    reset_ev_.ctx = this;
    chip_reset();
}

Rtl81x9::~Rtl81x9() {
    ctx_.clock.cancel(tx_ev_);
    ctx_.clock.cancel(rx_ev_);
    ctx_.clock.cancel(reset_ev_);
}

// Unlike chip_reset alone, this wipes the station address in regs_ too.
void Rtl81x9::reset() {
    PciFunction::reset();
    eeprom_.reset();
    std::fill(std::begin(regs_), std::end(regs_), 0);
    chip_reset();
}

// The software reset: what the EEPROM loaded (the address) stays.
void Rtl81x9::chip_reset() {
    ctx_.clock.cancel(tx_ev_);
    ctx_.clock.cancel(rx_ev_);
    ctx_.clock.cancel(reset_ev_);
    resetting_ = false;
    std::fill(std::begin(regs_) + 8, std::begin(regs_) + 16, 0);
    for (unsigned i = 0; i < 4; ++i) {
        // Own set means the slot is free for the driver; starting a slot clears it and tx_run sets
        // it again.
        tsd_[i] = kTsdOwn;
        tsad_[i] = 0;
        tx_pending_[i] = false;
    }
    tx_next_ = 0;
    tx_busy_ = false;
    rbstart_ = tcr_ = rcr_ = mpc_ = 0;
    imr_ = isr_ = 0;
    cr_ = eecr_ = 0;
    mii_ = 0;
    rx_reset();
    update_irq();
}

// The read pointer 0xfff0 plus 16 wraps to 0 in 16 bits and so equals the write pointer: the ring
// reads as empty. A frame still moving in is given up, with no final header and no interrupt.
void Rtl81x9::rx_reset() {
    ctx_.clock.cancel(rx_ev_);
    rx_moving_ = false;
    capr_ = 0xfff0;
    cbr_ = 0;
}

void Rtl81x9::reset_done() { resetting_ = false; }

void Rtl81x9::raise(uint16_t bits) {
    isr_ |= bits;
    update_irq();
}

// The line follows the level of the masked status, so unmasking a bit that is already pending
// asserts it at once.
void Rtl81x9::update_irq() { set_intx((isr_ & imr_) != 0); }

bool Rtl81x9::dma_get(uint32_t a, void* p, size_t n) {
    // With bus mastering off the memory is not touched at all; that and a refused transfer end
    // alike, as a master abort and a system error interrupt.
    if (!(command() & pcicfg::kCmdMaster) || !ctx_.pci_dma.dma_read(a, p, n)) {
        set_status_bits(pcicfg::kStatusMasterAbort);
        raise(0x8000);
        return false;
    }
    return true;
}

bool Rtl81x9::dma_put(uint32_t a, const void* p, size_t n) {
    if (!(command() & pcicfg::kCmdMaster) || !ctx_.pci_dma.dma_write(a, p, n)) {
        set_status_bits(pcicfg::kStatusMasterAbort);
        raise(0x8000);
        return false;
    }
    return true;
}

// Bytes from ring offset `off` on, wrapping at the ring's end unless the
// no-wrap bit lets a frame run on into the slack past it.
bool Rtl81x9::ring_put(uint32_t off, const void* p, size_t n) {
    const uint32_t size = ring_size();
    const auto* b = static_cast<const uint8_t*>(p);
    off %= size;
    if (rcr_ & kRcrWrap || off + n <= size) return dma_put(rbstart_ + off, b, n);
    // In an 8192-byte ring, 300 bytes at offset 8000 split into 192 up to the end and 108 from the
    // start.
    const size_t first = size - off;
    return dma_put(rbstart_ + off, b, first) && dma_put(rbstart_, b + first, n - first);
}

// The driver keeps its pointer 16 behind what it has read: 0x01f0 stands for offset 0x200. Equal
// offsets mean empty, so receive must never fill the ring completely.
bool Rtl81x9::rx_empty() const { return ((capr_ + 16u) & 0xffff) % ring_size() == cbr_; }

uint32_t Rtl81x9::bar_read(unsigned, uint32_t off, unsigned size) { return read_reg(off & 0xff, size); }

void Rtl81x9::bar_write(unsigned, uint32_t off, unsigned size, uint32_t v) { write_reg(off & 0xff, size, v); }

uint32_t Rtl81x9::read_reg(uint32_t off, unsigned size) {
    if (off >= 0x10 && off < 0x20 && size == 4) return tsd_[(off - 0x10) / 4];
    if (off >= 0x20 && off < 0x30 && size == 4) return tsad_[(off - 0x20) / 4];
    switch (off) {
    case 0x30: return rbstart_;
    case 0x37: return (cr_ & (kCrRe | kCrTe)) | (resetting_ ? kCrReset : 0) | (rx_empty() ? kCrBufe : 0);
    case 0x38: return capr_;
    case 0x3a: return cbr_;
    case 0x3c: return imr_;
    case 0x3e: return isr_;
    case 0x40: return tcr_;
    case 0x44: return rcr_;
    case 0x4c: return mpc_;
    case 0x50: return (eecr_ & 0xfe) | (eeprom_.data_out() ? 0x01 : 0);
    case 0x5a:
        if (!opt_.rtl8129) return 0;
        {
            const bool line = wire_.mdio(mii_ & 0x01, mii_ & 0x80, mii_ & 0x04);
            return (mii_ & ~0x02u) | (line ? 0x02 : 0);
        }
    case 0x62: case 0x64: case 0x66: case 0x68: case 0x6a: {
        if (opt_.rtl8129) return 0;
        // The offsets are 2 apart but the PHY registers are not consecutive: 0x66 gives index 2,
        // which is register 4.
        static const unsigned kReg[] = {0, 1, 4, 5, 6};
        uint16_t v = 0;
        if (!wire_.phy_read(kReg[(off - 0x62) / 2], v)) v = 0;
        return v;
    }
    default: break;
    }
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= uint32_t(regs_[(off + i) & 0xff]) << (8 * i);
    return v;
}

void Rtl81x9::write_reg(uint32_t off, unsigned size, uint32_t v) {
    if (off >= 0x10 && off < 0x20 && size == 4) {
        const unsigned n = (off - 0x10) / 4;
        // A write with own set, or with the transmitter off, is dropped and leaves the slot as it
        // was.
        if (!(cr_ & kCrTe) || (v & kTsdOwn)) return;
        // Keeps the size and the early threshold; own and the old status bits go to 0.
        tsd_[n] = v & 0x003f1fff;
        tx_pending_[n] = true;
        tx_kick();
        return;
    }
    if (off >= 0x20 && off < 0x30 && size == 4) {
        tsad_[(off - 0x20) / 4] = v;
        return;
    }
    switch (off) {
    case 0x30: rbstart_ = v; return;
    case 0x37:
        if (v & kCrReset) {
            // chip_reset clears resetting_ and cancels reset_ev_, so both are set up after it.
            chip_reset();
            resetting_ = true;
            ctx_.clock.schedule(reset_ev_, ctx_.clock.now() + Clock::us_to_cycles(kResetUs));
            return;
        }
        if (!(v & kCrRe)) rx_reset();
        if (!(v & kCrTe)) {
            ctx_.clock.cancel(tx_ev_);
            tx_busy_ = false;
            tx_next_ = 0;
            for (bool& p : tx_pending_) p = false;
        }
        cr_ = static_cast<uint8_t>(v & (kCrRe | kCrTe));
        // A slot whose DMA failed is still pending, and this kick tries it again.
        if (cr_ & kCrTe) tx_kick();
        return;
    case 0x38: capr_ = static_cast<uint16_t>(v); return;
    case 0x3c: imr_ = static_cast<uint16_t>(v); update_irq(); return;
    case 0x3e: isr_ &= static_cast<uint16_t>(~v); update_irq(); return;
    case 0x40: tcr_ = v; return;
    case 0x44: rcr_ = v; return;
    case 0x4c: mpc_ = 0; return;
    case 0x50:
        eecr_ = static_cast<uint8_t>(v);
        // Outside program mode, chip select and clock are held low whatever their own bits say.
        eeprom_.set_pins((v & 0x80) && (v & 0x08), (v & 0x80) && (v & 0x04), v & 0x02);
        return;
    case 0x5a:
        if (!opt_.rtl8129) return;
        mii_ = static_cast<uint8_t>(v & 0x85);
        (void)wire_.mdio(mii_ & 0x01, mii_ & 0x80, mii_ & 0x04);
        return;
    case 0x62: case 0x64: case 0x66: case 0x68: case 0x6a: {
        if (opt_.rtl8129) return;
        static const unsigned kReg[] = {0, 1, 4, 5, 6};
        wire_.phy_write(kReg[(off - 0x62) / 2], static_cast<uint16_t>(v));
        return;
    }
    default: break;
    }
    for (unsigned i = 0; i < size; ++i) regs_[(off + i) & 0xff] = static_cast<uint8_t>(v >> (8 * i));
}

void Rtl81x9::tx_kick() {
    if (tx_busy_ || !(cr_ & kCrTe) || !tx_pending_[tx_next_]) return;
    tx_busy_ = true;
    // Sending goes through the clock even when due now, so the register write returns before the
    // frame leaves. tx_busy_ keeps a second kick from scheduling again.
    ctx_.clock.schedule(tx_ev_, ctx_.clock.now());
}

// The slot next in rotation goes out; later slots wait for it.
void Rtl81x9::tx_run() {
    tx_busy_ = false;
    const unsigned n = tx_next_;
    if (!(cr_ & kCrTe) || !tx_pending_[n]) return;
    const uint32_t len = tsd_[n] & 0x1fff;
    std::vector<uint8_t> f(len);
    // On failure the slot stays pending and the rotation does not move on.
    if (len && !dma_get(tsad_[n], f.data(), len)) return;
    ++tx_taken_;
    tx_pending_[n] = false;
    tx_next_ = (n + 1) & 3;
    const unsigned threshold = (tsd_[n] >> 16) & 0x3f;
    // A threshold of 8 covers 256 bytes, so a longer frame underruns when underrun_below is above
    // 8. A threshold of 0 counts as 1, that is 32 bytes, and underrun_below at 0 turns the test
    // off.
    const bool short_threshold = threshold < opt_.underrun_below && len > 32 * std::max(threshold, 1u);
    uint32_t st = (tsd_[n] & 0x003f1fff) | kTsdOwn;
    uint64_t done = ctx_.clock.now();
    if (listed(opt_.tx_underrun, tx_taken_) || short_threshold) {
        // The FIFO ran dry mid-frame: the wire sees nothing usable.
        st |= kTsdTun;
        tsd_[n] = st;
        raise(kTer);
    } else if (listed(opt_.tx_abort, tx_taken_)) {
        st |= kTsdTabt;
        tsd_[n] = st;
        raise(kTer);
    } else {
        bool carried = true;
        done = wire_.send(f.data(), f.size(), carried);
        // A frame that no link took is still reported as sent, with carrier lost set beside it.
        st |= kTsdTok | (carried ? 0 : kTsdCrs);
        tsd_[n] = st;
        raise(kTok);
    }
    if (tx_pending_[tx_next_]) {
        tx_busy_ = true;
        // The next slot waits until the last bit of this frame has left.
        ctx_.clock.schedule(tx_ev_, std::max(done, ctx_.clock.now()));
    }
}

bool Rtl81x9::accepts(const uint8_t* dst) const {
    if (rcr_ & kRcrAap) return true;
    if (!(dst[0] & 1)) return (rcr_ & kRcrApm) && std::memcmp(dst, regs_, 6) == 0;
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (std::memcmp(dst, bcast, 6) == 0) return rcr_ & kRcrAb;
    if (!(rcr_ & kRcrAm)) return false;
    // The top 6 CRC bits pick one of 64 hash bits: 43 is bit 3 of the byte at 0x0d.
    const unsigned h = ether_crc32_be(dst, 6) >> 26;
    return (regs_[8 + h / 8] >> (h % 8)) & 1;
}

// The frame before finishes moving: its header gets its length.
void Rtl81x9::rx_finish() {
    if (!rx_moving_) return;
    rx_moving_ = false;
    const uint8_t h[4] = {static_cast<uint8_t>(rx_hdr_), static_cast<uint8_t>(rx_hdr_ >> 8),
                          static_cast<uint8_t>(rx_hdr_ >> 16), static_cast<uint8_t>(rx_hdr_ >> 24)};
    // The flag is already down, so a failed write is not tried again, and the interrupt is raised
    // only once the final header is in memory.
    if (!ring_put(rx_hdr_off_, h, 4)) return;
    raise((rx_hdr_ & kHdrOk) ? kRok : kRer);
}

void Rtl81x9::receive(const uint8_t* frame, size_t len, uint32_t flags) {
    // The address filter reads 6 bytes, so shorter input has to be turned away before it.
    if (len < 6 || !(cr_ & kCrRe) || !accepts(frame)) return;
    // A CRC error is dropped: the driver does not ask for bad frames; a
    // runt too, unless runts are accepted.
    if (flags & 1) return;
    if ((flags & 4) && len < 60 && !(rcr_ & kRcrAr)) return;
    // The earlier frame is completed now rather than at its own time, as rx_hdr_ and rx_hdr_off_
    // have room for just one. Cancelling stops its event from finishing the new frame too early.
    ctx_.clock.cancel(rx_ev_);
    rx_finish();
    std::vector<uint8_t> f(frame, frame + len);
    const uint32_t fcs = ether_fcs(frame, len);
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(fcs >> (8 * i)));
    const uint32_t size = ring_size();
    const uint32_t rp = ((capr_ + 16u) & 0xffff) % size;
    const uint32_t used = (cbr_ + size - rp) % size;
    // Header, frame and FCS, rounded up to 4 bytes: a 61-byte frame takes 4 + 65 = 69, so 72.
    const uint32_t need = (4 + static_cast<uint32_t>(f.size()) + 3) & ~3u;
    // The slack keeps the write pointer from catching up with the read pointer, which would make a
    // full ring look empty.
    if (used + need + kRingSlack > size) {
        ++mpc_;
        raise(kRxOvw);
        return;
    }
    ++rx_taken_;
    uint16_t status = kHdrOk;
    if (std::memcmp(frame, "\xff\xff\xff\xff\xff\xff", 6) == 0) status |= kHdrBar;
    else if (frame[0] & 1) status |= kHdrMar;
    else if (std::memcmp(frame, regs_, 6) == 0) status |= kHdrPam;
    uint32_t length = static_cast<uint32_t>(f.size());
    // Only the reported length is broken; the write pointer still moves by the true size, so later
    // frames land where they should.
    if (listed(opt_.bad_header, rx_taken_)) length = 0x1000;
    const uint8_t moving[4] = {static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8),
                               static_cast<uint8_t>(kHdrMoving), static_cast<uint8_t>(kHdrMoving >> 8)};
    // If either write fails the write pointer stays put, and the next frame overwrites this place.
    if (!ring_put(cbr_, moving, 4) || !ring_put(cbr_ + 4, f.data(), f.size())) return;
    rx_hdr_off_ = cbr_;
    rx_hdr_ = status | length << 16;
    rx_moving_ = true;
    // The pointer moves before the header is final, so the driver can already find the frame and
    // read 0xfff0 as its length.
    cbr_ = (cbr_ + need) % size;
    ctx_.clock.schedule(rx_ev_, ctx_.clock.now() + Clock::ns_to_cycles(kRxDmaNsPerByte * f.size()));
}

}  // namespace emu
