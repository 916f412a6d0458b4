// The AD1848 codec model through its ports, and the WSS card on the
// Plug-and-Play bus: identity and mode registers per chip, the
// mode-change and calibration timing, block counters and interrupts with
// the lost-interrupt fault, the WAV parts of playback, capture from a WAV
// file, and the Aztech card's switch into WSS mode.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dev/audio/tests/card_bench.h"
#include "dev/audio/wss.h"

namespace emu {
namespace {

using Chip = Ad1848::Chip;

std::string tmp(const char* name) { return card_tmp("wss_", name); }

struct Codec {
    Clock clock;
    bool irq = false;
    Ad1848 c;
    explicit Codec(Chip chip, Ad1848::Options o = {}) : c(clock, with(o, chip), [this](bool l) { irq = l; }) {}
    static Ad1848::Options with(Ad1848::Options o, Chip chip) {
        o.chip = chip;
        return o;
    }
    void wr(unsigned r, uint8_t v) {
        c.write(0, static_cast<uint8_t>((c.read(0) & 0x40) | r));
        c.write(1, v);
    }
    uint8_t rd(unsigned r) {
        c.write(0, static_cast<uint8_t>((c.read(0) & 0x40) | r));
        return c.read(1);
    }
    void us(uint64_t n) { clock.run_for_us(n); }
};

// What each chip shows: identity bits that ignore writes, the mode bits
// it takes, register 18 aliasing register 2 in mode 1 only, the version
// register, and the CS4236 family's extended version.
TEST(Ad1848Model, identity_and_modes) {
    const struct {
        Chip chip;
        uint8_t id;
        int mode_after_0x40;
        uint8_t version;
        int xversion;  // -1: no extended registers
    } cases[] = {
        {Chip::kAd1848J, 0x09, 1, 0, -1},    {Chip::kAd1848K, 0x0a, 1, 0, -1},  {Chip::kCs4248, 0x89, 1, 0, -1},
        {Chip::kCs4231, 0x8a, 2, 0x80, -1},  {Chip::kCs4231A, 0x8a, 2, 0xa0, -1}, {Chip::kCs4232, 0x8a, 2, 0x82, -1},
        {Chip::kCs4232C, 0x8a, 2, 0xa2, -1}, {Chip::kCs4236B, 0x8a, 2, 0x03, 11}, {Chip::kCs4237B, 0x8a, 2, 0x03, 8},
        {Chip::kAd1845, 0x8a, 2, 0x80, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.chip));
        Codec m(c.chip);
        EXPECT_EQ(m.rd(12), c.id);
        m.wr(12, static_cast<uint8_t>(~c.id & 0x0f));
        EXPECT_EQ(m.rd(12) & 0x0f, c.id & 0x0f);
        m.wr(2, 0x45);
        EXPECT_EQ(m.rd(18), 0x45) << "mode 1 aliases 16-31";
        m.wr(12, 0x40);
        EXPECT_EQ(m.c.mode(), c.mode_after_0x40);
        if (c.mode_after_0x40 == 2) {
            m.wr(18, 0x88);
            EXPECT_EQ(m.rd(2), 0x45);
            EXPECT_EQ(m.rd(18), 0x88);
            EXPECT_EQ(m.rd(25), c.version);
            m.wr(18, 0xe0);
            EXPECT_EQ(m.rd(18), 0x80) << "line-mix bits only in mode 3";
        }
        if (c.xversion >= 0) {
            m.wr(12, 0x60);
            EXPECT_EQ(m.c.mode(), 3);
            m.wr(18, 0xe0);
            EXPECT_EQ(m.rd(18), 0xe0);
            m.wr(23, 0x9c);
            EXPECT_EQ(m.c.read(1) & 0x1f, c.xversion);
        }
    }
}

// Clock and format change only under MCE; leaving MCE shows INIT, then
// calibration in register 11 for calib-us.
TEST(Ad1848Model, mode_change_and_calibration) {
    Ad1848::Options o;
    o.calib_us = 400;
    Codec m(Chip::kCs4231A, o);
    m.c.write(0, 0);  // leave the power-on MCE
    m.us(1000);
    m.wr(8, 0x5b);
    EXPECT_EQ(m.rd(8), 0x00) << "no MCE: ignored";
    m.c.write(0, 0x40 | 8);
    m.c.write(1, 0x5b);
    EXPECT_EQ(m.c.read(0), 0x80) << "INIT after the format write";
    m.us(10);
    EXPECT_EQ(m.c.read(1), 0x5b);
    m.c.write(0, 0x0b);  // MCE off, select 11
    EXPECT_EQ(m.c.read(0), 0x80);
    m.us(10);
    EXPECT_EQ(m.c.read(0), 0x0b);
    EXPECT_EQ(m.c.read(1) & 0x20, 0x20);
    m.us(380);
    EXPECT_EQ(m.c.read(1) & 0x20, 0x20);
    m.us(20);
    EXPECT_EQ(m.c.read(1) & 0x20, 0);
    // Without auto-calibration nothing follows MCE.
    m.c.write(0, 0x40 | 9);
    m.c.write(1, 0x00);
    m.c.write(0, 0x0b);
    EXPECT_EQ(m.c.read(0), 0x0b);
    EXPECT_EQ(m.c.read(1) & 0x20, 0);
}

struct Card : CardBench {
    std::unique_ptr<WssCard> card;
    std::string err;
    static constexpr uint16_t kBase = 0x530;

    explicit Card(WssCard::Options o) : CardBench(0x10000) {
        card = WssCard::create(b.ctx, o, err);
        if (!card) return;
        card->reset();
        const bool azt = o.id == "AZT0001";
        if (azt)
            configure({0x220, 0x388, kBase}, o.irq, o.dma, o.dma2);
        else
            configure({kBase}, o.irq, o.dma, o.dma2);
        // Out of the power-on mode change, calibration done.
        if (!azt) {
            out(0, 0);
            b.step_us(2000);
        }
    }
    uint8_t in(unsigned p) { return static_cast<uint8_t>(b.io.read(static_cast<uint16_t>(kBase + p), 1)); }
    void out(unsigned p, uint8_t v) { b.io.write(static_cast<uint16_t>(kBase + p), 1, v); }
    void wr(unsigned r, uint8_t v, bool mce = false) {
        out(0, static_cast<uint8_t>((mce ? 0x40 : 0) | r));
        out(1, v);
    }
    uint8_t rd(unsigned r) {
        out(0, static_cast<uint8_t>(r));
        return in(1);
    }
    // Format under MCE, then out of it with calibration finished.
    void format(uint8_t reg8, bool mode2 = false) {
        if (mode2) wr(12, 0x40);
        wr(8, reg8, true);
        if (mode2) {
            b.step_us(20);
            wr(28, reg8, true);
        }
        b.step_us(20);
        out(0, 0);
        b.step_us(2000);
    }
};

// Blocks of the programmed count end in one interrupt each (status bit,
// register 24's bit, the line with register 10's enable); writing the
// status port clears them.  The lost-interrupt fault drops the second.
TEST(WssCard, blocks_and_interrupts) {
    for (unsigned lost : {0u, 2u}) {
        SCOPED_TRACE(lost);
        WssCard::Options o;
        o.codec.chip = Chip::kCs4231A;
        o.codec.lost_irq_block = lost;
        Card c(o);
        ASSERT_TRUE(c.card) << c.err;
        c.format(0x00, true);  // 8000 Hz, 8-bit mono
        c.dma(1, 0x1000, 256, false);
        c.wr(10, 0x02);
        c.wr(15, 99);
        c.wr(14, 0);
        c.wr(9, 0x01);
        int irqs = 0;
        for (int i = 0; i < 400; i++) {
            c.b.step_us(125);
            if (c.card->codec().irq_level()) {
                EXPECT_EQ(c.in(2) & 1, 1);
                EXPECT_EQ(c.rd(24) & 0x10, 0x10);
                irqs++;
                c.out(2, 0);
                EXPECT_EQ(c.in(2) & 1, 0);
                EXPECT_FALSE(c.card->codec().irq_level());
            }
        }
        EXPECT_EQ(c.card->codec().blocks_played(), 4u);
        EXPECT_EQ(irqs, lost ? 3 : 4);
    }
}

// A format change opens the next WAV part; each part is what was fetched
// in its format.
TEST(WssCard, wav_parts_per_format) {
    const std::string out = tmp("out.wav");
    {
        WssCard::Options o;
        o.codec.chip = Chip::kCs4231A;
        o.codec.out_path = out;
        Card c(o);
        ASSERT_TRUE(c.card) << c.err;
        for (int i = 0; i < 512; i++) c.ram[0x1000 + i] = static_cast<uint8_t>(i);
        c.format(0x20, true);  // mu-law 8000 Hz
        c.dma(1, 0x1000, 512, false);
        c.wr(9, 0x01);
        c.b.step_us(125 * 100 + 60);
        c.wr(9, 0x00);
        c.format(0x50 | 11, true);  // 16-bit stereo 44100
        c.wr(9, 0x01);
        c.b.step_us(23 * 50);
        c.wr(9, 0x00);
        EXPECT_EQ(c.card->codec().wav_parts(), 2u);
    }
    std::string err;
    auto p0 = WavReader::open(out, err);
    ASSERT_NE(p0, nullptr) << err;
    EXPECT_EQ(p0->format(), (WavFormat{WavTag::kMulaw, 8000, 1, 8}));
    EXPECT_EQ(p0->remaining(), 100u);
    uint8_t head[4];
    ASSERT_EQ(p0->read(head, 4), 4u);
    EXPECT_EQ(head[0], 0);
    EXPECT_EQ(head[3], 3);
    auto p1 = WavReader::open(wav_part_path(out, 1), err);
    ASSERT_NE(p1, nullptr) << err;
    EXPECT_EQ(p1->format(), (WavFormat{WavTag::kPcm, 44100, 2, 16}));
    EXPECT_GE(p1->remaining(), 4u * 45);
    std::remove(out.c_str());
    std::remove(wav_part_path(out, 1).c_str());
}

// Capture stores in=FILE's samples through the second channel, then
// silence once the file ends.
TEST(WssCard, capture_from_wav) {
    const std::string in = tmp("in.wav");
    {
        std::string err;
        auto w = WavWriter::open(in, {WavTag::kPcm, 8000, 1, 8}, err);
        ASSERT_NE(w, nullptr) << err;
        const uint8_t s[] = {1, 2, 3, 4, 5};
        w->write(s, sizeof s);
    }
    WssCard::Options o;
    o.codec.chip = Chip::kCs4231A;
    o.codec.in_path = in;
    o.dma2 = 0;
    Card c(o);
    ASSERT_TRUE(c.card) << c.err;
    c.format(0x00, true);
    c.dma(0, 0x2000, 16, true);
    c.wr(31, 7);
    c.wr(30, 0);
    c.wr(9, 0x02);
    c.b.step_us(125 * 10 + 60);
    const uint8_t want[] = {1, 2, 3, 4, 5, 0x80, 0x80, 0x80};
    for (int i = 0; i < 8; i++) EXPECT_EQ(c.ram[0x2000 + i], want[i]) << i;
    EXPECT_EQ(c.card->codec().blocks_captured(), 1u);
    EXPECT_EQ(c.rd(24) & 0x20, 0x20);
    std::remove(in.c_str());
}

// The Aztech card answers at its codec region only after 9 and 0 reach
// port 12 of its first region.
TEST(WssCard, aztech_switch) {
    WssCard::Options o;
    o.id = "AZT0001";
    o.codec.chip = Chip::kAd1848K;
    Card c(o);
    ASSERT_TRUE(c.card) << c.err;
    auto id = [&] {
        c.out(0, 0x40 | 12);  // keeping the power-on MCE
        return c.in(1);
    };
    EXPECT_EQ(id(), 0xff);
    EXPECT_EQ(c.b.io.read(0x220 + 12, 1) & 0x80, 0u);
    c.b.io.write(0x220 + 12, 1, 9);
    c.b.io.write(0x220 + 12, 1, 0);
    EXPECT_EQ(id(), 0x0a);
}

TEST(WssCard, refuses_bad_options) {
    ModelBuses<NoDma> b;
    const struct {
        const char* id;
        unsigned irq, dma;
        int dma2;
    } bad[] = {{"XYZ0001", 5, 1, -1}, {"CSC0000", 2, 1, -1}, {"CSC0000", 5, 5, -1}, {"CSC0000", 5, 1, 1}};
    for (const auto& c : bad) {
        WssCard::Options o;
        o.id = c.id;
        o.irq = c.irq;
        o.dma = c.dma;
        o.dma2 = c.dma2;
        std::string err;
        EXPECT_EQ(WssCard::create(b.ctx, o, err), nullptr) << c.id;
        EXPECT_FALSE(err.empty());
    }
}

// Mixer writes are logged with their time; other registers are not.
TEST(WssCard, mixer_log) {
    const std::string log = tmp("mixer.log");
    {
        WssCard::Options o;
        o.codec.chip = Chip::kCs4231A;
        o.codec.mixer_log = log;
        Card c(o);
        ASSERT_TRUE(c.card) << c.err;
        c.wr(12, 0x40);
        c.wr(6, 0x9f);
        c.wr(10, 0x02);
        c.wr(26, 0x84);
    }
    FILE* f = std::fopen(log.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[64];
    std::vector<std::string> regs;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long us;
        char rest[32];
        ASSERT_EQ(std::sscanf(line, "%llu %31s", &us, rest), 2) << line;
        regs.push_back(rest);
    }
    std::fclose(f);
    EXPECT_EQ(regs, (std::vector<std::string>{"R6=0x9f", "R26=0x84"}));
    std::remove(log.c_str());
}

// Random port writes never crash the model or run it away.
TEST(Ad1848Model, random_writes) {
    Codec m(Chip::kCs4237B);
    uint32_t x = 12345;
    for (int i = 0; i < 20000; i++) {
        x = x * 1103515245 + 12345;
        m.c.write((x >> 8) & 3, static_cast<uint8_t>(x >> 16));
        (void)m.c.read((x >> 24) & 3);
        if ((i & 63) == 0) m.us(50);
    }
    SUCCEED();
}

}  // namespace
}  // namespace emu
