// The SoundBlaster family on the Plug-and-Play bus (--device sb): one
// logical device with a 16-port window, one IRQ, an 8-bit DMA channel and
// (SB16) a 16-bit one.
//
// Ports from the base: 0-3 and 8-9 the FM chip (with opl=), 4/5 mixer
// index and data, 6 DSP reset (1 then 0 queues 0xAA after a short delay),
// 0xA DSP data, 0xC DSP command/data (reads bit 7 busy for a moment after
// each byte), 0xE data-available in bit 7 (the read acknowledges the 8-bit
// DMA interrupt), 0xF acknowledges the 16-bit one.  The Jazz16 also
// answers its configuration port 0x201 (0xAF, 0x50, base bits).
//
// DSP commands: 0x14/0x24 single-cycle 8-bit play/record, 0x1C/0x2C and
// 0x90/0x98 auto-initialising over the 0x48 block size, 0x40 time constant,
// 0x41/0x42 rate (SB16), 0xB0-0xCF the SB16 forms (command, mode byte with
// 0x10 signed and 0x20 stereo, count), 0xA0/0xA8 (and the Jazz16's
// 0xA4/0xAC) record mono/stereo, 0xD0/0xD4 and 0xD5/0xD6 halt and
// continue, 0xD9/0xDA end auto-initialisation, 0xD1/0xD3 speaker, 0xD8
// speaker status, 0xE1 version, 0xFA/0xFB the Jazz16's.  Transfers move
// one frame per frame period of virtual time through the i8237; the count
// is in bytes for 8-bit forms, in samples for the SB16's 16-bit forms, and
// in DMA units (bytes on 0-3, words on 4-7) for the older 16-bit forms.
// Every finished block raises the IRQ and sets mixer register 0x82 bit 0
// (8-bit) or 1 (16-bit) until acknowledged.
//
// Mixers: the SB 2.x CD mixer (registers 2, 6, 8, 0xA, bits kept as the
// part keeps them), the SB Pro's and the SB16's register files; register 0
// resets them; 0x80/0x81 read back the interrupt and DMA selection (the
// bad-81 fault reads 0x81 with a bit flipped).  What playback fetched goes
// to out=FILE.wav (a new part per format change: 8-bit unsigned or 16-bit
// signed); capture takes in=FILE.wav's sample bytes as they are, then
// silence.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "dev/audio/card_host.h"
#include "dev/audio/wav.h"
#include "dev/context.h"
#include "dev/device.h"
#include "dev/opl.h"

namespace emu {

class SbCard : public Device, public IoDevice, public IsaPnpFunction {
public:
    enum class Model { kSb1, kSb20, kSb2x, kPro, kJazz16, kSb16 };
    struct Options {
        Model model = Model::kSb16;
        std::string id = "CTL0031";
        unsigned irq = 5;
        unsigned dma = 1;
        int dma16 = 5;  // -1 none
        int opl = 3;    // 2, 3, or 0 none
        bool bad81 = false;
        unsigned lost_irq_block = 0;  // this block's interrupt never comes (1 = first); 0 none
        std::string out_path, in_path, mixer_log;
        std::string opl_log;  // every FM register write (emu/dev/opl.h)
    };
    // "1", "2.0", "2.x", "pro", "jazz16", "16".
    static bool model_by_name(const std::string& name, Model& out);
    // nullptr with a reason: options that do not fit the card, host files.
    static std::unique_ptr<SbCard> create(DeviceContext& ctx, const Options& o, std::string& err);
    ~SbCard() override;

    void reset() override;
    void pnp_activate(unsigned ldn, bool active, const uint8_t regs[256]) override;
    uint32_t io_read(uint16_t port, unsigned size) override;
    void io_write(uint16_t port, unsigned size, uint32_t value) override;
    std::vector<uint8_t> resource_data() const;

    // Inspection for tests.
    uint8_t read_port(unsigned off);
    void write_port(unsigned off, uint8_t v);
    uint8_t mixer(unsigned r) const { return mix_[r & 0xff]; }
    uint16_t version() const;
    bool irq_level() const { return irq_out_; }
    uint64_t blocks() const { return blocks_; }
    uint64_t played_bytes() const { return played_; }
    bool speaker() const { return speaker_; }
    Opl* opl() { return opl_.get(); }
    void flush();

private:
    struct Xfer {
        bool active = false;
        bool paused = false;
        bool autoinit = false;
        bool input = false;
        bool bits16 = false;
        bool sb16_form = false;  // 0xB0-0xCF: counts samples, 16-bit interrupt for 16-bit data
        bool stereo = false;
        bool is_signed = false;
        uint32_t len = 0;   // units per block
        uint32_t left = 0;  // units left in this block
        unsigned rate = 0;  // frames per second
        Clock::Event tick;
        uint64_t next = 0;
    };
    SbCard(DeviceContext& ctx, const Options& o);
    bool open_host(std::string& err);
    void release();
    void dsp_reset();
    void dsp_write(uint8_t v);
    void command(const std::vector<uint8_t>& c);
    unsigned args_of(uint8_t cmd) const;
    void start(Xfer& x, bool input, bool autoinit, bool bits16, bool sb16_form, uint8_t mode, uint32_t count);
    void halt(Xfer& x);
    unsigned tc_rate(bool stereo) const;
    static void tick8_cb(void* c) { static_cast<SbCard*>(c)->tick(static_cast<SbCard*>(c)->x8_); }
    static void tick16_cb(void* c) { static_cast<SbCard*>(c)->tick(static_cast<SbCard*>(c)->x16_); }
    void tick(Xfer& x);
    void frame(Xfer& x);
    void block_done(Xfer& x);
    IsaDmaChannel* channel_for(const Xfer& x);
    void update_irq();
    void mixer_write(uint8_t r, uint8_t v);
    uint8_t mixer_read(uint8_t r);
    void mixer_defaults();
    bool has_mixer() const { return o_.model != Model::kSb1 && o_.model != Model::kSb20; }
    bool sb16() const { return o_.model == Model::kSb16; }

    DeviceContext& ctx_;
    Options o_;
    std::unique_ptr<Opl> opl_;
    uint16_t base_ = 0;
    bool jazz_port_ = false;
    unsigned irq_ = 0;
    int drq8_ = -1, drq16_ = -1;
    std::unique_ptr<IsaDmaChannel> dma8_, dma16_;
    bool irq_out_ = false;

    // DSP.
    bool reset_high_ = false;
    uint64_t ready_at_ = 0;  // the reset's 0xAA shows from then
    uint64_t busy_until_ = 0;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> cmd_;
    uint8_t tc_ = 0;
    unsigned rate_out_ = 0, rate_in_ = 0;
    uint16_t block_size_ = 0;
    bool speaker_ = false;
    bool record_stereo_ = false;
    bool jazz16_16bit_ = false;  // after 0xA4/0xAC
    Xfer x8_, x16_;
    uint8_t pending_ = 0;  // mixer 0x82 bits 0 and 1
    uint64_t blocks_ = 0;
    uint64_t played_ = 0;

    uint8_t mix_index_ = 0;
    uint8_t mix_[256] = {};

    CardHost host_;
};

}  // namespace emu
