/*
 * Register accesses from the guest come in through bar_read and bar_write, and most accepted
 * writes end in kick, which puts step on the clock. step gathers one command's descriptors from
 * four rings in guest memory, fetches command and source, has process do the work on host buffers,
 * then writes output, result and descriptors back and queues itself again. Ring positions move
 * only once all of that has succeeded, so a command still short of a descriptor is simply tried
 * again from its start. Keys, IVs and ARC4 streams live in sessions_ between commands. Status bits
 * are gathered first and reach the interrupt line through update_irq.
 */
#include "dev/crypto/hifn.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emu {

namespace {

constexpr uint32_t kValid = 0x80000000, kJump = 0x40000000, kLast = 0x20000000, kNoIntr = 0x02000000;
// Per-ring bits, shifted by 8 x the ring's number.
constexpr uint32_t kREnable = 0x80, kRDisable = 0x40, kRAbort = 0x20, kRDone = 0x10, kRLast = 0x08,
                   kRWaiting = 0x04, kROverflow = 0x02;
constexpr uint32_t kStatusIllegalWrite = 0x200, kStatusIllegalRead = 0x100, kStatusPk = 0x2, kStatusUnit = 0x1;
constexpr uint32_t kUnitDstOverrun = 0x200;
constexpr uint32_t kCfgDram = 0x10, kCfgShowLevel = 0x20;
// Four jumps and then a real descriptor are accepted; a fifth jump in a row makes take fail and
// the ring abort.
constexpr unsigned kMaxHops = 4;       // jump descriptors in a row
constexpr unsigned kMaxChain = 1024;   // descriptors of one packet
// The longest command process reads is 348 bytes: three 8-byte headers, a 64-byte MAC key and 260
// bytes of ARC4 key.
constexpr uint32_t kMaxCommand = 1024; // bytes of a command buffer read

// Base command masks.
constexpr uint16_t kBaseMac = 0x0400, kBaseCipher = 0x0800, kBaseDecode = 0x2000, kBaseRam = 0x4000;
// MAC masks.
constexpr uint16_t kMacMd5 = 0x0001, kMacPlain = 0x0008, kMacTrunc = 0x0010, kMacResult = 0x0020,
                   kMacNewKey = 0x0800;
// Cipher masks.
constexpr uint16_t kCipherCbc = 0x0008, kCipherAes192 = 0x0200, kCipherAes256 = 0x0400, kCipherNewKey = 0x0800,
                   kCipherNewIv = 0x1000;
// The longest digest, 20 bytes at offset 12, ends at 32 and so fits the 40-byte result.
constexpr size_t kResultBytes = 40, kResultMac = 12, kArc4KeyBytes = 256;

// Reads past the end give 0, so a command buffer cut short acts as if padded with zeros instead of
// reading out of bounds.
uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
    return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | b[at + 1] << 8) : 0;
}

}  // namespace

Hifn::Ids Hifn::ids(const Options& o) {
    Ids i;
    i.vendor = 0x13a3;
    static constexpr uint16_t kProducts[] = {0x0005, 0x0007, 0x0012, 0x0020, 0x001d};
    // Indexed by Model, as are kFlags and kNames below: a new model needs an entry at the same
    // place in all three.
    i.device = kProducts[static_cast<unsigned>(o.model)];
    // A non-zero vendor replaces both numbers, so the device option has no effect without it.
    if (o.vendor) i.vendor = o.vendor, i.device = o.device;
    i.revision = o.revision;
    i.class_code = 0x108000;  // encryption controller, other
    i.int_pin = 1;
    return i;
}

Hifn::Hifn(DeviceContext& ctx, const Options& o) : PciFunction(ids(o)), ctx_(ctx), o_(o) {
    // The values are the kFlag bits of the header: 0x17, for example, is RNG, public key, AES and
    // 795x.
    static constexpr uint32_t kFlags[] = {0, 0x69, 0x03, 0x17, 0x17};
    flags_ = kFlags[static_cast<unsigned>(o.model)];
    if (flags_ & kFlag795x) o_.dram = true;
    define_bar(0, BarKind::Mem32, 0x1000);
    define_bar(1, BarKind::Mem32, 0x1000);
    // Retry and ready time-outs, at their power-on values.
    set_writable(0x40, 4, 0xffffffff);
    put32(0x40, 0x00008080);
    step_ev_.fn = step_cb;
    step_ev_.ctx = this;
    // The RAM gets its size here, before power_on, which only fills what is already allocated.
    ram_.assign(ram_bytes(), 0);
    power_on();
}

// The queued event holds a pointer to this object, so it must be off the clock before the object
// goes.
Hifn::~Hifn() { ctx_.clock.cancel(step_ev_); }

uint32_t Hifn::ram_bytes() const {
    if (flags_ & kFlag795x) return 32768;
    return o_.dram ? 256u << 10 : o_.sram_kb << 10;
}

void Hifn::reset() {
    power_on();
    PciFunction::reset();
}

// The statistics and taken_ are left alone, so they count across resets. The ring bases do go back
// to 0 here, unlike in dma_reset.
void Hifn::power_on() {
    ctx_.clock.cancel(step_ev_);
    step_queued_ = false;
    unit_ctrl_ = unit_isr_ = unit_cfg_ = unit_ier_ = fifo_cfg_ = 0;
    unit_ready_at_ = 0;
    for (Ring& r : rings_) r = Ring{};
    status_ = dma_ier_ = pll_ = ctrl7811_ = 0;
    // Both reset bits are set, so the chip starts out of reset and a first write of 0x7 starts no
    // ready delay.
    dma_cfg_ = 0x7;
    cram_ready_at_ = pk_ready_at_ = 0;
    pk_status_ = pk_ier_ = 0;
    aborted_ = stalled_ = false;
    poll_us_ = kPollUs;
    rng_enable_ = rng_cfg_ = rng_status_ = rng795_cfg_ = 0;
    // Reseeding makes the random words after each reset repeat the same sequence.
    rng_state_ = o_.rng_seed;
    rng_avail_ = 0;
    rng_last_ = ctx_.clock.now();
    std::fill(ram_.begin(), ram_.end(), 0);
    sessions_.clear();
    last_write_valid_ = false;
}

// The gate for both reads and writes: a new register needs its offset here as well as a case in
// bar_read or bar_write. The 7811 has the RNG flag too but uses 0x60 to 0x6c, hence its exclusion
// from 0x314 and 0x318.
bool Hifn::has(unsigned bar, uint32_t off) const {
    if (bar == 0) return off == 0x04 || off == 0x08 || off == 0x0c || off == 0x10 || off == 0x14 || off == 0x1c;
    switch (off) {
    case 0x0c: case 0x1c: case 0x2c: case 0x3c: case 0x40: case 0x44: case 0x48: case 0x98: return true;
    case 0x4c: return flags_ & kFlag795x;
    case 0x60: case 0x64: case 0x68: case 0x6c: case 0x94: return flags_ & kFlag7811;
    case 0x204: case 0x30c: case 0x310: return flags_ & kFlagPk;
    case 0x314: case 0x318: return (flags_ & kFlagRng) && !(flags_ & kFlag7811);
    default: return false;
    }
}

// status_ holds just the latched bits. Ring enables and the unit and public-key bits are worked
// out at each call, so those two drop when their own status or enable is cleared, not by a write
// to 0x40.
uint32_t Hifn::dma_status() const {
    uint32_t s = status_;
    for (unsigned r = 0; r < 4; ++r)
        if (rings_[r].enabled) s |= kREnable << (8 * r);
    if (unit_isr_ & unit_ier_) s |= kStatusUnit;
    if ((pk_status_ & 1) && (pk_ier_ & 1)) s |= kStatusPk;
    return s;
}

void Hifn::update_irq() {
    // Enable bits share the status layout; only status bits raise INTA.
    uint32_t enables = 0;
    for (unsigned r = 0; r < 4; ++r) enables |= kREnable << (8 * r);
    // The level is computed afresh, so the line also falls here once the last enabled status bit
    // has gone. Any code that changes a status or enable must call this afterwards.
    set_intx((dma_status() & ~enables & dma_ier_) != 0);
}

uint32_t Hifn::rng_next() {
    // splitmix64: reproducible from rng-seed.
    uint64_t z = (rng_state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<uint32_t>(z ^ (z >> 31));
}

// Words are credited when someone looks, not by a timer. After 2.5 us at one word a microsecond,
// two are added and rng_last_ moves on by 2 us, so the half left over counts next time. Words
// beyond 16 are dropped.
void Hifn::rng_refill() {
    const uint64_t now = ctx_.clock.now(), per = Clock::us_to_cycles(kRngWordUs);
    if (rng_enable_ & 1) {
        rng_avail_ = std::min<uint64_t>(16, rng_avail_ + (now - rng_last_) / per);
        rng_last_ += (now - rng_last_) / per * per;
    } else {
        rng_avail_ = 0;
        rng_last_ = now;
    }
}

// With 128 KiB of RAM, address 0x20000 lands on byte 0 again. The modulo needs a non-empty RAM, so
// sram_kb must not be 0 on an SRAM chip.
uint8_t& Hifn::ram_at(uint32_t addr) { return ram_[addr % ram_.size()]; }

uint32_t Hifn::bar_read(unsigned bar, uint32_t off, unsigned size) {
    last_write_valid_ = false;  // any read ends a burst
    if (size != 4 || !has(bar, off)) {
        if (flags_ & kFlag7811) {
            status_ |= kStatusIllegalRead;
            update_irq();
        }
        return 0;
    }
    const uint64_t now = ctx_.clock.now();
    if (bar == 0) {
        switch (off) {
        // Bit 0 is not stored but follows from the clock, so the reset ends without an event of
        // its own.
        case 0x04: return (unit_ctrl_ & ~1u) | (now < unit_ready_at_ ? 1u : 0u);
        case 0x08: return unit_isr_;
        case 0x0c: return unit_cfg_ & ~0xe000u;  // DRAM size code 0: 256 KiB
        case 0x10: return unit_ier_;
        // Level 0x11 reads as 0x1100.
        case 0x14: return (unit_cfg_ & kCfgShowLevel) ? uint32_t{o_.level} << 8 : 0;
        case 0x1c: return fifo_cfg_;
        }
        return 0;
    }
    switch (off) {
    case 0x0c: return rings_[kCmd].base;
    case 0x1c: return rings_[kSrc].base;
    case 0x2c: return rings_[kRes].base;
    case 0x3c: return rings_[kDst].base;
    case 0x40: return dma_status();
    case 0x44: return dma_ier_;
    case 0x48: return dma_cfg_;
    case 0x4c: return pll_;
    case 0x60: return rng_enable_;
    case 0x64: return rng_cfg_;
    case 0x68: {
        rng_refill();
        if (!(rng_enable_ & 1) || rng_avail_ == 0) {
            // The underflow bit stays until the guest writes it back as 1 or disables the
            // generator.
            if (rng_enable_ & 1) rng_status_ |= 0x1000;
            return 0;
        }
        --rng_avail_;
        return rng_next();
    }
    case 0x6c:
        rng_refill();
        return rng_status_ | (rng_avail_ >= 2 ? 0x4000u : 0u);
    case 0x94: return (ctrl7811_ & ~0x4000u) | (now >= cram_ready_at_ ? 0x4000u : 0u);
    case 0x98: return o_.revision;
    case 0x204: return now < pk_ready_at_ ? 1u : 0u;
    case 0x30c: return pk_status_;
    case 0x310: return pk_ier_;
    case 0x314: return rng795_cfg_;
    // Unlike 0x68, this register has no stock to run out of: while enabled, each read yields the
    // next word.
    case 0x318: return (rng795_cfg_ & 1) ? rng_next() : 0;
    }
    return 0;
}

void Hifn::note_write(unsigned bar, uint32_t off) {
    if (!(flags_ & kFlagNoBurst)) return;
    if (bar == 1 && off == 0x98) {
        // The work-around's own write: the burst is broken here.
        last_write_valid_ = false;
        return;
    }
    // Writes to 0x0c, 0x10 and 0x14 of one window in a row count as two violations, one for each
    // step of 4. bar_write calls this before its own checks, so rejected writes take part too.
    if (last_write_valid_ && last_bar_ == bar && off == last_off_ + 4) ++burst_violations_;
    last_write_valid_ = true;
    last_bar_ = bar;
    last_off_ = off;
}

// Each ring goes back to its base, which is kept, but must be enabled again. Cancelling the event
// keeps a step queued before the reset from running after it, and clearing aborted_ and stalled_
// lets kick work again.
void Hifn::dma_reset(bool unit_too) {
    ctx_.clock.cancel(step_ev_);
    step_queued_ = false;
    for (Ring& r : rings_) {
        r.enabled = false;
        r.pos = r.base;
    }
    status_ = 0;
    aborted_ = stalled_ = false;
    if (unit_too) {
        sessions_.clear();
        unit_isr_ = 0;
    }
}

void Hifn::bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) {
    note_write(bar, off);
    if (size != 4 || !has(bar, off)) {
        if (flags_ & kFlag7811) {
            status_ |= kStatusIllegalWrite;
            update_irq();
        }
        return;
    }
    const uint64_t now = ctx_.clock.now();
    if (bar == 0) {
        switch (off) {
        case 0x04:
            if (v & 1) unit_ready_at_ = now + Clock::us_to_cycles(kUnitResetUs);
            // Bit 0 is dropped because bar_read derives it from unit_ready_at_.
            unit_ctrl_ = v & ~1u;
            break;
        case 0x08: unit_isr_ &= ~v; break;
        case 0x0c: unit_cfg_ = v; break;
        case 0x10: unit_ier_ = v; break;
        case 0x1c: fifo_cfg_ = v; break;
        }
        kick();
        update_irq();
        return;
    }
    switch (off) {
    case 0x0c: rings_[kCmd].base = rings_[kCmd].pos = v; break;
    case 0x1c: rings_[kSrc].base = rings_[kSrc].pos = v; break;
    case 0x2c: rings_[kRes].base = rings_[kRes].pos = v; break;
    case 0x3c: rings_[kDst].base = rings_[kDst].pos = v; break;
    case 0x40:
        for (unsigned r = 0; r < 4; ++r) {
            // Enable and disable set together leave the ring as it was. For example, 0x8000
            // enables the source ring and 0x4000 disables it.
            const uint32_t field = (v >> (8 * r)) & (kREnable | kRDisable);
            if (field == kREnable) rings_[r].enabled = true;
            if (field == kRDisable) rings_[r].enabled = false;
            // Clearing the abort bit does not restart the chip: aborted_ stays set until a DMA
            // reset or a power-on.
            status_ &= ~(v & (uint32_t{kRAbort | kRDone | kRLast | kRWaiting | kROverflow} << (8 * r)));
        }
        status_ &= ~(v & (kStatusIllegalRead | kStatusIllegalWrite));
        break;
    case 0x44: dma_ier_ = v; break;
    case 0x48: {
        const bool was_reset = (dma_cfg_ & 3) != 3;
        dma_cfg_ = v;
        // Writing 0x1 resets the DMA engine alone, while 0x0 also drops the sessions and the unit
        // status.
        if (!(v & 2)) dma_reset(!(v & 1));
        // Only the change into running starts the delays; writing 0x7 again while running does
        // not.
        if (was_reset && (v & 3) == 3) {
            // Out of reset: the unit and the context RAM take a moment.
            unit_ready_at_ = now + Clock::us_to_cycles(kUnitResetUs);
            cram_ready_at_ = now + Clock::us_to_cycles(kCramUs);
        }
        break;
    }
    case 0x4c: pll_ = v; break;
    case 0x60:
        // The time so far must be settled under the old enable bit. On enabling, this empties the
        // stock and sets rng_last_ to now, so time spent disabled yields no words.
        rng_refill();
        if (!(v & 1)) rng_status_ = 0;
        rng_enable_ = v & 1;
        break;
    case 0x64: rng_cfg_ = v; break;
    case 0x6c: rng_status_ &= ~v; break;
    case 0x94: ctrl7811_ = v & ~0x4000u; break;
    case 0x204:
        if (v & 1) pk_ready_at_ = now + Clock::us_to_cycles(kPkResetUs);
        break;
    case 0x30c: pk_status_ &= ~v; break;
    case 0x310: pk_ier_ = v; break;
    case 0x314: rng795_cfg_ = v; break;
    }
    // Any accepted write may have supplied what step was missing, such as a ring enable, so each
    // one asks for another look.
    kick();
    update_irq();
}

// kick may call this while the event is still queued for a later time, so it relies on the clock
// moving the event forward.
void Hifn::schedule_step(uint64_t us) {
    ctx_.clock.schedule(step_ev_, ctx_.clock.now() + Clock::us_to_cycles(us));
    step_queued_ = true;
}

void Hifn::kick() {
    if (aborted_ || stalled_ || !rings_[kCmd].enabled) return;
    // A register write may be what the chip waits for: look again soon.
    poll_us_ = kPollUs;
    // A step due sooner than delay_us is kept, or steady register writes would push it back for
    // ever. With a delay of 10 us, a poll 640 us away is pulled in to 10, but one 4 us away stays.
    if (step_queued_ && step_ev_.when <= ctx_.clock.now() + Clock::us_to_cycles(o_.delay_us)) return;
    schedule_step(o_.delay_us);
}

// No step is queued, and aborted_ blocks both kick and step, so the chip stays idle until a DMA
// reset or power-on. The ring positions still point at the failed command.
void Hifn::ring_abort(RingId r) {
    status_ |= uint32_t{kRAbort} << (8 * r);
    aborted_ = true;
    ++aborts_;
    update_irq();
}

// Works on the caller's copy of the position. False with dma_ok still true means wait and try
// again; false with dma_ok false means abort.
bool Hifn::take(RingId r, uint32_t& pos, Desc& d, std::vector<uint32_t>& jumps, bool& dma_ok) {
    for (unsigned hop = 0; hop <= kMaxHops; ++hop) {
        uint32_t w[2];
        if (!ctx_.pci_dma.dma_read(pos, w, sizeof w)) {
            dma_ok = false;
            return false;
        }
        if (!(w[0] & kValid)) return false;
        if (w[0] & kJump) {
            // Jumps used on the way are remembered so that step can hand them back with the
            // command.
            jumps.push_back(pos);
            pos = w[1];
            continue;
        }
        d = {pos, w[0], w[1]};
        // Descriptors follow one another directly; a ring wraps only through a jump.
        pos += 8;
        return true;
    }
    dma_ok = false;  // a ring of nothing but jumps
    return false;
}

// Valid bits stay set until the command completes, so a ring with no descriptor marked last could
// be walked round for ever. The limit of 1024 turns that into an abort.
bool Hifn::take_chain(RingId r, uint32_t& pos, std::vector<Desc>& out, std::vector<uint32_t>& jumps, bool& dma_ok) {
    for (unsigned n = 0; n < kMaxChain; ++n) {
        Desc d;
        if (!take(r, pos, d, jumps, dma_ok)) return false;
        out.push_back(d);
        if (d.w0 & kLast) return true;
    }
    dma_ok = false;
    return false;
}

void Hifn::step() {
    step_queued_ = false;
    // Needs bus mastering, the unit's DMA enable and both reset bits set. If one is missing
    // nothing is queued, and a later register write gets here again through kick.
    const bool running = (command() & pcicfg::kCmdMaster) && (unit_ctrl_ & 2) && (dma_cfg_ & 3) == 3;
    if (aborted_ || stalled_ || !running || !rings_[kCmd].enabled) return;

    // Everything one command needs, taken without consuming anything yet.
    uint32_t pos[4];
    // Work goes on in copies. A wait throws them away, and the next try starts over from the
    // command descriptor.
    for (unsigned r = 0; r < 4; ++r) pos[r] = rings_[r].pos;
    std::vector<uint32_t> jumps[4];
    Desc cd{}, rd{};
    std::vector<Desc> sd, dd;
    bool ok = true;
    auto wait_for = [&](RingId r) {
        status_ |= uint32_t{kRWaiting} << (8 * r);
        update_irq();
        // Looks again soon, then less and less often while nothing comes.
        schedule_step(poll_us_);
        // The gaps run 5, 10, 20 and so on to 640, then stay at 1000 us.
        poll_us_ = std::min<uint64_t>(poll_us_ * 2, kMaxPollUs);
    };
    // An enabled command ring is polled too: a command written after the
    // ring was enabled, with no register write after it, is still taken.
    if (!take(kCmd, pos[kCmd], cd, jumps[kCmd], ok)) return ok ? wait_for(kCmd) : ring_abort(kCmd);
    for (RingId r : {kSrc, kRes, kDst})
        if (!rings_[r].enabled) return wait_for(r);
    if (!take_chain(kSrc, pos[kSrc], sd, jumps[kSrc], ok)) return ok ? wait_for(kSrc) : ring_abort(kSrc);
    if (!take(kRes, pos[kRes], rd, jumps[kRes], ok)) return ok ? wait_for(kRes) : ring_abort(kRes);
    if (!take_chain(kDst, pos[kDst], dd, jumps[kDst], ok)) return ok ? wait_for(kDst) : ring_abort(kDst);

    // Reached only with all descriptors in hand, so polls do not count as commands taken up. Since
    // taken_ survives resets, just one command aborts this way.
    if (o_.abort_after && ++taken_ == o_.abort_after) return ring_abort(kDst);

    std::vector<uint8_t> cmd(std::min<uint32_t>(cd.w0 & 0xffff, kMaxCommand));
    if (!ctx_.pci_dma.dma_read(cd.addr, cmd.data(), cmd.size())) return ring_abort(kCmd);
    // The source as far as the command's count reaches (at most 0x3ffff bytes).
    const size_t want = le16(cmd, 4) | size_t((le16(cmd, 2) >> 14) & 3) << 16;
    std::vector<uint8_t> src;
    for (const Desc& d : sd) {
        // n is capped by what is still wanted, so `want - at` cannot go below zero. Descriptors
        // beyond the count get n = 0 and no DMA, yet are handed back like the others.
        const size_t at = src.size(), n = std::min<size_t>(d.w0 & 0xffff, want - at);
        src.resize(at + n);
        if (n && !ctx_.pci_dma.dma_read(d.addr, src.data() + at, n)) return ring_abort(kSrc);
    }
    const uint16_t masks = le16(cmd, 0);
    if ((masks & kBaseRam) && o_.ram_test == RamTest::Stuck) {
        stalled_ = true;  // the chip never finishes: its result stays valid
        return;
    }

    std::vector<uint8_t> out, result;
    uint32_t dst_count = 0;
    // This changes the session's IV and ARC4 state or the chip's RAM, so the command must not run
    // twice. That is why all descriptors and source bytes are collected before it.
    process(cmd, src, out, result, dst_count);
    bytes_in_ += src.size();

    // Out through the destination chain; what it cannot hold is lost.
    size_t done = 0;
    for (const Desc& d : dd) {
        const size_t n = std::min<size_t>(d.w0 & 0xffff, out.size() - done);
        if (n && !ctx_.pci_dma.dma_write(d.addr, out.data() + done, n)) return ring_abort(kDst);
        done += n;
    }
    bytes_out_ += done;
    // An overflow is reported, but the command still completes. The shift of 24 is the destination
    // ring's byte, and 16 below is the result ring's.
    if (done < out.size()) {
        status_ |= uint32_t{kROverflow} << 24;
        unit_isr_ |= kUnitDstOverrun;
        ++overflows_;
    }
    const size_t rn = std::min<size_t>(rd.w0 & 0xffff, result.size());
    if (rn && !ctx_.pci_dma.dma_write(rd.addr, result.data(), rn)) return ring_abort(kRes);
    if (rn < result.size()) {
        status_ |= uint32_t{kROverflow} << 16;
        ++overflows_;
    }

    // Hand the descriptors back, the result last: the host retires in that order.
    auto release = [&](RingId r, const Desc& d) {
        // Only the valid bit goes; count and flags are written back as they were read.
        const uint32_t w0 = d.w0 & ~kValid;
        if (!ctx_.pci_dma.dma_write(d.at, &w0, 4)) return false;
        if (!(d.w0 & kNoIntr)) status_ |= uint32_t{kRDone} << (8 * r);
        if (d.w0 & kLast) status_ |= uint32_t{kRLast} << (8 * r);
        return true;
    };
    // Only the addresses of jumps were kept, so the first word is read again before its valid bit
    // is cleared.
    for (RingId r : {kCmd, kSrc, kRes, kDst})
        for (uint32_t j : jumps[r]) {
            uint32_t w0;
            if (!ctx_.pci_dma.dma_read(j, &w0, 4)) return ring_abort(r);
            w0 &= ~kValid;
            if (!ctx_.pci_dma.dma_write(j, &w0, 4)) return ring_abort(r);
        }
    for (const Desc& d : sd)
        if (!release(kSrc, d)) return ring_abort(kSrc);
    for (const Desc& d : dd)
        if (!release(kDst, d)) return ring_abort(kDst);
    if (!release(kCmd, cd)) return ring_abort(kCmd);
    if (!release(kRes, rd)) return ring_abort(kRes);
    // The commit point: an abort on any path above leaves the rings at the start of this command.
    for (unsigned r = 0; r < 4; ++r) rings_[r].pos = pos[r];
    poll_us_ = kPollUs;
    ++commands_;
    // The done bits set by release reach the interrupt line only now, when the host can already
    // see all descriptors handed back.
    update_irq();
    // Goes straight on to the next command; if there is none, that step sets the waiting bit and
    // begins polling.
    schedule_step(o_.delay_us);
}

// Works purely on host buffers and session state, with no DMA and no failure path; step does all
// transfers.
void Hifn::process(const std::vector<uint8_t>& cmd, const std::vector<uint8_t>& src, std::vector<uint8_t>& out,
                   std::vector<uint8_t>& result, uint32_t& dst_count) {
    const uint16_t masks = le16(cmd, 0), sess = le16(cmd, 2);
    const uint32_t src_count = le16(cmd, 4) | uint32_t((sess >> 14) & 3) << 16;
    dst_count = le16(cmd, 6) | uint32_t((sess >> 12) & 3) << 16;
    const uint32_t session = sess & 0xfff;
    std::vector<uint8_t> data(src.begin(), src.begin() + std::min<size_t>(src.size(), src_count));
    // Source descriptors that held less than the count leave zeros at the end, so the code below
    // can rely on exactly src_count bytes.
    data.resize(src_count);

    if (masks & kBaseRam) {
        const bool write = masks & kBaseDecode;
        // Session field 3 with a count of 0x0010 gives address 0xc010. This branch returns before
        // the session lookup, so RAM access creates no context.
        const uint32_t addr = session << 14 | ((write ? le16(cmd, 6) : le16(cmd, 4)) & 0x3fff);
        // RAM in the wrong mode does not answer.
        const bool mode_ok = (flags_ & kFlag795x) || ((unit_cfg_ & kCfgDram) != 0) == o_.dram;
        result.assign(4, 0);
        if (write) {
            for (unsigned i = 0; i < 8 && i < data.size(); ++i)
                if (mode_ok) ram_at(addr + i) = data[i];
            out.clear();
            dst_count = 0;
            return;
        }
        out.assign(8, 0);
        for (unsigned i = 0; i < 8; ++i) out[i] = mode_ok ? ram_at(addr + i) : 0;
        // The bit is flipped in the copy read back; the RAM itself keeps the right value.
        if (o_.ram_test == RamTest::Bad) out[3] ^= 0x10;
        out.resize(std::max<size_t>(out.size(), dst_count));
        return;
    }

    // A cursor over the command. The optional parts are packed with no gaps, so the reads below
    // must stay in this order: MAC header, cipher header, MAC key, cipher key, IV.
    size_t at = 8;
    uint16_t mmask = 0, cmask = 0;
    uint32_t mskip = 0, mcount = 0, cskip = 0, ccount = 0;
    const bool mac = masks & kBaseMac, cipher = masks & kBaseCipher, decode = masks & kBaseDecode;
    if (mac) {
        mmask = le16(cmd, at);
        mskip = le16(cmd, at + 2);
        mcount = le16(cmd, at + 4) | uint32_t(mmask >> 14) << 16;
        at += 8;
    }
    if (cipher) {
        cmask = le16(cmd, at);
        cskip = le16(cmd, at + 2);
        ccount = le16(cmd, at + 4) | uint32_t(cmask >> 14) << 16;
        at += 8;
    }
    // A context appears on first use, with zero key and IV. The number has 12 bits, so there are
    // at most 4096.
    std::unique_ptr<Session>& sp = sessions_[session];
    if (!sp) sp = std::make_unique<Session>();
    Session& s = *sp;
    auto field = [&](uint8_t* to, size_t n) {
        for (size_t i = 0; i < n; ++i) to[i] = at + i < cmd.size() ? cmd[at + i] : 0;
        at += n;
    };
    if (mac && (mmask & kMacNewKey)) field(s.mac_key.data(), s.mac_key.size());
    // 0 is DES, 1 3DES, 2 ARC4 and 3 AES.
    const unsigned alg = cmask & 3;
    // The length comes from this command, not from the session, so a command that reuses a stored
    // AES key must carry the same size bits as the one that loaded it.
    size_t keylen = alg == 0 ? 8 : alg == 1 ? 24 : (cmask & kCipherAes256) ? 32 : (cmask & kCipherAes192) ? 24 : 16;
    if (cipher && (cmask & kCipherNewKey)) {
        if (alg == 2) {
            // ARC4 takes 260 bytes from the command, of which the first 256 are the key. Loading
            // one restarts the stream; without this the stream runs on from the last command.
            uint8_t k[kArc4KeyBytes + 4];
            field(k, sizeof k);
            s.arc4.set_key(k, kArc4KeyBytes);
        } else {
            field(s.key.data(), keylen);
        }
    }
    // Without a new IV, s.iv still holds the chaining value block_crypt left there. Keys and IVs
    // are stored before the level check, so even a refused command updates them.
    if (cipher && alg != 2 && (cmask & kCipherNewIv)) field(s.iv.data(), alg == 3 ? 16 : 8);

    // Clips a region to the data: skip 24 and count 100 over 64 bytes give offset 24 and length
    // 40.
    auto region = [&](uint32_t skip, uint32_t count, uint32_t& len) -> size_t {
        const size_t from = std::min<size_t>(skip, data.size());
        len = static_cast<uint32_t>(std::min<size_t>(count, data.size() - from));
        return from;
    };
    const crypto::Hash h = (mmask & kMacMd5) ? crypto::Hash::Md5 : crypto::Hash::Sha1;
    uint8_t digest[crypto::kMaxDigest] = {};
    // Reads data as it stands at the call, so where it is called decides whether plaintext or
    // ciphertext is hashed. HMAC pads short keys with zeros to 64 bytes, so a zero-padded key
    // needs no length of its own.
    auto compute_mac = [&] {
        uint32_t len;
        const size_t from = region(mskip, mcount, len);
        if (mmask & kMacPlain)
            crypto::digest(h, data.data() + from, len, digest);
        else
            crypto::hmac(h, s.mac_key.data(), s.mac_key.size(), data.data() + from, len, digest);
    };
    // What the enable level and the chip allow: DES class 0x10, 3DES class
    // 0x11 (with ARC4, and AES on AES chips); anything else no crypto at all.
    // An engine the chip lacks leaves the data as it is.
    const bool crypto_ok = o_.level == 0x10 || o_.level == 0x11;
    const bool cipher_ok = crypto_ok && (alg == 0 || o_.level == 0x11) && (alg != 3 || (flags_ & kFlagAes));
    // Counts a command once even if both engines are refused. At level 0x10, 3DES with a MAC is
    // counted, yet the MAC is still computed, over the unchanged data.
    if ((cipher && !cipher_ok) || (mac && !crypto_ok)) ++refused_;
    const bool use_cipher = cipher && cipher_ok, use_mac = mac && crypto_ok;
    // When decoding, the MAC must come before the cipher, which overwrites the ciphertext in
    // place.
    if (use_mac && decode) compute_mac();
    if (use_cipher) {
        uint32_t len;
        const size_t from = region(cskip, ccount, len);
        if (alg == 2) {
            s.arc4.crypt(data.data() + from, len);
        } else {
            const crypto::Cipher c = alg == 0 ? crypto::Cipher::Des : alg == 1 ? crypto::Cipher::Des3 : crypto::Cipher::Aes;
            crypto::block_crypt(c, s.key.data(), keylen, s.iv.data(), data.data() + from, len, !decode,
                                cmask & kCipherCbc);
        }
    }
    if (use_mac && !decode) compute_mac();

    // The size follows what was asked for, so a refused MAC still gives 40 bytes, all zero.
    result.assign(mac && (mmask & kMacResult) ? kResultBytes : 4, 0);
    if (use_mac && (mmask & kMacResult))
        std::memcpy(result.data() + kResultMac, digest, (mmask & kMacTrunc) ? 12 : crypto::digest_size(h));
    out = std::move(data);
    out.resize(std::max<size_t>(out.size(), dst_count));
    // Leaves exactly dst_count bytes: a source of 100 with a count of 104 gains four zeros, and
    // with 80 it is cut. That cut is not an overflow, as step compares the descriptors with the
    // trimmed size.
    if (out.size() > dst_count) out.resize(dst_count);
}

std::string Hifn::stats_line() const {
    static constexpr const char* kNames[] = {"7751", "7811", "7951", "7955", "7956"};
    // Seven counters of up to 20 digits plus the text come to 234 characters, so the line fits;
    // recheck this when adding a counter.
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "hifn %s: %llu commands, %llu bytes in, %llu bytes out, %llu aborts, %llu overflows, "
                  "%llu refused, %llu burst-rule writes",
                  kNames[static_cast<unsigned>(o_.model)], (unsigned long long)commands_,
                  (unsigned long long)bytes_in_, (unsigned long long)bytes_out_, (unsigned long long)aborts_,
                  (unsigned long long)overflows_, (unsigned long long)refused_,
                  (unsigned long long)burst_violations_);
    return buf;
}

}  // namespace emu
