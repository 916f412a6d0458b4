/*
 * Turns register accesses and wire frames into descriptor walks through host memory. Register
 * writes land byte by byte in write8, and bar_write then acts once on the assembled command; a
 * transmit poll starts a chain of clock events in which tx_run handles one descriptor and
 * schedules the next. Receiving has no event of its own: receive() fills one descriptor within the
 * call. Both directions use dma_get and dma_put, whose failure sets dead_ and stops them until a
 * reset, and report through raise(), which drives the interrupt pin from status and mask.
 */
#include "dev/net/rhine.h"

#include <algorithm>
#include <cstring>

#include "dev/net/ether_crc.h"
#include "dev/net/net_backend.h"

namespace emu {

namespace {

constexpr uint16_t kCmdStart = 0x0002, kCmdStop = 0x0004, kCmdRxOn = 0x0008, kCmdTxOn = 0x0010,
                   kCmdTxPoll = 0x0020, kCmdRxPoll = 0x0040, kCmdReset = 0x8000;
constexpr uint16_t kIsrRx = 0x0001, kIsrTx = 0x0002, kIsrTxAbort = 0x0008, kIsrNoBuf = 0x0020,
                   kIsrBusErr = 0x0040, kIsrUnderflow = 0x0200, kIsrLost = 0x0800;
// The chip uses a descriptor only while this bit is set. No status word written back here contains
// it, so each write-back also hands the descriptor to the host.
constexpr uint32_t kOwn = 0x80000000u;
constexpr uint32_t kRxFirst = 0x0100, kRxLast = 0x0200, kRxErr = 0x0001, kRxCrc = 0x02, kRxGiant = 0x10, kRxRunt = 0x20;
constexpr uint32_t kTxErr = 0x8000, kTxAbort = 0x0100, kTxUnderflow = 0x0800, kTxIntr = 0x00800000;

PciFunction::Ids rhine_ids(const Rhine::Options& o) { return pci_nic_ids(0x1106, o.device, o.revision); }

bool listed(const std::vector<uint64_t>& v, uint64_t n) { return std::find(v.begin(), v.end(), n) != v.end(); }

}  // namespace

std::vector<uint16_t> rhine_default_rom(const uint8_t mac[6]) {
    std::vector<uint16_t> w(64, 0);
    // Low byte first: 00:00:5e:00:53:01 becomes the words 0x0000, 0x005e, 0x0153. reload_done()
    // unpacks them the same way.
    for (int i = 0; i < 3; ++i) w[i] = static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8);
    return w;
}

Rhine::Rhine(DeviceContext& ctx, const Options& opt, std::vector<uint16_t>& rom, RhineWire& wire)
    : PciFunction(rhine_ids(opt)), ctx_(ctx), opt_(opt), rom_(rom), wire_(wire) {
    define_bar(0, BarKind::Io, 0x100);
    define_bar(1, BarKind::Mem32, 0x100);
    tx_ev_.fn = tx_event;
    tx_ev_.ctx = this;
    reset_ev_.fn = reset_event;
    reset_ev_.ctx = this;
    reload_ev_.fn = reload_event;
    reload_ev_.ctx = this;
    power_on();
}

Rhine::~Rhine() {
    // The events hold a pointer to this object, so none may stay scheduled past its life.
    ctx_.clock.cancel(tx_ev_);
    ctx_.clock.cancel(reset_ev_);
    ctx_.clock.cancel(reload_ev_);
}

// Power-on: only the self-loading products find their address in place.
void Rhine::reset() {
    PciFunction::reset();
    power_on();
}

// Shared by the constructor and reset(). tx_taken_, rx_seen_ and missed_ are left alone, so the
// frame numbers used by the fault lists run on across resets.
void Rhine::power_on() {
    ctx_.clock.cancel(reset_ev_);
    ctx_.clock.cancel(reload_ev_);
    mac_reset();
    cmd_ = 0;
    resetting_ = false;
    std::fill(std::begin(par_), std::end(par_), 0);
    if (opt_.device == 0x3065 || opt_.device == 0x3106) reload_done();
    eecsr_ = misc1_ = 0;
    // 3 is D3: powered() stays false, and frames stop in both directions, until the host clears
    // bits 0-1 through register 0x83.
    sticky_ = (opt_.d3 && opt_.device != 0x3043) ? 3 : 0;
    mii_ = 0;
    stops_failed_ = 0;
    wire_.mdio(false, false, true);
}

// The part common to power-on and soft reset, and the only place dead_ is cleared. The station
// address, power state and MII pins are not touched, so they survive a soft reset.
void Rhine::mac_reset() {
    ctx_.clock.cancel(tx_ev_);
    isr_ = imr_ = 0;
    rcr_ = tcr_ = bcr0_ = bcr1_ = 0;
    mar_[0] = mar_[1] = 0;
    rx_cur_ = tx_cur_ = 0;
    tx_busy_ = tx_halted_ = dead_ = false;
    update_irq();
}

void Rhine::soft_reset() {
    mac_reset();
    cmd_ = kCmdReset;
    resetting_ = true;
    // With stuck_reset no event is scheduled, and resetting_ stays set until a forced reset
    // through 0x81 or a power-on.
    if (!opt_.stuck_reset) ctx_.clock.schedule(reset_ev_, ctx_.clock.now() + Clock::us_to_cycles(kResetUs));
}

void Rhine::reset_done() {
    resetting_ = false;
    cmd_ &= static_cast<uint16_t>(~kCmdReset);
}

void Rhine::reload_done() {
    // A ROM with fewer than three words leaves the remaining address bytes as they were.
    for (int i = 0; i < 3 && i < static_cast<int>(rom_.size()); ++i) {
        par_[2 * i] = static_cast<uint8_t>(rom_[i]);
        par_[2 * i + 1] = static_cast<uint8_t>(rom_[i] >> 8);
    }
    eecsr_ &= static_cast<uint8_t>(~0x20);
}

// Bits latch in isr_ even while masked; unmasking them later raises the pin at once.
void Rhine::raise(uint16_t bits) {
    isr_ |= bits;
    update_irq();
}

void Rhine::update_irq() { set_intx((isr_ & imr_) != 0); }

// On false, bus_error() has already stopped both engines and cleared tx_busy_, so callers just
// return.
bool Rhine::dma_get(uint32_t a, void* p, size_t n) {
    if (!(command() & pcicfg::kCmdMaster) || !ctx_.pci_dma.dma_read(a, p, n)) {
        bus_error();
        return false;
    }
    return true;
}

bool Rhine::dma_put(uint32_t a, const void* p, size_t n) {
    if (!(command() & pcicfg::kCmdMaster) || !ctx_.pci_dma.dma_write(a, p, n)) {
        bus_error();
        return false;
    }
    return true;
}

// Both engines stop until the chip is reset.
void Rhine::bus_error() {
    set_status_bits(pcicfg::kStatusMasterAbort);
    dead_ = true;
    tx_busy_ = false;
    ctx_.clock.cancel(tx_ev_);
    raise(kIsrBusErr);
}

uint32_t Rhine::bar_read(unsigned, uint32_t off, unsigned size) {
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= uint32_t(read8(off + i)) << (8 * i);
    return v;
}

void Rhine::bar_write(unsigned, uint32_t off, unsigned size, uint32_t v) {
    // The old command is taken before any byte lands, and the command acts only after the last
    // one, so a 16-bit write counts as one change and not two.
    const uint16_t old = cmd_;
    bool cmd = false, isr = false;
    for (unsigned i = 0; i < size; ++i) {
        const uint32_t o = off + i;
        cmd |= o == 0x08 || o == 0x09;
        isr |= o >= 0x0c && o <= 0x0f;
        write8(o, static_cast<uint8_t>(v >> (8 * i)));
    }
    if (cmd) command_written(old);
    if (isr) update_irq();
}

uint8_t Rhine::read8(uint32_t off) {
    auto byte = [](uint32_t v, uint32_t n) { return static_cast<uint8_t>(v >> (8 * n)); };
    if (off < 6) return par_[off];
    switch (off) {
    case 0x06: return rcr_;
    case 0x07: return tcr_;
    case 0x08: case 0x09: return byte(cmd_, off - 0x08);
    case 0x0c: case 0x0d: return byte(isr_, off - 0x0c);
    case 0x0e: case 0x0f: return byte(imr_, off - 0x0e);
    case 0x6e: return bcr0_;
    case 0x6f: return bcr1_;
    case 0x70: {
        // Sampling repeats the pin levels last written. Without direct programming the line reads
        // as 1.
        const bool line = (mii_ & 0x10) ? wire_.mdio(mii_ & 0x01, mii_ & 0x08, mii_ & 0x04) : true;
        return static_cast<uint8_t>((mii_ & ~0x02) | (line ? 0x02 : 0));
    }
    case 0x74: return eecsr_;
    case 0x81: return misc1_;
    case 0x83: return opt_.device == 0x3043 ? 0 : sticky_;
    default: break;
    }
    if (off >= 0x10 && off < 0x18) return byte(mar_[(off - 0x10) / 4], off & 3);
    if (off >= 0x18 && off < 0x1c) return byte(rx_cur_, off & 3);
    if (off >= 0x1c && off < 0x20) return byte(tx_cur_, off & 3);
    return 0;
}

void Rhine::write8(uint32_t off, uint8_t v) {
    auto put = [](uint32_t& r, uint32_t n, uint8_t b) { r = (r & ~(0xffu << (8 * n))) | uint32_t(b) << (8 * n); };
    if (off < 6) {
        par_[off] = v;
        return;
    }
    uint32_t t;
    switch (off) {
    case 0x06: rcr_ = v; return;
    case 0x07: tcr_ = v; return;
    case 0x08: case 0x09:
        t = cmd_;
        put(t, off - 0x08, v);
        cmd_ = static_cast<uint16_t>(t);
        return;
    case 0x0c: isr_ &= static_cast<uint16_t>(~v); return;
    // The shift keeps the low status byte out of it: 0x02 written here clears only 0x0200.
    // bar_write updates the pin after the last byte.
    case 0x0d: isr_ &= static_cast<uint16_t>(~(v << 8)); return;
    case 0x0e: case 0x0f:
        t = imr_;
        put(t, off - 0x0e, v);
        imr_ = static_cast<uint16_t>(t);
        update_irq();
        return;
    case 0x6e: bcr0_ = v; return;
    case 0x6f: bcr1_ = v; return;
    case 0x70:
        mii_ = v & 0x1d;
        if (mii_ & 0x10) wire_.mdio(mii_ & 0x01, mii_ & 0x08, mii_ & 0x04);
        return;
    case 0x74:
        // A second request during a reload does not restart the timer, and the host cannot clear
        // 0x20 itself; only reload_done() or a power-on does.
        if ((v & 0x20) && !(eecsr_ & 0x20)) {
            eecsr_ |= 0x20;
            ctx_.clock.schedule(reload_ev_, ctx_.clock.now() + Clock::us_to_cycles(kReloadUs));
        }
        eecsr_ = static_cast<uint8_t>((eecsr_ & 0x20) | (v & ~0x20));
        return;
    case 0x81:
        // The pending event is cancelled so that it cannot end a later reset early.
        if ((v & 0x40) && resetting_) {
            ctx_.clock.cancel(reset_ev_);
            reset_done();
        }
        misc1_ = v & ~0x40;
        return;
    case 0x83:
        if (opt_.device != 0x3043) sticky_ = v;
        return;
    default: break;
    }
    if (off >= 0x10 && off < 0x18) put(mar_[(off - 0x10) / 4], off & 3, v);
    else if (off >= 0x18 && off < 0x1c) put(rx_cur_, off & 3, v);
    else if (off >= 0x1c && off < 0x20) put(tx_cur_, off & 3, v);
}

void Rhine::command_written(uint16_t old) {
    if (resetting_) {
        // In reset the chip takes no command; a forced reset ends it.
        cmd_ = kCmdReset;
        return;
    }
    if (cmd_ & kCmdReset) {
        soft_reset();
        return;
    }
    uint16_t v = cmd_;
    // Only a newly set bit overrides the other: with 0x0012 in force, writing 0x0016 gives 0x0014.
    // If both are new, stop wins, as it removes start before the next test.
    if ((v & kCmdStop) && !(old & kCmdStop)) v &= static_cast<uint16_t>(~kCmdStart);
    if ((v & kCmdStart) && !(old & kCmdStart)) v &= static_cast<uint16_t>(~kCmdStop);
    const uint16_t dropped = old & static_cast<uint16_t>(~v) & (kCmdRxOn | kCmdTxOn);
    // The refused bits go back into the command, so the host reads the engines as still on. One
    // write counts as one failed stop even if it drops both.
    if (dropped && !wire_.link_up() && stops_failed_ < opt_.stuck_stop) {
        // Without a link the engines never reach a point where they stop.
        ++stops_failed_;
        v |= dropped;
    }
    // The frame in flight has already been handed to the wire; this cancels only the fetch of the
    // next descriptor, and tx_cur_ keeps its place.
    if (!(v & kCmdTxOn) || !(v & kCmdStart)) {
        ctx_.clock.cancel(tx_ev_);
        tx_busy_ = false;
    }
    // Only an off-to-on change ends the halt; writing the bit again while it is on does not.
    if ((v & kCmdTxOn) && !(old & kCmdTxOn)) tx_halted_ = false;
    const bool poll = v & kCmdTxPoll;
    // Stored before kick_tx(), which checks cmd_ for start and transmitter on.
    cmd_ = v & static_cast<uint16_t>(~(kCmdTxPoll | kCmdRxPoll));
    if (poll) kick_tx();
}

void Rhine::kick_tx() {
    // A poll while busy needs no event of its own: the one already scheduled will look at the next
    // descriptor.
    if (tx_busy_ || tx_halted_ || dead_ || !powered()) return;
    if ((cmd_ & (kCmdStart | kCmdTxOn)) != (kCmdStart | kCmdTxOn)) return;
    tx_busy_ = true;
    ctx_.clock.schedule(tx_ev_, ctx_.clock.now());
}

// One descriptor per run; the next runs when the frame has left.
void Rhine::tx_run() {
    uint32_t d[4];
    if (!dma_get(tx_cur_, d, sizeof d)) return;
    // The end of the owned descriptors: the transmitter idles here with tx_cur_ unchanged, and the
    // next poll reads this descriptor again.
    if (!(d[0] & kOwn)) {
        tx_busy_ = false;
        return;
    }
    const uint32_t len = d[1] & 0x7ff;
    std::vector<uint8_t> f(len);
    if (len && !dma_get(d[2], f.data(), len)) return;
    // Counted from 1 when the frame is taken up, so a descriptor retried after an abort gets a new
    // number.
    ++tx_taken_;
    uint32_t st = 0;
    uint16_t why = 0;
    if (listed(opt_.tx_abort, tx_taken_)) {
        st = kTxErr | kTxAbort;
        why = kIsrTxAbort;
    } else if (listed(opt_.tx_underflow, tx_taken_)) {
        st = kTxErr | kTxUnderflow;
        why = kIsrUnderflow;
    }
    if (why) {
        // Nothing usable reached the wire; the transmitter stays on this
        // descriptor until it is turned on again.
        if (!dma_put(tx_cur_, &st, 4)) return;
        tx_busy_ = false;
        tx_halted_ = true;
        raise(why);
        return;
    }
    const uint64_t done = wire_.send(f.data(), f.size());
    // Status goes out before the interrupt is raised, so a handler finds the descriptor already
    // handed back.
    if (!dma_put(tx_cur_, &st, 4)) return;
    tx_cur_ = d[3];
    if (d[1] & kTxIntr) raise(kIsrTx);
    // tx_busy_ stays set until that event runs. The max() keeps the event from being scheduled in
    // the past.
    ctx_.clock.schedule(tx_ev_, std::max(done, ctx_.clock.now()));
}

// Reads six bytes of `dst`; receive() checks the length first. Broadcast depends on its own bit
// alone and never falls through to the hash.
bool Rhine::accepts(const uint8_t* dst) const {
    if (rcr_ & 0x10) return true;
    if (!(dst[0] & 1)) return std::memcmp(dst, par_, 6) == 0;
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (std::memcmp(dst, bcast, 6) == 0) return rcr_ & 0x08;
    if (!(rcr_ & 0x04)) return false;
    // The top 6 bits give 0-63: bit 5 picks the word and the rest the bit, so 37 tests bit 5 of
    // mar_[1].
    const unsigned h = ether_crc32_be(dst, 6) >> 26;
    return (mar_[h >> 5] >> (h & 31)) & 1;
}

void Rhine::receive(const uint8_t* frame, size_t len, uint32_t flags) {
    // Frames for other stations leave here, before they can count as missed.
    if (len < 6 || !accepts(frame)) return;
    if ((cmd_ & (kCmdStart | kCmdRxOn)) != (kCmdStart | kCmdRxOn) || dead_ || resetting_ || !powered()) {
        ++missed_;
        return;
    }
    // Numbers only frames that pass the filter while the receiver runs, including those that then
    // find no descriptor.
    if (listed(opt_.rx_lost, ++rx_seen_)) {
        ++missed_;
        raise(kIsrLost);
        return;
    }
    uint32_t d[4];
    if (!dma_get(rx_cur_, d, sizeof d)) return;
    if (!(d[0] & kOwn)) {
        ++missed_;
        raise(kIsrNoBuf);
        return;
    }
    std::vector<uint8_t> f(frame, frame + len);
    // A CRC error is made real by flipping one bit of the FCS, so the bytes in memory fail a check
    // too.
    const uint32_t fcs = ether_fcs(frame, len) ^ ((flags & kFrameCrcError) ? 1u : 0u);
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(fcs >> (8 * i)));
    const size_t room = d[1] & 0x7ff;
    const size_t n = std::min(room, f.size());
    if (!dma_put(d[2], f.data(), n)) return;
    // `n` is at most 0x7ff, so the length stays within bits 16-26 and cannot reach the owner bit.
    // A 60-byte frame in a large enough buffer gives 0x00400300.
    uint32_t st = static_cast<uint32_t>(n) << 16 | kRxFirst;
    if (n == f.size()) st |= kRxLast;
    // Lengths here include the FCS: 59 bytes from the wire make 63, a runt, and 1514 make 1518,
    // still allowed. A CRC error hides either length mark.
    if (flags & kFrameCrcError) st |= kRxErr | kRxCrc;
    else if (f.size() < 64) st |= kRxErr | kRxRunt;
    else if (f.size() > 1518) st |= kRxErr | kRxGiant;
    // Written after the data, since it gives the buffer to the host.
    if (!dma_put(rx_cur_, &st, 4)) return;
    rx_cur_ = d[3];
    raise(kIsrRx);
}

}  // namespace emu
