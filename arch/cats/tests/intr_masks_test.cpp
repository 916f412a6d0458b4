// The host bridge's interrupt arithmetic: per-level masks, soft-interrupt
// bits, source range and the PCI window onto RAM.

#include "arch/cats/footbridge_intr.h"
#include "sys/ktest.h"

namespace {

struct masks {
    uint32_t levels[FOOTBRIDGE_NIRQ] = {};
    bool has[FOOTBRIDGE_NIRQ] = {};
    uint32_t imask[8] = {};
    uint32_t iq_mask[FOOTBRIDGE_NIRQ] = {};

    void claim(int irq, int ipl) {
        levels[irq] |= 1u << ipl;
        has[irq] = true;
    }
    void compute() { footbridge::compute_masks(levels, has, imask, iq_mask); }
};

}  // namespace

KTEST(intr, masks_accumulate_from_device_level_up) {
    // The board's own claims: serial receive and the statistics clock at
    // the top level, the hard clock, the ISA controller at the device level.
    masks m;
    m.claim(2, 7);
    m.claim(5, 7);
    m.claim(4, 6);
    m.claim(10, 5);
    m.compute();
    for (int l = 0; l < 5; l++) KT_EXPECT_EQ(m.imask[l], 0u);
    KT_EXPECT_EQ(m.imask[5], 1u << 10);
    KT_EXPECT_EQ(m.imask[6], (1u << 10) | (1u << 4));
    KT_EXPECT_EQ(m.imask[7], (1u << 10) | (1u << 4) | (1u << 2) | (1u << 5));
    // While a source's handlers run, its own bit and all its level blocks.
    KT_EXPECT_EQ(m.iq_mask[4], m.imask[6]);
    KT_EXPECT_EQ(m.iq_mask[10], m.imask[5]);
    KT_EXPECT_EQ(m.iq_mask[2], m.imask[7]);
    // A source without handlers keeps only its own bit.
    KT_EXPECT_EQ(m.iq_mask[3], 1u << 3);
    KT_EXPECT_EQ(m.iq_mask[31], 1u << 31);
}

KTEST(intr, masks_of_a_source_with_handlers_at_two_levels) {
    masks m;
    m.claim(9, 5);
    m.claim(9, 7);
    m.claim(18, 6);
    m.compute();
    // Blocked from its lowest level up.
    KT_EXPECT_EQ(m.imask[5], 1u << 9);
    KT_EXPECT_EQ(m.imask[6], (1u << 9) | (1u << 18));
    KT_EXPECT_EQ(m.imask[7], (1u << 9) | (1u << 18));
    KT_EXPECT_EQ(m.iq_mask[9], m.imask[5] | m.imask[7]);
    // No claim at all: nothing blocked anywhere.
    masks none;
    none.compute();
    for (int l = 0; l < 8; l++) KT_EXPECT_EQ(none.imask[l], 0u);
}

KTEST(intr, softint_bits_of_the_levels) {
    // bio, clock, serial, net -> bits 1, 0, 3, 2: bit b is level b + 1.
    static const unsigned kBit[4] = {1, 0, 3, 2};
    for (unsigned level = 0; level < 4; level++) KT_EXPECT_EQ(footbridge::softint_bit(level), kBit[level]);
}

KTEST(intr, source_range) {
    struct Case {
        int irq;
        bool ok;
    };
    static const Case kCases[] = {{0, true}, {31, true}, {32, false}, {-1, false}, {1 << 30, false}};
    for (const Case& c : kCases) KT_EXPECT_EQ(footbridge::irq_valid(c.irq), c.ok);
}

KTEST(intr, sdram_window_mask) {
    struct Case {
        uint32_t size;
        uint32_t mask;
    };
    static const Case kCases[] = {
        {0, 0},
        {0x40000, 0},               // 256 KiB: no mask bits
        {0x40001, 0x40000},         // 512 KiB window
        {0x80000, 0x40000},
        {0x80001, 0xc0000},         // 1 MiB
        {0x4000000, 0x3fc0000},     // 64 MiB
        {0x4000001, 0x7fc0000},     // 128 MiB
        {0x10000000, 0x0ffc0000},   // 256 MiB: the last doubling
        {0x10000001, 0x0ffc0000},   // beyond it the window stays at 256 MiB
    };
    for (const Case& c : kCases) KT_EXPECT_EQ(footbridge::sdram_mask(c.size), c.mask);
}

KTEST(intr, bridge_identity_needs_both_ids) {
    struct Case {
        uint32_t word;  // device ID in the high half, vendor ID in the low
        bool ok;
    };
    static const Case kCases[] = {
        {0x10651011, true},
        {0x00001011, false},  // the vendor's, another device
        {0x10658086, false},  // the device number under another vendor
        {0x10661011, false},
        {0x00000000, false},
    };
    for (const Case& c : kCases) KT_EXPECT_EQ(footbridge::id_ok(c.word), c.ok);
}
