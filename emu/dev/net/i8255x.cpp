// The i8255x chip model: SCB, command unit, receive unit, EEPROM and MDI.
#include "dev/net/i8255x.h"

#include <algorithm>
#include <cstring>

namespace emu {

namespace {

constexpr uint8_t kSaCx = 0x80, kSaFr = 0x40, kSaCna = 0x20, kSaRnr = 0x10, kSaMdi = 0x08, kSaSwi = 0x04;
constexpr uint16_t kCbComplete = 0x8000, kCbOk = 0x2000;
// These share values with the status bits above but belong to the command word at offset 2, while
// those go into the status word at offset 0.
constexpr uint16_t kCbEl = 0x8000, kCbS = 0x4000, kCbI = 0x2000;

PciFunction::Ids ids_of(const I8255x::Options& o) {
    PciFunction::Ids ids = pci_nic_ids(0x8086, o.device, o.revision, o.subsys);
    ids.status = 0x0290;  // capabilities list, fast back-to-back, medium DEVSEL
    return ids;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void st16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Ones' complement sum of big-endian words, folded, not complemented.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t s = 0) {
    // The argument s carries in an earlier sum, such as a pseudo-header. An odd last byte counts
    // as the high half of a word. Data that includes its own correct checksum sums to 0xffff,
    // which the receive checks rely on.
    for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
    if (n & 1) s += uint32_t(p[n - 1]) << 8;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return s;
}

// An unfragmented IPv4 datagram filling the frame: its header length and
// protocol, or false.
bool ipv4_whole(const uint8_t* f, size_t n, size_t& hl, uint8_t& proto) {
    // 34 is the Ethernet header plus the shortest IPv4 header.
    if (n < 34 || f[12] != 0x08 || f[13] != 0x00 || (f[14] >> 4) != 4) return false;
    hl = (f[14] & 0xf) * 4u;
    const size_t total = size_t(f[16]) << 8 | f[17];
    // Bytes after the datagram are allowed, since short frames are padded: a total of 40 in a
    // 60-byte frame passes.
    if (hl < 20 || total < hl || total + 14 > n) return false;
    // Rejects the more-fragments flag and a nonzero fragment offset; the don't-fragment bit, 0x40,
    // passes.
    if ((f[20] & 0x3f) || f[21]) return false;
    proto = f[23];
    return true;
}

}  // namespace

std::vector<uint16_t> i8255x_default_eeprom(const uint8_t mac[6], unsigned words, unsigned phy_type,
                                            unsigned phy_addr) {
    std::vector<uint16_t> w(words, 0);
    for (unsigned i = 0; i < 3; ++i) w[i] = static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8);
    w[3] = 0x0003;
    w[6] = static_cast<uint16_t>((phy_type & 0x3f) << 8 | (phy_addr & 0x1f));
    w[10] = 0x0002;  // dynamic standby enabled, as shipped
    uint16_t s = 0;
    for (unsigned i = 0; i + 1 < words; ++i) s = static_cast<uint16_t>(s + w[i]);
    // Makes all the words add up to 0xbaba modulo 65536. If the others sum to 0x1234, this one is
    // 0xa886. The caller must ask for at least 12 words, so that word 10 exists and is not the
    // checksum.
    w[words - 1] = static_cast<uint16_t>(0xbaba - s);
    return w;
}

I8255x::I8255x(DeviceContext& ctx, const Options& opt, std::vector<uint16_t>& rom, unsigned rom_bits,
               I8255xWire& wire)
    : PciFunction(ids_of(opt)), ctx_(ctx), opt_(opt), eeprom_(rom, rom_bits), wire_(wire) {
    define_bar(0, BarKind::Mem32, 0x1000);
    define_bar(1, BarKind::Io, 0x40);
    // Both events need their callback and context before port_reset hands them to the clock.
    scb_ev_.fn = scb_event;
    scb_ev_.ctx = this;
    cu_ev_.fn = cu_event;
    cu_ev_.ctx = this;
    port_reset(false);
}

// The events live inside this object and point back to it, so neither may stay queued once it is
// gone.
I8255x::~I8255x() {
    ctx_.clock.cancel(scb_ev_);
    ctx_.clock.cancel(cu_ev_);
}

void I8255x::reset() {
    PciFunction::reset();
    eeprom_.reset();
    port_reset(false);
}

// Both kinds of reset drop pending work, idle the two units and free a stuck command byte. The
// selective one keeps the base addresses, configuration, address filters, counters and pending
// interrupt causes.
void I8255x::port_reset(bool selective) {
    ctx_.clock.cancel(scb_ev_);
    ctx_.clock.cancel(cu_ev_);
    cu_ = CuIdle;
    ru_ = RuIdle;
    cmd_ = 0;
    stuck_ = false;
    if (!selective) {
        statack_ = 0;
        intctl_ = 0x01;  // the line is masked after reset
        gp_ = cu_base_ = ru_base_ = dump_addr_ = 0;
        mdi_ = 0x10000000;
        config_.fill(0);
        std::memset(ia_, 0, sizeof ia_);
        mc_.clear();
        ucode_.clear();
        std::fill(std::begin(counters_), std::end(counters_), 0);
    }
    // Needed for the selective reset as well, where causes kept in statack_ may still hold the
    // line.
    update_irq();
}

void I8255x::update_irq() { set_intx(statack_ && !(intctl_ & 0x01)); }

void I8255x::raise(uint8_t bits) {
    statack_ |= bits;
    update_irq();
}

uint8_t I8255x::reg8(unsigned off) {
    switch (off) {
    case 0: return static_cast<uint8_t>(cu_ << 6 | ru_ << 2);
    case 1: return statack_;
    // Nonzero until scb_take has picked the command up, so software can poll it for zero before
    // issuing the next one.
    case 2: return cmd_;
    case 3: return intctl_;
    case 4: case 5: case 6: case 7: return static_cast<uint8_t>(gp_ >> (8 * (off - 4)));
    case 14: case 15: {
        uint16_t v = static_cast<uint16_t>(eectl_ & 0x7);
        if (eeprom_.data_out()) v |= 0x8;
        return static_cast<uint8_t>(off == 14 ? v : v >> 8);
    }
    case 16: case 17: case 18: case 19: {
        uint32_t v = mdi_;
        // The result is already in mdi_; hiding the ready bit until the deadline gives the access
        // its duration.
        if (ctx_.clock.now() < mdi_until_) v &= ~0x10000000u;
        return static_cast<uint8_t>(v >> (8 * (off - 16)));
    }
    default: return 0;
    }
}

uint32_t I8255x::bar_read(unsigned, uint32_t off, unsigned size) {
    uint32_t v = 0;
    // Offsets wrap at 64 bytes, so the registers repeat throughout the 4 KB memory window.
    for (unsigned i = 0; i < size; ++i) v |= uint32_t(reg8((off + i) & 0x3f)) << (8 * i);
    return v;
}

void I8255x::bar_write(unsigned, uint32_t off, unsigned size, uint32_t v) {
    off &= 0x3f;
    if (off == 8 && size == 4) {
        // The port register acts on the whole word.
        if ((v & 0xf) == 0) port_reset(false);
        else if ((v & 0xf) == 2) port_reset(true);
        return;
    }
    if (off == 16 && size == 4) {
        // For example 0x08210000 is a read (op 2) of register 1 on PHY 1.
        const unsigned op = (v >> 26) & 3, phy = (v >> 21) & 0x1f, reg = (v >> 16) & 0x1f;
        uint32_t data = v & 0xffff;
        if (op == 1) wire_.phy_write(phy, reg, static_cast<uint16_t>(data));
        else if (op == 2) data = wire_.phy_read(phy, reg);
        mdi_ = (v & 0x2fff0000u) | data | 0x10000000u;
        mdi_until_ = ctx_.clock.now() + Clock::us_to_cycles(kMdiUs);
        if (v & 0x20000000u) raise(kSaMdi);  // done is seen at once by a model without MDI interrupts pending
        return;
    }
    // Byte lanes in order: a 16-bit write at 2 sets the command after the
    // interrupt-control byte would in hardware; the command goes last.
    for (int i = static_cast<int>(size) - 1; i >= 0; --i) write8(off + i, static_cast<uint8_t>(v >> (8 * i)));
}

void I8255x::write8(unsigned off, uint8_t v) {
    switch (off) {
    case 1:
        // Writing 1s acknowledges causes. With 0x60 pending, writing 0x40 leaves 0x20, and the
        // line stays asserted.
        statack_ &= static_cast<uint8_t>(~v);
        update_irq();
        break;
    case 2:
        // A zero byte is no command and leaves one that is still pending alone.
        if (!v) break;
        ++cmds_;
        cmd_ = v;
        if (opt_.scb_stuck_mask && (v & opt_.scb_stuck_mask) == opt_.scb_stuck_kind) ++kind_cmds_;
        // scb_stuck picks the Nth command, or the Nth command matching scb_stuck_kind when a mask
        // is given. cmd_ then stays nonzero, which is how software sees the hang.
        if (stuck_ || (opt_.scb_stuck && (opt_.scb_stuck_mask ? kind_cmds_ : cmds_) == opt_.scb_stuck)) {
            stuck_ = true;  // never taken until a port reset
            break;
        }
        // The command runs later and reads gp_ at that point, so the general pointer must not
        // change until the command byte reads 0.
        ctx_.clock.schedule(scb_ev_, ctx_.clock.now() + Clock::us_to_cycles(kScbUs));
        break;
    case 3:
        // Bit 0x02 is a trigger: it raises the software interrupt and is not stored.
        intctl_ = static_cast<uint8_t>(v & ~0x02);
        if (v & 0x02) statack_ |= kSaSwi;
        update_irq();
        break;
    case 4: case 5: case 6: case 7: {
        const unsigned s = 8 * (off - 4);
        gp_ = (gp_ & ~(0xffu << s)) | uint32_t(v) << s;
        break;
    }
    case 14: {
        eectl_ = v & 0x7;
        // The pins go in as chip select, clock and data in, an order that differs from their bit
        // order in the register.
        eeprom_.set_pins((v & 0x2) != 0, (v & 0x1) != 0, (v & 0x4) != 0);
        break;
    }
    default: break;
    }
}

void I8255x::scb_take() {
    // One byte carries two commands, the upper nibble for the command unit and the low three bits
    // for the receive unit. The command unit's part runs first, and both use the same gp_.
    const uint8_t c = cmd_;
    cmd_ = 0;
    switch (c >> 4) {
    case 1:
        cu_cur_ = cu_base_ + gp_;
        cu_ = CuActive;
        ctx_.clock.schedule(cu_ev_, ctx_.clock.now() + Clock::us_to_cycles(kCbUs));
        break;
    case 2:
        if (cu_ == CuSuspended) {
            bool ok = true;
            // The link is fetched again because software may have changed it while the unit was
            // suspended. cu_cur_ still points at the block that suspended, so work goes on at the
            // one after it.
            const uint32_t link = get32(cu_cur_ + 4, ok);
            if (!ok) break;
            cu_cur_ = cu_base_ + link;
            cu_ = CuActive;
            ctx_.clock.schedule(cu_ev_, ctx_.clock.now() + Clock::us_to_cycles(kCbUs));
        }
        break;
    case 4: dump_addr_ = gp_; break;
    case 5: dump(false); break;
    case 6: cu_base_ = gp_; break;
    case 7: dump(true); break;
    default: break;
    }
    switch (c & 0x7) {
    case 1:
        // Starting touches no host memory; the descriptor is fetched when a frame arrives.
        ru_cur_ = ru_base_ + gp_;
        ru_ = RuReady;
        break;
    case 2:
        if (ru_ == RuSuspended) ru_ = RuReady;
        break;
    case 4: ru_ = RuIdle; break;
    case 6: ru_base_ = gp_; break;
    default: break;
    }
}

// A failure sets the PCI status bit and nothing more. What it means for the unit is left to the
// caller.
bool I8255x::dma_get(uint32_t a, void* p, size_t n) {
    if (!(command() & pcicfg::kCmdMaster) || !ctx_.pci_dma.dma_read(a, p, n)) {
        set_status_bits(pcicfg::kStatusMasterAbort);
        return false;
    }
    return true;
}

bool I8255x::dma_put(uint32_t a, const void* p, size_t n) {
    if (!(command() & pcicfg::kCmdMaster) || !ctx_.pci_dma.dma_write(a, p, n)) {
        set_status_bits(pcicfg::kStatusMasterAbort);
        return false;
    }
    return true;
}

uint32_t I8255x::get32(uint32_t a, bool& ok) {
    uint8_t b[4] = {};
    ok = dma_get(a, b, 4);
    return le32(b);
}

void I8255x::dump(bool reset_counters) {
    // Extended statistics (configure byte 6 bit 5 clear) add the flow-control
    // counters at 64 and 68; the done word follows the counters.
    const bool ext = config_[6] && !(config_[6] & 0x20);
    const unsigned n = ext ? 19 : 16;
    // Large enough for the longer layout: 19 counters take 76 bytes and the done word 4.
    uint8_t buf[80] = {};
    for (unsigned i = 0; i < n; ++i) {
        const uint32_t c = counters_[i];
        std::memcpy(buf + 4 * i, &c, 4);  // little-endian host, as the bus
    }
    st16(buf + 4 * n, reset_counters ? 0xa007 : 0xa005);
    // Counters and done word travel in one transfer. The counters are cleared afterwards, so the
    // host gets the old values.
    dma_put(dump_addr_, buf, 4 * n + 4);
    if (reset_counters) std::fill(std::begin(counters_), std::end(counters_), 0);
}

// Runs one block per event: fetch the header, act, write the status, then stop, suspend or follow
// the link. The link and the command flags come from the header as first fetched, so changing them
// in memory during the step has no effect.
void I8255x::cu_step() {
    if (cu_ != CuActive) return;
    uint8_t h[8];
    if (!dma_get(cu_cur_, h, 8)) {
        cu_ = CuIdle;
        raise(kSaCna);
        return;
    }
    const uint16_t cmd = le16(h + 2);
    const uint32_t link = le32(h + 4);
    // The earliest time for the next block. A transmit moves it back to when its frame has left,
    // which paces the queue at the speed of the wire.
    uint64_t next = ctx_.clock.now() + Clock::us_to_cycles(kCbUs);
    bool ok = true;
    switch (cmd & 0x7) {
    case 0: break;
    case 1:
        // Commands 1 and 9 share their low three bits. Bit 3 marks the offload transmit on models
        // that have it; anything else here loads the station address.
        if ((cmd & 0xf) == 9 && offload_gen()) {
            ok = transmit(cu_cur_, cmd);
            next = std::max(next, tx_done_);
        } else {
            ok = dma_get(cu_cur_ + 8, ia_, 6);
        }
        break;
    case 2: {
        uint8_t c[32];
        if (!(ok = dma_get(cu_cur_ + 8, c, 32))) break;
        // The first byte gives the length, held to 8 to 32. With 22, bytes 0 to 21 are replaced
        // and the rest keep their earlier values.
        const unsigned n = std::clamp<unsigned>(c[0] & 0x3f, 8, 32);
        std::memcpy(config_.data(), c, n);
        break;
    }
    case 3: {
        uint8_t cnt[2];
        if (!(ok = dma_get(cu_cur_ + 8, cnt, 2))) break;
        // The count is in bytes, so 18 means three addresses. The list replaces the old one, and a
        // count of 0 empties it.
        const unsigned n = (le16(cnt) & 0x3fff) / 6;
        mc_.assign(n, {});
        for (unsigned i = 0; i < n && ok; ++i) ok = dma_get(cu_cur_ + 10 + 6 * i, mc_[i].data(), 6);
        break;
    }
    case 4:
        ok = transmit(cu_cur_, cmd);
        next = std::max(next, tx_done_);
        break;
    case 5: {
        ucode_.assign(192, 0);
        std::vector<uint8_t> b(192 * 4);
        if (!(ok = dma_get(cu_cur_ + 8, b.data(), b.size()))) break;
        for (unsigned i = 0; i < 192; ++i) ucode_[i] = le32(&b[4 * i]);
        break;
    }
    case 6: dump(false); break;
    // An unknown command is still marked complete, but without the OK bit, and the list goes on.
    default: ok = false; break;
    }
    uint8_t st[2];
    // Complete is set on failure too, so software waiting for the block does not hang. The write
    // comes before the interrupts that announce it.
    st16(st, static_cast<uint16_t>(kCbComplete | (ok ? kCbOk : 0)));
    dma_put(cu_cur_, st, 2);
    if (cmd & kCbI) raise(kSaCx);
    // End of list is tested before suspend, so a block with both bits leaves the unit idle, where
    // a resume has no effect.
    if (cmd & kCbEl) {
        cu_ = CuIdle;
        raise(kSaCna);
        return;
    }
    if (cmd & kCbS) {
        cu_ = CuSuspended;
        raise(kSaCna);
        return;
    }
    cu_cur_ = cu_base_ + link;
    ctx_.clock.schedule(cu_ev_, next);
}

// Collects the frame from host memory, applies the offloads, pads and sends it. Returns false when
// a host read fails, before anything is sent; a frame no link carried still returns true and is
// merely counted.
bool I8255x::transmit(uint32_t cb, uint16_t cmd) {
    uint8_t t[8];
    if (!dma_get(cb + 8, t, 8)) return false;
    const uint32_t tbd = le32(t);
    const unsigned count = le16(t + 4) & 0x3fff, ntbd = t[7];
    std::vector<uint8_t> f;
    uint8_t ipcb[8] = {};
    const bool ipcb_on = (cmd & 0xf) == 9;
    if (ipcb_on && !dma_get(cb + 16, ipcb, 8)) return false;
    if (!(cmd & 0x8)) {
        // Simplified: the data follows the block.
        f.resize(count);
        if (count && !dma_get(cb + 16, f.data(), count)) return false;
    } else {
        // Extended blocks (configure byte 6 bit 4 clear) and the offload
        // block carry descriptors inline ahead of the array.
        unsigned inline_n = 0;
        uint32_t inline_at = cb + 16;
        if (ipcb_on) inline_n = 1, inline_at = cb + 24;
        else if (config_[6] && !(config_[6] & 0x10)) inline_n = 2;
        for (unsigned i = 0; i < ntbd; ++i) {
            // In an offload block descriptor 0 sits at cb + 24 and descriptor 1 is the first of
            // the array. With two inline, descriptors 0 and 1 are at cb + 16 and cb + 24, and
            // descriptor 2 starts the array.
            const uint32_t d = i < inline_n ? inline_at + 8 * i : tbd + 8 * (i - inline_n);
            uint8_t b[8];
            if (!dma_get(d, b, 8)) return false;
            const uint32_t addr = le32(b), len = le32(b + 4) & 0x7fff;
            const size_t at = f.size();
            f.resize(at + len);
            if (len && !dma_get(addr, f.data() + at, len)) return false;
        }
        if (count) {
            const size_t at = f.size();
            f.resize(at + count);
            if (!dma_get(cb + 16, f.data() + at, count)) return false;
        }
    }
    if (ipcb_on) {
        size_t hl;
        uint8_t proto;
        if ((ipcb[3] & 1) && ipv4_whole(f.data(), f.size(), hl, proto)) {
            uint8_t* ip = f.data() + 14;
            if (ipcb[2] & 0x10) {
                // The field has to be zero while the sum is taken, or its old content would end up
                // in the result.
                ip[10] = ip[11] = 0;
                const uint16_t c = static_cast<uint16_t>(~sum16(ip, hl));
                ip[10] = static_cast<uint8_t>(c >> 8);
                ip[11] = static_cast<uint8_t>(c);
            }
            const size_t total = size_t(ip[2]) << 8 | ip[3];
            // Where the checksum sits within a TCP (16) or UDP (6) header; 0 means neither. The
            // next test makes sure the field lies inside the datagram before it is written.
            const size_t off = proto == 6 ? 16 : proto == 17 ? 6 : 0;
            if ((ipcb[2] & 0x20) && off && total >= hl + off + 2) {
                uint8_t* l4 = ip + hl;
                const size_t l4len = total - hl;
                l4[off] = l4[off + 1] = 0;
                // The pseudo-header: both IP addresses, then the protocol and the length of the
                // transport part.
                uint32_t s = sum16(ip + 12, 8);
                s += proto + static_cast<uint32_t>(l4len);
                uint16_t c = static_cast<uint16_t>(~sum16(l4, l4len, s));
                // In UDP a zero checksum means none was computed, so a result of zero is sent as
                // 0xffff.
                if (proto == 17 && c == 0) c = 0xffff;
                l4[off] = static_cast<uint8_t>(c >> 8);
                l4[off + 1] = static_cast<uint8_t>(c);
            }
        }
        // The tag goes in after the checksums, whose offsets assume an untagged header. It follows
        // the two addresses, and its value is copied high byte first.
        if ((ipcb[3] & 2) && f.size() >= 12) {
            const uint8_t tag[4] = {0x81, 0x00, ipcb[4], ipcb[5]};
            f.insert(f.begin() + 12, tag, tag + 4);
        }
    }
    // 60 bytes is the Ethernet minimum without the FCS. Padding comes last, so an inserted tag
    // counts towards it.
    if (f.size() < 60) f.resize(60, 0);
    bool carried = true;
    // cu_step reads tx_done_ after the call to time the next block.
    tx_done_ = wire_.send(f.data(), f.size(), carried);
    ++tx_frames_;
    ++counters_[0];
    if (!carried) ++counters_[4];  // lost carrier sense
    return true;
}

bool I8255x::accepts(const uint8_t* dst) const {
    if (config_[15] & 0x01) return true;  // promiscuous
    if (!(dst[0] & 1)) return std::memcmp(dst, ia_, 6) == 0;
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // The bit disables broadcast, so a cleared configuration accepts it.
    if (std::memcmp(dst, bcast, 6) == 0) return !(config_[15] & 0x02);
    if (config_[21] & 0x08) return true;  // all multicast
    // Addresses are compared in full, without a hash, so no other group gets through here.
    for (const auto& m : mc_)
        if (std::memcmp(dst, m.data(), 6) == 0) return true;
    return false;
}

bool I8255x::receive(const uint8_t* frame, size_t len, uint32_t flags) {
    if (len < 14 || !accepts(frame)) return false;
    // A runt is discarded, and counted, when the configuration says so
    // (byte 7 bit 0); kept, it is marked too short.
    // A frame over 1514 bytes (1518 with the FCS the model leaves off) is
    // refused unless the configuration takes long frames (byte 18 bit 3)
    // or keeps bad ones (byte 6 bit 7).
    if (len > 1514 && !(config_[18] & 0x08) && !(config_[6] & 0x80)) return false;
    const bool runt = (flags & 4) && len < 60;
    if (runt && (config_[7] & 0x01)) {
        ++counters_[15];
        return false;
    }
    // Covers an idle, suspended or exhausted receive unit. The frame is counted and lost; it is
    // not held for a later start.
    if (ru_ != RuReady) {
        ++counters_[12];  // no resources
        return false;
    }
    std::vector<uint8_t> f(frame, frame + len);
    const bool ext = offload_gen() && (config_[7] & 0x20);
    const unsigned dsz = ext ? 32 : 16;
    uint16_t status = runt ? kCbComplete | 0x0080 : kCbComplete | kCbOk;
    uint8_t ext_area[16] = {};
    // The tag moves to the descriptor's extra area and its four bytes leave the frame. This has to
    // come before ipv4_whole, which expects the IP type at offset 12.
    if (ext && (config_[22] & 0x02) && f.size() >= 18 && f[12] == 0x81 && f[13] == 0x00) {
        status |= 0x1000;
        ext_area[0] = f[14];
        ext_area[1] = f[15];
        f.erase(f.begin() + 12, f.begin() + 16);
    }
    size_t hl;
    uint8_t proto;
    const bool ip = ipv4_whole(f.data(), f.size(), hl, proto);
    if (ext) {
        status |= 0x0008;
        if (ip) {
            // 0x01 and 0x10 say that the IP and the transport checksum were looked at, 0x02 and
            // 0x20 that they were right. An intact TCP segment gives 0x33.
            uint8_t cs = 0x01;
            if (sum16(f.data() + 14, hl) == 0xffff) cs |= 0x02;
            const size_t total = size_t(f[16]) << 8 | f[17];
            if ((proto == 6 || proto == 17) && total > hl) {
                const uint8_t* l4 = f.data() + 14 + hl;
                // A UDP checksum of zero means the sender left it out, so neither transport bit is
                // set.
                const bool udp0 = proto == 17 && total >= hl + 8 && l4[6] == 0 && l4[7] == 0;
                if (!udp0) {
                    cs |= 0x10;
                    uint32_t s = sum16(f.data() + 26, 8);
                    s += proto + static_cast<uint32_t>(total - hl);
                    if (sum16(l4, total - hl, s) == 0xffff) cs |= 0x20;
                }
            }
            ext_area[6] = cs;
        }
    }
    if (trailer_gen() && (config_[9] & 0x01)) {
        // The sum of everything after the IP header (or after the Ethernet
        // header when there is none), big-endian after the frame.
        const size_t from = ip ? 14 + hl : 14;
        const uint16_t s = static_cast<uint16_t>(sum16(f.data() + from, f.size() - from));
        f.push_back(static_cast<uint8_t>(s >> 8));
        f.push_back(static_cast<uint8_t>(s));
    }
    uint8_t d[16];
    // Without a descriptor there is nowhere to report the frame, so the unit goes idle and says so
    // by interrupt.
    if (!dma_get(ru_cur_, d, 16)) {
        ru_ = RuIdle;
        raise(kSaRnr);
        return false;
    }
    const uint16_t ctl = le16(d + 2);
    const uint32_t link = le32(d + 4);
    const unsigned size = le16(d + 14) & 0x3fff;
    size_t n = f.size();
    if (n > size) {
        // With room for 1000 bytes, a plain 1514-byte frame stores 1000 and its status goes from
        // 0xa000 to 0x8200. A trailing checksum counts in the size and is cut first.
        n = size;
        status = static_cast<uint16_t>((status & ~kCbOk) | 0x0200);  // no room: a short buffer error
    }
    // The order matters: data, extra area and count go out before the status, whose complete bit
    // tells the host that the rest is there.
    if (!dma_put(ru_cur_ + dsz, f.data(), n)) return false;
    if (ext) dma_put(ru_cur_ + 16, ext_area, sizeof ext_area);
    uint8_t w[2];
    // The two top bits mark the count as filled in; 60 bytes give 0xc03c.
    st16(w, static_cast<uint16_t>(n | 0xc000));
    dma_put(ru_cur_ + 12, w, 2);
    st16(w, status);
    dma_put(ru_cur_, w, 2);
    ++rx_frames_;
    ++counters_[9];
    raise(kSaFr);
    // On the last descriptor the frame is still delivered and reported first. Later frames are
    // then counted as lost until software starts the unit again.
    if (ctl & kCbEl) {
        ru_ = RuNoRes;
        raise(kSaRnr);
    } else if (ctl & kCbS) {
        ru_ = RuSuspended;
        raise(kSaRnr);
    } else {
        // Links are offsets from ru_base_, like the pointer given to the start command.
        ru_cur_ = ru_base_ + link;
    }
    return true;
}

}  // namespace emu
