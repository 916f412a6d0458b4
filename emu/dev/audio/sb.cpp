/*
 * Emulates a Sound Blaster card whose DSP, mixer and FM ports share one 16-port window.
 * pnp_activate() hands the card its ports, interrupt and DMA channels; port writes then build DSP
 * commands byte by byte, and command() changes settings or starts a transfer. Two transfer
 * records, one for 8-bit and one for 16-bit data, run on clock events: each tick moves a frame
 * between DMA and the host files and counts down the block. A finished block sets a bit in
 * pending_, which drives the interrupt line until a port read or a DSP reset clears it.
 */
#include "dev/audio/sb.h"

#include <cstring>

#include "dev/chipset/isapnp_card.h"

namespace emu {

namespace {

constexpr unsigned kWindow = 16;
constexpr uint64_t kResetUs = 20;  // reset to 0xAA
constexpr uint64_t kBusyUs = 2;    // each DSP byte keeps the port busy this long
constexpr uint16_t kJazzPort = 0x201;
constexpr uint8_t kBad81Bit = 0x08;

struct ModelInfo {
    const char* name;
    SbCard::Model model;
    uint8_t major, minor;
};
constexpr ModelInfo kModels[] = {
    {"1", SbCard::Model::kSb1, 1, 5},      {"2.0", SbCard::Model::kSb20, 2, 0},
    {"2.x", SbCard::Model::kSb2x, 2, 1},   {"pro", SbCard::Model::kPro, 3, 2},
    {"jazz16", SbCard::Model::kJazz16, 3, 1}, {"16", SbCard::Model::kSb16, 4, 5},
};

// Each Model value has a row, so the fallback to the first row only serves a value outside the
// enum.
const ModelInfo& info_of(SbCard::Model m) {
    for (const ModelInfo& i : kModels)
        if (i.model == m) return i;
    return kModels[0];
}

}  // namespace

// The match is exact and case-sensitive; out is left untouched when it fails.
bool SbCard::model_by_name(const std::string& name, Model& out) {
    for (const ModelInfo& i : kModels)
        if (name == i.name) {
            out = i.model;
            return true;
        }
    return false;
}

// The clock events carry a raw pointer to this card, so it must stay at one address while they can
// fire. With opl 0 the FM chip stays null and its ports read 0xff.
SbCard::SbCard(DeviceContext& ctx, const Options& o) : ctx_(ctx), o_(o) {
    x8_.tick.fn = tick8_cb;
    x8_.tick.ctx = this;
    x16_.tick.fn = tick16_cb;
    x16_.tick.ctx = this;
    if (o.opl != 0) {
        OplConfig c;
        c.model = o.opl;
        c.log_path = o.opl_log;
        opl_ = std::make_unique<Opl>(ctx.clock, c);
    }
}

// All options are checked before anything is built, and the card joins the Plug-and-Play bus last,
// once its host files are open. A failure returns nullptr with the reason in err and leaves
// nothing on the bus.
std::unique_ptr<SbCard> SbCard::create(DeviceContext& ctx, const Options& o, std::string& err) {
    if (o.id.size() != 7 || o.id[0] == 0) {
        err = "id= takes a logical device id such as CTL0031";
        return nullptr;
    }
    // Only the success of the conversion matters here; the packed bytes are dropped.
    uint8_t probe[4];
    if (!compress_isapnp_id(o.id, probe)) {
        err = "id=" + o.id + ": three letters and four hex digits";
        return nullptr;
    }
    if (!card_irq_ok(o.irq)) {
        err = "irq must be 1-15 but 2";
        return nullptr;
    }
    if (o.dma > 3) {
        err = "dma must be an 8-bit channel 0-3";
        return nullptr;
    }
    // Any negative dma16 means no 16-bit channel, so it passes this test.
    if (o.dma16 >= 0 && (o.dma16 < 5 || o.dma16 > 7)) {
        err = "dma16 must be a 16-bit channel 5-7";
        return nullptr;
    }
    if (o.opl != 0 && o.opl != 2 && o.opl != 3) {
        err = "opl must be opl2, opl3 or none";
        return nullptr;
    }
    std::unique_ptr<SbCard> card(new SbCard(ctx, o));
    if (!card->open_host(err)) return nullptr;
    add_pnp_card(ctx, o.id, 0x5342, card->resource_data(), card.get());
    return card;
}

bool SbCard::open_host(std::string& err) { return host_.open(o_.in_path, o_.mixer_log, err); }

// Leaving the bus comes first, so it no longer holds a pointer to a card being taken apart. The
// events are cancelled because they point into this object.
SbCard::~SbCard() {
    ctx_.isapnp.remove_function(this);
    ctx_.clock.cancel(x8_.tick);
    ctx_.clock.cancel(x16_.tick);
    release();
    flush();
}

std::vector<uint8_t> SbCard::resource_data() const {
    std::vector<uint8_t> d = {0x0a, 0x10, 0x10};
    pnp_ansi(d, "Creative SB PnP");
    pnp_logical_device(d, o_.id);
    pnp_ansi(d, "Audio");
    d.insert(d.end(), {0x47, 0x01, 0x20, 0x02, 0x80, 0x02, 0x20, uint8_t(kWindow)});
    pnp_irq(d, o_.irq);
    pnp_dma(d, o_.dma, 0x08);
    // The second channel is offered under the same condition pnp_activate() uses to accept it;
    // keep the two in step.
    if (o_.dma16 >= 0) pnp_dma(d, static_cast<unsigned>(o_.dma16), 0x06);
    pnp_end(d);
    return d;
}

// Major number in the high byte: 4 and 5 give 0x0405.
uint16_t SbCard::version() const {
    const ModelInfo& i = info_of(o_.model);
    return static_cast<uint16_t>(i.major << 8 | i.minor);
}

// The time constant, rates, block size, mixer index and the block and byte counters survive this,
// as do the ports, interrupt and channels given by pnp_activate().
void SbCard::reset() {
    dsp_reset();
    out_.clear();
    ready_at_ = 0;
    reset_high_ = false;
    speaker_ = false;
    mixer_defaults();
    if (opl_) opl_->reset();
}

void SbCard::mixer_defaults() {
    std::memset(mix_, 0, sizeof mix_);
    // The values below are only for reading back. The interrupt and channels really in use come
    // from pnp_activate().
    if (!sb16()) return;
    mix_[0x80] = 0x02;  // irq 5
    mix_[0x81] = 0x22;  // dma 1 and 5
}

void SbCard::release() {
    if (base_) (void)ctx_.isa_io.release(base_, this);
    if (jazz_port_) (void)ctx_.isa_io.release(kJazzPort, this);
    base_ = 0;
    jazz_port_ = false;
    // Lower the line while irq_ still names it; once irq_ is 0, update_irq() no longer reaches the
    // controller.
    if (irq_) ctx_.pic.set_irq(irq_, false);
    irq_ = 0;
    // Both halts must come before the channels are destroyed, because halt() drops the DMA request
    // through them.
    halt(x8_);
    halt(x16_);
    dma8_.reset();
    dma16_.reset();
    drq8_ = drq16_ = -1;
}

void SbCard::pnp_activate(unsigned, bool on, const uint8_t regs[256]) {
    // Giving up the old resources first lets the card be activated again with other settings
    // without holding two sets.
    release();
    if (!on) return;
    const uint16_t base = static_cast<uint16_t>(regs[0x60] << 8 | regs[0x61]);
    // When the claim fails base_ stays 0, and the port handlers then treat no port as the card's
    // window.
    if (base != 0 && ctx_.isa_io.claim(base, kWindow, this)) base_ = base;
    if (o_.model == Model::kJazz16 && ctx_.isa_io.claim(kJazzPort, 1, this)) jazz_port_ = true;
    irq_ = regs[0x70] & 0xf;
    // On AT machines the IRQ 2 pin is wired to IRQ 9.
    if (irq_ == 2) irq_ = 9;
    // Channel 4 stands for no channel, as it is the cascade between the two DMA controllers.
    const uint8_t d0 = regs[0x74] & 7, d1 = regs[0x75] & 7;
    if (d0 != 4) {
        drq8_ = d0;
        dma8_ = std::make_unique<IsaDmaChannel>(ctx_.isa_dma_channel(d0));
    }
    if (o_.dma16 >= 0 && d1 != 4) {
        drq16_ = d1;
        dma16_ = std::make_unique<IsaDmaChannel>(ctx_.isa_dma_channel(d1));
    }
    // pending_ outlives release(), so an interrupt still unacknowledged is raised again on the new
    // line.
    update_irq();
}

// Wide accesses are split into bytes, lowest port first, and each byte has its port's full side
// effects. A word read at base+0xE therefore acknowledges both interrupts. Ports outside the
// window read 0xff.
uint32_t SbCard::io_read(uint16_t port, unsigned size) {
    uint32_t v = 0;
    for (unsigned i = 0; i < size; i++) {
        const uint16_t p = static_cast<uint16_t>(port + i);
        uint8_t b = 0xff;
        if (base_ && p >= base_ && p < base_ + kWindow) b = read_port(p - base_);
        v |= uint32_t(b) << (8 * i);
    }
    return v;
}

// Going up from the lowest port lets one word write at base+4 set the mixer index with its low
// byte and then write that register with its high byte.
void SbCard::io_write(uint16_t port, unsigned size, uint32_t value) {
    for (unsigned i = 0; i < size; i++) {
        const uint16_t p = static_cast<uint16_t>(port + i);
        const uint8_t b = static_cast<uint8_t>(value >> (8 * i));
        if (base_ && p >= base_ && p < base_ + kWindow) write_port(p - base_, b);
        // The Jazz16's configuration port takes its bytes and answers nothing.
    }
}

uint8_t SbCard::read_port(unsigned off) {
    const uint64_t now = ctx_.clock.now();
    switch (off) {
    case 0: case 1: case 2: case 3:
        return opl_ ? opl_->read(off) : 0xff;
    case 8: case 9:
        return opl_ ? opl_->read(off - 8) : 0xff;
    case 4: return mix_index_;
    case 5: return mixer_read(mix_index_);
    case 0xa: {
        // An early read takes nothing from the queue, so the byte is still there once ready_at_
        // has passed.
        if (out_.empty() || now < ready_at_) return 0xff;
        const uint8_t v = out_.front();
        out_.erase(out_.begin());
        return v;
    }
    case 0xc: return now < busy_until_ ? 0xff : 0x7f;
    case 0xe:
        // The acknowledgement clears only the 8-bit bit; the line stays up if the 16-bit one is
        // still pending.
        if (pending_ & 1) {
            pending_ &= ~1u;
            update_irq();
        }
        return (!out_.empty() && now >= ready_at_) ? 0xff : 0x7f;
    case 0xf:
        if (pending_ & 2) {
            pending_ &= ~2u;
            update_irq();
        }
        return 0xff;
    default: return 0xff;
    }
}

void SbCard::write_port(unsigned off, uint8_t v) {
    switch (off) {
    case 0: case 1: case 2: case 3:
        if (opl_) opl_->write(off, v);
        return;
    case 8: case 9:
        if (opl_) opl_->write(off - 8, v);
        return;
    case 4: mix_index_ = v; return;
    case 5: mixer_write(mix_index_, v); return;
    case 6:
        if (v & 1) {
            reset_high_ = true;
        } else if (reset_high_) {
            reset_high_ = false;
            dsp_reset();
            out_.assign(1, 0xaa);
            ready_at_ = ctx_.clock.now() + Clock::us_to_cycles(kResetUs);
        }
        return;
    case 0xc:
        // The busy time only shows in reads of this port; a byte written during it is still taken.
        busy_until_ = ctx_.clock.now() + Clock::us_to_cycles(kBusyUs);
        dsp_write(v);
        return;
    default: return;
    }
}

// Stops both transfers, drops a half-received command and unread answers, and lowers the
// interrupt. The speaker flag, rates and block size are kept.
void SbCard::dsp_reset() {
    halt(x8_);
    halt(x16_);
    cmd_.clear();
    out_.clear();
    pending_ = 0;
    record_stereo_ = false;
    jazz16_16bit_ = false;
    update_irq();
}

// Bytes that follow each command.
unsigned SbCard::args_of(uint8_t c) const {
    if (c >= 0xb0 && c <= 0xcf) return sb16() ? 3 : 0;
    // Some commands listed here do nothing in command(), such as 0x10 and 0xe0. They are listed so
    // that their parameter bytes are swallowed and not run as commands. An unlisted command counts
    // as complete by itself.
    switch (c) {
    case 0x10: case 0x40: case 0xe0: return 1;
    case 0x14: case 0x24: case 0x48: return 2;
    case 0x41: case 0x42: return sb16() ? 2 : 0;
    case 0xfb: return o_.model == Model::kJazz16 ? 2 : 0;
    default: return 0;
    }
}

// Bytes collect in cmd_ until the first one's parameters are in: 0x14 takes two, so it runs on the
// third write. cmd_ is cleared explicitly since a move leaves its contents unspecified.
void SbCard::dsp_write(uint8_t v) {
    cmd_.push_back(v);
    if (cmd_.size() < 1 + args_of(cmd_[0])) return;
    const std::vector<uint8_t> c = std::move(cmd_);
    cmd_.clear();
    command(c);
}

// The time constant sets a byte rate, and stereo halves it into frames. With tc_ 165, 256 - 165 =
// 91 gives 1000000 / 91 = 10989 mono or 5494 stereo.
unsigned SbCard::tc_rate(bool stereo) const {
    const unsigned per = 256u - tc_;
    const unsigned bytes = 1000000u / (per ? per : 1);
    return stereo ? bytes / 2 : bytes;
}

void SbCard::command(const std::vector<uint8_t>& c) {
    const uint8_t op = c[0];
    // Counts arrive low byte first and one less than the length: 0xff, 0x07 is 0x7ff + 1 = 2048.
    // The 32-bit type holds the largest, 65536.
    auto count16 = [&](size_t at) { return static_cast<uint32_t>(c[at] | c[at + 1] << 8) + 1; };
    const bool pro_stereo = (o_.model == Model::kPro || o_.model == Model::kJazz16) && (mix_[0x0e] & 0x02);
    // The opcode itself carries the form: below 0xc0 is 16-bit, bit 3 records, bit 2
    // auto-initialises. So 0xc6 is 8-bit auto-initialised playback and 0xb8 is single-cycle 16-bit
    // recording.
    if (sb16() && op >= 0xb0 && op <= 0xcf) {
        const bool bits16 = op < 0xc0;
        start(bits16 ? x16_ : x8_, op & 0x08, op & 0x04, bits16, true, c[1], count16(2));
        return;
    }
    switch (op) {
    // Playback takes stereo from mixer register 0x0e, while recording takes it from the last
    // 0xa0/0xa8 style command.
    case 0x14: start(x8_, false, false, false, false, pro_stereo ? 0x20 : 0, count16(1)); return;
    case 0x24: start(x8_, true, false, false, false, record_stereo_ ? 0x20 : 0, count16(1)); return;
    case 0x1c:
    case 0x90:
    case 0x2c:
    case 0x98: {
        const bool in = op == 0x2c || op == 0x98;
        // The Jazz16 moves 16-bit data after its 16-bit mode commands.
        const bool bits16 = o_.model == Model::kJazz16 && jazz16_16bit_;
        const bool stereo = in ? record_stereo_ : pro_stereo;
        start(bits16 ? x16_ : x8_, in, true, bits16, false, static_cast<uint8_t>((stereo ? 0x20 : 0) | (bits16 ? 0x10 : 0)),
              static_cast<uint32_t>(block_size_) + 1);
        return;
    }
    case 0x40: tc_ = c[1]; return;
    case 0x41: rate_out_ = static_cast<unsigned>(c[1] << 8 | c[2]); return;
    case 0x42: rate_in_ = static_cast<unsigned>(c[1] << 8 | c[2]); return;
    case 0x48: block_size_ = static_cast<uint16_t>(c[1] | c[2] << 8); return;
    case 0xa0: record_stereo_ = false; jazz16_16bit_ = false; return;
    case 0xa8: record_stereo_ = true; jazz16_16bit_ = false; return;
    case 0xa4:
    case 0xac:
        if (o_.model == Model::kJazz16) {
            record_stereo_ = op == 0xac;
            jazz16_16bit_ = true;
        }
        return;
    // A pause keeps the event running and the DMA request up; tick() just skips the frame, so the
    // transfer resumes where it stood.
    case 0xd0: x8_.paused = true; return;
    case 0xd4: x8_.paused = false; return;
    case 0xd5: x16_.paused = true; return;
    case 0xd6: x16_.paused = false; return;
    // The current block still runs to its end, where block_done() sees the flag and stops.
    case 0xda: x8_.autoinit = false; return;
    case 0xd9: x16_.autoinit = false; return;
    // The flag is only kept for 0xd8 to report; playback goes on whatever its value.
    case 0xd1: speaker_ = true; return;
    case 0xd3: speaker_ = false; return;
    case 0xd8: out_.push_back(speaker_ ? 0xff : 0x00); return;
    case 0xe1: {
        const ModelInfo& i = info_of(o_.model);
        out_.push_back(i.major);
        out_.push_back(i.minor);
        return;
    }
    case 0xfa:
        if (o_.model == Model::kJazz16) out_.push_back(0x12);
        return;
    default: return;
    }
}

// 16-bit data falls back to the 8-bit channel when there is no 16-bit one. The result may be null.
IsaDmaChannel* SbCard::channel_for(const Xfer& x) {
    if (x.bits16 && dma16_) return dma16_.get();
    return dma8_.get();
}

void SbCard::start(Xfer& x, bool input, bool autoinit, bool bits16, bool sb16_form, uint8_t mode, uint32_t count) {
    x.active = true;
    x.paused = false;
    x.input = input;
    x.autoinit = autoinit;
    x.bits16 = bits16;
    x.sb16_form = sb16_form;
    x.stereo = mode & 0x20;
    // The sign bit of mode counts only for the SB16 forms; older forms are unsigned in 8 bits and
    // signed in 16.
    x.is_signed = sb16_form ? (mode & 0x10) != 0 : bits16;
    x.len = x.left = count;
    if (sb16_form)
        x.rate = input ? rate_in_ : rate_out_;
    else
        x.rate = tc_rate(x.stereo);
    // The SB16 rates start at 0 until set, and a zero would divide by zero below and in tick().
    if (x.rate == 0) x.rate = 8000;
    IsaDmaChannel* ch = channel_for(x);
    if (ch) ch->request(true);
    x.next = ctx_.clock.now() + Clock::kCpuHz / x.rate;
    ctx_.clock.schedule(x.tick, x.next);
}

// Can be called on an idle transfer: the DMA request is dropped only if this one was active.
void SbCard::halt(Xfer& x) {
    if (x.active) {
        if (IsaDmaChannel* ch = channel_for(x)) ch->request(false);
    }
    x.active = false;
    ctx_.clock.cancel(x.tick);
}

void SbCard::tick(Xfer& x) {
    if (!x.active) return;
    if (!x.paused) frame(x);
    // frame() may have finished a single-cycle block and cleared active, in which case no further
    // tick may be scheduled.
    if (!x.active) return;
    // Stepping from the last due time, not from now, keeps a late callback from slowing the rate.
    // If a whole period or more was missed, the next line drops the backlog and goes on one cycle
    // from now.
    x.next += Clock::kCpuHz / x.rate;
    if (x.next <= ctx_.clock.now()) x.next = ctx_.clock.now() + 1;
    ctx_.clock.schedule(x.tick, x.next);
}

void SbCard::frame(Xfer& x) {
    const unsigned bytes_per_sample = x.bits16 ? 2 : 1;
    const unsigned channels = x.stereo ? 2 : 1;
    const unsigned n = bytes_per_sample * channels;
    uint8_t buf[4] = {};
    IsaDmaChannel* ch = channel_for(x);
    // Without a channel nothing is counted, so the block never ends and raises no interrupt.
    if (!ch) return;
    // The counter's unit: samples for the SB16's 16-bit forms, else what
    // the DMA channel moves (bytes on 0-3, words on 4-7).
    unsigned units;
    // A 16-bit stereo frame is 4 bytes. The SB16 form counts it as 2 samples; an older form counts
    // 2 words on a 16-bit channel but 4 bytes on the 8-bit fallback.
    if (x.sb16_form)
        units = x.bits16 ? channels : n;
    else
        units = (ch == dma16_.get() && drq16_ >= 4) ? n / 2 : n;
    if (x.input) {
        // Start from silence, so that bytes capture() does not fill are at the format's midpoint:
        // 0 if signed, 0x80 for unsigned 8-bit, and 0x8000, low byte first, for unsigned 16-bit.
        std::memset(buf, x.is_signed ? 0x00 : 0x80, sizeof buf);
        if (x.bits16 && !x.is_signed)
            for (unsigned i = 1; i < n; i += 2) buf[i - 1] = 0, buf[i] = 0x80;
        host_.capture(buf, n);
        if (ch->transfer(buf, n) != n) return;
    } else {
        // Returning here leaves the block count alone, so an underrun lengthens the block instead
        // of losing part of it.
        if (ch->transfer(buf, n) != n) return;  // underrun: nothing fetched
        played_ += n;
        if (!o_.out_path.empty()) {
            WavFormat f;
            f.rate = x.rate;
            f.channels = static_cast<uint16_t>(channels);
            f.bits = x.bits16 ? 16 : 8;
            // WAV keeps 8-bit unsigned and 16-bit signed.
            if (x.bits16 && !x.is_signed)
                for (unsigned i = 1; i < n; i += 2) buf[i] ^= 0x80;
            // Flipping the top bit converts signed to unsigned: silence at 0x00 becomes 0x80. It
            // happens after the transfer and changes only this copy.
            if (!x.bits16 && x.is_signed)
                for (unsigned i = 0; i < n; i++) buf[i] ^= 0x80;
            host_.play(o_.out_path, f, buf, n);
        }
    }
    // A stereo frame can take more units than are left, as with an odd count: 1 left and 2 moved
    // must give 0, not wrap around.
    x.left = x.left > units ? x.left - units : 0;
    if (x.left == 0) block_done(x);
}

void SbCard::block_done(Xfer& x) {
    ++blocks_;
    // Only the SB16's 16-bit forms use the second interrupt bit. The Jazz16's 16-bit transfers
    // report through bit 0 and are acknowledged at port 0xE.
    const bool irq16 = x.sb16_form && x.bits16;
    if (x.autoinit) {
        x.left = x.len;
    } else {
        x.active = false;
        if (IsaDmaChannel* ch = channel_for(x)) ch->request(false);
        ctx_.clock.cancel(x.tick);
    }
    // blocks_ counts both transfers together and is already raised for this block, so 1 means the
    // first. The reload or stop above has happened, so only the interrupt is missing.
    if (o_.lost_irq_block != 0 && blocks_ == o_.lost_irq_block) return;
    pending_ |= irq16 ? 2 : 1;
    update_irq();
}

// One line serves both pending bits and stays high until both are clear. irq_out_ follows even
// when no interrupt is assigned.
void SbCard::update_irq() {
    const bool level = pending_ != 0;
    irq_out_ = level;
    if (irq_) ctx_.pic.set_irq(irq_, level);
}

void SbCard::mixer_write(uint8_t r, uint8_t v) {
    // Logging comes before any filtering, so writes the model ignores are recorded too. Flushing
    // each line keeps the log complete up to the last write.
    if (FILE* const log = host_.mixer_log()) {
        std::fprintf(log, "%02x %02x\n", r, v);
        std::fflush(log);
    }
    if (!has_mixer()) return;
    // Any value written to register 0 resets the mixer; the value itself is not kept.
    if (r == 0x00) {
        mixer_defaults();
        return;
    }
    if (o_.model == Model::kSb2x) {
        // The CD mixer keeps three bits of its volumes, two of the voice.
        switch (r) {
        case 0x02: case 0x06: case 0x08: mix_[r] = v & 0x0e; return;
        case 0x0a: mix_[r] = v & 0x06; return;
        default: return;
        }
    }
    if (r == 0x82) return;  // read-only status
    if (r >= 0x80 && !sb16()) return;
    mix_[r] = v;
}

uint8_t SbCard::mixer_read(uint8_t r) {
    if (!has_mixer()) return 0xff;
    if (sb16()) {
        // Read from the live pending bits, not from mix_, and reading does not acknowledge them.
        if (r == 0x82) return pending_;
        // The fault alters only the answer: a stored 0x22 reads as 0x2a, and mix_ keeps 0x22.
        if (r == 0x81) return o_.bad81 ? mix_[r] ^ kBad81Bit : mix_[r];
    }
    return mix_[r];
}

void SbCard::flush() { host_.flush(); }

}  // namespace emu
