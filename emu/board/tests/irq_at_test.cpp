#include "board/irq_at.h"

#include <gtest/gtest.h>

#include <cstring>

#include "board/machine.h"
#include "dev/chipset/dc21285.h"

namespace emu {
namespace {

constexpr uint32_t kStatus = 0x180, kRaw = 0x184, kEnableSet = 0x188;
constexpr unsigned kSrc = 12;  // nothing on the board drives it
constexpr uint32_t kBit = 1u << kSrc;

uint32_t csr(Dc21285& b, uint32_t off) {
    uint32_t v = 0;
    EXPECT_TRUE(b.csr_read(off, 4, v));
    return v;
}

TEST(IrqPulse, LatchedUntilTheStatusReadThatReportsIt) {
    Clock clock;
    PciBus pci;
    IoSpace io;
    Dc21285 b(clock, pci, io, 16u << 20);
    ASSERT_TRUE(b.csr_write(kEnableSet, 4, kBit));
    b.pulse_source(kSrc);
    EXPECT_TRUE(b.irq_out().level());
    EXPECT_FALSE(b.fiq_out().level());
    EXPECT_EQ(csr(b, kRaw) & kBit, kBit);  // the raw status does not consume it
    EXPECT_EQ(csr(b, kStatus) & kBit, kBit);
    EXPECT_FALSE(b.irq_out().level());
    EXPECT_EQ(csr(b, kStatus) & kBit, 0u);
    EXPECT_EQ(csr(b, kRaw) & kBit, 0u);
}

TEST(IrqPulse, DisabledSourceIsClearedUnreportedAndLevelsStay) {
    Clock clock;
    PciBus pci;
    IoSpace io;
    Dc21285 b(clock, pci, io, 16u << 20);
    ASSERT_TRUE(b.csr_write(0x288, 4, kBit));  // FIQ enable: the pulse is IRQ only
    b.pulse_source(kSrc);
    EXPECT_FALSE(b.irq_out().level());
    EXPECT_FALSE(b.fiq_out().level());
    EXPECT_EQ(csr(b, kStatus), 0u);
    EXPECT_EQ(csr(b, kRaw) & kBit, 0u);
    // A level source on the same bit is not cleared by the read.
    b.set_source(kSrc, true);
    b.pulse_source(kSrc);
    ASSERT_TRUE(b.csr_write(kEnableSet, 4, kBit));
    EXPECT_EQ(csr(b, kStatus) & kBit, kBit);
    EXPECT_EQ(csr(b, kStatus) & kBit, kBit);
    EXPECT_TRUE(b.fiq_out().level());
}

TEST(IrqAt, ParsesLocations) {
    std::vector<boot::Symbol> syms = {{"marker", 0xf0001000, 8, true}, {"_ZN2ns4markEv", 0xf0002000, 4, true}};
    struct Case {
        const char* spec;
        bool ok;
        uint32_t va;
        unsigned src;
    } cases[] = {
        {"0xf0000040:5", true, 0xf0000040, 5},
        {"marker:31", true, 0xf0001000, 31},
        {"marker+0x10:0", true, 0xf0001010, 0},
        {"marker+8:4", true, 0xf0001008, 4},
        {"ns::mark:7", true, 0xf0002000, 7},
        {"marker+2:4", false, 0, 0},  // not word aligned
        {"marker:32", false, 0, 0},
        {"marker", false, 0, 0},
        {"ns::mark", false, 0, 0},
        {"nosuch:1", false, 0, 0},
        {"marker+:1", false, 0, 0},
        {":1", false, 0, 0},
    };
    for (const Case& c : cases) {
        IrqAt::Point p;
        std::string err;
        EXPECT_EQ(IrqAt::parse(c.spec, syms, p, err), c.ok) << c.spec << ": " << err;
        if (c.ok) {
            EXPECT_EQ(p.va, c.va) << c.spec;
            EXPECT_EQ(p.source, c.src) << c.spec;
        } else {
            EXPECT_NE(err.find("--irq-at"), std::string::npos) << c.spec << ": " << err;
        }
    }
}

// Calls `marker` r8 times with source 12 enabled (word 1) and IRQs on
// (word 5), in user mode when r9 = 1; the IRQ handler counts IRQs at
// 0x6000 and ORs the status it read into 0x6004.  After the loop: raw
// status at 0x6008, two status reads at 0x600c and 0x6010.
std::vector<uint32_t> marker_prog(bool enabled, bool irqs_on) {
    return {
        0xe3a01442,                            //    mov r1, #0x42000000
        enabled ? 0xe3a02a01u : 0xe3a02000u,  //    mov r2, #0x1000 (or #0)
        0xe5812188,                            //    str r2, [r1, #0x188]
        0xe321f0d2,                            //    msr cpsr_c, #0xd2
        0xe3a0da07,                            //    mov sp, #0x7000
        irqs_on ? 0xe321f013u : 0xe321f093u,  //    msr cpsr_c, #0x13 (or #0x93)
        0xe3590001,                            //    cmp r9, #1
        irqs_on ? 0x0321f010u : 0x0321f090u,  //    msreq cpsr_c, #0x10 (user)
        0xe3a0db1a,                            //    mov sp, #0x6800
        0xeb000009,                            // 1: bl marker
        0xe2588001,                            //    subs r8, r8, #1
        0x1afffffc,                            //    bne 1b
        0xe3a02a06,                            //    mov r2, #0x6000
        0xe5913184,                            //    ldr r3, [r1, #0x184]
        0xe5823008,                            //    str r3, [r2, #8]
        0xe5913180,                            //    ldr r3, [r1, #0x180]
        0xe582300c,                            //    str r3, [r2, #12]
        0xe5913180,                            //    ldr r3, [r1, #0x180]
        0xe5823010,                            //    str r3, [r2, #16]
        0xe3a0f441,                            //    mov pc, #0x41000000
        0xe1a00000,                            // marker: nop
        0xe1a0f00e,                            //    mov pc, lr
        0xe92d000f,                            // irq: push {r0-r3}
        0xe3a01442,                            //    mov r1, #0x42000000
        0xe5910180,                            //    ldr r0, [r1, #0x180]
        0xe3a02a06,                            //    mov r2, #0x6000
        0xe5923000,                            //    ldr r3, [r2]
        0xe2833001,                            //    add r3, r3, #1
        0xe5823000,                            //    str r3, [r2]
        0xe5923004,                            //    ldr r3, [r2, #4]
        0xe1833000,                            //    orr r3, r3, r0
        0xe5823004,                            //    str r3, [r2, #4]
        0xe8bd000f,                            //    pop {r0-r3}
        0xe25ef004,                            //    subs pc, lr, #4
    };
}
constexpr uint32_t kMarker = 0x8050;
constexpr uint32_t kIrqVector = 0xea00200e;  // at 0x18: b 0x8058

struct MarkerRun {
    MarkerRun(bool enabled, bool irqs_on, bool user, uint32_t arrivals) : m(config()) {
        auto prog = marker_prog(enabled, irqs_on);
        std::memcpy(m.board().ram() + 0x8000, prog.data(), prog.size() * 4);
        std::memcpy(m.board().ram() + 0x18, &kIrqVector, 4);
        m.cpu().reset();
        m.cpu().set_cpsr(0xd3);
        m.cpu().set_reg(8, arrivals);
        m.cpu().set_reg(9, user ? 1 : 0);
        m.cpu().set_pc(0x8000);
    }
    static BoardConfig config() {
        BoardConfig c;
        c.ram_bytes = 16u << 20;
        c.rtc_time = 1700000000;
        return c;
    }
    uint32_t word(uint32_t pa) {
        uint32_t v;
        std::memcpy(&v, m.board().ram() + pa, 4);
        return v;
    }
    ExitReason run() {
        RunLimits l;
        l.budget = 1'000'000;
        return m.run(l);
    }
    Machine m;
};

TEST(IrqAt, OnePulsePerArrivalTakenOnlyWhenEnabledAndUnmasked) {
    struct Case {
        const char* name;
        bool enabled, irqs_on, user;
        uint32_t irqs, seen, raw_after, status1, status2;
    } cases[] = {
        // Each arrival interrupts once; the return to the marker is the
        // same arrival, so the enabled pulse cannot loop.
        {"svc", true, true, false, 3, kBit, 0, 0, 0},
        {"user", true, true, true, 3, kBit, 0, 0, 0},
        // Never taken: latched until the first status read, which reports
        // it only when enabled.
        {"disabled", false, true, false, 0, 0, kBit, 0, 0},
        {"masked", true, false, false, 0, 0, kBit, kBit, 0},
    };
    for (const Case& c : cases) {
        MarkerRun r(c.enabled, c.irqs_on, c.user, 3);
        r.m.irq_at().add({kMarker, kSrc});
        ASSERT_EQ(r.run(), ExitReason::Reset) << c.name << ": " << r.m.message();
        EXPECT_EQ(r.m.irq_at().fired(), 3u) << c.name;
        EXPECT_EQ(r.word(0x6000), c.irqs) << c.name;
        EXPECT_EQ(r.word(0x6004) & kBit, c.seen) << c.name;
        EXPECT_EQ(r.word(0x6008) & kBit, c.raw_after) << c.name;
        EXPECT_EQ(r.word(0x600c) & kBit, c.status1) << c.name;
        EXPECT_EQ(r.word(0x6010) & kBit, c.status2) << c.name;
    }
}

TEST(IrqAt, SameAddressTwiceRaisesBothSources) {
    MarkerRun r(true, true, false, 2);
    r.m.irq_at().add({kMarker, kSrc});
    r.m.irq_at().add({kMarker, 13});
    ASSERT_EQ(r.run(), ExitReason::Reset) << r.m.message();
    EXPECT_EQ(r.m.irq_at().fired(), 4u);
    EXPECT_EQ(r.word(0x6000), 2u);
    EXPECT_EQ(r.word(0x6004) & kBit, kBit);
    EXPECT_EQ(r.word(0x6008) & (1u << 13), 0u);  // read and cleared though not enabled
}

// The CPU looks at interrupts before breakpoints, so an arrival may first
// be seen as an interrupt taken there; the return to it is not a new one.
TEST(IrqAt, ArrivalSeenFirstAsAnInterruptCountsOnce) {
    MarkerRun r(true, true, false, 1);
    Cpu& cpu = r.m.cpu();
    Dc21285& b = r.m.board().bridge();
    IrqAt& at = r.m.irq_at();
    at.add({kMarker, kSrc});
    cpu.set_pc(kMarker);
    cpu.set_reg(13, 0x6800);
    const uint32_t cpsr = cpu.cpsr();
    at.interrupted(cpu, b);
    EXPECT_EQ(at.fired(), 1u);
    EXPECT_EQ(b.irq_raw() & kBit, kBit);
    at.reached(cpu, b);  // the same arrival, nothing executed since
    EXPECT_EQ(at.fired(), 1u);
    // The handler runs elsewhere, then returns to the marker.
    cpu.set_pc(0x8058);
    cpu.step();
    cpu.set_pc(kMarker);
    cpu.set_cpsr(cpsr);
    cpu.set_reg(13, 0x6800);
    at.reached(cpu, b);
    EXPECT_EQ(at.fired(), 1u);
    // The marker's instruction runs; arriving again is a new arrival.
    cpu.step();
    cpu.set_pc(kMarker);
    at.reached(cpu, b);
    EXPECT_EQ(at.fired(), 2u);
    // Reaching it in another context (a different sp) is new too.
    at.interrupted(cpu, b);
    cpu.step();
    cpu.set_pc(kMarker);
    cpu.set_reg(13, 0x6000);
    at.reached(cpu, b);
    EXPECT_EQ(at.fired(), 3u);
}

}  // namespace
}  // namespace emu
