/*
 * Emulates the ESS family of sound chips and the Plug and Play card that carries one. Port
 * accesses reach EssCard, which splits them into bytes for EssChip, where commands and mixer
 * writes fill the register arrays x_ and mix_. Setting the start bits launches one of two DMA
 * transfers, Audio 1 or Audio 2, and a clock event then moves one sample frame per period between
 * the DMA channel and the host files. When a block's count runs out, block_done() marks an
 * interrupt and update_irq() drives the lines. Frames move only once pnp_activate() has given the
 * chip its channels.
 */
#include "dev/audio/ess.h"

#include <cstring>

#include "dev/chipset/isapnp_card.h"

namespace emu {

namespace {

constexpr unsigned kWindow = 16;
constexpr uint64_t kResetUs = 20;
constexpr uint64_t kBusyUs = 2;
constexpr unsigned kAudio2Irq = 15;

struct ChipInfo {
    const char* name;
    EssChip::Chip chip;
    uint8_t version;     // second byte of the 0xE7 answer
    uint8_t ident[2];    // first two bytes at mixer 0x40
};
// The first row doubles as the fallback of info_of(). Chips with a zero ident answer zeros at
// mixer 0x40.
constexpr ChipInfo kChips[] = {
    {"688", EssChip::Chip::k688, 0x80, {0, 0}},     {"1688", EssChip::Chip::k1688, 0x8b, {0, 0}},
    {"1788", EssChip::Chip::k1788, 0x89, {0, 0}},   {"1868", EssChip::Chip::k1868, 0x89, {0x18, 0x68}},
    {"1869", EssChip::Chip::k1869, 0x89, {0x18, 0x69}}, {"1878", EssChip::Chip::k1878, 0x89, {0x18, 0x78}},
    {"1879", EssChip::Chip::k1879, 0x89, {0x18, 0x79}}, {"888", EssChip::Chip::k888, 0x89, {0, 0}},
    {"1887", EssChip::Chip::k1887, 0x89, {0, 0}},   {"1888", EssChip::Chip::k1888, 0x89, {0, 0}},
};

const ChipInfo& info_of(EssChip::Chip c) {
    for (const ChipInfo& i : kChips)
        if (i.chip == c) return i;
    return kChips[0];
}

}  // namespace

bool EssChip::chip_by_name(const std::string& name, Chip& out) {
    for (const ChipInfo& i : kChips)
        if (name == i.name) {
            out = i.chip;
            return true;
        }
    return false;
}

// Turns a time constant into a sample rate; the divisor runs from 1 to 128 in both halves. On the
// 1869, 0x6e gives 793800 / (128 - 110) = 44100 Hz and 0xf0 gives 768000 / (256 - 240) = 48000 Hz.
unsigned EssChip::rate_of(Chip c, uint8_t tc) {
    const bool sp = c == Chip::k1869 || c == Chip::k1879;
    // Bit 7 of the time constant picks the second clock.
    const unsigned lo = sp ? 793800 : 397700, hi = sp ? 768000 : 795500;
    const unsigned div = tc & 0x80 ? 256u - tc : 128u - tc;
    return (tc & 0x80 ? hi : lo) / (div ? div : 1);
}

EssChip::EssChip(Clock& clock, const Options& o, std::function<void(bool)> irq1, std::function<void(bool)> irq2)
    : clock_(clock), o_(o), irq1_(std::move(irq1)), irq2_(std::move(irq2)) {
    // The callbacks are static, so each event carries this object as its context. They are set up
    // before reset(), which already cancels both events through halt().
    a1_.tick.fn = tick1_cb;
    a1_.tick.ctx = this;
    a2_.tick.fn = tick2_cb;
    a2_.tick.ctx = this;
    if (o.opl != 0) {
        OplConfig c;
        c.model = o.opl;
        c.log_path = o.opl_log;
        opl_ = std::make_unique<Opl>(clock, c);
    }
    reset();
}

EssChip::~EssChip() {
    // A pending event holds a pointer to this object, so both must be off the clock before it goes
    // away.
    clock_.cancel(a1_.tick);
    clock_.cancel(a2_.tick);
    flush();
}

bool EssChip::open_host(std::string& err) { return host_.open(o_.in_path, o_.mixer_log, err); }

bool EssChip::keeps_70() const {
    switch (o_.chip) {
    case Chip::k1869: case Chip::k1879: case Chip::k888: case Chip::k1887: case Chip::k1888: return true;
    default: return false;
    }
}

// Full reset, unlike the one through port 6: it also clears the extended and mixer registers.
// Clearing 0x7a drops Audio 2's pending bit, so update_irq() at the end lowers both lines.
void EssChip::reset() {
    halt(a1_, dma1_);
    halt(a2_, dma2_);
    cmd_.clear();
    out_.clear();
    extended_ = false;
    speaker_ = false;
    pending1_ = false;
    std::memset(x_, 0, sizeof x_);
    std::memset(mix_, 0, sizeof mix_);
    if (opl_) opl_->reset();
    update_irq();
}

uint8_t EssChip::read(unsigned off) {
    const uint64_t now = clock_.now();
    switch (off) {
    case 0: case 1: case 2: case 3:
        return opl_ ? opl_->read(off) : 0xff;
    case 4: return mix_index_;
    case 5: return mixer_read(mix_index_);
    case 0xa: {
        // Nothing can be fetched before ready_at_, which the port 6 reset moves into the future.
        // Each successful read consumes one byte.
        if (out_.empty() || now < ready_at_) return 0xff;
        const uint8_t v = out_.front();
        out_.erase(out_.begin());
        return v;
    }
    case 0xc: {
        // Status bits: 7 is busy, 6 an answer waiting, 0 an unacknowledged Audio 1 interrupt.
        uint8_t s = 0;
        if (now < busy_until_) s |= 0x80;
        if (!out_.empty() && now >= ready_at_) s |= 0x40;
        if (pending1_) s |= 0x01;
        return s;
    }
    case 0xe:
        // Reading this port acknowledges Audio 1 only; Audio 2 is acknowledged through mixer 0x7a.
        if (pending1_) {
            pending1_ = false;
            update_irq();
        }
        return 0xff;
    default: return 0xff;
    }
}

void EssChip::write(unsigned off, uint8_t v) {
    switch (off) {
    case 0: case 1: case 2: case 3:
        if (opl_) opl_->write(off, v);
        return;
    case 4:
        mix_index_ = v;
        // Selecting a register restarts the identification sequence, so the next read of 0x40
        // yields its first byte.
        id_pos_ = 0;
        return;
    case 5: mixer_write(mix_index_, v); return;
    case 6:
        // The reset happens on the change from 1 to 0, so a 0 without an earlier 1 does nothing.
        // Unread answers are replaced by a single 0xaa, readable 20 microseconds later. The
        // registers in x_ and mix_ survive, and with them Audio 2's interrupt bit.
        if (v & 1) {
            reset_high_ = true;
        } else if (reset_high_) {
            reset_high_ = false;
            halt(a1_, dma1_);
            halt(a2_, dma2_);
            cmd_.clear();
            extended_ = false;
            pending1_ = false;
            update_irq();
            out_.assign(1, 0xaa);
            ready_at_ = clock_.now() + Clock::us_to_cycles(kResetUs);
        }
        return;
    case 0xc:
        // The busy time is only reported in the status byte; a command written during it is still
        // accepted.
        busy_until_ = clock_.now() + Clock::us_to_cycles(kBusyUs);
        dsp_write(v);
        return;
    default: return;
    }
}

// Collects bytes in cmd_ until a command has its operand, then clears it. In extended mode 0xa0 to
// 0xbf take one operand and write a register. Outside it they are dropped as single bytes, and the
// byte after them is taken as a new command.
void EssChip::dsp_write(uint8_t v) {
    cmd_.push_back(v);
    const uint8_t op = cmd_[0];
    if (extended_ && op >= 0xa0 && op <= 0xbf) {
        if (cmd_.size() < 2) return;
        xreg_write(op, cmd_[1]);
        cmd_.clear();
        return;
    }
    if (op == 0xc0) {
        if (cmd_.size() < 2) return;
        out_.push_back(x_[cmd_[1]]);
        cmd_.clear();
        return;
    }
    cmd_.clear();
    switch (op) {
    case 0xc6: extended_ = true; return;
    case 0xc7: extended_ = false; return;
    case 0xd1: speaker_ = true; return;
    case 0xd3: speaker_ = false; return;
    case 0xe7:
        out_.push_back(0x68);
        // A version of 0 or more in the options overrides the one from the table.
        out_.push_back(o_.version >= 0 ? static_cast<uint8_t>(o_.version) : info_of(o_.chip).version);
        return;
    default: return;
    }
}

void EssChip::xreg_write(uint8_t r, uint8_t v) {
    const uint8_t old = x_[r];
    x_[r] = v;
    // Only a rise of bit 0 starts Audio 1, so rewriting 0xb8 with the bit set leaves a running
    // transfer alone. The end of a single block does not clear the bit: software has to write 0
    // and then 1 to start again.
    if (r == 0xb8) {
        if ((v & 1) && !(old & 1)) start1();
        else if (!(v & 1)) halt(a1_, dma1_);
    }
}

uint8_t EssChip::mixer_read(uint8_t r) {
    switch (r) {
    // Successive reads walk through four bytes and wrap around: an 1869 gives 0x18, 0x69, 0, 0,
    // then 0x18 again.
    case 0x40: {
        const ChipInfo& i = info_of(o_.chip);
        const uint8_t bytes[4] = {i.ident[0], i.ident[1], 0, 0};
        const uint8_t b = bytes[id_pos_ & 3];
        id_pos_++;
        return b;
    }
    case 0x64:
        return mix_[r];
    case 0x70:
        return keeps_70() ? mix_[r] : 0x00;
    case 0x68:
    case 0x69:
        return o_.chip == Chip::k1888 ? mix_[r] & 0x7f : mix_[r];
    default: return mix_[r];
    }
}

void EssChip::mixer_write(uint8_t r, uint8_t v) {
    if (FILE* const log = host_.mixer_log()) {
        std::fprintf(log, "%02x %02x\n", r, v);
        std::fflush(log);
    }
    switch (r) {
    case 0x00: {
        // Mixer reset keeps the routing and the transfers.
        uint8_t keep[256];
        std::memcpy(keep, mix_, sizeof keep);
        std::memset(mix_, 0, sizeof mix_);
        // Keeping 0x78 and 0x7a leaves a running Audio 2 transfer and its pending interrupt
        // consistent with the registers, so no halt or IRQ update is needed here.
        for (uint8_t k : {0x70, 0x72, 0x74, 0x76, 0x78, 0x7a, 0x7d, 0x7f, 0x64}) mix_[k] = keep[k];
        return;
    }
    case 0x64: {
        // Bits the chip lacks hold their old value, which software can see by reading back. After
        // a full reset, writing 0xff reads 0xdb on a 1688, 0xdf on an 1888 and 0xff on an 1869.
        uint8_t writable = 0xff;
        if (o_.chip == Chip::k1688) writable &= ~0x04;
        if (o_.chip != Chip::k1869 && o_.chip != Chip::k1879 && o_.chip != Chip::k1887) writable &= ~0x20;
        mix_[r] = static_cast<uint8_t>((mix_[r] & ~writable) | (v & writable));
        return;
    }
    case 0x78: {
        const uint8_t old = mix_[r];
        mix_[r] = v;
        if (!EssChip::has_audio2(o_.chip)) return;
        // Both low bits must be set for Audio 2 to run. It starts when the pair becomes complete
        // and stops as soon as either bit is cleared.
        if ((v & 3) == 3 && (old & 3) != 3) start2();
        else if ((v & 3) != 3) halt(a2_, dma2_);
        return;
    }
    case 0x7a: {
        // Bit 7 is the Audio 2 interrupt: writing it 0 acknowledges.
        const uint8_t status = mix_[r] & 0x80 & v;
        mix_[r] = static_cast<uint8_t>((v & 0x7f) | status);
        update_irq();
        return;
    }
    default: mix_[r] = v; return;
    }
}

// Latches the registers into a1_, so later writes to format, length or rate wait for the next
// start. The first frame comes one sample period from now.
void EssChip::start1() {
    Xfer& x = a1_;
    const uint8_t ctl1 = x_[0xb7], ctl2 = x_[0xb8];
    x.active = true;
    x.input = ctl2 & 0x08;
    x.autoinit = ctl2 & 0x04;
    x.bits16 = ctl1 & 0x04;
    x.stereo = ctl1 & 0x08;
    x.is_signed = ctl1 & 0x20;
    // The registers hold the negated byte count: 0xa4 = 0x00 and 0xa5 = 0xf8 give 0x10000 - 0xf800
    // = 2048 bytes, and two zeros give 65536.
    x.len = x.left = 0x10000u - (x_[0xa4] | x_[0xa5] << 8);
    x.rate = rate_of(o_.chip, x_[0xa1]);
    if (x.rate == 0) x.rate = 8000;
    if (dma1_) dma1_->request(true);
    x.next = clock_.now() + Clock::kCpuHz / x.rate;
    clock_.schedule(x.tick, x.next);
}

// Like start1(), but from mixer registers. Audio 2 is playback only and reloads itself after each
// block, so it runs until 0x78 or a reset halts it.
void EssChip::start2() {
    Xfer& x = a2_;
    const uint8_t ctl2 = mix_[0x7a];
    x.active = true;
    x.input = false;
    x.autoinit = true;
    x.bits16 = ctl2 & 0x01;
    x.stereo = ctl2 & 0x02;
    x.is_signed = ctl2 & 0x04;
    x.len = x.left = 0x10000u - (mix_[0x74] | mix_[0x76] << 8);
    x.rate = rate_of(o_.chip, mix_[0x70]);
    if (x.rate == 0) x.rate = 8000;
    if (dma2_) dma2_->request(true);
    x.next = clock_.now() + Clock::kCpuHz / x.rate;
    clock_.schedule(x.tick, x.next);
}

// Can be called on an idle transfer: the DMA request is withdrawn only if the transfer was active,
// and the event is cancelled either way.
void EssChip::halt(Xfer& x, IsaDmaChannel* ch) {
    if (x.active && ch) ch->request(false);
    x.active = false;
    clock_.cancel(x.tick);
}

void EssChip::tick(int which) {
    Xfer& x = which == 1 ? a1_ : a2_;
    if (!x.active) return;
    frame(x, which == 1 ? dma1_ : dma2_, which == 2 && wide2_, which);
    // frame() may have finished the last block and halted the transfer; scheduling again would
    // keep a stopped transfer's event alive.
    if (!x.active) return;
    // Advancing from the planned time rather than from now keeps late events from slowing the
    // rate. If the next time has already passed, it moves to just after now.
    x.next += Clock::kCpuHz / x.rate;
    if (x.next <= clock_.now()) x.next = clock_.now() + 1;
    clock_.schedule(x.tick, x.next);
}

// Moves one frame of 1, 2 or 4 bytes. When the channel does not deliver or take it whole, the
// count stays put and the next tick tries again.
void EssChip::frame(Xfer& x, IsaDmaChannel* ch, bool wide, int which) {
    if (!ch) return;
    const unsigned n = (x.bits16 ? 2u : 1u) * (x.stereo ? 2u : 1u);
    uint8_t buf[4] = {};
    // Audio 2 on a 16-bit channel counts words.
    const unsigned units = wide && (x.bits16 || x.stereo) ? n / 2 : n;
    if (x.input) {
        // A frame refused earlier goes out before new input is read, so no captured sample is
        // skipped. It is dropped if the frame size has changed since.
        if (held_n_ == n) {
            std::memcpy(buf, held_, n);
        } else {
            // Prefills silence, which stays wherever the input has no data: 0 for signed, 0x80 for
            // unsigned 8-bit and 0x8000, low byte first, for unsigned 16-bit.
            std::memset(buf, x.is_signed ? 0x00 : 0x80, sizeof buf);
            if (x.bits16 && !x.is_signed)
                for (unsigned i = 1; i < n; i += 2) buf[i - 1] = 0, buf[i] = 0x80;
            host_.capture(buf, n);
        }
        held_n_ = 0;
        if (ch->transfer(buf, n) != n) {
            // The channel did not take the frame: it is the next one offered.
            std::memcpy(held_, buf, n);
            held_n_ = n;
            return;
        }
    } else {
        if (ch->transfer(buf, n) != n) return;  // nothing fetched
        played_ += n;
        if (!o_.out_path.empty()) {
            WavFormat f;
            f.rate = x.rate;
            f.channels = static_cast<uint16_t>(x.stereo ? 2 : 1);
            f.bits = x.bits16 ? 16 : 8;
            // WAV keeps 8-bit unsigned and 16-bit signed.
            if (x.bits16 && !x.is_signed)
                for (unsigned i = 1; i < n; i += 2) buf[i] ^= 0x80;
            if (!x.bits16 && x.is_signed)
                for (unsigned i = 0; i < n; i++) buf[i] ^= 0x80;
            host_.play(o_.out_path, f, buf, n);
        }
    }
    // Stops at zero instead of wrapping when the block length is not a multiple of the frame.
    x.left = x.left > units ? x.left - units : 0;
    if (x.left == 0) block_done(x, which);
}

void EssChip::block_done(Xfer& x, int which) {
    ++blocks_;
    if (x.autoinit) {
        x.left = x.len;
    } else {
        halt(x, which == 1 ? dma1_ : dma2_);
    }
    // An option can swallow the interrupt of one block, counted from 1 over both transfers
    // together; 0 turns this off. The transfer itself carries on as usual.
    if (o_.lost_irq_block != 0 && blocks_ == o_.lost_irq_block) return;
    if (which == 1)
        pending1_ = true;
    else
        mix_[0x7a] |= 0x80;
    update_irq();
}

void EssChip::update_irq() {
    // Extended 0xB1 bit 6 lets Audio 1's interrupt out; 0x7A bit 6 Audio 2's.
    if (irq1_) irq1_(pending1_ && (x_[0xb1] & 0x40));
    if (irq2_) irq2_((mix_[0x7a] & 0xc0) == 0xc0);
}

void EssChip::flush() { host_.flush(); }

// ---- The Plug-and-Play card.

EssCard::EssCard(DeviceContext& ctx, const Options& o) : ctx_(ctx), o_(o) {
    // The chip's constructor already calls these callbacks through reset(), before chip_ is
    // assigned, so they must not use chip_.
    chip_ = std::make_unique<EssChip>(
        ctx.clock, o.chip,
        [this](bool l) {
            irq1_out_ = l;
            if (irq_) ctx_.pic.set_irq(irq_, l);
        },
        [this](bool l) {
            irq2_out_ = l;
            ctx_.pic.set_irq(kAudio2Irq, l);
        });
}

std::unique_ptr<EssCard> EssCard::create(DeviceContext& ctx, const Options& o, std::string& err) {
    uint8_t probe[4];
    if (o.id.size() != 7 || !compress_isapnp_id(o.id, probe)) {
        err = "id= takes a logical device id such as ESS1869";
        return nullptr;
    }
    if (o.irq != -1 && (o.irq <= 0 || o.irq == 2 || o.irq > 15)) {
        err = "irq must be 1-15 but 2, or none";
        return nullptr;
    }
    if (o.dma > 3) {
        err = "dma must be an 8-bit channel 0-3";
        return nullptr;
    }
    if (o.dma2 >= 0 && (o.dma2 > 7 || o.dma2 == 4)) {
        err = "dma2 must be a channel 0-3 or 5-7, or none";
        return nullptr;
    }
    std::unique_ptr<EssCard> card(new EssCard(ctx, o));
    // The host files open before the card joins the bus, so a failure here leaves nothing
    // registered.
    if (!card->chip_->open_host(err)) return nullptr;
    add_pnp_card(ctx, o.id, 0x4553, card->resource_data(), card.get());
    return card;
}

EssCard::~EssCard() {
    // The bus was given a plain pointer to this card, so it has to be removed before the card's
    // parts are torn down.
    ctx_.isapnp.remove_function(this);
    release();
}

std::vector<uint8_t> EssCard::resource_data() const {
    std::vector<uint8_t> d = {0x0a, 0x10, 0x10};
    pnp_ansi(d, "ESS AudioDrive");
    pnp_logical_device(d, o_.id);
    pnp_ansi(d, "Audio");
    // I/O range, low bytes first: base from 0x0220 to 0x0240 in steps of 0x20, with 16 ports.
    d.insert(d.end(), {0x47, 0x01, 0x20, 0x02, 0x40, 0x02, 0x20, uint8_t(kWindow)});
    if (o_.irq >= 0) pnp_irq(d, static_cast<unsigned>(o_.irq));
    pnp_dma(d, o_.dma, 0x08);
    if (o_.dma2 >= 0) pnp_dma(d, static_cast<unsigned>(o_.dma2), o_.dma2 >= 4 ? 0x06 : 0x08);
    pnp_end(d);
    return d;
}

void EssCard::reset() {
    // Keeps the ports, IRQ and DMA channels assigned; release() is what gives those up.
    chip_->reset();
}

void EssCard::release() {
    if (base_) (void)ctx_.isa_io.release(base_, this);
    base_ = 0;
    // The line is lowered while irq_ still names it. Audio 2's line falls later, through the
    // callback that chip_->reset() triggers.
    if (irq_) ctx_.pic.set_irq(irq_, false);
    irq_ = 0;
    // The chip holds plain pointers to the channels, so they are taken away before dma1_ and dma2_
    // are destroyed.
    chip_->set_dma(nullptr, nullptr, false);
    chip_->reset();
    dma1_.reset();
    dma2_.reset();
}

void EssCard::pnp_activate(unsigned, bool on, const uint8_t regs[256]) {
    // Releasing first lets the card be activated again with other resources without keeping the
    // old ones.
    release();
    if (!on) return;
    const uint16_t base = static_cast<uint16_t>(regs[0x60] << 8 | regs[0x61]);
    // If the range is taken, base_ stays 0 and the card answers no ports.
    if (base != 0 && ctx_.isa_io.claim(base, kWindow, this)) base_ = base;
    irq_ = o_.irq >= 0 ? regs[0x70] & 0xf : 0;
    // On an AT, the IRQ 2 line of the bus arrives as IRQ 9.
    if (irq_ == 2) irq_ = 9;
    const uint8_t d0 = regs[0x74] & 7, d1 = regs[0x75] & 7;
    // A channel value of 4 means no DMA channel is assigned.
    if (d0 != 4) dma1_ = std::make_unique<IsaDmaChannel>(ctx_.isa_dma_channel(d0));
    if (o_.dma2 >= 0 && d1 != 4) dma2_ = std::make_unique<IsaDmaChannel>(ctx_.isa_dma_channel(d1));
    chip_->set_dma(dma1_.get(), dma2_.get(), o_.dma2 >= 4);
}

// Assembles wide reads from single bytes, lowest port in the lowest bits; ports outside the window
// read 0xff.
uint32_t EssCard::io_read(uint16_t port, unsigned size) {
    uint32_t v = 0;
    for (unsigned i = 0; i < size; i++) {
        const uint16_t p = static_cast<uint16_t>(port + i);
        uint8_t b = 0xff;
        if (base_ && p >= base_ && p < base_ + kWindow) b = chip_->read(p - base_);
        v |= uint32_t(b) << (8 * i);
    }
    return v;
}

void EssCard::io_write(uint16_t port, unsigned size, uint32_t value) {
    // Ascending order matters: a 16-bit write of 0x0364 at base + 4 first selects mixer register
    // 0x64, then writes 0x03 to it.
    for (unsigned i = 0; i < size; i++) {
        const uint16_t p = static_cast<uint16_t>(port + i);
        if (base_ && p >= base_ && p < base_ + kWindow) chip_->write(p - base_, static_cast<uint8_t>(value >> (8 * i)));
    }
}

}  // namespace emu
