// The AD1848 codec family and the Windows Sound System card built on it.
//
// The codec (Ad1848) answers its four ports (index with INIT, MCE and TRD;
// indexed data; status, whose write clears the interrupt; PIO data) and
// holds indirect registers 0-31: in mode 1 registers 16-31 are 0-15 again;
// register 12 carries the read-only identity bits and, on the successors,
// the mode bits (0x40 mode 2, 0x60 mode 3 on the CS4236 family); register
// 25 is the version; the CS4236 family reaches its extended registers
// through register 23.  Clock and format (8, 28) change only while MCE is
// set; leaving MCE with auto-calibration on (register 9 bit 3) shows INIT
// briefly and then register 11 bit 5 for `calib_us` microseconds.
//
// Playback and capture run at the programmed rate: every frame is fetched
// from (or stored through) the card's DMA channel, the block counter
// (14/15, or 30/31 for capture in modes 2-3) counts frames down, and at
// its end the status bit, register 24's PI/CI bits and (with register 10
// bit 1) the interrupt line come up.  What playback fetched goes to the
// host end as WAV parts, one per format: part 0 is out=FILE, the next
// FILE with ".1" before the extension, and so on (8-bit unsigned and
// 16-bit PCM, big-endian turned little; mu-law and A-law as such; ADPCM is
// not written).  Capture takes frames from in=FILE's sample bytes as they
// are, then silence.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "dev/audio/card_host.h"
#include "dev/audio/wav.h"
#include "dev/context.h"
#include "dev/device.h"

namespace emu {

class Ad1848 {
public:
    enum class Chip { kAd1848J, kAd1848K, kCs4248, kCs4231, kCs4231A, kCs4232, kCs4232C, kCs4236B, kCs4237B, kAd1845 };
    // Name (as the --device option spells it) to chip; false if unknown.
    static bool chip_by_name(const std::string& name, Chip& out);
    static const char* chip_names();  // "ad1848j|ad1848k|..."

    struct Options {
        Chip chip = Chip::kCs4231A;
        uint64_t calib_us = 300;
        std::string out_path;   // empty: playback goes nowhere
        std::string in_path;    // empty: capture records silence
        std::string mixer_log;  // empty: none
        unsigned lost_irq_block = 0;  // this block's interrupt never comes (1 = first); 0 none
    };

    // `irq` follows the interrupt output.
    Ad1848(Clock& clock, const Options& o, std::function<void(bool)> irq);
    // The card's DMA channels (null: none; a null capture channel shares
    // the playback one).  They must outlive their use or be replaced.
    void set_dma(IsaDmaChannel* play, IsaDmaChannel* capture) {
        play_dma_ = play;
        cap_dma_ = capture;
    }
    ~Ad1848();
    // False with a reason when a host file cannot be opened.
    bool open_host(std::string& err);
    void reset();

    uint8_t read(unsigned port);
    void write(unsigned port, uint8_t v);

    // Inspection for tests.
    uint8_t reg(unsigned r) const { return regs_[r & 31]; }
    uint8_t xreg(unsigned r) const { return xregs_[r & 31]; }
    int mode() const;
    bool irq_level() const { return irq_out_; }
    unsigned wav_parts() const { return host_.parts(); }
    uint64_t played_bytes() const { return played_; }
    uint64_t blocks_played() const { return play_blocks_; }
    uint64_t blocks_captured() const { return cap_blocks_; }
    void flush();

    // The rate register 8's clock bits select.
    static unsigned rate_of(uint8_t clock_bits);

private:
    unsigned reg_index(unsigned r) const;
    bool busy() const;
    void write_reg(unsigned r, uint8_t v);
    void mce_off();
    void update_irq();
    void start_stop();
    static void tick_cb(void* ctx) { static_cast<Ad1848*>(ctx)->tick(); }
    void tick();
    void play_frame();
    void capture_frame();
    void block_done(bool capture);
    unsigned frame_bytes(uint8_t fmt) const;
    uint8_t play_format() const { return regs_[8]; }
    uint8_t capture_format() const { return mode() >= 2 ? regs_[28] : regs_[8]; }
    void log_mixer(unsigned r, uint8_t v);

    Clock& clock_;
    Options o_;
    std::function<void(bool)> irq_;
    IsaDmaChannel* play_dma_ = nullptr;
    IsaDmaChannel* cap_dma_ = nullptr;
    uint8_t regs_[32] = {};
    uint8_t xregs_[32] = {};
    uint8_t index_ = 0;   // index port as written (MCE, TRD, register)
    int xaddr_ = -1;      // extended register the data port reaches, -1 none
    bool status_int_ = false;
    bool irq_out_ = false;
    uint64_t busy_until_ = 0;   // INIT shows until then
    uint64_t calib_until_ = 0;  // register 11 bit 5 until then
    uint16_t play_left_ = 0, cap_left_ = 0;
    bool running_ = false;
    Clock::Event tick_;
    uint64_t next_frame_ = 0;
    uint64_t play_blocks_ = 0, cap_blocks_ = 0, blocks_ = 0;
    uint64_t played_ = 0;
    CardHost host_;
};

// The card: ISA Plug-and-Play logical device `id` ("CSC0000", with the
// codec at the start of its one 8-port region, or "AZT0001", which comes
// up in its other personality with the codec at its third region until
// port 12 of the first region is written 9 then 0), one IRQ, one or two
// DMA channels.
class WssCard : public Device, public IoDevice, public IsaPnpFunction {
public:
    struct Options {
        Ad1848::Options codec;
        std::string id = "CSC0000";
        unsigned irq = 5;       // the IRQ the card offers
        unsigned dma = 1;       // playback
        int dma2 = -1;          // capture, -1 none
    };
    // nullptr with a reason: options that do not fit the card, host files.
    static std::unique_ptr<WssCard> create(DeviceContext& ctx, const Options& o, std::string& err);
    ~WssCard() override;

    void reset() override;
    void pnp_activate(unsigned ldn, bool active, const uint8_t regs[256]) override;
    uint32_t io_read(uint16_t port, unsigned size) override;
    void io_write(uint16_t port, unsigned size, uint32_t value) override;

    Ad1848& codec() { return *codec_; }
    // The resource data the card reports after its serial identifier.
    std::vector<uint8_t> resource_data() const;

private:
    WssCard(DeviceContext& ctx, const Options& o);
    void release();
    void irq_changed(bool level);

    DeviceContext& ctx_;
    Options o_;
    bool aztech_;
    std::unique_ptr<IsaDmaChannel> play_, capture_;
    std::unique_ptr<Ad1848> codec_;
    struct Region {
        uint16_t base = 0;
        uint16_t len = 0;
    } regions_[3];
    unsigned nregions_ = 0;
    unsigned irq_ = 0;
    bool level_ = false;
    bool wss_mode_ = false;  // the Aztech card after its switch
    uint8_t azt_step_ = 0;
};

}  // namespace emu
