// The SoundBlaster model on the Plug-and-Play bus, driven through its
// ports: reset timing and the version per model, blocks in single-cycle
// and auto-initialising form at the programmed rate with their interrupts
// and acknowledges (and the lost-interrupt fault), the SB16's 16-bit form
// into a WAV file, and the mixers' read-back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dev/audio/sb.h"
#include "dev/audio/tests/card_bench.h"

namespace emu {
namespace {

using Model = SbCard::Model;

// Runs the SoundBlaster model through its ports at 0x220, one Card per model or option set, and
// compares interrupts, block and byte counts, mixer values and the written WAV file with
// worked-out figures. Playback tests reset the DSP, program the DMA channel, set the rate and then
// send the command that starts the transfer. The tests advance time with step_us, and they
// acknowledge an interrupt by reading port 0xE for 8-bit or 0xF for 16-bit transfers. The WAV file
// is read after the scope holding the card has ended.
std::string tmp(const char* name) { return card_tmp("sb_", name); }

struct Card : CardBench {
    std::unique_ptr<SbCard> card;
    std::string err;
    static constexpr uint16_t kBase = 0x220;

    // If creation fails, `card` stays null and the Plug-and-Play set-up is skipped. The 16-bit
    // channel goes in as the second DMA channel, where -1 means none.
    explicit Card(SbCard::Options o) : CardBench(0x20000) {
        card = SbCard::create(b.ctx, o, err);
        if (!card) return;
        card->reset();
        configure({kBase}, o.irq, o.dma, o.dma16);
    }
    uint8_t in(unsigned p) { return static_cast<uint8_t>(b.io.read(static_cast<uint16_t>(kBase + p), 1)); }
    void out(unsigned p, uint8_t v) { b.io.write(static_cast<uint16_t>(kBase + p), 1, v); }
    // Sends a byte once bit 7 of port 0xC is clear, stepping at most 100 us for it. A timeout ends
    // this helper only, not the test that called it.
    void dsp(std::initializer_list<uint8_t> bytes) {
        for (uint8_t v : bytes) {
            for (int i = 0; i < 100 && (in(0xc) & 0x80); i++) b.step_us(1);
            ASSERT_EQ(in(0xc) & 0x80, 0) << "DSP stays busy";
            out(0xc, v);
        }
    }
    // Data ready is bit 7 of port 0xE. Reading that port also acknowledges an 8-bit interrupt, so
    // polling here would clear one a test still wants to see.
    int rdsp() {
        for (int i = 0; i < 100; i++) {
            if (in(0xe) & 0x80) return in(0xa);
            b.step_us(1);
        }
        return -1;
    }
    bool reset() {
        out(6, 1);
        b.step_us(3);
        out(6, 0);
        return rdsp() == 0xaa;
    }
    uint8_t mix(uint8_t r) {
        out(4, r);
        return in(5);
    }
    void mix(uint8_t r, uint8_t v) {
        out(4, r);
        out(5, v);
    }
};

// Leaves the FM chip out unless a test sets `opl` itself, and the 16-bit channel out unless one is
// given.
SbCard::Options opts(Model m, int dma16 = -1) {
    SbCard::Options o;
    o.model = m;
    o.dma16 = dma16;
    o.opl = 0;
    return o;
}

TEST(SbModel, reset_answers_late_and_version_follows_the_model) {
    const struct {
        Model m;
        int major, minor;
    } cases[] = {{Model::kSb1, 1, 5}, {Model::kSb20, 2, 0}, {Model::kSb2x, 2, 1},
                 {Model::kPro, 3, 2}, {Model::kJazz16, 3, 1}, {Model::kSb16, 4, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.major * 100 + c.minor);
        // Only the SB16 row is given a 16-bit DMA channel.
        Card k(opts(c.m, c.m == Model::kSb16 ? 5 : -1));
        ASSERT_TRUE(k.card) << k.err;
        k.out(6, 1);
        k.out(6, 0);
        EXPECT_EQ(k.in(0xe) & 0x80, 0) << "0xAA is not there at once";
        ASSERT_EQ(k.rdsp(), 0xaa);
        // Taking the 0xAA must empty the output, or the next rdsp would return a stale byte as the
        // major version.
        EXPECT_EQ(k.in(0xe) & 0x80, 0);
        k.dsp({0xe1});
        EXPECT_EQ(k.rdsp(), c.major);
        EXPECT_EQ(k.rdsp(), c.minor);
        // Every byte keeps the port busy for a moment.
        k.out(0xc, 0xd1);
        EXPECT_EQ(k.in(0xc) & 0x80, 0x80);
        k.b.step_us(5);
        EXPECT_EQ(k.in(0xc) & 0x80, 0);
    }
}

// 100-byte blocks at 8000 bytes/s: one interrupt per 12.5 ms, acknowledged
// by reading port 0xE; single-cycle runs one block; the fault loses one.
TEST(SbModel, blocks_at_the_time_constant_rate) {
    // `cmd` is sent only for auto-initialising rows; the single-cycle row sends its own literal
    // 0x14 and uses `cmd` just in the trace, which reads 280, 282 or 200.
    const struct {
        Model m;
        uint8_t cmd;
        bool single;
        unsigned lost;
        int want_irqs;
    } cases[] = {
        {Model::kPro, 0x1c, false, 0, 4},
        {Model::kPro, 0x1c, false, 2, 3},
        {Model::kSb1, 0x14, true, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.cmd) * 10 + int(c.lost));
        SbCard::Options o = opts(c.m);
        o.lost_irq_block = c.lost;
        Card k(o);
        ASSERT_TRUE(k.card) << k.err;
        ASSERT_TRUE(k.reset());
        k.dma(1, 0x1000, 256, false);
        k.dsp({0x40, 131});  // 256 - 1000000/8000
        if (c.single) {
            // The length is one less than the byte count, low byte first: 99 means 100 bytes.
            // Single-cycle carries it in the command itself, while the auto-initialising form sets
            // it with 0x48 before the start command.
            k.dsp({0x14, 99, 0});
        } else {
            k.dsp({0x48, 99, 0, c.cmd});
        }
        int irqs = 0;
        // Blocks end at 12.5, 25, 37.5 and 50 ms, so 51 ms sees four of them and 408 bytes.
        for (int i = 0; i < 51; i++) {
            k.b.step_us(1000);
            if (k.card->irq_level()) {
                irqs++;
                (void)k.in(0xe);
                EXPECT_FALSE(k.card->irq_level());
            }
        }
        EXPECT_EQ(irqs, c.want_irqs);
        EXPECT_EQ(k.card->blocks(), c.single ? 1u : 4u);
        if (c.single) {
            // The DMA channel auto-initialises and would go on supplying data, so stopping at
            // exactly 100 bytes is the card's doing.
            EXPECT_EQ(k.card->played_bytes(), 100u);
        } else {
            EXPECT_NEAR(static_cast<double>(k.card->played_bytes()), 408.0, 2.0);
        }
    }
}

// The SB16's 16-bit stereo form on channel 5 counts samples and signals
// through 0x82 bit 1 and port 0xF; what it fetched is the WAV file.
TEST(SbModel, sb16_sixteen_bit_stereo_into_wav) {
    const std::string out = tmp("out16.wav");
    {
        SbCard::Options o = opts(Model::kSb16, 5);
        o.out_path = out;
        Card k(o);
        ASSERT_TRUE(k.card) << k.err;
        // i * 7 modulo 256 repeats every 256 bytes, so the pattern runs on unbroken when the
        // 1024-byte buffer wraps.
        for (int i = 0; i < 1024; i++) k.ram[0x4000 + i] = static_cast<uint8_t>(i * 7);
        ASSERT_TRUE(k.reset());
        // Channel 5 counts in words: address 0x4000 is programmed as 0x2000 and the 1024 bytes as
        // 511.
        k.dma(5, 0x4000, 1024, false);
        // The rate goes high byte first, 0xac44 being 44100, whereas the length in the next
        // command goes low byte first: 0x00ff is 255, for 256 samples.
        k.dsp({0x41, 0xac, 0x44});         // 44100
        k.dsp({0xb6, 0x30, 0xff, 0x00});   // 256 samples: 64 frames of 4 bytes
        int irqs = 0;
        // 4 ms covers the block end at 2.9 ms but not the next at 5.8 ms, hence exactly one
        // interrupt.
        for (int i = 0; i < 40; i++) {
            k.b.step_us(100);
            if (k.card->irq_level()) {
                // The mask keeps bits 0 and 1, so 2 means the 16-bit interrupt is pending and the
                // 8-bit one is not.
                EXPECT_EQ(k.mix(0x82) & 3, 2);
                (void)k.in(0xf);
                EXPECT_EQ(k.mix(0x82) & 3, 0);
                irqs++;
            }
        }
        // 256 samples are 128 frames, 2.9 ms at 44100.
        EXPECT_EQ(irqs, 1);
        k.dsp({0xd5});
        k.card->flush();
    }
    std::string err;
    auto r = WavReader::open(out, err);
    ASSERT_NE(r, nullptr) << err;
    EXPECT_EQ(r->format(), (WavFormat{WavTag::kPcm, 44100, 2, 16}));
    // A lower bound, since the transfer runs on past the first block until 0xd5 halts it; one
    // block is 128 frames of 4 bytes.
    EXPECT_GE(r->remaining(), 4u * 128);
    uint8_t head[8];
    ASSERT_EQ(r->read(head, 8), 8u);
    for (int i = 0; i < 8; i++) EXPECT_EQ(head[i], static_cast<uint8_t>(i * 7));
    std::remove(out.c_str());
}

TEST(SbModel, mixers_read_back_as_each_part_keeps_them) {
    {
        Card k(opts(Model::kSb16, 5));
        ASSERT_TRUE(k.card);
        k.mix(0x81, 0x22);
        EXPECT_EQ(k.mix(0x81), 0x22);
        k.mix(0x80, 0x02);
        EXPECT_EQ(k.mix(0x80), 0x02);
        k.mix(0x30, 0xf8);
        k.mix(0x00, 0);
        EXPECT_EQ(k.mix(0x30), 0x00) << "register 0 resets";
    }
    {
        SbCard::Options o = opts(Model::kSb16, 5);
        o.bad81 = true;
        Card k(o);
        k.mix(0x81, 0x22);
        // The mask ignores bits 4 and 2, neither of which is set in 0x22, so a faithful read-back
        // would still compare equal and fail here.
        EXPECT_NE(k.mix(0x81) & 0xeb, 0x22);
    }
    {
        Card k(opts(Model::kSb2x));
        k.mix(0x02, 0xff);
        // Only bits 1 to 3 of this register survive; register 0x0a below keeps just bits 1 and 2.
        EXPECT_EQ(k.mix(0x02), 0x0e);
        k.mix(0x0a, 0xff);
        EXPECT_EQ(k.mix(0x0a), 0x06);
    }
    {
        Card k(opts(Model::kSb20));
        k.mix(0x02, 0x04);
        EXPECT_EQ(k.mix(0x02), 0xff) << "no mixer";
    }
    {
        Card k(opts(Model::kPro));
        k.mix(0x0e, 0x02);
        EXPECT_EQ(k.mix(0x0e), 0x02);
        EXPECT_EQ(k.mix(0x81), 0x00) << "no SB16 set-up registers";
    }
}

// The FM chip answers at the card's base (and base+8) when the card has
// one: its status names the chip.
TEST(SbModel, fm_chip_at_the_base) {
    const struct {
        int opl;
        uint8_t status;
    } cases[] = {{2, 0x06}, {3, 0x00}, {0, 0xff}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opl);
        SbCard::Options o = opts(Model::kSb16, 5);
        o.opl = c.opl;
        Card k(o);
        ASSERT_TRUE(k.card) << k.err;
        // With an FM chip only bits 1 and 2 are compared, 0x06 for type 2 and 0x00 for type 3.
        // Without one the whole byte must be 0xff.
        EXPECT_EQ(k.in(0) & (c.opl ? 0x06 : 0xff), c.status);
        EXPECT_EQ(k.in(8) & (c.opl ? 0x06 : 0xff), c.status);
        // A register write through the base reaches the chip.
        k.out(0, 0x20);
        // The register number went to the base port and its value goes to the port after it.
        k.out(1, 0x21);
        if (c.opl) {
            ASSERT_NE(k.card->opl(), nullptr);
            EXPECT_EQ(k.card->opl()->reg(0, 0x20), 0x21);
        } else {
            EXPECT_EQ(k.card->opl(), nullptr);
        }
    }
}

TEST(SbModel, options_outside_the_card_are_refused) {
    ModelBuses<NoDma> b;
    std::string err;
    SbCard::Options o;
    o.dma16 = 3;
    EXPECT_EQ(SbCard::create(b.ctx, o, err), nullptr);
    // Back to defaults before each case, so a refusal can come only from the one option changed
    // next.
    o = {};
    o.id = "CTL";
    EXPECT_EQ(SbCard::create(b.ctx, o, err), nullptr);
    o = {};
    o.irq = 2;
    EXPECT_EQ(SbCard::create(b.ctx, o, err), nullptr);
    Model m;
    EXPECT_TRUE(SbCard::model_by_name("2.x", m));
    EXPECT_EQ(m, Model::kSb2x);
    EXPECT_FALSE(SbCard::model_by_name("awe", m));
}

}  // namespace
}  // namespace emu
