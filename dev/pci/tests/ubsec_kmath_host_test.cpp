// The key unit's operand arithmetic: significant bits, the operand sizes
// and the normalising shifts, against numbers held as plain integers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dev/pci/ubsec_kmath.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A little-endian number of nbytes with bit i set for each i in bits.
Bytes number(size_t nbytes, std::initializer_list<unsigned> bits) {
    Bytes n(nbytes, 0);
    for (unsigned b : bits) n[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    return n;
}

TEST(UbsecKmath, SignificantBitsStopAtTheHighestSetBit) {
    const struct {
        Bytes n;
        unsigned bits, want;
    } cases[] = {
        {number(4, {}), 32, 0},
        {number(4, {0}), 32, 1},
        {number(4, {7}), 32, 8},
        {number(4, {8}), 32, 9},
        {number(128, {999, 3}), 1024, 1000},
        {number(4, {31}), 32, 32},
        {number(4, {20}), 17, 21},  // a length in bits reads its last byte whole
    };
    for (const auto& k : cases) EXPECT_EQ(ubsec_ksigbits(k.n.data(), k.bits), k.want) << k.bits;
}

TEST(UbsecKmath, OperandSizesAndTheBigKeyLimit) {
    const struct {
        unsigned bits;
        bool big;
        unsigned want;
    } cases[] = {
        {1, false, 512},      {512, false, 512},   {513, false, 768},   {768, false, 768},
        {1000, false, 1024},  {1024, false, 1024}, {1025, false, 0},    {1600, false, 0},
        {1025, true, 1536},   {1536, true, 1536},  {1600, true, 2048},  {2048, true, 2048},
        {2049, true, 0},
    };
    for (const auto& k : cases) EXPECT_EQ(ubsec_normbits(k.bits, k.big), k.want) << k.bits << " " << k.big;
}

// A 1000-bit number shifted up by 24 into 1024 bits and back: the shift
// the chips without normalisation need, byte and bit parts alike.
TEST(UbsecKmath, ShiftsUpAndBackDown) {
    for (unsigned shift : {0u, 3u, 8u, 17u, 24u}) {
        const Bytes n = number(125, {0, 1, 9, 500, 998, 999});
        Bytes up(128, 0xee), down(125, 0xee);
        ubsec_kshift_r(shift, n.data(), 1000, up.data(), 1024);
        EXPECT_EQ(up, number(128, {shift, 1 + shift, 9 + shift, 500 + shift, 998 + shift, 999 + shift})) << shift;
        ubsec_kshift_l(shift, up.data(), 1024, down.data(), 1000);
        EXPECT_EQ(down, n) << shift;
    }
    // Down into a longer destination pads with zeros; bits below the shift
    // are dropped.
    const Bytes r = number(4, {2, 5, 30});
    Bytes out(8, 0xee);
    ubsec_kshift_l(4, r.data(), 32, out.data(), 64);
    EXPECT_EQ(out, number(8, {1, 26}));
}

}  // namespace
