// The ESS AudioDrive family (--device ess): a DSP with extended registers,
// a mixer, Audio 1 (play or record over the first DMA channel) and, on the
// ES888/ES1887/ES1888, Audio 2 (play over the second).
//
// Ports from the base: 0-3 the FM chip (opl=), 4/5 mixer index and data (index 0x40 reads the four
// identification bytes in a row), 6 reset (1 then 0; 0xAA comes back), 0xA
// DSP data, 0xC DSP command/data; reads give bit 7 busy for a moment after
// each byte, bit 6 data available, bit 0 the Audio 1 interrupt; 0xE reads
// acknowledge it.  After 0xC6 the DSP takes extended register writes
// (0xA0-0xBF, then the value) and reads (0xC0, register, then one answer);
// 0xE7 answers 0x68 and the version's low byte.
//
// What tells the chips apart: bit 2 of mixer 0x64 sticks on the ES1688;
// mixer 0x70 is only kept from the ES1869/ES1887/ES888 class on; bit 5 of
// 0x64 is writable only on the ES1869, ES1879 and ES1887; the ES1888 does
// not keep bit 7 of 0x68/0x69, the ES888 does.
//
// Audio 1 runs while bit 0 of extended 0xB8 is set (bit 3: record; bit 2:
// auto-initialise), in the format of extended 0xB7 (bit 2 16-bit, bit 3
// stereo, bit 5 signed), at the rate of time constant 0xA1, blocks of the
// two's complement in 0xA4/0xA5; a finished block sets status bit 0 and,
// when extended 0xB1 routes it, raises the card's interrupt.  Audio 2 runs
// while bits 0-1 of mixer 0x78 are set, format in 0x7A bits 0-2, rate 0x70,
// count 0x74/0x76 (words on a 16-bit channel: 0x78 bit 5); a block sets 0x7A
// bit 7, which raises IRQ 15 when 0x7A bit 6 is set, and a write of 0x7A
// without it acknowledges.  Transfers move one frame per frame period of
// virtual time.  Played bytes go to out=FILE.wav (a new part per format:
// 8-bit unsigned or 16-bit signed); capture takes in=FILE.wav's sample
// bytes as they are, then silence.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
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

class EssChip {
public:
    enum class Chip { k688, k1688, k1788, k1868, k1869, k1878, k1879, k888, k1887, k1888 };
    struct Options {
        Chip chip = Chip::k1869;
        int version = -1;             // second ID byte; -1: the chip's own
        unsigned lost_irq_block = 0;  // this block's interrupt never comes (1 = first); 0 none
        int opl = 3;                  // the FM chip at ports 0-3: 2, 3, or 0 none
        std::string out_path, in_path, mixer_log, opl_log;
    };
    // "688", "1688", ... "1888".
    static bool chip_by_name(const std::string& name, Chip& out);
    static bool has_audio2(Chip c) { return c == Chip::k888 || c == Chip::k1887 || c == Chip::k1888; }

    // irq1: the card's Audio 1 line; irq2: Audio 2's.
    EssChip(Clock& clock, const Options& o, std::function<void(bool)> irq1, std::function<void(bool)> irq2);
    ~EssChip();
    bool open_host(std::string& err);
    void set_dma(IsaDmaChannel* audio1, IsaDmaChannel* audio2, bool audio2_wide) {
        dma1_ = audio1;
        dma2_ = audio2;
        wide2_ = audio2_wide;
    }
    void reset();
    uint8_t read(unsigned off);
    void write(unsigned off, uint8_t v);
    void flush();

    // Inspection for tests.
    uint8_t xreg(unsigned r) const { return x_[r & 0xff]; }
    uint8_t mixer(unsigned r) const { return mix_[r & 0xff]; }
    uint64_t blocks() const { return blocks_; }
    uint64_t played_bytes() const { return played_; }
    bool speaker() const { return speaker_; }
    Opl* opl() { return opl_.get(); }
    static unsigned rate_of(Chip c, uint8_t tc);

private:
    struct Xfer {
        bool active = false;
        bool input = false;
        bool autoinit = true;
        bool bits16 = false;
        bool stereo = false;
        bool is_signed = false;
        uint32_t len = 0, left = 0;  // DMA units per block
        unsigned rate = 8000;
        Clock::Event tick;
        uint64_t next = 0;
    };
    void dsp_write(uint8_t v);
    void xreg_write(uint8_t r, uint8_t v);
    void mixer_write(uint8_t r, uint8_t v);
    uint8_t mixer_read(uint8_t r);
    void start1();
    void start2();
    void halt(Xfer& x, IsaDmaChannel* ch);
    static void tick1_cb(void* c) { static_cast<EssChip*>(c)->tick(1); }
    static void tick2_cb(void* c) { static_cast<EssChip*>(c)->tick(2); }
    void tick(int which);
    void frame(Xfer& x, IsaDmaChannel* ch, bool wide, int which);
    void block_done(Xfer& x, int which);
    void update_irq();
    bool spatial() const { return o_.chip == Chip::k1869 || o_.chip == Chip::k1879; }
    bool keeps_70() const;

    Clock& clock_;
    Options o_;
    std::function<void(bool)> irq1_, irq2_;
    std::unique_ptr<Opl> opl_;
    IsaDmaChannel* dma1_ = nullptr;
    IsaDmaChannel* dma2_ = nullptr;
    bool wide2_ = false;

    bool reset_high_ = false;
    bool extended_ = false;
    uint64_t ready_at_ = 0;
    uint64_t busy_until_ = 0;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> cmd_;
    bool speaker_ = false;
    uint8_t x_[256] = {};
    uint8_t mix_[256] = {};
    uint8_t mix_index_ = 0;
    unsigned id_pos_ = 0;
    bool pending1_ = false;
    Xfer a1_, a2_;
    uint64_t blocks_ = 0;
    uint64_t played_ = 0;

    CardHost host_;
    uint8_t held_[4] = {};  // a captured frame the DMA channel has not taken yet
    unsigned held_n_ = 0;
};

// The chip on the Plug-and-Play bus: one logical device (id=ESS1868 ...)
// with a 16-port window, one interrupt (none with irq=none) and two DMA
// channels (the second only on chips with Audio 2).
class EssCard : public Device, public IoDevice, public IsaPnpFunction {
public:
    struct Options {
        EssChip::Options chip;
        std::string id = "ESS1869";
        int irq = 5;  // -1: none offered
        unsigned dma = 1;
        int dma2 = 0;  // -1 none
    };
    static std::unique_ptr<EssCard> create(DeviceContext& ctx, const Options& o, std::string& err);
    ~EssCard() override;

    void reset() override;
    void pnp_activate(unsigned ldn, bool active, const uint8_t regs[256]) override;
    uint32_t io_read(uint16_t port, unsigned size) override;
    void io_write(uint16_t port, unsigned size, uint32_t value) override;
    std::vector<uint8_t> resource_data() const;
    EssChip& chip() { return *chip_; }
    bool irq_level() const { return irq1_out_; }
    bool irq2_level() const { return irq2_out_; }

private:
    EssCard(DeviceContext& ctx, const Options& o);
    void release();

    DeviceContext& ctx_;
    Options o_;
    std::unique_ptr<EssChip> chip_;
    uint16_t base_ = 0;
    unsigned irq_ = 0;
    bool irq1_out_ = false, irq2_out_ = false;
    std::unique_ptr<IsaDmaChannel> dma1_, dma2_;
};

}  // namespace emu
