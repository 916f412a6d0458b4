/*
 * Emulates a family of WSS audio codecs and the ISA PnP card that carries one. The card claims the
 * ports the guest assigns and splits accesses into bytes for the codec's index, data and status
 * ports. Register 9 starts or stops a clock event that moves one frame per sample period between
 * DMA and the host files. A frame counter running out marks a block done, and the resulting
 * interrupt level goes back through the card to the PIC.
 */
#include "dev/audio/wss.h"

#include <cstring>

#include "dev/chipset/isapnp_card.h"

namespace emu {

namespace {

struct ChipRow {
    const char* name;
    Ad1848::Chip chip;
    uint8_t id;       // register 12 identity bits (and bit 7)
    bool mode2;       // register 12 bit 6 takes a write
    bool mode3;       // 0x60 selects mode 3 (CS4236 family)
    uint8_t version;  // register 25
    uint8_t xversion; // extended register 25 (CS4236 family)
    uint8_t reg17;    // register 17 after reset
};

constexpr ChipRow kChips[] = {
    {"ad1848j", Ad1848::Chip::kAd1848J, 0x09, false, false, 0, 0, 0},
    {"ad1848k", Ad1848::Chip::kAd1848K, 0x0a, false, false, 0, 0, 0},
    {"cs4248", Ad1848::Chip::kCs4248, 0x89, false, false, 0, 0, 0},
    {"cs4231", Ad1848::Chip::kCs4231, 0x8a, true, false, 0x80, 0, 0},
    {"cs4231a", Ad1848::Chip::kCs4231A, 0x8a, true, false, 0xa0, 0, 0},
    {"cs4232", Ad1848::Chip::kCs4232, 0x8a, true, false, 0x82, 0, 0},
    {"cs4232c", Ad1848::Chip::kCs4232C, 0x8a, true, false, 0xa2, 0, 0},
    {"cs4236b", Ad1848::Chip::kCs4236B, 0x8a, true, true, 0x03, 0x0b, 0},
    {"cs4237b", Ad1848::Chip::kCs4237B, 0x8a, true, true, 0x03, 0x08, 0},
    {"ad1845", Ad1848::Chip::kAd1845, 0x8a, true, false, 0x80, 0, 0x80},
};

const ChipRow& row(Ad1848::Chip c) {
    for (const ChipRow& r : kChips)
        if (r.chip == c) return r;
    return kChips[0];
}

// Register bits.
constexpr uint8_t kInit = 0x80, kMce = 0x40, kTrd = 0x20;
constexpr uint8_t kPen = 0x01, kCen = 0x02, kAcal = 0x08;
constexpr uint8_t kIen = 0x02;
constexpr uint8_t kAci = 0x20;
constexpr uint8_t kPi = 0x10, kCi = 0x20, kTi = 0x40;
constexpr uint64_t kInitUs = 5;  // INIT after a format write or MCE exit

bool is_mixer_reg(unsigned r) { return r <= 7 || r == 13 || (r >= 16 && r <= 19) || r == 26 || r == 27; }

}  // namespace

bool Ad1848::chip_by_name(const std::string& name, Chip& out) {
    for (const ChipRow& r : kChips)
        if (name == r.name) {
            out = r.chip;
            return true;
        }
    return false;
}

const char* Ad1848::chip_names() {
    return "ad1848j|ad1848k|cs4248|cs4231|cs4231a|cs4232|cs4232c|cs4236b|cs4237b|ad1845";
}

// Bits above the low four are ignored, so callers can pass a whole format byte: 0x5b gives entry
// 11, 44100 Hz. No entry is zero, which the divisions by the rate rely on.
unsigned Ad1848::rate_of(uint8_t bits) {
    static constexpr unsigned kRates[16] = {8000,  5510,  16000, 11025, 27420, 18900, 32000, 22050,
                                            54857, 37800, 64000, 44100, 48000, 33075, 9600,  6620};
    return kRates[bits & 15];
}

Ad1848::Ad1848(Clock& clock, const Options& o, std::function<void(bool)> irq)
    : clock_(clock), o_(o), irq_(std::move(irq)) {
    tick_.fn = tick_cb;
    tick_.ctx = this;
    reset();
}

Ad1848::~Ad1848() {
    clock_.cancel(tick_);
}

bool Ad1848::open_host(std::string& err) { return host_.open(o_.in_path, o_.mixer_log, err); }

// Starts in mode-change state with autocalibration on: a driver can write the format right away,
// and its first exit from that state runs a calibration. The interrupt state is cleared before
// update_irq() so that a raised line drops.
void Ad1848::reset() {
    clock_.cancel(tick_);
    std::memset(regs_, 0, sizeof regs_);
    std::memset(xregs_, 0, sizeof xregs_);
    const ChipRow& c = row(o_.chip);
    regs_[9] = kAcal;
    regs_[12] = c.id;
    regs_[17] = c.reg17;
    regs_[25] = c.version;
    xregs_[25] = c.xversion;
    index_ = kMce;
    xaddr_ = -1;
    status_int_ = false;
    busy_until_ = calib_until_ = 0;
    play_left_ = cap_left_ = 0;
    running_ = false;
    update_irq();
}

int Ad1848::mode() const {
    const ChipRow& c = row(o_.chip);
    // 0x60 includes the mode 2 bit, so mode 3 has to be tested first.
    if (c.mode3 && (regs_[12] & 0x60) == 0x60) return 3;
    if (c.mode2 && (regs_[12] & 0x40)) return 2;
    return 1;
}

unsigned Ad1848::reg_index(unsigned r) const { return mode() == 1 ? (r & 15) : (r & 31); }

bool Ad1848::busy() const { return clock_.now() < busy_until_; }

uint8_t Ad1848::read(unsigned port) {
    switch (port & 3) {
        case 0:
            if (busy()) return kInit;
            return index_;
        case 1: {
            if (busy()) return kInit;
            // A register selected through register 23 takes over the data port until the next
            // index write.
            if (xaddr_ >= 0) return xregs_[xaddr_];
            const unsigned r = reg_index(index_ & 0x1f);
            uint8_t v = regs_[r];
            if (r == 11) v = static_cast<uint8_t>((v & ~kAci) | (clock_.now() < calib_until_ ? kAci : 0));
            if (r == 24 && mode() == 1) v = regs_[8];
            return v;
        }
        case 2: {
            uint8_t s = status_int_ ? 0x01 : 0;
            if (running_) s |= 0x02;  // ready for the next sample
            return s;
        }
        default:
            return 0;
    }
}

void Ad1848::write(unsigned port, uint8_t v) {
    switch (port & 3) {
        case 0: {
            if (busy()) return;
            const bool was_mce = index_ & kMce;
            index_ = v & (kMce | kTrd | 0x1f);
            xaddr_ = -1;
            if (was_mce && !(v & kMce)) mce_off();
            return;
        }
        case 1:
            if (busy()) return;
            if (xaddr_ >= 0) {
                xregs_[xaddr_] = v;
                return;
            }
            write_reg(reg_index(index_ & 0x1f), v);
            return;
        case 2:
            status_int_ = false;
            regs_[24] &= static_cast<uint8_t>(~(kPi | kCi | kTi));
            update_irq();
            return;
        default:
            return;
    }
}

void Ad1848::write_reg(unsigned r, uint8_t v) {
    const ChipRow& c = row(o_.chip);
    switch (r) {
        case 8:
        case 28:
            // Clock and format latch only in mode-change state.
            if (!(index_ & kMce)) return;
            regs_[r] = v;
            busy_until_ = clock_.now() + Clock::us_to_cycles(kInitUs);
            return;
        case 11:
            regs_[11] = static_cast<uint8_t>(v & ~kAci);
            return;
        case 12: {
            uint8_t m = 0;
            if (c.mode2) m |= 0x40;
            if (c.mode3) m |= 0x20;
            // Identity bits come from the table, and v supplies just the mode bits the chip has: a
            // cs4231 written with 0x40 reads 0xca, an ad1848k stays at 0x0a. The next line ignores
            // 0x20 without 0x40.
            regs_[12] = static_cast<uint8_t>((c.id & 0x8f) | (v & m));
            if (c.mode2 && !(regs_[12] & 0x40)) regs_[12] &= 0x8f;
            return;
        }
        case 17:
            regs_[17] = static_cast<uint8_t>((regs_[17] & 0xf0) | (v & 0x0f));
            return;
        case 18:
        case 19:
            // Bits 5-6 are line-mix controls only in mode 3.
            regs_[r] = mode() == 3 ? v : static_cast<uint8_t>(v & 0x9f);
            log_mixer(r, regs_[r]);
            return;
        case 23:
            if (c.mode3 && (v & 0x08)) {
                // Bits 4-7 give the low four address bits and bit 2 the fifth: 0x9c selects 9 + 16
                // = 25, the extended version register. Register 23 itself is left unchanged on
                // this path.
                xaddr_ = ((v >> 4) & 0x0f) | ((v & 0x04) << 2);
                return;
            }
            regs_[23] = v;
            return;
        case 24: {
            // Writing 0 to an interrupt bit clears it.
            const uint8_t keep = static_cast<uint8_t>(v | ~(kPi | kCi | kTi));
            // Ones leave a bit as it is and cannot set it. With playback and capture pending
            // (0x30), writing 0x20 leaves 0x20, so the status stays up until the capture bit is
            // cleared too.
            regs_[24] &= keep;
            if (!(regs_[24] & (kPi | kCi | kTi))) status_int_ = false;
            update_irq();
            return;
        }
        case 25:
            return;  // version: read-only
        case 9:
            regs_[9] = v;
            start_stop();
            return;
        case 10:
            regs_[10] = v;
            update_irq();
            return;
        case 14:
        case 15:
            regs_[r] = v;
            play_left_ = static_cast<uint16_t>(regs_[14] << 8 | regs_[15]);
            if (mode() == 1) cap_left_ = play_left_;
            return;
        case 30:
        case 31:
            regs_[r] = v;
            cap_left_ = static_cast<uint16_t>(regs_[30] << 8 | regs_[31]);
            return;
        default:
            regs_[r] = v;
            if (is_mixer_reg(r)) log_mixer(r, v);
            return;
    }
}

void Ad1848::log_mixer(unsigned r, uint8_t v) {
    FILE* const log = host_.mixer_log();
    if (!log) return;
    std::fprintf(log, "%llu R%u=0x%02x\n", static_cast<unsigned long long>(clock_.now() / Clock::us_to_cycles(1)),
                 r, v);
    std::fflush(log);
}

// Without autocalibration, leaving mode-change state costs no time. Otherwise two phases follow
// each other: with calib_us at 100, the index and data ports read INIT for 5 us, and register 11
// then shows calibration up to 105 us.
void Ad1848::mce_off() {
    if (!(regs_[9] & kAcal)) return;
    const uint64_t now = clock_.now();
    busy_until_ = now + Clock::us_to_cycles(kInitUs);
    calib_until_ = busy_until_ + Clock::us_to_cycles(o_.calib_us);
}

// The callback sees changes of level only, so this may be called after any update of status_int_
// or register 10. A block that ends with interrupts disabled still sets the status, and enabling
// them later raises the line at once.
void Ad1848::update_irq() {
    const bool level = status_int_ && (regs_[10] & kIen);
    if (level == irq_out_) return;
    irq_out_ = level;
    if (irq_) irq_(level);
}

// Mode 1 ignores the top format bit, so the result depends on the mode too. 0x50 is 16-bit stereo,
// 4 bytes, the largest result and the size of the frame buffers.
unsigned Ad1848::frame_bytes(uint8_t fmt) const {
    const unsigned ch = fmt & 0x10 ? 2 : 1;
    unsigned code = fmt >> 5;
    if (mode() == 1) code &= 3;
    switch (code) {
        case 2:
        case 6: return 2 * ch;
        case 5: return ch;  // 4-bit ADPCM: a byte carries two samples; counted per byte
        default: return ch;
    }
}

// One tick serves both directions, so it runs while either enable bit is set. The DMA requests are
// updated even if the tick keeps running, since one direction can be switched while the other goes
// on.
void Ad1848::start_stop() {
    const bool run = regs_[9] & (kPen | kCen);
    if (run && !running_) {
        running_ = true;
        next_frame_ = clock_.now() + Clock::kCpuHz / rate_of(regs_[8]);
        clock_.schedule(tick_, next_frame_);
    } else if (!run && running_) {
        running_ = false;
        clock_.cancel(tick_);
        flush();
    }
    if (play_dma_) play_dma_->request(regs_[9] & kPen);
    IsaDmaChannel* cap = cap_dma_ ? cap_dma_ : play_dma_;
    if (cap && cap != play_dma_) cap->request(regs_[9] & kCen);
}

void Ad1848::tick() {
    if (!running_) return;
    // Transfers pause while an interrupt waits with TRD set.
    if (!((index_ & kTrd) && status_int_)) {
        if (regs_[9] & kPen) play_frame();
        if (regs_[9] & kCen) capture_frame();
    }
    const unsigned rate = rate_of(regs_[8]);
    // Steps from the previous deadline, so a late callback does not slow the average rate. If the
    // next deadline has passed too, the missed ones are skipped instead of being caught up in a
    // burst.
    next_frame_ += Clock::kCpuHz / rate;
    if (next_frame_ <= clock_.now()) next_frame_ = clock_.now() + 1;
    clock_.schedule(tick_, next_frame_);
}

void Ad1848::play_frame() {
    const uint8_t fmt = play_format();
    const unsigned n = frame_bytes(fmt);
    uint8_t buf[4] = {};
    // Returning here leaves play_left_ alone, so the block length counts frames that arrived, not
    // time.
    if (!play_dma_ || play_dma_->transfer(buf, n) != n) return;  // underrun: nothing fetched
    played_ += n;
    unsigned code = fmt >> 5;
    if (mode() == 1) code &= 3;
    // ADPCM (code 5) is counted and raises interrupts as usual but is kept out of the file.
    if (!o_.out_path.empty() && code != 5) {
        WavFormat f;
        f.rate = rate_of(fmt);
        f.channels = fmt & 0x10 ? 2 : 1;
        f.bits = code == 2 || code == 6 ? 16 : 8;
        f.tag = code == 1 ? WavTag::kMulaw : code == 3 ? WavTag::kAlaw : WavTag::kPcm;
        if (code == 6)
            for (unsigned i = 0; i + 1 < n; i += 2) std::swap(buf[i], buf[i + 1]);
        host_.play(o_.out_path, f, buf, n);
    }
    // The test comes before the decrement, so a count of N lasts N + 1 frames: 511 ends a block on
    // the 512th.
    if (play_left_-- == 0) {
        play_left_ = static_cast<uint16_t>(regs_[14] << 8 | regs_[15]);
        block_done(false);
    }
}

void Ad1848::capture_frame() {
    const uint8_t fmt = capture_format();
    const unsigned n = frame_bytes(fmt);
    uint8_t buf[4];
    unsigned code = fmt >> 5;
    if (mode() == 1) code &= 3;
    const uint8_t silence = code == 0 ? 0x80 : code == 1 ? 0xff : code == 3 ? 0xd5 : 0;
    // Filled first, so bytes the host input leaves untouched reach the guest as silence in the
    // format in use.
    std::memset(buf, silence, sizeof buf);
    host_.capture(buf, n);
    IsaDmaChannel* ch = cap_dma_ ? cap_dma_ : play_dma_;
    if (!ch || ch->transfer(buf, n) != n) return;
    // In mode 1 one counter serves both directions.
    if (mode() == 1) {
        // With both directions on, play_frame() already counts this tick; counting here too would
        // end blocks after half the frames.
        if (regs_[9] & kPen) return;
        if (play_left_-- == 0) {
            play_left_ = static_cast<uint16_t>(regs_[14] << 8 | regs_[15]);
            block_done(true);
        }
        return;
    }
    if (cap_left_-- == 0) {
        cap_left_ = static_cast<uint16_t>(regs_[30] << 8 | regs_[31]);
        block_done(true);
    }
}

void Ad1848::block_done(bool capture) {
    (capture ? cap_blocks_ : play_blocks_)++;
    // Swallows one chosen interrupt: the block that brings blocks_ to the option's value, counted
    // over both directions, sets neither the pending bit nor the status, while transfers carry on.
    // Zero turns this off.
    if (o_.lost_irq_block != 0 && ++blocks_ == o_.lost_irq_block) return;
    regs_[24] |= capture ? kCi : kPi;
    status_int_ = true;
    update_irq();
}

void Ad1848::flush() { host_.flush(); }

// ---- The card.

WssCard::WssCard(DeviceContext& ctx, const Options& o) : ctx_(ctx), o_(o), aztech_(o.id == "AZT0001") {
    codec_ = std::make_unique<Ad1848>(ctx.clock, o.codec, [this](bool l) { irq_changed(l); });
}

std::unique_ptr<WssCard> WssCard::create(DeviceContext& ctx, const Options& o, std::string& err) {
    if (o.id != "CSC0000" && o.id != "AZT0001") {
        err = "id must be CSC0000 or AZT0001";
        return nullptr;
    }
    if (!card_irq_ok(o.irq)) {
        err = "irq must be 1-15 but 2";
        return nullptr;
    }
    if (o.dma > 3 || (o.dma2 >= 0 && (o.dma2 > 3 || static_cast<unsigned>(o.dma2) == o.dma))) {
        err = "dma and dma2 must be different 8-bit channels 0-3";
        return nullptr;
    }
    std::unique_ptr<WssCard> card(new WssCard(ctx, o));
    if (!card->codec_->open_host(err)) return nullptr;
    add_pnp_card(ctx, o.id, 0x5353, card->resource_data(), card.get());
    return card;
}

WssCard::~WssCard() {
    ctx_.isapnp.remove_function(this);
    release();
    codec_->flush();
}

std::vector<uint8_t> WssCard::resource_data() const {
    std::vector<uint8_t> d = {0x0a, 0x10, 0x10};
    auto io = [&](uint16_t min, uint16_t max, uint8_t align, uint8_t len) {
        d.insert(d.end(), {0x47, 0x01, uint8_t(min), uint8_t(min >> 8), uint8_t(max), uint8_t(max >> 8), align, len});
    };
    pnp_ansi(d, aztech_ ? "Aztech sound card" : "Crystal audio");
    pnp_logical_device(d, o_.id);
    pnp_ansi(d, "WSS/SB");
    // The order here decides which base register pair each range gets in pnp_activate(): the codec
    // is range 2 when aztech_ is set and range 0 otherwise, and io_read() and io_write() rely on
    // that. The lengths must match the ones claimed there.
    if (aztech_) {
        io(0x220, 0x260, 0x20, 16);  // the other personality's ports, and the switch
        io(0x388, 0x388, 1, 4);      // FM
        io(0x530, 0xf48, 8, 4);      // the codec
    } else {
        io(0x530, 0xf48, 8, 4);
    }
    pnp_irq(d, o_.irq);
    pnp_dma(d, o_.dma, 0x08);
    if (o_.dma2 >= 0) pnp_dma(d, static_cast<unsigned>(o_.dma2), 0x08);
    pnp_end(d);
    return d;
}

void WssCard::reset() {
    codec_->reset();
    wss_mode_ = !aztech_;
    azt_step_ = 0;
}

void WssCard::release() {
    for (unsigned i = 0; i < nregions_; i++)
        if (regions_[i].base) (void)ctx_.isa_io.release(regions_[i].base, this);
    nregions_ = 0;
    if (irq_) ctx_.pic.set_irq(irq_, false);
    irq_ = 0;
    // The codec holds plain pointers to these channels, so it has to let go before they are
    // destroyed.
    codec_->set_dma(nullptr, nullptr);
    play_.reset();
    capture_.reset();
}

void WssCard::pnp_activate(unsigned, bool on, const uint8_t regs[256]) {
    release();
    if (!on) return;
    const unsigned want = aztech_ ? 3 : 1;
    const uint16_t lens[3] = {uint16_t(aztech_ ? 16 : 4), 4, 4};
    for (unsigned i = 0; i < want; i++) {
        const uint16_t base = static_cast<uint16_t>(regs[0x60 + 2 * i] << 8 | regs[0x61 + 2 * i]);
        regions_[i] = {0, lens[i]};
        // A base of 0 marks a range as inactive, whether the guest left it unset or the claim
        // failed; the port handlers and release() both test for it.
        if (base != 0 && ctx_.isa_io.claim(base, lens[i], this)) regions_[i].base = base;
    }
    nregions_ = want;
    irq_ = regs[0x70] & 0xf;
    const uint8_t d0 = regs[0x74] & 7, d1 = regs[0x75] & 7;
    if (d0 != 4) play_ = std::make_unique<IsaDmaChannel>(ctx_.isa_dma_channel(d0));
    if (o_.dma2 >= 0 && d1 != 4) capture_ = std::make_unique<IsaDmaChannel>(ctx_.isa_dma_channel(d1));
    codec_->set_dma(play_.get(), capture_.get());
    // The codec may already be holding its interrupt, so the remembered level is put on the newly
    // assigned line.
    if (irq_) ctx_.pic.set_irq(irq_, level_);
}

void WssCard::irq_changed(bool level) {
    level_ = level;
    if (irq_) ctx_.pic.set_irq(irq_, level);
}

// Builds the value a byte at a time, lowest port first. Bytes no range answers, and codec ports
// before the switch to WSS mode, read as 0xff.
uint32_t WssCard::io_read(uint16_t port, unsigned size) {
    uint32_t v = 0;
    for (unsigned i = 0; i < size; i++) {
        const uint16_t p = static_cast<uint16_t>(port + i);
        uint8_t b = 0xff;
        const Region& c = regions_[aztech_ ? 2 : 0];
        if (c.base && p >= c.base && p < c.base + c.len) {
            if (wss_mode_) b = codec_->read(p - c.base);
        } else if (aztech_ && regions_[0].base && p == regions_[0].base + 12) {
            b = 0x00;  // never busy
        }
        v |= uint32_t(b) << (8 * i);
    }
    return v;
}

// Bytes go out in ascending port order, so one 16-bit write can set index and data together:
// 0x0b48 at the codec base selects register 8 with MCE set, then writes 0x0b to it.
void WssCard::io_write(uint16_t port, unsigned size, uint32_t value) {
    for (unsigned i = 0; i < size; i++) {
        const uint16_t p = static_cast<uint16_t>(port + i);
        const uint8_t b = static_cast<uint8_t>(value >> (8 * i));
        const Region& c = regions_[aztech_ ? 2 : 0];
        if (c.base && p >= c.base && p < c.base + c.len) {
            if (wss_mode_) codec_->write(p - c.base, b);
        } else if (aztech_ && regions_[0].base && p == regions_[0].base + 12) {
            // 9 then 0 switches the card to its WSS personality.
            if (b == 9) {
                // A repeated 9 keeps the sequence armed, so 9, 9, 0 switches the card while 9, 5,
                // 0 does not. reset() starts over with the codec hidden.
                azt_step_ = 1;
            } else if (b == 0 && azt_step_ == 1) {
                wss_mode_ = true;
                azt_step_ = 0;
            } else {
                azt_step_ = 0;
            }
        }
    }
}

}  // namespace emu
