// The MicroWire EEPROM at its pins: the dummy zero before read data,
// sequential reads, and writes that only EWEN allows and EWDS forbids
// again, landing in the owner's words.
#include <gtest/gtest.h>

#include <vector>

#include "dev/eeprom93cx6.h"

namespace emu {
namespace {

struct Pins {
    Eeprom93cx6& e;
    void clock(bool di) {
        e.set_pins(true, false, di);
        e.set_pins(true, true, di);
        e.set_pins(true, false, di);
    }
    void command(unsigned start_op, unsigned addr, unsigned abits) {
        e.set_pins(false, false, false);
        e.set_pins(true, false, false);
        clock(false);  // a leading zero is not a start bit
        for (int k = 2; k >= 0; --k) clock((start_op >> k) & 1);
        for (int k = static_cast<int>(abits) - 1; k >= 0; --k) clock((addr >> k) & 1);
    }
    uint16_t word() {
        uint16_t v = 0;
        for (int k = 0; k < 16; ++k) {
            e.set_pins(true, true, false);
            v = static_cast<uint16_t>(v << 1 | e.data_out());
            e.set_pins(true, false, false);
        }
        return v;
    }
    void data(uint16_t v) {
        for (int k = 15; k >= 0; --k) clock((v >> k) & 1);
        e.set_pins(false, false, false);
    }
};

TEST(Eeprom93cx6, ReadGivesTheDummyZeroThenWordsInSequence) {
    for (unsigned abits : {6u, 8u}) {
        SCOPED_TRACE(abits);
        std::vector<uint16_t> words(1u << abits);
        for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(0xa500 + i * 3);
        Eeprom93cx6 e(words, abits);
        Pins p{e};
        p.command(0b110, 5 >> 1, abits - 1);  // all but the last address bit
        EXPECT_TRUE(e.data_out()) << "no dummy bit before the address is complete";
        p.clock(5 & 1);
        EXPECT_FALSE(e.data_out()) << "the dummy zero";
        EXPECT_EQ(p.word(), words[5]);
        EXPECT_EQ(p.word(), words[6]) << "sequential read";
        e.set_pins(false, false, false);
        EXPECT_TRUE(e.data_out());
        // Wrapping at the top of the part.
        p.command(0b110, static_cast<unsigned>(words.size() - 1), abits);
        EXPECT_EQ(p.word(), words.back());
        EXPECT_EQ(p.word(), words[0]);
    }
}

TEST(Eeprom93cx6, WritesNeedEwenAndStopAfterEwds) {
    std::vector<uint16_t> words(64, 0x1111);
    Eeprom93cx6 e(words, 6);
    Pins p{e};
    p.command(0b101, 3, 6);  // WRITE before EWEN
    p.data(0xbeef);
    EXPECT_EQ(words[3], 0x1111);
    p.command(0b100, 0b110000, 6);  // EWEN
    e.set_pins(false, false, false);
    EXPECT_TRUE(e.write_enabled());
    p.command(0b101, 3, 6);
    p.data(0xbeef);
    EXPECT_EQ(words[3], 0xbeef);
    p.command(0b111, 4, 6);  // ERASE
    e.set_pins(false, false, false);
    EXPECT_EQ(words[4], 0xffff);
    p.command(0b100, 0b000000, 6);  // EWDS
    e.set_pins(false, false, false);
    p.command(0b101, 3, 6);
    p.data(0x0000);
    EXPECT_EQ(words[3], 0xbeef);
    // The words are the owner's: a reset of the part keeps them.
    e.reset();
    EXPECT_EQ(words[3], 0xbeef);
    EXPECT_FALSE(e.write_enabled());
}

TEST(Eeprom93cx6, BrokenPartReadsAllOnes) {
    std::vector<uint16_t> words(64, 0);
    Eeprom93cx6 e(words, 6, true);
    Pins p{e};
    p.command(0b110, 0, 6);
    EXPECT_TRUE(e.data_out());
    EXPECT_EQ(p.word(), 0xffff);
}

}  // namespace
}  // namespace emu
