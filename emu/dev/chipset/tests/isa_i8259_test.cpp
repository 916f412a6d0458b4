// The i8259A pair driven through its ports as the kernel drives it, with the
// interrupt lines and the acknowledge cycle observed from the host.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "dev/chipset/i8259.h"

namespace emu {
namespace {

class PicTest : public ::testing::Test {
protected:
    PicTest() : pic(clock) {
        EXPECT_TRUE(pic.attach(io));
        pic.intr().connect(
            [](void* ctx, bool level) {
                auto* self = static_cast<PicTest*>(ctx);
                self->intr = level;
                ++self->intr_changes;
            },
            this);
    }

    void out(uint16_t port, uint8_t v) { io.write(port, 1, v); }
    uint8_t in(uint16_t port) { return static_cast<uint8_t>(io.read(port, 1)); }

    // The kernel's initialisation: cascade, ICW4, vector bases 0x20/0x28,
    // slave on input 2, 8086 mode with automatic EOI, all masked, special
    // mask mode, status reads give the IRR.
    void kernel_init() {
        for (uint8_t v : {0x11, 0x20, 0x04, 0x03, 0xff}) out(v == 0x11 ? 0x20 : 0x21, v);
        out(0x20, 0x68);
        out(0x20, 0x0a);
        for (uint8_t v : {0x11, 0x28, 0x02, 0x03, 0xff}) out(v == 0x11 ? 0xa0 : 0xa1, v);
        out(0xa0, 0x68);
        out(0xa0, 0x0a);
    }
    // The kernel's mask computation for a set of IRQs with handlers.
    void unmask(uint16_t irqs) {
        if (irqs & 0xff00) irqs |= 1u << 2;
        const uint16_t imen = static_cast<uint16_t>(~irqs);
        out(0x21, static_cast<uint8_t>(imen));
        out(0xa1, static_cast<uint8_t>(imen >> 8));
    }
    // Non-AEOI initialisation with the given vector bases.
    void eoi_init() {
        for (uint8_t v : {0x11, 0x20, 0x04, 0x01}) out(v == 0x11 ? 0x20 : 0x21, v);
        for (uint8_t v : {0x11, 0x28, 0x02, 0x01}) out(v == 0x11 ? 0xa0 : 0xa1, v);
        out(0x21, 0x00);
        out(0xa1, 0x00);
    }

    Clock clock;
    IoSpace io;
    I8259Pair pic;
    bool intr = false;
    int intr_changes = 0;
};

TEST_F(PicTest, KernelInitLeavesEverythingMaskedAndQuiet) {
    kernel_init();
    EXPECT_EQ(in(0x21), 0xff);
    EXPECT_EQ(in(0xa1), 0xff);
    for (unsigned irq = 0; irq < 16; ++irq) pic.set_irq(irq, true);
    EXPECT_FALSE(intr);
    // Status reads give the IRR (OCW3 0x0a), which latches masked requests.
    EXPECT_EQ(in(0x20), 0xfb);  // all but the cascade input, whose slave INT is masked
    EXPECT_EQ(in(0xa0), 0xff);
    EXPECT_EQ(pic.iack(), 0x27);  // nothing unmasked: spurious IRQ 7
}

struct VectorCase {
    unsigned irq;
    uint8_t vector;
};

void PrintTo(const VectorCase& c, std::ostream* os) { *os << "irq" << c.irq; }

class PicVectorTest : public PicTest, public ::testing::WithParamInterface<VectorCase> {};

TEST_P(PicVectorTest, EdgeRequestDeliversItsVectorOnce) {
    const VectorCase c = GetParam();
    kernel_init();
    unmask(static_cast<uint16_t>(1u << c.irq));
    pic.set_irq(c.irq, true);
    ASSERT_TRUE(intr);
    EXPECT_EQ(pic.iack(), c.vector);
    // AEOI: nothing is left in service and the edge request is consumed.
    EXPECT_FALSE(intr);
    EXPECT_EQ(pic.isr(0), 0);
    EXPECT_EQ(pic.isr(1), 0);
    // Holding the line high raises nothing more; a new edge does.
    pic.set_irq(c.irq, true);
    EXPECT_FALSE(intr);
    pic.set_irq(c.irq, false);
    pic.set_irq(c.irq, true);
    EXPECT_TRUE(intr);
    EXPECT_EQ(pic.iack(), c.vector);
}

INSTANTIATE_TEST_SUITE_P(AllInputs, PicVectorTest,
                         ::testing::Values(VectorCase{0, 0x20}, VectorCase{1, 0x21}, VectorCase{3, 0x23},
                                           VectorCase{4, 0x24}, VectorCase{7, 0x27}, VectorCase{8, 0x28},
                                           VectorCase{10, 0x2a}, VectorCase{11, 0x2b}, VectorCase{14, 0x2e},
                                           VectorCase{15, 0x2f}));

TEST_F(PicTest, SlaveRequestNeedsTheCascadeUnmasked) {
    kernel_init();
    out(0xa1, static_cast<uint8_t>(~(1u << 2)));  // IRQ 10 unmasked on the slave only
    pic.set_irq(10, true);
    EXPECT_FALSE(intr);
    out(0x21, 0xfb);  // now the cascade input too
    EXPECT_TRUE(intr);
    EXPECT_EQ(pic.iack(), 0x2a);
    EXPECT_FALSE(intr);
}

TEST_F(PicTest, LevelInputFollowsItsLineAndReassertsAfterAck) {
    kernel_init();
    out(0x4d1, 0x08);  // IRQ 11 level, as the kernel programs it
    EXPECT_EQ(in(0x4d1), 0x08);
    unmask(1u << 11);
    pic.set_irq(11, true);
    ASSERT_TRUE(intr);
    EXPECT_EQ(pic.iack(), 0x2b);
    // Still high: the request stays and INTR comes back (a fresh edge on
    // the master's cascade input).
    EXPECT_TRUE(intr);
    EXPECT_EQ(pic.iack(), 0x2b);
    pic.set_irq(11, false);
    EXPECT_EQ(in(0xa0) & 0x08, 0);
    // The master's edge-triggered cascade input latched the last rise, so
    // INTR stays up and the slave, with nothing left, answers spuriously.
    EXPECT_TRUE(intr);
    EXPECT_EQ(pic.iack(), 0x2f);
    EXPECT_FALSE(intr);
}

TEST_F(PicTest, EdgeRequestIsLatchedEvenWhenTheLineDropsOrWhileMasked) {
    kernel_init();
    pic.set_irq(5, true);
    pic.set_irq(5, false);
    EXPECT_FALSE(intr);
    EXPECT_EQ(in(0x20) & 0x20, 0x20);
    unmask(1u << 5);
    EXPECT_TRUE(intr);
    EXPECT_EQ(pic.iack(), 0x25);
}

struct ElcrCase {
    uint16_t port;
    uint8_t written;
    uint8_t read_back;
};

void PrintTo(const ElcrCase& c, std::ostream* os) {
    *os << std::hex << c.port << "<-" << int(c.written);
}

class PicElcrTest : public PicTest, public ::testing::WithParamInterface<ElcrCase> {};

TEST_P(PicElcrTest, FixedEdgeBitsCannotBeSet) {
    const ElcrCase c = GetParam();
    out(c.port, c.written);
    EXPECT_EQ(in(c.port), c.read_back);
}

INSTANTIATE_TEST_SUITE_P(Bits, PicElcrTest,
                         ::testing::Values(ElcrCase{0x4d0, 0xff, 0xf8}, ElcrCase{0x4d0, 0x07, 0x00},
                                           ElcrCase{0x4d0, 0x28, 0x28}, ElcrCase{0x4d1, 0xff, 0xde},
                                           ElcrCase{0x4d1, 0x21, 0x00}, ElcrCase{0x4d1, 0x08, 0x08}));

TEST_F(PicTest, FixedEdgeInputIgnoresALevelRequestForIt) {
    // IRQ 8 (the clock) stays edge even if software asks for level.
    kernel_init();
    out(0x4d1, 0x01);
    unmask(1u << 8);
    pic.set_irq(8, true);
    EXPECT_EQ(pic.iack(), 0x28);
    EXPECT_FALSE(intr);
}

TEST_F(PicTest, SwitchingAnInputToLevelDropsItsStaleEdgeRequest) {
    kernel_init();
    pic.set_irq(9, true);
    pic.set_irq(9, false);
    EXPECT_EQ(in(0xa0) & 0x02, 0x02);
    out(0x4d1, 0x02);
    EXPECT_EQ(in(0xa0) & 0x02, 0x00);
}

TEST_F(PicTest, FullyNestedPriorityAcrossTheCascade) {
    // All requests at once come out highest priority first: master 0, 1,
    // then the slave's inputs in order (they sit at master input 2), then 3-7.
    kernel_init();
    unmask(0xffff);
    for (unsigned irq = 0; irq < 16; ++irq)
        if (irq != 2) pic.set_irq(irq, true);
    std::vector<int> order;
    while (intr && order.size() < 32) order.push_back(pic.iack());
    const std::vector<int> expected = {0x20, 0x21, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d,
                                       0x2e, 0x2f, 0x23, 0x24, 0x25, 0x26, 0x27};
    EXPECT_EQ(order, expected);
}

TEST_F(PicTest, InServiceLevelBlocksLowerUntilEoi) {
    eoi_init();
    pic.set_irq(4, true);
    EXPECT_EQ(pic.iack(), 0x24);
    EXPECT_EQ(pic.isr(0), 0x10);
    pic.set_irq(6, true);
    EXPECT_FALSE(intr);  // lower than the one in service
    pic.set_irq(1, true);
    EXPECT_TRUE(intr);  // higher nests
    EXPECT_EQ(pic.iack(), 0x21);
    EXPECT_EQ(pic.isr(0), 0x12);
    out(0x20, 0x20);  // non-specific EOI ends the highest: IRQ 1
    EXPECT_EQ(pic.isr(0), 0x10);
    EXPECT_FALSE(intr);
    out(0x20, 0x64);  // specific EOI for IRQ 4
    EXPECT_EQ(pic.isr(0), 0x00);
    EXPECT_TRUE(intr);
    EXPECT_EQ(pic.iack(), 0x26);
}

TEST_F(PicTest, CascadedAcknowledgeSetsBothInServiceBitsWithoutAeoi) {
    eoi_init();
    pic.set_irq(12, true);
    EXPECT_EQ(pic.iack(), 0x2c);
    EXPECT_EQ(pic.isr(0), 0x04);
    EXPECT_EQ(pic.isr(1), 0x10);
    // Another slave request waits for both EOIs.
    pic.set_irq(13, true);
    EXPECT_FALSE(intr);
    out(0xa0, 0x20);
    EXPECT_FALSE(intr);  // master input 2 still in service
    out(0x20, 0x20);
    EXPECT_TRUE(intr);
    EXPECT_EQ(pic.iack(), 0x2d);
}

TEST_F(PicTest, ReadIsrOrIrrThroughOcw3) {
    eoi_init();
    pic.set_irq(3, true);
    pic.set_irq(5, true);
    EXPECT_EQ(pic.iack(), 0x23);
    out(0x20, 0x0b);  // read ISR
    EXPECT_EQ(in(0x20), 0x08);
    out(0x20, 0x0a);  // read IRR
    EXPECT_EQ(in(0x20), 0x20);
}

TEST_F(PicTest, SpuriousVectorWhenTheRequestVanishesBeforeInta) {
    eoi_init();
    out(0x4d0, 0x08);  // IRQ 3 level
    pic.set_irq(3, true);
    ASSERT_TRUE(intr);
    pic.set_irq(3, false);
    EXPECT_EQ(pic.iack(), 0x27);
    EXPECT_EQ(pic.isr(0), 0);  // the spurious IRQ 7 is not put in service
    // The same on the slave: the master takes input 2 in service, the slave
    // answers with its own IRQ 7 vector.
    out(0x4d1, 0x08);
    pic.set_irq(11, true);
    pic.set_irq(11, false);
    EXPECT_EQ(pic.iack(), 0x2f);
    EXPECT_EQ(pic.isr(0), 0x04);
    EXPECT_EQ(pic.isr(1), 0x00);
}

TEST_F(PicTest, SpecialMaskModeLetsLowerPrioritiesIn) {
    eoi_init();
    pic.set_irq(1, true);
    EXPECT_EQ(pic.iack(), 0x21);
    pic.set_irq(6, true);
    EXPECT_FALSE(intr);  // blocked by IRQ 1 in service
    out(0x21, 0x02);     // mask IRQ 1
    EXPECT_FALSE(intr);  // masking alone does not lift the block
    out(0x20, 0x68);     // special mask mode on
    EXPECT_TRUE(intr);
    EXPECT_EQ(pic.iack(), 0x26);
    out(0x20, 0x48);  // off again: IRQ 1 in service blocks once more
    pic.set_irq(5, true);
    EXPECT_FALSE(intr);
}

TEST_F(PicTest, PollCommandReturnsTheRequestAndTakesItInService) {
    eoi_init();
    out(0x21, 0xff);
    EXPECT_FALSE(intr);
    out(0x21, 0x00);
    pic.set_irq(6, true);
    out(0x20, 0x0c);  // poll
    EXPECT_EQ(in(0x20), 0x86);
    EXPECT_EQ(pic.isr(0), 0x40);
    EXPECT_FALSE(intr);
    out(0x20, 0x0c);
    EXPECT_EQ(in(0x20), 0x00);  // nothing pending
    // The poll is a one-shot: the next read is the status again.
    EXPECT_EQ(in(0x20), 0x00);
}

TEST_F(PicTest, RotationCommandsMoveTheLowestPriority) {
    eoi_init();
    // Rotate on non-specific EOI: after IRQ 0 is served it becomes lowest.
    pic.set_irq(0, true);
    EXPECT_EQ(pic.iack(), 0x20);
    out(0x20, 0xa0);
    pic.set_irq(0, false);
    pic.set_irq(0, true);
    pic.set_irq(5, true);
    EXPECT_EQ(pic.iack(), 0x25);
    out(0x20, 0x65);  // specific EOI 5
    // Set priority: IRQ 6 lowest, so 7 is now highest.
    out(0x20, 0xc6);
    pic.set_irq(7, true);
    EXPECT_EQ(pic.iack(), 0x27);
    out(0x20, 0x67);
    EXPECT_EQ(pic.iack(), 0x20);
}

TEST_F(PicTest, RotateInAutomaticEoiMode) {
    kernel_init();
    unmask(0x00fb);
    out(0x20, 0x80);  // rotate in AEOI mode: each served input becomes lowest
    pic.set_irq(3, true);
    EXPECT_EQ(pic.iack(), 0x23);
    pic.set_irq(1, true);
    pic.set_irq(3, false);
    pic.set_irq(3, true);
    pic.set_irq(4, true);
    // Order after 3 went lowest: 4, 5, 6, 7, 0, 1, 2, 3.
    EXPECT_EQ(pic.iack(), 0x24);
    EXPECT_EQ(pic.iack(), 0x21);
    EXPECT_EQ(pic.iack(), 0x23);
}

TEST_F(PicTest, ReinitialisationForgetsEdgeRequestsAndMasks) {
    eoi_init();
    out(0x21, 0xff);
    pic.set_irq(4, true);
    EXPECT_EQ(in(0x20) & 0x10, 0x10);
    out(0x20, 0x11);
    EXPECT_EQ(pic.irr(0), 0x00);
    EXPECT_FALSE(intr);  // not operational during the sequence
    for (uint8_t v : {0x20, 0x04, 0x01}) out(0x21, v);
    EXPECT_EQ(in(0x21), 0x00);  // the mask was cleared
    EXPECT_FALSE(intr);         // line still high: no new edge
    pic.set_irq(4, false);
    pic.set_irq(4, true);
    EXPECT_EQ(pic.iack(), 0x24);
}

TEST_F(PicTest, IrqLineSourcesDriveInputs) {
    kernel_init();
    unmask(1u << 8);
    IrqLine rtc;
    pic.connect(rtc, 8);
    rtc.set(true);
    EXPECT_TRUE(intr);
    EXPECT_EQ(pic.iack(), 0x28);
    // The cascade input and out-of-range numbers are not inputs.
    IrqLine stray;
    pic.connect(stray, 2);
    pic.connect(stray, 16);
    stray.set(true);
    pic.set_irq(2, true);
    pic.set_irq(99, true);
    EXPECT_FALSE(intr);
}

TEST_F(PicTest, UnclaimedNeighboursFloatAndWordAccessesSplit) {
    kernel_init();
    EXPECT_EQ(io.read(0x22, 1), 0xffu);
    out(0x4d0, 0x20);
    out(0x4d1, 0x08);
    EXPECT_EQ(io.read(0x4d0, 2), 0x0820u);
}

}  // namespace
}  // namespace emu
