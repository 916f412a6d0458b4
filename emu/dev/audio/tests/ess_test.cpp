// The ESS AudioDrive model on the Plug-and-Play bus, driven through its
// ports: reset and the extended mode, what each chip's registers keep,
// Audio 1 blocks with their interrupt routing, acknowledge and the lost-
// interrupt fault, Audio 2's status in the mixer, and refused options.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dev/audio/ess.h"
#include "dev/audio/tests/card_bench.h"

namespace emu {
namespace {

using Chip = EssChip::Chip;

// Drives an ESS card through its ports at 0x220 and checks the result both at those ports and
// through accessors such as chip() and irq_level(). Each test fills in options, builds a Card and
// checks `card` first, because a refused creation leaves it null with the reason in `err`. The
// tests advance model time with step_us, so the helpers that wait on a status bit step the bus as
// they poll. A playback test resets the DSP, programs the DMA channel, sets rate and count, writes
// the start bits last and then steps.
struct Card : CardBench {
    std::unique_ptr<EssCard> card;
    std::string err;
    static constexpr uint16_t kBase = 0x220;

    // The bench memory is 0x20000 bytes, a power of two as its address mask requires. When
    // creation fails the constructor returns before any Plug-and-Play access, so the refusal test
    // can still build a Card and look at `err`.
    explicit Card(EssCard::Options o) : CardBench(0x20000) {
        card = EssCard::create(b.ctx, o, err);
        if (!card) return;
        card->reset();
        // A negative irq option goes out as 0, which Plug and Play reads as no interrupt.
        configure({kBase}, static_cast<unsigned>(o.irq >= 0 ? o.irq : 0), o.dma, o.dma2);
    }
    uint8_t in(unsigned p) { return static_cast<uint8_t>(b.io.read(static_cast<uint16_t>(kBase + p), 1)); }
    void out(unsigned p, uint8_t v) { b.io.write(static_cast<uint16_t>(kBase + p), 1, v); }
    // Waits up to 100 us for bit 7 of port 0xC to drop before each byte. ASSERT_EQ returns only
    // from this helper, so after a timeout the calling test carries on with the rest of the bytes
    // unsent.
    void dsp(std::initializer_list<uint8_t> bytes) {
        for (uint8_t v : bytes) {
            for (int i = 0; i < 100 && (in(0xc) & 0x80); i++) b.step_us(1);
            ASSERT_EQ(in(0xc) & 0x80, 0) << "DSP stays busy";
            out(0xc, v);
        }
    }
    // Polls bit 6 of port 0xC for up to 100 us. The -1 on a timeout cannot equal a byte, so a
    // comparison with an expected answer fails.
    int rdsp() {
        for (int i = 0; i < 100; i++) {
            if (in(0xc) & 0x40) return in(0xa);
            b.step_us(1);
        }
        return -1;
    }
    // Holds the reset for 3 us, releases it and expects 0xAA. Extended mode is off afterwards, so
    // callers send 0xC6 again before touching extended registers.
    bool reset() {
        out(6, 3);
        b.step_us(3);
        out(6, 0);
        return rdsp() == 0xaa;
    }
    int xread(uint8_t r) {
        dsp({0xc0, r});
        return rdsp();
    }
    // The index written to port 4 stays selected, so port 5 can be read repeatedly without going
    // through this helper.
    uint8_t mix(uint8_t r) {
        out(4, r);
        return in(5);
    }
    void mix(uint8_t r, uint8_t v) {
        out(4, r);
        out(5, v);
    }
};

EssCard::Options opts(Chip c, int dma2 = -1) {
    EssCard::Options o;
    o.chip.chip = c;
    o.dma2 = dma2;
    return o;
}

TEST(EssModel, reset_id_and_extended_mode) {
    Card k(opts(Chip::k1869));
    ASSERT_TRUE(k.card) << k.err;
    k.out(6, 3);
    k.out(6, 0);
    // No step_us has run since the reset was released, so the answer must still be pending; rdsp
    // then supplies the time.
    EXPECT_EQ(k.in(0xc) & 0x40, 0) << "0xAA is not there at once";
    ASSERT_EQ(k.rdsp(), 0xaa);
    k.dsp({0xe7});
    EXPECT_EQ(k.rdsp(), 0x68);
    EXPECT_EQ(k.rdsp(), 0x89);
    // Extended registers only after 0xC6; a reset leaves the mode.
    k.dsp({0xa1, 0x55});
    EXPECT_EQ(k.card->chip().xreg(0xa1), 0);
    k.dsp({0xc6, 0xa1, 0x55});
    EXPECT_EQ(k.xread(0xa1), 0x55);
    ASSERT_TRUE(k.reset());
    k.dsp({0xa2, 0x11});
    EXPECT_EQ(k.card->chip().xreg(0xa2), 0);
    // Written with out and read back at once, because stepping time in between would let the busy
    // bit drop.
    k.out(0xc, 0xd1);
    EXPECT_EQ(k.in(0xc) & 0x80, 0x80);  // busy for a moment after each byte
}

// What tells the chips apart, register by register.
TEST(EssModel, registers_each_chip_keeps) {
    // The bool columns say whether a written bit or value reads back; id0 and id1 are two
    // successive reads of mixer register 0x40.
    const struct {
        Chip chip;
        bool bit2, bit5, keeps70, keeps68_bit7;
        uint8_t id0, id1;
    } cases[] = {
        {Chip::k1688, false, false, false, true, 0, 0},  {Chip::k1788, true, false, false, true, 0, 0},
        {Chip::k1868, true, false, false, true, 0x18, 0x68}, {Chip::k1878, true, false, false, true, 0x18, 0x78},
        {Chip::k1869, true, true, true, true, 0x18, 0x69},  {Chip::k1879, true, true, true, true, 0x18, 0x79},
        {Chip::k1887, true, true, true, true, 0, 0},     {Chip::k888, true, false, true, true, 0, 0},
        {Chip::k1888, true, false, true, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.chip));
        Card k(opts(c.chip, EssChip::has_audio2(c.chip) ? 0 : -1));
        ASSERT_TRUE(k.card) << k.err;
        // 0x24 is 0x20 + 0x04, so one write probes bit 5 and bit 2 together.
        k.mix(0x64, 0x24);
        EXPECT_EQ((k.mix(0x64) & 0x04) != 0, c.bit2);
        EXPECT_EQ((k.mix(0x64) & 0x20) != 0, c.bit5);
        k.mix(0x70, 0xa5);
        EXPECT_EQ(k.mix(0x70) == 0xa5, c.keeps70);
        // 0x85 has bit 7 set, so a chip that drops that bit reads back something else; the table
        // expects this of k1888 alone.
        k.mix(0x68, 0x85);
        EXPECT_EQ(k.mix(0x68) == 0x85, c.keeps68_bit7);
        // The index is written once and the data port read twice. Calling mix(0x40) twice would
        // write the index again before the second read.
        k.out(4, 0x40);
        EXPECT_EQ(k.in(5), c.id0);
        EXPECT_EQ(k.in(5), c.id1);
    }
}

TEST(EssModel, audio1_blocks_interrupts_and_acknowledge) {
    // A `lost` of 2 drops the second block's interrupt, leaving 3 of 4; with irq_ctrl 0 the line
    // stays low throughout.
    const struct {
        uint8_t irq_ctrl;
        unsigned lost;
        int want_irqs;
    } cases[] = {{0x54, 0, 4}, {0x54, 2, 3}, {0x00, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.irq_ctrl) * 10 + int(c.lost));
        EssCard::Options o = opts(Chip::k1869);
        o.chip.lost_irq_block = c.lost;
        Card k(o);
        ASSERT_TRUE(k.card) << k.err;
        ASSERT_TRUE(k.reset());
        k.dsp({0xc6});
        k.dma(1, 0x1000, 256, false);
        // 8000 Hz on the 768 kHz clock; 8-bit mono blocks of 100 bytes.
        k.dsp({0xb1, c.irq_ctrl, 0xa1, 160, 0xa4, 0x9c, 0xa5, 0xff, 0xb7, 0x80, 0xb8, 0x05});
        int irqs = 0, status = 0;
        // 51 ms at 8 bytes per ms is 408 bytes: four blocks end, at 12.5, 25, 37.5 and 50 ms, and
        // the fifth is cut short. The 256-byte DMA buffer wraps on the way.
        for (int i = 0; i < 51; i++) {
            k.b.step_us(1000);
            if (k.in(0xc) & 1) status++;
            if (k.card->irq_level()) {
                irqs++;
                (void)k.in(0xe);
                EXPECT_FALSE(k.card->irq_level());
            }
            // In the polled case the status is acknowledged here, after it was counted; left set,
            // it would be counted again on each later pass.
            if (!c.irq_ctrl && (k.in(0xc) & 1)) (void)k.in(0xe);
        }
        EXPECT_EQ(irqs, c.want_irqs);
        // The fault drops an interrupt, not a block, so the block count is 4 in each case.
        EXPECT_EQ(k.card->chip().blocks(), 4u);
        if (!c.irq_ctrl) {
            EXPECT_EQ(status, 4);  // polled: the status bit still shows
        }
        EXPECT_NEAR(static_cast<double>(k.card->chip().played_bytes()), 408.0, 2.0);
        // Clears bit 0 of the 0x05 that started the run; the byte count must then stand still.
        k.dsp({0xb8, 0x04});
        const uint64_t played = k.card->chip().played_bytes();
        k.b.step_us(5000);
        EXPECT_EQ(k.card->chip().played_bytes(), played);
    }
}

TEST(EssModel, audio2_status_in_the_mixer) {
    for (bool irq_on : {true, false}) {
        SCOPED_TRACE(irq_on);
        Card k(opts(Chip::k1888, 0));
        ASSERT_TRUE(k.card) << k.err;
        ASSERT_TRUE(k.reset());
        k.dma(0, 0x2000, 512, false);
        k.mix(0x70, 160);
        k.mix(0x74, 0x9c);
        k.mix(0x76, 0xff);
        // Bit 6 lets the block end reach the interrupt line. Bit 7, the status, is expected with
        // or without it.
        k.mix(0x7a, irq_on ? 0x40 : 0x00);
        k.mix(0x78, 0xd3);
        k.b.step_us(13000);  // one 100-byte block at 8000 Hz, and a bit
        EXPECT_EQ(k.mix(0x7a) & 0x80, 0x80);
        EXPECT_EQ(k.card->irq2_level(), irq_on);
        EXPECT_FALSE(k.card->irq_level());
        // The inner read finishes before the outer write selects the register. With the interrupt
        // on, 0xc0 & 0x7f writes back 0x40, clearing the status and keeping the enable.
        k.mix(0x7a, k.mix(0x7a) & 0x7f);
        EXPECT_EQ(k.mix(0x7a) & 0x80, 0);
        EXPECT_FALSE(k.card->irq2_level());
        k.mix(0x78, 0xd0);
        const uint64_t played = k.card->chip().played_bytes();
        k.b.step_us(5000);
        EXPECT_EQ(k.card->chip().played_bytes(), played);
    }
}

std::string tmp(const char* name) {
    return card_tmp("ess_", name);
}

// Audio 1 recording takes in='s sample bytes as they are, then silence;
// mixer-log= lists every mixer write.
TEST(EssModel, capture_from_wav_and_mixer_log) {
    const std::string in = tmp("in.wav"), log = tmp("mix.log");
    {
        std::string err;
        WavFormat f;
        f.rate = 8000;
        auto w = WavWriter::open(in, f, err);
        ASSERT_TRUE(w) << err;
        uint8_t d[60];
        // The values run from 1 to 178 and never hit 128, so no sample can be mistaken for the
        // 0x80 silence that follows.
        for (int i = 0; i < 60; i++) d[i] = static_cast<uint8_t>(i * 3 + 1);
        w->write(d, sizeof d);
    }
    EssCard::Options o = opts(Chip::k1869);
    o.chip.in_path = in;
    o.chip.mixer_log = log;
    {
        Card k(o);
        ASSERT_TRUE(k.card) << k.err;
        ASSERT_TRUE(k.reset());
        k.mix(0x32, 0x77);
        k.dsp({0xc6});
        // Unsigned 8-bit mono, 8000 Hz, blocks of 100, record; the DMA
        // channel comes only after a few frame periods, and loses nothing.
        k.dsp({0xa1, 160, 0xa4, 0x9c, 0xa5, 0xff, 0xb7, 0x80, 0xb8, 0x0f});
        // 600 us is nearly five sample periods of 125 us, yet the first sample must still land at
        // 0x3000.
        k.b.step_us(600);
        k.dma(1, 0x3000, 200, true);
        k.b.step_us(13000);
        EXPECT_GE(k.card->chip().blocks(), 1u);
        for (int i = 0; i < 60; i++) ASSERT_EQ(k.ram[0x3000 + i], static_cast<uint8_t>(i * 3 + 1)) << i;
        for (int i = 60; i < 100; i++) ASSERT_EQ(k.ram[0x3000 + i], 0x80) << i;
        EXPECT_EQ(k.card->chip().played_bytes(), 0u);
    }
    FILE* f = std::fopen(log.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[32] = {};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    // The first logged line must be the test's own write, so setting up the card may not log
    // anything before it.
    EXPECT_STREQ(line, "32 77\n");
    std::remove(in.c_str());
    std::remove(log.c_str());
}

TEST(EssModel, options_outside_the_card_are_refused) {
    // Each row spoils one option: the IRQ, the first DMA channel, the second one, or the id.
    const struct {
        int irq;
        unsigned dma;
        int dma2;
        const char* id;
    } cases[] = {{2, 1, -1, "ESS1869"}, {5, 5, -1, "ESS1869"}, {5, 1, 4, "ESS1869"}, {5, 1, -1, "ESS18"}};
    for (const auto& c : cases) {
        EssCard::Options o = opts(Chip::k1869, c.dma2);
        o.irq = c.irq;
        o.dma = c.dma;
        o.id = c.id;
        Card k(o);
        EXPECT_FALSE(k.card);
        EXPECT_FALSE(k.err.empty());
    }
}

}  // namespace
}  // namespace emu
